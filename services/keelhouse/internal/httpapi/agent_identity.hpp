#pragma once
// What the connector installation routes need of the runtime identity and the agent proxy:
// the introspection of an agent runtime's workload token and the inspection of an actor
// context. The start-up hands in the real services; tests hand in their own.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace keelhouse::httpapi {

// The workspace and agent whose live runtime holds a workload token.
struct WorkloadIdentity {
  std::string workspace_id;
  std::string agent_id;
  std::string subject;
  std::string token_id;
};

// Thread-safe; blocks on the database. Any refusal (an empty token included) is
// domain::ErrUnauthenticated.
class WorkloadIntrospector {
 public:
  virtual ~WorkloadIntrospector() = default;
  virtual qor::Result<WorkloadIdentity> Introspect(const qor::Ctx& ctx,
                                                   std::string_view workload_token) const = 0;
};

// Whether workload tokens can be verified now (the runtime identity's database answers).
// Thread-safe; blocks on the database.
class RuntimeIdentityReadiness {
 public:
  virtual ~RuntimeIdentityReadiness() = default;
  virtual qor::Status Ready(const qor::Ctx& ctx) const = 0;
};

// The claims of an actor-context token that the routes bind.
struct ActorContextClaims {
  std::string workspace_id;
  std::string agent_id;
  std::string session_id;
  std::string project_id;
  std::string channel_id;
  std::string connection_id;  // agent actors only
  std::string actor_type;     // "user" for a person's turn
  std::string actor_id;
  std::string user_id;
  std::string role;
  std::vector<std::string> tool_scope;  // empty for a full-rights turn
  int chain_depth = 0;
};

// Verifies an actor-context token ("qor_actor_..."). Pure and thread-safe; expired is
// domain::ErrExpired, every other refusal domain::ErrInvalidToken.
class ActorContextInspector {
 public:
  virtual ~ActorContextInspector() = default;
  virtual qor::Result<ActorContextClaims> Inspect(std::string_view token) const = 0;
};

// The agent proxy as the routes see it: its actor-context issuer, null when it has none.
class AgentProxyIssuer {
 public:
  virtual ~AgentProxyIssuer() = default;
  virtual const ActorContextInspector* ActorContextIssuer() const = 0;
  // A person's actor context bound to one session of the agent. Malformed ids, a role that
  // is no workspace role, a depth above 4, or a proxy that cannot sign:
  // domain::ErrInvalidToken. Pure and thread-safe.
  virtual qor::Result<std::string> IssueScopedActorContext(
      std::string_view workspace_id, std::string_view agent_id, std::string_view session_id,
      std::string_view project_id, std::string_view channel_id, std::string_view user_id,
      std::string_view role, int chain_depth) const;
};

}  // namespace keelhouse::httpapi
