#pragma once
// Provider cleanup leases, the Pipeboard call budget, webhook deletion and the
// provider lifecycle read: the records portlatch exchanges with keelhouse
// around provider-side state, and the optional repository capabilities the
// store offers for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace qor::json {
class Writer;
}  // namespace qor::json

namespace keelhouse::operations {

// A leased cleanup job as the claim answers it.
struct ProviderCleanupJob {
  std::string id;
  std::string workspace_id;
  std::string connection_id;  // the connection's handle
  std::string capability;
  std::string provider;
  int64_t revision = 0;
  int32_t attempt = 0;
  int32_t max_attempts = 0;
  std::string lease_token;  // only in the claim's answer
  qor::Time requested_at{};
};
void WriteJson(qor::json::Writer& w, const ProviderCleanupJob& job);

// The decision on a reported failure: "retry_scheduled" (with the next attempt)
// or "dead_letter".
struct ProviderCleanupFailure {
  std::string status;
  int32_t attempt = 0;
  std::optional<qor::Time> next_attempt_at;
};
void WriteJson(qor::json::Writer& w, const ProviderCleanupFailure& failure);

struct ClaimProviderCleanup {
  std::string worker_id;
  int32_t lease_seconds = 0;
  std::string lease_hash;  // SHA-256 of the lease token
  qor::Time now{};
};

struct CompleteProviderCleanup {
  std::string job_id;
  std::string worker_id;
  std::string lease_hash;
  int64_t revision = 0;
  qor::Time completed_at{};
};

struct FailProviderCleanup {
  std::string job_id;
  std::string worker_id;
  std::string lease_hash;
  bool retryable = false;
  std::string error_code;
  qor::Time failed_at{};
};

// One provider call to reserve against the workspace's sliding window.
struct ProviderCallReservation {
  std::string workspace_id;
  std::string connection_id;  // reference: handle or UUID
  std::string provider;
  std::string source;  // "sync" or "interactive"
  std::string operation;
  qor::Time reserved_at{};
  qor::Nanos window{};
  int32_t total_limit = 0;
  int32_t sync_limit = 0;
};

struct ProviderCallAllowance {
  bool allowed = false;
  int32_t used = 0;
  int32_t limit = 0;
  qor::Time reset_at{};
  int32_t sync_used = 0;
  int32_t sync_limit = 0;
};
void WriteJson(qor::json::Writer& w, const ProviderCallAllowance& allowance);

struct ProviderLifecycle {
  std::string connection_id;  // the connection's handle
  std::string provider;
  std::string desired_state;
  std::string status;
  int64_t generation = 0;
  std::string metadata = "{}";  // a JSON object
  std::optional<qor::Time> reconcile_after;
  std::string last_error_code;
  qor::Time updated_at{};
};
void WriteJson(qor::json::Writer& w, const ProviderLifecycle& lifecycle);

// Optional repository capabilities; the service answers conflict without them.
// Lease mismatches are conflict, an unknown job id not found.
class ProviderCleanupRepository {
 public:
  virtual ~ProviderCleanupRepository() = default;
  // Nullopt when no job is due.
  virtual qor::Result<std::optional<ProviderCleanupJob>> ClaimProviderCleanup(
      const qor::Ctx& ctx, const operations::ClaimProviderCleanup& in) = 0;
  virtual qor::Status CompleteProviderCleanup(const qor::Ctx& ctx,
                                              const operations::CompleteProviderCleanup& in) = 0;
  virtual qor::Result<ProviderCleanupFailure> FailProviderCleanup(
      const qor::Ctx& ctx, const operations::FailProviderCleanup& in) = 0;
  virtual qor::Status HeartbeatProviderCleanup(const qor::Ctx& ctx, std::string_view job_id,
                                               std::string_view worker_id,
                                               std::string_view lease_hash, int32_t lease_seconds,
                                               qor::Time now) = 0;
};

class ProviderCallRepository {
 public:
  virtual ~ProviderCallRepository() = default;
  virtual qor::Result<ProviderCallAllowance> ReserveProviderCall(
      const qor::Ctx& ctx, const ProviderCallReservation& in) = 0;
};

class ProviderLifecycleRepository {
 public:
  virtual ~ProviderLifecycleRepository() = default;
  virtual qor::Result<ProviderLifecycle> GetProviderLifecycle(const qor::Ctx& ctx,
                                                              std::string_view workspace_id,
                                                              std::string_view reference,
                                                              bool include_revoked) = 0;
  // Deleting nothing succeeds.
  virtual qor::Status DeleteWebhook(const qor::Ctx& ctx, std::string_view workspace_id,
                                    std::string_view reference, std::string_view provider,
                                    std::string_view hook_id) = 0;
};

inline constexpr std::string_view kCleanupLeasePrefix = "qor_cleanup_lease_";
// Begins with the prefix, no surrounding white space, at most 256 bytes.
bool validProviderCleanupLease(std::string_view token);
// An identifier or a lower-case UUID.
bool validWebhookHookID(std::string_view hook_id);

}  // namespace keelhouse::operations
