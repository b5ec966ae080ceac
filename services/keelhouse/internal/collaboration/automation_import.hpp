#pragma once
// The conversion of one agent's legacy workflows and schedules into the automations its
// runtime imports: each live workflow becomes a node graph (a manual trigger and a prompt,
// plus a trigger and a prompt per schedule), each schedule without a live workflow a
// scheduled task. The prompts are the texts the run dispatcher would have sent for such runs.
// Pure functions; any thread (schedule zones are read from the zone files).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedules.hpp"
#include "services/keelhouse/internal/collaboration/workflows.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace keelhouse::collaboration {

// The workflow's record keys at the top level, plus "authorUserId" and "deleted" (left out
// when false: a deleted workflow a live schedule still names).
struct LegacyAutomationWorkflow {
  AgentWorkflow workflow;
  std::string author_user_id;
  bool deleted = false;
};
void WriteJson(qor::json::Writer& w, const LegacyAutomationWorkflow& wf);
void DecodeJson(qor::json::ObjectReader& o, LegacyAutomationWorkflow& wf);

// The schedule's record keys at the top level, plus "authorUserId".
struct LegacyAutomationSchedule {
  AgentSchedule schedule;
  std::string author_user_id;
};
void WriteJson(qor::json::Writer& w, const LegacyAutomationSchedule& s);
void DecodeJson(qor::json::ObjectReader& o, LegacyAutomationSchedule& s);

// {"workflows", "schedules"}; an empty list is written as null.
struct LegacyAutomationSnapshot {
  std::vector<LegacyAutomationWorkflow> workflows;
  std::vector<LegacyAutomationSchedule> schedules;
};
void WriteJson(qor::json::Writer& w, const LegacyAutomationSnapshot& s);
void DecodeJson(qor::json::ObjectReader& o, LegacyAutomationSnapshot& s);

// A schedule attached to a workflow definition; every key always written.
struct RuntimeAutomationSchedule {
  std::string id;
  std::string node_id;
  std::string cron_expression;
  std::string timezone;
  bool enabled = false;
  double next_run_at = 0;  // Unix seconds, millisecond precision
  std::string author_user_id;
};
void WriteJson(qor::json::Writer& w, const RuntimeAutomationSchedule& s);

// {"kind", "id", "name", "enabled", "author_user_id", "graph"?, "prompt"?, "cron_expression"?,
// "timezone"?, "next_run_at"?, "schedules"?}; ? = left out when empty, absent or zero.
struct RuntimeAutomationDefinition {
  std::string kind;  // "workflow" or "scheduled_task"
  std::string id;
  std::string name;
  bool enabled = false;
  std::string author_user_id;
  std::optional<qor::json::Value> graph;
  std::string prompt;
  std::string cron_expression;
  std::string timezone;
  double next_run_at = 0;
  std::vector<RuntimeAutomationSchedule> schedules;
};
void WriteJson(qor::json::Writer& w, const RuntimeAutomationDefinition& d);

// {"migration_id", "definitions"}: workflows in snapshot order, then stand-alone tasks.
struct RuntimeAutomationImport {
  std::string migration_id;
  std::vector<RuntimeAutomationDefinition> definitions;
};
void WriteJson(qor::json::Writer& w, const RuntimeAutomationImport& in);

// The message the dispatcher composes for a run of kind ("workflow" or "scheduled") whose
// input is {"definition", "input"}; empty or invalid JSON counts as {}. Errors those of the
// composition.
Result<std::string> LegacyAutomationPrompt(std::string_view definition, std::string_view input,
                                           std::string_view kind);

// The schedule with its next run (the stored one, else the first occurrence after its creation
// in its zone) and its parsed document. Errors: the parse's; "schedule <id> has no next
// occurrence".
struct MigratedSchedule {
  RuntimeAutomationSchedule schedule;
  ParsedAgentSchedule document;
};
Result<MigratedSchedule> MigrationSchedule(const LegacyAutomationSchedule& schedule);

// The import body for the snapshot. The first error ends the conversion: "workflow <id>: ..."
// or "schedule <id>: ..." around the cause.
Result<RuntimeAutomationImport> BuildAutomationImport(std::string_view migration_id,
                                                      const LegacyAutomationSnapshot& source);

// "schedule:" + lower-case hex SHA-256 of workflow id, a zero byte and node id: the reference
// under which the runtime reports a workflow schedule's authorization.
std::string ScheduleAuthorizationReference(std::string_view workflow_id,
                                           std::string_view node_id);

}  // namespace keelhouse::collaboration
