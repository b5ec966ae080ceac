// The computer routes, the host socket pass-through and tidewire's ticket introspection over
// the real handler chain, store, collaboration authorizer and computer service. tidewire is a
// scripted stand-in (JSON routes) or a small WebSocket server (the host socket).
#include "libs/net/websocket.hpp"
#include "libs/net/ws_client.hpp"
#include "services/keelhouse/internal/httpapi/testdata/computer_test.hpp"
#include "services/keelhouse/internal/httpapi/testdata/ws_echo_upstream.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// Exercises the user and device computer routes, tidewire's ticket introspection and the host
// WebSocket pass-through on the shared ComputerTest fixture. tidewire is played by a scripted JSON
// responder or by a WebSocket echo server. The tests cover listing by project and heartbeat age,
// registration refusals and the generation cycle, and invoke and remote forwarding with their
// audit rows. They also cover reply size and deadline limits, introspection actions, and which
// headers a socket upgrade carries upstream. Each fixture subclass changes only the request
// deadline or tidewire's origin.
constexpr std::string_view kIntrospect = "/internal/v1/computers/introspect";
constexpr std::string_view kInvoke = "/internal/v1/computers/invoke";
constexpr std::string_view kRemote = "/internal/v1/computers/remote";

class ComputerRoutesTest : public ComputerTest {};

TEST_F(ComputerRoutesTest, ListUsesTheFirstProjectAndAnAllOfflineWorkspaceIsEmpty) {
  const std::string p1 = MakeProject("one");
  const std::string p2 = MakeProject("two");
  // An empty workspace lists as an exact body, including the heartbeat interval and time-to-live.
  Reply empty = Do("GET", Computers(), "", As("bob"));
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body,
            "{\"protocol\":\"client-capabilities/2\",\"items\":[],\"heartbeatIntervalSeconds\":10,"
            "\"heartbeatTtlSeconds\":30}\n");

  OnlineComputer("desk-1", p1);
  struct Case {
    const char* name;
    std::string query;
    size_t items;
  };
  // With several projectId values only the first counts. desk-1 serves only p1, so it is listed
  // when p1 comes first and not when p2 does.
  const Case cases[] = {
      {"first is its project", "?projectId=" + p1 + "&projectId=" + p2, 1},
      {"first is another project", "?projectId=" + p2 + "&projectId=" + p1, 0},
      {"no project: any served project", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("GET", Computers(c.query), "", As("ann"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json().Find("items")->elements().size(), c.items);
  }
  // A member who may not write in the project is refused its list.
  EXPECT_EQ(Do("GET", Computers("?projectId=" + p1), "", As("bob")).status, 403);
  // Advancing exactly the 30 s time-to-live is enough to drop desk-1 from the list.
  clock_.Advance(30s);
  Reply offline = Do("GET", Computers(), "", As("ann"));
  EXPECT_EQ(offline.Json().Find("items")->elements().size(), 0u) << offline.body;
}

TEST_F(ComputerRoutesTest, RegistrationRefusals) {
  // Registration runs as ann's device; a new computer starts at generation 1 with no heartbeat.
  const Fields ann = Device("ann");
  Reply created = Do("PUT", Computers("/desk"), Config(0), ann);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(Int(created, "generation"), 1);
  EXPECT_FALSE(Has(created, "lastHeartbeatAt"));

  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    Fields who;
    int status;
    const char* slug;
  };
  // The expected status and slug for each refusal. An undeclared member is invalid JSON, and a
  // generation other than the current one is a conflict.
  const Case cases[] = {
      {"consent version 1", "PUT", Computers("/desk"), Config(1, "", 1), ann, 422,
       "computer-validation"},
      {"undeclared member", "PUT", Computers("/desk"),
       R"({"name":"Desk","platform":"linux","workspaceWide":true,"projectIds":[],)"
       R"("generation":1,"consentVersion":2,"color":"red"})",
       ann, 400, "invalid-json"},
      {"missing body", "POST", Computers("/desk/connect"), "", ann, 400, "invalid-json"},
      {"connect from a browser", "POST", Computers("/desk/connect"), Gen(1), As("ann"), 403,
       "forbidden"},
      {"connect at a stale generation", "POST", Computers("/desk/connect"), Gen(7), ann, 409,
       "conflict"},
      {"host ticket for another's computer", "POST", Computers("/desk/host-ticket"), Gen(1),
       Device("bob"), 403, "forbidden"},
      {"remote on an offline computer", "POST", Computers("/desk/remote"),
       R"({"generation":1,"monitorId":"m1","remoteId":"","stop":false})", As("bob"), 409,
       "conflict"},
      {"invoke on an offline computer", "POST", Computers("/desk/invoke"),
       R"({"generation":1,"tool":"shell","args":{"command":"ls"}})", As("bob"), 409, "conflict"},
      {"no principal", "GET", Computers(), "", {}, 401, "unauthenticated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do(c.method, c.path, c.body, c.who);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Slug(), c.slug);
  }
  // None of the refusals reached tidewire.
  EXPECT_EQ(tidewire_.http.request_count(), 0u);

  // The device cycle: connect raises the generation, the host ticket is for it.
  Reply connected = Do("POST", Computers("/desk/connect"), Gen(1), ann);
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(Int(connected, "generation"), 2);
  Reply ticket = Do("POST", Computers("/desk/host-ticket"), Gen(2), ann);
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  // Host tickets live 60 seconds, and the returned token inspects as valid.
  EXPECT_EQ(Int(ticket, "expiresIn"), 60);
  EXPECT_TRUE(computers_->Inspect(Ctx(), ticket.Str("token")));
  EXPECT_EQ(Do("POST", Computers("/desk/disconnect"), Gen(2), ann).status, 204);
  EXPECT_EQ(Do("POST", Computers("/desk/revoke"), Gen(3), As("ann")).status, 204);
  // A revoked computer still reads back.
  EXPECT_EQ(Do("GET", Computers("/desk"), "", As("ann")).status, 200);
}

TEST_F(ComputerRoutesTest, UnknownToolIsRefusedAfterTheWrapperWithoutATicket) {
  OnlineComputer("desk");
  // screenshot is not a tool name. Validation fails after the request wrapper has written its own
  // audit row, but before the computer.operation row or any ticket.
  Reply r =
      Do("POST", Computers("/desk/invoke"), R"({"generation":1,"tool":"screenshot"})", As("bob"));
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.Slug(), "computer-validation");
  EXPECT_EQ(AuditRows("api.mutation_requested"), 1);
  EXPECT_EQ(AuditRows("computer.operation"), 0);
  EXPECT_EQ(tidewire_.http.request_count(), 0u);
}

TEST_F(ComputerRoutesTest, RemoteRecordsOnlyTheStartOfASession) {
  OnlineComputer("desk");
  // The scripted tidewire answers every remote call with the same session ids.
  SetScript([](const qor::testkit::StandinRequest&) {
    return JsonReply(200, R"({"remoteId":"rs_1","mediaUrl":"wss://m","room":"r"})");
  });
  // A non-empty remoteId renews an existing remote session: it is forwarded but not recorded as a
  // start.
  Reply renewed =
      Do("POST", Computers("/desk/remote"),
         R"({"generation":1,"monitorId":"m1","remoteId":"rs_1","stop":false})", As("bob"));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(AuditRows("computer.remote_started"), 0);
  EXPECT_EQ(AuditRows("api.mutation_requested"), 1);

  // An empty remoteId starts a session. tidewire's body comes back verbatim with no-store caching,
  // and the start row records generation, monitor and request id.
  Reply started = Do("POST", Computers("/desk/remote"),
                     R"({"generation":1,"monitorId":"m1","remoteId":"","stop":false})", As("bob"));
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"remoteId":"rs_1","mediaUrl":"wss://m","room":"r"})");
  EXPECT_EQ(started.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Text("SELECT metadata::text FROM audit_events WHERE action = "
                 "'computer.remote_started'"),
            Text("SELECT jsonb_build_object('generation', 1, 'monitorId', 'm1', 'requestId', "
                 "metadata->>'requestId')::text FROM audit_events WHERE action = "
                 "'computer.remote_started'"));
  // The second forwarded request carries an operator ticket for bob in its body and the tidewire
  // service token as bearer.
  auto sent = TidewireRequests(kRemote);
  ASSERT_EQ(sent.size(), 2u);
  auto body = qor::json::Parse(sent[1].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Find("monitorId")->string_value(), "m1");
  EXPECT_EQ(body->Find("remoteId")->string_value(), "");
  EXPECT_FALSE(body->Find("stop")->bool_value());
  auto claims = computers_->Inspect(Ctx(), body->Find("token")->string_value());
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->kind, "operator");
  EXPECT_EQ(claims->user_id, UserID("bob"));
  EXPECT_EQ(sent[1].Header("Authorization").value_or(""), "Bearer " + kTidewireToken);
}

TEST_F(ComputerRoutesTest, TidewireRepliesComeBackUnchanged) {
  OnlineComputer("desk");
  // args records what tidewire received: omitted or null args arrive as null, and an array passes
  // through unchanged.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string request;
    std::string args;  // as tidewire receives it
  };
  const Case cases[] = {
      {"conflict", 409, R"({"code":"uncertain"})",
       R"({"generation":1,"tool":"shell","args":{"command":"ls -la"}})", R"({"command":"ls -la"})"},
      {"busy", 429, R"({"code":"busy"})", R"({"generation":1,"tool":"read_file"})", "null"},
      {"host timed out", 504, "not json", R"({"generation":1,"tool":"computer","args":[1,2]})",
       "[1,2]"},
      {"a result", 200, R"({"ok":true,"value":"done"})",
       R"({"generation":1,"tool":"write_file","args":null})", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Status and body come back unchanged even when the body is not JSON, and the reply is always
    // labelled application/json.
    SetScript([&c](const qor::testkit::StandinRequest&) { return JsonReply(c.status, c.body); });
    const size_t before = TidewireRequests(kInvoke).size();
    Reply r = Do("POST", Computers("/desk/invoke"), c.request, As("bob"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto sent = TidewireRequests(kInvoke);
    ASSERT_EQ(sent.size(), before + 1);
    auto body = qor::json::Parse(sent.back().body);
    ASSERT_TRUE(body);
    std::string args;
    qor::json::Writer(args).Value(*body->Find("args"));
    EXPECT_EQ(args, c.args);
  }
  // One computer.operation row per forwarded invoke, whatever tidewire answered.
  EXPECT_EQ(AuditRows("computer.operation"), 4);
}

TEST_F(ComputerRoutesTest, AuditFailureSendsNothing) {
  OnlineComputer("desk");
  // The wrapper's row passes; the handler's own one fails.
  auto made = pool_->ExecScript(
      Ctx(),
      "CREATE FUNCTION test_refuse_operation() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.action = 'computer.operation' THEN RAISE EXCEPTION 'refused'; END IF; "
      "RETURN NEW; END $$; CREATE TRIGGER test_refuse_operation BEFORE INSERT ON audit_events "
      "FOR EACH ROW EXECUTE FUNCTION test_refuse_operation();");
  // The trigger must exist before the request, and only inserts of computer.operation raise.
  ASSERT_TRUE(made) << made.error().Message();
  Reply r = Do("POST", Computers("/desk/invoke"), R"({"generation":1,"tool":"shell"})", As("bob"));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Slug(), "audit-unavailable");
  // The 503 comes from the handler's audit step, before tidewire is called.
  EXPECT_EQ(tidewire_.http.request_count(), 0u);
}

// Requests that may take longer than the usual fixture's deadline.
class ComputerLongRequestTest : public ComputerTest {
 protected:
  // Raises the deadline to 30 s so that a 32 MiB reply and a 9 s delay can both be observed.
  ComputerLongRequestTest() { request_timeout_ = 30s; }
};

TEST_F(ComputerLongRequestTest, InvokeRepliesUpTo32MiB) {
  OnlineComputer("desk");
  // 32u << 20 is 33554432 bytes. A reply of exactly that size is relayed whole, and one byte more
  // is an internal error.
  const size_t cap = 32u << 20;
  for (size_t size : {cap, cap + 1}) {
    SCOPED_TRACE(size);
    SetScript([size](const qor::testkit::StandinRequest&) {
      return qor::testkit::StandinReply::Oversized(size);
    });
    Reply r =
        Do("POST", Computers("/desk/invoke"), R"({"generation":1,"tool":"shell"})", As("bob"));
    if (size == cap) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), cap);
    } else {
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(r.Slug(), "internal");
    }
  }
}

TEST_F(ComputerLongRequestTest, ASlowTidewireFailsOnceWithoutRetry) {
  OnlineComputer("desk");
  // tidewire delays its headers by 9 s, and the test expects the invoke call to give up before
  // then.
  SetScript([](const qor::testkit::StandinRequest&) {
    qor::testkit::StandinReply reply = JsonReply(200, R"({"ok":true})");
    reply.header_delay = 9s;
    return reply;
  });
  const auto started = std::chrono::steady_clock::now();
  Reply r = Do("POST", Computers("/desk/invoke"), R"({"generation":1,"tool":"shell"})", As("bob"));
  const auto took = std::chrono::steady_clock::now() - started;
  // Either a timeout or an internal failure is accepted, but only one request may reach tidewire
  // and the failure must be logged.
  EXPECT_GE(r.status, 500) << r.body;
  EXPECT_TRUE(r.Slug() == "timeout" || r.Slug() == "internal") << r.body;
  EXPECT_LT(took, 9s);
  EXPECT_EQ(TidewireRequests(kInvoke).size(), 1u);
  EXPECT_NE(Log().find("request failed"), std::string::npos);
}

// --- Introspection ------------------------------------------------------------------------

class ComputerIntrospectionTest : public ComputerTest {
 protected:
  // Posts a token and an action to tidewire's introspection route, authenticated by default with
  // the tidewire service headers.
  Reply Introspect(const std::string& token, const std::string& action, Fields headers = {}) {
    if (headers.empty()) headers = Tidewire();
    return Do("POST", std::string(kIntrospect),
              R"({"token":)" + Quote(token) + R"(,"action":)" + Quote(action) + "}", headers);
  }
  // Encodes the value as an escaped JSON string, so any token or action still yields a well-formed
  // body.
  static std::string Quote(const std::string& s) {
    std::string out;
    qor::json::Writer(out).String(s);
    return out;
  }
  int64_t Generation(const std::string& id) {
    // The stored generation, used to see which actions raise it.
    return Count("SELECT generation FROM computers WHERE id = $1", {id});
  }
};

TEST_F(ComputerIntrospectionTest, ActionsOnTickets) {
  OnlineComputer("desk");
  const std::string host = HostTicket("desk", 1);
  const std::string op = OperatorTicket("desk", 1);
  struct Case {
    const char* name;
    std::string token;
    std::string action;
    Fields headers;
    int status;
    const char* slug;
  };
  // Refusals by kind: a wrong service token is 401, an action the ticket kind may not take is 403,
  // an unknown action is 422, and a changed token is 401.
  const Case cases[] = {
      {"another service token", host, "", Tidewire(std::string(40, 'x')), 401, "unauthenticated"},
      {"heartbeat on an operator ticket", op, "heartbeat", {}, 403, "forbidden"},
      {"reboot on a host ticket", host, "reboot", {}, 422, "computer-validation"},
      {"a forged ticket", host + "x", "", {}, 401, "unauthenticated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Introspect(c.token, c.action, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Slug(), c.slug);
  }

  // Plain introspection of an operator ticket must change neither the heartbeat nor the
  // generation.
  const std::string heartbeat_before =
      Text("SELECT last_heartbeat_at::text FROM computers WHERE id = 'desk'");
  Reply plain = Introspect(op, "");
  ASSERT_EQ(plain.status, 200) << plain.body;
  const qor::json::Value reply = plain.Json();
  ASSERT_NE(reply.Find("active"), nullptr);
  EXPECT_TRUE(reply.Find("active")->bool_value());
  const qor::json::Value* claims = reply.Find("claims");
  ASSERT_NE(claims, nullptr);
  EXPECT_EQ(claims->Find("kind")->string_value(), "operator");
  EXPECT_EQ(claims->Find("computerId")->string_value(), "desk");
  EXPECT_EQ(claims->Find("userId")->string_value(), UserID("ann"));
  // An operator ticket carries no agent id.
  EXPECT_EQ(claims->Find("agentId"), nullptr);
  EXPECT_EQ(Text("SELECT last_heartbeat_at::text FROM computers WHERE id = 'desk'"),
            heartbeat_before);
  EXPECT_EQ(Generation("desk"), 1);

  // tidewire's heartbeats keep the computer listed past the first heartbeat's time-to-live.
  clock_.Advance(20s);
  ASSERT_EQ(Introspect(host, "heartbeat").status, 200);
  clock_.Advance(20s);
  Reply listed = Do("GET", Computers(), "", As("bob"));
  EXPECT_EQ(Ids(listed), std::vector<std::string>{"desk"}) << listed.body;

  // Disconnect reports the ticket's generation 1 and raises the stored one to 2, so the same host
  // ticket is stale afterwards and conflicts.
  Reply ended = Introspect(host, "disconnect");
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(ended.Json().Find("claims")->Find("generation")->AsInt64().value_or(0), 1);
  EXPECT_EQ(Generation("desk"), 2);
  Reply stale = Introspect(host, "");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(stale.Slug(), "conflict");
}

TEST_F(ComputerIntrospectionTest, ARevokedComputersTicketConflicts) {
  OnlineComputer("desk");
  const std::string host = HostTicket("desk", 1);
  // Revoking at generation 1 makes the existing host ticket conflict, even for a heartbeat.
  ASSERT_TRUE(computers_->Revoke(Ctx(), DevicePrincipal("ann"), ws_, "desk", 1));
  Reply r = Introspect(host, "heartbeat");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.Slug(), "conflict");
}

// --- The host socket ----------------------------------------------------------------------

// tidewire's host socket: echoes text messages and remembers what the upgrade carried.
class ComputerSocketTest : public ComputerTest {
 protected:
  // A 1 s deadline, which the upgrade test then outlives.
  ComputerSocketTest() { request_timeout_ = 1s; }
  // Port 1 on loopback serves as an origin that nothing answers; otherwise the echo server is
  // started and its origin returned.
  std::string TidewireOrigin() override {
    if (unreachable_) return "http://127.0.0.1:1";
    return upstream_.Start(testdata::WsEchoUpstream::Pick::kLast);
  }
  // Stops the echo server after the base teardown.
  void TearDown() override {
    ComputerTest::TearDown();
    upstream_.Stop();
  }

  bool unreachable_ = false;
  testdata::WsEchoUpstream upstream_;
};

TEST_F(ComputerSocketTest, AnyQueryIsRefusedBeforeTidewire) {
  // Even with upgrade headers, any query string, including an empty one after the question mark,
  // is refused before tidewire.
  const Fields upgrade = {{"Sec-WebSocket-Protocol", "qor-computer.abc"},
                          {"Connection", "Upgrade"},
                          {"Upgrade", "websocket"}};
  for (const char* path : {"/v1/computers/host/ws?ticket=abc", "/v1/computers/host/ws?"}) {
    SCOPED_TRACE(path);
    Reply r = Do("GET", path, "", upgrade);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.Slug(), "forbidden");
  }
  EXPECT_EQ(upstream_.upgrades(), 0);
}

TEST_F(ComputerSocketTest, TheUpgradeReachesTidewireWithoutCredentialsAndOutlivesTheDeadline) {
  qor::net::WsClient ws_client;
  qor::net::WsConnectOptions options;
  // The host offers two subprotocols, along with browser credentials that must not reach tidewire.
  options.subprotocols = {"qor-computer-host", "qor-ticket.abc"};
  options.headers.Set("Cookie", "ory_kratos_session=secret");
  options.headers.Set("Authorization", "Bearer user-token");
  options.headers.Set("X-CSRF-Token", "csrf");
  qor::net::WsHandshakeResponse handshake;
  auto socket = ws_client.Connect(Ctx(), "ws://" + listener_->address() + "/v1/computers/host/ws",
                                  options, &handshake);
  ASSERT_TRUE(socket) << socket.error().Message();
  // The ticket-carrying subprotocol is the one agreed, and no cookie is set on the way back.
  EXPECT_EQ((*socket)->subprotocol(), "qor-ticket.abc");
  EXPECT_FALSE(handshake.headers.Has("Set-Cookie"));
  {
    // The upgrade sent upstream keeps its path and offered subprotocols. It drops cookie,
    // authorization, CSRF and forwarded headers, and its Host is set to tidewire's own address.
    const qor::net::Headers seen = upstream_.headers();
    EXPECT_EQ(upstream_.target(), "/v1/computers/host/ws");
    EXPECT_EQ(qor::net::OfferedSubprotocols(seen),
              (std::vector<std::string>{"qor-computer-host", "qor-ticket.abc"}));
    EXPECT_FALSE(seen.Has("Cookie"));
    EXPECT_FALSE(seen.Has("Authorization"));
    EXPECT_FALSE(seen.Has("X-CSRF-Token"));
    EXPECT_FALSE(seen.Has("X-Forwarded-For"));
    EXPECT_FALSE(seen.Has("X-Forwarded-Host"));
    EXPECT_EQ(seen.Get("Host").value_or(""), upstream_.address());
  }
  (*socket)->Start({});
  // Past the API's 1 s request deadline the tunnel still carries messages.
  std::this_thread::sleep_for(1500ms);
  // Sent after 1.5 s, beyond the 1 s deadline, and still echoed back by tidewire.
  ASSERT_TRUE((*socket)->SendAndWait("hello"));
  auto echoed = (*socket)->Receive(5s);
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->data, "echo:hello");
  (*socket)->Close(1000, "done");
  (void)(*socket)->WaitClosed(5s);
}

class ComputerUnreachableSocketTest : public ComputerSocketTest {
 protected:
  // Makes TidewireOrigin return the unreachable address.
  ComputerUnreachableSocketTest() { unreachable_ = true; }
};

TEST_F(ComputerUnreachableSocketTest, AnUnreachableTidewireIsRealtimeUnavailable) {
  // A complete upgrade request to an unreachable tidewire is answered with 503 rather than
  // upgraded.
  Reply r = Do("GET", "/v1/computers/host/ws", "",
               {{"Sec-WebSocket-Protocol", "qor-ticket.abc"},
                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                {"Sec-WebSocket-Version", "13"},
                {"Connection", "Upgrade"},
                {"Upgrade", "websocket"}});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Slug(), "realtime-unavailable");
}

}  // namespace
}  // namespace keelhouse::httpapi
