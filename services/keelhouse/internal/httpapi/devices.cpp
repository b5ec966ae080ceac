// Sessions and device sign-in: the CSRF token of browser sessions, PKCE device authorizations,
// the token exchange and rotation, and the caller's device sessions.
#include <chrono>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/config/url.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/middleware.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::httpapi {

namespace {

// Every device code carries this prefix, and ExchangeDeviceCode refuses a code without it before
// any store work.
constexpr std::string_view kDeviceCodePrefix = "qor_dc_";
constexpr std::string_view kAccessTokenPrefix = "qor_at_";
// RefreshDeviceToken refuses any refresh token without this prefix; only hashes of the tokens ever
// go to the store.
constexpr std::string_view kRefreshTokenPrefix = "qor_rt_";
// Lifetime of a newly set CSRF cookie in seconds: 86400 is 24 hours.
constexpr int kCSRFCookieMaxAge = 86400;

// Freshly drawn plain secrets; callers store only their hashes and return the plain values once,
// in the token reply.
struct Tokens {
  std::string access;
  std::string refresh;
};

// The access token is drawn first, then the refresh token.
qor::Result<Tokens> NewDeviceTokens() {
  // If either draw fails, its error is returned, so a caller never gets a half-filled pair.
  auto access = secure::RandomToken(kAccessTokenPrefix, 32);
  if (!access) return qor::Fail(access.error());
  auto refresh = secure::RandomToken(kRefreshTokenPrefix, 48);
  if (!refresh) return qor::Fail(refresh.error());
  return Tokens{std::move(*access), std::move(*refresh)};
}

// One 422 reply for every failed check in CreateDeviceAuthorization, so the reply does not say
// which field was wrong.
qor::net::Response InvalidAuthorization(const qor::net::Request& req) {
  return WriteProblem(req, 422, "validation", "Invalid device authorization",
                      "PKCE S256 and the registered qor://auth/callback redirect are required.");
}

}  // namespace

bool ValidDesktopRedirect(std::string_view value) {
  auto url = config::ParseURL(value);
  if (!url) return false;
  return url->scheme == "qor" && url->host == "auth" && url->path == "/callback" &&
         url->query.empty() && url->fragment.empty();
}

// Both mutating routes are wrapped in AuditMutationAttempt, while the GET list is not; only the
// create route passes true as the last argument to Add.
void Server::RegisterDeviceRoutes(qor::net::Mux& p) {
  Add(p, "POST /api/v1/devices/authorizations",
      AuditMutationAttempt([this](qor::net::Request& r) { return CreateDeviceAuthorization(r); }),
      true);
  Add(p, "GET /api/v1/devices", [this](qor::net::Request& r) { return ListDevices(r); });
  Add(p, "DELETE /api/v1/devices/{deviceID}",
      AuditMutationAttempt([this](qor::net::Request& r) { return RevokeDevice(r); }));
}

// Returns the signed-in user and the platform-admin flag, and hands the browser its CSRF token:
// always in a response header, and also as a cookie when the token is new.
qor::net::Response Server::Session(qor::net::Request& req) {
  auto principal = auth::PrincipalFrom(req.ctx);
  if (!principal) return WriteDomainError(req, domain::ErrUnauthenticated);
  std::string token;
  bool fresh = false;
  // A cookie of at least kMinCSRFTokenBytes is reused, so the token stays the same across calls; a
  // missing or shorter cookie is replaced by a new draw.
  if (auto cookie = RequestCookie(req, kCSRFCookie);
      cookie && cookie->size() >= kMinCSRFTokenBytes) {
    token = std::move(*cookie);
  } else {
    auto drawn = secure::RandomToken("csrf_", 24);
    if (!drawn) return Fail(req, drawn.error());
    token = std::move(*drawn);
    fresh = true;
  }
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("user");
  domain::WriteJson(w, *principal);
  w.Key("platformAdmin").Bool(IsPlatformAdmin(principal->identity_id));
  w.EndObject();
  qor::net::Response res = WriteJson(200, std::move(body));
  // Set-Cookie is sent only for a new token, so a reused cookie does not get its Max-Age renewed
  // by each call.
  if (fresh) {
    res.headers.Add("Set-Cookie", qor::StrCat(kCSRFCookie, "=", token, "; Path=/; Max-Age=",
                                              kCSRFCookieMaxAge, "; Secure; SameSite=Lax"));
  }
  // The header is set on every reply, whether the token was reused or new.
  res.headers.Set(kCSRFHeader, token);
  return res;
}

// Creates a pending device authorization for the signed-in user. It returns the redirect that
// carries the one-time code to the desktop client.
qor::net::Response Server::CreateDeviceAuthorization(qor::net::Request& req) {
  auto principal = auth::PrincipalFrom(req.ctx);
  if (!principal) return WriteDomainError(req, domain::ErrUnauthenticated);
  // Only principals whose auth method is kAuthMethodKratos may start a device sign-in; any other
  // method gets 403.
  if (principal->auth_method != domain::kAuthMethodKratos) {
    return WriteDomainError(req, domain::ErrForbidden);
  }
  std::string client_name, redirect_uri, challenge, method;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("clientName", client_name);
        o.Field("redirectUri", redirect_uri);
        o.Field("codeChallenge", challenge);
        o.Field("codeChallengeMethod", method);
      })) {
    return std::move(*refusal);
  }
  // The name is trimmed before the checks. A name of only spaces becomes empty and is refused, and
  // the 120 limit applies to the trimmed size.
  const std::string name(qor::text::TrimSpace(client_name));
  if (method != "S256" || !MatchesPKCEChallenge(challenge) || name.empty() || name.size() > 120 ||
      !ValidDesktopRedirect(redirect_uri)) {
    return InvalidAuthorization(req);
  }
  // The plain code leaves the server only in this response. The store keeps its hash next to the
  // PKCE challenge.
  auto code = secure::RandomToken(kDeviceCodePrefix, 32);
  if (!code) return Fail(req, code.error());
  auto id = secure::UUID();
  if (!id) return Fail(req, id.error());
  // The same expiry is stored and returned, so the client and the store agree on the deadline.
  const qor::Time expires_at = Now() + config_.device_code_ttl;
  domain::DeviceAuthorization a;
  a.id = *id;
  a.user_id = principal->user_id;
  a.client_name = name;
  a.redirect_uri = redirect_uri;
  a.code_challenge = challenge;
  a.code_hash = secure::Hash(*code);
  a.expires_at = expires_at;
  if (qor::Status st = store_.CreateDeviceAuthorization(req.ctx, a); !st) {
    return Fail(req, st.error());
  }
  // The redirect rule leaves no query, so the code is the only parameter; its characters
  // need no escaping.
  auto url = config::ParseURL(redirect_uri);
  const std::string redirect =
      qor::StrCat(url->scheme, "://", url->host, url->encoded_path, "?code=", *code);
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("authorizationId").String(*id);
  w.Key("redirectUri").String(redirect);
  w.Key("expiresAt").Time(expires_at);
  w.EndObject();
  return WriteJson(201, std::move(body));
}

// Shared reply of the code exchange and the refresh rotation. expiresIn is the whole seconds from
// issue to access expiry: an expiry 900.4 s after issued gives 900, because duration_cast
// truncates.
qor::net::Response Server::WriteTokenResponse(
    const std::string& access, const std::string& refresh, qor::Time issued,
    const std::pair<domain::DeviceSession, domain::User>& s) const {
  const auto expires_in =
      std::chrono::duration_cast<std::chrono::seconds>(s.first.access_expires_at - issued).count();
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("tokenType").String("Bearer");
  w.Key("accessToken").String(access);
  w.Key("refreshToken").String(refresh);
  w.Key("expiresIn").Int(expires_in);
  w.Key("refreshExpiresAt").Time(s.first.refresh_expires_at);
  w.Key("deviceSessionId").String(s.first.id);
  w.Key("user");
  domain::WriteJson(w, s.second);
  w.EndObject();
  return WriteJson(200, std::move(body));
}

// Reads no principal: the device code and the PKCE verifier alone identify the authorization being
// exchanged.
qor::net::Response Server::ExchangeDeviceCode(qor::net::Request& req) {
  std::string grant, code, verifier;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("grantType", grant);
        o.Field("code", code);
        o.Field("codeVerifier", verifier);
      })) {
    return std::move(*refusal);
  }
  // Shape checks run before any store work, and every failure gets the same invalid-token error.
  if (grant != "authorization_code" || !code.starts_with(kDeviceCodePrefix) ||
      !MatchesPKCEValue(verifier)) {
    return WriteDomainError(req, domain::ErrInvalidToken);
  }
  // The tokens are drawn before the store call, so a failed draw leaves the authorization
  // untouched.
  auto tokens = NewDeviceTokens();
  if (!tokens) return Fail(req, tokens.error());
  const qor::Time now = Now();
  store::ExchangeDeviceParams p;
  p.code_hash = secure::Hash(code);
  // The verifier is passed in its PKCE challenge form, the same form in which
  // CreateDeviceAuthorization stored the challenge.
  p.code_verifier_hash = secure::PKCEChallenge(verifier);
  p.access_hash = secure::Hash(tokens->access);
  p.refresh_hash = secure::Hash(tokens->refresh);
  p.access_expires_at = now + config_.access_token_ttl;
  p.refresh_expires_at = now + config_.refresh_token_ttl;
  // Both expiries and the reply's expiresIn are computed from this one now.
  p.now = now;
  auto session = store_.ExchangeDeviceAuthorization(req.ctx, p);
  if (!session) return Fail(req, session.error());
  return WriteTokenResponse(tokens->access, tokens->refresh, now, *session);
}

// The old refresh token is sent to the store only as its hash, together with the hashes of the new
// pair and fresh expiries. The plain new tokens go back to the client.
qor::net::Response Server::RefreshDeviceToken(qor::net::Request& req) {
  std::string grant, refresh;
  if (auto refusal = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("grantType", grant);
        o.Field("refreshToken", refresh);
      })) {
    return std::move(*refusal);
  }
  if (grant != "refresh_token" || !refresh.starts_with(kRefreshTokenPrefix)) {
    return WriteDomainError(req, domain::ErrInvalidToken);
  }
  auto tokens = NewDeviceTokens();
  if (!tokens) return Fail(req, tokens.error());
  const qor::Time now = Now();
  store::RotateDeviceParams p;
  p.refresh_hash = secure::Hash(refresh);
  p.new_access_hash = secure::Hash(tokens->access);
  p.new_refresh_hash = secure::Hash(tokens->refresh);
  p.access_expires_at = now + config_.access_token_ttl;
  p.refresh_expires_at = now + config_.refresh_token_ttl;
  p.now = now;
  auto session = store_.RotateDeviceSession(req.ctx, p);
  if (!session) return Fail(req, session.error());
  return WriteTokenResponse(tokens->access, tokens->refresh, now, *session);
}

// Lists only sessions of the caller's user id. An empty result still gives an object with an empty
// items array.
qor::net::Response Server::ListDevices(qor::net::Request& req) {
  auto principal = auth::PrincipalFrom(req.ctx);
  if (!principal) return WriteDomainError(req, domain::ErrUnauthenticated);
  auto sessions = store_.ListDeviceSessions(req.ctx, principal->user_id);
  if (!sessions) return Fail(req, sessions.error());
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("items").BeginArray();
  for (const domain::DeviceSession& s : *sessions) domain::WriteJson(w, s);
  w.EndArray().EndObject();
  return WriteJson(200, std::move(body));
}

// Revocation is keyed by both the caller's user id and the path id, and stamped with Now(). On
// success the reply is 204 with no body.
qor::net::Response Server::RevokeDevice(qor::net::Request& req) {
  auto principal = auth::PrincipalFrom(req.ctx);
  if (!principal) return WriteDomainError(req, domain::ErrUnauthenticated);
  if (qor::Status st =
          store_.RevokeDeviceSession(req.ctx, principal->user_id, req.PathValue("deviceID"), Now());
      !st) {
    return Fail(req, st.error());
  }
  qor::net::Response res;
  res.status = 204;
  return res;
}

}  // namespace keelhouse::httpapi
