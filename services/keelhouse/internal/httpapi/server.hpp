#pragma once
// keelhouse's HTTP API object: the configuration, the services each route family needs, the
// two routers (root and protected under "/api/v1/") and the middleware chain around them.
//
// Life cycle: construct, call the With... setters, then Handler() once; after that the object
// is only read, so every handler runs concurrently without locks. A route family whose
// service is not set is not registered (its paths fall under the plain 404 or, below
// "/api/v1/", the authentication of the protected router). Handlers block on the store and
// the services: serve them on worker threads (libs/net does). The store, authenticator and
// services are not owned and must outlive the Server and its handler.

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "libs/log/log.hpp"
#include "libs/net/http.hpp"
#include "libs/net/server.hpp"
#include "services/keelhouse/internal/admin/platform_admins.hpp"
#include "services/keelhouse/internal/domain/records.hpp"
#include "services/keelhouse/internal/httpapi/agent_identity.hpp"
#include "services/keelhouse/internal/httpapi/store.hpp"
#include "services/keelhouse/internal/rbac/rbac.hpp"

namespace qor::net {
class Mux;
struct RouteOptions;
}
namespace qor::json {
class ObjectReader;
}
namespace keelhouse::auth {
class Authenticator;
}
namespace keelhouse::admin {
class Service;
}
namespace keelhouse::agentproxy {
class Proxy;
class Registry;
class TicketIssuer;
}  // namespace keelhouse::agentproxy
namespace keelhouse::runtimeidentity {
class ServiceAuthenticator;
}
namespace keelhouse::collaboration {
class Service;
struct ResourceScope;
struct SharedAgentAccess;
struct SharedAgentTarget;
class AutomationMigrationRuntime;
class ProxyAutomationRuntime;
struct Mutation;
struct RealtimeRevocation;
struct CreateMessageInput;
struct ConnectorInstallationAuditScope;
struct AgentDMSource;
}
namespace keelhouse::filestorage {
class Service;
}
namespace keelhouse::clientcapabilities {
class Service;
}
namespace keelhouse::computers {
class Service;
struct Claims;
struct Computer;
}  // namespace keelhouse::computers
namespace keelhouse::mailer {
class InvitationSender;
}
namespace keelhouse::compliance {
class Service;
}  // namespace keelhouse::compliance
namespace keelhouse::operations {
class Service;
struct HandOut;
}
namespace keelhouse::compliance {
class Service;
}

namespace keelhouse::claudesubproxy {
class Client;
}
namespace keelhouse::codexsubproxy {
class Client;
}

namespace keelhouse::httpapi {

class TidewireProxy;
class agentRuntimeService;
class agentRuntimeAuthorizer;
struct SubProxyFamily;
struct harrowProvider;
struct harrowModel;
class ManagedWatches;
class AttachmentReads;
class EventIngressWorkers;
struct PublicOAuthCallbackQuery;
struct WorkspaceMCPArguments;
struct AgentDMArguments;
class OutreachAgentConnectionReader;

// Outcomes of an invitation's e-mail delivery.
extern const qor::Sentinel ErrInvitationEmailUnavailable;  // "invitation delivery is unavailable"
// "invitation delivery failed and the invitation was revoked"
extern const qor::Sentinel ErrInvitationDeliveryFailed;
// "invitation delivery failed and revocation failed"
extern const qor::Sentinel ErrInvitationRevocationFailed;

// Options of the API, filled by the start-up from the configuration.
struct Config {
  std::vector<std::string> allowed_origins;                // ALLOWED_ORIGINS
  bool local_development = false;                          // QOR_LOCAL_DEVELOPMENT
  qor::Nanos invitation_ttl = std::chrono::hours(168);     // INVITATION_TTL
  qor::Nanos device_code_ttl = std::chrono::minutes(5);    // DEVICE_CODE_TTL
  qor::Nanos access_token_ttl = std::chrono::minutes(15);  // ACCESS_TOKEN_TTL
  qor::Nanos refresh_token_ttl = std::chrono::hours(720);  // REFRESH_TOKEN_TTL
  qor::Nanos request_timeout = std::chrono::seconds(30);   // REQUEST_TIMEOUT; <= 0: none
  int max_owned_workspaces = 3;                            // MAX_OWNED_WORKSPACES
  int max_members = 20;                                    // MAX_MEMBERS_PER_WORKSPACE
  std::string runtime_environment = "staging";             // "production" or "staging"
  std::vector<std::string> platform_admin_identity_ids;    // PLATFORM_ADMIN_IDENTITY_IDS
  std::string claude_sub_proxy_url;
  std::string claude_sub_proxy_api_key;
  std::string claude_sub_proxy_admin_api_key;
  std::string codex_sub_proxy_url;
  std::string codex_sub_proxy_api_key;
  std::string codex_sub_proxy_admin_api_key;
  std::string subscription_proxy_workspace_id;
  std::string subscription_proxy_agent_id;
  bool subscription_proxy_workspace_shared = false;
};

// The local-account OAuth continuation bridge, as the OAuth routes use it.
class NativeOAuthBinder {
 public:
  virtual ~NativeOAuthBinder() = default;
  virtual qor::Status BindOAuthContinuation(const qor::Ctx& ctx, const domain::Principal& principal,
                                            std::string_view token, qor::Time expires_at) = 0;
  virtual qor::Status CloseOAuthBridge(const qor::Ctx& ctx, std::string_view bridge_token) = 0;
  virtual qor::Result<std::pair<std::string, qor::Time>> ConsumeOAuthContinuation(
      const qor::Ctx& ctx, std::string_view token) = 0;
  virtual qor::Result<std::string> ValidateOAuthBridge(const qor::Ctx& ctx,
                                                       std::string_view bridge_token) = 0;
};

// The fresh-password check of a device caller's workspace deletion. Workspace deletion finds
// it by asking whether the NativeOAuthBinder also implements it.
class NativeWorkspaceDeleter {
 public:
  virtual ~NativeWorkspaceDeleter() = default;
  // A context carrying the deletion proof. Unknown account: ErrUnauthenticated; every other
  // refusal: ErrForbidden.
  virtual qor::Result<qor::Ctx> AuthorizeWorkspaceDeletion(const qor::net::Request& req,
                                                           const domain::Principal& principal,
                                                           std::string_view current_password,
                                                           std::string_view confirmation) = 0;
};

// Called with a workspace id after its deletion; stops the workspace's local agents. Blocks
// until they are stopped.
using WorkspaceShutdown = std::function<void(std::string_view workspace_id)>;

class Server {
 public:
  // clock null: the system clock.
  Server(Store& store, const auth::Authenticator& authenticator, qor::log::Logger logger,
         Config config, const qor::Clock* clock = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Setters, before Handler(). Each switches on the routes that need its service.
  void WithRuntimeIdentity(const runtimeidentity::ServiceAuthenticator& service_auth);
  void WithAdmin(admin::Service& admin);
  void WithServerManagedWorkspaces();
  void WithWorkspaceShutdown(WorkspaceShutdown shutdown);
  void WithNativeOAuthBinder(NativeOAuthBinder& binder);
  // The collaboration model: custom screens, profiles, the realtime callback and socket.
  void WithCollaboration(collaboration::Service& collaboration);
  // The upload intents and object store behind the file routes.
  void WithFileStorage(filestorage::Service& files);
  // The realtime gateway client: grant routes, the callback, revocation fast paths.
  void WithTidewire(TidewireProxy& tidewire);
  // Invitation e-mails; without one every invitation answers 503 "email-unavailable".
  void WithInvitationSender(mailer::InvitationSender& sender);
  // The connector operations: portlatch's connection and credential routes (with the
  // service authenticator) and the typed-in credential route.
  void WithOperations(operations::Service& operations);
  // The compliance service: with the service authenticator, portlatch's privacy receipt
  // route; the data-request routes of owners and admins.
  void WithCompliance(compliance::Service& compliance);
  // The workload-token introspection of the runtime identity and the agent proxy's
  // actor-context issuer: with the service authenticator and the collaboration model they
  // switch on portlatch's connector installation routes.
  void WithWorkloadIntrospector(const WorkloadIntrospector& introspector);
  void WithAgentProxy(const AgentProxyIssuer& proxy);
  // The allowlist of agent runtime routes that the agent proxy routes decide requests with.
  void WithAgentRoutes(const agentproxy::Registry& routes);
  // The proxy through which the agent REST and WebSocket routes reach agents' runtimes.
  void WithAgentRuntimeProxy(const agentproxy::Proxy& proxy);
  // The issuer of the one-use tickets that admit agent WebSockets.
  void WithAgentTickets(const agentproxy::TicketIssuer& tickets);
  // The runtime identity's readiness: with the introspector and the service authenticator it
  // switches on portlatch's runtime-identity routes.
  void WithRuntimeIdentityReadiness(const RuntimeIdentityReadiness& readiness);
  // The client-capability service: the device routes, and with tidewire its host
  // introspection (tidewire and the workload introspector switch on the runtime one).
  void WithClientCapabilities(const clientcapabilities::Service& service);
  // The computer service: the user routes, and with tidewire the host socket pass-through,
  // tidewire's ticket introspection and (with the agent-facing services) the computer MCP
  // endpoint.
  void WithComputers(const computers::Service& service);
  // The agent runtime plane and the access decision on agents: the agent runtime routes.
  void WithAgentRuntimes(agentRuntimeService& runtimes, agentRuntimeAuthorizer& authorizer);
  // Where the actor-context introspection reads agent actors' connections; without one it
  // reads them from the connector operations service.
  void WithAgentConnectionReader(const OutreachAgentConnectionReader& reader);
  // Test seam of the managed-state endpoint: how many attachment reads may be in flight
  // (default 4), and a function each read runs once it holds its place.
  void ConfigureManagedAttachmentReads(int limit, std::function<void()> probe = {});

  // Builds the routers and the chain; call once. A route table conflict is a programming
  // error: it is logged and the process aborts. The handler refers to this object.
  qor::net::Handler Handler();
  // Ends the agent event deliveries still under way (their runtime calls are cancelled) and
  // joins their threads; for the start-up to call once the listener is shut down and before
  // the agent runtime proxy goes. The destructor does it too.
  void StopEventIngress();

  // Listener settings the chain relies on, for the start-up to apply after Handler(): request
  // bodies are read under the request timeout (so a trickling body cannot hold a connection
  // and a worker), and JSON routes read at most 1 MiB and then answer the body themselves.
  void ConfigureListener(qor::net::ServerOptions& options) const;
  qor::net::BodyLimit BodyLimitFor(const qor::net::Request& req,
                                   qor::net::BodyLimit fallback) const;

  // The service-role guard of internal routes: 401 "unauthenticated" without a known service
  // token, 403 "forbidden" for a role outside `roles`, else the handler. Without a service
  // authenticator every call is 401.
  qor::net::Handler ServiceHandler(qor::net::Handler handler, std::vector<std::string> roles) const;

  // Helpers of the route families (this package's and the registrars of later ones).

  // Logs unexpected errors at ERROR "request failed", then answers as WriteDomainError.
  qor::net::Response Fail(const qor::net::Request& req, const qor::Error& err) const;
  // The caller's membership of the path's workspace when its role holds `action`; otherwise
  // the answer: 401 without principal, 403 for a non-member or a missing permission, Fail for
  // other store errors.
  std::expected<domain::Membership, qor::net::Response> Require(const qor::net::Request& req,
                                                                rbac::Action action) const;
  // Stores "api.mutation_requested" for the matched route before running the handler; when
  // it cannot, answers 503 "audit-unavailable" and the handler never runs.
  qor::net::Handler AuditMutationAttempt(qor::net::Handler handler) const;
  // Best-effort audit event of the signed-in caller; failures are only logged.
  void Audit(const qor::net::Request& req, std::optional<std::string> workspace_id,
             std::string_view action, std::string_view resource_type, std::string_view resource_id,
             std::map<std::string, qor::json::Value> metadata = {}) const;
  // A required audit event: nullopt once stored, else the 503 answer to give.
  std::optional<qor::net::Response> AuditRequired(
      const qor::net::Request& req, std::optional<std::string> workspace_id,
      std::string_view actor_user_id, std::string_view action, std::string_view resource_type,
      std::string_view resource_id, std::map<std::string, qor::json::Value> metadata) const;
  qor::Status AppendAudit(const qor::net::Request& req, std::optional<std::string> workspace_id,
                          std::string_view actor_user_id, std::string_view action,
                          std::string_view resource_type, std::string_view resource_id,
                          std::map<std::string, qor::json::Value> metadata) const;
  // Collaboration helpers. The authenticated principal, nullopt when absent.
  static std::optional<domain::Principal> CollaborationPrincipal(const qor::net::Request& req);
  // The "Idempotency-Key" header, trimmed of white space; an empty key when absent or blank.
  // More than 128 bytes after trimming, or a NUL, CR or LF in it: domain::ErrConflict.
  static qor::Result<collaboration::Mutation> CollaborationMutation(const qor::net::Request& req);
  // ErrBootstrapStale answers its own 409 JSON; everything else goes to Fail.
  qor::net::Response CollaborationFail(const qor::net::Request& req, const qor::Error& err) const;

  // Realtime revocation fast path: delivers through tidewire, then marks the outbox row
  // delivered. Errors: the delivery's or the mark's; the row then stays for the worker.
  qor::Status RevokeCollaborationAccess(const qor::Ctx& ctx, const domain::Principal& actor,
                                        const collaboration::RealtimeRevocation& revocation) const;
  // The same for each, in order, going on after failures; the failures joined.
  qor::Status RevokeCollaborationAccesses(
      const qor::Ctx& ctx, const domain::Principal& actor,
      const std::vector<collaboration::RealtimeRevocation>& revocations) const;
  // The fast path of a committed membership change: without tidewire, or when nothing was
  // revoked (every generation empty), sends nothing and returns true. Otherwise delivers
  // with the caller as actor (one revocation alone, a list each in order) and returns
  // whether that worked; a failure is logged at ERROR `message` and the outbox rows stay for
  // the revocation worker. The caller answers a failure with RevocationPendingReply.
  bool DeliverMembershipRevocations(
      const qor::net::Request& req, const domain::Principal& actor,
      const std::vector<collaboration::RealtimeRevocation>& revocations,
      std::string_view message) const;
  // 202 with the JSON text and X-QOR-Revocation "pending".
  static qor::net::Response RevocationPendingReply(std::string json_text);
  // Relays a tidewire reply; with additions and a 2xx status the body must be a JSON object
  // (else 502 "invalid-realtime-response") and gets the additions, keys sorted.
  qor::net::Response WriteTidewireResponse(
      const qor::net::Request& req, int status, std::string_view content_type, std::string body,
      const std::map<std::string, qor::json::Value>& additions) const;

  // Stores an invitation and e-mails its token; no permission check of its own. Errors:
  // ErrInvitationEmailUnavailable (nothing stored), the store's, the workspace read's (the
  // invitation revoked), ErrInvitationDeliveryFailed / ErrInvitationRevocationFailed.
  qor::Result<domain::Invitation> IssueWorkspaceInvitation(const qor::net::Request& req,
                                                           std::string_view workspace_id,
                                                           const domain::Membership& actor,
                                                           std::string_view email,
                                                           const domain::Role& role) const;

  // The principal the authentication placed in the request; otherwise the 401 answer.
  std::expected<domain::Principal, qor::net::Response> ClientCapabilityPrincipal(
      const qor::net::Request& req) const;

  // The computer service's agent hook: no error when the claims' agent session, and every
  // member who can read it, may use the computer for the session's project. Errors: the
  // collaboration model's and the store's unchanged, domain::ErrForbidden otherwise (also
  // without the collaboration model). Blocks on the store.
  qor::Status authorizeComputerSession(const qor::Ctx& ctx, const computers::Claims& claims,
                                       const computers::Computer& computer) const;

  // The identity id, trimmed and lower-cased, is a configured platform administrator.
  bool IsPlatformAdmin(std::string_view identity_id) const;

  // What the principal reaches through the scope's agent (workspace and agent): the
  // collaboration model's shared access, plus each denied "session" target whose root session
  // (by the runtime's ancestry, asked through the agent runtime proxy when one is set) the
  // principal reaches; allowed targets sorted by kind, then id. Errors: the collaboration
  // model's unchanged; "verify runtime session ancestry: <cause>" (a not-ready runtime stays
  // domain::ErrAgentNotReady); "verify runtime session ancestry: runtime returned status <n>";
  // decodeRuntimeSessionAncestry's. Blocks on the store and the runtime.
  qor::Result<collaboration::SharedAgentAccess> sharedAgentAccessWithRuntimeAncestry(
      const qor::Ctx& ctx, const domain::Principal& principal,
      const collaboration::ResourceScope& scope,
      const std::vector<collaboration::SharedAgentTarget>& targets) const;

  // The "METHOD pattern" of every workspace route registered by Handler(), in order.
  const std::vector<std::string>& WorkspaceRoutes() const { return workspace_routes_; }

  const Config& config() const { return config_; }

 private:
  qor::Time Now() const { return clock_.Now(); }
  void Add(qor::net::Mux& mux, std::string_view pattern, qor::net::Handler handler,
           bool json_body = false);
  // An internal route that portlatch alone may call.
  void AddPortlatch(qor::net::Mux& mux, std::string_view pattern, qor::net::Handler handler,
                    bool json_body = false);
  // A route whose handler reads bodies of up to body_limit bytes itself (a longer one still
  // reaches it, cut, so that its decoder answers).
  void AddWithBodyLimit(qor::net::Mux& mux, std::string_view pattern, qor::net::Handler handler,
                        std::size_t body_limit);
  // A route of a workspace family: listed in WorkspaceRoutes(), behind the mutation audit when
  // audited, and reading its own JSON body (up to 1 MiB) when it takes one.
  void AddWorkspaceRoute(qor::net::Mux& mux, const std::string& pattern,
                         qor::net::Handler handler, bool audited, bool json_body);
  // Every route goes through here: a request whose path values are not all UTF-8 is answered
  // 404 "not-found" before its handler runs.
  void Register(qor::net::Mux& mux, std::string_view pattern, qor::net::Handler handler,
                qor::net::RouteOptions options);
  void RegisterRootRoutes(qor::net::Mux& root);
  void RegisterProtectedRoutes(qor::net::Mux& protected_router);
  void RegisterDeviceRoutes(qor::net::Mux& protected_router);
  void RegisterWorkspaceRoutes(qor::net::Mux& protected_router);
  void RegisterAdminRoutes(qor::net::Mux& protected_router);
  void RegisterMemberRoutes(qor::net::Mux& protected_router);
  void RegisterProfileRoutes(qor::net::Mux& protected_router);
  void RegisterCollaborationRoutes(qor::net::Mux& protected_router);
  void RegisterAgentRuntimeRoutes(qor::net::Mux& protected_router);
  void RegisterClientCapabilityRoutes(qor::net::Mux& protected_router);
  void RegisterClientCapabilityRelayRoutes(qor::net::Mux& root);
  // Computers (computers.cpp, computers_mcp.cpp).
  void RegisterComputerRoutes(qor::net::Mux& protected_router);
  void RegisterComputerRelayRoutes(qor::net::Mux& root);
  void RegisterComputerMCPRoutes(qor::net::Mux& root);
  // The computer service's refusals, then the domain-error mapping.
  qor::net::Response computerError(const qor::net::Request& req, const qor::Error& err) const;
  qor::net::Response computerMCP(qor::net::Request& req);
  void RegisterRealtimeRootRoutes(qor::net::Mux& root);
  void RegisterConnectorInternalRoutes(qor::net::Mux& root);
  // portlatch's privacy receipts (compliance_routes.cpp).
  void RegisterComplianceInternalRoutes(qor::net::Mux& root);
  qor::net::Response internalShopifyCompliance(qor::net::Request& req);
  void RegisterProviderCleanupRoutes(qor::net::Mux& root);
  void RegisterConnectorOAuthRoutes(qor::net::Mux& root);
  void RegisterConnectionAuditRoutes(qor::net::Mux& root);
  void RegisterConnectorInstallationRoutes(qor::net::Mux& root);
  void RegisterRuntimeIdentityRoutes(qor::net::Mux& root);
  // The data-request list, export and completion (compliance_data_request_routes.cpp).
  void RegisterComplianceDataRequestRoutes(qor::net::Mux& protected_router);
  qor::net::Response listShopifyDataRequests(qor::net::Request& req);
  qor::net::Response exportShopifyDataRequest(qor::net::Request& req);
  qor::net::Response completeShopifyDataRequest(qor::net::Request& req);
  // The agent runtime proxy: REST and ticket routes (protected), the WebSocket (root).
  void RegisterAgentProxyRoutes(qor::net::Mux& protected_router);
  void RegisterAgentProxyRootRoutes(qor::net::Mux& root);
  bool AgentProxyRoutesSet() const {
    return agent_routes_ != nullptr && agent_runtime_proxy_ != nullptr &&
           agent_tickets_ != nullptr && collaboration_ != nullptr;
  }
  void RegisterAgentDMMCPRoutes(qor::net::Mux& root);
  void RegisterAgentContextRoutes(qor::net::Mux& root);
  void RegisterAutomationAuthorizationRoutes(qor::net::Mux& root);
  void RegisterAgentEventIngressRoutes(qor::net::Mux& root);
  void RegisterLocalRuntimeRoutes(qor::net::Mux& protected_router);
  // The managed-state endpoint (managed_state.cpp). Its long polls wait without a worker;
  // the HTTP server must be gone before this object.
  friend class ManagedStateEndpoint;
  void RegisterManagedStateRoutes(qor::net::Mux& root);
  qor::net::Response InternalManagedState(qor::net::Request& req);
  // The WARN "managed state authorization failed" line of a refused request.
  void LogManagedStateDenial(std::string_view stage, std::string_view workspace_id,
                             std::string_view agent_id, const qor::Error* err) const;

  // Agent runtime proxy (agent_proxy_routes.cpp).
  qor::net::Response agentREST(qor::net::Request& req);
  qor::net::Response createWSTicket(qor::net::Request& req);
  qor::net::Response agentWebSocket(qor::net::Request& req);
  // Health.
  qor::net::Response Live(qor::net::Request& req);
  qor::net::Response Ready(qor::net::Request& req);
  // portlatch's runtime identity routes.
  qor::net::Response RuntimeIdentityHealth(qor::net::Request& req);
  qor::net::Response RuntimeIdentityIntrospect(qor::net::Request& req);
  // The public agent event route: forwards through the agent proxy. A delivery that passed
  // its checks is answered later, from the route's own threads; `runtime` must outlive them.
  qor::net::Response AgentEventIngress(qor::net::Request& req);
  qor::net::Response ForwardAgentEventIngress(qor::net::Request& req,
                                              collaboration::AutomationMigrationRuntime& runtime);
  // The workspace's local runtime: its state, and the start and stop that belong to the
  // installation's own command.
  qor::net::Response GetRuntime(qor::net::Request& req);
  qor::net::Response SetRuntimeState(qor::net::Request& req, std::string_view desired_state);
  // Sessions and devices.
  qor::net::Response Session(qor::net::Request& req);
  qor::net::Response CreateDeviceAuthorization(qor::net::Request& req);
  qor::net::Response ExchangeDeviceCode(qor::net::Request& req);
  qor::net::Response RefreshDeviceToken(qor::net::Request& req);
  qor::net::Response ListDevices(qor::net::Request& req);
  qor::net::Response RevokeDevice(qor::net::Request& req);
  qor::net::Response WriteTokenResponse(
      const std::string& access, const std::string& refresh, qor::Time issued,
      const std::pair<domain::DeviceSession, domain::User>& s) const;
  // Workspaces.
  qor::net::Response ListWorkspaces(qor::net::Request& req);
  qor::net::Response CreateWorkspace(qor::net::Request& req);
  qor::net::Response GetWorkspace(qor::net::Request& req);
  qor::net::Response UpdateWorkspace(qor::net::Request& req);
  qor::net::Response DeleteWorkspace(qor::net::Request& req);
  // Members and invitations.
  qor::net::Response ListMembers(qor::net::Request& req);
  qor::net::Response UpdateMember(qor::net::Request& req);
  qor::net::Response RemoveMember(qor::net::Request& req);
  qor::net::Response ListInvitations(qor::net::Request& req);
  qor::net::Response CreateInvitation(qor::net::Request& req);
  qor::net::Response RevokeInvitation(qor::net::Request& req);
  qor::net::Response AcceptInvitation(qor::net::Request& req);
  qor::Status RevokeUndeliveredInvitation(const qor::net::Request& req,
                                          std::string_view workspace_id,
                                          std::string_view invitation_id) const;
  // Bootstrap and event feed.
  qor::net::Response CollaborationBootstrap(qor::net::Request& req);
  qor::net::Response CollaborationEvents(qor::net::Request& req);
  // Projects and project members.
  qor::net::Response CollaborationProjects(qor::net::Request& req);
  qor::net::Response CollaborationCreateProject(qor::net::Request& req);
  qor::net::Response CollaborationProject(qor::net::Request& req);
  qor::net::Response CollaborationUpdateProject(qor::net::Request& req);
  qor::net::Response CollaborationDeleteProject(qor::net::Request& req);
  qor::net::Response CollaborationProjectMembers(qor::net::Request& req);
  qor::net::Response CollaborationPutProjectMember(qor::net::Request& req);
  qor::net::Response CollaborationDeleteProjectMember(qor::net::Request& req);
  // Channels and channel members.
  qor::net::Response CollaborationChannels(qor::net::Request& req);
  qor::net::Response CollaborationCreateChannel(qor::net::Request& req);
  qor::net::Response CollaborationChannel(qor::net::Request& req);
  qor::net::Response CollaborationUpdateChannel(qor::net::Request& req);
  qor::net::Response CollaborationDeleteChannel(qor::net::Request& req);
  qor::net::Response CollaborationChannelMembers(qor::net::Request& req);
  qor::net::Response CollaborationPutChannelMember(qor::net::Request& req);
  qor::net::Response CollaborationDeleteChannelMember(qor::net::Request& req);
  qor::net::Response CollaborationSetChannelMember(qor::net::Request& req, bool add);
  // Messages, direct and group conversations, reactions and read state.
  qor::net::Response CollaborationChannelMessages(qor::net::Request& req);
  qor::net::Response CollaborationCreateChannelMessage(qor::net::Request& req);
  qor::net::Response CollaborationDirectMessages(qor::net::Request& req);
  qor::net::Response CollaborationCreateDirectMessage(qor::net::Request& req);
  qor::net::Response CollaborationDirectMessagesList(qor::net::Request& req);
  qor::net::Response CollaborationCreateDirectMessageMessage(qor::net::Request& req);
  qor::net::Response CollaborationMessage(qor::net::Request& req);
  qor::net::Response CollaborationUpdateMessage(qor::net::Request& req);
  qor::net::Response CollaborationDeleteMessage(qor::net::Request& req);
  qor::net::Response CollaborationReplies(qor::net::Request& req);
  qor::net::Response CollaborationCreateReply(qor::net::Request& req);
  qor::net::Response CollaborationPutReaction(qor::net::Request& req);
  qor::net::Response CollaborationDeleteReaction(qor::net::Request& req);
  qor::net::Response CollaborationReaction(qor::net::Request& req, bool add);
  qor::net::Response CollaborationReadState(qor::net::Request& req);
  // The posting step after the path was resolved: body, the path's fields into it, key,
  // CreateMessage.
  qor::net::Response PostMessage(
      qor::net::Request& req, const domain::Principal& principal,
      const std::function<void(collaboration::CreateMessageInput&)>& from_path);
  // Work items and milestones.
  qor::net::Response CollaborationWorkItems(qor::net::Request& req);
  qor::net::Response CollaborationCreateWorkItem(qor::net::Request& req);
  qor::net::Response CollaborationWorkItem(qor::net::Request& req);
  qor::net::Response CollaborationUpdateWorkItem(qor::net::Request& req);
  qor::net::Response CollaborationDeleteWorkItem(qor::net::Request& req);
  qor::net::Response CollaborationMilestones(qor::net::Request& req);
  qor::net::Response CollaborationCreateMilestone(qor::net::Request& req);
  qor::net::Response CollaborationUpdateMilestone(qor::net::Request& req);
  qor::net::Response CollaborationDeleteMilestone(qor::net::Request& req);
  // Documents and the file list.
  qor::net::Response CollaborationDocuments(qor::net::Request& req);
  qor::net::Response CollaborationCreateDocument(qor::net::Request& req);
  qor::net::Response CollaborationDocument(qor::net::Request& req);
  qor::net::Response CollaborationUpdateDocument(qor::net::Request& req);
  qor::net::Response CollaborationDeleteDocument(qor::net::Request& req);
  qor::net::Response CollaborationFiles(qor::net::Request& req);
  // Comments of a "work_item" or "document": one handler per route, every method of it.
  qor::net::Handler ResourceComments(std::string_view kind);
  qor::net::Response ResourceCommentsFor(qor::net::Request& req, std::string_view kind);
  // Custom screens and profiles.
  qor::net::Response CustomScreens(qor::net::Request& req);
  qor::net::Response CustomScreen(qor::net::Request& req);
  qor::net::Response CustomScreenData(qor::net::Request& req);
  qor::net::Response UpdateUserProfile(qor::net::Request& req);
  qor::net::Response UserAvatar(qor::net::Request& req);
  // Files.
  qor::net::Response CreateFileUpload(qor::net::Request& req);
  qor::net::Response FinalizeFileUpload(qor::net::Request& req);
  qor::net::Response AbortFileUpload(qor::net::Request& req);
  qor::net::Response DownloadFile(qor::net::Request& req);
  qor::net::Response FileStorageFail(const qor::net::Request& req, const qor::Error& err) const;
  // The content write check of the upload routes; nullopt when refused (nothing written).
  std::optional<domain::Principal> AuthorizeFileWrite(const qor::net::Request& req,
                                                      std::string_view project_id) const;
  // The permission check of a logo purpose; the answer when refused.
  std::optional<qor::net::Response> AuthorizeLogo(const qor::net::Request& req,
                                                  const domain::Principal& principal,
                                                  std::string_view purpose,
                                                  std::string_view project_id) const;
  // Agents, their sessions and session participants.
  qor::net::Response CollaborationAgents(qor::net::Request& req);
  qor::net::Response CollaborationCreateAgent(qor::net::Request& req);
  qor::net::Response CollaborationAgent(qor::net::Request& req);
  qor::net::Response CollaborationUpdateAgent(qor::net::Request& req);
  qor::net::Response CollaborationDeleteAgent(qor::net::Request& req);
  qor::net::Response CollaborationAgentSessions(qor::net::Request& req);
  qor::net::Response CollaborationCreateAgentSession(qor::net::Request& req);
  qor::net::Response CollaborationUpdateAgentSession(qor::net::Request& req);
  qor::net::Response CollaborationArchiveAgentSession(qor::net::Request& req);
  qor::net::Response CollaborationRestoreAgentSession(qor::net::Request& req);
  qor::net::Response CollaborationPutAgentSessionParticipant(qor::net::Request& req);
  qor::net::Response CollaborationDeleteAgentSessionParticipant(qor::net::Request& req);
  // Agent runs, workflows and schedules.
  qor::net::Response CollaborationAgentRuns(qor::net::Request& req);
  qor::net::Response CollaborationCreateAgentRun(qor::net::Request& req);
  qor::net::Response CollaborationRetryAgentRun(qor::net::Request& req);
  qor::net::Response CollaborationStopAgentRun(qor::net::Request& req);
  qor::net::Response CollaborationAgentWorkflows(qor::net::Request& req);
  qor::net::Response CollaborationCreateAgentWorkflow(qor::net::Request& req);
  qor::net::Response CollaborationUpdateAgentWorkflow(qor::net::Request& req);
  qor::net::Response CollaborationDeleteAgentWorkflow(qor::net::Request& req);
  qor::net::Response CollaborationRunAgentWorkflow(qor::net::Request& req);
  qor::net::Response CollaborationAgentSchedules(qor::net::Request& req);
  qor::net::Response CollaborationCreateAgentSchedule(qor::net::Request& req);
  qor::net::Response CollaborationUpdateAgentSchedule(qor::net::Request& req);
  qor::net::Response CollaborationDeleteAgentSchedule(qor::net::Request& req);
  qor::net::Response CollaborationToggleAgentSchedule(qor::net::Request& req);
  // Connector catalog, installations and grants.
  qor::net::Response CollaborationConnectorCatalog(qor::net::Request& req);
  qor::net::Response CollaborationConnectorInstallations(qor::net::Request& req);
  qor::net::Response CollaborationCreateConnectorInstallation(qor::net::Request& req);
  qor::net::Response CollaborationConnectorInstallation(qor::net::Request& req);
  qor::net::Response CollaborationRevokeConnectorInstallation(qor::net::Request& req);
  qor::net::Response CollaborationConnectorGrants(qor::net::Request& req);
  qor::net::Response CollaborationReplaceConnectorGrants(qor::net::Request& req);
  // Realtime.
  qor::net::Response TidewireAuthorize(qor::net::Request& req);
  qor::net::Response CollaborationRealtimeWebSocket(qor::net::Request& req);
  qor::net::Response ForwardCollaborationGrant(
      const qor::net::Request& req, std::string_view path, std::string payload,
      const std::map<std::string, qor::json::Value>& additions) const;
  qor::net::Response CollaborationRealtimeTicket(qor::net::Request& req);
  qor::net::Response CollaborationPresenceHeartbeat(qor::net::Request& req);
  qor::net::Response CollaborationTyping(qor::net::Request& req);
  qor::net::Response CollaborationVoiceToken(qor::net::Request& req);
  qor::net::Response CollaborationDocumentToken(qor::net::Request& req);
  // Connector operations.
  qor::net::Response InternalConnections(qor::net::Request& req);
  qor::net::Response InternalConnectionCredential(qor::net::Request& req);
  qor::net::Response InternalLifecycleCredential(qor::net::Request& req);
  qor::net::Response CollaborationConnectConnectorCredential(qor::net::Request& req);
  qor::net::Response CollaborationStartConnectorOAuth(qor::net::Request& req);
  qor::net::Response PublicOAuthCallback(qor::net::Request& req);
  // The commerce platform's install: the browser's hand-off, the launch, the install branch of
  // the callback, the signed-in claim and the platform's app-uninstalled fact.
  void RegisterBoundOAuthRoutes(qor::net::Mux& p);
  qor::net::Response PublicOAuthHandoff(qor::net::Request& req);
  qor::net::Response CompleteBoundOAuth(qor::net::Request& req);
  qor::net::Response InternalShopifyAppUninstalled(qor::net::Request& req);
  qor::net::Response PublicOAuthLaunch(qor::net::Request& req);
  qor::net::Response PublicShopifyInstallCallback(
      qor::net::Request& req, const PublicOAuthCallbackQuery& query,
      const std::map<std::string, std::vector<std::string>>& values);
  // The Origin header, trimmed and without one trailing "/", is exactly a configured origin.
  bool allowedBrowserOrigin(std::string_view origin) const;
  // The helper page's completion address on the first allowed https origin (or a local
  // http one in local development); an internal error when none qualifies.
  qor::Result<std::string> shopifyInstallReturnURL() const;
  // The request with a context carrying the OAuth bridge of its bridge cookie, for the
  // store's bridge guard; unauthenticated without a live bridge.
  qor::Result<qor::net::Request> nativeOAuthRequest(const qor::net::Request& req) const;
  qor::net::Response HandOutReply(const qor::net::Request& req,
                                  const qor::Result<operations::HandOut>& out) const;
  // Provider cleanup, call budget, webhook deletion and the provider lifecycle read.
  qor::net::Response InternalClaimProviderCleanup(qor::net::Request& req);
  qor::net::Response InternalHeartbeatProviderCleanup(qor::net::Request& req);
  qor::net::Response InternalCompleteProviderCleanup(qor::net::Request& req);
  qor::net::Response InternalFailProviderCleanup(qor::net::Request& req);
  qor::net::Response InternalReserveProviderCall(qor::net::Request& req);
  qor::net::Response InternalDeleteWebhook(qor::net::Request& req);
  qor::net::Response InternalGetProviderLifecycle(qor::net::Request& req);
  // Connection audit intake and the workspace audit list.
  qor::net::Response InternalConnectionAuditEvent(qor::net::Request& req);
  qor::net::Response InternalConnectionUsageOutcome(qor::net::Request& req);
  qor::net::Response ListAudit(qor::net::Request& req);
  // Connector installations for portlatch.
  qor::net::Response ConnectorInstallationAccess(qor::net::Request& req, bool inspection);
  qor::net::Response InternalConnectorInstallationAuditEvent(qor::net::Request& req);
  qor::net::Response InternalConnectorInstallationUsageOutcome(qor::net::Request& req);
  // The shared steps of the two installation record routes: the envelope with its record
  // (read_record reads the record's member), the binding, then append.
  qor::net::Response ConnectorInstallationRecord(
      qor::net::Request& req, const std::function<void(qor::json::ObjectReader&)>& read_record,
      const std::function<qor::Status(const std::string&,
                                      const collaboration::ConnectorInstallationAuditScope&)>&
          append);
  // Binds the workload token, the actor context and the envelope's agent, session and project
  // to the path workspace: that workspace and the audit scope, or the 401/403 answer.
  std::expected<std::pair<std::string, collaboration::ConnectorInstallationAuditScope>,
                qor::net::Response>
  ConnectorInstallationAuditScopeFor(const qor::net::Request& req, std::string_view actor_context,
                                     std::string_view agent_id, std::string_view session_id,
                                     std::string_view project_id) const;
  // The workspace MCP endpoint and its tools (workspace_mcp*.cpp). A tool returns the JSON
  // text of its result.
  void RegisterWorkspaceMCPRoutes(qor::net::Mux& root);
  qor::net::Response WorkspaceMCP(qor::net::Request& req);
  // Dispatches by tool name after the mutation audit of non-read operations; when the
  // audit answered, ErrWorkspaceMCPResponded with the answer in `responded`.
  qor::Result<std::string> WorkspaceMCPCall(const qor::net::Request& req,
                                            std::optional<qor::net::Response>& responded,
                                            const ActorContextClaims& actor,
                                            std::string_view tool,
                                            const WorkspaceMCPArguments& args);
  // The agents and connectors tools refuse a call that would widen the calling agent's own
  // reach (workspace_mcp_agents.cpp, workspace_mcp_connectors.cpp).
  qor::Result<std::string> WorkspaceMCPAgents(const qor::net::Request& req,
                                              const ActorContextClaims& actor,
                                              const WorkspaceMCPArguments& args);
  qor::Result<std::string> WorkspaceMCPConnectors(const qor::net::Request& req,
                                                  const ActorContextClaims& actor,
                                                  const WorkspaceMCPArguments& args);
  qor::Result<std::string> WorkspaceMCPWorkspace(const qor::net::Request& req,
                                                 const ActorContextClaims& actor,
                                                 const WorkspaceMCPArguments& args);
  qor::Result<std::string> WorkspaceMCPProjects(const qor::net::Request& req,
                                                const ActorContextClaims& actor,
                                                const WorkspaceMCPArguments& args);
  qor::Result<std::string> WorkspaceMCPChannels(const qor::net::Request& req,
                                                const ActorContextClaims& actor,
                                                const WorkspaceMCPArguments& args);
  qor::Result<std::string> WorkspaceMCPCustomScreens(const qor::net::Request& req,
                                                     const ActorContextClaims& actor,
                                                     const WorkspaceMCPArguments& args);
  // Resolves the conversation, answers reads, then runs the mutation audit itself.
  qor::Result<std::string> WorkspaceMCPMessages(const qor::net::Request& req,
                                                std::optional<qor::net::Response>& responded,
                                                const ActorContextClaims& actor,
                                                const WorkspaceMCPArguments& args);
  qor::Result<std::string> WorkspaceMCPTasks(const qor::net::Request& req,
                                             const ActorContextClaims& actor,
                                             const WorkspaceMCPArguments& args);
  qor::Result<std::string> WorkspaceMCPDocuments(const qor::net::Request& req,
                                                 const ActorContextClaims& actor,
                                                 const WorkspaceMCPArguments& args);
  // comment_add, comment_edit and comment_delete on a "work_item" or "document".
  qor::Result<std::string> WorkspaceMCPComment(const qor::Ctx& ctx,
                                               const domain::Principal& principal,
                                               std::string_view workspace_id,
                                               std::string_view kind,
                                               const WorkspaceMCPArguments& args);
  // The person of the turn, with nothing but the user id.
  static domain::Principal WorkspaceMCPPrincipal(const ActorContextClaims& actor);
  // The actor user's membership when its role holds `action`; not a member: ErrForbidden.
  qor::Result<domain::Membership> WorkspaceMCPMembership(const qor::Ctx& ctx,
                                                         const ActorContextClaims& actor,
                                                         rbac::Action action) const;
  // "agent.workspace.mutation_requested" before a mutation: nullopt once stored, else 503.
  std::optional<qor::net::Response> WorkspaceMCPAudit(const qor::net::Request& req,
                                                      std::string_view tool,
                                                      const ActorContextClaims& actor,
                                                      const WorkspaceMCPArguments& args) const;
  // Delivers the revocations at once; a failed delivery wraps the result as pending.
  std::string WorkspaceMCPRevoke(
      const qor::Ctx& ctx, const ActorContextClaims& actor, std::string result_json,
      const std::vector<collaboration::RealtimeRevocation>& revocations) const;
  // The direct-message MCP endpoint (agent_dm_mcp.cpp). A tool returns the JSON text of its
  // result; when the audit of a send answered, `responded` holds the answer.
  qor::net::Response AgentDMMCP(qor::net::Request& req);
  qor::Result<std::string> AgentDMTool(const qor::net::Request& req,
                                       std::optional<qor::net::Response>& responded,
                                       const collaboration::AgentDMSource& source,
                                       std::string_view tool, const AgentDMArguments& args);
  // portlatch's actor-context introspection (actor_context.cpp) and automation
  // authorization (automation_authorization.cpp).
  qor::net::Response InternalAgentContext(qor::net::Request& req);
  qor::net::Response InternalAutomationAuthorization(qor::net::Request& req);
  // Platform administration.
  std::expected<domain::Principal, qor::net::Response> RequirePlatformAdmin(
      const qor::net::Request& req) const;
  qor::net::Response AdminOverview(qor::net::Request& req);
  qor::net::Response AdminWorkspaces(qor::net::Request& req);
  qor::net::Response AdminFeatureFlags(qor::net::Request& req);
  qor::net::Response UpdateAdminFeatureFlag(qor::net::Request& req);

  // The model-subscription proxies (subscription_proxy.cpp, claude_sub_proxy.cpp,
  // codex_sub_proxy.cpp): the shared steps of both families, then each family's own.
  void registerSubProxyRoutes(qor::net::Mux& p, const SubProxyFamily& family);
  // nullopt when the caller holds agent.write on the path's agent and the proxies are pinned
  // to it; otherwise the answer.
  std::optional<qor::net::Response> authorizeSubscriptionProxy(const qor::net::Request& req) const;
  qor::net::Response subProxyStatus(qor::net::Request& req, const SubProxyFamily& family);
  qor::net::Response subProxyOAuthStart(qor::net::Request& req, const SubProxyFamily& family);
  qor::net::Response subProxyOAuthComplete(qor::net::Request& req, const SubProxyFamily& family);
  qor::net::Response subProxyDeleteAccount(qor::net::Request& req, const SubProxyFamily& family);
  // A runtime request as the calling member: method and path with the JSON body (when set);
  // a 2xx reply with a body goes to `read`. Errors: unauthenticated, not found (no
  // membership), forbidden (no agent.write), CallAs's, "harrow METHOD PATH returned status N".
  qor::Status callHarrow(const qor::net::Request& req, std::string_view method,
                         std::string_view path, const std::optional<std::string>& body,
                         const std::function<void(qor::json::ObjectReader&)>* read) const;
  qor::Result<std::vector<harrowModel>> listHarrowModels(const qor::net::Request& req) const;
  qor::Result<harrowModel> createHarrowModel(const qor::net::Request& req,
                                             const harrowModel& model) const;
  // PUT {"metadata"} when the metadata would change.
  qor::Status refreshHarrowModel(const qor::net::Request& req, const harrowModel& stored,
                                 std::string_view proxy_id,
                                 const std::optional<std::vector<std::string>>& capabilities,
                                 const std::vector<std::string>& input,
                                 const std::vector<std::string>& fallback) const;
  // "agent.<family>.connected" and 201 {"provider", "models"}.
  qor::net::Response subProxyConnected(const qor::net::Request& req, std::string_view audit,
                                       const harrowProvider& provider,
                                       const std::vector<std::string>& models) const;
  void registerClaudeSubProxyRoutes(qor::net::Mux& p);
  qor::net::Response claudeSubProxyConnect(qor::net::Request& req);
  qor::Result<harrowProvider> ensureClaudeProvider(const qor::net::Request& req) const;
  qor::net::Response failClaudeSubProxy(const qor::net::Request& req, const qor::Error& err) const;
  void registerCodexSubProxyRoutes(qor::net::Mux& p);
  qor::net::Response codexSubProxyConnect(qor::net::Request& req);
  qor::Result<harrowProvider> ensureCodexProvider(const qor::net::Request& req) const;
  qor::net::Response failCodexSubProxy(const qor::net::Request& req, const qor::Error& err) const;

  Store& store_;
  const auth::Authenticator& authenticator_;
  qor::log::Logger logger_;
  Config config_;
  const qor::Clock& clock_;
  admin::PlatformAdmins platform_admins_;

  // Set by the setters; null when absent.
  const runtimeidentity::ServiceAuthenticator* service_auth_ = nullptr;
  admin::Service* admin_ = nullptr;
  bool server_managed_workspaces_ = false;
  WorkspaceShutdown workspace_shutdown_;
  NativeOAuthBinder* native_oauth_binder_ = nullptr;
  collaboration::Service* collaboration_ = nullptr;
  filestorage::Service* file_storage_ = nullptr;
  TidewireProxy* tidewire_ = nullptr;
  mailer::InvitationSender* invitation_sender_ = nullptr;
  operations::Service* operations_ = nullptr;
  compliance::Service* compliance_ = nullptr;
  const WorkloadIntrospector* workload_introspector_ = nullptr;
  const AgentProxyIssuer* agent_proxy_ = nullptr;
  const agentproxy::Registry* agent_routes_ = nullptr;
  const agentproxy::Proxy* agent_runtime_proxy_ = nullptr;
  const agentproxy::TicketIssuer* agent_tickets_ = nullptr;
  const RuntimeIdentityReadiness* runtime_identity_readiness_ = nullptr;
  const clientcapabilities::Service* client_capabilities_ = nullptr;
  const computers::Service* computers_ = nullptr;
  agentRuntimeService* agent_runtimes_ = nullptr;
  agentRuntimeAuthorizer* agent_runtime_authorizer_ = nullptr;
  // Made from the configuration when its URL is set; null otherwise.
  std::unique_ptr<claudesubproxy::Client> claude_sub_proxy_;
  std::unique_ptr<codexsubproxy::Client> codex_sub_proxy_;
  std::unique_ptr<SubProxyFamily> claude_family_, codex_family_;
  const OutreachAgentConnectionReader* agent_connections_ = nullptr;

  // Agent event deliveries in flight (at most 64, taken without waiting).
  std::atomic<int> event_ingress_slots_used_{0};

  int managed_attachment_reads_ = 4;
  std::function<void()> attachment_read_probe_;

  // Built by Handler().
  std::unique_ptr<ManagedWatches> managed_watches_;
  std::unique_ptr<AttachmentReads> attachment_reads_;
  std::unique_ptr<collaboration::ProxyAutomationRuntime> event_ingress_runtime_;
  std::unique_ptr<qor::net::Mux> root_;
  std::unique_ptr<qor::net::Mux> protected_;
  std::vector<std::string> workspace_routes_;
  // Last, so that its threads are joined before anything they use goes.
  std::unique_ptr<EventIngressWorkers> event_ingress_workers_;
};

// Whether a redirect is exactly the desktop client's callback qor://auth/callback (scheme in
// any letter case, no port, query or fragment).
bool ValidDesktopRedirect(std::string_view value);

// The Content-Disposition of a download: "attachment; filename=" with the name bare when it
// is a token, quoted when printable ASCII, else as filename*=utf-8''<percent-encoded>.
std::string ContentDisposition(std::string_view file_name);

}  // namespace keelhouse::httpapi
