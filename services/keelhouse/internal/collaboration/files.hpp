#pragma once
// File records: the collaboration model's entry for an object that file storage has
// verified (where its bytes lie, its name, type, size, checksum and metadata). Records are
// only created here, never changed or deleted; reads skip rows with a deletion time. Every
// function blocks on the database; errors are domain errors through Classify. Thread-safe as
// the pool is.

#include <cstdint>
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

class Postgres;

struct File {
  std::string id;  // "fil_" + 32 hex digits
  std::string workspace_id;
  std::string project_id;   // empty for a workspace-level file
  std::string storage_key;  // never serialised
  std::string file_name;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::string checksum;  // SHA-256, 64 lower-case hex digits, or empty
  std::string metadata;  // JSON object text
  std::string uploaded_by;  // empty once the user is deleted
  qor::Time created_at{};
};
// {"id", "workspaceId", "projectId"?, "fileName", "mimeType", "sizeBytes",
// "checksumSha256"?, "metadata", "uploadedBy"?, "createdAt"}; never the storage key.
void WriteJson(qor::json::Writer& w, const File& f);
void DecodeJson(qor::json::ObjectReader& o, File& f);

// What finalizing an upload records. No JSON form.
struct CreateFileInput {
  std::string project_id;  // trimmed by the caller; empty: workspace level
  std::string storage_key;
  std::string file_name;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::string checksum;
  std::string metadata;  // raw JSON; empty means {}
};

// The select list ScanFile reads (unqualified column names of files).
inline constexpr std::string_view kFileColumns =
    "id, workspace_id::text, COALESCE(project_id, ''), storage_key, file_name, mime_type, "
    "size_bytes, checksum_sha256, metadata::text, COALESCE(uploaded_by::text, ''), created_at";
// One row of kFileColumns; internal error on a column that does not decode.
Result<File> ScanFile(const qor::pg::Row& row);

// The live records of the workspace in that project (empty: the workspace level) whose
// metadata purpose is not a logo ("workspace-logo", "project-logo", "agent-logo"), newest
// first, then by id. One pool query.
Result<std::vector<File>> ListFiles(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view project_id);

// A live record, logos included; none: domain::ErrNotFound.
Result<File> LoadFile(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                      std::string_view file_id);

// Records the object, or returns the live record that already holds its storage key (then
// without an event). A new record appends file.created. Errors: the key held by a deleted
// record, domain::ErrNotFound; a record of the key that differs in project, name, type,
// size or checksum, or a project unknown in the workspace, domain::ErrConflict.
Result<File> CreateFile(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                        std::string_view actor_user_id, const CreateFileInput& input);

}  // namespace keelhouse::collaboration
