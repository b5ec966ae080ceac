#pragma once
// The replay guard of WebSocket tickets in table agent_ws_tickets. Rows stay after use and
// expiry; only the deletion of their workspace or user removes them.

#include "services/keelhouse/internal/agentproxy/ticket.hpp"

namespace qor::pg {
class Pool;
}  // namespace qor::pg

namespace keelhouse::agentproxy {

// Blocks on PostgreSQL: worker threads only. Thread-safe. The pool is not owned.
class PostgresReplayGuard final : public ReplayGuard {
 public:
  explicit PostgresReplayGuard(qor::pg::Pool& pool) : pool_(pool) {}

  // One new row; any database error (a repeated id, an unknown workspace or user) unchanged.
  qor::Status Register(const qor::Ctx& ctx, std::string_view id_hash, std::string_view workspace_id,
                       std::string_view user_id, qor::Time expires_at) override;
  // One conditional update, so of concurrent calls with one ticket exactly one succeeds.
  qor::Status Consume(const qor::Ctx& ctx, std::string_view id_hash, qor::Time now) override;

 private:
  qor::pg::Pool& pool_;
};

inline std::unique_ptr<PostgresReplayGuard> NewPostgresReplayGuard(qor::pg::Pool& pool) {
  return std::make_unique<PostgresReplayGuard>(pool);
}

}  // namespace keelhouse::agentproxy
