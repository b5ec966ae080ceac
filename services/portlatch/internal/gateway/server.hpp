#pragma once
// The tool service's HTTP handler for everything agents reach: the MCP endpoints, the
// runtime routes skiffmate forwards, and the health and readiness probes. Every request
// passes a pre-filter (retired paths, query strings, methods by path) before the router,
// and every answer carries "nosniff" and "no-store".

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"
#include "libs/net/mux.hpp"
#include "services/portlatch/internal/custommcp/guard.hpp"
#include "services/portlatch/internal/domain/interfaces.hpp"
#include "services/portlatch/internal/gateway/keelhouse.hpp"
#include "services/portlatch/internal/gateway/replay.hpp"
#include "services/portlatch/internal/gateway/rpc.hpp"

namespace portlatch::gateway {

using CustomMCPClientFactory =
    std::function<qor::Result<std::unique_ptr<custommcp::HTTPClient>>(std::string_view endpoint)>;

// Dependencies are not owned and must outlive the Server.
struct ServerOptions {
  WorkloadAuthenticator* Authenticator = nullptr;  // required
  // Optional; may also offer the pass-through proxy interfaces of keelhouse.hpp.
  ActorContextResolver* ActorContexts = nullptr;
  InstallationResolver* Installations = nullptr;  // optional
  domain::ConnectionCatalog* Connections = nullptr;  // required
  domain::CredentialResolver* Credentials = nullptr;  // required
  domain::ActionControl* Actions = nullptr;           // required
  std::vector<const domain::Adapter*> Adapters;       // at least one
  const qor::Clock* Now = nullptr;                    // default: the system clock
  // Body limit of MCP requests; 0 means 2 MiB; then 1 .. 32 MiB.
  std::int64_t MaxRequestBytes = 0;
  bool EnableShopifyPersistentAgent = false;
  CustomMCPClientFactory CustomMCPClient;  // default: the guarded client, system resolver
};

// The request-context values of an authenticated request.
struct authMaterial {
  std::string projectedToken;
  std::string actorContext;
};
inline const qor::CtxKey<domain::Principal> kPrincipalKey{"principal"};
inline const qor::CtxKey<authMaterial> kAuthMaterialKey{"auth-material"};
// Set by the installation routes once keelhouse has resolved and checked the installation.
inline const qor::CtxKey<InstallationAccess> kInstallationAccessKey{"installation-access"};

// One tool of the operation table.
struct registeredOperation {
  domain::Operation operation;
  const domain::Adapter* adapter = nullptr;
  const domain::ActionPreviewer* previewer = nullptr;
  bool workspaceRead = false;
};

// What one or more exchanges with a custom MCP server gave: byte counts add up over the
// exchanges of a call, status and header are those of the last.
struct customMCPRoundTripResult {
  std::string body;  // set only for an accepted answer
  qor::net::HeaderFields header;
  int status = 0;  // 0 when no answer arrived
  std::int64_t requestBytes = 0;
  std::int64_t responseBytes = 0;
  bool accepted202 = false;  // a notification answered 202 without a body
};

// Built once at start-up; read-only afterwards, so requests run concurrently.
class Server {
 public:
  // The handler for the listener (runs the pre-filter, then the router).
  qor::net::Response ServeHTTP(qor::net::Request& req) const;
  qor::net::Handler AsHandler() const;
  // The body limit of the route req matches, for the listener's body_limit_for; bodies over
  // it reach the handler marked too large.
  qor::net::BodyLimit BodyLimitFor(const qor::net::Request& req) const;

  const std::map<std::string, std::map<std::string, registeredOperation>>& operations() const {
    return operations_;
  }
  std::int64_t maxRequestBytes() const { return maxRequestBytes_; }

 private:
  friend qor::Result<std::unique_ptr<Server>> NewServer(ServerOptions options);
  friend struct ServerTestPeer;
  Server() = default;
  qor::Status routes();

  qor::net::Response handleReadiness(qor::net::Request& req) const;
  qor::net::Handler authenticate(qor::net::Handler next) const;
  qor::net::Response handleRuntimeActorContextIntrospect(qor::net::Request& req) const;

  // Shared by the routes that authenticate themselves: the workload behind a bearer token,
  // which must name an agent; nullopt when it does not.
  std::optional<WorkspaceIdentity> agentWorkload(const qor::Ctx& ctx,
                                                 std::string_view token) const;
  // The workload check of the direct-message and workspace routes (bearer and actor-context
  // header), then next with the auth material on the request's context.
  qor::net::Response authenticateAgentActor(
      qor::net::Request& req, qor::net::Response (Server::*next)(qor::net::Request&) const) const;
  qor::net::Response authenticateAgentDMMCP(qor::net::Request& req) const;
  qor::net::Response handleAgentDMMCP(qor::net::Request& req) const;
  qor::net::Response handleComputerMCP(qor::net::Request& req) const;
  qor::net::Response handleManagedState(qor::net::Request& req) const;
  qor::net::Response handleAutomationAuthorization(qor::net::Request& req) const;
  qor::net::Response authenticateWorkspaceMCP(qor::net::Request& req) const;
  qor::net::Response handleWorkspaceMCP(qor::net::Request& req) const;

  // The installation MCP route and portlatch's own MCP endpoint (mcp.cpp).
  qor::net::Response handleInstallationMCP(qor::net::Request& req) const;
  qor::net::Response handleMCP(qor::net::Request& req) const;
  qor::Result<std::vector<domain::Operation>> tools(const qor::Ctx& ctx,
                                                    std::string_view capability,
                                                    const domain::Principal& principal) const;
  // The workspace's connection of that provider and id; ErrNotFound when none.
  qor::Result<domain::Connection> resolveConnection(const qor::Ctx& ctx,
                                                    std::string_view workspaceID,
                                                    std::string_view capability,
                                                    std::string_view provider,
                                                    std::string_view connectionID) const;
  // One tools/call (calltool.cpp); always an HTTP 200 JSON-RPC answer.
  qor::net::Response callTool(const qor::net::Request& req, std::string_view capability,
                              std::string_view sessionMarker, const rpcRequest& rpc) const;

  // Customers' own MCP servers (custom_mcp.cpp).
  qor::net::Response handleCustomMCP(qor::net::Request& req,
                                     const InstallationAccess& installation) const;
  // One exchange; out holds the counts and status even when it fails.
  qor::Status customMCPRoundTrip(const qor::net::Request& req, std::string_view endpoint,
                                 std::string_view body, bool notification,
                                 customMCPRoundTripResult& out) const;
  qor::Result<customMCPRoundTripResult> invokeCustomMCPTool(
      const qor::net::Request& req, const InstallationAccess& installation,
      const rpcRequest& rpc, std::string_view toolName, std::string_view canonicalArguments,
      std::string_view body) const;
  // ErrDenied unless keelhouse still states exactly this installation for the principal.
  qor::Status revalidateCustomMCPInstallation(const qor::net::Request& req,
                                              const InstallationAccess& expected,
                                              const domain::Principal& principal) const;

  // The management inspection routes (inspection.cpp).
  qor::net::Response handleInstallationInspection(qor::net::Request& req) const;
  qor::net::Response handleComputerInspection(qor::net::Request& req) const;

  WorkloadAuthenticator* auth_ = nullptr;
  ActorContextResolver* actors_ = nullptr;
  InstallationResolver* installations_ = nullptr;
  domain::ConnectionCatalog* connections_ = nullptr;
  domain::CredentialResolver* credentials_ = nullptr;
  domain::ActionControl* actions_ = nullptr;
  // capability -> tool name -> operation
  std::map<std::string, std::map<std::string, registeredOperation>> operations_;
  const qor::Clock* now_ = nullptr;
  qor::net::Mux mux_;
  std::int64_t maxRequestBytes_ = 0;
  bool enableShopifyPersistentAgent_ = false;
  CustomMCPClientFactory customMCPClient_;
  std::unique_ptr<invocationReplayCache> replays_ = std::make_unique<invocationReplayCache>();
};

// Checks the options, builds the operation table and registers the routes. The first failed
// check is the error (plain text); nothing is built then.
qor::Result<std::unique_ptr<Server>> NewServer(ServerOptions options);

// The token of an Authorization value: exactly two white-space-separated fields, "Bearer"
// in any letter case and 1 to 65536 bytes; nullopt otherwise.
std::optional<std::string> bearerToken(std::string_view authorization);

// The MCP answer step of the pass-through routes: 202 without a body for the readiness
// notification answered without an error; otherwise 200 with keelhouse's answer unchanged.
qor::net::Response writePlatformMCPResponse(std::string_view input, std::string_view output);

}  // namespace portlatch::gateway
