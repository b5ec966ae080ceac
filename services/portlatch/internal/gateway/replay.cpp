/*
 * Lets one owner per key run while identical callers wait. Under the cache lock, acquire either
 * creates an Entry the caller then owns, returns a stored snapshot, or releases the lock to wait
 * on the running Entry and then retries. The owner records its answer in a bufferedRPCResponse,
 * and replayOwner hands a snapshot to finish. finish stores the entry or erases it, then closes it
 * to wake its waiters. Expired entries are pruned on every acquire, and the count and byte limits
 * are enforced after a finish with keep. Entries are shared_ptrs, so a waiter keeps its Entry
 * alive even after the map drops it.
 */
#include "services/portlatch/internal/gateway/replay.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace portlatch::gateway {

// One identity: in progress until snapshot is set (by finish, under the cache's lock).
struct invocationReplayCache::Entry {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  qor::Time storedAt{};
  SnapshotPtr snapshot;  // guarded by the cache's mu_

  // done is set under the entry's lock before notifying, so a waiter between checking done and
  // starting to wait cannot miss the wakeup.
  void Close() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  // True once closed; false when ctx ended first.
  bool Wait(const qor::Ctx& ctx) {
    // The cancel callback takes and drops mu before notifying. Without that, the wakeup could land
    // between the waiter's ctx.Done check and its wait, and be lost.
    auto registration = ctx.OnCancel([this] {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    const auto deadline = ctx.Deadline();
    // Every wakeup, whether spurious, from a deadline timeout or from cancellation, loops back to
    // recheck done and then ctx.Done.
    while (!done) {
      if (ctx.Done()) return false;
      if (deadline) {
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
    return true;
  }
};

// Only ASCII letters change. For example, "CONTENT-TYPE" becomes "Content-Type".
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void rpcResponseSnapshot::writeTo(qor::net::Response& out) const {
  for (const auto& [name, values] : header) {
    const std::string key = canonicalHeaderKey(name);
    for (const std::string& v : values) out.headers.Add(key, v);
  }
  out.status = status;
  out.body = body;
}

// The first non-zero status wins and later ones are ignored.
void bufferedRPCResponse::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void bufferedRPCResponse::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  body_.append(bytes);
}

void bufferedRPCResponse::Write(const qor::net::Response& response) {
  for (const auto& f : response.headers.fields()) header_.Add(f.name, f.value);
  WriteHeader(response.status);
  Write(response.body);
}

std::shared_ptr<const rpcResponseSnapshot> bufferedRPCResponse::snapshot() const {
  auto s = std::make_shared<rpcResponseSnapshot>();
  // Header values are grouped by case-insensitive name, keeping the first spelling and the arrival
  // order. For example, "x-thing: 1" then "X-Thing: 2" become one group "x-thing" holding
  // ["1","2"].
  s->status = status_ == 0 ? 200 : status_;
  for (const auto& f : header_.fields()) {
    auto it = std::find_if(s->header.begin(), s->header.end(), [&](const auto& h) {
      return qor::net::EqualsIgnoreCase(h.first, f.name);
    });
    if (it == s->header.end()) {
      s->header.emplace_back(f.name, std::vector<std::string>{f.value});
    } else {
      it->second.push_back(f.value);
    }
  }
  s->body = body_;
  return s;
}

invocationReplayCache::Acquired invocationReplayCache::acquire(const qor::Ctx& ctx,
                                                               const std::string& key,
                                                               qor::Time now) {
  // After a waiter wakes, the key may hold a stored snapshot (returned), nothing (the caller
  // creates an entry and becomes owner), or a newer running entry (it waits again).
  for (;;) {
    EntryPtr running;
    {
      std::lock_guard lock(mu_);
      pruneExpired(now);
      auto it = entries_.find(key);
      if (it == entries_.end()) {
        auto entry = std::make_shared<Entry>();
        entries_.emplace(key, entry);
        return entry;
      }
      if (it->second->snapshot) return it->second->snapshot;
      running = it->second;
    }
    // A waiter that leaves changes nothing in the entry it waited on.
    if (!running->Wait(ctx)) return *ctx.Err();
  }
}

void invocationReplayCache::finish(const std::string& key, const EntryPtr& entry, bool keep,
                                   SnapshotPtr snapshot, qor::Time now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // Only the entry currently mapped under key can be finished. A stale owner whose entry was
  // dropped and replaced changes nothing and wakes no one.
  if (it == entries_.end() || it->second != entry) return;
  // keep without a snapshot erases the entry, exactly as a drop does.
  if (keep && snapshot) {
    entry->snapshot = std::move(snapshot);
    entry->storedAt = now;
    storedSize_ += entry->snapshot->body.size();
  } else {
    entries_.erase(it);
  }
  // Waiters only read done under the entry's own lock, so closing under ours is safe.
  entry->Close();
  // The key just stored is exempt from eviction, so a single answer over the byte limit stays,
  // alone.
  if (keep) pruneToLimits(key);
}

void invocationReplayCache::pruneExpired(qor::Time now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = *it->second;
    // The comparison is strictly greater, so an answer exactly kTTL old still replays. Running
    // entries have no snapshot and never expire.
    if (e.snapshot && now - e.storedAt > kTTL) {
      storedSize_ -= e.snapshot->body.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void invocationReplayCache::pruneToLimits(const std::string& newest) {
  // The victim is the stored entry with the oldest storedAt, other than newest. Running entries
  // count toward kMaxEntries but are never evicted, so the loop stops once only they and newest
  // remain.
  while (entries_.size() > kMaxEntries || storedSize_ > kMaxStoredBytes) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == newest || !it->second->snapshot) continue;
      if (oldest == entries_.end() || it->second->storedAt < oldest->second->storedAt) {
        oldest = it;
      }
    }
    if (oldest == entries_.end()) return;
    storedSize_ -= oldest->second->snapshot->body.size();
    entries_.erase(oldest);
  }
}

replayOwner::~replayOwner() {
  if (finished_) return;
  // When nothing was written, the fallback becomes the answer. It is stored only if keep() was
  // called before.
  if (!buffer_.written()) buffer_.Write(fallback_);
  cache_.finish(key_, entry_, keep_, buffer_.snapshot(), clock_.Now());
}

qor::net::Response replayOwner::Finish() {
  auto snapshot = buffer_.snapshot();
  // finished_ is set first, so the destructor does nothing more.
  finished_ = true;
  cache_.finish(key_, entry_, keep_, snapshot, clock_.Now());
  qor::net::Response out;
  snapshot->writeTo(out);
  return out;
}

std::size_t invocationReplayCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t invocationReplayCache::storedSize() const {
  std::lock_guard lock(mu_);
  return storedSize_;
}

}  // namespace portlatch::gateway
