#pragma once
// Agent workflows: named JSON definitions an agent runs on request or on a schedule. The
// record, its inputs, and the repository functions over agent_workflows. Every function
// blocks on the database; errors are domain errors through Classify. Workflows are legacy
// automations: once the agent's automations moved to its runtime every write refuses
// (domain::ErrConflict) while reads go on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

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

struct AgentWorkflow {
  std::string id;  // "wfl_" + 32 hex digits
  std::string workspace_id;
  std::string agent_id;
  std::string name;        // stored as sent
  std::string definition;  // a JSON object as the database renders it
  bool enabled = false;
  int64_t version = 0;
  qor::Time created_at{};
  qor::Time updated_at{};
};
// {"id", "workspaceId", "agentId", "name", "definition", "enabled", "version", "createdAt",
// "updatedAt"}; every key always written.
void WriteJson(qor::json::Writer& w, const AgentWorkflow& wf);
void DecodeJson(qor::json::ObjectReader& o, AgentWorkflow& wf);

struct CreateWorkflowInput {
  std::string name;
  std::string definition;  // JSON text; empty when absent
  bool enabled = false;
};
void DecodeJson(qor::json::ObjectReader& o, CreateWorkflowInput& in);

// Replaces all three fields at the version the caller last saw.
struct UpdateWorkflowInput {
  std::string name;
  std::string definition;
  bool enabled = false;
  int64_t version = 0;
};
void DecodeJson(qor::json::ObjectReader& o, UpdateWorkflowInput& in);

struct DeleteWorkflowInput {
  int64_t version = 0;
};
void DecodeJson(qor::json::ObjectReader& o, DeleteWorkflowInput& in);

struct RunWorkflowInput {
  std::string session_id;
  std::string input;  // JSON text; empty when absent
};
void DecodeJson(qor::json::ObjectReader& o, RunWorkflowInput& in);

// True for empty text and for text that is one JSON object; false for every other value
// (null, arrays, strings, numbers, booleans) and for text that is not JSON.
bool ValidJSONObject(std::string_view text);

// The run input of a workflow run: {"definition", "input" ({} for an empty or invalid
// input), "workflowId"}.
std::string WorkflowRunInput(const AgentWorkflow& wf, std::string_view input);

// Reads the 9 columns id, workspace_id, agent_id, name, definition, enabled, version,
// created_at, updated_at.
Result<AgentWorkflow> ScanWorkflow(const qor::pg::Row& row);

// The agent's live workflows by creation time, then id; an unknown agent lists nothing.
Result<std::vector<AgentWorkflow>> ListWorkflows(Postgres& db, const Ctx& ctx,
                                                 std::string_view workspace_id,
                                                 std::string_view agent_id);
// One live workflow; missing or deleted: not found.
Result<AgentWorkflow> Workflow(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                               std::string_view agent_id, std::string_view workflow_id);

// Inserts the workflow (an empty definition as {}) with "agent.workflow.created". A name a
// live workflow of the agent holds, or an agent id that names no agent: conflict.
Result<AgentWorkflow> CreateWorkflow(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, std::string_view actor_user_id,
                                     const CreateWorkflowInput& input);
// Replaces name, definition (empty: {}) and enabled at input.version with
// "agent.workflow.updated"; another version, a missing or deleted workflow: not found.
Result<AgentWorkflow> UpdateWorkflow(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, std::string_view workflow_id,
                                     std::string_view actor_user_id,
                                     const UpdateWorkflowInput& input);
// Soft-deletes the workflow at input.version (else not found), disables the agent's live
// enabled schedules that name it with one "agent.schedule.toggled" each (reason
// "workflow_deleted"), then appends "agent.workflow.deleted".
Status DeleteWorkflow(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                      std::string_view agent_id, std::string_view workflow_id,
                      std::string_view actor_user_id, const DeleteWorkflowInput& input);

}  // namespace keelhouse::collaboration
