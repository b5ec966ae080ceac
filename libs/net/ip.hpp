#pragma once
// IP address literals and their classes, for the rules that decide which peers a program
// may reach. Pure functions; thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::net {

struct IPAddress {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four
};

// An IPv4 or IPv6 literal (no brackets, no zone); an IPv4-mapped IPv6 address comes back as
// its IPv4 address. nullopt for anything else.
std::optional<IPAddress> ParseIP(std::string_view text);

// 127.0.0.0/8, ::1.
bool IsLoopback(const IPAddress& a);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7.
bool IsPrivate(const IPAddress& a);
// Neither unspecified, the IPv4 broadcast address, loopback, multicast nor link-local unicast.
bool IsGlobalUnicast(const IPAddress& a);

struct IPPrefix {
  IPAddress address;
  int bits = 0;
};
// "address/bits"; nullopt when it does not parse or bits is out of range.
std::optional<IPPrefix> ParsePrefix(std::string_view text);
// Same family and the first bits equal.
bool Contains(const IPPrefix& prefix, const IPAddress& a);

}  // namespace qor::net
