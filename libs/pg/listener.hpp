#pragma once
// A dedicated LISTEN connection, outside any pool, that reconnects on its own.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"

namespace qor::pg {

struct Notification {
  std::string channel;
  std::string payload;
  int sender_pid = 0;
};

struct ListenerOptions {
  // libpq connection string (a pool's Config().conninfo, say).
  std::string conninfo;
  // The connection's own application_name (empty: the connection string's).
  std::string application_name;
  std::vector<std::string> channels;
  // Wait after a failed connect or a lost connection; doubled after each failure up to
  // max_reconnect_delay, back to reconnect_delay once LISTEN succeeds.
  Nanos reconnect_delay = std::chrono::seconds(1);
  Nanos max_reconnect_delay = std::chrono::seconds(30);
  // Bounds connecting and LISTEN.
  Nanos connect_timeout = std::chrono::seconds(10);
  // An idle connection is probed this often; no answer by the next probe counts as lost.
  Nanos ping_interval = std::chrono::seconds(30);
  // Both run on the listener's thread, one at a time, and must not block for long or call
  // Stop. on_state(true) follows each successful LISTEN; on_state(false) each loss after
  // one (notifications sent meanwhile are lost: resynchronise on true).
  std::function<void(const Notification&)> on_notification;
  std::function<void(bool connected)> on_state;
};

// Owns a thread that connects, issues LISTEN for every channel, delivers notifications
// and reconnects with back-off whenever the connection fails. Thread-safe.
class Listener {
 public:
  // Starts the thread; connect failures are retried, never returned. Invalid argument on
  // an unparsable connection string or no channels.
  static Result<std::unique_ptr<Listener>> Start(ListenerOptions options);
  ~Listener();  // Stop()

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // True while a LISTEN connection is established.
  bool Connected() const { return connected_.load(); }
  // The listening connection's server process id, 0 while disconnected.
  int BackendPid() const { return backend_pid_.load(); }
  // Closes the connection and joins the thread; no callback runs after it returns.
  // Idempotent. Must not be called from a callback.
  void Stop();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  void Loop();

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> connected_{false};
  std::atomic<int> backend_pid_{0};
};

}  // namespace qor::pg
