// The public agent event route end to end: the real handler chain, the agent proxy and a
// local agent runtime (the keelhouse program's sandbox mode running the runtime stand-in),
// with receipts recorded in PostgreSQL.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/net/status.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/agentruntimeplane/postgres.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"
#include "services/keelhouse/internal/nativehost/agents.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;
namespace fs = std::filesystem;

// Used in every hook path and in the agents row. The runtime's default receipt names its delivery
// after the event id, so event "evt_0" is answered with delivery id "dlv_evt_0".
constexpr const char* kAgent = "agt_events";
// The same key goes into the local runtime bundle and into the runtime's environment as
// HARROW_TOKEN_KEY, so the two sides agree on it.
const std::string kAgentKey(32, 'k');

// One delivery as the runtime received it.
struct Delivered {
  std::string event_id;
  // Re-encoded from the forwarded event, so tests can compare it as one exact string, key order
  // included.
  std::string headers;  // the JSON object, compact
  // Decoded from the base64 that the ingress sends, so it compares byte for byte with what the
  // sender posted.
  std::string body;     // decoded
};

// Runs one agent in one fresh workspace on a local runtime, reaches it through the real proxy, and
// gives tests a direct control channel to script and inspect that runtime.
class AgentEventIngressTest : public CollabTest {
 protected:
  AgentEventIngressTest() {
    // A short deadline would end held deliveries before the test does. Far fewer request
    // workers than slots: held deliveries must not occupy them.
    request_timeout_ = 30s;
    worker_threads_ = 4;
  }

  // Order matters: the agent row must exist before its intent is read, the runtime must resolve
  // before the proxy is built over agents_, and the proxy must be handed to the server before any
  // request.
  void Configure(Server& server) override {
    CollabTest::Configure(server);
    // The process id keeps parallel test processes out of each other's runtime directories.
    root_ = fs::path(::testing::TempDir()) / ("event_ingress_" + std::to_string(::getpid()));
    runtimes_db_ = std::make_unique<agentruntimeplane::Postgres>(*pool_);
    runtimes_db_->WithLocalWorkspaceLifecycle();
    intents_ = std::make_unique<nativehost::RepositoryIntents>(*runtimes_db_);
    nativehost::AgentsOptions options = nativehost::testing::LocalRuntimeBundle(
        root_, kAgentKey, KEELHOUSE_BIN, HARROW_STANDIN_BIN, SKIFFMATE_BIN);
    options.Repository = intents_.get();
    // The runtime's environment is only PATH and the shared key.
    options.Environment =
        qor::config::Env::FromMap({{"PATH", "/usr/bin:/bin"}, {"HARROW_TOKEN_KEY", kAgentKey}});
    auto agents = nativehost::Agents::New(std::move(options));
    ASSERT_TRUE(agents) << agents.error().Message();
    agents_ = std::move(*agents);

    // The process id keeps workspace names distinct across concurrent runs against the same
    // database.
    ws_ = Workspace("ann", "events-" + std::to_string(::getpid()));
    // The installation runs a workspace's agents only while the workspace runs.
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "UPDATE workspace_runtimes SET desired_state = 'Running', "
                            "status = 'ready' WHERE workspace_id = $1",
                            {ws_}));
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO agents (id, workspace_id, name, status, "
                            "runtime_desired_state) VALUES ($1, $2, 'Events', 'ready', 'Running')",
                            {std::string(kAgent), ws_}));
    auto intent = runtimes_db_->GetIntent(Ctx(), ws_, kAgent);
    ASSERT_TRUE(intent) << intent.error().Message();
    // Applying the stored intent starts the runtime, but it becomes reachable only later, so
    // Resolve is polled for up to 20 seconds.
    auto applied = agents_->Apply(Ctx(), *intent);
    ASSERT_TRUE(applied) << applied.error().Message();
    ASSERT_TRUE(nativehost::testing::Eventually(
        [&] { return bool(agents_->Resolve(Ctx(), ws_, kAgent)); }, 20s));

    auto proxy = agentproxy::NewProxy(agents_.get(), qor::log::Logger(), {});
    ASSERT_TRUE(proxy) << proxy.error().Message();
    proxy_ = std::move(*proxy);
    server.WithAgentRuntimeProxy(*proxy_);
    // A separate client for the runtime's /_control endpoints, which tests call directly rather
    // than through the server.
    auto control = qor::net::Client::Create({});
    ASSERT_TRUE(control);
    control_ = std::move(*control);
  }

  void TearDown() override {
    CollabTest::TearDown();
    // The deliveries' threads use the proxy and the runtimes, which go first.
    server_->StopEventIngress();
    agents_.reset();
    // Removed only after the runtimes are released.
    fs::remove_all(root_);
  }

  // The workspace is a parameter so tests can pass an upper-case or non-UUID id in place of ws_.
  std::string HookPath(std::string_view ws, std::string_view event) {
    return qor::StrCat("/api/v1/hooks/workspaces/", ws, "/agents/", kAgent, "/events/", event);
  }
  Reply Deliver(std::string_view event, std::string body = "{}", Fields headers = {}) {
    return Do("POST", HookPath(ws_, event), std::move(body), std::move(headers));
  }

  // POST /_control/<path> at the agent's runtime: status and body.
  std::pair<int, std::string> Control(const std::string& path, std::string body = "{}") {
    // Resolved on each call, so the url and token are always current.
    auto target = agents_->Resolve(Ctx(), ws_, kAgent);
    EXPECT_TRUE(target) << target.error().Message();
    if (!target) return {0, ""};
    qor::net::ClientRequest req;
    // Only the request log is read with GET; every other control path is a POST carrying the body.
    req.method = path == "requests" ? "GET" : "POST";
    req.url = target->url + "/_control/" + path;
    req.headers = {{"X-Harrow-Token", target->token}, {"Content-Type", "application/json"}};
    if (req.method == "POST") req.body = std::move(body);
    auto r = control_->Do(Ctx(), req);
    EXPECT_TRUE(r) << r.error().Message();
    // A transport failure yields {0, ""}, so callers' comparisons fail instead of dereferencing a
    // missing reply.
    return r ? std::pair{r->status(), r->body} : std::pair{0, std::string()};
  }
  void Script(const std::string& replies) {
    ASSERT_EQ(Control("events", "{\"replies\":" + replies + "}").first, 204);
  }
  // Reads the runtime's request log and keeps only requests sent to the event receive path. A body
  // that does not decode shows up as "<bad>", so the comparison fails with a visible value.
  std::vector<Delivered> Deliveries() {
    std::vector<Delivered> out;
    auto all = qor::json::Parse(Control("requests").second);
    if (!all || !all->is_array()) return out;
    for (const qor::json::Value& r : all->elements()) {
      if (r.Find("target")->string_value() != "/api/qor/events/receive") continue;
      auto event = qor::json::Parse(r.Find("body")->string_value());
      EXPECT_TRUE(event && event->is_object());
      if (!event || !event->is_object()) continue;
      auto body = qor::crypto::Base64Decode(event->Find("body")->string_value(),
                                            qor::crypto::Base64Form::kStd);
      EXPECT_TRUE(body);
      out.push_back({event->Find("eventId")->string_value(),
                     qor::json::Encode(*event->Find("headers")), body ? *body : "<bad>"});
    }
    return out;
  }
  // Counts rows across all workspaces. Tests either compare differences or rely on the fixture
  // starting without receipts.
  int64_t Receipts() { return Count("SELECT count(*) FROM agent_webhook_receipts"); }

  // The refusal of the ingress itself.
  static void ExpectRefusal(const Reply& r, int status, std::string_view detail) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.Slug(), "event-ingress");
    EXPECT_EQ(r.Str("title"), qor::net::StatusText(status));
    EXPECT_EQ(r.Str("detail"), detail);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }

  fs::path root_;
  std::unique_ptr<agentruntimeplane::Postgres> runtimes_db_;
  std::unique_ptr<nativehost::RepositoryIntents> intents_;
  std::unique_ptr<nativehost::Agents> agents_;
  std::unique_ptr<agentproxy::Proxy> proxy_;
  std::unique_ptr<qor::net::Client> control_;
  std::string ws_;
};

TEST_F(AgentEventIngressTest, RuntimeAnswersAreRelayedOrRefused) {
  const std::string refused = "The event delivery could not be accepted.";
  const std::string long_id(129, 'd');
  struct Case {
    const char* name;
    std::string replies;  // empty: the runtime's default receipt
    int status;
    std::string want;  // the relayed body, or the refusal's detail
    const char* retry_after;
    // Receipt rows this delivery should add.
    int64_t recorded;
  };
  // A receipt with no delivery id is recorded nowhere. An empty challenge still counts, since only
  // its presence is tested. Both missing, an id over 128 bytes, or a non-JSON body give 502.
  // Statuses outside 200, 202, 400, 401, 404, 413 and 429, such as 403 and 201, become 503.
  const Case kCases[] = {
      {"default receipt", "", 202,
       "{\"delivery_id\":\"dlv_evt_0\",\"status\":\"accepted\"}\n", "", 1},
      {"challenge only, undeclared keys ignored",
       R"([{"status":200,"receipt":{"challenge":"abc","extra":[1]}}])", 200,
       "{\"challenge\":\"abc\"}\n", "", 0},
      {"empty challenge", R"([{"status":200,"receipt":{"challenge":""}}])", 200,
       "{\"challenge\":\"\"}\n", "", 0},
      {"202 with an empty object", R"([{"status":202,"receipt":{}}])", 502,
       "invalid event receipt", "", 0},
      {"delivery id of 129 bytes",
       R"([{"status":202,"receipt":{"delivery_id":")" + long_id + R"("}}])", 502,
       "invalid event receipt", "", 0},
      {"not JSON", R"([{"status":200,"body":"accepted"}])", 502, "invalid event receipt", "", 0},
      {"429", R"([{"status":429}])", 429, refused, "60", 0},
      {"401", R"([{"status":401}])", 401, refused, "", 0},
      {"403", R"([{"status":403}])", 503, "event ingress unavailable", "", 0},
      {"201", R"([{"status":201,"receipt":{"delivery_id":"dlv_201"}}])", 503,
       "event ingress unavailable", "", 0},
      {"500", R"([{"status":500}])", 503, "event ingress unavailable", "", 0},
  };
  // A fresh event id per case keeps default receipts distinct, so none is a duplicate of an
  // earlier one.
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.replies.empty()) Script(c.replies);
    const int64_t before = Receipts();
    Reply r = Deliver("evt_" + std::to_string(n++));
    // Every answer, relayed or refused, must be no-store.
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    if (c.status == 200 || c.status == 202) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.want);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    } else {
      ExpectRefusal(r, c.status, c.want);
    }
    // An empty value means no Retry-After; only the 429 case expects one.
    EXPECT_EQ(r.Header("Retry-After"), c.retry_after);
    EXPECT_EQ(Receipts() - before, c.recorded);
  }
}

TEST_F(AgentEventIngressTest, DeliveriesArriveWithTheirBodyAndListedHeaders) {
  // The UUID check accepts either case and the id is lowered, so the receipt is found below under
  // the lower-case ws_.
  const std::string upper = qor::text::ToUpperAscii(ws_);
  Reply r = Do("POST", HookPath(upper, "evt.upper"), "{\"a\":1}",
               {{"Content-Type", "application/json"},
                {"X-GitHub-Event", "push"},
                {"stripe-signature", "t=1,v1=abc"},
                {"X-Unlisted", "dropped"},
                {"Cookie", "session=secret"}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM agent_webhook_receipts WHERE workspace_id = $1 "
                  "AND event_id = 'evt.upper'",
                  {ws_}),
            1);
  // An empty body is accepted and arrives at the runtime as an empty string.
  EXPECT_EQ(Deliver("evt_empty", "").status, 202);

  // 524288 is 512 << 10, exactly the body limit. The pattern i*31+7 gives 7, 38, 69, … wrapping
  // through every byte value, so non-text bytes must survive the base64 round trip.
  std::string exact(524288, '\0');
  for (std::size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>(i * 31 + 7);
  EXPECT_EQ(Deliver("evt_exact", exact).status, 202);
  // One byte over is refused before forwarding, so only three deliveries reach the runtime.
  ExpectRefusal(Deliver("evt_over", exact + "x"), 413, "payload too large");

  const std::vector<Delivered> got = Deliveries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event_id, "evt.upper");
  // Keys come in the order of the ingress's header list, not the request's, with lower-case names.
  EXPECT_EQ(got[0].headers,
            R"({"x-github-event":"push","stripe-signature":"t=1,v1=abc","content-type":"application/json"})");
  EXPECT_EQ(got[0].body, "{\"a\":1}");
  EXPECT_EQ(got[1].event_id, "evt_empty");
  EXPECT_EQ(got[1].body, "");
  EXPECT_EQ(got[2].event_id, "evt_exact");
  EXPECT_TRUE(got[2].body == exact) << got[2].body.size();
}

TEST_F(AgentEventIngressTest, HeaderAndPathRefusals) {
  struct Case {
    const char* name;
    std::string path;
    Fields headers;
    int status;
    const char* detail;
  };
  // One name sent twice, or a value of 4097 bytes (one over the limit), gives 400. Malformed event
  // or workspace ids give 404 before any header is read.
  const Case kCases[] = {
      {"Stripe-Signature twice",
       HookPath(ws_, "evt_1"),
       {{"Stripe-Signature", "a"}, {"Stripe-Signature", "b"}},
       400,
       "invalid headers"},
      {"a listed value over 4096 bytes",
       HookPath(ws_, "evt_2"),
       {{"X-Slack-Signature", std::string(4097, 's')}},
       400,
       "invalid headers"},
      {"event id starting with _", HookPath(ws_, "_evt"), {}, 404, "not found"},
      {"event id of 129 characters", HookPath(ws_, std::string(129, 'e')), {}, 404, "not found"},
      {"workspace id that is no UUID", HookPath("not-a-uuid", "evt_3"), {}, 404, "not found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectRefusal(Do("POST", c.path, "{}", c.headers), c.status, c.detail);
  }
  // A listed value of exactly 4096 bytes passes.
  EXPECT_EQ(Deliver("evt_4", "{}", {{"X-Slack-Signature", std::string(4096, 's')}}).status, 202);
  // No refused delivery reached the runtime.
  EXPECT_EQ(Deliveries().size(), 1u);
}

TEST_F(AgentEventIngressTest, SixtyFourDeliveriesAtOnce) {
  // Equal to the ingress's slot count.
  constexpr int kSlots = 64;
  // The runtime holds the next 64 deliveries unanswered until released.
  Script(R"([{"hold":true,"count":64}])");
  std::vector<int> statuses(kSlots, 0);
  std::mutex mu;
  std::condition_variable answered_cv;
  int answered = 0;  // guarded by mu
  std::vector<std::thread> senders;
  const std::string address = listener_->address();
  for (int i = 0; i < kSlots; ++i) {
    senders.emplace_back([&, i] {
      // -1 records a transport failure, so it cannot pass as 202 below.
      int status = -1;
      if (auto client = qor::net::Client::Create({})) {
        qor::net::ClientRequest req;
        req.method = "POST";
        req.url = "http://" + address + HookPath(ws_, "evt_held_" + std::to_string(i));
        req.body = "{}";
        auto r = (*client)->Do(Ctx(), req);
        if (r) status = r->status();
      }
      std::lock_guard lock(mu);
      statuses[i] = status;
      ++answered;
      answered_cv.notify_all();
    });
  }
  // Every delivery reaches the runtime although the server has only four request workers.
  auto held = Control("events/held", "{\"count\":64,\"timeout_ms\":20000}");
  // Waits up to 20 seconds until all 64 are held, which needs every slot taken while only four
  // request workers exist.
  EXPECT_EQ(held.second, "{\"held\":64}");

  // The 65th finds every slot taken and never reaches the runtime.
  Reply busy = Deliver("evt_busy");
  ExpectRefusal(busy, 503, "busy");
  EXPECT_EQ(busy.Header("Retry-After"), "5");
  // Path checks come before the slots.
  ExpectRefusal(Deliver("_evt"), 404, "not found");
  // The rest of the API still answers at once.
  for (const char* path : {"/health/live", "/health/ready"}) {
    SCOPED_TRACE(path);
    qor::net::ClientRequest req;
    req.method = "GET";
    req.url = "http://" + address + path;
    // The timeout makes a stalled API fail the test rather than hang it.
    auto r = client_->Do(qor::Ctx::Background().WithTimeout(5s), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status(), 200);
  }

  // Once one delivery is answered, its place takes a new one.
  EXPECT_EQ(Control("events/release", "{\"count\":1}").second, "{\"released\":1}");
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(answered_cv.wait_for(lock, 20s, [&] { return answered >= 1; }));
  }
  EXPECT_EQ(Deliver("evt_after").status, 202);

  // The remaining 63 held deliveries.
  EXPECT_EQ(Control("events/release").second, "{\"released\":63}");
  for (std::thread& t : senders) t.join();
  for (int i = 0; i < kSlots; ++i) EXPECT_EQ(statuses[i], 202) << i;
  // 64 held deliveries plus evt_after; the busy and "_evt" requests never reached the runtime.
  EXPECT_EQ(Receipts(), kSlots + 1);
}

TEST_F(AgentEventIngressTest, RepeatedDeliveriesAreRecordedOnce) {
  Reply first = Deliver("evt_twice");
  // The runtime answers the repeat as a duplicate under the same delivery id, and neither a second
  // receipt nor a second collaboration event is stored.
  Reply second = Deliver("evt_twice");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, "{\"delivery_id\":\"dlv_evt_twice\",\"status\":\"accepted\"}\n");
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(second.body,
            "{\"delivery_id\":\"dlv_evt_twice\",\"status\":\"accepted\",\"duplicate\":true}\n");
  EXPECT_EQ(Receipts(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events WHERE workspace_id = $1 AND "
                  "event_type = 'agent.event.received'",
                  {ws_}),
            1);

  // The runtime names one delivery id for two events: the second cannot be recorded.
  Script(R"([{"receipt":{"delivery_id":"dlv_shared"},"count":2}])");
  EXPECT_EQ(Deliver("evt_a").status, 202);
  ExpectRefusal(Deliver("evt_b"), 503, "event receipt audit unavailable; retry the same delivery");
  EXPECT_EQ(Text("SELECT event_id FROM agent_webhook_receipts WHERE delivery_id = 'dlv_shared'"),
            "evt_a");
}

TEST_F(AgentEventIngressTest, UnreachableRuntime) {
  // A stopped workspace's agent runtime is no longer reached.
  auto stopped = pool_->Exec(Ctx(),
                             "UPDATE workspace_runtimes SET desired_state = 'Stopped', "
                             "status = 'stopped' WHERE workspace_id = $1",
                             {ws_});
  ASSERT_TRUE(stopped) << stopped.error().Message();
  // The call to the stopped runtime fails or is refused, and the ingress answers 503 without
  // recording anything.
  ExpectRefusal(Deliver("evt_stopped"), 503, "event ingress unavailable");
  EXPECT_EQ(Receipts(), 0);
}

}  // namespace
}  // namespace keelhouse::httpapi
