#pragma once
// What the intent store and the rollout store share: the intent query and its row decoding.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Reads one column into out.
template <class T>
qor::Status Read(const qor::pg::Row& row, int col, T& out) {
  auto v = row.Get<T>(col);
  if (!v) return qor::Fail(v.error());
  out = std::move(*v);
  return qor::Ok();
}

// Every row through scan; the first failing row ends the list (no partial lists).
template <class T, class Scan>
qor::Result<std::vector<T>> ScanAll(const qor::pg::Rows& rows, Scan scan) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (const qor::pg::Row& row : rows) {
    qor::Result<T> v = scan(row);
    if (!v) return qor::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace keelhouse::agentruntimeplane::internal
