#include "services/tidewire/internal/capability_relay/timers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tidewire::capability_relay {
namespace {

using namespace std::chrono_literals;

// Counts runs and lets the test wait for a number of them.
class Runs {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return n_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;  // guarded by mu_
};

TEST(SteadyCapabilityTimers, RepeatsUntilStoppedAndRunsOnceWithoutPeriod) {
  SteadyCapabilityTimers timers;
  Runs ticks, once, marker;
  auto ticker = timers.Schedule(1ms, 1ms, [&] { ticks.Add(); });
  auto single = timers.Schedule(1ms, qor::Nanos::zero(), [&] { once.Add(); });
  ASSERT_TRUE(ticks.WaitFor(3));
  ASSERT_TRUE(once.WaitFor(1));
  ticker.reset();
  const int stopped_at = ticks.count();
  // Runs come one after another on one thread: once a later timer has run, a stopped one
  // still set would have shown. A run under way while it was stopped may finish.
  auto later = timers.Schedule(5ms, qor::Nanos::zero(), [&] { marker.Add(); });
  ASSERT_TRUE(marker.WaitFor(1));
  EXPECT_LE(ticks.count(), stopped_at + 1);
  EXPECT_EQ(once.count(), 1);
}

TEST(SteadyCapabilityTimers, DestroyedWithTimersStillSet) {
  Runs runs;
  std::unique_ptr<CapabilityTimer> left;
  {
    SteadyCapabilityTimers timers;
    left = timers.Schedule(1h, 1h, [&] { runs.Add(); });
  }
  left.reset();  // outliving its timers is harmless
  EXPECT_EQ(runs.count(), 0);
}

}  // namespace
}  // namespace tidewire::capability_relay
