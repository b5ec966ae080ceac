// The "agents" and "connectors" tools of the workspace MCP endpoint over the real handler
// chain, the collaboration model and PostgreSQL: the guard against an agent widening its own
// reach, the hand-over of revocations, and the rules of single operations.
#include <algorithm>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_api_test.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_identity_fakes.hpp"
#include "services/keelhouse/internal/httpapi/testdata/workspace_mcp_calls.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// ann owns the workspace, bob and cat are members, gus is a guest. The calling agent "Caller"
// is granted the projects alpha and beta; "Worker" is a workspace-wide agent.
class WorkspaceMCPAgentsTest : public AgentApiTest {
 protected:
  // Wires the test fakes into the server so that the workload token and the per-person actor
  // tokens used by Call resolve.
  void Configure(Server& server) override {
    AgentApiTest::Configure(server);
    server.WithWorkloadIntrospector(introspector_);
    server.WithAgentProxy(issuer_);
  }
  void SetUp() override {
    // The catalog is loaded before the base setup because the connector tests install its
    // google-drive entry.
    ASSERT_TRUE(collaboration::InitConnectorCatalog());
    AgentApiTest::SetUp();
    AddMember(ws_, "gus", "guest");
    alpha_ = MakeProject("alpha");
    beta_ = MakeProject("beta");
    gamma_ = MakeProject("gamma");
    collaboration::CreateAgentInput in;
    in.name = "Caller";
    in.project_ids = std::vector<std::string>{alpha_, beta_};
    // Caller is made straight through the service as ann, without an idempotency key, and granted
    // alpha and beta.
    auto made = collab_->CreateAgent(Ctx(), Principal("ann"), ws_, in, {});
    ASSERT_TRUE(made) << made.error().Message();
    caller_ = made->value.id;
    worker_ = MakeAgent("Worker");
    // The workload token "wl" resolves to the Caller agent in this workspace.
    introspector_.Set("wl", {ws_, caller_, "system:serviceaccount:qor-ws:caller-identity", "t1"});
    // Each of ann, bob and gus gets an actor token "ac-<who>" for a turn of Caller on that
    // person's behalf; cat has none.
    for (const std::string who : {"ann", "bob", "gus"}) {
      issuer_.Set("ac-" + who, TurnClaims(ws_, caller_, UserID(who), "ses_turn"));
    }
  }

  ToolReply Call(std::string_view tool, std::string_view arguments,
                 const std::string& who = "ann") {
    // Sends one tools/call through the MCP endpoint as the named person, with Caller's workload
    // headers.
    return ToolReply::Of(Do("POST", std::string(kWorkspaceMCPPath),
                            AgentMCPEnvelope("ac-" + who, ToolCallRequest(tool, arguments)),
                            AgentMCPHeaders("wl")));
  }
  // The arguments {"operation": op, ...rest}; rest is the inside of an object, or empty.
  static std::string Args(std::string_view op, std::string_view rest = "") {
    // The JSON is spliced as text, so rest must already be well-formed members: Args("get",
    // Id("id", "x")) gives {"operation":"get","id":"x"}.
    return qor::StrCat("{\"operation\":", Quote(op), rest.empty() ? "" : ",", rest, "}");
  }
  static std::string Id(std::string_view key, std::string_view value) {
    return qor::StrCat(Quote(key), ":", Quote(value));
  }
  int64_t AuditRows(std::string_view resource_id) {
    // Audit rows are keyed by "tool.operation", so callers pass e.g. "agents.delete"; reads write
    // none.
    return Count(
        "SELECT count(*) FROM audit_events WHERE action = 'agent.workspace.mutation_requested' "
        "AND workspace_id = $1::uuid AND resource_id = $2",
        {ws_, std::string(resource_id)});
  }
  static std::string Str(const ToolReply& r, std::string_view key) {
    const qor::json::Value v = r.Json();
    const qor::json::Value* m = v.Find(key);
    // "<absent>" makes a missing or non-string key show up as a readable mismatch rather than a
    // crash.
    return m != nullptr && m->is_string() ? m->string_value() : "<absent>";
  }
  // participant_set of bob with write access, in a session at version 1.
  ToolReply LetBobWrite(const std::string& session) {
    // Sessions made by MakeSession are at version 1 here, which is what the input carries.
    return Call("agents", Args("participant_set",
                               qor::StrCat(Id("id", worker_), ",", Id("subId", session), ",",
                                           Id("userId", UserID("bob")),
                                           R"(,"input":{"canWrite":true,"version":1})")));
  }
  std::string ProjectIdsOf(const std::string& agent) {
    // Sorted and comma-joined, with an empty string for no grants, so two snapshots compare as
    // plain text.
    return Text(
        "SELECT COALESCE(string_agg(project_id::text, ',' ORDER BY project_id::text), '') "
        "FROM agent_project_grants WHERE agent_id = $1",
        {agent});
  }

  TestIntrospector introspector_;
  TestIssuer issuer_;
  std::string alpha_, beta_, gamma_, caller_, worker_;
};

// The self-deletion is refused, yet its audit row is written and the agent stays live.
TEST_F(WorkspaceMCPAgentsTest, DeletingItselfIsRefusedAfterTheAudit) {
  ToolReply self = Call("agents", Args("delete", Id("id", caller_)));
  EXPECT_TRUE(self.is_error);
  EXPECT_EQ(self.text, qor::StrCat("agents delete", kToolSelfEscalationText));
  EXPECT_EQ(AuditRows("agents.delete"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM agents WHERE id = $1 AND deleted_at IS NULL", {caller_}),
            1);

  // With a trailing blank the id is not the caller's, and the service answers for it.
  ToolReply blank = Call("agents", Args("delete", Id("id", caller_ + " ")));
  // The service answers NotFound for the padded id, and that call is audited too, making two rows.
  EXPECT_EQ(blank.text, qor::StrCat("agents delete", kToolNotFoundText));
  EXPECT_EQ(AuditRows("agents.delete"), 2);

  ToolReply other = Call("agents", Args("delete", Id("id", worker_)));
  // Deleting another agent succeeds with the acknowledgement, keys ascending.
  EXPECT_EQ(other.text, qor::StrCat("{\"agentId\":\"", worker_, "\",\"deleted\":true}"));
  EXPECT_EQ(Count("SELECT count(*) FROM agents WHERE id = $1 AND deleted_at IS NULL", {worker_}),
            0);
}

// Caller updates itself once per case; a refusal leaves its version unchanged while an accepted
// update bumps it by one.
TEST_F(WorkspaceMCPAgentsTest, OwnScopeGuard) {
  struct Case {
    std::string name;
    std::string input;  // without the version
    bool refused;
  };
  const std::string a = Quote(alpha_), b = Quote(beta_), g = Quote(gamma_);
  const std::vector<Case> cases = {
      {"name and description only", R"("name":"Caller 2","description":"Renamed")", false},
      {"the same projects reordered, with repeats",
       qor::StrCat(R"("name":"Caller","projectIds":[)", b, ",", a, ",", b, "]"), false},
      {"projectIds null", R"("name":"Caller","projectIds":null)", false},
      {"workspaceWide unchanged",
       qor::StrCat(R"("name":"Caller","workspaceWide":false,"projectIds":[)", a, ",", b, "]"),
       false},
      // The model clears the projects when the flag comes without a list.
      {"workspaceWide unchanged without the list", R"("name":"Caller","workspaceWide":false)",
       true},
      {"workspaceWide flipped", R"("name":"Caller","workspaceWide":true)", true},
      {"one project more",
       qor::StrCat(R"("name":"Caller","projectIds":[)", a, ",", b, ",", g, "]"), true},
      {"one project less", qor::StrCat(R"("name":"Caller","projectIds":[)", a, "]"), true},
      {"one project replaced", qor::StrCat(R"("name":"Caller","projectIds":[)", a, ",", g, "]"),
       true},
      {"no projects while it has some", R"("name":"Caller","projectIds":[])", true},
  };
  // Taken before the cases and compared after them, so no accepted case may have altered the
  // project grants.
  const std::string before = ProjectIdsOf(caller_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The version is read fresh each time because every accepted case has bumped it.
    const int64_t version = Version("agents", caller_);
    ToolReply r = Call("agents", Args("update", qor::StrCat(Id("id", caller_), ",\"input\":{",
                                                            c.input, ",\"version\":", version,
                                                            "}")));
    if (c.refused) {
      EXPECT_EQ(r.text, qor::StrCat("agents update", kToolSelfEscalationText));
      EXPECT_EQ(Version("agents", caller_), version);
    } else {
      EXPECT_FALSE(r.is_error) << r.text;
      EXPECT_EQ(Version("agents", caller_), version + 1);
    }
  }
  EXPECT_EQ(ProjectIdsOf(caller_), before);
  // Every case is audited, refused or not, since the audit precedes the guard.
  EXPECT_EQ(AuditRows("agents.update"), static_cast<int64_t>(cases.size()));
  // Nothing changed anyone's reach, so nothing was revoked.
  EXPECT_TRUE(RevocationTargets().empty());
}

// Caller is deleted first, so the guard's own read of the current record fails.
TEST_F(WorkspaceMCPAgentsTest, GuardReadFailureIsAnswered) {
  // A person deleted the calling agent: the guard's read finds nothing, and that is the answer.
  ASSERT_TRUE(collab_->DeleteAgent(Ctx(), Principal("ann"), ws_, caller_));
  const int64_t version = Version("agents", caller_);
  ToolReply r = Call("agents", Args("update", qor::StrCat(Id("id", caller_),
                                                          R"(,"input":{"name":"C",)"
                                                          R"("projectIds":[],"version":)",
                                                          version, "}")));
  EXPECT_EQ(r.text, qor::StrCat("agents update", kToolNotFoundText));
  // The update never ran: version and name are as before.
  EXPECT_EQ(Version("agents", caller_), version);
  EXPECT_EQ(Text("SELECT name FROM agents WHERE id = $1", {caller_}), "Caller");
}

// An agent updating a different agent passes no guard even when it narrows that agent's reach.
TEST_F(WorkspaceMCPAgentsTest, OtherAgentsAreNotGuarded) {
  const int64_t version = Version("agents", worker_);
  ToolReply r = Call("agents", Args("update", qor::StrCat(Id("id", worker_),
                                                          R"(,"input":{"name":"Worker",)"
                                                          R"("workspaceWide":false,"projectIds":[)",
                                                          Quote(gamma_), "],\"version\":",
                                                          version, "}")));
  ASSERT_FALSE(r.is_error) << r.text;
  // The plain record: every revocation was handed over.
  EXPECT_EQ(Str(r, "id"), worker_);
  // Worker went from workspace-wide to gamma alone.
  EXPECT_EQ(r.Json().Find("workspaceWide")->bool_value(), false);
  EXPECT_EQ(ProjectIdsOf(worker_), gamma_);
  EXPECT_EQ(RevocationTargets().size(), 4u);  // one for each member
}

// One active and one archived session of Worker; the archive is done through the service at
// version 1.
TEST_F(WorkspaceMCPAgentsTest, Sessions) {
  const std::string active = MakeSession(worker_);
  const std::string archived = MakeSession(worker_);
  ASSERT_TRUE(collab_->ArchiveSession(Ctx(), Principal("ann"), ws_, worker_, archived,
                                      collaboration::ArchiveSessionInput{1}));
  // Ids are sorted so the comparison ignores the order of the list.
  const auto ids = [](const ToolReply& r) {
    std::vector<std::string> out;
    const qor::json::Value list = r.Json();
    for (const qor::json::Value& s : list.elements()) {
      out.push_back(s.Find("id")->string_value());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> both = {active, archived};
  std::sort(both.begin(), both.end());
  struct Case {
    std::string name;
    std::string input;  // empty: none
    std::vector<std::string> ids;
    bool conflict = false;
  };
  // Cases run through the input handling of "sessions": no input or null gives active sessions
  // only, and unknown keys or a non-object give a conflict.
  const std::vector<Case> cases = {
      {"without input", "", {active}},
      {"input null", "null", {active}},
      {"includeArchived false", R"({"includeArchived":false})", {active}},
      {"includeArchived true", R"({"includeArchived":true})", both},
      {"another key", R"({"archived":true})", {}, true},
      {"not a filter", R"([true])", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolReply r = Call("agents", Args("sessions", qor::StrCat(Id("id", worker_),
                                                              c.input.empty() ? "" : ",\"input\":",
                                                              c.input)));
    if (c.conflict) {
      EXPECT_EQ(r.text, qor::StrCat("agents sessions", kToolConflictText));
    } else {
      EXPECT_EQ(ids(r), c.ids) << r.text;
    }
  }
  // "sessions" is a read, so none of these calls left an audit row.
  EXPECT_EQ(AuditRows("agents.sessions"), 0);

  // session_get still returns the archived session, with its archivedAt set.
  ToolReply got = Call("agents", Args("session_get", qor::StrCat(Id("id", worker_), ",",
                                                                 Id("subId", archived))));
  EXPECT_EQ(Str(got, "id"), archived) << got.text;
  EXPECT_NE(got.Json().Find("archivedAt"), nullptr);
}

// The run goes to Worker and is acted by ann, yet records Caller as the agent that started it.
TEST_F(WorkspaceMCPAgentsTest, RunStartRecordsTheCaller) {
  const std::string session = MakeSession(worker_);
  ToolReply r = Call("agents", Args("run_start", qor::StrCat(Id("id", worker_),
                                                             R"(,"idempotencyKey":"run-1",)"
                                                             R"("input":{"sessionId":)",
                                                             Quote(session),
                                                             R"(,"triggerKind":"manual",)"
                                                             R"("input":{"prompt":"Summarise"}})")));
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(Str(r, "agentId"), worker_);
  EXPECT_EQ(Str(r, "originAgentId"), caller_);
  EXPECT_EQ(Str(r, "status"), "queued");
  EXPECT_EQ(Str(r, "actorUserId"), UserID("ann"));
  EXPECT_EQ(Text("SELECT origin_agent_id FROM agent_runs WHERE id = $1",
                          {Str(r, "id")}),
            caller_);

  // The service still refuses what a manual start may not carry.
  ToolReply retry = Call("agents", Args("run_start", qor::StrCat(Id("id", worker_),
                                                                 R"(,"input":{"triggerKind":)"
                                                                 R"("retry"})")));
  EXPECT_EQ(retry.text, qor::StrCat("agents run_start", kToolConflictText));
}

// Workflows and schedules ignore the key: two calls with the same key make two of each.
TEST_F(WorkspaceMCPAgentsTest, CreationsWithoutKeysRepeat) {
  // Workflow names are unique per agent; the key is the same for both calls.
  const auto workflow = [&](int i) {
    return qor::StrCat(Id("id", worker_), R"(,"idempotencyKey":"same","input":{"name":"Digest )",
                       i, R"(","definition":{"steps":[]},"enabled":true})");
  };
  const std::string schedule = qor::StrCat(
      Id("id", worker_), R"(,"idempotencyKey":"same","input":{"name":"Nightly",)"
                         R"("schedule":{"cron":"0 3 * * *","input":{}},"timezone":"UTC",)"
                         R"("enabled":true})");
  // Workflow names change per round because they must be unique per agent; the schedule keeps its
  // name and is still created twice.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ToolReply w = Call("agents", Args("workflow_create", workflow(i)));
    EXPECT_FALSE(w.is_error) << w.text;
    ToolReply s = Call("agents", Args("schedule_create", schedule));
    EXPECT_FALSE(s.is_error) << s.text;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM agent_workflows WHERE agent_id = $1", {worker_}), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM agent_schedules WHERE agent_id = $1", {worker_}), 2);
  // The list reads show both of each.
  EXPECT_EQ(Call("agents", Args("workflows", Id("id", worker_))).Json().elements().size(), 2u);
  EXPECT_EQ(Call("agents", Args("schedules", Id("id", worker_))).Json().elements().size(), 2u);

  // The session creation does take a key: one session for two calls.
  const std::string session = qor::StrCat(
      Id("id", worker_), R"(,"idempotencyKey":"s-1","input":{"title":"Hand-over",)"
                         R"("visibility":"workspace"})");
  // Session creation does honour the key, so the second call returns the first session.
  ToolReply first = Call("agents", Args("session_create", session));
  ToolReply second = Call("agents", Args("session_create", session));
  ASSERT_FALSE(first.is_error) << first.text;
  EXPECT_EQ(Str(second, "id"), Str(first, "id"));
}

// Each of these operations takes a version and nothing else; without one, every call is a conflict
// yet audited once.
TEST_F(WorkspaceMCPAgentsTest, VersionOnlyOperations) {
  const std::string session = MakeSession(worker_);
  auto workflow = collab_->CreateWorkflow(Ctx(), Principal("ann"), ws_, worker_,
                                          {"Digest", "{}", true});
  ASSERT_TRUE(workflow) << workflow.error().Message();
  collaboration::CreateScheduleInput schedule_in;
  schedule_in.name = "Nightly";
  schedule_in.schedule = R"({"cron":"0 3 * * *","input":{}})";
  schedule_in.timezone = "UTC";
  auto schedule = collab_->CreateSchedule(Ctx(), Principal("ann"), ws_, worker_, schedule_in);
  ASSERT_TRUE(schedule) << schedule.error().Message();
  const std::string bob = UserID("bob");

  struct Case {
    std::string op;
    std::string sub;
    std::string rest;  // further arguments
  };
  const std::vector<Case> cases = {
      {"session_archive", session, ""},
      {"session_restore", session, ""},
      {"participant_remove", session, qor::StrCat(",", Id("userId", bob))},
      {"workflow_delete", workflow->id, ""},
      {"schedule_delete", schedule->id, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // No version is given in these targets.
    const std::string target = qor::StrCat(Id("id", worker_), ",", Id("subId", c.sub), c.rest);
    EXPECT_EQ(Call("agents", Args(c.op, target)).text,
              qor::StrCat("agents ", c.op, kToolConflictText));
    EXPECT_EQ(AuditRows("agents." + c.op), 1);
  }
  // With their versions the deletions answer their acknowledgements, ids as passed.
  ToolReply wf = Call("agents", Args("workflow_delete", qor::StrCat(Id("id", worker_), ",",
                                                                    Id("subId", workflow->id),
                                                                    ",\"version\":1")));
  EXPECT_EQ(wf.text, qor::StrCat("{\"agentId\":\"", worker_, "\",\"deleted\":true,\"workflowId\":\"",
                                 workflow->id, "\"}"));
  ToolReply sc = Call("agents", Args("schedule_delete", qor::StrCat(Id("id", worker_), ",",
                                                                    Id("subId", schedule->id),
                                                                    ",\"version\":1")));
  EXPECT_EQ(sc.text, qor::StrCat("{\"agentId\":\"", worker_, "\",\"deleted\":true,\"scheduleId\":\"",
                                 schedule->id, "\"}"));
}

// An unknown operation is audited like a mutation, then answered NotFound, in both tools.
TEST_F(WorkspaceMCPAgentsTest, UnknownOperationIsAuditedThenNotFound) {
  ToolReply r = Call("agents", Args("pause", Id("id", worker_)));
  EXPECT_EQ(r.text, qor::StrCat("agents pause", kToolNotFoundText));
  EXPECT_EQ(AuditRows("agents.pause"), 1);
  ToolReply c = Call("connectors", Args("pause"));
  EXPECT_EQ(c.text, qor::StrCat("connectors pause", kToolNotFoundText));
  EXPECT_EQ(AuditRows("connectors.pause"), 1);
}

// Granting bob write access revokes for bob alone, and the answer is the plain session record.
TEST_F(WorkspaceMCPAgentsTest, ParticipantSetDeliversItsRevocation) {
  const std::string session = MakeSession(worker_);
  ToolReply r = LetBobWrite(session);
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(Str(r, "id"), session);
  EXPECT_EQ(RevocationTargets(), std::vector<std::string>{UserID("bob")});
}

class WorkspaceMCPAgentsUnreachableTidewireTest : public WorkspaceMCPAgentsTest {
 protected:
  // The revocation delivery is pointed at a local origin that the test below expects to fail.
  std::string TidewireOrigin() override { return "http://127.0.0.1:9"; }
};

// The participant change stays committed even though its revocation was not delivered.
TEST_F(WorkspaceMCPAgentsUnreachableTidewireTest, ParticipantSetStaysPending) {
  const std::string session = MakeSession(worker_);
  ToolReply r = LetBobWrite(session);
  ASSERT_FALSE(r.is_error) << r.text;
  const qor::json::Value v = r.Json();
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.name);
  // Instead of the plain record, the answer wraps it under "result", beside a note and a pending
  // revocation, keys ascending.
  EXPECT_EQ(keys, (std::vector<std::string>{"note", "result", "revocation"}));
  EXPECT_EQ(v.Find("revocation")->string_value(), "pending");
  EXPECT_EQ(v.Find("result")->Find("id")->string_value(), session);
  EXPECT_EQ(Count("SELECT count(*) FROM agent_session_participants WHERE session_id = $1 AND "
                  "user_id = $2 AND can_write",
                  {session, UserID("bob")}),
            1);
  // The failed delivery is logged.
  EXPECT_NE(Log().find("agent changed access but realtime revocation failed"), std::string::npos);
}

// Connectors.

class WorkspaceMCPConnectorsTest : public WorkspaceMCPAgentsTest {
 protected:
  // A workspace installation of Google Drive, made through the tool.
  std::string Install(const std::string& key = "") {
    // With the default empty key the call still sends an idempotencyKey member, holding "".
    ToolReply r = Call("connectors",
                       Args("install", qor::StrCat(Id("idempotencyKey", key),
                                                   R"(,"input":{"catalogId":"google-drive",)"
                                                   R"("displayName":"Drive",)"
                                                   R"("scopeKind":"workspace","config":{}})")));
    EXPECT_FALSE(r.is_error) << r.text;
    return Str(r, "id");
  }
  // The agents holding a live grant on the installation, ascending.
  std::string GrantedAgents(const std::string& installation) {
    // Only live grants count; DISTINCT plus ORDER BY gives a sorted, comma-joined list of agents.
    return Text(
        "SELECT COALESCE(string_agg(DISTINCT agent_id, ',' ORDER BY agent_id), '') FROM "
        "connector_grants WHERE installation_id = $1 AND revoked_at IS NULL",
        {installation});
  }
  ToolReply ReplaceGrants(const std::string& installation, const std::vector<std::string>& agents) {
    std::string list;
    // Joins the quoted ids with commas and no leading comma.
    for (const std::string& a : agents) list += (list.empty() ? "" : ",") + Quote(a);
    return Call("connectors", Args("grants_replace",
                                   qor::StrCat(Id("id", installation),
                                               ",\"input\":{\"agentIds\":[", list, "]}")));
  }
};

// The cases run in order on one installation, each starting from the grants the previous one left.
// Caller may name itself only while it already holds a live grant; once it has left the list,
// naming itself again is refused.
TEST_F(WorkspaceMCPConnectorsTest, GrantsGuard) {
  const std::string installation = Install();
  struct Case {
    std::string name;
    std::vector<std::string> agents;
    bool refused;
    std::string granted;             // afterwards
    bool granted_by_person = false;  // ann grants both agents first
  };
  const std::string& worker_only = worker_;
  // Sorted to match the ORDER BY of GrantedAgents.
  const std::string both = caller_ < worker_ ? caller_ + "," + worker_ : worker_ + "," + caller_;
  const std::vector<Case> cases = {
      {"naming itself without a grant", {worker_, caller_}, true, ""},
      {"a list without it", {worker_}, false, worker_only},
      {"naming itself still without a grant", {caller_}, true, worker_only},
      // Once a person granted it, the agent may keep itself in the list, or leave it.
      {"the same list once granted", {caller_, worker_}, false, both, true},
      {"itself alone", {caller_}, false, caller_},
      {"without it", {worker_}, false, worker_only},
      {"back again after leaving", {caller_}, true, worker_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The person's grant goes through the service directly, not through the tool, so it adds no
    // audit row.
    if (c.granted_by_person) {
      collaboration::ReplaceConnectorGrantsInput in;
      in.agent_ids = {caller_, worker_};
      ASSERT_TRUE(
          collab_->ReplaceExplicitConnectorGrants(Ctx(), Principal("ann"), ws_, installation, in));
    }
    ToolReply r = ReplaceGrants(installation, c.agents);
    if (c.refused) {
      EXPECT_EQ(r.text, qor::StrCat("connectors grants_replace", kToolSelfEscalationText));
    } else {
      EXPECT_FALSE(r.is_error) << r.text;
    }
    EXPECT_EQ(GrantedAgents(installation), c.granted);
  }
  // Every tool call is audited, the refused ones included.
  EXPECT_EQ(AuditRows("connectors.grants_replace"), static_cast<int64_t>(cases.size()));

  // The guard's read fails for a missing installation: its answer, not the guard's.
  ToolReply missing = ReplaceGrants("cni_00000000000000000000000000000000", {caller_});
  EXPECT_EQ(missing.text, qor::StrCat("connectors grants_replace", kToolNotFoundText));
}

TEST_F(WorkspaceMCPConnectorsTest, InstallRevokeAndGrants) {
  const std::string first = Install("inst-1");
  // Installing again with the same key returns the same installation.
  EXPECT_EQ(Install("inst-1"), first);
  EXPECT_EQ(Str(Call("connectors", Args("get", Id("id", first))), "catalogId"), "google-drive");
  EXPECT_EQ(Call("connectors", Args("installations")).Json().elements().size(), 1u);
  EXPECT_FALSE(Call("connectors", Args("catalog")).Json().elements().empty());

  ToolReply secret = Call("connectors",
                          Args("install", R"("input":{"catalogId":"google-drive",)"
                                          R"("displayName":"Drive","scopeKind":"workspace",)"
                                          R"("config":{"apiKey":"k"}})"));
  // A config carrying an apiKey is refused with the denied text.
  EXPECT_EQ(secret.text, qor::StrCat("connectors install", kToolDeniedText));

  ToolReply granted = ReplaceGrants(first, {worker_});
  ASSERT_FALSE(granted.is_error) << granted.text;
  // The reply is the list of grants; the first one's id is revoked below.
  const std::string grant = granted.Json().elements().front().Find("id")->string_value();
  EXPECT_EQ(Call("connectors", Args("grants", Id("id", first))).Json().elements().size(),
            granted.Json().elements().size());
  ToolReply grant_revoked =
      Call("connectors", Args("grant_revoke", qor::StrCat(Id("id", first), ",", Id("subId", grant))));
  // The revocation acknowledgement lists grantId, installationId and revoked, keys ascending.
  EXPECT_EQ(grant_revoked.text, qor::StrCat("{\"grantId\":\"", grant, "\",\"installationId\":\"",
                                            first, "\",\"revoked\":true}"));
  ToolReply revoked = Call("connectors", Args("revoke", Id("id", first)));
  EXPECT_EQ(revoked.text, qor::StrCat("{\"installationId\":\"", first, "\",\"revoked\":true}"));
  // After the revocation the installation can no longer be read.
  EXPECT_EQ(Call("connectors", Args("get", Id("id", first))).text,
            qor::StrCat("connectors get", kToolNotFoundText));
  // The revocation was audited once, while get, a read, never was.
  EXPECT_EQ(AuditRows("connectors.revoke"), 1);
  EXPECT_EQ(AuditRows("connectors.get"), 0);
}

}  // namespace
}  // namespace keelhouse::httpapi
