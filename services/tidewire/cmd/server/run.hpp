#pragma once
// tidewire's start-up, serving and shutdown, as a function the entry point calls.

#include <string_view>

#include "libs/log/log.hpp"

namespace tidewire::cmd {

// Runs the gateway from the process environment until SIGINT or SIGTERM; the exit status:
// 0 after an orderly stop, 1 when a start-up step fails, or when the listener or the
// embedded broker ends otherwise (the reason logged). native_server is QOR_NATIVE_SERVER's
// value: exactly "true" starts the embedded broker. Call on the main thread before any
// other thread exists.
int Run(const qor::log::Logger& logger, std::string_view native_server);

}  // namespace tidewire::cmd
