/*
 * Writes the events of an approval's finished execution inside the caller's transaction.
 * loadApprovalStateEventIdentity reads the approval's ten identity columns through
 * scanApprovalStateEventIdentity. recordApprovalExecutionEvent maps the execution status to a
 * topic and builds the JSON payload. recordApprovalEvent then inserts one outbox row and one audit
 * row from that identity, event key and payload. A repeated event key inserts nothing and comes
 * back as a conflict, so the same event is never written twice.
 */
#include "services/keelhouse/internal/store/approvals.hpp"

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace keelhouse::store {
namespace {

using qor::Fail;

// scanApprovalStateEventIdentity reads the ten columns by position, so their order must match it.
// COALESCE turns a missing connection or capability into '', which TextOrNull turns back into NULL
// on the audit insert.
constexpr std::string_view kSelectIdentity =
    "SELECT id, workspace_id::text, COALESCE(connection_id::text, ''), invocation_id, "
    "idempotency_key, COALESCE(capability::text, ''), provider, action, risk_class, payload_hash "
    "FROM approval_requests WHERE workspace_id = $1::uuid AND id = $2";

// $6 fills both created_at and available_at, so the event is available from the moment it
// occurred. A duplicate (workspace_id, event_key) inserts no row and reports 0 affected rows.
constexpr std::string_view kInsertOutbox =
    "INSERT INTO workspace_event_outbox (workspace_id, event_key, topic, aggregate_id, payload, "
    "created_at, available_at) VALUES ($1::uuid, $2, $3, $4, $5::jsonb, $6::timestamptz, "
    "$6::timestamptz) ON CONFLICT (workspace_id, event_key) DO NOTHING";

// $4, the approval id, fills both resource_id and approval_id. The ON CONFLICT target repeats the
// partial index condition, so a duplicate event_id in the workspace inserts nothing and counts 0
// rows.
constexpr std::string_view kInsertApprovalAudit =
    "INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, resource_id, "
    "metadata, event_id, invocation_id, idempotency_key, actor_type, actor_id, connection_id, "
    "capability, provider, operation, risk_class, phase, approval_id, payload_hash, occurred_at) "
    "VALUES ($1::uuid, $2::uuid, $3, 'approval', $4, $5::jsonb, $6, $7, $8, $9, $10, $11::uuid, "
    "$12::connection_category, $13, $14, $15, $16, $4, $17, $18::timestamptz) "
    "ON CONFLICT (workspace_id, event_id) WHERE workspace_id IS NOT NULL AND event_id IS NOT NULL "
    "DO NOTHING";

}  // namespace

qor::pg::Param TextOrNull(std::string_view s) {
  // An empty string would fail the uuid and enum casts in the audit insert, while NULL leaves
  // those columns empty.
  return s.empty() ? qor::pg::Param(std::nullopt) : qor::pg::Param(s);
}

qor::Result<approvalStateEventIdentity> scanApprovalStateEventIdentity(const qor::pg::Row& row) {
  approvalStateEventIdentity id;
  id.ApprovalID = std::string(row.Text(0));
  id.WorkspaceID = std::string(row.Text(1));
  id.ConnectionID = std::string(row.Text(2));
  id.InvocationID = std::string(row.Text(3));
  id.IdempotencyKey = std::string(row.Text(4));
  id.Capability = std::string(row.Text(5));
  id.Provider = std::string(row.Text(6));
  id.Operation = std::string(row.Text(7));
  id.Risk = std::string(row.Text(8));
  // payload_hash arrives as raw bytes. A read failure returns the error with the scan context and
  // no partial identity.
  auto hash = row.Get<std::vector<uint8_t>>(9);
  if (!hash) return Fail(hash.error(), "scan approval identity");
  id.PayloadHash.assign(hash->begin(), hash->end());
  return id;
}

qor::Result<approvalStateEventIdentity> loadApprovalStateEventIdentity(
    const qor::Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
    std::string_view approval_id) {
  auto row = tx.QueryRow(ctx, kSelectIdentity, {workspace_id, approval_id});
  if (!row) return Fail(Classify(row.error()), "load approval identity");
  return scanApprovalStateEventIdentity(*row);
}

qor::Status recordApprovalExecutionEvent(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                         const approvalStateEventIdentity& identity,
                                         std::string_view status, std::string_view outcome,
                                         std::string_view provider_request_id,
                                         std::string_view error_code, qor::Time occurred_at) {
  std::string_view topic;
  // Only these three statuses have a topic. The status also ends the event key: approval 42 with
  // "failed" gives approval:42:failed, so each status is recorded at most once per approval.
  if (status == "succeeded") {
    topic = "approval.execution_succeeded";
  } else if (status == "failed") {
    topic = "approval.execution_failed";
  } else if (status == "expired") {
    topic = "approval.execution_expired";
  } else {
    return Fail(domain::ErrConflict, "approval execution status");
  }
  // Keys in sorted order.
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  // The nested keys id and type are sorted too. Each optional key below is skipped when empty
  // rather than written as "", and the remaining keys stay in sorted order.
  w.Key("actor").BeginObject().Key("id").String("portlatch").Key("type").String("system");
  w.EndObject();
  w.Key("approval_id").String(identity.ApprovalID);
  if (!error_code.empty()) w.Key("error_code").String(error_code);
  w.Key("occurred_at").Time(occurred_at);
  if (!outcome.empty()) w.Key("outcome").String(outcome);
  // The hash is hex-encoded because a JSON string cannot carry its raw bytes.
  w.Key("payload_hash").String(qor::crypto::HexEncode(identity.PayloadHash));
  if (!provider_request_id.empty()) w.Key("provider_request_id").String(provider_request_id);
  w.Key("status").String(status);
  w.Key("workspace_id").String(identity.WorkspaceID);
  w.EndObject();
  // The writer's status is checked once after all keys, so a failure at any key surfaces here.
  if (qor::Status s = w.status(); !s) {
    return Fail(qor::ErrorKind::kInternal,
                qor::StrCat("marshal approval execution event: ", s.error().Message()));
  }
  // The actor user is empty, so the audit row's actor_user_id becomes NULL through TextOrNull.
  return recordApprovalEvent(ctx, tx, identity,
                             qor::StrCat("approval:", identity.ApprovalID, ":", status), topic,
                             "provider_finished", "", "system", "portlatch", payload, occurred_at);
}

qor::Status recordApprovalEvent(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                const approvalStateEventIdentity& identity,
                                std::string_view event_key, std::string_view topic,
                                std::string_view phase, std::string_view actor_user_id,
                                std::string_view actor_type, std::string_view actor_id,
                                std::string_view payload, qor::Time occurred_at) {
  auto outbox =
      tx.Exec(ctx, kInsertOutbox,
              {identity.WorkspaceID, event_key, topic, identity.ApprovalID, payload, occurred_at});
  if (!outbox) return Fail(Classify(outbox.error()), "record approval event");
  // Zero rows means this event key was recorded before, and the audit insert is then not
  // attempted.
  if (*outbox != 1) return Fail(domain::ErrConflict, "approval event already recorded");
  auto audit = tx.Exec(ctx, kInsertApprovalAudit,
                       {identity.WorkspaceID, TextOrNull(actor_user_id), topic, identity.ApprovalID,
                        payload, event_key, identity.InvocationID, identity.IdempotencyKey,
                        actor_type, actor_id, TextOrNull(identity.ConnectionID),
                        TextOrNull(identity.Capability), identity.Provider, identity.Operation,
                        identity.Risk, phase, qor::pg::Bytea(identity.PayloadHash), occurred_at});
  if (!audit) return Fail(Classify(audit.error()), "record approval audit");
  if (*audit != 1) return Fail(domain::ErrConflict, "approval audit already recorded");
  return qor::Ok();
}

}  // namespace keelhouse::store
