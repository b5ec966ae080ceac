/*
 * Integration tests for Service, run against a fresh Postgres database and the scripted
 * FakeClient. Each test seeds rows through the StoreTest helpers and drives one Service operation.
 * It then reads the agents table back with AgentColumn and checks what the fake client recorded in
 * applied, expanded, tenants and stopped. Together the tests pin down which inputs are rejected
 * before any write, when an operation bumps the agent's version, and when an observed runtime is
 * recorded as the agent's status.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/agentruntimeplane/service.hpp"
#include "services/keelhouse/internal/agentruntimeplane/testdata/fixture.hpp"

namespace keelhouse::agentruntimeplane {
namespace {

using testdata::TestCtx;

class ServiceTest : public testdata::StoreTest {
 protected:
  // Every test starts from one workspace whose runtime desires Running and one agent, agt_main,
  // stored as stopped at version 1. The service shares the fixture's store and fake client, so
  // rows it writes and calls it makes are visible to the assertions.
  void SetUp() override {
    StoreTest::SetUp();
    service_ = std::make_unique<Service>(*store_, client_);
    ws_ = Workspace();
    Agent(ws_, "agt_main", "stopped");
  }
  testdata::FakeClient client_;
  std::unique_ptr<Service> service_;
  std::string ws_;
};

TEST_F(ServiceTest, SetDesiredStateOnlyRunning) {
  // Only the exact string "Running" is accepted: a stopped request, a lowercase spelling and the
  // empty string all fail with conflict.
  for (const char* desired : {"Stopped", "running", ""}) {
    SCOPED_TRACE(desired);
    auto r = service_->SetDesiredState(TestCtx(), ws_, "agt_main", desired);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict));
  }
  // The rejected requests left no trace: the version is still 1 and the client was never asked to
  // apply.
  EXPECT_EQ(AgentColumn("agt_main", "version"), "1");
  EXPECT_TRUE(client_.applied.empty());
  auto r = service_->SetDesiredState(TestCtx(), ws_, "agt_main", "Running");
  ASSERT_TRUE(r) << r.error().Message();
  // The default fake apply returns a ready runtime matching the intent, and that ready phase is
  // written back as the agent's status.
  EXPECT_EQ(r->observed.phase, "ready");
  EXPECT_EQ(AgentColumn("agt_main", "status"), "ready");
}

TEST_F(ServiceTest, ExpandStorage) {
  for (std::int64_t size : {9, 26}) {
    SCOPED_TRACE(size);
    // An unknown agent still answers conflict: the argument is checked first.
    auto r = service_->ExpandStorage(TestCtx(), ws_, "agt_unknown", size);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict));
  }
  // The stored size: nothing written, applied and observed again.
  auto same = service_->ExpandStorage(TestCtx(), ws_, "agt_main", 10);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(AgentColumn("agt_main", "version"), "1");
  EXPECT_EQ(client_.expanded, std::vector<std::int64_t>{10});
  EXPECT_EQ(AgentColumn("agt_main", "status"), "ready");

  // Growing from 10 to 25 GiB writes the new size into the intent and bumps the version from 1 to
  // 2; the fake reports the matching size back.
  auto grown = service_->ExpandStorage(TestCtx(), ws_, "agt_main", 25);
  ASSERT_TRUE(grown) << grown.error().Message();
  EXPECT_EQ(grown->intent.storage_gib, 25);
  EXPECT_EQ(grown->observed.storage.size_gib, 25);
  EXPECT_EQ(AgentColumn("agt_main", "version"), "2");

  // Shrinking below the stored 25 GiB is a conflict refused before the client: expanded still
  // holds only the calls for 10 and 25.
  auto shrink = service_->ExpandStorage(TestCtx(), ws_, "agt_main", 12);
  ASSERT_FALSE(shrink);
  EXPECT_TRUE(shrink.error().Is(domain::ErrConflict));
  EXPECT_EQ(client_.expanded.size(), 2u);
}

TEST_F(ServiceTest, UpdateResources) {
  // Asking for 2 CPUs for an unknown agent answers conflict rather than not found.
  ResourceRequirements too_big;
  too_big.requests["cpu"] = "2";
  EXPECT_TRUE(service_->UpdateResources(TestCtx(), ws_, "agt_unknown", too_big)
                  .error()
                  .Is(domain::ErrConflict));
  ResourceRequirements r;
  r.limits["memory"] = "6Gi";
  r.requests["cpu"] = "500m";
  auto updated = service_->UpdateResources(TestCtx(), ws_, "agt_main", r);
  ASSERT_TRUE(updated) << updated.error().Message();
  // The stored resources are compared after NormalizeStoredResources; if normalizing fails, the
  // empty string stands in and the comparison fails.
  EXPECT_EQ(NormalizeStoredResources(updated->intent.resources.text).value_or(""),
            R"({"requests":{"cpu":"500m"},"limits":{"memory":"6Gi"}})");
  // After an explicit resource update, the row's runtime_autoscale_enabled reads false.
  EXPECT_EQ(AgentColumn("agt_main", "runtime_autoscale_enabled"), "false");
  EXPECT_EQ(AgentColumn("agt_main", "status"), "ready");
}

TEST_F(ServiceTest, RotateBeforeTheRuntimeTookTheToken) {
  // The scripted runtime reports a token generation one behind the intent, as if it had not yet
  // picked up the rotated token.
  client_.apply = [](const Intent& i) {
    Observed o = testdata::Matching(i);
    o.observed_token_generation = i.token_generation - 1;
    return Result<Observed>(o);
  };
  auto r = service_->RotateTokenGeneration(TestCtx(), ws_, "agt_main");
  ASSERT_TRUE(r) << r.error().Message();
  // The rotation moves the token generation and the control generation together, both reaching 2,
  // while the runtime still shows 1.
  EXPECT_EQ(r->intent.token_generation, 2);
  EXPECT_EQ(r->intent.control_generation, 2);
  EXPECT_EQ(r->observed.phase, "ready");
  EXPECT_EQ(r->observed.observed_token_generation, 1);
  // Nothing recorded: the rotation's "provisioning" stands.
  EXPECT_EQ(AgentColumn("agt_main", "status"), "provisioning");

  // With a runtime that reports the intent exactly, the next rotation's observation passes
  // validation and the status becomes ready.
  client_.apply = [](const Intent& i) { return Result<Observed>(testdata::Matching(i)); };
  ASSERT_TRUE(service_->RotateTokenGeneration(TestCtx(), ws_, "agt_main"));
  EXPECT_EQ(AgentColumn("agt_main", "status"), "ready");
}

TEST_F(ServiceTest, GetValidatesBeforeRecording) {
  // No observation is scripted for agt_main yet, so the fake Get answers not found and
  // Service::Get passes that on.
  EXPECT_TRUE(service_->Get(TestCtx(), ws_, "agt_main").error().Is(domain::ErrNotFound));
  Observed behind = testdata::Matching(MustIntent(ws_, "agt_main"));
  // A ready runtime that observed token generation 0 lags the durable one. Validation therefore
  // fails and the stored status stays stopped: the observation is checked before it is recorded.
  behind.observed_token_generation = 0;
  client_.current["agt_main"] = behind;
  auto r = service_->Get(TestCtx(), ws_, "agt_main");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "ready AgentRuntime has not observed the durable token generation");
  EXPECT_EQ(AgentColumn("agt_main", "status"), "stopped");

  client_.current["agt_main"] = testdata::Matching(MustIntent(ws_, "agt_main"));
  auto ok = service_->Get(TestCtx(), ws_, "agt_main");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(AgentColumn("agt_main", "status"), "ready");
}

TEST_F(ServiceTest, ReconcileGoesOnAfterOneFailure) {
  // A second workspace holds two more agents, and apply is made to fail only for agt_b.
  std::string other = Workspace();
  Agent(other, "agt_b");
  Agent(other, "agt_c");
  client_.apply_errors.emplace("agt_b", Error(qor::ErrorKind::kUnavailable, "runtime b failed"));
  std::vector<Error> errors = service_->ReconcileAll(TestCtx());
  // Only the one failure is returned, yet every agent was attempted. The fake records agt_b in
  // applied before returning its error, giving 3. Each of the two workspaces had its tenant
  // ensured.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Message(), "runtime b failed");
  EXPECT_EQ(client_.tenants.size(), 2u);
  EXPECT_EQ(client_.applied.size(), 3u);
  EXPECT_EQ(AgentColumn("agt_main", "status"), "ready");
  EXPECT_EQ(AgentColumn("agt_c", "status"), "ready");
}

TEST_F(ServiceTest, ReconcileSkipsAPendingAdoption) {
  std::string legacy = LegacyWorkspace();
  std::vector<Error> errors = service_->ReconcileAll(TestCtx());
  // The message operand is evaluated only when the expectation fails, which is when errors is
  // non-empty.
  EXPECT_TRUE(errors.empty()) << errors[0].Message();
  // The legacy workspace's adopting default agent is left out of the pass; only agt_main is
  // applied.
  EXPECT_EQ(client_.applied, std::vector<std::string>{"agt_main"});
}

TEST_F(ServiceTest, ReconcileAppliesAStoppedWorkspaceAsStopped) {
  std::string stopped = Workspace("Stopped");
  Agent(stopped, "agt_sleeping", "stopped");
  std::vector<std::string> desired;
  // on_apply collects the desired state of each intent sent. The scripted apply answers stopped
  // for a Stopped intent and ready otherwise.
  client_.on_apply = [&](const Intent& i) { desired.push_back(i.desired_state); };
  client_.apply = [](const Intent& i) {
    return Result<Observed>(
        testdata::Matching(i, i.desired_state == "Stopped" ? "stopped" : "ready"));
  };
  EXPECT_TRUE(service_->ReconcileAll(TestCtx()).empty());
  // Two intents were applied, and agt_sleeping still reads stopped at version 1, so the pass did
  // not rewrite its row.
  EXPECT_EQ(desired.size(), 2u);
  EXPECT_EQ(AgentColumn("agt_sleeping", "status"), "stopped");
  EXPECT_EQ(AgentColumn("agt_sleeping", "version"), "1");
}

TEST_F(ServiceTest, ReconcileStopsRetainedAgents) {
  Agent(ws_, "agt_empty");
  Agent(ws_, "agt_with_vault");
  // One deleted agent has a memory vault reference and the other has none; both are soft-deleted
  // through DeleteAgent.
  Sql("UPDATE agents SET memory_vault_ref = 'vault-1' WHERE id = 'agt_with_vault'");
  DeleteAgent("agt_empty");
  DeleteAgent("agt_with_vault");
  std::vector<Error> errors = service_->ReconcileAll(TestCtx());
  // Both agents were handed to StopRetained, whose default answer is not found, yet exactly one
  // not-found error comes back. agt_empty's row is left desiring Stopped.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].Is(domain::ErrNotFound));
  EXPECT_EQ(client_.stopped.size(), 2u);
  EXPECT_EQ(AgentColumn("agt_empty", "runtime_desired_state"), "Stopped");
}

TEST_F(ServiceTest, ReconcileEndsWithTheContext) {
  Agent(ws_, "agt_second");
  // Cancelling from on_apply ends the pass after its first apply, so agt_second is never applied
  // and the last error is the cancellation.
  auto [ctx, cancel] = TestCtx().WithCancel();
  client_.on_apply = [&](const Intent&) { cancel(); };
  std::vector<Error> errors = service_->ReconcileAll(ctx);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors.back().Is(qor::ErrCanceled)) << errors.back().Message();
  EXPECT_EQ(client_.applied.size(), 1u);
}

TEST_F(ServiceTest, ReconcileReportsAnInconsistentAdoptionOnce) {
  std::string legacy = LegacyWorkspace();
  // Renaming the agent's legacy runtime breaks its match with the workspace_runtimes row, so
  // listing intents fails with conflict.
  Sql("UPDATE agents SET legacy_runtime_name = 'renamed' WHERE id = $1", {legacy_agent_});
  auto listed = store_->ListIntents(TestCtx());
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(domain::ErrConflict));
  // That listing failure is reported once and no agent is applied, not even agt_main, while
  // tenants for both workspaces are still ensured.
  std::vector<Error> errors = service_->ReconcileAll(TestCtx());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].Is(domain::ErrConflict));
  EXPECT_TRUE(client_.applied.empty());
  EXPECT_EQ(client_.tenants.size(), 2u);
}

TEST_F(ServiceTest, AutoTuneRaisesABusyAgent) {
  using std::chrono::minutes;
  Sql("UPDATE agents SET status = 'ready' WHERE id = 'agt_main'");
  // Twenty-one private sessions make agt_main look busy; its status is set to ready first.
  for (int i = 0; i < 21; ++i) {
    Sql("INSERT INTO agent_sessions (workspace_id, agent_id, visibility) "
        "VALUES ($1::uuid, 'agt_main', 'private')",
        {ws_});
  }
  const qor::Time t0 = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
  // The first pass at t0 only records tier 2 as a candidate. The second pass, five minutes later,
  // writes tier 2 into runtime_resources and marks the agent provisioning.
  EXPECT_TRUE(service_->AutoTuneAll(TestCtx(), t0).empty());
  EXPECT_EQ(AgentColumn("agt_main", "runtime_autoscale_candidate_tier"), "2");
  EXPECT_TRUE(service_->AutoTuneAll(TestCtx(), t0 + minutes(5)).empty());
  EXPECT_EQ(CurrentResourceTier(AgentColumn("agt_main", "runtime_resources")), 2);
  EXPECT_EQ(AgentColumn("agt_main", "status"), "provisioning");

  // The next reconcile pass applies the new size.
  EXPECT_TRUE(service_->ReconcileAll(TestCtx()).empty());
  // Applying the raised resources through the default ready fake restores the ready status.
  EXPECT_EQ(AgentColumn("agt_main", "status"), "ready");
}

}  // namespace
}  // namespace keelhouse::agentruntimeplane
