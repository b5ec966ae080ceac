#pragma once
// The workspace runtime rows as the workspace runtime plane reads and records them, and the
// store as that plane's repository. Every call blocks on the database and is safe for
// concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "services/keelhouse/internal/runtimeidentity/service.hpp"
#include "services/keelhouse/internal/runtimeplane/service.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace keelhouse::store {

// The rows the plane handles, ordered by updated_at then workspace id, in one query: every
// legacy row (deleted workspaces included), and the row of every soft-deleted workspace whose
// row is not legacy. The latter's local runtimes were stopped at deletion, so the plane only
// has to confirm their removal; without that mark the purge would never take them. The
// fence is the rollout's operation generation (0 without rollout row). Query errors through
// Classify; a failure while reading rows is returned unchanged and nothing is listed.
Result<std::vector<runtimeplane::Intent>> ListRuntimeIntents(Postgres& db, const Ctx& ctx);

// Records an observation of workspace_id's legacy runtime in one serializable transaction
// that locks the rollout row, then the runtime row. Conflict, before any statement, when the
// observation names another workspace or its phase is not a runtime_status value; conflict
// when the row's generation or the rollout's operation generation is no longer the one the
// observation was applied under. Not found for a deleted workspace or a row that is not
// legacy. Sets observed_generation (never lowered), status, placement, last_reconciled_at,
// clears last_error, and copies the phase to the workspace's runtime_status. Errors after
// the begin go through Classify (a serialization failure is conflict).
Status ObserveRuntime(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                      const runtimeplane::Observed& observed);

// The store as the plane's repository. Holds db only (not owned); safe for concurrent use.
class RuntimePlaneRepository final : public runtimeplane::Repository {
 public:
  explicit RuntimePlaneRepository(Postgres& db) : db_(db) {}

  Result<std::vector<runtimeplane::Intent>> ListRuntimeIntents(const Ctx& ctx) override;
  Status ObserveRuntime(const Ctx& ctx, std::string_view workspace_id,
                        const runtimeplane::Observed& observed) override;
  Status MarkRuntimeDeleted(const Ctx& ctx, std::string_view workspace_id, qor::Time at) override;
  // The purged ids; workspaces that could not be deleted are the error (the others stay
  // purged).
  Result<std::vector<std::string>> PurgeExpiredWorkspaces(const Ctx& ctx, qor::Time now,
                                                          int limit) override;

 private:
  Postgres& db_;
};

// The store as workload-token introspection's repository: Ping of the pool and
// WorkspaceActive. Holds db only (not owned); safe for concurrent use.
class RuntimeIdentityRepository final : public runtimeidentity::RuntimeIdentityRepository {
 public:
  explicit RuntimeIdentityRepository(Postgres& db) : db_(db) {}

  Status Ping(const Ctx& ctx) override;
  Status WorkspaceActive(const Ctx& ctx, std::string_view workspace_id) override;

 private:
  Postgres& db_;
};

}  // namespace keelhouse::store
