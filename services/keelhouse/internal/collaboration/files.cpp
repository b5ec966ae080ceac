/*
 * Stores and reads file records in Postgres and converts them to and from JSON. Every SQL string
 * is built once by placing kFileColumns between a head and a tail, and ScanFile reads rows in that
 * column order. ListFiles and LoadFile query the pool directly. CreateFile runs inside an event
 * mutation for the workspace: it inserts the record, or on a storage-key clash reads the existing
 * one, and requires that record to describe the same object. It appends a file-created event only
 * for a fresh insert, then commits.
 */
#include "services/keelhouse/internal/collaboration/files.hpp"

#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// Places the shared column list between head and tail, so every query returns columns in the order
// ScanFile expects.
std::string FilesSql(std::string_view head, std::string_view tail = {}) {
  return qor::StrCat(head, kFileColumns, tail);
}

// Lists live files of one project, or of no project when the id is empty (NULLIF together with IS
// NOT DISTINCT FROM matches NULL to NULL). Logo files are skipped by their metadata purpose, and
// results come newest first with id as the tie-break.
const std::string kListFiles =
    FilesSql("SELECT ",
             " FROM files WHERE workspace_id = $1::uuid "
             "AND project_id IS NOT DISTINCT FROM NULLIF($2, '') AND deleted_at IS NULL "
             "AND COALESCE(metadata->>'purpose', '') NOT IN "
             "('workspace-logo', 'project-logo', 'agent-logo') "
             "ORDER BY created_at DESC, id");

// Soft-deleted files are not found.
const std::string kSelectFile = FilesSql(
    "SELECT ", " FROM files WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL");

// A clash on the storage key inserts nothing and returns no row.
const std::string kInsertFile = FilesSql(
    "INSERT INTO files (workspace_id, project_id, storage_key, file_name, mime_type, "
    "size_bytes, checksum_sha256, metadata, uploaded_by) "
    "VALUES ($1::uuid, NULLIF($2, ''), $3, $4, $5, $6, $7, $8::jsonb, $9::uuid) "
    "ON CONFLICT (workspace_id, storage_key) DO NOTHING RETURNING ");

// Reads back the record that won a storage-key clash.
const std::string kSelectFileByKey = FilesSql(
    "SELECT ",
    " FROM files WHERE workspace_id = $1::uuid AND storage_key = $2 AND deleted_at IS NULL");

// Compares the fields that identify an uploaded object. Metadata and uploader are not compared, so
// a record that differs only there still counts as the same object.
bool SameObject(const File& f, const CreateFileInput& in) {
  return f.project_id == in.project_id && f.storage_key == in.storage_key &&
         f.file_name == in.file_name && f.mime_type == in.mime_type &&
         f.size_bytes == in.size_bytes && f.checksum == in.checksum;
}

}  // namespace

// Empty project, checksum and uploader are omitted, and metadata is written as raw JSON that
// defaults to {}. storage_key is not written.
void WriteJson(qor::json::Writer& w, const File& f) {
  w.BeginObject();
  w.Key("id").String(f.id);
  w.Key("workspaceId").String(f.workspace_id);
  if (!f.project_id.empty()) w.Key("projectId").String(f.project_id);
  w.Key("fileName").String(f.file_name);
  w.Key("mimeType").String(f.mime_type);
  w.Key("sizeBytes").Int(f.size_bytes);
  if (!f.checksum.empty()) w.Key("checksumSha256").String(f.checksum);
  w.Key("metadata").Raw(f.metadata.empty() ? std::string_view("{}") : f.metadata);
  if (!f.uploaded_by.empty()) w.Key("uploadedBy").String(f.uploaded_by);
  w.Key("createdAt").Time(f.created_at);
  w.EndObject();
}

// Reads the same keys WriteJson writes, with metadata taken as raw JSON text. storage_key is not
// read, so it keeps its prior value.
void DecodeJson(qor::json::ObjectReader& o, File& f) {
  qor::json::Raw metadata;
  o.Field("id", f.id);
  o.Field("workspaceId", f.workspace_id);
  o.Field("projectId", f.project_id);
  o.Field("fileName", f.file_name);
  o.Field("mimeType", f.mime_type);
  o.Field("sizeBytes", f.size_bytes);
  o.Field("checksumSha256", f.checksum);
  o.Field("metadata", metadata);
  o.Field("uploadedBy", f.uploaded_by);
  o.Field("createdAt", f.created_at);
  f.metadata = std::move(metadata.text);
}

// Reads columns by position: 0 id, 1 workspace, 2 project, 3 storage key, 4 name, 5 mime type, 6
// size, 7 checksum, 8 metadata, 9 uploader, 10 created time. Only id, size and time are typed
// reads that can fail; the rest are taken as text.
Result<File> ScanFile(const qor::pg::Row& row) {
  File f;
  auto id = row.Get<std::string>(0);
  if (!id) return qor::Fail(Classify(id.error()), "scan file");
  f.id = std::move(*id);
  f.workspace_id = std::string(row.Text(1));
  f.project_id = std::string(row.Text(2));
  f.storage_key = std::string(row.Text(3));
  f.file_name = std::string(row.Text(4));
  f.mime_type = std::string(row.Text(5));
  auto size = row.Get<int64_t>(6);
  auto created = row.Get<qor::Time>(10);
  // A failed size or time read is reported as internal instead of going through Classify.
  if (!size || !created) return qor::Fail(qor::ErrorKind::kInternal, "scan file: malformed row");
  f.size_bytes = *size;
  f.checksum = std::string(row.Text(7));
  f.metadata = std::string(row.Text(8));
  f.uploaded_by = std::string(row.Text(9));
  f.created_at = *created;
  return f;
}

Result<std::vector<File>> ListFiles(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view project_id) {
  // Binds workspace and project in that order; an empty project id selects files without a
  // project.
  auto rows = db.pool().Query(ctx, kListFiles, {workspace_id, project_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "list files");
  std::vector<File> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto f = ScanFile(row);
    if (!f) return qor::Fail(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

Result<File> LoadFile(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                      std::string_view file_id) {
  // A missing row goes through Classify, which the event tests show maps a no-row error to
  // not-found.
  auto row = db.pool().QueryRow(ctx, kSelectFile, {workspace_id, file_id});
  if (!row) return qor::Fail(Classify(row.error()), "read file");
  return ScanFile(*row);
}

Result<File> CreateFile(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                        std::string_view actor_user_id, const CreateFileInput& input) {
  // The insert and its event share this transaction, and every early return leaves before Commit,
  // so neither is committed on failure.
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  // Empty metadata is stored as "{}" so that the jsonb cast receives a valid document.
  const std::string metadata = input.metadata.empty() ? std::string("{}") : input.metadata;
  auto inserted = tx->Query(ctx, kInsertFile,
                            {workspace_id, input.project_id, input.storage_key, input.file_name,
                             input.mime_type, input.size_bytes, input.checksum, metadata,
                             actor_user_id});
  if (!inserted) return qor::Fail(Classify(inserted.error()), "insert file");
  // An empty RETURNING result means ON CONFLICT skipped the insert.
  const bool fresh = !inserted->empty();
  // Placeholder error; each branch below overwrites it.
  Result<File> file = qor::Fail(domain::ErrNotFound, "file record");
  if (fresh) {
    file = ScanFile(inserted->front());
  } else {
    // Another finalization of the same object got here first: hand its record back.
    auto existing = tx->Query(ctx, kSelectFileByKey, {workspace_id, input.storage_key});
    if (!existing) return qor::Fail(Classify(existing.error()), "read file by storage key");
    // The clashing row can be absent from this lookup, for example when it is soft-deleted,
    // because the query skips deleted rows.
    if (existing->empty()) return qor::Fail(domain::ErrNotFound, "file storage key");
    file = ScanFile(existing->front());
  }
  if (!file) return qor::Fail(file.error());
  // Same storage key with different details is a conflict. An identical existing record is
  // returned as success without a new event.
  if (!SameObject(*file, input)) return qor::Fail(domain::ErrConflict, "file storage key");
  if (fresh) {
    // The event is version 1 of the file aggregate and carries the encoded record.
    EventInput event = ContentEvent(kFileCreated, file->workspace_id, file->project_id, file->id, 1,
                                    actor_user_id, EncodeRecord(*file));
    if (auto e = AppendEvent(ctx, *tx, workspace_id, event); !e) return qor::Fail(e.error());
  }
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "create file");
  return file;
}

}  // namespace keelhouse::collaboration
