// The milestone methods of Service: field rules, the content access decision by
// the milestone's project, one repository call.

#include <utility>

#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/milestones.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {


}  // namespace

// Reads need content access with the last argument false, while the three mutating methods pass
// true. Once access is granted, the list comes straight from the repository, and an empty
// project_id selects milestones that have no project.
Result<std::vector<Milestone>> Service::ListMilestones(const Ctx& ctx,
                                                       const domain::Principal& principal,
                                                       std::string_view workspace_id,
                                                       std::string_view project_id) {
  if (auto s =
          AuthorizeContent(ctx, principal, workspace_id, project_id, false);
      !s) {
    return qor::Fail(s.error());
  }
  return collaboration::ListMilestones(*repository_, ctx, workspace_id, project_id);
}

Result<Milestone> Service::CreateMilestone(const Ctx& ctx, const domain::Principal& principal,
                                           std::string_view workspace_id,
                                           const CreateMilestoneInput& input) {
  // Trim the title and default an empty status to "open" before validating, so a request with no
  // status passes the status check.
  CreateMilestoneInput normalized = input;
  normalized.title = std::string(qor::text::TrimSpace(input.title));
  if (normalized.status.empty()) normalized.status = "open";
  if (!ValidMilestoneFields(normalized.title, normalized.description, normalized.status)) {
    return qor::Fail(domain::ErrConflict, "invalid milestone");
  }
  // Field validation runs before the access check, so a malformed request fails with ErrConflict
  // before any authorization query is made.
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, input.project_id,
                                       true);
      !s) {
    return qor::Fail(s.error());
  }
  return collaboration::CreateMilestone(*repository_, ctx, workspace_id, principal.user_id,
                                        normalized);
}

Result<Milestone> Service::UpdateMilestone(const Ctx& ctx, const domain::Principal& principal,
                                           std::string_view workspace_id,
                                           std::string_view milestone_id,
                                           const UpdateMilestoneInput& input) {
  // Unlike create, an empty status gets no default here, so an update must always send one of the
  // known statuses.
  UpdateMilestoneInput normalized = input;
  normalized.title = std::string(qor::text::TrimSpace(input.title));
  // A version of zero or below is rejected before any database read. The match against the stored
  // version happens later, inside the repository's locked transaction.
  if (normalized.version <= 0) return qor::Fail(domain::ErrConflict, "milestone version");
  if (!ValidMilestoneFields(normalized.title, normalized.description, normalized.status)) {
    return qor::Fail(domain::ErrConflict, "invalid milestone");
  }
  // UpdateMilestoneInput has no project, so the project used for authorization is read from the
  // stored row. An unknown milestone fails here, before authorization.
  auto project_id = MilestoneProject(*repository_, ctx, workspace_id, milestone_id);
  if (!project_id) return qor::Fail(project_id.error());
  if (auto s =
          AuthorizeContent(ctx, principal, workspace_id, *project_id, true);
      !s) {
    return qor::Fail(s.error());
  }
  return collaboration::UpdateMilestone(*repository_, ctx, workspace_id, milestone_id,
                                        principal.user_id, normalized);
}

Status Service::DeleteMilestone(const Ctx& ctx, const domain::Principal& principal,
                                std::string_view workspace_id, std::string_view milestone_id,
                                int64_t version) {
  // Follows the same order as update: check the version is positive, look up the project,
  // authorize, then run the repository call that compares versions under a row lock.
  if (version <= 0) return qor::Fail(domain::ErrConflict, "milestone version");
  auto project_id = MilestoneProject(*repository_, ctx, workspace_id, milestone_id);
  if (!project_id) return qor::Fail(project_id.error());
  if (auto s =
          AuthorizeContent(ctx, principal, workspace_id, *project_id, true);
      !s) {
    // Status is already the return type, so the failure is passed on unchanged.
    return s;
  }
  return collaboration::DeleteMilestone(*repository_, ctx, workspace_id, milestone_id,
                                        principal.user_id, version);
}

}  // namespace keelhouse::collaboration
