// The desktop client's client-capability routes: hosts with their heartbeats, consent and
// kill switch, bindings to agent sessions, and the host tokens minted from a binding.
#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/clientcapabilities/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

namespace cc = clientcapabilities;

namespace {

// Sent to the client with the host list; the TTL is three heartbeat intervals.
constexpr int kHeartbeatIntervalSeconds = 10;
constexpr int kHeartbeatTTLSeconds = 30;

// The handlers, over the server's helpers and the service.
class ClientCapabilityRoutes {
 public:
  // Keeps references only, so the server and the service must outlive every handler that holds
  // these routes.
  ClientCapabilityRoutes(const Server& server, const cc::Service& service)
      : server_(server), service_(service) {}

  // Each handler starts by resolving the caller's principal; its error side is an already written
  // 401 reply and is returned as is.
  qor::net::Response listClientCapabilityHosts(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    // The workspace comes from the path; protocol and heartbeat timing are written around the
    // hosts so a client can pace its heartbeats.
    auto hosts = service_.ListHosts(req.ctx, *principal, req.PathValue("workspaceID"));
    if (!hosts) return writeClientCapabilityError(req, hosts.error());
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject();
    w.Key("protocol").String(cc::kProtocol);
    w.Key("heartbeatIntervalSeconds").Int(kHeartbeatIntervalSeconds);
    w.Key("heartbeatTtlSeconds").Int(kHeartbeatTTLSeconds);
    w.Key("items").BeginArray();
    for (const cc::Host& h : *hosts) WriteJson(w, h);
    w.EndArray();
    w.EndObject();
    return WriteJson(200, std::move(body));
  }

  qor::net::Response registerClientCapabilityHost(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    cc::RegisterHostInput in;
    // A body that fails to decode within the default limit returns the decoder's refusal, and the
    // service is not called.
    if (auto bad = DecodeJsonBody(req, kDefaultBodyLimit, in)) return std::move(*bad);
    return HostReply(req,
                     service_.RegisterHost(req.ctx, *principal, req.PathValue("workspaceID"), in));
  }

  qor::net::Response clientCapabilityHeartbeat(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    cc::HeartbeatInput in;
    if (auto bad = DecodeJsonBody(req, kDefaultBodyLimit, in)) return std::move(*bad);
    // Only the generation from the body reaches the service; the device comes from the path.
    return HostReply(req, service_.Heartbeat(req.ctx, *principal, req.PathValue("workspaceID"),
                                             req.PathValue("deviceID"), in.generation));
  }

  // One handler serves both consent routes: enabled is true for PUT, which grants, and false for
  // DELETE, which revokes.
  qor::net::Response updateClientCapabilityConsent(qor::net::Request& req, bool enabled) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    cc::ConsentInput in;
    if (auto bad = DecodeJsonBody(req, kDefaultBodyLimit, in)) return std::move(*bad);
    return HostReply(req, service_.SetConsent(req.ctx, *principal, req.PathValue("workspaceID"),
                                              req.PathValue("deviceID"), in, enabled));
  }

  qor::net::Response engageClientCapabilityKillSwitch(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    // The kill switch takes the same body as a heartbeat and passes only its generation.
    cc::HeartbeatInput in;
    if (auto bad = DecodeJsonBody(req, kDefaultBodyLimit, in)) return std::move(*bad);
    return HostReply(req,
                     service_.EngageKillSwitch(req.ctx, *principal, req.PathValue("workspaceID"),
                                               req.PathValue("deviceID"), in.generation));
  }

  qor::net::Response listClientCapabilityBindings(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    // Both filters are trimmed, and an absent one becomes an empty string.
    const std::string agent(qor::text::TrimSpace(QueryValue(req, "agentId").value_or("")));
    const std::string session(qor::text::TrimSpace(QueryValue(req, "sessionId").value_or("")));
    auto bindings =
        service_.ListBindings(req.ctx, *principal, req.PathValue("workspaceID"), agent, session);
    if (!bindings) return writeClientCapabilityError(req, bindings.error());
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject();
    w.Key("protocol").String(cc::kProtocol);
    w.Key("items").BeginArray();
    for (const cc::Binding& b : *bindings) WriteJson(w, b);
    w.EndArray();
    w.EndObject();
    return WriteJson(200, std::move(body));
  }

  qor::net::Response bindClientCapabilityHost(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    cc::BindInput in;
    if (auto bad = DecodeJsonBody(req, kDefaultBodyLimit, in)) return std::move(*bad);
    auto binding = service_.Bind(req.ctx, *principal, req.PathValue("workspaceID"), in);
    if (!binding) return writeClientCapabilityError(req, binding.error());
    // A new binding is answered with 201; a revoked one, below, with 200.
    return WriteJson(201, cc::EncodeBinding(*binding));
  }

  qor::net::Response revokeClientCapabilityBinding(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    auto binding = service_.RevokeBinding(req.ctx, *principal, req.PathValue("workspaceID"),
                                          req.PathValue("bindingID"));
    if (!binding) return writeClientCapabilityError(req, binding.error());
    return WriteJson(200, cc::EncodeBinding(*binding));
  }

  qor::net::Response mintClientCapabilityToken(qor::net::Request& req) const {
    auto principal = server_.ClientCapabilityPrincipal(req);
    if (!principal) return std::move(principal.error());
    const std::string workspace_id(req.PathValue("workspaceID"));
    // MintToken runs before the audit, so a refused audit withholds a token the service has
    // already produced.
    auto grant = service_.MintToken(req.ctx, *principal, workspace_id, req.PathValue("bindingID"));
    if (!grant) return writeClientCapabilityError(req, grant.error());
    const cc::Binding& b = grant->binding;
    // The token goes out only once its issue is on record.
    if (auto refusal = server_.AuditRequired(
            req, workspace_id, principal->user_id, "client_capability.token_issued",
            "client_capability_binding", b.id,
            {{"agentId", qor::json::Value::String(b.agent_id)},
             {"sessionId", qor::json::Value::String(b.session_id)},
             {"deviceId", qor::json::Value::String(b.device_id)},
             {"generation", qor::json::Value::Int(b.host_generation)},
             {"expiresAt",
              qor::json::Value::String(qor::timefmt::FormatRFC3339Nano(grant->expires_at))}})) {
      // When the issue cannot be recorded, the audit's refusal is returned in place of the token.
      return std::move(*refusal);
    }
    std::string body;
    qor::json::Writer w(body);
    // The grant, with its binding and expiry, is written only after the audit succeeded.
    WriteJson(w, *grant);
    return WriteJson(201, std::move(body));
  }

  // The package's errors first, then the shared domain table.
  qor::net::Response writeClientCapabilityError(const qor::net::Request& req,
                                                const qor::Error& err) const {
    struct Row {
      const qor::Sentinel* error;
      int status;
      std::string_view slug;
      std::string_view title;
      std::string_view detail;
    };
    // Rows are tried in order and the first matching sentinel answers: invalid input is 422; stale
    // generation, missing consent and an unavailable host are 409; an engaged kill switch is 423.
    static const Row kRows[] = {
        {&cc::ErrInvalidInput, 422, "client-capability-validation",
         "Invalid client capability request",
         "The host, generation, consent, agent, or session scope is invalid."},
        {&cc::ErrStaleGeneration, 409, "client-capability-stale-generation",
         "Stale host generation", "The selected host generation is no longer current."},
        {&cc::ErrConsentRequired, 409, "client-capability-consent-required", "Consent required",
         "The device owner has not granted local-computer access."},
        {&cc::ErrHostUnavailable, 409, "client-capability-host-unavailable",
         "Selected host unavailable",
         "The explicitly selected host is offline or its heartbeat expired; no fallback was "
         "attempted."},
        {&cc::ErrKillSwitchEngaged, 423, "client-capability-kill-switch",
         "Local computer disabled", "The device owner's emergency kill switch is engaged."},
    };
    for (const Row& row : kRows) {
      if (err.Is(*row.error)) return WriteProblem(req, row.status, row.slug, row.title, row.detail);
    }
    // Errors outside the table fall back to the server's shared mapping.
    return server_.Fail(req, err);
  }

 private:
  // Shared by the four host-changing handlers: a failed result goes through the error table, a
  // host is answered with 200.
  qor::net::Response HostReply(const qor::net::Request& req,
                               const qor::Result<cc::Host>& host) const {
    if (!host) return writeClientCapabilityError(req, host.error());
    return WriteJson(200, cc::EncodeHost(*host));
  }

  const Server& server_;
  const cc::Service& service_;
};

}  // namespace

// Stores a pointer to the service; RegisterClientCapabilityRoutes dereferences it, so this must be
// called first, and the service must outlive the routes.
void Server::WithClientCapabilities(const clientcapabilities::Service& service) {
  client_capabilities_ = &service;
}

// Reads the principal that authentication left in the request context; with none, the error side
// carries a 401 problem reply.
std::expected<domain::Principal, qor::net::Response> Server::ClientCapabilityPrincipal(
    const qor::net::Request& req) const {
  auto principal = auth::PrincipalFrom(req.ctx);
  if (!principal) return std::unexpected(WriteDomainError(req, domain::ErrUnauthenticated));
  return *principal;
}

void Server::RegisterClientCapabilityRoutes(qor::net::Mux& p) {
  using Routes = ClientCapabilityRoutes;
  using Method = qor::net::Response (Routes::*)(qor::net::Request&) const;
  // One routes object serves all handlers; each lambda holds a copy of the shared pointer, keeping
  // it alive as long as any route is registered.
  auto routes = std::make_shared<const Routes>(*this, *client_capabilities_);
  struct Route {
    std::string_view method;
    std::string_view path;  // after ".../client-capabilities"
    Method handler;
    // audited and body are handed to AddWorkspaceRoute; body is set on exactly the routes whose
    // handler decodes a JSON body.
    bool audited;
    bool body;
  };
  // The two consent routes have no member pointer; the loop gives them the consent handler with
  // the flag taken from the HTTP method.
  static constexpr Route kRoutes[] = {
      {"GET", "/hosts", &Routes::listClientCapabilityHosts, false, false},
      {"POST", "/hosts", &Routes::registerClientCapabilityHost, true, true},
      {"POST", "/hosts/{deviceID}/heartbeat", &Routes::clientCapabilityHeartbeat, false, true},
      {"PUT", "/hosts/{deviceID}/consent", nullptr, true, true},     // grant
      {"DELETE", "/hosts/{deviceID}/consent", nullptr, true, true},  // revoke
      {"POST", "/hosts/{deviceID}/kill-switch", &Routes::engageClientCapabilityKillSwitch, true,
       true},
      {"GET", "/bindings", &Routes::listClientCapabilityBindings, false, false},
      {"POST", "/bindings", &Routes::bindClientCapabilityHost, true, true},
      {"DELETE", "/bindings/{bindingID}", &Routes::revokeClientCapabilityBinding, true, false},
      {"POST", "/bindings/{bindingID}/tokens", &Routes::mintClientCapabilityToken, true, false},
  };
  for (const Route& route : kRoutes) {
    qor::net::Handler handler;
    if (route.handler != nullptr) {
      handler = [routes, method = route.handler](qor::net::Request& r) {
        // Calls the member function through the shared routes object.
        return (routes.get()->*method)(r);
      };
    } else {
      handler = [routes, enabled = route.method == "PUT"](qor::net::Request& r) {
        return routes->updateClientCapabilityConsent(r, enabled);
      };
    }
    // The pattern joins method, workspace prefix and path, e.g. "PUT
    // /api/v1/workspaces/{workspaceID}/client-capabilities/hosts/{deviceID}/consent".
    AddWorkspaceRoute(p,
                      qor::StrCat(route.method,
                                  " /api/v1/workspaces/{workspaceID}/client-capabilities",
                                  route.path),
                      std::move(handler), route.audited, route.body);
  }
}

}  // namespace keelhouse::httpapi
