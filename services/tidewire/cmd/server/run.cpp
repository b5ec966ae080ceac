#include "services/tidewire/cmd/server/run.hpp"

#include <cstdlib>
#include <memory>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/net/server.hpp"
#include "libs/pg/pool.hpp"
#include "libs/proc/proc.hpp"
#include "libs/proc/signals.hpp"
#include "services/tidewire/cmd/server/broker.hpp"
#include "services/tidewire/internal/authz/authz.hpp"
#include "services/tidewire/internal/bus/nats_bus.hpp"
#include "services/tidewire/internal/capability_introspection/capability_introspection.hpp"
#include "services/tidewire/internal/config/config.hpp"
#include "services/tidewire/internal/grants/control.hpp"
#include "services/tidewire/internal/postgres/store.hpp"
#include "services/tidewire/internal/server/server.hpp"

namespace tidewire::cmd {
namespace {

using namespace std::chrono_literals;

constexpr qor::Nanos kShutdownTimeout = 15s;

}  // namespace

int Run(const qor::log::Logger& logger, std::string_view native_server) {
  // Every failed step is logged once and ends the process at once with status 1; a running
  // broker child dies with the process (its parent-death signal), so only its directory
  // needs removing here, and one that has ended is reaped.
  std::unique_ptr<EmbeddedBroker> broker;
  auto fail = [&](std::string_view msg, std::optional<qor::Error> error = std::nullopt) {
    if (error) {
      logger.Error(msg, {{"error", *error}});
    } else {
      logger.Error(msg);
    }
    if (broker) {
      if (broker->Exited()) {
        broker->Stop();
      } else {
        broker->RemoveDirectory();
      }
    }
    std::_Exit(1);
    return 1;
  };

  // 2. The configuration: the first violation stops start-up.
  auto cfg = config::LoadConfig();
  if (!cfg) return fail("invalid tidewire configuration", cfg.error());

  // 3. The stop-signal context, before any thread exists so that all of them inherit the
  // blocked signals.
  auto signals = qor::proc::SignalContext::Create();
  if (!signals) return fail("tidewire initialization failed", signals.error());
  const qor::Ctx& stop = (*signals)->ctx();

  // 4. The database pool and the one store over it.
  auto pool_config = qor::pg::ParsePoolURL(cfg->database_url);
  if (!pool_config) return fail("invalid database configuration", pool_config.error());
  pool_config->options.max_conns = cfg->max_database_connections;
  pool_config->options.application_name = "qor-tidewire";
  auto pool = qor::pg::Pool::Create(std::move(*pool_config));
  if (!pool) return fail("database unavailable", pool.error());
  if (qor::Status s = (*pool)->Ping(stop); !s) return fail("database readiness failed", s.error());
  postgres::PostgresStore store(**pool, logger);

  // 5. The embedded broker of a single-machine installation.
  qor::proc::Spawner spawner;
  if (native_server == "true") {
    auto local = ParseLocalNATS(cfg->nats_url);
    if (!local) {
      return fail(local.error() == LocalNATSRefusal::kInvalidAddress
                      ? "invalid local NATS address"
                      : "NATS must be local and authenticated");
    }
    const char* path = std::getenv("PATH");
    auto started = StartBroker(spawner, *local,
                               BrokerOptions{.executable = FindNATSServer(path ? path : ""),
                                             .temp_root = {}});
    if (!started) return fail("native event bus unavailable");
    broker = std::move(*started);
    if (!broker->WaitReady(5s)) return fail("native event bus not ready");
  }

  // 6. The bus client.
  auto bus = bus::NewNATSBus(cfg->nats_url, "qor-tidewire");
  if (!bus) return fail("NATS unavailable", bus.error());

  // 7. The outbound clients, each with an HTTP client of its own.
  auto authorizer = authz::NewHTTPAuthorizer(cfg->authorization_url, cfg->internal_service_token);
  if (!authorizer) return fail("authorization client unavailable", authorizer.error());
  auto introspector = capability_introspection::NewHTTPClientCapabilityIntrospector(
      cfg->client_capabilities_control_url, cfg->internal_service_token);
  if (!introspector) return fail("client capability control unavailable", introspector.error());
  auto media = grants::NewHTTPLiveKitControl(cfg->livekit_control_url, cfg->livekit_api_key,
                                             cfg->livekit_secret);
  if (!media) return fail("LiveKit control unavailable", media.error());
  auto documents =
      grants::NewHTTPDocumentControl(cfg->hocuspocus_control_url, cfg->hocuspocus_control_token);
  if (!documents) return fail("Hocuspocus control unavailable", documents.error());

  // 8. The server.
  server::ServerOptions options;
  options.internal_service_token = cfg->internal_service_token;
  options.authorizer = authorizer->get();
  options.events = &store;
  options.replay = &store;
  options.bus = bus->get();
  options.ticket_signing_key = cfg->ticket_signing_key;
  options.document_signing_key = cfg->document_signing_key;
  options.livekit_api_key = cfg->livekit_api_key;
  options.livekit_secret = cfg->livekit_secret;
  options.livekit_public_url = cfg->livekit_public_url;
  options.media_control = media->get();
  options.document_control = documents->get();
  options.allowed_origins = cfg->allowed_origins;
  options.logger = logger;
  options.client_capabilities = introspector->get();
  auto server = server::NewServer(std::move(options));
  if (!server) return fail("tidewire initialization failed", server.error());

  // 9. Subscriptions and workers.
  if (qor::Status s = (*server)->Start(); !s) return fail("tidewire subscriptions failed", s.error());

  // 10. The HTTP server.
  qor::net::ServerOptions http;
  http.address = cfg->http_address;
  http.read_header_timeout = 5s;
  http.read_timeout = 15s;
  http.write_timeout = 30s;
  http.idle_timeout = 90s;
  const server::Server& gateway = **server;
  http.body_limit_for = [&gateway](const qor::net::Request& req) {
    return gateway.BodyLimitFor(req);
  };
  http.on_error = [&logger](const qor::Error& e) {
    logger.Error("http request failed", {{"error", e}});
  };

  // 12. The listener opens right after this line; a failure to bind is a stop of the
  // listener like any other.
  logger.Info("tidewire listening", {{"address", cfg->http_address}});
  auto listener = qor::net::Server::Listen(
      std::move(http), [&gateway](qor::net::Request& req) { return gateway.ServeHTTP(req); });
  if (!listener) return fail("tidewire stopped unexpectedly", listener.error());
  (*listener)->Start();

  // 11 and 13. Serve until a stop signal. The broker stands for one running inside this
  // process, so its exit ends serving as a failure, like a listener that stops on its own.
  auto [serving, end_serving] = stop.WithCancel();
  if (broker) broker->WatchExit([end = end_serving](const qor::proc::ExitStatus&) { end(); });
  if (qor::Status served = (*listener)->Wait(serving); !served) {
    return fail("tidewire stopped unexpectedly", served.error());
  }
  if (auto exit = broker ? broker->Exited() : std::nullopt) {
    return fail("tidewire stopped unexpectedly",
                qor::Error(qor::ErrorKind::kUnavailable,
                           qor::StrCat("native event bus stopped: ", exit->Text())));
  }
  // The graceful shutdown runs beside the clean-up, bounded on its own.
  std::thread shutdown([&listener] { (void)(*listener)->Shutdown(kShutdownTimeout); });
  (void)(*server)->Close();
  if (broker) broker->Stop();
  shutdown.join();
  // Sockets taken over from the listener run on its threads: they end before it goes.
  (*server)->shutdownRealtime();
  if (auto* computers = (*server)->computers(); computers != nullptr) computers->shutdown();
  listener->reset();
  server->reset();
  (*pool)->Close();
  signals->reset();
  return 0;
}

}  // namespace tidewire::cmd
