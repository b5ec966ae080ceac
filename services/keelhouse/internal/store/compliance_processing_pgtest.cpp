/*
 * Tests of the Shopify compliance inbox processing against a live PostgreSQL schema: data
 * requests, customer redactions and shop redactions are passed through
 * ProcessShopifyComplianceInbox, and then the stored requests, targets, audit rows and the
 * redacted connection data are checked with SQL. The ComplianceProcessingTest fixture builds
 * requests from one base shape and seeds uninstall events, connection resources and connection
 * timestamps. CustomerRedactionTest adds a fixed spread of matching and non-matching rows across
 * two workspaces and a second shop, so each test can read exactly which rows were removed,
 * scrubbed or kept. Tests that need several live connections for one shop first drop the unique
 * index that forbids them.
 */
#include <gtest/gtest.h>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/pg/error.hpp"
#include "services/keelhouse/internal/compliance/types.hpp"
#include "services/keelhouse/internal/store/testdata/shopify_install_fixture.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;
using namespace testdata;
using compliance::Request;

// Shop domain that differs from kShop; used both as a changed field for a replay conflict and as
// the account of a connection that must never be touched.
constexpr const char* kComplianceProcessingOtherShop = "other-store.myshopify.com";

// Noon UTC of a day.
qor::Time Noon(std::chrono::year_month_day day) { return std::chrono::sys_days(day) + 12h; }

// Request builders and SQL helpers shared by every test here; the database, clock and install
// fixture come from ShopifyInstallStoreTest.
class ComplianceProcessingTest : public ShopifyInstallStoreTest {
 protected:
  // Base request for any topic: a fixed 64-character body digest, shop kShop with id "4242" and an
  // empty order list, so derived builders only set their topic fields.
  Request Make(std::string_view topic, std::string event) {
    Request r;
    r.EventID = std::move(event);
    r.BodySHA256 = std::string(64, 'a');
    r.Topic = std::string(topic);
    r.ShopDomain = kShop;
    r.ShopID = "4242";
    r.OrderIDs = std::vector<std::string>{};
    return r;
  }
  // Customer data request for customer "12" with orders "5" then "6"; replay tests change single
  // fields of this exact shape.
  Request DataRequest(std::string event = "ev-data") {
    Request r = Make(compliance::kTopicCustomersDataRequest, std::move(event));
    r.CustomerID = "12";
    r.OrderIDs = std::vector<std::string>{"5", "6"};
    r.DataRequestID = "77";
    return r;
  }
  // Customer redaction for customer "12" and order "1001", which matches the order and customer
  // rows seeded by CustomerRedactionTest.
  Request CustomerRedact(std::string event = "ev-redact") {
    Request r = Make(compliance::kTopicCustomersRedact, std::move(event));
    r.CustomerID = "12";
    r.OrderIDs = std::vector<std::string>{"1001"};
    return r;
  }
  // Shop redaction carries no customer or order fields; it can only complete once an uninstall
  // event is available to bind.
  Request ShopRedact(std::string event = "ev-shop") {
    return Make(compliance::kTopicShopRedact, std::move(event));
  }
  // Uses the receipt time as given and passes a second time one second later, so a test fixes
  // received_at, and therefore the deadline, by its argument.
  qor::Result<compliance::Result> Process(const Request& r, qor::Time received) {
    return db_->ProcessShopifyComplianceInbox(Ctx(), r, received, received + 1s);
  }
  // An app-uninstalled fact of the shop recorded without its revocation; its event id.
  std::string Uninstall(qor::Time at) {
    // gen_random_uuid gives each call a fresh event id, so several uninstalls for the same shop
    // can coexist and be told apart by the returned text.
    return Sql("INSERT INTO shopify_app_uninstall_events (event_id, shop_domain, occurred_at, "
               "body_sha256) VALUES (gen_random_uuid(), $1, $2, repeat('b', 64)) "
               "RETURNING event_id::text",
               {kShop, at});
  }
  // Adds one cached resource row; metadata is cast to jsonb so the redaction matchers can search
  // inside it, and display defaults to empty.
  void Resource(const std::string& connection, std::string_view type, std::string_view external,
                std::string_view metadata, std::string_view display = "") {
    Sql("INSERT INTO connection_resources (connection_id, external_id, resource_type, "
        "display_name, metadata) VALUES ($1::uuid, $2, $3, $4, $5::jsonb)",
        {connection, external, type, display, metadata});
  }
  std::string Resources(const std::string& connection) {
    // Comma-joined external ids in sorted order, or an empty string when the connection has none,
    // so a test can compare the whole remaining set in one string.
    return Sql("SELECT COALESCE(string_agg(external_id, ',' ORDER BY external_id), '') "
               "FROM connection_resources WHERE connection_id = $1::uuid",
               {connection});
  }
  void ExternalAccount(const std::string& connection, std::string_view account) {
    Sql("UPDATE connections SET external_account_id = $2 WHERE id = $1::uuid",
        {connection, account});
  }
  // Sets when the connection was created and when its credential last changed; shop redaction
  // compares both to the uninstall cutoff to pick a generation's fate.
  void Times(const std::string& connection, qor::Time created, qor::Time credential) {
    Sql("UPDATE connections SET created_at = $2, credential_updated_at = $3 WHERE id = $1::uuid",
        {connection, created, credential});
  }
  std::string ConnectionStatus(const std::string& connection) {
    return Sql("SELECT status::text FROM connections WHERE id = $1::uuid", {connection});
  }
  int64_t ComplianceAudits() {
    // Counts only audit rows written for compliance requests, leaving aside the connector.call
    // rows that redaction scrubs.
    return Count("SELECT count(*) FROM audit_events WHERE resource_type = "
                 "'shopify_compliance_request'");
  }
};

// With no connection for the shop there is nothing to target, so the request is stored as
// completed with zero targets and writes no compliance audit.
TEST_F(ComplianceProcessingTest, ADataRequestForAShopWithoutConnectionIsCompletedAtOnce) {
  auto got = Process(DataRequest(), now_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Status, "completed");
  EXPECT_EQ(got->TargetCount, 0);
  EXPECT_FALSE(got->Duplicate);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_requests WHERE status = 'completed' "
                  "AND completed_at IS NOT NULL AND target_count = 0"),
            1);
  EXPECT_EQ(ComplianceAudits(), 0);
}

// One connection gives one pending target; the first receipt fixes the stored result that every
// later identical receipt must return.
TEST_F(ComplianceProcessingTest, AReplayAnswersTheStoredResultAndAnyDifferenceConflicts) {
  const std::string connection = ShopConnection(workspace_, owner_);
  auto first = Process(DataRequest(), now_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Status, "pending");
  EXPECT_EQ(first->TargetCount, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_targets WHERE status = 'pending' "
                  "AND completed_at IS NULL AND connection_id = $1::uuid",
                  {connection}),
            1);
  // The compliance audit's event id is the Shopify event id with the "shopify-compliance:" prefix,
  // and a data request is classed as a read.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = "
                  "'compliance.shopify.customers_data_request' AND risk_class = 'read' AND "
                  "phase = 'pending' AND event_id = 'shopify-compliance:ev-data'"),
            1);

  // A replay received later still answers the first receipt.
  auto again = Process(DataRequest(), now_ + 1h);
  // The replay is flagged Duplicate and keeps the first deadline, even though it was received one
  // hour later.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->Status, "pending");
  EXPECT_EQ(again->TargetCount, 1);
  EXPECT_EQ(again->DeadlineAt, first->DeadlineAt);

  // Each case changes one field of an otherwise identical request under the same event id; any
  // difference must be refused instead of treated as a replay.
  struct Case {
    const char* name;
    void (*change)(Request&);
  };
  const Case cases[] = {
      {"body digest", [](Request& r) { r.BodySHA256 = std::string(64, 'c'); }},
      {"shop", [](Request& r) { r.ShopDomain = kComplianceProcessingOtherShop; }},
      {"shop id", [](Request& r) { r.ShopID = "4243"; }},
      {"customer", [](Request& r) { r.CustomerID = "13"; }},
      {"e-mail digest", [](Request& r) { r.CustomerEmailHash = qor::crypto::Sha256("a@b.c"); }},
      {"order list", [](Request& r) { r.OrderIDs = std::vector<std::string>{"5"}; }},
      {"order of the orders",
       [](Request& r) {
         // Same order ids as the stored request but reversed, so order-list comparison is
         // order-sensitive: {"6","5"} conflicts with {"5","6"}.
         r.OrderIDs = std::vector<std::string>{"6", "5"};
       }},
      {"data request", [](Request& r) { r.DataRequestID = "78"; }},
  };
  // Every variant reuses event "ev-data" and is processed at now_, so only the changed field can
  // cause the conflict.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = DataRequest();
    c.change(r);
    ExpectError(Process(r, now_), domain::ErrConflict);
  }
  // Refused variants leave no trace: still one target and one compliance audit from the first
  // receipt.
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_targets"), 1);
  EXPECT_EQ(ComplianceAudits(), 1);
}

// A shop redaction binds to an uninstall of the shop that happened no later than its receipt;
// until one exists it fails and stores nothing.
TEST_F(ComplianceProcessingTest, AShopRedactionWaitsForItsUninstallAndThenBinds) {
  const std::string connection = ShopConnection(workspace_, owner_);
  const qor::Time received = now_ + 2h;
  // With no uninstall event at all, the request fails with the pending error rather than
  // completing with no binding.
  ExpectError(Process(ShopRedact(), received), compliance::ErrShopifyUninstallEventPending);
  // One that happened after the receipt is not the one this request erases.
  Uninstall(received + 1min);
  // The only uninstall is one minute after receipt, so it is still pending and the connection
  // stays connected.
  ExpectError(Process(ShopRedact(), received), compliance::ErrShopifyUninstallEventPending);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_requests"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_targets"), 0);
  EXPECT_EQ(ConnectionStatus(connection), "connected");
  EXPECT_EQ(ComplianceAudits(), 0);

  // Uninstall at now_+1h precedes receipt at now_+2h, so it is bound and its time is stored as the
  // installation cutoff.
  const qor::Time cutoff = now_ + 1h;
  const std::string event = Uninstall(cutoff);
  auto got = Process(ShopRedact(), received);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Status, "completed");
  EXPECT_EQ(got->TargetCount, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_requests WHERE "
                  "shopify_uninstall_event_id = $1::uuid AND installation_cutoff_at = $2",
                  {event, cutoff}),
            1);
  // Binding and revoking happen in the same call: the connection that existed before the cutoff is
  // revoked.
  EXPECT_EQ(ConnectionStatus(connection), "revoked");

  // The replay check comes before the binding, so no unbound event is needed.
  auto replay = Process(ShopRedact(), received);
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_TRUE(replay->Duplicate);
  EXPECT_EQ(replay->Status, "completed");
}

// Uninstall events are inserted later-first, so binding by earliest occurrence cannot pass by
// relying on insertion order.
TEST_F(ComplianceProcessingTest, TwoShopRedactionsBindToTwoUninstallsTheEarliestFirst) {
  const std::string later = Uninstall(now_ - 1h);
  const std::string earlier = Uninstall(now_ - 2h);
  // The first request takes the event two hours back and the second the one an hour back; an event
  // already bound is not reused.
  for (const auto& [event, uninstall] : {std::pair{"ev-shop-1", earlier}, {"ev-shop-2", later}}) {
    SCOPED_TRACE(event);
    ASSERT_TRUE(Process(ShopRedact(event), now_));
    EXPECT_EQ(Sql("SELECT shopify_uninstall_event_id::text FROM shopify_compliance_requests "
                  "WHERE event_id = $1",
                  {event}),
              uninstall);
  }
  // Both uninstall events are taken, so a third redaction has nothing to bind to.
  ExpectError(Process(ShopRedact("ev-shop-3"), now_), compliance::ErrShopifyUninstallEventPending);
}

// Three connections of one shop against a cutoff at now_: created and credentialed before it are
// erased, credentialed after it are reset, created after it are left alone.
TEST_F(ComplianceProcessingTest, EachGenerationIsRedactedResetOrLeftAlone) {
  // The schema allows one live connection per shop; this models rows from before that rule.
  Sql("DROP INDEX connections_shopify_active_shop_unique");
  // The uninstall below happens at this instant, so every connection time is placed one or two
  // hours on either side.
  const qor::Time cutoff = now_;
  // Letter cases differ so that the workspace's own uniqueness rule lets all three live.
  const std::string erased = ShopConnection(workspace_, owner_);
  ExternalAccount(erased, "Cool-Store.myshopify.com");
  const std::string fresh = ShopConnection(workspace_, owner_);
  ExternalAccount(fresh, "COOL-STORE.MYSHOPIFY.COM");
  const std::string reinstalled = ShopConnection(workspace_, owner_);
  // Erased: created at cutoff-2h, credential at cutoff-1h, so the whole generation predates the
  // uninstall.
  Times(erased, cutoff - 2h, cutoff - 1h);
  // Reinstalled: created before the cutoff but credentialed at cutoff+1h, so its data is cleared
  // while the connection stays live.
  Times(reinstalled, cutoff - 2h, cutoff + 1h);
  // Fresh: created at cutoff+1h, entirely after the uninstall, so it is not a target.
  Times(fresh, cutoff + 1h, cutoff + 1h);
  // Each connection gets one resource, one sync cursor and a succeeded sync, so the test can see
  // which of them redaction clears.
  for (const std::string& c : {erased, reinstalled, fresh}) {
    Resource(c, "order", "1", "{}");
    Sql("INSERT INTO connection_sync_cursors (connection_id, stream, cursor) "
        "VALUES ($1::uuid, 'shopify.orders', 'page-2')",
        {c});
    Sql("UPDATE connections SET sync_status = 'succeeded', sync_completed_at = now(), "
        "sync_cursor = '{\"page\": 2}' WHERE id = $1::uuid",
        {c});
  }
  const std::string event = Uninstall(cutoff);
  // Count serves here to read a single integer; the erased connection's lifecycle generation must
  // go up by exactly one.
  const int64_t generation = Count(
      "SELECT generation FROM connection_provider_lifecycle WHERE connection_id = $1::uuid",
      {erased});

  auto got = Process(ShopRedact(), cutoff + 2h);
  ASSERT_TRUE(got) << got.error().Message();
  // Two targets (erased and reinstalled) with one resource each give 2 redacted resources; fresh
  // adds neither.
  EXPECT_EQ(got->TargetCount, 2);
  EXPECT_EQ(got->RedactedResource, 2);

  // The erased connection keeps its row but loses account, credential and name, is revoked and
  // disabled, and carries a privacy error code with a failed sync and an empty cursor.
  EXPECT_EQ(Count("SELECT count(*) FROM connections WHERE id = $1::uuid AND status = 'revoked' "
                  "AND NOT enabled AND external_account_id IS NULL AND "
                  "display_name = 'Redacted Shopify connection' AND credential_ciphertext IS NULL "
                  "AND last_error ->> 'code' = 'shopify_privacy_redacted' AND revoked_at IS NOT "
                  "NULL AND sync_status = 'failed' AND sync_cursor = '{}'",
                  {erased}),
            1);
  EXPECT_EQ(Sql("SELECT desired_state || '/' || status || '/' || generation FROM "
                "connection_provider_lifecycle WHERE connection_id = $1::uuid",
                {erased}),
            qor::StrCat("revoked/removed/", generation + 1));
  // The reinstalled connection keeps its credential and kShop account but has its sync state reset
  // to idle with no completion time or error.
  EXPECT_EQ(Count("SELECT count(*) FROM connections WHERE id = $1::uuid AND status = 'connected' "
                  "AND enabled AND external_account_id = $2 AND credential_ciphertext IS NOT NULL "
                  "AND sync_status = 'idle' AND sync_completed_at IS NULL AND sync_cursor = '{}' "
                  "AND last_error IS NULL",
                  {reinstalled, kShop}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM connections WHERE id = $1::uuid AND status = 'connected' "
                  "AND sync_status = 'succeeded'",
                  {fresh}),
            1);
  // Resources and stream cursors are gone for both targets and untouched for fresh, whose one
  // resource "1" and cursor remain.
  for (const auto& [connection, left] :
       {std::pair{erased, ""}, {reinstalled, ""}, {fresh, "1"}}) {
    EXPECT_EQ(Resources(connection), left);
    EXPECT_EQ(Count("SELECT count(*) FROM connection_sync_cursors WHERE connection_id = $1::uuid",
                    {connection}),
              std::string_view(left).empty() ? 0 : 1);
  }
  EXPECT_EQ(Sql("SELECT string_agg(redacted_resource_count::text || '/' || status, ',') FROM "
                "shopify_compliance_targets"),
            "1/completed,1/completed");
  // No target row is written for the fresh connection.
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_targets WHERE connection_id = $1::uuid",
                  {fresh}),
            0);
  // One shop-redact audit, classed destructive, records both totals in its metadata.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = "
                  "'compliance.shopify.shop_redact' AND risk_class = 'destructive' AND "
                  "(metadata ->> 'target_count')::int = 2 AND "
                  "(metadata ->> 'redacted_resource_count')::int = 2"),
            1);
}

// Customer topics target revoked connections too, and match the shop domain regardless of letter
// case.
TEST_F(ComplianceProcessingTest, CustomerTopicsFindEveryConnectionOfTheShopInAnyLetterCase) {
  const std::string revoked = ShopConnection(workspace_, owner_);
  Sql("UPDATE connections SET status = 'revoked', enabled = false, revoked_at = now() "
      "WHERE id = $1::uuid",
      {revoked});
  // The second connection stays live only because its account differs in case from kShop; both it
  // and the revoked one are targets.
  ExternalAccount(ShopConnection(workspace_, owner_), "Cool-Store.MyShopify.com");
  // The same two targets are found for both a data request and a customer redaction.
  for (const Request& r : {DataRequest(), CustomerRedact()}) {
    SCOPED_TRACE(r.Topic);
    auto got = Process(r, now_);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->TargetCount, 2);
  }
}

// The deadline is a fixed 720 hours after receipt, so across a daylight-saving change it lands at
// the same UTC hour 30 days later.
TEST_F(ComplianceProcessingTest, TheDeadlineIs720HoursAcrossADaylightSavingChange) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    year_month_day received;
    year_month_day deadline;
  };
  // Zones that keep summer time change their offset inside each span.
  const Case cases[] = {
      {"spring forward", 2026y / March / 1, 2026y / March / 31},
      {"fall back", 2026y / October / 20, 2026y / November / 19},
  };
  // A distinct event id per case keeps the second case from being answered as a replay of the
  // first.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string event = qor::StrCat("ev-deadline-", ++n);
    auto got = Process(DataRequest(event), Noon(c.received));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->DeadlineAt, Noon(c.deadline));
    // The stored interval is checked as well, so received_at and deadline_at both hold the values
    // passed in and returned.
    EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_requests WHERE event_id = $1 AND "
                    "deadline_at = $2 AND deadline_at - received_at = interval '720 hours'",
                    {event, Noon(c.deadline)}),
              1);
  }
}

// Two connections of the shop in two workspaces with cached data, approvals, audit rows and
// outcomes, and a connection of another shop with the same content.
class CustomerRedactionTest : public ComplianceProcessingTest {
 protected:
  // other_ belongs to another shop in workspace_, a_ to this shop in workspace_, and b_ to this
  // shop in a second workspace; the dropped index lets all three be live.
  void SetUp() override {
    ComplianceProcessingTest::SetUp();
    Sql("DROP INDEX connections_shopify_active_shop_unique");
    elsewhere_ = OtherWorkspace();
    other_ = ShopConnection(workspace_, owner_);
    ExternalAccount(other_, kComplianceProcessingOtherShop);
    a_ = ShopConnection(workspace_, owner_);
    b_ = ShopConnection(elsewhere_, MemberOf(elsewhere_, "owner"));

    // For customer 12 the rows match by plain id, nested id, padded string and gid; c-312 and
    // c-12a only look similar and must survive.
    Resource(a_, "customer", "12", "{}");
    Resource(a_, "customer", "c-number", R"({"customer": {"id": 12}})");
    Resource(a_, "customer", "c-spaces", R"({"ids": [" 12 "]})");
    Resource(a_, "customer", "c-gid", R"({"admin_graphql_api_id": "gid://shopify/Customer/12"})");
    Resource(a_, "customer", "c-312", R"({"id": 312})");
    Resource(a_, "customer", "c-12a", R"({"id": "12a"})");
    // Order 1001 matches by external id and by a deeply nested gid; o-other mentions customer 12
    // but is order 1002 and is kept in the customer redaction.
    Resource(a_, "order", "1001", "{}");
    Resource(a_, "order", "o-nested", R"({"a": {"b": [{"c": "gid://shopify/Order/1001"}]}})");
    Resource(a_, "order", "o-other", R"({"id": 1002, "customer": {"id": 12}})");
    Resource(b_, "customer", "12", "{}");
    // b_ holds e-mail forms of one customer: padded mixed case in metadata, lower case as display
    // name, and on an order; jim is a different customer.
    Resource(b_, "customer", "c-email", R"({"email": " Jane@Example.COM "})");
    Resource(b_, "customer", "c-name", "{}", "jane@example.com");
    Resource(b_, "customer", "c-jim", R"({"email": "jim@example.com"})");
    Resource(b_, "order", "o-jane", R"({"email": "jane@example.com"})");
    Resource(other_, "customer", "12", "{}");

    // Metrics use the source key as the id: m-12 and "12" match customer 12, m-312 does not.
    Metric(a_, workspace_, "m-12", R"({"customer_id": "12"})");
    Metric(a_, workspace_, "m-312", R"({"customer_id": "312"})");
    Metric(a_, workspace_, "12", "{}");
    Metric(b_, elsewhere_, "m-jane", R"({"email": "JANE@example.com"})");
    Metric(b_, elsewhere_, "m-jim", R"({"email": "jim@example.com"})");

    // The first approval's payload names customer 12 and is deleted with its outbox row; the
    // product approval and its outbox row remain.
    approval_ = Approval(a_, R"({"customer": {"id": "12"}})");
    kept_approval_ = Approval(a_, R"({"product": 1})");
    Sql("INSERT INTO workspace_event_outbox (workspace_id, event_key, topic, aggregate_id) VALUES "
        "($1::uuid, 'k-redacted', 'approval.execution_queued', $2), "
        "($1::uuid, 'k-kept', 'approval.execution_queued', $3)",
        {workspace_, approval_, kept_approval_});
    // Audit rows for customer 12 and for the matching approval get scrubbed; the product row is
    // left as written.
    Audit(a_, workspace_, "audit-customer", R"({"customer_id": 12})", "");
    Audit(a_, workspace_, "audit-approval", R"({"note": "approved"})", approval_);
    Audit(a_, workspace_, "audit-product", R"({"product": "x"})", "");
    // One usage outcome on a_; customer redaction keeps it, shop redaction removes it.
    Sql("INSERT INTO connection_usage_outcomes (workspace_id, connection_id, outcome_id, "
        "invocation_id, idempotency_key, operation, outcome, attempt_count, started_at, "
        "finished_at) VALUES ($1::uuid, $2::uuid, 'out-1', 'inv-1', 'idem-1', 'customers.get', "
        "'succeeded', 1, now(), now())",
        {workspace_, a_});
  }
  // Inserts a one-day order metric of the connection with the given dimensions; the source key is
  // what tests read back.
  void Metric(const std::string& connection, const std::string& workspace,
              std::string_view source, std::string_view dimensions) {
    Sql("INSERT INTO analytics_metrics (workspace_id, connection_id, category, provider, metric, "
        "period_start, period_end, value, dimensions, source_key) VALUES ($1::uuid, $2::uuid, "
        "'commerce', 'shopify', 'orders', now(), now() + interval '1 day', 1, $3::jsonb, $4)",
        {workspace, connection, dimensions, source});
  }
  // Returns the new approval id so outbox rows and audit rows can refer to it.
  std::string Approval(const std::string& connection, std::string_view payload) {
    return Sql("INSERT INTO approval_requests (workspace_id, connection_id, requested_by_kind, "
               "requested_by_id, action, risk_class, payload, payload_hash, expires_at) VALUES "
               "($1::uuid, $2::uuid, 'user', 'u', 'customers.update', 'write', $3::jsonb, "
               "'\\x00', now() + interval '1 hour') RETURNING id",
               {workspace_, connection, payload});
  }
  // Writes a connector.call audit with an IP, user agent and payload hash; an empty approval
  // becomes NULL through NULLIF.
  void Audit(const std::string& connection, const std::string& workspace,
             std::string_view resource, std::string_view metadata, std::string_view approval) {
    Sql("INSERT INTO audit_events (workspace_id, action, resource_type, resource_id, metadata, "
        "ip_address, user_agent, actor_type, actor_id, connection_id, capability, provider, "
        "operation, risk_class, phase, payload_hash, approval_id) VALUES ($1::uuid, "
        "'connector.call', 'connection', $2, $3::jsonb, '10.0.0.7', 'agent/1', 'workspace_agent', "
        "'agent-1', $4::uuid, 'commerce', 'shopify', 'customers.get', 'read', 'succeeded', "
        "'\\x01', NULLIF($5, ''))",
        {workspace, resource, metadata, connection, approval});
  }
  // Sorted source keys of the connection's metrics, or empty when none remain.
  std::string Metrics(const std::string& connection) {
    return Sql("SELECT COALESCE(string_agg(source_key, ',' ORDER BY source_key), '') FROM "
               "analytics_metrics WHERE connection_id = $1::uuid",
               {connection});
  }

  // Id of the second workspace that owns b_.
  std::string elsewhere_;
  std::string a_;
  std::string b_;
  std::string other_;
  std::string approval_;
  std::string kept_approval_;
};

// Customer 12 and order 1001 are redacted from both workspaces of the shop and nowhere else.
TEST_F(CustomerRedactionTest, RemovesTheCustomersRowsAndAuditsEachWorkspace) {
  auto got = Process(CustomerRedact(), now_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Status, "completed");
  EXPECT_EQ(got->TargetCount, 2);
  // Six resource rows of a_ (12, c-number, c-spaces, c-gid, 1001, o-nested) plus one of b_ (12)
  // give 7, matching the per-target counts 1 and 6 below.
  EXPECT_EQ(got->RedactedResource, 7);

  EXPECT_EQ(Resources(a_), "c-12a,c-312,o-other");
  EXPECT_EQ(Resources(b_), "c-email,c-jim,c-name,o-jane");
  // other_ belongs to another shop, so its "12" stays although it matches by id.
  EXPECT_EQ(Resources(other_), "12");
  EXPECT_EQ(Metrics(a_), "m-312");
  EXPECT_EQ(Sql("SELECT string_agg(id, ',') FROM approval_requests"), kept_approval_);
  EXPECT_EQ(Sql("SELECT string_agg(event_key, ',') FROM workspace_event_outbox"), "k-kept");
  EXPECT_EQ(Count("SELECT count(*) FROM connection_usage_outcomes"), 1);
  EXPECT_EQ(Sql("SELECT string_agg(redacted_resource_count::text, ',' ORDER BY "
                "redacted_resource_count) FROM shopify_compliance_targets"),
            "1,6");

  // Redacted rows keep who did what and when; the detail goes.
  const std::string kept =
      "SELECT count(*) FROM audit_events WHERE resource_id = $1 AND action = 'connector.call' "
      "AND actor_type = 'workspace_agent' AND actor_id = 'agent-1' AND provider = 'shopify' "
      "AND operation = 'customers.get' AND phase = 'succeeded' AND occurred_at IS NOT NULL ";
  // The customer row matches by metadata and the approval row by its deleted approval; both keep
  // actor, action, operation, phase and time.
  for (const char* resource : {"audit-customer", "audit-approval"}) {
    SCOPED_TRACE(resource);
    EXPECT_EQ(Count(kept + "AND metadata = '{\"privacy_redacted\": true, \"compliance_event_id\": "
                           "\"ev-redact\"}' AND ip_address IS NULL AND user_agent = '' AND "
                           "payload_hash IS NULL AND approval_id IS NULL",
                    {resource}),
              1);
  }
  // An unrelated audit row keeps its metadata and IP address.
  EXPECT_EQ(Count(kept + "AND metadata = '{\"product\": \"x\"}' AND ip_address IS NOT NULL",
                  {"audit-product"}),
            1);

  // Each workspace gets its own compliance audit with target_count 1 while redacted_resource_count
  // is the request's total of 7.
  for (const std::string& ws : {workspace_, elsewhere_}) {
    EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE workspace_id = $1::uuid AND "
                    "action = 'compliance.shopify.customers_redact' AND resource_id = 'ev-redact' "
                    "AND event_id = 'shopify-compliance:ev-redact' AND actor_type = 'system' AND "
                    "actor_id = 'shopify-compliance' AND risk_class = 'destructive' AND "
                    "phase = 'completed' AND operation = 'customers/redact' AND "
                    "metadata = jsonb_build_object('topic', 'customers/redact', 'shop_domain', "
                    "$2::text, 'shop_id', '4242', 'status', 'completed', 'target_count', 1, "
                    "'redacted_resource_count', 7)",
                    {ws, kShop}),
              1);
  }

  // The fences hold after the commit.
  Resource(a_, "customer", "late", R"({"deep": [{"x": {"y": 12}}]})");
  // After the commit, a new resource naming customer 12 deep in metadata is not stored for a_,
  // while the same row on other_ is kept.
  Resource(other_, "customer", "late", R"({"deep": [{"x": {"y": 12}}]})");
  EXPECT_EQ(Resources(a_), "c-12a,c-312,o-other");
  EXPECT_EQ(Resources(other_), "12,late");
  // An audit row naming order 1001 written after the commit is stored already scrubbed, with
  // resource id "privacy-redacted".
  Audit(a_, workspace_, "late-order", R"({"order": "gid://shopify/Order/1001"})", "");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE resource_id = 'privacy-redacted' AND "
                  "metadata = '{\"privacy_redacted\": true}' AND ip_address IS NULL AND "
                  "user_agent = '' AND payload_hash IS NULL AND action = 'connector.call'"),
            1);
  const std::string snapshot =
      "INSERT INTO connection_resource_snapshot_runs (id, connection_id, stream, resource_type, "
      "begin_idempotency_key, started_at) VALUES (gen_random_uuid(), $1::uuid, "
      "'shopify.customers', 'customer', $2, now())";
  // A first snapshot run for a_'s customer stream is accepted; a second one is refused by the
  // unique index on running snapshots.
  Sql(snapshot, {a_, "first"});
  auto second = pool_->Query(Ctx(), snapshot, {a_, "second"});
  ASSERT_FALSE(second);
  const qor::pg::PgErrorInfo* info = qor::pg::ErrorInfo(second.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->sqlstate, qor::pg::kUniqueViolation);
  EXPECT_EQ(info->constraint, "connection_resource_snapshot_running_idx");
}

// With only an e-mail digest and no orders, matches come from trimmed, lower-cased e-mail strings
// in b_; order rows and a_ stay.
TEST_F(CustomerRedactionTest, AnEmailOnlyRedactionMatchesNormalisedStringsAndNoOrders) {
  Request r = CustomerRedact();
  r.CustomerID.clear();
  r.OrderIDs = std::vector<std::string>{};
  r.CustomerEmailHash = qor::crypto::Sha256("jane@example.com");
  auto got = Process(r, now_);
  ASSERT_TRUE(got) << got.error().Message();
  // c-email (padded mixed case) and c-name (display name) are removed, 2 in all; o-jane stays
  // because no order ids were given.
  EXPECT_EQ(got->RedactedResource, 2);
  EXPECT_EQ(Resources(b_), "12,c-jim,o-jane");
  // m-jane matches by upper-case e-mail in its dimensions and is removed; m-jim stays.
  EXPECT_EQ(Metrics(b_), "m-jim");
  EXPECT_EQ(Resources(a_), "1001,12,c-12a,c-312,c-gid,c-number,c-spaces,o-nested,o-other");
  // The stored request has a NULL customer id and keeps the raw digest bytes.
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_requests WHERE customer_id IS NULL "
                  "AND customer_email_hash = $1",
                  {qor::pg::Bytea(r.CustomerEmailHash)}),
            1);
}

// A shop redaction bound to an uninstall one minute after now_ removes every cached row of both
// shop connections across workspaces.
TEST_F(CustomerRedactionTest, AShopRedactionPurgesEveryConnectionOfTheShop) {
  Uninstall(now_ + 1min);
  auto got = Process(ShopRedact(), now_ + 2min);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->TargetCount, 2);
  // All 9 resource rows of a_ plus all 5 of b_ give 14.
  EXPECT_EQ(got->RedactedResource, 14);
  EXPECT_EQ(Resources(a_), "");
  EXPECT_EQ(Resources(b_), "");
  EXPECT_EQ(Resources(other_), "12");
  EXPECT_EQ(Metrics(a_) + Metrics(b_), "");
  EXPECT_EQ(Count("SELECT count(*) FROM approval_requests"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_event_outbox"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM connection_usage_outcomes"), 0);
  // All three connector.call audits of a_ are scrubbed and tagged with the shop redaction's event
  // id.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'connector.call' AND "
                  "metadata ->> 'compliance_event_id' = 'ev-shop'"),
            3);
  // A tool call that finished while the redaction committed cannot record its outcome.
  auto late = pool_->Query(
      Ctx(),
      "INSERT INTO connection_usage_outcomes (workspace_id, connection_id, outcome_id, "
      "invocation_id, idempotency_key, operation, outcome, attempt_count, started_at, "
      "finished_at) VALUES ($1::uuid, $2::uuid, 'out-2', 'inv-2', 'idem-2', 'customers.get', "
      "'succeeded', 1, now(), now())",
      {workspace_, a_});
  // Once the shop is redacted, a later usage outcome for a_ is refused by the database.
  EXPECT_FALSE(late);
}

// A target with no lifecycle row makes the whole request fail with a conflict and rolls everything
// back, including work already done on other connections.
TEST_F(CustomerRedactionTest, AConnectionWithoutLifecycleRowFailsTheWholeRequest) {
  Sql("DELETE FROM connection_provider_lifecycle WHERE connection_id = $1::uuid", {b_});
  Uninstall(now_ + 1min);
  ExpectError(Process(ShopRedact(), now_ + 2min), domain::ErrConflict);
  // Nothing from the failed run remains: no request row, a_'s nine resources and connected status
  // intact, both approvals present and no compliance audit.
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_compliance_requests"), 0);
  EXPECT_EQ(Resources(a_), "1001,12,c-12a,c-312,c-gid,c-number,c-spaces,o-nested,o-other");
  EXPECT_EQ(ConnectionStatus(a_), "connected");
  EXPECT_EQ(Count("SELECT count(*) FROM approval_requests"), 2);
  EXPECT_EQ(ComplianceAudits(), 0);
}

}  // namespace
}  // namespace keelhouse::store
