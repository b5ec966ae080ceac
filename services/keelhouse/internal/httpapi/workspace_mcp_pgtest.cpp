// The workspace MCP endpoint over the real handler chain, the collaboration model and
// PostgreSQL: the refusals before a tool runs, the JSON-RPC frame, the tool list, the audit
// of mutations and the workspace, projects, channels and custom-screen tools.
#include <algorithm>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_identity_fakes.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_mcp_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// The endpoint every test posts to. The JSON-RPC request travels inside an envelope that also
// names the actor-context token.
constexpr std::string_view kPath = "/internal/v1/workspace/mcp";
// The texts below are the fixed tails of error replies. A full reply is "<tool> <operation>"
// followed by one of them, for example "projects get" + kNotFoundText.
constexpr std::string_view kNotFoundText =
    " found no such resource in this workspace. Re-read the current state before retrying.";
constexpr std::string_view kConflictText =
    " conflicted with the current state: the arguments are invalid, or the resource changed "
    "since you read its version. Read it again, then retry once.";
constexpr std::string_view kDeniedText =
    " was denied by the current permissions of the person whose turn is running. Their "
    "workspace role, project membership or channel visibility does not allow it.";

// Gives each test a workspace with an owner, an admin, a guest and a member, a second workspace,
// and actor-context tokens in issuer_ keyed by token string. The "wl" workload is bound to kAgent
// in ws_.
class WorkspaceMCPTest : public CollabTest {
 protected:
  // max_members_ is set in the constructor, ahead of Configure, where the workspace's members are
  // added.
  WorkspaceMCPTest() { max_members_ = 20; }

  void Configure(Server& server) override {
    CollabTest::Configure(server);
    // With channels off, the messages tool loses its channel surface, and the channels tool
    // answers as ChannelsSwitchedOff expects.
    collab_->DisableChannels();
    server.WithWorkloadIntrospector(introspector_);
    server.WithAgentProxy(issuer_);
    // The process id goes into the workspace names so separate test processes do not share them.
    const std::string pid = std::to_string(::getpid());
    ws_ = Workspace("owner", "mcp-" + pid);
    other_ws_ = Workspace("owner", "mcp-other-" + pid);
    owner_ = UserID("owner");
    AddMember(ws_, "adm", "admin");
    AddMember(ws_, "gst", "guest");
    AddMember(ws_, "mem", "member");
    admin_ = UserID("adm");
    guest_ = UserID("gst");
    member_ = UserID("mem");
    // "wl" binds the workspace to kAgent. "wl-wide" has an empty agent, and
    // RefusesBeforeAnyToolRuns expects it to be refused as a workspace-wide identity.
    introspector_.Set("wl", {ws_, kAgent, "system:serviceaccount:qor-ws:agent-a-identity", "t1"});
    introspector_.Set("wl-wide", {ws_, "", "system:serviceaccount:qor-ws:runtime", "t2"});
    // Only the owner, admin and guest get their own tokens; member_ is acted on but never acts.
    Actor("ac-owner", owner_);
    Actor("ac-admin", admin_);
    Actor("ac-guest", guest_);
    // Each of the tokens below differs from the owner's claims in one field: the agent, the tool
    // scope, the actor type, the workspace or the user. Each is expected to be refused with 403.
    ActorContextClaims other = Claims(owner_);
    other.agent_id = "agt_other";
    issuer_.Set("ac-other-agent", other);
    ActorContextClaims scoped = Claims(owner_);
    scoped.tool_scope = {"outreach.read"};
    issuer_.Set("ac-scoped", scoped);
    ActorContextClaims outreach = Claims(owner_);
    outreach.actor_type = "outreach";
    issuer_.Set("ac-outreach", outreach);
    ActorContextClaims other_ws = Claims(owner_);
    other_ws.workspace_id = other_ws_;
    issuer_.Set("ac-other-ws", other_ws);
    issuer_.Set("ac-no-user", Claims(""));
    // "ac-expired" is registered as expired rather than left unknown, so it is a separate case
    // from "ac-nope".
    issuer_.SetExpired("ac-expired");
  }

  // Every token claims the role "member" whatever the user's workspace role.
  // OverviewGivesTheOwnersMap still expects "owner" for ac-owner, so the role reported comes from
  // the workspace rather than from the claim.
  ActorContextClaims Claims(const std::string& user) {
    ActorContextClaims c;
    c.workspace_id = ws_;
    c.agent_id = kAgent;
    c.session_id = "ses_1";
    c.actor_type = "user";
    c.user_id = user;
    c.role = "member";
    return c;
  }
  void Actor(std::string token, const std::string& user) {
    issuer_.Set(std::move(token), Claims(user));
  }

  // Uses workload token "wl" unless a test passes another; an empty string is the "no workload
  // token" case.
  static Fields Headers(std::string workload = "wl") { return AgentMCPHeaders(std::move(workload)); }
  static std::string Envelope(std::string_view actor, std::string_view request) {
    return AgentMCPEnvelope(actor, request);
  }
  static std::string CallRequest(std::string_view tool, std::string_view arguments) {
    return ToolCallRequest(tool, arguments);
  }
  // Posts as ac-owner unless another actor token is given; the envelope and headers are the same
  // for every test.
  Reply Rpc(std::string_view request, std::string actor = "ac-owner") {
    return Do("POST", kPath, Envelope(actor, request), Headers());
  }
  ToolReply Call(std::string_view tool, std::string_view arguments,
                 std::string actor = "ac-owner") {
    // Wraps the arguments in a tools/call request and parses the tool reply, whose is_error and
    // text carry the tool's outcome.
    return ToolReply::Of(Rpc(CallRequest(tool, arguments), std::move(actor)));
  }
  // Creates a private project and returns its id, or "" after a failed expectation, which lets
  // callers continue.
  std::string CreateProject(std::string_view slug, std::string actor = "ac-owner") {
    ToolReply r = Call("projects",
                       qor::StrCat("{\"operation\":\"create\",\"input\":{\"slug\":", Quote(slug),
                                   ",\"name\":\"P\",\"visibility\":\"private\"}}"),
                       std::move(actor));
    EXPECT_FALSE(r.is_error) << r.text;
    const qor::json::Value v = r.Json();
    const qor::json::Value* id = v.Find("id");
    return id != nullptr && id->is_string() ? id->string_value() : "";
  }
  // Counts the audit events for one "<tool>.<operation>" resource id. It is used to show which
  // calls were audited before running.
  int64_t AuditRows(std::string_view resource_id) {
    return Count(
        "SELECT count(*) FROM audit_events WHERE action = 'agent.workspace.mutation_requested' "
        "AND workspace_id = $1::uuid AND resource_id = $2",
        {ws_, std::string(resource_id)});
  }
  std::string Role(const std::string& user) {
    return Text("SELECT role FROM workspace_memberships WHERE workspace_id = $1 AND user_id = $2",
                {ws_, user});
  }

  static constexpr const char* kAgent = "agt_helper";
  TestIntrospector introspector_;
  TestIssuer issuer_;
  std::string ws_, other_ws_, owner_, admin_, guest_, member_;
};

// Every case is refused before a tool runs. The cases cover the service token, the content type,
// the envelope's JSON, the workload identity, the actor context, and last the JSON-RPC frame.
TEST_F(WorkspaceMCPTest, RefusesBeforeAnyToolRuns) {
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}";
  const std::string good = Envelope("ac-owner", ping);
  struct Case {
    std::string name;
    std::string body;
    Fields headers;
    int status;
    std::string slug;
  };
  // Carries the workload token but not the service token, so only the missing service token can
  // explain the 401.
  Fields no_token = {{"Content-Type", "application/json"}, {"X-QOR-Workspace-Token", "wl"}};
  Fields text_plain = Headers();
  // Changes the second header of Headers() to text/plain, which the case expects to fail as a
  // content-type error.
  text_plain[1].value = "text/plain";
  // A 2 MiB body is under the size limit, so parsing passes. The unknown workload "wl-unknown" is
  // what refuses it, which shows the limit lies above 2 MiB.
  const std::string padded_2mib =
      qor::StrCat("{\"actorContext\":\"ac-owner\",\"request\":{\"jsonrpc\":\"2.0\",\"pad\":\"",
                  std::string(2 << 20, 'x'), "\"}}");
  // The prefix {"actorContext":" is 17 bytes and the suffix "} is 2, so 17 + (8 MiB − 18) + 2 = 8
  // MiB + 1. The assertion below checks this sum.
  const std::string over_limit = qor::StrCat("{\"actorContext\":\"",
                                             std::string((8 << 20) - 18, 'x'), "\"}");
  ASSERT_EQ(over_limit.size(), std::size_t{(8 << 20) + 1});
  // Each case gives the expected HTTP status and problem slug. The frame refusals (wrong jsonrpc,
  // batch, bad arguments, wrong limit type, missing request) are conflicts, not parse errors.
  const std::vector<Case> cases = {
      {"no service token", good, no_token, 401, "unauthenticated"},
      {"text/plain", good, text_plain, 415, "content-type"},
      {"undeclared key", qor::StrCat("{\"actorContext\":\"ac-owner\",\"extra\":1,\"request\":",
                                     ping, "}"),
       Headers(), 400, "invalid-json"},
      {"null", "null", Headers(), 400, "invalid-json"},
      {"two values", good + good, Headers(), 400, "invalid-json"},
      {"8 MiB + 1", over_limit, Headers(), 400, "invalid-json"},
      {"2 MiB reaches the workload check", padded_2mib, Headers("wl-unknown"), 401,
       "unauthenticated"},
      {"no workload token", good, Headers(""), 401, "unauthenticated"},
      {"workspace-wide identity", good, Headers("wl-wide"), 401, "unauthenticated"},
      {"another agent's turn", Envelope("ac-other-agent", ping), Headers(), 403, "forbidden"},
      {"another workspace", Envelope("ac-other-ws", ping), Headers(), 403, "forbidden"},
      {"tool scope", Envelope("ac-scoped", ping), Headers(), 403, "forbidden"},
      {"outreach", Envelope("ac-outreach", ping), Headers(), 403, "forbidden"},
      {"expired", Envelope("ac-expired", ping), Headers(), 403, "forbidden"},
      {"unknown actor context", Envelope("ac-nope", ping), Headers(), 403, "forbidden"},
      {"no user", Envelope("ac-no-user", ping), Headers(), 403, "forbidden"},
      {"jsonrpc 1.0", Envelope("ac-owner", "{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"ping\"}"),
       Headers(), 409, "conflict"},
      {"jsonrpc with a blank", Envelope("ac-owner", "{\"jsonrpc\":\"2.0 \",\"method\":\"ping\"}"),
       Headers(), 409, "conflict"},
      {"batch", Envelope("ac-owner", qor::StrCat("[", ping, "]")), Headers(), 409, "conflict"},
      {"arguments not an object",
       Envelope("ac-owner", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\","
                            "\"params\":{\"name\":\"projects\",\"arguments\":[]}}"),
       Headers(), 409, "conflict"},
      {"limit of the wrong type", Envelope("ac-owner", CallRequest("projects",
                                                                   "{\"limit\":\"5\"}")),
       Headers(), 409, "conflict"},
      {"no request", "{\"actorContext\":\"ac-owner\"}", Headers(), 409, "conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", kPath, c.body, c.headers);
    // Only the first 300 bytes of the body are printed on failure.
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(r.Slug(), c.slug);
  }
}

TEST_F(WorkspaceMCPTest, FrameMethodsAndIds) {
  // A notifications/initialized message is accepted with 202 and an empty body, even though this
  // one carries an id.
  Reply initialized = Rpc("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"notifications/initialized\"}");
  EXPECT_EQ(initialized.status, 202);
  EXPECT_EQ(initialized.body, "");

  struct Case {
    std::string request;
    std::string reply;
  };
  // ping is answered with method-not-found. A message without an id is answered with "id":null.
  // The id keeps its JSON type, so "7" and 7 are echoed differently. The params of initialize are
  // ignored.
  const std::vector<Case> cases = {
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"Method not "
       "found\"}}\n"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Method not "
       "found\"}}\n"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"method\":\"initialize\",\"params\":{\"x\":1}}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":{\"protocolVersion\":\"2025-06-18\","
       "\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"qor.workspace\",\"version\":"
       "\"1\"}}}\n"},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"initialize\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"protocolVersion\":\"2025-06-18\","
       "\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"qor.workspace\",\"version\":"
       "\"1\"}}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Reply r = Rpc(c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
    // Every framed reply must carry Cache-Control: no-store.
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
}

// With channels off, the tool list has no channels tool. The messages schema has no channelId, no
// channel operation, and no mention of a channel in its description.
TEST_F(WorkspaceMCPTest, ToolListHidesChannels) {
  Reply r = Rpc("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}");
  ASSERT_EQ(r.status, 200);
  const qor::json::Value v = r.Json();
  const qor::json::Value* tools = v.Find("result")->Find("tools");
  ASSERT_TRUE(tools != nullptr && tools->is_array());
  std::vector<std::string> names;
  for (const qor::json::Value& t : tools->elements()) {
    names.push_back(t.Find("name")->string_value());
    // Every tool is declared with readOnlyHint false, including tools that also offer reads.
    EXPECT_EQ(qor::json::Encode(*t.Find("annotations")), "{\"readOnlyHint\":false}");
    const qor::json::Value* schema = t.Find("inputSchema");
    // Every tool requires "operation" and refuses undeclared properties, which is why the
    // undeclared-key cases fail.
    EXPECT_EQ(qor::json::Encode(*schema->Find("required")), "[\"operation\"]");
    EXPECT_EQ(qor::json::Encode(*schema->Find("additionalProperties")), "false");
    if (names.back() == "messages") {
      const qor::json::Value* props = schema->Find("properties");
      EXPECT_EQ(props->Find("channelId"), nullptr);
      EXPECT_EQ(qor::json::Encode(*props->Find("operation")->Find("enum")),
                "[\"conversations\",\"conversation_create\",\"list\",\"get\",\"post\",\"edit\","
                "\"delete\",\"react\",\"unreact\",\"mark_read\"]");
      EXPECT_EQ(t.Find("description")->string_value().find("channel"), std::string::npos);
    }
    if (names.back() == "projects") {
      // The projects schema is compared in full, so any property added to it must be added here
      // too.
      EXPECT_EQ(qor::json::Encode(*schema),
                "{\"type\":\"object\",\"required\":[\"operation\"],\"properties\":{\"operation\":"
                "{\"type\":\"string\",\"enum\":[\"list\",\"get\",\"create\",\"update\",\"delete\","
                "\"members\",\"member_set\",\"member_remove\"]},\"id\":{\"type\":\"string\"},"
                "\"userId\":{\"type\":\"string\"},\"role\":{\"type\":\"string\"},"
                "\"idempotencyKey\":{\"type\":\"string\"},\"input\":{\"type\":\"object\"}},"
                "\"additionalProperties\":false}");
    }
  }
  // The list order is fixed, and "channels" is absent even though calls to it are still answered.
  EXPECT_EQ(names, (std::vector<std::string>{"workspace", "projects", "messages", "tasks",
                                             "documents", "agents", "connectors",
                                             "custom_screens"}));
}

TEST_F(WorkspaceMCPTest, OverviewGivesTheOwnersMap) {
  ToolReply r = Call("workspace", "{\"operation\":\"overview\"}");
  ASSERT_FALSE(r.is_error) << r.text;
  const qor::json::Value v = r.Json();
  std::vector<std::string> keys;
  // Keys are collected in reply order; the expected list is alphabetical.
  for (const auto& m : v.members()) keys.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"agentSessions", "agents", "channelMembers",
                                            "channels", "connectorInstallations",
                                            "conversations", "counts", "cursor", "members",
                                            "milestones", "projectMembers", "projects",
                                            "workspace", "you"}));
  EXPECT_FALSE(v.Find("cursor")->string_value().empty());
  // A fresh workspace has no documents, files or work items.
  EXPECT_EQ(qor::json::Encode(*v.Find("counts")), "{\"documents\":0,\"files\":0,\"workItems\":0}");
  EXPECT_EQ(v.Find("workspace")->Find("role")->string_value(), "owner");
  EXPECT_EQ(v.Find("you")->Find("agentId")->string_value(), kAgent);
  EXPECT_EQ(v.Find("you")->Find("role")->string_value(), "owner");
  // The owner plus the three members added in Configure make four.
  EXPECT_EQ(v.Find("members")->elements().size(), 4u);
  // Nothing was audited: overview is a read.
  EXPECT_EQ(AuditRows("workspace.overview"), 0);
}

TEST_F(WorkspaceMCPTest, ProjectCreateReplaysUnderOneKey) {
  // The key is sent with surrounding blanks here and bare in the second call. Both calls produce
  // one project, so the key is compared after trimming.
  const std::string args =
      "{\"operation\":\"create\",\"idempotencyKey\":\"  key-1 \",\"input\":{\"slug\":\"alpha\","
      "\"name\":\"Alpha\",\"visibility\":\"private\"}}";
  ToolReply first = Call("projects", args);
  ASSERT_FALSE(first.is_error) << first.text;
  ToolReply second = Call("projects",
                          "{\"operation\":\"create\",\"idempotencyKey\":\"key-1\",\"input\":{"
                          "\"slug\":\"alpha\",\"name\":\"Alpha\",\"visibility\":\"private\"}}");
  ASSERT_FALSE(second.is_error) << second.text;
  EXPECT_EQ(first.Json().Find("id")->string_value(), second.Json().Find("id")->string_value());
  // One project row and one created event, though create was called twice.
  EXPECT_EQ(Count("SELECT count(*) FROM projects WHERE workspace_id = $1 AND slug = 'alpha'",
                  {ws_}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events WHERE workspace_id = $1 AND "
                  "event_type = 'project.created' AND aggregate_id = $2",
                  {ws_, first.Json().Find("id")->string_value()}),
            1);
  // Both calls are audited, the replay included, because the audit precedes the tool.
  EXPECT_EQ(AuditRows("projects.create"), 2);

  // A well-formed UUID that names no project in this workspace gets the not-found text.
  ToolReply missing = Call(
      "projects", "{\"operation\":\"get\",\"id\":\"7f9c2ba4-e88f-4e2a-9b7c-2f0c1d4e5a6b\"}");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text,
            "projects get found no such resource in this workspace. Re-read the current state "
            "before retrying.");
}

TEST_F(WorkspaceMCPTest, IdempotencyKeysAndInputs) {
  struct Case {
    std::string name;
    std::string args;
    bool error;
  };
  // A key of 128 bytes is accepted and one of 129 refused. A line feed is refused, and an empty
  // key is accepted. Each successful case uses its own slug so the creates do not collide.
  const std::vector<Case> cases = {
      {"129 bytes",
       qor::StrCat("{\"operation\":\"create\",\"idempotencyKey\":\"", std::string(129, 'k'),
                   "\",\"input\":{\"slug\":\"k1\",\"name\":\"K\",\"visibility\":\"public\"}}"),
       true},
      {"line feed",
       "{\"operation\":\"create\",\"idempotencyKey\":\"a\\nb\",\"input\":{\"slug\":\"k2\","
       "\"name\":\"K\",\"visibility\":\"public\"}}",
       true},
      {"128 bytes",
       qor::StrCat("{\"operation\":\"create\",\"idempotencyKey\":\"", std::string(128, 'k'),
                   "\",\"input\":{\"slug\":\"k3\",\"name\":\"K\",\"visibility\":\"public\"}}"),
       false},
      {"empty key",
       "{\"operation\":\"create\",\"idempotencyKey\":\"\",\"input\":{\"slug\":\"k4\",\"name\":"
       "\"K\",\"visibility\":\"public\"}}",
       false},
      {"no input", "{\"operation\":\"create\"}", true},
      {"undeclared input key",
       "{\"operation\":\"create\",\"input\":{\"slug\":\"k5\",\"name\":\"K\",\"visibility\":"
       "\"public\",\"color\":\"red\"}}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolReply r = Call("projects", c.args);
    EXPECT_EQ(r.is_error, c.error) << r.text;
    if (c.error) {
      // Every refused case, whether a bad key or a bad input, gets the same conflict text.
      EXPECT_EQ(r.text, qor::StrCat("projects create", kConflictText));
    }
  }
}

TEST_F(WorkspaceMCPTest, EveryCallRunsForThePerson) {
  // The guest is refused even though the agent made the call, because the call runs with the
  // guest's workspace rights.
  ToolReply r = Call("projects",
                     "{\"operation\":\"create\",\"projectId\":\"p-1\",\"conversationId\":\"\","
                     "\"input\":{\"slug\":\"guest\",\"name\":\"G\",\"visibility\":\"public\"}}",
                     "ac-guest");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, qor::StrCat("projects create", kDeniedText));
  // The denial was still audited, attributed to the guest.
  EXPECT_EQ(Text("SELECT actor_user_id::text FROM audit_events WHERE resource_id = "
                 "'projects.create' AND workspace_id = $1",
                 {ws_}),
            guest_);
  const std::string metadata = Text(
      "SELECT metadata::text FROM audit_events WHERE resource_id = 'projects.create' AND "
      "workspace_id = $1",
      {ws_});
  // The metadata records the tool, operation, projectId, request, agent and session; the
  // conversationId that was sent is not among its keys.
  auto v = qor::json::Parse(metadata);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& m : v->members()) keys.push_back(m.name);
  // Sorted because only the set of keys is asserted, not their order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "operation", "projectId", "requestId",
                                            "sessionId", "tool"}));
  EXPECT_EQ(v->Find("agentId")->string_value(), kAgent);
  EXPECT_EQ(v->Find("sessionId")->string_value(), "ses_1");
  EXPECT_EQ(Text("SELECT resource_type FROM audit_events WHERE resource_id = 'projects.create'"),
            "mcp_tool");

  // An operation the tool does not have is audited under its own name, then not found.
  ToolReply unknown = Call("projects", "{\"operation\":\"explode\"}");
  // "explode" is audited under projects.explode before being reported as not found.
  EXPECT_EQ(unknown.text, qor::StrCat("projects explode", kNotFoundText));
  EXPECT_EQ(AuditRows("projects.explode"), 1);
  // A tool outside the table is not found, with the operation in its prefix.
  EXPECT_EQ(Call("weather", "{\"operation\":\"get\"}").text,
            qor::StrCat("weather get", kNotFoundText));
  // A tool whose handlers are not served yet is audited first for a mutation.
  EXPECT_EQ(Call("tasks", "{\"operation\":\"create\"}").text,
            qor::StrCat("tasks create", kNotFoundText));
  EXPECT_EQ(AuditRows("tasks.create"), 1);
  // Reads of the tasks tool are not audited, unlike its create above.
  EXPECT_EQ(Call("tasks", "{\"operation\":\"list\"}").text,
            qor::StrCat("tasks list", kNotFoundText));
  EXPECT_EQ(AuditRows("tasks.list"), 0);
  // Without an operation the prefix is the tool alone.
  EXPECT_EQ(Call("projects", "{}").text, qor::StrCat("projects", kNotFoundText));
}

TEST_F(WorkspaceMCPTest, AuditFailureStopsMutationsButNotReads) {
  // Makes every INSERT into audit_events fail for the rest of this test.
  RefuseWrites("audit_events", "INSERT");
  Reply r = Rpc(CallRequest("projects",
                            "{\"operation\":\"create\",\"input\":{\"slug\":\"noaudit\","
                            "\"name\":\"N\",\"visibility\":\"public\"}}"));
  // The refusal is an HTTP 503 problem outside the JSON-RPC frame, and the project was never
  // created.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Slug(), "audit-unavailable");
  EXPECT_EQ(r.Json().Find("jsonrpc"), nullptr);
  EXPECT_EQ(Count("SELECT count(*) FROM projects WHERE workspace_id = $1 AND slug = 'noaudit'",
                  {ws_}),
            0);
  // Reads write no audit row, so they still succeed while audit inserts fail.
  ToolReply list = Call("projects", "{\"operation\":\"list\"}");
  EXPECT_EQ(list.status, 200);
  EXPECT_FALSE(list.is_error) << list.text;
}

TEST_F(WorkspaceMCPTest, WorkspaceMembershipMatrix) {
  struct Case {
    std::string name;
    std::string actor;
    std::string tool;
    std::string args;
    std::string text_suffix;  // empty: success
  };
  const std::string invite = "{\"operation\":\"invite\",\"input\":{\"email\":\"new@example.com\","
                             "\"role\":";
  // The cases run in order on one workspace. All refusals come first, so that the three successes
  // at the end (member to admin, admin to owner, an owner invitation) leave the roles checked
  // after the loop. In the two last-owner cases, owner_ is still the only owner. Role names are
  // case-sensitive, and " admin" is refused for invite while " admin " is trimmed for member_role.
  const std::vector<Case> cases = {
      {"invite Admin", "ac-owner", "workspace", invite + "\"Admin\"}}", std::string(kConflictText)},
      {"invite blank admin", "ac-owner", "workspace", invite + "\" admin\"}}",
       std::string(kConflictText)},
      {"invite operator", "ac-owner", "workspace", invite + "\"operator\"}}",
       std::string(kConflictText)},
      {"invite viewer", "ac-owner", "workspace", invite + "\"viewer\"}}",
       std::string(kConflictText)},
      {"admin invites an owner", "ac-admin", "workspace", invite + "\"owner\"}}",
       std::string(kConflictText)},
      {"bad e-mail", "ac-owner", "workspace",
       "{\"operation\":\"invite\",\"input\":{\"email\":\"not an address\",\"role\":\"member\"}}",
       std::string(kConflictText)},
      {"member_role Admin", "ac-owner", "workspace",
       qor::StrCat("{\"operation\":\"member_role\",\"userId\":\"", member_, "\",\"role\":\"Admin\"}"),
       std::string(kConflictText)},
      {"member_role viewer", "ac-owner", "workspace",
       qor::StrCat("{\"operation\":\"member_role\",\"userId\":\"", member_,
                   "\",\"role\":\"viewer\"}"),
       std::string(kConflictText)},
      {"member_role without user", "ac-owner", "workspace",
       "{\"operation\":\"member_role\",\"role\":\"admin\"}", std::string(kConflictText)},
      {"member_role of a non-member", "ac-owner", "workspace",
       "{\"operation\":\"member_role\",\"userId\":\"7f9c2ba4-e88f-4e2a-9b7c-2f0c1d4e5a6b\","
       "\"role\":\"admin\"}",
       std::string(kNotFoundText)},
      {"admin sets an owner", "ac-admin", "workspace",
       qor::StrCat("{\"operation\":\"member_role\",\"userId\":\"", member_, "\",\"role\":\"owner\"}"),
       std::string(kDeniedText)},
      {"admin demotes the owner", "ac-admin", "workspace",
       qor::StrCat("{\"operation\":\"member_role\",\"userId\":\"", owner_,
                   "\",\"role\":\"member\"}"),
       std::string(kDeniedText)},
      {"admin removes the owner", "ac-admin", "workspace",
       qor::StrCat("{\"operation\":\"member_remove\",\"userId\":\"", owner_, "\"}"),
       std::string(kDeniedText)},
      {"guest lists invitations", "ac-guest", "workspace", "{\"operation\":\"invitations\"}",
       std::string(kDeniedText)},
      {"owner demotes the last owner", "ac-owner", "workspace",
       qor::StrCat("{\"operation\":\"member_role\",\"userId\":\"", owner_,
                   "\",\"role\":\"admin\"}"),
       " would leave the workspace without an owner."},
      {"owner removes the last owner", "ac-owner", "workspace",
       qor::StrCat("{\"operation\":\"member_remove\",\"userId\":\"", owner_, "\"}"),
       " would leave the workspace without an owner."},
      {"member_role trims", "ac-owner", "workspace",
       qor::StrCat("{\"operation\":\"member_role\",\"userId\":\"", member_,
                   "\",\"role\":\" admin \"}"),
       ""},
      {"owner may make an owner", "ac-owner", "workspace",
       qor::StrCat("{\"operation\":\"member_role\",\"userId\":\"", admin_,
                   "\",\"role\":\"owner\"}"),
       ""},
      {"owner invites an owner", "ac-owner", "workspace", invite + "\"owner\"}}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = qor::json::Parse(c.args);
    ASSERT_TRUE(args);
    // The operation is read back from the arguments to build the expected "<tool> <op>" prefix.
    const std::string op = args->Find("operation")->string_value();
    ToolReply r = Call(c.tool, c.args, c.actor);
    if (c.text_suffix.empty()) {
      EXPECT_FALSE(r.is_error) << r.text;
    } else {
      EXPECT_EQ(r.text, qor::StrCat(c.tool, " ", op, c.text_suffix));
    }
  }
  // Only "member_role trims" and "owner may make an owner" changed roles.
  EXPECT_EQ(Role(member_), "admin");
  EXPECT_EQ(Role(admin_), "owner");
}

TEST_F(WorkspaceMCPTest, UnchangedRoleDeliversNoRevocation) {
  // Setting member_ to the role they already have succeeds, but no revocation request is recorded.
  ToolReply r = Call("workspace", qor::StrCat("{\"operation\":\"member_role\",\"userId\":\"",
                                              member_, "\",\"role\":\"member\"}"));
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.Json().Find("role")->string_value(), "member");
  EXPECT_TRUE(TidewireRequests("/internal/v1/revocations").empty());
}

TEST_F(WorkspaceMCPTest, MemberRemoveDeliversItsRevocation) {
  ToolReply r =
      Call("workspace", qor::StrCat("{\"operation\":\"member_remove\",\"userId\":\"", guest_, "\"}"));
  ASSERT_FALSE(r.is_error) << r.text;
  // The acknowledgement has exactly the keys removed and userId.
  EXPECT_EQ(r.text, qor::StrCat("{\"removed\":true,\"userId\":\"", guest_, "\"}"));
  // One revocation request was sent, and its outbox row is marked delivered.
  EXPECT_EQ(TidewireRequests("/internal/v1/revocations").size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox WHERE "
                  "workspace_id = $1 AND target_user_id = $2 AND delivered_at IS NOT NULL",
                  {ws_, guest_}),
            1);
}

TEST_F(WorkspaceMCPTest, SettingsUpdate) {
  struct Case {
    std::string name;
    std::string input;
    bool error;
    std::string slug;  // expected slug after success
  };
  // The cases share the workspace. The first success sets the slug "new-slug", so later cases that
  // resend it are not refused because of the slug. The refusals are: a two-character slug, a
  // trailing hyphen, a blank, 256-byte or numeric logoFileId, and a blank name; a null logoFileId
  // clears the logo.
  const std::vector<Case> cases = {
      {"slug trimmed and lower-cased", "{\"name\":\"Renamed\",\"slug\":\"  New-Slug \"}", false,
       "new-slug"},
      {"two-character slug", "{\"name\":\"Renamed\",\"slug\":\"ab\"}", true, ""},
      {"hyphen at the end", "{\"name\":\"Renamed\",\"slug\":\"abc-\"}", true, ""},
      {"blank logo", "{\"name\":\"Renamed\",\"slug\":\"new-slug\",\"logoFileId\":\"\"}", true, ""},
      {"256-byte logo",
       qor::StrCat("{\"name\":\"Renamed\",\"slug\":\"new-slug\",\"logoFileId\":\"",
                   std::string(256, 'a'), "\"}"),
       true, ""},
      {"numeric logo", "{\"name\":\"Renamed\",\"slug\":\"new-slug\",\"logoFileId\":5}", true, ""},
      {"null logo clears", "{\"name\":\"Renamed\",\"slug\":\"new-slug\",\"logoFileId\":null}",
       false, "new-slug"},
      {"blank name", "{\"name\":\"  \",\"slug\":\"new-slug\"}", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolReply r =
        Call("workspace", qor::StrCat("{\"operation\":\"settings_update\",\"input\":", c.input, "}"));
    EXPECT_EQ(r.is_error, c.error) << r.text;
    if (c.error) {
      EXPECT_EQ(r.text, qor::StrCat("workspace settings_update", kConflictText));
    } else {
      EXPECT_EQ(r.Json().Find("slug")->string_value(), c.slug);
      // The updated workspace is returned with the caller's role.
      EXPECT_EQ(r.Json().Find("role")->string_value(), "owner");
    }
  }
}

TEST_F(WorkspaceMCPTest, EventsAndInvitations) {
  // Creating a project leaves at least one event to read.
  CreateProject("feed");
  // Limits of 0 and 1000 both succeed with 1 to 100 items, so an out-of-range limit does not cause
  // an error.
  for (const std::string limit : {"0", "1000"}) {
    SCOPED_TRACE(limit);
    ToolReply r = Call("workspace", qor::StrCat("{\"operation\":\"events\",\"limit\":", limit, "}"));
    ASSERT_FALSE(r.is_error) << r.text;
    EXPECT_LE(r.Json().Find("items")->elements().size(), 100u);
    EXPECT_GE(r.Json().Find("items")->elements().size(), 1u);
  }
  // An unknown events cursor is reported as not found.
  EXPECT_EQ(Call("workspace", "{\"operation\":\"events\",\"cursor\":\"evt_nope\"}").text,
            qor::StrCat("workspace events", kNotFoundText));

  ToolReply invited = Call("workspace", "{\"operation\":\"invite\",\"input\":{\"email\":"
                                        "\" Guest@Example.com \",\"role\":\"guest\"}}");
  ASSERT_FALSE(invited.is_error) << invited.text;
  // The invited e-mail address is trimmed and lower-cased.
  EXPECT_EQ(invited.Json().Find("email")->string_value(), "guest@example.com");
  const std::string id = invited.Json().Find("id")->string_value();
  const std::string revoke =
      qor::StrCat("{\"operation\":\"invitation_revoke\",\"id\":\"", id, "\"}");
  EXPECT_EQ(Call("workspace", revoke).text,
            qor::StrCat("{\"invitationId\":\"", id, "\",\"revoked\":true}"));
  // Revoking the same invitation a second time is reported as not found; revoking without an id is
  // a conflict.
  EXPECT_EQ(Call("workspace", revoke).text,
            qor::StrCat("workspace invitation_revoke", kNotFoundText));
  EXPECT_EQ(Call("workspace", "{\"operation\":\"invitation_revoke\"}").text,
            qor::StrCat("workspace invitation_revoke", kConflictText));
  ToolReply list = Call("workspace", "{\"operation\":\"invitations\"}");
  EXPECT_EQ(list.Json().elements().size(), 1u);

  // Makes the invitation sender fail from here on.
  sender_.fail = true;
  ToolReply failed = Call("workspace", "{\"operation\":\"invite\",\"input\":{\"email\":"
                                       "\"late@example.com\",\"role\":\"member\"}}");
  // A failed send is reported as unavailable, and the invitation row is left revoked.
  EXPECT_EQ(failed.text,
            "workspace invite is unavailable right now. Do not retry a mutation whose outcome "
            "you cannot verify.");
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_invitations WHERE workspace_id = $1 AND "
                  "email = 'late@example.com' AND revoked_at IS NOT NULL",
                  {ws_}),
            1);
}

TEST_F(WorkspaceMCPTest, ChannelsSwitchedOff) {
  // With channels off, list returns an empty array, get and create are denied, and updating an
  // unknown id is reported as not found.
  EXPECT_EQ(Call("channels", "{\"operation\":\"list\"}").text, "[]");
  EXPECT_EQ(Call("channels", "{\"operation\":\"get\",\"id\":\"ch_1\"}").text,
            qor::StrCat("channels get", kDeniedText));
  const std::string missing = "7f9c2ba4-e88f-4e2a-9b7c-2f0c1d4e5a6b";
  EXPECT_EQ(Call("channels", qor::StrCat("{\"operation\":\"update\",\"id\":\"", missing,
                                         "\",\"input\":{\"name\":\"n\",\"visibility\":"
                                         "\"public\",\"version\":1}}"))
                .text,
            qor::StrCat("channels update", kNotFoundText));
  EXPECT_EQ(Call("channels", "{\"operation\":\"create\",\"input\":{\"name\":\"c\"}}").text,
            qor::StrCat("channels create", kDeniedText));
  // Only the mutations were audited.
  EXPECT_EQ(AuditRows("channels.update"), 1);
  EXPECT_EQ(AuditRows("channels.create"), 1);
  EXPECT_EQ(AuditRows("channels.get"), 0);
}

TEST_F(WorkspaceMCPTest, ProjectMembersAndDelete) {
  const std::string project = CreateProject("team");
  // The project role " viewer " is trimmed to "viewer".
  ToolReply set = Call("projects", qor::StrCat("{\"operation\":\"member_set\",\"id\":\"", project,
                                               "\",\"userId\":\"", member_,
                                               "\",\"role\":\" viewer \"}"));
  ASSERT_FALSE(set.is_error) << set.text;
  EXPECT_EQ(set.Json().Find("role")->string_value(), "viewer");
  ToolReply removed = Call("projects", qor::StrCat("{\"operation\":\"member_remove\",\"id\":\"",
                                                   project, "\",\"userId\":\"", member_, "\"}"));
  // The acknowledgements list their keys alphabetically.
  EXPECT_EQ(removed.text, qor::StrCat("{\"projectId\":\"", project,
                                      "\",\"removed\":true,\"userId\":\"", member_, "\"}"));
  ToolReply deleted =
      Call("projects", qor::StrCat("{\"operation\":\"delete\",\"id\":\"", project, "\"}"));
  EXPECT_EQ(deleted.text, qor::StrCat("{\"deleted\":true,\"projectId\":\"", project, "\"}"));
}

class WorkspaceMCPUnreachableTidewireTest : public WorkspaceMCPTest {
 protected:
  // Points Tidewire at a loopback origin that the test expects to be unreachable.
  std::string TidewireOrigin() override { return "http://127.0.0.1:9"; }
};

TEST_F(WorkspaceMCPUnreachableTidewireTest, RevocationStaysPending) {
  ToolReply r =
      Call("workspace", qor::StrCat("{\"operation\":\"member_remove\",\"userId\":\"", guest_, "\"}"));
  ASSERT_FALSE(r.is_error) << r.text;
  const qor::json::Value v = r.Json();
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.name);
  // The removal still succeeds. The reply wraps the result with a note, and the revocation is
  // reported as pending.
  EXPECT_EQ(keys, (std::vector<std::string>{"note", "result", "revocation"}));
  EXPECT_EQ(v.Find("revocation")->string_value(), "pending");
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_memberships WHERE workspace_id = $1 AND "
                  "user_id = $2",
                  {ws_, guest_}),
            0);
  // The outbox keeps the removal's rows for the worker; none is marked delivered.
  EXPECT_GE(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox WHERE "
                  "workspace_id = $1 AND target_user_id = $2 AND delivered_at IS NULL",
                  {ws_, guest_}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox WHERE "
                  "workspace_id = $1 AND target_user_id = $2 AND delivered_at IS NOT NULL",
                  {ws_, guest_}),
            0);
  const std::string log = Log();
  // The failure is logged together with the agent's id.
  EXPECT_NE(log.find("agent changed access but realtime revocation failed"), std::string::npos);
  EXPECT_NE(log.find(qor::StrCat("\"agentId\":\"", kAgent, "\"")), std::string::npos);
}

TEST_F(WorkspaceMCPTest, CustomScreens) {
  // The definition text "<b>&" lets the test check how the result is escaped.
  const std::string create_input =
      "{\"slug\":\"board\",\"title\":\"Board\",\"icon\":\"chart\",\"definition\":{\"root\":{"
      "\"type\":\"text\",\"text\":\"<b>&\"}},\"data\":{}}";
  // Create without input, or with a "version" in its input, is a conflict.
  EXPECT_EQ(Call("custom_screens", "{\"operation\":\"create\"}").text,
            qor::StrCat("custom_screens create", kConflictText));
  EXPECT_EQ(Call("custom_screens",
                 "{\"operation\":\"create\",\"input\":{\"slug\":\"x\",\"title\":\"X\",\"icon\":"
                 "\"i\",\"definition\":{},\"data\":{},\"version\":1}}")
                .text,
            qor::StrCat("custom_screens create", kConflictText));
  ToolReply created =
      Call("custom_screens", qor::StrCat("{\"operation\":\"create\",\"input\":", create_input, "}"));
  ASSERT_FALSE(created.is_error) << created.text;
  // The result text is escaped for embedding.
  EXPECT_NE(created.text.find("\\u003cb\\u003e\\u0026"), std::string::npos) << created.text;
  const std::string id = created.Json().Find("id")->string_value();
  const std::string update = qor::StrCat(
      "{\"operation\":\"update\",\"id\":\"", id,
      "\",\"input\":{\"slug\":\"board\",\"title\":\"Board 2\",\"icon\":\"chart\",\"definition\":"
      "{\"root\":{\"type\":\"text\"}},\"data\":{},\"version\":");
  // The first update moves the screen from version 1 to 2, so repeating it with version 1
  // conflicts.
  ASSERT_FALSE(Call("custom_screens", update + "1}}").is_error);
  EXPECT_EQ(Call("custom_screens", update + "1}}").text,
            qor::StrCat("custom_screens update", kConflictText));
  EXPECT_EQ(Call("custom_screens", qor::StrCat("{\"operation\":\"get\",\"id\":\"", id, "\"}"))
                .Json()
                .Find("version")
                ->number_text(),
            "2");

  struct Case {
    std::string name;
    std::string input;
  };
  // Each refused data_set uses version 2. Because refusals do not change the version, the later
  // accepted call with version 2 still matches.
  const std::vector<Case> refused = {
      {"apiToken", "{\"key\":\"apiToken\",\"value\":1,\"version\":2}"},
      {"api_token", "{\"key\":\"api_token\",\"value\":1,\"version\":2}"},
      {"session", "{\"key\":\"session\",\"value\":1,\"version\":2}"},
      {"nested password", "{\"key\":\"stats\",\"value\":{\"a\":{\"password\":1}},\"version\":2}"},
      {"value over 1 MiB",
       qor::StrCat("{\"key\":\"big\",\"value\":\"", std::string(1 << 20, 'x'), "\",\"version\":2}")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("custom_screens", qor::StrCat("{\"operation\":\"data_set\",\"id\":\"", id,
                                                 "\",\"input\":", c.input, "}"))
                  .text,
              qor::StrCat("custom_screens data_set", kConflictText));
  }
  // The accepted data_set moves the screen from version 2 to 3.
  ASSERT_FALSE(Call("custom_screens", qor::StrCat("{\"operation\":\"data_set\",\"id\":\"", id,
                                                  "\",\"input\":{\"key\":\"count\",\"value\":3,"
                                                  "\"version\":2}}"))
                   .is_error);

  // A screen of a project the person cannot read is not found, not denied.
  const std::string project = CreateProject("secret");
  ToolReply hidden = Call(
      "custom_screens",
      qor::StrCat("{\"operation\":\"create\",\"input\":{\"projectId\":\"", project,
                  "\",\"slug\":\"hidden\",\"title\":\"H\",\"icon\":\"i\",\"definition\":{\"root\":"
                  "{\"type\":\"text\"}},\"data\":{}}}"));
  ASSERT_FALSE(hidden.is_error) << hidden.text;
  const std::string hidden_id = hidden.Json().Find("id")->string_value();
  EXPECT_EQ(Call("custom_screens", qor::StrCat("{\"operation\":\"get\",\"id\":\"", hidden_id, "\"}"),
                 "ac-guest")
                .text,
            qor::StrCat("custom_screens get", kNotFoundText));

  // Delete without a version conflicts; with version 3 (create 1, update 2, data_set 3) it
  // succeeds.
  EXPECT_EQ(Call("custom_screens", qor::StrCat("{\"operation\":\"delete\",\"id\":\"", id, "\"}"))
                .text,
            qor::StrCat("custom_screens delete", kConflictText));
  EXPECT_EQ(Call("custom_screens",
                 qor::StrCat("{\"operation\":\"delete\",\"id\":\"", id, "\",\"version\":3}"))
                .text,
            qor::StrCat("{\"deleted\":true,\"id\":\"", id, "\"}"));
  // The deleted screen is missing from the list and cannot be fetched.
  const std::string list = Call("custom_screens", "{\"operation\":\"list\"}").text;
  EXPECT_EQ(list.find(id), std::string::npos);
  EXPECT_EQ(Call("custom_screens", qor::StrCat("{\"operation\":\"get\",\"id\":\"", id, "\"}")).text,
            qor::StrCat("custom_screens get", kNotFoundText));
}

}  // namespace
}  // namespace keelhouse::httpapi
