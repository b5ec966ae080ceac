/*
 * Converts a runtime record between its C++ form and JSON; the record holds desired intent and
 * observed state. The WriteJson overloads nest: Runtime writes both halves, and Observed writes
 * its conditions array through the Condition overload. ToJson then checks the writer's status once
 * and wraps any error. DecodeRuntime reads the "intent" and "observed" objects with field readers
 * keyed by the same names the writers emit.
 */
#include "services/keelhouse/internal/runtimeplane/runtime.hpp"

#include "libs/json/decode.hpp"

namespace keelhouse::runtimeplane {
namespace {

// Optional text fields are left out entirely instead of being written as "".
void StringUnlessEmpty(qor::json::Writer& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Key(key).String(value);
}

// This overload is file-local; the Condition overload sits outside the anonymous namespace.
void DecodeJson(qor::json::ObjectReader& o, Intent& v) {
  o.Field("workspaceId", v.workspace_id);
  o.Field("resourceName", v.resource_name);
  o.Field("environment", v.environment);
  o.Field("desiredState", v.desired_state);
  // The keys here match the ones WriteJson emits for Intent.
  o.Field("storageGiB", v.storage_gib);
  o.Field("resources", v.resources);
  o.Field("generation", v.generation);
  o.Field("observedGeneration", v.observed_generation);
  o.Field("phase", v.phase);
  o.Field("lastError", v.last_error);
  o.Field("updatedAt", v.updated_at);
}

// lastReconciledAt is read into a member that WriteJson treats as optional, and the conditions
// list goes through the Condition DecodeJson.
void DecodeObserved(qor::json::ObjectReader& o, Observed& v) {
  o.Field("workspaceId", v.workspace_id);
  o.Field("generation", v.generation);
  o.Field("observedGeneration", v.observed_generation);
  o.Field("phase", v.phase);
  o.Field("namespace", v.namespace_name);
  o.Field("serviceName", v.service_name);
  o.Field("serviceAccountUid", v.service_account_uid);
  o.Field("pvcName", v.pvc_name);
  o.Field("lastReconciledAt", v.last_reconciled_at);
  o.Field("conditions", v.conditions);
}

}  // namespace

// Found by argument-dependent lookup when decoding the list of conditions.
void DecodeJson(qor::json::ObjectReader& o, Condition& v) {
  o.Field("type", v.type);
  o.Field("status", v.status);
  o.Field("reason", v.reason);
  o.Field("message", v.message);
  o.Field("lastTransitionTime", v.last_transition_time);
}

void WriteJson(qor::json::Writer& w, const Intent& v) {
  w.BeginObject();
  w.Key("workspaceId").String(v.workspace_id);
  w.Key("resourceName").String(v.resource_name);
  w.Key("environment").String(v.environment);
  w.Key("desiredState").String(v.desired_state);
  w.Key("storageGiB").Int(v.storage_gib);
  // Written raw, so resources must already hold JSON text; the writer does not quote it.
  w.Key("resources").Raw(v.resources);
  w.Key("generation").Int(v.generation);
  w.Key("observedGeneration").Int(v.observed_generation);
  w.Key("phase").String(v.phase);
  // lastError is omitted when empty, while updatedAt below is always written.
  StringUnlessEmpty(w, "lastError", v.last_error);
  w.Key("updatedAt").Time(v.updated_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const Condition& v) {
  w.BeginObject();
  w.Key("type").String(v.type);
  w.Key("status").String(v.status);
  w.Key("reason").String(v.reason);
  w.Key("message").String(v.message);
  w.Key("lastTransitionTime").Time(v.last_transition_time);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const Observed& v) {
  w.BeginObject();
  w.Key("workspaceId").String(v.workspace_id);
  w.Key("generation").Int(v.generation);
  w.Key("observedGeneration").Int(v.observed_generation);
  w.Key("phase").String(v.phase);
  StringUnlessEmpty(w, "namespace", v.namespace_name);
  StringUnlessEmpty(w, "serviceName", v.service_name);
  StringUnlessEmpty(w, "serviceAccountUid", v.service_account_uid);
  StringUnlessEmpty(w, "pvcName", v.pvc_name);
  // lastReconciledAt is written only when set.
  if (v.last_reconciled_at) w.Key("lastReconciledAt").Time(*v.last_reconciled_at);
  // conditions is always present, as an empty array when there are none.
  w.Key("conditions").BeginArray();
  for (const Condition& c : v.conditions) WriteJson(w, c);
  w.EndArray();
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const Runtime& v) {
  w.BeginObject();
  // Key followed by the nested WriteJson makes the intent object this key's value.
  w.Key("intent");
  WriteJson(w, v.intent);
  w.Key("observed");
  WriteJson(w, v.observed);
  w.EndObject();
}

qor::Result<std::string> ToJson(const Runtime& v) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, v);
  // Writer errors are read once, after the whole tree is written, and wrapped with the context
  // "encode runtime".
  if (qor::Status s = w.status(); !s) return qor::Fail(s.error(), "encode runtime");
  return out;
}

qor::Result<Runtime> DecodeRuntime(std::string_view text) {
  Runtime r;
  // The nested callbacks fill r in place, and any decode error is returned wrapped with "decode
  // runtime" instead of a partly filled record.
  qor::Status s = qor::json::DecodeObject(text, qor::json::DecodeOptions{},
                                          [&](qor::json::ObjectReader& o) {
                                            o.Object("intent", [&](qor::json::ObjectReader& i) {
                                              DecodeJson(i, r.intent);
                                            });
                                            o.Object("observed", [&](qor::json::ObjectReader& b) {
                                              DecodeObserved(b, r.observed);
                                            });
                                          });
  if (!s) return qor::Fail(s.error(), "decode runtime");
  return r;
}

}  // namespace keelhouse::runtimeplane
