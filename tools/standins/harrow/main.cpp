// harrow-standin: serves the agent runtime's stand-in (see harrow.hpp) on 127.0.0.1 at
// HARROW_HTTP_PORT (0 picks a free port) behind HARROW_HTTP_TOKEN, both from the environment.
// Serves until SIGINT or SIGTERM; a missing setting stops it with status 1.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "libs/log/log.hpp"
#include "libs/net/server.hpp"
#include "tools/standins/harrow/harrow.hpp"

int main() {
  qor::log::Logger logger;
  const char* port = std::getenv("HARROW_HTTP_PORT");
  const char* token = std::getenv("HARROW_HTTP_TOKEN");
  if (port == nullptr || *port == '\0' || token == nullptr || *token == '\0') {
    logger.Error("harrow stand-in needs HARROW_HTTP_PORT and HARROW_HTTP_TOKEN");
    return 1;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto standin = std::make_unique<qor::harrow::Standin>(token);
  qor::net::ServerOptions options;
  options.address = std::string("127.0.0.1:") + port;
  options.worker_threads = 8;
  options.read_header_timeout = std::chrono::seconds(10);
  options.body_limit = {8 << 20, qor::net::OverLimit::kReply413};
  auto server = qor::net::Server::Listen(
      options, [&standin](qor::net::Request& req) { return standin->Serve(req); });
  if (!server) {
    logger.Error("harrow stand-in listener failed", {{"error", server.error()}});
    return 1;
  }
  (*server)->Start();
  logger.Info("harrow stand-in listening", {{"address", (*server)->address()}});
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  (void)(*server)->Shutdown(std::chrono::seconds(5));
  return 0;
}
