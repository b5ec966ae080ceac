#pragma once
// The PostgreSQL store of client capabilities over the tables client_capability_hosts and
// client_capability_bindings. Every mutation is one serializable transaction that also
// appends its audit event; a refusal rolls everything back, so it leaves no audit row.
// Thread-safe: it holds only the shared pool. Every method blocks on the database.
//
// Errors: no row is domain::ErrNotFound; another owner's host or binding
// domain::ErrForbidden; unique, foreign-key, check and exclusion violations and serialization
// failures domain::ErrConflict; the package errors as each method says; anything else
// unchanged.

#include <memory>

#include "services/keelhouse/internal/clientcapabilities/service.hpp"

namespace qor::pg {
class Pool;
class Querier;
class Tx;
}  // namespace qor::pg

namespace keelhouse::clientcapabilities {

// The database outcome as a domain error (see above).
qor::Error capabilityClassify(qor::Error err);

class Postgres final : public Repository {
 public:
  explicit Postgres(qor::pg::Pool& pool);
  ~Postgres() override;

  qor::Result<Binding> Bind(const qor::Ctx& ctx, std::string_view binding_id,
                            std::string_view owner, std::string_view workspace_id,
                            const BindInput& input, qor::Time now) override;
  qor::Result<Host> EngageKillSwitch(const qor::Ctx& ctx, std::string_view owner,
                                     std::string_view workspace_id, std::string_view device_id,
                                     std::int64_t generation, qor::Time now) override;
  qor::Result<Binding> GetBinding(const qor::Ctx& ctx, std::string_view owner,
                                  std::string_view workspace_id,
                                  std::string_view binding_id) override;
  qor::Result<Host> GetHost(const qor::Ctx& ctx, std::string_view owner,
                            std::string_view workspace_id, std::string_view device_id) override;
  // Consent is not needed; a stale generation is ErrStaleGeneration and an engaged kill switch
  // ErrKillSwitchEngaged.
  qor::Result<Host> Heartbeat(const qor::Ctx& ctx, std::string_view owner,
                              std::string_view workspace_id, std::string_view device_id,
                              std::int64_t generation, qor::Time now) override;
  qor::Result<std::vector<Binding>> ListBindings(const qor::Ctx& ctx, std::string_view owner,
                                                 std::string_view workspace_id,
                                                 std::string_view agent_id,
                                                 std::string_view session_id) override;
  qor::Result<std::vector<Host>> ListHosts(const qor::Ctx& ctx, std::string_view owner,
                                           std::string_view workspace_id) override;
  qor::Result<Host> RegisterHost(const qor::Ctx& ctx, std::string_view owner,
                                 std::string_view workspace_id, const RegisterHostInput& input,
                                 qor::Time now) override;
  qor::Result<Binding> RevokeBinding(const qor::Ctx& ctx, std::string_view owner,
                                     std::string_view workspace_id, std::string_view binding_id,
                                     qor::Time now) override;
  qor::Result<Host> SetConsent(const qor::Ctx& ctx, std::string_view owner,
                               std::string_view workspace_id, std::string_view device_id,
                               std::int64_t generation, bool enabled, qor::Time now) override;
  // The binding named by the claims, with its host's tools, when every condition holds;
  // ErrHostUnavailable otherwise; domain::ErrForbidden for a stored catalogue that is no
  // longer allowed.
  qor::Result<Binding> ValidateBinding(const qor::Ctx& ctx, const TokenClaims& claims,
                                       qor::Time now) override;
  // The same under row locks on the binding and its host, and the host's heartbeat moved to
  // now. Concurrent validations of one host serialize on those rows; the loser of a
  // serialization failure runs again (a few times, with a short back-off, and alone among
  // this store's validations after three losses) before it counts.
  qor::Result<Binding> ValidateBindingAndHeartbeat(const qor::Ctx& ctx,
                                                   const TokenClaims& claims,
                                                   qor::Time now) override;

 private:
  // The validations' retry options and the gate they share, made once.
  struct ValidationRetry;

  qor::pg::Pool& pool_;
  std::unique_ptr<ValidationRetry> validation_;
};

// Errors: "client capability database is required" without a pool.
qor::Result<std::unique_ptr<Postgres>> NewPostgres(qor::pg::Pool* pool);

}  // namespace keelhouse::clientcapabilities
