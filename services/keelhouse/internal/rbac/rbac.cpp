/*
 * Maps each role name to the set of actions it may perform and answers permission checks by
 * looking up the role's text. The sets are four nested tiers: guest reads, member work, admin
 * administration and owner deletion. Operator shares member's set and viewer shares guest's. Role
 * text missing from the table is refused every action. AllActions lists the same 26 actions
 * separately, so a new action must be added both there and to a tier.
 */
#include "services/keelhouse/internal/rbac/rbac.hpp"

#include <map>
#include <set>
#include <string>

namespace keelhouse::rbac {
namespace {

using Table = std::map<std::string, std::set<Action>, std::less<>>;

Table BuildTable() {
  // Read access every role has; member work on top of it; administration on top of that.
  const std::set<Action> guest = {
      kWorkspaceRead,     kMembersRead,    kConnectionsRead,      kModelsRead, kAgentRead,
      kAgentSettingsRead, kAccountingRead, kBusinessOverviewRead, kMediaRead,
  };
  // Copying the lower tier before inserting makes each tier a superset of the one below, so an
  // action given to guest reaches every role.
  std::set<Action> member = guest;
  member.insert({kAgentWrite, kOutreachRead, kOutreachWrite, kAccountingWrite, kMediaWrite});
  std::set<Action> admin = member;
  admin.insert({kWorkspaceUpdate, kMembersInvite, kMembersManage, kConnectionsWrite, kAuditRead,
                kComplianceRead, kComplianceWrite, kModelsWrite, kAgentSettingsWrite,
                kOutreachManage, kMediaManage});
  std::set<Action> owner = admin;
  // With workspace deletion added, owner holds all 26 actions that AllActions lists.
  owner.insert(kWorkspaceDelete);
  // Keys are the role constants' text, which is what Allowed looks up. Two role names share a set
  // each for member and guest level.
  return Table{
      {std::string(domain::kRoleOwner), owner},     {std::string(domain::kRoleAdmin), admin},
      {std::string(domain::kRoleOperator), member}, {std::string(domain::kRoleMember), member},
      {std::string(domain::kRoleViewer), guest},    {std::string(domain::kRoleGuest), guest},
  };
}

const Table& PermissionTable() {
  // Built once on first use and shared by every later Allowed call.
  static const Table table = BuildTable();
  return table;
}

}  // namespace

bool Allowed(const domain::Role& role, Action action) {
  const Table& table = PermissionTable();
  // The transparent std::less<> comparator lets find compare the role's text against the keys
  // directly.
  auto it = table.find(role.text());
  // For example, a viewer role maps to guest's set, which lacks kMediaWrite, so asking for
  // kMediaWrite returns false. An unknown role reaches end() and is also false.
  return it != table.end() && it->second.contains(action);
}

const std::vector<Action>& AllActions() {
  // The order groups actions by area and does not follow the tiers. Nothing here checks it against
  // the table, so the two lists are kept in step by hand.
  static const std::vector<Action> actions = {
      kWorkspaceRead,      kWorkspaceUpdate, kWorkspaceDelete,      kMembersRead,
      kMembersInvite,      kMembersManage,   kConnectionsRead,      kConnectionsWrite,
      kAuditRead,          kComplianceRead,  kComplianceWrite,      kModelsRead,
      kModelsWrite,        kAgentRead,       kAgentWrite,           kAgentSettingsRead,
      kAgentSettingsWrite, kOutreachRead,    kOutreachWrite,        kOutreachManage,
      kAccountingRead,     kAccountingWrite, kBusinessOverviewRead, kMediaRead,
      kMediaWrite,         kMediaManage,
  };
  return actions;
}

}  // namespace keelhouse::rbac
