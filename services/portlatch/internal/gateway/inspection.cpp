// Read-only inspection of what an installation, or the computers MCP server, would offer an
// agent acting for a user outside any session: only the management identity, only the
// handshake and catalog methods, then the ordinary handler answers.

#include "libs/json/decode.hpp"
#include "services/portlatch/internal/gateway/mcp.hpp"
#include "services/portlatch/internal/gateway/respond.hpp"
#include "services/portlatch/internal/gateway/server.hpp"

namespace portlatch::gateway {
namespace {

using qor::net::Request;
using qor::net::Response;

bool ManagementIdentity(const domain::Principal* p) {
  return p != nullptr && p->ActorType == "user" && !p->AgentID.empty() && p->SessionID.empty() &&
         p->ProjectID.empty() && p->ChannelID.empty();
}

Response NotExecuted() { return problem(403, "forbidden", "Inspection does not execute tools"); }

}  // namespace

// Refuses unless the request is a POST carrying auth material and the installations store also
// implements installationInspector; any of these missing gives the same 403 as a non-management
// caller.
Response Server::handleInstallationInspection(Request& req) const {
  const domain::Principal* principal = req.ctx.Value(kPrincipalKey);
  const authMaterial* auth = req.ctx.Value(kAuthMaterialKey);
  auto* inspector = dynamic_cast<installationInspector*>(installations_);
  if (req.method != "POST" || auth == nullptr || inspector == nullptr ||
      !ManagementIdentity(principal)) {
    return problem(403, "forbidden", "Installation inspection is unavailable");
  }
  rpcRequest rpc;
  if (req.body_too_large || !readRPCRequest(req.body, rpc)) {
    return problem(400, "invalid_request", "Invalid inspection request");
  }
  const std::string& m = rpc.method;
  // Only handshake and catalog methods pass; "ping" is allowed here but not in computer
  // inspection, and every other method, tool calls included, gets NotExecuted.
  if (m != "ping" && m != "initialize" && m != "tools/list" && m != "notifications/initialized") {
    return NotExecuted();
  }
  const std::string id(req.PathValue("installationID"));
  auto installation =
      inspector->InspectInstallation(req.ctx, id, auth->projectedToken, auth->actorContext);
  // The returned installation must validate against the path ID and the caller's workspace and
  // agent, so an answer for another workspace or agent is refused.
  if (!installation || !installation->Validate(id, principal->WorkspaceID, principal->AgentID)) {
    return problem(403, "forbidden", "Installation inspection access was denied");
  }
  // The copy carries the installation in its context; custom_mcp installations go to
  // handleCustomMCP, all others are rewritten to /mcp/<Capability> for the generic handler.
  Request clone = req;
  clone.ctx = req.ctx.WithValue(kInstallationAccessKey, *installation);
  Response r = [&] {
    if (installation->ExecutionKind == "custom_mcp") return handleCustomMCP(clone, *installation);
    clone.path = "/mcp/" + installation->Capability;
    return handleMCP(clone);
  }();
  // Set on every inspection answer, whichever handler produced it.
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

// No installation lookup or auth material is needed here; only the management identity and the
// method allowlist gate the computers MCP handler.
Response Server::handleComputerInspection(Request& req) const {
  if (!ManagementIdentity(req.ctx.Value(kPrincipalKey))) {
    return problem(403, "forbidden", "Computer inspection requires management identity");
  }
  rpcRequest rpc;
  if (req.body_too_large || !readRPCRequest(req.body, rpc)) {
    return problem(400, "invalid_request", "Invalid computer inspection request");
  }
  const std::string& m = rpc.method;
  if (m != "initialize" && m != "tools/list" && m != "notifications/initialized") {
    return NotExecuted();
  }
  return handleComputerMCP(req);
}

}  // namespace portlatch::gateway
