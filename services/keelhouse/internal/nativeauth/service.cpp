/*
 * Serves the local-account endpoints in front of another handler: Handler routes discovery,
 * security, account, register and login by exact path and passes everything else to next.
 * Registration and login both end in IssueSession, which creates a device authorization and
 * exchanges it at once for an access and refresh token, giving the store only their hashes.
 * Security and Account apply a single-origin CORS rule and authenticate through authenticator_.
 * Security changes e-mail, password or name in one transaction and then revokes every session of
 * the user. by_address_ limits requests per client address, failures_by_email_ counts failed
 * logins per e-mail, and all password derivations go through hashes_.
 */
#include "services/keelhouse/internal/nativeauth/service.hpp"

#include <cctype>
#include <optional>

#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/devices.hpp"

namespace keelhouse::nativeauth {
namespace {

using namespace std::chrono_literals;
using qor::net::Request;
using qor::net::Response;

constexpr std::string_view kDiscoveryPath = "/.well-known/qor-keelhouse";
constexpr std::string_view kSecurityPath = "/api/v1/local-auth/security";
constexpr std::string_view kAccountPath = "/api/v1/local-auth/account";
constexpr std::string_view kRegisterPath = "/api/v1/local-auth/register";
constexpr std::string_view kLoginPath = "/api/v1/local-auth/login";
constexpr std::string_view kClientOrigin = "qor-app://renderer";
// Body limit in bytes; BodyFits also refuses a body the server flagged as too large.
constexpr std::size_t kMaxBody = 8192;
// Applied after normalisation, that is after trimming and lowercasing.
constexpr std::size_t kMaxEmail = 254;
constexpr std::size_t kMaxPassword = 1024;
// Enforced on registration and on a new password only; login and the current password accept
// anything up to kMaxPassword.
constexpr std::size_t kMinPassword = 14;
constexpr std::size_t kMaxName = 120;
// A configured enrollment key shorter than this refuses every registration.
constexpr std::size_t kMinEnrollmentKey = 32;
constexpr std::size_t kSaltBytes = 32;
constexpr qor::Nanos kAccessTTL = 15min;
constexpr qor::Nanos kRefreshTTL = 24h * 30;
// The code only has to outlive IssueSession, which exchanges it immediately.
constexpr qor::Nanos kCodeTTL = 60s;

// Used when the constructor is given no clock.
const qor::Clock& WallClock() {
  static const qor::SystemClock clock;
  return clock;
}

// Trims both ends: '  a b \n' gives 'a b', and text that is all blank gives ''.
std::string Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kBlank) - b + 1));
}

std::string NormaliseEmail(std::string_view s) {
  std::string out = Trim(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool AtomChar(unsigned char c) {
  // Bytes of 0x80 and above are accepted, so UTF-8 text passes as atom characters.
  if (std::isalnum(c) || c >= 0x80) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // i is never 0 here because a leading '.' was refused above; 'a..b' is refused.
      if (s[i - 1] == '.') return false;
    } else if (!AtomChar(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// A bare addr-spec (dot-atom local part and domain): no display name, brackets or comments.
bool PlainAddress(std::string_view s) {
  // Split at the last '@', so 'a@b@c' leaves 'a@b' as the local part, which fails because '@' is
  // not an atom character. The domain needs no dot: 'a@b' passes.
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  return DotAtom(s.substr(0, at)) && DotAtom(s.substr(at + 1));
}

// Every JSON reply ends with a line feed and carries Cache-Control: no-store.
Response Reply(int status, const std::function<void(qor::json::Writer&)>& body) {
  std::string out;
  qor::json::Writer w(out);
  body(w);
  out.push_back('\n');
  Response r = Response::Json(status, std::move(out));
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

Response ErrorReply(int status, std::string_view code) {
  return Reply(status, [&](qor::json::Writer& w) { w.BeginObject().Key("error").String(code).EndObject(); });
}

Response Unavailable() { return ErrorReply(500, "unavailable"); }

bool BodyFits(const Request& req) { return !req.body_too_large && req.body.size() <= kMaxBody; }

qor::json::DecodeOptions Strict() {
  qor::json::DecodeOptions o;
  o.trailing_data = qor::json::TrailingData::kLeaveUnread;
  return o;
}

struct Credentials {
  std::string email, password, name, enrollment_key;
  bool register_flag = false;
};

// False when the body is too large or does not decode as an object with these fields.
bool DecodeCredentials(const Request& req, Credentials& c) {
  if (!BodyFits(req)) return false;
  return static_cast<bool>(qor::json::DecodeObject(req.body, Strict(), [&](qor::json::ObjectReader& o) {
    o.Field("email", c.email);
    o.Field("password", c.password);
    o.Field("name", c.name);
    o.Field("enrollmentKey", c.enrollment_key);
    o.Field("register", c.register_flag);
  }));
}

struct SecurityChange {
  std::string current_password, new_password, email;
  // Absent means the display name is kept: the UPDATE uses COALESCE on it.
  std::optional<std::string> name;
};

bool DecodeSecurity(const Request& req, SecurityChange& c) {
  if (!BodyFits(req)) return false;
  return static_cast<bool>(qor::json::DecodeObject(req.body, Strict(), [&](qor::json::ObjectReader& o) {
    o.Field("currentPassword", c.current_password);
    o.Field("newPassword", c.new_password);
    o.Field("email", c.email);
    o.Field("name", c.name);
  }));
}

// Applies the client-origin rule: false when a foreign origin was sent.
bool AllowOrigin(const Request& req, Response& headers_out, bool& matched) {
  auto origin = req.headers.Get("Origin");
  matched = false;
  if (!origin || origin->empty()) return true;
  if (*origin != kClientOrigin) return false;
  matched = true;
  headers_out.headers.Set("Access-Control-Allow-Origin", kClientOrigin);
  headers_out.headers.Set("Access-Control-Allow-Credentials", "true");
  headers_out.headers.Set("Vary", "Origin");
  return true;
}

// Copies CORS headers of `from` onto `to`.
Response WithHeaders(Response to, const Response& from) {
  for (const auto& f : from.headers.fields()) to.headers.Set(f.name, f.value);
  return to;
}

}  // namespace

// by_address_, failures_by_email_ and authenticator_ are given clock_, so limits and
// authentication follow the injected clock, or the wall clock when none is given.
Service::Service(qor::pg::Pool& pool, store::Postgres& db, std::string enrollment_key,
                 const qor::Clock* clock)
    : pool_(pool),
      db_(db),
      enrollment_key_(std::move(enrollment_key)),
      clock_(clock != nullptr ? *clock : WallClock()),
      by_address_(clock_),
      failures_by_email_(clock_),
      users_(db),
      authenticator_(users_, *this, &clock_) {}

qor::Result<std::string> Service::PasswordHash(std::string_view password, std::string_view salt) {
  return hashes_.PasswordHash(password, salt);
}

qor::net::Handler Service::Handler(qor::net::Handler next) {
  return [this, next = std::move(next)](Request& req) -> Response {
    // Discovery is served only for GET; other methods on its path fall through to next. The
    // remaining paths check the method themselves.
    if (req.path == kDiscoveryPath && req.method == "GET") return Discovery();
    if (req.path == kSecurityPath) return Security(req);
    if (req.path == kAccountPath) return Account(req);
    if (req.path == kRegisterPath) return SignIn(req, true);
    if (req.path == kLoginPath) return SignIn(req, false);
    return next(req);
  };
}

Response Service::Discovery() const {
  return Reply(200, [](qor::json::Writer& w) {
    w.BeginObject()
        .Key("product").String("QOR")
        .Key("name").String("Quiet Orbit Relay")
        .Key("protocol").Int(1)
        .Key("version").String("0.1.0")
        .Key("channels").Bool(false)
        .Key("voiceChannels").Bool(false)
        .Key("deployment").String("local")
        .EndObject();
  });
}

Response Service::SignIn(Request& req, bool registration) {
  if (req.method != "POST") return ErrorReply(405, "method_not_allowed");
  // The limiter is asked before the body is decoded, so malformed requests count against the
  // address.
  if (!by_address_.Allow(ClientAddress(req))) return ErrorReply(429, "try_again_later");
  Credentials c;
  if (!DecodeCredentials(req, c)) return ErrorReply(400, "invalid_request");
  const std::string email = NormaliseEmail(c.email);
  // E-mail and password length are checked for both paths before any database work.
  if (email.size() > kMaxEmail || !PlainAddress(email) || c.password.size() > kMaxPassword) {
    return ErrorReply(400, "invalid_request");
  }
  const qor::Ctx& ctx = req.ctx;
  domain::User user;
  if (registration) {
    // Every registration refusal gets the same 401, whatever the reason. The enrollment key is
    // compared with secure::EqualString.
    if (c.password.size() < kMinPassword || c.name.empty() || c.name.size() > kMaxName ||
        enrollment_key_.size() < kMinEnrollmentKey ||
        !secure::EqualString(c.enrollment_key, enrollment_key_)) {
      return ErrorReply(401, "registration_denied");
    }
    auto salt = qor::crypto::RandomBytes(kSaltBytes);
    if (!salt) return Unavailable();
    auto hash = PasswordHash(c.password, *salt);
    if (!hash) return Unavailable();
    const std::string name = Trim(c.name);
    // ON CONFLICT DO NOTHING returns no row for an e-mail already registered, which answers 409.
    // The hash has already been computed by then.
    auto rows = pool_.Query(ctx,
                            "INSERT INTO qor_local_accounts (email, display_name, salt, password_hash) "
                            "VALUES ($1, $2, $3, $4) ON CONFLICT (email) DO NOTHING "
                            "RETURNING identity_id::text",
                            {email, name, qor::pg::Bytea(*salt), qor::pg::Bytea(*hash)});
    if (!rows) return Unavailable();
    if (rows->empty()) return ErrorReply(409, "account_exists");
    auto identity = (*rows)[0].Get<std::string>(0);
    if (!identity) return Unavailable();
    // Ties the new local identity to a user row before a session is issued.
    auto ensured = store::EnsureUser(db_, ctx, *identity, email, name);
    if (!ensured) return Unavailable();
    user = std::move(*ensured);
  } else {
    // Failed sign-ins per e-mail, whatever address header they carry: every attempt holds a
    // place until it is known not to be a failure.
    auto reserved = failures_by_email_.Reserve(email);
    // An eleventh attempt within 60 s for the same e-mail is refused, from any address.
    if (!reserved) return ErrorReply(429, "try_again_later");
    bool failed = false;
    // The destructor runs on every return from this branch and releases the reservation unless
    // fail() was called. Successful logins and server errors therefore do not count; only wrong
    // passwords and unknown e-mails do.
    struct Settle {
      Limiter& limiter;
      const std::string& key;
      qor::Time at;
      const bool& failed;
      ~Settle() {
        if (!failed) limiter.Release(key, at);
      }
    } settle{failures_by_email_, email, *reserved, failed};
    auto fail = [&] {
      failed = true;
      return ErrorReply(401, "invalid_credentials");
    };
    auto row = pool_.QueryRow(ctx,
                              "SELECT identity_id::text, display_name, salt, password_hash "
                              "FROM qor_local_accounts WHERE email = $1",
                              {email});
    if (!row) {
      if (!row.error().Is(qor::pg::ErrNoRows)) return Unavailable();
      // Same cost as a known account, so timing does not tell which e-mails exist.
      (void)PasswordHash(c.password, std::string(kSaltBytes, '\0'));
      return fail();
    }
    auto identity = row->Get<std::string>(0);
    auto name = row->Get<std::string>(1);
    auto salt = row->Get<std::vector<std::uint8_t>>(2);
    auto stored = row->Get<std::vector<std::uint8_t>>(3);
    // A column that fails to decode is a server error and is not counted as a failed login.
    if (!identity || !name || !salt || !stored) return Unavailable();
    auto hash = PasswordHash(c.password, std::string(salt->begin(), salt->end()));
    if (!hash || !qor::crypto::ConstantTimeEqual(*hash, std::string(stored->begin(), stored->end()))) {
      return fail();
    }
    auto ensured = store::EnsureUser(db_, ctx, *identity, email, *name);
    if (!ensured) return Unavailable();
    user = std::move(*ensured);
  }
  return IssueSession(ctx, user);
}

Response Service::IssueSession(const qor::Ctx& ctx, const domain::User& user) {
  // Four independent tokens: the authorization code, the verifier, and the access and refresh
  // tokens. Any failure answers 500.
  auto code = secure::RandomToken("qor_dc_", 32);
  auto verifier = secure::RandomToken("", 32);
  auto access = secure::RandomToken("qor_at_", 32);
  auto refresh = secure::RandomToken("qor_rt_", 32);
  auto id = secure::UUID();
  if (!code || !verifier || !access || !refresh || !id) return Unavailable();
  const qor::Time now = clock_.Now();
  domain::DeviceAuthorization a;
  a.id = *id;
  a.user_id = user.id;
  a.client_name = "QOR Client";
  a.redirect_uri = "qor://auth/callback";
  // The authorization stores the verifier's challenge and the code's hash. The exchange below
  // presents the same pair at once, so the client never sees the code or the verifier.
  a.code_challenge = secure::PKCEChallenge(*verifier);
  a.code_hash = secure::Hash(*code);
  a.expires_at = now + kCodeTTL;
  if (!store::CreateDeviceAuthorization(db_, ctx, a)) return Unavailable();
  // Access expires at now + 15 min and refresh at now + 30 days; the expiresIn of 900 below is
  // kAccessTTL in seconds (15 × 60).
  store::ExchangeDeviceParams p{secure::Hash(*code), secure::PKCEChallenge(*verifier), secure::Hash(*access),
                                secure::Hash(*refresh), now + kAccessTTL, now + kRefreshTTL, now};
  if (!store::ExchangeDeviceAuthorization(db_, ctx, p)) return Unavailable();
  return Reply(200, [&](qor::json::Writer& w) {
    w.BeginObject()
        .Key("tokenType").String("Bearer")
        .Key("accessToken").String(*access)
        .Key("refreshToken").String(*refresh)
        .Key("expiresIn").Int(900)
        .EndObject();
  });
}

Response Service::Security(Request& req) {
  Response cors;
  bool matched = false;
  // A foreign origin gets a 403 with no CORS headers.
  if (!AllowOrigin(req, cors, matched)) return ErrorReply(403, "origin_denied");
  auto reply = [&](Response r) { return WithHeaders(std::move(r), cors); };
  auto error = [&](int status, std::string_view code) { return reply(ErrorReply(status, code)); };
  // A preflight is answered before the limiter and authentication.
  if (req.method == "OPTIONS") {
    Response r;
    r.status = 204;
    r.headers.Set("Access-Control-Allow-Methods", "POST");
    r.headers.Set("Access-Control-Allow-Headers", "Authorization, Content-Type, Idempotency-Key, X-CSRF-Token");
    return reply(std::move(r));
  }
  if (req.method != "POST") return error(405, "method_not_allowed");
  // The address limiter is asked before authentication and decoding.
  if (!by_address_.Allow(ClientAddress(req))) return error(429, "try_again_later");
  const qor::Ctx& ctx = req.ctx;
  auto principal = authenticator_.Authenticate(ctx, req);
  if (!principal) return error(401, "unauthenticated");
  SecurityChange c;
  if (!DecodeSecurity(req, c)) return error(400, "invalid_request");
  // The current password must be 1 to 1024 bytes, and a new password, when given, 14 to 1024. At
  // least one of e-mail, new password or name must be present, and an empty e-mail means
  // unchanged.
  if (c.current_password.empty() || c.current_password.size() > kMaxPassword ||
      (!c.new_password.empty() && (c.new_password.size() < kMinPassword || c.new_password.size() > kMaxPassword)) ||
      (c.email.empty() && c.new_password.empty() && !c.name)) {
    return error(400, "invalid_request");
  }
  std::optional<std::string> name;
  if (c.name) {
    name = Trim(*c.name);
    // A name given but blank after trimming is refused, not treated as absent.
    if (name->empty() || name->size() > kMaxName) return error(400, "invalid_name");
  }
  std::string email = NormaliseEmail(c.email);
  if (!email.empty() && (email.size() > kMaxEmail || !PlainAddress(email))) return error(400, "invalid_email");

  auto tx = pool_.Begin(ctx);
  if (!tx) return error(500, "unavailable");
  // FOR UPDATE locks the account row, so concurrent changes to it wait for this transaction.
  auto account = tx->QueryRow(ctx,
                              "SELECT email, salt, password_hash FROM qor_local_accounts "
                              "WHERE identity_id::text = $1 FOR UPDATE",
                              {principal->identity_id});
  if (!account) return error(401, "unauthenticated");
  auto stored_email = account->Get<std::string>(0);
  auto salt = account->Get<std::vector<std::uint8_t>>(1);
  auto stored_hash = account->Get<std::vector<std::uint8_t>>(2);
  if (!stored_email || !salt || !stored_hash) return error(401, "unauthenticated");
  const qor::Time now = clock_.Now();
  if (principal->auth_method != domain::kAuthMethodDevice) return error(401, "unauthenticated");
  // The session must be unrevoked with both access and refresh unexpired; it is locked as well.
  auto session = tx->Query(ctx,
                           "SELECT 1 FROM device_sessions WHERE id::text = $1 AND user_id::text = $2 "
                           "AND revoked_at IS NULL AND access_expires_at > $3 AND refresh_expires_at > $3 "
                           "FOR UPDATE",
                           {principal->session_id, principal->user_id, now});
  if (!session || session->empty()) return error(401, "unauthenticated");
  auto current = PasswordHash(c.current_password, std::string(salt->begin(), salt->end()));
  std::string old_hash(stored_hash->begin(), stored_hash->end());
  if (!current || !qor::crypto::ConstantTimeEqual(*current, old_hash)) {
    return error(403, "invalid_current_password");
  }
  // Unless a new password is given, the salt and hash are written back unchanged. A new password
  // gets a fresh salt.
  if (email.empty()) email = *stored_email;
  std::string new_salt(salt->begin(), salt->end());
  std::string new_hash = old_hash;
  if (!c.new_password.empty()) {
    auto fresh = qor::crypto::RandomBytes(kSaltBytes);
    if (!fresh) return error(500, "unavailable");
    auto hashed = PasswordHash(c.new_password, *fresh);
    if (!hashed) return error(500, "unavailable");
    new_salt = std::move(*fresh);
    new_hash = std::move(*hashed);
  }
  // Any failure of this update answers 409.
  if (!tx->Exec(ctx,
                "UPDATE qor_local_accounts SET email = $2, salt = $3, password_hash = $4, "
                "display_name = COALESCE($5, display_name) WHERE identity_id::text = $1",
                {principal->identity_id, email, qor::pg::Bytea(new_salt), qor::pg::Bytea(new_hash), name})) {
    return error(409, "account_change_conflict");
  }
  if (!tx->Exec(ctx, "UPDATE users SET email = $2, name = COALESCE($3, name) WHERE id::text = $1",
                {principal->user_id, email, name})) {
    return error(500, "unavailable");
  }
  // Revokes every live session of the user, the current one included, which is why the reply tells
  // the client to sign out.
  if (!tx->Exec(ctx, "UPDATE device_sessions SET revoked_at = $2 WHERE user_id::text = $1 AND revoked_at IS NULL",
                {principal->user_id, now})) {
    return error(500, "unavailable");
  }
  if (!tx->Commit(ctx)) return error(500, "unavailable");
  return reply(Reply(200, [](qor::json::Writer& w) { w.BeginObject().Key("signOut").Bool(true).EndObject(); }));
}

Response Service::Account(Request& req) {
  Response cors;
  bool matched = false;
  if (!AllowOrigin(req, cors, matched)) return ErrorReply(403, "origin_denied");
  // The extra CORS headers are added only when the client origin matched.
  if (matched) {
    cors.headers.Set("Access-Control-Allow-Headers", "Authorization, Content-Type, X-CSRF-Token");
    cors.headers.Set("Access-Control-Allow-Methods", "GET");
  }
  auto reply = [&](Response r) { return WithHeaders(std::move(r), cors); };
  auto error = [&](int status, std::string_view code) { return reply(ErrorReply(status, code)); };
  if (req.method == "OPTIONS") {
    Response r;
    r.status = 204;
    return reply(std::move(r));
  }
  if (req.method != "GET") return error(405, "method_not_allowed");
  auto principal = authenticator_.Authenticate(req.ctx, req);
  // Only device-session principals may read the account.
  if (!principal || principal->auth_method != domain::kAuthMethodDevice) return error(401, "unauthenticated");
  auto row = pool_.QueryRow(req.ctx,
                            "SELECT email, display_name FROM qor_local_accounts WHERE identity_id::text = $1",
                            {principal->identity_id});
  // A missing account row answers 401; any other query error answers 500.
  if (!row) {
    if (row.error().Is(qor::pg::ErrNoRows)) return error(401, "unauthenticated");
    return error(500, "unavailable");
  }
  auto email = row->Get<std::string>(0);
  auto name = row->Get<std::string>(1);
  if (!email || !name) return error(500, "unavailable");
  return reply(Reply(200, [&](qor::json::Writer& w) {
    w.BeginObject().Key("email").String(*email).Key("name").String(*name).EndObject();
  }));
}

}  // namespace keelhouse::nativeauth
