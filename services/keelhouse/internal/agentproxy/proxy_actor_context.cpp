/*
 * Exposes the proxy's own actor-context issuer for scoped issuing and inspection, refusing both
 * with domain::ErrInvalidToken when NewProxy gave the proxy no issuer.
 */
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentproxy {

qor::Result<std::string> Proxy::IssueScopedActorContext(
    std::string_view workspace_id, std::string_view agent_id, std::string_view session_id,
    std::string_view project_id, std::string_view channel_id, std::string_view user_id,
    std::string_view role, int64_t chain_depth) const {
  // Uses the same error as an issuer's refusal, so callers cannot tell a missing issuer from a
  // rejected request.
  if (actors_ == nullptr) return qor::Fail(domain::ErrInvalidToken);
  return actors_->IssueScoped(workspace_id, agent_id, session_id, project_id, channel_id, user_id,
                              role, chain_depth);
}

qor::Result<ActorContextClaims> Proxy::InspectActorContext(std::string_view token) const {
  if (actors_ == nullptr) return qor::Fail(domain::ErrInvalidToken);
  return actors_->Inspect(token);
}

}  // namespace keelhouse::agentproxy
