#pragma once
// Records of the agent runtime plane: an agent's durable runtime intent, what a runtime client
// observed, the adoption rollout of a legacy workspace runtime and the intents of deleted
// agents, with the JSON forms clients see. Plain values; thread-safe as values are.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"

namespace keelhouse::agentruntimeplane {

inline constexpr std::string_view kMigrationNone = "None";
inline constexpr std::string_view kMigrationAdoptLegacyDefault = "AdoptLegacyDefault";
inline constexpr std::string_view kDesiredRunning = "Running";
inline constexpr std::string_view kDesiredStopped = "Stopped";

// One agent's durable runtime intent as the store reads it.
struct Intent {
  std::string workspace_id;
  std::string agent_id;
  std::string environment;
  std::string desired_state;  // "Running" or "Stopped" (effective: follows a stopped workspace)
  std::int64_t storage_gib = 0;
  qor::json::Raw resources;  // stored text, embedded unchanged; null when empty
  std::int64_t token_generation = 0;
  std::int64_t control_generation = 0;  // the agent's version; never serialised
  std::int64_t migration_fence = 0;     // the rollout's operation generation; never serialised
  std::int64_t legacy_generation = 0;   // never serialised
  std::string agent_status;
  std::string migration_mode;       // "None" (or empty) or "AdoptLegacyDefault"
  std::string legacy_runtime_name;  // omitted when empty
  std::string legacy_pvc_name;      // omitted when empty
  std::string legacy_pvc_uid;       // omitted when empty
  qor::Time updated_at{};
};

struct ExistingPVC {
  std::string name;
  std::string uid;
};

struct Storage {
  std::int64_t size_gib = 0;
  std::optional<ExistingPVC> adopt_existing_pvc;  // omitted when absent
};

struct Condition {
  std::string type;
  std::string status;
  std::string reason;
  std::string message;
  std::int64_t observed_generation = 0;  // omitted when 0
  qor::Time last_transition_time{};
};

// One observation of an agent's runtime, produced by the client.
struct Observed {
  std::string workspace_id;
  std::string agent_id;
  std::string environment;
  std::string resource_name;
  std::string resource_version;  // never serialised
  std::int64_t generation = 0;
  std::string desired_state;
  std::int64_t token_generation = 0;
  std::int64_t control_generation = 0;  // never serialised
  std::int64_t migration_fence = 0;     // never serialised
  Storage storage;
  qor::json::Raw resources;
  std::string phase;  // "stopped", "starting", "ready", "degraded", ...
  // Placement; each omitted when empty.
  std::string namespace_name;
  std::string service_name;
  std::string service_account_name;
  std::string service_account_uid;
  std::string stateful_set_name;
  std::string pvc_name;
  std::string pvc_uid;
  std::int64_t observed_generation = 0;
  std::int64_t observed_token_generation = 0;
  std::string migration_state;
  std::string legacy_runtime_name;  // omitted when empty
  bool rollback_ready = false;
  std::optional<qor::Time> last_reconciled_at;  // omitted when absent
  std::vector<Condition> conditions;            // [] when empty
};

// The answer of every read and change: {"intent": ..., "observed": ...}.
struct Runtime {
  Intent intent;
  Observed observed;
};

// One live workspace that has a runtime record.
struct TenantIntent {
  std::string workspace_id;
  std::string environment;
};

// The intent of a deleted agent, whose runtime must stay stopped.
struct RetainedIntent {
  Intent intent;  // its members sit at the same level in JSON
  qor::Time deleted_at{};
  qor::Time recovery_until{};    // deleted_at + 720 hours
  std::string memory_vault_ref;  // omitted when empty
  std::string pvc_uid;           // omitted when empty
};

// The adoption rollout of a workspace whose default agent takes over the legacy runtime.
struct Rollout {
  std::string workspace_id;
  std::string agent_id;
  std::string legacy_runtime_name;
  std::string legacy_pvc_name;
  std::string legacy_desired_state;       // never serialised
  std::string operation;                  // "idle", "cutover", "rollback"; never serialised
  std::int64_t operation_generation = 0;  // never serialised
  std::int64_t legacy_generation = 0;     // never serialised
  std::string phase;
  std::string expected_pvc_uid;  // omitted when empty
  std::string observed_pvc_uid;  // omitted when empty
  bool rollback_ready = false;
  std::optional<qor::Time> verified_at;  // omitted when absent
  qor::Time recovery_until{};
  qor::Time updated_at{};
};

struct LegacyStopResult {
  bool stopped = false;
  ExistingPVC pvc;
};

void WriteJson(qor::json::Writer& w, const Intent& v);
void WriteJson(qor::json::Writer& w, const ExistingPVC& v);
void WriteJson(qor::json::Writer& w, const Observed& v);
void WriteJson(qor::json::Writer& w, const Runtime& v);
void WriteJson(qor::json::Writer& w, const RetainedIntent& v);
void WriteJson(qor::json::Writer& w, const Rollout& v);

// The JSON text of a record; invalid argument when an embedded raw text is not one value.
template <class T>
qor::Result<std::string> ToJson(const T& v) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, v);
  if (qor::Status s = w.status(); !s) return qor::Fail(s.error(), "encode agent runtime record");
  return out;
}

}  // namespace keelhouse::agentruntimeplane
