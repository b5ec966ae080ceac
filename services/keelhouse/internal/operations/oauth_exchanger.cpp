// The token client of the exchanger: authorization addresses, code exchange, refresh,
// revocation and the reading of token responses.
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"

#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/client.hpp"
#include "libs/text/text.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/keelhouse/internal/operations/service.hpp"

namespace keelhouse::operations {
namespace {

using namespace std::chrono_literals;
using qor::Fail;
using Params = std::map<std::string, std::vector<std::string>>;

constexpr std::size_t kOAuthExchangerMaxCodeBytes = 16384;
// Response body cap of 1 MiB (1 << 20) for token and revocation calls. Token calls fail when a
// reply exceeds it, while revocation calls discard the excess.
constexpr int64_t kMaxBodyBytes = 1 << 20;
constexpr int64_t kMaxExpirySeconds = 31622400;  // 366 days
// Cap on the number of scopes accepted from a token response. It is applied both in the general
// decode and in the commerce-platform checks.
constexpr std::size_t kMaxScopes = 256;

// Every failure built here carries the internal kind and fixed wording, so provider response text
// never reaches the message.
std::unexpected<qor::Error> OAuthExchangerErr(std::string_view text) {
  return Fail(qor::ErrorKind::kInternal, std::string(text));
}
// True when CR or LF appears anywhere. It is used on ids, secrets, token schemes and account
// identifiers that may later go into headers or stored records.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Replaces any earlier values for the key with exactly one value. Later calls therefore override
// same-named values parsed from a query or supplied by config.
void Set(Params& p, std::string_view key, std::string value) {
  p[std::string(key)] = {std::move(value)};
}

bool IsShopify(std::string_view provider) { return provider == "shopify"; }

// The member as a string, or nullopt for another kind or an absent member.
std::optional<std::string_view> StringMember(const qor::json::Value& obj, std::string_view name) {
  const qor::json::Value* v = obj.Find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->string_value());
}

// Scope text with commas as blanks, split at runs of white space.
std::vector<std::string> SplitScopes(std::string_view text) {
  // Works on a copy because commas are rewritten to spaces. This lets "a,b c" split into three
  // scopes.
  std::string s(text);
  std::replace(s.begin(), s.end(), ',', ' ');
  std::vector<std::string> out;
  std::size_t i = 0;
  // Example: " read, write " becomes "  read  write " and yields {"read","write"}. Empty or
  // all-space input yields an empty vector.
  while (i < s.size()) {
    while (i < s.size() && qor::text::IsSpace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !qor::text::IsSpace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// HTTP Basic credentials with both halves form-encoded first (RFC 6749 section 2.3.1), so a
// ":" in the id or a "%" or "+" in the secret reaches the provider as written.
std::string BasicAuthorization(std::string_view id, std::string_view secret) {
  return qor::StrCat("Basic ", qor::crypto::Base64Std(qor::StrCat(qor::text::QueryEscape(id), ":",
                                                                  qor::text::QueryEscape(secret))));
}

// Pairs a request body with the Content-Type header value that matches its encoding.
struct EncodedBody {
  std::string content_type;
  std::string body;
};
EncodedBody EncodeParams(const Params& params, std::string_view encoding) {
  // Any encoding other than "json", including an empty one, falls back to form encoding.
  if (encoding != "json") return {"application/x-www-form-urlencoded", FormEncode(params)};
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  // JSON output keeps only the first value per key and writes an empty string for a key with no
  // values. Keys come out in map order.
  for (const auto& [name, values] : params) {
    w.Key(name).String(values.empty() ? std::string_view() : std::string_view(values.front()));
  }
  w.EndObject();
  return {"application/json", std::move(body)};
}

Result<qor::net::ClientResponse> Send(const Ctx& ctx, qor::net::Client* client,
                                      const qor::net::ClientRequest& request) {
  // Uses the injected client when there is one. Otherwise a one-off client with 15 second overall
  // and header timeouts is built for this single request.
  if (client != nullptr) return client->Do(ctx, request);
  qor::net::ClientOptions options;
  options.timeout = 15s;
  options.response_header_timeout = 15s;
  auto own = qor::net::Client::Create(std::move(options));
  if (!own) return Fail(own.error());
  return (*own)->Do(ctx, request);
}

// Error codes allowed into the commerce-platform error. Any other code read from a refusal is
// recorded as "unknown".
constexpr std::string_view kShopifyCodes[] = {
    "server_error",     "access_denied",        "invalid_grant",         "invalid_scope",
    "invalid_client",   "invalid_target",       "invalid_request",       "unauthorized_client",
    "invalid_subject_token", "unsupported_grant_type", "unsupported_token_type",
    "temporarily_unavailable"};

// Only the address of this constant matters: it is the payload key shared by
// MakeShopifyTokenEndpointError and AsShopifyTokenEndpointError.
const int kShopifyErrorKey = 0;

}  // namespace

// --- The commerce platform's refusal ----------------------------------------------------

std::string ShopifyTokenEndpointError::Text() const {
  // The text names the status and the filtered code only, never the response body.
  return qor::StrCat("Shopify token endpoint rejected the exchange (status ",
                     std::to_string(statusCode), ", code ", code, ")");
}

qor::Error MakeShopifyTokenEndpointError(ShopifyTokenEndpointError e, bool refresh) {
  std::string text = e.Text();
  // An invalid_grant during a refresh becomes ErrRefreshTokenRejected, so callers can tell that
  // the refresh token itself is dead. Every other refusal is internal.
  qor::Error err = refresh && e.code == "invalid_grant"
                       ? qor::Error(ErrRefreshTokenRejected, std::move(text))
                       : qor::Error(qor::ErrorKind::kInternal, std::move(text));
  // The structured refusal is attached as a shared payload under the address of kShopifyErrorKey.
  return qor::WithPayload(std::move(err), &kShopifyErrorKey,
                          std::make_shared<const ShopifyTokenEndpointError>(std::move(e)));
}

const ShopifyTokenEndpointError* AsShopifyTokenEndpointError(const qor::Error& err) {
  // Recovers the structure that MakeShopifyTokenEndpointError attached, found by the same key
  // address.
  return static_cast<const ShopifyTokenEndpointError*>(err.Payload(&kShopifyErrorKey));
}

// --- Entries ------------------------------------------------------------------------------

qor::Time FileOAuthExchanger::Now() const {
  // A function-local system clock is the fallback when no clock was injected, so expiry times can
  // be pinned by supplying a clock.
  static const qor::SystemClock system;
  return (clock != nullptr ? *clock : static_cast<const qor::Clock&>(system)).Now();
}

Result<oauthProviderConfig> FileOAuthExchanger::providerForState(const Ctx& ctx,
                                                                 const OAuthState& state) const {
  auto entry = provider(Path, state.provider, state.category);
  if (!entry) return Fail(entry.error());
  // Every provider key except this dynamically registered one uses its file entry unchanged.
  if (state.provider != "higgsfield") return entry;
  if (DynamicClients == nullptr)
    return OAuthExchangerErr("Higgsfield dynamic OAuth registration is unavailable");
  // The redirect URI stored in the state wins. DynamicRedirects is consulted only when that value
  // is blank after trimming.
  std::string redirect(qor::text::TrimSpace(state.provider_redirect_uri));
  if (redirect.empty()) {
    auto found = DynamicRedirects.find(state.provider);
    if (found != DynamicRedirects.end()) redirect = qor::text::TrimSpace(found->second);
  }
  if (redirect.empty()) return OAuthExchangerErr("Higgsfield OAuth redirect URI is unavailable");
  // The registered client is resolved for this exact redirect URI, so changing how the redirect is
  // chosen changes which registration is used.
  auto client = DynamicClients->ResolveOAuthClient(ctx, state.provider, redirect);
  if (!client) return Fail(client.error());
  // Blank or oversized ids, oversized secrets, and any line breaks are refused. Such values could
  // break a form body or a Basic header.
  if (qor::text::TrimSpace(client->ClientID).empty() || client->ClientID.size() > 1024 ||
      HasLineBreak(client->ClientID) || client->ClientSecret.size() > 16384 ||
      HasLineBreak(client->ClientSecret)) {
    return OAuthExchangerErr("Higgsfield dynamic OAuth registration is invalid");
  }
  entry->client_id = client->ClientID;
  // RuntimeClientSecret takes precedence over client_secret_file inside requestToken.
  entry->RuntimeClientSecret = client->ClientSecret;
  // A registered secret is posted in the body. With no secret, auth_style keeps the file's value.
  if (!client->ClientSecret.empty()) entry->auth_style = "client_secret_post";
  return entry;
}

Result<bool> FileOAuthExchanger::UsePKCE(const Ctx&, std::string_view provider_key,
                                         std::string_view category) {
  // Reads the file entry directly, without the dynamic-registration step that providerForState
  // adds.
  auto entry = provider(Path, provider_key, category);
  if (!entry) return Fail(entry.error());
  return entry->use_pkce;
}

// --- Authorization address ----------------------------------------------------------------

Result<std::string> FileOAuthExchanger::AuthorizationURL(const Ctx& ctx, const OAuthState& state,
                                                         std::string_view state_token,
                                                         std::string_view challenge) {
  auto entry = providerForState(ctx, state);
  if (!entry) return Fail(entry.error());
  auto address = controlledOAuthURL(entry->authorization_url, state.provider, state.tenant);
  if (!address) return Fail(address.error());

  std::string base = *address;
  Params params;
  // Query parameters already present in the configured URL are decoded, with plus read as space,
  // and carried over. For example, a base ending "auth?prompt=consent" keeps prompt=consent next
  // to the added fields.
  if (const std::size_t q = base.find('?'); q != std::string::npos) {
    const std::string query = base.substr(q + 1);
    base.resize(q);
    auto parsed = boost::urls::parse_query(query);
    if (!parsed) return OAuthExchangerErr("OAuth endpoint URL is invalid");
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    for (auto param : *parsed) {
      // A key with no "=" gets an empty value. Repeated keys keep every value unless a later Set
      // replaces them.
      params[param.key.decode(opt)].push_back(param.has_value ? param.value.decode(opt) : "");
    }
  }
  // Set after the carried-over query, so these fields replace any same-named values from the
  // configured URL.
  Set(params, "client_id", entry->client_id);
  if (entry->include_response_type) Set(params, "response_type", "code");
  if (entry->include_authorization_redirect_uri) {
    Set(params, "redirect_uri", state.provider_redirect_uri);
  }
  Set(params, "state", std::string(state_token));
  if (entry->use_pkce) {
    // The method is declared as S256, so the caller's challenge must be derived that way. A PKCE
    // provider with an empty challenge is refused rather than sent without one.
    if (challenge.empty()) return OAuthExchangerErr("OAuth PKCE challenge is missing");
    Set(params, "code_challenge", std::string(challenge));
    Set(params, "code_challenge_method", "S256");
  }
  if (IsShopify(state.provider)) {
    // The commerce platform is handled only as a managed installation. No scope parameter is ever
    // sent, and a state carrying requested scopes is refused.
    if (!entry->managed_install || !state.requested_scopes.empty()) {
      return OAuthExchangerErr(
          "Shopify managed installation cannot request scopes during token acquisition");
    }
  } else {
    // Requested scopes replace the defaults entirely rather than adding to them.
    const std::vector<std::string>& scopes =
        state.requested_scopes.empty() ? entry->default_scopes : state.requested_scopes;
    static constexpr std::string_view kReviewed[] = {"gmail", "higgsfield", "google_analytics",
                                                     "clickup"};
    // For these provider keys the list must equal the defaults as a set of distinct entries: same
    // size, each default present exactly once. Example: defaults {a,b} accept {b,a} but refuse {a}
    // and {a,b,c}.
    if (std::find(std::begin(kReviewed), std::end(kReviewed), state.provider) !=
        std::end(kReviewed)) {
      bool exact = scopes.size() == entry->default_scopes.size();
      for (const std::string& d : entry->default_scopes) {
        exact = exact && std::count(scopes.begin(), scopes.end(), d) == 1;
      }
      if (!exact)
        return OAuthExchangerErr(
            "OAuth request contains scopes outside the reviewed provider grant");
    }
    // Scopes are joined with single spaces. With none at all, the scope parameter is left out.
    if (!scopes.empty()) {
      std::string joined;
      for (const std::string& s : scopes) {
        if (!joined.empty()) joined.push_back(' ');
        joined += s;
      }
      Set(params, "scope", std::move(joined));
    }
  }
  // Config extras are applied last and can replace fields such as response_type. The checks below
  // stop them from replacing the fields that bind the request to this flow.
  for (const auto& [key, value] : entry->authorization_params) {
    if (state.provider == "google_analytics" && key == "scope") {
      return OAuthExchangerErr("Google Analytics OAuth scope is server-controlled");
    }
    if (key == "client_id" || key == "redirect_uri" || key == "state" || key == "code_challenge") {
      return OAuthExchangerErr("OAuth authorization parameters override a protected field");
    }
    Set(params, key, value);
  }
  // The query is rebuilt from params in one pass, so base keeps everything before the first "?".
  return qor::StrCat(base, "?", FormEncode(params));
}

// --- Code exchange and refresh ------------------------------------------------------------

Result<OAuthExchange> FileOAuthExchanger::Exchange(const Ctx& ctx, const OAuthState& state,
                                                   std::string_view code,
                                                   std::string_view verifier) {
  // Code checks run before the provider lookup, so a malformed code never triggers a dynamic
  // registration lookup.
  if (code.empty() || code.size() > kOAuthExchangerMaxCodeBytes || HasLineBreak(code)) {
    return OAuthExchangerErr("OAuth authorization code is invalid");
  }
  auto entry = providerForState(ctx, state);
  if (!entry) return Fail(entry.error());
  Params params;
  Set(params, "code", std::string(code));
  if (entry->include_grant_type) Set(params, "grant_type", "authorization_code");
  if (entry->include_redirect_uri) Set(params, "redirect_uri", state.provider_redirect_uri);
  if (entry->use_pkce) {
    if (verifier.empty()) return OAuthExchangerErr("OAuth PKCE verifier is missing");
    Set(params, "code_verifier", std::string(verifier));
  }
  const bool shopify = IsShopify(state.provider);
  // Asks the commerce platform for an expiring token, so that a refresh token and expiry come
  // back. The key is then shielded from config override below.
  if (shopify) Set(params, "expiring", "1");
  // Config cannot replace the fields that tie the code to this flow. For the post and none styles,
  // requestToken sets client_id and client_secret afterwards.
  for (const auto& [key, value] : entry->token_params) {
    if (key == "code" || key == "redirect_uri" || key == "code_verifier" || key == "grant_type" ||
        (shopify && key == "expiring")) {
      return OAuthExchangerErr("OAuth token parameters override a protected field");
    }
    Set(params, key, value);
  }
  auto response = requestToken(ctx, state, *entry, std::move(params), Grant::kCode);
  if (!response) return Fail(response.error());
  // The strict check reads the raw response before decoding. decodeOAuthTokenResponse tolerates a
  // missing expiry and falls back to the requested scopes, which this path must not accept. An
  // empty previous token means no rotation comparison.
  if (shopify) {
    if (Status st = validateShopifyExpiringTokenResponse(*entry, *response, ""); !st) {
      return Fail(st.error());
    }
  }
  auto decoded = decodeOAuthTokenResponse(state, *entry, *response, "", Now());
  if (!decoded) return Fail(decoded.error());
  if (shopify) {
    // The grant is checked again on the scopes exactly as decodeOAuthTokenResponse returns them.
    if (Status st = validateShopifyGrantedScopes(*entry, decoded->scopes); !st) {
      return Fail(st.error());
    }
  }
  return OAuthExchange{std::move(decoded->material), std::move(decoded->external_account_id),
                       std::move(decoded->scopes)};
}

Result<OAuthRefresh> FileOAuthExchanger::Refresh(const Ctx& ctx, const OAuthState& state,
                                                 const CredentialMaterial& current) {
  // Copy of the stored refresh token. It is both sent in the body and passed to the decoder as the
  // fallback when the reply carries no new refresh token.
  const std::string previous(current.refresh_token.view());
  if (!validateSecret(previous)) return OAuthExchangerErr("OAuth refresh token is invalid");
  auto entry = providerForState(ctx, state);
  if (!entry) return Fail(entry.error());
  Params params;
  Set(params, "grant_type", "refresh_token");
  Set(params, "refresh_token", previous);
  // Refresh shields more keys than Exchange: config may not inject a refresh token or client
  // credentials.
  for (const auto& [key, value] : entry->token_params) {
    if (key == "code" || key == "redirect_uri" || key == "code_verifier" || key == "grant_type" ||
        key == "refresh_token" || key == "client_id" || key == "client_secret") {
      return OAuthExchangerErr("OAuth token parameters override a protected field");
    }
    Set(params, key, value);
  }
  auto response = requestToken(ctx, state, *entry, std::move(params), Grant::kRefresh);
  if (!response) return Fail(response.error());
  const bool shopify = IsShopify(state.provider);
  if (shopify) {
    // Passing the previous token makes the check refuse a reply that hands back the same refresh
    // token.
    if (Status st = validateShopifyExpiringTokenResponse(*entry, *response, previous); !st) {
      return Fail(st.error());
    }
  }
  auto decoded = decodeOAuthTokenResponse(state, *entry, *response, previous, Now());
  if (!decoded) return Fail(decoded.error());
  if (shopify) {
    if (Status st = validateShopifyGrantedScopes(*entry, decoded->scopes); !st) {
      return Fail(st.error());
    }
  }
  return OAuthRefresh{std::move(decoded->material), std::move(decoded->scopes)};
}

Result<qor::json::Value> FileOAuthExchanger::requestToken(const Ctx& ctx, const OAuthState& state,
                                                          const oauthProviderConfig& entry,
                                                          Params params, Grant grant) const {
  // The token URL goes through controlledOAuthURL keyed by provider and tenant, as the
  // authorization URL does.
  auto address = controlledOAuthURL(entry.token_url, state.provider, state.tenant);
  if (!address) return Fail(address.error());
  std::string secret;
  // A dynamically registered secret beats the secret file. With neither, the secret stays empty.
  if (!entry.RuntimeClientSecret.empty()) {
    secret = entry.RuntimeClientSecret;
  } else if (!entry.client_secret_file.empty()) {
    auto read = readOAuthSecret(entry.client_secret_file);
    if (!read) return Fail(read.error());
    secret = std::move(*read);
  }
  // An empty style counts as client_secret_post, and "none" sends only the id.
  // "client_secret_basic" moves both values into the Authorization header. Any other value is
  // refused before a network call.
  const std::string& style = entry.auth_style;
  if (style == "none") {
    Set(params, "client_id", entry.client_id);
  } else if (style.empty() || style == "client_secret_post") {
    Set(params, "client_id", entry.client_id);
    // An empty secret is left out rather than sent as an empty field.
    if (!secret.empty()) Set(params, "client_secret", secret);
  } else if (style != "client_secret_basic") {
    return OAuthExchangerErr("OAuth client authentication style is invalid");
  }
  EncodedBody body = EncodeParams(params, entry.token_encoding);
  qor::net::ClientRequest request;
  request.method = "POST";
  request.url = std::move(*address);
  request.headers = {{"Content-Type", body.content_type}, {"Accept", "application/json"}};
  if (style == "client_secret_basic") {
    request.headers.push_back({"Authorization", BasicAuthorization(entry.client_id, secret)});
  }
  request.body = std::move(body.body);
  // kFail turns an oversized reply into an error rather than a truncated body that might still
  // parse.
  request.response_limit = qor::net::ResponseLimit{kMaxBodyBytes, qor::net::SizeRule::kFail};
  // The local secret copy is wiped once it sits in the body or header. The body itself is wiped
  // right after sending.
  qor::crypto::Wipe(secret);
  auto response = Send(ctx, Client, request);
  qor::crypto::Wipe(request.body);
  // Transport errors collapse into fixed messages, so no network detail reaches the caller. An
  // oversized reply is reported like a refusal.
  if (!response) {
    if (response.error().Is(qor::net::ErrResponseTooLarge)) {
      return OAuthExchangerErr("OAuth token endpoint rejected the exchange");
    }
    return OAuthExchangerErr("OAuth token exchange failed");
  }
  const int status = response->status();
  // Any 2xx reply must be a JSON object. With repeated members, the last one wins.
  if (status >= 200 && status <= 299) {
    auto parsed = qor::json::Parse(response->body, {.repeated_members =
                                                        qor::json::RepeatedMembers::kLastWins});
    if (!parsed || !parsed->is_object())
      return OAuthExchangerErr("OAuth token response is invalid");
    return std::move(*parsed);
  }
  // For a non-2xx status the body is read only for its "error" string. A non-JSON body or a
  // missing member leaves the code empty.
  std::string code;
  {
    auto parsed = qor::json::Parse(response->body, {.repeated_members =
                                                        qor::json::RepeatedMembers::kLastWins});
    if (parsed && parsed->is_object()) {
      if (auto e = StringMember(*parsed, "error")) code = std::string(*e);
    }
  }
  if (IsShopify(state.provider)) {
    ShopifyTokenEndpointError e;
    // A status outside 100 to 599 is stored as 0.
    e.statusCode = status >= 100 && status <= 599 ? status : 0;
    // Only listed codes are kept, so arbitrary provider text never lands in the error. An empty
    // code becomes "unknown".
    e.code = std::find(std::begin(kShopifyCodes), std::end(kShopifyCodes), code) !=
                     std::end(kShopifyCodes)
                 ? code
                 : "unknown";
    return std::unexpected(MakeShopifyTokenEndpointError(std::move(e), grant == Grant::kRefresh));
  }
  // For other providers, only a 400 with invalid_grant during a refresh counts as a rejected
  // refresh token. For example, a 401 with invalid_grant stays a generic refusal.
  if (grant == Grant::kRefresh && status == 400 && code == "invalid_grant") {
    return std::unexpected(
        qor::Error(ErrRefreshTokenRejected, "OAuth token endpoint rejected the exchange"));
  }
  return OAuthExchangerErr("OAuth token endpoint rejected the exchange");
}

// --- Token responses ----------------------------------------------------------------------

std::optional<int64_t> numericSeconds(const qor::json::Value& value) {
  // Numbers must be whole and non-negative: 3600 gives 3600, while 3600.5 and -1 give nullopt. The
  // 9.2e18 bound keeps the cast within int64_t.
  if (value.is_number()) {
    auto d = value.AsDouble();
    if (!d || *d < 0 || std::floor(*d) != *d || *d > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(*d);
  }
  if (value.is_string()) {
    // An "s" is appended before parsing, so the string "3600" is read as "3600s", i.e. 3600
    // seconds.
    auto duration = qor::timefmt::ParseDuration(qor::StrCat(value.string_value(), "s"));
    if (!duration) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(*duration).count();
  }
  return std::nullopt;
}

Result<DecodedTokenResponse> decodeOAuthTokenResponse(const OAuthState& state,
                                                      const oauthProviderConfig& entry,
                                                      const qor::json::Value& response,
                                                      std::string_view previous_refresh_token,
                                                      qor::Time now) {
  // Response member names come from the entry's mapping, with gaps filled by WithDefaults.
  const oauthResponseMapping names = entry.response_mapping.WithDefaults();
  DecodedTokenResponse out;
  CredentialMaterial& m = out.material;
  m.kind = std::string(kKindOAuth2Bearer);

  // A missing or non-string access token is treated as empty and handed to validateSecret.
  const std::string_view access = StringMember(response, names.access_token).value_or("");
  if (!validateSecret(access))
    return OAuthExchangerErr("OAuth token response contains an invalid credential");
  m.access_token = Secret(std::string(access));
  std::string_view refresh = StringMember(response, names.refresh_token).value_or("");
  // When no new refresh token arrives, the previous one is kept so a refresh does not drop it. On
  // a code exchange the previous token is empty.
  if (refresh.empty()) refresh = previous_refresh_token;
  if (!refresh.empty() && !validateSecret(refresh)) {
    return OAuthExchangerErr("OAuth token response contains an invalid credential");
  }
  m.refresh_token = Secret(std::string(refresh));

  std::string scheme(StringMember(response, names.token_type).value_or(""));
  // The scheme defaults to Bearer, and its size and line breaks are checked before any later
  // override.
  if (scheme.empty()) scheme = "Bearer";
  if (scheme.size() > 32 || HasLineBreak(scheme)) {
    return OAuthExchangerErr("OAuth token response contains an invalid token type");
  }
  // This provider key receives its token with no scheme word.
  if (state.provider == "postiz") scheme.clear();

  // An unreadable expiry, or one outside 1 to kMaxExpirySeconds, is ignored and leaves expires_at
  // unset rather than failing. Example: expires_in 3600 at time T gives T plus 3600 seconds, while
  // 0 leaves it unset.
  if (const qor::json::Value* expires = response.Find(names.expires_in)) {
    const auto seconds = numericSeconds(*expires);
    if (seconds && *seconds >= 1 && *seconds <= kMaxExpirySeconds) {
      m.expires_at = now + std::chrono::seconds(*seconds);
    }
  }

  const std::string_view scope_text = StringMember(response, names.scope).value_or("");
  std::vector<std::string> scopes;
  // Without a scope string, the reply is taken to grant what was asked: the requested scopes, or
  // else the defaults.
  if (!scope_text.empty()) {
    scopes = SplitScopes(scope_text);
  } else {
    scopes = state.requested_scopes.empty() ? entry.default_scopes : state.requested_scopes;
  }
  scopes = normalizedStrings(scopes);
  // This provider must end with exactly one scope, equal to kGoogleAnalyticsReadOnlyScope.
  if (state.provider == "google_analytics" &&
      (scopes.size() != 1 || scopes.front() != kGoogleAnalyticsReadOnlyScope)) {
    return OAuthExchangerErr("Google Analytics OAuth grant is not read-only");
  }
  if (scopes.size() > kMaxScopes)
    return OAuthExchangerErr("OAuth token response contains too many scopes");

  // The account id defaults to the tenant, and the commerce platform always keeps that default.
  // Other providers take the first non-empty string among the mapped name, account_id, shop and
  // external_id.
  std::string external = state.tenant;
  if (!IsShopify(state.provider)) {
    for (std::string_view name : {std::string_view(names.external_id), std::string_view("account_id"),
                                  std::string_view("shop"), std::string_view("external_id")}) {
      if (auto v = StringMember(response, name); v && !v->empty()) {
        external = std::string(*v);
        break;
      }
    }
  }
  if (external.size() > 1024 || HasLineBreak(external)) {
    return OAuthExchangerErr("OAuth token response contains an invalid account identifier");
  }

  // Header defaults to Authorization. A configured credential_scheme replaces the reply's scheme
  // even when it is empty. The commerce platform forces its own header and no scheme regardless of
  // config.
  m.header = entry.credential_header.empty() ? "Authorization" : entry.credential_header;
  if (entry.credential_scheme) scheme = *entry.credential_scheme;
  if (IsShopify(state.provider)) {
    m.header = "X-Shopify-Access-Token";
    scheme.clear();
  }
  m.scheme = std::move(scheme);
  m.scopes = scopes;
  out.external_account_id = std::move(external);
  out.scopes = std::move(scopes);
  return out;
}

Status validateShopifyExpiringTokenResponse(const oauthProviderConfig& entry,
                                            const qor::json::Value& response,
                                            std::string_view previous_refresh_token) {
  // Unlike the general decode, every field here is required: string access and refresh tokens, an
  // in-range expiry and a non-blank scope string.
  const oauthResponseMapping names = entry.response_mapping.WithDefaults();
  const auto access = StringMember(response, names.access_token);
  if (!access || !validateSecret(*access)) {
    return OAuthExchangerErr("Shopify token response contains an invalid access token");
  }
  const auto refresh = StringMember(response, names.refresh_token);
  if (!refresh || !validateSecret(*refresh)) {
    return OAuthExchangerErr("Shopify token response contains an invalid refresh token");
  }
  // Rotation check, applied only when a previous refresh token was given.
  if (!previous_refresh_token.empty() && *refresh == previous_refresh_token) {
    return OAuthExchangerErr("Shopify token response did not rotate the refresh token");
  }
  const qor::json::Value* expires = response.Find(names.expires_in);
  const auto seconds = expires != nullptr ? numericSeconds(*expires) : std::nullopt;
  if (!seconds || *seconds < 1 || *seconds > kMaxExpirySeconds) {
    return OAuthExchangerErr("Shopify token response contains an invalid access token expiry");
  }
  const auto scope = StringMember(response, names.scope);
  if (!scope || qor::text::TrimSpace(*scope).empty()) {
    return OAuthExchangerErr("Shopify token response contains invalid scopes");
  }
  const std::vector<std::string> scopes = SplitScopes(*scope);
  if (scopes.empty() || scopes.size() > kMaxScopes) {
    return OAuthExchangerErr("Shopify token response contains invalid scopes");
  }
  // The raw split scopes are checked, so a scope repeated in the reply string is refused at this
  // point.
  return validateShopifyGrantedScopes(entry, scopes);
}

Status validateShopifyGrantedScopes(const oauthProviderConfig& entry,
                                    const std::vector<std::string>& granted) {
  // Allowed means the defaults plus every optional group's scopes. Required means the defaults
  // alone.
  std::set<std::string, std::less<>> allowed(entry.default_scopes.begin(),
                                             entry.default_scopes.end());
  for (const auto& [group, scopes] : entry.optional_scope_groups) {
    allowed.insert(scopes.begin(), scopes.end());
  }
  std::set<std::string, std::less<>> required(entry.default_scopes.begin(),
                                              entry.default_scopes.end());
  std::set<std::string_view> seen;
  for (const std::string& scope : granted) {
    if (!seen.insert(scope).second)
      return OAuthExchangerErr("Shopify token response contains duplicate scopes");
    if (!allowed.contains(scope))
      return OAuthExchangerErr("Shopify token response contains an undeclared scope");
    required.erase(scope);
    // A write_ scope also satisfies its read_ counterpart. Example: with defaults {read_orders}
    // and write_orders allowed, a grant of {write_orders} passes.
    if (scope.starts_with("write_")) required.erase(qor::StrCat("read_", scope.substr(6)));
  }
  // Any default still uncovered after the loop refuses the grant.
  if (!required.empty()) return OAuthExchangerErr("Shopify token response omits a required scope");
  return qor::Ok();
}

// --- Revocation ---------------------------------------------------------------------------

Result<bool> FileOAuthExchanger::RevokeCredential(const Ctx& ctx, const Connection& connection,
                                                  const CredentialMaterial& credential) {
  // Uses the file entry directly, with no dynamic-registration step.
  auto entry = provider(Path, connection.provider, connection.category);
  if (!entry) return Fail(entry.error());
  // false means no revocation endpoint is configured, not a failure.
  if (entry->revocation_url.empty()) return false;
  if (credential.kind != kKindOAuth2Bearer || !validateSecret(credential.access_token.view())) {
    return OAuthExchangerErr("OAuth revocation credential is invalid");
  }
  // The address is keyed by the connection's external account id rather than a tenant.
  auto address =
      controlledOAuthURL(entry->revocation_url, connection.provider, connection.external_account_id);
  if (!address) return Fail(address.error());
  std::string secret;
  // The secret file is read for every revocation style except "none".
  if (entry->revocation_auth_style != "none") {
    auto read = readOAuthSecret(entry->client_secret_file);
    if (!read) return Fail(read.error());
    secret = std::move(*read);
  }
  // The refresh token is revoked first. If that fails, the access token is not attempted and the
  // error is returned.
  if (!credential.refresh_token.empty()) {
    if (!validateSecret(credential.refresh_token.view())) {
      return OAuthExchangerErr("OAuth revocation credential is invalid");
    }
    if (Status st = revokeOAuthToken(ctx, *entry, *address, secret,
                                     credential.refresh_token.view(), "refresh_token");
        !st) {
      qor::crypto::Wipe(secret);
      return Fail(st.error());
    }
  }
  Status st = revokeOAuthToken(ctx, *entry, *address, secret, credential.access_token.view(),
                               "access_token");
  qor::crypto::Wipe(secret);
  if (!st) return Fail(st.error());
  return true;
}

Status FileOAuthExchanger::revokeOAuthToken(const Ctx& ctx, const oauthProviderConfig& entry,
                                            std::string_view address,
                                            std::string_view client_secret,
                                            std::string_view token,
                                            std::string_view token_type) const {
  Params params;
  Set(params, "token", std::string(token));
  Set(params, "token_type_hint", std::string(token_type));
  // Unlike requestToken, an empty style is refused here. The post style sends client_secret even
  // when it is empty.
  const std::string& style = entry.revocation_auth_style;
  if (style == "client_secret_post") {
    Set(params, "client_id", entry.client_id);
    Set(params, "client_secret", std::string(client_secret));
  } else if (style == "none") {
    Set(params, "client_id", entry.client_id);
  } else if (style != "client_secret_basic") {
    return OAuthExchangerErr("OAuth revocation authentication style is invalid");
  }
  EncodedBody body = EncodeParams(params, entry.revocation_encoding);
  qor::net::ClientRequest request;
  request.method = "POST";
  request.url = std::string(address);
  request.headers = {{"Content-Type", body.content_type}, {"Accept", "application/json"}};
  if (style == "client_secret_basic") {
    request.headers.push_back({"Authorization", BasicAuthorization(entry.client_id, client_secret)});
  }
  request.body = std::move(body.body);
  // kDiscard drops an oversized reply body instead of failing, since only the status is used.
  request.response_limit = qor::net::ResponseLimit{kMaxBodyBytes, qor::net::SizeRule::kDiscard};
  auto response = Send(ctx, Client, request);
  qor::crypto::Wipe(request.body);
  if (!response) return OAuthExchangerErr("OAuth credential revocation failed");
  // Any 2xx status counts as success, and the reply body is never read.
  if (response->status() < 200 || response->status() > 299) {
    return OAuthExchangerErr("OAuth credential revocation was rejected");
  }
  return qor::Ok();
}

}  // namespace keelhouse::operations
