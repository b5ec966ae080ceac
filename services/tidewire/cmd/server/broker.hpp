#pragma once
// The embedded message broker of a single-machine installation: a nats-server child that
// tidewire owns. Its one user's password reaches it only through a 0600 configuration file
// in a private 0700 directory, never through its command line or environment, and the child
// dies with tidewire (its own process group and a parent-death signal).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/proc/proc.hpp"

namespace tidewire::cmd {

// What the broker is configured from: the port and credentials of NATS_URL.
struct LocalNATS {
  std::uint16_t port = 0;
  std::string user;
  std::string password;  // empty when the URL carries none
};

enum class LocalNATSRefusal {
  kInvalidAddress,  // the URL does not parse
  kNotLocal,        // not 127.0.0.1 with a numeric port and user information
};

// Reads NATS_URL for the embedded broker: host exactly "127.0.0.1" (no name, no IPv6), a
// decimal port, and user information (the password may be absent). User and password are
// percent-decoded.
std::expected<LocalNATS, LocalNATSRefusal> ParseLocalNATS(std::string_view url);

// The broker's configuration text: listen 127.0.0.1 on the port, the one user, a 2 MiB
// payload limit. Invalid argument for a name or password holding a control character other
// than tab, line feed and carriage return.
qor::Result<std::string> BrokerConfig(const LocalNATS& nats);

// The nats-server executable: the first on search_path (a PATH value) or /usr/sbin's.
std::string FindNATSServer(std::string_view search_path);

struct BrokerOptions {
  std::string executable;  // nats-server
  std::string temp_root;   // where the private directory is made; empty: TMPDIR or /tmp
  qor::Nanos ready_timeout = std::chrono::seconds(5);
  qor::Nanos stop_timeout = std::chrono::seconds(5);  // after SIGTERM, before SIGKILL
};

// A started broker. Destroying it stops it (Stop).
class EmbeddedBroker {
 public:
  ~EmbeddedBroker();
  EmbeddedBroker(const EmbeddedBroker&) = delete;
  EmbeddedBroker& operator=(const EmbeddedBroker&) = delete;

  // Waits until the port accepts connections; false when the timeout passed or the child
  // ended first.
  bool WaitReady(qor::Nanos timeout) const;
  // Calls on_exit once, on a thread of its own, when the child ends before Stop. on_exit
  // must not block and must not call Stop. Call at most once.
  void WatchExit(std::function<void(const qor::proc::ExitStatus&)> on_exit);
  // How the child ended, or nullopt while it runs. Never blocks.
  std::optional<qor::proc::ExitStatus> Exited() { return process_->Exited(); }
  // SIGTERM to its group, SIGKILL after the stop timeout, reaped; then the directory goes.
  // Idempotent.
  void Stop();
  // Removes the private directory and its file; the child keeps running.
  void RemoveDirectory();

  pid_t pid() const { return process_->pid(); }
  const std::string& directory() const { return dir_; }
  const std::string& config_path() const { return config_; }

 private:
  friend qor::Result<std::unique_ptr<EmbeddedBroker>> StartBroker(qor::proc::Spawner&,
                                                                  const LocalNATS&,
                                                                  const BrokerOptions&);
  EmbeddedBroker(std::string dir, std::string config, std::uint16_t port, qor::Nanos stop)
      : dir_(std::move(dir)), config_(std::move(config)), port_(port), stop_timeout_(stop) {}

  std::string dir_;
  std::string config_;
  std::uint16_t port_;
  qor::Nanos stop_timeout_;
  std::unique_ptr<qor::proc::Process> process_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};  // set before Stop signals: that exit is expected
  std::thread watcher_;
};

// Writes the configuration into a fresh private directory and starts
// `nats-server -c <file>` with standard output and error on /dev/null. Does not wait for it.
// On failure nothing is left behind.
qor::Result<std::unique_ptr<EmbeddedBroker>> StartBroker(qor::proc::Spawner& spawner,
                                                         const LocalNATS& nats,
                                                         const BrokerOptions& options);

}  // namespace tidewire::cmd
