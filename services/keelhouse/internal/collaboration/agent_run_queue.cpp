// The run queue rows: the pending query, claims, outcomes, deferral and the rejection that
// ends a run whose actor lost the right to run or whose agent was deleted.

#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedule_engine.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using qor::StrCat;

// Byte cap on a stored dispatch error message; SanitizeForStorage cuts longer cause messages to
// it.
constexpr size_t kMaxLastError = 1000;

// The guard a claim shares with the pending query: due, and free or with an expired lease.
constexpr std::string_view kClaimable =
    "d.next_attempt_at <= now() AND (d.status IN ('pending', 'failed', 'dispatched') "
    "OR (d.status = 'dispatching' AND d.lease_until < now()))";

// The runs are selected under the alias agent_runs so that the alias-free run columns apply.
const std::string kPending = StrCat(
    "SELECT ", kAgentRunColumns,
    ", agent_deleted, COALESCE(input->>'workflowId', '') FROM (SELECT r.*, "
    "NOT EXISTS (SELECT 1 FROM agents a WHERE a.workspace_id = r.workspace_id "
    "AND a.id = r.agent_id AND a.deleted_at IS NULL) AS agent_deleted "
    "FROM agent_runs r JOIN agent_run_dispatches d ON d.workspace_id = r.workspace_id "
    "AND d.agent_id = r.agent_id AND d.run_id = r.id "
    "LEFT JOIN workspace_memberships m ON m.workspace_id = r.workspace_id "
    "AND m.user_id = r.created_by "
    "WHERE (m.user_id IS NOT NULL OR (d.stop_requested AND EXISTS (SELECT 1 FROM "
    "workspace_memberships sm WHERE sm.workspace_id = r.workspace_id "
    "AND sm.user_id = d.stop_requested_by))) "
    "AND r.trigger_kind IN ('manual', 'mention', 'retry', 'workflow', 'scheduled') "
    "AND r.status IN ('queued', 'running') AND ",
    kClaimable, " ORDER BY r.created_at, r.id LIMIT $1) agent_runs ORDER BY created_at, id");

// Locks only the dispatch row (FOR UPDATE OF d), so concurrent claimers of one run wait on it in
// turn. The run's status is read for the claim check.
constexpr std::string_view kLockClaim =
    "SELECT r.status FROM agent_runs r JOIN agent_run_dispatches d "
    "ON d.workspace_id = r.workspace_id AND d.agent_id = r.agent_id AND d.run_id = r.id "
    "WHERE r.workspace_id = $1::uuid AND r.agent_id = $2 AND r.id = $3 FOR UPDATE OF d";

// Replies to direct messages go out in message order, one at a time per session.
constexpr std::string_view kDirectMessageBlocked =
    "SELECT EXISTS (SELECT 1 FROM agent_runs me "
    "JOIN messages mm ON mm.workspace_id = me.workspace_id AND mm.id = me.dm_message_id "
    "JOIN agent_runs o ON o.workspace_id = me.workspace_id AND o.agent_id = me.agent_id "
    "AND o.session_id = me.session_id AND o.id <> me.id AND o.dm_message_id IS NOT NULL "
    "LEFT JOIN messages om ON om.workspace_id = o.workspace_id AND om.id = o.dm_message_id "
    "WHERE me.workspace_id = $1::uuid AND me.agent_id = $2 AND me.id = $3 "
    "AND (o.status = 'running' OR (o.status = 'queued' AND om.dm_sequence < mm.dm_sequence)))";

// Repeats the kClaimable guard, so a row that another worker claimed after the pending query
// changes zero rows. A successful claim counts the attempt and holds a 30-second lease.
const std::string kClaim = StrCat(
    "UPDATE agent_run_dispatches d SET status = 'dispatching', attempts = attempts + 1, "
    "lease_until = now() + interval '30 seconds', last_error = '', updated_at = now() "
    "WHERE d.workspace_id = $1::uuid AND d.agent_id = $2 AND d.run_id = $3 AND ",
    kClaimable);

// Changes only a row still in 'dispatching'. Because kClaimable admits 'dispatched', a live run's
// row comes due again one second later.
constexpr std::string_view kComplete =
    "UPDATE agent_run_dispatches SET status = 'dispatched', lease_until = NULL, last_error = '', "
    "next_attempt_at = now() + interval '1 second', updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3 AND status = 'dispatching'";

// A failed row is claimable again after two seconds, since kClaimable admits 'failed'.
constexpr std::string_view kFail =
    "UPDATE agent_run_dispatches SET status = 'failed', lease_until = NULL, last_error = $4, "
    "next_attempt_at = now() + interval '2 seconds', updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3 AND status = 'dispatching'";

// Only a row that is still claimable is pushed back, and its status stays as it was.
const std::string kDefer = StrCat(
    "UPDATE agent_run_dispatches d SET next_attempt_at = now() + interval '2 seconds' "
    "WHERE d.workspace_id = $1::uuid AND d.agent_id = $2 AND d.run_id = $3 AND ",
    kClaimable);

// Ends only a queued or running run and returns its columns for the failure event; an ended run
// changes zero rows.
const std::string kRejectRun = StrCat(
    "UPDATE agent_runs SET status = 'failed', output = 'null'::jsonb, "
    "error = jsonb_build_object('code', $4::text), completed_at = now(), version = version + 1 "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 "
    "AND status IN ('queued', 'running') RETURNING ",
    kAgentRunColumns);

constexpr std::string_view kRunStatus =
    "SELECT status FROM agent_runs WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3";

// A runtime status already recorded is kept; an empty one becomes 'rejected'. next_attempt_at is
// not touched.
constexpr std::string_view kRejectDispatch =
    "UPDATE agent_run_dispatches SET status = 'failed', lease_until = NULL, last_error = $4, "
    "runtime_status = CASE WHEN runtime_status = '' THEN 'rejected' ELSE runtime_status END, "
    "updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3 AND status = 'dispatching'";

// The project comes from the session, or else from the session's channel; a session without either
// gives ''.
constexpr std::string_view kSessionScope =
    "SELECT COALESCE(s.project_id, c.project_id, ''), COALESCE(s.channel_id, '') "
    "FROM agent_sessions s LEFT JOIN channels c ON c.workspace_id = s.workspace_id "
    "AND c.id = s.channel_id WHERE s.workspace_id = $1::uuid AND s.id = $2";

// Exactly one changed row is required. Zero means the row had left 'dispatching', for example when
// its lease lapsed and another claim took it; that is reported as ErrConflict.
Status ChangedOne(const Result<int64_t>& n, std::string_view what) {
  if (!n) return Fail(Classify(n.error()), what);
  if (*n != 1) return Fail(domain::ErrConflict, what);
  return qor::Ok();
}

// Ends the run as failed with {"code": code} and marks its claimed row; an ended run only
// has its row marked.
Status RejectRunDispatch(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                         std::string_view agent_id, std::string_view run_id,
                         std::string_view code) {
  // Serializable isolation keeps the run update, the status read and the dispatch mark consistent
  // with concurrent changes.
  auto tx =
      db.BeginEventMutation(ctx, workspace_id, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  auto rows = tx->Query(ctx, kRejectRun, {workspace_id, agent_id, run_id, code});
  if (!rows) return Fail(Classify(rows.error()), "reject agent run");
  std::optional<AgentRun> run;
  if (!rows->empty()) {
    auto scanned = ScanRun(rows->front());
    if (!scanned) return Fail(scanned.error(), "reject agent run");
    run = std::move(*scanned);
  } else {
    // The run update changed nothing. A run that has already ended is accepted and only its row is
    // marked; any other status is a conflict.
    auto status = tx->QueryRow(ctx, kRunStatus, {workspace_id, agent_id, run_id});
    if (!status) return Fail(Classify(status.error()), "reject agent run");
    const std::string_view s = status->Text(0);
    if (s != kRunStatusFailed && s != kRunStatusCancelled && s != kRunStatusSucceeded) {
      return Fail(domain::ErrConflict, "reject agent run");
    }
  }
  auto marked = tx->Exec(ctx, kRejectDispatch, {workspace_id, agent_id, run_id, code});
  if (!marked) return Fail(Classify(marked.error()), "reject agent run dispatch");
  // When this call ended the run, exactly one claimed row must be marked. Otherwise the call fails
  // before the commit, and no event is recorded.
  if (run) {
    if (*marked != 1) return Fail(domain::ErrConflict, "reject agent run dispatch");
    EventInput in = NewEventInput(kAgentRunFailed);
    // A run without a session scopes its event to the agent. A session run scopes it to the
    // session, with that session's project and channel.
    if (run->session_id.empty()) {
      in.scope_kind = "agent";
      in.scope_id = run->agent_id;
    } else {
      auto scope = tx->QueryRow(ctx, kSessionScope, {workspace_id, run->session_id});
      if (!scope) return Fail(Classify(scope.error()), "agent run session");
      in.scope_id = run->session_id;
      in.project_id = std::string(scope->Text(0));
      in.channel_id = std::string(scope->Text(1));
    }
    in.aggregate_id = run->id;
    in.aggregate_version = run->version;
    in.actor_user_id = run->actor_user_id;
    in.payload = AgentRunJson(*run);
    auto event = AppendEvent(ctx, *tx, workspace_id, in);
    if (!event) return Fail(event.error());
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "commit agent run reject");
  return qor::Ok();
}

}  // namespace

// The limit must be between 1 and kMaxAgentScheduleTickLimit. Rows come oldest first. A run
// qualifies while its creator is a member, or while a current member has asked it to stop, so a
// stop can still be carried out after the creator leaves.
Result<std::vector<PendingRunDispatch>> PostgresAgentScheduleRuns::PendingScheduledRunDispatches(
    const Ctx& ctx, int limit) {
  if (limit < 1 || limit > kMaxAgentScheduleTickLimit) return Fail(ErrInvalidAgentScheduleTick);
  auto rows = db_.pool().Query(ctx, kPending, {limit});
  if (!rows) return Fail(Classify(rows.error()), "pending agent run dispatches");
  std::vector<PendingRunDispatch> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto run = ScanRun(row);
    if (!run) return Fail(run.error(), "pending agent run dispatches");
    // Columns 18 and 19 come right after kAgentRunColumns in kPending. The agent_deleted flag lets
    // the caller reject the run instead of dispatching it.
    auto deleted = row.Get<bool>(18);
    if (!deleted) return Fail(deleted.error(), "pending agent run dispatches");
    PendingRunDispatch entry;
    entry.agent_deleted = *deleted;
    entry.dispatch.workflow_id = std::string(row.Text(19));
    entry.dispatch.actor_user_id = run->actor_user_id;
    entry.dispatch.run = std::move(*run);
    out.push_back(std::move(entry));
  }
  return out;
}

// Returns false, not an error, when the run has ended, is held back behind another direct-message
// reply, or the claim guard fails. The transaction commits in every case.
Result<bool> PostgresAgentScheduleRuns::ClaimRunDispatch(const Ctx& ctx,
                                                         std::string_view workspace_id,
                                                         std::string_view agent_id,
                                                         std::string_view run_id) {
  auto tx = db_.BeginEventMutation(ctx, workspace_id);
  if (!tx) return Fail(tx.error());
  auto row = tx->QueryRow(ctx, kLockClaim, {workspace_id, agent_id, run_id});
  if (!row) return Fail(Classify(row.error()), "claim agent run dispatch");
  const std::string_view status = row->Text(0);
  bool claimed = false;
  if (status == kRunStatusQueued || status == kRunStatusRunning) {
    // A direct-message reply waits while another reply run of the same session is running, or
    // while a queued one answers an earlier message (lower dm_sequence).
    auto blocked = tx->QueryRow(ctx, kDirectMessageBlocked, {workspace_id, agent_id, run_id});
    if (!blocked) return Fail(Classify(blocked.error()), "claim agent run dispatch");
    auto is_blocked = blocked->Get<bool>(0);
    if (!is_blocked) return Fail(is_blocked.error(), "claim agent run dispatch");
    if (!*is_blocked) {
      auto n = tx->Exec(ctx, kClaim, {workspace_id, agent_id, run_id});
      if (!n) return Fail(Classify(n.error()), "claim agent run dispatch");
      // Zero rows means the row was not due or was still under a live lease.
      claimed = *n == 1;
    }
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "commit agent run claim");
  return claimed;
}

Status PostgresAgentScheduleRuns::CompleteRunDispatch(const Ctx& ctx,
                                                      std::string_view workspace_id,
                                                      std::string_view agent_id,
                                                      std::string_view run_id) {
  return ChangedOne(db_.pool().Exec(ctx, kComplete, {workspace_id, agent_id, run_id}),
                    "complete agent run dispatch");
}

Status PostgresAgentScheduleRuns::FailRunDispatch(const Ctx& ctx, std::string_view workspace_id,
                                                  std::string_view agent_id,
                                                  std::string_view run_id,
                                                  const qor::Error& cause) {
  // A revoked authorization or a deleted agent ends the run for good instead of scheduling another
  // attempt.
  if (cause.Is(ErrAgentRunAuthorizationRevoked)) {
    return RejectRunDispatch(db_, ctx, workspace_id, agent_id, run_id, "authorization_revoked");
  }
  if (cause.Is(ErrAgentRunAgentDeleted)) {
    return RejectRunDispatch(db_, ctx, workspace_id, agent_id, run_id, "agent_deleted");
  }
  // A cut inside a character, or a NUL, would make the row itself unrecordable.
  std::string message =
      qor::text::SanitizeForStorage(cause.Message(), kMaxLastError, qor::text::CutUnit::kBytes);
  // An empty stored message is replaced so the failed row always carries some error text.
  if (message.empty()) message = "dispatch failed";
  return ChangedOne(db_.pool().Exec(ctx, kFail, {workspace_id, agent_id, run_id, message}),
                    "fail agent run dispatch");
}

Status PostgresAgentScheduleRuns::DeferRunDispatch(const Ctx& ctx, std::string_view workspace_id,
                                                   std::string_view agent_id,
                                                   std::string_view run_id) {
  // The changed-row count is not checked, so a row that is no longer claimable is left as it is
  // without an error.
  auto n = db_.pool().Exec(ctx, kDefer, {workspace_id, agent_id, run_id});
  if (!n) return Fail(Classify(n.error()), "defer agent run dispatch");
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
