/*
 * Database tests for the schedule write rules through the collaboration service. They cover input
 * errors answered before the access check, how zone and document are stored, workflow availability
 * against the enabled flag, version checks, toggle and delete events, and refusal of every write
 * once automations have moved. The fixture adds helpers to create schedules as the owner and to
 * create workflows.
 */
#include "services/keelhouse/internal/collaboration/agent_schedules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/schedule_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using testdata::As;

CreateScheduleInput NewSchedule(std::string cron_document, std::string timezone = "UTC",
                                bool enabled = true, std::string workflow_id = "") {
  CreateScheduleInput in;
  in.name = "Morning";
  in.schedule = std::move(cron_document);
  in.timezone = std::move(timezone);
  in.enabled = enabled;
  in.workflow_id = std::move(workflow_id);
  return in;
}

template <class T>
Status AgentSchedulesOutcome(const Result<T>& r) {
  if (!r) return qor::Fail(r.error());
  return qor::Ok();
}

class ScheduleRulesTest : public testdata::ScheduleTest {
 protected:
  Result<AgentSchedule> Create(const CreateScheduleInput& in) {
    return service_->CreateSchedule(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, in);
  }
  AgentWorkflow MakeWorkflow(bool enabled) {
    CreateWorkflowInput in;
    in.name = "Flow";
    in.definition = R"({"prompt":"go"})";
    in.enabled = enabled;
    auto wf = service_->CreateWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, in);
    // On failure this returns an empty workflow, so the calling test keeps running and reports the
    // failure instead of crashing.
    EXPECT_TRUE(wf) << (wf ? "" : wf.error().Message());
    return wf ? *wf : AgentWorkflow{};
  }
};

TEST_F(ScheduleRulesTest, BrokenInputIsConflictBeforeTheAccessCheck) {
  struct Case {
    const char* name;
    const char* document;
    const char* timezone;
  };
  // Empty and blank zones are listed as broken here, although ParseAgentSchedule on its own maps
  // an empty zone to UTC.
  const Case cases[] = {
      {"Local zone", R"({"cron":"0 9 * * *"})", "Local"},
      {"unresolvable zone", R"({"cron":"0 9 * * *"})", "Mars/Olympus"},
      {"empty zone", R"({"cron":"0 9 * * *"})", ""},
      {"blank zone", R"({"cron":"0 9 * * *"})", "   "},
      {"no cron", R"({"input":{"a":1}})", "UTC"},
      {"blank cron", R"({"cron":"  "})", "UTC"},
      {"empty document", "", "UTC"},
      {"document not an object", R"(["0 9 * * *"])", "UTC"},
      {"six fields", R"({"cron":"0 0 9 * * *"})", "UTC"},
      {"prefix without a space", R"({"cron":"TZ=Europe/Berlin"})", "UTC"},
      {"unknown prefix zone", R"({"cron":"TZ=Nowhere/City 0 9 * * *"})", "UTC"},
      {"unsupported descriptor", R"({"cron":"@reboot"})", "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The guest may not write agents at all: the input rule answers first.
    auto created = service_->CreateSchedule(Ctx(), As(f_.guest_id), f_.workspace_id, agent_.id,
                                            NewSchedule(c.document, c.timezone));
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().Is(domain::ErrConflict)) << created.error().Message();
  }
  EXPECT_EQ(Rows("agent_schedules"), 0);
}

TEST_F(ScheduleRulesTest, ZoneStoredAsSentAndDocumentKept) {
  // The padded cron and zone are accepted. The zone is stored with its blanks, and the unknown
  // "extra" key stays in the stored document.
  auto created = Create(NewSchedule(R"({"cron":" 0 9 * * 1-5 ","extra":true})", " UTC "));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->timezone, " UTC ");
  EXPECT_EQ(created->version, 1);
  EXPECT_FALSE(created->next_run_at);
  EXPECT_EQ(Schedule(created->id, "timezone"), " UTC ");
  EXPECT_EQ(Schedule(created->id, "schedule->>'extra'"), "true");
  EXPECT_EQ(EventCount("agent.schedule.created"), 1);
  auto listed = service_->ListSchedules(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, created->id);
}

TEST_F(ScheduleRulesTest, DisabledWorkflowHoldsEnabledSchedulesBack) {
  AgentWorkflow wf = MakeWorkflow(false);
  const std::string doc = R"({"cron":"0 9 * * *"})";
  // An enabled schedule on a disabled workflow fails the workflow check and reports not found. A
  // disabled one on the same workflow is accepted.
  auto enabled = Create(NewSchedule(doc, "UTC", true, wf.id));
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().Is(domain::ErrNotFound)) << enabled.error().Message();

  auto disabled = Create(NewSchedule(doc, "UTC", false, wf.id));
  ASSERT_TRUE(disabled) << disabled.error().Message();
  EXPECT_EQ(disabled->workflow_id, wf.id);
  // Enabling at version 1 is refused while the stored workflow is disabled. The same request
  // succeeds once the workflow is enabled, which moves the schedule to version 2.
  auto toggled = service_->ToggleSchedule(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id,
                                          disabled->id, {.enabled = true, .version = 1});
  ASSERT_FALSE(toggled);
  EXPECT_TRUE(toggled.error().Is(domain::ErrNotFound));

  UpdateWorkflowInput on{.name = wf.name, .definition = wf.definition, .enabled = true,
                         .version = wf.version};
  ASSERT_TRUE(
      service_->UpdateWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, wf.id, on));
  toggled = service_->ToggleSchedule(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id,
                                     disabled->id, {.enabled = true, .version = 1});
  ASSERT_TRUE(toggled) << toggled.error().Message();
  EXPECT_TRUE(toggled->enabled);
  EXPECT_EQ(toggled->version, 2);
}

TEST_F(ScheduleRulesTest, UpdateWithoutWorkflowDetaches) {
  AgentWorkflow wf = MakeWorkflow(true);
  auto created = Create(NewSchedule(R"({"cron":"0 9 * * *"})", "UTC", true, wf.id));
  ASSERT_TRUE(created) << created.error().Message();
  UpdateScheduleInput in;
  in.name = "Renamed";
  in.schedule = R"({"cron":"@hourly"})";
  in.timezone = "Europe/Berlin";
  in.enabled = true;
  in.version = created->version;
  // With no workflow id, the update stores NULL and the schedule no longer runs through the
  // workflow.
  auto updated = service_->UpdateSchedule(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id,
                                          created->id, in);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->workflow_id, "");
  EXPECT_EQ(updated->version, 2);
  EXPECT_EQ(Schedule(created->id, "workflow_id"), "");

  // A stale version finds nothing.
  auto stale = service_->UpdateSchedule(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id,
                                        created->id, in);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(domain::ErrNotFound));
}

TEST_F(ScheduleRulesTest, ToggleToTheCurrentValueStillCounts) {
  auto created = Create(NewSchedule(R"({"cron":"0 9 * * *"})"));
  ASSERT_TRUE(created);
  // The due time is set first to show that even a no-op toggle clears it.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_schedules SET next_run_at = now() WHERE id = $1",
                          {created->id}));
  const int64_t before = LastSequence();
  // Setting enabled to true on an already enabled schedule still bumps the version to 2, clears
  // the due time, and appends one toggled event scoped to the agent.
  auto toggled = service_->ToggleSchedule(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id,
                                          created->id, {.enabled = true, .version = 1});
  ASSERT_TRUE(toggled) << toggled.error().Message();
  EXPECT_EQ(toggled->version, 2);
  EXPECT_FALSE(toggled->next_run_at);
  EXPECT_EQ(NextRun(created->id), "");
  auto events = EventsAfter(before);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "agent.schedule.toggled");
  EXPECT_EQ(events[0].version, 2);
  EXPECT_EQ(events[0].scope, "agent/" + agent_.id);

  // Deleting at version 2 leaves the row disabled and hides it from ListSchedules.
  ASSERT_TRUE(service_->DeleteSchedule(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id,
                                       created->id, {.version = 2}));
  EXPECT_EQ(Schedule(created->id, "enabled"), "false");
  EXPECT_EQ(EventCount("agent.schedule.deleted"), 1);
  auto listed = service_->ListSchedules(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(ScheduleRulesTest, TransferredAutomationsRefuseEveryWrite) {
  auto created = Create(NewSchedule(R"({"cron":"0 9 * * *"})"));
  ASSERT_TRUE(created);
  // Once the migration claim is complete, every write returns a conflict and the schedule stays at
  // version 1.
  ClaimAutomations("complete");
  const auto owner = As(f_.owner_id);
  UpdateScheduleInput update;
  update.name = "X";
  update.schedule = R"({"cron":"0 9 * * *"})";
  update.timezone = "UTC";
  update.version = 1;
  std::vector<Status> writes;
  writes.push_back(AgentSchedulesOutcome(Create(NewSchedule(R"({"cron":"0 9 * * *"})"))));
  writes.push_back(AgentSchedulesOutcome(
      service_->UpdateSchedule(Ctx(), owner, f_.workspace_id, agent_.id, created->id, update)));
  writes.push_back(AgentSchedulesOutcome(service_->ToggleSchedule(
      Ctx(), owner, f_.workspace_id, agent_.id, created->id, {.enabled = false, .version = 1})));
  writes.push_back(
      service_->DeleteSchedule(Ctx(), owner, f_.workspace_id, agent_.id, created->id, {1}));
  for (const Status& s : writes) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(domain::ErrConflict)) << s.error().Message();
  }
  EXPECT_EQ(Schedule(created->id, "version"), "1");
}

}  // namespace
}  // namespace keelhouse::collaboration
