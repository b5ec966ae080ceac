/*
 * Carries each agent change along one path: read the durable intent, refuse the change while an
 * adoption rollout owns the agent, store it, apply the stored intent through the runtime client,
 * check the returned observation against that intent, record it, and answer intent and observation
 * together. ValidateObserved is the check between the client and the store, and an observation
 * that fails it is never recorded. The reconcile pass runs the same apply-check-record path over
 * tenants, intents and retained intents, gathering errors instead of stopping. The autoscale pass
 * hands running, non-adopting agents to the repository's autoscale side when the repository has
 * one.
 */
#include "services/keelhouse/internal/agentruntimeplane/service.hpp"

#include <utility>

#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentruntimeplane {
namespace {

using qor::ErrorKind;
using qor::Fail;

// Only the adopt-legacy-default mode counts as adopting; an empty or none mode does not.
bool ServiceAdopting(const Intent& intent) {
  return intent.migration_mode == kMigrationAdoptLegacyDefault;
}

// Every validation mismatch is an internal error, never a conflict, which keeps it apart from the
// conflicts that refuse a request.
Status Invalid(const char* text) { return Fail(ErrorKind::kInternal, text); }

// The answer: the stored intent, with the adopted volume's UID shown once the runtime reports
// one (nothing is stored).
Runtime Answer(Intent intent, Observed observed) {
  // Example: an intent with no recorded UID and an observation adopting {legacy-pvc, uid-1}
  // answers uid-1; an intent that already has a UID keeps its own.
  if (intent.legacy_pvc_uid.empty() && observed.storage.adopt_existing_pvc) {
    intent.legacy_pvc_uid = observed.storage.adopt_existing_pvc->uid;
  }
  return Runtime{std::move(intent), std::move(observed)};
}

}  // namespace

// The checks run in a fixed order and the first failure wins: identity, environment, token,
// control fence, ready-phase catch-up, storage, resources, then migration.
Status ValidateObserved(const Intent& intent, const Observed& observed) {
  if (intent.workspace_id != observed.workspace_id || intent.agent_id != observed.agent_id) {
    return Invalid("AgentRuntime identity does not match durable agent");
  }
  if (intent.environment != observed.environment) {
    return Invalid("AgentRuntime environment does not match durable workspace");
  }
  if (intent.token_generation != observed.token_generation) {
    return Invalid("AgentRuntime token generation does not match durable agent");
  }
  // A control_generation of 0 on the intent skips that comparison, but the migration fence must
  // always be equal. Example: intent 0 with fence 1 against observed 7 with fence 1 passes;
  // against observed fence 0 it fails.
  if ((intent.control_generation > 0 && intent.control_generation != observed.control_generation) ||
      intent.migration_fence != observed.migration_fence) {
    return Invalid("AgentRuntime control fence does not match durable agent");
  }
  // Only a ready runtime must have caught up with the token and with its own resource generation;
  // a starting runtime may lag behind.
  if (observed.phase == "ready") {
    if (observed.observed_token_generation != intent.token_generation) {
      return Invalid("ready AgentRuntime has not observed the durable token generation");
    }
    if (observed.generation != observed.observed_generation) {
      return Invalid("ready AgentRuntime has not observed the current resource generation");
    }
  }
  // A storage_gib of 0 leaves the size unchecked.
  if (intent.storage_gib > 0 && intent.storage_gib != observed.storage.size_gib) {
    return Invalid("AgentRuntime storage does not match durable agent intent");
  }
  if (!ResourcesEqual(intent.resources.text, observed.resources.text)) {
    return Invalid("AgentRuntime resources do not match durable agent intent");
  }
  const auto& adopted = observed.storage.adopt_existing_pvc;
  // Without migration, any sign of adoption makes the observation invalid.
  if (intent.migration_mode.empty() || intent.migration_mode == kMigrationNone) {
    if (adopted) return Invalid("non-migrating AgentRuntime exposes legacy PVC adoption");
    return qor::Ok();
  }
  if (intent.migration_mode == kMigrationAdoptLegacyDefault) {
    // The adopted volume must carry the intent's name and a non-empty UID. The UID is compared
    // only when the intent already has one, so the first reported UID is accepted.
    if (!adopted || adopted->name != intent.legacy_pvc_name || adopted->uid.empty() ||
        (!intent.legacy_pvc_uid.empty() && adopted->uid != intent.legacy_pvc_uid)) {
      return Invalid("AgentRuntime legacy PVC identity does not match durable migration intent");
    }
    // The legacy runtime name is always compared; the observation's own PVC name and UID are
    // compared only when they are reported.
    if (observed.legacy_runtime_name != intent.legacy_runtime_name ||
        (!observed.pvc_name.empty() && observed.pvc_name != adopted->name) ||
        (!observed.pvc_uid.empty() && observed.pvc_uid != adopted->uid)) {
      return Invalid(
          "AgentRuntime legacy runtime observation does not match durable migration intent");
    }
    return qor::Ok();
  }
  // Any other mode fails every observation.
  return Invalid("durable agent migration mode is unsupported");
}

Status Service::EnsureApplyAllowed(const Ctx& ctx, const Intent& intent) {
  // Ordinary agents never read the rollout.
  if (!ServiceAdopting(intent)) return qor::Ok();
  auto rollout = repository_.GetRollout(ctx, intent.workspace_id, intent.agent_id);
  if (!rollout) return Fail(rollout.error());
  // An adopting agent may change only once its rollout has left pending, is not blocked and has no
  // operation other than idle.
  if (rollout->phase == "pending" || rollout->phase == "blocked" || rollout->operation != "idle") {
    return Fail(domain::ErrConflict);
  }
  return qor::Ok();
}

Result<Runtime> Service::ApplyStored(const Ctx& ctx, const Intent& stored, ApplyKind kind,
                                     std::int64_t size_gib) {
  // The gate is checked again on the intent the store returned; if it refuses now, the stored
  // change stays in the store without being applied.
  if (Status s = EnsureApplyAllowed(ctx, stored); !s) return Fail(s.error());
  // ExpandStorage passes the size alongside the intent that already carries it; every other kind
  // goes through Apply.
  auto observed = kind == ApplyKind::kExpandStorage ? client_.ExpandStorage(ctx, stored, size_gib)
                                                    : client_.Apply(ctx, stored);
  if (!observed) return Fail(observed.error());
  if (Status s = ValidateObserved(stored, *observed); !s) return Fail(s.error());
  if (Status s = repository_.Observe(ctx, stored.workspace_id, stored.agent_id, *observed); !s) {
    return Fail(s.error());
  }
  return Answer(stored, std::move(*observed));
}

Result<Runtime> Service::ApplyFencedDesiredState(const Ctx& ctx, std::string_view workspace_id,
                                                 std::string_view agent_id,
                                                 std::string_view desired_state,
                                                 std::string_view operation,
                                                 std::int64_t operation_generation) {
  // EnsureApplyAllowed is not called here, because it refuses any non-idle operation and this path
  // is called for a named operation. The store's fence on operation name and generation gates the
  // write instead.
  auto stored = repository_.SetDesiredStateFenced(ctx, workspace_id, agent_id, desired_state,
                                                  operation, operation_generation);
  if (!stored) return Fail(stored.error());
  auto observed = client_.Apply(ctx, *stored);
  if (!observed) return Fail(observed.error());
  if (Status s = ValidateObserved(*stored, *observed); !s) return Fail(s.error());
  if (Status s = repository_.Observe(ctx, workspace_id, agent_id, *observed); !s) {
    return Fail(s.error());
  }
  return Answer(std::move(*stored), std::move(*observed));
}

Result<Runtime> Service::Get(const Ctx& ctx, std::string_view workspace_id,
                             std::string_view agent_id) {
  // Reading also records the observation, so Get refreshes what the store holds.
  auto intent = repository_.GetIntent(ctx, workspace_id, agent_id);
  if (!intent) return Fail(intent.error());
  auto observed = client_.Get(ctx, workspace_id, agent_id);
  if (!observed) return Fail(observed.error());
  if (Status s = ValidateObserved(*intent, *observed); !s) return Fail(s.error());
  if (Status s = repository_.Observe(ctx, workspace_id, agent_id, *observed); !s) {
    return Fail(s.error());
  }
  return Answer(std::move(*intent), std::move(*observed));
}

Result<Runtime> Service::SetDesiredState(const Ctx& ctx, std::string_view workspace_id,
                                         std::string_view agent_id,
                                         std::string_view desired_state) {
  // Only Running may be set here; in this file Stopped is written only through
  // ApplyFencedDesiredState.
  if (desired_state != kDesiredRunning) return Fail(domain::ErrConflict);
  auto intent = repository_.GetIntent(ctx, workspace_id, agent_id);
  if (!intent) return Fail(intent.error());
  if (Status s = EnsureApplyAllowed(ctx, *intent); !s) return Fail(s.error());
  auto stored = repository_.SetDesiredState(ctx, workspace_id, agent_id, desired_state);
  if (!stored) return Fail(stored.error());
  return ApplyStored(ctx, *stored, ApplyKind::kApply, 0);
}

Result<Runtime> Service::ExpandStorage(const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view agent_id, std::int64_t size_gib) {
  // The range is inclusive: 10 and 25 pass, while 9 and 26 are refused before any read.
  if (size_gib < 10 || size_gib > 25) return Fail(domain::ErrConflict);
  auto intent = repository_.GetIntent(ctx, workspace_id, agent_id);
  if (!intent) return Fail(intent.error());
  if (Status s = EnsureApplyAllowed(ctx, *intent); !s) return Fail(s.error());
  auto stored = repository_.ExpandStorage(ctx, workspace_id, agent_id, size_gib);
  if (!stored) return Fail(stored.error());
  return ApplyStored(ctx, *stored, ApplyKind::kExpandStorage, size_gib);
}

Result<Runtime> Service::UpdateResources(const Ctx& ctx, std::string_view workspace_id,
                                         std::string_view agent_id,
                                         const ResourceRequirements& resources) {
  // Resources are canonicalised first, so bad values fail before the store is touched.
  auto canonical = CanonicalResources(resources);
  if (!canonical) return Fail(canonical.error());
  auto intent = repository_.GetIntent(ctx, workspace_id, agent_id);
  if (!intent) return Fail(intent.error());
  if (Status s = EnsureApplyAllowed(ctx, *intent); !s) return Fail(s.error());
  auto stored = repository_.UpdateResources(ctx, workspace_id, agent_id, *canonical);
  if (!stored) return Fail(stored.error());
  return ApplyStored(ctx, *stored, ApplyKind::kApply, 0);
}

Result<Runtime> Service::RotateTokenGeneration(const Ctx& ctx, std::string_view workspace_id,
                                               std::string_view agent_id) {
  auto intent = repository_.GetIntent(ctx, workspace_id, agent_id);
  if (!intent) return Fail(intent.error());
  if (Status s = EnsureApplyAllowed(ctx, *intent); !s) return Fail(s.error());
  auto stored = repository_.RotateTokenGeneration(ctx, workspace_id, agent_id);
  if (!stored) return Fail(stored.error());
  // The gate is checked again after the rotation, as ApplyStored does, before anything is applied.
  if (Status s = EnsureApplyAllowed(ctx, *stored); !s) return Fail(s.error());
  auto observed = client_.Apply(ctx, *stored);
  if (!observed) return Fail(observed.error());
  // Example: the stored token generation is 4 and a ready runtime reports 3. It is judged as
  // starting and answered, but not recorded.
  const bool taken = observed->observed_token_generation == stored->token_generation;
  if (!taken && observed->phase == "ready") {
    // A runtime still serving the old token is judged as one that is starting.
    Observed starting = *observed;
    // Judging the runtime as starting skips only the ready catch-up checks; identity, fence,
    // storage, resources and migration are still enforced.
    starting.phase = "starting";
    if (Status s = ValidateObserved(*stored, starting); !s) return Fail(s.error());
  } else if (Status s = ValidateObserved(*stored, *observed); !s) {
    return Fail(s.error());
  }
  // An observation that has not taken the new token is not recorded, so the store keeps its
  // earlier observation.
  if (taken) {
    if (Status s = repository_.Observe(ctx, workspace_id, agent_id, *observed); !s) {
      return Fail(s.error());
    }
  }
  return Answer(std::move(*stored), std::move(*observed));
}

Status Service::ApplyOne(const Ctx& ctx, const Intent& intent) {
  auto observed = client_.Apply(ctx, intent);
  if (!observed) return Fail(observed.error());
  // A validation failure is returned as it is, and nothing is recorded.
  if (Status s = ValidateObserved(intent, *observed); !s) return s;
  return repository_.Observe(ctx, intent.workspace_id, intent.agent_id, *observed);
}

std::vector<Error> Service::ReconcileAll(const Ctx& ctx) {
  std::vector<Error> errors;
  // Tenants come first, so every workspace is prepared before any agent is applied; a tenant
  // failure is noted and the pass goes on.
  auto tenants = repository_.ListTenantIntents(ctx);
  if (!tenants) return {tenants.error()};
  for (const TenantIntent& tenant : *tenants) {
    // A done context stops the pass at once, with its error last.
    if (auto e = ctx.Err()) {
      errors.push_back(*e);
      return errors;
    }
    if (Status s = client_.EnsureTenant(ctx, tenant); !s) errors.push_back(s.error());
  }
  auto intents = repository_.ListIntents(ctx);
  // Without the intent list the pass ends, so retained runtimes are not stopped on this pass
  // either.
  if (!intents) {
    errors.push_back(intents.error());
    return errors;
  }
  for (Intent& intent : *intents) {
    if (auto e = ctx.Err()) {
      errors.push_back(*e);
      return errors;
    }
    if (Status s = EnsureApplyAllowed(ctx, intent); !s) {
      // An adoption in progress owns its agent until it is idle again.
      if (!(ServiceAdopting(intent) && s.error().Is(domain::ErrConflict)))
        errors.push_back(s.error());
      continue;
    }
    // Reconcile drives every allowed agent to Running: a stored non-Running state is overwritten
    // in the store before the apply.
    if (intent.desired_state != kDesiredRunning) {
      auto stored =
          repository_.SetDesiredState(ctx, intent.workspace_id, intent.agent_id, kDesiredRunning);
      if (!stored) {
        errors.push_back(stored.error());
        continue;
      }
      // The stored intent replaces the listed one, so the apply uses what the store now holds.
      intent = std::move(*stored);
    }
    if (Status s = ApplyOne(ctx, intent); !s) errors.push_back(s.error());
  }
  auto retained = repository_.ListRetainedIntents(ctx);
  if (!retained) {
    errors.push_back(retained.error());
    return errors;
  }
  for (const RetainedIntent& r : *retained) {
    if (auto e = ctx.Err()) {
      errors.push_back(*e);
      return errors;
    }
    auto stopped = client_.StopRetained(ctx, r);
    if (stopped) continue;
    // Only not found may be excused, and only for a runtime with no vault reference and no volume
    // UID.
    const bool gone = stopped.error().Is(domain::ErrNotFound);
    // A runtime that never held data may simply be gone; one that did must be accounted for.
    if (gone && r.memory_vault_ref.empty() && r.pvc_uid.empty()) continue;
    errors.push_back(stopped.error());
  }
  return errors;
}

std::vector<Error> Service::AutoTuneAll(const Ctx& ctx, qor::Time now) {
  // The autoscale side is found by a cast; a repository without it turns the pass into a no-op
  // with no errors.
  auto* autoscale = dynamic_cast<ResourceAutoscaleRepository*>(&repository_);
  if (autoscale == nullptr) return {};
  auto intents = autoscale->ListAutoscaleIntents(ctx);
  if (!intents) return {intents.error()};
  std::vector<Error> errors;
  for (const Intent& intent : *intents) {
    if (auto e = ctx.Err()) {
      errors.push_back(*e);
      return errors;
    }
    // Stopped and adopting agents are left alone.
    if (intent.desired_state != kDesiredRunning || ServiceAdopting(intent)) continue;
    auto demand = autoscale->Demand(ctx, intent.workspace_id, intent.agent_id);
    if (!demand) {
      errors.push_back(demand.error());
      continue;
    }
    // A false result (nothing changed) is not an error; only failures are kept.
    if (auto changed = autoscale->ConsiderAutoscale(ctx, intent, *demand, now); !changed) {
      errors.push_back(changed.error());
    }
  }
  return errors;
}

}  // namespace keelhouse::agentruntimeplane
