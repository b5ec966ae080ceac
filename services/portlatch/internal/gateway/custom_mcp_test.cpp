// The custom MCP proxy against a scripted HTTPS server standing in for a customer's MCP
// server; the guarded client of the egress guard is used with a table resolver and its
// loopback connect override, so every guard check still runs.

#include <gtest/gtest.h>

#include "services/portlatch/internal/custommcp/guard.hpp"
#include "services/portlatch/internal/gateway/mcp.hpp"
#include "services/portlatch/internal/gateway/mcp_testing.hpp"

namespace portlatch::gateway {
namespace {

using namespace testing;  // NOLINT
using qor::testkit::StandinTls;

// Host name that both the remote's certificate and the installations' endpoint use.
constexpr const char* kHost = kCustomMCPHost;

// The string method of a JSON-RPC body, or "" when there is none; this is how the remote tells the
// probe from the tool call.
std::string Method(const std::string& body) {
  auto v = At(body, {"method"});
  return v.is_string() ? v.string_value() : "";
}

// The remote's default catalog. It has an extra nextCursor member, characters that are escaped on
// re-encoding, and one tool per filter case: hint true, hint false, no annotations, and a colon in
// the name.
constexpr std::string_view kCatalog =
    R"({"jsonrpc":"2.0","id":"qor-policy","result":{"nextCursor":"c<1>","tools":[)"
    R"({"name":"read.hinted","annotations":{"readOnlyHint":true},"description":"a < b"},)"
    R"({"name":"read.unhinted","annotations":{"readOnlyHint":false}},)"
    R"({"name":"write.tool"},)"
    R"({"name":"ns:colon","annotations":{"readOnlyHint":true}}]}})";

class CustomMCP : public ::testing::Test {
 protected:
  // Each test gets a fresh TLS remote with a self-signed certificate for kHost, plus two
  // installations at the same endpoint. inst-c grants four tools by name, with write.tool granted
  // for writing; inst-all grants everything through the all-tools marker.
  void SetUp() override {
    auto tls = StandinTls::SelfSigned({kHost});
    ASSERT_TRUE(tls.has_value());
    ca_ = tls->cert_pem;
    remote_.SetHandler([this](const StandinRequest& r) { return Remote(r); });
    ASSERT_TRUE(remote_.StartTls(*tls).has_value());
    Installation custom;
    custom.id = "inst-c";
    custom.kind = "custom_mcp";
    custom.provider = "custom_mcp";
    custom.endpoint = StrCat("https://", kHost, "/mcp");
    custom.tools = {"read.hinted", "read.unhinted", "write.tool", "ns:colon"};
    custom.writeTools = {"write.tool"};
    custom.accessClass = "write";
    Installation all = custom;
    all.id = "inst-all";
    all.tools = {"qor_custom_mcp_all_tools"};
    all.writeTools = {};
    host.keelhouse.installations = {{custom.id, custom}, {all.id, all}};
    host.Start({&adapter_}, [this](ServerOptions& o) {
      // Every endpoint gets a client connected to the scripted remote's loopback port that trusts
      // only its certificate.
      o.CustomMCPClient = [this](std::string_view endpoint) {
        return custommcp::internal::ClientWithOverride(endpoint, std::make_shared<TableResolver>(),
                                                       {"127.0.0.1", remote_.port(), ca_});
      };
    });
  }
  void TearDown() override { remote_.Stop(); }

  // Stands in for the customer's server. It logs "remote <method>" so tests can check call order,
  // and returns a scripted reply when one is set for the method. Otherwise it answers with the
  // catalog, an initialize result carrying a remote session id, a fixed tool result, or an empty
  // result.
  StandinReply Remote(const StandinRequest& r) {
    const std::string method = Method(r.body);
    host.log.Add("remote " + method);
    {
      // Script can run while the remote is answering, so scripted_ is read under mu_.
      std::lock_guard lock(mu_);
      if (auto it = scripted_.find(method); it != scripted_.end()) return it->second;
    }
    if (method == "tools/list") return Json(200, std::string(kCatalog));
    if (method == "initialize") {
      StandinReply reply = Json(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
      reply.headers.emplace_back("MCP-Session-Id", "remote-session");
      return reply;
    }
    if (method == "tools/call") {
      return Json(200,
                  R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"ok"}]}})");
    }
    return Json(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  }
  // A scripted reply replaces the default for its method for the rest of the test, and a later
  // Script for the same method replaces it again.
  void Script(std::string method, StandinReply reply) {
    std::lock_guard lock(mu_);
    scripted_[std::move(method)] = std::move(reply);
  }

  // Sends an agent message to an installation. The session header defaults to sess-mcp-1, and
  // nullopt omits it. X-Agent-Secret is included so that ForwardedHeadersAndSessions can show it
  // never reaches the remote.
  qor::net::ClientResponse Send(std::string body, std::string installation = "inst-c",
                                std::optional<std::string> session = "sess-mcp-1") {
    MCPHost::Call c;
    c.body = std::move(body);
    c.path = "/mcp/installations/" + installation;
    c.session = std::move(session);
    c.extra = {{"MCP-Protocol-Version", "2025-06-18"}, {"X-Agent-Secret", "never-forwarded"}};
    return host.Send(c);
  }
  // Kind of the latest outcome recorded at keelhouse, or "" when none has been recorded.
  std::string OutcomeKind() {
    auto lock = host.keelhouse.Lock();
    return host.keelhouse.outcomes.empty()
               ? ""
               : At(host.keelhouse.outcomes.back(), {"outcome", "outcome"}).string_value();
  }

  MCPHost host;
  RecordingAdapter adapter_{
      host.log, "files", "google_drive", {Op("files.drive.files.get", "files", "google_drive")}};
  qor::testkit::StandinHttp remote_;
  std::string ca_;
  std::mutex mu_;
  std::map<std::string, StandinReply> scripted_;  // guarded by mu_
};

// inst-c drops read.unhinted, which has a false hint and no write grant. inst-all keeps all four
// tools because its grant counts every tool as write-granted.
TEST_F(CustomMCP, ListingIsFiltered) {
  auto r = Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(r.status(), 200) << r.body;
  EXPECT_EQ(ToolNames(r.body), (std::vector<std::string>{"read.hinted", "write.tool", "ns:colon"}));
  // Answer and result re-encoded with members in byte order and < > & escaped.
  EXPECT_TRUE(r.body.starts_with(
      R"({"id":"qor-policy","jsonrpc":"2.0","result":{"nextCursor":"c\u003c1\u003e","tools":[{"name":"read.hinted","annotations":{"readOnlyHint":true},"description":"a \u003c b"},)"))
      << r.body;
  auto all = Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "inst-all");
  EXPECT_EQ(ToolNames(all.body),
            (std::vector<std::string>{"read.hinted", "read.unhinted", "write.tool", "ns:colon"}));
  // Inspection filters alike.
  MCPHost::Call inspect;
  // The management inspection route applies the same filter to inst-c.
  inspect.path = "/mcp/inspection/installations/inst-c";
  inspect.actor = kManagementActor;
  inspect.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto inspected = host.Send(inspect);
  EXPECT_EQ(ToolNames(inspected.body),
            (std::vector<std::string>{"read.hinted", "write.tool", "ns:colon"}));
}

// Each catalog breaks exactly one rule: no result, no tools, null tools, a repeated name member,
// the reserved name, an invalid name, or two tools with one name. Each must give the
// invalid-response 502 rather than a partial list.
TEST_F(CustomMCP, InvalidCatalogs) {
  const char* catalogs[] = {
      R"({"jsonrpc":"2.0","id":1})",
      R"({"jsonrpc":"2.0","id":1,"result":{}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":null}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"a","name":"b"}]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"qor_custom_mcp_all_tools"}]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"-x"}]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"a"},{"name":"a"}]}})",
  };
  for (const char* catalog : catalogs) {
    SCOPED_TRACE(catalog);
    Script("tools/list", Json(200, catalog));
    auto r = Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(r.status(), 502);
    EXPECT_EQ(At(r.body, {"code"}).string_value(), "custom_mcp_invalid_response");
  }
  // An empty tools array is valid and comes back re-encoded with members sorted, id first.
  Script("tools/list", Json(200, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"));
  EXPECT_EQ(Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").body,
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
}

TEST_F(CustomMCP, ReadGrantedCallsAreProbedAndAudited) {
  auto ok = Send(ToolCall("5", "read.hinted", R"({"q":1})"));
  EXPECT_EQ(ok.status(), 200) << ok.body;
  EXPECT_EQ(ok.body,
            R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"ok"}]}})");
  // Steps in order: the single resolve also seen for early refusals, the revalidation before the
  // audit, the audit, the probe, the revalidation before forwarding, the call, and the outcome.
  EXPECT_EQ(host.log.steps(),
            (std::vector<std::string>{"resolve", "resolve", "audit", "remote tools/list", "resolve",
                                      "remote tools/call", "outcome"}));
  EXPECT_EQ(OutcomeKind(), "succeeded");

  host.log.Clear();
  auto denied = Send(ToolCall("6", "read.unhinted", "{}"));
  EXPECT_EQ(ErrorCode(denied.body), -32003) << denied.body;
  EXPECT_EQ(host.log.steps(), (std::vector<std::string>{"resolve", "resolve", "audit",
                                                        "remote tools/list", "outcome"}));
  EXPECT_EQ(OutcomeKind(), "provider_error");
  std::string outcome;
  {
    auto lock = host.keelhouse.Lock();
    outcome = host.keelhouse.outcomes.back();
  }
  EXPECT_EQ(At(outcome, {"outcome", "provider_status"}).AsInt64().value_or(0), 200);
  EXPECT_EQ(At(outcome, {"outcome", "attempt_count"}).AsInt64().value_or(0), 1);
  // 57 bytes is the probe request alone, because the tool call was never sent.
  EXPECT_EQ(At(outcome, {"outcome", "request_bytes"}).AsInt64().value_or(0), 57);

  // A tool granted for writing is sent without a probe.
  host.log.Clear();
  EXPECT_EQ(Send(ToolCall("7", "write.tool", "{}")).status(), 200);
  EXPECT_EQ(host.log.Count("remote tools/list"), 0u);
  // Under the all-tools grant a tool the server does not list is denied after the audit.
  host.log.Clear();
  // nowhere passes the all-tools grant but is absent from the catalog, so it is refused after the
  // audit and still gets an outcome.
  auto unlisted = Send(ToolCall("8", "nowhere", "{}"), "inst-all");
  EXPECT_EQ(ErrorCode(unlisted.body), -32003);
  EXPECT_EQ(host.log.Count("audit"), 1u);
  EXPECT_EQ(OutcomeKind(), "provider_error");
}

TEST_F(CustomMCP, ChangedInstallationIsDenied) {
  // The third resolve is the revalidation just before forwarding. Adding a tool there makes the
  // fresh access differ from the checked one, so the call is denied without reaching the remote.
  host.keelhouse.onStep = [this](const std::string& step, int n) {
    if (step == "resolve" && n == 3) {
      auto lock = host.keelhouse.Lock();
      host.keelhouse.installations["inst-c"].tools.push_back("extra.tool");
    }
  };
  auto r = Send(ToolCall("5", "read.hinted", "{}"));
  EXPECT_EQ(ErrorCode(r.body), -32003) << r.body;
  EXPECT_EQ(host.log.Count("remote tools/call"), 0u);
  EXPECT_EQ(OutcomeKind(), "provider_error");
}

// Every row is refused before the audit, so the log holds only the initial resolve. Codes: -32602
// invalid arguments, -32003 denied, -32601 unsupported, -32700 parse error. Repeated members
// anywhere in the body, even inside arguments, give the parse error.
TEST_F(CustomMCP, RefusedBeforeAnythingIsRecorded) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> session;
    std::int64_t code;
  };
  const Case cases[] = {
      {"no session", ToolCall("5", "read.hinted", "{}"), std::nullopt, -32602},
      {"null id", ToolCall("null", "read.hinted", "{}"), "s", -32602},
      {"id 1.5", ToolCall("1.5", "read.hinted", "{}"), "s", -32602},
      {"id true", ToolCall("true", "read.hinted", "{}"), "s", -32602},
      {"arguments not an object", ToolCall("5", "read.hinted", "[]"), "s", -32602},
      {"arguments absent", ToolCall("5", "read.hinted", ""), "s", -32602},
      {"not granted", ToolCall("5", "other", "{}"), "s", -32003},
      {"unsupported method", R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", "s", -32601},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "s", -32700},
      {"method twice, call first",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","method":"tools/list"})", "s", -32700},
      {"method twice, list first",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","method":"tools/call","params":{"name":"write.tool","arguments":{}}})",
       "s", -32700},
      {"name twice",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read.hinted","name":"write.tool","arguments":{}}})",
       "s", -32700},
      {"argument key twice", ToolCall("1", "write.tool", R"({"a":1,"a":2})"), "s", -32700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.log.Clear();
    auto r = Send(c.body, "inst-c", c.session);
    // RPC errors are carried in an HTTP 200 response.
    EXPECT_EQ(r.status(), 200) << r.body;
    EXPECT_EQ(ErrorCode(r.body), c.code) << r.body;
    EXPECT_EQ(host.log.steps(), std::vector<std::string>{"resolve"});
  }
}

TEST_F(CustomMCP, RemoteAnswers) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Builds a JSON answer of exactly total bytes by padding one string member; total must exceed
  // the head and tail lengths.
  auto padded = [](std::size_t total) {
    const std::string head = R"({"jsonrpc":"2.0","id":1,"result":{"pad":")";
    const std::string tail = "\"}}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  StandinReply stream = Json(200, "data: {}\n\n");
  stream.headers = {{"Content-Type", "text/event-stream"}};
  StandinReply empty202;
  empty202.status = 202;
  StandinReply charset = Json(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  charset.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    StandinReply reply;
    int status;
  };
  // The empty 202 passes only for the notification, since ping carries an id. A charset parameter
  // passes, while an event stream, a 500, malformed JSON and one byte over 4 MiB each give the
  // unavailable 502.
  const Case cases[] = {
      {"exactly 4 MiB", "ping", ping, Json(200, padded(4 << 20)), 200},
      {"4 MiB and one byte", "ping", ping, Json(200, padded((4 << 20) + 1)), 502},
      {"event stream", "ping", ping, stream, 502},
      {"202 to a message with an id", "ping", ping, empty202, 502},
      {"202 to a notification", "notifications/initialized",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", empty202, 202},
      {"500", "ping", ping, Json(500, "{}"), 502},
      {"charset", "ping", ping, charset, 200},
      {"not json", "ping", ping, Json(200, "{"), 502},
  };
  // Scripted replies persist across rows; each row scripts the method it sends.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.method, c.reply);
    auto r = Send(c.body);
    EXPECT_EQ(r.status(), c.status);
    if (c.status == 502) {
      EXPECT_EQ(At(r.body, {"code"}).string_value(), "custom_mcp_unavailable");
    }
    if (c.status == 202) {
      EXPECT_TRUE(r.body.empty());
    }
    if (c.status == 200) {
      // Relayed answers other than tools/list arrive byte for byte, with Content-Type set to plain
      // application/json even when the remote added a charset.
      EXPECT_TRUE(r.body == c.reply.body) << r.body.substr(0, 80);
      EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    }
  }
}

// On initialize the remote's session id is passed back to the agent. The remote sees only
// transport headers plus the two MCP headers taken from the agent.
TEST_F(CustomMCP, ForwardedHeadersAndSessions) {
  auto r = Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  ASSERT_EQ(r.status(), 200) << r.body;
  EXPECT_EQ(r.Header("MCP-Session-Id").value_or(""), "remote-session");
  auto seen = remote_.requests().back();
  EXPECT_EQ(seen.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(seen.Header("Accept").value_or(""), "application/json, text/event-stream");
  EXPECT_EQ(seen.Header("MCP-Session-Id").value_or(""), "sess-mcp-1");
  EXPECT_EQ(seen.Header("MCP-Protocol-Version").value_or(""), "2025-06-18");
  for (const auto& [name, value] : seen.headers) {
    const bool expected = qor::net::EqualsIgnoreCase(name, "Host") ||
                          qor::net::EqualsIgnoreCase(name, "Content-Length") ||
                          qor::net::EqualsIgnoreCase(name, "Content-Type") ||
                          qor::net::EqualsIgnoreCase(name, "Accept") ||
                          qor::net::EqualsIgnoreCase(name, "MCP-Session-Id") ||
                          qor::net::EqualsIgnoreCase(name, "MCP-Protocol-Version");
    EXPECT_TRUE(expected) << name;
  }

  // A remote session id containing CR is dropped from the agent's response, while the answer
  // itself still passes.
  StandinReply bad = Json(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  bad.headers.emplace_back("MCP-Session-Id", "with\rcr");
  Script("initialize", bad);
  auto dropped = Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(dropped.status(), 200);
  EXPECT_FALSE(dropped.Header("MCP-Session-Id").has_value());
}

// The all-tools marker counts only with write access. Under it, any valid name is granted and
// write-granted, but the marker itself is not a tool and names longer than 128 characters are
// refused. sameInstallationAccess ignores the order of write tools but not their contents, and it
// compares the endpoint.
TEST(CustomMCPGrants, Table) {
  InstallationAccess read;
  read.ExecutionKind = "custom_mcp";
  read.AccessClass = "read";
  read.ToolNames = {"qor_custom_mcp_all_tools", "a"};
  InstallationAccess write = read;
  write.AccessClass = "write";
  EXPECT_FALSE(customMCPAllToolsGranted(read));
  EXPECT_FALSE(installationHasTool(read, "b"));
  EXPECT_TRUE(installationHasTool(read, "a"));
  EXPECT_TRUE(customMCPAllToolsGranted(write));
  EXPECT_TRUE(installationHasTool(write, "b:c"));
  EXPECT_TRUE(installationHasWriteTool(write, "b"));
  EXPECT_FALSE(installationHasTool(write, "qor_custom_mcp_all_tools"));
  EXPECT_FALSE(installationHasTool(write, std::string(129, 'a')));
  EXPECT_TRUE(validCustomMCPRemoteToolName(std::string(128, 'a')));

  InstallationAccess a = write;
  a.WriteToolNames = {"x", "y"};
  InstallationAccess b = a;
  b.WriteToolNames = {"y", "x"};
  EXPECT_TRUE(sameInstallationAccess(a, b));
  b.WriteToolNames = {"y", "z"};
  EXPECT_FALSE(sameInstallationAccess(a, b));
  b = a;
  b.Endpoint = "https://other.example.com/mcp";
  EXPECT_FALSE(sameInstallationAccess(a, b));
}

}  // namespace
}  // namespace portlatch::gateway
