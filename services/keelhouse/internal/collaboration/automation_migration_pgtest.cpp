// The legacy automation transfer over real PostgreSQL and the runtime stand-in, reached
// through the agent proxy's Call with a resolver that points at the stand-in.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/collaboration/automation_import.hpp"
#include "services/keelhouse/internal/collaboration/automation_migration.hpp"
#include "services/keelhouse/internal/collaboration/testdata/run_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "tools/standins/harrow/testing.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::StrCat;
using qor::json::Value;

constexpr std::string_view kAutomationMigrationRuntimeToken = "automation-runtime-token";

// Every agent's runtime is the stand-in.
class StandinTargets final : public agentproxy::TargetResolver {
 public:
  explicit StandinTargets(std::string origin) : origin_(std::move(origin)) {}
  Result<agentproxy::Target> Resolve(const Ctx&, std::string_view,
                                     std::string_view agent_id) override {
    return agentproxy::Target{.url = origin_,
                              .token = std::string(kAutomationMigrationRuntimeToken),
                              .agent_id = std::string(agent_id),
                              .token_generation = 3,
                              .service_account = "qor-agent",
                              .service_account_uid = "uid-3"};
  }

 private:
  std::string origin_;
};

// A runtime that cancels the step's context while it is called.
class CancellingRuntime final : public AutomationMigrationRuntime {
 public:
  explicit CancellingRuntime(qor::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  Result<AutomationRuntimeAnswer> Call(const Ctx& ctx, std::string_view, std::string_view,
                                       std::string_view, std::string_view,
                                       std::string_view) override {
    // Cancels the very context the step passed in, then fails with that context's error, as an
    // aborted runtime call would.
    cancel_();
    return qor::Fail(*ctx.Err());
  }

 private:
  qor::CancelFunc cancel_;
};

class AutomationMigrationPg : public testdata::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(harrow_.Start());
    targets_ = std::make_unique<StandinTargets>(harrow_.origin());
    proxy_ = agentproxy::NewProxy(targets_.get(), qor::log::Logger(), {}).value();
    runtime_ = std::make_unique<ProxyAutomationRuntime>(*proxy_);
  }

  // Inserts a live workflow with a unique name and the given creator, and returns its id.
  std::string InsertWorkflow(const Agent& agent, const std::string& author,
                             std::string definition = R"({"prompt":"Summarise sales"})",
                             bool enabled = true) {
    return Text(
        "INSERT INTO agent_workflows (workspace_id, agent_id, name, definition, enabled, "
        "created_by) VALUES ($1::uuid, $2, 'wf-' || gen_random_uuid(), $3::jsonb, $4, "
        "$5::uuid) RETURNING id",
        {f_.workspace_id, agent.id, definition, enabled, author});
  }

  // An empty workflow_id becomes NULL; each schedule's cron fires daily at 09:00 in UTC.
  std::string InsertSchedule(const Agent& agent, const std::string& workflow_id,
                             const std::string& author, bool enabled = true) {
    return Text(
        "INSERT INTO agent_schedules (workspace_id, agent_id, workflow_id, name, schedule, "
        "timezone, enabled, created_by) VALUES ($1::uuid, $2, NULLIF($3, ''), 'Daily', "
        "'{\"cron\":\"0 9 * * *\",\"input\":{\"prompt\":\"Only for Europe\"}}', 'UTC', $4, "
        "$5::uuid) RETURNING id",
        {f_.workspace_id, agent.id, workflow_id, enabled, author});
  }

  // Runs one worker pass with a background context and the fixture's runtime.
  Status Pass(int limit = 10) {
    return service_->MigrateLegacyAutomations(Ctx(), runtime_.get(), limit);
  }

  // Returns 'none' when the agent has no checkpoint row.
  std::string Phase(const Agent& agent) {
    return Text(
        "SELECT COALESCE((SELECT phase FROM agent_automation_migrations WHERE agent_id = $1), "
        "'none')",
        {agent.id});
  }

  std::string LastError(const Agent& agent) {
    return Text(
        "SELECT COALESCE(last_error, '') FROM agent_automation_migrations WHERE agent_id = $1",
        {agent.id});
  }

  void Script(const std::string& body) {
    ASSERT_EQ(harrow_.Control("automations", body), 204);
  }

  // The bodies the stand-in received for one automation operation, in order.
  std::vector<Value> Sent(std::string_view operation) {
    std::vector<Value> out;
    auto all = qor::json::Parse(harrow_.Requests());
    EXPECT_TRUE(all);
    if (!all) return out;
    for (const Value& r : all->elements()) {
      if (r.Find("target")->string_value() != StrCat("/api/qor/automations/", operation)) {
        continue;
      }
      out.push_back(*qor::json::Parse(r.Find("body")->string_value()));
    }
    return out;
  }

  qor::harrow::testing::HarrowProcess harrow_{HARROW_STANDIN_BIN,
                                              std::string(kAutomationMigrationRuntimeToken)};
  std::unique_ptr<StandinTargets> targets_;
  std::unique_ptr<agentproxy::Proxy> proxy_;
  std::unique_ptr<ProxyAutomationRuntime> runtime_;
};

// With no automations the agent isn't a candidate. One workflow and two schedules then take two
// passes. The first claims and copies to draining with three mappings. The second drains,
// registers three authorizations and activates.
TEST_F(AutomationMigrationPg, AgentBecomesEligibleWithItsFirstWorkflow) {
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Rows("agent_automation_migrations"), 0);
  const std::string wf = InsertWorkflow(agent_, f_.owner_id);
  InsertSchedule(agent_, wf, f_.owner_id);
  InsertSchedule(agent_, wf, f_.owner_id);

  ASSERT_TRUE(Pass());
  EXPECT_EQ(Phase(agent_), "draining");
  EXPECT_EQ(EventCount("agent.automation.migration.started"), 1);
  EXPECT_EQ(Rows("agent_automation_mappings"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM agent_automation_mappings "
                  "WHERE runtime_kind = 'workflow_schedule' AND parent_workflow_id = $1",
                  {wf}),
            2);

  ASSERT_TRUE(Pass());
  EXPECT_EQ(Phase(agent_), "complete");
  EXPECT_EQ(EventCount("agent.automation.migration.completed"), 1);
  // The workflow and both schedule triggers are authorized by their creator.
  EXPECT_EQ(Count("SELECT count(*) FROM agent_automation_authorizations "
                  "WHERE author_user_id = $1::uuid",
                  {f_.owner_id}),
            3);
  const std::vector<Value> imports = Sent("import");
  const std::vector<Value> activations = Sent("activate");
  ASSERT_EQ(imports.size(), 1u);
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].Find("migration_id")->string_value(),
            imports[0].Find("migration_id")->string_value());

  // A complete agent is no longer selected and its legacy automations stay frozen.
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Sent("import").size(), 1u);
  CreateWorkflowInput in{.name = "Late", .definition = R"({"prompt":"x"})", .enabled = true};
  auto late = service_->CreateWorkflow(Ctx(), testdata::As(f_.owner_id), f_.workspace_id,
                                       agent_.id, in);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(domain::ErrConflict));
}

// An import answering 500 still leaves the committed claim, which already refuses new legacy
// schedules with a conflict.
TEST_F(AutomationMigrationPg, ClaimFreezesLegacyWrites) {
  InsertWorkflow(agent_, f_.owner_id);
  Script(R"({"import_status": 500})");
  EXPECT_FALSE(Pass());
  EXPECT_EQ(Phase(agent_), "copying");
  CreateScheduleInput in;
  in.name = "New";
  in.schedule = R"({"cron":"0 9 * * *"})";
  in.enabled = true;
  auto created = service_->CreateSchedule(Ctx(), testdata::As(f_.owner_id), f_.workspace_id,
                                          agent_.id, in);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().Is(domain::ErrConflict));
}

// This definition fails the trial conversion, so the claim writes nothing and the error carries
// the pass's per-agent prefix. A second pass fails again without any call to the runtime.
TEST_F(AutomationMigrationPg, FailingTrialConversionWritesNoRow) {
  InsertWorkflow(agent_, f_.owner_id, R"({"nodes":[{"id":"n"}]})");
  Status s = Pass();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find(StrCat("agent ", agent_.id, " automation transfer: workflow ")),
            std::string::npos)
      << s.error().Message();
  EXPECT_EQ(Rows("agent_automation_migrations"), 0);
  EXPECT_EQ(EventCount("agent.automation.migration.started"), 0);
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(Sent("import").empty());
}

// Any status other than 200 counts as a failure and sets the pause message. The next pass resends
// the same migration id, and the successful copy clears last_error.
TEST_F(AutomationMigrationPg, ImportStatusOtherThan200PausesAndResumes) {
  InsertWorkflow(agent_, f_.owner_id);
  Script(R"({"import_status": 201})");
  Status s = Pass();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("automation migration import returned HTTP 201"),
            std::string::npos)
      << s.error().Message();
  EXPECT_EQ(Phase(agent_), "copying");
  EXPECT_EQ(LastError(agent_), kAutomationTransferPaused);

  ASSERT_TRUE(Pass());
  EXPECT_EQ(Phase(agent_), "draining");
  EXPECT_EQ(LastError(agent_), "");
  const std::vector<Value> imports = Sent("import");
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[0].Find("migration_id")->string_value(),
            imports[1].Find("migration_id")->string_value());
}

// Each scripted receipt fault fails the copy before anything is stored. The agent stays in copying
// with no mappings, and the next case reuses the same checkpoint.
TEST_F(AutomationMigrationPg, ReceiptMustMatchTheInventory) {
  const std::string wf = InsertWorkflow(agent_, f_.owner_id);
  const std::string sched = InsertSchedule(agent_, wf, f_.owner_id);
  struct Case {
    const char* name;
    std::string script;
    const char* text;
  };
  const Case cases[] = {
      {"missing schedule entry",
       StrCat(R"({"missing_entry": ")", ScheduleAuthorizationReference(wf, sched), R"("})"),
       "migration authorization inventory incomplete"},
      {"foreign author", StrCat(R"({"foreign_entry": ")", wf, R"("})"),
       "migration authorization does not match the original creator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.script);
    Status s = Pass();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find(c.text), std::string::npos) << s.error().Message();
    EXPECT_EQ(Phase(agent_), "copying");
    EXPECT_EQ(Rows("agent_automation_mappings"), 0);
  }
}

// After the workflow's creator is demoted to member, the definition is sent disabled but keeps its
// author. The schedule created by the owner stays enabled. Only that schedule's authorization is
// registered, under the workflow kind.
TEST_F(AutomationMigrationPg, CreatorWhoMayNoLongerWriteIsSentDisabled) {
  const std::string wf = InsertWorkflow(agent_, f_.admin_id);
  InsertSchedule(agent_, wf, f_.owner_id);
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE workspace_memberships SET role = 'member' "
                          "WHERE workspace_id = $1::uuid AND user_id = $2::uuid",
                          {f_.workspace_id, f_.admin_id}));
  ASSERT_TRUE(Pass());
  const std::vector<Value> imports = Sent("import");
  ASSERT_EQ(imports.size(), 1u);
  const Value& def = imports[0].Find("definitions")->elements()[0];
  EXPECT_FALSE(def.Find("enabled")->bool_value());
  EXPECT_EQ(def.Find("author_user_id")->string_value(), f_.admin_id);
  // The schedule keeps its own flag (its creator may still write), in its trigger node too.
  EXPECT_TRUE(def.Find("schedules")->elements()[0].Find("enabled")->bool_value());
  EXPECT_TRUE(def.Find("graph")->Find("nodes")->elements()[2].Find("config")->Find(
      "enabled")->bool_value());

  ASSERT_TRUE(Pass());
  EXPECT_EQ(Phase(agent_), "complete");
  EXPECT_EQ(Rows("agent_automation_authorizations"), 1);
  EXPECT_EQ(Text("SELECT kind || ':' || author_user_id FROM agent_automation_authorizations"),
            "workflow:" + f_.owner_id);
}

// A queued retry of a failed scheduled run counts as pending, so the first agent waits in draining
// without error while the second agent's import fails. The wait stamps updated_at later than the
// second agent's creation. Marking the retry succeeded lets the next pass complete.
TEST_F(AutomationMigrationPg, PendingScheduledRunsKeepTheAgentDraining) {
  InsertWorkflow(agent_, f_.owner_id);
  ASSERT_TRUE(Pass());
  ASSERT_EQ(Phase(agent_), "draining");
  Agent later = MakeAgent("Later");
  InsertWorkflow(later, f_.owner_id);
  Script(R"({"import_status": 503})");

  const std::string failed = InsertRun({.status = "failed", .trigger_kind = "scheduled"});
  const std::string retry =
      InsertRun({.status = "queued", .trigger_kind = "retry", .retry_of = failed});
  EXPECT_FALSE(Pass());  // the later agent's import fails; this one waits without error
  EXPECT_EQ(Phase(agent_), "draining");
  EXPECT_EQ(LastError(agent_), "");
  EXPECT_EQ(Count("SELECT count(*) FROM agent_automation_migrations m, agents a "
                  "WHERE m.agent_id = $1 AND a.id = $2 AND m.updated_at > a.created_at",
                  {agent_.id, later.id}),
            1);

  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_runs SET status = 'succeeded' WHERE id = $1",
                          {retry}));
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Phase(agent_), "complete");
}

// A scripted activation digest unlike the imported one leaves the phase at activating with no
// completed event. The next pass retries only activation, so the authorization registered while
// draining is not doubled.
TEST_F(AutomationMigrationPg, ActivationDigestMustMatch) {
  InsertWorkflow(agent_, f_.owner_id);
  ASSERT_TRUE(Pass());
  Script(StrCat(R"({"activate_digest": ")", std::string(64, 'e'), R"("})"));
  Status s = Pass();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("migration activation revision mismatch"),
            std::string::npos);
  EXPECT_EQ(Phase(agent_), "activating");
  EXPECT_EQ(EventCount("agent.automation.migration.completed"), 0);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Phase(agent_), "complete");
  EXPECT_EQ(EventCount("agent.automation.migration.completed"), 1);
  EXPECT_EQ(Rows("agent_automation_authorizations"), 1);
}

// Limits outside 1..100 and a null runtime are rejected before any candidate is read.
TEST_F(AutomationMigrationPg, WorkerConfiguration) {
  InsertWorkflow(agent_, f_.owner_id);
  for (int limit : {0, 101}) {
    SCOPED_TRACE(limit);
    Status s = Pass(limit);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "invalid automation migration worker configuration");
  }
  EXPECT_FALSE(service_->MigrateLegacyAutomations(Ctx(), nullptr, 10));
  EXPECT_EQ(Rows("agent_automation_migrations"), 0);
}

// While another session holds the agent's lock, the step succeeds but writes nothing.
TEST_F(AutomationMigrationPg, LockHeldElsewhereSkipsTheAgent) {
  InsertWorkflow(agent_, f_.owner_id);
  auto other = pool_->Acquire(Ctx());
  ASSERT_TRUE(other);
  const std::string key = StrCat("automation-migration:", f_.workspace_id, ":", agent_.id);
  ASSERT_TRUE(*other->TryAdvisoryLock(Ctx(), key));
  ASSERT_TRUE(service_->AdvanceAutomationMigration(Ctx(), *runtime_, f_.workspace_id, agent_.id));
  EXPECT_EQ(Rows("agent_automation_migrations"), 0);
  ASSERT_TRUE(*other->AdvisoryUnlock(Ctx(), key));

  // A step cancelled inside its runtime call still gives the lock back.
  auto [ctx, cancel] = Ctx().WithCancel();
  CancellingRuntime cancelling(cancel);
  EXPECT_FALSE(service_->AdvanceAutomationMigration(ctx, cancelling, f_.workspace_id, agent_.id));
  // The claim committed before the cancelled call, so the checkpoint stays in copying.
  EXPECT_EQ(Phase(agent_), "copying");
  // Succeeding here shows that AdvanceStep's unlock ran despite the cancelled context.
  EXPECT_TRUE(*other->TryAdvisoryLock(Ctx(), key));
}

// Ten agents whose definitions fail the trial conversion don't count against a limit of 10. The
// eleventh, valid agent still advances to draining and is the only one with a checkpoint, and the
// ten errors come back joined.
TEST_F(AutomationMigrationPg, FailedClaimsDoNotUseUpThePass) {
  std::vector<Agent> broken;
  for (int i = 0; i < 10; ++i) {
    broken.push_back(MakeAgent(StrCat("Broken ", i)));
    InsertWorkflow(broken.back(), f_.owner_id, R"({"steps":[1]})");
  }
  Agent good = MakeAgent("Good");
  InsertWorkflow(good, f_.owner_id);
  Status s = Pass(10);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Joined().size(), 10u);
  EXPECT_EQ(Phase(good), "draining");
  EXPECT_EQ(Rows("agent_automation_migrations"), 1);
}

}  // namespace
}  // namespace keelhouse::collaboration
