#pragma once
// Test support: the ended, unreaped children of a process as /proc shows them, and a child
// that takes over a given pid, to catch a signal meant for a process that is gone.

#include <sys/types.h>

#include <memory>
#include <vector>

namespace qor::proc::testing {

// The zombie children of parent (read from /proc; nothing is sent to anyone).
std::vector<pid_t> ZombieChildren(pid_t parent);

// A child of this process that does nothing until it is killed, alone in a process group of
// its own, forked at exactly the pid asked for: the next pid is steered through
// /proc/sys/kernel/ns_last_pid, which takes privilege over this pid namespace. The
// destructor kills and reaps it.
class PidDecoy {
 public:
  // Null when the pid cannot be steered, or another process took it first each of a few
  // times (the pid must be free).
  static std::unique_ptr<PidDecoy> ForkAt(pid_t pid);
  ~PidDecoy();
  PidDecoy(const PidDecoy&) = delete;
  PidDecoy& operator=(const PidDecoy&) = delete;

  pid_t pid() const { return pid_; }

 private:
  explicit PidDecoy(pid_t pid) : pid_(pid) {}
  const pid_t pid_;
};

}  // namespace qor::proc::testing
