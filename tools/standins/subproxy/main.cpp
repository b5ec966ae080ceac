// subproxy-standin: serves the subscription proxy stand-in (see subproxy.hpp) on 127.0.0.1
// at SUBPROXY_HTTP_PORT (0 picks a free port) with the keys SUBPROXY_ADMIN_KEY and
// SUBPROXY_API_KEY from the environment; "--shape claude" or "--shape codex" picks the shape.
// Serves until SIGINT or SIGTERM; a missing setting stops it with status 1 (2 for bad flags).
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "libs/log/log.hpp"
#include "libs/net/server.hpp"
#include "libs/proc/signals.hpp"
#include "tools/standins/subproxy/subproxy.hpp"

int main(int argc, char** argv) {
  qor::log::Logger logger;
  if (argc != 3 || std::string_view(argv[1]) != "--shape" ||
      (std::string_view(argv[2]) != "claude" && std::string_view(argv[2]) != "codex")) {
    logger.Error("subproxy stand-in takes --shape claude|codex");
    return 2;
  }
  const char* port = std::getenv("SUBPROXY_HTTP_PORT");
  const char* admin = std::getenv("SUBPROXY_ADMIN_KEY");
  const char* api = std::getenv("SUBPROXY_API_KEY");
  if (port == nullptr || *port == '\0' || admin == nullptr || api == nullptr || *api == '\0') {
    logger.Error("subproxy stand-in needs SUBPROXY_HTTP_PORT, SUBPROXY_ADMIN_KEY and SUBPROXY_API_KEY");
    return 1;
  }
  auto signals = qor::proc::SignalContext::Create();
  if (!signals) {
    logger.Error("subproxy stand-in signals failed", {{"error", signals.error()}});
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  const auto shape = std::string_view(argv[2]) == "codex" ? qor::subproxy::Shape::kCodex
                                                          : qor::subproxy::Shape::kClaude;
  auto standin = std::make_unique<qor::subproxy::Standin>(shape, admin, api);
  qor::net::ServerOptions options;
  options.address = std::string("127.0.0.1:") + port;
  options.worker_threads = 4;
  options.read_header_timeout = std::chrono::seconds(10);
  auto server = qor::net::Server::Listen(
      options, [&standin](qor::net::Request& req) { return standin->Serve(req); });
  if (!server) {
    logger.Error("subproxy stand-in listener failed", {{"error", server.error()}});
    return 1;
  }
  (*server)->Start();
  logger.Info("subproxy stand-in listening", {{"address", (*server)->address()}});
  (*signals)->Wait();
  (void)(*server)->Shutdown(std::chrono::seconds(5));
  return 0;
}
