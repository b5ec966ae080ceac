// The fenced steps of a legacy-runtime adoption, the phase rule for observations of an
// adopted volume, and the intents of deleted agents.

#include <optional>
#include <string>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/agentruntimeplane/internal/sql.hpp"
#include "services/keelhouse/internal/agentruntimeplane/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentruntimeplane {

using internal::Conflict;
using internal::NotFound;
using internal::Read;
using internal::ValidWorkspaceId;
using qor::Fail;
using qor::pg::Row;
using qor::pg::Tx;

namespace {

// Reads one rollout joined to its legacy runtime row. The LEFT JOIN makes a missing runtime row
// give generation 0. The legacy desired state prefers preCutoverDesiredState over desiredState,
// with NULLIF treating an empty value as absent, and falls back to '' when neither is present.
// Column order must match the indexes in ScanRollout.
constexpr std::string_view kSelectRollout =
    "SELECT p.workspace_id::text, p.default_agent_id, p.legacy_runtime_name, p.legacy_pvc_name, "
    "COALESCE(NULLIF(p.legacy_snapshot->>'preCutoverDesiredState', ''), "
    "NULLIF(p.legacy_snapshot->>'desiredState', ''), ''), p.operation, p.operation_generation, "
    "COALESCE(r.generation, 0), p.phase, p.expected_pvc_uid, p.observed_pvc_uid, "
    "p.rollback_ready, p.verified_at, p.recovery_until, p.updated_at "
    "FROM collaboration_pivot_rollouts p "
    "LEFT JOIN workspace_runtimes r ON r.workspace_id = p.workspace_id "
    "WHERE p.workspace_id = $1::uuid AND p.default_agent_id = $2";

// The rollout of a live adopting agent of a live workspace whose runtime row is legacy,
// locking the rollout row and the runtime row.
constexpr std::string_view kLegacyJoin =
    " FROM collaboration_pivot_rollouts p "
    "JOIN agents a ON a.workspace_id = p.workspace_id AND a.id = p.default_agent_id "
    "JOIN workspaces w ON w.id = p.workspace_id "
    "JOIN workspace_runtimes r ON r.workspace_id = p.workspace_id "
    "WHERE p.workspace_id = $1::uuid AND p.default_agent_id = $2 AND a.deleted_at IS NULL "
    "AND a.migration_mode = 'AdoptLegacyDefault' AND a.legacy_runtime_name = p.legacy_runtime_name "
    "AND w.deleted_at IS NULL AND r.legacy_compute";

// A cutover starts only from idle. It bumps operation_generation, and the later cutover steps must
// pass that generation back as their fence.
constexpr std::string_view kStartCutover =
    "UPDATE collaboration_pivot_rollouts SET operation = 'cutover', "
    "operation_generation = operation_generation + 1 "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 AND operation = 'idle'";
// The || merge overwrites any preCutoverDesiredState already in the snapshot, so callers write it
// only when they found none.
constexpr std::string_view kRememberDesired =
    "UPDATE collaboration_pivot_rollouts SET legacy_snapshot = legacy_snapshot || "
    "jsonb_build_object('preCutoverDesiredState', $3::text) "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2";
// Sets the legacy runtime's desired state, bumps its generation and clears last_error in one
// statement.
constexpr std::string_view kSetLegacyDesired =
    "UPDATE workspace_runtimes SET desired_state = $2, generation = generation + 1, "
    "last_error = NULL WHERE workspace_id = $1::uuid";

// The PVC uid is set only while it is empty. Repeating the call with the same uid still matches
// one row and succeeds. A different uid, a different PVC name, or a stale generation matches no
// row, which Step reports as a conflict.
constexpr std::string_view kRecordExpectedPVC =
    "UPDATE collaboration_pivot_rollouts SET expected_pvc_uid = CASE WHEN expected_pvc_uid = '' "
    "THEN $4::text ELSE expected_pvc_uid END "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 AND legacy_pvc_name = $3 "
    "AND operation = 'cutover' AND operation_generation = $5 "
    "AND (expected_pvc_uid = '' OR expected_pvc_uid = $4::text)";
// Allowing legacy_stopped as well as pending lets a repeated call with the same generation
// succeed.
constexpr std::string_view kMarkLegacyStopped =
    "UPDATE collaboration_pivot_rollouts SET phase = 'legacy_stopped' "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 "
    "AND phase IN ('pending', 'legacy_stopped') AND operation = 'cutover' "
    "AND operation_generation = $3";
// FOR UPDATE holds the row so the operation and generation compared in SetDesiredStateFenced
// cannot change before commit.
constexpr std::string_view kFenceRollout =
    "SELECT operation, operation_generation FROM collaboration_pivot_rollouts "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 FOR UPDATE";
// A stopped agent asked to run becomes provisioning. When the agent already has this desired
// state, no row changes and the version is not bumped.
constexpr std::string_view kSetDesiredFenced =
    "UPDATE agents SET runtime_desired_state = $3::text, "
    "status = CASE WHEN $3::text = 'Running' AND status = 'stopped' THEN 'provisioning' "
    "ELSE status END, version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL "
    "AND runtime_desired_state <> $3::text";
// Matching idle as well as cutover lets a repeat after completion, with the same generation, still
// succeed.
constexpr std::string_view kCompleteCutover =
    "UPDATE collaboration_pivot_rollouts SET operation = 'idle' "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 AND operation_generation = $3 "
    "AND operation IN ('cutover', 'idle')";
// rollback_ready only ever turns on through OR. A move needs a recorded expected PVC uid that the
// observed uid equals, and a current phase in the array passed as $5.
constexpr std::string_view kMarkReady =
    "UPDATE collaboration_pivot_rollouts SET phase = $3, rollback_ready = rollback_ready OR $4 "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 AND operation IN ('idle', 'cutover') "
    "AND phase = ANY($5::text[]) AND expected_pvc_uid <> '' "
    "AND observed_pvc_uid = expected_pvc_uid";
// Verification needs an idle operation, a rollback_ready flag already set, and matching PVC uids.
// COALESCE keeps the time of the first verification when this is repeated.
constexpr std::string_view kVerify =
    "UPDATE collaboration_pivot_rollouts SET phase = 'verified', "
    "verified_at = COALESCE(verified_at, now()) "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 "
    "AND phase IN ('ready', 'rollback_ready', 'verified') AND operation = 'idle' "
    "AND rollback_ready AND expected_pvc_uid <> '' AND observed_pvc_uid = expected_pvc_uid";
// No row is found outside the recovery window or when the phase is blocked. The lock holds the row
// for the compare-and-set that follows.
constexpr std::string_view kRollbackTarget =
    "SELECT operation, operation_generation FROM collaboration_pivot_rollouts "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 AND now() < recovery_until "
    "AND phase <> 'blocked' FOR UPDATE";
// A compare-and-set on the operation and generation read under lock. It bumps the generation that
// the rollback steps then fence on, and clears verified_at.
constexpr std::string_view kStartRollback =
    "UPDATE collaboration_pivot_rollouts SET operation = 'rollback', "
    "operation_generation = operation_generation + 1, verified_at = NULL "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 AND operation = $3 "
    "AND operation_generation = $4";
// Removing preCutoverDesiredState lets the next StopLegacyIntent remember a fresh desired state.
constexpr std::string_view kReset =
    "UPDATE collaboration_pivot_rollouts SET phase = 'pending', verified_at = NULL, "
    "operation = 'idle', legacy_snapshot = legacy_snapshot - 'preCutoverDesiredState' "
    "WHERE workspace_id = $1::uuid AND default_agent_id = $2 AND now() < recovery_until "
    "AND phase <> 'blocked' AND operation = 'rollback' AND operation_generation = $3";
// An empty workspace or agent parameter means no filter on that column. ListRetainedIntents passes
// both empty, so every deleted agent is covered.
constexpr std::string_view kStopDeleted =
    "UPDATE agents SET runtime_desired_state = 'Stopped', version = version + 1 "
    "WHERE deleted_at IS NOT NULL AND runtime_desired_state <> 'Stopped' "
    "AND ($1::text = '' OR workspace_id::text = $1::text) AND ($2::text = '' OR id = $2::text)";

// The only two desired states these steps accept.
bool RunningOrStopped(std::string_view s) { return s == kDesiredRunning || s == kDesiredStopped; }

// Every Read in the braced list runs before the loop; the loop then returns the first failure in
// column order.
Result<Rollout> ScanRollout(const Row& row) {
  Rollout r;
  for (Status st :
       {Read(row, 0, r.workspace_id), Read(row, 1, r.agent_id), Read(row, 2, r.legacy_runtime_name),
        Read(row, 3, r.legacy_pvc_name), Read(row, 4, r.legacy_desired_state),
        Read(row, 5, r.operation), Read(row, 6, r.operation_generation),
        Read(row, 7, r.legacy_generation), Read(row, 8, r.phase), Read(row, 9, r.expected_pvc_uid),
        Read(row, 10, r.observed_pvc_uid), Read(row, 11, r.rollback_ready),
        Read(row, 12, r.verified_at), Read(row, 13, r.recovery_until),
        Read(row, 14, r.updated_at)}) {
    if (!st) return Fail(st.error());
  }
  return r;
}

}  // namespace

// Maps a runtime's reported migration state onto the stored phase. awaiting_legacy_stop is always
// a conflict, and an unrecognized report keeps the stored phase. blocked always wins. adopting is
// accepted only after legacy_stopped or adopting. For ready and rollback_ready, the stored phase
// decides. Example: stored adopting with rollback_ready reported returns rollback_ready, while
// stored legacy_stopped with ready reported is a conflict.
Result<std::string> ObservedRolloutPhase(std::int64_t token_generation, const Rollout& stored,
                                         const Observed& observed) {
  const std::string& reported = observed.migration_state;
  if (reported == "awaiting_legacy_stop") return Fail(Conflict());
  if (reported != "ready" && reported != "blocked" && reported != "adopting" &&
      reported != "rollback_ready") {
    return stored.phase;
  }
  if (reported == "blocked") return std::string("blocked");
  if (reported == "adopting") {
    if (stored.phase == "legacy_stopped" || stored.phase == "adopting") {
      return std::string("adopting");
    }
    return Fail(Conflict());
  }
  if (stored.phase == "verified") {
    // During a rollback, a verified rollout passes rollback_ready through, and a ready report
    // keeps it verified.
    if (stored.operation == "rollback") {
      return std::string(reported == "rollback_ready" ? "rollback_ready" : "verified");
    }
    // A verified move accepts only a report of the healthy, current runtime.
    if (stored.operation == "idle" && observed.desired_state == kDesiredRunning &&
        observed.phase == "ready" && observed.token_generation == token_generation &&
        observed.observed_token_generation == token_generation && observed.generation > 0 &&
        observed.observed_generation == observed.generation) {
      return std::string("verified");
    }
    return Fail(Conflict());
  }
  // A stored rollback_ready is never stepped back down by a report of ready.
  if (stored.phase == "rollback_ready") return stored.phase;
  if (stored.phase == "adopting" || stored.phase == "ready") return reported;
  return Fail(Conflict());
}

// A malformed workspace id is reported as not found without querying.
Result<Rollout> Postgres::GetRollout(const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id) {
  if (!ValidWorkspaceId(workspace_id)) return Fail(NotFound());
  auto row = pool_.QueryRow(ctx, kSelectRollout, {workspace_id, agent_id});
  if (!row) return Fail(RuntimeClassify(row.error()));
  return ScanRollout(*row);
}

// Runs one fenced UPDATE in its own transaction. Zero affected rows means a guard failed and is
// reported as a conflict. On success the rollout is re-read after commit, outside that
// transaction.
Result<Rollout> Postgres::Step(const Ctx& ctx, std::string_view workspace_id,
                               std::string_view agent_id, std::string_view sql,
                               const std::vector<qor::pg::Param>& params) {
  if (!ValidWorkspaceId(workspace_id)) return Fail(NotFound());
  Status s = InTx(ctx, [&](Tx& tx) -> Status {
    auto n = tx.Exec(ctx, sql, params);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Conflict());
    return qor::Ok();
  });
  if (!s) return Fail(s.error());
  return GetRollout(ctx, workspace_id, agent_id);
}

// The first cutover step, run under locks on the rollout and legacy runtime rows while the phase
// is pending, legacy_stopped or adopting. Each part runs only when still needed: the cutover
// starts only from idle, the desired state is remembered only when none is stored, and Stopped is
// written only when not already set. Example: runtime Running, operation idle, nothing remembered
// gives operation cutover with generation + 1, remembered Running, and runtime Stopped.
Result<Rollout> Postgres::StopLegacyIntent(const Ctx& ctx, std::string_view workspace_id,
                                           std::string_view agent_id) {
  if (!ValidWorkspaceId(workspace_id)) return Fail(NotFound());
  static const std::string sql = qor::StrCat(
      "SELECT r.desired_state, COALESCE(p.legacy_snapshot->>'preCutoverDesiredState', ''), "
      "p.operation",
      kLegacyJoin, " AND p.phase IN ('pending', 'legacy_stopped', 'adopting') FOR UPDATE OF p, r");
  Status s = InTx(ctx, [&](Tx& tx) -> Status {
    auto row = tx.QueryRow(ctx, sql, {workspace_id, agent_id});
    if (!row) return Fail(row.error());
    std::string runtime_desired, remembered, operation;
    for (Status st :
         {Read(*row, 0, runtime_desired), Read(*row, 1, remembered), Read(*row, 2, operation)}) {
      if (!st) return st;
    }
    // Any other desired state, remembered value or operation (for example a rollback under way)
    // leaves everything unchanged.
    if (!RunningOrStopped(runtime_desired) ||
        !(remembered.empty() || RunningOrStopped(remembered)) ||
        !(operation == "idle" || operation == "cutover")) {
      return Fail(Conflict());
    }
    if (operation == "idle") {
      if (auto r = tx.Exec(ctx, kStartCutover, {workspace_id, agent_id}); !r)
        return Fail(r.error());
    }
    if (remembered.empty()) {
      if (auto r = tx.Exec(ctx, kRememberDesired, {workspace_id, agent_id, runtime_desired}); !r) {
        return Fail(r.error());
      }
    }
    if (runtime_desired != kDesiredStopped) {
      if (auto r = tx.Exec(ctx, kSetLegacyDesired, {workspace_id, kDesiredStopped}); !r) {
        return Fail(r.error());
      }
    }
    return qor::Ok();
  });
  if (!s) return Fail(s.error());
  return GetRollout(ctx, workspace_id, agent_id);
}

Result<Rollout> Postgres::RecordExpectedPVC(const Ctx& ctx, std::string_view workspace_id,
                                            std::string_view agent_id, const ExistingPVC& pvc,
                                            std::int64_t operation_generation) {
  // An empty PVC name or uid is refused before the database is touched.
  if (pvc.name.empty() || pvc.uid.empty()) return Fail(Conflict());
  return Step(ctx, workspace_id, agent_id, kRecordExpectedPVC,
              {workspace_id, agent_id, pvc.name, pvc.uid, operation_generation});
}

Result<Rollout> Postgres::MarkLegacyStopped(const Ctx& ctx, std::string_view workspace_id,
                                            std::string_view agent_id,
                                            std::int64_t operation_generation) {
  return Step(ctx, workspace_id, agent_id, kMarkLegacyStopped,
              {workspace_id, agent_id, operation_generation});
}

// The arguments are checked first, then the rollout row is locked and its operation and generation
// must equal the caller's. The intent is returned even when the update changed nothing because the
// agent already had that desired state.
Result<Intent> Postgres::SetDesiredStateFenced(const Ctx& ctx, std::string_view workspace_id,
                                               std::string_view agent_id,
                                               std::string_view desired_state,
                                               std::string_view operation,
                                               std::int64_t operation_generation) {
  if (!RunningOrStopped(desired_state) || !(operation == "cutover" || operation == "rollback") ||
      operation_generation <= 0) {
    return Fail(Conflict());
  }
  if (!ValidWorkspaceId(workspace_id)) return Fail(NotFound());
  Status s = InTx(ctx, [&](Tx& tx) -> Status {
    auto row = tx.QueryRow(ctx, kFenceRollout, {workspace_id, agent_id});
    if (!row) return Fail(row.error());
    std::string current;
    std::int64_t generation = 0;
    if (Status st = Read(*row, 0, current); !st) return st;
    if (Status st = Read(*row, 1, generation); !st) return st;
    if (current != operation || generation != operation_generation) return Fail(Conflict());
    auto r = tx.Exec(ctx, kSetDesiredFenced, {workspace_id, agent_id, desired_state});
    if (!r) return Fail(r.error());
    return qor::Ok();
  });
  if (!s) return Fail(s.error());
  return GetIntent(ctx, workspace_id, agent_id);
}

Result<Rollout> Postgres::CompleteCutover(const Ctx& ctx, std::string_view workspace_id,
                                          std::string_view agent_id,
                                          std::int64_t operation_generation) {
  return Step(ctx, workspace_id, agent_id, kCompleteCutover,
              {workspace_id, agent_id, operation_generation});
}

Result<Rollout> Postgres::MarkRolloutReady(const Ctx& ctx, std::string_view workspace_id,
                                           std::string_view agent_id, bool rollback_ready) {
  const std::string target = rollback_ready ? "rollback_ready" : "ready";
  // Without the rollback_ready flag, a rollout already in rollback_ready cannot move back to
  // ready.
  std::vector<std::string> allowed = {"legacy_stopped", "adopting", "ready"};
  if (rollback_ready) allowed.push_back("rollback_ready");
  auto moved = Step(ctx, workspace_id, agent_id, kMarkReady,
                    {workspace_id, agent_id, target, rollback_ready, allowed});
  // Success, and errors other than a conflict, are returned as they are.
  if (moved || !moved.error().Is(domain::ErrConflict)) return moved;
  // An observation may already have moved it there.
  auto rollout = GetRollout(ctx, workspace_id, agent_id);
  if (!rollout) return Fail(rollout.error());
  // A conflict still counts as success when the phase already equals the target and no rollback is
  // under way, for example after ObservedRolloutPhase returned ready for an observation.
  if (rollout->phase == target && rollout->operation != "rollback") return rollout;
  return Fail(Conflict());
}

Result<Rollout> Postgres::VerifyRollout(const Ctx& ctx, std::string_view workspace_id,
                                        std::string_view agent_id) {
  return Step(ctx, workspace_id, agent_id, kVerify, {workspace_id, agent_id});
}

// Starts a rollback from whatever operation was read under lock, bumping the generation. A call
// while the rollback is already under way changes nothing and returns the current rollout with its
// existing generation.
Result<Rollout> Postgres::BeginRollback(const Ctx& ctx, std::string_view workspace_id,
                                        std::string_view agent_id) {
  if (!ValidWorkspaceId(workspace_id)) return Fail(NotFound());
  Status s = InTx(ctx, [&](Tx& tx) -> Status {
    auto row = tx.QueryRow(ctx, kRollbackTarget, {workspace_id, agent_id});
    if (!row) return Fail(row.error());
    std::string operation;
    std::int64_t generation = 0;
    if (Status st = Read(*row, 0, operation); !st) return st;
    if (Status st = Read(*row, 1, generation); !st) return st;
    if (operation == "rollback") return qor::Ok();  // already under way
    auto n = tx.Exec(ctx, kStartRollback, {workspace_id, agent_id, operation, generation});
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Conflict());
    return qor::Ok();
  });
  if (!s) return Fail(s.error());
  return GetRollout(ctx, workspace_id, agent_id);
}

// A rollback step fenced by the rollback generation, the recovery window and a phase other than
// blocked. The legacy desired state comes from the snapshot, preferring preCutoverDesiredState
// over desiredState. When the preCutoverDesiredState key is missing, the chosen value is written
// under it. The runtime's desired state is rewritten only when it differs.
Result<Rollout> Postgres::RestoreLegacyIntent(const Ctx& ctx, std::string_view workspace_id,
                                              std::string_view agent_id,
                                              std::int64_t operation_generation) {
  if (!ValidWorkspaceId(workspace_id)) return Fail(NotFound());
  static const std::string sql = qor::StrCat(
      "SELECT r.desired_state, COALESCE(NULLIF(p.legacy_snapshot->>'preCutoverDesiredState', ''), "
      "NULLIF(p.legacy_snapshot->>'desiredState', ''), ''), "
      "p.legacy_snapshot ? 'preCutoverDesiredState'",
      kLegacyJoin,
      " AND now() < p.recovery_until AND p.operation = 'rollback' "
      "AND p.operation_generation = $3 AND p.phase <> 'blocked' FOR UPDATE OF p, r");
  Status s = InTx(ctx, [&](Tx& tx) -> Status {
    auto row = tx.QueryRow(ctx, sql, {workspace_id, agent_id, operation_generation});
    if (!row) return Fail(row.error());
    std::string runtime_desired, legacy_desired;
    bool remembered = false;
    for (Status st : {Read(*row, 0, runtime_desired), Read(*row, 1, legacy_desired),
                      Read(*row, 2, remembered)}) {
      if (!st) return st;
    }
    if (!RunningOrStopped(legacy_desired) || !RunningOrStopped(runtime_desired)) {
      return Fail(Conflict());
    }
    if (!remembered) {
      if (auto r = tx.Exec(ctx, kRememberDesired, {workspace_id, agent_id, legacy_desired}); !r) {
        return Fail(r.error());
      }
    }
    if (runtime_desired != legacy_desired) {
      if (auto r = tx.Exec(ctx, kSetLegacyDesired, {workspace_id, legacy_desired}); !r) {
        return Fail(r.error());
      }
    }
    return qor::Ok();
  });
  if (!s) return Fail(s.error());
  return GetRollout(ctx, workspace_id, agent_id);
}

Result<Rollout> Postgres::ResetRolloutAfterRollback(const Ctx& ctx, std::string_view workspace_id,
                                                    std::string_view agent_id,
                                                    std::int64_t operation_generation) {
  return Step(ctx, workspace_id, agent_id, kReset, {workspace_id, agent_id, operation_generation});
}

// Reads the intent of one agent through the shared intent select over deleted agents.
Result<RetainedIntent> Postgres::GetRetainedIntent(const Ctx& ctx, std::string_view workspace_id,
                                                   std::string_view agent_id) {
  if (!ValidWorkspaceId(workspace_id)) return Fail(NotFound());
  static const std::string sql =
      qor::StrCat(internal::IntentSelect(internal::DesiredColumn::kOwn, internal::Deleted::kYes),
                  " AND a.workspace_id = $1::uuid AND a.id = $2");
  auto row = pool_.QueryRow(ctx, sql, {workspace_id, agent_id});
  if (!row) return Fail(RuntimeClassify(row.error()));
  return internal::ScanRetained(*row);
}

// First sets Stopped on every deleted agent whose desired state is not yet Stopped, in its own
// committed transaction, then lists the intents. The ordering by deletion time, workspace and id
// keeps the list order stable between calls.
Result<std::vector<RetainedIntent>> Postgres::ListRetainedIntents(const Ctx& ctx) {
  Status stopped = InTx(ctx, [&](Tx& tx) -> Status {
    auto r = tx.Exec(ctx, kStopDeleted, {"", ""});
    if (!r) return Fail(r.error());
    return qor::Ok();
  });
  if (!stopped) return Fail(stopped.error());
  static const std::string sql =
      qor::StrCat(internal::IntentSelect(internal::DesiredColumn::kOwn, internal::Deleted::kYes),
                  " ORDER BY a.deleted_at, a.workspace_id, a.id");
  auto rows = pool_.Query(ctx, sql);
  if (!rows) return Fail(RuntimeClassify(rows.error()));
  return internal::ScanAll<RetainedIntent>(*rows, internal::ScanRetained);
}

}  // namespace keelhouse::agentruntimeplane
