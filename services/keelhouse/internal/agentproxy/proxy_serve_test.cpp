/*
 * Runs Proxy::ServeAs, CallAs and Call against a live HTTP runtime behind a front server and
 * checks what each side sees. Each test gets a fresh fixture: a runtime server, a FixedResolver
 * pointing at it with a complete target, and a front server whose handler calls ServeAs. Cases
 * then spoil the target, the keys or the request, and read the runtime's recorded requests and the
 * raw reply. Refusals are checked by their fixed body, headers and log line, and by the runtime's
 * request count staying at zero.
 */
#include "services/keelhouse/internal/agentproxy/proxy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/base/strcat.hpp"
#include "libs/net/server.hpp"
#include "libs/net/test_util.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/keelhouse/internal/agentproxy/internal/test_support.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "tools/standins/harrow/harrow.hpp"

namespace keelhouse::agentproxy {
namespace {

using namespace std::chrono_literals;
using qor::StrCat;
using qor::net::testing::RawClient;
using qor::net::testing::RawResponse;
using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;
using test_support::FixedResolver;
using test_support::kKey;
using test_support::kWorkspace;

constexpr std::string_view kAgent = "agent-1";
constexpr std::string_view kUser = "user-1";
// Passed to ServeAs as the handle; it equals AgentHandle(kAgent), which CallAs sends too.
constexpr std::string_view kHandle = "qora:agent-1:workspace";

// A copy of the proxy's fixed body, so a change on either side fails the tests.
constexpr std::string_view kNotReadyBody =
    "{\"type\":\"https://qor.app/problems/agent-not-ready\",\"title\":\"Agent is not "
    "ready\",\"detail\":\"This agent starts automatically. Wait until it is ready before "
    "sending a message.\",\"status\":503}";
constexpr std::string_view kUnavailableBody =
    "{\"type\":\"https://qor.app/problems/agent-unavailable\",\"title\":\"Workspace agent "
    "unavailable\",\"status\":502}";

// The logger's lines, kept for the test.
class LogLines {
 public:
  qor::log::Logger Logger() {
    // Each logged line is appended under the mutex, since the proxy logs from the front server's
    // handler while the test reads text().
    return qor::log::Logger(qor::log::LoggerOptions{.sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    }});
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A front server whose one handler passes every request to the runtime through ServeAs, with
// the request path as the agent path unless the test sets one.
class ProxyServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.Start());
    // A complete target whose URL is the runtime's and whose agent id matches kAgent exactly, so
    // Usable passes until a case spoils one field.
    resolver_.target = {.url = runtime_.base_url(),
                        .token = "tok",
                        .agent_id = std::string(kAgent),
                        .token_generation = 3,
                        .service_account = "sa",
                        .service_account_uid = "uid-1"};
    // One 32-byte key, so the proxy gets an actor-context issuer.
    StartFront({std::string(kKey)});
  }

  void StartFront(const std::vector<std::string>& keys) {
    // The old front server is stopped before proxy_ is replaced, because its handler reads proxy_
    // through this.
    front_.reset();
    proxy_ = NewProxy(&resolver_, log_.Logger(), keys).value();
    front_ = qor::net::testing::StartServer([this](qor::net::Request& req) {
      // agent_path_ lets a case give ServeAs a path unlike the one on the wire.
      const std::string path = agent_path_.empty() ? req.path : agent_path_;
      return proxy_->ServeAs(req, kWorkspace, kAgent, path, kHandle, user_, "member");
    });
    ASSERT_NE(front_, nullptr);
  }

  std::optional<RawResponse> Exchange(const std::string& request) {
    RawClient raw(front_->port());
    // A fresh raw connection per exchange; nullopt when connecting or sending fails.
    if (!raw.connected() || !raw.Send(request)) return std::nullopt;
    return raw.Read();
  }
  std::optional<RawResponse> Get(std::string_view target, std::string_view extra = "") {
    // extra holds complete header lines; the last CRLF ends the head, and no body is sent.
    return Exchange(StrCat("GET ", target, " HTTP/1.1\r\nHost: keelhouse\r\n", extra, "\r\n"));
  }

  // The one check for every refusal: fixed status and body, problem content type, no-store, and
  // the logged failure message.
  void ExpectUnavailable(const std::optional<RawResponse>& res, int status) {
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, status == 503 ? kNotReadyBody : kUnavailableBody);
    EXPECT_EQ(res->Header("Content-Type"), "application/problem+json");
    EXPECT_EQ(res->Header("Cache-Control"), "no-store");
    EXPECT_NE(log_.text().find("\"msg\":\"harrow proxy failed\""), std::string::npos);
  }

  qor::testkit::StandinHttp runtime_;
  FixedResolver resolver_;
  LogLines log_;
  std::unique_ptr<Proxy> proxy_;
  std::string agent_path_;
  std::string user_ = std::string(kUser);
  std::unique_ptr<qor::net::Server> front_;  // goes before the proxy it calls
};

TEST_F(ProxyServeTest, RefusalsAreFixedProblemsAndSendNothing) {
  struct Case {
    const char* name;
    std::function<void(Target&)> spoil;
    std::optional<qor::Error> resolve_error;
    int status;
  };
  // Each case spoils one field of the good target or makes the resolver fail; only the not-ready
  // error, bare or wrapped, gives 503.
  const Case cases[] = {
      {"agent id differs in case", [](Target& t) { t.agent_id = "Agent-1"; }, {}, 502},
      {"generation 0", [](Target& t) { t.token_generation = 0; }, {}, 502},
      {"no service account", [](Target& t) { t.service_account.clear(); }, {}, 502},
      {"no service account uid", [](Target& t) { t.service_account_uid.clear(); }, {}, 502},
      {"no token", [](Target& t) { t.token.clear(); }, {}, 502},
      {"no url", [](Target& t) { t.url.clear(); }, {}, 502},
      {"https url", [](Target& t) { t.url = "https://127.0.0.1:1"; }, {}, 502},
      {"runtime still starting", [](Target&) {}, qor::Error(domain::ErrAgentNotReady), 503},
      {"not ready, wrapped", [](Target&) {},
       qor::Wrap(qor::Error(domain::ErrAgentNotReady), "resolve agent runtime"), 503},
      {"other resolve error", [](Target&) {},
       qor::Error(qor::ErrorKind::kInternal, "store is down"), 502},
  };
  const Target good = resolver_.target;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored each round so one spoiled field does not carry into the next case.
    resolver_.target = good;
    c.spoil(resolver_.target);
    resolver_.error = c.resolve_error;
    ExpectUnavailable(Get("/api/v1/x"), c.status);
  }
  // After all ten cases the runtime has seen nothing.
  EXPECT_EQ(runtime_.request_count(), 0u);
  // The incomplete-binding message reaches the log, though the client sees only the fixed body.
  EXPECT_NE(log_.text().find("resolved AgentRuntime binding is incomplete"), std::string::npos);
}

TEST_F(ProxyServeTest, CallerHeadersReplacedByIdentity) {
  // The forged identity, credential and forwarding headers must be dropped, and X-Client, which is
  // not on the untrusted list, passed through.
  auto res = Get("/api/v1/x",
                 "Authorization: Bearer user-token\r\nCookie: s=1\r\nX-Harrow-Token: forged\r\n"
                 "X-Harrow-Handle: qora:other:workspace\r\nX-QOR-Actor-Context: forged\r\n"
                 "X-QOR-Session-ID: s-1\r\nX-Forwarded-For: 10.9.9.9\r\nX-Real-IP: 10.9.9.9\r\n"
                 "Forwarded: for=10.9.9.9\r\nProxy-Authorization: Basic eA==\r\n"
                 "X-QOR-Completed-Tool-Trace: t\r\nX-Client: kept\r\n");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(runtime_.request_count(), 1u);
  const StandinRequest got = runtime_.requests().front();
  for (const char* gone : {"Authorization", "Cookie", "X-QOR-Session-ID", "X-Real-IP",
                           "Forwarded", "Proxy-Authorization", "X-QOR-Completed-Tool-Trace"}) {
    EXPECT_FALSE(got.Header(gone).has_value()) << gone;
  }
  struct Want {
    const char* name;
    std::string value;
  };
  const Want wants[] = {
      {"Host", StrCat("127.0.0.1:", runtime_.port())},
      {"X-Harrow-Token", "tok"},
      {"X-Harrow-Handle", std::string(kHandle)},
      {"X-QOR-Workspace", std::string(kWorkspace)},
      {"X-QOR-Agent-ID", std::string(kAgent)},
      {"X-QOR-Agent-Token-Generation", "3"},
      {"X-QOR-Agent-Service-Account", "sa"},
      {"X-QOR-Agent-Service-Account-UID", "uid-1"},
      {"X-Forwarded-For", "127.0.0.1, 127.0.0.1"},
      {"X-Client", "kept"},
  };
  // Counting matches while ignoring case shows that no forged copy survives next to the proxy's
  // value.
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    int count = 0;
    for (const auto& [name, value] : got.headers) {
      if (qor::net::EqualsIgnoreCase(name, w.name)) {
        ++count;
        EXPECT_EQ(value, w.value);
      }
    }
    EXPECT_EQ(count, 1);
  }
  const auto actor = got.Header("X-QOR-Actor-Context");
  ASSERT_TRUE(actor.has_value());
  // The actor context's content is checked only by its prefix.
  EXPECT_TRUE(actor->starts_with(kActorContextPrefix)) << *actor;
}

TEST_F(ProxyServeTest, RuntimePathAndQuery) {
  struct Case {
    const char* name;
    std::string base;  // after the runtime's origin
    const char* agent_path;
    const char* request;  // the request's target at the front
    const char* upgrade;  // extra request headers
    const char* want;     // target at the runtime
  };
  // The query is kept raw, "%2F" and a bare "?" included; the base path loses one trailing "/"; a
  // decoded agent path is escaped; and an upgrade's query is dropped.
  const Case cases[] = {
      {"no base path, query kept", "", "/api/v1/x", "/p?a=1&b=%2F", "", "/api/v1/x?a=1&b=%2F"},
      {"empty query kept", "", "/api/v1/x", "/p?", "", "/api/v1/x?"},
      {"base is /", "/", "/api/v1/x", "/p", "", "/api/v1/x"},
      {"base with trailing /", "/base/", "/api/v1/x", "/p", "", "/base/api/v1/x"},
      {"base without trailing /", "/base", "/api/v1/x", "/p", "", "/base/api/v1/x"},
      {"decoded agent path escaped", "", "/api/a b?#%", "/p", "", "/api/a%20b%3F%23%25"},
      {"socket query dropped", "", "/ws/collaboration", "/p?token=x",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: qor-ticket.t1\r\n",
       "/ws/collaboration"},
  };
  // A 400 from the runtime shows each request arrived and that a non-2xx status is passed back
  // rather than turned into a problem.
  runtime_.SetDefaultReply(StandinReply::Text(400, "no"));
  const Target good = resolver_.target;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolver_.target = good;
    resolver_.target.url = StrCat(runtime_.base_url(), c.base);
    agent_path_ = c.agent_path;
    const std::size_t before = runtime_.request_count();
    auto res = Get(c.request, c.upgrade);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 400);
    ASSERT_EQ(runtime_.request_count(), before + 1);
    const StandinRequest got = runtime_.requests().back();
    EXPECT_EQ(got.target, c.want);
    // The client's ticket never reaches the runtime, and with 400 instead of 101 the reply carries
    // no subprotocol either.
    EXPECT_FALSE(got.Header("Sec-WebSocket-Protocol").has_value());
    EXPECT_FALSE(res->Header("Sec-WebSocket-Protocol").has_value());
  }
}

TEST_F(ProxyServeTest, ReplyHeadersFiltered) {
  StandinReply reply = StandinReply::Text(200, "runtime body");
  // Two Set-Cookie fields and a lower-case CORS name check that removal takes every copy, in any
  // case.
  reply.headers = {{"Set-Cookie", "a=b"},
                   {"Set-Cookie", "c=d"},
                   {"Server", "harrow"},
                   {"Access-Control-Allow-Origin", "*"},
                   {"access-control-allow-credentials", "true"},
                   {"Sec-WebSocket-Protocol", "qor-ticket.x"},
                   {"X-Content-Type-Options", "other"},
                   {"X-Runtime", "kept"}};
  runtime_.SetDefaultReply(reply);
  auto res = Get("/api/v1/x");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "runtime body");
  for (const char* gone : {"Set-Cookie", "Server", "Access-Control-Allow-Origin",
                           "Access-Control-Allow-Credentials", "Sec-WebSocket-Protocol"}) {
    EXPECT_FALSE(res->Header(gone).has_value()) << gone;
  }
  // The runtime's "other" is replaced by nosniff, not joined to it.
  EXPECT_EQ(res->headers.Values("X-Content-Type-Options").size(), 1u);
  EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->Header("X-Runtime"), "kept");
}

TEST_F(ProxyServeTest, RedirectPassedBack) {
  // A redirect is passed back as it came and not followed, so the runtime sees one request.
  runtime_.SetDefaultReply(StandinReply::Redirect(302, "/elsewhere"));
  auto res = Get("/api/v1/x");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->Header("Location"), "/elsewhere");
  EXPECT_EQ(runtime_.request_count(), 1u);
}

TEST_F(ProxyServeTest, RefusedConnectionIs502) {
  qor::testkit::StandinHttp gone;
  ASSERT_TRUE(gone.Start());
  resolver_.target.url = gone.base_url();
  // Starting and stopping a server leaves a URL whose port no longer listens, so the connect
  // fails.
  gone.Stop();
  ExpectUnavailable(Get("/api/v1/x"), 502);
  // The transport's connect error reaches the log only.
  EXPECT_NE(log_.text().find("\"error\":\"reverse proxy: connect"), std::string::npos)
      << log_.text();
}

TEST_F(ProxyServeTest, ActorContextRefusalsAre502) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string user;
    const char* logged;
  };
  // No keys and two keys both leave NewProxy without an issuer; with one key, the user id "user 1"
  // is refused by the issuer and logged as an invalid token.
  const Case cases[] = {
      {"no issuer", {}, std::string(kUser), "actor context issuer is unavailable"},
      {"two keys", {std::string(kKey), std::string(kKey)}, std::string(kUser),
       "actor context issuer is unavailable"},
      {"user id refused", {std::string(kKey)}, "user 1", "invalid token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user_ = c.user;
    // Each case rebuilds the proxy with its keys, and the front server around it.
    StartFront(c.keys);
    ExpectUnavailable(Get("/api/v1/x"), 502);
    EXPECT_NE(log_.text().find(c.logged), std::string::npos);
  }
  // None of the refusals reach the runtime.
  EXPECT_EQ(runtime_.request_count(), 0u);
}

// The 101 carries the client's ticket as the accepted subprotocol whatever the runtime
// chose, and the reply filter applies to it too.
TEST_F(ProxyServeTest, SwitchingProtocolsEchoesTheTicket) {
  // A fixed reply head that chooses "other" and carries cookie, server and CORS headers, to see
  // what the proxy makes of a 101.
  qor::net::testing::CannedUpstream upstream(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: other\r\n"
      "Set-Cookie: a=b\r\nServer: harrow\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
  resolver_.target.url = StrCat("http://", upstream.address());
  RawClient raw(front_->port());
  ASSERT_TRUE(raw.connected());
  // The client offers two subprotocols with a trailing space; only the ticket comes back.
  ASSERT_TRUE(raw.Send(qor::net::testing::UpgradeRequest(
      "/ws/collaboration", "Sec-WebSocket-Protocol: chat, qor-ticket.abc \r\n")));
  // Only the head is read, since the connection stays open after a 101.
  auto res = raw.Read(/*head_only=*/true);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 101);
  EXPECT_EQ(res->Header("Sec-WebSocket-Protocol"), "qor-ticket.abc");
  EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
  for (const char* gone : {"Set-Cookie", "Server", "Access-Control-Allow-Origin"}) {
    EXPECT_FALSE(res->Header(gone).has_value()) << gone;
  }
}

TEST_F(ProxyServeTest, UpgradeWithoutOneTicketRefused) {
  // No subprotocol, one without a ticket, an empty ticket, and two tickets are all refused with
  // 502.
  for (const char* offered : {"", "Sec-WebSocket-Protocol: chat\r\n",
                              "Sec-WebSocket-Protocol: qor-ticket.\r\n",
                              "Sec-WebSocket-Protocol: qor-ticket.a, qor-ticket.b\r\n"}) {
    SCOPED_TRACE(offered);
    ExpectUnavailable(Exchange(qor::net::testing::UpgradeRequest("/ws/collaboration", offered)),
                      502);
  }
  EXPECT_EQ(runtime_.request_count(), 0u);
}

// End to end with the runtime stand-in: its socket accepts only the agent's token, and the
// client sees the subprotocol it offered accepted.
TEST_F(ProxyServeTest, WebSocketThroughToTheRuntime) {
  qor::harrow::Standin harrow("tok");
  auto harrow_server =
      qor::net::testing::StartServer([&harrow](qor::net::Request& req) { return harrow.Serve(req); });
  ASSERT_NE(harrow_server, nullptr);
  resolver_.target.url = StrCat("http://", harrow_server->address());
  qor::net::WsClient client;
  qor::net::WsConnectOptions options;
  options.subprotocols = {"qor-ticket.abc"};
  // A forged token from the client, which must lose to the proxy's "tok" for the connection to
  // succeed.
  options.headers.Set("X-Harrow-Token", "forged");
  auto ws = client.Connect(qor::Ctx::Background().WithTimeout(10s),
                           StrCat("ws://127.0.0.1:", front_->port(), "/ws/collaboration"),
                           options);
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  EXPECT_EQ((*ws)->subprotocol(), "qor-ticket.abc");
  (*ws)->Send("ping");
  // The echoed frame shows data flowing both ways through the tunnel.
  auto echoed = (*ws)->Receive(qor::Ctx::Background().WithTimeout(10s));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
  EXPECT_EQ(echoed->data, "ping");
  (*ws)->Close(1000, "");
}

// Reuses the serve fixture for its runtime, resolver and one-key proxy.
class ProxyCallAsTest : public ProxyServeTest {};

TEST_F(ProxyCallAsTest, ActorContextOrRefusal) {
  // A member call goes through with an actor context and the handle AgentHandle builds.
  auto answer = proxy_->CallAs(qor::Ctx::Background(), kWorkspace, kAgent, kUser, "member",
                               "POST", "/api/v1/x", "{}");
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  ASSERT_EQ(runtime_.request_count(), 1u);
  const StandinRequest got = runtime_.requests().front();
  ASSERT_TRUE(got.Header("X-QOR-Actor-Context").has_value());
  EXPECT_TRUE(got.Header("X-QOR-Actor-Context")->starts_with(kActorContextPrefix));
  EXPECT_EQ(got.Header("X-Harrow-Handle"), kHandle);

  // Role "boss" is refused by the issuer with ErrInvalidToken before any request is sent.
  auto refused = proxy_->CallAs(qor::Ctx::Background(), kWorkspace, kAgent, kUser, "boss",
                                "POST", "/api/v1/x", "{}");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrInvalidToken));

  // Call sends no actor context at all.
  auto plain = proxy_->Call(qor::Ctx::Background(), kWorkspace, kAgent, "GET", "/api/v1/x", "");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(runtime_.requests().back().Header("X-QOR-Actor-Context").has_value());

  // A proxy built with no keys has no issuer; CallAs fails before resolving, so the runtime count
  // stays at the two requests above.
  auto none = NewProxy(&resolver_, qor::log::Logger(), {}).value();
  auto unavailable = none->CallAs(qor::Ctx::Background(), kWorkspace, kAgent, kUser, "member",
                                  "POST", "/api/v1/x", "{}");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().Message(), "agent actor context issuer is unavailable");
  EXPECT_EQ(runtime_.request_count(), 2u);
}

TEST(RemoteIP, HostPartOrWholeAddress) {
  struct Case {
    const char* remote;
    const char* want;
  };
  // The host part is split off only from a well-formed "host:port" or "[v6]:port". "[::1]" without
  // a port, "::1" and "a:b:c" come back whole, and the empty address stays empty.
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:5000", "::1"},      {"host:80", "host"},
      {"127.0.0.1", "127.0.0.1"},      {"::1", "::1"},             {"[::1]", "[::1]"},
      {"a:b:c", "a:b:c"},              {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    qor::net::Request req;
    req.remote_addr = c.remote;
    EXPECT_EQ(remoteIP(req), c.want);
  }
}

}  // namespace
}  // namespace keelhouse::agentproxy
