#pragma once
// Shared set-up of the run and workflow database tests: the agent fixture with one
// workspace-wide agent, a hand-written dispatcher and a counting wake-up on the service, and
// helpers that write sessions, runs and queue rows with plain SQL. Blocks on the database.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/collaboration/agent_hooks.hpp"
#include "services/keelhouse/internal/collaboration/agent_runs.hpp"
#include "services/keelhouse/internal/collaboration/testdata/agent_test.hpp"

namespace keelhouse::collaboration::testdata {

// Ready or not as told, a scripted stop answer, and a record of the calls.
class FakeDispatcher : public AgentRunDispatcher {
 public:
  Status DispatchRun(const Ctx&, const AgentRunDispatch&) override { return qor::Ok(); }
  Result<bool> RuntimeReady(const Ctx&, std::string_view, std::string_view) override {
    ++ready_calls;
    if (ready_error) return qor::Fail(*ready_error);
    return ready;
  }
  Status StopRun(const Ctx&, const AgentRunStop& stop) override {
    stops.push_back(stop);
    if (stop_error) return qor::Fail(*stop_error);
    return qor::Ok();
  }

  bool ready = true;
  std::optional<Error> ready_error;
  std::optional<Error> stop_error;
  int ready_calls = 0;
  std::vector<AgentRunStop> stops;
};

// A run row written by SQL with its queue row, as the other run writers leave them.
struct RunRow {
  std::string status = "queued";
  std::string session_id{};
  std::string created_by{};
  std::string trigger_kind = "manual";
  std::string input = "{}";
  std::string dispatch_status = "pending";
  int attempts = 0;
  std::string retry_of{};
  std::string created_at = "now()";  // an SQL expression
};

class RunTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    agent_ = MakeAgent("Runner");
    service_->ConfigureAgentRunDispatcher(&dispatcher_);
    ASSERT_TRUE(service_->ConfigureAgentRunWakeup([this] { ++wakes_; }));
  }

  struct Participant {
    std::string user_id;
    bool can_write = true;
  };

  // The stored run, as the runtime's publications receive it.
  AgentRun LoadRun(const std::string& run_id) {
    auto row = pool_->QueryRow(
        Ctx(), qor::StrCat("SELECT ", kAgentRunColumns, " FROM agent_runs WHERE id = $1"),
        {run_id});
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    if (!row) return {};
    auto run = ScanRun(*row);
    EXPECT_TRUE(run);
    return run ? *run : AgentRun{};
  }

  std::string InsertSession(std::string_view visibility, std::string_view project_id,
                            const std::string& creator, std::vector<Participant> participants) {
    const std::string id = Text(
        "INSERT INTO agent_sessions (workspace_id, agent_id, project_id, title, visibility, "
        "created_by) VALUES ($1::uuid, $2, NULLIF($3, ''), 'S', $4, $5::uuid) RETURNING id",
        {f_.workspace_id, agent_.id, project_id, visibility, creator});
    for (const Participant& p : participants) {
      EXPECT_TRUE(pool_->Exec(Ctx(),
                              "INSERT INTO agent_session_participants (workspace_id, session_id, "
                              "user_id, can_write) VALUES ($1::uuid, $2, $3::uuid, $4)",
                              {f_.workspace_id, id, p.user_id, p.can_write}));
    }
    return id;
  }

  std::string InsertRun(const RunRow& r) {
    const std::string id = Text(
        "INSERT INTO agent_runs (workspace_id, agent_id, session_id, status, trigger_kind, "
        "input, created_by, retry_of_run_id, created_at) VALUES ($1::uuid, $2, NULLIF($3, ''), "
        "$4, $5, $6::jsonb, NULLIF($7, '')::uuid, NULLIF($8, ''), " +
            r.created_at + ") RETURNING id",
        {f_.workspace_id, agent_.id, r.session_id, r.status, r.trigger_kind, r.input, r.created_by,
         r.retry_of});
    EXPECT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO agent_run_dispatches (workspace_id, run_id, agent_id, "
                            "status, attempts) VALUES ($1::uuid, $2, $3, $4, $5)",
                            {f_.workspace_id, id, agent_.id, r.dispatch_status, r.attempts}));
    return id;
  }

  // One column of the run's queue row as text.
  std::string Dispatch(const std::string& run_id, std::string_view column) {
    return Text("SELECT COALESCE(" + std::string(column) +
                    "::text, '') FROM agent_run_dispatches WHERE run_id = $1",
                {run_id});
  }

  // An agent automation migration row in the given phase.
  void ClaimAutomations(std::string_view phase) {
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO agent_automation_migrations (workspace_id, agent_id, "
                            "migration_id, phase, source_snapshot) VALUES ($1::uuid, $2, "
                            "gen_random_uuid()::text, $3, '{}')",
                            {f_.workspace_id, agent_.id, phase}));
  }

  Agent agent_;
  FakeDispatcher dispatcher_;
  int wakes_ = 0;
};

}  // namespace keelhouse::collaboration::testdata
