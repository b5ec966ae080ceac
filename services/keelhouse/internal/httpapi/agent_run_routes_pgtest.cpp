// Agent runs, workflows and schedules over the real handler chain, with a scripted run dispatcher:
// idempotent starts, the runtime readiness gate, stops still pending at the runtime, and the bodies
// each route insists on or never reads.
#include "services/keelhouse/internal/httpapi/testdata/agent_api_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// Every test gets a fresh agent named "Runner"; each path helper builds on that agent, so rows and
// counts are scoped to one test.
class AgentRunRoutesTest : public AgentApiTest {
 protected:
  void SetUp() override {
    AgentApiTest::SetUp();
    agent_ = MakeAgent("Runner");
  }
  // Runs() is the runs collection, and Runs("/" + id + "/stop") is an action on one run.
  std::string Runs(const std::string& rest = "") const { return AgentPath(agent_, "/runs" + rest); }
  // An enabled workflow of the agent.
  std::string MakeWorkflow() {
    // The workflow is created by ann, and its id is the handle for the run and delete paths; a
    // failed create is reported but still returns whatever id the reply holds.
    Reply r = Do("POST", AgentPath(agent_, "/workflows"),
                 R"({"name":"Nightly","definition":{"steps":[]},"enabled":true})", As("ann"));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Str("id");
  }
  // Counts the agent's rows in agent_runs directly, so a replay that skipped the insert can be
  // told apart from one that made a second run.
  int64_t RunCount() {
    return Count("SELECT count(*) FROM agent_runs WHERE agent_id = $1", {agent_});
  }

  std::string agent_;
};

// All three collections of a new agent answer 200 with exactly the empty items body and its
// trailing newline.
TEST_F(AgentRunRoutesTest, EmptyLists) {
  for (const char* rest : {"/runs", "/workflows", "/schedules"}) {
    SCOPED_TRACE(rest);
    // Read as bob rather than the creator, so listing does not depend on being the one who made
    // the agent.
    Reply r = Do("GET", AgentPath(agent_, rest), "", As("bob"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"items\":[]}\n");
  }
}

TEST_F(AgentRunRoutesTest, CreateRefusals) {
  // The wire may not choose the workflow or retry trigger (409), and originAgentId is not an
  // accepted field at all (400 invalid-json).
  ExpectRefusals({
      {"workflow trigger", "POST", Runs(), R"({"triggerKind":"workflow"})", "ann", 409, "conflict"},
      {"retry source", "POST", Runs(), R"({"triggerKind":"manual","retryOfRunId":"run_1"})", "ann",
       409, "conflict"},
      {"origin agent from the wire", "POST", Runs(),
       R"({"triggerKind":"manual","originAgentId":"agt_1"})", "ann", 400, "invalid-json"},
  });
  // A readiness check that errors answers 503 agent-not-ready, while one that simply reports not
  // ready answers 409 conflict.
  dispatcher_->readiness = TestDispatcher::Readiness::kNotReadyError;
  Reply down = Do("POST", Runs(), R"({"triggerKind":"manual"})", As("ann"));
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(down.Slug(), "agent-not-ready");
  dispatcher_->readiness = TestDispatcher::Readiness::kFalse;
  Reply not_ready = Do("POST", Runs(), R"({"triggerKind":"manual"})", As("ann"));
  EXPECT_EQ(not_ready.status, 409) << not_ready.body;
  EXPECT_EQ(not_ready.Slug(), "conflict");
  // No refused create may leave a row behind.
  EXPECT_EQ(RunCount(), 0);
}

// Checks that each of the three keyed routes turns a repeated key into the same run, and that a
// key is bound to the route it was first used on.
TEST_F(AgentRunRoutesTest, OneKeyStartsOneRun) {
  const std::string workflow = MakeWorkflow();
  Reply created =
      Do("POST", Runs(), R"({"triggerKind":"manual","input":{"q":1}})", Keyed("ann", "k-create"));
  ASSERT_EQ(created.status, 201) << created.body;
  // The first run is stopped and ends cancelled; it then serves as the source of the retry case.
  Reply stopped = Do("POST", Runs("/" + created.Str("id") + "/stop"), "", As("ann"));
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.Str("status"), "cancelled");

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string key;
  };
  // The create case reuses k-create from above, so even its first call in the loop is already a
  // replay of that earlier create.
  const Case cases[] = {
      {"create", Runs(), R"({"triggerKind":"manual","input":{"q":1}})", "k-create"},
      {"retry", Runs("/" + created.Str("id") + "/retry"), "", "k-retry"},
      {"workflow run", AgentPath(agent_, "/workflows/" + workflow + "/run"), "{}", "k-workflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply first = Do("POST", c.path, c.body, Keyed("ann", c.key));
    EXPECT_EQ(first.status, 201) << first.body;
    // The count is taken after the first call, so only the replay must leave it unchanged.
    const int64_t runs = RunCount();
    Reply again = Do("POST", c.path, c.body, Keyed("ann", c.key));
    EXPECT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(again.Str("id"), first.Str("id"));
    EXPECT_EQ(RunCount(), runs);
  }
  // A key names one request: on another of the three routes it is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with another route's key");
    // Each case borrows another case's key: create takes k-retry, while retry and workflow run
    // take k-create, so every route sees a key first used elsewhere.
    const std::string& key = &c == &cases[0] ? cases[1].key : cases[0].key;
    Reply r = Do("POST", c.path, c.body, Keyed("ann", key));
    EXPECT_EQ(r.status, 409) << r.body;
  }

  // Replaying k-retry returns the stored retry run, which still names its source and trigger kind.
  Reply retried = Do("POST", cases[1].path, "", Keyed("ann", "k-retry"));
  EXPECT_EQ(retried.Str("retryOfRunId"), created.Str("id"));
  EXPECT_EQ(retried.Str("triggerKind"), "retry");
  Reply workflow_run = Do("POST", cases[2].path, "{}", Keyed("ann", "k-workflow"));
  EXPECT_EQ(workflow_run.Str("triggerKind"), "workflow");
}

TEST_F(AgentRunRoutesTest, RetryAndStopNeverReadTheBody) {
  const std::string run = MakeRun(agent_);
  Fields text = As("ann");
  // A text/plain content type with a body that is not JSON would fail any body decoding, so a
  // success proves the body is never read.
  text.push_back({"Content-Type", "text/plain"});
  Reply stopped = Do("POST", Runs("/" + run + "/stop"), "not json {", text);
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.Str("status"), "cancelled");
  // The run was never marked running, so the stop ends it without calling the dispatcher.
  EXPECT_EQ(dispatcher_->stops.load(), 0);  // never handed to the runtime
  Reply retried = Do("POST", Runs("/" + run + "/retry"), "not json {", text);
  EXPECT_EQ(retried.status, 201) << retried.body;
  // The retry of the cancelled run comes back as a new queued run.
  EXPECT_EQ(retried.Str("status"), "queued");
}

TEST_F(AgentRunRoutesTest, StopPendingAtTheRuntime) {
  const std::string run = MakeRun(agent_);
  // Only a running run has its stop handed to the dispatcher; stop_pending makes the dispatcher
  // leave that stop unconfirmed.
  MarkRunning(run);
  dispatcher_->stop_pending = true;
  Reply pending = Do("POST", Runs("/" + run + "/stop"), "", As("ann"));
  EXPECT_EQ(pending.status, 202) << pending.body;
  EXPECT_EQ(pending.Str("id"), run);
  EXPECT_EQ(pending.Str("status"), "running");
  // The pending stop is recorded on the run's dispatch row as a stop_requested_by value that is
  // not null.
  EXPECT_NE(Text("SELECT stop_requested_by::text FROM agent_run_dispatches "
                 "WHERE run_id = $1",
                 {run}),
            "<null>");

  // The runtime confirms on the next stop: the run ends cancelled.
  dispatcher_->stop_pending = false;
  Reply done = Do("POST", Runs("/" + run + "/stop"), "", As("ann"));
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.Str("status"), "cancelled");
  // Both stop requests reached the dispatcher, one each.
  EXPECT_EQ(dispatcher_->stops.load(), 2);
  // Neither the pending stop nor the confirmed one may log at ERROR level.
  EXPECT_EQ(Log().find("\"level\":\"ERROR\""), std::string::npos) << Log();
}

TEST_F(AgentRunRoutesTest, WorkflowsAndSchedules) {
  // Creates read no Idempotency-Key, not even a malformed one.
  Fields bad_key = Keyed("ann", std::string(200, 'k'));
  // Both creates succeed with the same key and produce two distinct workflows, which the list
  // below counts.
  for (int i = 0; i < 2; ++i) {
    Reply wf = Do("POST", AgentPath(agent_, "/workflows"),
                  R"({"name":"W)" + std::to_string(i) + R"(","enabled":true})", bad_key);
    EXPECT_EQ(wf.status, 201) << wf.body;
  }
  const std::string schedule_body =
      R"({"name":"Daily","schedule":{"cron":"0 9 * * *"},"timezone":"UTC","enabled":true})";
  Reply schedule = Do("POST", AgentPath(agent_, "/schedules"), schedule_body, bad_key);
  ASSERT_EQ(schedule.status, 201) << schedule.body;
  // The count is 2 because the list is taken before MakeWorkflow adds a third workflow.
  EXPECT_EQ(Ids(Do("GET", AgentPath(agent_, "/workflows"), "", As("ann"))).size(), 2u);

  const std::string workflow = MakeWorkflow();
  const std::string wf_path = AgentPath(agent_, "/workflows/" + workflow);
  const std::string sc_path = AgentPath(agent_, "/schedules/" + schedule.Str("id"));
  // Each delete and toggle route refuses a missing body, version 0 and a mismatched version (7)
  // before anything changes.
  ExpectRefusals({
      {"workflow delete without body", "DELETE", wf_path, "", "ann", 400, "invalid-json"},
      {"workflow delete at version 0", "DELETE", wf_path, R"({"version":0})", "ann", 409,
       "conflict"},
      {"workflow delete at a stale version", "DELETE", wf_path, R"({"version":7})", "ann", 404,
       "not-found"},
      {"schedule delete without body", "DELETE", sc_path, "", "ann", 400, "invalid-json"},
      {"schedule delete at version 0", "DELETE", sc_path, R"({"version":0})", "ann", 409,
       "conflict"},
      {"schedule delete at a stale version", "DELETE", sc_path, R"({"version":7})", "ann", 404,
       "not-found"},
      {"toggle without body", "POST", sc_path + "/toggle", "", "ann", 400, "invalid-json"},
  });

  // Toggling at version 1 disables the schedule and moves it to version 2.
  Reply off = Do("POST", sc_path + "/toggle", R"({"version":1})", As("ann"));
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(off.Json().Find("enabled")->bool_value());
  EXPECT_EQ(Int(off, "version"), 2);

  // The workflow from MakeWorkflow is still at version 1, because the refusals above changed
  // nothing.
  Reply deleted = Do("DELETE", wf_path, R"({"version":1})", As("ann"));
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  // The schedule must now be deleted at version 2, the version the toggle left it at.
  EXPECT_EQ(Do("DELETE", sc_path, R"({"version":2})", As("ann")).status, 204);
  EXPECT_EQ(Do("GET", AgentPath(agent_, "/schedules"), "", As("ann")).body, "{\"items\":[]}\n");
}

}  // namespace
}  // namespace keelhouse::httpapi
