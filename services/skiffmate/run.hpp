#pragma once
// Start-up of qor-skiffmate: environment, client and server settings, probes, shutdown.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"
#include "libs/log/log.hpp"

namespace skiffmate {

// Reads one environment variable; an empty value counts as unset.
using Env = std::function<std::optional<std::string>(std::string_view name)>;
Env ProcessEnv();

inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:8787";

// Probes "/healthz" or "/readyz" of the running proxy (2 s overall); ok only on 200.
qor::Status CheckEndpoint(const Env& env, std::string_view endpoint);

// Serves until SIGINT or SIGTERM, then shuts down gracefully within 15 s. The error of a
// failed start or of serving is returned; `on_listening`, when given, receives the bound
// address once serving has begun (tests use it).
qor::Status Run(const Env& env, const std::shared_ptr<qor::log::Logger>& logger,
                const std::function<void(const std::string&)>& on_listening = {});

// The fixed code logged for a stop: "sidecar_token_required" when the shared token is
// missing, else "startup_or_runtime_failure".
std::string_view StopCode(const qor::Error& error);

}  // namespace skiffmate
