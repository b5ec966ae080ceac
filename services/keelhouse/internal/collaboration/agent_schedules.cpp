/*
 * Repository functions for agent schedules: JSON codecs, document parsing, and SQL writes over
 * agent_schedules. Every write follows the same path: open an event-mutation transaction for the
 * workspace, refuse it if the agent's automations have moved, run one guarded statement that
 * checks the version and workflow, append a schedule event at the resulting version, then commit.
 * A guard that matches no row returns nothing, which OneSchedule or DeleteSchedule turn into not
 * found. The statement texts are built once from kAgentScheduleColumns, so ScanSchedule's column
 * order must match them.
 */
#include "services/keelhouse/internal/collaboration/agent_schedules.hpp"

#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/legacy_automations.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/workflows.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using qor::StrCat;

const std::string kListSchedules =
    StrCat("SELECT ", kAgentScheduleColumns,
           " FROM agent_schedules WHERE workspace_id = $1::uuid AND agent_id = $2 "
           "AND deleted_at IS NULL ORDER BY created_at, id");

// The workflow condition of a write: none named, or a live workflow of the agent that is
// enabled whenever the schedule is to be enabled ($w: workflow id or NULL, $e: enabled).
std::string WorkflowAvailable(std::string_view w, std::string_view e) {
  // The fragment refers to $1 and $2, so every statement that uses it must bind workspace id and
  // agent id there. The check `wf.enabled OR NOT e` accepts a disabled workflow only when the
  // schedule is being disabled.
  return StrCat("(", w, " IS NULL OR EXISTS (SELECT 1 FROM agent_workflows wf ",
                "WHERE wf.workspace_id = $1::uuid AND wf.agent_id = $2 AND wf.id = ", w,
                " AND wf.deleted_at IS NULL AND (wf.enabled OR NOT ", e, ")))");
}

// INSERT … SELECT … WHERE inserts nothing when the workflow check fails. RETURNING then yields no
// row, which is reported as not found. An empty or blank workflow id becomes NULL.
const std::string kInsertSchedule = StrCat(
    "INSERT INTO agent_schedules (workspace_id, agent_id, workflow_id, name, schedule, timezone, "
    "enabled, created_by) SELECT $1::uuid, $2::text, NULLIF($3::text, ''), $4::text, $5::jsonb, "
    "$6::text, $7::boolean, $8::uuid WHERE ",
    WorkflowAvailable("NULLIF($3::text, '')", "$7::boolean"), " RETURNING ", kAgentScheduleColumns);

// The WHERE clause matches only the caller's version, so a stale version updates nothing. Clearing
// next_run_at makes the next materializer pass compute a due time from the new cron and zone.
const std::string kUpdateSchedule = StrCat(
    "UPDATE agent_schedules SET workflow_id = NULLIF($5, ''), name = $6, schedule = $7::jsonb, "
    "timezone = $8, enabled = $9, next_run_at = NULL, version = version + 1, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 AND version = $4 "
    "AND deleted_at IS NULL AND ",
    WorkflowAvailable("NULLIF($5, '')", "$9::boolean"), " RETURNING ", kAgentScheduleColumns);

// This checks the workflow already stored on the row, with the new enabled value. Enabling a
// schedule whose workflow is disabled or deleted therefore matches no row.
const std::string kToggleSchedule = StrCat(
    "UPDATE agent_schedules SET enabled = $5, next_run_at = NULL, version = version + 1, "
    "updated_at = now() WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 "
    "AND version = $4 AND deleted_at IS NULL AND ",
    WorkflowAvailable("agent_schedules.workflow_id", "$5::boolean"), " RETURNING ",
    kAgentScheduleColumns);

// Soft delete: the row stays but is disabled and drops out of the deleted_at IS NULL filters. Only
// the new version is returned, for the event.
constexpr std::string_view kDeleteSchedule =
    "UPDATE agent_schedules SET deleted_at = now(), enabled = false, version = version + 1, "
    "updated_at = now() WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 "
    "AND version = $4 AND deleted_at IS NULL RETURNING version";

// Unknown keys such as "extra" are accepted. A key given twice keeps its last value.
constexpr qor::json::DecodeOptions kDocumentOptions{
    .unknown_members = qor::json::UnknownMembers::kIgnore,
    .repeated_members = qor::json::RepeatedMembers::kLastWins};

constexpr std::string_view kInvalidDocument =
    "agent schedule must contain a valid standard cron expression";

EventInput ScheduleEvent(const EventTemplate& t, std::string_view agent_id,
                         std::string_view schedule_id, int64_t version, std::string_view actor,
                         std::string payload) {
  // The scope is the agent and the aggregate is the schedule, which gives "agent/<id>" scopes and
  // per-schedule versions in the event log.
  EventInput in = NewEventInput(t);
  in.scope_id = std::string(agent_id);
  in.aggregate_id = std::string(schedule_id);
  in.aggregate_version = version;
  in.actor_user_id = std::string(actor);
  in.payload = std::move(payload);
  return in;
}

Result<AgentSchedule> OneSchedule(const Result<qor::pg::Rows>& rows, std::string_view what) {
  // A database error is classified. No row means a guard failed (wrong version, missing schedule
  // or unavailable workflow), and the caller reports that as not found.
  if (!rows) return Fail(Classify(rows.error()), what);
  if (rows->empty()) return Fail(domain::ErrNotFound, what);
  return ScanSchedule(rows->front());
}

Result<AgentSchedule> FinishScheduleChange(const Ctx& ctx, qor::pg::Tx& tx,
                                           std::string_view workspace_id, const EventTemplate& t,
                                           AgentSchedule s, std::string_view actor) {
  // The event carries the full record at its new version. The transaction commits only after the
  // event is appended, so a failed append leaves no committed write.
  auto event = AppendEvent(
      ctx, tx, workspace_id, ScheduleEvent(t, s.agent_id, s.id, s.version, actor, EncodeRecord(s)));
  if (!event) return Fail(event.error());
  if (Status st = tx.Commit(ctx); !st) return Fail(Classify(st.error()), "commit schedule");
  return s;
}

void DecodeScheduleFields(qor::json::ObjectReader& o, std::string& workflow_id, std::string& name,
                          std::string& schedule, std::string& timezone, bool& enabled) {
  // The schedule is read as raw JSON text, so its contents are not checked here.
  qor::json::Raw raw;
  o.Field("workflowId", workflow_id);
  o.Field("name", name);
  o.Field("schedule", raw);
  o.Field("timezone", timezone);
  o.Field("enabled", enabled);
  schedule = raw.text;
}

constexpr qor::pg::TxOptions kSerializable{.isolation = qor::pg::Isolation::kSerializable};

// The event mutation of a schedule write, refused once the agent's automations moved.
Result<qor::pg::Tx> BeginScheduleWrite(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view agent_id, qor::pg::TxOptions options) {
  // The automation check runs inside the same transaction as the write that follows it.
  auto tx = db.BeginEventMutation(ctx, workspace_id, options);
  if (!tx) return Fail(tx.error());
  if (Status s = RequireLegacyAutomations(ctx, *tx, workspace_id, agent_id); !s) {
    return Fail(s.error());
  }
  return tx;
}

std::string StoredZone(std::string_view timezone) {
  // Only an empty zone is replaced with "UTC". Surrounding blanks are stored as sent, so " UTC "
  // stays " UTC ".
  return timezone.empty() ? std::string("UTC") : std::string(timezone);
}

}  // namespace

void WriteJson(qor::json::Writer& w, const AgentSchedule& s) {
  w.BeginObject();
  w.Key("id").String(s.id);
  w.Key("workspaceId").String(s.workspace_id);
  w.Key("agentId").String(s.agent_id);
  // workflowId and nextRunAt are omitted when empty or null. An empty schedule is written as {} so
  // the output stays valid JSON.
  if (!s.workflow_id.empty()) w.Key("workflowId").String(s.workflow_id);
  w.Key("name").String(s.name);
  w.Key("schedule").Raw(s.schedule.empty() ? std::string_view("{}")
                                           : std::string_view(s.schedule));
  w.Key("timezone").String(s.timezone);
  w.Key("enabled").Bool(s.enabled);
  if (s.next_run_at) w.Key("nextRunAt").Time(*s.next_run_at);
  w.Key("version").Int(s.version);
  w.Key("createdAt").Time(s.created_at);
  w.Key("updatedAt").Time(s.updated_at);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, AgentSchedule& s) {
  // The schedule field is taken as raw text, which mirrors WriteJson writing it raw.
  qor::json::Raw schedule;
  o.Field("id", s.id);
  o.Field("workspaceId", s.workspace_id);
  o.Field("agentId", s.agent_id);
  o.Field("workflowId", s.workflow_id);
  o.Field("name", s.name);
  o.Field("schedule", schedule);
  o.Field("timezone", s.timezone);
  o.Field("enabled", s.enabled);
  o.Field("nextRunAt", s.next_run_at);
  o.Field("version", s.version);
  o.Field("createdAt", s.created_at);
  o.Field("updatedAt", s.updated_at);
  s.schedule = schedule.text;
}

void DecodeJson(qor::json::ObjectReader& o, CreateScheduleInput& in) {
  DecodeScheduleFields(o, in.workflow_id, in.name, in.schedule, in.timezone, in.enabled);
}

void DecodeJson(qor::json::ObjectReader& o, UpdateScheduleInput& in) {
  DecodeScheduleFields(o, in.workflow_id, in.name, in.schedule, in.timezone, in.enabled);
  o.Field("version", in.version);
}

void DecodeJson(qor::json::ObjectReader& o, ToggleScheduleInput& in) {
  o.Field("enabled", in.enabled);
  o.Field("version", in.version);
}

void DecodeJson(qor::json::ObjectReader& o, DeleteScheduleInput& in) {
  o.Field("version", in.version);
}

Result<ParsedAgentSchedule> ParseAgentSchedule(std::string_view document,
                                               std::string_view timezone) {
  // The validation order decides which error is reported: an undecodable document or a blank cron
  // comes first, then the zone, then the cron syntax.
  ParsedAgentSchedule out;
  qor::json::Raw input;
  Status decoded = qor::json::DecodeObject(document, kDocumentOptions,
                                           [&](qor::json::ObjectReader& o) {
                                             o.Field("cron", out.cron);
                                             o.Field("input", input);
                                           });
  if (!decoded || qor::text::TrimSpace(out.cron).empty()) {
    return Fail(qor::ErrorKind::kInvalidArgument, std::string(kInvalidDocument));
  }
  std::string_view zone_name = qor::text::TrimSpace(timezone);
  if (zone_name.empty()) zone_name = "UTC";
  // "Local" is refused because it would resolve differently per host, so the same schedule could
  // fire at different instants.
  if (zone_name == "Local") {
    return Fail(qor::ErrorKind::kInvalidArgument,
                "agent schedule timezone must be deterministic");
  }
  auto zone = qor::cron::ResolveScheduleZone(zone_name);
  if (!zone) return Fail(qor::ErrorKind::kInvalidArgument, "agent schedule timezone is invalid");
  out.zone = std::move(*zone);
  // The cron is parsed trimmed, but out.cron keeps the text as written, so " 0 9 * * 1-5 " parses
  // and keeps its spaces.
  auto expression = qor::cron::ParseCron(qor::text::TrimSpace(out.cron));
  if (!expression) {
    return Fail(qor::ErrorKind::kInvalidArgument, "agent schedule cron expression is invalid");
  }
  out.expression = std::move(*expression);
  // A present input stays JSON text, so a string input keeps its quotes. A missing input becomes
  // {}.
  out.input = input.empty() ? std::string("{}") : std::move(input.text);
  return out;
}

Result<AgentSchedule> ScanSchedule(const qor::pg::Row& row) {
  AgentSchedule s;
  s.id = std::string(row.Text(0));
  s.workspace_id = std::string(row.Text(1));
  s.agent_id = std::string(row.Text(2));
  s.workflow_id = std::string(row.Text(3));
  s.name = std::string(row.Text(4));
  s.schedule = std::string(row.Text(5));
  s.timezone = std::string(row.Text(6));
  // Text columns are read directly. Typed columns are checked, and any bad one fails the whole row
  // as an internal error.
  auto enabled = row.Get<bool>(7);
  auto next_run_at = row.Get<std::optional<qor::Time>>(8);
  auto version = row.Get<int64_t>(9);
  auto created_at = row.Get<qor::Time>(10);
  auto updated_at = row.Get<qor::Time>(11);
  if (!enabled || !next_run_at || !version || !created_at || !updated_at) {
    return Fail(qor::ErrorKind::kInternal, "scan schedule: malformed row");
  }
  s.enabled = *enabled;
  // A NULL next_run_at reads as an empty optional; it does not fail.
  s.next_run_at = *next_run_at;
  s.version = *version;
  s.created_at = *created_at;
  s.updated_at = *updated_at;
  return s;
}

Result<std::vector<AgentSchedule>> ListSchedules(Postgres& db, const Ctx& ctx,
                                                 std::string_view workspace_id,
                                                 std::string_view agent_id) {
  auto rows = db.pool().Query(ctx, kListSchedules, {workspace_id, agent_id});
  if (!rows) return Fail(Classify(rows.error()), "list schedules");
  std::vector<AgentSchedule> out;
  out.reserve(rows->size());
  // One malformed row fails the whole list instead of returning a partial one.
  for (const qor::pg::Row& row : *rows) {
    auto s = ScanSchedule(row);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<AgentSchedule> CreateSchedule(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, std::string_view actor_user_id,
                                     const CreateScheduleInput& input) {
  // Create runs at the default isolation. Update, toggle and delete use serializable, with the
  // version check in their WHERE clauses.
  auto tx = BeginScheduleWrite(db, ctx, workspace_id, agent_id, {});
  if (!tx) return Fail(tx.error());
  auto schedule = OneSchedule(
      tx->Query(ctx, kInsertSchedule,
                {workspace_id, agent_id, qor::text::TrimSpace(input.workflow_id), input.name,
                 JsonOrEmptyObject(input.schedule), StoredZone(input.timezone), input.enabled,
                 actor_user_id}),
      "insert schedule");
  if (!schedule) return Fail(schedule.error());
  return FinishScheduleChange(ctx, *tx, workspace_id, kAgentScheduleCreated,
                              std::move(*schedule), actor_user_id);
}

Result<AgentSchedule> UpdateSchedule(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, std::string_view schedule_id,
                                     std::string_view actor_user_id,
                                     const UpdateScheduleInput& input) {
  auto tx = BeginScheduleWrite(db, ctx, workspace_id, agent_id, kSerializable);
  if (!tx) return Fail(tx.error());
  // A schedule that is not a valid JSON object is stored as {}.
  const std::string document =
      ValidJSONObject(input.schedule) ? JsonOrEmptyObject(input.schedule) : "{}";
  auto schedule = OneSchedule(
      tx->Query(ctx, kUpdateSchedule,
                {workspace_id, agent_id, schedule_id, input.version,
                 qor::text::TrimSpace(input.workflow_id), input.name, document,
                 StoredZone(input.timezone), input.enabled}),
      "update schedule");
  if (!schedule) return Fail(schedule.error());
  return FinishScheduleChange(ctx, *tx, workspace_id, kAgentScheduleUpdated,
                              std::move(*schedule), actor_user_id);
}

Result<AgentSchedule> ToggleSchedule(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, std::string_view schedule_id,
                                     std::string_view actor_user_id,
                                     const ToggleScheduleInput& input) {
  auto tx = BeginScheduleWrite(db, ctx, workspace_id, agent_id, kSerializable);
  if (!tx) return Fail(tx.error());
  auto schedule = OneSchedule(
      tx->Query(ctx, kToggleSchedule,
                {workspace_id, agent_id, schedule_id, input.version, input.enabled}),
      "toggle schedule");
  if (!schedule) return Fail(schedule.error());
  return FinishScheduleChange(ctx, *tx, workspace_id, kAgentScheduleToggled,
                              std::move(*schedule), actor_user_id);
}

Status DeleteSchedule(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                      std::string_view agent_id, std::string_view schedule_id,
                      std::string_view actor_user_id, const DeleteScheduleInput& input) {
  auto tx = BeginScheduleWrite(db, ctx, workspace_id, agent_id, kSerializable);
  if (!tx) return Fail(tx.error());
  auto deleted =
      tx->Query(ctx, kDeleteSchedule, {workspace_id, agent_id, schedule_id, input.version});
  if (!deleted) return Fail(Classify(deleted.error()), "delete schedule");
  if (deleted->empty()) return Fail(domain::ErrNotFound, "delete schedule");
  // The returned version is the value after the increment, so the delete event sits one past the
  // last write.
  auto version = deleted->front().Get<int64_t>(0);
  if (!version) return Fail(version.error(), "delete schedule");
  std::string payload;
  qor::json::Writer w(payload);
  // The delete payload holds only id and version, not the full record that other schedule events
  // carry.
  w.BeginObject().Key("id").String(schedule_id).Key("version").Int(*version).EndObject();
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           ScheduleEvent(kAgentScheduleDeleted, agent_id, schedule_id, *version,
                                         actor_user_id, std::move(payload)));
  if (!event) return Fail(event.error());
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "commit schedule delete");
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
