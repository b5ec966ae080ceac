/*
 * Drives the server through an in-process Loopback client wired to the fakes. Each test checks
 * status codes, exact problem bodies and headers, and side effects: published bus messages, the
 * order and scope of authorization calls, captured log lines, and the presence and revocation
 * trackers. ServerTest builds a fresh server per test, with a fake clock fixed at kStart and a
 * logger whose lines are collected in memory. Tests steer outcomes by setting fake fields before
 * sending requests. Table-driven cases use SCOPED_TRACE so a failure names its case.
 */
#include "services/tidewire/internal/server/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "services/tidewire/errors.hpp"
#include "services/tidewire/internal/server/server_testing.hpp"

namespace tidewire::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    ServerOptions options = Options(authorizer_, store_, replay_, bus_, media_, documents_, clock_);
    // The sink appends each line under log_mu_, which LogLines also takes; the logger's clock is
    // clock_, so log timestamps follow the fake time.
    options.logger = qor::log::Logger(qor::log::LoggerOptions{.sink =
                                                                  [this](std::string_view line) {
                                                                    std::lock_guard lock(log_mu_);
                                                                    log_lines_.emplace_back(line);
                                                                  },
                                                              .clock = &clock_});
    auto built = NewServer(std::move(options));
    EXPECT_TRUE(built) << built.error().Message();
    server_ = std::move(*built);
    // http_ is declared after server_, so it is destroyed first and never outlives the server it
    // wraps.
    http_ = std::make_unique<Loopback>(*server_);
  }
  // Returns a copy taken under bus_.mu, so later publishes do not change what the test inspects.
  std::vector<FakeBus::Message> Published() {
    std::lock_guard lock(bus_.mu);
    return bus_.published;
  }
  void SetBusDown() {
    std::lock_guard lock(bus_.mu);
    bus_.down = true;
  }

  std::vector<std::string> LogLines() {
    std::lock_guard lock(log_mu_);
    return log_lines_;
  }

  // The collaborators are declared before server_, so they are destroyed after it; the server
  // keeps pointers to all of them.
  qor::FakeClock clock_{kStart};
  std::mutex log_mu_;
  std::vector<std::string> log_lines_;  // guarded by log_mu_
  FakeAuthorizer authorizer_;
  FakeStore store_;
  FakeReplay replay_;
  FakeBus bus_;
  FakeMedia media_;
  FakeDocuments documents_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Loopback> http_;
};

// Minimal typing request that passes every check: a channel scope and no agent, so a 202 here
// shows only the guard or parser was under test.
const std::string kTyping =
    R"({"principal":{"userId":"user-1"},"scope":{"workspaceId":"ws1","channelId":"ch1"},"typing":true})";

TEST_F(ServerTest, InternalGuard) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    const char* query;
    int status;
    const char* code;  // empty: the route answered
  };
  // The token must follow exactly "Bearer " with one space and a case-sensitive scheme, or stand
  // alone, and match in full length. A query with content is refused only after authentication
  // passes: the wrong token with "?x" still gets 401, not 400.
  const Case cases[] = {
      {"bearer and token", "Bearer " + kInternalToken, "", 202, ""},
      {"bare token", kInternalToken, "", 202, ""},
      {"lower-case scheme", "bearer " + kInternalToken, "", 401, "unauthenticated"},
      {"two blanks", "Bearer  " + kInternalToken, "", 401, "unauthenticated"},
      {"shorter token", "Bearer " + kInternalToken.substr(1), "", 401, "unauthenticated"},
      {"longer token", "Bearer " + kInternalToken + "x", "", 401, "unauthenticated"},
      {"no header", std::nullopt, "", 401, "unauthenticated"},
      {"right token with a query", "Bearer " + kInternalToken, "?x", 400, "query_not_allowed"},
      {"right token with a bare question mark", "Bearer " + kInternalToken, "?", 202, ""},
      {"wrong token with a query", "Bearer " + std::string(kInternalToken.size(), 'x'), "?x", 401,
       "unauthenticated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r =
        http_->Send("POST", std::string("/internal/v1/typing") + c.query, kTyping, c.authorization);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty code means the route itself answered, so only the status is compared.
    if (*c.code != '\0') {
      EXPECT_NE(r.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos)
          << r.body;
    }
  }
  // A bare "?" handed to the router as the parser leaves it: a query mark with nothing after.
  qor::net::Request bare;
  // Built by hand because has_query is true while the query is empty; the 202 shows an empty query
  // counts as none even when flagged.
  bare.method = "POST";
  bare.target = "/internal/v1/typing?";
  bare.path = "/internal/v1/typing";
  bare.has_query = true;
  bare.headers.Add("Authorization", "Bearer " + kInternalToken);
  bare.body = kTyping;
  EXPECT_EQ(server_->ServeHTTP(bare).status, 202);

  Reply r = http_->Send("POST", "/internal/v1/typing", kTyping, std::nullopt);
  // Problem bodies list members in the order code, detail, status, type and end with a newline.
  EXPECT_EQ(r.body,
            "{\"code\":\"unauthenticated\",\"detail\":\"Internal service authentication "
            "is required.\",\"status\":401,\"type\":\"https://qor.app/problems/"
            "unauthenticated\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
}

TEST_F(ServerTest, RequestBodies) {
  const std::string invalid = ProblemBody(400, "invalid_json", "The request body is invalid.");
  const std::string two =
      ProblemBody(400, "invalid_json", "The request must contain one JSON object.");
  std::string oversized = kTyping;
  // Padding kTyping with spaces gives 1048577 bytes; trailing white space alone is accepted (see
  // the cases below), so only the size causes the rejection, while at_limit's 1048576 bytes
  // passes.
  oversized.resize((1 << 20) + 1, ' ');
  std::string at_limit = kTyping;
  at_limit.resize(1 << 20, ' ');
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // empty: only the status is compared
  };
  // "null" decodes to an empty record and fails typing validation rather than parsing. Undeclared
  // members are rejected at any depth, member names match regardless of letter case, and any
  // non-blank text after the first object gets the one-object detail.
  const Case cases[] = {
      {"null is an empty record", "null", 400,
       ProblemBody(400, "invalid_typing", "Typing state requires a channel scope.")},
      {"undeclared member", R"({"principal":{"userId":"user-1"},"extra":1})", 400, invalid},
      {"undeclared nested member", R"({"principal":{"userId":"user-1","role":"x"}})", 400, invalid},
      {"two objects", kTyping + kTyping, 400, two},
      {"trailing text", kTyping + " x", 400, two},
      {"trailing white space", kTyping + " \n", 202, ""},
      {"empty body", "", 400, invalid},
      {"wrong type", R"({"principal":{"userId":"user-1"},"typing":"yes"})", 400, invalid},
      {"one byte over 1 MiB", oversized, 400, invalid},
      {"exactly 1 MiB", at_limit, 202, ""},
      {"member names in other letter case",
       R"({"Principal":{"USERID":"user-1"},"SCOPE":{"workspaceid":"ws1","channelId":"ch1"},"typing":true})",
       202, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = http_->Post("/internal/v1/typing", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
}

TEST_F(ServerTest, Health) {
  // The liveness route ignores a query string, answers HEAD, and rejects other methods with 405,
  // an Allow header and a plain-text body.
  Reply live = http_->Send("GET", "/health/live?probe=1", "", std::nullopt);
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(http_->Send("HEAD", "/health/live", "", std::nullopt).status, 200);

  Reply post = http_->Send("POST", "/health/live", "", std::nullopt);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  EXPECT_TRUE(post.Header("Content-Type").starts_with("text/plain")) << post.Header("Content-Type");

  Reply ready = http_->Send("GET", "/health/ready", "", std::nullopt);
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");

  SetBusDown();
  EXPECT_EQ(http_->Send("GET", "/health/ready", "", std::nullopt).body,
            ProblemBody(503, "fanout_unavailable", "Realtime fanout is unavailable."));
  // The bus is still down, yet the reply names the event store, so readiness checks the store
  // before the bus.
  store_.ready = false;
  EXPECT_EQ(http_->Send("GET", "/health/ready", "", std::nullopt).body,
            ProblemBody(503, "event_store_unavailable", "The durable event store is unavailable."));
}

TEST_F(ServerTest, PathsOfAbsentRelaysAreUnknown) {
  for (const char* path :
       {"/v1/computers/host/ws", "/internal/v1/computers/invoke", "/internal/v1/computers/remote",
        "/internal/v1/media/authorize", "/v1/client-capabilities/host/ws",
        "/v1/client-capabilities/runtime/ws"}) {
    SCOPED_TRACE(path);
    // Internal paths are tried with POST and the rest with GET, so a 404 with the router's plain
    // body shows no route matches, rather than a method mismatch.
    Reply r = http_->Send(std::string(path).starts_with("/internal") ? "POST" : "GET", path, "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST(NewServer, RefusesIncompleteOptions) {
  qor::FakeClock clock{kStart};
  FakeAuthorizer authorizer;
  FakeStore store;
  FakeEvents events_only;
  FakeReplay replay;
  FakeBus bus;
  FakeMedia media;
  FakeDocuments documents;
  struct Case {
    const char* name;
    std::function<void(ServerOptions&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"short token", [](ServerOptions& o) { o.internal_service_token = std::string(31, 'x'); },
       "internal service token must contain at least 32 characters"},
      {"token padded with blanks",
       [](ServerOptions& o) { o.internal_service_token = "  " + std::string(31, 'x') + "  "; },
       "internal service token must contain at least 32 characters"},
      {"no bus", [](ServerOptions& o) { o.bus = nullptr; },
       "authorizer, event/replay stores, bus, media control and document control are required"},
      {"no outbox", [&](ServerOptions& o) { o.events = &events_only; },
       "event store must provide a PostgreSQL-style outbox"},
      {"short ticket key", [](ServerOptions& o) { o.ticket_signing_key = "short"; },
       "realtime ticket: signing key must contain at least 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = Options(authorizer, store, replay, bus, media, documents, clock);
    c.change(o);
    auto built = NewServer(std::move(o));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Message(), c.error);
  }
  auto built = NewServer(Options(authorizer, store, replay, bus, media, documents, clock));
  ASSERT_TRUE(built) << built.error().Message();
  // A 28-character id with the four-character "rtg_" prefix leaves 24 characters after it.
  EXPECT_TRUE((*built)->instance_id().starts_with("rtg_"));
  EXPECT_EQ((*built)->instance_id().size(), 28u);
}

TEST_F(ServerTest, Presence) {
  const std::string principal = R"("principal":{"userId":"user-1"})";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> refuse;
    int status;
    std::string answer;                // the whole reply body (202 bodies included)
    std::vector<std::string> actions;  // authorization calls, in order
  };
  const std::string invalid =
      ProblemBody(400, "invalid_presence", "A valid presence heartbeat is required.");
  const std::string expires = "2026-12-15T10:00:30Z";
  // All accepted expiries are kStart plus 30 seconds, since the clock is never advanced in this
  // test. Invalid heartbeats fail before any authorization call, so their action lists are empty.
  const Case cases[] = {
      {"status busy",
       "{" + principal + R"(,"scope":{"workspaceId":"ws1"},"status":"busy"})",
       {},
       400,
       invalid,
       {}},
      {"voice project without voice channel",
       "{" + principal +
           R"(,"scope":{"workspaceId":"ws1"},"status":"online","voiceProjectId":"p1"})",
       {},
       400,
       invalid,
       {}},
      {"conversation scope",
       "{" + principal +
           R"(,"scope":{"workspaceId":"ws1","conversationId":"c1"},"status":"online"})",
       {},
       400,
       invalid,
       {}},
      {"session id that is no identifier",
       "{" + principal + R"(,"scope":{"workspaceId":"ws1"},"status":"online","sessionId":"a b"})",
       {},
       400,
       invalid,
       {}},
      {"workspace only",
       "{" + principal + R"(,"scope":{"workspaceId":"ws1"},"status":"away"})",
       {},
       202,
       R"({"workspaceId":"ws1","userId":"user-1","status":"away","expiresAt":")" + expires +
           "\"}\n",
       {"presence.heartbeat"}},
      {"offline drops voice without asking for it",
       "{" + principal +
           R"(,"scope":{"workspaceId":"ws1","projectId":"p1","channelId":"ch1"},"status":"offline","sessionId":"s1","voiceProjectId":"p1","voiceChannelId":"v1"})",
       {"voice.join"},
       202,
       R"({"workspaceId":"ws1","projectId":"p1","channelId":"ch1","sessionId":"s1","userId":"user-1","status":"offline","expiresAt":")" +
           expires + "\"}\n",
       {"presence.heartbeat"}},
      {"online in a voice channel",
       "{" + principal +
           R"(,"scope":{"workspaceId":"ws1"},"status":"online","voiceProjectId":"p1","voiceChannelId":"v1"})",
       {},
       202,
       R"({"workspaceId":"ws1","voiceProjectId":"p1","voiceChannelId":"v1","userId":"user-1","status":"online","expiresAt":")" +
           expires + "\"}\n",
       {"presence.heartbeat", "voice.join"}},
      {"voice refused",
       "{" + principal +
           R"(,"scope":{"workspaceId":"ws1"},"status":"online","voiceChannelId":"v1"})",
       {"voice.join"},
       403,
       ProblemBody(403, "forbidden", "Voice presence is not allowed in this channel."),
       {"presence.heartbeat", "voice.join"}},
      {"presence refused",
       "{" + principal + R"(,"scope":{"workspaceId":"ws1"},"status":"online"})",
       {"presence.heartbeat"},
       403,
       ProblemBody(403, "forbidden", "Presence is not allowed in this scope."),
       {"presence.heartbeat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Cleared and set under mu because Authorize reads calls under the same lock; each case thus
      // sees only its own calls.
      std::lock_guard lock(authorizer_.mu);
      authorizer_.calls.clear();
      authorizer_.refuse = c.refuse;
    }
    const std::size_t published_before = Published().size();
    Reply r = http_->Post("/internal/v1/presence/heartbeat", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    std::vector<std::string> actions;
    auto calls = authorizer_.Calls();
    for (const auto& call : calls) actions.push_back(call.action);
    EXPECT_EQ(actions, c.actions);
    // Two calls occur only when voice is checked; the second is scoped to the voice channel.
    if (calls.size() == 2) {
      // The voice check names the voice channel, not the heartbeat's scope.
      EXPECT_EQ(calls[1].scope.workspace_id, "ws1");
      EXPECT_EQ(calls[1].scope.channel_id, "v1");
    }
    auto published = Published();
    if (c.status == 202) {
      ASSERT_EQ(published.size(), published_before + 1);
      EXPECT_EQ(published.back().subject, "qx.collaboration.presence.ws1");
      // The published payload is the reply body without its trailing newline.
      EXPECT_EQ(published.back().payload + "\n", c.answer);
    } else {
      EXPECT_EQ(published.size(), published_before);
    }
  }
  // Accepted states reach the local tracker; offline ones are not listed, and the session-less
  // heartbeats share one entry.
  auto snapshot = server_->presence().Snapshot("ws1");
  // The session-less "away" entry is later replaced by the session-less voice heartbeat, which
  // leaves a single entry whose status is online.
  ASSERT_EQ(snapshot.presence.size(), 1u);
  EXPECT_EQ(snapshot.presence[0].status, "online");
}

TEST_F(ServerTest, Typing) {
  const std::string invalid =
      ProblemBody(400, "invalid_typing", "Typing state requires a channel scope.");
  // Requests without a channel or with an agentId fail validation before any authorization call,
  // as the empty call list confirms.
  Reply no_channel = http_->Post(
      "/internal/v1/typing", R"({"principal":{"userId":"user-1"},"scope":{"workspaceId":"ws1"}})");
  EXPECT_EQ(no_channel.body, invalid);
  Reply agent = http_->Post(
      "/internal/v1/typing",
      R"({"principal":{"userId":"user-1"},"scope":{"workspaceId":"ws1","channelId":"c","agentId":"a"}})");
  EXPECT_EQ(agent.body, invalid);
  EXPECT_TRUE(authorizer_.Calls().empty());

  // After advancing 1.5 s the expiry is kStart plus 31.5 s: a 30 s lifetime, printed with only the
  // needed fractional digits.
  clock_.Advance(1500ms);
  Reply stopped = http_->Post(
      "/internal/v1/typing",
      R"({"principal":{"userId":"user-1"},"scope":{"workspaceId":"ws1","projectId":"p1","channelId":"ch1"},"typing":false})");
  EXPECT_EQ(stopped.status, 202);
  EXPECT_EQ(
      stopped.body,
      R"({"workspaceId":"ws1","projectId":"p1","channelId":"ch1","userId":"user-1","typing":false,"expiresAt":"2026-12-15T10:00:31.5Z"})"
      "\n");
  auto published = Published();
  // A stop signal (typing false) is still fanned out, on a subject keyed by workspace.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].subject, "qx.collaboration.typing.ws1");

  authorizer_.refuse = {"typing.publish"};
  EXPECT_EQ(http_->Post("/internal/v1/typing", kTyping).body,
            ProblemBody(403, "forbidden", "Typing is not allowed in this channel."));
}

// A failed publish leaves the presence tracker empty and yields a route-specific fanout detail for
// both presence and typing.
TEST_F(ServerTest, BusDownLeavesTrackerUnchanged) {
  SetBusDown();
  Reply presence = http_->Post(
      "/internal/v1/presence/heartbeat",
      R"({"principal":{"userId":"user-1"},"scope":{"workspaceId":"ws1"},"status":"online"})");
  EXPECT_EQ(presence.body,
            ProblemBody(503, "fanout_unavailable", "Presence fanout is unavailable."));
  EXPECT_TRUE(server_->presence().Snapshot("ws1").presence.empty());
  EXPECT_EQ(http_->Post("/internal/v1/typing", kTyping).body,
            ProblemBody(503, "fanout_unavailable", "Typing fanout is unavailable."));
}

TEST_F(ServerTest, GrantIssuanceFailures) {
  const std::string voice =
      R"({"principal":{"userId":"user-1"},"scope":{"workspaceId":"ws1","channelId":"ch1"}})";
  const std::string document =
      R"({"principal":{"userId":"user-1"},"scope":{"workspaceId":"ws1"},"mode":"read"})";
  // Persistence failure yields 503 and registers no active grant, and since exactly two log lines
  // are expected later, these failures log nothing.
  store_.put_fails = true;
  EXPECT_EQ(
      http_->Post("/internal/v1/voice/tokens", voice).body,
      ProblemBody(503, "voice_grant_index_unavailable", "A voice grant could not be persisted."));
  EXPECT_EQ(http_->Post("/internal/v1/documents/doc1/tokens", document).body,
            ProblemBody(503, "document_grant_index_unavailable",
                        "A document grant could not be persisted."));
  EXPECT_TRUE(server_->revocations().ActiveGrantIDs().empty());

  // Access moved between the two checks and the row cannot be removed: the grant is
  // withdrawn from the registry and the left-over row is reported.
  store_.put_fails = false;
  store_.delete_fails = true;
  {
    std::lock_guard lock(authorizer_.mu);
    // Each issuance authorizes twice; gen_1 then gen_2 makes the two answers differ. Four entries
    // cover the voice and document issuances in turn.
    authorizer_.generations = {"gen_1", "gen_2", "gen_1", "gen_2"};
  }
  EXPECT_EQ(http_->Post("/internal/v1/voice/tokens", voice).body,
            ProblemBody(403, "revoked", "Voice membership changed during token issuance."));
  EXPECT_EQ(http_->Post("/internal/v1/documents/doc1/tokens", document).body,
            ProblemBody(403, "revoked", "Document membership changed during token issuance."));
  // The grant is withdrawn from the registry even though deleting its row failed; each failed
  // cleanup logs one ERROR line with the grant id prefix vgr_ or dgr_.
  EXPECT_TRUE(server_->revocations().ActiveGrantIDs().empty());
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(
      lines[0].find(R"("level":"ERROR","msg":"stale voice grant cleanup failed","grantId":"vgr_)"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("error":"delete failed")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("msg":"stale document grant cleanup failed","grantId":"dgr_)"),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace tidewire::server
