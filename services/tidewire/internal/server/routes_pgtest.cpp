// The routes that keep durable state, end to end: the Server over loopback HTTP on the
// migrated schema, a real nats-server as the bus, and stand-ins for keelhouse's
// authorization callback and the media and documents control servers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/json/decode.hpp"
#include "libs/testkit/ports.hpp"
#include "libs/testkit/standin_http.hpp"
#include "libs/timefmt/timefmt.hpp"
#include "services/tidewire/internal/bus/nats_server_testing.hpp"
#include "services/tidewire/internal/postgres/pgtest_fixture.hpp"
#include "services/tidewire/internal/server/server.hpp"
#include "services/tidewire/internal/server/server_testing.hpp"

namespace tidewire::server {
namespace {

using namespace std::chrono_literals;
using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;
using testing::kInternalToken;
using testing::Loopback;
using testing::ProblemBody;
using testing::Reply;

// Creates a fresh directory under QOR_TEST_TMPDIR, or /tmp when it is unset, and returns its path.
// mkdtemp fills in the six X characters.
std::string TempDir() {
  const char* base = std::getenv("QOR_TEST_TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/routesXXXXXX";
  return ::mkdtemp(tmpl.data());
}

// Sets a JSON content type because the HTTP clients of the code under test read these replies as
// JSON.
StandinReply JsonReply(int status, std::string body) {
  StandinReply r = StandinReply::Text(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// The whole microsecond now, which PostgreSQL keeps exactly.
qor::Time RoutesMicrosNow() {
  // Truncating to whole microseconds lets times stored in PostgreSQL compare equal when read back,
  // as in disconnect_after == Now() + 24h.
  return std::chrono::time_point_cast<std::chrono::microseconds>(qor::DefaultClock().Now());
}

// Messages of one bus subject, waited on with a bound.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;

  // The handler may run on a bus thread, so every append is made under mu and wakes any Next
  // waiting for that index.
  bus::Handler handler() {
    return [this](bus::Payload p) {
      std::lock_guard lock(mu);
      got.emplace_back(p.begin(), p.end());
      cv.notify_all();
    };
  }
  // index counts every message received since the subscription, from zero. Returns nullopt after
  // five seconds without that many messages.
  std::optional<std::string> Next(std::size_t index) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 5s, [&] { return got.size() > index; })) return std::nullopt;
    return got[index];
  }
};

class RoutesTest : public postgres::StoreTest {
 protected:
  // The broker gets its own temporary directory plus a fixed user and secret. The test's bus
  // client connects to it in SetUp.
  RoutesTest() : nats_(TempDir(), "qor", "routes-bus-secret") {}

  // The fake servers start first, because the authorizer and control clients are built from their
  // base URLs. The decision handler is installed before the server is built, so no authorization
  // call can go unanswered.
  void SetUp() override {
    ASSERT_TRUE(authz_.Start());
    ASSERT_TRUE(media_.Start());
    ASSERT_TRUE(documents_.Start());
    authz_.SetHandler([this](const StandinRequest& req) { return Decide(req); });
    ASSERT_TRUE(nats_.Start());
    auto bus = bus::NewNATSBus(nats_.url(), "qor-tidewire");
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
    auto authorizer = authz::NewHTTPAuthorizer(
        authz_.base_url() + "/internal/v1/realtime/authorize", kInternalToken);
    ASSERT_TRUE(authorizer) << authorizer.error().Message();
    authorizer_ = std::move(*authorizer);
    auto media = grants::NewHTTPLiveKitControl(media_.base_url(), testing::kLiveKitKey,
                                               testing::kLiveKitSecret);
    ASSERT_TRUE(media) << media.error().Message();
    media_control_ = std::move(*media);
    auto documents = grants::NewHTTPDocumentControl(documents_.base_url(), kInternalToken);
    ASSERT_TRUE(documents) << documents.error().Message();
    document_control_ = std::move(*documents);
    server_ = Build(store_);
    ASSERT_TRUE(server_);
    http_ = std::make_unique<Loopback>(*server_);
    ws_ = NewWorkspace();
    user_ = NewUser();
  }

  // The clock is the fake clock, so every expiry in a reply can be computed exactly. events is a
  // parameter so a test can swap in an unreachable store while replay and everything else stay
  // shared.
  std::unique_ptr<Server> Build(EventStore& events) {
    ServerOptions o;
    o.internal_service_token = kInternalToken;
    o.authorizer = authorizer_.get();
    o.events = &events;
    o.replay = &store_;
    o.bus = bus_.get();
    o.ticket_signing_key = testing::kTicketKey;
    o.document_signing_key = testing::kDocumentKey;
    o.livekit_api_key = testing::kLiveKitKey;
    o.livekit_secret = testing::kLiveKitSecret;
    o.livekit_public_url = testing::kLiveKitPublicURL;
    o.media_control = media_control_.get();
    o.document_control = document_control_.get();
    o.clock = &clock_;
    auto built = NewServer(std::move(o));
    EXPECT_TRUE(built) << built.error().Message();
    return built ? std::move(*built) : nullptr;
  }

  // keelhouse's answers, one per call in order; "gen_1" decided now once they run out.
  StandinReply Decide(const StandinRequest& req) {
    std::lock_guard lock(mu_);
    for (const std::string& action : refuse_) {
      if (req.body.find("\"action\":\"" + action + "\"") != std::string::npos) {
        return JsonReply(403, "{}");
      }
    }
    if (!script_.empty()) {
      StandinReply r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    return Allow("gen_1", clock_.Now());
  }
  static StandinReply Allow(std::string_view generation, qor::Time at) {
    return JsonReply(200, "{\"allowed\":true,\"generation\":\"" + std::string(generation) +
                              "\",\"authorizedAt\":\"" + qor::timefmt::FormatRFC3339Nano(at) +
                              "\"}");
  }
  void Script(std::vector<StandinReply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  // Replaces the whole list, so Refuse({}) clears every refusal.
  void Refuse(std::vector<std::string> actions) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(actions);
  }

  // Stops the broker and waits (bounded) until the client has noticed.
  void BusDown() {
    nats_.Stop();
    // Waits up to 200 × 10ms, about two seconds, for the client to report that it is no longer
    // ready.
    for (int i = 0; i < 200 && bus_->Ready(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(bus_->Ready());
  }

  std::string Principal() const { return "{\"userId\":\"" + user_ + "\"}"; }
  std::int64_t GrantRows(const std::string& id) {
    return Count("SELECT count(*) FROM active_collaboration_grants WHERE id = $1", {id});
  }
  // Reads the revocation registry's in-memory list of live grants, not the database rows that
  // GrantRows counts.
  bool Registered(const std::string& id) {
    auto ids = server_->revocations().ActiveGrantIDs();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // The string member of a reply.
  static std::string Member(const std::string& body, std::string_view name) {
    // Unknown members are ignored. A missing member leaves the result empty, while an undecodable
    // body also fails the EXPECT.
    std::string value;
    qor::Status s = qor::json::DecodeObject(
        body, qor::json::DecodeOptions{.unknown_members = qor::json::UnknownMembers::kIgnore},
        [&](qor::json::ObjectReader& o) { o.Field(name, value); });
    EXPECT_TRUE(s) << body;
    return value;
  }
  Reply VoiceToken() {
    return http_->Post("/internal/v1/voice/tokens",
                       "{\"principal\":" + Principal() + ",\"scope\":{\"workspaceId\":\"" + ws_ +
                           "\",\"projectId\":\"p1\",\"channelId\":\"ch1\"}}");
  }
  std::string Revocation(std::string_view id, std::string_view generation) {
    return "{\"id\":\"" + std::string(id) +
           "\",\"actor\":{\"userId\":\"admin-1\"},\"targetUserId\":\"" + user_ +
           "\",\"scope\":{\"workspaceId\":\"" + ws_ + "\"},\"generation\":\"" +
           std::string(generation) + "\",\"revokedAt\":\"" +
           qor::timefmt::FormatRFC3339Nano(clock_.Now()) + "\"}";
  }

  // Declared first, so it is set before the other members and before any reply reads it.
  qor::FakeClock clock_{RoutesMicrosNow()};
  bus::testing::NatsServer nats_;
  std::unique_ptr<bus::NATSBus> bus_;
  qor::testkit::StandinHttp authz_, media_, documents_;
  std::unique_ptr<authz::HTTPAuthorizer> authorizer_;
  std::unique_ptr<grants::HTTPLiveKitControl> media_control_;
  std::unique_ptr<grants::HTTPDocumentControl> document_control_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Loopback> http_;
  std::string ws_, user_;

  // Guards script_ and refuse_, which the test thread writes while Decide reads them on the server
  // thread.
  std::mutex mu_;
  std::deque<StandinReply> script_;  // guarded by mu_
  std::vector<std::string> refuse_;  // guarded by mu_
};

// The pool points at a free loopback port where nothing listens, with a one-second connect
// timeout. Creating it still succeeds. After BusDown, the unreachable-store server has lost both
// store and bus, yet reports the store, while the main server reports only the bus.
TEST_F(RoutesTest, HealthWithoutDatabase) {
  qor::pg::PoolConfig dead;
  dead.conninfo = "postgresql://qor@127.0.0.1:" + std::to_string(qor::testkit::FreeLoopbackPort()) +
                  "/qor?connect_timeout=1";
  auto pool = qor::pg::Pool::Create(dead);
  ASSERT_TRUE(pool) << pool.error().Message();
  postgres::PostgresStore stopped(**pool);
  auto server = Build(stopped);
  ASSERT_TRUE(server);
  Loopback http(*server);
  EXPECT_EQ(http_->Send("GET", "/health/ready", "", std::nullopt).status, 200);
  BusDown();
  const std::string store_down =
      ProblemBody(503, "event_store_unavailable", "The durable event store is unavailable.");
  EXPECT_EQ(http.Send("GET", "/health/ready", "", std::nullopt).body, store_down);
  EXPECT_EQ(http_->Send("GET", "/health/ready", "", std::nullopt).body,
            ProblemBody(503, "fanout_unavailable", "Realtime fanout is unavailable."));
}

TEST_F(RoutesTest, Tickets) {
  const std::string scope = "\"scope\":{\"workspaceId\":\"" + ws_ + "\",\"channelId\":\"ch1\"}";
  const std::string invalid = ProblemBody(400, "invalid_ticket_request",
                                          "A valid principal, scope and cursor are required.");
  auto unused_rows = [&](const std::string& user) {
    return Count(
        "SELECT count(*) FROM realtime_tickets WHERE user_id = $1::uuid AND used_at IS NULL",
        {user});
  };

  // The ticket expires 30s after the fake now, with an empty cursor. One unused ticket row is
  // stored for the user.
  Reply ok = http_->Post("/internal/v1/realtime/tickets",
                         "{\"principal\":" + Principal() + "," + scope + "}");
  ASSERT_EQ(ok.status, 201) << ok.body;
  const std::string ticket = Member(ok.body, "ticket");
  EXPECT_EQ(ok.body, "{\"authorizationGeneration\":\"gen_1\",\"cursor\":\"\",\"expiresAt\":\"" +
                         qor::timefmt::FormatRFC3339Nano(clock_.Now() + 30s) +
                         "\",\"subprotocol\":\"qor-ticket." + ticket + "\",\"ticket\":\"" + ticket +
                         "\",\"url\":\"/v1/realtime/ws\"}\n");
  EXPECT_EQ(unused_rows(user_), 1);

  // An explicit null expectedGeneration is accepted, but an empty string is refused as invalid.
  Reply null_generation =
      http_->Post("/internal/v1/realtime/tickets",
                  "{\"principal\":" + Principal() + "," + scope + ",\"expectedGeneration\":null}");
  EXPECT_EQ(null_generation.status, 201) << null_generation.body;
  EXPECT_EQ(http_
                ->Post("/internal/v1/realtime/tickets", "{\"principal\":" + Principal() + "," +
                                                            scope + ",\"expectedGeneration\":\"\"}")
                .body,
            invalid);

  // A scope naming both an agent and a channel is refused before the authorizer is asked, so its
  // request count is unchanged.
  const std::size_t asked = authz_.request_count();
  EXPECT_EQ(http_
                ->Post("/internal/v1/realtime/tickets",
                       "{\"principal\":" + Principal() + ",\"scope\":{\"workspaceId\":\"" + ws_ +
                           "\",\"agentId\":\"a1\",\"channelId\":\"ch1\"}}")
                .body,
            invalid);
  EXPECT_EQ(authz_.request_count(), asked);

  // Expecting gen_0 while the authorizer answers gen_1 gives 409 bootstrap_stale, and no ticket
  // row is written.
  const std::string stale_user = NewUser();
  EXPECT_EQ(http_
                ->Post("/internal/v1/realtime/tickets", "{\"principal\":{\"userId\":\"" +
                                                            stale_user + "\"}," + scope +
                                                            ",\"expectedGeneration\":\"gen_0\"}")
                .body,
            ProblemBody(409, "bootstrap_stale",
                        "Workspace access changed since bootstrap. Fetch a fresh snapshot before "
                        "reconnecting."));
  EXPECT_EQ(unused_rows(stale_user), 0);

  const std::string moved_user = NewUser();
  // The first decision says gen_1 and the second says gen_2, so issuance is refused. The ticket
  // row written between the two decisions remains, giving a count of 1.
  Script({Allow("gen_1", clock_.Now()), Allow("gen_2", clock_.Now())});
  EXPECT_EQ(http_
                ->Post("/internal/v1/realtime/tickets",
                       "{\"principal\":{\"userId\":\"" + moved_user + "\"}," + scope + "}")
                .body,
            ProblemBody(403, "revoked", "Realtime membership changed during ticket issuance."));
  EXPECT_EQ(unused_rows(moved_user), 1);

  Refuse({"realtime.subscribe"});
  EXPECT_EQ(http_
                ->Post("/internal/v1/realtime/tickets",
                       "{\"principal\":" + Principal() + "," + scope + "}")
                .body,
            ProblemBody(403, "forbidden", "The principal cannot subscribe to this scope."));
}

TEST_F(RoutesTest, Events) {
  Inbox inbox;
  auto sub = bus_->Subscribe("qx.collaboration.events." + ws_, inbox.handler());
  ASSERT_TRUE(sub) << sub.error().Message();
  EventEnvelope event = WorkItemEvent(NewEventID(), ws_, user_, clock_.Now());
  auto body = [&](const EventEnvelope& e, const std::string& principal) {
    return "{\"principal\":" + principal + ",\"event\":" + *EncodeEvent(e) + "}";
  };

  // Posting the same event twice returns deduplicated true the second time. One event row exists,
  // its outbox row is marked published, and the bus carried the encoded event.
  Reply first = http_->Post("/internal/v1/events", body(event, Principal()));
  EXPECT_EQ(first.body, "{\"deduplicated\":false,\"id\":\"" + event.id + "\"}\n");
  Reply second = http_->Post("/internal/v1/events", body(event, Principal()));
  EXPECT_EQ(second.body, "{\"deduplicated\":true,\"id\":\"" + event.id + "\"}\n");
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events WHERE id = $1", {event.id}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_event_outbox WHERE event_id = $1 AND "
                  "published_at IS NOT NULL",
                  {event.id}),
            1);
  auto woke = inbox.Next(0);
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, *EncodeEvent(event));

  // A principal that is not the event's actor is refused with 400.
  EXPECT_EQ(
      http_->Post("/internal/v1/events", body(event, "{\"userId\":\"someone-else\"}")).body,
      ProblemBody(400, "invalid_event", "A valid actor and durable event envelope are required."));

  // The same id with a different payload is not treated as a duplicate. The commit is refused with
  // 503.
  EventEnvelope collision = event;
  collision.payload.text = R"({"title":"other"})";
  EXPECT_EQ(
      http_->Post("/internal/v1/events", body(collision, Principal())).body,
      ProblemBody(503, "event_store_unavailable", "The durable event could not be committed."));

  // With the broker stopped, the event is still committed but its outbox row stays unpublished,
  // and the reply reports 503.
  BusDown();
  EventEnvelope unsent = WorkItemEvent(NewEventID(), ws_, user_, clock_.Now());
  EXPECT_EQ(http_->Post("/internal/v1/events", body(unsent, Principal())).body,
            ProblemBody(503, "fanout_unavailable",
                        "The event was committed but realtime fanout is unavailable."));
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_event_outbox WHERE event_id = $1 AND "
                  "published_at IS NULL",
                  {unsent.id}),
            1);
}

TEST_F(RoutesTest, VoiceTokens) {
  Reply ok = VoiceToken();
  ASSERT_EQ(ok.status, 201) << ok.body;
  const std::string grant_id = Member(ok.body, "grantId");
  // The token allows microphone and both screen-share sources, expires 120s after now, and is
  // stored as a voice grant disconnecting 24h after now.
  EXPECT_NE(ok.body.find("\"sources\":[\"microphone\",\"screen_share\",\"screen_share_audio\"],"),
            std::string::npos)
      << ok.body;
  EXPECT_EQ(Member(ok.body, "url"), testing::kLiveKitPublicURL);
  EXPECT_EQ(Member(ok.body, "expiresAt"), qor::timefmt::FormatRFC3339Nano(clock_.Now() + 120s));
  auto stored = store_.ActiveGrants(ctx_, ws_, user_);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->size(), 1u);
  const PersistentGrant& row = stored->front();
  EXPECT_EQ(row.id, grant_id);
  EXPECT_EQ(row.kind, "voice");
  EXPECT_EQ(row.room, grants::voiceRoomName(ws_, "ch1"));
  EXPECT_EQ(row.identity, grants::voiceParticipantIdentity(user_, "gen_1"));
  EXPECT_EQ(row.disconnect_after, clock_.Now() + 24h);
  EXPECT_TRUE(Registered(grant_id));

  // A generation that moves between the two decisions refuses the token. Neither the registry nor
  // the stored grants grow.
  Script({Allow("gen_1", clock_.Now()), Allow("gen_2", clock_.Now())});
  const std::size_t grants_before = server_->revocations().ActiveGrantIDs().size();
  EXPECT_EQ(VoiceToken().body,
            ProblemBody(403, "revoked", "Voice membership changed during token issuance."));
  EXPECT_EQ(server_->revocations().ActiveGrantIDs().size(), grants_before);
  EXPECT_EQ(store_.ActiveGrants(ctx_, ws_, user_)->size(), 1u);

  // A revocation this instance already holds refuses a grant authorized before it.
  tidewire::Revocation revocation{.id = "rev_voice",
                                  .actor = {"admin-1", ""},
                                  .target_user_id = user_,
                                  .scope = {.workspace_id = ws_},
                                  .generation = "gen_1",
                                  .revoked_at = clock_.Now()};
  // Applying the revocation directly ends the registered grant. A later decision dated one second
  // before revokedAt is then refused, and no grant rows remain.
  ASSERT_TRUE(server_->revocations().Apply(ctx_, revocation));
  EXPECT_FALSE(Registered(grant_id));  // its callback ended the first grant
  Script({Allow("gen_1", clock_.Now() - 1s)});
  EXPECT_EQ(VoiceToken().body, ProblemBody(403, "revoked", "Voice access was revoked."));
  EXPECT_TRUE(store_.ActiveGrants(ctx_, ws_, user_)->empty());

  // A conversation-scoped room is refused. Voice needs a channel.
  EXPECT_EQ(http_
                ->Post("/internal/v1/voice/tokens",
                       "{\"principal\":" + Principal() + ",\"scope\":{\"workspaceId\":\"" + ws_ +
                           "\",\"channelId\":\"ch1\",\"conversationId\":\"c1\"}}")
                .body,
            ProblemBody(400, "invalid_voice_scope", "Voice requires a channel-scoped room."));
}

TEST_F(RoutesTest, DocumentTokens) {
  auto token_request = [&](std::string_view mode) {
    return http_->Post("/internal/v1/documents/doc-path/tokens",
                       "{\"principal\":" + Principal() + ",\"scope\":{\"workspaceId\":\"" + ws_ +
                           "\",\"documentId\":\"doc-body\"},\"mode\":\"" + std::string(mode) +
                           "\"}");
  };
  // One write token asks the authorizer twice, both times with the document id from the path
  // ("doc-path"), not the body's "doc-body". The stored grant also uses the path id.
  const std::size_t asked = authz_.request_count();
  Reply ok = token_request("write");
  ASSERT_EQ(ok.status, 201) << ok.body;
  const std::string grant_id = Member(ok.body, "grantId");
  const std::string token = Member(ok.body, "token");
  EXPECT_TRUE(ok.body.starts_with("{\"canRead\":true,\"canWrite\":true,\"expiresAt\":\"" +
                                  qor::timefmt::FormatRFC3339Nano(clock_.Now() + 90s) + "\""))
      << ok.body;
  auto requests = authz_.requests();
  ASSERT_EQ(requests.size(), asked + 2);
  for (std::size_t i = asked; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].body.find("\"documentId\":\"doc-path\""), std::string::npos);
    EXPECT_NE(requests[i].body.find("\"action\":\"document.write\""), std::string::npos);
  }
  auto stored = store_.ActiveGrants(ctx_, ws_, user_);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().scope.document_id, "doc-path");
  EXPECT_EQ(stored->front().kind, "document");
  EXPECT_TRUE(Registered(grant_id));

  const std::string introspect = "{\"token\":\"" + token + "\"}";
  Reply good = http_->Post("/internal/v1/documents/tokens/introspect", introspect);
  EXPECT_EQ(good.body, "{\"allowed\":true,\"canRead\":true,\"canWrite\":true,\"grantId\":\"" +
                           grant_id + "\",\"scope\":{\"workspaceId\":\"" + ws_ +
                           "\",\"documentId\":\"doc-path\"},\"userId\":\"" + user_ + "\"}\n");

  // Read access kept, write access lost: the write token is not narrowed to reading.
  Refuse({"document.write"});
  EXPECT_EQ(
      http_->Post("/internal/v1/documents/tokens/introspect", introspect).body,
      ProblemBody(401, "revoked", "Document membership changed; reconnect with a new token."));
  Refuse({});

  // The mode must be lowercase: "Read" is refused.
  EXPECT_EQ(token_request("Read").body,
            ProblemBody(400, "invalid_document_scope",
                        "A valid document scope and read/write mode are required."));
  // A path id that is not UTF-8 fails the identifier rule: nobody is asked, nothing stored.
  const std::size_t asked_before = authz_.request_count();
  // Both are percent-encoded byte sequences that are not valid UTF-8.
  for (const char* id : {"%ff%fe", "%c3%28"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(http_
                  ->Post(std::string("/internal/v1/documents/") + id + "/tokens",
                         "{\"principal\":" + Principal() + ",\"scope\":{\"workspaceId\":\"" + ws_ +
                             "\"},\"mode\":\"read\"}")
                  .body,
              ProblemBody(400, "invalid_document_scope",
                          "A valid document scope and read/write mode are required."));
  }
  EXPECT_EQ(authz_.request_count(), asked_before);
  EXPECT_EQ(http_->Post("/internal/v1/documents/tokens/introspect", "{\"token\":\"\"}").body,
            ProblemBody(400, "invalid_document_token", "A document token is required."));

  // The token lasts 90s, so 91s later introspection refuses it.
  clock_.Advance(91s);
  EXPECT_EQ(
      http_->Post("/internal/v1/documents/tokens/introspect", introspect).body,
      ProblemBody(401, "invalid_document_token", "The document token is invalid or expired."));
}

TEST_F(RoutesTest, Revocations) {
  Inbox inbox;
  auto sub = bus_->Subscribe("qx.collaboration.revocations", inbox.handler());
  ASSERT_TRUE(sub) << sub.error().Message();
  const std::string control_failed =
      ProblemBody(503, "revocation_control_unavailable",
                  "Access is denied locally, but a downstream disconnect must be retried.");

  // The same revocation posted twice gives 202 both times. Reusing its id with another generation
  // gives 503, while gen_1 grants authorized before it stay revoked.
  const std::string first = Revocation("rev_same", "gen_1");
  EXPECT_EQ(http_->Post("/internal/v1/revocations", first).status, 202);
  EXPECT_EQ(http_->Post("/internal/v1/revocations", first).status, 202);
  EXPECT_EQ(http_->Post("/internal/v1/revocations", Revocation("rev_same", "gen_9")).body,
            control_failed);
  EXPECT_TRUE(server_->revocations().IsRevoked({user_, ""}, clock_.Now() - 1s,
                                               {.workspace_id = ws_}, "gen_1"));

  // Generated id and time: the reply and the bus carry the same ones.
  clock_.Advance(1s);
  Reply generated =
      http_->Post("/internal/v1/revocations",
                  "{\"actor\":{\"userId\":\"admin-1\"},\"scope\":{\"workspaceId\":\"" + ws_ +
                      "\",\"channelId\":\"ch1\"},\"generation\":\"gen_1\"}");
  ASSERT_EQ(generated.status, 202) << generated.body;
  EXPECT_TRUE(Member(generated.body, "id").starts_with("rev_"));
  EXPECT_EQ(Member(generated.body, "revokedAt"), qor::timefmt::FormatRFC3339Nano(clock_.Now()));
  std::optional<std::string> published;
  // The handler publishes before it checks for errors, so the three rev_same posts, the 503 one
  // included, fill indexes 0 to 2, and the generated one is expected by index 3. The reply's
  // trailing newline is cut before comparing.
  for (std::size_t i = 0; i < 4 && published != generated.body.substr(0, generated.body.size() - 1);
       ++i) {
    published = inbox.Next(i);
  }
  EXPECT_EQ(published, generated.body.substr(0, generated.body.size() - 1));
}

TEST_F(RoutesTest, RevocationWaitsForTheMediaServer) {
  // The clock moves one second before the grant and again before the revocation, so the grant's
  // authorization falls before revokedAt and the revocation matches it.
  clock_.Advance(1s);
  Reply voice = VoiceToken();
  ASSERT_EQ(voice.status, 201) << voice.body;
  const std::string grant_id = Member(voice.body, "grantId");
  media_.SetDefaultReply(StandinReply::Text(500, "down"));
  clock_.Advance(1s);
  const std::string revocation = Revocation("rev_media", "gen_1");
  // While the media server fails, the grant stays registered and its row is kept. The retry after
  // it recovers removes both, and its last request names the grant's room and participant
  // identity.
  EXPECT_EQ(http_->Post("/internal/v1/revocations", revocation).body,
            ProblemBody(503, "revocation_control_unavailable",
                        "Access is denied locally, but a downstream disconnect must be retried."));
  EXPECT_TRUE(Registered(grant_id));
  EXPECT_EQ(GrantRows(grant_id), 1);

  media_.SetDefaultReply(StandinReply::Text(200, "{}"));
  EXPECT_EQ(http_->Post("/internal/v1/revocations", revocation).status, 202);
  EXPECT_FALSE(Registered(grant_id));
  EXPECT_EQ(GrantRows(grant_id), 0);
  auto removals = media_.requests();
  ASSERT_FALSE(removals.empty());
  EXPECT_EQ(removals.back().target, "/twirp/livekit.RoomService/RemoveParticipant");
  EXPECT_NE(removals.back().body.find(grants::voiceRoomName(ws_, "ch1")), std::string::npos);
  EXPECT_NE(removals.back().body.find(grants::voiceParticipantIdentity(user_, "gen_1")),
            std::string::npos);
}

TEST_F(RoutesTest, RevocationWithoutBusStillDisconnects) {
  clock_.Advance(1s);
  Reply voice = VoiceToken();
  ASSERT_EQ(voice.status, 201) << voice.body;
  const std::string grant_id = Member(voice.body, "grantId");
  // Local apply and stored disconnects run before the publish, so the grant is ended and its row
  // deleted even though fanout fails with 503.
  BusDown();
  clock_.Advance(1s);
  EXPECT_EQ(http_->Post("/internal/v1/revocations", Revocation("rev_nobus", "gen_1")).body,
            ProblemBody(503, "revocation_fanout_unavailable", "Revocation fanout is unavailable."));
  EXPECT_FALSE(Registered(grant_id));
  EXPECT_EQ(GrantRows(grant_id), 0);
}

TEST_F(RoutesTest, PresenceAndTypingWithoutBus) {
  BusDown();
  const std::string scope = "\"scope\":{\"workspaceId\":\"" + ws_ + "\",\"channelId\":\"ch1\"}";
  // Without the bus the heartbeat is refused, and the presence snapshot stays empty, so nothing
  // was recorded locally.
  EXPECT_EQ(http_
                ->Post("/internal/v1/presence/heartbeat",
                       "{\"principal\":" + Principal() + "," + scope + ",\"status\":\"online\"}")
                .body,
            ProblemBody(503, "fanout_unavailable", "Presence fanout is unavailable."));
  EXPECT_TRUE(server_->presence().Snapshot(ws_).presence.empty());
  EXPECT_EQ(http_
                ->Post("/internal/v1/typing",
                       "{\"principal\":" + Principal() + "," + scope + ",\"typing\":true}")
                .body,
            ProblemBody(503, "fanout_unavailable", "Typing fanout is unavailable."));
}

}  // namespace
}  // namespace tidewire::server
