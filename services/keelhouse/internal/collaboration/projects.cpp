/*
 * Stores and serves workspace projects. SQL text is built around one shared column list, and
 * ScanProject reads that list back into a Project. Repository functions run statements on the pool
 * or inside a transaction. Create, update and archive each append an event in the same transaction
 * as the row change, so both persist or neither does. Create runs through db.Idempotent, so a
 * replay returns the recorded body. Update only matches the row at the caller's version. The
 * Service methods validate input, authorize the principal, and only then call the repository
 * functions.
 */
#include "services/keelhouse/internal/collaboration/projects.hpp"

#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// The column order fixes ScanProject's indexes 0 to 11, so the two must change together. COALESCE
// turns a null created_by into '' so its text read is never null, while logo_file_id stays
// nullable.
constexpr std::string_view kProjectColumns =
    "p.id, p.workspace_id::text, p.slug, p.name, p.description, p.visibility, p.archived, "
    "p.version, COALESCE(p.created_by::text, ''), p.created_at, p.updated_at, p.logo_file_id";

// Joins head, columns and tail. For example, ("SELECT ", " FROM projects p ...") gives "SELECT
// p.id, ... FROM projects p ...". RETURNING statements pass an empty tail.
std::string ProjectsSql(std::string_view head, std::string_view tail) {
  return qor::StrCat(head, kProjectColumns, tail);
}

// $1 is the workspace and $2 the user. A project is listed when it is public or the user has a
// membership row in it. Sorting on the boolean archived puts false first, so active projects come
// before archived ones; created_at then id break ties.
const std::string kListProjects = ProjectsSql(
    "SELECT ",
    " FROM projects p WHERE p.workspace_id = $1::uuid AND (p.visibility = 'public' OR EXISTS "
    "(SELECT 1 FROM project_memberships m WHERE m.workspace_id = p.workspace_id "
    "AND m.project_id = p.id AND m.user_id = $2::uuid)) "
    "ORDER BY p.archived, p.created_at, p.id");

// Does not filter on archived, so archived projects load too. A missing row surfaces as QueryRow's
// error, which LoadProject passes through Classify.
const std::string kSelectProject =
    ProjectsSql("SELECT ", " FROM projects p WHERE p.workspace_id = $1::uuid AND p.id = $2");

// The alias p lets the shared p.-prefixed column list serve as the RETURNING clause. Columns not
// inserted (id, archived, version, timestamps, logo) come back from the table itself.
const std::string kInsertProject = ProjectsSql(
    "INSERT INTO projects AS p (workspace_id, slug, name, description, visibility, created_by) "
    "VALUES ($1::uuid, $2, $3, $4, $5, $6::uuid) RETURNING ",
    "");

// Run in the create transaction right after the insert, because $2 is the id the insert returned.
constexpr std::string_view kInsertCreatorMembership =
    "INSERT INTO project_memberships (workspace_id, project_id, user_id, role) "
    "VALUES ($1::uuid, $2, $3::uuid, 'manager')";

// $8 says whether the logo is written; a non-null logo must be a verified project-logo
// upload of this very project.
const std::string kUpdateProject = ProjectsSql(
    "UPDATE projects p SET name = $4, description = $5, visibility = $6, archived = $7, "
    "version = p.version + 1, "
    "logo_file_id = CASE WHEN $8::boolean THEN $9::text ELSE p.logo_file_id END "
    "WHERE p.workspace_id = $1::uuid AND p.id = $2 AND p.version = $3 "
    "AND ($9::text IS NULL OR EXISTS (SELECT 1 FROM files f JOIN file_upload_intents i "
    "ON i.workspace_id = f.workspace_id AND i.storage_key = f.storage_key "
    "WHERE f.workspace_id = p.workspace_id AND f.project_id = p.id AND f.id = $9::text "
    "AND f.deleted_at IS NULL AND f.metadata->>'purpose' = 'project-logo' "
    "AND f.size_bytes BETWEEN 1 AND 2097152 AND f.mime_type IN ('image/png', 'image/jpeg') "
    "AND i.project_id = p.id AND i.purpose = 'project-logo' AND i.status = 'verified')) "
    "RETURNING ",
    "");

// Not restricted to unarchived rows, so archiving an archived project raises its version again. An
// absent project returns no row.
constexpr std::string_view kArchiveProject =
    "UPDATE projects SET archived = true, version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2 RETURNING version";

// The project id serves as scope, project and aggregate id. aggregate_version is the project's
// version after the change.
EventInput ProjectEvent(const EventTemplate& t, const std::string& project_id, int64_t version,
                        std::string_view actor, std::string payload) {
  EventInput in = NewEventInput(t);
  in.scope_id = project_id;
  in.project_id = project_id;
  in.aggregate_id = project_id;
  in.aggregate_version = version;
  in.actor_user_id = std::string(actor);
  in.payload = std::move(payload);
  return in;
}

}  // namespace

// logoFileId is always written, as null when unset. createdBy is left out when empty, which is how
// ScanProject reports a null creator.
void WriteJson(qor::json::Writer& w, const Project& p) {
  w.BeginObject();
  w.Key("logoFileId");
  if (p.logo_file_id) {
    w.String(*p.logo_file_id);
  } else {
    w.Null();
  }
  w.Key("id").String(p.id);
  w.Key("workspaceId").String(p.workspace_id);
  w.Key("slug").String(p.slug);
  w.Key("name").String(p.name);
  w.Key("description").String(p.description);
  w.Key("visibility").String(p.visibility);
  w.Key("archived").Bool(p.archived);
  w.Key("version").Int(p.version);
  if (!p.created_by.empty()) w.Key("createdBy").String(p.created_by);
  w.Key("createdAt").Time(p.created_at);
  w.Key("updatedAt").Time(p.updated_at);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, Project& p) {
  o.Field("logoFileId", p.logo_file_id);
  o.Field("id", p.id);
  o.Field("workspaceId", p.workspace_id);
  o.Field("slug", p.slug);
  o.Field("name", p.name);
  o.Field("description", p.description);
  o.Field("visibility", p.visibility);
  o.Field("archived", p.archived);
  o.Field("version", p.version);
  o.Field("createdBy", p.created_by);
  o.Field("createdAt", p.created_at);
  o.Field("updatedAt", p.updated_at);
}

void WriteJson(qor::json::Writer& w, const CreateProjectInput& in) {
  w.BeginObject();
  w.Key("slug").String(in.slug);
  w.Key("name").String(in.name);
  w.Key("description").String(in.description);
  w.Key("visibility").String(in.visibility);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, CreateProjectInput& in) {
  o.Field("slug", in.slug);
  o.Field("name", in.name);
  o.Field("description", in.description);
  o.Field("visibility", in.visibility);
}

// The raw logo text is written verbatim, so "null" stays null and a string stays a string. Leaving
// the key out when empty keeps the absent-versus-null difference through a round trip.
void WriteJson(qor::json::Writer& w, const UpdateProjectInput& in) {
  w.BeginObject();
  if (!in.logo_file_id.empty()) w.Key("logoFileId").Raw(in.logo_file_id);
  w.Key("name").String(in.name);
  w.Key("description").String(in.description);
  w.Key("visibility").String(in.visibility);
  w.Key("archived").Bool(in.archived);
  w.Key("version").Int(in.version);
  w.EndObject();
}

// Keeps logoFileId undecoded. UpdateProject decodes it and decides between keep, clear and set.
void DecodeJson(qor::json::ObjectReader& o, UpdateProjectInput& in) {
  o.Field("logoFileId", in.logo_file_id);
  o.Field("name", in.name);
  o.Field("description", in.description);
  o.Field("visibility", in.visibility);
  o.Field("archived", in.archived);
  o.Field("version", in.version);
}

// Example: slug "  My-Project " becomes "my-project". A non-empty visibility is neither trimmed
// nor lower-cased, so " public" or "Public" later fails ValidVisibility.
void NormalizeProjectInput(CreateProjectInput& in) {
  in.slug = qor::text::ToLower(qor::text::TrimSpace(in.slug));
  in.name = std::string(qor::text::TrimSpace(in.name));
  in.description = std::string(qor::text::TrimSpace(in.description));
  if (in.visibility.empty()) in.visibility = "private";
}

// ASCII-only check. A trailing hyphen and repeated hyphens pass; "-plans", "my_plans" and 64
// letters fail.
bool ValidProjectSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 63 || slug.front() == '-') return false;
  for (char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Text columns are read without checks. The id read's error goes through Classify, and every other
// typed read is checked in one place below.
Result<Project> ScanProject(const qor::pg::Row& row) {
  Project p;
  auto id = row.Get<std::string>(0);
  if (!id) return qor::Fail(Classify(id.error()), "scan project");
  p.id = std::move(*id);
  p.workspace_id = std::string(row.Text(1));
  p.slug = std::string(row.Text(2));
  p.name = std::string(row.Text(3));
  p.description = std::string(row.Text(4));
  p.visibility = std::string(row.Text(5));
  auto archived = row.Get<bool>(6);
  auto version = row.Get<int64_t>(7);
  auto created_at = row.Get<qor::Time>(9);
  auto updated_at = row.Get<qor::Time>(10);
  auto logo = row.Get<std::optional<std::string>>(11);
  // A failed read of archived, version, either timestamp or the optional logo makes the row
  // malformed (kInternal). A null logo itself is accepted as an empty optional.
  if (!archived || !version || !created_at || !updated_at || !logo) {
    return qor::Fail(qor::ErrorKind::kInternal, "scan project: malformed row");
  }
  p.archived = *archived;
  p.version = *version;
  p.created_by = std::string(row.Text(8));
  p.created_at = *created_at;
  p.updated_at = *updated_at;
  p.logo_file_id = std::move(*logo);
  return p;
}

// Stops at the first row that fails to scan and returns that error, never a partial list.
Result<std::vector<Project>> ListProjects(Postgres& db, const Ctx& ctx,
                                          std::string_view workspace_id,
                                          std::string_view user_id) {
  auto rows = db.pool().Query(ctx, kListProjects, {workspace_id, user_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "list projects");
  std::vector<Project> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto p = ScanProject(row);
    if (!p) return qor::Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<Project> LoadProject(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                            std::string_view project_id) {
  auto row = db.pool().QueryRow(ctx, kSelectProject, {workspace_id, project_id});
  if (!row) return qor::Fail(Classify(row.error()), "read project");
  return ScanProject(*row);
}

// run is the transaction body handed to db.Idempotent, scoped by workspace, actor,
// "project.create" and the key. The encoded input is what a later call with the same key is
// compared with. DecodeResult turns the answer back into Created<Project>.
Result<Created<Project>> CreateProject(Postgres& db, const Ctx& ctx,
                                       std::string_view workspace_id,
                                       std::string_view actor_user_id,
                                       const CreateProjectInput& input,
                                       const Mutation& mutation) {
  const std::string ws(workspace_id);
  const std::string actor(actor_user_id);
  auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    auto row = tx.QueryRow(ctx, kInsertProject,
                           {ws, input.slug, input.name, input.description, input.visibility,
                            actor});
    if (!row) return qor::Fail(Classify(row.error()), "insert project");
    auto project = ScanProject(*row);
    if (!project) return qor::Fail(project.error());
    // Must follow the insert, which supplies project->id. A failure here fails the whole
    // transaction body.
    auto member = tx.Exec(ctx, kInsertCreatorMembership, {ws, project->id, actor});
    if (!member) return qor::Fail(Classify(member.error()), "insert project manager");
    // The same encoded record is both the event payload and the response body Idempotent returns.
    std::string body = EncodeRecord(*project);
    auto event = AppendEvent(ctx, tx, ws,
                             ProjectEvent(kProjectCreated, project->id, project->version, actor,
                                          body));
    if (!event) return qor::Fail(event.error());
    return std::pair<std::string, int>(std::move(body), 201);
  };
  auto answer = db.Idempotent(ctx, ws, actor, "project.create", mutation.idempotency_key,
                              EncodeRecord(input), run);
  return DecodeResult<Project>(answer);
}

// Logo handling: an empty raw value leaves set_logo false, so the CASE in the UPDATE keeps the
// stored logo. "null" decodes to an empty optional and clears it. A JSON string sets it after the
// checks below.
Result<Project> UpdateProject(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                              std::string_view project_id, std::string_view actor_user_id,
                              const UpdateProjectInput& input) {
  bool set_logo = !input.logo_file_id.empty();
  std::optional<std::string> logo;
  if (set_logo) {
    // A value that is neither a string nor null, such as 42, fails to decode.
    if (!qor::json::Decode(input.logo_file_id.text, logo)) {
      return qor::Fail(domain::ErrConflict, "update project: logo file id");
    }
    // Length is counted in bytes: 255 passes and 256 fails. Whitespace-only ids fail too.
    if (logo && (qor::text::TrimSpace(*logo).empty() || logo->size() > 255)) {
      return qor::Fail(domain::ErrConflict, "update project: logo file id");
    }
  }
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  // The parameters bind in order $1 to $9: workspace, id, expected version, name, description,
  // visibility, archived, set_logo, logo. Query rather than QueryRow makes a non-matching WHERE an
  // empty result instead of an error.
  auto rows = tx->Query(ctx, kUpdateProject,
                        {workspace_id, project_id, input.version, input.name, input.description,
                         input.visibility, input.archived, set_logo, logo});
  if (!rows) return qor::Fail(Classify(rows.error()), "update project");
  // Zero rows covers an absent project, a stale version and a logo failing the file checks. Those
  // checks are a live PNG or JPEG of this project, 1 to 2097152 bytes, with a verified
  // project-logo intent. All of these report ErrNotFound.
  if (rows->empty()) return qor::Fail(domain::ErrNotFound, "update project");
  auto project = ScanProject(rows->front());
  if (!project) return qor::Fail(project.error());
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           ProjectEvent(kProjectUpdated, project->id, project->version,
                                        actor_user_id, EncodeRecord(*project)));
  if (!event) return qor::Fail(event.error());
  // Commit comes last so the row change and its event persist together.
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "update project");
  return project;
}

// Marks the project archived rather than removing it. Example: a project created at version 1 and
// updated to 2 is archived at version 3.
Status DeleteProject(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                     std::string_view project_id, std::string_view actor_user_id) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  auto row = tx->QueryRow(ctx, kArchiveProject, {workspace_id, project_id});
  if (!row) return qor::Fail(Classify(row.error()), "archive project");
  // The version comes from RETURNING and is used as the event's aggregate_version. Its read error
  // is passed on without Classify.
  auto version = row->Get<int64_t>(0);
  if (!version) return qor::Fail(version.error(), "archive project");
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("id").String(project_id);
  w.Key("archived").Bool(true);
  w.EndObject();
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           ProjectEvent(kProjectArchived, std::string(project_id), *version,
                                        actor_user_id, std::move(payload)));
  if (!event) return qor::Fail(event.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "archive project");
  return qor::Ok();
}

namespace {

// An exact, case-sensitive match.
bool ValidVisibility(std::string_view v) { return v == "public" || v == "private"; }

// An empty project_id gives a workspace-level scope, used for list and create.
ResourceScope ProjectScope(std::string_view workspace_id, std::string_view project_id = {}) {
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  scope.project_id = std::string(project_id);
  return scope;
}

}  // namespace

// Authorization only needs workspace read. Per-project visibility is filtered in SQL by
// principal.user_id.
Result<std::vector<Project>> Service::ListProjects(const Ctx& ctx,
                                                   const domain::Principal& principal,
                                                   std::string_view workspace_id) {
  if (auto s = authorizer_->Authorize(ctx, principal, kActionWorkspaceRead,
                                      ProjectScope(workspace_id));
      !s) {
    return qor::Fail(s.error());
  }
  return collaboration::ListProjects(*repository_, ctx, workspace_id, principal.user_id);
}

Result<Project> Service::GetProject(const Ctx& ctx, const domain::Principal& principal,
                                    std::string_view workspace_id, std::string_view project_id) {
  if (auto s = authorizer_->Authorize(ctx, principal, kActionProjectRead,
                                      ProjectScope(workspace_id, project_id));
      !s) {
    return qor::Fail(s.error());
  }
  return LoadProject(*repository_, ctx, workspace_id, project_id);
}

// Takes input by value so it can normalise its own copy. Validation runs before authorization, so
// invalid input is ErrConflict without touching the authorizer or the database, even for a caller
// who would be forbidden. Description is not validated.
Result<Created<Project>> Service::CreateProject(const Ctx& ctx,
                                                const domain::Principal& principal,
                                                std::string_view workspace_id,
                                                CreateProjectInput input,
                                                const Mutation& mutation) {
  NormalizeProjectInput(input);
  if (!ValidProjectSlug(input.slug) || !ValidText(input.name, 120) ||
      !ValidVisibility(input.visibility)) {
    return qor::Fail(domain::ErrConflict);
  }
  if (auto s = authorizer_->Authorize(ctx, principal, kActionProjectManage,
                                      ProjectScope(workspace_id));
      !s) {
    return qor::Fail(s.error());
  }
  return collaboration::CreateProject(*repository_, ctx, workspace_id, principal.user_id, input,
                                      mutation);
}

// Unlike create, nothing is normalised here, so the description is stored exactly as sent. A
// version of 0 or less is refused before any database work.
Result<Project> Service::UpdateProject(const Ctx& ctx, const domain::Principal& principal,
                                       std::string_view workspace_id,
                                       std::string_view project_id,
                                       const UpdateProjectInput& input) {
  if (!ValidText(input.name, 120) || !ValidVisibility(input.visibility) || input.version <= 0) {
    return qor::Fail(domain::ErrConflict);
  }
  if (auto s = authorizer_->Authorize(ctx, principal, kActionProjectManage,
                                      ProjectScope(workspace_id, project_id));
      !s) {
    return qor::Fail(s.error());
  }
  return collaboration::UpdateProject(*repository_, ctx, workspace_id, project_id,
                                      principal.user_id, input);
}

// The authorization status is returned unchanged.
Status Service::DeleteProject(const Ctx& ctx, const domain::Principal& principal,
                              std::string_view workspace_id, std::string_view project_id) {
  if (auto s = authorizer_->Authorize(ctx, principal, kActionProjectManage,
                                      ProjectScope(workspace_id, project_id));
      !s) {
    return s;
  }
  return collaboration::DeleteProject(*repository_, ctx, workspace_id, project_id,
                                      principal.user_id);
}

}  // namespace keelhouse::collaboration
