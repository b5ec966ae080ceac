/*
 * Implements the replay guard over one PostgreSQL table. Register inserts a row keyed by the id
 * hash, which is sent as bytea, with the workspace and user ids cast to uuid inside the SQL.
 * Consume marks the row used with a single conditional UPDATE, and the affected-row count decides
 * the outcome.
 */
#include "services/keelhouse/internal/agentproxy/replay_guard.hpp"

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentproxy {
namespace {

constexpr std::string_view kInsertTicket =
    "INSERT INTO agent_ws_tickets (jti_hash, workspace_id, user_id, expires_at) "
    "VALUES ($1, $2::uuid, $3::uuid, $4)";

// Putting used_at IS NULL and expires_at > $2 in the same WHERE makes the check and the marking
// one atomic step. A row whose expiry equals now is already refused.
constexpr std::string_view kConsumeTicket =
    "UPDATE agent_ws_tickets SET used_at = $2 "
    "WHERE jti_hash = $1 AND used_at IS NULL AND expires_at > $2";

}  // namespace

qor::Status PostgresReplayGuard::Register(const qor::Ctx& ctx, std::string_view id_hash,
                                          std::string_view workspace_id, std::string_view user_id,
                                          qor::Time expires_at) {
  auto inserted =
      pool_.Exec(ctx, kInsertTicket, {qor::pg::Bytea(id_hash), workspace_id, user_id, expires_at});
  if (!inserted) return qor::Fail(inserted.error());
  return {};
}

qor::Status PostgresReplayGuard::Consume(const qor::Ctx& ctx, std::string_view id_hash,
                                         qor::Time now) {
  auto updated = pool_.Exec(ctx, kConsumeTicket, {qor::pg::Bytea(id_hash), now});
  if (!updated) return qor::Fail(updated.error());
  // Zero affected rows covers an unknown, an already used and an expired ticket, and all three get
  // the same error.
  if (*updated != 1) return qor::Fail(domain::ErrInvalidToken);
  return {};
}

}  // namespace keelhouse::agentproxy
