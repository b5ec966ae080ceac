/*
 * Exercises AgentScheduleEngine::RunDue against a real database through the ScheduleTest fixture.
 * StepDispatcher replaces the runtime: readiness, step errors and the list of stepped runs can be
 * scripted and inspected. StaleRepository replays a fixed pending page while forwarding every
 * write to the real repository, so a second engine can act on a page that is already out of date.
 * GatedRepository holds its first page read until the test opens a gate, which lets two ticks of
 * one engine interleave. Each test checks rows in agent_runs and agent_run_dispatches and the
 * event log for status, attempts, due offsets, error text and emitted events.
 */
#include "services/keelhouse/internal/collaboration/agent_schedule_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/collaboration/testdata/schedule_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using testdata::As;
using testdata::At;
using testdata::RunRow;

// Readiness per agent, a scripted step result, and a record of the steps.
class StepDispatcher : public AgentRunDispatcher {
 public:
  // The run is recorded before on_step runs, so on_step already sees it in steps. on_step runs
  // with mu held, so a readiness call from another thread waits until it returns. A set step_error
  // is returned by every step.
  Status DispatchRun(const Ctx& ctx, const AgentRunDispatch& d) override {
    std::lock_guard lock(mu);
    steps.push_back(d.run.id);
    if (on_step) on_step(ctx, d);
    if (step_error) return qor::Fail(*step_error);
    return qor::Ok();
  }
  // An agent is ready unless its id is a key of not_ready, whatever the mapped value; each
  // question is counted per agent id.
  Result<bool> RuntimeReady(const Ctx&, std::string_view, std::string_view agent_id) override {
    std::lock_guard lock(mu);
    ++ready_calls[std::string(agent_id)];
    auto it = not_ready.find(std::string(agent_id));
    return it == not_ready.end();
  }
  Status StopRun(const Ctx&, const AgentRunStop&) override { return qor::Ok(); }

  std::mutex mu;
  std::map<std::string, bool> not_ready;
  std::map<std::string, int> ready_calls;
  std::optional<qor::Error> step_error;
  std::function<void(const Ctx&, const AgentRunDispatch&)> on_step;
  std::vector<std::string> steps;
};

// Hands out the pending list it was given instead of asking the database.
class StaleRepository : public AgentScheduleRunRepository {
 public:
  // The same pending list is returned on every call. Materializing does nothing and reports zero
  // counts; every write goes to the real repository.
  StaleRepository(AgentScheduleRunRepository& real, std::vector<PendingRunDispatch> pending)
      : real_(real), pending_(std::move(pending)) {}
  Result<bool> ClaimRunDispatch(const Ctx& ctx, std::string_view w, std::string_view a,
                                std::string_view r) override {
    return real_.ClaimRunDispatch(ctx, w, a, r);
  }
  Status CompleteRunDispatch(const Ctx& ctx, std::string_view w, std::string_view a,
                             std::string_view r) override {
    return real_.CompleteRunDispatch(ctx, w, a, r);
  }
  Status FailRunDispatch(const Ctx& ctx, std::string_view w, std::string_view a,
                         std::string_view r, const qor::Error& cause) override {
    return real_.FailRunDispatch(ctx, w, a, r, cause);
  }
  Result<AgentScheduleMaterialization> MaterializeDueAgentSchedules(
      const Ctx&, qor::Time, int, std::vector<qor::Error>&) override {
    return AgentScheduleMaterialization{};
  }
  Result<std::vector<PendingRunDispatch>> PendingScheduledRunDispatches(const Ctx&,
                                                                        int) override {
    return pending_;
  }
  Status DeferRunDispatch(const Ctx& ctx, std::string_view w, std::string_view a,
                          std::string_view r) override {
    return real_.DeferRunDispatch(ctx, w, a, r);
  }

 private:
  AgentScheduleRunRepository& real_;
  std::vector<PendingRunDispatch> pending_;
};

// Forwards to the database; the first page read waits for a signal before it is handed out,
// and claims are counted.
class GatedRepository : public StaleRepository {
 public:
  // A separate reference is kept because the base class's is private.
  explicit GatedRepository(AgentScheduleRunRepository& real) : StaleRepository(real, {}), real_(real) {}
  Result<bool> ClaimRunDispatch(const Ctx& ctx, std::string_view w, std::string_view a,
                                std::string_view r) override {
    ++claims;
    return real_.ClaimRunDispatch(ctx, w, a, r);
  }
  Result<std::vector<PendingRunDispatch>> PendingScheduledRunDispatches(const Ctx& ctx,
                                                                        int limit) override {
    // The page is read from the database before the gate, so it reflects the state at the moment
    // of the read, not when it is handed out.
    auto page = real_.PendingScheduledRunDispatches(ctx, limit);
    // Only the first call is gated; later calls pass straight through. The 20-second bound makes a
    // gate that is never opened a test failure rather than a hang.
    if (!first_page_read.exchange(true)) {
      loaded.set_value();
      if (go.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "gate never opened";
      }
    }
    return page;
  }

  std::atomic<int> claims{0};
  std::atomic<bool> first_page_read{false};
  std::promise<void> loaded;
  std::promise<void> go;

 private:
  AgentScheduleRunRepository& real_;
};

class EngineTest : public testdata::ScheduleTest {
 protected:
  // Returns early when the base SetUp failed fatally. The engine holds runs_ and steps_ without
  // owning them.
  void SetUp() override {
    ScheduleTest::SetUp();
    if (HasFatalFailure()) return;
    engine_ = NewAgentScheduleEngine(runs_.get(), &steps_);
  }

  // Every tick uses the same fixed now; the default limit is 100.
  AgentScheduleTickResult Tick(int limit = 100) {
    return engine_->RunDue(Ctx(), At("2026-03-02T09:00:00Z"), limit);
  }
  // The column is spliced into the SQL, so callers may pass expressions such as error->>'code'.
  // NULL reads as an empty string.
  std::string Run(const std::string& run_id, std::string_view column) {
    return Text("SELECT COALESCE(" + std::string(column) +
                    "::text, '') FROM agent_runs WHERE id = $1",
                {run_id});
  }
  // Seconds from the row's last change to its next attempt.
  std::string DueAfter(const std::string& run_id) {
    // The difference is cut to whole seconds, so "1" and "2" correspond to the 1 s delay after
    // completion and the 2 s delay after failure.
    return Text(
        "SELECT extract(epoch FROM next_attempt_at - updated_at)::int::text "
        "FROM agent_run_dispatches WHERE run_id = $1",
        {run_id});
  }
  // Pulls the next attempt to now, so a row waiting out its 1 s or 2 s delay is offered on the
  // next tick.
  void MakeDue(const std::string& run_id) {
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "UPDATE agent_run_dispatches SET next_attempt_at = now() "
                            "WHERE run_id = $1",
                            {run_id}));
  }
  // A run created by the owner has a creator, so it passes the actor check in
  // ValidateScheduledDispatch.
  RunRow OwnedRun() {
    RunRow r;
    r.created_by = f_.owner_id;
    return r;
  }

  StepDispatcher steps_;
  std::unique_ptr<AgentScheduleEngine> engine_;
};

TEST_F(EngineTest, TickBounds) {
  const std::string run_id = InsertRun(OwnedRun());
  struct Case {
    const char* name;
    qor::Time now;
    int limit;
  };
  const Case cases[] = {{"limit 0", At("2026-03-02T09:00:00Z"), 0},
                        {"limit 501", At("2026-03-02T09:00:00Z"), 501},
                        {"zero time", qor::Time{}, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each rejected tick reports zero candidates, and attempts stay at 0 afterwards, which shows
    // nothing was claimed; the top limit of 500 is then accepted.
    AgentScheduleTickResult r = engine_->RunDue(Ctx(), c.now, c.limit);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message(), "invalid agent schedule tick");
    EXPECT_EQ(r.candidates, 0);
  }
  EXPECT_EQ(Dispatch(run_id, "attempts"), "0");
  AgentScheduleTickResult ok = Tick(500);
  EXPECT_FALSE(ok.error) << ok.error->Message();
  EXPECT_EQ(ok.dispatched, 1);
}

TEST_F(EngineTest, OutcomesOnTheRow) {
  const std::string run_id = InsertRun(OwnedRun());
  AgentScheduleTickResult r = Tick();
  EXPECT_EQ(r.candidates, 1);
  EXPECT_EQ(r.dispatched, 1);
  EXPECT_EQ(Dispatch(run_id, "status"), "dispatched");
  EXPECT_EQ(Dispatch(run_id, "lease_until"), "");
  EXPECT_EQ(DueAfter(run_id), "1");
  // The completed row is due again only after 1 s, so an immediate tick has no candidates.
  EXPECT_EQ(Tick().candidates, 0);  // due again only a second later

  MakeDue(run_id);
  steps_.step_error = qor::Error(qor::ErrorKind::kUnavailable, "runtime went away");
  r = Tick();
  EXPECT_EQ(r.dispatched, 0);
  ASSERT_TRUE(r.error);
  // The step's text behind RunDue's prefix, with nothing joined, because recording the failure
  // succeeded. Attempts reach 2 because each claim adds one.
  EXPECT_EQ(r.error->Message(),
            qor::StrCat("dispatch agent run ", run_id, ": runtime went away"));
  EXPECT_EQ(Dispatch(run_id, "status"), "failed");
  EXPECT_EQ(Dispatch(run_id, "last_error"), "runtime went away");
  EXPECT_EQ(DueAfter(run_id), "2");
  EXPECT_EQ(Dispatch(run_id, "attempts"), "2");

  // A cause that a byte cut would split inside "é" loses the whole character.
  MakeDue(run_id);
  // 999 bytes of 'a' plus the two-byte character make 1001 bytes. A 1000-byte cut would fall
  // inside that character, so it is dropped whole and 999 bytes remain.
  steps_.step_error = qor::Error(qor::ErrorKind::kUnavailable, std::string(999, 'a') + "\xc3\xa9");
  Tick();
  EXPECT_EQ(Dispatch(run_id, "octet_length(last_error)"), "999");
  EXPECT_EQ(Dispatch(run_id, "attempts"), "3");

  // A claim that nobody recorded is taken again once its lease is over.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE agent_run_dispatches SET status = 'dispatching', "
                          "lease_until = now() + interval '10 seconds', next_attempt_at = now() "
                          "WHERE run_id = $1",
                          {run_id}));
  steps_.step_error.reset();
  // The lease is still 10 s ahead, so the due row is not offered. Once the lease lies in the past,
  // the row is claimed again and attempts reach 4.
  EXPECT_EQ(Tick().candidates, 0);
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE agent_run_dispatches SET lease_until = now() - interval '1 "
                          "second' WHERE run_id = $1",
                          {run_id}));
  EXPECT_EQ(Tick().dispatched, 1);
  EXPECT_EQ(Dispatch(run_id, "attempts"), "4");
}

TEST_F(EngineTest, OneOfTwoWorkersClaims) {
  InsertRun(OwnedRun());
  auto pending = runs_->PendingScheduledRunDispatches(Ctx(), 100);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  StaleRepository stale(*runs_, *pending);
  // The second engine has its own taken_ map, so TakenUpSince does not skip the run. Its stale
  // page leads to a claim that returns false: no step, no deferral and no error.
  AgentScheduleEngine second(&stale, &steps_);
  AgentScheduleTickResult a = Tick();
  AgentScheduleTickResult b = second.RunDue(Ctx(), At("2026-03-02T09:00:00Z"), 100);
  EXPECT_EQ(a.dispatched, 1);
  EXPECT_EQ(b.candidates, 1);
  EXPECT_EQ(b.dispatched, 0);
  EXPECT_EQ(b.deferred, 0);
  EXPECT_FALSE(b.error);
  EXPECT_EQ(steps_.steps.size(), 1u);
}

// The stale tick reads its page and stops at the gate. The fresh tick, which the gate does not
// hold, claims the run and blocks inside its step. Only then does the gate open; the stale tick
// finds a record newer than its page_loaded and leaves the run without claiming, so one claim is
// made in all.
TEST_F(EngineTest, WorkersOfOneEngineLeaveWhatAnotherTookUp) {
  InsertRun(OwnedRun());
  GatedRepository gated(*runs_);
  AgentScheduleEngine engine(&gated, &steps_);
  std::promise<void> stepping;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  steps_.on_step = [&](const qor::Ctx&, const AgentRunDispatch&) {
    stepping.set_value();
    (void)released.wait_for(std::chrono::seconds(20));
  };
  AgentScheduleTickResult late;
  std::thread stale([&] { late = engine.RunDue(Ctx(), At("2026-03-02T09:00:00Z"), 100); });
  ASSERT_EQ(gated.loaded.get_future().wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  AgentScheduleTickResult early;
  std::thread fresh([&] { early = engine.RunDue(Ctx(), At("2026-03-02T09:00:00Z"), 100); });
  (void)stepping.get_future().wait_for(std::chrono::seconds(20));
  // The gate opens only after the fresh tick is inside its step, that is, after it has recorded
  // the run as taken up.
  gated.go.set_value();
  stale.join();
  release.set_value();
  fresh.join();
  EXPECT_EQ(early.dispatched, 1);
  EXPECT_EQ(late.candidates, 1);
  EXPECT_EQ(late.dispatched + late.deferred, 0);
  EXPECT_EQ(gated.claims.load(), 1);
}

// Both replies belong to one direct-message session. m1 is inserted before m2, but m2's run is
// created earlier, so the page offers it first. The claim refuses it while the reply to m1 is
// queued, and the reply to m1 is claimed instead.
TEST_F(EngineTest, DirectMessageRepliesGoInOrder) {
  const std::string session = InsertSession("private", "", f_.owner_id, {{f_.owner_id}});
  const std::string conversation = Text(
      "INSERT INTO conversations (workspace_id, kind, title, agent_id, agent_session_id, "
      "dm_user_id) VALUES ($1::uuid, 'direct', 'DM', $2, $3, $4::uuid) RETURNING id",
      {f_.workspace_id, agent_.id, session, f_.owner_id});
  auto message = [&](const char* body) {
    return Text(
        "INSERT INTO messages (workspace_id, conversation_id, author_user_id, body) "
        "VALUES ($1::uuid, $2, $3::uuid, $4) RETURNING id",
        {f_.workspace_id, conversation, f_.owner_id, body});
  };
  auto reply = [&](const std::string& message_id, const char* created_at) {
    RunRow r = OwnedRun();
    r.session_id = session;
    r.created_at = created_at;
    const std::string id = InsertRun(r);
    EXPECT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_runs SET dm_message_id = $2 WHERE id = $1",
                            {id, message_id}));
    return id;
  };
  const std::string m1 = message("first");
  const std::string m2 = message("second");
  // The later message's run was created first, so it comes first in the page.
  const std::string second = reply(m2, "now() - interval '1 minute'");
  const std::string first = reply(m1, "now()");
  AgentScheduleTickResult r = Tick();
  EXPECT_EQ(r.candidates, 2);
  EXPECT_EQ(r.dispatched, 1);
  EXPECT_EQ(Dispatch(second, "attempts"), "0");
  EXPECT_EQ(Dispatch(first, "attempts"), "1");

  // While the first reply runs, nothing else of the session is claimed.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_runs SET status = 'running' WHERE id = $1", {first}));
  // With the reply to m1 marked running and due again, the other reply is still not claimed; after
  // the reply to m1 succeeds, the next tick claims it.
  MakeDue(first);
  r = Tick();
  EXPECT_EQ(Dispatch(second, "attempts"), "0");
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_runs SET status = 'succeeded' WHERE id = $1",
                          {first}));
  r = Tick();
  EXPECT_EQ(r.dispatched, 1);
  EXPECT_EQ(Dispatch(second, "attempts"), "1");
}

TEST_F(EngineTest, RunsOfFormerMembers) {
  RunRow r;
  r.created_by = f_.member_id;
  const std::string run_id = InsertRun(r);
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "DELETE FROM workspace_memberships WHERE workspace_id = $1::uuid "
                          "AND user_id = $2::uuid",
                          {f_.workspace_id, f_.member_id}));
  // Once its creator is no longer a member, the run is not offered and stays queued. A stop
  // request by the owner makes it a candidate again, and it is dispatched.
  EXPECT_EQ(Tick().candidates, 0);
  EXPECT_EQ(Run(run_id, "status"), "queued");
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE agent_run_dispatches SET stop_requested = true, "
                          "stop_requested_by = $2::uuid WHERE run_id = $1",
                          {run_id, f_.owner_id}));
  AgentScheduleTickResult t = Tick();
  EXPECT_EQ(t.candidates, 1);
  EXPECT_EQ(t.dispatched, 1);

  // Without a creator the run is offered only for its stop, and fails validation each time.
  RunRow orphan;
  // A run with no creator is offered only after a stop request, and then fails validation on every
  // tick.
  const std::string orphan_id = InsertRun(orphan);
  EXPECT_EQ(Tick().candidates, 0);
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE agent_run_dispatches SET stop_requested = true, "
                          "stop_requested_by = $2::uuid WHERE run_id = $1",
                          {orphan_id, f_.owner_id}));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Each deferral moves the row 2 s ahead, so it is made due again before each tick. Attempts
    // stay 0 because the entry is never claimed.
    MakeDue(orphan_id);
    t = Tick();
    EXPECT_EQ(t.deferred, 1);
    ASSERT_TRUE(t.error);
    EXPECT_TRUE(t.error->Message().ends_with("invalid agent run dispatch")) << t.error->Message();
    EXPECT_TRUE(t.error->Is(domain::ErrConflict));
  }
  EXPECT_EQ(Dispatch(orphan_id, "attempts"), "0");
}

TEST_F(EngineTest, RevokedAuthorizationEndsTheRun) {
  const std::string session = InsertSession("workspace", "", f_.owner_id, {{f_.owner_id}});
  RunRow r = OwnedRun();
  r.session_id = session;
  const std::string run_id = InsertRun(r);
  // The step error wraps ErrAgentRunAuthorizationRevoked, so FailRunDispatch ends the run: its
  // status, error code and version change, and one agent.run.failed event is written in the
  // session's scope.
  steps_.step_error = qor::Wrap(qor::Error(ErrAgentRunAuthorizationRevoked), "dispatch");
  const int64_t before = LastSequence();
  AgentScheduleTickResult t = Tick();
  ASSERT_TRUE(t.error);
  EXPECT_TRUE(t.error->Is(ErrAgentRunAuthorizationRevoked));
  EXPECT_EQ(Run(run_id, "status"), "failed");
  EXPECT_EQ(Run(run_id, "error->>'code'"), "authorization_revoked");
  EXPECT_EQ(Run(run_id, "version"), "2");
  EXPECT_EQ(Dispatch(run_id, "status"), "failed");
  EXPECT_EQ(Dispatch(run_id, "last_error"), "authorization_revoked");
  EXPECT_EQ(Dispatch(run_id, "runtime_status"), "rejected");
  auto events = EventsAfter(before);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "agent.run.failed");
  EXPECT_EQ(events[0].scope, "session/" + session);
  EXPECT_EQ(events[0].version, 2);

  // An ended run only has its row marked.
  RunRow ended = OwnedRun();
  ended.status = "succeeded";
  ended.dispatch_status = "dispatching";
  const std::string ended_id = InsertRun(ended);
  const int64_t later = LastSequence();
  // A run that has already ended, with its row still dispatching: a direct FailRunDispatch marks
  // only the row, and the run's status and the event log stay as they were.
  ASSERT_TRUE(runs_->FailRunDispatch(Ctx(), f_.workspace_id, agent_.id, ended_id,
                                     ErrAgentRunAuthorizationRevoked));
  EXPECT_EQ(Run(ended_id, "status"), "succeeded");
  EXPECT_EQ(Dispatch(ended_id, "status"), "failed");
  EXPECT_EQ(Dispatch(ended_id, "last_error"), "authorization_revoked");
  EXPECT_TRUE(EventsAfter(later).empty());
}

TEST_F(EngineTest, RunsOfADeletedAgentEnd) {
  const std::string run_id = InsertRun(OwnedRun());
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agents SET deleted_at = now() WHERE id = $1", {agent_.id}));
  const int64_t before = LastSequence();
  // A soft-deleted agent's run gets no readiness question and no step. It is failed with code
  // agent_deleted, one event is written in the agent's scope, the tick reports no error, and the
  // row is not offered again.
  AgentScheduleTickResult t = Tick();
  EXPECT_FALSE(t.error) << t.error->Message();
  EXPECT_TRUE(steps_.ready_calls.empty());
  EXPECT_TRUE(steps_.steps.empty());
  EXPECT_EQ(Run(run_id, "status"), "failed");
  EXPECT_EQ(Run(run_id, "error::text"), R"({"code": "agent_deleted"})");
  EXPECT_EQ(Dispatch(run_id, "status"), "failed");
  EXPECT_EQ(Dispatch(run_id, "last_error"), "agent_deleted");
  auto events = EventsAfter(before);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "agent.run.failed");
  EXPECT_EQ(events[0].scope, "agent/" + agent_.id);
  EXPECT_EQ(Tick().candidates, 0);
}

TEST_F(EngineTest, DeferredRunsDoNotHideTheRest) {
  Agent other = MakeAgent("Ready one");
  steps_.not_ready[agent_.id] = true;
  for (int i = 0; i < 120; ++i) {
    RunRow r = OwnedRun();
    // i=0 is 200 s old and i=119 is 81 s old, so all 120 runs are older than the ready run and
    // fill the first page of 100.
    r.created_at = qor::StrCat("now() - interval '", 200 - i, " seconds'");
    InsertRun(r);
  }
  // The ready run and its queue row are inserted directly, created now, so the run sorts after
  // every not-ready one.
  const std::string ready = Text(
      "INSERT INTO agent_runs (workspace_id, agent_id, trigger_kind, input, created_by) "
      "VALUES ($1::uuid, $2, 'manual', '{}', $3::uuid) RETURNING id",
      {f_.workspace_id, other.id, f_.owner_id});
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO agent_run_dispatches (workspace_id, run_id, agent_id) "
                          "VALUES ($1::uuid, $2, $3)",
                          {f_.workspace_id, ready, other.id}));
  // Each tick defers what it could not run, moving those rows 2 s ahead, so a later page reaches
  // the ready run within 3 ticks. The readiness count equals the tick count, one question per
  // agent per tick.
  int ticks = 0;
  while (ticks < 3 && Dispatch(ready, "attempts") == "0") {
    AgentScheduleTickResult t = Tick();
    ++ticks;
    EXPECT_EQ(steps_.ready_calls[agent_.id], ticks);  // once per agent and tick
  }
  EXPECT_EQ(Dispatch(ready, "attempts"), "1");
  // Deferring leaves status, attempts and last error untouched, so all 120 rows still look like
  // they were never tried.
  EXPECT_EQ(Count("SELECT count(*) FROM agent_run_dispatches WHERE agent_id = $1 "
                  "AND status = 'pending' AND attempts = 0 AND last_error = ''",
                  {agent_.id}),
            120);
}

TEST_F(EngineTest, ABrokenScheduleDoesNotStopTheQueue) {
  // The materializer disables this schedule, and a disabled schedule is not a failure, so the
  // tick's error stays unset. The schedule in the other workspace creates one run and has its next
  // due time advanced.
  const std::string broken =
      InsertSchedule({.cron = "0 0 31 2 *", .next_run_at = "2026-03-02T08:00:00Z"});
  const testdata::OtherWorkspace other = MakeOtherWorkspace();
  ASSERT_FALSE(other.agent_id.empty());
  const std::string healthy = InsertSchedule({.workspace_id = other.workspace_id,
                                              .agent_id = other.agent_id,
                                              .created_by = other.owner_id,
                                              .next_run_at = "2026-03-02T08:30:00Z"});
  const std::string manual = InsertRun(OwnedRun());
  AgentScheduleTickResult t = Tick();
  EXPECT_FALSE(t.error) << t.error->Message();
  EXPECT_EQ(t.materialized.disabled, 1);
  EXPECT_EQ(t.materialized.created, 1);
  EXPECT_EQ(Schedule(broken, "enabled"), "false");
  EXPECT_EQ(NextRun(healthy), "2026-03-02T10:00:00Z");
  EXPECT_EQ(t.candidates, 2);  // the manual run and the new scheduled one
  EXPECT_EQ(t.dispatched, 2);
  EXPECT_EQ(Dispatch(manual, "status"), "dispatched");
}

TEST_F(EngineTest, ACancelledTickKeepsItsCounts) {
  for (int i = 0; i < 3; ++i) {
    RunRow r = OwnedRun();
    r.created_at = qor::StrCat("now() - interval '", 10 - i, " seconds'");
    InsertRun(r);
  }
  auto [ctx, cancel] = Ctx().WithCancel();
  // cancel is captured by copy. The size check runs while DispatchRun holds mu, so it sees 2
  // during the second step.
  steps_.on_step = [&, cancel = cancel](const qor::Ctx&, const AgentRunDispatch&) {
    if (steps_.steps.size() == 2) cancel();
  };
  // The cancel happens inside the second step. That step does not count as dispatched, and the ctx
  // check returns before the third entry, which is never stepped.
  AgentScheduleTickResult t = engine_->RunDue(ctx, At("2026-03-02T09:00:00Z"), 100);
  EXPECT_EQ(t.candidates, 3);
  EXPECT_EQ(t.dispatched, 1);
  ASSERT_TRUE(t.error);
  EXPECT_EQ(steps_.steps.size(), 2u);
}

}  // namespace
}  // namespace keelhouse::collaboration
