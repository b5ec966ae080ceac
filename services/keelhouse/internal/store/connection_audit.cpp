// The connection audit intake: a provider call's audit event and usage outcome, each stored
// once, with the approval bookkeeping of an approved execution, and the workspace audit list.
#include <chrono>

#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/approvals.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "services/keelhouse/internal/store/shopify_scopes.hpp"

namespace keelhouse::store {
namespace {

using domain::UsageOutcome;
using operations::AuditEventAppend;
using qor::Fail;

// Matches the connection by handle or by its id as text, and only while it is enabled and not
// revoked. FOR SHARE holds the row against concurrent change until commit, so the category,
// provider and scope checks made on it still hold when the event is written.
constexpr std::string_view kLockConnection =
    "SELECT c.id::text, c.category::text, c.provider, c.oauth_scopes FROM connections c "
    "WHERE c.workspace_id = $1::uuid AND (c.handle = $2 OR c.id::text = $2) "
    "AND c.revoked_at IS NULL AND c.enabled FOR SHARE";

// The join drops memberships of a soft-deleted workspace. Locking both the membership and the
// workspace row for share makes a concurrent member removal or workspace deletion wait for, or
// conflict with, this transaction.
constexpr std::string_view kLockMember =
    "SELECT wm.user_id::text FROM workspace_memberships wm "
    "JOIN workspaces w ON w.id = wm.workspace_id AND w.deleted_at IS NULL "
    "WHERE wm.workspace_id = $1::uuid AND wm.user_id::text = $2 FOR SHARE OF wm, w";

// Nullable columns come back as empty text or bytes, so CheckRepeat can compare them with the
// event's fields directly; an empty approval id or actor user id stands for a null column.
// CheckRepeat reads these by position 0 to 12, so the order must stay.
constexpr std::string_view kSelectEvent =
    "SELECT invocation_id, idempotency_key, actor_type, actor_id, "
    "COALESCE(actor_user_id::text, ''), COALESCE(connection_id::text, ''), "
    "COALESCE(capability::text, ''), provider, operation, risk_class, phase, "
    "COALESCE(approval_id, ''), COALESCE(payload_hash, ''::bytea) "
    "FROM audit_events WHERE workspace_id = $1::uuid AND event_id = $2";

// The second column may be null and is read as an optional bool; the first is true once a provider
// start was recorded.
constexpr std::string_view kSelectJobStart =
    "SELECT provider_started_at IS NOT NULL, provider_retry_safe FROM approval_execution_jobs "
    "WHERE approval_id = $1 AND workspace_id = $2::uuid";

// FOR UPDATE serialises executions of one approval, so its nonce is consumed at most once. An
// approval that belongs to another connection, invocation or idempotency key yields no row, and
// StartApprovedExecution fails on that.
constexpr std::string_view kLockApproval =
    "SELECT actor_type, actor_id, COALESCE(actor_user_id::text, ''), "
    "COALESCE(capability::text, ''), provider, action, risk_class, status::text, "
    "execution_nonce_consumed_at IS NOT NULL, COALESCE(execution_nonce_hash, ''::bytea), "
    "payload_hash FROM approval_requests WHERE id = $1 AND workspace_id = $2::uuid "
    "AND connection_id = $3::uuid AND invocation_id = $4 AND idempotency_key = $5 FOR UPDATE";

constexpr std::string_view kConsumeNonce =
    "UPDATE approval_requests SET execution_nonce_consumed_at = $3::timestamptz "
    "WHERE id = $1 AND workspace_id = $2::uuid";

constexpr std::string_view kJobExists =
    "SELECT EXISTS (SELECT 1 FROM approval_execution_jobs WHERE approval_id = $1 "
    "AND workspace_id = $2::uuid)";

// The COALESCEs keep the first recorded start time and retry flag. Only a leased job whose flag is
// unset or equal to $4 is touched, so a start carrying the other flag updates nothing and reports
// zero rows.
constexpr std::string_view kMarkJobStarted =
    "UPDATE approval_execution_jobs SET "
    "provider_started_at = COALESCE(provider_started_at, $3::timestamptz), "
    "provider_retry_safe = COALESCE(provider_retry_safe, $4::boolean) "
    "WHERE approval_id = $1 AND workspace_id = $2::uuid AND status = 'leased' "
    "AND (provider_retry_safe IS NULL OR provider_retry_safe = $4::boolean)";

// The action is built as connector.<operation>.<phase>, resource_type is fixed to connection and
// resource_id is the caller's reference. A duplicate (workspace_id, event_id) is skipped rather
// than raised, which leaves zero affected rows; InsertEvent turns that count into its result.
constexpr std::string_view kInsertEvent =
    "INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, resource_id, "
    "metadata, event_id, invocation_id, idempotency_key, actor_type, actor_id, connection_id, "
    "capability, provider, operation, risk_class, phase, approval_id, payload_hash, occurred_at) "
    "VALUES ($1::uuid, $2::uuid, $3, 'connection', $4, $5::jsonb, $6, $7, $8, $9, $10, "
    "$11::uuid, $12::connection_category, $13, $14, $15, $16, $17, $18, $19::timestamptz) "
    "ON CONFLICT (workspace_id, event_id) WHERE workspace_id IS NOT NULL AND event_id IS NOT NULL "
    "DO NOTHING";

constexpr std::string_view kSelectOutcome =
    "SELECT outcome_id, invocation_id, idempotency_key, operation, outcome, provider_status, "
    "provider_request_id, attempt_count, started_at, finished_at, request_bytes, response_bytes "
    "FROM connection_usage_outcomes WHERE workspace_id = $1::uuid AND outcome_id = $2";

// Without a conflict target, a clash on any unique constraint gives zero rows instead of an error.
// AppendUsageOutcome then reads by outcome id to tell a repeat from a clash on another key.
constexpr std::string_view kInsertOutcome =
    "INSERT INTO connection_usage_outcomes (workspace_id, connection_id, outcome_id, "
    "invocation_id, idempotency_key, operation, outcome, provider_status, provider_request_id, "
    "attempt_count, started_at, finished_at, request_bytes, response_bytes) VALUES ($1::uuid, "
    "$2::uuid, $3, $4, $5, $6, $7, $8, $9, $10, $11::timestamptz, $12::timestamptz, $13, $14) "
    "ON CONFLICT DO NOTHING";

// $7 chooses whether $8 goes into result or into error, and the other column keeps its value. Only
// an executing approval for this connection, invocation and key changes, so RETURNING yields an
// empty set when there is none.
constexpr std::string_view kCompleteApproval =
    "UPDATE approval_requests SET status = $5::approval_status, "
    "completed_at = $6::timestamptz, "
    "result = CASE WHEN $7::boolean THEN $8::jsonb ELSE result END, "
    "error = CASE WHEN $7::boolean THEN error ELSE $8::jsonb END "
    "WHERE workspace_id = $1::uuid AND connection_id = $2::uuid AND invocation_id = $3 "
    "AND idempotency_key = $4 AND status = 'executing' RETURNING id";

// Keyset paging, newest first: before_id 0 starts at the newest row, and any other value returns
// only smaller ids. For example, before_id 500 with limit 50 returns at most 50 rows with ids
// below 500, and the last id returned is the next page's before_id.
constexpr std::string_view kListAudit =
    "SELECT id, COALESCE(workspace_id::text, ''), COALESCE(actor_user_id::text, ''), "
    "actor_type, actor_id, action, resource_type, resource_id, metadata::text, occurred_at "
    "FROM audit_events WHERE workspace_id = $1::uuid AND ($2::bigint = 0 OR id < $2::bigint) "
    "ORDER BY id DESC LIMIT $3";

// Stored times have whole microseconds; inputs are cut the same way before they are
// written or compared.
qor::Time Micros(qor::Time t) { return std::chrono::floor<std::chrono::microseconds>(t); }

// Turns a bytea column into a string so it compares byte for byte with the payload hash and the
// nonce digest held in the request.
std::string ConnectionAuditBytes(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

// The id is the connection's uuid as text, even when the caller referred to it by handle. The rows
// written below store this id, and resource_id stores the caller's reference.
struct LockedConnection {
  std::string id;
  std::string category;
  std::string provider;
  std::vector<std::string> scopes;
};

// A missing, revoked or disabled connection returns no row, and that error goes through Classify.
// Column 3 is the connection's oauth scope array.
Result<LockedConnection> LockConnection(const Ctx& ctx, qor::pg::Tx& tx,
                                        std::string_view workspace_id, std::string_view reference) {
  auto row = tx.QueryRow(ctx, kLockConnection, {workspace_id, reference});
  if (!row) return Fail(Classify(row.error()), "lock audited connection");
  auto scopes = row->Get<std::vector<std::string>>(3);
  if (!scopes) return Fail(scopes.error(), "lock audited connection");
  return LockedConnection{std::string(row->Text(0)), std::string(row->Text(1)),
                          std::string(row->Text(2)), std::move(*scopes)};
}

// Under serializable isolation, concurrent transactions that read and write overlapping rows can
// fail at commit. This is why both append paths write their row before reading anything.
Result<qor::pg::Tx> BeginSerializable(Postgres& db, const Ctx& ctx, std::string_view what) {
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(Classify(tx.error()), what);
  return tx;
}

// A commit failure is classified like any query error, so a serialization failure reaches the
// caller as a classified error.
Status ConnectionAuditCommit(const Ctx& ctx, qor::pg::Tx& tx, std::string_view what) {
  if (Status s = tx.Commit(ctx); !s) return Fail(Classify(s.error()), what);
  return qor::Ok();
}

// The user the actor stands for (empty for the workspace agent), with the membership and
// workspace rows locked for share.
Result<std::string> bindInternalActor(const Ctx& ctx, qor::pg::Tx& tx,
                                      std::string_view workspace_id,
                                      const domain::InternalActor& actor) {
  // Only the exact pair workspace_agent/workspace-agent binds to no user. Any type other than user
  // is refused before a query is run.
  if (actor.type == "workspace_agent" && actor.id == "workspace-agent") return std::string();
  if (actor.type != "user") return Fail(domain::ErrForbidden, "audit actor");
  auto row = tx.QueryRow(ctx, kLockMember, {workspace_id, actor.id});
  if (!row) {
    // No row covers both a non-member and a deleted workspace, and both are refused as forbidden
    // rather than not found.
    if (row.error().Is(qor::pg::ErrNoRows)) {
      return Fail(domain::ErrForbidden, "audit actor is not a member");
    }
    return Fail(Classify(row.error()), "bind audit actor");
  }
  return std::string(row->Text(0));
}

// A repeat of a stored event: equal identity, and for an approved execution a job that
// recorded the start with the same retry safety.
Status CheckRepeat(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                   const qor::pg::Row& r, const AuditEventAppend& in,
                   const LockedConnection& connection, std::string_view actor_user_id) {
  const domain::InternalAuditEvent& e = in.event;
  auto hash = r.Get<std::vector<uint8_t>>(12);
  if (!hash) return Fail(hash.error(), "read audit event");
  // Every stored identity column must equal the incoming event, including the resolved actor user
  // id and the connection uuid. A mismatch means the event id was reused for a different event.
  const bool same = r.Text(0) == e.invocation_id && r.Text(1) == e.idempotency_key &&
                    r.Text(2) == e.actor.type && r.Text(3) == e.actor.id &&
                    r.Text(4) == actor_user_id && r.Text(5) == connection.id &&
                    r.Text(6) == e.capability && r.Text(7) == e.provider &&
                    r.Text(8) == e.operation && r.Text(9) == e.risk && r.Text(10) == e.phase &&
                    r.Text(11) == e.approval_id && ConnectionAuditBytes(*hash) == in.payload_hash;
  if (!same) return Fail(domain::ErrConflict, "audit event id holds another event");
  // Without an approval, a matching identity makes the call an idempotent repeat.
  if (e.approval_id.empty()) return qor::Ok();
  auto job = tx.QueryRow(ctx, kSelectJobStart, {e.approval_id, workspace_id});
  if (!job) {
    // A missing job is accepted here, as StartApprovedExecution also accepts an approval that has
    // no execution job.
    if (job.error().Is(qor::pg::ErrNoRows)) return qor::Ok();
    return Fail(Classify(job.error()), "read execution job");
  }
  auto started = job->Get<bool>(0);
  auto retry_safe = job->Get<std::optional<bool>>(1);
  if (!started || !retry_safe) return Fail(qor::ErrorKind::kInternal, "read execution job");
  // The repeat is accepted only if the job recorded a start with the same retry flag. A stored
  // false against an event true is a conflict, and so is an unrecorded start or a null flag.
  if (!*started || !*retry_safe || **retry_safe != e.provider_retry_safe) {
    return Fail(domain::ErrConflict, "execution job differs from the repeated event");
  }
  return qor::Ok();
}

// The approved execution the new event starts: identity checked, nonce consumed, the leased
// job marked started.
Status StartApprovedExecution(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                              const AuditEventAppend& in, const LockedConnection& connection,
                              std::string_view actor_user_id) {
  const domain::InternalAuditEvent& e = in.event;
  auto row =
      tx.QueryRow(ctx, kLockApproval,
                  {e.approval_id, workspace_id, connection.id, e.invocation_id, e.idempotency_key});
  if (!row) return Fail(Classify(row.error()), "lock approval");
  const qor::pg::Row& a = *row;
  // The event's operation must equal the approval's action, and the resolved actor user id must
  // equal the approval's, with empty standing for none.
  if (a.Text(0) != e.actor.type || a.Text(1) != e.actor.id || a.Text(2) != actor_user_id ||
      a.Text(3) != e.capability || a.Text(4) != e.provider || a.Text(5) != e.operation ||
      a.Text(6) != e.risk) {
    return Fail(domain::ErrForbidden, "approval identity differs from the event");
  }
  auto consumed = a.Get<bool>(8);
  auto nonce_hash = a.Get<std::vector<uint8_t>>(9);
  auto payload_hash = a.Get<std::vector<uint8_t>>(10);
  if (!consumed || !nonce_hash || !payload_hash) {
    return Fail(qor::ErrorKind::kInternal, "read approval");
  }
  // The approval must still be executing and its nonce unused, and the caller must present a
  // digest equal to the stored nonce hash. A second start for the same approval fails here,
  // because the first one consumed the nonce.
  if (a.Text(7) != "executing" || *consumed || !in.nonce_digest ||
      ConnectionAuditBytes(*nonce_hash) != *in.nonce_digest) {
    return Fail(domain::ErrConflict, "approval is not awaiting this execution");
  }
  if (ConnectionAuditBytes(*payload_hash) != in.payload_hash) {
    return Fail(domain::ErrConflict, "approval payload differs from the event");
  }
  // The nonce is consumed before the job is marked. A failure in any later step returns before
  // commit, so this update is never committed on its own.
  if (auto n = tx.Exec(ctx, kConsumeNonce, {e.approval_id, workspace_id, in.received_at}); !n) {
    return Fail(Classify(n.error()), "consume execution nonce");
  }
  // Existence is read separately so that a zero-row update can be told apart: either no job
  // exists, or a job exists but is not leased or carries the other retry flag.
  auto exists = tx.QueryRow(ctx, kJobExists, {e.approval_id, workspace_id});
  if (!exists) return Fail(Classify(exists.error()), "read execution job");
  auto has_job = exists->Get<bool>(0);
  if (!has_job) return Fail(has_job.error(), "read execution job");
  auto marked =
      tx.Exec(ctx, kMarkJobStarted,
              {e.approval_id, workspace_id, Micros(e.occurred_at), e.provider_retry_safe});
  if (!marked) return Fail(Classify(marked.error()), "mark execution job started");
  // For example, a job in a status other than leased updates zero rows and the start is refused.
  // With no job at all, zero rows is accepted.
  if (*has_job && *marked != 1) {
    return Fail(domain::ErrConflict, "execution job is not leased for this start");
  }
  return qor::Ok();
}

// Whether the event's row was written (false: its event id is already stored).
Result<bool> InsertEvent(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                         std::string_view reference, const AuditEventAppend& in,
                         const LockedConnection& connection, std::string_view actor_user_id) {
  const domain::InternalAuditEvent& e = in.event;
  // With operation x and phase y, the action column becomes connector.x.y. Occurred_at is cut to
  // microseconds, so a later repeat compares equal with what was stored.
  auto n =
      tx.Exec(ctx, kInsertEvent,
              {workspace_id, TextOrNull(actor_user_id),
               qor::StrCat("connector.", e.operation, ".", e.phase), reference, e.metadata.text,
               e.event_id, e.invocation_id, e.idempotency_key, e.actor.type, e.actor.id,
               connection.id, e.capability, e.provider, e.operation, e.risk, e.phase,
               TextOrNull(e.approval_id), qor::pg::Bytea(in.payload_hash), Micros(e.occurred_at)});
  if (!n) return Fail(Classify(n.error()), "insert connection audit event");
  // False means the event id was already stored and the row was skipped.
  return *n == 1;
}

// Reads columns by the positions in kSelectOutcome. Any numeric or time column that fails to
// convert makes the whole row an internal error rather than a partial outcome.
Result<UsageOutcome> ScanOutcome(const qor::pg::Row& r) {
  UsageOutcome o;
  o.outcome_id = std::string(r.Text(0));
  o.invocation_id = std::string(r.Text(1));
  o.idempotency_key = std::string(r.Text(2));
  o.operation = std::string(r.Text(3));
  o.outcome = std::string(r.Text(4));
  o.provider_request_id = std::string(r.Text(6));
  auto status = r.Get<int64_t>(5);
  auto attempts = r.Get<int64_t>(7);
  auto started = r.Get<qor::Time>(8);
  auto finished = r.Get<qor::Time>(9);
  auto request_bytes = r.Get<int64_t>(10);
  auto response_bytes = r.Get<int64_t>(11);
  if (!status || !attempts || !started || !finished || !request_bytes || !response_bytes) {
    return Fail(qor::ErrorKind::kInternal, "read usage outcome: malformed row");
  }
  o.provider_status = *status;
  o.attempt_count = *attempts;
  o.started_at = *started;
  o.finished_at = *finished;
  o.request_bytes = *request_bytes;
  o.response_bytes = *response_bytes;
  return o;
}

// Times are compared at microsecond precision because that is what was stored. A repeat sent with
// finer-grained times still matches its stored row.
bool SameOutcome(const UsageOutcome& a, const UsageOutcome& b) {
  return a.outcome_id == b.outcome_id && a.invocation_id == b.invocation_id &&
         a.idempotency_key == b.idempotency_key && a.operation == b.operation &&
         a.outcome == b.outcome && a.provider_status == b.provider_status &&
         a.provider_request_id == b.provider_request_id && a.attempt_count == b.attempt_count &&
         Micros(a.started_at) == Micros(b.started_at) &&
         Micros(a.finished_at) == Micros(b.finished_at) && a.request_bytes == b.request_bytes &&
         a.response_bytes == b.response_bytes;
}

}  // namespace

// Writes one connector audit event within a serializable transaction. The connection is locked and
// checked against the event, and the actor is bound; either a new event is inserted or a repeat is
// verified against its stored copy, and for an approved event the execution is started before the
// insert.
Status OperationsRepository::AppendInternalAudit(const Ctx& ctx, std::string_view workspace_id,
                                                 std::string_view reference,
                                                 const AuditEventAppend& in) {
  const domain::InternalAuditEvent& e = in.event;
  auto tx = BeginSerializable(db_, ctx, "begin connection audit");
  if (!tx) return Fail(tx.error());
  auto connection = LockConnection(ctx, *tx, workspace_id, reference);
  if (!connection) return Fail(connection.error());
  // The event's capability must equal the connection's category, and its provider must equal the
  // connection's provider.
  if (connection->category != e.capability || connection->provider != e.provider) {
    return Fail(domain::ErrForbidden, "audited capability or provider differs from the connection");
  }
  if (Status s = requireCurrentShopifyOperationScope(connection->provider, connection->scopes,
                                                     e.operation);
      !s) {
    return s;
  }
  // Resolves the actor to a workspace member, or to no user for the workspace agent, so the user
  // id can be stored and compared.
  auto actor_user_id = bindInternalActor(ctx, *tx, workspace_id, e.actor);
  if (!actor_user_id) return Fail(actor_user_id.error());
  // The common call, a new event without approval, writes before it reads: a read of the
  // event's index entry would make concurrent appends of distinct events fail each other's
  // serializable commit. Every refusal below rolls the row back again.
  if (e.approval_id.empty()) {
    auto inserted = InsertEvent(ctx, *tx, workspace_id, reference, in, *connection, *actor_user_id);
    if (!inserted) return Fail(inserted.error());
    if (*inserted) {
      // These checks run after the insert, so a repeat of a stored event is not refused here. A
      // new event without approval must carry no nonce and a risk of read or draft.
      if (in.nonce_digest) return Fail(domain::ErrForbidden, "execution nonce without approval");
      if (e.risk != "read" && e.risk != "draft") {
        return Fail(domain::ErrForbidden, "risk above draft without approval");
      }
      return ConnectionAuditCommit(ctx, *tx, "connection audit");
    }
  }
  // Reached by approved events and by unapproved ones whose insert found the event id already
  // stored.
  auto stored = tx->QueryRow(ctx, kSelectEvent, {workspace_id, e.event_id});
  if (stored) {
    if (Status s = CheckRepeat(ctx, *tx, workspace_id, *stored, in, *connection, *actor_user_id);
        !s) {
      return s;
    }
    return ConnectionAuditCommit(ctx, *tx, "connection audit");
  }
  if (!stored.error().Is(qor::pg::ErrNoRows)) {
    return Fail(Classify(stored.error()), "read audit event");
  }
  // An unapproved insert was skipped, yet no row with this id is visible, so the call is refused
  // rather than retried.
  if (e.approval_id.empty()) return Fail(domain::ErrConflict, "audit event id taken meanwhile");
  // The approval is checked, its nonce consumed and the job marked before the event row is
  // written, so a refused start leaves no event behind.
  if (Status s = StartApprovedExecution(ctx, *tx, workspace_id, in, *connection, *actor_user_id);
      !s) {
    return s;
  }
  auto inserted = InsertEvent(ctx, *tx, workspace_id, reference, in, *connection, *actor_user_id);
  if (!inserted) return Fail(inserted.error());
  // Another transaction stored this event id after the read above.
  if (!*inserted) return Fail(domain::ErrConflict, "audit event id taken meanwhile");
  return ConnectionAuditCommit(ctx, *tx, "connection audit");
}

// Records the result of a provider call once. When the call belonged to an executing approval, the
// outcome also completes that approval and records its execution event in the same transaction.
Status OperationsRepository::AppendUsageOutcome(const Ctx& ctx, std::string_view workspace_id,
                                                std::string_view reference, const UsageOutcome& o) {
  auto tx = BeginSerializable(db_, ctx, "begin usage outcome");
  if (!tx) return Fail(tx.error());
  auto connection = LockConnection(ctx, *tx, workspace_id, reference);
  if (!connection) return Fail(connection.error());
  if (Status s = requireCurrentShopifyOperationScope(connection->provider, connection->scopes,
                                                     o.operation);
      !s) {
    return s;
  }
  // Written before anything is read, as the event (see above).
  const qor::Time finished_at = Micros(o.finished_at);
  auto n =
      tx->Exec(ctx, kInsertOutcome,
               {workspace_id, connection->id, o.outcome_id, o.invocation_id, o.idempotency_key,
                o.operation, o.outcome, o.provider_status, o.provider_request_id, o.attempt_count,
                Micros(o.started_at), finished_at, o.request_bytes, o.response_bytes});
  if (!n) return Fail(Classify(n.error()), "insert usage outcome");
  // Zero rows means a unique clash. A row with the same outcome id that matches field for field is
  // an idempotent repeat, and the approval is not touched again.
  if (*n != 1) {
    auto stored = tx->QueryRow(ctx, kSelectOutcome, {workspace_id, o.outcome_id});
    if (!stored) {
      // No row of that id: the idempotency key is another outcome's.
      if (stored.error().Is(qor::pg::ErrNoRows)) {
        return Fail(domain::ErrConflict, "idempotency key holds another outcome");
      }
      return Fail(Classify(stored.error()), "read usage outcome");
    }
    auto held = ScanOutcome(*stored);
    if (!held) return Fail(held.error());
    if (!SameOutcome(*held, o))
      return Fail(domain::ErrConflict, "outcome id holds another outcome");
    return ConnectionAuditCommit(ctx, *tx, "usage outcome");
  }
  // Any outcome other than succeeded completes the approval as failed. For example, outcome
  // timeout gives status failed and stores {"outcome":"timeout"} in error, leaving result as it
  // was.
  const bool succeeded = o.outcome == "succeeded";
  const std::string_view status = succeeded ? "succeeded" : "failed";
  const std::string document = qor::StrCat("{\"outcome\":\"", o.outcome, "\"}");
  auto approval = tx->Query(ctx, kCompleteApproval,
                            {workspace_id, connection->id, o.invocation_id, o.idempotency_key,
                             status, finished_at, succeeded, document});
  if (!approval) return Fail(Classify(approval.error()), "complete approval");
  // No executing approval matched this call, so only the outcome is committed.
  if (approval->empty()) return ConnectionAuditCommit(ctx, *tx, "usage outcome");
  auto identity = loadApprovalStateEventIdentity(ctx, *tx, workspace_id, approval->front().Text(0));
  if (!identity) return Fail(identity.error());
  // The error argument is the outcome text only on failure and empty on success.
  if (Status s = recordApprovalExecutionEvent(ctx, *tx, *identity, status, o.outcome,
                                              o.provider_request_id, succeeded ? "" : o.outcome,
                                              finished_at);
      !s) {
    return s;
  }
  return ConnectionAuditCommit(ctx, *tx, "usage outcome");
}

Result<std::vector<operations::AuditRecord>> OperationsRepository::ListAudit(
    const Ctx& ctx, std::string_view workspace_id, int64_t before_id, int limit) {
  // Reads straight from the pool without a transaction; limit and before_id are passed to the
  // query unchanged.
  auto rows = db_.pool().Query(ctx, kListAudit, {workspace_id, before_id, limit});
  if (!rows) return Fail(Classify(rows.error()), "list audit");
  std::vector<operations::AuditRecord> out;
  for (const qor::pg::Row& r : *rows) {
    operations::AuditRecord a;
    auto id = r.Get<int64_t>(0);
    auto at = r.Get<qor::Time>(9);
    // A row with an unreadable id or time fails the whole listing, so callers never receive a
    // partial page.
    if (!id || !at) return Fail(qor::ErrorKind::kInternal, "list audit: malformed row");
    a.id = *id;
    a.workspace_id = std::string(r.Text(1));
    a.actor_user_id = std::string(r.Text(2));
    a.actor_type = std::string(r.Text(3));
    a.actor_id = std::string(r.Text(4));
    a.action = std::string(r.Text(5));
    a.resource_type = std::string(r.Text(6));
    a.resource_id = std::string(r.Text(7));
    a.metadata.text = std::string(r.Text(8));
    a.occurred_at = *at;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace keelhouse::store
