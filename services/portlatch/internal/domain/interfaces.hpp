#pragma once
// The seams through which the tool service reaches adapters and keelhouse. ctx is the
// request's cancellation and deadline throughout; calls may block (worker threads only).
// Implementations are shared by concurrent requests and must be thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/portlatch/internal/domain/contract.hpp"

namespace portlatch::domain {

// Runs the operations of one provider.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual domain::Capability Capability() const = 0;
  virtual qor::Result<domain::Result> Invoke(const qor::Ctx& ctx,
                                             const domain::Invocation& invocation) const = 0;
  // A new list; callers may change it.
  virtual std::vector<domain::Operation> Operations() const = 0;
  virtual std::string Provider() const = 0;
};

// What one call would do, without doing it.
class ActionPreviewer {
 public:
  virtual ~ActionPreviewer() = default;
  virtual qor::Result<ActionPreview> Preview(const domain::Invocation& invocation) const = 0;
};

// An adapter that reads the workspace's own data instead of calling a provider.
class WorkspaceReadAdapter : public Adapter {
 public:
  virtual void WorkspaceReadOnly() const = 0;
};

class ActionControl {
 public:
  virtual ~ActionControl() = default;
  virtual qor::Result<ApprovalDecision> Authorize(const qor::Ctx& ctx, std::string_view workspaceID,
                                                  std::string_view connectionID,
                                                  const ApprovalRequest& request) = 0;
  virtual qor::Status RecordAudit(const qor::Ctx& ctx, std::string_view workspaceID,
                                  std::string_view connectionID, const AuditEvent& event) = 0;
  virtual qor::Status RecordInstallationAudit(const qor::Ctx& ctx, std::string_view workspaceID,
                                              std::string_view installationID,
                                              const ConnectorInstallationAuditRequest& request) = 0;
  virtual qor::Status RecordInstallationOutcome(
      const qor::Ctx& ctx, std::string_view workspaceID, std::string_view installationID,
      const ConnectorInstallationOutcomeRequest& request) = 0;
  virtual qor::Status RecordOutcome(const qor::Ctx& ctx, std::string_view workspaceID,
                                    std::string_view connectionID, const UsageOutcome& outcome) = 0;
};

class ConnectionCatalog {
 public:
  virtual ~ConnectionCatalog() = default;
  virtual qor::Result<std::vector<domain::Connection>> ListConnections(
      const qor::Ctx& ctx, std::string_view workspaceID, const domain::Capability& capability) = 0;
};

struct ResolvedCredential {
  domain::Connection Connection;
  domain::Credential Credential;
};

class CredentialResolver {
 public:
  virtual ~CredentialResolver() = default;
  virtual qor::Result<ResolvedCredential> ResolveConnectionCredential(
      const qor::Ctx& ctx, std::string_view workspaceID, std::string_view connectionID) = 0;
};

class ProviderCallBudget {
 public:
  virtual ~ProviderCallBudget() = default;
  virtual qor::Result<ProviderCallAllowance> ReserveProviderCall(
      const qor::Ctx& ctx, std::string_view workspaceID, std::string_view connectionID,
      const ProviderCallReservation& reservation) = 0;
};

}  // namespace portlatch::domain
