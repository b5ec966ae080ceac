// The shared-computer routes end to end: the Server on loopback with its computer relay, hosts
// as real WebSocket clients, keelhouse's computer introspection as a recording stand-in, and
// the media server's stand-in receiving the participant removals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "libs/net/server.hpp"
#include "libs/net/websocket.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/tidewire/internal/capability_introspection/capability_introspection.hpp"
#include "services/tidewire/internal/grants/control.hpp"
#include "services/tidewire/internal/grants/grants.hpp"
#include "services/tidewire/internal/server/server_testing.hpp"
#include "tools/standins/qor-rtc/rtc.hpp"

namespace tidewire::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using qor::json::Value;

// Bounds every wait in this file so that a relay that never acts fails the test after ten seconds
// instead of hanging it. Tick, WaitFor, Host::Next, Host::Ended and the load test's ready wait all
// use it.
constexpr qor::Nanos kWait = 10s;  // bound of every wait for something that must happen
// Handed to the introspection client built in the ComputersTest constructor. Keelhouse::Answer
// never reads it, so its value has no effect on any answer.
const std::string kIntrospectionToken = "keelhouse-introspection-token-0123456789";

// Watchers tick only when the test says so; Tick returns once every watcher has handled it
// (is waiting again, or has ended).
class ManualTicks final : public computer_relay::videoTicks {
 public:
  // Every pacer shares this object's State, so one Tick reaches all of them. A pacer registers
  // itself when constructed, so Tick also waits for watchers that have not yet asked for their
  // first tick.
  std::unique_ptr<computer_relay::videoPacer> pacer() const override {
    return std::make_unique<Pacer>(state_);
  }
  // Bumps the tick count, then waits until every live pacer has consumed that tick and blocked in
  // next again. Example: count goes from 0 to 1, a pacer with seen 0 wakes and sets seen to 1, its
  // watcher works and calls next again, and Tick returns true. Destroyed pacers leave the map, so
  // an ended watcher never holds Tick up. With no pacers, the predicate holds at once.
  bool Tick() const {
    std::unique_lock lock(state_->mu);
    ++state_->count;
    state_->cv.notify_all();
    // wait_for returns the predicate's final value, so a watcher that never comes back to wait
    // makes Tick return false after kWait rather than block.
    return state_->cv.wait_for(lock, kWait, [&] {
      for (const auto& [pacer, w] : state_->pacers) {
        if (!w.waiting || w.seen != state_->count) return false;
      }
      return true;
    });
  }

 private:
  // waiting is true only while the pacer is blocked inside next. seen counts the ticks that pacer
  // has consumed.
  struct Watch {
    bool waiting = false;
    std::uint64_t seen = 0;
  };
  struct State {
    std::mutex mu;
    // This is condition_variable_any because next waits with a stop_token, and only that class has
    // the wait overload taking one.
    std::condition_variable_any cv;
    std::uint64_t count = 0;                // ticks so far
    // Keyed by pacer address. An entry exists from the pacer's constructor to its destructor.
    std::map<const void*, Watch> pacers;    // alive
  };
  class Pacer final : public computer_relay::videoPacer {
   public:
    explicit Pacer(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mu);
      // Starts seen at the current count so that earlier ticks are not owed to a new pacer.
      // Example: a pacer created at count 3 first returns from next when count reaches 4.
      state_->pacers[this] = Watch{false, state_->count};
    }
    ~Pacer() override {
      std::lock_guard lock(state_->mu);
      state_->pacers.erase(this);
      state_->cv.notify_all();
    }
    // Returns true once per tick and false when the watcher is asked to stop. seen rises by
    // exactly one per call, so ticks that pass while the watcher is busy are handed out one per
    // call until seen equals count.
    bool next(std::stop_token stop) override {
      std::unique_lock lock(state_->mu);
      Watch& w = state_->pacers[this];
      w.waiting = true;
      // Wakes a Tick that is waiting for this pacer to be blocked again.
      state_->cv.notify_all();
      // Returns when a tick newer than seen exists or stop is requested. Either way, the lock is
      // held again afterwards.
      state_->cv.wait(lock, stop, [&] { return state_->count > w.seen; });
      w.waiting = false;
      w.seen = w.seen + 1;
      return !stop.stop_requested();
    }

   private:
    // Shared so the State outlives ManualTicks for as long as any pacer is alive.
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Claims returned for an accepted ticket. The defaults describe a host of comp1 in ws1 for user-1
// at generation 1. Tests change one field through designated initializers to build a ticket that
// mismatches in exactly that claim.
struct Ticket {
  std::string workspace = "ws1";
  std::string computer = "comp1";
  std::string user = "user-1";
  std::int64_t generation = 1;
  std::string kind = "host";
};

// keelhouse's computer introspection: answers each ticket it knows as active with its
// claims, refuses every other, and records each (action, ticket) it was asked.
class Keelhouse {
 public:
  // The handler runs on the HTTP server's threads, which is why tickets_ is guarded by mu_.
  Keelhouse() {
    http_.SetHandler([this](const qor::testkit::StandinRequest& req) { return Answer(req); });
    EXPECT_TRUE(http_.Start());
  }
  // A later Accept of the same ticket replaces its claims.
  void Accept(const std::string& ticket, Ticket claims) {
    std::lock_guard lock(mu_);
    tickets_[ticket] = std::move(claims);
  }
  // From the next introspection onward the ticket is answered 401 with active false. Tests call
  // this mid-flow to revoke a host or operator.
  void Refuse(const std::string& ticket) {
    std::lock_guard lock(mu_);
    tickets_.erase(ticket);
  }
  // One recorded introspection call. The defaulted equality serves EXPECT_EQ and WaitFor. The
  // tests expect the admission check to appear with an empty action.
  struct Asked {
    std::string action;
    std::string ticket;
    friend bool operator==(const Asked&, const Asked&) = default;
  };
  // Rebuilt on each call from every recorded request, in arrival order. Bodies that do not parse
  // as JSON are skipped.
  std::vector<Asked> Actions() const {
    std::vector<Asked> out;
    for (const auto& r : http_.requests()) {
      auto body = qor::json::Parse(r.body);
      if (!body) continue;
      out.push_back({body->Find("action")->string_value(), body->Find("token")->string_value()});
    }
    return out;
  }
  // Waits until the action was asked with the ticket.
  bool WaitFor(const Asked& asked) const {
    // Rather than polling, each round sleeps until at least one request beyond those already seen
    // has arrived, then rechecks. The loop ends at the deadline or when no new request comes.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (std::size_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      const auto got = Actions();
      for (const Asked& a : got) {
        if (a == asked) return true;
      }
      if (!http_.WaitForRequests(got.size() + 1, deadline - std::chrono::steady_clock::now())) {
        break;
      }
    }
    // One last check after the loop catches a request recorded just as the deadline passed.
    for (const Asked& a : Actions()) {
      if (a == asked) return true;
    }
    return false;
  }
  std::string origin() const { return http_.base_url(); }

 private:
  // Three outcomes: 404 with "{}" for any other path or a body without a token, 401 with active
  // false for an unknown ticket, and 200 with the ticket's claims. The expiry claim is a fixed
  // constant.
  qor::testkit::StandinReply Answer(const qor::testkit::StandinRequest& req) {
    auto body = qor::json::Parse(req.body);
    if (req.target != "/internal/v1/computers/introspect" || !body || !body->Find("token")) {
      return qor::testkit::StandinReply::Text(404, "{}");
    }
    std::optional<Ticket> t;
    {
      // The ticket is copied out under the lock, and the reply is built after the lock is
      // released.
      std::lock_guard lock(mu_);
      if (auto it = tickets_.find(body->Find("token")->string_value()); it != tickets_.end()) {
        t = it->second;
      }
    }
    if (!t) return qor::testkit::StandinReply::Text(401, R"({"active":false})");
    // The claim values are pasted in without JSON escaping, so tickets must hold plain identifier
    // text.
    return qor::testkit::StandinReply::Text(
        200, R"({"active":true,"claims":{"workspaceId":")" + t->workspace +
                 R"(","computerId":")" + t->computer + R"(","userId":")" + t->user +
                 R"(","generation":)" + std::to_string(t->generation) + R"(,"kind":")" +
                 t->kind + R"(","expires":1900000000}})");
  }

  qor::testkit::StandinHttp http_;
  mutable std::mutex mu_;
  std::map<std::string, Ticket> tickets_;  // guarded by mu_
};

// The media server's stand-in, in process, on loopback.
class Media {
 public:
  // The media server listens on loopback with port 0, so the OS picks a free port. Its key and
  // secret match those the ComputersTest constructor gives the media control client.
  Media() : rtc_(qor::rtc::Config{.bind_addresses = {"127.0.0.1"}, .port = 0,
                                  .keys = {{kLiveKitKey, kLiveKitSecret}}},
                 qor::DefaultClock()) {
    // Every HTTP request is passed to the media server's Serve, which records it for Removed.
    auto listening = qor::net::Server::Listen(
        qor::net::ServerOptions{}, [this](qor::net::Request& req) { return rtc_.Serve(req); });
    EXPECT_TRUE(listening);
    http_ = std::move(*listening);
    http_->Start();
  }
  // Shuts down within two seconds and ignores the result.
  ~Media() { (void)http_->Shutdown(2s); }
  std::string origin() const { return "http://" + http_->address(); }
  // The participants removed so far, as "room identity".
  std::vector<std::string> Removed() const {
    std::vector<std::string> out;
    for (const auto& r : rtc_.served()) {
      if (r.path != "/twirp/livekit.RoomService/RemoveParticipant") continue;
      // value() assumes each RemoveParticipant body is valid JSON.
      auto body = qor::json::Parse(r.body).value();
      out.push_back(body.Find("room")->string_value() + " " +
                    body.Find("identity")->string_value());
    }
    return out;
  }

 private:
  qor::rtc::Rtc rtc_;
  std::unique_ptr<qor::net::Server> http_;
};

// One computer host: a real WebSocket client of the host socket.
struct Host {
  // Null when Connect or the load test's dial failed to open a socket.
  std::shared_ptr<qor::net::WebSocket> ws;

  // The next frame, or nullopt once the socket has ended (or nothing came in time).
  std::optional<Value> Next(qor::Nanos wait = kWait) {
    auto m = ws->Receive(wait);
    if (!m) return std::nullopt;
    auto v = qor::json::Parse(m->data);
    EXPECT_TRUE(v) << m->data;
    EXPECT_TRUE(m->data.ends_with("}\n")) << m->data;
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  // The next frame's type, "" once the socket ended.
  std::string NextType(Value* frame = nullptr) {
    auto v = Next();
    if (!v) return "";
    if (frame != nullptr) *frame = *v;
    return v->Find("type")->string_value();
  }
  void Send(const std::string& json) { EXPECT_TRUE(ws->SendAndWait(json)); }
  // result_member is raw text placed after the id. It either starts with a comma or is empty, to
  // send no result at all. Example: Answer("x", R"(,"result":1)") sends
  // {"type":"result","id":"x","result":1}.
  void Answer(const std::string& id, const std::string& result_member) {
    Send(R"({"type":"result","id":")" + id + "\"" + result_member + "}");
  }
  // True once the close arrives within kWait.
  bool Ended() { return ws->WaitClosed(kWait).has_value(); }
};

// Uses the same raw-member convention as Host::Answer. Example: Invoke("op-1", "shell") gives
// {"token":"op-1","tool":"shell"}.
std::string Invoke(const std::string& token, const std::string& tool,
                   const std::string& args_member = "") {
  return R"({"token":")" + token + R"(","tool":")" + tool + "\"" + args_member + "}";
}

// Gives "" for a missing member or one that is not a string, so tests can compare without checking
// first.
std::string Str(const Value& v, std::string_view name) {
  const Value* m = v.Find(name);
  return m != nullptr && m->is_string() ? m->string_value() : "";
}

// The fixture runs a real Server on loopback. Each test calls Start once, then drives hosts over
// WebSockets and posts to the internal routes.
class ComputersTest : public ::testing::Test {
 protected:
  ComputersTest() {
    // host-1, host-1b and host-2 all carry the default host claims for comp1. Each op- ticket is
    // an operator ticket that differs from op-1 in a single claim.
    keelhouse_.Accept("host-1", Ticket{});
    keelhouse_.Accept("host-1b", Ticket{});
    keelhouse_.Accept("host-2", Ticket{});
    keelhouse_.Accept("op-1", Ticket{.kind = "operator"});
    keelhouse_.Accept("op-other-user", Ticket{.user = "user-2", .kind = "operator"});
    keelhouse_.Accept("op-other-computer", Ticket{.computer = "comp2", .kind = "operator"});
    keelhouse_.Accept("op-other-generation", Ticket{.generation = 2, .kind = "operator"});
    introspector_ = capability_introspection::NewHTTPClientCapabilityIntrospector(
                        keelhouse_.origin(), kIntrospectionToken)
                        .value();
    control_ = grants::NewHTTPLiveKitControl(media_.origin(), kLiveKitKey, kLiveKitSecret).value();
  }
  // Runs before the members are destroyed. Shutting the relay down first means its sockets are
  // released while the Loopback listener still exists.
  ~ComputersTest() override {
    // The relay lets go of its sockets before the listener that accepted them goes.
    if (server_ != nullptr && server_->computers() != nullptr) server_->computers()->shutdown();
    http_.reset();
  }

  // ticks is always pointed at ticks_, so video watchers only advance when a test calls Tick.
  // ASSERT_TRUE returns early from this void function, leaving server_ null.
  void Start(computer_relay::computerTimings timings = {}) {
    timings.ticks = &ticks_;
    ServerOptions options = Options(authorizer_, store_, replay_, bus_, unused_media_, documents_,
                                    clock_);
    // The media control and introspection clients go to the relay as raw pointers. They are owned
    // by control_ and introspector_, which are declared before server_ and so outlive it.
    options.media_control = control_.get();
    options.client_capabilities = introspector_.get();
    options.computer_timings = timings;
    auto built = NewServer(std::move(options));
    ASSERT_TRUE(built) << built.error().Message();
    server_ = std::move(*built);
    http_ = std::make_unique<Loopback>(*server_, 160);
  }

  // On a refused upgrade, the error is returned and response, if given, is filled in. The Origin
  // header is sent only when origin is non-empty. query is appended to the socket path verbatim.
  qor::Result<std::shared_ptr<qor::net::WebSocket>> Dial(
      std::vector<std::string> subprotocols, std::string_view query = "",
      qor::net::WsHandshakeResponse* response = nullptr, std::string origin = "") {
    qor::net::WsConnectOptions options;
    options.subprotocols = std::move(subprotocols);
    if (!origin.empty()) options.headers.Add("Origin", origin);
    options.session.read_limit = 1 << 20;
    return ws_.Connect(qor::Ctx::Background(),
                       "ws://" + http_->address() + "/v1/computers/host/ws" + std::string(query),
                       options, response);
  }
  // A host that connected with the ticket and got "ready".
  Host Connect(const std::string& ticket) {
    // The ticket travels as a subprotocol named "computer-token." followed by the ticket, next to
    // the "computers.v2" protocol. On failure, a Host with a null socket is returned after the
    // EXPECT fails.
    auto ws = Dial({"computers.v2", "computer-token." + ticket});
    EXPECT_TRUE(ws) << ws.error().Message();
    if (!ws) return Host{};
    Host host{*ws};
    EXPECT_EQ(host.NextType(), "ready");
    return host;
  }
  std::future<Reply> PostAsync(std::string target, std::string body) {
    // Target and body are moved into the task because it runs on another thread. Tests need the
    // POST blocked in the background while they answer as the host.
    return std::async(std::launch::async, [this, target = std::move(target),
                                           body = std::move(body)] {
      return http_->Post(target, body);
    });
  }
  Reply Remote(const std::string& body) { return http_->Post("/internal/v1/computers/remote", body); }
  Reply Gate(const std::string& token) {
    return http_->Post("/internal/v1/media/authorize", R"({"token":")" + token + R"("})");
  }
  // Starts a session, the host answering ok; the reply's members.
  Value StartVideo(Host& host, const std::string& token = "op-1") {
    // The relay blocks the POST until the host answers stream_start, so the request runs in the
    // background while the host replies with ok.
    auto reply = PostAsync("/internal/v1/computers/remote",
                           R"({"token":")" + token + R"(","monitorId":"mon-1"})");
    Value start;
    EXPECT_EQ(host.NextType(&start), "stream_start");
    host.Answer(Str(start, "id"), R"(,"result":{"ok":true})");
    Reply r = reply.get();
    EXPECT_EQ(r.status, 200) << r.body;
    return qor::json::Parse(r.body).value_or(Value());
  }

  // Declared before server_ so that ticks_, clock_ and the fakes outlive the server, since members
  // are destroyed in reverse order. The clock is fake, and tests Advance or Set it to move leases
  // and token times.
  qor::FakeClock clock_{kStart};
  ManualTicks ticks_;
  Keelhouse keelhouse_;
  Media media_;
  FakeAuthorizer authorizer_;
  FakeStore store_;
  FakeReplay replay_;
  FakeBus bus_;
  FakeMedia unused_media_;
  FakeDocuments documents_;
  std::unique_ptr<capability_introspection::HTTPClientCapabilityIntrospector> introspector_;
  std::unique_ptr<grants::HTTPLiveKitControl> control_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Loopback> http_;
  qor::net::WsClient ws_;
};

TEST_F(ComputersTest, HostAdmission) {
  Start();
  struct Case {
    const char* name;
    std::vector<std::string> subprotocols;
    std::string query;
    int status;
    std::string body;
    std::string origin = "";
  };
  // Every refused ticket, wrong kind or unknown ticket gets this same body, so a refusal does not
  // tell which check failed.
  const std::string unavailable = ProblemBody(403, "forbidden", "Computer host unavailable");
  const Case cases[] = {
      {"query", {"computers.v2", "computer-token.host-1"}, "?token=host-1", 400,
       ProblemBody(400, "invalid_request", "Unexpected query")},
      {"operator ticket", {"computers.v2", "computer-token.op-1"}, "", 403, unavailable},
      {"no ticket", {"computers.v2"}, "", 403, unavailable},
      {"refused ticket", {"computers.v2", "computer-token.nope"}, "", 403, unavailable},
      {"later ticket wins", {"computers.v2", "computer-token.host-1", "computer-token.nope"}, "",
       403, unavailable},
      {"origin not allowed", {"computers.v2", "computer-token.host-1"}, "", 403, "",
       "https://elsewhere.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::net::WsHandshakeResponse response;
    // Each case must fail the upgrade. The origin case checks only the status, because its body is
    // empty.
    auto ws = Dial(c.subprotocols, c.query, &response, c.origin);
    ASSERT_FALSE(ws);
    EXPECT_EQ(response.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
  }


  // The later of two tickets is used; "heartbeat" is asked before "ready" is written.
  auto ws = Dial({"computers.v2", "computer-token.nope", "computer-token.host-1"});
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ((*ws)->subprotocol(), "computers.v2");
  Host host{*ws};
  Value ready;
  ASSERT_EQ(host.NextType(&ready), "ready");
  EXPECT_EQ(qor::json::Encode(ready), R"({"type":"ready","protocol":"client-capabilities/2"})");
  // The last two recorded calls both used host-1: first the admission check, with an empty action,
  // then a heartbeat. All of this came before "ready" was read.
  const auto asked = keelhouse_.Actions();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[asked.size() - 2], (Keelhouse::Asked{"", "host-1"}));
  EXPECT_EQ(asked.back(), (Keelhouse::Asked{"heartbeat", "host-1"}));

  // An allowed origin passes.
  auto allowed = Dial({"computers.v2", "computer-token.host-1"}, "", nullptr, "qor-app://renderer");
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_EQ(Host{*allowed}.NextType(), "ready");
}

TEST_F(ComputersTest, HostFrames) {
  Start();
  Host host = Connect("host-1");
  // A result nobody waits for is ignored; a heartbeat is inspected and answered.
  host.Answer("computer_call_unknown", R"(,"result":1)");
  // A heartbeat may carry another ticket for the same computer, and members the host sends beyond
  // these are tolerated. host-1b then becomes the socket's latest ticket.
  host.Send(R"({"type":"heartbeat","token":"host-1b","extra":[1,2]})");
  EXPECT_EQ(host.NextType(), "heartbeat");
  // WaitFor is used instead of a single read of Actions because the test does not rely on the
  // introspection being recorded before the heartbeat frame is read.
  EXPECT_TRUE(keelhouse_.WaitFor({"heartbeat", "host-1b"}));

  // A message that is not a frame closes with 1007.
  host.Send(R"({"type":7})");
  EXPECT_EQ(host.NextType(), "");
  ASSERT_TRUE(host.Ended());
  EXPECT_EQ(host.ws->close_info()->code, qor::net::kWsInvalidPayload);
  EXPECT_EQ(host.ws->close_info()->reason, "failed to unmarshal JSON");
  // The closing "disconnect" names the latest accepted ticket.
  EXPECT_TRUE(keelhouse_.WaitFor({"disconnect", "host-1b"}));
}

// Each ticket differs from the connected host's claims in exactly one respect (user, computer,
// generation or kind) or is unknown. Each of them ends the socket.
TEST_F(ComputersTest, HeartbeatOfAnotherComputerEndsTheSocket) {
  Start();
  keelhouse_.Accept("host-user-2", Ticket{.user = "user-2"});
  keelhouse_.Accept("host-comp-2", Ticket{.computer = "comp2"});
  keelhouse_.Accept("host-gen-2", Ticket{.generation = 2});
  keelhouse_.Accept("op-as-host", Ticket{.kind = "operator"});
  for (const char* ticket : {"host-user-2", "host-comp-2", "host-gen-2", "op-as-host", "nope"}) {
    SCOPED_TRACE(ticket);
    // Introspections are counted before this round so that the later comparison sees only this
    // round's calls.
    const std::size_t before = keelhouse_.Actions().size();
    Host host = Connect("host-1");
    host.Send(R"({"type":"heartbeat","token":"host-1b"})");
    ASSERT_EQ(host.NextType(), "heartbeat");
    host.Send(std::string(R"({"type":"heartbeat","token":")") + ticket + R"("})");
    EXPECT_EQ(host.NextType(), "");
    ASSERT_TRUE(host.Ended());
    ASSERT_TRUE(keelhouse_.WaitFor({"disconnect", "host-1b"}));
    auto asked = keelhouse_.Actions();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    // The disconnect names host-1b, the last accepted ticket. The mismatched ticket never became
    // the socket's latest.
    const std::vector<Keelhouse::Asked> want = {{"", "host-1"},
                                                {"heartbeat", "host-1"},
                                                {"heartbeat", "host-1b"},
                                                {"heartbeat", ticket},
                                                {"disconnect", "host-1b"}};
    EXPECT_EQ(asked, want);
  }
}

TEST_F(ComputersTest, SilentHostLosesItsSocket) {
  // The silence limit is cut to 300 ms. The host sends nothing after connecting, so the relay
  // closes it.
  Start({.host_silence = 300ms});
  Host host = Connect("host-1");
  EXPECT_EQ(host.NextType(), "");
  EXPECT_TRUE(host.Ended());
  EXPECT_TRUE(keelhouse_.WaitFor({"disconnect", "host-1"}));
  // With no host left, an invocation is refused at once as disconnected.
  EXPECT_EQ(http_->Post("/internal/v1/computers/invoke", Invoke("op-1", "shell")).body,
            ProblemBody(409, "computer_disconnected", "Computer disconnected"));
}

TEST_F(ComputersTest, NewestHostSocketWins) {
  Start();
  Host first = Connect("host-1");
  // The call is in flight on the first socket when the second host connects.
  auto pending = PostAsync("/internal/v1/computers/invoke", Invoke("op-1", "shell"));
  ASSERT_EQ(first.NextType(), "call");
  Host second = Connect("host-2");
  EXPECT_TRUE(first.Ended());
  // The call had already reached the host, so it gets the "uncertain" detail instead of the plain
  // "Computer disconnected".
  EXPECT_EQ(pending.get().body,
            ProblemBody(409, "computer_disconnected", "Operation outcome is uncertain"));

  // The second socket serves the computer now.
  auto call = PostAsync("/internal/v1/computers/invoke", Invoke("op-1", "shell"));
  Value frame;
  ASSERT_EQ(second.NextType(&frame), "call");
  second.Answer(Str(frame, "id"), R"(,"result":{"ok":true})");
  EXPECT_EQ(call.get().body, "{\"ok\":true}\n");

  second.ws->Close(qor::net::kWsNormalClosure, "bye");
  ASSERT_TRUE(second.Ended());
  ASSERT_TRUE(keelhouse_.WaitFor({"disconnect", "host-2"}));
  // Replacing a socket reports no disconnect for the ticket of the socket it replaced.
  for (const auto& a : keelhouse_.Actions()) {
    EXPECT_NE(a, (Keelhouse::Asked{"disconnect", "host-1"}));
  }
}

TEST_F(ComputersTest, InvokeRefusals) {
  Start();
  Host host = Connect("host-1");
  // A host ticket registered for use on the operator route.
  keelhouse_.Accept("host-as-operator", Ticket{});
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::string disconnected =
      ProblemBody(409, "computer_disconnected", "Computer disconnected");
  // The first case gives 403, not 400, so the ticket is judged before the tool name. A missing
  // host and a generation mismatch both come out as disconnected.
  const Case cases[] = {
      {"refused ticket with an unknown tool", Invoke("nope", "format_disk"),
       ProblemBody(403, "forbidden", "Computer access revoked")},
      {"host ticket", Invoke("host-as-operator", "shell"),
       ProblemBody(403, "forbidden", "Computer access revoked")},
      {"unknown tool", Invoke("op-1", "format_disk"),
       ProblemBody(400, "invalid_tool", "Unknown computer tool")},
      {"no host for the computer", Invoke("op-other-computer", "shell"), disconnected},
      {"another generation", Invoke("op-other-generation", "read_file"), disconnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_->Post("/internal/v1/computers/invoke", c.body).body, c.want);
  }
  EXPECT_EQ(http_->Send("POST", "/internal/v1/computers/invoke", Invoke("op-1", "shell"),
                        std::nullopt)
                .status,
            401);

  // The host's latest ticket no longer inspects: the call is refused and the socket closed.
  keelhouse_.Refuse("host-1");
  // Refusing host-1 makes the relay recheck the host's ticket and close the socket. The call is
  // answered as disconnected.
  EXPECT_EQ(http_->Post("/internal/v1/computers/invoke", Invoke("op-1", "shell")).body,
            disconnected);
  EXPECT_TRUE(host.Ended());
}

TEST_F(ComputersTest, InvokeResults) {
  Start();
  Host host = Connect("host-1");
  struct Case {
    const char* name;
    std::string args_member;
    std::string want_args;
    std::string result_member;
    int status;
    std::string body;
  };
  // Missing args reach the host as null. Sent args are re-encoded compactly, so the whitespace in
  // the request is gone. A result member of null is returned as the body "null\n". A result frame
  // with no result member gives 502.
  const Case cases[] = {
      {"args absent reach the host as null", "", "null", R"(,"result":{"ok":true,"value":"x"})",
       200, "{\"ok\":true,\"value\":\"x\"}\n"},
      {"args as sent", R"(,"args":{"path":"/tmp/a" , "n":[1,2]})",
       R"({"path":"/tmp/a","n":[1,2]})", R"(,"result":null)", 200, "null\n"},
      {"no result member", R"(,"args":null)", "null", "", 502,
       ProblemBody(502, "invalid_result", "Invalid computer response")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = PostAsync("/internal/v1/computers/invoke", Invoke("op-1", "shell", c.args_member));
    Value call;
    ASSERT_EQ(host.NextType(&call), "call");
    const std::string id = Str(call, "id");
    EXPECT_TRUE(id.starts_with("computer_call_"));
    // The prefix "computer_call_" is 14 characters, so the id is 38 in total.
    EXPECT_EQ(id.size(), std::string("computer_call_").size() + 24);
    EXPECT_EQ(qor::json::Encode(call),
              R"({"type":"call","id":")" + id +
                  R"(","actorUserId":"user-1","workspaceId":"ws1","computerId":"comp1",)"
                  R"("generation":1,"tool":"shell","args":)" +
                  c.want_args + "}");
    host.Answer(id, c.result_member);
    Reply r = reply.get();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// 64 calls are held pending on one socket, the most the relay allows. The 65th is refused with 429
// without waiting.
TEST_F(ComputersTest, SixtyFifthInvocationIsBusy) {
  Start();
  Host host = Connect("host-1");
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 64; ++i) {
    replies.push_back(PostAsync("/internal/v1/computers/invoke", Invoke("op-1", "computer")));
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    Value call;
    ASSERT_EQ(host.NextType(&call), "call");
    ids.push_back(Str(call, "id"));
  }
  EXPECT_EQ(server_->computers()->pendingRequests(), 64u);
  EXPECT_EQ(http_->Post("/internal/v1/computers/invoke", Invoke("op-1", "computer")).body,
            ProblemBody(429, "computer_busy", "Computer busy"));
  // Each result is its own call id, so 64 distinct reply bodies show that every caller received
  // its own answer.
  for (const std::string& id : ids) host.Answer(id, R"(,"result":")" + id + "\"");
  std::set<std::string> answered;
  for (auto& f : replies) {
    Reply r = f.get();
    EXPECT_EQ(r.status, 200);
    answered.insert(r.body);
  }
  EXPECT_EQ(answered.size(), 64u);
  EXPECT_EQ(server_->computers()->pendingRequests(), 0u);
}

TEST_F(ComputersTest, InvocationDeadlineAndCallerGone) {
  // The invocation deadline is cut to 300 ms. When it passes, the host is sent "cancel" for that
  // call and the caller gets 504.
  Start({.invoke = 300ms});
  Host host = Connect("host-1");
  auto reply = PostAsync("/internal/v1/computers/invoke", Invoke("op-1", "shell"));
  Value call, cancel;
  ASSERT_EQ(host.NextType(&call), "call");
  ASSERT_EQ(host.NextType(&cancel), "cancel");
  EXPECT_EQ(qor::json::Encode(cancel), R"({"type":"cancel","id":")" + Str(call, "id") + "\"}");
  EXPECT_EQ(reply.get().body,
            ProblemBody(504, "computer_timeout", "Operation outcome is uncertain"));
  // The late result finds nothing pending.
  host.Answer(Str(call, "id"), R"(,"result":1)");

  // A caller that goes away: the host gets "cancel" and the caller nothing.
  auto client = qor::net::Client::Create({}).value();
  auto [ctx, cancel_request] = qor::Ctx::Background().WithCancel();
  auto gone = std::async(std::launch::async, [&, ctx = ctx] {
    qor::net::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + http_->address() + "/internal/v1/computers/invoke";
    // This request does not go through Loopback, so it sets the Authorization header itself, with
    // kInternalToken as the bearer token.
    req.headers = {{"Authorization", "Bearer " + kInternalToken}};
    req.body = Invoke("op-1", "write_file");
    return client->Do(ctx, req);
  });
  ASSERT_EQ(host.NextType(&call), "call");
  // Cancels only after the host has received the call, so the relay already holds it pending.
  cancel_request();
  EXPECT_FALSE(gone.get());
  ASSERT_EQ(host.NextType(&cancel), "cancel");
  EXPECT_EQ(Str(cancel, "id"), Str(call, "id"));
}

// The operator's ticket is checked again after the host answers, so a revocation in between turns
// a successful result into 403.
TEST_F(ComputersTest, OperatorRevokedAfterTheResult) {
  Start();
  Host host = Connect("host-1");
  keelhouse_.Accept("op-short", Ticket{.kind = "operator"});
  auto reply = PostAsync("/internal/v1/computers/invoke", Invoke("op-short", "shell"));
  Value call;
  ASSERT_EQ(host.NextType(&call), "call");
  keelhouse_.Refuse("op-short");
  host.Answer(Str(call, "id"), R"(,"result":{"ok":true})");
  EXPECT_EQ(reply.get().body, ProblemBody(403, "forbidden", "Computer access revoked"));
}

// The EXPECT fails when the signature does not verify. The claims are returned either way.
grants::VoiceClaims Claims(const grants::VoiceGrantIssuer& issuer, const std::string& token) {
  grants::VoiceClaims c;
  EXPECT_TRUE(issuer.signer().Verify(token, c));
  return c;
}

// issuer_ uses the same key and secret as the server, so it can verify the tokens the server
// issues and re-sign altered claims for MediaGate.
class VideoTest : public ComputersTest {
 protected:
  grants::VoiceGrantIssuer issuer_ =
      grants::NewVoiceGrantIssuer(kLiveKitKey, kLiveKitSecret, kLiveKitPublicURL, 120s, clock_)
          .value();
  // stop set to true ends the session. The same request without stop is a renewal.
  std::string Stop(const std::string& id, const std::string& token = "op-1") {
    return Remote(R"({"token":")" + token + R"(","remoteId":")" + id + R"(","stop":true})").body;
  }
  std::string Renew(const std::string& id, const std::string& token = "op-1") {
    return Remote(R"({"token":")" + token + R"(","remoteId":")" + id + R"("})").body;
  }
};

// Every JSON reply body ends with a newline.
const std::string kOk = "{\"ok\":true}\n";
const std::string kActive = "{\"active\":true}\n";

TEST_F(VideoTest, StartSendsTheHostItsTokenAndAnswersTheViewers) {
  Start();
  Host host = Connect("host-1");
  // The monitor id is sent with surrounding spaces and reaches the host unchanged. A monitor made
  // only of spaces is refused (see StartRefusals).
  auto reply = PostAsync("/internal/v1/computers/remote",
                         R"({"token":"op-1","monitorId":"  mon-1:2 "})");
  Value start;
  ASSERT_EQ(host.NextType(&start), "stream_start");
  const std::string id = Str(start, "id");
  ASSERT_TRUE(id.starts_with("qorcv_"));
  // The "qorcv_" prefix plus 24 characters. The room name equals the session id.
  EXPECT_EQ(id.size(), 6u + 24u);
  const std::string host_token = Str(start, "token");
  EXPECT_EQ(qor::json::Encode(start),
            R"({"type":"stream_start","id":")" + id +
                R"(","workspaceId":"ws1","computerId":"comp1","generation":1,)"
                R"("monitorId":"  mon-1:2 ","url":")" + kLiveKitPublicURL + R"(","token":")" +
                host_token + R"(","actorUserId":"user-1"})");
  // Members beyond ok in the host's result are ignored.
  host.Answer(id, R"(,"result":{"ok":true,"note":"ignored"})");
  Reply r = reply.get();
  ASSERT_EQ(r.status, 200) << r.body;
  const Value body = qor::json::Parse(r.body).value();
  const std::string viewer_token = Str(body, "token");
  EXPECT_EQ(r.body, R"({"remoteId":")" + id + R"(","url":")" + kLiveKitPublicURL +
                        R"(","token":")" + viewer_token + R"(","room":")" + id + "\"}\n");

  // Expected times in whole seconds. Example: with now = T, nbf is T - 5 and exp is T + 60.
  const std::int64_t now = UnixSeconds(kStart);
  grants::VoiceClaims want;
  want.issuer = kLiveKitKey;
  want.issued_at = now;
  want.not_before = now - 5;
  want.expires_at = now + 60;
  // Both tokens may publish only the screen_share source. The host token alone can publish, and
  // the viewer token alone can subscribe.
  want.video = {.room_join = true, .room = id, .can_publish_sources = {"screen_share"}};
  want.attributes = {{"userId", "user-1"}, {"workspaceId", "ws1"}, {"computerId", "comp1"}};
  grants::VoiceClaims host_want = want;
  host_want.subject = host_want.jti = id + "_host";
  host_want.video.can_publish = true;
  grants::VoiceClaims viewer_want = want;
  viewer_want.subject = viewer_want.jti = id + "_viewer";
  viewer_want.video.can_subscribe = true;
  EXPECT_EQ(Claims(issuer_, host_token), host_want);
  EXPECT_EQ(Claims(issuer_, viewer_token), viewer_want);
  EXPECT_EQ(Gate(viewer_token).body, kActive);
  EXPECT_EQ(Gate(host_token).body, kActive);
}

TEST_F(VideoTest, StartRefusals) {
  Start();
  Host host = Connect("host-1");
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // The host ticket is refused on the operator route, and a monitor containing a slash is refused
  // like a blank one. Renewing an unknown remoteId gives 404.
  const Case cases[] = {
      {"refused ticket", R"({"token":"nope","monitorId":"mon-1"})",
       ProblemBody(403, "forbidden", "Computer access revoked")},
      {"host ticket", R"({"token":"host-1b","monitorId":"mon-1"})",
       ProblemBody(403, "forbidden", "Computer access revoked")},
      {"blank monitor", R"({"token":"op-1","monitorId":"  "})",
       ProblemBody(400, "invalid_monitor", "Select a monitor")},
      {"monitor with a slash", R"({"token":"op-1","monitorId":"a/b"})",
       ProblemBody(400, "invalid_monitor", "Select a monitor")},
      {"no host", R"({"token":"op-other-computer","monitorId":"mon-1"})",
       ProblemBody(409, "computer_disconnected", "Computer disconnected")},
      {"another generation", R"({"token":"op-other-generation","monitorId":"mon-1"})",
       ProblemBody(409, "computer_disconnected", "Computer disconnected")},
      {"renewal of no session", R"({"token":"op-1","remoteId":"qorcv_nope"})",
       ProblemBody(404, "not_found", "Remote session unavailable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Remote(c.body).body, c.want);
  }
  // Nothing reached the host.
  host.Send(R"({"type":"heartbeat","token":"host-1"})");
  EXPECT_EQ(host.NextType(), "heartbeat");
}

TEST_F(VideoTest, HostRefusesTheStream) {
  Start();
  Host host = Connect("host-1");
  struct Case {
    const char* name;
    std::string result_member;
    std::string want;
  };
  // Three error codes are passed through, and any other code becomes video_unavailable. Without ok
  // set to true, the error code still decides the reply. An ok that is not a boolean, or no
  // result, gives video_unavailable.
  const Case cases[] = {
      {"capture unavailable", R"(,"result":{"ok":false,"error":"capture_unavailable"})",
       ProblemBody(409, "capture_unavailable",
                   "Screen capture unavailable on the shared computer. Check Screen Recording "
                   "permission on that computer.")},
      {"publish failed", R"(,"result":{"ok":false,"error":"video_publish_failed"})",
       ProblemBody(409, "video_publish_failed", "The shared computer could not publish its screen")},
      {"connection failed", R"(,"result":{"ok":false,"error":"video_connection_failed"})",
       ProblemBody(409, "video_connection_failed",
                   "The shared computer could not connect to the video service")},
      {"another code", R"(,"result":{"ok":false,"error":"gpu_on_fire"})",
       ProblemBody(409, "video_unavailable", "Screen sharing unavailable")},
      {"ok with an error is still ok only when true", R"(,"result":{"error":"capture_unavailable"})",
       ProblemBody(409, "capture_unavailable",
                   "Screen capture unavailable on the shared computer. Check Screen Recording "
                   "permission on that computer.")},
      {"unreadable answer", R"(,"result":{"ok":"yes"})",
       ProblemBody(409, "video_unavailable", "Screen sharing unavailable")},
      {"no result", "", ProblemBody(409, "video_unavailable", "Screen sharing unavailable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t removed_before = media_.Removed().size();
    auto reply = PostAsync("/internal/v1/computers/remote",
                           R"({"token":"op-1","monitorId":"mon-1"})");
    Value start, stop;
    ASSERT_EQ(host.NextType(&start), "stream_start");
    const std::string id = Str(start, "id");
    host.Answer(id, c.result_member);
    EXPECT_EQ(reply.get().body, c.want);
    // Every refused start is followed by stream_stop to the host and the removal of both
    // participants, so no session remains.
    ASSERT_EQ(host.NextType(&stop), "stream_stop");
    EXPECT_EQ(qor::json::Encode(stop), R"({"type":"stream_stop","id":")" + id + "\"}");
    const auto removed = media_.Removed();
    ASSERT_EQ(removed.size(), removed_before + 2);
    EXPECT_EQ(removed[removed_before], id + " " + id + "_viewer");
    EXPECT_EQ(removed[removed_before + 1], id + " " + id + "_host");
    EXPECT_EQ(server_->computers()->videoSessions(), 0u);
  }
}

TEST_F(VideoTest, HostThatNeverAnswers) {
  // The stream_start deadline is cut to 300 ms. The operator gets 504, and the host then receives
  // stream_stop for that id.
  Start({.stream_start = 300ms});
  Host host = Connect("host-1");
  auto reply = PostAsync("/internal/v1/computers/remote", R"({"token":"op-1","monitorId":"m"})");
  Value start, stop;
  ASSERT_EQ(host.NextType(&start), "stream_start");
  EXPECT_EQ(reply.get().body, ProblemBody(504, "video_timeout", "Screen sharing timed out"));
  ASSERT_EQ(host.NextType(&stop), "stream_stop");
  EXPECT_EQ(Str(stop, "id"), Str(start, "id"));
  // A late answer finds nothing pending and the socket stays.
  host.Answer(Str(start, "id"), R"(,"result":{"ok":true})");
  host.Send(R"({"type":"heartbeat","token":"host-1"})");
  EXPECT_EQ(host.NextType(), "heartbeat");
}

TEST_F(VideoTest, SixtyFourSessionsAtMost) {
  Start();
  Host host = Connect("host-1");
  // Each StartVideo completes, so all 64 sessions are live before the 65th request is made.
  for (int i = 0; i < 64; ++i) StartVideo(host);
  EXPECT_EQ(server_->computers()->videoSessions(), 64u);
  EXPECT_EQ(Remote(R"({"token":"op-1","monitorId":"mon-1"})").body,
            ProblemBody(429, "computer_busy", "Remote desktop capacity reached"));
  // The refused 65th start sent nothing to the host.
  host.Send(R"({"type":"heartbeat","token":"host-1"})");
  EXPECT_EQ(host.NextType(), "heartbeat");
}

TEST_F(VideoTest, StopRefusesTheTokensAtOnceAndEndsAtTheNextTick) {
  Start();
  Host host = Connect("host-1");
  const Value started = StartVideo(host);
  const std::string id = Str(started, "remoteId");
  const std::string viewer = Str(started, "token");
  EXPECT_EQ(Gate(viewer).body, kActive);
  // A different user's operator ticket cannot renew the session and gets the same 404 as an
  // unknown id.
  EXPECT_EQ(Renew(id, "op-other-user"),
            ProblemBody(404, "not_found", "Remote session unavailable"));
  EXPECT_EQ(Stop(id), kOk);
  // The stop takes effect on the gate at once. The host's stream_stop and the participant removals
  // wait for the next tick.
  EXPECT_EQ(Gate(viewer).body, ProblemBody(403, "forbidden", "Media access expired"));
  ASSERT_TRUE(ticks_.Tick());
  Value stop;
  ASSERT_EQ(host.NextType(&stop), "stream_stop");
  EXPECT_EQ(Str(stop, "id"), id);
  EXPECT_EQ(Renew(id), ProblemBody(404, "not_found", "Remote session unavailable"));
  // Once the session is gone, the gate says "unavailable" instead of "expired".
  EXPECT_EQ(Gate(viewer).body, ProblemBody(403, "forbidden", "Media access unavailable"));
  EXPECT_EQ(media_.Removed(),
            (std::vector<std::string>{id + " " + id + "_viewer", id + " " + id + "_host"}));
}

TEST_F(VideoTest, RenewalAfterAStopKeepsTheSession) {
  Start();
  Host host = Connect("host-1");
  const Value started = StartVideo(host);
  const std::string id = Str(started, "remoteId");
  EXPECT_EQ(Stop(id), kOk);
  // A renewal after a stop, but before the tick, keeps the session. The tick then sends
  // stream_renew instead of stream_stop.
  EXPECT_EQ(Renew(id), kOk);
  ASSERT_TRUE(ticks_.Tick());
  Value renew;
  ASSERT_EQ(host.NextType(&renew), "stream_renew");
  EXPECT_EQ(qor::json::Encode(renew), R"({"type":"stream_renew","id":")" + id + "\"}");
  EXPECT_EQ(Gate(Str(started, "token")).body, kActive);

  // A lease not renewed for 30 s ends at the next tick.
  clock_.Advance(29s);
  ASSERT_TRUE(ticks_.Tick());
  ASSERT_EQ(host.NextType(), "stream_renew");
  clock_.Advance(1s);
  ASSERT_TRUE(ticks_.Tick());
  ASSERT_EQ(host.NextType(), "stream_stop");
  EXPECT_EQ(server_->computers()->videoSessions(), 0u);
}

TEST_F(VideoTest, RevokedOperatorEndsTheSession) {
  Start();
  Host host = Connect("host-1");
  keelhouse_.Accept("op-watch", Ticket{.kind = "operator"});
  const Value started = StartVideo(host, "op-watch");
  EXPECT_EQ(Gate(Str(started, "token")).body, kActive);
  // The gate rechecks the operator's ticket on every call, so the refusal shows at once. The
  // session itself ends only at the next tick.
  keelhouse_.Refuse("op-watch");
  EXPECT_EQ(Gate(Str(started, "token")).body,
            ProblemBody(403, "forbidden", "Media access revoked"));
  ASSERT_TRUE(ticks_.Tick());
  EXPECT_EQ(host.NextType(), "stream_stop");
}

TEST_F(VideoTest, ReplacedHostEndsTheSessionAtTheNextTick) {
  Start();
  Host first = Connect("host-1");
  const Value started = StartVideo(first);
  const std::string id = Str(started, "remoteId");
  Host second = Connect("host-2");
  ASSERT_TRUE(first.Ended());
  // As soon as the first host's socket closes, the gate treats the session's tokens as expired.
  EXPECT_EQ(Gate(Str(started, "token")).body,
            ProblemBody(403, "forbidden", "Media access expired"));
  ASSERT_TRUE(ticks_.Tick());
  EXPECT_EQ(server_->computers()->videoSessions(), 0u);
  EXPECT_EQ(media_.Removed(),
            (std::vector<std::string>{id + " " + id + "_viewer", id + " " + id + "_host"}));
  // The stop went to the closed socket; the new one heard nothing of it.
  second.Send(R"({"type":"heartbeat","token":"host-2"})");
  EXPECT_EQ(second.NextType(), "heartbeat");
}

// Each case sets the fake clock before asking the gate, and the clock is set back to kStart before
// the revocation check.
TEST_F(VideoTest, MediaGate) {
  Start();
  Host host = Connect("host-1");
  std::string host_token;
  auto reply = PostAsync("/internal/v1/computers/remote", R"({"token":"op-1","monitorId":"m"})");
  Value start;
  ASSERT_EQ(host.NextType(&start), "stream_start");
  host_token = Str(start, "token");
  host.Answer(Str(start, "id"), R"(,"result":{"ok":true})");
  const Value started = qor::json::Parse(reply.get().body).value();
  const std::string id = Str(started, "remoteId");
  const std::string viewer = Str(started, "token");
  const grants::VoiceClaims base = Claims(issuer_, viewer);
  // Starts from the real viewer claims and re-signs them with the server's own key. Only the
  // changed claim can then cause a refusal.
  auto signed_with = [&](auto change) {
    grants::VoiceClaims c = base;
    change(c);
    return issuer_.signer().Sign(c).value();
  };
  // A voice grant from the same issuer and key. It is refused because it is not a token for a
  // computer session.
  auto voice = issuer_.Issue(Principal{.user_id = "user-1", .identity_id = ""},
                             Scope{.workspace_id = "ws1", .project_id = "", .channel_id = "ch1"},
                             "gen_1", kStart);
  ASSERT_TRUE(voice) << voice.error().Message();

  const std::string unavailable = ProblemBody(403, "forbidden", "Media access unavailable");
  struct Case {
    const char* name;
    std::string token;
    qor::Time at;
    std::string want;
  };
  // The nbf second is accepted and one nanosecond before it is refused. The lease lapses at +30 s
  // with "expired". At +60 s, the exp second, the token is refused as "unavailable".
  const Case cases[] = {
      {"viewer", viewer, kStart, kActive},
      {"host", host_token, kStart, kActive},
      {"a voice token", voice->token, kStart, unavailable},
      {"not a token", "abc", kStart, unavailable},
      {"at the nbf second", viewer, kStart - 5s, kActive},
      {"before the nbf second", viewer, kStart - 5s - 1ns, unavailable},
      {"lease lapsed", viewer, kStart + 30s, ProblemBody(403, "forbidden", "Media access expired")},
      {"at the exp second", viewer, kStart + 60s, unavailable},
      {"room admin", signed_with([](auto& c) { c.video.room_admin = true; }), kStart, unavailable},
      {"no room join", signed_with([](auto& c) { c.video.room_join = false; }), kStart,
       unavailable},
      {"another issuer", signed_with([](auto& c) { c.issuer = "qor_other"; }), kStart,
       unavailable},
      {"another subject", signed_with([&id](auto& c) { c.subject = id + "_spy"; }), kStart,
       unavailable},
      {"another room", signed_with([](auto& c) { c.video.room = "qorcv_other"; }), kStart,
       unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(c.at);
    EXPECT_EQ(Gate(c.token).body, c.want);
  }
  clock_.Set(kStart);
  keelhouse_.Refuse("op-1");
  EXPECT_EQ(Gate(viewer).body, ProblemBody(403, "forbidden", "Media access revoked"));
}

// Hosts that answer their calls in random order and batches, one of them replaced midway.
TEST_F(ComputersTest, ConcurrentInvocationsUnderLoad) {
  Start();
  // Each host serves its own computer, load0 to load3, and gets 32 calls, for 128 in all.
  constexpr int kHosts = 4;
  constexpr int kCalls = 32;
  for (int h = 0; h < kHosts; ++h) {
    const std::string n = std::to_string(h);
    keelhouse_.Accept("host-L" + n, Ticket{.computer = "load" + n});
    keelhouse_.Accept("host-L" + n + "b", Ticket{.computer = "load" + n});
    keelhouse_.Accept("op-L" + n, Ticket{.computer = "load" + n, .kind = "operator"});
  }
  std::atomic<bool> done{false};
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  int ready = 0;  // guarded by ready_mu
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.emplace_back([&, h] {
      // The seed differs per thread and is fixed, so the batch sizes and answer orders repeat from
      // run to run.
      std::mt19937 rng(static_cast<unsigned>(h) + 7);
      // Calls may come before "ready" once the socket is registered; every frame is taken
      // as it comes.
      auto dial = [&](const std::string& ticket) {
        auto ws = Dial({"computers.v2", "computer-token." + ticket});
        EXPECT_TRUE(ws);
        // A failed dial yields a Host with a null socket, which ends the thread.
        return Host{ws ? *ws : nullptr};
      };
      Host host = dial("host-L" + std::to_string(h));
      if (host.ws == nullptr) return;
      bool replaced = false;
      int seen = 0;
      std::vector<std::string> held;
      while (!done.load()) {
        auto frame = host.Next(50ms);
        const std::string type = frame ? Str(*frame, "type") : "";
        // Only the first socket's "ready" is counted, so the counter stops at kHosts even after
        // host 0 is replaced.
        if (type == "ready" && !replaced) {
          std::lock_guard lock(ready_mu);
          ++ready;
          ready_cv.notify_all();
        }
        if (type == "call") {
          held.push_back(Str(*frame, "id"));
          ++seen;
        }
        // After host 0 has received 16 calls it dials again with host-L0b. Its held calls are
        // dropped unanswered, and the relay answers them 409.
        if (h == 0 && !replaced && seen == kCalls / 2) {
          // Whatever the first socket holds is answered "uncertain" by the relay.
          host = dial("host-L0b");
          if (host.ws == nullptr) return;
          held.clear();
          replaced = true;
          continue;
        }
        // A fresh batch size from 1 to 6 is drawn for each frame.
        const std::size_t batch = 1 + rng() % 6;
        // Held calls are also flushed when 50 ms pass with no frame. This keeps the last partial
        // batch from being held until the test ends.
        if (held.size() >= batch || (!frame && !held.empty())) {
          std::shuffle(held.begin(), held.end(), rng);
          for (const std::string& id : held) host.Answer(id, R"(,"result":")" + id + "\"");
          held.clear();
        }
      }
    });
  }
  {
    // Posting waits until every host is ready, so no call finds its computer without a host.
    std::unique_lock lock(ready_mu);
    EXPECT_TRUE(ready_cv.wait_for(lock, kWait, [&] { return ready == kHosts; }));
  }
  std::vector<std::future<Reply>> replies;
  std::vector<int> host_of;
  for (int i = 0; i < kCalls; ++i) {
    for (int h = 0; h < kHosts; ++h) {
      replies.push_back(PostAsync("/internal/v1/computers/invoke",
                                  Invoke("op-L" + std::to_string(h), "shell")));
      host_of.push_back(h);
    }
  }
  std::set<std::string> results;
  int uncertain = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // Each reply gets up to 30 s, since 128 calls share four hosts.
    ASSERT_EQ(replies[i].wait_for(30s), std::future_status::ready);
    Reply r = replies[i].get();
    if (r.status == 200) {
      EXPECT_TRUE(results.insert(r.body).second) << r.body;
      continue;
    }
    // Only calls to host 0 can fail, and only with 409, from being dropped at the replacement.
    EXPECT_EQ(host_of[i], 0) << r.body;
    EXPECT_EQ(r.status, 409) << r.body;
    ++uncertain;
  }
  // With duplicates already rejected by the insert, this shows that every reply was either a
  // distinct result or an uncertain 409.
  EXPECT_EQ(results.size() + static_cast<std::size_t>(uncertain), replies.size());
  // Set only after every reply has arrived. Each thread then sees it within one 50 ms receive and
  // exits.
  done = true;
  for (auto& t : hosts) t.join();
  // Neither answered nor dropped calls remain pending in the relay.
  EXPECT_EQ(server_->computers()->pendingRequests(), 0u);
}

}  // namespace
}  // namespace tidewire::server
