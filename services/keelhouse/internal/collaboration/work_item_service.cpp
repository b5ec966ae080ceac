// The work item methods of Service: input rules, the content access decision,
// one repository call.

#include <algorithm>
#include <utility>

#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/work_items.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// Titles longer than this fail ValidText, and CreateWorkItem then answers ErrConflict before any
// access check or database call.
constexpr int kWorkItemServiceMaxTitleLength = 300;
// These limits are checked by CheckTaskDetailsShape. The link limits count bytes of the URL and
// title strings, not characters.
constexpr std::size_t kMaxAssignees = 20;
constexpr std::size_t kMaxLinks = 30;
constexpr std::size_t kMaxLinkURLBytes = 2048;
constexpr std::size_t kMaxLinkTitleBytes = 200;

// EXISTS always returns exactly one boolean row, so a non-member shows up as false rather than as
// a missing row.
constexpr std::string_view kWorkspaceMember =
    "SELECT EXISTS(SELECT 1 FROM workspace_memberships "
    "WHERE workspace_id = $1::uuid AND user_id = $2::uuid)";
// Here the project id is bound as plain text with no uuid cast, unlike the workspace and user ids.
constexpr std::string_view kProjectMember =
    "SELECT EXISTS(SELECT 1 FROM project_memberships "
    "WHERE workspace_id = $1::uuid AND project_id = $2 AND user_id = $3::uuid)";

// A missing date on either side counts as in order, and equal times pass. For example, a start of
// 10:00 with a due of 10:00 is accepted.
bool DatesInOrder(const std::optional<qor::Time>& starts_at,
                  const std::optional<qor::Time>& due_at) {
  return !starts_at || !due_at || *starts_at <= *due_at;
}

// The rules of the task details that need no database: dates, counts, assignee
// form and repeats, links.
Status CheckTaskDetailsShape(const std::vector<std::string>& assignees,
                             const std::vector<TaskLink>& links,
                             const std::optional<qor::Time>& starts_at,
                             const std::optional<qor::Time>& due_at) {
  // The checks run in a fixed order and the first one that fails decides the message. Every one of
  // them is reported as ErrConflict.
  if (!DatesInOrder(starts_at, due_at)) return qor::Fail(domain::ErrConflict, "start after due");
  // The count checks run before the per-assignee loop, so its quadratic duplicate search covers at
  // most 20 names.
  if (assignees.size() > kMaxAssignees) return qor::Fail(domain::ErrConflict, "too many assignees");
  if (links.size() > kMaxLinks) return qor::Fail(domain::ErrConflict, "too many links");
  for (std::size_t i = 0; i < assignees.size(); ++i) {
    if (!MatchTaskAssignee(assignees[i])) return qor::Fail(domain::ErrConflict, "invalid assignee");
    // Each name is searched for only among the names before it. For ["a","b","a"], at i=2 the "a"
    // at index 0 is found and the call fails as a repeated assignee.
    if (std::find(assignees.begin(), assignees.begin() + i, assignees[i]) !=
        assignees.begin() + i) {
      return qor::Fail(domain::ErrConflict, "repeated assignee");
    }
  }
  for (const TaskLink& link : links) {
    // The byte limits are tested before ValidTaskLinkURL, so an oversized URL is rejected without
    // being parsed.
    if (link.url.size() > kMaxLinkURLBytes || link.title.size() > kMaxLinkTitleBytes ||
        !ValidTaskLinkURL(link.url)) {
      return qor::Fail(domain::ErrConflict, "invalid link");
    }
  }
  return qor::Ok();
}

// Both membership queries share this helper. A query failure and a failed bool read are each
// passed through Classify, and both carry the same context text.
Result<bool> WorkItemServiceExists(Postgres& db, const Ctx& ctx, std::string_view sql,
                                   std::initializer_list<qor::pg::Param> params) {
  auto row = db.pool().QueryRow(ctx, sql, params);
  if (!row) return qor::Fail(Classify(row.error()), "check assignee membership");
  auto exists = row->Get<bool>(0);
  if (!exists) return qor::Fail(Classify(exists.error()), "check assignee membership");
  return *exists;
}

// Each assignee must be a member of the workspace and, for a project item, of
// the project.
Status CheckAssigneeMembership(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                               std::string_view project_id,
                               const std::vector<std::string>& assignees) {
  // An empty list returns Ok without any query. Otherwise each assignee costs one query, or two
  // for a project item, and the loop stops at the first failure.
  for (const std::string& user_id : assignees) {
    auto member = WorkItemServiceExists(db, ctx, kWorkspaceMember, {workspace_id, user_id});
    if (!member) return qor::Fail(member.error());
    if (!*member) return qor::Fail(domain::ErrConflict, "assignee is not a workspace member");
    // Workspace-level items have an empty project id, so only workspace membership is required.
    if (project_id.empty()) continue;
    auto project_member =
        WorkItemServiceExists(db, ctx, kProjectMember, {workspace_id, project_id, user_id});
    if (!project_member) return qor::Fail(project_member.error());
    if (!*project_member) return qor::Fail(domain::ErrConflict, "assignee is not a project member");
  }
  return qor::Ok();
}

}  // namespace

Result<std::vector<WorkItem>> Service::ListWorkItems(const Ctx& ctx,
                                                     const domain::Principal& principal,
                                                     std::string_view workspace_id,
                                                     std::string_view project_id) {
  // The final false asks only for read access. The list is read only after that check passes.
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, project_id, false);
      !s) {
    return qor::Fail(s.error());
  }
  return collaboration::ListWorkItems(*repository_, ctx, workspace_id, project_id);
}

Result<WorkItem> Service::GetWorkItem(const Ctx& ctx, const domain::Principal& principal,
                                      std::string_view workspace_id, std::string_view item_id) {
  // The item is loaded first because the access decision depends on its stored project. A missing
  // item therefore fails before authorization runs.
  auto item = LoadWorkItem(*repository_, ctx, workspace_id, item_id);
  if (!item) return qor::Fail(item.error());
  if (auto s =
          AuthorizeContent(ctx, principal, workspace_id, item->project_id, false);
      !s) {
    return qor::Fail(s.error());
  }
  return item;
}

Result<Created<WorkItem>> Service::CreateWorkItem(const Ctx& ctx,
                                                  const domain::Principal& principal,
                                                  std::string_view workspace_id,
                                                  CreateWorkItemInput input,
                                                  const Mutation& mutation) {
  // The title is checked first because it needs neither access rights nor the database.
  if (!ValidText(input.title, kWorkItemServiceMaxTitleLength)) {
    return qor::Fail(domain::ErrConflict, "invalid work item title");
  }
  // The true flag asks for write access to the target project, or to the workspace when the
  // project id is empty.
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, input.project_id, true);
      !s) {
    return qor::Fail(s.error());
  }
  const std::vector<std::string> assignees = CreationAssignees(input);
  if (auto s = CheckTaskDetailsShape(assignees, input.links, input.starts_at, input.due_at); !s) {
    return qor::Fail(s.error());
  }
  // Membership is checked against the project named in the input, which has already passed the
  // access check above.
  if (auto s =
          CheckAssigneeMembership(*repository_, ctx, workspace_id, input.project_id, assignees);
      !s) {
    return qor::Fail(s.error());
  }
  // Beyond the 32-bit column the database's range error would surface as an
  // internal one.
  if (!ValidWorkItemEstimate(input.estimate_minutes)) {
    return qor::Fail(domain::ErrConflict, "work item estimate out of range");
  }
  auto labels = NormalizedWorkItemLabels(input.labels);
  if (!labels) return qor::Fail(labels.error());
  // The hashed request carries the normalised labels, so "a" and " a " replay
  // alike.
  input.labels = std::move(*labels);
  // Only the normalised input reaches the repository, which also receives the mutation for replay
  // handling.
  return collaboration::CreateWorkItem(*repository_, ctx, workspace_id, principal.user_id, input,
                                       mutation);
}

Result<WorkItem> Service::UpdateWorkItem(const Ctx& ctx, const domain::Principal& principal,
                                         std::string_view workspace_id, std::string_view item_id,
                                         const UpdateWorkItemInput& input) {
  // The project is taken from the stored item, not from the input, so both access and assignee
  // membership follow where the item lives now.
  auto project_id = WorkItemProject(*repository_, ctx, workspace_id, item_id);
  if (!project_id) return qor::Fail(project_id.error());
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, *project_id, true);
      !s) {
    return qor::Fail(s.error());
  }
  // The full details check runs only when the caller sent assignees or links.
  const bool full_check =
      input.assignee_user_ids.has_value() || !input.assignee_user_id.empty() || input.links;
  std::vector<std::string> assignees;
  // When both fields are sent, the list wins. A lone assignee_user_id becomes a one-element list.
  if (input.assignee_user_ids) {
    assignees = *input.assignee_user_ids;
  } else if (!input.assignee_user_id.empty()) {
    assignees = {input.assignee_user_id};
  }
  if (full_check) {
    // If assignees are sent without links, this empty vector lets the shape check run without any
    // link rules.
    const std::vector<TaskLink> none;
    if (auto s = CheckTaskDetailsShape(assignees, input.links ? *input.links : none,
                                       input.starts_at, input.due_at);
        !s) {
      return qor::Fail(s.error());
    }
    // An explicitly empty assignee list passes here with no queries.
    if (auto s = CheckAssigneeMembership(*repository_, ctx, workspace_id, *project_id, assignees);
        !s) {
      return qor::Fail(s.error());
    }
  } else if (!DatesInOrder(input.starts_at, input.due_at)) {
    return qor::Fail(domain::ErrConflict, "start after due");
  }
  // As on create, this catches estimates beyond the 32-bit column before the database would raise
  // a range error.
  if (!ValidWorkItemEstimate(input.estimate_minutes)) {
    return qor::Fail(domain::ErrConflict, "work item estimate out of range");
  }
  // The labels are normalised only so that bad ones are rejected. The input is const, so the
  // repository receives the labels as sent.
  if (input.labels) {
    if (auto labels = NormalizedWorkItemLabels(*input.labels); !labels) {
      return qor::Fail(labels.error());
    }
  }
  return collaboration::UpdateWorkItem(*repository_, ctx, workspace_id, item_id, principal.user_id,
                                       input);
}

Status Service::DeleteWorkItem(const Ctx& ctx, const domain::Principal& principal,
                               std::string_view workspace_id, std::string_view item_id) {
  auto project_id = WorkItemProject(*repository_, ctx, workspace_id, item_id);
  if (!project_id) return qor::Fail(project_id.error());
  // Write access is required on the stored project. An error from the lookup or the access check
  // is returned before anything is deleted.
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, *project_id, true);
      !s) {
    return s;
  }
  // The acting user id goes to the repository together with the item.
  return collaboration::DeleteWorkItem(*repository_, ctx, workspace_id, item_id, principal.user_id);
}

}  // namespace keelhouse::collaboration
