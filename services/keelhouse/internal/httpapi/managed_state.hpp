#pragma once
// The managed-state endpoint's own machinery: the waits of its long polls, which hold no
// request worker and no database connection, and the bound on attachment reads in flight.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "services/keelhouse/internal/collaboration/managed_state.hpp"

namespace keelhouse::httpapi {

// Long-poll waits. Each ends at the first of its subscription's signal, its time limit and
// the end of its context, and then runs its `done` once with the reason (kContextDone also
// when the context's deadline came before the time limit). `done` runs on the thread that
// ended the wait (the listener's, the cancelling one, or the timer thread of this object)
// and must not block. Thread-safe. The destructor drops the waits still open without
// calling their `done`.
class ManagedWatches {
 public:
  using Reason = collaboration::ManagedNotifications::WakeReason;

  ManagedWatches();
  ~ManagedWatches();
  ManagedWatches(const ManagedWatches&) = delete;
  ManagedWatches& operator=(const ManagedWatches&) = delete;

  void Wait(collaboration::ManagedNotifications::Subscription subscription, const qor::Ctx& ctx,
            qor::Nanos timeout, std::function<void(Reason)> done);
  // Waits still open.
  std::size_t Open() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::thread timer_;
};

// At most `limit` holders at once, waiting in no particular order. Thread-safe.
class AttachmentReads {
 public:
  explicit AttachmentReads(int limit) : limit_(limit < 1 ? 1 : limit) {}

  // Takes a place, waiting while all are taken; false when the context ended first.
  bool Acquire(const qor::Ctx& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int limit_;
  int held_ = 0;  // guarded by mu_
};

}  // namespace keelhouse::httpapi
