#pragma once
// The agent runtime store on PostgreSQL: intents in the runtime columns of agents, joined with
// the workspace, its runtime row and an adoption rollout row; the mutation guard; fenced
// observations; demand and the autoscale decision; the rollout steps and retained intents.
// Every write runs in one serializable transaction; row locks are always taken in the order
// rollout row, agent row, workspace runtime row. Holds the pool only (not owned); safe for
// concurrent use. Every call blocks.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/agentruntimeplane/service.hpp"

namespace qor::pg {
class Pool;
class Querier;
class Tx;
}  // namespace qor::pg

namespace keelhouse::agentruntimeplane {

// "no rows" is domain::ErrNotFound; SQLSTATE 23514, 23503, 40001 and 40P01 are
// domain::ErrConflict; anything else is returned unchanged.
Error RuntimeClassify(Error err);

// The rollout phase an observation of an adopted volume leads to, or conflict when the rule
// refuses it. token_generation is the agent's runtime_generation.
Result<std::string> ObservedRolloutPhase(std::int64_t token_generation, const Rollout& stored,
                                         const Observed& observed);

class Postgres final : public Repository, public ResourceAutoscaleRepository {
 public:
  explicit Postgres(qor::pg::Pool& pool) : pool_(pool) {}

  // A workspace whose runtime row is "Stopped" makes every agent of it read "Stopped"
  // (the agents' own column keeps its value). The API start-up always sets it.
  Postgres& WithLocalWorkspaceLifecycle() {
    local_workspace_lifecycle_ = true;
    return *this;
  }

  // Intents and observations.
  Result<std::vector<TenantIntent>> ListTenantIntents(const Ctx& ctx) override;
  Result<Intent> GetIntent(const Ctx& ctx, std::string_view workspace_id,
                           std::string_view agent_id) override;
  // No partial list: a row that fails the adopting-agent check ends the call with conflict.
  Result<std::vector<Intent>> ListIntents(const Ctx& ctx) override;
  Result<Intent> SetDesiredState(const Ctx& ctx, std::string_view workspace_id,
                                 std::string_view agent_id,
                                 std::string_view desired_state) override;
  Result<Intent> ExpandStorage(const Ctx& ctx, std::string_view workspace_id,
                               std::string_view agent_id, std::int64_t size_gib) override;
  Result<Intent> UpdateResources(const Ctx& ctx, std::string_view workspace_id,
                                 std::string_view agent_id,
                                 std::string_view resources_json) override;
  Result<Intent> RotateTokenGeneration(const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view agent_id) override;
  // Records an observation under the agent's version and the rollout's operation generation;
  // serialization failures and deadlocks are retried after 25 ms and 50 ms.
  Status Observe(const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
                 const Observed& observed) override;

  // Autoscaling.
  Result<AgentDemand> Demand(const Ctx& ctx, std::string_view workspace_id,
                             std::string_view agent_id) override;
  Result<std::vector<Intent>> ListAutoscaleIntents(const Ctx& ctx) override;
  Result<bool> ConsiderAutoscale(const Ctx& ctx, const Intent& intent, const AgentDemand& demand,
                                 qor::Time now) override;

  // Rollouts and retained intents.
  Result<Rollout> GetRollout(const Ctx& ctx, std::string_view workspace_id,
                             std::string_view agent_id) override;
  Result<Rollout> StopLegacyIntent(const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view agent_id) override;
  Result<Rollout> RecordExpectedPVC(const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id, const ExistingPVC& pvc,
                                    std::int64_t operation_generation) override;
  Result<Rollout> MarkLegacyStopped(const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id,
                                    std::int64_t operation_generation) override;
  Result<Intent> SetDesiredStateFenced(const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view agent_id, std::string_view desired_state,
                                       std::string_view operation,
                                       std::int64_t operation_generation) override;
  Result<Rollout> CompleteCutover(const Ctx& ctx, std::string_view workspace_id,
                                  std::string_view agent_id,
                                  std::int64_t operation_generation) override;
  Result<Rollout> MarkRolloutReady(const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view agent_id, bool rollback_ready) override;
  Result<Rollout> VerifyRollout(const Ctx& ctx, std::string_view workspace_id,
                                std::string_view agent_id) override;
  Result<Rollout> BeginRollback(const Ctx& ctx, std::string_view workspace_id,
                                std::string_view agent_id) override;
  Result<Rollout> RestoreLegacyIntent(const Ctx& ctx, std::string_view workspace_id,
                                      std::string_view agent_id,
                                      std::int64_t operation_generation) override;
  Result<Rollout> ResetRolloutAfterRollback(const Ctx& ctx, std::string_view workspace_id,
                                            std::string_view agent_id,
                                            std::int64_t operation_generation) override;
  Result<RetainedIntent> GetRetainedIntent(const Ctx& ctx, std::string_view workspace_id,
                                           std::string_view agent_id) override;
  // Sets every deleted agent's desired state to "Stopped" first, then lists them, oldest
  // deletion first.
  Result<std::vector<RetainedIntent>> ListRetainedIntents(const Ctx& ctx) override;

 private:
  Status ObserveOnce(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                     std::string_view agent_id, const Observed& observed,
                     const std::string& status);
  // Runs fn in a serializable transaction and commits; errors mapped.
  Status InTx(const Ctx& ctx, const std::function<Status(qor::pg::Tx&)>& fn);
  // The mutation guard, then fn, in one transaction; the intent read back afterwards.
  Result<Intent> Mutate(const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
                        const std::function<Status(qor::pg::Tx&)>& fn);
  // One conditional rollout statement; conflict when it changes no row.
  Result<Rollout> Step(const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
                       std::string_view sql, const std::vector<qor::pg::Param>& params);

  qor::pg::Pool& pool_;
  bool local_workspace_lifecycle_ = false;
};

// A missing pool is refused with "agent runtime database is required".
Result<std::unique_ptr<Postgres>> NewPostgres(qor::pg::Pool* pool);

// The demand counts through q (the pool or an open transaction, whose clock then decides
// what counts as the last 24 hours).
Result<AgentDemand> QueryDemand(const Ctx& ctx, qor::pg::Querier& q, std::string_view workspace_id,
                                std::string_view agent_id);

// The agent's mutation lock inside tx: rollout row, then agent row. Conflict for an ordinary
// agent with a rollout row and for an adopting agent whose rollout is missing, busy, pending
// or blocked; not found for a missing agent.
Status LockOrdinaryAgentMutation(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                                 std::string_view agent_id);

}  // namespace keelhouse::agentruntimeplane
