// qor-tidewire: the realtime gateway. It reads no arguments; everything comes from the
// environment the supervisor gives it.

#include <cstdlib>

#include "services/tidewire/cmd/server/run.hpp"

int main() {
  const char* native = std::getenv("QOR_NATIVE_SERVER");
  const qor::log::Logger logger;
  return tidewire::cmd::Run(logger, native != nullptr ? native : "");
}
