// Workspace access checks and the audit trail of the API.
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/nativeauth/limiter.hpp"

namespace keelhouse::httpapi {
namespace {

// The one 503 reply that both audit paths send when the actor cannot be recorded. The wrapped
// operation is never forwarded without its audit row.
qor::net::Response AuditUnavailable(const qor::net::Request& req) {
  return WriteProblem(req, 503, "audit-unavailable", "Audit service unavailable",
                      "The operation was not forwarded because its actor could not be recorded.");
}

}  // namespace

// Finds the caller's membership in the workspace named in the path and checks that the
// membership's role allows the action. On refusal it returns the finished error response instead
// of a membership. A caller who is not a member gets 403, not 404, so the reply does not show
// whether the workspace exists. Any other store error goes through Fail.
std::expected<domain::Membership, qor::net::Response> Server::Require(const qor::net::Request& req,
                                                                      rbac::Action action) const {
  auto principal = auth::PrincipalFrom(req.ctx);
  if (!principal) return std::unexpected(WriteDomainError(req, domain::ErrUnauthenticated));
  auto membership = store_.Membership(req.ctx, req.PathValue("workspaceID"), principal->user_id);
  if (!membership) {
    if (membership.error().Is(domain::ErrNotFound)) {
      return std::unexpected(WriteDomainError(req, domain::ErrForbidden));
    }
    return std::unexpected(Fail(req, membership.error()));
  }
  if (!rbac::Allowed(membership->role, action)) {
    return std::unexpected(WriteDomainError(req, domain::ErrForbidden));
  }
  return std::move(*membership);
}

// Wraps a mutating handler so that an audit event is written before the handler runs. If the audit
// write fails, the handler is never called.
qor::net::Handler Server::AuditMutationAttempt(qor::net::Handler handler) const {
  return [this, handler = std::move(handler)](qor::net::Request& req) -> qor::net::Response {
    auto principal = auth::PrincipalFrom(req.ctx);
    if (!principal) return WriteDomainError(req, domain::ErrUnauthenticated);
    const std::string candidate(qor::text::TrimSpace(req.PathValue("workspaceID")));
    std::optional<std::string> audited;
    // A workspace is recorded only when the caller is a member of it. A non-member or an unknown
    // workspace is kept as workspaceCandidate metadata with no workspace id. A store failure
    // refuses the request with 503, because the audit row could not be trusted to name the right
    // workspace.
    if (!candidate.empty()) {
      auto membership = store_.Membership(req.ctx, candidate, principal->user_id);
      if (membership) {
        audited = candidate;
      } else if (!membership.error().Is(domain::ErrNotFound)) {
        logger_.Error("resolve mutation audit workspace", {{"error", membership.error()}});
        return AuditUnavailable(req);
      }
    }
    std::string route(qor::text::TrimSpace(req.pattern));
    // With no matched route pattern, method and path are joined instead: POST with path /x gives
    // the route "POST /x".
    if (route.empty()) route = req.method + " " + req.path;
    std::map<std::string, qor::json::Value> metadata;
    metadata.emplace("method", qor::json::Value::String(req.method));
    metadata.emplace("route", qor::json::Value::String(route));
    if (!audited && !candidate.empty()) {
      metadata.emplace("workspaceCandidate", qor::json::Value::String(candidate));
    }
    if (auto refusal = AuditRequired(req, audited, principal->user_id, "api.mutation_requested",
                                     "api_route", route, std::move(metadata))) {
      return std::move(*refusal);
    }
    return handler(req);
  };
}

// Builds and stores one audit event. requestId is always set in the metadata and overwrites any
// value the caller passed under that key.
qor::Status Server::AppendAudit(const qor::net::Request& req,
                                std::optional<std::string> workspace_id,
                                std::string_view actor_user_id, std::string_view action,
                                std::string_view resource_type, std::string_view resource_id,
                                std::map<std::string, qor::json::Value> metadata) const {
  metadata.insert_or_assign("requestId", qor::json::Value::String(RequestID(req.ctx)));
  domain::AuditEvent event;
  event.workspace_id = std::move(workspace_id);
  event.actor_user_id = std::string(actor_user_id);
  event.action = std::string(action);
  event.resource_type = std::string(resource_type);
  event.resource_id = std::string(resource_id);
  event.metadata = std::move(metadata);
  // Behind the front listener every peer is loopback; its X-QOR-Client-IP names the client.
  event.ip_address = nativeauth::ClientAddress(req);
  event.user_agent = AuditUserAgent(req);
  return store_.AppendAudit(req.ctx, event);
}

// An audit that must succeed. It returns nothing when the row is stored. Otherwise it logs the
// error and returns the 503 response, which the caller must send instead of going on.
std::optional<qor::net::Response> Server::AuditRequired(
    const qor::net::Request& req, std::optional<std::string> workspace_id,
    std::string_view actor_user_id, std::string_view action, std::string_view resource_type,
    std::string_view resource_id, std::map<std::string, qor::json::Value> metadata) const {
  qor::Status st = AppendAudit(req, std::move(workspace_id), actor_user_id, action, resource_type,
                               resource_id, std::move(metadata));
  if (st) return std::nullopt;
  logger_.Error("append required audit event", {{"error", st.error()}, {"action", action}});
  return AuditUnavailable(req);
}

// A best-effort audit. The actor is the authenticated user, or empty when there is none. A failed
// write is only logged, and the request goes on.
void Server::Audit(const qor::net::Request& req, std::optional<std::string> workspace_id,
                   std::string_view action, std::string_view resource_type,
                   std::string_view resource_id,
                   std::map<std::string, qor::json::Value> metadata) const {
  const auto principal = auth::PrincipalFrom(req.ctx);
  const std::string actor = principal ? principal->user_id : std::string();
  qor::Status st = AppendAudit(req, std::move(workspace_id), actor, action, resource_type,
                               resource_id, std::move(metadata));
  if (!st) logger_.Error("append audit event", {{"error", st.error()}, {"action", action}});
}

}  // namespace keelhouse::httpapi
