// The run path end to end: the queue engine's ticks over real PostgreSQL and the runtime
// stand-in, with a resolver that points at the stand-in.

#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/json/value.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/agentproxy/actor_context.hpp"
#include "services/keelhouse/internal/collaboration/agent_message_hooks.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_runtime.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedule_engine.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/runtime_dispatcher.hpp"
#include "services/keelhouse/internal/collaboration/testdata/run_test.hpp"
#include "tools/standins/harrow/testing.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;
using qor::StrCat;
using qor::json::Value;

// Passed both to the harrow process and into the resolved target's token, so every request the
// dispatcher sends carries the same value the process was started with.
constexpr std::string_view kRuntimeToken = "runtime-token-1";
// The key for the actor-context issuer built in SetUp; SetUp calls value() on the issuer result,
// so this key must be one the issuer accepts.
constexpr std::string_view kActorKey = "0123456789abcdef0123456789abcdef";

// Ignores the workspace and agent ids and returns a copy of whatever target the test last stored,
// so a test can change the target between two dispatcher calls, as TargetRules does.
class StandinResolver : public agentproxy::TargetResolver {
 public:
  Result<agentproxy::Target> Resolve(const Ctx&, std::string_view, std::string_view) override {
    return target;
  }
  // SetUp points this at the harrow origin; TargetRules resets it to a saved good copy before
  // spoiling it for each case.
  agentproxy::Target target;
};

// One recorded request of the runtime API.
struct Seen {
  std::string method, target, body;
  // Kept as ordered pairs rather than a map, so RequestsCarryTheHeadersInOrder can compare the
  // order in which headers were sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return "<none>";
  }
};

// The claims JSON of an actor context.
Value Claims(const std::string& token) {
  // An actor context is the prefix, then raw-URL base64 JSON claims, then a '.' and what follows.
  // If no '.' is found, find gives npos and substr keeps the whole rest.
  const std::string rest = token.substr(agentproxy::kActorContextPrefix.size());
  auto json = qor::crypto::Base64Decode(rest.substr(0, rest.find('.')),
                                        qor::crypto::Base64Form::kRawUrl);
  // On a decode failure the expectation fails but the test goes on: "null" is parsed instead, and
  // a parse failure yields a default Value.
  EXPECT_TRUE(json);
  auto v = qor::json::Parse(json ? *json : "null");
  return v ? *v : Value();
}

// Wires a real PostgreSQL runtime repository and queue engine to a dispatcher whose resolver
// points at the harrow process, so each Tick drives the whole claim, HTTP and projection path.
class RuntimeDispatchTest : public testdata::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // Stops here if the base fixture failed fatally, so nothing below touches a database that was
    // never set up.
    if (HasFatalFailure()) return;
    // The process must be running before the target is filled, because the target URL is read from
    // its origin.
    ASSERT_TRUE(harrow_.Start());
    // Each binding field is set to a value TargetRules shows is accepted: a nonzero generation, a
    // non-empty uid and the fixture agent's id. The generation 7 reappears as the
    // X-QOR-Agent-Token-Generation header.
    resolver_.target = {.url = harrow_.origin(),
                        .token = std::string(kRuntimeToken),
                        .agent_id = agent_.id,
                        .token_generation = 7,
                        .service_account = "qor-agent",
                        .service_account_uid = "uid-7"};
    // The one-hour lifetime is what RequestsCarryTheHeadersInOrder checks as exp minus iat equal
    // to 3600.
    actors_ = agentproxy::NewActorContextIssuer(kActorKey, 1h).value();
    runtime_ = std::make_unique<PostgresAgentRunRuntime>(*db_);
    // Passing nullptr for the client makes the dispatcher build its own, one that never follows
    // redirects. AnswerLimits depends on that for its 302 case.
    dispatcher_rt_ = NewRuntimeAgentRunDispatcher(&resolver_, actors_.get(), runtime_.get(),
                                                  nullptr, qor::log::Logger())
                         .value();
    runs_ = std::make_unique<PostgresAgentScheduleRuns>(*db_);
    engine_ = std::make_unique<AgentScheduleEngine>(runs_.get(), dispatcher_rt_.get());
  }

  // One tick with every queue row due.
  AgentScheduleTickResult Tick() {
    // Failed steps push next_attempt_at into the future. Resetting it makes each Tick claim every
    // unfinished run at once instead of waiting out the backoff.
    EXPECT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_run_dispatches SET next_attempt_at = now()"));
    // A limit of 100 is far above the few runs any test queues, so one Tick reaches all of them.
    return engine_->RunDue(Ctx(), qor::DefaultClock().Now(), 100);
  }

  std::string NewSession() {
    // The member is the session's only participant; RevokedAuthorizationFailsTheRun later clears
    // that participant's can_write.
    return InsertSession("custom", "", f_.member_id, {{f_.member_id, true}});
  }

  // This sets session_ as a side effect. SteeringRequestNamesTheSteeredRun and the output check in
  // RunGoesFromPostToSuccess read session_ right after calling it.
  std::string SessionRun(std::string input = "{\"prompt\":\"hello\"}") {
    session_ = NewSession();
    return InsertRun({.session_id = session_, .created_by = f_.member_id, .input = input});
  }

  void Script(const std::string& run_id, const std::string& script) {
    // The script is keyed by run id and must be in place before the Tick that first posts the run.
    // An ASSERT inside this void helper returns only from the helper, not from the test.
    ASSERT_EQ(harrow_.Control("runs/" + run_id, script), 204);
  }

  std::string Column(const std::string& run_id, std::string_view column) {
    // The cast to text lets JSON columns be compared as strings. COALESCE turns NULL into "", so
    // an unset column reads as empty.
    return Text(StrCat("SELECT COALESCE(", column, "::text, '') FROM agent_runs WHERE id = $1"),
                {run_id});
  }

  std::vector<Seen> Requests() {
    // Each logged request is an object whose headers are [name, value] arrays kept in send order.
    // Missing keys are not checked, so the log must always have method, target, body and headers.
    auto v = qor::json::Parse(harrow_.Requests());
    EXPECT_TRUE(v);
    std::vector<Seen> out;
    if (!v) return out;
    for (const Value& r : v->elements()) {
      Seen s{r.Find("method")->string_value(), r.Find("target")->string_value(),
             r.Find("body")->string_value(), {}};
      for (const Value& h : r.Find("headers")->elements()) {
        s.headers.emplace_back(h.elements()[0].string_value(), h.elements()[1].string_value());
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    // Gives "METHOD target" strings so a whole request sequence can be compared in one vector.
    for (const Seen& s : Requests()) out.push_back(s.method + " " + s.target);
    return out;
  }

  int64_t RunEvents(const std::string& run_id, std::string_view type) {
    // Counts collaboration events for one run by type; RunGoesFromPostToSuccess uses it to check
    // that each lifecycle event is written exactly once.
    return Count(
        "SELECT count(*) FROM collaboration_events WHERE aggregate_id = $1 AND event_type = $2",
        {run_id, type});
  }

  qor::harrow::testing::HarrowProcess harrow_{HARROW_STANDIN_BIN, std::string(kRuntimeToken)};
  StandinResolver resolver_;
  std::unique_ptr<agentproxy::ActorContextIssuer> actors_;
  std::unique_ptr<PostgresAgentRunRuntime> runtime_;
  std::unique_ptr<RuntimeAgentRunDispatcher> dispatcher_rt_;
  std::unique_ptr<PostgresAgentScheduleRuns> runs_;
  std::unique_ptr<AgentScheduleEngine> engine_;
  // Holds the session made by the most recent NewSession or SessionRun call.
  std::string session_;
};

TEST_F(RuntimeDispatchTest, RunGoesFromPostToSuccess) {
  const std::string run = SessionRun();
  // The first step posts the frozen request, reads events from cursor 0, projects what came back
  // and marks the run running.
  AgentScheduleTickResult t = Tick();
  ASSERT_FALSE(t.error) << t.error->Message();
  EXPECT_EQ(t.dispatched, 1);
  EXPECT_EQ(Column(run, "status"), "running");
  EXPECT_EQ(RunEvents(run, "agent.run.started"), 1);
  // No GET of the run record comes before the post: only a failed earlier delivery makes a step
  // read the record first (see LostAnswers).
  EXPECT_EQ(Methods(), (std::vector<std::string>{"POST /api/v1/runs",
                                                 StrCat("GET /api/v1/runs/", run, "/events?after=0")}));
  EXPECT_EQ(Dispatch(run, "runtime_accepted"), "true");
  EXPECT_EQ(Dispatch(run, "runtime_status"), "accepted");
  // A cursor of "1" means the first step read and projected one event.
  EXPECT_EQ(Dispatch(run, "runtime_cursor"), "1");

  // The run needs two more steps to end. The middle step leaves it running.
  ASSERT_FALSE(Tick().error);
  EXPECT_EQ(Column(run, "status"), "running");
  t = Tick();
  ASSERT_FALSE(t.error) << t.error->Message();
  EXPECT_EQ(Column(run, "status"), "succeeded");
  EXPECT_EQ(Column(run, "output"),
            StrCat("{\"model\": \"\", \"response\": \"Done: hello\", \"sessionId\": \"", session_,
                   "\"}"));
  EXPECT_EQ(RunEvents(run, "agent.run.succeeded"), 1);
  // Aggregate versions 1,2,3 in sequence order, plus exactly 3 stored runtime events, show that
  // each event was projected once and in order, although the reads were spread over three steps.
  EXPECT_EQ(Text("SELECT string_agg(aggregate_version::text, ',' ORDER BY sequence) FROM "
                 "collaboration_events WHERE aggregate_id = $1 AND "
                 "event_type = 'agent.run.runtime_event'",
                 {run}),
            "1,2,3");
  EXPECT_EQ(Count("SELECT count(*) FROM agent_runtime_events WHERE run_id = $1", {run}), 3);
  // Ended: the queue offers it no more.
  EXPECT_EQ(Tick().candidates, 0);
}

TEST_F(RuntimeDispatchTest, RequestsCarryTheHeadersInOrder) {
  // Giving the session a project is what makes the dispatcher add X-QOR-Project-ID and a projectId
  // claim.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_sessions SET project_id = $1 WHERE id = $2",
                          {f_.general_project_id, session_ = NewSession()}));
  const std::string run = InsertRun(
      {.session_id = session_, .created_by = f_.member_id, .input = "{\"prompt\":\"hi\"}"});
  ASSERT_FALSE(Tick().error);
  std::vector<Seen> seen = Requests();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> names;
  for (const auto& [n, v] : seen[0].headers) {
    // Host and Content-Length are added by the HTTP transport rather than set by the dispatcher,
    // so the order check leaves them out.
    if (n != "Host" && n != "Content-Length") names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Accept", "Content-Type", "Idempotency-Key", "X-Harrow-Token",
                       "X-QOR-Workspace", "X-QOR-Agent-ID", "X-QOR-Agent-Token-Generation",
                       "X-QOR-Agent-Service-Account", "X-QOR-Agent-Service-Account-UID",
                       "X-QOR-Actor-Context", "X-QOR-Run-ID", "X-QOR-Session-ID",
                       "X-QOR-Project-ID"}));
  // The idempotency key is the run id. LostAnswers relies on this when it re-posts after a lost
  // answer.
  EXPECT_EQ(seen[0].Header("Idempotency-Key"), run);
  EXPECT_EQ(seen[0].Header("X-QOR-Agent-Token-Generation"), "7");
  EXPECT_EQ(seen[0].Header("X-QOR-Project-ID"), f_.general_project_id);
  // The second request is the events GET. It still carries Content-Type application/json.
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/json");
  Value claims = Claims(seen[0].Header("X-QOR-Actor-Context"));
  std::vector<std::string> keys;
  for (const auto& m : claims.members()) keys.push_back(m.name);
  // The claims must come out in exactly this key order, with sessionId and projectId coming from
  // the session.
  EXPECT_EQ(keys, (std::vector<std::string>{"workspaceId", "agentId", "sessionId", "projectId",
                                            "actorType", "actorId", "userId", "role", "iat",
                                            "exp"}));
  EXPECT_EQ(claims.Find("userId")->string_value(), f_.member_id);
  EXPECT_EQ(claims.Find("role")->string_value(), "member");
  EXPECT_EQ(*claims.Find("exp")->AsInt64() - *claims.Find("iat")->AsInt64(), 3600);
  // The body posted is the stored one.
  EXPECT_EQ(seen[0].body, Dispatch(run, "runtime_request"));
}

TEST_F(RuntimeDispatchTest, CancelOfARunWithoutSessionActsForTheAgent) {
  // A run without a session cannot be sent: its step ends it at the request body.
  const std::string unsent = InsertRun({.created_by = f_.member_id});
  AgentScheduleTickResult t = Tick();
  // The engine reports the step's error even though the step has already ended the run.
  ASSERT_TRUE(t.error);
  EXPECT_NE(t.error->Message().find("durable execution requires an existing QOR session"),
            std::string::npos);
  EXPECT_EQ(Column(unsent, "status"), "failed");
  EXPECT_EQ(Column(unsent, "error"),
            "{\"code\": \"runtime_dispatch_failed\", \"message\": \"durable execution requires "
            "an existing QOR session\"}");
  // The run ended before anything was sent, so the harrow process logged no request.
  EXPECT_EQ(Requests().size(), 0u);

  // A stop of such a run (known to the runtime) posts the cancel with a for-agent context.
  const std::string run = InsertRun({.status = "running", .created_by = f_.member_id});
  // The script's tenant_id is set to the workspace id so the runtime's answers pass the scope
  // check; ForeignTenantAndPagedEnds shows that a different tenant fails it.
  Script(run, "{\"tenant_id\":\"" + f_.workspace_id + "\"}");
  {
    // The test posts directly, with an empty session_id, so the runtime knows the run before the
    // dispatcher's cancel arrives.
    qor::net::ClientRequest post;
    post.method = "POST";
    post.url = harrow_.origin() + "/api/v1/runs";
    post.headers = {{"X-Harrow-Token", std::string(kRuntimeToken)}, {"Idempotency-Key", run}};
    post.body = StrCat("{\"run_id\":\"", run, "\",\"session_id\":\"\"}");
    auto client = qor::net::Client::Create({}).value();
    ASSERT_EQ(client->Do(Ctx(), post)->status(), 200);
  }
  // Setting runtime_accepted marks the run as delivered, so the stop is sent to the runtime as a
  // cancel.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE agent_run_dispatches SET stop_requested = true, "
                          "stop_requested_by = $2::uuid, runtime_accepted = true WHERE run_id = $1",
                          {run, f_.member_id}));
  t = Tick();
  ASSERT_FALSE(t.error) << t.error->Message();
  EXPECT_EQ(Column(run, "status"), "cancelled");
  std::vector<Seen> seen = Requests();
  // seen[0] is the test's own post; seen[1] is the dispatcher's cancel.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, StrCat("/api/v1/runs/", run, "/cancel"));
  EXPECT_EQ(seen[1].Header("X-QOR-Session-ID"), "<none>");
  // With no session, the context acts for the agent: it has no sessionId and no chainDepth, but it
  // does carry the agent id.
  Value claims = Claims(seen[1].Header("X-QOR-Actor-Context"));
  EXPECT_EQ(claims.Find("sessionId"), nullptr);
  EXPECT_EQ(claims.Find("chainDepth"), nullptr);
  EXPECT_EQ(claims.Find("agentId")->string_value(), agent_.id);
}

TEST_F(RuntimeDispatchTest, LostAnswers) {
  // The first post never reached the runtime: the next step finds no run and posts again.
  const std::string lost = SessionRun();
  // A 503 on the post is recorded as last_error and leaves the run queued for another step.
  Script(lost, "{\"faults\":[{\"on\":\"post\",\"status\":503}]}");
  AgentScheduleTickResult t = Tick();
  ASSERT_TRUE(t.error);
  EXPECT_EQ(Dispatch(lost, "last_error"), "runtime delivery returned status 503");
  ASSERT_FALSE(Tick().error);
  std::vector<Seen> seen = Requests();
  // The four requests are the failed post, a GET of the run record that finds nothing, the second
  // post and the events read.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method + seen[1].target, "GET/api/v1/runs/" + lost);
  EXPECT_EQ(seen[2].method, "POST");
  // The re-post sends the stored body unchanged and the same idempotency key, so the runtime can
  // tell it is the same run.
  EXPECT_EQ(seen[2].body, seen[0].body);
  EXPECT_EQ(seen[2].Header("Idempotency-Key"), lost);
  EXPECT_EQ(Column(lost, "status"), "running");

  // The runtime took the post but its answer was lost: the next step reads it, posts nothing.
  const std::string taken = SessionRun();
  // With "process" set, the runtime keeps the run but answers 502. The next step's GET finds the
  // run, so it reads the run and does not post again; exactly one post is counted.
  Script(taken, "{\"faults\":[{\"on\":\"post\",\"status\":502,\"process\":true}]}");
  ASSERT_TRUE(Tick().error);
  ASSERT_FALSE(Tick().error);
  int posts = 0;
  for (const Seen& s : Requests()) {
    if (s.method == "POST" && s.Header("Idempotency-Key") == taken) ++posts;
  }
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(Column(taken, "status"), "running");
}

TEST_F(RuntimeDispatchTest, SteeringRequestNamesTheSteeredRun) {
  const std::string steered = SessionRun();
  const std::string run =
      InsertRun({.session_id = session_, .created_by = f_.member_id, .input = "{\"prompt\":\"x\"}"});
  // The steer_run_id set on the dispatch row must appear in the frozen request the step composes.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_run_dispatches SET steer_run_id = $2 WHERE run_id = $1",
                          {run, steered}));
  (void)Tick();
  auto stored = qor::json::Parse(Dispatch(run, "runtime_request"));
  ASSERT_TRUE(stored);
  ASSERT_NE(stored->Find("steer_run_id"), nullptr);
  EXPECT_EQ(stored->Find("steer_run_id")->string_value(), steered);
}

TEST_F(RuntimeDispatchTest, ForeignTenantAndPagedEnds) {
  const std::string foreign = SessionRun();
  // A record whose tenant differs from the workspace is rejected as an invalid scope. The run
  // stays queued instead of being ended.
  Script(foreign, "{\"tenant_id\":\"6f1c2a4e-8b3d-4c5e-9f00-112233445566\"}");
  ASSERT_TRUE(Tick().error);
  EXPECT_EQ(Dispatch(foreign, "last_error"), "runtime response scope is invalid");
  EXPECT_EQ(Column(foreign, "status"), "queued");
  // The row is deleted so later ticks in this test do not claim the foreign run again and report
  // its error.
  ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM agent_runs WHERE id = $1", {foreign}));

  const std::string paged = SessionRun();
  // Three events with a page size of 2: the first step projects two (cursor 2) and keeps the run
  // running despite the success status. The second step drains the last event (cursor 3) and only
  // then ends the run as succeeded.
  Script(paged,
         "{\"statuses\":[\"success\"],\"page_size\":2,\"output\":\"ok\",\"events\":["
         "{\"kind\":\"a\",\"payload\":1},{\"kind\":\"b\",\"payload\":2},{\"kind\":\"c\","
         "\"payload\":3}]}");
  ASSERT_FALSE(Tick().error);
  EXPECT_EQ(Column(paged, "status"), "running");
  EXPECT_EQ(Dispatch(paged, "runtime_cursor"), "2");
  ASSERT_FALSE(Tick().error);
  EXPECT_EQ(Column(paged, "status"), "succeeded");
  EXPECT_EQ(Dispatch(paged, "runtime_cursor"), "3");
}

TEST_F(RuntimeDispatchTest, TargetRules) {
  // This keeps ":port" including the colon, so spoiled URLs can be rebuilt against the same
  // listener.
  const std::string port = harrow_.origin().substr(harrow_.origin().rfind(':'));
  struct Case {
    const char* name;
    // Captureless lambdas convert to this function pointer, so each case can alter a copy of the
    // good target.
    void (*spoil)(agentproxy::Target&, const std::string& port);
    const char* error;  // nullptr: accepted
  };
  // Accepted: the bare origin, the origin with "/", and localhost. Rejected for the URL: any path,
  // query, fragment, user info, non-http scheme or non-loopback host. Rejected for the binding:
  // generation 0, an empty uid, or a different agent id.
  const Case cases[] = {
      {"origin", [](agentproxy::Target&, const std::string&) {}, nullptr},
      {"origin and /", [](agentproxy::Target& t, const std::string&) { t.url += "/"; }, nullptr},
      {"localhost", [](agentproxy::Target& t, const std::string& p) { t.url = "http://localhost" + p; },
       nullptr},
      {"path", [](agentproxy::Target& t, const std::string&) { t.url += "/x"; },
       "resolved AgentRuntime URL is invalid"},
      {"query", [](agentproxy::Target& t, const std::string&) { t.url += "/?a=1"; },
       "resolved AgentRuntime URL is invalid"},
      {"fragment", [](agentproxy::Target& t, const std::string&) { t.url += "#f"; },
       "resolved AgentRuntime URL is invalid"},
      {"user information",
       [](agentproxy::Target& t, const std::string& p) { t.url = "http://u@127.0.0.1" + p; },
       "resolved AgentRuntime URL is invalid"},
      {"scheme", [](agentproxy::Target& t, const std::string& p) { t.url = "ftp://127.0.0.1" + p; },
       "resolved AgentRuntime URL is invalid"},
      {"not loopback",
       [](agentproxy::Target& t, const std::string& p) { t.url = "http://10.1.2.3" + p; },
       "resolved AgentRuntime URL is invalid"},
      {"generation 0", [](agentproxy::Target& t, const std::string&) { t.token_generation = 0; },
       "resolved AgentRuntime binding is incomplete or mismatched"},
      {"no service account uid",
       [](agentproxy::Target& t, const std::string&) { t.service_account_uid.clear(); },
       "resolved AgentRuntime binding is incomplete or mismatched"},
      {"other agent", [](agentproxy::Target& t, const std::string&) { t.agent_id += "x"; },
       "resolved AgentRuntime binding is incomplete or mismatched"},
  };
  const agentproxy::Target good = resolver_.target;
  const std::string run = SessionRun();
  // The dispatch is built directly, so DispatchRun is called without the queue and must return the
  // target error itself.
  AgentRunDispatch d;
  d.run = LoadRun(run);
  d.actor_user_id = f_.member_id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolver_.target = good;
    c.spoil(resolver_.target, port);
    auto ready = dispatcher_rt_->RuntimeReady(Ctx(), f_.workspace_id, agent_.id);
    if (c.error == nullptr) {
      EXPECT_TRUE(ready && *ready);
      continue;
    }
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().Message(), c.error);
    // A rejected target fails the step with the same message before any request is made.
    Status step = dispatcher_rt_->DispatchRun(Ctx(), d);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().Message(), c.error);
  }
  // Zero requests in total: rejected targets never reach the network, and accepted cases call only
  // RuntimeReady.
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(RuntimeDispatchTest, AnswerLimits) {
  struct Case {
    const char* name;
    const char* fault;
    const char* error;  // nullptr: read
  };
  const Case cases[] = {
      {"undeclared key", "{\"on\":\"post\",\"extra_key\":true}",
       "runtime delivery returned malformed data"},
      {"two values", "{\"on\":\"post\",\"two_values\":true}",
       "runtime delivery returned malformed data"},
      {"over 2 MiB", "{\"on\":\"post\",\"body_bytes\":2097153}",
       "runtime delivery response exceeds limit"},
      {"exactly 2 MiB", "{\"on\":\"post\",\"body_bytes\":2097152}", nullptr},
      {"redirect", "{\"on\":\"post\",\"redirect\":true}", "runtime delivery returned status 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = SessionRun();
    Script(run, StrCat("{\"faults\":[", c.fault, "]}"));
    AgentScheduleTickResult t = Tick();
    if (c.error == nullptr) {
      EXPECT_FALSE(t.error) << t.error->Message();
      EXPECT_EQ(Column(run, "status"), "running");
    } else {
      EXPECT_TRUE(t.error);
      EXPECT_EQ(Dispatch(run, "last_error"), c.error);
      EXPECT_EQ(Column(run, "status"), "queued");
    }
    // Each run is deleted after its case so that the next case's tick does not claim it and report
    // its error.
    ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM agent_runs WHERE id = $1", {run}));
  }
}

TEST_F(RuntimeDispatchTest, SlowAnswerFailsTheStep) {
  const std::string run = SessionRun();
  // The 11-second delay is longer than the 10-second request timeout. The step must fail before 11
  // seconds pass and leave the run queued.
  Script(run, "{\"faults\":[{\"on\":\"post\",\"delay_ms\":11000}]}");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Tick().error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
  EXPECT_EQ(Column(run, "status"), "queued");
  EXPECT_NE(Dispatch(run, "last_error"), "");
}

TEST_F(RuntimeDispatchTest, StopsPostTheCancel) {
  const std::string run = SessionRun();
  // The first cancel is answered "running" and the second "cancelled". Only the second lets the
  // stop end the run.
  Script(run, "{\"cancel_statuses\":[\"running\",\"cancelled\"]}");
  ASSERT_FALSE(Tick().error);
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE agent_run_dispatches SET stop_requested = true, "
                          "stop_requested_by = $2::uuid WHERE run_id = $1",
                          {run, f_.member_id}));
  // While the runtime reports the stop as not finished, the step returns ErrRuntimeStopPending and
  // the run stays running.
  ASSERT_TRUE(Tick().error);
  EXPECT_EQ(Dispatch(run, "last_error"), "runtime stop is still pending");
  EXPECT_EQ(Column(run, "status"), "running");
  ASSERT_FALSE(Tick().error);
  EXPECT_EQ(Column(run, "status"), "cancelled");
  EXPECT_EQ(RunEvents(run, "agent.run.stopped"), 1);
  // The stop path learns the state from the cancel answers; it never GETs the run record.
  for (const Seen& s : Requests()) {
    EXPECT_NE(s.method + s.target, "GET/api/v1/runs/" + run) << "polled instead of cancelling";
  }
}

TEST_F(RuntimeDispatchTest, StopsOfRunsTheRuntimeDoesNotKnow) {
  // Accepted, then forgotten by the runtime.
  const std::string forgotten = SessionRun();
  ASSERT_FALSE(Tick().error);
  ASSERT_EQ(harrow_.Control("runs/" + forgotten + "/forget"), 204);
  // Prepared, never accepted.
  const std::string never = SessionRun();
  Script(never, "{\"faults\":[{\"on\":\"post\",\"status\":500}]}");
  // This tick fails both runs: the new run's post gets a 500, and the forgotten run's read gets a
  // 404.
  ASSERT_TRUE(Tick().error);
  EXPECT_EQ(Dispatch(forgotten, "last_error"), "runtime delivery returned status 404");
  // Nobody recorded as author: the stop is carried out for the run's creator.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE agent_run_dispatches SET stop_requested = true, "
                          "stop_requested_by = NULL WHERE run_id IN ($1, $2)",
                          {never, forgotten}));
  // Both cancels are answered 404, and each ends its run as cancelled without an error.
  AgentScheduleTickResult t = Tick();
  EXPECT_FALSE(t.error) << t.error->Message();
  EXPECT_EQ(Column(never, "status"), "cancelled");
  EXPECT_EQ(Column(forgotten, "status"), "cancelled");
  int cancels = 0;
  for (const Seen& s : Requests()) {
    if (!s.target.ends_with("/cancel")) continue;
    ++cancels;
    EXPECT_EQ(Claims(s.Header("X-QOR-Actor-Context")).Find("userId")->string_value(),
              f_.member_id);
  }
  // Both stops post a cancel, even for the run that was never accepted.
  EXPECT_EQ(cancels, 2);
}

TEST_F(RuntimeDispatchTest, RevokedAuthorizationFailsTheRun) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"write access lost",
       "UPDATE agent_session_participants SET can_write = false WHERE session_id = $1"},
      {"session archived", "UPDATE agent_sessions SET archived_at = now() WHERE id = $1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = SessionRun();
    // The first tick delivers the run and leaves it running. Revocation happens after delivery.
    ASSERT_FALSE(Tick().error);
    ASSERT_TRUE(pool_->Exec(Ctx(), c.sql, {session_}));
    // The next step re-checks authorization, then fails the run with authorization_revoked and
    // returns an error.
    ASSERT_TRUE(Tick().error);
    EXPECT_EQ(Column(run, "status"), "failed");
    EXPECT_EQ(Column(run, "error"), "{\"code\": \"authorization_revoked\"}");
  }
}

TEST_F(RuntimeDispatchTest, UncomposableRunsEnd) {
  // A workflow-triggered run whose definition has steps cannot be composed into an agent-turn
  // request. Its step ends it as failed with the composer's message.
  const std::string run = SessionRun(
      "{\"definition\":{\"prompt\":\"p\",\"steps\":[1]},\"workflowId\":\"wf\"}");
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_runs SET trigger_kind = 'workflow' WHERE id = $1",
                          {run}));
  ASSERT_TRUE(Tick().error);
  EXPECT_EQ(Column(run, "status"), "failed");
  EXPECT_EQ(Column(run, "error"),
            "{\"code\": \"runtime_dispatch_failed\", \"message\": \"workflow execution graphs "
            "are not supported by the agent-turn dispatcher\"}");
  EXPECT_EQ(RunEvents(run, "agent.run.failed"), 1);
  // A run ended as unsendable is no longer a queue candidate.
  EXPECT_EQ(Tick().candidates, 0);

  // Ids that cannot be placed into a runtime request never change either.
  const std::string unsafe = Text(
      "INSERT INTO agent_sessions (id, workspace_id, agent_id, title, visibility, created_by) "
      "VALUES ('ses with space', $1::uuid, $2, 'S', 'custom', $3::uuid) RETURNING id",
      {f_.workspace_id, agent_.id, f_.member_id});
  const std::string bad = InsertRun({.session_id = unsafe, .created_by = f_.member_id});
  ASSERT_TRUE(Tick().error);
  EXPECT_EQ(Column(bad, "status"), "failed");
  EXPECT_EQ(Column(bad, "error"),
            "{\"code\": \"runtime_dispatch_failed\", \"message\": \"agent run dispatch scope "
            "is invalid\"}");
  // Neither run ever reached the runtime.
  EXPECT_EQ(Requests().size(), 0u);
}

class RuntimeDispatchDMTest : public RuntimeDispatchTest {
 protected:
  void SetUp() override {
    RuntimeDispatchTest::SetUp();
    if (HasFatalFailure()) return;
    // With these hooks and the DM service configured, a message in the DM queues an agent run, and
    // Ask returns that run's id.
    service_->ConfigureMessageAgentHooks(&hooks_);
    service_->ConfigureAgentDMs(&dms_);
    CreateDirectMessageInput in;
    in.agent_id = agent_.id;
    auto dm = service_->CreateDirectMessage(Ctx(), testdata::As(f_.member_id), f_.workspace_id, in, {});
    ASSERT_TRUE(dm) << dm.error().Message();
    dm_ = dm->value;
  }

  std::string Ask(std::string body) {
    CreateMessageInput in;
    in.conversation_id = dm_.id;
    in.body = std::move(body);
    auto m = service_->CreateMessage(Ctx(), testdata::As(f_.member_id), f_.workspace_id, in, {});
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    // Returns an empty run id when message creation fails, after recording the failure.
    return m ? m->value.agent_run_id : std::string();
  }

  int64_t AgentMessages() {
    // Counts messages written by an agent in the DM. An answer posted for a run shows up here.
    return Count("SELECT count(*) FROM messages WHERE conversation_id = $1 AND author_agent_id IS "
                 "NOT NULL",
                 {dm_.id});
  }

  AgentMessageHooks hooks_;
  AgentDMs dms_;
  Conversation dm_;
};

TEST_F(RuntimeDispatchDMTest, AnswerIsPostedInTheCommitThatEndsTheRun) {
  const std::string run = Ask("hello");
  Script(run, "{\"statuses\":[\"success\"],\"output\":\"Hello back\"}");
  // Events after this sequence show what the ending step wrote, and in what order.
  const int64_t before = LastSequence();
  AgentScheduleTickResult t = Tick();
  ASSERT_FALSE(t.error) << t.error->Message();
  EXPECT_EQ(Column(run, "status"), "succeeded");
  EXPECT_EQ(Text("SELECT body FROM messages WHERE agent_run_id = $1 AND author_agent_id IS NOT "
                 "NULL",
                 {run}),
            "Hello back");
  std::vector<std::string> types;
  for (const testdata::StoredEvent& e : EventsAfter(before)) {
    if (e.type != "agent.run.runtime_event") types.push_back(e.type);
  }
  // The agent's answer message is written between started and succeeded, in the same commit that
  // ends the run.
  EXPECT_EQ(types, (std::vector<std::string>{"agent.run.started", "message.created",
                                             "agent.run.succeeded"}));
}

TEST_F(RuntimeDispatchDMTest, RefusedAnswersAndFailuresPostNothing) {
  struct Case {
    const char* name;
    const char* script;
    const char* error;
  };
  // Blank or non-text output fails the run as agent_response_invalid. A runtime failure fails it
  // with an error this test does not check.
  const Case cases[] = {
      {"blank answer", "{\"statuses\":[\"success\"],\"output\":\"   \"}",
       "{\"code\": \"agent_response_invalid\"}"},
      {"no text answer", "{\"statuses\":[\"success\"],\"output\":{\"a\":1}}",
       "{\"code\": \"agent_response_invalid\"}"},
      {"runtime failure", "{\"statuses\":[\"failed\"]}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = Ask(c.name);
    Script(run, c.script);
    (void)Tick();
    EXPECT_EQ(Column(run, "status"), "failed");
    if (c.error != nullptr) {
      EXPECT_EQ(Column(run, "error"), c.error);
    }
    EXPECT_EQ(AgentMessages(), 0);
    // Each failed run has ended, so the queue offers no more candidates.
    EXPECT_EQ(Tick().candidates, 0);
  }
}

}  // namespace
}  // namespace keelhouse::collaboration
