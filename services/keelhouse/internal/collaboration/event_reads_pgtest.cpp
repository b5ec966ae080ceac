/*
 * Runs VisibleEvents and AuthorizeRealtime against a real Postgres database. Each test starts from
 * a freshly inserted fixture of one workspace with owner, admin, member and guest users and a
 * public and a private project. Events and documents are inserted with raw SQL. Calls go either
 * straight to the free functions, with Postgres::Events as the page reader, or through the Service
 * built on the same Postgres instance, and the two routes are checked to agree.
 */
#include "services/keelhouse/internal/collaboration/event_reads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

using testdata::As;

class EventReadsTest : public testdata::SuitePoolTest<> {
 protected:
  // Each test inserts its own fixture, and a failed insert stops the test before any table is
  // touched. The Service shares db_, which must outlive it.
  void SetUp() override {
    ASSERT_NE(pool_, nullptr);
    auto f = testdata::InsertFixture(*pool_, Ctx());
    ASSERT_TRUE(f) << f.error().Message();
    f_ = *f;
    db_ = std::make_unique<Postgres>(*pool_);
    auto service = Service::New(db_.get(), {});
    ASSERT_TRUE(service);
    service_ = std::move(*service);
  }

  // Every database call gets its own 60-second deadline.
  static qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(60s); }

  // n events of the private project (which the plain member cannot read), then one of
  // the workspace.
  void InsertHiddenThenVisible(int hidden, bool visible_last) {
    // One SQL statement inserts `hidden` project-scoped events for the private project, with
    // aggregate versions 1 through hidden from generate_series. The plain member is refused every
    // one of them.
    auto n = pool_->Exec(
        Ctx(),
        "INSERT INTO collaboration_events (workspace_id, scope_kind, scope_id, project_id, "
        "event_type, aggregate_type, aggregate_id, aggregate_version) "
        "SELECT $1::uuid, 'project', $2, $2, 'project.updated', 'project', $2, i "
        "FROM generate_series(1, $3::int) i",
        {f_.workspace_id, f_.private_project_id, hidden});
    ASSERT_TRUE(n) << n.error().Message();
    // Without the visible event the log ends on a hidden one.
    if (!visible_last) return;
    // A workspace-scoped event with no project, which any member can subscribe to; inserted last,
    // so it is the newest.
    auto v = pool_->Exec(Ctx(),
                         "INSERT INTO collaboration_events (workspace_id, scope_kind, scope_id, "
                         "event_type, aggregate_type, aggregate_id, aggregate_version) "
                         "VALUES ($1::uuid, 'workspace', $1, 'custom_screen.created', "
                         "'custom_screen', 'scr_1', 1)",
                         {f_.workspace_id});
    ASSERT_TRUE(v) << v.error().Message();
  }

  // Newest id of the workspace log; records a failure and returns empty text when it cannot be
  // read.
  std::string Newest() {
    auto c = db_->LatestCursor(Ctx(), f_.workspace_id);
    EXPECT_TRUE(c);
    return c ? *c : "";
  }

  testdata::Fixture f_;
  std::unique_ptr<Postgres> db_;
  std::unique_ptr<Service> service_;
};


// 1199 hidden plus 1 visible makes 1200 events. Read in pages of 500, that takes three reads: 500,
// 500, then 200 with no further cursor. The single visible event does not fill the limit of 10, so
// next_cursor stays empty.
TEST_F(EventReadsTest, OnlyTheLastOf1200VisibleReadsThreePages) {
  InsertHiddenThenVisible(1199, true);
  int reads = 0;
  auto page = VisibleEvents(Ctx(), service_->authorizer(), As(f_.member_id), f_.workspace_id, "",
                            10, [&](const qor::Ctx& c, std::string_view after, int limit) {
                              ++reads;
                              return db_->Events(c, f_.workspace_id, after, limit);
                            });
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].id, Newest());
  EXPECT_EQ(page->items[0].type, "custom_screen.created");
  EXPECT_EQ(page->next_cursor, "");
  EXPECT_EQ(reads, 3);

  // The same through the service; the owner sees everything and gets a full page.
  auto member = service_->Events(Ctx(), As(f_.member_id), f_.workspace_id, "", 10);
  ASSERT_TRUE(member) << member.error().Message();
  EXPECT_EQ(member->items.size(), 1u);
  EXPECT_EQ(member->next_cursor, "");
  // The owner may read the private project, so the first 10 events fill the limit and next_cursor
  // is the tenth id.
  auto owner = service_->Events(Ctx(), As(f_.owner_id), f_.workspace_id, "", 10);
  ASSERT_TRUE(owner) << owner.error().Message();
  ASSERT_EQ(owner->items.size(), 10u);
  EXPECT_EQ(owner->next_cursor, owner->items.back().id);
}

// 600 hidden events are read as 500 then 100. Nothing is visible, so next_cursor jumps to the
// newest id and the caller can resume past the hidden stretch.
TEST_F(EventReadsTest, NothingVisibleSkipsToTheEnd) {
  InsertHiddenThenVisible(600, false);
  auto page = service_->Events(Ctx(), As(f_.member_id), f_.workspace_id, "", 10);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->next_cursor, Newest());

  // After the newest event: an empty page without a cursor.
  auto after = service_->Events(Ctx(), As(f_.member_id), f_.workspace_id, Newest(), 10);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(after->items.empty());
  EXPECT_EQ(after->next_cursor, "");
}

// A stranger fails the workspace.read check. An after that names no event is refused by the
// reader; either sentinel is accepted.
TEST_F(EventReadsTest, Refusals) {
  auto stranger = testdata::InsertUser(*pool_, Ctx(), "stranger");
  ASSERT_TRUE(stranger);
  struct Case {
    const char* name;
    std::string user;
    std::string after;
  };
  const Case cases[] = {
      {"not a member", *stranger, ""},
      {"the bootstrap's origin cursor names no event", f_.member_id, "evt_origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = service_->Events(Ctx(), As(c.user), f_.workspace_id, c.after, 10);
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().Is(domain::ErrNotFound) || page.error().Is(domain::ErrForbidden))
        << page.error().Message();
  }
}

// A document is created in the public project, and the member's stored realtime generation is read
// back to compare with what the grant returns.
TEST_F(EventReadsTest, AuthorizeRealtimeNeedsTheFullChain) {
  auto doc = pool_->QueryRow(Ctx(),
                             "INSERT INTO documents (workspace_id, project_id, title) "
                             "VALUES ($1::uuid, $2, 'Plan') RETURNING id",
                             {f_.workspace_id, f_.public_project_id});
  ASSERT_TRUE(doc) << doc.error().Message();
  const std::string doc_id(doc->Text(0));
  auto generation = pool_->QueryRow(Ctx(),
                                    "SELECT realtime_access_generation FROM workspace_memberships "
                                    "WHERE workspace_id = $1::uuid AND user_id = $2::uuid",
                                    {f_.workspace_id, f_.member_id});
  ASSERT_TRUE(generation);

  ResourceScope workspace;
  workspace.workspace_id = f_.workspace_id;
  // Names the document without its project, so it differs from the chain the decision resolves and
  // must be refused.
  ResourceScope doc_only = workspace;
  doc_only.document_id = doc_id;
  // The full chain of public project and document.
  ResourceScope doc_chain = doc_only;
  doc_chain.project_id = f_.public_project_id;
  ResourceScope private_project = workspace;
  private_project.project_id = f_.private_project_id;
  struct Case {
    const char* name;
    std::string user;
    const char* action;
    ResourceScope scope;
    bool granted;
  };
  // Refusals come from the action mapping, from the role (a viewer writing, a guest publishing, a
  // member revoking) or from the exact-chain check.
  const Case cases[] = {
      {"document without its project", f_.member_id, "document.read", doc_only, false},
      {"document with its project", f_.member_id, "document.read", doc_chain, true},
      {"subscribe to the document", f_.member_id, "realtime.subscribe", doc_chain, true},
      {"a viewer may not write the document", f_.member_id, "document.write", doc_chain, false},
      {"subscribe to the workspace", f_.guest_id, "realtime.subscribe", workspace, true},
      {"a guest may not publish", f_.guest_id, "realtime.publish", workspace, false},
      {"revoke on the workspace needs workspace.write", f_.admin_id, "access.revoke", workspace,
       true},
      {"a member may not revoke on the workspace", f_.member_id, "access.revoke", workspace,
       false},
      {"a private project the member is not in", f_.member_id, "realtime.subscribe",
       private_project, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grant = service_->AuthorizeRealtime(Ctx(), As(c.user), c.action, c.scope);
    EXPECT_EQ(grant.has_value(), c.granted) << (grant ? "" : grant.error().Message());
    if (grant) {
      // Grants carry a "gen_" prefixed generation and a non-zero decision time.
      EXPECT_TRUE(grant->generation.starts_with("gen_"));
      EXPECT_NE(grant->authorized_at, qor::Time{});
      // Only the member's generation was queried above, so only member grants are compared with
      // it.
      if (c.user == f_.member_id) {
        EXPECT_EQ(grant->generation, generation->Text(0));
      }
    } else {
      EXPECT_TRUE(grant.error().Is(domain::ErrForbidden) || grant.error().Is(domain::ErrNotFound))
          << grant.error().Message();
    }
  }
}

}  // namespace
}  // namespace keelhouse::collaboration
