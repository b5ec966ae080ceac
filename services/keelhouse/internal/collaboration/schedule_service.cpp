/*
 * Service's agent-schedule operations. Each changing method first checks its input, answering
 * domain::ErrConflict "schedule input" before any authorization or database access. It then
 * decides the action on the workspace-and-agent scope and hands the call to the matching
 * collaboration function over the repository. Reads need kActionAgentRead, changes
 * kActionAgentWrite. Create, update, toggle and delete also pass the caller's user id with the
 * input. ListSchedules has no input to check.
 */
#include <utility>

#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedules.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/workflows.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// Limits handed to ValidText for the name and the time zone.
constexpr int kMaxScheduleName = 256;
constexpr int kMaxScheduleZone = 128;

// The parser's reason is not passed on: every broken input answers conflict alike.
bool ValidScheduleInput(std::string_view name, std::string_view document,
                        std::string_view timezone) {
  // The checks short-circuit, so the schedule parser runs only on a valid name, a valid zone and a
  // JSON object. has_value() keeps only whether it parsed.
  return ValidText(name, kMaxScheduleName) && ValidText(timezone, kMaxScheduleZone) &&
         ValidJSONObject(document) && ParseAgentSchedule(document, timezone).has_value();
}

// The Authorizer's status comes back as it stands. The scope is what AgentSessionScope builds from
// the workspace and agent ids alone.
Status AuthorizeAgent(Authorizer& authorizer, const Ctx& ctx, const domain::Principal& principal,
                      std::string_view action, std::string_view workspace_id,
                      std::string_view agent_id) {
  return authorizer.Authorize(ctx, principal, action, AgentSessionScope(workspace_id, agent_id));
}

}  // namespace

Result<std::vector<AgentSchedule>> Service::ListSchedules(const Ctx& ctx,
                                                          const domain::Principal& principal,
                                                          std::string_view workspace_id,
                                                          std::string_view agent_id) {
  // Fail(s.error()) carries the decision's error, kind unchanged, into the Result type.
  if (Status s = AuthorizeAgent(*authorizer_, ctx, principal, kActionAgentRead, workspace_id, agent_id); !s) {
    return Fail(s.error());
  }
  return collaboration::ListSchedules(*repository_, ctx, workspace_id, agent_id);
}

Result<AgentSchedule> Service::CreateSchedule(const Ctx& ctx, const domain::Principal& principal,
                                              std::string_view workspace_id,
                                              std::string_view agent_id,
                                              const CreateScheduleInput& input) {
  // Because input is checked first, even a caller who may not write gets conflict for broken
  // input, and a broken input never reaches the database.
  if (!ValidScheduleInput(input.name, input.schedule, input.timezone)) {
    return Fail(domain::ErrConflict, "schedule input");
  }
  if (Status s = AuthorizeAgent(*authorizer_, ctx, principal, kActionAgentWrite, workspace_id, agent_id); !s) {
    return Fail(s.error());
  }
  return collaboration::CreateSchedule(*repository_, ctx, workspace_id, agent_id,
                                       principal.user_id, input);
}

Result<AgentSchedule> Service::UpdateSchedule(const Ctx& ctx, const domain::Principal& principal,
                                              std::string_view workspace_id,
                                              std::string_view agent_id,
                                              std::string_view schedule_id,
                                              const UpdateScheduleInput& input) {
  // Beyond the create rules, an update needs a version of at least 1. For example, version 0 fails
  // here with "schedule input" before the decision.
  if (!ValidScheduleInput(input.name, input.schedule, input.timezone) || input.version < 1) {
    return Fail(domain::ErrConflict, "schedule input");
  }
  if (Status s = AuthorizeAgent(*authorizer_, ctx, principal, kActionAgentWrite, workspace_id, agent_id); !s) {
    return Fail(s.error());
  }
  return collaboration::UpdateSchedule(*repository_, ctx, workspace_id, agent_id, schedule_id,
                                       principal.user_id, input);
}

Result<AgentSchedule> Service::ToggleSchedule(const Ctx& ctx, const domain::Principal& principal,
                                              std::string_view workspace_id,
                                              std::string_view agent_id,
                                              std::string_view schedule_id,
                                              const ToggleScheduleInput& input) {
  // A toggle carries no name, document or zone, so only its version is checked.
  if (input.version < 1) return Fail(domain::ErrConflict, "schedule input");
  if (Status s = AuthorizeAgent(*authorizer_, ctx, principal, kActionAgentWrite, workspace_id, agent_id); !s) {
    return Fail(s.error());
  }
  return collaboration::ToggleSchedule(*repository_, ctx, workspace_id, agent_id, schedule_id,
                                       principal.user_id, input);
}

Status Service::DeleteSchedule(const Ctx& ctx, const domain::Principal& principal,
                               std::string_view workspace_id, std::string_view agent_id,
                               std::string_view schedule_id, const DeleteScheduleInput& input) {
  if (input.version < 1) return Fail(domain::ErrConflict, "schedule input");
  if (Status s = AuthorizeAgent(*authorizer_, ctx, principal, kActionAgentWrite, workspace_id, agent_id); !s) {
    // The return type is already Status, so the decision's error is returned without rewrapping.
    return s;
  }
  return collaboration::DeleteSchedule(*repository_, ctx, workspace_id, agent_id, schedule_id,
                                       principal.user_id, input);
}

}  // namespace keelhouse::collaboration
