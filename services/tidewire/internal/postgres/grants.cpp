// The active-grant index of PostgresStore.
#include <vector>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/text/text.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/internal/postgres/store.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire::postgres {
namespace {

using qor::ErrorKind;
using qor::Fail;

// Upper bound on the limit ClaimExpiredActiveGrants accepts; values outside 1 to 1000 are refused
// before any query runs.
constexpr int kMaxClaim = 1000;
// Bounded, and cut so that PostgreSQL never refuses the row.
constexpr std::size_t kMaxCleanupError = 2048;

// Parameter order must match the list built in PutActiveGrant; workspace_id is stored in its own
// column, beside the scope JSON, so kListGrants can filter on it.
constexpr std::string_view kPutGrant =
    "INSERT INTO active_collaboration_grants (id, kind, user_id, workspace_id, scope, "
    "generation, authorized_at, room, identity, disconnect_after) "
    "VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7::timestamptz, $8, $9, $10::timestamptz)";

// An empty $2 lists every user's grants in the workspace. Rows come out oldest authorization
// first, with id breaking ties. The column order is the one scanPersistentGrant reads by index,
// and the RETURNING list of kClaimGrants keeps the same order.
constexpr std::string_view kListGrants =
    "SELECT id, kind, user_id, generation, scope::text, authorized_at, room, identity, "
    "disconnect_after FROM active_collaboration_grants "
    "WHERE workspace_id = $1 AND ($2 = '' OR user_id = $2) ORDER BY authorized_at, id";

// A grant is due once disconnect_after has passed and it either has no lease or its lease ended at
// or before now. SKIP LOCKED lets concurrent claimers take disjoint rows instead of waiting on
// each other. Claiming takes over the lease and clears the error a previous retry left. RETURNING
// rows have no guaranteed order.
constexpr std::string_view kClaimGrants =
    "WITH due AS (SELECT id FROM active_collaboration_grants "
    "WHERE disconnect_after <= $2::timestamptz AND (cleanup_lease_owner IS NULL "
    "OR cleanup_lease_expires_at <= $2::timestamptz) "
    "ORDER BY disconnect_after, id LIMIT $4 FOR UPDATE SKIP LOCKED) "
    "UPDATE active_collaboration_grants g SET cleanup_lease_owner = $1, "
    "cleanup_lease_expires_at = $3::timestamptz, last_cleanup_error = '' "
    "FROM due WHERE g.id = due.id "
    "RETURNING g.id, g.kind, g.user_id, g.generation, g.scope::text, g.authorized_at, g.room, "
    "g.identity, g.disconnect_after";

// Only the current lease owner can reschedule; clearing the lease makes the row claimable again
// once $3 is reached. Zero changed rows means the lease was lost or the grant is gone, which
// RetryActiveGrantCleanup tells apart.
constexpr std::string_view kRetryGrant =
    "UPDATE active_collaboration_grants SET disconnect_after = $3::timestamptz, "
    "cleanup_lease_owner = NULL, cleanup_lease_expires_at = NULL, last_cleanup_error = $4 "
    "WHERE id = $1 AND cleanup_lease_owner = $2";

constexpr std::string_view kGrantExists =
    "SELECT EXISTS (SELECT 1 FROM active_collaboration_grants WHERE id = $1)";

constexpr std::string_view kDeleteGrant = "DELETE FROM active_collaboration_grants WHERE id = $1";

// Turns query rows into grants; a query error or any single row that fails to scan fails the whole
// result.
qor::Result<std::vector<PersistentGrant>> ScanAll(const qor::Result<qor::pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  std::vector<PersistentGrant> grants;
  grants.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto grant = scanPersistentGrant(row);
    if (!grant) return Fail(grant.error());
    grants.push_back(std::move(*grant));
  }
  return grants;
}

}  // namespace

// Reads by column index, so it depends on the select order in kListGrants and kClaimGrants;
// principal.identity_id is never set, so read-back grants carry it empty.
qor::Result<PersistentGrant> scanPersistentGrant(const qor::pg::Row& row) {
  PersistentGrant g;
  // Columns 0 to 3 are the plain text columns, filled in this order.
  std::string* texts[] = {&g.id, &g.kind, &g.principal.user_id, &g.generation};
  int col = 0;
  for (std::string* field : texts) {
    auto v = row.Get<std::string>(col++);
    if (!v) return Fail(v.error(), "scan active grant");
    *field = std::move(*v);
  }
  auto scope = row.Get<std::string>(4);
  if (!scope) return Fail(scope.error(), "scan active grant");
  // Scope comes back as jsonb cast to text and is decoded with kLenientDecode.
  if (qor::Status s = qor::json::Decode(*scope, g.scope, kLenientDecode); !s) {
    return Fail(s.error(), "decode active grant scope");
  }
  auto authorized_at = row.Get<qor::Time>(5);
  auto room = row.Get<std::string>(6);
  auto identity = row.Get<std::string>(7);
  auto disconnect_after = row.Get<qor::Time>(8);
  if (!authorized_at) return Fail(authorized_at.error(), "scan active grant");
  if (!room) return Fail(room.error(), "scan active grant");
  if (!identity) return Fail(identity.error(), "scan active grant");
  if (!disconnect_after) return Fail(disconnect_after.error(), "scan active grant");
  g.authorized_at = *authorized_at;
  g.room = std::move(*room);
  g.identity = std::move(*identity);
  g.disconnect_after = *disconnect_after;
  return g;
}

// Serializes scope to JSON first, and a writer error stops before the insert. A second put with an
// id already stored is refused by the insert.
qor::Status PostgresStore::PutActiveGrant(const qor::Ctx& ctx, const PersistentGrant& g) {
  std::string scope;
  qor::json::Writer w(scope);
  WriteJson(w, g.scope);
  if (qor::Status s = w.status(); !s) return Fail(s.error());
  auto r = pool_.Exec(ctx, kPutGrant,
                      {g.id, g.kind, g.principal.user_id, g.scope.workspace_id, scope,
                       g.generation, g.authorized_at, g.room, g.identity, g.disconnect_after});
  if (!r) return Fail(r.error());
  return qor::Ok();
}

qor::Result<std::vector<PersistentGrant>> PostgresStore::ActiveGrants(
    const qor::Ctx& ctx, std::string_view workspace_id, std::string_view user_id) {
  // Both ids reach the query only as bound parameters and are not validated here.
  return ScanAll(pool_.Query(ctx, kListGrants, {workspace_id, user_id}));
}

qor::Result<std::vector<PersistentGrant>> PostgresStore::ClaimExpiredActiveGrants(
    const qor::Ctx& ctx, std::string_view owner, qor::Time now, qor::Time lease_until,
    int limit) {
  // lease_until must be strictly after now, so a lease ending at now is refused. This method takes
  // now before lease_until and limit last, unlike ClaimOutbox.
  if (!validIdentifier(owner) || !(lease_until > now) || limit < 1 || limit > kMaxClaim) {
    return Fail(ErrorKind::kInvalidArgument, "active grant cleanup claim is invalid");
  }
  return ScanAll(pool_.Query(ctx, kClaimGrants, {owner, now, lease_until, limit}));
}

qor::Status PostgresStore::DeleteActiveGrant(const qor::Ctx& ctx, std::string_view grant_id) {
  // Deleting an absent id still succeeds, since the count of removed rows is ignored.
  auto r = pool_.Exec(ctx, kDeleteGrant, {grant_id});
  if (!r) return Fail(r.error());
  return qor::Ok();
}

qor::Status PostgresStore::RetryActiveGrantCleanup(const qor::Ctx& ctx,
                                                   std::string_view grant_id,
                                                   std::string_view owner, qor::Time retry_at,
                                                   const std::optional<qor::Error>& cause) {
  // cause is required because its message becomes last_cleanup_error.
  if (!validIdentifier(grant_id) || !validIdentifier(owner) || retry_at == qor::Time{} ||
      !cause) {
    return Fail(ErrorKind::kInvalidArgument, "active grant cleanup retry is invalid");
  }
  // Cut to at most kMaxCleanupError bytes; the tests show NUL bytes removed.
  const std::string stored = qor::text::SanitizeForStorage(cause->Message(), kMaxCleanupError,
                                                           qor::text::CutUnit::kBytes);
  auto changed = pool_.Exec(ctx, kRetryGrant, {grant_id, owner, retry_at, stored});
  if (!changed) return Fail(changed.error());
  // One changed row means this owner still held the lease.
  if (*changed > 0) return qor::Ok();
  auto exists = pool_.QueryRow(ctx, kGrantExists, {grant_id});
  if (!exists) return Fail(exists.error());
  auto found = exists->Get<bool>(0);
  if (!found) return Fail(found.error());
  // The row exists but this owner no longer holds its lease. A missing row means the grant was
  // deleted meanwhile, which counts as done.
  if (*found) return Fail(ErrorKind::kConflict, "active grant cleanup lease was lost");
  return qor::Ok();
}

}  // namespace tidewire::postgres
