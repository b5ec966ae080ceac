/*
 * Runs a pool of threads that claim provider cleanup jobs from a queue, process each under a time
 * limit while a second thread renews its lease, and report completion or a classified failure back
 * to the queue. New checks the options, fills zero timings with defaults, indexes adapters by
 * provider and requires both shopify and google_drive. Run starts one runSlot loop per slot, and
 * each claim outcome is stored under statusMu_ for Ready. ProcessJob joins the heartbeat thread
 * before reading its error and reports on a context detached from cancellation. The free functions
 * map errors to codes and retryability and derive hashed keys that stay the same on every attempt.
 */
#include "services/portlatch/internal/lifecycleworker/worker.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"

namespace portlatch::lifecycleworker {

// Its kind is kUnavailable. cleanupErrorCode maps it to "provider_outcome_pending", and
// cleanupRetryable, which does not list it, treats it as retryable.
const qor::Sentinel errDriveWatchOutcomePending{qor::ErrorKind::kUnavailable,
                                                "Drive watch channel outcome is pending"};

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Upper bound for each completion or failure report.
constexpr auto kReportTimeout = seconds(10);
// Caps one heartbeat call, so a stalled call cannot run past the next beat.
constexpr auto kMaxHeartbeatCall = seconds(5);

std::unexpected<qor::Error> Plain(std::string text) {
  return qor::Fail(domain::PlainError(std::move(text)));
}

// Returns true only if the whole delay passed with no cancellation and no earlier deadline. The
// wait predicate re-checks the cancellation flag, so spurious wakeups do not end the wait early.
bool RealSleep(const qor::Ctx& ctx, qor::Nanos delay) {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  const qor::SteadyTime until = std::chrono::steady_clock::now() + delay;
  const auto deadline = ctx.Deadline();
  // When the context deadline comes before the delay ends, the wait ends at the deadline and the
  // result is false.
  const bool deadline_first = deadline && *deadline < until;
  // Declared after what it touches, so it is removed before they go.
  qor::CancelRegistration reg = ctx.OnCancel([&] {
    // The flag is set under the mutex, so a cancellation racing with the predicate check cannot be
    // missed.
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_until(lock, deadline_first ? *deadline : until, [&] { return cancelled; });
  // Also false if the context is done by the time the wait returns.
  return !cancelled && !deadline_first && !ctx.Done();
}

}  // namespace

qor::Result<std::unique_ptr<Worker>> New(Options o) {
  // Required dependencies come first. A blank base URL or an invalid worker id is rejected like a
  // missing queue.
  if (o.Jobs == nullptr || o.Lifecycle == nullptr ||
      qor::text::TrimSpace(o.WebhookPublicBaseURL).empty() || !domain::ValidResourceID(o.WorkerID) ||
      o.Adapters.empty()) {
    return Plain("provider cleanup dependencies are incomplete");
  }
  // A zero value selects a default: 2 slots, 3s poll, 60s lease, 20s heartbeat and 5min job
  // timeout.
  if (o.Concurrency == 0) o.Concurrency = 2;
  if (o.PollInterval == qor::Nanos::zero()) o.PollInterval = seconds(3);
  if (o.Lease == qor::Nanos::zero()) o.Lease = seconds(60);
  if (o.Heartbeat == qor::Nanos::zero()) o.Heartbeat = seconds(20);
  if (o.JobTimeout == qor::Nanos::zero()) o.JobTimeout = minutes(5);
  // The defaults pass these bounds. A 10s lease, a heartbeat equal to the lease, or a job timeout
  // shorter than one lease is rejected.
  if (o.Concurrency < 1 || o.Concurrency > 4 || o.PollInterval < milliseconds(250) ||
      o.Lease < seconds(15) || o.Lease > seconds(300) || o.Heartbeat < seconds(1) ||
      o.Heartbeat >= o.Lease || o.JobTimeout < o.Lease || o.JobTimeout > minutes(30)) {
    return Plain("provider cleanup timing configuration is invalid");
  }
  // Early returns below free the partly built worker through the unique_ptr.
  std::unique_ptr<Worker> w(new Worker());
  for (const domain::Adapter* adapter : o.Adapters) {
    if (adapter == nullptr) return Plain("provider cleanup received an invalid adapter");
    std::string provider = adapter->Provider();
    if (provider.empty()) return Plain("provider cleanup received an invalid adapter");
    // emplace returns false for a second adapter with the same provider name.
    if (!w->adapters_.emplace(std::move(provider), adapter).second) {
      return Plain("provider cleanup received duplicate providers");
    }
  }
  // Both providers must have adapters, even if only one is ever used.
  for (std::string_view required : {"shopify", "google_drive"}) {
    if (!w->adapters_.contains(required)) {
      return Plain(qor::StrCat("provider cleanup adapter ", qor::text::Quote(required),
                               " is missing"));
    }
  }
  w->jobs_ = o.Jobs;
  w->lifecycle_ = o.Lifecycle;
  w->workerID_ = std::move(o.WorkerID);
  w->concurrency_ = o.Concurrency;
  w->pollInterval_ = o.PollInterval;
  w->lease_ = o.Lease;
  w->heartbeat_ = o.Heartbeat;
  w->jobTimeout_ = o.JobTimeout;
  // A null clock, empty log function or empty sleep function is replaced by the default clock, a
  // no-op logger and RealSleep.
  w->now_ = o.Now != nullptr ? o.Now : &qor::DefaultClock();
  w->logf_ = o.Logf ? std::move(o.Logf) : [](std::string_view) {};
  w->sleep_ = o.Sleep ? std::move(o.Sleep) : SleepFunc(RealSleep);
  std::string base = std::move(o.WebhookPublicBaseURL);
  while (base.ends_with('/')) base.pop_back();
  w->webhookPublicBaseURL_ = std::move(base);
  return w;
}

// Whole seconds are passed to the queue, with any fraction truncated, so the 60s default sends 60.
std::int64_t Worker::leaseSeconds() const {
  return std::chrono::duration_cast<seconds>(lease_).count();
}

// Blocks until every slot thread returns. Slots are named workerID-1 through workerID-N, and each
// thread gets its own copy of ctx.
void Worker::Run(const qor::Ctx& ctx) {
  std::vector<std::thread> slots;
  for (std::int64_t i = 0; i < concurrency_; ++i) {
    slots.emplace_back([this, ctx, slot = qor::StrCat(workerID_, "-", i + 1)] {
      runSlot(ctx, slot);
    });
  }
  for (std::thread& t : slots) t.join();
}

void Worker::runSlot(const qor::Ctx& ctx, const std::string& slotID) {
  while (!ctx.Done()) {
    // A claim error and an empty claim both wait one poll interval before retrying, and a false
    // wait ends the slot. A processed job loops straight back to claiming.
    auto claimed = jobs_->ClaimProviderCleanup(ctx, slotID, leaseSeconds());
    // An empty claim is recorded as a success, so Ready reports an idle queue as available.
    recordClaim(claimed ? std::nullopt : std::optional<qor::Error>(claimed.error()));
    if (!claimed) {
      log(qor::StrCat("provider cleanup claim failed: ", claimed.error().Message()));
      if (!wait(ctx, pollInterval_)) return;
      continue;
    }
    if (!claimed->has_value()) {
      if (!wait(ctx, pollInterval_)) return;
      continue;
    }
    const domain::ProviderCleanupJob& job = **claimed;
    if (auto done = ProcessJob(ctx, slotID, job); !done) {
      log(qor::StrCat("provider cleanup job ", job.ID, " did not finish cleanly: ",
                      done.error().Message()));
    }
  }
}

void Worker::recordClaim(const std::optional<qor::Error>& err) {
  std::unique_lock lock(statusMu_);
  claimSeen_ = true;
  lastClaimErr_ = err;
}

// Not ready until the first claim completes, then reflects only the latest claim.
qor::Status Worker::Ready(const qor::Ctx&) const {
  std::shared_lock lock(statusMu_);
  if (!claimSeen_) return Plain("provider cleanup queue has not been checked");
  if (lastClaimErr_) return Plain("provider cleanup queue is unavailable");
  return qor::Ok();
}

void Worker::keepLease(const qor::Ctx& jobCtx, const qor::CancelFunc& cancel,
                       std::string_view slotID, const domain::ProviderCleanupJob& job,
                       std::optional<qor::Error>& result) {
  // Each call is limited to the smaller of heartbeat_ and 5s, so the 20s default gives 5s.
  const qor::Nanos call_timeout = std::min<qor::Nanos>(heartbeat_, kMaxHeartbeatCall);
  // Renews once per heartbeat_ until wait returns false, which happens when ProcessJob cancels the
  // job context.
  while (wait(jobCtx, heartbeat_)) {
    auto beat = jobs_->HeartbeatProviderCleanup(jobCtx.WithTimeout(call_timeout), job.ID, slotID,
                                                job.LeaseToken, leaseSeconds());
    if (!beat) {
      // Keeps an error already set and cancels the job context, so the cleanup in progress stops.
      if (!result) result = domain::PlainError("provider cleanup lease heartbeat failed");
      cancel();
      return;
    }
  }
}

qor::Status Worker::ProcessJob(const qor::Ctx& parent, std::string_view slotID,
                               const domain::ProviderCleanupJob& job) {
  if (!job.Validate() || !domain::ValidResourceID(slotID)) {
    return Plain("invalid claimed provider cleanup job");
  }
  // The job context ends at jobTimeout_ or when either thread calls cancel.
  auto [jobCtx, cancel] = parent.WithTimeout(jobTimeout_).WithCancel();
  // Read only after the heartbeat task has been joined, so it needs no lock.
  std::optional<qor::Error> leaseErr;
  // The thread takes its own copies of ctx and cancel. The references to slotID, job and leaseErr
  // stay valid because the thread is joined before this function returns.
  std::thread lease([&, ctx = jobCtx, cancel = cancel] {
    keepLease(ctx, cancel, slotID, job, leaseErr);
  });
  qor::Status processed = cleanupProviderLifecycle(jobCtx, job);
  // Cancelling ends the heartbeat loop. The join must come before leaseErr is read.
  cancel();
  lease.join();
  // A lost lease turns a success into a failure. A cleanup that already failed keeps its own
  // error.
  if (processed && leaseErr) processed = qor::Fail(*leaseErr);

  // Sent even while the worker shuts down.
  const qor::Ctx report = parent.WithoutCancel().WithTimeout(kReportTimeout);
  // The completion echoes the job's lease token and revision.
  if (processed) {
    domain::ProviderCleanupCompletion completion{.WorkerID = std::string(slotID),
                                                 .LeaseToken = job.LeaseToken,
                                                 .Revision = job.Revision,
                                                 .CompletedAt = now_->Now()};
    return jobs_->CompleteProviderCleanup(report, job.ID, completion);
  }
  const qor::Error& err = processed.error();
  domain::ProviderCleanupFailure failure{.WorkerID = std::string(slotID),
                                         .LeaseToken = job.LeaseToken,
                                         .Retryable = cleanupRetryable(err),
                                         .ErrorCode = cleanupErrorCode(err),
                                         .FailedAt = now_->Now()};
  // If the failure cannot be stored, the caller gets both the cleanup error and the storage error.
  if (!jobs_->FailProviderCleanup(report, job.ID, failure)) {
    return qor::Fail(qor::Join(
        {err, domain::PlainError("provider cleanup failure could not be persisted")}));
  }
  return qor::Fail(err);
}

// The order of checks decides the code. Permission wins over a provider kind, and a provider kind
// is used only when it is a valid resource id. A deadline maps to "job_timeout" and a
// cancellation, such as keepLease's cancel, to "lease_lost".
std::string cleanupErrorCode(const qor::Error& err) {
  if (err.Is(domain::ErrProviderPermission)) return "provider_permission";
  if (const domain::ProviderError* p = domain::AsProviderError(err);
      p != nullptr && domain::ValidResourceID(p->Kind)) {
    return p->Kind;
  }
  if (err.Is(domain::ErrUnsupported)) return "unsupported_provider";
  if (err.Is(domain::ErrInvalidArguments)) return "invalid_cleanup_contract";
  if (err.Is(errDriveWatchOutcomePending)) return "provider_outcome_pending";
  if (err.Is(qor::ErrDeadlineExceeded)) return "job_timeout";
  if (err.Is(qor::ErrCanceled)) return "lease_lost";
  return "provider_cleanup_failed";
}

// Defaults to retryable. Three provider kinds and the listed sentinels, including ErrConflict, are
// final.
bool cleanupRetryable(const qor::Error& err) {
  if (const domain::ProviderError* p = domain::AsProviderError(err); p != nullptr) {
    if (p->Kind == "provider_operation_error" || p->Kind == "credential_error" ||
        p->Kind == "provider_quota_exceeded") {
      return false;
    }
  }
  for (const qor::Sentinel* s : {&domain::ErrUnsupported, &domain::ErrInvalidArguments,
                                 &domain::ErrProviderPermission, &domain::ErrDenied,
                                 &domain::ErrConflict}) {
    if (err.Is(*s)) return false;
  }
  return true;
}

// NUL separators keep {"ab","c"} and {"a","bc"} distinct. The first 16 digest bytes become 32 hex
// characters after prefix and "_".
std::string stableKey(std::string_view prefix, const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += parts[i];
  }
  const std::string digest = qor::crypto::Sha256(joined);
  return qor::StrCat(prefix, "_", qor::crypto::HexEncode(std::string_view(digest).substr(0, 16)));
}

std::string lifecycleInvocationID(std::string_view operation, std::string_view key) {
  // The NUL sits between operation and key. Twelve digest bytes give 24 hex characters, and with
  // "linv_" the id is always 29 characters long.
  const std::string digest = qor::crypto::Sha256(qor::StrCat(operation, std::string_view("\0", 1), key));
  return qor::StrCat("linv_", qor::crypto::HexEncode(std::string_view(digest).substr(0, 12)));
}

}  // namespace portlatch::lifecycleworker
