/*
 * Stores and serves comments on work items and documents in resource_comments, with the SQL for
 * each target kind built once at namespace scope and picked by SqlFor. Listing is one pool query
 * with no transaction. Create runs inside db.Idempotent, and edit or delete inside a
 * BeginEventMutation transaction; both first re-read the actor's roles against locked rows through
 * CommentMutationAccess, then write the comment and call RefreshCommentParent, which moves the
 * target's comment count, raises its version and appends its updated event in the same
 * transaction. The JSON functions give the API and record shapes, and ValidCommentBody,
 * CommentWritePermission and SetCommentPermissions hold the body and permission rules the service
 * also uses.
 */
#include "services/keelhouse/internal/collaboration/comments.hpp"

#include <utility>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

constexpr std::string_view kFormerMember = "Former member";

// The eleven columns ScanResourceComment reads, over resource_comments c LEFT JOIN users u.
constexpr std::string_view kCommentColumns =
    "c.id, c.workspace_id::text, COALESCE(c.project_id, ''), "
    "CASE WHEN c.work_item_id IS NOT NULL THEN 'work_item' ELSE 'document' END, "
    "COALESCE(c.work_item_id, c.document_id, ''), COALESCE(c.author_user_id::text, ''), "
    "CASE WHEN u.id IS NULL THEN 'Former member' ELSE u.name END, c.body, c.version, "
    "c.created_at, c.updated_at";

std::string Cat(std::initializer_list<std::string_view> parts) {
  // Joins the parts in order, e.g. {"a", "b"} gives "ab"; an empty list gives an empty string.
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// The statements of one target kind (they differ in the target table and column).
struct KindSql {
  // Live comments on one target, oldest first with id breaking ties; $1 workspace, $2 project (''
  // for none), $3 target id.
  std::string list;
  // Inserts and returns the new row in the eleven-column shape; $1 workspace, $2 project, $3
  // target, $4 author, $5 body.
  std::string insert;
  // Author ('' when null) and version of one live comment, locked FOR UPDATE; $1 workspace, $2
  // comment id, $3 target, $4 project.
  std::string lock_comment;
  // Presence of the live target in the given project scope, locked FOR SHARE so its row cannot
  // change until the transaction ends.
  std::string target;
  // Adds $4 to the target's comment_count, raises its version and returns the target's own columns
  // for scanning.
  std::string refresh;
};

KindSql BuildKindSql(std::string_view table, std::string_view column,
                     std::string_view target_columns) {
  KindSql k;
  // IS NOT DISTINCT FROM NULLIF($2, '') lets an empty project match a NULL project_id, which a
  // plain = would never match, and still makes a project id match exactly.
  k.list = Cat({"SELECT ", kCommentColumns,
                " FROM resource_comments c LEFT JOIN users u ON u.id = c.author_user_id "
                "WHERE c.workspace_id = $1::uuid AND c.project_id IS NOT DISTINCT FROM "
                "NULLIF($2, '') AND c.",
                column, " = $3 AND c.deleted_at IS NULL ORDER BY c.created_at, c.id"});
  // The insert sits in a CTE so the new row can be joined to users and come back in the same
  // column order as the list.
  k.insert = Cat({"WITH c AS (INSERT INTO resource_comments (workspace_id, project_id, ", column,
                  ", author_user_id, body) VALUES ($1::uuid, NULLIF($2, ''), $3, $4::uuid, $5) "
                  "RETURNING *) SELECT ",
                  kCommentColumns, " FROM c LEFT JOIN users u ON u.id = c.author_user_id"});
  k.lock_comment = Cat({"SELECT COALESCE(author_user_id::text, ''), version FROM resource_comments "
                        "WHERE workspace_id = $1::uuid AND id = $2 AND ",
                        column,
                        " = $3 AND project_id IS NOT DISTINCT FROM NULLIF($4, '') "
                        "AND deleted_at IS NULL FOR UPDATE"});
  k.target = Cat({"SELECT id FROM ", table,
                  " WHERE workspace_id = $1::uuid AND id = $2 AND project_id IS NOT DISTINCT "
                  "FROM NULLIF($3, '') AND deleted_at IS NULL FOR SHARE"});
  // Returns no row when the target was deleted or is not in the scope, which RefreshCommentParent
  // turns into ErrNotFound.
  k.refresh = Cat({"UPDATE ", table,
                   " SET comment_count = comment_count + $4, version = version + 1, "
                   "updated_at = now() WHERE workspace_id = $1::uuid AND id = $2 AND project_id "
                   "IS NOT DISTINCT FROM NULLIF($3, '') AND deleted_at IS NULL RETURNING ",
                   target_columns});
  return k;
}

// RefreshCommentParent tells the two kinds apart by the address of these objects, so callers must
// pass them and not copies.
const KindSql kWorkItemSql = BuildKindSql("work_items", "work_item_id", kWorkItemColumns);
const KindSql kDocumentSql = BuildKindSql("documents", "document_id", kDocumentColumns);

// Any kind other than the two gives nullptr, which every caller here turns into ErrConflict.
const KindSql* SqlFor(std::string_view kind) {
  if (kind == kCommentKindWorkItem) return &kWorkItemSql;
  if (kind == kCommentKindDocument) return &kDocumentSql;
  return nullptr;
}

// Matches on workspace and id only: lock_comment has already checked scope and liveness and holds
// the row FOR UPDATE in the same transaction.
const std::string kEditComment =
    Cat({"WITH c AS (UPDATE resource_comments SET body = $3, version = version + 1, "
         "updated_at = now() WHERE workspace_id = $1::uuid AND id = $2 RETURNING *) SELECT ",
         kCommentColumns, " FROM c LEFT JOIN users u ON u.id = c.author_user_id"});

// A soft delete: the row stays, and the list hides it through deleted_at IS NULL.
const std::string kDeleteComment =
    Cat({"WITH c AS (UPDATE resource_comments SET deleted_at = now(), updated_at = now(), "
         "version = version + 1 WHERE workspace_id = $1::uuid AND id = $2 RETURNING *) SELECT ",
         kCommentColumns, " FROM c LEFT JOIN users u ON u.id = c.author_user_id"});

// Yields a row only when the actor is a member of the workspace and the project is in that
// workspace and not archived; both rows are locked for share.
constexpr std::string_view kRoleAndProject =
    "SELECT m.collaboration_role, p.visibility FROM workspace_memberships m "
    "JOIN projects p ON p.workspace_id = m.workspace_id "
    "WHERE m.workspace_id = $1::uuid AND m.user_id = $2::uuid AND p.id = $3 AND NOT p.archived "
    "FOR SHARE OF m, p";

// Read with Query rather than QueryRow, so having no project role gives an empty role instead of
// an error.
constexpr std::string_view kProjectRole =
    "SELECT role FROM project_memberships "
    "WHERE workspace_id = $1::uuid AND project_id = $2 AND user_id = $3::uuid FOR SHARE";

constexpr std::string_view kRole =
    "SELECT collaboration_role FROM workspace_memberships "
    "WHERE workspace_id = $1::uuid AND user_id = $2::uuid FOR SHARE";

// Workspace owners and admins, who pass every comment permission check.
bool Privileged(const Access& access) {
  return access.workspace_role == kWorkspaceRoleOwner ||
         access.workspace_role == kWorkspaceRoleAdmin;
}

Result<ResourceComment> ScanResourceComment(const qor::pg::Row& row) {
  ResourceComment c;
  // Column indexes follow kCommentColumns; only id, version and the two times are type-checked,
  // the text columns are copied as they come.
  auto id = row.Get<std::string>(0);
  if (!id) return qor::Fail(Classify(id.error()), "scan resource comment");
  c.id = std::move(*id);
  c.workspace_id = std::string(row.Text(1));
  c.project_id = std::string(row.Text(2));
  c.resource_kind = std::string(row.Text(3));
  c.resource_id = std::string(row.Text(4));
  c.author_user_id = std::string(row.Text(5));
  c.author_name = std::string(row.Text(6));
  c.body = std::string(row.Text(7));
  auto version = row.Get<int64_t>(8);
  auto created = row.Get<qor::Time>(9);
  auto updated = row.Get<qor::Time>(10);
  if (!version || !created || !updated) {
    return qor::Fail(qor::ErrorKind::kInternal, "scan resource comment: malformed row");
  }
  c.version = *version;
  c.created_at = *created;
  c.updated_at = *updated;
  return c;
}

// The roles of the actor read against locked rows, the write permission applied, and the
// target's presence in the scope checked (locked for share).
Result<Access> CommentMutationAccess(const Ctx& ctx, qor::pg::Tx& tx, const KindSql& sql,
                                     std::string_view workspace_id, std::string_view project_id,
                                     std::string_view target_id, std::string_view actor) {
  Access access;
  // A project target needs the workspace role, the project's visibility and the project role; a
  // workspace-level target needs only the workspace role.
  if (!project_id.empty()) {
    auto row = tx.QueryRow(ctx, kRoleAndProject, {workspace_id, actor, project_id});
    if (!row) return qor::Fail(Classify(row.error()), "comment access");
    access.workspace_role = std::string(row->Text(0));
    access.project_visibility = std::string(row->Text(1));
    auto role = tx.Query(ctx, kProjectRole, {workspace_id, project_id, actor});
    if (!role) return qor::Fail(Classify(role.error()), "comment project role");
    // A member without a project role keeps an empty project_role, which CommentWritePermission
    // refuses for a project target.
    if (!role->empty()) access.project_role = std::string(role->front().Text(0));
  } else {
    auto row = tx.QueryRow(ctx, kRole, {workspace_id, actor});
    if (!row) return qor::Fail(Classify(row.error()), "comment access");
    access.workspace_role = std::string(row->Text(0));
  }
  access.resource_project_id = std::string(project_id);
  // The permission is checked before the target lookup, so a refused actor gets ErrForbidden
  // whether or not the target exists.
  if (!CommentWritePermission(access, !project_id.empty())) {
    return qor::Fail(domain::ErrForbidden, "comment write");
  }
  // The row's contents are unused; only its presence matters, and the share lock holds until
  // commit.
  auto target = tx.QueryRow(ctx, sql.target, {workspace_id, target_id, project_id});
  if (!target) return qor::Fail(Classify(target.error()), "comment target");
  return access;
}

// Moves the target's count by delta, raises its version and appends its updated event.
Result<ResourceCommentResult> RefreshCommentParent(const Ctx& ctx, qor::pg::Tx& tx,
                                                   const KindSql& sql, ResourceComment comment,
                                                   std::string_view actor, int delta) {
  // delta is 1 on create, -1 on delete and 0 on edit; the target's version is raised in every
  // case.
  auto rows = tx.Query(ctx, sql.refresh,
                       {comment.workspace_id, comment.resource_id, comment.project_id, delta});
  if (!rows) return qor::Fail(Classify(rows.error()), "refresh comment target");
  if (rows->empty()) return qor::Fail(domain::ErrNotFound, "comment target");
  ResourceCommentResult result;
  EventInput event;
  if (&sql == &kWorkItemSql) {
    auto item = ScanWorkItem(rows->front());
    if (!item) return qor::Fail(item.error());
    event = WorkItemChangedEvent(kWorkItemUpdated, *item, actor);
    result.work_item = std::move(*item);
  } else {
    auto document = ScanDocument(rows->front());
    if (!document) return qor::Fail(document.error());
    // The document event carries the encoded document record along with its id, project and new
    // version.
    event = DocumentEvent(kDocumentUpdated, document->id, document->project_id,
                          document->version, actor, EncodeRecord(*document));
    result.document = std::move(*document);
  }
  // The event goes into the same transaction, so it commits or fails with the comment change.
  if (auto e = AppendEvent(ctx, tx, comment.workspace_id, event); !e) {
    return qor::Fail(e.error());
  }
  result.comment = std::move(comment);
  return result;
}

}  // namespace

void WriteJson(qor::json::Writer& w, const ResourceComment& c) {
  w.BeginObject();
  w.Key("id").String(c.id);
  w.Key("workspaceId").String(c.workspace_id);
  w.Key("projectId").String(c.project_id);
  w.Key("resourceKind").String(c.resource_kind);
  w.Key("resourceId").String(c.resource_id);
  w.Key("authorUserId").String(c.author_user_id);
  w.Key("authorName").String(c.author_name);
  w.Key("body").String(c.body);
  w.Key("version").Int(c.version);
  w.Key("createdAt").Time(c.created_at);
  w.Key("updatedAt").Time(c.updated_at);
  // canEdit and canDelete are not columns; they come from SetCommentPermissions for the caller.
  w.Key("canEdit").Bool(c.can_edit);
  w.Key("canDelete").Bool(c.can_delete);
  w.EndObject();
}

// Mirrors the comment WriteJson key for key, permission flags included.
void DecodeJson(qor::json::ObjectReader& o, ResourceComment& c) {
  o.Field("id", c.id);
  o.Field("workspaceId", c.workspace_id);
  o.Field("projectId", c.project_id);
  o.Field("resourceKind", c.resource_kind);
  o.Field("resourceId", c.resource_id);
  o.Field("authorUserId", c.author_user_id);
  o.Field("authorName", c.author_name);
  o.Field("body", c.body);
  o.Field("version", c.version);
  o.Field("createdAt", c.created_at);
  o.Field("updatedAt", c.updated_at);
  o.Field("canEdit", c.can_edit);
  o.Field("canDelete", c.can_delete);
}

void WriteJson(qor::json::Writer& w, const ResourceCommentInput& in) {
  w.BeginObject();
  w.Key("body").String(in.body);
  // A version of 0 is left out; the service rejects versions of 0 or less on update and delete.
  if (in.version != 0) w.Key("version").Int(in.version);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, ResourceCommentInput& in) {
  o.Field("body", in.body);
  o.Field("version", in.version);
}

void WriteJson(qor::json::Writer& w, const ResourceCommentList& list) {
  w.BeginObject();
  w.Key("items").BeginArray();
  for (const ResourceComment& c : list.items) WriteJson(w, c);
  w.EndArray();
  w.Key("canCreate").Bool(list.can_create);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const ResourceCommentResult& r) {
  w.BeginObject();
  w.Key("comment");
  WriteJson(w, r.comment);
  // RefreshCommentParent fills exactly one of work_item and document, matching the comment's kind.
  if (r.work_item) {
    w.Key("workItem");
    WriteJson(w, *r.work_item);
  }
  if (r.document) {
    w.Key("document");
    WriteJson(w, *r.document);
  }
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, ResourceCommentResult& r) {
  o.Field("comment", r.comment);
  o.Field("workItem", r.work_item);
  o.Field("document", r.document);
}

void WriteJson(qor::json::Writer& w, const CommentCreateRequest& r) {
  w.BeginObject();
  // PascalCase keys, unlike the camelCase API shapes above. CreateResourceComment hands
  // EncodeRecord of this request to Idempotent, so trimmed project, kind, target and input
  // together make up a create's fingerprint.
  w.Key("ProjectID").String(r.project_id);
  w.Key("Kind").String(r.kind);
  w.Key("ResourceID").String(r.resource_id);
  w.Key("Input");
  WriteJson(w, r.input);
  w.EndObject();
}

bool ValidCommentBody(std::string_view body) {
  // The service trims before calling, so a body of only spaces also fails here.
  if (body.empty()) return false;
  size_t count = 0;
  while (!body.empty()) {
    qor::text::Rune r = qor::text::DecodeRune(body);
    if (!r.valid) return false;
    // Tab, newline and carriage return are the only control characters allowed; invalid UTF-8
    // fails as well.
    if (qor::text::IsControl(r.cp) && r.cp != U'\t' && r.cp != U'\n' && r.cp != U'\r') {
      return false;
    }
    // Counts code points, not bytes: 10000 code points pass, and the 10001st fails as count
    // reaches 10001.
    if (++count > 10000) return false;
    body.remove_prefix(r.size);
  }
  return true;
}

bool CommentWritePermission(const Access& access, bool target_has_project) {
  // Owners and admins always may write. Other than them, only workspace members may: any member on
  // a workspace-level target, and on a project target only a project manager or contributor.
  if (Privileged(access)) return true;
  if (access.workspace_role != kWorkspaceRoleMember) return false;
  return !target_has_project || access.project_role == kProjectRoleManager ||
         access.project_role == kProjectRoleContributor;
}

void SetCommentPermissions(ResourceComment& comment, std::string_view user_id,
                           const Access& access) {
  // Editing needs both write permission and authorship. Deleting is also open to owners, admins
  // and project managers who are not the author. An empty user id is never the author, and a
  // comment whose author is gone has author_user_id '' and so can be edited by nobody. E.g. a
  // project manager who did not write it gets can_edit false, can_delete true.
  const bool write = CommentWritePermission(access, !comment.project_id.empty());
  const bool author = !user_id.empty() && comment.author_user_id == user_id;
  comment.can_edit = write && author;
  comment.can_delete = (write && author) || Privileged(access) ||
                       access.project_role == kProjectRoleManager;
}

Result<std::vector<ResourceComment>> ListResourceComments(Postgres& db, const Ctx& ctx,
                                                          std::string_view workspace_id,
                                                          std::string_view project_id,
                                                          std::string_view kind,
                                                          std::string_view target_id) {
  const KindSql* sql = SqlFor(kind);
  if (sql == nullptr) return qor::Fail(domain::ErrConflict, "comment kind");
  // Read from the pool outside any transaction; the service resolves access again after this read.
  auto rows = db.pool().Query(ctx, sql->list, {workspace_id, project_id, target_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "list resource comments");
  std::vector<ResourceComment> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto c = ScanResourceComment(row);
    if (!c) return qor::Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<Created<ResourceCommentResult>> CreateResourceComment(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view project_id,
    std::string_view kind, std::string_view target_id, std::string_view actor_user_id,
    const ResourceCommentInput& input, const Mutation& mutation) {
  const KindSql* sql = SqlFor(kind);
  if (sql == nullptr) return qor::Fail(domain::ErrConflict, "comment kind");
  const std::string ws(workspace_id);
  const std::string actor(actor_user_id);
  // The project id is trimmed here and used in that form for the access check, the insert and the
  // fingerprint.
  const std::string project(qor::text::TrimSpace(project_id));
  const std::string target(target_id);
  CommentCreateRequest request{project, std::string(kind), target, input};
  // Runs with the transaction Idempotent provides; it returns the encoded result with status 201,
  // and whatever Idempotent answers is decoded by DecodeResult.
  auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    auto access = CommentMutationAccess(ctx, tx, *sql, ws, project, target, actor);
    if (!access) return qor::Fail(access.error());
    auto row = tx.QueryRow(ctx, sql->insert, {ws, project, target, actor, input.body});
    if (!row) return qor::Fail(Classify(row.error()), "insert resource comment");
    auto comment = ScanResourceComment(*row);
    if (!comment) return qor::Fail(comment.error());
    // Permissions are computed from the access read against locked rows, not from the service's
    // earlier decision.
    SetCommentPermissions(*comment, actor, *access);
    auto result = RefreshCommentParent(ctx, tx, *sql, std::move(*comment), actor, 1);
    if (!result) return qor::Fail(result.error());
    return std::pair<std::string, int>(EncodeRecord(*result), 201);
  };
  auto answer = db.Idempotent(ctx, ws, actor, "comment.create", mutation.idempotency_key,
                              EncodeRecord(request), run);
  return DecodeResult<ResourceCommentResult>(answer);
}

Result<ResourceCommentResult> UpdateResourceComment(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view project_id,
    std::string_view kind, std::string_view target_id, std::string_view comment_id,
    std::string_view actor_user_id, const ResourceCommentInput& input, bool deleting) {
  const KindSql* sql = SqlFor(kind);
  if (sql == nullptr) return qor::Fail(domain::ErrConflict, "comment kind");
  const std::string project(qor::text::TrimSpace(project_id));
  // The access check, the lock, the write, the parent refresh and the event all happen in this one
  // transaction, which is committed only at the end.
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  auto access = CommentMutationAccess(ctx, *tx, *sql, workspace_id, project, target_id,
                                      actor_user_id);
  if (!access) return qor::Fail(access.error());
  // No row means the comment is missing, already deleted, or on another target or project, all
  // reported as ErrNotFound.
  auto locked = tx->Query(ctx, sql->lock_comment, {workspace_id, comment_id, target_id, project});
  if (!locked) return qor::Fail(Classify(locked.error()), "lock resource comment");
  if (locked->empty()) return qor::Fail(domain::ErrNotFound, "resource comment");
  const std::string author(locked->front().Text(0));
  auto version = locked->front().Get<int64_t>(1);
  if (!version) return qor::Fail(version.error(), "lock resource comment");
  // The author may edit or delete, provided CommentMutationAccess granted write; anyone else may
  // only delete, and only as owner, admin or project manager.
  const bool is_author = !author.empty() && author == actor_user_id;
  const bool may_remove =
      deleting && (Privileged(*access) || access->project_role == kProjectRoleManager);
  if (!is_author && !may_remove) return qor::Fail(domain::ErrForbidden, "resource comment");
  // Checked after the permission, so a refused actor sees ErrForbidden even with a stale version;
  // e.g. stored version 3 with input 2 gives ErrConflict.
  if (*version != input.version) return qor::Fail(domain::ErrConflict, "resource comment version");
  auto row = deleting ? tx->QueryRow(ctx, kDeleteComment, {workspace_id, comment_id})
                      : tx->QueryRow(ctx, kEditComment, {workspace_id, comment_id, input.body});
  if (!row) return qor::Fail(Classify(row.error()), "change resource comment");
  auto comment = ScanResourceComment(*row);
  if (!comment) return qor::Fail(comment.error());
  SetCommentPermissions(*comment, actor_user_id, *access);
  auto result =
      RefreshCommentParent(ctx, *tx, *sql, std::move(*comment), actor_user_id, deleting ? -1 : 0);
  if (!result) return qor::Fail(result.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "change resource comment");
  return result;
}

}  // namespace keelhouse::collaboration
