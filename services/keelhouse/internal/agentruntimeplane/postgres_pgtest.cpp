/*
 * Exercises the Postgres-backed intent store against a live database through the StoreTest
 * fixture, whose helpers create workspaces and agents, run raw SQL and read one agent column back
 * as text. Each test calls a store method, then checks both the returned result and the agent row
 * it should or should not have changed. Refusals are proven by the version and updated_at columns
 * staying as they were. Most case tables share one workspace and number a fresh agent per case
 * with ++seq_. The retry tests put triggers on agents that raise serialization failures on every
 * matching update.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/agentruntimeplane/postgres.hpp"
#include "services/keelhouse/internal/agentruntimeplane/testdata/fixture.hpp"

namespace keelhouse::agentruntimeplane {
namespace {

using namespace std::chrono_literals;
using testdata::TestCtx;

// Adds nothing to StoreTest; it only groups these tests under that fixture's setup.
class IntentStore : public testdata::StoreTest {};

// RotateTokenGeneration is allowed for an ordinary agent without a rollout row, and for the
// adopting agent only while its rollout is idle in legacy_stopped or ready. A rollout row on an
// ordinary agent, a pending or blocked phase, or a cutover or rollback in flight all give a
// conflict.
TEST_F(IntentStore, MutationGuard) {
  struct Case {
    const char* name;
    bool adopting;
    const char* rollout;  // SQL SET clause for the rollout row; nullptr: no row
    bool allowed;
  };
  // Each rollout string is spliced verbatim after SET in the UPDATE below, so it must be valid SQL
  // for that table.
  const Case kCases[] = {
      {"ordinary agent without a rollout", false, nullptr, true},
      {"ordinary agent with a rollout row", false, "phase = 'ready'", false},
      {"adopting agent, idle and legacy_stopped", true, "phase = 'legacy_stopped'", true},
      {"adopting agent, idle and ready", true, "phase = 'ready'", true},
      {"adopting agent, pending", true, "phase = 'pending'", false},
      {"adopting agent, blocked", true, "phase = 'blocked'", false},
      {"adopting agent, cutover", true,
       "phase = 'ready', operation = 'cutover', operation_generation = 1", false},
      {"adopting agent, rollback", true,
       "phase = 'ready', operation = 'rollback', operation_generation = 1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string ws;
    std::string agent;
    // Adopting cases reuse the fixture's legacy workspace and agent. The UPDATE below only changes
    // an existing row, and these cases get no row inserted here, so they depend on the legacy
    // workspace already having one.
    if (c.adopting) {
      ws = LegacyWorkspace();
      agent = legacy_agent_;
    } else {
      ws = Workspace();
      agent = qor::StrCat("agt_guard_", seq_);
      Agent(ws, agent);
      // The inserted row names this agent as the default and leaves phase to the table default
      // until the UPDATE below sets it.
      if (c.rollout != nullptr) {
        Sql("INSERT INTO collaboration_pivot_rollouts (workspace_id, default_agent_id, "
            "legacy_runtime_name) VALUES ($1::uuid, $2, 'rt')",
            {ws, agent});
      }
    }
    if (c.rollout != nullptr) {
      Sql(qor::StrCat("UPDATE collaboration_pivot_rollouts SET ", c.rollout,
                      " WHERE workspace_id = $1::uuid"),
          {ws});
    }
    // Read before the call so that a success must raise it by exactly one (for example "1" to "2")
    // and a refusal must leave it equal.
    const std::string version = AgentColumn(agent, "version");
    auto rotated = store_->RotateTokenGeneration(TestCtx(), ws, agent);
    EXPECT_EQ(rotated.has_value(), c.allowed);
    if (c.allowed) {
      EXPECT_EQ(AgentColumn(agent, "version"), std::to_string(std::stoi(version) + 1));
      // A rotation sends the agent back to provisioning, and the returned token generation must
      // equal the stored runtime_generation column.
      EXPECT_EQ(rotated->agent_status, "provisioning");
      EXPECT_EQ(rotated->token_generation, std::stoi(AgentColumn(agent, "runtime_generation")));
    } else {
      EXPECT_TRUE(rotated.error().Is(domain::ErrConflict)) << rotated.error().Message();
      EXPECT_EQ(AgentColumn(agent, "version"), version);
    }
  }
  // An unknown agent is not found rather than a conflict. GetIntent with a workspace id that is
  // not a UUID also reports not found, not a parse error.
  auto missing = store_->RotateTokenGeneration(TestCtx(), Workspace(), "agt_missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
  EXPECT_TRUE(store_->GetIntent(TestCtx(), "not-a-uuid", "agt_x").error().Is(domain::ErrNotFound));
}

// The agent's own runtime_desired_state stays Running, yet its intent reads Stopped because the
// workspace is stopped. Both list methods still include it.
TEST_F(IntentStore, StoppedWorkspaceAndChanges) {
  std::string ws = Workspace("Stopped");
  Agent(ws, "agt_stopped_ws");
  Intent intent = MustIntent(ws, "agt_stopped_ws");
  EXPECT_EQ(intent.desired_state, "Stopped");
  EXPECT_EQ(AgentColumn("agt_stopped_ws", "runtime_desired_state"), "Running");
  auto eligible = store_->ListAutoscaleIntents(TestCtx());
  ASSERT_TRUE(eligible);
  // A size of exactly 1 shows that a stopped workspace's agent is kept in the autoscale list
  // rather than filtered out.
  ASSERT_EQ(eligible->size(), 1u);
  EXPECT_EQ((*eligible)[0].desired_state, "Stopped");
  auto tenants = store_->ListTenantIntents(TestCtx());
  ASSERT_TRUE(tenants);
  ASSERT_EQ(tenants->size(), 1u);
  EXPECT_EQ((*tenants)[0].environment, "production");

  // Desired state: only "Running", and an unchanged one writes nothing.
  EXPECT_TRUE(store_->SetDesiredState(TestCtx(), ws, "agt_stopped_ws", "Stopped")
                  .error()
                  .Is(domain::ErrConflict));
  // Running equals the stored value, so the call succeeds without a write and version stays 1.
  ASSERT_TRUE(store_->SetDesiredState(TestCtx(), ws, "agt_stopped_ws", "Running"));
  EXPECT_EQ(AgentColumn("agt_stopped_ws", "version"), "1");

  // Storage only grows, within 10 to 25 GiB.
  ASSERT_TRUE(store_->ExpandStorage(TestCtx(), ws, "agt_stopped_ws", 10));
  // Asking for the current 10 GiB is accepted as a no-op, so version is still 1.
  EXPECT_EQ(AgentColumn("agt_stopped_ws", "version"), "1");
  // Growing to 12 is a real change: the returned control_generation becomes 2, matching the
  // agent's raised version.
  auto grown = store_->ExpandStorage(TestCtx(), ws, "agt_stopped_ws", 12);
  ASSERT_TRUE(grown) << grown.error().Message();
  EXPECT_EQ(grown->storage_gib, 12);
  EXPECT_EQ(grown->control_generation, 2);
  // 11 is below the current 12, so the call is refused as a shrink.
  EXPECT_TRUE(
      store_->ExpandStorage(TestCtx(), ws, "agt_stopped_ws", 11).error().Is(domain::ErrConflict));
  // 30 exceeds the 25 GiB ceiling.
  EXPECT_TRUE(
      store_->ExpandStorage(TestCtx(), ws, "agt_stopped_ws", 30).error().Is(domain::ErrConflict));
  // Neither refused call touched the stored size.
  EXPECT_EQ(AgentColumn("agt_stopped_ws", "runtime_storage_gib"), "12");

  // A deleted agent has no intent.
  DeleteAgent("agt_stopped_ws");
  EXPECT_TRUE(store_->GetIntent(TestCtx(), ws, "agt_stopped_ws").error().Is(domain::ErrNotFound));
}

// Maps each reported phase to the agent status it writes. An unknown phase, or a control
// generation that is not exactly the agent's version, is a conflict that writes neither status nor
// updated_at.
TEST_F(IntentStore, ObservePhases) {
  struct Case {
    const char* name;
    const char* phase;
    std::int64_t control_delta;  // added to the agent's version
    const char* status;          // nullptr: conflict and nothing written
  };
  const Case kCases[] = {
      {"ready", "ready", 0, "ready"},
      {"starting", "starting", 0, "provisioning"},
      {"empty", "", 0, "provisioning"},
      {"pending_capacity", "pending_capacity", 0, "provisioning"},
      {"pending_deletion", "pending_deletion", 0, "deleting"},
      {"unknown phase", "exploded", 0, nullptr},
      {"control generation older than version", "ready", -1, nullptr},
      {"control generation newer than version", "ready", 1, nullptr},
  };
  std::string ws = Workspace();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each agent is created with status stopped, so any write by Observe would show up as a
    // different status.
    std::string agent = qor::StrCat("agt_observe_", ++seq_);
    Agent(ws, agent, "stopped");
    Intent intent = MustIntent(ws, agent);
    // Matching builds an observation consistent with the intent; only the phase and the control
    // generation vary between cases.
    Observed o = testdata::Matching(intent, c.phase);
    // A delta of -1 or +1 moves the generation off the version in either direction; only an exact
    // match is accepted.
    o.control_generation += c.control_delta;
    // Captured so a refused observation can be shown to leave the row's timestamp untouched.
    const std::string updated = AgentColumn(agent, "updated_at");
    Status s = store_->Observe(TestCtx(), ws, agent, o);
    if (c.status != nullptr) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(AgentColumn(agent, "status"), c.status);
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(domain::ErrConflict)) << s.error().Message();
      EXPECT_EQ(AgentColumn(agent, "status"), "stopped");
      EXPECT_EQ(AgentColumn(agent, "updated_at"), updated);
    }
  }
  // A control generation of 0 is refused even where the agent's version would not catch it.
  std::string agent = qor::StrCat("agt_observe_", ++seq_);
  Agent(ws, agent, "stopped");
  Observed zero = testdata::Matching(MustIntent(ws, agent));
  zero.control_generation = 0;
  EXPECT_TRUE(store_->Observe(TestCtx(), ws, agent, zero).error().Is(domain::ErrConflict));
  // An observation about another agent is refused before anything is read.
  EXPECT_TRUE(store_->Observe(TestCtx(), ws, "agt_other", zero).error().Is(domain::ErrConflict));
}

// The first observation that carries a volume stores its name into memory_vault_ref and its uid
// into pvc_uid. A repeat writes nothing, and a different uid is refused.
TEST_F(IntentStore, ObserveFillsVolumeIdentityOnce) {
  std::string ws = Workspace();
  Agent(ws, "agt_volume");
  Observed o = testdata::Matching(MustIntent(ws, "agt_volume"));
  o.pvc_name = "vol-a";
  o.pvc_uid = "uid-a";
  ASSERT_TRUE(store_->Observe(TestCtx(), ws, "agt_volume", o));
  EXPECT_EQ(AgentColumn("agt_volume", "memory_vault_ref"), "vol-a");
  EXPECT_EQ(AgentColumn("agt_volume", "pvc_uid"), "uid-a");
  // The same observation again writes nothing.
  const std::string updated = AgentColumn("agt_volume", "updated_at");
  ASSERT_TRUE(store_->Observe(TestCtx(), ws, "agt_volume", o));
  EXPECT_EQ(AgentColumn("agt_volume", "updated_at"), updated);
  // Another volume is refused.
  o.pvc_uid = "uid-b";
  // The changed phase rides along with the foreign uid. Status stays ready below, so the whole
  // observation is refused, not just the volume part.
  o.phase = "degraded";
  EXPECT_TRUE(store_->Observe(TestCtx(), ws, "agt_volume", o).error().Is(domain::ErrConflict));
  EXPECT_EQ(AgentColumn("agt_volume", "pvc_uid"), "uid-a");
  EXPECT_EQ(AgentColumn("agt_volume", "status"), "ready");
}

// A sequence-counted trigger fails the first N agent updates with serialization_failure. Observe
// survives two failed attempts but not three, and then reports a conflict with the row unchanged.
TEST_F(IntentStore, ObserveRetriesSerializationFailures) {
  std::string ws = Workspace();
  Sql("CREATE SEQUENCE injected_failures");
  struct Case {
    const char* name;
    int failures;
    bool ok;
  };
  const Case kCases[] = {{"two failures, then success", 2, true}, {"three failures", 3, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // is_called = false makes the next nextval return 1. With failures = 2, values 1 and 2 raise
    // and value 3 lets the update through.
    Sql("SELECT setval('injected_failures', 1, false)");
    // CREATE OR REPLACE lets the second case swap its threshold into the same function body.
    Sql(
        qor::StrCat("CREATE OR REPLACE FUNCTION inject_failure() RETURNS trigger LANGUAGE plpgsql "
                    "AS $$ BEGIN IF nextval('injected_failures') <= ",
                    c.failures,
                    " THEN RAISE EXCEPTION 'injected' USING ERRCODE = 'serialization_failure'; "
                    "END IF; RETURN NEW; END $$"));
    // Fires before every row update on agents, so each of the store's attempts to update the agent
    // trips it.
    Sql("CREATE OR REPLACE TRIGGER inject_failure BEFORE UPDATE ON agents FOR EACH ROW "
        "EXECUTE FUNCTION inject_failure()");
    std::string agent = qor::StrCat("agt_retry_", ++seq_);
    Agent(ws, agent, "stopped");
    Observed o = testdata::Matching(MustIntent(ws, agent));
    // Timing the call pins the waits between retries. They total at least 75 ms but stay well
    // under 5 s.
    const auto start = std::chrono::steady_clock::now();
    Status s = store_->Observe(TestCtx(), ws, agent, o);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Dropped before any ASSERT below can return early, so the trigger never outlives its case.
    Sql("DROP TRIGGER inject_failure ON agents");
    EXPECT_GE(elapsed, 75ms);
    EXPECT_LT(elapsed, 5s);
    if (c.ok) {
      EXPECT_TRUE(s) << s.error().Message();
      EXPECT_EQ(AgentColumn(agent, "status"), "ready");
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(domain::ErrConflict)) << s.error().Message();
      EXPECT_EQ(AgentColumn(agent, "status"), "stopped");
    }
  }
}

// With every update failing, a 15 ms deadline expires while Observe is waiting to retry. The call
// returns the context's deadline error instead of running out of attempts with a conflict.
TEST_F(IntentStore, ObserveRetryWaitEndsWithTheContext) {
  std::string ws = Workspace();
  Agent(ws, "agt_cancel", "stopped");
  Sql("CREATE FUNCTION always_fail() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'injected' USING ERRCODE = 'serialization_failure'; END $$");
  Sql("CREATE TRIGGER always_fail BEFORE UPDATE ON agents FOR EACH ROW "
      "EXECUTE FUNCTION always_fail()");
  Observed o = testdata::Matching(MustIntent(ws, "agt_cancel"));
  // The deadline falls inside the first wait.
  qor::Ctx ctx = qor::Ctx::Background().WithTimeout(15ms);
  Status s = store_->Observe(ctx, ws, "agt_cancel", o);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(qor::ErrDeadlineExceeded)) << s.error().Message();
}

// agt_busy has 3 sessions, one archived, so 2 count. Of its workflows, only w1 is enabled and not
// deleted, so 1 counts, and of its schedules only s1. Its recent runs are queued, running and the
// failed run 1 hour ago, giving 3, while the run 2 days old is excluded. Active runs are queued
// plus running, giving 2. No usage is recorded, so has_usage is false.
TEST_F(IntentStore, DemandCounts) {
  std::string ws = Workspace();
  Agent(ws, "agt_busy");
  Agent(ws, "agt_idle");
  Sql("INSERT INTO agent_sessions (workspace_id, agent_id, visibility, archived_at) VALUES "
      "($1::uuid, 'agt_busy', 'private', NULL), ($1::uuid, 'agt_busy', 'private', NULL), "
      "($1::uuid, 'agt_busy', 'private', now()), ($1::uuid, 'agt_idle', 'private', NULL)",
      {ws});
  Sql("INSERT INTO agent_workflows (workspace_id, agent_id, name, enabled, deleted_at) VALUES "
      "($1::uuid, 'agt_busy', 'w1', true, NULL), ($1::uuid, 'agt_busy', 'w2', false, NULL), "
      "($1::uuid, 'agt_busy', 'w3', true, now())",
      {ws});
  Sql("INSERT INTO agent_schedules (workspace_id, agent_id, name, schedule, enabled) VALUES "
      "($1::uuid, 'agt_busy', 's1', '{}', true), ($1::uuid, 'agt_busy', 's2', '{}', false)",
      {ws});
  Sql("INSERT INTO agent_runs (workspace_id, agent_id, status, created_at) VALUES "
      "($1::uuid, 'agt_busy', 'queued', now()), ($1::uuid, 'agt_busy', 'running', now()), "
      "($1::uuid, 'agt_busy', 'succeeded', now() - interval '2 days'), "
      "($1::uuid, 'agt_busy', 'failed', now() - interval '1 hour')",
      {ws});
  auto d = store_->Demand(TestCtx(), ws, "agt_busy");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->sessions, 2);
  EXPECT_EQ(d->workflows, 1);
  EXPECT_EQ(d->schedules, 1);
  EXPECT_EQ(d->recent_runs, 3);
  EXPECT_EQ(d->active_runs, 2);
  EXPECT_FALSE(d->has_usage);

  // Inside one transaction the database's clock stands still: a run created exactly 24 hours
  // before it counts, one a microsecond older does not.
  auto tx = pool_->Begin(TestCtx());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(TestCtx(),
                       "INSERT INTO agent_runs (workspace_id, agent_id, status, created_at) VALUES "
                       "($1::uuid, 'agt_idle', 'succeeded', now() - interval '24 hours'), "
                       "($1::uuid, 'agt_idle', 'succeeded', "
                       "now() - interval '24 hours 1 microsecond')",
                       {ws}));
  // Runs on the open transaction, so it sees the uncommitted runs and the same now(). The run
  // exactly 24 hours old counts, so the boundary is inclusive. sessions is 1 from agt_idle's
  // earlier session.
  auto edge = QueryDemand(TestCtx(), *tx, ws, "agt_idle");
  ASSERT_TRUE(edge) << edge.error().Message();
  EXPECT_EQ(edge->recent_runs, 1);
  EXPECT_EQ(edge->sessions, 1);
}

TEST_F(IntentStore, Autoscale) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // A fixed instant, so every time ConsiderAutoscale sees is an explicit offset passed as its
  // argument rather than the wall clock.
  const qor::Time noon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + hours(12);
  std::string ws = Workspace();
  Agent(ws, "agt_scale");
  Intent intent = MustIntent(ws, "agt_scale");
  // 21 sessions exceeds 20, so TargetResourceTier returns 2.
  const AgentDemand tier2{.sessions = 21};
  auto consider = [&](const AgentDemand& d, qor::Time at) {
    auto r = store_->ConsiderAutoscale(TestCtx(), intent, d, at);
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  };
  // The first sighting only records candidate tier 2 and its start time; nothing is applied yet.
  EXPECT_FALSE(consider(tier2, noon));
  EXPECT_EQ(AgentColumn("agt_scale", "runtime_autoscale_candidate_tier"), "2");
  const std::string since = AgentColumn("agt_scale", "runtime_autoscale_candidate_since");

  // 4 minutes is too soon. The candidate start is kept, not reset, and version is unchanged.
  EXPECT_FALSE(consider(tier2, noon + minutes(4)));
  EXPECT_EQ(AgentColumn("agt_scale", "runtime_autoscale_candidate_since"), since);
  EXPECT_EQ(AgentColumn("agt_scale", "version"), "1");

  AgentDemand queued = tier2;
  queued.active_runs = 1;
  // At 5 minutes the candidate is old enough, but one active run holds the change back. The target
  // is still 2, since active_runs must exceed 2 to move the tier.
  EXPECT_FALSE(consider(queued, noon + minutes(5)));
  EXPECT_EQ(AgentColumn("agt_scale", "version"), "1");

  // At 5 minutes with no active runs, tier 2 is applied. Resources are rewritten, status goes to
  // provisioning, version becomes 2, the candidate is cleared and runtime_autoscale_last_change_at
  // is set to the given time.
  EXPECT_TRUE(consider(tier2, noon + minutes(5)));
  EXPECT_EQ(CurrentResourceTier(AgentColumn("agt_scale", "runtime_resources")), 2);
  EXPECT_EQ(AgentColumn("agt_scale", "status"), "provisioning");
  EXPECT_EQ(AgentColumn("agt_scale", "version"), "2");
  EXPECT_EQ(AgentColumn("agt_scale", "runtime_autoscale_candidate_tier"), "");
  EXPECT_EQ(Text("SELECT (runtime_autoscale_last_change_at = $1::timestamptz)::text FROM agents "
                 "WHERE id = 'agt_scale'",
                 {noon + minutes(5)}),
            "true");

  // Within 30 minutes of that change the next step waits, however long its candidate held.
  const AgentDemand tier3{.sessions = 101};
  // 101 sessions targets tier 3. The candidate starts at minute 6. At minute 34 the last change,
  // at minute 5, is only 29 minutes old, so the step waits. At minute 35 it is 30 minutes old and
  // tier 3 applies.
  EXPECT_FALSE(consider(tier3, noon + minutes(6)));
  EXPECT_FALSE(consider(tier3, noon + minutes(34)));
  EXPECT_EQ(CurrentResourceTier(AgentColumn("agt_scale", "runtime_resources")), 2);
  EXPECT_TRUE(consider(tier3, noon + minutes(35)));
  EXPECT_EQ(CurrentResourceTier(AgentColumn("agt_scale", "runtime_resources")), 3);

  // A lower target without measured usage only clears a candidate.
  Sql("UPDATE agents SET runtime_autoscale_candidate_tier = 1, "
      "runtime_autoscale_candidate_since = $1 WHERE id = 'agt_scale'",
      {noon});
  // Empty demand targets tier 0, below the current 3. Even 48 hours after the seeded candidate, no
  // step down happens without has_usage.
  EXPECT_FALSE(consider(AgentDemand{}, noon + hours(48)));
  EXPECT_EQ(AgentColumn("agt_scale", "runtime_autoscale_candidate_tier"), "");
  EXPECT_EQ(CurrentResourceTier(AgentColumn("agt_scale", "runtime_resources")), 3);

  // Explicit resources switch autoscaling off.
  Sql("UPDATE agents SET runtime_autoscale_candidate_tier = 2, "
      "runtime_autoscale_candidate_since = $1 WHERE id = 'agt_scale'",
      {noon});
  // Setting tier 1's resources by hand switches autoscaling off and clears the seeded candidate.
  auto explicit_resources =
      store_->UpdateResources(TestCtx(), ws, "agt_scale", ResourcesForTier(1));
  ASSERT_TRUE(explicit_resources) << explicit_resources.error().Message();
  EXPECT_EQ(AgentColumn("agt_scale", "runtime_autoscale_enabled"), "false");
  EXPECT_EQ(AgentColumn("agt_scale", "runtime_autoscale_candidate_tier"), "");
  const std::string version = AgentColumn("agt_scale", "version");
  // Once autoscaling is off, a tier 3 demand writes nothing, and the agent drops out of the
  // autoscale list.
  EXPECT_FALSE(consider(tier3, noon + hours(72)));
  EXPECT_EQ(AgentColumn("agt_scale", "version"), version);
  EXPECT_EQ(AgentColumn("agt_scale", "runtime_autoscale_candidate_tier"), "");
  auto listed = store_->ListAutoscaleIntents(TestCtx());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// A cpu request of 9 is 9000 millicores, above the 1500 bound, so the update conflicts.
// runtime_autoscale_enabled stays true, showing a refused update has no side effects.
TEST_F(IntentStore, UpdateResourcesRefusesOutOfShape) {
  std::string ws = Workspace();
  Agent(ws, "agt_shape");
  auto r = store_->UpdateResources(TestCtx(), ws, "agt_shape", R"({"requests":{"cpu":"9"}})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(domain::ErrConflict));
  EXPECT_EQ(AgentColumn("agt_shape", "runtime_autoscale_enabled"), "true");
}

}  // namespace
}  // namespace keelhouse::agentruntimeplane
