/*
 * Waits out back-offs, coordinates competing transaction runs and re-runs transactions that fail
 * with a retryable SQLSTATE. RetryTx starts each attempt in a fresh transaction from the pool,
 * optionally passing it through a ConflictGate, and sleeps with SleepCtx or an injected sleep
 * between attempts. ConflictGate lets many shared holders in at once, or exactly one alone holder.
 * A queued alone entrant blocks new shared entrants, so a run that keeps losing eventually gets
 * the database to itself.
 */
#include "libs/pg/retry.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "libs/pg/error.hpp"

namespace qor::pg {

Status SleepCtx(const Ctx& ctx, Nanos d) {
  if (auto e = ctx.Err()) return Fail(*e);
  SteadyTime until = std::chrono::steady_clock::now() + d;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) {
    return Fail(ErrDeadlineExceeded);  // the wait would outlive the context
  }
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;  // guarded by mu
  };
  // Held by shared_ptr because the cancel callback captures a copy, which keeps the Waiter alive
  // for as long as that callback object exists.
  auto w = std::make_shared<Waiter>();
  CancelRegistration reg = ctx.OnCancel([w] {
    std::lock_guard lock(w->mu);
    w->cancelled = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  // The predicate covers spurious wakeups and a cancel that fired before the wait began, since the
  // flag is set under mu.
  w->cv.wait_until(lock, until, [&] { return w->cancelled; });
  lock.unlock();
  // Waking by timeout or by cancel looks the same here, so the context decides which result is
  // returned.
  if (auto e = ctx.Err()) return Fail(*e);
  return Ok();
}

void ConflictGate::Enter(bool alone) {
  std::unique_lock lock(mu_);
  if (!alone) {
    // Shared entrants also yield to queued alone entrants; otherwise a steady stream of shared
    // runs could keep shared_ above zero forever.
    cv_.wait(lock, [&] { return !alone_ && alone_waiting_ == 0; });
    ++shared_;
    return;
  }
  ++alone_waiting_;
  // A second alone entrant waits here until the first one leaves, so at most one alone holder
  // exists at a time.
  cv_.wait(lock, [&] { return !alone_ && shared_ == 0; });
  --alone_waiting_;
  alone_ = true;
}

// Waiters are woken only when the gate opens: when an alone holder leaves or the last shared
// holder leaves. With shared_ going from 2 to 1, nothing is woken.
void ConflictGate::Leave(bool alone) {
  std::lock_guard lock(mu_);
  if (alone) {
    alone_ = false;
  } else if (--shared_ > 0) {
    return;
  }
  cv_.notify_all();
}

Status RetryTx(const Ctx& ctx, Pool& pool, const RetryOptions& options,
               const std::function<Status(Tx&)>& fn) {
  // Zero or negative attempts still give one run.
  int attempts = std::max(1, options.attempts);
  Nanos backoff = options.backoff;
  auto retryable = [&](const Error& err) {
    std::string_view state = SqlState(err);
    return !state.empty() && std::find(options.sqlstates.begin(), options.sqlstates.end(), state) !=
                                 options.sqlstates.end();
  };
  auto run = [&]() -> Status {
    auto tx = pool.Begin(ctx, options.tx);
    if (!tx) return Fail(tx.error());
    if (Status s = fn(*tx); !s) return s;  // the destructor rolls back
    return tx->Commit(ctx);
  };
  auto gated = [&](int attempt) -> Status {
    if (options.gate == nullptr) return run();
    // With alone_after 3, attempts 1 to 3 run shared and attempt 4 onward run alone.
    const bool alone = attempt > options.alone_after;
    options.gate->Enter(alone);
    // Leave runs on every exit from this lambda, including an exception thrown by fn.
    struct Pass {
      ConflictGate& gate;
      bool alone;
      ~Pass() { gate.Leave(alone); }
    } pass{*options.gate, alone};
    return run();
  };
  for (int attempt = 1;; ++attempt) {
    Status s = gated(attempt);
    if (s || attempt >= attempts || !retryable(s.error())) return s;
    Status slept = options.sleep ? options.sleep(ctx, backoff) : SleepCtx(ctx, backoff);
    if (!slept) return s;  // the context ended: the run's own error says more
    // With the defaults, the waits are 10ms before run 2, 20ms before run 3, and so on, never
    // above max_backoff.
    backoff = std::min(backoff * 2, options.max_backoff);
  }
}

}  // namespace qor::pg
