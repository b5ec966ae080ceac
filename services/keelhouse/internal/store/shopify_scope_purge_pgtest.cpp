/*
 * Runs the revoked-scope purge against a real database and checks, table by table, what it erases
 * and how it rewrites the audit trail. The fixture builds one commerce connection, binds an
 * install state to it in the 'exchanging' status, and seeds rows under every scope family. Purge
 * wraps purgeRevokedShopifyScopeData in its own transaction and commits it, and Inventory
 * condenses every seeded table into one string, so each test compares that string before and
 * after. The last test drives the audit-table trigger directly, with UPDATE statements under
 * different qor.shopify_scope_transition_id settings.
 */
#include <gtest/gtest.h>

#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "services/keelhouse/internal/store/shopify_scopes.hpp"
#include "services/keelhouse/internal/store/testdata/operations_fixture.hpp"

namespace keelhouse::store {
namespace {

// The shop domain, stored both as the connection's external account id and as the install state's
// shop_domain, so the two agree.
constexpr const char* kShopifyScopePurgeShop = "cool-store.myshopify.com";

// A commerce connection with something stored under every scope family, and an install state that
// is exchanging for it (the transition the purge runs under).
class ShopifyScopePurgeTest : public testdata::OperationsStoreTest {
 protected:
  ShopifyScopePurgeTest() : OperationsStoreTest(4) {}
  // The install state and every seeded row name connection_, so the connection is created first
  // and Seed runs last.
  void SetUp() override {
    OperationsStoreTest::SetUp();
    connection_ = *secure::UUID();
    operations::CreateConnection in;
    in.id = connection_;
    in.handle = *secure::RandomToken("conn_", 18);
    in.workspace_id = workspace_;
    in.category = "commerce";
    in.provider = "shopify";
    in.display_name = "Cool Store";
    in.external_account_id = kShopifyScopePurgeShop;
    in.created_by = owner_;
    in.max_per_category = 25;
    ASSERT_TRUE(repo_->CreateConnection(Ctx(), in));
    state_ = *secure::UUID();
    // The install state's id becomes the default transition 'install-state:<id>'. The state is
    // bound to this workspace, connection and owner and left 'exchanging' with an unexpired
    // deadline, and the purge accepts that as its authority; TransitionMustBeValid shows that a
    // failed, consumed state is refused.
    Sql("INSERT INTO shopify_install_states (id, state_hash, browser_nonce_hash, shop_domain, "
        "redirect_uri, expires_at, install_intent_id, bound_workspace_id, bound_connection_id, "
        "bound_user_id, bound_return_to, exchange_status, exchange_code_hash, "
        "exchange_lease_hash, exchange_started_at) VALUES ($1::uuid, gen_random_bytes(32), "
        "gen_random_bytes(32), $2, 'https://k.test/cb', now() + interval '10 minutes', "
        "gen_random_uuid(), $3::uuid, $4::uuid, $5::uuid, 'https://app.test/', 'exchanging', "
        "gen_random_bytes(32), gen_random_bytes(32), now())",
        {state_, kShopifyScopePurgeShop, workspace_, connection_, owner_});
    Seed();
  }

  // Puts rows in each table the purge touches, split so that a partial grant has something to keep
  // and something to lose: per-family resources and cursors, facts whose dimensions name an orders
  // source, a reports source or none, and audit rows tied either to the connection or only to the
  // approval.
  void Seed() {
    for (const char* type : {"customer", "order", "product"}) {
      // external_id, resource_type and display_name all take the type, so the inventory lists
      // resources by type; each resource also gets one running snapshot run, hence runs=3.
      Sql("INSERT INTO connection_resources (id, connection_id, external_id, resource_type, "
          "display_name, metadata, selected) VALUES (gen_random_uuid(), $1::uuid, $2, $2, $2, "
          "'{}', true)",
          {connection_, type});
      Sql("INSERT INTO connection_resource_snapshot_runs (id, connection_id, stream, "
          "resource_type, status, begin_idempotency_key, started_at, archived_count) VALUES "
          "(gen_random_uuid(), $1::uuid, 'shopify.' || $2, $2, 'running', $2, now(), 0)",
          {connection_, type});
    }
    // The analytics accounting stream sits beside the per-family streams; it is the only cursor
    // that disappears when reports are dropped but customers and orders stay.
    for (const char* stream : {"shopify.customers", "shopify.orders",
                               "shopify.analytics.accounting.v1", "shopify.products"}) {
      Sql("INSERT INTO connection_sync_cursors (connection_id, stream, cursor, version, "
          "last_idempotency_key, updated_at) VALUES ($1::uuid, $2, 'c', 1, 'k', now())",
          {connection_, stream});
    }
    Sql("INSERT INTO analytics_metrics (workspace_id, connection_id, category, provider, metric, "
        "period_start, period_end, value, unit, dimensions, source_key, recorded_at) VALUES "
        "($1::uuid, $2::uuid, 'commerce', 'shopify', 'sales', now() - interval "
        "'1 day', now(), 1, 'USD', '{}', 's', now())",
        {workspace_, connection_});
    for (const char* dimensions :
         {R"({"source":"shopify_orders_v1"})", R"({"source":"shopify_reports_v1"})", "{}"}) {
      // Each fact gets a random source_key; the three dimension values appear in the inventory as
      // shopify_orders_v1, shopify_reports_v1 and '-' for the one with no source.
      Sql("INSERT INTO accounting_daily_facts (workspace_id, connection_id, source_key, "
          "fact_date, category, provider, metric, value, unit, dimensions, recorded_at) VALUES "
          "($1::uuid, $2::uuid, 'acf_' || encode(gen_random_bytes(32), 'hex'), current_date, "
          "'commerce', 'shopify', 'gross', 1, 'count', $3::jsonb, now())",
          {workspace_, connection_, dimensions});
    }
    // The approval's id is kept because the outbox row and the second audit event refer to it
    // rather than to the connection.
    approval_ =
        Sql("INSERT INTO approval_requests (workspace_id, connection_id, requested_by_kind, "
            "requested_by_id, action, risk_class, payload, payload_hash, status, expires_at, "
            "invocation_id, idempotency_key, actor_type, actor_id, provider) VALUES ($1::uuid, "
            "$2::uuid, 'agent', 'agent-1', 'commerce.shopify.orders.update', 'write', '{}', "
            "'\\x01', 'pending', now() + interval '1 hour', 'inv-1', 'idem-1', 'workspace_agent', "
            "'agent-1', 'shopify') RETURNING id",
            {workspace_, connection_});
    Sql("INSERT INTO workspace_event_outbox (workspace_id, event_key, topic, aggregate_type, "
        "aggregate_id, payload) VALUES ($1::uuid, 'approval-1', "
        "'approval.execution_queued', 'approval', $2, '{}')",
        {workspace_, approval_});
    // This audit row carries an IP address and a user agent, which the redaction clears, as the
    // metadata check in DroppingReportsKeepsOrdersAndCustomers shows.
    Sql("INSERT INTO audit_events (workspace_id, action, resource_type, resource_id, metadata, "
        "connection_id, ip_address, user_agent) VALUES ($1::uuid, 'connector.call', "
        "'connection', 'r-1', '{\"x\":1}', $2::uuid, '10.0.0.1', 'agent')",
        {workspace_, connection_});
    // Linked only through approval_id, with no connection_id, yet it still counts among the two
    // redacted rows.
    Sql("INSERT INTO audit_events (workspace_id, action, resource_type, resource_id, metadata, "
        "approval_id) VALUES ($1::uuid, 'approval.requested', 'approval', 'r-2', '{}', $2)",
        {workspace_, approval_});
    Sql("INSERT INTO connection_usage_outcomes (workspace_id, connection_id, outcome_id, "
        "invocation_id, idempotency_key, operation, outcome, provider_status, "
        "provider_request_id, attempt_count, started_at, finished_at, request_bytes, "
        "response_bytes) VALUES ($1::uuid, $2::uuid, 'o-1', 'inv-1', 'idem-1', "
        "'commerce.shopify.orders.list', 'succeeded', 200, '', 1, now(), now(), 1, 1)",
        {workspace_, connection_});
    Sql("INSERT INTO connection_resource_batches (connection_id, source_key, idempotency_key, "
        "payload_hash) VALUES ($1::uuid, 's', 'b-1', '\\x01')",
        {connection_});
  }

  // An empty transition means the fixture's install state. The purge's error is returned before
  // any commit, so a refused purge leaves the inventory as seeded.
  qor::Status Purge(const std::vector<std::string>& scopes, std::string transition = "") {
    if (transition.empty()) transition = "install-state:" + state_;
    auto tx = pool_->Begin(Ctx());
    if (!tx) return qor::Fail(tx.error());
    if (qor::Status s =
            purgeRevokedShopifyScopeData(Ctx(), *tx, connection_, workspace_, scopes, transition);
        !s) {
      return s;
    }
    return tx->Commit(Ctx());
  }

  // Every seeded row, one figure per kind.
  std::string Inventory() {
    // concat_ws drops NULL parts, and 'label=' || NULL is NULL, so a string_agg over no rows
    // removes its whole label: with only read_products granted no fact remains and 'facts=' is
    // absent. The outbox count is filtered by aggregate_type only, not by connection; redacted
    // counts the audit rows whose resource_id the purge rewrote.
    return Sql(
        "SELECT concat_ws(' ', 'resources=' || (SELECT string_agg(resource_type, ',' ORDER BY "
        "resource_type) FROM connection_resources WHERE connection_id = $1::uuid), "
        "'runs=' || (SELECT count(*) FROM connection_resource_snapshot_runs WHERE connection_id "
        "= $1::uuid), 'cursors=' || (SELECT string_agg(stream, ',' ORDER BY stream) FROM "
        "connection_sync_cursors WHERE connection_id = $1::uuid), "
        "'metrics=' || (SELECT count(*) FROM analytics_metrics WHERE connection_id = $1::uuid), "
        "'facts=' || (SELECT string_agg(COALESCE(dimensions->>'source', '-'), ',' ORDER BY "
        "dimensions->>'source') FROM accounting_daily_facts WHERE connection_id = $1::uuid), "
        "'approvals=' || (SELECT count(*) FROM approval_requests WHERE connection_id = "
        "$1::uuid), 'outbox=' || (SELECT count(*) FROM workspace_event_outbox WHERE "
        "aggregate_type = 'approval'), "
        "'outcomes=' || (SELECT count(*) FROM connection_usage_outcomes WHERE connection_id = "
        "$1::uuid), 'batches=' || (SELECT count(*) FROM connection_resource_batches WHERE "
        "connection_id = $1::uuid), "
        "'redacted=' || (SELECT count(*) FROM audit_events WHERE resource_id = "
        "'privacy-redacted'))",
        {connection_});
  }

  std::string connection_;
  std::string state_;
  std::string approval_;
};

// The inventory straight after SetUp; tests that expect no change compare against it.
constexpr const char* kSeeded =
    "resources=customer,order,product runs=3 "
    "cursors=shopify.analytics.accounting.v1,shopify.customers,shopify.orders,shopify.products "
    "metrics=1 facts=shopify_orders_v1,shopify_reports_v1,- approvals=1 outbox=1 outcomes=1 "
    "batches=1 redacted=0";

// write_customers, read_orders and read_reports grant all three families, so nothing is erased or
// redacted, even though read_customers itself is absent.
TEST_F(ShopifyScopePurgeTest, KeepsWhatTheGrantStillCovers) {
  ASSERT_EQ(Inventory(), kSeeded);
  ASSERT_TRUE(Purge({"write_customers", "read_orders", "read_reports"}));
  EXPECT_EQ(Inventory(), kSeeded);
}

// Customers and orders stay granted, so their resources, runs, cursors and the orders-sourced fact
// remain. The metric, the reports and source-less facts, the analytics cursor, the approval with
// its outbox row, the usage outcome and the batch go, and both audit rows are redacted.
TEST_F(ShopifyScopePurgeTest, DroppingReportsKeepsOrdersAndCustomers) {
  ASSERT_TRUE(Purge({"read_customers", "write_orders"}));
  EXPECT_EQ(Inventory(),
            "resources=customer,order,product runs=3 "
            "cursors=shopify.customers,shopify.orders,shopify.products metrics=0 "
            "facts=shopify_orders_v1 approvals=0 outbox=0 outcomes=0 batches=0 redacted=2");
  // Both redacted rows carry exactly the three-key metadata naming the transition, with the IP
  // cleared, an empty user agent and no approval link; the approval-linked row counts here too.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE metadata = jsonb_build_object("
                  "'privacy_redacted', true, 'reason', 'shopify_scope_revoked', "
                  "'scope_transition_id', $1::text) AND ip_address IS NULL AND user_agent = '' "
                  "AND approval_id IS NULL",
                  {"install-state:" + state_}),
            2);
}

// Products belong to no family, so only product rows survive: the customer and order resources go
// with their runs and cursors, every fact goes, and 'facts=' vanishes from the inventory.
TEST_F(ShopifyScopePurgeTest, DroppingEverything) {
  ASSERT_TRUE(Purge({"read_products"}));
  EXPECT_EQ(Inventory(),
            "resources=product runs=1 cursors=shopify.products metrics=0 approvals=0 outbox=0 "
            "outcomes=0 batches=0 redacted=2");
}

// A failed, consumed install state no longer gives authority: the purge returns ErrConflict, and
// since Purge commits nothing on error, every seeded row is still there.
TEST_F(ShopifyScopePurgeTest, TransitionMustBeValid) {
  Sql("UPDATE shopify_install_states SET exchange_status = 'failed', consumed_at = now()");
  qor::Status s = Purge({"read_orders"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(domain::ErrConflict)) << s.error().Message();
  EXPECT_EQ(Inventory(), kSeeded);
}

// Updates audit_events by hand to show that the trigger refuses any rewrite differing from the
// purge's own: an empty setting, an extra changed column, or metadata with an extra key or another
// value.
TEST_F(ShopifyScopePurgeTest, AuditTriggerAdmitsOnlyTheExactRewrite) {
  const std::string transition = "install-state:" + state_;
  const std::string exact =
      "metadata = jsonb_build_object('privacy_redacted', true, 'reason', "
      "'shopify_scope_revoked', 'scope_transition_id', $1::text), resource_id = "
      "'privacy-redacted', ip_address = NULL, user_agent = '', payload_hash = NULL, "
      "approval_id = NULL";
  // setting is the value given to qor.shopify_scope_transition_id; set is the SET clause, in which
  // $1 is the transition.
  struct Case {
    const char* name;
    std::string setting;
    std::string set;
  };
  const Case cases[] = {
      {"setting empty", "", exact},
      {"another column changed", transition, exact + ", action = 'other'"},
      {"metadata with another key", transition,
       "metadata = jsonb_build_object('privacy_redacted', true, 'reason', "
       "'shopify_scope_revoked', 'scope_transition_id', $1::text, 'extra', 1), resource_id = "
       "'privacy-redacted', ip_address = NULL, user_agent = '', payload_hash = NULL"},
      {"metadata with another value", transition,
       "metadata = jsonb_build_object('privacy_redacted', true, 'reason', 'other', "
       "'scope_transition_id', $1::text), resource_id = 'privacy-redacted', ip_address = NULL, "
       "user_agent = '', payload_hash = NULL"},
  };
  // Each case begins its own transaction, since a refused statement aborts a PostgreSQL
  // transaction and every later statement in it would fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = pool_->Begin(Ctx());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->SetLocal(Ctx(), "qor.shopify_scope_transition_id", c.setting));
    auto r = tx->Exec(Ctx(), "UPDATE audit_events SET " + c.set + " WHERE connection_id = $2::uuid",
                      {transition, connection_});
    ASSERT_FALSE(r);
    // Each refusal must come with this exact SQLSTATE, not merely with some error.
    EXPECT_EQ(qor::pg::SqlState(r.error()), "55000");
  }
  // The exact rewrite passes.
  auto tx = pool_->Begin(Ctx());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->SetLocal(Ctx(), "qor.shopify_scope_transition_id", transition));
  auto r = tx->Exec(Ctx(), "UPDATE audit_events SET " + exact + " WHERE connection_id = $2::uuid",
                    {transition, connection_});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1);
}

}  // namespace
}  // namespace keelhouse::store
