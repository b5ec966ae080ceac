#pragma once
// Records of one workspace runtime: the durable intent read from workspace_runtimes and the
// observation a runtime client reports, with their JSON forms. Plain values: no storage, no
// locks; thread-safe as values are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"

namespace keelhouse::runtimeplane {

// The durable intent of one workspace runtime.
struct Intent {
  std::string workspace_id;
  std::string resource_name;
  std::string environment;    // "staging" or "production"
  std::string desired_state;  // "Running" or "Stopped"
  std::int64_t storage_gib = 0;
  qor::json::Raw resources;  // the stored object; empty is written as null
  std::int64_t generation = 0;
  std::int64_t migration_fence = 0;  // never serialised
  std::int64_t observed_generation = 0;
  std::string phase;       // a runtime_status value
  std::string last_error;  // "lastError" omitted when empty
  bool deleted = false;    // never serialised
  qor::Time updated_at{};
};

struct Condition {
  std::string type;
  std::string status;
  std::string reason;
  std::string message;
  qor::Time last_transition_time{};
};

// What a runtime client reports after applying or reading a runtime.
struct Observed {
  std::string workspace_id;
  std::string resource_version;  // never serialised
  std::int64_t generation = 0;
  std::int64_t intent_generation = 0;  // never serialised
  std::int64_t migration_fence = 0;    // never serialised
  std::int64_t observed_generation = 0;
  std::string phase;
  // Placement; each key omitted when empty.
  std::string namespace_name;
  std::string service_name;
  std::string service_account_uid;
  std::string pvc_name;
  std::optional<qor::Time> last_reconciled_at;  // omitted when absent
  std::vector<Condition> conditions;            // always written, [] when empty
};

// {"intent": ..., "observed": ...}
struct Runtime {
  Intent intent;
  Observed observed;
};

void WriteJson(qor::json::Writer& w, const Intent& v);
void WriteJson(qor::json::Writer& w, const Condition& v);
void WriteJson(qor::json::Writer& w, const Observed& v);
void WriteJson(qor::json::Writer& w, const Runtime& v);

// The record's JSON text on its own; an invalid Raw resources text is an invalid-argument
// error.
qor::Result<std::string> ToJson(const Runtime& v);

// Reads the JSON form back, strictly (undeclared or repeated members, trailing data and wrong
// types are invalid argument). Fields that are never serialised stay at their defaults.
qor::Result<Runtime> DecodeRuntime(std::string_view text);

}  // namespace keelhouse::runtimeplane
