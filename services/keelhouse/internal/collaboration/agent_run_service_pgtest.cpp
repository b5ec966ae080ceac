/*
 * Tests the Service run methods against a real Postgres database through the RunTest fixture. The
 * fixture supplies users (f_), an agent, the service, a fake dispatcher that records readiness and
 * stop calls, and a wakes_ counter. Rows are seeded directly with InsertSession and InsertRun,
 * then the service is called, and its effects are checked in agent_runs, in the
 * agent_run_dispatches queue read through Dispatch, and in the events written since a sequence
 * mark. The cases cover isolated sessions, trigger refusal, idempotent replay, the readiness gate,
 * steering, direct-message sessions, retries, who may control a run, stop outcomes and list
 * filtering.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/runtime_dispatcher.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/run_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using testdata::As;
using testdata::RunRow;

// Only the session, trigger and input are set. Workflow and retry fields stay empty, which is what
// Service::CreateRun requires.
CreateRunInput RunInput(std::string session_id, std::string trigger_kind, std::string input = "") {
  CreateRunInput in;
  in.session_id = std::move(session_id);
  in.trigger_kind = std::move(trigger_kind);
  in.input = std::move(input);
  return in;
}

class RunsTest : public testdata::RunTest {
 protected:
  // The trigger defaults to manual so that an empty input `{}` makes a valid create. The key
  // becomes the Mutation, and repeating it with the same input replays the earlier create.
  Result<Created<AgentRun>> Create(const std::string& user, CreateRunInput in,
                                   std::string key = "") {
    if (in.trigger_kind.empty()) in.trigger_kind = "manual";
    return service_->CreateRun(Ctx(), As(user), f_.workspace_id, agent_.id, in, {key});
  }
  // stop_pending is dropped here. Tests that need it call service_->StopRun directly.
  Result<AgentRun> Stop(const std::string& user, const std::string& run_id) {
    auto stopped = service_->StopRun(Ctx(), As(user), f_.workspace_id, agent_.id, run_id, {});
    if (!stopped) return qor::Fail(stopped.error());
    return stopped->run;
  }
  Result<Created<AgentRun>> Retry(const std::string& user, const std::string& run_id) {
    return service_->RetryRun(Ctx(), As(user), f_.workspace_id, agent_.id, run_id, {});
  }
  // The column name is spliced into the SQL text, so it may be an expression such as "completed_at
  // IS NOT NULL". COALESCE makes a NULL read as an empty string.
  std::string RunColumn(const std::string& run_id, std::string_view column) {
    return Text(
        "SELECT COALESCE(" + std::string(column) + "::text, '') FROM agent_runs WHERE id = $1",
        {run_id});
  }
};

// With no session given, the repository creates one named after the run: run id r gets session
// "qor-run:" + r, titled "Run " + r. Its only participant is the actor.
TEST_F(RunsTest, CreateWithoutSessionGetsAnIsolatedOne) {
  const int64_t before = LastSequence();
  auto created = Create(f_.member_id, {});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->status, 201);
  const AgentRun& run = created->value;
  EXPECT_EQ(run.session_id, "qor-run:" + run.id);
  EXPECT_EQ(run.status, "queued");
  EXPECT_EQ(run.version, 1);
  EXPECT_EQ(run.actor_user_id, f_.member_id);
  const std::string json = AgentRunJson(run);
  // An empty input comes back as the object `{}`.
  EXPECT_NE(json.find(R"("input":{},"output":null,"error":null)"), std::string::npos) << json;

  EXPECT_EQ(Text("SELECT title FROM agent_sessions WHERE id = $1", {run.session_id}),
            "Run " + run.id);
  EXPECT_EQ(Text("SELECT visibility FROM agent_sessions WHERE id = $1", {run.session_id}),
            "workspace");
  EXPECT_EQ(Text("SELECT string_agg(user_id::text, ',') FROM agent_session_participants "
                 "WHERE session_id = $1",
                 {run.session_id}),
            f_.member_id);

  // Two events are written in order, the session first and then the run, and both are scoped to
  // the new session.
  auto events = EventsAfter(before);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "agent.session.created");
  EXPECT_EQ(events[0].scope, "session/" + run.session_id);
  EXPECT_NE(events[0].payload.find(f_.member_id), std::string::npos);
  EXPECT_EQ(events[1].type, "agent.run.created");
  EXPECT_EQ(events[1].aggregate_id, run.id);
  EXPECT_EQ(events[1].version, 1);
  EXPECT_EQ(events[1].scope, "session/" + run.session_id);

  // The queue row starts pending with no attempts and next_attempt_at equal to created_at. The
  // single wake comes from QueuedRun.
  EXPECT_EQ(Dispatch(run.id, "status"), "pending");
  EXPECT_EQ(Dispatch(run.id, "attempts"), "0");
  EXPECT_EQ(Dispatch(run.id, "last_error"), "");
  EXPECT_EQ(Dispatch(run.id, "(next_attempt_at = created_at)"), "true");
  EXPECT_EQ(wakes_, 1);
}

// Every case uses a user with no workspace access. Any access check would therefore fail with a
// different error, so an ErrConflict shows that the shape check ran first.
TEST_F(RunsTest, CreateRefusesOtherTriggersBeforeAnyCheck) {
  struct Case {
    const char* name;
    CreateRunInput in;
  };
  const Case cases[] = {
      {"retry", RunInput("", "retry")},
      {"workflow", RunInput("", "workflow")},
      {"empty", RunInput("", "")},
      {"workflow id", RunInput("", "manual")},
  };
  // A user of no workspace: any access check would refuse with another error.
  const std::string stranger = "00000000-0000-4000-8000-000000000001";
  // Each case is copied because the array is const and the "workflow id" case has to set
  // workflow_id after construction. RunInput has no parameter for that field.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "workflow id") c.in.workflow_id = "wfl_x";
    auto got = service_->CreateRun(Ctx(), As(stranger), f_.workspace_id, agent_.id, c.in, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(domain::ErrConflict)) << got.error().Message();
  }
  // Neither the readiness check nor any insert was reached.
  EXPECT_EQ(dispatcher_.ready_calls, 0);
  EXPECT_EQ(Rows("agent_runs"), 0);
}

// Same key, same input: the replay returns the same run with status 201 and adds no row or event.
// wakes_ still reaches 2 because QueuedRun wakes on every successful create.
TEST_F(RunsTest, SameKeyReplaysAndOtherInputConflicts) {
  CreateRunInput in = RunInput("", "manual", R"({"prompt":"hi"})");
  auto first = Create(f_.member_id, in, "k1");
  ASSERT_TRUE(first) << first.error().Message();
  const int64_t events = LastSequence();
  auto again = Create(f_.member_id, in, "k1");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->status, 201);
  EXPECT_EQ(again->value.id, first->value.id);
  EXPECT_EQ(Rows("agent_runs"), 1);
  EXPECT_EQ(LastSequence(), events);
  EXPECT_EQ(wakes_, 2);

  // Reusing the key with a different input is refused as a conflict instead of being replayed.
  in.input = R"({"prompt":"other"})";
  auto other = Create(f_.member_id, in, "k1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrConflict));
}

// Each case refuses before the repository write. That is why not even the isolated session row
// exists afterwards and no wake happens.
TEST_F(RunsTest, ReadinessGate) {
  struct Case {
    const char* name;
    bool configured;
    bool ready;
    std::optional<Error> error;
    const qor::Sentinel* want;
  };
  const Case cases[] = {
      {"no dispatcher", false, true, std::nullopt, &domain::ErrConflict},
      {"not ready", true, false, std::nullopt, &domain::ErrConflict},
      {"dispatcher error", true, true, Error(domain::ErrAgentNotReady), &domain::ErrAgentNotReady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatcher_.ready = c.ready;
    dispatcher_.ready_error = c.error;
    // The dispatcher is reconfigured on every case, so one case's nullptr does not carry over to
    // the next.
    service_->ConfigureAgentRunDispatcher(c.configured ? &dispatcher_ : nullptr);
    auto got = Create(f_.member_id, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
    EXPECT_EQ(Rows("agent_runs"), 0);
    EXPECT_EQ(Rows("agent_sessions"), 0);
  }
  EXPECT_EQ(wakes_, 0);
}

TEST_F(RunsTest, SteeringStopsTheAttemptedRunOfTheSession) {
  const std::string session = InsertSession("workspace", "", f_.owner_id, {{f_.owner_id, true}});
  const std::string earlier = InsertRun({.status = "queued",
                                         .session_id = session,
                                         .created_by = f_.owner_id,
                                         .created_at = "now() - interval '1 minute'"});
  const CreateRunInput steer = RunInput(session, "manual", R"({"delivery":"steer"})");

  // Not attempted yet: nothing to steer.
  auto plain = Create(f_.member_id, steer);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(Dispatch(earlier, "stop_requested"), "false");
  EXPECT_EQ(Dispatch(plain->value.id, "steer_run_id"), "");

  // One attempt is enough to make the earlier run a steering target. The next steer stops it on
  // behalf of the actor and links the new run to it through steer_run_id.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_run_dispatches SET attempts = 1 WHERE run_id = $1",
                          {earlier}));
  auto steering = Create(f_.member_id, steer);
  ASSERT_TRUE(steering) << steering.error().Message();
  EXPECT_EQ(Dispatch(earlier, "stop_requested"), "true");
  EXPECT_EQ(Dispatch(earlier, "stop_requested_by"), f_.member_id);
  EXPECT_EQ(Dispatch(steering->value.id, "steer_run_id"), earlier);
  EXPECT_EQ(Dispatch(plain->value.id, "stop_requested"), "false");

  // A queued delivery leaves the session's runs alone.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_run_dispatches SET attempts = 1 WHERE run_id = $1",
                          {plain->value.id}));
  // The plain run now has one attempt as well, but a queue delivery leaves its stop intent unset.
  auto queued = Create(f_.member_id, RunInput(session, "manual", R"({"delivery":"queue"})"));
  ASSERT_TRUE(queued) << queued.error().Message();
  EXPECT_EQ(Dispatch(plain->value.id, "stop_requested"), "false");
}

// FreezeRunSteering is called directly inside a transaction. The guest is a read-only participant,
// so steering the owner's running run is forbidden. The rollback ends the transaction, and the
// earlier run's intent stays unset.
TEST_F(RunsTest, SteeringARunTheActorMayNotControlIsForbidden) {
  const std::string session =
      InsertSession("workspace", "", f_.owner_id, {{f_.owner_id, true}, {f_.guest_id, false}});
  const std::string earlier =
      InsertRun({.status = "running", .session_id = session, .created_by = f_.owner_id});
  const std::string next = InsertRun({.status = "queued",
                                      .session_id = session,
                                      .created_by = f_.guest_id,
                                      .input = R"({"delivery":"steer"})"});
  AgentRun run;
  run.id = next;
  run.workspace_id = f_.workspace_id;
  run.agent_id = agent_.id;
  run.session_id = session;
  run.input = R"({"delivery":"steer"})";
  auto tx = pool_->Begin(Ctx());
  ASSERT_TRUE(tx);
  Status s = FreezeRunSteering(Ctx(), *tx, run, f_.guest_id);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(domain::ErrForbidden)) << s.error().Message();
  ASSERT_TRUE(tx->Rollback(Ctx()));
  EXPECT_EQ(Dispatch(earlier, "stop_requested"), "false");
}

// A private session is linked to a direct conversation with one message, which points to a failed
// run.
TEST_F(RunsTest, DirectMessageSessionsTakeOnlyRetriesOfTheSamePerson) {
  const std::string session = InsertSession("private", "", f_.member_id, {{f_.member_id, true}});
  const std::string conversation = Text(
      "INSERT INTO conversations (workspace_id, kind, agent_id, agent_session_id, dm_user_id) "
      "VALUES ($1::uuid, 'direct', $2, $3, $4::uuid) RETURNING id",
      {f_.workspace_id, agent_.id, session, f_.member_id});
  const std::string message = Text(
      "INSERT INTO messages (workspace_id, conversation_id, author_user_id, body) "
      "VALUES ($1::uuid, $2, $3::uuid, 'hello') RETURNING id",
      {f_.workspace_id, conversation, f_.member_id});
  const std::string reply = InsertRun({.status = "failed",
                                       .session_id = session,
                                       .created_by = f_.member_id,
                                       .dispatch_status = "dispatched",
                                       .attempts = 1});
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_runs SET dm_message_id = $2 WHERE id = $1",
                          {reply, message}));
  ASSERT_TRUE(
      pool_->Exec(Ctx(), "UPDATE messages SET agent_run_id = $2 WHERE id = $1", {message, reply}));

  // A manual run in this session is refused as a conflict.
  auto plain = Create(f_.member_id, RunInput(session, "manual"));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(domain::ErrConflict)) << plain.error().Message();

  // The owner is not a participant of the private session, so the retry fails at the read as not
  // found, not as forbidden.
  auto by_owner = Retry(f_.owner_id, reply);
  ASSERT_FALSE(by_owner);
  EXPECT_TRUE(by_owner.error().Is(domain::ErrNotFound)) << by_owner.error().Message();

  // A retry by the same person keeps the session, and the message's run link moves to the new run
  // in both directions.
  auto retried = Retry(f_.member_id, reply);
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(retried->value.session_id, session);
  EXPECT_EQ(RunColumn(retried->value.id, "dm_message_id"), message);
  EXPECT_EQ(Text("SELECT agent_run_id FROM messages WHERE id = $1", {message}), retried->value.id);

  // A second retry of the same failed source is refused as a conflict.
  auto again = Retry(f_.member_id, reply);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrConflict)) << again.error().Message();
}

TEST_F(RunsTest, RetryOfFinishedRuns) {
  const std::string session = InsertSession("workspace", "", f_.owner_id, {{f_.owner_id, true}});
  const std::string done =
      InsertRun({.status = "succeeded", .session_id = session, .created_by = f_.member_id});
  // A succeeded run cannot be retried. Only failed or cancelled runs pass the status check.
  auto refused = Retry(f_.member_id, done);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict));

  const std::string cancelled = InsertRun({.status = "cancelled",
                                           .session_id = session,
                                           .created_by = f_.member_id,
                                           .input = R"({"prompt":"again"})",
                                           .dispatch_status = "cancelled"});
  auto retried = Retry(f_.member_id, cancelled);
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(retried->status, 201);
  EXPECT_EQ(retried->value.trigger_kind, "retry");
  // The expected input has a space after the colon, unlike the inserted text, so the value is
  // compared as it is read back from the database.
  EXPECT_EQ(retried->value.input, R"({"prompt": "again"})");
  EXPECT_EQ(retried->value.session_id, session);
  EXPECT_EQ(retried->value.retry_of_run_id, cancelled);
  EXPECT_EQ(wakes_, 1);
}

// Whoever created the run may always control it, while other members need write access to the
// session.
TEST_F(RunsTest, ControlRule) {
  // A project session in a public project: every member reads it, only contributors write.
  auto creator = testdata::InsertUser(*pool_, Ctx(), "creator");
  auto writer = testdata::InsertUser(*pool_, Ctx(), "writer");
  ASSERT_TRUE(creator && writer);
  for (const std::string* u : {&*creator, &*writer}) {
    ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), f_.workspace_id, *u, "member"));
  }
  ASSERT_TRUE(testdata::InsertProjectMember(*pool_, Ctx(), f_.workspace_id, f_.public_project_id,
                                            *writer, "contributor"));
  const std::string session =
      InsertSession("project", f_.public_project_id, f_.owner_id, {{f_.owner_id, true}});
  const std::string run =
      InsertRun({.status = "failed", .session_id = session, .created_by = *creator});

  struct Case {
    const char* name;
    std::string user;
    bool allowed;
  };
  const Case cases[] = {
      {"owner", f_.owner_id, true},
      {"admin", f_.admin_id, true},
      {"creator who only reads", *creator, true},
      {"session writer", *writer, true},
      {"member who only reads", f_.member_id, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CanControlRun is called on db_ so that the rule is checked without the service's read and
    // status checks.
    auto got = CanControlRun(*db_, Ctx(), f_.workspace_id, agent_.id, run, c.user);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.allowed);
  }
  // The run is failed, so RetryRun's status check passes. The forbidden error therefore comes from
  // the control check, and StopRun refuses the same member the same way.
  auto retry = Retry(f_.member_id, run);
  ASSERT_FALSE(retry);
  EXPECT_TRUE(retry.error().Is(domain::ErrForbidden)) << retry.error().Message();
  auto stop = Stop(f_.member_id, run);
  ASSERT_FALSE(stop);
  EXPECT_TRUE(stop.error().Is(domain::ErrForbidden)) << stop.error().Message();
  // A user outside the workspace gets an error rather than a false answer.
  auto stranger = CanControlRun(*db_, Ctx(), f_.workspace_id, agent_.id, run,
                                "00000000-0000-4000-8000-000000000001");
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().Is(domain::ErrNotFound));
}

// Each row seeds a fresh run created by the member, optionally adjusts its queue row, stops it as
// the member, and checks the run status, the stop intent, the dispatcher calls and any events. A
// dispatcher call happens exactly when the repository reports a stop is required. That includes a
// run that is already cancelled after an attempt, but not one that is merely queued and pending.
TEST_F(RunsTest, Stop) {
  struct Case {
    const char* name;
    RunRow row;
    std::string dispatch_set;  // an SQL SET list applied to the queue row, or empty
    const qor::Sentinel* error;
    std::string status;  // the run's status afterwards
    std::string intent;  // stop_requested afterwards
    size_t dispatcher_calls;
  };
  const Case cases[] = {
      {"queued and pending: cancelled at once",
       {.status = "queued"},
       "",
       nullptr,
       "cancelled",
       "false",
       0},
      {"running: stop intent and the runtime's stop",
       {.status = "running", .dispatch_status = "dispatched", .attempts = 1},
       "",
       nullptr,
       "running",
       "true",
       1},
      {"already cancelled, never attempted",
       {.status = "cancelled", .dispatch_status = "cancelled"},
       "",
       nullptr,
       "cancelled",
       "false",
       0},
      {"already cancelled after an attempt",
       {.status = "cancelled", .dispatch_status = "cancelled", .attempts = 1},
       "",
       nullptr,
       "cancelled",
       "false",
       1},
      {"succeeded",
       {.status = "succeeded", .dispatch_status = "dispatched"},
       "",
       &domain::ErrConflict,
       "succeeded",
       "false",
       0},
      {"failed",
       {.status = "failed", .dispatch_status = "dispatched"},
       "",
       &domain::ErrConflict,
       "failed",
       "false",
       0},
      {"queued, failed before any runtime request: cancelled at once",
       {.status = "queued", .dispatch_status = "failed", .attempts = 2},
       "",
       nullptr,
       "cancelled",
       "false",
       0},
      {"queued, pending with a stored runtime request: stop intent",
       {.status = "queued", .dispatch_status = "pending", .attempts = 1},
       "runtime_request = '{}'",
       nullptr,
       "queued",
       "true",
       1},
      {"queued, dispatching under a live lease: stop intent",
       {.status = "queued", .dispatch_status = "dispatching", .attempts = 1},
       "lease_until = now() + interval '1 minute'",
       nullptr,
       "queued",
       "true",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake dispatcher's recorded stops are cleared on each pass so that dispatcher_calls
    // counts only this case.
    dispatcher_.stops.clear();
    RunRow row = c.row;
    row.created_by = f_.member_id;
    const std::string id = InsertRun(row);
    if (!c.dispatch_set.empty()) {
      ASSERT_TRUE(pool_->Exec(
          Ctx(), "UPDATE agent_run_dispatches SET " + c.dispatch_set + " WHERE run_id = $1", {id}));
    }
    // The version and sequence are read before the stop so the checks below can tell whether this
    // call bumped the version or wrote an event.
    const std::string version = RunColumn(id, "version");
    const int64_t before = LastSequence();
    auto got = Stop(f_.member_id, id);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.error)) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->status, c.status);
    }
    EXPECT_EQ(RunColumn(id, "status"), c.status);
    EXPECT_EQ(Dispatch(id, "stop_requested"), c.intent);
    ASSERT_EQ(dispatcher_.stops.size(), c.dispatcher_calls);
    if (c.dispatcher_calls == 1) {
      EXPECT_EQ(dispatcher_.stops[0].run_id, id);
      EXPECT_EQ(dispatcher_.stops[0].actor_user_id, f_.member_id);
      EXPECT_EQ(dispatcher_.stops[0].agent_id, agent_.id);
    }
    if (c.intent == "true") {
      EXPECT_EQ(Dispatch(id, "stop_requested_by"), f_.member_id);
    }
    auto events = EventsAfter(before);
    // The run counts as cancelled now only when it ends cancelled and started otherwise. For
    // example, queued to cancelled is true, while cancelled to cancelled is false.
    const bool cancelled_now = c.status == "cancelled" && c.row.status != "cancelled";
    if (cancelled_now) {
      // Cancelling bumps the version by one, for example 1 to 2, sets completed_at and the queue
      // status, and writes one agent.run.stopped event scoped to the agent.
      EXPECT_EQ(RunColumn(id, "version"), std::to_string(std::stoll(version) + 1));
      EXPECT_EQ(RunColumn(id, "completed_at IS NOT NULL"), "true");
      EXPECT_EQ(Dispatch(id, "status"), "cancelled");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, "agent.run.stopped");
      EXPECT_EQ(events[0].scope, "agent/" + agent_.id);
    } else {
      EXPECT_EQ(RunColumn(id, "version"), version);
      EXPECT_TRUE(events.empty());
    }
  }

  // With no dispatcher configured, StopRun refuses before the repository step, so the queued run
  // stays queued.
  service_->ConfigureAgentRunDispatcher(nullptr);
  const std::string queued = InsertRun({.status = "queued", .created_by = f_.member_id});
  auto without = Stop(f_.member_id, queued);
  ASSERT_FALSE(without);
  EXPECT_TRUE(without.error().Is(domain::ErrConflict));
  EXPECT_EQ(RunColumn(queued, "status"), "queued");
}

// The same mutation key is sent twice, and both calls still reach the runtime and wake the
// workers, giving two stops and two wakes.
TEST_F(RunsTest, ReplayedStopStillAsksTheRuntime) {
  const std::string run = InsertRun({.status = "running",
                                     .created_by = f_.member_id,
                                     .dispatch_status = "dispatched",
                                     .attempts = 1});
  for (int i = 0; i < 2; ++i) {
    auto got =
        service_->StopRun(Ctx(), As(f_.member_id), f_.workspace_id, agent_.id, run, {"stop-1"});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->run.status, "running");
    EXPECT_FALSE(got->stop_pending);
  }
  EXPECT_EQ(dispatcher_.stops.size(), 2u);
  EXPECT_EQ(wakes_, 2);

  // A stop the runtime has not finished is carried on, not refused.
  dispatcher_.stop_error = Error(ErrRuntimeStopPending);
  auto pending =
      service_->StopRun(Ctx(), As(f_.member_id), f_.workspace_id, agent_.id, run, {});
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_TRUE(pending->stop_pending);
  EXPECT_EQ(pending->run.status, "running");

  // Any other refusal of the runtime reaches the caller.
  dispatcher_.stop_error = Error(qor::ErrorKind::kUnavailable, "runtime delivery returned status 503");
  auto refused = Stop(f_.member_id, run);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), qor::ErrorKind::kUnavailable);
}

// The stop is recorded through the repository directly, so no dispatcher is involved. Deleting the
// user clears stop_requested_by but keeps stop_requested true.
TEST_F(RunsTest, RemovingAUserWhoStoppedARunKeepsTheIntent) {
  auto user = testdata::InsertUser(*pool_, Ctx(), "leaver");
  ASSERT_TRUE(user);
  ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), f_.workspace_id, *user, "member"));
  const std::string run = InsertRun(
      {.status = "running", .created_by = *user, .dispatch_status = "dispatched", .attempts = 1});
  ASSERT_TRUE(StopRun(*db_, Ctx(), f_.workspace_id, agent_.id, run, *user, {}));
  ASSERT_EQ(Dispatch(run, "stop_requested_by"), *user);
  auto removed = pool_->Exec(Ctx(), "DELETE FROM users WHERE id = $1::uuid", {*user});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(Dispatch(run, "stop_requested"), "true");
  EXPECT_EQ(Dispatch(run, "stop_requested_by"), "");
}

// The runs are created 3, 2 and 1 minutes ago, and the list returns them newest first. The member
// cannot read the private session, so its run is left out. The run with no session is listed for
// both users.
TEST_F(RunsTest, ListLeavesOutUnreadableSessions) {
  const std::string hidden = InsertSession("private", "", f_.owner_id, {{f_.owner_id, true}});
  const std::string open = InsertSession("workspace", "", f_.owner_id, {{f_.owner_id, true}});
  const std::string loose =
      InsertRun({.created_by = f_.owner_id, .created_at = "now() - interval '3 minutes'"});
  const std::string secret = InsertRun({.session_id = hidden,
                                        .created_by = f_.owner_id,
                                        .created_at = "now() - interval '2 minutes'"});
  const std::string shared = InsertRun(
      {.session_id = open, .created_by = f_.owner_id, .created_at = "now() - interval '1 minute'"});
  struct Case {
    const char* name;
    std::string user;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"member", f_.member_id, {shared, loose}},
      {"owner", f_.owner_id, {shared, secret, loose}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = service_->ListRuns(Ctx(), As(c.user), f_.workspace_id, agent_.id);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> ids;
    for (const AgentRun& r : *got) ids.push_back(r.id);
    EXPECT_EQ(ids, c.want);
  }
}

// All three runs are failed or cancelled, so RetryRun's status check passes for them. The conflict
// happens after ClaimAutomations("draining"), while a manual failed run can still be retried.
TEST_F(RunsTest, RetryOfAnAutomatedChainAfterTheMigrationConflicts) {
  const std::string scheduled =
      InsertRun({.status = "failed", .created_by = f_.member_id, .trigger_kind = "scheduled"});
  const std::string retry = InsertRun({.status = "failed",
                                       .created_by = f_.member_id,
                                       .trigger_kind = "retry",
                                       .retry_of = scheduled});
  const std::string workflow =
      InsertRun({.status = "cancelled", .created_by = f_.member_id, .trigger_kind = "workflow"});
  const std::string manual = InsertRun({.status = "failed", .created_by = f_.member_id});
  ClaimAutomations("draining");
  for (const std::string& id : {scheduled, retry, workflow}) {
    auto got = Retry(f_.member_id, id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(domain::ErrConflict)) << got.error().Message();
  }
  EXPECT_TRUE(Retry(f_.member_id, manual));
}

}  // namespace
}  // namespace keelhouse::collaboration
