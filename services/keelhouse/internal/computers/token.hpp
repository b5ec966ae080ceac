#pragma once
// Computer tickets: 60-second bearer texts for one computer at one generation, which tidewire
// hands back to keelhouse for inspection. The text is base64url(JSON claims) "."
// base64url(HMAC-SHA256(key, label || first part)); the key is the client-capability token
// key, kept apart from those tokens by the label.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"

namespace qor::json {
class ObjectReader;
class Writer;
}  // namespace qor::json

namespace keelhouse::computers {

inline constexpr std::string_view kKindHost = "host";
inline constexpr std::string_view kKindOperator = "operator";
inline constexpr std::int64_t kTicketLifetimeSeconds = 60;
inline constexpr std::size_t kMaxTicketChars = 4096;
inline constexpr std::size_t kMinTicketKeyBytes = 32;
// Differs from the client-capability host token label, so neither passes as the other.
inline constexpr std::string_view kTicketLabel = "qor/computer1";
static_assert(kTicketLabel.size() == 13);

// The ticket payload; the four session members are left out when empty.
struct Claims {
  std::string agent_id;
  std::string session_id;
  std::string project_id;
  std::string channel_id;
  std::string workspace_id;
  std::string computer_id;
  std::string user_id;
  std::int64_t generation = 0;
  std::string kind;      // kKindHost or kKindOperator
  std::int64_t expires = 0;  // Unix seconds
  friend bool operator==(const Claims&, const Claims&) = default;
};

void WriteJson(qor::json::Writer& w, const Claims& claims);
std::string EncodeClaims(const Claims& claims);
// Members the record does not know are ignored.
void DecodeJson(qor::json::ObjectReader& o, Claims& claims);

// The ticket text of the claims under the key; forbidden for a key under 32 bytes.
qor::Result<std::string> signTicket(std::string_view key, const Claims& claims);
// The claims of a ticket whose form and MAC hold (not yet its expiry); unauthenticated for a
// key under 32 bytes, a text that is not two parts of at most 4096 characters, or a MAC or
// payload that does not decode or match.
qor::Result<Claims> verifyTicket(std::string_view key, std::string_view ticket);

}  // namespace keelhouse::computers
