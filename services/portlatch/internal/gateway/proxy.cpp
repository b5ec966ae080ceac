// The pass-through routes by which agent runtimes reach keelhouse's direct-message,
// computers, workspace and managed-state services. portlatch decides nothing about access
// here: it authenticates the workload, bounds the body and relays; keelhouse checks the
// rest. Every keelhouse failure collapses into the route's one answer.

#include <string>

#include "libs/json/decode.hpp"
#include "services/portlatch/internal/gateway/respond.hpp"
#include "services/portlatch/internal/gateway/server.hpp"

namespace portlatch::gateway {
namespace {

using qor::net::Request;
using qor::net::Response;

// Reads only the first JSON value and leaves whatever follows it unread, so a body such as
// `{"a":1} trailing` is still accepted. Unknown members are ignored, and for a repeated member the
// last one counts. The MCP routes read their bodies this way.
const qor::json::DecodeOptions kFirstValue{
    .unknown_members = qor::json::UnknownMembers::kIgnore,
    .repeated_members = qor::json::RepeatedMembers::kLastWins,
    .trailing_data = qor::json::TrailingData::kLeaveUnread,
};
// Same as kFirstValue but with no trailing-data setting, so trailing data is left to the decoder's
// default. The runtime routes read their bodies with it, and writePlatformMCPResponse reads the
// request with it.
const qor::json::DecodeOptions kOneValue{
    .unknown_members = qor::json::UnknownMembers::kIgnore,
    .repeated_members = qor::json::RepeatedMembers::kLastWins,
};
// keelhouse's MCP answer: null reads as an object without members.
const qor::json::DecodeOptions kAnswer{
    .unknown_members = qor::json::UnknownMembers::kIgnore,
    .repeated_members = qor::json::RepeatedMembers::kLastWins,
    .top_level_null = qor::json::TopLevelNull::kEmptyRecord,
};

// The body's JSON value as compact text: the first value (the rest left unread), or
// exactly one; nullopt for a body over its route's limit or not JSON.
std::optional<std::string> BodyValue(const Request& req, const qor::json::DecodeOptions& options) {
  // An oversized body is turned away before any decoding, and the caller turns nullopt into a 400.
  // So a body over the limit and a body that is not JSON get the same answer.
  if (req.body_too_large) return std::nullopt;
  qor::json::Raw value;
  // A decode that succeeds but leaves value empty is refused as well.
  if (!qor::json::Decode(req.body, value, options) || value.empty()) return std::nullopt;
  return std::move(value.text);
}

// The texts of one pass-through MCP route.
struct MCPRoute {
  // unavailable is the 503 detail when the resolver lacks the route's proxy. actor_required is the
  // 403 detail when no auth material is present. invalid_request is the 400 detail. denied_code
  // and denied are the 403 code and detail when the proxy gives no answer.
  const char* unavailable;
  const char* actor_required;
  const char* invalid_request;
  const char* denied_code;
  const char* denied;
};

constexpr MCPRoute kDM{"DM unavailable", "Agent actor required", "Invalid DM request", "forbidden",
                       "DM access denied or unavailable"};
// Unlike kDM and kWorkspace, computers has its own denied code and asks for an agent session
// rather than an actor.
constexpr MCPRoute kComputers{"Computers unavailable", "Agent session required",
                              "Invalid computer request", "computer_access_denied",
                              "Computer access denied or unavailable"};
constexpr MCPRoute kWorkspace{"Workspace tools unavailable", "Agent actor required",
                              "Invalid workspace request", "forbidden",
                              "Workspace access denied or unavailable"};

// The checks run in a fixed order: proxy present (else 503), then auth material in the context
// (else 403), then body (else 400), then the proxy's answer (else 403). Success goes through
// writePlatformMCPResponse. The auth material exists only if authenticateAgentActor ran earlier on
// this request.
template <class Proxy, class Call>
Response RelayMCP(ActorContextResolver* actors, const Request& req, const MCPRoute& texts,
                  Call call) {
  // The resolver may or may not implement this route's proxy interface. When it does not, the cast
  // yields null and the route reports itself unavailable.
  auto* proxy = dynamic_cast<Proxy*>(actors);
  if (proxy == nullptr) return problem(503, "unavailable", texts.unavailable);
  // This is the material authenticateAgentActor stored: the bearer token and the
  // X-QOR-Actor-Context header value.
  const authMaterial* auth = req.ctx.Value(kAuthMaterialKey);
  if (auth == nullptr || auth->actorContext.empty()) {
    return problem(403, "forbidden", texts.actor_required);
  }
  // What is relayed is the compact text of the first JSON value, not the raw body bytes.
  const auto body = BodyValue(req, kFirstValue);
  if (!body) return problem(400, "invalid_request", texts.invalid_request);
  auto answer = call(*proxy, req.ctx, auth->projectedToken, auth->actorContext, *body);
  if (!answer) return problem(403, texts.denied_code, texts.denied);
  // The relayed request text is passed along as well, so a readiness notification can be answered
  // with 202.
  return writePlatformMCPResponse(*body, *answer);
}

// The texts of one runtime route.
struct RuntimeRoute {
  // unavailable is the 503 detail, invalid_request the 400 detail, and denied the detail of the
  // 403 "authorization_failed".
  const char* unavailable;
  const char* invalid_request;
  const char* denied;
};

}  // namespace

Response writePlatformMCPResponse(std::string_view input, std::string_view output) {
  bool well_formed = true;
  bool has_error = false;
  // An empty answer counts as well formed. Through kAnswer, a null answer decodes as an empty
  // object and also counts. Any non-object answer makes well_formed false and forces the 200 path.
  if (!output.empty()) {
    well_formed = static_cast<bool>(qor::json::DecodeObject(
        output, kAnswer, [&](qor::json::ObjectReader& o) { has_error = o.Has("error"); }));
  }
  bool readiness = false;
  std::string jsonrpc, method;
  bool has_id = false;
  // A request that does not decode as an object leaves readiness false.
  if (qor::json::DecodeObject(input, kOneValue, [&](qor::json::ObjectReader& o) {
        o.Field("jsonrpc", jsonrpc);
        o.Field("method", method);
        has_id = o.Has("id");
      })) {
    readiness = jsonrpc == "2.0" && method == "notifications/initialized" && !has_id;
  }
  if (readiness && well_formed && !has_error) {
    Response r;
    r.status = 202;
    return r;
  }
  Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Cache-Control", "no-store");
  // The answer is copied as is, not re-encoded as jsonResponse would do, so an empty answer yields
  // a 200 with an empty body.
  r.body = std::string(output);
  return r;
}

// A token is refused when authentication fails, when the identity fails Validate, or when it has
// no AgentID. So a workload without an agent id never passes.
std::optional<WorkspaceIdentity> Server::agentWorkload(const qor::Ctx& ctx,
                                                       std::string_view token) const {
  auto identity = auth_->Authenticate(ctx, token);
  if (!identity || !identity->Validate() || identity->AgentID.empty()) return std::nullopt;
  return std::move(*identity);
}

// Both a bearer token and a non-empty actor-context header are required. Missing either gives 401
// "Agent identity required", and a token that fails agentWorkload gives 401 "Invalid workload
// identity". The actor context itself is not checked here; it is only carried on to next.
Response Server::authenticateAgentActor(Request& req,
                                        Response (Server::*next)(Request&) const) const {
  const auto token = bearerToken(req.headers.Get("Authorization").value_or(""));
  const std::string actor(req.headers.Get("X-QOR-Actor-Context").value_or(""));
  if (!token || actor.empty()) return problem(401, "unauthenticated", "Agent identity required");
  if (!agentWorkload(req.ctx, *token)) {
    return problem(401, "unauthenticated", "Invalid workload identity");
  }
  // The material must be in the context before next runs, because RelayMCP answers 403 without it.
  req.ctx = req.ctx.WithValue(kAuthMaterialKey, authMaterial{*token, actor});
  return (this->*next)(req);
}

Response Server::authenticateAgentDMMCP(Request& req) const {
  return authenticateAgentActor(req, &Server::handleAgentDMMCP);
}

Response Server::handleAgentDMMCP(Request& req) const {
  return RelayMCP<agentDMProxy>(actors_, req, kDM,
                                [](agentDMProxy& p, const qor::Ctx& ctx, std::string_view token,
                                   std::string_view actor, std::string_view body) {
                                  return p.AgentDMMCP(ctx, token, actor, body);
                                });
}

// No authentication wrapper runs in this handler, so it relies on auth material already being in
// req.ctx. Without it the answer is 403 "Agent session required".
Response Server::handleComputerMCP(Request& req) const {
  return RelayMCP<computerMCPProxy>(
      actors_, req, kComputers,
      [](computerMCPProxy& p, const qor::Ctx& ctx, std::string_view token, std::string_view actor,
         std::string_view body) { return p.ComputerMCP(ctx, token, actor, body); });
}

Response Server::authenticateWorkspaceMCP(Request& req) const {
  return authenticateAgentActor(req, &Server::handleWorkspaceMCP);
}

Response Server::handleWorkspaceMCP(Request& req) const {
  return RelayMCP<workspaceMCPProxy>(
      actors_, req, kWorkspace,
      [](workspaceMCPProxy& p, const qor::Ctx& ctx, std::string_view token,
         std::string_view actor, std::string_view body) {
        return p.WorkspaceMCP(ctx, token, actor, body);
      });
}

namespace {

// Unlike RelayMCP, the identity is checked before proxy availability, so a call without a valid
// token gets 401 even when the proxy is missing. Only the bearer token is forwarded, with no actor
// context, and success goes through jsonResponse.
template <class Proxy, class Call>
Response RelayRuntime(ActorContextResolver* actors, const Request& req,
                      const RuntimeRoute& texts,
                      const std::function<std::optional<WorkspaceIdentity>(std::string_view)>& workload,
                      Call call) {
  const auto token = bearerToken(req.headers.Get("Authorization").value_or(""));
  if (!token) return problem(401, "unauthenticated", "Runtime identity required");
  if (!workload(*token)) return problem(401, "unauthenticated", "Invalid runtime identity");
  auto* proxy = dynamic_cast<Proxy*>(actors);
  if (proxy == nullptr) return problem(503, "unavailable", texts.unavailable);
  const auto body = BodyValue(req, kOneValue);
  if (!body) return problem(400, "invalid_request", texts.invalid_request);
  auto answer = call(*proxy, *token, *body);
  if (!answer) return problem(403, "authorization_failed", texts.denied);
  // jsonResponse rewrites the answer compactly. If the answer is not JSON, the body becomes null.
  return jsonResponse(200, *answer);
}

constexpr RuntimeRoute kManagedState{"Managed state unavailable", "Invalid managed state request",
                                     "Managed state denied or unavailable"};
constexpr RuntimeRoute kAutomation{"Automation authorization unavailable",
                                   "Invalid authorization request",
                                   "Automation authorization denied or unavailable"};

}  // namespace

Response Server::handleManagedState(Request& req) const {
  // The operation is copied out of the path so that the call lambda can capture it by reference.
  const std::string operation(req.PathValue("operation"));
  return RelayRuntime<managedStateProxy>(
      actors_, req, kManagedState,
      [&](std::string_view token) { return agentWorkload(req.ctx, token); },
      [&](managedStateProxy& p, std::string_view token, std::string_view body) {
        return p.ManagedState(req.ctx, token, operation, body);
      });
}

Response Server::handleAutomationAuthorization(Request& req) const {
  return RelayRuntime<automationAuthorizationProxy>(
      actors_, req, kAutomation,
      [&](std::string_view token) { return agentWorkload(req.ctx, token); },
      [&](automationAuthorizationProxy& p, std::string_view token, std::string_view body) {
        return p.AutomationAuthorization(req.ctx, token, body);
      });
}

}  // namespace portlatch::gateway
