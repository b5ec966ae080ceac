/*
 * Tests for the installation MCP routes. They drive an MCPHost with JSON-RPC bodies and check the
 * answers, plus the steps that host.log and the keelhouse double record. MCPEndpoint, Pipeline and
 * Reviewed register installations in keelhouse and then call host.Start with their adapters. Each
 * test can then change keelhouse state under its lock, or hook onStep, before sending calls. Table
 * tests call the pure helpers from mcp.hpp directly. Expected rebuilds the invocation identifiers
 * so they can be checked against what reached keelhouse.
 */
#include "services/portlatch/internal/gateway/mcp.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "services/portlatch/internal/gateway/mcp_testing.hpp"

namespace portlatch::gateway {
namespace {

using namespace testing;  // NOLINT

// The invocation identity the pipeline must derive, computed here from its seed.
invocationIdentity Expected(std::string_view canonical, std::string_view requestID,
                            std::string_view session, std::string_view tool,
                            std::string_view reviewedTail = "") {
  // The seed joins these parts with NUL bytes: workspace, connection "conn-1", tool, the hex
  // SHA-256 of the canonical arguments, the request id as written, "present:" plus the session,
  // "user" and kUser. Because the id is taken as written, 1 and "1" give different seeds, which
  // InvocationIdentity checks.
  std::string seed = joinSeed({kWorkspace, "conn-1", tool, qor::crypto::Sha256Hex(canonical),
                               requestID, StrCat("present:", session), "user", kUser});
  // Only a non-empty tail extends the seed, after one more NUL. Reviewed installation actions pass
  // joinSeed of installation, agent, session and two empty texts; every other call keeps the plain
  // seed.
  if (!reviewedTail.empty()) seed += StrCat(std::string_view("\0", 1), reviewedTail);
  invocationIdentity out;
  // payloadHash stays empty here; GrantedReadRunsOnceInOrder checks the payload hash on its own.
  const std::string digest = qor::crypto::Sha256(seed);
  // Both identifiers come from the one digest. The invocation id takes its first 12 bytes (24 hex
  // digits) and the idempotency key its first 16 (32 hex digits), so the key's hex starts with the
  // invocation's hex.
  out.invocationID = "inv_" + qor::crypto::HexEncode(digest.substr(0, 12));
  out.idempotencyKey = "qor_" + qor::crypto::HexEncode(digest.substr(0, 16));
  // The audit event id hashes the invocation id text, not the seed, followed by NUL and
  // "provider_started". Only the first 12 bytes are kept.
  out.auditEventID =
      "evt_" +
      qor::crypto::HexEncode(qor::crypto::Sha256(StrCat(out.invocationID, std::string_view("\0", 1),
                                                        "provider_started"))
                                 .substr(0, 12));
  return out;
}

// Strings come back unquoted and anything else as its encoded JSON. An id of 7 yields "7", and an
// object yields its compact text. This lets one helper compare scalar and nested members alike.
std::string Member(const std::string& json, std::initializer_list<std::string_view> path) {
  auto v = At(json, path);
  return v.is_string() ? v.string_value() : qor::json::Encode(v);
}

// A workspace read adapter with a single read operation. Invoke returns an empty result and
// Preview a fixed GET. Refusals uses it to show that an installation route refuses such a read
// with -32602.
class InsightsAdapter final : public domain::WorkspaceReadAdapter, public domain::ActionPreviewer {
 public:
  void WorkspaceReadOnly() const override {}
  domain::Capability Capability() const override { return "insights"; }
  std::string Provider() const override { return "qor"; }
  std::vector<domain::Operation> Operations() const override {
    return {Op("insights.qor.business.overview", "insights", "qor")};
  }
  qor::Result<domain::Result> Invoke(const qor::Ctx&, const domain::Invocation&) const override {
    return domain::Result{};
  }
  qor::Result<domain::ActionPreview> Preview(const domain::Invocation&) const override {
    return domain::ActionPreview{"GET", "/x", ""};
  }
};

// Four installations go into keelhouse: files, commerce (inst-shop), collections (inst-coll) and
// insights (inst-ins). host.Post without a path reaches the installation whose tools the Listing
// test sees as the files tools.
class MCPEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    Installation files;
    // Five tools are granted by name, but only delete holds the write grant. create is write-risk
    // without that grant, and raw is never granted. So the listing keeps delete, export and get.
    files.tools = {"files.drive.files.get", "files.drive.files.export", "files.drive.files.create",
                   "files.drive.files.delete", "files.drive.raw"};
    files.writeTools = {"files.drive.files.delete"};
    Installation commerce;
    commerce.id = "inst-shop";
    commerce.capability = "commerce";
    commerce.provider = "shopify";
    commerce.tools = {"commerce.shopify.products.list", "commerce.shopify.products.variants.list",
                      "commerce.shopify.orders.list"};
    // The copy keeps the commerce grants and adds collections.list. With the persistent option on,
    // that typed commerce read is outside the allow-list, so the whole listing fails.
    Installation collections = commerce;
    collections.id = "inst-coll";
    collections.tools.push_back("commerce.shopify.collections.list");
    Installation insights;
    insights.id = "inst-ins";
    insights.capability = "insights";
    insights.provider = "qor";
    insights.tools = {"insights.qor.business.overview"};
    // Keyed by id, so each path /mcp/installations/<id> resolves to one entry.
    for (const Installation& i : {files, commerce, collections, insights}) {
      host.keelhouse.installations[i.id] = i;
    }
    // The options callback reads shopifyOn only when Start runs. Subclasses set it in their
    // constructor, which finishes before SetUp, so the option is already in place.
    host.Start({&drive, &shopify, &insights_},
               [this](ServerOptions& o) { o.EnableShopifyPersistentAgent = shopifyOn; });
  }

  bool shopifyOn = false;
  // host is declared before the adapters, and members are built in declaration order. So host.log
  // already exists when drive and shopify take it.
  MCPHost host;
  // A schema whose "required" is null. Listing expects it encoded with the required member
  // dropped.
  static domain::Operation NoRequiredArguments(domain::Operation op) {
    op.InputSchema = R"({"properties":{},"required":null,"type":"object"})";
    return op;
  }
  // The fourth Op argument is the risk and the fifth the mode, as the grant table below uses them.
  // Here they are read by default, write, destructive, and raw in raw mode.
  RecordingAdapter drive{
      host.log,
      "files",
      "google_drive",
      {Op("files.drive.files.get", "files", "google_drive"),
       NoRequiredArguments(Op("files.drive.files.export", "files", "google_drive")),
       Op("files.drive.files.create", "files", "google_drive", "write"),
       Op("files.drive.files.delete", "files", "google_drive", "destructive"),
       Op("files.drive.raw", "files", "google_drive", "raw", "raw")}};
  // All four typed commerce reads exist in the adapter; the installation's grant and the
  // persistent option decide which are listed.
  RecordingAdapter shopify{host.log,
                           "commerce",
                           "shopify",
                           {Op("commerce.shopify.products.list", "commerce", "shopify"),
                            Op("commerce.shopify.products.variants.list", "commerce", "shopify"),
                            Op("commerce.shopify.orders.list", "commerce", "shopify"),
                            Op("commerce.shopify.collections.list", "commerce", "shopify")}};
  InsightsAdapter insights_;
};

// Each case gives a body, an optional MCP session header, the HTTP status, the JSON-RPC error code
// and the id echoed in the answer.
TEST_F(MCPEndpoint, Messages) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> session;
    int status;
    std::int64_t code;  // JSON-RPC error code, 0 for none
    const char* id;     // the id's JSON text in the answer, nullptr for none
  };
  // Parse failures still answer HTTP 200 with -32700. Version 1.0 keeps id 3 because the id had
  // been read before the check failed, while a batch yields no id. A missing session or one
  // containing a space gets HTTP 400. An unknown notification is still answered with -32601. Ids
  // keep their written form, so 1e3 stays 1e3, and a session never issued is still served.
  const Case cases[] = {
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "s", 200, -32700, nullptr},
      {"version 1.0", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", "s", 200, -32700, "3"},
      {"second value", R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})", "s", 200, -32700, nullptr},
      {"not json", "{", "s", 200, -32700, nullptr},
      {"ping without session", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", std::nullopt, 400, 0,
       nullptr},
      {"session with space", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "a b", 400, 0, nullptr},
      {"cancelled notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", "s",
       200, -32601, nullptr},
      {"unknown method", R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})", "s", 200,
       -32601, R"("x")"},
      {"id 7", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "s", 200, 0, "7"},
      {"id 1e3", R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", "s", 200, 0, "1e3"},
      {"string id with a space", R"({"jsonrpc":"2.0","id":"a b","method":"ping"})", "s", 200, 0,
       R"("a b")"},
      {"session never issued", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       "qor_mcp_not_ours", 200, 0, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MCPHost::Call call;
    call.body = c.body;
    call.session = c.session;
    auto r = host.Send(call);
    EXPECT_EQ(r.status(), c.status);
    // A 400 carries a problem body with code invalid_mcp_session rather than a JSON-RPC answer, so
    // the error code and id checks are skipped.
    if (c.status == 400) {
      EXPECT_EQ(Member(r.body, {"code"}), "invalid_mcp_session");
      continue;
    }
    EXPECT_EQ(ErrorCode(r.body), c.code) << r.body;
    // With an id, the answer must echo it verbatim right after the version member. The "id 1e3"
    // case expects the prefix {"jsonrpc":"2.0","id":1e3,.
    const std::string id_prefix = c.id ? StrCat(R"({"jsonrpc":"2.0","id":)", c.id, ",")
                                       : std::string(R"({"jsonrpc":"2.0",")");
    EXPECT_TRUE(r.body.starts_with(id_prefix)) << r.body;
  }
}

// initialize is sent first without a session and then with a stale one. Each answer must issue a
// fresh id of qor_mcp_ plus 48 hex digits, and the two must differ.
TEST_F(MCPEndpoint, HandshakeAndMethods) {
  const std::regex issued("qor_mcp_[0-9a-f]{48}");
  MCPHost::Call init;
  init.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  init.session = std::nullopt;
  auto first = host.Send(init);
  init.session = "stale";
  auto second = host.Send(init);
  ASSERT_EQ(first.status(), 200);
  ASSERT_EQ(second.status(), 200);
  const std::string a(first.Header("MCP-Session-Id").value_or(""));
  const std::string b(second.Header("MCP-Session-Id").value_or(""));
  EXPECT_TRUE(std::regex_match(a, issued)) << a;
  EXPECT_TRUE(std::regex_match(b, issued)) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(
      first.body,
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"qor-files","version":"0.2.0"}}})"
      "\n");

  // The initialized notification takes 202 with an empty body and no JSON-RPC answer.
  auto ready = host.Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(ready.status(), 202);
  EXPECT_TRUE(ready.body.empty());

  // Only POST is served; GET and DELETE get 405 with Allow: POST.
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    MCPHost::Call c;
    c.method = method;
    auto r = host.Send(c);
    EXPECT_EQ(r.status(), 405);
    EXPECT_EQ(r.Header("Allow").value_or(""), "POST");
    EXPECT_EQ(Member(r.body, {"code"}), "method_not_allowed");
  }
  // One keelhouse resolve per request, whatever the method.
  EXPECT_EQ(host.log.Count("resolve"), 5u);
}

TEST_F(MCPEndpoint, Listing) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // Sorted order puts export second, which is the element whose inputSchema is checked next.
  auto files = host.Post(list);
  // Sorted; the raw operation and the ungranted write never listed.
  EXPECT_EQ(ToolNames(files.body),
            (std::vector<std::string>{"files.drive.files.delete", "files.drive.files.export",
                                      "files.drive.files.get"}))
      << files.body;
  // A null list of required arguments is listed as none, which MCP clients accept.
  EXPECT_EQ(
      qor::json::Encode(*At(files.body, {"result", "tools"}).elements()[1].Find("inputSchema")),
      R"({"properties":{},"type":"object"})");
  // With the persistent commerce option off, the commerce installation lists no tools.
  auto off = host.Post(list, "/mcp/installations/inst-shop");
  EXPECT_TRUE(ToolNames(off.body).empty()) << off.body;
}

class MCPEndpointShopify : public MCPEndpoint {
 protected:
  MCPEndpointShopify() { shopifyOn = true; }
};

TEST_F(MCPEndpointShopify, Listing) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto on = host.Post(list, "/mcp/installations/inst-shop");
  ASSERT_EQ(ToolNames(on.body),
            (std::vector<std::string>{"commerce.shopify.products.list",
                                      "commerce.shopify.products.variants.list"}))
      << on.body;
  // Products take first from 1 to 50 (default 50); variants take first up to 250 (default 100) and
  // require product_id. Both forbid extra properties.
  auto tools = At(on.body, {"result", "tools"});
  EXPECT_EQ(
      qor::json::Encode(*tools.elements()[0].Find("inputSchema")),
      R"({"additionalProperties":false,"properties":{"after":{"description":"Exact endCursor from the preceding products page","maxLength":2048,"minLength":1,"type":"string"},"first":{"default":50,"maximum":50,"minimum":1,"type":"integer"}},"required":[],"type":"object"})");
  EXPECT_EQ(
      qor::json::Encode(*tools.elements()[1].Find("inputSchema")),
      R"({"additionalProperties":false,"properties":{"after":{"description":"Exact endCursor from the preceding variants page","maxLength":2048,"minLength":1,"type":"string"},"first":{"default":100,"maximum":250,"minimum":1,"type":"integer"},"product_id":{"description":"Shopify Product GraphQL GID returned by products.list, or its numeric ID","pattern":"^(?:gid://shopify/Product/)?[1-9][0-9]*$","type":"string"}},"required":["product_id"],"type":"object"})");
  // Another typed commerce read outside the allow-list fails the whole listing.
  auto coll = host.Post(list, "/mcp/installations/inst-coll");
  EXPECT_EQ(ErrorCode(coll.body), -32000) << coll.body;
}

// A legacy_connection installation. a.raw is also in the write grant, yet raw and internal-only
// operations stay denied.
TEST(InstallationGrant, Table) {
  InstallationAccess legacy;
  legacy.ExecutionKind = "legacy_connection";
  legacy.ToolNames = {"a.read", "a.write", "a.raw", "a.internal"};
  legacy.WriteToolNames = {"a.write", "a.raw"};
  struct Case {
    const char* name;
    const char* tool;
    const char* risk;
    const char* mode;
    bool internal;
    bool allowed;
  };
  // Read risk needs only the tool grant and write risk also needs the write grant. raw is denied
  // despite both grants, internal-only is denied despite the tool grant, and an ungranted name is
  // denied.
  const Case cases[] = {
      {"read needs the tool grant", "a.read", "read", "typed", false, true},
      {"write without the write grant", "a.read", "write", "typed", false, false},
      {"write with the write grant", "a.write", "write", "typed", false, true},
      {"raw never", "a.raw", "raw", "raw", false, false},
      {"internal never", "a.internal", "read", "typed", true, false},
      {"not granted", "a.other", "read", "typed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Operation op = Op(c.tool, "files", "x", c.risk, c.mode);
    op.InternalOnly = c.internal;
    EXPECT_EQ(installationAllowsOperation(legacy, op), c.allowed);
  }
}

TEST(ShopifyExternalID, Table) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Lower-case labels of letters, digits and inner hyphens under the platform suffix pass. Upper
  // case, another suffix, an empty or leading-dot label, edge hyphens, underscores, empty inner
  // labels, a port and the empty string fail.
  const Case cases[] = {
      {"shop.myshopify.com", true},
      {"a-b.c1.myshopify.com", true},
      {"Shop.myshopify.com", false},
      {"shop.example.com", false},
      {".myshopify.com", false},
      {"-shop.myshopify.com", false},
      {"shop-.myshopify.com", false},
      {"sh_op.myshopify.com", false},
      {"a..b.myshopify.com", false},
      {"shop.myshopify.com:443", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validShopifyExternalID(c.text), c.valid);
  }
  // Too-long labels fail even when every character is allowed: 240 characters, and also 64.
  EXPECT_FALSE(validShopifyExternalID(std::string(240, 'a') + ".myshopify.com"));
  EXPECT_FALSE(validShopifyExternalID(std::string(64, 'a') + ".myshopify.com"));
}

// b always gets a new display name, so every case also checks that the display name is ignored.
TEST(ConnectionSnapshot, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> left, right;
    std::string configLeft, configRight;
    bool equal;
  };
  // Scopes compare as sets, but {"a","a"} differs from {"a","b"}. Config compares as JSON, so
  // member order, white space and 2 against 2.0 do not matter. Blank "" equals " " but not "{}",
  // and array order counts.
  const Case cases[] = {
      {"same", {"a", "b"}, {"b", "a"}, R"({"x":1,"y":[1,2]})", R"({ "y":[1,2.0],"x":1 })", true},
      {"extra scope", {"a"}, {"a", "b"}, "", "", false},
      {"duplicates differ", {"a", "a"}, {"a", "b"}, "", "", false},
      {"both empty", {}, {}, "", " ", true},
      {"config changed", {}, {}, R"({"x":1})", R"({"x":2})", false},
      {"absent versus object", {}, {}, "", "{}", false},
      {"array order matters", {}, {}, "[1,2]", "[2,1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Connection a, b;
    a.Scopes = c.left;
    b.Scopes = c.right;
    a.Config = c.configLeft;
    b.Config = c.configRight;
    b.DisplayName = "renamed";
    EXPECT_EQ(sameConnectionSnapshot(a, b), c.equal);
  }
}

// Call defaults to session sess-mcp-1 and inst-1, and expects HTTP 200 because JSON-RPC errors
// also travel in 200 answers.
class Pipeline : public MCPEndpoint {
 protected:
  std::string Call(std::string_view id, std::string_view tool, std::string_view arguments,
                   std::string session = "sess-mcp-1",
                   std::string path = "/mcp/installations/inst-1") {
    MCPHost::Call c;
    c.body = ToolCall(id, tool, arguments);
    c.session = std::move(session);
    c.path = std::move(path);
    auto r = host.Send(c);
    EXPECT_EQ(r.status(), 200) << r.body;
    return r.body;
  }
  std::vector<std::string> Audited(std::string_view member) {
    // audits is shared with the server threads, so it is read under the keelhouse lock.
    auto lock = host.keelhouse.Lock();
    std::vector<std::string> out;
    for (const auto& a : host.keelhouse.audits) out.push_back(Member(a, {member}));
    return out;
  }
};

TEST_F(Pipeline, Refusals) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t code;
    const char* reason;
  };
  const std::string get = "files.drive.files.get";
  // "arguments" must be an object, and params must be present. connection_id, even when null, and
  // expected_external_id are identity overrides. A discovery tool or an ungranted write gives
  // -32003, an unknown tool -32601, and a non-integer id -32602.
  const Case cases[] = {
      {"arguments absent", ToolCall("1", get, ""), -32602, ""},
      {"arguments null", ToolCall("1", get, "null"), -32602, ""},
      {"arguments array", ToolCall("1", get, "[]"), -32602, ""},
      {"arguments number", ToolCall("1", get, "5"), -32602, ""},
      {"params absent", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", -32602, ""},
      {"connection_id null", ToolCall("1", get, R"({"connection_id":null})"), -32602,
       "installation_identity_override"},
      {"expected_external_id", ToolCall("1", get, R"({"expected_external_id":"x"})"), -32602,
       "installation_identity_override"},
      {"discovery tool", ToolCall("1", "files.qor.connections.list", "{}"), -32003, ""},
      {"unknown tool", ToolCall("1", "files.drive.nothing", "{}"), -32601, ""},
      {"write without grant", ToolCall("1", "files.drive.files.create", "{}"), -32003, ""},
      {"id not canonical", ToolCall("1.5", get, "{}"), -32602, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = host.Post(c.body);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(ErrorCode(r.body), c.code) << r.body;
    EXPECT_EQ(ReasonCode(r.body), c.reason);
  }
  // A workspace read granted by an installation takes no connection.
  EXPECT_EQ(ErrorCode(Call("1", "insights.qor.business.overview", "{}", "s",
                           "/mcp/installations/inst-ins")),
            -32602);
  // No refusal here reached the audit, and none reached the preview step either.
  EXPECT_EQ(host.log.Count("audit"), 0u);
  EXPECT_EQ(drive.previews.load(), 0);
}

// A granted read runs each step once, in the order resolve, connections, preview, credential,
// audit, provider, outcome.
TEST_F(Pipeline, GrantedReadRunsOnceInOrder) {
  const std::string body = Call("1", "files.drive.files.get", R"({"file_id":"f1"})");
  EXPECT_EQ(ErrorCode(body), 0) << body;
  EXPECT_EQ(host.log.steps(),
            (std::vector<std::string>{"resolve", "connections", "preview", "credential", "audit",
                                      "provider", "outcome"}));
  // The gateway injects connection_id and sorts the members. This canonical text is what gets
  // hashed and what the adapter receives.
  const std::string canonical = R"({"connection_id":"conn-1","file_id":"f1"})";
  const invocationIdentity want = Expected(canonical, "1", "sess-mcp-1", "files.drive.files.get");
  std::string audit, outcome;
  {
    auto lock = host.keelhouse.Lock();
    audit = host.keelhouse.audits.at(0);
    outcome = host.keelhouse.outcomes.at(0);
  }
  EXPECT_EQ(Member(audit, {"invocation_id"}), want.invocationID);
  EXPECT_EQ(Member(audit, {"idempotency_key"}), want.idempotencyKey);
  EXPECT_EQ(Member(audit, {"event_id"}), want.auditEventID);
  EXPECT_EQ(Member(audit, {"phase"}), "provider_started");
  EXPECT_EQ(Member(audit, {"payload_hash"}), qor::crypto::Sha256Hex(canonical));
  // The outcome id is "out_" plus 12 bytes of the SHA-256 of the invocation id, NUL and "outcome".
  EXPECT_EQ(Member(outcome, {"outcome_id"}),
            "out_" + qor::crypto::HexEncode(
                         qor::crypto::Sha256(
                             StrCat(want.invocationID, std::string_view("\0", 1), "outcome"))
                             .substr(0, 12)));
  EXPECT_EQ(Member(outcome, {"outcome"}), "succeeded");
  EXPECT_EQ(drive.lastInvocation.Arguments, canonical);
  // The adapter's credential must hand over the secret from keelhouse's credential step at the
  // host clock's time.
  std::string secret;
  EXPECT_TRUE(drive.lastInvocation.Credential.WithSecret(
      host.clock.Now(), [&](const domain::CredentialKind&, std::string_view s) {
        secret = std::string(s);
        return qor::Ok();
      }));
  EXPECT_EQ(secret, "s3cr3t-token");

  // structuredContent carries the provider data as returned, plus metadata. The text content wraps
  // the same data beside a _qor provenance object. page is the number 1, which Member renders as
  // "1".
  EXPECT_EQ(qor::json::Encode(At(body, {"result", "structuredContent", "data"})),
            R"({"items":[1,2]})");
  const std::string text = Member(body, {"result", "content"});
  const std::string provenance =
      R"({"_qor":{"connection_id":"conn-1","display_name":"Team drive","external_id":"drive-1","fetched_at":"2026-01-01T00:00:00Z","provider":"google_drive","source_type":"live_provider"},"data":{"items":[1,2]}})";
  EXPECT_EQ(Member(body, {"result", "content"}),
            StrCat(R"([{"text":)", qor::json::Quote(provenance), R"(,"type":"text"}])"));
  EXPECT_EQ(Member(body, {"result", "structuredContent", "metadata", "source_type"}),
            "live_provider");
  EXPECT_EQ(Member(body, {"result", "structuredContent", "metadata", "page"}), "1");
}

// Each case repeats one call with a single change. Member order and white space do not change the
// identity; the id's type, the session and 1.0 against 1 each do.
TEST_F(Pipeline, InvocationIdentity) {
  const std::string get = "files.drive.files.get";
  struct Case {
    const char* name;
    std::string id, arguments, session;
    bool same_as_first;
  };
  const Case cases[] = {
      {"first", "1", R"({"file_id":"f1","n":1})", "s-1", true},
      {"member order and white space", "1", R"({ "n":1, "file_id":"f1" })", "s-1", true},
      {"another request id", "2", R"({"file_id":"f1","n":1})", "s-1", false},
      {"string id", R"("1")", R"({"file_id":"f1","n":1})", "s-1", false},
      {"another session", "1", R"({"file_id":"f1","n":1})", "s-2", false},
      {"1.0 for 1", "1", R"({"file_id":"f1","n":1.0})", "s-1", false},
  };
  std::string first_body;
  // The fixture is fresh for each test, so the first case starts with no audits and expects one. A
  // later same_as_first case must leave the count unchanged and return the first body byte for
  // byte, which means it is replayed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t audits = host.log.Count("audit");
    const std::string body = Call(c.id, get, c.arguments, c.session);
    EXPECT_EQ(ErrorCode(body), 0) << body;
    if (first_body.empty()) first_body = body;
    EXPECT_EQ(host.log.Count("audit"), c.same_as_first && audits > 0 ? audits : audits + 1);
    if (c.same_as_first) {
      EXPECT_EQ(body, first_body);
    }
  }
  const auto ids = Audited("invocation_id");
  const auto keys = Audited("idempotency_key");
  // 6 calls, 1 replayed: 5 audits with 5 distinct ids and keys. In audit order, index 2 is the
  // string id and index 4 is the 1.0 case.
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 5u);
  EXPECT_EQ(ids[2],
            Expected(R"({"connection_id":"conn-1","file_id":"f1","n":1})", R"("1")", "s-1", get)
                .invocationID);
  EXPECT_EQ(ids[4],
            Expected(R"({"connection_id":"conn-1","file_id":"f1","n":1.0})", "1", "s-1", get)
                .invocationID);
}

// credentialConnection is what the credential step reports. It must match the listed connection in
// scopes and config, but not in display name.
TEST_F(Pipeline, CredentialBinding) {
  struct Case {
    const char* name;
    std::function<void(ConnectionRecord&)> change;
    std::int64_t code;
  };
  const Case cases[] = {
      {"extra scope", [](ConnectionRecord& c) { c.scopes.push_back("drive.file"); }, -32000},
      {"changed config", [](ConnectionRecord& c) { c.config = R"({"root":"b"})"; }, -32000},
      {"changed display name", [](ConnectionRecord& c) { c.displayName = "Renamed"; }, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lock = host.keelhouse.Lock();
      host.keelhouse.connection.config = R"({"root":"a"})";
      ConnectionRecord changed = host.keelhouse.connection;
      c.change(changed);
      host.keelhouse.credentialConnection = changed;
    }
    // A fresh id per case keeps each call from being replayed.
    const std::string body = Call(std::to_string(++n), "files.drive.files.get", "{}");
    EXPECT_EQ(ErrorCode(body), c.code) << body;
    if (c.code != 0) {
      // Binding failures answer with the generic -32000 message, not the reason.
      EXPECT_EQ(Member(body, {"error", "message"}), "Connector operation failed");
    }
  }
  // Only the display-name case got past the credential check to the audit.
  EXPECT_EQ(host.log.Count("audit"), 1u);
}

class PipelineShopify : public Pipeline {
 protected:
  PipelineShopify() { shopifyOn = true; }
};

TEST_F(PipelineShopify, CommerceBinding) {
  {
    auto lock = host.keelhouse.Lock();
    // An external id in upper case fails the lower-case rule, so the embedded call is refused with
    // embedded_connection_binding.
    host.keelhouse.connection =
        ConnectionRecord{"conn-1", "commerce", "shopify", "Shop", "Shop.myshopify.com", {}, ""};
  }
  const std::string refused =
      Call("1", "commerce.shopify.products.list", "{}", "s", "/mcp/installations/inst-shop");
  EXPECT_EQ(ErrorCode(refused), -32003);
  EXPECT_EQ(ReasonCode(refused), "embedded_connection_binding");
  {
    auto lock = host.keelhouse.Lock();
    host.keelhouse.connection.externalID = "shop.myshopify.com";
  }
  const std::string ok =
      Call("2", "commerce.shopify.products.list", "{}", "s", "/mcp/installations/inst-shop");
  EXPECT_EQ(ErrorCode(ok), 0) << ok;
  // After the fix-up the call runs, and the adapter receives the installation's
  // expected_external_id beside connection_id.
  EXPECT_EQ(shopify.lastInvocation.Arguments,
            R"({"connection_id":"conn-1","expected_external_id":"shop.myshopify.com"})");
}

// The base fixture leaves the persistent option off.
TEST_F(Pipeline, CommercePersistenceBoundary) {
  // With the persistent option off, commerce tools never run.
  const std::string boundary =
      Call("3", "commerce.shopify.products.list", "{}", "s", "/mcp/installations/inst-shop");
  EXPECT_EQ(ReasonCode(boundary), "shopify_persistence_boundary");
  // The boundary refusal comes before connections are even listed.
  EXPECT_EQ(host.log.Count("connections"), 0u);
}

TEST_F(Pipeline, DeniedWriteLeavesNoAudit) {
  // Even with create added to the write grant, both calls are denied with -32003 after the
  // preview. The preview runs each time, so the denial is not replayed, and nothing is audited.
  host.keelhouse.installations["inst-1"].writeTools.push_back("files.drive.files.create");
  for (int i = 0; i < 2; ++i) {
    const std::string body = Call("1", "files.drive.files.create", "{}");
    EXPECT_EQ(ErrorCode(body), -32003) << body;
  }
  EXPECT_EQ(host.log.Count("audit"), 0u);
  EXPECT_EQ(drive.previews.load(), 2);
}

TEST_F(Pipeline, OutcomeNotRecordedHidesProviderData) {
  // The provider ran once, but when the outcome cannot be stored the answer is -32000 and no
  // provider data leaks into it.
  host.keelhouse.statusOf["outcome"] = 500;
  const std::string body = Call("1", "files.drive.files.get", "{}");
  EXPECT_EQ(ErrorCode(body), -32000);
  EXPECT_EQ(body.find("items"), std::string::npos);
  EXPECT_EQ(drive.calls.load(), 1);
}

TEST_F(Pipeline, ConcurrentIdenticalCallsRunOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first request blocks in the adapter until released. The 20-second bound keeps a broken
  // handoff from hanging the test.
  drive.gate = [released](const qor::Ctx&) { released.wait_for(std::chrono::seconds(20)); };
  // The owner is held in the adapter until the twin has listed connections, the step right
  // before the cache.
  host.keelhouse.onStep = [&release](const std::string& step, int n) {
    // Releases when the second request lists connections, so the twin arrives while the first call
    // is still running.
    if (step == "connections" && n == 2) release.set_value();
  };
  auto send = [&] {
    return std::async(std::launch::async, [&] {
      MCPHost::Call c;
      c.body = ToolCall("9", "files.drive.files.get", R"({"file_id":"f"})");
      return host.Send(c);
    });
  };
  auto a = send();
  auto b = send();
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_EQ(ra.status(), 200);
  // The twin receives the owner's answer, headers included, and the side-effect steps each ran
  // once.
  EXPECT_EQ(ra.body, rb.body);
  EXPECT_EQ(ra.Header("Content-Type"), rb.Header("Content-Type"));
  for (const char* step : {"preview", "audit", "provider", "outcome"}) {
    EXPECT_EQ(host.log.Count(step), 1u) << step;
  }
  // A minute later the same call touches neither the adapter nor the audit log.
  host.clock.Advance(std::chrono::minutes(1));
  MCPHost::Call c;
  c.body = ToolCall("9", "files.drive.files.get", R"({"file_id":"f"})");
  auto third = host.Send(c);
  EXPECT_EQ(third.body, ra.body);
  for (const char* step : {"preview", "audit", "provider", "outcome", "credential"}) {
    EXPECT_EQ(host.log.Count(step), 1u) << step;
  }
}

TEST_F(Pipeline, FailuresBeforeAndAfterTheAudit) {
  // The credential fails before any audit, so nothing is stored and the same id runs again: two
  // credential steps.
  host.keelhouse.statusOf["credential"] = 500;
  EXPECT_EQ(ErrorCode(Call("1", "files.drive.files.get", "{}")), -32000);
  host.keelhouse.statusOf.clear();
  EXPECT_EQ(ErrorCode(Call("1", "files.drive.files.get", "{}")), 0);  // not stored: runs again
  EXPECT_EQ(host.log.Count("credential"), 2u);

  // A provider failure after the audit is stored. The repeat returns the same text without calling
  // the adapter, giving 2 adapter calls and 2 audits in all.
  drive.failure = domain::MakeProviderError({"rate_limited", 429, "", 1, 0, 0});
  const std::string failed = Call("2", "files.drive.files.get", "{}");
  EXPECT_EQ(ErrorCode(failed), -32000) << failed;
  EXPECT_EQ(Call("2", "files.drive.files.get", "{}"), failed);
  EXPECT_EQ(drive.calls.load(), 2);
  EXPECT_EQ(host.log.Count("audit"), 2u);
}

// Adapters named as the providers whose installation actions keelhouse reviews itself.
class Reviewed : public ::testing::Test {
 protected:
  void SetUp() override {
    Installation clickup;
    clickup.id = "inst-cu";
    clickup.provider = "clickup";
    clickup.tools = {"files.clickup.tasks.list", "files.clickup.tasks.create"};
    clickup.writeTools = {"files.clickup.tasks.create"};
    clickup.accessClass = "write";
    Installation imap;
    imap.id = "inst-mail";
    imap.capability = "outreach";
    imap.provider = "imap_smtp";
    imap.tools = {"outreach.imap.messages.list", "outreach.imap.messages.send"};
    imap.writeTools = {"outreach.imap.messages.send"};
    imap.accessClass = "write";
    host.keelhouse.installations = {{clickup.id, clickup}, {imap.id, imap}};
    host.Start({&clickup_, &imap_});
  }
  std::string Call(std::string_view id, std::string_view tool, std::string_view path) {
    MCPHost::Call c;
    c.body = ToolCall(id, tool, "{}");
    c.path = StrCat("/mcp/installations/", path);
    return host.Send(c).body;
  }
  // The single keelhouse connection takes the capability and provider of the route under test.
  void UseConnection(std::string capability, std::string provider) {
    auto lock = host.keelhouse.Lock();
    host.keelhouse.connection.capability = std::move(capability);
    host.keelhouse.connection.provider = std::move(provider);
  }

  MCPHost host;
  RecordingAdapter clickup_{host.log,
                            "files",
                            "clickup",
                            {Op("files.clickup.tasks.list", "files", "clickup"),
                             Op("files.clickup.tasks.create", "files", "clickup", "write")}};
  RecordingAdapter imap_{host.log,
                         "outreach",
                         "imap_smtp",
                         {Op("outreach.imap.messages.list", "outreach", "imap_smtp"),
                          Op("outreach.imap.messages.send", "outreach", "imap_smtp", "publish")}};
};

// The write runs with no local approval. A second resolve between audit and provider re-checks the
// installation before the adapter.
TEST_F(Reviewed, WriteRunsWithoutApprovalOnInstallationRoutes) {
  UseConnection("files", "clickup");
  const std::string body = Call("1", "files.clickup.tasks.create", "inst-cu");
  EXPECT_EQ(ErrorCode(body), 0) << body;  // a local approval would deny the write
  EXPECT_EQ(host.log.steps(),
            (std::vector<std::string>{"resolve", "connections", "preview", "credential", "audit",
                                      "resolve", "provider", "outcome"}));
  // Audit and outcome writes go under the installation's path, carrying the agent token, the
  // session actor context and the session id.
  for (const auto& r : host.keelhouse.requests()) {
    if (!r.target.ends_with("/audit-events") && !r.target.ends_with("/usage-outcomes")) continue;
    EXPECT_TRUE(
        r.target.starts_with("/internal/v1/workspaces/ws_1/connector-installations/inst-cu/"))
        << r.target;
    EXPECT_EQ(r.Header("X-QOR-Workspace-Token").value_or(""), kAgentToken);
    EXPECT_EQ(Member(r.body, {"actor_context"}), kSessionActor);
    EXPECT_EQ(Member(r.body, {"session_id"}), kSession);
  }
  std::string audit;
  {
    auto lock = host.keelhouse.Lock();
    audit = host.keelhouse.audits.at(0);
  }
  EXPECT_EQ(Member(audit, {"event", "metadata", "installation_id"}), "inst-cu");
  // The reviewed identity adds the installation, agent and session tail to the usual seed.
  EXPECT_EQ(Member(audit, {"event", "invocation_id"}),
            Expected(R"({"connection_id":"conn-1"})", "1", "sess-mcp-1",
                     "files.clickup.tasks.create", joinSeed({"inst-cu", kAgent, kSession, "", ""}))
                .invocationID);
}

TEST_F(Reviewed, ChangedInstallationBeforeTheAdapterIsDenied) {
  UseConnection("files", "clickup");
  // On the second resolve, the one just before the adapter, the write grant is emptied.
  host.keelhouse.onStep = [this](const std::string& step, int n) {
    if (step == "resolve" && n == 2) {
      auto lock = host.keelhouse.Lock();
      host.keelhouse.installations["inst-cu"].writeTools.clear();
    }
  };
  // The re-check denies the call, the adapter never runs, and an outcome is still recorded once.
  const std::string body = Call("1", "files.clickup.tasks.list", "inst-cu");
  EXPECT_EQ(ErrorCode(body), -32003) << body;
  EXPECT_EQ(clickup_.calls.load(), 0);
  EXPECT_EQ(host.log.Count("outcome"), 1u);
}

TEST_F(Reviewed, IMAPSendAdmittedTwice) {
  UseConnection("outreach", "imap_smtp");
  // A 409 from the audit means the send was already admitted, so it is refused before the adapter.
  host.keelhouse.statusOf["audit"] = 409;
  const std::string body = Call("1", "outreach.imap.messages.send", "inst-mail");
  EXPECT_EQ(ReasonCode(body), "smtp_request_already_admitted") << body;
  EXPECT_EQ(imap_.calls.load(), 0);
}

TEST_F(Reviewed, IMAPSendOutcomeUnknown) {
  UseConnection("outreach", "imap_smtp");
  // The send ran but its outcome could not be stored. The answer warns that delivery is unknown,
  // and the repeat replays it without sending again.
  host.keelhouse.statusOf["outcome"] = 500;
  const std::string body = Call("1", "outreach.imap.messages.send", "inst-mail");
  EXPECT_EQ(ReasonCode(body), "smtp_delivery_unknown") << body;
  EXPECT_EQ(Member(body, {"error", "message"}),
            "Delivery may have succeeded; verify before sending again");
  EXPECT_EQ(Call("1", "outreach.imap.messages.send", "inst-mail"), body);
  EXPECT_EQ(imap_.calls.load(), 1);
}

TEST_F(MCPEndpoint, Inspection) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::string actor;
    int status;
    const char* detail;  // problem detail, nullptr for a JSON-RPC answer
  };
  // Only a management actor's ping on the installation inspection path is served. It logs a single
  // "inspect" step and returns an empty result.
  const std::string installation = "/mcp/inspection/installations/inst-1";
  const std::string computers = "/mcp/inspection/computers";
  const std::string call = ToolCall("1", "files.drive.files.get", "{}");
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Tool calls are refused on both inspection paths, and the computers path refuses even a ping.
  // Session actors, GET and non-JSON bodies are refused, each with its own detail.
  const Case cases[] = {
      {"call on installations", "POST", installation, call, kManagementActor, 403,
       "Inspection does not execute tools"},
      {"call on computers", "POST", computers, call, kManagementActor, 403,
       "Inspection does not execute tools"},
      {"ping on computers", "POST", computers, ping, kManagementActor, 403,
       "Inspection does not execute tools"},
      {"session on installations", "POST", installation, ping, kSessionActor, 403,
       "Installation inspection is unavailable"},
      {"session on computers", "POST", computers, ping, kSessionActor, 403,
       "Computer inspection requires management identity"},
      {"GET", "GET", installation, "", kManagementActor, 403,
       "Installation inspection is unavailable"},
      {"not json", "POST", installation, "{", kManagementActor, 400, "Invalid inspection request"},
      {"ping on installations", "POST", installation, ping, kManagementActor, 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the "inspect" count belongs to this case alone.
    host.log.Clear();
    MCPHost::Call m;
    m.method = c.method;
    m.path = c.path;
    m.body = c.body;
    m.actor = c.actor;
    auto r = host.Send(m);
    EXPECT_EQ(r.status(), c.status) << r.body;
    if (c.detail != nullptr) {
      EXPECT_EQ(Member(r.body, {"detail"}), c.detail);
      EXPECT_EQ(host.log.Count("inspect"), 0u);
    } else {
      EXPECT_EQ(r.body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
      EXPECT_EQ(host.log.steps(), std::vector<std::string>{"inspect"});
    }
  }
  MCPHost::Call list;
  list.path = installation;
  list.actor = kManagementActor;
  list.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // tools/list on installation inspection lists the same three tools as the files route.
  EXPECT_EQ(ToolNames(host.Send(list).body).size(), 3u);
}

// The installation id must be one non-empty path segment that does not start with '-'; dots and
// hyphens may appear inside it.
TEST(InspectionPaths, Table) {
  EXPECT_TRUE(installationInspectionPath("/mcp/inspection/installations/a.b-c"));
  EXPECT_FALSE(installationInspectionPath("/mcp/inspection/installations/a/b"));
  EXPECT_FALSE(installationInspectionPath("/mcp/inspection/installations/"));
  EXPECT_FALSE(installationInspectionPath("/mcp/inspection/installations/-a"));
  EXPECT_TRUE(managementMCPInspectionPath("/mcp/inspection/computers"));
  EXPECT_FALSE(managementMCPInspectionPath("/mcp/computers"));
}

}  // namespace
}  // namespace portlatch::gateway
