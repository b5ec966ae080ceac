// The schedule materializer: due schedules become queued "scheduled" runs with deterministic
// ids, each schedule's next due time is stored, and schedules that can no longer run are
// switched off with a reason.

#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedule_engine.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedules.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using qor::StrCat;

// A schedule is due when enabled, live, its due time is unset or not after the pass's time,
// its agent's automations stayed here, and its agent still exists (the schedules of a
// deleted agent would otherwise keep making runs nobody can run).
constexpr std::string_view kDue =
    "s.enabled AND s.deleted_at IS NULL AND (s.next_run_at IS NULL OR s.next_run_at <= $1) "
    "AND NOT EXISTS (SELECT 1 FROM agent_automation_migrations am "
    "WHERE am.workspace_id = s.workspace_id AND am.agent_id = s.agent_id) "
    "AND EXISTS (SELECT 1 FROM agents a WHERE a.workspace_id = s.workspace_id "
    "AND a.id = s.agent_id AND a.deleted_at IS NULL)";

// Lists workspaces with due schedules, most overdue first. A schedule with no due time ranks by
// its creation time, and ties break on workspace id so the order is stable. LIMIT $2 uses the tick
// limit, since each listed workspace holds at least one due schedule.
const std::string kDueWorkspaces =
    StrCat("SELECT s.workspace_id::text FROM agent_schedules s WHERE ", kDue,
           " GROUP BY s.workspace_id ORDER BY min(COALESCE(s.next_run_at, s.created_at)), "
           "s.workspace_id LIMIT $2");

// ScanDue reads columns 12 to 15, so the select order must stay fixed. The LEFT JOIN keeps
// schedules that have no workflow; their definition becomes the JSON text null and their
// availability false. SKIP LOCKED passes over schedule rows another transaction holds instead of
// waiting for them.
const std::string kDueSchedules = StrCat(
    "SELECT s.id, s.workspace_id::text, s.agent_id, COALESCE(s.workflow_id, ''), s.name, "
    "s.schedule::text, s.timezone, s.enabled, s.next_run_at, s.version, s.created_at, "
    "s.updated_at, COALESCE(s.created_by::text, ''), COALESCE(wf.definition::text, 'null'), "
    "COALESCE(wf.deleted_at IS NULL AND wf.enabled, false), "
    "EXISTS (SELECT 1 FROM workspace_memberships m WHERE m.workspace_id = s.workspace_id "
    "AND m.user_id = s.created_by) "
    "FROM agent_schedules s LEFT JOIN agent_workflows wf ON wf.workspace_id = s.workspace_id "
    "AND wf.agent_id = s.agent_id AND wf.id = s.workflow_id "
    "WHERE s.workspace_id = $2::uuid AND ",
    kDue,
    " ORDER BY COALESCE(s.next_run_at, s.created_at), s.id LIMIT $3 FOR UPDATE OF s SKIP LOCKED");

// The enabled and not-deleted guards make the update touch no row for a schedule that was switched
// off. The caller treats that as a conflict.
constexpr std::string_view kStoreNextRun =
    "UPDATE agent_schedules SET next_run_at = $4, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 AND enabled "
    "AND deleted_at IS NULL";

// Bumps the version and returns it, so the toggle event carries the version the row now has.
constexpr std::string_view kSwitchOff =
    "UPDATE agent_schedules SET enabled = false, next_run_at = NULL, version = version + 1, "
    "updated_at = now() WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 AND enabled "
    "AND deleted_at IS NULL RETURNING version";

// When the deterministic id already exists, DO NOTHING returns no row. That sends
// MaterializeScheduledRun to its existing-run check. NULLIF stores an empty creator as NULL.
const std::string kInsertScheduledRun = StrCat(
    "INSERT INTO agent_runs (id, workspace_id, agent_id, trigger_kind, input, created_by) "
    "VALUES ($1, $2::uuid, $3, 'scheduled', $4::jsonb, NULLIF($5, '')::uuid) "
    "ON CONFLICT DO NOTHING RETURNING ",
    kAgentRunColumns);

constexpr std::string_view kExistingRun =
    "SELECT workspace_id::text, agent_id, trigger_kind, status FROM agent_runs WHERE id = $1";

// Idempotent, so it can run both for a new run and again for an already-queued one.
constexpr std::string_view kEnsureDispatch =
    "INSERT INTO agent_run_dispatches (workspace_id, run_id, agent_id) "
    "VALUES ($1::uuid, $2, $3) ON CONFLICT DO NOTHING";

struct DueAgentSchedule {
  AgentSchedule schedule;
  std::string created_by;
  std::string workflow_definition;  // JSON text; null without a workflow row
  bool workflow_available = false;
  bool actor_active = false;
};

// Boolean columns that fail to read are reported as an internal error rather than being defaulted
// to false.
Result<DueAgentSchedule> ScanDue(const qor::pg::Row& row) {
  auto schedule = ScanSchedule(row);
  if (!schedule) return Fail(schedule.error());
  DueAgentSchedule due;
  due.schedule = std::move(*schedule);
  due.created_by = std::string(row.Text(12));
  due.workflow_definition = std::string(row.Text(13));
  auto available = row.Get<bool>(14);
  auto active = row.Get<bool>(15);
  if (!available || !active) return Fail(qor::ErrorKind::kInternal, "scan due schedule");
  due.workflow_available = *available;
  due.actor_active = *active;
  return due;
}

// Raw embeds the stored JSON text unchanged. The definition and workflowId keys appear only when
// the schedule names a workflow. scheduledAt uses the same nanosecond format that feeds the run
// id.
std::string ScheduledRunInput(const DueAgentSchedule& due, const ParsedAgentSchedule& parsed,
                              qor::Time at) {
  const AgentSchedule& s = due.schedule;
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  if (!s.workflow_id.empty()) w.Key("definition").Raw(due.workflow_definition);
  w.Key("input").Raw(parsed.input);
  w.Key("scheduleDefinition").Raw(s.schedule);
  w.Key("scheduleId").String(s.id);
  w.Key("scheduleTimezone").String(s.timezone);
  w.Key("scheduledAt").String(qor::timefmt::FormatRFC3339Nano(at));
  if (!s.workflow_id.empty()) w.Key("workflowId").String(s.workflow_id);
  w.EndObject();
  return out;
}

// Exactly one row must change. Zero means the schedule is no longer enabled and live, and the
// resulting conflict rolls back the workspace's transaction.
Status UpdateAgentScheduleNextRun(const Ctx& ctx, qor::pg::Tx& tx, const AgentSchedule& s,
                                  qor::Time next) {
  auto n = tx.Exec(ctx, kStoreNextRun, {s.workspace_id, s.agent_id, s.id, next});
  if (!n) return Fail(Classify(n.error()), "store schedule due time");
  if (*n != 1) return Fail(domain::ErrConflict, "store schedule due time");
  return qor::Ok();
}

// An empty RETURNING set means the schedule was already off or deleted; this is reported as not
// found. The toggle event is attributed to the schedule's creator, which may be empty.
Status DisableInvalidAgentSchedule(const Ctx& ctx, qor::pg::Tx& tx, const DueAgentSchedule& due,
                                   std::string_view reason) {
  const AgentSchedule& s = due.schedule;
  auto rows = tx.Query(ctx, kSwitchOff, {s.workspace_id, s.agent_id, s.id});
  if (!rows) return Fail(Classify(rows.error()), "switch schedule off");
  if (rows->empty()) return Fail(domain::ErrNotFound, "switch schedule off");
  auto version = rows->front().Get<int64_t>(0);
  if (!version) return Fail(version.error(), "switch schedule off");
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("id").String(s.id);
  w.Key("enabled").Bool(false);
  w.Key("version").Int(*version);
  w.Key("reason").String(reason);
  w.EndObject();
  EventInput in = NewEventInput(kAgentScheduleToggled);
  in.scope_id = s.agent_id;
  in.aggregate_id = s.id;
  in.aggregate_version = *version;
  in.actor_user_id = due.created_by;
  in.payload = std::move(payload);
  auto event = AppendEvent(ctx, tx, s.workspace_id, in);
  if (!event) return Fail(event.error());
  return qor::Ok();
}

// Whether a run was inserted. A due time already materialized only has its queue row
// ensured while its run is still queued.
Result<bool> MaterializeScheduledRun(const Ctx& ctx, qor::pg::Tx& tx, const DueAgentSchedule& due,
                                     const ParsedAgentSchedule& parsed, qor::Time at) {
  const AgentSchedule& s = due.schedule;
  // The id depends only on workspace, schedule and due time. A repeated pass for the same due time
  // therefore collides with the earlier run instead of creating a second one.
  const std::string id = ScheduledRunID(s.workspace_id, s.id, at);
  auto rows = tx.Query(ctx, kInsertScheduledRun,
                       {id, s.workspace_id, s.agent_id, ScheduledRunInput(due, parsed, at),
                        due.created_by});
  if (!rows) return Fail(Classify(rows.error()), "insert scheduled run");
  // No returned row means the id was taken. It counts as the same run only if workspace, agent and
  // trigger kind all match; anything else is a conflict.
  if (rows->empty()) {
    auto existing = tx.QueryRow(ctx, kExistingRun, {id});
    if (!existing) return Fail(Classify(existing.error()), "read scheduled run");
    if (existing->Text(0) != s.workspace_id || existing->Text(1) != s.agent_id ||
        existing->Text(2) != "scheduled") {
      return Fail(domain::ErrConflict, "scheduled run id taken");
    }
    // A run that has left the queued state gets no new dispatch row. In either case no run was
    // inserted, so false is returned.
    if (existing->Text(3) == kRunStatusQueued) {
      auto n = tx.Exec(ctx, kEnsureDispatch, {s.workspace_id, id, s.agent_id});
      if (!n) return Fail(Classify(n.error()), "ensure scheduled run dispatch");
    }
    return false;
  }
  auto run = ScanRun(rows->front());
  if (!run) return Fail(run.error(), "insert scheduled run");
  // The session is bound before the dispatch row and the creation event are written. The event's
  // scope is the run's session.
  if (Status st = BindIsolatedRunSession(ctx, tx, *run, due.created_by); !st) {
    return Fail(st.error());
  }
  auto n = tx.Exec(ctx, kEnsureDispatch, {s.workspace_id, id, s.agent_id});
  if (!n) return Fail(Classify(n.error()), "insert scheduled run dispatch");
  EventInput in = NewEventInput(kAgentRunCreated);
  in.scope_id = run->session_id;
  in.aggregate_id = run->id;
  in.aggregate_version = run->version;
  in.actor_user_id = due.created_by;
  in.payload = AgentRunJson(*run);
  auto event = AppendEvent(ctx, tx, s.workspace_id, in);
  if (!event) return Fail(event.error());
  return true;
}

// One workspace in one transaction; any error rolls all of it back.
Result<AgentScheduleMaterialization> MaterializeDueWorkspaceSchedules(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, qor::Time now, int limit) {
  AgentScheduleMaterialization counts;
  auto tx = db.TryBeginEventMutation(ctx, workspace_id);
  if (!tx) return Fail(tx.error());
  if (!*tx) return counts;  // another writer holds the workspace: a later pass gets it
  qor::pg::Tx& t = **tx;
  // Arguments follow the placeholders: $1 is the pass time, $2 the workspace and $3 the
  // per-workspace cap.
  auto rows = t.Query(ctx, kDueSchedules, {now, workspace_id, limit});
  if (!rows) return Fail(Classify(rows.error()), "due schedules");
  for (const qor::pg::Row& row : *rows) {
    auto due = ScanDue(row);
    if (!due) return Fail(due.error());
    const AgentSchedule& s = due->schedule;
    auto parsed = ParseAgentSchedule(s.schedule, s.timezone);
    std::string_view reason;
    // Reasons are checked in order: inactive or missing creator, then an unavailable workflow,
    // then an unparsable schedule. Only the first that applies is recorded.
    if (due->created_by.empty() || !due->actor_active) {
      reason = "schedule_actor_inactive";
    } else if (!s.workflow_id.empty() && !due->workflow_available) {
      reason = "workflow_unavailable";
    } else if (!parsed) {
      reason = "invalid_schedule";
    }
    std::optional<qor::Time> at = s.next_run_at;
    std::optional<qor::Time> next;
    if (reason.empty()) {
      // An unset due time starts from the first occurrence after creation. Example with an hourly
      // cron: created 07:30 and now 09:15 gives at 08:00, which is due. A run is made for 08:00
      // and next becomes 10:00, so the 09:00 occurrence gets no run.
      if (!at) at = qor::cron::NextCronOccurrence(parsed->expression, parsed->zone, s.created_at);
      if (!at) {
        reason = "invalid_schedule";
      } else if (*at <= now) {
        // A schedule without a future occurrence is switched off too: failing the pass would
        // fail it again on every tick and hold up the whole workspace.
        next = qor::cron::NextCronOccurrence(parsed->expression, parsed->zone, now);
        // Requiring next after now keeps the stored due time moving forward. A schedule that
        // cannot produce one is switched off.
        if (!next || *next <= now) reason = "invalid_schedule";
      }
    }
    if (!reason.empty()) {
      if (Status st = DisableInvalidAgentSchedule(ctx, t, *due, reason); !st) {
        return Fail(st.error());
      }
      ++counts.disabled;
      continue;
    }
    // A due time still in the future (typically one just computed for an unset column) is only
    // stored. It counts as advanced without making a run.
    if (*at > now) {
      if (Status st = UpdateAgentScheduleNextRun(ctx, t, s, *at); !st) return Fail(st.error());
      ++counts.advanced;
      continue;
    }
    // A run that already existed still has its due time advanced; only newly inserted runs raise
    // the created count.
    auto created = MaterializeScheduledRun(ctx, t, *due, *parsed, *at);
    if (!created) return Fail(created.error());
    if (Status st = UpdateAgentScheduleNextRun(ctx, t, s, *next); !st) return Fail(st.error());
    ++counts.advanced;
    if (*created) ++counts.created;
  }
  if (Status st = t.Commit(ctx); !st) return Fail(Classify(st.error()), "commit schedules");
  return counts;
}

}  // namespace

// NUL separators keep different splits from hashing alike: workspace "ab" with schedule "c"
// differs from "a" with "bc". The first 16 SHA-256 bytes become 32 hex digits, giving a
// 46-character id.
std::string ScheduledRunID(std::string_view workspace_id, std::string_view schedule_id,
                           qor::Time due) {
  std::string data = StrCat(workspace_id, std::string_view("\0", 1), schedule_id,
                            std::string_view("\0", 1), qor::timefmt::FormatRFC3339Nano(due));
  return StrCat("run_scheduled_", qor::crypto::HexEncode(qor::crypto::Sha256(data).substr(0, 16)));
}

Result<AgentScheduleMaterialization> PostgresAgentScheduleRuns::MaterializeDueAgentSchedules(
    const Ctx& ctx, qor::Time now, int limit, std::vector<qor::Error>& workspace_failures) {
  // Rejects a zero pass time and limits outside 1 to kMaxAgentScheduleTickLimit before anything is
  // queried.
  if (now == qor::Time{} || limit < 1 || limit > kMaxAgentScheduleTickLimit) {
    return Fail(ErrInvalidAgentScheduleTick);
  }
  // Listing workspaces runs on the pool outside any transaction; each workspace then gets its own
  // transaction.
  auto rows = db_.pool().Query(ctx, kDueWorkspaces, {now, limit});
  if (!rows) return Fail(Classify(rows.error()), "due schedule workspaces");
  std::vector<std::string> workspaces;
  for (const qor::pg::Row& row : *rows) workspaces.emplace_back(row.Text(0));
  AgentScheduleMaterialization totals;
  // The limit is one budget for the whole pass. Every processed schedule is counted once, as
  // advanced or disabled, and that sum is subtracted. Example: with a limit of 10, a first
  // workspace that handles 4 schedules leaves the next one a cap of 6.
  int64_t remaining = limit;
  for (const std::string& ws : workspaces) {
    // Cancellation is recorded once and stops the loop. Totals from workspaces already committed
    // are still returned.
    if (auto err = ctx.Err()) {
      workspace_failures.push_back(*err);
      break;
    }
    auto counts = MaterializeDueWorkspaceSchedules(db_, ctx, ws, now, static_cast<int>(remaining));
    if (!counts) {
      // One workspace's failure is its own: the others still get their runs.
      workspace_failures.push_back(qor::Wrap(counts.error(), StrCat("workspace ", ws)));
      continue;
    }
    totals.created += counts->created;
    totals.advanced += counts->advanced;
    totals.disabled += counts->disabled;
    remaining -= counts->advanced + counts->disabled;
    if (remaining <= 0) break;
  }
  return totals;
}

}  // namespace keelhouse::collaboration
