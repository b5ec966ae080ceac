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

// One tool of the operation table.
struct registeredOperation {
  domain::Operation operation;
  const domain::Adapter* adapter = nullptr;
  const domain::ActionPreviewer* previewer = nullptr;
  bool workspaceRead = false;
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
