#pragma once
// The agent run queue: the engine whose ticks turn due schedules into runs and queued runs
// (of every trigger kind) into dispatcher steps, and the storage it needs. All queue state
// lives in agent_run_dispatches, so any number of workers in any number of processes share
// the queue; the engine itself holds only its wake-up signal.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/agent_hooks.hpp"

namespace keelhouse::collaboration {

class Postgres;

// A zero time or a limit outside 1 to 500.
inline constexpr qor::Sentinel ErrInvalidAgentScheduleTick{qor::ErrorKind::kInvalidArgument,
                                                           "invalid agent schedule tick"};
// The run's agent was deleted: the queue ends the run as failed with this code.
inline constexpr qor::Sentinel ErrAgentRunAgentDeleted{qor::ErrorKind::kNotFound,
                                                       "agent run agent deleted"};

inline constexpr int kMaxAgentScheduleTickLimit = 500;

struct AgentScheduleMaterialization {
  int64_t created = 0;   // runs inserted
  int64_t advanced = 0;  // schedules whose next due time was stored
  int64_t disabled = 0;  // schedules switched off
};

// One queue entry as the pending query loads it.
struct PendingRunDispatch {
  AgentRunDispatch dispatch;
  bool agent_deleted = false;  // the agent row is gone or soft-deleted
};

// What one tick reports. error joins every failure of the tick, one per line.
struct AgentScheduleTickResult {
  AgentScheduleMaterialization materialized;
  int64_t candidates = 0;
  int64_t dispatched = 0;
  int64_t deferred = 0;
  std::optional<qor::Error> error;
};

// The claim, dispatch and record step's storage.
class RunDispatchStore {
 public:
  virtual ~RunDispatchStore() = default;
  // Whether this call moved the row to 'dispatching' under a fresh 30-second lease. Not
  // claimed (no error) when the run has ended, the row is not due or is leased, or an earlier
  // direct-message reply of the same session is queued or one is running. A missing run or
  // row: domain::ErrNotFound.
  virtual Result<bool> ClaimRunDispatch(const Ctx& ctx, std::string_view workspace_id,
                                        std::string_view agent_id, std::string_view run_id) = 0;
  // 'dispatching' to 'dispatched', due in 1 s; no such row: domain::ErrConflict.
  virtual Status CompleteRunDispatch(const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, std::string_view run_id) = 0;
  // 'dispatching' to 'failed' with the cause's text (at most 1000 bytes, cut on a code-point
  // boundary, NUL removed), due in 2 s. A cause that is ErrAgentRunAuthorizationRevoked or
  // ErrAgentRunAgentDeleted ends the run as failed instead ("agent.run.failed"). No such
  // row: domain::ErrConflict.
  virtual Status FailRunDispatch(const Ctx& ctx, std::string_view workspace_id,
                                 std::string_view agent_id, std::string_view run_id,
                                 const qor::Error& cause) = 0;
};

class AgentScheduleRunRepository : public RunDispatchStore {
 public:
  // One materializer pass at `now` over at most `limit` schedules (and workspaces). Each
  // workspace is one transaction; a workspace that fails is rolled back alone, its error
  // appended to workspace_failures, and the pass goes on with the next one. The result's
  // error is ErrInvalidAgentScheduleTick or a failure to list the workspaces.
  virtual Result<AgentScheduleMaterialization> MaterializeDueAgentSchedules(
      const Ctx& ctx, qor::Time now, int limit, std::vector<qor::Error>& workspace_failures) = 0;
  // At most `limit` due queue entries in creation order of their runs.
  virtual Result<std::vector<PendingRunDispatch>> PendingScheduledRunDispatches(const Ctx& ctx,
                                                                                int limit) = 0;
  // Moves a due row's next attempt 2 s ahead, leaving status, attempts and last error; a row
  // that is no longer due or was claimed meanwhile is left alone.
  virtual Status DeferRunDispatch(const Ctx& ctx, std::string_view workspace_id,
                                  std::string_view agent_id, std::string_view run_id) = 0;
};

// The repository functions over the collaboration Postgres. Thread-safe; every call blocks.
class PostgresAgentScheduleRuns final : public AgentScheduleRunRepository {
 public:
  explicit PostgresAgentScheduleRuns(Postgres& db) : db_(db) {}
  Result<bool> ClaimRunDispatch(const Ctx& ctx, std::string_view workspace_id,
                                std::string_view agent_id, std::string_view run_id) override;
  Status CompleteRunDispatch(const Ctx& ctx, std::string_view workspace_id,
                             std::string_view agent_id, std::string_view run_id) override;
  Status FailRunDispatch(const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
                         std::string_view run_id, const qor::Error& cause) override;
  Result<AgentScheduleMaterialization> MaterializeDueAgentSchedules(
      const Ctx& ctx, qor::Time now, int limit,
      std::vector<qor::Error>& workspace_failures) override;
  Result<std::vector<PendingRunDispatch>> PendingScheduledRunDispatches(const Ctx& ctx,
                                                                        int limit) override;
  Status DeferRunDispatch(const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
                          std::string_view run_id) override;

 private:
  Postgres& db_;
};

// "run_scheduled_" + the lower-case hex of the first 16 bytes of SHA-256 over workspace id,
// NUL, schedule id, NUL, due time (RFC 3339 UTC, fraction only when not zero).
std::string ScheduledRunID(std::string_view workspace_id, std::string_view schedule_id,
                           qor::Time due);

// The queue entry's own checks: a known trigger kind ("%w: invalid agent run trigger"), ids
// present, status queued or running and an actor equal to the run's creator ("%w: invalid
// agent run dispatch"), both wrapping domain::ErrConflict.
Status ValidateScheduledDispatch(const AgentRunDispatch& entry);

struct DispatchOutcome {
  bool claimed = false;
  std::optional<qor::Error> error;  // the claim's, or the step's joined with the recording's
};

// Claims the row, runs one dispatcher step (none for a run of a deleted agent, which is
// ended instead) and records the outcome. Without a store or a dispatcher: not claimed,
// domain::ErrConflict.
DispatchOutcome DispatchDurablyClaimed(const Ctx& ctx, RunDispatchStore* store,
                                       AgentRunDispatcher* dispatcher,
                                       const PendingRunDispatch& entry);

// The wake-up signal: a buffer of one, so any number of Wake calls before a worker looks
// coalesce into one signal. Thread-safe; Wake never blocks.
class AgentRunWakeups {
 public:
  void Wake();
  // Takes the signal when one is there.
  bool TryTake();
  // Waits until a signal arrives (taking it: true), the timeout passes or ctx ends (false).
  bool Wait(const Ctx& ctx, qor::Nanos timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signal_ = false;  // guarded by mu_
};

class AgentScheduleEngine {
 public:
  // Neither pointer is owned; both must outlive the engine.
  AgentScheduleEngine(AgentScheduleRunRepository* repository, AgentRunDispatcher* dispatcher)
      : repository_(repository), dispatcher_(dispatcher) {}
  AgentScheduleEngine(const AgentScheduleEngine&) = delete;
  AgentScheduleEngine& operator=(const AgentScheduleEngine&) = delete;

  // One tick: materialize due schedules, then load at most `limit` due queue entries and
  // take each one through validation, readiness (asked once per agent per tick) and the
  // claimed step. A failed materialization is reported but does not stop the dispatching.
  // A zero `now` or a limit outside 1 to 500: ErrInvalidAgentScheduleTick, nothing touched.
  // A deferred entry's row is due again 2 s later. An ended ctx returns at once with the
  // counts so far. Thread-safe: several workers may tick at once.
  AgentScheduleTickResult RunDue(const Ctx& ctx, qor::Time now, int limit);

  void Wake() { wakeups_.Wake(); }
  AgentRunWakeups& Wakeups() { return wakeups_; }

 private:
  // Whether another tick of this engine took up the run after `page_loaded`: the page that
  // offered it is older than that worker's look, so this worker leaves it (the database still
  // decides every claim; a later page offers the run again). Otherwise records the run as
  // taken up now.
  bool TakenUpSince(const std::string& run_id, qor::SteadyTime page_loaded);

  AgentScheduleRunRepository* repository_;
  AgentRunDispatcher* dispatcher_;
  AgentRunWakeups wakeups_;
  std::mutex taken_mu_;
  std::unordered_map<std::string, qor::SteadyTime> taken_;  // guarded by taken_mu_
};

// Builds the engine over the repository and the dispatcher (neither owned).
std::unique_ptr<AgentScheduleEngine> NewAgentScheduleEngine(AgentScheduleRunRepository* repository,
                                                            AgentRunDispatcher* dispatcher);

}  // namespace keelhouse::collaboration
