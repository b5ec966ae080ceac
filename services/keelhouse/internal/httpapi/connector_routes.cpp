// The connector catalog, connector installations and their grants. The revoke and the grants
// replacement record their own audit event once the change is committed; its outcome never changes
// the answer.
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/httpapi/internal/content_replies.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

using content::PrincipalOf;

namespace {
// Resource kind written on both audit events of this file, keyed by the installation id.
constexpr std::string_view kInstallationResource = "connector_installation";
}  // namespace

qor::net::Response Server::CollaborationConnectorCatalog(qor::net::Request& req) {
  return content::ReplyItems(
      *this, req,
      collaboration_->ConnectorCatalog(req.ctx, PrincipalOf(req), req.PathValue("workspaceID")));
}

qor::net::Response Server::CollaborationConnectorInstallations(qor::net::Request& req) {
  return content::ReplyItems(*this, req,
                             collaboration_->ListConnectorInstallations(
                                 req.ctx, PrincipalOf(req), req.PathValue("workspaceID")));
}

// The body is decoded before the mutation context is read, so a bad body is refused first. A
// failing CollaborationMutation stops the request before anything is created.
qor::net::Response Server::CollaborationCreateConnectorInstallation(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::CreateConnectorInstallationInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  return content::ReplyCreated(
      *this, req,
      collaboration_->CreateConnectorInstallation(req.ctx, principal, req.PathValue("workspaceID"),
                                                  std::move(input), *mutation));
}

qor::net::Response Server::CollaborationConnectorInstallation(qor::net::Request& req) {
  return content::ReplyRecord(*this, req,
                              collaboration_->GetConnectorInstallation(
                                  req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                                  req.PathValue("installationID")));
}

qor::net::Response Server::CollaborationRevokeConnectorInstallation(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  const std::string workspace_id(req.PathValue("workspaceID"));
  const std::string installation_id(req.PathValue("installationID"));
  // Only a committed revoke reaches the audit below. A failed one answers through
  // CollaborationFail with no event of its own.
  if (qor::Status st = collaboration_->RevokeConnectorInstallation(req.ctx, principal, workspace_id,
                                                                   installation_id);
      !st) {
    return CollaborationFail(req, st.error());
  }
  // Recorded again on each successful revoke. The tests show a repeated DELETE of the same
  // installation still answers 204 and adds a second event.
  Audit(req, workspace_id, "connector.installation.revoked", kInstallationResource,
        installation_id);
  return WriteNoContent();
}

qor::net::Response Server::CollaborationConnectorGrants(qor::net::Request& req) {
  return content::ReplyItems(
      *this, req,
      collaboration_->ListConnectorGrants(req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                                          req.PathValue("installationID")));
}

qor::net::Response Server::CollaborationReplaceConnectorGrants(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  const std::string workspace_id(req.PathValue("workspaceID"));
  const std::string installation_id(req.PathValue("installationID"));
  collaboration::ReplaceConnectorGrantsInput input;
  // Decoding failures return the decoder's refusal before the service is asked.
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  auto grants = collaboration_->ReplaceExplicitConnectorGrants(req.ctx, principal, workspace_id,
                                                               installation_id, input);
  if (!grants) return CollaborationFail(req, grants.error());
  // agentCount is the number of requested agent ids, not of grants returned. One agent gives
  // agentCount 1, while the service answers with two grants.
  Audit(req, workspace_id, "connector.grants.replaced", kInstallationResource, installation_id,
        {{"agentCount", qor::json::Value::Int(static_cast<std::int64_t>(input.agent_ids.size()))}});
  return WriteItems(*grants);
}

}  // namespace keelhouse::httpapi
