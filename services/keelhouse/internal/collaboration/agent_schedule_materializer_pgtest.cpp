/*
 * Database tests for the pass that turns due agent schedules into queued runs. Each test uses the
 * ScheduleTest fixture to insert schedules, calls Materialize at a chosen instant, and then reads
 * rows and events back with SQL. Together they check wall-clock times across a time zone change,
 * one catch-up run after a gap, @every timing, switching off schedules that cannot run, workflow
 * inputs, workspace locks and the pass limit, and rejection of a bad tick or limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "libs/json/value.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedule_engine.hpp"
#include "services/keelhouse/internal/collaboration/testdata/schedule_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using testdata::As;
using testdata::At;

class MaterializerTest : public testdata::ScheduleTest {
 protected:
  // The scheduled run's input as a JSON value.
  qor::json::Value RunInput(const std::string& run_id) {
    auto v = qor::json::Parse(Text("SELECT input::text FROM agent_runs WHERE id = $1", {run_id}));
    EXPECT_TRUE(v);
    return v ? *v : qor::json::Value();
  }
  std::string Member(const qor::json::Value& v, std::string_view key) {
    // A missing key gives "<absent>". Strings come back unquoted and other values are re-encoded,
    // so an empty-object input reads as "{}".
    const qor::json::Value* m = v.Find(key);
    return m == nullptr ? "<absent>" : m->is_string() ? m->string_value() : qor::json::Encode(*m);
  }
  // The reason of the newest switch-off event of the schedule, with its actor.
  std::string SwitchOff(const std::string& schedule_id) {
    // COALESCE turns a NULL actor into '', so a switch-off with no actor ends in a bare "/".
    return Text(
        "SELECT payload->>'reason' || '/' || COALESCE(actor_user_id::text, '') "
        "FROM collaboration_events WHERE aggregate_id = $1 AND event_type = "
        "'agent.schedule.toggled' ORDER BY sequence DESC LIMIT 1",
        {schedule_id});
  }
};

TEST_F(MaterializerTest, WeekdayMorningsInBerlin) {
  const std::string id = InsertSchedule({.cron = "0 9 * * 1-5", .timezone = "Europe/Berlin"});
  // The schedule starts with no due time. The first pass only computes one: 09:00 in Berlin during
  // winter time (UTC+1) is 08:00Z on the next weekday. No run is created.
  AgentScheduleMaterialization first = Materialize("2026-03-02T09:00:00Z");
  EXPECT_EQ(first.advanced, 1);
  EXPECT_EQ(first.created, 0);
  EXPECT_EQ(NextRun(id), "2026-03-03T08:00:00Z");
  EXPECT_EQ(Rows("agent_runs"), 0);

  EXPECT_EQ(Materialize("2026-03-03T07:59:59Z").advanced, 0);  // not due yet

  const int64_t before = LastSequence();
  // The due time counts as reached 30 s after it, so the run is created and the due time moves to
  // the next weekday at 08:00Z.
  AgentScheduleMaterialization due = Materialize("2026-03-03T08:00:30Z");
  EXPECT_EQ(due.created, 1);
  EXPECT_EQ(due.advanced, 1);
  EXPECT_EQ(NextRun(id), "2026-03-04T08:00:00Z");
  // The run id is derived from the workspace, the schedule and the due time, so the same due time
  // always yields the same id.
  const std::string run_id = ScheduledRunID(f_.workspace_id, id, At("2026-03-03T08:00:00Z"));
  EXPECT_EQ(Text("SELECT trigger_kind || '/' || status || '/' || session_id || '/' || "
                 "created_by::text FROM agent_runs WHERE id = $1",
                 {run_id}),
            "scheduled/queued/qor-run:" + run_id + "/" + f_.owner_id);
  qor::json::Value input = RunInput(run_id);
  EXPECT_EQ(Member(input, "scheduledAt"), "2026-03-03T08:00:00Z");
  EXPECT_EQ(Member(input, "scheduleId"), id);
  EXPECT_EQ(Member(input, "scheduleTimezone"), "Europe/Berlin");
  EXPECT_EQ(Member(input, "input"), "{}");
  EXPECT_EQ(Member(input, "scheduleDefinition"), R"({"cron":"0 9 * * 1-5"})");
  EXPECT_EQ(Member(input, "workflowId"), "<absent>");
  EXPECT_EQ(Dispatch(run_id, "status"), "pending");
  // A scheduled run opens its own session first, so the session event precedes the run event. The
  // run is scoped to that session.
  auto events = EventsAfter(before);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "agent.session.created");
  EXPECT_EQ(events[1].type, "agent.run.created");
  EXPECT_EQ(events[1].scope, "session/qor-run:" + run_id);
  // Storing a due time changes no version.
  EXPECT_EQ(Schedule(id, "version"), "1");

  // After the change to summer time the same wall time is an hour earlier in UTC.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE agent_schedules SET next_run_at = '2026-03-27T08:00:00Z' "
                          "WHERE id = $1",
                          {id}));
  // Friday 09:00 Berlin is now 08:00Z. The next weekday is Monday, after summer time (UTC+2) has
  // begun, so 09:00 becomes 07:00Z.
  EXPECT_EQ(Materialize("2026-03-27T08:00:05Z").created, 1);
  EXPECT_EQ(NextRun(id), "2026-03-30T07:00:00Z");
}

TEST_F(MaterializerTest, CatchUpMakesOneRunAndRepeatsMakeNone) {
  const std::string id =
      InsertSchedule({.cron = "0 * * * *", .next_run_at = "2026-03-02T08:00:00Z"});
  // The hourly schedule was due at 08:00 and missed 09:00, 10:00 and 11:00. The pass creates one
  // run for the stored due time and moves on to the first slot after the pass, 12:00.
  AgentScheduleMaterialization pass = Materialize("2026-03-02T11:30:00Z");
  EXPECT_EQ(pass.created, 1);
  EXPECT_EQ(pass.advanced, 1);
  EXPECT_EQ(NextRun(id), "2026-03-02T12:00:00Z");
  const std::string run_id = ScheduledRunID(f_.workspace_id, id, At("2026-03-02T08:00:00Z"));
  EXPECT_EQ(Rows("agent_runs"), 1);

  // The same due time again, with its queue row lost: no second run, the row comes back.
  ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM agent_run_dispatches WHERE run_id = $1", {run_id}));
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE agent_schedules SET next_run_at = '2026-03-02T08:00:00Z' "
                          "WHERE id = $1",
                          {id}));
  const int64_t before = LastSequence();
  // Because the run id repeats for the same due time, no run or event is added, yet the lost
  // dispatch row is recreated as pending.
  pass = Materialize("2026-03-02T11:30:00Z");
  EXPECT_EQ(pass.created, 0);
  EXPECT_EQ(pass.advanced, 1);
  EXPECT_EQ(Rows("agent_runs"), 1);
  EXPECT_EQ(Dispatch(run_id, "status"), "pending");
  EXPECT_TRUE(EventsAfter(before).empty());
}

TEST_F(MaterializerTest, EveryCountsFromCreationThenFromThePass) {
  // The creation time has a fraction of a second. The expected values carry whole seconds:
  // 08:17:41.6 plus 90 s gives 08:19:11, and 08:19:30.25 plus 90 s gives 08:21:00.
  const std::string id = InsertSchedule({.cron = "@every 90s", .created_at = "2026-03-02T08:17:41.6Z"});
  EXPECT_EQ(Materialize("2026-03-02T08:17:50Z").advanced, 1);
  EXPECT_EQ(NextRun(id), "2026-03-02T08:19:11Z");
  EXPECT_EQ(Materialize("2026-03-02T08:19:30.25Z").created, 1);
  EXPECT_EQ(NextRun(id), "2026-03-02T08:21:00Z");
  EXPECT_EQ(Member(RunInput(ScheduledRunID(f_.workspace_id, id, At("2026-03-02T08:19:11Z"))),
                   "scheduledAt"),
            "2026-03-02T08:19:11Z");
}

TEST_F(MaterializerTest, SchedulesThatCannotRunAreSwitchedOff) {
  auto leaver = testdata::InsertUser(*pool_, Ctx(), "leaver");
  auto removed = testdata::InsertUser(*pool_, Ctx(), "removed");
  ASSERT_TRUE(leaver && removed);
  ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), f_.workspace_id, *leaver, "member"));
  ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), f_.workspace_id, *removed, "member"));
  CreateWorkflowInput wf_in;
  wf_in.name = "Flow";
  wf_in.enabled = true;
  auto wf = service_->CreateWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, wf_in);
  ASSERT_TRUE(wf);

  // February never has a 31st day, so this expression has no next time.
  const std::string never = InsertSchedule({.cron = "0 0 31 2 *"});
  const std::string left = InsertSchedule({.created_by = *leaver});
  const std::string gone = InsertSchedule({.created_by = *removed});
  const std::string flow = InsertSchedule({.workflow_id = wf->id});
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "DELETE FROM workspace_memberships WHERE workspace_id = $1::uuid "
                          "AND user_id IN ($2::uuid, $3::uuid)",
                          {f_.workspace_id, *leaver, *removed}));
  ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM users WHERE id = $1::uuid", {*removed}));
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_workflows SET enabled = false WHERE id = $1",
                          {wf->id}));

  // All four are disabled in the same pass and none advances. Each switch-off bumps the version
  // from 1 to 2 and records a reason: the owner for the impossible cron and the missing workflow,
  // the former member for the one who left, and no actor for the deleted user.
  AgentScheduleMaterialization pass = Materialize("2026-03-02T09:00:00Z");
  EXPECT_EQ(pass.disabled, 4);
  EXPECT_EQ(pass.advanced, 0);
  EXPECT_EQ(SwitchOff(never), "invalid_schedule/" + f_.owner_id);
  EXPECT_EQ(SwitchOff(left), "schedule_actor_inactive/" + *leaver);
  EXPECT_EQ(SwitchOff(gone), "schedule_actor_inactive/");
  EXPECT_EQ(SwitchOff(flow), "workflow_unavailable/" + f_.owner_id);
  for (const std::string& id : {never, left, gone, flow}) {
    EXPECT_EQ(Schedule(id, "enabled"), "false");
    EXPECT_EQ(Schedule(id, "version"), "2");
  }
  EXPECT_EQ(Rows("agent_runs"), 0);
}

TEST_F(MaterializerTest, WorkflowRunsCarryTheDefinitionAndStringInputs) {
  CreateWorkflowInput wf_in;
  wf_in.name = "Flow";
  wf_in.definition = R"({"prompt":"report"})";
  wf_in.enabled = true;
  auto wf = service_->CreateWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, wf_in);
  ASSERT_TRUE(wf);
  const std::string id = InsertSchedule({.document = R"({"cron":"0 * * * *","input":"hello"})",
                                         .workflow_id = wf->id,
                                         .next_run_at = "2026-03-02T08:00:00Z"});
  EXPECT_EQ(Materialize("2026-03-02T08:00:01Z").created, 1);
  qor::json::Value input = RunInput(ScheduledRunID(f_.workspace_id, id, At("2026-03-02T08:00:00Z")));
  EXPECT_EQ(Member(input, "input"), "hello");
  EXPECT_EQ(Member(input, "workflowId"), wf->id);
  EXPECT_EQ(Member(input, "definition"), R"({"prompt":"report"})");
}

TEST_F(MaterializerTest, LockedWorkspaceWaitsAndLimitSpansWorkspaces) {
  InsertSchedule({.next_run_at = "2026-03-02T08:00:00Z"});
  {
    // While this scope holds the workspace's event mutation, the pass creates, advances and
    // disables nothing.
    auto held = db_->BeginEventMutation(Ctx(), f_.workspace_id);
    ASSERT_TRUE(held);
    AgentScheduleMaterialization pass = Materialize("2026-03-02T08:30:00Z");
    EXPECT_EQ(pass.created + pass.advanced + pass.disabled, 0);
  }
  const testdata::OtherWorkspace other = MakeOtherWorkspace();
  ASSERT_FALSE(other.agent_id.empty());
  InsertSchedule({.workspace_id = other.workspace_id,
                  .agent_id = other.agent_id,
                  .created_by = other.owner_id,
                  .next_run_at = "2026-03-02T07:00:00Z"});
  // With a limit of 1, the other workspace's schedule goes first because its due time (07:00) is
  // older. The second pass then takes the remaining one.
  AgentScheduleMaterialization one = Materialize("2026-03-02T08:30:00Z", 1);
  EXPECT_EQ(one.advanced, 1);
  EXPECT_EQ(one.created, 1);
  // The older due time went first.
  EXPECT_EQ(Count("SELECT count(*) FROM agent_runs WHERE workspace_id = $1::uuid",
                  {other.workspace_id}),
            1);
  EXPECT_EQ(Materialize("2026-03-02T08:30:00Z", 1).created, 1);
  EXPECT_EQ(Rows("agent_runs"), 2);
}

TEST_F(MaterializerTest, DeletedAgentsAndTransferredAutomationsAreNotDue) {
  InsertSchedule({.next_run_at = "2026-03-02T08:00:00Z"});
  // A migration claim on the agent's automations, even one still copying, makes its schedules not
  // due. So does a soft-deleted agent.
  ClaimAutomations("copying");
  EXPECT_EQ(Materialize("2026-03-02T09:00:00Z").advanced, 0);
  ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM agent_automation_migrations"));
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agents SET deleted_at = now() WHERE id = $1", {agent_.id}));
  EXPECT_EQ(Materialize("2026-03-02T09:00:00Z").advanced, 0);
  EXPECT_EQ(Rows("agent_runs"), 0);
}

TEST_F(MaterializerTest, RefusesBadBounds) {
  std::vector<qor::Error> failures;
  // Limits 0 and 501 are refused before any work, and so is a zero tick. A limit of 1 is accepted
  // elsewhere in these tests.
  for (int limit : {0, 501}) {
    auto r = runs_->MaterializeDueAgentSchedules(Ctx(), At("2026-03-02T09:00:00Z"), limit,
                                                 failures);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidAgentScheduleTick));
  }
  auto r = runs_->MaterializeDueAgentSchedules(Ctx(), qor::Time{}, 1, failures);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid agent schedule tick");
}

}  // namespace
}  // namespace keelhouse::collaboration
