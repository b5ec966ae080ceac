/*
 * Writes a ResourceScope as one JSON object. "workspaceId" is always written, even when empty;
 * every other key is written only when its id is non-empty, in the fixed order below.
 */
#include "services/keelhouse/internal/collaboration/scope.hpp"

#include "libs/json/writer.hpp"

namespace keelhouse::collaboration {

void WriteJson(qor::json::Writer& w, const ResourceScope& scope) {
  w.BeginObject();
  w.Key("workspaceId").String(scope.workspace_id);
  // Example: a scope holding only workspace "w" and agent "a" is written as
  // {"workspaceId":"w","agentId":"a"}.
  auto optional = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  optional("projectId", scope.project_id);
  optional("channelId", scope.channel_id);
  optional("conversationId", scope.conversation_id);
  optional("documentId", scope.document_id);
  optional("agentId", scope.agent_id);
  optional("sessionId", scope.session_id);
  optional("connectorInstallationId", scope.connector_installation_id);
  w.EndObject();
}

}  // namespace keelhouse::collaboration
