// What a commerce connection keeps once the merchant narrowed its grant: data of the lost scope
// families is erased and the connection's audit trail redacted.
#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "services/keelhouse/internal/store/shopify_scopes.hpp"

namespace keelhouse::store {
namespace {

using qor::Fail;

// This is the transaction-local setting that carries the transition ID. The audit redaction below
// is only admitted while it matches.
constexpr std::string_view kTransitionSetting = "qor.shopify_scope_transition_id";
// This source tag marks accounting facts derived from orders. It lets the orders family and the
// reports family erase disjoint sets of facts.
constexpr std::string_view kOrdersSource = "shopify_orders_v1";

// The audit trigger admits exactly this rewrite while the transition is valid.
constexpr std::string_view kRedactAudit =
    "UPDATE audit_events SET resource_id = 'privacy-redacted', "
    "metadata = jsonb_build_object('privacy_redacted', true, 'reason', 'shopify_scope_revoked', "
    "'scope_transition_id', $2::text), ip_address = NULL, user_agent = '', payload_hash = NULL, "
    "approval_id = NULL WHERE connection_id = $1::uuid "
    "OR approval_id IN (SELECT id FROM approval_requests WHERE connection_id = $1::uuid)";

// Approval events in the outbox are found through approval_requests, so this must run before those
// requests are deleted.
constexpr std::string_view kShopifyScopePurgeDeleteApprovalEvents =
    "DELETE FROM workspace_event_outbox WHERE workspace_id = $2::uuid "
    "AND aggregate_type = 'approval' "
    "AND aggregate_id IN (SELECT id FROM approval_requests WHERE connection_id = $1::uuid)";

}  // namespace

// This erases data of the scope families missing from scopes and redacts the connection's audit
// trail, all inside the caller's transaction. It returns at once when customers, orders and
// reports are all granted. Approvals, usage outcomes and resource batches are deleted whatever
// family was lost. Any error is classified and ends the run early.
Status purgeRevokedShopifyScopeData(const Ctx& ctx, qor::pg::Tx& tx, std::string_view connection_id,
                                    std::string_view workspace_id,
                                    const std::vector<std::string>& scopes,
                                    std::string_view transition_id) {
  using Family = ShopifyScopeFamily;
  const bool customers = ShopifyScopeFamilyGranted(Family::kCustomers, scopes);
  const bool orders = ShopifyScopeFamilyGranted(Family::kOrders, scopes);
  const bool reports = ShopifyScopeFamilyGranted(Family::kReports, scopes);
  if (customers && orders && reports) return qor::Ok();
  std::vector<std::string> types;
  std::vector<std::string> streams;
  if (!customers) types.push_back("customer");
  if (!orders) types.push_back("order");
  if (!customers) streams.push_back("shopify.customers");
  if (!orders) streams.push_back("shopify.orders");
  if (!reports) streams.push_back("shopify.analytics.accounting.v1");

  // SetLocal lasts only for this transaction, and it must precede the audit rewrite.
  if (Status s = tx.SetLocal(ctx, kTransitionSetting, transition_id); !s) {
    return Fail(Classify(s.error()));
  }
  const std::string id(connection_id);
  auto run = [&](std::string_view sql, std::vector<qor::pg::Param> params) -> Status {
    if (auto r = tx.Exec(ctx, sql, params); !r) return Fail(Classify(r.error()));
    return qor::Ok();
  };
  // Redaction also matches approval-linked events through approval_requests, so it runs before
  // those rows are deleted.
  if (Status s = run(kRedactAudit, {id, transition_id}); !s) return s;
  if (Status s = run(kShopifyScopePurgeDeleteApprovalEvents, {id, workspace_id}); !s) return s;
  for (std::string_view table :
       {"approval_requests", "connection_usage_outcomes", "connection_resource_batches"}) {
    if (Status s = run(qor::StrCat("DELETE FROM ", table, " WHERE connection_id = $1::uuid"), {id});
        !s) {
      return s;
    }
  }
  if (!reports) {
    if (Status s = run("DELETE FROM analytics_metrics WHERE connection_id = $1::uuid", {id}); !s) {
      return s;
    }
    // IS DISTINCT FROM also deletes facts with no source, and it keeps those tagged with the
    // orders source.
    if (Status s = run("DELETE FROM accounting_daily_facts WHERE connection_id = $1::uuid "
                       "AND (dimensions->>'source') IS DISTINCT FROM $2",
                       {id, kOrdersSource});
        !s) {
      return s;
    }
  }
  if (!orders) {
    if (Status s = run("DELETE FROM accounting_daily_facts WHERE connection_id = $1::uuid "
                       "AND dimensions->>'source' = $2",
                       {id, kOrdersSource});
        !s) {
      return s;
    }
  }
  // If only reports were lost, types is empty and the resource tables are left untouched.
  if (!types.empty()) {
    for (std::string_view table : {"connection_resources", "connection_resource_snapshot_runs"}) {
      if (Status s = run(qor::StrCat("DELETE FROM ", table,
                                     " WHERE connection_id = $1::uuid AND resource_type = ANY($2)"),
                         {id, types});
          !s) {
        return s;
      }
    }
  }
  // streams is never empty here, because at least one family is missing. For example, losing only
  // reports clears just the analytics cursor.
  return run(
      "DELETE FROM connection_sync_cursors WHERE connection_id = $1::uuid AND stream = ANY($2)",
      {id, streams});
}

}  // namespace keelhouse::store
