/*
 * Postgres storage and JSON mapping for agent workflows. Reads go straight to the pool. Create,
 * update and delete each open an event-mutation transaction, check RequireLegacyAutomations, run
 * one write, append events in the same transaction and commit, so a row change and its events are
 * stored together. Update and delete use serializable isolation and optimistic concurrency on the
 * version column. Delete is a soft delete that also disables the schedules pointing at the
 * workflow.
 */
#include "services/keelhouse/internal/collaboration/workflows.hpp"

#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/legacy_automations.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using qor::StrCat;

// The select, insert and update statements all return these columns, and ScanWorkflow reads them
// by index 0 to 8, so adding or reordering a column needs a matching change there. The definition
// is cast to text so the JSON comes back verbatim.
constexpr std::string_view kWorkflowColumns =
    "id, workspace_id::text, agent_id, name, definition::text, enabled, version, created_at, "
    "updated_at";

// Soft-deleted rows are hidden, and id breaks ties between equal created_at values so the listing
// order is stable.
const std::string kListWorkflows =
    StrCat("SELECT ", kWorkflowColumns,
           " FROM agent_workflows WHERE workspace_id = $1::uuid AND agent_id = $2 "
           "AND deleted_at IS NULL ORDER BY created_at, id");

const std::string kSelectWorkflow =
    StrCat("SELECT ", kWorkflowColumns,
           " FROM agent_workflows WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 "
           "AND deleted_at IS NULL");

const std::string kInsertWorkflow = StrCat(
    "INSERT INTO agent_workflows (workspace_id, agent_id, name, definition, enabled, "
    "created_by) VALUES ($1::uuid, $2, $3, $4::jsonb, $5, $6::uuid) RETURNING ",
    kWorkflowColumns);

// The version predicate makes this an optimistic write: a stale version, an unknown id or a
// soft-deleted row all match nothing and return no row. Parameters $4 to $7 are version, name,
// definition and enabled, in that order.
const std::string kUpdateWorkflow = StrCat(
    "UPDATE agent_workflows SET name = $5, definition = $6::jsonb, enabled = $7, "
    "version = version + 1, updated_at = now() WHERE workspace_id = $1::uuid "
    "AND agent_id = $2 AND id = $3 AND version = $4 AND deleted_at IS NULL RETURNING ",
    kWorkflowColumns);

// Deletion only sets deleted_at, disables the workflow and bumps the version. The returned version
// is the one recorded in the delete event.
constexpr std::string_view kDeleteWorkflow =
    "UPDATE agent_workflows SET deleted_at = now(), enabled = false, version = version + 1, "
    "updated_at = now() WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 "
    "AND version = $4 AND deleted_at IS NULL RETURNING version";

// Only schedules that are still enabled are touched, so schedules already off produce no toggle
// event. Each returned id and new version feeds exactly one event.
constexpr std::string_view kDisableWorkflowSchedules =
    "UPDATE agent_schedules SET enabled = false, version = version + 1, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND workflow_id = $3 "
    "AND deleted_at IS NULL AND enabled RETURNING id, version";

// Because repeated keys resolve to the last one, an object such as {"a":1,"a":2} still counts as
// valid.
constexpr qor::json::DecodeOptions kWorkflowsLenient{.repeated_members =
                                                         qor::json::RepeatedMembers::kLastWins};

// Events are scoped to the agent. The aggregate is the workflow or schedule the event concerns,
// recorded with its version after the write.
EventInput WorkflowsAgentEvent(const EventTemplate& t, std::string_view agent_id,
                               std::string_view aggregate_id, int64_t version,
                               std::string_view actor, std::string payload) {
  EventInput in = NewEventInput(t);
  in.scope_id = std::string(agent_id);
  in.aggregate_id = std::string(aggregate_id);
  in.aggregate_version = version;
  in.actor_user_id = std::string(actor);
  in.payload = std::move(payload);
  return in;
}

// Wraps a statement expected to yield one workflow: a query error is classified, an empty result
// becomes ErrNotFound, and otherwise the first row is scanned. For an update, a version mismatch
// is therefore reported as NotFound.
Result<AgentWorkflow> OneWorkflow(const Result<qor::pg::Rows>& rows, std::string_view what) {
  if (!rows) return Fail(Classify(rows.error()), what);
  if (rows->empty()) return Fail(domain::ErrNotFound, what);
  return ScanWorkflow(rows->front());
}

// Appends the event with the workflow as payload and commits.
Result<AgentWorkflow> FinishWorkflowChange(const Ctx& ctx, qor::pg::Tx& tx,
                                           std::string_view workspace_id, const EventTemplate& t,
                                           AgentWorkflow wf, std::string_view actor) {
  // The payload is the full encoded workflow after the write, so readers of the event see the new
  // version and fields.
  auto event =
      AppendEvent(ctx, tx, workspace_id,
                  WorkflowsAgentEvent(t, wf.agent_id, wf.id, wf.version, actor, EncodeRecord(wf)));
  if (!event) return Fail(event.error());
  // Commit is the final step; every earlier failure returns before reaching it.
  if (Status s = tx.Commit(ctx); !s) return Fail(Classify(s.error()), "commit workflow");
  return wf;
}

// The fields create and update share.
void DecodeWorkflowFields(qor::json::ObjectReader& o, std::string& name, std::string& definition,
                          bool& enabled) {
  // The definition is read as raw JSON, so nested content is kept as text rather than parsed into
  // fields.
  qor::json::Raw raw;
  o.Field("name", name);
  o.Field("definition", raw);
  o.Field("enabled", enabled);
  definition = raw.text;
}

}  // namespace

void WriteJson(qor::json::Writer& w, const AgentWorkflow& wf) {
  w.BeginObject();
  w.Key("id").String(wf.id);
  w.Key("workspaceId").String(wf.workspace_id);
  w.Key("agentId").String(wf.agent_id);
  w.Key("name").String(wf.name);
  // An empty stored definition is written as {} so the output stays valid JSON. Decoding that
  // output gives "{}", not an empty string.
  w.Key("definition")
      .Raw(wf.definition.empty() ? std::string_view("{}") : std::string_view(wf.definition));
  w.Key("enabled").Bool(wf.enabled);
  w.Key("version").Int(wf.version);
  w.Key("createdAt").Time(wf.created_at);
  w.Key("updatedAt").Time(wf.updated_at);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, AgentWorkflow& wf) {
  qor::json::Raw definition;
  o.Field("id", wf.id);
  o.Field("workspaceId", wf.workspace_id);
  o.Field("agentId", wf.agent_id);
  o.Field("name", wf.name);
  o.Field("definition", definition);
  o.Field("enabled", wf.enabled);
  o.Field("version", wf.version);
  o.Field("createdAt", wf.created_at);
  o.Field("updatedAt", wf.updated_at);
  wf.definition = definition.text;
}

void DecodeJson(qor::json::ObjectReader& o, CreateWorkflowInput& in) {
  DecodeWorkflowFields(o, in.name, in.definition, in.enabled);
}

void DecodeJson(qor::json::ObjectReader& o, UpdateWorkflowInput& in) {
  DecodeWorkflowFields(o, in.name, in.definition, in.enabled);
  o.Field("version", in.version);
}

void DecodeJson(qor::json::ObjectReader& o, DeleteWorkflowInput& in) {
  o.Field("version", in.version);
}

void DecodeJson(qor::json::ObjectReader& o, RunWorkflowInput& in) {
  qor::json::Raw input;
  o.Field("sessionId", in.session_id);
  o.Field("input", input);
  in.input = input.text;
}

// Empty text counts as valid, so a request may leave the definition out. Otherwise the text must
// parse, under the lenient options, to a JSON object; arrays and scalars fail.
bool ValidJSONObject(std::string_view text) {
  if (text.empty()) return true;
  auto v = qor::json::Parse(text, kWorkflowsLenient);
  return v && v->is_object();
}

// Produces {"definition":…,"input":…,"workflowId":…}. The first two values go through
// JsonOrEmptyObject and are embedded raw, so they are not re-escaped as strings.
std::string WorkflowRunInput(const AgentWorkflow& wf, std::string_view input) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("definition").Raw(JsonOrEmptyObject(wf.definition));
  w.Key("input").Raw(JsonOrEmptyObject(input));
  w.Key("workflowId").String(wf.id);
  w.EndObject();
  return out;
}

// If any typed column fails to decode, the whole row is reported as an internal error; the text
// columns are taken as they are.
Result<AgentWorkflow> ScanWorkflow(const qor::pg::Row& row) {
  AgentWorkflow wf;
  wf.id = std::string(row.Text(0));
  wf.workspace_id = std::string(row.Text(1));
  wf.agent_id = std::string(row.Text(2));
  wf.name = std::string(row.Text(3));
  wf.definition = std::string(row.Text(4));
  auto enabled = row.Get<bool>(5);
  auto version = row.Get<int64_t>(6);
  auto created_at = row.Get<qor::Time>(7);
  auto updated_at = row.Get<qor::Time>(8);
  if (!enabled || !version || !created_at || !updated_at) {
    return Fail(qor::ErrorKind::kInternal, "scan workflow: malformed row");
  }
  wf.enabled = *enabled;
  wf.version = *version;
  wf.created_at = *created_at;
  wf.updated_at = *updated_at;
  return wf;
}

Result<std::vector<AgentWorkflow>> ListWorkflows(Postgres& db, const Ctx& ctx,
                                                 std::string_view workspace_id,
                                                 std::string_view agent_id) {
  auto rows = db.pool().Query(ctx, kListWorkflows, {workspace_id, agent_id});
  if (!rows) return Fail(Classify(rows.error()), "list workflows");
  std::vector<AgentWorkflow> out;
  out.reserve(rows->size());
  // One malformed row fails the whole listing instead of being skipped.
  for (const qor::pg::Row& row : *rows) {
    auto wf = ScanWorkflow(row);
    if (!wf) return Fail(wf.error());
    out.push_back(std::move(*wf));
  }
  return out;
}

Result<AgentWorkflow> Workflow(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                               std::string_view agent_id, std::string_view workflow_id) {
  return OneWorkflow(db.pool().Query(ctx, kSelectWorkflow, {workspace_id, agent_id, workflow_id}),
                     "read workflow");
}

Result<AgentWorkflow> CreateWorkflow(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, std::string_view actor_user_id,
                                     const CreateWorkflowInput& input) {
  // Create uses BeginEventMutation's default isolation; only update and delete request
  // serializable.
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return Fail(tx.error());
  // The legacy-automation check runs inside the transaction, before any write.
  if (Status s = RequireLegacyAutomations(ctx, *tx, workspace_id, agent_id); !s) {
    return Fail(s.error());
  }
  // The definition goes through JsonOrEmptyObject before the jsonb cast.
  auto wf =
      OneWorkflow(tx->Query(ctx, kInsertWorkflow,
                            {workspace_id, agent_id, input.name,
                             JsonOrEmptyObject(input.definition), input.enabled, actor_user_id}),
                  "insert workflow");
  if (!wf) return Fail(wf.error());
  return FinishWorkflowChange(ctx, *tx, workspace_id, kAgentWorkflowCreated, std::move(*wf),
                              actor_user_id);
}

Result<AgentWorkflow> UpdateWorkflow(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, std::string_view workflow_id,
                                     std::string_view actor_user_id,
                                     const UpdateWorkflowInput& input) {
  auto tx =
      db.BeginEventMutation(ctx, workspace_id, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  if (Status s = RequireLegacyAutomations(ctx, *tx, workspace_id, agent_id); !s) {
    return Fail(s.error());
  }
  auto wf = OneWorkflow(tx->Query(ctx, kUpdateWorkflow,
                                  {workspace_id, agent_id, workflow_id, input.version, input.name,
                                   JsonOrEmptyObject(input.definition), input.enabled}),
                        "update workflow");
  if (!wf) return Fail(wf.error());
  return FinishWorkflowChange(ctx, *tx, workspace_id, kAgentWorkflowUpdated, std::move(*wf),
                              actor_user_id);
}

Status DeleteWorkflow(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                      std::string_view agent_id, std::string_view workflow_id,
                      std::string_view actor_user_id, const DeleteWorkflowInput& input) {
  auto tx =
      db.BeginEventMutation(ctx, workspace_id, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  if (Status s = RequireLegacyAutomations(ctx, *tx, workspace_id, agent_id); !s) return s;
  auto deleted =
      tx->Query(ctx, kDeleteWorkflow, {workspace_id, agent_id, workflow_id, input.version});
  if (!deleted) return Fail(Classify(deleted.error()), "delete workflow");
  if (deleted->empty()) return Fail(domain::ErrNotFound, "delete workflow");
  // The version returned by the soft delete is one more than the caller's, so input version 3
  // leads to a delete event at version 4.
  auto version = deleted->front().Get<int64_t>(0);
  if (!version) return Fail(version.error(), "delete workflow");

  // Schedules are disabled in the same transaction, after the workflow itself, so once this
  // commits no enabled schedule still points at the deleted workflow.
  auto schedules = tx->Query(ctx, kDisableWorkflowSchedules, {workspace_id, agent_id, workflow_id});
  if (!schedules) return Fail(Classify(schedules.error()), "disable workflow schedules");
  struct Toggled {
    std::string id;
    int64_t version;
  };
  std::vector<Toggled> toggled;
  // Every schedule version is decoded before any toggle event is appended, so one malformed row
  // aborts the delete before events are written.
  for (const qor::pg::Row& row : *schedules) {
    auto v = row.Get<int64_t>(1);
    if (!v) return Fail(v.error(), "disable workflow schedules");
    toggled.push_back({std::string(row.Text(0)), *v});
  }
  for (const Toggled& t : toggled) {
    std::string payload;
    qor::json::Writer w(payload);
    w.BeginObject();
    w.Key("id").String(t.id);
    w.Key("enabled").Bool(false);
    w.Key("version").Int(t.version);
    // The reason field tells consumers the schedule was switched off because its workflow was
    // deleted, not by a direct toggle.
    w.Key("reason").String("workflow_deleted");
    w.EndObject();
    auto event = AppendEvent(ctx, *tx, workspace_id,
                             WorkflowsAgentEvent(kAgentScheduleToggled, agent_id, t.id, t.version,
                                                 actor_user_id, std::move(payload)));
    if (!event) return Fail(event.error());
  }
  std::string payload;
  qor::json::Writer w(payload);
  // The delete event carries only the id and the new version, unlike create and update, whose
  // events carry the full workflow.
  w.BeginObject().Key("id").String(workflow_id).Key("version").Int(*version).EndObject();
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           WorkflowsAgentEvent(kAgentWorkflowDeleted, agent_id, workflow_id,
                                               *version, actor_user_id, std::move(payload)));
  if (!event) return Fail(event.error());
  // The schedule toggles and the workflow deletion are committed together.
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "commit workflow delete");
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
