#pragma once
// The one way into the computer registry: decides who may list, read, configure, keep alive,
// connect, disconnect and revoke a computer, and mints and inspects its tickets. Built once
// at start-up (setters before serving), then shared by all requests without locking. Every
// operation blocks on the database.
//
// Errors: domain forbidden / not found / unauthenticated, the package errors, and the errors
// of the authorizer, the agent hook and the repository unchanged. Refusals are never logged
// here.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/clientcapabilities/service.hpp"
#include "services/keelhouse/internal/computers/token.hpp"
#include "services/keelhouse/internal/computers/types.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::computers {

// The registry. Every method is one statement. A missing row is domain not found (Get only);
// a guarded change that matches no row ErrGeneration; database failures unchanged.
class Repository {
 public:
  virtual ~Repository() = default;
  // Creates at generation 0, else changes the owner's row at that generation (re-enabling it
  // and clearing its heartbeat).
  virtual qor::Result<Computer> Configure(const qor::Ctx& ctx, std::string_view owner,
                                          std::string_view workspace_id,
                                          std::string_view computer_id,
                                          const Configuration& configuration, qor::Time now) = 0;
  virtual qor::Result<Computer> Connect(const qor::Ctx& ctx, std::string_view owner,
                                        std::string_view workspace_id,
                                        std::string_view computer_id, std::int64_t generation,
                                        qor::Time now) = 0;
  virtual qor::Status Disconnect(const qor::Ctx& ctx, std::string_view owner,
                                 std::string_view workspace_id, std::string_view computer_id,
                                 std::int64_t generation, qor::Time now) = 0;
  virtual qor::Result<Computer> Get(const qor::Ctx& ctx, std::string_view workspace_id,
                                    std::string_view computer_id) = 0;
  virtual qor::Result<Computer> Heartbeat(const qor::Ctx& ctx, std::string_view owner,
                                          std::string_view workspace_id,
                                          std::string_view computer_id, std::int64_t generation,
                                          qor::Time now) = 0;
  // Ordered by name, then id.
  virtual qor::Result<std::vector<Computer>> List(const qor::Ctx& ctx,
                                                  std::string_view workspace_id) = 0;
  // Whoever the owner is.
  virtual qor::Status Revoke(const qor::Ctx& ctx, std::string_view workspace_id,
                             std::string_view computer_id, std::int64_t generation,
                             qor::Time now) = 0;
};

// The access decision ("project.write", "workspace.write"); the collaboration service in
// production.
using Authorizer = clientcapabilities::Authorizer;
using CollaborationAuthorizer = clientcapabilities::CollaborationAuthorizer;

// Whether the agent session named by the claims may use the computer; installed by the HTTP
// layer. Its error is returned unchanged.
using AgentAuthorizer =
    std::function<qor::Status(const qor::Ctx& ctx, const Claims& claims, const Computer& computer)>;

class Service {
 public:
  // The ticket key; copied. No length rule here: a short key refuses minting (forbidden) and
  // inspection (unauthenticated).
  Service& WithSigningKey(std::string_view key);
  Service& WithAgentAuthorizer(AgentAuthorizer hook);

  // No error when the principal may use the computer for that project (empty: for any
  // project it serves).
  qor::Status CanUse(const qor::Ctx& ctx, const domain::Principal& principal,
                     const Computer& computer, std::string_view project_id) const;

  // The online computers of the workspace, in the repository's order, usable for the project;
  // an empty list when none.
  qor::Result<std::vector<Computer>> List(const qor::Ctx& ctx,
                                          const domain::Principal& principal,
                                          std::string_view workspace_id,
                                          std::string_view project_id) const;
  qor::Result<Computer> Get(const qor::Ctx& ctx, const domain::Principal& principal,
                            std::string_view workspace_id, std::string_view computer_id) const;
  // Device sessions only; the principal becomes the owner.
  qor::Result<Computer> Configure(const qor::Ctx& ctx, const domain::Principal& principal,
                                  std::string_view workspace_id, std::string_view computer_id,
                                  const Configuration& configuration) const;
  // Device sessions only; another owner ends in ErrGeneration.
  qor::Result<Computer> Heartbeat(const qor::Ctx& ctx, const domain::Principal& principal,
                                  std::string_view workspace_id, std::string_view computer_id,
                                  std::int64_t generation) const;
  // Device sessions of the owner only.
  qor::Result<Computer> Connect(const qor::Ctx& ctx, const domain::Principal& principal,
                                std::string_view workspace_id, std::string_view computer_id,
                                std::int64_t generation) const;
  // Any session; another owner ends in ErrGeneration.
  qor::Status Disconnect(const qor::Ctx& ctx, const domain::Principal& principal,
                         std::string_view workspace_id, std::string_view computer_id,
                         std::int64_t generation) const;
  // The owner, or a member with "workspace.write".
  qor::Status Revoke(const qor::Ctx& ctx, const domain::Principal& principal,
                     std::string_view workspace_id, std::string_view computer_id,
                     std::int64_t generation) const;

  // A user's ticket of kind kKindHost (the owner's device session) or kKindOperator (an
  // online computer) at the computer's current generation.
  qor::Result<std::string> Ticket(const qor::Ctx& ctx, const domain::Principal& principal,
                                  std::string_view workspace_id, std::string_view computer_id,
                                  std::string_view kind, std::int64_t generation) const;
  // An operator ticket for an agent session: the claims carry the session, the workspace,
  // the computer, the user the agent acts for and the generation asked for. A stale
  // generation is ErrOffline here.
  qor::Result<std::string> AgentTicket(const qor::Ctx& ctx, Claims claims) const;
  // The claims of a ticket that is authentic, unexpired and still matches its computer.
  qor::Result<Claims> Inspect(const qor::Ctx& ctx, std::string_view ticket) const;

 private:
  friend qor::Result<std::unique_ptr<Service>> NewService(Repository*, Authorizer*,
                                                          const qor::Clock*);
  Service() = default;
  qor::Status authorize(const qor::Ctx& ctx, const domain::Principal& principal,
                        std::string_view workspace_id, std::string_view project_id) const;
  qor::Time Now() const;

  AgentAuthorizer authorize_agent_;
  std::string key_;
  Repository* repository_ = nullptr;
  Authorizer* authorizer_ = nullptr;
  const qor::Clock* clock_ = nullptr;
};

// Nothing is owned; everything must outlive the service. Errors (invalid argument): "computer
// database is required", "computer authorizer is required". clock null: the system clock.
qor::Result<std::unique_ptr<Service>> NewService(Repository* repository, Authorizer* authorizer,
                                                 const qor::Clock* clock = nullptr);

}  // namespace keelhouse::computers
