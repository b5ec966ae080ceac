// The task board routes: work items and milestones of a project or of the workspace itself.
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/httpapi/internal/content_replies.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

using content::PrincipalOf;

// Lists the workspace's items filtered by ProjectQuery. The tests show that no projectId, or an
// empty one, lists only items outside any project, and that the first of repeated values counts.
qor::net::Response Server::CollaborationWorkItems(qor::net::Request& req) {
  return content::ReplyItems(
      *this, req,
      collaboration_->ListWorkItems(req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                                    content::ProjectQuery(req)));
}

// The body is decoded first, so a bad body is refused before the mutation is read; a mutation
// error is answered through CollaborationFail.
qor::net::Response Server::CollaborationCreateWorkItem(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::CreateWorkItemInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  // Unlike milestone creation, the request's mutation goes on; the tests show a repeated key with
  // the same body gets the first reply again and a different body gets 409.
  return content::ReplyCreated(
      *this, req,
      collaboration_->CreateWorkItem(req.ctx, principal, req.PathValue("workspaceID"),
                                     std::move(input), *mutation));
}

qor::net::Response Server::CollaborationWorkItem(qor::net::Request& req) {
  return content::ReplyRecord(*this, req,
                              collaboration_->GetWorkItem(req.ctx, PrincipalOf(req),
                                                          req.PathValue("workspaceID"),
                                                          req.PathValue("workItemID")));
}

// The body carries the version; the tests show a stale version answered 404 and a missing status
// 409.
qor::net::Response Server::CollaborationUpdateWorkItem(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::UpdateWorkItemInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyRecord(
      *this, req,
      collaboration_->UpdateWorkItem(req.ctx, principal, req.PathValue("workspaceID"),
                                     req.PathValue("workItemID"), input));
}

// No body is read; the reply is 204 and empty, and deleting again gives 404.
qor::net::Response Server::CollaborationDeleteWorkItem(qor::net::Request& req) {
  return content::ReplyDone(*this, req,
                            collaboration_->DeleteWorkItem(req.ctx, PrincipalOf(req),
                                                           req.PathValue("workspaceID"),
                                                           req.PathValue("workItemID")));
}

// Milestones use the same project filter as work items.
qor::net::Response Server::CollaborationMilestones(qor::net::Request& req) {
  return content::ReplyItems(
      *this, req,
      collaboration_->ListMilestones(req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                                     content::ProjectQuery(req)));
}

// Not idempotent: an Idempotency-Key is never read, every call creates.
qor::net::Response Server::CollaborationCreateMilestone(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::CreateMilestoneInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  // No mutation is read, so each call makes a new milestone; 201 is passed to ReplyRecord
  // directly.
  return content::ReplyRecord(
      *this, req,
      collaboration_->CreateMilestone(req.ctx, principal, req.PathValue("workspaceID"), input),
      201);
}

qor::net::Response Server::CollaborationUpdateMilestone(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::UpdateMilestoneInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyRecord(
      *this, req,
      collaboration_->UpdateMilestone(req.ctx, principal, req.PathValue("workspaceID"),
                                      req.PathValue("milestoneID"), input));
}

// The one delete here that needs a body: the version the caller last saw.
qor::net::Response Server::CollaborationDeleteMilestone(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::DeleteMilestoneInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  // Only the version is passed on; the tests show a body with another key refused with 400.
  return content::ReplyDone(
      *this, req,
      collaboration_->DeleteMilestone(req.ctx, principal, req.PathValue("workspaceID"),
                                      req.PathValue("milestoneID"), input.version));
}

}  // namespace keelhouse::httpapi
