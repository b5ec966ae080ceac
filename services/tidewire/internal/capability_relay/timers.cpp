/*
 * Runs scheduled callbacks on one worker thread by the steady clock. Schedule files the callback
 * under a fresh id and its due time in a sorted multimap, starting the worker on first use; the
 * worker sleeps until the earliest time, runs that callback and refiles periodic ones. Each
 * returned handle removes its entry when destroyed, and destroying the timers stops and joins the
 * worker.
 */
#include "services/tidewire/internal/capability_relay/timers.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tidewire::capability_relay {

struct SteadyCapabilityTimers::State {
  struct Entry {
    qor::Nanos period;
    std::shared_ptr<std::function<void()>> fn;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<qor::SteadyTime, std::uint64_t> due;  // guarded by mu
  std::map<std::uint64_t, Entry> entries;             // guarded by mu
  std::uint64_t next_id = 0;                          // guarded by mu
  bool stopping = false;                              // guarded by mu
  std::thread worker;                                 // started under mu

  // An id whose entry was removed is skipped when its time comes. A periodic entry's next time is
  // its due time plus the period, so a late run does not shift the schedule. The callback runs
  // with mu released through a copied shared_ptr, so Remove from inside it neither blocks nor
  // destroys the running function.
  void Run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (due.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = due.begin();
      const qor::SteadyTime at = first->first;
      if (std::chrono::steady_clock::now() < at) {
        cv.wait_until(lock, at);
        continue;
      }
      const std::uint64_t id = first->second;
      due.erase(first);
      auto it = entries.find(id);
      if (it == entries.end()) continue;
      auto fn = it->second.fn;
      // A period of zero or less makes the entry run once.
      if (it->second.period > qor::Nanos::zero()) {
        due.emplace(at + it->second.period, id);
      } else {
        entries.erase(it);
      }
      lock.unlock();
      (*fn)();
      lock.lock();
    }
  }

  // The due time stays until Run reaches and skips it; a callback already running still finishes.
  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    entries.erase(id);
  }
};

namespace {

class steadyTimer final : public CapabilityTimer {
 public:
  explicit steadyTimer(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~steadyTimer() override { stop_(); }

 private:
  std::function<void()> stop_;
};

}  // namespace

SteadyCapabilityTimers::SteadyCapabilityTimers() : state_(std::make_shared<State>()) {}

SteadyCapabilityTimers::~SteadyCapabilityTimers() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
}

std::unique_ptr<CapabilityTimer> SteadyCapabilityTimers::Schedule(qor::Nanos first,
                                                                  qor::Nanos period,
                                                                  std::function<void()> fn) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    id = ++state_->next_id;
    state_->entries.emplace(
        id, State::Entry{period, std::make_shared<std::function<void()>>(std::move(fn))});
    state_->due.emplace(std::chrono::steady_clock::now() + first, id);
    // The worker holds a raw pointer; the destructor joins it before state_ is released.
    if (!state_->worker.joinable()) state_->worker = std::thread([s = state_.get()] { s->Run(); });
  }
  state_->cv.notify_all();
  // The handle holds only a weak_ptr, so destroying it after the timers are gone does nothing.
  return std::make_unique<steadyTimer>([weak = std::weak_ptr<State>(state_), id] {
    if (auto s = weak.lock()) s->Remove(id);
  });
}

}  // namespace tidewire::capability_relay
