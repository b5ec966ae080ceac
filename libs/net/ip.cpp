/*
 * Parses IPv4 and IPv6 literals into one 16-byte form and classifies them by membership in textual
 * prefixes. ParsePrefix reuses ParseIP, and Contains compares the masked leading bytes. An IPv4
 * address sits in the first four bytes with v4 set, and Contains refuses a prefix of the other
 * family.
 */
#include "libs/net/ip.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

namespace qor::net {
namespace {

// Parses the prefix literal on every call; a literal that fails to parse makes the answer false.
bool In(std::string_view prefix, const IPAddress& a) {
  auto p = ParsePrefix(prefix);
  return p && Contains(*p, a);
}

}  // namespace

std::optional<IPAddress> ParseIP(std::string_view text) {
  // Caps the length before copying into the NUL-terminated string that inet_pton needs.
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  IPAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    a.v4 = true;
  }
  return a;
}

std::optional<IPPrefix> ParsePrefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = ParseIP(text.substr(0, slash));
  const std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  // from_chars rejects an empty or non-numeric count, the end check rejects trailing text, and the
  // range check rejects negatives and counts beyond the family's width.
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (!address || ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0 ||
      bits > (address->v4 ? 32 : 128)) {
    return std::nullopt;
  }
  return IPPrefix{*address, bits};
}

bool Contains(const IPPrefix& prefix, const IPAddress& a) {
  if (prefix.address.v4 != a.v4) return false;
  int bits = prefix.bits;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((prefix.address.bytes[i] & mask) != (a.bytes[i] & mask)) return false;
  }
  return true;
}

bool IsLoopback(const IPAddress& a) { return a.v4 ? a.bytes[0] == 127 : In("::1/128", a); }

bool IsPrivate(const IPAddress& a) {
  return a.v4 ? In("10.0.0.0/8", a) || In("172.16.0.0/12", a) || In("192.168.0.0/16", a)
              : In("fc00::/7", a);
}

bool IsGlobalUnicast(const IPAddress& a) {
  if (a.v4) {
    return !In("0.0.0.0/32", a) && !In("255.255.255.255/32", a) && !IsLoopback(a) &&
           !In("224.0.0.0/4", a) && !In("169.254.0.0/16", a);
  }
  return !In("::/128", a) && !IsLoopback(a) && !In("ff00::/8", a) && !In("fe80::/10", a);
}

}  // namespace qor::net
