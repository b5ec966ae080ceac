/*
 * Builds on CollabTest a workspace for MCP endpoint tests. Configure creates two workspaces, adds
 * three members with different roles and registers two workload tokens with the introspector and a
 * set of actor-context tokens with the issuer, each changing one claim of the owner's turn. Rpc
 * wraps a request in the agent envelope, adds the "wl" workload headers and posts it to the
 * endpoint path; Call builds a tool call on Rpc and parses the reply; CreateProject, AuditRows and
 * Role read results back. Configure must run before any helper, because Claims and the queries use
 * ws_.
 */
#pragma once
// The fixture of the workspace MCP endpoint tests: a workspace owned by "owner" with an
// admin, a guest and a member, channels off as at start-up, one agent's workload token and
// actor contexts for each person's turn, and helpers that call tools through the real
// endpoint.
#include <unistd.h>

#include <string>
#include <string_view>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_identity_fakes.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"
#include "services/keelhouse/internal/httpapi/testdata/workspace_mcp_calls.hpp"

namespace keelhouse::httpapi::apitest {

inline constexpr std::string_view kPath = kWorkspaceMCPPath;
inline constexpr std::string_view kNotFoundText = kToolNotFoundText;
inline constexpr std::string_view kConflictText = kToolConflictText;
inline constexpr std::string_view kDeniedText = kToolDeniedText;

class WorkspaceMCPTest : public CollabTest {
 protected:
  WorkspaceMCPTest() { max_members_ = 20; }

  void Configure(Server& server) override {
    CollabTest::Configure(server);
    collab_->DisableChannels();
    server.WithWorkloadIntrospector(introspector_);
    server.WithAgentProxy(issuer_);
    // The process id goes into both workspace names, so two test processes running at the same
    // time never pick the same name.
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
    // "wl" is the workload Headers() sends by default and is bound to ws_ and kAgent; "wl-wide"
    // has an empty agent, so it is bound to the workspace but to no single agent.
    introspector_.Set("wl", {ws_, kAgent, "system:serviceaccount:qor-ws:agent-a-identity", "t1"});
    introspector_.Set("wl-wide", {ws_, "", "system:serviceaccount:qor-ws:runtime", "t2"});
    Actor("ac-owner", owner_);
    Actor("ac-admin", admin_);
    Actor("ac-guest", guest_);
    // Each of these tokens starts from the owner's turn and changes one claim: another agent, a
    // tool scope of only "outreach.read", another actor type, or the other workspace.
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
    // An empty user gives a turn with no person behind it; "ac-expired" is registered as already
    // expired.
    issuer_.Set("ac-no-user", Claims(""));
    issuer_.SetExpired("ac-expired");
  }

  // Every turn claim names ws_, kAgent and session "ses_1", so only the user differs between the
  // plain actor tokens.
  ActorContextClaims Claims(const std::string& user) {
    return TurnClaims(ws_, kAgent, user, "ses_1");
  }
  void Actor(std::string token, const std::string& user) {
    issuer_.Set(std::move(token), Claims(user));
  }

  static Fields Headers(std::string workload = "wl") {
    return AgentMCPHeaders(std::move(workload));
  }
  static std::string Envelope(std::string_view actor, std::string_view request) {
    return AgentMCPEnvelope(actor, request);
  }
  static std::string CallRequest(std::string_view tool, std::string_view arguments) {
    return ToolCallRequest(tool, arguments);
  }
  // Only the actor token varies here; the workload is always "wl" and the actor defaults to the
  // owner.
  Reply Rpc(std::string_view request, std::string actor = "ac-owner") {
    return Do("POST", kPath, Envelope(actor, request), Headers());
  }
  ToolReply Call(std::string_view tool, std::string_view arguments,
                 std::string actor = "ac-owner") {
    return ToolReply::Of(Rpc(CallRequest(tool, arguments), std::move(actor)));
  }
  // Creates a private project named "P" with the quoted slug and returns its id. After a failed
  // EXPECT it returns "" rather than crashing when the reply has no string "id".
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
  // Counts the mutation-requested audit rows of ws_ for one resource; ws_ is held as text, so the
  // query casts it to uuid.
  int64_t AuditRows(std::string_view resource_id) {
    return Count(
        "SELECT count(*) FROM audit_events WHERE action = 'agent.workspace.mutation_requested' "
        "AND workspace_id = $1::uuid AND resource_id = $2",
        {ws_, std::string(resource_id)});
  }
  // Reads the user's stored role in ws_, so a test can check a role change in the table rather
  // than in the tool's reply.
  std::string Role(const std::string& user) {
    return Text("SELECT role FROM workspace_memberships WHERE workspace_id = $1 AND user_id = $2",
                {ws_, user});
  }

  // The agent named in every turn claim and in the "wl" workload; "ac-other-agent" differs from it
  // only in this id.
  static constexpr const char* kAgent = "agt_helper";
  TestIntrospector introspector_;
  TestIssuer issuer_;
  std::string ws_, other_ws_, owner_, admin_, guest_, member_;
};

}  // namespace keelhouse::httpapi::apitest
