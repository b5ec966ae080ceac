#include "services/portlatch/internal/custommcp/address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace portlatch::custommcp {
namespace {

struct Addr {
  bool v4 = false;
  std::array<std::uint8_t, 16> b{};  // IPv4 in the first four bytes
};

bool Parse(std::string_view text, Addr& out) {
  if (text.empty() || text.size() > 64) return false;
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out.b.data()) == 1) {
    out.v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.b.data()) != 1) return false;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.b.data(), kMapped, 12) == 0) {
    std::memmove(out.b.data(), out.b.data() + 12, 4);
    std::memset(out.b.data() + 4, 0, 12);
    out.v4 = true;
  }
  return true;
}

struct Prefix {
  Addr addr;
  int bits = 0;
};

Prefix MustPrefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  Prefix p;
  if (slash == std::string_view::npos || !Parse(text.substr(0, slash), p.addr)) std::abort();
  p.bits = std::atoi(std::string(text.substr(slash + 1)).c_str());
  return p;
}

bool Contains(const Prefix& p, const Addr& a) {
  if (p.addr.v4 != a.v4) return false;
  int bits = p.bits;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((p.addr.b[i] & mask) != (a.b[i] & mask)) return false;
  }
  return true;
}

// The special-purpose blocks beyond the ordinary non-public classes; a prefix that does not
// parse stops the program at start.
const std::vector<Prefix>& NonPublicPrefixes() {
  static const std::vector<Prefix> prefixes = [] {
    std::vector<Prefix> out;
    for (std::string_view text :
         {"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24",
          "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "64:ff9b::/96",
          "64:ff9b:1::/48", "100::/64", "2001::/32", "2001:2::/48", "2001:db8::/32",
          "2001:10::/28", "2001:20::/28", "2002::/16", "3fff::/20", "5f00::/16"}) {
      out.push_back(MustPrefix(text));
    }
    return out;
  }();
  return prefixes;
}

const std::vector<Prefix>& OrdinaryNonPublic() {
  static const std::vector<Prefix> prefixes = [] {
    std::vector<Prefix> out;
    for (std::string_view text :
         {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
          "224.0.0.0/4", "255.255.255.255/32", "0.0.0.0/32", "fc00::/7", "::1/128", "fe80::/10",
          "ff00::/8", "::/128"}) {
      out.push_back(MustPrefix(text));
    }
    return out;
  }();
  return prefixes;
}

}  // namespace

bool IsAddressLiteral(std::string_view text) {
  Addr a;
  return Parse(text, a);
}

bool publicAddress(std::string_view address) {
  Addr a;
  if (!Parse(address, a)) return false;
  for (const Prefix& p : OrdinaryNonPublic()) {
    if (Contains(p, a)) return false;
  }
  for (const Prefix& p : NonPublicPrefixes()) {
    if (Contains(p, a)) return false;
  }
  return true;
}

}  // namespace portlatch::custommcp
