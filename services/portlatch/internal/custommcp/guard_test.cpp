#include "services/portlatch/internal/custommcp/guard.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/testkit/standin_http.hpp"

namespace portlatch::custommcp {
namespace {

using qor::testkit::StandinHttp;
using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;
using qor::testkit::StandinTls;

// One endpoint probe; url is the normalised form expected on success and is unused when error is
// set.
struct EndpointCase {
  const char* name;
  std::string input;
  const char* error;  // nullptr: accepted
  const char* url;
};

// Covers normalisation of accepted endpoints and, for refusals, which of the two messages is
// given.
TEST(ValidateEndpoint, Rule) {
  const EndpointCase cases[] = {
      {"mixed case, trailing dot", "HTTPS://MCP.Example.COM./v1/mcp", nullptr,
       "https://mcp.example.com/v1/mcp"},
      {"plain", "https://mcp.example.com", nullptr, "https://mcp.example.com"},
      {"http", "http://mcp.example.com/", "invalid custom MCP endpoint", nullptr},
      {"port", "https://mcp.example.com:8443/", "invalid custom MCP endpoint", nullptr},
      {"port 443", "https://mcp.example.com:443/", "invalid custom MCP endpoint", nullptr},
      {"user info", "https://u:p@mcp.example.com/", "invalid custom MCP endpoint", nullptr},
      {"query", "https://mcp.example.com/?a=1", "invalid custom MCP endpoint", nullptr},
      {"empty query", "https://mcp.example.com/?", "invalid custom MCP endpoint", nullptr},
      {"fragment", "https://mcp.example.com/#x", "invalid custom MCP endpoint", nullptr},
      {"2049 bytes", "https://mcp.example.com/" + std::string(2049 - 24, 'a'),
       "invalid custom MCP endpoint", nullptr},
      {"empty", "", "invalid custom MCP endpoint", nullptr},
      {"no host", "https:///x", "invalid custom MCP endpoint", nullptr},
      {"not a URL", "https://exa mple.com/", "invalid custom MCP endpoint", nullptr},
      {"localhost", "https://LocalHost/", "custom MCP endpoint must use public DNS", nullptr},
      {"under .localhost", "https://a.localhost./", "custom MCP endpoint must use public DNS",
       nullptr},
      {"ipv4", "https://93.184.216.34/", "custom MCP endpoint must use public DNS", nullptr},
      {"ipv4 with dot", "https://93.184.216.34./", "custom MCP endpoint must use public DNS",
       nullptr},
      {"ipv6", "https://[2001:4860::1]/", "custom MCP endpoint must use public DNS", nullptr},
  };
  ASSERT_EQ(cases[9].input.size(), 2049u);
  // The same prefix plus 2024 'a's is exactly 2048 bytes and must pass, pinning the limit as
  // inclusive.
  std::string at_limit = "https://mcp.example.com/" + std::string(2048 - 24, 'a');
  EXPECT_TRUE(ValidateEndpoint(at_limit).has_value());
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateEndpoint(c.input);
    // Accepted inputs must also give the exact normalised URL; refused ones must give the exact
    // message.
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->url, c.url);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// The grant name matches only byte for byte: upper case and a trailing space are both rejected.
TEST(ReservedToolName, Exact) {
  EXPECT_TRUE(ReservedToolName("qor_custom_mcp_all_tools"));
  EXPECT_FALSE(ReservedToolName("QOR_CUSTOM_MCP_ALL_TOOLS"));
  EXPECT_FALSE(ReservedToolName("qor_custom_mcp_all_tools "));
}

// Resolver fed from a fixed map so tests choose the answers; unknown hosts fail as a real lookup
// would.
class TableResolver final : public Resolver {
 public:
  explicit TableResolver(std::map<std::string, std::vector<std::string>> table)
      : table_(std::move(table)) {}
  qor::Result<std::vector<std::string>> LookupNetIP(const qor::Ctx&, std::string_view network,
                                                    std::string_view host) const override {
    // Confirms the guard asks for both address families.
    EXPECT_EQ(network, "ip");
    auto it = table_.find(std::string(host));
    if (it == table_.end()) return qor::Fail(qor::ErrorKind::kUnavailable, "no such host");
    return it->second;
  }

 private:
  std::map<std::string, std::vector<std::string>> table_;
};

constexpr const char* kHost = "mcp.example.com";

class GuardTest : public ::testing::Test {
 protected:
  // One self-signed certificate covers both test host names, and the server trusts only that CA,
  // so TLS succeeds only through the override's ca_pem.
  void SetUp() override {
    auto tls = StandinTls::SelfSigned({"mcp.example.com", "other.example.com"});
    ASSERT_TRUE(tls.has_value());
    ca_ = tls->cert_pem;
    ASSERT_TRUE(server_.StartTls(*tls).has_value());
  }

  std::unique_ptr<HTTPClient> Make(std::vector<std::string> addresses) {
    auto resolver = std::make_shared<TableResolver>(
        std::map<std::string, std::vector<std::string>>{{kHost, std::move(addresses)}});
    auto client = internal::ClientWithOverride(std::string("https://") + kHost + "/mcp",
                                               resolver, {"127.0.0.1", server_.port(), ca_});
    EXPECT_TRUE(client.has_value());
    return client ? std::move(*client) : nullptr;
  }

  // A JSON POST to path on kHost, used as the starting request in most tests.
  static qor::net::ClientRequest Post(std::string path, std::string body = "{}") {
    qor::net::ClientRequest r;
    r.method = "POST";
    r.url = std::string("https://") + kHost + path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }

  std::string ca_;
  StandinHttp server_;
};

// Each refused address list must fail at Transport before any connection is made.
TEST_F(GuardTest, AddressChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    const char* error;
  };
  const Case cases[] = {
      {"documentation", {"203.0.113.7"}, "custom MCP DNS resolved to a non-public address"},
      {"private", {"10.0.0.5"}, "custom MCP DNS resolved to a non-public address"},
      {"shared", {"100.64.1.1"}, "custom MCP DNS resolved to a non-public address"},
      {"mapped loopback", {"::ffff:127.0.0.1"}, "custom MCP DNS resolved to a non-public address"},
      {"translated", {"64:ff9b::a00:1"}, "custom MCP DNS resolved to a non-public address"},
      {"public then private", {"93.184.216.34", "10.0.0.5"},
       "custom MCP DNS resolved to a non-public address"},
      {"nothing", {}, "custom MCP DNS resolution failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Make(c.addresses);
    ASSERT_NE(client, nullptr);
    auto got = client->Do(qor::Ctx::Background(), Post("/mcp"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // No case reached the server, so every refusal happened before dialling.
  EXPECT_EQ(server_.connection_count(), 0);

  // A host the resolver does not know still yields a client, since Build does not resolve; the
  // lookup error appears at the first Do.
  auto missing = internal::ClientWithOverride(
      "https://unknown.example.com/", std::make_shared<TableResolver>(
                                          std::map<std::string, std::vector<std::string>>{}),
      {"127.0.0.1", server_.port(), ca_});
  ASSERT_TRUE(missing.has_value());
  auto got = (*missing)->Do(qor::Ctx::Background(), [] {
    qor::net::ClientRequest r;
    r.url = "https://unknown.example.com/";
    return r;
  }());
  ASSERT_FALSE(got.has_value());
  // A resolver error and an empty answer give the same refusal message.
  EXPECT_EQ(got.error().Message(), "custom MCP DNS resolution failed");
}

// A request whose URL names another host, a non-443 port or http must be refused before any dial.
TEST_F(GuardTest, DialTargetMustBeTheEndpointHost) {
  auto client = Make({"93.184.216.34"});
  for (const char* url : {"https://other.example.com/mcp", "https://mcp.example.com:8443/mcp",
                          "http://mcp.example.com/mcp"}) {
    SCOPED_TRACE(url);
    auto r = Post("/mcp");
    r.url = url;
    auto got = client->Do(qor::Ctx::Background(), r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "custom MCP dial target mismatch");
  }
  EXPECT_EQ(server_.connection_count(), 0);
}

// Uses one client for all cases, so its pinned transport is reused across requests and redirects.
TEST_F(GuardTest, Redirects) {
  server_.SetHandler([](const StandinRequest& req) {
    static const std::map<std::string, StandinReply> kRoutes = {
        {"/one", StandinReply::Redirect(302, "/two")},
        {"/two", StandinReply::Redirect(301, "https://MCP.example.com./done")},
        {"/three", StandinReply::Redirect(302, "/four")},
        {"/four", StandinReply::Redirect(302, "/five")},
        {"/five", StandinReply::Redirect(302, "/done")},
        {"/other-host", StandinReply::Redirect(302, "https://other.example.com/done")},
        {"/http", StandinReply::Redirect(302, "http://mcp.example.com/done")},
        {"/port", StandinReply::Redirect(302, "https://mcp.example.com:443/done")},
        {"/query", StandinReply::Redirect(302, "/done?x=1")},
        {"/repeat", StandinReply::Redirect(307, "/echo")},
        {"/see-other", StandinReply::Redirect(303, "/echo")},
    };
    // /done answers plainly and /echo reports the method and body received, so the cases can
    // observe how redirects rewrote the request.
    if (req.target == "/done") return StandinReply::Text(200, "done");
    if (req.target == "/echo") return StandinReply::Text(200, req.method + " " + req.body);
    auto it = kRoutes.find(req.target);
    return it == kRoutes.end() ? StandinReply::Text(404, "") : it->second;
  });
  auto client = Make({"93.184.216.34"});

  struct Case {
    const char* path;
    const char* error;  // nullptr: answered
    const char* body;
  };
  // /one follows 302 then 301 to a mixed-case, dotted absolute URL that normalises to kHost;
  // /three needs a third redirect and is refused; /port, /query, /http and /other-host fail the
  // endpoint rule; 307 keeps POST and its body, 303 arrives as GET with an empty body.
  const Case cases[] = {
      {"/one", nullptr, "done"},
      {"/three", "custom MCP redirect limit exceeded", nullptr},
      {"/other-host", "custom MCP cross-origin redirect rejected", nullptr},
      {"/http", "custom MCP cross-origin redirect rejected", nullptr},
      {"/port", "custom MCP cross-origin redirect rejected", nullptr},
      {"/query", "custom MCP cross-origin redirect rejected", nullptr},
      {"/repeat", nullptr, "POST {\"a\":1}"},
      {"/see-other", nullptr, "GET "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = client->Do(qor::Ctx::Background(), Post(c.path, "{\"a\":1}"));
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->status(), 200);
      EXPECT_EQ(got->body, c.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // Every request the server saw carried kHost as its Host, and the refused /done?x=1 was never
  // sent.
  for (const StandinRequest& r : server_.requests()) {
    EXPECT_EQ(r.Header("Host").value_or(""), kHost);
    EXPECT_NE(r.target, "/done?x=1");
  }
}

}  // namespace
}  // namespace portlatch::custommcp
