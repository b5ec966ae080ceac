#pragma once
// Delivery of the realtime revocation outbox: rows the request's own fast path did not
// deliver are claimed one at a time under a 30 s lease, posted to the realtime gateway, and
// marked delivered or put back for a retry 1 s after their claim. Delivery is at least once;
// rows are never given up or deleted. Any number of workers, in one process or several, may
// run against one database: the claim's row lock (skipping locked rows) and the lease give
// each row to one worker at a time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/revocations.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::collaboration {

using qor::Ctx;
using qor::Error;
using qor::Result;
using qor::Status;

class Postgres;

// The error texts of the worker and its repository.
inline constexpr std::string_view kRevocationWorkerIncomplete =
    "realtime revocation worker dependencies are incomplete";
inline constexpr std::string_view kRevocationLeaseInvalid = "realtime revocation lease is invalid";
inline constexpr std::string_view kRevocationRowInvalid =
    "realtime revocation outbox row is invalid";
inline constexpr std::string_view kRevocationRetryNeedsError =
    "realtime revocation retry requires an error";
inline constexpr std::string_view kRevocationLeaseLost = "realtime revocation lease was lost";

// One claimed row: the revocation and the user it is sent on behalf of (only user_id set).
struct RealtimeRevocationDelivery {
  domain::Principal actor;
  RealtimeRevocation revocation;
};

// The outbox storage the worker needs. Implementations block and are thread-safe.
class RealtimeRevocationRepository {
 public:
  virtual ~RealtimeRevocationRepository() = default;
  // The first due row (nullopt when none), leased to worker_id until lease_until.
  virtual Result<std::optional<RealtimeRevocationDelivery>> ClaimRealtimeRevocation(
      const Ctx& ctx, std::string_view worker_id, qor::Time now, qor::Time lease_until) = 0;
  virtual Status MarkRealtimeRevocationDelivered(const Ctx& ctx, std::string_view outbox_id,
                                                 qor::Time delivered_at) = 0;
  virtual Status RetryRealtimeRevocation(const Ctx& ctx, std::string_view outbox_id,
                                         std::string_view worker_id, qor::Time available_at,
                                         const std::optional<Error>& delivery_error) = 0;
};

// Posts one revocation to the realtime gateway (the gateway client implements it).
// Thread-safe; blocks on the network.
class RealtimeRevocationNotifier {
 public:
  virtual ~RealtimeRevocationNotifier() = default;
  virtual Status RevokeRealtimeAccess(const Ctx& ctx, const domain::Principal& actor,
                                      const RealtimeRevocation& revocation) = 0;
};

// Claims, in one read-committed transaction, the first row that is undelivered, available at
// now and unleased or lease-expired, in (available_at, revoked_at, id) order, skipping rows
// locked by others: sets the lease and adds 1 to attempt_count. The actor is the row's, else
// the workspace's earliest owner, else the target. An empty worker id or lease_until not
// after now: "realtime revocation lease is invalid" (internal, nothing read). A row whose
// scope does not decode fails with "realtime revocation outbox row is invalid"; unlike a
// valid claim it keeps the lease with that text as last_error, so the rows behind it are
// claimed while the lease lasts. Database errors through Classify.
Result<std::optional<RealtimeRevocationDelivery>> ClaimRealtimeRevocation(
    Postgres& db, const Ctx& ctx, std::string_view worker_id, qor::Time now,
    qor::Time lease_until);

// Sets delivered_at (an earlier one is kept), clears the lease and last_error. An empty id
// or a missing row does nothing; no lease is required, so the fast path wins over a claim.
// Database errors through Classify.
Status MarkRealtimeRevocationDelivered(Postgres& db, const Ctx& ctx, std::string_view outbox_id,
                                       qor::Time delivered_at);

// Puts the row, if still undelivered and leased by worker_id, back for available_at with
// the error text (cut to 1000 code points) as last_error. A row delivered meanwhile
// succeeds unchanged. Errors: no delivery error, "realtime revocation retry requires an
// error"; the lease gone to another worker, "realtime revocation lease was lost"; an
// unknown id, domain::ErrNotFound; database errors through Classify.
Status RetryRealtimeRevocation(Postgres& db, const Ctx& ctx, std::string_view outbox_id,
                               std::string_view worker_id, qor::Time available_at,
                               const std::optional<Error>& delivery_error);

// The repository functions above over one Postgres (not owned; must outlive this).
class PostgresRealtimeRevocations final : public RealtimeRevocationRepository {
 public:
  explicit PostgresRealtimeRevocations(Postgres& db) : db_(db) {}
  Result<std::optional<RealtimeRevocationDelivery>> ClaimRealtimeRevocation(
      const Ctx& ctx, std::string_view worker_id, qor::Time now, qor::Time lease_until) override;
  Status MarkRealtimeRevocationDelivered(const Ctx& ctx, std::string_view outbox_id,
                                         qor::Time delivered_at) override;
  Status RetryRealtimeRevocation(const Ctx& ctx, std::string_view outbox_id,
                                 std::string_view worker_id, qor::Time available_at,
                                 const std::optional<Error>& delivery_error) override;

 private:
  Postgres& db_;
};

// What one step did: whether a row was claimed, and the step's error (ok when none).
struct RevocationStep {
  bool claimed = false;
  Status status;
};

// Test seams of the worker; empty functions mean the production behaviour.
struct RealtimeRevocationWorkerOptions {
  // The current time; default the system clock.
  std::function<qor::Time()> now;
  // Waits d between passes, failing when the context ends first; default qor::pg::SleepCtx.
  std::function<Status(const Ctx& ctx, qor::Nanos d)> sleep;
};

// Stateless between steps (everything is in the table). Run and ProcessOne may be called
// from any thread; one Run per worker object at a time.
class RealtimeRevocationWorker {
 public:
  static constexpr qor::Nanos kLease = std::chrono::seconds(30);
  static constexpr qor::Nanos kRetryDelay = std::chrono::seconds(1);
  static constexpr qor::Nanos kTick = std::chrono::seconds(1);
  static constexpr int kRowsPerPass = 100;

  // One step: claim (error: not claimed), post, then mark delivered, or on a failed post
  // retry at claim time + 1 s and return "deliver realtime revocation: <error>" joined with
  // the retry's error. Blocks on the database and the notifier.
  RevocationStep ProcessOne(const Ctx& ctx);

  // A pass at once, then one per 1 s tick until the context ends: up to 100 steps, ending
  // early at a step that claims nothing or fails. A failure is handed to report (may be
  // empty) unless the context has ended. Returns when the context ends.
  void Run(const Ctx& ctx, const std::function<void(const Error&)>& report);

  std::string_view worker_id() const { return worker_id_; }

 private:
  friend Result<RealtimeRevocationWorker> NewRealtimeRevocationWorker(
      RealtimeRevocationRepository*, RealtimeRevocationNotifier*, std::string,
      RealtimeRevocationWorkerOptions);
  RealtimeRevocationWorker(RealtimeRevocationRepository& repository,
                           RealtimeRevocationNotifier& notifier, std::string worker_id,
                           RealtimeRevocationWorkerOptions options);
  qor::Time Now() const;

  RealtimeRevocationRepository* repository_;
  RealtimeRevocationNotifier* notifier_;
  std::string worker_id_;
  RealtimeRevocationWorkerOptions options_;
};

// The worker over its repository and notifier (neither owned; both must outlive it).
// Errors: a null dependency or an empty worker id, "realtime revocation worker
// dependencies are incomplete" (internal).
Result<RealtimeRevocationWorker> NewRealtimeRevocationWorker(
    RealtimeRevocationRepository* repository, RealtimeRevocationNotifier* notifier,
    std::string worker_id, RealtimeRevocationWorkerOptions options = {});

}  // namespace keelhouse::collaboration
