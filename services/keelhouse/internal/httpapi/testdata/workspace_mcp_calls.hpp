#pragma once
// Tool calls of the workspace MCP endpoint as portlatch posts them: its path, its failure
// texts and a person's turn; the envelope and the tool result come from the agent MCP tests'
// shared helpers.
#include <string>
#include <string_view>

#include "services/keelhouse/internal/httpapi/agent_identity.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_mcp_test.hpp"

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

}  // namespace keelhouse::httpapi::apitest
