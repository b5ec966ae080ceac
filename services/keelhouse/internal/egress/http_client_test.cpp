/*
 * Checks NewHTTPClient's argument handling through a table of timeout and proxy cases, then drives
 * built clients against two local StandinHttp servers, one acting as the target and one as the
 * proxy. The EgressTest fixture starts both servers fresh for each test. The tests tell which
 * server a request reached from each server's request count.
 */
#include "services/keelhouse/internal/egress/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "libs/testkit/standin_http.hpp"

namespace keelhouse::egress {
namespace {

using namespace std::chrono_literals;
using qor::testkit::StandinHttp;
using qor::testkit::StandinReply;

TEST(NewHTTPClient, Construction) {
  struct Case {
    const char* name;
    const char* proxy;
    qor::Nanos timeout;
    ProxyRule rule;
    const char* error;  // nullptr: built
  };
  // The cases cover both ends of the timeout range, the order of the checks (timeout before
  // proxy), blank and trimmed input, and each way a proxy URL can break the rule.
  const Case kCases[] = {
      {"zero timeout", "", 0s, ProxyRule::kOptional, "egress HTTP timeout is invalid"},
      {"negative timeout", "", -1s, ProxyRule::kOptional, "egress HTTP timeout is invalid"},
      {"just over a minute", "", 60s + 1ns, ProxyRule::kOptional, "egress HTTP timeout is invalid"},
      {"exactly a minute", "", 60s, ProxyRule::kOptional, nullptr},
      {"one nanosecond", "", 1ns, ProxyRule::kOptional, nullptr},
      {"timeout checked before the proxy", "socks5://h:1", 0s, ProxyRule::kRequired,
       "egress HTTP timeout is invalid"},
      {"required and empty", "", 20s, ProxyRule::kRequired, "egress proxy URL is required"},
      {"required and blank", " \t ", 20s, ProxyRule::kRequired, "egress proxy URL is required"},
      {"optional and empty", "", 12s, ProxyRule::kOptional, nullptr},
      {"http proxy", "http://proxy.internal:3128", 20s, ProxyRule::kRequired, nullptr},
      {"https proxy with slash", "https://proxy.internal/", 20s, ProxyRule::kRequired, nullptr},
      {"scheme in capitals", "HTTP://proxy.internal:3128", 20s, ProxyRule::kRequired, nullptr},
      {"surrounding blanks", "  http://proxy.internal:3128 ", 20s, ProxyRule::kRequired, nullptr},
      {"socks", "socks5://h:1", 20s, ProxyRule::kRequired, "egress proxy URL is invalid"},
      {"bare host and port", "proxy.internal:3128", 20s, ProxyRule::kRequired,
       "egress proxy URL is invalid"},
      {"user information", "http://user:pw@proxy.internal:3128", 20s, ProxyRule::kRequired,
       "egress proxy URL is invalid"},
      {"user name only", "http://user@proxy.internal:3128", 20s, ProxyRule::kRequired,
       "egress proxy URL is invalid"},
      {"path", "http://proxy.internal:3128/p", 20s, ProxyRule::kRequired,
       "egress proxy URL is invalid"},
      {"query", "http://proxy.internal:3128?x=1", 20s, ProxyRule::kRequired,
       "egress proxy URL is invalid"},
      {"fragment", "http://proxy.internal:3128#f", 20s, ProxyRule::kRequired,
       "egress proxy URL is invalid"},
      {"no host", "http://:3128", 20s, ProxyRule::kRequired, "egress proxy URL is invalid"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto client = NewHTTPClient(c.proxy, c.timeout, c.rule);
    if (c.error == nullptr) {
      // When a build that should succeed fails, the error message is printed.
      EXPECT_TRUE(client) << client.error().Message();
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Message(), c.error);
    }
  }
}

qor::net::ClientRequest Request(std::string method, std::string url, std::string body = "") {
  qor::net::ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

qor::testkit::StandinPiece Piece(std::string bytes, qor::Nanos pause) {
  qor::testkit::StandinPiece p;
  p.bytes = std::move(bytes);
  p.pause = pause;
  return p;
}

class EgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(target_.Start());
    ASSERT_TRUE(proxy_.Start());
  }
  StandinHttp target_;
  StandinHttp proxy_;
};

// The 302 must come back as-is with its Location header, and the target must see exactly one
// request, which shows the redirect was not followed.
TEST_F(EgressTest, RedirectComesBackUnfollowed) {
  target_.SetHandler([](const qor::testkit::StandinRequest& r) {
    if (r.target == "/token") return StandinReply::Redirect(302, "/elsewhere");
    return StandinReply::Text(200, "followed");
  });
  auto client = NewHTTPClient("", 5s, ProxyRule::kOptional);
  ASSERT_TRUE(client);
  auto resp = (*client)->Do(qor::Ctx::Background(),
                            Request("POST", target_.base_url() + "/token", "code=1"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status(), 302);
  EXPECT_EQ(resp->Header("Location").value_or(""), "/elsewhere");
  EXPECT_EQ(target_.request_count(), 1u);
}

TEST_F(EgressTest, ProxyEnvironmentChangesNothing) {
  const std::string proxy = proxy_.base_url();
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, proxy.c_str(), 1);
  }
  ::setenv("no_proxy", "", 1);
  auto client = NewHTTPClient("", 5s, ProxyRule::kOptional);
  ASSERT_TRUE(client);
  auto resp = (*client)->Do(qor::Ctx::Background(), Request("GET", target_.base_url() + "/direct"));
  // The variables are removed before any ASSERT, because a failing ASSERT returns early and would
  // leave them set for later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status(), 200);
  ASSERT_EQ(target_.request_count(), 1u);
  EXPECT_EQ(target_.requests()[0].target, "/direct");
  EXPECT_EQ(proxy_.request_count(), 0u);
}

// The proxy URL with blanks and a trailing slash is accepted; the proxy gets the request in
// absolute form, query included, and the loopback target gets none.
TEST_F(EgressTest, ConfiguredProxyCarriesLoopbackRequestsToo) {
  proxy_.SetDefaultReply(StandinReply::Text(200, "via proxy"));
  auto client = NewHTTPClient(" " + proxy_.base_url() + "/ ", 5s, ProxyRule::kRequired);
  ASSERT_TRUE(client) << client.error().Message();
  auto resp = (*client)->Do(qor::Ctx::Background(), Request("GET", target_.base_url() + "/x?y=1"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy_.request_count(), 1u);
  EXPECT_EQ(proxy_.requests()[0].target, target_.base_url() + "/x?y=1");
  EXPECT_EQ(target_.request_count(), 0u);
}

// A held reply never sends headers, so the 300 ms timeout must end the call with kDeadlineExceeded
// well within 5 s.
TEST_F(EgressTest, HeadersThatNeverComeFailWithinTheTimeout) {
  StandinReply held;
  held.hold = true;
  target_.SetDefaultReply(held);
  auto client = NewHTTPClient("", 300ms, ProxyRule::kOptional);
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  auto resp = (*client)->Do(qor::Ctx::Background(), Request("GET", target_.base_url() + "/slow"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(qor::ErrorKind::kDeadlineExceeded)) << resp.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The first byte arrives at once and the second only after 2 s, so the 400 ms whole-exchange
// timeout must fail the call while the body is still arriving.
TEST_F(EgressTest, SlowBodyFailsOnceTheTimeoutHasPassed) {
  StandinReply slow;
  slow.pieces = {Piece("a", 0s), Piece("b", 2s)};
  target_.SetDefaultReply(slow);
  auto client = NewHTTPClient("", 400ms, ProxyRule::kOptional);
  ASSERT_TRUE(client);
  auto resp = (*client)->Do(qor::Ctx::Background(), Request("GET", target_.base_url() + "/body"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(qor::ErrorKind::kDeadlineExceeded)) << resp.error().Message();
}

}  // namespace
}  // namespace keelhouse::egress
