// The Service methods over documents: a title check on creation, the access decision, then
// one repository call.
#include <string>

#include "libs/json/value.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/documents.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// Sets only the workspace and document ids, copied into owned strings. The scope carries no
// project, so GetDocument, UpdateDocument and DeleteDocument give the authorizer only these two
// ids.
ResourceScope DocumentScope(std::string_view workspace_id, std::string_view document_id) {
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  scope.document_id = std::string(document_id);
  return scope;
}

// Content that is not one JSON value would reach the database as a cast error.
bool ValidContent(std::string_view content) {
  // Empty content passes because the repository stores it as {}. Anything else must parse as a
  // single JSON value.
  return content.empty() || qor::json::Parse(content).has_value();
}

}  // namespace

Result<std::vector<Document>> Service::ListDocuments(const Ctx& ctx,
                                                     const domain::Principal& principal,
                                                     std::string_view workspace_id,
                                                     std::string_view project_id) {
  // The decision runs before any query, on the project id exactly as given. An empty id means the
  // workspace level. The last argument is false here and true in CreateDocument.
  if (auto s = AuthorizeContent(ctx, principal, workspace_id, project_id, false); !s) {
    return qor::Fail(s.error());
  }
  return collaboration::ListDocuments(*repository_, ctx, workspace_id, project_id);
}

Result<Document> Service::GetDocument(const Ctx& ctx, const domain::Principal& principal,
                                      std::string_view workspace_id,
                                      std::string_view document_id) {
  // A refusal from the authorizer is passed on unchanged. The load runs only after the authorizer
  // allows the read.
  if (auto s = authorizer_->Authorize(ctx, principal, kActionDocumentRead,
                                      DocumentScope(workspace_id, document_id));
      !s) {
    return qor::Fail(s.error());
  }
  return LoadDocument(*repository_, ctx, workspace_id, document_id);
}

Result<Created<Document>> Service::CreateDocument(const Ctx& ctx,
                                                  const domain::Principal& principal,
                                                  std::string_view workspace_id,
                                                  const CreateDocumentInput& input,
                                                  const Mutation& mutation) {
  // Both checks run before authorization and fail as ErrConflict. A caller without access who
  // sends a bad title or bad content therefore gets a conflict, not a refusal. UpdateDocument has
  // no title check.
  if (!ValidText(input.title, 300) || !ValidContent(input.content)) {
    return qor::Fail(domain::ErrConflict, "document");
  }
  // A project id made only of spaces counts as the workspace level. This matches the repository,
  // which trims it to empty before the insert.
  const bool in_project = !qor::text::TrimSpace(input.project_id).empty();
  if (auto s = AuthorizeContent(ctx, principal, workspace_id,
                                in_project ? std::string_view(input.project_id) : "", true);
      !s) {
    return qor::Fail(s.error());
  }
  // The principal becomes both creator and updater. The mutation supplies the idempotency key.
  return collaboration::CreateDocument(*repository_, ctx, workspace_id, principal.user_id, input,
                                       mutation);
}

Result<Document> Service::UpdateDocument(const Ctx& ctx, const domain::Principal& principal,
                                         std::string_view workspace_id,
                                         std::string_view document_id,
                                         const UpdateDocumentInput& input) {
  // Only the content is checked. An empty title passes and is stored.
  if (!ValidContent(input.content)) return qor::Fail(domain::ErrConflict, "document content");
  // Update and delete ask for the same write action on the same document scope.
  if (auto s = authorizer_->Authorize(ctx, principal, kActionDocumentWrite,
                                      DocumentScope(workspace_id, document_id));
      !s) {
    return qor::Fail(s.error());
  }
  // A stale input.version comes back from the repository as ErrNotFound, not as a conflict.
  return collaboration::UpdateDocument(*repository_, ctx, workspace_id, document_id,
                                       principal.user_id, input);
}

Status Service::DeleteDocument(const Ctx& ctx, const domain::Principal& principal,
                               std::string_view workspace_id, std::string_view document_id) {
  // Deletion takes no version, so it applies to whatever version is current.
  if (auto s = authorizer_->Authorize(ctx, principal, kActionDocumentWrite,
                                      DocumentScope(workspace_id, document_id));
      !s) {
    return qor::Fail(s.error());
  }
  return collaboration::DeleteDocument(*repository_, ctx, workspace_id, document_id,
                                       principal.user_id);
}

}  // namespace keelhouse::collaboration
