#pragma once
// The answers of the legacy-runtime adoption operations and of the cleanup report of a
// deleted agent, with their JSON forms. Plain values; thread-safe as values are.

#include <optional>
#include <string>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/agentruntimeplane/records.hpp"

namespace keelhouse::agentruntimeplane {

// Where an agent stands in the adoption of its workspace's legacy runtime.
struct MigrationStatus {
  std::string agent_id;
  std::string mode;                               // "None" when the agent has none
  std::string state;                              // the rollout's phase, or the observed state
  std::string legacy_runtime_name;                // omitted when empty
  std::optional<ExistingPVC> adopt_existing_pvc;  // omitted when absent
  std::string pvc_name;                           // omitted when empty
  std::string pvc_uid;                            // omitted when empty
  bool rollback_ready = false;
  bool ready = false;
  std::optional<Rollout> rollout;  // omitted when absent
};

// Reason codes against removing a deleted agent's data, in the order they are added.
inline constexpr std::string_view kReasonRuntimeMissing = "runtime_cr_missing";
inline constexpr std::string_view kReasonRuntimeNotStopped = "runtime_not_stopped";
inline constexpr std::string_view kReasonRecoveryWindow = "recovery_window_active";
inline constexpr std::string_view kReasonMigrationRecoveryWindow =
    "migration_recovery_window_active";
inline constexpr std::string_view kReasonMigrationGateClosed = "migration_cleanup_gate_closed";

// Whether a deleted agent's retained data may be removed.
struct CleanupStatus {
  std::string agent_id;
  qor::Time deleted_at{};
  qor::Time recovery_until{};
  std::string runtime_phase;  // omitted when empty
  bool cr_retained = false;
  bool vault_retained = false;
  bool cleanup_blocked = false;
  bool cleanup_eligible = false;
  std::vector<std::string> reasons;  // always written, [] when empty
  std::optional<Rollout> rollout;    // omitted when absent
};

void WriteJson(qor::json::Writer& w, const MigrationStatus& v);
void WriteJson(qor::json::Writer& w, const CleanupStatus& v);

}  // namespace keelhouse::agentruntimeplane
