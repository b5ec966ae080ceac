/*
 * Asks a control service over HTTP to check three kinds of token. A host token is checked against
 * a client capability scope, a runtime token against a workspace and agent, and a computer token
 * for an action. NewHTTPClientCapabilityIntrospector checks the origin and service token and
 * builds the introspector. Each check method validates its inputs, writes a JSON request, sends it
 * through post and decodes a strict {"active", record} reply. Every failure in a check method
 * becomes ErrDenied, so callers cannot tell bad input, a transport error, a non-200 status and an
 * inactive reply apart.
 */
#include "services/tidewire/internal/capability_introspection/capability_introspection.hpp"

#include <set>
#include <utility>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/errors.hpp"
#include "services/tidewire/internal/config/internal_client.hpp"
#include "services/tidewire/internal/config/internal_url.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire::capability_introspection {
namespace {

using qor::Fail;

// Appended to the stored origin, which carries no path of its own.
constexpr std::string_view kHostPath = "/internal/v1/client-capabilities/host/introspect";
constexpr std::string_view kRuntimePath = "/internal/v1/client-capabilities/runtime/introspect";
constexpr std::string_view kComputerPath = "/internal/v1/computers/introspect";
// Passed to config::ReadCappedReply as its two size limits for every reply.
constexpr std::size_t kReplyLimit = 65536;
constexpr std::size_t kDiscardLimit = 4096;
// Bounds used by the validators below: at most 256 tools, and each server and name at most 256
// bytes.
constexpr std::size_t kMaxTools = 256;
constexpr std::size_t kMaxToolText = 256;

// Replies are read as tidewire reads other JSON, except that an undeclared key at any depth
// is refused and whatever follows the first value is left unread.
constexpr qor::json::DecodeOptions kReplyDecode = [] {
  // Starts from the shared lenient options and changes only the two settings below.
  qor::json::DecodeOptions o = kLenientDecode;
  o.unknown_members = qor::json::UnknownMembers::kRefuse;
  o.trailing_data = qor::json::TrailingData::kLeaveUnread;
  return o;
}();

// {"active": ..., "<key>": record}; false when it does not decode.
template <class T>
bool decodeReply(std::string_view body, std::string_view key, bool& active, T& record) {
  // Because unknown members are refused, the decode fails on any top-level key other than "active"
  // and the given key, and on any undeclared key inside the record.
  return static_cast<bool>(
      qor::json::DecodeObject(body, kReplyDecode, [&](qor::json::ObjectReader& o) {
        o.Field("active", active);
        o.Field(key, record);
      }));
}

}  // namespace

bool validCapabilityText(std::string_view s) {
  // The separator set has an explicit length of 3 so that NUL belongs to it; a plain "\0\r\n"
  // literal would end at the NUL and give an empty set. Size counts bytes.
  return !s.empty() && s.size() <= kMaxToolText &&
         s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool validCapabilityClassification(std::string_view c) {
  return c == "mutating" || c == "read_only" || c == "idempotent";
}

bool ClientCapabilityScope::valid(bool require_owner) const {
  // require_owner decides whether the owner id is checked, and ValidateHost passes true. A
  // generation of zero or below fails.
  return validCapabilityID(workspace_id) && (!require_owner || validCapabilityID(owner_user_id)) &&
         validCapabilityID(agent_id) && validCapabilityID(session_id) &&
         validCapabilityID(device_id) && generation > 0;
}

bool validCapabilityTools(const std::vector<ClientCapabilityTool>& tools) {
  if (tools.size() > kMaxTools) return false;
  std::set<std::string, std::less<>> seen;
  for (const ClientCapabilityTool& t : tools) {
    if (!validCapabilityText(t.server) || !validCapabilityText(t.name) ||
        !validCapabilityClassification(t.classification)) {
      return false;
    }
    // Server and name are joined with a NUL, which validCapabilityText forbids in both, so the
    // joined key is unambiguous: ("a","bc") and ("ab","c") give different keys. A repeated pair
    // fails the whole list, while an empty list passes.
    std::string pair = t.server;
    pair.push_back('\0');
    pair += t.name;
    if (!seen.insert(std::move(pair)).second) return false;
  }
  return true;
}

void DecodeJson(qor::json::ObjectReader& o, ClientCapabilityTool& t) {
  o.Field("server", t.server);
  o.Field("name", t.name);
  o.Field("classification", t.classification);
}

void DecodeJson(qor::json::ObjectReader& o, ClientCapabilityBinding& b) {
  o.Field("id", b.id);
  o.Field("protocol", b.protocol);
  o.Field("workspaceId", b.workspace_id);
  o.Field("ownerUserId", b.owner_user_id);
  o.Field("agentId", b.agent_id);
  o.Field("sessionId", b.session_id);
  o.Field("deviceId", b.device_id);
  o.Field("hostGeneration", b.host_generation);
  o.Field("bindingGeneration", b.binding_generation);
  o.Field("tools", b.tools);
  o.Field("createdAt", b.created_at);
  o.Field("updatedAt", b.updated_at);
  o.Field("revokedAt", b.revoked_at);
}

void DecodeJson(qor::json::ObjectReader& o, AgentRuntimeIdentity& id) {
  o.Field("workspaceId", id.workspace_id);
  o.Field("agentId", id.agent_id);
  o.Field("subject", id.subject);
  o.Field("tokenId", id.token_id);
}

void DecodeJson(qor::json::ObjectReader& o, ComputerClaims& c) {
  o.Field("agentId", c.agent_id);
  o.Field("sessionId", c.session_id);
  o.Field("projectId", c.project_id);
  o.Field("channelId", c.channel_id);
  o.Field("workspaceId", c.workspace_id);
  o.Field("computerId", c.computer_id);
  o.Field("userId", c.user_id);
  o.Field("generation", c.generation);
  o.Field("kind", c.kind);
  o.Field("expires", c.expires);
}

qor::Result<std::unique_ptr<HTTPClientCapabilityIntrospector>> NewHTTPClientCapabilityIntrospector(
    std::string_view raw_origin, std::string_view service_token,
    std::unique_ptr<qor::net::Client> client) {
  auto u = config::parseInternalURL(raw_origin, "client capability control service");
  // A query, or any path other than "/", is refused; origin_ below is rebuilt from scheme, host
  // and port only, so a "/" path is dropped.
  if (!u || !u->query.empty() || (!u->path.empty() && u->path != "/")) {
    return Fail(qor::ErrorKind::kInvalidArgument,
                "client capability control service URL must be a safe HTTP(S) origin");
  }
  const std::string_view trimmed = qor::text::TrimSpace(service_token);
  // Length is measured after trimming, but CR and LF are looked for in the raw token, so a token
  // with a trailing newline is refused rather than trimmed. The trimmed form is what gets stored
  // and sent.
  if (trimmed.size() < 32 || service_token.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(qor::ErrorKind::kInvalidArgument,
                "client capability control service token is invalid");
  }
  // Without a client from the caller, one comes from config::NewInternalClient, and its failure is
  // returned as it is.
  if (client == nullptr) {
    auto made = config::NewInternalClient();
    if (!made) return Fail(made.error());
    client = std::move(*made);
  }
  std::unique_ptr<HTTPClientCapabilityIntrospector> in(new HTTPClientCapabilityIntrospector());
  in->origin_ = u->scheme + "://" + u->host;
  if (!u->port.empty()) in->origin_ += ":" + u->port;
  in->service_token_ = std::string(trimmed);
  in->client_ = std::move(client);
  return in;
}

qor::Result<std::string> HTTPClientCapabilityIntrospector::post(
    const qor::Ctx& ctx, std::string_view path, std::optional<std::string_view> runtime_token,
    std::string body) const {
  qor::net::ClientRequest req;
  req.method = "POST";
  req.url = origin_ + std::string(path);
  // The service token always goes as the bearer; a runtime token goes only in its own header.
  req.headers = {{"Authorization", "Bearer " + service_token_},
                 {"Content-Type", "application/json"}};
  if (runtime_token) req.headers.push_back({"X-QOR-Workspace-Token", std::string(*runtime_token)});
  req.body = std::move(body);
  config::CappedReply reply =
      config::ReadCappedReply(*client_, ctx, req, kReplyLimit, kDiscardLimit);
  // A transport failure keeps its error and any status but 200 becomes ErrDenied; the check
  // methods then turn both into ErrDenied.
  if (!reply.outcome) return Fail(reply.outcome.error());
  if (reply.status != 200) return Fail(ErrDenied);
  return std::move(reply.body);
}

qor::Result<ClientCapabilityBinding> HTTPClientCapabilityIntrospector::ValidateHost(
    const qor::Ctx& ctx, std::string_view token, const ClientCapabilityScope& scope) const {
  // A blank token, or a scope without a valid owner, is refused before any request is made.
  if (qor::text::TrimSpace(token).empty() || !scope.valid(true)) return Fail(ErrDenied);
  std::string body;
  qor::json::Writer w(body);
  // Keys are written in alphabetical order; the token itself travels in the body.
  w.BeginObject();
  w.Key("agentId").String(scope.agent_id);
  w.Key("deviceId").String(scope.device_id);
  w.Key("generation").Int(scope.generation);
  w.Key("ownerUserId").String(scope.owner_user_id);
  w.Key("sessionId").String(scope.session_id);
  w.Key("token").String(token);
  w.Key("workspaceId").String(scope.workspace_id);
  w.EndObject();
  // A writer error stops the check before anything is sent.
  if (!w.status()) return Fail(ErrDenied);
  auto reply = post(ctx, kHostPath, std::nullopt, std::move(body));
  if (!reply) return Fail(ErrDenied);
  bool active = false;
  ClientCapabilityBinding b;
  // The binding must be active and repeat every field of the requested scope, with the scope's
  // generation compared to hostGeneration. It must also carry the expected protocol, a valid id, a
  // positive binding generation and a valid tool list.
  if (!decodeReply(*reply, "binding", active, b) || !active ||
      b.workspace_id != scope.workspace_id || b.owner_user_id != scope.owner_user_id ||
      b.agent_id != scope.agent_id || b.session_id != scope.session_id ||
      b.device_id != scope.device_id || b.host_generation != scope.generation ||
      b.protocol != kCapabilityProtocol || !validCapabilityID(b.id) || b.binding_generation <= 0 ||
      !validCapabilityTools(b.tools)) {
    return Fail(ErrDenied);
  }
  return b;
}

qor::Result<AgentRuntimeIdentity> HTTPClientCapabilityIntrospector::ValidateRuntime(
    const qor::Ctx& ctx, std::string_view token, std::string_view workspace_id,
    std::string_view agent_id) const {
  if (qor::text::TrimSpace(token).empty() || !validCapabilityID(workspace_id) ||
      !validCapabilityID(agent_id)) {
    return Fail(ErrDenied);
  }
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("agentId").String(agent_id);
  w.Key("workspaceId").String(workspace_id);
  w.EndObject();
  if (!w.status()) return Fail(ErrDenied);
  // The runtime token is sent in the X-QOR-Workspace-Token header, not in the body.
  auto reply = post(ctx, kRuntimePath, token, std::move(body));
  if (!reply) return Fail(ErrDenied);
  bool active = false;
  AgentRuntimeIdentity id;
  // Besides being active, the identity must name the requested workspace and agent and have a
  // non-empty subject; tokenId is not compared.
  if (!decodeReply(*reply, "identity", active, id) || !active || id.workspace_id != workspace_id ||
      id.agent_id != agent_id || id.subject.empty()) {
    return Fail(ErrDenied);
  }
  return id;
}

qor::Result<ComputerClaims> HTTPClientCapabilityIntrospector::InspectComputer(
    const qor::Ctx& ctx, std::string_view token, std::string_view action) const {
  // Token and action are not checked here; they go to the service as given.
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("action").String(action);
  w.Key("token").String(token);
  w.EndObject();
  if (!w.status()) return Fail(ErrDenied);
  auto reply = post(ctx, kComputerPath, std::nullopt, std::move(body));
  if (!reply) return Fail(ErrDenied);
  bool active = false;
  ComputerClaims claims;
  // Only "active" is checked; the claims are returned as decoded.
  if (!decodeReply(*reply, "claims", active, claims) || !active) return Fail(ErrDenied);
  return claims;
}

}  // namespace tidewire::capability_introspection
