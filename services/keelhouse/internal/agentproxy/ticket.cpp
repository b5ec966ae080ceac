/*
 * Issues and checks one-use WebSocket tickets. Issue writes a random id and a rounded-down expiry
 * into the claims, encodes them as JSON and signs the base64url payload. It then registers the
 * id's SHA-256 with the replay guard before handing the ticket out. Inspect verifies the
 * signature, decodes and validates the claims and checks expiry without touching the guard.
 * Consume runs Inspect first and only then asks the guard to mark the id used, so a forged or
 * expired ticket never reaches the guard. TicketFromSubprotocol extracts the ticket from a
 * Sec-WebSocket-Protocol header value.
 */
#include "services/keelhouse/internal/agentproxy/ticket.hpp"

#include <chrono>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/crypto/token.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/agentproxy/actor_context.hpp"
#include "services/keelhouse/internal/agentproxy/internal/signed_part.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentproxy {
namespace {

using qor::Fail;

// 24 random bytes give a 32-character unpadded base64url id.
constexpr std::size_t kTicketIDBytes = 24;
// Upper bound of the ttl accepted by NewTicketIssuer.
constexpr qor::Nanos kMaxTicketTTL = std::chrono::minutes(1);

// An absent optional id passes; a present one must satisfy SafeActorID.
bool TicketOptionalSafeID(std::string_view id) { return id.empty() || SafeActorID(id); }

qor::Result<std::string> EncodeClaims(const TicketClaims& c) {
  std::string json;
  qor::json::Writer w(json);
  w.BeginObject();
  w.Key("jti").String(c.jti);
  w.Key("workspaceId").String(c.workspace_id);
  // Empty optional ids are omitted, while identityId and role are always written, even when empty.
  if (!c.agent_id.empty()) w.Key("agentId").String(c.agent_id);
  if (!c.session_id.empty()) w.Key("sessionId").String(c.session_id);
  if (!c.project_id.empty()) w.Key("projectId").String(c.project_id);
  if (!c.channel_id.empty()) w.Key("channelId").String(c.channel_id);
  w.Key("userId").String(c.user_id);
  w.Key("identityId").String(c.identity_id);
  w.Key("role").String(c.role);
  w.Key("path").String(c.path);
  w.Key("exp").Int(c.expires_at);
  w.EndObject();
  if (qor::Status s = w.status(); !s) return Fail(s.error());
  return json;
}

// Only fills the struct. Whether the required members are present is checked afterwards by
// Inspect.
void TicketDecodeClaims(qor::json::ObjectReader& o, TicketClaims& c) {
  o.Field("jti", c.jti);
  o.Field("workspaceId", c.workspace_id);
  o.Field("agentId", c.agent_id);
  o.Field("sessionId", c.session_id);
  o.Field("projectId", c.project_id);
  o.Field("channelId", c.channel_id);
  o.Field("userId", c.user_id);
  o.Field("identityId", c.identity_id);
  o.Field("role", c.role);
  o.Field("path", c.path);
  o.Field("exp", c.expires_at);
}

}  // namespace

qor::Result<IssuedTicket> TicketIssuer::Issue(const qor::Ctx& ctx, TicketClaims claims) const {
  // Any jti the caller set is overwritten, so a caller cannot choose the id.
  auto jti = qor::crypto::RandomToken("", kTicketIDBytes);
  if (!jti) return Fail(jti.error());
  claims.jti = std::move(*jti);
  const qor::Time expires_at = clock_.Now() + ttl_;
  // Floor drops the fraction. For example, now 1'700'000'000.75 s plus 30 s gives exp
  // 1'700'000'030, while the guard gets the full-precision time.
  claims.expires_at =
      std::chrono::floor<std::chrono::seconds>(expires_at).time_since_epoch().count();
  auto json = EncodeClaims(claims);
  if (!json) return Fail(json.error());
  const std::string payload = qor::crypto::Base64UrlRaw(*json);
  std::string ticket = qor::StrCat(payload, ".", internal::SignPayload(key_, "", payload));
  // Registration comes after signing but before returning, so a ticket whose id could not be
  // registered is dropped and never given out.
  if (qor::Status st = guard_.Register(ctx, qor::crypto::Sha256(claims.jti), claims.workspace_id,
                                       claims.user_id, expires_at);
      !st) {
    return Fail(st.error(), "register websocket ticket");
  }
  return IssuedTicket{std::move(ticket), expires_at};
}

qor::Result<TicketClaims> TicketIssuer::Inspect(std::string_view ticket) const {
  // Any format or signature failure collapses to ErrInvalidToken, so the cause is not reported.
  auto json = internal::VerifiedClaimsJSON(key_, "", ticket);
  if (!json) return Fail(domain::ErrInvalidToken);
  TicketClaims c;
  qor::json::DecodeOptions options;
  // Unknown members are ignored, so extra claims do not invalidate a ticket.
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  if (!qor::json::DecodeObject(*json, options,
                               [&](qor::json::ObjectReader& o) { TicketDecodeClaims(o, c); })) {
    return Fail(domain::ErrInvalidToken);
  }
  // A session id is only accepted together with an agent id.
  if (c.jti.empty() || c.workspace_id.empty() || c.user_id.empty() || c.path.empty() ||
      (!c.session_id.empty() && c.agent_id.empty()) || !TicketOptionalSafeID(c.agent_id) ||
      !TicketOptionalSafeID(c.session_id) || !TicketOptionalSafeID(c.project_id) ||
      !TicketOptionalSafeID(c.channel_id)) {
    return Fail(domain::ErrInvalidToken);
  }
  // In 128 bits: "exp" is any int64 and must not wrap.
  const __int128 exp = static_cast<__int128>(c.expires_at) * 1'000'000'000;
  // The ticket is refused unless exp, in nanoseconds, is after now. At exactly exp it is already
  // expired.
  if (exp <= clock_.Now().time_since_epoch().count()) return Fail(domain::ErrExpired);
  return c;
}

qor::Result<TicketClaims> TicketIssuer::Consume(const qor::Ctx& ctx,
                                                std::string_view ticket) const {
  // Inspect runs first, so a bad or expired ticket returns before the guard is called.
  auto claims = Inspect(ticket);
  if (!claims) return claims;
  // The guard's error, including its ErrInvalidToken for a replay, passes through without being
  // wrapped.
  if (qor::Status st = guard_.Consume(ctx, qor::crypto::Sha256(claims->jti), clock_.Now()); !st) {
    return Fail(st.error());
  }
  return claims;
}

qor::Result<std::unique_ptr<TicketIssuer>> NewTicketIssuer(std::string_view key, qor::Nanos ttl,
                                                           ReplayGuard& guard,
                                                           const qor::Clock& clock) {
  if (key.size() < kMinTicketKeyBytes) {
    return Fail(qor::ErrorKind::kInvalidArgument, "ticket signing key must be at least 32 bytes");
  }
  // The accepted range is greater than zero and at most one minute.
  if (ttl <= qor::Nanos(0) || ttl > kMaxTicketTTL) {
    return Fail(qor::ErrorKind::kInvalidArgument, "ticket TTL must be between 1ns and 1m");
  }
  // The constructor is private and reached through this friend, so these checks run before an
  // issuer is built here.
  return std::unique_ptr<TicketIssuer>(new TicketIssuer(std::string(key), ttl, guard, clock));
}

qor::Result<std::string> TicketFromSubprotocol(std::string_view header_value) {
  std::string_view found;
  bool seen = false;
  // The header value is split at commas. The last piece runs to the end of the string, so a
  // trailing comma yields one more, empty entry.
  while (true) {
    const std::size_t comma = header_value.find(',');
    const std::string_view entry = qor::text::TrimSpace(header_value.substr(0, comma));
    // The prefix match is case-sensitive; entries cased differently count as other protocols.
    if (entry.starts_with(kTicketSubprotocolPrefix)) {
      const std::string_view ticket = entry.substr(kTicketSubprotocolPrefix.size());
      // A bare prefix fails at once. A second prefixed entry also fails, even if it is identical
      // to the first.
      if (ticket.empty() || seen) return Fail(domain::ErrInvalidToken);
      found = ticket;
      seen = true;
    }
    if (comma == std::string_view::npos) break;
    header_value.remove_prefix(comma + 1);
  }
  if (!seen) return Fail(domain::ErrInvalidToken);
  return std::string(found);
}

}  // namespace keelhouse::agentproxy
