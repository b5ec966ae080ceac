/*
 * Tests the WebSocket upgrade, origin rule and session behaviour end to end, using a real Server
 * and WsClient, plus raw sockets for malformed handshakes. The WsTest fixture starts a server
 * whose handler copies the current WsAcceptOptions out of a shared WsShared block, calls
 * AcceptWebSocket, and publishes each opened server-side session to a mailbox so a test can take
 * it and drive it directly. In echo mode every server session runs in push mode, sends each
 * message back with its type, and reports its end to a second mailbox. Tests call Serve before
 * dialling, and SetOptions affects only upgrades handled after it. TearDown releases every kept
 * handle before destroying the server, as WebSocket requires.
 */
#include "libs/net/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/net/server.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/net/test_util.hpp"

namespace qor::net {
namespace {

using namespace std::chrono_literals;
using testing::ClientFrame;
using testing::Mailbox;
using testing::RawClient;
using testing::UpgradeRequest;

// Callback state shared with the server's threads, which may still run callbacks while
// the fixture is torn down.
struct WsShared {
  // Guards closing and options, and serialises each Put into opened with TearDown's Clear, so no
  // handle is stored once teardown has begun.
  std::mutex mu;
  // Set once by TearDown; sessions opened after that are not kept, so no handle can outlive the
  // server.
  bool closing = false;      // guarded by mu
  // Copied by each handler call, so a SetOptions between dials changes only the next upgrade.
  WsAcceptOptions options;   // guarded by mu
  Mailbox<std::shared_ptr<WebSocket>> opened;  // filled under mu
  // Filled from the server's I/O strand by echo sessions' on_close, one entry per ended session.
  Mailbox<WsCloseInfo> closed;
};

// A server that accepts a WebSocket on every path with the shared options, hands each open
// server-side session to `opened` and, in echo mode, answers every message with the same
// message.
class WsTest : public ::testing::Test {
 protected:
  // With echo false the server session is published unstarted, so the test chooses push or pull
  // mode for it.
  void Serve(bool echo = true) {
    // The handler and its callbacks capture the shared_ptr by value, so they keep WsShared alive
    // even if they run while the fixture is being torn down.
    server_ = testing::StartServer([shared = shared_, echo](Request& req) {
      WsAcceptOptions opts;
      {
        std::lock_guard lock(shared->mu);
        opts = shared->options;
      }
      // on_open runs on the session's I/O strand once the 101 has been written.
      return AcceptWebSocket(req, std::move(opts), [shared, echo](std::shared_ptr<WebSocket> ws) {
        if (echo) {
          // The handler holds only a weak pointer, so it does not by itself keep the handle alive;
          // once every other handle is released, lock fails and the message is ignored.
          std::weak_ptr<WebSocket> weak = ws;
          ws->Start({.on_message =
                         [weak](WsMessage m) {
                           auto s = weak.lock();
                           if (!s) return;
                           if (m.type == WsMessageType::kText) {
                             // Replies with the same type as received; a refused send (session
                             // closing) is ignored.
                             s->Send(std::move(m.data));
                           } else {
                             s->SendBinary(std::move(m.data));
                           }
                         },
                     .on_close = [shared](const WsCloseInfo& info) { shared->closed.Put(info); }});
        }
        // Publishing comes after Start, so a test that takes the handle finds the echo already
        // reading.
        std::lock_guard lock(shared->mu);
        if (!shared->closing) shared->opened.Put(ws);
      });
    });
    ASSERT_NE(server_, nullptr);
  }

  // Handles must be gone before their server: stop keeping new ones, drop the kept ones,
  // then stop the server.
  void TearDown() override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->closing = true;
      shared_->opened.Clear();
    }
    // Runs only after the mailbox has been cleared, so the server is destroyed with no handle left
    // in the fixture.
    server_.reset();
  }

  void SetOptions(WsAcceptOptions options) {
    std::lock_guard lock(shared_->mu);
    shared_->options = std::move(options);
  }

  std::string Url(std::string_view path = "/ws") const {
    // server_->address() serves as the host:port of the URL.
    return "ws://" + server_->address() + std::string(path);
  }

  Result<std::shared_ptr<WebSocket>> Dial(const WsConnectOptions& options = {},
                                          WsHandshakeResponse* response = nullptr,
                                          std::string_view path = "/ws") {
    // Each dial gets its own five-second deadline covering the TCP connect and the handshake.
    return client_.Connect(Ctx::Background().WithTimeout(5s), Url(path), options, response);
  }

  std::shared_ptr<WebSocket> MustDial(const WsConnectOptions& options = {}) {
    auto ws = Dial(options);
    // EXPECT rather than ASSERT, so a failure still returns nullptr and the caller's ASSERT_NE
    // stops the test.
    EXPECT_TRUE(ws.has_value()) << ws.error().Message();
    return ws ? *ws : nullptr;
  }

  Mailbox<std::shared_ptr<WebSocket>>& opened() { return shared_->opened; }
  Mailbox<WsCloseInfo>& server_closed() { return shared_->closed; }

  // Allocated on the heap so the server's callbacks can share ownership of it.
  std::shared_ptr<WsShared> shared_ = std::make_shared<WsShared>();
  std::unique_ptr<Server> server_;
  // One WsClient serves every dial of a test.
  WsClient client_;
};

// Checks that both message types come back unchanged and in order, and that nothing extra follows.
TEST_F(WsTest, EchoesTextAndBinary) {
  Serve();
  auto ws = MustDial();
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->Send("hello"));
  // The explicit length 3 keeps the NUL byte; a plain literal would end at it.
  ASSERT_TRUE(ws->SendBinary(std::string("\x00\x01\xff", 3)));
  auto a = ws->Receive(5s);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->type, WsMessageType::kText);
  EXPECT_EQ(a->data, "hello");
  auto b = ws->Receive(5s);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->type, WsMessageType::kBinary);
  EXPECT_EQ(b->data, std::string("\x00\x01\xff", 3));
  // A 20 ms wait with nothing pending fails with ErrDeadlineExceeded, not ErrWsClosed: the session
  // is still open.
  auto none = ws->Receive(20ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrDeadlineExceeded));
}

// Ten messages against a receive queue of two force the client to pause reading and resume it as
// Receive drains the queue; all ten must arrive in order.
TEST_F(WsTest, PullModePausesAndResumesReading) {
  Serve(/*echo=*/false);
  WsConnectOptions copts;
  copts.session.receive_queue = 2;  // reading pauses after two unclaimed messages
  auto ws = MustDial(copts);
  ASSERT_NE(ws, nullptr);
  auto server_side = opened().Take();
  ASSERT_TRUE(server_side.has_value());
  (*server_side)->Start({});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*server_side)->Send(std::to_string(i)));
  for (int i = 0; i < 10; ++i) {
    auto m = ws->Receive(5s);
    ASSERT_TRUE(m.has_value()) << i << ": " << m.error().Message();
    EXPECT_EQ(m->data, std::to_string(i));
  }
}

TEST_F(WsTest, PullModeWithOnePlaceKeepsReading) {
  // A receiver already waiting takes each message the moment it lands, before the session
  // has noted that its one place is taken; reading must resume all the same.
  Serve(/*echo=*/false);
  WsConnectOptions copts;
  copts.session.receive_queue = 1;
  auto ws = MustDial(copts);
  ASSERT_NE(ws, nullptr);
  auto server_side = opened().Take();
  ASSERT_TRUE(server_side.has_value());
  (*server_side)->Start({});
  // Strictly alternating send and receive for 300 rounds; if reading failed to resume, a Receive
  // would wait out its five seconds and fail.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE((*server_side)->Send(std::to_string(i)));
    auto m = ws->Receive(5s);
    ASSERT_TRUE(m.has_value()) << i << ": " << m.error().Message();
    EXPECT_EQ(m->data, std::to_string(i));
  }
}

TEST_F(WsTest, SubprotocolChosenAndEchoed) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::vector<std::string> offered;
    const char* chosen;
  };
  // Expected results follow the server's preference order, match ignoring case and echo the
  // client's spelling; an empty chosen value means no subprotocol.
  const Case kCases[] = {
      {"server preference wins", {"b", "a"}, {"a", "b"}, "b"},
      {"case ignored, client spelling echoed", {"qor.v1"}, {"QOR.V1"}, "QOR.V1"},
      {"ticket entry among others", {"qor-ticket.abc"}, {"other", "qor-ticket.abc"},
       "qor-ticket.abc"},
      {"no match", {"x"}, {"a", "b"}, ""},
      {"nothing offered", {"x"}, {}, ""},
  };
  Serve();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WsAcceptOptions opts;
    opts.subprotocols = c.server;
    SetOptions(opts);
    WsConnectOptions copts;
    copts.subprotocols = c.offered;
    // Compression must never be negotiated even when offered.
    copts.headers.Add("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits");
    WsHandshakeResponse resp;
    auto ws = Dial(copts, &resp);
    ASSERT_TRUE(ws.has_value()) << ws.error().Message();
    EXPECT_EQ(resp.status, 101);
    EXPECT_EQ((*ws)->subprotocol(), c.chosen);
    // The header appears in the 101 exactly when a subprotocol was chosen, that is when chosen is
    // not empty.
    EXPECT_EQ(resp.headers.Has("Sec-WebSocket-Protocol"), *c.chosen != '\0');
    EXPECT_FALSE(resp.headers.Has("Sec-WebSocket-Extensions"));
    // Each dial opens one server session; taking it keeps the mailbox from growing across cases.
    auto server_side = opened().Take();
    ASSERT_TRUE(server_side.has_value());
    EXPECT_EQ((*server_side)->subprotocol(), c.chosen);
  }
}

// Exercises OriginAllowed directly, without a server.
TEST(OriginAllowed, Rules) {
  struct Case {
    const char* name;
    std::optional<std::string_view> origin;
    const char* host;
    std::vector<std::string> patterns;
    bool allowed;
  };
  const Case kCases[] = {
      {"no origin", std::nullopt, "api.example", {}, true},
      {"same host and port", "http://127.0.0.1:8080", "127.0.0.1:8080", {}, true},
      {"same host ignoring case", "https://EXAMPLE.com", "example.COM", {}, true},
      {"same host other port", "http://127.0.0.1:9090", "127.0.0.1:8080", {}, false},
      {"other host, no patterns", "https://app.example.com", "api.example.com", {}, false},
      {"glob match", "https://app.example.com", "api.other", {"*.example.com"}, true},
      {"glob ignores case", "https://APP.example.com", "api.other", {"*.Example.COM"}, true},
      {"glob needs the dot", "https://example.com", "api.other", {"*.example.com"}, false},
      {"glob does not cover the port", "https://app.example.com:8443", "api.other",
       {"app.example.com"}, false},
      {"port glob", "http://localhost:3000", "api.other", {"localhost:*"}, true},
      {"scheme pattern matches", "https://a.example.com", "api.other",
       {"https://*.example.com"}, true},
      {"scheme pattern refuses other scheme", "http://a.example.com", "api.other",
       {"https://*.example.com"}, false},
      {"second pattern matches", "https://b.test", "api.other", {"*.example.com", "b.test"},
       true},
      {"question mark", "https://app1.example.com", "x", {"app?.example.com"}, true},
      {"class", "https://b.example.com", "x", {"[a-c].example.com"}, true},
      {"negated class", "https://b.example.com", "x", {"[^a-c].example.com"}, false},
      {"malformed pattern", "https://b.example.com", "x", {"[.example.com"}, false},
      {"mismatch", "https://evil.com", "api.example.com", {"*.example.com"}, false},
      {"not a url", "evil.com", "evil.com", {"*"}, false},
      {"null origin", "null", "x", {"*"}, false},
  };
  // SCOPED_TRACE names the failing case in every expectation message.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OriginAllowed(c.origin, c.host, c.patterns), c.allowed);
  }
}

// Through a real server, a refused origin must get 403 before any handshake, while same-host and
// pattern matches reach 101.
TEST_F(WsTest, OriginCheckedBeforeHandshake) {
  struct Case {
    const char* name;
    std::string origin;  // empty: no Origin header
    int status;
  };
  Serve();
  WsAcceptOptions opts;
  opts.origin_patterns = {"*.example.com"};
  SetOptions(opts);
  const Case kCases[] = {
      {"no origin", "", 101},
      {"same host", "http://" + server_->address(), 101},
      {"pattern", "https://app.example.com", 101},
      {"refused", "https://evil.com", 403},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WsConnectOptions copts;
    if (!c.origin.empty()) copts.headers.Add("Origin", c.origin);
    WsHandshakeResponse resp;
    auto ws = Dial(copts, &resp);
    EXPECT_EQ(resp.status, c.status);
    // Connect succeeds exactly when the status is 101.
    EXPECT_EQ(ws.has_value(), c.status == 101);
    if (!ws) {
      // A refusal surfaces as kUnavailable, while resp still carries the 403.
      EXPECT_TRUE(ws.error().Is(ErrorKind::kUnavailable)) << ws.error().Message();
    }
  }
}

TEST_F(WsTest, InvalidUpgradeRequestsAreRefused) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* header;  // expected on the reply, with value
    const char* value;
  };
  // Shared request ending: a valid version line followed by the blank line that ends the header.
  const std::string tail = "Sec-WebSocket-Version: 13\r\n\r\n";
  // A key that the last case accepts, reaching 101.
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // One case for each refusal listed in AcceptWebSocket's comment, plus a duplicated key header,
  // plus a mixed-case Upgrade value with a multi-token Connection list, which must still upgrade
  // with the matching Sec-WebSocket-Accept.
  const Case kCases[] = {
      {"post", "POST /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                   key + "Content-Length: 0\r\n" + tail,
       405, "Allow", "GET"},
      {"no upgrade header", "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n" + key + tail,
       426, "Upgrade", "websocket"},
      {"connection without upgrade",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + key +
           tail,
       426, "Upgrade", "websocket"},
      {"version 8",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key +
           "Sec-WebSocket-Version: 8\r\n\r\n",
       400, "Sec-WebSocket-Version", "13"},
      {"short key",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: c2hvcnQ=\r\n" +
           tail,
       400, nullptr, nullptr},
      {"two keys",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key +
           key + tail,
       400, nullptr, nullptr},
      {"http/1.0", "GET /ws HTTP/1.0\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                       key + tail,
       400, nullptr, nullptr},
      {"token list with upgrade",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n" +
           key + tail,
       101, "Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
  };
  Serve();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, since a 101 turns the connection into a WebSocket.
    RawClient raw(server_->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.Send(c.request));
    auto resp = raw.Read();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.status);
    // Cases with a null header check only the status.
    if (c.header) {
      EXPECT_EQ(resp->headers.Get(c.header), c.value);
    }
    // Only the upgrading case reaches on_open; taking its session keeps it out of the next case's
    // way.
    if (c.status == 101) opened().Take();
  }
}

// The limit is inclusive: exactly 1000 bytes is echoed, 1001 makes the server close with 1009, and
// both sides report that code.
TEST_F(WsTest, MessageOverTheLimitClosesWith1009) {
  Serve();
  WsAcceptOptions opts;
  opts.session.read_limit = 1000;
  SetOptions(opts);
  auto ws = MustDial();
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->Send(std::string(1000, 'a')));
  auto echoed = ws->Receive(5s);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
  EXPECT_EQ(echoed->data.size(), 1000u);
  // The client has no such limit, so the send is queued; the refusal comes from the server.
  ASSERT_TRUE(ws->Send(std::string(1001, 'b')));
  auto after = ws->Receive(5s);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(ErrWsClosed)) << after.error().Message();
  ASSERT_TRUE(ws->close_info().has_value());
  EXPECT_EQ(ws->close_info()->code, kWsMessageTooBig);
  // Filled by the echo session's on_close.
  auto server_info = server_closed().Take();
  ASSERT_TRUE(server_info.has_value());
  EXPECT_EQ(server_info->code, kWsMessageTooBig);
}

// In JSON mode both text and binary messages must hold exactly one JSON value that json_accept
// approves; anything else closes the session with 1007 and kWsJsonCloseReason.
TEST_F(WsTest, JsonModeClosesWith1007) {
  struct Case {
    const char* name;
    WsMessageType type;
    std::string message;
    bool accepted;
  };
  // "[1,2]" parses as JSON but fails json_accept; "{} {}" holds two values; surrounding white
  // space is allowed.
  const Case kCases[] = {
      {"object", WsMessageType::kText, R"({"type":"x"})", true},
      {"binary holding an object", WsMessageType::kBinary, R"({"type":"x"})", true},
      {"white space around", WsMessageType::kText, " {\"type\":\"x\"} \n", true},
      {"truncated", WsMessageType::kText, R"({"type":)", false},
      {"two values", WsMessageType::kText, "{} {}", false},
      {"not json", WsMessageType::kText, "hello", false},
      {"empty", WsMessageType::kText, "", false},
      {"valid json of the wrong shape", WsMessageType::kText, "[1,2]", false},
  };
  Serve();
  WsAcceptOptions opts;
  opts.session.read_mode = WsReadMode::kJson;
  // The caller's shape check: an object.
  opts.session.json_accept = [](std::string_view m) {
    // The shape check: the first character that is not white space must be '{'; npos, for an empty
    // or all-blank message, rejects.
    auto first = m.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && m[first] == '{';
  };
  SetOptions(opts);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ws = MustDial();
    ASSERT_NE(ws, nullptr);
    if (c.type == WsMessageType::kText) {
      ws->Send(c.message);
    } else {
      ws->SendBinary(c.message);
    }
    // An accepted message comes back as an echo; a rejected one ends the session, so Receive fails
    // with ErrWsClosed.
    auto got = ws->Receive(5s);
    EXPECT_EQ(got.has_value(), c.accepted);
    if (got) {
      EXPECT_EQ(got->data, c.message);
      // Closing normally ends the server session, so both branches put exactly one entry into
      // server_closed.
      ws->Close(kWsNormalClosure, "");
    } else {
      ASSERT_TRUE(ws->close_info().has_value()) << got.error().Message();
      EXPECT_EQ(ws->close_info()->code, kWsInvalidPayload);
      EXPECT_EQ(ws->close_info()->reason, kWsJsonCloseReason);
    }
    ASSERT_TRUE(server_closed().Take().has_value());
    // Releases this case's server handle before the next dial.
    opened().Clear();
  }
}

// With pings every 20 ms and a 150 ms pong wait, a client that never reads must be dropped with
// 1006, while a reading client stays open.
TEST_F(WsTest, MissedPongDropsTheConnection) {
  Serve(/*echo=*/false);
  WsAcceptOptions opts;
  opts.session.ping_interval = 20ms;
  opts.session.pong_wait = 150ms;
  SetOptions(opts);

  // A client that never reads never answers a ping.
  auto silent = MustDial();
  ASSERT_NE(silent, nullptr);
  auto silent_server = opened().Take();
  ASSERT_TRUE(silent_server.has_value());
  // on_close runs only once and the test waits for it, so the reference to this local is not used
  // after Take returns.
  Mailbox<WsCloseInfo> closed;
  (*silent_server)->Start({.on_message = [](WsMessage) {},
                           .on_close = [&](const WsCloseInfo& i) { closed.Put(i); }});
  auto info = closed.Take();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->code, kWsAbnormalClosure);

  // A reading client answers pings and stays.
  auto reading = MustDial();
  ASSERT_NE(reading, nullptr);
  // Starting the client makes it read, which lets it answer the server's pings.
  reading->Start({.on_message = [](WsMessage) {}, .on_close = {}});
  auto reading_server = opened().Take();
  ASSERT_TRUE(reading_server.has_value());
  Mailbox<WsCloseInfo> reading_closed;
  (*reading_server)->Start({.on_message = [](WsMessage) {},
                            .on_close = [&](const WsCloseInfo& i) { reading_closed.Put(i); }});
  // Three explicit pings, each with its own promise, succeed while the automatic 20 ms pings keep
  // running.
  for (int i = 0; i < 3; ++i) {
    std::promise<bool> pong;
    (*reading_server)->Ping(2s, [&](bool ok) { pong.set_value(ok); });
    EXPECT_TRUE(pong.get_future().get());
  }
  // Still open after many automatic pings.
  EXPECT_FALSE((*reading_server)->close_info().has_value());
  (*reading_server)->Close(kWsNormalClosure, "done");
  ASSERT_TRUE(reading_closed.Take().has_value());
}

// The closing side reports the close it sent, and the other side reports the peer's code and
// reason, so both must match.
TEST_F(WsTest, CloseCodeAndReasonRoundTrip) {
  struct Case {
    const char* name;
    bool server_closes;
    uint16_t code;
    std::string reason;
    std::string expected_reason;
  };
  // A control frame carries at most 125 bytes, two of which hold the code, so a 200-byte reason
  // arrives cut to 123.
  const Case kCases[] = {
      {"server application code", true, 4001, "ticket revoked", "ticket revoked"},
      {"server policy", true, kWsPolicyViolation, "access changed", "access changed"},
      {"client code", false, 4002, "bye", "bye"},
      {"long reason cut to a control frame", true, 4003, std::string(200, 'r'),
       std::string(123, 'r')},
  };
  Serve();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ws = MustDial();
    ASSERT_NE(ws, nullptr);
    auto server_side = opened().Take();
    ASSERT_TRUE(server_side.has_value());
    if (c.server_closes) {
      (*server_side)->Close(c.code, c.reason);
      // The client's first Receive starts pull mode and fails once the server's close arrives.
      auto got = ws->Receive(5s);
      ASSERT_FALSE(got.has_value());
    } else {
      ws->Close(c.code, c.reason);
      // Close waits for the peer's close, bounded by close_timeout; WaitClosed returns once the
      // session has ended.
      ASSERT_TRUE(ws->WaitClosed(5s).has_value());
    }
    auto client_info = ws->close_info();
    ASSERT_TRUE(client_info.has_value());
    EXPECT_EQ(client_info->code, c.code);
    EXPECT_EQ(client_info->reason, c.expected_reason);
    auto server_info = server_closed().Take();
    ASSERT_TRUE(server_info.has_value());
    EXPECT_EQ(server_info->code, c.code);
    EXPECT_EQ(server_info->reason, c.expected_reason);
    // A session that has ended refuses further sends.
    EXPECT_FALSE(ws->Send("late"));
  }
}

// Close goes out after the 100 messages already queued; a send after Close is refused; the client
// reads all 100, then fails with the server's code and reason.
TEST_F(WsTest, QueuedMessagesPrecedeTheClose) {
  Serve(/*echo=*/false);
  auto ws = MustDial();
  ASSERT_NE(ws, nullptr);
  auto server_side = opened().Take();
  ASSERT_TRUE(server_side.has_value());
  (*server_side)->Start({});
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*server_side)->Send(std::to_string(i)));
  (*server_side)->Close(kWsPolicyViolation, "cursor expired");
  EXPECT_FALSE((*server_side)->Send("after close"));
  for (int i = 0; i < 100; ++i) {
    auto m = ws->Receive(5s);
    ASSERT_TRUE(m.has_value()) << i << ": " << m.error().Message();
    EXPECT_EQ(m->data, std::to_string(i));
  }
  EXPECT_FALSE(ws->Receive(5s).has_value());
  ASSERT_TRUE(ws->close_info().has_value());
  EXPECT_EQ(ws->close_info()->code, kWsPolicyViolation);
  EXPECT_EQ(ws->close_info()->reason, "cursor expired");
}

// A frame sent in the same write as the upgrade request may be buffered by the HTTP reader; the
// session must start from those bytes, or the echo never comes.
TEST_F(WsTest, FramesSentWithTheRequestAreRead) {
  Serve();
  RawClient raw(server_->port());
  ASSERT_TRUE(raw.connected());
  // One write: the server's HTTP reader takes the frame in with the request.
  ASSERT_TRUE(raw.Send(UpgradeRequest("/ws") + ClientFrame(0x1, "early")));
  auto resp = raw.Read();
  ASSERT_TRUE(resp.has_value());
  ASSERT_EQ(resp->status, 101);
  // The echoed frame: a two-byte header and the five-byte payload.
  auto frame = raw.ReadBytes(7);
  ASSERT_TRUE(frame.has_value());
  // The literal is split so that the hex escape does not absorb the 'e' that follows.
  EXPECT_EQ(*frame, std::string("\x81\x05" "early"));
}

// With close_immediately the server writes nothing and closes the TCP connection.
TEST_F(WsTest, CloseImmediatelyRefusesWithoutReply) {
  Serve();
  WsAcceptOptions opts;
  opts.close_immediately = true;
  SetOptions(opts);
  RawClient raw(server_->port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.Send(UpgradeRequest("/ws")));
  EXPECT_TRUE(raw.WaitClosed());
}

// The server session keeps the upgrade request: path stays percent-encoded and drops the query,
// target keeps both, and extra client headers are visible.
TEST_F(WsTest, SessionExposesTheUpgradeRequest) {
  Serve();
  WsConnectOptions copts;
  copts.headers.Add("X-Test", "yes");
  auto ws = Dial(copts, nullptr, "/ws/a%2Fb?x=1");
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  auto server_side = opened().Take();
  ASSERT_TRUE(server_side.has_value());
  EXPECT_TRUE((*server_side)->remote_addr().starts_with("127.0.0.1:"));
  EXPECT_EQ((*server_side)->path(), "/ws/a%2Fb");
  EXPECT_EQ((*server_side)->target(), "/ws/a%2Fb?x=1");
  EXPECT_EQ((*server_side)->request_headers().Get("X-Test"), "yes");
  EXPECT_EQ((*ws)->remote_addr(), server_->address());
}

TEST_F(WsTest, ExtraResponseHeadersOnThe101) {
  Serve();
  WsAcceptOptions opts;
  opts.response_headers.Add("X-Session", "s1");
  SetOptions(opts);
  WsHandshakeResponse resp;
  auto ws = Dial({}, &resp);
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  EXPECT_EQ(resp.headers.Get("X-Session"), "s1");
}

// With a 200 ms write timeout and a client that never reads, socket buffers fill until a
// SendAndWait fails; up to 256 chunks of 1 MiB each bound the loop.
TEST_F(WsTest, WriteTimeoutDropsAPeerThatStopsReading) {
  Serve(/*echo=*/false);
  WsAcceptOptions opts;
  opts.session.write_timeout = 200ms;
  SetOptions(opts);
  auto ws = MustDial();  // never reads
  ASSERT_NE(ws, nullptr);
  auto server_side = opened().Take();
  ASSERT_TRUE(server_side.has_value());
  const std::string chunk(1 << 20, 'x');
  bool failed = false;
  for (int i = 0; i < 256 && !failed; ++i) failed = !(*server_side)->SendAndWait(chunk).has_value();
  EXPECT_TRUE(failed);
  auto info = (*server_side)->WaitClosed(5s);
  ASSERT_TRUE(info.has_value());
  // A dropped connection ends without a close frame, hence 1006.
  EXPECT_EQ(info->code, kWsAbnormalClosure);
}

// A handle outliving its WsClient is closed by the client's destruction; later calls return
// failure at once instead of blocking, and the server sees the end.
TEST_F(WsTest, HandleOutlivesItsClient) {
  Serve();
  std::shared_ptr<WebSocket> ws;
  {
    WsClient client;
    auto connected =
        client.Connect(Ctx::Background().WithTimeout(5s), Url(), WsConnectOptions{}, nullptr);
    ASSERT_TRUE(connected.has_value()) << connected.error().Message();
    ws = *connected;
    ASSERT_TRUE(ws->Send("x"));
    ASSERT_TRUE(ws->Receive(5s).has_value());
  }
  // The client dropped it; the handle still answers, inline.
  ASSERT_TRUE(ws->close_info().has_value());
  EXPECT_FALSE(ws->Send("late"));
  EXPECT_FALSE(ws->SendAndWait("late").has_value());
  EXPECT_FALSE(ws->Receive(1s).has_value());
  ASSERT_TRUE(server_closed().Take().has_value());
}

// Each kind of connect failure must map to its ErrorKind, and resp.status is filled only when an
// HTTP reply was read.
TEST(WsClient, ConnectErrors) {
  // A listening socket that never answers: the handshake must give up at the deadline.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  // The listening socket is never accepted from, so the TCP connect completes but no reply ever
  // arrives.
  int silent_port = ntohs(addr.sin_port);
  // A port with nobody listening.
  int dead = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in dead_addr{};
  dead_addr.sin_family = AF_INET;
  dead_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(dead, reinterpret_cast<sockaddr*>(&dead_addr), sizeof dead_addr);
  len = sizeof dead_addr;
  ::getsockname(dead, reinterpret_cast<sockaddr*>(&dead_addr), &len);
  // A port that was bound and then closed, so nothing listens on it.
  int dead_port = ntohs(dead_addr.sin_port);
  ::close(dead);
  // A plain HTTP handler.
  auto http = testing::StartServer([](Request&) { return Response::Text(200, "plain"); });
  ASSERT_NE(http, nullptr);

  struct Case {
    const char* name;
    std::string url;
    ErrorKind kind;
    int status;
  };
  // A wrong scheme or a missing host fails as kInvalidArgument with status 0; a plain 200 reply
  // fails as kUnavailable but records the status.
  const Case kCases[] = {
      {"not ws", "http://127.0.0.1:1/", ErrorKind::kInvalidArgument, 0},
      {"no host", "ws:///x", ErrorKind::kInvalidArgument, 0},
      {"refused", "ws://127.0.0.1:" + std::to_string(dead_port) + "/", ErrorKind::kUnavailable,
       0},
      {"silent", "ws://127.0.0.1:" + std::to_string(silent_port) + "/",
       ErrorKind::kDeadlineExceeded, 0},
      {"not upgraded", "ws://" + http->address() + "/", ErrorKind::kUnavailable, 200},
  };
  WsClient client;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WsHandshakeResponse resp;
    // The 200 ms deadline bounds the silent case.
    auto ws = client.Connect(Ctx::Background().WithTimeout(200ms), c.url, {}, &resp);
    ASSERT_FALSE(ws.has_value());
    EXPECT_EQ(ws.error().kind(), c.kind) << ws.error().Message();
    EXPECT_EQ(resp.status, c.status);
  }
  ::close(silent);
}

}  // namespace
}  // namespace qor::net
