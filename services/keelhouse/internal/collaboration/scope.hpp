#pragma once
// The object of an access decision, of an event and of a realtime revocation.
#include <string>

namespace qor::json {
class Writer;
}  // namespace qor::json

namespace keelhouse::collaboration {

// All ids are text: the workspace id is a UUID, the others the ids of their records.
struct ResourceScope {
  std::string workspace_id;
  std::string project_id;
  std::string channel_id;
  std::string conversation_id;
  std::string document_id;
  std::string agent_id;
  std::string session_id;
  std::string connector_installation_id;
};

// {"workspaceId", "projectId", "channelId", "conversationId", "documentId", "agentId",
// "sessionId", "connectorInstallationId"}, every key but "workspaceId" left out when empty.
void WriteJson(qor::json::Writer& w, const ResourceScope& scope);

}  // namespace keelhouse::collaboration
