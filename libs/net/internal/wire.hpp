#pragma once
// Network-internal: character rules of HTTP/1.1's wire form, shared by the server, the
// client, the router and the reverse proxy. No network code.

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace qor::net::internal {

inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// A tchar of RFC 9110: what methods and field names are made of.
inline bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Turns each CR and LF in p[0, n) into a space, so that a name or value written there cannot
// end its field early and start one of its own. Line breaks are rare: two vectorised scans
// usually find none.
inline void SpaceOutLineBreaks(char* p, std::size_t n) {
  if (n == 0 || (std::memchr(p, '\r', n) == nullptr && std::memchr(p, '\n', n) == nullptr)) {
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
  }
}

}  // namespace qor::net::internal
