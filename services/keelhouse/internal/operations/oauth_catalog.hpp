#pragma once
// The operator's OAuth provider catalog: one JSON file read afresh at every use, the
// validation of the entry a lookup selects, the rule on endpoint addresses, secret files and
// the commerce platform's shop domains. Pure functions over the file system; thread-safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"

namespace keelhouse::operations {

using qor::Result;
using qor::Status;

// The suffix the commerce platform gives every store's domain; the schema's shop-domain
// checks use the same text.
inline constexpr std::string_view kShopifyShopDomainSuffix = ".myshopify.com";
// The commerce platform's admin host, where merchants install the app.
inline constexpr std::string_view kShopifyAdminHost = "admin.shopify.com";
// Google's published read-only Analytics scope.
inline constexpr std::string_view kGoogleAnalyticsReadOnlyScope =
    "https://www.googleapis.com/auth/analytics.readonly";

// Names of the token-response members; empty ones stand for their defaults.
struct oauthResponseMapping {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::string expires_in;
  std::string scope;
  std::string external_id;

  // The same with every empty name replaced by its default.
  oauthResponseMapping WithDefaults() const;
};

struct oauthProviderConfig {
  std::string provider;
  std::string category;
  std::string client_id;
  std::string client_secret_file;
  std::string authorization_url;
  std::string token_url;
  std::string auth_style;
  std::string revocation_url;
  std::string revocation_auth_style;
  std::string revocation_encoding;
  bool managed_install = false;
  std::vector<std::string> default_scopes;
  std::map<std::string, std::vector<std::string>> optional_scope_groups;
  std::vector<std::string> blocked_scopes;
  std::map<std::string, std::string> authorization_params;
  std::map<std::string, std::string> token_params;
  bool use_pkce = false;
  bool include_response_type = false;
  bool include_authorization_redirect_uri = false;
  bool include_grant_type = false;
  bool include_redirect_uri = false;
  std::string token_encoding;
  std::string callback_verification;
  std::string credential_header;
  std::optional<std::string> credential_scheme;  // absent or null: taken from the token type
  oauthResponseMapping response_mapping;
  // The secret of a dynamically registered client; never read from the file, and when set
  // it takes the place of the secret file.
  std::string RuntimeClientSecret;
};

struct oauthProviderDocument {
  std::vector<oauthProviderConfig> Providers;
};

// Reads, decodes and searches the catalog at path for the entry of (name, category), and
// validates that entry. Errors (internal): "OAuth provider catalog is unavailable",
// "... is unreadable", "... is invalid", "... contains duplicates", "OAuth provider is not
// configured", "OAuth client id is unavailable".
Result<oauthProviderConfig> provider(std::string_view path, std::string_view name,
                                     std::string_view category);

// The rules of one entry; the first broken rule's text.
Status validateOAuthProvider(const oauthProviderConfig& entry);
Status validateShopifyScopeCatalog(const oauthProviderConfig& entry);

// An endpoint address with "{tenant}" filled in: https, a host, no user information, no
// fragment, and not an IP literal of a loopback, private, unspecified or link-local
// address. Errors: "OAuth tenant is invalid", "OAuth endpoint URL is invalid", "OAuth
// endpoint cannot use a private address".
Result<std::string> controlledOAuthURL(std::string_view raw, std::string_view provider_key,
                                       std::string_view tenant);

// The trimmed one-line secret of an absolute, clean path of at most 64 KiB. Errors: "OAuth
// client secret path must be absolute", "OAuth client secret is unavailable", "OAuth
// client secret is invalid".
Result<std::string> readOAuthSecret(std::string_view path);

// A store domain the commerce platform assigns: one label of 1 to 63 lower-case letters,
// digits and hyphens (no hyphen at either end) followed by the platform's suffix.
bool validShopifyTenant(std::string_view value);

// Form encoding (application/x-www-form-urlencoded) of parameters: names in ascending byte
// order, each value as name=value in the order given, pairs joined by "&".
std::string FormEncode(const std::map<std::string, std::vector<std::string>>& params);

}  // namespace keelhouse::operations
