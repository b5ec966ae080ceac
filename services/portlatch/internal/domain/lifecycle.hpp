#pragma once
// Records exchanged with keelhouse outside a tool call: a connection's provider lifecycle,
// leased cleanup jobs with their completion and failure, and the commerce platform's privacy
// compliance requests and app-uninstalled events; with their validators and the control
// interfaces the cleanup worker and the webhook handlers use.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/portlatch/internal/domain/contract.hpp"
#include "services/portlatch/internal/domain/interfaces.hpp"

namespace portlatch::domain {

struct ProviderLifecycle {
  std::string ConnectionID;
  std::string Provider;
  std::string DesiredState;  // "active" or "revoked"
  std::string Status;        // pending, preparing, ready, retry_scheduled, cleanup_pending,
                             // removed, degraded
  std::int64_t Generation = 0;
  std::string Metadata;                     // raw JSON
  std::optional<qor::Time> ReconcileAfter;  // omitted when absent
  std::string LastErrorCode;                // omitted when empty
  qor::Time UpdatedAt{};

  // Plain error "invalid provider lifecycle" on any failure.
  qor::Status Validate(std::string_view connectionID, std::string_view provider) const;
};

struct ProviderCleanupJob {
  std::string ID;
  std::string WorkspaceID;
  std::string ConnectionID;
  domain::Capability Capability;
  std::string Provider;
  std::int64_t Revision = 0;
  std::int64_t Attempt = 0;
  std::int64_t MaxAttempts = 0;
  std::string LeaseToken;
  qor::Time RequestedAt{};

  // Plain error "invalid provider cleanup job" on any failure.
  qor::Status Validate() const;
};

struct ProviderCleanupCompletion {
  std::string WorkerID;
  std::string LeaseToken;
  std::int64_t Revision = 0;
  qor::Time CompletedAt{};
};

struct ProviderCleanupFailure {
  std::string WorkerID;
  std::string LeaseToken;
  bool Retryable = false;
  std::string ErrorCode;
  qor::Time FailedAt{};
};

struct ProviderCleanupFailureDecision {
  std::string Status;  // "retry_scheduled" or "dead_letter"
  std::int64_t Attempt = 0;
  std::optional<qor::Time> NextAttemptAt;  // omitted when absent
};

// 16 to 1024 bytes, each 33 to 126.
bool ValidProviderCleanupToken(std::string_view value);
bool ValidProviderCleanupFailure(const ProviderCleanupFailureDecision& decision);

struct ShopifyComplianceRequest {
  std::string EventID;
  std::string BodySHA256;
  ShopifyComplianceTopic Topic;
  std::string ShopDomain;
  std::string ShopID;
  std::string CustomerID;     // omitted when empty
  std::string CustomerEmail;  // omitted when empty
  // Always written; absent (null) is invalid, an empty list is not.
  std::optional<std::vector<std::string>> OrderIDs;
  std::string DataRequestID;  // omitted when empty

  // ErrInvalidArguments on any failure.
  qor::Status Validate() const;
};

struct ShopifyComplianceResult {
  std::string EventID;
  std::string Status;
  qor::Time DeadlineAt{};
  bool Duplicate = false;
  std::int64_t TargetCount = 0;
  std::int64_t RedactedResource = 0;  // "redacted_resource_count"
};

// Camel-case JSON keys: eventId, shopDomain, occurredAt, bodySHA256.
struct ShopifyAppUninstalled {
  std::string EventID;
  std::string ShopDomain;
  qor::Time OccurredAt{};
  // The UTC offset OccurredAt was given in; the event must be stated in UTC.
  std::chrono::seconds OccurredAtOffset{0};
  std::string BodySHA256;

  // ErrInvalidArguments on any failure.
  qor::Status Validate() const;
};

// Exactly one lower-case label (1 to 63 bytes of a-z, 0-9 and "-", not beginning or ending
// with "-") followed by kShopifyStoreDomainSuffix; 15 to 253 bytes in all.
bool ValidShopifyDomain(std::string_view value);

// True for a "shopify" "commerce" operation outside the catalog, inventory and theme
// families and other than the app's access-scope listing.
bool ShopifyOperationExposesProtectedCustomerData(const Operation& operation);

class ProviderCleanupControl {
 public:
  virtual ~ProviderCleanupControl() = default;
  // A leased job, or nullopt when none is due.
  virtual qor::Result<std::optional<ProviderCleanupJob>> ClaimProviderCleanup(
      const qor::Ctx& ctx, std::string_view workerID, std::int64_t leaseSeconds) = 0;
  virtual qor::Status CompleteProviderCleanup(const qor::Ctx& ctx, std::string_view jobID,
                                              const ProviderCleanupCompletion& completion) = 0;
  virtual qor::Result<ProviderCleanupFailureDecision> FailProviderCleanup(
      const qor::Ctx& ctx, std::string_view jobID, const ProviderCleanupFailure& failure) = 0;
  virtual qor::Status HeartbeatProviderCleanup(const qor::Ctx& ctx, std::string_view jobID,
                                               std::string_view workerID,
                                               std::string_view leaseToken,
                                               std::int64_t leaseSeconds) = 0;
};

class ProviderLifecycleControl {
 public:
  virtual ~ProviderLifecycleControl() = default;
  virtual qor::Status DeleteWebhook(const qor::Ctx& ctx, std::string_view workspaceID,
                                    std::string_view connectionID, std::string_view provider,
                                    std::string_view hookID) = 0;
  virtual qor::Result<ProviderLifecycle> GetProviderLifecycle(const qor::Ctx& ctx,
                                                              std::string_view workspaceID,
                                                              std::string_view connectionID,
                                                              std::string_view provider,
                                                              bool includeRevoked) = 0;
  virtual qor::Result<ResolvedCredential> ResolveLifecycleCredential(
      const qor::Ctx& ctx, std::string_view workspaceID, std::string_view connectionID) = 0;
};

class ShopifyComplianceControl {
 public:
  virtual ~ShopifyComplianceControl() = default;
  virtual qor::Result<ShopifyComplianceResult> SubmitShopifyCompliance(
      const qor::Ctx& ctx, const ShopifyComplianceRequest& request) = 0;
};

class ShopifyAppUninstallControl {
 public:
  virtual ~ShopifyAppUninstallControl() = default;
  virtual qor::Status SubmitShopifyAppUninstalled(const qor::Ctx& ctx,
                                                  const ShopifyAppUninstalled& event) = 0;
};

}  // namespace portlatch::domain
