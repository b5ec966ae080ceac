#pragma once
// Sliding-window attempt counting for the local sign-in endpoints, and the client address the
// counts are keyed by. Thread-safe; the mutex is held only while a key's list is pruned and
// updated. In memory only: every process start begins empty.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/net/http.hpp"

namespace keelhouse::nativeauth {

// At most kMax attempts per key in any window of kWindow.
class Limiter {
 public:
  static constexpr int kMax = 10;
  static constexpr qor::Nanos kWindow = std::chrono::seconds(60);

  explicit Limiter(const qor::Clock& clock) : clock_(clock) {}

  // Prunes, then records an attempt and answers true unless kMax remain in the window (a
  // refused attempt is not recorded).
  bool Allow(std::string_view key);
  // As Allow, answering the recorded instant, so that an attempt which turns out not to count
  // can be taken back with Release (counting only failures without a race between the check
  // and the record).
  std::optional<qor::Time> Reserve(std::string_view key);
  // Removes one attempt recorded at `at` for key, if it is still there.
  void Release(std::string_view key, qor::Time at);

 private:
  // Drops stale keys and prunes key's list; returns it. Called with mu_ held.
  std::deque<qor::Time>& Prune(std::string_view key, qor::Time now);

  const qor::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::deque<qor::Time>, std::less<>> attempts_;
};

// The host of the peer address; behind a loopback peer, the "X-QOR-Client-IP" header in
// canonical form when it holds a valid IP address.
std::string ClientAddress(const qor::net::Request& req);

}  // namespace keelhouse::nativeauth
