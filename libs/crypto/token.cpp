/*
 * Builds bearer tokens, PKCE challenges and version 4 UUIDs from the random source and SHA-256,
 * and converts UUIDs between 16 bytes and 8-4-4-4-12 text. Tokens and UUIDs both draw bytes
 * through Random, which adds the "read random bytes" context to a failure. ParseUuid is the only
 * validator, and IsUuidText only reports whether it succeeded. HexValue applies the letter-case
 * rule per digit.
 */
#include "libs/crypto/token.hpp"

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"

namespace qor::crypto {
namespace {

// Value of one hex digit, or -1; upper-case letters count only under kEither, so the default rule
// refuses "A".
int HexValue(char c, UuidRule::Case letter_case) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (letter_case == UuidRule::Case::kEither && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Adds "read random bytes" context to a random-source failure, giving the "read random bytes: ..."
// message.
Result<std::string> Random(std::size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error(), "read random bytes");
  return bytes;
}

}  // namespace

Result<std::string> RandomToken(std::string_view prefix, std::size_t n) {
  // Refused before any random bytes are read; 15 fails, 16 passes.
  if (n < kMinTokenBytes) {
    return Fail(ErrorKind::kInvalidArgument, "token entropy must be at least 16 bytes");
  }
  auto bytes = Random(n);
  if (!bytes) return Fail(bytes.error());
  std::string out(prefix);
  // Unpadded base64url: 32 bytes give 43 characters and 16 give 22.
  out += Base64UrlRaw(*bytes);
  return out;
}

Result<std::string> NewToken(std::string_view prefix) {
  return RandomToken(prefix, kDefaultTokenBytes);
}

std::string PkceS256Challenge(std::string_view verifier) { return Base64UrlRaw(Sha256(verifier)); }

Result<std::string> NewUuidV4() {
  auto bytes = Random(16);
  if (!bytes) return Fail(bytes.error());
  Uuid u;
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>((*bytes)[i]);
  // The high nibble of byte 6 becomes 4, the version; it is text character 14.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, so text character 19 is 8, 9, a or b.
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return FormatUuid(u);
}

std::string FormatUuid(const Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 splits 16 bytes into groups of 4, 2, 2, 2 and 6 bytes,
    // giving 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[uuid[i] >> 4]);
    out.push_back(kDigits[uuid[i] & 0xF]);
  }
  return out;
}

Result<Uuid> ParseUuid(std::string_view text, UuidRule rule) {
  auto invalid = [] { return Fail(ErrorKind::kInvalidArgument, "invalid UUID"); };
  // With exactly 36 characters and hyphens only at 8, 13, 18 and 23, every group has an even
  // length, so text[i + 1] is always in range and exactly 16 bytes are filled.
  if (text.size() != 36) return invalid();
  Uuid u{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return invalid();
      ++i;
      continue;
    }
    const int hi = HexValue(text[i], rule.letter_case);
    const int lo = HexValue(text[i + 1], rule.letter_case);
    if (hi < 0 || lo < 0) return invalid();
    // For example "12" gives hi 1 and lo 2, so the byte is 0x12.
    u[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (rule.rfc4122_version) {
    const int version = u[6] >> 4;
    // Version is the high nibble of byte 6 and must be 1 to 5; the variant check keeps byte 8 in
    // 0x80 to 0xBF. An all-zero UUID fails both checks.
    if (version < 1 || version > 5 || (u[8] & 0xC0) != 0x80) return invalid();
  }
  return u;
}

bool IsUuidText(std::string_view text, UuidRule rule) { return ParseUuid(text, rule).has_value(); }

}  // namespace qor::crypto
