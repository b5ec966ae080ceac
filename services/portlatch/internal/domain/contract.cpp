/*
 * Checks the contract's enum values against fixed sets of allowed strings, and checks Connection
 * and Operation records before they are used. Each enum's Valid method searches its own static
 * array through OneOf, with exact, case-sensitive comparison. Connection::Validate and
 * Operation::Validate run those enum checks with the shared pattern and JSON checks. Each stops at
 * the first failing group and returns a plain error, and every failure within a group gets that
 * group's single message.
 */
#include "services/portlatch/internal/domain/contract.hpp"

#include <algorithm>
#include <array>

#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"

namespace portlatch::domain {
namespace {

// Inclusive cap on Connection::Config: a 262144-byte config passes and one more byte fails.
constexpr std::size_t kMaxConnectionConfigBytes = 262144;

// Linear search over a small fixed array; byte-exact, so "Commerce" does not match "commerce".
template <std::size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

}  // namespace

bool Capability::Valid() const {
  // The array size must match the number of initialisers, or the unused slots would be default
  // empty views.
  static constexpr std::array<std::string_view, 7> kValues = {
      kCapabilityAds,      kCapabilityFiles,    kCapabilityMedia,   kCapabilitySocial,
      kCapabilityCommerce, kCapabilityInsights, kCapabilityOutreach};
  return OneOf(value, kValues);
}

bool Risk::Valid() const {
  static constexpr std::array<std::string_view, 7> kValues = {
      kRiskRaw, kRiskRead, kRiskDraft, kRiskSpend, kRiskWrite, kRiskPublish, kRiskDestructive};
  return OneOf(value, kValues);
}

bool OperationMode::Valid() const {
  static constexpr std::array<std::string_view, 2> kValues = {kModeTyped, kModeRaw};
  return OneOf(value, kValues);
}

bool CredentialKind::Valid() const {
  static constexpr std::array<std::string_view, 2> kValues = {kCredentialOAuth2Bearer,
                                                              kCredentialAPIToken};
  return OneOf(value, kValues);
}

bool ShopifyComplianceTopic::Valid() const {
  static constexpr std::array<std::string_view, 3> kValues = {
      kTopicShopRedact, kTopicCustomersRedact, kTopicCustomersDataRequest};
  return OneOf(value, kValues);
}

qor::Status Connection::Validate(std::string_view workspaceID,
                                 const domain::Capability& capability) const {
  // One message covers identity, workspace, capability and the enabled flag, so a disabled
  // connection is reported as such even when its scopes are also bad. The workspace and capability
  // must equal the caller's exactly; "WS-1" fails against "ws-1".
  if (!ValidResourceID(ID) || WorkspaceID != workspaceID || Capability != capability ||
      !Capability.Valid() || !ValidProviderKey(Provider) || !Enabled) {
    return qor::Fail(PlainError("invalid or disabled connection"));
  }
  if (!ValidProviderScopes(Scopes)) return qor::Fail(PlainError("invalid connection scopes"));
  // The size is checked before parsing, so oversized text is never parsed. An empty config means
  // absent and skips the JSON check.
  if (Config.size() > kMaxConnectionConfigBytes || (!Config.empty() && !ValidJSON(Config))) {
    return qor::Fail(PlainError("invalid connection config"));
  }
  return qor::Ok();
}

qor::Status Operation::Validate() const {
  // The check works on a copy with ':' mapped to '_', so "mcp:tool:list" is checked as
  // "mcp_tool_list" and passes. ":tool" becomes "_tool" and still fails the resource-ID pattern.
  std::string name = Name;
  std::replace(name.begin(), name.end(), ':', '_');
  if (!ValidResourceID(name) || !Capability.Valid() || !ValidProviderKey(Provider) ||
      !Risk.Valid() || !Mode.Valid() || InputSchema.empty() || !ValidJSON(InputSchema) ||
      !ValidProviderScopes(RequiredScopes)) {
    return qor::Fail(PlainError("invalid provider operation"));
  }
  // Inclusive bounds: 1 to 5 attempts and 0 to 30000 ms of base delay. These are checked only
  // after every other field has passed.
  if (Retry.MaxAttempts < 1 || Retry.MaxAttempts > 5 || Retry.BaseDelayMillis < 0 ||
      Retry.BaseDelayMillis > 30000) {
    return qor::Fail(PlainError("invalid retry policy"));
  }
  return qor::Ok();
}

}  // namespace portlatch::domain
