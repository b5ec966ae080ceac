#pragma once
// Work items: the tasks of a workspace, owned by one project or by the
// workspace itself (empty project id), and the repository functions over
// work_items. Every repository function blocks on the database, runs each
// change in one event transaction (one event per changed item) and returns
// domain errors through Classify. Pure helpers are thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Row;
}  // namespace qor::pg

namespace keelhouse::collaboration {

class Postgres;

struct TaskLink {
  std::string title;  // at most 200 bytes, may be empty
  std::string url;    // http(s) with a host, at most 2048 bytes
};
// {"title", "url"}.
void WriteJson(qor::json::Writer& w, const TaskLink& link);
void DecodeJson(qor::json::ObjectReader& o, TaskLink& link);

struct WorkItem {
  int64_t comment_count = 0;
  std::string id;  // "wki_" + 32 hex digits
  std::string workspace_id;
  std::string project_id;  // empty for a workspace-owned item
  std::string milestone_id;
  std::string parent_id;
  std::string title;
  std::string description;
  std::string kind;
  std::string status;
  std::string priority;
  std::vector<std::string> labels;
  std::string assignee_user_id;  // the first assignee
  std::vector<std::string> assignee_user_ids;
  std::vector<TaskLink> links;
  std::optional<qor::Time> starts_at;
  std::optional<qor::Time> due_at;
  std::optional<int64_t> estimate_minutes;
  int64_t version = 0;
  qor::Time created_at{};
  qor::Time updated_at{};
};
// {"commentCount", "id", "workspaceId", "projectId", "milestoneId"?,
// "parentId"?, "title", "description", "kind", "status", "priority", "labels",
// "assigneeUserId"?, "assigneeUserIds", "links", "startsAt"?, "dueAt"?,
// "estimateMinutes"?, "version", "createdAt", "updatedAt"}; "?" keys are left
// out when empty or absent (an estimate of 0 is written).
void WriteJson(qor::json::Writer& w, const WorkItem& item);
void DecodeJson(qor::json::ObjectReader& o, WorkItem& item);

struct CreateWorkItemInput {
  std::string project_id;  // empty: a workspace-owned item
  std::string milestone_id;
  std::string parent_id;
  std::string title;
  std::string description;
  std::string kind;      // empty: "task"
  std::string status;    // empty: "todo"
  std::string priority;  // empty: "normal"
  std::vector<std::string> labels;
  std::string assignee_user_id;
  std::vector<std::string> assignee_user_ids;
  std::vector<TaskLink> links;
  std::optional<qor::Time> starts_at;
  std::optional<qor::Time> due_at;
  std::optional<int64_t> estimate_minutes;
};
// {"projectId", "milestoneId"?, "parentId"?, "title", "description", "kind",
// "status", "priority", "labels"?, "assigneeUserId"?, "assigneeUserIds"?,
// "links"?, "startsAt"?, "dueAt"?, "estimateMinutes"?} ("?": left out when
// empty or absent). The request form whose hash identifies an idempotent
// creation.
void WriteJson(qor::json::Writer& w, const CreateWorkItemInput& in);
void DecodeJson(qor::json::ObjectReader& o, CreateWorkItemInput& in);

// Absent (or null) optional lists differ from present empty ones.
struct UpdateWorkItemInput {
  std::string title;
  std::string description;
  std::string milestone_id;  // empty: no milestone
  std::string status;
  std::string priority;
  std::optional<std::vector<std::string>> labels;  // absent: kept
  std::string assignee_user_id;
  std::optional<std::vector<std::string>> assignee_user_ids;
  std::optional<std::vector<TaskLink>> links;  // absent: kept
  std::optional<qor::Time> starts_at;          // absent: cleared (so are due and estimate)
  std::optional<qor::Time> due_at;
  std::optional<int64_t> estimate_minutes;
  int64_t version = 0;  // the version the caller last saw
};
void DecodeJson(qor::json::ObjectReader& o, UpdateWorkItemInput& in);

// The work item column list that ScanWorkItem reads (21 columns). Every
// statement that returns a work item uses it.
inline constexpr std::string_view kWorkItemColumns =
    "id, workspace_id::text, COALESCE(project_id, ''), COALESCE(milestone_id, "
    "''), "
    "COALESCE(parent_id, ''), title, description, kind, status, priority, "
    "COALESCE(assignee_user_id::text, ''), starts_at, due_at, "
    "estimate_minutes, version, "
    "created_at, updated_at, labels, comment_count, assignee_user_ids::text[], "
    "links::text";
// One row of kWorkItemColumns. A links document that does not decode, or any
// column that does not, is an error through Classify.
Result<WorkItem> ScanWorkItem(const qor::pg::Row& row);

// Labels trimmed and de-duplicated (exact repeats after trimming dropped, first
// place kept). More than 20 entries (counted before de-duplication), or an
// entry that is not valid text of at most 80 code points after trimming:
// domain::ErrConflict.
Result<std::vector<std::string>> NormalizedWorkItemLabels(const std::vector<std::string>& labels);

// True for no estimate or one within the 32-bit column (0 to 2^31-1 minutes).
bool ValidWorkItemEstimate(const std::optional<int64_t>& estimate_minutes);

// True when url parses as an absolute URL whose scheme is http or https (any
// letter case) and whose host is not empty.
bool ValidTaskLinkURL(std::string_view url);

// The assignee list of a creation: assignee_user_ids when it has entries, else
// the single assignee_user_id when non-empty, else empty.
std::vector<std::string> CreationAssignees(const CreateWorkItemInput& in);
// The assignee list of an update: assignee_user_ids when present, else the
// single assignee_user_id when non-empty, else nullopt (assignees cleared).
std::optional<std::vector<std::string>> UpdateAssignees(const UpdateWorkItemInput& in);

// The event of a changed item: scope "project" with its project, else
// "workspace"; the item as payload at its version. For every writer of
// work_item.updated (comments, milestone deletion).
EventInput WorkItemChangedEvent(const EventTemplate& t, const WorkItem& item,
                                std::string_view actor_user_id);

// The live items of the workspace whose project is project_id (empty: only the
// workspace-owned items), by creation time then id. One pool query.
Result<std::vector<WorkItem>> ListWorkItems(Postgres& db, const Ctx& ctx,
                                            std::string_view workspace_id,
                                            std::string_view project_id);

// A live item; missing or deleted: domain::ErrNotFound.
Result<WorkItem> LoadWorkItem(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                              std::string_view item_id);

// The stored project of a live item ('' for a workspace-owned one); missing or
// deleted: domain::ErrNotFound.
Result<std::string> WorkItemProject(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view item_id);

// Inserts the item idempotently (operation "work-item.create"; the hashed
// request is input as given, so pass it with its labels normalised) and appends
// work_item.created. Returns the item with status 201, or the first answer of a
// replay. Errors: domain::ErrConflict for labels that do not normalise, an
// estimate outside the column, a kind, status or priority outside its list, a
// milestone or parent of another scope, a key reused with another request.
Result<Created<WorkItem>> CreateWorkItem(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id,
                                         std::string_view actor_user_id,
                                         const CreateWorkItemInput& input,
                                         const Mutation& mutation);

// Replaces the item's fields at the given version (labels and links only when
// present) and appends work_item.updated. Missing, deleted, or another version:
// domain::ErrNotFound. Invalid labels, an estimate outside the column, an empty
// status or priority, a milestone of another scope: domain::ErrConflict.
Result<WorkItem> UpdateWorkItem(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                std::string_view item_id, std::string_view actor_user_id,
                                const UpdateWorkItemInput& input);

// Marks the live item deleted (version raised) and appends work_item.deleted
// {"id"}. Missing or already deleted: domain::ErrNotFound.
Status DeleteWorkItem(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                      std::string_view item_id, std::string_view actor_user_id);

}  // namespace keelhouse::collaboration
