#pragma once
// The runner of periodic maintenance passes (the expired-install purge, and other packages'
// transfers): one pass at once, then one per tick, never two at a time.

#include <cstdint>
#include <functional>
#include <memory>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace keelhouse::operations {

// Ticks of a fixed interval. Not thread-safe: one loop owns it.
class MaintenanceTicker {
 public:
  virtual ~MaintenanceTicker() = default;
  // Blocks until the next tick (true) or the end of ctx (false). A tick that fell while nobody
  // waited is delivered at once; every further one that fell meanwhile is dropped.
  virtual bool Wait(const qor::Ctx& ctx) = 0;
};

// Waits a duration; false when ctx ended first.
using MaintenanceSleep = std::function<bool(const qor::Ctx& ctx, qor::Nanos d)>;

// Ticks on the grid start + k * interval of the clock's steady time; sleep defaults to a real,
// cancellable wait. The clock must outlive the ticker.
std::unique_ptr<MaintenanceTicker> NewMaintenanceTicker(const qor::Clock& clock,
                                                        qor::Nanos interval,
                                                        MaintenanceSleep sleep = {});

using MaintenanceRun = std::function<qor::Result<int64_t>(const qor::Ctx& ctx)>;
using MaintenanceErrorCallback = std::function<void(const qor::Error& err)>;

struct MaintenanceLoopOptions {
  const qor::Clock* clock = nullptr;  // null: the system clock
  // Makes the loop's ticker; null: NewMaintenanceTicker over the clock.
  std::function<std::unique_ptr<MaintenanceTicker>(qor::Nanos interval)> ticker;
};

// Calls run once at once (even when ctx has already ended), then once per tick until ctx
// ends; each error goes to on_error when it is set, the count is not used. Blocks the
// calling thread. An interval that is not positive is invalid argument, and nothing runs.
qor::Status MaintenanceLoop(const qor::Ctx& ctx, qor::Nanos interval, const MaintenanceRun& run,
                            const MaintenanceErrorCallback& on_error,
                            MaintenanceLoopOptions options = {});

}  // namespace keelhouse::operations
