/*
 * Runs a maintenance pass at once, then once per tick until the context ends. MaintenanceLoop
 * checks the interval and builds the ticker before the first pass. It then alternates run with a
 * blocking Wait on one thread, so its passes never overlap. GridTicker keeps its next due time on
 * a fixed grid and folds ticks missed during a long pass into one immediate tick.
 */
#include "services/keelhouse/internal/operations/maintenance.hpp"

#include <utility>

#include "libs/pg/retry.hpp"

namespace keelhouse::operations {
namespace {

class GridTicker final : public MaintenanceTicker {
 public:
  GridTicker(const qor::Clock& clock, qor::Nanos interval, MaintenanceSleep sleep)
      : clock_(clock),
        interval_(interval),
        sleep_(std::move(sleep)),
        next_(clock.SteadyNow() + interval) {}

  bool Wait(const qor::Ctx& ctx) override {
    if (ctx.Done()) return false;
    const qor::SteadyTime now = clock_.SteadyNow();
    // With a 10 s grid from 0, a 35 s pass finds next_ at 10, moves it to 40 and ticks at once at
    // 35.
    if (next_ <= now) {
      // The ticks missed during a long pass collapse into this one.
      while (next_ <= now) next_ += interval_;
      return true;
    }
    const bool waited =
        sleep_ ? sleep_(ctx, next_ - now) : bool(qor::pg::SleepCtx(ctx, next_ - now));
    if (!waited || ctx.Done()) return false;
    // Stepping from next_ rather than from now keeps later ticks on the grid, whatever each pass
    // took.
    next_ += interval_;
    return true;
  }

 private:
  const qor::Clock& clock_;
  qor::Nanos interval_;
  MaintenanceSleep sleep_;
  qor::SteadyTime next_;
};

}  // namespace

std::unique_ptr<MaintenanceTicker> NewMaintenanceTicker(const qor::Clock& clock,
                                                        qor::Nanos interval,
                                                        MaintenanceSleep sleep) {
  return std::make_unique<GridTicker>(clock, interval, std::move(sleep));
}

qor::Status MaintenanceLoop(const qor::Ctx& ctx, qor::Nanos interval, const MaintenanceRun& run,
                            const MaintenanceErrorCallback& on_error,
                            MaintenanceLoopOptions options) {
  if (interval <= qor::Nanos::zero()) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, "maintenance interval must be positive");
  }
  const qor::Clock& clock = options.clock != nullptr ? *options.clock : qor::DefaultClock();
  std::unique_ptr<MaintenanceTicker> ticker =
      options.ticker ? options.ticker(interval) : NewMaintenanceTicker(clock, interval);
  do {
    if (auto ran = run(ctx); !ran && on_error) on_error(ran.error());
  } while (ticker->Wait(ctx));
  return qor::Ok();
}

}  // namespace keelhouse::operations
