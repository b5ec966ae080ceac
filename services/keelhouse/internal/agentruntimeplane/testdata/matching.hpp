#pragma once
// The observation a runtime reports when it took an intent exactly (tests and benchmarks).

#include <string>
#include <utility>

#include "services/keelhouse/internal/agentruntimeplane/records.hpp"

namespace keelhouse::agentruntimeplane::testdata {

// The observation of a runtime that took the intent exactly.
inline Observed Matching(const Intent& i, std::string phase = "ready") {
  Observed o;
  o.workspace_id = i.workspace_id;
  o.agent_id = i.agent_id;
  o.environment = i.environment;
  o.resource_name = i.agent_id;
  o.generation = 1;
  o.observed_generation = 1;
  o.desired_state = i.desired_state;
  o.token_generation = i.token_generation;
  o.observed_token_generation = i.token_generation;
  o.control_generation = i.control_generation;
  o.migration_fence = i.migration_fence;
  o.storage.size_gib = i.storage_gib;
  o.resources = i.resources;
  o.phase = std::move(phase);
  if (i.migration_mode == kMigrationAdoptLegacyDefault) {
    o.storage.adopt_existing_pvc =
        ExistingPVC{i.legacy_pvc_name, i.legacy_pvc_uid.empty() ? "uid-1" : i.legacy_pvc_uid};
    o.legacy_runtime_name = i.legacy_runtime_name;
  }
  return o;
}

}  // namespace keelhouse::agentruntimeplane::testdata
