/*
 * Tests for the background loops, each table of cases run in a loop under SCOPED_TRACE.
 * RunTickerLoop is driven by a fake sleep that records each wait and cancels at a chosen one, and
 * also by real ticks. BackgroundLoops is checked for cancel-and-join and for logging an escaped
 * exception. IdempotencyPurgePass is checked for its batch bounds, RunAgentRunWorker for its
 * one-second beat on a fake clock that an idle queue and a fake wait advance, and
 * RunMaintenanceTask for one warning per failed pass. Lines gathers every log line so that
 * assertions can count matches.
 */
#include "services/keelhouse/cmd/server/loops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/pg/retry.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedule_engine.hpp"

namespace keelhouse::server {
namespace {

using namespace std::chrono_literals;

// Collects the logger's lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink appends under mu because BackgroundLoops tasks log from their own threads. The logger
  // captures this, so the Lines object must outlive every use of the logger.
  qor::log::Logger Logger() {
    qor::log::LoggerOptions options;
    options.sink = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    return qor::log::Logger(options);
  }
  // Counts the lines that contain text, not the occurrences: a line that holds the text twice
  // counts once.
  size_t Count(std::string_view text) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

// cancel_at_wait is the 1-based wait at which the fake sleep cancels. Since that sleep still
// returns Ok, the loop must see the ended context itself. In the third case the passes carry one
// error and then three, and warn_lines is 4, so the loop writes one WARN line per error.
TEST(RunTickerLoop, FirstPassAndFailures) {
  struct Case {
    const char* name;
    FirstPass first;
    std::vector<std::vector<std::string>> pass_errors;  // per pass
    int cancel_at_wait;
    std::vector<std::string> steps;
    size_t warn_lines;
  };
  const Case cases[] = {
      {"at once, then per tick", FirstPass::kAtOnce, {{}, {}, {}}, 3,
       {"pass", "wait", "pass", "wait", "pass", "wait"}, 0},
      {"after the first interval", FirstPass::kAfterInterval, {{}, {}}, 3,
       {"wait 10000", "pass", "wait", "pass", "wait"}, 0},
      {"a failed pass is logged and the loop goes on", FirstPass::kAtOnce,
       {{"db down"}, {}, {"a", "b", "c"}}, 3, {"pass", "wait", "pass", "wait", "pass", "wait"},
       4},
      {"cancelled before the first pass", FirstPass::kAfterInterval, {}, 1, {"wait 10000"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
    std::vector<std::string> steps;
    int passes = 0;
    int waits = 0;
    TickerLoopOptions options;
    options.interval = 10s;
    options.first_pass = c.first;
    options.failure_message = "reconciliation failed";
    // Each wait is recorded as a step, so a case's steps show the order of passes and waits. A run
    // that always ends with "wait" shows that the loop stops after the cancelling wait without
    // another pass.
    options.sleep = [&](const qor::Ctx&, qor::Nanos d) -> qor::Status {
      // Only the wait before a delayed first pass is a whole interval; a wait after a pass
      // is measured on the real clock's tick grid, which this fake sleep does not move.
      if (passes == 0) {
        EXPECT_EQ(d, 10s);
      }
      steps.push_back(passes == 0 ? "wait 10000" : "wait");
      if (++waits == c.cancel_at_wait) cancel();
      return qor::Ok();
    };
    RunTickerLoop(ctx, lines.Logger(), options, [&](const qor::Ctx&) {
      steps.push_back("pass");
      std::vector<qor::Error> errors;
      if (passes < static_cast<int>(c.pass_errors.size())) {
        for (const std::string& e : c.pass_errors[passes]) {
          errors.push_back(qor::Error(qor::ErrorKind::kInternal, e));
        }
      }
      ++passes;
      return errors;
    });
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(lines.Count("\"level\":\"WARN\""), c.warn_lines);
    EXPECT_EQ(lines.Count("\"msg\":\"reconciliation failed\""), c.warn_lines);
    if (c.warn_lines > 0) {
      // Only the third case logs, and "db down" is the error of exactly one of its four lines.
      EXPECT_EQ(lines.Count("\"error\":\"db down\""), 1u);
    }
  }
}

// The pass cancels and then reports a kCanceled error, as at shutdown. Under kSkip no WARN is
// written and under kLog one is. passes == 1 shows that no pass follows the ended context.
TEST(RunTickerLoop, FailuresAfterTheContextEnded) {
  struct Case {
    const char* name;
    CancelledFailures rule;
    size_t warn_lines;
  };
  const Case cases[] = {{"skipped", CancelledFailures::kSkip, 0},
                        {"logged", CancelledFailures::kLog, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
    TickerLoopOptions options;
    options.interval = 1s;
    options.failure_message = "pass failed";
    options.cancelled_failures = c.rule;
    options.sleep = [](const qor::Ctx&, qor::Nanos) -> qor::Status { return qor::Ok(); };
    int passes = 0;
    RunTickerLoop(ctx, lines.Logger(), options,
                  [&, cancel = cancel](const qor::Ctx&) -> std::vector<qor::Error> {
                    ++passes;
                    cancel();  // shutdown arrives during the pass
                    return {qor::Error(qor::ErrorKind::kCanceled, "context canceled")};
                  });
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(lines.Count("pass failed"), c.warn_lines);
  }
}

// No sleep is set, so the default wait runs on 1 ms ticks. Cancelling during the fifth pass must
// end the loop with exactly five passes.
TEST(RunTickerLoop, RealTicksEndWithTheContext) {
  Lines lines;
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  TickerLoopOptions options;
  options.interval = 1ms;
  std::atomic<int> passes{0};
  RunTickerLoop(ctx, lines.Logger(), options,
                [&, cancel = cancel](const qor::Ctx&) -> std::vector<qor::Error> {
                  if (++passes == 5) cancel();
                  return {};
                });
  EXPECT_EQ(passes.load(), 5);
}

// Three tasks each sleep an hour. Leaving the block destroys the set, whose destructor must cancel
// and join them, so ended is 3 right after the block. Waiting for started == 3 makes sure every
// thread has entered its task before the destructor runs.
TEST(BackgroundLoops, StopCancelsAndJoinsEveryTask) {
  Lines lines;
  std::atomic<int> ended{0};
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  {
    BackgroundLoops loops(qor::Ctx::Background(), lines.Logger());
    for (int i = 0; i < 3; ++i) {
      loops.Start("waiter", [&](const qor::Ctx& ctx) {
        {
          std::lock_guard lock(mu);
          ++started;
        }
        cv.notify_all();
        (void)qor::pg::SleepCtx(ctx, 1h);
        ++ended;
      });
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started == 3; }));
  }
  EXPECT_EQ(ended.load(), 3);
}

// Stop joins both tasks before the counts. The thrower's exception gives one ERROR line with its
// task name and "boom", and the follower shows that the parent's cancel reaches the set's context.
TEST(BackgroundLoops, AnEscapedExceptionIsLogged) {
  Lines lines;
  auto [parent, cancel] = qor::Ctx::Background().WithCancel();
  BackgroundLoops loops(parent, lines.Logger());
  loops.Start("thrower", [](const qor::Ctx&) { throw std::runtime_error("boom"); });
  std::atomic<bool> saw_cancel{false};
  loops.Start("follower", [&](const qor::Ctx& ctx) {
    (void)qor::pg::SleepCtx(ctx, 1h);
    saw_cancel = ctx.Done();
  });
  cancel();  // the parent's end reaches the tasks
  loops.Stop();
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(lines.Count("\"msg\":\"background task failed\""), 1u);
  EXPECT_EQ(lines.Count("\"task\":\"thrower\""), 1u);
  EXPECT_EQ(lines.Count("boom"), 1u);
}

// Each answer is one batch's deleted count. For example, {500, 500, 7} makes two full batches ask
// for more and the short third one end the pass at 3 calls. Twelve full answers stop at 10 calls,
// and an error on call 2 ends the pass with one error, leaving the third answer unread.
TEST(IdempotencyPurgePass, BatchesUntilShortAndBounded) {
  struct Case {
    const char* name;
    std::vector<int64_t> answers;  // -1: an error
    int calls;
    size_t errors;
  };
  const Case cases[] = {
      {"one short batch", {3}, 1, 0},
      {"full batches then a short one", {500, 500, 7}, 3, 0},
      {"at most ten batches", std::vector<int64_t>(12, 500), 10, 0},
      {"an error ends the pass", {500, -1, 500}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    LoopPass pass = IdempotencyPurgePass([&](const qor::Ctx&, int limit) -> qor::Result<int64_t> {
      EXPECT_EQ(limit, kIdempotencyPurgeBatch);
      int64_t answer = c.answers[calls++];
      if (answer < 0) return qor::Fail(qor::ErrorKind::kInternal, "db down");
      return answer;
    });
    std::vector<qor::Error> errors = pass(qor::Ctx::Background());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(errors.size(), c.errors);
  }
}

// A queue with nothing due, whose every look takes the next of `busy` on the fake clock.
class IdleQueue final : public collaboration::AgentScheduleRunRepository {
 public:
  // busy is cycled in turn; one entry gives every tick the same duration.
  IdleQueue(qor::FakeClock& clock, std::vector<qor::Nanos> busy)
      : clock_(clock), busy_(std::move(busy)) {}
  qor::Result<collaboration::AgentScheduleMaterialization> MaterializeDueAgentSchedules(
      const qor::Ctx&, qor::Time, int, std::vector<qor::Error>&) override {
    // Each tick's materialization advances the fake clock by the next busy value, which is how a
    // tick takes time here. Nothing is ever materialized or pending.
    clock_.Advance(busy_[looks_++ % busy_.size()]);
    return collaboration::AgentScheduleMaterialization{};
  }
  qor::Result<std::vector<collaboration::PendingRunDispatch>> PendingScheduledRunDispatches(
      const qor::Ctx&, int) override {
    return std::vector<collaboration::PendingRunDispatch>{};
  }
  qor::Status DeferRunDispatch(const qor::Ctx&, std::string_view, std::string_view,
                               std::string_view) override {
    return qor::Fail(qor::ErrorKind::kInternal, "nothing is due");
  }
  qor::Result<bool> ClaimRunDispatch(const qor::Ctx&, std::string_view, std::string_view,
                                     std::string_view) override {
    return qor::Fail(qor::ErrorKind::kInternal, "nothing is due");
  }
  qor::Status CompleteRunDispatch(const qor::Ctx&, std::string_view, std::string_view,
                                  std::string_view) override {
    return qor::Fail(qor::ErrorKind::kInternal, "nothing is due");
  }
  qor::Status FailRunDispatch(const qor::Ctx&, std::string_view, std::string_view,
                              std::string_view, const qor::Error&) override {
    return qor::Fail(qor::ErrorKind::kInternal, "nothing is due");
  }

 private:
  qor::FakeClock& clock_;
  std::vector<qor::Nanos> busy_;
  std::size_t looks_ = 0;
};

// For example, in the second case the clock starts at T. The first tick takes 1500 ms, passing the
// beat at T+1s, so the wait is 0. The next tick takes 200 ms to T+1.7s, leaving 300 ms to T+2s. At
// T+2s a 1500 ms tick reaches T+3.5s, where the beat at T+3s is due, giving 0 and then 300 again.
TEST(RunAgentRunWorker, IdleWaitsEndOnTheOneSecondBeat) {
  struct Case {
    const char* name;
    std::vector<qor::Nanos> busy;                   // what each tick takes, in turn
    std::vector<std::optional<qor::Nanos>> wakeup;  // per wait: a wake-up this far into it
    std::vector<qor::Nanos> waits;                  // the waits the worker asks for
  };
  const std::optional<qor::Nanos> none;
  const Case cases[] = {
      {"a tick of 300 ms leaves 700 ms to the next beat", {300ms}, {none, none, none},
       {700ms, 700ms, 700ms}},
      {"a tick past the beat finds it due", {1500ms, 200ms}, {none, none, none, none},
       {0ms, 300ms, 0ms, 300ms}},
      {"a wake-up does not move the beat", {200ms}, {300ms, none, none},
       {800ms, 300ms, 800ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    // Only differences from this start time matter to the waits.
    qor::FakeClock clock(qor::Time(std::chrono::seconds(1'800'000'000)));
    IdleQueue queue(clock, c.busy);
    collaboration::AgentScheduleEngine engine(&queue, nullptr);
    auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
    std::vector<qor::Nanos> waits;
    RunAgentRunWorker(ctx, lines.Logger(), engine, clock, kAgentRunTick,
                      [&, cancel = cancel](const qor::Ctx&, qor::Nanos d) {
                        // The wake-up is looked up by the wait's index before it is recorded.
                        const std::optional<qor::Nanos> wakeup = c.wakeup[waits.size()];
                        waits.push_back(d);
                        // Cancelling on the last planned wait ends the worker after it, so the
                        // waits recorded match the table's length.
                        if (waits.size() == c.wakeup.size()) cancel();
                        // A wake-up counts only if it comes before the wait would end. In the
                        // third case the wait of 800 ms ends at 300 ms, the next tick's 200 ms
                        // brings the clock to T+700ms, and the wait to the unmoved beat at T+1s is
                        // 300 ms.
                        const bool woken = wakeup && *wakeup < d;
                        clock.Advance(woken ? *wakeup : d);
                        return woken;
                      });
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(lines.Count("\"level\":\"WARN\""), 0u);
  }
}

// Ticks a fixed number of times, then reports the end of the loop.
class CountedTicker final : public operations::MaintenanceTicker {
 public:
  explicit CountedTicker(int ticks) : ticks_(ticks) {}
  // The post-decrement gives true for ticks 3, 2 and 1, then false at 0, so the loop ends after
  // that many waits or as soon as the context ends.
  bool Wait(const qor::Ctx& ctx) override { return !ctx.Done() && ticks_-- > 0; }

 private:
  int ticks_;
};

// One pass runs at once and one after each of the ticker's three true waits, so there are 4
// passes. Each failed pass must give exactly one WARN with the Shopify purge message. The ticker
// factory ignores the 5 s interval.
TEST(RunMaintenanceTask, EveryFailedPassIsOneWarning) {
  Lines lines;
  operations::MaintenanceLoopOptions options;
  options.ticker = [](qor::Nanos) { return std::make_unique<CountedTicker>(3); };
  int passes = 0;
  RunMaintenanceTask(
      qor::Ctx::Background(), lines.Logger(), 5s, kShopifyInstallPurgeFailed,
      [&](const qor::Ctx&) -> qor::Result<int64_t> {
        ++passes;
        return qor::Fail(qor::ErrorKind::kInvalidArgument, "purge limit");
      },
      options);
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(lines.Count("\"msg\":\"expired Shopify install credential purge failed\""), 4u);
  EXPECT_EQ(lines.Count("\"level\":\"WARN\""), 4u);
}

}  // namespace
}  // namespace keelhouse::server
