#include "tools/standins/harrow/harrow.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "libs/json/value.hpp"
#include "libs/net/test_util.hpp"
#include "libs/net/ws_client.hpp"

namespace qor::harrow {
namespace {

net::Request Req(std::string method, std::string path, std::string query = "") {
  net::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.raw_query = std::move(query);
  req.target = req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  req.headers.Add("X-Harrow-Token", "tok");
  return req;
}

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
  std::thread t([&] { held = deliver("e5"); });
  net::Request wait = Req("POST", "/_control/events/held");
  wait.body = R"({"count":1,"timeout_ms":10000})";
  EXPECT_EQ(standin.Serve(wait).body, R"({"held":1})");
  net::Request release = Req("POST", "/_control/events/release");
  EXPECT_EQ(standin.Serve(release).body, R"({"released":1})");
  t.join();
  EXPECT_EQ(held.status, 202);

  // A counted release frees the deliveries held longest, the rest stay held.
  script.body = R"({"replies":[{"hold":true,"count":2}]})";
  ASSERT_EQ(standin.Serve(script).status, 204);
  net::Response first;
  net::Response second;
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
  wait.body = R"({"count":1,"timeout_ms":0})";
  EXPECT_EQ(standin.Serve(wait).body, R"({"held":1})");
  release.body.clear();
  EXPECT_EQ(standin.Serve(release).body, R"({"released":1})");
  t2.join();
  EXPECT_EQ(second.status, 202);

  net::Request requests = Req("GET", "/_control/requests");
  auto recorded = json::Parse(standin.Serve(requests).body);
  ASSERT_TRUE(recorded && recorded->is_array());
  EXPECT_EQ(recorded->elements().size(), 9u);
}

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
  ASSERT_EQ(seen->elements().size(), 3u);
  EXPECT_EQ(seen->elements()[0].Find("target")->string_value(), "/api/qor/session-ancestry");
}

}  // namespace
}  // namespace qor::harrow
