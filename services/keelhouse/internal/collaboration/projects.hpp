#pragma once
// Projects: the record, its inputs, and the repository functions over the projects table.
// Every function blocks on the database; errors are domain errors through Classify.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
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

struct Project {
  std::optional<std::string> logo_file_id;  // "logoFileId", always written (null: none)
  std::string id;                           // "prj_" + 32 hex digits
  std::string workspace_id;
  std::string slug;
  std::string name;
  std::string description;
  std::string visibility;  // "public" or "private"
  bool archived = false;
  int64_t version = 0;
  std::string created_by;  // left out of JSON when empty
  qor::Time created_at{};
  qor::Time updated_at{};
};

// {"logoFileId", "id", "workspaceId", "slug", "name", "description", "visibility",
// "archived", "version", "createdBy"?, "createdAt", "updatedAt"}.
void WriteJson(qor::json::Writer& w, const Project& p);
void DecodeJson(qor::json::ObjectReader& o, Project& p);

struct CreateProjectInput {
  std::string slug;
  std::string name;
  std::string description;
  std::string visibility;
};
// {"slug", "name", "description", "visibility"}.
void WriteJson(qor::json::Writer& w, const CreateProjectInput& in);
void DecodeJson(qor::json::ObjectReader& o, CreateProjectInput& in);

struct UpdateProjectInput {
  // The undecoded "logoFileId": empty when the key is absent, "null", or a JSON string.
  qor::json::Raw logo_file_id;
  std::string name;
  std::string description;
  std::string visibility;
  bool archived = false;
  int64_t version = 0;
};
// {"logoFileId"? (left out when empty), "name", "description", "visibility", "archived",
// "version"}.
void WriteJson(qor::json::Writer& w, const UpdateProjectInput& in);
void DecodeJson(qor::json::ObjectReader& o, UpdateProjectInput& in);

// Slug trimmed and lower-cased, name and description trimmed, an empty visibility made
// "private". Changes the input in place.
void NormalizeProjectInput(CreateProjectInput& in);

// 1 to 63 characters of [a-z0-9-], not starting with a hyphen.
bool ValidProjectSlug(std::string_view slug);

// Reads id, workspace_id, slug, name, description, visibility, archived, version,
// created_by ('' for none), created_at, updated_at, logo_file_id (nullable).
Result<Project> ScanProject(const qor::pg::Row& row);

// The workspace's public projects and those the user is a member of, archived ones
// included: active first, then by creation time and id. One pool query.
Result<std::vector<Project>> ListProjects(Postgres& db, const Ctx& ctx,
                                          std::string_view workspace_id,
                                          std::string_view user_id);

// The project, archived or not; domain::ErrNotFound when absent.
Result<Project> LoadProject(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                            std::string_view project_id);

// Idempotent under "project.create": inserts the project with the actor as creator and
// manager and appends project.created; status 201 (or the recorded one on a replay). A
// used slug, an unknown workspace or actor: domain::ErrConflict. The input is used as
// given (the caller normalises it).
Result<Created<Project>> CreateProject(Postgres& db, const Ctx& ctx,
                                       std::string_view workspace_id,
                                       std::string_view actor_user_id,
                                       const CreateProjectInput& input, const Mutation& mutation);

// Sets name, description, visibility, archived (and the logo when "logoFileId" is given)
// at the given version and appends project.updated. A malformed, blank or too long logo
// id: domain::ErrConflict before any database work; an absent project, a stale version or
// a logo that is not a verified project-logo upload of this project: domain::ErrNotFound.
Result<Project> UpdateProject(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                              std::string_view project_id, std::string_view actor_user_id,
                              const UpdateProjectInput& input);

// Archives (archived set, version raised, also when already archived) and appends
// project.archived {"id", "archived": true}. domain::ErrNotFound when absent.
Status DeleteProject(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                     std::string_view project_id, std::string_view actor_user_id);

}  // namespace keelhouse::collaboration
