/*
 * Exposes the agent operations of Service: list, get, create, update and delete. Each method asks
 * authorizer_ to allow an action on a scope built by AgentSessionScope from the workspace id, plus
 * the agent id when one is named. It then hands the work to the same-named free function in
 * collaboration, running on *repository_. Reads use kActionAgentRead and changes use
 * kActionAgentWrite. Create and update check their input before authorizing, so a malformed
 * request fails with ErrConflict whatever the caller's rights.
 */
#include <utility>

#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/agents.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
using qor::Fail;

Result<std::vector<Agent>> Service::ListAgents(const Ctx& ctx, const domain::Principal& principal,
                                               std::string_view workspace_id) {
  // Listing is authorized on the workspace-level scope only, because no single agent is named.
  if (Status s =
          authorizer_->Authorize(ctx, principal, kActionAgentRead, AgentSessionScope(workspace_id));
      !s) {
    return Fail(s.error());
  }
  return collaboration::ListAgents(*repository_, ctx, workspace_id);
}

Result<Agent> Service::GetAgent(const Ctx& ctx, const domain::Principal& principal,
                                std::string_view workspace_id, std::string_view agent_id) {
  // The scope includes the agent id, so a grant limited to other agents does not let the caller
  // read this one.
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentRead,
                                        AgentSessionScope(workspace_id, agent_id));
      !s) {
    return Fail(s.error());
  }
  return LoadAgent(*repository_, ctx, workspace_id, agent_id);
}

Result<Created<Agent>> Service::CreateAgent(const Ctx& ctx, const domain::Principal& principal,
                                            std::string_view workspace_id, CreateAgentInput input,
                                            const Mutation& mutation) {
  // A false answer from the input check becomes ErrConflict with the label "agent input", before
  // any authorization call.
  if (!NormalizeAgentInput(input.name, input.description, input.retain_session_memory,
                           input.local_computer_enabled, input.project_ids)) {
    return Fail(domain::ErrConflict, "agent input");
  }
  // A missing project list and an empty one both count as naming no projects.
  const bool has_projects = input.project_ids && !input.project_ids->empty();
  // An unset workspace_wide defaults to the opposite of has_projects. Example: project_ids {"p1"}
  // with workspace_wide unset gives false and passes the next check, while no projects gives true.
  // An explicit false with no projects is kept as given.
  if (!input.workspace_wide) input.workspace_wide = !has_projects;
  // Only an explicit true together with a non-empty project list reaches this conflict, because
  // the default above never produces that pair.
  if (*input.workspace_wide && has_projects) {
    return Fail(domain::ErrConflict, "a workspace-wide agent names no projects");
  }
  // Creation is authorized on the workspace scope, since the agent has no id yet.
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentWrite,
                                        AgentSessionScope(workspace_id));
      !s) {
    return Fail(s.error());
  }
  // The caller's user id is recorded as the acting user of the new agent.
  return collaboration::CreateAgent(*repository_, ctx, workspace_id, principal.user_id, input,
                                    mutation);
}

Result<UpdatedAgent> Service::UpdateAgent(const Ctx& ctx, const domain::Principal& principal,
                                          std::string_view workspace_id, std::string_view agent_id,
                                          UpdateAgentInput input) {
  // A version below 1 is refused along with the other input checks.
  if (!NormalizeAgentInput(input.name, input.description, input.retain_session_memory,
                           input.local_computer_enabled, input.project_ids) ||
      input.version < 1) {
    return Fail(domain::ErrConflict, "agent input");
  }
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentWrite,
                                        AgentSessionScope(workspace_id, agent_id));
      !s) {
    return Fail(s.error());
  }
  return collaboration::UpdateAgent(*repository_, ctx, workspace_id, agent_id, principal.user_id,
                                    input);
}

Status Service::DeleteAgent(const Ctx& ctx, const domain::Principal& principal,
                            std::string_view workspace_id, std::string_view agent_id) {
  // Delete is authorized like update, with write access on the agent's own scope.
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentWrite,
                                        AgentSessionScope(workspace_id, agent_id));
      !s) {
    // The denial status is passed back unchanged, because this method returns a plain Status
    // rather than a Result.
    return s;
  }
  return collaboration::DeleteAgent(*repository_, ctx, workspace_id, agent_id, principal.user_id);
}

}  // namespace keelhouse::collaboration
