#pragma once
// Bearer tokens, PKCE challenges and UUIDs. Thread-safe; nothing is kept between calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"

namespace qor::crypto {

inline constexpr std::size_t kMinTokenBytes = 16;
inline constexpr std::size_t kDefaultTokenBytes = 32;

// prefix followed by the unpadded base64url text of n random bytes (32 bytes: 43
// characters). Invalid argument "token entropy must be at least 16 bytes" when n < 16;
// internal "read random bytes: ..." when the random source fails.
Result<std::string> RandomToken(std::string_view prefix, std::size_t n);
// RandomToken(prefix, 32): NewToken("qor_at_") is "qor_at_" and 43 characters.
Result<std::string> NewToken(std::string_view prefix);

// PKCE S256 (RFC 7636): unpadded base64url of SHA-256 of the verifier, 43 characters.
std::string PkceS256Challenge(std::string_view verifier);

using Uuid = std::array<std::uint8_t, 16>;

// A random version 4 UUID as lower-case 8-4-4-4-12 text; internal "read random bytes: ..."
// when the random source fails.
Result<std::string> NewUuidV4();
// 8-4-4-4-12 lower-case text.
std::string FormatUuid(const Uuid& uuid);

struct UuidRule {
  enum class Case { kLowerOnly, kEither };
  Case letter_case = Case::kLowerOnly;
  // Also require a version digit 1 to 5 and a variant digit 8, 9, a or b (RFC 4122 forms).
  bool rfc4122_version = false;
};
// True when text is exactly 36 characters of 8-4-4-4-12 hexadecimal digits satisfying rule.
bool IsUuidText(std::string_view text, UuidRule rule = {});
// The 16 bytes of such a text; invalid argument "invalid UUID" otherwise.
Result<Uuid> ParseUuid(std::string_view text, UuidRule rule = {});

}  // namespace qor::crypto
