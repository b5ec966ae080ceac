// harrow-standin: serves the agent runtime's stand-in (see harrow.hpp) on 127.0.0.1 at
// HARROW_HTTP_PORT (0 picks a free port) behind HARROW_HTTP_TOKEN, both from the environment.
// Serves until SIGINT or SIGTERM; a missing setting stops it with status 1. Standing where a
// bundle's interpreter goes, it takes "-m qor_agent_runtime" and reads its start-up faults
// from harrow-standin.json in the bundle (the parent of QOR_NATIVE_TOOLCHAIN_PATH). Every
// second it runs the scheduled tasks that came due, posting through the skiffmate at
// QOR_SIDECAR_ORIGIN with QOR_SIDECAR_AUTH_TOKEN.
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "libs/log/log.hpp"
#include "libs/net/server.hpp"
#include "libs/proc/signals.hpp"
#include "tools/standins/harrow/harrow.hpp"

namespace {

qor::harrow::StartupFaults BundleFaults() {
  const char* toolchain = std::getenv("QOR_NATIVE_TOOLCHAIN_PATH");
  if (toolchain == nullptr || *toolchain == '\0') return {};
  std::ifstream in(std::string(toolchain) + "/../harrow-standin.json");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return qor::harrow::ParseStartupFaults(text.str());
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

int main(int argc, char** argv) {
  qor::log::Logger logger;
  const bool as_module = argc == 3 && std::string_view(argv[1]) == "-m" &&
                         std::string_view(argv[2]) == "qor_agent_runtime";
  if (argc != 1 && !as_module) {
    logger.Error("harrow stand-in takes no arguments but -m qor_agent_runtime");
    return 2;
  }
  const char* port = std::getenv("HARROW_HTTP_PORT");
  const char* token = std::getenv("HARROW_HTTP_TOKEN");
  if (port == nullptr || *port == '\0' || token == nullptr || *token == '\0') {
    logger.Error("harrow stand-in needs HARROW_HTTP_PORT and HARROW_HTTP_TOKEN");
    return 1;
  }
  auto signals = qor::proc::SignalContext::Create();
  if (!signals) {
    logger.Error("harrow stand-in signals failed", {{"error", signals.error()}});
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  const qor::harrow::StartupFaults faults = BundleFaults();
  if (faults.exit_after_ms > 0) {
    std::thread([faults] {
      std::this_thread::sleep_for(std::chrono::milliseconds(faults.exit_after_ms));
      ::_exit(faults.exit_code);
    }).detach();
  }
  const qor::harrow::RateClock clock(faults.clock_rate);
  auto standin = std::make_unique<qor::harrow::Standin>(
      token, faults,
      qor::harrow::Sidecar{Getenv("QOR_SIDECAR_ORIGIN"), Getenv("QOR_SIDECAR_AUTH_TOKEN")}, clock);
  qor::net::ServerOptions options;
  options.address = std::string("127.0.0.1:") + port;
  // Enough for every event delivery keelhouse lets through to be held at once, with room
  // for the control requests that release them.
  options.worker_threads = 80;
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
  std::jthread scheduler([&standin, &logger](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any tick;
    std::unique_lock lock(mu);
    for (;;) {
      tick.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      if (stop.stop_requested()) return;
      for (const qor::harrow::ScheduledRun& run : standin->RunDueTasks(qor::Ctx::Background())) {
        if (run.posted) {
          logger.Info("harrow stand-in ran a scheduled task",
                      {{"task", run.task_id}, {"run", run.run_id}});
        } else {
          logger.Warn("harrow stand-in scheduled task failed",
                      {{"task", run.task_id}, {"run", run.run_id}, {"error", run.posted.error()}});
        }
      }
    }
  });
  (*signals)->Wait();
  scheduler.request_stop();
  scheduler.join();
  (void)(*server)->Shutdown(std::chrono::seconds(5));
  return 0;
}
