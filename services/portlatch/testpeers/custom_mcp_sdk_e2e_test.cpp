// The official MCP SDK client through portlatch's custom MCP proxy to a customer's MCP
// server built on the SDK's own server (Streamable HTTP with JSON answers, over HTTPS with a
// test CA). The proxy's egress guard runs with a table resolver and its loopback override.

#include <gtest/gtest.h>

#include <fstream>

#include "libs/json/value.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/portlatch/internal/custommcp/guard.hpp"
#include "services/portlatch/internal/gateway/mcp_testing.hpp"
#include "services/portlatch/testpeers/node_peer.hpp"

namespace portlatch::gateway {
namespace {

using namespace testing;  // NOLINT

constexpr const char* kHost = kCustomMCPHost;

// Offers one operation, and Invoke always fails with "not called", so any call wrongly routed to
// this adapter surfaces as an error.
class NoAdapterCalls final : public domain::Adapter, public domain::ActionPreviewer {
 public:
  domain::Capability Capability() const override { return "files"; }
  std::string Provider() const override { return "google_drive"; }
  std::vector<domain::Operation> Operations() const override {
    return {Op("files.drive.files.get", "files", "google_drive")};
  }
  qor::Result<domain::Result> Invoke(const qor::Ctx&, const domain::Invocation&) const override {
    return qor::Fail(domain::PlainError("not called"));
  }
  qor::Result<domain::ActionPreview> Preview(const domain::Invocation&) const override {
    return domain::ActionPreview{"GET", "/", ""};
  }
};

TEST(CustomMCPSDK, ConnectListAndCallThroughTheProxy) {
  QOR_REQUIRE_NODE(node);
  testpeers::TempDir tmp;
  const std::string dir = tmp.path();
  // The self-signed certificate for kHost serves as both the server's certificate and the CA the
  // proxy trusts.
  auto tls = qor::testkit::StandinTls::SelfSigned({kHost});
  ASSERT_TRUE(tls.has_value());
  std::ofstream(dir + "/cert.pem") << tls->cert_pem;
  std::ofstream(dir + "/key.pem") << tls->key_pem;
  testpeers::NodePeer remote(node, dir);
  ASSERT_TRUE(remote.Start("custom_server.mjs", {"QOR_MCP_CERT_FILE=" + dir + "/cert.pem",
                                                 "QOR_MCP_KEY_FILE=" + dir + "/key.pem",
                                                 "QOR_MCP_PORT_FILE=" + dir + "/port"}));
  std::string port;
  // The server reports its port through the file, and an empty read means it hasn't yet, so the
  // loop polls every 50 ms.
  for (int i = 0; i < 300 && port.empty(); ++i) {  // the server's start-up, at most 15 s
    port = testpeers::ReadFile(dir + "/port");
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(port.empty()) << remote.Errors();

  MCPHost host;
  Installation custom;
  custom.id = "inst-c";
  custom.kind = "custom_mcp";
  custom.provider = "custom_mcp";
  custom.endpoint = StrCat("https://", kHost, "/mcp");
  // No writeTools are set, so both tools count as read grants, and the test expects write_note to
  // be neither listed nor callable.
  custom.tools = {"echo", "write_note"};
  host.keelhouse.installations[custom.id] = custom;
  NoAdapterCalls adapter;
  const std::string ca = tls->cert_pem;
  const auto remote_port = static_cast<std::uint16_t>(std::stoi(port));
  host.Start({&adapter}, [&](ServerOptions& o) {
    // Each proxy client is built with a fresh table resolver plus an override. The override sends
    // connections to the local server's port and trusts the test CA, so the https endpoint for
    // kHost reaches it.
    o.CustomMCPClient = [ca, remote_port](std::string_view endpoint) {
      return custommcp::internal::ClientWithOverride(endpoint, std::make_shared<TableResolver>(),
                                                     {"127.0.0.1", remote_port, ca});
    };
  });

  testpeers::NodePeer client(node, dir);
  // The two calls run in order, echo first, so calls[0] and calls[1] below line up with them.
  ASSERT_TRUE(client.Start(
      "client.mjs", {StrCat("QOR_MCP_URL=", host.url(), "/mcp/installations/inst-c"),
                     StrCat("QOR_MCP_TOKEN=", kAgentToken), StrCat("QOR_MCP_ACTOR=", kSessionActor),
                     R"(QOR_MCP_CALLS=[{"name":"echo","arguments":{"text":"hi"}},)"
                     R"({"name":"write_note","arguments":{"text":"x"}}])"}));
  ASSERT_TRUE(client.Wait(std::chrono::seconds(50))) << client.Errors();
  auto report = qor::json::Parse(client.Output());
  ASSERT_TRUE(report.has_value()) << client.Output() << client.Errors();

  // The server's own session id came through the proxy.
  EXPECT_FALSE(report->Find("sessionId")->is_null());
  std::vector<std::string> tools;
  for (const auto& t : report->Find("tools")->elements()) tools.push_back(t.string_value());
  // Granted for reading only: listed only where the server marks the tool read-only.
  EXPECT_EQ(tools, std::vector<std::string>{"echo"});
  const auto& calls = report->Find("calls")->elements();
  ASSERT_EQ(calls.size(), 2u);
  const qor::json::Value* result = calls[0].Find("result");
  ASSERT_NE(result, nullptr) << qor::json::Encode(calls[0]);
  EXPECT_EQ(result->Find("content")->elements()[0].Find("text")->string_value(), "echo: hi");
  const qor::json::Value* denied = calls[1].Find("error");
  ASSERT_NE(denied, nullptr) << qor::json::Encode(calls[1]);
  // The refused write_note is expected to carry -32003, the same code the provider test expects
  // for a refused write.
  EXPECT_EQ(denied->Find("code")->AsInt64().value_or(0), -32003);
  auto lock = host.keelhouse.Lock();
  EXPECT_EQ(host.keelhouse.audits.size(), 2u);
  ASSERT_EQ(host.keelhouse.outcomes.size(), 2u);
  EXPECT_EQ(At(host.keelhouse.outcomes[0], {"outcome", "outcome"}).string_value(), "succeeded");
  EXPECT_EQ(At(host.keelhouse.outcomes[1], {"outcome", "outcome"}).string_value(),
            "provider_error");
}

}  // namespace
}  // namespace portlatch::gateway
