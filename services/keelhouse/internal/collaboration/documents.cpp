/*
 * Stores documents in Postgres, reads them back and renders them as JSON. Every statement that
 * returns a document is built once from kDocumentColumns, so its select list matches the column
 * order ScanDocument reads. Creation runs inside db.Idempotent, and its answer is decoded from the
 * recorded body. Update and delete each open a transaction with BeginEventMutation, change one
 * row, append one event carrying the new version and then commit. Deletion only sets deleted_at,
 * and every read and change filters on deleted_at IS NULL, so deleted rows stay in the table but
 * are never matched.
 */
#include "services/keelhouse/internal/collaboration/documents.hpp"

#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// Joins head, the shared column list and tail. For example, "INSERT ... RETURNING " with an empty
// tail ends the statement with the columns.
std::string DocumentsSql(std::string_view head, std::string_view tail = {}) {
  return qor::StrCat(head, kDocumentColumns, tail);
}

// NULLIF turns an empty $2 into NULL, and IS NOT DISTINCT FROM then matches workspace-level rows
// whose project_id is NULL. A plain = would never match NULL. Ordering by id breaks ties between
// equal updated_at values, so the order is stable.
const std::string kListDocuments =
    DocumentsSql("SELECT ",
                 " FROM documents WHERE workspace_id = $1::uuid "
                 "AND project_id IS NOT DISTINCT FROM NULLIF($2, '') AND deleted_at IS NULL "
                 "ORDER BY updated_at DESC, id");

// Both the workspace and the id must match. A live document of another workspace is not found.
const std::string kSelectDocument = DocumentsSql(
    "SELECT ", " FROM documents WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL");

// $5 is used twice, so a new document starts with the same creator and updater. An empty project
// id is stored as NULL.
const std::string kInsertDocument = DocumentsSql(
    "INSERT INTO documents (workspace_id, project_id, title, content, created_by, "
    "updated_by) VALUES ($1::uuid, NULLIF($2, ''), $3, $4::jsonb, $5::uuid, $5::uuid) "
    "RETURNING ");

// The version check in WHERE is the concurrency check. A stale $3 matches no row, and the result
// comes back empty instead of failing. The parameters run $1 to $6 in the order UpdateDocument
// passes them.
const std::string kUpdateDocument = DocumentsSql(
    "UPDATE documents SET title = $4, content = $5::jsonb, updated_by = $6::uuid, "
    "version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2 AND version = $3 AND deleted_at IS NULL "
    "RETURNING ");

// Returns only what the event needs. COALESCE gives '' for a workspace-level document. A missing
// or already deleted row yields no row, which reaches the QueryRow error path.
constexpr std::string_view kDeleteDocument =
    "UPDATE documents SET deleted_at = now(), version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL "
    "RETURNING COALESCE(project_id, ''), version";

// Applied both when writing jsonb and when rendering, so the "content" written out is never empty
// text.
std::string ContentOrEmpty(std::string_view content) {
  return content.empty() ? std::string("{}") : std::string(content);
}

// The document.deleted payload holds only {"id": ...}. The deleted row's other fields are not
// repeated there.
std::string DeletedPayload(std::string_view id) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("id").String(id);
  w.EndObject();
  return out;
}

}  // namespace

// Content is written Raw, so it must already be JSON text. createdBy and updatedBy are left out
// when the COALESCE in kDocumentColumns gave an empty string.
void WriteJson(qor::json::Writer& w, const Document& d) {
  w.BeginObject();
  w.Key("commentCount").Int(d.comment_count);
  w.Key("id").String(d.id);
  w.Key("workspaceId").String(d.workspace_id);
  w.Key("projectId").String(d.project_id);
  w.Key("title").String(d.title);
  w.Key("content").Raw(ContentOrEmpty(d.content));
  w.Key("yjsClock").Int(d.yjs_clock);
  w.Key("version").Int(d.version);
  if (!d.created_by.empty()) w.Key("createdBy").String(d.created_by);
  if (!d.updated_by.empty()) w.Key("updatedBy").String(d.updated_by);
  w.Key("createdAt").Time(d.created_at);
  w.Key("updatedAt").Time(d.updated_at);
  w.EndObject();
}

// Content is read as Raw and its text moved into the field. A document round-trips as JSON text
// rather than a quoted string.
void DecodeJson(qor::json::ObjectReader& o, Document& d) {
  qor::json::Raw content;
  o.Field("commentCount", d.comment_count);
  o.Field("id", d.id);
  o.Field("workspaceId", d.workspace_id);
  o.Field("projectId", d.project_id);
  o.Field("title", d.title);
  o.Field("content", content);
  o.Field("yjsClock", d.yjs_clock);
  o.Field("version", d.version);
  o.Field("createdBy", d.created_by);
  o.Field("updatedBy", d.updated_by);
  o.Field("createdAt", d.created_at);
  o.Field("updatedAt", d.updated_at);
  d.content = std::move(content.text);
}

// Writes project_id untrimmed, so a "  " project and an empty project encode as different
// requests.
void WriteJson(qor::json::Writer& w, const CreateDocumentInput& in) {
  w.BeginObject();
  w.Key("projectId").String(in.project_id);
  w.Key("title").String(in.title);
  w.Key("content").Raw(in.content);
  w.EndObject();
}

// Mirrors the writer above. Content stays raw JSON text.
void DecodeJson(qor::json::ObjectReader& o, CreateDocumentInput& in) {
  qor::json::Raw content;
  o.Field("projectId", in.project_id);
  o.Field("title", in.title);
  o.Field("content", content);
  in.content = std::move(content.text);
}

// Includes the version, so the encoded update records which version it was based on.
void WriteJson(qor::json::Writer& w, const UpdateDocumentInput& in) {
  w.BeginObject();
  w.Key("title").String(in.title);
  w.Key("content").Raw(in.content);
  w.Key("version").Int(in.version);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, UpdateDocumentInput& in) {
  qor::json::Raw content;
  o.Field("title", in.title);
  o.Field("content", content);
  o.Field("version", in.version);
  in.content = std::move(content.text);
}

// The indexes follow kDocumentColumns: 0 id, 1 workspace, 2 project, 3 title, 4 content, 5
// yjs_clock, 6 version, 7 created_at, 8 updated_at, 9 created_by, 10 updated_by, 11 comment_count.
// Only a failed id goes through Classify. Any other failed decode is an internal error. The text
// columns are read unchecked because the column list never lets them be NULL.
Result<Document> ScanDocument(const qor::pg::Row& row) {
  Document d;
  auto id = row.Get<std::string>(0);
  if (!id) return qor::Fail(Classify(id.error()), "scan document");
  d.id = std::move(*id);
  d.workspace_id = std::string(row.Text(1));
  d.project_id = std::string(row.Text(2));
  d.title = std::string(row.Text(3));
  d.content = std::string(row.Text(4));
  auto clock = row.Get<int64_t>(5);
  auto version = row.Get<int64_t>(6);
  auto created = row.Get<qor::Time>(7);
  auto updated = row.Get<qor::Time>(8);
  auto comments = row.Get<int64_t>(11);
  if (!clock || !version || !created || !updated || !comments) {
    return qor::Fail(qor::ErrorKind::kInternal, "scan document: malformed row");
  }
  d.yjs_clock = *clock;
  d.version = *version;
  d.created_at = *created;
  d.updated_at = *updated;
  d.created_by = std::string(row.Text(9));
  d.updated_by = std::string(row.Text(10));
  d.comment_count = *comments;
  return d;
}

// The document id is both the scope and the aggregate, and the version is the one after the
// change. A create, update and delete therefore carry versions 1, 2 and 3.
EventInput DocumentEvent(const EventTemplate& t, std::string_view document_id,
                         std::string_view project_id, int64_t version, std::string_view actor,
                         std::string payload) {
  EventInput in = NewEventInput(t);
  in.scope_id = std::string(document_id);
  in.project_id = std::string(project_id);
  in.aggregate_id = std::string(document_id);
  in.aggregate_version = version;
  in.actor_user_id = std::string(actor);
  in.payload = std::move(payload);
  return in;
}

Result<std::vector<Document>> ListDocuments(Postgres& db, const Ctx& ctx,
                                            std::string_view workspace_id,
                                            std::string_view project_id) {
  // One round trip. If any row fails to scan, the whole list fails.
  auto rows = db.pool().Query(ctx, kListDocuments, {workspace_id, project_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "list documents");
  std::vector<Document> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto d = ScanDocument(row);
    if (!d) return qor::Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

Result<Document> LoadDocument(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                              std::string_view document_id) {
  // A missing or deleted row surfaces as a QueryRow error, mapped by Classify.
  auto row = db.pool().QueryRow(ctx, kSelectDocument, {workspace_id, document_id});
  if (!row) return qor::Fail(Classify(row.error()), "read document");
  return ScanDocument(*row);
}

Result<Created<Document>> CreateDocument(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id,
                                         std::string_view actor_user_id,
                                         const CreateDocumentInput& input,
                                         const Mutation& mutation) {
  // Owned copies of the inputs live for the whole Idempotent call, including inside run. A
  // whitespace-only project id is trimmed to empty, so it is stored as NULL.
  const std::string ws(workspace_id);
  const std::string actor(actor_user_id);
  const std::string project_id(qor::text::TrimSpace(input.project_id));
  const std::string content = ContentOrEmpty(input.content);
  // Inserts, scans the returned row and appends document.created in the transaction Idempotent
  // passes in. The event payload and the recorded answer are the same encoded body. 201 is
  // recorded with that body.
  auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    auto row = tx.QueryRow(ctx, kInsertDocument, {ws, project_id, input.title, content, actor});
    if (!row) return qor::Fail(Classify(row.error()), "insert document");
    auto document = ScanDocument(*row);
    if (!document) return qor::Fail(document.error());
    std::string body = EncodeRecord(*document);
    auto event = AppendEvent(ctx, tx, ws,
                             DocumentEvent(kDocumentCreated, document->id, document->project_id,
                                           document->version, actor, body));
    if (!event) return qor::Fail(event.error());
    return std::pair<std::string, int>(std::move(body), 201);
  };
  // The answer is always decoded from a recorded body, on the first call and on a replay alike.
  // Both calls therefore return the same id and timestamps.
  auto answer = db.Idempotent(ctx, ws, actor, "document.create", mutation.idempotency_key,
                              EncodeRecord(input), run);
  return DecodeResult<Document>(answer);
}

Result<Document> UpdateDocument(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                std::string_view document_id, std::string_view actor_user_id,
                                const UpdateDocumentInput& input) {
  // Each failure below returns before Commit, so neither the row change nor the event is
  // committed.
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  // Query, not QueryRow, so a version mismatch arrives as zero rows instead of an error.
  auto rows = tx->Query(ctx, kUpdateDocument,
                        {workspace_id, document_id, input.version, input.title,
                         ContentOrEmpty(input.content), actor_user_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "update document");
  // Zero rows covers a missing, a deleted and a stale document alike.
  if (rows->empty()) return qor::Fail(domain::ErrNotFound, "update document");
  auto document = ScanDocument(rows->front());
  if (!document) return qor::Fail(document.error());
  // The event version is the stored one. An update sent with version 1 appends document.updated at
  // 2.
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           DocumentEvent(kDocumentUpdated, document->id, document->project_id,
                                         document->version, actor_user_id,
                                         EncodeRecord(*document)));
  if (!event) return qor::Fail(event.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "update document");
  return document;
}

Status DeleteDocument(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                      std::string_view document_id, std::string_view actor_user_id) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  // Any version is accepted. A document already deleted matches no row and fails here.
  auto row = tx->QueryRow(ctx, kDeleteDocument, {workspace_id, document_id});
  if (!row) return qor::Fail(Classify(row.error()), "delete document");
  // An empty string for a workspace-level document, from the COALESCE.
  const std::string project_id(row->Text(0));
  // The version after the delete. A document created and updated once is deleted at 3.
  auto version = row->Get<int64_t>(1);
  if (!version) return qor::Fail(version.error(), "delete document");
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           DocumentEvent(kDocumentDeleted, document_id, project_id, *version,
                                         actor_user_id, DeletedPayload(document_id)));
  if (!event) return qor::Fail(event.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "delete document");
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
