#pragma once
// Tool calls of the workspace MCP endpoint as portlatch posts them: the headers, the
// {"actorContext", "request"} envelope, a tools/call request, and its tool result read back.
#include <string>
#include <string_view>

#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/httpapi/agent_identity.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"

namespace keelhouse::httpapi::apitest {

inline constexpr std::string_view kWorkspaceMCPPath = "/internal/v1/workspace/mcp";

// The failure texts after the "<tool> <operation>" prefix.
inline constexpr std::string_view kToolNotFoundText =
    " found no such resource in this workspace. Re-read the current state before retrying.";
inline constexpr std::string_view kToolConflictText =
    " conflicted with the current state: the arguments are invalid, or the resource changed "
    "since you read its version. Read it again, then retry once.";
inline constexpr std::string_view kToolDeniedText =
    " was denied by the current permissions of the person whose turn is running. Their "
    "workspace role, project membership or channel visibility does not allow it.";
inline constexpr std::string_view kToolSelfEscalationText =
    " was refused: an agent cannot change its own project scope, delete itself, or add itself "
    "to a connector grant. Ask a person to make this change in Settings.";

// s as a JSON string.
inline std::string Quote(std::string_view s) {
  std::string out;
  qor::json::Writer(out).String(s);
  return out;
}

// portlatch's service token, JSON, and the workload token unless empty.
inline Fields WorkspaceMCPHeaders(std::string workload = "wl") {
  Fields f = {{"Authorization", "Bearer " + kPortlatchToken},
              {"Content-Type", "application/json"}};
  if (!workload.empty()) f.push_back({"X-QOR-Workspace-Token", std::move(workload)});
  return f;
}
inline std::string WorkspaceMCPEnvelope(std::string_view actor, std::string_view request) {
  return qor::StrCat("{\"actorContext\":", Quote(actor), ",\"request\":", request, "}");
}
inline std::string ToolCallRequest(std::string_view tool, std::string_view arguments) {
  return qor::StrCat(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":",
      Quote(tool), ",\"arguments\":", arguments, "}}");
}

// A person's turn of the agent in the workspace.
inline ActorContextClaims TurnClaims(std::string workspace_id, std::string agent_id,
                                     std::string user_id, std::string session_id) {
  ActorContextClaims c;
  c.workspace_id = std::move(workspace_id);
  c.agent_id = std::move(agent_id);
  c.session_id = std::move(session_id);
  c.actor_type = "user";
  c.user_id = std::move(user_id);
  c.role = "member";
  return c;
}

// The tool result of one tools/call reply.
struct ToolReply {
  int status = 0;
  bool is_error = false;
  std::string text;  // the content text
  qor::json::Value Json() const {
    auto v = qor::json::Parse(text);
    return v ? *v : qor::json::Value();
  }
};
inline ToolReply ReadToolReply(const Reply& r) {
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

}  // namespace keelhouse::httpapi::apitest
