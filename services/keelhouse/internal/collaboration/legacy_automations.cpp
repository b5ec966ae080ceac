/*
 * Refuses writes to an agent's legacy automations once any migration row for that workspace and
 * agent exists, checking inside the caller's transaction.
 */
#include "services/keelhouse/internal/collaboration/legacy_automations.hpp"

#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// EXISTS always yields exactly one boolean row, so no row counts as an error.
constexpr std::string_view kMigrationClaimed =
    "SELECT EXISTS (SELECT 1 FROM agent_automation_migrations "
    "WHERE workspace_id = $1::uuid AND agent_id = $2)";

}  // namespace

qor::Status RequireLegacyAutomations(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                     std::string_view workspace_id, std::string_view agent_id) {
  auto row = tx.QueryRow(ctx, kMigrationClaimed, {workspace_id, agent_id});
  if (!row) return qor::Fail(Classify(row.error()), "legacy automations");
  // A decode failure is passed on as is, without Classify.
  auto claimed = row->Get<bool>(0);
  if (!claimed) return qor::Fail(claimed.error(), "legacy automations");
  if (*claimed) {
    return qor::Fail(domain::ErrConflict, "legacy automations were moved to the agent runtime");
  }
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
