/*
 * Moves one agent's legacy workflows and schedules into its runtime as a resumable state machine
 * kept in agent_automation_migrations. MigrateLegacyAutomations selects candidate agents and runs
 * AdvanceStep for each one under a per-agent advisory lock. AdvanceStep claims or reads the
 * checkpoint and dispatches on its phase. In copying it prepares and posts the import, verifies
 * the receipt, stores mappings and moves to draining. In draining it waits for legacy runs,
 * registers authorizations and activates; in activating it posts activate and marks the row
 * complete. A failed step leaves the phase unchanged, so the next pass repeats it from the stored
 * checkpoint.
 */
#include "services/keelhouse/internal/collaboration/automation_migration.hpp"

#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/automation_import.hpp"
#include "services/keelhouse/internal/collaboration/automations.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;
using qor::Fail;
using qor::StrCat;

// Upper bound on candidate rows read per pass. MigrateLegacyAutomations rejects a limit above 100,
// so the limit can never ask for more agents than one query fetches.
constexpr int kMaxCandidates = 100;
// Timeout given to each agent's step. It is derived from the pass's context, so one slow runtime
// call cannot hold up the pass beyond it.
constexpr qor::Nanos kStepDeadline = 30s;
// Deadline for releasing the advisory lock. The release runs on a background context because the
// step's own context may already be cancelled or expired.
constexpr qor::Nanos kUnlockDeadline = 5s;

// Selects live agents whose checkpoint isn't complete, or that have no checkpoint yet but own a
// live workflow or schedule. Ordering by the checkpoint's updated_at, or the agent's created_at
// when there is none, puts the least recently touched agents first. An agent that keeps waiting in
// draining therefore moves behind the others.
constexpr std::string_view kCandidates =
    "SELECT a.workspace_id::text, a.id FROM agents a "
    "LEFT JOIN agent_automation_migrations m ON m.workspace_id = a.workspace_id "
    "AND m.agent_id = a.id "
    "WHERE a.deleted_at IS NULL AND ((m.agent_id IS NOT NULL AND m.phase <> 'complete') OR "
    "(m.agent_id IS NULL AND (EXISTS (SELECT 1 FROM agent_workflows w "
    "WHERE w.workspace_id = a.workspace_id AND w.agent_id = a.id AND w.deleted_at IS NULL) "
    "OR EXISTS (SELECT 1 FROM agent_schedules s WHERE s.workspace_id = a.workspace_id "
    "AND s.agent_id = a.id AND s.deleted_at IS NULL)))) "
    "ORDER BY COALESCE(m.updated_at, a.created_at), a.id LIMIT $1";

// Records the pause message after a failed step. When the claim itself failed there is no row, so
// the update matches nothing.
constexpr std::string_view kMarkPaused =
    "UPDATE agent_automation_migrations SET last_error = $3, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2";

// Returns the columns DecodeCheckpoint reads, in that order. A checkpoint not yet copied has no
// runtime snapshot and decodes from an empty object.
constexpr std::string_view kSelectCheckpoint =
    "SELECT migration_id, phase, source_snapshot::text, "
    "COALESCE(runtime_snapshot, '{}'::jsonb)::text FROM agent_automation_migrations "
    "WHERE workspace_id = $1::uuid AND agent_id = $2";

// Selects live workflows plus deleted ones that a live schedule still points at, so every live
// schedule's workflow is in the snapshot. Column 9 is the creator (empty when null) and column 10
// is the deleted flag.
constexpr std::string_view kSnapshotWorkflows =
    "SELECT w.id, w.workspace_id::text, w.agent_id, w.name, w.definition::text, w.enabled, "
    "w.version, w.created_at, w.updated_at, COALESCE(w.created_by::text, ''), "
    "w.deleted_at IS NOT NULL FROM agent_workflows w "
    "WHERE w.workspace_id = $1::uuid AND w.agent_id = $2 AND (w.deleted_at IS NULL OR EXISTS "
    "(SELECT 1 FROM agent_schedules s WHERE s.workspace_id = w.workspace_id "
    "AND s.agent_id = w.agent_id AND s.workflow_id = w.id AND s.deleted_at IS NULL)) "
    "ORDER BY w.id";

// Built during static initialization because kAgentScheduleColumns is spliced in. The appended
// creator column is read at index 12 in SnapshotLegacyAutomations.
const std::string kSnapshotSchedules =
    StrCat("SELECT ", kAgentScheduleColumns,
           ", COALESCE(created_by::text, '') FROM agent_schedules "
           "WHERE workspace_id = $1::uuid AND agent_id = $2 AND deleted_at IS NULL ORDER BY id");

// The database generates the migration id and returns it with the phase the row starts in.
// AdvanceStep dispatches on that phase at once.
constexpr std::string_view kInsertCheckpoint =
    "INSERT INTO agent_automation_migrations (workspace_id, agent_id, migration_id, "
    "source_snapshot) VALUES ($1::uuid, $2, gen_random_uuid()::text, $3::jsonb) "
    "RETURNING migration_id, phase";

// The runtime id is bound to the same value as the legacy id, and an empty parent becomes NULL.
// Conflicting rows are skipped instead of failing the transaction.
constexpr std::string_view kInsertMapping =
    "INSERT INTO agent_automation_mappings (workspace_id, agent_id, legacy_kind, legacy_id, "
    "runtime_kind, runtime_id, parent_workflow_id, migration_id) VALUES ($1::uuid, $2, $3, $4, "
    "$5, $6, NULLIF($7, ''), $8) ON CONFLICT DO NOTHING";

// Moves copying to draining and clears the pause message. The phase guard makes it match nothing
// when the row has already left copying.
constexpr std::string_view kStoreCopy =
    "UPDATE agent_automation_migrations SET phase = 'draining', runtime_snapshot = $3::jsonb, "
    "last_error = NULL, updated_at = now() WHERE workspace_id = $1::uuid AND agent_id = $2 "
    "AND phase = 'copying'";

// True while any queued or running run of the agent was started by a workflow or schedule,
// directly or through its retry chain. The recursion follows retry_of_run_id for at most 1000
// links. Example: a failed 'scheduled' run with a queued 'retry' run pointing at it yields chain
// rows (retry, depth 0) and (scheduled, depth 1), so the answer is true.
constexpr std::string_view kPendingLegacyRuns =
    "WITH RECURSIVE chain (id, trigger_kind, retry_of, depth) AS ("
    "SELECT r.id, r.trigger_kind, r.retry_of_run_id, 0 FROM agent_runs r "
    "WHERE r.workspace_id = $1::uuid AND r.agent_id = $2 AND r.status IN ('queued', 'running') "
    "UNION ALL SELECT p.id, p.trigger_kind, p.retry_of_run_id, c.depth + 1 FROM chain c "
    "JOIN agent_runs p ON p.workspace_id = $1::uuid AND p.agent_id = $2 AND p.id = c.retry_of "
    "WHERE c.depth < 1000) "
    "SELECT EXISTS (SELECT 1 FROM chain WHERE trigger_kind IN ('workflow', 'scheduled'))";

// Only touches updated_at, using clock_timestamp so the value is the real time of the call. This
// pushes a waiting agent to the back of kCandidates' order.
constexpr std::string_view kStillDraining =
    "UPDATE agent_automation_migrations SET updated_at = clock_timestamp() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND phase = 'draining'";

// Guarded on draining, so a repeated step cannot move a row back from a later phase.
constexpr std::string_view kStartActivating =
    "UPDATE agent_automation_migrations SET phase = 'activating', last_error = NULL, "
    "updated_at = now() WHERE workspace_id = $1::uuid AND agent_id = $2 AND phase = 'draining'";

// Not guarded on phase; its one caller, Activate, reaches it only after the runtime confirmed
// activation.
constexpr std::string_view kAutomationMigrationComplete =
    "UPDATE agent_automation_migrations SET phase = 'complete', completed_at = now(), "
    "updated_at = now(), last_error = NULL WHERE workspace_id = $1::uuid AND agent_id = $2";

// Runtime answers and stored checkpoints are decoded tolerating extra members and repeated ones,
// where the last repeat wins.
constexpr qor::json::DecodeOptions kLenient{.unknown_members = qor::json::UnknownMembers::kIgnore,
                                            .repeated_members =
                                                qor::json::RepeatedMembers::kLastWins};

// Errors for runtime answers that don't fit the checkpoint are reported as internal.
Error MigrationError(std::string text) { return Error(qor::ErrorKind::kInternal, std::move(text)); }

// One resource the runtime will run on behalf of a user. Copy checks kind plus resourceId against
// MigrationExpectedAuthors, and Drain registers the enabled entries.
struct ReceiptAuthorization {
  std::string kind;
  std::string resource_id;
  std::string definition_digest;
  std::string author_user_id;
  bool enabled = false;
};

// Member names match WriteJson below, so a receipt stored in the checkpoint decodes back
// unchanged.
void DecodeJson(qor::json::ObjectReader& o, ReceiptAuthorization& a) {
  o.Field("kind", a.kind);
  o.Field("resourceId", a.resource_id);
  o.Field("definitionDigest", a.definition_digest);
  o.Field("authorUserId", a.author_user_id);
  o.Field("enabled", a.enabled);
}

void WriteJson(qor::json::Writer& w, const ReceiptAuthorization& a) {
  w.BeginObject();
  w.Key("kind").String(a.kind);
  w.Key("resourceId").String(a.resource_id);
  w.Key("definitionDigest").String(a.definition_digest);
  w.Key("authorUserId").String(a.author_user_id);
  w.Key("enabled").Bool(a.enabled);
  w.EndObject();
}

// The runtime's answer to import and activate, read leniently.
struct MigrationReceipt {
  std::string migration_id;
  std::string digest;
  std::string phase;
  std::vector<ReceiptAuthorization> authorizations;
};

// Top-level keys are snake_case while the nested authorizations use camelCase. WriteJson uses the
// same names for the round trip through runtime_snapshot.
void DecodeJson(qor::json::ObjectReader& o, MigrationReceipt& r) {
  o.Field("migration_id", r.migration_id);
  o.Field("digest", r.digest);
  o.Field("phase", r.phase);
  o.Field("authorizations", r.authorizations);
}

void WriteJson(qor::json::Writer& w, const MigrationReceipt& r) {
  w.BeginObject();
  w.Key("migration_id").String(r.migration_id);
  w.Key("digest").String(r.digest);
  w.Key("phase").String(r.phase);
  w.Key("authorizations").BeginArray();
  for (const auto& a : r.authorizations) WriteJson(w, a);
  w.EndArray();
  w.EndObject();
}

// What the import sent and what the runtime answered, as the checkpoint stores it.
struct RuntimeState {
  // Kept as raw JSON because no later step reads the request's fields back; only the receipt is
  // used.
  qor::json::Raw request;
  MigrationReceipt receipt;
};

void DecodeJson(qor::json::ObjectReader& o, RuntimeState& s) {
  o.Field("request", s.request);
  o.Field("receipt", s.receipt);
}

// One agent's migration row as read or just created. id is the migration id shared with the
// runtime and source is the frozen legacy snapshot. runtime stays empty until the copy step stores
// it.
struct Checkpoint {
  std::string workspace_id;
  std::string agent_id;
  std::string id;
  std::string phase;
  LegacyAutomationSnapshot source;
  RuntimeState runtime;
};

// Builds the event for a phase change, keyed by migration id with the agent as scope. Callers pass
// version 1 for the start and 2 for completion, and the payload carries only the id and the phase.
EventInput MigrationEvent(const EventTemplate& t, const Checkpoint& cp, int64_t version,
                          std::string_view phase) {
  EventInput in = NewEventInput(t);
  in.scope_id = cp.agent_id;
  in.aggregate_id = cp.id;
  in.aggregate_version = version;
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("id").String(cp.id);
  w.Key("phase").String(phase);
  w.EndObject();
  in.payload = std::move(payload);
  return in;
}

// Reads the agent's legacy workflows and schedules inside the claiming transaction, so the
// snapshot and the new checkpoint row commit together. Any row that fails to scan aborts the whole
// snapshot.
Result<LegacyAutomationSnapshot> SnapshotLegacyAutomations(const Ctx& ctx, qor::pg::Tx& tx,
                                                           std::string_view workspace_id,
                                                           std::string_view agent_id) {
  LegacyAutomationSnapshot snap;
  auto workflows = tx.Query(ctx, kSnapshotWorkflows, {workspace_id, agent_id});
  if (!workflows) return Fail(Classify(workflows.error()), "snapshot legacy workflows");
  for (const qor::pg::Row& row : *workflows) {
    auto wf = ScanWorkflow(row);
    // Both values are read before either is checked, and the workflow error is reported first.
    auto deleted = row.Get<bool>(10);
    if (!wf) return Fail(wf.error());
    if (!deleted) return Fail(deleted.error());
    // Each entry keeps the workflow, its creator (empty when unknown) and whether it is deleted.
    snap.workflows.push_back({std::move(*wf), std::string(row.Text(9)), *deleted});
  }
  auto schedules = tx.Query(ctx, kSnapshotSchedules, {workspace_id, agent_id});
  if (!schedules) return Fail(Classify(schedules.error()), "snapshot legacy schedules");
  for (const qor::pg::Row& row : *schedules) {
    auto s = ScanSchedule(row);
    if (!s) return Fail(s.error());
    snap.schedules.push_back({std::move(*s), std::string(row.Text(12))});
  }
  return snap;
}

// Fills id, phase, source and runtime from kSelectCheckpoint's four columns. The workspace and
// agent ids are set by the caller.
Status DecodeCheckpoint(const qor::pg::Row& row, Checkpoint& cp) {
  cp.id = std::string(row.Text(0));
  cp.phase = std::string(row.Text(1));
  if (Status s = qor::json::Decode(row.Text(2), cp.source, kLenient); !s) {
    return Fail(s.error(), "decode automation migration source");
  }
  if (Status s = qor::json::Decode(row.Text(3), cp.runtime, kLenient); !s) {
    return Fail(s.error(), "decode automation migration runtime state");
  }
  return qor::Ok();
}

// The checkpoint of the agent, claimed with a fresh snapshot when it has none.
Result<Checkpoint> ClaimAutomationMigration(Postgres& db, const Ctx& ctx,
                                            std::string_view workspace_id,
                                            std::string_view agent_id) {
  Checkpoint cp;
  cp.workspace_id = std::string(workspace_id);
  cp.agent_id = std::string(agent_id);
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return Fail(tx.error());
  auto existing = tx->Query(ctx, kSelectCheckpoint, {workspace_id, agent_id});
  if (!existing) return Fail(Classify(existing.error()), "read automation migration");
  // An existing row is returned as is, whatever its phase, so the snapshot is taken only once per
  // agent.
  if (!existing->empty()) {
    if (Status s = DecodeCheckpoint(existing->front(), cp); !s) return Fail(s.error());
    return cp;
  }
  auto snap = SnapshotLegacyAutomations(ctx, *tx, workspace_id, agent_id);
  if (!snap) return Fail(snap.error());
  // Converts the snapshot once with a throwaway id before anything is written. A snapshot that
  // cannot be converted fails here and leaves no row or event, so the agent stays a candidate and
  // fails the same way on the next pass.
  if (auto trial = BuildAutomationImport("validate", *snap); !trial) return Fail(trial.error());
  auto row = tx->QueryRow(ctx, kInsertCheckpoint, {workspace_id, agent_id, EncodeRecord(*snap)});
  if (!row) return Fail(Classify(row.error()), "claim automation migration");
  cp.id = std::string(row->Text(0));
  cp.phase = std::string(row->Text(1));
  cp.source = std::move(*snap);
  // The started event is appended in the same transaction as the insert, so both commit or neither
  // does.
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           MigrationEvent(kAgentAutomationMigrationStarted, cp, 1, "copying"));
  if (!event) return Fail(event.error());
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "commit migration claim");
  return cp;
}

// The import with the definitions and schedules of authors who may no longer write the agent
// disabled (they are still sent).
Result<RuntimeAutomationImport> PrepareAutomationMigration(Service& service, const Ctx& ctx,
                                                           const Checkpoint& cp) {
  // Built with the checkpoint's migration id, which CallAutomationMigration later expects the
  // runtime to echo back.
  auto request = BuildAutomationImport(cp.id, cp.source);
  if (!request) return Fail(request.error());
  // Caches one authorization check per author for the whole request, so a user who created many
  // definitions and schedules is checked once.
  std::map<std::string, bool, std::less<>> eligible;
  auto may_write = [&](const std::string& author) -> Result<bool> {
    // An unknown creator counts as not allowed to write, so its item is sent disabled.
    if (author.empty()) return false;
    if (auto it = eligible.find(author); it != eligible.end()) return it->second;
    Status s = service.Authorize(ctx, UserPrincipal(author), kActionAgentWrite,
                                 AgentSessionScope(cp.workspace_id, cp.agent_id));
    // Forbidden and not-found mean the author lost access and only disable the item. Any other
    // failure aborts the copy, so the step is retried on a later pass.
    if (!s && !s.error().Is(domain::ErrForbidden) && !s.error().Is(domain::ErrNotFound)) {
      return Fail(s.error());
    }
    return eligible[author] = bool(s);
  };
  for (RuntimeAutomationDefinition& d : request->definitions) {
    auto ok = may_write(d.author_user_id);
    if (!ok) return Fail(ok.error());
    // Example: a workflow created by a user demoted to member is sent with enabled false but still
    // carries that user as author_user_id.
    if (!*ok) d.enabled = false;
    for (RuntimeAutomationSchedule& s : d.schedules) {
      auto schedule_ok = may_write(s.author_user_id);
      if (!schedule_ok) return Fail(schedule_ok.error());
      if (!*schedule_ok) s.enabled = false;
      // The schedule's flag is also written into the graph node whose id equals the schedule's
      // node_id, adding config.enabled when it is missing. Nodes without a string id or an object
      // config are left alone, as is a graph without a nodes array.
      qor::json::Value* nodes = d.graph ? d.graph->Find("nodes") : nullptr;
      if (nodes == nullptr || !nodes->is_array()) continue;
      for (qor::json::Value& node : nodes->elements()) {
        const qor::json::Value* id = node.Find("id");
        qor::json::Value* config = node.Find("config");
        if (id == nullptr || !id->is_string() || id->string_value() != s.node_id ||
            config == nullptr || !config->is_object()) {
          continue;
        }
        if (qor::json::Value* enabled = config->Find("enabled")) {
          *enabled = qor::json::Value::Bool(s.enabled);
        } else {
          config->Add("enabled", qor::json::Value::Bool(s.enabled));
        }
      }
    }
  }
  return request;
}

// Posts to /api/qor/automations/<operation> and accepts only a 200 answer. Its receipt must name
// this checkpoint's migration id and carry a digest that MatchAutomationDigest accepts. Example: a
// 201 from import fails with "automation migration import returned HTTP 201".
Result<MigrationReceipt> CallAutomationMigration(const Ctx& ctx,
                                                 AutomationMigrationRuntime& runtime,
                                                 std::string_view operation, std::string body,
                                                 const Checkpoint& cp) {
  auto answer = runtime.Call(ctx, cp.workspace_id, cp.agent_id, "POST",
                             StrCat("/api/qor/automations/", operation), body);
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) {
    return Fail(MigrationError(
        StrCat("automation migration ", operation, " returned HTTP ", answer->status)));
  }
  MigrationReceipt receipt;
  if (Status s = qor::json::Decode(answer->body, receipt, kLenient); !s) {
    return Fail(s.error(), StrCat("decode automation migration ", operation, " receipt"));
  }
  if (receipt.migration_id != cp.id || !MatchAutomationDigest(receipt.digest)) {
    return Fail(MigrationError("runtime migration identity mismatch"));
  }
  return receipt;
}

// Authorization key (kind + ":" + id) -> author of every definition and attached schedule.
std::map<std::string, std::string> MigrationExpectedAuthors(const RuntimeAutomationImport& in) {
  // Example: a definition of kind workflow with id w1 and schedules on two nodes gives three keys:
  // "workflow:w1" and two "workflow:" keys built by ScheduleAuthorizationReference. A repeated key
  // keeps the last author written.
  std::map<std::string, std::string> out;
  for (const auto& d : in.definitions) {
    out[StrCat(d.kind, ":", d.id)] = d.author_user_id;
    for (const auto& s : d.schedules) {
      out[StrCat("workflow:", ScheduleAuthorizationReference(d.id, s.node_id))] =
          s.author_user_id;
    }
  }
  return out;
}

// Records the legacy-to-runtime mapping for each definition and attached schedule, stores the
// request and receipt as runtime_snapshot and moves to draining, all in one transaction. A failure
// leaves the checkpoint in copying with no mappings.
Status StoreAutomationMigrationCopy(Postgres& db, const Ctx& ctx, const Checkpoint& cp,
                                    const RuntimeAutomationImport& request,
                                    const MigrationReceipt& receipt) {
  auto tx = db.BeginEventMutation(ctx, cp.workspace_id);
  if (!tx) return Fail(tx.error());
  auto map = [&](std::string_view legacy_kind, std::string_view id, std::string_view runtime_kind,
                 std::string_view parent) -> Status {
    auto n = tx->Exec(ctx, kInsertMapping,
                      {cp.workspace_id, cp.agent_id, legacy_kind, id, runtime_kind, id, parent,
                       cp.id});
    if (!n) return Fail(Classify(n.error()), "store automation mapping");
    return qor::Ok();
  };
  for (const auto& d : request.definitions) {
    // A definition of kind scheduled_task is recorded with legacy kind schedule, and every other
    // kind as workflow.
    const std::string_view legacy = d.kind == "scheduled_task" ? "schedule" : "workflow";
    if (Status s = map(legacy, d.id, d.kind, ""); !s) return s;
    for (const auto& sc : d.schedules) {
      // Schedules attached to a definition map to workflow_schedule with that definition as
      // parent.
      if (Status s = map("schedule", sc.id, "workflow_schedule", d.id); !s) return s;
    }
  }
  // Written with the member names that RuntimeState decodes.
  std::string state;
  qor::json::Writer w(state);
  w.BeginObject();
  w.Key("request");
  WriteJson(w, request);
  w.Key("receipt");
  WriteJson(w, receipt);
  w.EndObject();
  auto n = tx->Exec(ctx, kStoreCopy, {cp.workspace_id, cp.agent_id, state});
  if (!n) return Fail(Classify(n.error()), "store automation migration copy");
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "commit migration copy");
  return qor::Ok();
}

Status CompleteAutomationMigration(Postgres& db, const Ctx& ctx, const Checkpoint& cp) {
  auto tx = db.BeginEventMutation(ctx, cp.workspace_id);
  if (!tx) return Fail(tx.error());
  auto n = tx->Exec(ctx, kAutomationMigrationComplete, {cp.workspace_id, cp.agent_id});
  if (!n) return Fail(Classify(n.error()), "complete automation migration");
  auto event = AppendEvent(ctx, *tx, cp.workspace_id,
                           MigrationEvent(kAgentAutomationMigrationCompleted, cp, 2, "complete"));
  if (!event) return Fail(event.error());
  if (Status s = tx->Commit(ctx); !s) {
    return Fail(Classify(s.error()), "commit automation migration completion");
  }
  return qor::Ok();
}

// Handles the copying step. It sends the prepared import, requires phase copied and an
// authorization list that matches the request one for one, then stores the copy. Any failure
// leaves the checkpoint in copying, and the next pass resends the same migration id.
Status Copy(Service& service, const Ctx& ctx, AutomationMigrationRuntime& runtime,
            const Checkpoint& cp) {
  auto request = PrepareAutomationMigration(service, ctx, cp);
  if (!request) return Fail(request.error());
  auto receipt = CallAutomationMigration(ctx, runtime, "import", EncodeRecord(*request), cp);
  if (!receipt) return Fail(receipt.error());
  if (receipt->phase != "copied") {
    return Fail(MigrationError("unexpected runtime migration phase before checkpoint"));
  }
  std::map<std::string, std::string> expected = MigrationExpectedAuthors(*request);
  // Each reported authorization must name a key from the request with the same author and a
  // well-formed digest. The matched key is erased, so a duplicate entry fails as a mismatch on its
  // second occurrence.
  for (const ReceiptAuthorization& a : receipt->authorizations) {
    auto it = expected.find(StrCat(a.kind, ":", a.resource_id));
    if (it == expected.end() || it->second != a.author_user_id ||
        !MatchAutomationDigest(a.definition_digest)) {
      return Fail(MigrationError("migration authorization does not match the original creator"));
    }
    expected.erase(it);
  }
  // Keys left over are items the runtime didn't report, such as a schedule trigger missing from
  // the receipt.
  if (!expected.empty()) return Fail(MigrationError("migration authorization inventory incomplete"));
  return StoreAutomationMigrationCopy(service.repository(), ctx, cp, *request, *receipt);
}

// Handles the activating step by asking the runtime to activate the digest stored by the copy
// step. The runtime must answer active with that same digest. On a mismatch the phase stays
// activating and the next pass calls this again.
Status Activate(Postgres& db, const Ctx& ctx, AutomationMigrationRuntime& runtime,
                const Checkpoint& cp) {
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("digest").String(cp.runtime.receipt.digest);
  w.Key("migration_id").String(cp.id);
  w.EndObject();
  auto receipt = CallAutomationMigration(ctx, runtime, "activate", std::move(body), cp);
  if (!receipt) return Fail(receipt.error());
  if (receipt->phase != "active" || receipt->digest != cp.runtime.receipt.digest) {
    return Fail(MigrationError("migration activation revision mismatch"));
  }
  return CompleteAutomationMigration(db, ctx, cp);
}

// Handles the draining step. While legacy workflow or scheduled runs are pending, it only
// refreshes updated_at and succeeds, so waiting is no error and last_error is left as it was. Once
// none are pending, it registers each enabled authorization from the stored receipt, moves to
// activating and activates in the same step.
Status Drain(Service& service, const Ctx& ctx, AutomationMigrationRuntime& runtime,
             Checkpoint& cp) {
  // These queries run on the pool outside any transaction.
  qor::pg::Pool& pool = service.repository().pool();
  auto pending = pool.QueryRow(ctx, kPendingLegacyRuns, {cp.workspace_id, cp.agent_id});
  if (!pending) return Fail(Classify(pending.error()), "pending legacy runs");
  auto busy = pending->Get<bool>(0);
  if (!busy) return Fail(busy.error());
  if (*busy) {
    auto n = pool.Exec(ctx, kStillDraining, {cp.workspace_id, cp.agent_id});
    if (!n) return Fail(Classify(n.error()), "keep automation migration draining");
    return qor::Ok();
  }
  for (const ReceiptAuthorization& a : cp.runtime.receipt.authorizations) {
    // Disabled items, such as those of authors who lost write access, get no authorization.
    if (!a.enabled) continue;
    AutomationAuthorization record;
    record.workspace_id = cp.workspace_id;
    record.agent_id = cp.agent_id;
    record.kind = a.kind;
    record.resource_id = a.resource_id;
    record.definition_digest = a.definition_digest;
    record.user_id = a.author_user_id;
    if (auto r = service.RegisterAutomationAuthorization(ctx, record); !r) return Fail(r.error());
  }
  // Registrations happen before this update, so a failure between the two repeats the
  // registrations on the next pass, which still finds draining.
  auto n = pool.Exec(ctx, kStartActivating, {cp.workspace_id, cp.agent_id});
  if (!n) return Fail(Classify(n.error()), "activate automation migration");
  cp.phase = "activating";
  return Activate(service.repository(), ctx, runtime, cp);
}

// Result of one agent's step; claimed decides whether the step counts against the pass's limit.
struct StepOutcome {
  Status status;
  bool claimed = false;  // the agent got past its claim (or another process holds it)
};

// Runs one step for one agent under a session advisory lock on its own pooled connection. When
// another session holds the lock, the agent is skipped successfully but still counts as claimed. A
// failure before or during the claim reports claimed false, so agents whose claims fail don't use
// up the pass's limit.
StepOutcome AdvanceStep(Service& service, const Ctx& ctx, AutomationMigrationRuntime& runtime,
                        std::string_view workspace_id, std::string_view agent_id) {
  auto conn = service.repository().pool().Acquire(ctx);
  if (!conn) return {Fail(conn.error(), "automation migration lock"), false};
  // The key is built from workspace and agent, the same string LockHeldElsewhereSkipsTheAgent
  // locks by hand.
  const std::string key = StrCat("automation-migration:", workspace_id, ":", agent_id);
  auto locked = conn->TryAdvisoryLock(ctx, key);
  if (!locked) return {Fail(locked.error(), "automation migration lock"), false};
  if (!*locked) return {qor::Ok(), true};
  // The lock outlives a cancelled step: release it under a deadline of its own. Giving the
  // connection back unlocks everything once more, and closes it when that fails.
  struct Unlock {
    qor::pg::Conn& conn;
    const std::string& key;
    // Declared only after the lock was taken, so it unlocks only a lock this step holds. It runs
    // on every return path, after the phase step has finished.
    ~Unlock() {
      (void)conn.AdvisoryUnlock(qor::Ctx::Background().WithTimeout(kUnlockDeadline), key);
      conn.Release();
    }
  } unlock{*conn, key};

  // A freshly claimed row continues into its first phase within this same step.
  auto cp = ClaimAutomationMigration(service.repository(), ctx, workspace_id, agent_id);
  if (!cp) return {Fail(cp.error()), false};
  // Dispatches on the phase; complete, or any other value, is a successful no-op.
  if (cp->phase == "copying") return {Copy(service, ctx, runtime, *cp), true};
  if (cp->phase == "draining") return {Drain(service, ctx, runtime, *cp), true};
  if (cp->phase == "activating") return {Activate(service.repository(), ctx, runtime, *cp), true};
  return {qor::Ok(), true};
}

}  // namespace

// Passes any HTTP status through as data; only the proxy's own errors become failures.
qor::Result<AutomationRuntimeAnswer> ProxyAutomationRuntime::Call(
    const qor::Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view method, std::string_view path, std::string_view body) {
  auto answer = proxy_.Call(ctx, workspace_id, agent_id, method, path, body);
  if (!answer) return Fail(answer.error());
  return AutomationRuntimeAnswer{answer->status, std::move(answer->body)};
}

// Runs one step for one agent with the caller's context and no step deadline; the claimed flag is
// dropped.
Status Service::AdvanceAutomationMigration(const Ctx& ctx, AutomationMigrationRuntime& runtime,
                                           std::string_view workspace_id,
                                           std::string_view agent_id) {
  return AdvanceStep(*this, ctx, runtime, workspace_id, agent_id).status;
}

// Makes one pass over up to kMaxCandidates agents, advancing at most limit of them.
Status Service::MigrateLegacyAutomations(const Ctx& ctx, AutomationMigrationRuntime* runtime,
                                         int limit) {
  // limit must lie in 1..100, the most candidates one query returns.
  if (runtime == nullptr || limit < 1 || limit > 100) {
    return Fail(qor::ErrorKind::kInvalidArgument,
                "invalid automation migration worker configuration");
  }
  // Candidates are read once before any step runs; agents that become eligible during the pass
  // wait for the next pass.
  auto rows = repository_->pool().Query(ctx, kCandidates, {kMaxCandidates});
  if (!rows) return Fail(Classify(rows.error()), "select automation migrations");
  std::vector<Error> errors;
  int advanced = 0;
  for (const qor::pg::Row& row : *rows) {
    // Only claimed steps count. With limit 10, a pass that meets ten agents whose claims fail
    // still reaches an eleventh.
    if (advanced == limit) break;
    const std::string workspace_id(row.Text(0));
    const std::string agent_id(row.Text(1));
    // Each step gets its own 30-second timeout derived from the pass's context.
    StepOutcome step = AdvanceStep(*this, ctx.WithTimeout(kStepDeadline), *runtime, workspace_id,
                                   agent_id);
    if (step.claimed) ++advanced;
    if (step.status) continue;
    // Errors are collected so one failing agent doesn't stop the others, and each is prefixed
    // "agent <id> automation transfer". The pause mark is then written with the pass's context,
    // and a failure of that write is ignored.
    errors.push_back(qor::Wrap(step.status.error(),
                               StrCat("agent ", agent_id, " automation transfer")));
    (void)repository_->pool().Exec(ctx, kMarkPaused,
                                   {workspace_id, agent_id, kAutomationTransferPaused});
  }
  // All failures are returned joined, one per failed agent.
  if (errors.empty()) return qor::Ok();
  return Fail(qor::Join(std::move(errors)));
}

}  // namespace keelhouse::collaboration
