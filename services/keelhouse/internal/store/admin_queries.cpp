/*
 * Runs the Postgres queries behind platform administration: reading, listing and updating feature
 * flags, listing workspaces with per-workspace runtime and sync aggregates, and gathering
 * installation-wide counts. Each select list is paired with one decoder (ReadFlag,
 * AdminQueriesReadWorkspace, ReadCounts) that reads columns by position through RowReader.
 * RowReader keeps the first decoding error, so a row is read in one pass and judged once. Status
 * maps are prefilled from the constant status lists so absent statuses report zero. Query failures
 * pass through Classify, and a flag update locks the row, writes it and appends an audit event
 * inside one serializable transaction.
 */
#include "services/keelhouse/internal/store/admin_queries.hpp"

#include <utility>

#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::store {
namespace {

using qor::Fail;

// Collects the first decoding failure of a row so that a record is read in one pass.
class RowReader {
 public:
  // Holds a reference to the row, so the reader must not outlive it.
  explicit RowReader(const qor::pg::Row& row) : row_(row) {}
  // A failed column decode yields a default-constructed T and records the error only if none is
  // recorded yet. Later columns still read, and status() reports the earliest failure.
  template <class T>
  T Get(int col) {
    auto v = row_.Get<T>(col);
    if (!v) {
      if (!err_) err_ = v.error();
      return T{};
    }
    return std::move(*v);
  }
  // Ok when every Get so far decoded; otherwise the first recorded error.
  Status status() const {
    if (err_) return Fail(*err_);
    return qor::Ok();
  }

 private:
  const qor::pg::Row& row_;
  std::optional<Error> err_;
};

constexpr const char* kAdminQueriesRuntimeStatuses[] = {
    "pending_capacity", "provisioning", "starting",        "ready",
    "degraded",         "stopped",      "pending_deletion"};
// Order matters: AdminQueriesReadWorkspace maps these five names by index onto result columns 14
// to 18 of kListWorkspaces, whose FILTER columns come in the same order.
constexpr const char* kConnectionSyncStatuses[] = {"idle", "queued", "running", "succeeded",
                                                   "failed"};
constexpr const char* kJobStatuses[] = {"queued",    "leased",      "retry_scheduled",
                                        "succeeded", "dead_letter", "superseded"};

// Starts a map with every listed status at zero, so ReadCounts only overwrites statuses that have
// rows and the rest still appear as 0. N comes from the array, so adding a status to a list needs
// no change here.
template <std::size_t N>
StatusCounts ZeroCounts(const char* const (&keys)[N]) {
  StatusCounts out;
  for (const char* k : keys) out[k] = 0;
  return out;
}

// True for the empty string as well as for all-whitespace text, since find_first_not_of then finds
// nothing.
bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Every flag read decodes these columns with ReadFlag.
constexpr std::string_view kSelectFlag =
    "SELECT key, description, enabled, available, COALESCE(updated_by::text, ''), updated_at "
    "FROM platform_feature_flags WHERE key = $1";
// Same six columns as kSelectFlag, so ReadFlag decodes each row; ORDER BY key makes the list come
// back sorted.
constexpr std::string_view kSelectFlags =
    "SELECT key, description, enabled, available, COALESCE(updated_by::text, ''), updated_at "
    "FROM platform_feature_flags ORDER BY key";
// FOR UPDATE holds the row for the rest of the update's transaction, so a second writer waits on
// it. If the lock holder changes the row and commits, the waiting serializable transaction fails
// once the lock is released.
constexpr std::string_view kLockFlag =
    "SELECT key, description, enabled, available, COALESCE(updated_by::text, ''), updated_at "
    "FROM platform_feature_flags WHERE key = $1 FOR UPDATE";
// RETURNING repeats the six select columns so ReadFlag can decode the written row; $3 is the
// actor's user id stamped into updated_by.
constexpr std::string_view kSetFlag =
    "UPDATE platform_feature_flags SET enabled = $2, updated_by = $3 WHERE key = $1 "
    "RETURNING key, description, enabled, available, COALESCE(updated_by::text, ''), updated_at";

// Decodes the six flag columns by position. COALESCE in every flag query turns a NULL updated_by
// into an empty string, so column 4 always reads as std::string.
Status ReadFlag(const qor::pg::Row& row, FeatureFlag& f) {
  RowReader r(row);
  f.key = r.Get<std::string>(0);
  f.description = r.Get<std::string>(1);
  f.enabled = r.Get<bool>(2);
  f.available = r.Get<bool>(3);
  f.updated_by = r.Get<std::string>(4);
  f.updated_at = r.Get<qor::Time>(5);
  return r.status();
}

// Reads "status, count" rows over the prefilled zero counts.
Status ReadCounts(qor::pg::Querier& q, const Ctx& ctx, std::string_view sql, StatusCounts& out) {
  // A query failure is classified. A row that fails to decode is returned unclassified, and any
  // counts already written stay in out.
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(Classify(rows.error()));
  for (const qor::pg::Row& row : *rows) {
    RowReader r(row);
    std::string status = r.Get<std::string>(0);
    std::int64_t count = r.Get<std::int64_t>(1);
    if (Status s = r.status(); !s) return s;
    // Assignment overwrites a prefilled zero. A status not in the prefill list is added as a new
    // key rather than dropped.
    out[std::move(status)] = count;
  }
  return qor::Ok();
}

// One row with two counts. Workspaces without a runtime row are still counted here, unlike in the
// runtime queries.
constexpr std::string_view kCountWorkspaces =
    "SELECT count(*) FILTER (WHERE deleted_at IS NULL), "
    "count(*) FILTER (WHERE deleted_at IS NOT NULL) FROM workspaces";
// The inner join and the deleted_at filter leave out both soft-deleted workspaces and workspaces
// with no runtime row.
constexpr std::string_view kCountRuntimes =
    "SELECT r.status::text, count(*) FROM workspace_runtimes r "
    "JOIN workspaces w ON w.id = r.workspace_id WHERE w.deleted_at IS NULL GROUP BY r.status";
// COALESCE turns the NULL sum over zero rows into 0, and the cast makes the value bigint for the
// int64 read. Example: live runtimes of 12, 10 and 25 GiB give 47.
constexpr std::string_view kSumStorage =
    "SELECT COALESCE(sum(r.storage_gib), 0)::bigint FROM workspace_runtimes r "
    "JOIN workspaces w ON w.id = r.workspace_id WHERE w.deleted_at IS NULL";
// Revoked connections are excluded here.
constexpr std::string_view kCountConnections =
    "SELECT c.sync_status, count(*) FROM connections c "
    "JOIN workspaces w ON w.id = c.workspace_id "
    "WHERE w.deleted_at IS NULL AND c.revoked_at IS NULL GROUP BY c.sync_status";
// Only the workspace is filtered, so jobs of revoked connections still count.
constexpr std::string_view kCountJobs =
    "SELECT j.status, count(*) FROM connector_sync_jobs j "
    "JOIN workspaces w ON w.id = j.workspace_id WHERE w.deleted_at IS NULL GROUP BY j.status";
// min over no matching rows still returns one row holding NULL, which reads as an empty optional.
constexpr std::string_view kOldestPending =
    "SELECT min(j.requested_at) FROM connector_sync_jobs j "
    "JOIN workspaces w ON w.id = j.workspace_id "
    "WHERE w.deleted_at IS NULL AND j.status IN ('queued', 'leased', 'retry_scheduled')";

// strpos over lower-cased text keeps "%" and "_" ordinary characters. The cursor bound is
// bound as two NULLs when absent so the uuid cast never sees empty text.
constexpr std::string_view kListWorkspaces =
    "SELECT w.id::text, w.name, w.slug, w.created_at, w.updated_at, w.deleted_at, "
    "r.status::text, r.desired_state, r.storage_gib, r.generation, r.observed_generation, "
    "COALESCE(r.last_error, ''), r.updated_at, "
    "(SELECT count(*) FROM workspace_memberships m WHERE m.workspace_id = w.id), "
    "c.idle, c.queued, c.running, c.succeeded, c.failed, c.last_synced_at, "
    "j.dead_letter, j.retry_scheduled, j.oldest_pending_at "
    "FROM workspaces w "
    "JOIN workspace_runtimes r ON r.workspace_id = w.id "
    "CROSS JOIN LATERAL (SELECT "
    "  count(*) FILTER (WHERE sync_status = 'idle') AS idle, "
    "  count(*) FILTER (WHERE sync_status = 'queued') AS queued, "
    "  count(*) FILTER (WHERE sync_status = 'running') AS running, "
    "  count(*) FILTER (WHERE sync_status = 'succeeded') AS succeeded, "
    "  count(*) FILTER (WHERE sync_status = 'failed') AS failed, "
    "  max(last_synced_at) AS last_synced_at "
    "  FROM connections WHERE workspace_id = w.id AND revoked_at IS NULL) c "
    "CROSS JOIN LATERAL (SELECT "
    "  count(*) FILTER (WHERE status = 'dead_letter') AS dead_letter, "
    "  count(*) FILTER (WHERE status = 'retry_scheduled') AS retry_scheduled, "
    "  min(requested_at) FILTER (WHERE status IN ('queued', 'leased', 'retry_scheduled')) "
    "    AS oldest_pending_at "
    "  FROM connector_sync_jobs WHERE workspace_id = w.id) j "
    "WHERE ($1 = '' OR strpos(lower(w.name || ' ' || w.slug || ' ' || w.id::text), lower($1)) > 0) "
    "AND ($2 = '' OR r.status::text = $2) "
    "AND ($3::timestamptz IS NULL OR $4::uuid IS NULL OR (w.created_at, w.id) < ($3, $4::uuid)) "
    "ORDER BY w.created_at DESC, w.id DESC "
    "LIMIT $5";

// Column positions follow kListWorkspaces: 0–5 workspace, 6–12 runtime, 13 member count, 14–18
// connection counts, 19 last sync, 20–22 job aggregates. Each lateral subquery returns exactly one
// row, so a workspace with no connections or jobs gets zero counts and NULL timestamps.
Status AdminQueriesReadWorkspace(const qor::pg::Row& row, AdminWorkspaceRecord& w) {
  RowReader r(row);
  w.id = r.Get<std::string>(0);
  w.name = r.Get<std::string>(1);
  w.slug = r.Get<std::string>(2);
  w.created_at = r.Get<qor::Time>(3);
  w.updated_at = r.Get<qor::Time>(4);
  w.deleted_at = r.Get<std::optional<qor::Time>>(5);
  w.runtime.phase = r.Get<std::string>(6);
  w.runtime.desired_state = r.Get<std::string>(7);
  w.runtime.storage_gib = r.Get<std::int32_t>(8);
  w.runtime.generation = r.Get<std::int64_t>(9);
  w.runtime.observed_generation = r.Get<std::int64_t>(10);
  w.runtime.last_error = r.Get<std::string>(11);
  w.runtime.updated_at = r.Get<qor::Time>(12);
  w.member_count = r.Get<std::int64_t>(13);
  // Writes all five keys for every record, so each workspace's map always holds exactly these
  // statuses, zeros included.
  for (int i = 0; i < 5; ++i) {
    w.sync.connection_statuses[kConnectionSyncStatuses[i]] = r.Get<std::int64_t>(14 + i);
  }
  w.sync.last_synced_at = r.Get<std::optional<qor::Time>>(19);
  w.sync.dead_letter_jobs = r.Get<std::int64_t>(20);
  w.sync.retry_scheduled_jobs = r.Get<std::int64_t>(21);
  w.sync.oldest_pending_at = r.Get<std::optional<qor::Time>>(22);
  return r.status();
}

// Builds the audit event's JSON object from the old and new enabled values, the availability and
// the actor's request and identity ids. A writer failure is returned wrapped with context instead
// of the text.
Result<std::string> FlagAuditMetadata(bool from, bool to, bool available,
                                      const AdminAuditActor& actor) {
  const std::map<std::string, qor::json::Value> metadata = {
      {"from", qor::json::Value::Bool(from)},
      {"to", qor::json::Value::Bool(to)},
      {"available", qor::json::Value::Bool(available)},
      {"requestId", qor::json::Value::String(actor.request_id)},
      {"identityId", qor::json::Value::String(actor.identity_id)},
  };
  std::string out;
  qor::json::Writer w(out);
  w.SortedObject(metadata, [](qor::json::Writer& w, const qor::json::Value& v) { w.Value(v); });
  if (Status s = w.status(); !s) return Fail(s.error(), "marshal audit metadata");
  return out;
}

}  // namespace

// A missing key surfaces as a QueryRow error, and Classify maps it to domain::ErrNotFound, as the
// tests check.
Result<FeatureFlag> GetFeatureFlag(Postgres& db, const Ctx& ctx, std::string_view key) {
  auto row = db.pool().QueryRow(ctx, kSelectFlag, {key});
  if (!row) return Fail(Classify(row.error()));
  FeatureFlag f;
  if (Status s = ReadFlag(*row, f); !s) return Fail(s.error());
  return f;
}

// One undecodable row fails the whole call; no partial list is returned.
Result<std::vector<FeatureFlag>> ListFeatureFlags(Postgres& db, const Ctx& ctx) {
  auto rows = db.pool().Query(ctx, kSelectFlags);
  if (!rows) return Fail(Classify(rows.error()));
  std::vector<FeatureFlag> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    FeatureFlag f;
    if (Status s = ReadFlag(row, f); !s) return Fail(s.error());
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<AdminWorkspaceRecord>> ListAdminWorkspaces(Postgres& db, const Ctx& ctx,
                                                              const AdminWorkspaceQuery& q) {
  std::optional<qor::Time> before_at;
  std::optional<std::string> before_id;
  // The cursor applies only when both parts are present; otherwise both parameters stay NULL and
  // the query's IS NULL tests drop the bound. Example: a timestamp with an empty id lists from the
  // newest workspace.
  if (q.before_created_at && !q.before_id.empty()) {
    before_at = q.before_created_at;
    before_id = q.before_id;
  }
  // Order matches $1 to $5. An empty search or status turns that filter off in SQL, and q.limit
  // goes straight into LIMIT.
  std::vector<qor::pg::Param> params = {
      q.search, q.runtime_status,
      before_at ? qor::pg::Param(*before_at) : qor::pg::Param(std::nullopt), before_id, q.limit};
  auto rows = db.pool().Query(ctx, kListWorkspaces, params);
  if (!rows) return Fail(Classify(rows.error()));
  std::vector<AdminWorkspaceRecord> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    AdminWorkspaceRecord w;
    if (Status s = AdminQueriesReadWorkspace(row, w); !s) return Fail(s.error());
    out.push_back(std::move(w));
  }
  return out;
}

Result<AdminOverviewData> ReadAdminOverview(Postgres& db, const Ctx& ctx) {
  // Repeatable read makes every count below come from the same snapshot, so the totals agree with
  // each other even while rows change.
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kRepeatableRead,
                                  .access = qor::pg::AccessMode::kReadOnly});
  if (!tx) return Fail(tx.error());
  AdminOverviewData out;
  // Prefilled before any query so statuses with no rows still report 0.
  out.runtime_statuses = ZeroCounts(kAdminQueriesRuntimeStatuses);
  out.sync.connection_statuses = ZeroCounts(kConnectionSyncStatuses);
  out.sync.job_statuses = ZeroCounts(kJobStatuses);

  auto counts = tx->QueryRow(ctx, kCountWorkspaces);
  if (!counts) return Fail(Classify(counts.error()));
  {
    // Both counts are decoded before the check, so a failure in either is reported once.
    RowReader r(*counts);
    out.workspace_count = r.Get<std::int64_t>(0);
    out.deleted_workspace_count = r.Get<std::int64_t>(1);
    if (Status s = r.status(); !s) return Fail(s.error());
  }
  if (Status s = ReadCounts(*tx, ctx, kCountRuntimes, out.runtime_statuses); !s) {
    return Fail(s.error());
  }
  auto storage = tx->QueryRow(ctx, kSumStorage);
  if (!storage) return Fail(Classify(storage.error()));
  // A single column is read without RowReader; a decode error is passed on unclassified.
  auto allocated = storage->Get<std::int64_t>(0);
  if (!allocated) return Fail(allocated.error());
  out.allocated_storage_gib = *allocated;
  if (Status s = ReadCounts(*tx, ctx, kCountConnections, out.sync.connection_statuses); !s) {
    return Fail(s.error());
  }
  if (Status s = ReadCounts(*tx, ctx, kCountJobs, out.sync.job_statuses); !s) {
    return Fail(s.error());
  }
  // dead_letter is always a prefilled key, so this is 0 when no such jobs exist.
  out.sync.dead_letter_jobs = out.sync.job_statuses["dead_letter"];
  auto oldest = tx->QueryRow(ctx, kOldestPending);
  if (!oldest) return Fail(Classify(oldest.error()));
  auto oldest_at = oldest->Get<std::optional<qor::Time>>(0);
  if (!oldest_at) return Fail(oldest_at.error());
  out.sync.oldest_pending_at = *oldest_at;
  // A commit failure is classified like the query failures.
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  return out;
}

Result<FeatureFlag> UpdateFeatureFlag(Postgres& db, const Ctx& ctx, std::string_view key,
                                      bool enabled, const AdminAuditActor& actor) {
  // Serializable isolation together with the row lock below turns a concurrent change of the same
  // flag into a failed transaction rather than a lost update.
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  auto current_row = tx->QueryRow(ctx, kLockFlag, {key});
  if (!current_row) return Fail(Classify(current_row.error()));
  FeatureFlag current;
  if (Status s = ReadFlag(*current_row, current); !s) return Fail(s.error());
  // Only enabling is gated on availability; disabling an unavailable flag passes. The refusal
  // returns before any write, and the transaction is never committed, so nothing reaches the
  // table.
  if (enabled && !current.available) return Fail(domain::ErrConflict);

  // The write runs even when enabled equals the current value, so updated_by is stamped and an
  // audit row still follows.
  auto updated_row = tx->QueryRow(ctx, kSetFlag, {key, enabled, actor.user_id});
  if (!updated_row) return Fail(Classify(updated_row.error()));
  FeatureFlag updated;
  if (Status s = ReadFlag(*updated_row, updated); !s) return Fail(s.error());

  // from is taken from the locked read before the update and to from the returned row. A repeated
  // enable therefore records true to true.
  auto metadata = FlagAuditMetadata(current.enabled, updated.enabled, updated.available, actor);
  if (!metadata) return Fail(metadata.error());
  std::optional<std::string> ip;
  // A blank or whitespace-only address becomes NULL, so the inet cast never sees it. Any other
  // text reaches the cast, and text the server cannot read as inet fails the insert.
  if (!Blank(actor.ip_address)) ip = actor.ip_address;
  // The audit insert runs in the same transaction as the update. A failure here returns before
  // Commit, so the flag change never becomes visible.
  auto audit = tx->Exec(
      ctx,
      "INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, resource_id, "
      "metadata, ip_address, user_agent, actor_type, actor_id) "
      "VALUES (NULL, $1, 'platform.feature_flag_updated', 'platform_feature_flag', $2, $3::jsonb, "
      "$4::inet, $5, 'platform_admin', $6)",
      {actor.user_id, key, *metadata, ip, actor.user_agent, actor.identity_id});
  if (!audit) return Fail(Classify(audit.error()));
  // Only a successful commit makes the flag change and its audit row visible, together.
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  return updated;
}

}  // namespace keelhouse::store
