// tidewire's two questions before it relays a device's tools: is this host token good for
// exactly this binding (and the host alive), and does this workload token belong to exactly
// this agent. Both fail closed and write neither audit records nor log lines.
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/clientcapabilities/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/agent_mcp.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/tidewire.hpp"

namespace keelhouse::httpapi {

namespace cc = clientcapabilities;

namespace {

// Each limit is used twice: as the route's body limit at registration and as the decode limit in
// the handler. A 16385-byte host body is refused with 400 invalid-json.
constexpr std::size_t kHostIntrospectionBodyLimit = 16384;
constexpr std::size_t kRuntimeIntrospectionBodyLimit = 8192;

// The scope a host token must match exactly. Every string member is trimmed before validation.
struct HostIntrospectionRequest {
  std::string token;
  std::string workspace_id;
  std::string owner_user_id;
  std::string agent_id;
  std::string session_id;
  std::string device_id;
  std::int64_t generation = 0;
};

void DecodeJson(qor::json::ObjectReader& o, HostIntrospectionRequest& r) {
  o.Field("token", r.token);
  o.Field("workspaceId", r.workspace_id);
  o.Field("ownerUserId", r.owner_user_id);
  o.Field("agentId", r.agent_id);
  o.Field("sessionId", r.session_id);
  o.Field("deviceId", r.device_id);
  o.Field("generation", r.generation);
}

struct RuntimeIntrospectionRequest {
  std::string workspace_id;
  std::string agent_id;
};

void DecodeJson(qor::json::ObjectReader& o, RuntimeIntrospectionRequest& r) {
  o.Field("workspaceId", r.workspace_id);
  o.Field("agentId", r.agent_id);
}

// Returns an owned string because the scope and the comparisons below outlive the request body
// that TrimSpace's view points into.
std::string Trimmed(std::string_view s) { return std::string(qor::text::TrimSpace(s)); }

// The 409 and 403 replies share slug, title and detail, so tidewire can tell them apart only by
// status.
qor::net::Response Inactive(const qor::net::Request& req, int status) {
  return WriteProblem(req, status, "client-capability-inactive", "Client capability inactive",
                      "The exact client capability binding is not active.");
}

qor::net::Response RuntimeForbidden(const qor::net::Request& req) {
  return WriteProblem(req, 403, "client-capability-runtime-forbidden", "Runtime forbidden",
                      "The AgentRuntime identity does not match the requested workspace and "
                      "agent.");
}

// A missing Authorization header is passed on as an empty string.
bool Authorized(const TidewireProxy& tidewire, const qor::net::Request& req) {
  return tidewire.Authorized(req.ctx, req.headers.Get("Authorization").value_or(""));
}

qor::net::Response clientCapabilityHostIntrospect(const TidewireProxy& tidewire,
                                                  const cc::Service& service,
                                                  qor::net::Request& req) {
  // Service auth is checked before the body is decoded, so unauthenticated callers get 401 even
  // for malformed bodies.
  if (!Authorized(tidewire, req)) return WriteDomainError(req, domain::ErrUnauthenticated);
  HostIntrospectionRequest in;
  // On a body over the limit, invalid JSON, more than one value or an unknown member, this returns
  // the 400 reply to send.
  if (auto bad = DecodeJsonWithLimit(req, kHostIntrospectionBodyLimit,
                                     [&](qor::json::ObjectReader& o) { DecodeJson(o, in); })) {
    return std::move(*bad);
  }
  const cc::TokenScope scope{Trimmed(in.workspace_id), Trimmed(in.owner_user_id),
                             Trimmed(in.agent_id),     Trimmed(in.session_id),
                             Trimmed(in.device_id),    in.generation};
  auto binding = service.ValidateToken(req.ctx, qor::text::TrimSpace(in.token), scope);
  if (!binding) {
    const qor::Error& e = binding.error();
    // The four binding-state errors give 409. Every other failure gives 403: a forged or expired
    // token, any scope mismatch, or a store error.
    const bool binding_state = e.Is(cc::ErrHostUnavailable) || e.Is(cc::ErrStaleGeneration) ||
                               e.Is(cc::ErrConsentRequired) || e.Is(cc::ErrKillSwitchEngaged);
    return Inactive(req, binding_state ? 409 : 403);
  }
  // The reply is {"active":true,"binding":{…}}; tidewire accepts only a 200 with active true.
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("active").Bool(true);
  w.Key("binding");
  WriteJson(w, *binding);
  w.EndObject();
  return WriteJson(200, std::move(body));
}

qor::net::Response clientCapabilityRuntimeIntrospect(const TidewireProxy& tidewire,
                                                     const WorkloadIntrospector& introspector,
                                                     qor::net::Request& req) {
  if (!Authorized(tidewire, req)) return WriteDomainError(req, domain::ErrUnauthenticated);
  RuntimeIntrospectionRequest in;
  if (auto bad = DecodeJsonWithLimit(req, kRuntimeIntrospectionBodyLimit,
                                     [&](qor::json::ObjectReader& o) { DecodeJson(o, in); })) {
    return std::move(*bad);
  }
  // The ids are trimmed, so " agent" matches. An id that is empty after trimming is refused below.
  const std::string workspace_id = Trimmed(in.workspace_id);
  const std::string agent_id = Trimmed(in.agent_id);
  // The token is resolved before the ids are looked at.
  auto identity =
      introspector.Introspect(req.ctx, req.headers.Get(kWorkloadTokenHeader).value_or(""));
  // A failed introspection, an empty id and a mismatched workspace or agent all give the same 403,
  // with nothing to tell them apart.
  if (!identity || workspace_id.empty() || agent_id.empty() ||
      identity->workspace_id != workspace_id || identity->agent_id != agent_id) {
    return RuntimeForbidden(req);
  }
  // The identity is written back from the introspector's result, not from the request, in the
  // member order tidewire's test pins exactly.
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("active").Bool(true);
  w.Key("identity").BeginObject();
  w.Key("workspaceId").String(identity->workspace_id);
  w.Key("agentId").String(identity->agent_id);
  w.Key("subject").String(identity->subject);
  w.Key("tokenId").String(identity->token_id);
  w.EndObject();
  w.EndObject();
  return WriteJson(200, std::move(body));
}

}  // namespace

// Each introspection route is added only when its collaborator is set. The lambdas copy the member
// values at registration time, so those members must be set before this runs.
void Server::RegisterClientCapabilityRelayRoutes(qor::net::Mux& root) {
  if (client_capabilities_ != nullptr) {
    AddWithBodyLimit(
        root, "POST /internal/v1/client-capabilities/host/introspect",
        [tidewire = tidewire_, service = client_capabilities_](qor::net::Request& r) {
          return clientCapabilityHostIntrospect(*tidewire, *service, r);
        },
        kHostIntrospectionBodyLimit);
  }
  if (workload_introspector_ != nullptr) {
    AddWithBodyLimit(
        root, "POST /internal/v1/client-capabilities/runtime/introspect",
        [tidewire = tidewire_, introspector = workload_introspector_](qor::net::Request& r) {
          return clientCapabilityRuntimeIntrospect(*tidewire, *introspector, r);
        },
        kRuntimeIntrospectionBodyLimit);
  }
}

}  // namespace keelhouse::httpapi
