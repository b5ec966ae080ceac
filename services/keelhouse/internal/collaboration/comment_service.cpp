// The Service methods over resource comments: the body rule, the access decision on the
// target (which also settles the target's project), then one repository call. The
// repository checks the roles again against locked rows.
#include <string>
#include <utility>

#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/comments.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/work_items.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

struct CommentTarget {
  std::string project_id;  // the target's project; empty at the workspace level
  Access access;
};

// The decision on the target: document.read / document.write on a document; on a work item
// (read first, so a missing one is not found before any decision) the content read or write
// of its project or of the workspace. Unknown kind: domain::ErrConflict.
Result<CommentTarget> ResolveCommentTarget(Postgres& db, const Authorizer& authorizer,
                                           const Ctx& ctx, const domain::Principal& principal,
                                           std::string_view workspace_id, std::string_view kind,
                                           std::string_view target_id, bool write) {
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  std::string_view action;
  if (kind == kCommentKindDocument) {
    scope.document_id = std::string(target_id);
    action = write ? kActionDocumentWrite : kActionDocumentRead;
  } else if (kind == kCommentKindWorkItem) {
    auto project = WorkItemProject(db, ctx, workspace_id, target_id);
    if (!project) return qor::Fail(project.error());
    scope.project_id = std::move(*project);
    if (scope.project_id.empty()) {
      action = write ? kActionWorkspaceContentWrite : kActionWorkspaceRead;
    } else {
      action = write ? kActionProjectWrite : kActionProjectRead;
    }
  } else {
    return qor::Fail(domain::ErrConflict, "comment kind");
  }
  auto access = authorizer.AuthorizeAccess(ctx, principal, action, scope);
  if (!access) return qor::Fail(access.error());
  CommentTarget out;
  out.project_id = access->resource_project_id;
  out.access = std::move(*access);
  return out;
}

}  // namespace

Result<ResourceCommentList> Service::ListResourceComments(const Ctx& ctx,
                                                          const domain::Principal& principal,
                                                          std::string_view workspace_id,
                                                          std::string_view kind,
                                                          std::string_view target_id) {
  auto target = ResolveCommentTarget(*repository_, *authorizer_, ctx, principal, workspace_id,
                                     kind, target_id, false);
  if (!target) return qor::Fail(target.error());
  auto items = collaboration::ListResourceComments(*repository_, ctx, workspace_id,
                                                   target->project_id, kind, target_id);
  if (!items) return qor::Fail(items.error());
  ResourceCommentList list;
  list.items = std::move(*items);
  for (ResourceComment& c : list.items) SetCommentPermissions(c, principal.user_id, target->access);
  // The comments were read outside the decision's snapshot: a target deleted or access
  // withdrawn meanwhile must not leak them.
  auto again = ResolveCommentTarget(*repository_, *authorizer_, ctx, principal, workspace_id,
                                    kind, target_id, false);
  if (!again) return qor::Fail(again.error());
  list.can_create = CommentWritePermission(target->access, !target->project_id.empty());
  return list;
}

Result<Created<ResourceCommentResult>> Service::CreateResourceComment(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view kind, std::string_view target_id, ResourceCommentInput input,
    const Mutation& mutation) {
  input.body = std::string(qor::text::TrimSpace(input.body));
  if (!ValidCommentBody(input.body)) return qor::Fail(domain::ErrConflict, "comment body");
  auto target = ResolveCommentTarget(*repository_, *authorizer_, ctx, principal, workspace_id,
                                     kind, target_id, true);
  if (!target) return qor::Fail(target.error());
  return collaboration::CreateResourceComment(*repository_, ctx, workspace_id,
                                              target->project_id, kind, target_id,
                                              principal.user_id, input, mutation);
}

Result<ResourceCommentResult> Service::UpdateResourceComment(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view kind, std::string_view target_id, std::string_view comment_id,
    ResourceCommentInput input, bool deleting) {
  if (input.version <= 0) return qor::Fail(domain::ErrConflict, "comment version");
  if (!deleting) {
    input.body = std::string(qor::text::TrimSpace(input.body));
    if (!ValidCommentBody(input.body)) return qor::Fail(domain::ErrConflict, "comment body");
  }
  auto target = ResolveCommentTarget(*repository_, *authorizer_, ctx, principal, workspace_id,
                                     kind, target_id, true);
  if (!target) return qor::Fail(target.error());
  return collaboration::UpdateResourceComment(*repository_, ctx, workspace_id,
                                              target->project_id, kind, target_id, comment_id,
                                              principal.user_id, input, deleting);
}

}  // namespace keelhouse::collaboration
