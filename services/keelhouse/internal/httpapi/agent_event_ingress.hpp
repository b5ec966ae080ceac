#pragma once
// The threads on which accepted agent event deliveries reach their runtime: a slow runtime
// then holds one of these instead of a request worker, so that the ingress alone, however
// busy, cannot stall the rest of the API.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/base/ctx.hpp"

namespace keelhouse::httpapi {

// Runs posted work on at most `limit` threads of its own, started as work arrives and kept
// until Stop; work beyond them waits in order. Each piece runs under a context derived from
// the one it was posted with, which Stop cancels. Thread-safe; the destructor stops.
class EventIngressWorkers {
 public:
  explicit EventIngressWorkers(int limit);
  ~EventIngressWorkers();
  EventIngressWorkers(const EventIngressWorkers&) = delete;
  EventIngressWorkers& operator=(const EventIngressWorkers&) = delete;

  // Queues fn without blocking; false, with fn dropped unrun, once stopped. fn answers its
  // own failures: an exception escaping it is swallowed. Its captures are released as soon
  // as it returns.
  bool Post(const qor::Ctx& ctx, std::function<void(const qor::Ctx&)> fn);
  // Cancels the work under way and queued (queued work still runs, under its cancelled
  // context), waits for it and joins the threads. Idempotent; not from a posted fn.
  void Stop();
  // Threads started so far.
  std::size_t Threads() const;

 private:
  struct Task {
    std::uint64_t id = 0;
    qor::Ctx ctx = qor::Ctx::Background();
    std::function<void(const qor::Ctx&)> fn;
  };
  void Run();

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                                   // guarded by mu_
  std::uint64_t next_id_ = 0;                           // guarded by mu_
  std::size_t idle_ = 0;                                // guarded by mu_
  std::deque<Task> queue_;                              // guarded by mu_
  std::map<std::uint64_t, qor::CancelFunc> unfinished_;  // queued or running; guarded by mu_
  std::vector<std::thread> threads_;                    // guarded by mu_
};

}  // namespace keelhouse::httpapi
