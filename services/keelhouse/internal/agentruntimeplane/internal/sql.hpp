#pragma once
// What the intent store and the rollout store share: the intent query and its row decoding.

#include <string>
#include <string_view>

#include "libs/base/result.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/agentruntimeplane/records.hpp"

namespace keelhouse::agentruntimeplane::internal {

enum class DesiredColumn { kEffective, kOwn };
enum class Deleted { kNo, kYes };

bool ValidWorkspaceId(std::string_view id);
qor::Error Conflict();
qor::Error NotFound();

// SELECT ... FROM agents joined with workspace, runtime row and rollout row, ending in a WHERE
// on deleted_at. kEffective takes the local-workspace-lifecycle flag as $1; kYes adds the
// retained columns and keeps agents of deleted workspaces.
std::string IntentSelect(DesiredColumn desired, Deleted deleted);
// Decodes one row of that query, with the adopting-agent consistency check (conflict).
qor::Result<Intent> ScanIntent(const qor::pg::Row& row);
qor::Result<RetainedIntent> ScanRetained(const qor::pg::Row& row);

}  // namespace keelhouse::agentruntimeplane::internal
