// keelhouse: the authoritative server, one executable with four modes.

#include <string>
#include <vector>

#include "services/keelhouse/cmd/server/dispatch.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return keelhouse::server::RunMode(keelhouse::server::Dispatch(args));
}
