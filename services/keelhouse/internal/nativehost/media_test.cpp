#include "services/keelhouse/internal/nativehost/media.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <optional>

#include "libs/testkit/standin_http.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::nativehost {
namespace {

// Repeats the production text so that a change to the message shows up as a test failure.
constexpr std::string_view kNoLocal =
    "--rtc-ip or server origin must resolve to a local IPv4 interface; use LAN or VPN";

// A non-loopback IPv4 address of this machine, when it has one.
std::optional<std::string> LocalLanAddress() {
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* i = ifs; i != nullptr && !out; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    // Loopback addresses are skipped, because the address chooser never counts them.
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    out = buf;
  }
  ::freeifaddrs(ifs);
  return out;
}

TEST(LocalMediaIPTest, Cases) {
  struct Case {
    const char* name;
    std::string explicit_ip;
    std::string hostname;
    bool loopback;
    std::string want;  // the address, or the error text
    bool ok;
  };
  std::vector<Case> cases = {
      {"loopback, nothing set", "", "qor.example.test", true, "127.0.0.1", true},
      {"loopback, 127.0.0.1", "127.0.0.1", "", true, "127.0.0.1", true},
      {"loopback with a LAN address", "192.168.1.10", "", true,
       "loopback installation requires loopback media", false},
      {"address on no interface", "192.0.2.77", "", false, std::string(kNoLocal), false},
      {"loopback address in a LAN installation", "127.0.0.1", "", false, std::string(kNoLocal),
       false},
      {"unspecified", "0.0.0.0", "", false, std::string(kNoLocal), false},
      {"not an address", "lan-host", "", false, std::string(kNoLocal), false},
      {"name resolving to loopback only", "", "localhost", false, std::string(kNoLocal), false},
      {"name that does not resolve", "", "", false,
       "set --rtc-ip to a local IPv4 interface address", false},
  };
  // Cases that need a real interface address run only on machines that have one.
  if (auto lan = LocalLanAddress()) {
    cases.push_back({"explicit interface address", *lan, "", false, *lan, true});
    // The IPv4-mapped form must come back in dotted form.
    cases.push_back({"IPv4-mapped interface address", "::ffff:" + *lan, "", false, *lan, true});
    cases.push_back({"origin host naming an interface", "", *lan, false, *lan, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = localMediaIP(c.explicit_ip, c.hostname, c.loopback);
    testing::ExpectOutcome(got, c.ok, c.want);
  }
}

TEST(LocalMediaConfigTest, ExactBytes) {
  // The TCP value 7441 is passed but written as 0, because the installation is loopback.
  auto loopback = localMediaConfig(41234, 7441, 7442, "127.0.0.1", true, "qor_key", "sec");
  ASSERT_TRUE(loopback);
  EXPECT_EQ(*loopback,
            "{\"bind_addresses\":[\"127.0.0.1\"],\"keys\":{\"qor_key\":\"sec\"},"
            "\"logging\":{\"level\":\"warn\"},\"port\":41234,\"rtc\":{"
            "\"enable_loopback_candidate\":true,\"ips\":{\"includes\":[\"127.0.0.1/32\"]},"
            "\"node_ip\":\"127.0.0.1\",\"port_range_end\":0,\"port_range_start\":0,"
            "\"stun_servers\":[],\"tcp_port\":0,\"turn_servers\":[],\"udp_port\":7442,"
            "\"use_external_ip\":false}}");
  auto lan = localMediaConfig(41234, 7441, 7442, "10.0.0.5", false, "qor_key", "sec");
  ASSERT_TRUE(lan);
  EXPECT_NE(lan->find("\"ips\":{\"includes\":[\"10.0.0.5/32\"]},\"node_ip\":\"10.0.0.5\""),
            std::string::npos);
  EXPECT_NE(lan->find("\"tcp_port\":7441,"), std::string::npos);
}

class MediaGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tidewire_.Start());
    // The handler reads status_ and delay_ on each request, so a test can change them between gate
    // calls.
    tidewire_.SetHandler([this](const qor::testkit::StandinRequest&) {
      qor::testkit::StandinReply r = qor::testkit::StandinReply::Text(status_, "{\"active\":true}");
      r.header_delay = delay_;
      return r;
    });
  }
  bool Gate(const std::string& query, std::optional<std::string> authorization) {
    qor::net::Request req;
    req.method = "GET";
    req.path = "/media/rtc";
    req.raw_query = query;
    // has_query follows raw_query, so an empty query reads as no query at all.
    req.has_query = !query.empty();
    if (authorization) req.headers.Add("Authorization", *authorization);
    return authorizeMediaConnection(qor::Ctx::Background(), req, tidewire_.base_url(),
                                    "service-token");
  }

  qor::testkit::StandinHttp tidewire_;
  int status_ = 200;
  qor::Nanos delay_{0};
};

TEST_F(MediaGateTest, TokenRules) {
  // One byte over and exactly at the gate's token limit.
  const std::string big(8193, 'a');
  const std::string max(8192, 'a');
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> authorization;
    bool allowed;
    std::optional<std::string> sent;  // the token tidewire saw; nullopt: no request
  };
  const Case cases[] = {
      {"query only", "access_token=tok-1", std::nullopt, true, "tok-1"},
      {"escaped query", "x=1&access_token=a%2Bb+c", std::nullopt, true, "a+b c"},
      {"bearer only", "", "Bearer tok-2", true, "tok-2"},
      {"bearer equal to the query", "access_token=tok-3", "Bearer tok-3", true, "tok-3"},
      {"query twice", "access_token=a&access_token=a", std::nullopt, false, std::nullopt},
      {"another scheme", "", "Basic dG9rOg==", false, std::nullopt},
      {"lower-case scheme", "", "bearer tok", false, std::nullopt},
      {"bearer differing from the query", "access_token=a", "Bearer b", false, std::nullopt},
      {"no token", "", std::nullopt, false, std::nullopt},
      {"empty bearer", "", "Bearer ", false, std::nullopt},
      {"8,193 bytes", "", "Bearer " + big, false, std::nullopt},
      {"8,192 bytes", "", "Bearer " + max, true, max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = tidewire_.request_count();
    EXPECT_EQ(Gate(c.query, c.authorization), c.allowed);
    auto requests = tidewire_.requests();
    // A refusal made before any request must leave tidewire's count unchanged.
    if (!c.sent) {
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/internal/v1/media/authorize");
    EXPECT_EQ(r.Header("Authorization"), "Bearer service-token");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"token\":\"" + *c.sent + "\"}");
  }
}

TEST_F(MediaGateTest, OnlyTwoHundredAdmits) {
  for (int status : {200, 204, 403, 500}) {
    SCOPED_TRACE(status);
    status_ = status;
    EXPECT_EQ(Gate("access_token=t", std::nullopt), status == 200);
  }
}

TEST_F(MediaGateTest, SlowTidewireRefuses) {
  // Longer than the gate's 4 s client limit, so the timeout refuses and the time taken stays near
  // 4 s.
  delay_ = std::chrono::milliseconds(5000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Gate("access_token=t", std::nullopt));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::milliseconds(4900));
}

TEST_F(MediaGateTest, UnreachableTidewireRefuses) {
  tidewire_.Stop();
  EXPECT_FALSE(Gate("access_token=t", std::nullopt));
}

}  // namespace
}  // namespace keelhouse::nativehost
