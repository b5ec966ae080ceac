/*
 * Checks records from keelhouse and from the commerce platform's webhooks before use: compliance
 * requests, app-uninstalled events, provider lifecycles, leased cleanup jobs, cleanup tokens and
 * failure decisions. Small byte-level helpers for hex, decimals, control bytes and set membership
 * feed the validators. Compliance requests and uninstall events fail with the ErrInvalidArguments
 * sentinel, while lifecycles and cleanup jobs fail with a plain error of fixed text, so callers
 * must test them differently.
 */
#include "services/portlatch/internal/domain/lifecycle.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"

namespace portlatch::domain {
namespace {

constexpr std::size_t kMaxLifecycleMetadataBytes = 262144;
constexpr std::size_t kMaxOrderIDs = 10000;
constexpr std::size_t kMaxEmailBytes = 320;
constexpr std::int64_t kMaxCleanupAttempts = 20;

// Needs the exact length and only 0-9 and a-f; at length 64 this is a SHA-256 hex digest, and an
// upper-case letter fails.
bool LowerHex(std::string_view s, std::size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Non-empty, at most 32 digits and no leading zero, so "0" and "0123" fail while "1" followed by
// 31 zeros passes.
bool PositiveDecimal(std::string_view s) {
  return !s.empty() && s.size() <= 32 && s.front() != '0' &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// No code point below U+0020 and no U+007F; invalid UTF-8 passes.
bool NoControl(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

template <std::size_t N>
bool LifecycleOneOf(std::string_view v, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// Checks field formats first, then the list bound, then duplicates, then the rules of each topic.
// Topic.Valid() has already passed, so the final return covers customers/data_request only.
bool ValidComplianceRequest(const ShopifyComplianceRequest& r) {
  if (!ValidShopifyComplianceEventID(r.EventID) || !LowerHex(r.BodySHA256, 64) ||
      !r.Topic.Valid() || !ValidShopifyDomain(r.ShopDomain) || !PositiveDecimal(r.ShopID)) {
    return false;
  }
  // A null list is rejected before it is dereferenced below, and the size check bounds the
  // duplicate scan to 10000 entries.
  if (!r.OrderIDs || r.OrderIDs->size() > kMaxOrderIDs) return false;
  if (!r.CustomerID.empty() && !PositiveDecimal(r.CustomerID)) return false;
  if (!r.DataRequestID.empty() && !PositiveDecimal(r.DataRequestID)) return false;
  if (!r.CustomerEmail.empty() &&
      (r.CustomerEmail.size() > kMaxEmailBytes || !NoControl(r.CustomerEmail))) {
    return false;
  }
  std::set<std::string_view> seen;
  for (const std::string& id : *r.OrderIDs) {
    if (!PositiveDecimal(id) || !seen.insert(id).second) return false;
  }
  const bool names_customer = !r.CustomerID.empty() || !r.CustomerEmail.empty();
  // shop/redact names no customer, data request or order; its list must be present but empty.
  if (r.Topic == kTopicShopRedact) {
    return r.CustomerID.empty() && r.CustomerEmail.empty() && r.DataRequestID.empty() &&
           r.OrderIDs->empty();
  }
  if (r.Topic == kTopicCustomersRedact) return r.DataRequestID.empty() && names_customer;
  return !r.DataRequestID.empty() && names_customer;  // customers/data_request
}

}  // namespace

bool ValidShopifyDomain(std::string_view value) {
  if (value.size() < 15 || value.size() > 253 || !value.ends_with(kShopifyStoreDomainSuffix)) {
    return false;
  }
  // The label is everything before the suffix; a dot in it fails the character test, so "de.mo"
  // plus the suffix is rejected.
  const std::string_view label = value.substr(0, value.size() - kShopifyStoreDomainSuffix.size());
  return label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         std::all_of(label.begin(), label.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

qor::Status ShopifyComplianceRequest::Validate() const {
  if (!ValidComplianceRequest(*this)) return qor::Fail(ErrInvalidArguments);
  return qor::Ok();
}

qor::Status ShopifyAppUninstalled::Validate() const {
  // A zero qor::Time counts as unset and is rejected, and a non-zero offset is rejected even when
  // the instant itself is valid.
  if (!ValidShopifyWebhookUUID(EventID) || !ValidShopifyDomain(ShopDomain) ||
      OccurredAt == qor::Time{} || OccurredAtOffset != std::chrono::seconds(0) ||
      !LowerHex(BodySHA256, 64)) {
    return qor::Fail(ErrInvalidArguments);
  }
  return qor::Ok();
}

qor::Status ProviderLifecycle::Validate(std::string_view connectionID,
                                        std::string_view provider) const {
  static constexpr std::array<std::string_view, 2> kDesired = {"active", "revoked"};
  static constexpr std::array<std::string_view, 7> kStatuses = {
      "pending", "preparing", "ready", "retry_scheduled", "cleanup_pending", "removed", "degraded"};
  // The record must belong to the connection and provider asked for, and Metadata must be
  // non-empty valid JSON within 262144 bytes; Generation 0 is allowed.
  if (ConnectionID != connectionID || Provider != provider ||
      !LifecycleOneOf(DesiredState, kDesired) || !LifecycleOneOf(Status, kStatuses) ||
      Generation < 0 || Metadata.empty() || Metadata.size() > kMaxLifecycleMetadataBytes ||
      !ValidJSON(Metadata) || UpdatedAt == qor::Time{} ||
      (!LastErrorCode.empty() && !ValidResourceID(LastErrorCode))) {
    return qor::Fail(PlainError("invalid provider lifecycle"));
  }
  return qor::Ok();
}

qor::Status ProviderCleanupJob::Validate() const {
  // Attempt runs from 1 to MaxAttempts, MaxAttempts is capped at 20, and Revision must be at least
  // 1.
  if (!ValidResourceID(ID) || !ValidResourceID(WorkspaceID) || !ValidResourceID(ConnectionID) ||
      !Capability.Valid() || !ValidProviderKey(Provider) || Revision <= 0 || Attempt <= 0 ||
      MaxAttempts <= 0 || Attempt > MaxAttempts || MaxAttempts > kMaxCleanupAttempts ||
      !ValidProviderCleanupToken(LeaseToken) || RequestedAt == qor::Time{}) {
    return qor::Fail(PlainError("invalid provider cleanup job"));
  }
  return qor::Ok();
}

bool ValidProviderCleanupToken(std::string_view value) {
  // Bytes 33 to 126 are printable ASCII without space, so a token holding a blank or a control
  // byte fails.
  return value.size() >= 16 && value.size() <= 1024 &&
         std::all_of(value.begin(), value.end(), [](char c) {
           const auto b = static_cast<unsigned char>(c);
           return b >= 33 && b <= 126;
         });
}

bool ValidProviderCleanupFailure(const ProviderCleanupFailureDecision& decision) {
  // NextAttemptAt may be absent, but if it is present it must not be the zero time.
  return (decision.Status == "retry_scheduled" || decision.Status == "dead_letter") &&
         decision.Attempt > 0 &&
         (!decision.NextAttemptAt || *decision.NextAttemptAt != qor::Time{});
}

bool ShopifyOperationExposesProtectedCustomerData(const Operation& operation) {
  // Denies by default: any shopify commerce operation outside these prefixes counts as exposing
  // customer data.
  static constexpr std::array<std::string_view, 5> kCatalogPrefixes = {
      "commerce.shopify.products.", "commerce.shopify.collections.", "commerce.shopify.inventory.",
      "commerce.shopify.themes.", "commerce.shopify.theme_files."};
  if (operation.Provider != "shopify" || operation.Capability != kCapabilityCommerce) return false;
  for (std::string_view prefix : kCatalogPrefixes) {
    if (operation.Name.starts_with(prefix)) return false;
  }
  // This is an exact match, so a longer name that begins with the access-scope name still counts
  // as exposing.
  return operation.Name != "commerce.shopify.app.access_scopes";
}

}  // namespace portlatch::domain
