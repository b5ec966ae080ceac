#pragma once
// Workspace deletion in two steps: the soft delete (hides the workspace, marks its runtime
// for removal and hands credential-holding connections to provider cleanup), and the purge
// of soft-deleted workspaces whose grace period, runtime removal and provider cleanup are
// all over. Also the deletion proof of local accounts that travels in the request context,
// and the runtime plane's confirmation that a runtime is gone.
//
// Every call blocks on the database and is safe for concurrent use. Database errors go
// through Classify (serialization failures are domain::ErrConflict; nothing is retried).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace keelhouse::store {

// Soft-deletes a live workspace in one serializable transaction: marks it and its runtime
// 'pending_deletion' (purge after now + 7 days), queues a 'lifecycle_cleanup' job for each
// connection that still holds a credential and has a provider-lifecycle row, revokes every
// other connection (dropping its credential), dead-letters waiting sync jobs, disables
// webhooks, closes open OAuth states and deletes agent WebSocket tickets. When ctx carries
// a deletion proof (WithNativeWorkspaceDeletion) it is checked first; without one nothing
// is checked here. Absent or already soft-deleted workspace: domain::ErrNotFound; proof
// that does not hold: domain::ErrForbidden; a lifecycle row that does not change exactly
// once: domain::ErrConflict. All or nothing.
Status SoftDeleteWorkspace(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                           qor::Time now);

// The outcome of one purge pass. `purged` lists the deleted workspaces in the order they
// were taken; `failures` joins one error per due workspace that could not be deleted
// (each wrapped as "purge workspace <id>"); those workspaces are left untouched.
struct PurgeResult {
  std::vector<std::string> purged;
  std::optional<qor::Error> failures;
};

// Deletes up to `limit` soft-deleted workspaces (with their audit and approval rows, and by
// cascade all their content) whose purge_after is at or before now, whose runtime resources
// are recorded as removed and that have no queued, leased or retry-scheduled
// 'lifecycle_cleanup' job. One read committed transaction; rows other passes hold locked
// are skipped. Each workspace is deleted under its own savepoint, so a workspace that
// cannot be deleted (rows of append-only tables that refer to it) is reported in
// `failures` without undoing the others; workspaces known to be blocked that way are taken
// after every other due workspace, so they never hold back later passes either.
// limit outside 1..500: domain::ErrConflict before anything is read. A failure outside a
// single workspace's deletion (begin, selection, commit, a lost connection) is the error,
// and nothing is purged.
Result<PurgeResult> PurgeExpiredWorkspaces(Postgres& db, const Ctx& ctx, qor::Time now, int limit);

// A copy of ctx carrying a workspace-deletion proof: the device principal whose current
// password was just verified, the account's stored password hash at that moment (raw
// bytes), the confirmation the user typed and the verification instant. Only this package
// reads the value back.
qor::Ctx WithNativeWorkspaceDeletion(const Ctx& ctx, const domain::Principal& principal,
                                     std::string password_hash, std::string confirmation,
                                     qor::Time at);

// Checks the deletion proof of ctx inside the deletion's transaction. No proof: Ok, nothing
// checked. domain::ErrForbidden when the principal is not a device principal, the proof is
// from the future or more than 60 seconds old (by the system clock), or no row joins the
// account with that password hash, its user, the live device session, an owner membership
// and the live workspace named exactly as confirmed. Share-locks the account, session,
// membership and workspace rows until the transaction ends. Database errors are returned
// unchanged.
Status LockNativeWorkspaceDeletion(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id);

// The earliest start of a new provider-cleanup job of a connection: six minutes after the
// later of now and the latest lease end among its queued, leased or retry-scheduled 'sync'
// jobs, which are locked for update in tx. Errors through Classify.
Result<qor::Time> ProviderCleanupAvailableAt(const Ctx& ctx, qor::pg::Tx& tx,
                                             std::string_view connection_id, qor::Time now);

// Records that the runtime plane has removed the workspace's runtime resources:
// resource_deleted_at = now unless already set, status 'pending_deletion',
// last_reconciled_at = now. One statement. No runtime row: domain::ErrNotFound.
Status MarkRuntimeDeleted(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                          qor::Time now);

}  // namespace keelhouse::store
