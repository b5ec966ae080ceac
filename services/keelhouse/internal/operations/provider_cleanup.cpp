/*
 * Service entry points for provider cleanup jobs leased to workers, the provider call allowance,
 * webhook deletion and lifecycle lookup, with their JSON writers. Each method checks its input,
 * casts repository_ to the matching repository interface and hands off. A failed check and a
 * missing interface both come back as ErrConflict. A claim mints a random lease token and stores
 * only its SHA-256. The worker receives the raw token once, in the claimed job, and must present
 * it to heartbeat, complete or fail the job, where it is hashed again for the repository.
 */
#include "services/keelhouse/internal/operations/provider_cleanup.hpp"

#include <chrono>

#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::operations {
namespace {

using qor::Fail;

// The lease length bounds are inclusive: 15 and 300 seconds are accepted, 14 and 301 are not.
constexpr int64_t kMinLeaseSeconds = 15;
constexpr int64_t kMaxLeaseSeconds = 300;
// This caps the presented token's length; claims mint tokens from 32 random bytes.
constexpr std::size_t kMaxLeaseTokenBytes = 256;
constexpr std::size_t kLeaseTokenBytes = 32;
// A worker's clock may run ahead of keelhouse's by this much.
constexpr qor::Nanos kReportSkew = std::chrono::minutes(5);

// Window of 24 * 7 = 168 hours, with 30 calls in total of which 18 may come from sync; the
// repository applies these values.
constexpr qor::Nanos kCallWindow = std::chrono::hours(24 * 7);
constexpr int32_t kCallLimit = 30;
constexpr int32_t kSyncCallLimit = 18;

std::unexpected<qor::Error> ProviderCleanupConflict() { return Fail(domain::ErrConflict); }

bool LeaseSecondsInRange(int64_t s) { return s >= kMinLeaseSeconds && s <= kMaxLeaseSeconds; }

// Rejects an unset (zero) time and anything more than five minutes ahead. With now at 12:00, 12:05
// passes and 12:05:01 fails; earlier times always pass.
bool ReportTimeAcceptable(qor::Time at, qor::Time now) {
  return at != qor::Time{} && at <= now + kReportSkew;
}

}  // namespace

void WriteJson(qor::json::Writer& w, const ProviderCleanupJob& job) {
  w.BeginObject();
  w.Key("id").String(job.id);
  w.Key("workspace_id").String(job.workspace_id);
  w.Key("connection_id").String(job.connection_id);
  w.Key("capability").String(job.capability);
  w.Key("provider").String(job.provider);
  w.Key("revision").Int(job.revision);
  w.Key("attempt").Int(job.attempt);
  w.Key("max_attempts").Int(job.max_attempts);
  // The raw lease token goes out only here, in the claimed job.
  w.Key("lease_token").String(job.lease_token);
  w.Key("requested_at").Time(job.requested_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const ProviderCleanupFailure& failure) {
  w.BeginObject();
  w.Key("status").String(failure.status);
  w.Key("attempt").Int(failure.attempt);
  // next_attempt_at is left out when no retry is scheduled.
  if (failure.next_attempt_at) w.Key("next_attempt_at").Time(*failure.next_attempt_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const ProviderCallAllowance& a) {
  w.BeginObject();
  w.Key("allowed").Bool(a.allowed);
  w.Key("used").Int(a.used);
  w.Key("limit").Int(a.limit);
  w.Key("reset_at").Time(a.reset_at);
  w.Key("sync_used").Int(a.sync_used);
  w.Key("sync_limit").Int(a.sync_limit);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const ProviderLifecycle& l) {
  w.BeginObject();
  w.Key("connection_id").String(l.connection_id);
  w.Key("provider").String(l.provider);
  w.Key("desired_state").String(l.desired_state);
  w.Key("status").String(l.status);
  w.Key("generation").Int(l.generation);
  // Empty metadata is written as "{}" so the field is always an object. Raw inserts the text as it
  // is, so stored metadata must already be JSON.
  w.Key("metadata").Raw(l.metadata.empty() ? std::string_view("{}") : std::string_view(l.metadata));
  if (l.reconcile_after) w.Key("reconcile_after").Time(*l.reconcile_after);
  if (!l.last_error_code.empty()) w.Key("last_error_code").String(l.last_error_code);
  w.Key("updated_at").Time(l.updated_at);
  w.EndObject();
}

// A presented lease must carry the cleanup prefix, be at most 256 bytes and have no surrounding
// whitespace; this is checked before hashing.
bool validProviderCleanupLease(std::string_view token) {
  return token.starts_with(kCleanupLeasePrefix) && token.size() <= kMaxLeaseTokenBytes &&
         qor::text::TrimSpace(token) == token;
}

bool validWebhookHookID(std::string_view hook_id) {
  return MatchIdentifier(hook_id) || MatchUUID(hook_id);
}

Result<std::optional<ProviderCleanupJob>> Service::ClaimProviderCleanup(const Ctx& ctx,
                                                                        std::string_view worker_id,
                                                                        int64_t lease_seconds) {
  // The worker id is trimmed here, but the heartbeat, complete and fail calls take theirs as
  // given.
  const std::string_view worker = qor::text::TrimSpace(worker_id);
  if (!MatchIdentifier(worker) || !LeaseSecondsInRange(lease_seconds))
    return ProviderCleanupConflict();
  auto token = secure::RandomToken(kCleanupLeasePrefix, kLeaseTokenBytes);
  if (!token) return Fail(token.error());
  auto* repo = dynamic_cast<ProviderCleanupRepository*>(&repository_);
  if (repo == nullptr) return ProviderCleanupConflict();
  operations::ClaimProviderCleanup in;
  in.worker_id = std::string(worker);
  // The narrowing to int32 holds because the range check caps the value at 300.
  in.lease_seconds = static_cast<int32_t>(lease_seconds);
  in.lease_hash = qor::crypto::Sha256(*token);
  in.now = Now();
  auto job = repo->ClaimProviderCleanup(ctx, in);
  if (!job) return Fail(job.error());
  // When nothing is claimable the optional is empty and the fresh token is dropped.
  if (*job) (*job)->lease_token = std::move(*token);
  return std::move(*job);
}

Status Service::HeartbeatProviderCleanup(const Ctx& ctx, std::string_view job_id,
                                         std::string_view worker_id, std::string_view lease_token,
                                         int64_t lease_seconds) {
  if (!MatchIdentifier(job_id) || !MatchIdentifier(worker_id) ||
      !LeaseSecondsInRange(lease_seconds) || !validProviderCleanupLease(lease_token)) {
    return ProviderCleanupConflict();
  }
  auto* repo = dynamic_cast<ProviderCleanupRepository*>(&repository_);
  if (repo == nullptr) return ProviderCleanupConflict();
  // The presented token is hashed again so the repository compares it with the hash stored at
  // claim.
  return repo->HeartbeatProviderCleanup(ctx, job_id, worker_id, qor::crypto::Sha256(lease_token),
                                        static_cast<int32_t>(lease_seconds), Now());
}

Status Service::CompleteProviderCleanup(const Ctx& ctx, operations::CompleteProviderCleanup in,
                                        std::string_view lease_token) {
  // Revision must be at least 1, and the completion time must pass the skew check.
  if (!MatchIdentifier(in.job_id) || !MatchIdentifier(in.worker_id) || in.revision < 1 ||
      !validProviderCleanupLease(lease_token) || !ReportTimeAcceptable(in.completed_at, Now())) {
    return ProviderCleanupConflict();
  }
  auto* repo = dynamic_cast<ProviderCleanupRepository*>(&repository_);
  if (repo == nullptr) return ProviderCleanupConflict();
  // The hash is always derived from the token, so any lease_hash already in the request is
  // overwritten.
  in.lease_hash = qor::crypto::Sha256(lease_token);
  return repo->CompleteProviderCleanup(ctx, in);
}

Result<ProviderCleanupFailure> Service::FailProviderCleanup(const Ctx& ctx,
                                                            operations::FailProviderCleanup in,
                                                            std::string_view lease_token) {
  if (!MatchIdentifier(in.job_id) || !MatchIdentifier(in.worker_id) ||
      !MatchIdentifier(in.error_code) || !validProviderCleanupLease(lease_token) ||
      !ReportTimeAcceptable(in.failed_at, Now())) {
    return ProviderCleanupConflict();
  }
  auto* repo = dynamic_cast<ProviderCleanupRepository*>(&repository_);
  if (repo == nullptr) return ProviderCleanupConflict();
  in.lease_hash = qor::crypto::Sha256(lease_token);
  return repo->FailProviderCleanup(ctx, in);
}

Result<ProviderCallAllowance> Service::ReserveProviderCall(
    const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
    std::string_view provider, std::string_view source, std::string_view operation) {
  // Only provider "pipeboard" and sources "sync" or "interactive" are accepted.
  if (!MatchUUID(workspace_id) || !MatchConnectionReference(reference) || provider != "pipeboard" ||
      (source != "sync" && source != "interactive") || !MatchIdentifier(operation)) {
    return ProviderCleanupConflict();
  }
  auto* repo = dynamic_cast<ProviderCallRepository*>(&repository_);
  if (repo == nullptr) return ProviderCleanupConflict();
  ProviderCallReservation in;
  in.workspace_id = std::string(workspace_id);
  in.connection_id = std::string(reference);
  in.provider = std::string(provider);
  in.source = std::string(source);
  in.operation = std::string(operation);
  in.reserved_at = Now();
  // Window and limits are fixed here; callers cannot choose them.
  in.window = kCallWindow;
  in.total_limit = kCallLimit;
  in.sync_limit = kSyncCallLimit;
  return repo->ReserveProviderCall(ctx, in);
}

Status Service::DeleteWebhook(const Ctx& ctx, std::string_view workspace_id,
                              std::string_view reference, std::string_view provider,
                              std::string_view hook_id) {
  // Reference, provider and hook id are trimmed before the checks, while the workspace id is only
  // required to be non-empty.
  reference = qor::text::TrimSpace(reference);
  provider = qor::text::TrimSpace(provider);
  hook_id = qor::text::TrimSpace(hook_id);
  if (workspace_id.empty() || reference.empty() || !MatchIdentifier(provider) ||
      !validWebhookHookID(hook_id)) {
    return ProviderCleanupConflict();
  }
  auto* repo = dynamic_cast<ProviderLifecycleRepository*>(&repository_);
  if (repo == nullptr) return ProviderCleanupConflict();
  return repo->DeleteWebhook(ctx, workspace_id, reference, provider, hook_id);
}

Result<ProviderLifecycle> Service::GetProviderLifecycle(const Ctx& ctx,
                                                        std::string_view workspace_id,
                                                        std::string_view reference,
                                                        bool include_revoked) {
  auto* repo = dynamic_cast<ProviderLifecycleRepository*>(&repository_);
  if (repo == nullptr) return ProviderCleanupConflict();
  auto lifecycle = repo->GetProviderLifecycle(ctx, workspace_id, reference, include_revoked);
  if (!lifecycle) return Fail(lifecycle.error());
  // Only Shopify and Google Drive lifecycles are returned; any other provider's record is reported
  // as NotFound.
  if (lifecycle->provider != "shopify" && lifecycle->provider != "google_drive") {
    return Fail(domain::ErrNotFound);
  }
  return std::move(*lifecycle);
}

}  // namespace keelhouse::operations
