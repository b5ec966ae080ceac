/*
 * Implements the agent runtime store on PostgreSQL. Reads build one intent query from agents
 * joined with their workspace, the workspace runtime row and an optional adoption rollout row.
 * Each row is scanned into an Intent, and an adopting agent whose rollout row names a different
 * runtime is refused. Ordinary mutations go through Mutate: one serializable transaction locks the
 * rollout row and then the agent row, runs the statement and commits, and the intent is then read
 * back. Observations are fenced by the agent's version and the rollout's operation generation, and
 * each attempt reruns the whole transaction. The autoscale decision stores a candidate tier with
 * its start time and applies it only after a hold.
 */
#include "services/keelhouse/internal/agentruntimeplane/postgres.hpp"

#include <optional>
#include <string>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/token.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/retry.hpp"
#include "services/keelhouse/internal/agentruntimeplane/internal/sql.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentruntimeplane {

using qor::Fail;
using qor::pg::Param;
using qor::pg::Row;
using qor::pg::Tx;

namespace internal {

// Accepts UUID text in either letter case. Callers answer not found before any query, so a
// malformed id never reaches a $n::uuid cast, which PostgreSQL would reject with a syntax error
// instead of returning no row.
bool ValidWorkspaceId(std::string_view id) {
  return qor::crypto::IsUuidText(id, {.letter_case = qor::crypto::UuidRule::Case::kEither});
}

Error Conflict() { return Error(domain::ErrConflict); }
Error NotFound() { return Error(domain::ErrNotFound); }

// Column order here is the contract for ScanIntent (0 to 16) and ScanRetained (17 to 20). With
// kEffective, $1 is the local workspace lifecycle flag: when it is true and the workspace runtime
// row is 'Stopped', the agent reads 'Stopped' whatever its own column holds. With the other
// choice, $1 is not referenced. COALESCE turns a missing rollout row into generation 0 and empty
// names.
std::string IntentSelect(DesiredColumn desired, Deleted deleted) {
  const char* desired_expr =
      desired == DesiredColumn::kEffective
          ? "CASE WHEN $1::boolean AND r.desired_state = 'Stopped' THEN 'Stopped' "
            "ELSE a.runtime_desired_state END"
          : "a.runtime_desired_state";
  // Deleted::kYes drops the live-workspace filter so agents of deleted workspaces stay listed, and
  // adds the deletion time, a recovery deadline 720 hours (30 days) after it, and the stored
  // volume identity.
  return qor::StrCat(
      "SELECT a.workspace_id::text, a.id, r.environment, ", desired_expr,
      ", a.runtime_storage_gib, a.runtime_resources::text, a.runtime_generation, a.version, "
      "COALESCE(p.operation_generation, 0), r.generation, a.status, a.migration_mode, "
      "a.legacy_runtime_name, p.legacy_runtime_name, COALESCE(p.legacy_pvc_name, ''), "
      "COALESCE(p.expected_pvc_uid, ''), a.updated_at",
      deleted == Deleted::kYes ? ", a.deleted_at, a.deleted_at + interval '720 hours', "
                                 "a.memory_vault_ref, a.pvc_uid"
                               : "",
      " FROM agents a JOIN workspaces w ON w.id = a.workspace_id",
      deleted == Deleted::kYes ? "" : " AND w.deleted_at IS NULL",
      " JOIN workspace_runtimes r ON r.workspace_id = a.workspace_id "
      "LEFT JOIN collaboration_pivot_rollouts p "
      "ON p.workspace_id = a.workspace_id AND p.default_agent_id = a.id WHERE a.deleted_at IS ",
      deleted == Deleted::kYes ? "NOT NULL" : "NULL");
}

// The reads run inside an immediately invoked lambda so the first failing Read or the adoption
// check can return a Status, which is then turned into the Result error.
Result<Intent> ScanIntent(const Row& row) {
  Intent v;
  auto s = [&]() -> qor::Status {
    // runtime_storage_gib is read as a 32-bit integer and widened into the intent field
    // afterwards.
    std::int32_t storage = 0;
    // The LEFT JOIN gives NULL for p.legacy_runtime_name when no rollout row exists, so this is
    // optional and an absent row can be told apart from an empty name.
    std::optional<std::string> rollout_runtime_name;
    for (qor::Status st :
         {Read(row, 0, v.workspace_id), Read(row, 1, v.agent_id), Read(row, 2, v.environment),
          Read(row, 3, v.desired_state), Read(row, 4, storage), Read(row, 5, v.resources.text),
          Read(row, 6, v.token_generation), Read(row, 7, v.control_generation),
          Read(row, 8, v.migration_fence), Read(row, 9, v.legacy_generation),
          Read(row, 10, v.agent_status), Read(row, 11, v.migration_mode),
          Read(row, 12, v.legacy_runtime_name), Read(row, 13, rollout_runtime_name),
          Read(row, 14, v.legacy_pvc_name), Read(row, 15, v.legacy_pvc_uid),
          Read(row, 16, v.updated_at)}) {
      if (!st) return st;
    }
    v.storage_gib = storage;
    // An adopting agent must name the runtime its rollout row adopts.
    if (v.migration_mode == kMigrationAdoptLegacyDefault &&
        (v.legacy_runtime_name.empty() || !rollout_runtime_name ||
         *rollout_runtime_name != v.legacy_runtime_name)) {
      return Fail(Conflict());
    }
    return qor::Ok();
  }();
  if (!s) return Fail(s.error());
  return v;
}

// Reads the intent columns first, so a retained row is refused under the same adoption rule, then
// reads columns 17 to 20, which exist only in the Deleted::kYes query.
Result<RetainedIntent> ScanRetained(const Row& row) {
  auto intent = ScanIntent(row);
  if (!intent) return Fail(intent.error());
  RetainedIntent v;
  v.intent = std::move(*intent);
  for (qor::Status st : {Read(row, 17, v.deleted_at), Read(row, 18, v.recovery_until),
                         Read(row, 19, v.memory_vault_ref), Read(row, 20, v.pvc_uid)}) {
    if (!st) return Fail(st.error());
  }
  return v;
}

}  // namespace internal

using internal::Conflict;
using internal::NotFound;
using internal::Read;
using internal::ValidWorkspaceId;

namespace {

// Only live workspaces that also have a runtime row are listed, in workspace id order.
constexpr std::string_view kListTenants =
    "SELECT w.id::text, r.environment FROM workspaces w "
    "JOIN workspace_runtimes r ON r.workspace_id = w.id WHERE w.deleted_at IS NULL ORDER BY w.id";

// Selected with Query rather than QueryRow because the rollout row may be absent. FOR UPDATE makes
// it the first lock of every mutation.
constexpr std::string_view kGuardRollout =
    "SELECT operation, phase FROM collaboration_pivot_rollouts "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 FOR UPDATE";
// FOR UPDATE OF a locks only the agent row, not the joined workspace. A missing agent, a deleted
// agent or a deleted workspace gives no row.
constexpr std::string_view kGuardAgent =
    "SELECT a.migration_mode FROM agents a JOIN workspaces w ON w.id = a.workspace_id "
    "AND w.deleted_at IS NULL WHERE a.workspace_id = $1::uuid AND a.id = $2 "
    "AND a.deleted_at IS NULL FOR UPDATE OF a";

// The last condition makes a repeat of the current state change nothing: no version bump and no
// status change. A stopped agent moved to Running is marked provisioning.
constexpr std::string_view kSetDesiredState =
    "UPDATE agents SET runtime_desired_state = $3::text, "
    "status = CASE WHEN $3::text = 'Running' AND status = 'stopped' THEN 'provisioning' "
    "ELSE status END, version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL "
    "AND runtime_desired_state <> $3::text";
constexpr std::string_view kSelectStorage =
    "SELECT runtime_storage_gib FROM agents WHERE workspace_id = $1::uuid AND id = $2";
constexpr std::string_view kExpandStorage =
    "UPDATE agents SET runtime_storage_gib = $3, version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2";
// A manual resources change turns autoscaling off and drops any pending candidate, so the
// autoscaler cannot later overwrite it. A Running agent goes back to provisioning.
constexpr std::string_view kUpdateResources =
    "UPDATE agents SET runtime_resources = $3::jsonb, runtime_autoscale_enabled = false, "
    "runtime_autoscale_candidate_tier = NULL, runtime_autoscale_candidate_since = NULL, "
    "status = CASE WHEN runtime_desired_state = 'Running' THEN 'provisioning' ELSE status END, "
    "version = version + 1 WHERE workspace_id = $1::uuid AND id = $2";
// Bumping runtime_generation changes the intent's token generation, and the agent is put back to
// provisioning.
constexpr std::string_view kRotateToken =
    "UPDATE agents SET runtime_generation = runtime_generation + 1, status = 'provisioning', "
    "version = version + 1 WHERE workspace_id = $1::uuid AND id = $2";

// Locked before the agent row in ObserveOnce, the same order LockOrdinaryAgentMutation uses.
constexpr std::string_view kObserveRollout =
    "SELECT operation_generation, operation, phase, legacy_runtime_name, legacy_pvc_name, "
    "expected_pvc_uid, observed_pvc_uid, rollback_ready FROM collaboration_pivot_rollouts "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 FOR UPDATE";
constexpr std::string_view kObserveAgent =
    "SELECT version, runtime_generation, status, memory_vault_ref, pvc_uid FROM agents "
    "WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL FOR UPDATE";
// The volume identity is filled once and never replaced.
constexpr std::string_view kObserveUpdate =
    "UPDATE agents SET status = $3, "
    "memory_vault_ref = CASE WHEN memory_vault_ref = '' AND $4::text <> '' THEN $4::text "
    "ELSE memory_vault_ref END, "
    "pvc_uid = CASE WHEN pvc_uid = '' AND $5::text <> '' THEN $5::text ELSE pvc_uid END, "
    "updated_at = now() "
    "WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL AND version = $6 "
    "AND ($4::text = '' OR memory_vault_ref = '' OR memory_vault_ref = $4::text) "
    "AND ($5::text = '' OR pvc_uid = '' OR pvc_uid = $5::text)";
// Rechecks in SQL what ObserveOnce checked in memory: same legacy runtime and volume name, an
// expected uid that is unset or unchanged, an observed uid that is empty or equal to the expected
// one, and the same operation generation. A lost race therefore changes zero rows.
constexpr std::string_view kObserveRolloutUpdate =
    "UPDATE collaboration_pivot_rollouts SET expected_pvc_uid = $3::text, "
    "observed_pvc_uid = $4::text, phase = $5, rollback_ready = $6 "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 AND legacy_runtime_name = $7 "
    "AND legacy_pvc_name = $8 AND (expected_pvc_uid = '' OR expected_pvc_uid = $3::text) "
    "AND ($4::text = '' OR $4::text = $3::text) AND operation_generation = $9";

// Five counts for one agent: unarchived sessions, enabled workflows, enabled schedules, runs
// created in the last 24 hours by the database clock, and runs queued or running.
constexpr std::string_view kDemand =
    "SELECT "
    "(SELECT count(*) FROM agent_sessions WHERE workspace_id = $1::uuid AND agent_id = $2 "
    "AND archived_at IS NULL), "
    "(SELECT count(*) FROM agent_workflows WHERE workspace_id = $1::uuid AND agent_id = $2 "
    "AND enabled AND deleted_at IS NULL), "
    "(SELECT count(*) FROM agent_schedules WHERE workspace_id = $1::uuid AND agent_id = $2 "
    "AND enabled AND deleted_at IS NULL), "
    "(SELECT count(*) FROM agent_runs WHERE workspace_id = $1::uuid AND agent_id = $2 "
    "AND created_at >= now() - interval '24 hours'), "
    "(SELECT count(*) FROM agent_runs WHERE workspace_id = $1::uuid AND agent_id = $2 "
    "AND status IN ('queued', 'running'))";

// Locks the agent row so the candidate fields read here cannot change before this transaction
// writes them.
constexpr std::string_view kAutoscaleState =
    "SELECT runtime_resources::text, runtime_autoscale_enabled, runtime_autoscale_candidate_tier, "
    "runtime_autoscale_candidate_since, runtime_autoscale_last_change_at, runtime_desired_state "
    "FROM agents WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL FOR UPDATE";
constexpr std::string_view kClearCandidate =
    "UPDATE agents SET runtime_autoscale_candidate_tier = NULL, "
    "runtime_autoscale_candidate_since = NULL WHERE workspace_id = $1::uuid AND id = $2";
constexpr std::string_view kStoreCandidate =
    "UPDATE agents SET runtime_autoscale_candidate_tier = $3, "
    "runtime_autoscale_candidate_since = $4 WHERE workspace_id = $1::uuid AND id = $2";
// The autoscale_enabled condition means a concurrent manual resources update, which clears that
// flag, turns this into a zero-row update.
constexpr std::string_view kApplyTier =
    "UPDATE agents SET runtime_resources = $3::jsonb, runtime_autoscale_candidate_tier = NULL, "
    "runtime_autoscale_candidate_since = NULL, runtime_autoscale_last_change_at = $4, "
    "status = 'provisioning', version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2 AND runtime_autoscale_enabled";

// A higher tier must stay the candidate for 5 minutes and a lower one for 24 hours, and any two
// applied changes must be at least 30 minutes apart.
constexpr qor::Nanos kHoldUp = std::chrono::minutes(5);
constexpr qor::Nanos kHoldDown = std::chrono::hours(24);
constexpr qor::Nanos kChangeSpacing = std::chrono::minutes(30);

// Observe makes at most 3 transaction attempts, with the retry helper's backoff starting at 25 ms.
constexpr qor::Nanos kObserveBackoff = std::chrono::milliseconds(25);
constexpr int kObserveAttempts = 3;

// The agent status an observed phase stands for; nullopt for a phase outside the table.
std::optional<std::string> StatusOfPhase(std::string_view phase) {
  // An empty phase is treated like a start-up phase and maps to provisioning. Any phase not listed
  // makes Observe fail with conflict before a transaction opens.
  if (phase == "ready" || phase == "stopped" || phase == "degraded") return std::string(phase);
  if (phase == "starting" || phase == "provisioning" || phase == "pending_capacity" ||
      phase.empty()) {
    return std::string("provisioning");
  }
  if (phase == "pending_deletion") return std::string("deleting");
  return std::nullopt;
}

}  // namespace

// Maps a lost serializable race (40001) or a deadlock (40P01) to the same domain conflict as a
// constraint violation, so callers see one error kind for all of them.
Error RuntimeClassify(Error err) {
  if (err.Is(qor::pg::ErrNoRows)) return NotFound();
  std::string_view code = qor::pg::SqlState(err);
  if (code == qor::pg::kCheckViolation || code == qor::pg::kForeignKeyViolation ||
      code == qor::pg::kSerializationFailure || code == qor::pg::kDeadlockDetected) {
    return Conflict();
  }
  return err;
}

Result<std::unique_ptr<Postgres>> NewPostgres(qor::pg::Pool* pool) {
  if (pool == nullptr) return Fail(qor::ErrorKind::kInternal, "agent runtime database is required");
  return std::make_unique<Postgres>(*pool);
}

// When fn fails, the function returns before Commit, so none of fn's writes are committed. Begin,
// fn and Commit errors all pass through RuntimeClassify.
Status Postgres::InTx(const Ctx& ctx, const std::function<Status(Tx&)>& fn) {
  auto tx = pool_.Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(RuntimeClassify(tx.error()));
  if (Status s = fn(*tx); !s) return Fail(RuntimeClassify(s.error()));
  if (Status s = tx->Commit(ctx); !s) return Fail(RuntimeClassify(s.error()));
  return qor::Ok();
}

// The rollout row is read first and the agent row second, the same order ObserveOnce uses. For an
// adopting agent, the rollout's operation must be "idle", and its phase must be neither "pending"
// nor "blocked".
Status LockOrdinaryAgentMutation(const Ctx& ctx, Tx& tx, std::string_view workspace_id,
                                 std::string_view agent_id) {
  auto rollout = tx.Query(ctx, kGuardRollout, {workspace_id, agent_id});
  if (!rollout) return Fail(RuntimeClassify(rollout.error()));
  // QueryRow reports no rows for a missing agent, and RuntimeClassify turns that into not found.
  auto agent = tx.QueryRow(ctx, kGuardAgent, {workspace_id, agent_id});
  if (!agent) return Fail(RuntimeClassify(agent.error()));
  std::string mode;
  if (Status s = Read(*agent, 0, mode); !s) return s;
  if (mode != kMigrationAdoptLegacyDefault) {
    // An ordinary agent must have no rollout row. Its presence means an adoption is set up, and
    // ordinary changes are refused.
    if (!rollout->empty()) return Fail(Conflict());
    return qor::Ok();
  }
  if (rollout->empty()) return Fail(Conflict());
  std::string operation;
  std::string phase;
  if (Status s = Read(rollout->front(), 0, operation); !s) return s;
  if (Status s = Read(rollout->front(), 1, phase); !s) return s;
  if (operation != "idle" || phase == "pending" || phase == "blocked") return Fail(Conflict());
  return qor::Ok();
}

// The intent returned is read after commit in a separate query, so it reflects this change and
// anything committed after it.
Result<Intent> Postgres::Mutate(const Ctx& ctx, std::string_view workspace_id,
                                std::string_view agent_id, const std::function<Status(Tx&)>& fn) {
  if (!ValidWorkspaceId(workspace_id)) return Fail(NotFound());
  Status s = InTx(ctx, [&](Tx& tx) -> Status {
    if (Status g = LockOrdinaryAgentMutation(ctx, tx, workspace_id, agent_id); !g) return g;
    return fn(tx);
  });
  if (!s) return Fail(s.error());
  return GetIntent(ctx, workspace_id, agent_id);
}

Result<std::vector<TenantIntent>> Postgres::ListTenantIntents(const Ctx& ctx) {
  auto rows = pool_.Query(ctx, kListTenants);
  if (!rows) return Fail(RuntimeClassify(rows.error()));
  return internal::ScanAll<TenantIntent>(*rows, [](const Row& row) -> Result<TenantIntent> {
    TenantIntent t;
    if (Status s = Read(row, 0, t.workspace_id); !s) return Fail(s.error());
    if (Status s = Read(row, 1, t.environment); !s) return Fail(s.error());
    return t;
  });
}

Result<Intent> Postgres::GetIntent(const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view agent_id) {
  if (!ValidWorkspaceId(workspace_id)) return Fail(NotFound());
  // Built once and reused. Parameters: $1 is the lifecycle flag, then workspace id and agent id. A
  // missing or deleted agent, a deleted workspace or a missing runtime row gives no row, which
  // becomes not found.
  static const std::string sql = qor::StrCat(
      internal::IntentSelect(internal::DesiredColumn::kEffective, internal::Deleted::kNo),
      " AND a.workspace_id = $2::uuid AND a.id = $3");
  auto row = pool_.QueryRow(ctx, sql, {local_workspace_lifecycle_, workspace_id, agent_id});
  if (!row) return Fail(RuntimeClassify(row.error()));
  return internal::ScanIntent(*row);
}

namespace {

Result<std::vector<Intent>> ScanIntents(Result<qor::pg::Rows> rows) {
  if (!rows) return Fail(RuntimeClassify(rows.error()));
  return internal::ScanAll<Intent>(*rows, internal::ScanIntent);
}

}  // namespace

Result<std::vector<Intent>> Postgres::ListIntents(const Ctx& ctx) {
  // Ordered by last update and then ids, so rows with equal timestamps still come back in a stable
  // order.
  static const std::string sql = qor::StrCat(
      internal::IntentSelect(internal::DesiredColumn::kEffective, internal::Deleted::kNo),
      " ORDER BY a.updated_at, a.workspace_id, a.id");
  return ScanIntents(pool_.Query(ctx, sql, {local_workspace_lifecycle_}));
}

Result<std::vector<Intent>> Postgres::ListAutoscaleIntents(const Ctx& ctx) {
  // Excludes adopting agents and filters on the agent's own desired state, not the effective one
  // computed from the workspace.
  static const std::string sql = qor::StrCat(
      internal::IntentSelect(internal::DesiredColumn::kEffective, internal::Deleted::kNo),
      " AND a.runtime_autoscale_enabled AND a.status = 'ready' "
      "AND a.runtime_desired_state = 'Running' AND a.migration_mode <> 'AdoptLegacyDefault' "
      "ORDER BY a.updated_at, a.workspace_id, a.id");
  return ScanIntents(pool_.Query(ctx, sql, {local_workspace_lifecycle_}));
}

Result<Intent> Postgres::SetDesiredState(const Ctx& ctx, std::string_view workspace_id,
                                         std::string_view agent_id,
                                         std::string_view desired_state) {
  // Agents are always running: nothing else is accepted from a caller.
  if (desired_state != kDesiredRunning) return Fail(Conflict());
  // The update's row count is not checked. An agent already Running changes nothing and still
  // succeeds, and the intent read back is unchanged.
  return Mutate(ctx, workspace_id, agent_id, [&](Tx& tx) -> Status {
    auto r = tx.Exec(ctx, kSetDesiredState, {workspace_id, agent_id, desired_state});
    if (!r) return Fail(r.error());
    return qor::Ok();
  });
}

Result<Intent> Postgres::ExpandStorage(const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view agent_id, std::int64_t size_gib) {
  return Mutate(ctx, workspace_id, agent_id, [&](Tx& tx) -> Status {
    auto row = tx.QueryRow(ctx, kSelectStorage, {workspace_id, agent_id});
    if (!row) return Fail(row.error());
    std::int32_t current = 0;
    if (Status s = Read(*row, 0, current); !s) return s;
    // For example, with 20 GiB stored, a request for 10 fails with conflict, a request for 20
    // returns without a write or version bump, and a request for 50 writes 50 and bumps the
    // version.
    if (size_gib < current) return Fail(Conflict());  // storage only grows
    if (size_gib == current) return qor::Ok();
    auto r = tx.Exec(ctx, kExpandStorage, {workspace_id, agent_id, size_gib});
    if (!r) return Fail(r.error());
    return qor::Ok();
  });
}

Result<Intent> Postgres::UpdateResources(const Ctx& ctx, std::string_view workspace_id,
                                         std::string_view agent_id,
                                         std::string_view resources_json) {
  return Mutate(ctx, workspace_id, agent_id, [&](Tx& tx) -> Status {
    auto r = tx.Exec(ctx, kUpdateResources, {workspace_id, agent_id, resources_json});
    if (!r) return Fail(r.error());
    return qor::Ok();
  });
}

Result<Intent> Postgres::RotateTokenGeneration(const Ctx& ctx, std::string_view workspace_id,
                                               std::string_view agent_id) {
  return Mutate(ctx, workspace_id, agent_id, [&](Tx& tx) -> Status {
    auto r = tx.Exec(ctx, kRotateToken, {workspace_id, agent_id});
    if (!r) return Fail(r.error());
    return qor::Ok();
  });
}

Status Postgres::Observe(const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
                         const Observed& observed) {
  // The observation must name the same workspace and agent as the call. The phase must be known.
  // Both checks run before any database work.
  if (observed.workspace_id != workspace_id || observed.agent_id != agent_id) {
    return Fail(Conflict());
  }
  std::optional<std::string> status = StatusOfPhase(observed.phase);
  if (!status) return Fail(Conflict());
  if (!ValidWorkspaceId(workspace_id)) return Fail(NotFound());
  qor::pg::RetryOptions options;
  options.attempts = kObserveAttempts;
  options.backoff = kObserveBackoff;
  options.tx.isolation = qor::pg::Isolation::kSerializable;
  std::optional<Error> wait_error;
  // Wraps the retry wait so that a context ended during a backoff is kept. That error is then
  // returned as it is, taking precedence over the transaction status and skipping RuntimeClassify.
  options.sleep = [&](const Ctx& c, qor::Nanos d) -> Status {
    Status s = qor::pg::SleepCtx(c, d);
    if (!s) wait_error = s.error();
    return s;
  };
  Status s = qor::pg::RetryTx(ctx, pool_, options, [&](Tx& tx) {
    // The mapped status comes from StatusOfPhase once, outside the retries, and every attempt
    // receives the same value.
    return ObserveOnce(ctx, tx, workspace_id, agent_id, observed, *status);
  });
  if (wait_error) return Fail(*wait_error);
  if (!s) return Fail(RuntimeClassify(s.error()));
  return qor::Ok();
}

Status Postgres::ObserveOnce(const Ctx& ctx, Tx& tx, std::string_view workspace_id,
                             std::string_view agent_id, const Observed& observed,
                             const std::string& status) {
  auto rollout_rows = tx.Query(ctx, kObserveRollout, {workspace_id, agent_id});
  if (!rollout_rows) return Fail(rollout_rows.error());
  std::optional<Rollout> rollout;
  if (!rollout_rows->empty()) {
    const Row row = rollout_rows->front();
    Rollout r;
    for (Status st : {Read(row, 0, r.operation_generation), Read(row, 1, r.operation),
                      Read(row, 2, r.phase), Read(row, 3, r.legacy_runtime_name),
                      Read(row, 4, r.legacy_pvc_name), Read(row, 5, r.expected_pvc_uid),
                      Read(row, 6, r.observed_pvc_uid), Read(row, 7, r.rollback_ready)}) {
      if (!st) return st;
    }
    rollout = std::move(r);
  }
  // With no rollout row the fence is 0, matching the COALESCE in IntentSelect. An observer working
  // from an intent read without a rollout must send 0. After the rollout generation moves to, say,
  // 3, an observation carrying 2 is refused.
  const std::int64_t fence = rollout ? rollout->operation_generation : 0;
  if (observed.control_generation <= 0 || observed.migration_fence != fence) {
    return Fail(Conflict());
  }
  auto agent = tx.QueryRow(ctx, kObserveAgent, {workspace_id, agent_id});
  if (!agent) return Fail(agent.error());
  std::int64_t version = 0;
  std::int64_t token_generation = 0;
  std::string stored_status;
  std::string vault;
  std::string pvc_uid;
  for (Status st :
       {Read(*agent, 0, version), Read(*agent, 1, token_generation), Read(*agent, 2, stored_status),
        Read(*agent, 3, vault), Read(*agent, 4, pvc_uid)}) {
    if (!st) return st;
  }
  // An empty value on either side counts as agreement. Two non-empty values must be equal, so a
  // volume identity already stored cannot be contradicted.
  auto compatible = [](const std::string& stored, const std::string& seen) {
    return seen.empty() || stored.empty() || stored == seen;
  };
  // control_generation is the agent version the observer read. Any mutation since then has bumped
  // the version, so the observation is stale and refused.
  if (version != observed.control_generation || !compatible(vault, observed.pvc_name) ||
      !compatible(pvc_uid, observed.pvc_uid)) {
    return Fail(Conflict());
  }
  // The write happens only when something changes: a new status, or a vault reference or volume
  // uid filled for the first time. An identical observation writes nothing.
  if (status != stored_status || (vault.empty() && !observed.pvc_name.empty()) ||
      (pvc_uid.empty() && !observed.pvc_uid.empty())) {
    auto n = tx.Exec(ctx, kObserveUpdate,
                     {workspace_id, agent_id, status, observed.pvc_name, observed.pvc_uid,
                      observed.control_generation});
    if (!n) return Fail(n.error());
    // Zero rows means the version or volume identity changed between the read and the update, so
    // this is treated as conflict.
    if (*n != 1) return Fail(Conflict());
  }
  const auto& adopted = observed.storage.adopt_existing_pvc;
  // The rollout checks apply only when the observation reports adopting an existing volume with a
  // known uid.
  if (adopted && !adopted->uid.empty()) {
    if (!rollout || rollout->legacy_runtime_name != observed.legacy_runtime_name ||
        rollout->legacy_pvc_name != adopted->name ||
        !(rollout->expected_pvc_uid.empty() || rollout->expected_pvc_uid == adopted->uid) ||
        !(observed.pvc_uid.empty() || observed.pvc_uid == adopted->uid)) {
      return Fail(Conflict());
    }
    auto phase = ObservedRolloutPhase(token_generation, *rollout, observed);
    if (!phase) return Fail(phase.error());
    // An observation without a uid keeps the rollout's stored observed uid instead of clearing it.
    const std::string observed_uid =
        observed.pvc_uid.empty() ? rollout->observed_pvc_uid : observed.pvc_uid;
    // rollback_ready only moves from false to true. An observation reporting false never clears a
    // stored true.
    const bool rollback_ready = rollout->rollback_ready || observed.rollback_ready;
    // The update is skipped when expected uid, observed uid, phase and rollback flag already match
    // the stored row.
    if (!(rollout->expected_pvc_uid == adopted->uid && rollout->observed_pvc_uid == observed_uid &&
          rollout->phase == *phase && rollout->rollback_ready == rollback_ready)) {
      auto n = tx.Exec(ctx, kObserveRolloutUpdate,
                       {workspace_id, agent_id, adopted->uid, observed_uid, *phase, rollback_ready,
                        observed.legacy_runtime_name, adopted->name, observed.migration_fence});
      if (!n) return Fail(n.error());
      if (*n != 1) return Fail(Conflict());
    }
  }
  return qor::Ok();
}

Result<AgentDemand> QueryDemand(const Ctx& ctx, qor::pg::Querier& q, std::string_view workspace_id,
                                std::string_view agent_id) {
  // q can be the pool or an open transaction. It is taken by reference and not kept.
  if (!ValidWorkspaceId(workspace_id)) return Fail(NotFound());
  auto row = q.QueryRow(ctx, kDemand, {workspace_id, agent_id});
  if (!row) return Fail(RuntimeClassify(row.error()));
  AgentDemand d;
  for (Status st :
       {Read(*row, 0, d.sessions), Read(*row, 1, d.workflows), Read(*row, 2, d.schedules),
        Read(*row, 3, d.recent_runs), Read(*row, 4, d.active_runs)}) {
    if (!st) return Fail(st.error());
  }
  return d;
}

Result<AgentDemand> Postgres::Demand(const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id) {
  return QueryDemand(ctx, pool_, workspace_id, agent_id);
}

Result<bool> Postgres::ConsiderAutoscale(const Ctx& ctx, const Intent& intent,
                                         const AgentDemand& demand, qor::Time now) {
  const std::string& ws = intent.workspace_id;
  const std::string& agent = intent.agent_id;
  if (!ValidWorkspaceId(ws)) return Fail(NotFound());
  // The transaction is opened here, not through InTx, so the function can return a bool and leave
  // early without writing.
  auto tx = pool_.Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(RuntimeClassify(tx.error()));
  auto fail = [](const Error& e) { return Fail(RuntimeClassify(e)); };
  auto commit = [&](bool changed) -> Result<bool> {
    if (Status s = tx->Commit(ctx); !s) return fail(s.error());
    return changed;
  };
  // The mutation guard takes the same locks as ordinary mutations, so adopting agents, and
  // ordinary agents with a rollout row, fail here with conflict.
  if (Status s = LockOrdinaryAgentMutation(ctx, *tx, ws, agent); !s) return fail(s.error());
  auto row = tx->QueryRow(ctx, kAutoscaleState, {ws, agent});
  if (!row) return fail(row.error());
  std::string resources;
  bool enabled = false;
  std::optional<std::int16_t> candidate;
  std::optional<qor::Time> since;
  std::optional<qor::Time> last_change;
  std::string desired;
  for (Status st : {Read(*row, 0, resources), Read(*row, 1, enabled), Read(*row, 2, candidate),
                    Read(*row, 3, since), Read(*row, 4, last_change), Read(*row, 5, desired)}) {
    if (!st) return fail(st.error());
  }
  const int current = CurrentResourceTier(resources);
  if (!enabled || current < 0 || desired != kDesiredRunning) return false;  // rolled back
  const int target = TargetResourceTier(demand);
  // With no target change, or a downscale while the demand has no usage, any stored candidate is
  // cleared. A stored candidate is never applied on this path.
  if (target == current || (target < current && !demand.has_usage)) {
    if (candidate || since) {
      if (auto r = tx->Exec(ctx, kClearCandidate, {ws, agent}); !r) return fail(r.error());
    }
    return commit(false);
  }
  // A new or different target restarts the hold: the target is stored as candidate, starting at
  // now.
  if (!candidate || *candidate != target || !since) {
    if (auto r = tx->Exec(ctx, kStoreCandidate, {ws, agent, target, now}); !r) {
      return fail(r.error());
    }
    return commit(false);
  }
  const qor::Nanos hold = target < current ? kHoldDown : kHoldUp;
  // Example: a candidate one tier up was stored at time t. At t plus 4 minutes it waits. At t plus
  // 6 minutes it is applied only if no run is queued or running and no change was applied in the
  // last 30 minutes.
  if (now - *since < hold || demand.active_runs > 0 ||
      (last_change && now - *last_change < kChangeSpacing)) {
    return false;  // the candidate stays
  }
  auto n = tx->Exec(ctx, kApplyTier, {ws, agent, ResourcesForTier(target), now});
  if (!n) return fail(n.error());
  // Reports true only when the tier update changed exactly one row. If autoscaling was turned off
  // in between, the update changes nothing and the result is false after commit.
  return commit(*n == 1);
}

}  // namespace keelhouse::agentruntimeplane
