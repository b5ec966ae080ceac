#pragma once
// What the managed-state snapshots need from subsystems that live elsewhere (connector
// installations, the agents' retry policy), declared here by their consumer. Tests use
// hand-written fakes.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::collaboration {

using qor::Ctx;
using qor::Result;

struct ManagedState;

// An agent's resolved access to one connector installation, as the connector tool service
// reads it; the snapshot uses only the tool names.
struct ConnectorInstallationAccess {
  std::string installation_id;
  std::string workspace_id;
  std::string project_id;  // the installation's project; empty for a workspace one
  std::string capability;
  std::string provider;
  // The legacy connection's handle, else its id; empty for a custom MCP installation.
  std::string legacy_connection_id;
  std::string execution_kind;  // legacy_connection or custom_mcp
  std::string endpoint;        // custom MCP only
  std::vector<std::string> tool_names;        // ascending, never empty in an answer
  std::vector<std::string> write_tool_names;  // ascending subset at write level
  std::string access_class;                   // write exactly when write_tool_names is not empty
};

// Access resolution of connector installations for agents. Errors: domain forbidden or not
// found when the agent may not use the installation (the snapshot leaves it out); any other
// error ends the snapshot read. Implementations are thread-safe; calls block on the database.
class ConnectorInstallationAccessResolver {
 public:
  virtual ~ConnectorInstallationAccessResolver() = default;
  // The access of the agent within one of its sessions (session and project as the
  // snapshot's scope names them; project may be empty).
  virtual Result<ConnectorInstallationAccess> ResolveConnectorInstallationAccess(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view installation_id, std::string_view agent_id, std::string_view session_id,
      std::string_view project_id) = 0;
  // The access of the agent without a session (inventory).
  virtual Result<ConnectorInstallationAccess> InspectConnectorInstallation(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view installation_id, std::string_view agent_id) = 0;
};

// One read of a managed snapshot.
using ManagedRead = std::function<Result<ManagedState>()>;
// Runs read, repeating it while it fails with domain::ErrConflict, and returns the last
// answer (or the context's error). Must be safe to call from many threads at once.
using ManagedReadRetry = std::function<Result<ManagedState>(const Ctx&, const ManagedRead&)>;

// The managed-state dependencies of the Service, set once before serving.
struct ManagedStateHooks {
  // Not owned; must outlive the service. Without it a snapshot that finds a connected
  // installation fails with an internal error.
  ConnectorInstallationAccessResolver* connectors = nullptr;
  // Empty: RetryManagedRead (managed_state.hpp).
  ManagedReadRetry retry;
};

}  // namespace keelhouse::collaboration
