/*
 * Drains the realtime revocation outbox table in Postgres. ClaimRealtimeRevocation leases one due
 * row inside a transaction and turns it into a delivery. The worker's ProcessOne posts that
 * delivery through the notifier and then either marks the row delivered or hands it back with
 * RetryRealtimeRevocation. Run repeats ProcessOne in passes of up to kRowsPerPass steps on a
 * steady-clock tick. Workers share no memory: the lease_owner and lease_expires_at columns are
 * their only shared state. The PostgresRealtimeRevocations methods only forward to the free
 * functions over one Postgres.
 */
#include "services/keelhouse/internal/collaboration/revocation_worker.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "libs/json/decode.hpp"
#include "libs/pg/pool.hpp"
#include "libs/base/strcat.hpp"
#include "libs/pg/retry.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// This is the cap on stored last_error text, counted in code points by SanitizeForStorage. In the
// pgtest a 1200-character message is stored as its first 1000 characters.
constexpr std::size_t kMaxErrorRunes = 1000;

// The actor falls back to the workspace's earliest owner, then to the target itself, so a
// revocation always names someone.
constexpr std::string_view kRevocationWorkerClaim =
    "WITH candidate AS ("
    "  SELECT id FROM collaboration_realtime_revocation_outbox "
    "  WHERE delivered_at IS NULL AND available_at <= $2 "
    "    AND (lease_owner IS NULL OR lease_expires_at <= $2) "
    "  ORDER BY available_at, revoked_at, id "
    "  LIMIT 1 FOR UPDATE SKIP LOCKED) "
    "UPDATE collaboration_realtime_revocation_outbox o "
    "SET lease_owner = $1, lease_expires_at = $3, attempt_count = o.attempt_count + 1 "
    "FROM candidate WHERE o.id = candidate.id "
    "RETURNING o.id, o.target_user_id::text, o.generation, o.scope::text, o.revoked_at, "
    "  COALESCE(o.actor_user_id::text, "
    "    (SELECT m.user_id::text FROM workspace_memberships m "
    "     WHERE m.workspace_id = o.workspace_id AND m.collaboration_role = 'owner' "
    "     ORDER BY m.created_at, m.user_id LIMIT 1), "
    "    o.target_user_id::text, '')";

// Stores the reason on a row that failed to decode and leaves its lease and attempt count as the
// claim set them.
constexpr std::string_view kRecordInvalid =
    "UPDATE collaboration_realtime_revocation_outbox SET last_error = $2 WHERE id = $1";

// COALESCE keeps the first delivered_at when a row is marked twice. There is no lease_owner
// condition, so any caller may mark the row. An unknown id updates zero rows and is not an error.
constexpr std::string_view kMarkDelivered =
    "UPDATE collaboration_realtime_revocation_outbox "
    "SET delivered_at = COALESCE(delivered_at, $2), lease_owner = NULL, "
    "lease_expires_at = NULL, last_error = '' WHERE id = $1";

// Only the worker that still holds the lease on an undelivered row can put it back. When zero rows
// match, RetryRealtimeRevocation uses kDelivered to learn why.
constexpr std::string_view kRetry =
    "UPDATE collaboration_realtime_revocation_outbox "
    "SET available_at = $3, lease_owner = NULL, lease_expires_at = NULL, last_error = $4 "
    "WHERE id = $1 AND delivered_at IS NULL AND lease_owner = $2";

// An unknown id yields no row. The pgtest expects that failure, after Classify, to be
// domain::ErrNotFound.
constexpr std::string_view kDelivered =
    "SELECT delivered_at IS NOT NULL FROM collaboration_realtime_revocation_outbox WHERE id = $1";

// The rollback's own failure is dropped, so the caller sees the error that caused the abort rather
// than the cleanup's.
Error RevocationWorkerAbort(const Ctx& ctx, qor::pg::Tx& tx, Error err) {
  (void)tx.Rollback(ctx);
  return err;
}

// The stored scope as the scope record: an object whose known keys are text.
bool DecodeScope(std::string_view text, ResourceScope& scope) {
  qor::json::DecodeOptions options;
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  // Unknown keys are skipped. A known key whose value is not text fails the whole decode; the
  // pgtest uses "projectId":5 for this.
  qor::Status s = qor::json::DecodeObject(text, options, [&](qor::json::ObjectReader& o) {
    o.Field("workspaceId", scope.workspace_id);
    o.Field("projectId", scope.project_id);
    o.Field("channelId", scope.channel_id);
    o.Field("conversationId", scope.conversation_id);
    o.Field("documentId", scope.document_id);
    o.Field("agentId", scope.agent_id);
    o.Field("sessionId", scope.session_id);
    o.Field("connectorInstallationId", scope.connector_installation_id);
  });
  // Only success or failure is reported. On failure the caller drops the partly filled scope
  // together with the claim.
  return s.has_value();
}

}  // namespace

Result<std::optional<RealtimeRevocationDelivery>> ClaimRealtimeRevocation(
    Postgres& db, const Ctx& ctx, std::string_view worker_id, qor::Time now,
    qor::Time lease_until) {
  // This check runs before any transaction opens, so a refused claim never leases a row or raises
  // attempt_count. The pgtest checks that attempts stay 0.
  if (worker_id.empty() || lease_until <= now) {
    return Fail(qor::ErrorKind::kInternal, std::string(kRevocationLeaseInvalid));
  }
  // Read committed is enough here. FOR UPDATE SKIP LOCKED in the claim's CTE locks the chosen row,
  // and concurrent claimers skip it instead of waiting or taking it twice.
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()), "claim realtime revocation");
  auto row = tx->QueryRow(ctx, kRevocationWorkerClaim, {worker_id, now, lease_until});
  if (!row) {
    // When no row is due, the empty transaction is rolled back and nullopt is returned. This means
    // there is nothing to do, not that something failed.
    if (row.error().Is(qor::pg::ErrNoRows)) {
      if (Status s = tx->Rollback(ctx); !s) {
        return Fail(Classify(s.error()), "claim realtime revocation");
      }
      return std::optional<RealtimeRevocationDelivery>();
    }
    return Fail(RevocationWorkerAbort(ctx, *tx, Classify(row.error())),
                "claim realtime revocation");
  }
  // revoked_at is the only column decoded as a time. The others come back as text through the
  // query's ::text casts.
  auto revoked_at = row->Get<qor::Time>(4);
  if (!revoked_at)
    return Fail(RevocationWorkerAbort(ctx, *tx, revoked_at.error()), "claim realtime revocation");
  RealtimeRevocationDelivery delivery;
  delivery.revocation.outbox_id = std::string(row->Text(0));
  delivery.revocation.target_user_id = std::string(row->Text(1));
  delivery.revocation.generation = std::string(row->Text(2));
  delivery.revocation.revoked_at = *revoked_at;
  delivery.actor.user_id = std::string(row->Text(5));
  // The actor is empty only when every COALESCE branch was null, that is, when the row has no
  // actor, the workspace has no owner and the target is null.
  if (delivery.actor.user_id.empty() || !DecodeScope(row->Text(3), delivery.revocation.scope)) {
    // Kept leased with its reason, so the rows behind it are delivered while it waits.
    auto noted = tx->Exec(ctx, kRecordInvalid,
                          {delivery.revocation.outbox_id, std::string(kRevocationRowInvalid)});
    if (!noted)
      return Fail(RevocationWorkerAbort(ctx, *tx, Classify(noted.error())),
                  "claim realtime revocation");
    // The transaction commits rather than rolling back, so the lease, the attempt increment and
    // last_error all persist. After a rollback the same bad row would be claimed first on every
    // step, and the rows behind it would never go out.
    if (Status s = tx->Commit(ctx); !s) {
      return Fail(Classify(s.error()), "claim realtime revocation");
    }
    // The claim still fails after its commit. ProcessOne then reports a failed step without
    // posting anything.
    return Fail(qor::ErrorKind::kInternal,
                qor::StrCat(kRevocationRowInvalid, ": ", delivery.revocation.outbox_id));
  }
  // The lease commits before any network call, so the post happens outside a transaction. If the
  // worker dies after this point, the row becomes claimable again once lease_expires_at passes.
  if (Status s = tx->Commit(ctx); !s) {
    return Fail(Classify(s.error()), "claim realtime revocation");
  }
  return std::optional<RealtimeRevocationDelivery>(std::move(delivery));
}

Status MarkRealtimeRevocationDelivered(Postgres& db, const Ctx& ctx, std::string_view outbox_id,
                                       qor::Time delivered_at) {
  // An empty id is treated as a no-op success rather than an error.
  if (outbox_id.empty()) return qor::Ok();
  // The affected-row count is ignored, so marking a missing row also succeeds.
  auto n = db.pool().Exec(ctx, kMarkDelivered, {outbox_id, delivered_at});
  if (!n) return Fail(Classify(n.error()), "mark realtime revocation delivered");
  return qor::Ok();
}

Status RetryRealtimeRevocation(Postgres& db, const Ctx& ctx, std::string_view outbox_id,
                               std::string_view worker_id, qor::Time available_at,
                               const std::optional<Error>& delivery_error) {
  // A retry must carry an error. Because of this, a retry never blanks last_error; only a delivery
  // mark clears it.
  if (!delivery_error) {
    return Fail(qor::ErrorKind::kInternal, std::string(kRevocationRetryNeedsError));
  }
  const std::string last_error =
      qor::text::SanitizeForStorage(delivery_error->Message(), kMaxErrorRunes);
  auto n = db.pool().Exec(ctx, kRetry, {outbox_id, worker_id, available_at, last_error});
  if (!n) return Fail(Classify(n.error()), "retry realtime revocation");
  // One row updated means this worker still held the lease and the row is queued again at
  // available_at.
  if (*n > 0) return qor::Ok();
  // Zero rows updated means the row was delivered meanwhile, is leased by someone else, or does
  // not exist. This lookup tells those cases apart.
  auto row = db.pool().QueryRow(ctx, kDelivered, {outbox_id});
  if (!row) return Fail(Classify(row.error()), "retry realtime revocation");
  auto delivered = row->Get<bool>(0);
  if (!delivered) return Fail(delivered.error(), "retry realtime revocation");
  // The fast path delivered it meanwhile.
  if (*delivered) return qor::Ok();
  // The row is undelivered but not leased by worker_id, because its lease expired and was taken or
  // released. Refusing here keeps this worker from undoing another worker's lease.
  return Fail(qor::ErrorKind::kInternal, std::string(kRevocationLeaseLost));
}

Result<std::optional<RealtimeRevocationDelivery>>
PostgresRealtimeRevocations::ClaimRealtimeRevocation(const Ctx& ctx, std::string_view worker_id,
                                                     qor::Time now, qor::Time lease_until) {
  // Each override forwards to the free function of the same name over db_.
  return collaboration::ClaimRealtimeRevocation(db_, ctx, worker_id, now, lease_until);
}

Status PostgresRealtimeRevocations::MarkRealtimeRevocationDelivered(const Ctx& ctx,
                                                                    std::string_view outbox_id,
                                                                    qor::Time delivered_at) {
  return collaboration::MarkRealtimeRevocationDelivered(db_, ctx, outbox_id, delivered_at);
}

Status PostgresRealtimeRevocations::RetryRealtimeRevocation(
    const Ctx& ctx, std::string_view outbox_id, std::string_view worker_id,
    qor::Time available_at, const std::optional<Error>& delivery_error) {
  return collaboration::RetryRealtimeRevocation(db_, ctx, outbox_id, worker_id, available_at,
                                                delivery_error);
}

Result<RealtimeRevocationWorker> NewRealtimeRevocationWorker(
    RealtimeRevocationRepository* repository, RealtimeRevocationNotifier* notifier,
    std::string worker_id, RealtimeRevocationWorkerOptions options) {
  // Null dependencies are refused here because the worker keeps raw pointers and dereferences them
  // on every step without checking.
  if (repository == nullptr || notifier == nullptr || worker_id.empty()) {
    return Fail(qor::ErrorKind::kInternal, std::string(kRevocationWorkerIncomplete));
  }
  // The constructor is private, so this friend factory is the only way to build a worker.
  return RealtimeRevocationWorker(*repository, *notifier, std::move(worker_id),
                                  std::move(options));
}

RealtimeRevocationWorker::RealtimeRevocationWorker(RealtimeRevocationRepository& repository,
                                                   RealtimeRevocationNotifier& notifier,
                                                   std::string worker_id,
                                                   RealtimeRevocationWorkerOptions options)
    : repository_(&repository),
      notifier_(&notifier),
      worker_id_(std::move(worker_id)),
      options_(std::move(options)) {}

qor::Time RealtimeRevocationWorker::Now() const {
  // The options_.now seam lets tests pin the clock. Without it the system clock is used.
  return options_.now ? options_.now() : qor::DefaultClock().Now();
}

RevocationStep RealtimeRevocationWorker::ProcessOne(const Ctx& ctx) {
  // One reading of the clock sets both the lease end and the retry base. For a claim at T, the
  // lease runs until T+30s and a failed post is due again at T+1s.
  const qor::Time now = Now();
  auto claim = repository_->ClaimRealtimeRevocation(ctx, worker_id_, now, now + kLease);
  // When the claim itself fails, claimed is false, so Run ends the pass on the error.
  if (!claim) return {false, Fail(claim.error())};
  // When no row is due, the step is ok and unclaimed, which also ends Run's pass.
  if (!*claim) return {false, qor::Ok()};
  const RealtimeRevocationDelivery& delivery = **claim;
  const std::string& id = delivery.revocation.outbox_id;
  // The post runs after the claim's transaction has committed and under the lease.
  Status sent = notifier_->RevokeRealtimeAccess(ctx, delivery.actor, delivery.revocation);
  if (!sent) {
    // The retry is measured from the claim, not from the failure.
    Status retried =
        repository_->RetryRealtimeRevocation(ctx, id, worker_id_, now + kRetryDelay, sent.error());
    // Example: a claim at kT0+250ms whose post fails puts the row back at kT0+1.25s, however long
    // the failed post took.
    Error err = qor::Wrap(sent.error(), "deliver realtime revocation");
    // When the retry also fails, both errors are joined. The row then stays leased until its lease
    // runs out, and another claim can take it after that.
    if (!retried) err = qor::Join({std::move(err), retried.error()});
    return {true, Fail(std::move(err))};
  }
  // Now() is read again, so delivered_at is taken after the post and not at the claim time. The
  // mark's status becomes the step's status, with claimed true.
  return {true, repository_->MarkRealtimeRevocationDelivered(ctx, id, Now())};
}

void RealtimeRevocationWorker::Run(const Ctx& ctx,
                                   const std::function<void(const Error&)>& report) {
  // The first pass runs at once, and the next one is due one tick later.
  qor::SteadyTime next_tick = std::chrono::steady_clock::now() + kTick;
  while (true) {
    for (int i = 0; i < kRowsPerPass; ++i) {
      RevocationStep step = ProcessOne(ctx);
      // A failed step ends the pass. The remaining rows wait for the next tick, so a failing
      // gateway is not retried in a tight loop.
      if (!step.status) {
        // Calls under an ended context fail; those failures are not news.
        if (report && !ctx.Done()) report(step.status.error());
        break;
      }
      // A step that claimed nothing means the queue is empty for now, so the pass stops early.
      if (!step.claimed) break;
    }
    if (ctx.Done()) return;
    // A ticker: passes start on the 1 s grid; a pass that overran a tick starts the next at
    // once, and the further ticks it overran are dropped.
    const qor::Nanos wait = std::max(qor::Nanos(0), next_tick - std::chrono::steady_clock::now());
    Status slept = options_.sleep ? options_.sleep(ctx, wait) : qor::pg::SleepCtx(ctx, wait);
    // A failed sleep or an ended context stops Run without another pass.
    if (!slept || ctx.Done()) return;
    // Example: with ticks at 1s, 2s and 3s after the start, a pass that ends at 3.4s waits 0, and
    // this loop moves next_tick past 2s and 3s to 4s. The next pass starts at once, and the one
    // after it at 4s.
    next_tick += kTick;
    const qor::SteadyTime now = std::chrono::steady_clock::now();
    while (next_tick <= now) next_tick += kTick;
  }
}

}  // namespace keelhouse::collaboration
