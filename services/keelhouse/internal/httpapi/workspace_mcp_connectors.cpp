// The "connectors" tool of the workspace MCP server: the catalog, the workspace's connector
// installations and the per-agent grants on them, as the person whose turn is running.
// Credentials and OAuth never pass here, and an agent may not grant an installation to itself.
#include <algorithm>
#include <optional>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/workspace_mcp.hpp"

namespace keelhouse::httpapi {
namespace {

// {["grantId": grant_id,] "installationId", "revoked": true}, keys ascending.
std::string Revoked(std::string_view installation_id,
                    std::optional<std::string_view> grant_id = std::nullopt) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  if (grant_id) w.Key("grantId").String(*grant_id);
  w.Key("installationId").String(installation_id).Key("revoked").Bool(true).EndObject();
  return out;
}

}  // namespace

qor::Result<std::string> Server::WorkspaceMCPConnectors(const qor::net::Request& req,
                                                        const ActorContextClaims& actor,
                                                        const WorkspaceMCPArguments& args) {
  const qor::Ctx& ctx = req.ctx;
  const std::string& ws = actor.workspace_id;
  const std::string_view op = args.operation;
  const std::string& id = args.id;
  const domain::Principal principal = WorkspaceMCPPrincipal(actor);
  collaboration::Service& collab = *collaboration_;

  // Reads.
  if (op == "catalog") return WorkspaceMCPEncodedList(collab.ConnectorCatalog(ctx, principal, ws));
  if (op == "installations") {
    return WorkspaceMCPEncodedList(collab.ListConnectorInstallations(ctx, principal, ws));
  }
  if (op == "get") {
    return WorkspaceMCPEncoded(collab.GetConnectorInstallation(ctx, principal, ws, id));
  }
  if (op == "grants") {
    return WorkspaceMCPEncodedList(collab.ListConnectorGrants(ctx, principal, ws, id));
  }

  // Mutations, already audited by the endpoint.
  if (op == "install") {
    return WorkspaceMCPWithKeyedInput<collaboration::CreateConnectorInstallationInput>(
        args, [&](collaboration::CreateConnectorInstallationInput& input,
                  const collaboration::Mutation& key) {
          return WorkspaceMCPEncodedCreated(
              collab.CreateConnectorInstallation(ctx, principal, ws, std::move(input), key));
        });
  }
  if (op == "revoke") {
    if (qor::Status st = collab.RevokeConnectorInstallation(ctx, principal, ws, id); !st) {
      return std::unexpected(st.error());
    }
    return Revoked(id);
  }
  if (op == "grants_replace") {
    return WorkspaceMCPWithInput<collaboration::ReplaceConnectorGrantsInput>(
        args, [&](collaboration::ReplaceConnectorGrantsInput& input) -> qor::Result<std::string> {
          // Naming itself is refused unless the agent already holds a grant here, so the list
          // can keep an agent's reach or narrow it, never widen it to the caller.
          auto current = collab.ListConnectorGrants(ctx, principal, ws, id);
          if (!current) return std::unexpected(current.error());
          const auto is_caller = [&](std::string_view agent) { return agent == actor.agent_id; };
          const bool names_caller = std::ranges::any_of(input.agent_ids, is_caller);
          const bool holds_grant = std::ranges::any_of(
              *current,
              [&](const collaboration::ConnectorGrant& g) { return is_caller(g.agent_id); });
          if (names_caller && !holds_grant) {
            return qor::Fail(ErrWorkspaceMCPSelfEscalation, "own connector grant");
          }
          return WorkspaceMCPEncodedList(
              collab.ReplaceExplicitConnectorGrants(ctx, principal, ws, id, input));
        });
  }
  if (op == "grant_revoke") {
    if (qor::Status st = collab.RevokeConnectorGrant(ctx, principal, ws, id, args.sub_id); !st) {
      return std::unexpected(st.error());
    }
    return Revoked(id, args.sub_id);
  }
  return qor::Fail(domain::ErrNotFound, qor::StrCat("no operation ", op));
}

}  // namespace keelhouse::httpapi
