/*
 * Soft-deletes and later purges workspaces in Postgres, and records runtime removal, which the
 * purge waits for. SoftDeleteWorkspace opens a serializable transaction for SoftDeleteTx. That
 * checks any deletion proof carried in the context (LockNativeWorkspaceDeletion), marks the
 * workspace and its runtime, and locks the connections to hand over. Each one goes through
 * HandToCleanup, which dates its cleanup with ProviderCleanupAvailableAt. A fixed list of
 * workspace-wide statements then closes everything else. PurgeExpiredWorkspaces takes due,
 * unlocked workspaces in a read committed transaction and deletes each through PurgeOne under its
 * own savepoint; MarkRuntimeDeleted sets the resource_deleted_at that this selection requires.
 */
#include "services/keelhouse/internal/store/deletion.hpp"

#include <algorithm>
#include <chrono>

#include "libs/base/strcat.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;
using qor::Fail;
using qor::StrCat;

// Seven days: a workspace soft-deleted at T gets purge_after = T + 168h and is due for any purge
// pass whose now is at or after that.
constexpr qor::Nanos kPurgeGrace = 24h * 7;
// Added to the later of now and the latest sync lease end, e.g. a lease ending at now + 10min
// gives a cleanup start of now + 16min.
constexpr qor::Nanos kCleanupDelay = 6min;
// Measured against the system clock, not against the caller's now: a proof 61 seconds old is
// refused.
constexpr qor::Nanos kProofLifetime = 60s;
// Upper bound of the purge limit; PurgeExpiredWorkspaces rejects anything above it before opening
// a transaction.
constexpr int kMaxPurgeLimit = 500;

// The deletion proof stored in the context; its fields feed the parameters of kLockProof, and
// authenticated_at feeds the age check.
struct NativeWorkspaceDeletion {
  domain::Principal principal;
  std::string password_hash;
  std::string confirmation;
  qor::Time authenticated_at{};
};

// Private to this file, so that no other code can forge or read a proof.
const qor::CtxKey<NativeWorkspaceDeletion> kNativeWorkspaceDeletionKey{"nativeWorkspaceDeletion"};

// A connection of alias c already handed to provider cleanup: it keeps its credential for
// the cleanup job, and its lifecycle row and a pending job at its current revision say so.
constexpr std::string_view kWaitingForCleanup =
    "(c.credential_ciphertext IS NOT NULL AND EXISTS ("
    "SELECT 1 FROM connection_provider_lifecycle wl WHERE wl.connection_id = c.id "
    "AND wl.workspace_id = c.workspace_id AND wl.provider = c.provider "
    "AND wl.desired_state = 'revoked' AND wl.status IN ('cleanup_pending', 'retry_scheduled')) "
    "AND EXISTS (SELECT 1 FROM connector_sync_jobs wj WHERE wj.connection_id = c.id "
    "AND wj.revision = c.sync_revision AND wj.job_kind = 'lifecycle_cleanup' "
    "AND wj.status IN ('queued', 'leased', 'retry_scheduled')))";

// The deleted_at IS NULL guard makes a second soft delete change zero rows, which SoftDeleteTx
// reports as domain::ErrNotFound. $2 is now and $3 is now + kPurgeGrace.
constexpr std::string_view kMarkWorkspace =
    "UPDATE workspaces SET deleted_at = $2, deletion_requested_at = $2, purge_after = $3, "
    "runtime_status = 'pending_deletion' WHERE id = $1 AND deleted_at IS NULL";

// Bumps the runtime generation on every soft delete. The affected-row count is not checked, so a
// workspace without a runtime row still proceeds.
constexpr std::string_view kMarkRuntime =
    "UPDATE workspace_runtimes SET status = 'pending_deletion', generation = generation + 1 "
    "WHERE workspace_id = $1";

// Connections that hold a credential and have a lifecycle row (inner join), and are not yet in the
// revoked-and-waiting state that kWaitingForCleanup describes. Connections without a lifecycle row
// never appear here and fall to RevokeRemainingSql. FOR UPDATE OF c, l keeps both rows locked
// until commit, and ORDER BY c.id takes those locks in a fixed order.
constexpr std::string_view kSelectHandOver =
    "SELECT c.id::text, c.provider, c.sync_revision FROM connections c "
    "JOIN connection_provider_lifecycle l ON l.connection_id = c.id "
    "AND l.workspace_id = c.workspace_id AND l.provider = c.provider "
    "WHERE c.workspace_id = $1 AND c.credential_ciphertext IS NOT NULL "
    "AND NOT (c.status = 'revoked' AND NOT c.enabled AND l.desired_state = 'revoked' "
    "AND l.status IN ('cleanup_pending', 'retry_scheduled') AND EXISTS ("
    "SELECT 1 FROM connector_sync_jobs j WHERE j.connection_id = c.id "
    "AND j.revision = c.sync_revision AND j.job_kind = 'lifecycle_cleanup' "
    "AND j.status IN ('queued', 'leased', 'retry_scheduled'))) "
    "ORDER BY c.id FOR UPDATE OF c, l";

// Keeps the credential for the cleanup job. COALESCE keeps an earlier revoked_at and disabled_at.
// $3 is the old sync_revision + 1, which the new cleanup job also carries, so the connection then
// matches kWaitingForCleanup's revision test.
constexpr std::string_view kRevokeForCleanup =
    "UPDATE connections SET status = 'revoked', enabled = false, "
    "revoked_at = COALESCE(revoked_at, $2), disabled_at = COALESCE(disabled_at, $2), "
    "sync_revision = $3, sync_status = 'failed', sync_completed_at = $2, "
    "last_error = '{\"code\":\"lifecycle_cleanup_pending\"}'::jsonb WHERE id = $1";

// Only waiting sync jobs of one connection become dead letters, and their lease fields are
// cleared.
constexpr std::string_view kDeadLetterConnectionJobs =
    "UPDATE connector_sync_jobs SET status = 'dead_letter', completed_at = $2, "
    "error_code = 'workspace_deleted', worker_id = '', lease_token_hash = NULL, "
    "lease_expires_at = NULL "
    "WHERE connection_id = $1 AND job_kind = 'sync' AND status IN ('queued', 'retry_scheduled')";

// Leased sync jobs keep running and only get the error code. Their lease end was already counted
// by ProviderCleanupAvailableAt.
constexpr std::string_view kFlagLeasedConnectionJobs =
    "UPDATE connector_sync_jobs SET error_code = 'workspace_deleted' "
    "WHERE connection_id = $1 AND job_kind = 'sync' AND status = 'leased'";

// reconcile_after takes the same instant as the cleanup job's available_at. HandToCleanup requires
// exactly one changed row.
constexpr std::string_view kScheduleLifecycle =
    "UPDATE connection_provider_lifecycle SET desired_state = 'revoked', "
    "status = 'cleanup_pending', reconcile_after = $4, last_error_code = '', "
    "generation = generation + 1 "
    "WHERE connection_id = $1 AND workspace_id = $2 AND provider = $3";

// The job's revision equals the connection's new sync_revision; $4 is requested_at (now) and $5 is
// available_at.
constexpr std::string_view kDeletionInsertCleanupJob =
    "INSERT INTO connector_sync_jobs (workspace_id, connection_id, revision, job_kind, "
    "requested_at, available_at, priority) "
    "VALUES ($1, $2, $3, 'lifecycle_cleanup', $4, $5, 100)";

// Disables every webhook of the workspace, including those later kept for connections waiting for
// cleanup.
constexpr std::string_view kDeletionDisableWebhooks =
    "UPDATE connector_webhooks SET enabled = false WHERE workspace_id = $1";

// Workspace-wide counterpart of kDeadLetterConnectionJobs, catching the sync jobs of connections
// that were not handed over.
constexpr std::string_view kDeadLetterWorkspaceJobs =
    "UPDATE connector_sync_jobs SET status = 'dead_letter', completed_at = $2, "
    "error_code = 'workspace_deleted', worker_id = '', lease_token_hash = NULL, "
    "lease_expires_at = NULL "
    "WHERE connection_id IN (SELECT id FROM connections WHERE workspace_id = $1) "
    "AND job_kind = 'sync' AND status IN ('queued', 'retry_scheduled')";

constexpr std::string_view kFlagLeasedWorkspaceJobs =
    "UPDATE connector_sync_jobs SET error_code = 'workspace_deleted' "
    "WHERE connection_id IN (SELECT id FROM connections WHERE workspace_id = $1) "
    "AND job_kind = 'sync' AND status = 'leased'";

// Revokes and strips the credential of every workspace connection except those now waiting for
// cleanup, which includes the ones HandToCleanup just handed over in this transaction and those
// handed over earlier.
std::string RevokeRemainingSql() {
  return StrCat(
      "UPDATE connections c SET status = 'revoked', enabled = false, "
      "revoked_at = COALESCE(c.revoked_at, $2), disabled_at = COALESCE(c.disabled_at, $2), "
      "credential_ciphertext = NULL, credential_nonce = NULL, credential_key_version = NULL, "
      "credential_kind = NULL, credential_expires_at = NULL, credential_updated_at = NULL, "
      "sync_status = 'failed', sync_completed_at = $2, "
      "last_error = '{\"code\":\"workspace_deleted\"}'::jsonb "
      "WHERE c.workspace_id = $1 AND NOT ",
      kWaitingForCleanup);
}

// Depends on RevokeRemainingSql having run first, because it only touches connections whose
// credential is now NULL. The final NOT skips rows already removed, so their generation is not
// bumped again.
constexpr std::string_view kRemoveLifecycles =
    "UPDATE connection_provider_lifecycle l SET desired_state = 'revoked', status = 'removed', "
    "metadata = '{}'::jsonb, reconcile_after = NULL, last_error_code = '', "
    "generation = l.generation + 1 FROM connections c "
    "WHERE c.id = l.connection_id AND c.workspace_id = $1 AND l.workspace_id = $1 "
    "AND c.credential_ciphertext IS NULL "
    "AND NOT (l.desired_state = 'revoked' AND l.status = 'removed')";

// Deletes the webhooks of connections not waiting for cleanup. The kept ones stay disabled by the
// earlier kDeletionDisableWebhooks step.
std::string DeleteWebhooksSql() {
  return StrCat(
      "DELETE FROM connector_webhooks h USING connections c "
      "WHERE h.connection_id = c.id AND c.workspace_id = $1 AND NOT ",
      kWaitingForCleanup);
}

// Only open states are closed; states consumed earlier keep their own consumed_at and failure.
constexpr std::string_view kCloseOAuthStates =
    "UPDATE oauth_states SET consumed_at = $2, failure = '{\"code\":\"workspace_deleted\"}'::jsonb "
    "WHERE workspace_id = $1 AND consumed_at IS NULL";

constexpr std::string_view kDeleteTickets = "DELETE FROM agent_ws_tickets WHERE workspace_id = $1";

// Returns a row only when every join holds. The session has not expired by the database clock, the
// caller is an owner, and the live workspace's name equals the confirmation exactly, letter case
// included. The password hash is compared as bytes. FOR SHARE holds these rows until the
// deletion's transaction ends.
constexpr std::string_view kLockProof =
    "SELECT 1 FROM qor_local_accounts a "
    "JOIN users u ON u.id::text = $2 AND u.identity_id = a.identity_id::text "
    "JOIN device_sessions s ON s.id::text = $3 AND s.user_id = u.id AND s.revoked_at IS NULL "
    "AND s.access_expires_at > now() AND s.refresh_expires_at > now() "
    "JOIN workspace_memberships m ON m.user_id = u.id AND m.role = 'owner' "
    "JOIN workspaces w ON w.id = m.workspace_id AND w.id::text = $4 AND w.deleted_at IS NULL "
    "AND w.name = $5 "
    "WHERE a.identity_id::text = $1 AND a.password_hash = $6 "
    "FOR SHARE OF a, s, m, w";

// Locks the connection's unfinished sync jobs until the transaction ends. Queued jobs have a NULL
// lease, which the caller skips.
constexpr std::string_view kActiveSyncLeases =
    "SELECT lease_expires_at FROM connector_sync_jobs WHERE connection_id = $1 "
    "AND job_kind = 'sync' AND status IN ('queued', 'leased', 'retry_scheduled') FOR UPDATE";

// Workspaces with usage-outcome rows cannot be deleted (that table refuses deletes and its
// reference has no delete action): they go last, so that they never take the batch's room.
constexpr std::string_view kSelectDue =
    "SELECT w.id::text FROM workspaces w "
    "JOIN workspace_runtimes r ON r.workspace_id = w.id AND r.resource_deleted_at IS NOT NULL "
    "WHERE w.deleted_at IS NOT NULL AND w.purge_after <= $1 "
    "AND NOT EXISTS (SELECT 1 FROM connector_sync_jobs j WHERE j.workspace_id = w.id "
    "AND j.job_kind = 'lifecycle_cleanup' AND j.status IN ('queued', 'leased', 'retry_scheduled')) "
    "ORDER BY EXISTS (SELECT 1 FROM connector_installation_usage_outcomes o "
    "WHERE o.workspace_id = w.id), w.purge_after, w.id "
    "LIMIT $2 FOR UPDATE OF w SKIP LOCKED";

// Run by PurgeOne before the workspace row is deleted.
constexpr std::string_view kDeleteAudit = "DELETE FROM audit_events WHERE workspace_id = $1";
constexpr std::string_view kDeletionDeleteApprovals =
    "DELETE FROM approval_requests WHERE workspace_id = $1";
// Repeats the due conditions, so a workspace no longer soft-deleted or due deletes zero rows and
// PurgeOne answers false.
constexpr std::string_view kDeleteWorkspace =
    "DELETE FROM workspaces WHERE id = $1 AND deleted_at IS NOT NULL AND purge_after <= $2";

// Keeps domain::ErrForbidden as the error and appends the reason to its message.
Error ForbiddenProof(std::string_view why) {
  return Error(domain::ErrForbidden, StrCat(domain::ErrForbidden.message, ": ", why));
}

// One row of kSelectHandOver.
struct HandOver {
  std::string connection_id;
  std::string provider;
  int64_t sync_revision = 0;
};

// The order matters. First the available time is computed, which locks the sync jobs. Then the
// connection is revoked at revision + 1, waiting sync jobs are dead-lettered, leased ones are
// flagged, the lifecycle row is scheduled and the cleanup job is inserted. Example: sync_revision
// 8 with a lease ending at now + 10min gives revision 9 and an available time of now + 16min.
Status HandToCleanup(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                     const HandOver& c, qor::Time now) {
  auto available = ProviderCleanupAvailableAt(ctx, tx, c.connection_id, now);
  if (!available) return Fail(available.error());
  const int64_t revision = c.sync_revision + 1;
  if (auto r = tx.Exec(ctx, kRevokeForCleanup, {c.connection_id, now, revision}); !r) {
    return Fail(Classify(r.error()));
  }
  if (auto r = tx.Exec(ctx, kDeadLetterConnectionJobs, {c.connection_id, now}); !r) {
    return Fail(Classify(r.error()));
  }
  if (auto r = tx.Exec(ctx, kFlagLeasedConnectionJobs, {c.connection_id}); !r) {
    return Fail(Classify(r.error()));
  }
  auto changed =
      tx.Exec(ctx, kScheduleLifecycle, {c.connection_id, workspace_id, c.provider, *available});
  if (!changed) return Fail(Classify(changed.error()));
  // Any count other than one is a conflict. SoftDeleteTx returns it and SoftDeleteWorkspace then
  // never commits.
  if (*changed != 1) {
    return Fail(Error(domain::ErrConflict,
                      StrCat(domain::ErrConflict.message, ": provider lifecycle of connection ",
                             c.connection_id, " changed ", *changed, " rows")));
  }
  auto inserted = tx.Exec(ctx, kDeletionInsertCleanupJob,
                          {workspace_id, c.connection_id, revision, now, *available});
  if (!inserted) return Fail(Classify(inserted.error()));
  return qor::Ok();
}

// Runs all soft-delete writes in the caller's transaction. The proof is checked first, so a
// refused proof returns before anything is written.
Status SoftDeleteTx(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id, qor::Time now) {
  if (Status s = LockNativeWorkspaceDeletion(ctx, tx, workspace_id); !s) {
    return Fail(Classify(s.error()));
  }
  auto marked = tx.Exec(ctx, kMarkWorkspace, {workspace_id, now, now + kPurgeGrace});
  if (!marked) return Fail(Classify(marked.error()));
  // Zero rows means the workspace is absent or already soft-deleted.
  if (*marked == 0) return Fail(domain::ErrNotFound);
  if (auto r = tx.Exec(ctx, kMarkRuntime, {workspace_id}); !r) return Fail(Classify(r.error()));

  // All hand-over rows are read into hand_over before any of them is changed.
  auto rows = tx.Query(ctx, kSelectHandOver, {workspace_id});
  if (!rows) return Fail(Classify(rows.error()));
  std::vector<HandOver> hand_over;
  for (const qor::pg::Row& row : *rows) {
    auto id = row.Get<std::string>(0);
    auto provider = row.Get<std::string>(1);
    auto revision = row.Get<int64_t>(2);
    if (!id) return Fail(id.error());
    if (!provider) return Fail(provider.error());
    if (!revision) return Fail(revision.error());
    hand_over.push_back({*id, *provider, *revision});
  }
  for (const HandOver& c : hand_over) {
    if (Status s = HandToCleanup(ctx, tx, workspace_id, c, now); !s) return s;
  }

  // Built once before steps, so the string_views in steps refer to strings that outlive the loop.
  const std::string revoke_remaining = RevokeRemainingSql();
  const std::string delete_webhooks = DeleteWebhooksSql();
  struct Step {
    std::string_view sql;
    bool with_now;
  };
  // Runs in list order. revoke_remaining must come before kRemoveLifecycles and delete_webhooks,
  // which select by the dropped credential and the waiting state.
  const Step steps[] = {
      {kDeletionDisableWebhooks, false}, {kDeadLetterWorkspaceJobs, true},
      {kFlagLeasedWorkspaceJobs, false}, {revoke_remaining, true},
      {kRemoveLifecycles, false},        {delete_webhooks, false},
      {kCloseOAuthStates, true},         {kDeleteTickets, false},
  };
  for (const Step& step : steps) {
    // with_now steps take now as $2; the others only take the workspace id.
    auto r = step.with_now ? tx.Exec(ctx, step.sql, {workspace_id, now})
                           : tx.Exec(ctx, step.sql, {workspace_id});
    if (!r) return Fail(Classify(r.error()));
  }
  return qor::Ok();
}

// Deletes one due workspace inside the current savepoint; false when it was no longer due.
Result<bool> PurgeOne(const Ctx& ctx, qor::pg::Tx& tx, const std::string& id, qor::Time now) {
  // Unlocks the audit trigger's purge exception for this workspace only.
  if (Status s = tx.SetLocal(ctx, "qor.purge_workspace_id", id); !s) return Fail(s.error());
  // Audit rows go first: the workspace's delete would set their workspace_id to NULL,
  // an update the append-only trigger refuses.
  if (auto r = tx.Exec(ctx, kDeleteAudit, {id}); !r) return Fail(r.error());
  // Approval rows are also deleted explicitly before the workspace row.
  if (auto r = tx.Exec(ctx, kDeletionDeleteApprovals, {id}); !r) return Fail(r.error());
  auto deleted = tx.Exec(ctx, kDeleteWorkspace, {id, now});
  if (!deleted) return Fail(deleted.error());
  // One deleted row is true; zero rows (no longer due) is false and is not an error.
  return *deleted == 1;
}

}  // namespace

// Returns on the first failure without committing, so nothing of the soft delete persists.
Status SoftDeleteWorkspace(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                           qor::Time now) {
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  if (Status s = SoftDeleteTx(ctx, *tx, workspace_id, now); !s) return s;
  return Classify(tx->Commit(ctx));
}

Result<PurgeResult> PurgeExpiredWorkspaces(Postgres& db, const Ctx& ctx, qor::Time now, int limit) {
  // Checked before Begin: 0, -1 and 501 are refused, while 1 and 500 pass.
  if (limit < 1 || limit > kMaxPurgeLimit) {
    return Fail(Error(domain::ErrConflict, StrCat(domain::ErrConflict.message, ": purge limit ",
                                                  limit, " is outside 1 to ", kMaxPurgeLimit)));
  }
  // Read committed combined with SKIP LOCKED in kSelectDue lets concurrent passes take disjoint
  // workspaces.
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(tx.error());
  auto rows = tx->Query(ctx, kSelectDue, {now, limit});
  if (!rows) return Fail(Classify(rows.error()));
  // All due ids are collected before the first delete.
  std::vector<std::string> due;
  for (const qor::pg::Row& row : *rows) {
    auto id = row.Get<std::string>(0);
    if (!id) return Fail(id.error());
    due.push_back(std::move(*id));
  }

  PurgeResult result;
  std::vector<Error> failures;
  for (const std::string& id : due) {
    // One savepoint name is reused. Each iteration either releases it or rolls back to it, so
    // savepoints never nest.
    if (auto r = tx->Exec(ctx, "SAVEPOINT purge_workspace"); !r) return Fail(Classify(r.error()));
    auto purged = PurgeOne(ctx, *tx, id, now);
    if (!purged) {
      // Only a refusal by the server is this workspace's own failure; anything else (a lost
      // connection, the deadline) ends the pass.
      if (qor::pg::ErrorInfo(purged.error()) == nullptr) return Fail(purged.error());
      // Undoes this workspace's audit and approval deletes only; earlier workspaces stay deleted.
      if (auto r = tx->Exec(ctx, "ROLLBACK TO SAVEPOINT purge_workspace"); !r) {
        return Fail(Classify(r.error()));
      }
      // The failure is labelled with the workspace id, and the loop continues with the next one.
      failures.push_back(qor::Wrap(Classify(purged.error()), StrCat("purge workspace ", id)));
      continue;
    }
    if (auto r = tx->Exec(ctx, "RELEASE SAVEPOINT purge_workspace"); !r)
      return Fail(Classify(r.error()));
    // A workspace that was no longer due is neither listed as purged nor as a failure.
    if (*purged) result.purged.push_back(id);
  }
  // A failed commit loses every purge of this pass and reports only the commit error.
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  // failures stays empty unless at least one workspace failed.
  if (!failures.empty()) result.failures = qor::Join(std::move(failures));
  return result;
}

// Returns a derived context; the caller's ctx itself is not changed.
qor::Ctx WithNativeWorkspaceDeletion(const Ctx& ctx, const domain::Principal& principal,
                                     std::string password_hash, std::string confirmation,
                                     qor::Time at) {
  return ctx.WithValue(
      kNativeWorkspaceDeletionKey,
      NativeWorkspaceDeletion{principal, std::move(password_hash), std::move(confirmation), at});
}

// Must run inside the deletion's transaction so that the share locks last until its commit.
Status LockNativeWorkspaceDeletion(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id) {
  const NativeWorkspaceDeletion* proof = ctx.Value(kNativeWorkspaceDeletionKey);
  // Without a proof nothing is checked, and deletion proceeds.
  if (proof == nullptr) return qor::Ok();
  if (proof->principal.auth_method != domain::kAuthMethodDevice) {
    return Fail(ForbiddenProof("deletion proof needs a device session"));
  }
  // Wall-clock instant. Example: a proof made 5 seconds in the future or 61 seconds ago fails; one
  // made 1 second ago passes.
  const qor::Time now = std::chrono::time_point_cast<qor::Nanos>(std::chrono::system_clock::now());
  if (proof->authenticated_at > now || now - proof->authenticated_at > kProofLifetime) {
    return Fail(ForbiddenProof("deletion proof is not current"));
  }
  auto rows =
      tx.Query(ctx, kLockProof,
               {proof->principal.identity_id, proof->principal.user_id, proof->principal.session_id,
                workspace_id, proof->confirmation, qor::pg::Bytea(proof->password_hash)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ForbiddenProof("deletion proof does not hold"));
  return qor::Ok();
}

// Starts from now and raises it to each later lease end, then adds kCleanupDelay.
Result<qor::Time> ProviderCleanupAvailableAt(const Ctx& ctx, qor::pg::Tx& tx,
                                             std::string_view connection_id, qor::Time now) {
  auto rows = tx.Query(ctx, kActiveSyncLeases, {connection_id});
  if (!rows) return Fail(Classify(rows.error()));
  // Starting at now ignores leases already over: a lease that ended at now - 10min still gives now
  // + 6min.
  qor::Time latest = now;
  for (const qor::pg::Row& row : *rows) {
    auto lease = row.Get<std::optional<qor::Time>>(0);
    if (!lease) return Fail(lease.error());
    // A NULL lease (a queued job) leaves latest unchanged.
    if (*lease) latest = std::max(latest, **lease);
  }
  return latest + kCleanupDelay;
}

// Runs one statement on the pool, outside any transaction. COALESCE keeps the first removal time
// on repeated calls, and a count other than one becomes domain::ErrNotFound.
Status MarkRuntimeDeleted(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                          qor::Time now) {
  auto r = db.pool().Exec(
      ctx,
      "UPDATE workspace_runtimes SET resource_deleted_at = COALESCE(resource_deleted_at, $2), "
      "status = 'pending_deletion', last_reconciled_at = $2 WHERE workspace_id = $1",
      {workspace_id, now});
  if (!r) return Fail(Classify(r.error()));
  if (*r != 1) return Fail(domain::ErrNotFound);
  return qor::Ok();
}

}  // namespace keelhouse::store
