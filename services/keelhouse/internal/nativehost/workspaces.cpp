/*
 * Keeps an in-memory table of workspace observations. Apply builds an observation from an intent
 * and stores it under the workspace id, replacing any earlier one. Get returns a copy and Delete
 * drops the entry. Each method holds mu_ while it touches the map, and Apply reads the clock
 * before taking the lock.
 */
#include "services/keelhouse/internal/nativehost/workspaces.hpp"

#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::nativehost {

qor::Result<runtimeplane::Observed> Workspaces::Apply(const qor::Ctx&,
                                                      const runtimeplane::Intent& intent) {
  runtimeplane::Observed o;
  o.workspace_id = intent.workspace_id;
  o.generation = intent.generation;
  // All three generation fields equal the intent's, so the observation reports itself as caught up
  // with the intent.
  o.intent_generation = intent.generation;
  o.observed_generation = intent.generation;
  o.migration_fence = intent.migration_fence;
  // Only the exact, case-sensitive "Running" gives "ready"; "running" or any other value gives
  // "stopped".
  o.phase = intent.desired_state == "Running" ? "ready" : "stopped";
  o.last_reconciled_at = clock_.Now();
  std::lock_guard lock(mu_);
  states_.insert_or_assign(intent.workspace_id, o);
  return o;
}

qor::Status Workspaces::Delete(const qor::Ctx&, std::string_view workspace_id) {
  std::lock_guard lock(mu_);
  // A missing id is not an error, so deleting twice succeeds.
  if (auto it = states_.find(workspace_id); it != states_.end()) states_.erase(it);
  return qor::Ok();
}

qor::Result<runtimeplane::Observed> Workspaces::Get(const qor::Ctx&,
                                                    std::string_view workspace_id) {
  std::lock_guard lock(mu_);
  auto it = states_.find(workspace_id);
  // An id never applied, or already deleted, gives ErrNotFound.
  if (it == states_.end()) return qor::Fail(domain::ErrNotFound);
  return it->second;
}

}  // namespace keelhouse::nativehost
