/*
 * Table-driven test of publicAddress: each listed text is checked against its expected verdict,
 * and SCOPED_TRACE names the address in any failure report.
 */
#include "services/portlatch/internal/custommcp/address.hpp"

#include <gtest/gtest.h>

namespace portlatch::custommcp {
namespace {

// One probe: the text handed to publicAddress and the verdict it must give.
struct Case {
  const char* address;
  bool is_public;
};

const Case kCases[] = {
    {"93.184.216.34", true},
    {"2606:2800:220:1:248:1893:25c8:1946", true},
    {"203.0.113.7", false},
    {"10.0.0.5", false},
    {"100.64.1.1", false},
    {"::ffff:127.0.0.1", false},
    {"::ffff:93.184.216.34", true},
    {"64:ff9b::a00:1", false},
    {"64:ff9b:1::1", false},
    {"172.16.0.1", false},
    {"172.32.0.1", true},
    {"192.168.1.1", false},
    {"127.9.9.9", false},
    {"169.254.1.1", false},
    {"224.0.0.1", false},
    {"239.1.1.1", false},
    {"255.255.255.255", false},
    {"0.0.0.0", false},
    {"0.1.2.3", false},
    {"192.0.0.8", false},
    {"192.0.2.1", false},
    {"192.88.99.1", false},
    {"198.19.0.1", false},
    {"198.51.100.1", false},
    {"240.0.0.1", false},
    {"::1", false},
    {"::", false},
    {"fe80::1", false},
    {"fd00::1", false},
    {"ff02::1", false},
    {"ff0e::1", false},
    {"100::1", false},
    {"2001::1", false},
    {"2001:2::1", false},
    {"2001:db8::1", false},
    {"2001:10::1", false},
    {"2001:20::1", false},
    {"2002::1", false},
    {"3fff::1", false},
    {"5f00::1", false},
    {"2001:4860:4860::8888", true},
    {"fe80::1%eth0", false},
    {"not an address", false},
    {"", false},
};

// Runs every row, so one mismatch does not hide the others.
TEST(PublicAddress, Classes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(publicAddress(c.address), c.is_public);
  }
}

}  // namespace
}  // namespace portlatch::custommcp
