#pragma once
// The rules behind the installation MCP routes: which tools an installation grants, the
// schemas listed for embedded commerce reads, the identity checks of the tool-call pipeline
// and the custom MCP proxy, and the inspection paths. Pure functions; thread-safe.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/net/http.hpp"
#include "services/portlatch/internal/domain/contract.hpp"
#include "services/portlatch/internal/gateway/identity.hpp"
#include "services/portlatch/internal/gateway/rpc.hpp"

namespace portlatch::gateway {

// One JSON-RPC 2.0 message object (numbers kept as written) with nothing but white space
// after it. On failure out.id holds the id as far as it could be read (empty: none).
bool readRPCRequest(std::string_view body, rpcRequest& out);
// HTTP 200 with the JSON-RPC error -32700 "Parse error" (id raw, empty: none).
qor::net::Response rpcParseError(std::string_view id);

// The identifiers derived from one call's seed and canonical arguments.
struct invocationIdentity {
  std::string payloadHash;     // hex SHA-256 of the canonical arguments
  std::string invocationID;    // "inv_" + 12 bytes of the seed's digest
  std::string idempotencyKey;  // "qor_" + 16 bytes of the same digest
  std::string auditEventID;    // "evt_" + 12 bytes of the digest of id, NUL, "provider_started"
};
invocationIdentity deriveInvocationIdentity(std::string_view seed,
                                            std::string_view canonicalArguments);
// Texts joined with one NUL byte between neighbours.
std::string joinSeed(std::initializer_list<std::string_view> parts);

// The name and raw "arguments" (nullopt when absent) of a tools/call "params" object; false
// when params is absent or does not read as one.
bool readToolCallParams(std::string_view params, std::string& name,
                        std::optional<std::string>& arguments);

// The caller's scope of an installation audit or outcome request, from the request's auth
// material and principal.
template <class Request>
Request installationActionScope(const std::string& projectedToken, const std::string& actorContext,
                                const domain::Principal& principal) {
  Request r;
  r.ProjectedToken = projectedToken;
  r.ActorContext = actorContext;
  r.AgentID = principal.AgentID;
  r.SessionID = principal.SessionID;
  r.ProjectID = principal.ProjectID;
  return r;
}

// "qor_mcp_" and 48 lower-case hex digits from the cryptographic random source.
qor::Result<std::string> newMCPSessionID();

// The tool-name grant (and, unless the risk is "read", the write grant); raw and
// internal-only operations are never granted.
bool installationAllowsOperation(const InstallationAccess& installation,
                                 const domain::Operation& operation);
// Typed commerce reads get their fixed schema when listed on an installation; any other
// typed commerce read is outside the allow-list and ends the listing.
qor::Result<domain::Operation> bindShopifyReadToolSchema(bool installationScoped,
                                                         domain::Operation operation);

// Every field but the display name and the lifecycle flag.
bool sameConnectionSnapshot(const domain::Connection& expected, const domain::Connection& actual);
bool scopeSetsEqual(const std::vector<std::string>& left, const std::vector<std::string>& right);
// Deep equality of two JSON texts (numbers as doubles); blank texts equal only blank ones.
bool jsonEqual(std::string_view left, std::string_view right);
// A lower-case store domain under the commerce platform's suffix.
bool validShopifyExternalID(std::string_view text);

// The grant predicates of every installation kind.
bool customMCPAllToolsGranted(const InstallationAccess& installation);
bool validCustomMCPRemoteToolName(std::string_view name);
bool installationHasTool(const InstallationAccess& installation, std::string_view name);
bool installationHasWriteTool(const InstallationAccess& installation, std::string_view name);
// The fields keelhouse must state unchanged; tool lists compared as sets.
bool sameInstallationAccess(const InstallationAccess& expected, const InstallationAccess& actual);

// One entry of a remote catalog.
struct customMCPTool {
  std::string Name;
  bool ReadOnly = false;
  std::string Raw;  // the entry's JSON text as received
};
// Whether the object raw repeats the member wanted; an error when raw is not one object.
qor::Result<bool> duplicateJSONObjectKey(std::string_view raw, std::string_view wanted);
qor::Result<std::vector<customMCPTool>> customMCPTools(std::string_view body);
// The catalog answer cut down to the tools the installation grants to the agent.
qor::Result<std::string> filterCustomMCPTools(std::string_view body,
                                              const InstallationAccess& installation);

bool installationInspectionPath(std::string_view path);
bool managementMCPInspectionPath(std::string_view path);

}  // namespace portlatch::gateway
