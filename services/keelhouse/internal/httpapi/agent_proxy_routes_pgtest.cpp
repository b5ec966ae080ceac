// The agent runtime proxy routes over HTTP, against real PostgreSQL and a running local agent
// runtime: the runtime stand-in started through keelhouse's sandbox mode with the built
// skiffmate beside it, reached through the real agent proxy. Also the shared-session check
// with the runtime's session ancestry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/net/ws_client.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/agentproxy/registry.hpp"
#include "services/keelhouse/internal/agentproxy/replay_guard.hpp"
#include "services/keelhouse/internal/agentproxy/ticket.hpp"
#include "services/keelhouse/internal/agentruntimeplane/postgres.hpp"
#include "services/keelhouse/internal/collaboration/shared_access.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_api_test.hpp"
#include "services/keelhouse/internal/nativehost/agents.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::httpapi::apitest {
namespace {

namespace fs = std::filesystem;
using qor::StrCat;
using qor::json::Value;

// The same 32-byte key goes to the local runtime bundle and to the proxy's key list.
const std::string kAgentKey(32, 'k');
// A separate 32-byte key signs the WebSocket tickets.
const std::string kTicketKey(32, 'w');

// Polls until pred holds or the limit passes: the runtime's start sends no notification.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  // Checks the condition every 50 ms until the limit, then once more after it, so a condition that
  // turns true at the deadline still counts.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (pred()) return true;
  }
  return pred();
}

// A header of the stand-in's echo, by name in any letter case; "<absent>" when missing.
std::string EchoHeader(const Reply& r, std::string_view name) {
  const Value v = r.Json();
  const Value* headers = v.Find("headers");
  if (headers == nullptr || !headers->is_object()) return "<absent>";
  for (const auto& m : headers->members()) {
    if (qor::net::EqualsIgnoreCase(m.name, name)) return m.value.string_value();
  }
  return "<absent>";
}

class AgentProxyRoutesPg : public AgentApiTest {
 protected:
  // Wires a real allowlist registry, a PostgreSQL replay guard, a ticket issuer, the runtime
  // plane, the local agents host and the proxy into the server before it starts.
  void Configure(Server& server) override {
    AgentApiTest::Configure(server);
    auto registry = agentproxy::NewDefaultRegistry();
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = std::make_unique<agentproxy::Registry>(std::move(*registry));
    guard_ = std::make_unique<agentproxy::PostgresReplayGuard>(*pool_);
    // Tickets live 30 s on the fixture's controllable clock, which WebSocketAdmission advances
    // past to expire one.
    auto tickets = agentproxy::NewTicketIssuer(kTicketKey, 30s, *guard_, clock_);
    ASSERT_TRUE(tickets) << tickets.error().Message();
    tickets_ = std::move(*tickets);

    runtimes_ = std::make_unique<agentruntimeplane::Postgres>(*pool_);
    runtimes_->WithLocalWorkspaceLifecycle();
    intents_ = std::make_unique<nativehost::RepositoryIntents>(*runtimes_);
    // The process id in the directory name keeps concurrent test processes apart; TearDown removes
    // the directory.
    root_ = fs::path(::testing::TempDir()) / StrCat("agent_proxy_routes_", ::getpid());
    nativehost::AgentsOptions options = nativehost::testing::LocalRuntimeBundle(
        root_, kAgentKey, KEELHOUSE_BIN, HARROW_STANDIN_BIN, SKIFFMATE_BIN);
    options.Repository = intents_.get();
    auto agents = nativehost::Agents::New(std::move(options));
    ASSERT_TRUE(agents) << agents.error().Message();
    agents_ = std::move(*agents);
    // The proxy resolves agents through the local host and is given the same agent key as the
    // bundle.
    auto proxy = agentproxy::NewProxy(agents_.get(), qor::log::Logger(), {kAgentKey});
    ASSERT_TRUE(proxy) << proxy.error().Message();
    proxy_ = std::move(*proxy);

    server.WithAgentRoutes(*registry_);
    server.WithAgentRuntimeProxy(*proxy_);
    server.WithAgentTickets(*tickets_);
  }

  void SetUp() override {
    AgentApiTest::SetUp();
    if (HasFatalFailure()) return;
    AddMember(ws_, "val", "viewer");
    agent_ = MakeAgent("Helper");
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "UPDATE workspace_runtimes SET desired_state = 'Running' "
                            "WHERE workspace_id = $1::uuid",
                            {ws_}));
    ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agents SET runtime_desired_state = 'Running' WHERE id = $1",
                            {agent_}));
    auto intent = runtimes_->GetIntent(Ctx(), ws_, agent_);
    ASSERT_TRUE(intent) << intent.error().Message();
    ASSERT_TRUE(agents_->Apply(Ctx(), *intent));
    // Resolve succeeds only once the runtime is up, so this waits up to the 20 s default.
    ASSERT_TRUE(Eventually([&] { return agents_->Resolve(Ctx(), ws_, agent_).has_value(); }));
    target_ = *agents_->Resolve(Ctx(), ws_, agent_);
  }

  void TearDown() override {
    // The agents host is released before its directory is removed.
    AgentApiTest::TearDown();
    agents_.reset();
    fs::remove_all(root_);
  }

  // For example, Proxy("/api/health") is the agent's path plus "/proxy/api/health".
  std::string Proxy(const std::string& rest) const { return AgentPath(agent_, "/proxy" + rest); }

  // POST /_control/<path> of the running stand-in.
  void Control(const std::string& path, const std::string& body) {
    Reply r = DoURL("POST", StrCat(target_.url, "/_control/", path), body,
                    {{"X-Harrow-Token", target_.token}, {"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 204) << r.body;
  }
  // The targets of the runtime API requests the stand-in received, in order.
  std::vector<std::string> Seen() {
    Reply r = DoURL("GET", StrCat(target_.url, "/_control/requests"), "",
                    {{"X-Harrow-Token", target_.token}});
    std::vector<std::string> out;
    const Value v = r.Json();
    // A non-array answer gives "<no record>", so comparisons against the expected list fail
    // visibly.
    if (!v.is_array()) return {"<no record>"};
    for (const Value& e : v.elements()) out.push_back(e.Find("target")->string_value());
    return out;
  }

  Reply DoURL(std::string method, std::string url, std::string body, Fields headers) {
    qor::net::ClientRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto r = client_->Do(Ctx(), req);
    // A transport failure records a test failure and returns an empty Reply, so the caller's own
    // checks also fail.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? Reply{r->head.status, r->body, r->head.headers} : Reply{};
  }

  int64_t AuditRows(const std::string& action) {
    return Count("SELECT count(*) FROM audit_events WHERE action = $1", {action});
  }
  std::string Ticket(const std::string& identity, const std::string& agent = "") {
    // Every ticket asks for "/ws/collaboration", a path the default registry allows.
    Reply r = Do("POST", AgentPath(agent.empty() ? agent_ : agent, "/proxy/ws-tickets"),
                 R"({"path":"/ws/collaboration"})", As(identity));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Str("ticket");
  }
  std::string UsedAt(const std::string& ticket) {
    // The stored row is keyed by the SHA-256 of the ticket's jti. "<null>" means the ticket has
    // not been spent, and an uninspectable ticket returns its error message.
    auto claims = tickets_->Inspect(ticket);
    if (!claims) return claims.error().Message();
    return Text("SELECT used_at::text FROM agent_ws_tickets WHERE jti_hash = $1",
                {qor::pg::Bytea(qor::crypto::Sha256(claims->jti))});
  }
  // Opens the agent socket through keelhouse offering the protocols; the handshake status.
  int Open(const std::string& path, std::vector<std::string> protocols,
           std::shared_ptr<qor::net::WebSocket>* out = nullptr) {
    qor::net::WsConnectOptions options;
    options.subprotocols = std::move(protocols);
    qor::net::WsHandshakeResponse head;
    auto ws = ws_client_.Connect(Ctx(), StrCat("ws://", listener_->address(), path), options,
                                 &head);
    if (ws && out != nullptr) *out = *ws;
    // 101 when the upgrade succeeded, otherwise the status of the refused handshake.
    return ws ? 101 : head.status;
  }

  std::unique_ptr<agentproxy::Registry> registry_;
  std::unique_ptr<agentproxy::PostgresReplayGuard> guard_;
  std::unique_ptr<agentproxy::TicketIssuer> tickets_;
  std::unique_ptr<agentruntimeplane::Postgres> runtimes_;
  std::unique_ptr<nativehost::RepositoryIntents> intents_;
  std::unique_ptr<nativehost::Agents> agents_;
  std::unique_ptr<agentproxy::Proxy> proxy_;
  qor::net::WsClient ws_client_;
  fs::path root_;
  std::string agent_;
  agentproxy::Target target_;
};

TEST_F(AgentProxyRoutesPg, PathsOutsideTheAllowlistNeverReachTheRuntime) {
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    bool may_redirect;  // the router may send an unclean path to its cleaned form instead
  };
  // Covers the bare API root, an unknown route, a known path with another method, and unclean
  // paths, both plain and percent-encoded.
  const Case kCases[] = {
      {"bare api, GET", "GET", Proxy("/api"), false},
      {"bare api, POST", "POST", Proxy("/api"), false},
      {"api slash, GET", "GET", Proxy("/api/"), false},
      {"api slash, POST", "POST", Proxy("/api/"), false},
      {"unknown route", "GET", Proxy("/api/secrets"), false},
      {"known path, other method", "DELETE", Proxy("/api/health"), false},
      {"double slash", "GET", Proxy("/api/vault/notes//a"), true},
      {"dot segment", "GET", Proxy("/api/vault/notes/./a"), true},
      {"dot-dot segment", "GET", Proxy("/api/vault/notes/../../../health"), true},
      {"encoded dot-dot", "GET", Proxy("/api/vault/notes/%2E%2E/a"), true},
      {"encoded double slash", "GET", Proxy("/api/vault/notes/%2F%2Fa"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = Do(c.method, c.path, "", As("bob"));
    // A 301 is accepted only for cases marked may_redirect; every other case must be the
    // allowlist's 403.
    if (c.may_redirect && r.status == 301) continue;
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.Slug(), "agent-route-denied");
    EXPECT_EQ(r.Str("title"), "Agent route denied");
    EXPECT_EQ(r.Str("detail"), "This Harrow route and method are not in the reviewed allowlist.");
  }
  // No case, refused or redirected, reached the runtime.
  EXPECT_TRUE(Seen().empty());
}

TEST_F(AgentProxyRoutesPg, RolesAuditAndForwarding) {
  // A viewer reads but never writes.
  Reply denied = Do("POST", Proxy("/api/skills"), "{}", As("val"));
  // The route is allowed but the viewer's role lacks the write action, so the slug is "forbidden"
  // and not "agent-route-denied".
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(denied.Slug(), "forbidden");
  Reply read = Do("GET", Proxy("/api/health?x=1"), "", As("val"));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.Header("X-QOR-Agent-Route"), "health");
  // The query does not change the allowlist decision; the echo still shows it apart from the path.
  EXPECT_EQ(read.Str("path"), "/api/health");
  EXPECT_EQ(read.Str("query"), "x=1");
  // Reads write no audit rows.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action LIKE 'agent.%'"), 0);

  // The agent's own rule keeps its writes to owners and admins.
  Reply member = Do("POST", Proxy("/api/skills"), "{}", As("bob"));
  EXPECT_EQ(member.status, 403) << member.body;
  EXPECT_EQ(member.Slug(), "forbidden");

  // An admin's write is audited first, then forwarded.
  AddMember(ws_, "ada", "admin");
  Reply wrote = Do("POST", Proxy("/api/skills"), R"({"name":"x"})", As("ada"));
  ASSERT_EQ(wrote.status, 200) << wrote.body;
  EXPECT_EQ(wrote.Header("X-QOR-Agent-Route"), "skills-create");
  // The audit row records workspace, actor, resource type, runtime path and HTTP method for the
  // admin's write.
  EXPECT_EQ(Text("SELECT concat_ws(' ', workspace_id, actor_user_id, resource_type, resource_id, "
                 "metadata->>'method') FROM audit_events WHERE action = 'agent.skills-create'"),
            StrCat(ws_, " ", UserID("ada"), " harrow_route /api/skills POST"));
  // Only the viewer's read and the admin's write reached the runtime; both refused writes did not.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"/api/health?x=1", "/api/skills"}));

  // Without an audit row nothing is forwarded.
  RefuseWrites("audit_events", "INSERT");
  Reply refused = Do("DELETE", Proxy("/api/skills/x"), "", As("ada"));
  // With audit inserts refused the DELETE answers 503, and the runtime's record stays at two
  // requests.
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.Slug(), "audit-unavailable");
  EXPECT_EQ(Seen().size(), 2u);
}

TEST_F(AgentProxyRoutesPg, RuntimeSeesItsIdentityAndTheCurrentRole) {
  Fields headers = As("bob");
  // A cookie and a forged runtime token are sent to check that neither reaches the runtime.
  headers.push_back({"Cookie", "session=secret"});
  headers.push_back({"X-Harrow-Token", "forged"});
  auto actor = [&](const Reply& r) {
    // Decodes the actor context the runtime received, using the proxy's own inspector.
    auto claims = proxy_->InspectActorContext(EchoHeader(r, "X-QOR-Actor-Context"));
    return claims ? StrCat(claims->workspace_id, " ", claims->agent_id, " ", claims->user_id, " ",
                           claims->role)
                  : claims.error().Message();
  };
  Reply r = Do("GET", Proxy("/api/agent-info"), "", headers);
  ASSERT_EQ(r.status, 200) << r.body;
  // The runtime's real token replaces the forged one.
  EXPECT_EQ(EchoHeader(r, "X-Harrow-Token"), target_.token);
  EXPECT_EQ(EchoHeader(r, "X-Harrow-Handle"), StrCat("qora:", agent_, ":workspace"));
  // Neither the caller's Authorization nor its Cookie is passed through.
  EXPECT_EQ(EchoHeader(r, "Authorization"), "<absent>");
  EXPECT_EQ(EchoHeader(r, "Cookie"), "<absent>");
  EXPECT_EQ(actor(r), StrCat(ws_, " ", agent_, " ", UserID("bob"), " member"));

  // The role is changed directly in the database, with no new sign-in.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE workspace_memberships SET role = 'admin' "
                          "WHERE workspace_id = $1 AND user_id = $2",
                          {ws_, UserID("bob")}));
  Reply promoted = Do("GET", Proxy("/api/agent-info"), "", As("bob"));
  // The very next request carries the new role, so the role is read per request.
  EXPECT_EQ(actor(promoted), StrCat(ws_, " ", agent_, " ", UserID("bob"), " admin"));
}

TEST_F(AgentProxyRoutesPg, SessionPathsNeedTheSession) {
  const std::string shared = MakeSession(agent_, "ann");
  collaboration::CreateSessionInput in;
  in.title = "Private";
  in.visibility = "private";
  // A private session created by another member, which the calling member cannot reach directly.
  auto made = collab_->CreateSession(Ctx(), Principal("ann"), ws_, agent_, in, {});
  ASSERT_TRUE(made) << made.error().Message();
  const std::string hidden = made->value.id;

  // Refused for a read too; the runtime was only asked for the session's ancestry.
  Reply r = Do("GET", Proxy(StrCat("/api/sessions/", hidden, "/model")), "", As("bob"));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.Slug(), "forbidden");
  // The runtime was asked only for ancestry; the refused session read itself was never forwarded.
  EXPECT_EQ(Seen(), std::vector<std::string>{"/api/qor/session-ancestry"});
  Reply own = Do("GET", Proxy(StrCat("/api/sessions/", hidden, "/runs")), "", As("ann"));
  // The session's creator reaches its own private session.
  EXPECT_EQ(own.status, 200) << own.body;
  Reply forwarded = Do("GET", Proxy(StrCat("/api/sessions/", shared, "/runs")), "", As("bob"));
  EXPECT_EQ(forwarded.status, 200) << forwarded.body;
  EXPECT_EQ(forwarded.Header("X-QOR-Agent-Route"), "session-runs");

  // The runtime's ancestry opens a private child of a session bob reaches.
  Control("session-ancestry", StrCat(R"({"chains":{")", hidden, R"(":[")", shared, R"("]}})"));
  // Once the runtime reports the shared session as an ancestor, the private child is allowed.
  Reply child = Do("GET", Proxy(StrCat("/api/sessions/", hidden, "/runs")), "", As("bob"));
  EXPECT_EQ(child.status, 200) << child.body;
}

TEST_F(AgentProxyRoutesPg, Tickets) {
  Reply r = Do("POST", Proxy("/ws-tickets"), R"({"path":"/ws/collaboration"})", As("bob"));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string ticket = r.Str("ticket");
  // The subprotocol is "qor-ticket." followed by the ticket itself.
  EXPECT_EQ(r.Str("subprotocol"), "qor-ticket." + ticket);
  EXPECT_EQ(r.Str("url"), StrCat("/api/v1/workspaces/", ws_, "/agents/", agent_, "/proxy/ws"));
  EXPECT_NE(r.Str("expiresAt"), "<absent>");
  auto claims = tickets_->Inspect(ticket);
  ASSERT_TRUE(claims) << claims.error().Message();
  // The claims carry the member's role at issue time and the requested path.
  EXPECT_EQ(StrCat(claims->workspace_id, " ", claims->agent_id, " ", claims->user_id, " ",
                   claims->role, " ", claims->path),
            StrCat(ws_, " ", agent_, " ", UserID("bob"), " member /ws/collaboration"));
  EXPECT_EQ(Text("SELECT concat_ws(' ', resource_type, resource_id, metadata->>'route') "
                 "FROM audit_events WHERE action = 'agent.ws_ticket_requested'"),
            "harrow_websocket /ws/collaboration agent-collaboration-websocket");

  // An empty body, {} and an empty path all fall back to the default path, which is refused.
  for (const char* body : {"", "{}", R"({"path":""})"}) {
    SCOPED_TRACE(body);
    Reply denied = Do("POST", Proxy("/ws-tickets"), body, As("bob"));
    EXPECT_EQ(denied.status, 403) << denied.body;
    EXPECT_EQ(denied.Slug(), "agent-route-denied");
    EXPECT_EQ(denied.Str("title"), "WebSocket route denied");
    EXPECT_EQ(denied.Str("detail"), "This WebSocket route is not in the reviewed allowlist.");
  }
  // The refused requests added neither a ticket row nor an audit row.
  EXPECT_EQ(Count("SELECT count(*) FROM agent_ws_tickets"), 1);
  EXPECT_EQ(AuditRows("agent.ws_ticket_requested"), 1);
}

TEST_F(AgentProxyRoutesPg, WebSocketAdmission) {
  const std::string ws_path = Proxy("/ws");
  Reply plain = Do("GET", ws_path, "", {});
  // A plain GET without upgrade headers is refused before any ticket is looked at.
  EXPECT_EQ(plain.status, 400) << plain.body;
  EXPECT_EQ(plain.Slug(), "websocket-required");

  const std::string ticket = Ticket("bob");
  const std::string offered = "qor-ticket." + ticket;
  const std::string other_agent = MakeAgent("Other");
  const std::string other_ws = Workspace("ann", "other");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> protocols;
    int status;
  };
  // Every refusal answers 401, and none of them spends the ticket.
  const Case kRefusals[] = {
      {"no ticket", ws_path, {}, 401},
      {"two ticket entries", ws_path, {offered, "qor-ticket.x"}, 401},
      {"a forged ticket", ws_path, {offered + "x"}, 401},
      {"another agent's path", AgentPath(other_agent, "/proxy/ws"), {offered}, 401},
      {"another workspace's path",
       StrCat("/api/v1/workspaces/", other_ws, "/agents/", agent_, "/proxy/ws"), {offered}, 401},
  };
  for (const Case& c : kRefusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Open(c.path, c.protocols), c.status);
  }
  EXPECT_EQ(UsedAt(ticket), "<null>");

  // Without the admission's audit row the ticket stays unspent.
  RefuseWrites("audit_events", "INSERT");
  // A refused audit answers 503 and leaves the ticket unspent.
  EXPECT_EQ(Open(ws_path, {offered}), 503);
  EXPECT_EQ(UsedAt(ticket), "<null>");
  // Drops the trigger that RefuseWrites installed, so audit inserts succeed again.
  ASSERT_TRUE(pool_->ExecScript(Ctx(), "DROP TRIGGER test_refuse_audit_events ON audit_events"));

  std::shared_ptr<qor::net::WebSocket> socket;
  ASSERT_EQ(Open(ws_path, {offered}, &socket), 101);
  // The server accepts the offered subprotocol as its own.
  EXPECT_EQ(socket->subprotocol(), offered);
  ASSERT_TRUE(socket->SendAndWait(R"({"type":"ping"})"));
  auto echoed = socket->Receive(10s);
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->data, R"({"type":"ping"})");
  socket->Close(qor::net::kWsNormalClosure, "");
  // The ticket is spent only after a successful admission.
  EXPECT_NE(UsedAt(ticket), "<null>");
  EXPECT_EQ(Text("SELECT concat_ws(' ', workspace_id, actor_user_id, resource_type, resource_id, "
                 "metadata->>'route') FROM audit_events "
                 "WHERE action = 'agent.ws_connection_requested'"),
            StrCat(ws_, " ", UserID("bob"), " harrow_websocket /ws/collaboration "
                   "agent-collaboration-websocket"));
  // A spent ticket cannot open a second connection.
  EXPECT_EQ(Open(ws_path, {offered}), 401);

  // A member removed since the ticket was issued: refused, the ticket unspent.
  const std::string cats = Ticket("cat");
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "DELETE FROM workspace_memberships WHERE workspace_id = $1 "
                          "AND user_id = $2",
                          {ws_, UserID("cat")}));
  // With its membership deleted the holder is refused 403, and the ticket stays unspent.
  EXPECT_EQ(Open(ws_path, {"qor-ticket." + cats}), 403);
  EXPECT_EQ(UsedAt(cats), "<null>");

  // Past its lifetime.
  const std::string late = Ticket("bob");
  // 31 s is one second past the ticket's 30 s lifetime.
  clock_.Advance(31s);
  // A raw request with handshake headers is used so the problem body of the refusal can be read.
  Reply expired = Do("GET", ws_path, "",
                     {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                      {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                      {"Sec-WebSocket-Protocol", "qor-ticket." + late}});
  EXPECT_EQ(expired.status, 410) << expired.body;
  EXPECT_EQ(expired.Slug(), "expired");
}

TEST_F(AgentProxyRoutesPg, SlowRuntimeAnswersOutliveTheRequestTimeout) {
  // The test asserts 200, so a proxied runtime call is not cut off at that timeout.
  Control("echo", R"({"delay_ms": 2500})");  // the fixture's request timeout is 2 s
  Reply r = Do("GET", Proxy("/api/health"), "", As("bob"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Str("path"), "/api/health");
}

// --- Shared sessions through the runtime's ancestry ------------------------------------------

class SessionAncestryPg : public AgentProxyRoutesPg {
 protected:
  // Calls the server's shared-access check directly, as the member, for this agent's scope.
  qor::Result<collaboration::SharedAgentAccess> Ask(
      const std::vector<collaboration::SharedAgentTarget>& targets) {
    collaboration::ResourceScope scope;
    scope.workspace_id = ws_;
    scope.agent_id = agent_;
    return server_->sharedAgentAccessWithRuntimeAncestry(Ctx(), Principal("bob"), scope, targets);
  }
  std::string Private() {
    collaboration::CreateSessionInput in;
    in.title = "Private";
    in.visibility = "private";
    auto made = collab_->CreateSession(Ctx(), Principal("ann"), ws_, agent_, in, {});
    EXPECT_TRUE(made) << made.error().Message();
    // Returns an empty id when creation fails; the EXPECT above records the failure.
    return made ? made->value.id : "";
  }
  static std::vector<std::string> Ids(const qor::Result<collaboration::SharedAgentAccess>& a) {
    // An error becomes the only entry, so one EXPECT_EQ compares allowed ids and errors alike.
    if (!a) return {a.error().Message()};
    std::vector<std::string> out;
    for (const auto& t : a->allowed) out.push_back(t.kind + "/" + t.id);
    return out;
  }
  int AncestryCalls() {
    const auto seen = Seen();
    return static_cast<int>(std::count(seen.begin(), seen.end(), "/api/qor/session-ancestry"));
  }
};

TEST_F(SessionAncestryPg, DeniedSessionsGainTheirRootsAccess) {
  const std::string a = MakeSession(agent_, "ann");
  const std::string root = MakeSession(agent_, "ann");
  const std::string b = Private();
  const std::string orphan = Private();
  // The private b has the chain [orphan, root], and root is shared. orphan is private and has no
  // chain of its own.
  Control("session-ancestry",
          StrCat(R"({"chains":{")", b, R"(":[")", orphan, R"(",")", root, R"("]}})"));

  std::vector<std::string> want = {"session/" + a, "session/" + b};
  std::sort(want.begin(), want.end());
  // b is allowed through its shared ancestor root, while orphan is dropped. Both denied sessions
  // are settled by a single ancestry call.
  EXPECT_EQ(Ids(Ask({{"session", a}, {"session", b}, {"session", orphan}})), want);
  EXPECT_EQ(AncestryCalls(), 1);

  // Nothing denied: the runtime is not asked.
  EXPECT_EQ(Ids(Ask({{"session", a}, {"workflow", "wf-1"}})),
            (std::vector<std::string>{"session/" + a, "workflow/wf-1"}));
  // With nothing denied the runtime is not asked again, and non-session targets pass as they are.
  EXPECT_EQ(AncestryCalls(), 1);
}

TEST_F(SessionAncestryPg, AWrongRuntimeAnswerFailsTheWholeCheck) {
  const std::string a = MakeSession(agent_, "ann");
  const std::string b = Private();
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  const Case kCases[] = {
      {"status 500", R"({"status": 500})",
       "verify runtime session ancestry: runtime returned status 500"},
      {"the child in its own chain", StrCat(R"({"chains":{")", b, R"(":[")", b, R"("]}})"),
       "invalid runtime session ancestry"},
      {"an undeclared key", R"({"body": "{\"ancestries\":{},\"more\":1}"})",
       "decode runtime session ancestry: json: unknown field \"more\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Control("session-ancestry", c.script);
    // Each wrong answer fails the whole check with its error; no partial allowed list is returned.
    EXPECT_EQ(Ids(Ask({{"session", a}, {"session", b}})), std::vector<std::string>{c.error});
  }
  // Through the REST route the failure is an internal error.
  Control("session-ancestry", R"({"status": 500})");
  Reply r = Do("GET", Proxy(StrCat("/api/sessions/", b, "/runs")), "", As("bob"));
  // The same runtime failure, met through the REST route, becomes a 500 "internal" answer.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.Slug(), "internal");
}

}  // namespace
}  // namespace keelhouse::httpapi::apitest
