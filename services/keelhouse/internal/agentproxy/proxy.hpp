#pragma once
// The one way keelhouse's own code reaches an agent's runtime with a JSON call: the runtime
// is resolved, refused when its identity is incomplete, and called with the identity headers
// the runtime relies on.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/log/log.hpp"
#include "services/keelhouse/internal/agentproxy/actor_context.hpp"
#include "services/keelhouse/internal/agentproxy/target.hpp"

namespace qor::net {
class Client;
}  // namespace qor::net

namespace keelhouse::agentproxy {

inline constexpr std::size_t kMaxCallAnswerBytes = 4 << 20;

// A runtime's answer: any status, and at most the first 4 MiB of its body.
struct CallAnswer {
  int status = 0;
  std::string body;
};

// Built once at start-up and shared; nothing in it changes afterwards. Thread-safe.
class Proxy {
 public:
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // method on base URL + path (the path begins with "/"), with the body (when not empty) as
  // application/json, Accept application/json and the runtime identity headers; no actor
  // context. Errors: "agent proxy resolver is unavailable" without a resolver; the
  // resolver's error unchanged (domain::ErrAgentNotReady among them); "resolved AgentRuntime
  // binding is incomplete" for a target without URL, token, the same agent id, a token
  // generation above zero, a service account or its UID; the transport's error. A status
  // outside 2xx is no error. Bounded only by ctx and the transport's timeouts. Blocks.
  qor::Result<CallAnswer> Call(const qor::Ctx& ctx, std::string_view workspace_id,
                               std::string_view agent_id, std::string_view method,
                               std::string_view path, std::string_view body) const;

  // IssueScoped and Inspect of the proxy's own actor-context issuer; without one, both fail
  // with domain::ErrInvalidToken.
  qor::Result<std::string> IssueScopedActorContext(
      std::string_view workspace_id, std::string_view agent_id, std::string_view session_id,
      std::string_view project_id, std::string_view channel_id, std::string_view user_id,
      std::string_view role, int64_t chain_depth) const;
  qor::Result<ActorContextClaims> InspectActorContext(std::string_view token) const;

 private:
  friend qor::Result<std::unique_ptr<Proxy>> NewProxy(TargetResolver* resolver,
                                                      qor::log::Logger logger,
                                                      const std::vector<std::string>& keys);
  Proxy(TargetResolver* resolver, qor::log::Logger logger,
        std::unique_ptr<qor::net::Client> transport, std::unique_ptr<ActorContextIssuer> actors);

  TargetResolver* resolver_;
  qor::log::Logger logger_;
  std::unique_ptr<qor::net::Client> transport_;
  std::unique_ptr<ActorContextIssuer> actors_;  // null unless exactly one key of 32+ bytes
};

// The resolver is not owned and must outlive the proxy (null: every call fails as above).
// Exactly one key of at least 32 bytes gives the proxy its own actor-context issuer (one
// hour); otherwise it has none. Fails only when the transport cannot be built.
qor::Result<std::unique_ptr<Proxy>> NewProxy(TargetResolver* resolver, qor::log::Logger logger,
                                             const std::vector<std::string>& keys);

// The agent handle the runtime knows an agent by: "qora:" + agent id + ":workspace".
std::string AgentHandle(std::string_view agent_id);

}  // namespace keelhouse::agentproxy
