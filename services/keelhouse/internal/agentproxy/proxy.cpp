/*
 * Sends keelhouse's own JSON calls to an agent's runtime and builds the Proxy that also serves
 * pass-through requests. NewProxy creates the shared HTTP transport, an actor-context issuer when
 * it is given exactly one long enough key, and the reverse-proxy handler. Call and CallAs both
 * funnel into call, which resolves the target, refuses an incomplete one, sets the runtime
 * identity headers and sends the request. Nothing in the Proxy is written after NewProxy returns,
 * so concurrent calls only read it.
 */
#include "services/keelhouse/internal/agentproxy/proxy.hpp"

#include <chrono>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/net/client.hpp"
#include "services/keelhouse/internal/agentproxy/internal/transport.hpp"

namespace keelhouse::agentproxy {
namespace {

using namespace std::chrono_literals;
using qor::Fail;

qor::net::ClientOptions TransportOptions() {
  qor::net::ClientOptions o;
  o.connect_timeout = internal::kConnectTimeout;
  o.tcp_keepalive = 30s;
  o.tls_handshake_timeout = 5s;
  o.response_header_timeout = internal::kResponseHeaderTimeout;
  // The size_t constants are narrowed to the int fields the client options take; 128 and 32 fit.
  o.max_idle_connections = static_cast<int>(internal::kMaxIdleConnections);
  o.max_idle_per_host = static_cast<int>(internal::kMaxIdlePerRuntime);
  o.idle_timeout = 90s;
  o.http2 = false;
  return o;
}

}  // namespace

// All six conditions must hold. The agent id is compared exactly, so a target for "Agent-1" does
// not match a request for "agent-1".
bool Proxy::Usable(const Target& t, std::string_view agent_id) {
  return !t.url.empty() && !t.token.empty() && t.agent_id == agent_id && t.token_generation > 0 &&
         !t.service_account.empty() && !t.service_account_uid.empty();
}

// For example "agent-1" gives "qora:agent-1:workspace"; the id itself is not checked.
std::string AgentHandle(std::string_view agent_id) {
  return qor::StrCat("qora:", agent_id, ":workspace");
}

Proxy::Proxy(TargetResolver* resolver, qor::log::Logger logger,
             std::unique_ptr<qor::net::Client> transport, std::unique_ptr<ActorContextIssuer> actors)
    : resolver_(resolver),
      logger_(std::move(logger)),
      transport_(std::move(transport)),
      actors_(std::move(actors)) {}

Proxy::~Proxy() = default;

qor::Result<CallAnswer> Proxy::Call(const qor::Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id, std::string_view method,
                                    std::string_view path, std::string_view body) const {
  // An empty actor context makes call leave out the X-QOR-Actor-Context header.
  return call(ctx, workspace_id, agent_id, method, path, body, "");
}

qor::Result<CallAnswer> Proxy::CallAs(const qor::Ctx& ctx, std::string_view workspace_id,
                                      std::string_view agent_id, std::string_view user_id,
                                      std::string_view role, std::string_view method,
                                      std::string_view path, std::string_view body) const {
  // The issuer is checked and used before call runs. A missing issuer, or a refused user or role,
  // therefore ends the call without resolving the target or sending anything.
  if (actors_ == nullptr) {
    return Fail(qor::ErrorKind::kUnavailable, "agent actor context issuer is unavailable");
  }
  auto actor_context = actors_->IssueForAgent(workspace_id, agent_id, user_id, role);
  if (!actor_context) return Fail(actor_context.error());
  return call(ctx, workspace_id, agent_id, method, path, body, *actor_context);
}

qor::Result<CallAnswer> Proxy::call(const qor::Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id, std::string_view method,
                                    std::string_view path, std::string_view body,
                                    std::string_view actor_context) const {
  // Checked per request rather than at construction, since NewProxy accepts a null resolver.
  if (resolver_ == nullptr) {
    return Fail(qor::ErrorKind::kUnavailable, "agent proxy resolver is unavailable");
  }
  auto target = resolver_->Resolve(ctx, workspace_id, agent_id);
  if (!target) return Fail(target.error());
  // The resolver's answer is not taken as is: a target for another agent, or one missing any
  // identity part, is refused before any request goes out.
  if (!Usable(*target, agent_id)) {
    return Fail(qor::ErrorKind::kUnavailable, "resolved AgentRuntime binding is incomplete");
  }
  qor::net::ClientRequest req;
  req.method = std::string(method);
  req.url = qor::StrCat(target->url, path);
  // Content-Type is sent only with a body, so a GET with an empty body carries none.
  if (!body.empty()) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::string(body);
  }
  req.headers.push_back({"Accept", "application/json"});
  // The identity headers come from the resolved target, not from the caller. The handle is built
  // from the requested agent id, which Usable has checked equals target->agent_id.
  req.headers.push_back({"X-Harrow-Token", target->token});
  req.headers.push_back({"X-Harrow-Handle", AgentHandle(agent_id)});
  req.headers.push_back({"X-QOR-Workspace", std::string(workspace_id)});
  req.headers.push_back({"X-QOR-Agent-ID", target->agent_id});
  req.headers.push_back(
      {"X-QOR-Agent-Token-Generation", std::to_string(target->token_generation)});
  req.headers.push_back({"X-QOR-Agent-Service-Account", target->service_account});
  req.headers.push_back({"X-QOR-Agent-Service-Account-UID", target->service_account_uid});
  if (!actor_context.empty()) {
    req.headers.push_back({"X-QOR-Actor-Context", std::string(actor_context)});
  }
  // The rest of a long answer is never read; the callers judge what they got.
  req.response_limit = qor::net::ResponseLimit{static_cast<int64_t>(kMaxCallAnswerBytes),
                                               qor::net::SizeRule::kCut};
  auto resp = transport_->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // Any HTTP status, 4xx and 5xx included, becomes a successful CallAnswer; only transport
  // failures are errors.
  return CallAnswer{resp->status(), std::move(resp->body)};
}

qor::Result<std::unique_ptr<Proxy>> NewProxy(TargetResolver* resolver, qor::log::Logger logger,
                                             const std::vector<std::string>& keys) {
  auto transport = qor::net::Client::Create(TransportOptions());
  if (!transport) return Fail(transport.error());
  std::unique_ptr<ActorContextIssuer> actors;
  // Any other key set (none, several, or one too short) leaves actors_ null without failing, and
  // CallAs and ServeAs then refuse every call that needs an actor context.
  if (keys.size() == 1 && keys.front().size() >= kMinActorContextKeyBytes) {
    auto issuer = NewActorContextIssuer(keys.front(), 1h);
    if (!issuer) return Fail(issuer.error());
    actors = std::move(*issuer);
  }
  // Built with new because the constructor is private to its friend NewProxy; std::make_unique
  // could not reach it.
  std::unique_ptr<Proxy> proxy(
      new Proxy(resolver, std::move(logger), std::move(*transport), std::move(actors)));
  // BuildServe runs only once the proxy sits at its final heap address, since the error hook it
  // installs captures this.
  if (qor::Status st = proxy->BuildServe(); !st) return Fail(st.error());
  return proxy;
}

}  // namespace keelhouse::agentproxy
