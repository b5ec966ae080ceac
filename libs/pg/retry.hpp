#pragma once
// Re-running a whole transaction on the failures that a retry can cure (serialization
// failures, deadlocks). Stores retry only where their contract says so.

#include <functional>
#include <string>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/pg/pool.hpp"

namespace qor::pg {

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
