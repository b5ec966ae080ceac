/*
 * Tests the adoption operations and the cleanup report of Service against a real database through
 * StoreTest, with the runtime client and the clock replaced by fakes. Each test builds its
 * workspace and agents with the fixture helpers, edits rollout or agent rows directly with SQL to
 * reach a chosen phase, and sets what the fake client reports through client_.current or
 * client_.apply. The tests then check the answer returned and re-read columns, so a failed step
 * can be shown to leave earlier writes in place.
 */
#include <gtest/gtest.h>

#include <functional>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/agentruntimeplane/migration.hpp"
#include "services/keelhouse/internal/agentruntimeplane/service.hpp"
#include "services/keelhouse/internal/agentruntimeplane/testdata/fixture.hpp"

namespace keelhouse::agentruntimeplane {
namespace {

using namespace std::chrono_literals;
using testdata::TestCtx;

// The error that the legacy stop and start steps end with under this fixture. The tests compare
// messages against it exactly, so a step that gets past the legacy call would make them fail.
constexpr std::string_view kLegacyUnavailable =
    "legacy Kubernetes migration is not available in QOR";

// The fake clock starts at wall time, cut to Nanos, so that clock_.Now() lines up with the
// database's now(). The recovery windows that Rollback and Cleanup compare against are stored from
// that now().
qor::Time WallNow() {
  return std::chrono::time_point_cast<qor::Nanos>(std::chrono::system_clock::now());
}

// Gives an empty string if serialization fails, so the exact-string comparisons fail instead of
// throwing.
template <class T>
std::string Json(const T& v) {
  return ToJson(v).value_or("");
}

class MigrationTest : public testdata::StoreTest {
 protected:
  // The base SetUp has to run first because it creates store_, which the Service is built on.
  void SetUp() override {
    StoreTest::SetUp();
    service_ = std::make_unique<Service>(*store_, client_, clock_);
  }
  testdata::FakeClient client_;
  qor::FakeClock clock_{WallNow()};
  std::unique_ptr<Service> service_;
};

using Operation = Result<MigrationStatus> (Service::*)(const Ctx&, std::string_view,
                                                       std::string_view);

// The agent has no rollout row, so each step fails at its first rollout read with NotFound. None
// of them reaches the client.
TEST_F(MigrationTest, StepsWithoutRolloutAreNotFound) {
  const std::string ws = Workspace();
  Agent(ws, "agt_main");
  struct Case {
    const char* name;
    Operation op;
  };
  const Case kCases[] = {{"cutover", &Service::Cutover},
                         {"mark ready", &Service::MarkReady},
                         {"verify", &Service::Verify},
                         {"rollback", &Service::Rollback}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Calls the step through its member pointer, so the four cases share one body.
    auto r = ((*service_).*c.op)(TestCtx(), ws, "agt_main");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrNotFound)) << r.error().Message();
  }
  EXPECT_TRUE(client_.applied.empty());
}

// Cutover checks that the agent is adopting before it writes anything. The rollout operation and
// the runtime's desired state must be left unchanged.
TEST_F(MigrationTest, CutoverOfAnOrdinaryAgentIsAConflict) {
  const std::string ws = LegacyWorkspace();
  // The rollout names the agent, but the agent no longer adopts anything.
  Sql("UPDATE agents SET migration_mode = 'None' WHERE id = $1", {legacy_agent_});
  ASSERT_EQ(MustIntent(ws, legacy_agent_).migration_mode, "None");
  const std::string before = RuntimeColumn(ws, "desired_state");
  auto r = service_->Cutover(TestCtx(), ws, legacy_agent_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(domain::ErrConflict)) << r.error().Message();
  EXPECT_EQ(RolloutColumn(ws, "operation"), "idle");
  EXPECT_EQ(RuntimeColumn(ws, "desired_state"), before);
}

// A non-adopting agent is reported from its runtime alone. Its mode is "None", its state stays
// empty because there is no rollout, and the rollout key is left out of the JSON.
TEST_F(MigrationTest, MigrationOfAnOrdinaryAgentReportsItsRuntime) {
  const std::string ws = Workspace();
  Agent(ws, "agt_main", "stopped");
  Observed running = testdata::Matching(MustIntent(ws, "agt_main"));
  running.pvc_name = "vault-main";
  running.pvc_uid = "uid-main";
  client_.current["agt_main"] = running;
  auto s = service_->Migration(TestCtx(), ws, "agt_main");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Json(*s),
            R"({"agentId":"agt_main","mode":"None","state":"","pvcName":"vault-main",)"
            R"("pvcUid":"uid-main","rollbackReady":false,"ready":false})");
  // Reading the runtime recorded it.
  EXPECT_EQ(AgentColumn("agt_main", "status"), "ready");
}

// The fake client has no entry for the agent, so the NotFound from Get is turned into a report
// built from the rollout alone. The PVC pair comes from the rollout's expected uid.
TEST_F(MigrationTest, MigrationOfAnAdoptingAgentWithoutRuntime) {
  const std::string ws = LegacyWorkspace();
  Sql("UPDATE collaboration_pivot_rollouts SET expected_pvc_uid = 'uid-legacy', "
      "phase = 'legacy_stopped' WHERE workspace_id = $1::uuid",
      {ws});
  auto s = service_->Migration(TestCtx(), ws, legacy_agent_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->mode, "AdoptLegacyDefault");
  EXPECT_EQ(s->state, "legacy_stopped");
  ASSERT_TRUE(s->adopt_existing_pvc);
  EXPECT_EQ(s->adopt_existing_pvc->name, "legacy-pvc");
  EXPECT_EQ(s->adopt_existing_pvc->uid, "uid-legacy");
  EXPECT_EQ(s->legacy_runtime_name, MustIntent(ws, legacy_agent_).legacy_runtime_name);
  EXPECT_FALSE(s->ready);
  ASSERT_TRUE(s->rollout);
  EXPECT_NE(Json(*s).find(R"("rollout":{"workspaceId":)"), std::string::npos);
}

// StopLegacyIntent raises the agent's fence to 1, while the runtime still reports fence 0 and a
// Stopped desired state. That is the stopped-and-behind-the-fence case, so the report comes from
// the rollout alone. Its ready flags are forced false even though rollback_ready is set in the
// row, and pvc_uid stays empty because the observation is dropped.
TEST_F(MigrationTest, MigrationOfAStoppedRuntimeBehindTheCutoverFence) {
  const std::string ws = LegacyWorkspace();
  auto cutover = store_->StopLegacyIntent(TestCtx(), ws, legacy_agent_);
  ASSERT_TRUE(cutover) << cutover.error().Message();
  ASSERT_TRUE(store_->RecordExpectedPVC(TestCtx(), ws, legacy_agent_, {"legacy-pvc", "uid-1"},
                                        cutover->operation_generation));
  Sql("UPDATE collaboration_pivot_rollouts SET rollback_ready = true WHERE workspace_id = "
      "$1::uuid",
      {ws});
  const Intent intent = MustIntent(ws, legacy_agent_);
  ASSERT_EQ(intent.migration_fence, 1);
  // Stopped before the cutover began: the old fence.
  Observed stopped = testdata::Matching(intent, "stopped");
  stopped.desired_state = "Stopped";
  stopped.migration_fence = 0;
  client_.current[legacy_agent_] = stopped;
  auto s = service_->Migration(TestCtx(), ws, legacy_agent_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->state, "pending");
  EXPECT_FALSE(s->ready);
  EXPECT_FALSE(s->rollback_ready);
  EXPECT_TRUE(s->pvc_uid.empty());

  // A running runtime behind the fence is no such case.
  stopped.desired_state = "Running";
  client_.current[legacy_agent_] = stopped;
  auto running = service_->Migration(TestCtx(), ws, legacy_agent_);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().Message(), "AgentRuntime control fence does not match durable agent");
}

// The legacy stop fails after StopLegacyIntent has already committed. The cutover operation,
// generation 1, the pending phase and the Stopped desired state all remain, and nothing is applied
// to the runtime.
TEST_F(MigrationTest, CutoverStopsAtTheLegacyStepAndKeepsWhatItStored) {
  const std::string ws = LegacyWorkspace();
  auto r = service_->Cutover(TestCtx(), ws, legacy_agent_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kLegacyUnavailable);
  EXPECT_EQ(RolloutColumn(ws, "operation"), "cutover");
  EXPECT_EQ(RolloutColumn(ws, "operation_generation"), "1");
  EXPECT_EQ(RolloutColumn(ws, "phase"), "pending");
  EXPECT_EQ(RuntimeColumn(ws, "desired_state"), "Stopped");
  EXPECT_TRUE(client_.applied.empty());
  // A second attempt continues the same cutover and fails the same way.
  auto again = service_->Cutover(TestCtx(), ws, legacy_agent_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kLegacyUnavailable);
  EXPECT_EQ(RolloutColumn(ws, "operation_generation"), "1");
}

// The rollout row is set to the adopting phase of cutover generation 1, and the runtime reports
// the adopted legacy volume.
TEST_F(MigrationTest, MarkReadyThenVerifyOnTheAdoptedVolume) {
  const std::string ws = LegacyWorkspace();
  // A cutover that got as far as the agent's runtime adopting the legacy volume.
  Sql("UPDATE collaboration_pivot_rollouts SET operation = 'cutover', operation_generation = 1, "
      "expected_pvc_uid = 'uid-1', phase = 'adopting' WHERE workspace_id = $1::uuid",
      {ws});
  const Intent intent = MustIntent(ws, legacy_agent_);
  Observed adopted = testdata::Matching(intent);
  adopted.pvc_name = "legacy-pvc";
  adopted.pvc_uid = "uid-1";
  adopted.migration_state = "ready";
  client_.current[legacy_agent_] = adopted;
  // Not ready for rollback yet: verification is refused after the move to ready.
  auto unverified = service_->Verify(TestCtx(), ws, legacy_agent_);
  ASSERT_FALSE(unverified);
  EXPECT_TRUE(unverified.error().Is(domain::ErrConflict)) << unverified.error().Message();
  // Verify runs MarkReady first, so that step's writes stay even though Verify refuses. The phase
  // has moved to ready, and CompleteCutover has returned the operation to idle.
  EXPECT_EQ(RolloutColumn(ws, "phase"), "ready");
  EXPECT_EQ(RolloutColumn(ws, "operation"), "idle");

  // Either rollback_ready flag would be enough for MarkReady. Both are set here.
  adopted.migration_state = "rollback_ready";
  adopted.rollback_ready = true;
  client_.current[legacy_agent_] = adopted;
  auto ready = service_->MarkReady(TestCtx(), ws, legacy_agent_);
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(ready->state, "rollback_ready");
  EXPECT_TRUE(ready->ready);
  EXPECT_TRUE(ready->rollback_ready);

  auto verified = service_->Verify(TestCtx(), ws, legacy_agent_);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->state, "verified");
  EXPECT_TRUE(verified->ready);
  ASSERT_TRUE(verified->rollout);
  // VerifyRollout records verified_at on the rollout it returns.
  EXPECT_TRUE(verified->rollout->verified_at.has_value());
  // Verified: MarkReady only reports.
  auto again = service_->MarkReady(TestCtx(), ws, legacy_agent_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->state, "verified");
}

TEST_F(MigrationTest, RollbackAfterTheRecoveryWindowIsAConflict) {
  const std::string ws = LegacyWorkspace();
  auto rollout = store_->GetRollout(TestCtx(), ws, legacy_agent_);
  ASSERT_TRUE(rollout);
  // Setting the clock one second past recovery_until makes the strict Now() < recovery_until check
  // fail.
  clock_.Set(rollout->recovery_until + 1s);
  auto r = service_->Rollback(TestCtx(), ws, legacy_agent_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(domain::ErrConflict));
  EXPECT_EQ(RolloutColumn(ws, "operation"), "idle");
}

TEST_F(MigrationTest, RollbackWaitsForTheStopAndContinuesUnderItsGeneration) {
  const std::string ws = LegacyWorkspace("Stopped");
  // The runtime reports starting, so the first Rollback records the observation and returns before
  // it restores anything.
  client_.apply = [](const Intent& i) {
    return Result<Observed>(testdata::Matching(i, "starting"));  // not stopped yet
  };
  auto first = service_->Rollback(TestCtx(), ws, legacy_agent_);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->rollout);
  EXPECT_EQ(first->rollout->operation, "rollback");
  EXPECT_EQ(first->rollout->operation_generation, 1);
  // The fenced write set the agent's runtime desired state to Stopped under the rollback's
  // generation.
  EXPECT_EQ(AgentColumn(legacy_agent_, "runtime_desired_state"), "Stopped");

  client_.apply = [](const Intent& i) {
    return Result<Observed>(testdata::Matching(i, "stopped"));
  };
  // The second call continues the open rollback at generation 1. The runtime is now stopped, so
  // the legacy intent is restored (it was Stopped, so no start is needed) and the rollout is reset
  // to idle in the pending phase.
  auto second = service_->Rollback(TestCtx(), ws, legacy_agent_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->state, "pending");
  EXPECT_EQ(RolloutColumn(ws, "operation"), "idle");
  EXPECT_EQ(RolloutColumn(ws, "operation_generation"), "1");
  EXPECT_EQ(RuntimeColumn(ws, "desired_state"), "Stopped");
}

// The restored legacy state is Running, so StartLegacy is called and fails. The desired state has
// already been restored to Running, but the reset is never reached, so the operation stays
// rollback.
TEST_F(MigrationTest, RollbackToARunningLegacyRuntimeFailsAfterRestoringIt) {
  const std::string ws = LegacyWorkspace("Running");
  ASSERT_TRUE(store_->StopLegacyIntent(TestCtx(), ws, legacy_agent_));
  ASSERT_EQ(RuntimeColumn(ws, "desired_state"), "Stopped");
  client_.apply = [](const Intent& i) {
    return Result<Observed>(testdata::Matching(i, "stopped"));
  };
  auto r = service_->Rollback(TestCtx(), ws, legacy_agent_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kLegacyUnavailable);
  EXPECT_EQ(RuntimeColumn(ws, "desired_state"), "Running");
  EXPECT_EQ(RolloutColumn(ws, "operation"), "rollback");
}

TEST_F(MigrationTest, Cleanup) {
  const std::string ws = Workspace();
  Agent(ws, "agt_vault");
  // Only agt_vault records a vault ref. agt_old records nothing, so its vault counts as retained.
  Sql("UPDATE agents SET memory_vault_ref = 'vault-1' WHERE id = 'agt_vault'");
  DeleteAgent("agt_vault");
  Agent(ws, "agt_old");
  DeleteAgent("agt_old");
  // deleted_at is moved far enough back that agt_old is expected to have no recovery-window
  // reason.
  Sql("UPDATE agents SET deleted_at = now() - interval '721 hours' WHERE id = 'agt_old'");

  // There is no runtime and a vault ref is recorded, so the reason list starts with
  // runtime_cr_missing and vault_retained is false. The recent deletion adds the recovery-window
  // reason.
  auto recent = service_->Cleanup(TestCtx(), ws, "agt_vault");
  ASSERT_TRUE(recent) << recent.error().Message();
  EXPECT_EQ(recent->reasons,
            (std::vector<std::string>{"runtime_cr_missing", "recovery_window_active"}));
  EXPECT_TRUE(recent->cleanup_blocked);
  EXPECT_FALSE(recent->cleanup_eligible);
  EXPECT_FALSE(recent->vault_retained);
  EXPECT_FALSE(recent->cr_retained);

  // With no runtime and nothing recorded, there are no reasons at all. The JSON still writes
  // reasons as an empty array.
  auto old = service_->Cleanup(TestCtx(), ws, "agt_old");
  ASSERT_TRUE(old) << old.error().Message();
  const std::string json = Json(*old);
  EXPECT_NE(json.find(R"("crRetained":false,"vaultRetained":true,"cleanupBlocked":false,)"
                      R"("cleanupEligible":true,"reasons":[]})"),
            std::string::npos)
      << json;

  // A runtime still running keeps the data.
  Observed running;
  running.phase = "ready";
  running.desired_state = "Running";
  running.pvc_name = "vault-1";
  client_.current["agt_vault"] = running;
  auto live = service_->Cleanup(TestCtx(), ws, "agt_vault");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->reasons,
            (std::vector<std::string>{"runtime_not_stopped", "recovery_window_active"}));
  EXPECT_TRUE(live->cr_retained);
  EXPECT_TRUE(live->vault_retained);
  EXPECT_EQ(live->runtime_phase, "ready");

  // An agent id with no retained intent fails at the first read with NotFound.
  EXPECT_TRUE(service_->Cleanup(TestCtx(), ws, "agt_live_unknown").error().Is(domain::ErrNotFound));
}

}  // namespace
}  // namespace keelhouse::agentruntimeplane
