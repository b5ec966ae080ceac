#include "services/keelhouse/cmd/server/run.hpp"

#include <unistd.h>

#include <filesystem>

#include "libs/net/server.hpp"
#include "libs/proc/signals.hpp"
#include "services/keelhouse/cmd/server/loops.hpp"
#include "services/keelhouse/internal/accounting/patterns.hpp"
#include "services/keelhouse/internal/admin/repository.hpp"
#include "services/keelhouse/internal/admin/service.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/clientcapabilities/postgres.hpp"
#include "services/keelhouse/internal/compliance/inbox_worker.hpp"
#include "services/keelhouse/internal/compliance/service.hpp"
#include "services/keelhouse/internal/computers/postgres.hpp"
#include "services/keelhouse/internal/agentproxy/actor_context.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/agentproxy/replay_guard.hpp"
#include "services/keelhouse/internal/agentproxy/registry.hpp"
#include "services/keelhouse/internal/agentproxy/target.hpp"
#include "services/keelhouse/internal/agentproxy/ticket.hpp"
#include "services/keelhouse/internal/agentruntimeplane/postgres.hpp"
#include "services/keelhouse/internal/agentruntimeplane/service.hpp"
#include "services/keelhouse/internal/collaboration/agent_message_hooks.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_runtime.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedule_engine.hpp"
#include "services/keelhouse/internal/collaboration/runtime_dispatcher.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/revocation_worker.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/config/config.hpp"
#include "services/keelhouse/internal/config/url.hpp"
#include "services/keelhouse/internal/database/migrate.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/egress/http_client.hpp"
#include "services/keelhouse/internal/filestorage/native_adapter.hpp"
#include "services/keelhouse/internal/filestorage/postgres.hpp"
#include "services/keelhouse/internal/filestorage/service.hpp"
#include "services/keelhouse/internal/growth/patterns.hpp"
#include "services/keelhouse/internal/httpapi/agent_runtime.hpp"
#include "services/keelhouse/internal/httpapi/native_accounts.hpp"
#include "services/keelhouse/internal/httpapi/proxy_actor_contexts.hpp"
#include "services/keelhouse/internal/httpapi/runtime_identity.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/store.hpp"
#include "services/keelhouse/internal/httpapi/tidewire.hpp"
#include "services/keelhouse/internal/mailer/resend.hpp"
#include "services/keelhouse/internal/mediaprovider/patterns.hpp"
#include "services/keelhouse/internal/nativeauth/service.hpp"
#include "services/keelhouse/internal/nativehost/agents.hpp"
#include "services/keelhouse/internal/nativehost/workspaces.hpp"
#include "services/keelhouse/internal/operations/dynamic_registry.hpp"
#include "services/keelhouse/internal/operations/keyring_cipher.hpp"
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/outreachcontrol/patterns.hpp"
#include "services/keelhouse/internal/runtimeidentity/keyring.hpp"
#include "services/keelhouse/internal/runtimeidentity/service.hpp"
#include "services/keelhouse/internal/runtimeidentity/service_auth.hpp"
#include "services/keelhouse/internal/runtimeplane/service.hpp"
#include "services/keelhouse/internal/store/compliance_data_requests.hpp"
#include "services/keelhouse/internal/store/compliance_inbox.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"
#include "services/keelhouse/internal/store/runtimes.hpp"

namespace keelhouse::server {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMinKeyBytes = 32;
constexpr std::size_t kMaxHeaderBytes = 32768;
constexpr qor::Nanos kIdleTimeout = 120s;
// Handlers may block on the database: as many workers as pool connections.
constexpr int kPoolMaxConns = 20;

httpapi::Config APIConfig(const config::Config& cfg) {
  httpapi::Config c;
  c.allowed_origins = cfg.allowed_origins;
  c.local_development = cfg.local_development;
  c.invitation_ttl = cfg.invitation_ttl;
  c.device_code_ttl = cfg.device_code_ttl;
  c.access_token_ttl = cfg.access_token_ttl;
  c.refresh_token_ttl = cfg.refresh_token_ttl;
  c.request_timeout = cfg.request_timeout;
  c.max_owned_workspaces = static_cast<int>(cfg.max_owned_workspaces);
  c.max_members = static_cast<int>(cfg.max_members);
  c.runtime_environment =
      cfg.environment == "production" || cfg.environment == "staging" ? cfg.environment
                                                                      : "staging";
  c.platform_admin_identity_ids = cfg.platform_admin_identity_ids;
  c.claude_sub_proxy_url = cfg.claude_sub_proxy_url;
  c.claude_sub_proxy_api_key = cfg.claude_sub_proxy_api_key;
  c.claude_sub_proxy_admin_api_key = cfg.claude_sub_proxy_admin_api_key;
  c.codex_sub_proxy_url = cfg.codex_sub_proxy_url;
  c.codex_sub_proxy_api_key = cfg.codex_sub_proxy_api_key;
  c.codex_sub_proxy_admin_api_key = cfg.codex_sub_proxy_admin_api_key;
  c.subscription_proxy_workspace_id = cfg.subscription_proxy_workspace_id;
  c.subscription_proxy_agent_id = cfg.subscription_proxy_agent_id;
  c.subscription_proxy_workspace_shared = cfg.subscription_proxy_workspace_shared;
  return c;
}

}  // namespace

qor::Result<qor::pg::PoolConfig> APIPoolConfig(std::string_view database_url) {
  auto parsed = qor::pg::ParsePoolURL(database_url);
  if (!parsed) return qor::Fail(config::RedactError(parsed.error(), database_url));
  qor::pg::PoolConfig pool = std::move(*parsed);
  pool.options.max_conns = kPoolMaxConns;
  pool.options.min_conns = 2;
  pool.options.max_conn_lifetime = 1h;
  pool.options.max_conn_idle_time = 10min;
  return pool;
}

qor::Status Run(const qor::log::Logger& logger, const qor::config::Env& env) {
  // 1. The API runs only under the supervisor, which gives it its data directory. Nothing
  // else happens before this test.
  const std::string data_dir = env.Get("QOR_DATA_DIR", qor::config::Trim::kNone);
  if (data_dir.empty()) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "QOR internal API requires the native supervisor and QOR_DATA_DIR");
  }

  // The validation patterns of the record-only packages, compiled once at process start; one
  // that does not compile stops the process here.
  for (auto compile : {accounting::CompilePatterns, growth::CompilePatterns,
                       mediaprovider::CompilePatterns, outreachcontrol::CompilePatterns}) {
    if (qor::Status st = compile(); !st) return st;
  }

  // 2. The configuration, every violation at once.
  const config::Loaded loaded = config::Load(env);
  if (!loaded.status) return loaded.status;
  const config::Config& cfg = loaded.config;

  // 3. The process context, cancelled by SIGINT or SIGTERM; released last.
  auto signals = qor::proc::SignalContext::Create();
  if (!signals) return qor::Fail(signals.error());
  const qor::Ctx& ctx = (*signals)->ctx();

  // 4. The database pool with its fixed size and lifetimes; closed before the signals.
  auto pool_config = APIPoolConfig(cfg.database_url);
  if (!pool_config) return qor::Fail(pool_config.error());
  auto pool = qor::pg::Pool::Create(std::move(*pool_config));
  if (!pool) return qor::Fail(config::RedactError(pool.error(), cfg.database_url));

  // 5. The database answers within DATABASE_TIMEOUT.
  if (qor::Status st = (*pool)->Ping(ctx.WithTimeout(cfg.database_timeout)); !st) {
    return qor::Fail(config::RedactError(st.error(), cfg.database_url));
  }

  // 6. The schema, migrated once per file under the migration lock.
  if (qor::Status st = database::Migrate(ctx, **pool); !st) return st;

  // 7. The store and the collaboration repository over the one pool; the services built by
  // later steps take them.
  store::Postgres store(**pool);
  collaboration::Postgres collaboration_repository(**pool);

  // 8. The local accounts. The enrollment key is a run-time secret, read here and never
  // logged; empty refuses every registration.
  nativeauth::Service local_accounts(**pool, store,
                                     env.Get("QOR_ENROLLMENT_KEY", qor::config::Trim::kNone));

  // 9. The authenticator: device tokens from the store, everything else to the local accounts.
  auth::StoreUsers auth_users(store);
  auth::Authenticator authenticator(auth_users, local_accounts);

  // 10. The allowlist of agent runtime routes, from the table built into the program.
  auto agent_routes = agentproxy::NewDefaultRegistry();
  if (!agent_routes) return qor::Fail(agent_routes.error());

  // 11. The replay guard over the shared pool and the agent WebSocket ticket issuer; a short
  // key or a lifetime outside 1 ns to 1 minute is refused in every environment.
  agentproxy::PostgresReplayGuard ticket_replay_guard(**pool);
  auto agent_tickets = agentproxy::NewTicketIssuer(cfg.ws_ticket_signing_key, cfg.ws_ticket_ttl,
                                                   ticket_replay_guard);
  if (!agent_tickets) return qor::Fail(agent_tickets.error());

  // 12. The credential key ring of stored connector secrets, loaded once; a bad file stops
  // start-up.
  auto credential_keys = runtimeidentity::LoadAESGCMKeyring(cfg.connector_credential_keys_file);
  if (!credential_keys) return qor::Fail(credential_keys.error());

  // 13. The egress client of the OAuth flows; the proxy is required outside development.
  auto egress_client = egress::NewHTTPClient(cfg.egress_proxy_url, 20s,
                                             config::IsRelaxedEnvironment(cfg.environment)
                                                 ? egress::ProxyRule::kOptional
                                                 : egress::ProxyRule::kRequired);
  if (!egress_client) return qor::Fail(egress_client.error());

  // 14. The dynamic client registry over that client and the key ring, one OAuth exchanger
  // over the provider catalog (read again at every use), and the connector operations.
  store::OperationsRepository operations_repository(store);
  operations::KeyringCipher credential_cipher(*credential_keys);
  auto dynamic_clients =
      operations::HiggsfieldDynamicOAuthRegistry::NewHiggsfieldDynamicOAuthRegistry(
          &store.pool(), &credential_cipher, egress_client->get(), cfg.environment);
  if (!dynamic_clients) return qor::Fail(dynamic_clients.error());
  operations::FileOAuthExchanger oauth_exchanger;
  oauth_exchanger.Path = cfg.oauth_providers_file;
  oauth_exchanger.Client = egress_client->get();
  oauth_exchanger.DynamicClients = dynamic_clients->get();
  oauth_exchanger.DynamicRedirects = cfg.oauth_provider_redirects;
  auto connector_operations = operations::Service::NewService(
      &operations_repository, &credential_cipher, &oauth_exchanger,
      {.max_connections = static_cast<int>(cfg.max_connections),
       .oauth_ttl = 10min,
       .approval_ttl = 24h,
       .allowed_return_urls = cfg.oauth_return_urls,
       .provider_redirects = cfg.oauth_provider_redirects,
       .clock = nullptr});
  if (!connector_operations) return qor::Fail(connector_operations.error());

  // 15. Privacy compliance: the service over the store as repository and durable inbox, and
  // the inbox worker with every option at its default (it runs with the other loops).
  store::ComplianceInbox compliance_inbox(store);
  store::ComplianceRepository compliance_repository(store);
  auto compliance_service =
      compliance::Service::NewDurableService(&compliance_repository, &compliance_inbox);
  if (!compliance_service) return qor::Fail(compliance_service.error());
  (*compliance_service)->WithLogger(logger);
  auto compliance_worker = compliance::InboxWorker::NewInboxWorker(
      {.Repository = &compliance_inbox,
       .Processor = compliance_service->get(),
       .WorkerID = {},
       .Concurrency = 0,
       .PollInterval = {},
       .Lease = {},
       .CallTimeout = {},
       .Now = {},
       .Logger = &logger,
       .Random = {}});
  if (!compliance_worker) return qor::Fail(compliance_worker.error());

  // 17. The collaboration service, channels switched off before any request, with the
  // connector operations as its connector lifecycle, and the listener that wakes the
  // managed-state long polls. A connector logo that is empty or too large stops start-up here.
  if (qor::Status st = collaboration::InitConnectorCatalog(); !st) return st;
  collaboration::AgentBootstrapSources bootstrap_sources(collaboration_repository);
  // The agents' side of message creates and direct-message opens; declared before the
  // service, so they outlive it.
  collaboration::AgentMessageHooks agent_message_hooks;
  collaboration::AgentDMs agent_dms;
  auto collaboration_service = collaboration::Service::New(&collaboration_repository,
                                                           {connector_operations->get()});
  if (!collaboration_service) return qor::Fail(collaboration_service.error());
  (*collaboration_service)->DisableChannels();
  // The bootstrap's agents, sessions and connector installations come from the same
  // repository; the managed-state snapshots ask the service's own installation access.
  (*collaboration_service)->ConfigureBootstrapSources(&bootstrap_sources);
  // A person's message to an agent queues its reply; naming agents summons them.
  (*collaboration_service)->ConfigureMessageAgentHooks(&agent_message_hooks);
  (*collaboration_service)->ConfigureAgentDMs(&agent_dms);
  collaboration::ServiceConnectorAccess connector_access(**collaboration_service);
  (*collaboration_service)->ConfigureManagedState({.connectors = &connector_access, .retry = {}});
  // The background tasks start here with the managed-state listener. The set is declared
  // after everything its tasks use, so it is cancelled and joined before those go.
  BackgroundLoops loops(ctx, logger);
  loops.Start("managed state listener", [&](const qor::Ctx& task_ctx) {
    qor::Status st = (*collaboration_service)->RunManagedNotifications(task_ctx);
    if (!st && !task_ctx.Done()) {
      logger.Error("managed state listener stopped", {{"error", st.error()}});
    }
  });

  // 18. File storage: the local object store under the data directory signs the uploads and
  // inspects the objects; the upload intents live in the database.
  auto object_store = filestorage::NewNativeAdapter(
      (std::filesystem::path(data_dir) / "files").string(), cfg.app_public_url,
      cfg.ws_ticket_signing_key);
  if (!object_store) return qor::Fail(object_store.error());
  auto upload_intents = filestorage::NewPostgres(pool->get());
  if (!upload_intents) return qor::Fail(upload_intents.error());
  auto file_storage = filestorage::NewService(
      {.bucket = std::string(filestorage::kLocalBucket),
       .allowed_content_types = cfg.file_storage_content_types,
       .maximum_size_bytes = cfg.file_storage_maximum_size_bytes,
       .intent_ttl = cfg.file_storage_intent_ttl,
       .clock = nullptr,
       .generate_id = {}},
      upload_intents->get(), object_store->get(), object_store->get());
  if (!file_storage) return qor::Fail(file_storage.error());

  // 20. Client capabilities: the store over the pool, the token issuer with its own copy of
  // the key (a short key is refused in every environment), and the service with the
  // collaboration service as its authorizer.
  auto capability_store = clientcapabilities::NewPostgres(pool->get());
  if (!capability_store) return qor::Fail(capability_store.error());
  auto capability_tokens = clientcapabilities::NewTokenIssuer(cfg.client_capability_token_key,
                                                              cfg.client_capability_token_ttl);
  if (!capability_tokens) return qor::Fail(capability_tokens.error());
  clientcapabilities::CollaborationAuthorizer capability_authorizer(**collaboration_service);
  auto client_capabilities = clientcapabilities::NewService(
      capability_store->get(), &capability_authorizer, capability_tokens->get());
  if (!client_capabilities) return qor::Fail(client_capabilities.error());
  // Computers: the registry over the same pool and the service with its own copy of the same
  // key (its tickets carry a label of their own); the HTTP server installs its agent session
  // check as the service's hook.
  auto computer_store = computers::NewPostgres(pool->get());
  if (!computer_store) return qor::Fail(computer_store.error());
  auto computer_service = computers::NewService(computer_store->get(), &capability_authorizer);
  if (!computer_service) return qor::Fail(computer_service.error());
  (*computer_service)->WithSigningKey(cfg.client_capability_token_key);

  // 22. The local workspace runtimes: an empty table, filled by the first pass.
  nativehost::Workspaces workspace_runtimes;

  // 21-23. The agent runtime store (a stopped workspace stops its agents), the local agent
  // runtimes started through this program's sandbox mode, and the agent runtime service. The
  // runtimes are declared after the pool, so they are stopped before it closes.
  agentruntimeplane::Postgres agent_runtime_store(**pool);
  agent_runtime_store.WithLocalWorkspaceLifecycle();
  nativehost::RepositoryIntents agent_intents(agent_runtime_store);
  nativehost::AgentsOptions agents_options;
  agents_options.Root = data_dir;
  agents_options.Python = env.Get("QOR_RUNTIME_PYTHON", qor::config::Trim::kNone);
  agents_options.Sidecar = env.Get("QOR_RUNTIME_SIDECAR", qor::config::Trim::kNone);
  agents_options.Gateway = cfg.portlatch_url;
  agents_options.Bundle = env.Get("QOR_BUNDLE_DIR", qor::config::Trim::kNone);
  agents_options.Key = cfg.harrow_token_key;
  agents_options.Repository = &agent_intents;
  auto agent_runtimes = nativehost::Agents::New(std::move(agents_options));
  if (!agent_runtimes) return qor::Fail(agent_runtimes.error());
  agentruntimeplane::Service agent_runtime_service(agent_runtime_store, **agent_runtimes);

  // 24. Actor contexts of agent runs: a short key is refused in every environment.
  auto run_actors = agentproxy::NewActorContextIssuer(cfg.harrow_token_key, 1h);
  if (!run_actors) return qor::Fail(run_actors.error());

  // 25. The run dispatcher over the local agent runtimes and the collaboration repository,
  // with its own HTTP client; the service stops and gates runs through it.
  collaboration::PostgresAgentRunRuntime agent_run_runtime(collaboration_repository);
  auto run_dispatcher = collaboration::NewRuntimeAgentRunDispatcher(
      agent_runtimes->get(), run_actors->get(), &agent_run_runtime, nullptr, logger);
  if (!run_dispatcher) return qor::Fail(run_dispatcher.error());
  (*collaboration_service)->ConfigureAgentRunDispatcher(run_dispatcher->get());

  // 26. The run-queue engine; a newly queued run wakes a worker at once.
  collaboration::PostgresAgentScheduleRuns agent_schedule_runs(collaboration_repository);
  auto run_queue =
      collaboration::NewAgentScheduleEngine(&agent_schedule_runs, run_dispatcher->get());
  if (qor::Status st = (*collaboration_service)->ConfigureAgentRunWakeup(
          [engine = run_queue.get()] { engine->Wake(); });
      !st) {
    return st;
  }

  // 27. The workspace runtime service over the store and the local workspace runtimes; the
  // HTTP server does not get it.
  store::RuntimePlaneRepository workspace_runtime_repository(store);
  runtimeplane::Service workspace_runtime_service(workspace_runtime_repository,
                                                  workspace_runtimes);

  // 28. Platform administration over the store, with the runtime capacity it reports against.
  admin::StoreRepository admin_repository(store);
  auto administration = admin::Service::NewService(
      admin_repository, {.max_active_runtimes = static_cast<int>(cfg.runtime_capacity_limit),
                         .storage_pool_gib = static_cast<int>(cfg.runtime_storage_pool_gib),
                         .storage_high_water_percent =
                             static_cast<int>(cfg.runtime_storage_high_water)});
  if (!administration) return qor::Fail(administration.error());

  // 29. The invitation sender, only with an e-mail API key; otherwise invitations are not
  // mailed.
  std::unique_ptr<mailer::InvitationSender> invitation_sender;
  if (!cfg.resend_api_key.empty()) {
    auto resend = mailer::NewResend(cfg.resend_api_key, cfg.invitation_from, cfg.app_public_url,
                                    cfg.egress_proxy_url);
    if (!resend) return qor::Fail(resend.error());
    invitation_sender = std::move(*resend);
  }

  // 30. Workload-token introspection: the store as repository, the local agent runtimes as
  // token and binding verifier; the routes see it through the API's adapter.
  store::RuntimeIdentityRepository runtime_identity_repository(store);
  auto runtime_identity = runtimeidentity::NewRuntimeIdentityService(
      &runtime_identity_repository, agent_runtimes->get(), cfg.workspace_runtime_service_account,
      cfg.workspace_namespace_prefix, agent_runtimes->get());
  if (!runtime_identity) return qor::Fail(runtime_identity.error());
  httpapi::RuntimeIdentity api_runtime_identity(*runtime_identity);

  // 32. The service tokens of portlatch and tidewire: each its file, read on every use, or
  // the fixed value.
  auto portlatch_token = !cfg.connector_service_token_file.empty()
                             ? runtimeidentity::FileSecretSource(cfg.connector_service_token_file)
                             : runtimeidentity::StaticSecretSource(cfg.connector_service_token);
  auto tidewire_token =
      !cfg.collaboration_service_token_file.empty()
          ? runtimeidentity::FileSecretSource(cfg.collaboration_service_token_file)
          : runtimeidentity::StaticSecretSource(cfg.collaboration_service_token);

  // 33. The tidewire bridge: grant routes, the realtime callback and socket, revocations.
  auto tidewire = httpapi::NewTidewireProxy(cfg.tidewire_url, cfg.document_collaboration_url,
                                            tidewire_token, nullptr, cfg.local_development);
  if (!tidewire) return qor::Fail(tidewire.error());

  // 34. The realtime revocation worker, with the tidewire bridge as its notifier. The loops
  // it will run on are stopped before it goes.
  collaboration::PostgresRealtimeRevocations revocation_outbox(collaboration_repository);
  auto revocation_worker = collaboration::NewRealtimeRevocationWorker(
      &revocation_outbox, tidewire->get(), "keelhouse-" + std::to_string(::getpid()));
  if (!revocation_worker) return qor::Fail(revocation_worker.error());
  struct StopFirst {
    BackgroundLoops& loops;
    ~StopFirst() { loops.Stop(); }
  } stop_loops_before_worker{loops};

  // 35. The service authenticator of the internal routes: portlatch alone.
  auto service_auth = runtimeidentity::NewScopedServiceAuthenticator(
      {{std::string(runtimeidentity::kRolePortlatch), portlatch_token}});
  if (!service_auth) return qor::Fail(service_auth.error());

  // 36. The agent runtime routes see the plane and the collaboration model's access decision
  // through the API's adapters.
  httpapi::AgentRuntimePlane api_agent_runtimes(agent_runtime_service);
  httpapi::CollaborationAgentRuntimeAuthorizer api_agent_runtime_authorizer(
      **collaboration_service);

  // 36. The HTTP API over the store and the authenticator, with the services built above.
  httpapi::PostgresStore api_store(store);
  httpapi::Server api(api_store, authenticator, logger, APIConfig(cfg));
  api.WithRuntimeIdentity(*service_auth);
  api.WithAgentRoutes(*agent_routes);
  api.WithAgentTickets(**agent_tickets);
  api.WithWorkloadIntrospector(api_runtime_identity);
  api.WithRuntimeIdentityReadiness(api_runtime_identity);
  api.WithAdmin(*administration);
  api.WithCollaboration(**collaboration_service);
  api.WithFileStorage(**file_storage);
  api.WithTidewire(**tidewire);
  api.WithOperations(**connector_operations);
  api.WithCompliance(**compliance_service);
  api.WithAgentRuntimes(api_agent_runtimes, api_agent_runtime_authorizer);
  api.WithClientCapabilities(**client_capabilities);
  (*computer_service)
      ->WithAgentAuthorizer([&api](const qor::Ctx& ctx, const computers::Claims& claims,
                                   const computers::Computer& computer) {
        return api.authorizeComputerSession(ctx, claims, computer);
      });
  api.WithComputers(**computer_service);
  if (invitation_sender) api.WithInvitationSender(*invitation_sender);

  // 36. The agent proxy over the local agent runtimes with HARROW_TOKEN_KEY as its one
  // actor-context key; the legacy automation transfer reaches runtimes through its Call, the
  // HTTP server's agent routes through ServeAs. The loops stop before both go.
  auto agent_proxy = agentproxy::NewProxy(agent_runtimes->get(), logger, {cfg.harrow_token_key});
  if (!agent_proxy) return qor::Fail(agent_proxy.error());
  collaboration::ProxyAutomationRuntime automation_runtime(**agent_proxy);
  api.WithAgentRuntimeProxy(**agent_proxy);
  httpapi::ProxyActorContexts proxy_actor_contexts(**agent_proxy);
  api.WithAgentProxy(proxy_actor_contexts);
  StopFirst stop_loops_before_proxy{loops};
  // Agent event deliveries reach runtimes through the proxy on threads of their own.
  struct StopIngressFirst {
    httpapi::Server& api;
    ~StopIngressFirst() { api.StopEventIngress(); }
  } stop_ingress_before_proxy{api};

  // 37. The background loops whose services exist: agent runtime reconciliation and
  // autoscaling, then workspace runtime reconciliation, the expired commerce install purge and
  // the legacy automation transfer.
  StartAgentRuntimeLoops(loops, agent_runtime_service, qor::DefaultClock());
  StartWorkspaceRuntimeLoop(loops, workspace_runtime_service);
  StartShopifyInstallPurge(loops, **connector_operations, cfg.maintenance_scheduler_tick);
  StartLegacyAutomationTransfer(loops, **collaboration_service, automation_runtime);
  StartIdempotencyPurge(loops, collaboration_repository);
  StartAgentRunWorkers(loops, *run_queue, qor::DefaultClock());
  StartRealtimeRevocationWorker(loops, *revocation_worker);
  loops.Start("compliance inbox worker",
              [&worker = **compliance_worker](const qor::Ctx& task_ctx) { worker.Run(task_ctx); });

  // 38. Single-machine operation: the server manages workspaces, a deleted workspace's
  // agent runtimes stop, and the local accounts bind OAuth continuations.
  api.WithServerManagedWorkspaces();
  api.WithWorkspaceShutdown(
      [&runtimes = **agent_runtimes](std::string_view ws) { runtimes.StopWorkspace(ws); });
  httpapi::NativeAccounts native_accounts(local_accounts);
  api.WithNativeOAuthBinder(native_accounts);

  // 39. The API handler.
  qor::net::Handler api_handler = api.Handler();

  // 40. The local accounts see every request first; then the signed upload route; the rest
  // goes to the API.
  qor::net::Handler handler = local_accounts.Handler((*object_store)->Handler(api_handler));

  // 41. The HTTP server of the API, then the listener.
  qor::net::ServerOptions options;
  options.address = cfg.http_addr;
  options.worker_threads = kPoolMaxConns;
  options.max_header_bytes = kMaxHeaderBytes;
  options.read_header_timeout = cfg.read_header_timeout;
  options.idle_timeout = kIdleTimeout;
  api.ConfigureListener(options);
  // Upload bodies are streamed by the object store itself, under its own stall limit.
  options.body_limit_for = [&api, fallback = options.body_limit](const qor::net::Request& req) {
    return filestorage::NativeAdapter::BodyLimitFor(req, api.BodyLimitFor(req, fallback));
  };
  options.on_error = [logger](const qor::Error& err) {
    logger.Error("http server error", {{"error", err}});
  };
  logger.Info("keelhouse listening",
              {{"address", cfg.http_addr}, {"environment", cfg.environment}});
  auto server = qor::net::Server::Listen(std::move(options), std::move(handler));
  if (!server) return qor::Fail(server.error());
  (*server)->Start();

  // 42. Serve until a signal, then shut down gracefully under a fresh SHUTDOWN_TIMEOUT; a
  // listener that stops on its own ends the run with its error instead. The server goes
  // first, then the pool, then signal delivery (reverse order of building).
  if (qor::Status served = (*server)->Wait(ctx); !served) return served;
  return (*server)->Shutdown(cfg.shutdown_timeout);
}

}  // namespace keelhouse::server
