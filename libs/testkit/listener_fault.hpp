#pragma once
// A listener that fails under a running program, for tests of what the program does then.

#include <sys/types.h>

#include <cstdint>

#include "libs/base/result.hpp"

namespace qor::testkit {

// Shuts down the socket on which process pid listens at 127.0.0.1:port (taking a copy of
// its descriptor with pidfd_getfd, which the process itself and its parent may do): from
// then on every accept of that process fails with EINVAL and connections are refused, as
// when a listening socket fails. Errors: not found when pid holds no such socket; the
// system's reason when the descriptors cannot be taken.
Status BreakListener(pid_t pid, std::uint16_t port);

}  // namespace qor::testkit
