// portlatch's runtime identity routes: whether workload tokens can be verified, and the
// introspection of one.

#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

void Server::RegisterRuntimeIdentityRoutes(qor::net::Mux& root) {
  AddPortlatch(root, "GET /internal/v1/runtime-identity/healthz",
               [this](qor::net::Request& r) { return RuntimeIdentityHealth(r); });
  // The token comes in a header; a body is never read.
  AddPortlatch(root, "POST /internal/v1/runtime-identity/introspect",
               [this](qor::net::Request& r) { return RuntimeIdentityIntrospect(r); });
}

qor::net::Response Server::RuntimeIdentityHealth(qor::net::Request& req) {
  if (qor::Status st = runtime_identity_readiness_->Ready(req.ctx); !st) {
    logger_.Warn("runtime identity readiness check failed", {{"error", st.error()}});
    return WriteProblem(req, 503, "runtime-identity-not-ready", "Runtime identity not ready",
                        "Runtime identity verification is temporarily unavailable.");
  }
  return WriteNoContent();
}

qor::net::Response Server::RuntimeIdentityIntrospect(qor::net::Request& req) {
  auto identity = workload_introspector_->Introspect(
      req.ctx, req.headers.Get("X-QOR-Workspace-Token").value_or(""));
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("active").Bool(bool(identity));
  // Why a token is refused is never told.
  if (identity) {
    w.Key("workspace_id").String(identity->workspace_id);
    w.Key("agent_id").String(identity->agent_id);
    w.Key("subject").String(identity->subject);
    w.Key("token_id").String(identity->token_id);
  }
  w.EndObject();
  return WriteJson(200, std::move(body));
}

}  // namespace keelhouse::httpapi
