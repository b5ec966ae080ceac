// portlatch's actor-context introspection: who a connector call acts for. A person's turn is
// answered with the role the person holds now, not the one written into the token; an agent
// actor only while the one connection it is bound to is live.
#include "services/keelhouse/internal/httpapi/actor_context.hpp"

#include <algorithm>

#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/agentproxy/actor_context.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/operations/service.hpp"

namespace keelhouse::httpapi {
namespace {

// The only role an agent's claims may carry. The same string is written back in the reply.
constexpr std::string_view kAgentActorRole = "agent";

struct AgentContextRequest {
  std::string token;
  std::string workspace_id;
};

// What an agent actor's connection must be besides live: its category and, when not
// empty, its provider.
struct AgentActorRule {
  std::string_view category;
  std::string_view provider;
};

// True only when scope holds exactly the wanted entries, in the same order. A reordered scope, a
// longer one or a shorter one fails.
template <std::size_t N>
bool ScopeIs(const std::vector<std::string>& scope, const std::array<std::string_view, N>& want) {
  return std::ranges::equal(scope, want);
}

}  // namespace

// This issuer refuses every request with ErrInvalidToken, whatever the arguments.
qor::Result<std::string> AgentProxyIssuer::IssueScopedActorContext(
    std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
    std::string_view, std::string_view, int) const {
  return qor::Fail(domain::ErrInvalidToken, "actor context issuer is unavailable");
}

qor::Result<operations::Connection> OperationsConnectionReader::PublicConnection(
    const qor::Ctx& ctx, std::string_view workspace_id, std::string_view connection_id,
    bool include_revoked) const {
  return service_.PublicConnection(ctx, workspace_id, connection_id, include_revoked);
}

// Stores a pointer, so the reader must outlive the server. When it is set, it is used instead of
// the operations service.
void Server::WithAgentConnectionReader(const OutreachAgentConnectionReader& reader) {
  agent_connections_ = &reader;
}

// The introspection route is always added. The automation authorization routes are added only when
// both the collaboration service and the workload introspector are set.
void Server::RegisterAgentContextRoutes(qor::net::Mux& root) {
  AddPortlatch(
      root, "POST /internal/v1/agent-context/introspect",
      [this](qor::net::Request& r) { return InternalAgentContext(r); }, true);
  if (collaboration_ != nullptr && workload_introspector_ != nullptr) {
    RegisterAutomationAuthorizationRoutes(root);
  }
}

// Decides whether a token's actor may act in the named workspace. It answers 401 when there is no
// issuer or the token does not inspect. It answers 403 for a workspace mismatch, a person who is
// no longer a member or has an invalid role, or an agent whose type, scope, role or connection
// does not qualify. Store errors go through Fail. A 200 reply is the actor's JSON.
qor::net::Response Server::InternalAgentContext(qor::net::Request& req) {
  AgentContextRequest in;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("token", in.token);
        o.Field("workspace_id", in.workspace_id);
      })) {
    return std::move(*refusal);
  }
  const ActorContextInspector* issuer = agent_proxy_->ActorContextIssuer();
  if (issuer == nullptr) return WriteDomainError(req, domain::ErrUnauthenticated);
  auto claims = issuer->Inspect(in.token);
  if (!claims) return WriteDomainError(req, domain::ErrUnauthenticated);
  // An empty workspace is no malformed request but a caller asking about no workspace.
  if (in.workspace_id.empty() || in.workspace_id != claims->workspace_id) {
    return WriteDomainError(req, domain::ErrForbidden);
  }

  std::string body;
  qor::json::Writer w(body);
  // The fields common to both branches are written once here. Each branch then adds its own fields
  // and closes the object.
  w.BeginObject().Key("active").Bool(true).Key("workspace_id").String(claims->workspace_id);
  w.Key("actor_type").String(claims->actor_type);

  if (claims->actor_type == agentproxy::kActorTypeUser) {
    // The role is read from the store on every call, so a token issued with another role still
    // gets the role the person holds now.
    auto membership = store_.Membership(req.ctx, claims->workspace_id, claims->user_id);
    if (!membership) {
      if (membership.error().Is(domain::ErrNotFound)) {
        return WriteDomainError(req, domain::ErrForbidden);
      }
      return Fail(req, membership.error());
    }
    if (!membership->role.Valid()) return WriteDomainError(req, domain::ErrForbidden);
    w.Key("actor_id").String(claims->user_id).Key("role").String(membership->role.text());
    w.Key("agent_id").String(claims->agent_id).Key("session_id").String(claims->session_id);
    w.Key("project_id").String(claims->project_id).Key("channel_id").String(claims->channel_id);
    w.EndObject();
    return WriteJson(200, std::move(body));
  }

  // Any actor type other than the two handled here leaves scope_ok false and rule empty, so it is
  // refused by the check that follows.
  AgentActorRule rule;
  bool scope_ok = false;
  if (claims->actor_type == agentproxy::kActorTypeOutreach) {
    rule = {"outreach", ""};
    scope_ok = ScopeIs(claims->tool_scope, agentproxy::OutreachToolScope);
  } else if (claims->actor_type == agentproxy::kActorTypeShopifyEmbedded) {
    rule = {"commerce", "shopify"};
    scope_ok = ScopeIs(claims->tool_scope, agentproxy::ShopifyEmbeddedToolScope);
  }
  const bool can_read = agent_connections_ != nullptr || operations_ != nullptr;
  if (!can_read || !scope_ok || claims->connection_id.empty() ||
      claims->role != kAgentActorRole) {
    return WriteDomainError(req, domain::ErrForbidden);
  }
  // When no reader was installed, one is built over operations_ in this local storage. It lives
  // until the function returns, which is as long as reader is used.
  std::optional<OperationsConnectionReader> from_operations;
  const OutreachAgentConnectionReader* reader = agent_connections_;
  if (reader == nullptr) reader = &from_operations.emplace(*operations_);
  auto connection =
      reader->PublicConnection(req.ctx, claims->workspace_id, claims->connection_id, false);
  if (!connection) {
    if (connection.error().Is(domain::ErrNotFound)) {
      return WriteDomainError(req, domain::ErrForbidden);
    }
    return Fail(req, connection.error());
  }
  // The claim may name either the connection's public id or its database id.
  const bool same_connection = connection->id == claims->connection_id ||
                               connection->database_id == claims->connection_id;
  // Besides being live, the connection must be in the claimed workspace and in the rule's
  // category. It must also come from the rule's provider when the rule names one, and it must be
  // enabled and not revoked.
  if (connection->workspace_id != claims->workspace_id || !same_connection ||
      connection->category != rule.category ||
      (!rule.provider.empty() && connection->provider != rule.provider) ||
      !connection->enabled || connection->Revoked()) {
    return WriteDomainError(req, domain::ErrForbidden);
  }
  w.Key("actor_id").String(claims->actor_id).Key("role").String(kAgentActorRole);
  w.Key("connection_id").String(claims->connection_id).Key("tool_scope").BeginArray();
  for (const std::string& entry : claims->tool_scope) w.String(entry);
  w.EndArray().EndObject();
  return WriteJson(200, std::move(body));
}

}  // namespace keelhouse::httpapi
