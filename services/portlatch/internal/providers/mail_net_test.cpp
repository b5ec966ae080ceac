/*
 * Tests the mail adapter's connection guards: the host and public-address rules as tables, the
 * dialer's refusals and its pinning of the first resolved address, the HTTP CONNECT tunnel through
 * a scripted loopback proxy, and the read allowance of imapBoundedConn. The dialer tests put fake
 * resolvers and proxy lookups into MailDialer and inspect the connect targets it records, so the
 * rules are checked without real DNS. The proxy and bounded-stream tests use real loopback TCP
 * through tcpMailConnect.
 */
#include "services/portlatch/internal/providers/mail_net.hpp"

#include <gtest/gtest.h>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/mail_test_support.hpp"

namespace portlatch::providers {
namespace {

using testing::LoopbackServer;
using testing::PeerSocket;

// Returns the Kind of a ProviderError, or an empty string for any other error, so that comparing
// it with an expected kind also fails when the error is not a ProviderError.
std::string mailNetKindOf(const qor::Error& e) {
  const domain::ProviderError* p = domain::AsProviderError(e);
  return p ? p->Kind : "";
}

TEST(MailHostRule, Table) {
  struct Case {
    const char* host;
    bool valid;
  };
  // These two labels test the per-label length limit: 63 letters pass and 64 fail, while the whole
  // name stays well under the 253-byte cap.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  const Case cases[] = {
      {"mail.example.com", true},
      {"imap-1.mail.example.org", true},
      {"x.y", true},
      {"localhost", false},
      {"mail.example.com.", false},
      {"192.0.2.10", false},
      {"::1", false},
      {"2001:db8::1", false},
      {"-mail.example.com", false},
      {"mail-.example.com", false},
      {"mail..example.com", false},
      {"mail_1.example.com", false},
      {"mäil.example.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(validIMAPHost(c.host), c.valid);
  }
  EXPECT_TRUE(validIMAPHost(label63 + ".example.com"));
  EXPECT_FALSE(validIMAPHost(label64 + ".example.com"));
}

TEST(MailPublicAddress, Table) {
  struct Case {
    const char* ip;
    bool public_;
  };
  const Case cases[] = {
      // one address inside each of the reserved prefixes
      {"0.1.2.3", false}, {"100.64.0.1", false}, {"192.0.0.9", false}, {"192.0.2.1", false},
      {"192.88.99.1", false}, {"198.18.0.1", false}, {"198.19.255.1", false},
      {"198.51.100.7", false}, {"203.0.113.7", false}, {"240.0.0.1", false},
      {"64:ff9b::1.2.3.4", false}, {"64:ff9b:1::1", false}, {"100::1", false},
      {"2001::1", false}, {"2001:2::1", false}, {"2001:db8::1", false}, {"2001:10::1", false},
      {"2001:20::1", false}, {"2002::1", false}, {"3fff::1", false}, {"5f00::1", false},
      // the classes
      {"10.1.2.3", false}, {"172.16.0.1", false}, {"192.168.1.1", false}, {"fc00::1", false},
      {"127.0.0.1", false}, {"::1", false}, {"169.254.1.1", false}, {"fe80::1", false},
      {"224.0.0.1", false}, {"255.255.255.255", false}, {"0.0.0.0", false}, {"::", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:127.0.0.1", false},
      // public
      {"93.184.216.34", true}, {"::ffff:93.184.216.34", true}, {"2606:4700::1111", true},
      {"100.128.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    qor::net::IPAddress a;
    // If parsing fails, a keeps its default value; every table entry here is meant to parse.
    if (auto parsed = qor::net::ParseIP(c.ip)) a = *parsed;
    // ParseIP already unmaps; build the mapped form by hand to check our own reduction.
    if (std::string_view(c.ip).starts_with("::ffff:")) {
      a.v4 = false;
      std::array<std::uint8_t, 16> b{};
      b[10] = b[11] = 0xff;
      std::copy(a.bytes.begin(), a.bytes.begin() + 4, b.begin() + 12);
      a.bytes = b;
    }
    EXPECT_EQ(publicIMAPAddress(a), c.public_);
  }
}

qor::net::IPAddress ip(const char* text) { return *qor::net::ParseIP(text); }

// Each refused case must fail with ErrDenied before any connection is attempted. 143, 465, 587 and
// 993 are allowed, while 25 and a zero-padded 0993 are refused. One private address anywhere in
// the answer refuses the dial even when the first address is public.
TEST(DialPublicIMAP, Rules) {
  LoopbackServer server([](PeerSocket& peer) { peer.Send("* OK\r\n"); });
  struct Case {
    const char* name;
    const char* network;
    const char* address;
    std::vector<qor::net::IPAddress> resolved;
    bool resolveFails;
    bool connects;
  };
  const Case cases[] = {
      {"public", "tcp", "mail.example.com:993", {ip("93.184.216.34")}, false, true},
      {"udp", "udp", "mail.example.com:993", {ip("93.184.216.34")}, false, false},
      {"leading zero port", "tcp", "mail.example.com:0993", {ip("93.184.216.34")}, false, false},
      {"port 25", "tcp", "mail.example.com:25", {ip("93.184.216.34")}, false, false},
      {"starttls ports", "tcp", "mail.example.com:143", {ip("93.184.216.34")}, false, true},
      {"submission", "tcp", "mail.example.com:587", {ip("93.184.216.34")}, false, true},
      {"smtps", "tcp", "mail.example.com:465", {ip("93.184.216.34")}, false, true},
      {"bare host", "tcp", "mail:993", {ip("93.184.216.34")}, false, false},
      {"ip literal", "tcp", "93.184.216.34:993", {ip("93.184.216.34")}, false, false},
      {"resolution fails", "tcp", "mail.example.com:993", {}, true, false},
      {"empty answer", "tcp", "mail.example.com:993", {}, false, false},
      {"public and private", "tcp", "mail.example.com:993",
       {ip("93.184.216.34"), ip("10.0.0.5")}, false, false},
      {"shared address space", "tcp", "mail.example.com:993", {ip("100.64.0.1")}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connect fake for each case, so seen starts empty and the check on refused cases only
    // sees this case's attempts.
    testing::RedirectConnect connect{.port = server.port()};
    MailDialer dialer{
        .Resolve = [&](const qor::Ctx&, std::string_view host)
            -> qor::Result<std::vector<qor::net::IPAddress>> {
          // The resolver gets only the host, without the port. For the bare-host and IP-literal
          // cases this expectation would fail if resolution ran, so it also shows that the host
          // rule refuses before any lookup.
          EXPECT_EQ(host, "mail.example.com");
          if (c.resolveFails) return qor::Fail(qor::ErrorKind::kUnavailable, "no such host");
          return c.resolved;
        },
        .Proxy = nullptr,
        .Connect = connect};
    auto conn = dialPublicIMAP(qor::Ctx::Background(), dialer, c.network, c.address);
    EXPECT_EQ(conn.has_value(), c.connects);
    if (!c.connects) {
      EXPECT_TRUE(conn.error().Is(domain::ErrDenied)) << conn.error().Message();
      EXPECT_TRUE(connect.seen->empty());
    }
  }
}

// The first resolved address is dialled whatever its family. An IPv6 address is written in
// brackets before the port, and exactly one connect happens, so no fallback to the second address
// is tried.
TEST(DialPublicIMAP, PinsTheFirstAddress) {
  LoopbackServer server([](PeerSocket&) {});
  for (const auto& [resolved, pinned] :
       {std::pair{std::vector{ip("93.184.216.34"), ip("93.184.216.35")},
                  std::string("93.184.216.34:993")},
        std::pair{std::vector{ip("2606:4700::1111"), ip("93.184.216.34")},
                  std::string("[2606:4700::1111]:993")}}) {
    testing::RedirectConnect connect{.port = server.port()};
    MailDialer dialer{.Resolve = [&](const qor::Ctx&, std::string_view) {
                        return qor::Result<std::vector<qor::net::IPAddress>>(resolved);
                      },
                      .Proxy = nullptr,
                      .Connect = connect};
    ASSERT_TRUE(dialPublicIMAP(qor::Ctx::Background(), dialer, "tcp", "mail.example.com:993"));
    ASSERT_EQ(connect.seen->size(), 1u);
    EXPECT_EQ(connect.seen->front(), pinned);
  }
}

// A CONNECT proxy that records the request and answers with status, then the given bytes in
// the same write.
struct ScriptedProxy {
  // Reads request lines until the blank CRLF line, stopping after 100 lines. It records the
  // request under mu, because the test thread reads requests, and only then sends the answer. The
  // request is therefore stored before the client can see any reply byte.
  explicit ScriptedProxy(std::string answer)
      : server([this, answer](PeerSocket& peer) {
          std::string request;
          for (int i = 0; i < 100; ++i) {
            auto line = peer.ReadLine();
            if (!line) return;
            request += *line;
            if (*line == "\r\n") break;
          }
          {
            std::lock_guard lock(mu);
            requests.push_back(request);
          }
          peer.Send(answer);
          // Keeps the connection open until the client closes, so the client's reads are not ended
          // early by the proxy.
          peer.ReadLine();  // until the client goes
        }) {}
  std::mutex mu;
  std::vector<std::string> requests;
  // Declared after mu and requests, so the server starts only once they exist and is destroyed
  // before them.
  LoopbackServer server;
};

// The server greeting arrives in the same write as the 200 answer, so the tunnel must pass those
// trailing bytes on to the reader instead of discarding them with the answer.
TEST(DialMailProxy, TunnelsAndDeliversBytesBehindTheAnswer) {
  ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n* OK from the server\r\n");
  MailDialer dialer{.Resolve = [](const qor::Ctx&, std::string_view) {
                      return qor::Result<std::vector<qor::net::IPAddress>>(
                          std::vector{ip("93.184.216.34")});
                    },
                    .Proxy = [&](std::string_view host, std::string_view port)
                        -> qor::Result<std::string> {
                      EXPECT_EQ(host, "mail.example.com");
                      EXPECT_EQ(port, "993");
                      return qor::StrCat("http://", proxy.server.address());
                    },
                    .Connect = tcpMailConnect};
  auto conn = dialPublicIMAP(qor::Ctx::Background(), dialer, "tcp", "mail.example.com:993");
  ASSERT_TRUE(conn) << conn.error().Message();
  mailLineReader reader(conn->get(), 4096);
  auto line = reader.ReadLine(4096);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(*line, "* OK from the server\r\n");
  (*conn)->Close();
  std::lock_guard lock(proxy.mu);
  ASSERT_EQ(proxy.requests.size(), 1u);
  // The CONNECT line and the Host header name the pinned numeric address, not the host name, so
  // the proxy cannot resolve the name to some other address.
  EXPECT_EQ(proxy.requests[0],
            "CONNECT 93.184.216.34:993 HTTP/1.1\r\nHost: 93.184.216.34:993\r\n"
            "User-Agent: QOR-Mail/1\r\n\r\n");
}

TEST(DialMailProxy, RefusedForms) {
  ScriptedProxy denying("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  LoopbackServer closed([](PeerSocket&) {});
  // The server is destroyed when the lambda returns, so the address it leaves behind is expected
  // to have no listener, which gives the mail_proxy_failed case.
  const std::string deadProxy = [] {
    LoopbackServer gone([](PeerSocket&) {});
    return qor::StrCat("http://", gone.address());
  }();
  struct Case {
    const char* name;
    std::string proxy;
    std::string denied;  // empty: ErrDenied
  };
  const std::string live = denying.server.address();
  // Only an http scheme (in any letter case) with a host and at most a trailing slash reaches the
  // proxy. Those cases fail as mail_proxy_denied because the answer is 407 rather than 200. Every
  // other form is refused with ErrDenied before any connection.
  const Case cases[] = {
      {"https scheme", qor::StrCat("https://", live), ""},
      {"user info", qor::StrCat("http://user:pw@", live), ""},
      {"query", qor::StrCat("http://", live, "/?a=1"), ""},
      {"fragment", qor::StrCat("http://", live, "#x"), ""},
      {"path", qor::StrCat("http://", live, "/proxy"), ""},
      {"no host", "http://", ""},
      {"407", qor::StrCat("http://", live), "mail_proxy_denied"},
      {"407 with slash", qor::StrCat("http://", live, "/"), "mail_proxy_denied"},
      // The scheme in any letter case is http: the proxy is asked.
      {"407 of an upper-case scheme", qor::StrCat("HTTP://", live), "mail_proxy_denied"},
      {"407 of a mixed-case scheme", qor::StrCat("hTtP://", live), "mail_proxy_denied"},
      {"nobody listening", deadProxy, "mail_proxy_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dialMailProxy(qor::Ctx::Background(), tcpMailConnect, "93.184.216.34:993", c.proxy);
    ASSERT_FALSE(conn);
    if (c.denied.empty()) {
      EXPECT_TRUE(conn.error().Is(domain::ErrDenied)) << conn.error().Message();
    } else {
      EXPECT_EQ(mailNetKindOf(conn.error()), c.denied) << conn.error().Message();
    }
  }
}

// A failing proxy lookup is reported as ErrDenied, not as the lookup's own kInvalidArgument.
TEST(DialPublicIMAP, ProxyLookupErrorIsDenied) {
  MailDialer dialer{.Resolve = [](const qor::Ctx&, std::string_view) {
                      return qor::Result<std::vector<qor::net::IPAddress>>(
                          std::vector{ip("93.184.216.34")});
                    },
                    .Proxy = [](std::string_view, std::string_view) -> qor::Result<std::string> {
                      return qor::Fail(qor::ErrorKind::kInvalidArgument, "bad proxy");
                    },
                    .Connect = tcpMailConnect};
  auto conn = dialPublicIMAP(qor::Ctx::Background(), dialer, "tcp", "mail.example.com:993");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(domain::ErrDenied));
}

TEST(ImapBoundedConn, StopsAtItsAllowance) {
  // Sends ten bytes and then waits, so the read failure can only come from the allowance of 4, not
  // from the peer closing.
  LoopbackServer server([](PeerSocket& peer) {
    peer.Send("0123456789");
    peer.ReadLine();
  });
  auto raw = tcpMailConnect(qor::Ctx::Background(), server.address(), std::chrono::seconds(5));
  ASSERT_TRUE(raw);
  imapBoundedConn bounded(std::move(*raw), 4);
  std::string got;
  // Each buffer of 16 is larger than the allowance, so the wrapper must shorten the read itself.
  // The loop limit of 10 stops the test if no error ever comes.
  for (int i = 0; i < 10; ++i) {
    char buf[16];
    auto n = bounded.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(errMailUnexpectedEOF)) << n.error().Message();
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "0123");
  bounded.Close();
}

}  // namespace
}  // namespace portlatch::providers
