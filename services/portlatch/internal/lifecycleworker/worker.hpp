#pragma once
// The provider cleanup worker: a fixed number of slots that lease cleanup jobs from
// keelhouse, keep each lease alive while the provider-side cleanup runs, bound the job in
// time and report its completion or failure. It keeps no stored state; keelhouse owns the
// queue, the retries and the connection's final state.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/portlatch/internal/domain/interfaces.hpp"
#include "services/portlatch/internal/domain/lifecycle.hpp"

namespace portlatch::lifecycleworker {

// Pauses for delay; true when it ran out, false when ctx ended first (cancellation or
// deadline).
using SleepFunc = std::function<bool(const qor::Ctx& ctx, qor::Nanos delay)>;

// Zero durations and counts take the defaults; anything else must lie within the bounds.
// Dependencies are not owned and must outlive the Worker.
struct Options {
  domain::ProviderCleanupControl* Jobs = nullptr;
  domain::ProviderLifecycleControl* Lifecycle = nullptr;
  std::vector<const domain::Adapter*> Adapters;  // must hold "shopify" and "google_drive"
  std::string WebhookPublicBaseURL;
  std::string WorkerID;
  std::int64_t Concurrency = 0;   // 2; 1 to 4
  qor::Nanos PollInterval{0};     // 3 s; at least 250 ms
  qor::Nanos Lease{0};            // 60 s; 15 s to 300 s
  qor::Nanos Heartbeat{0};        // 20 s; at least 1 s and below Lease
  qor::Nanos JobTimeout{0};       // 5 min; Lease to 30 min
  const qor::Clock* Now = nullptr;  // default: the system clock
  // Receives the worker's formatted log lines; default: nothing is logged.
  std::function<void(std::string_view line)> Logf;
  // The pauses between claims and between heartbeats; default: a real timer.
  SleepFunc Sleep;
};

extern const qor::Sentinel errDriveWatchOutcomePending;  // "Drive watch channel outcome is pending"

class Worker {
 public:
  // What one job's provider calls share (cleanup.cpp).
  struct JobScope;

  // Starts the slots and blocks until every one has stopped; cancelling ctx stops them
  // between jobs and ends a running job through its context. Call once.
  void Run(const qor::Ctx& ctx);
  // "provider cleanup queue has not been checked" before the first finished claim,
  // "provider cleanup queue is unavailable" while the latest finished claim failed.
  // Thread-safe.
  qor::Status Ready(const qor::Ctx& ctx) const;
  // Runs one claimed job to its report; an error when it did not end cleanly.
  qor::Status ProcessJob(const qor::Ctx& parent, std::string_view slotID,
                         const domain::ProviderCleanupJob& job);

  std::int64_t concurrency() const { return concurrency_; }
  qor::Nanos pollInterval() const { return pollInterval_; }
  qor::Nanos lease() const { return lease_; }
  qor::Nanos heartbeat() const { return heartbeat_; }
  qor::Nanos jobTimeout() const { return jobTimeout_; }
  const std::string& webhookPublicBaseURL() const { return webhookPublicBaseURL_; }

 private:
  friend qor::Result<std::unique_ptr<Worker>> New(Options options);
  Worker() = default;

  void runSlot(const qor::Ctx& ctx, const std::string& slotID);
  void recordClaim(const std::optional<qor::Error>& err);
  void keepLease(const qor::Ctx& jobCtx, const qor::CancelFunc& cancel, std::string_view slotID,
                 const domain::ProviderCleanupJob& job, std::optional<qor::Error>& result);
  bool wait(const qor::Ctx& ctx, qor::Nanos delay) const { return sleep_(ctx, delay); }
  std::int64_t leaseSeconds() const;
  void log(std::string_view line) const { logf_(line); }

  // The provider-side work of one job (cleanup.cpp).
  qor::Status cleanupProviderLifecycle(const qor::Ctx& ctx, const domain::ProviderCleanupJob& job);
  qor::Status cleanupShopify(const JobScope& scope, const domain::ProviderLifecycle& lifecycle);
  qor::Status cleanupDrive(const JobScope& scope, const domain::ProviderLifecycle& lifecycle);
  qor::Status deleteKeelhouseWebhook(const JobScope& scope, std::string_view provider,
                                     std::string_view hookID);

 public:
  // The managed address of a hook id, and the reverse test (cleanup.cpp).
  std::string shopifyCallbackURL(std::string_view hookID) const;
  std::optional<std::string> managedShopifyCallback(std::string_view address) const;

 private:
  domain::ProviderCleanupControl* jobs_ = nullptr;
  domain::ProviderLifecycleControl* lifecycle_ = nullptr;
  std::map<std::string, const domain::Adapter*, std::less<>> adapters_;
  std::string workerID_;
  std::int64_t concurrency_ = 0;
  qor::Nanos pollInterval_{0};
  qor::Nanos lease_{0};
  qor::Nanos heartbeat_{0};
  qor::Nanos jobTimeout_{0};
  const qor::Clock* now_ = nullptr;
  std::function<void(std::string_view)> logf_;
  SleepFunc sleep_;
  std::string webhookPublicBaseURL_;

  mutable std::shared_mutex statusMu_;
  bool claimSeen_ = false;                 // guarded by statusMu_
  std::optional<qor::Error> lastClaimErr_;  // guarded by statusMu_
};

// Checks and fills the options; starts nothing. Errors, in check order: "provider cleanup
// dependencies are incomplete", "provider cleanup timing configuration is invalid",
// "provider cleanup received an invalid adapter", "provider cleanup received duplicate
// providers", "provider cleanup adapter \"...\" is missing".
qor::Result<std::unique_ptr<Worker>> New(Options options);

// The failure report's classification of a cleanup error.
std::string cleanupErrorCode(const qor::Error& err);
bool cleanupRetryable(const qor::Error& err);

// prefix "_" and the first 16 bytes of SHA-256 over the parts joined by NUL, in hex.
std::string stableKey(std::string_view prefix, const std::vector<std::string>& parts);
// "linv_" and the first 12 bytes of SHA-256(operation NUL key), in hex.
std::string lifecycleInvocationID(std::string_view operation, std::string_view key);

}  // namespace portlatch::lifecycleworker
