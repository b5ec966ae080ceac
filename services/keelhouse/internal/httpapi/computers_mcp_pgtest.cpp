// The computer MCP endpoint over the real handler chain, computer service and collaboration
// model, as portlatch posts to it: the protocol's own answers, the session check of listing
// and execution, and how tidewire's results and failures reach the agent.
#include "services/keelhouse/internal/httpapi/testdata/agent_identity_fakes.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_mcp_test.hpp"
#include "services/keelhouse/internal/httpapi/testdata/computer_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// Drives the computer MCP route end to end through the test server, with a test workload
// introspector and actor-context issuer registered in Configure. SetUp creates one agent and
// session and registers three actor tokens: one for the session, one with no session, and one
// whose agent differs from the workload's. Call wraps a JSON-RPC body in an agent envelope for
// workload wl-1. Execute and Listed build tools/call requests on Call, and RpcError reads back an
// error's message. The tests cover protocol replies, session filtering, tidewire reply mapping,
// audit failure and the session audience rule.
constexpr std::string_view kMCP = "/internal/v1/computers/mcp";
constexpr std::string_view kSessionDenied =
    "Computer disconnected or access denied for this session and its audience";

class ComputerMCPTest : public ComputerTest {
 protected:
  // Registers the test introspector and issuer that computerMCP asks for the workload and the
  // actor context.
  void Configure(Server& server) override {
    ComputerTest::Configure(server);
    server.WithWorkloadIntrospector(introspector_);
    server.WithAgentProxy(issuer_);
  }
  void SetUp() override {
    ComputerTest::SetUp();
    agent_ = MakeAgent("Operator");
    session_ = MakeSession(agent_);
    // Binds workload token wl-1 to this workspace and agent, matching the ids that the actor
    // claims carry.
    introspector_.Set("wl-1", {ws_, agent_, "agent-subject", "tok_1"});
    Actor("actor-ann", session_);
    Actor("actor-no-session", "");
    ActorContextClaims other = Claims(session_);
    other.agent_id = "other-agent";
    // The same claims as actor-ann except for the agent, so the actor check against the workload
    // refuses them.
    issuer_.Set("actor-other-agent", other);
  }
  // Claims for ann as workspace owner; an empty session or project stays empty in the claims.
  ActorContextClaims Claims(const std::string& session, const std::string& project = "") {
    ActorContextClaims c;
    c.workspace_id = ws_;
    c.agent_id = agent_;
    c.session_id = session;
    c.project_id = project;
    c.actor_type = "user";
    c.actor_id = UserID("ann");
    c.user_id = UserID("ann");
    c.role = "owner";
    return c;
  }
  void Actor(const std::string& token, const std::string& session,
             const std::string& project = "") {
    issuer_.Set(token, Claims(session, project));
  }
  Reply Call(const std::string& request, const std::string& actor = "actor-ann") {
    return Do("POST", std::string(kMCP), AgentMCPEnvelope(actor, request), AgentMCPHeaders("wl-1"));
  }
  // args is always {"command":"ls"} whatever the tool. For example, Execute("wide", 1) sends
  // {"computerId":"wide","generation":1,"tool":"shell","args":{"command":"ls"}}.
  Reply Execute(const std::string& computer, int64_t generation, const std::string& tool = "shell",
                const std::string& actor = "actor-ann") {
    return Call(ToolCallRequest("computers_execute",
                                R"({"computerId":")" + computer + R"(","generation":)" +
                                    std::to_string(generation) + R"(,"tool":")" + tool +
                                    R"(","args":{"command":"ls"}})"),
                actor);
  }
  // The ids of the computers_list result.
  std::vector<std::string> Listed(const std::string& actor = "actor-ann") {
    Reply r = Call(ToolCallRequest("computers_list", "{}"), actor);
    EXPECT_EQ(r.status, 200) << r.body;
    ToolReply tool = ToolReply::Of(r);
    EXPECT_TRUE(tool.has_result) << r.body;
    std::vector<std::string> ids;
    const qor::json::Value list = tool.Json();
    // A result that is not an array yields one marker id, so the caller's comparison fails with a
    // readable value.
    if (!list.is_array()) return {"<not an array>"};
    for (const auto& c : list.elements()) ids.push_back(c.Find("id")->string_value());
    return ids;
  }
  // Also checks that the error code is the shared -32000; a reply carrying a result yields <no
  // error>.
  static std::string RpcError(const Reply& r) {
    const qor::json::Value v = r.Json();
    const qor::json::Value* err = v.Find("error");
    if (err == nullptr) return "<no error>";
    EXPECT_EQ(err->Find("code")->AsInt64().value_or(0), -32000);
    return err->Find("message")->string_value();
  }

  TestIntrospector introspector_;
  TestIssuer issuer_;
  std::string agent_;
  std::string session_;
};

TEST_F(ComputerMCPTest, ProtocolAnswers) {
  struct Case {
    const char* name;
    std::string request;
    std::string actor;
    int status;
    std::string body;  // the whole body, or "" when checked by slug
    const char* slug;
  };
  // Refusals before dispatch are HTTP errors compared by slug, and replies from the JSON-RPC layer
  // are compared as whole bodies. initialize succeeds without a session because only tools/call
  // checks for one.
  const Case cases[] = {
      {"initialized notification",
       R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})", "actor-ann", 200, "{}\n",
       ""},
      {"another JSON-RPC version", R"({"jsonrpc":"1.0","id":1,"method":"tools/list"})", "actor-ann",
       422, "", "computer-validation"},
      {"generation as a string",
       ToolCallRequest("computers_execute", R"({"computerId":"d","generation":"1"})"), "actor-ann",
       422, "", "computer-validation"},
      {"not an object", "[1]", "actor-ann", 422, "", "computer-validation"},
      {"tools/call without a session", ToolCallRequest("computers_list", "{}"), "actor-no-session",
       403, "", "forbidden"},
      {"another agent's actor", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       "actor-other-agent", 403, "", "forbidden"},
      {"an unknown actor", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "nope", 403, "",
       "forbidden"},
      {"another method", R"({"jsonrpc":"2.0","id":"x","method":"ping"})", "actor-ann", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"error\":{\"code\":-32000,\"message\":"
       "\"Unsupported method\"}}\n",
       ""},
      {"initialize without a session", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       "actor-no-session", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\","
       "\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"qor-computers\","
       "\"version\":\"2\"}}}\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(c.request, c.actor);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.body.empty()) {
      EXPECT_EQ(r.Slug(), c.slug);
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // An empty workload header fails workload binding with 401 before the actor is looked at.
  Reply no_workload =
      Do("POST", std::string(kMCP),
         AgentMCPEnvelope("actor-ann", R"({"jsonrpc":"2.0","method":"initialize"})"),
         AgentMCPHeaders(""));
  EXPECT_EQ(no_workload.status, 401);

  // tools/list needs no session either.
  Reply tools =
      Call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})", "actor-no-session");
  ASSERT_EQ(tools.status, 200) << tools.body;
  const qor::json::Value list = *tools.Json().Find("result")->Find("tools");
  ASSERT_EQ(list.elements().size(), 2u);
  EXPECT_EQ(list.elements()[0].Find("name")->string_value(), "computers_list");
  EXPECT_EQ(list.elements()[1].Find("name")->string_value(), "computers_execute");
  // The schema is compared as serialised, so the member order written in ComputerTools matters to
  // this test.
  std::string schema;
  qor::json::Writer(schema).Value(*list.elements()[1].Find("inputSchema"));
  EXPECT_EQ(schema,
            R"({"type":"object","required":["computerId","generation","tool","args"],)"
            R"("properties":{"computerId":{"type":"string"},"generation":{"type":"integer",)"
            R"("minimum":1},"tool":{"type":"string","enum":["read_file","write_file","shell",)"
            R"("computer"]},"args":{"type":"object"}},"additionalProperties":false})");
}

TEST_F(ComputerMCPTest, ListingAndExecutionFollowTheSessionCheck) {
  const std::string project = MakeProject("lab");
  // wide is usable at generation 1. lab-desk is tied to project lab, which this session does not
  // have.
  OnlineComputer("wide");
  OnlineComputer("lab-desk", project);
  // Configured but never connected.
  computers::Configuration off;
  off.name = "Offline";
  off.platform = "win32";
  off.workspace_wide = true;
  off.consent_version = 2;
  ASSERT_TRUE(computers_->Configure(Ctx(), DevicePrincipal("ann"), ws_, "off", off));

  // Only wide passes the session check: lab-desk needs a project session and off is not online.
  EXPECT_EQ(Listed(), std::vector<std::string>{"wide"});
  Reply ran = Execute("wide", 1);
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(ToolReply::Of(ran).text, "null");
  // Generation 2 does not match wide's current 1, so the ticket is refused with the same message
  // as an unusable computer.
  EXPECT_EQ(RpcError(Execute("wide", 2)), kSessionDenied);
  EXPECT_EQ(RpcError(Execute("lab-desk", 1)), kSessionDenied);
  EXPECT_EQ(RpcError(Execute("off", 1)), kSessionDenied);
  // screenshot is an action of the computer tool, not a tool itself, so it fails the tool check.
  EXPECT_EQ(RpcError(Execute("wide", 1, "screenshot")), "Unknown computer tool");
  EXPECT_EQ(RpcError(Call(ToolCallRequest("computers_delete", "{}"))), "Unknown tool");

  // The agent's sent operation is on record with its session.
  EXPECT_EQ(Text("SELECT metadata - 'requestId' FROM audit_events WHERE action = "
                 "'computer.agent_operation'"),
            Text("SELECT jsonb_build_object('agentId', $1::text, 'sessionId', $2::text, "
                 "'tool', 'shell', 'generation', 1)::text",
                 {agent_, session_}));
  // A single row, because every refused call above stopped before the audit step.
  EXPECT_EQ(AuditRows("computer.agent_operation"), 1);

  // Likewise, only the one successful execution reached tidewire.
  EXPECT_EQ(TidewireRequests("/internal/v1/computers/invoke").size(), 1u);
}

TEST_F(ComputerMCPTest, ResultsAndFailuresOfTidewire) {
  OnlineComputer("wide");
  using Reply_ = qor::testkit::StandinReply;
  // Each case scripts tidewire's reply to a computer tool call and states either the expected
  // JSON-RPC error or the content.
  struct Case {
    const char* name;
    std::function<Reply_(const qor::testkit::StandinRequest&)> script;
    std::string error;  // the JSON-RPC error, or "" for a result
    std::string type;   // of the content
    std::string text;   // its text (or data)
  };
  const std::vector<Case> cases = {
      {"png screenshot",
       [](const auto&) {
         return JsonReply(200, R"({"ok":true,"value":{"mimeType":"image/png","data":"iVBO"}})");
       },
       "", "image", "iVBO"},
      {"png without data",
       [](const auto&) {
         // A PNG with empty data is not an image, so the raw value comes back as text.
         return JsonReply(200, R"({"ok":true,"value":{"mimeType":"image/png","data":""}})");
       },
       "", "text", R"({"mimeType":"image/png","data":""})"},
      {"another image type",
       [](const auto&) {
         // Only image/png becomes image content.
         return JsonReply(200, R"({"ok":true,"value":{"mimeType":"image/jpeg","data":"/9j"}})");
       },
       "", "text", R"({"mimeType":"image/jpeg","data":"/9j"})"},
      {"a value", [](const auto&) { return JsonReply(200, R"({"ok":true,"value":[1, 2]})"); }, "",
       "text", "[1,2]"},
      {"not ok", [](const auto&) { return JsonReply(200, R"({"ok":false,"error":"disk full"})"); },
       "Computer operation failed", "", ""},
      {"not a tool result", [](const auto&) { return JsonReply(200, R"([true])"); },
       "Computer operation failed", "", ""},
      {"tidewire fails", [](const auto&) { return JsonReply(500, R"({"code":"internal"})"); },
       "Computer operation failed; mutation outcome may be uncertain. Do not retry "
       "automatically.",
       "", ""},
      {"revoked while running",
       [this](const auto&) {
         // Disables the computer and raises its generation while the operation is in flight, so
         // the ticket fails its second inspection and the output is withheld.
         EXPECT_TRUE(pool_->Exec(Ctx(),
                                 "UPDATE computers SET enabled = false, "
                                 "generation = generation + 1 WHERE id = 'wide'",
                                 {}));
         return JsonReply(200, R"({"ok":true,"value":"secret output"})");
       },
       "Computer access revoked", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetScript(c.script);
    Reply r = Execute("wide", 1, "computer");
    ASSERT_EQ(r.status, 200) << r.body;
    // Error replies must carry neither tidewire's error text nor the withheld output.
    if (!c.error.empty()) {
      EXPECT_EQ(RpcError(r), c.error);
      EXPECT_EQ(r.body.find("disk full"), std::string::npos);
      EXPECT_EQ(r.body.find("secret output"), std::string::npos);
      continue;
    }
    // Each result is expected to hold its content as the first array element.
    const qor::json::Value content = r.Json().Find("result")->Find("content")->elements()[0];
    EXPECT_EQ(content.Find("type")->string_value(), c.type) << r.body;
    if (c.type == "image") {
      EXPECT_EQ(content.Find("mimeType")->string_value(), "image/png");
      EXPECT_EQ(content.Find("data")->string_value(), c.text);
    } else {
      EXPECT_EQ(content.Find("text")->string_value(), c.text);
    }
  }
}

TEST_F(ComputerMCPTest, AnAuditFailureSendsNothing) {
  OnlineComputer("wide");
  // Every audit insert is refused, so the required computer.agent_operation row cannot be written.
  RefuseWrites("audit_events", "INSERT");
  Reply r = Execute("wide", 1);
  // The audit refusal is an HTTP 503, not a JSON-RPC error, and tidewire gets no request.
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Slug(), "audit-unavailable");
  EXPECT_EQ(tidewire_.http.request_count(), 0u);
}

TEST_F(ComputerMCPTest, EveryReaderOfTheSessionMustBeAbleToUseTheComputer) {
  const std::string project = MakeProject("lab");
  collaboration::CreateSessionInput in;
  in.title = "Lab work";
  in.visibility = "project";
  in.project_id = project;
  auto session = collab_->CreateSession(Ctx(), Principal("ann"), ws_, agent_, in, {});
  ASSERT_TRUE(session) << session.error().Message();
  // This actor's claims name the session's project, as the session match requires.
  Actor("actor-lab", session->value.id, project);
  // A turn that names another project than its session's gets no computer.
  Actor("actor-lab-mismatch", session->value.id, "");
  // A computer tied to the lab project, which can be reached only from a project session.
  OnlineComputer("lab-desk", project);

  // bob and cat read the public project's session but may not write in it: they could not
  // use the computer, so the session may not either.
  EXPECT_EQ(Listed("actor-lab"), std::vector<std::string>{});
  EXPECT_EQ(RpcError(Execute("lab-desk", 1, "read_file", "actor-lab")), kSessionDenied);

  // Making bob and cat contributors lets every reader of the session use lab-desk, so the audience
  // check now passes.
  for (const char* who : {"bob", "cat"}) {
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO project_memberships (workspace_id, project_id, user_id, "
                            "role) VALUES ($1, $2, $3, 'contributor')",
                            {ws_, project, UserID(who)}));
  }
  EXPECT_EQ(Listed("actor-lab"), std::vector<std::string>{"lab-desk"});
  // The mismatching turn stays refused because its empty project differs from the session's.
  EXPECT_EQ(Listed("actor-lab-mismatch"), std::vector<std::string>{});
  Reply ran = Execute("lab-desk", 1, "read_file", "actor-lab");
  EXPECT_EQ(ToolReply::Of(ran).text, "null") << ran.body;
  EXPECT_EQ(RpcError(Execute("lab-desk", 1, "read_file", "actor-lab-mismatch")), kSessionDenied);
}

}  // namespace
}  // namespace keelhouse::httpapi
