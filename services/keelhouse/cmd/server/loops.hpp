#pragma once
// The background loops of the API process: a ticker loop that runs one bounded pass per
// interval, logs each failure of a pass at WARN and goes on, and ends with its context; the
// threads that carry the loops; and the loops whose services exist.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/log/log.hpp"
#include "services/keelhouse/internal/operations/maintenance.hpp"

namespace keelhouse::collaboration {
class AgentScheduleEngine;
class AutomationMigrationRuntime;
class Service;
class Postgres;
class RealtimeRevocationWorker;
}  // namespace keelhouse::collaboration

namespace keelhouse::operations {
class Service;
}  // namespace keelhouse::operations

namespace keelhouse::agentruntimeplane {
class Service;
}  // namespace keelhouse::agentruntimeplane

namespace keelhouse::runtimeplane {
class Service;
}  // namespace keelhouse::runtimeplane

namespace keelhouse::server {

// One pass: the errors it ran into, in order (empty: it went well). It must be bounded.
using LoopPass = std::function<std::vector<qor::Error>(const qor::Ctx& ctx)>;

enum class FirstPass { kAtOnce, kAfterInterval };
// Whether failures seen after the context ended are logged (shutdown noise or not).
enum class CancelledFailures { kLog, kSkip };

struct TickerLoopOptions {
  qor::Nanos interval{};
  FirstPass first_pass = FirstPass::kAtOnce;
  std::string failure_message;  // the WARN line, with the attribute "error"
  CancelledFailures cancelled_failures = CancelledFailures::kSkip;
  // Test seam: waits d, failing when the context ends first (default qor::pg::SleepCtx).
  std::function<qor::Status(const qor::Ctx& ctx, qor::Nanos d)> sleep;
};

// The beat of a ticker started at `start`: ticks at start + interval, start + 2 interval, ...
// A tick that comes while nobody waits stays due (one at most, however many went by), so the
// next wait ends at once and the ticks after it keep to the grid. Not thread-safe.
class TickGrid {
 public:
  TickGrid(qor::SteadyTime start, qor::Nanos interval);
  // How long a wait that begins at `now` lasts until the due tick (zero when one is due).
  qor::Nanos Until(qor::SteadyTime now) const;
  // The due tick is taken at `now`: the next one is the first tick of the grid after both.
  void Take(qor::SteadyTime now);

 private:
  qor::Nanos interval_;
  qor::SteadyTime next_;
};

// Runs passes until the context ends: the first at once or after one interval, then one per
// tick on the interval's grid (a pass longer than the interval starts the next at once and
// drops the ticks it overran). A pass never ends the loop. Blocks the calling thread; a pass
// under way when the context ends finishes first.
void RunTickerLoop(const qor::Ctx& ctx, const qor::log::Logger& logger,
                   const TickerLoopOptions& options, const LoopPass& pass);

// The threads of the background loops. Each task gets the set's context: the parent's,
// also cancelled when the set is destroyed. The destructor cancels and joins every task, so
// destroy the set before anything its tasks use (declare it after them). Thread-safe.
class BackgroundLoops {
 public:
  BackgroundLoops(const qor::Ctx& parent, qor::log::Logger logger);
  ~BackgroundLoops();
  BackgroundLoops(const BackgroundLoops&) = delete;
  BackgroundLoops& operator=(const BackgroundLoops&) = delete;

  const qor::Ctx& ctx() const { return ctx_; }
  const qor::log::Logger& logger() const { return logger_; }

  // Runs task(ctx()) on a thread of its own. An exception escaping the task is logged at
  // ERROR "background task failed" with "task" and "error"; the task is not restarted.
  void Start(std::string name, std::function<void(const qor::Ctx& ctx)> task);

  // Cancels every task and waits for them to end. Idempotent.
  void Stop();

 private:
  std::pair<qor::Ctx, qor::CancelFunc> cancellable_;
  qor::Ctx ctx_;
  qor::log::Logger logger_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

// The purge of expired idempotency records: at once, then every 10 minutes; a pass deletes
// batches of 500 until one comes back short, at most 10 batches. WARN "expired idempotency
// key purge failed".
inline constexpr qor::Nanos kIdempotencyPurgeInterval = std::chrono::minutes(10);
inline constexpr int kIdempotencyPurgeBatch = 500;
inline constexpr int kIdempotencyPurgeMaxBatches = 10;
inline constexpr std::string_view kIdempotencyPurgeFailed = "expired idempotency key purge failed";

// One purge pass over purge(ctx, limit) (Postgres::PurgeExpiredIdempotencyKeys in
// production).
LoopPass IdempotencyPurgePass(std::function<qor::Result<int64_t>(const qor::Ctx&, int)> purge);

// Starts the purge loop over the repository (not owned; must outlive the loops).
void StartIdempotencyPurge(BackgroundLoops& loops, collaboration::Postgres& repository);

// Starts the worker's own 1 s loop (not owned; must outlive the loops); each failure it
// reports is logged at WARN "realtime revocation delivery failed" with "error".
void StartRealtimeRevocationWorker(BackgroundLoops& loops,
                                   collaboration::RealtimeRevocationWorker& worker);

// A maintenance loop (operations::MaintenanceLoop) until ctx ends: each failed pass is one WARN
// of the message with "error". Blocks.
void RunMaintenanceTask(const qor::Ctx& ctx, const qor::log::Logger& logger, qor::Nanos interval,
                        std::string_view failure, const operations::MaintenanceRun& run,
                        operations::MaintenanceLoopOptions options = {});

// The purge of expired commerce installs: PurgeExpiredShopifyInstalls with a limit of 100 at
// once, then every MAINTENANCE_SCHEDULER_TICK; WARN "expired Shopify install credential purge
// failed". The service is not owned and must outlive the loops.
inline constexpr int kShopifyInstallPurgeLimit = 100;
inline constexpr std::string_view kShopifyInstallPurgeFailed =
    "expired Shopify install credential purge failed";
void StartShopifyInstallPurge(BackgroundLoops& loops, operations::Service& service,
                              qor::Nanos interval);

// The legacy automation transfer, a maintenance loop: MigrateLegacyAutomations with the runtime
// and a limit of 10 at once, then every 10 s; a failed pass is one WARN "legacy automation
// transfer paused".
inline constexpr qor::Nanos kAutomationTransferInterval = std::chrono::seconds(10);
inline constexpr int kAutomationTransferLimit = 10;
inline constexpr std::string_view kAutomationTransferFailed = "legacy automation transfer paused";

// Starts the transfer loop (service and runtime not owned; they must outlive the loops).
void StartLegacyAutomationTransfer(BackgroundLoops& loops, collaboration::Service& service,
                                   collaboration::AutomationMigrationRuntime& runtime);

// The run-queue workers: four over one engine, each calling RunDue with the clock's time
// and a limit of 100 at once, again at once after a tick that dispatched anything, and
// otherwise after the next one-second tick or wake-up. A failed tick (other than the
// context's end) is logged at WARN "agent schedule tick completed with deferred runs" with
// "error" and "deferred".
inline constexpr int kAgentRunWorkers = 4;
inline constexpr int kAgentRunTickLimit = 100;
inline constexpr qor::Nanos kAgentRunTick = std::chrono::seconds(1);
inline constexpr std::string_view kAgentRunTickFailed =
    "agent schedule tick completed with deferred runs";

// Waits at most d for a wake-up, taking it (true), or until ctx ends (false).
using AgentRunWait = std::function<bool(const qor::Ctx& ctx, qor::Nanos d)>;

// One worker until ctx ends (blocks). Its ticker beats on the clock's steady time from the
// start, whatever the ticks take; a wake-up ends a wait without moving the beat. The engine
// and clock are not owned. `wait` is a test seam (default: the engine's wake-ups).
void RunAgentRunWorker(const qor::Ctx& ctx, const qor::log::Logger& logger,
                       collaboration::AgentScheduleEngine& engine, const qor::Clock& clock,
                       qor::Nanos tick, const AgentRunWait& wait = {});

// Starts the four workers on the loops (engine and clock must outlive them).
void StartAgentRunWorkers(BackgroundLoops& loops, collaboration::AgentScheduleEngine& engine,
                          const qor::Clock& clock);

// Starts the workspace runtime plane's loop over the service (not owned; it must outlive the
// loops): ReconcileAll every 10 s, the first one interval after start, WARN "workspace runtime
// reconciliation failed".
void StartWorkspaceRuntimeLoop(BackgroundLoops& loops, runtimeplane::Service& service);

// Starts the agent runtime plane's two loops over the service (not owned; it must outlive the
// loops), each first one interval after start: ReconcileAll every 10 s, WARN "agent runtime
// reconciliation failed"; AutoTuneAll with the clock's time every 5 minutes, WARN "agent
// runtime autoscaling failed".
void StartAgentRuntimeLoops(BackgroundLoops& loops, agentruntimeplane::Service& service,
                            const qor::Clock& clock);

}  // namespace keelhouse::server
