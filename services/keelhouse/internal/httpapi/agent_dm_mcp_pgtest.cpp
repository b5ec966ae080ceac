// The direct-message MCP endpoint over the real handler chain, the collaboration model and
// PostgreSQL: the frame and the catalogue, the checks before a tool runs, the audit of a
// send, idempotent sends and reads inside the agent's DM.
#include <algorithm>

#include "services/keelhouse/internal/httpapi/testdata/agent_api_test.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_identity_fakes.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_mcp_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// Must be the path registered in RegisterAgentDMMCPRoutes.
constexpr std::string_view kAgentDmMcpPath = "/internal/v1/agent-dm/mcp";
// Must equal the server's failure text word for word, because each failing case compares against
// it exactly.
constexpr std::string_view kFailureText =
    "DM operation denied or unavailable. Check recipient, current permissions and arguments.";

class AgentDMMCPTest : public AgentApiTest {
 protected:
  // Installs this fixture's fake workload introspector and actor-context issuer, so the handler
  // checks run against them.
  void Configure(Server& server) override {
    AgentApiTest::Configure(server);
    server.WithWorkloadIntrospector(introspector_);
    server.WithAgentProxy(issuer_);
  }
  // Adds gus as a guest for the recipient tests. Workload "wl" maps to this workspace and agent,
  // and actor tokens are registered for ann, gus and a context whose agent is not this one.
  void SetUp() override {
    AgentApiTest::SetUp();
    if (HasFatalFailure()) return;
    AddMember(ws_, "gus", "guest");
    ann_ = UserID("ann");
    bob_ = UserID("bob");
    gus_ = UserID("gus");
    agent_ = MakeAgent("Helper");
    introspector_.Set("wl", {ws_, agent_, "system:serviceaccount:qor-ws:agent-h-identity", "t1"});
    Actor("ac-ann", ann_);
    Actor("ac-gus", gus_);
    ActorContextClaims other = Claims(ann_);
    other.agent_id = "agt_other";
    issuer_.Set("ac-other-agent", other);
  }

  // Builds claims for a member-role user turn of this agent, with the user as both the actor and
  // the user. Session and project are empty unless given.
  ActorContextClaims Claims(const std::string& user, std::string session = "",
                            std::string project = "") {
    ActorContextClaims c;
    c.workspace_id = ws_;
    c.agent_id = agent_;
    c.session_id = std::move(session);
    c.project_id = std::move(project);
    c.actor_type = "user";
    c.actor_id = user;
    c.user_id = user;
    c.role = "member";
    return c;
  }
  void Actor(std::string token, const std::string& user, std::string session = "",
             std::string project = "") {
    issuer_.Set(std::move(token), Claims(user, std::move(session), std::move(project)));
  }

  // Wraps the raw JSON-RPC text in the envelope with the given actor token and always uses
  // workload "wl".
  Reply Rpc(std::string_view request, std::string_view actor = "ac-ann") {
    return Do("POST", kAgentDmMcpPath, AgentMCPEnvelope(actor, request), AgentMCPHeaders("wl"));
  }
  ToolReply Call(std::string_view tool, std::string_view arguments,
                 std::string_view actor = "ac-ann") {
    return ToolReply::Of(Rpc(ToolCallRequest(tool, arguments), actor));
  }
  // Builds a dm_send arguments object with all three required keys, quoting each value.
  ToolReply Send(std::string_view to, std::string_view body, std::string_view key,
                 std::string_view actor = "ac-ann") {
    return Call("dm_send",
                qor::StrCat("{\"userId\":", Quote(to), ",\"body\":", Quote(body),
                            ",\"idempotencyKey\":", Quote(key), "}"),
                actor);
  }
  static std::string IdOf(const ToolReply& r) {
    const qor::json::Value v = r.Json();
    const qor::json::Value* id = v.Find("id");
    return id != nullptr && id->is_string() ? id->string_value() : "<none>";
  }
  // Counts only dm_send audit rows in this workspace, so sends that fail before the audit do not
  // raise it.
  int64_t SendAudits() {
    return Count(
        "SELECT count(*) FROM audit_events WHERE action = 'agent.dm.send' AND workspace_id = "
        "$1::uuid",
        {ws_});
  }
  int64_t AgentMessages() {
    return Count("SELECT count(*) FROM messages WHERE author_agent_id = $1", {agent_});
  }
  // The session of the agent's DM with the user.
  std::string DMSession(const std::string& user) {
    return Text(
        "SELECT agent_session_id FROM conversations WHERE workspace_id = $1 AND dm_user_id = $2 "
        "AND agent_session_id IS NOT NULL",
        {ws_, user});
  }

  TestIntrospector introspector_;
  TestIssuer issuer_;
  std::string ann_, bob_, gus_, agent_;
};

// A notifications/initialized message gets 202 with an empty body. initialize echoes even an
// object id. A notification of any other kind is answered with method-not-found and a null id.
TEST_F(AgentDMMCPTest, FrameAndCatalogue) {
  Reply initialized =
      Rpc("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"notifications/initialized\"}");
  EXPECT_EQ(initialized.status, 202);
  EXPECT_EQ(initialized.body, "");
  Reply init = Rpc("{\"jsonrpc\":\"2.0\",\"id\":{\"a\": 1},\"method\":\"initialize\"}");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.body,
            "{\"jsonrpc\":\"2.0\",\"id\":{\"a\":1},\"result\":{\"protocolVersion\":\"2025-06-18\","
            "\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"qor.dm\",\"version\":"
            "\"1\"}}}\n");
  Reply other = Rpc("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\"}");
  EXPECT_EQ(other.body,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Method not "
            "found\"}}\n");

  Reply list = Rpc("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}");
  ASSERT_EQ(list.status, 200);
  const qor::json::Value v = list.Json();
  const qor::json::Value* result = v.Find("result");
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->members().size(), 1u);
  const qor::json::Value* tools = result->Find("tools");
  ASSERT_TRUE(tools != nullptr && tools->is_array());
  struct Want {
    std::string name;
    std::vector<std::string> properties, required;
    bool read_only;
  };
  // Property names are sorted before they are compared, because member order is not part of the
  // check. Required keys are compared in the declared order.
  const std::vector<Want> want = {
      {"dm_recipients", {}, {}, true},
      {"dm_read", {"cursor"}, {}, true},
      {"dm_send", {"body", "idempotencyKey", "userId"}, {"userId", "body", "idempotencyKey"}, false},
  };
  ASSERT_EQ(tools->elements().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const qor::json::Value& t = tools->elements()[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(t.Find("name")->string_value(), want[i].name);
    EXPECT_FALSE(t.Find("description")->string_value().empty());
    const qor::json::Value* schema = t.Find("inputSchema");
    EXPECT_EQ(schema->Find("type")->string_value(), "object");
    EXPECT_FALSE(schema->Find("additionalProperties")->bool_value());
    std::vector<std::string> properties;
    for (const auto& [name, p] : schema->Find("properties")->members()) {
      properties.push_back(name);
      EXPECT_EQ(p.Find("type")->string_value(), "string");
    }
    std::ranges::sort(properties);
    EXPECT_EQ(properties, want[i].properties);
    std::vector<std::string> required;
    for (const auto& r : schema->Find("required")->elements()) required.push_back(r.string_value());
    EXPECT_EQ(required, want[i].required);
    const qor::json::Value* annotations = t.Find("annotations");
    EXPECT_EQ(annotations->members().size(), 1u);
    EXPECT_EQ(annotations->Find("readOnlyHint")->bool_value(), want[i].read_only);
  }
}

TEST_F(AgentDMMCPTest, RefusalsBeforeAnyToolRuns) {
  const std::string list = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}";
  struct Case {
    std::string name;
    std::string body;
    std::string workload;
    int status;
    std::string slug;
  };
  // The envelope text around the filler is 19 bytes, so 19 + 2097152 - 18 = 2097153, which is one
  // byte over the limit.
  const std::string over_limit =
      qor::StrCat("{\"actorContext\":\"", std::string((2 << 20) - 18, 'x'), "\"}");
  ASSERT_EQ(over_limit.size(), std::size_t{(2 << 20) + 1});
  // The other-agent cases send a malformed request yet expect 403, which shows the actor is
  // checked before the JSON-RPC body is parsed.
  const std::vector<Case> cases = {
      {"extra envelope key",
       qor::StrCat("{\"actorContext\":\"ac-ann\",\"request\":", list, ",\"x\":1}"), "wl", 400,
       "invalid-json"},
      {"2 MiB + 1", over_limit, "wl", 400, "invalid-json"},
      {"unknown workload", AgentMCPEnvelope("ac-ann", list), "wl-nope", 401, "unauthenticated"},
      // The agent is checked before the request is looked at.
      {"another agent's context, malformed request",
       AgentMCPEnvelope("ac-other-agent", "{\"jsonrpc\":1}"), "wl", 403, "forbidden"},
      {"another agent's context, no JSON-RPC at all", AgentMCPEnvelope("ac-other-agent", "[]"),
       "wl", 403, "forbidden"},
      {"not JSON-RPC 2.0", AgentMCPEnvelope("ac-ann", "{\"jsonrpc\":\"1.0\",\"method\":\"x\"}"),
       "wl", 409, "conflict"},
      {"no request", "{\"actorContext\":\"ac-ann\"}", "wl", 409, "conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", kAgentDmMcpPath, c.body, AgentMCPHeaders(c.workload));
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(r.Slug(), c.slug);
  }
}

// Sending twice under k1 stores one message and returns the same id both times, but writes two
// audit rows, since the audit comes before the send.
TEST_F(AgentDMMCPTest, SendTwiceUnderOneKey) {
  ToolReply first = Send(bob_, "Your report is ready.", "k1");
  ASSERT_FALSE(first.is_error) << first.text;
  const qor::json::Value message = first.Json();
  EXPECT_EQ(message.Find("body")->string_value(), "Your report is ready.");
  EXPECT_EQ(message.Find("authorAgentId")->string_value(), agent_);
  ToolReply again = Send(bob_, "Your report is ready.", "k1");
  ASSERT_FALSE(again.is_error) << again.text;
  EXPECT_EQ(IdOf(again), IdOf(first));
  EXPECT_EQ(SendAudits(), 2);
  EXPECT_EQ(AgentMessages(), 1);
  EXPECT_EQ(Text("SELECT metadata->>'recipientId' FROM audit_events WHERE action = "
                 "'agent.dm.send' LIMIT 1"),
            bob_);
  EXPECT_EQ(Text("SELECT resource_type || ':' || resource_id || ':' || actor_user_id::text FROM "
                 "audit_events WHERE action = 'agent.dm.send' LIMIT 1"),
            qor::StrCat("agent:", agent_, ":", ann_));

  // The same key for another message is refused, after its audit.
  struct Case {
    const char* name;
    std::string to, body;
  };
  // Reusing k1 with another body or recipient still gets HTTP 200 with the failure text. Each
  // attempt adds an audit row and no message.
  const std::vector<Case> cases = {{"another body", bob_, "Something else."},
                                   {"another recipient", UserID("cat"), "Your report is ready."}};
  int64_t audits = SendAudits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolReply r = Send(c.to, c.body, "k1");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, kFailureText);
    EXPECT_EQ(SendAudits(), ++audits);
  }
  EXPECT_EQ(AgentMessages(), 1);
}

// The empty and 129-byte keys fail before the audit. The 128-byte and " k " keys each send, which
// gives the two agent messages counted at the end.
TEST_F(AgentDMMCPTest, IdempotencyKeyBounds) {
  struct Case {
    const char* name;
    std::string key;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"129 bytes", std::string(129, 'k'), false},
      {"128 bytes", std::string(128, 'k'), true},
      {"kept as sent, blanks and all", " k ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t audits = SendAudits();
    ToolReply r = Send(bob_, "Hello", c.key);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.is_error, !c.ok) << r.text;
    EXPECT_EQ(SendAudits(), audits + (c.ok ? 1 : 0));
  }
  EXPECT_EQ(AgentMessages(), 2);
}

// The first send creates the agent's DM with bob. An actor whose session is that DM reads one item
// and gets no nextCursor.
TEST_F(AgentDMMCPTest, ReadOnlyInsideTheDM) {
  ToolReply sent = Send(bob_, "First", "k1");
  ASSERT_FALSE(sent.is_error) << sent.text;
  const std::string dm_session = DMSession(bob_);
  ASSERT_NE(dm_session, "<null>");
  Actor("ac-bob-dm", bob_, dm_session);
  ToolReply read = Call("dm_read", "{}", "ac-bob-dm");
  ASSERT_FALSE(read.is_error) << read.text;
  const qor::json::Value page = read.Json();
  ASSERT_EQ(page.Find("items")->elements().size(), 1u);
  EXPECT_EQ(page.Find("items")->elements()[0].Find("id")->string_value(), IdOf(sent));
  EXPECT_EQ(page.Find("nextCursor"), nullptr);

  const std::string project = MakeProject("launch");
  collaboration::CreateSessionInput in;
  in.title = "Launch";
  in.visibility = "project";
  in.project_id = project;
  // A project-visible session gives an activity with a session that is not a DM, for the first
  // failing case.
  auto project_session = collab_->CreateSession(Ctx(), Principal("bob"), ws_, agent_, in, {});
  ASSERT_TRUE(project_session) << project_session.error().Message();
  Actor("ac-bob-project", bob_, project_session->value.id, project);

  struct Case {
    const char* name;
    std::string actor;
    std::string arguments;
  };
  // Each case must fail with the fixed text. ac-ann-in-bobs-dm is registered just below, before
  // the loop uses it.
  const std::vector<Case> cases = {
      {"from a project activity", "ac-bob-project", "{}"},
      {"outside any session", "ac-ann", "{}"},
      {"another person's DM session", "ac-ann-in-bobs-dm", "{}"},
      {"an invalid cursor", "ac-bob-dm", "{\"cursor\":\"not a cursor\"}"},
  };
  Actor("ac-ann-in-bobs-dm", ann_, dm_session);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolReply r = Call("dm_read", c.arguments, c.actor);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, kFailureText);
  }
}

// The ids are compared with a sorted list, so the recipients must come back in id order. Guest gus
// must be absent.
TEST_F(AgentDMMCPTest, RecipientsAreNonGuestsWhoMayRead) {
  ToolReply r = Call("dm_recipients", "{}");
  ASSERT_FALSE(r.is_error) << r.text;
  std::vector<std::string> ids;
  const qor::json::Value list = r.Json();
  for (const auto& item : list.elements()) {
    ids.push_back(item.Find("userId")->string_value());
    EXPECT_TRUE(item.Find("name")->is_string());
  }
  std::vector<std::string> want = {ann_, bob_, UserID("cat")};
  std::ranges::sort(want);
  EXPECT_EQ(ids, want);

  // A guest's turn may not write from its activity at all.
  ToolReply guest = Call("dm_recipients", "{}", "ac-gus");
  EXPECT_TRUE(guest.is_error);
  EXPECT_EQ(guest.text, kFailureText);
  // Nor reach a guest.
  ToolReply to_guest = Send(gus_, "Hi", "k-guest");
  EXPECT_TRUE(to_guest.is_error);
}

// None of these names is a JSON-RPC error; each is a tool result with isError set. No audit row is
// written, because unknown names fail before the audit.
TEST_F(AgentDMMCPTest, ToolNamesAreExact) {
  for (std::string_view name : {"DM_SEND", "dm_Send", "dm_delete", ""}) {
    SCOPED_TRACE(name);
    Reply raw = Rpc(ToolCallRequest(name, "{\"userId\":\"x\",\"body\":\"b\",\"idempotencyKey\":\"k\"}"));
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.Json().Find("error"), nullptr) << raw.body;
    ToolReply r = ToolReply::Of(raw);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, kFailureText);
  }
  EXPECT_EQ(SendAudits(), 0);
}

// Unknown keys at every level are ignored. The projectId in the arguments has no effect, since the
// source comes only from the claims.
TEST_F(AgentDMMCPTest, ExtraKeysInsideTheRequestAreIgnored) {
  Reply r = Rpc(qor::StrCat(
      "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"tools/call\",\"extra\":[1],\"params\":{"
      "\"name\":\"dm_send\",\"more\":true,\"arguments\":{\"userId\":",
      Quote(bob_), ",\"body\":\"Hi\",\"idempotencyKey\":\"k\",\"projectId\":\"elsewhere\"}}}"));
  ToolReply tool = ToolReply::Of(r);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(tool.is_error) << tool.text;
  EXPECT_EQ(r.Json().Find("id")->string_value(), "x");
}

// When the audit insert is refused, the reply is a 503 audit-unavailable problem rather than a
// JSON-RPC result. Neither a message nor a DM conversation is created.
TEST_F(AgentDMMCPTest, FailedAuditSendsNothing) {
  RefuseWrites("audit_events", "INSERT");
  Reply r = Rpc(ToolCallRequest(
      "dm_send", qor::StrCat("{\"userId\":", Quote(bob_), ",\"body\":\"Hi\",\"idempotencyKey\":\"k\"}")));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Slug(), "audit-unavailable");
  EXPECT_EQ(r.Json().Find("jsonrpc"), nullptr);
  EXPECT_EQ(AgentMessages(), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM conversations WHERE dm_user_id = $1", {bob_}), 0);
}

}  // namespace
}  // namespace keelhouse::httpapi
