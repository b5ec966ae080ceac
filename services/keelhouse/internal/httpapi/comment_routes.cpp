// The comment routes of work items and documents: one handler per route, made for its kind,
// serving every method of that route.
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/httpapi/internal/content_replies.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

qor::net::Handler Server::ResourceComments(std::string_view kind) {
  return [this, kind = std::string(kind)](qor::net::Request& req) {
    return ResourceCommentsFor(req, kind);
  };
}

qor::net::Response Server::ResourceCommentsFor(qor::net::Request& req, std::string_view kind) {
  const domain::Principal principal = content::PrincipalOf(req);
  const std::string_view workspace_id = req.PathValue("workspaceID");
  const std::string_view resource_id = req.PathValue("resourceID");
  // HEAD is answered as the GET it stands for, not as a write without body.
  if (req.method == "GET" || req.method == "HEAD") {
    return content::ReplyRecord(*this, req,
                                collaboration_->ListResourceComments(
                                    req.ctx, principal, workspace_id, kind, resource_id));
  }
  // A DELETE carries its version in a body too.
  collaboration::ResourceCommentInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  if (req.method == "POST") {
    auto mutation = CollaborationMutation(req);
    if (!mutation) return CollaborationFail(req, mutation.error());
    return content::ReplyCreated(
        *this, req,
        collaboration_->CreateResourceComment(req.ctx, principal, workspace_id, kind,
                                              resource_id, std::move(input), *mutation));
  }
  return content::ReplyRecord(
      *this, req,
      collaboration_->UpdateResourceComment(req.ctx, principal, workspace_id, kind, resource_id,
                                            req.PathValue("commentID"), std::move(input),
                                            req.method == "DELETE"));
}

}  // namespace keelhouse::httpapi
