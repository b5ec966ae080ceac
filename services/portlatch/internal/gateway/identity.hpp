#pragma once
// What keelhouse states about a caller: the calling workload, what an actor context stands
// for, and what an agent may do with one connector installation; with their validation
// rules and the identifier patterns of the tool service. Plain values; thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"

namespace portlatch::gateway {

// "^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$" (no dot, unlike resource identifiers).
bool ValidWorkspaceID(std::string_view value);
// Lower-case UUID text.
bool ValidUserID(std::string_view value);
// "^[a-z0-9][a-z0-9_-]{0,63}$".
bool ValidInstallationProvider(std::string_view value);
// Empty, or a resource identifier.
bool optionalResourceID(std::string_view value);
// "ads", "files", "media", "social", "commerce", "insights" or "outreach".
bool KnownCapability(std::string_view value);
// Starts with "qor_actor_", at most 4096 bytes, every byte 33 to 126.
bool ValidActorContextToken(std::string_view token);

// The authenticated calling workload.
struct WorkspaceIdentity {
  std::string WorkspaceID;
  std::string AgentID;  // empty for a workload that is not an agent's
  std::string TokenID;

  // "invalid workspace identity" unless the workspace id has its form and the agent id is
  // empty or a resource identifier.
  qor::Status Validate() const;
};

// What an actor context stands for.
struct ActorIdentity {
  std::string WorkspaceID;
  std::string AgentID;
  std::string SessionID;
  std::string ProjectID;
  std::string ChannelID;
  std::string ActorType;  // "user", "outreach" or "shopify_embedded"
  std::string ActorID;
  std::string Role;
  std::string ConnectionID;
  std::vector<std::string> ToolScope;

  // The first failing rule: "invalid actor identity" (other workspace, unknown type, bad
  // user id), "invalid actor role" (type "system", unknown user role), "invalid outreach
  // actor identity", "invalid Shopify embedded actor identity", "invalid actor scope".
  qor::Status Validate(std::string_view workspaceID) const;
};

// Keelhouse's statement of what an agent may do with one connector installation.
struct InstallationAccess {
  std::string InstallationID;
  std::string WorkspaceID;
  std::string ProjectID;
  std::string Capability;
  std::string Provider;
  std::string LegacyConnectionID;  // "connection_id"
  std::string ExecutionKind;       // "legacy_connection" or "custom_mcp"
  std::string Endpoint;
  std::vector<std::string> ToolNames;
  std::vector<std::string> WriteToolNames;
  std::string AccessClass;  // "read" or "write"

  // The first failing rule of the access record for this installation, workspace and
  // calling agent (texts in identity.cpp, each a plain error).
  qor::Status Validate(std::string_view installationID, std::string_view workspaceID,
                       std::string_view agentID) const;
};

void DecodeJson(qor::json::ObjectReader& o, ActorIdentity& v);
void DecodeJson(qor::json::ObjectReader& o, InstallationAccess& v);

}  // namespace portlatch::gateway
