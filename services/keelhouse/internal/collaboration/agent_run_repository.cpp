/*
 * Postgres-backed reads and writes of agent runs. Reads are filtered by the caller's session
 * access, and the run-control rule decides who may retry, steer or stop a run. Creation applies
 * the retry and direct-message rules, gives a session-less run its own session and records any
 * steering. Create and stop run their transaction bodies through db.Idempotent under an action key
 * and a request fingerprint. The bodies return the JSON answer with 201 or 200, which DecodeResult
 * turns back into a value. A successful create writes the run, its dispatch row for the run queue
 * and a created event together.
 */
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"

#include <optional>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/legacy_automations.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using qor::StrCat;

const std::string kSelectRun = StrCat("SELECT ", kAgentRunColumns,
                                      " FROM agent_runs WHERE workspace_id = $1::uuid "
                                      "AND agent_id = $2 AND id = $3");
// Row lock on the run, so concurrent stops of the same run handle it one at a time.
const std::string kLockRun = kSelectRun + " FOR UPDATE";

// Newest first, with the id as a tiebreak when creation times match.
const std::string kListRuns = StrCat("SELECT ", kAgentRunColumns,
                                     " FROM agent_runs WHERE workspace_id = $1::uuid "
                                     "AND agent_id = $2 ORDER BY created_at DESC, id");

// Joins the caller's own membership, giving the run's session id, whether the caller created the
// run, and the caller's collaboration role.
constexpr std::string_view kRunControl =
    "SELECT COALESCE(r.session_id, ''), COALESCE(r.created_by = $4::uuid, false), "
    "m.collaboration_role FROM agent_runs r "
    "JOIN workspace_memberships m ON m.workspace_id = r.workspace_id AND m.user_id = $4::uuid "
    "WHERE r.workspace_id = $1::uuid AND r.agent_id = $2 AND r.id = $3";

constexpr std::string_view kDMSession =
    "SELECT EXISTS (SELECT 1 FROM conversations WHERE workspace_id = $1::uuid "
    "AND agent_session_id = $2)";

// The retried run must belong to the same session and have been created by the same person; its
// dm_message_id, or '', is the message the retry would answer.
constexpr std::string_view kDMRetrySource =
    "SELECT COALESCE(dm_message_id, '') FROM agent_runs WHERE workspace_id = $1::uuid "
    "AND agent_id = $2 AND session_id = $3 AND id = $4 AND created_by = $5::uuid";

// A message counts as answered while any run of it is queued, running or succeeded; failed and
// cancelled runs do not count.
constexpr std::string_view kDMMessageAnswered =
    "SELECT EXISTS (SELECT 1 FROM agent_runs WHERE workspace_id = $1::uuid "
    "AND dm_message_id = $2 AND status IN ('queued', 'running', 'succeeded'))";

// UNION (not UNION ALL) ends the walk on a cycle.
constexpr std::string_view kChainHasAutomation =
    "WITH RECURSIVE chain (id, retry_of_run_id, trigger_kind) AS ("
    "SELECT id, retry_of_run_id, trigger_kind FROM agent_runs "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 "
    "UNION SELECT r.id, r.retry_of_run_id, r.trigger_kind FROM agent_runs r "
    "JOIN chain c ON r.id = c.retry_of_run_id "
    "WHERE r.workspace_id = $1::uuid AND r.agent_id = $2) "
    "SELECT EXISTS (SELECT 1 FROM chain WHERE trigger_kind IN ('workflow', 'scheduled'))";

// Empty session, retry and origin ids are stored as NULL through NULLIF.
const std::string kInsertRun = StrCat(
    "INSERT INTO agent_runs (workspace_id, agent_id, session_id, trigger_kind, input, "
    "created_by, retry_of_run_id, origin_agent_id) VALUES ($1::uuid, $2, NULLIF($3, ''), "
    "$4, $5::jsonb, $6::uuid, NULLIF($7, ''), NULLIF($8, '')) RETURNING ",
    kAgentRunColumns);

// The isolated session's id is the run id with a "qor-run:" prefix, so one run can own only one
// such session.
const std::string kInsertRunSession = StrCat(
    "INSERT INTO agent_sessions AS s (id, workspace_id, agent_id, title, visibility, "
    "created_by) VALUES ('qor-run:' || $3, $1::uuid, $2, 'Run ' || $3, 'workspace', "
    "$4::uuid) RETURNING ",
    kSessionColumns);

// Inserts the participant only if the actor is a workspace member; zero rows means they are not.
constexpr std::string_view kInsertRunParticipant =
    "INSERT INTO agent_session_participants (workspace_id, session_id, user_id) "
    "SELECT $1::uuid, $2, $3::uuid FROM workspace_memberships "
    "WHERE workspace_id = $1::uuid AND user_id = $3::uuid";

// Binds only while the run has no session.
constexpr std::string_view kSetRunSession =
    "UPDATE agent_runs SET session_id = $3 WHERE workspace_id = $1::uuid AND id = $2 "
    "AND session_id IS NULL";

// One statement both gives the new run the message and points the message at the new run.
constexpr std::string_view kTakeOverDMMessage =
    "WITH run AS (UPDATE agent_runs SET dm_message_id = $3 "
    "WHERE workspace_id = $1::uuid AND id = $2) "
    "UPDATE messages SET agent_run_id = $2 WHERE workspace_id = $1::uuid AND id = $3";

constexpr std::string_view kAgentRunRepositoryInsertDispatch =
    "INSERT INTO agent_run_dispatches (workspace_id, run_id, agent_id) VALUES ($1::uuid, $2, $3)";

// Picks the most recently started other live run in the session that is running or has been
// attempted at least once and has no stop pending. Both its rows are locked.
constexpr std::string_view kSteerTarget =
    "SELECT r.id FROM agent_runs r JOIN agent_run_dispatches d "
    "ON d.workspace_id = r.workspace_id AND d.agent_id = r.agent_id AND d.run_id = r.id "
    "WHERE r.workspace_id = $1::uuid AND r.agent_id = $2 AND r.session_id = $3 AND r.id <> $4 "
    "AND r.status IN ('queued', 'running') AND (r.status = 'running' OR d.attempts > 0) "
    "AND NOT d.stop_requested "
    "ORDER BY r.started_at DESC NULLS LAST, r.created_at DESC, r.id DESC LIMIT 1 "
    "FOR UPDATE OF r, d";

// Setting next_attempt_at to now makes the row due at once, so the queue can carry out the stop
// without waiting.
constexpr std::string_view kRequestStop =
    "UPDATE agent_run_dispatches SET stop_requested = true, stop_requested_by = $4::uuid, "
    "next_attempt_at = now(), updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3";

constexpr std::string_view kSetSteerRun =
    "UPDATE agent_run_dispatches SET steer_run_id = $4 "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3";

// A run without a dispatch row counts as 0 attempts.
constexpr std::string_view kDispatchAttempts =
    "SELECT COALESCE((SELECT attempts FROM agent_run_dispatches WHERE workspace_id = $1::uuid "
    "AND agent_id = $2 AND run_id = $3), 0)";

// Returns the dispatch status, whether a runtime request was never stored, and whether a lease is
// still live (false when there is none).
constexpr std::string_view kLockDispatch =
    "SELECT status, runtime_request IS NULL, COALESCE(lease_until > now(), false) "
    "FROM agent_run_dispatches WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3 "
    "FOR UPDATE";

const std::string kCancelRun = StrCat(
    "UPDATE agent_runs SET status = 'cancelled', completed_at = now(), "
    "version = version + 1 WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 "
    "RETURNING ",
    kAgentRunColumns);

constexpr std::string_view kCancelDispatch =
    "UPDATE agent_run_dispatches SET status = 'cancelled', lease_until = NULL, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3";

Result<AgentRun> OneRun(const Result<qor::pg::Row>& row, std::string_view what) {
  if (!row) return Fail(Classify(row.error()), what);
  auto run = ScanRun(*row);
  if (!run) return Fail(run.error(), what);
  return std::move(*run);
}

// Reads column 0 of a single-row EXISTS query as a bool.
Result<bool> Flag(const Result<qor::pg::Row>& row, std::string_view what) {
  if (!row) return Fail(Classify(row.error()), what);
  auto v = row->Get<bool>(0);
  if (!v) return Fail(v.error(), what);
  return *v;
}

// Only checks for a database error; the changed-row count is ignored.
Status Executed(const Result<int64_t>& n, std::string_view what) {
  if (!n) return Fail(Classify(n.error()), what);
  return qor::Ok();
}

// The direct-message rule of a create in a session bound to an agent conversation: only a
// retry by the same person of a reply run whose message has no other live or answered run.
// Returns the message id the new run takes over, or empty outside such sessions.
Result<std::string> DirectMessageRetry(const Ctx& ctx, qor::pg::Tx& tx,
                                       std::string_view workspace_id, std::string_view agent_id,
                                       std::string_view session_id, const CreateRunInput& input,
                                       std::string_view actor) {
  auto bound = Flag(tx.QueryRow(ctx, kDMSession, {workspace_id, session_id}), "dm session");
  if (!bound) return Fail(bound.error());
  // A session not bound to an agent conversation has no direct-message rule, so '' is returned and
  // the create goes on normally.
  if (!*bound) return std::string();
  if (input.retry_of_run_id.empty()) {
    return Fail(domain::ErrConflict, "runs of an agent direct message are its replies");
  }
  auto source = tx.QueryRow(ctx, kDMRetrySource,
                            {workspace_id, agent_id, session_id, input.retry_of_run_id, actor});
  if (!source) return Fail(Classify(source.error()), "dm retry source");
  std::string message_id(source->Text(0));
  if (message_id.empty()) return Fail(domain::ErrConflict, "dm retry: no direct message");
  auto answered =
      Flag(tx.QueryRow(ctx, kDMMessageAnswered, {workspace_id, message_id}), "dm retry");
  if (!answered) return Fail(answered.error());
  if (*answered) return Fail(domain::ErrConflict, "dm retry: the message has a run");
  return message_id;
}

// Admits a retry only if the actor may control the retried run and that run failed or was
// cancelled. If any run in its retry chain was automated, legacy automations must also be allowed
// for the agent.
Status AdmitRetry(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                  std::string_view agent_id, std::string_view retry_of, std::string_view actor) {
  auto automated = Flag(tx.QueryRow(ctx, kChainHasAutomation, {workspace_id, agent_id, retry_of}),
                        "retry chain");
  if (!automated) return Fail(automated.error());
  if (*automated) {
    if (Status s = RequireLegacyAutomations(ctx, tx, workspace_id, agent_id); !s) return s;
  }
  auto allowed = RunControlInTx(ctx, tx, workspace_id, agent_id, retry_of, actor);
  if (!allowed) return Fail(allowed.error());
  if (!*allowed) return Fail(domain::ErrForbidden, "retry run");
  auto source =
      OneRun(tx.QueryRow(ctx, kSelectRun, {workspace_id, agent_id, retry_of}), "retried run");
  if (!source) return Fail(source.error());
  if (source->status != kRunStatusFailed && source->status != kRunStatusCancelled) {
    return Fail(domain::ErrConflict, "only failed or cancelled runs are retried");
  }
  return qor::Ok();
}

// Repeated members keep the last value, so {"delivery":"queue","delivery":"steer"} steers. Invalid
// JSON or a non-object never steers.
bool SteersDelivery(std::string_view input) {
  auto v = qor::json::Parse(input, {.repeated_members = qor::json::RepeatedMembers::kLastWins});
  if (!v || !v->is_object()) return false;
  const qor::json::Value* delivery = v->Find("delivery");
  return delivery != nullptr && delivery->is_string() && delivery->string_value() == "steer";
}

}  // namespace

// Scopes the event to the run's session; the caller sets the project and channel, or replaces the
// scope.
EventInput RunEvent(const EventTemplate& t, const AgentRun& run, std::string_view actor) {
  EventInput in = NewEventInput(t);
  in.scope_id = run.session_id;
  in.aggregate_id = run.id;
  in.aggregate_version = run.version;
  in.actor_user_id = std::string(actor);
  in.payload = AgentRunJson(run);
  return in;
}

// origin_agent_id is never written, so requests that differ only in origin share one idempotency
// fingerprint.
void WriteJson(qor::json::Writer& w, const CreateRunInput& in) {
  w.BeginObject();
  if (!in.session_id.empty()) w.Key("sessionId").String(in.session_id);
  w.Key("triggerKind").String(in.trigger_kind);
  w.Key("input");
  if (in.input.empty()) {
    w.Null();
  } else {
    w.Raw(in.input);
  }
  if (!in.workflow_id.empty()) w.Key("workflowId").String(in.workflow_id);
  if (!in.retry_of_run_id.empty()) w.Key("retryOfRunId").String(in.retry_of_run_id);
  w.EndObject();
}

// The input member is kept as its raw JSON text; originAgentId is not read here.
void DecodeJson(qor::json::ObjectReader& o, CreateRunInput& in) {
  qor::json::Raw input;
  o.Field("sessionId", in.session_id);
  o.Field("triggerKind", in.trigger_kind);
  o.Field("input", input);
  o.Field("workflowId", in.workflow_id);
  o.Field("retryOfRunId", in.retry_of_run_id);
  in.input = input.text;
}

void WriteJson(qor::json::Writer& w, const StopRunResult& r) {
  w.BeginObject();
  w.Key("run");
  WriteJson(w, r.run);
  w.Key("stopRequired").Bool(r.stop_required);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, StopRunResult& r) {
  o.Field("run", r.run);
  o.Field("stopRequired", r.stop_required);
}

// Empty or unparsable text becomes "{}"; any other valid JSON is returned unchanged, for example
// "[1]".
std::string JsonOrEmptyObject(std::string_view text) {
  if (text.empty()) return "{}";
  auto v = qor::json::Parse(text, {.repeated_members = qor::json::RepeatedMembers::kLastWins});
  return v ? std::string(text) : std::string("{}");
}

// Runs the session access check in its own read-only transaction.
Result<SessionAccess> SessionAccessOwnTx(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id, std::string_view agent_id,
                                         std::string_view session_id, std::string_view user_id,
                                         bool include_archived) {
  auto tx = db.pool().Begin(ctx, {.access = qor::pg::AccessMode::kReadOnly});
  if (!tx) return Fail(Classify(tx.error()), "session access");
  auto access =
      SessionAccessInTx(ctx, *tx, workspace_id, agent_id, session_id, user_id, include_archived);
  if (!access) return Fail(access.error());
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "session access");
  return access;
}

// Owners and admins may always control a run, and its creator may too. Anyone else needs write
// access to the run's session, and a run without a session allows nobody else.
Result<bool> RunControlInTx(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                            std::string_view agent_id, std::string_view run_id,
                            std::string_view user_id) {
  auto row = tx.QueryRow(ctx, kRunControl, {workspace_id, agent_id, run_id, user_id});
  if (!row) return Fail(Classify(row.error()), "run control");
  const std::string session_id(row->Text(0));
  auto creator = row->Get<bool>(1);
  if (!creator) return Fail(creator.error(), "run control");
  const std::string_view role = row->Text(2);
  if (role == kWorkspaceRoleOwner || role == kWorkspaceRoleAdmin) return true;
  if (*creator) return true;
  if (session_id.empty()) return false;
  auto access = SessionAccessInTx(ctx, tx, workspace_id, agent_id, session_id, user_id, false);
  if (!access) {
    // An archived or unreachable session grants nothing.
    if (access.error().Is(domain::ErrNotFound)) return false;
    return Fail(access.error());
  }
  return access->can_write;
}

Result<bool> CanControlRun(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                           std::string_view agent_id, std::string_view run_id,
                           std::string_view user_id) {
  auto tx = db.pool().Begin(ctx);
  if (!tx) return Fail(Classify(tx.error()), "run control");
  auto allowed = RunControlInTx(ctx, *tx, workspace_id, agent_id, run_id, user_id);
  if (!allowed) return Fail(allowed.error());
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "run control");
  return *allowed;
}

// A run without a session is returned without an access check. Archived sessions still count for
// reading.
Result<AgentRun> Run(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                     std::string_view agent_id, std::string_view run_id, std::string_view user_id) {
  auto run =
      OneRun(db.pool().QueryRow(ctx, kSelectRun, {workspace_id, agent_id, run_id}), "read run");
  if (!run) return Fail(run.error());
  if (run->session_id.empty()) return run;
  auto access = SessionAccessOwnTx(db, ctx, workspace_id, agent_id, run->session_id, user_id, true);
  if (!access) return Fail(access.error());
  if (!access->can_read) return Fail(domain::ErrForbidden, "read run");
  return run;
}

// Runs whose session is missing or unreadable for the user are left out rather than failing the
// list. Each session-bound run checks access in a separate read-only transaction.
Result<std::vector<AgentRun>> ListRuns(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view agent_id, std::string_view user_id) {
  auto rows = db.pool().Query(ctx, kListRuns, {workspace_id, agent_id});
  if (!rows) return Fail(Classify(rows.error()), "list runs");
  std::vector<AgentRun> out;
  for (const qor::pg::Row& row : *rows) {
    auto run = ScanRun(row);
    if (!run) return Fail(run.error(), "list runs");
    if (!run->session_id.empty()) {
      auto access =
          SessionAccessOwnTx(db, ctx, workspace_id, agent_id, run->session_id, user_id, true);
      if (!access) {
        if (access.error().Is(domain::ErrNotFound)) continue;
        return Fail(access.error());
      }
      if (!access->can_read) continue;
    }
    out.push_back(std::move(*run));
  }
  return out;
}

// Gives a run created without a session a new session of its own, with the actor as its only
// participant, and records the session-created event. A run that already has a session is left as
// it is.
Status BindIsolatedRunSession(const Ctx& ctx, qor::pg::Tx& tx, AgentRun& run,
                              std::string_view actor_user_id) {
  if (!run.session_id.empty()) return qor::Ok();
  auto row =
      tx.QueryRow(ctx, kInsertRunSession, {run.workspace_id, run.agent_id, run.id, actor_user_id});
  if (!row) return Fail(Classify(row.error()), "insert run session");
  auto session = ScanSession(*row);
  if (!session) return Fail(session.error());
  auto n = tx.Exec(ctx, kInsertRunParticipant, {run.workspace_id, session->id, actor_user_id});
  if (!n) return Fail(Classify(n.error()), "insert run session participant");
  // Zero inserted participants means the actor is not a member, and the create fails as forbidden.
  if (*n != 1) return Fail(domain::ErrForbidden, "run session: the actor is no member");
  session->participant_ids = {std::string(actor_user_id)};
  if (Status s = Executed(tx.Exec(ctx, kSetRunSession, {run.workspace_id, run.id, session->id}),
                          "bind run session");
      !s) {
    return s;
  }
  run.session_id = session->id;
  EventInput in = NewEventInput(kAgentSessionCreated);
  in.scope_id = session->id;
  in.aggregate_id = session->id;
  in.aggregate_version = session->version;
  in.actor_user_id = std::string(actor_user_id);
  in.payload = EncodeRecord(*session);
  auto event = AppendEvent(ctx, tx, run.workspace_id, in);
  if (!event) return Fail(event.error());
  return qor::Ok();
}

// When a session run's input asks for steer delivery, the target run gets a stop intent from the
// actor, and the new run's dispatch row records the target in steer_run_id. A run that has just
// been given its own session finds no target, since that session holds no other run.
Status FreezeRunSteering(const Ctx& ctx, qor::pg::Tx& tx, const AgentRun& run,
                         std::string_view actor_user_id) {
  if (run.session_id.empty() || !SteersDelivery(run.input)) return qor::Ok();
  auto rows = tx.Query(ctx, kSteerTarget, {run.workspace_id, run.agent_id, run.session_id, run.id});
  if (!rows) return Fail(Classify(rows.error()), "steer target");
  if (rows->empty()) return qor::Ok();
  const std::string steered(rows->front().Text(0));
  auto allowed = RunControlInTx(ctx, tx, run.workspace_id, run.agent_id, steered, actor_user_id);
  if (!allowed) return Fail(allowed.error());
  if (!*allowed) return Fail(domain::ErrForbidden, "steer run");
  if (Status s = Executed(
          tx.Exec(ctx, kRequestStop, {run.workspace_id, run.agent_id, steered, actor_user_id}),
          "steer: stop intent");
      !s) {
    return s;
  }
  return Executed(tx.Exec(ctx, kSetSteerRun, {run.workspace_id, run.agent_id, run.id, steered}),
                  "steer: queue row");
}

// The trigger defaults to "manual", and the session and retry ids are trimmed. The idempotency key
// is scoped per agent as "agent-run.create:<agent>".
Result<Created<AgentRun>> CreateRun(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id, std::string_view actor_user_id,
                                    const CreateRunInput& input, const Mutation& mutation) {
  const std::string ws(workspace_id);
  const std::string actor(actor_user_id);
  const std::string session_id(qor::text::TrimSpace(input.session_id));
  const std::string retry_of(qor::text::TrimSpace(input.retry_of_run_id));
  const std::string trigger = input.trigger_kind.empty() ? "manual" : input.trigger_kind;
  auto body = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    // Workflow and scheduled triggers are admitted only when legacy automations are allowed for
    // the agent.
    if (trigger == "workflow" || trigger == "scheduled") {
      if (Status s = RequireLegacyAutomations(ctx, tx, ws, agent_id); !s) return Fail(s.error());
    }
    std::string dm_message_id;
    if (!session_id.empty()) {
      // The direct-message check sees the trimmed retry id, so " r " and "r" resolve the same
      // source run.
      CreateRunInput trimmed = input;
      trimmed.retry_of_run_id = retry_of;
      auto dm = DirectMessageRetry(ctx, tx, ws, agent_id, session_id, trimmed, actor);
      if (!dm) return Fail(dm.error());
      dm_message_id = std::move(*dm);
    }
    if (!retry_of.empty()) {
      if (Status s = AdmitRetry(ctx, tx, ws, agent_id, retry_of, actor); !s) {
        return Fail(s.error());
      }
    }
    std::string project_id;
    std::string channel_id;
    // A run in an existing session needs write access to it. The session's project and channel go
    // on the created event.
    if (!session_id.empty()) {
      auto access = SessionAccessInTx(ctx, tx, ws, agent_id, session_id, actor, false);
      if (!access) return Fail(access.error());
      if (!access->can_write) return Fail(domain::ErrForbidden, "run session not writable");
      project_id = access->session.project_id;
      channel_id = access->session.channel_id;
    }
    auto run = OneRun(
        tx.QueryRow(ctx, kInsertRun,
                    {ws, agent_id, session_id, trigger, JsonOrEmptyObject(input.input), actor,
                     retry_of, std::string(qor::text::TrimSpace(input.origin_agent_id))}),
        "insert run");
    if (!run) return Fail(run.error());
    // Must follow the insert, because the isolated session's id is built from the new run id.
    if (Status s = BindIsolatedRunSession(ctx, tx, *run, actor); !s) return Fail(s.error());
    if (!dm_message_id.empty()) {
      if (Status s = Executed(tx.Exec(ctx, kTakeOverDMMessage, {ws, run->id, dm_message_id}),
                              "dm retry: take over the message");
          !s) {
        return Fail(s.error());
      }
    }
    // The dispatch row is inserted before steering, because kSetSteerRun updates this row and a
    // missing row would change nothing without an error.
    if (Status s =
            Executed(tx.Exec(ctx, kAgentRunRepositoryInsertDispatch, {ws, run->id, agent_id}),
                     "insert run dispatch");
        !s) {
      return Fail(s.error());
    }
    if (Status s = FreezeRunSteering(ctx, tx, *run, actor); !s) return Fail(s.error());
    EventInput in = RunEvent(kAgentRunCreated, *run, actor);
    in.project_id = project_id;
    in.channel_id = channel_id;
    auto event = AppendEvent(ctx, tx, ws, in);
    if (!event) return Fail(event.error());
    // 201 marks a new run; the answer saved under the idempotency key is the run's JSON.
    return std::pair<std::string, int>(AgentRunJson(*run), 201);
  };
  CreateRunInput request = input;
  // The stored fingerprint uses the same normalized input as the insert, so an empty input and
  // "{}" count as the same request.
  request.input = JsonOrEmptyObject(input.input);
  auto answer = db.Idempotent(ctx, ws, actor, StrCat("agent-run.create:", agent_id),
                              mutation.idempotency_key, EncodeRecord(request), body);
  return DecodeResult<AgentRun>(answer);
}

// Stopping a run follows one of three paths. A run that is still queued and unclaimed is cancelled
// here. Any other live run gets a stop intent that the queue carries out, and a run that has
// already been cancelled is answered again without changes. stop_required tells the caller whether
// a stop still has to reach the runtime.
Result<StopRunResult> StopRun(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                              std::string_view agent_id, std::string_view run_id,
                              std::string_view actor_user_id, const Mutation& mutation) {
  const std::string ws(workspace_id);
  auto body = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    auto allowed = RunControlInTx(ctx, tx, ws, agent_id, run_id, actor_user_id);
    if (!allowed) return Fail(allowed.error());
    if (!*allowed) return Fail(domain::ErrForbidden, "stop run");
    auto run = OneRun(tx.QueryRow(ctx, kLockRun, {ws, agent_id, run_id}), "lock run");
    if (!run) return Fail(run.error());
    StopRunResult result;
    // A repeat stop of a cancelled run reports stop_required only if its dispatch was ever
    // attempted.
    if (run->status == kRunStatusCancelled) {
      auto row = tx.QueryRow(ctx, kDispatchAttempts, {ws, agent_id, run_id});
      if (!row) return Fail(Classify(row.error()), "run attempts");
      auto attempts = row->Get<int64_t>(0);
      if (!attempts) return Fail(attempts.error(), "run attempts");
      result.run = std::move(*run);
      result.stop_required = *attempts > 0;
      return std::pair<std::string, int>(EncodeRecord(result), 200);
    }
    if (run->status == kRunStatusSucceeded || run->status == kRunStatusFailed) {
      return Fail(domain::ErrConflict, "the run has finished");
    }
    auto row = tx.QueryRow(ctx, kLockDispatch, {ws, agent_id, run_id});
    if (!row) return Fail(Classify(row.error()), "lock run dispatch");
    const std::string status(row->Text(0));
    auto never_requested = row->Get<bool>(1);
    auto leased = row->Get<bool>(2);
    // A bool that cannot be read means a NULL or malformed row, which is reported as an internal
    // error instead of guessed.
    if (!never_requested || !leased) {
      return Fail(qor::ErrorKind::kInternal, "lock run dispatch: malformed row");
    }
    // Only a row that no claim holds and whose run the runtime was never asked for is
    // cancelled here: a row that failed before that has nobody left to carry a stop out,
    // while a request already stored may be at the runtime now.
    const bool unclaimed =
        *never_requested && (status == "pending" || (status == "failed" && !*leased));
    // A running run, or a queued one that is claimed or already sent, is left unchanged apart from
    // the stop intent recorded on its dispatch row.
    if (run->status != kRunStatusQueued || !unclaimed) {
      if (Status s = Executed(tx.Exec(ctx, kRequestStop, {ws, agent_id, run_id, actor_user_id}),
                              "stop intent");
          !s) {
        return Fail(s.error());
      }
      result.run = std::move(*run);
      result.stop_required = true;
      return std::pair<std::string, int>(EncodeRecord(result), 200);
    }
    // The run is cancelled and its dispatch row closed in the same transaction, and the stopped
    // event is scoped to the agent.
    auto cancelled = OneRun(tx.QueryRow(ctx, kCancelRun, {ws, agent_id, run_id}), "cancel run");
    if (!cancelled) return Fail(cancelled.error());
    if (Status s =
            Executed(tx.Exec(ctx, kCancelDispatch, {ws, agent_id, run_id}), "cancel run dispatch");
        !s) {
      return Fail(s.error());
    }
    EventInput in = RunEvent(kAgentRunStopped, *cancelled, actor_user_id);
    in.scope_kind = "agent";
    in.scope_id = std::string(agent_id);
    auto event = AppendEvent(ctx, tx, ws, in);
    if (!event) return Fail(event.error());
    result.run = std::move(*cancelled);
    return std::pair<std::string, int>(EncodeRecord(result), 200);
  };
  std::string request;
  qor::json::Writer w(request);
  // The fingerprint holds only the run id, and the key is scoped per run as
  // "agent-run.stop:<run>".
  w.BeginObject().Key("runId").String(run_id).EndObject();
  auto answer = db.Idempotent(ctx, ws, actor_user_id, StrCat("agent-run.stop:", run_id),
                              mutation.idempotency_key, request, body);
  auto decoded = DecodeResult<StopRunResult>(answer);
  if (!decoded) return Fail(decoded.error());
  return std::move(decoded->value);
}

}  // namespace keelhouse::collaboration
