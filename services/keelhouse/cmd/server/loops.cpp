/*
 * Runs the server's background work on threads that BackgroundLoops owns and cancels together
 * through one shared context. TickGrid keeps a fixed schedule of pass start times. RunTickerLoop
 * and RunAgentRunWorker sleep against it, so slow passes don't shift the schedule. The Start
 * helpers tie a service method to a named thread; they capture the service, clock and logger by
 * reference. Those objects therefore must outlive the threads, which BackgroundLoops joins in Stop
 * or its destructor.
 */
#include "services/keelhouse/cmd/server/loops.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "libs/pg/retry.hpp"
#include "services/keelhouse/internal/agentruntimeplane/service.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedule_engine.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/revocation_worker.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/runtimeplane/service.hpp"

namespace keelhouse::server {
namespace {

// A ticker loop whose first pass runs one interval after start.
void StartAfterInterval(BackgroundLoops& loops, std::string name, qor::Nanos interval,
                        std::string_view failure, LoopPass pass) {
  // Unset fields keep their defaults; only the schedule, the first-pass timing and the warning
  // text are chosen here.
  TickerLoopOptions options;
  options.interval = interval;
  options.first_pass = FirstPass::kAfterInterval;
  options.failure_message = std::string(failure);
  const qor::log::Logger& logger = loops.logger();
  // The logger is captured by reference; it lives inside BackgroundLoops, which outlives the
  // thread because Stop joins it.
  loops.Start(std::move(name), [options = std::move(options), pass = std::move(pass),
                                &logger](const qor::Ctx& ctx) {
    RunTickerLoop(ctx, logger, options, pass);
  });
}

}  // namespace

// The interval is clamped to at least one nanosecond so that Take always moves forward. The first
// tick falls one interval after start.
TickGrid::TickGrid(qor::SteadyTime start, qor::Nanos interval)
    : interval_(std::max(interval, qor::Nanos(1))), next_(start + interval_) {}

// Time left until the next tick, or zero when it is already due or overdue.
qor::Nanos TickGrid::Until(qor::SteadyTime now) const {
  return std::max(qor::Nanos(0), next_ - now);
}

// Advances one interval, then skips every tick already in the past, so next_ ends strictly after
// now. Example: interval 10, next_ 10, now 35. next_ becomes 20; 20 ≤ 35, so it adds
// ((35−20)/10+1)·10 = 20, giving 40.
void TickGrid::Take(qor::SteadyTime now) {
  next_ += interval_;
  if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
}

void RunTickerLoop(const qor::Ctx& ctx, const qor::log::Logger& logger,
                   const TickerLoopOptions& options, const LoopPass& pass) {
  // Clamped like TickGrid's interval, so a zero or negative option can't give a busy loop.
  const qor::Nanos interval = std::max(options.interval, qor::Nanos(1));
  auto sleep = [&](qor::Nanos d) {
    // Tests may inject options.sleep; either sleep returns false when it ends early, which the
    // callers treat as a stop.
    return options.sleep ? options.sleep(ctx, d) : qor::pg::SleepCtx(ctx, d);
  };
  TickGrid ticks(std::chrono::steady_clock::now(), interval);
  // With kAfterInterval the first pass waits one full interval, and the grid moves to the tick
  // after that wait.
  if (options.first_pass == FirstPass::kAfterInterval) {
    if (!sleep(interval) || ctx.Done()) return;
    ticks.Take(std::chrono::steady_clock::now());
  }
  while (!ctx.Done()) {
    std::vector<qor::Error> errors = pass(ctx);
    // Errors from a pass that ended because the context was cancelled are dropped only under the
    // kSkip policy; otherwise every error is logged as a warning.
    const bool quiet = options.cancelled_failures == CancelledFailures::kSkip && ctx.Done();
    if (!quiet) {
      for (const qor::Error& err : errors) logger.Warn(options.failure_message, {{"error", err}});
    }
    if (ctx.Done()) return;
    // Sleeps only until the next grid tick, not a full interval. If a pass ran past its tick,
    // Until gives zero, the next pass starts at once, and Take then skips the missed ticks instead
    // of running them back to back.
    if (!sleep(ticks.Until(std::chrono::steady_clock::now())) || ctx.Done()) return;
    ticks.Take(std::chrono::steady_clock::now());
  }
}

// ctx_ is a child of parent that is cancelled either by parent or by cancellable_.second, which
// Stop calls.
BackgroundLoops::BackgroundLoops(const qor::Ctx& parent, qor::log::Logger logger)
    : cancellable_(parent.WithCancel()), ctx_(cancellable_.first), logger_(std::move(logger)) {}

BackgroundLoops::~BackgroundLoops() { Stop(); }

// Each task gets its own thread and the shared ctx_; the name appears only in the error log.
void BackgroundLoops::Start(std::string name, std::function<void(const qor::Ctx& ctx)> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, name = std::move(name), task = std::move(task)] {
    // Nothing may escape a thread: std::terminate would take the process down.
    try {
      task(ctx_);
    } catch (const std::exception& e) {
      logger_.Error("background task failed", {{"task", name}, {"error", e.what()}});
    } catch (...) {
      logger_.Error("background task failed", {{"task", name}, {"error", "unknown exception"}});
    }
  });
}

// Cancels before joining, so that tasks watching ctx_ return. The threads are moved out under the
// lock and joined without it. A second call, as from the destructor after an explicit Stop, finds
// nothing to join.
void BackgroundLoops::Stop() {
  cancellable_.second();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

// Runs up to kIdempotencyPurgeMaxBatches batches of kIdempotencyPurgeBatch keys each. A batch that
// removes fewer than the limit shows nothing more is due and ends the pass early. The first error
// ends the pass and is its only reported error.
LoopPass IdempotencyPurgePass(std::function<qor::Result<int64_t>(const qor::Ctx&, int)> purge) {
  return [purge = std::move(purge)](const qor::Ctx& ctx) -> std::vector<qor::Error> {
    for (int i = 0; i < kIdempotencyPurgeMaxBatches && !ctx.Done(); ++i) {
      auto n = purge(ctx, kIdempotencyPurgeBatch);
      if (!n) return {n.error()};
      if (*n < kIdempotencyPurgeBatch) break;
    }
    return {};
  };
}

// The repository is captured by reference and must outlive the loop thread.
void StartIdempotencyPurge(BackgroundLoops& loops, collaboration::Postgres& repository) {
  TickerLoopOptions options;
  options.interval = kIdempotencyPurgeInterval;
  options.failure_message = std::string(kIdempotencyPurgeFailed);
  LoopPass pass = IdempotencyPurgePass([&repository](const qor::Ctx& ctx, int limit) {
    return repository.PurgeExpiredIdempotencyKeys(ctx, limit);
  });
  const qor::log::Logger& logger = loops.logger();
  loops.Start("idempotency purge",
              [options = std::move(options), pass = std::move(pass), &logger](
                  const qor::Ctx& ctx) { RunTickerLoop(ctx, logger, options, pass); });
}

// Blocks in MaintenanceLoop until it returns, logging each failed run as a warning under the given
// text. If MaintenanceLoop itself returns an error, that error is logged as "did not start".
void RunMaintenanceTask(const qor::Ctx& ctx, const qor::log::Logger& logger, qor::Nanos interval,
                        std::string_view failure, const operations::MaintenanceRun& run,
                        operations::MaintenanceLoopOptions options) {
  qor::Status s = operations::MaintenanceLoop(
      ctx, interval, run,
      [&logger, failure](const qor::Error& err) {
        logger.Warn(failure, {{"error", err}});
      },
      std::move(options));
  if (!s) logger.Error("maintenance loop did not start", {{"error", s.error()}});
}

namespace {

// failure is captured as a string_view, so the text it points to must stay alive as long as the
// loop thread runs.
void StartMaintenance(BackgroundLoops& loops, std::string name, qor::Nanos interval,
                      std::string_view failure, operations::MaintenanceRun run) {
  const qor::log::Logger& logger = loops.logger();
  loops.Start(std::move(name),
              [&logger, interval, failure, run = std::move(run)](const qor::Ctx& ctx) {
                RunMaintenanceTask(ctx, logger, interval, failure, run);
              });
}

}  // namespace

void StartShopifyInstallPurge(BackgroundLoops& loops, operations::Service& service,
                              qor::Nanos interval) {
  StartMaintenance(loops, "expired Shopify install purge", interval, kShopifyInstallPurgeFailed,
                   [&service](const qor::Ctx& ctx) {
                     return service.PurgeExpiredShopifyInstalls(ctx, kShopifyInstallPurgeLimit);
                   });
}

void StartLegacyAutomationTransfer(BackgroundLoops& loops, collaboration::Service& service,
                                   collaboration::AutomationMigrationRuntime& runtime) {
  StartMaintenance(
      loops, "legacy automation transfer", kAutomationTransferInterval, kAutomationTransferFailed,
      [&service, &runtime](const qor::Ctx& ctx) -> qor::Result<int64_t> {
        // MigrateLegacyAutomations returns only a Status, so success is reported to the
        // maintenance loop as a count of 0.
        qor::Status s = service.MigrateLegacyAutomations(ctx, &runtime, kAutomationTransferLimit);
        if (!s) return qor::Fail(s.error());
        return 0;
      });
}

void StartRealtimeRevocationWorker(BackgroundLoops& loops,
                                   collaboration::RealtimeRevocationWorker& worker) {
  const qor::log::Logger& logger = loops.logger();
  loops.Start("realtime revocation worker", [&worker, &logger](const qor::Ctx& ctx) {
    // Every delivery error the worker reports through this callback is logged as a warning; the
    // worker's own loop decides when Run returns.
    worker.Run(ctx, [&logger](const qor::Error& err) {
      logger.Warn("realtime revocation delivery failed", {{"error", err}});
    });
  });
}

// Each round asks the engine to run up to kAgentRunTickLimit due runs. It logs an error unless
// that error is a cancellation or the context is done. It then waits for the next tick or an
// engine wake-up; a test may inject wait in place of the engine's Wakeups.
void RunAgentRunWorker(const qor::Ctx& ctx, const qor::log::Logger& logger,
                       collaboration::AgentScheduleEngine& engine, const qor::Clock& clock,
                       qor::Nanos tick, const AgentRunWait& wait) {
  TickGrid ticks(clock.SteadyNow(), tick);
  while (!ctx.Done()) {
    collaboration::AgentScheduleTickResult result =
        engine.RunDue(ctx, clock.Now(), kAgentRunTickLimit);
    if (result.error && !result.error->Is(qor::ErrorKind::kCanceled) && !ctx.Done()) {
      logger.Warn(kAgentRunTickFailed, {{"error", *result.error}, {"deferred", result.deferred}});
    }
    // When anything was dispatched the worker goes round again at once, so a backlog larger than
    // the per-round limit drains without waiting a tick.
    if (result.dispatched > 0) continue;
    const qor::Nanos d = ticks.Until(clock.SteadyNow());
    const bool woken = wait ? wait(ctx, d) : engine.Wakeups().Wait(ctx, d);
    // A wake-up leaves the tick it came before still due.
    if (!woken) ticks.Take(clock.SteadyNow());
  }
}

// kAgentRunWorkers threads share one engine and clock. Each keeps its own TickGrid, so their ticks
// are not aligned.
void StartAgentRunWorkers(BackgroundLoops& loops, collaboration::AgentScheduleEngine& engine,
                          const qor::Clock& clock) {
  const qor::log::Logger& logger = loops.logger();
  for (int i = 0; i < kAgentRunWorkers; ++i) {
    loops.Start("agent run worker", [&engine, &clock, &logger](const qor::Ctx& ctx) {
      RunAgentRunWorker(ctx, logger, engine, clock, kAgentRunTick);
    });
  }
}

void StartWorkspaceRuntimeLoop(BackgroundLoops& loops, runtimeplane::Service& service) {
  // The first reconcile runs one interval after start, not at once.
  StartAfterInterval(loops, "workspace runtime reconcile", runtimeplane::kReconcileInterval,
                     runtimeplane::kReconcileFailed,
                     [&service](const qor::Ctx& ctx) { return service.ReconcileAll(ctx); });
}

void StartAgentRuntimeLoops(BackgroundLoops& loops, agentruntimeplane::Service& service,
                            const qor::Clock& clock) {
  StartAfterInterval(loops, "agent runtime reconcile", agentruntimeplane::kReconcileInterval,
                     agentruntimeplane::kReconcileFailed,
                     [&service](const qor::Ctx& ctx) { return service.ReconcileAll(ctx); });
  // Autoscaling runs on its own thread and schedule, separate from reconcile, and passes the
  // clock's current time to AutoTuneAll.
  StartAfterInterval(loops, "agent runtime autoscale", agentruntimeplane::kAutoscaleInterval,
                     agentruntimeplane::kAutoscaleFailed, [&service, &clock](const qor::Ctx& ctx) {
                       return service.AutoTuneAll(ctx, clock.Now());
                     });
}

}  // namespace keelhouse::server
