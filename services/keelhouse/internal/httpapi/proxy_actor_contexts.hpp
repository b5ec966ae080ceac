/*
 * Adapts agentproxy::Proxy to the HTTP layer's actor-context interfaces: Inspect verifies a token
 * through the proxy and copies its claims into ActorContextClaims, and IssueScopedActorContext
 * forwards to the proxy's issuer. It keeps no state beyond a const reference to the proxy.
 */
#pragma once
// The agent proxy's actor-context verification as the HTTP routes consume it.

#include <string_view>

#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/httpapi/agent_identity.hpp"

namespace keelhouse::httpapi {

// A proxy built without its own issuer refuses every context (start-up refuses a short
// HARROW_TOKEN_KEY before it gets that far). Thread-safe; the proxy must outlive this.
class ProxyActorContexts final : public ActorContextInspector, public AgentProxyIssuer {
 public:
  explicit ProxyActorContexts(const agentproxy::Proxy& proxy) : proxy_(proxy) {}

  // Proxy errors pass through unchanged; on success each claim string is moved across and
  // chain_depth is narrowed to int with static_cast.
  qor::Result<ActorContextClaims> Inspect(std::string_view token) const override {
    auto claims = proxy_.InspectActorContext(token);
    if (!claims) return qor::Fail(claims.error());
    return ActorContextClaims{.workspace_id = std::move(claims->workspace_id),
                              .agent_id = std::move(claims->agent_id),
                              .session_id = std::move(claims->session_id),
                              .project_id = std::move(claims->project_id),
                              .channel_id = std::move(claims->channel_id),
                              .connection_id = std::move(claims->connection_id),
                              .actor_type = std::move(claims->actor_type),
                              .actor_id = std::move(claims->actor_id),
                              .user_id = std::move(claims->user_id),
                              .role = std::move(claims->role),
                              .tool_scope = std::move(claims->tool_scope),
                              .chain_depth = static_cast<int>(claims->chain_depth)};
  }
  // Returns itself, so contexts issued here are checked by the same proxy that signed them.
  const ActorContextInspector* ActorContextIssuer() const override { return this; }
  qor::Result<std::string> IssueScopedActorContext(
      std::string_view workspace_id, std::string_view agent_id, std::string_view session_id,
      std::string_view project_id, std::string_view channel_id, std::string_view user_id,
      std::string_view role, int chain_depth) const override {
    // Arguments go to the proxy unchanged and its result, error included, is returned as is.
    return proxy_.IssueScopedActorContext(workspace_id, agent_id, session_id, project_id,
                                          channel_id, user_id, role, chain_depth);
  }

 private:
  const agentproxy::Proxy& proxy_;
};

}  // namespace keelhouse::httpapi
