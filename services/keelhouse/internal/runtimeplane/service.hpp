#pragma once
// The workspace runtime plane: keeps the legacy workspace runtime rows in line with their
// intent through a runtime client, confirms the removal of the runtimes of deleted workspaces
// and lets the store purge the workspaces that are due. Holds no state of its own; passes are
// meant to run one after the other (the loop's single task). Every call blocks.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/runtimeplane/runtime.hpp"

namespace keelhouse::runtimeplane {

using qor::Ctx;
using qor::Error;
using qor::Result;
using qor::Status;

// The runtimes themselves (the in-memory Workspaces of nativehost in this system).
class Client {
 public:
  virtual ~Client() = default;
  // Brings the runtime to the intent and reports it.
  virtual Result<Observed> Apply(const Ctx& ctx, const Intent& intent) = 0;
  // Removes the runtime; an absent runtime is no error.
  virtual Status Delete(const Ctx& ctx, std::string_view workspace_id) = 0;
  // The runtime as it is now; domain::ErrNotFound when there is none.
  virtual Result<Observed> Get(const Ctx& ctx, std::string_view workspace_id) = 0;
};

// The workspace runtime rows (the store). Not found for a missing or deleted workspace;
// conflict for refused arguments and stale observations.
class Repository {
 public:
  virtual ~Repository() = default;
  // Every row the plane handles, oldest change first.
  virtual Result<std::vector<Intent>> ListRuntimeIntents(const Ctx& ctx) = 0;
  // Records an observation under the generation and fence it was applied with.
  virtual Status ObserveRuntime(const Ctx& ctx, std::string_view workspace_id,
                                const Observed& observed) = 0;
  // Records that the runtime is gone (the first time is kept).
  virtual Status MarkRuntimeDeleted(const Ctx& ctx, std::string_view workspace_id,
                                    qor::Time at) = 0;
  // Deletes up to limit soft-deleted workspaces that are due; their ids.
  virtual Result<std::vector<std::string>> PurgeExpiredWorkspaces(const Ctx& ctx, qor::Time now,
                                                                  int limit) = 0;
};

// The pass runs every 10 s, the first one interval after start; each error is one WARN line.
inline constexpr qor::Nanos kReconcileInterval = std::chrono::seconds(10);
inline constexpr std::string_view kReconcileFailed = "workspace runtime reconciliation failed";
inline constexpr int kPurgeLimit = 100;

class Service {
 public:
  // None is owned; all must outlive the service.
  Service(Repository& repository, Client& client, const qor::Clock& clock = qor::DefaultClock())
      : repository_(repository), client_(client), clock_(clock) {}

  // One pass: applies and records every live row, confirms and marks the removal of every
  // deleted one, then purges up to 100 due workspaces. Returns every error met, in order. A
  // failed listing is the only error and nothing else happens; a done context stops the pass
  // before the next row, its error last, and skips the purge.
  std::vector<Error> ReconcileAll(const Ctx& ctx);

 private:
  // True when the runtime is confirmed gone; false (and no error) when it still exists.
  Result<bool> DeleteAndConfirm(const Ctx& ctx, std::string_view workspace_id);

  Repository& repository_;
  Client& client_;
  const qor::Clock& clock_;
};

}  // namespace keelhouse::runtimeplane
