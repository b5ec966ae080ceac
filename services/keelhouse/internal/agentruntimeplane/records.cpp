/*
 * Serialises the runtime plane records to JSON through a streaming writer, each record as one
 * object with camelCase keys. The intent's members are written by a shared helper, so
 * RetainedIntent can place them at its own top level instead of nesting them. Runtime nests an
 * intent and an observation. Observed nests its storage, an optional adopted volume and a
 * conditions array. Optional strings are left out when empty and optional times when absent.
 * Resources are embedded as raw text, so a bad embedded value surfaces only through the writer
 * status that ToJson checks.
 */
#include "services/keelhouse/internal/agentruntimeplane/records.hpp"

namespace keelhouse::agentruntimeplane {
namespace {

// An empty value means absent, so the key is never written with "".
void StringUnlessEmpty(qor::json::Writer& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Key(key).String(value);
}

// Writes members without braces so the caller decides the enclosing object. control_generation,
// migration_fence and legacy_generation are never emitted.
void IntentMembers(qor::json::Writer& w, const Intent& v) {
  w.Key("workspaceId").String(v.workspace_id);
  w.Key("agentId").String(v.agent_id);
  w.Key("environment").String(v.environment);
  w.Key("desiredState").String(v.desired_state);
  w.Key("storageGiB").Int(v.storage_gib);
  w.Key("resources").Raw(v.resources);
  w.Key("tokenGeneration").Int(v.token_generation);
  w.Key("agentStatus").String(v.agent_status);
  w.Key("migrationMode").String(v.migration_mode);
  StringUnlessEmpty(w, "legacyRuntimeName", v.legacy_runtime_name);
  StringUnlessEmpty(w, "legacyPvcName", v.legacy_pvc_name);
  StringUnlessEmpty(w, "legacyPvcUid", v.legacy_pvc_uid);
  w.Key("updatedAt").Time(v.updated_at);
}

void WriteCondition(qor::json::Writer& w, const Condition& v) {
  w.BeginObject();
  w.Key("type").String(v.type);
  w.Key("status").String(v.status);
  w.Key("reason").String(v.reason);
  w.Key("message").String(v.message);
  // 0 is treated as unset and leaves the key out.
  if (v.observed_generation != 0) w.Key("observedGeneration").Int(v.observed_generation);
  w.Key("lastTransitionTime").Time(v.last_transition_time);
  w.EndObject();
}

}  // namespace

void WriteJson(qor::json::Writer& w, const Intent& v) {
  w.BeginObject();
  IntentMembers(w, v);
  w.EndObject();
}

// Emitted nested under adoptExistingPvc; both fields are always written, even when empty.
void WriteJson(qor::json::Writer& w, const ExistingPVC& v) {
  w.BeginObject();
  w.Key("name").String(v.name);
  w.Key("uid").String(v.uid);
  w.EndObject();
}

// resource_version, control_generation and migration_fence are never emitted. generation and the
// observed generations are always written, even as 0.
void WriteJson(qor::json::Writer& w, const Observed& v) {
  w.BeginObject();
  w.Key("workspaceId").String(v.workspace_id);
  w.Key("agentId").String(v.agent_id);
  w.Key("environment").String(v.environment);
  w.Key("resourceName").String(v.resource_name);
  w.Key("generation").Int(v.generation);
  w.Key("desiredState").String(v.desired_state);
  w.Key("tokenGeneration").Int(v.token_generation);
  // The storage object always carries sizeGiB; adoptExistingPvc appears only when the optional
  // holds a value.
  w.Key("storage").BeginObject();
  w.Key("sizeGiB").Int(v.storage.size_gib);
  if (v.storage.adopt_existing_pvc) {
    w.Key("adoptExistingPvc");
    WriteJson(w, *v.storage.adopt_existing_pvc);
  }
  w.EndObject();
  w.Key("resources").Raw(v.resources);
  w.Key("phase").String(v.phase);
  StringUnlessEmpty(w, "namespace", v.namespace_name);
  StringUnlessEmpty(w, "serviceName", v.service_name);
  StringUnlessEmpty(w, "serviceAccountName", v.service_account_name);
  StringUnlessEmpty(w, "serviceAccountUid", v.service_account_uid);
  StringUnlessEmpty(w, "statefulSetName", v.stateful_set_name);
  StringUnlessEmpty(w, "pvcName", v.pvc_name);
  StringUnlessEmpty(w, "pvcUid", v.pvc_uid);
  w.Key("observedGeneration").Int(v.observed_generation);
  w.Key("observedTokenGeneration").Int(v.observed_token_generation);
  w.Key("migrationState").String(v.migration_state);
  StringUnlessEmpty(w, "legacyRuntimeName", v.legacy_runtime_name);
  w.Key("rollbackReady").Bool(v.rollback_ready);
  if (v.last_reconciled_at) w.Key("lastReconciledAt").Time(*v.last_reconciled_at);
  // Always written as an array, so no conditions gives [].
  w.Key("conditions").BeginArray();
  for (const Condition& c : v.conditions) WriteCondition(w, c);
  w.EndArray();
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const Runtime& v) {
  w.BeginObject();
  w.Key("intent");
  WriteJson(w, v.intent);
  w.Key("observed");
  WriteJson(w, v.observed);
  w.EndObject();
}

// The intent's members sit beside deletedAt and recoveryUntil in one flat object.
void WriteJson(qor::json::Writer& w, const RetainedIntent& v) {
  w.BeginObject();
  IntentMembers(w, v.intent);
  w.Key("deletedAt").Time(v.deleted_at);
  w.Key("recoveryUntil").Time(v.recovery_until);
  StringUnlessEmpty(w, "memoryVaultRef", v.memory_vault_ref);
  StringUnlessEmpty(w, "pvcUid", v.pvc_uid);
  w.EndObject();
}

// legacy_desired_state, operation, operation_generation and legacy_generation are never emitted.
// The legacy names are always written, even when empty.
void WriteJson(qor::json::Writer& w, const Rollout& v) {
  w.BeginObject();
  w.Key("workspaceId").String(v.workspace_id);
  w.Key("agentId").String(v.agent_id);
  w.Key("legacyRuntimeName").String(v.legacy_runtime_name);
  w.Key("legacyPvcName").String(v.legacy_pvc_name);
  w.Key("phase").String(v.phase);
  StringUnlessEmpty(w, "expectedPvcUid", v.expected_pvc_uid);
  StringUnlessEmpty(w, "observedPvcUid", v.observed_pvc_uid);
  w.Key("rollbackReady").Bool(v.rollback_ready);
  if (v.verified_at) w.Key("verifiedAt").Time(*v.verified_at);
  w.Key("recoveryUntil").Time(v.recovery_until);
  w.Key("updatedAt").Time(v.updated_at);
  w.EndObject();
}

}  // namespace keelhouse::agentruntimeplane
