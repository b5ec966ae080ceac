// The document routes and the file list, of a project or of the workspace itself.
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/httpapi/internal/content_replies.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

using content::PrincipalOf;

// The project filter comes from content::ProjectQuery, and ReplyItems wraps the service's list in
// an items object.
qor::net::Response Server::CollaborationDocuments(qor::net::Request& req) {
  return content::ReplyItems(
      *this, req,
      collaboration_->ListDocuments(req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                                    content::ProjectQuery(req)));
}

// The body is decoded before CollaborationMutation is called, so a malformed body is refused
// without that step. The mutation value is then passed to CreateDocument with the input.
qor::net::Response Server::CollaborationCreateDocument(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::CreateDocumentInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  return content::ReplyCreated(
      *this, req,
      collaboration_->CreateDocument(req.ctx, principal, req.PathValue("workspaceID"), input,
                                     *mutation));
}

// Both ids come from the path, and ReplyRecord turns the service result into the reply.
qor::net::Response Server::CollaborationDocument(qor::net::Request& req) {
  return content::ReplyRecord(*this, req,
                              collaboration_->GetDocument(req.ctx, PrincipalOf(req),
                                                          req.PathValue("workspaceID"),
                                                          req.PathValue("documentID")));
}

// Replaces title and content; content left out is stored as {}.
qor::net::Response Server::CollaborationUpdateDocument(qor::net::Request& req) {
  // Unlike create, no CollaborationMutation value is taken before the update.
  const domain::Principal principal = PrincipalOf(req);
  collaboration::UpdateDocumentInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyRecord(
      *this, req,
      collaboration_->UpdateDocument(req.ctx, principal, req.PathValue("workspaceID"),
                                     req.PathValue("documentID"), input));
}

// ReplyDone gives the empty 204 reply that the route tests expect on success.
qor::net::Response Server::CollaborationDeleteDocument(qor::net::Request& req) {
  return content::ReplyDone(*this, req,
                            collaboration_->DeleteDocument(req.ctx, PrincipalOf(req),
                                                           req.PathValue("workspaceID"),
                                                           req.PathValue("documentID")));
}

// No paging and no filter: every live file of the level, logos left out by the service.
qor::net::Response Server::CollaborationFiles(qor::net::Request& req) {
  // Uses the same project filter from content::ProjectQuery as the document list.
  return content::ReplyItems(
      *this, req,
      collaboration_->ListFiles(req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                                content::ProjectQuery(req)));
}

}  // namespace keelhouse::httpapi
