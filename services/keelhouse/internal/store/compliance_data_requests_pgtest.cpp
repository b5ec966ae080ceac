/*
 * Runs the data-request store functions against a live Postgres through the OperationsStoreTest
 * fixture, covering the listing, paged export and completion of targets. SetUp seeds one shop
 * connection in the fixture's workspace and fixes now_, and the helpers call the three store
 * functions with that workspace and now_, so each test only seeds rows and reads results. Seeding
 * goes through SeedDataRequest, which returns one target id per connection given, and most other
 * rows are written with raw SQL so that each test controls statuses, times and metadata directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/compliance_data_requests.hpp"
#include "services/keelhouse/internal/store/testdata/compliance_data_requests_seed.hpp"
#include "services/keelhouse/internal/store/testdata/operations_fixture.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;
using compliance::DataRequestTarget;
using qor::StrCat;
using testdata::SeedDataRequest;
using testdata::SeededDataRequest;
using testdata::SeedShopConnection;

class ComplianceDataRequestStoreTest : public testdata::OperationsStoreTest {
 protected:
  ComplianceDataRequestStoreTest() : OperationsStoreTest(4) {}
  void SetUp() override {
    OperationsStoreTest::SetUp();
    // now_ is floored to whole seconds so that it and the hour offsets built from it keep their
    // exact value after a round trip through timestamptz, and EXPECT_EQ on stored times holds.
    now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    shop_ = SeedShopConnection(*pool_, Ctx(), workspace_, owner_, "Main shop");
  }
  // Every seeded request carries data request id 900, customer 12 and order 5001, which the
  // assertions below and the export matching rely on.
  SeededDataRequest Request(std::string event, qor::Time received) {
    return {std::move(event), "900", "12", "ann@example.com", {"5001"}, received};
  }
  // Returns the new target ids in the order of `connections`, so targets[0] belongs to the first
  // connection.
  std::vector<std::string> Seed(const SeededDataRequest& r,
                                const std::vector<std::string>& connections,
                                const std::string& workspace = "") {
    // An empty `workspace` means the fixture's own workspace.
    return SeedDataRequest(*pool_, Ctx(), workspace.empty() ? workspace_ : workspace, r,
                           connections);
  }
  std::vector<std::string> Ids(const std::vector<DataRequestTarget>& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.TargetID);
    return out;
  }
  // The default limit of 200 is above any row count seeded here, so the listing is never cut short
  // unless a case asks for it.
  qor::Result<std::vector<DataRequestTarget>> List(std::string_view status, int limit = 200) {
    return ListShopifyDataRequests(*db_, Ctx(), workspace_, status, limit, now_);
  }
  qor::Result<compliance::CompleteDataRequestResult> Complete(const std::string& target,
                                                              const std::string& user) {
    return CompleteShopifyDataRequest(*db_, Ctx(), workspace_, target, user, now_);
  }
  qor::Result<compliance::DataRequestExport> Export(const std::string& target,
                                                    std::string_view cursor, int limit) {
    return ExportShopifyDataRequest(*db_, Ctx(), workspace_, target, cursor, limit, now_);
  }
  // A connection resource; its id.
  std::string Resource(const std::string& connection, std::string_view type,
                       std::string_view external_id, std::string_view metadata,
                       std::string_view name = "") {
    // Sql returns the single text column of the single row, here the new resource's id.
    return Sql(
        "INSERT INTO connection_resources (connection_id, external_id, resource_type, "
        "display_name, metadata) VALUES ($1::uuid, $2, $3, $4, $5::jsonb) RETURNING id::text",
        {connection, external_id, type, name, metadata});
  }

  // The random slug suffix lets a test create several such workspaces without clashing.
  std::string OtherWorkspace() {
    return Sql(
        "INSERT INTO workspaces (name, slug) SELECT 'B', 'b-' || "
        "encode(gen_random_bytes(6), 'hex') RETURNING id::text");
  }

  qor::Time now_{};
  std::string shop_;
};

// Each deadline is received + 720h, which gives done now-180h, late now-80h, soon now-1h, held
// now+718h and later now+719h; that is the order the "every status" case expects.
TEST_F(ComplianceDataRequestStoreTest, ListsByStatusAndDeadline) {
  const std::string late = Seed(Request("ev-late", now_ - 800h), {shop_})[0];
  const std::string soon = Seed(Request("ev-soon", now_ - 721h), {shop_})[0];
  const std::string later = Seed(Request("ev-later", now_ - 1h), {shop_})[0];
  const std::string done = Seed(Request("ev-done", now_ - 900h), {shop_})[0];
  const std::string held = Seed(Request("ev-held", now_ - 2h), {shop_})[0];
  // Marking a target completed sets completed_at and completed_by_user_id together, as the
  // CompletedAt and CompletedBy checks below read them back.
  Sql("UPDATE shopify_compliance_targets SET status = 'completed', completed_at = now(), "
      "completed_by_user_id = $2::uuid WHERE id = $1::bigint",
      {done, owner_});
  Sql("UPDATE shopify_compliance_targets SET status = 'retained_legal' WHERE id = $1::bigint",
      {held});
  // Not this workspace's, not a data request, or of a deleted workspace: never listed.
  const std::string other = OtherWorkspace();
  Seed(Request("ev-other", now_ - 3h),
       {SeedShopConnection(*pool_, Ctx(), other, owner_, "O", "other-store.myshopify.com")}, other);
  // This is a customers/redact request with a completed target in the same workspace and
  // connection; the "completed" case still returns only `done`, so only data requests are listed.
  Sql("INSERT INTO shopify_compliance_requests (event_id, body_hash, topic, shop_domain, "
      "shop_id, customer_id, status, received_at, deadline_at, completed_at) VALUES ('ev-redact', "
      "digest('r', 'sha256'), 'customers/redact', $1, '77', '12', 'completed', $2::timestamptz, "
      "$2::timestamptz + interval '720 hours', $2::timestamptz)",
      {testdata::kDataRequestShop, now_});
  Sql("INSERT INTO shopify_compliance_targets (event_id, workspace_id, connection_id, status, "
      "completed_at) VALUES ('ev-redact', $1::uuid, $2::uuid, 'completed', now())",
      {workspace_, shop_});

  struct Case {
    const char* name;
    const char* status;
    int limit;
    std::vector<std::string> want;
  };
  // The "limited" case takes the first two entries of the full deadline order, done and late.
  const Case kCases[] = {
      {"pending by deadline", "pending", 200, {late, soon, later}},
      {"every status", "", 200, {done, late, soon, held, later}},
      {"completed", "completed", 200, {done}},
      {"retained", "retained_legal", 200, {held}},
      {"limited", "", 2, {done, late}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = List(c.status, c.limit);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(Ids(*out), c.want);
  }

  auto all = List("");
  ASSERT_TRUE(all);
  std::map<std::string, DataRequestTarget> by_id;
  for (const auto& t : *all) by_id[t.TargetID] = t;
  // Overdue is true only for pending targets whose deadline has passed: late (now-80h) and soon
  // (now-1h), not later (now+719h).
  EXPECT_TRUE(by_id[late].Overdue);
  EXPECT_TRUE(by_id[soon].Overdue);
  EXPECT_FALSE(by_id[later].Overdue);
  EXPECT_FALSE(by_id[done].Overdue);  // its deadline passed too, but it is done
  EXPECT_FALSE(by_id[held].Overdue);
  const DataRequestTarget& t = by_id[later];
  EXPECT_EQ(t.EventID, "ev-later");
  EXPECT_EQ(t.DataRequestID, "900");
  EXPECT_EQ(t.ConnectionID, shop_);
  EXPECT_EQ(t.ConnectionName, "Main shop");
  EXPECT_EQ(t.ShopDomain, testdata::kDataRequestShop);
  EXPECT_EQ(t.Status, "pending");
  EXPECT_EQ(t.ReceivedAt, now_ - 1h);
  // received now-1h plus 720h gives now+719h.
  EXPECT_EQ(t.DeadlineAt, now_ + 719h);
  EXPECT_FALSE(t.CompletedAt);
  EXPECT_EQ(t.CompletedBy, "");
  EXPECT_TRUE(by_id[done].CompletedAt);
  EXPECT_EQ(by_id[done].CompletedBy, owner_);

  // Only deleted_at matters for the listing; purge_after is set along with it as a deleted
  // workspace row has it.
  Sql("UPDATE workspaces SET deleted_at = now(), purge_after = now() + interval '1 day' "
      "WHERE id = $1::uuid",
      {workspace_});
  auto deleted = List("");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->empty());
}

TEST_F(ComplianceDataRequestStoreTest, ExportCollectsTheCustomersRows) {
  // The rows collected for the export match customer 12 in several ways: by external id, by a gid
  // in the metadata and by email with a different case and surrounding spaces; a fourth is an
  // order matched by the 5001 gid.
  const std::string target = Seed(Request("ev-export", now_ - 1h), {shop_})[0];
  const std::string other_shop =
      SeedShopConnection(*pool_, Ctx(), workspace_, owner_, "Second", "second-store.myshopify.com");
  std::set<std::string> want;
  want.insert(StrCat("customer:", Resource(shop_, "customer", "12", R"({"plan":"gold"})")));
  want.insert(StrCat("customer:",
                     Resource(shop_, "customer", "c-2", R"({"ref":"gid://shopify/Customer/12"})")));
  want.insert(StrCat("customer:", Resource(shop_, "customer", "c-3",
                                           R"({"contact":{"email":" Ann@Example.com "}})")));
  want.insert(StrCat("order:", Resource(shop_, "order", "o-1",
                                        R"({"lines":[{"order":"gid://shopify/Order/5001"}]})")));
  // Other customers, an order that only names the customer, another connection's row.
  Resource(shop_, "customer", "312", R"({"id":"12a"})");
  Resource(shop_, "order", "o-2", R"({"customer":"12"})");
  Resource(other_shop, "customer", "12", "{}");

  // The approval's payload names customer 12 as a number and holds a null member, which the loop
  // below checks is dropped from the exported metadata.
  const std::string approval =
      Sql("INSERT INTO approval_requests (workspace_id, connection_id, requested_by_kind, "
          "requested_by_id, action, risk_class, payload, payload_hash, expires_at, result) VALUES "
          "($1::uuid, $2::uuid, 'user', 'u', 'customers.update', 'write', "
          "'{\"customer_id\":12,\"note\":null}', '\\x00', now() + interval '1 hour', NULL) "
          "RETURNING id",
          {workspace_, shop_});
  // The outbox row points at the approval through aggregate_id and is expected back as an
  // approval_event.
  Sql("INSERT INTO workspace_event_outbox (workspace_id, event_key, topic, aggregate_id, "
      "payload) VALUES ($1::uuid, 'k1', 'approval.execution_queued', $2, '{}')",
      {workspace_, approval});
  // Only the first audit event is expected, the one whose metadata names the customer's email; the
  // one sent to "bob" is not.
  const std::string audit =
      Sql("INSERT INTO audit_events (workspace_id, action, resource_type, resource_id, metadata, "
          "connection_id) VALUES ($1::uuid, 'tool.called', 'connection', 'x', "
          "'{\"to\":\"ann@example.com\"}', $2::uuid) RETURNING id::text",
          {workspace_, shop_});
  Sql("INSERT INTO audit_events (workspace_id, action, resource_type, resource_id, metadata, "
      "connection_id) VALUES ($1::uuid, 'tool.called', 'connection', 'x', '{\"to\":\"bob\"}', "
      "$2::uuid)",
      {workspace_, shop_});
  const std::string metric =
      Sql("INSERT INTO analytics_metrics (workspace_id, connection_id, category, provider, metric, "
          "period_start, period_end, value, dimensions, source_key) VALUES ($1::uuid, $2::uuid, "
          "'commerce', 'shopify', 'orders', now() - interval '1 day', now(), 3.50, "
          "'{\"customer\":\"12\"}', 'sk-1') RETURNING id::text",
          {workspace_, shop_});

  // With a limit of 100, all rows fit on one page, so NextCursor is empty.
  auto page = Export(target, "", 100);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Target.TargetID, target);
  EXPECT_EQ(page->GeneratedAt, now_);
  EXPECT_EQ(page->NextCursor, "");
  std::set<std::string> got;
  std::vector<std::string> ids;
  // Customer and order rows are keyed by their own id; the other kinds have an ID derived from
  // their source row (an md5-based uuid for approvals), so they are keyed by ExternalID, which
  // holds the source row's id.
  for (const auto& r : page->Resources) {
    ids.push_back(r.ID);
    if (r.ResourceType == "customer" || r.ResourceType == "order") {
      got.insert(StrCat(r.ResourceType, ":", r.ID));
    } else {
      got.insert(StrCat(r.ResourceType, ":", r.ExternalID));
    }
    if (r.ResourceType == "approval") {
      EXPECT_EQ(r.DisplayName, "customers.update");
      // Null members are dropped, however deep.
      EXPECT_EQ(r.Metadata.find("null"), std::string::npos) << r.Metadata;
      EXPECT_EQ(r.ID, Sql("SELECT md5('approval:' || $1)::uuid::text", {approval}));
    }
    if (r.ResourceType == "analytics_metric") {
      // The stored 3.50 shows up in the metadata as 3.5.
      EXPECT_NE(r.Metadata.find("3.5"), std::string::npos) << r.Metadata;
    }
  }
  want.insert(StrCat("approval:", approval));
  // Reads back the one outbox row inserted above.
  want.insert(StrCat("approval_event:", Sql("SELECT id::text FROM workspace_event_outbox")));
  want.insert(StrCat("audit_event:", audit));
  want.insert(StrCat("analytics_metric:", metric));
  EXPECT_EQ(got, want);
  // The export is ordered by ID, and that is the order the cursor pages follow.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST_F(ComplianceDataRequestStoreTest, ExportPagesFollowTheCursor) {
  const std::string target = Seed(Request("ev-pages", now_ - 1h), {shop_})[0];
  // The three customers match by external id, by a numeric id and by a padded string id.
  std::vector<std::string> rows = {
      Resource(shop_, "customer", "12", "{}"),
      Resource(shop_, "customer", "a", R"({"id":12})"),
      Resource(shop_, "customer", "b", R"({"id":" 12 "})"),
  };
  // Sorted ids are the order the pages should come back in.
  std::sort(rows.begin(), rows.end());
  std::string cursor;
  std::vector<std::string> seen;
  // One row per page means three pages. The fourth pass is only a guard: the third page's empty
  // NextCursor breaks the loop first.
  for (int page_no = 0; page_no < 4; ++page_no) {
    auto page = Export(target, cursor, 1);
    ASSERT_TRUE(page) << page.error().Message();
    ASSERT_EQ(page->Resources.size(), 1u);
    seen.push_back(page->Resources[0].ID);
    cursor = page->NextCursor;
    if (cursor.empty()) break;
    // A page that has more rows after it returns its last row's ID as the next cursor.
    EXPECT_EQ(cursor, page->Resources[0].ID);
  }
  EXPECT_EQ(seen, rows);
  // A cursor that names no row: the rows after it.
  auto after = Export(target, "00000000-0000-0000-0000-000000000000", 2);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Resources.size(), 2u);
  EXPECT_EQ(after->NextCursor, after->Resources[1].ID);
  auto past = Export(target, "ffffffff-ffff-ffff-ffff-ffffffffffff", 2);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Resources.empty());

  // A target whose connection is gone (only a workspace purge removes one) still exports,
  // with nothing in it.
  {
    auto tx = pool_->Begin(Ctx());
    ASSERT_TRUE(tx);
    // The connection delete runs in its own transaction with the purge setting for this workspace,
    // since a SET LOCAL value lasts only until commit.
    ASSERT_TRUE(tx->SetLocal(Ctx(), "qor.purge_workspace_id", workspace_));
    auto gone = tx->Exec(Ctx(), "DELETE FROM connections WHERE id = $1::uuid", {shop_});
    ASSERT_TRUE(gone) << gone.error().Message();
    ASSERT_TRUE(tx->Commit(Ctx()));
  }
  auto orphan = Export(target, "", 10);
  ASSERT_TRUE(orphan) << orphan.error().Message();
  EXPECT_EQ(orphan->Target.ConnectionID, "");
  EXPECT_EQ(orphan->Target.ConnectionName, "Unavailable Shopify connection");
  EXPECT_TRUE(orphan->Resources.empty());

  // The second id is too large for a bigint, yet it yields not found rather than a parse error.
  for (const std::string& missing : {std::string("999999"), std::string("99999999999999999999")}) {
    auto none = Export(missing, "", 1);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(domain::ErrNotFound));
  }
}

TEST_F(ComplianceDataRequestStoreTest, CompletionOnceByOwnersAndAdmins) {
  // One request with two targets: the request completes only when both targets are done.
  const std::string second_shop =
      SeedShopConnection(*pool_, Ctx(), workspace_, owner_, "Second", "second-store.myshopify.com");
  const std::vector<std::string> targets =
      Seed(Request("ev-complete", now_ - 800h), {shop_, second_shop});
  // Member creates a user with the given role in a workspace, which defaults to the fixture's.
  const std::string admin = Member("admin");

  struct Refusal {
    const char* name;
    std::string user;
  };
  const Refusal kRefusals[] = {
      {"viewer", Member("viewer")},
      {"member", Member("member")},
      {"operator", Member("operator")},
      {"not a member", Member("owner", OtherWorkspace())},
  };
  // Each refusal is tried against the same pending target, and none changes it, so the owner's
  // completion below is still the first.
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    auto out = Complete(targets[0], r.user);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(domain::ErrForbidden)) << out.error().Message();
  }

  auto first = Complete(targets[0], owner_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->Duplicate);
  EXPECT_EQ(first->Target.Status, "completed");
  EXPECT_EQ(first->Target.CompletedAt, now_);
  EXPECT_EQ(first->Target.CompletedBy, owner_);
  EXPECT_TRUE(first->Target.Overdue);  // a late completion says so
  // The request stays pending because the second target is still pending.
  EXPECT_EQ(Sql("SELECT status FROM shopify_compliance_requests WHERE event_id = 'ev-complete'"),
            "pending");

  // Moving the clock an hour shows that a repeat keeps the first completion's time and actor.
  now_ += 1h;
  auto again = Complete(targets[0], admin);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->Target.CompletedAt, now_ - 1h);
  EXPECT_EQ(again->Target.CompletedBy, owner_);
  // A repeated completion reports Overdue false, as a read of a completed target does.
  EXPECT_FALSE(again->Target.Overdue);

  auto second = Complete(targets[1], admin);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->Duplicate);
  // The request is completed at the time of its last target, now_ after the one-hour step.
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_requests WHERE event_id = "
                  "'ev-complete' AND status = 'completed' AND completed_at = $1",
                  {now_}),
            1);

  // One audit event is written per actual completion; the duplicate adds none.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE "
                  "action = 'compliance.shopify.data_request_completed'"),
            2);
  // The seed time was now_ - 800h before now_ moved an hour, so the deadline is now_ - 1h - 800h +
  // 720h.
  EXPECT_EQ(
      Sql("SELECT concat_ws('|', workspace_id, actor_user_id, resource_type, resource_id, "
          "event_id, actor_type, actor_id, connection_id, capability, provider, operation, "
          "risk_class, phase, metadata ->> 'eventId', metadata ->> 'dataRequestId', "
          "metadata ->> 'overdue', (metadata ->> 'deadlineAt')::timestamptz = $2) "
          "FROM audit_events WHERE resource_id = $1 AND "
          "action = 'compliance.shopify.data_request_completed'",
          {targets[0], now_ - 1h - 800h + 720h}),
      StrCat(workspace_, "|", owner_, "|shopify_compliance_target|", targets[0],
             "|shopify-data-request-completed:", targets[0], "|user|", owner_, "|", shop_,
             "|commerce|shopify|customers/data_request|read|completed|ev-complete|900|true|t"));

  // A retained target cannot be completed; an unknown one or another workspace's is absent.
  const std::string held = Seed(Request("ev-held", now_), {shop_})[0];
  Sql("UPDATE shopify_compliance_targets SET status = 'retained_legal' WHERE id = $1::bigint",
      {held});
  // A target with retained_legal status is neither pending nor completed, so completing it is a
  // conflict.
  auto retained = Complete(held, owner_);
  ASSERT_FALSE(retained);
  EXPECT_TRUE(retained.error().Is(domain::ErrConflict)) << retained.error().Message();
  const std::string other = OtherWorkspace();
  const std::string foreign =
      Seed(Request("ev-foreign", now_),
           {SeedShopConnection(*pool_, Ctx(), other, owner_, "F", "other-store.myshopify.com")},
           other)[0];
  // The foreign workspace's target, an unknown id and an id too large for a bigint all come back
  // as not found.
  for (const std::string& missing :
       {foreign, std::string("424242"), std::string("99999999999999999999")}) {
    SCOPED_TRACE(missing);
    auto none = Complete(missing, owner_);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(domain::ErrNotFound)) << none.error().Message();
  }
}

}  // namespace
}  // namespace keelhouse::store
