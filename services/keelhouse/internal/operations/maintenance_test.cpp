#include "services/keelhouse/internal/operations/maintenance.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::operations {
namespace {

using namespace std::chrono_literals;

// Ticks a fixed number of times, then reports the end of the loop's context.
class CountedTicker final : public MaintenanceTicker {
 public:
  explicit CountedTicker(int ticks) : ticks_(ticks) {}
  bool Wait(const qor::Ctx& ctx) override { return !ctx.Done() && ticks_-- > 0; }

 private:
  int ticks_;
};

MaintenanceLoopOptions Ticks(int n) {
  MaintenanceLoopOptions options;
  options.ticker = [n](qor::Nanos) { return std::make_unique<CountedTicker>(n); };
  return options;
}

TEST(MaintenanceLoop, CancelledContextStillRunsOnePass) {
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  cancel();
  int passes = 0;
  qor::Status s = MaintenanceLoop(
      ctx, 1min,
      [&](const qor::Ctx&) -> qor::Result<int64_t> {
        ++passes;
        return 0;
      },
      nullptr);
  EXPECT_TRUE(s);
  EXPECT_EQ(passes, 1);
}

TEST(MaintenanceLoop, EveryFailedPassReachesTheCallback) {
  int passes = 0;
  std::vector<std::string> errors;
  qor::Status s = MaintenanceLoop(
      qor::Ctx::Background(), 5s,
      [&](const qor::Ctx&) -> qor::Result<int64_t> {
        if (++passes % 2 == 0) return 3;
        return qor::Fail(domain::ErrConflict);
      },
      [&](const qor::Error& err) { errors.push_back(err.Message()); }, Ticks(4));
  EXPECT_TRUE(s);
  EXPECT_EQ(passes, 5);
  EXPECT_EQ(errors.size(), 3u);
  // Without a callback failures are only dropped.
  passes = 0;
  EXPECT_TRUE(MaintenanceLoop(
      qor::Ctx::Background(), 5s,
      [&](const qor::Ctx&) -> qor::Result<int64_t> {
        ++passes;
        return qor::Fail(domain::ErrConflict);
      },
      nullptr, Ticks(2)));
  EXPECT_EQ(passes, 3);
}

TEST(MaintenanceLoop, RefusesANonPositiveInterval) {
  for (qor::Nanos interval : {qor::Nanos(0), qor::Nanos(-1)}) {
    int passes = 0;
    qor::Status s = MaintenanceLoop(
        qor::Ctx::Background(), interval,
        [&](const qor::Ctx&) -> qor::Result<int64_t> {
          ++passes;
          return 0;
        },
        nullptr, Ticks(1));
    EXPECT_FALSE(s);
    EXPECT_EQ(passes, 0);
  }
}

// The clock's ticker: a pass that overruns several ticks is followed by one pass at once, not
// by one per missed tick, and the next waits for the grid again.
TEST(MaintenanceLoop, MissedTicksDoNotQueueUp) {
  qor::FakeClock clock(qor::Time{} + 1000h);
  std::vector<qor::Nanos> sleeps;
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  MaintenanceLoopOptions options;
  options.clock = &clock;
  options.ticker = [&](qor::Nanos interval) {
    return NewMaintenanceTicker(clock, interval, [&](const qor::Ctx&, qor::Nanos d) {
      sleeps.push_back(d);
      clock.Advance(d);
      return true;
    });
  };
  struct Pass {
    qor::SteadyTime started;
    qor::Nanos lasted;
  };
  const std::vector<qor::Nanos> durations = {35s, 1s, 2s, 0s};
  std::vector<Pass> passes;
  int running = 0;
  bool overlapped = false;
  qor::Status s = MaintenanceLoop(
      ctx, 10s,
      [&](const qor::Ctx&) -> qor::Result<int64_t> {
        overlapped = overlapped || running > 0;
        ++running;
        const qor::Nanos d = durations[passes.size()];
        passes.push_back({clock.SteadyNow(), d});
        clock.Advance(d);
        --running;
        if (passes.size() == durations.size()) cancel();
        return 0;
      },
      nullptr, options);
  EXPECT_TRUE(s);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(passes.size(), 4u);
  const qor::SteadyTime start = passes[0].started;
  // 35 s pass: the ticks at 10, 20 and 30 s give one pass at once (35 s), then the grid (40 s,
  // 50 s) again.
  EXPECT_EQ(passes[1].started - start, 35s);
  EXPECT_EQ(passes[2].started - start, 40s);
  EXPECT_EQ(passes[3].started - start, 50s);
  EXPECT_EQ(sleeps, (std::vector<qor::Nanos>{4s, 8s}));
}

}  // namespace
}  // namespace keelhouse::operations
