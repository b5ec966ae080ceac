// The agent proxy's ServeAs mounted on a libs/net server, every request passed to one runtime,
// for the agent-proxy benchmark.
//   qor_bench_agent_proxy --runtime http://127.0.0.1:PORT --token TOKEN [--listen 127.0.0.1:0]
//                         [--workers 4]
// Prints "listening <address>" once bound; stops gracefully on SIGINT or SIGTERM.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "libs/net/server.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"

namespace {

namespace ap = keelhouse::agentproxy;

// The fixed workspace and agent that every request is served as; ServeAs receives these same
// values whatever the incoming request says, so the runtime only ever sees one caller identity.
constexpr std::string_view kWorkspace = "6f1c2a4e-8b3d-4c5e-9f00-112233445566";
constexpr std::string_view kAgent = "bench-agent";

// Resolver that ignores the workspace and agent it is asked about and answers every lookup with
// one target built from the --runtime and --token flags.
class OneRuntime : public ap::TargetResolver {
 public:
  OneRuntime(std::string url, std::string token)
      : target_{.url = std::move(url),
                .token = std::move(token),
                .agent_id = std::string(kAgent),
                .token_generation = 1,
                .service_account = "qor-agent-bench-agent",
                .service_account_uid = "0b7e4c2a-5d1f-4e3a-9c8b-7a6f5e4d3c2b"} {}
  // Hands back target_ for any arguments, so resolution never fails and does no lookup work during
  // the benchmark.
  qor::Result<ap::Target> Resolve(const qor::Ctx&, std::string_view, std::string_view) override {
    return target_;
  }

 private:
  ap::Target target_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string runtime;
  std::string token;
  int workers = 4;
  // Flags are read as name/value pairs, so a trailing flag with no value is silently skipped by
  // the i + 1 < argc test; std::stoi throws on a non-numeric --workers.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--listen") {
      listen = argv[i + 1];
    } else if (flag == "--runtime") {
      runtime = argv[i + 1];
    } else if (flag == "--token") {
      token = argv[i + 1];
    } else if (flag == "--workers") {
      workers = std::stoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (runtime.empty() || token.empty()) {
    std::fprintf(stderr, "--runtime and --token are required\n");
    return 2;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // SIGINT and SIGTERM are blocked before any server thread exists, so every thread inherits the
  // mask and only the sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  OneRuntime resolver(runtime, token);
  auto proxy = ap::NewProxy(&resolver, qor::log::Logger(), {std::string(32, 'k')});
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().Message().c_str());
    return 1;
  }
  const std::string handle = ap::AgentHandle(kAgent);
  qor::net::ServerOptions options;
  options.address = listen;
  options.worker_threads = workers;
  // The handler captures proxy and handle by reference; both outlive the server because main
  // blocks in sigwait until Shutdown returns.
  auto server = qor::net::Server::Listen(std::move(options), [&](qor::net::Request& req) {
    return (*proxy)->ServeAs(req, kWorkspace, kAgent, req.path, handle, "bench-user", "member");
  });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  (*server)->Start();
  std::printf("listening %s\n", (*server)->address().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  // Shutdown gets ten seconds to drain; if it fails the process exits with 1.
  auto done = (*server)->Shutdown(std::chrono::seconds(10));
  return done ? 0 : 1;
}
