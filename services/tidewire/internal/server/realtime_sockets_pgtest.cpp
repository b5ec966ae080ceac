// Realtime sockets end to end: the Server behind a loopback listener over the migrated
// schema and a real nats-server, keelhouse's decisions faked, clients from libs/net.

#include <gtest/gtest.h>

#include <thread>

#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/websocket.hpp"
#include "libs/net/ws_client.hpp"
#include "services/tidewire/internal/server/live_server_testing.hpp"

namespace tidewire::server {
namespace {

using namespace std::chrono_literals;
using testing::FakeAuthorizer;
using testing::LiveServerTest;
using testing::Loopback;

// Decides as FakeAuthorizer does; once held, every call waits until released.
class HeldAuthorizer final : public authz::Authorizer {
 public:
  // Keeps a reference to the authorizer it wraps, so that authorizer must outlive this one. In
  // RealtimeTest the wrapped object is the base fixture's authorizer_, which is built before any
  // member of the derived class. Because it is a reference, generation changes a test makes on
  // authorizer_ later are seen through this object too.
  explicit HeldAuthorizer(const FakeAuthorizer& inner) : inner_(inner) {}
  // Each call takes the lock and, while held_ is true, blocks until Release clears it; only then
  // does it delegate to the wrapped authorizer. While not held, the wait's predicate is already
  // true, so the call passes straight through. Calls can arrive from several socket workers at
  // once, which is why all state sits behind mu_.
  qor::Result<authz::AuthorizationDecision> Authorize(const qor::Ctx& ctx, const Principal& p,
                                                      std::string_view action,
                                                      const Scope& scope) const override {
    {
      std::unique_lock lock(mu_);
      // Only calls that will really block are counted, so WaitHeldCall proves that some socket
      // step is stuck here and not merely that a call passed by.
      if (held_) ++waiting_;
      // Wakes WaitHeldCall, whose predicate reads waiting_; without this notification it would
      // sleep until its ten-second bound.
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    }
    // Delegation happens after the lock is dropped, so calls freed by one Release run in parallel
    // and the wrapped fake's own locking is never nested inside mu_.
    return inner_.Authorize(ctx, p, action, scope);
  }
  // Resetting waiting_ makes WaitHeldCall count only calls that arrive after this Hold, not ones
  // from an earlier hold in the same test.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
    waiting_ = 0;
  }
  // Returns false when no call has blocked within ten seconds, so a test that asserts on it fails
  // instead of hanging.
  bool WaitHeldCall() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }
  // notify_all is needed because every blocked Authorize call shares the one condition variable
  // and each must recheck held_.
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  const FakeAuthorizer& inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Mutable because Authorize is const but must count itself. waiting_ only rises between a Hold
  // and the next Hold.
  mutable int waiting_ = 0;  // guarded by mu_
  bool held_ = false;        // guarded by mu_
};

// One received message. text keeps the raw frame, trailing newline included. type and cursor stay
// empty when the frame is not JSON or lacks those members.
struct Frame {
  std::string type;
  std::string cursor;
  std::string text;
};

class RealtimeTest : public LiveServerTest {
 protected:
  // held_ wraps authorizer_ from LiveServerTest. Each test gets a fresh workspace and user.
  RealtimeTest() : held_(authorizer_), ws_(NewWorkspace()), user_(NewUser()) {}

  // The server always authorizes through held_. realtime_tick is set to an hour so periodic
  // rechecks never fire during a test unless adjust lowers it, as the generation-recheck test does
  // with 50ms. adjust runs last so it can override any option.
  void Serve(std::function<void(ServerOptions&)> adjust = {}) {
    ServerOptions o = LiveOptions(*switch_, qor::DefaultClock());
    o.authorizer = &held_;
    o.worker_timings.realtime_tick = 1h;
    if (adjust) adjust(o);
    server_ = MakeServer(std::move(o));
    // A failed ASSERT here only returns from Serve, leaving loopback_ null. The test then goes on
    // and fails at its first use.
    ASSERT_NE(server_, nullptr);
    loopback_ = std::make_unique<Loopback>(*server_);
  }
  // Clients go first, so their sockets close before the server shuts down. The loopback, built
  // over *server_, is reset before the server it was built from.
  void TearDown() override {
    clients_.reset();
    if (server_) {
      (void)server_->Close();
      server_->shutdownRealtime();
    }
    loopback_.reset();
    server_.reset();
  }

  Scope WorkspaceScope() const { return Scope{.workspace_id = ws_}; }

  // A ticket for user_ and the scope; its token.
  std::string Ticket(const Scope& scope, std::string_view cursor = "") {
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject().Key("principal");
    WriteJson(w, Principal{.user_id = user_, .identity_id = {}});
    w.Key("scope");
    WriteJson(w, scope);
    // An empty cursor leaves the member out. Such a socket starts from the log's origin, reported
    // in its ready frame as evt_origin.
    if (!cursor.empty()) w.Key("cursor").String(cursor);
    w.EndObject();
    testing::Reply r = loopback_->Post("/internal/v1/realtime/tickets", body);
    // EXPECT rather than ASSERT because this function returns a value. On a refusal or a reply
    // without a ticket it returns an empty string, and the later Open fails.
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = qor::json::Parse(r.body);
    if (!v || v->Find("ticket") == nullptr) return "";
    return v->Find("ticket")->string_value();
  }

  // The ticket travels only as the subprotocol "qor-ticket.<ticket>". query is appended raw to the
  // path, which lets a test put credentials in the URL. When the handshake is refused, res
  // receives the status and body.
  qor::Result<std::shared_ptr<qor::net::WebSocket>> Open(const std::string& ticket,
                                                         qor::net::WsHandshakeResponse* res = nullptr,
                                                         std::string_view query = "") {
    qor::net::WsConnectOptions o;
    o.subprotocols = {"qor-ticket." + ticket};
    return clients_->Connect(qor::Ctx::Background().WithTimeout(10s),
                             "ws://" + loopback_->address() + "/v1/realtime/ws" +
                                 std::string(query),
                             o, res);
  }

  // Returns nullopt when no message arrives within the timeout or the socket is closed. Frames
  // that are not JSON still come back, with only text set.
  static std::optional<Frame> Next(qor::net::WebSocket& ws, qor::Nanos timeout = 10s) {
    auto m = ws.Receive(timeout);
    if (!m) return std::nullopt;
    Frame f;
    f.text = m->data;
    auto v = qor::json::Parse(m->data);
    if (v && v->Find("type")) f.type = v->Find("type")->string_value();
    if (v && v->Find("cursor")) f.cursor = v->Find("cursor")->string_value();
    return f;
  }
  // Frames until "ready" (included).
  static std::vector<Frame> UntilReady(qor::net::WebSocket& ws) {
    // The loop also ends when Next times out, so the result may lack the ready frame. Callers
    // check its size, for example 301 for 300 events plus ready.
    std::vector<Frame> out;
    while (auto f = Next(ws)) {
      out.push_back(*f);
      if (f->type == "ready") break;
    }
    return out;
  }
  // Drains any frames still queued, then waits for the close handshake. With no close within ten
  // seconds it returns a default WsCloseInfo, so code and reason checks fail instead of hanging.
  static qor::net::WsCloseInfo Closed(qor::net::WebSocket& ws) {
    while (ws.Receive(10s)) {
    }
    return ws.WaitClosed(10s).value_or(qor::net::WsCloseInfo{});
  }

  // Returns the envelope it stored so a test can use its id as a ticket cursor or an expected
  // frame cursor.
  EventEnvelope Stored(EventEnvelope e) {
    auto inserted = store_.Append(ctx_, e);
    EXPECT_TRUE(inserted) << inserted.error().Message();
    return e;
  }
  EventEnvelope StoredWorkItem() {
    return Stored(WorkItemEvent(NewEventID(), ws_, user_, qor::DefaultClock().Now()));
  }
  // Builds an event without storing it. With no session, scope_kind is "agent" and scope_id is the
  // agent id. For AgentEvent("agt_a", "ses_1") it is "session"/"ses_1", with payload
  // {"agentId":"agt_a","sessionId":"ses_1"}. The payload is spliced by hand, so ids must not
  // contain quotes.
  EventEnvelope AgentEvent(std::string_view agent, std::string_view session = "") {
    EventEnvelope e = WorkItemEvent(NewEventID(), ws_, user_, qor::DefaultClock().Now());
    e.scope_kind = session.empty() ? "agent" : "session";
    e.scope_id = std::string(session.empty() ? agent : session);
    e.type = "agent.updated";
    e.aggregate_type = "agent";
    e.payload.text = "{\"agentId\":\"" + std::string(agent) + "\"" +
                     (session.empty() ? "" : ",\"sessionId\":\"" + std::string(session) + "\"") +
                     "}";
    return e;
  }
  // Publishes the encoded event on the workspace's events subject. Sockets treat it as a signal to
  // read the log after their cursor, so the event must already be stored.
  void Wake(const EventEnvelope& e) {
    ASSERT_TRUE(nats_bus_->Publish(ctx_, "qx.collaboration.events." + ws_, *EncodeEvent(e)));
  }

  HeldAuthorizer held_;
  std::string ws_;
  std::string user_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Loopback> loopback_;
  std::unique_ptr<qor::net::WsClient> clients_ = std::make_unique<qor::net::WsClient>();
};

// A ticket in the query string is refused with 401. That refusal does not spend it, since the same
// ticket then opens a socket, and a second use is refused as invalid_ticket.
TEST_F(RealtimeTest, AdmissionRefusals) {
  Serve();
  const std::string ticket = Ticket(WorkspaceScope());
  qor::net::WsHandshakeResponse res;
  EXPECT_FALSE(Open(ticket, &res, "?ticket=" + ticket));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, testing::ProblemBody(401, "unauthenticated",
                                           "Credentials are not accepted in the WebSocket URL."));

  auto first = Open(ticket);
  ASSERT_TRUE(first) << first.error().Message();
  // Its start-up asks the authorizer too; done before the generation below is queued.
  ASSERT_EQ(UntilReady(**first).size(), 1u);
  res = {};
  EXPECT_FALSE(Open(ticket, &res));
  EXPECT_EQ(res.status, 401);
  EXPECT_NE(res.body.find("\"invalid_ticket\""), std::string::npos) << res.body;

  // The generation moved after issue: refused, and the ticket is spent all the same.
  const std::string moved = Ticket(WorkspaceScope());
  {
    // The fake's generations list is changed under its own mutex after the ticket was issued under
    // gen_1. Admission therefore answers 403 revoked, and a retry gets 401 because the refused
    // attempt spent the ticket.
    std::lock_guard lock(authorizer_.mu);
    authorizer_.generations = {"gen_2"};
  }
  res = {};
  EXPECT_FALSE(Open(moved, &res));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, testing::ProblemBody(403, "revoked", "Realtime access was revoked."));
  res = {};
  EXPECT_FALSE(Open(moved, &res));
  EXPECT_EQ(res.status, 401);
}

// With no cursor and no events, exactly one frame arrives, the ready frame carrying gen_1 and the
// cursor evt_origin, and it is compared byte for byte.
TEST_F(RealtimeTest, ReadyWithoutEventsReportsTheOrigin) {
  Serve();
  auto ws = Open(Ticket(WorkspaceScope()));
  ASSERT_TRUE(ws) << ws.error().Message();
  auto frames = UntilReady(**ws);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text, "{\"type\":\"ready\",\"workspaceId\":\"" + ws_ +
                                "\",\"authorizationGeneration\":\"gen_1\",\"cursor\":\"evt_origin\"}\n");
}

TEST_F(RealtimeTest, CatchUpDeliversEveryEventAfterTheCursorInOrder) {
  Serve();
  const EventEnvelope start = StoredWorkItem();
  std::vector<std::string> ids;
  // The cursor is start.id, so start itself is not delivered. 300 events plus the ready frame give
  // the 301 expected below.
  for (int i = 0; i < 300; ++i) ids.push_back(StoredWorkItem().id);
  auto ws = Open(Ticket(WorkspaceScope(), start.id));
  ASSERT_TRUE(ws) << ws.error().Message();
  auto frames = UntilReady(**ws);
  ASSERT_EQ(frames.size(), 301u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(frames[i].type, "event");
    EXPECT_EQ(frames[i].cursor, ids[i]);
  }
  EXPECT_EQ(frames.back().type, "ready");
  EXPECT_EQ(frames.back().cursor, ids.back());

  // Live: a wake-up makes the socket read what follows its cursor.
  const EventEnvelope live = StoredWorkItem();
  Wake(live);
  auto f = Next(**ws);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, "event");
  EXPECT_EQ(f->cursor, live.id);
}

// The raw INSERT stores a row with no actor between a and b. Only a and b are delivered, the ready
// cursor moves past the bad row to b, and close_info is empty, so the socket stays open.
TEST_F(RealtimeTest, AnUnreadableStoredEventIsSkipped) {
  Serve();
  const EventEnvelope start = StoredWorkItem();
  const EventEnvelope a = StoredWorkItem();
  // A row without an actor: the log holds it, but it is no valid event.
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "INSERT INTO collaboration_events (id, workspace_id, scope_kind, "
                          "scope_id, event_type, aggregate_type, aggregate_id, aggregate_version, "
                          "payload) VALUES ($1, $2::uuid, 'workspace', $2, 'work_item.updated', "
                          "'work_item', $1, 1, '{}')",
                          {NewEventID(), ws_}));
  const EventEnvelope b = StoredWorkItem();
  auto ws = Open(Ticket(WorkspaceScope(), start.id));
  ASSERT_TRUE(ws) << ws.error().Message();
  auto frames = UntilReady(**ws);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].cursor, a.id);
  EXPECT_EQ(frames[1].cursor, b.id);
  EXPECT_EQ(frames[2].type, "ready");
  EXPECT_EQ(frames[2].cursor, b.id);
  EXPECT_FALSE((*ws)->close_info());
}

// A workspace socket receives agent and session events only as snapshot.invalidate frames, plus
// the plain work item as a full event. An agent_a socket gets agent_a's own event in full, its
// session event as an invalidation, and nothing from agt_b or the plain item.
TEST_F(RealtimeTest, EventsAreFilteredByTheSocketScope) {
  Serve();
  const EventEnvelope start = StoredWorkItem();
  const EventEnvelope agent_a = Stored(AgentEvent("agt_a"));
  const EventEnvelope session_a = Stored(AgentEvent("agt_a", "ses_1"));
  const EventEnvelope agent_b = Stored(AgentEvent("agt_b"));
  const EventEnvelope plain = StoredWorkItem();
  struct Case {
    const char* name;
    Scope scope;
    std::vector<std::pair<std::string, std::string>> want;  // type, cursor
  };
  const Case cases[] = {
      {"workspace",
       WorkspaceScope(),
       {{"snapshot.invalidate", agent_a.id},
        {"snapshot.invalidate", session_a.id},
        {"snapshot.invalidate", agent_b.id},
        {"event", plain.id}}},
      {"agent A",
       Scope{.workspace_id = ws_, .agent_id = "agt_a"},
       {{"event", agent_a.id}, {"snapshot.invalidate", session_a.id}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = Open(Ticket(c.scope, start.id));
    ASSERT_TRUE(ws) << ws.error().Message();
    auto frames = UntilReady(**ws);
    ASSERT_FALSE(frames.empty());
    // Drops the ready frame so only delivered events are compared.
    frames.pop_back();
    std::vector<std::pair<std::string, std::string>> got;
    for (const Frame& f : frames) got.emplace_back(f.type, f.cursor);
    EXPECT_EQ(got, c.want);
    for (const Frame& f : frames) {
      if (f.type == "snapshot.invalidate") {
        // An invalidation carries only type, workspace and cursor, never the event payload.
        EXPECT_EQ(f.text, "{\"type\":\"snapshot.invalidate\",\"workspaceId\":\"" + ws_ +
                              "\",\"cursor\":\"" + f.cursor + "\"}\n");
      }
    }
  }
}

// Two projects are created with slugs "p" and "q", the ids with their first four characters cut
// off. The socket is scoped to prj_q.
TEST_F(RealtimeTest, AnotherProjectsEventIsNotEvenAskedAbout) {
  Serve();
  for (const char* project : {"prj_p", "prj_q"}) {
    ASSERT_TRUE(pool_->Exec(ctx_,
                            "INSERT INTO projects (id, workspace_id, slug, name) "
                            "VALUES ($1, $2::uuid, $3, 'Project')",
                            {std::string(project), ws_, std::string(project).substr(4)}));
  }
  const EventEnvelope start = StoredWorkItem();
  auto ws = Open(Ticket(Scope{.workspace_id = ws_, .project_id = "prj_q"}, start.id));
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_EQ(UntilReady(**ws).size(), 1u);
  // Counted after start-up, so the growth checked at the end comes only from the woken events.
  const std::size_t calls = authorizer_.Calls().size();
  EventEnvelope other = WorkItemEvent(NewEventID(), ws_, user_, qor::DefaultClock().Now());
  other.scope_kind = "project";
  other.scope_id = "prj_p";
  other.project_id = "prj_p";
  Stored(other);
  const EventEnvelope mine = [&] {
    EventEnvelope e = WorkItemEvent(NewEventID(), ws_, user_, qor::DefaultClock().Now());
    e.scope_kind = "project";
    e.scope_id = "prj_q";
    e.project_id = "prj_q";
    return Stored(e);
  }();
  Wake(other);
  Wake(mine);
  // Both events are woken, but the first frame is mine. The loop below shows the authorizer was
  // never asked about prj_p, and the count shows it was asked about prj_q.
  auto f = Next(**ws);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cursor, mine.id);
  for (const auto& call : authorizer_.Calls()) EXPECT_NE(call.scope.project_id, "prj_p");
  EXPECT_GT(authorizer_.Calls().size(), calls);
}

// With the tick lowered to 50ms, a recheck soon sees gen_2 and closes the socket with 1008 "access
// changed".
TEST_F(RealtimeTest, ChangedGenerationAtARecheckClosesTheSocket) {
  Serve([](ServerOptions& o) { o.worker_timings.realtime_tick = 50ms; });
  auto ws = Open(Ticket(WorkspaceScope()));
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_EQ(UntilReady(**ws).size(), 1u);
  {
    std::lock_guard lock(authorizer_.mu);
    authorizer_.generations = {"gen_2"};
  }
  auto closed = Closed(**ws);
  EXPECT_EQ(closed.code, 1008);
  EXPECT_EQ(closed.reason, "access changed");
}

TEST_F(RealtimeTest, ACursorNoLongerInTheLogAsksForAResync) {
  Serve();
  // A cursor of "evt_" and 32 zeros is not in the log. The socket sends resync_required, then
  // closes with 1008 "cursor expired".
  auto ws = Open(Ticket(WorkspaceScope(), "evt_" + std::string(32, '0')));
  ASSERT_TRUE(ws) << ws.error().Message();
  auto f = Next(**ws);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "{\"type\":\"resync_required\"}\n");
  auto closed = Closed(**ws);
  EXPECT_EQ(closed.code, 1008);
  EXPECT_EQ(closed.reason, "cursor expired");
}

TEST_F(RealtimeTest, ASocketThatFallsBehindIsClosed) {
  Serve();
  const EventEnvelope start = StoredWorkItem();
  auto ws = Open(Ticket(WorkspaceScope(), start.id));
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_EQ(UntilReady(**ws).size(), 1u);
  // Holding, then waking, parks the socket's step inside Authorize; WaitHeldCall confirms this
  // before presence messages are sent.
  held_.Hold();
  Wake(StoredWorkItem());
  ASSERT_TRUE(held_.WaitHeldCall());
  // The socket's steps wait on keelhouse; presence messages pile up behind them.
  bus::PresenceState p{.workspace_id = ws_,
                       .user_id = user_,
                       .status = "online",
                       .expires_at = qor::DefaultClock().Now() + 20s};
  std::string text;
  qor::json::Writer w(text);
  WriteJson(w, p);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(nats_bus_->Publish(ctx_, "qx.collaboration.presence." + ws_, text));
  }
  // Once released, the socket finds its backlog of 300 presence messages too long and closes with
  // 1013 "consumer too slow".
  held_.Release();
  auto closed = Closed(**ws);
  EXPECT_EQ(closed.code, 1013);
  EXPECT_EQ(closed.reason, "consumer too slow");
}

// Unlike the presence backlog above, 300 wake-ups sent while the socket is held do not close it.
// Every event arrives afterwards, in order.
TEST_F(RealtimeTest, ABurstOfEventsDoesNotOverflowTheQueue) {
  Serve();
  const EventEnvelope start = StoredWorkItem();
  auto ws = Open(Ticket(WorkspaceScope(), start.id));
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_EQ(UntilReady(**ws).size(), 1u);
  held_.Hold();
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    const EventEnvelope e = StoredWorkItem();
    ids.push_back(e.id);
    Wake(e);
    // Waiting only after the first wake ensures the socket is already blocked when the other 299
    // wake-ups arrive.
    if (i == 0) {
      ASSERT_TRUE(held_.WaitHeldCall());
    }
  }
  held_.Release();
  for (const std::string& id : ids) {
    auto f = Next(**ws);
    ASSERT_TRUE(f) << id;
    EXPECT_EQ(f->cursor, id);
  }
  EXPECT_FALSE((*ws)->close_info());
}

// A binary JSON message is read and ignored, and the socket stays open for 200ms. A text message
// that is a JSON array rather than an object closes it with 1007.
TEST_F(RealtimeTest, ClientMessagesAreReadAndIgnoredUnlessMalformed) {
  Serve();
  auto ws = Open(Ticket(WorkspaceScope()));
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_EQ(UntilReady(**ws).size(), 1u);
  ASSERT_TRUE((*ws)->SendBinary("{\"type\":\"hello\"}"));
  EXPECT_FALSE((*ws)->WaitClosed(200ms));
  ASSERT_TRUE((*ws)->Send("[1,2]"));
  auto closed = Closed(**ws);
  EXPECT_EQ(closed.code, 1007);
}

TEST_F(RealtimeTest, PresenceFramesAreCurrentAndReduced) {
  Serve();
  // The server is started here, as the presence tracker queried below needs.
  ASSERT_TRUE(server_->Start());
  auto ws = Open(Ticket(WorkspaceScope()));
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_EQ(UntilReady(**ws).size(), 1u);
  const qor::Time now = qor::DefaultClock().Now();
  auto publish = [&](const bus::PresenceState& p) {
    std::string text;
    qor::json::Writer w(text);
    WriteJson(w, p);
    ASSERT_TRUE(nats_bus_->Publish(ctx_, "qx.collaboration.presence." + ws_, text));
  };
  bus::PresenceState offline{.workspace_id = ws_,
                             .session_id = "ses_1",
                             .voice_channel_id = "ch_voice",
                             .user_id = user_,
                             .status = "offline",
                             .expires_at = now + 20s};
  publish(offline);
  auto f = Next(**ws);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, "presence");
  // The offline state is delivered, but its frame omits voiceChannelId.
  EXPECT_EQ(f->text.find("voiceChannelId"), std::string::npos) << f->text;

  // The tracker holds a state expiring later: an older one is not delivered, a newer one is.
  bus::PresenceState newer = offline;
  newer.status = "online";
  newer.voice_channel_id.clear();
  newer.expires_at = now + 30s;
  publish(newer);
  ASSERT_TRUE(f = Next(**ws));
  EXPECT_NE(f->text.find("\"online\""), std::string::npos) << f->text;
  bus::PresenceState older = newer;
  older.status = "away";
  older.expires_at = now + 25s;
  // The tracker's own subscription may lag the socket's.
  for (int i = 0; i < 500 && server_->presence().IsCurrentPresence(older); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  publish(older);
  bus::PresenceState marker = newer;
  marker.session_id = "ses_2";
  // marker is from another session, so it is always delivered. Seeing it as the next frame shows
  // that older was dropped rather than merely late.
  publish(marker);
  ASSERT_TRUE(f = Next(**ws));
  EXPECT_NE(f->text.find("ses_2"), std::string::npos) << f->text;
}

TEST_F(RealtimeTest, ALostBusClosesEverySocket) {
  Serve();
  ASSERT_TRUE(server_->Start());
  auto a = Open(Ticket(WorkspaceScope()));
  auto b = Open(Ticket(WorkspaceScope()));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(UntilReady(**a).size(), 1u);
  ASSERT_EQ(UntilReady(**b).size(), 1u);
  // Stopping the broker closes both open sockets with 1008 "access revoked".
  nats_.Stop();
  for (auto* ws : {&*a, &*b}) {
    auto closed = Closed(**ws);
    EXPECT_EQ(closed.code, 1008);
    EXPECT_EQ(closed.reason, "access revoked");
  }
}

}  // namespace
}  // namespace tidewire::server
