#pragma once
// The single client of keelhouse's internal API: workload and actor-context introspection,
// installation resolution, connections and credentials, provider lifecycle and cleanup
// leases, audit events and usage outcomes, call budgets, compliance receipts, workspace
// insights and the pass-through MCP and runtime calls. It holds no mutable state: one value
// is shared by every request. Every call reads the service token afresh, sends only the
// listed members, caps both bodies, wipes the answer bytes and logs nothing. Calls block.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/client.hpp"
#include "services/portlatch/internal/domain/interfaces.hpp"
#include "services/portlatch/internal/domain/lifecycle.hpp"
#include "services/portlatch/internal/gateway/identity.hpp"

namespace portlatch::gateway {

// The HTTP client the keelhouse client sends through; must not follow redirects.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual qor::Result<qor::net::ClientResponse> Do(const qor::Ctx& ctx,
                                                   const qor::net::ClientRequest& request) = 0;
};

class SecretSource {
 public:
  virtual ~SecretSource() = default;
  virtual qor::Result<std::string> ReadSecret(const qor::Ctx& ctx) const = 0;
};

// Reads the file at Path on every call: "service token file is not configured" (blank
// path), "service token is unavailable" (open), "service token is unreadable", "service
// token is too large" (over 65536 bytes), "service token is empty" (only white space).
struct FileSecretSource final : SecretSource {
  std::string Path;
  explicit FileSecretSource(std::string path) : Path(std::move(path)) {}
  qor::Result<std::string> ReadSecret(const qor::Ctx& ctx) const override;
};

// An internal origin (scheme, host, port).
struct InternalServiceURL {
  std::string scheme;
  std::string host;  // as written, brackets of an IPv6 literal kept
  std::string port;  // empty when absent
  std::string Origin() const;
};

// The internal service URL rule; messages built from label ("invalid keelhouse URL", ...).
qor::Result<InternalServiceURL> parseInternalServiceURL(std::string_view text,
                                                        std::string_view label);
// "localhost" in any case, a loopback literal, or a Kubernetes service name (ending in
// kServiceLabel or kClusterServiceSuffix, one trailing dot allowed).
bool isInternalServiceHost(std::string_view host);
inline constexpr std::string_view kServiceLabel = "svc";
inline constexpr std::string_view kClusterServiceSuffix = "svc.cluster.local";

// The status of a "keelhouse request was rejected" error, or nullopt for other errors.
std::optional<int> KeelhouseStatus(const qor::Error& err);
// 404 becomes domain::ErrNotFound, 409 and 410 domain::ErrConflict; others unchanged.
qor::Error translateKeelhouseError(const qor::Error& err);

// The calling workload's authentication and keelhouse's readiness for it.
class WorkloadAuthenticator {
 public:
  virtual ~WorkloadAuthenticator() = default;
  virtual qor::Result<WorkspaceIdentity> Authenticate(const qor::Ctx& ctx,
                                                      std::string_view projectedToken) = 0;
  virtual qor::Status Ready(const qor::Ctx& ctx) = 0;
};

class ActorContextResolver {
 public:
  virtual ~ActorContextResolver() = default;
  virtual qor::Result<ActorIdentity> ResolveActorContext(const qor::Ctx& ctx,
                                                         std::string_view token,
                                                         std::string_view workspaceID) = 0;
};

class InstallationResolver {
 public:
  virtual ~InstallationResolver() = default;
  virtual qor::Result<InstallationAccess> ResolveInstallation(const qor::Ctx& ctx,
                                                              std::string_view installationID,
                                                              std::string_view projectedToken,
                                                              std::string_view actorContext) = 0;
};

// Keelhouse's inspection of an installation for a management identity (no session): the
// same access record as ResolveInstallation. Offered by installation resolvers that can.
class installationInspector {
 public:
  virtual ~installationInspector() = default;
  virtual qor::Result<InstallationAccess> InspectInstallation(const qor::Ctx& ctx,
                                                              std::string_view installationID,
                                                              std::string_view workloadToken,
                                                              std::string_view actorContext) = 0;
};

// The pass-through operations an actor-context resolver may also offer; each answer is
// keelhouse's raw JSON (empty for an empty answer).
class agentDMProxy {
 public:
  virtual ~agentDMProxy() = default;
  virtual qor::Result<std::string> AgentDMMCP(const qor::Ctx& ctx, std::string_view projected,
                                              std::string_view actor,
                                              std::string_view request) = 0;
};
class computerMCPProxy {
 public:
  virtual ~computerMCPProxy() = default;
  virtual qor::Result<std::string> ComputerMCP(const qor::Ctx& ctx, std::string_view projected,
                                               std::string_view actor,
                                               std::string_view request) = 0;
};
class workspaceMCPProxy {
 public:
  virtual ~workspaceMCPProxy() = default;
  virtual qor::Result<std::string> WorkspaceMCP(const qor::Ctx& ctx, std::string_view projected,
                                                std::string_view actor,
                                                std::string_view request) = 0;
};
class managedStateProxy {
 public:
  virtual ~managedStateProxy() = default;
  virtual qor::Result<std::string> ManagedState(const qor::Ctx& ctx, std::string_view projected,
                                                std::string_view operation,
                                                std::string_view input) = 0;
};
class automationAuthorizationProxy {
 public:
  virtual ~automationAuthorizationProxy() = default;
  virtual qor::Result<std::string> AutomationAuthorization(const qor::Ctx& ctx,
                                                           std::string_view projected,
                                                           std::string_view input) = 0;
};

// A form value set; encoded with keys in ascending order.
using Query = std::vector<std::pair<std::string, std::string>>;

class HTTPKeelhouse final : public WorkloadAuthenticator,
                            public ActorContextResolver,
                            public InstallationResolver,
                            public installationInspector,
                            public agentDMProxy,
                            public computerMCPProxy,
                            public workspaceMCPProxy,
                            public managedStateProxy,
                            public automationAuthorizationProxy,
                            public domain::ActionControl,
                            public domain::ConnectionCatalog,
                            public domain::CredentialResolver,
                            public domain::ProviderCallBudget,
                            public domain::ProviderCleanupControl,
                            public domain::ProviderLifecycleControl,
                            public domain::ShopifyComplianceControl,
                            public domain::ShopifyAppUninstallControl {
 public:
  qor::Result<WorkspaceIdentity> Authenticate(const qor::Ctx& ctx,
                                              std::string_view projectedToken) override;
  qor::Status Ready(const qor::Ctx& ctx) override;
  qor::Result<ActorIdentity> ResolveActorContext(const qor::Ctx& ctx, std::string_view token,
                                                 std::string_view workspaceID) override;
  qor::Result<InstallationAccess> ResolveInstallation(const qor::Ctx& ctx,
                                                      std::string_view installationID,
                                                      std::string_view projectedToken,
                                                      std::string_view actorContext) override;
  // "invalid installation inspection identity" before sending when the id, token or actor
  // context is malformed.
  qor::Result<InstallationAccess> InspectInstallation(const qor::Ctx& ctx,
                                                      std::string_view installationID,
                                                      std::string_view workloadToken,
                                                      std::string_view actorContext) override;

  qor::Result<std::vector<domain::Connection>> ListConnections(
      const qor::Ctx& ctx, std::string_view workspaceID,
      const domain::Capability& capability) override;
  qor::Result<domain::ResolvedCredential> ResolveConnectionCredential(
      const qor::Ctx& ctx, std::string_view workspaceID, std::string_view connectionID) override;
  qor::Result<domain::ResolvedCredential> ResolveLifecycleCredential(
      const qor::Ctx& ctx, std::string_view workspaceID, std::string_view connectionID) override;
  qor::Result<domain::ProviderLifecycle> GetProviderLifecycle(const qor::Ctx& ctx,
                                                              std::string_view workspaceID,
                                                              std::string_view connectionID,
                                                              std::string_view provider,
                                                              bool includeRevoked) override;
  qor::Status DeleteWebhook(const qor::Ctx& ctx, std::string_view workspaceID,
                            std::string_view connectionID, std::string_view provider,
                            std::string_view hookID) override;

  qor::Result<std::optional<domain::ProviderCleanupJob>> ClaimProviderCleanup(
      const qor::Ctx& ctx, std::string_view workerID, std::int64_t leaseSeconds) override;
  qor::Status HeartbeatProviderCleanup(const qor::Ctx& ctx, std::string_view jobID,
                                       std::string_view workerID, std::string_view leaseToken,
                                       std::int64_t leaseSeconds) override;
  qor::Status CompleteProviderCleanup(const qor::Ctx& ctx, std::string_view jobID,
                                      const domain::ProviderCleanupCompletion& completion) override;
  qor::Result<domain::ProviderCleanupFailureDecision> FailProviderCleanup(
      const qor::Ctx& ctx, std::string_view jobID,
      const domain::ProviderCleanupFailure& failure) override;

  // Local decision: read and draft allowed, every other risk denied; nothing is sent.
  qor::Result<domain::ApprovalDecision> Authorize(const qor::Ctx& ctx, std::string_view workspaceID,
                                                  std::string_view connectionID,
                                                  const domain::ApprovalRequest& request) override;
  qor::Status RecordAudit(const qor::Ctx& ctx, std::string_view workspaceID,
                          std::string_view connectionID, const domain::AuditEvent& event) override;
  qor::Status RecordOutcome(const qor::Ctx& ctx, std::string_view workspaceID,
                            std::string_view connectionID,
                            const domain::UsageOutcome& outcome) override;
  qor::Status RecordInstallationAudit(
      const qor::Ctx& ctx, std::string_view workspaceID, std::string_view installationID,
      const domain::ConnectorInstallationAuditRequest& request) override;
  qor::Status RecordInstallationOutcome(
      const qor::Ctx& ctx, std::string_view workspaceID, std::string_view installationID,
      const domain::ConnectorInstallationOutcomeRequest& request) override;

  qor::Result<domain::ProviderCallAllowance> ReserveProviderCall(
      const qor::Ctx& ctx, std::string_view workspaceID, std::string_view connectionID,
      const domain::ProviderCallReservation& reservation) override;

  qor::Result<domain::ShopifyComplianceResult> SubmitShopifyCompliance(
      const qor::Ctx& ctx, const domain::ShopifyComplianceRequest& request) override;
  qor::Status SubmitShopifyAppUninstalled(const qor::Ctx& ctx,
                                          const domain::ShopifyAppUninstalled& event) override;

  // Workspace insights: horizonDays 7, 30 or 90; from and to both empty or both dates.
  qor::Result<std::string> ReadAccountingSummary(const qor::Ctx& ctx, std::string_view workspaceID,
                                                 std::string_view from, std::string_view to,
                                                 int horizonDays);
  qor::Result<std::string> ReadBusinessOverview(const qor::Ctx& ctx, std::string_view workspaceID,
                                                std::string_view from, std::string_view to,
                                                int horizonDays);

  qor::Result<std::string> AgentDMMCP(const qor::Ctx& ctx, std::string_view projected,
                                      std::string_view actor, std::string_view request) override;
  qor::Result<std::string> ComputerMCP(const qor::Ctx& ctx, std::string_view projected,
                                       std::string_view actor, std::string_view request) override;
  qor::Result<std::string> WorkspaceMCP(const qor::Ctx& ctx, std::string_view projected,
                                        std::string_view actor, std::string_view request) override;
  qor::Result<std::string> ManagedState(const qor::Ctx& ctx, std::string_view projected,
                                        std::string_view operation,
                                        std::string_view input) override;
  qor::Result<std::string> AutomationAuthorization(const qor::Ctx& ctx,
                                                   std::string_view projected,
                                                   std::string_view input) override;

  // The request primitive. body: already-encoded JSON (nullopt: no body); decode: reads the
  // answer (called only for a non-empty answer; it may take the text, and what it leaves is
  // wiped). Errors in the order they can arise (see the .cpp); a non-2xx status is a
  // "keelhouse request was rejected" error.
  using Decoder = std::function<qor::Status(std::string& answer)>;
  qor::Status doJSONWithLimits(const qor::Ctx& ctx, std::string_view method,
                               std::string_view endpoint, const Query* query,
                               std::string_view projectedToken,
                               const std::optional<std::string>& body, const Decoder& decode,
                               std::int64_t requestLimit, std::int64_t responseLimit);

 private:
  friend qor::Result<std::unique_ptr<HTTPKeelhouse>> NewHTTPKeelhouse(
      std::string_view, std::shared_ptr<const SecretSource>, std::shared_ptr<HTTPDoer>);
  HTTPKeelhouse(InternalServiceURL base, std::shared_ptr<const SecretSource> token,
                std::shared_ptr<HTTPDoer> client)
      : baseURL_(std::move(base)), serviceToken_(std::move(token)), client_(std::move(client)) {}

  qor::Result<std::string> Raw(const qor::Ctx& ctx, std::string_view endpoint,
                               std::string_view projected, std::string body,
                               std::int64_t responseLimit);
  qor::Result<std::string> readWorkspaceInsight(const qor::Ctx& ctx, std::string_view workspaceID,
                                                std::string_view suffix, std::string_view from,
                                                std::string_view to, int horizonDays);

  const InternalServiceURL baseURL_;
  const std::shared_ptr<const SecretSource> serviceToken_;
  const std::shared_ptr<HTTPDoer> client_;
};

// baseURL passes the internal service URL rule ("keelhouse"); a null serviceToken gives
// "service token source is required"; a null client is replaced by one with a 10 s overall
// time-out that hands redirects back.
qor::Result<std::unique_ptr<HTTPKeelhouse>> NewHTTPKeelhouse(
    std::string_view baseURL, std::shared_ptr<const SecretSource> serviceToken,
    std::shared_ptr<HTTPDoer> client);

// An HTTPDoer over a libs/net client (which never follows redirects).
class NetDoer final : public HTTPDoer {
 public:
  explicit NetDoer(std::unique_ptr<qor::net::Client> client) : client_(std::move(client)) {}
  qor::Result<qor::net::ClientResponse> Do(const qor::Ctx& ctx,
                                           const qor::net::ClientRequest& request) override {
    return client_->Do(ctx, request);
  }

 private:
  std::unique_ptr<qor::net::Client> client_;
};

}  // namespace portlatch::gateway
