#pragma once
// Re-running a whole transaction on the failures that a retry can cure (serialization
// failures, deadlocks). Stores retry only where their contract says so.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/pg/pool.hpp"

namespace qor::pg {

// Runs through one gate overlap only in turn once one of them keeps losing: a run that
// lost `RetryOptions::alone_after` times waits for the runs in flight, and new ones wait for
// it, so it commits unless a transaction from outside the gate conflicts. Serializable runs
// that read index pages the others write can otherwise starve a slow caller indefinitely.
// Waits are not bounded by a context: every holder runs one bounded transaction.
class ConflictGate {
 public:
  void Enter(bool alone);
  void Leave(bool alone);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int shared_ = 0;         // guarded by mu_
  int alone_waiting_ = 0;  // guarded by mu_
  bool alone_ = false;     // guarded by mu_
};

struct RetryOptions {
  // Server errors that start another run.
  std::vector<std::string> sqlstates = {"40001", "40P01"};
  int attempts = 3;  // runs in total, at least one
  // Wait before the second run; doubled for each further run, capped at max_backoff.
  Nanos backoff = std::chrono::milliseconds(10);
  Nanos max_backoff = std::chrono::seconds(1);
  TxOptions tx;
  // Waits between runs. Default: waits on the context, failing with its error when it
  // ends first (or at once when the deadline falls inside the wait). Tests inject one.
  std::function<Status(const Ctx&, Nanos)> sleep;
  // When set, every run passes the gate, and runs after the alone_after-th lost one run alone.
  ConflictGate* gate = nullptr;
  int alone_after = 3;
};

// Begins a transaction on pool, runs fn in it and commits; when fn, the commit or the
// begin fails with one of the listed SQLSTATEs and attempts remain, waits the back-off and
// runs everything again in a new transaction (fn must have no effects outside the
// transaction that it does not redo). Returns the last run's error. Blocks.
Status RetryTx(const Ctx& ctx, Pool& pool, const RetryOptions& options,
               const std::function<Status(Tx&)>& fn);

// Waits d unless the context ends first (its error). Blocks.
Status SleepCtx(const Ctx& ctx, Nanos d);

}  // namespace qor::pg
