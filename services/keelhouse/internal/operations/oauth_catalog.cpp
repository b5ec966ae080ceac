/*
 * Loads the operator's OAuth provider catalog from a JSON file and checks the selected entry
 * before returning a copy of it. provider reads the file under a size cap, decodes it leniently
 * and rejects a provider key repeated anywhere in the array. It then runs validateOAuthProvider,
 * which applies the generic rules and then ProviderRules' per-provider ones; Shopify entries go on
 * into validateShopifyScopeCatalog. controlledOAuthURL, readOAuthSecret, validShopifyTenant and
 * FormEncode are exported helpers. The only shared state is a pattern set that is built once and
 * then only read, and every error carries the internal kind.
 */
#include "services/keelhouse/internal/operations/oauth_catalog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/net/ip.hpp"
#include "libs/pattern/pattern.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/config/url.hpp"

namespace keelhouse::operations {
namespace {

using qor::Fail;

// Catalog cap of 1048576 bytes (1 << 20). A file of exactly this size is accepted; one byte more
// is refused.
constexpr std::size_t kMaxCatalogBytes = 1 << 20;
constexpr std::size_t kMaxSecretFileBytes = 65536;
// A well-formed shop domain that stands in for "{tenant}" when a revocation address is checked,
// since no real shop is known while the catalog is validated.
constexpr std::string_view kSampleShop = "qor-sample.myshopify.com";

constexpr std::string_view kGoogleAuthorizationURL = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view kGoogleTokenURL = "https://oauth2.googleapis.com/token";
constexpr std::string_view kGmailModifyScope = "https://www.googleapis.com/auth/gmail.modify";
constexpr std::string_view kGmailSendScope = "https://www.googleapis.com/auth/gmail.send";
constexpr std::string_view kClickUpAuthorizationURL = "https://app.clickup.com/api";
constexpr std::string_view kClickUpTokenURL = "https://api.clickup.com/api/v2/oauth/token";
constexpr std::string_view kHiggsfieldAuthorizationURL = "https://mcp.higgsfield.ai/oauth2/authorize";
constexpr std::string_view kHiggsfieldTokenURL = "https://mcp.higgsfield.ai/oauth2/token";
constexpr std::string_view kShopifyFinancials = "financials";

// Indexes into kOAuthCatalogSpecs, so the enumerators must stay in the same order as the array.
enum OAuthCatalogIndex { kOAuthField, kShopifyScope };
// Mapping names are a letter followed by up to 127 letters, digits or underscores (1 to 128
// characters). Scopes are a lower-case letter followed by 1 to 127 lower-case letters, digits or
// underscores, so one-letter scopes never match.
constexpr qor::pattern::Spec kOAuthCatalogSpecs[] = {
    {"oauthFieldPattern", R"(^[A-Za-z][A-Za-z0-9_]{0,127}$)"},
    {"shopifyScopePattern", R"(^[a-z][a-z0-9_]{1,127}$)"},
};
// A function-local static, initialised once even when the first calls run concurrently, and only
// read afterwards.
const qor::pattern::Set& OAuthCatalogPatterns() {
  static const qor::pattern::Set set("oauth catalog", kOAuthCatalogSpecs);
  return set;
}

std::unexpected<qor::Error> Err(std::string_view text) {
  return Fail(qor::ErrorKind::kInternal, std::string(text));
}

bool OAuthCatalogHasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}
bool OAuthCatalogBlank(std::string_view s) { return qor::text::TrimSpace(s).empty(); }

// Reads at most limit + 1 bytes; nullopt on an open failure, an error on a read failure.
enum class ReadFailure { kOpen, kRead, kTooLarge };
// The loop keeps reading while the buffer holds no more than limit bytes. A file of exactly limit
// bytes therefore ends with a zero-length read and succeeds, and any extra byte pushes the size
// past limit and gives kTooLarge. With limit 65536, a 65536-byte file takes four 16384-byte reads
// plus an end-of-file read, while a 65537-byte file gets a fifth read of one byte and fails.
std::expected<std::string, ReadFailure> ReadBounded(std::string_view path, std::size_t limit) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure::kOpen);
  std::string out;
  char buf[16384];
  // The initial value is never returned: failure is only reported after it has been set to kRead.
  ReadFailure failure = ReadFailure::kOpen;
  bool failed = false;
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Interrupted reads are retried rather than counted as failures.
      if (errno == EINTR) continue;
      failure = ReadFailure::kRead;
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::unexpected(failure);
  if (out.size() > limit) return std::unexpected(ReadFailure::kTooLarge);
  return out;
}

// Exactly these scopes, each once, in any order.
bool ExactlyScopes(const std::vector<std::string>& scopes,
                   std::initializer_list<std::string_view> want) {
  // Equal sizes, plus every element being a distinct member of want, make scopes a permutation of
  // want. A repeated or foreign scope returns false.
  if (scopes.size() != want.size()) return false;
  // The views point into scopes, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& s : scopes) {
    if (std::find(want.begin(), want.end(), s) == want.end() || !seen.insert(s).second) {
      return false;
    }
  }
  return true;
}

bool GoogleEndpoints(const oauthProviderConfig& e) {
  return e.authorization_url == kGoogleAuthorizationURL && e.token_url == kGoogleTokenURL;
}

// The shape every Google entry shares: PKCE on, a redirect URI sent on the authorization request,
// and no callback verification.
bool GoogleBase(const oauthProviderConfig& e) {
  return e.use_pkce && e.include_authorization_redirect_uri && e.callback_verification == "none";
}

// Dispatches on the exact provider string. A key with no branch here, such as a generic "github"
// entry, passes with only the generic rules already applied by validateOAuthProvider.
Status ProviderRules(const oauthProviderConfig& e) {
  const std::string_view key = e.provider;
  if (key == "gmail") {
    if (!GoogleBase(e) || e.auth_style != "client_secret_post" || !GoogleEndpoints(e) ||
        !ExactlyScopes(e.default_scopes, {kGmailModifyScope, kGmailSendScope})) {
      return Err("Gmail OAuth protocol configuration is invalid");
    }
  } else if (key == "google_analytics") {
    if (e.category != "ads" || !GoogleBase(e) || e.auth_style != "client_secret_post" ||
        !GoogleEndpoints(e) || !ExactlyScopes(e.default_scopes, {kGoogleAnalyticsReadOnlyScope})) {
      return Err("Google Analytics OAuth protocol configuration is invalid");
    }
  } else if (key == "google_drive" || key == "google_ads") {
    if (!GoogleBase(e)) return Err("Google OAuth protocol configuration is invalid");
  } else if (key == "postiz") {
    if (e.use_pkce || e.include_authorization_redirect_uri || e.callback_verification != "none") {
      return Err("Postiz OAuth protocol configuration is invalid");
    }
  } else if (key == "clickup") {
    if (e.category != "files" || e.use_pkce || e.include_response_type || e.include_grant_type ||
        e.include_redirect_uri || !e.include_authorization_redirect_uri ||
        e.callback_verification != "none" || e.auth_style != "client_secret_post" ||
        e.client_secret_file.empty() || e.token_encoding != "json" ||
        e.authorization_url != kClickUpAuthorizationURL || e.token_url != kClickUpTokenURL ||
        !e.default_scopes.empty() || !e.optional_scope_groups.empty() ||
        e.credential_header != "Authorization" || e.credential_scheme != "Bearer") {
      return Err("ClickUp OAuth protocol configuration is invalid");
    }
  } else if (key == "higgsfield") {
    // Higgsfield registers its client at run time, so the client id must be that literal text and
    // no secret file may be named.
    if (!e.use_pkce || !e.include_authorization_redirect_uri ||
        e.callback_verification != "none" || e.token_encoding != "form" || e.auth_style != "none" ||
        e.client_id != "dynamic-client-registration" || !e.client_secret_file.empty() ||
        e.authorization_url != kHiggsfieldAuthorizationURL ||
        e.token_url != kHiggsfieldTokenURL ||
        !ExactlyScopes(e.default_scopes, {"openid", "email", "offline_access"})) {
      return Err("Higgsfield OAuth protocol configuration is invalid");
    }
  } else if (key == "shopify") {
    // Shopify needs a managed install, HMAC-verified callbacks, a secret file and form bodies. An
    // "expiring" token parameter is refused before the scope catalog is checked.
    if (!e.managed_install || e.use_pkce || e.include_response_type || e.include_grant_type ||
        e.include_redirect_uri || !e.include_authorization_redirect_uri ||
        e.callback_verification != "shopify_hmac" || e.client_secret_file.empty() ||
        e.token_encoding != "form") {
      return Err("Shopify OAuth protocol configuration is invalid");
    }
    if (e.token_params.contains("expiring")) {
      return Err("Shopify expiring token mode is server-controlled");
    }
    return validateShopifyScopeCatalog(e);
  }
  return qor::Ok();
}

bool MatchShopifyScope(std::string_view s) {
  return OAuthCatalogPatterns().FullMatch(kShopifyScope, s);
}

// The path with redundant separators, "." and ".." removed.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Using "<=" lets the part after the last '/' be processed even when it is empty; i then steps
  // to size + 1 and the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

// Only IP literals are judged. A host name is never resolved, so a name that resolves to a private
// address passes. Besides loopback and private ranges, the unspecified and link-local addresses of
// both families are refused.
bool PrivateLiteral(std::string_view host) {
  const auto ip = qor::net::ParseIP(host);
  if (!ip) return false;
  if (qor::net::IsLoopback(*ip) || qor::net::IsPrivate(*ip)) return true;
  static const char* const kOther[] = {"0.0.0.0/32", "::/128", "169.254.0.0/16", "fe80::/10"};
  for (const char* prefix : kOther) {
    // The prefixes are constants, so the parse result is dereferenced without a check.
    if (qor::net::Contains(*qor::net::ParsePrefix(prefix), *ip)) return true;
  }
  return false;
}

}  // namespace

// Members absent from the JSON stay empty, so WithDefaults later supplies their standard names.
void DecodeJson(qor::json::ObjectReader& o, oauthResponseMapping& m) {
  o.Field("access_token", m.access_token);
  o.Field("refresh_token", m.refresh_token);
  o.Field("token_type", m.token_type);
  o.Field("expires_in", m.expires_in);
  o.Field("scope", m.scope);
  o.Field("external_id", m.external_id);
}

// Maps each catalog member onto the entry. RuntimeClientSecret has no member here, so the file can
// never set it, and absent booleans stay false.
void DecodeJson(qor::json::ObjectReader& o, oauthProviderConfig& e) {
  o.Field("provider", e.provider);
  o.Field("category", e.category);
  o.Field("client_id", e.client_id);
  o.Field("client_secret_file", e.client_secret_file);
  o.Field("authorization_url", e.authorization_url);
  o.Field("token_url", e.token_url);
  o.Field("auth_style", e.auth_style);
  o.Field("revocation_url", e.revocation_url);
  o.Field("revocation_auth_style", e.revocation_auth_style);
  o.Field("revocation_encoding", e.revocation_encoding);
  o.Field("managed_install", e.managed_install);
  o.Field("default_scopes", e.default_scopes);
  o.Field("optional_scope_groups", e.optional_scope_groups);
  o.Field("blocked_scopes", e.blocked_scopes);
  o.Field("authorization_params", e.authorization_params);
  o.Field("token_params", e.token_params);
  o.Field("use_pkce", e.use_pkce);
  o.Field("include_response_type", e.include_response_type);
  o.Field("include_authorization_redirect_uri", e.include_authorization_redirect_uri);
  o.Field("include_grant_type", e.include_grant_type);
  o.Field("include_redirect_uri", e.include_redirect_uri);
  o.Field("token_encoding", e.token_encoding);
  o.Field("callback_verification", e.callback_verification);
  o.Field("credential_header", e.credential_header);
  o.Field("credential_scheme", e.credential_scheme);
  o.Field("response_mapping", e.response_mapping);
}


// Works on a copy. A mapping with only access_token "token" yields "token" plus the five standard
// names.
oauthResponseMapping oauthResponseMapping::WithDefaults() const {
  oauthResponseMapping m = *this;
  auto fill = [](std::string& name, std::string_view fallback) {
    if (name.empty()) name = std::string(fallback);
  };
  fill(m.access_token, "access_token");
  fill(m.refresh_token, "refresh_token");
  fill(m.token_type, "token_type");
  fill(m.expires_in, "expires_in");
  fill(m.scope, "scope");
  fill(m.external_id, "external_id");
  return m;
}

Result<oauthProviderConfig> provider(std::string_view path, std::string_view name,
                                     std::string_view category) {
  auto content = ReadBounded(path, kMaxCatalogBytes);
  if (!content) {
    // A failed open, such as a missing file, reads as "unavailable". Read errors and oversize
    // files both read as "unreadable".
    if (content.error() == ReadFailure::kOpen) return Err("OAuth provider catalog is unavailable");
    return Err("OAuth provider catalog is unreadable");
  }
  oauthProviderDocument doc;
  // Unknown members are ignored, member names match case-insensitively with an exact match
  // preferred, and the last of a repeated member wins. A top-level null becomes an empty document,
  // which then finds no provider.
  qor::json::DecodeOptions options;
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  options.member_names = qor::json::MemberNames::kIgnoreCaseExactPreferred;
  options.repeated_members = qor::json::RepeatedMembers::kLastWins;
  options.top_level_null = qor::json::TopLevelNull::kEmptyRecord;
  Status decoded = qor::json::DecodeObject(*content, options, [&](qor::json::ObjectReader& o) {
    o.Field("providers", doc.Providers);
  });
  if (!decoded) return Err("OAuth provider catalog is invalid");

  // The duplicate check covers every entry, even after a match and across categories, so one
  // repeated key fails every lookup. The views in seen point into doc, which lives until the
  // function returns.
  std::set<std::string_view> seen;
  const oauthProviderConfig* selected = nullptr;
  for (const oauthProviderConfig& entry : doc.Providers) {
    if (!seen.insert(entry.provider).second) {
      return Err("OAuth provider catalog contains duplicates");
    }
    // The first match is kept. Entries other than the selected one are never validated, so an
    // invalid neighbour does not affect this lookup.
    if (selected == nullptr && entry.provider == name && entry.category == category) {
      selected = &entry;
    }
  }
  if (selected == nullptr) return Err("OAuth provider is not configured");
  // A blank client id and any broken rule give the same text, so the rule that failed is hidden.
  // validateOAuthProvider gives the exact text.
  if (OAuthCatalogBlank(selected->client_id) || !validateOAuthProvider(*selected)) {
    return Err("OAuth client id is unavailable");
  }
  // Returns a copy, because doc is destroyed when the function returns.
  return *selected;
}

// Generic rules run first in a fixed order, then ProviderRules; the text of the first broken rule
// is returned.
Status validateOAuthProvider(const oauthProviderConfig& e) {
  static constexpr std::string_view kStyles[] = {"client_secret_post", "client_secret_basic",
                                                 "none"};
  auto one_of = [](std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  // An empty auth_style is allowed, but token_encoding and callback_verification have no empty
  // option.
  if (!e.auth_style.empty() && !one_of(e.auth_style, {kStyles[0], kStyles[1], kStyles[2]})) {
    return Err("OAuth client authentication style is invalid");
  }
  if (!one_of(e.token_encoding, {"form", "json"})) return Err("OAuth token encoding is invalid");
  // Revocation is all or nothing. With an address, both style and encoding must be valid; without
  // one, both must be empty.
  if (!e.revocation_url.empty()) {
    if (!one_of(e.revocation_auth_style, {kStyles[0], kStyles[1], kStyles[2]})) {
      return Err("OAuth revocation authentication style is invalid");
    }
    if (!one_of(e.revocation_encoding, {"form", "json"})) {
      return Err("OAuth revocation encoding is invalid");
    }
    // A client secret file is required unless revocation uses no client authentication.
    if (e.revocation_auth_style != "none" && e.client_secret_file.empty()) {
      return Err("OAuth revocation client secret is unavailable");
    }
    // Checked against kSampleShop so that a "{tenant}" revocation address passes for shopify
    // entries; other providers fail on the placeholder.
    if (!controlledOAuthURL(e.revocation_url, e.provider, kSampleShop)) {
      return Err("OAuth revocation endpoint URL is invalid");
    }
  } else if (!e.revocation_auth_style.empty() || !e.revocation_encoding.empty()) {
    return Err("OAuth revocation configuration is incomplete");
  }
  if (!one_of(e.callback_verification, {"none", "shopify_hmac"})) {
    return Err("OAuth callback verification is invalid");
  }
  // Header names compare exactly, so "authorization" in lower case fails. An empty header is
  // allowed.
  if (!one_of(e.credential_header, {"", "Authorization", "X-API-Key", "X-Shopify-Access-Token"})) {
    return Err("OAuth credential header is invalid");
  }
  // An absent scheme is skipped. A present one, even an empty one, must be at most 32 bytes and a
  // single line.
  if (e.credential_scheme &&
      (e.credential_scheme->size() > 32 || OAuthCatalogHasLineBreak(*e.credential_scheme))) {
    return Err("OAuth credential scheme is invalid");
  }
  // Defaults are filled in before matching, so only names the catalog sets explicitly can fail.
  const oauthResponseMapping m = e.response_mapping.WithDefaults();
  for (const std::string* name : {&m.access_token, &m.refresh_token, &m.token_type, &m.expires_in,
                                  &m.scope, &m.external_id}) {
    if (!OAuthCatalogPatterns().FullMatch(kOAuthField, *name))
      return Err("OAuth response mapping is invalid");
  }
  return ProviderRules(e);
}

Status validateShopifyScopeCatalog(const oauthProviderConfig& e) {
  // One to 256 default scopes, and exactly one optional group.
  if (e.default_scopes.empty() || e.default_scopes.size() > 256 ||
      e.optional_scope_groups.size() != 1) {
    return Err("Shopify OAuth scope catalog is invalid");
  }
  // Defaults and group scopes share one set, so a scope listed in both counts as a duplicate.
  std::set<std::string_view> declared;
  for (const std::string& scope : e.default_scopes) {
    // Checked before the pattern, so any "write_" default gets this text rather than the generic
    // one.
    if (scope.starts_with("write_")) {
      return Err("Shopify first-review required scopes must remain read-only");
    }
    if (!MatchShopifyScope(scope)) return Err("Shopify OAuth scope catalog is invalid");
    if (!declared.insert(scope).second) return Err("Shopify OAuth scope catalog contains duplicates");
  }
  // The size check above guarantees exactly one group, so begin() is valid.
  const auto& [group, scopes] = *e.optional_scope_groups.begin();
  if (group != kShopifyFinancials || scopes.empty()) {
    return Err("Shopify OAuth scope catalog is invalid");
  }
  for (const std::string& scope : scopes) {
    if (!MatchShopifyScope(scope)) return Err("Shopify OAuth scope catalog is invalid");
    if (!declared.insert(scope).second) return Err("Shopify OAuth scope catalog contains duplicates");
  }
  // The combined distinct total is capped at 256 as well.
  if (declared.size() > 256) return Err("Shopify OAuth scope catalog contains too many scopes");
  // These two scopes are refused wherever they are declared, before the blocked list is examined.
  if (declared.contains("read_all_orders")) {
    return Err("Shopify read_all_orders is unavailable pending Partner approval");
  }
  if (declared.contains("write_themes")) {
    return Err("Shopify write_themes is unavailable pending Asset API exemption");
  }
  std::set<std::string_view> blocked;
  // Blocked scopes must be well formed, distinct and disjoint from the declared ones.
  for (const std::string& scope : e.blocked_scopes) {
    if (!MatchShopifyScope(scope)) return Err("Shopify blocked scope catalog is invalid");
    if (!blocked.insert(scope).second) {
      return Err("Shopify blocked scope catalog contains duplicates");
    }
    if (declared.contains(scope)) return Err("Shopify blocked scope is also declared");
  }
  // An empty blocked list fails here, because write_themes must always be listed.
  if (!blocked.contains("write_themes")) return Err("Shopify write_themes must remain blocked");
  return qor::Ok();
}

Result<std::string> controlledOAuthURL(std::string_view raw, std::string_view provider_key,
                                       std::string_view tenant) {
  std::string address(raw);
  constexpr std::string_view kPlaceholder = "{tenant}";
  // The placeholder is accepted only for shopify with a valid shop domain. Any other provider
  // using "{tenant}" fails even with a good tenant.
  if (address.find(kPlaceholder) != std::string::npos) {
    if (provider_key != "shopify" || !validShopifyTenant(tenant)) {
      return Err("OAuth tenant is invalid");
    }
    for (std::size_t at = address.find(kPlaceholder); at != std::string::npos;
         at = address.find(kPlaceholder, at + tenant.size())) {
      address.replace(at, kPlaceholder.size(), tenant);
    }
  }
  const auto u = config::ParseURL(address);
  // The fragment check runs on the substituted text, not on the parsed URL.
  if (!u || u->scheme != "https" || u->hostname.empty() || u->has_userinfo ||
      address.find('#') != std::string::npos) {
    return Err("OAuth endpoint URL is invalid");
  }
  if (PrivateLiteral(u->hostname)) return Err("OAuth endpoint cannot use a private address");
  return address;
}

Result<std::string> readOAuthSecret(std::string_view path) {
  // The path must already be in clean form: "//", "/./", "/../" or a trailing slash make CleanPath
  // differ, and these get the same text as a relative path.
  if (!path.starts_with('/') || CleanPath(path) != path) {
    return Err("OAuth client secret path must be absolute");
  }
  auto content = ReadBounded(path, kMaxSecretFileBytes);
  // Every read failure, including a file over 65536 bytes, maps to "unavailable".
  if (!content) return Err("OAuth client secret is unavailable");
  // Surrounding white space is trimmed, so "  s3cret \n" gives "s3cret". A line break that remains
  // after trimming means more than one line and fails.
  std::string secret(qor::text::TrimSpace(*content));
  if (secret.empty() || OAuthCatalogHasLineBreak(secret))
    return Err("OAuth client secret is invalid");
  return secret;
}

bool validShopifyTenant(std::string_view value) {
  // The 253-byte cap applies to the whole domain, suffix included.
  if (value.size() > 253 || !value.ends_with(kShopifyShopDomainSuffix)) return false;
  const std::string_view label = value.substr(0, value.size() - kShopifyShopDomainSuffix.size());
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  // Because '.' is not allowed, exactly one label precedes the suffix. For example,
  // "cool-store.myshopify.com" leaves "cool-store" (10 characters, accepted), while
  // "a.b.myshopify.com" and any upper-case letter fail.
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Names come out in std::map order and values in list order. An empty value list adds nothing.
// {"b":["2"],"a":["1","3"]} gives "a=1&a=3&b=2".
std::string FormEncode(const std::map<std::string, std::vector<std::string>>& params) {
  std::string out;
  for (const auto& [name, values] : params) {
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      qor::text::AppendQueryEscaped(out, name);
      out.push_back('=');
      qor::text::AppendQueryEscaped(out, value);
    }
  }
  return out;
}

}  // namespace keelhouse::operations
