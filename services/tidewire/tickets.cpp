/*
 * Mints and redeems short-lived signed tickets. Issue checks the grant, stamps every time claim
 * from one reading of the signer's clock, signs the claims and registers the id with the replay
 * store before it hands the token out. Consume verifies the signature, then checks issuer,
 * audience, id, generation and the time window, and only then asks the store to mark the id used,
 * so a token works once. NewTicketIssuer checks the key (through newTokenSigner), the TTL and the
 * store, in that order, before it builds an issuer. ticketFromSubprotocol pulls the single ticket
 * entry out of a WebSocket subprotocol header.
 */
#include "services/tidewire/tickets.hpp"

#include <chrono>

#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/tidewire/errors.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire {
namespace {

using qor::Fail;

constexpr std::string_view kIssuer = "qor-tidewire";
constexpr std::string_view kAudience = "qor-realtime";
constexpr std::string_view kTicketPrefix = "rtt_";
constexpr std::string_view kSubprotocolPrefix = "qor-ticket.";
// Tolerates clocks that run apart.
constexpr std::chrono::seconds kNotBeforeSkew{5};
// Upper bound for the TTL given to NewTicketIssuer; a TTL of exactly one minute passes, and one of
// 61 s fails.
constexpr std::chrono::minutes kMaxTTL{1};

}  // namespace

void WriteJson(qor::json::Writer& w, const TicketClaims& c) {
  w.BeginObject();
  w.Key("iss").String(c.issuer);
  w.Key("aud").String(c.audience);
  w.Key("jti").String(c.jti);
  w.Key("principal");
  WriteJson(w, c.principal);
  w.Key("scope");
  WriteJson(w, c.scope);
  // Cursor is the only optional member: an empty cursor writes no key at all.
  if (!c.cursor.empty()) w.Key("cursor").String(c.cursor);
  w.Key("generation").String(c.generation);
  w.Key("iat").Int(c.issued_at);
  w.Key("iat_ns").Int(c.issued_at_ns);
  w.Key("authz_at_ns").Int(c.authorized_at_ns);
  w.Key("nbf").Int(c.not_before);
  w.Key("exp").Int(c.expires_at);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, TicketClaims& c) {
  o.Field("iss", c.issuer);
  o.Field("aud", c.audience);
  o.Field("jti", c.jti);
  o.Field("principal", c.principal);
  o.Field("scope", c.scope);
  o.Field("cursor", c.cursor);
  o.Field("generation", c.generation);
  o.Field("iat", c.issued_at);
  o.Field("iat_ns", c.issued_at_ns);
  o.Field("authz_at_ns", c.authorized_at_ns);
  o.Field("nbf", c.not_before);
  o.Field("exp", c.expires_at);
}

std::string ticketDigest(std::string_view jti) { return qor::crypto::Sha256(jti); }

qor::Result<TicketIssuer> NewTicketIssuer(std::string_view key, qor::Nanos ttl,
                                          ReplayStore* store, const qor::Clock& clock) {
  // The signer is built first, so a short key is reported before any TTL or store error, even when
  // all three are wrong.
  auto signer = newTokenSigner(key, clock);
  if (!signer) return Fail(signer.error(), "realtime ticket");
  // A zero or negative TTL is refused along with anything over a minute, and both cases share one
  // message.
  if (ttl <= qor::Nanos::zero() || ttl > kMaxTTL) {
    return Fail(qor::ErrorKind::kInvalidArgument,
                "realtime ticket TTL must be at most one minute");
  }
  if (store == nullptr) {
    return Fail(qor::ErrorKind::kInvalidArgument, "realtime ticket replay store is required");
  }
  return TicketIssuer(std::move(*signer), ttl, *store);
}

qor::Result<IssuedTicket> TicketIssuer::Issue(const qor::Ctx& ctx, const Principal& principal,
                                              const Scope& scope, std::string_view cursor,
                                              std::string_view generation,
                                              qor::Time authorized_at) const {
  // All input checks come before the clock, the random id and the store, so a rejected call
  // registers nothing.
  if (!principal.Validate() || !scope.Validate() || !validRealtimeGrantScope(scope) ||
      !(cursor.empty() || validIdentifier(cursor)) || !validIdentifier(generation) ||
      authorized_at == qor::Time{}) {
    return Fail(ErrInvalidToken);
  }
  // One clock reading feeds iat, iat_ns, nbf, exp and the record's expiry, so they agree. With now
  // at 1700000000.123456789 s and a 30 s TTL, iat is 1700000000, nbf is 1699999995 and exp is
  // 1700000030.
  const qor::Time now = signer_.Now();
  const qor::Time expires_at = now + ttl_;
  auto jti = randomID(kTicketPrefix);
  if (!jti) return Fail(jti.error());

  TicketClaims claims;
  claims.issuer = kIssuer;
  claims.audience = kAudience;
  claims.jti = *jti;
  claims.principal = principal;
  claims.scope = scope;
  claims.cursor = cursor;
  claims.generation = generation;
  claims.issued_at = UnixSeconds(now);
  claims.issued_at_ns = now.time_since_epoch().count();
  claims.authorized_at_ns = authorized_at.time_since_epoch().count();
  // nbf is set back by the skew, so a verifier whose clock runs a few seconds behind still accepts
  // a fresh ticket.
  claims.not_before = UnixSeconds(now - kNotBeforeSkew);
  claims.expires_at = UnixSeconds(expires_at);
  auto token = signer_.Sign(claims);
  if (!token) return Fail(token.error());

  // The record keeps the full-precision expiry, while the claim keeps whole seconds.
  TicketRecord record{claims.jti, scope.workspace_id, principal.user_id, expires_at};
  // Registration comes after signing; when it fails the signed token is dropped, so Issue never
  // returns a ticket the store does not know.
  if (qor::Status s = store_->Register(ctx, record); !s) {
    return Fail(s.error(), "register realtime ticket");
  }
  return IssuedTicket{std::move(*token), expires_at};
}

qor::Result<TicketClaims> TicketIssuer::Consume(const qor::Ctx& ctx,
                                                std::string_view token) const {
  TicketClaims claims;
  // The signature is checked first, so the code never reads claims from an unverified token.
  if (qor::Status s = signer_.Verify(token, claims); !s) return Fail(s.error());
  const qor::Time now = signer_.Now();
  // The window is compared in whole seconds. With nbf 1699999995 and exp 1700000030, the ticket
  // passes from second 1699999995 through second 1700000029.
  const std::int64_t second = UnixSeconds(now);
  // A wrongly addressed ticket is reported the same way as an expired one.
  if (claims.issuer != kIssuer || claims.audience != kAudience || claims.jti.empty() ||
      claims.generation.empty() || second >= claims.expires_at || second < claims.not_before) {
    return Fail(ErrExpired);
  }
  if (!claims.principal.Validate() || !claims.scope.Validate()) return Fail(ErrInvalidToken);
  // The store comes last, so only a ticket that passes every local check is marked used; a second
  // Consume of the same token then fails in the store.
  if (qor::Status s = store_->Consume(ctx, claims.jti, now); !s) return Fail(s.error());
  return claims;
}

qor::Result<SubprotocolTicket> ticketFromSubprotocol(std::string_view header) {
  SubprotocolTicket found;
  bool have = false;
  // Each pass trims the text up to the next comma and removes it, with the comma, from header.
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view entry = qor::text::TrimSpace(header.substr(0, comma));
    if (entry.starts_with(kSubprotocolPrefix)) {
      std::string_view ticket = entry.substr(kSubprotocolPrefix.size());
      // A second prefixed entry fails even when the first was good, so a header can never carry
      // two tickets.
      if (ticket.empty() || have) return Fail(ErrInvalidToken);
      found = SubprotocolTicket{std::string(ticket), std::string(entry)};
      have = true;
    }
    // The last entry has no comma. An empty header yields one empty entry and stops here.
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // For "realtime.v1, qor-ticket.t1" this returns ticket "t1" and entry "qor-ticket.t1"; a header
  // with no prefixed entry fails.
  if (!have) return Fail(ErrInvalidToken);
  return found;
}

}  // namespace tidewire
