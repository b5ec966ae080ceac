#pragma once
// Milestones: dated goals of a project or of the workspace itself (empty
// project id), to which work items attach, and the repository functions over
// milestones, including the edit and the deletion that detaches the milestone's
// live work items. Every repository function blocks on the database, runs each
// change in one event transaction and returns domain errors through Classify.
// Pure helpers are thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Row;
}  // namespace qor::pg

namespace keelhouse::collaboration {

using qor::Ctx;
using qor::Result;
using qor::Status;

class Postgres;

struct Milestone {
  std::string id;  // "mil_" + 32 hex digits
  std::string workspace_id;
  std::string project_id;  // empty for a workspace-owned milestone
  std::string title;
  std::string description;
  std::string status;
  std::optional<qor::Time> due_at;
  int64_t version = 0;
  qor::Time created_at{};
  qor::Time updated_at{};
};
// {"id", "workspaceId", "projectId", "title", "description", "status",
// "dueAt"?, "version", "createdAt", "updatedAt"}; "dueAt" left out when absent.
void WriteJson(qor::json::Writer& w, const Milestone& m);
void DecodeJson(qor::json::ObjectReader& o, Milestone& m);

struct CreateMilestoneInput {
  std::string project_id;  // empty: a workspace-owned milestone
  std::string title;
  std::string description;
  std::string status;  // empty: "open"
  std::optional<qor::Time> due_at;
};
void DecodeJson(qor::json::ObjectReader& o, CreateMilestoneInput& in);

struct UpdateMilestoneInput {
  std::string title;
  std::string description;
  std::string status;               // required
  std::optional<qor::Time> due_at;  // absent: cleared
  int64_t version = 0;              // the version the caller last saw
};
void DecodeJson(qor::json::ObjectReader& o, UpdateMilestoneInput& in);

struct DeleteMilestoneInput {
  int64_t version = 0;
};
void DecodeJson(qor::json::ObjectReader& o, DeleteMilestoneInput& in);

// The milestone column list that ScanMilestone reads.
inline constexpr std::string_view kMilestoneColumns =
    "id, workspace_id::text, COALESCE(project_id, ''), title, description, "
    "status, due_at, "
    "version, created_at, updated_at";
// One row of kMilestoneColumns; errors through Classify.
Result<Milestone> ScanMilestone(const qor::pg::Row& row);

// The title (as given; callers trim first) is valid text of at most 300 code
// points, the description at most 8000 code points, the status one of "open",
// "active", "planned", "cancelled", "completed".
bool ValidMilestoneFields(std::string_view title, std::string_view description,
                          std::string_view status);

// The milestones of the workspace whose project is project_id (empty: only the
// workspace-owned ones), by due time (undated last), then creation time. One
// pool query.
Result<std::vector<Milestone>> ListMilestones(Postgres& db, const Ctx& ctx,
                                              std::string_view workspace_id,
                                              std::string_view project_id);

// The stored project of a milestone ('' for a workspace-owned one); missing:
// domain::ErrNotFound.
Result<std::string> MilestoneProject(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view milestone_id);

// Inserts the milestone (project and title trimmed, an empty status "open") and
// appends milestone.created. Not idempotent. A status outside the table's list:
// domain::ErrConflict.
Result<Milestone> CreateMilestone(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                  std::string_view actor_user_id,
                                  const CreateMilestoneInput& input);

// Locks the milestone, replaces title, description, status and due time at the
// given version (version raised) and appends milestone.updated. Missing:
// domain::ErrNotFound; another version: domain::ErrConflict.
Result<Milestone> UpdateMilestone(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                  std::string_view milestone_id, std::string_view actor_user_id,
                                  const UpdateMilestoneInput& input);

// Locks the milestone and, at the given version, detaches every live work item
// of its scope that names it (version raised, one work_item.updated each, in
// the order the database returns them), deletes the row and appends
// milestone.deleted {"id", "projectId"} at the milestone's version plus one,
// all in one transaction. Missing: domain::ErrNotFound; another version:
// domain::ErrConflict, nothing detached.
Status DeleteMilestone(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                       std::string_view milestone_id, std::string_view actor_user_id,
                       int64_t version);

}  // namespace keelhouse::collaboration
