// GET /v1/realtime/ws: the socket over which a client receives its workspace's events,
// presence and typing. Bus messages only wake a socket; events come from the durable log,
// and each frame is authorized again at keelhouse. Sockets share a fixed set of threads: each
// socket's steps run on one of them at a time, in order, so the thread count does not grow
// with the sockets.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <unordered_set>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/websocket.hpp"
#include "services/tidewire/errors.hpp"
#include "services/tidewire/internal/server/http_json.hpp"
#include "services/tidewire/internal/server/server.hpp"
#include "services/tidewire/signer.hpp"

namespace tidewire::server {

using namespace std::chrono_literals;
using qor::net::Request;
using qor::net::Response;
using qor::net::WebSocket;

namespace {

constexpr std::size_t kQueueFrames = 256;
constexpr std::size_t kSeenEvents = 2048;
constexpr int kCatchUpPage = 250;
constexpr int kStepsPerTurn = 64;  // before a busy socket lets the others run
constexpr int kDefaultRealtimeThreads = 16;
constexpr qor::Nanos kPongWait = 5s;
constexpr std::string_view kSubscribe = "realtime.subscribe";

constexpr std::string_view kEventSubjectPrefix = "qx.collaboration.events.";
constexpr std::string_view kRealtimeSocketsPresenceSubjectPrefix = "qx.collaboration.presence.";
constexpr std::string_view kRealtimeSocketsTypingSubjectPrefix = "qx.collaboration.typing.";

// The ids already delivered on one socket, the oldest forgotten past the capacity.
class seenEvents {
 public:
  explicit seenEvents(std::size_t capacity) : capacity_(capacity) {}
  bool Has(const std::string& id) const { return set_.contains(id); }
  void Add(const std::string& id) {
    if (!set_.insert(id).second) return;
    order_.push_back(id);
    if (order_.size() > capacity_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> set_;
};

// A frame between a bus handler and the socket's steps.
struct queuedFrame {
  enum class kind { kWakeup, kPresence, kTyping } type = kind::kWakeup;
  bus::PresenceState presence;
  bus::TypingState typing;
};

// Every frame is one JSON object and a line feed; members in this order, empty ones left out.
struct frameText {
  std::string text;
  qor::json::Writer w{text};
  explicit frameText(std::string_view type) { w.BeginObject().Key("type").String(type); }
  frameText& Member(std::string_view key, std::string_view value) {
    if (!value.empty()) w.Key(key).String(value);
    return *this;
  }
  std::string Done() {
    w.EndObject();
    text += '\n';
    return std::move(text);
  }
};

std::string readyFrame(const TicketClaims& claims, std::string_view cursor,
                       const std::vector<bus::PresenceState>& snapshot) {
  frameText f("ready");
  f.Member("workspaceId", claims.scope.workspace_id)
      .Member("authorizationGeneration", claims.generation)
      .Member("cursor", cursor);
  if (!snapshot.empty()) {
    f.w.Key("presenceSnapshot").BeginArray();
    for (const bus::PresenceState& p : snapshot) WriteJson(f.w, p);
    f.w.EndArray();
  }
  return f.Done();
}

std::string eventFrame(const EventEnvelope& event) {
  frameText f("event");
  f.Member("cursor", event.id);
  f.w.Key("event");
  WriteJson(f.w, event);
  return f.Done();
}

std::string invalidateFrame(const TicketClaims& claims, std::string_view cursor) {
  frameText f("snapshot.invalidate");
  f.Member("workspaceId", claims.scope.workspace_id).Member("cursor", cursor);
  return f.Done();
}

std::string presenceFrame(const bus::PresenceState& state) {
  frameText f("presence");
  f.w.Key("presence");
  WriteJson(f.w, state);
  return f.Done();
}

std::string typingFrame(const bus::TypingState& state) {
  frameText f("typing");
  f.w.Key("typing");
  WriteJson(f.w, state);
  return f.Done();
}

// A client message must be a JSON object whose "type", when present, is text.
struct clientMessage {
  std::string type;
};
void DecodeJson(qor::json::ObjectReader& o, clientMessage& m) { o.Field("type", m.type); }

bool clientMessageShape(std::string_view message) {
  clientMessage m;
  return static_cast<bool>(qor::json::DecodeObject(
      message, kLenientDecode, [&](qor::json::ObjectReader& o) { DecodeJson(o, m); }));
}

qor::Time fromNanos(std::int64_t ns) { return qor::Time{qor::Nanos(ns)}; }

}  // namespace

// One open realtime socket. Its steps run on the shared threads, never two at once; the bus
// handlers and the socket's callbacks only queue work for them and never block.
struct realtimeSession : std::enable_shared_from_this<realtimeSession> {
  realtimeSession(const Server& server, Server::realtimeSockets& owner, TicketClaims claims,
                  std::shared_ptr<WebSocket> ws)
      : server(server), owner(owner), claims(std::move(claims)), ws(std::move(ws)) {
    auto [c, cancel_fn] = qor::Ctx::Background().WithCancel();
    ctx = std::move(c);
    cancel = std::move(cancel_fn);
  }
  realtimeSession(const realtimeSession&) = delete;
  realtimeSession& operator=(const realtimeSession&) = delete;

  // Bus side and callbacks.
  void Offer(queuedFrame frame);
  void OfferTick();
  void End();  // the session context's end: client gone, revoked, shut down

  // The socket's steps.
  void Run();
  bool SetUp();
  enum class catchUpMode { kToTheEnd, kOnePage };
  bool CatchUp(catchUpMode mode);
  // The frame to write for one event, or none; an error closes the socket.
  qor::Result<std::optional<std::string>> EventFrame(const EventEnvelope& stored);
  qor::Result<bool> ScopeAllowed(const Scope& scope);
  qor::Result<std::optional<bus::PresenceState>> PresenceFrame(const bus::PresenceState& p);
  bool Tick();
  bool Frame(const queuedFrame& frame);
  bool Write(std::string text) { return static_cast<bool>(ws->SendAndWait(std::move(text))); }
  bool CloseWith(std::uint16_t code, std::string_view reason) {
    ws->Close(code, reason);
    closing = true;
    return false;
  }
  bool StillCurrent() {
    return server.authorizationStillCurrent(ctx, claims.principal, kSubscribe, claims.scope,
                                            claims.generation);
  }
  bool Allowed(const std::string& user_id, std::string_view action, const Scope& scope) {
    return server.authorize(ctx, Principal{.user_id = user_id, .identity_id = {}}, action, scope)
        .allowed;
  }
  void Finish();

  const Server& server;
  Server::realtimeSockets& owner;
  const TicketClaims claims;
  const std::shared_ptr<WebSocket> ws;
  qor::Ctx ctx = qor::Ctx::Background();
  qor::CancelFunc cancel;

  // Guarded by mu.
  std::mutex mu;
  std::deque<queuedFrame> queue;
  bool overflow = false;
  bool wakeup_queued = false;  // a wake-up is in the queue, not yet taken
  bool ticked = false;
  bool ended = false;
  bool scheduled = false;
  bool finished = false;

  // Owned by the socket's steps.
  bool started = false;
  bool yield = false;  // end this turn: a catch-up left more for the next
  std::atomic<bool> closing{false};  // also set by the revoke action
  std::string grant_id;
  bool registered = false;
  std::vector<std::unique_ptr<bus::Subscription>> subscriptions;  // events, presence, typing
  std::unique_ptr<capability_relay::CapabilityTimer> ticker;
  std::string cursor;
  seenEvents seen{kSeenEvents};
};

// The shared threads and the open sockets.
struct Server::realtimeSockets {
  explicit realtimeSockets(int threads) {
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { Work(); });
  }
  ~realtimeSockets() { Stop(); }

  // Queues a session's turn; false once stopping.
  bool Schedule(std::shared_ptr<realtimeSession> s) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    ready.push_back(std::move(s));
    cv.notify_one();
    return true;
  }
  void Work() {
    while (true) {
      std::shared_ptr<realtimeSession> s;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !ready.empty(); });
        if (ready.empty()) return;
        s = std::move(ready.front());
        ready.pop_front();
        if (ready.empty()) cv_idle.notify_all();
      }
      s->Run();
    }
  }
  void Add(const std::shared_ptr<realtimeSession>& s) {
    std::lock_guard lock(mu);
    open.insert(s);
  }
  void Remove(const std::shared_ptr<realtimeSession>& s) {
    std::lock_guard lock(mu);
    open.erase(s);
    cv_open.notify_all();
  }
  // Ends every socket, lets the threads finish what they run, and waits (bounded) until
  // every connection has ended.
  void Stop() {
    std::vector<std::shared_ptr<realtimeSession>> sessions;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      sessions.assign(open.begin(), open.end());
    }
    for (auto& s : sessions) {
      s->End();
      s->ws->Drop();
    }
    {
      std::unique_lock lock(mu);
      // Turns still queued run once more, see the end and clean up.
      cv_idle.wait_for(lock, 10s, [&] { return ready.empty(); });
      stopping = true;
      cv.notify_all();
    }
    for (std::thread& t : pool) t.join();
    pool.clear();
    std::vector<std::shared_ptr<realtimeSession>> left;
    {
      std::lock_guard lock(mu);
      left.assign(open.begin(), open.end());
    }
    // Whatever never ran its last turn is cleaned up here.
    for (auto& s : left) s->Finish();
    std::unique_lock lock(mu);
    cv_open.wait_for(lock, 5s, [&] { return open.empty(); });
    open.clear();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable cv_idle;
  std::condition_variable cv_open;
  std::deque<std::shared_ptr<realtimeSession>> ready;   // guarded by mu
  std::set<std::shared_ptr<realtimeSession>> open;      // guarded by mu
  bool stopping = false;                                // guarded by mu
  bool stopped = false;                                 // guarded by mu
  std::vector<std::thread> pool;
};

void Server::realtimeSocketsDeleter::operator()(realtimeSockets* r) const { delete r; }

void Server::shutdownRealtime() {
  if (realtime_) realtime_->Stop();
}

void realtimeSession::Offer(queuedFrame frame) {
  std::unique_lock lock(mu);
  if (finished) return;
  // A wake-up still waiting covers this one: the catch-up it runs reads the log to its end,
  // and this event was in the log before it was published. So a burst of events never fills
  // the queue, and only presence and typing can make a socket fall behind.
  if (frame.type == queuedFrame::kind::kWakeup && wakeup_queued) return;
  if (queue.size() >= kQueueFrames) {
    if (overflow) return;
    overflow = true;
  } else {
    if (frame.type == queuedFrame::kind::kWakeup) wakeup_queued = true;
    queue.push_back(std::move(frame));
  }
  if (std::exchange(scheduled, true)) return;
  lock.unlock();
  owner.Schedule(shared_from_this());
}

void realtimeSession::OfferTick() {
  std::unique_lock lock(mu);
  if (finished) return;
  ticked = true;
  if (std::exchange(scheduled, true)) return;
  lock.unlock();
  owner.Schedule(shared_from_this());
}

void realtimeSession::End() {
  cancel();
  std::unique_lock lock(mu);
  if (finished) return;
  ended = true;
  if (std::exchange(scheduled, true)) return;
  lock.unlock();
  owner.Schedule(shared_from_this());
}

void realtimeSession::Run() {
  if (!started) {
    started = true;
    if (!SetUp()) return Finish();
  }
  for (int step = 0; step < kStepsPerTurn; ++step) {
    enum class next { kEnd, kOverflow, kTick, kFrame } what;
    queuedFrame frame;
    {
      std::lock_guard lock(mu);
      if (ended || ctx.Done()) {
        what = next::kEnd;
      } else if (overflow) {
        what = next::kOverflow;
      } else if (std::exchange(ticked, false)) {
        what = next::kTick;
      } else if (!queue.empty()) {
        what = next::kFrame;
        frame = std::move(queue.front());
        queue.pop_front();
        if (frame.type == queuedFrame::kind::kWakeup) wakeup_queued = false;
      } else {
        scheduled = false;
        return;
      }
    }
    bool go_on = true;
    switch (what) {
      case next::kEnd: go_on = false; break;
      case next::kOverflow: go_on = CloseWith(qor::net::kWsTryAgainLater, "consumer too slow"); break;
      case next::kTick: go_on = Tick(); break;
      case next::kFrame: go_on = Frame(frame); break;
    }
    if (!go_on) return Finish();
    if (std::exchange(yield, false)) break;
  }
  // Still busy: queue another turn behind the other sockets.
  if (!owner.Schedule(shared_from_this())) Finish();
}

bool realtimeSession::SetUp() {
  const Server& s = server;
  // The registry's revoke action may run on any task: it closes the socket and ends the
  // session, which the socket's own steps then notice.
  grant_id = randomID("wsc_").value_or("");
  std::weak_ptr<realtimeSession> weak = weak_from_this();
  activeGrant grant{
      .id = grant_id,
      .kind = std::string(kRealtimeGrant),
      .principal = claims.principal,
      .scope = claims.scope,
      .generation = claims.generation,
      .issued_at = fromNanos(claims.authorized_at_ns),
      .expires_at = {},
      .revoke = [weak](const qor::Ctx&) -> qor::Status {
        if (auto self = weak.lock()) {
          self->ws->Close(qor::net::kWsPolicyViolation, "access revoked");
          self->closing = true;
          self->End();
        }
        return qor::Ok();
      }};
  if (!s.revocations_.Register(std::move(grant))) {
    return CloseWith(qor::net::kWsPolicyViolation, "access revoked");
  }
  registered = true;

  const std::string& workspace = claims.scope.workspace_id;
  struct wanted {
    std::string_view prefix;
    bus::Handler handler;
  };
  const wanted table[] = {
      {kEventSubjectPrefix,
       [weak, workspace](bus::Payload p) {
         auto self = weak.lock();
         if (!self) return;
         auto event = DecodeEvent(
             std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
         if (!event || !event->Validate() || event->workspace_id != workspace) return;
         self->Offer(queuedFrame{});
       }},
      {kRealtimeSocketsPresenceSubjectPrefix,
       [weak](bus::Payload p) {
         auto self = weak.lock();
         if (!self) return;
         queuedFrame f{.type = queuedFrame::kind::kPresence, .presence = {}, .typing = {}};
         if (!decodeBusRecord(p, f.presence) || !f.presence.Validate(self->server.now())) return;
         self->Offer(std::move(f));
       }},
      {kRealtimeSocketsTypingSubjectPrefix,
       [weak](bus::Payload p) {
         auto self = weak.lock();
         if (!self) return;
         queuedFrame f{.type = queuedFrame::kind::kTyping, .presence = {}, .typing = {}};
         if (!decodeBusRecord(p, f.typing) || !f.typing.Validate(self->server.now())) return;
         self->Offer(std::move(f));
       }},
  };
  for (const wanted& w : table) {
    auto sub = s.bus_.Subscribe(std::string(w.prefix) + workspace, w.handler);
    if (!sub) return CloseWith(qor::net::kWsTryAgainLater, "fanout unavailable");
    subscriptions.push_back(std::move(*sub));
  }

  cursor = claims.cursor;
  if (!CatchUp(catchUpMode::kToTheEnd)) return false;
  if (!StillCurrent()) return CloseWith(qor::net::kWsPolicyViolation, "access changed");
  std::vector<bus::PresenceState> snapshot;
  for (const bus::PresenceState& p : s.presence_.Snapshot(workspace).presence) {
    auto visible = PresenceFrame(p);
    if (!visible) return CloseWith(qor::net::kWsPolicyViolation, "access changed");
    if (*visible) snapshot.push_back(std::move(**visible));
  }
  if (!StillCurrent()) return CloseWith(qor::net::kWsPolicyViolation, "access changed");
  if (!Write(readyFrame(claims, cursor, snapshot))) return false;
  ticker = s.capability_timers_->Schedule(s.worker_timings_.realtime_tick,
                                          s.worker_timings_.realtime_tick, [weak] {
                                            if (auto self = weak.lock()) self->OfferTick();
                                          });
  return true;
}

bool realtimeSession::CatchUp(catchUpMode mode) {
  while (true) {
    auto page = server.events_.CatchUp(ctx, claims.scope.workspace_id, cursor, kCatchUpPage);
    if (!page) {
      if (page.error().Is(ErrCursorExpired)) {
        (void)Write(frameText("resync_required").Done());
        return CloseWith(qor::net::kWsPolicyViolation, "cursor expired");
      }
      return CloseWith(qor::net::kWsTryAgainLater, "event store unavailable");
    }
    for (const EventEnvelope& event : page->items) {
      auto frame = EventFrame(event);
      if (!frame) return CloseWith(qor::net::kWsPolicyViolation, "access changed");
      if (*frame && !seen.Has(event.id)) {
        seen.Add(event.id);
        if (!Write(std::move(**frame))) return false;
      }
    }
    const std::string previous = cursor;
    cursor = page->next_cursor.empty() ? std::string(kOriginCursor) : page->next_cursor;
    if (page->items.size() < static_cast<std::size_t>(kCatchUpPage) || cursor == previous) {
      return true;
    }
    if (mode == catchUpMode::kOnePage) {
      // The rest comes in a later turn, so that one socket's backlog does not hold up the
      // others sharing the threads.
      std::lock_guard lock(mu);
      if (!wakeup_queued) {
        queue.push_front(queuedFrame{});
        wakeup_queued = true;
      }
      yield = true;
      return true;
    }
  }
}

qor::Result<std::optional<std::string>> realtimeSession::EventFrame(const EventEnvelope& stored) {
  EventEnvelope event = stored;
  if (!enrichEventScope(event)) return std::optional<std::string>();
  const Scope scope = event.Scope();
  if (!claims.scope.Contains(scope)) return std::optional<std::string>();
  if (claims.scope.AllowsEvent(event)) {
    auto allowed = ScopeAllowed(scope);
    if (!allowed) return qor::Fail(allowed.error());
    if (!*allowed) return std::optional<std::string>();
    return std::optional<std::string>(eventFrame(event));
  }
  if (!scope.agent_id.empty() || !scope.session_id.empty()) {
    auto allowed = ScopeAllowed(scope);
    if (!allowed) return qor::Fail(allowed.error());
    if (!*allowed) return std::optional<std::string>();
    return std::optional<std::string>(invalidateFrame(claims, event.id));
  }
  return std::optional<std::string>();
}

qor::Result<bool> realtimeSession::ScopeAllowed(const Scope& scope) {
  if (!claims.scope.Contains(scope)) return false;
  auto decision = server.authorizer_.Authorize(ctx, claims.principal, kSubscribe, scope);
  if (!decision) {
    if (decision.error().Is(ErrDenied)) return false;
    return qor::Fail(decision.error());
  }
  if (!decision->allowed) return false;
  if (decision->generation == claims.generation) return true;
  return qor::Fail(ErrDenied);
}

qor::Result<std::optional<bus::PresenceState>> realtimeSession::PresenceFrame(
    const bus::PresenceState& p) {
  const qor::Time now = server.now();
  const std::optional<bus::PresenceState> none;
  if (!p.Validate(now) || !(p.expires_at > now) || !server.presence_.IsCurrentPresence(p)) {
    return none;
  }
  const Scope presence_scope{
      .workspace_id = p.workspace_id, .project_id = p.project_id, .channel_id = p.channel_id};
  auto allowed = ScopeAllowed(presence_scope);
  if (!allowed) return qor::Fail(allowed.error());
  if (!*allowed || !Allowed(p.user_id, "presence.heartbeat", presence_scope)) return none;
  bus::PresenceState sent = p;
  if (!p.voice_channel_id.empty()) {
    const Scope voice_scope{.workspace_id = p.workspace_id,
                            .project_id = p.voice_project_id,
                            .channel_id = p.voice_channel_id};
    auto voice = ScopeAllowed(voice_scope);
    if (!voice) return qor::Fail(voice.error());
    const bool keep = *voice && Allowed(p.user_id, "voice.join", voice_scope) &&
                      p.status != "offline";
    if (!keep) {
      sent.voice_project_id.clear();
      sent.voice_channel_id.clear();
    }
  }
  if (!server.presence_.IsCurrentPresence(p)) return none;
  return std::optional<bus::PresenceState>(std::move(sent));
}

bool realtimeSession::Tick() {
  if (!StillCurrent()) return CloseWith(qor::net::kWsPolicyViolation, "access changed");
  // A missing pong drops the connection, which ends the session through its close callback.
  ws->Ping(kPongWait);
  return true;
}

bool realtimeSession::Frame(const queuedFrame& frame) {
  switch (frame.type) {
    case queuedFrame::kind::kWakeup:
      return CatchUp(catchUpMode::kOnePage);
    case queuedFrame::kind::kPresence: {
      auto sent = PresenceFrame(frame.presence);
      if (!sent) return CloseWith(qor::net::kWsPolicyViolation, "access changed");
      if (!*sent) return true;
      return Write(presenceFrame(**sent));
    }
    case queuedFrame::kind::kTyping: {
      const bus::TypingState& t = frame.typing;
      const Scope typing_scope{
          .workspace_id = t.workspace_id, .project_id = t.project_id, .channel_id = t.channel_id};
      auto allowed = ScopeAllowed(typing_scope);
      if (!allowed) return CloseWith(qor::net::kWsPolicyViolation, "access changed");
      if (!*allowed || !Allowed(t.user_id, "typing.publish", typing_scope)) return true;
      return Write(typingFrame(t));
    }
  }
  return true;
}

void realtimeSession::Finish() {
  {
    std::lock_guard lock(mu);
    if (finished) return;
    finished = true;
    queue.clear();
  }
  ticker.reset();
  for (auto it = subscriptions.rbegin(); it != subscriptions.rend(); ++it) (void)(*it)->Unsubscribe();
  subscriptions.clear();
  if (registered) server.revocations_.Unregister(grant_id);
  cancel();
  // A close already sent gets its handshake (the socket layer bounds it); otherwise the
  // connection goes at once.
  if (!closing) ws->Drop();
}

Response Server::handleWebSocket(Request& req) const {
  if (req.has_query) {
    return writeProblem(401, "unauthenticated", "Credentials are not accepted in the WebSocket URL.");
  }
  auto selected = ticketFromSubprotocol(req.headers.Get("Sec-WebSocket-Protocol").value_or(""));
  if (!selected) {
    return writeProblem(401, "unauthenticated", "A one-use realtime ticket is required.");
  }
  auto claims = tickets_.Consume(req.ctx, selected->ticket);
  if (!claims) {
    return writeProblem(401, "invalid_ticket",
                        "The realtime ticket is invalid, expired or already used.");
  }
  if (!authorizationStillCurrent(req.ctx, claims->principal, kSubscribe, claims->scope,
                                 claims->generation) ||
      revocations_.IsRevoked(claims->principal, fromNanos(claims->authorized_at_ns),
                             claims->scope, claims->generation)) {
    return writeProblem(403, "revoked", "Realtime access was revoked.");
  }
  qor::net::WsAcceptOptions accept;
  accept.subprotocols = {selected->entry};
  accept.origin_patterns = origins_;
  accept.session.read_mode = qor::net::WsReadMode::kJson;
  accept.session.json_accept = clientMessageShape;
  return qor::net::AcceptWebSocket(
      req, std::move(accept),
      [this, claims = std::move(*claims)](std::shared_ptr<WebSocket> ws) mutable {
        auto session =
            std::make_shared<realtimeSession>(*this, *realtime_, std::move(claims), ws);
        realtime_->Add(session);
        std::weak_ptr<realtimeSession> weak = session;
        // Client messages are read and ignored; the end of reading ends the session, and
        // the socket leaves the open set once its connection has ended.
        ws->Start(qor::net::WsHandlers{
            .on_message = [](qor::net::WsMessage) {},
            .on_close =
                [this, weak](const qor::net::WsCloseInfo&) {
                  if (auto self = weak.lock()) {
                    self->End();
                    realtime_->Remove(self);
                  }
                }});
        {
          std::lock_guard lock(session->mu);
          session->scheduled = true;
        }
        if (!realtime_->Schedule(session)) {
          ws->Drop();
        }
      });
}

void Server::makeRealtime(int threads) {
  realtime_.reset(new realtimeSockets(threads > 0 ? threads : kDefaultRealtimeThreads));
}

}  // namespace tidewire::server
