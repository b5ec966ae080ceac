#include "libs/base/ctx.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace qor {
namespace {

const CtxKey<std::string> kName{"name"};
const CtxKey<int> kNumber{"number"};

TEST(Ctx, ValuesAreTypedAndNearestWins) {
  Ctx base = Ctx::Background().WithValue(kName, std::string("outer"));
  Ctx inner = base.WithValue(kNumber, 7).WithValue(kName, std::string("inner"));
  ASSERT_NE(inner.Value(kName), nullptr);
  EXPECT_EQ(*inner.Value(kName), "inner");
  EXPECT_EQ(*base.Value(kName), "outer");
  EXPECT_EQ(*inner.Value(kNumber), 7);
  EXPECT_EQ(base.Value(kNumber), nullptr);
}

TEST(Ctx, DeadlineNeverLoosens) {
  auto now = std::chrono::steady_clock::now();
  Ctx a = Ctx::Background().WithDeadline(now + std::chrono::seconds(5));
  Ctx b = a.WithDeadline(now + std::chrono::seconds(50));
  EXPECT_EQ(*b.Deadline(), now + std::chrono::seconds(5));
  Ctx past = Ctx::Background().WithDeadline(now - std::chrono::seconds(1));
  ASSERT_TRUE(past.Err());
  EXPECT_TRUE(past.Err()->Is(ErrDeadlineExceeded));
  EXPECT_FALSE(Ctx::Background().Done());
}

TEST(Ctx, WithoutCancelKeepsValuesOnly) {
  auto now = std::chrono::steady_clock::now();
  auto [parent, cancel] = Ctx::Background()
                              .WithValue(kNumber, 3)
                              .WithDeadline(now + std::chrono::seconds(1))
                              .WithCancel();
  Ctx detached = parent.WithoutCancel();
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value(kNumber), nullptr);
  EXPECT_EQ(*detached.Value(kNumber), 3);
  // Its own deadline and cancellation still work.
  auto [bounded, stop] = detached.WithTimeout(std::chrono::seconds(5)).WithCancel();
  EXPECT_TRUE(bounded.Deadline().has_value());
  stop();
  EXPECT_TRUE(bounded.Done());
}

TEST(Ctx, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Ctx::Background().WithCancel();
  auto [child, child_cancel] = parent.WithValue(kNumber, 1).WithCancel();
  int calls = 0;
  auto reg = child.OnCancel([&] { ++calls; });
  int removed_calls = 0;
  {
    auto gone = child.OnCancel([&] { ++removed_calls; });
  }
  cancel();
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);
  int late = 0;
  auto reg2 = child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  (void)child_cancel;
}

// The cancellation scope lives as long as anything reaches it: a registration made through a
// derived context still removes its callback after that context is gone, a cancel function
// still cancels children after the context it came from is gone, and a parent that is
// already cancelled hands that on at once.
TEST(Ctx, CancelScopeOutlivesTheContextsThatReachIt) {
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  int removed_calls = 0;
  std::optional<CancelRegistration> reg;
  {
    Ctx derived = ctx.WithValue(kNumber, 1)
                      .WithDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
    reg = derived.OnCancel([&] { ++removed_calls; });
  }
  reg.reset();

  std::optional<Ctx> child;
  CancelFunc stop;
  {
    auto [parent, parent_stop] = ctx.WithCancel();
    stop = parent_stop;
    child = parent.WithValue(kNumber, 2).WithCancel().first;
  }
  EXPECT_FALSE(child->Done());
  stop();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(ctx.Done());

  cancel();
  EXPECT_EQ(removed_calls, 0);
  auto [late, late_stop] = ctx.WithValue(kNumber, 3).WithCancel();
  EXPECT_TRUE(late.Done());
  int late_calls = 0;
  auto late_reg = late.OnCancel([&] { ++late_calls; });
  EXPECT_EQ(late_calls, 1);
  (void)late_stop;
}

TEST(Ctx, CancelReachesLiveChildrenAfterManyShortOnes) {
  auto [parent, cancel] = Ctx::Background().WithCancel();
  for (int i = 0; i < 100; ++i) {
    auto [gone, gone_stop] = parent.WithCancel();
    (void)gone_stop;
  }
  auto [live, live_stop] = parent.WithCancel();
  auto [kept, kept_stop] = parent.WithCancel();
  kept_stop();
  cancel();
  EXPECT_TRUE(live.Done());
  EXPECT_TRUE(kept.Done());
  (void)live_stop;
}

// A registration destroyed while its context is being cancelled on another thread: once the
// destructor returns its callback has run to its end or will never run, so what the callback
// uses may go. A callback may also remove its own registration.
TEST(Ctx, DestroyedRegistrationsNeverRunLater) {
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  std::atomic<bool> entered{false}, release{false}, finished{false};
  std::atomic<int> later_calls{0};
  auto wait_for = [](const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return flag.load();
  };
  auto running = std::make_unique<CancelRegistration>(ctx.OnCancel([&] {
    entered = true;
    wait_for(release);
    finished = true;
  }));
  auto pending = std::make_unique<CancelRegistration>(ctx.OnCancel([&] { ++later_calls; }));
  std::thread canceller([&, cancel = cancel] { cancel(); });
  ASSERT_TRUE(wait_for(entered));
  pending.reset();  // not run yet: dropped at once
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  running.reset();  // waits for the run
  EXPECT_TRUE(finished);
  canceller.join();
  releaser.join();
  EXPECT_EQ(later_calls.load(), 0);

  auto [own, cancel_own] = Ctx::Background().WithCancel();
  int calls = 0;
  std::optional<CancelRegistration> self;
  self = own.OnCancel([&] {
    self.reset();
    ++calls;
  });
  cancel_own();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qor
