/*
 * Table tests for ParseIP and the three classifiers, and for prefix parsing and containment,
 * including IPv4-mapped, bracketed, zoned and truncated literals that must either fold to IPv4 or
 * fail to parse.
 */
#include "libs/net/ip.hpp"

#include <gtest/gtest.h>

namespace qor::net {
namespace {

struct Case {
  const char* text;
  bool parses;
  bool loopback;
  bool is_private;
  bool global_unicast;
};

// Private addresses also expect global_unicast true, since IsGlobalUnicast excludes only
// unspecified, broadcast, loopback, multicast and link-local addresses.
TEST(IP, Classes) {
  const Case cases[] = {
      {"93.184.216.34", true, false, false, true},
      {"127.0.0.1", true, true, false, false},
      {"::ffff:127.0.0.1", true, true, false, false},
      {"::1", true, true, false, false},
      {"10.1.2.3", true, false, true, true},
      {"172.31.0.1", true, false, true, true},
      {"172.32.0.1", true, false, false, true},
      {"192.168.0.1", true, false, true, true},
      {"fd00::1", true, false, true, true},
      {"169.254.0.1", true, false, false, false},
      {"fe80::1", true, false, false, false},
      {"224.0.0.1", true, false, false, false},
      {"ff02::1", true, false, false, false},
      {"0.0.0.0", true, false, false, false},
      {"::", true, false, false, false},
      {"255.255.255.255", true, false, false, false},
      {"2001:4860::1", true, false, false, true},
      {"fe80::1%eth0", false, false, false, false},
      {"[::1]", false, false, false, false},
      {"1.2.3", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseIP(c.text);
    // ASSERT ends the test on a parse mismatch, so the class checks below never dereference an
    // unexpected nullopt.
    ASSERT_EQ(a.has_value(), c.parses);
    if (!a) continue;
    EXPECT_EQ(IsLoopback(*a), c.loopback);
    EXPECT_EQ(IsPrivate(*a), c.is_private);
    EXPECT_EQ(IsGlobalUnicast(*a), c.global_unicast);
  }
}

TEST(IP, Prefixes) {
  auto p = ParsePrefix("64:ff9b::/96");
  ASSERT_TRUE(p.has_value());
  // The /96 prefix compares the first 12 bytes, and 64:ff9b:1::1 differs from it in the third
  // group.
  EXPECT_TRUE(Contains(*p, *ParseIP("64:ff9b::a00:1")));
  EXPECT_FALSE(Contains(*p, *ParseIP("64:ff9b:1::1")));
  // Even a /0 prefix rejects the other family, because Contains checks v4 before looking at any
  // bits.
  EXPECT_FALSE(Contains(*ParsePrefix("0.0.0.0/0"), *ParseIP("::2")));
  EXPECT_TRUE(Contains(*ParsePrefix("198.18.0.0/15"), *ParseIP("198.19.255.255")));
  EXPECT_FALSE(ParsePrefix("10.0.0.0/33").has_value());
  EXPECT_FALSE(ParsePrefix("10.0.0.0").has_value());
  EXPECT_FALSE(ParsePrefix("10.0.0.0/x").has_value());
}

}  // namespace
}  // namespace qor::net
