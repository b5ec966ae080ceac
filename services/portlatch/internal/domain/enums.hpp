#pragma once
// String enumerations of the provider contract. Each is a string type: any text can be held,
// and Valid tells whether it is one of the listed values.

#include <string>
#include <string_view>
#include <utility>

namespace portlatch::domain {

template <class Tag>
struct StringEnum {
  std::string value;

  StringEnum() = default;
  StringEnum(std::string v) : value(std::move(v)) {}  // NOLINT: a string type
  StringEnum(std::string_view v) : value(v) {}        // NOLINT
  StringEnum(const char* v) : value(v) {}             // NOLINT
  std::string_view view() const { return value; }
  bool empty() const { return value.empty(); }
  friend bool operator==(const StringEnum&, const StringEnum&) = default;
  friend bool operator==(const StringEnum& a, std::string_view b) { return a.value == b; }
  friend bool operator==(const StringEnum& a, const char* b) { return a.value == b; }
  friend auto operator<=>(const StringEnum& a, const StringEnum& b) { return a.value <=> b.value; }
};

// "ads", "files", "media", "social", "commerce", "insights", "outreach".
struct Capability : StringEnum<Capability> {
  using StringEnum::StringEnum;
  bool Valid() const;
};
// "raw", "read", "draft", "spend", "write", "publish", "destructive".
struct Risk : StringEnum<Risk> {
  using StringEnum::StringEnum;
  bool Valid() const;
};
// "typed" or "raw".
struct OperationMode : StringEnum<OperationMode> {
  using StringEnum::StringEnum;
  bool Valid() const;
};
// "oauth2_bearer" or "api_token".
struct CredentialKind : StringEnum<CredentialKind> {
  using StringEnum::StringEnum;
  bool Valid() const;
};
// "shop/redact", "customers/redact", "customers/data_request".
struct ShopifyComplianceTopic : StringEnum<ShopifyComplianceTopic> {
  using StringEnum::StringEnum;
  bool Valid() const;
};

inline constexpr std::string_view kCapabilityAds = "ads";
inline constexpr std::string_view kCapabilityFiles = "files";
inline constexpr std::string_view kCapabilityMedia = "media";
inline constexpr std::string_view kCapabilitySocial = "social";
inline constexpr std::string_view kCapabilityCommerce = "commerce";
inline constexpr std::string_view kCapabilityInsights = "insights";
inline constexpr std::string_view kCapabilityOutreach = "outreach";

inline constexpr std::string_view kRiskRaw = "raw";
inline constexpr std::string_view kRiskRead = "read";
inline constexpr std::string_view kRiskDraft = "draft";
inline constexpr std::string_view kRiskSpend = "spend";
inline constexpr std::string_view kRiskWrite = "write";
inline constexpr std::string_view kRiskPublish = "publish";
inline constexpr std::string_view kRiskDestructive = "destructive";

inline constexpr std::string_view kModeTyped = "typed";
inline constexpr std::string_view kModeRaw = "raw";

inline constexpr std::string_view kCredentialOAuth2Bearer = "oauth2_bearer";
inline constexpr std::string_view kCredentialAPIToken = "api_token";

inline constexpr std::string_view kTopicShopRedact = "shop/redact";
inline constexpr std::string_view kTopicCustomersRedact = "customers/redact";
inline constexpr std::string_view kTopicCustomersDataRequest = "customers/data_request";

}  // namespace portlatch::domain
