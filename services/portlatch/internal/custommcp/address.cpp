/*
 * Decides whether an address literal may be dialled. publicAddress parses the text, applies the
 * network library's unicast and private checks, then tests a fixed table of special-purpose
 * prefixes; IsAddressLiteral only reports whether the text parses as an address.
 */
#include "services/portlatch/internal/custommcp/address.hpp"

#include <cstdlib>
#include <vector>

#include "libs/net/ip.hpp"

namespace portlatch::custommcp {
namespace {

// The special-purpose blocks beyond the ordinary non-public classes; a prefix that does not
// parse stops the program at start.
const std::vector<qor::net::IPPrefix>& nonPublicPrefixes() {
  // Built once on first use, with thread-safe static initialisation, and shared read-only by every
  // later call.
  static const std::vector<qor::net::IPPrefix> prefixes = [] {
    std::vector<qor::net::IPPrefix> out;
    for (std::string_view text :
         {"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24",
          "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "64:ff9b::/96",
          "64:ff9b:1::/48", "100::/64", "2001::/32", "2001:2::/48", "2001:db8::/32",
          "2001:10::/28", "2001:20::/28", "2002::/16", "3fff::/20", "5f00::/16"}) {
      auto prefix = qor::net::ParsePrefix(text);
      if (!prefix) std::abort();
      out.push_back(*prefix);
    }
    return out;
  }();
  return prefixes;
}

}  // namespace

// Used by ValidateEndpoint to refuse hosts written as IP addresses.
bool IsAddressLiteral(std::string_view text) { return qor::net::ParseIP(text).has_value(); }

bool publicAddress(std::string_view address) {
  const auto a = qor::net::ParseIP(address);
  // Unparseable text is refused first; the prefix table is consulted only for addresses the
  // library already accepts.
  if (!a || !qor::net::IsGlobalUnicast(*a) || qor::net::IsPrivate(*a)) return false;
  // A linear scan over the twenty prefixes; any match refuses.
  for (const qor::net::IPPrefix& p : nonPublicPrefixes()) {
    if (qor::net::Contains(p, *a)) return false;
  }
  return true;
}

}  // namespace portlatch::custommcp
