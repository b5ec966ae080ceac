// Workspace routes: list, read, rename, delete. Creation belongs to the server's own
// workspace command, so its route refuses every request.
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

using namespace std::chrono_literals;
namespace {

// REST routes for workspaces, implemented on Server. Listing needs only an authenticated
// principal; get and update check an rbac permission through Require; create always answers 403.
// Delete needs fresh authentication: either a device session that passes the native deleter's
// password and confirmation check, or a Kratos session authenticated within kReauthWindow. It then
// soft-deletes, calls workspace_shutdown_ if set, and audits the request with kRetentionDays.
constexpr qor::Nanos kReauthWindow = 15min;
// Lets authenticated_at lie up to a minute ahead of this server's clock.
constexpr qor::Nanos kReauthClockSkew = 60s;
// Written into the deletion audit record only; nothing here schedules a purge.
constexpr int kRetentionDays = 7;

qor::net::Response InvalidLogo(const qor::net::Request& req) {
  return WriteProblem(req, 422, "validation", "Invalid workspace logo",
                      "Logo file ID must be a string or null.");
}

}  // namespace

void Server::RegisterWorkspaceRoutes(qor::net::Mux& p) {
  Add(p, "GET /api/v1/workspaces", [this](qor::net::Request& r) { return ListWorkspaces(r); });
  Add(p, "POST /api/v1/workspaces",
      AuditMutationAttempt([this](qor::net::Request& r) { return CreateWorkspace(r); }));
  Add(p, "GET /api/v1/workspaces/{workspaceID}",
      [this](qor::net::Request& r) { return GetWorkspace(r); });
  Add(p, "PATCH /api/v1/workspaces/{workspaceID}",
      AuditMutationAttempt([this](qor::net::Request& r) { return UpdateWorkspace(r); }), true);
  Add(p, "DELETE /api/v1/workspaces/{workspaceID}",
      AuditMutationAttempt([this](qor::net::Request& r) { return DeleteWorkspace(r); }), true);
}

qor::net::Response Server::ListWorkspaces(qor::net::Request& req) {
  // No workspace permission applies, since the list is keyed by the caller's user id.
  auto principal = auth::PrincipalFrom(req.ctx);
  if (!principal) return WriteDomainError(req, domain::ErrUnauthenticated);
  auto list = store_.ListWorkspaces(req.ctx, principal->user_id);
  if (!list) return Fail(req, list.error());
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("items").BeginArray();
  for (const domain::Workspace& ws : *list) domain::WriteJson(w, ws);
  w.EndArray().EndObject();
  return WriteJson(200, std::move(body));
}

qor::net::Response Server::CreateWorkspace(qor::net::Request& req) {
  return WriteProblem(req, 403, "server-managed-workspaces",
                      "Workspace creation belongs to QOR Server",
                      "Use the local QOR Server workspace create command.");
}

qor::net::Response Server::GetWorkspace(qor::net::Request& req) {
  auto membership = Require(req, rbac::kWorkspaceRead);
  // Require's error is already a complete response, so it is returned as is.
  if (!membership) return std::move(membership.error());
  auto ws = store_.GetWorkspace(req.ctx, req.PathValue("workspaceID"));
  if (!ws) return Fail(req, ws.error());
  ws->role = membership->role;
  return WriteJson(200, domain::ToJson(*ws));
}

qor::net::Response Server::UpdateWorkspace(qor::net::Request& req) {
  auto membership = Require(req, rbac::kWorkspaceUpdate);
  if (!membership) return std::move(membership.error());
  std::string name, slug;
  qor::json::Raw logo;
  // DecodeJson returns a ready response on refusal and nothing on success.
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("name", name);
        o.Field("slug", slug);
        o.Field("logoFileId", logo);
      })) {
    return std::move(*refusal);
  }
  name = std::string(qor::text::TrimSpace(name));
  slug = qor::text::ToLowerAscii(qor::text::TrimSpace(slug));
  // Name and slug failures share one 422 problem, unlike the MCP tool, which reports which field
  // failed.
  if (!ValidHumanText(name, 120) || !MatchesSlug(slug)) {
    return WriteProblem(req, 422, "validation", "Invalid workspace", "Name or slug is invalid.");
  }
  const std::optional<LogoChange> change = ParseLogoChange(logo);
  if (!change) return InvalidLogo(req);
  const std::string workspace_id(req.PathValue("workspaceID"));
  auto ws = store_.UpdateWorkspace(req.ctx, workspace_id, name, slug, *change);
  if (!ws) return Fail(req, ws.error());
  ws->role = membership->role;
  // Audited only after the store write succeeds, recording the stored slug.
  Audit(req, workspace_id, "workspace.updated", "workspace", workspace_id,
        {{"slug", qor::json::Value::String(ws->slug)}});
  return WriteJson(200, domain::ToJson(*ws));
}

qor::net::Response Server::DeleteWorkspace(qor::net::Request& req) {
  auto membership = Require(req, rbac::kWorkspaceDelete);
  if (!membership) return std::move(membership.error());
  auto principal = auth::PrincipalFrom(req.ctx);
  if (!principal) return WriteDomainError(req, domain::ErrUnauthenticated);
  const qor::Time now = Now();
  // dynamic_cast yields null when the binder is absent or of another type, and then the device
  // path below is not taken.
  auto* deleter = dynamic_cast<NativeWorkspaceDeleter*>(native_oauth_binder_);
  bool fresh = false;
  // A device session must send currentPassword and confirmation. The returned proof replaces the
  // request context, so the soft delete runs under it.
  if (principal->auth_method == domain::kAuthMethodDevice && deleter != nullptr) {
    std::string password, confirmation;
    if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
          o.Field("currentPassword", password);
          o.Field("confirmation", confirmation);
        })) {
      return std::move(*refusal);
    }
    auto proof = deleter->AuthorizeWorkspaceDeletion(req, *principal, password, confirmation);
    if (!proof) return Fail(req, proof.error());
    req.ctx = std::move(*proof);
    fresh = true;
  } else if (principal->auth_method == domain::kAuthMethodKratos) {
    const qor::Time at = principal->authenticated_at;
    // Fresh means authenticated_at is set and lies between 15 minutes ago and 60 seconds ahead; at
    // now minus 16 minutes it fails. Any other auth method, or a device session with no deleter,
    // is never fresh.
    fresh = at != qor::Time{} && at >= now - kReauthWindow && at <= now + kReauthClockSkew;
  }
  if (!fresh) {
    return WriteProblem(req, 403, "reauth-required", "Fresh authentication required",
                        "Workspace deletion requires a browser session authenticated within the "
                        "last 15 minutes. Device tokens cannot delete workspaces.");
  }
  const std::string workspace_id(req.PathValue("workspaceID"));
  if (qor::Status st = store_.SoftDeleteWorkspace(req.ctx, workspace_id, now); !st) {
    return Fail(req, st.error());
  }
  // The shutdown hook is optional and runs only after the soft delete is stored.
  if (workspace_shutdown_) workspace_shutdown_(workspace_id);
  Audit(req, workspace_id, "workspace.deletion_requested", "workspace", workspace_id,
        {{"retentionDays", qor::json::Value::Int(kRetentionDays)}});
  qor::net::Response res;
  // 204 with no body.
  res.status = 204;
  return res;
}

}  // namespace keelhouse::httpapi
