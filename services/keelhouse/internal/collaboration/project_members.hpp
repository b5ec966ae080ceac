#pragma once
// Project memberships: the member record and the repository functions that list, set and
// remove a member. Every function blocks on the database; errors are domain errors through
// Classify.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/revocations.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

class Postgres;

struct ProjectMember {
  std::string project_id;
  std::string user_id;
  std::string role;   // "manager", "contributor" or "viewer"
  std::string email;  // left out of JSON when empty
  std::string name;   // left out of JSON when empty
  qor::Time created_at{};
};

// {"projectId", "userId", "role", "email"?, "name"?, "createdAt"}.
void WriteJson(qor::json::Writer& w, const ProjectMember& m);
void DecodeJson(qor::json::ObjectReader& o, ProjectMember& m);

// True for "manager", "contributor" and "viewer".
bool ValidProjectRole(std::string_view role);

// The project's members with e-mail and name, by join time, then user id. One pool
// query; an unknown project gives an empty list.
Result<std::vector<ProjectMember>> ListProjectMembers(Postgres& db, const Ctx& ctx,
                                                      std::string_view workspace_id,
                                                      std::string_view project_id);

// Creates the membership or replaces its role, raises the project's version, appends
// project.member.updated and writes a revocation of the target's generation from before
// the change (also when the role did not change). Target outside the workspace or no
// project: domain::ErrNotFound; a project of another workspace: domain::ErrConflict.
Result<std::pair<ProjectMember, RealtimeRevocation>> UpsertProjectMember(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view project_id,
    std::string_view user_id, std::string_view actor_user_id, std::string_view role);

// Deletes the membership (none: domain::ErrNotFound), stops the target's queued or running
// agent runs of the project (RevokeProjectMemberRuns), raises the project's version,
// appends project.member.removed {"projectId", "userId"} and writes a revocation. One
// transaction; any failure changes nothing.
Result<RealtimeRevocation> RemoveProjectMember(Postgres& db, const Ctx& ctx,
                                               std::string_view workspace_id,
                                               std::string_view project_id,
                                               std::string_view user_id,
                                               std::string_view actor_user_id);

// Inside the caller's event mutation: every queued or running run that the user created in
// a session of the project (the session's project, else its channel's) is locked with its
// dispatch row in creation order. A run never handed to a runtime is cancelled with error
// {"code":"authorization_revoked"} and agent.run.stopped is appended; every other run only
// gets a stop request on its dispatch row. The first error is returned; the caller rolls
// back.
Status RevokeProjectMemberRuns(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                               std::string_view project_id, std::string_view user_id,
                               std::string_view actor_user_id);

}  // namespace keelhouse::collaboration
