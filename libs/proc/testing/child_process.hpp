#pragma once
// Test support: runs a real program as a child with an explicit environment,
// collects its standard output and error, and bounds every wait. Only the child it started
// is ever signalled; the destructor kills and reaps it if it still runs.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor::proc::testing {

class ChildProcess {
 public:
  // Starts path with args (argv[1..]) and exactly the environment env ("NAME=value").
  // Returns null when the process cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::string& path,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& env);
  ~ChildProcess();

  // Reads output until a complete standard-output line satisfies pred; that line, or
  // nullopt when the child ended or the timeout passed first.
  std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout);
  // Waits for the child to end, reading all its output; its exit status (128 + signal when
  // killed), or nullopt when the timeout passed first.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  pid_t pid() const { return pid_; }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Complete standard-output lines so far.
  std::vector<std::string> OutLines() const;

 private:
  ChildProcess(pid_t pid, int pidfd, int out_fd, int err_fd)
      : pid_(pid), pidfd_(pidfd), out_fd_(out_fd), err_fd_(err_fd) {}
  // One poll round until the deadline; false when nothing more can happen.
  bool Pump(std::chrono::steady_clock::time_point deadline);
  void Reap(bool block);

  pid_t pid_;
  int pidfd_;
  int out_fd_;
  int err_fd_;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
  std::size_t scanned_ = 0;  // bytes of out_ already offered to WaitForLine
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace qor::proc::testing
