// The routes through which members reach their agent's runtime: REST requests on reviewed
// routes, WebSocket tickets, and the WebSocket admission that spends them.
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/agentproxy/registry.hpp"
#include "services/keelhouse/internal/agentproxy/ticket.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/shared_access.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {
namespace {

// Shared prefix of every proxy route. Its {workspaceID} and {agentID} are the path values the
// handlers read back.
constexpr std::string_view kAgentProxyBase =
    "/api/v1/workspaces/{workspaceID}/agents/{agentID}/proxy/";
// Set on each forwarded REST answer to name the allowlist route that admitted it.
constexpr std::string_view kRouteHeader = "X-QOR-Agent-Route";

qor::net::Response RouteDenied(const qor::net::Request& req, std::string_view title,
                               std::string_view detail) {
  // REST and WebSocket allowlist refusals share this status and slug; only the title and detail
  // differ.
  return WriteProblem(req, 403, "agent-route-denied", title, detail);
}

collaboration::ResourceScope AgentScope(std::string_view workspace_id, std::string_view agent_id) {
  // Only the workspace and agent are set; every other scope field keeps its default.
  collaboration::ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  scope.agent_id = std::string(agent_id);
  return scope;
}

// The session a runtime path names: the third segment of "/api/sessions/<id>/...".
std::optional<std::string> SessionOfRuntimePath(std::string_view path) {
  // Leading and trailing slashes are stripped and the rest is split on every slash, keeping empty
  // segments. For example, "/api/sessions/s1/runs" gives ["api","sessions","s1","runs"] and so
  // "s1", while "/api/sessions" has two segments and gives nullopt.
  std::vector<std::string_view> seg;
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    seg.push_back(rest.substr(0, slash));
    // A find that reaches npos has already pushed the final segment, so the loop ends.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Exactly three segments suffice, so "/api/sessions/x" yields "x". A doubled slash after
  // "sessions" yields an empty id.
  if (seg.size() <= 2 || seg[0] != "api" || seg[1] != "sessions") return std::nullopt;
  return std::string(seg[2]);
}

// The signed-in caller's membership of the path's workspace holding the decision's action,
// and the agent's own access check for it; otherwise the answer.
std::expected<std::pair<domain::Membership, domain::Principal>, qor::net::Response>
AgentRouteCaller(const Server& server, collaboration::Service& collaboration,
                 const qor::net::Request& req, const agentproxy::Decision& decision) {
  // The membership role must allow the decision's action; Require's own answer is returned when it
  // does not.
  auto membership = server.Require(req, decision.action);
  if (!membership) return std::unexpected(std::move(membership.error()));
  // With no principal in the context an empty Principal is passed on to Authorize as it is.
  domain::Principal principal = auth::PrincipalFrom(req.ctx).value_or(domain::Principal{});
  // The workspace comes from the verified membership and the agent from the path. Both this check
  // and the role check must pass.
  if (qor::Status st = collaboration.Authorize(
          req.ctx, principal, decision.action,
          AgentScope(membership->workspace_id, req.PathValue("agentID")));
      !st) {
    return std::unexpected(server.Fail(req, st.error()));
  }
  return std::pair{std::move(*membership), std::move(principal)};
}

}  // namespace

void Server::RegisterAgentProxyRoutes(qor::net::Mux& p) {
  auto rest = [this](qor::net::Request& r) { return agentREST(r); };
  // These two routes carry no method, so every method reaches agentREST, which checks the method
  // against the allowlist itself.
  Add(p, qor::StrCat(kAgentProxyBase, "api"), rest);
  Add(p, qor::StrCat(kAgentProxyBase, "api/{agentPath...}"), rest);
  Add(
      p, qor::StrCat("POST ", kAgentProxyBase, "ws-tickets"),
      [this](qor::net::Request& r) { return createWSTicket(r); }, true);
}

void Server::RegisterAgentProxyRootRoutes(qor::net::Mux& root) {
  // Only GET is routed. agentWebSocket takes its caller from the ticket claims, not from req.ctx.
  Add(root, qor::StrCat("GET ", kAgentProxyBase, "ws"),
      [this](qor::net::Request& r) { return agentWebSocket(r); });
}

// Each check runs before anything is forwarded: the allowlist decision, the caller's role and
// agent access, session access for session paths, and an audit row for writes. A refusal at any
// step means the runtime never sees the request.
qor::net::Response Server::agentREST(qor::net::Request& req) {
  const std::string_view agent_path = req.PathValue("agentPath");
  // The bare "api" route has no agentPath and maps to "/api"; ".../proxy/api/health" maps to
  // "/api/health".
  const std::string runtime_path =
      agent_path.empty() ? std::string("/api") : qor::StrCat("/api/", agent_path);
  auto decision = agent_routes_->Decide(req.method, runtime_path);
  if (!decision) {
    return RouteDenied(req, "Agent route denied",
                       "This Harrow route and method are not in the reviewed allowlist.");
  }
  auto caller = AgentRouteCaller(*this, *collaboration_, req, *decision);
  if (!caller) return std::move(caller.error());
  const auto& [membership, principal] = *caller;
  const std::string agent_id(req.PathValue("agentID"));
  const collaboration::ResourceScope scope = AgentScope(membership.workspace_id, agent_id);
  // Only paths naming a session get this extra check, made for that single session target.
  if (auto session = SessionOfRuntimePath(runtime_path)) {
    auto shared =
        sharedAgentAccessWithRuntimeAncestry(req.ctx, principal, scope, {{"session", *session}});
    // A failed check answers through Fail, which the tests show as a 500 "internal" answer, rather
    // than a refusal.
    if (!shared) return Fail(req, shared.error());
    // Exactly one allowed entry means the single requested session was granted; anything else is
    // domain::ErrForbidden.
    if (shared->allowed.size() != 1) return WriteDomainError(req, domain::ErrForbidden);
  }
  // Only kAgentWrite actions are audited. The action is "agent." plus the route name, for example
  // "agent.skills-create", and the row is written before forwarding.
  if (decision->action == rbac::kAgentWrite) {
    std::map<std::string, qor::json::Value> metadata;
    metadata.emplace("method", qor::json::Value::String(req.method));
    if (auto refusal = AuditRequired(req, membership.workspace_id, principal.user_id,
                                     qor::StrCat("agent.", decision->route.name), "harrow_route",
                                     runtime_path, std::move(metadata))) {
      // A failed audit write returns its answer (503 "audit-unavailable" in the tests), and
      // nothing is forwarded.
      return std::move(*refusal);
    }
  }
  // The runtime receives the current membership's role text, so a role change takes effect on the
  // next request.
  qor::net::Response res =
      agent_runtime_proxy_->ServeAs(req, membership.workspace_id, agent_id, runtime_path,
                                    agentproxy::AgentHandle(agent_id), principal.user_id,
                                    membership.role.text());
  // The header is set on the runtime's answer, after forwarding.
  res.headers.Set(kRouteHeader, decision->route.name);
  return res;
}

qor::net::Response Server::createWSTicket(qor::net::Request& req) {
  std::string path;
  // No body at all asks for the default path, as {} does.
  if (!req.body.empty()) {
    if (auto refusal =
            DecodeJson(req, [&](qor::json::ObjectReader& o) { o.Field("path", path); })) {
      return std::move(*refusal);
    }
  }
  // An absent path and an explicit empty path both fall back to "/ws" before the allowlist
  // decides.
  if (path.empty()) path = "/ws";
  // Tickets are checked against the allowlist under the pseudo-method "WS", the same one the
  // admission uses for the ticket's path.
  auto decision = agent_routes_->Decide("WS", path);
  if (!decision) {
    return RouteDenied(req, "WebSocket route denied",
                       "This WebSocket route is not in the reviewed allowlist.");
  }
  auto caller = AgentRouteCaller(*this, *collaboration_, req, *decision);
  if (!caller) return std::move(caller.error());
  const auto& [membership, principal] = *caller;
  const std::string agent_id(req.PathValue("agentID"));
  std::map<std::string, qor::json::Value> metadata;
  metadata.emplace("route", qor::json::Value::String(decision->route.name));
  // The audit row must be written before any ticket is issued, so a refused audit leaves no ticket
  // behind.
  if (auto refusal = AuditRequired(req, membership.workspace_id, principal.user_id,
                                   "agent.ws_ticket_requested", "harrow_websocket", path,
                                   std::move(metadata))) {
    return std::move(*refusal);
  }
  agentproxy::TicketClaims claims;
  claims.workspace_id = membership.workspace_id;
  claims.agent_id = agent_id;
  claims.user_id = principal.user_id;
  claims.identity_id = principal.identity_id;
  // The role at issue time is recorded, but the admission checks the current membership again and
  // does not rely on it.
  claims.role = membership.role.text();
  claims.path = path;
  auto issued = agent_tickets_->Issue(req.ctx, std::move(claims));
  if (!issued) return Fail(req, issued.error());
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("ticket").String(issued->ticket);
  // The client offers this exact value in Sec-WebSocket-Protocol, and agentWebSocket reads the
  // ticket back out of it.
  w.Key("subprotocol").String(qor::StrCat(agentproxy::kTicketSubprotocolPrefix, issued->ticket));
  // Built from the same workspace and agent ids that the admission later compares with the path
  // values.
  w.Key("url").String(qor::StrCat("/api/v1/workspaces/", membership.workspace_id, "/agents/",
                                  agent_id, "/proxy/ws"));
  w.Key("expiresAt").Time(issued->expires_at);
  w.EndObject();
  return WriteJson(201, std::move(body));
}

qor::net::Response Server::agentWebSocket(qor::net::Request& req) {
  // Upgrade must equal "websocket" ignoring case, and Connection must carry an "upgrade" token
  // (the tests send "Upgrade").
  const bool upgrade = qor::net::EqualsIgnoreCase(req.headers.Get("Upgrade").value_or(""),
                                                  "websocket") &&
                       HeaderHasToken(req.headers, "Connection", "upgrade");
  if (!upgrade) {
    return WriteProblem(req, 400, "websocket-required", "WebSocket upgrade required",
                        "This endpoint accepts only WebSocket upgrades.");
  }
  // A missing header is treated as an empty protocol list; the tests show this, and two ticket
  // entries, refused with 401.
  auto ticket =
      agentproxy::TicketFromSubprotocol(req.headers.Get("Sec-WebSocket-Protocol").value_or(""));
  if (!ticket) return Fail(req, ticket.error());
  auto claims = agent_tickets_->Inspect(*ticket);
  if (!claims) return Fail(req, claims.error());
  // Binds the ticket to the URL: its workspace and agent must match the path values exactly, and a
  // ticket without an agent is refused.
  if (claims->agent_id.empty() || claims->workspace_id != req.PathValue("workspaceID") ||
      claims->agent_id != req.PathValue("agentID")) {
    return WriteDomainError(req, domain::ErrInvalidToken);
  }
  // The ticket's path is decided again, so a route removed from the allowlist since issue is
  // refused.
  auto decision = agent_routes_->Decide("WS", claims->path);
  if (!decision) {
    return RouteDenied(req, "WebSocket route denied", "The ticket route is no longer allowed.");
  }
  // The role the ticket was issued under may be gone: only the current membership counts.
  auto membership = store_.Membership(req.ctx, claims->workspace_id, claims->user_id);
  if (!membership || !rbac::Allowed(membership->role, decision->action)) {
    return WriteDomainError(req, domain::ErrForbidden);
  }
  // The request carries no signed-in principal here, so the principal is rebuilt from the ticket's
  // claims.
  domain::Principal principal;
  principal.user_id = claims->user_id;
  principal.identity_id = claims->identity_id;
  if (qor::Status st = collaboration_->Authorize(req.ctx, principal, decision->action,
                                                 AgentScope(claims->workspace_id,
                                                            claims->agent_id));
      !st) {
    return Fail(req, st.error());
  }
  std::map<std::string, qor::json::Value> metadata;
  metadata.emplace("route", qor::json::Value::String(decision->route.name));
  // The audit row precedes Consume, so a refused audit leaves the ticket unspent.
  if (auto refusal = AuditRequired(req, claims->workspace_id, claims->user_id,
                                   "agent.ws_connection_requested", "harrow_websocket",
                                   claims->path, std::move(metadata))) {
    return std::move(*refusal);
  }
  // Spent only now, so that a refused admission leaves the ticket usable until it expires.
  if (auto spent = agent_tickets_->Consume(req.ctx, *ticket); !spent) {
    // When Consume fails, the connection is not served.
    return Fail(req, spent.error());
  }
  // Forwarded with the current membership's role, not the role recorded in the ticket.
  return agent_runtime_proxy_->ServeAs(req, claims->workspace_id, claims->agent_id,
                                       claims->path, agentproxy::AgentHandle(claims->agent_id),
                                       claims->user_id, membership->role.text());
}

}  // namespace keelhouse::httpapi
