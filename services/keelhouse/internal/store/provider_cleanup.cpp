// Provider cleanup jobs with their lease protocol, the provider call budget,
// the provider lifecycle read and webhook deletion.
#include <algorithm>
#include <chrono>

#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/connections.hpp"

namespace keelhouse::store {
namespace {

using qor::Fail;

// Finds leased cleanup jobs whose lease ended at or before $1, the caller's time; only job rows
// are locked, and SKIP LOCKED lets concurrent claimers pass rows already held instead of waiting.
constexpr std::string_view kLockExpiredLeases =
    "SELECT j.id, j.attempt, j.max_attempts, j.connection_id::text, j.workspace_id::text, "
    "c.provider FROM connector_sync_jobs j JOIN connections c ON c.id = j.connection_id WHERE "
    "j.job_kind = 'lifecycle_cleanup' AND j.status = 'leased' AND j.lease_expires_at <= $1 ORDER "
    "BY j.id FOR UPDATE OF j SKIP LOCKED";

// Picks at most one due cleanup job whose connection is disabled, revoked and still holds a
// credential, whose lifecycle wants "revoked" and is pending or scheduled for retry, and whose
// connection has no leased job of any kind. Higher priority comes first, then earlier
// available_at, requested_at and id. Job, connection and lifecycle rows are all locked, and rows
// that are already locked are skipped.
constexpr std::string_view kCandidate =
    "SELECT j.id, j.workspace_id::text, c.handle, c.category::text, c.provider, j.revision, "
    "j.max_attempts, j.requested_at FROM connector_sync_jobs j JOIN connections c ON c.id = "
    "j.connection_id AND c.workspace_id = j.workspace_id JOIN connection_provider_lifecycle l ON "
    "l.connection_id = c.id AND l.workspace_id = c.workspace_id AND l.provider = c.provider WHERE "
    "j.job_kind = 'lifecycle_cleanup' AND j.status IN ('queued', 'retry_scheduled') AND "
    "j.available_at <= $1 AND NOT c.enabled AND c.revoked_at IS NOT NULL AND "
    "c.credential_ciphertext IS NOT NULL AND l.desired_state = 'revoked' AND l.status IN "
    "('cleanup_pending', 'retry_scheduled') AND NOT EXISTS (SELECT 1 FROM connector_sync_jobs o "
    "WHERE o.connection_id = j.connection_id AND o.status = 'leased') ORDER BY j.priority DESC, "
    "j.available_at, j.requested_at, j.id LIMIT 1 FOR UPDATE OF j, c, l SKIP LOCKED";

// The expiry counts from $4, the caller's time, for $5 seconds: a lease taken at 12:00:00 for 60 s
// expires at 12:01:00. started_at keeps the time of the first lease, and RETURNING gives the
// attempt number after the increment.
constexpr std::string_view kLease =
    "UPDATE connector_sync_jobs SET status = 'leased', attempt = attempt + 1, worker_id = $2, "
    "lease_token_hash = $3::bytea, lease_expires_at = $4::timestamptz + make_interval(secs => $5), "
    "started_at = COALESCE(started_at, $4) WHERE id = $1 RETURNING attempt";

// Extends the lease from the database clock, and only while the same worker and token still hold a
// lease that has not already expired, so an expired lease cannot be revived here.
constexpr std::string_view kHeartbeat =
    "UPDATE connector_sync_jobs SET lease_expires_at = clock_timestamp() + make_interval(secs => "
    "$4) WHERE id = $1 AND job_kind = 'lifecycle_cleanup' AND status = 'leased' AND worker_id = $2 "
    "AND lease_token_hash = $3::bytea AND lease_expires_at > clock_timestamp()";

// The job and its connection, both locked, with what completion and failure
// check.
constexpr std::string_view kLockJob =
    "SELECT j.connection_id::text, j.workspace_id::text, c.provider, j.revision, j.attempt, "
    "j.max_attempts, j.status = 'leased' AND j.worker_id = $2 AND j.lease_token_hash = $3::bytea "
    "AND j.lease_expires_at > clock_timestamp(), EXISTS (SELECT 1 FROM connector_sync_jobs s WHERE "
    "s.connection_id = j.connection_id AND s.job_kind = 'sync' AND s.status = 'leased'), "
    "c.revoked_at IS NOT NULL FROM connector_sync_jobs j JOIN connections c ON c.id = "
    "j.connection_id WHERE j.id = $1 AND j.job_kind = 'lifecycle_cleanup' FOR UPDATE OF j, c";

// Clears the lease fields; the status guard means the update touches no row once the job has left
// "leased".
constexpr std::string_view kSucceed =
    "UPDATE connector_sync_jobs SET status = 'succeeded', completed_at = $2, error_code = '', "
    "stats = '{}'::jsonb, worker_id = '', lease_token_hash = NULL, lease_expires_at = NULL WHERE "
    "id = $1 AND status = 'leased'";

// Same guard as kSucceed; the job becomes due again at $2 with the error code $3.
constexpr std::string_view kReschedule =
    "UPDATE connector_sync_jobs SET status = 'retry_scheduled', available_at = $2, error_code = "
    "$3, worker_id = '', lease_token_hash = NULL, lease_expires_at = NULL WHERE id = $1 AND status "
    "= 'leased'";

// Terminal state: the lease is cleared and completed_at records when the job was given up.
constexpr std::string_view kDeadLetter =
    "UPDATE connector_sync_jobs SET status = 'dead_letter', completed_at = $2, error_code = $3, "
    "worker_id = '', lease_token_hash = NULL, lease_expires_at = NULL WHERE id = $1 AND status = "
    "'leased'";

// $4: the JSON object stored as the connection's last error.
constexpr std::string_view kEraseCredential =
    "UPDATE connections SET credential_ciphertext = NULL, credential_nonce = NULL, "
    "credential_key_version = NULL, credential_kind = NULL, credential_expires_at = NULL, "
    "credential_updated_at = NULL, last_error = $2::jsonb WHERE id = $1::uuid";

// Removes every webhook of the connection, whatever its provider.
constexpr std::string_view kDeleteConnectionWebhooks =
    "DELETE FROM connector_webhooks WHERE connection_id = $1::uuid";

// Appended to each lifecycle update, so only rows that still want "revoked" change; $1 to $3 are
// the connection, workspace and provider.
constexpr std::string_view kLifecycleWhere =
    " WHERE connection_id = $1::uuid AND workspace_id = $2::uuid AND provider = $3 AND "
    "desired_state = 'revoked'";

// $4 is the next reconcile time and $5 the error code; every lifecycle update bumps generation.
constexpr std::string_view kLifecycleRetry =
    "UPDATE connection_provider_lifecycle SET status = 'retry_scheduled', reconcile_after = $4, "
    "last_error_code = $5, generation = generation + 1";

// Clearing reconcile_after means no retry is scheduled; $4 is the error code.
constexpr std::string_view kLifecycleDegraded =
    "UPDATE connection_provider_lifecycle SET status = 'degraded', reconcile_after = NULL, "
    "last_error_code = $4, generation = generation + 1";

// The final state after a successful cleanup: metadata reset and the error code cleared.
constexpr std::string_view kLifecycleCleaned =
    "UPDATE connection_provider_lifecycle SET status = 'removed', metadata = '{}'::jsonb, "
    "reconcile_after = NULL, last_error_code = '', generation = generation + 1";

// The connection may be named by handle or by id text, and must be live, enabled and in a
// workspace that is not deleted; FOR UPDATE OF w locks the workspace row.
constexpr std::string_view kLockReservationConnection =
    "SELECT c.id::text, c.provider FROM connections c JOIN workspaces w ON w.id = c.workspace_id "
    "AND w.deleted_at IS NULL WHERE c.workspace_id = $1::uuid AND (c.handle = $2 OR c.id::text = "
    "$2) AND c.revoked_at IS NULL AND c.enabled FOR UPDATE OF w";

// Counts reservations strictly after $3, the window start, and gives the total, the sync-only
// count and the earliest reservation time (NULL when there is none).
constexpr std::string_view kCountReservations =
    "SELECT count(*), count(*) FILTER (WHERE source = 'sync'), min(reserved_at) FROM "
    "connector_provider_call_reservations WHERE workspace_id = $1::uuid AND provider = $2 AND "
    "reserved_at > $3";

constexpr std::string_view kInsertReservation =
    "INSERT INTO connector_provider_call_reservations (workspace_id, connection_id, provider, "
    "source, operation, reserved_at) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6)";

// With $3 true, the query returns any connection of a live workspace and also a connection in
// cleanup (revoked, disabled, pending or retrying) even when its workspace is deleted. With $3
// false, it returns only enabled, unrevoked connections of live workspaces.
constexpr std::string_view kLifecycle =
    "SELECT c.handle, l.provider, l.desired_state, l.status, l.generation, l.metadata::text, "
    "l.reconcile_after, l.last_error_code, l.updated_at FROM connection_provider_lifecycle l JOIN "
    "connections c ON c.id = l.connection_id AND c.workspace_id = l.workspace_id AND c.provider = "
    "l.provider JOIN workspaces w ON w.id = c.workspace_id WHERE l.workspace_id = $1::uuid AND "
    "(c.handle = $2 OR c.id::text = $2) AND CASE WHEN $3 THEN w.deleted_at IS NULL OR "
    "(c.revoked_at IS NOT NULL AND NOT c.enabled AND l.desired_state = 'revoked' AND l.status IN "
    "('cleanup_pending', 'retry_scheduled')) ELSE w.deleted_at IS NULL AND c.revoked_at IS NULL "
    "AND c.enabled END";

// The hook must belong to a connection of the workspace whose provider matches $3; a hook that
// matches nothing deletes zero rows.
constexpr std::string_view kDeleteWebhook =
    "DELETE FROM connector_webhooks h USING connections c WHERE c.workspace_id = $1::uuid AND "
    "(c.handle = $2 OR c.id::text = $2) AND h.connection_id = c.id AND h.workspace_id = "
    "c.workspace_id AND h.provider = c.provider AND h.provider = $3 AND h.hook_id = $4";

// Stored in connections.last_error when the credential is erased.
constexpr std::string_view kCleanupFailedError = R"({"code":"lifecycle_cleanup_failed"})";
constexpr std::string_view kRevokedError = R"({"code":"connection_revoked"})";

// 30 s doubled per attempt after the first, at most an hour.
qor::Nanos CleanupRetryDelay(int32_t attempt) {
  // Doublings are held between 0 and 7, so attempt 1 or below waits 30 s, attempt 3 waits 120 s,
  // attempt 7 waits 1920 s, and attempt 8 would give 3840 s, which is capped at 3600 s.
  const int doublings = std::clamp(attempt - 1, 0, 7);
  return std::min<qor::Nanos>(std::chrono::seconds(30) * (int64_t{1} << doublings),
                              std::chrono::hours(1));
}

// One row of kLockJob, holding what completion and failure decide on.
struct LockedJob {
  std::string connection_id;
  std::string workspace_id;
  std::string provider;
  int64_t revision = 0;
  int32_t attempt = 0;
  int32_t max_attempts = 0;
  // Read from a column that can be NULL when worker_id or lease_token_hash is NULL; a NULL counts
  // as not held.
  bool lease_held = false;
  // True when a sync job on the same connection is leased at the moment of the lock.
  bool sync_leased = false;
  bool revoked = false;
};

Result<LockedJob> LockJob(const Ctx& ctx, qor::pg::Tx& tx, std::string_view job_id,
                          std::string_view worker_id, std::string_view lease_hash) {
  // A job id that matches no cleanup job gives "no rows", which Classify turns into not found.
  auto row = tx.QueryRow(ctx, kLockJob, {job_id, worker_id, qor::pg::Bytea(lease_hash)});
  if (!row) return Fail(Classify(row.error()));
  LockedJob j;
  if (Status st = ReadTexts(*row, {{0, &j.connection_id}, {1, &j.workspace_id}, {2, &j.provider}});
      !st) {
    return Fail(st.error());
  }
  auto revision = row->Get<int64_t>(3);
  auto attempt = row->Get<int32_t>(4);
  auto max_attempts = row->Get<int32_t>(5);
  auto held = row->Get<std::optional<bool>>(6);
  auto sync_leased = row->Get<bool>(7);
  auto revoked = row->Get<bool>(8);
  // Column read errors are returned as they are, without Classify.
  if (!revision) return Fail(revision.error());
  if (!attempt) return Fail(attempt.error());
  if (!max_attempts) return Fail(max_attempts.error());
  if (!held) return Fail(held.error());
  if (!sync_leased) return Fail(sync_leased.error());
  if (!revoked) return Fail(revoked.error());
  j.revision = *revision;
  j.attempt = *attempt;
  j.max_attempts = *max_attempts;
  j.lease_held = held->value_or(false);
  j.sync_leased = *sync_leased;
  j.revoked = *revoked;
  return j;
}

Status ProviderCleanupRun(const Ctx& ctx, qor::pg::Tx& tx, std::string_view sql,
                          const std::vector<qor::pg::Param>& params) {
  if (auto r = tx.Exec(ctx, sql, params); !r) return Fail(Classify(r.error()));
  return qor::Ok();
}

// A job given up: its connection's credential erased, its webhooks gone and its
// lifecycle "degraded" with the code.
Status GiveUp(const Ctx& ctx, qor::pg::Tx& tx, std::string_view job_id,
              const std::string& connection_id, const std::string& workspace_id,
              const std::string& provider, std::string_view code, qor::Time at) {
  // The job is marked dead first, and the credential, webhook and lifecycle steps run only if that
  // succeeds; the lifecycle update's row count is not checked.
  if (Status s = ExactlyOne(tx.Exec(ctx, kDeadLetter, {job_id, at, code}), "cleanup job lease");
      !s) {
    return s;
  }
  if (Status s =
          ProviderCleanupRun(ctx, tx, kEraseCredential, {connection_id, kCleanupFailedError});
      !s)
    return s;
  if (Status s = ProviderCleanupRun(ctx, tx, kDeleteConnectionWebhooks, {connection_id}); !s)
    return s;
  return ProviderCleanupRun(ctx, tx, qor::StrCat(kLifecycleDegraded, kLifecycleWhere),
                            {connection_id, workspace_id, provider, code});
}

// A job tried again later: "retry_scheduled" with its lifecycle, both due at
// `next`.
Status Reschedule(const Ctx& ctx, qor::pg::Tx& tx, std::string_view job_id,
                  const std::string& connection_id, const std::string& workspace_id,
                  const std::string& provider, std::string_view code, qor::Time next) {
  // The job and its lifecycle get the same due time and code.
  if (Status s = ExactlyOne(tx.Exec(ctx, kReschedule, {job_id, next, code}), "cleanup job lease");
      !s) {
    return s;
  }
  return ProviderCleanupRun(ctx, tx, qor::StrCat(kLifecycleRetry, kLifecycleWhere),
                            {connection_id, workspace_id, provider, next, code});
}

// Expired cleanup leases, inside the claim: each job is rescheduled or, with
// its attempts used, given up.
Status RecoverExpiredProviderCleanupLeases(const Ctx& ctx, qor::pg::Tx& tx, qor::Time now) {
  // The rows stay locked for the rest of the claim transaction.
  auto rows = tx.Query(ctx, kLockExpiredLeases, {now});
  if (!rows) return Fail(Classify(rows.error()));
  for (const qor::pg::Row& row : *rows) {
    std::string id, connection_id, workspace_id, provider;
    if (Status st =
            ReadTexts(row, {{0, &id}, {3, &connection_id}, {4, &workspace_id}, {5, &provider}});
        !st) {
      return st;
    }
    auto attempt = row.Get<int32_t>(1);
    auto max_attempts = row.Get<int32_t>(2);
    if (!attempt) return Fail(attempt.error());
    if (!max_attempts) return Fail(max_attempts.error());
    // With attempt 2 of 3 the job is rescheduled for now plus 60 s; with attempt 3 of 3 it is
    // dead-lettered at now.
    Status s =
        *attempt < *max_attempts
            ? Reschedule(ctx, tx, id, connection_id, workspace_id, provider, "lease_expired",
                         now + CleanupRetryDelay(*attempt))
            : GiveUp(ctx, tx, id, connection_id, workspace_id, provider, "lease_expired", now);
    // The first failure stops the loop, and the claim returns without committing.
    if (!s) return s;
  }
  return qor::Ok();
}

}  // namespace

Result<std::optional<operations::ProviderCleanupJob>> OperationsRepository::ClaimProviderCleanup(
    const Ctx& ctx, const operations::ClaimProviderCleanup& in) {
  // Recovery runs first and inside this transaction, so a connection whose only leased job had an
  // expired lease no longer trips the candidate query's NOT EXISTS check.
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()));
  if (Status s = RecoverExpiredProviderCleanupLeases(ctx, *tx, in.now); !s) return Fail(s.error());
  auto rows = tx->Query(ctx, kCandidate, {in.now});
  if (!rows) return Fail(Classify(rows.error()));
  std::optional<operations::ProviderCleanupJob> out;
  // With no candidate the result stays empty, but the transaction still commits so that the
  // recovered leases are kept.
  if (!rows->empty()) {
    const qor::pg::Row& row = rows->front();
    operations::ProviderCleanupJob job;
    if (Status st = ReadTexts(row, {{0, &job.id},
                                    {1, &job.workspace_id},
                                    {2, &job.connection_id},
                                    {3, &job.capability},
                                    {4, &job.provider}});
        !st) {
      return Fail(st.error());
    }
    auto revision = row.Get<int64_t>(5);
    auto max_attempts = row.Get<int32_t>(6);
    auto requested = row.Get<qor::Time>(7);
    if (!revision) return Fail(revision.error());
    if (!max_attempts) return Fail(max_attempts.error());
    if (!requested) return Fail(requested.error());
    job.revision = *revision;
    job.max_attempts = *max_attempts;
    job.requested_at = *requested;
    // The lease starts at in.now, and the returned attempt already includes this claim.
    auto leased = tx->QueryRow(ctx, kLease,
                               {job.id, in.worker_id, qor::pg::Bytea(in.lease_hash), in.now,
                                static_cast<int64_t>(in.lease_seconds)});
    if (!leased) return Fail(Classify(leased.error()));
    auto attempt = leased->Get<int32_t>(0);
    if (!attempt) return Fail(attempt.error());
    job.attempt = *attempt;
    out = std::move(job);
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  return out;
}

Status OperationsRepository::HeartbeatProviderCleanup(const Ctx& ctx, std::string_view job_id,
                                                      std::string_view worker_id,
                                                      std::string_view lease_hash,
                                                      int32_t lease_seconds, qor::Time) {
  // Liveness is the database clock's to judge; the caller's time is not used.
  return ExactlyOne(db_.pool().Exec(ctx, kHeartbeat,
                                    {job_id, worker_id, qor::pg::Bytea(lease_hash),
                                     static_cast<int64_t>(lease_seconds)}),
                    "cleanup job lease");
}

Status OperationsRepository::CompleteProviderCleanup(
    const Ctx& ctx, const operations::CompleteProviderCleanup& in) {
  // LockJob locks the job and its connection for the rest of this transaction.
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()));
  auto job = LockJob(ctx, *tx, in.job_id, in.worker_id, in.lease_hash);
  if (!job) return Fail(job.error());
  // Completion is refused when the lease is lost or expired, when the job's revision differs from
  // the caller's, or when a sync job on the connection is leased.
  if (!job->lease_held || job->revision != in.revision || job->sync_leased) {
    return Fail(ConflictOf("cleanup job lease"));
  }
  if (Status s =
          ExactlyOne(tx->Exec(ctx, kSucceed, {in.job_id, in.completed_at}), "cleanup job lease");
      !s) {
    return s;
  }
  // The credential is erased only when the connection is revoked; the webhooks below are deleted
  // either way.
  if (job->revoked) {
    if (Status s =
            ProviderCleanupRun(ctx, *tx, kEraseCredential, {job->connection_id, kRevokedError});
        !s) {
      return s;
    }
  }
  if (Status s = ProviderCleanupRun(ctx, *tx, kDeleteConnectionWebhooks, {job->connection_id}); !s)
    return s;
  // Unlike GiveUp, completion requires the lifecycle update to match exactly one row.
  if (Status s = ExactlyOne(tx->Exec(ctx, qor::StrCat(kLifecycleCleaned, kLifecycleWhere),
                                     {job->connection_id, job->workspace_id, job->provider}),
                            "provider lifecycle of the cleaned connection");
      !s) {
    return s;
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  return qor::Ok();
}

Result<operations::ProviderCleanupFailure> OperationsRepository::FailProviderCleanup(
    const Ctx& ctx, const operations::FailProviderCleanup& in) {
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()));
  auto job = LockJob(ctx, *tx, in.job_id, in.worker_id, in.lease_hash);
  if (!job) return Fail(job.error());
  // Only the lease is checked here; neither the revision nor a leased sync job blocks a failure
  // report.
  if (!job->lease_held) return Fail(ConflictOf("cleanup job lease"));
  operations::ProviderCleanupFailure out;
  out.attempt = job->attempt;
  // Failing attempt 2 of 5 at time T gives a retry at T + 60 s; a non-retryable error, or the last
  // attempt, dead-letters the job.
  if (in.retryable && job->attempt < job->max_attempts) {
    const qor::Time next = in.failed_at + CleanupRetryDelay(job->attempt);
    if (Status s = Reschedule(ctx, *tx, in.job_id, job->connection_id, job->workspace_id,
                              job->provider, in.error_code, next);
        !s) {
      return Fail(s.error());
    }
    out.status = "retry_scheduled";
    out.next_attempt_at = next;
  } else {
    if (Status s = GiveUp(ctx, *tx, in.job_id, job->connection_id, job->workspace_id, job->provider,
                          in.error_code, in.failed_at);
        !s) {
      return Fail(s.error());
    }
    out.status = "dead_letter";
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  return out;
}

Result<operations::ProviderCallAllowance> OperationsRepository::ReserveProviderCall(
    const Ctx& ctx, const operations::ProviderCallReservation& in) {
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()));
  // The workspace row lock serialises every reservation of the workspace.
  auto conn = tx->QueryRow(ctx, kLockReservationConnection, {in.workspace_id, in.connection_id});
  if (!conn) return Fail(Classify(conn.error()));
  std::string connection_id, provider;
  if (Status st = ReadTexts(*conn, {{0, &connection_id}, {1, &provider}}); !st) {
    return Fail(st.error());
  }
  // These checks run only after the lock is taken; any bad input, or a provider other than the
  // connection's, is reported as a conflict.
  if (provider != in.provider || in.window <= qor::Nanos::zero() || in.total_limit <= 0 ||
      in.sync_limit <= 0 || in.total_limit < in.sync_limit || in.reserved_at == qor::Time{}) {
    return Fail(ConflictOf("provider call reservation"));
  }
  // The window is (reserved_at - window, ...].
  auto counted = tx->QueryRow(ctx, kCountReservations,
                              {in.workspace_id, in.provider, in.reserved_at - in.window});
  if (!counted) return Fail(Classify(counted.error()));
  auto total = counted->Get<int64_t>(0);
  auto sync = counted->Get<int64_t>(1);
  auto earliest = counted->Get<std::optional<qor::Time>>(2);
  if (!total) return Fail(total.error());
  if (!sync) return Fail(sync.error());
  if (!earliest) return Fail(earliest.error());
  operations::ProviderCallAllowance out;
  out.used = static_cast<int32_t>(*total);
  out.sync_used = static_cast<int32_t>(*sync);
  out.limit = in.total_limit;
  out.sync_limit = in.sync_limit;
  // The budget resets one window after the earliest counted call: with a 60 s window and the
  // earliest call at 10:00:05, reset_at is 10:01:05. With no calls, reset_at is reserved_at plus
  // the window.
  out.reset_at = (*earliest ? **earliest : in.reserved_at) + in.window;
  // A sync call must fit both budgets, any other source only the total. Example: limits 10 and 4
  // with 6 used, 4 of them sync: sync calls are refused, others are allowed.
  out.allowed = out.used < in.total_limit && (in.source != "sync" || out.sync_used < in.sync_limit);
  if (out.allowed) {
    if (Status s = ProviderCleanupRun(
            ctx, *tx, kInsertReservation,
            {in.workspace_id, connection_id, in.provider, in.source, in.operation, in.reserved_at});
        !s) {
      return Fail(s.error());
    }
    // The returned counts include the reservation just inserted.
    ++out.used;
    if (in.source == "sync") ++out.sync_used;
  }
  // The transaction commits even when the call is refused, which releases the workspace lock.
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  return out;
}

Result<operations::ProviderLifecycle> OperationsRepository::GetProviderLifecycle(
    const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
    bool include_revoked) {
  // A missing or filtered-out connection gives "no rows", which Classify turns into not found.
  auto row = db_.pool().QueryRow(ctx, kLifecycle, {workspace_id, reference, include_revoked});
  if (!row) return Fail(Classify(row.error()));
  operations::ProviderLifecycle l;
  if (Status st = ReadTexts(*row, {{0, &l.connection_id},
                                   {1, &l.provider},
                                   {2, &l.desired_state},
                                   {3, &l.status},
                                   {5, &l.metadata},
                                   {7, &l.last_error_code}});
      !st) {
    return Fail(st.error());
  }
  auto generation = row->Get<int64_t>(4);
  // reconcile_after is NULL unless a retry is scheduled.
  auto reconcile = row->Get<std::optional<qor::Time>>(6);
  auto updated = row->Get<qor::Time>(8);
  if (!generation) return Fail(generation.error());
  if (!reconcile) return Fail(reconcile.error());
  if (!updated) return Fail(updated.error());
  l.generation = *generation;
  l.reconcile_after = *reconcile;
  l.updated_at = *updated;
  return l;
}

Status OperationsRepository::DeleteWebhook(const Ctx& ctx, std::string_view workspace_id,
                                           std::string_view reference, std::string_view provider,
                                           std::string_view hook_id) {
  // The affected-row count is ignored, so deleting a hook that does not exist succeeds.
  if (auto r = db_.pool().Exec(ctx, kDeleteWebhook, {workspace_id, reference, provider, hook_id});
      !r) {
    return Fail(Classify(r.error()));
  }
  return qor::Ok();
}

}  // namespace keelhouse::store
