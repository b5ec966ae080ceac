// qor-portlatch: the connector tool service.

#include <cstdlib>
#include <string>
#include <vector>

#include "libs/config/config.hpp"
#include "libs/log/log.hpp"
#include "services/portlatch/cmd/server/entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const qor::log::TextLogger logger;
  const int status = portlatch::server::Run(args, qor::config::Env::Process(), logger);
  // A worker that missed the shutdown deadline may still hold a thread: end at once.
  std::_Exit(status);
}
