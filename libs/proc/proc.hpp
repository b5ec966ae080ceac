#pragma once
// Child processes for the programs that own other programs: each started with exactly the
// environment it is given, in a process group of its own, with standard input from
// /dev/null, and killed by the kernel when the thread that started it ends. Exits are
// observed without reaping, so a child's pid and process-group id stay reserved until its
// owner has finished signalling that group; once it is reaped, nothing is sent to it again.

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"

namespace qor::proc {

// The identity a child switches to before it runs its program (the parent must be allowed
// to: normally root).
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, replacing the parent's
};

struct Command {
  std::string path;               // executable, also argv[0]
  std::vector<std::string> args;  // argv[1..]
  std::vector<std::string> env;   // "NAME=value", the child's whole environment
  std::string dir;                // working directory; empty keeps the parent's
  // Standard output and error; -1 is /dev/null. Either may be 1 or 2 to pass the parent's.
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::optional<Credentials> credentials;
  // An open cgroup.procs file the child joins before it runs its program; -1 for none. A
  // failed join is ignored: the cgroup only adds a second way of ending the tree.
  int cgroup_procs_fd = -1;
};

// How a process ended.
struct ExitStatus {
  int code = 0;    // exit status when signal is 0
  int signal = 0;  // the terminating signal, or 0

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string Text() const;
};

class Spawner;

// The system's text for an errno value in the lower-case form of other messages ("no such
// file or directory").
std::string ErrnoText(int err);

// A started child. Thread-safe: one thread may wait for its exit while another signals it.
// Until Reap (or destruction) the child stays the caller's: its pid cannot be reused, so
// signalling its group never reaches a stranger.
class Process {
 public:
  ~Process();  // kills the group and reaps the child if that has not happened yet
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child has ended (nullopt: without a timeout, until it does) and returns
  // how, without reaping it; nullopt when the timeout passed first.
  std::optional<ExitStatus> WaitExit(std::optional<Nanos> timeout = std::nullopt);
  // How the child ended, or nullopt while it runs. Never blocks.
  std::optional<ExitStatus> Exited() { return WaitExit(Nanos(0)); }
  // sig to the child's process group (the child and whatever it left in its group). Fails
  // (kInvalidArgument) once the child was reaped; otherwise the platform's error.
  Status SignalGroup(int sig);
  // Releases the child's pid once it has ended: waits up to timeout for the exit and reaps.
  // False when the child still runs after the timeout.
  bool Reap(Nanos timeout);
  // Blocks until the child has ended, kills what it left in its process group, and reaps
  // it, so that nothing of it stays behind while its owner keeps this object. How it ended
  // stays known; signals are refused from then on. Nothing more after an earlier reap.
  void Release();

 private:
  friend class Spawner;
  struct Registry;
  Process(pid_t pid, int pidfd, std::shared_ptr<Registry> registry)
      : pid_(pid), pidfd_(pidfd), registry_(std::move(registry)) {}
  std::optional<ExitStatus> PeekLocked();
  // sig to the group; 0 or the platform's errno. Call only while not reaped.
  int SignalGroupLocked(int sig);
  // Reaps the child, waiting for its end. Call only while not reaped.
  void ReapLocked();

  const pid_t pid_;
  const int pidfd_;
  std::shared_ptr<Registry> registry_;
  std::mutex mu_;
  bool reaped_ = false;               // guarded by mu_
  std::optional<ExitStatus> status_;  // guarded by mu_
};

// Starts children from one thread of its own, which lives as long as the Spawner: the
// kernel's parent-death signal follows the thread that forked, so a child never outlives
// its Spawner (and, through the signal, the process). Destroying the Spawner therefore kills
// every child still running. Thread-safe.
class Spawner {
 public:
  Spawner();
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Forks and executes the command. The child sets its own process group, takes /dev/null
  // as standard input, switches credentials when asked, arms SIGKILL as its parent-death
  // signal and exits at once when its parent is already gone. Errors: "fork/exec <path>: "
  // and the platform's reason (also when the program could not be executed).
  Result<std::unique_ptr<Process>> Spawn(const Command& command);

  // From now on, once a second, reaps every ended child of this process that this Spawner
  // did not start (orphans handed to a subreaper), each by its pid: a child this Spawner
  // started is never taken. Call once the process became a child subreaper.
  void ReapOrphans();
  // One reaping pass at once (also usable without ReapOrphans); the number reaped.
  int ReapOrphansNow();

 private:
  void Loop();

  std::shared_ptr<Process::Registry> registry_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool reap_orphans_ = false;                // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::thread thread_;
};

}  // namespace qor::proc
