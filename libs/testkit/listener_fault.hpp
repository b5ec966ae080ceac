#pragma once
// A listener that fails under a running program, for tests of what the program does then.

#include <sys/types.h>

#include <cstdint>

#include "libs/base/result.hpp"

namespace qor::testkit {

// Shuts down the socket on which process pid listens at 127.0.0.1:port, through a copy of
// its descriptor taken with pidfd_getfd (which needs the right to trace pid, as the process
// itself and its parent have): from then on every accept of that process fails with EINVAL
// and connections are refused, as when a listening socket fails. Errors: not found when pid holds no such socket; the
// system's reason when the descriptors cannot be taken.
Status BreakListener(pid_t pid, std::uint16_t port);

}  // namespace qor::testkit
