/*
 * Runs the project service against a real database through the ServiceTest fixture, whose f_
 * supplies a workspace, users with different roles and existing projects. The tests cover
 * construction checks, who may create, and rejecting input before any database access. They also
 * cover idempotent replay, versioned update, archiving and listing order. The last test checks
 * which uploaded files may become a project logo. InsertLogo and Events write and count rows
 * directly through pool_, bypassing the service.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

class ProjectsTest : public testdata::ServiceTest {
 protected:
  // Returns early after a fatal base-fixture failure so service_ is not touched. Channels are
  // disabled for every test in this fixture.
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    service_->DisableChannels();
  }
  // A stored file with its upload intent; returns the file id.
  std::string InsertLogo(const std::string& project_id, int n, std::string_view mime,
                         int64_t size, std::string_view intent_status = "verified") {
    // n must differ per call: it makes the storage key, intent id and idempotency key unique. For
    // example, n = 0 gives 24 letters 'a'.
    const std::string key = "objects/lg/lg" + std::string(24, 'a' + n);
    auto file = pool_->QueryRow(
        Ctx(),
        "INSERT INTO files (workspace_id, project_id, storage_key, file_name, mime_type, "
        "size_bytes, metadata) VALUES ($1::uuid, $2, $3, 'logo', $4, $5, "
        "'{\"purpose\":\"project-logo\"}') RETURNING id",
        {f_.workspace_id, project_id, key, mime, size});
    EXPECT_TRUE(file) << (file ? "" : file.error().Message());
    // Only a verified intent gets verified_etag and verified_at. The intent's own content type and
    // size are fixed, since the update query checks the file row's mime and size.
    const bool verified = intent_status == "verified";
    auto intent = pool_->Exec(
        Ctx(),
        "INSERT INTO file_upload_intents (id, workspace_id, project_id, actor_user_id, "
        "idempotency_key, request_fingerprint, storage_key, file_name, content_type, size_bytes, "
        "checksum_sha256, issued_at, expires_at, status, verified_etag, verified_at, "
        "retention_until, purpose) VALUES ('upl_' || $4, $1::uuid, $2, $5::uuid, "
        "'idempotency-' || $4, repeat('a', 64), $3, 'logo', 'image/png', 10, repeat('b', 64), "
        "now(), now() + interval '10 minutes', $6, CASE WHEN $7 THEN 'etag' END, "
        "CASE WHEN $7 THEN now() END, now() + interval '1 hour', 'project-logo')",
        {f_.workspace_id, project_id, key, std::string(24, 'a' + n), f_.owner_id, intent_status,
         verified});
    EXPECT_TRUE(intent) << (intent ? "" : intent.error().Message());
    // An empty id is returned when the insert failed; the EXPECT above has already recorded that
    // failure.
    return file ? std::string(file->Text(0)) : std::string();
  }
  int64_t Events(std::string_view type) {
    return Count(
        "SELECT count(*) FROM collaboration_events WHERE workspace_id = $1::uuid "
        "AND event_type = $2",
        {f_.workspace_id, type});
  }
};

// Defaults give a public project named "Roadmap" with a fixed description.
CreateProjectInput ProjectsInput(std::string slug, std::string name = "Roadmap",
                                 std::string visibility = "public") {
  return CreateProjectInput{std::move(slug), std::move(name), "What comes next",
                            std::move(visibility)};
}

// A repository is required. Two lifecycles or a null one are refused and exactly one is accepted.
// Port 1 makes a pool that can never connect, which is enough because New opens no connection.
TEST(ServiceNew, RefusesMissingRepositoryAndBadLifecycles) {
  auto none = Service::New(nullptr, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "collaboration repository is required");
  struct Lifecycle : ConnectorLifecycle {
    Status RevokeConnection(const qor::Ctx&, std::string_view, std::string_view) override {
      return qor::Ok();
    }
  } a, b;
  // New opens no connection: a pool that could never connect will do.
  auto config = qor::pg::ParsePoolURL("postgres://qor@127.0.0.1:1/none");
  ASSERT_TRUE(config);
  auto pool = qor::pg::Pool::Create(*config);
  ASSERT_TRUE(pool);
  Postgres db(**pool);
  Postgres* repo = &db;
  auto two = Service::New(repo, {&a, &b});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "connector lifecycle configuration is invalid");
  auto null = Service::New(repo, {nullptr});
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Message(), "connector lifecycle configuration is invalid");
  auto one = Service::New(repo, {&a});
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->connector_lifecycle(), &a);
  EXPECT_TRUE((*one)->ChannelsEnabled());
  (*one)->DisableChannels();
  EXPECT_FALSE((*one)->ChannelsEnabled());
  // An empty wakeup configuration is refused with its own message.
  auto wake = (*one)->ConfigureAgentRunWakeup({});
  ASSERT_FALSE(wake);
  EXPECT_EQ(wake.error().Message(), "agent run queue wakeup is required");
}

// A plain member is forbidden, and the count shows no row was written.
TEST_F(ProjectsTest, PlainMemberMayNotCreate) {
  auto r =
      service_->CreateProject(Ctx(), As(f_.member_id), f_.workspace_id, ProjectsInput("plans"), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(domain::ErrForbidden)) << r.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM projects WHERE slug = 'plans'"), 0);
}

// Rejected input never reaches the database: the service below runs over a closed pool,
// so any database access would fail with the pool's error instead of conflict.
TEST_F(ProjectsTest, RejectedInputIsConflictBeforeAnyDatabaseRead) {
  // A second pool on the same URL, closed before use, so any statement it runs fails with the
  // pool's own error.
  auto config = qor::pg::ParsePoolURL(url_);
  ASSERT_TRUE(config);
  auto closed = qor::pg::Pool::Create(*config);
  ASSERT_TRUE(closed);
  (*closed)->Close();
  Postgres closed_db(**closed);
  auto service = Service::New(&closed_db, {});
  ASSERT_TRUE(service);
  struct Case {
    const char* name;
    CreateProjectInput input;
  };
  const Case cases[] = {
      {"leading hyphen", ProjectsInput("-plans")},
      {"64 characters", ProjectsInput(std::string(64, 'a'))},
      {"blank slug", ProjectsInput("   ")},
      {"underscore", ProjectsInput("my_plans")},
      {"121 code points", ProjectsInput("plans", std::string(121, 'x'))},
      {"line break in name", ProjectsInput("plans", "two\nlines")},
      {"blank name", ProjectsInput("plans", "  ")},
      {"unknown visibility", ProjectsInput("plans", "Plans", "secret")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = (*service)->CreateProject(Ctx(), As(f_.admin_id), f_.workspace_id, c.input, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict)) << r.error().Message();
  }
  // A valid body does reach the (closed) database.
  auto valid = (*service)->CreateProject(Ctx(), As(f_.admin_id), f_.workspace_id,
                                         ProjectsInput("plans"), {});
  // The valid body fails with something other than ErrConflict. That proves the cases above were
  // refused before any database access.
  ASSERT_FALSE(valid);
  EXPECT_FALSE(valid.error().Is(domain::ErrConflict)) << valid.error().Message();
}

TEST_F(ProjectsTest, IdempotentCreateReplaysAndRefusesAnotherBody) {
  const Mutation key{"key-1"};
  // Padded slug and name with an empty visibility. Normalisation gives "my-project", "Roadmap" and
  // "private".
  auto input = ProjectsInput("  My-Project ", " Roadmap ", "");
  auto first = service_->CreateProject(Ctx(), As(f_.admin_id), f_.workspace_id, input, key);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 201);
  const Project& p = first->value;
  EXPECT_EQ(p.slug, "my-project");
  EXPECT_EQ(p.name, "Roadmap");
  EXPECT_EQ(p.visibility, "private");
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.created_by, f_.admin_id);
  EXPECT_EQ(p.workspace_id, f_.workspace_id);
  EXPECT_FALSE(p.logo_file_id.has_value());
  EXPECT_EQ(Events("project.created"), 1);
  // The event row also gets an outbox row in the same transaction.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_event_outbox o JOIN collaboration_events e "
                  "ON e.id = o.event_id WHERE e.event_type = 'project.created' "
                  "AND e.aggregate_id = $1",
                  {p.id}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM project_memberships WHERE project_id = $1 "
                  "AND user_id = $2::uuid AND role = 'manager'",
                  {p.id, f_.admin_id}),
            1);

  // Same key and body: the recorded 201 and the same project (same id and created_at) come back,
  // with no new event.
  auto replay = service_->CreateProject(Ctx(), As(f_.admin_id), f_.workspace_id, input, key);
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(replay->status, 201);
  EXPECT_EQ(replay->value.id, p.id);
  EXPECT_EQ(replay->value.created_at, p.created_at);
  EXPECT_EQ(Events("project.created"), 1);
  // The fixture's three projects plus the one just created.
  EXPECT_EQ(Count("SELECT count(*) FROM projects WHERE workspace_id = $1::uuid", {f_.workspace_id}),
            4);

  // Reusing the key with another body is a conflict and appends no event.
  auto other = service_->CreateProject(Ctx(), As(f_.admin_id), f_.workspace_id,
                                       ProjectsInput("other-project"), key);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrConflict)) << other.error().Message();
  EXPECT_EQ(Events("project.created"), 1);

  // Without a key the same body is a new create, and the slug is taken.
  auto again = service_->CreateProject(Ctx(), As(f_.admin_id), f_.workspace_id, input, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrConflict)) << again.error().Message();
}

TEST_F(ProjectsTest, UpdateArchiveAndListing) {
  auto created = service_->CreateProject(Ctx(), As(f_.owner_id), f_.workspace_id,
                                         ProjectsInput("launch", "Launch", "private"), {});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string id = created->value.id;

  // Version 0 is refused by the service before the database.
  UpdateProjectInput update{{}, "Launch 2", " kept as sent ", "public", false, 0};
  auto zero = service_->UpdateProject(Ctx(), As(f_.owner_id), f_.workspace_id, id, update);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(domain::ErrConflict));
  // The stored version is 1, so version 2 matches no row and reports ErrNotFound.
  update.version = 2;
  auto stale = service_->UpdateProject(Ctx(), As(f_.owner_id), f_.workspace_id, id, update);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(domain::ErrNotFound)) << stale.error().Message();
  update.version = 1;
  // A JSON number is not a string or null, so it is a conflict before any query.
  update.logo_file_id.text = "42";
  auto bad_logo = service_->UpdateProject(Ctx(), As(f_.owner_id), f_.workspace_id, id, update);
  ASSERT_FALSE(bad_logo);
  EXPECT_TRUE(bad_logo.error().Is(domain::ErrConflict));
  // Well formed but with no such file, so the EXISTS check fails and the update reports
  // ErrNotFound.
  update.logo_file_id.text = "\"fil_missing\"";
  auto missing_logo =
      service_->UpdateProject(Ctx(), As(f_.owner_id), f_.workspace_id, id, update);
  ASSERT_FALSE(missing_logo);
  EXPECT_TRUE(missing_logo.error().Is(domain::ErrNotFound));
  // null passes the logo condition and clears the logo; the correct version moves the project to
  // 2.
  update.logo_file_id.text = "null";
  auto updated = service_->UpdateProject(Ctx(), As(f_.owner_id), f_.workspace_id, id, update);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->version, 2);
  EXPECT_EQ(updated->description, " kept as sent ");
  EXPECT_EQ(Events("project.updated"), 1);

  // The creator is the project's manager; a plain member is not.
  auto by_member = service_->DeleteProject(Ctx(), As(f_.member_id), f_.workspace_id, id);
  ASSERT_FALSE(by_member);
  EXPECT_TRUE(by_member.error().Is(domain::ErrForbidden)) << by_member.error().Message();
  // The owner, as creator, is the project's manager.
  ASSERT_TRUE(service_->DeleteProject(Ctx(), As(f_.owner_id), f_.workspace_id, id));
  auto gone = service_->GetProject(Ctx(), As(f_.owner_id), f_.workspace_id, id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(domain::ErrNotFound));
  // Create gave version 1, update 2 and archive 3.
  EXPECT_EQ(Count("SELECT aggregate_version FROM collaboration_events WHERE "
                  "event_type = 'project.archived' AND aggregate_id = $1",
                  {id}),
            3);

  // Public projects and the caller's own, archived last; the owner does not see the
  // fixture's private project.
  auto listed = service_->ListProjects(Ctx(), As(f_.owner_id), f_.workspace_id);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, f_.general_project_id);
  EXPECT_EQ((*listed)[1].id, f_.public_project_id);
  EXPECT_EQ((*listed)[2].id, id);
  EXPECT_TRUE((*listed)[2].archived);
  // The authorizer refuses a guest even on a public project, while a member may read it.
  auto guest = service_->GetProject(Ctx(), As(f_.guest_id), f_.workspace_id, f_.public_project_id);
  ASSERT_FALSE(guest);
  EXPECT_TRUE(guest.error().Is(domain::ErrForbidden)) << guest.error().Message();
  auto member = service_->GetProject(Ctx(), As(f_.member_id), f_.workspace_id,
                                     f_.public_project_id);
  ASSERT_TRUE(member) << member.error().Message();
}

// Besides the good upload, each file fails one condition: GIF mime, zero bytes, one byte over
// 2097152, attached to another project, or an intent still pending.
TEST_F(ProjectsTest, LogoMustBeAVerifiedUploadOfTheProject) {
  const std::string project = f_.public_project_id;
  const std::string good = InsertLogo(project, 0, "image/png", 2048);
  const std::string gif = InsertLogo(project, 1, "image/gif", 2048);
  const std::string empty = InsertLogo(project, 2, "image/png", 0);
  const std::string huge = InsertLogo(project, 3, "image/jpeg", 2097153);
  const std::string elsewhere = InsertLogo(f_.private_project_id, 4, "image/png", 2048);
  const std::string pending = InsertLogo(project, 5, "image/png", 2048, "pending");
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  int64_t version = 1;
  // Each accepted update moves version forward; refused ones leave it, so the next case still
  // matches the row.
  auto update = [&](std::string raw_logo) {
    UpdateProjectInput in{{std::move(raw_logo)}, "Public", "", "public", false, version};
    auto r = service_->UpdateProject(Ctx(), As(f_.owner_id), f_.workspace_id, project, in);
    if (r) version = r->version;
    return r;
  };
  struct Case {
    const char* name;
    std::string raw;
    const qor::Sentinel* want;  // null: accepted
    std::optional<std::string> logo;
  };
  // Cases run in order and build on each other. "absent keeps it" relies on the first case having
  // set good. 255 bytes passes the length rule but names no file, so it gets ErrNotFound.
  const Case cases[] = {
      {"verified png", quoted(good), nullptr, good},
      {"absent keeps it", "", nullptr, good},
      {"gif", quoted(gif), &domain::ErrNotFound, {}},
      {"zero bytes", quoted(empty), &domain::ErrNotFound, {}},
      {"over 2 MiB", quoted(huge), &domain::ErrNotFound, {}},
      {"another project's file", quoted(elsewhere), &domain::ErrNotFound, {}},
      {"upload not verified", quoted(pending), &domain::ErrNotFound, {}},
      {"255 bytes pass the length rule", quoted(std::string(255, 'x')), &domain::ErrNotFound, {}},
      {"256 bytes", quoted(std::string(256, 'x')), &domain::ErrConflict, {}},
      {"blank", quoted("  "), &domain::ErrConflict, {}},
      {"a number", "7", &domain::ErrConflict, {}},
      {"null clears it", "null", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = update(c.raw);
    if (c.want == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->logo_file_id, c.logo);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
    }
  }
  // Three cases are accepted: set, keep and clear.
  EXPECT_EQ(Events("project.updated"), 3);
}

}  // namespace
}  // namespace keelhouse::collaboration
