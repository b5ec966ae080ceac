// The workspace's local runtime as the desktop client sees it: its state can be read, while
// starting and stopping it belongs to the installation's own workspace command.

#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/runtimeplane/runtime.hpp"

namespace keelhouse::httpapi {

void Server::RegisterLocalRuntimeRoutes(qor::net::Mux& p) {
  Add(p, "GET /api/v1/workspaces/{workspaceID}/local-runtime",
      [this](qor::net::Request& r) { return GetRuntime(r); });
  Add(p, "POST /api/v1/workspaces/{workspaceID}/local-runtime/start",
      AuditMutationAttempt([this](qor::net::Request& r) { return SetRuntimeState(r, "Running"); }));
  Add(p, "POST /api/v1/workspaces/{workspaceID}/local-runtime/stop",
      AuditMutationAttempt([this](qor::net::Request& r) { return SetRuntimeState(r, "Stopped"); }));
}

qor::net::Response Server::GetRuntime(qor::net::Request& req) {
  auto membership = Require(req, rbac::kWorkspaceRead);
  if (!membership) return std::move(membership.error());
  auto runtime = store_.NativeWorkspaceRuntime(req.ctx, req.PathValue("workspaceID"));
  if (!runtime) return Fail(req, runtime.error());
  auto body = runtimeplane::ToJson(*runtime);
  if (!body) return Fail(req, body.error());
  return WriteJson(200, std::move(*body));
}

// Neither state is ever set here: no membership is checked and nothing changes.
qor::net::Response Server::SetRuntimeState(qor::net::Request& req,
                                           std::string_view /*desired_state*/) {
  return WriteProblem(req, 403, "server-managed-workspaces",
                      "Workspace lifecycle belongs to QOR Server",
                      "Use the local QOR Server workspace start or stop command.");
}

}  // namespace keelhouse::httpapi
