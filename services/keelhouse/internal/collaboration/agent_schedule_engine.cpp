/*
 * Runs the agent run queue's tick. RunDue materializes due schedules, loads one page of pending
 * dispatches and takes each entry through validation, a per-agent readiness check and
 * DispatchDurablyClaimed, which claims the row, runs one dispatcher step and records success or
 * failure. Failures are collected and joined into the tick result rather than ending the loop;
 * only a failed page load or an ended ctx returns early. AgentRunWakeups is a mutex-guarded
 * one-slot signal that workers wait on between ticks. TakenUpSince keeps a per-engine map of run
 * ids, so that concurrent ticks of one engine leave a run that another tick took up after their
 * page was read.
 */
#include "services/keelhouse/internal/collaboration/agent_schedule_engine.hpp"

#include <chrono>
#include <map>
#include <utility>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Error;
using qor::Fail;
using qor::StrCat;

// The trigger kinds a queued run may carry; any other text fails validation with its own conflict
// message.
bool KnownTrigger(std::string_view kind) {
  return kind == "retry" || kind == "manual" || kind == "mention" || kind == "workflow" ||
         kind == "scheduled";
}

// Inclusive range of 1 to kMaxAgentScheduleTickLimit (500), so 0 and 501 are both rejected.
bool ValidLimit(int limit) { return limit >= 1 && limit <= kMaxAgentScheduleTickLimit; }

}  // namespace

// The trigger is checked first, so an unknown kind gets its own message even when other fields are
// also bad. The actor test rejects a run whose creator is empty, so a run without a creator fails
// here on every tick.
Status ValidateScheduledDispatch(const AgentRunDispatch& entry) {
  const AgentRun& run = entry.run;
  if (!KnownTrigger(run.trigger_kind)) {
    return Fail(Error(domain::ErrConflict, "conflict: invalid agent run trigger"));
  }
  if (run.id.empty() || run.workspace_id.empty() || run.agent_id.empty() ||
      (run.status != kRunStatusQueued && run.status != kRunStatusRunning) ||
      run.actor_user_id.empty() || run.actor_user_id != entry.actor_user_id) {
    return Fail(Error(domain::ErrConflict, "conflict: invalid agent run dispatch"));
  }
  return qor::Ok();
}

DispatchOutcome DispatchDurablyClaimed(const Ctx& ctx, RunDispatchStore* store,
                                       AgentRunDispatcher* dispatcher,
                                       const PendingRunDispatch& entry) {
  DispatchOutcome out;
  if (store == nullptr || dispatcher == nullptr) {
    out.error = Error(domain::ErrConflict);
    return out;
  }
  const AgentRun& run = entry.dispatch.run;
  // A false claim with no error means another worker holds the row or it is not claimable now; the
  // outcome then has claimed=false and no error, and the caller counts nothing.
  auto claimed = store->ClaimRunDispatch(ctx, run.workspace_id, run.agent_id, run.id);
  if (!claimed) {
    out.error = claimed.error();
    return out;
  }
  out.claimed = *claimed;
  if (!*claimed) return out;
  // claimed stays true here, but RunDue does not count a deleted agent's run as dispatched; only
  // the recording's error, if any, is reported.
  if (entry.agent_deleted) {
    // Nothing will ever run it: end it like a run whose actor lost the right to run.
    Status failed =
        store->FailRunDispatch(ctx, run.workspace_id, run.agent_id, run.id, ErrAgentRunAgentDeleted);
    if (!failed) out.error = failed.error();
    return out;
  }
  Status step = dispatcher->DispatchRun(ctx, entry.dispatch);
  if (!step) {
    Status failed = store->FailRunDispatch(ctx, run.workspace_id, run.agent_id, run.id, step.error());
    // If recording the failure works, the error is the step's alone; if recording also fails, both
    // are joined so neither cause is lost.
    out.error = failed ? step.error() : qor::Join({step.error(), failed.error()});
    return out;
  }
  // Completion is recorded only after the step returns; if recording fails, the step has still
  // happened, and the outcome carries the recording error.
  Status completed = store->CompleteRunDispatch(ctx, run.workspace_id, run.agent_id, run.id);
  if (!completed) out.error = completed.error();
  return out;
}

// The flag is set under the lock, so a waiter that checks its predicate under the same lock cannot
// miss it; repeated Wake calls just set the flag again.
void AgentRunWakeups::Wake() {
  {
    std::lock_guard lock(mu_);
    signal_ = true;
  }
  cv_.notify_one();
}

bool AgentRunWakeups::TryTake() {
  std::lock_guard lock(mu_);
  // exchange returns the old flag and clears it, so each signal is taken by exactly one caller.
  return std::exchange(signal_, false);
}

bool AgentRunWakeups::Wait(const Ctx& ctx, qor::Nanos timeout) {
  // The cancellation callback takes the lock, so it cannot slip in between the check of
  // ctx and the wait.
  qor::CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The predicate also guards against spurious wakeups. After a timeout or a cancellation, a
  // signal that is already set is still taken and reported as true.
  cv_.wait_for(lock, timeout, [&] { return signal_ || ctx.Done(); });
  return std::exchange(signal_, false);
}

AgentScheduleTickResult AgentScheduleEngine::RunDue(const Ctx& ctx, qor::Time now, int limit) {
  AgentScheduleTickResult result;
  // Checked before any repository call, so a rejected tick materializes and claims nothing and
  // reports zero counts.
  if (now == qor::Time{} || !ValidLimit(limit)) {
    result.error = Error(ErrInvalidAgentScheduleTick);
    return result;
  }
  std::vector<Error> failures;
  // Every exit goes through finish. With no failures, error stays unset; counts gathered so far
  // are kept in every case.
  auto finish = [&]() {
    if (!failures.empty()) result.error = qor::Join(std::move(failures));
    return std::move(result);
  };

  // A failing materializer must not stop the queue: its errors are reported with the
  // tick's, and the dispatching goes on.
  std::vector<Error> workspace_failures;
  auto materialized = repository_->MaterializeDueAgentSchedules(ctx, now, limit, workspace_failures);
  if (materialized) {
    result.materialized = *materialized;
  } else {
    // The materializer's own error is put ahead of the per-workspace ones, and each of them is
    // wrapped with the same prefix.
    workspace_failures.insert(workspace_failures.begin(), materialized.error());
  }
  for (Error& e : workspace_failures) {
    failures.push_back(qor::Wrap(std::move(e), "materialize due agent schedules"));
  }

  // Taken before the page query, so any record another tick of this engine makes after this moment
  // is newer than the page and makes this tick leave that run.
  const qor::SteadyTime page_loaded = std::chrono::steady_clock::now();
  auto pending = repository_->PendingScheduledRunDispatches(ctx, limit);
  if (!pending) {
    failures.push_back(qor::Wrap(pending.error(), "load pending agent run dispatches"));
    return finish();
  }
  // Counts the whole page, including entries later skipped, deferred or failing.
  result.candidates = static_cast<int64_t>(pending->size());

  struct Readiness {
    bool ready = false;
    bool failed = false;
  };
  // Cached per workspace and agent for this tick only. A failed readiness call is cached as not
  // ready, so its error is reported once and every entry of that agent is deferred.
  std::map<std::pair<std::string, std::string>, Readiness> readiness;
  // deferred is counted even when moving the row fails; that failure is added to the tick's
  // errors.
  auto defer = [&](const AgentRun& run) {
    ++result.deferred;
    // A candidate that cannot go on would otherwise hold its place at the head of every
    // page and hide the runs behind it.
    Status moved = repository_->DeferRunDispatch(ctx, run.workspace_id, run.agent_id, run.id);
    if (!moved) failures.push_back(qor::Wrap(moved.error(), StrCat("defer agent run ", run.id)));
  };

  for (const PendingRunDispatch& entry : *pending) {
    // Checked before each entry, so an ended ctx stops the loop between entries, never inside one.
    if (auto err = ctx.Err()) {
      failures.push_back(*err);
      return finish();
    }
    const AgentRun& run = entry.dispatch.run;
    // A run another tick took up is skipped silently: it is not deferred, not counted and adds no
    // error.
    if (TakenUpSince(run.id, page_loaded)) continue;
    if (Status valid = ValidateScheduledDispatch(entry.dispatch); !valid) {
      failures.push_back(valid.error());
      defer(run);
      continue;
    }
    // A deleted agent's entries skip the readiness question; DispatchDurablyClaimed ends them
    // instead.
    if (!entry.agent_deleted) {
      auto key = std::make_pair(run.workspace_id, run.agent_id);
      auto it = readiness.find(key);
      if (it == readiness.end()) {
        Readiness r;
        auto ready = dispatcher_->RuntimeReady(ctx, run.workspace_id, run.agent_id);
        if (!ready) {
          r.failed = true;
          failures.push_back(qor::Wrap(ready.error(), StrCat("agent run ", run.id, " readiness")));
        } else {
          r.ready = *ready;
        }
        it = readiness.emplace(std::move(key), r).first;
      }
      if (!it->second.ready) {
        defer(run);
        continue;
      }
    }
    DispatchOutcome outcome = DispatchDurablyClaimed(ctx, repository_, dispatcher_, entry);
    if (outcome.error) {
      failures.push_back(qor::Wrap(*outcome.error, StrCat("dispatch agent run ", run.id)));
    } else if (outcome.claimed && !entry.agent_deleted) {
      ++result.dispatched;
    }
  }
  return finish();
}

// A new id is recorded at now. An existing record at or after page_loaded means another tick took
// the run up after this page was read, so the answer is true. An older record is refreshed to now
// and this tick goes on. Example: page read at t=10 s, other record at t=12 s gives true; a record
// from t=5 s is moved to now and gives false.
bool AgentScheduleEngine::TakenUpSince(const std::string& run_id, qor::SteadyTime page_loaded) {
  // Entries older than any page still being worked through are of no use; a tick's page
  // lives well under this.
  constexpr auto kForget = std::chrono::seconds(60);
  constexpr size_t kPruneAbove = 4096;
  const qor::SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard lock(taken_mu_);
  auto [it, inserted] = taken_.try_emplace(run_id, now);
  if (!inserted) {
    if (it->second >= page_loaded) return true;
    it->second = now;
  }
  // Pruning runs only above 4096 entries and drops records older than 60 s, so the map can stay
  // above 4096 while all its records are recent.
  if (taken_.size() > kPruneAbove) {
    std::erase_if(taken_, [&](const auto& e) { return now - e.second > kForget; });
  }
  return false;
}

std::unique_ptr<AgentScheduleEngine> NewAgentScheduleEngine(AgentScheduleRunRepository* repository,
                                                            AgentRunDispatcher* dispatcher) {
  return std::make_unique<AgentScheduleEngine>(repository, dispatcher);
}

}  // namespace keelhouse::collaboration
