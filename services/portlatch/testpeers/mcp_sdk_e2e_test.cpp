// The official MCP SDK client against a provider installation: portlatch's Server on
// loopback, keelhouse's stand-in behind it, the built-in catalog's adapters sending their
// provider traffic to a recording transport.

#include <gtest/gtest.h>

#include <regex>

#include "libs/json/value.hpp"
#include "services/portlatch/internal/gateway/mcp_testing.hpp"
#include "services/portlatch/internal/providers/catalog.hpp"
#include "services/portlatch/testpeers/node_peer.hpp"

namespace portlatch::gateway {
namespace {

using namespace testing;  // NOLINT

// The provider's side: every request recorded in the order log, one fixed answer.
class RecordingTransport final : public providers::HTTPDoer {
 public:
  // log_ is the host's own order log, so provider calls interleave with keelhouse steps in one
  // sequence.
  explicit RecordingTransport(OrderLog& log) : log_(log) {}
  qor::Result<qor::net::ClientResponse> Do(const qor::Ctx&,
                                           const qor::net::ClientRequest& request) override {
    log_.Add("provider");
    {
      std::lock_guard lock(mu_);
      // Requests are copied under the lock, and requests() returns a copy, so callers never see
      // the vector change underneath them.
      requests_.push_back(request);
    }
    qor::net::ClientResponse r;
    r.head.status = 200;
    r.head.headers = {{"Content-Type", "application/json"}};
    // Every request gets this same file metadata, which ConnectListAndCall expects back as the
    // structuredContent data.
    r.body = R"({"id":"f1","name":"Plan","mimeType":"text/plain"})";
    return r;
  }
  std::vector<qor::net::ClientRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  OrderLog& log_;
  mutable std::mutex mu_;
  std::vector<qor::net::ClientRequest> requests_;  // guarded by mu_
};

// One HTTP exchange seen by the host's observe hook; session holds the MCP-Session-Id response
// header, empty when the response has none.
struct Exchange {
  std::string method;
  std::string rpc;  // the JSON-RPC method, empty for none
  int status;
  std::string session;
};

class MCPSDK : public ::testing::Test {
 protected:
  void SetUp() override {
    // The catalog's adapters send provider traffic through transport_. Member order destroys
    // catalog_ before transport_.
    auto catalog = providers::CatalogWithDoer(&transport_);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().Message();
    catalog_ = std::move(*catalog);
    std::vector<const domain::Adapter*> adapters;
    for (const auto& a : catalog_) adapters.push_back(a.get());
    Installation drive;
    // All three tools are granted, but only create is a write tool; it is still expected in the
    // tool list while its call is refused.
    drive.tools = {"files.drive.files.get", "files.drive.files.export", "files.drive.files.create"};
    drive.writeTools = {"files.drive.files.create"};
    host.keelhouse.installations[drive.id] = drive;
    // Called for each request the host serves. A missing or non-string JSON-RPC method is stored
    // as empty, which is how the stream GET and closing DELETE are recognised by HTTP method
    // alone.
    host.observe = [this](const qor::net::Request& req, const qor::net::Response& r) {
      auto method = At(req.body, {"method"});
      std::lock_guard lock(mu_);
      exchanges_.push_back({req.method, method.is_string() ? method.string_value() : "", r.status,
                            std::string(r.headers.Get("MCP-Session-Id").value_or(""))});
    };
    // Started last, so the installation and observer are in place before the first request.
    host.Start(adapters);
  }

  // Runs the SDK client with these calls; its report.
  qor::json::Value RunClient(const std::string& node, std::string calls) {
    testpeers::NodePeer client(node, dir_);
    EXPECT_TRUE(client.Start("client.mjs",
                             {StrCat("QOR_MCP_URL=", host.url(), "/mcp/installations/inst-1"),
                              StrCat("QOR_MCP_TOKEN=", kAgentToken),
                              StrCat("QOR_MCP_ACTOR=", kSessionActor), "QOR_MCP_CALLS=" + calls}));
    EXPECT_TRUE(client.Wait(std::chrono::seconds(50))) << client.Errors();
    auto report = qor::json::Parse(client.Output());
    EXPECT_TRUE(report.has_value()) << client.Output() << client.Errors();
    return report ? *report : qor::json::Value();
  }
  std::vector<Exchange> exchanges() {
    std::lock_guard lock(mu_);
    return exchanges_;
  }

  testpeers::TempDir tmp_;
  // Initialized from tmp_, which works only because tmp_ is declared first; host must likewise
  // precede transport_.
  const std::string dir_ = tmp_.path();
  MCPHost host;
  RecordingTransport transport_{host.log};
  std::vector<std::shared_ptr<domain::Adapter>> catalog_;
  std::mutex mu_;
  std::vector<Exchange> exchanges_;  // guarded by mu_
};

TEST_F(MCPSDK, ConnectListAndCall) {
  QOR_REQUIRE_NODE(node);
  const qor::json::Value report = RunClient(node, R"([
      {"name":"files.drive.files.get","arguments":{"file_id":"f1"}},
      {"name":"files.drive.files.create","arguments":{"name":"x"}}])");
  ASSERT_TRUE(report.is_object());

  // The handshake: a fresh session id, the readiness notification accepted, the stream GET
  // and the closing DELETE refused without breaking the session.
  const std::string session = report.Find("sessionId")->string_value();
  EXPECT_TRUE(std::regex_match(session, std::regex("qor_mcp_[0-9a-f]{48}"))) << session;
  bool initialized = false, notified = false, streamed = false, deleted = false;
  // Each flag keeps the result of the last matching exchange, so a later failing repeat would
  // clear it.
  for (const Exchange& e : exchanges()) {
    if (e.rpc == "initialize") initialized = e.status == 200 && e.session == session;
    if (e.rpc == "notifications/initialized") notified = e.status == 202;
    if (e.method == "GET") streamed = e.status == 405;
    if (e.method == "DELETE") deleted = e.status == 405;
  }
  EXPECT_TRUE(initialized);
  EXPECT_TRUE(notified);
  EXPECT_TRUE(streamed);
  EXPECT_TRUE(deleted);

  std::vector<std::string> tools;
  for (const auto& t : report.Find("tools")->elements()) tools.push_back(t.string_value());
  // The expected list is in name order, not the order the tools were granted.
  EXPECT_EQ(tools, (std::vector<std::string>{"files.drive.files.create", "files.drive.files.export",
                                             "files.drive.files.get"}));

  // The granted read: keelhouse and the provider in the pipeline's order.
  std::vector<std::string> steps;
  // resolve entries are left out, and the rest must put audit before the provider call and outcome
  // after it. There are no steps for the refused create after the final connections.
  for (const std::string& s : host.log.steps()) {
    if (s != "resolve") steps.push_back(s);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"connections", "credential", "audit", "provider",
                                             "outcome", "connections"}));
  {
    auto lock = host.keelhouse.Lock();
    // Exactly one audit: the refused create left none.
    ASSERT_EQ(host.keelhouse.audits.size(), 1u);
    EXPECT_EQ(At(host.keelhouse.audits[0], {"phase"}).string_value(), "provider_started");
  }
  ASSERT_EQ(transport_.requests().size(), 1u);
  EXPECT_NE(transport_.requests()[0].url.find("/drive/v3/files/f1"), std::string::npos);

  const auto& calls = report.Find("calls")->elements();
  ASSERT_EQ(calls.size(), 2u);
  const qor::json::Value* result = calls[0].Find("result");
  ASSERT_NE(result, nullptr) << qor::json::Encode(calls[0]);
  EXPECT_EQ(qor::json::Encode(*result->Find("structuredContent")->Find("data")),
            R"({"id":"f1","name":"Plan","mimeType":"text/plain"})");
  const std::string text = result->Find("content")->elements()[0].Find("text")->string_value();
  // The text content wraps the provider data in a _qor envelope that begins with the connection
  // id.
  EXPECT_TRUE(text.starts_with(R"({"_qor":{"connection_id":"conn-1",)")) << text;
  EXPECT_NE(text.find(R"("source_type":"live_provider")"), std::string::npos);
  // The write is denied by the action control before any audit.
  const qor::json::Value* error = calls[1].Find("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Find("code")->AsInt64().value_or(0), -32003);
}

TEST_F(MCPSDK, OutcomeNotRecorded) {
  QOR_REQUIRE_NODE(node);
  // Keelhouse fails only the outcome record. The provider is still called once, yet the client
  // must get -32000 and none of the provider's data.
  host.keelhouse.statusOf["outcome"] = 500;
  const qor::json::Value report =
      RunClient(node, R"([{"name":"files.drive.files.get","arguments":{"file_id":"f2"}}])");
  ASSERT_TRUE(report.is_object());
  const auto& calls = report.Find("calls")->elements();
  ASSERT_EQ(calls.size(), 1u);
  const qor::json::Value* error = calls[0].Find("error");
  ASSERT_NE(error, nullptr) << qor::json::Encode(calls[0]);
  EXPECT_EQ(error->Find("code")->AsInt64().value_or(0), -32000);
  // The provider's file name must not appear anywhere in the call's reply once the outcome
  // couldn't be recorded.
  EXPECT_EQ(qor::json::Encode(calls[0]).find("Plan"), std::string::npos);
  EXPECT_EQ(transport_.requests().size(), 1u);
}

}  // namespace
}  // namespace portlatch::gateway
