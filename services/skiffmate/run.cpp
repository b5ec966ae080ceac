/*
 * Starts the skiffmate process from its environment. Run checks the required variables and a
 * loopback listen address, builds the portlatch client and the proxy Server, wraps the proxy in
 * the shared-token gate, then serves until SIGINT or SIGTERM. CheckEndpoint is the probe side: it
 * calls /healthz or /readyz on the same listen address. StopCode maps Run's error to the code main
 * logs. Env lets tests supply variables without touching the process environment.
 */
#include "services/skiffmate/run.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdlib>

#include "libs/base/strcat.hpp"
#include "libs/net/client.hpp"
#include "libs/net/server.hpp"
#include "services/skiffmate/server.hpp"

namespace skiffmate {
namespace {

using namespace std::chrono_literals;
using qor::ErrorKind;
using qor::Fail;

// StopCode matches this sentinel with Is. It is the only stop error with a code of its own.
const qor::Sentinel kErrSidecarTokenRequired{ErrorKind::kInvalidArgument,
                                             "QOR_SIDECAR_AUTH_TOKEN is required"};

std::string ListenAddress(const Env& env) {
  auto v = env("SKIFFMATE_LISTEN_ADDR");
  return v ? *v : std::string(kDefaultListenAddr);
}

}  // namespace

Env ProcessEnv() {
  // An empty value counts as unset, so setting SKIFFMATE_LISTEN_ADDR to nothing falls back to the
  // default address.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
}

std::string_view StopCode(const qor::Error& error) {
  return error.Is(kErrSidecarTokenRequired) ? "sidecar_token_required"
                                            : "startup_or_runtime_failure";
}

qor::Status CheckEndpoint(const Env& env, std::string_view endpoint) {
  const std::string address = ListenAddress(env);
  // A probe refuses a non-loopback address before connecting anywhere.
  if (auto st = ValidateLoopbackListenAddress(address); !st) return st;
  qor::net::ClientOptions opts;
  opts.timeout = 2s;
  auto client = qor::net::Client::Create(opts);
  if (!client) return Fail(client.error());
  qor::net::ClientRequest req;
  req.url = qor::StrCat("http://", address, endpoint);
  auto res = (*client)->Do(qor::Ctx::Background(), req);
  // A transport error and a non-200 status both become one unavailable error, and main turns that
  // into exit 1.
  if (!res || res->status() != 200) {
    return Fail(ErrorKind::kUnavailable, "sidecar probe endpoint is unavailable");
  }
  return qor::Ok();
}

qor::Status Run(const Env& env, const std::shared_ptr<qor::log::Logger>& logger,
                const std::function<void(const std::string&)>& on_listening) {
  // 1. The upstream and the token file are required.
  auto portlatch_url = env("PORTLATCH_URL");
  auto token_file = env("WORKSPACE_TOKEN_FILE");
  if (!portlatch_url || !token_file) {
    return Fail(ErrorKind::kInvalidArgument,
                "PORTLATCH_URL and WORKSPACE_TOKEN_FILE are required");
  }
  // 2. Loopback listener only.
  const std::string address = ListenAddress(env);
  if (auto st = ValidateLoopbackListenAddress(address); !st) return st;

  // 3. The client towards portlatch: no overall timeout, since replies may stream.
  qor::net::ClientOptions copts;
  copts.connect_timeout = 5s;
  copts.tcp_keepalive = 30s;
  copts.tls_handshake_timeout = 5s;
  // The header timeout limits only the wait for the reply head. A streamed body after it is
  // governed by idle time.
  copts.response_header_timeout = 65s;
  copts.idle_timeout = 90s;
  copts.max_idle_connections = 20;
  copts.max_idle_per_host = 20;
  copts.http2 = true;
  auto client = qor::net::Client::Create(copts);
  if (!client) return Fail(client.error());

  // 4. The proxy itself.
  ServerOptions sopts;
  sopts.portlatch_url = *portlatch_url;
  sopts.tokens = std::make_shared<ProjectedFileTokenSource>(*token_file);
  sopts.http_client = std::make_shared<ClientDoer>(std::move(*client));
  sopts.logger = logger;
  // Zero makes NewServer use kDefaultMaxBody.
  sopts.max_request = 0;
  auto proxy = Server::NewServer(std::move(sopts));
  if (!proxy) return Fail(proxy.error());

  // 5. The shared-token gate. Without a token any local process could speak as the agent,
  //    so a missing token stops the start instead of switching the gate off.
  auto gate_token = env("QOR_SIDECAR_AUTH_TOKEN");
  // This check runs after NewServer, so an invalid portlatch URL is reported as a generic failure
  // even when the token is also missing.
  if (!gate_token) return Fail(kErrSidecarTokenRequired);
  // Shared ownership keeps the Server alive in every copy of the handler the listener makes.
  std::shared_ptr<const Server> shared_proxy = std::move(*proxy);
  qor::net::Handler handler =
      TokenGate(*gate_token, [shared_proxy](qor::net::Request& req) {
        return shared_proxy->ServeHTTP(req);
      });

  // 6. The listener, with signals taken by this thread alone.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking before the listener exists means threads created afterwards inherit the mask, so
  // SIGINT and SIGTERM stay pending for sigwait below and never kill the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qor::net::ServerOptions hopts;
  hopts.address = address;
  hopts.network_threads = 1;
  hopts.worker_threads = 16;
  hopts.read_header_timeout = 5s;
  hopts.idle_timeout = 120s;
  hopts.max_header_bytes = 32768;
  // Over-limit bodies still reach the handler, which answers 413 through req.body_too_large.
  hopts.body_limit = {static_cast<std::size_t>(kDefaultMaxBody),
                      qor::net::OverLimit::kCallHandler};
  auto server = qor::net::Server::Listen(std::move(hopts), std::move(handler));
  if (!server) return Fail(server.error());
  // The end-to-end test waits for this line before probing.
  logger->Info("skiffmate_listening", {{"address", address}});
  (*server)->Start();
  if (on_listening) on_listening((*server)->address());

  // 7. Serve until a signal; the shutdown gives open streams up to 15 s.
  int sig = 0;
  // sigwait returns nonzero only on error, and the loop simply waits again.
  while (sigwait(&signals, &sig) != 0) {
  }
  (void)(*server)->Shutdown(15s);
  return qor::Ok();
}

}  // namespace skiffmate
