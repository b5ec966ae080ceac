// The connector OAuth routes: the start for a pending installation and the provider's public
// callback, with the parsing of the callback and the return address built for the browser; the
// commerce install's browser steps (hand-off, launch, callback) and the desktop user's claim.
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include <boost/url/url.hpp>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/connector_oauth.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/tidewire.hpp"
#include "services/keelhouse/internal/nativeauth/service.hpp"
#include "services/keelhouse/internal/operations/oauth_catalog.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace keelhouse::httpapi {
namespace {

using qor::Fail;
using Params = std::map<std::string, std::vector<std::string>>;

// Either CR or LF anywhere in the text counts as a line break.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Every validation failure in this file is a kInvalidArgument error carrying the given text.
std::unexpected<qor::Error> Invalid(std::string_view text) {
  return Fail(qor::ErrorKind::kInvalidArgument, std::string(text));
}

// Every parameter of a query with its values in received order ("+" read as a blank).
Params QueryParameters(std::string_view raw) {
  // Unlike a single-value map, repeated keys keep every value, so the callback parser can reject
  // duplicates by their count.
  Params out;
  if (raw.empty()) return out;
  // Boost reads a view's last value up to the end of the underlying text: parse a copy.
  const std::string text(raw);
  auto parsed = boost::urls::parse_query(text);
  // A query that does not parse yields no parameters; the callback parser then fails on the
  // missing state.
  if (!parsed) return out;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  for (auto param : *parsed) {
    out[param.key.decode(opt)].push_back(param.has_value ? param.value.decode(opt) : "");
  }
  return out;
}

qor::net::Response NoStore(qor::net::Response res) {
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

// A 303 makes the browser follow the Location with GET. Every such redirect is also marked
// no-store.
qor::net::Response SeeOther(std::string location) {
  qor::net::Response res;
  res.status = 303;
  res.headers.Set("Location", location);
  return NoStore(std::move(res));
}

// The __Host- prefix makes browsers accept these cookies only with Secure, Path=/ and no Domain,
// all of which InstallCookie supplies.
constexpr std::string_view kNonceCookie = "__Host-qor_shopify_oauth_nonce";
constexpr std::string_view kClaimCookie = "__Host-qor_shopify_install";
constexpr std::string_view kIntentCookie = "__Host-qor_shopify_install_intent";
// On the commerce callback, a state with this prefix belongs to the managed install flow rather
// than the generic connector flow.
constexpr std::string_view kInstallStatePrefix = "qor_sis_";

// The attributes every cookie of the commerce install carries.
std::string InstallCookie(std::string_view name, std::string_view value, int64_t max_age) {
  // SameSite=Lax lets the cookie travel on the top-level GET navigation back from the provider.
  return qor::StrCat(name, "=", value, "; Path=/; Max-Age=", max_age,
                     "; HttpOnly; Secure; SameSite=Lax");
}
void SetCookie(qor::net::Response& res, std::string_view name, std::string_view value,
               int64_t max_age) {
  res.headers.Add("Set-Cookie", InstallCookie(name, value, max_age));
}
// An empty value with Max-Age=0 tells the browser to drop the cookie.
void ClearCookie(qor::net::Response& res, std::string_view name) {
  res.headers.Add("Set-Cookie", InstallCookie(name, "", 0));
}

// Whole seconds from now until the deadline, truncated.
int64_t SecondsUntil(qor::Time now, qor::Time deadline) {
  // A deadline 90.9 s away gives 90. A deadline already passed gives zero or a negative count,
  // which callers treat as expired.
  return std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
}

std::string_view WithoutTrailingSlash(std::string_view s) {
  s = qor::text::TrimSpace(s);
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> exactOAuthQueryValue(const Params& values, std::string_view key,
                                         std::size_t bound) {
  // A missing key and a repeated key both fail with the cardinality error.
  auto found = values.find(std::string(key));
  if (found == values.end() || found->second.size() != 1) {
    return Invalid("OAuth query parameter has invalid cardinality");
  }
  const std::string& value = found->second.front();
  // The blank check uses the trimmed text, but the bound counts the untrimmed bytes and the
  // returned value keeps its blanks. For example, " x " with a bound of 2 fails on length 3.
  if (qor::text::TrimSpace(value).empty() || value.size() > bound || HasLineBreak(value)) {
    return Invalid("OAuth query parameter is invalid");
  }
  return value;
}

Result<PublicOAuthCallbackQuery> parsePublicOAuthCallback(const Params& values) {
  PublicOAuthCallbackQuery q;
  // State and code may run to 16384 bytes, error only to 256. Each failure replaces the generic
  // text with a field-specific detail.
  auto state = exactOAuthQueryValue(values, "state", 16384);
  if (!state) return Invalid("state must be supplied exactly once");
  q.state = std::move(*state);
  const bool has_code = values.contains("code");
  const bool has_error = values.contains("error");
  // Presence is tested on keys alone, so "code=" with an empty value still counts as a code.
  if (has_code == has_error) return Invalid("supply exactly one of code or error");
  if (has_code) {
    auto code = exactOAuthQueryValue(values, "code", 16384);
    if (!code) return Invalid("code must be supplied exactly once");
    q.code = std::move(*code);
  } else {
    auto error = exactOAuthQueryValue(values, "error", 256);
    if (!error) return Invalid("error must be supplied exactly once");
    q.error = std::move(*error);
  }
  return q;
}

Result<std::string> oauthReturnWithStatus(std::string_view return_url, std::string_view key,
                                          std::string_view value) {
  // Only an address with a scheme is accepted; a relative reference parses but is refused.
  auto parsed = boost::urls::parse_uri_reference(return_url);
  if (!parsed || !parsed->has_scheme() || qor::text::TrimSpace(key).empty() ||
      HasLineBreak(key) || HasLineBreak(value)) {
    return Invalid("OAuth return URL is invalid");
  }
  // The fragment is split off first, so a "?" inside it is not taken as the start of the query.
  std::string_view head = return_url;
  std::string_view fragment;
  if (const std::size_t hash = head.find('#'); hash != std::string_view::npos) {
    fragment = head.substr(hash);
    head = head.substr(0, hash);
  }
  std::string_view query;
  if (const std::size_t q = head.find('?'); q != std::string_view::npos) {
    query = head.substr(q + 1);
    head = head.substr(0, q);
  }
  Params params = QueryParameters(query);
  params[std::string(key)] = {std::string(value)};
  return qor::StrCat(head, "?", operations::FormEncode(params), fragment);
}

Result<std::string> oauthSuccessReturn(std::string_view return_url, std::string_view provider_key,
                                       std::string_view connection_id) {
  // A blank provider key or connection id is refused before any address is parsed.
  if (qor::text::TrimSpace(provider_key).empty() || qor::text::TrimSpace(connection_id).empty()) {
    return Invalid("OAuth success identity is invalid");
  }
  // Two passes: connected first, then connection_id on the result, each re-sorting the query.
  auto with_provider = oauthReturnWithStatus(return_url, "connected", provider_key);
  if (!with_provider) return with_provider;
  return oauthReturnWithStatus(*with_provider, "connection_id", connection_id);
}

void Server::RegisterConnectorOAuthRoutes(qor::net::Mux& root) {
  Add(root, "GET /api/v1/oauth/{provider}/callback",
      [this](qor::net::Request& r) { return PublicOAuthCallback(r); });
  Add(
      root, "POST /api/v1/oauth/{provider}/handoff",
      [this](qor::net::Request& r) { return PublicOAuthHandoff(r); }, true);
  // NoStore wraps the whole launch result here, so every answer of PublicOAuthLaunch gets no-store
  // without setting it itself.
  Add(root, "POST /api/v1/oauth/{provider}/launch",
      [this](qor::net::Request& r) { return NoStore(PublicOAuthLaunch(r)); }, true);
}

void Server::RegisterBoundOAuthRoutes(qor::net::Mux& p) {
  // The completion is wrapped for mutation-attempt auditing before the claim handler runs.
  Add(p, "POST /api/v1/oauth/{provider}/complete",
      AuditMutationAttempt([this](qor::net::Request& r) { return CompleteBoundOAuth(r); }), true);
}

bool Server::allowedBrowserOrigin(std::string_view origin) const {
  // Both sides are compared after trimming blanks and one trailing slash. A missing or blank
  // Origin never matches.
  const std::string_view wanted = WithoutTrailingSlash(origin);
  if (wanted.empty()) return false;
  for (const std::string& allowed : config_.allowed_origins) {
    if (WithoutTrailingSlash(allowed) == wanted) return true;
  }
  return false;
}

Result<std::string> Server::shopifyInstallReturnURL() const {
  // The first configured origin that yields a usable completion address wins; later origins are
  // tried only when earlier ones are skipped.
  for (const std::string& allowed : config_.allowed_origins) {
    const std::string candidate =
        qor::StrCat(WithoutTrailingSlash(allowed), "/connect/oauth?provider=shopify&phase=complete");
    auto parsed = boost::urls::parse_uri(candidate);
    if (!parsed) continue;
    boost::urls::url u(*parsed);
    const std::string scheme(u.scheme());
    // Plain http is allowed only in local development and only for a local development host name.
    const bool local_http = scheme == "http" && config_.local_development &&
                            IsLocalDevelopmentHostname(u.encoded_host());
    if ((scheme != "https" && !local_http) || u.encoded_host().empty() || u.has_userinfo() ||
        u.has_fragment()) {
      continue;
    }
    auto first = [&](std::string_view key) {
      auto it = u.params().find(key);
      return it == u.params().end() ? std::string() : std::string((*it).value);
    };
    if (first("provider") != "shopify" || first("phase") != "complete") continue;
    // Boost's normalize puts the address into a canonical form before it is returned.
    u.normalize();
    return std::string(u.buffer());
  }
  return qor::Fail(qor::ErrorKind::kInternal, "Shopify install return URL is not configured");
}

Result<qor::net::Request> Server::nativeOAuthRequest(const qor::net::Request& req) const {
  // Both the bridge cookie and a configured binder are needed; if either is missing, the answer is
  // unauthenticated.
  auto cookie = nativeauth::RequestCookie(req, nativeauth::kBridgeCookie);
  if (!cookie || native_oauth_binder_ == nullptr) return qor::Fail(domain::ErrUnauthenticated);
  auto session = native_oauth_binder_->ValidateOAuthBridge(req.ctx, *cookie);
  if (!session) return qor::Fail(session.error());
  // The request is copied and only its context is replaced. The new context carries the validated
  // session and the SHA-256 of the cookie value.
  qor::net::Request out = req;
  out.ctx = store::WithNativeOAuthBridge(req.ctx, *session, qor::crypto::Sha256(*cookie));
  return out;
}

qor::net::Response Server::PublicOAuthHandoff(qor::net::Request& req) {
  // The Origin check runs before the provider path or the body is looked at.
  if (!allowedBrowserOrigin(req.headers.Get("Origin").value_or(""))) {
    return NoStore(WriteProblem(req, 403, "origin-not-allowed", "Origin not allowed",
                                "Open the OAuth handoff from QOR."));
  }
  if (qor::text::TrimSpace(req.PathValue("provider")) != "shopify") {
    return NoStore(WriteDomainError(req, domain::ErrNotFound));
  }
  std::string continuation;
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("continuationToken", continuation);
      })) {
    return NoStore(std::move(*bad));
  }
  // The continuation is passed as received here but trimmed when the binder consumes it below.
  auto start = operations_->AcceptShopifyInstallIntent(req.ctx, continuation);
  if (!start) return NoStore(Fail(req, start.error()));
  // The intent cookie's lifetime follows the intent's expiry. A non-positive lifetime or an empty
  // intent token answers not found instead of setting a useless cookie.
  const int64_t lifetime = SecondsUntil(Now(), start->ExpiresAt);
  if (lifetime <= 0 || start->ShopifyIntentToken.empty()) {
    return NoStore(WriteDomainError(req, domain::ErrNotFound));
  }
  if (native_oauth_binder_ == nullptr) {
    return NoStore(WriteDomainError(req, domain::ErrUnauthenticated));
  }
  // The bridge is consumed only after the intent was accepted, so a refused intent leaves the
  // continuation unconsumed.
  auto bridge =
      native_oauth_binder_->ConsumeOAuthContinuation(req.ctx, qor::text::TrimSpace(continuation));
  if (!bridge) return NoStore(Fail(req, bridge.error()));
  // The bridge cookie takes its own lifetime from the bridge expiry; less than one whole second
  // left counts as expired.
  const int64_t bridge_lifetime = SecondsUntil(Now(), bridge->second);
  if (bridge_lifetime < 1) return NoStore(WriteDomainError(req, domain::ErrExpired));
  // The binding token travels in its cookie only: the JSON form never carries it.
  std::string body;
  qor::json::Writer w(body);
  operations::WriteJson(w, *start);
  qor::net::Response res = NoStore(WriteJson(200, std::move(body)));
  // Both cookies are set only on this success path; every earlier failure sets none.
  SetCookie(res, nativeauth::kBridgeCookie, bridge->first, bridge_lifetime);
  SetCookie(res, kIntentCookie, start->ShopifyIntentToken, lifetime);
  return res;
}

qor::net::Response Server::CompleteBoundOAuth(qor::net::Request& req) {
  if (qor::text::TrimSpace(req.PathValue("provider")) != "shopify") {
    return NoStore(WriteDomainError(req, domain::ErrNotFound));
  }
  // The body must decode as JSON within the limit, though no field is read from it.
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [](qor::json::ObjectReader&) {})) {
    return NoStore(std::move(*bad));
  }
  // Without the claim cookie set by the install callback, there is nothing to claim.
  const std::optional<std::string> claim = nativeauth::RequestCookie(req, kClaimCookie);
  if (!claim) return NoStore(WriteDomainError(req, domain::ErrNotFound));
  auto bridged = nativeOAuthRequest(req);
  if (!bridged) return NoStore(Fail(req, bridged.error()));
  // The principal is read from the bridged request, so it is the bridge session's user.
  const std::optional<domain::Principal> principal = CollaborationPrincipal(*bridged);
  if (!principal) return NoStore(WriteDomainError(req, domain::ErrUnauthenticated));
  auto completed = operations_->ClaimBoundShopifyInstall(bridged->ctx, principal->user_id, *claim);
  if (!completed) return NoStore(Fail(req, completed.error()));
  auto location = oauthSuccessReturn(completed->ReturnTo, "shopify", completed->ConnectionID);
  if (!location) {
    // A return address that cannot be rebuilt is reported as an internal error, not as the
    // caller's invalid argument.
    return NoStore(Fail(req, qor::Error(qor::ErrorKind::kInternal, location.error().Message())));
  }
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("connectionId").String(completed->ConnectionID);
  w.Key("redirectTo").String(*location).EndObject();
  qor::net::Response res = NoStore(WriteJson(201, std::move(body)));
  // The bridge is closed only after the claim succeeded. Without a bridge cookie the close step is
  // skipped and both cookies are still cleared.
  if (const std::optional<std::string> bridge =
          nativeauth::RequestCookie(req, nativeauth::kBridgeCookie)) {
    if (qor::Status closed = native_oauth_binder_->CloseOAuthBridge(req.ctx, *bridge); !closed) {
      // The connection stands; the claim cookie goes all the same, the bridge cookie stays.
      qor::net::Response failed = NoStore(Fail(req, closed.error()));
      ClearCookie(failed, kClaimCookie);
      return failed;
    }
  }
  ClearCookie(res, kClaimCookie);
  ClearCookie(res, nativeauth::kBridgeCookie);
  return res;
}

qor::net::Response Server::PublicOAuthLaunch(qor::net::Request& req) {
  if (!allowedBrowserOrigin(req.headers.Get("Origin").value_or(""))) {
    return WriteProblem(req, 403, "origin-not-allowed", "Origin not allowed",
                        "Open the OAuth launch from QOR.");
  }
  if (qor::text::TrimSpace(req.PathValue("provider")) != "shopify") {
    return WriteDomainError(req, domain::ErrNotFound);
  }
  operations::ShopifyLaunch launch;
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("parameters", launch.parameters);
      })) {
    return std::move(*bad);
  }
  // A missing intent cookie passes an empty token to the install start.
  launch.install_intent_token = nativeauth::RequestCookie(req, kIntentCookie).value_or("");
  auto bridged = nativeOAuthRequest(req);
  if (!bridged) return Fail(req, bridged.error());
  auto start = operations_->BeginShopifyInstall(bridged->ctx, launch);
  if (!start) {
    // A conflict maps to a dedicated 409 problem; every other failure goes through Fail.
    if (start.error().Is(domain::ErrConflict)) {
      return WriteProblem(req, 409, "oauth-install-unavailable", "Provider installation unavailable",
                          "The provider account is already connected or another installation is "
                          "in progress.");
    }
    return Fail(req, start.error());
  }
  const int64_t lifetime = SecondsUntil(Now(), start->ExpiresAt);
  // Same guard as the handoff: the nonce cookie is set only with a positive lifetime and a
  // non-empty nonce.
  if (lifetime <= 0 || start->BrowserNonce.empty()) return WriteDomainError(req, domain::ErrNotFound);
  std::string body;
  qor::json::Writer w(body);
  operations::WriteJson(w, *start);
  qor::net::Response res = WriteJson(201, std::move(body));
  // The intent cookie is used once: it is cleared as the install begins and replaced by the nonce
  // cookie that the callback reads.
  ClearCookie(res, kIntentCookie);
  SetCookie(res, kNonceCookie, start->BrowserNonce, lifetime);
  return res;
}

qor::net::Response Server::PublicShopifyInstallCallback(qor::net::Request& req,
                                                        const PublicOAuthCallbackQuery& query,
                                                        const Params& values) {
  auto bridged = nativeOAuthRequest(req);
  if (!bridged) return Fail(req, bridged.error());
  // Both outcomes redirect to the address derived from the server's allowed origins, never to one
  // taken from the request.
  auto return_url = shopifyInstallReturnURL();
  if (!return_url) return Fail(req, return_url.error());
  const std::string nonce = nativeauth::RequestCookie(req, kNonceCookie).value_or("");
  // A missing or blank nonce cookie answers not found before the operations layer is called.
  if (qor::text::TrimSpace(nonce).empty()) return WriteDomainError(req, domain::ErrNotFound);
  operations::OAuthCallback callback;
  callback.state_token = query.state;
  callback.shopify_browser_nonce = nonce;
  // All decoded query parameters, repeated keys included, are handed to the operation.
  callback.parameters = values;
  if (!query.error.empty()) {
    // The pending install is cancelled first. If that fails, no redirect is sent and the cookies
    // stay.
    if (qor::Status s = operations_->CancelShopifyInstall(bridged->ctx, callback); !s) {
      return Fail(req, s.error());
    }
    // For example, " ACCESS_DENIED " folds to "access_denied" and counts as cancelled; any other
    // error text gives provider_error.
    const std::string folded = qor::text::ToLowerAscii(qor::text::TrimSpace(query.error));
    const bool cancelled = folded == "access_denied" || folded == "user_cancelled";
    auto location = oauthReturnWithStatus(*return_url, "connection_error",
                                          cancelled ? "cancelled" : "provider_error");
    if (!location) return Fail(req, qor::Error(qor::ErrorKind::kInternal, location.error().Message()));
    qor::net::Response res = SeeOther(std::move(*location));
    ClearCookie(res, kNonceCookie);
    ClearCookie(res, kClaimCookie);
    return res;
  }
  callback.code = query.code;
  auto claim = operations_->CompleteShopifyInstall(bridged->ctx, callback);
  if (!claim) return Fail(req, claim.error());
  // The claim cookie's lifetime follows the claim's expiry; a claim already expired answers not
  // found.
  const int64_t lifetime = SecondsUntil(Now(), claim->ExpiresAt);
  if (lifetime <= 0) return WriteDomainError(req, domain::ErrNotFound);
  // The redirect carries no connection details; the claim cookie carries the outcome to the later
  // completion call.
  qor::net::Response res = SeeOther(std::move(*return_url));
  ClearCookie(res, kNonceCookie);
  SetCookie(res, kClaimCookie, claim->ClaimToken, lifetime);
  return res;
}

qor::net::Response Server::CollaborationStartConnectorOAuth(qor::net::Request& req) {
  // A missing collaboration or operations service answers 503 before the body is read.
  if (collaboration_ == nullptr || operations_ == nullptr) {
    return WriteProblem(req, 503, "connector-oauth-unavailable", "Connector OAuth unavailable",
                        "Connector OAuth is temporarily unavailable.");
  }
  std::string return_to;
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("returnTo", return_to);
      })) {
    return std::move(*bad);
  }
  const std::optional<domain::Principal> principal = CollaborationPrincipal(req);
  if (!principal) return WriteDomainError(req, domain::ErrUnauthenticated);
  const std::string workspace_id(req.PathValue("workspaceID"));
  auto target = collaboration_->ConnectorOAuthTarget(req.ctx, *principal, workspace_id,
                                                     req.PathValue("installationID"));
  if (!target) return CollaborationFail(req, target.error());
  // returnTo is trimmed before it reaches the operation.
  auto start = operations_->StartConnectorOAuth(req.ctx, workspace_id, principal->user_id,
                                                target->id, target->provider,
                                                target->display_name,
                                                qor::text::TrimSpace(return_to));
  if (!start) return Fail(req, start.error());
  // A continuation token is bound to the principal only when the start produced one and a binder
  // is configured. A failed binding answers unauthenticated.
  if (!start->ContinuationToken.empty() && native_oauth_binder_ != nullptr) {
    if (qor::Status bound = native_oauth_binder_->BindOAuthContinuation(
            req.ctx, *principal, start->ContinuationToken, start->ExpiresAt);
        !bound) {
      return WriteDomainError(req, domain::ErrUnauthenticated);
    }
  }
  std::string body;
  qor::json::Writer w(body);
  operations::WriteJson(w, *start);
  return NoStore(WriteJson(201, std::move(body)));
}

qor::net::Response Server::PublicOAuthCallback(qor::net::Request& req) {
  // Repeated parameters keep all their values, so a duplicate fails parsing with 422.
  const Params values = QueryParameters(req.raw_query);
  auto query = parsePublicOAuthCallback(values);
  if (!query) {
    return WriteProblem(req, 422, "validation", "Invalid OAuth callback",
                        query.error().Message());
  }
  const std::string provider(qor::text::TrimSpace(req.PathValue("provider")));
  // Only a commerce callback whose state carries the install prefix takes the managed install
  // path. Any other state for that provider goes through the generic flow below.
  if (provider == "shopify" && query->state.starts_with(kInstallStatePrefix)) {
    return PublicShopifyInstallCallback(req, *query, values);
  }
  operations::OAuthCallback callback;
  callback.state_token = query->state;
  callback.parameters = values;
  if (!query->error.empty()) {
    // The operation supplies both the return address and the connection_error value; the route
    // only appends them.
    auto cancelled = operations_->CancelPublicOAuthCallback(req.ctx, provider, callback);
    if (!cancelled) return Fail(req, cancelled.error());
    auto location =
        oauthReturnWithStatus(cancelled->ReturnTo, "connection_error", cancelled->ConnectionError);
    if (!location) return Fail(req, qor::Error(qor::ErrorKind::kInternal, location.error().Message()));
    return SeeOther(std::move(*location));
  }
  callback.code = query->code;
  auto completed = operations_->CompletePublicOAuthCallback(req.ctx, provider, callback);
  if (!completed) return Fail(req, completed.error());
  // The success redirect appends the connection's provider as connected and its id as
  // connection_id.
  auto location = oauthSuccessReturn(completed->return_to, completed->connection.provider,
                                     completed->connection.id);
  if (!location) return Fail(req, qor::Error(qor::ErrorKind::kInternal, location.error().Message()));
  return SeeOther(std::move(*location));
}

}  // namespace keelhouse::httpapi
