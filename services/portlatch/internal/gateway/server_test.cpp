/*
 * Tests the portlatch gateway Server from the bearer-token parser up to the relay routes that
 * forward to keelhouse. A fixture starts a scripted local HTTP server, builds an HTTPKeelhouse
 * client against it, wraps a Server in a real listening qor::net::Server, and sends requests
 * through a qor::net::Client. The scripted server answers introspection calls from the token, and
 * every other route from a per-test table that Script fills. The scripted server records every
 * request it receives. Tests check both the gateway's answer and which calls reached upstream, so
 * a refusal that must happen early is shown to have sent nothing.
 */
#include "services/portlatch/internal/gateway/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "libs/net/server.hpp"
#include "libs/testkit/standin_http.hpp"

namespace portlatch::gateway {

// Reaches the middleware directly, so a test can see the request it hands on.
struct ServerTestPeer {
  // Returns the Server's private authenticate middleware wrapped around next. Tests can then drive
  // authentication with a hand-built Request and see exactly what the inner handler receives,
  // without going through routing.
  static qor::net::Handler Authenticate(const Server& s, qor::net::Handler next) {
    return s.authenticate(std::move(next));
  }
};

namespace {

using qor::StrCat;
using qor::testkit::StandinHttp;
using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;

// Actor id that Answer puts in every user actor context. Principal and introspection checks
// compare against it.
constexpr const char* kUser = "0b6e1c1e-2f4a-4c1d-9a3e-5d2b8c7f1a20";

// Builds one manifest entry with the given name, capability and provider, read risk, typed mode,
// an open object schema and a Retry of {1, 0, false}. NewServerChecks varies the name and provider
// independently of the owning adapter to trip the manifest checks.
domain::Operation ServerOp(std::string name, std::string capability = "files",
                           std::string provider = "google_drive") {
  domain::Operation o;
  o.Name = std::move(name);
  o.Capability = std::move(capability);
  o.Provider = std::move(provider);
  o.Risk = "read";
  o.Mode = "typed";
  o.InputSchema = R"({"type":"object"})";
  o.Retry = {1, 0, false};
  return o;
}

// Also implements ActionPreviewer, which NewServer requires of ordinary adapters. It reports
// whatever capability, provider and operations it was built with, and answers Invoke and Preview
// with default-constructed values.
class FakeAdapter : public domain::Adapter, public domain::ActionPreviewer {
 public:
  FakeAdapter(std::string capability, std::string provider, std::vector<domain::Operation> ops)
      : capability_(std::move(capability)), provider_(std::move(provider)), ops_(std::move(ops)) {}
  domain::Capability Capability() const override { return capability_; }
  std::string Provider() const override { return provider_; }
  std::vector<domain::Operation> Operations() const override { return ops_; }
  qor::Result<domain::Result> Invoke(const qor::Ctx&, const domain::Invocation&) const override {
    return domain::Result{};
  }
  qor::Result<domain::ActionPreview> Preview(const domain::Invocation&) const override {
    return domain::ActionPreview{};
  }

 private:
  std::string capability_, provider_;
  std::vector<domain::Operation> ops_;
};

// Implements Adapter without ActionPreviewer. NewServerChecks uses it to show that such an adapter
// is refused with the preview message.
class NoPreviewAdapter final : public domain::Adapter {
 public:
  domain::Capability Capability() const override { return "files"; }
  std::string Provider() const override { return "x"; }
  std::vector<domain::Operation> Operations() const override { return {}; }
  qor::Result<domain::Result> Invoke(const qor::Ctx&, const domain::Invocation&) const override {
    return domain::Result{};
  }
};

// Declares itself a workspace read adapter through WorkspaceReadOnly. NewServerChecks shows
// NewServer refusing it with provider acme and accepting it with provider qor, both under the
// insights capability.
class WorkspaceReader final : public domain::WorkspaceReadAdapter, public domain::ActionPreviewer {
 public:
  WorkspaceReader(std::string capability, std::string provider)
      : capability_(std::move(capability)), provider_(std::move(provider)) {}
  void WorkspaceReadOnly() const override {}
  domain::Capability Capability() const override { return capability_; }
  std::string Provider() const override { return provider_; }
  std::vector<domain::Operation> Operations() const override { return {}; }
  qor::Result<domain::Result> Invoke(const qor::Ctx&, const domain::Invocation&) const override {
    return domain::Result{};
  }
  qor::Result<domain::ActionPreview> Preview(const domain::Invocation&) const override {
    return domain::ActionPreview{};
  }

 private:
  std::string capability_, provider_;
};

// Builds the agent-context introspection body that Answer returns: active, workspace ws_1, role
// member for user actors and agent for any other type. The string closes project_id with a quote
// before extra, so a non-empty extra must start with a comma. For example, ActorJSON("user",
// kUser, "agent-1", "") gives empty session_id and project_id values.
std::string ActorJSON(std::string_view type, std::string_view id, std::string_view agent,
                      std::string_view session, std::string_view project = "",
                      std::string_view extra = "") {
  return StrCat(R"({"active":true,"workspace_id":"ws_1","actor_type":")", type,
                R"(","actor_id":")", id, R"(","role":")",
                type == "user" ? "member" : "agent", R"(","agent_id":")", agent,
                R"(","session_id":")", session, R"(","project_id":")", project, "\"", extra,
                "}");
}

// Reply with the given status, a JSON content type and the body as given. The body is not
// validated, so tests also use it for empty and non-JSON answers.
StandinReply ServerJson(int status, std::string body) {
  StandinReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// keelhouse's runtime-identity and agent-context introspection by token, plus scripted
// answers for the pass-through routes; every request recorded.
class ServerFixture : public ::testing::Test {
 protected:
  // Order matters here. The token file and scripted server must exist before the client is built.
  // Options reads client_, so the client must come first. The listener's body-limit callback reads
  // server_, so server_ must be set before Listen.
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX suffix in place, so dir_ gets the directory it actually created.
    char dir_template[] = "/tmp/portlatch-server-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    // FileSecretSource is pointed at this file, so it must exist before NewHTTPKeelhouse runs.
    std::ofstream(dir_ + "/token") << "service-secret";
    // Every request to the scripted server goes through Answer, so tests change upstream behaviour
    // only through Script.
    keelhouse_.SetHandler([this](const StandinRequest& req) { return Answer(req); });
    ASSERT_TRUE(keelhouse_.Start().has_value());
    auto client = NewHTTPKeelhouse(keelhouse_.base_url(),
                                   std::make_shared<FileSecretSource>(dir_ + "/token"), nullptr);
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);

    // Built only now because Options hands out client_.get(), which is null before the line above.
    ServerOptions options = Options();
    auto server = NewServer(options);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    qor::net::ServerOptions listen;
    // The listener asks the Server itself for each request's body limit. Oversized bodies are then
    // cut off using the same limits the routes expect, as DirectMessages and WorkspaceRelay check
    // with bodies one byte over 2 MiB.
    listen.body_limit_for = [this](const qor::net::Request& r) { return server_->BodyLimitFor(r); };
    auto http = qor::net::Server::Listen(listen, server_->AsHandler());
    ASSERT_TRUE(http.has_value());
    http_ = std::move(*http);
    http_->Start();
    qor::net::ClientOptions copts;
    // Some tests move several mebibytes through the gateway and scripted server in one call.
    copts.timeout = std::chrono::seconds(20);
    auto http_client = qor::net::Client::Create(copts);
    ASSERT_TRUE(http_client.has_value());
    http_client_ = std::move(*http_client);
  }
  // http_ is null when SetUp stopped at an assertion before Listen succeeded, hence the check
  // before Shutdown.
  void TearDown() override {
    if (http_) (void)http_->Shutdown(std::chrono::seconds(1));
    keelhouse_.Stop();
    // Removes the temporary directory together with the token file written in SetUp.
    std::system(("rm -rf " + dir_).c_str());
  }

  // Defaults shared by SetUp and by tests that change one field. The single HTTPKeelhouse client
  // serves every dependency interface, and adapter_ is the only adapter.
  ServerOptions Options() {
    ServerOptions o;
    o.Authenticator = client_.get();
    o.ActorContexts = client_.get();
    o.Installations = client_.get();
    o.Connections = client_.get();
    o.Credentials = client_.get();
    o.Actions = client_.get();
    o.Adapters = {&adapter_};
    return o;
  }

  // Routes on "METHOD target". Runtime-identity introspection depends on the X-QOR-Workspace-Token
  // header: agent-token gives an agent principal, workload-token one without agent_id, boom a 500,
  // and anything else an inactive answer. Agent-context introspection depends on the token field
  // in the JSON body, with 401 for unknown tokens. Every other key is looked up in scripted_, with
  // 404 as the fallback.
  StandinReply Answer(const StandinRequest& req) {
    const std::string key = req.method + " " + req.target;
    if (key == "POST /internal/v1/runtime-identity/introspect") {
      const std::string token(req.Header("X-QOR-Workspace-Token").value_or(""));
      if (token == "agent-token") {
        return ServerJson(
            200, R"({"active":true,"workspace_id":"ws_1","agent_id":"agent-1","token_id":"t"})");
      }
      if (token == "workload-token") {
        return ServerJson(200, R"({"active":true,"workspace_id":"ws_1","token_id":"t"})");
      }
      if (token == "boom") return ServerJson(500, "{}");
      return ServerJson(200, R"({"active":false})");
    }
    if (key == "POST /internal/v1/agent-context/introspect") {
      auto body = qor::json::Parse(req.body);
      // A body that fails to parse, or lacks a string token, becomes an empty token and falls
      // through to the 401 answer like any unknown token.
      const qor::json::Value* token = body ? body->Find("token") : nullptr;
      const std::string t = token && token->is_string() ? token->string_value() : "";
      if (t == "qor_actor_session")
        return ServerJson(200, ActorJSON("user", kUser, "agent-1", "sess-1"));
      if (t == "qor_actor_sessionless")
        return ServerJson(200, ActorJSON("user", kUser, "agent-1", ""));
      if (t == "qor_actor_other")
        return ServerJson(200, ActorJSON("user", kUser, "agent-2", "sess-1"));
      if (t == "qor_actor_project") {
        return ServerJson(200, ActorJSON("user", kUser, "agent-1", "", "proj-1"));
      }
      // Outreach actor with no agent or session. The extra text appends connection_id and
      // tool_scope after project_id.
      if (t == "qor_actor_outreach") {
        return ServerJson(
            200,
            ActorJSON(
                "outreach", "outreach:abcdefghijklmnopqrstuv", "", "", "",
                R"(,"connection_id":"conn-1","tool_scope":["outreach.read","outreach.draft"])"));
      }
      return ServerJson(401, "{}");
    }
    // Script may change scripted_ while Answer serves a request, so both take mu_.
    std::lock_guard lock(mu_);
    auto it = scripted_.find(key);
    return it == scripted_.end() ? ServerJson(404, "{}") : it->second;
  }

  // Adds or overwrites the reply for one "METHOD target" key. Tests re-script the same key between
  // requests to change what upstream answers.
  void Script(const std::string& key, StandinReply reply) {
    std::lock_guard lock(mu_);
    scripted_[key] = std::move(reply);
  }

  // Sends a real HTTP request to the listening gateway. A transport failure is recorded as a test
  // failure and yields an empty response, so later checks fail instead of reading an unset value.
  qor::net::ClientResponse Send(std::string method, std::string target,
                                qor::net::HeaderFields headers = {}, std::string body = "") {
    qor::net::ClientRequest r;
    r.method = std::move(method);
    r.url = StrCat("http://", http_->address(), target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    auto got = http_client_->Do(qor::Ctx::Background(), r);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? std::move(*got) : qor::net::ClientResponse{};
  }

  // Filters the scripted server's recorded requests by exact target. Tests use it to count
  // forwards and to inspect the forwarded body and headers.
  std::vector<StandinRequest> KeelhouseCalls(std::string_view target) {
    std::vector<StandinRequest> out;
    for (auto& r : keelhouse_.requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

  // Builds the exact problem+json body the gateway writes: fields in alphabetical order, a type
  // URL that ends in the code, and a trailing newline. Tests compare whole bodies, so any change
  // in field order or spacing shows up.
  static std::string Problem(int status, std::string_view code, std::string_view detail,
                             std::string_view title) {
    return StrCat(R"({"code":")", code, R"(","detail":")", detail, R"(","status":)", status,
                  R"(,"title":")", title, R"(","type":"https://qor.app/problems/)", code, "\"}\n");
  }

  std::string dir_;
  StandinHttp keelhouse_;
  std::mutex mu_;
  std::map<std::string, StandinReply> scripted_;  // guarded by mu_
  std::unique_ptr<HTTPKeelhouse> client_;
  // Initialized with the fixture, before SetUp runs, because Options takes its address.
  FakeAdapter adapter_{"files", "google_drive", {ServerOp("files.google_drive.list")}};
  // Members are destroyed in reverse order of declaration. server_ therefore goes before adapter_
  // and client_, whose pointers it received through Options.
  std::unique_ptr<Server> server_;
  // Destroyed before server_, whose AsHandler result it serves.
  std::unique_ptr<qor::net::Server> http_;
  std::unique_ptr<qor::net::Client> http_client_;
};

// The scheme is matched without regard to case and split on whitespace that includes UTF-8 U+00A0
// but not a lone 0xA0 byte. Exactly two fields are required. The token limit is 65536 bytes, so
// the 65537-byte case is refused.
TEST(BearerToken, Rule) {
  struct Case {
    std::string value;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bEARER   abc  ", "abc"},
      {"\tBearer\tabc", "abc"},
      {"Bearer\xc2\xa0" "abc", "abc"},  // U+00A0 separates fields
      {"Bearer\xa0" "abc", std::nullopt},  // an invalid byte does not
      {"Bearer", std::nullopt},
      {"Bearer a b", std::nullopt},
      {"Basic abc", std::nullopt},
      {"", std::nullopt},
      {"Bearer " + std::string(65536, 'a'), std::string(65536, 'a')},
      {"Bearer " + std::string(65537, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    // Only the first 40 bytes go into the trace, so the 64 KiB cases stay readable.
    SCOPED_TRACE(c.value.substr(0, 40));
    EXPECT_EQ(bearerToken(c.value), c.token);
  }
}

// Only a JSON-RPC 2.0 notifications/initialized request without an id turns an empty, {} or null
// upstream answer into 202 with no body. A different answer, any id including null, another
// version or another method passes the answer through with 200.
TEST(WritePlatformMCPResponse, Answers) {
  const std::string ready = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    int status;
  };
  const Case cases[] = {
      {"ready, empty answer", ready, "", 202},
      {"ready, empty object", ready, "{}", 202},
      {"ready, null answer", ready, "null", 202},
      {"ready, error answer", ready, R"({"error":null})", 200},
      {"ready, array answer", ready, "[]", 200},
      {"with id", R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", "{}", 200},
      {"with null id", R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})",
       "{}", 200},
      {"other version", R"({"jsonrpc":"1.0","method":"notifications/initialized"})", "{}", 200},
      {"other method", R"({"jsonrpc":"2.0","method":"tools/list"})", "{}", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = writePlatformMCPResponse(c.input, c.output);
    EXPECT_EQ(r.status, c.status);
    // 202 answers carry no body. 200 answers echo the upstream text unchanged with a JSON content
    // type.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.output);
      EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "application/json");
    } else {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST_F(ServerFixture, NewServerChecks) {
  // Copies the defaults, applies one change and builds a fresh Server. Each result is checked and
  // then discarded, never served.
  auto with = [&](auto change) {
    ServerOptions o = Options();
    change(o);
    return NewServer(o);
  };
  // 2 << 20 is 2097152, the default limit. 33554432 (32 MiB) is accepted, and one byte more or -1
  // is refused.
  EXPECT_EQ(server_->maxRequestBytes(), 2 << 20);
  EXPECT_EQ(with([](ServerOptions& o) { o.MaxRequestBytes = 33554432; })
                .value()
                ->maxRequestBytes(),
            33554432);
  for (std::int64_t bad : {std::int64_t{33554433}, std::int64_t{-1}}) {
    EXPECT_EQ(with([&](ServerOptions& o) { o.MaxRequestBytes = bad; }).error().Message(),
              "MCP request body limit is invalid");
  }
  // Clearing one dependency gives a message that names all four required ones.
  EXPECT_EQ(with([](ServerOptions& o) { o.Credentials = nullptr; }).error().Message(),
            "workload auth, connection catalog, credential resolver, and action control are "
            "required");
  EXPECT_EQ(with([](ServerOptions& o) { o.Adapters.clear(); }).error().Message(),
            "at least one provider adapter is required");

  // Same operation name and capability as adapter_ under a different provider is still a
  // duplicate. The case below with capability ads is accepted, so the provider does not separate
  // two operations with the same name and capability.
  FakeAdapter same("files", "other_drive",
                   {ServerOp("files.google_drive.list", "files", "other_drive")});
  EXPECT_EQ(with([&](ServerOptions& o) { o.Adapters.push_back(&same); }).error().Message(),
            "duplicate provider operation");
  FakeAdapter other_capability("ads", "google_drive",
                               {ServerOp("files.google_drive.list", "ads", "google_drive")});
  EXPECT_TRUE(with([&](ServerOptions& o) { o.Adapters.push_back(&other_capability); }));
  // The operation's provider box differs from its adapter's provider dropbox, so the manifest is
  // refused.
  FakeAdapter foreign("files", "dropbox", {ServerOp("files.dropbox.list", "files", "box")});
  EXPECT_EQ(with([&](ServerOptions& o) { o.Adapters = {&foreign}; }).error().Message(),
            "provider adapter returned an invalid operation manifest");
  // A name containing a space is refused with the same manifest message.
  FakeAdapter invalid("files", "dropbox", {ServerOp("bad name", "files", "dropbox")});
  EXPECT_EQ(with([&](ServerOptions& o) { o.Adapters = {&invalid}; }).error().Message(),
            "provider adapter returned an invalid operation manifest");
  WorkspaceReader reader("insights", "acme");
  EXPECT_EQ(with([&](ServerOptions& o) { o.Adapters = {&reader}; }).error().Message(),
            "workspace read adapter is restricted to QOR insights");
  WorkspaceReader qor_reader("insights", "qor");
  EXPECT_TRUE(with([&](ServerOptions& o) { o.Adapters = {&qor_reader}; }));
  // An adapter with no operations replaces adapter_ and is accepted, leaving the Server with zero
  // operations.
  FakeAdapter empty("files", "dropbox", {});
  auto accepted = with([&](ServerOptions& o) { o.Adapters = {&empty}; });
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE((*accepted)->operations().empty());
  // Capability mail is refused as an invalid adapter even though it lists no operations.
  FakeAdapter unknown_capability("mail", "x", {});
  EXPECT_EQ(with([&](ServerOptions& o) { o.Adapters = {&unknown_capability}; }).error().Message(),
            "invalid provider adapter");
  NoPreviewAdapter no_preview;
  EXPECT_EQ(with([&](ServerOptions& o) { o.Adapters = {&no_preview}; }).error().Message(),
            "provider adapter does not validate action previews");
}

// No case sends credentials. request_count staying at zero afterwards shows that every refusal
// happens before any upstream call. A query string is refused on /healthz and makes /mcp/commerce
// unknown, and a trailing slash also makes a path unknown.
TEST_F(ServerFixture, PreFilter) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* code;  // nullptr: no problem body checked
    const char* allow;
  };
  const Case cases[] = {
      {"GET", "/mcp/commerce?x=1", 404, "not_found", nullptr},
      {"GET", "/healthz?x", 400, "query_not_allowed", nullptr},
      {"HEAD", "/healthz", 405, nullptr, "GET"},
      {"POST", "/readyz", 405, "method_not_allowed", "GET"},
      {"PUT", "/mcp/installations/abc", 405, "method_not_allowed", "POST"},
      {"GET", "/runtime/actor-context/introspect", 405, "method_not_allowed", "POST"},
      {"POST", "/runtime/managed-state/other", 404, "not_found", nullptr},
      {"POST", "/mcp/installations/a/b", 404, "not_found", nullptr},
      {"POST", "/runtime/agent-channels", 404, "not_found", nullptr},
      {"DELETE", "/runtime/agent-channels/x/y", 404, "not_found", nullptr},
      {"GET", "/healthz/", 404, "not_found", nullptr},
      {"GET", "/nowhere", 404, "not_found", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StrCat(c.method, " ", c.target));
    auto r = Send(c.method, c.target);
    EXPECT_EQ(r.status(), c.status);
    // HEAD on /healthz gets 405 with Allow but no problem body to check.
    if (c.code != nullptr) {
      EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/problem+json");
      EXPECT_NE(r.body.find(StrCat(R"("code":")", c.code, "\"")), std::string::npos) << r.body;
    }
    if (c.allow != nullptr) {
      EXPECT_EQ(r.Header("Allow").value_or(""), c.allow);
    }
    // Every pre-filter answer carries the nosniff and no-store headers, whatever its status.
    EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(r.Header("Cache-Control").value_or(""), "no-store");
  }
  EXPECT_EQ(keelhouse_.request_count(), 0u);

  auto unknown = Send("GET", "/nowhere");
  EXPECT_EQ(unknown.body, Problem(404, "not_found", "Unknown endpoint", "Not Found"));

  // Health needs no upstream call and answers a fixed JSON body with a newline.
  auto health = Send("GET", "/healthz");
  EXPECT_EQ(health.status(), 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.Header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(health.Header("Content-Type").value_or(""), "application/json");

  // Passes the pre-filter, refused by the router with its plain answer.
  auto dm = Send("GET", "/mcp/dm");
  // This 405 comes from the router, so it is text/plain rather than a problem body, but it still
  // carries Allow and no-store.
  EXPECT_EQ(dm.status(), 405);
  EXPECT_EQ(dm.Header("Allow").value_or(""), "POST");
  EXPECT_EQ(dm.Header("Content-Type").value_or("").rfind("text/plain", 0), 0u);
  EXPECT_EQ(dm.Header("Cache-Control").value_or(""), "no-store");
}

// Nothing is scripted for the upstream healthz at first, so the 404 from Answer makes readiness
// 503. Once a 204 is scripted, the same request reports ready.
TEST_F(ServerFixture, Readiness) {
  auto down = Send("GET", "/readyz");
  EXPECT_EQ(down.status(), 503);
  EXPECT_EQ(down.body, Problem(503, "dependency_unavailable", "Connector keelhouse is not ready",
                               "Service Unavailable"));
  Script("GET /internal/v1/runtime-identity/healthz", StandinReply::Text(204, ""));
  auto up = Send("GET", "/readyz");
  EXPECT_EQ(up.status(), 200);
  EXPECT_EQ(up.body, "{\"status\":\"ready\"}\n");
}

// What the wrapped handler saw.
struct Seen {
  bool called = false;
  domain::Principal principal;
  // Whatever authentication placed in the request context under kAuthMaterialKey,
  // default-constructed when absent.
  authMaterial auth;
  std::vector<qor::net::Headers::Field> headers;
};

// Calls the middleware directly so that the path alone selects the rules. agent-token without an
// actor context, or with a sessionless one, is refused except under /mcp/inspection.
// workload-token with no actor header passes.
TEST_F(ServerFixture, Authentication) {
  Seen seen;
  auto wrapped = ServerTestPeer::Authenticate(*server_, [&](qor::net::Request& req) {
    seen.called = true;
    if (auto* p = req.ctx.Value(kPrincipalKey)) seen.principal = *p;
    if (auto* a = req.ctx.Value(kAuthMaterialKey)) seen.auth = *a;
    seen.headers = req.headers.fields();
    return qor::net::Response::Text(200, "ok");
  });
  struct Case {
    const char* name;
    const char* path;
    const char* authorization;
    const char* actor;  // nullptr: no header
    const char* detail;  // nullptr: reaches the handler
  };
  const std::string long_token = StrCat("Bearer ", std::string(65537, 'a'));
  const Case cases[] = {
      {"lower-case scheme", "/mcp/installations/x", "bearer agent-token", "qor_actor_session",
       nullptr},
      {"scheme alone", "/mcp/installations/x", "Bearer", nullptr,
       "Invalid workspace workload identity"},
      {"three fields", "/mcp/installations/x", "Bearer agent-token x", nullptr,
       "Invalid workspace workload identity"},
      {"token too long", "/mcp/installations/x", long_token.c_str(), nullptr,
       "Invalid workspace workload identity"},
      {"keelhouse fails", "/mcp/installations/x", "Bearer boom", nullptr,
       "Invalid workspace workload identity"},
      {"inactive", "/mcp/installations/x", "Bearer nobody", nullptr,
       "Invalid workspace workload identity"},
      {"agent without actor", "/mcp/installations/x", "Bearer agent-token", nullptr,
       "An authenticated agent session is required"},
      {"agent without actor on inspection", "/mcp/inspection/computers", "Bearer agent-token",
       nullptr, nullptr},
      {"another agent's actor", "/mcp/installations/x", "Bearer agent-token", "qor_actor_other",
       "Invalid actor context"},
      {"refused actor", "/mcp/installations/x", "Bearer agent-token", "qor_actor_unknown",
       "Invalid actor context"},
      {"outreach actor for an agent", "/mcp/installations/x", "Bearer agent-token",
       "qor_actor_outreach", "Invalid actor context"},
      {"sessionless actor", "/mcp/installations/x", "Bearer agent-token", "qor_actor_sessionless",
       "Invalid agent session scope"},
      {"sessionless actor on inspection", "/mcp/inspection/installations/i-1",
       "Bearer agent-token", "qor_actor_sessionless", nullptr},
      {"workload without agent", "/mcp/installations/x", "Bearer workload-token", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset so called reflects only the current case.
    seen = Seen{};
    qor::net::Request req;
    req.method = "POST";
    req.path = c.path;
    req.headers.Add("Authorization", c.authorization);
    if (c.actor != nullptr) req.headers.Add("X-QOR-Actor-Context", c.actor);
    // Refused cases must not reach the inner handler, and all of them answer 401 under the
    // unauthenticated code.
    auto r = wrapped(req);
    if (c.detail == nullptr) {
      EXPECT_TRUE(seen.called);
      EXPECT_EQ(r.status, 200);
    } else {
      EXPECT_FALSE(seen.called);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, Problem(401, "unauthenticated", c.detail, "Unauthorized"));
    }
  }

  // The default workload principal, and the stripped header set.
  seen = Seen{};
  qor::net::Request req;
  req.method = "POST";
  req.path = "/mcp/inspection/computers";
  // Mcp-Session-Id and MCP-Session-Id are the same header in two spellings, and only the first
  // value survives. Authorization, Last-Event-ID, Cookie and X-Forwarded-For are dropped, and the
  // rest keep their order.
  for (auto [name, value] : std::vector<std::pair<const char*, const char*>>{
           {"Authorization", "Bearer agent-token"},
           {"Content-Type", "application/json"},
           {"Accept", "application/json"},
           {"MCP-Protocol-Version", "2025-06-18"},
           {"Mcp-Session-Id", "first"},
           {"MCP-Session-Id", "second"},
           {"Last-Event-ID", ""},
           {"Cookie", "c=1"},
           {"X-Forwarded-For", "1.2.3.4"}}) {
    req.headers.Add(name, value);
  }
  ASSERT_EQ(wrapped(req).status, 200);
  // agent-token with no actor context on an inspection path gives a principal with the fixed
  // workspace_agent type and id, and an empty actor context in the auth material.
  EXPECT_EQ(seen.principal.WorkspaceID, "ws_1");
  EXPECT_EQ(seen.principal.AgentID, "agent-1");
  EXPECT_EQ(seen.principal.ActorType, "workspace_agent");
  EXPECT_EQ(seen.principal.ActorID, "workspace-agent");
  EXPECT_EQ(seen.principal.Role, "agent");
  EXPECT_EQ(seen.auth.projectedToken, "agent-token");
  EXPECT_EQ(seen.auth.actorContext, "");
  std::vector<std::string> names;
  for (const auto& f : seen.headers) names.push_back(StrCat(f.name, "=", f.value));
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type=application/json",
                                             "Accept=application/json",
                                             "MCP-Protocol-Version=2025-06-18",
                                             "MCP-Session-Id=first"}));

  seen = Seen{};
  // The request keeps its earlier headers and gains an actor context. It also moves off the
  // inspection path, so the principal now comes from the resolved user actor.
  req.headers.Add("X-QOR-Actor-Context", "qor_actor_session");
  req.path = "/mcp/installations/x";
  ASSERT_EQ(wrapped(req).status, 200);
  EXPECT_EQ(seen.principal.SessionID, "sess-1");
  EXPECT_EQ(seen.principal.ActorType, "user");
  EXPECT_EQ(seen.principal.ActorID, kUser);
  EXPECT_EQ(seen.auth.actorContext, "qor_actor_session");
}

// The body must be a single JSON object holding only actorContext, a token with the qor_actor_
// prefix and no spaces, within 8 KiB. The 8200 padding spaces push the body past 8192 bytes. Shape
// errors give 400, and refused contexts give 401, with the same code and the same generic detail.
TEST_F(ServerFixture, ActorContextIntrospection) {
  // Sends agent-token as the bearer. The optional actor header shows that this route expects the
  // context in the body only.
  auto introspect = [&](std::string body, const char* actor_header = nullptr) {
    qor::net::HeaderFields h = {{"Authorization", "Bearer agent-token"},
                                {"Content-Type", "application/json"}};
    if (actor_header != nullptr) h.push_back({"X-QOR-Actor-Context", actor_header});
    return Send("POST", "/runtime/actor-context/introspect", h, std::move(body));
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"extra field", R"({"actorContext":"qor_actor_session","x":1})", 400,
       "actor_context_invalid"},
      {"token with a space", R"({"actorContext":"qor_actor_a b"})", 400, "actor_context_invalid"},
      {"wrong prefix", R"({"actorContext":"actor_session"})", 400, "actor_context_invalid"},
      {"second value", R"({"actorContext":"qor_actor_session"} {})", 400, "actor_context_invalid"},
      {"over 8 KiB", StrCat(R"({"actorContext":"qor_actor_session")", std::string(8200, ' '), "}"),
       400, "actor_context_invalid"},
      {"outreach actor", R"({"actorContext":"qor_actor_outreach"})", 401, "actor_context_invalid"},
      {"project without session", R"({"actorContext":"qor_actor_project"})", 401,
       "actor_context_invalid"},
      {"other agent", R"({"actorContext":"qor_actor_other"})", 401, "actor_context_invalid"},
      {"refused", R"({"actorContext":"qor_actor_unknown"})", 401, "actor_context_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = introspect(c.body);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_NE(r.body.find(StrCat(R"("code":")", c.code, "\"")), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("The actor context is invalid"), std::string::npos);
  }
  // The output lists fields in sorted order, and channelId and projectId are empty because Answer
  // supplies no channel or project for this token.
  auto ok = introspect(R"({"actorContext":"qor_actor_session"})");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body, StrCat(R"({"actorId":")", kUser,
                            R"(","actorType":"user","agentId":"agent-1","channelId":"",)"
                            R"("projectId":"","sessionId":"sess-1","workspaceId":"ws_1"})",
                            "\n"));
  // A sessionless context is accepted here, while the project context without a session was
  // refused above.
  auto sessionless = introspect(R"({"actorContext":"qor_actor_sessionless"})");
  EXPECT_EQ(sessionless.status(), 200);
  // With the header also present, the request is refused as an invalid workload identity.
  auto with_header = introspect(R"({"actorContext":"qor_actor_session"})", "qor_actor_session");
  EXPECT_EQ(with_header.status(), 401);
  EXPECT_EQ(with_header.body, Problem(401, "unauthenticated", "Invalid workspace workload identity",
                                      "Unauthorized"));
}

// The actor context must come from the header, and the bearer must carry an agent. Both refusals
// happen before anything is forwarded, which the empty call list confirms.
TEST_F(ServerFixture, DirectMessages) {
  const qor::net::HeaderFields agent = {{"Authorization", "Bearer agent-token"},
                                        {"X-QOR-Actor-Context", "qor_actor_session"},
                                        {"Content-Type", "application/json"}};
  auto no_actor = Send("POST", "/mcp/dm", {{"Authorization", "Bearer agent-token"}}, "{}");
  EXPECT_EQ(no_actor.status(), 401);
  EXPECT_EQ(no_actor.body,
            Problem(401, "unauthenticated", "Agent identity required", "Unauthorized"));
  auto no_agent = Send("POST", "/mcp/dm",
                       {{"Authorization", "Bearer workload-token"}, {"X-QOR-Actor-Context", "a"}},
                       "{}");
  EXPECT_EQ(no_agent.body,
            Problem(401, "unauthenticated", "Invalid workload identity", "Unauthorized"));
  EXPECT_TRUE(KeelhouseCalls("/internal/v1/agent-dm/mcp").empty());

  Script("POST /internal/v1/agent-dm/mcp",
         ServerJson(200, R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  // Bytes after the first JSON value are dropped. The forwarded body wraps that value with the
  // actor context, and the bearer token travels as X-QOR-Workspace-Token.
  auto ok = Send("POST", "/mcp/dm", agent, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"} trailing)");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  auto sent = KeelhouseCalls("/internal/v1/agent-dm/mcp");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"actorContext":"qor_actor_session","request":{"jsonrpc":"2.0","id":1,"method":"tools/list"}})");
  EXPECT_EQ(sent[0].Header("X-QOR-Workspace-Token").value_or(""), "agent-token");

  // Under the 2 MiB read limit, over the 1 MiB envelope limit: nothing is sent.
  const std::string big = StrCat(R"({"jsonrpc":"2.0","id":2,"params":")",
                                 std::string(1536 << 10, 'a'), "\"}");
  auto too_big = Send("POST", "/mcp/dm", agent, big);
  EXPECT_EQ(too_big.status(), 403);
  EXPECT_EQ(too_big.body,
            Problem(403, "forbidden", "DM access denied or unavailable", "Forbidden"));
  EXPECT_EQ(KeelhouseCalls("/internal/v1/agent-dm/mcp").size(), 1u);

  // (2 << 20) + 1 is 2097153 bytes, one past the read limit, which gives 400 rather than the
  // envelope's 403.
  auto over = Send("POST", "/mcp/dm", agent, std::string((2 << 20) + 1, ' '));
  EXPECT_EQ(over.body, Problem(400, "invalid_request", "Invalid DM request", "Bad Request"));
  auto malformed = Send("POST", "/mcp/dm", agent, "{");
  EXPECT_EQ(malformed.status(), 400);

  // Each upstream failure status becomes the same 403, and the upstream detail text is not copied
  // into the answer.
  for (int status : {401, 403, 409, 500}) {
    Script("POST /internal/v1/agent-dm/mcp", ServerJson(status, R"({"detail":"secret"})"));
    auto refused = Send("POST", "/mcp/dm", agent, "{}");
    EXPECT_EQ(refused.status(), 403) << status;
    EXPECT_EQ(refused.body.find("secret"), std::string::npos);
  }
}

// Exercises the same initialized-notification rule as WritePlatformMCPResponse through the
// computers route. It also shows that this route answers a missing actor with 403 rather than the
// 401 of /mcp/dm.
TEST_F(ServerFixture, Computers) {
  const qor::net::HeaderFields agent = {{"Authorization", "Bearer agent-token"},
                                        {"X-QOR-Actor-Context", "qor_actor_session"}};
  Script("POST /internal/v1/computers/mcp", ServerJson(200, "{}"));
  auto ready = Send("POST", "/mcp/computers", agent,
                    R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(ready.status(), 202);
  EXPECT_TRUE(ready.body.empty());
  auto with_id = Send("POST", "/mcp/computers", agent,
                      R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})");
  EXPECT_EQ(with_id.status(), 200);
  EXPECT_EQ(with_id.body, "{}");
  Script("POST /internal/v1/computers/mcp",
         ServerJson(200,
                    R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Unsupported method"}})"));
  auto error = Send("POST", "/mcp/computers", agent,
                    R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(error.status(), 200);

  auto no_actor =
      Send("POST", "/mcp/computers", {{"Authorization", "Bearer workload-token"}}, "{}");
  EXPECT_EQ(no_actor.body,
            Problem(403, "forbidden", "Agent session required", "Forbidden"));
  // An upstream 500 becomes a 403 with this route's own code, computer_access_denied.
  Script("POST /internal/v1/computers/mcp", ServerJson(500, "{}"));
  auto failed = Send("POST", "/mcp/computers", agent, "{}");
  EXPECT_EQ(failed.body, Problem(403, "computer_access_denied",
                                 "Computer access denied or unavailable", "Forbidden"));
  // A body that is not JSON is refused with 400.
  auto invalid = Send("POST", "/mcp/computers", agent, "nope");
  EXPECT_EQ(invalid.body,
            Problem(400, "invalid_request", "Invalid computer request", "Bad Request"));
}

// A missing bearer and a workload token without an agent are refused separately. Unlike the MCP
// relays, a trailing second JSON value is refused here rather than dropped. The authorization body
// of 16 << 10 spaces plus braces, 16386 bytes, is over its limit.
TEST_F(ServerFixture, RuntimeRoutes) {
  const qor::net::HeaderFields agent = {{"Authorization", "Bearer agent-token"}};
  auto no_bearer = Send("POST", "/runtime/managed-state/watch", {}, "{}");
  EXPECT_EQ(no_bearer.body,
            Problem(401, "unauthenticated", "Runtime identity required", "Unauthorized"));
  auto no_agent = Send("POST", "/runtime/automations/authorization",
                       {{"Authorization", "Bearer workload-token"}}, "{}");
  EXPECT_EQ(no_agent.body,
            Problem(401, "unauthenticated", "Invalid runtime identity", "Unauthorized"));
  auto trailing = Send("POST", "/runtime/managed-state/watch", agent, "{} {}");
  EXPECT_EQ(trailing.body, Problem(400, "invalid_request", "Invalid managed state request",
                                   "Bad Request"));
  auto over = Send("POST", "/runtime/automations/authorization", agent,
                   StrCat("{", std::string(16 << 10, ' '), "}"));
  EXPECT_EQ(over.body, Problem(400, "invalid_request", "Invalid authorization request",
                               "Bad Request"));

  Script("POST /internal/v1/runtime/managed-state/watch", ServerJson(200, R"( { "a" : "<b>" } )"));
  auto watched = Send("POST", "/runtime/managed-state/watch", agent, R"({"cursor":1})");
  EXPECT_EQ(watched.status(), 200);
  EXPECT_EQ(watched.body, "{\"a\":\"\\u003cb\\u003e\"}\n");
  EXPECT_EQ(watched.Header("Cache-Control").value_or(""), "no-store");
  auto sent = KeelhouseCalls("/internal/v1/runtime/managed-state/watch");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"cursor":1})");
  EXPECT_EQ(sent[0].Header("X-QOR-Workspace-Token").value_or(""), "agent-token");

  // An empty upstream body is answered as the JSON literal null.
  Script("POST /internal/v1/runtime/managed-state/snapshot", ServerJson(200, ""));
  auto empty = Send("POST", "/runtime/managed-state/snapshot", agent, "{}");
  EXPECT_EQ(empty.body, "null\n");

  // Beyond the 2 MiB of the other operations (the client's own tests take it to 90 MiB).
  const std::string attachment =
      StrCat(R"({"file":{},"contentBase64":")", std::string(3 << 20, 'A'), "\"}");
  Script("POST /internal/v1/runtime/managed-state/attachment", ServerJson(200, attachment));
  auto big = Send("POST", "/runtime/managed-state/attachment", agent, "{}");
  EXPECT_EQ(big.status(), 200);
  // The 3 MiB attachment answer passes through, one byte longer because of the added newline.
  EXPECT_EQ(big.body.size(), attachment.size() + 1);
  // A 2 MiB string plus its two quotes, 2097154 bytes, is over the snapshot answer limit and
  // becomes a 403.
  Script("POST /internal/v1/runtime/managed-state/snapshot",
         ServerJson(200, StrCat("\"", std::string(2 << 20, 'a'), "\"")));
  auto snapshot = Send("POST", "/runtime/managed-state/snapshot", agent, "{}");
  EXPECT_EQ(snapshot.body, Problem(403, "authorization_failed",
                                   "Managed state denied or unavailable", "Forbidden"));
  // A 16 KiB string plus its quotes is over the automation answer limit and gives the same kind of
  // 403.
  Script("POST /internal/v1/automations/authorization",
         ServerJson(200, StrCat("\"", std::string(16 << 10, 'a'), "\"")));
  auto automation = Send("POST", "/runtime/automations/authorization", agent, "{}");
  EXPECT_EQ(automation.body, Problem(403, "authorization_failed",
                                     "Automation authorization denied or unavailable",
                                     "Forbidden"));
}

// Uses a lower-case scheme to show it is accepted. The three-field bearer gets the same message as
// a missing actor, and the workload token gets its own message.
TEST_F(ServerFixture, WorkspaceRelay) {
  const qor::net::HeaderFields agent = {{"Authorization", "bearer agent-token"},
                                        {"X-QOR-Actor-Context", "qor_actor_session"}};
  auto no_actor = Send("POST", "/mcp/workspace", {{"Authorization", "Bearer agent-token"}}, "{}");
  EXPECT_EQ(no_actor.body,
            Problem(401, "unauthenticated", "Agent identity required", "Unauthorized"));
  auto three = Send("POST", "/mcp/workspace",
                    {{"Authorization", "Bearer a b"}, {"X-QOR-Actor-Context", "x"}}, "{}");
  EXPECT_EQ(three.body, Problem(401, "unauthenticated", "Agent identity required", "Unauthorized"));
  auto no_agent = Send("POST", "/mcp/workspace",
                       {{"Authorization", "Bearer workload-token"}, {"X-QOR-Actor-Context", "x"}},
                       "{}");
  EXPECT_EQ(no_agent.body,
            Problem(401, "unauthenticated", "Invalid workload identity", "Unauthorized"));

  Script("POST /internal/v1/workspace/mcp", StandinReply::Text(202, ""));
  auto ready = Send("POST", "/mcp/workspace", agent,
                    R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(ready.status(), 202);
  Script(
      "POST /internal/v1/workspace/mcp",
      ServerJson(
          200, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"));
  // The trailing {"x":1} is dropped. This forward is the second recorded call, after the
  // initialized notification.
  auto answered = Send("POST", "/mcp/workspace", agent, R"({"jsonrpc":"2.0","id":3} {"x":1})");
  EXPECT_EQ(answered.status(), 200);
  EXPECT_EQ(answered.body,
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})");
  auto sent = KeelhouseCalls("/internal/v1/workspace/mcp");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, R"({"actorContext":"qor_actor_session","request":{"jsonrpc":"2.0","id":3}})");

  // (8 << 20) plus two quotes is one byte past the 8 MiB answer limit. The next script, at 8 MiB
  // minus 2 plus quotes, lands exactly on the limit and passes.
  Script("POST /internal/v1/workspace/mcp",
         ServerJson(200, StrCat("\"", std::string(8 << 20, 'a'), "\"")));
  auto over_answer = Send("POST", "/mcp/workspace", agent, "{}");
  EXPECT_EQ(over_answer.body, Problem(403, "forbidden", "Workspace access denied or unavailable",
                                      "Forbidden"));
  Script("POST /internal/v1/workspace/mcp",
         ServerJson(200, StrCat("\"", std::string((8 << 20) - 2, 'a'), "\"")));
  EXPECT_EQ(Send("POST", "/mcp/workspace", agent, "{}").status(), 200);

  // The envelope, read-limit and empty-body refusals below must add no upstream calls.
  const std::size_t before = KeelhouseCalls("/internal/v1/workspace/mcp").size();
  // A 1.5 MiB JSON string is under the read limit but over the envelope limit, so it gives 403
  // rather than 400.
  auto envelope = Send("POST", "/mcp/workspace", agent,
                       StrCat("\"", std::string(1536 << 10, 'a'), "\""));
  EXPECT_EQ(envelope.status(), 403);
  auto over = Send("POST", "/mcp/workspace", agent, std::string((2 << 20) + 1, ' '));
  EXPECT_EQ(over.body,
            Problem(400, "invalid_request", "Invalid workspace request", "Bad Request"));
  auto empty = Send("POST", "/mcp/workspace", agent, "");
  EXPECT_EQ(empty.status(), 400);
  EXPECT_EQ(KeelhouseCalls("/internal/v1/workspace/mcp").size(), before);

  // Each upstream failure status is reported as the same 403.
  for (int status : {401, 403, 500}) {
    Script("POST /internal/v1/workspace/mcp", ServerJson(status, "{}"));
    EXPECT_EQ(Send("POST", "/mcp/workspace", agent, "{}").status(), 403) << status;
  }
}

// ActorContexts is replaced by a resolver that implements only ResolveActorContext, and NewServer
// still accepts it. Each pass-through route then answers 503 with its own unavailable detail, even
// though this resolver refuses every actor context.
TEST_F(ServerFixture, ProxyOperationsMissing) {
  // A resolver without the pass-through operations.
  struct OnlyActors final : ActorContextResolver {
    qor::Result<ActorIdentity> ResolveActorContext(const qor::Ctx&, std::string_view,
                                                   std::string_view) override {
      // Refuses every actor context with an unauthenticated error.
      return qor::Fail(qor::ErrorKind::kUnauthenticated, "no");
    }
  } only;
  ServerOptions o = Options();
  o.ActorContexts = &only;
  auto server = NewServer(o);
  ASSERT_TRUE(server.has_value());
  const qor::net::HeaderFields agent = {{"Authorization", "Bearer agent-token"},
                                        {"X-QOR-Actor-Context", "qor_actor_session"}};
  struct Case {
    const char* path;
    const char* code;
    const char* detail;
  };
  const Case cases[] = {
      {"/mcp/dm", "unavailable", "DM unavailable"},
      {"/mcp/workspace", "unavailable", "Workspace tools unavailable"},
      {"/runtime/managed-state/watch", "unavailable", "Managed state unavailable"},
      {"/runtime/automations/authorization", "unavailable",
       "Automation authorization unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    qor::net::Request req;
    req.method = "POST";
    req.path = c.path;
    // ServeHTTP is called directly, without the listener, so path, target and body are set by
    // hand.
    req.target = c.path;
    req.body = "{}";
    for (const auto& h : agent) req.headers.Add(h.name, h.value);
    auto r = (*server)->ServeHTTP(req);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, Problem(503, c.code, c.detail, "Service Unavailable"));
  }
}

}  // namespace
}  // namespace portlatch::gateway
