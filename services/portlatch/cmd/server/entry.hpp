#pragma once
// qor-portlatch's entry point as a library, so tests can run it in process: the health-check
// mode, the service's start-up steps, its readiness and its shutdown.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/config/config.hpp"
#include "libs/log/log.hpp"
#include "services/portlatch/internal/gateway/keelhouse.hpp"

namespace portlatch::gateway {
class Server;
}

namespace portlatch::server {

// What tests replace; every field has the program's own default.
struct Hooks {
  // The operating system's host name; nullopt when it cannot be read.
  std::function<std::optional<std::string>()> Hostname;
  // Ends when the process should stop; default: SIGINT or SIGTERM.
  std::optional<qor::Ctx> Stop;
  qor::Nanos ShutdownDeadline = std::chrono::seconds(15);
  // Sees the tool server once it is built (before serving).
  std::function<void(const gateway::Server&)> OnServer;
};

// The whole program: health-check mode for exactly {"healthcheck"}, else the service. The
// process's exit status.
int Run(const std::vector<std::string>& args, const qor::config::Env& env,
        const qor::log::TextLogger& logger, Hooks hooks = {});

// Probes 127.0.0.1 at the port of CONNECTOR_LISTEN_ADDR; the failure's line, or nothing when
// the probe answered 200.
qor::Status runHealthcheck(const qor::config::Env& env);

// prefix and the lower-cased host name when that is a domain-safe id, else prefix and 24
// hex digits of SHA-256 of the name as given.
std::string workloadWorkerID(std::string_view prefix,
                             const std::function<std::optional<std::string>()>& hostname);
std::string providerCleanupWorkerID(const std::function<std::optional<std::string>()>& hostname);

// "%s must be an integer" / "%s must be a duration" naming the variable.
qor::Result<std::int64_t> optionalInteger(const qor::config::Env& env, std::string_view name,
                                          std::int64_t def);
qor::Result<qor::Nanos> optionalDuration(const qor::config::Env& env, std::string_view name,
                                         qor::Nanos def);

// A worker whose readiness joins keelhouse's.
class readyWorker {
 public:
  virtual ~readyWorker() = default;
  virtual qor::Status Ready(const qor::Ctx& ctx) = 0;
};

// Authenticate is keelhouse's; Ready is keelhouse's runtime-identity health, then each
// worker's in order.
class readinessAuthenticator final : public gateway::WorkloadAuthenticator {
 public:
  readinessAuthenticator(gateway::WorkloadAuthenticator* inner, std::vector<readyWorker*> workers)
      : inner_(inner), workers_(std::move(workers)) {}
  qor::Result<gateway::WorkspaceIdentity> Authenticate(const qor::Ctx& ctx,
                                                       std::string_view projectedToken) override {
    return inner_->Authenticate(ctx, projectedToken);
  }
  qor::Status Ready(const qor::Ctx& ctx) override;

 private:
  gateway::WorkloadAuthenticator* inner_;
  std::vector<readyWorker*> workers_;
};

// The proxy the provider client takes for a URL under the environment's proxy variables
// (upper case first, then lower case): empty for a direct connection.
struct ProxyChoice {
  std::string https_proxy;
  std::string http_proxy;
  std::vector<std::string> no_proxy;
  static ProxyChoice FromEnv(const qor::config::Env& env);
  std::string For(std::string_view url) const;
};

}  // namespace portlatch::server
