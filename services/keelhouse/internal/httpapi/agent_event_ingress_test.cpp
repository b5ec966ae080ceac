#include "services/keelhouse/internal/httpapi/agent_event_ingress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;

// What the posted work reports, and a gate that holds it until opened.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;       // guarded by mu
  int finished = 0;      // guarded by mu
  int cancelled = 0;     // finished under a cancelled context; guarded by mu
  bool open = false;     // guarded by mu

  // Work that waits at the gate (or until its context ends).
  std::function<void(const qor::Ctx&)> Held() {
    return [this](const qor::Ctx& ctx) {
      qor::CancelRegistration wake = ctx.OnCancel([this] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return open || ctx.Done(); });
      ++finished;
      if (ctx.Done()) ++cancelled;
      cv.notify_all();
    };
  }
  bool WaitFor(int& counter, int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return counter >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(EventIngressWorkers, AtMostTheLimitOfThreadsAndQueuedWorkRunsOnceOneIsFree) {
  EventIngressWorkers workers(2);
  Probe probe;
  EXPECT_EQ(workers.Threads(), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(workers.Post(qor::Ctx::Background(), probe.Held()));
  ASSERT_TRUE(probe.WaitFor(probe.started, 2));
  EXPECT_EQ(workers.Threads(), 2u);
  {
    std::lock_guard lock(probe.mu);
    EXPECT_EQ(probe.started, 2);  // both threads hold their work: the third waits
  }
  probe.Open();
  ASSERT_TRUE(probe.WaitFor(probe.finished, 3));
  EXPECT_EQ(probe.cancelled, 0);
  // Idle threads take new work: none is added.
  ASSERT_TRUE(workers.Post(qor::Ctx::Background(), probe.Held()));
  ASSERT_TRUE(probe.WaitFor(probe.finished, 4));
  EXPECT_EQ(workers.Threads(), 2u);
}

TEST(EventIngressWorkers, StopCancelsTheWorkAndRunsWhatIsQueued) {
  EventIngressWorkers workers(1);
  Probe probe;
  // A throwing piece leaves its thread serving.
  ASSERT_TRUE(workers.Post(qor::Ctx::Background(),
                           [](const qor::Ctx&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(workers.Post(qor::Ctx::Background(), probe.Held()));
  ASSERT_TRUE(workers.Post(qor::Ctx::Background(), probe.Held()));
  ASSERT_TRUE(probe.WaitFor(probe.started, 1));
  workers.Stop();
  EXPECT_EQ(probe.finished, 2);
  EXPECT_EQ(probe.cancelled, 2);
  bool ran = false;
  EXPECT_FALSE(workers.Post(qor::Ctx::Background(), [&](const qor::Ctx&) { ran = true; }));
  workers.Stop();
  EXPECT_FALSE(ran);
}

TEST(EventIngressWorkers, WorkRunsUnderThePostedContext) {
  EventIngressWorkers workers(1);
  Probe probe;
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  ASSERT_TRUE(workers.Post(ctx, probe.Held()));
  ASSERT_TRUE(probe.WaitFor(probe.started, 1));
  cancel();
  ASSERT_TRUE(probe.WaitFor(probe.finished, 1));
  EXPECT_EQ(probe.cancelled, 1);
}

}  // namespace
}  // namespace keelhouse::httpapi
