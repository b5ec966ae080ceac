#pragma once
// The one entry point to client capabilities: checks every input, asks the authorizer,
// reads the clock, calls the store, computes host phases and mints or checks host tokens.
// Built once at start-up; holds only read-only references, so every request shares it.
// Every operation blocks on the database.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/clientcapabilities/token.hpp"
#include "services/keelhouse/internal/clientcapabilities/types.hpp"
#include "services/keelhouse/internal/collaboration/scope.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::collaboration {
class Service;
}

namespace keelhouse::clientcapabilities {

// The store. The owner is always the caller's user id; `now` is the service clock's reading.
// Errors: the package's, and domain not found / forbidden / conflict (see Postgres).
class Repository {
 public:
  virtual ~Repository() = default;
  virtual qor::Result<Binding> Bind(const qor::Ctx& ctx, std::string_view binding_id,
                                    std::string_view owner, std::string_view workspace_id,
                                    const BindInput& input, qor::Time now) = 0;
  virtual qor::Result<Host> EngageKillSwitch(const qor::Ctx& ctx, std::string_view owner,
                                             std::string_view workspace_id,
                                             std::string_view device_id, std::int64_t generation,
                                             qor::Time now) = 0;
  virtual qor::Result<Binding> GetBinding(const qor::Ctx& ctx, std::string_view owner,
                                          std::string_view workspace_id,
                                          std::string_view binding_id) = 0;
  virtual qor::Result<Host> GetHost(const qor::Ctx& ctx, std::string_view owner,
                                    std::string_view workspace_id,
                                    std::string_view device_id) = 0;
  virtual qor::Result<Host> Heartbeat(const qor::Ctx& ctx, std::string_view owner,
                                      std::string_view workspace_id, std::string_view device_id,
                                      std::int64_t generation, qor::Time now) = 0;
  virtual qor::Result<std::vector<Binding>> ListBindings(const qor::Ctx& ctx,
                                                         std::string_view owner,
                                                         std::string_view workspace_id,
                                                         std::string_view agent_id,
                                                         std::string_view session_id) = 0;
  virtual qor::Result<std::vector<Host>> ListHosts(const qor::Ctx& ctx, std::string_view owner,
                                                   std::string_view workspace_id) = 0;
  virtual qor::Result<Host> RegisterHost(const qor::Ctx& ctx, std::string_view owner,
                                         std::string_view workspace_id,
                                         const RegisterHostInput& input, qor::Time now) = 0;
  virtual qor::Result<Binding> RevokeBinding(const qor::Ctx& ctx, std::string_view owner,
                                             std::string_view workspace_id,
                                             std::string_view binding_id, qor::Time now) = 0;
  virtual qor::Result<Host> SetConsent(const qor::Ctx& ctx, std::string_view owner,
                                       std::string_view workspace_id, std::string_view device_id,
                                       std::int64_t generation, bool enabled,
                                       qor::Time now) = 0;
  virtual qor::Result<Binding> ValidateBinding(const qor::Ctx& ctx, const TokenClaims& claims,
                                               qor::Time now) = 0;
  virtual qor::Result<Binding> ValidateBindingAndHeartbeat(const qor::Ctx& ctx,
                                                           const TokenClaims& claims,
                                                           qor::Time now) = 0;
};

// The access decision; its error is returned unchanged.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual qor::Status Authorize(const qor::Ctx& ctx, const domain::Principal& principal,
                                std::string_view action,
                                const collaboration::ResourceScope& scope) = 0;
};

// The collaboration service as authorizer. The service is not owned.
class CollaborationAuthorizer final : public Authorizer {
 public:
  explicit CollaborationAuthorizer(collaboration::Service& service) : service_(service) {}
  qor::Status Authorize(const qor::Ctx& ctx, const domain::Principal& principal,
                        std::string_view action,
                        const collaboration::ResourceScope& scope) override;

 private:
  collaboration::Service& service_;
};

class Service {
 public:
  // Every identifier is checked with safeID and every record with its rule before anything
  // else (ErrInvalidInput), then the caller is authorized, then the store is called; their
  // errors come back unchanged.
  qor::Result<Host> RegisterHost(const qor::Ctx& ctx, const domain::Principal& principal,
                                 std::string_view workspace_id,
                                 const RegisterHostInput& input) const;
  qor::Result<std::vector<Host>> ListHosts(const qor::Ctx& ctx,
                                           const domain::Principal& principal,
                                           std::string_view workspace_id) const;
  qor::Result<Host> Heartbeat(const qor::Ctx& ctx, const domain::Principal& principal,
                              std::string_view workspace_id, std::string_view device_id,
                              std::int64_t generation) const;
  qor::Result<Host> SetConsent(const qor::Ctx& ctx, const domain::Principal& principal,
                               std::string_view workspace_id, std::string_view device_id,
                               const ConsentInput& input, bool enabled) const;
  qor::Result<Host> EngageKillSwitch(const qor::Ctx& ctx, const domain::Principal& principal,
                                     std::string_view workspace_id, std::string_view device_id,
                                     std::int64_t generation) const;
  qor::Result<Binding> Bind(const qor::Ctx& ctx, const domain::Principal& principal,
                            std::string_view workspace_id, const BindInput& input) const;
  qor::Result<std::vector<Binding>> ListBindings(const qor::Ctx& ctx,
                                                 const domain::Principal& principal,
                                                 std::string_view workspace_id,
                                                 std::string_view agent_id,
                                                 std::string_view session_id) const;
  // Another owner's binding is forbidden and a missing one not found, before the session
  // authorization.
  qor::Result<Binding> RevokeBinding(const qor::Ctx& ctx, const domain::Principal& principal,
                                     std::string_view workspace_id,
                                     std::string_view binding_id) const;
  // A token for a binding that is valid under every condition; ErrHostUnavailable otherwise.
  qor::Result<TokenGrant> MintToken(const qor::Ctx& ctx, const domain::Principal& principal,
                                    std::string_view workspace_id,
                                    std::string_view binding_id) const;
  // For tidewire (already authenticated): the token's binding, re-validated under row locks,
  // which also refreshes the host's heartbeat. Invalid token / expired from the token, forbidden
  // when the token's scope differs from `scope` (the store untouched), ErrHostUnavailable when
  // the binding no longer holds.
  qor::Result<Binding> ValidateToken(const qor::Ctx& ctx, std::string_view token,
                                     const TokenScope& scope) const;

 private:
  friend qor::Result<std::unique_ptr<Service>> NewService(Repository*, Authorizer*,
                                                          const TokenIssuer*, const qor::Clock*);
  Service() = default;
  qor::Time Now() const;
  qor::Status authorizeWorkspace(const qor::Ctx& ctx, const domain::Principal& principal,
                                 std::string_view workspace_id) const;
  qor::Status authorizeSession(const qor::Ctx& ctx, const domain::Principal& principal,
                               std::string_view workspace_id, std::string_view agent_id,
                               std::string_view session_id, std::string_view action) const;
  // GetBinding, then the "message.write" check on its session.
  qor::Result<Binding> ownedBinding(const qor::Ctx& ctx, const domain::Principal& principal,
                                    std::string_view workspace_id,
                                    std::string_view binding_id) const;

  Repository* repository_ = nullptr;
  Authorizer* authorizer_ = nullptr;
  const TokenIssuer* issuer_ = nullptr;
  const qor::Clock* clock_ = nullptr;
};

// Nothing is owned; everything must outlive the service. Errors (invalid argument): "client
// capability database is required", "client capability authorizer is required", "client
// capability token issuer is required". clock null: the system clock.
qor::Result<std::unique_ptr<Service>> NewService(Repository* repository, Authorizer* authorizer,
                                                 const TokenIssuer* issuer,
                                                 const qor::Clock* clock = nullptr);

}  // namespace keelhouse::clientcapabilities
