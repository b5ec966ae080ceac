// The two client-capability sockets: a device's host socket and an agent runtime's socket.
// Admission runs on the request's worker; once upgraded, each socket is served by a task of
// its own, since its frames block on keelhouse and on writes to other sockets.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/websocket.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/internal/capability_relay/frames.hpp"
#include "services/tidewire/internal/server/http_json.hpp"
#include "services/tidewire/internal/server/server.hpp"

namespace tidewire::server {

using namespace std::chrono_literals;
using capability_relay::capabilityHostHello;
using capability_relay::capabilityHostPeer;
using capability_relay::capabilityRelay;
using capability_relay::capabilityRuntimePeer;
using capability_relay::CapabilityTimers;
using capability_relay::kCapabilitySubprotocol;
using capability_introspection::ClientCapabilityBinding;
using qor::net::Request;
using qor::net::Response;
using qor::net::WebSocket;

// Each open socket's task, with a context of its own that the destructor cancels. A finished
// task leaves its thread to be joined by the next one started, or by the destructor.
struct Server::socketTasks {
  struct task {
    std::thread thread;
    qor::CancelFunc cancel;
  };

  ~socketTasks() {
    std::map<std::uint64_t, task> running;
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      stopping = true;
      running.swap(tasks);
      done.swap(finished);
    }
    for (auto& [id, t] : running) t.cancel();
    for (auto& [id, t] : running) t.thread.join();
    for (std::thread& t : done) t.join();
  }

  void Spawn(std::function<void(const qor::Ctx&)> fn) {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      done.swap(finished);
      const std::uint64_t id = ++next_id;
      auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
      task& t = tasks[id];
      t.cancel = std::move(cancel);
      t.thread = std::thread([this, id, ctx = std::move(ctx), fn = std::move(fn)] {
        fn(ctx);
        std::lock_guard lock(mu);
        auto it = tasks.find(id);
        // Absent once the destructor took the table; it joins this thread then.
        if (it != tasks.end()) {
          finished.push_back(std::move(it->second.thread));
          tasks.erase(it);
        }
      });
    }
    // A finished thread has nothing left to run but its return.
    for (std::thread& f : done) f.join();
  }

  std::mutex mu;
  std::map<std::uint64_t, task> tasks;  // guarded by mu
  std::vector<std::thread> finished;    // guarded by mu
  std::uint64_t next_id = 0;            // guarded by mu
  bool stopping = false;                // guarded by mu
};

namespace {

constexpr std::size_t kMaxCapabilityMessage = 512 * 1024;
constexpr qor::Nanos kHelloLimit = 5s;
constexpr qor::Nanos kHostTick = 2s;
// How long a closed socket may take over its close handshake before it is dropped.
constexpr qor::Nanos kCloseHandshake = 5s;

constexpr std::string_view kQueryRefused = "Credentials are not accepted in the WebSocket URL.";
constexpr std::string_view kHostCredentialsRefused =
    "A short-lived client capability and exact binding are required.";
constexpr std::string_view kRuntimeCredentialsRefused =
    "An AgentRuntime identity and exact client capability scope are required.";

// A socket as the relay writes to and closes it.
class wsConnection final : public capability_relay::capabilityConnection {
 public:
  explicit wsConnection(std::shared_ptr<WebSocket> ws) : ws_(std::move(ws)) {}
  qor::Status Write(const qor::Ctx&, std::string text) override {
    return ws_->SendAndWait(std::move(text));
  }
  void Close(std::uint16_t code, std::string_view reason) override { ws_->Close(code, reason); }

 private:
  std::shared_ptr<WebSocket> ws_;
};

bool decodeHello(std::string_view raw, capabilityHostHello& hello) {
  return static_cast<bool>(qor::json::DecodeObject(
      raw, kLenientDecode, [&](qor::json::ObjectReader& o) { DecodeJson(o, hello); }));
}

// Both sockets: the one subprotocol, the server's origins, JSON messages up to 512 KiB (either
// data type), and one message held at a time, so a busy loop slows its peer down.
qor::net::WsAcceptOptions capabilityAccept(const std::vector<std::string>& origins) {
  qor::net::WsAcceptOptions o;
  o.subprotocols = {std::string(kCapabilitySubprotocol)};
  o.origin_patterns = origins;
  o.session.read_limit = kMaxCapabilityMessage;
  o.session.read_mode = qor::net::WsReadMode::kJson;
  o.session.receive_queue = 1;
  return o;
}

// Ends the connection: a close already sent (by us or the WebSocket layer) gets its handshake
// first, within bounds.
void tearDown(WebSocket& ws, bool closing) {
  if (closing) (void)ws.WaitClosed(kCloseHandshake);
  ws.Drop();
}

std::string hostReadyFrame() {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("type").String("host_ready");
  w.Key("protocol").String(capability_introspection::kCapabilityProtocol);
  w.Key("heartbeatIntervalSeconds").Int(10);
  w.Key("heartbeatTtlSeconds").Int(30);
  w.EndObject();
  return out;
}

std::string runtimeReadyFrame() {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("type").String("runtime_ready");
  w.Key("protocol").String(capability_introspection::kCapabilityProtocol);
  w.EndObject();
  return out;
}

// Between the host socket's reader and its loop: one message at a time, the ticks, and the
// end of reading.
class hostMailbox {
 public:
  enum class event { kMessage, kTick, kEnd };

  // The reader's hand-over; waits while the last message is still untaken. False once the
  // loop has stopped.
  bool Put(std::string message) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !message_ || stopped_; });
    if (stopped_) return false;
    message_ = std::move(message);
    cv_.notify_all();
    return true;
  }
  void ReadEnded() { set(read_ended_); }
  void Tick() { set(ticked_); }
  void Stop() { set(stopped_); }

  // The next event for the loop; the message goes to `message`.
  event Next(std::string& message) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return message_ || ticked_ || read_ended_ || stopped_; });
    if (stopped_) return event::kEnd;
    if (message_) {
      message = std::move(*message_);
      message_.reset();
      cv_.notify_all();
      return event::kMessage;
    }
    if (std::exchange(ticked_, false)) return event::kTick;
    return event::kEnd;
  }

 private:
  void set(bool& flag) {
    std::lock_guard lock(mu_);
    flag = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> message_;  // guarded by mu_
  bool ticked_ = false;                 // guarded by mu_
  bool read_ended_ = false;             // guarded by mu_
  bool stopped_ = false;                // guarded by mu_
};

// The host socket once upgraded: hello, registration, then the loop until either side ends.
void serveHost(const qor::Ctx& root, capabilityRelay& relay, CapabilityTimers& timers,
               const std::shared_ptr<WebSocket>& ws, ClientCapabilityBinding binding,
               std::string token, std::string key) {
  auto [ctx, cancel] = root.WithCancel();
  bool closing = false;
  auto close = [&](std::string_view reason) {
    ws->Close(qor::net::kWsPolicyViolation, reason);
    closing = true;
  };

  std::optional<std::string> hello_text;
  {
    auto [hello_ctx, end_wait] = ctx.WithCancel();
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    auto limit = timers.Schedule(kHelloLimit, qor::Nanos::zero(), [ws, end_wait, timed_out] {
      timed_out->store(true);
      ws->Drop();
      end_wait();
    });
    auto m = ws->Receive(hello_ctx);
    limit.reset();
    if (m) {
      hello_text = std::move(m->data);
    } else if (timed_out->load()) {
      // Torn down already; there is no one to tell.
      cancel();
      return;
    }
  }
  capabilityHostHello hello;
  if (!hello_text || !decodeHello(*hello_text, hello) ||
      !capability_relay::hostHelloMatches(hello, binding)) {
    close("invalid host hello");
    cancel();
    tearDown(*ws, closing);
    return;
  }

  auto peer = std::make_shared<capabilityHostPeer>(std::make_shared<wsConnection>(ws),
                                                   std::move(binding), std::move(token),
                                                   std::move(key), relay.now());
  relay.registerHost(peer);
  auto mailbox = std::make_shared<hostMailbox>();
  qor::CancelRegistration on_cancel = ctx.OnCancel([mailbox] { mailbox->Stop(); });
  std::thread reader([&ctx, ws, mailbox] {
    while (true) {
      auto m = ws->Receive(ctx);
      if (!m) break;
      if (!mailbox->Put(std::move(m->data))) return;
    }
    mailbox->ReadEnded();
  });
  auto ticker = timers.Schedule(kHostTick, kHostTick, [mailbox] { mailbox->Tick(); });
  if (peer->write(ctx, hostReadyFrame())) {
    std::string message;
    bool running = true;
    while (running) {
      switch (mailbox->Next(message)) {
        case hostMailbox::event::kMessage:
          if (!relay.handleCapabilityHostFrame(ctx, peer, message)) {
            close("invalid capability frame");
            running = false;
          }
          break;
        case hostMailbox::event::kTick:
          if (peer->heartbeatExpired(relay.now())) {
            close("host heartbeat expired");
            running = false;
          }
          break;
        case hostMailbox::event::kEnd:
          running = false;
          break;
      }
    }
  }
  ticker.reset();
  relay.unregisterHost(peer, "host_transport_lost");
  cancel();
  reader.join();
  tearDown(*ws, closing || ws->close_info().has_value());
}

// The runtime socket once upgraded: ready, then one frame at a time until either side ends.
void serveRuntime(const qor::Ctx& root, capabilityRelay& relay,
                  const std::shared_ptr<WebSocket>& ws,
                  std::shared_ptr<capabilityRuntimePeer> peer) {
  auto [ctx, cancel] = root.WithCancel();
  bool closing = false;
  if (peer->write(ctx, runtimeReadyFrame())) {
    while (true) {
      auto m = ws->Receive(ctx);
      if (!m) break;
      if (!relay.handleCapabilityRuntimeFrame(ctx, peer, m->data)) {
        ws->Close(qor::net::kWsPolicyViolation, "invalid capability frame");
        closing = true;
        break;
      }
    }
  }
  peer->cancelAll(ctx);
  cancel();
  tearDown(*ws, closing || ws->close_info().has_value());
}

}  // namespace

Server::~Server() = default;

void Server::socketTasksDeleter::operator()(socketTasks* tasks) const { delete tasks; }

void Server::makeCapabilityRelay(const ServerOptions& options) {
  capabilities_ = std::make_unique<capabilityRelay>(*options.client_capabilities, clock_);
  sockets_.reset(new socketTasks());
}

Response Server::handleCapabilityHostSocket(Request& req) const {
  if (req.has_query) return writeProblem(401, "unauthenticated", kQueryRefused);
  auto credentials = capability_relay::capabilityHostCredentials(
      req.headers.Get("Sec-WebSocket-Protocol").value_or(""));
  if (!credentials) return writeProblem(401, "unauthenticated", kHostCredentialsRefused);
  auto binding =
      capabilities_->introspector().ValidateHost(req.ctx, credentials->token, credentials->scope);
  if (!binding) {
    return writeProblem(403, "client_capability_inactive",
                        "The exact client capability binding is not active.");
  }

  qor::net::WsAcceptOptions accept = capabilityAccept(origins_);
  // A first message that is JSON but no hello record is malformed JSON to the host, as a
  // message that is no JSON at all.
  auto first = std::make_shared<std::atomic<bool>>(true);
  accept.session.json_accept = [first](std::string_view message) {
    if (!first->exchange(false)) return true;
    capabilityHostHello hello;
    return decodeHello(message, hello);
  };
  return qor::net::AcceptWebSocket(
      req, std::move(accept),
      [this, binding = std::move(*binding), token = std::move(credentials->token),
       key = capability_relay::capabilityKey(credentials->scope)](
          std::shared_ptr<WebSocket> ws) mutable {
        sockets_->Spawn([this, ws = std::move(ws), binding = std::move(binding),
                         token = std::move(token),
                         key = std::move(key)](const qor::Ctx& root) mutable {
          serveHost(root, *capabilities_, *capability_timers_, ws, std::move(binding),
                    std::move(token), std::move(key));
        });
      });
}

Response Server::handleCapabilityRuntimeSocket(Request& req) const {
  if (req.has_query) return writeProblem(401, "unauthenticated", kQueryRefused);
  std::string token = capability_relay::bearerToken(req.headers.Get("Authorization").value_or(""));
  auto scope = capability_relay::runtimeCapabilityScope(req.headers);
  const bool offered = capability_relay::websocketProtocolOffered(
      req.headers.Get("Sec-WebSocket-Protocol").value_or(""), kCapabilitySubprotocol);
  if (token.empty() || !scope || !offered) {
    return writeProblem(401, "unauthenticated", kRuntimeCredentialsRefused);
  }
  auto identity = capabilities_->introspector().ValidateRuntime(req.ctx, token,
                                                                scope->workspace_id,
                                                                scope->agent_id);
  if (!identity) {
    return writeProblem(403, "runtime_forbidden",
                        "The AgentRuntime identity does not match the requested workspace and "
                        "agent.");
  }
  return qor::net::AcceptWebSocket(
      req, capabilityAccept(origins_),
      [this, token = std::move(token), identity = std::move(*identity),
       scope = std::move(*scope)](std::shared_ptr<WebSocket> ws) mutable {
        auto peer = std::make_shared<capabilityRuntimePeer>(
            std::make_shared<wsConnection>(ws), std::move(token), std::move(identity),
            std::move(scope));
        sockets_->Spawn([this, ws = std::move(ws), peer = std::move(peer)](const qor::Ctx& root) {
          serveRuntime(root, *capabilities_, ws, peer);
        });
      });
}

}  // namespace tidewire::server
