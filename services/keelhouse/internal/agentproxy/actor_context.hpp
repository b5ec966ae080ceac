#pragma once
// Actor contexts: short-lived tokens keelhouse signs to tell an agent's runtime in whose name
// the agent acts. The form is "qor_actor_" + base64url(claims JSON) + "." +
// base64url(HMAC-SHA256(key, label + claims part)), both unpadded.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"

namespace keelhouse::agentproxy {

inline constexpr std::string_view kActorContextPrefix = "qor_actor_";
inline constexpr std::size_t kMinActorContextKeyBytes = 32;

// Issues actor contexts under one key. Holds no mutable state: thread-safe.
class ActorContextIssuer {
 public:
  // A user actor for an agent acting without a session: workspace id a lower-case UUID of
  // versions 1 to 5, agent id 3 to 128 of [a-z0-9] then also '_' and '-', user id a safe id
  // (1 to 128 printable ASCII without space), role one of the six workspace roles.
  // Anything else: domain::ErrInvalidToken.
  qor::Result<std::string> IssueForAgent(std::string_view workspace_id, std::string_view agent_id,
                                         std::string_view user_id, std::string_view role) const;
  // A user actor bound to a session: as IssueForAgent, but agent and session ids need only be
  // safe ids, project and channel ids empty or safe, and the chain depth 0 to 4 (left out of
  // the claims at 0). Otherwise domain::ErrInvalidToken.
  qor::Result<std::string> IssueScoped(std::string_view workspace_id, std::string_view agent_id,
                                       std::string_view session_id, std::string_view project_id,
                                       std::string_view channel_id, std::string_view user_id,
                                       std::string_view role, int64_t chain_depth) const;

 private:
  friend qor::Result<std::unique_ptr<ActorContextIssuer>> NewActorContextIssuer(
      std::string_view key, qor::Nanos ttl, const qor::Clock& clock);
  ActorContextIssuer(std::string key, qor::Nanos ttl, const qor::Clock& clock)
      : key_(std::move(key)), ttl_(ttl), clock_(clock) {}

  std::string key_;
  qor::Nanos ttl_;
  const qor::Clock& clock_;
};

// Copies the key. A key shorter than 32 bytes: "actor context signing key must be at least
// 32 bytes". The clock must outlive the issuer.
qor::Result<std::unique_ptr<ActorContextIssuer>> NewActorContextIssuer(
    std::string_view key, qor::Nanos ttl, const qor::Clock& clock = qor::DefaultClock());

}  // namespace keelhouse::agentproxy
