#pragma once
// The records of platform administration and their JSON forms. The store reads most of them
// (store/admin_queries.hpp); the service adds the computed capacity view and the page.
// Plain values: no storage, no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/store/admin_queries.hpp"

namespace keelhouse::admin {

using FeatureFlag = store::FeatureFlag;
using AuditActor = store::AdminAuditActor;
using SyncSummary = store::AdminSyncSummary;
using OverviewData = store::AdminOverviewData;
using WorkspaceQuery = store::AdminWorkspaceQuery;
using WorkspaceRuntime = store::AdminWorkspaceRuntime;
using WorkspaceSync = store::AdminWorkspaceSync;
using WorkspaceRecord = store::AdminWorkspaceRecord;

// From RUNTIME_CAPACITY_LIMIT, RUNTIME_STORAGE_POOL_GIB, RUNTIME_STORAGE_HIGH_WATER_PERCENT.
struct CapacityConfig {
  int max_active_runtimes = 0;         // at least 1
  int storage_pool_gib = 0;            // at least 1
  int storage_high_water_percent = 0;  // 1..100
};

struct CapacitySummary {
  int max_active_runtimes = 0;
  std::int64_t active_runtimes = 0;
  std::int64_t available_runtime_slots = 0;
  int storage_pool_gib = 0;
  std::int64_t storage_high_water_gib = 0;
  std::int64_t allocated_storage_gib = 0;
  std::int64_t available_storage_gib = 0;
};

struct Overview {
  qor::Time generated_at{};
  std::int64_t workspace_count = 0;
  std::int64_t deleted_workspace_count = 0;
  store::StatusCounts runtime_statuses;
  CapacitySummary capacity;
  SyncSummary sync;
};

struct WorkspacePage {
  std::vector<WorkspaceRecord> items;
  std::string next_cursor;  // omitted when empty
};

// Each record as one JSON object with the keys in field order; maps in ascending key order;
// optional instants and the texts marked "omitted when empty" are left out.
void WriteJson(qor::json::Writer& w, const FeatureFlag& v);
void WriteJson(qor::json::Writer& w, const SyncSummary& v);
void WriteJson(qor::json::Writer& w, const OverviewData& v);
void WriteJson(qor::json::Writer& w, const CapacitySummary& v);
void WriteJson(qor::json::Writer& w, const Overview& v);
void WriteJson(qor::json::Writer& w, const WorkspaceRuntime& v);
void WriteJson(qor::json::Writer& w, const WorkspaceSync& v);
void WriteJson(qor::json::Writer& w, const WorkspaceRecord& v);
void WriteJson(qor::json::Writer& w, const WorkspacePage& v);
// {"items": [flag, ...]}, the reply of the flag list.
void WriteFlagList(qor::json::Writer& w, const std::vector<FeatureFlag>& flags);

// The record's JSON text on its own.
template <class T>
std::string ToJson(const T& v) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, v);
  return out;
}

}  // namespace keelhouse::admin
