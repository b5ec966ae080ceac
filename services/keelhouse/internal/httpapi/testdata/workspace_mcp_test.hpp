#pragma once
// The fixture of the workspace MCP endpoint tests: a workspace owned by "owner" with an
// admin, a guest and a member, channels off as at start-up, one agent's workload token and
// actor contexts for each person's turn, and helpers that call tools through the real
// endpoint.
#include <unistd.h>

#include <string>
#include <string_view>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_identity_fakes.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"

namespace keelhouse::httpapi::apitest {

inline constexpr std::string_view kPath = "/internal/v1/workspace/mcp";
inline constexpr std::string_view kNotFoundText =
    " found no such resource in this workspace. Re-read the current state before retrying.";
inline constexpr std::string_view kConflictText =
    " conflicted with the current state: the arguments are invalid, or the resource changed "
    "since you read its version. Read it again, then retry once.";
inline constexpr std::string_view kDeniedText =
    " was denied by the current permissions of the person whose turn is running. Their "
    "workspace role, project membership or channel visibility does not allow it.";

inline std::string Quote(std::string_view s) {
  std::string out;
  qor::json::Writer(out).String(s);
  return out;
}

struct ToolReply {
  int status = 0;
  bool is_error = false;
  std::string text;  // the content text
  qor::json::Value Json() const {
    auto v = qor::json::Parse(text);
    return v ? *v : qor::json::Value();
  }
};

class WorkspaceMCPTest : public CollabTest {
 protected:
  WorkspaceMCPTest() { max_members_ = 20; }

  void Configure(Server& server) override {
    CollabTest::Configure(server);
    collab_->DisableChannels();
    server.WithWorkloadIntrospector(introspector_);
    server.WithAgentProxy(issuer_);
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
    introspector_.Set("wl", {ws_, kAgent, "system:serviceaccount:qor-ws:agent-a-identity", "t1"});
    introspector_.Set("wl-wide", {ws_, "", "system:serviceaccount:qor-ws:runtime", "t2"});
    Actor("ac-owner", owner_);
    Actor("ac-admin", admin_);
    Actor("ac-guest", guest_);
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
    issuer_.SetExpired("ac-expired");
  }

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

  static Fields Headers(std::string workload = "wl") {
    Fields f = {{"Authorization", "Bearer " + kPortlatchToken},
                {"Content-Type", "application/json"}};
    if (!workload.empty()) f.push_back({"X-QOR-Workspace-Token", std::move(workload)});
    return f;
  }
  static std::string Envelope(std::string_view actor, std::string_view request) {
    return qor::StrCat("{\"actorContext\":", Quote(actor), ",\"request\":", request, "}");
  }
  static std::string CallRequest(std::string_view tool, std::string_view arguments) {
    return qor::StrCat(
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":",
        Quote(tool), ",\"arguments\":", arguments, "}}");
  }
  Reply Rpc(std::string_view request, std::string actor = "ac-owner") {
    return Do("POST", kPath, Envelope(actor, request), Headers());
  }
  ToolReply Call(std::string_view tool, std::string_view arguments,
                 std::string actor = "ac-owner") {
    Reply r = Rpc(CallRequest(tool, arguments), std::move(actor));
    ToolReply out;
    out.status = r.status;
    const qor::json::Value v = r.Json();
    const qor::json::Value* result = v.Find("result");
    if (result == nullptr) return out;
    const qor::json::Value* err = result->Find("isError");
    out.is_error = err != nullptr && err->is_bool() && err->bool_value();
    const qor::json::Value* content = result->Find("content");
    if (content != nullptr && content->is_array() && !content->elements().empty()) {
      const qor::json::Value* text = content->elements()[0].Find("text");
      if (text != nullptr && text->is_string()) out.text = text->string_value();
    }
    return out;
  }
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

}  // namespace keelhouse::httpapi::apitest
