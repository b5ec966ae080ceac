#pragma once
// The PostgreSQL registry over the table computers. Every method is one statement on the
// pool, without a transaction; the generation column is the optimistic lock. Thread-safe: it
// holds only the shared pool. Every method blocks on the database.

#include <memory>

#include "services/keelhouse/internal/computers/service.hpp"

namespace qor::pg {
class Pool;
}  // namespace qor::pg

namespace keelhouse::computers {

class Postgres final : public Repository {
 public:
  explicit Postgres(qor::pg::Pool& pool) : pool_(pool) {}

  qor::Result<Computer> Configure(const qor::Ctx& ctx, std::string_view owner,
                                  std::string_view workspace_id, std::string_view computer_id,
                                  const Configuration& configuration, qor::Time now) override;
  qor::Result<Computer> Connect(const qor::Ctx& ctx, std::string_view owner,
                                std::string_view workspace_id, std::string_view computer_id,
                                std::int64_t generation, qor::Time now) override;
  qor::Status Disconnect(const qor::Ctx& ctx, std::string_view owner,
                         std::string_view workspace_id, std::string_view computer_id,
                         std::int64_t generation, qor::Time now) override;
  qor::Result<Computer> Get(const qor::Ctx& ctx, std::string_view workspace_id,
                            std::string_view computer_id) override;
  qor::Result<Computer> Heartbeat(const qor::Ctx& ctx, std::string_view owner,
                                  std::string_view workspace_id, std::string_view computer_id,
                                  std::int64_t generation, qor::Time now) override;
  qor::Result<std::vector<Computer>> List(const qor::Ctx& ctx,
                                          std::string_view workspace_id) override;
  qor::Status Revoke(const qor::Ctx& ctx, std::string_view workspace_id,
                     std::string_view computer_id, std::int64_t generation,
                     qor::Time now) override;

 private:
  qor::pg::Pool& pool_;
};

// Errors: "computer database is required" without a pool.
qor::Result<std::unique_ptr<Postgres>> NewPostgres(qor::pg::Pool* pool);

}  // namespace keelhouse::computers
