#pragma once
// Documents: titled JSON bodies of a workspace or of one of its projects, and the repository
// functions over documents. Every change appends one collaboration event in its own
// transaction under the workspace event lock. Every function blocks on the database; errors
// are domain errors through Classify. Thread-safe as the pool is.

#include <cstdint>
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
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

class Postgres;

struct Document {
  int64_t comment_count = 0;
  std::string id;  // "doc_" + 32 hex digits
  std::string workspace_id;
  std::string project_id;  // empty for a workspace-level document
  std::string title;
  std::string content;  // JSON text as the database renders jsonb
  int64_t yjs_clock = 0;
  int64_t version = 0;
  std::string created_by;  // empty once the user is deleted
  std::string updated_by;
  qor::Time created_at{};
  qor::Time updated_at{};
};
// {"commentCount", "id", "workspaceId", "projectId" (always), "title", "content",
// "yjsClock", "version", "createdBy"?, "updatedBy"?, "createdAt", "updatedAt"}.
void WriteJson(qor::json::Writer& w, const Document& d);
void DecodeJson(qor::json::ObjectReader& o, Document& d);

struct CreateDocumentInput {
  std::string project_id;  // empty: workspace level
  std::string title;
  std::string content;  // raw JSON; empty means {}
};
// {"projectId", "title", "content"}; the content is written compacted, so the idempotency
// hash does not depend on its white space.
void WriteJson(qor::json::Writer& w, const CreateDocumentInput& in);
void DecodeJson(qor::json::ObjectReader& o, CreateDocumentInput& in);

struct UpdateDocumentInput {
  std::string title;
  std::string content;  // raw JSON; empty means {}
  int64_t version = 0;  // the version the caller last read
};
void WriteJson(qor::json::Writer& w, const UpdateDocumentInput& in);
void DecodeJson(qor::json::ObjectReader& o, UpdateDocumentInput& in);

// The select list ScanDocument reads; every statement that returns a document uses it
// (unqualified column names of documents).
inline constexpr std::string_view kDocumentColumns =
    "id, workspace_id::text, COALESCE(project_id, ''), title, content::text, yjs_clock, "
    "version, created_at, updated_at, COALESCE(created_by::text, ''), "
    "COALESCE(updated_by::text, ''), comment_count";
// One row of kDocumentColumns; internal error on a column that does not decode.
Result<Document> ScanDocument(const qor::pg::Row& row);

// The live documents of the workspace in that project (empty: the workspace level), newest
// update first, then by id. One pool query.
Result<std::vector<Document>> ListDocuments(Postgres& db, const Ctx& ctx,
                                            std::string_view workspace_id,
                                            std::string_view project_id);

// A live document; none: domain::ErrNotFound.
Result<Document> LoadDocument(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                              std::string_view document_id);

// Creates the document under the idempotency key (operation "document.create"; the request
// is the encoded input) and appends document.created. Status 201, also on a replay. The
// project id is trimmed (empty: workspace level), the title stored as given, empty content
// stored as {}. The same key with another request: domain::ErrConflict.
Result<Created<Document>> CreateDocument(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id,
                                         std::string_view actor_user_id,
                                         const CreateDocumentInput& input,
                                         const Mutation& mutation);

// Replaces title and content of the live document at exactly input.version (version + 1,
// updater = actor) and appends document.updated. Missing, deleted or another version:
// domain::ErrNotFound.
Result<Document> UpdateDocument(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                std::string_view document_id, std::string_view actor_user_id,
                                const UpdateDocumentInput& input);

// Soft-deletes the live document at any version (version + 1) and appends document.deleted
// {"id"}. Missing or already deleted: domain::ErrNotFound.
Status DeleteDocument(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                      std::string_view document_id, std::string_view actor_user_id);

// The event of a document change: scope "document", aggregate "document", the document's
// project. Shared with the comment count refresh.
EventInput DocumentEvent(const EventTemplate& t, std::string_view document_id,
                         std::string_view project_id, int64_t version, std::string_view actor,
                         std::string payload);

}  // namespace keelhouse::collaboration
