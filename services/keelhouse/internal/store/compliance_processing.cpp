// The commerce platform's privacy requests carried out: each request is recorded once in the
// compliance ledger with one target per commerce connection of the shop, and a customer or
// shop redaction erases the cached data and audit detail of those connections, all in one
// serializable transaction.
#include <algorithm>
#include <map>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/compliance/types.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "services/keelhouse/internal/store/shopify_scopes.hpp"

namespace keelhouse::store {
namespace {

using qor::Fail;
using qor::StrCat;

// The topics the code tells apart; a request that is neither a data request nor a shop redaction
// goes down the customer-redaction path.
constexpr std::string_view kDataRequest = "customers/data_request";
constexpr std::string_view kCustomerRedact = "customers/redact";
constexpr std::string_view kShopRedact = "shop/redact";
// Transaction-local setting that names the event while audit rows are rewritten; SetLocal makes it
// end with the transaction.
constexpr std::string_view kRedactSetting = "qor.shopify_redact_event_id";
// Attempts that processShopifyCompliance makes while each one fails with a conflict.
constexpr int kAttempts = 3;

// One commerce connection of the shop, locked for the request, together with the workspace that
// its target row and audit entry go to.
struct complianceTarget {
  std::string ConnectionID;
  std::string WorkspaceID;
  qor::Time GenerationAt{};           // shop/redact only
  // True when the connection's installation generation is newer than the cutoff, so a shop
  // redaction resets its data instead of revoking it.
  bool PreserveInstallation = false;  // shop/redact only
};

// The uninstall that a shop redaction answers: its event id is stored with the request, and its
// time is the cutoff for which installations are erased.
struct shopifyRedactBinding {
  std::string UninstallEventID;
  qor::Time CutoffAt{};
};

// The digests one attempt holds, overwritten on every way out.
struct Digests {
  // The raw body digest decoded from hex, compared with the stored bytea.
  std::string body;
  // The customer e-mail digest, or empty when the request has none; an empty digest is stored as
  // NULL.
  std::string email;
  Digests() = default;
  // Copying is deleted, so each buffer has exactly one holder, the one whose destructor wipes it.
  Digests(const Digests&) = delete;
  Digests& operator=(const Digests&) = delete;
  ~Digests() {
    qor::crypto::Wipe(body);
    qor::crypto::Wipe(email);
  }
};

// An absent order list counts as empty, both when it is stored and when it is compared; the static
// keeps the returned reference valid.
const std::vector<std::string>& OrderIDsOf(const compliance::Request& in) {
  static const std::vector<std::string> kNone;
  return in.OrderIDs ? *in.OrderIDs : kNone;
}

// Empty becomes SQL NULL, which the queries test with `$n::bytea IS NOT NULL` to skip digest
// matching.
qor::pg::Param BytesOrNull(std::string_view bytes) {
  return bytes.empty() ? qor::pg::Param(std::nullopt) : qor::pg::Bytea(bytes);
}

// Empty customer and data request ids are stored as NULL; kExisting reads them back through
// COALESCE as '' so that a re-delivery compares equal.
qor::pg::Param ComplianceProcessingTextOrNull(std::string_view text) {
  return text.empty() ? qor::pg::Param(std::nullopt) : qor::pg::Param(text);
}

// Executes one statement in the transaction, drops the row count and maps a database error through
// Classify.
Status Run(const Ctx& ctx, qor::pg::Tx& tx, std::string_view sql,
           const std::vector<qor::pg::Param>& params) {
  if (auto r = tx.Exec(ctx, sql, params); !r) return Fail(Classify(r.error()));
  return qor::Ok();
}

// Like Run, but keeps the number of rows the statement affected.
Result<int64_t> ComplianceProcessingCount(const Ctx& ctx, qor::pg::Tx& tx, std::string_view sql,
                                          const std::vector<qor::pg::Param>& params) {
  auto r = tx.Exec(ctx, sql, params);
  if (!r) return Fail(Classify(r.error()));
  return *r;
}

// Every row of the table that belongs to the connection; the number deleted.
Result<int64_t> DeleteOfConnection(const Ctx& ctx, qor::pg::Tx& tx, std::string_view table,
                                   const std::string& connection_id) {
  // The table name is joined into the SQL text; every caller in this file passes a literal table
  // name.
  return ComplianceProcessingCount(
      ctx, tx, StrCat("DELETE FROM ", table, " WHERE connection_id = $1::uuid"), {connection_id});
}

// ---- the ledger ----

constexpr std::string_view kExisting =
    "SELECT event_id, body_hash, topic, shop_domain, shop_id, COALESCE(customer_id, ''), "
    "customer_email_hash, order_ids, COALESCE(data_request_id, ''), status, deadline_at, "
    "target_count, redacted_resource_count FROM shopify_compliance_requests "
    "WHERE event_id = $1 FOR UPDATE";

// A stored request's outcome, or found = false when the event id has no row.
struct Existing {
  compliance::Result result;
  bool found = false;
};

// Reads the ledger row under FOR UPDATE and compares the re-delivery with it field by field. The
// same event with other content is a conflict; the same content returns the stored outcome, which
// the caller answers as a duplicate.
Result<Existing> existingComplianceRequest(const Ctx& ctx, qor::pg::Tx& tx,
                                           const compliance::Request& in, std::string_view body,
                                           std::string_view email) {
  auto rows = tx.Query(ctx, kExisting, {in.EventID});
  if (!rows) return Fail(Classify(rows.error()));
  if (rows->empty()) return Existing{};
  const qor::pg::Row& row = rows->front();
  Digests stored;
  auto stored_body = row.Get<std::vector<uint8_t>>(1);
  auto stored_email = row.Get<std::optional<std::vector<uint8_t>>>(6);
  auto order_ids = row.Get<std::vector<std::string>>(7);
  auto deadline = row.Get<qor::Time>(10);
  auto targets = row.Get<int32_t>(11);
  auto redacted = row.Get<int64_t>(12);
  if (!stored_body) return Fail(stored_body.error());
  if (!stored_email) return Fail(stored_email.error());
  if (!order_ids) return Fail(order_ids.error());
  if (!deadline) return Fail(deadline.error());
  if (!targets) return Fail(targets.error());
  if (!redacted) return Fail(redacted.error());
  stored.body.assign(stored_body->begin(), stored_body->end());
  // Each decoded vector is zeroed once its bytes are copied into Digests, leaving the digest only
  // in the wiping holder.
  std::fill(stored_body->begin(), stored_body->end(), 0);
  if (*stored_email) {
    stored.email.assign((*stored_email)->begin(), (*stored_email)->end());
    std::fill((*stored_email)->begin(), (*stored_email)->end(), 0);
  }
  std::string event_id, topic, shop, shop_id, customer_id, data_request_id, status;
  if (Status s = ReadTexts(row, {{0, &event_id},
                                 {2, &topic},
                                 {3, &shop},
                                 {4, &shop_id},
                                 {5, &customer_id},
                                 {8, &data_request_id},
                                 {9, &status}});
      !s) {
    return Fail(s.error());
  }
  // event_id is not compared because the row was selected by it; a NULL customer_id was read as ''
  // and so equals an empty in.CustomerID.
  const bool same = stored.body == body && topic == in.Topic && shop == in.ShopDomain &&
                    shop_id == in.ShopID && customer_id == in.CustomerID &&
                    stored.email == email && *order_ids == OrderIDsOf(in) &&
                    data_request_id == in.DataRequestID;
  if (!same) return Fail(ConflictOf("the compliance event was recorded with other content"));
  Existing out;
  out.found = true;
  out.result.EventID = std::move(event_id);
  out.result.Status = std::move(status);
  out.result.DeadlineAt = *deadline;
  out.result.TargetCount = *targets;
  out.result.RedactedResource = *redacted;
  return out;
}

// The earliest uninstall of the shop at or before the receipt that no shop redaction erased yet.
constexpr std::string_view kBindUninstall =
    "SELECT u.event_id::text, u.occurred_at FROM shopify_app_uninstall_events u "
    "WHERE u.shop_domain = $1 AND u.occurred_at <= $2 AND NOT EXISTS ("
    "SELECT 1 FROM shopify_compliance_requests r WHERE r.topic = 'shop/redact' "
    "AND r.shopify_uninstall_event_id = u.event_id) "
    "ORDER BY u.occurred_at, u.event_id LIMIT 1 FOR UPDATE OF u";

// With no unbound uninstall at or before the receipt time, the request fails with
// ErrShopifyUninstallEventPending. Otherwise the chosen uninstall row stays locked until the
// transaction ends.
Result<shopifyRedactBinding> bindShopifyRedactToUninstall(const Ctx& ctx, qor::pg::Tx& tx,
                                                          std::string_view shop,
                                                          qor::Time received_at) {
  auto rows = tx.Query(ctx, kBindUninstall, {shop, received_at});
  if (!rows) return Fail(Classify(rows.error()));
  if (rows->empty()) return Fail(compliance::ErrShopifyUninstallEventPending);
  shopifyRedactBinding b;
  auto id = rows->front().Get<std::string>(0);
  auto at = rows->front().Get<qor::Time>(1);
  if (!id) return Fail(id.error());
  if (!at) return Fail(at.error());
  b.UninstallEventID = std::move(*id);
  b.CutoffAt = *at;
  return b;
}

// The deadline is derived in the database as the receipt time plus 720 hours. ON CONFLICT DO
// NOTHING turns a clash on any unique constraint into an empty result, which the caller sorts into
// a duplicate or a lost binding.
constexpr std::string_view kInsertRequest =
    "INSERT INTO shopify_compliance_requests (event_id, body_hash, topic, shop_domain, shop_id, "
    "customer_id, customer_email_hash, order_ids, data_request_id, status, received_at, "
    "deadline_at, shopify_uninstall_event_id, installation_cutoff_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8::text[], $9, 'pending', $10, "
    "$10::timestamptz + interval '720 hours', $11::uuid, $12) "
    "ON CONFLICT DO NOTHING RETURNING deadline_at";

// $2 status, $3 target count, $4 redacted resources, $5 the completion time, or NULL while a data
// request is pending.
constexpr std::string_view kComplianceProcessingCompleteRequest =
    "UPDATE shopify_compliance_requests SET status = $2, target_count = $3, "
    "redacted_resource_count = $4, completed_at = $5 WHERE event_id = $1";

// ---- the targets ----

constexpr std::string_view kLockTargets =
    "SELECT c.id::text, c.workspace_id::text FROM connections c "
    "WHERE c.provider = 'shopify' AND lower(c.external_account_id) = $1 "
    "ORDER BY c.id FOR UPDATE";

// A connection's installation generation: the newest install state claimed into it, else its
// credential time, else its creation.
constexpr std::string_view kGeneration =
    "COALESCE((SELECT max(s.created_at) FROM pending_shopify_installs p "
    "JOIN shopify_install_states s ON s.id = p.state_id WHERE p.claimed_connection_id = c.id "
    "AND p.claimed_at IS NOT NULL), c.credential_updated_at, c.created_at)";

// Shop redaction targets are the connections whose installation generation is at or before the
// cutoff, or that were created by then. The fourth column marks a generation newer than the
// cutoff. Example: a connection created before the uninstall and reinstalled after it has g.at >
// cutoff and is kept as a reinstall. The text is built once, on first use.
const std::string& LockTargetsBeforeSql() {
  static const std::string sql =
      StrCat("SELECT c.id::text, c.workspace_id::text, g.at, g.at > $2 FROM connections c "
             "CROSS JOIN LATERAL (SELECT ",
             kGeneration,
             " AS at) g WHERE c.provider = 'shopify' AND lower(c.external_account_id) = $1 "
             "AND (g.at <= $2 OR c.created_at <= $2) ORDER BY c.id FOR UPDATE OF c");
  return sql;
}

// Takes the query result as it is, so query errors are classified in one place; with generation
// false only the id and workspace columns are read, matching kLockTargets.
Result<std::vector<complianceTarget>> ScanTargets(Result<qor::pg::Rows> rows, bool generation) {
  if (!rows) return Fail(Classify(rows.error()));
  std::vector<complianceTarget> out;
  for (const qor::pg::Row& row : *rows) {
    complianceTarget t;
    if (Status s = ReadTexts(row, {{0, &t.ConnectionID}, {1, &t.WorkspaceID}}); !s) {
      return Fail(s.error());
    }
    if (generation) {
      auto at = row.Get<qor::Time>(2);
      auto preserve = row.Get<bool>(3);
      if (!at) return Fail(at.error());
      if (!preserve) return Fail(preserve.error());
      t.GenerationAt = *at;
      t.PreserveInstallation = *preserve;
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<complianceTarget>> lockShopifyComplianceTargets(const Ctx& ctx,
                                                                   qor::pg::Tx& tx,
                                                                   std::string_view shop) {
  // Every Shopify connection whose lower-cased account id equals the shop, locked in id order, the
  // same order the cutoff-bound query uses.
  return ScanTargets(tx.Query(ctx, kLockTargets, {shop}), false);
}

Result<std::vector<complianceTarget>> lockShopifyComplianceTargetsBefore(const Ctx& ctx,
                                                                         qor::pg::Tx& tx,
                                                                         std::string_view shop,
                                                                         qor::Time cutoff) {
  return ScanTargets(tx.Query(ctx, LockTargetsBeforeSql(), {shop, cutoff}), true);
}

// A data request target starts pending with no completion time; a redaction target is written
// completed before its redaction runs in the same transaction.
constexpr std::string_view kInsertTarget =
    "INSERT INTO shopify_compliance_targets (event_id, workspace_id, connection_id, status, "
    "completed_at) VALUES ($1, $2::uuid, $3::uuid, $4, $5) RETURNING id";

// Written only for targets that removed at least one resource.
constexpr std::string_view kTargetCount =
    "UPDATE shopify_compliance_targets SET redacted_resource_count = $2 WHERE id = $1";

// ---- redaction steps ----

// Install artefacts of the erased installation ($1 the shop, $2 the cutoff).
constexpr std::string_view kLockInstallStates =
    "SELECT s.id FROM shopify_install_states s WHERE (s.created_at <= $2 AND "
    "lower(s.shop_domain) = $1) OR s.id IN (SELECT p.state_id FROM pending_shopify_installs p "
    "WHERE lower(p.shop_domain) = $1) ORDER BY s.id FOR UPDATE";
constexpr std::string_view kDeleteShopOAuthStates =
    "DELETE FROM oauth_states WHERE provider = 'shopify' AND lower(tenant) = $1 "
    "AND created_at <= $2";
// Pending installs are deleted before the install states they reference through state_id.
constexpr std::string_view kDeletePendingInstalls =
    "DELETE FROM pending_shopify_installs p USING shopify_install_states s "
    "WHERE s.id = p.state_id AND s.created_at <= $2 "
    "AND (lower(p.shop_domain) = $1 OR lower(s.shop_domain) = $1)";
constexpr std::string_view kDeleteInstallStates =
    "DELETE FROM shopify_install_states WHERE lower(shop_domain) = $1 AND created_at <= $2";

// Locks the shop's install states, then deletes OAuth states, pending installs and finally the
// install states. The last delete runs on its own so that a foreign key violation, an install
// state still referenced elsewhere, becomes a conflict; other errors go through Classify.
Status redactShopifyOAuthArtifacts(const Ctx& ctx, qor::pg::Tx& tx, std::string_view shop,
                                   qor::Time cutoff) {
  for (std::string_view sql : {kLockInstallStates, kDeleteShopOAuthStates, kDeletePendingInstalls}) {
    if (Status s = Run(ctx, tx, sql, {shop, cutoff}); !s) return s;
  }
  if (auto r = tx.Exec(ctx, kDeleteInstallStates, {shop, cutoff}); !r) {
    const qor::pg::PgErrorInfo* info = qor::pg::ErrorInfo(r.error());
    if (info != nullptr && info->sqlstate == qor::pg::kForeignKeyViolation) {
      return Fail(ConflictOf("an install state of the shop is still referenced"));
    }
    return Fail(Classify(r.error()));
  }
  return qor::Ok();
}

// The privacy rewrite that the audit trigger admits while the redaction setting is set ($1
// the compliance event id).
constexpr std::string_view kAuditRewrite =
    "UPDATE audit_events SET metadata = jsonb_build_object('privacy_redacted', true, "
    "'compliance_event_id', $1::text), ip_address = NULL, user_agent = '', payload_hash = NULL, "
    "approval_id = NULL ";

// $2 the connection, $3 the identities, $4 the e-mail digest or NULL.
constexpr std::string_view kMatchingApprovals =
    "SELECT id FROM approval_requests WHERE connection_id = $1::uuid AND ("
    "qor_jsonb_contains_any(payload, $2::text[]) OR qor_jsonb_contains_any(preview, $2::text[]) "
    "OR qor_jsonb_contains_any(COALESCE(result, '{}'), $2::text[]) "
    "OR qor_jsonb_contains_any(COALESCE(error, '{}'), $2::text[]) "
    "OR qor_jsonb_contains_any(connection_snapshot, $2::text[]) "
    "OR ($3::bytea IS NOT NULL AND (qor_jsonb_contains_digest(payload, $3) "
    "OR qor_jsonb_contains_digest(preview, $3) "
    "OR qor_jsonb_contains_digest(COALESCE(result, '{}'), $3) "
    "OR qor_jsonb_contains_digest(COALESCE(error, '{}'), $3) "
    "OR qor_jsonb_contains_digest(connection_snapshot, $3)))) ORDER BY id";

// Rows naming one of the approvals lose their link too, or deleting the approvals would be an
// audit change the trigger refuses.
const std::string& CustomerAuditSql() {
  // Parameters: $1 event id, $2 connection, $3 identities, $4 e-mail digest or NULL, $5 the
  // matched approval ids.
  static const std::string sql = StrCat(
      kAuditRewrite,
      "WHERE approval_id = ANY($5::text[]) OR (connection_id = $2::uuid AND ("
      "qor_jsonb_contains_any(jsonb_build_object('resource_id', resource_id, 'metadata', "
      "metadata), $3::text[]) OR ($4::bytea IS NOT NULL AND qor_jsonb_contains_digest("
      "jsonb_build_object('resource_id', resource_id, 'metadata', metadata), $4))))");
  return sql;
}

// Outbox events of the approvals about to be deleted, in the connection's workspace.
constexpr std::string_view kDeleteApprovalEvents =
    "DELETE FROM workspace_event_outbox WHERE workspace_id = $1::uuid "
    "AND aggregate_type = 'approval' AND aggregate_id = ANY($2::text[])";
constexpr std::string_view kDeleteApprovals =
    "DELETE FROM approval_requests WHERE id = ANY($1::text[])";

// $1 the connection, $2 the identities, $3 the digest or NULL.
constexpr std::string_view kDeleteCustomerMetrics =
    "DELETE FROM analytics_metrics WHERE connection_id = $1::uuid AND ("
    "qor_jsonb_contains_any(dimensions, $2::text[]) "
    "OR qor_jsonb_contains_any(jsonb_build_object('source_key', source_key), $2::text[]) "
    "OR ($3::bytea IS NOT NULL AND qor_jsonb_contains_digest(jsonb_build_object('source_key', "
    "source_key, 'dimensions', dimensions), $3)))";

// $1 the connection, $2 the customer ids, $3 the e-mail digest or NULL, $4 the order ids.
constexpr std::string_view kDeleteCustomerResources =
    "DELETE FROM connection_resources WHERE connection_id = $1::uuid AND ("
    "(resource_type = 'customer' AND ("
    "qor_jsonb_contains_any(jsonb_build_object('external_id', external_id, 'display_name', "
    "display_name, 'metadata', metadata), $2::text[]) "
    "OR ($3::bytea IS NOT NULL AND qor_jsonb_contains_digest(jsonb_build_object('display_name', "
    "display_name, 'metadata', metadata), $3)))) "
    "OR (resource_type = 'order' AND cardinality($4::text[]) > 0 AND qor_jsonb_contains_any("
    "jsonb_build_object('external_id', external_id, 'metadata', metadata), $4::text[])))";

// The address itself is never sent to the server: a plain e-mail has already been turned into
// its digest, which matches every string that equals it trimmed and lower-cased, as the address
// itself would.
Result<int64_t> redactShopifyCustomer(const Ctx& ctx, qor::pg::Tx& tx, std::string_view event_id,
                                      std::string_view connection_id,
                                      std::string_view customer_id,
                                      std::string_view email_digest,
                                      const std::vector<std::string>& order_ids) {
  // Set before the audit rewrite, since the trigger admits that rewrite only while the setting is
  // present.
  if (Status s = tx.SetLocal(ctx, kRedactSetting, event_id); !s) return Fail(Classify(s.error()));
  std::vector<std::string> customer;
  if (!customer_id.empty()) {
    customer = {std::string(customer_id), StrCat("gid://shopify/Customer/", customer_id)};
  }
  std::vector<std::string> orders;
  for (const std::string& id : order_ids) {
    orders.push_back(id);
    orders.push_back(StrCat("gid://shopify/Order/", id));
  }
  // Approvals, audit rows and metrics match any identity, while resources take customers and
  // orders as separate lists so that each list matches only its own resource type.
  std::vector<std::string> identities = customer;
  identities.insert(identities.end(), orders.begin(), orders.end());
  const qor::pg::Param digest = BytesOrNull(email_digest);
  const std::string connection(connection_id);

  // Approvals are matched before anything changes, so that the audit rewrite can unlink them and
  // the deletes below can remove them.
  auto approvals = tx.Query(ctx, kMatchingApprovals, {connection, identities, digest});
  if (!approvals) return Fail(Classify(approvals.error()));
  std::vector<std::string> approval_ids;
  for (const qor::pg::Row& row : *approvals) {
    auto id = row.Get<std::string>(0);
    if (!id) return Fail(id.error());
    approval_ids.push_back(std::move(*id));
  }
  if (Status s =
          Run(ctx, tx, CustomerAuditSql(), {event_id, connection, identities, digest, approval_ids});
      !s) {
    return Fail(s.error());
  }
  // With no matched approvals, the workspace lookup and both deletes are skipped.
  if (!approval_ids.empty()) {
    auto workspace = tx.QueryRow(
        ctx, "SELECT workspace_id::text FROM connections WHERE id = $1::uuid", {connection});
    if (!workspace) return Fail(Classify(workspace.error()));
    auto ws = workspace->Get<std::string>(0);
    if (!ws) return Fail(ws.error());
    // Outbox events are deleted before the approvals they name.
    if (Status s = Run(ctx, tx, kDeleteApprovalEvents, {*ws, approval_ids}); !s) {
      return Fail(s.error());
    }
    if (Status s = Run(ctx, tx, kDeleteApprovals, {approval_ids}); !s) return Fail(s.error());
  }
  if (Status s = Run(ctx, tx, kDeleteCustomerMetrics, {connection, identities, digest}); !s) {
    return Fail(s.error());
  }
  // Only deleted connection resources count toward the redacted total; approvals and metrics are
  // removed without being counted.
  return ComplianceProcessingCount(ctx, tx, kDeleteCustomerResources,
                                   {connection, customer, digest, orders});
}

// Everything a connection accumulated ($1 the connection, $2 its workspace where named).
const std::string& PurgeAuditSql() {
  // $1 the event id, $2 the connection; it rewrites audit rows of the connection and of any of its
  // approvals.
  static const std::string sql =
      StrCat(kAuditRewrite,
             "WHERE connection_id = $2::uuid OR approval_id IN (SELECT id FROM approval_requests "
             "WHERE connection_id = $2::uuid)");
  return sql;
}
// $1 the connection, $2 its workspace. It selects the connection's approvals, so it runs before
// those approvals are deleted.
constexpr std::string_view kPurgeApprovalEvents =
    "DELETE FROM workspace_event_outbox WHERE workspace_id = $2::uuid "
    "AND aggregate_type = 'approval' "
    "AND aggregate_id IN (SELECT id FROM approval_requests WHERE connection_id = $1::uuid)";
// Joins through connector_webhooks, so it has to run while the webhooks still exist;
// redactShopifyConnection deletes them afterwards.
constexpr std::string_view kPurgeWebhookEvents =
    "DELETE FROM connector_webhook_events e USING connector_webhooks h "
    "WHERE h.provider = e.provider AND h.hook_id = e.hook_id AND h.connection_id = $1::uuid";
// Deleted by connection_id, with no count kept.
constexpr std::string_view kPurgeTables[] = {
    "connection_resource_batches", "connection_resource_snapshot_runs",
    "connection_sync_cursors",     "analytics_metrics",
    "accounting_daily_facts",      "connection_usage_outcomes",
    "connector_sync_jobs",
};

// Rewrites audit detail, then removes outbox events, approvals, resources, webhook events and the
// listed tables of one connection. The result is the number of connection resources deleted, the
// only count kept.
Result<int64_t> purgeShopifyConnectionData(const Ctx& ctx, qor::pg::Tx& tx,
                                           std::string_view event_id,
                                           const complianceTarget& target) {
  if (Status s = tx.SetLocal(ctx, kRedactSetting, event_id); !s) return Fail(Classify(s.error()));
  const std::string& id = target.ConnectionID;
  if (Status s = Run(ctx, tx, PurgeAuditSql(), {event_id, id}); !s) return Fail(s.error());
  if (Status s = Run(ctx, tx, kPurgeApprovalEvents, {id, target.WorkspaceID}); !s) {
    return Fail(s.error());
  }
  if (auto r = DeleteOfConnection(ctx, tx, "approval_requests", id); !r) return Fail(r.error());
  auto resources = DeleteOfConnection(ctx, tx, "connection_resources", id);
  if (!resources) return Fail(resources.error());
  if (Status s = Run(ctx, tx, kPurgeWebhookEvents, {id}); !s) return Fail(s.error());
  for (std::string_view table : kPurgeTables) {
    if (auto r = DeleteOfConnection(ctx, tx, table, id); !r) return Fail(r.error());
  }
  return *resources;
}

// $1 the connection, $2 its workspace, $3 the cutoff, $4 the shop.
constexpr std::string_view kDeleteConnectionOAuthStates =
    "DELETE FROM oauth_states WHERE provider = 'shopify' AND created_at <= $3 "
    "AND (connection_id = $1::uuid OR (workspace_id = $2::uuid AND lower(tenant) = $4))";
// Marks the lifecycle revoked and removed, clears its metadata and error, and bumps its
// generation.
constexpr std::string_view kRevokeLifecycle =
    "UPDATE connection_provider_lifecycle SET desired_state = 'revoked', status = 'removed', "
    "metadata = '{}'::jsonb, reconcile_after = NULL, last_error_code = '', "
    "generation = generation + 1 "
    "WHERE connection_id = $1::uuid AND workspace_id = $2::uuid AND provider = 'shopify'";
// $3 is the processing time; COALESCE keeps an earlier revocation or disable time.
constexpr std::string_view kRedactConnection =
    "UPDATE connections SET display_name = 'Redacted Shopify connection', "
    "external_account_id = NULL, status = 'revoked', enabled = false, "
    "credential_ciphertext = NULL, credential_nonce = NULL, credential_key_version = NULL, "
    "credential_kind = NULL, credential_header = 'Authorization', credential_scheme = 'Bearer', "
    "credential_expires_at = NULL, credential_updated_at = NULL, oauth_scopes = '{}', "
    "config = '{}'::jsonb, sync_cursor = '{}'::jsonb, last_synced_at = NULL, "
    "last_error = '{\"code\":\"shopify_privacy_redacted\"}'::jsonb, "
    "revoked_at = COALESCE(revoked_at, $3), disabled_at = COALESCE(disabled_at, $3), "
    "sync_status = 'failed', sync_requested_at = NULL, sync_started_at = NULL, "
    "sync_completed_at = $3, sync_revision = sync_revision + 1 "
    "WHERE id = $1::uuid AND workspace_id = $2::uuid AND provider = 'shopify'";

// Full erasure of a connection installed no later than the cutoff. It purges the connection's
// data, deletes its policies, webhooks and OAuth states up to the cutoff, then revokes the
// lifecycle and blanks the credentials and identity on the connection row.
Result<int64_t> redactShopifyConnection(const Ctx& ctx, qor::pg::Tx& tx,
                                        std::string_view event_id, std::string_view shop,
                                        const complianceTarget& target, qor::Time cutoff,
                                        qor::Time now) {
  auto purged = purgeShopifyConnectionData(ctx, tx, event_id, target);
  if (!purged) return Fail(purged.error());
  const std::string& id = target.ConnectionID;
  const std::string& ws = target.WorkspaceID;
  // Webhooks are deleted after the purge, whose webhook-event delete joins through them.
  for (std::string_view table : {"workspace_action_policies", "connector_webhooks"}) {
    if (auto r = DeleteOfConnection(ctx, tx, table, id); !r) return Fail(r.error());
  }
  if (Status s = Run(ctx, tx, kDeleteConnectionOAuthStates, {id, ws, cutoff, shop}); !s) {
    return Fail(s.error());
  }
  if (Status s = ExactlyOne(tx.Exec(ctx, kRevokeLifecycle, {id, ws}),
                            "provider lifecycle of the redacted connection");
      !s) {
    return Fail(s.error());
  }
  if (Status s = ExactlyOne(tx.Exec(ctx, kRedactConnection, {id, ws, now}),
                            "the redacted connection");
      !s) {
    return Fail(s.error());
  }
  return *purged;
}

// Only the reinstalled generation that the target was locked as ($3 the cutoff, $4 that
// generation's time).
const std::string& ResetReinstalledSql() {
  // Clears the sync state only of a connection that is still connected, enabled and unrevoked,
  // whose generation equals the one it was locked with and is newer than the cutoff, as with a
  // connection created before the uninstall and reinstalled after it.
  static const std::string sql = StrCat(
      "UPDATE connections c SET sync_cursor = '{}'::jsonb, last_synced_at = NULL, "
      "last_error = NULL, sync_status = 'idle', sync_requested_at = NULL, "
      "sync_started_at = NULL, sync_completed_at = NULL "
      "WHERE c.id = $1::uuid AND c.workspace_id = $2::uuid AND c.provider = 'shopify' "
      "AND c.status = 'connected' AND c.enabled AND c.revoked_at IS NULL AND c.created_at <= $3 "
      "AND ",
      kGeneration, " = $4 AND $4::timestamptz > $3 RETURNING c.id::text");
  return sql;
}

// For a kept reinstall, the data of the erased generation is purged and the sync state reset,
// while the credentials and status stay.
Result<int64_t> resetReinstalledShopifyConnection(const Ctx& ctx, qor::pg::Tx& tx,
                                                  std::string_view event_id,
                                                  const complianceTarget& target,
                                                  qor::Time cutoff, qor::Time /*now*/) {
  auto purged = purgeShopifyConnectionData(ctx, tx, event_id, target);
  if (!purged) return Fail(purged.error());
  auto row = tx.QueryRow(ctx, ResetReinstalledSql(),
                         {target.ConnectionID, target.WorkspaceID, cutoff, target.GenerationAt});
  if (!row) return Fail(Classify(row.error()));
  if (auto connection = ReadConnectionByID(ctx, tx, target.ConnectionID); !connection) {
    return Fail(connection.error());
  }
  return *purged;
}

// One row per workspace. With the event id "shopify-compliance:<event>" and the conflict clause, a
// second insert for the same workspace and event adds nothing.
constexpr std::string_view kComplianceAudit =
    "INSERT INTO audit_events (workspace_id, action, resource_type, resource_id, metadata, "
    "event_id, actor_type, actor_id, capability, provider, operation, risk_class, phase, "
    "occurred_at) VALUES ($1::uuid, $2, 'shopify_compliance_request', $3, "
    "jsonb_build_object('topic', $4::text, 'shop_domain', $5::text, 'shop_id', $6::text, "
    "'status', $7::text, 'target_count', $8::integer, 'redacted_resource_count', $9::bigint), "
    "$10, 'system', 'shopify-compliance', 'commerce', 'shopify', $4, $11, $7, $12) "
    "ON CONFLICT (workspace_id, event_id) WHERE workspace_id IS NOT NULL AND event_id IS NOT NULL "
    "DO NOTHING";

Status appendShopifyComplianceAudit(const Ctx& ctx, qor::pg::Tx& tx,
                                    const compliance::Request& in,
                                    const std::vector<complianceTarget>& targets,
                                    std::string_view status, int64_t redacted, qor::Time now) {
  // Targets are counted per workspace, so a workspace with two connections of the shop gets one
  // audit row with count 2.
  std::map<std::string, int> per_workspace;
  for (const complianceTarget& t : targets) ++per_workspace[t.WorkspaceID];
  std::string topic(in.Topic);
  // For example, customers/redact becomes the action compliance.shopify.customers_redact.
  std::replace_if(topic.begin(), topic.end(), [](char c) { return c == '/' || c == '.'; }, '_');
  const std::string action = StrCat("compliance.shopify.", topic);
  // Data requests are recorded with read risk and every other topic as destructive.
  const std::string_view risk = in.Topic == kDataRequest ? "read" : "destructive";
  for (const auto& [workspace, count] : per_workspace) {
    if (Status s = Run(ctx, tx, kComplianceAudit,
                       {workspace, action, in.EventID, std::string_view(in.Topic), in.ShopDomain,
                        in.ShopID, status, count, redacted,
                        StrCat("shopify-compliance:", in.EventID), risk, now});
        !s) {
      return s;
    }
  }
  return qor::Ok();
}

// ---- one attempt ----

Result<compliance::Result> processShopifyComplianceOnce(qor::pg::Pool& pool, const Ctx& ctx,
                                                        const compliance::Request& in,
                                                        qor::Time received_at,
                                                        qor::Time processed_at) {
  // Holds the body and e-mail digests for this attempt; its destructor wipes them on every return.
  Digests digests;
  auto body = qor::crypto::HexDecode(in.BodySHA256);
  // The body hash must be hex for exactly one SHA-256 digest; a decode of the wrong length is
  // wiped before the request is refused.
  if (!body || body->size() != qor::crypto::kSha256Size) {
    if (body) qor::crypto::Wipe(*body);
    return Fail(compliance::ErrInvalidRequest);
  }
  digests.body = std::move(*body);
  const std::string_view topic = in.Topic;
  // A supplied digest wins. A plain address is hashed here only for data requests and customer
  // redactions, so a shop redaction never stores a digest made from a plain address.
  if (!in.CustomerEmailHash.empty()) {
    digests.email = in.CustomerEmailHash;
  } else if (!in.CustomerEmail.empty() && (topic == kDataRequest || topic == kCustomerRedact)) {
    digests.email = qor::crypto::Sha256(in.CustomerEmail);
  }
  const bool shop_redact = topic == kShopRedact;

  // One serializable read-write transaction covers the ledger row, the targets, the erasure and
  // the audit, so they commit together or not at all.
  auto tx = pool.Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable,
                             .access = qor::pg::AccessMode::kReadWrite});
  if (!tx) return Fail(Classify(tx.error()));
  // A shop redaction takes the shop's install lock before any read.
  if (shop_redact) {
    if (Status s = LockShopifyInstallShop(ctx, *tx, in.ShopDomain); !s) return Fail(s.error());
  }
  // Commits what was read so far and answers with the stored outcome, marked as a duplicate.
  auto commit_duplicate = [&](compliance::Result stored) -> Result<compliance::Result> {
    if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
    stored.Duplicate = true;
    return stored;
  };
  auto existing = existingComplianceRequest(ctx, *tx, in, digests.body, digests.email);
  if (!existing) return Fail(existing.error());
  // A re-delivery stops here, before any binding or insert.
  if (existing->found) return commit_duplicate(std::move(existing->result));

  std::optional<shopifyRedactBinding> binding;
  // The uninstall is bound before the insert, which stores its id and cutoff.
  if (shop_redact) {
    auto bound = bindShopifyRedactToUninstall(ctx, *tx, in.ShopDomain, received_at);
    if (!bound) return Fail(bound.error());
    binding = std::move(*bound);
  }
  auto inserted =
      tx->Query(ctx, kInsertRequest,
                {in.EventID, qor::pg::Bytea(digests.body), topic, in.ShopDomain, in.ShopID,
                 ComplianceProcessingTextOrNull(in.CustomerID), BytesOrNull(digests.email),
                 OrderIDsOf(in), ComplianceProcessingTextOrNull(in.DataRequestID), received_at,
                 binding ? qor::pg::Param(binding->UninstallEventID) : qor::pg::Param(std::nullopt),
                 binding ? qor::pg::Param(binding->CutoffAt) : qor::pg::Param(std::nullopt)});
  if (!inserted) return Fail(Classify(inserted.error()));
  // No row came back. If the event now exists, it was inserted concurrently and this request is a
  // duplicate; otherwise another request took the uninstall binding, which is reported as a
  // conflict.
  if (inserted->empty()) {
    auto again = existingComplianceRequest(ctx, *tx, in, digests.body, digests.email);
    if (!again) return Fail(again.error());
    if (again->found) return commit_duplicate(std::move(again->result));
    return Fail(ConflictOf("the uninstall event was bound meanwhile"));
  }
  auto deadline = inserted->front().Get<qor::Time>(0);
  if (!deadline) return Fail(deadline.error());

  // On the shop redaction branch binding is always set, since a missing uninstall has already
  // returned.
  Result<std::vector<complianceTarget>> targets =
      shop_redact ? lockShopifyComplianceTargetsBefore(ctx, *tx, in.ShopDomain, binding->CutoffAt)
                  : lockShopifyComplianceTargets(ctx, *tx, in.ShopDomain);
  if (!targets) return Fail(targets.error());
  // OAuth and install artefacts belong to the shop, so they are erased once, before the
  // per-connection work.
  if (shop_redact) {
    if (Status s = redactShopifyOAuthArtifacts(ctx, *tx, in.ShopDomain, binding->CutoffAt); !s) {
      return Fail(s.error());
    }
  }
  const bool data_request = topic == kDataRequest;
  std::vector<int64_t> target_ids;
  for (const complianceTarget& t : *targets) {
    auto row = tx->QueryRow(ctx, kInsertTarget,
                            {in.EventID, t.WorkspaceID, t.ConnectionID,
                             data_request ? "pending" : "completed",
                             data_request ? qor::pg::Param(std::nullopt)
                                          : qor::pg::Param(processed_at)});
    if (!row) return Fail(Classify(row.error()));
    auto id = row->Get<int64_t>(0);
    if (!id) return Fail(id.error());
    target_ids.push_back(*id);
  }

  int64_t total = 0;
  // The loop runs only for redactions; a data request only records pending targets.
  for (size_t i = 0; i < targets->size() && !data_request; ++i) {
    const complianceTarget& t = (*targets)[i];
    // A customer redaction runs on each connection. In a shop redaction, reinstalled connections
    // are reset and the others are revoked.
    Result<int64_t> removed =
        !shop_redact ? redactShopifyCustomer(ctx, *tx, in.EventID, t.ConnectionID, in.CustomerID,
                                             digests.email, OrderIDsOf(in))
        : t.PreserveInstallation
            ? resetReinstalledShopifyConnection(ctx, *tx, in.EventID, t, binding->CutoffAt,
                                                processed_at)
            : redactShopifyConnection(ctx, *tx, in.EventID, in.ShopDomain, t, binding->CutoffAt,
                                      processed_at);
    if (!removed) return Fail(removed.error());
    // A target that removed nothing keeps its count column untouched.
    if (*removed == 0) continue;
    if (Status s = Run(ctx, *tx, kTargetCount, {target_ids[i], *removed}); !s) {
      return Fail(s.error());
    }
    total += *removed;
  }

  // A data request with targets stays pending; one with no targets, and every redaction, is
  // completed. Example: a data request for a shop with two connections gives pending, target_count
  // 2 and total 0.
  const std::string status = data_request && !targets->empty() ? "pending" : "completed";
  const int target_count = static_cast<int>(targets->size());
  if (Status s = Run(
          ctx, *tx, kComplianceProcessingCompleteRequest,
          {in.EventID, status, target_count, total,
           status == "completed" ? qor::pg::Param(processed_at) : qor::pg::Param(std::nullopt)});
      !s) {
    return Fail(s.error());
  }
  if (Status s =
          appendShopifyComplianceAudit(ctx, *tx, in, *targets, status, total, processed_at);
      !s) {
    return Fail(s.error());
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  compliance::Result out;
  out.EventID = in.EventID;
  out.Status = status;
  out.DeadlineAt = *deadline;
  out.Duplicate = false;
  out.TargetCount = target_count;
  out.RedactedResource = total;
  return out;
}

Result<compliance::Result> processShopifyCompliance(qor::pg::Pool& pool, const Ctx& ctx,
                                                    const compliance::Request& in,
                                                    qor::Time received_at,
                                                    qor::Time processed_at) {
  // Returned only if the loop never runs; since kAttempts is positive, the first attempt replaces
  // it.
  Result<compliance::Result> last = Fail(ConflictOf("no attempt"));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    last = processShopifyComplianceOnce(pool, ctx, in, received_at, processed_at);
    // Stops on success, on any error that is not a conflict, or once the context is done;
    // otherwise it makes up to three attempts and returns the last error.
    if (last || !last.error().Is(domain::ErrConflict) || ctx.Done()) break;
  }
  return last;
}

}  // namespace

Result<compliance::Result> Postgres::ProcessShopifyComplianceInbox(const Ctx& ctx,
                                                                   const compliance::Request& in,
                                                                   qor::Time received_at,
                                                                   qor::Time processed_at) {
  // Both times must be set, and processing cannot come before receipt; the receipt time drives the
  // deadline and the uninstall binding.
  if (received_at == qor::Time{} || processed_at == qor::Time{} || processed_at < received_at) {
    return Fail(compliance::ErrInvalidRequest);
  }
  return processShopifyCompliance(pool_, ctx, in, received_at, processed_at);
}

}  // namespace keelhouse::store
