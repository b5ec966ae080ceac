/*
 * Service entry points for agent workflows. Each one checks the request shape, asks the authorizer
 * about the agent's scope, then hands off to the repository functions that run the SQL and append
 * events. Shape checks come before authorization, so a malformed body fails with ErrConflict
 * before any authorization call is made. RunWorkflow works differently: it loads the workflow,
 * requires it to be enabled, authorizes a second time against the requested session, admits the
 * run, and queues an agent run with the workflow as its trigger.
 */
#include <utility>

#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/workflows.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

constexpr int kMaxWorkflowName = 256;

// A name must satisfy ValidText under the 256 limit, and the definition must be empty or a JSON
// object, as ValidJSONObject decides.
bool ValidWorkflowInput(std::string_view name, std::string_view definition) {
  return ValidText(name, kMaxWorkflowName) && ValidJSONObject(definition);
}

}  // namespace

Result<std::vector<AgentWorkflow>> Service::ListWorkflows(const Ctx& ctx,
                                                          const domain::Principal& principal,
                                                          std::string_view workspace_id,
                                                          std::string_view agent_id) {
  // Listing needs only read access at agent scope.
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentRead,
                                        AgentSessionScope(workspace_id, agent_id));
      !s) {
    return Fail(s.error());
  }
  return collaboration::ListWorkflows(*repository_, ctx, workspace_id, agent_id);
}

Result<AgentWorkflow> Service::CreateWorkflow(const Ctx& ctx, const domain::Principal& principal,
                                              std::string_view workspace_id,
                                              std::string_view agent_id,
                                              const CreateWorkflowInput& input) {
  if (!ValidWorkflowInput(input.name, input.definition)) {
    // Any failed field maps to domain::ErrConflict with the same fixed message, whichever field
    // was wrong.
    return Fail(domain::ErrConflict, "workflow input");
  }
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentWrite,
                                        AgentSessionScope(workspace_id, agent_id));
      !s) {
    return Fail(s.error());
  }
  // The principal's user id is stored as created_by and also recorded as the event actor.
  return collaboration::CreateWorkflow(*repository_, ctx, workspace_id, agent_id, principal.user_id,
                                       input);
}

Result<AgentWorkflow> Service::UpdateWorkflow(const Ctx& ctx, const domain::Principal& principal,
                                              std::string_view workspace_id,
                                              std::string_view agent_id,
                                              std::string_view workflow_id,
                                              const UpdateWorkflowInput& input) {
  // The version is the one the caller last read. It must be at least 1, because the UPDATE matches
  // it against the stored row and returns no row for any other value.
  if (!ValidWorkflowInput(input.name, input.definition) || input.version < 1) {
    return Fail(domain::ErrConflict, "workflow input");
  }
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentWrite,
                                        AgentSessionScope(workspace_id, agent_id));
      !s) {
    return Fail(s.error());
  }
  return collaboration::UpdateWorkflow(*repository_, ctx, workspace_id, agent_id, workflow_id,
                                       principal.user_id, input);
}

Status Service::DeleteWorkflow(const Ctx& ctx, const domain::Principal& principal,
                               std::string_view workspace_id, std::string_view agent_id,
                               std::string_view workflow_id, const DeleteWorkflowInput& input) {
  // Delete carries the same version rule, since the soft-delete statement also matches on the
  // stored version.
  if (input.version < 1) return Fail(domain::ErrConflict, "workflow input");
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentWrite,
                                        AgentSessionScope(workspace_id, agent_id));
      !s) {
    // The Status already carries the error, so it is returned as is.
    return s;
  }
  return collaboration::DeleteWorkflow(*repository_, ctx, workspace_id, agent_id, workflow_id,
                                       principal.user_id, input);
}

Result<Created<AgentRun>> Service::RunWorkflow(const Ctx& ctx, const domain::Principal& principal,
                                               std::string_view workspace_id,
                                               std::string_view agent_id,
                                               std::string_view workflow_id,
                                               const RunWorkflowInput& input,
                                               const Mutation& mutation) {
  // This first check, at agent scope, gates the workflow lookup. The narrower session check
  // follows only once the workflow is known to exist and be enabled.
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentRead,
                                        AgentSessionScope(workspace_id, agent_id));
      !s) {
    return Fail(s.error());
  }
  auto wf = collaboration::Workflow(*repository_, ctx, workspace_id, agent_id, workflow_id);
  if (!wf) return Fail(wf.error());
  // A disabled workflow exists but cannot be run; it fails with ErrConflict rather than NotFound.
  if (!wf->enabled) return Fail(domain::ErrConflict, "the workflow is disabled");
  ResourceScope scope = AgentSessionScope(workspace_id, agent_id);
  // Copying the requested session into the scope makes the second authorization cover that
  // specific session.
  scope.session_id = input.session_id;
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentRead, scope); !s) {
    return Fail(s.error());
  }
  // AdmitRun is consulted only after both authorizations and the enabled check have passed.
  if (Status s = AdmitRun(ctx, workspace_id, agent_id, input.session_id, principal.user_id); !s) {
    return Fail(s.error());
  }
  CreateRunInput run_input;
  run_input.session_id = input.session_id;
  run_input.trigger_kind = "workflow";
  // The run input embeds a copy of the definition text together with the caller's input and the
  // workflow id, so the run carries the definition as it stood when queued.
  run_input.input = WorkflowRunInput(*wf, input.input);
  run_input.workflow_id = wf->id;
  // The creation result goes to QueuedRun without being checked here, so both failures and
  // successes pass through it.
  auto created = collaboration::CreateRun(*repository_, ctx, workspace_id, agent_id,
                                          principal.user_id, run_input, mutation);
  return QueuedRun(ctx, principal, workspace_id, agent_id, created);
}

}  // namespace keelhouse::collaboration
