/*
 * Tests the limiter with a fake clock. They check that it admits ten attempts per key in 60 s,
 * that refused and released attempts do not count, and that keys are independent. A table then
 * shows which address ClientAddress picks from the peer and the forwarding header.
 */
#include "services/keelhouse/internal/nativeauth/limiter.hpp"

#include <gtest/gtest.h>

namespace keelhouse::nativeauth {
namespace {

using namespace std::chrono_literals;

TEST(Limiter, TenPerWindowAndRefusalsDoNotExtendTheWait) {
  qor::FakeClock clock(qor::Time(std::chrono::seconds(1'000'000)));
  Limiter limiter(clock);
  // Ten attempts one second apart, at t0 to t0+9 s; the clock ends at t0+10 s.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiter.Allow("a")) << i;
    clock.Advance(1s);
  }
  // Refused at t0+10 s and not recorded, so it does not extend the wait.
  EXPECT_FALSE(limiter.Allow("a"));
  EXPECT_TRUE(limiter.Allow("b"));
  clock.Advance(49s);  // the oldest attempt is now 59 s old
  EXPECT_FALSE(limiter.Allow("a"));
  clock.Advance(1s);  // 60 s: the oldest one drops out
  // At t0+60 s the t0 attempt has aged out; the new attempt fills the tenth place again, so the
  // next one is refused.
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_FALSE(limiter.Allow("a"));
}

TEST(Limiter, ReleasedAttemptsDoNotCount) {
  qor::FakeClock clock(qor::Time(std::chrono::seconds(1'000'000)));
  Limiter limiter(clock);
  // Twenty reserve/release pairs leave nothing counted.
  for (int i = 0; i < 20; ++i) {
    auto at = limiter.Reserve("e");
    ASSERT_TRUE(at) << i;
    limiter.Release("e", *at);
  }
  // Ten reservations at one instant fill the key.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Reserve("e")) << i;
  EXPECT_FALSE(limiter.Reserve("e"));
  limiter.Release("e", clock.Now() - 1s);  // not a recorded instant: nothing changes
  EXPECT_FALSE(limiter.Reserve("e"));
  // All ten share one instant, so they expire together after 60 s.
  clock.Advance(60s);
  EXPECT_TRUE(limiter.Reserve("e"));
}

TEST(ClientAddress, Table) {
  struct Case {
    const char* name;
    const char* peer;
    const char* header;  // null: absent
    const char* want;
  };
  // Each row gives the peer address, an optional header value and the address expected from
  // ClientAddress.
  const Case cases[] = {
      {"plain peer", "192.0.2.7:5000", nullptr, "192.0.2.7"},
      {"foreign peer ignores header", "192.0.2.7:5000", "198.51.100.1", "192.0.2.7"},
      {"loopback uses header", "127.0.0.1:5000", "198.51.100.1", "198.51.100.1"},
      {"loopback canonical v6", "127.0.0.1:5000", "2001:DB8:0:0::1", "2001:db8::1"},
      {"loopback invalid header", "127.0.0.1:5000", "not-an-ip", "127.0.0.1"},
      {"v6 loopback peer", "[::1]:5000", "203.0.113.9", "203.0.113.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::net::Request req;
    req.remote_addr = c.peer;
    if (c.header != nullptr) req.headers.Set("X-QOR-Client-IP", c.header);
    EXPECT_EQ(ClientAddress(req), c.want);
  }
}

}  // namespace
}  // namespace keelhouse::nativeauth
