#pragma once
// WebSocket tickets: one-use tokens that admit one agent WebSocket, offered by the client as
// the subprotocol "qor-ticket." + ticket. A ticket is base64url(claims JSON) + "." +
// base64url(HMAC-SHA256(key, claims part)), both unpadded, with no prefix.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace keelhouse::agentproxy {

inline constexpr std::string_view kTicketSubprotocolPrefix = "qor-ticket.";
inline constexpr std::size_t kMinTicketKeyBytes = 32;

// The payload of a ticket. Empty agent, session, project and channel ids are left out.
struct TicketClaims {
  std::string jti;  // 24 random bytes, unpadded base64url
  std::string workspace_id;
  std::string agent_id;
  std::string session_id;
  std::string project_id;
  std::string channel_id;
  std::string user_id;
  std::string identity_id;
  std::string role;
  std::string path;        // the runtime's WebSocket route, such as "/ws/collaboration"
  int64_t expires_at = 0;  // Unix seconds
};

// Makes each ticket single-use. id_hash is the SHA-256 of the ticket id (32 bytes).
// Implementations are thread-safe and may block.
class ReplayGuard {
 public:
  virtual ~ReplayGuard() = default;
  virtual qor::Status Register(const qor::Ctx& ctx, std::string_view id_hash,
                               std::string_view workspace_id, std::string_view user_id,
                               qor::Time expires_at) = 0;
  // domain::ErrInvalidToken unless exactly this call marks a registered, unused, unexpired
  // ticket used.
  virtual qor::Status Consume(const qor::Ctx& ctx, std::string_view id_hash, qor::Time now) = 0;
};

struct IssuedTicket {
  std::string ticket;
  qor::Time expires_at;
};

// Built once at start-up; immutable and shared. Thread-safe.
class TicketIssuer {
 public:
  // Sets the claims' id and expiry (now + ttl; "exp" without the fraction), signs them and
  // registers the id with the guard. Errors: the random source's; a JSON encoding error;
  // "register websocket ticket: <cause>" when the guard refuses (no ticket is given out).
  // Blocks on the guard.
  qor::Result<IssuedTicket> Issue(const qor::Ctx& ctx, TicketClaims claims) const;
  // Signature and content without consuming: a malformed, foreign or incomplete ticket
  // (no "jti", "workspaceId", "userId" or "path"; a session without an agent; an id that is
  // not a safe id) is domain::ErrInvalidToken; "exp" not after now is domain::ErrExpired.
  qor::Result<TicketClaims> Inspect(std::string_view ticket) const;
  // Inspect, then the guard's Consume, whose error is returned unchanged. Succeeds once per
  // ticket. Blocks on the guard.
  qor::Result<TicketClaims> Consume(const qor::Ctx& ctx, std::string_view ticket) const;

 private:
  friend qor::Result<std::unique_ptr<TicketIssuer>> NewTicketIssuer(std::string_view key,
                                                                    qor::Nanos ttl,
                                                                    ReplayGuard& guard,
                                                                    const qor::Clock& clock);
  TicketIssuer(std::string key, qor::Nanos ttl, ReplayGuard& guard, const qor::Clock& clock)
      : key_(std::move(key)), ttl_(ttl), guard_(guard), clock_(clock) {}

  std::string key_;
  qor::Nanos ttl_;
  ReplayGuard& guard_;
  const qor::Clock& clock_;
};

// Copies the key. "ticket signing key must be at least 32 bytes" for a shorter key, "ticket
// TTL must be between 1ns and 1m" for a ttl outside that range. The guard and the clock must
// outlive the issuer.
qor::Result<std::unique_ptr<TicketIssuer>> NewTicketIssuer(
    std::string_view key, qor::Nanos ttl, ReplayGuard& guard,
    const qor::Clock& clock = qor::DefaultClock());

// The one ticket among the comma-separated entries of a Sec-WebSocket-Protocol value:
// entries are trimmed, those not beginning with "qor-ticket." (exactly, in this case) are
// ignored; none, an empty one or two of them: domain::ErrInvalidToken.
qor::Result<std::string> TicketFromSubprotocol(std::string_view header_value);

}  // namespace keelhouse::agentproxy
