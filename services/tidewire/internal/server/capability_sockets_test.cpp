// The client-capability sockets end to end: the Server on loopback, keelhouse's introspection as a
// scripted stand-in, hosts and runtimes as real WebSocket clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/crypto/base64.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/websocket.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/internal/capability_introspection/capability_introspection.hpp"
#include "services/tidewire/internal/capability_relay/frames.hpp"
#include "services/tidewire/internal/server/server.hpp"
#include "services/tidewire/internal/server/server_testing.hpp"

namespace tidewire::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using capability_introspection::ClientCapabilityScope;
using capability_relay::capabilityCallFrame;
using capability_relay::capabilityResultFrame;
using qor::net::WebSocket;
using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;

// The introspector's service token; only kHostToken passes the scripted host route and only
// kRuntimeToken passes the runtime route.
const std::string kServiceToken(32, 's');
const std::string kHostToken = "host-token";
const std::string kRuntimeToken = "rt-token";
const std::string kHostPath = "/v1/client-capabilities/host/ws";
const std::string kRuntimePath = "/v1/client-capabilities/runtime/ws";

// The default scope of hosts, runtimes and calls; its generation 3 matches Call's generation,
// Heartbeat's default and the runtime's default header "3".
const ClientCapabilityScope kScope{.workspace_id = "ws_1",
                                   .owner_user_id = "user_1",
                                   .agent_id = "agent_1",
                                   .session_id = "sess_1",
                                   .device_id = "dev_1",
                                   .generation = 3};

// Timers that fire only when the test moves time on; the server's clock moves with them.
class ManualTimers final : public capability_relay::CapabilityTimers {
 public:
  explicit ManualTimers(qor::FakeClock& clock) : clock_(clock) {}

  // Due times are counted on this object's own now_, not on the clock. The notify wakes WaitFor,
  // and the returned handle removes the entry when destroyed.
  std::unique_ptr<capability_relay::CapabilityTimer> Schedule(qor::Nanos first, qor::Nanos period,
                                                              std::function<void()> fn) override {
    auto e = std::make_shared<entry>();
    e->period = period;
    e->fn = std::move(fn);
    std::lock_guard lock(mu_);
    e->due = now_ + first;
    entries_.push_back(e);
    cv_.notify_all();
    return std::make_unique<handle>(*this, e);
  }

  // Moves time on by d, firing on the way every timer that falls due, in order.
  void Advance(qor::Nanos d) {
    // Each pass picks the earliest entry due at or before the target; on equal due times the
    // earlier-scheduled entry fires first, since only a strictly earlier one replaces it. For a 2s
    // periodic timer and Advance(5s) from 0, it fires at 2s and 4s and the clock then moves to 5s.
    std::unique_lock lock(mu_);
    const qor::Nanos target = now_ + d;
    while (true) {
      std::shared_ptr<entry> next;
      for (const auto& e : entries_) {
        if (e->due <= target && (next == nullptr || e->due < next->due)) next = e;
      }
      if (next == nullptr) break;
      // The clock reaches each due time before its callback runs, so a callback that reads
      // relay.now() sees the moment it fired.
      clock_.Advance(next->due - now_);
      now_ = next->due;
      // A periodic entry is rescheduled before it fires and a one-shot entry is removed, so a
      // callback that destroys its own handle finds a consistent list.
      if (next->period > qor::Nanos::zero()) {
        next->due += next->period;
      } else {
        std::erase(entries_, next);
      }
      // The callback runs on a copy with the lock released: it may schedule or drop timers, which
      // lock mu_, and its entry may be erased meanwhile.
      auto fn = next->fn;
      lock.unlock();
      fn();
      lock.lock();
    }
    // Even with nothing due, the clock and now_ still move to the full target.
    clock_.Advance(target - now_);
    now_ = target;
  }

  // Waits until at least n timers of this period are set.
  bool WaitFor(std::size_t n, qor::Nanos period) {
    // Bounded by 5 s of real time and false on timeout. Period zero counts one-shot timers such as
    // the hello limit; 2s counts the host ticks.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] {
      return static_cast<std::size_t>(
                 std::count_if(entries_.begin(), entries_.end(),
                               [&](const auto& e) { return e->period == period; })) >= n;
    });
  }

 private:
  // Shared between entries_ and its handle, so the handle can erase it by pointer.
  struct entry {
    qor::Nanos due{0};
    qor::Nanos period{0};
    std::function<void()> fn;
  };
  class handle final : public capability_relay::CapabilityTimer {
   public:
    handle(ManualTimers& timers, std::shared_ptr<entry> e) : timers_(timers), e_(std::move(e)) {}
    // Cancels the timer; for a one-shot that already fired the erase finds nothing.
    ~handle() override {
      std::lock_guard lock(timers_.mu_);
      std::erase(timers_.entries_, e_);
    }

   private:
    ManualTimers& timers_;
    std::shared_ptr<entry> e_;
  };

  // The same clock the server reads, so relay time and timer time stay together.
  qor::FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  qor::Nanos now_{0};                            // guarded by mu_
  std::vector<std::shared_ptr<entry>> entries_;  // guarded by mu_
};

// What tidewire presents at keelhouse's host introspection.
struct HostQuestion {
  std::string workspace_id, owner_user_id, agent_id, session_id, device_id, token;
  std::int64_t generation = 0;
};
// Picked by qor::json::Decode when the scripted route reads the body tidewire sends to host
// introspection.
void DecodeJson(qor::json::ObjectReader& o, HostQuestion& q) {
  o.Field("workspaceId", q.workspace_id);
  o.Field("ownerUserId", q.owner_user_id);
  o.Field("agentId", q.agent_id);
  o.Field("sessionId", q.session_id);
  o.Field("deviceId", q.device_id);
  o.Field("token", q.token);
  o.Field("generation", q.generation);
}

struct RuntimeQuestion {
  std::string workspace_id, agent_id;
};
void DecodeJson(qor::json::ObjectReader& o, RuntimeQuestion& q) {
  o.Field("workspaceId", q.workspace_id);
  o.Field("agentId", q.agent_id);
}

std::string ToolJson(std::string_view server, std::string_view name,
                     std::string_view classification) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("server").String(server);
  w.Key("name").String(name);
  w.Key("classification").String(classification);
  w.EndObject();
  return out;
}

// The authorized tool list: read_file as read_only and write_file as mutating, both on server
// "fs"; calls are checked against it.
const std::string kTools = "[" + ToolJson("fs", "read_file", "read_only") + "," +
                           ToolJson("fs", "write_file", "mutating") + "]";

// keelhouse's introspection routes, answering from a script the test may change at any time. A
// binding echoes the scope asked about; its id and generation come from the script.
class CapabilitySocketsKeelhouse {
 public:
  CapabilitySocketsKeelhouse() {
    EXPECT_TRUE(standin_.Start());
    // The handler reads the script under mu_, so the setters below may change it while sockets are
    // live.
    standin_.SetHandler([this](const StandinRequest& r) { return Answer(r); });
  }
  std::string url() const { return standin_.base_url(); }
  void Stop() { standin_.Stop(); }

  void RefuseHostTokens() {
    std::lock_guard lock(mu_);
    host_active_ = false;
  }
  void SetTools(std::string tools) {
    std::lock_guard lock(mu_);
    tools_ = std::move(tools);
  }
  void SetBindingGeneration(std::int64_t g) {
    std::lock_guard lock(mu_);
    binding_generation_ = g;
  }
  void RefuseRuntime() {
    std::lock_guard lock(mu_);
    runtime_active_ = false;
  }
  // Counts every request the scripted server received, whatever route it asked for.
  std::size_t requests() const { return standin_.request_count(); }
  // Back to accepting everything.
  void Reset() {
    std::lock_guard lock(mu_);
    host_active_ = true;
    runtime_active_ = true;
    tools_ = kTools;
    binding_generation_ = 1;
  }

 private:
  // mu_ is held for the whole answer, so each reply sees one consistent script.
  StandinReply Answer(const StandinRequest& r) {
    std::lock_guard lock(mu_);
    auto json = [](std::string body) {
      StandinReply reply = StandinReply::Text(200, std::move(body));
      reply.headers = {{"Content-Type", "application/json"}};
      return reply;
    };
    if (r.target == "/internal/v1/client-capabilities/host/introspect") {
      HostQuestion q;
      // Inactive when the body does not decode, host tokens are refused, or the token differs from
      // kHostToken.
      if (!qor::json::Decode(r.body, q, kLenientDecode) || !host_active_ || q.token != kHostToken) {
        return json(R"({"active":false})");
      }
      std::string out;
      qor::json::Writer w(out);
      w.BeginObject();
      w.Key("active").Bool(true);
      w.Key("binding").BeginObject();
      // Derived from the asked generation ("ccb_3" for kScope); Hello builds the same id from the
      // scope, so a default hello matches.
      w.Key("id").String("ccb_" + std::to_string(q.generation));
      w.Key("protocol").String("client-capabilities/1");
      w.Key("workspaceId").String(q.workspace_id);
      w.Key("ownerUserId").String(q.owner_user_id);
      w.Key("agentId").String(q.agent_id);
      w.Key("sessionId").String(q.session_id);
      w.Key("deviceId").String(q.device_id);
      w.Key("hostGeneration").Int(q.generation);
      // From the script, 1 by default like Hello's default; changing it makes an earlier hello
      // stop matching.
      w.Key("bindingGeneration").Int(binding_generation_);
      w.Key("tools").Raw(tools_);
      w.Key("createdAt").String("2026-12-15T10:00:00Z");
      w.Key("updatedAt").String("2026-12-15T10:00:00Z");
      w.EndObject();
      w.EndObject();
      return json(out);
    }
    if (r.target == "/internal/v1/client-capabilities/runtime/introspect") {
      RuntimeQuestion q;
      // Active only with the workspace token header equal to kRuntimeToken and agent "agent_1";
      // the workspace asked about is echoed back.
      if (!qor::json::Decode(r.body, q, kLenientDecode) || !runtime_active_ ||
          r.Header("X-QOR-Workspace-Token") != kRuntimeToken || q.agent_id != "agent_1") {
        return json(R"({"active":false})");
      }
      return json(R"({"active":true,"identity":{"workspaceId":")" + q.workspace_id +
                  R"(","agentId":")" + q.agent_id + R"(","subject":"runtime_1","tokenId":"t1"}})");
    }
    return StandinReply::Text(404, "");
  }

  qor::testkit::StandinHttp standin_;
  std::mutex mu_;
  bool host_active_ = true;              // guarded by mu_
  bool runtime_active_ = true;           // guarded by mu_
  std::string tools_ = kTools;           // guarded by mu_
  std::int64_t binding_generation_ = 1;  // guarded by mu_
};

// with_owner false leaves out ownerUserId, which the "no owner" admission case needs.
std::string ScopeJson(const ClientCapabilityScope& s, bool with_owner = true) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("workspaceId").String(s.workspace_id);
  if (with_owner) w.Key("ownerUserId").String(s.owner_user_id);
  w.Key("agentId").String(s.agent_id);
  w.Key("sessionId").String(s.session_id);
  w.Key("deviceId").String(s.device_id);
  w.Key("generation").Int(s.generation);
  w.EndObject();
  return out;
}

// The capability subprotocol, the token after "qor-capability.", and the scope JSON in unpadded
// base64url after "qor-binding.".
std::vector<std::string> HostProtocols(const ClientCapabilityScope& s = kScope) {
  return {"client-capabilities.v1", "qor-capability." + kHostToken,
          "qor-binding." + qor::crypto::Base64UrlRaw(ScopeJson(s))};
}

// generation: the scope's unless given.
std::string Hello(const ClientCapabilityScope& s = kScope, std::int64_t binding_generation = 1,
                  std::optional<std::int64_t> generation = std::nullopt) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("type").String("host_hello");
  w.Key("protocol").String("client-capabilities/1");
  w.Key("clientInstanceId").String("inst_1");
  // Follows the binding id the scripted route returns for this scope's generation; passing
  // binding_generation 2 or generation 4 makes the hello stop matching.
  w.Key("bindingId").String("ccb_" + std::to_string(s.generation));
  w.Key("bindingGeneration").Int(binding_generation);
  w.Key("workspaceId").String(s.workspace_id);
  w.Key("ownerUserId").String(s.owner_user_id);
  w.Key("agentId").String(s.agent_id);
  w.Key("sessionId").String(s.session_id);
  w.Key("deviceId").String(s.device_id);
  w.Key("generation").Int(generation.value_or(s.generation));
  w.EndObject();
  return out;
}

std::string Heartbeat(std::int64_t generation = 3) {
  return R"({"type":"host_heartbeat","deviceId":"dev_1","generation":)" +
         std::to_string(generation) + "}";
}

// Every scope field matches kScope so the call passes the scope check. arguments_sha256 is 64
// lower-case hex digits; MalformedCallsCloseTheRuntime uses upper-case digits to get a refusal.
capabilityCallFrame Call(std::string call_id, std::string tool = "read_file",
                         std::string classification = "read_only") {
  capabilityCallFrame c;
  c.type = "client_tool_call";
  c.call_id = std::move(call_id);
  c.generation = 3;
  c.workspace_id = "ws_1";
  c.agent_id = "agent_1";
  c.session_id = "sess_1";
  c.device_id = "dev_1";
  c.server = "fs";
  c.tool = std::move(tool);
  c.classification = std::move(classification);
  c.args = qor::json::Raw{R"({"path":"/tmp/a"})"};
  c.idempotency_key = "idem_1";
  c.arguments_sha256 = std::string(64, 'a');
  return c;
}

// Uses the type's own WriteJson, so ResultsReachTheirCaller can compare a relayed frame with it
// byte for byte.
template <class T>
std::string Encoded(const T& v) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, v);
  return out;
}

std::string Cancel(std::string_view call_id) {
  return R"({"type":"client_tool_cancel","callId":")" + std::string(call_id) + "\"}";
}

// A non-empty code adds an error even when ok is true, which the "result with ok and error" case
// relies on. Result("c1") gives
// {"type":"client_tool_result","callId":"c1","ok":true,"result":{"bytes":3}}.
std::string Result(std::string_view call_id, bool ok = true, std::string_view code = "") {
  std::string out = R"({"type":"client_tool_result","callId":")" + std::string(call_id) +
                    R"(","ok":)" + (ok ? "true" : "false");
  if (ok) out += R"(,"result":{"bytes":3})";
  if (!code.empty()) out += R"(,"error":{"code":")" + std::string(code) + "\"}";
  return out + "}";
}

// tidewire's own error answer to the runtime.
std::string ErrorResult(std::string_view call_id, std::string_view code,
                        bool indeterminate = false) {
  std::string out = R"({"type":"client_tool_result","callId":")" + std::string(call_id) +
                    R"(","ok":false,"error":{"code":")" + std::string(code) + "\"}";
  // "indeterminate" appears only when true, in the order the server's answers are compared
  // against.
  if (indeterminate) out += R"(,"indeterminate":true)";
  return out + "}";
}

std::string FrameType(std::string_view text) {
  // The decode status is ignored; a frame that is no JSON or has no type yields "".
  std::string type;
  (void)qor::json::DecodeObject(text, kLenientDecode,
                                [&](qor::json::ObjectReader& o) { o.Field("type", type); });
  return type;
}

std::string CallIdOf(std::string_view text) {
  std::string id;
  (void)qor::json::DecodeObject(text, kLenientDecode,
                                [&](qor::json::ObjectReader& o) { o.Field("callId", id); });
  return id;
}

// The next message, or "" when none came within the limit.
std::string Next(WebSocket& ws, qor::Nanos limit = 5s) {
  auto m = ws.Receive(limit);
  return m ? m->data : "";
}

// How the server ended the socket (1006 when it only dropped it).
qor::net::WsCloseInfo Closed(WebSocket& ws) {
  // Drains up to 100 messages at up to 5 s each and stops at the first failed receive, which is
  // the close or a timeout.
  for (int i = 0; i < 100; ++i) {
    if (!ws.Receive(5s)) break;
  }
  return ws.close_info().value_or(qor::net::WsCloseInfo{0, "still open"});
}

// What a runtime sends with its upgrade; `change` alters the valid default.
struct RuntimeHeaders {
  // Every default is admitted; each admission case changes one field through With.
  std::optional<std::string> authorization = "Bearer " + kRuntimeToken;
  std::optional<std::string> generation = "3";
  std::string agent = "agent_1";
  std::vector<std::string> protocols = {"client-capabilities.v1"};
};
template <class F>
RuntimeHeaders With(F change) {
  RuntimeHeaders h;
  change(h);
  return h;
}

class CapabilitySocketTest : public ::testing::Test {
 protected:
  // The introspector points at the scripted server, and the manual timers mean the hello limit and
  // host ticks fire only when a test calls Advance.
  CapabilitySocketTest() {
    auto in = capability_introspection::NewHTTPClientCapabilityIntrospector(keelhouse_.url(),
                                                                            kServiceToken);
    EXPECT_TRUE(in) << in.error().Message();
    introspector_ = std::move(*in);
    ServerOptions o = Options(authorizer_, store_, replay_, bus_, media_, documents_, clock_);
    o.client_capabilities = introspector_.get();
    o.capability_timers = &timers_;
    auto built = NewServer(std::move(o));
    EXPECT_TRUE(built) << built.error().Message();
    server_ = std::move(*built);
    http_ = std::make_unique<Loopback>(*server_);
  }
  // The sockets end while the listener and the clients still run, so their closes complete.
  ~CapabilitySocketTest() override {
    // The server goes first so its socket tasks are cancelled and joined while the loopback
    // listener and the client sockets still run; reversing these two would drop sockets mid-close.
    server_.reset();
    http_.reset();
  }

  struct Dialed {
    std::shared_ptr<WebSocket> ws;
    qor::net::WsHandshakeResponse response;
  };
  Dialed Dial(std::string_view target, qor::net::WsConnectOptions options) {
    Dialed d;
    // 1 MiB, above the server's 512 KiB, so only the server's limit is ever tested.
    options.session.read_limit = 1 << 20;
    auto ws =
        ws_client_.Connect(qor::Ctx::Background(), "ws://" + http_->address() + std::string(target),
                           options, &d.response);
    if (ws) d.ws = *ws;
    return d;
  }
  Dialed DialHost(std::vector<std::string> protocols = HostProtocols(),
                  std::string_view query = "") {
    qor::net::WsConnectOptions o;
    o.subprotocols = std::move(protocols);
    return Dial(kHostPath + std::string(query), std::move(o));
  }
  // A host through hello and ready.
  std::shared_ptr<WebSocket> Host(const ClientCapabilityScope& s = kScope) {
    auto d = DialHost(HostProtocols(s));
    EXPECT_TRUE(d.ws) << d.response.status << " " << d.response.body;
    if (!d.ws) return nullptr;
    EXPECT_TRUE(d.ws->SendAndWait(Hello(s)));
    // Exactly the ready frame; a host call returns only once the server has registered it.
    EXPECT_EQ(Next(*d.ws), R"({"type":"host_ready","protocol":"client-capabilities/1",)"
                           R"("heartbeatIntervalSeconds":10,"heartbeatTtlSeconds":30})");
    return d.ws;
  }

  Dialed DialRuntime(RuntimeHeaders h = RuntimeHeaders(), std::string_view query = "") {
    qor::net::WsConnectOptions o;
    o.subprotocols = h.protocols;
    if (h.authorization) o.headers.Set("Authorization", *h.authorization);
    // Workspace, session and device are fixed to kScope's; only authorization, agent, generation
    // and subprotocols vary.
    o.headers.Set("X-QOR-Workspace-ID", "ws_1");
    o.headers.Set("X-QOR-Agent-ID", h.agent);
    o.headers.Set("X-QOR-Session-ID", "sess_1");
    o.headers.Set("X-QOR-Device-ID", "dev_1");
    if (h.generation) o.headers.Set("X-QOR-Host-Generation", *h.generation);
    return Dial(kRuntimePath + std::string(query), std::move(o));
  }
  std::shared_ptr<WebSocket> Runtime(RuntimeHeaders h = RuntimeHeaders()) {
    auto d = DialRuntime(std::move(h));
    EXPECT_TRUE(d.ws) << d.response.status << " " << d.response.body;
    if (!d.ws) return nullptr;
    EXPECT_EQ(Next(*d.ws), R"({"type":"runtime_ready","protocol":"client-capabilities/1"})");
    return d.ws;
  }

  // Places a call and returns the frame the host received for it.
  std::string Relay(WebSocket& runtime, WebSocket& host, const capabilityCallFrame& call) {
    EXPECT_TRUE(runtime.SendAndWait(Encoded(call)));
    std::string relayed = Next(host);
    EXPECT_EQ(FrameType(relayed), "client_tool_call") << relayed;
    return relayed;
  }

  std::size_t HostPending(const ClientCapabilityScope& s = kScope) {
    auto host = server_->capabilities()->host(s);
    // Zero also when no host is registered for the scope.
    return host == nullptr ? 0 : host->pendingCount();
  }

  // timers_ holds a reference to clock_, and the server built in the constructor uses the
  // keelhouse_, introspector_ and fake members declared before it.
  qor::FakeClock clock_{kStart};
  ManualTimers timers_{clock_};
  CapabilitySocketsKeelhouse keelhouse_;
  std::unique_ptr<capability_introspection::HTTPClientCapabilityIntrospector> introspector_;
  FakeAuthorizer authorizer_;
  FakeStore store_;
  FakeReplay replay_;
  FakeBus bus_;
  FakeMedia media_;
  FakeDocuments documents_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Loopback> http_;
  qor::net::WsClient ws_client_;
};

TEST_F(CapabilitySocketTest, HostAdmission) {
  ClientCapabilityScope no_owner = kScope;
  no_owner.owner_user_id.clear();
  const std::string binding = "qor-binding." + qor::crypto::Base64UrlRaw(ScopeJson(kScope));
  // One blank more, so that the padded form ends in "=".
  const std::string padded =
      "qor-binding." +
      qor::crypto::Base64Encode(ScopeJson(kScope) + " ", qor::crypto::Base64Form::kUrl);
  // Guards the case itself: without padding, the "padded binding" case would test nothing.
  ASSERT_TRUE(padded.ends_with("="));
  const std::string kQuery =
      ProblemBody(401, "unauthenticated", "Credentials are not accepted in the WebSocket URL.");
  const std::string kCredentials = ProblemBody(
      401, "unauthenticated", "A short-lived client capability and exact binding are required.");
  struct Case {
    const char* name;
    std::vector<std::string> protocols;
    std::string query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"query with valid credentials", HostProtocols(), "?token=x", 401, kQuery},
      {"empty query", HostProtocols(), "?", 401, kQuery},
      {"two tokens",
       {"client-capabilities.v1", "qor-capability.a", "qor-capability." + kHostToken, binding},
       "",
       401,
       kCredentials},
      {"no subprotocol", {"qor-capability." + kHostToken, binding}, "", 401, kCredentials},
      {"padded binding",
       {"client-capabilities.v1", "qor-capability." + kHostToken, padded},
       "",
       401,
       kCredentials},
      {"no owner",
       {"client-capabilities.v1", "qor-capability." + kHostToken,
        "qor-binding." + qor::crypto::Base64UrlRaw(ScopeJson(kScope, false))},
       "",
       401,
       kCredentials},
      {"refused at keelhouse",
       {"client-capabilities.v1", "qor-capability.stolen", binding},
       "",
       403,
       ProblemBody(403, "client_capability_inactive",
                   "The exact client capability binding is not active.")},
  };
  // Each case is refused before the upgrade. Only "refused at keelhouse" gets past the header
  // checks to ValidateHost; every earlier case fails in handleCapabilityHostSocket first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DialHost(c.protocols, c.query);
    EXPECT_FALSE(d.ws);
    EXPECT_EQ(d.response.status, c.status);
    EXPECT_EQ(d.response.body, c.body);
  }
  // Refusals before keelhouse is asked cost it nothing.
  EXPECT_EQ(keelhouse_.requests(), 1u);
}

TEST_F(CapabilitySocketTest, HostRefusedWhenKeelhouseIsUnreachable) {
  // With no answer from introspection, the host gets the same 403 as an inactive binding.
  keelhouse_.Stop();
  auto d = DialHost();
  EXPECT_FALSE(d.ws);
  EXPECT_EQ(d.response.status, 403);
  EXPECT_EQ(d.response.body, ProblemBody(403, "client_capability_inactive",
                                         "The exact client capability binding is not active."));
}

TEST_F(CapabilitySocketTest, HostOriginRule) {
  struct Case {
    const char* name;
    std::string origin;
    bool admitted;
  };
  // The upgrade checks Origin against the server's origin patterns; a refused origin gets a 403
  // and no socket.
  const Case cases[] = {
      {"allowed pattern", "qor-app://renderer", true},
      {"same host", "http://" + http_->address(), true},
      {"another site", "https://evil.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::net::WsConnectOptions o;
    o.subprotocols = HostProtocols();
    o.headers.Set("Origin", c.origin);
    auto d = Dial(kHostPath, o);
    EXPECT_EQ(d.ws != nullptr, c.admitted);
    if (d.ws) {
      EXPECT_EQ(d.ws->subprotocol(), "client-capabilities.v1");
    } else {
      EXPECT_EQ(d.response.status, 403);
    }
  }
}

TEST_F(CapabilitySocketTest, HostHello) {
  struct Case {
    const char* name;
    std::string hello;
    qor::net::WsCloseInfo close;
  };
  // The first three decode as a hello record, pass the server's first-message check, and then fail
  // the binding match with 1008. The last two fail that check itself and close with 1007, as if
  // they were no JSON.
  const Case cases[] = {
      {"other binding generation", Hello(kScope, 2), {1008, "invalid host hello"}},
      {"other host generation", Hello(kScope, 1, 4), {1008, "invalid host hello"}},
      {"not a hello", Heartbeat(), {1008, "invalid host hello"}},
      {"not JSON", "{", {1007, "failed to unmarshal JSON"}},
      {"key of the wrong type",
       R"({"type":"host_hello","generation":"3"})",
       {1007, "failed to unmarshal JSON"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DialHost();
    ASSERT_TRUE(d.ws);
    EXPECT_EQ(d.ws->subprotocol(), "client-capabilities.v1");
    ASSERT_TRUE(d.ws->SendAndWait(c.hello));
    auto closed = Closed(*d.ws);
    EXPECT_EQ(closed.code, c.close.code);
    EXPECT_EQ(closed.reason, c.close.reason);
  }
}

TEST_F(CapabilitySocketTest, HostWithoutHelloIsDroppedAfterFiveSeconds) {
  auto d = DialHost();
  ASSERT_TRUE(d.ws);
  // Waits until serveHost has armed its one-shot hello limit, so the advances below cannot run
  // ahead of it.
  ASSERT_TRUE(timers_.WaitFor(1, qor::Nanos::zero()));
  timers_.Advance(4s);
  EXPECT_FALSE(d.ws->Receive(50ms));
  EXPECT_FALSE(d.ws->close_info());
  // The fifth second fires the limit, which drops the socket without a close frame.
  timers_.Advance(1s);
  EXPECT_EQ(Closed(*d.ws).code, qor::net::kWsAbnormalClosure);
  // A hello sent now reaches no one.
  EXPECT_EQ(server_->capabilities()->host(kScope), nullptr);
}

TEST_F(CapabilitySocketTest, HeartbeatsAndExpiry) {
  // Timeline: ready at 0; the advance to 10 s runs the ticks at 2, 4, …, 10 and the heartbeat
  // lands at 10 s; the advance to 40 s ends with a tick exactly 30 s after that heartbeat; the
  // tick at 42 s closes.
  auto host = Host();
  ASSERT_TRUE(host);
  // Waits for the 2 s periodic ticker, which serveHost arms after registering the host.
  ASSERT_TRUE(timers_.WaitFor(1, 2s));
  auto runtime = Runtime();
  ASSERT_TRUE(runtime);
  timers_.Advance(10s);
  ASSERT_TRUE(host->SendAndWait(Heartbeat()));
  EXPECT_EQ(Next(*host), R"({"type":"host_heartbeat_ack","generation":3})");
  std::string relayed = Relay(*runtime, *host, Call("c1"));

  // The tick at exactly 30 s past the heartbeat leaves the host up: its result still flows.
  timers_.Advance(30s);
  ASSERT_TRUE(host->SendAndWait(Result(CallIdOf(relayed))));
  EXPECT_EQ(Next(*runtime), R"({"type":"client_tool_result","callId":"c1","ok":true,)"
                            R"("result":{"bytes":3}})");
  // The next tick finds it expired.
  timers_.Advance(2s);
  auto closed = Closed(*host);
  EXPECT_EQ(closed.code, 1008);
  EXPECT_EQ(closed.reason, "host heartbeat expired");
}

// One bad frame from the host closes it with 1008, and both pending calls fail with
// host_transport_lost; only the mutating one is marked indeterminate. In "no longer accepted" a
// well-formed heartbeat is refused once introspection refuses the token, and a 257-byte error code
// is refused.
TEST_F(CapabilitySocketTest, RefusedHeartbeatsCloseTheHostAndFailItsCalls) {
  struct Case {
    const char* name;
    std::string heartbeat;
    bool refuse_at_keelhouse;
  };
  const Case cases[] = {
      {"other generation", Heartbeat(4), false},
      {"no longer accepted", Heartbeat(), true},
      {"unknown frame", R"({"type":"host_bye"})", false},
      {"result with ok and error", Result("capc_x", true, "oops"), false},
      {"failed result without error", Result("capc_x", false), false},
      {"257-byte code", Result("capc_x", false, std::string(257, 'e')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = Host();
    ASSERT_TRUE(host);
    auto runtime = Runtime();
    ASSERT_TRUE(runtime);
    (void)Relay(*runtime, *host, Call("w1", "write_file", "mutating"));
    (void)Relay(*runtime, *host, Call("r1"));
    if (c.refuse_at_keelhouse) keelhouse_.RefuseHostTokens();
    ASSERT_TRUE(host->SendAndWait(c.heartbeat));
    std::set<std::string> answers = {Next(*runtime), Next(*runtime)};
    EXPECT_EQ(answers, (std::set<std::string>{ErrorResult("w1", "host_transport_lost", true),
                                              ErrorResult("r1", "host_transport_lost")}));
    auto closed = Closed(*host);
    EXPECT_EQ(closed.code, 1008);
    EXPECT_EQ(closed.reason, "invalid capability frame");
    // Closes the runtime and restores the script so the next case starts from an accepting server.
    runtime->Close(1000, "");
    keelhouse_.Reset();
  }
}

TEST_F(CapabilitySocketTest, ResultsReachTheirCaller) {
  auto host = Host();
  ASSERT_TRUE(host);
  auto runtime = Runtime();
  ASSERT_TRUE(runtime);
  // Unknown relay ids are dropped and the host stays.
  ASSERT_TRUE(host->SendAndWait(Result("capc_unknown")));
  std::string relayed = Relay(*runtime, *host, Call("c1"));
  const std::string relay_id = CallIdOf(relayed);
  EXPECT_TRUE(relay_id.starts_with("capc_"));
  // The relayed frame is the runtime's call with only callId swapped for the relay id.
  EXPECT_EQ(relayed, [&] {
    capabilityCallFrame c = Call(relay_id);
    return Encoded(c);
  }());
  ASSERT_TRUE(host->SendAndWait(Result(relay_id)));
  EXPECT_EQ(Next(*runtime), R"({"type":"client_tool_result","callId":"c1","ok":true,)"
                            R"("result":{"bytes":3}})");
  // A second answer for the same relay id is dropped too.
  ASSERT_TRUE(host->SendAndWait(Result(relay_id)));
  // 100 ms with nothing shows the duplicate answer was dropped, not queued.
  EXPECT_EQ(Next(*runtime, 100ms), "");

  struct Case {
    const char* name;
    std::string tool, classification, code;
    bool indeterminate;
  };
  // Only a cancelled mutating call comes back indeterminate; a cancelled read-only call and a
  // plain mutating failure do not. Each case reuses "c2" after the previous answer cleared it.
  const Case cases[] = {
      {"cancelled mutating", "write_file", "mutating", "cancelled", true},
      {"cancelled read-only", "read_file", "read_only", "cancelled", false},
      {"mutating with a plain failure", "write_file", "mutating", "bad_path", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = CallIdOf(Relay(*runtime, *host, Call("c2", c.tool, c.classification)));
    ASSERT_TRUE(host->SendAndWait(Result(id, false, c.code)));
    EXPECT_EQ(Next(*runtime), ErrorResult("c2", c.code, c.indeterminate));
  }
  EXPECT_EQ(HostPending(), 0u);
}

TEST_F(CapabilitySocketTest, MessageSizeLimit) {
  auto host = Host();
  ASSERT_TRUE(host);
  auto padded = [](std::size_t size) {
    std::string head = R"({"type":"client_tool_result","callId":"capc_x","ok":true,"result":")";
    std::string tail = "\"}";
    // Pads the result string so the frame is exactly size bytes: 524288 is 512 KiB, the largest
    // accepted, and one byte more closes with 1009.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  ASSERT_TRUE(host->SendAndWait(padded(524288)));
  ASSERT_TRUE(host->SendAndWait(Heartbeat()));
  // The heartbeat ack proves the maximum-size frame was read and the socket stayed up.
  EXPECT_EQ(Next(*host), R"({"type":"host_heartbeat_ack","generation":3})");
  ASSERT_TRUE(host->SendAndWait(padded(524289)));
  EXPECT_EQ(Closed(*host).code, 1009);
}

TEST_F(CapabilitySocketTest, ReplacedHost) {
  auto first = Host();
  ASSERT_TRUE(first);
  auto runtime = Runtime();
  ASSERT_TRUE(runtime);
  (void)Relay(*runtime, *first, Call("w1", "write_file", "mutating"));
  (void)Relay(*runtime, *first, Call("r1"));
  // Another owner, same key: the newest connection wins.
  ClientCapabilityScope other_owner = kScope;
  other_owner.owner_user_id = "user_2";
  // The scripted route echoes the changed owner, so this host is admitted and takes the first
  // one's place under the same key.
  auto second = Host(other_owner);
  ASSERT_TRUE(second);
  std::set<std::string> answers = {Next(*runtime), Next(*runtime)};
  EXPECT_EQ(answers, (std::set<std::string>{ErrorResult("w1", "host_transport_lost", true),
                                            ErrorResult("r1", "host_transport_lost")}));
  auto closed = Closed(*first);
  EXPECT_EQ(closed.code, 1008);
  EXPECT_EQ(closed.reason, "host connection replaced");
  // Calls now reach the second host.
  std::string id = CallIdOf(Relay(*runtime, *second, Call("r2")));
  ASSERT_TRUE(second->SendAndWait(Result(id)));
  EXPECT_EQ(CallIdOf(Next(*runtime)), "r2");
}

// Generation 4 is a key of its own: both hosts stay up, and a runtime announcing generation 4
// reaches only the newer host.
TEST_F(CapabilitySocketTest, NewerGenerationIsAnotherHost) {
  auto older = Host();
  ASSERT_TRUE(older);
  ClientCapabilityScope newer_scope = kScope;
  newer_scope.generation = 4;
  auto newer = Host(newer_scope);
  ASSERT_TRUE(newer);
  auto runtime3 = Runtime();
  ASSERT_TRUE(runtime3);
  auto runtime4 = Runtime(With([](auto& h) { h.generation = "4"; }));
  ASSERT_TRUE(runtime4);
  capabilityCallFrame call4 = Call("c4");
  call4.generation = 4;
  (void)Relay(*runtime3, *older, Call("c3"));
  (void)Relay(*runtime4, *newer, call4);
  EXPECT_FALSE(older->close_info());
}

TEST_F(CapabilitySocketTest, RuntimeAdmission) {
  const std::string kRequired =
      ProblemBody(401, "unauthenticated",
                  "An AgentRuntime identity and exact client capability scope "
                  "are required.");
  struct Case {
    const char* name;
    RuntimeHeaders headers;
    std::string query;
    int status;  // 101: admitted
    std::string body;
  };
  // The scheme must be "Bearer" with that case and a non-blank token; the generation must be a
  // positive integer, though surrounding blanks are accepted. "another agent" passes the header
  // checks and is refused by introspection with 403. Status 101 marks an admitted socket.
  const Case cases[] = {
      {"query", RuntimeHeaders(), "?a=1", 401,
       ProblemBody(401, "unauthenticated", "Credentials are not accepted in the WebSocket URL.")},
      {"lower-case scheme", With([](auto& h) { h.authorization = "bearer " + kRuntimeToken; }), "",
       401, kRequired},
      {"scheme alone", With([](auto& h) { h.authorization = "Bearer   "; }), "", 401, kRequired},
      {"no authorization", With([](auto& h) { h.authorization = std::nullopt; }), "", 401,
       kRequired},
      {"no generation", With([](auto& h) { h.generation = std::nullopt; }), "", 401, kRequired},
      {"generation 0", With([](auto& h) { h.generation = "0"; }), "", 401, kRequired},
      {"generation -3", With([](auto& h) { h.generation = "-3"; }), "", 401, kRequired},
      {"generation x", With([](auto& h) { h.generation = "x"; }), "", 401, kRequired},
      {"no subprotocol", With([](auto& h) { h.protocols = {"other"}; }), "", 401, kRequired},
      {"another agent", With([](auto& h) { h.agent = "agent_2"; }), "", 403,
       ProblemBody(403, "runtime_forbidden",
                   "The AgentRuntime identity does not match the requested "
                   "workspace and agent.")},
      {"generation in blanks", With([](auto& h) { h.generation = " 3 "; }), "", 101, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DialRuntime(c.headers, c.query);
    EXPECT_EQ(d.ws != nullptr, c.status == 101);
    if (d.ws) {
      EXPECT_EQ(d.ws->subprotocol(), "client-capabilities.v1");
      EXPECT_EQ(Next(*d.ws), R"({"type":"runtime_ready","protocol":"client-capabilities/1"})");
      continue;
    }
    EXPECT_EQ(d.response.status, c.status);
    EXPECT_EQ(d.response.body, c.body);
  }
}

TEST_F(CapabilitySocketTest, MalformedCallsCloseTheRuntime) {
  auto bad = [](auto change) {
    capabilityCallFrame c = Call("c1");
    change(c);
    return Encoded(c);
  };
  struct Case {
    const char* name;
    std::string frame;
    std::uint16_t code;
  };
  // Frames that are JSON but invalid close with 1008 from the relay; text that is no JSON closes
  // with 1007 from the WebSocket layer's JSON read mode.
  const Case cases[] = {
      {"args []", bad([](auto& c) { c.args = qor::json::Raw{"[]"}; }), 1008},
      {"args null", bad([](auto& c) { c.args = qor::json::Raw{"null"}; }), 1008},
      {"upper-case digest", bad([](auto& c) { c.arguments_sha256 = std::string(64, 'A'); }), 1008},
      {"negative deadline", bad([](auto& c) { c.deadline_ms = -1; }), 1008},
      {"cancel with a bad id", Cancel(" "), 1008},
      {"unknown type", R"({"type":"hello"})", 1008},
      {"not JSON", "nope", 1007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = Runtime();
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(runtime->SendAndWait(c.frame));
    auto closed = Closed(*runtime);
    EXPECT_EQ(closed.code, c.code);
    EXPECT_EQ(closed.reason,
              c.code == 1008 ? "invalid capability frame" : "failed to unmarshal JSON");
  }
}

TEST_F(CapabilitySocketTest, CallsRefusedBeforeTheHost) {
  auto runtime = Runtime();
  ASSERT_TRUE(runtime);
  // No host yet.
  ASSERT_TRUE(runtime->SendAndWait(Encoded(Call("c0"))));
  EXPECT_EQ(Next(*runtime), ErrorResult("c0", "selected_host_unavailable"));
  auto host = Host();
  ASSERT_TRUE(host);
  capabilityCallFrame other_session = Call("c1");
  other_session.session_id = "sess_2";
  ASSERT_TRUE(runtime->SendAndWait(Encoded(other_session)));
  EXPECT_EQ(Next(*runtime), ErrorResult("c1", "scope_mismatch"));
  // The call's classification differs from the binding's read_only for read_file.
  ASSERT_TRUE(runtime->SendAndWait(Encoded(Call("c2", "read_file", "mutating"))));
  EXPECT_EQ(Next(*runtime), ErrorResult("c2", "tool_not_authorized"));
  // The new tool list takes effect on the very next call, so the binding is asked for again then.
  keelhouse_.SetTools("[" + ToolJson("fs", "write_file", "mutating") + "]");
  ASSERT_TRUE(runtime->SendAndWait(Encoded(Call("c3"))));
  EXPECT_EQ(Next(*runtime), ErrorResult("c3", "tool_not_authorized"));
  // 31 s without a heartbeat: unavailable even though the socket is open.
  timers_.Advance(31s);
  ASSERT_TRUE(runtime->SendAndWait(Encoded(Call("c4", "write_file", "mutating"))));
  EXPECT_EQ(Next(*runtime), ErrorResult("c4", "selected_host_unavailable"));
  // A revoked runtime keeps its socket and gets the same answer each time.
  keelhouse_.RefuseRuntime();
  for (const char* id : {"c5", "c6"}) {
    ASSERT_TRUE(runtime->SendAndWait(Encoded(Call(id))));
    EXPECT_EQ(Next(*runtime), ErrorResult(id, "runtime_revoked"));
  }
  EXPECT_FALSE(runtime->close_info());
}

TEST_F(CapabilitySocketTest, HostRevokedAtACall) {
  auto host = Host();
  ASSERT_TRUE(host);
  auto runtime = Runtime();
  ASSERT_TRUE(runtime);
  (void)Relay(*runtime, *host, Call("w1", "write_file", "mutating"));
  (void)Relay(*runtime, *host, Call("r1"));
  // The hello carried binding generation 1, so the next call's introspection no longer matches:
  // pending calls fail as revoked (the mutating one indeterminate) and the new call finds no host.
  keelhouse_.SetBindingGeneration(2);
  ASSERT_TRUE(runtime->SendAndWait(Encoded(Call("r2"))));
  std::set<std::string> answers = {Next(*runtime), Next(*runtime), Next(*runtime)};
  EXPECT_EQ(answers, (std::set<std::string>{ErrorResult("w1", "host_access_revoked", true),
                                            ErrorResult("r1", "host_access_revoked"),
                                            ErrorResult("r2", "selected_host_unavailable")}));
  // Its own loop closes it at the next tick.
  timers_.Advance(2s);
  auto closed = Closed(*host);
  EXPECT_EQ(closed.code, 1008);
  EXPECT_EQ(closed.reason, "host heartbeat expired");
}

TEST_F(CapabilitySocketTest, PendingLimitsAndDuplicates) {
  auto host = Host();
  ASSERT_TRUE(host);
  auto runtime = Runtime();
  ASSERT_TRUE(runtime);
  std::vector<std::string> relay_ids;
  // 128 pending calls fill the host's table; the 129th new id is refused as duplicate_call as
  // well.
  for (int i = 0; i < 128; ++i) {
    relay_ids.push_back(CallIdOf(Relay(*runtime, *host, Call("c" + std::to_string(i)))));
  }
  ASSERT_TRUE(runtime->SendAndWait(Encoded(Call("c128"))));
  EXPECT_EQ(Next(*runtime), ErrorResult("c128", "duplicate_call"));
  // Answering c5 frees one slot, so c128 goes through next.
  ASSERT_TRUE(host->SendAndWait(Result(relay_ids[5])));
  EXPECT_EQ(CallIdOf(Next(*runtime)), "c5");
  (void)Relay(*runtime, *host, Call("c128"));

  // A second call under a pending id is refused; the first can still be cancelled and answered.
  ASSERT_TRUE(runtime->SendAndWait(Encoded(Call("c7"))));
  EXPECT_EQ(Next(*runtime), ErrorResult("c7", "duplicate_call"));
  ASSERT_TRUE(runtime->SendAndWait(Cancel("c7")));
  EXPECT_EQ(Next(*host), Cancel(relay_ids[7]));
  ASSERT_TRUE(host->SendAndWait(Result(relay_ids[7], false, "cancelled")));
  EXPECT_EQ(Next(*runtime), ErrorResult("c7", "cancelled"));
  // A cancel for nothing pending goes nowhere.
  ASSERT_TRUE(runtime->SendAndWait(Cancel("c7")));
  EXPECT_EQ(Next(*host, 100ms), "");
  EXPECT_FALSE(runtime->close_info());
  // 128 placed, minus c5 and c7 answered, plus c128: 127 still pending.
  EXPECT_EQ(HostPending(), 127u);
}

TEST_F(CapabilitySocketTest, ClosingRuntimeWithdrawsItsCalls) {
  auto host = Host();
  ASSERT_TRUE(host);
  auto runtime = Runtime();
  ASSERT_TRUE(runtime);
  std::string a = CallIdOf(Relay(*runtime, *host, Call("a")));
  std::string b = CallIdOf(Relay(*runtime, *host, Call("b")));
  // Closing the runtime cancels each of its pending calls at the host and empties the host's
  // table, while the host stays up.
  runtime->Close(1000, "bye");
  std::set<std::string> cancels = {Next(*host), Next(*host)};
  EXPECT_EQ(cancels, (std::set<std::string>{Cancel(a), Cancel(b)}));
  EXPECT_EQ(HostPending(), 0u);
  // Late results are dropped and the host stays.
  ASSERT_TRUE(host->SendAndWait(Result(a)));
  ASSERT_TRUE(host->SendAndWait(Heartbeat()));
  EXPECT_EQ(Next(*host), R"({"type":"host_heartbeat_ack","generation":3})");
}

TEST_F(CapabilitySocketTest, RuntimesSharingAScopeGetOnlyTheirOwnResults) {
  auto host = Host();
  ASSERT_TRUE(host);
  auto one = Runtime();
  auto two = Runtime();
  ASSERT_TRUE(one && two);
  std::string id1 = CallIdOf(Relay(*one, *host, Call("same")));
  // Equal runtime ids get distinct relay ids. The answers go out in reverse order, and each
  // runtime gets only its own.
  std::string id2 = CallIdOf(Relay(*two, *host, Call("same", "write_file", "mutating")));
  EXPECT_NE(id1, id2);
  ASSERT_TRUE(host->SendAndWait(Result(id2, false, "denied_by_user")));
  ASSERT_TRUE(host->SendAndWait(Result(id1)));
  EXPECT_EQ(Next(*two), ErrorResult("same", "denied_by_user"));
  EXPECT_EQ(Next(*one), R"({"type":"client_tool_result","callId":"same","ok":true,)"
                        R"("result":{"bytes":3}})");
  EXPECT_EQ(Next(*one, 100ms), "");
  EXPECT_EQ(Next(*two, 100ms), "");
}

// A host's side under load: answers some calls at once (at random ok or failed), holds the
// others until it is idle or they are cancelled. Ends with its socket.
void AnswerCalls(WebSocket& ws, unsigned seed) {
  // Seeded so each run takes the same choices: about a third answered ok, a third failed, a third
  // held. Receive waits 100 ms with nothing held and 5 ms otherwise; a timeout fails every held
  // call with host_tools_timeout, and a closed socket ends the loop.
  std::mt19937 rng(seed);
  std::vector<std::string> held;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    auto m = ws.Receive(held.empty() ? 100ms : 5ms);
    if (!m) {
      if (ws.close_info()) return;
      for (const std::string& id : held) ws.Send(Result(id, false, "host_tools_timeout"));
      held.clear();
      continue;
    }
    const std::string type = FrameType(m->data);
    const std::string id = CallIdOf(m->data);
    if (type == "client_tool_call") {
      switch (rng() % 3) {
        case 0:
          ws.Send(Result(id));
          break;
        case 1:
          ws.Send(Result(id, false, "tool_failed"));
          break;
        default:
          held.push_back(id);
      }
    } else if (type == "client_tool_cancel") {
      auto it = std::find(held.begin(), held.end(), id);
      if (it != held.end()) {
        held.erase(it);
        ws.Send(Result(id, false, "cancelled"));
      }
    }
  }
}

TEST_F(CapabilitySocketTest, LoadWithCancelsAndAHostReplacement) {
  // 8 runtimes with 50 calls each and at most 10 in flight: 80 calls in flight at most, within the
  // host's 128.
  constexpr int kRuntimes = 8;
  constexpr int kCalls = 50;
  constexpr int kWindow = 10;  // calls in flight per runtime, so the host's 128 suffice
  // Calls may reach a host before its ready frame; the answering side reads both.
  auto host = [&] {
    auto d = DialHost();
    EXPECT_TRUE(d.ws && d.ws->SendAndWait(Hello()));
    return d.ws;
  };
  auto first = host();
  ASSERT_TRUE(first);
  std::thread first_answers([&] { AnswerCalls(*first, 1); });
  std::vector<std::shared_ptr<WebSocket>> runtimes;
  for (int r = 0; r < kRuntimes; ++r) {
    runtimes.push_back(Runtime());
    ASSERT_TRUE(runtimes.back());
  }

  std::atomic<int> placed{0};
  std::promise<void> half_placed;
  std::future<void> halfway = half_placed.get_future();
  std::vector<std::map<std::string, int>> answers(kRuntimes);
  std::vector<std::thread> callers;
  for (int r = 0; r < kRuntimes; ++r) {
    callers.emplace_back([&, r] {
      WebSocket& ws = *runtimes[r];
      std::mt19937 rng(100 + r);
      std::set<std::string> in_flight;
      int sent = 0;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while ((sent < kCalls || !in_flight.empty()) && std::chrono::steady_clock::now() < deadline) {
        // Sends when allowed, else waits for an answer. About one call in five is cancelled right
        // after it is sent, racing the host's answer.
        if (sent < kCalls && in_flight.size() < kWindow) {
          std::string id = "c" + std::to_string(sent++);
          bool mutating = rng() % 2 == 0;
          ws.Send(Encoded(mutating ? Call(id, "write_file", "mutating") : Call(id)));
          in_flight.insert(id);
          // Exactly one increment reaches 200 (half of 8 × 50), so the promise is set only once.
          if (++placed == kRuntimes * kCalls / 2) half_placed.set_value();
          if (rng() % 5 == 0) ws.Send(Cancel(id));
          continue;
        }
        auto m = ws.Receive(5s);
        if (!m) break;
        std::string id = CallIdOf(m->data);
        ++answers[r][id];
        in_flight.erase(id);
      }
    });
  }
  // Halfway, another connection takes the host's place.
  ASSERT_EQ(halfway.wait_for(60s), std::future_status::ready);
  std::shared_ptr<WebSocket> second;
  std::thread second_answers;
  // Replaces the first host mid-load; its pending calls fail as host_transport_lost and later
  // calls go to the second.
  second = host();
  ASSERT_TRUE(second);
  second_answers = std::thread([&] { AnswerCalls(*second, 2); });
  for (std::thread& t : callers) t.join();

  for (int r = 0; r < kRuntimes; ++r) {
    SCOPED_TRACE(r);
    // Every one of the 50 ids answered exactly once, despite cancels, holds and the replacement.
    ASSERT_EQ(answers[r].size(), static_cast<std::size_t>(kCalls));
    for (const auto& [id, n] : answers[r]) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(Next(*runtimes[r], 50ms), "");
  }
  EXPECT_EQ(first->close_info().value_or(qor::net::WsCloseInfo{}).reason,
            "host connection replaced");
  EXPECT_EQ(HostPending(), 0u);
  // Nothing lingers in the runtimes' tables either: each id can be used again.
  for (auto& runtime : runtimes) {
    // A reused id not refused as duplicate_call shows each runtime's table was emptied.
    ASSERT_TRUE(runtime->SendAndWait(Encoded(Call("c0"))));
    std::string answer = Next(*runtime);
    EXPECT_EQ(CallIdOf(answer), "c0");
    EXPECT_EQ(answer.find("duplicate_call"), std::string::npos) << answer;
  }
  // Closing the second host lets its AnswerCalls see close_info and return; the first already
  // ended when it was replaced.
  second->Close(1000, "");
  first_answers.join();
  second_answers.join();
}

}  // namespace
}  // namespace tidewire::server
