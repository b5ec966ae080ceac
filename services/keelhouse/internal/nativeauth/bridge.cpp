// The OAuth continuation bridge of the local-accounts service.

#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/nativeauth/service.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::nativeauth {
namespace {

using namespace std::chrono_literals;
using qor::Fail;

// Tokens longer than 128 characters are refused by Shaped before any hashing or query.
constexpr std::size_t kMaxTokenChars = 128;
// Upper bound on a bridge's life: BindOAuthContinuation stores min(expires_at, now + 10 min), so
// an expires_at an hour ahead is cut to ten minutes from now.
constexpr qor::Nanos kMaxBridgeTTL = 10min;
// Resolve answers only a POST to this exact path; every other request is unauthenticated there.
constexpr std::string_view kCompletePath = "/api/v1/oauth/shopify/complete";

// Checks only prefix and length; whether the token is real is settled by the hash lookup in the
// database.
bool Shaped(std::string_view token, std::string_view prefix) {
  return token.starts_with(prefix) && token.size() <= kMaxTokenChars;
}

// Tokens and cookies are matched by digest: only the hash goes into a query, as a bytea parameter,
// never the raw token.
qor::pg::Param HashParam(std::string_view token) {
  secure::Digest d = secure::Hash(token);
  return qor::pg::Bytea(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}


// The live-bridge condition, for a bridge aliased b with its session aliased s.
constexpr std::string_view kLive =
    "b.expires_at > $2 AND s.id = b.device_session_id AND s.user_id = b.user_id "
    "AND s.revoked_at IS NULL AND s.refresh_expires_at > $2";

}  // namespace

// Looks through every Cookie header, splitting at ';' and trimming spaces around each pair, and
// returns the value of the first pair whose name equals name exactly, unaltered. For example 'a=1;
// qor_x=v' with name 'qor_x' gives 'v'. Pairs without '=' are skipped, and nullopt means no pair
// matched.
std::optional<std::string> RequestCookie(const qor::net::Request& req, std::string_view name) {
  for (std::string_view header : req.headers.Values("Cookie")) {
    while (!header.empty()) {
      auto end = header.find(';');
      std::string_view pair = header.substr(0, end);
      // The rest of the header is taken before the checks below, so that continue moves straight
      // to the next pair.
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

qor::Status Service::BindOAuthContinuation(const qor::Ctx& ctx, const domain::Principal& principal,
                                           std::string_view token, qor::Time expires_at) {
  const qor::Time now = clock_.Now();
  // Only a device-session principal can bind a continuation, with a well-shaped token and an
  // expiry still in the future.
  if (principal.auth_method != domain::kAuthMethodDevice || principal.session_id.empty() ||
      !Shaped(token, "qor_oi_") || expires_at <= now) {
    return Fail(domain::ErrUnauthenticated);
  }
  const qor::Time expiry = std::min(expires_at, now + kMaxBridgeTTL);
  // Removes at most 100 expired bridges, oldest first, on each bind, so the table is cleaned in
  // bounded steps; a failed delete stops the bind.
  if (auto r = pool_.Exec(ctx,
                          "DELETE FROM qor_native_oauth_bridges WHERE continuation_hash IN ("
                          "SELECT continuation_hash FROM qor_native_oauth_bridges WHERE expires_at <= $1 "
                          "ORDER BY expires_at LIMIT 100)",
                          {now});
      !r) {
    return Fail(r.error());
  }
  // Inserts through a SELECT over device_sessions, so a row is written only when the principal's
  // session id and user id match and the session is unrevoked with an unexpired refresh. The oauth
  // state is looked up by the same hash $1 and must belong to the same user.
  auto r = pool_.Exec(
      ctx,
      "INSERT INTO qor_native_oauth_bridges (continuation_hash, device_session_id, oauth_state_id, user_id, "
      "expires_at) SELECT $1, s.id, (SELECT o.id FROM oauth_states o WHERE o.state_hash = $1 "
      "AND o.user_id = s.user_id AND o.provider = 'shopify'), s.user_id, $4 FROM device_sessions s "
      "WHERE s.id::text = $2 AND s.user_id::text = $3 AND s.revoked_at IS NULL AND s.refresh_expires_at > $5",
      {HashParam(token), principal.session_id, principal.user_id, expiry, now});
  if (!r) return Fail(r.error());
  // Zero rows written means the principal's session did not qualify.
  if (*r != 1) return Fail(domain::ErrUnauthenticated);
  return qor::Ok();
}

qor::Result<std::pair<std::string, qor::Time>> Service::ConsumeOAuthContinuation(const qor::Ctx& ctx,
                                                                                 std::string_view token) {
  if (!Shaped(token, "qor_oi_")) return Fail(domain::ErrUnauthenticated);
  // The cookie is made before the update so that its hash can be stored by the same statement.
  auto cookie = secure::RandomToken("qor_ob_", 32);
  if (!cookie) return Fail(cookie.error());
  // The cookie_hash IS NULL condition makes a continuation single-use: consuming the same token
  // again matches no row and is refused.
  auto rows = pool_.Query(ctx,
                          std::string("UPDATE qor_native_oauth_bridges b SET cookie_hash = $3, consumed_at = $2 "
                                      "FROM device_sessions s WHERE b.continuation_hash = $1 "
                                      "AND b.cookie_hash IS NULL AND ") +
                              std::string(kLive) + " RETURNING b.expires_at",
                          {HashParam(token), clock_.Now(), HashParam(*cookie)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(domain::ErrUnauthenticated);
  auto expires = (*rows)[0].Get<qor::Time>(0);
  if (!expires) return Fail(expires.error());
  // The caller gets the raw cookie, which the table holds only as a hash, together with the
  // bridge's expiry.
  return std::pair{std::move(*cookie), *expires};
}

// Answers the device session id of a live bridge found by its cookie hash.
qor::Result<std::string> Service::ValidateOAuthBridge(const qor::Ctx& ctx, std::string_view cookie) {
  if (!Shaped(cookie, "qor_ob_")) return Fail(domain::ErrUnauthenticated);
  auto rows = pool_.Query(ctx,
                          std::string("SELECT b.device_session_id::text FROM qor_native_oauth_bridges b, "
                                      "device_sessions s WHERE b.cookie_hash = $1 AND ") +
                              std::string(kLive),
                          {HashParam(cookie), clock_.Now()});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(domain::ErrUnauthenticated);
  auto id = (*rows)[0].Get<std::string>(0);
  if (!id) return Fail(id.error());
  return *id;
}

// Deletes any bridge with this cookie hash; when nothing matches, the answer is still Ok.
qor::Status Service::CloseOAuthBridge(const qor::Ctx& ctx, std::string_view cookie) {
  auto r = pool_.Exec(ctx, "DELETE FROM qor_native_oauth_bridges WHERE cookie_hash = $1", {HashParam(cookie)});
  if (!r) return Fail(r.error());
  return qor::Ok();
}

// Turns the bridge cookie into an identity for the completion request. It joins the bridge to its
// session, user and local account under the live condition, so an expired bridge, a revoked
// session or a missing account all give unauthenticated.
qor::Result<auth::KratosIdentity> Service::Resolve(const qor::Ctx& ctx, const qor::net::Request& req) {
  if (req.method != "POST" || req.path != kCompletePath) return Fail(domain::ErrUnauthenticated);
  auto cookie = RequestCookie(req, kBridgeCookie);
  if (!cookie || !Shaped(*cookie, "qor_ob_")) return Fail(domain::ErrUnauthenticated);
  auto rows = pool_.Query(ctx,
                          std::string("SELECT u.identity_id, b.device_session_id::text, a.email, a.display_name "
                                      "FROM qor_native_oauth_bridges b "
                                      "JOIN device_sessions s ON s.id = b.device_session_id "
                                      "JOIN users u ON u.id = b.user_id "
                                      "JOIN qor_local_accounts a ON a.identity_id::text = u.identity_id "
                                      "WHERE b.cookie_hash = $1 AND ") +
                              std::string(kLive),
                          {HashParam(*cookie), clock_.Now()});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(domain::ErrUnauthenticated);
  const qor::pg::Row row = (*rows)[0];
  auto identity = row.Get<std::string>(0);
  auto session = row.Get<std::string>(1);
  auto email = row.Get<std::string>(2);
  auto name = row.Get<std::string>(3);
  // A column that fails to decode is an internal error, not an authentication failure.
  if (!identity || !session || !email || !name) return Fail(qor::ErrorKind::kInternal, "decode bridge");
  return auth::KratosIdentity{*identity, *session, *email, true, *name, qor::Time{}};
}

}  // namespace keelhouse::nativeauth
