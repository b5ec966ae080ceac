/*
 * Builds the API's HTTP server out of a store, an authenticator, a logger, the configuration and
 * optional services. The constructor makes the model-subscription proxy clients from the
 * configuration, and the With... setters only record service pointers and flags. Handler() reads
 * those pointers to decide which route families to register, so every setter must run before it.
 * The protected router is wrapped in CSRF and authentication and mounted at "/api/v1/" on the root
 * router, and the root router is wrapped in request context, deadline and CORS. ConfigureListener
 * then lets the listener ask both routers for each request's body limit.
 */
#include "services/keelhouse/internal/httpapi/server.hpp"

#include <cstdlib>

#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/claudesubproxy/client.hpp"
#include "services/keelhouse/internal/codexsubproxy/client.hpp"
#include "services/keelhouse/internal/collaboration/automation_migration.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/agent_event_ingress.hpp"
#include "services/keelhouse/internal/httpapi/middleware.hpp"
#include "services/keelhouse/internal/httpapi/managed_state.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/subscription_proxy.hpp"
#include "services/keelhouse/internal/runtimeidentity/service_auth.hpp"

namespace keelhouse::httpapi {

using namespace std::chrono_literals;
// The proxy answers its own problems; they must read like every other one.
static_assert(agentproxy::kProblemTypeBase == kProblemTypeBase);
namespace {

// The readiness ping runs under a context of at most 3 seconds, so a database that does not answer
// ends in the 503 answer instead of holding the probe.
constexpr qor::Nanos kReadyTimeout = 3s;

// A function-local static, built on first use and kept for the life of the process, so `clock_`
// can hold a reference to it when the constructor is given no clock.
const qor::Clock& SystemClockRef() {
  static const qor::SystemClock clock;
  return clock;
}

// Path values are ids and names that go to the database as text, and it refuses bytes that
// are not UTF-8: such a value names nothing, and is answered so before the route looks.
qor::net::Handler RefusingTextThatIsNotUtf8(qor::net::Handler handler) {
  // Every path value is checked, not only ids; the first invalid one answers through ErrNotFound,
  // so a workspaceID holding a stray non-UTF-8 byte reads as an unknown workspace.
  return [handler = std::move(handler)](qor::net::Request& req) {
    for (const auto& [name, value] : req.path_values) {
      if (!qor::text::IsValidUtf8(value)) return WriteDomainError(req, domain::ErrNotFound);
    }
    return handler(req);
  };
}

}  // namespace

// `platform_admins_` is built from `config_` after `config_` has been moved in; this works because
// `config_` is declared before `platform_admins_` and so is initialised first.
Server::Server(Store& store, const auth::Authenticator& authenticator, qor::log::Logger logger,
               Config config, const qor::Clock* clock)
    : store_(store),
      authenticator_(authenticator),
      logger_(std::move(logger)),
      config_(std::move(config)),
      clock_(clock != nullptr ? *clock : SystemClockRef()),
      platform_admins_(config_.platform_admin_identity_ids) {
  // The configuration has checked the origins and keys; a client that still cannot be made
  // leaves its routes out.
  if (!config_.claude_sub_proxy_url.empty()) {
    // A client that fails here is only logged; `claude_sub_proxy_` stays null, and
    // RegisterProtectedRoutes then skips that family's routes.
    auto client = claudesubproxy::New(config_.claude_sub_proxy_url, config_.claude_sub_proxy_api_key,
                                      config_.claude_sub_proxy_admin_api_key);
    if (client) {
      claude_sub_proxy_ = std::move(*client);
    } else {
      logger_.Error("claude sub-proxy client", {{"error", client.error()}});
    }
  }
  if (!config_.codex_sub_proxy_url.empty()) {
    auto client = codexsubproxy::New(config_.codex_sub_proxy_url, config_.codex_sub_proxy_api_key,
                                     config_.codex_sub_proxy_admin_api_key);
    if (client) {
      codex_sub_proxy_ = std::move(*client);
    } else {
      logger_.Error("codex sub-proxy client", {{"error", client.error()}});
    }
  }
}

// The default destructor destroys members in reverse declaration order, so
// `event_ingress_workers_`, declared last, goes first.
Server::~Server() = default;

// Each setter stores a pointer to an object it does not own; routes are chosen when Handler()
// runs, so a setter called after that has no effect on the tables.
void Server::WithRuntimeIdentity(const runtimeidentity::ServiceAuthenticator& service_auth) {
  service_auth_ = &service_auth;
}
void Server::WithAdmin(admin::Service& admin) { admin_ = &admin; }
// Only a flag; RegisterProtectedRoutes reads it to add the local-runtime routes.
void Server::WithServerManagedWorkspaces() { server_managed_workspaces_ = true; }
void Server::WithWorkspaceShutdown(WorkspaceShutdown shutdown) {
  workspace_shutdown_ = std::move(shutdown);
}
void Server::WithNativeOAuthBinder(NativeOAuthBinder& binder) { native_oauth_binder_ = &binder; }
void Server::WithCollaboration(collaboration::Service& collaboration) {
  collaboration_ = &collaboration;
}
void Server::WithFileStorage(filestorage::Service& files) { file_storage_ = &files; }
void Server::WithTidewire(TidewireProxy& tidewire) { tidewire_ = &tidewire; }
void Server::WithInvitationSender(mailer::InvitationSender& sender) {
  invitation_sender_ = &sender;
}
void Server::WithOperations(operations::Service& operations) { operations_ = &operations; }
void Server::WithCompliance(compliance::Service& compliance) { compliance_ = &compliance; }
void Server::WithWorkloadIntrospector(const WorkloadIntrospector& introspector) {
  workload_introspector_ = &introspector;
}
void Server::WithAgentProxy(const AgentProxyIssuer& proxy) { agent_proxy_ = &proxy; }
void Server::WithAgentRoutes(const agentproxy::Registry& routes) { agent_routes_ = &routes; }
void Server::WithAgentRuntimeProxy(const agentproxy::Proxy& proxy) {
  agent_runtime_proxy_ = &proxy;
}
void Server::WithAgentTickets(const agentproxy::TicketIssuer& tickets) {
  agent_tickets_ = &tickets;
}
void Server::WithRuntimeIdentityReadiness(const RuntimeIdentityReadiness& readiness) {
  runtime_identity_readiness_ = &readiness;
}

bool Server::IsPlatformAdmin(std::string_view identity_id) const {
  return platform_admins_.Contains(identity_id);
}

// JSON routes get kDefaultBodyLimit with over-limit bodies still passed to the handler; other
// routes pass empty options, which leaves the body limit to the listener's fallback.
void Server::Add(qor::net::Mux& mux, std::string_view pattern, qor::net::Handler handler,
                 bool json_body) {
  if (json_body) return AddWithBodyLimit(mux, pattern, std::move(handler), kDefaultBodyLimit);
  Register(mux, pattern, std::move(handler), {});
}

// Wraps the handler in ServiceHandler, admitting only the one service role named here.
void Server::AddPortlatch(qor::net::Mux& mux, std::string_view pattern,
                          qor::net::Handler handler, bool json_body) {
  Add(mux, pattern, ServiceHandler(std::move(handler), {"portlatch"}), json_body);
}

// With kCallHandler, a body over `body_limit` still reaches the handler, cut, so its own JSON
// decoder gives the answer.
void Server::AddWithBodyLimit(qor::net::Mux& mux, std::string_view pattern,
                              qor::net::Handler handler, std::size_t body_limit) {
  Register(mux, pattern, std::move(handler),
           {.body_limit = qor::net::BodyLimit{body_limit, qor::net::OverLimit::kCallHandler}});
}

// Every route is registered through here, so each one gets the UTF-8 check. A failing Handle, for
// example two identical patterns, logs and aborts the process.
void Server::Register(qor::net::Mux& mux, std::string_view pattern, qor::net::Handler handler,
                      qor::net::RouteOptions options) {
  if (qor::Status st =
          mux.Handle(pattern, RefusingTextThatIsNotUtf8(std::move(handler)), std::move(options));
      !st) {
    // The tables are fixed at build time; an overlap is a bug, not a run-time condition.
    logger_.Error("register API route", {{"pattern", pattern}, {"error", st.error()}});
    std::abort();
  }
}

// The audit wrapper is applied before Add, so it runs inside the UTF-8 check. The pattern is
// recorded in registration order for WorkspaceRoutes().
void Server::AddWorkspaceRoute(qor::net::Mux& mux, const std::string& pattern,
                               qor::net::Handler handler, bool audited, bool json_body) {
  if (audited) handler = AuditMutationAttempt(std::move(handler));
  workspace_routes_.push_back(pattern);
  Add(mux, pattern, std::move(handler), json_body);
}

// Makes both routers fresh; the returned handler and BodyLimitFor refer to them, so this is meant
// to run once.
qor::net::Handler Server::Handler() {
  root_ = std::make_unique<qor::net::Mux>();
  protected_ = std::make_unique<qor::net::Mux>();
  RegisterRootRoutes(*root_);
  RegisterProtectedRoutes(*protected_);

  // Every request under "/api/v1/" passes the CSRF origin check and authentication before the
  // protected router sees it; authentication errors are answered through Fail, as handler errors
  // are.
  qor::net::Handler api = qor::net::Chain(
      protected_->AsHandler(),
      {Csrf(config_.allowed_origins),
       authenticator_.Middleware(
           [this](qor::net::Request& req, const qor::Error& err) { return Fail(req, err); })});
  Add(*root_, "/api/v1/", std::move(api));
  // Root routes that come after the protected subtree (agent computer and MCP routes) are
  // registered here by their families.

  return qor::net::Chain(root_->AsHandler(),
                         {RequestContext(logger_), RequestDeadline(config_.request_timeout),
                          Cors(config_.allowed_origins)});
}

// A family whose service pointers are null is never registered, so its paths answer the root
// router's plain not-found.
void Server::RegisterRootRoutes(qor::net::Mux& root) {
  Add(root, "GET /health/live", [this](qor::net::Request& r) { return Live(r); });
  Add(root, "GET /health/ready", [this](qor::net::Request& r) { return Ready(r); });
  Add(
      root, "POST /api/v1/devices/token",
      [this](qor::net::Request& r) { return ExchangeDeviceCode(r); }, true);
  Add(
      root, "POST /api/v1/devices/refresh",
      [this](qor::net::Request& r) { return RefreshDeviceToken(r); }, true);
  if (collaboration_ != nullptr && tidewire_ != nullptr) RegisterRealtimeRootRoutes(root);
  // These internal routes go through ServiceHandler, so they are registered only when a service
  // authenticator is set as well as the operations service.
  if (operations_ != nullptr && service_auth_ != nullptr) {
    RegisterConnectorInternalRoutes(root);
    RegisterProviderCleanupRoutes(root);
    RegisterConnectionAuditRoutes(root);
  }
  if (operations_ != nullptr) RegisterConnectorOAuthRoutes(root);
  if (compliance_ != nullptr && service_auth_ != nullptr) RegisterComplianceInternalRoutes(root);
  if (agent_proxy_ != nullptr && service_auth_ != nullptr && collaboration_ != nullptr &&
      workload_introspector_ != nullptr) {
    RegisterConnectorInstallationRoutes(root);
    RegisterWorkspaceMCPRoutes(root);
    RegisterAgentDMMCPRoutes(root);
    RegisterManagedStateRoutes(root);
  }
  if (agent_proxy_ != nullptr && service_auth_ != nullptr) RegisterAgentContextRoutes(root);
  if (workload_introspector_ != nullptr && runtime_identity_readiness_ != nullptr &&
      service_auth_ != nullptr) {
    RegisterRuntimeIdentityRoutes(root);
  }
  if (tidewire_ != nullptr) RegisterClientCapabilityRelayRoutes(root);
  if (computers_ != nullptr && tidewire_ != nullptr) {
    RegisterComputerRelayRoutes(root);
    if (workload_introspector_ != nullptr && agent_proxy_ != nullptr &&
        collaboration_ != nullptr && service_auth_ != nullptr) {
      RegisterComputerMCPRoutes(root);
    }
  }
  if (AgentProxyRoutesSet()) RegisterAgentProxyRootRoutes(root);
  if (agent_runtime_proxy_ != nullptr) RegisterAgentEventIngressRoutes(root);
}

// Session, workspace, device, member and profile routes are always present; every other family
// depends on its service.
void Server::RegisterProtectedRoutes(qor::net::Mux& p) {
  Add(p, "GET /api/v1/session", [this](qor::net::Request& r) { return Session(r); });
  RegisterWorkspaceRoutes(p);
  RegisterDeviceRoutes(p);
  RegisterMemberRoutes(p);
  RegisterProfileRoutes(p);
  if (collaboration_ != nullptr) RegisterCollaborationRoutes(p);
  if (operations_ != nullptr) RegisterBoundOAuthRoutes(p);
  if (compliance_ != nullptr) RegisterComplianceDataRequestRoutes(p);
  if (agent_runtimes_ != nullptr) RegisterAgentRuntimeRoutes(p);
  if (client_capabilities_ != nullptr) RegisterClientCapabilityRoutes(p);
  if (computers_ != nullptr) RegisterComputerRoutes(p);
  // The proxies reach the pinned agent's runtime through the agent proxy as the caller.
  if (claude_sub_proxy_ && collaboration_ != nullptr && agent_runtime_proxy_ != nullptr) {
    registerClaudeSubProxyRoutes(p);
  }
  if (codex_sub_proxy_ && collaboration_ != nullptr && agent_runtime_proxy_ != nullptr) {
    registerCodexSubProxyRoutes(p);
  }
  if (AgentProxyRoutesSet()) RegisterAgentProxyRoutes(p);
  // Without WithServerManagedWorkspaces the local-runtime paths are unknown to the protected
  // router, and callers get its not-found after authentication.
  if (server_managed_workspaces_) RegisterLocalRuntimeRoutes(p);
  // A read: outside the mutation audit.
  if (operations_ != nullptr) {
    Add(p, "GET /api/v1/workspaces/{workspaceID}/audit",
        [this](qor::net::Request& r) { return ListAudit(r); });
  }
  // The sub-registrars of later route families run here, each only when its service is set.
  if (admin_ != nullptr) RegisterAdminRoutes(p);
}

// A request timeout of zero or less leaves the listener's own read timeout alone. The listener's
// limit at this moment becomes the fallback for routes that set none.
void Server::ConfigureListener(qor::net::ServerOptions& options) const {
  if (config_.request_timeout > qor::Nanos::zero()) options.read_timeout = config_.request_timeout;
  const qor::net::BodyLimit fallback = options.body_limit;
  options.body_limit_for = [this, fallback](const qor::net::Request& req) {
    return BodyLimitFor(req, fallback);
  };
}

// Before Handler() the routers do not exist, so the listener's fallback is used. For a protected
// JSON route, the protected router supplies the 1 MiB limit and the root's "/api/v1/" mount passes
// it through. A root route with its own limit, such as the device token exchange, gets that limit
// instead.
qor::net::BodyLimit Server::BodyLimitFor(const qor::net::Request& req,
                                         qor::net::BodyLimit fallback) const {
  if (!root_) return fallback;
  // A root route's own limit wins; the "/api/v1/" subtree sets none, so the protected
  // router's answer comes through as the fallback.
  const qor::net::BodyLimit inner = protected_->BodyLimitFor(req, fallback);
  return root_->BodyLimitFor(req, inner);
}

// The roles are copied into a set once, when the handler is built. Each request authenticates its
// Authorization header, or an empty string when the header is absent.
qor::net::Handler Server::ServiceHandler(qor::net::Handler handler,
                                         std::vector<std::string> roles) const {
  std::set<std::string, std::less<>> admitted(roles.begin(), roles.end());
  return
      [this, admitted = std::move(admitted), handler = std::move(handler)](qor::net::Request& req) {
        std::optional<std::string> role;
        if (service_auth_ != nullptr) {
          role = service_auth_->AuthenticateRole(req.headers.Get("Authorization").value_or(""));
        }
        // With no service authenticator, `role` stays empty, so every call answers 401.
        if (!role) return WriteDomainError(req, domain::ErrUnauthenticated);
        if (!admitted.contains(*role)) return WriteDomainError(req, domain::ErrForbidden);
        return handler(req);
      };
}

// Expected domain errors are answered without logging; anything else is logged with the request
// id. The answer is the same in both cases.
qor::net::Response Server::Fail(const qor::net::Request& req, const qor::Error& err) const {
  if (!IsExpectedDomainError(err)) {
    logger_.Error("request failed", {{"error", err}, {"requestId", RequestID(req.ctx)}});
  }
  return WriteDomainError(req, err);
}

// Checks nothing beyond the process answering.
qor::net::Response Server::Live(qor::net::Request&) {
  return WriteJson(200, "{\"status\":\"ok\"}");
}

// Liveness and readiness differ only in this database ping; its failure is logged at WARN and
// answered 503 "not-ready".
qor::net::Response Server::Ready(qor::net::Request& req) {
  const qor::Ctx ctx = ContextWithTimeout(req, kReadyTimeout);
  if (qor::Status st = store_.Ping(ctx); !st) {
    logger_.Warn("readiness check failed", {{"error", st.error()}});
    return WriteProblem(req, 503, "not-ready", "Service not ready", "The database is unavailable.");
  }
  return WriteJson(200, "{\"status\":\"ready\"}");
}

}  // namespace keelhouse::httpapi
