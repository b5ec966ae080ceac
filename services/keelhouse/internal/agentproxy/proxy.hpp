#pragma once
// The one way keelhouse reaches an agent's runtime: its own JSON calls, and users' REST
// requests and WebSockets passed through. The runtime is resolved, refused when its identity
// is incomplete, and reached with the identity headers the runtime relies on and none of the
// caller's.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/log/log.hpp"
#include "libs/net/http.hpp"
#include "services/keelhouse/internal/agentproxy/actor_context.hpp"
#include "services/keelhouse/internal/agentproxy/target.hpp"

namespace qor::net {
class Client;
}  // namespace qor::net

namespace keelhouse::agentproxy {

inline constexpr std::size_t kMaxCallAnswerBytes = 4 << 20;
// The problem types of the proxy's own answers: the same base as every keelhouse problem.
inline constexpr std::string_view kProblemTypeBase = "https://qor.app/problems/";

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

  // Call with an actor context issued for (workspace, agent, user, role). Errors as Call's,
  // and before them "agent actor context issuer is unavailable" without an issuer and the
  // issuer's refusal (domain::ErrInvalidToken) unchanged. Blocks.
  qor::Result<CallAnswer> CallAs(const qor::Ctx& ctx, std::string_view workspace_id,
                                 std::string_view agent_id, std::string_view user_id,
                                 std::string_view role, std::string_view method,
                                 std::string_view path, std::string_view body) const;

  // Passes the request (REST, or a WebSocket upgrade whose ticket the caller has consumed)
  // to the agent's runtime at agent_path (decoded, beginning with "/"), in the name of user
  // and role, with `handle` as X-Harrow-Handle. The caller has decided the route and the
  // user's access. The reply is streamed back (an upgrade tunnelled) with the runtime's
  // cookies, CORS and Server headers removed; every failure before the runtime's reply head
  // is the fixed 503 agent-not-ready or 502 agent-unavailable problem, logged once. Blocks
  // the worker until the reply head is in; may modify req.ctx.
  qor::net::Response ServeAs(qor::net::Request& req, std::string_view workspace_id,
                             std::string_view agent_id, std::string_view agent_path,
                             std::string_view handle, std::string_view user_id,
                             std::string_view role) const;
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

  // The target check of every request: URL, token, the very agent asked for, a generation
  // above zero, a service account and its UID.
  static bool Usable(const Target& t, std::string_view agent_id);
  qor::Result<CallAnswer> call(const qor::Ctx& ctx, std::string_view workspace_id,
                               std::string_view agent_id, std::string_view method,
                               std::string_view path, std::string_view body,
                               std::string_view actor_context) const;
  // Builds serve_; the hooks refer to this object.
  qor::Status BuildServe();
  // Logs the error and answers the fixed problem: 503 for domain::ErrAgentNotReady, else 502.
  qor::net::Response writeUnavailable(const qor::net::Request& req, const qor::Error& error) const;

  TargetResolver* resolver_;
  qor::log::Logger logger_;
  std::unique_ptr<qor::net::Client> transport_;
  std::unique_ptr<ActorContextIssuer> actors_;  // null unless exactly one key of 32+ bytes
  qor::net::Handler serve_;  // the reverse proxy behind ServeAs
};

// The resolver is not owned and must outlive the proxy (null: every call fails as above).
// Exactly one key of at least 32 bytes gives the proxy its own actor-context issuer (one
// hour); otherwise it has none. Fails only when the transport cannot be built.
qor::Result<std::unique_ptr<Proxy>> NewProxy(TargetResolver* resolver, qor::log::Logger logger,
                                             const std::vector<std::string>& keys);

// The agent handle the runtime knows an agent by: "qora:" + agent id + ":workspace".
std::string AgentHandle(std::string_view agent_id);

// The client address of a request: the host part of its remote "host:port" ("[v6]:port"),
// or the whole remote address when it does not split.
std::string remoteIP(const qor::net::Request& req);

}  // namespace keelhouse::agentproxy
