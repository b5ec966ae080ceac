// qor-rtc --config <file>: the media server's stand-in (see rtc.hpp). A missing or invalid
// configuration stops it with status 1. Serves until SIGINT or SIGTERM.
#include <csignal>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "libs/log/log.hpp"
#include "libs/net/server.hpp"
#include "libs/proc/signals.hpp"
#include "tools/standins/qor-rtc/rtc.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string config_path;
  if (args.size() == 2 && args[0] == "--config") config_path = args[1];
  if (args.size() == 1 && args[0].starts_with("--config=")) config_path = args[0].substr(9);
  if (config_path.empty()) {
    std::cerr << "usage: qor-rtc --config <file>\n";
    return 1;
  }
  qor::log::Logger logger;
  auto config = qor::rtc::LoadConfig(config_path);
  if (!config) {
    logger.Error("invalid media configuration", {{"error", config.error()}});
    return 1;
  }

  auto signals = qor::proc::SignalContext::Create();
  if (!signals) {
    logger.Error("qor-rtc signals failed", {{"error", signals.error()}});
    return 1;
  }
  // A reader of its output that went away must not end the server.
  std::signal(SIGPIPE, SIG_IGN);

  auto rtc = std::make_unique<qor::rtc::Rtc>(*config, qor::DefaultClock());
  std::vector<std::unique_ptr<qor::net::Server>> listeners;
  for (const std::string& bind : config->bind_addresses) {
    qor::net::ServerOptions options;
    options.address = (bind.find(':') != std::string::npos ? "[" + bind + "]" : bind) + ":" +
                      std::to_string(config->port);
    options.worker_threads = 4;
    options.read_header_timeout = std::chrono::seconds(10);
    options.body_limit = {1 << 20, qor::net::OverLimit::kReply413};
    auto server = qor::net::Server::Listen(
        options, [&rtc](qor::net::Request& req) { return rtc->Serve(req); });
    if (!server) {
      logger.Error("media listener failed", {{"error", server.error()}});
      return 1;
    }
    (*server)->Start();
    logger.Info("qor-rtc listening", {{"address", (*server)->address()}});
    listeners.push_back(std::move(*server));
  }

  (*signals)->Wait();
  for (auto& l : listeners) (void)l->Shutdown(std::chrono::seconds(5));
  rtc.reset();  // its sockets before the listeners that run them
  listeners.clear();
  return 0;
}
