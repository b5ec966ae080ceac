#pragma once
// Agent runs in the database: the create request, the control rule that says who may retry
// or stop a run, the reads, the create with its queue row, isolated session and steering,
// and the stop. Every function blocks on the database; errors are domain errors through
// Classify.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/agent_runs.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

class Postgres;

// The create request. Its JSON form is also what the idempotency record hashes, so the
// origin agent (set only by internal callers) takes no part in that comparison.
struct CreateRunInput {
  std::string session_id;
  std::string trigger_kind;
  std::string input;  // JSON text; empty when none was given
  std::string workflow_id;
  std::string retry_of_run_id;
  std::string origin_agent_id;  // no JSON form
};
// {"sessionId"?, "triggerKind", "input", "workflowId"?, "retryOfRunId"?}; ? = left out when
// empty; an empty input is written as null.
void WriteJson(qor::json::Writer& w, const CreateRunInput& in);
void DecodeJson(qor::json::ObjectReader& o, CreateRunInput& in);

// The stored (and replayed) answer of a stop.
struct StopRunResult {
  AgentRun run;
  bool stop_required = false;  // the runtime has to carry the stop out
};
// {"run", "stopRequired"}.
void WriteJson(qor::json::Writer& w, const StopRunResult& r);
void DecodeJson(qor::json::ObjectReader& o, StopRunResult& r);

// A run input or workflow definition as stored: "{}" for empty text or text that is not
// one JSON value.
std::string JsonOrEmptyObject(std::string_view input);

// An input of the template for the run: the run's session as scope, its id and version,
// the actor, and the run as payload.
EventInput RunEvent(const EventTemplate& t, const AgentRun& run, std::string_view actor);

// SessionAccessInTx in a short read-only transaction of its own.
Result<SessionAccess> SessionAccessOwnTx(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id, std::string_view agent_id,
                                         std::string_view session_id, std::string_view user_id,
                                         bool include_archived);

// Whether the user may retry or stop the run: owners and admins, the run's creator, and
// whoever may write in the run's (unarchived) session. A missing run or a user who is no
// workspace member is domain::ErrNotFound. Inside the caller's transaction.
Result<bool> RunControlInTx(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                            std::string_view agent_id, std::string_view run_id,
                            std::string_view user_id);
// The same decision in a short transaction of its own.
Result<bool> CanControlRun(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                           std::string_view agent_id, std::string_view run_id,
                           std::string_view user_id);

// The run when the user may read it: a run with a session needs read access to the session
// (archived ones included; the check's error unchanged, no read access forbidden); a run
// without one is readable by whoever reaches this call.
Result<AgentRun> Run(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                     std::string_view agent_id, std::string_view run_id, std::string_view user_id);

// Every run of the agent the user may read, newest first: runs without a session always, a
// run whose session check is not found left out, any other error of the check fails the
// list. One query, then one session check per run with a session.
Result<std::vector<AgentRun>> ListRuns(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view agent_id, std::string_view user_id);

// Idempotent under "agent-run.create:<agent>" with input as request (status 201): the guard
// of legacy automations for workflow and scheduled runs and retried chains holding one, the
// rules of direct-message sessions and of retries, write access to a named session, the run,
// its isolated session when none was named, the queue row, steering and "agent.run.created".
// The caller checked the trigger kind and the runtime's readiness.
Result<Created<AgentRun>> CreateRun(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id, std::string_view actor_user_id,
                                    const CreateRunInput& input, const Mutation& mutation);

// Inside a creating transaction: a run without a session gets "qor-run:<id>", titled
// "Run <id>", visible to the workspace, with the actor as its only participant (a non-member
// actor is forbidden), and "agent.session.created". run.session_id is set.
Status BindIsolatedRunSession(const Ctx& ctx, qor::pg::Tx& tx, AgentRun& run,
                              std::string_view actor_user_id);

// Inside a creating transaction: an input {"delivery": "steer"} stops the newest other
// active run of the session that was attempted and has no stop intent yet (the actor must
// control it, else forbidden) and points the new queue row at it. Other inputs do nothing.
Status FreezeRunSteering(const Ctx& ctx, qor::pg::Tx& tx, const AgentRun& run,
                         std::string_view actor_user_id);

// Idempotent under "agent-run.stop:<run>" with {"runId"} as request (status 200). A run the
// actor may not control is forbidden; a succeeded or failed one a conflict; a cancelled one
// comes back unchanged (stop required when its queue row was attempted). A queued run whose
// queue row holds no stored runtime request and no claim (row 'pending', or 'failed' without
// a live lease) is cancelled now with "agent.run.stopped"; any other run gets a stop intent
// by the actor on its queue row (missing row: not found) and needs the runtime's stop.
Result<StopRunResult> StopRun(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                              std::string_view agent_id, std::string_view run_id,
                              std::string_view actor_user_id, const Mutation& mutation);

}  // namespace keelhouse::collaboration
