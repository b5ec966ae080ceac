#pragma once
// The agent runtime service: keeps every agent's runtime in line with its durable intent.
// Changes are stored, applied at once through the runtime client, checked against the intent
// and recorded; the reconcile pass does the same for every live agent and stops the runtimes
// of deleted ones; the autoscale pass sizes agents by their workload. The service holds no
// state of its own: consistency rests on the store. Thread-safe; every call blocks.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/agentruntimeplane/migration.hpp"
#include "services/keelhouse/internal/agentruntimeplane/records.hpp"
#include "services/keelhouse/internal/agentruntimeplane/resources.hpp"

namespace keelhouse::agentruntimeplane {

using qor::Ctx;
using qor::Error;
using qor::Result;
using qor::Status;

// The runtimes themselves (the local agent runtimes in this system).
class Client {
 public:
  virtual ~Client() = default;
  // Makes the runtime match the intent (start, restart or stop) and reports it at once.
  virtual Result<Observed> Apply(const Ctx& ctx, const Intent& intent) = 0;
  // Prepares a workspace for agent runtimes.
  virtual Status EnsureTenant(const Ctx& ctx, const TenantIntent& tenant) = 0;
  // Applies an intent that already carries the new size.
  virtual Result<Observed> ExpandStorage(const Ctx& ctx, const Intent& intent,
                                         std::int64_t size_gib) = 0;
  // The current observation; domain::ErrNotFound when the agent has no runtime.
  virtual Result<Observed> Get(const Ctx& ctx, std::string_view workspace_id,
                               std::string_view agent_id) = 0;
  virtual Status StartLegacy(const Ctx& ctx, const Intent& intent, const Rollout& rollout) = 0;
  virtual Result<LegacyStopResult> StopLegacy(const Ctx& ctx, const Intent& intent,
                                              const Rollout& rollout) = 0;
  // Stops a deleted agent's runtime; domain::ErrNotFound when it has none.
  virtual Result<Observed> StopRetained(const Ctx& ctx, const RetainedIntent& intent) = 0;
};

// The agent runtime store (Postgres). Not found for a missing agent, rollout or workspace;
// conflict for refused arguments and preconditions.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<Rollout> BeginRollback(const Ctx& ctx, std::string_view workspace_id,
                                        std::string_view agent_id) = 0;
  virtual Result<Rollout> CompleteCutover(const Ctx& ctx, std::string_view workspace_id,
                                          std::string_view agent_id,
                                          std::int64_t operation_generation) = 0;
  virtual Result<Intent> ExpandStorage(const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view agent_id, std::int64_t size_gib) = 0;
  virtual Result<Intent> GetIntent(const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view agent_id) = 0;
  virtual Result<RetainedIntent> GetRetainedIntent(const Ctx& ctx, std::string_view workspace_id,
                                                   std::string_view agent_id) = 0;
  virtual Result<Rollout> GetRollout(const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id) = 0;
  virtual Result<std::vector<Intent>> ListIntents(const Ctx& ctx) = 0;
  virtual Result<std::vector<RetainedIntent>> ListRetainedIntents(const Ctx& ctx) = 0;
  virtual Result<std::vector<TenantIntent>> ListTenantIntents(const Ctx& ctx) = 0;
  virtual Result<Rollout> MarkLegacyStopped(const Ctx& ctx, std::string_view workspace_id,
                                            std::string_view agent_id,
                                            std::int64_t operation_generation) = 0;
  virtual Result<Rollout> MarkRolloutReady(const Ctx& ctx, std::string_view workspace_id,
                                           std::string_view agent_id, bool rollback_ready) = 0;
  virtual Status Observe(const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
                         const Observed& observed) = 0;
  virtual Result<Rollout> RecordExpectedPVC(const Ctx& ctx, std::string_view workspace_id,
                                            std::string_view agent_id, const ExistingPVC& pvc,
                                            std::int64_t operation_generation) = 0;
  virtual Result<Rollout> ResetRolloutAfterRollback(const Ctx& ctx, std::string_view workspace_id,
                                                    std::string_view agent_id,
                                                    std::int64_t operation_generation) = 0;
  virtual Result<Rollout> RestoreLegacyIntent(const Ctx& ctx, std::string_view workspace_id,
                                              std::string_view agent_id,
                                              std::int64_t operation_generation) = 0;
  virtual Result<Intent> RotateTokenGeneration(const Ctx& ctx, std::string_view workspace_id,
                                               std::string_view agent_id) = 0;
  virtual Result<Intent> SetDesiredState(const Ctx& ctx, std::string_view workspace_id,
                                         std::string_view agent_id,
                                         std::string_view desired_state) = 0;
  virtual Result<Intent> SetDesiredStateFenced(const Ctx& ctx, std::string_view workspace_id,
                                               std::string_view agent_id,
                                               std::string_view desired_state,
                                               std::string_view operation,
                                               std::int64_t operation_generation) = 0;
  virtual Result<Rollout> StopLegacyIntent(const Ctx& ctx, std::string_view workspace_id,
                                           std::string_view agent_id) = 0;
  virtual Result<Intent> UpdateResources(const Ctx& ctx, std::string_view workspace_id,
                                         std::string_view agent_id,
                                         std::string_view resources_json) = 0;
  virtual Result<Rollout> VerifyRollout(const Ctx& ctx, std::string_view workspace_id,
                                        std::string_view agent_id) = 0;
};

// What the autoscale pass needs besides the Repository; found on the repository at run time.
class ResourceAutoscaleRepository {
 public:
  virtual ~ResourceAutoscaleRepository() = default;
  // Decides on one agent inside one transaction; true when its resources were changed.
  virtual Result<bool> ConsiderAutoscale(const Ctx& ctx, const Intent& intent,
                                         const AgentDemand& demand, qor::Time now) = 0;
  virtual Result<AgentDemand> Demand(const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id) = 0;
  virtual Result<std::vector<Intent>> ListAutoscaleIntents(const Ctx& ctx) = 0;
};

// Checks an observation against the intent it was applied from; the first failing check
// gives a plain error with its text ("AgentRuntime identity does not match durable agent",
// ...). Ok when the observation may be recorded.
Status ValidateObserved(const Intent& intent, const Observed& observed);

class Service {
 public:
  // None is owned; all must outlive the service. The clock decides recovery windows.
  Service(Repository& repository, Client& client, const qor::Clock& clock = qor::DefaultClock())
      : repository_(repository), client_(client), clock_(clock) {}

  // The agent's runtime as the client sees it now; the observation is recorded.
  Result<Runtime> Get(const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id);
  // Only "Running" is accepted (conflict before anything is read otherwise).
  Result<Runtime> SetDesiredState(const Ctx& ctx, std::string_view workspace_id,
                                  std::string_view agent_id, std::string_view desired_state);
  // Grows the storage; a size outside 10 to 25 GiB is a conflict before anything is read.
  Result<Runtime> ExpandStorage(const Ctx& ctx, std::string_view workspace_id,
                                std::string_view agent_id, std::int64_t size_gib);
  // Sets explicit resources (switching the agent's autoscaling off); out-of-range values are a
  // conflict before anything is read.
  Result<Runtime> UpdateResources(const Ctx& ctx, std::string_view workspace_id,
                                  std::string_view agent_id, const ResourceRequirements& resources);
  // Gives the runtime a new token generation. A runtime that has not yet taken it is not an
  // error; its observation is then not recorded.
  Result<Runtime> RotateTokenGeneration(const Ctx& ctx, std::string_view workspace_id,
                                        std::string_view agent_id);

  // One reconcile pass: every error met, in order; only a done context cuts it short (its
  // error last).
  std::vector<Error> ReconcileAll(const Ctx& ctx);
  // One autoscale pass with the pass's time; errors as for ReconcileAll.
  std::vector<Error> AutoTuneAll(const Ctx& ctx, qor::Time now);

  // The adoption of the workspace's legacy runtime by its default agent. Each answers the
  // agent's migration status; not found for a missing agent or (except Migration) a missing
  // rollout; conflict for a step the rollout's phase or operation does not allow. A failing
  // step keeps what earlier steps stored, so a repeated call continues from there.
  // The status of an agent; an adopting agent's runtime that is absent, or stopped and only
  // behind the fence of the operation under way, is reported from the rollout alone.
  Result<MigrationStatus> Migration(const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id);
  // Stops the legacy runtime and starts the agent's own on its volume; an adopting agent only.
  Result<MigrationStatus> Cutover(const Ctx& ctx, std::string_view workspace_id,
                                  std::string_view agent_id);
  // Records that the agent's runtime runs ready on the adopted volume.
  Result<MigrationStatus> MarkReady(const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id);
  // MarkReady, then marks the move verified; conflict unless rollback is ready.
  Result<MigrationStatus> Verify(const Ctx& ctx, std::string_view workspace_id,
                                 std::string_view agent_id);
  // Stops the agent's runtime and gives the legacy runtime back its desired state, within
  // the recovery window. A runtime not yet stopped answers the status; call again.
  Result<MigrationStatus> Rollback(const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view agent_id);
  // Whether a deleted agent's retained data may be removed, and why not; not found for an
  // agent that is not deleted.
  Result<CleanupStatus> Cleanup(const Ctx& ctx, std::string_view workspace_id,
                                std::string_view agent_id);

  // Refuses (conflict) changes of an adopting agent whose rollout is pending, blocked or busy;
  // the rollout's read error is returned unchanged. Ordinary agents are always allowed.
  Status EnsureApplyAllowed(const Ctx& ctx, const Intent& intent);

 private:
  enum class ApplyKind { kApply, kExpandStorage };
  Result<Runtime> ApplyStored(const Ctx& ctx, const Intent& stored, ApplyKind kind,
                              std::int64_t size_gib);
  Status ApplyOne(const Ctx& ctx, const Intent& intent);
  Result<Runtime> ApplyFencedDesiredState(const Ctx& ctx, std::string_view workspace_id,
                                          std::string_view agent_id,
                                          std::string_view desired_state,
                                          std::string_view operation,
                                          std::int64_t operation_generation);

  Repository& repository_;
  Client& client_;
  const qor::Clock& clock_;
};

// The reconcile and autoscale passes run every 10 s and every 5 minutes, the first one
// interval after start; the caller's ticker loop carries them.
inline constexpr qor::Nanos kReconcileInterval = std::chrono::seconds(10);
inline constexpr qor::Nanos kAutoscaleInterval = std::chrono::minutes(5);
inline constexpr std::string_view kReconcileFailed = "agent runtime reconciliation failed";
inline constexpr std::string_view kAutoscaleFailed = "agent runtime autoscaling failed";

}  // namespace keelhouse::agentruntimeplane
