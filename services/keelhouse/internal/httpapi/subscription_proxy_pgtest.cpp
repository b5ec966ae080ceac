// The subscription proxy routes over the real store and collaboration model, with the two
// proxies' stand-ins and, for connect, the pinned agent's local runtime (the runtime stand-in
// started through the keelhouse program's sandbox mode, with its skiffmate) reached through
// the agent proxy.
#include <filesystem>
#include <fstream>
#include <set>

#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/agentruntimeplane/postgres.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"
#include "services/keelhouse/internal/nativehost/agents.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"
#include "tools/standins/subproxy/testing.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;
namespace fs = std::filesystem;
using qor::json::Value;
using qor::subproxy::Shape;
using qor::subproxy::testing::SubproxyServer;

// The admin and inference key pairs are given both to the SubproxyServer instances below and to
// the server config, so the keelhouse side and each test proxy hold the same values;
// ClaudeProviderChoice checks that the admin key never reaches the runtime while the inference key
// appears in the provider body.
const std::string kClaudeAdmin = "claude-admin-key-0123456789";
const std::string kClaudeAPI = "claude-inference-key-0123456789";
const std::string kCodexAdmin = "codex-admin-key-0123456789";
const std::string kCodexAPI = "codex-inference-key-0123456789";
// A key of 32 'k' characters, passed both to LocalRuntimeBundle and as the agent proxy's only key.
const std::string kKey(32, 'k');

// The test's view of a route family: path is the segment after the agent in the route, slug
// appears in error slugs and audit actions (agent.<slug>_sub_proxy.*), and title is used in the
// unavailable and no-models texts. The login titles use "Codex" for the codex family instead (see
// the word lambda in OAuthAndProxyFailures).
struct Family {
  const char* path;
  const char* slug;  // "claude" or "codex"
  const char* title;  // the proxy's name in titles
};
const Family kClaude{"claude-sub-proxy", "claude", "Claude"};
const Family kCodex{"codex-sub-proxy", "codex", "ChatGPT"};

// Fixture over CollabTest that owns both test proxies, two workspaces, three agents and a native
// host whose runtimes are reached through an agent proxy; subclasses flip with_settings_ or
// shared_ in their constructors so ConfigureSettings sees the flag.
class SubProxyTest : public CollabTest {
 protected:
  // Both test proxies are started and the rows created even when with_settings_ is false, so the
  // unconfigured fixture differs only in the missing settings.
  void ConfigureSettings(Config& cfg) override {
    ASSERT_TRUE(claude_.Start());
    ASSERT_TRUE(codex_.Start());
    // Workspace names carry the process id so each process gets its own rows; ann owns both, which
    // makes the other-workspace cases test the pin rather than ann's rights.
    ws_ = Workspace("ann", "subproxy-" + std::to_string(::getpid()));
    other_ws_ = Workspace("ann", "other-" + std::to_string(::getpid()));
    AddMember(ws_, "bob", "member");
    AddMember(ws_, "dan", "admin");
    // Puts both workspaces' runtime rows into a ready, Running, non-legacy state, the same state
    // for the pinned and the unpinned workspace.
    for (const std::string& ws : {ws_, other_ws_}) {
      ASSERT_TRUE(pool_->Exec(Ctx(),
                              "UPDATE workspace_runtimes SET legacy_compute = false, "
                              "desired_state = 'Running', status = 'ready' WHERE workspace_id = $1",
                              {ws}));
    }
    // agt_main is the pinned agent, agt_idle sits in the same workspace but is never started by
    // StartRuntime's default, and agt_away lives in the other workspace; SharedSubProxyConnectTest
    // relies on agt_idle having no runtime.
    for (const auto& [ws, agent] : std::vector<std::pair<std::string, std::string>>{
             {ws_, "agt_main"}, {ws_, "agt_idle"}, {other_ws_, "agt_away"}}) {
      ASSERT_TRUE(pool_->Exec(Ctx(),
                              "INSERT INTO agents (id, workspace_id, name, status, "
                              "runtime_desired_state) VALUES ($1, $2::uuid, $1, 'ready', 'Running')",
                              {agent, ws}));
    }
    // Without settings none of the proxy options is set, which UnconfiguredSubProxyTest expects to
    // remove every route.
    if (!with_settings_) return;
    // The claude URL ends in "/" and the codex one does not; the status test expects baseUrl to be
    // origin + "/v1" for both, so the trailing slash must not double up.
    cfg.claude_sub_proxy_url = claude_.origin() + "/";
    cfg.claude_sub_proxy_api_key = kClaudeAPI;
    cfg.claude_sub_proxy_admin_api_key = kClaudeAdmin;
    cfg.codex_sub_proxy_url = codex_.origin();
    cfg.codex_sub_proxy_api_key = kCodexAPI;
    cfg.codex_sub_proxy_admin_api_key = kCodexAdmin;
    // Pins both families to ws_ and agt_main; shared_ widens the pin to every agent of ws_.
    cfg.subscription_proxy_workspace_id = ws_;
    cfg.subscription_proxy_agent_id = "agt_main";
    cfg.subscription_proxy_workspace_shared = shared_;
  }

  // Builds the native host on the Postgres runtime store with a local workspace lifecycle, wraps
  // it in an agent proxy keyed with kKey and hands that to the server; this is how connect reaches
  // agt_main's runtime.
  void Configure(Server& server) override {
    CollabTest::Configure(server);
    runtimes_store_ = std::make_unique<agentruntimeplane::Postgres>(*pool_);
    runtimes_store_->WithLocalWorkspaceLifecycle();
    intents_ = std::make_unique<nativehost::RepositoryIntents>(*runtimes_store_);
    // A per-process directory under the test temp dir, removed in TearDown.
    root_ = fs::path(::testing::TempDir()) / ("subproxy_agents_" + std::to_string(::getpid()));
    nativehost::AgentsOptions options = nativehost::testing::LocalRuntimeBundle(
        root_, kKey, KEELHOUSE_BIN, HARROW_STANDIN_BIN, SKIFFMATE_BIN);
    // Kept so TearDown can wait for processes running this interpreter to end.
    python_ = options.Python;
    options.Repository = intents_.get();
    auto agents = nativehost::Agents::New(std::move(options));
    ASSERT_TRUE(agents) << agents.error().Message();
    agents_ = std::move(*agents);
    auto proxy = agentproxy::NewProxy(agents_.get(), qor::log::Logger(), {kKey});
    ASSERT_TRUE(proxy) << proxy.error().Message();
    agent_proxy_ = std::move(*proxy);
    server.WithAgentRuntimeProxy(*agent_proxy_);
  }

  // agents_ is reset after the base teardown, then the test waits up to 20s until no process runs
  // python_; root_ is removed only after that wait.
  void TearDown() override {
    CollabTest::TearDown();
    agents_.reset();
    EXPECT_TRUE(nativehost::testing::Eventually(
        [&] { return nativehost::testing::ProcessesRunning(python_).empty(); }, 20s));
    fs::remove_all(root_);
  }

  // Starts the agent's runtime and waits until the proxy reaches it.
  void StartRuntime(const std::string& agent = "agt_main") {
    // Reads the stored intent, applies it to the host and polls Resolve for up to 20s; the
    // resolved url and token replace any earlier ones, so Runtime always talks to the last started
    // agent.
    auto intent = runtimes_store_->GetIntent(Ctx(), ws_, agent);
    ASSERT_TRUE(intent) << intent.error().Message();
    auto applied = agents_->Apply(Ctx(), *intent);
    ASSERT_TRUE(applied) << applied.error().Message();
    ASSERT_TRUE(nativehost::testing::Eventually(
        [&] { return agents_->Resolve(Ctx(), ws_, agent).has_value(); }, 20s));
    auto target = agents_->Resolve(Ctx(), ws_, agent);
    ASSERT_TRUE(target);
    runtime_url_ = target->url;
    runtime_token_ = target->token;
  }
  // A control request to the runtime stand-in; the reply's JSON (null when empty).
  Value Runtime(std::string method, std::string_view path, std::string body = "") {
    // Sends with the runtime's token header; a transport failure or status of 300 or more records
    // a non-fatal failure and yields a null Value, as does a body that does not parse.
    qor::net::ClientRequest req;
    req.method = std::move(method);
    req.url = runtime_url_ + std::string(path);
    req.headers = {{"X-Harrow-Token", runtime_token_}, {"Content-Type", "application/json"}};
    req.body = std::move(body);
    auto r = client_->Do(Ctx(), req);
    EXPECT_TRUE(r && r->status() < 300) << path << ": " << (r ? r->body : r.error().Message());
    if (!r || r->body.empty()) return Value();
    auto v = qor::json::Parse(r->body);
    return v ? *v : Value();
  }
  // Seed posts a catalog (providers, models and optional faults naming operations to fail) to the
  // runtime's control endpoint; Catalog reads the current one back.
  void Seed(const std::string& catalog) { Runtime("POST", "/_control/catalog", catalog); }
  Value Catalog() { return Runtime("GET", "/_control/catalog"); }
  // The runtime requests on the provider and model routes, as "METHOD target".
  std::vector<std::string> RuntimeCalls() {
    std::vector<std::string> out;
    const Value requests = Runtime("GET", "/_control/requests");
    for (const Value& r : requests.elements()) {
      out.push_back(r.Find("method")->string_value() + " " + r.Find("target")->string_value());
    }
    return out;
  }

  // Targets /api/v1/workspaces/{ws}/agents/{agent}/{path}{tail}, with an empty ws meaning ws_;
  // e.g. kClaude with "/status" gives .../agents/agt_main/claude-sub-proxy/status. Content-Type is
  // added only when there is a body.
  Reply Call(const Family& f, std::string method, const std::string& tail,
             const std::string& identity = "ann", std::string body = "",
             const std::string& ws = "", const std::string& agent = "agt_main") {
    Fields headers = As(identity);
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return Do(std::move(method),
              "/api/v1/workspaces/" + (ws.empty() ? ws_ : ws) + "/agents/" + agent + "/" + f.path +
                  tail,
              std::move(body), std::move(headers));
  }

  // Counts audit rows with exactly this action.
  int64_t Audits(std::string_view action) {
    return Count("SELECT count(*) FROM audit_events WHERE action = $1", {std::string(action)});
  }

  bool with_settings_ = true;
  bool shared_ = false;
  // Each test proxy gets its family's shape and the same keys as the config.
  SubproxyServer claude_{Shape::kClaude, kClaudeAdmin, kClaudeAPI};
  SubproxyServer codex_{Shape::kCodex, kCodexAdmin, kCodexAPI};
  std::string ws_, other_ws_;
  std::unique_ptr<agentruntimeplane::Postgres> runtimes_store_;
  std::unique_ptr<nativehost::RepositoryIntents> intents_;
  std::unique_ptr<nativehost::Agents> agents_;
  std::unique_ptr<agentproxy::Proxy> agent_proxy_;
  fs::path root_, python_;
  std::string runtime_url_, runtime_token_;
};

class SharedSubProxyTest : public SubProxyTest {
 protected:
  SharedSubProxyTest() { shared_ = true; }
};

class UnconfiguredSubProxyTest : public SubProxyTest {
 protected:
  UnconfiguredSubProxyTest() { with_settings_ = false; }
};

// Owner and admin pass on the pinned agent; any other agent or workspace is 404 unassigned; the
// member bob is 403 even on the pinned agent.
TEST_F(SubProxyTest, PinningAndRights) {
  struct Case {
    const char* name;
    const char* identity;
    std::string ws;
    const char* agent;
    int status;
    const char* slug;
  };
  // other_ws_ is read here, after ConfigureSettings has filled it; an empty ws means ws_.
  const Case kCases[] = {
      {"owner on the pinned agent", "ann", "", "agt_main", 200, ""},
      {"admin on the pinned agent", "dan", "", "agt_main", 200, ""},
      {"owner on another agent", "ann", "", "agt_idle", 404, "subscription-proxy-unassigned"},
      {"owner of another workspace", "ann", other_ws_, "agt_away", 404,
       "subscription-proxy-unassigned"},
      {"member without agent.write", "bob", "", "agt_main", 403, "forbidden"},
      {"member on another agent", "bob", "", "agt_idle", 403, "forbidden"},
  };
  for (const Family& f : {kClaude, kCodex}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(f.slug) + ": " + c.name);
      Reply r = Call(f, "GET", "/status", c.identity, "", c.ws, c.agent);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status != 200) {
        EXPECT_EQ(r.Slug(), c.slug);
        continue;
      }
      Value v = r.Json();
      // configured is true, workspaceShared false because shared_ is false, and the test proxies
      // start with no accounts.
      EXPECT_TRUE(v.Find("configured")->bool_value());
      EXPECT_FALSE(v.Find("workspaceShared")->bool_value());
      EXPECT_EQ(v.Find("baseUrl")->string_value(),
                (f.slug == std::string("claude") ? claude_.origin() : codex_.origin()) + "/v1");
      EXPECT_EQ(v.Find("diagnostics")->Find("accounts")->elements().size(), 0u);
    }
    // A refusal of the right comes before the pin, also for a write.
    EXPECT_EQ(Call(f, "POST", "/oauth/start", "bob").status, 403);
    // ann passes the right check, so the 404 comes from the pin, with its own title and detail.
    Reply unassigned = Call(f, "POST", "/oauth/start", "ann", "", "", "agt_idle");
    EXPECT_EQ(unassigned.status, 404);
    EXPECT_EQ(unassigned.Str("title"), "Subscription login unavailable");
    EXPECT_EQ(unassigned.Str("detail"), "No isolated subscription proxy is assigned to this agent.");
  }
}

// Sharing opens agt_idle of the pinned workspace only; the other workspace stays unassigned and
// bob stays forbidden, so sharing widens agents, not rights.
TEST_F(SharedSubProxyTest, SharingOpensEveryAgentOfThePinnedWorkspace) {
  for (const Family& f : {kClaude, kCodex}) {
    SCOPED_TRACE(f.slug);
    Reply idle = Call(f, "GET", "/status", "ann", "", "", "agt_idle");
    EXPECT_EQ(idle.status, 200) << idle.body;
    EXPECT_TRUE(idle.Json().Find("workspaceShared")->bool_value());
    Reply away = Call(f, "GET", "/status", "ann", "", other_ws_, "agt_away");
    EXPECT_EQ(away.status, 404);
    EXPECT_EQ(away.Slug(), "subscription-proxy-unassigned");
    EXPECT_EQ(Call(f, "GET", "/status", "bob", "", "", "agt_idle").status, 403);
  }
}

// Each route answers 404 without the unassigned slug, so it is absent rather than refused; POSTs
// send "{}" so a missing body is not the cause.
TEST_F(UnconfiguredSubProxyTest, NoneOfTheRoutesExists) {
  for (const Family& f : {kClaude, kCodex}) {
    for (const auto& [method, tail] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/status"},
             {"POST", "/oauth/start"},
             {"POST", "/oauth/complete"},
             {"POST", "/connect"},
             {"DELETE", "/accounts/acc_1"}}) {
      SCOPED_TRACE(std::string(f.slug) + " " + method + " " + tail);
      Reply r = Call(f, method, tail, "ann", method == "POST" ? "{}" : "");
      EXPECT_EQ(r.status, 404);
      EXPECT_NE(r.Slug(), "subscription-proxy-unassigned");
    }
  }
  // None of these requests wrote an audit row of resource type api_route.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE resource_type = 'api_route'"), 0);
}

// The first three cases fail in body validation before any proxy call; the faulted cases map proxy
// answers: 400 gives a 502 login failure, 401 gives a 502 unauthorized slug, and an unparseable
// body gives a 500.
TEST_F(SubProxyTest, OAuthAndProxyFailures) {
  struct Case {
    const char* name;
    std::string fault;  // the proxy's script, or empty
    std::string body;
    int status;
    std::string slug;  // with "%" for the family's word
    std::string title;
  };
  const Case kCases[] = {
      {"an extra field", "", R"({"state":"s","code":"c","extra":1})", 400, "invalid-json",
       "Invalid JSON"},
      {"an empty code", "", R"({"state":"s","code":""})", 400, "invalid-%-login",
       "Invalid % login"},
      {"an empty state", "", R"({"state":"","code":"c"})", 400, "invalid-%-login",
       "Invalid % login"},
      {"the proxy refuses the exchange", R"({"faults":[{"path":"/admin/oauth/complete","status":400}]})",
       R"({"state":"s","code":"c"})", 502, "%-login-failed", "% login failed"},
      {"the proxy refuses the key", R"({"faults":[{"path":"/admin/oauth/complete","status":401}]})",
       R"({"state":"s","code":"c"})", 502, "%-sub-proxy-unauthorized", ""},
      {"an unreadable answer", R"({"faults":[{"path":"/admin/oauth/complete","body":"{"}]})",
       R"({"state":"s","code":"c"})", 500, "internal", "Internal server error"},
  };
  // "%" becomes the family's word: lower case in slugs, capitalised in titles.
  auto word = [](std::string text, const Family& f, bool title) {
    // Only the first "%" is replaced; e.g. for kCodex "invalid-%-login" becomes
    // "invalid-codex-login" and "% login failed" becomes "Codex login failed".
    if (auto at = text.find('%'); at != std::string::npos) {
      const bool claude = f.slug == std::string("claude");
      text.replace(at, 1, title ? (claude ? "Claude" : "Codex") : f.slug);
    }
    return text;
  };
  for (const Family& f : {kClaude, kCodex}) {
    SubproxyServer& proxy = f.slug == std::string("claude") ? claude_ : codex_;
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(f.slug) + ": " + c.name);
      if (!c.fault.empty()) {
        // The test proxy answers 204 when it accepts a script.
        ASSERT_EQ(proxy.Script(c.fault), 204);
      }
      Reply r = Call(f, "POST", "/oauth/complete", "ann", c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.Slug(), word(c.slug, f, false));
      if (!c.title.empty()) {
        EXPECT_EQ(r.Str("title"), word(c.title, f, true));
      }
    }
  }
  // A 403 on the OAuth start gives a title naming this keelhouse and a detail that names the admin
  // key setting.
  Reply claude_unauthorized = [&] {
    EXPECT_EQ(claude_.Script(R"({"faults":[{"path":"/admin/oauth/start","status":403}]})"), 204);
    return Call(kClaude, "POST", "/oauth/start");
  }();
  EXPECT_EQ(claude_unauthorized.Str("title"), "Claude subscription proxy refused this keelhouse");
  EXPECT_NE(claude_unauthorized.Str("detail").find("CLAUDE_SUB_PROXY_ADMIN_API_KEY"),
            std::string::npos);
  // The login-failed detail differs by family: the codex text points at the redirected address
  // bar, the claude text at the full code#state value.
  Reply codex_login = [&] {
    EXPECT_EQ(codex_.Script(R"({"faults":[{"path":"/admin/oauth/complete","status":400}]})"), 204);
    return Call(kCodex, "POST", "/oauth/complete", "ann", R"({"state":"s","code":"c"})");
  }();
  EXPECT_NE(codex_login.Str("detail").find("redirected address bar"), std::string::npos);
  Reply claude_login = [&] {
    EXPECT_EQ(claude_.Script(R"({"faults":[{"path":"/admin/oauth/complete","status":400}]})"), 204);
    return Call(kClaude, "POST", "/oauth/complete", "ann", R"({"state":"s","code":"c"})");
  }();
  EXPECT_NE(claude_login.Str("detail").find("full code#state value"), std::string::npos);

  // A proxy that is down.
  claude_.Stop();
  codex_.Stop();
  for (const Family& f : {kClaude, kCodex}) {
    SCOPED_TRACE(f.slug);
    Reply r = Call(f, "GET", "/status");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.Slug(), std::string(f.slug) + "-sub-proxy-upstream");
    EXPECT_EQ(r.Str("title"), std::string(f.title) + " subscription proxy unavailable");
  }
  // Every claude completion above failed, and none wrote the completion audit.
  EXPECT_EQ(Audits("agent.claude_sub_proxy.oauth_completed"), 0);
}

TEST_F(SubProxyTest, OAuthStartCompleteDeleteAndTheirAudits) {
  Reply claude_start = Call(kClaude, "POST", "/oauth/start");
  EXPECT_EQ(claude_start.status, 201) << claude_start.body;
  // The claude start carries no redirectUri; BindSubProxyClient adds it only when the client's
  // start result has that member, as the codex one does.
  EXPECT_EQ(claude_start.body,
            "{\"authorizeUrl\":\"https://login.example/authorize?state=st_1\",\"state\":\"st_1\"}\n");
  Reply codex_start = Call(kCodex, "POST", "/oauth/start");
  EXPECT_EQ(codex_start.status, 201);
  EXPECT_EQ(codex_start.Str("redirectUri"), "http://localhost:1455/auth/callback");

  for (const Family& f : {kClaude, kCodex}) {
    SCOPED_TRACE(f.slug);
    // dan, an admin, may complete; the account name comes back under "account".
    Reply done = Call(f, "POST", "/oauth/complete", "dan", R"({"state":"st_1","code":"ann"})");
    EXPECT_EQ(done.status, 201) << done.body;
    EXPECT_EQ(done.Json().Find("account")->Find("name")->string_value(), "ann@example.com");
    // The id arrives percent-encoded; the audit stores it decoded as "a/b c", and the call to the
    // proxy targets the encoded form again.
    Reply deleted = Call(f, "DELETE", "/accounts/a%2Fb%20c", "dan");
    EXPECT_EQ(deleted.status, 204) << deleted.body;
    EXPECT_EQ(deleted.body, "");
    const std::string prefix = std::string("agent.") + f.slug + "_sub_proxy";
    EXPECT_EQ(Text("SELECT metadata->>'account' FROM audit_events WHERE action = $1 AND "
                   "resource_type = 'agent' AND resource_id = 'agt_main' AND workspace_id = $2",
                   {prefix + ".oauth_completed", ws_}),
              "ann@example.com");
    EXPECT_EQ(Text("SELECT metadata->>'account' FROM audit_events WHERE action = $1",
                   {prefix + ".account_deleted"}),
              "a/b c");
    EXPECT_EQ(Text("SELECT metadata->>'agentId' FROM audit_events WHERE action = $1",
                   {prefix + ".account_deleted"}),
              "agt_main");
  }
  auto requests = claude_.Requests().elements();
  EXPECT_EQ(requests.back().Find("target")->string_value(), "/admin/accounts/a%2Fb%20c");
  // The writes carry the attempt record too; the status route writes none.
  EXPECT_EQ(Call(kClaude, "GET", "/status").status, 200);
  // Three writes (start, complete, delete) per family give 2 × 3 = 6 attempt records; the status
  // GET adds none.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'api.mutation_requested' "
                  "AND resource_id LIKE '%sub-proxy%'"),
            6);
}

// --- Connect, against the pinned agent's runtime -----------------------------------------

class SubProxyConnectTest : public SubProxyTest {
 protected:
  // StartRuntime is skipped after a fatal failure in the base setup, so it never runs on a
  // half-built fixture.
  void SetUp() override {
    SubProxyTest::SetUp();
    if (HasFatalFailure()) return;
    StartRuntime();
  }
  // The models of the runtime by name.
  std::map<std::string, Value> Models() {
    std::map<std::string, Value> out;
    const Value catalog = Catalog();
    for (const Value& m : catalog.Find("models")->elements()) {
      out[m.Find("model")->string_value()] = m;
    }
    return out;
  }
  // Keeps calls starting with prefix, e.g. "DELETE" keeps both provider removals.
  static std::vector<std::string> Matching(const std::vector<std::string>& calls,
                                           std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }
};

// The claude family registers under the provider name "openai"; an existing one is reused with its
// own base_url, so no provider is created.
TEST_F(SubProxyConnectTest, ClaudeProviderChoice) {
  // Two "openai" providers: the first is used unchanged.
  Seed(R"({"providers":[{"id":7,"name":"openai","framework":"api-based","base_url":"http://old/v1"},
                        {"id":8,"name":"openai","framework":"api-based"}]})");
  ASSERT_EQ(claude_.Script(R"({"models":[{"id":"claude-opus-4"}]})"), 204);
  Reply first = Call(kClaude, "POST", "/connect");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.body,
            "{\"provider\":{\"id\":7,\"name\":\"openai\",\"framework\":\"api-based\",\"base_url\":"
            "\"http://old/v1\"},\"models\":[\"claude-opus-4\"]}\n");
  EXPECT_EQ(Models()["claude-opus-4"].Find("provider_id")->AsInt64().value(), 7);
  EXPECT_TRUE(Matching(RuntimeCalls(), "POST /api/providers").empty());

  // Old "claude" registrations go, even when the runtime refuses one removal.
  Seed(R"({"providers":[{"id":1,"name":"claude","framework":"api-based"},
                        {"id":2,"name":"claude","framework":"api-based"}],"models":[],
           "faults":[{"on":"delete_provider","status":500}]})");
  // The connect still answers 201 although one removal fails, and both removals are attempted in
  // id order.
  Reply second = Call(kClaude, "POST", "/connect");
  ASSERT_EQ(second.status, 201) << second.body;
  const std::vector<std::string> calls = RuntimeCalls();
  EXPECT_EQ(Matching(calls, "DELETE"),
            (std::vector<std::string>{"DELETE /api/providers/1", "DELETE /api/providers/2"}));
  auto providers = Catalog().Find("providers")->elements();
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0].Find("name")->string_value(), "claude");  // the refused removal
  EXPECT_EQ(providers[1].Find("name")->string_value(), "openai");
  // The newly created provider points at the claude proxy's /v1 and its id is the one returned.
  EXPECT_EQ(providers[1].Find("base_url")->string_value(), claude_.origin() + "/v1");
  const int64_t created = providers[1].Find("id")->AsInt64().value();
  EXPECT_EQ(second.Json().Find("provider")->Find("id")->AsInt64().value(), created);

  // The runtime saw the inference key in the provider body and never the admin key; every
  // call was made as the caller.
  const std::string ann = UserID("ann");
  bool saw_body = false;
  const Value requests = Runtime("GET", "/_control/requests");
  for (const Value& r : requests.elements()) {
    const std::string body = r.Find("body")->string_value();
    // No encoded request to the runtime contains the admin key.
    EXPECT_EQ(qor::json::Encode(r).find(kClaudeAdmin), std::string::npos);
    if (r.Find("method")->string_value() == "POST" &&
        r.Find("target")->string_value() == "/api/providers") {
      saw_body = true;
      EXPECT_EQ(body, "{\"name\":\"openai\",\"framework\":\"api-based\",\"api_key\":\"" + kClaudeAPI +
                          "\",\"base_url\":\"" + claude_.origin() + "/v1\"}");
    }
    const Value* actor = r.Find("actor");
    ASSERT_TRUE(actor != nullptr && actor->is_object()) << qor::json::Encode(r);
    EXPECT_EQ(actor->Find("userId")->string_value(), ann);
    EXPECT_EQ(actor->Find("role")->string_value(), "owner");
    EXPECT_EQ(actor->Find("agentId")->string_value(), "agt_main");
  }
  EXPECT_TRUE(saw_body);
  // The latest connected audit records the new provider id and the discovered model ids.
  EXPECT_EQ(Text("SELECT metadata->>'providerId' FROM audit_events WHERE action = "
                 "'agent.claude_sub_proxy.connected' ORDER BY occurred_at DESC, id DESC LIMIT 1"),
            std::to_string(created));
  EXPECT_EQ(Text("SELECT (metadata->'models')::text FROM audit_events WHERE action = "
                 "'agent.claude_sub_proxy.connected' ORDER BY occurred_at DESC, id DESC LIMIT 1"),
            "[\"claude-opus-4\"]");
}

// The first discovered model becomes the classifier only because no classifier existed. Metadata
// follows capabilities: "vision" adds image and file inputs, "image_generation" keeps text input
// and adds image_model_id equal to the model id; m3, with none, gets kind "llm" and its id as
// display name.
TEST_F(SubProxyConnectTest, ClaudeClassifierAndRefresh) {
  // No classifier yet: the first discovered model becomes it, no other.
  ASSERT_EQ(claude_.Script(R"({"models":[{"id":"claude-sonnet-4","capabilities":["vision"]},
      {"id":"gpt-image","capabilities":["image_generation"]},{"id":"m3"}]})"), 204);
  Reply first = Call(kClaude, "POST", "/connect");
  ASSERT_EQ(first.status, 201) << first.body;
  auto models = Models();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_TRUE(models["claude-sonnet-4"].Find("is_classifier")->bool_value());
  EXPECT_FALSE(models["gpt-image"].Find("is_classifier")->bool_value());
  EXPECT_FALSE(models["m3"].Find("is_classifier")->bool_value());
  EXPECT_EQ(qor::json::Encode(*models["claude-sonnet-4"].Find("metadata")),
            R"({"input_modalities":["text","image","file"],"capabilities":["vision"]})");
  EXPECT_EQ(qor::json::Encode(*models["gpt-image"].Find("metadata")),
            R"({"input_modalities":["text"],"capabilities":["image_generation"],)"
            R"("image_model_id":"gpt-image"})");
  EXPECT_EQ(models["m3"].Find("kind")->string_value(), "llm");
  EXPECT_EQ(models["m3"].Find("display_name")->string_value(), "m3");

  // A second connect creates nothing and updates only the model whose metadata changed.
  ASSERT_EQ(claude_.Script(R"({"models":[{"id":"claude-sonnet-4","capabilities":["vision"]},
      {"id":"gpt-image","capabilities":["image_generation"]},{"id":"m3","input_modalities":["text","audio"]}]})"),
            204);
  const size_t before = RuntimeCalls().size();
  Reply second = Call(kClaude, "POST", "/connect");
  ASSERT_EQ(second.status, 201) << second.body;
  std::vector<std::string> calls = RuntimeCalls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  const std::string m3 = std::to_string(Models()["m3"].Find("id")->AsInt64().value());
  // Only m3's metadata changed, so the second connect issues no POST and exactly one PUT, after
  // reading providers and models.
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /api/providers", "GET /api/models",
                                             "PUT /api/models/" + m3}));
  EXPECT_EQ(qor::json::Encode(*Models()["m3"].Find("metadata")),
            R"({"input_modalities":["text","audio"]})");
}

// The existing first model is disabled and not a classifier, yet m2 is not promoted and no PUT is
// made, so only a first model created in this connect becomes the classifier.
TEST_F(SubProxyConnectTest, ClaudeExistingFirstModelMakesNoClassifier) {
  Seed(R"({"providers":[{"id":3,"name":"openai","framework":"api-based"}],
           "models":[{"id":10,"provider_id":3,"model":"claude-opus-4","enabled":false,
                      "is_classifier":false,"metadata":{"input_modalities":["text","image","file"]}}]})");
  ASSERT_EQ(claude_.Script(R"({"models":[{"id":"claude-opus-4"},{"id":"m2"}]})"), 204);
  Reply r = Call(kClaude, "POST", "/connect");
  ASSERT_EQ(r.status, 201) << r.body;
  auto models = Models();
  EXPECT_FALSE(models["m2"].Find("is_classifier")->bool_value());
  EXPECT_TRUE(Matching(RuntimeCalls(), "PUT").empty());  // the stored metadata already fits
}

// A "codex" provider is created next to "openai"; gpt-5 keeps its bare name while org/new is
// stored as "codex:org/new" with the bare id as display name.
TEST_F(SubProxyConnectTest, CodexStoredNames) {
  // Only an "openai" provider: the "codex" one is created beside it.
  Seed(R"({"providers":[{"id":4,"name":"openai","framework":"api-based"}]})");
  ASSERT_EQ(codex_.Script(R"({"models":[{"id":"gpt-5"},{"id":"org/new"}]})"), 204);
  Reply first = Call(kCodex, "POST", "/connect");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Json().Find("provider")->Find("name")->string_value(), "codex");
  auto models = Models();
  EXPECT_EQ(models["codex:org/new"].Find("display_name")->string_value(), "org/new");
  EXPECT_TRUE(models["gpt-5"].Find("is_classifier")->bool_value());
  EXPECT_FALSE(models["codex:org/new"].Find("is_classifier")->bool_value());
  EXPECT_EQ(qor::json::Encode(*models["gpt-5"].Find("metadata")), R"({"input_modalities":["text"]})");

  // A bare-id registration of the "codex" provider is copied and then disabled.
  const int64_t codex_id = first.Json().Find("provider")->Find("id")->AsInt64().value();
  // An old registration under the bare id, with an empty kind and its own metadata.
  Seed(R"({"models":[{"id":30,"provider_id":)" + std::to_string(codex_id) +
       R"(,"model":"org/old","display_name":"Old one","enabled":true,"is_classifier":true,
           "kind":"","tier_hint":"fast","metadata":{"note":"kept"}}]})");
  ASSERT_EQ(codex_.Script(R"({"models":[{"id":"org/old"}]})"), 204);
  const size_t before = RuntimeCalls().size();
  Reply second = Call(kCodex, "POST", "/connect");
  ASSERT_EQ(second.status, 201) << second.body;
  models = Models();
  // The copy keeps display name, enabled, classifier, tier hint and metadata, with
  // input_modalities added and the empty kind replaced by "llm"; the bare registration is then
  // disabled.
  const Value& copy = models["codex:org/old"];
  EXPECT_EQ(copy.Find("display_name")->string_value(), "Old one");
  EXPECT_TRUE(copy.Find("enabled")->bool_value());
  EXPECT_TRUE(copy.Find("is_classifier")->bool_value());
  EXPECT_EQ(copy.Find("kind")->string_value(), "llm");
  EXPECT_EQ(copy.Find("tier_hint")->string_value(), "fast");
  EXPECT_EQ(qor::json::Encode(*copy.Find("metadata")),
            R"({"note":"kept","input_modalities":["text"]})");
  EXPECT_FALSE(models["org/old"].Find("enabled")->bool_value());
  std::vector<std::string> calls = RuntimeCalls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  // The copy is created before the original is disabled.
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /api/providers", "GET /api/models",
                                             "POST /api/models", "PUT /api/models/30"}));

  // A third connect only refreshes the "codex:" model, which needs nothing.
  const size_t third_before = RuntimeCalls().size();
  // The "codex:org/old" copy already fits, so only the two reads are made.
  ASSERT_EQ(Call(kCodex, "POST", "/connect").status, 201);
  calls = RuntimeCalls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(third_before));
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /api/providers", "GET /api/models"}));
  EXPECT_EQ(Text("SELECT metadata->>'providerId' FROM audit_events WHERE action = "
                 "'agent.codex_sub_proxy.connected' ORDER BY occurred_at DESC, id DESC LIMIT 1"),
            std::to_string(codex_id));
}

// A runtime refusal to create the provider becomes a 500 internal reply, with the runtime's status
// in the log.
TEST_F(SubProxyConnectTest, RuntimeFailures) {
  // The runtime refuses the provider.
  Seed(R"({"faults":[{"on":"create_provider","status":500}]})");
  Reply refused = Call(kClaude, "POST", "/connect");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.Slug(), "internal");
  EXPECT_NE(Log().find("harrow POST /api/providers returned status 500"), std::string::npos);

  // No models at the proxy.
  ASSERT_EQ(codex_.Script(R"({"models":[]})"), 204);
  // An empty model list gives 502 "<slug>-sub-proxy-models", with a detail that uses the family
  // title.
  Reply empty = Call(kCodex, "POST", "/connect");
  EXPECT_EQ(empty.status, 502);
  EXPECT_EQ(empty.Slug(), "codex-sub-proxy-models");
  EXPECT_EQ(empty.Str("detail"), "The ChatGPT subscription proxy reported no models.");
  ASSERT_EQ(claude_.Script(R"({"models":[]})"), 204);
  EXPECT_EQ(Call(kClaude, "POST", "/connect").Slug(), "claude-sub-proxy-models");
  // Neither the refused nor the empty connect wrote a connected audit.
  EXPECT_EQ(Audits("agent.claude_sub_proxy.connected"), 0);
}

class SharedSubProxyConnectTest : public SubProxyConnectTest {
 protected:
  SharedSubProxyConnectTest() { shared_ = true; }
};

// Sharing lets agt_idle pass the pin, but its runtime was never started. The proxy gets exactly
// one request, its models, before the 503, and agt_main's runtime log stays unchanged, so models
// are read before readiness is checked.
TEST_F(SharedSubProxyConnectTest, AgentNotReadyAfterTheModelsWereRead) {
  const size_t runtime_calls = RuntimeCalls().size();
  for (const Family& f : {kClaude, kCodex}) {
    SCOPED_TRACE(f.slug);
    SubproxyServer& proxy = f.slug == std::string("claude") ? claude_ : codex_;
    const size_t proxy_calls = proxy.Requests().elements().size();
    Reply r = Call(f, "POST", "/connect", "ann", "", "", "agt_idle");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.Slug(), "agent-not-ready");
    auto seen = proxy.Requests().elements();
    ASSERT_EQ(seen.size(), proxy_calls + 1);
    EXPECT_EQ(seen.back().Find("target")->string_value(), "/v1/models");
  }
  EXPECT_EQ(RuntimeCalls().size(), runtime_calls);
}

}  // namespace
}  // namespace keelhouse::httpapi
