#include "tools/standins/harrow/harrow.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "libs/json/value.hpp"
#include "libs/net/test_util.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/testkit/standin_http.hpp"
#include "libs/timefmt/timefmt.hpp"

namespace qor::harrow {
namespace {

// Every request carries the token "tok" that each Standin here is built with. The target is the
// path, plus "?" and the query only when a query is given, which is what the recorded "target" is
// checked against.
net::Request Req(std::string method, std::string path, std::string query = "") {
  net::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.raw_query = std::move(query);
  req.target = req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  req.headers.Add("X-Harrow-Token", "tok");
  return req;
}

// Start-up faults are fixed at construction, so each case builds its own Standin. 600000 ms is ten
// minutes, long enough that the first read still answers 503 "starting".
TEST(HarrowStandin, HealthFollowsTheStartupFaults) {
  struct Case {
    const char* name;
    const char* faults;
    int status;
    const char* body;
  };
  const Case kCases[] = {
      {"no faults", "", 200, R"({"status":"ready","protocol":"harrow-runs-v1"})"},
      {"never ready", R"({"never_ready":true})", 503,
       R"({"status":"starting","protocol":"harrow-runs-v1"})"},
      {"delayed", R"({"health_delay_ms":600000})", 503,
       R"({"status":"starting","protocol":"harrow-runs-v1"})"},
      {"another protocol", R"({"protocol":"other-v2"})", 200,
       R"({"status":"ready","protocol":"other-v2"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Standin standin("tok", ParseStartupFaults(c.faults));
    net::Request req = Req("GET", "/healthz");
    net::Response res = standin.Serve(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // Only the parsing is checked here: the exit itself is done by the program's main with _exit,
  // which would end the test process.
  const StartupFaults exit = ParseStartupFaults(R"({"exit_after_ms":250,"exit_code":4})");
  EXPECT_EQ(exit.exit_after_ms, 250);
  EXPECT_EQ(exit.exit_code, 4);
}

TEST(HarrowStandin, OtherAPIPathsEchoTheRequest) {
  Standin standin("tok");
  net::Request req = Req("PATCH", "/api/v1/providers/x", "a=1&b=2");
  req.headers.Add("X-QOR-Agent-ID", "agt_1");
  net::Response res = standin.Serve(req);
  ASSERT_EQ(res.status, 200);
  // The control read is not recorded, so the echoed PATCH is the single entry.
  net::Request record = Req("GET", "/_control/requests");
  auto seen = json::Parse(standin.Serve(record).body);
  ASSERT_TRUE(seen && seen->is_array());
  ASSERT_EQ(seen->elements().size(), 1u);
  EXPECT_EQ(seen->elements()[0].Find("target")->string_value(), "/api/v1/providers/x?a=1&b=2");
  auto echo = json::Parse(res.body);
  ASSERT_TRUE(echo && echo->is_object()) << res.body;
  EXPECT_EQ(echo->Find("method")->string_value(), "PATCH");
  EXPECT_EQ(echo->Find("path")->string_value(), "/api/v1/providers/x");
  EXPECT_EQ(echo->Find("query")->string_value(), "a=1&b=2");
  EXPECT_EQ(echo->Find("headers")->Find("X-QOR-Agent-ID")->string_value(), "agt_1");

  // Paths outside /api/ answer 404, and a request without the token header answers 401 even under
  // /api/.
  net::Request outside = Req("GET", "/other");
  EXPECT_EQ(standin.Serve(outside).status, 404);
  net::Request untokened = Req("GET", "/api/x");
  untokened.headers = {};
  EXPECT_EQ(standin.Serve(untokened).status, 401);
}

TEST(HarrowStandin, EventReceiptsFollowTheScript) {
  Standin standin("tok");
  auto deliver = [&](std::string event_id) {
    net::Request req = Req("POST", "/api/qor/events/receive");
    req.body = "{\"eventId\":\"" + event_id + "\",\"headers\":{},\"body\":\"\"}";
    return standin.Serve(req);
  };
  // Replies are used in queue order and "count" lets one reply serve several deliveries. Once the
  // queue is empty, the default receipt applies.
  net::Request script = Req("POST", "/_control/events");
  script.body = R"({"replies":[{"status":429},{"status":200,"receipt":{"challenge":"c"}},)"
                R"({"status":200,"body":"raw","count":2}]})";
  ASSERT_EQ(standin.Serve(script).status, 204);
  struct Case {
    const char* name;
    const char* event_id;
    int status;
    const char* body;
  };
  // Trace: 429 with the scripted error body, then the receipt object, then "raw" for e2 and e3.
  // The queue is then empty, so e1 gets a default receipt with duplicate true, because its two
  // earlier scripted deliveries still marked it as seen. e4 is new.
  const Case kCases[] = {
      {"scripted status", "e1", 429, R"({"error":"scripted"})"},
      {"scripted receipt", "e1", 200, R"({"challenge":"c"})"},
      {"raw body", "e2", 200, "raw"},
      {"counted twice", "e3", 200, "raw"},
      {"default receipt of a seen event", "e1", 202,
       R"({"delivery_id":"dlv_e1","status":"accepted","duplicate":true})"},
      {"default receipt", "e4", 202,
       R"({"delivery_id":"dlv_e4","status":"accepted","duplicate":false})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    net::Response res = deliver(c.event_id);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }

  // A held delivery answers once released.
  script.body = R"({"replies":[{"hold":true}]})";
  ASSERT_EQ(standin.Serve(script).status, 204);
  net::Response held;
  // The delivery blocks inside Serve, so it needs its own thread. Asking the held route for one
  // held delivery makes sure it is waiting before the release.
  std::thread t([&] { held = deliver("e5"); });
  net::Request wait = Req("POST", "/_control/events/held");
  wait.body = R"({"count":1,"timeout_ms":10000})";
  EXPECT_EQ(standin.Serve(wait).body, R"({"held":1})");
  net::Request release = Req("POST", "/_control/events/release");
  // A release with no body frees every held delivery. A hold reply with no status then answers
  // with the default 202 receipt.
  EXPECT_EQ(standin.Serve(release).body, R"({"released":1})");
  t.join();
  EXPECT_EQ(held.status, 202);

  // A counted release frees the deliveries held longest, the rest stay held.
  script.body = R"({"replies":[{"hold":true,"count":2}]})";
  ASSERT_EQ(standin.Serve(script).status, 204);
  net::Response first;
  net::Response second;
  // e6 is confirmed held before e7 is sent, so e6 is the one held longest and the one a count of 1
  // frees.
  std::thread t1([&] { first = deliver("e6"); });
  wait.body = R"({"count":1,"timeout_ms":10000})";
  EXPECT_EQ(standin.Serve(wait).body, R"({"held":1})");
  std::thread t2([&] { second = deliver("e7"); });
  wait.body = R"({"count":2,"timeout_ms":10000})";
  EXPECT_EQ(standin.Serve(wait).body, R"({"held":2})");
  release.body = R"({"count":1})";
  EXPECT_EQ(standin.Serve(release).body, R"({"released":1})");
  t1.join();
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, R"({"delivery_id":"dlv_e6","status":"accepted","duplicate":false})");
  // A timeout of 0 answers at once, which shows that e7 is still held after the counted release.
  wait.body = R"({"count":1,"timeout_ms":0})";
  EXPECT_EQ(standin.Serve(wait).body, R"({"held":1})");
  release.body.clear();
  EXPECT_EQ(standin.Serve(release).body, R"({"released":1})");
  t2.join();
  EXPECT_EQ(second.status, 202);

  net::Request requests = Req("GET", "/_control/requests");
  auto recorded = json::Parse(standin.Serve(requests).body);
  ASSERT_TRUE(recorded && recorded->is_array());
  // Nine deliveries: six in the scripted table, then e5, e6 and e7. The control calls are not
  // counted.
  EXPECT_EQ(recorded->elements().size(), 9u);
}

// The echo socket needs a real upgrade, so the standin runs behind a test server, and the
// connection carries the same token header.
TEST(HarrowStandin, CollaborationSocketEchoes) {
  Standin standin("tok");
  auto server = net::testing::StartServer([&](net::Request& r) { return standin.Serve(r); });
  ASSERT_TRUE(server);
  net::WsClient client;
  net::WsConnectOptions options;
  options.headers.Add("X-Harrow-Token", "tok");
  auto ws = client.Connect(Ctx::Background().WithTimeout(std::chrono::seconds(10)),
                           "ws://" + server->address() + "/ws/collaboration", options);
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->SendAndWait("{\"type\":\"ping\"}"));
  auto echoed = (*ws)->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->data, "{\"type\":\"ping\"}");
  (*ws)->Close(net::kWsNormalClosure, "");
}

TEST(HarrowStandin, SessionAncestryAnswersAsScripted) {
  Standin standin("tok");
  net::Request script = Req("POST", "/_control/session-ancestry");
  script.body = R"({"chains": {"ses_b": ["ses_p", "ses_r"], "ses_c": ["ses_r"]}})";
  ASSERT_EQ(standin.Serve(script).status, 204);
  struct Case {
    const char* name;
    const char* script;  // nullptr: keep the chains above
    int status;
    const char* body;
  };
  // ses_x has no chain and is left out, and the repeated ses_b gives one entry. A later script
  // with only "body" also replaces the 500 status from the case before, so that case answers 200.
  const Case kCases[] = {
      {"known and unknown sessions", nullptr, 200,
       R"({"ancestries":{"ses_b":["ses_p","ses_r"]}})"},
      {"a scripted status", R"({"status": 500})", 500, R"({"error":"scripted"})"},
      {"a raw body", R"({"body": "{\"ancestries\":{},\"extra\":1}"})", 200,
       R"({"ancestries":{},"extra":1})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.script != nullptr) {
      script.body = c.script;
      ASSERT_EQ(standin.Serve(script).status, 204);
    }
    net::Request req = Req("POST", "/api/qor/session-ancestry");
    req.body = R"({"session_ids": ["ses_b", "ses_x", "ses_b"]})";
    net::Response res = standin.Serve(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  net::Request record = Req("GET", "/_control/requests");
  auto seen = json::Parse(standin.Serve(record).body);
  ASSERT_TRUE(seen && seen->is_array());
  // Three ancestry posts. The control scripts are not recorded.
  ASSERT_EQ(seen->elements().size(), 3u);
  EXPECT_EQ(seen->elements()[0].Find("target")->string_value(), "/api/qor/session-ancestry");
}

// Tests pass only well-formed RFC 3339 text here.
Time At(std::string_view text) { return timefmt::ParseRFC3339(text).value(); }

// The workspace header is what a scheduled task's run later names as its tenant_id, "ws-1".
net::Request Post(std::string path, std::string body) {
  net::Request req = Req("POST", std::move(path));
  req.headers.Add("X-QOR-Workspace", "ws-1");
  req.body = std::move(body);
  return req;
}

// An import as the transfer posts it: scheduled tasks beside a workflow with a schedule of
// its own, which the stand-in leaves alone.
constexpr std::string_view kImport = R"({"migration_id":"mig-1","definitions":[
  {"kind":"workflow","id":"wf-1","name":"W","enabled":true,"author_user_id":"usr-a",
   "graph":{"nodes":[]},"schedules":[{"id":"s-0","node_id":"s-0","cron_expression":"* * * * *",
   "timezone":"","enabled":true,"next_run_at":1,"author_user_id":"usr-a"}]},
  {"kind":"scheduled_task","id":"s-berlin","name":"Morning","enabled":true,
   "author_user_id":"usr-b","prompt":"Summarise sales\n\tfor Europe",
   "cron_expression":" 0 9 * * * ","timezone":"Europe/Berlin","next_run_at":1},
  {"kind":"scheduled_task","id":"s-off","name":"Off","enabled":false,"author_user_id":"usr-b",
   "prompt":"never","cron_expression":"* * * * *"},
  {"kind":"scheduled_task","id":"s-bad","name":"Bad","enabled":true,"author_user_id":"usr-b",
   "prompt":"never","cron_expression":"61 * * * *"}]})";

// skiffmate as the scheduled tasks meet it: authorizations grant an actor context, dm_send
// succeeds; either can be replaced.
struct FakeSkiffmate {
  testkit::StandinHttp http;
  // The grant's actorContext is what the dm_send call must carry back in X-QOR-Actor-Context.
  testkit::StandinReply grant = testkit::StandinReply::Text(
      200, R"({"actorContext":"qor_actor_granted","sessionId":"ignored"})");
  testkit::StandinReply sent = testkit::StandinReply::Text(
      200, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{}"}]}})");

  FakeSkiffmate() {
    EXPECT_TRUE(http.Start());
    http.SetHandler(
        [this](const testkit::StandinRequest& r) { return r.target == "/mcp/dm" ? sent : grant; });
  }
  // "gate" is the sidecar token each call must send as X-QOR-Sidecar-Token.
  Sidecar Address() const { return {http.base_url(), "gate"}; }
};

// Also fails the test for any task whose answer was not posted, with its error.
std::vector<std::string> TaskIDs(const std::vector<ScheduledRun>& runs) {
  std::vector<std::string> out;
  for (const ScheduledRun& r : runs) {
    EXPECT_TRUE(r.posted) << r.task_id << ": " << r.posted.error().Message();
    out.push_back(r.task_id);
  }
  return out;
}

// Of kImport, only s-berlin may ever run. s-off is disabled, minute 61 does not parse, and the
// workflow's own schedule is left alone.
TEST(HarrowStandin, ScheduledTasksRunAtTheirOccurrencesOnceActivated) {
  FakeSkiffmate sidecar;
  FakeClock clock(At("2030-03-30T07:30:00Z"));
  Standin standin("tok", {}, sidecar.Address(), clock);
  net::Request import = Post("/api/qor/automations/import", std::string(kImport));
  ASSERT_EQ(standin.Serve(import).status, 200);
  // A repeated import replaces the copy; it does not add a second.
  net::Request again = Post("/api/qor/automations/import", std::string(kImport));
  net::Response receipt = standin.Serve(again);
  ASSERT_EQ(receipt.status, 200);
  // 08:00Z is an occurrence, but nothing runs before the migration is activated.
  clock.Set(At("2030-03-30T08:00:00Z"));
  EXPECT_TRUE(standin.RunDueTasks(Ctx::Background()).empty()) << "not active yet";

  // Activating at 07:30Z makes 08:00Z the first occurrence after activation.
  clock.Set(At("2030-03-30T07:30:00Z"));
  net::Request activate = Post("/api/qor/automations/activate", R"({"migration_id":"mig-1"})");
  ASSERT_EQ(standin.Serve(activate).status, 200);
  // 09:00 in Berlin: CET on the 30th, CEST after the change on the 31st; missed occurrences
  // run once.
  struct Step {
    const char* now;
    std::vector<std::string> ran;
  };
  // 09:00 Berlin time is 08:00Z on the 30th (CET, +1) and 07:00Z from the 31st (CEST, +2). By
  // 12:00Z on April 4 the occurrences of the 1st to the 4th have passed, and together they give a
  // single run.
  const Step kSteps[] = {
      {"2030-03-30T07:59:59Z", {}},
      {"2030-03-30T08:00:00Z", {"s-berlin"}},
      {"2030-03-30T08:00:30Z", {}},
      {"2030-03-31T06:59:59Z", {}},
      {"2030-03-31T07:00:00Z", {"s-berlin"}},
      {"2030-04-04T12:00:00Z", {"s-berlin"}},
      {"2030-04-04T12:01:00Z", {}},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.now);
    clock.Set(At(step.now));
    EXPECT_EQ(TaskIDs(standin.RunDueTasks(Ctx::Background())), step.ran);
  }
  // Three runs, each with one authorization call and one dm_send call.
  EXPECT_EQ(sidecar.http.request_count(), 6u);
}

TEST(HarrowStandin, AScheduledTaskPostsItsRunsAnswerToItsAuthor) {
  FakeSkiffmate sidecar;
  FakeClock clock(At("2030-03-30T07:30:00Z"));
  Standin standin("tok", {}, sidecar.Address(), clock);
  net::Request import = Post("/api/qor/automations/import", std::string(kImport));
  auto receipt = json::Parse(standin.Serve(import).body);
  ASSERT_TRUE(receipt);
  std::string digest;
  // The digest the import receipt gave s-berlin must come back unchanged in the authorization
  // request.
  for (const json::Value& a : receipt->Find("authorizations")->elements()) {
    if (a.Find("resourceId")->string_value() == "s-berlin") {
      digest = a.Find("definitionDigest")->string_value();
    }
  }
  net::Request activate = Post("/api/qor/automations/activate", R"({"migration_id":"mig-1"})");
  ASSERT_EQ(standin.Serve(activate).status, 200);
  clock.Set(At("2030-03-30T08:00:00Z"));
  std::vector<ScheduledRun> runs = standin.RunDueTasks(Ctx::Background());
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(runs[0].posted) << runs[0].posted.error().Message();

  // The prompt ran as any run does.
  net::Request get = Req("GET", "/api/v1/runs/" + runs[0].run_id);
  auto record = json::Parse(standin.Serve(get).body);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Find("status")->string_value(), "success");
  EXPECT_EQ(record->Find("output")->string_value(), "Done: Summarise sales\n\tfor Europe");
  EXPECT_EQ(record->Find("tenant_id")->string_value(), "ws-1");

  std::vector<testkit::StandinRequest> seen = sidecar.http.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /runtime/automations/authorization");
  EXPECT_EQ(seen[0].Header("X-QOR-Sidecar-Token"), "gate");
  // The authorization call has no actor context yet. Only the dm_send call carries the one it
  // granted.
  EXPECT_FALSE(seen[0].Header("X-QOR-Actor-Context"));
  auto grant = json::Parse(seen[0].body);
  ASSERT_TRUE(grant) << seen[0].body;
  EXPECT_EQ(grant->Find("action")->string_value(), "authorize");
  EXPECT_EQ(grant->Find("kind")->string_value(), "scheduled_task");
  EXPECT_EQ(grant->Find("resourceId")->string_value(), "s-berlin");
  EXPECT_EQ(grant->Find("definitionDigest")->string_value(), digest);
  EXPECT_EQ(grant->Find("runId")->string_value(), runs[0].run_id);
  // The sessionId sent is the run record's own, not the one in skiffmate's grant reply.
  EXPECT_EQ(grant->Find("sessionId")->string_value(), record->Find("session_id")->string_value());

  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /mcp/dm");
  EXPECT_EQ(seen[1].Header("X-QOR-Sidecar-Token"), "gate");
  EXPECT_EQ(seen[1].Header("X-QOR-Actor-Context"), "qor_actor_granted");
  auto call = json::Parse(seen[1].body);
  ASSERT_TRUE(call) << seen[1].body;
  EXPECT_EQ(call->Find("method")->string_value(), "tools/call");
  const json::Value* params = call->Find("params");
  EXPECT_EQ(params->Find("name")->string_value(), "dm_send");
  const json::Value* args = params->Find("arguments");
  EXPECT_EQ(args->Find("userId")->string_value(), "usr-b");
  // On one line, as dm_send takes it.
  EXPECT_EQ(args->Find("body")->string_value(), "Done: Summarise sales  for Europe");
  // The run id as idempotency key makes a repeated dm_send of the same run recognisable to
  // skiffmate.
  EXPECT_EQ(args->Find("idempotencyKey")->string_value(), runs[0].run_id);
}

TEST(HarrowStandin, AScheduledTaskThatCannotPostWaitsForItsNextOccurrence) {
  struct Case {
    const char* name;
    int grant_status;
    const char* sent;
    bool sidecar;
    const char* error;  // part of the failure's text
  };
  // Each case fails at a different step: the authorization answers 403, dm_send's result has
  // isError set, or an empty Sidecar leaves no origin to call.
  const Case kCases[] = {
      {"authorization refused", 403, "", true, "answered 403"},
      {"dm_send refused", 200, R"({"jsonrpc":"2.0","id":1,"result":{"isError":true,"content":[]}})",
       true, "dm_send failed"},
      {"no skiffmate", 200, "", false, "no skiffmate"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeSkiffmate sidecar;
    if (c.grant_status != 200) sidecar.grant = testkit::StandinReply::Text(c.grant_status, "{}");
    // An empty "sent" keeps the default successful dm_send reply.
    if (*c.sent != '\0') sidecar.sent = testkit::StandinReply::Text(200, c.sent);
    FakeClock clock(At("2030-03-30T07:30:00Z"));
    Standin standin("tok", {}, c.sidecar ? sidecar.Address() : Sidecar{}, clock);
    net::Request import = Post("/api/qor/automations/import", std::string(kImport));
    ASSERT_EQ(standin.Serve(import).status, 200);
    net::Request activate = Post("/api/qor/automations/activate", R"({"migration_id":"mig-1"})");
    ASSERT_EQ(standin.Serve(activate).status, 200);
    clock.Set(At("2030-03-30T08:00:00Z"));
    std::vector<ScheduledRun> runs = standin.RunDueTasks(Ctx::Background());
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_FALSE(runs[0].posted);
    EXPECT_NE(runs[0].posted.error().Message().find(c.error), std::string::npos)
        << runs[0].posted.error().Message();
    // A second call at the same instant finds nothing due. The failed occurrence is not tried
    // again.
    EXPECT_TRUE(standin.RunDueTasks(Ctx::Background()).empty());
  }
}

// Two base seconds at rate 30 are 60 seconds, so 00:01:00. A rate of 0 is raised to 1, so that
// clock shows 00:00:02.
TEST(HarrowStandin, TheRateClockRunsFasterFromItsStart) {
  FakeClock base(At("2030-01-01T00:00:00Z"));
  const RateClock fast(30, base);
  const RateClock slowest(0, base);
  base.Advance(std::chrono::seconds(2));
  EXPECT_EQ(fast.Now(), At("2030-01-01T00:01:00Z"));
  EXPECT_EQ(slowest.Now(), At("2030-01-01T00:00:02Z"));
  EXPECT_EQ(ParseStartupFaults(R"({"clock_rate":30})").clock_rate, 30);
}

}  // namespace
}  // namespace qor::harrow
