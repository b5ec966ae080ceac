// A run's runtime scope and the status changes that start and end it.

#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/token.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/agent_mentions.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_runtime.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/domain/role.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using qor::StrCat;

// Both parameters are cast to uuid in the query, which is why ActorRole checks the user id's form
// first.
constexpr std::string_view kRuntimeCompletionMemberRole =
    "SELECT collaboration_role FROM workspace_memberships "
    "WHERE workspace_id = $1::uuid AND user_id = $2::uuid";

// COALESCE turns a channel with no project into ''. An archived or missing channel returns no row,
// and the scope then fails.
constexpr std::string_view kRuntimeCompletionChannelProject =
    "SELECT COALESCE(project_id, '') FROM channels "
    "WHERE workspace_id = $1::uuid AND id = $2 AND NOT archived";

// The row lock is held until commit, so two concurrent start calls for one run take their turns
// and only one sees "queued".
constexpr std::string_view kLockRunStatus =
    "SELECT status FROM agent_runs WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 "
    "FOR UPDATE";

// COALESCE keeps an earlier started_at. version grows by one on each change.
const std::string kMarkStarted = StrCat(
    "UPDATE agent_runs SET status = 'running', started_at = COALESCE(started_at, now()), "
    "version = version + 1 WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 "
    "RETURNING ",
    kAgentRunColumns);

const std::string kRuntimeCompletionLockRun =
    StrCat("SELECT ", kAgentRunColumns,
           " FROM agent_runs WHERE workspace_id = $1::uuid "
           "AND agent_id = $2 AND id = $3 FOR UPDATE");

// The status guard makes an already ended run return no rows instead of being overwritten.
const std::string kCompleteRun = StrCat(
    "UPDATE agent_runs SET status = $4, output = $5::jsonb, error = $6::jsonb, "
    "completed_at = now(), version = version + 1 "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 "
    "AND status IN ('queued', 'running') RETURNING ",
    kAgentRunColumns);

// Whether a successful end of the run posts its answer somewhere: into its direct-message
// conversation, or into the live thread of the message that summoned it.
constexpr std::string_view kAnswerPosted =
    "SELECT EXISTS (SELECT 1 FROM conversations WHERE workspace_id = $1::uuid "
    "AND agent_session_id = NULLIF($2, '')) OR ($3 AND EXISTS (SELECT 1 FROM messages "
    "WHERE workspace_id = $1::uuid AND id = $4 AND deleted_at IS NULL))";

// A UUID in either letter case is accepted.
bool UserUUID(std::string_view id) {
  return qor::crypto::IsUuidText(id, {.letter_case = qor::crypto::UuidRule::Case::kEither});
}

// The actor's workspace role: not a member, not found; not one of the six, forbidden.
Result<std::string> ActorRole(const Ctx& ctx, qor::pg::Querier& q, std::string_view workspace_id,
                              std::string_view actor_user_id) {
  // A malformed id reads as not found instead of reaching the query and failing there.
  if (!UserUUID(actor_user_id)) return Fail(domain::ErrNotFound, "run actor");
  auto row = q.QueryRow(ctx, kRuntimeCompletionMemberRole, {workspace_id, actor_user_id});
  if (!row) return Fail(Classify(row.error()), "run actor membership");
  std::string role(row->Text(0));
  if (!domain::Role(role).Valid()) return Fail(domain::ErrForbidden, "run actor role");
  return role;
}

// A run without a session is scoped to its agent. The project and channel come from the resolved
// scope and stay empty when there is no session.
EventInput RunStatusEvent(const EventTemplate& t, const AgentRun& run, std::string_view actor,
                          const AgentRunRuntimeScope& scope) {
  EventInput in = RunEvent(t, run, actor);
  if (run.session_id.empty()) {
    in.scope_kind = "agent";
    in.scope_id = run.agent_id;
  }
  in.project_id = scope.project_id;
  in.channel_id = scope.channel_id;
  return in;
}

// The end a run takes when its answer cannot be posted where it was asked for.
AgentRunResult InvalidAnswer(const AgentRunResult& result) {
  // The output is copied over, so it is still stored when the run is marked failed.
  AgentRunResult out = result;
  out.failed = true;
  out.error = "{\"code\":\"agent_response_invalid\"}";
  return out;
}

}  // namespace

// A session id that is blank after trimming needs only the actor's role, read without a
// transaction, and leaves the project and channel empty. Otherwise a serializable transaction
// checks that the session is writable, takes its project (or its channel's project), reads the
// role and commits.
Result<AgentRunRuntimeScope> PostgresAgentRunRuntime::ResolveAgentRunRuntimeScope(
    const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view session_id, std::string_view actor_user_id) {
  AgentRunRuntimeScope scope;
  if (qor::text::TrimSpace(session_id).empty()) {
    auto role = ActorRole(ctx, db_.pool(), workspace_id, actor_user_id);
    if (!role) return Fail(role.error());
    scope.actor_role = std::move(*role);
    return scope;
  }
  // Checked before a transaction is opened, so a malformed actor id costs no transaction.
  if (!UserUUID(actor_user_id)) return Fail(domain::ErrNotFound, "run actor");
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(Classify(tx.error()), "begin run scope");
  auto access =
      SessionAccessInTx(ctx, *tx, workspace_id, agent_id, session_id, actor_user_id, false);
  if (!access) return Fail(access.error());
  if (!access->can_write) return Fail(domain::ErrForbidden, "run session not writable");
  scope.project_id = access->session.project_id;
  scope.channel_id = access->session.channel_id;
  // A session that sits in a channel but names no project takes the channel's project.
  if (scope.project_id.empty() && !scope.channel_id.empty()) {
    auto channel =
        tx->QueryRow(ctx, kRuntimeCompletionChannelProject, {workspace_id, scope.channel_id});
    if (!channel) return Fail(Classify(channel.error()), "run session channel");
    scope.project_id = std::string(channel->Text(0));
  }
  auto role = ActorRole(ctx, *tx, workspace_id, actor_user_id);
  if (!role) return Fail(role.error());
  scope.actor_role = std::move(*role);
  if (qor::Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "commit run scope");
  return scope;
}

// Only a queued run changes and emits an event. A running or ended run commits with no change, so
// a repeated start is harmless. The update and the event share one transaction, so both commit or
// neither does.
Status PostgresAgentRunRuntime::MarkAgentRunStarted(const Ctx& ctx, std::string_view workspace_id,
                                                    std::string_view agent_id,
                                                    std::string_view run_id,
                                                    std::string_view actor_user_id,
                                                    const AgentRunRuntimeScope& scope) {
  auto tx =
      db_.BeginEventMutation(ctx, workspace_id, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  auto status = tx->QueryRow(ctx, kLockRunStatus, {workspace_id, agent_id, run_id});
  if (!status) return Fail(Classify(status.error()), "mark agent run started");
  if (status->Text(0) == kRunStatusQueued) {
    auto row = tx->QueryRow(ctx, kMarkStarted, {workspace_id, agent_id, run_id});
    if (!row) return Fail(Classify(row.error()), "mark agent run started");
    auto run = ScanRun(*row);
    if (!run) return Fail(run.error());
    auto event =
        AppendEvent(ctx, *tx, workspace_id, RunStatusEvent(kAgentRunStarted, *run, actor_user_id, scope));
    if (!event) return Fail(event.error());
  }
  if (qor::Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "commit run start");
  return qor::Ok();
}

Status PostgresAgentRunRuntime::CompleteAgentRun(const Ctx& ctx, std::string_view workspace_id,
                                                 std::string_view agent_id,
                                                 std::string_view run_id,
                                                 std::string_view actor_user_id,
                                                 const AgentRunRuntimeScope& scope,
                                                 const AgentRunResult& given) {
  // The output and error are checked before any transaction is opened, so an invalid result
  // changes nothing.
  if (!ValidRuntimeJSON(given.output) || !ValidRuntimeJSON(given.error)) {
    return Fail(qor::ErrorKind::kInvalidArgument, "agent runtime result is not valid JSON");
  }
  auto tx =
      db_.BeginEventMutation(ctx, workspace_id, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  auto locked = tx->QueryRow(ctx, kRuntimeCompletionLockRun, {workspace_id, agent_id, run_id});
  if (!locked) return Fail(Classify(locked.error()), "complete agent run");
  auto current = ScanRun(*locked);
  if (!current) return Fail(current.error());

  AgentRunResult result = given;
  // The answer-posted check runs only for a result that claims success but carries no answer. If
  // the session has a direct-message conversation, or the run came from a mention whose message is
  // still live, the run ends as failed with "agent_response_invalid". An empty session matches no
  // conversation because of the NULLIF.
  if (!result.failed && !result.interrupted && !AgentAnswer(result)) {
    // Left running, such a run would repeat its last step for ever.
    auto posted = tx->QueryRow(ctx, kAnswerPosted,
                               {workspace_id, current->session_id,
                                current->trigger_kind == "mention" &&
                                    !current->mention_message_id.empty(),
                                current->mention_message_id});
    if (!posted) return Fail(Classify(posted.error()), "answer of agent run");
    auto yes = posted->Get<bool>(0);
    if (!yes) return Fail(yes.error());
    if (*yes) result = InvalidAnswer(result);
  }
  // interrupted wins over failed, so a result that is both ends the run as cancelled.
  const std::string_view target = result.interrupted ? kRunStatusCancelled
                                  : result.failed    ? kRunStatusFailed
                                                     : kRunStatusSucceeded;
  const EventTemplate& event_type = result.interrupted ? kAgentRunStopped
                                    : result.failed    ? kAgentRunFailed
                                                       : kAgentRunSucceeded;
  auto rows = tx->Query(ctx, kCompleteRun,
                        {workspace_id, agent_id, run_id, target, result.output, result.error});
  if (!rows) return Fail(Classify(rows.error()), "complete agent run");
  // No row means the run had already ended. A run already cancelled, or already in the same
  // status, commits as a repeat. Example: a run that succeeded earlier and now reports a failure
  // gets a conflict.
  if (rows->empty()) {
    if (current->status == kRunStatusCancelled || current->status == target) {
      if (qor::Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "commit run end");
      return qor::Ok();
    }
    return Fail(domain::ErrConflict, "agent run already ended otherwise");
  }
  auto run = ScanRun(rows->front());
  if (!run) return Fail(run.error());
  // The results are published after the update and before the event, in the same transaction, so
  // the answer, the status and the event commit together.
  if (Status s = PublishAgentDMResult(ctx, *tx, *run, result); !s) return Fail(s.error());
  if (Status s = PublishAgentMentionResult(ctx, *tx, *run, result); !s) return Fail(s.error());
  auto event =
      AppendEvent(ctx, *tx, workspace_id, RunStatusEvent(event_type, *run, actor_user_id, scope));
  if (!event) return Fail(event.error());
  if (qor::Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "commit run end");
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
