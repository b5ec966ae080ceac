// The delivery state, the projection of runtime events and the run status changes, called
// directly on the repository.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_runtime.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/testdata/run_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// Runs the runtime repository against the test database, with one session inserted for the
// fixture's member.
class RuntimeRepositoryTest : public testdata::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // Returns early if the base fixture's setup failed fatally.
    if (HasFatalFailure()) return;
    runtime_ = std::make_unique<PostgresAgentRunRuntime>(*db_);
    session_ = InsertSession("custom", "", f_.member_id, {{f_.member_id, true}});
  }

  // Builds a dispatch from the run as stored, acting as the fixture's member.
  AgentRunDispatch Entry(const std::string& run_id) {
    AgentRunDispatch d;
    d.run = LoadRun(run_id);
    d.actor_user_id = f_.member_id;
    return d;
  }

  // Defaults to running, the status RuntimeDelivery refuses to send when no request is stored.
  std::string NewRun(std::string status = "running") {
    return InsertRun({.status = status, .session_id = session_, .created_by = f_.member_id});
  }

  // The run, session and tenant match the run, so ProjectRuntimeDelivery's scope check passes.
  RuntimeRunRecord Record(const std::string& run_id, std::string status) {
    return {.run_id = run_id,
            .session_id = session_,
            .tenant_id = f_.workspace_id,
            .status = std::move(status),
            .request_digest = "",
            .output = "",
            .cancel_requested = false,
            .parent_run_id = std::nullopt};
  }

  // Each event has kind k and a valid JSON payload. The page cursor is the last event's cursor, or
  // 0 for an empty page, which never exceeds a stored cursor.
  RuntimeEventsPage Page(const std::string& run_id, std::vector<int64_t> cursors) {
    RuntimeEventsPage p;
    for (int64_t c : cursors) p.events.push_back({c, run_id, "k", "{\"n\":1}"});
    p.cursor = cursors.empty() ? 0 : cursors.back();
    return p;
  }

  // Defaults to output {}, which is valid JSON, with a null error.
  AgentRunResult Outcome(bool failed, bool interrupted, std::string output = "{}") {
    return {.output = std::move(output), .error = "null", .failed = failed,
            .interrupted = interrupted};
  }

  std::string RunStatus(const std::string& run_id) {
    return Text("SELECT status FROM agent_runs WHERE id = $1", {run_id});
  }

  // Counts log events of one type for a run.
  int64_t Events(const std::string& run_id, std::string_view type) {
    return Count("SELECT count(*) FROM collaboration_events WHERE aggregate_id = $1 AND "
                 "event_type = $2",
                 {run_id, type});
  }

  std::unique_ptr<PostgresAgentRunRuntime> runtime_;
  std::string session_;
};

// Covers request freezing, projection skipping and the projection's failure cases, all on one
// queued run.
TEST_F(RuntimeRepositoryTest, DeliveryStateIsFrozenAndMovesForward) {
  const std::string run = NewRun("queued");
  auto first = runtime_->RuntimeDelivery(Ctx(), Entry(run), "{\"a\":1}");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->previously_prepared);
  // A second, different body leaves the first request in place.
  auto second = runtime_->RuntimeDelivery(Ctx(), Entry(run), "{\"b\":2}");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->previously_prepared);
  EXPECT_EQ(second->request, first->request);
  // The text is read back from jsonb, which adds a space after the colon.
  EXPECT_EQ(second->request, "{\"a\": 1}");
  // Rejected before any row is read, whatever is stored.
  auto invalid = runtime_->RuntimeDelivery(Ctx(), Entry(run), "{");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "invalid runtime request");

  // A run running before any request was stored is never sent.
  const std::string legacy = NewRun("running");
  auto refused = runtime_->RuntimeDelivery(Ctx(), Entry(legacy), "{\"a\":1}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "legacy running execution requires cutover reconciliation");

  // Another worker projected up to 3 meanwhile: of 2, 3 and 5 only 5 is appended.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_run_dispatches SET runtime_cursor = 3 WHERE run_id = $1",
                          {run}));
  // Page cursor 5 matches the last event, so the projection commits.
  ASSERT_TRUE(runtime_->ProjectRuntimeDelivery(Ctx(), Entry(run), {}, Record(run, "success"),
                                               Page(run, {2, 3, 5})));
  EXPECT_EQ(Dispatch(run, "runtime_cursor"), "5");
  EXPECT_EQ(Events(run, "agent.run.runtime_event"), 1);
  // The insert table also holds one row, because the skipped cursors 2 and 3 were never inserted.
  EXPECT_EQ(Count("SELECT count(*) FROM agent_runtime_events WHERE run_id = $1", {run}), 1);
  // A final status stays.
  ASSERT_TRUE(runtime_->ProjectRuntimeDelivery(Ctx(), Entry(run), {}, Record(run, "running"),
                                               Page(run, {})));
  // A running record after success keeps success, and the empty page with cursor 0 leaves the
  // cursor at 5.
  EXPECT_EQ(Dispatch(run, "runtime_status"), "success");
  EXPECT_EQ(Dispatch(run, "runtime_cursor"), "5");

  struct Case {
    const char* name;
    RuntimeRunRecord record;
    RuntimeEventsPage page;
    const char* error;
  };
  RuntimeRunRecord other = Record(run, "running");
  // A tenant other than the fixture's workspace.
  other.tenant_id = "6f1c2a4e-8b3d-4c5e-9f00-112233445566";
  RuntimeEventsPage ahead = Page(run, {6});
  ahead.cursor = 9;
  // Each case must fail with a message containing the given text.
  const Case cases[] = {
      {"another workspace", other, Page(run, {}), "forbidden"},
      {"event of another run", Record(run, "running"), Page("run-x", {6}), "forbidden"},
      {"cursor beyond events", Record(run, "running"), ahead,
       "runtime cursor advances beyond delivered events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = runtime_->ProjectRuntimeDelivery(Ctx(), Entry(run), {}, c.record, c.page);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
  }
  // No failing case moved the cursor, not even the one whose event 6 lies above the stored cursor.
  EXPECT_EQ(Dispatch(run, "runtime_cursor"), "5");
}

// Checks that starting twice is idempotent, that an empty result is rejected, and how completion
// outcomes map to run statuses and event counts.
TEST_F(RuntimeRepositoryTest, StartsAndEnds) {
  const std::string run = NewRun("queued");
  // Marked started twice; the test expects a single started event.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(runtime_->MarkAgentRunStarted(Ctx(), f_.workspace_id, agent_.id, run, f_.member_id,
                                              {}));
  }
  EXPECT_EQ(RunStatus(run), "running");
  EXPECT_EQ(Events(run, "agent.run.started"), 1);

  // An empty output string is not valid JSON.
  Status empty = runtime_->CompleteAgentRun(Ctx(), f_.workspace_id, agent_.id, run, f_.member_id,
                                            {}, Outcome(false, false, ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "agent runtime result is not valid JSON");

  // start is the run's initial status; second, when set, is a second completion after first;
  // events counts end events, meaning every agent.run type except started.
  struct Case {
    const char* name;
    std::string start;
    AgentRunResult first;
    std::optional<AgentRunResult> second;
    const char* status;
    bool second_conflicts;
    int64_t events;
  };
  // Expected here: failed together with interrupted ends as cancelled. A repeated identical
  // outcome passes, while a different one conflicts. A run already cancelled stays cancelled with
  // no end event.
  const Case cases[] = {
      {"failed and interrupted", "running", Outcome(true, true), std::nullopt, "cancelled", false, 1},
      {"same outcome twice", "running", Outcome(false, false), Outcome(false, false), "succeeded",
       false, 1},
      {"another outcome", "running", Outcome(false, false), Outcome(true, false), "succeeded", true,
       1},
      {"cancelled by a user", "cancelled", Outcome(false, false), std::nullopt, "cancelled", false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewRun(c.start);
    ASSERT_TRUE(runtime_->CompleteAgentRun(Ctx(), f_.workspace_id, agent_.id, id, f_.member_id, {},
                                           c.first));
    if (c.second) {
      Status again = runtime_->CompleteAgentRun(Ctx(), f_.workspace_id, agent_.id, id,
                                                f_.member_id, {}, *c.second);
      // The second completion fails exactly when second_conflicts is set, and then with
      // ErrConflict.
      EXPECT_EQ(!again, c.second_conflicts);
      if (!again) {
        EXPECT_TRUE(again.error().Is(domain::ErrConflict));
      }
    }
    EXPECT_EQ(RunStatus(id), c.status);
    EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events WHERE aggregate_id = $1 AND "
                    "event_type LIKE 'agent.run.%' AND event_type <> 'agent.run.started'",
                    {id}),
              c.events);
  }
}

// Resolves the scope of a session placed in a channel of the general project.
TEST_F(RuntimeRepositoryTest, ScopeOfASessionInAProjectChannel) {
  const std::string channel =
      Text("INSERT INTO channels (workspace_id, project_id, name) VALUES ($1::uuid, $2, 'c') "
           "RETURNING id",
           {f_.workspace_id, f_.general_project_id});
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_sessions SET channel_id = $2 WHERE id = $1",
                          {session_, channel}));
  auto scope = runtime_->ResolveAgentRunRuntimeScope(Ctx(), f_.workspace_id, agent_.id, session_,
                                                     f_.member_id);
  ASSERT_TRUE(scope) << scope.error().Message();
  EXPECT_EQ(scope->project_id, f_.general_project_id);
  EXPECT_EQ(scope->channel_id, channel);
  // The member's role is reported as member.
  EXPECT_EQ(scope->actor_role, "member");

  // A blank session id yields no project, and the owner's role is reported.
  auto none = runtime_->ResolveAgentRunRuntimeScope(Ctx(), f_.workspace_id, agent_.id, " ",
                                                    f_.owner_id);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->project_id, "");
  EXPECT_EQ(none->actor_role, "owner");
  // A user id not known to the workspace is not found.
  auto stranger = runtime_->ResolveAgentRunRuntimeScope(Ctx(), f_.workspace_id, agent_.id, "",
                                                        "6f1c2a4e-8b3d-4c5e-9f00-112233445566");
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().Is(domain::ErrNotFound));
}

}  // namespace
}  // namespace keelhouse::collaboration
