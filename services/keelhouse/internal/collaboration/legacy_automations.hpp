#pragma once
// The guard of the legacy automations (workflows, schedules and the runs they start): once
// an agent's automations are being moved into its runtime, they are frozen for good.

#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace qor::pg {
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

// domain::ErrConflict when agent_automation_migrations holds a row of (workspace, agent), in
// any phase; database errors through Classify. Runs inside the writer's transaction, after
// it took the workspace event lock (the migration's claim takes the same lock). Blocks.
qor::Status RequireLegacyAutomations(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                     std::string_view workspace_id, std::string_view agent_id);

}  // namespace keelhouse::collaboration
