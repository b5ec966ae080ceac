#pragma once
// Agent schedules: an agent running on a cron, optionally through one of its workflows. The
// record, its inputs, the document rule, and the repository functions over agent_schedules.
// Every repository function blocks on the database; errors are domain errors through
// Classify. Schedules are legacy automations: once the agent's automations moved to its
// runtime every write refuses (domain::ErrConflict).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/timefmt/zone.hpp"
#include "libs/cron/cron.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Row;
}  // namespace qor::pg

namespace keelhouse::collaboration {

using qor::Ctx;
using qor::Result;
using qor::Status;

class Postgres;

struct AgentSchedule {
  std::string id;  // "sch_" + 32 hex digits
  std::string workspace_id;
  std::string agent_id;
  std::string workflow_id;  // empty when the schedule names none
  std::string name;
  std::string schedule;  // the document as the database renders it
  std::string timezone;  // as sent, blanks kept
  bool enabled = false;
  std::optional<qor::Time> next_run_at;
  int64_t version = 0;
  qor::Time created_at{};
  qor::Time updated_at{};
};
// {"id", "workspaceId", "agentId", "workflowId"?, "name", "schedule", "timezone", "enabled",
// "nextRunAt"?, "version", "createdAt", "updatedAt"}; ? = left out when empty or null.
void WriteJson(qor::json::Writer& w, const AgentSchedule& s);
void DecodeJson(qor::json::ObjectReader& o, AgentSchedule& s);

struct CreateScheduleInput {
  std::string workflow_id;
  std::string name;
  std::string schedule;  // JSON text; empty when absent
  std::string timezone;
  bool enabled = false;
};
void DecodeJson(qor::json::ObjectReader& o, CreateScheduleInput& in);

// Replaces all five fields; an empty workflow id detaches the schedule from its workflow.
struct UpdateScheduleInput {
  std::string workflow_id;
  std::string name;
  std::string schedule;
  std::string timezone;
  bool enabled = false;
  int64_t version = 0;
};
void DecodeJson(qor::json::ObjectReader& o, UpdateScheduleInput& in);

struct ToggleScheduleInput {
  bool enabled = false;
  int64_t version = 0;
};
void DecodeJson(qor::json::ObjectReader& o, ToggleScheduleInput& in);

struct DeleteScheduleInput {
  int64_t version = 0;
};
void DecodeJson(qor::json::ObjectReader& o, DeleteScheduleInput& in);

// A schedule document read with its zone.
struct ParsedAgentSchedule {
  std::string cron;   // as written, untrimmed
  std::string input;  // JSON text; {} when the document has none
  qor::cron::CronSchedule expression;
  qor::timefmt::Zone zone;
};

// Reads the document ({"cron", "input"?}, other keys ignored) with the zone (trimmed; empty
// means UTC). Invalid argument with the texts "agent schedule must contain a valid standard
// cron expression", "agent schedule timezone must be deterministic" ("Local"), "agent
// schedule timezone is invalid" and "agent schedule cron expression is invalid". Blocks on a
// small file read (the zone).
Result<ParsedAgentSchedule> ParseAgentSchedule(std::string_view document,
                                               std::string_view timezone);

// The select list ScanSchedule reads, in its order, for statements over agent_schedules.
inline constexpr std::string_view kAgentScheduleColumns =
    "id, workspace_id::text, agent_id, COALESCE(workflow_id, ''), name, schedule::text, "
    "timezone, enabled, next_run_at, version, created_at, updated_at";
Result<AgentSchedule> ScanSchedule(const qor::pg::Row& row);

// The agent's live schedules by creation time, then id.
Result<std::vector<AgentSchedule>> ListSchedules(Postgres& db, const Ctx& ctx,
                                                 std::string_view workspace_id,
                                                 std::string_view agent_id);
// Inserts the schedule with "agent.schedule.created". A named workflow that is missing,
// deleted, or disabled while the schedule is enabled: not found; an agent id that names no
// agent: conflict.
Result<AgentSchedule> CreateSchedule(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, std::string_view actor_user_id,
                                     const CreateScheduleInput& input);
// Replaces the fields at input.version, clears the due time, "agent.schedule.updated". Another
// version, a missing schedule or an unavailable workflow: not found.
Result<AgentSchedule> UpdateSchedule(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, std::string_view schedule_id,
                                     std::string_view actor_user_id,
                                     const UpdateScheduleInput& input);
// Sets enabled (also to its current value) at input.version, clears the due time,
// "agent.schedule.toggled". Enabling needs the stored workflow (if any) live and enabled;
// else, and for another version or a missing schedule: not found.
Result<AgentSchedule> ToggleSchedule(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, std::string_view schedule_id,
                                     std::string_view actor_user_id,
                                     const ToggleScheduleInput& input);
// Soft-deletes at input.version with "agent.schedule.deleted"; else not found.
Status DeleteSchedule(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                      std::string_view agent_id, std::string_view schedule_id,
                      std::string_view actor_user_id, const DeleteScheduleInput& input);

}  // namespace keelhouse::collaboration
