#pragma once
// Shared set-up of the schedule and run queue database tests: the run fixture, the queue's
// repository over the test database, and helpers that write schedules with plain SQL.
// Blocks on the database.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "libs/json/writer.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedule_engine.hpp"
#include "services/keelhouse/internal/collaboration/testdata/run_test.hpp"

namespace keelhouse::collaboration::testdata {

inline qor::Time At(std::string_view text) {
  auto t = qor::timefmt::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : qor::Time{};
}

// A schedule row as SQL writes it; texts are SQL-bound values, empty ones NULL.
struct ScheduleRow {
  std::string workspace_id{};  // empty: the fixture's
  std::string agent_id{};      // empty: the fixture's agent
  std::string cron = "0 * * * *";
  std::string document{};  // overrides cron when set
  std::string timezone = "UTC";
  std::string created_by{};  // empty: the fixture's owner
  std::string workflow_id{};
  std::string next_run_at{};
  std::string created_at = "2026-03-02T08:17:41Z";
  bool enabled = true;
};

// A second workspace with its owner and one agent.
struct OtherWorkspace {
  std::string workspace_id;
  std::string owner_id;
  std::string agent_id;  // empty (with a test failure) when it could not be made
};

class ScheduleTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (HasFatalFailure()) return;
    runs_ = std::make_unique<PostgresAgentScheduleRuns>(*db_);
  }

  std::string InsertSchedule(const ScheduleRow& r) {
    const std::string document =
        r.document.empty() ? "{\"cron\": " + qor::json::Quote(r.cron) + "}" : r.document;
    return Text(
        "INSERT INTO agent_schedules (workspace_id, agent_id, workflow_id, name, schedule, "
        "timezone, enabled, created_by, next_run_at, created_at) VALUES ($1::uuid, $2, "
        "NULLIF($3, ''), 'S', $4::jsonb, $5, $6, $7::uuid, NULLIF($8, '')::timestamptz, "
        "$9::timestamptz) RETURNING id",
        {r.workspace_id.empty() ? f_.workspace_id : r.workspace_id,
         r.agent_id.empty() ? agent_.id : r.agent_id, r.workflow_id, document, r.timezone,
         r.enabled, r.created_by.empty() ? f_.owner_id : r.created_by, r.next_run_at,
         r.created_at});
  }

  // One column of the schedule as text.
  std::string Schedule(const std::string& id, std::string_view column) {
    return Text("SELECT COALESCE(" + std::string(column) +
                    "::text, '') FROM agent_schedules WHERE id = $1",
                {id});
  }

  // The stored due time in RFC 3339 UTC, or empty.
  std::string NextRun(const std::string& id) {
    return Text(
        "SELECT COALESCE(to_char(next_run_at AT TIME ZONE 'UTC', "
        "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '') FROM agent_schedules WHERE id = $1",
        {id});
  }

  OtherWorkspace MakeOtherWorkspace() {
    OtherWorkspace out;
    auto other = InsertFixture(*pool_, Ctx());
    EXPECT_TRUE(other);
    if (!other) return out;
    out.workspace_id = other->workspace_id;
    out.owner_id = other->owner_id;
    CreateAgentInput in;
    in.name = "Other";
    auto agent = service_->CreateAgent(Ctx(), As(other->owner_id), other->workspace_id, in, {});
    EXPECT_TRUE(agent);
    if (agent) out.agent_id = agent->value.id;
    return out;
  }

  // One materializer pass; workspace failures fail the test.
  AgentScheduleMaterialization Materialize(std::string_view now, int limit = 100) {
    std::vector<qor::Error> failures;
    auto counts = runs_->MaterializeDueAgentSchedules(Ctx(), At(now), limit, failures);
    EXPECT_TRUE(counts) << (counts ? "" : counts.error().Message());
    for (const qor::Error& e : failures) ADD_FAILURE() << e.Message();
    return counts ? *counts : AgentScheduleMaterialization{};
  }

  std::unique_ptr<PostgresAgentScheduleRuns> runs_;
};

}  // namespace keelhouse::collaboration::testdata
