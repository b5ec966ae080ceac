/*
 * Checks the identity and access records the gateway receives, and decodes two of them from JSON.
 * Every check reads only the record's strings and one set of RE2 patterns, built once on first use
 * and shared by all callers. ActorIdentity and InstallationAccess validation stop at the first
 * failing rule and return a plain error whose text tests compare exactly, so the order of the
 * rules decides which message a record with several faults gets. DecodeJson does no checking, so a
 * decoded record stays unchecked until Validate runs.
 */
#include "services/portlatch/internal/gateway/identity.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "services/portlatch/internal/custommcp/guard.hpp"
#include "services/portlatch/internal/domain/anchored.hpp"
#include "services/portlatch/internal/domain/enums.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"

namespace portlatch::gateway {
namespace {

using domain::PlainError;
using domain::ValidResourceID;

// Each pattern is anchored with ^ and $. Workspace ids are 1 to 128 characters starting
// alphanumeric, providers 1 to 64 lower-case characters, and outreach and Shopify actor ids a
// prefix plus exactly 22 characters. Shopify connections are "conn_" plus 20 to 128 characters.
struct Patterns {
  RE2 workspace{"^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$"};
  RE2 user{"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"};
  RE2 outreach_actor{"^outreach:[A-Za-z0-9_-]{22}$"};
  RE2 shopify_actor{"^shopify:[A-Za-z0-9_-]{22}$"};
  RE2 shopify_connection{"^conn_[A-Za-z0-9_-]{20,128}$"};
  RE2 provider{"^[a-z0-9][a-z0-9_-]{0,63}$"};

  // All six patterns go to domain::RequireCompiled once, when P() first builds the set, not on
  // each match.
  Patterns() {
    domain::RequireCompiled(
        {&workspace, &user, &outreach_actor, &shopify_actor, &shopify_connection, &provider});
  }
};

// Function-local static: C++ initializes it once, thread-safely, on the first call, and it is only
// read afterwards.
const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// The text becomes the error's message, which tests compare verbatim.
qor::Status Invalid(const char* text) { return qor::Fail(PlainError(text)); }

// Outreach and Shopify embedded actors must leave all four agent-scope fields empty.
bool NoAgentScope(const ActorIdentity& a) {
  return a.AgentID.empty() && a.SessionID.empty() && a.ProjectID.empty() && a.ChannelID.empty();
}

}  // namespace

bool ValidWorkspaceID(std::string_view value) { return domain::FullMatch(P().workspace, value); }
bool ValidUserID(std::string_view value) { return domain::FullMatch(P().user, value); }
bool ValidInstallationProvider(std::string_view value) {
  return domain::FullMatch(P().provider, value);
}
// An empty value passes without reaching ValidResourceID, so optional fields may be absent.
bool optionalResourceID(std::string_view value) {
  return value.empty() || ValidResourceID(value);
}

bool KnownCapability(std::string_view value) {
  return domain::Capability(value).Valid();
}

bool ValidActorContextToken(std::string_view token) {
  // The cheap prefix and length checks run before the byte scan. The cast makes bytes 128 to 255
  // compare as large values, so they fail the 126 bound, while control bytes and space (32) fail
  // the 33 bound.
  if (!token.starts_with("qor_actor_") || token.size() > 4096) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126;
  });
}

qor::Status WorkspaceIdentity::Validate() const {
  // TokenID is not checked, and an empty AgentID passes.
  if (!ValidWorkspaceID(WorkspaceID) || !optionalResourceID(AgentID)) {
    return Invalid("invalid workspace identity");
  }
  return qor::Ok();
}

qor::Status ActorIdentity::Validate(std::string_view workspaceID) const {
  // The workspace check comes first, so a record for another workspace gets this message whatever
  // its other fields hold.
  if (WorkspaceID != workspaceID) return Invalid("invalid actor identity");
  // Type "system" is refused before any other field is read, even on an otherwise empty record.
  if (ActorType == "system") return Invalid("invalid actor role");
  if (ActorType == "outreach") {
    // ToolScope is compared as a whole vector: both scopes must appear in exactly this order, with
    // nothing added or repeated, so {"outreach.draft", "outreach.read"} fails.
    const bool ok = domain::FullMatch(P().outreach_actor, ActorID) && Role == "agent" &&
                    ValidResourceID(ConnectionID) &&
                    ToolScope == std::vector<std::string>{"outreach.read", "outreach.draft"} &&
                    NoAgentScope(*this);
    return ok ? qor::Ok() : Invalid("invalid outreach actor identity");
  }
  if (ActorType == "shopify_embedded") {
    // Unlike outreach, the connection must match the "conn_" pattern rather than the
    // resource-identifier rule, so "conn.1" fails.
    const bool ok = domain::FullMatch(P().shopify_actor, ActorID) && Role == "agent" &&
                    domain::FullMatch(P().shopify_connection, ConnectionID) &&
                    ToolScope == std::vector<std::string>{"commerce.shopify.read"} &&
                    NoAgentScope(*this);
    return ok ? qor::Ok() : Invalid("invalid Shopify embedded actor identity");
  }
  // Every other type, including an empty one, ends here.
  if (ActorType != "user" || !ValidUserID(ActorID)) return Invalid("invalid actor identity");
  // Without a session, project and channel must be empty, though an agent may still be named. With
  // a session, an agent is required. Example: session "sess:1@x" with agent "agent-1" passes,
  // clearing the agent fails, and clearing only the session while the project stays set fails.
  const bool scope_ok =
      ConnectionID.empty() && ToolScope.empty() &&
      (SessionID.empty() ? ProjectID.empty() && ChannelID.empty() : !AgentID.empty()) &&
      optionalResourceID(AgentID) && (SessionID.empty() || domain::ValidSessionID(SessionID)) &&
      optionalResourceID(ProjectID) && optionalResourceID(ChannelID);
  if (!scope_ok) return Invalid("invalid actor scope");
  // The role is checked after the scope, so a record with bad scope and an unknown role reports
  // the scope error. "agent" is not a user role.
  static const std::set<std::string, std::less<>> kRoles = {"owner",  "admin", "member",
                                                             "viewer", "guest", "operator"};
  if (!kRoles.contains(Role)) return Invalid("invalid actor role");
  return qor::Ok();
}

qor::Status InstallationAccess::Validate(std::string_view installationID,
                                         std::string_view workspaceID,
                                         std::string_view agentID) const {
  // agentID only has to be non-empty and is compared with no field. The tool list must hold 1 to
  // 256 names, so 257 names fail here before any name is examined.
  if (InstallationID != installationID || !ValidResourceID(InstallationID) ||
      WorkspaceID != workspaceID || !KnownCapability(Capability) ||
      !ValidInstallationProvider(Provider) || !optionalResourceID(ProjectID) ||
      (AccessClass != "read" && AccessClass != "write") || agentID.empty() ||
      ToolNames.empty() || ToolNames.size() > 256) {
    return Invalid("invalid connector installation access");
  }
  // A custom MCP installation has an endpoint and no legacy connection, and a legacy one has the
  // reverse.
  if (ExecutionKind == "custom_mcp") {
    if (!LegacyConnectionID.empty() || Provider != "custom_mcp") {
      return Invalid("invalid custom MCP installation access");
    }
    if (!custommcp::ValidateEndpoint(Endpoint)) return Invalid("invalid custom MCP endpoint");
  } else if (ExecutionKind == "legacy_connection") {
    if (!ValidResourceID(LegacyConnectionID) || !Endpoint.empty()) {
      return Invalid("invalid legacy connector installation access");
    }
  } else {
    return Invalid("invalid connector installation execution kind");
  }
  bool all_tools = false;
  // seen holds views into ToolNames' own strings, which live through both loops because the record
  // is const for the whole call.
  std::set<std::string_view> seen;
  for (const std::string& name : ToolNames) {
    // The reserved all-tools name is allowed only for custom MCP, and it turns on write access by
    // itself.
    if (custommcp::ReservedToolName(name)) {
      if (ExecutionKind != "custom_mcp") {
        return Invalid("custom MCP all-tools grant used by another execution kind");
      }
      all_tools = true;
    } else {
      // Colons become underscores on a copy before the check, so "ns:tool" is checked as
      // "ns_tool", while the original name is what gets recorded.
      std::string grant = name;
      std::replace(grant.begin(), grant.end(), ':', '_');
      if (!ValidResourceID(grant)) return Invalid("invalid connector installation tool grant");
    }
    // Duplicates are found after the form checks, and the reserved name counts too.
    if (!seen.insert(name).second) return Invalid("duplicate connector installation tool grant");
  }
  std::set<std::string_view> seen_write;
  for (const std::string& name : WriteToolNames) {
    // A write grant must match a tool name exactly as listed.
    if (!seen.contains(name)) {
      return Invalid("write connector installation grant is not a tool grant");
    }
    if (!seen_write.insert(name).second) {
      return Invalid("duplicate write connector installation tool grant");
    }
  }
  const bool write_access = !WriteToolNames.empty() || all_tools;
  // "read" is allowed only with no write grants and no all-tools name, and "write" only with at
  // least one of them. A custom record holding only the all-tools name fails under "read", and a
  // legacy record with no write grants fails under "write".
  if ((AccessClass == "read") == write_access) {
    return Invalid("connector installation access class does not match per-tool grants");
  }
  return qor::Ok();
}

// Copies JSON keys into fields by name, with no checking.
void DecodeJson(qor::json::ObjectReader& o, ActorIdentity& v) {
  o.Field("workspace_id", v.WorkspaceID);
  o.Field("agent_id", v.AgentID);
  o.Field("session_id", v.SessionID);
  o.Field("project_id", v.ProjectID);
  o.Field("channel_id", v.ChannelID);
  o.Field("actor_type", v.ActorType);
  o.Field("actor_id", v.ActorID);
  o.Field("role", v.Role);
  o.Field("connection_id", v.ConnectionID);
  o.Field("tool_scope", v.ToolScope);
}

void DecodeJson(qor::json::ObjectReader& o, InstallationAccess& v) {
  o.Field("installation_id", v.InstallationID);
  o.Field("workspace_id", v.WorkspaceID);
  o.Field("project_id", v.ProjectID);
  o.Field("capability", v.Capability);
  o.Field("provider", v.Provider);
  // The JSON key "connection_id" fills LegacyConnectionID.
  o.Field("connection_id", v.LegacyConnectionID);
  o.Field("execution_kind", v.ExecutionKind);
  o.Field("endpoint", v.Endpoint);
  o.Field("tool_names", v.ToolNames);
  o.Field("write_tool_names", v.WriteToolNames);
  o.Field("access_class", v.AccessClass);
}

}  // namespace portlatch::gateway
