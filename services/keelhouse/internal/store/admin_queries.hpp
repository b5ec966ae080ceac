#pragma once
// The platform administration reads and the feature-flag table, over the store core. The
// admin package defines the service and the JSON forms; these are the records it reads.
// Every call blocks on the database and is safe for concurrent use. Errors follow Classify
// unless noted; nothing is retried.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace keelhouse::store {

// Counts by status. Written as a JSON object in ascending key order.
using StatusCounts = std::map<std::string, std::int64_t>;

struct FeatureFlag {
  std::string key;
  std::string description;
  bool enabled = false;
  bool available = false;
  std::string updated_by;  // user id of the last changer; empty when none
  qor::Time updated_at{};
};

// Who asked for a flag change.
struct AdminAuditActor {
  std::string user_id;
  std::string identity_id;
  std::string request_id;
  std::string ip_address;  // stored as NULL when blank after trimming
  std::string user_agent;
};

struct AdminSyncSummary {
  StatusCounts connection_statuses;  // idle, queued, running, succeeded, failed (+ any other)
  StatusCounts job_statuses;  // queued, leased, retry_scheduled, succeeded, dead_letter, superseded
  std::int64_t dead_letter_jobs = 0;
  std::optional<qor::Time> oldest_pending_at;  // omitted from JSON when absent
};

struct AdminOverviewData {
  std::int64_t workspace_count = 0;          // not deleted
  std::int64_t deleted_workspace_count = 0;  // soft-deleted
  StatusCounts runtime_statuses;             // the seven runtime statuses (+ any other)
  std::int64_t allocated_storage_gib = 0;
  AdminSyncSummary sync;
};

struct AdminWorkspaceQuery {
  std::string search;          // lower-cased containment over "name slug id"; empty: any
  std::string runtime_status;  // exact runtime status; empty: any
  int limit = 0;
  // The cursor's position; the bound applies only when both are set.
  std::optional<qor::Time> before_created_at;
  std::string before_id;
};

struct AdminWorkspaceRuntime {
  std::string phase;  // the runtime status
  std::string desired_state;
  int storage_gib = 0;
  std::int64_t generation = 0;
  std::int64_t observed_generation = 0;
  std::string last_error;  // empty when none
  qor::Time updated_at{};
};

struct AdminWorkspaceSync {
  StatusCounts connection_statuses;  // exactly idle, queued, running, succeeded, failed
  std::int64_t dead_letter_jobs = 0;
  std::int64_t retry_scheduled_jobs = 0;
  std::optional<qor::Time> oldest_pending_at;
  std::optional<qor::Time> last_synced_at;
};

struct AdminWorkspaceRecord {
  std::string id;
  std::string name;
  std::string slug;
  std::int64_t member_count = 0;
  qor::Time created_at{};
  qor::Time updated_at{};
  std::optional<qor::Time> deleted_at;
  AdminWorkspaceRuntime runtime;
  AdminWorkspaceSync sync;
};

// The flag of `key`; an absent key is domain::ErrNotFound.
Result<FeatureFlag> GetFeatureFlag(Postgres& db, const Ctx& ctx, std::string_view key);

// Workspaces that have a runtime row (soft-deleted ones included), newest first by
// (created_at, id), filtered by q and strictly below its cursor position, at most q.limit.
// Search is containment of the lower-cased text, so "%" and "_" match only themselves.
Result<std::vector<AdminWorkspaceRecord>> ListAdminWorkspaces(Postgres& db, const Ctx& ctx,
                                                              const AdminWorkspaceQuery& q);

// Every flag, ordered by key.
Result<std::vector<FeatureFlag>> ListFeatureFlags(Postgres& db, const Ctx& ctx);

// One read-only repeatable-read snapshot of the installation's counts.
Result<AdminOverviewData> ReadAdminOverview(Postgres& db, const Ctx& ctx);

// Sets the flag in one serializable transaction and appends the
// "platform.feature_flag_updated" audit row with it; setting the value it already has still
// stamps updated_by and writes the row. Unknown key: domain::ErrNotFound; enabling an
// unavailable flag: domain::ErrConflict with nothing written; a serialization failure:
// domain::ErrConflict (no retry).
Result<FeatureFlag> UpdateFeatureFlag(Postgres& db, const Ctx& ctx, std::string_view key,
                                      bool enabled, const AdminAuditActor& actor);

}  // namespace keelhouse::store
