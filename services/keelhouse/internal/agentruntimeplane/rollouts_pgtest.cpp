/*
 * Exercises the Postgres rollout store against a live database, for a workspace whose default
 * agent adopts a legacy runtime. Each test drives rollout steps in the order a migration takes
 * them: stop the legacy intent, record the expected volume, mark stopped, ready, complete and
 * verify, or begin a rollback and restore. It checks idempotent repeats, refused steps and the
 * columns each step writes. Refusals are compared against a one-row text snapshot taken just
 * before the call, which shows that a refused step changes nothing in the rollout, runtime or
 * agent rows.
 */
#include <gtest/gtest.h>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/agentruntimeplane/postgres.hpp"
#include "services/keelhouse/internal/agentruntimeplane/testdata/fixture.hpp"

namespace keelhouse::agentruntimeplane {
namespace {

using testdata::TestCtx;

// Fixture that gives each test a fresh legacy workspace in ws_; legacy_agent_, store_ and the
// column helpers come from the base fixture.
class RolloutStore : public testdata::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ws_ = LegacyWorkspace();
  }
  // Everything a step must leave alone when it refuses.
  std::string Snapshot() {
    // Joins the rollout, runtime and default-agent rows into one '|'-joined string. concat_ws
    // drops NULL columns, so the string is only compared whole (before against after) and never
    // read by position.
    return Text(
        "SELECT concat_ws('|', p.phase, p.operation, p.operation_generation, p.legacy_snapshot, "
        "p.expected_pvc_uid, p.observed_pvc_uid, p.rollback_ready, p.verified_at, "
        "r.desired_state, r.generation, a.status, a.version, a.runtime_desired_state) "
        "FROM collaboration_pivot_rollouts p JOIN workspace_runtimes r USING (workspace_id) "
        "JOIN agents a ON a.id = p.default_agent_id WHERE p.workspace_id = $1::uuid",
        {ws_});
  }
  // Splices a raw SET clause into the statement; only the literal fragments in these tests pass
  // through it, and only ws_'s rollout row is touched.
  void SetRollout(std::string_view set) {
    Sql(qor::StrCat("UPDATE collaboration_pivot_rollouts SET ", set,
                    " WHERE workspace_id = $1::uuid"),
        {ws_});
  }
  // Workspace id of the current case; ObservedPhaseRule replaces it for each case so every case
  // starts from a fresh rollout.
  std::string ws_;
};

TEST_F(RolloutStore, StopLegacyIntentTwiceKeepsTheCutover) {
  // The first call starts a cutover at operation generation 1 and answers the legacy intent as it
  // was before the stop (Running, generation 5), while the stored desired state becomes Stopped
  // and the old value is kept in the snapshot.
  auto first = store_->StopLegacyIntent(TestCtx(), ws_, legacy_agent_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->operation, "cutover");
  EXPECT_EQ(first->operation_generation, 1);
  EXPECT_EQ(first->legacy_desired_state, "Running");
  EXPECT_EQ(first->legacy_generation, 5);
  EXPECT_EQ(RuntimeColumn(ws_, "desired_state"), "Stopped");
  EXPECT_EQ(RolloutColumn(ws_, "legacy_snapshot->>'preCutoverDesiredState'"), "Running");

  // The repeat answers the same cutover. Its generation stays 1, and Running is still reported
  // from the snapshot rather than from the now-Stopped runtime. The runtime generation is still 5,
  // so nothing was written twice.
  auto second = store_->StopLegacyIntent(TestCtx(), ws_, legacy_agent_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->operation_generation, 1);
  EXPECT_EQ(second->legacy_desired_state, "Running");
  EXPECT_EQ(RuntimeColumn(ws_, "generation"), "5");
}

TEST_F(RolloutStore, StopLegacyIntentRefusals) {
  struct Case {
    const char* name;
    const char* set;
    qor::ErrorKind kind;
  };
  // A rollout that is already ready has nothing to cut over and reads as not found; one with a
  // rollback under way is a conflict.
  const Case kCases[] = {
      {"phase ready", "phase = 'ready'", qor::ErrorKind::kNotFound},
      {"rollback under way",
       "phase = 'legacy_stopped', operation = 'rollback', "
       "operation_generation = 2",
       qor::ErrorKind::kConflict},
  };
  // The cases share one workspace; each SetRollout overwrites the columns the previous case set,
  // and the snapshot is taken after it so only the store call is judged.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetRollout(c.set);
    const std::string before = Snapshot();
    auto r = store_->StopLegacyIntent(TestCtx(), ws_, legacy_agent_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.kind)) << r.error().Message();
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(RolloutStore, ExpectedVolumeAndReadiness) {
  auto cutover = store_->StopLegacyIntent(TestCtx(), ws_, legacy_agent_);
  ASSERT_TRUE(cutover);
  const std::int64_t gen = cutover->operation_generation;
  const ExistingPVC pvc{"legacy-pvc", "uid-1"};
  // Recording the same volume at the same generation twice succeeds, so a retried step does no
  // harm.
  ASSERT_TRUE(store_->RecordExpectedPVC(TestCtx(), ws_, legacy_agent_, pvc, gen));
  ASSERT_TRUE(store_->RecordExpectedPVC(TestCtx(), ws_, legacy_agent_, pvc, gen));
  // Once a UID is recorded, a different UID, an empty UID or the generation before the current one
  // is each a conflict, and the first UID stays.
  for (const auto& [name, other, g] :
       {std::tuple{"another uid", ExistingPVC{"legacy-pvc", "uid-2"}, gen},
        std::tuple{"empty uid", ExistingPVC{"legacy-pvc", ""}, gen},
        std::tuple{"stale generation", pvc, gen - 1}}) {
    SCOPED_TRACE(name);
    auto r = store_->RecordExpectedPVC(TestCtx(), ws_, legacy_agent_, other, g);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict));
  }
  EXPECT_EQ(RolloutColumn(ws_, "expected_pvc_uid"), "uid-1");
  auto stopped = store_->MarkLegacyStopped(TestCtx(), ws_, legacy_agent_, gen);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->phase, "legacy_stopped");

  // No observed volume yet: not ready.
  auto early = store_->MarkRolloutReady(TestCtx(), ws_, legacy_agent_, false);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(domain::ErrConflict));
  // Unless an observation already moved it there.
  SetRollout("phase = 'ready'");
  auto already = store_->MarkRolloutReady(TestCtx(), ws_, legacy_agent_, false);
  ASSERT_TRUE(already) << already.error().Message();
  EXPECT_EQ(already->phase, "ready");

  // With the observed UID matching the expected one, asking for rollback readiness moves the phase
  // to rollback_ready; after that a plain ready request is refused.
  SetRollout("observed_pvc_uid = 'uid-1'");
  auto ready = store_->MarkRolloutReady(TestCtx(), ws_, legacy_agent_, true);
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(ready->phase, "rollback_ready");
  EXPECT_TRUE(ready->rollback_ready);
  EXPECT_TRUE(store_->MarkRolloutReady(TestCtx(), ws_, legacy_agent_, false)
                  .error()
                  .Is(domain::ErrConflict));

  // Verification needs an idle operation; the first verification time stays.
  EXPECT_TRUE(store_->VerifyRollout(TestCtx(), ws_, legacy_agent_).error().Is(domain::ErrConflict));
  // Completing the cutover leaves the operation idle, which verification needs; the repeat at the
  // same generation also succeeds.
  ASSERT_TRUE(store_->CompleteCutover(TestCtx(), ws_, legacy_agent_, gen));
  ASSERT_TRUE(store_->CompleteCutover(TestCtx(), ws_, legacy_agent_, gen));
  auto verified = store_->VerifyRollout(TestCtx(), ws_, legacy_agent_);
  ASSERT_TRUE(verified) << verified.error().Message();
  ASSERT_TRUE(verified->verified_at.has_value());
  // Moving verified_at back an hour makes any rewrite with the current time visible; the second
  // verification must leave the earlier value in place.
  SetRollout("verified_at = verified_at - interval '1 hour'");
  const std::string first = RolloutColumn(ws_, "verified_at");
  auto again = store_->VerifyRollout(TestCtx(), ws_, legacy_agent_);
  ASSERT_TRUE(again);
  EXPECT_EQ(RolloutColumn(ws_, "verified_at"), first);
}

TEST_F(RolloutStore, VerifyNeedsRollbackReadiness) {
  // Phase is ready and the volumes match, but rollback_ready is unset, so verification still
  // refuses.
  SetRollout("phase = 'ready', expected_pvc_uid = 'uid-1', observed_pvc_uid = 'uid-1'");
  EXPECT_TRUE(store_->VerifyRollout(TestCtx(), ws_, legacy_agent_).error().Is(domain::ErrConflict));
}

TEST_F(RolloutStore, RollbackAndRestore) {
  // A recovery window that has already passed makes the rollback read as not found.
  SetRollout("recovery_until = now() - interval '1 second'");
  auto late = store_->BeginRollback(TestCtx(), ws_, legacy_agent_);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(domain::ErrNotFound));
  SetRollout("recovery_until = now() + interval '1 day'");

  // The rollback starts at operation generation 1, and a repeat answers that same generation
  // instead of starting another.
  auto begun = store_->BeginRollback(TestCtx(), ws_, legacy_agent_);
  ASSERT_TRUE(begun) << begun.error().Message();
  EXPECT_EQ(begun->operation, "rollback");
  EXPECT_EQ(begun->operation_generation, 1);
  auto again = store_->BeginRollback(TestCtx(), ws_, legacy_agent_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->operation_generation, 1);

  // Nothing remembered: the snapshot's desired state is restored.
  Sql("UPDATE workspace_runtimes SET desired_state = 'Stopped' WHERE workspace_id = $1::uuid",
      {ws_});
  // Restore is fenced by the rollback's generation: 1 matches, while 2 is refused as not found.
  auto restored = store_->RestoreLegacyIntent(TestCtx(), ws_, legacy_agent_, 1);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(RuntimeColumn(ws_, "desired_state"), "Running");
  EXPECT_EQ(RolloutColumn(ws_, "legacy_snapshot->>'preCutoverDesiredState'"), "Running");
  EXPECT_TRUE(store_->RestoreLegacyIntent(TestCtx(), ws_, legacy_agent_, 2)
                  .error()
                  .Is(domain::ErrNotFound));

  // Reset ends the rollback: phase pending, operation idle, generation kept at 1, and the
  // remembered pre-cutover state removed from the snapshot.
  auto reset = store_->ResetRolloutAfterRollback(TestCtx(), ws_, legacy_agent_, 1);
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ(reset->phase, "pending");
  EXPECT_EQ(reset->operation, "idle");
  EXPECT_EQ(reset->operation_generation, 1);
  EXPECT_EQ(RolloutColumn(ws_, "(legacy_snapshot ? 'preCutoverDesiredState')"), "false");

  // Neither a remembered nor a snapshot desired state: conflict, nothing written.
  SetRollout("legacy_snapshot = legacy_snapshot - 'desiredState'");
  // A new rollback is begun so that the restore at generation 2 gets past the generation fence and
  // is refused only for the missing desired state.
  ASSERT_TRUE(store_->BeginRollback(TestCtx(), ws_, legacy_agent_));
  const std::string before = Snapshot();
  auto refused = store_->RestoreLegacyIntent(TestCtx(), ws_, legacy_agent_, 2);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(RolloutStore, FencedDesiredState) {
  // With no operation under way, a fenced write at generation 0 is refused.
  EXPECT_TRUE(store_->SetDesiredStateFenced(TestCtx(), ws_, legacy_agent_, "Stopped", "rollback", 0)
                  .error()
                  .Is(domain::ErrConflict));
  ASSERT_TRUE(store_->BeginRollback(TestCtx(), ws_, legacy_agent_));
  // With a rollback at generation 1 under way, naming a different operation is refused, so the
  // fence checks the operation name as well as its generation.
  EXPECT_TRUE(store_->SetDesiredStateFenced(TestCtx(), ws_, legacy_agent_, "Stopped", "cutover", 1)
                  .error()
                  .Is(domain::ErrConflict));
  // The matching fence writes the state, leaves control_generation at 2 and stamps migration_fence
  // with the operation generation 1.
  auto stopped =
      store_->SetDesiredStateFenced(TestCtx(), ws_, legacy_agent_, "Stopped", "rollback", 1);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->desired_state, "Stopped");
  EXPECT_EQ(stopped->control_generation, 2);
  EXPECT_EQ(stopped->migration_fence, 1);
}

TEST_F(RolloutStore, ObservedPhaseRule) {
  struct Step {
    const char* migration_state;
    bool accepted;
    const char* phase_after;
  };
  struct Case {
    const char* name;
    const char* stored_phase;
    std::vector<Step> steps;
  };
  // Each case lists the migration states a runtime reports in turn, whether Observe accepts each
  // one, and the phase afterwards. From legacy_stopped, awaiting_legacy_stop and ready are
  // refused; adopting has to come first.
  const Case kCases[] = {
      {"awaiting_legacy_stop refused",
       "legacy_stopped",
       {{"awaiting_legacy_stop", false, "legacy_stopped"}}},
      {"ready while legacy_stopped refused",
       "legacy_stopped",
       {{"ready", false, "legacy_stopped"}}},
      {"adopting then ready",
       "legacy_stopped",
       {{"adopting", true, "adopting"}, {"ready", true, "ready"}}},
      {"nothing reported keeps the phase", "legacy_stopped", {{"", true, "legacy_stopped"}}},
      {"blocked", "adopting", {{"blocked", true, "blocked"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh workspace per case keeps phases from leaking between cases; the steps within one
    // case share it.
    ws_ = LegacyWorkspace();
    SetRollout(qor::StrCat("phase = '", c.stored_phase, "'"));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.migration_state);
      // The intent is read again at each step and the observation is built to match it, so only
      // migration_state differs from an acceptable report.
      Intent intent = MustIntent(ws_, legacy_agent_);
      Observed o = testdata::Matching(intent);
      o.migration_state = step.migration_state;
      const std::string before = Snapshot();
      Status s = store_->Observe(TestCtx(), ws_, legacy_agent_, o);
      EXPECT_EQ(s.has_value(), step.accepted) << (s ? "" : s.error().Message());
      EXPECT_EQ(RolloutColumn(ws_, "phase"), step.phase_after);
      if (step.accepted) {
        EXPECT_EQ(AgentColumn(legacy_agent_, "status"), "ready");
        EXPECT_EQ(RolloutColumn(ws_, "expected_pvc_uid"), "uid-1");
      } else {
        EXPECT_TRUE(s.error().Is(domain::ErrConflict));
        EXPECT_EQ(Snapshot(), before);  // not even the agent status
      }
    }
  }
}

TEST_F(RolloutStore, RetainedIntentsStopOnce) {
  std::string ws = Workspace();
  // A deleted agent becomes retained: it is listed once, with desired state Stopped and a recovery
  // window of 720 hours after deletion.
  Agent(ws, "agt_gone");
  DeleteAgent("agt_gone");
  const std::string version = AgentColumn("agt_gone", "version");
  auto first = store_->ListRetainedIntents(TestCtx());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].intent.desired_state, "Stopped");
  EXPECT_EQ((*first)[0].recovery_until - (*first)[0].deleted_at, std::chrono::hours(720));
  // The first listing bumps the agent's version by one; the second leaves it alone, so the stop is
  // written only once.
  EXPECT_EQ(AgentColumn("agt_gone", "version"), std::to_string(std::stoi(version) + 1));
  auto second = store_->ListRetainedIntents(TestCtx());
  ASSERT_TRUE(second);
  EXPECT_EQ(AgentColumn("agt_gone", "version"), std::to_string(std::stoi(version) + 1));
  auto one = store_->GetRetainedIntent(TestCtx(), ws, "agt_gone");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->intent.agent_status, "deleting");
  // A live agent has no retained intent and reads as not found.
  EXPECT_TRUE(
      store_->GetRetainedIntent(TestCtx(), ws_, legacy_agent_).error().Is(domain::ErrNotFound));
}

}  // namespace
}  // namespace keelhouse::agentruntimeplane
