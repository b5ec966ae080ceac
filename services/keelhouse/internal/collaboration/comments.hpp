#pragma once
// Resource comments: comments on work items and documents, living in the target's content
// scope. A comment change has no event of its own: it moves the target's comment count,
// version and update time and appends the target's work_item.updated or document.updated in
// the same transaction. Mutations check the caller's roles again against locked rows. Every
// repository function blocks on the database; errors are domain errors through Classify.
// Pure helpers are thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/documents.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/work_items.hpp"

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

// The two kinds of comment target.
inline constexpr std::string_view kCommentKindWorkItem = "work_item";
inline constexpr std::string_view kCommentKindDocument = "document";

struct ResourceComment {
  std::string id;  // "cmt_" + 32 hex digits
  std::string workspace_id;
  std::string project_id;     // the target's project; empty at the workspace level
  std::string resource_kind;  // "work_item" or "document"
  std::string resource_id;
  std::string author_user_id;  // empty once the author's user is deleted
  std::string author_name;     // the author's current name, or "Former member"
  std::string body;
  int64_t version = 0;
  qor::Time created_at{};
  qor::Time updated_at{};
  bool can_edit = false;  // for the caller; not stored
  bool can_delete = false;
};
// {"id", "workspaceId", "projectId", "resourceKind", "resourceId", "authorUserId",
// "authorName", "body", "version", "createdAt", "updatedAt", "canEdit", "canDelete"}.
void WriteJson(qor::json::Writer& w, const ResourceComment& c);
void DecodeJson(qor::json::ObjectReader& o, ResourceComment& c);

struct ResourceCommentInput {
  std::string body;
  int64_t version = 0;  // the comment's version, for edits and deletes
};
// {"body", "version"?}, the version left out when 0.
void WriteJson(qor::json::Writer& w, const ResourceCommentInput& in);
void DecodeJson(qor::json::ObjectReader& o, ResourceCommentInput& in);

struct ResourceCommentList {
  std::vector<ResourceComment> items;
  bool can_create = false;
};
// {"items", "canCreate"}.
void WriteJson(qor::json::Writer& w, const ResourceCommentList& list);

// A comment change with its target after the change (exactly one of the two is set).
struct ResourceCommentResult {
  ResourceComment comment;
  std::optional<WorkItem> work_item;
  std::optional<Document> document;
};
// {"comment", "workItem"?, "document"?}.
void WriteJson(qor::json::Writer& w, const ResourceCommentResult& r);
void DecodeJson(qor::json::ObjectReader& o, ResourceCommentResult& r);

// The request an idempotent create hashes: {"ProjectID", "Kind", "ResourceID", "Input"}.
struct CommentCreateRequest {
  std::string project_id;
  std::string kind;
  std::string resource_id;
  ResourceCommentInput input;
};
void WriteJson(qor::json::Writer& w, const CommentCreateRequest& r);

// The body rule, on a body already trimmed: not empty, at most 10000 code points, no
// control character (U+0000..U+001F, U+007F..U+009F) other than tab, line feed and carriage
// return. Invalid UTF-8 is refused.
bool ValidCommentBody(std::string_view body);

// The write permission on comments of a target: owner and admin; a member when the target
// has no project or the caller's project role is manager or contributor; never a guest.
bool CommentWritePermission(const Access& access, bool target_has_project);

// Sets can_edit (write permission and author) and can_delete (write permission and author,
// or owner, admin, or project manager) of the comment for the user.
void SetCommentPermissions(ResourceComment& comment, std::string_view user_id,
                           const Access& access);

// The live comments of the target in the project scope (empty: the workspace level), by
// creation time then id; the flags are left false. Unknown kind: domain::ErrConflict. One
// pool query, no lock.
Result<std::vector<ResourceComment>> ListResourceComments(Postgres& db, const Ctx& ctx,
                                                          std::string_view workspace_id,
                                                          std::string_view project_id,
                                                          std::string_view kind,
                                                          std::string_view target_id);

// Creates the comment (body stored as given: pass it trimmed) under the idempotency key
// (operation "comment.create"), after checking the actor's roles on locked rows, and raises
// the target's count and version with its event. Status 201, also on a replay. Errors:
// unknown kind or key reused with another request, domain::ErrConflict; no membership, the
// project archived or missing, the target missing or deleted, domain::ErrNotFound; no write
// permission, domain::ErrForbidden.
Result<Created<ResourceCommentResult>> CreateResourceComment(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view project_id,
    std::string_view kind, std::string_view target_id, std::string_view actor_user_id,
    const ResourceCommentInput& input, const Mutation& mutation);

// Edits (body as given: pass it trimmed) or soft-deletes the live comment at input.version
// and raises the target's version (and lowers its count on a delete) with its event. Only
// the author edits; the author, owner, admin or project manager deletes. Errors: unknown kind
// or another version, domain::ErrConflict; comment, target or membership missing,
// domain::ErrNotFound; refused, domain::ErrForbidden.
Result<ResourceCommentResult> UpdateResourceComment(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view project_id,
    std::string_view kind, std::string_view target_id, std::string_view comment_id,
    std::string_view actor_user_id, const ResourceCommentInput& input, bool deleting);

}  // namespace keelhouse::collaboration
