#pragma once
// The in-memory cache that lets a tool call reach its provider at most once per invocation
// identity: the first call owns the identity and runs, identical calls wait for it, and
// later ones get its stored answer byte for byte for 15 minutes. Thread-safe; one value per
// Server, lost at restart.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/net/http.hpp"

namespace portlatch::gateway {

// An answer as recorded; never changed once made.
struct rpcResponseSnapshot {
  int status = 200;
  std::vector<std::pair<std::string, std::vector<std::string>>> header;
  std::string body;

  // Appends every header value (names in canonical form), then sets status and body.
  void writeTo(qor::net::Response& out) const;
};

// Records the owner's answer instead of sending it. Belongs to its owner alone.
class bufferedRPCResponse {
 public:
  qor::net::Headers& Header() { return header_; }
  // Only the first status counts.
  void WriteHeader(int status);
  // Records 200 unless a status is recorded, then appends.
  void Write(std::string_view bytes);
  // Header, status and body of a whole answer, as the three calls above.
  void Write(const qor::net::Response& response);
  bool written() const { return status_ != 0; }
  // A copy sharing nothing with the buffer; 200 when no status was written.
  std::shared_ptr<const rpcResponseSnapshot> snapshot() const;

 private:
  qor::net::Headers header_;
  int status_ = 0;
  std::string body_;
};

class invocationReplayCache {
 public:
  static constexpr qor::Nanos kTTL = std::chrono::minutes(15);
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxStoredBytes = 64 << 20;

  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;
  using SnapshotPtr = std::shared_ptr<const rpcResponseSnapshot>;
  // Ownership of a new entry, a stored answer, or the waiting context's error.
  using Acquired = std::variant<EntryPtr, SnapshotPtr, qor::Error>;

  // Blocks while another owner runs the same key, until it finishes or ctx ends.
  Acquired acquire(const qor::Ctx& ctx, const std::string& key, qor::Time now);
  // The owner's last word on its entry: stored (keep) or dropped; wakes every waiter.
  void finish(const std::string& key, const EntryPtr& entry, bool keep, SnapshotPtr snapshot,
              qor::Time now);

  // For tests: entries held (stored and running) and the stored body bytes.
  std::size_t size() const;
  std::size_t storedSize() const;

 private:
  void pruneExpired(qor::Time now);               // mu_ held
  void pruneToLimits(const std::string& newest);  // mu_ held

  mutable std::mutex mu_;
  std::map<std::string, EntryPtr> entries_;  // guarded by mu_
  std::size_t storedSize_ = 0;               // guarded by mu_
};

// The owner's side of one entry: its buffered answer, and the release of the waiters on
// every way out. Finish snapshots the buffer, finishes the entry and gives the answer to
// send; when the guard is left without Finish (an escaping exception), the entry is finished
// with the keep flag as it stands and, when nothing was written, with the fallback answer.
class replayOwner {
 public:
  replayOwner(invocationReplayCache& cache, std::string key, invocationReplayCache::EntryPtr entry,
              const qor::Clock& clock, qor::net::Response fallback)
      : cache_(cache),
        key_(std::move(key)),
        entry_(std::move(entry)),
        clock_(clock),
        fallback_(std::move(fallback)) {}
  replayOwner(const replayOwner&) = delete;
  replayOwner& operator=(const replayOwner&) = delete;
  ~replayOwner();

  bufferedRPCResponse& buffer() { return buffer_; }
  // From now on the answer is stored for replay.
  void keep() { keep_ = true; }
  qor::net::Response Finish();

 private:
  invocationReplayCache& cache_;
  const std::string key_;
  const invocationReplayCache::EntryPtr entry_;
  const qor::Clock& clock_;
  const qor::net::Response fallback_;
  bufferedRPCResponse buffer_;
  bool keep_ = false;
  bool finished_ = false;
};

// The canonical form of a header name: upper case at the start and after each '-'.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace portlatch::gateway
