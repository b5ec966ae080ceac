#pragma once
// The fixed permission table of workspace roles: which actions each role may perform.
// Built once on first use and never changed, so every function here is thread-safe.

#include <string_view>
#include <vector>

#include "services/keelhouse/internal/domain/role.hpp"

namespace keelhouse::rbac {

// A permission, dotted lower case.
using Action = std::string_view;

inline constexpr Action kWorkspaceRead = "workspace.read";
inline constexpr Action kWorkspaceUpdate = "workspace.update";
inline constexpr Action kWorkspaceDelete = "workspace.delete";
inline constexpr Action kMembersRead = "members.read";
inline constexpr Action kMembersInvite = "members.invite";
inline constexpr Action kMembersManage = "members.manage";
inline constexpr Action kConnectionsRead = "connections.read";
inline constexpr Action kConnectionsWrite = "connections.write";
inline constexpr Action kAuditRead = "audit.read";
inline constexpr Action kComplianceRead = "compliance.read";
inline constexpr Action kComplianceWrite = "compliance.write";
inline constexpr Action kModelsRead = "models.read";
inline constexpr Action kModelsWrite = "models.write";
inline constexpr Action kAgentRead = "agent.read";
inline constexpr Action kAgentWrite = "agent.write";
inline constexpr Action kAgentSettingsRead = "agent_settings.read";
inline constexpr Action kAgentSettingsWrite = "agent_settings.write";
inline constexpr Action kOutreachRead = "outreach.read";
inline constexpr Action kOutreachWrite = "outreach.write";
inline constexpr Action kOutreachManage = "outreach.manage";
inline constexpr Action kAccountingRead = "accounting.read";
inline constexpr Action kAccountingWrite = "accounting.write";
inline constexpr Action kBusinessOverviewRead = "business_overview.read";
inline constexpr Action kMediaRead = "media.read";
inline constexpr Action kMediaWrite = "media.write";
inline constexpr Action kMediaManage = "media.manage";

// True when the role's set holds the action. A role outside the table (empty, misspelt,
// another letter case) allows nothing.
bool Allowed(const domain::Role& role, Action action);

// Every action of the table, in table order.
const std::vector<Action>& AllActions();

}  // namespace keelhouse::rbac
