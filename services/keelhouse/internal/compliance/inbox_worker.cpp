/*
 * Runs the Shopify compliance inbox: a fixed set of threads ("slots") each lease the next due
 * receipt from the repository, hand it to the Service, and record either the result or a retry or
 * dead letter. NewInboxWorker checks and fills in the options once; after that the worker only
 * reads its fields. Each cycle creates a random lease token but gives the store only its SHA-256
 * digest, and must present the same slot id and digest when recording. Processing runs under the
 * caller's context with a timeout. Recording uses a context that ignores cancellation, so a
 * shutdown does not lose an outcome.
 */
#include "services/keelhouse/internal/compliance/inbox_worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "services/keelhouse/internal/compliance/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::compliance {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWorkerIDPrefix = "compliance_";
// 18 bytes encode to 24 base64url characters without padding, which the options test checks.
constexpr std::size_t kWorkerIDBytes = 18;
constexpr std::string_view kLeaseTokenPrefix = "qor_compliance_lease_";
constexpr std::size_t kLeaseTokenBytes = 32;
// Long enough to record an outcome, short enough not to hold up a shutdown.
constexpr qor::Nanos kRecordingLimit = 5s;
// Reached from attempt 15 on: 2^14 = 16384 seconds is still below it, but 2^15 = 32768 is not.
constexpr std::chrono::seconds kMaxRetryDelay{23400};

qor::Error InvalidConfiguration() {
  return qor::Error(qor::ErrorKind::kInvalidArgument,
                    "Shopify compliance inbox worker configuration is invalid");
}

// Zero takes the default; otherwise the value must lie in [low, high].
bool Resolve(qor::Nanos& value, qor::Nanos fallback, qor::Nanos low, qor::Nanos high) {
  // A negative value is nonzero, so it is kept and then fails the low bound.
  if (value == qor::Nanos::zero()) value = fallback;
  return value >= low && value <= high;
}

qor::Result<std::string> RandomText(const RandomSource& random, std::string_view prefix,
                                     std::size_t n) {
  auto bytes = random(n);
  if (!bytes) return qor::Fail(bytes.error());
  // The result is the prefix followed by unpadded base64url text. The raw bytes are wiped once
  // encoded, so only the text copy remains.
  std::string text = qor::StrCat(prefix, qor::crypto::Base64UrlRaw(*bytes));
  qor::crypto::Wipe(*bytes);
  return text;
}

// Overwrites the lease digest and the item's e-mail digest however the cycle ends.
struct CycleSecrets {
  std::string lease_hash;
  // Holds the claimed item so the destructor can wipe its customer e-mail digest.
  std::optional<InboxItem> item;
  ~CycleSecrets() {
    qor::crypto::Wipe(lease_hash);
    if (item) qor::crypto::Wipe(item->Request.CustomerEmailHash);
  }
};

}  // namespace

// Only an invalid receipt is marked not retryable, so the store dead-letters it on its first
// failure. Any unrecognised error, a deadline included, falls through to "processing_failed" and
// is retried.
InboxOutcome ClassifyInboxFailure(const qor::Error& err) {
  if (err.Is(ErrShopifyUninstallEventPending)) return {"shopify_uninstall_pending", true};
  if (err.Is(ErrInvalidRequest)) return {"invalid_receipt", false};
  if (err.Is(domain::ErrConflict)) return {"processing_conflict", true};
  return {"processing_failed", true};
}

qor::Nanos InboxRetryDelay(int attempt) {
  // Attempt values below 1 count as 1 and values above 16 count as 16, which also keeps the shift
  // small. For example, attempt 3 gives 8 s, and attempt 128 gives 65536 s, capped to 23400 s.
  const int n = std::clamp(attempt, 1, 16);
  return std::min<qor::Nanos>(std::chrono::seconds(int64_t{1} << n), kMaxRetryDelay);
}

qor::Result<std::unique_ptr<InboxWorker>> InboxWorker::NewInboxWorker(InboxWorkerOptions options) {
  if (options.Repository == nullptr || options.Processor == nullptr) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "Shopify compliance inbox worker dependencies are incomplete");
  }
  // A worker id may not contain NUL, CR or LF. Slot ids built from it go to the store.
  if (options.WorkerID.size() > 128 ||
      options.WorkerID.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return qor::Fail(InvalidConfiguration());
  }
  // Only zero takes the default of 2; negative values reach the range check and fail.
  if (options.Concurrency == 0) options.Concurrency = 2;
  if (options.Concurrency < 1 || options.Concurrency > 8) return qor::Fail(InvalidConfiguration());
  // The order matters: Lease is resolved before CallTimeout's upper bound is read, so a zero lease
  // is already 60 s. With Lease 20 s and CallTimeout 0, the 45 s default exceeds 20 s minus 1 ns
  // and is refused.
  if (!Resolve(options.PollInterval, 500ms, 100ms, 60s) || !Resolve(options.Lease, 60s, 10s, 300s) ||
      !Resolve(options.CallTimeout, 45s, 1s, options.Lease - qor::Nanos(1))) {
    return qor::Fail(InvalidConfiguration());
  }
  // Set before the worker id is generated, because RandomText draws from options.Random.
  if (!options.Random) options.Random = [](std::size_t n) { return qor::crypto::RandomBytes(n); };
  if (options.WorkerID.empty()) {
    auto id = RandomText(options.Random, kWorkerIDPrefix, kWorkerIDBytes);
    if (!id) return qor::Fail(id.error());
    options.WorkerID = std::move(*id);
  }
  std::unique_ptr<InboxWorker> w(new InboxWorker());
  w->repository_ = options.Repository;
  w->processor_ = options.Processor;
  w->worker_id_ = std::move(options.WorkerID);
  w->concurrency_ = options.Concurrency;
  w->poll_interval_ = options.PollInterval;
  w->lease_ = options.Lease;
  w->call_timeout_ = options.CallTimeout;
  w->now_ = options.Now ? std::move(options.Now) : [] { return qor::DefaultClock().Now(); };
  if (options.Logger != nullptr) w->logger_ = *options.Logger;
  w->random_ = std::move(options.Random);
  return w;
}

std::string InboxWorker::SlotID(int slot) const {
  return qor::StrCat(worker_id_, ".", std::to_string(slot));
}

void InboxWorker::Run(const Ctx& ctx) const {
  std::vector<std::thread> slots;
  slots.reserve(concurrency_);
  for (int slot = 1; slot <= concurrency_; ++slot) {
    // The threads capture ctx by reference. This holds because Run joins every thread before it
    // returns.
    slots.emplace_back([this, &ctx, id = SlotID(slot)] { runSlot(ctx, id); });
  }
  for (std::thread& t : slots) t.join();
}

void InboxWorker::runSlot(const Ctx& ctx, const std::string& slot_id) const {
  // Each pass is one ProcessOne cycle. The loop ends when ctx is done, either here or when
  // inboxWait reports it.
  while (!ctx.Done()) {
    InboxCycle cycle;
    // Exceptions become kInternal errors, so a throwing cycle is logged and the slot keeps running
    // instead of ending the process from inside a thread.
    try {
      cycle = ProcessOne(ctx, slot_id);
    } catch (const std::exception& e) {
      cycle.Err = qor::Fail(qor::ErrorKind::kInternal, e.what());
    } catch (...) {
      cycle.Err = qor::Fail(qor::ErrorKind::kInternal, "unknown exception");
    }
    // A shutdown in the middle of processing is no failure worth reporting.
    const bool shutdown = ctx.Done() && !cycle.Err && cycle.Err.error().Is(qor::ErrorKind::kCanceled);
    // A Status is true when Ok, so this logs every failed cycle, claim failures included, except a
    // cancellation seen after ctx ended.
    if (!cycle.Err && !shutdown) {
      logger_.Warn("Shopify compliance inbox processing failed", {{"error", cycle.Err.error()}});
    }
    // The slot waits only when nothing was leased or the cycle failed. After a recorded success it
    // claims again at once, so a backlog drains with no pauses.
    if ((!cycle.Leased || !cycle.Err) && !inboxWait(ctx, poll_interval_)) return;
  }
}

bool InboxWorker::inboxWait(const Ctx& ctx, qor::Nanos delay) const {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // Cancellation wakes the wait below. The registration is declared after mu, cv and cancelled, so
  // it is destroyed first, before the objects its callback uses.
  qor::CancelRegistration registration = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });
  // Uses the steady clock. A context deadline sooner than the delay shortens the wait and marks it
  // as cut.
  qor::SteadyTime until = std::chrono::steady_clock::now() + delay;
  bool cut_by_deadline = false;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) {
    until = *deadline;
    cut_by_deadline = true;
  }
  std::unique_lock lock(mu);
  const bool woken = cv.wait_until(lock, until, [&] { return cancelled; });
  // A cut wait reports false even though it timed out, because ctx ends at that deadline anyway.
  // For example, a 500 ms delay with a deadline 200 ms away waits 200 ms and returns false.
  return !woken && !cut_by_deadline;
}

InboxCycle InboxWorker::ProcessOne(const Ctx& ctx, std::string_view slot_id) const {
  auto token = RandomText(random_, kLeaseTokenPrefix, kLeaseTokenBytes);
  if (!token) return {false, qor::Fail(token.error())};
  // Declared before any claim, so its destructor wipes the digests on every return path below.
  CycleSecrets secrets;
  secrets.lease_hash = qor::crypto::Sha256(*token);
  // The plain token is wiped at once; from here on only its digest exists.
  qor::crypto::Wipe(*token);

  const qor::Time now = now_();
  // The lease runs from now to now + lease_. The slot id and digest passed here are the ones that
  // must be presented when recording.
  auto claimed =
      repository_->ClaimShopifyCompliance(ctx, slot_id, secrets.lease_hash, now, now + lease_);
  if (!claimed) return {false, qor::Fail(claimed.error())};
  // Nothing is due: the cycle is not leased and Ok, so runSlot waits one poll interval.
  if (!*claimed) return {false, qor::Ok()};
  secrets.item = std::move(**claimed);
  const InboxItem& item = *secrets.item;

  qor::Result<compliance::Result> processed = [&] {
    // Derived from ctx, so a shutdown also cancels processing. The timeout is checked to be
    // shorter than the lease.
    const Ctx call = ctx.WithTimeout(call_timeout_);
    return processor_->ProcessInboxItem(call, item, now_());
  }();

  const qor::Time t = now_();
  // Cancellation is dropped so an outcome is still written after shutdown, but the write is
  // bounded by kRecordingLimit.
  const Ctx record = ctx.WithoutCancel().WithTimeout(kRecordingLimit);
  const std::string& event_id = item.Request.EventID;
  if (processed) {
    // The cycle's error is the recording status alone.
    return {true, repository_->MarkShopifyComplianceProcessed(record, event_id, slot_id,
                                                              secrets.lease_hash, *processed, t)};
  }
  const InboxOutcome outcome = ClassifyInboxFailure(processed.error());
  // The next try is scheduled at t plus the delay for the item's attempt count (for example,
  // attempt 2 is 4 s later). The call returns whether the store dead-lettered the receipt instead.
  auto dead = repository_->RetryShopifyCompliance(record, event_id, slot_id, secrets.lease_hash,
                                                  t + InboxRetryDelay(item.Attempt), t,
                                                  outcome.retryable, outcome.code);
  // The receipt stays leased. Both errors are reported together.
  if (!dead) return {true, qor::Fail(qor::Join({processed.error(), dead.error()}))};
  if (*dead) {
    logger_.Error("Shopify compliance receipt reached dead letter",
                  {{"event_id", event_id},
                   {"topic", item.Request.Topic},
                   {"shop_domain", item.Request.ShopDomain},
                   {"attempt", item.Attempt},
                   {"error_code", outcome.code}});
  }
  // Even after a successful retry or dead-letter write, the cycle reports the processing error, so
  // runSlot logs it and waits.
  return {true, qor::Fail(processed.error())};
}

}  // namespace keelhouse::compliance
