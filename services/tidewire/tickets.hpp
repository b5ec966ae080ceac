#pragma once
// Realtime tickets: short-lived, one-use tokens that admit a realtime WebSocket. Minted by
// Issue after keelhouse authorized the user, carried in the "qor-ticket." subprotocol entry,
// and consumed once at the socket's opening.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/tidewire/scope.hpp"
#include "services/tidewire/signer.hpp"

namespace qor::json {
class ObjectReader;
class Writer;
}  // namespace qor::json

namespace tidewire {

// The signed claims, JSON members in this order: "iss", "aud", "jti", "principal", "scope",
// "cursor" (omitted when empty), "generation", "iat", "iat_ns", "authz_at_ns", "nbf", "exp".
// Times are seconds (whole, fractions dropped) or nanoseconds since the Unix epoch.
struct TicketClaims {
  std::string issuer;    // "qor-tidewire"
  std::string audience;  // "qor-realtime"
  std::string jti;       // "rtt_" + 24 characters
  Principal principal;
  Scope scope;
  std::string cursor;  // deliver after this event id; empty: from the newest event on
  std::string generation;
  std::int64_t issued_at = 0;
  std::int64_t issued_at_ns = 0;
  std::int64_t authorized_at_ns = 0;
  std::int64_t not_before = 0;
  std::int64_t expires_at = 0;

  friend bool operator==(const TicketClaims&, const TicketClaims&) = default;
};

void WriteJson(qor::json::Writer& w, const TicketClaims& c);
void DecodeJson(qor::json::ObjectReader& o, TicketClaims& c);

// What the replay store records for an issued ticket.
struct TicketRecord {
  std::string jti;
  std::string workspace_id;
  std::string user_id;
  qor::Time expires_at{};  // issue time plus the TTL, full precision
};

// The key a replay store keeps for a ticket id: its SHA-256 digest (32 raw bytes), never the
// id itself.
std::string ticketDigest(std::string_view jti);

// One-time use of tickets, shared by every tidewire instance. Calls block on the store.
class ReplayStore {
 public:
  virtual ~ReplayStore() = default;
  // Marks the ticket used at now; ErrAlreadyUsed when no record of that id exists that is
  // unused and expires after now.
  virtual qor::Status Consume(const qor::Ctx& ctx, std::string_view jti, qor::Time now) = 0;
  // Records an issued ticket (keyed by ticketDigest); the store's error as it comes.
  virtual qor::Status Register(const qor::Ctx& ctx, const TicketRecord& record) = 0;
};

struct IssuedTicket {
  std::string token;
  qor::Time expires_at{};  // UTC, full precision
};

// Immutable after construction; shared by all request tasks. The replay store and the clock
// are not owned and must outlive the issuer.
class TicketIssuer {
 public:
  // ErrInvalidToken for an invalid principal or scope, a scope shape no ticket may carry, a
  // cursor that is neither empty nor an identifier, a generation that is not an identifier
  // or an unset authorization time (the store is not called then); the random source's or
  // signer's error; "register realtime ticket: ..." when the store fails (no ticket then).
  qor::Result<IssuedTicket> Issue(const qor::Ctx& ctx, const Principal& principal,
                                  const Scope& scope, std::string_view cursor,
                                  std::string_view generation, qor::Time authorized_at) const;
  // The ticket's claims, once: the signer's ErrInvalidToken; ErrExpired for a wrong issuer or
  // audience, a missing id or generation, or a current second outside [nbf, exp);
  // ErrInvalidToken for an invalid principal or scope; the store's error (ErrAlreadyUsed for
  // a second use) unchanged.
  qor::Result<TicketClaims> Consume(const qor::Ctx& ctx, std::string_view token) const;

 private:
  friend qor::Result<TicketIssuer> NewTicketIssuer(std::string_view key, qor::Nanos ttl,
                                                   ReplayStore* store, const qor::Clock& clock);
  TicketIssuer(tokenSigner signer, qor::Nanos ttl, ReplayStore& store)
      : signer_(std::move(signer)), ttl_(ttl), store_(&store) {}

  tokenSigner signer_;
  qor::Nanos ttl_;
  ReplayStore* store_;
};

// Fails with "realtime ticket: signing key must contain at least 32 bytes", "realtime ticket
// TTL must be at most one minute" (ttl not above zero or above a minute) or "realtime ticket
// replay store is required", in that order. The key is copied.
qor::Result<TicketIssuer> NewTicketIssuer(std::string_view key, qor::Nanos ttl,
                                          ReplayStore* store,
                                          const qor::Clock& clock = qor::DefaultClock());

struct SubprotocolTicket {
  std::string ticket;  // the text after "qor-ticket."
  std::string entry;   // the whole trimmed entry, echoed back as the chosen subprotocol
};

// The one "qor-ticket." entry of a Sec-WebSocket-Protocol value (entries split at "," and
// trimmed; the prefix is case-sensitive). ErrInvalidToken for none, two, or an empty ticket.
qor::Result<SubprotocolTicket> ticketFromSubprotocol(std::string_view header);

}  // namespace tidewire
