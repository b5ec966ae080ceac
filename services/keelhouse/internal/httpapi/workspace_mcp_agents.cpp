// The "agents" tool of the workspace MCP server: agents, their sessions and participants,
// runs, workflows and schedules, as the person whose turn is running. An agent hands work to
// another one by opening a session on it and starting a run there; it may neither delete
// itself nor change its own project scope.
#include <set>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/agent_runs.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedules.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/agents.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/workflows.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/workspace_mcp.hpp"

namespace keelhouse::httpapi {
namespace {

using collaboration::ArchiveSessionInput;

// Whether the update would change the agent's reach: a workspace-wide flag other than the
// current one, or a project list (an empty one included) that is not the current set.
// Order and repeats do not count, so an agent may still rename itself. The model replaces
// the project grants whenever the flag is sent, so a flag without a list stands for an
// empty list.
bool AgentScopeChanged(const collaboration::Agent& current,
                       const collaboration::UpdateAgentInput& input) {
  // A flag that is sent and differs from the current one is a change at once, whatever the list
  // says.
  if (input.workspace_wide && *input.workspace_wide != current.workspace_wide) return true;
  // With neither the flag nor the list sent, the update leaves reach alone, as a rename or a new
  // description does.
  if (!input.project_ids && !input.workspace_wide) return false;
  const std::vector<std::string> none;
  // A flag sent without a list compares as an empty list, so an agent holding alpha and beta that
  // sends only workspaceWide false counts as narrowing itself.
  const std::vector<std::string>& ids = input.project_ids ? *input.project_ids : none;
  // Sets drop order and repeats: a listed [beta, alpha, beta] becomes {alpha, beta} and equals the
  // current grants.
  const std::set<std::string> have(current.project_ids.begin(), current.project_ids.end());
  const std::set<std::string> listed(ids.begin(), ids.end());
  for (const std::string& id : listed) {
    // Any listed project the agent does not already hold widens its reach.
    if (!have.contains(id)) return true;
  }
  // Past the loop every listed id is held, so only a smaller set can differ: {alpha} against
  // {alpha, beta} gives 1 != 2, a change.
  return listed.size() != have.size();
}

// {"agentId", "deleted": true[, sub_key: sub_id]}, keys ascending.
std::string Deleted(std::string_view agent_id, std::string_view sub_key = {},
                    std::string_view sub_id = {}) {
  // The callers pass only "workflowId" or "scheduleId" as the sub key, both sorting after
  // "deleted", so writing it last keeps the keys ascending.
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject().Key("agentId").String(agent_id).Key("deleted").Bool(true);
  if (!sub_key.empty()) w.Key(sub_key).String(sub_id);
  w.EndObject();
  return out;
}

// Both arguments are evaluated before this runs, so the acknowledgement is built even when the
// status carries an error.
qor::Result<std::string> Done(const qor::Status& st, std::string ack) {
  if (!st) return std::unexpected(st.error());
  return ack;
}

}  // namespace

// Dispatches on the operation string. The reads come first, then the mutations, and anything
// unmatched falls through to NotFound. id names the agent and sub the session, run, workflow or
// schedule under it, and every service call runs in the actor's workspace.
qor::Result<std::string> Server::WorkspaceMCPAgents(const qor::net::Request& req,
                                                    const ActorContextClaims& actor,
                                                    const WorkspaceMCPArguments& args) {
  const qor::Ctx& ctx = req.ctx;
  const std::string& ws = actor.workspace_id;
  const std::string_view op = args.operation;
  const std::string& id = args.id;
  const std::string& sub = args.sub_id;
  const domain::Principal principal = WorkspaceMCPPrincipal(actor);
  collaboration::Service& collab = *collaboration_;

  // Reads.
  if (op == "list") return WorkspaceMCPEncodedList(collab.ListAgents(ctx, principal, ws));
  if (op == "get") return WorkspaceMCPEncoded(collab.GetAgent(ctx, principal, ws, id));
  if (op == "sessions") {
    bool include_archived = false;
    // Only a non-blank input is decoded, so an absent one lists the active sessions instead of
    // failing as WorkspaceMCPInput does on absent input; null decodes to nothing and leaves the
    // flag false.
    if (!qor::text::TrimSpace(args.input.text).empty()) {
      if (qor::Status st = WorkspaceMCPInput(args,
                                             [&](qor::json::ObjectReader& o) {
                                               // Strict decoding means any key other than
                                               // includeArchived, or a value that is not an object,
                                               // fails the read with a conflict.
                                               o.Field("includeArchived", include_archived);
                                             });
          !st) {
        return std::unexpected(st.error());
      }
    }
    return WorkspaceMCPEncodedList(
        include_archived ? collab.ListSessionsIncludingArchived(ctx, principal, ws, id)
                         : collab.ListSessions(ctx, principal, ws, id));
  }
  if (op == "session_get") {
    return WorkspaceMCPEncoded(collab.GetSession(ctx, principal, ws, id, sub, true));
  }
  if (op == "runs") return WorkspaceMCPEncodedList(collab.ListRuns(ctx, principal, ws, id));
  if (op == "workflows") {
    return WorkspaceMCPEncodedList(collab.ListWorkflows(ctx, principal, ws, id));
  }
  if (op == "schedules") {
    return WorkspaceMCPEncodedList(collab.ListSchedules(ctx, principal, ws, id));
  }

  // Mutations, already audited by the endpoint.
  if (op == "create") {
    return WorkspaceMCPWithKeyedInput<collaboration::CreateAgentInput>(
        args, [&](collaboration::CreateAgentInput& input, const collaboration::Mutation& key) {
          return WorkspaceMCPEncodedCreated(
              collab.CreateAgent(ctx, principal, ws, std::move(input), key));
        });
  }
  if (op == "update") {
    return WorkspaceMCPWithInput<collaboration::UpdateAgentInput>(
        args, [&](collaboration::UpdateAgentInput& input) -> qor::Result<std::string> {
          // The guard applies only when the target id equals the caller's own exactly; any other
          // agent, or the same id with a stray blank, goes straight to the service.
          if (id == actor.agent_id) {
            // The current record is what the input is compared with; if this read fails, for
            // instance because the agent was deleted, its error is the answer and no update is
            // attempted.
            auto current = collab.GetAgent(ctx, principal, ws, id);
            if (!current) return std::unexpected(current.error());
            if (AgentScopeChanged(*current, input)) {
              return qor::Fail(ErrWorkspaceMCPSelfEscalation, "own project scope");
            }
          }
          // The input is moved only after the guard has finished reading it.
          auto updated = collab.UpdateAgent(ctx, principal, ws, id, std::move(input));
          if (!updated) return std::unexpected(updated.error());
          // The update's revocations go along with the record; the tests see the plain record when
          // all were delivered.
          return WorkspaceMCPRevoke(ctx, actor, collaboration::EncodeRecord(updated->agent),
                                    updated->revocations);
        });
  }
  if (op == "delete") {
    // The endpoint has already audited the request when this refusal is made, so a refused
    // self-deletion still leaves its audit row.
    if (id == actor.agent_id) return qor::Fail(ErrWorkspaceMCPSelfEscalation, "own deletion");
    // The acknowledgement echoes the id as passed, not as stored.
    return Done(collab.DeleteAgent(ctx, principal, ws, id), Deleted(id));
  }
  if (op == "session_create") {
    return WorkspaceMCPWithKeyedInput<collaboration::CreateSessionInput>(
        args, [&](collaboration::CreateSessionInput& input, const collaboration::Mutation& key) {
          return WorkspaceMCPEncodedCreated(
              collab.CreateSession(ctx, principal, ws, id, input, key));
        });
  }
  if (op == "session_update") {
    return WorkspaceMCPWithInput<collaboration::UpdateSessionInput>(
        args, [&](collaboration::UpdateSessionInput& input) {
          return WorkspaceMCPEncoded(collab.UpdateSession(ctx, principal, ws, id, sub, input));
        });
  }
  if (op == "session_archive") {
    // Only args.version reaches the service; when the call omits it the value is 0, which the
    // tests see refused as a conflict.
    return WorkspaceMCPEncoded(
        collab.ArchiveSession(ctx, principal, ws, id, sub, ArchiveSessionInput{args.version}));
  }
  if (op == "session_restore") {
    return WorkspaceMCPEncoded(
        collab.RestoreSession(ctx, principal, ws, id, sub, ArchiveSessionInput{args.version}));
  }
  if (op == "participant_set" || op == "participant_remove") {
    // Both participant operations end alike: the changed session's record plus its single
    // revocation go to WorkspaceMCPRevoke.
    auto revoke = [&](const qor::Result<collaboration::SessionParticipantChange>& change)
        -> qor::Result<std::string> {
      if (!change) return std::unexpected(change.error());
      return WorkspaceMCPRevoke(ctx, actor, collaboration::EncodeRecord(change->session),
                                {change->revocation});
    };
    if (op == "participant_remove") {
      // The removal decodes no input; it needs only the user id and the version.
      return revoke(collab.DeleteSessionParticipant(ctx, principal, ws, id, sub, args.user_id,
                                                    ArchiveSessionInput{args.version}));
    }
    return WorkspaceMCPWithInput<collaboration::UpdateSessionParticipantInput>(
        args, [&](collaboration::UpdateSessionParticipantInput& input) {
          return revoke(
              collab.PutSessionParticipant(ctx, principal, ws, id, sub, args.user_id, input));
        });
  }
  if (op == "run_start") {
    return WorkspaceMCPWithKeyedInput<collaboration::CreateRunInput>(
        args, [&](collaboration::CreateRunInput& input, const collaboration::Mutation& key) {
          // The run records which agent started it.
          input.origin_agent_id = actor.agent_id;
          return WorkspaceMCPEncodedCreated(
              collab.CreateRun(ctx, principal, ws, id, std::move(input), key));
        });
  }
  if (op == "run_stop" || op == "run_retry") {
    // Stop and retry decode no input, but both still need a well-formed key, and it is checked
    // before either service call.
    auto key = WorkspaceMCPMutation(args);
    if (!key) return std::unexpected(key.error());
    if (op == "run_retry") {
      // A retry answers with the new run alone.
      return WorkspaceMCPEncodedCreated(collab.RetryRun(ctx, principal, ws, id, sub, *key));
    }
    auto stopped = collab.StopRun(ctx, principal, ws, id, sub, *key);
    if (!stopped) return std::unexpected(stopped.error());
    // A stop answers with just the run of the service's result.
    return collaboration::EncodeRecord(stopped->run);
  }
  if (op == "workflow_create") {
    // No idempotency key reaches the service here, so repeating the call with the same key makes a
    // second workflow.
    return WorkspaceMCPWithInput<collaboration::CreateWorkflowInput>(
        args, [&](collaboration::CreateWorkflowInput& input) {
          return WorkspaceMCPEncoded(collab.CreateWorkflow(ctx, principal, ws, id, input));
        });
  }
  if (op == "workflow_update") {
    return WorkspaceMCPWithInput<collaboration::UpdateWorkflowInput>(
        args, [&](collaboration::UpdateWorkflowInput& input) {
          return WorkspaceMCPEncoded(collab.UpdateWorkflow(ctx, principal, ws, id, sub, input));
        });
  }
  if (op == "workflow_delete") {
    // The acknowledgement names the workflow by the sub id as passed.
    return Done(collab.DeleteWorkflow(ctx, principal, ws, id, sub,
                                      collaboration::DeleteWorkflowInput{args.version}),
                Deleted(id, "workflowId", sub));
  }
  if (op == "workflow_run") {
    return WorkspaceMCPWithKeyedInput<collaboration::RunWorkflowInput>(
        args, [&](collaboration::RunWorkflowInput& input, const collaboration::Mutation& key) {
          return WorkspaceMCPEncodedCreated(
              collab.RunWorkflow(ctx, principal, ws, id, sub, input, key));
        });
  }
  if (op == "schedule_create") {
    // Like workflow_create, no key is passed, so repeated calls create again.
    return WorkspaceMCPWithInput<collaboration::CreateScheduleInput>(
        args, [&](collaboration::CreateScheduleInput& input) {
          return WorkspaceMCPEncoded(collab.CreateSchedule(ctx, principal, ws, id, input));
        });
  }
  if (op == "schedule_update") {
    return WorkspaceMCPWithInput<collaboration::UpdateScheduleInput>(
        args, [&](collaboration::UpdateScheduleInput& input) {
          return WorkspaceMCPEncoded(collab.UpdateSchedule(ctx, principal, ws, id, sub, input));
        });
  }
  if (op == "schedule_toggle") {
    return WorkspaceMCPWithInput<collaboration::ToggleScheduleInput>(
        args, [&](collaboration::ToggleScheduleInput& input) {
          return WorkspaceMCPEncoded(collab.ToggleSchedule(ctx, principal, ws, id, sub, input));
        });
  }
  if (op == "schedule_delete") {
    return Done(collab.DeleteSchedule(ctx, principal, ws, id, sub,
                                      collaboration::DeleteScheduleInput{args.version}),
                Deleted(id, "scheduleId", sub));
  }
  // An operation not matched above is not one of the tool's reads, so it arrives here after the
  // endpoint's audit; the tests see one audit row for it.
  return qor::Fail(domain::ErrNotFound, qor::StrCat("no operation ", op));
}

}  // namespace keelhouse::httpapi
