/*
 * Writes the platform-administration records as JSON through one shared qor::json::Writer. Each
 * WriteJson opens an object, writes its keys in a fixed order and nests a child record by writing
 * the key and then calling the child's overload. Status-count maps go through WriteCounts.
 * Optional instants go through WriteOptionalTime, which writes neither key nor value when the
 * instant is absent.
 */
#include "services/keelhouse/internal/admin/records.hpp"

namespace keelhouse::admin {
namespace {

void WriteCounts(qor::json::Writer& w, const store::StatusCounts& counts) {
  // SortedObject writes the map as one object, and the lambda writes each count as a JSON integer.
  w.SortedObject(counts, [](qor::json::Writer& w, std::int64_t n) { w.Int(n); });
}

void WriteOptionalTime(qor::json::Writer& w, std::string_view key,
                       const std::optional<qor::Time>& t) {
  // The key is written only together with its value, so an absent instant leaves no key waiting
  // for a value in the open object.
  if (t) w.Key(key).Time(*t);
}

}  // namespace

void WriteJson(qor::json::Writer& w, const FeatureFlag& v) {
  w.BeginObject();
  w.Key("key").String(v.key);
  w.Key("description").String(v.description);
  w.Key("enabled").Bool(v.enabled);
  w.Key("available").Bool(v.available);
  // updatedBy is left out when empty, while updatedAt is always written.
  if (!v.updated_by.empty()) w.Key("updatedBy").String(v.updated_by);
  w.Key("updatedAt").Time(v.updated_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const SyncSummary& v) {
  w.BeginObject();
  // Key alone leaves the writer expecting a value, and the following WriteCounts call supplies it
  // as a nested object.
  w.Key("connectionStatuses");
  WriteCounts(w, v.connection_statuses);
  w.Key("jobStatuses");
  WriteCounts(w, v.job_statuses);
  w.Key("deadLetterJobs").Int(v.dead_letter_jobs);
  WriteOptionalTime(w, "oldestPendingAt", v.oldest_pending_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const OverviewData& v) {
  w.BeginObject();
  w.Key("workspaceCount").Int(v.workspace_count);
  w.Key("deletedWorkspaceCount").Int(v.deleted_workspace_count);
  w.Key("runtimeStatuses");
  WriteCounts(w, v.runtime_statuses);
  w.Key("allocatedStorageGiB").Int(v.allocated_storage_gib);
  w.Key("sync");
  WriteJson(w, v.sync);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const CapacitySummary& v) {
  w.BeginObject();
  w.Key("maxActiveRuntimes").Int(v.max_active_runtimes);
  w.Key("activeRuntimes").Int(v.active_runtimes);
  w.Key("availableRuntimeSlots").Int(v.available_runtime_slots);
  w.Key("storagePoolGiB").Int(v.storage_pool_gib);
  w.Key("storageHighWaterGiB").Int(v.storage_high_water_gib);
  w.Key("allocatedStorageGiB").Int(v.allocated_storage_gib);
  w.Key("availableStorageGiB").Int(v.available_storage_gib);
  w.EndObject();
}

// Repeats the store counts and adds generatedAt and the capacity object. Unlike OverviewData, it
// has no top-level allocatedStorageGiB; that figure appears only inside capacity.
void WriteJson(qor::json::Writer& w, const Overview& v) {
  w.BeginObject();
  w.Key("generatedAt").Time(v.generated_at);
  w.Key("workspaceCount").Int(v.workspace_count);
  w.Key("deletedWorkspaceCount").Int(v.deleted_workspace_count);
  w.Key("runtimeStatuses");
  WriteCounts(w, v.runtime_statuses);
  w.Key("capacity");
  WriteJson(w, v.capacity);
  w.Key("sync");
  WriteJson(w, v.sync);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const WorkspaceRuntime& v) {
  w.BeginObject();
  w.Key("phase").String(v.phase);
  w.Key("desiredState").String(v.desired_state);
  w.Key("storageGiB").Int(v.storage_gib);
  w.Key("generation").Int(v.generation);
  w.Key("observedGeneration").Int(v.observed_generation);
  // lastError appears only when non-empty, so a runtime without an error has no such key.
  if (!v.last_error.empty()) w.Key("lastError").String(v.last_error);
  w.Key("updatedAt").Time(v.updated_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const WorkspaceSync& v) {
  w.BeginObject();
  w.Key("connectionStatuses");
  WriteCounts(w, v.connection_statuses);
  w.Key("deadLetterJobs").Int(v.dead_letter_jobs);
  w.Key("retryScheduledJobs").Int(v.retry_scheduled_jobs);
  WriteOptionalTime(w, "oldestPendingAt", v.oldest_pending_at);
  WriteOptionalTime(w, "lastSyncedAt", v.last_synced_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const WorkspaceRecord& v) {
  w.BeginObject();
  w.Key("id").String(v.id);
  w.Key("name").String(v.name);
  w.Key("slug").String(v.slug);
  w.Key("memberCount").Int(v.member_count);
  w.Key("createdAt").Time(v.created_at);
  w.Key("updatedAt").Time(v.updated_at);
  WriteOptionalTime(w, "deletedAt", v.deleted_at);
  w.Key("runtime");
  WriteJson(w, v.runtime);
  w.Key("sync");
  WriteJson(w, v.sync);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const WorkspacePage& v) {
  w.BeginObject();
  // Key returns the writer, so the array opens as the value of items, and the records follow in
  // vector order.
  w.Key("items").BeginArray();
  for (const WorkspaceRecord& item : v.items) WriteJson(w, item);
  w.EndArray();
  // The service leaves next_cursor empty when no further rows exist, so the last page has no
  // nextCursor key.
  if (!v.next_cursor.empty()) w.Key("nextCursor").String(v.next_cursor);
  w.EndObject();
}

// Same items envelope as WorkspacePage but with no cursor member.
void WriteFlagList(qor::json::Writer& w, const std::vector<FeatureFlag>& flags) {
  w.BeginObject();
  w.Key("items").BeginArray();
  for (const FeatureFlag& flag : flags) WriteJson(w, flag);
  w.EndArray();
  w.EndObject();
}

}  // namespace keelhouse::admin
