/*
 * Stores, reads and changes custom screens in Postgres and checks each caller's access to them.
 * Service methods validate the input, authorize the caller through AuthorizeContent, which picks a
 * workspace or project action from the screen's project id, and then call the repository
 * functions. Each write opens an event mutation, runs one guarded statement whose RETURNING clause
 * yields the screen row, scans it with ScanCustomScreen, appends an event carrying the new
 * version, and commits. Every query skips rows whose deleted_at is set, so a deleted screen stays
 * in the table but is gone for all reads and writes.
 */
#include "services/keelhouse/internal/collaboration/custom_screens.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/token.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/custom_screen_rules.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// The column order must match the indexes ScanCustomScreen reads, 0 through 10. COALESCE turns a
// NULL project_id into '', so a workspace-level screen scans with an empty project_id.
constexpr std::string_view kScreenColumns =
    "id, workspace_id::text, COALESCE(project_id, ''), slug, title, icon, definition::text, "
    "data::text, version, created_at, updated_at";

// Puts the column list between head and tail. For example, "SELECT " + columns + " FROM …" gives a
// query, and with an empty tail the columns end a RETURNING clause.
std::string CustomScreensSql(std::string_view head, std::string_view tail = {}) {
  return qor::StrCat(head, kScreenColumns, tail);
}

// Ordering by id after created_at keeps a fixed order for screens created at the same instant.
const std::string kListScreens =
    CustomScreensSql("SELECT ",
                     " FROM custom_screens WHERE workspace_id = $1::uuid AND deleted_at IS NULL "
                     "ORDER BY created_at, id");

// There is no version guard here: any live screen of the workspace matches. The screen id $2 is
// compared as text, not cast.
const std::string kSelectScreen = CustomScreensSql(
    "SELECT ",
    " FROM custom_screens WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL");

// NULLIF stores an empty project id as NULL, and the COALESCE in the column list turns it back
// into '' on return. The version is not set here, so the row starts at the column default.
const std::string kInsertScreen = CustomScreensSql(
    "INSERT INTO custom_screens (workspace_id, project_id, slug, title, icon, definition, data, "
    "created_by) VALUES ($1::uuid, NULLIF($2, ''), $3, $4, $5, $6::jsonb, $7::jsonb, $8::uuid) "
    "RETURNING ");

// Optimistic concurrency: the row changes only when $3 equals the stored version, and the version
// then rises by one. For example, input version 1 stores 2. A stale or deleted screen matches no
// row. The $1 to $8 order is the parameter order ReplaceCustomScreen passes.
const std::string kReplaceScreen = CustomScreensSql(
    "UPDATE custom_screens SET slug = $4, title = $5, icon = $6, definition = $7::jsonb, "
    "data = $8::jsonb, version = version + 1, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND id = $2 AND version = $3 AND deleted_at IS NULL "
    "RETURNING ");

// A soft delete also bumps the version, so the deleted event carries a version one past the last
// live one. Only the version and project id come back, because the event needs nothing else.
constexpr std::string_view kDeleteScreen =
    "UPDATE custom_screens SET deleted_at = now(), version = version + 1, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND id = $2 AND version = $3 AND deleted_at IS NULL "
    "RETURNING version, COALESCE(project_id, '')";

// jsonb_set with a one-element path replaces or, since create_missing is true, adds a single
// top-level key $4 and leaves the other keys as they are. The value $5 must parse as JSON for the
// cast.
const std::string kSetScreenData = CustomScreensSql(
    "UPDATE custom_screens SET data = jsonb_set(data, ARRAY[$4::text], $5::jsonb, true), "
    "version = version + 1, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND id = $2 AND version = $3 AND deleted_at IS NULL "
    "RETURNING ");

// Fills an event for one screen: the scope is the workspace, the aggregate is the screen id, and
// the aggregate version is the screen's version after the change.
EventInput ScreenEvent(const EventTemplate& t, std::string_view workspace_id,
                       std::string_view project_id, std::string_view screen_id, int64_t version,
                       std::string_view actor, std::string payload) {
  EventInput in = NewEventInput(t);
  in.scope_id = std::string(workspace_id);
  in.project_id = std::string(project_id);
  in.aggregate_id = std::string(screen_id);
  in.aggregate_version = version;
  in.actor_user_id = std::string(actor);
  in.payload = std::move(payload);
  return in;
}

// The statement returns the changed screen, or no row when the version is not the live
// one (a conflict); the event follows, then the commit.
Result<CustomScreen> ChangeScreen(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                                  const std::string& sql, const std::vector<qor::pg::Param>& params,
                                  std::string_view actor, const EventTemplate& t) {
  // Query rather than QueryRow lets a guard that matched nothing show up as an empty result and be
  // reported as a conflict rather than as a database error.
  auto rows = tx.Query(ctx, sql, params);
  if (!rows) return qor::Fail(Classify(rows.error()), "change custom screen");
  // An empty result means the version was stale or the screen is deleted or missing; both cases
  // are reported as ErrConflict.
  if (rows->empty()) return qor::Fail(domain::ErrConflict, "custom screen version");
  auto screen = ScanCustomScreen(rows->front());
  if (!screen) return qor::Fail(screen.error());
  // What the database stored is checked again: jsonb may merge what the text held apart.
  if (!ValidCustomData(screen->data)) return qor::Fail(domain::ErrConflict, "custom screen data");
  // The event payload is the full stored record, encoded from the scanned row, not from the
  // caller's input.
  auto event = AppendEvent(ctx, tx, workspace_id,
                           ScreenEvent(t, workspace_id, screen->project_id, screen->id,
                                       screen->version, actor, EncodeRecord(*screen)));
  if (!event) return qor::Fail(event.error());
  // The commit comes last, so the change and its event are kept together. Any earlier return
  // leaves the transaction uncommitted, including the failed data re-check above.
  if (auto s = tx.Commit(ctx); !s) return qor::Fail(Classify(s.error()), "change custom screen");
  return screen;
}

// Checks slug, title, icon, definition and data together. Title and icon use length limits 120 and
// 40, and the title is checked untrimmed even though it is stored trimmed.
bool ValidScreenFields(std::string_view slug, std::string_view title, std::string_view icon,
                       std::string_view definition, std::string_view data) {
  return MatchSlug(slug) && ValidText(title, 120) && ValidText(icon, 40) &&
         ValidCustomDefinition(definition) && ValidCustomData(data);
}

}  // namespace

// projectId is written only for project screens. definition and data are written raw because they
// already hold JSON text.
void WriteJson(qor::json::Writer& w, const CustomScreen& s) {
  w.BeginObject();
  w.Key("id").String(s.id);
  w.Key("workspaceId").String(s.workspace_id);
  if (!s.project_id.empty()) w.Key("projectId").String(s.project_id);
  w.Key("slug").String(s.slug);
  w.Key("title").String(s.title);
  w.Key("icon").String(s.icon);
  w.Key("definition").Raw(s.definition);
  w.Key("data").Raw(s.data);
  w.Key("version").Int(s.version);
  w.Key("createdAt").Time(s.created_at);
  w.Key("updatedAt").Time(s.updated_at);
  w.EndObject();
}

// definition and data are read as raw JSON and their text is kept, so they stay JSON text as in
// the database.
void DecodeJson(qor::json::ObjectReader& o, CustomScreen& s) {
  qor::json::Raw definition, data;
  o.Field("id", s.id);
  o.Field("workspaceId", s.workspace_id);
  o.Field("projectId", s.project_id);
  o.Field("slug", s.slug);
  o.Field("title", s.title);
  o.Field("icon", s.icon);
  o.Field("definition", definition);
  o.Field("data", data);
  o.Field("version", s.version);
  o.Field("createdAt", s.created_at);
  o.Field("updatedAt", s.updated_at);
  s.definition = std::move(definition.text);
  s.data = std::move(data.text);
}

// projectId is the only field that picks the level. Leaving it out makes a workspace-level screen.
void DecodeJson(qor::json::ObjectReader& o, CreateCustomScreenInput& in) {
  qor::json::Raw definition, data;
  o.Field("projectId", in.project_id);
  o.Field("slug", in.slug);
  o.Field("title", in.title);
  o.Field("icon", in.icon);
  o.Field("definition", definition);
  o.Field("data", data);
  in.definition = std::move(definition.text);
  in.data = std::move(data.text);
}

// There is no projectId field, so an update cannot move a screen to another level. The replace
// statement never sets project_id.
void DecodeJson(qor::json::ObjectReader& o, UpdateCustomScreenInput& in) {
  qor::json::Raw definition, data;
  o.Field("slug", in.slug);
  o.Field("title", in.title);
  o.Field("icon", in.icon);
  o.Field("definition", definition);
  o.Field("data", data);
  o.Field("version", in.version);
  in.definition = std::move(definition.text);
  in.data = std::move(data.text);
}

// Text columns are taken without a check. A failing id read is classified, and a failing version
// or time read is reported as an internal error for a malformed row.
Result<CustomScreen> ScanCustomScreen(const qor::pg::Row& row) {
  CustomScreen s;
  auto id = row.Get<std::string>(0);
  if (!id) return qor::Fail(Classify(id.error()), "scan custom screen");
  s.id = std::move(*id);
  s.workspace_id = std::string(row.Text(1));
  s.project_id = std::string(row.Text(2));
  s.slug = std::string(row.Text(3));
  s.title = std::string(row.Text(4));
  s.icon = std::string(row.Text(5));
  s.definition = std::string(row.Text(6));
  s.data = std::string(row.Text(7));
  auto version = row.Get<int64_t>(8);
  auto created = row.Get<qor::Time>(9);
  auto updated = row.Get<qor::Time>(10);
  if (!version || !created || !updated) {
    return qor::Fail(qor::ErrorKind::kInternal, "scan custom screen: malformed row");
  }
  s.version = *version;
  s.created_at = *created;
  s.updated_at = *updated;
  return s;
}

// A single row that fails to scan fails the whole list, so no partial list is returned.
Result<std::vector<CustomScreen>> ListCustomScreens(Postgres& db, const Ctx& ctx,
                                                    std::string_view workspace_id) {
  auto rows = db.pool().Query(ctx, kListScreens, {workspace_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "list custom screens");
  std::vector<CustomScreen> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto s = ScanCustomScreen(row);
    if (!s) return qor::Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<CustomScreen> LoadCustomScreen(Postgres& db, const Ctx& ctx,
                                      std::string_view workspace_id,
                                      std::string_view screen_id) {
  // The screen is read before any access check, so a workspace id that is no UUID must be
  // refused here rather than reach the database as a failing cast.
  if (!qor::crypto::IsUuidText(workspace_id,
                               {.letter_case = qor::crypto::UuidRule::Case::kEither})) {
    return qor::Fail(domain::ErrNotFound, "read custom screen");
  }
  // The header documents a missing row as domain::ErrNotFound, which is how a deleted screen also
  // appears.
  auto row = db.pool().QueryRow(ctx, kSelectScreen, {workspace_id, screen_id});
  if (!row) return qor::Fail(Classify(row.error()), "read custom screen");
  return ScanCustomScreen(*row);
}

// The title is trimmed before storing; for example, "  Sales board " is stored as "Sales board".
// The created event carries the screen's initial version from RETURNING.
Result<CustomScreen> InsertCustomScreen(Postgres& db, const Ctx& ctx,
                                        std::string_view workspace_id,
                                        std::string_view actor_user_id,
                                        const CreateCustomScreenInput& input) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  auto row = tx->QueryRow(ctx, kInsertScreen,
                          {workspace_id, input.project_id, input.slug,
                           qor::text::TrimSpace(input.title), input.icon, input.definition,
                           input.data, actor_user_id});
  if (!row) return qor::Fail(Classify(row.error()), "insert custom screen");
  auto screen = ScanCustomScreen(*row);
  if (!screen) return qor::Fail(screen.error());
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           ScreenEvent(kCustomScreenCreated, workspace_id, screen->project_id,
                                       screen->id, screen->version, actor_user_id,
                                       EncodeRecord(*screen)));
  if (!event) return qor::Fail(event.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "insert custom screen");
  return screen;
}

// The parameter list follows $1 to $8 of kReplaceScreen: workspace, id, expected version, then the
// new fields.
Result<CustomScreen> ReplaceCustomScreen(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id,
                                         std::string_view screen_id,
                                         std::string_view actor_user_id,
                                         const UpdateCustomScreenInput& input) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  return ChangeScreen(ctx, *tx, workspace_id, kReplaceScreen,
                      {workspace_id, screen_id, input.version, input.slug,
                       qor::text::TrimSpace(input.title), input.icon, input.definition,
                       input.data},
                      actor_user_id, kCustomScreenUpdated);
}

// Unlike ChangeScreen, this needs no full record, so the payload is only the id and the project
// id. projectId is written even when empty.
Status MarkCustomScreenDeleted(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                               std::string_view screen_id, std::string_view actor_user_id,
                               int64_t version) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  auto rows = tx->Query(ctx, kDeleteScreen, {workspace_id, screen_id, version});
  if (!rows) return qor::Fail(Classify(rows.error()), "delete custom screen");
  if (rows->empty()) return qor::Fail(domain::ErrConflict, "custom screen version");
  // The event uses the version the database returned, one past the caller's version, not the
  // caller's version itself.
  auto new_version = rows->front().Get<int64_t>(0);
  if (!new_version) return qor::Fail(new_version.error(), "delete custom screen");
  const std::string project_id(rows->front().Text(1));
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("id").String(screen_id);
  w.Key("projectId").String(project_id);
  w.EndObject();
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           ScreenEvent(kCustomScreenDeleted, workspace_id, project_id, screen_id,
                                       *new_version, actor_user_id, std::move(payload)));
  if (!event) return qor::Fail(event.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "delete custom screen");
  return qor::Ok();
}

// Only the single key is sent. ChangeScreen then checks the whole merged object and refuses it
// without committing if it breaks the data rules.
Result<CustomScreen> SetCustomScreenDataKey(Postgres& db, const Ctx& ctx,
                                            std::string_view workspace_id,
                                            std::string_view screen_id,
                                            std::string_view actor_user_id,
                                            std::string_view key, std::string_view value,
                                            int64_t version) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  return ChangeScreen(ctx, *tx, workspace_id, kSetScreenData,
                      {workspace_id, screen_id, version, key, value}, actor_user_id,
                      kCustomScreenUpdated);
}

// Picks the action from the level and the access mode: workspace read, workspace content write,
// project read or project write. For example, a workspace-level screen read with write=false needs
// kActionWorkspaceRead.
Status Service::AuthorizeContent(const Ctx& ctx, const domain::Principal& principal,
                                  std::string_view workspace_id, std::string_view project_id,
                                  bool write) {
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  scope.project_id = std::string(project_id);
  std::string_view action =
      project_id.empty() ? (write ? kActionWorkspaceContentWrite : kActionWorkspaceRead)
                         : (write ? kActionProjectWrite : kActionProjectRead);
  return authorizer_->Authorize(ctx, principal, action, scope);
}

// The screen is loaded before authorizing, because its project id decides which action applies.
Result<CustomScreen> Service::ReadableCustomScreen(const Ctx& ctx,
                                                   const domain::Principal& principal,
                                                   std::string_view workspace_id,
                                                   std::string_view screen_id) {
  auto screen = LoadCustomScreen(*repository_, ctx, workspace_id, screen_id);
  if (!screen) return qor::Fail(screen.error());
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, screen->project_id, false); !s) {
    // A screen the caller may not read does not exist for them.
    if (s.error().Is(domain::ErrForbidden)) return qor::Fail(domain::ErrNotFound);
    return qor::Fail(s.error());
  }
  return screen;
}

Result<std::vector<CustomScreen>> Service::ListCustomScreens(const Ctx& ctx,
                                                             const domain::Principal& principal,
                                                             std::string_view workspace_id) {
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  // Workspace read is required before anything is listed. A failure here fails the whole call
  // rather than filtering.
  if (auto s = authorizer_->Authorize(ctx, principal, kActionWorkspaceRead, scope); !s) {
    return qor::Fail(s.error());
  }
  auto screens = collaboration::ListCustomScreens(*repository_, ctx, workspace_id);
  if (!screens) return qor::Fail(screens.error());
  std::vector<CustomScreen> out;
  // Screens of one project (or of none) share one decision, so it is made once per project
  // of the list rather than once per screen, each a round trip to the database.
  std::unordered_map<std::string, bool> readable;
  for (CustomScreen& screen : *screens) {
    // try_emplace inserts false only for a project not yet seen. For example, five screens in two
    // projects and the workspace level cost three checks.
    auto [known, first] = readable.try_emplace(screen.project_id, false);
    if (first) {
      Status s = AuthorizeContent(ctx, principal, workspace_id, screen.project_id, false);
      // Forbidden and NotFound only hide that project's screens; any other error, such as a
      // database failure, fails the list.
      if (!s && !s.error().Is(domain::ErrForbidden) && !s.error().Is(domain::ErrNotFound)) {
        return qor::Fail(s.error());
      }
      known->second = s.has_value();
    }
    if (known->second) out.push_back(std::move(screen));
  }
  return out;
}

Result<CustomScreen> Service::GetCustomScreen(const Ctx& ctx, const domain::Principal& principal,
                                              std::string_view workspace_id,
                                              std::string_view screen_id) {
  return ReadableCustomScreen(ctx, principal, workspace_id, screen_id);
}

Result<CustomScreen> Service::CreateCustomScreen(const Ctx& ctx,
                                                 const domain::Principal& principal,
                                                 std::string_view workspace_id,
                                                 const CreateCustomScreenInput& input) {
  // Input is validated before any authorization or database work, and bad input is reported as
  // ErrConflict.
  if (!ValidScreenFields(input.slug, input.title, input.icon, input.definition, input.data)) {
    return qor::Fail(domain::ErrConflict);
  }
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, input.project_id, true); !s) {
    return qor::Fail(s.error());
  }
  return InsertCustomScreen(*repository_, ctx, workspace_id, principal.user_id, input);
}

Result<CustomScreen> Service::UpdateCustomScreen(const Ctx& ctx,
                                                 const domain::Principal& principal,
                                                 std::string_view workspace_id,
                                                 std::string_view screen_id,
                                                 const UpdateCustomScreenInput& input) {
  // A version of zero or below can never match a stored version, so it is refused before any
  // query.
  if (input.version <= 0 ||
      !ValidScreenFields(input.slug, input.title, input.icon, input.definition, input.data)) {
    return qor::Fail(domain::ErrConflict);
  }
  // Reading first makes a caller who cannot see the screen get NotFound. A caller who can read but
  // not write then gets Forbidden from the write check.
  auto screen = ReadableCustomScreen(ctx, principal, workspace_id, screen_id);
  if (!screen) return qor::Fail(screen.error());
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, screen->project_id, true); !s) {
    return qor::Fail(s.error());
  }
  return ReplaceCustomScreen(*repository_, ctx, workspace_id, screen_id, principal.user_id,
                             input);
}

Status Service::DeleteCustomScreen(const Ctx& ctx, const domain::Principal& principal,
                                   std::string_view workspace_id, std::string_view screen_id,
                                   int64_t version) {
  auto screen = ReadableCustomScreen(ctx, principal, workspace_id, screen_id);
  if (!screen) return qor::Fail(screen.error());
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, screen->project_id, true); !s) {
    // The authorization status is returned as is, with no message added.
    return s;
  }
  return MarkCustomScreenDeleted(*repository_, ctx, workspace_id, screen_id, principal.user_id,
                                 version);
}

Result<CustomScreen> Service::SetCustomScreenData(const Ctx& ctx,
                                                  const domain::Principal& principal,
                                                  std::string_view workspace_id,
                                                  std::string_view screen_id,
                                                  std::string_view key, std::string_view value,
                                                  int64_t version) {
  // The key and the value are checked on their own here. The merged object is checked later in
  // ChangeScreen.
  if (version <= 0 || !ValidCustomDataKey(key) || !ValidCustomDataValue(value)) {
    return qor::Fail(domain::ErrConflict);
  }
  auto screen = ReadableCustomScreen(ctx, principal, workspace_id, screen_id);
  if (!screen) return qor::Fail(screen.error());
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, screen->project_id, true); !s) {
    return qor::Fail(s.error());
  }
  // The value is scanned for secret-looking keys, including nested ones, after authorization and
  // before the write.
  if (HoldsSecretKey(value)) return qor::Fail(domain::ErrConflict);
  return SetCustomScreenDataKey(*repository_, ctx, workspace_id, screen_id, principal.user_id,
                                key, value, version);
}

}  // namespace keelhouse::collaboration
