/*
 * Implements the role checks as exact string comparisons against the role constants, with no
 * trimming and no case folding.
 */
#include "services/keelhouse/internal/domain/role.hpp"

#include "libs/text/text.hpp"

namespace keelhouse::domain {

bool Role::Valid() const {
  return value_ == kRoleOwner || value_ == kRoleAdmin || value_ == kRoleOperator ||
         value_ == kRoleMember || value_ == kRoleViewer || value_ == kRoleGuest;
}

bool Role::Assignable() const {
  return value_ == kRoleOwner || value_ == kRoleAdmin || value_ == kRoleMember ||
         value_ == kRoleGuest;
}

bool CanManageConnectorInstallation(std::string_view workspace_role, std::string_view project_role,
                                    std::string_view project_id) {
  // Owner or admin passes whatever the project role or id; a member also needs the project role
  // "manager" and a project id that is non-empty after trimming.
  if (workspace_role == kRoleOwner || workspace_role == kRoleAdmin) return true;
  return workspace_role == kRoleMember && project_role == "manager" &&
         !qor::text::TrimSpace(project_id).empty();
}

}  // namespace keelhouse::domain
