/*
 * Runs the custom screen service against the database fixture of ServiceTest, with actors of
 * several roles. It covers create, update, data-key writes and delete with their version guards
 * and events, slug uniqueness per level, visibility of project screens in reads and lists, and
 * content validation. The Create helper fills an input with defaults and calls the service as the
 * given actor. Text queries check what reached the custom_screens and collaboration_events tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

using testdata::As;

// A column holding one button with a target page. The "button without target" case below shows
// that a button lacking targetPage is refused.
constexpr const char* kDefinition =
    R"({"root":{"type":"column","children":[{"type":"button","label":"Go","targetPage":"home"}]}})";

class CustomScreensTest : public testdata::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // If the base fixture failed fatally, there is nothing to set up further.
    if (HasFatalFailure()) return;
    service_->DisableChannels();
  }
  // The defaults create a workspace-level screen titled "Board"; the icon is always "grid".
  Result<CustomScreen> Create(const std::string& actor, std::string slug,
                              std::string project_id = {}, std::string title = "Board",
                              std::string definition = kDefinition,
                              std::string data = R"({"count":1})") {
    return service_->CreateCustomScreen(
        Ctx(), As(actor), f_.workspace_id,
        CreateCustomScreenInput{std::move(project_id), std::move(slug), std::move(title), "grid",
                                std::move(definition), std::move(data)});
  }
};

TEST_F(CustomScreensTest, CreateUpdateSetDataDelete) {
  // The padded title checks that the stored title is trimmed.
  auto screen = Create(f_.member_id, "board", {}, "  Sales board ");
  ASSERT_TRUE(screen) << screen.error().Message();
  EXPECT_EQ(screen->title, "Sales board");
  EXPECT_EQ(screen->icon, "grid");
  EXPECT_EQ(screen->version, 1);
  EXPECT_TRUE(screen->project_id.empty());
  // The created event is scoped to the workspace, carries aggregate version 1 and holds the slug
  // in its payload.
  EXPECT_EQ(Text("SELECT scope_kind || '/' || scope_id || '/' || aggregate_version || '/' || "
                 "(payload->>'slug') FROM collaboration_events "
                 "WHERE event_type = 'custom_screen.created' AND aggregate_id = $1",
                 {screen->id}),
            "workspace/" + f_.workspace_id + "/1/board");
  const std::string id = screen->id;

  UpdateCustomScreenInput update{"board-2", "Board 2", "chart", kDefinition, R"({"count":2})", 1};
  auto updated = service_->UpdateCustomScreen(Ctx(), As(f_.member_id), f_.workspace_id, id, update);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->version, 2);
  EXPECT_EQ(updated->slug, "board-2");
  // data comes back in jsonb's own text form, with a space after the colon, not as the input text.
  EXPECT_EQ(updated->data, R"({"count": 2})");

  struct Case {
    const char* name;
    int64_t version;
  };
  // Version 1 is now stale and fails at the database guard. Version 0 is refused before any query.
  // Both give ErrConflict.
  for (const Case& c : {Case{"stale version", 1}, Case{"version zero", 0}}) {
    SCOPED_TRACE(c.name);
    update.version = c.version;
    auto r = service_->UpdateCustomScreen(Ctx(), As(f_.member_id), f_.workspace_id, id, update);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict)) << r.error().Message();
  }

  // Writing at version 2 moves the screen to 3 and adds "owner" beside the existing "count".
  auto set = service_->SetCustomScreenData(Ctx(), As(f_.member_id), f_.workspace_id, id, "owner",
                                           R"({"name":"Ada"})", 2);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->version, 3);
  EXPECT_EQ(set->data, R"({"count": 2, "owner": {"name": "Ada"}})");
  struct DataCase {
    const char* name;
    const char* key;
    const char* value;
    int64_t version;
  };
  // Each case is refused with the version left at 3: secret-looking key names, a nested secret
  // key, a value that is not JSON, a stale version and a zero version.
  const DataCase refused[] = {
      {"secret key", "session", "1", 3},
      {"key holding token", "my-token", "1", 3},
      {"secret nested key", "owner", R"({"password":"x"})", 3},
      {"not JSON", "owner", "{", 3},
      {"stale version", "owner", "1", 2},
      {"version zero", "owner", "1", 0},
  };
  for (const DataCase& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = service_->SetCustomScreenData(Ctx(), As(f_.member_id), f_.workspace_id, id, c.key,
                                           c.value, c.version);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict)) << r.error().Message();
  }

  // A guest reads the workspace screen but may not change it.
  auto guest_read = service_->GetCustomScreen(Ctx(), As(f_.guest_id), f_.workspace_id, id);
  ASSERT_TRUE(guest_read) << guest_read.error().Message();
  auto guest_delete = service_->DeleteCustomScreen(Ctx(), As(f_.guest_id), f_.workspace_id, id, 3);
  ASSERT_FALSE(guest_delete);
  EXPECT_TRUE(guest_delete.error().Is(domain::ErrForbidden)) << guest_delete.error().Message();

  // Version 2 is stale after the data write, so the delete is refused before the correct version 3
  // succeeds.
  auto old = service_->DeleteCustomScreen(Ctx(), As(f_.member_id), f_.workspace_id, id, 2);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(domain::ErrConflict)) << old.error().Message();
  ASSERT_TRUE(service_->DeleteCustomScreen(Ctx(), As(f_.member_id), f_.workspace_id, id, 3));
  // The deleted event carries version 4, one past the version deleted at, and an empty projectId
  // for a workspace-level screen.
  EXPECT_EQ(Text("SELECT aggregate_version::text || ' ' || payload::text FROM "
                 "collaboration_events WHERE event_type = 'custom_screen.deleted'"),
            "4 {\"id\": \"" + id + "\", \"projectId\": \"\"}");
  // NotFound rather than Conflict, because the read check finds no live screen before the version
  // is compared.
  auto twice = service_->DeleteCustomScreen(Ctx(), As(f_.member_id), f_.workspace_id, id, 4);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(domain::ErrNotFound)) << twice.error().Message();
  // Four events (created, updated, data set, deleted): none of the refused attempts appended an
  // event.
  EXPECT_EQ(Text("SELECT count(*) FROM collaboration_events WHERE aggregate_id = $1", {id}), "4");
  // The slug is free again at its level.
  ASSERT_TRUE(Create(f_.member_id, "board-2"));
}

TEST_F(CustomScreensTest, SlugIsUniquePerLevel) {
  ASSERT_TRUE(Create(f_.member_id, "board"));
  // Another user's screen at the same workspace level still clashes on the slug.
  auto dup = Create(f_.admin_id, "board");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(domain::ErrConflict)) << dup.error().Message();
  // The same slug is free inside a project, since uniqueness is per level.
  auto in_project = Create(f_.owner_id, "board", f_.public_project_id);
  ASSERT_TRUE(in_project) << in_project.error().Message();
  EXPECT_EQ(in_project->project_id, f_.public_project_id);
  auto dup_in_project = Create(f_.owner_id, "board", f_.public_project_id);
  ASSERT_FALSE(dup_in_project);
  EXPECT_TRUE(dup_in_project.error().Is(domain::ErrConflict));
  // Two rows: the refused duplicates left nothing behind.
  EXPECT_EQ(Text("SELECT count(*) FROM custom_screens"), "2");
}

TEST_F(CustomScreensTest, ProjectScreensFollowProjectAccess) {
  auto hidden = Create(f_.owner_id, "secret-plans", f_.private_project_id);
  ASSERT_TRUE(hidden) << hidden.error().Message();
  auto open = Create(f_.owner_id, "open-plans", f_.public_project_id);
  ASSERT_TRUE(open) << open.error().Message();
  // More screens of the same projects and of none: each shares its project's answer.
  ASSERT_TRUE(Create(f_.owner_id, "secret-notes", f_.private_project_id));
  auto open_notes = Create(f_.owner_id, "open-notes", f_.public_project_id);
  ASSERT_TRUE(open_notes) << open_notes.error().Message();
  auto loose = Create(f_.owner_id, "loose");
  ASSERT_TRUE(loose) << loose.error().Message();
  // The private project's screen looks missing, not forbidden, to a member without access.
  auto get = service_->GetCustomScreen(Ctx(), As(f_.member_id), f_.workspace_id, hidden->id);
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Is(domain::ErrNotFound)) << get.error().Message();
  auto listed = service_->ListCustomScreens(Ctx(), As(f_.member_id), f_.workspace_id);
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<std::string> seen;
  for (const CustomScreen& screen : *listed) seen.push_back(screen.id);
  // The list drops both private-project screens but keeps the public-project and workspace-level
  // ones. Sorting makes the check independent of list order.
  std::vector<std::string> want = {open->id, open_notes->id, loose->id};
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  // A member without a project role counts as viewer of the public project: read only.
  auto write = Create(f_.member_id, "mine", f_.public_project_id);
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().Is(domain::ErrForbidden)) << write.error().Message();
  auto owner_list = service_->ListCustomScreens(Ctx(), As(f_.owner_id), f_.workspace_id);
  ASSERT_TRUE(owner_list);
  // The owner sees all five screens.
  EXPECT_EQ(owner_list->size(), 5u);
}

TEST_F(CustomScreensTest, InvalidContentIsConflict) {
  std::string keys = "{";
  // Builds {"k0":1,…,"k499":1}, an object with 500 keys that creation accepts.
  for (int i = 0; i < 500; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  keys += "}";
  struct Case {
    const char* name;
    std::string slug, title, definition, data;
  };
  const Case cases[] = {
      {"bad slug", "Board", "Board", kDefinition, "{}"},
      {"blank title", "board", "  ", kDefinition, "{}"},
      {"button without target", "board", "Board", R"({"root":{"type":"button"}})", "{}"},
      {"secret data key", "board", "Board", kDefinition, R"({"api-key":"x"})"},
      {"data is an array", "board", "Board", kDefinition, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Create(f_.member_id, c.slug, {}, c.title, c.definition, c.data);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict)) << r.error().Message();
  }
  // Adding a key to data that already holds 500 keys: conflict, nothing changes.
  auto full = Create(f_.member_id, "full", {}, "Full", kDefinition, keys);
  ASSERT_TRUE(full) << full.error().Message();
  // Adding a 501st key fails only at the re-check of the merged data in the database.
  auto more = service_->SetCustomScreenData(Ctx(), As(f_.member_id), f_.workspace_id, full->id,
                                            "one-more", "1", 1);
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().Is(domain::ErrConflict)) << more.error().Message();
  // The version is still 1 and the key is absent, so the refused write was not committed.
  EXPECT_EQ(Text("SELECT version::text || '/' || (data ? 'one-more')::text FROM custom_screens "
                 "WHERE id = $1",
                 {full->id}),
            "1/false");
  // Replacing an existing key keeps the count at 500, so the write succeeds and moves the version
  // to 2.
  auto replace = service_->SetCustomScreenData(Ctx(), As(f_.member_id), f_.workspace_id,
                                               full->id, "k7", "2", 1);
  ASSERT_TRUE(replace) << replace.error().Message();
  EXPECT_EQ(replace->version, 2);
}

}  // namespace
}  // namespace keelhouse::collaboration
