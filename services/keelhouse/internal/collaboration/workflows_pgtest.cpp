/*
 * Tests the agent workflow service against a live database through the RunTest fixture, always in
 * the fixture workspace and, unless a test makes another agent, for its agent_. The helpers wrap
 * service_ calls so each test names only the acting user and the input. Each test checks returned
 * records, appended events and error sentinels: input validation, per-agent name uniqueness,
 * version-checked update and delete, schedule disabling on delete, runs and their repeat keys, and
 * the legacy guard that freezes writes once automations are claimed. Rows written by one test are
 * read back only within that test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/run_test.hpp"
#include "services/keelhouse/internal/collaboration/workflows.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using testdata::As;

// Unlike CreateWorkflowInput, this helper defaults enabled to true, so runs succeed without extra
// setup; an empty definition stands for an absent one.
CreateWorkflowInput NewWorkflow(std::string name, std::string definition = "",
                                bool enabled = true) {
  CreateWorkflowInput in;
  in.name = std::move(name);
  in.definition = std::move(definition);
  in.enabled = enabled;
  return in;
}

// Concatenates piece n times; n of zero or less gives "". With "é", a two-byte UTF-8 character,
// the byte length is twice the rune count, so the name-length cases test runes rather than bytes.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

class WorkflowsTest : public testdata::RunTest {
 protected:
  // Always acts as the workspace owner on the fixture agent.
  Result<AgentWorkflow> Create(CreateWorkflowInput in) {
    return service_->CreateWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, in);
  }
  // A failed create records a non-fatal failure and returns an empty record, so the test continues
  // and later calls on its empty id fail on their own.
  AgentWorkflow MustCreate(CreateWorkflowInput in) {
    auto wf = Create(std::move(in));
    EXPECT_TRUE(wf) << (wf ? "" : wf.error().Message());
    return wf ? *wf : AgentWorkflow{};
  }
  // The key is passed as the last argument of RunWorkflow; an empty key is the default.
  Result<Created<AgentRun>> RunAs(const std::string& user, const std::string& workflow_id,
                                  std::string session_id, std::string input, std::string key = "") {
    RunWorkflowInput in;
    in.session_id = std::move(session_id);
    in.input = std::move(input);
    return service_->RunWorkflow(Ctx(), As(user), f_.workspace_id, agent_.id, workflow_id, in,
                                 {std::move(key)});
  }
  // ASSERT_FALSE returns only from this helper, not from the calling test, so the test continues
  // after an unexpected success.
  static void ExpectError(const qor::Status& s, const qor::Sentinel& want) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(want)) << s.error().Message();
  }
  template <class T>
  static void ExpectError(const Result<T>& r, const qor::Sentinel& want) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(want)) << r.error().Message();
  }
};

// A bare input with only a name yields a disabled workflow, definition "{}", version 1 and exactly
// one created event.
TEST_F(WorkflowsTest, CreateDefaults) {
  CreateWorkflowInput in;
  in.name = "Daily";
  auto wf = Create(in);
  ASSERT_TRUE(wf) << wf.error().Message();
  EXPECT_FALSE(wf->enabled);
  EXPECT_EQ(wf->definition, "{}");
  EXPECT_EQ(wf->version, 1);
  EXPECT_EQ(EventCount("agent.workflow.created"), 1);
}

TEST_F(WorkflowsTest, InputRules) {
  const std::string stranger = "00000000-0000-4000-8000-000000000001";
  struct Case {
    const char* name;
    std::string workflow_name;
    std::string definition;
    bool ok;
  };
  // Names that differ only across cases are needed because accepted cases stay live and names are
  // unique per agent.
  const Case cases[] = {
      {"empty object", "a", "{}", true},
      {"array", "b", "[]", false},
      {"string", "c", R"("x")", false},
      {"number", "d", "1", false},
      {"boolean", "e", "true", false},
      {"null", "f", "null", false},
      {"not JSON", "g", "{", false},
      {"256 runes", Repeat("é", 256), "", true},
      {"257 runes", Repeat("é", 257), "", false},
      {"tab", "a\tb", "", false},
      {"blank", "   ", "", false},
      {"surrounding blanks kept", "  padded  ", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Create(NewWorkflow(c.workflow_name, c.definition));
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(got->name, c.workflow_name);
    }
    if (!c.ok) {
      // Refused before the decision: a stranger gets the same answer.
      auto early = service_->CreateWorkflow(Ctx(), As(stranger), f_.workspace_id, agent_.id,
                                            NewWorkflow(c.workflow_name, c.definition));
      // Invalid input surfaces as ErrConflict, not as a separate validation error.
      ExpectError(early, domain::ErrConflict);
    }
  }
}

// Uniqueness covers only live workflows of one agent: another agent may reuse the name, and
// deleting the first frees it.
TEST_F(WorkflowsTest, LiveNamesAreUnique) {
  AgentWorkflow first = MustCreate(NewWorkflow("Report"));
  ExpectError(Create(NewWorkflow("Report")), domain::ErrConflict);
  Agent other = MakeAgent("Other");
  EXPECT_TRUE(service_->CreateWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, other.id,
                                       NewWorkflow("Report")));
  ASSERT_TRUE(service_->DeleteWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, first.id,
                                       {first.version}));
  EXPECT_TRUE(Create(NewWorkflow("Report")));
}

// An update replaces every field: the unset definition becomes "{}", enabled becomes false and the
// version goes from 1 to 2.
TEST_F(WorkflowsTest, UpdateReplacesEveryField) {
  AgentWorkflow wf = MustCreate(NewWorkflow("W", R"({"prompt": "a"})"));
  UpdateWorkflowInput in;
  in.name = "W2";
  in.version = wf.version;
  auto updated =
      service_->UpdateWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, wf.id, in);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->definition, "{}");
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(updated->version, 2);
  EXPECT_EQ(EventCount("agent.workflow.updated"), 1);

  // The stale version 1 now gives not found, while version 0 is refused as conflict, for update
  // and delete alike.
  ExpectError(
      service_->UpdateWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, wf.id, in),
      domain::ErrNotFound);
  in.version = 0;
  ExpectError(
      service_->UpdateWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, wf.id, in),
      domain::ErrConflict);
  ExpectError(
      service_->DeleteWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, wf.id, {1}),
      domain::ErrNotFound);
  ExpectError(
      service_->DeleteWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, wf.id, {0}),
      domain::ErrConflict);
}

// Schedules are inserted by SQL, two enabled and one disabled, all naming the workflow.
TEST_F(WorkflowsTest, DeleteDisablesItsEnabledSchedules) {
  AgentWorkflow wf = MustCreate(NewWorkflow("Nightly"));
  auto schedule = [&](bool enabled) {
    return Text(
        "INSERT INTO agent_schedules (workspace_id, agent_id, workflow_id, name, schedule, "
        "enabled) VALUES ($1::uuid, $2, $3, 's', '{}', $4) RETURNING id",
        {f_.workspace_id, agent_.id, wf.id, enabled});
  };
  const std::string on1 = schedule(true);
  const std::string on2 = schedule(true);
  const std::string off = schedule(false);
  const int64_t before = LastSequence();
  ASSERT_TRUE(service_->DeleteWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, wf.id,
                                       {wf.version}));
  // Exactly three events follow the delete: two toggles, each at version 2 of its schedule, then
  // the deletion at version 2 of the workflow.
  auto events = EventsAfter(before);
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> toggled;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].type, "agent.schedule.toggled");
    EXPECT_EQ(events[i].version, 2);
    EXPECT_NE(events[i].payload.find(R"("reason": "workflow_deleted")"), std::string::npos)
        << events[i].payload;
    EXPECT_NE(events[i].payload.find(R"("enabled": false)"), std::string::npos);
    toggled.push_back(events[i].aggregate_id);
  }
  // The two toggles may come in either order, so both id lists are sorted before comparing.
  std::sort(toggled.begin(), toggled.end());
  std::vector<std::string> want = {on1, on2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(toggled, want);
  EXPECT_EQ(events[2].type, "agent.workflow.deleted");
  EXPECT_EQ(events[2].aggregate_id, wf.id);
  EXPECT_EQ(events[2].version, 2);
  // The disabled schedule is untouched: still version 1 and false.
  EXPECT_EQ(Text("SELECT version::text || enabled::text FROM agent_schedules WHERE id = $1", {off}),
            "1false");
  EXPECT_EQ(Text("SELECT count(*)::text FROM agent_schedules WHERE enabled"), "0");
}

// A member with no session and no input gets a 201 run of trigger kind "workflow", a session id
// derived from the run id, and one wake. The run input is compared as exact text, so its key order
// and spacing matter.
TEST_F(WorkflowsTest, Run) {
  AgentWorkflow wf = MustCreate(NewWorkflow("Digest", R"({"prompt": "sum up"})"));
  auto run = RunAs(f_.member_id, wf.id, "", "");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->status, 201);
  EXPECT_EQ(run->value.trigger_kind, "workflow");
  EXPECT_EQ(run->value.session_id, "qor-run:" + run->value.id);
  EXPECT_EQ(run->value.input,
            R"({"input": {}, "definition": {"prompt": "sum up"}, "workflowId": ")" + wf.id + "\"}");
  EXPECT_EQ(wakes_, 1);

  // A disabled workflow refuses a run as conflict, a deleted one as not found, and a session the
  // member may only read as forbidden.
  AgentWorkflow off = MustCreate(NewWorkflow("Off", "", false));
  ExpectError(RunAs(f_.member_id, off.id, "", ""), domain::ErrConflict);
  AgentWorkflow gone = MustCreate(NewWorkflow("Gone"));
  ASSERT_TRUE(service_->DeleteWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, gone.id,
                                       {gone.version}));
  ExpectError(RunAs(f_.member_id, gone.id, "", ""), domain::ErrNotFound);
  // A project session of a public project: the member reads it but may not write.
  const std::string read_only =
      InsertSession("project", f_.public_project_id, f_.owner_id, {{f_.owner_id, true}});
  ExpectError(RunAs(f_.member_id, wf.id, read_only, ""), domain::ErrForbidden);
}

// Repeating a key with the same request returns the first run, again with status 201, and adds no
// row.
TEST_F(WorkflowsTest, RepeatedRunKey) {
  AgentWorkflow wf = MustCreate(NewWorkflow("Digest", R"({"prompt": "sum up"})"));
  const std::string session = InsertSession("workspace", "", f_.owner_id, {{f_.owner_id, true}});
  auto first = RunAs(f_.member_id, wf.id, "", R"({"day":1})", "k");
  ASSERT_TRUE(first) << first.error().Message();
  auto same = RunAs(f_.member_id, wf.id, "", R"({"day":1})", "k");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->value.id, first->value.id);
  EXPECT_EQ(same->status, 201);
  EXPECT_EQ(Rows("agent_runs"), 1);

  // The same key with another session or another input is a conflict.
  ExpectError(RunAs(f_.member_id, wf.id, session, R"({"day":1})", "k"), domain::ErrConflict);
  ExpectError(RunAs(f_.member_id, wf.id, "", R"({"day":2})", "k"), domain::ErrConflict);
  UpdateWorkflowInput in;
  in.name = wf.name;
  in.definition = R"({"prompt": "changed"})";
  in.enabled = true;
  in.version = wf.version;
  ASSERT_TRUE(
      service_->UpdateWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, wf.id, in));
  // After the definition changes, the same key and input also conflict, so the key binds the
  // definition too; still only one run exists.
  ExpectError(RunAs(f_.member_id, wf.id, "", R"({"day":1})", "k"), domain::ErrConflict);
  EXPECT_EQ(Rows("agent_runs"), 1);
}

// Each phase name is part of the workflow names because workflows from earlier phases stay live
// and names must be unique.
TEST_F(WorkflowsTest, LegacyGuardFreezesEveryWrite) {
  for (const char* phase : {"copying", "draining", "activating", "complete"}) {
    SCOPED_TRACE(phase);
    // Clearing the claim first lets the create below succeed before ClaimAutomations blocks writes
    // again.
    ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM agent_automation_migrations"));
    AgentWorkflow wf = MustCreate(NewWorkflow(std::string("W-") + phase));
    ClaimAutomations(phase);
    ExpectError(Create(NewWorkflow(std::string("X-") + phase)), domain::ErrConflict);
    UpdateWorkflowInput in;
    in.name = wf.name;
    in.enabled = true;
    in.version = wf.version;
    ExpectError(
        service_->UpdateWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, wf.id, in),
        domain::ErrConflict);
    ExpectError(service_->DeleteWorkflow(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, wf.id,
                                         {wf.version}),
                domain::ErrConflict);
    // Runs are frozen too, while listing still works and returns the earlier workflows.
    ExpectError(RunAs(f_.member_id, wf.id, "", ""), domain::ErrConflict);
    auto listed = service_->ListWorkflows(Ctx(), As(f_.member_id), f_.workspace_id, agent_.id);
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_FALSE(listed->empty());
  }
  // No run was created in any phase.
  EXPECT_EQ(Rows("agent_runs"), 0);
  // Deleting the agent leaves no row in agent_automation_migrations.
  ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM agents WHERE id = $1", {agent_.id}));
  EXPECT_EQ(Rows("agent_automation_migrations"), 0);
}

}  // namespace
}  // namespace keelhouse::collaboration
