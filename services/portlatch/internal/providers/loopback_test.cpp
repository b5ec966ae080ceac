// Provider calls through the real HTTP client to a loopback HTTPS stand-in that answers for
// the providers' public host names, so TLS, headers and body bounds are seen on the wire.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "libs/base/strcat.hpp"
#include "libs/net/client.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/catalog.hpp"
#include "services/portlatch/internal/providers/platform.hpp"
#include "services/portlatch/internal/providers/test_calls.hpp"

namespace portlatch::providers {
namespace {

using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;

// Kept equal to the organization id inside kContext and passed as the read's organization_id.
constexpr std::string_view kLoopbackOrg = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
// The canned answer to the context check: a JSON-RPC result whose structured content holds the
// organization, one scope and empty id lists.
constexpr std::string_view kContext =
    R"({"jsonrpc":"2.0","id":"qor-vantro-context","result":{"structuredContent":)"
    R"({"organization_id":"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b","scopes":["mcp:read"],)"
    R"("app_ids":[],"channel_ids":[]}}})";
// Keys built from the catalog prefixes plus filler, shaped as the adapters' credentials; the first
// is expected to come back redacted from a response body.
const std::string kLoopbackVantroKey = std::string(kVantroKeyPrefix) + std::string(40, 'k');
const std::string kBillingKey = std::string(kLedgerWhaleSecretKeyPrefix) + std::string(24, 'b');
constexpr std::string_view kShopHost = "acme-store.myshopify.com";

using testing::ClientDoer;

// Runs one TLS test server for all three hosts, with a real client pinned to it. Requests keep
// their real host names, certificates and headers while staying on the local machine.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> hosts = {"api.vantro.app", "api.ledgerwhale.com",
                                            std::string(kShopHost)};
    // A self-signed certificate for every host; its PEM is given to the client as its CA, so
    // verification succeeds against this server.
    auto tls = qor::testkit::StandinTls::SelfSigned(hosts);
    ASSERT_TRUE(tls) << tls.error().Message();
    ASSERT_TRUE(standin_.StartTls(*tls));
    // The server calls Answer while the test thread may call Reply or set eventStream_, hence both
    // sides lock mu_.
    standin_.SetHandler([this](const StandinRequest& r) { return Answer(r); });
    qor::net::ClientOptions options;
    options.ca_pem = tls->cert_pem;
    for (const std::string& host : hosts) {
      // Each host on port 443 is pinned to the server's local port, so no outside lookup or
      // connection happens.
      options.pinned.push_back({host, 443, "127.0.0.1", standin_.port()});
    }
    auto client = qor::net::Client::Create(options);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    // The doer borrows client_, which is declared before it and so is destroyed after it.
    doer_ = std::make_unique<ClientDoer>(*client_);
  }

  // The stand-in's script: the context check answers kContext in the chosen framing, every
  // other request the body set for it.
  StandinReply Answer(const StandinRequest& r) {
    std::lock_guard lock(mu_);
    StandinReply reply;
    // The context check is the only POST to this target; every other request gets the scripted
    // status and body.
    if (r.method == "POST" && r.target == "/mcp/") {
      reply.headers = {{"Content-Type", eventStream_ ? "text/event-stream" : "application/json"}};
      reply.body = eventStream_ ? qor::StrCat("event: message\ndata: ", kContext, "\n\n")
                                : std::string(kContext);
      return reply;
    }
    reply.status = status_;
    reply.headers = {{"Content-Type", "application/json"}, {"X-Request-Id", "req-7"}};
    reply.body = body_;
    return reply;
  }

  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  std::unique_ptr<HTTPAdapter> Adapter(Manifest manifest) {
    // Built with default options; on failure the test sees nullptr, which callers check with
    // ASSERT_NE.
    auto adapter = NewHTTPAdapterWithOptions(manifest, doer_.get(), {});
    EXPECT_TRUE(adapter) << adapter.error().Message();
    return adapter ? std::move(*adapter) : nullptr;
  }

  // A fresh ten-second bound for each call, so a hung exchange fails the test instead of stalling
  // it.
  static qor::Ctx Deadline() {
    return qor::Ctx::Background().WithTimeout(std::chrono::seconds(10));
  }

  qor::testkit::StandinHttp standin_;
  std::unique_ptr<qor::net::Client> client_;
  std::unique_ptr<ClientDoer> doer_;
  std::mutex mu_;
  bool eventStream_ = false;  // guarded by mu_
  int status_ = 200;          // guarded by mu_
  std::string body_;          // guarded by mu_
};

TEST_F(LoopbackTest, VantroReadWithItsContextCheck) {
  // The same read runs with the context answer in plain JSON and in event-stream framing, so both
  // decoder paths are exercised on the wire.
  for (bool eventStream : {false, true}) {
    SCOPED_TRACE(eventStream ? "event stream" : "plain JSON");
    {
      std::lock_guard lock(mu_);
      eventStream_ = eventStream;
    }
    // Counting from here lets the second pass find its own two requests in the server's cumulative
    // log.
    const std::size_t before = standin_.request_count();
    // The key comes back raw and inside a JSON string; the id is longer than a double holds.
    const std::string body = qor::StrCat(R"({"apps":[{"id":123456789012345678901,"note":")",
                                         kLoopbackVantroKey, R"("}]})");
    Reply(200, body);
    auto adapter = Adapter(vantroManifest());
    ASSERT_NE(adapter, nullptr);
    domain::Invocation inv =
        testing::Call(adapter->manifest(), "outreach.vantro.apps.list", "",
                      qor::StrCat(R"({"organization_id":")", kLoopbackOrg, R"("})"));
    inv.Credential = testing::BearerCredential(kLoopbackVantroKey);
    auto result = adapter->Invoke(Deadline(), inv);
    ASSERT_TRUE(result) << result.error().Message();
    // The 21-digit id passes through unchanged, so it was never converted to a double, and the key
    // inside the string is replaced.
    EXPECT_EQ(result->Data, R"({"apps":[{"id":123456789012345678901,"note":"[REDACTED]"}]})");
    EXPECT_EQ(result->ProviderStatus, 200);
    EXPECT_EQ(result->ProviderID, "req-7");
    EXPECT_EQ(result->RequestBytes, 112);
    // ResponseBytes covers both answers: the context reply in its framing plus the read body. In
    // the stream case the framing adds "event: message\ndata: " and the closing blank line.
    const std::size_t contextBytes =
        eventStream ? kContext.size() + std::string_view("event: message\ndata: \n\n").size()
                    : kContext.size();
    EXPECT_EQ(result->ResponseBytes, static_cast<std::int64_t>(contextBytes + body.size()));

    const std::vector<StandinRequest> requests = standin_.requests();
    // Each invocation sends exactly two requests, the context check and then the read.
    ASSERT_EQ(requests.size(), before + 2);
    const StandinRequest& check = requests[before];
    EXPECT_EQ(check.Header("Host"), "api.vantro.app");
    EXPECT_EQ(check.Header("Authorization"), "Bearer " + kLoopbackVantroKey);
    EXPECT_EQ(check.Header("MCP-Protocol-Version"), "2025-03-26");
    EXPECT_EQ(check.body, kVantroContextRequest);
    const StandinRequest& read = requests[before + 1];
    EXPECT_EQ(read.method, "GET");
    EXPECT_EQ(read.target, qor::StrCat("/api/v1/orgs/", kLoopbackOrg, "/apps"));
    EXPECT_EQ(read.Header("Host"), "api.vantro.app");
    EXPECT_EQ(read.Header("Authorization"), "Bearer " + kLoopbackVantroKey);
    EXPECT_EQ(read.Header("User-Agent"), "QOR-Connector/1.0");
    // The GET carries no body and therefore no Content-Type.
    EXPECT_FALSE(read.Header("Content-Type"));
    EXPECT_TRUE(read.body.empty());
  }
}

// An answer of exactly the manifest's limit is read; one byte more fails, on the wire too.
TEST_F(LoopbackTest, ResponseBound) {
  auto adapter = Adapter(ledgerwhaleManifest());
  ASSERT_NE(adapter, nullptr);
  // The limit comes from the manifest, so the cases track it if the manifest changes.
  const std::int64_t limit = adapter->manifest().MaxResponseBytes;
  struct Case {
    const char* name;
    int status;
    std::int64_t bytes;
    const char* kind;  // empty: success
  };
  const Case kCases[] = {
      {"exactly the limit", 200, limit, ""},
      {"one byte over", 200, limit + 1, "response_too_large"},
      {"one byte over on 503", 503, limit + 1, "response_too_large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The body is a JSON string of exactly c.bytes bytes, two quotes around c.bytes - 2 letters:
    // the full limit in the first case, one byte over in the others.
    Reply(c.status, "\"" + std::string(static_cast<std::size_t>(c.bytes) - 2, 'a') + "\"");
    domain::Invocation inv =
        testing::Call(adapter->manifest(), "commerce.ledgerwhale.project.stats", "",
                      R"({"project_id":"proj_1"})");
    inv.Credential = testing::BearerCredential(kBillingKey);
    // The sleeper returns at once, so any retry would not wait. Attempts 1 below shows an
    // oversized answer is not retried, even on a 503.
    adapter->WithSleeper([](const qor::Ctx&, qor::Nanos) { return qor::Ok(); });
    auto result = adapter->Invoke(Deadline(), inv);
    if (std::string_view(c.kind).empty()) {
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_EQ(result->ResponseBytes, c.bytes);
      EXPECT_EQ(result->Data.size(), static_cast<std::size_t>(c.bytes));
      continue;
    }
    ASSERT_FALSE(result);
    const domain::ProviderError* pe = domain::AsProviderError(result.error());
    ASSERT_NE(pe, nullptr) << result.error().Message();
    EXPECT_EQ(pe->Kind, c.kind);
    EXPECT_EQ(pe->Attempts, 1);
    // The recorded size stops at limit + 1, consistent with reading one byte past the limit and no
    // further.
    EXPECT_EQ(pe->ResponseBytes, limit + 1);
  }
  // The last request shows the path built from project_id.
  EXPECT_EQ(standin_.requests().back().target, "/v1/projects/proj_1/stats");
}

TEST_F(LoopbackTest, ShopifyWriteHeadersAndBody) {
  Reply(
      200,
      R"({"data":{"productCreate":{"product":{"id":"gid://shopify/Product/1"},"userErrors":[]}}})");
  auto adapter = Adapter(shopifyManifest());
  ASSERT_NE(adapter, nullptr);
  domain::Invocation inv =
      testing::Call(adapter->manifest(), "commerce.shopify.products.create",
                    R"({"product":{"title":"Mug"}})",
                    qor::StrCat(R"({"shop_domain":")", kShopHost, R"("})"), kShopHost);
  // The credential goes under a custom header with an empty scheme; the check below confirms no
  // Authorization header is added beside it.
  inv.Credential = testing::BearerCredential("shpat_secret", "X-Shopify-Access-Token", "");
  // Expected on the wire as the Idempotency-Key header.
  inv.Idempotency = "key-42";
  auto result = adapter->Invoke(Deadline(), inv);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Attempts, 1);
  const StandinRequest sent = standin_.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/admin/api/2026-07/graphql.json");
  EXPECT_EQ(sent.Header("Host"), kShopHost);
  EXPECT_EQ(sent.Header("X-Shopify-Access-Token"), "shpat_secret");
  EXPECT_FALSE(sent.Header("Authorization"));
  EXPECT_EQ(sent.Header("Idempotency-Key"), "key-42");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  // The body wraps the operation's GraphQL document as query and the call's input as variables.
  EXPECT_EQ(sent.body, qor::StrCat(R"({"query":")",
                                   adapter->operation("commerce.shopify.products.create")
                                       ->GraphQLDocument,
                                   R"(","variables":{"product":{"title":"Mug"}}})"));
  // RequestBytes equals the body exactly as it arrived at the server.
  EXPECT_EQ(result->RequestBytes, static_cast<std::int64_t>(sent.body.size()));
}

}  // namespace
}  // namespace portlatch::providers
