// The adoption of a workspace's legacy runtime by its default agent, and the cleanup report
// of deleted agents.

#include "services/keelhouse/internal/agentruntimeplane/migration.hpp"

#include <initializer_list>
#include <utility>

#include "services/keelhouse/internal/agentruntimeplane/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentruntimeplane {
namespace {

using qor::Fail;

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

bool Adopting(const Intent& intent) {
  return intent.migration_mode == kMigrationAdoptLegacyDefault;
}

MigrationStatus StatusOf(const std::optional<Rollout>& rollout,
                         const std::optional<Observed>& observed, const Intent& intent) {
  MigrationStatus s;
  s.agent_id = intent.agent_id;
  s.mode = intent.migration_mode.empty() ? std::string(kMigrationNone) : intent.migration_mode;
  if (rollout) {
    s.state = rollout->phase;
    s.rollback_ready = rollout->rollback_ready;
    s.ready = OneOf(rollout->phase, {"ready", "rollback_ready", "verified"});
    if (!rollout->expected_pvc_uid.empty()) {
      s.adopt_existing_pvc = ExistingPVC{rollout->legacy_pvc_name, rollout->expected_pvc_uid};
    }
  }
  if (observed) {
    s.legacy_runtime_name = observed->legacy_runtime_name;
    s.pvc_name = observed->pvc_name;
    s.pvc_uid = observed->pvc_uid;
    s.adopt_existing_pvc = observed->storage.adopt_existing_pvc;
    if (observed->rollback_ready) s.rollback_ready = true;
    if (!rollout) {
      s.state = observed->migration_state;
      s.ready = OneOf(observed->migration_state, {"ready", "rollback_ready"});
    }
  } else {
    s.legacy_runtime_name = intent.legacy_runtime_name;
  }
  s.rollout = rollout;
  return s;
}

// The adopting agent's runtime is stopped and lags only the fence of the operation under way.
bool StoppedMigrationAwaitingFence(const Intent& intent, const Rollout& rollout,
                                   const Observed& observed) {
  if (!Adopting(intent) || !OneOf(rollout.operation, {"cutover", "rollback"})) return false;
  if (rollout.workspace_id != intent.workspace_id || rollout.agent_id != intent.agent_id ||
      rollout.legacy_runtime_name != intent.legacy_runtime_name ||
      rollout.legacy_pvc_name != intent.legacy_pvc_name || rollout.expected_pvc_uid.empty() ||
      rollout.expected_pvc_uid != intent.legacy_pvc_uid) {
    return false;
  }
  if (rollout.operation_generation <= 0 || rollout.operation_generation != intent.migration_fence) {
    return false;
  }
  const bool waiting_phase =
      OneOf(rollout.phase, {"pending", "adopting", "legacy_stopped"}) ||
      (rollout.operation == "rollback" && OneOf(rollout.phase, {"ready", "verified", "rollback_ready"}));
  if (!waiting_phase) return false;
  if (observed.desired_state != kDesiredStopped || observed.phase != "stopped" ||
      observed.generation <= 0 || observed.generation != observed.observed_generation) {
    return false;
  }
  if (observed.control_generation <= 0 || observed.control_generation > intent.control_generation ||
      observed.migration_fence < 0 || observed.migration_fence > intent.migration_fence ||
      (observed.control_generation == intent.control_generation &&
       observed.migration_fence == intent.migration_fence)) {
    return false;
  }
  Observed fenced = observed;
  fenced.control_generation = intent.control_generation;
  fenced.migration_fence = intent.migration_fence;
  return static_cast<bool>(ValidateObserved(intent, fenced));
}

void MigrationStringUnlessEmpty(qor::json::Writer& w, std::string_view key,
                                std::string_view value) {
  if (!value.empty()) w.Key(key).String(value);
}

}  // namespace

void WriteJson(qor::json::Writer& w, const MigrationStatus& v) {
  w.BeginObject();
  w.Key("agentId").String(v.agent_id);
  w.Key("mode").String(v.mode);
  w.Key("state").String(v.state);
  MigrationStringUnlessEmpty(w, "legacyRuntimeName", v.legacy_runtime_name);
  if (v.adopt_existing_pvc) {
    w.Key("adoptExistingPvc");
    WriteJson(w, *v.adopt_existing_pvc);
  }
  MigrationStringUnlessEmpty(w, "pvcName", v.pvc_name);
  MigrationStringUnlessEmpty(w, "pvcUid", v.pvc_uid);
  w.Key("rollbackReady").Bool(v.rollback_ready);
  w.Key("ready").Bool(v.ready);
  if (v.rollout) {
    w.Key("rollout");
    WriteJson(w, *v.rollout);
  }
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const CleanupStatus& v) {
  w.BeginObject();
  w.Key("agentId").String(v.agent_id);
  w.Key("deletedAt").Time(v.deleted_at);
  w.Key("recoveryUntil").Time(v.recovery_until);
  MigrationStringUnlessEmpty(w, "runtimePhase", v.runtime_phase);
  w.Key("crRetained").Bool(v.cr_retained);
  w.Key("vaultRetained").Bool(v.vault_retained);
  w.Key("cleanupBlocked").Bool(v.cleanup_blocked);
  w.Key("cleanupEligible").Bool(v.cleanup_eligible);
  w.Key("reasons").BeginArray();
  for (const std::string& r : v.reasons) w.String(r);
  w.EndArray();
  if (v.rollout) {
    w.Key("rollout");
    WriteJson(w, *v.rollout);
  }
  w.EndObject();
}

Result<MigrationStatus> Service::Migration(const Ctx& ctx, std::string_view workspace_id,
                                           std::string_view agent_id) {
  auto intent = repository_.GetIntent(ctx, workspace_id, agent_id);
  if (!intent) return Fail(intent.error());
  if (!Adopting(*intent)) {
    auto runtime = Get(ctx, workspace_id, agent_id);
    if (!runtime) return Fail(runtime.error());
    return StatusOf(std::nullopt, runtime->observed, *intent);
  }
  auto rollout = repository_.GetRollout(ctx, workspace_id, agent_id);
  if (!rollout) return Fail(rollout.error());
  auto observed = client_.Get(ctx, workspace_id, agent_id);
  if (!observed) {
    if (observed.error().Is(domain::ErrNotFound)) return StatusOf(*rollout, std::nullopt, *intent);
    return Fail(observed.error());
  }
  if (Status s = ValidateObserved(*intent, *observed); !s) {
    if (!StoppedMigrationAwaitingFence(*intent, *rollout, *observed)) return Fail(s.error());
    MigrationStatus status = StatusOf(*rollout, std::nullopt, *intent);
    status.rollback_ready = false;
    status.ready = false;
    return status;
  }
  if (OneOf(rollout->phase, {"pending", "verified"})) return StatusOf(*rollout, *observed, *intent);
  // Recording the observation may move the rollout's phase.
  if (Status s = repository_.Observe(ctx, workspace_id, agent_id, *observed); !s) {
    return Fail(s.error());
  }
  auto moved = repository_.GetRollout(ctx, workspace_id, agent_id);
  if (!moved) return Fail(moved.error());
  return StatusOf(*moved, *observed, *intent);
}

Result<MigrationStatus> Service::Cutover(const Ctx& ctx, std::string_view workspace_id,
                                         std::string_view agent_id) {
  auto intent = repository_.GetIntent(ctx, workspace_id, agent_id);
  if (!intent) return Fail(intent.error());
  auto rollout = repository_.GetRollout(ctx, workspace_id, agent_id);
  if (!rollout) return Fail(rollout.error());
  if (!Adopting(*intent) || rollout->operation == "rollback") return Fail(domain::ErrConflict);
  if (OneOf(rollout->phase, {"ready", "rollback_ready", "verified"})) {
    if (rollout->operation == "cutover") {
      auto done = repository_.CompleteCutover(ctx, workspace_id, agent_id,
                                              rollout->operation_generation);
      if (!done) return Fail(done.error());
    }
    return Migration(ctx, workspace_id, agent_id);
  }
  if (OneOf(rollout->phase, {"legacy_stopped", "adopting"}) && rollout->operation == "idle") {
    return Migration(ctx, workspace_id, agent_id);
  }
  if (!OneOf(rollout->phase, {"pending", "legacy_stopped", "adopting"})) {
    return Fail(domain::ErrConflict);
  }
  auto started = repository_.StopLegacyIntent(ctx, workspace_id, agent_id);
  if (!started) return Fail(started.error());
  const std::int64_t generation = started->operation_generation;
  auto stop = client_.StopLegacy(ctx, *intent, *started);
  if (!stop) return Fail(stop.error());
  auto expected =
      repository_.RecordExpectedPVC(ctx, workspace_id, agent_id, stop->pvc, generation);
  if (!expected) return Fail(expected.error());
  // The caller repeats the cutover once the legacy runtime has stopped.
  if (!stop->stopped) return StatusOf(*expected, std::nullopt, *intent);
  if (expected->phase != "adopting") {
    auto stopped = repository_.MarkLegacyStopped(ctx, workspace_id, agent_id, generation);
    if (!stopped) return Fail(stopped.error());
  }
  auto runtime = ApplyFencedDesiredState(ctx, workspace_id, agent_id, kDesiredRunning, "cutover",
                                         generation);
  if (!runtime) return Fail(runtime.error());
  auto completed = repository_.CompleteCutover(ctx, workspace_id, agent_id, generation);
  if (!completed) return Fail(completed.error());
  return StatusOf(*completed, runtime->observed, runtime->intent);
}

Result<MigrationStatus> Service::MarkReady(const Ctx& ctx, std::string_view workspace_id,
                                           std::string_view agent_id) {
  auto intent = repository_.GetIntent(ctx, workspace_id, agent_id);
  if (!intent) return Fail(intent.error());
  auto rollout = repository_.GetRollout(ctx, workspace_id, agent_id);
  if (!rollout) return Fail(rollout.error());
  if (rollout->operation == "rollback") return Fail(domain::ErrConflict);
  if (rollout->phase == "verified") return Migration(ctx, workspace_id, agent_id);
  auto observed = client_.Get(ctx, workspace_id, agent_id);
  if (!observed) return Fail(observed.error());
  if (Status s = ValidateObserved(*intent, *observed); !s) return Fail(s.error());
  if (observed->phase != "ready" ||
      !OneOf(observed->migration_state, {"ready", "rollback_ready"}) ||
      observed->pvc_uid.empty()) {
    return Fail(domain::ErrConflict);
  }
  if (Status s = repository_.Observe(ctx, workspace_id, agent_id, *observed); !s) {
    return Fail(s.error());
  }
  const bool rollback_ready =
      observed->rollback_ready || observed->migration_state == "rollback_ready";
  auto ready = repository_.MarkRolloutReady(ctx, workspace_id, agent_id, rollback_ready);
  if (!ready) return Fail(ready.error());
  if (ready->operation == "cutover") {
    ready = repository_.CompleteCutover(ctx, workspace_id, agent_id, ready->operation_generation);
    if (!ready) return Fail(ready.error());
  }
  return StatusOf(*ready, *observed, *intent);
}

Result<MigrationStatus> Service::Verify(const Ctx& ctx, std::string_view workspace_id,
                                        std::string_view agent_id) {
  auto status = MarkReady(ctx, workspace_id, agent_id);
  if (!status) return Fail(status.error());
  if (!status->rollback_ready) return Fail(domain::ErrConflict);
  auto verified = repository_.VerifyRollout(ctx, workspace_id, agent_id);
  if (!verified) return Fail(verified.error());
  status->state = verified->phase;
  status->ready = true;
  status->rollout = std::move(*verified);
  return status;
}

Result<MigrationStatus> Service::Rollback(const Ctx& ctx, std::string_view workspace_id,
                                          std::string_view agent_id) {
  auto rollout = repository_.GetRollout(ctx, workspace_id, agent_id);
  if (!rollout) return Fail(rollout.error());
  if (!(clock_.Now() < rollout->recovery_until) ||
      !OneOf(rollout->phase,
             {"adopting", "ready", "rollback_ready", "verified", "legacy_stopped", "pending"})) {
    return Fail(domain::ErrConflict);
  }
  auto begun = repository_.BeginRollback(ctx, workspace_id, agent_id);
  if (!begun) return Fail(begun.error());
  const std::int64_t generation = begun->operation_generation;
  auto intent = repository_.SetDesiredStateFenced(ctx, workspace_id, agent_id, kDesiredStopped,
                                                  "rollback", generation);
  if (!intent) return Fail(intent.error());
  auto observed = client_.Apply(ctx, *intent);
  if (!observed) return Fail(observed.error());
  if (Status s = ValidateObserved(*intent, *observed); !s) return Fail(s.error());
  if (Status s = repository_.Observe(ctx, workspace_id, agent_id, *observed); !s) {
    return Fail(s.error());
  }
  // The caller repeats the rollback once the runtime has stopped.
  if (observed->phase != "stopped") return StatusOf(*begun, *observed, *intent);
  auto restored = repository_.RestoreLegacyIntent(ctx, workspace_id, agent_id, generation);
  if (!restored) return Fail(restored.error());
  if (restored->legacy_desired_state == kDesiredRunning) {
    if (Status s = client_.StartLegacy(ctx, *intent, *restored); !s) return Fail(s.error());
  } else if (restored->legacy_desired_state != kDesiredStopped) {
    return Fail(domain::ErrConflict);
  }
  auto reset = repository_.ResetRolloutAfterRollback(ctx, workspace_id, agent_id, generation);
  if (!reset) return Fail(reset.error());
  return StatusOf(*reset, *observed, *intent);
}

Result<CleanupStatus> Service::Cleanup(const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view agent_id) {
  auto retained = repository_.GetRetainedIntent(ctx, workspace_id, agent_id);
  if (!retained) return Fail(retained.error());
  const qor::Time now = clock_.Now();
  CleanupStatus s;
  s.agent_id = retained->intent.agent_id;
  s.deleted_at = retained->deleted_at;
  s.recovery_until = retained->recovery_until;
  const bool nothing_recorded = retained->memory_vault_ref.empty() && retained->pvc_uid.empty();
  auto observed = client_.Get(ctx, workspace_id, agent_id);
  if (!observed) {
    if (!observed.error().Is(domain::ErrNotFound)) return Fail(observed.error());
    s.cr_retained = false;
    s.vault_retained = nothing_recorded;
    if (!nothing_recorded) s.reasons.emplace_back(kReasonRuntimeMissing);
  } else {
    s.cr_retained = true;
    s.runtime_phase = observed->phase;
    s.vault_retained = nothing_recorded || (observed->pvc_name == retained->memory_vault_ref &&
                                            observed->pvc_uid == retained->pvc_uid);
    if (!(observed->desired_state == kDesiredStopped && observed->phase == "stopped")) {
      s.reasons.emplace_back(kReasonRuntimeNotStopped);
    }
  }
  if (now < retained->recovery_until) s.reasons.emplace_back(kReasonRecoveryWindow);
  if (Adopting(retained->intent)) {
    auto rollout = repository_.GetRollout(ctx, workspace_id, agent_id);
    if (!rollout) return Fail(rollout.error());
    if (now < rollout->recovery_until) s.reasons.emplace_back(kReasonMigrationRecoveryWindow);
    const bool gate_open = rollout->phase == "verified" && rollout->rollback_ready &&
                           !rollout->expected_pvc_uid.empty() &&
                           rollout->expected_pvc_uid == rollout->observed_pvc_uid;
    if (!gate_open) s.reasons.emplace_back(kReasonMigrationGateClosed);
    s.rollout = std::move(*rollout);
  }
  s.cleanup_blocked = !s.reasons.empty();
  s.cleanup_eligible = s.reasons.empty();
  return s;
}

}  // namespace keelhouse::agentruntimeplane
