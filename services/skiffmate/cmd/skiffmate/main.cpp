// qor-skiffmate: the loopback proxy beside one agent runtime.

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "libs/log/log.hpp"
#include "services/skiffmate/run.hpp"

// Exactly one argument selects a probe. "healthcheck" or "readycheck" followed by any other
// argument falls through and starts the proxy, which the end-to-end test relies on.
int main(int argc, char** argv) {
  auto logger = std::make_shared<qor::log::Logger>();
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg == "healthcheck" || arg == "readycheck") {
      auto st = skiffmate::CheckEndpoint(skiffmate::ProcessEnv(),
                                         arg == "healthcheck" ? "/healthz" : "/readyz");
      return st ? 0 : 1;
    }
  }
  // A failed start or a serving error is logged with the fixed code from StopCode and exits 1. A
  // signal-driven stop exits 0.
  auto st = skiffmate::Run(skiffmate::ProcessEnv(), logger);
  if (!st) {
    logger->Error("skiffmate_stopped", {{"error_code", skiffmate::StopCode(st.error())}});
    return 1;
  }
  return 0;
}
