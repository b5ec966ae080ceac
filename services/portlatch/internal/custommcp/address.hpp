#pragma once
// Which internet addresses a customer's MCP server may be dialled at. Pure functions over
// address text; thread-safe.

#include <string_view>

namespace portlatch::custommcp {

// Whether the IPv4 or IPv6 literal (no brackets, no zone) may be dialled: a global unicast
// address outside the private, loopback, link-local, multicast and unspecified ranges and
// outside every special-purpose block (documentation, shared address space, translation,
// 6to4, Teredo, ...). An IPv4-mapped IPv6 address is judged as its IPv4 address. Text that
// is no address is refused.
bool publicAddress(std::string_view address);

// Whether text is an IPv4 or IPv6 address literal (no brackets).
bool IsAddressLiteral(std::string_view text);

}  // namespace portlatch::custommcp
