/*
 * Implements the runtime plane's reads and writes of workspace_runtimes on Postgres.
 * ListRuntimeIntents runs one query and scans each row into an Intent through ScanIntent, and
 * fails as a whole on the first bad column. ObserveRuntime first checks the observation in memory.
 * It then opens one serializable transaction, locks the rollout row and then the legacy runtime
 * row through LockedGeneration, compares both generations with the observation, and writes the
 * runtime row and the workspace's status copy before committing. The two repository classes hold
 * only a reference to Postgres and forward to the store functions of the same names.
 */
#include "services/keelhouse/internal/store/runtimes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/deletion.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace keelhouse::store {
namespace {

using qor::Fail;

// The phases ObserveRuntime accepts, matched exactly and case-sensitively before any statement
// runs, so "Ready" is refused; the list must match the runtime_status values, because the update
// casts the phase to that type.
constexpr std::array<std::string_view, 7> kRuntimeStatuses = {
    "pending_capacity", "provisioning", "starting", "ready",
    "degraded",         "stopped",      "pending_deletion"};

// Column order here is the index order ScanIntent reads (0 to 12), so adding or moving a column
// means changing both. COALESCE yields fence 0 without a rollout row and '' for a null last_error;
// column 11 is true for soft-deleted workspaces, whose rows are listed even when not legacy.
constexpr std::string_view kListIntents =
    "SELECT r.workspace_id::text, r.resource_name, r.environment, r.desired_state, "
    "r.storage_gib, r.resources::text, r.generation, COALESCE(p.operation_generation, 0), "
    "r.observed_generation, r.status::text, COALESCE(r.last_error, ''), "
    "w.deleted_at IS NOT NULL, r.updated_at "
    "FROM workspace_runtimes r JOIN workspaces w ON w.id = r.workspace_id "
    "LEFT JOIN collaboration_pivot_rollouts p ON p.workspace_id = r.workspace_id "
    "WHERE r.legacy_compute OR w.deleted_at IS NOT NULL "
    "ORDER BY r.updated_at, r.workspace_id";

// Locks the rollout row, if one exists, so the fence cannot change before this transaction
// commits.
constexpr std::string_view kLockFence =
    "SELECT operation_generation FROM collaboration_pivot_rollouts "
    "WHERE workspace_id = $1 FOR UPDATE";
// Gives no row for a soft-deleted workspace or a non-legacy row; because no fallback is passed for
// this query, LockedGeneration turns that into not found. FOR UPDATE OF r locks only the runtime
// row, not the workspace.
constexpr std::string_view kLockLegacyRow =
    "SELECT r.generation FROM workspace_runtimes r JOIN workspaces w ON w.id = r.workspace_id "
    "WHERE r.workspace_id = $1 AND w.deleted_at IS NULL AND r.legacy_compute FOR UPDATE OF r";
// GREATEST stops observed_generation from going backwards when an older observation arrives late:
// a stored 5 with $2 = 3 stays 5. The other columns are overwritten, and last_error is cleared.
constexpr std::string_view kRecordObservation =
    "UPDATE workspace_runtimes SET observed_generation = GREATEST(observed_generation, $2), "
    "status = $3::runtime_status, namespace = $4, service_name = $5, service_account_uid = $6, "
    "pvc_name = $7, last_reconciled_at = $8, last_error = NULL WHERE workspace_id = $1";
constexpr std::string_view kCopyStatus =
    "UPDATE workspaces SET runtime_status = $2::runtime_status WHERE id = $1";

// Leaves out untouched on failure and returns the row's error unchanged, without Classify.
template <class T>
Status Read(const qor::pg::Row& row, int col, T& out) {
  auto v = row.Get<T>(col);
  if (!v) return Fail(v.error());
  out = std::move(*v);
  return qor::Ok();
}

// The initializer list runs all thirteen reads before the loop checks any of them, so every column
// is read and the first failing status in column order is the one returned.
Result<runtimeplane::Intent> ScanIntent(const qor::pg::Row& row) {
  runtimeplane::Intent i;
  for (Status s : {Read(row, 0, i.workspace_id), Read(row, 1, i.resource_name),
                   Read(row, 2, i.environment), Read(row, 3, i.desired_state),
                   Read(row, 4, i.storage_gib), Read(row, 5, i.resources.text),
                   Read(row, 6, i.generation), Read(row, 7, i.migration_fence),
                   Read(row, 8, i.observed_generation), Read(row, 9, i.phase),
                   Read(row, 10, i.last_error), Read(row, 11, i.deleted),
                   Read(row, 12, i.updated_at)}) {
    if (!s) return Fail(s.error());
  }
  return i;
}

// The generation read by sql (one row, one bigint), or fallback when there is no row.
Result<std::int64_t> LockedGeneration(const Ctx& ctx, qor::pg::Tx& tx, std::string_view sql,
                                      std::string_view workspace_id,
                                      std::optional<std::int64_t> fallback) {
  auto rows = tx.Query(ctx, sql, {workspace_id});
  if (!rows) return Fail(Classify(rows.error()));
  // No row means not found unless a fallback is given; for example, the fence lookup passes 0, so
  // a workspace without a rollout row gets fence 0.
  if (rows->empty()) {
    if (fallback) return *fallback;
    return Fail(domain::ErrNotFound);
  }
  auto g = rows->front().Get<std::int64_t>(0);
  if (!g) return Fail(g.error());
  return *g;
}

}  // namespace

Result<std::vector<runtimeplane::Intent>> ListRuntimeIntents(Postgres& db, const Ctx& ctx) {
  auto rows = db.pool().Query(ctx, kListIntents);
  if (!rows) return Fail(Classify(rows.error()));
  std::vector<runtimeplane::Intent> out;
  // One row that fails to scan drops the whole list.
  for (const qor::pg::Row& row : *rows) {
    auto i = ScanIntent(row);
    if (!i) return Fail(i.error());
    out.push_back(std::move(*i));
  }
  return out;
}

Status ObserveRuntime(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                      const runtimeplane::Observed& o) {
  // Done before Begin, so a mismatched id or an unknown phase costs no transaction and no
  // connection.
  if (o.workspace_id != workspace_id ||
      std::find(kRuntimeStatuses.begin(), kRuntimeStatuses.end(), o.phase) ==
          kRuntimeStatuses.end()) {
    return Fail(domain::ErrConflict);
  }
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  // Rollout row first, then the runtime row: the order every writer of both keeps.
  auto fence = LockedGeneration(ctx, *tx, kLockFence, workspace_id, 0);
  if (!fence) return Fail(fence.error());
  auto generation = LockedGeneration(ctx, *tx, kLockLegacyRow, workspace_id, std::nullopt);
  if (!generation) return Fail(generation.error());
  // For example, with row generation 4 and fence 2, only an observation carrying intent_generation
  // 4 and migration_fence 2 is recorded; anything else means the intent or the rollout has moved
  // on since the observation was taken.
  if (o.intent_generation != *generation || o.migration_fence != *fence) {
    return Fail(domain::ErrConflict);
  }
  auto n = tx->Exec(ctx, kRecordObservation,
                    {workspace_id, o.observed_generation, o.phase, o.namespace_name,
                     o.service_name, o.service_account_uid, o.pvc_name,
                     o.last_reconciled_at ? qor::pg::Param(*o.last_reconciled_at)
                                          : qor::pg::Param(std::nullopt)});
  if (!n) return Fail(Classify(n.error()));
  // Any update count other than one is reported as not found.
  if (*n != 1) return Fail(domain::ErrNotFound);
  // A failure here returns before Commit, so the runtime row update above is not committed either.
  if (auto r = tx->Exec(ctx, kCopyStatus, {workspace_id, o.phase}); !r) {
    return Fail(Classify(r.error()));
  }
  return Classify(tx->Commit(ctx));
}

Result<std::vector<runtimeplane::Intent>> RuntimePlaneRepository::ListRuntimeIntents(
    const Ctx& ctx) {
  return store::ListRuntimeIntents(db_, ctx);
}

Status RuntimePlaneRepository::ObserveRuntime(const Ctx& ctx, std::string_view workspace_id,
                                              const runtimeplane::Observed& observed) {
  return store::ObserveRuntime(db_, ctx, workspace_id, observed);
}

Status RuntimePlaneRepository::MarkRuntimeDeleted(const Ctx& ctx, std::string_view workspace_id,
                                                  qor::Time at) {
  return store::MarkRuntimeDeleted(db_, ctx, workspace_id, at);
}

Result<std::vector<std::string>> RuntimePlaneRepository::PurgeExpiredWorkspaces(const Ctx& ctx,
                                                                                qor::Time now,
                                                                                int limit) {
  auto r = store::PurgeExpiredWorkspaces(db_, ctx, now, limit);
  if (!r) return Fail(r.error());
  // Any failure becomes the error even when some ids were purged; those purges stay done, but
  // their ids are not returned.
  if (r->failures) return Fail(*r->failures);
  return std::move(r->purged);
}

Status RuntimeIdentityRepository::Ping(const Ctx& ctx) { return db_.Ping(ctx); }

Status RuntimeIdentityRepository::WorkspaceActive(const Ctx& ctx, std::string_view workspace_id) {
  return store::WorkspaceActive(db_, ctx, workspace_id);
}

}  // namespace keelhouse::store
