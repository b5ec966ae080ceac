#include "libs/net/reverse_proxy.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/strcat.hpp"
#include "libs/net/server.hpp"
#include "libs/net/websocket.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/net/test_util.hpp"
#include "libs/testkit/standin_http.hpp"

namespace qor::net {
namespace {

using namespace std::chrono_literals;
using testing::Mailbox;
using testing::RawClient;
using testing::RawResponse;

// Builds a deterministic n-byte string from the letter at (i*7) mod 26, so a truncated, reordered
// or shifted body fails the comparison. For example, i = 0..3 gives "ahov", and because 7 and 26
// share no factor the letters repeat only every 26 bytes.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// What the upstream's handlers share; server threads may use it while Upstream goes away.
struct UpstreamState {
  // Guards only closing and sockets; the mailboxes and the gate do their own synchronisation or
  // are set once.
  std::mutex mu;
  // Set by ~Upstream so that an accept callback still running on a server thread stops storing
  // sockets once teardown has begun.
  bool closing = false;                              // guarded by mu
  // Holds the strong references that keep accepted WebSockets alive after the accept callback
  // returns; the message handlers hold only weak ones.
  std::vector<std::shared_ptr<WebSocket>> sockets;  // guarded by mu
  Mailbox<Request> requests;
  Mailbox<WsCloseInfo> ws_closed;
  // Opened at most once through OpenGate, since a second set_value on a std::promise throws.
  std::promise<void> gate;
  // Shared so the /gate stream, which holds the state by shared_ptr, can wait on it from a server
  // thread.
  std::shared_future<void> gate_future = gate.get_future().share();
};

// Records every request before dispatching on its path. A path that matches no branch gets an echo
// of method and target, which the path and hook tests compare against.
Response HandleUpstream(const std::shared_ptr<UpstreamState>& state, Request& req) {
  state->requests.Put(req);
  if (req.path == "/upload") {
    // Answers with the body size and whether the body equals Pattern of that size, e.g. "1048576
    // intact" for the 1 MiB upload.
    return Response::Text(200, std::to_string(req.body.size()) +
                                   (req.body == Pattern(req.body.size()) ? " intact" : " bad"));
  }
  if (req.path == "/big") {
    Response r;
    // Writes 1 MiB in 10000-byte slices: 104 full slices and a last one of 8576 bytes, where
    // substr clamps at the end. It stops early once Write reports failure.
    r.stream = [](BodyWriter& w) {
      std::string all = Pattern(1 << 20);
      for (std::size_t off = 0; off < all.size(); off += 10000) {
        if (!w.Write(std::string_view(all).substr(off, 10000))) return;
      }
    };
    return r;
  }
  if (req.path == "/gate") {
    Response r;
    // Captures the state by shared_ptr so the stream can still wait on the gate after the handler
    // returns.
    r.stream = [state](BodyWriter& w) {
      w.Write("first");
      // Flush pushes "first" out before the wait. If the gate stays shut for 5 s, the stream ends
      // without "second".
      w.Flush();
      // The client must see "first" before the gate opens, or the proxy is buffering.
      if (state->gate_future.wait_for(5s) != std::future_status::ready) return;
      w.Write("second");
    };
    return r;
  }
  if (req.path == "/ws") {
    WsAcceptOptions opts;
    opts.subprotocols = {"chat"};
    // Offering only "chat" lets the client's matching subprotocol be chosen, which
    // WebSocketUpgradeTunnelled checks through the proxy.
    return AcceptWebSocket(req, opts, [state](std::shared_ptr<WebSocket> ws) {
      // The message handler locks a weak reference, so the socket does not keep itself alive
      // through its own callback.
      std::weak_ptr<WebSocket> weak = ws;
      // Sent at once, so it may travel in the same segment as the 101.
      ws->Send("hello");
      ws->Start({.on_message =
                     [weak](WsMessage m) {
                       auto s = weak.lock();
                       if (!s) return;
                       // The magic text makes the upstream close with kWsTryAgainLater, for
                       // UpstreamCloseReachesTheClient. Every other message is echoed back with
                       // its type kept, text as text and otherwise binary.
                       if (m.data == "close-1013") {
                         s->Close(kWsTryAgainLater, "consumer too slow");
                       } else if (m.type == WsMessageType::kText) {
                         s->Send(m.data);
                       } else {
                         s->SendBinary(m.data);
                       }
                     },
                 .on_close = [state](const WsCloseInfo& i) { state->ws_closed.Put(i); }});
      // The socket is stored only if teardown has not begun, so no handle outlives the server.
      std::lock_guard lock(state->mu);
      if (!state->closing) state->sockets.push_back(ws);
    });
  }
  if (req.path == "/set-cookie") {
    // The Set-Cookie field gives HeaderRewriteHooks something for its response hook to remove.
    Response r = Response::Text(200, "c");
    r.headers.Add("Set-Cookie", "a=b");
    return r;
  }
  // The refusal's status and body must reach the WebSocket client unchanged; the client reads the
  // body as "no ticket\n".
  if (req.path == "/ws-refuse") return Response::Error(401, "no ticket");
  // Fallback echo; e.g. "GET /v1/x?a=1" yields the body "GET /v1/x?a=1", showing the exact target
  // the proxy sent.
  return Response::Text(200, req.method + " " + req.target);
}

// The upstream: records every request and answers by path.
class Upstream {
 public:
  // The lambda copies the shared_ptr, so handlers running on server threads keep the state alive
  // even while Upstream is being destroyed.
  Upstream() {
    server_ = testing::StartServer(
        [state = state_](Request& req) { return HandleUpstream(state, req); });
  }
  // Socket handles must be gone before their server.
  ~Upstream() {
    {
      // Setting closing and clearing under one lock keeps a concurrent accept callback from adding
      // a socket after the clear.
      std::lock_guard lock(state_->mu);
      state_->closing = true;
      state_->sockets.clear();
    }
    // Destroying the server only after the sockets are released keeps the order required above.
    server_.reset();
  }

  std::string address() const { return server_->address(); }
  // Yields the oldest recorded request; callers assert it has a value before using it.
  std::optional<Request> TakeRequest() { return state_->requests.Take(); }
  // May be called once per Upstream.
  void OpenGate() { state_->gate.set_value(); }
  Mailbox<WsCloseInfo>& ws_closed() { return state_->ws_closed; }

 private:
  // Declared before server_ and built first, so the handler lambda in the constructor captures a
  // live state.
  std::shared_ptr<UpstreamState> state_ = std::make_shared<UpstreamState>();
  std::unique_ptr<Server> server_;
};

// Every case runs twice: the proxy on a worker (blocking) and on the network thread
// (answering later from the connection's event loop).
class ReverseProxy : public ::testing::TestWithParam<bool> {
 protected:
  // Returns nullptr after recording a failure when NewReverseProxy refuses the options, which is
  // why callers ASSERT_NE on it. With the parameter true, never_blocks accepts every request, so
  // the proxy answers from the connection's event loop.
  std::unique_ptr<Server> StartProxy(ReverseProxyOptions options) {
    auto handler = NewReverseProxy(std::move(options));
    EXPECT_TRUE(handler.has_value()) << handler.error().Message();
    if (!handler) return nullptr;
    ServerOptions server;
    if (GetParam()) server.never_blocks = [](const Request&) { return true; };
    return testing::StartServer(std::move(*handler), std::move(server));
  }
};

// Names each instantiation from its bool, so failures read NetworkThread or Worker rather than 0
// or 1.
INSTANTIATE_TEST_SUITE_P(Threads, ReverseProxy, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NetworkThread" : "Worker";
                         });

// Sends one request on a fresh client connection and reads one reply, returning nullopt if
// connecting or sending fails. Because every call opens a new client connection, any reuse seen
// upstream comes from the proxy.
std::optional<RawResponse> Exchange(const Server& proxy, const std::string& request) {
  RawClient raw(proxy.port());
  if (!raw.connected() || !raw.Send(request)) return std::nullopt;
  return raw.Read();
}

TEST(NewReverseProxy, RefusesBadUpstream) {
  // Each string must be refused at construction: an empty address, one without a port, port 0, a
  // non-numeric port and an unbracketed IPv6 address.
  for (const char* upstream : {"", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:x", "::1:80"}) {
    SCOPED_TRACE(upstream);
    ReverseProxyOptions o;
    o.upstream = upstream;
    auto h = NewReverseProxy(o);
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().Is(ErrorKind::kInvalidArgument));
  }
}

TEST_P(ReverseProxy, BodiesBothWays) {
  Upstream up;
  ReverseProxyOptions o;
  o.upstream = up.address();
  auto proxy = StartProxy(o);
  ASSERT_NE(proxy, nullptr);

  // 1 << 20 is 1048576 bytes, the size the /upload reply states.
  std::string body = Pattern(1 << 20);
  auto upload = Exchange(*proxy, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ(upload->status, 200);
  EXPECT_EQ(upload->body, "1048576 intact");

  auto big = Exchange(*proxy, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->status, 200);
  // Checked separately so a wrong length reports the size before the byte comparison below.
  EXPECT_EQ(big->body.size(), 1u << 20);
  EXPECT_TRUE(big->body == Pattern(1 << 20));
}

TEST_P(ReverseProxy, ReplyIsStreamedAsItArrives) {
  Upstream up;
  ReverseProxyOptions o;
  o.upstream = up.address();
  auto proxy = StartProxy(o);
  ASSERT_NE(proxy, nullptr);
  RawClient raw(proxy->port());
  // Reads "first" while the gate is still shut, so a proxy that buffered the whole reply would
  // time out here instead.
  ASSERT_TRUE(raw.Send("GET /gate HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = raw.ReadUntil("first");
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find("200"), std::string::npos);
  // The gate opens only after "first" arrived, which proves the proxy forwarded it before the
  // upstream finished.
  up.OpenGate();
  // "0\r\n\r\n" is the chunk terminator, so the reply to the client must be chunked and complete.
  auto rest = raw.ReadUntil("0\r\n\r\n");
  ASSERT_TRUE(rest.has_value());
  EXPECT_NE(rest->find("second"), std::string::npos);
}

TEST_P(ReverseProxy, HopByHopHeadersDropped) {
  Upstream up;
  ReverseProxyOptions o;
  o.upstream = up.address();
  auto proxy = StartProxy(o);
  ASSERT_NE(proxy, nullptr);
  // X-Listed is named in Connection, so it counts as hop-by-hop too; X-End-To-End is the only
  // field that should reach the upstream.
  auto resp = Exchange(*proxy,
                       "GET /echo HTTP/1.1\r\nHost: h\r\n"
                       "Connection: keep-alive, X-Listed\r\nX-Listed: 1\r\nKeep-Alive: 300\r\n"
                       "TE: trailers\r\nTrailer: X-T\r\nProxy-Authorization: Basic eA==\r\n"
                       "Proxy-Connection: keep-alive\r\nUpgrade: h2c\r\nX-End-To-End: 1\r\n\r\n");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  auto seen = up.TakeRequest();
  ASSERT_TRUE(seen.has_value());
  struct Case {
    const char* header;
    bool forwarded;
  };
  const Case kRequestCases[] = {
      {"Connection", false}, {"X-Listed", false}, {"Keep-Alive", false},
      {"TE", false},         {"Trailer", false},  {"Proxy-Authorization", false},
      {"Proxy-Connection", false}, {"Upgrade", false}, {"X-End-To-End", true},
  };
  for (const Case& c : kRequestCases) {
    SCOPED_TRACE(std::string("request ") + c.header);
    EXPECT_EQ(seen->headers.Has(c.header), c.forwarded);
  }

  // The reply side, from an upstream whose bytes are exact.
  testing::CannedUpstream canned(
      "HTTP/1.1 200 OK\r\nConnection: X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
      "Transfer-Encoding: chunked\r\nTrailer: X-T\r\nProxy-Authenticate: Basic\r\n"
      "Upgrade: h2c\r\nX-Keep: 1\r\nSet-Cookie: a=b\r\n\r\n"
      "4\r\nbody\r\n0\r\n\r\n");
  // The same options are reused with only the upstream changed, so this second proxy differs from
  // the first in nothing else.
  o.upstream = canned.address();
  auto canned_proxy = StartProxy(o);
  ASSERT_NE(canned_proxy, nullptr);
  auto reply = Exchange(*canned_proxy, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(reply.has_value());
  // The upstream's chunked body must arrive at the client as the plain four bytes.
  EXPECT_EQ(reply->body, "body");
  const Case kResponseCases[] = {
      {"X-Hop", false},  {"Keep-Alive", false}, {"Trailer", false},
      {"Proxy-Authenticate", false}, {"Upgrade", false}, {"X-Keep", true},
      {"Set-Cookie", true},
  };
  for (const Case& c : kResponseCases) {
    SCOPED_TRACE(std::string("response ") + c.header);
    EXPECT_EQ(reply->headers.Has(c.header), c.forwarded);
  }
}

TEST_P(ReverseProxy, HeaderRewriteHooks) {
  Upstream up;
  struct Case {
    const char* name;
    ForwardedFor forwarded_for;
    const char* xff_seen;
  };
  const Case kCases[] = {
      {"append", ForwardedFor::kAppend, "10.0.0.1, 127.0.0.1"},
      {"unchanged", ForwardedFor::kUnchanged, "10.0.0.1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReverseProxyOptions o;
    o.upstream = up.address();
    o.forwarded_for = c.forwarded_for;
    o.rewrite_request = [](const Request& in, ProxyRequest& out) -> Status {
      out.headers.Remove("Authorization");
      out.headers.Set("X-Client-Addr", in.remote_addr.substr(0, in.remote_addr.rfind(':')));
      return Ok();
    };
    // The hook receives the upstream status, here 200, which is echoed back to check that the hook
    // saw it.
    o.rewrite_response = [](const Request&, int status, Headers& h) {
      h.Remove("Set-Cookie");
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("X-Status-Seen", std::to_string(status));
    };
    auto proxy = StartProxy(o);
    ASSERT_NE(proxy, nullptr);
    auto resp = Exchange(*proxy,
                         "GET /set-cookie HTTP/1.1\r\nHost: front.example\r\n"
                         "Authorization: Bearer secret\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n");
    ASSERT_TRUE(resp.has_value());
    auto seen = up.TakeRequest();
    ASSERT_TRUE(seen.has_value());
    EXPECT_FALSE(seen->headers.Has("Authorization"));
    EXPECT_EQ(seen->headers.Get("X-Client-Addr"), "127.0.0.1");
    // The client's Host is forwarded as is rather than replaced by the upstream address.
    EXPECT_EQ(seen->host, "front.example");
    EXPECT_EQ(seen->headers.Get("X-Forwarded-For"), c.xff_seen);
    EXPECT_FALSE(resp->headers.Has("Set-Cookie"));
    EXPECT_EQ(resp->headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(resp->headers.Get("X-Status-Seen"), "200");
  }
}

// Frames chunks with hex sizes, then the zero chunk, the trailer and the final CRLF. For example,
// {"ab","c"} with "X-Sum: 3\r\n" gives "2\r\nab\r\n1\r\nc\r\n0\r\nX-Sum: 3\r\n\r\n", and a
// 70000-byte chunk gets the size line "11170".
std::string Chunked(const std::vector<std::string>& chunks, std::string_view trailer = {}) {
  std::string out;
  for (const std::string& c : chunks) {
    // Twenty bytes hold any 64-bit size in hex (16 digits) plus the terminator.
    char size[20];
    std::snprintf(size, sizeof size, "%zx", c.size());
    out += StrCat(size, "\r\n", c, "\r\n");
  }
  return StrCat(out, "0\r\n", trailer, "\r\n");
}

// However the upstream frames its reply, the client gets its status and body (or a 502 when
// it is not a whole reply), without interim replies or trailer fields.
TEST_P(ReverseProxy, RepliesAsTheUpstreamFramesThem) {
  const std::string long_body = Pattern(100000);
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
    const char* absent;  // a field the client must not see, or null
    // Cases that omit the field keep 64 KiB; "head over the limit" lowers it to 1024 so its
    // 2000-byte field overflows and the client gets a 502.
    std::size_t max_header_bytes = 64 * 1024;
  };
  // Failures: an oversized head, a body that ends after 3 of 10 declared bytes, and an upstream
  // that sends nothing; each must give a 502 with an empty body.
  const Case kCases[] = {
      {"interim reply skipped",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200, "ok", "X-Interim"},
      {"body until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close", 200,
       "until close", nullptr},
      {"chunked with a trailer",
       StrCat("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n",
              Chunked({"ab", "c"}, "X-Sum: 3\r\n")),
       200, "abc", "X-Sum"},
      {"long body of declared length",
       StrCat("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", long_body), 200, long_body,
       nullptr},
      {"long chunked body",
       StrCat("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
              Chunked({long_body.substr(0, 70000), long_body.substr(70000)})),
       200, long_body, nullptr},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", nullptr},
      {"head over the limit",
       StrCat("HTTP/1.1 200 OK\r\nX-Big: ", std::string(2000, 'a'),
              "\r\nContent-Length: 0\r\n\r\n"),
       502, "", nullptr, 1024},
      {"short body cut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 502, "", nullptr},
      {"no reply", "", 502, "", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own canned upstream and proxy, so no connection carries over between
    // cases.
    testing::CannedUpstream canned(c.reply);
    ReverseProxyOptions o;
    o.upstream = canned.address();
    o.max_response_header_bytes = c.max_header_bytes;
    auto proxy = StartProxy(o);
    ASSERT_NE(proxy, nullptr);
    auto resp = Exchange(*proxy, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.status);
    // Compared with EXPECT_TRUE so a mismatch prints the size rather than up to 100000 bytes of
    // body.
    EXPECT_TRUE(resp->body == c.body) << resp->body.size() << " bytes";
    if (c.absent != nullptr) {
      EXPECT_FALSE(resp->headers.Has(c.absent));
    }
  }
}

// A reply hook that throws is answered with a 500, and the proxy goes on serving.
TEST_P(ReverseProxy, ThrowingReplyHookAnswers500) {
  Upstream up;
  ReverseProxyOptions o;
  o.upstream = up.address();
  // Throws only for /throw, so the next request through the same proxy shows that serving
  // continues.
  o.rewrite_response = [](const Request& in, int, Headers&) {
    if (in.path == "/throw") throw std::runtime_error("hook failed");
  };
  auto proxy = StartProxy(o);
  ASSERT_NE(proxy, nullptr);
  auto thrown = Exchange(*proxy, "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(thrown->status, 500);
  auto next = Exchange(*proxy, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "GET /next");
}

// A line break in a value the hook sets cannot start a header field of its own upstream.
TEST_P(ReverseProxy, RewrittenValuesCannotSplitTheHead) {
  Upstream up;
  ReverseProxyOptions o;
  o.upstream = up.address();
  o.rewrite_request = [](const Request&, ProxyRequest& out) -> Status {
    // CR and LF in the value must not end the field upstream; the test expects each to arrive as a
    // space, giving "a  X-Injected: 1" with two spaces.
    out.headers.Set("X-Note", "a\r\nX-Injected: 1");
    return Ok();
  };
  auto proxy = StartProxy(o);
  ASSERT_NE(proxy, nullptr);
  auto resp = Exchange(*proxy, "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  auto seen = up.TakeRequest();
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->headers.Has("X-Injected"));
  EXPECT_EQ(seen->headers.Get("X-Note"), "a  X-Injected: 1");
}

TEST_P(ReverseProxy, PathRewrite) {
  Upstream up;
  struct Case {
    const char* name;
    const char* strip;
    const char* add;
    const char* incoming;
    const char* upstream_target;
  };
  // strip_prefix removes a leading match even without a slash boundary ("/documentsX" gives "/X"),
  // an emptied path becomes "/", and add_prefix is joined with exactly one slash whether or not it
  // ends in one. The query and percent-encoding pass through untouched.
  const Case kCases[] = {
      {"unchanged", "", "", "/v1/x?a=1&b=2", "/v1/x?a=1&b=2"},
      {"strip prefix", "/documents", "", "/documents/a/b", "/a/b"},
      {"strip to empty", "/documents", "", "/documents", "/"},
      {"strip without slash", "/documents", "", "/documentsX", "/X"},
      {"prefix absent", "/documents", "", "/other", "/other"},
      {"add with slash", "", "/base/", "/x", "/base/x"},
      {"add without slash", "", "/base", "/x", "/base/x"},
      {"encoded path kept", "", "", "/a%2Fb", "/a%2Fb"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReverseProxyOptions o;
    o.upstream = up.address();
    o.strip_prefix = c.strip;
    o.add_prefix = c.add;
    auto proxy = StartProxy(o);
    ASSERT_NE(proxy, nullptr);
    auto resp = Exchange(*proxy, std::string("GET ") + c.incoming + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->body, std::string("GET ") + c.upstream_target);
  }
}

TEST_P(ReverseProxy, UnreachableUpstream) {
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 on loopback lets the system choose a free port, which getsockname reads
  // back; the socket is closed without ever listening.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string dead = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::close(fd);

  struct Case {
    const char* name;
    bool custom_error;
    bool failing_rewrite;
    int status;
    const char* body;
  };
  // With no hook the client gets an empty 502. on_error replaces it with its own 503, and a
  // rewrite hook that fails is routed to on_error as well.
  const Case kCases[] = {
      {"default 502", false, false, 502, ""},
      {"error hook", true, false, 503, "realtime unavailable\n"},
      {"rewrite error goes to the hook", true, true, 503, "realtime unavailable\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReverseProxyOptions o;
    o.upstream = dead;
    // Bounds the connect attempt so a case cannot hang for the system's default timeout.
    o.connect_timeout = 2s;
    std::string seen_error;
    if (c.custom_error) {
      o.on_error = [](const Request&, const Error&) {
        return Response::Error(503, "realtime unavailable");
      };
    }
    if (c.failing_rewrite) {
      o.rewrite_request = [](const Request&, ProxyRequest&) -> Status {
        return Fail(ErrorKind::kAgentNotReady, "not ready");
      };
    }
    auto proxy = StartProxy(o);
    ASSERT_NE(proxy, nullptr);
    auto resp = Exchange(*proxy, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
  }
}

TEST_P(ReverseProxy, WebSocketUpgradeTunnelled) {
  Upstream up;
  ReverseProxyOptions o;
  o.upstream = up.address();
  // Adds a field only to the 101 reply, so it must appear in the client's handshake response for
  // the hook to be proven to run on upgrades.
  o.rewrite_response = [](const Request&, int status, Headers& h) {
    if (status == 101) h.Set("X-Proxied", "1");
  };
  auto proxy = StartProxy(o);
  ASSERT_NE(proxy, nullptr);

  WsClient client;
  WsConnectOptions copts;
  copts.subprotocols = {"chat"};
  copts.headers.Add("Origin", "http://" + proxy->address());
  WsHandshakeResponse resp;
  auto ws = client.Connect(Ctx::Background().WithTimeout(5s), "ws://" + proxy->address() + "/ws",
                           copts, &resp);
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  EXPECT_EQ((*ws)->subprotocol(), "chat");
  EXPECT_EQ(resp.headers.Get("X-Proxied"), "1");

  // The upstream must see the upgrade fields themselves, Upgrade and Sec-WebSocket-Key, even
  // though Upgrade is dropped on plain requests.
  auto seen = up.TakeRequest();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->headers.Get("Upgrade"), "websocket");
  EXPECT_EQ(seen->headers.Get("X-Forwarded-For"), "127.0.0.1");
  EXPECT_TRUE(seen->headers.Has("Sec-WebSocket-Key"));

  // "hello" may share a segment with the 101, so the proxy must pass on bytes that arrive together
  // with the handshake.
  auto hello = (*ws)->Receive(5s);
  ASSERT_TRUE(hello.has_value()) << hello.error().Message();
  EXPECT_EQ(hello->data, "hello");
  for (int i = 0; i < 20; ++i) {
    std::string text = "message " + std::to_string(i);
    ASSERT_TRUE((*ws)->Send(text));
    auto echoed = (*ws)->Receive(5s);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
    EXPECT_EQ(echoed->data, text);
  }
  // A 20000-byte binary message checks larger frames and that the binary type survives the tunnel.
  std::string big = Pattern(20000);
  ASSERT_TRUE((*ws)->SendBinary(big));
  auto big_echo = (*ws)->Receive(5s);
  ASSERT_TRUE(big_echo.has_value());
  EXPECT_EQ(big_echo->type, WsMessageType::kBinary);
  EXPECT_TRUE(big_echo->data == big);

  (*ws)->Close(4005, "bye");
  auto upstream_close = up.ws_closed().Take();
  ASSERT_TRUE(upstream_close.has_value());
  EXPECT_EQ(upstream_close->code, 4005);
  EXPECT_EQ(upstream_close->reason, "bye");
  auto client_close = (*ws)->WaitClosed(5s);
  ASSERT_TRUE(client_close.has_value());
  EXPECT_EQ(client_close->code, 4005);
}

TEST_P(ReverseProxy, UpstreamCloseReachesTheClient) {
  Upstream up;
  ReverseProxyOptions o;
  o.upstream = up.address();
  auto proxy = StartProxy(o);
  ASSERT_NE(proxy, nullptr);
  WsClient client;
  auto ws = client.Connect(Ctx::Background().WithTimeout(5s), "ws://" + proxy->address() + "/ws");
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  // The first Receive consumes the upstream's greeting, so the next one waits for the close.
  ASSERT_TRUE((*ws)->Receive(5s).has_value());  // hello
  (*ws)->Send("close-1013");
  // Receive fails once the upstream closes, and close_info then holds the code and reason it sent.
  EXPECT_FALSE((*ws)->Receive(5s).has_value());
  auto info = (*ws)->close_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->code, kWsTryAgainLater);
  EXPECT_EQ(info->reason, "consumer too slow");
}

TEST_P(ReverseProxy, RefusedUpgradePassesThrough) {
  Upstream up;
  ReverseProxyOptions o;
  o.upstream = up.address();
  auto proxy = StartProxy(o);
  ASSERT_NE(proxy, nullptr);
  WsClient client;
  WsHandshakeResponse resp;
  auto ws = client.Connect(Ctx::Background().WithTimeout(5s),
                           "ws://" + proxy->address() + "/ws-refuse", {}, &resp);
  // The upgrade fails, but the handshake response still carries the upstream's refusal.
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.body, "no ticket\n");
}

}  // namespace
}  // namespace qor::net

namespace qor::net {
namespace {

// Idle upstream connections are reused unless the upstream ends them; a connection the
// upstream closed while idle is not used again.
TEST_P(ReverseProxy, UpstreamConnectionsReused) {
  testkit::StandinHttp standin;
  ASSERT_TRUE(standin.Start());
  standin.SetHandler([](const testkit::StandinRequest& r) {
    if (r.target == "/close") {
      auto reply = testkit::StandinReply::Text(200, "closing");
      reply.close = true;
      return reply;
    }
    if (r.target == "/stream") {
      testkit::StandinReply reply;
      reply.pieces = {{"a", {}, {}}, {"b", {}, {}}};
      return reply;
    }
    return testkit::StandinReply::Text(200, "ok");
  });
  ReverseProxyOptions o;
  o.upstream = StrCat("127.0.0.1:", standin.port());
  auto proxy = StartProxy(o);
  ASSERT_NE(proxy, nullptr);

  struct Step {
    const char* target;
    std::string body;
    int connection;  // the upstream connection it arrived on
  };
  // All requests share connection 1, including one after a reply sent in pieces, until /close ends
  // it; /d must then arrive on a fresh connection 2.
  const Step steps[] = {
      {"/a", "ok", 1},       {"/b", "ok", 1},      {"/stream", "ab", 1},
      {"/c", "ok", 1},       {"/close", "closing", 1}, {"/d", "ok", 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.target);
    auto res = Exchange(*proxy, StrCat("GET ", s.target, " HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, s.body);
    ASSERT_FALSE(standin.requests().empty());
    EXPECT_EQ(standin.requests().back().connection, s.connection);
  }
}

// Requests the rewrite hook sends to different upstreams never share an idle connection,
// and each upstream keeps its own; without room for idle connections none is reused.
TEST_P(ReverseProxy, IdleConnectionsKeptPerUpstream) {
  struct Case {
    const char* name;
    std::size_t per_upstream;
    std::vector<int> connections;  // of each request at its upstream, in order
  };
  // Requests alternate a, b, a, b, a, b. With room for eight idle connections, each upstream
  // serves all three of its requests on connection 1; with room for none, each request opens a new
  // one, giving 1,1,2,2,3,3.
  const Case cases[] = {
      {"reused per upstream", 8, {1, 1, 1, 1, 1, 1}},
      {"no idle room", 0, {1, 1, 2, 2, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::StandinHttp a;
    testkit::StandinHttp b;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    a.SetDefaultReply(testkit::StandinReply::Text(200, "a"));
    b.SetDefaultReply(testkit::StandinReply::Text(200, "b"));
    ReverseProxyOptions o;
    o.upstream = StrCat("127.0.0.1:", a.port());
    o.max_idle_per_upstream = c.per_upstream;
    // Only /b is redirected, by changing out.port to b's port; everything else goes to the
    // configured upstream a.
    o.rewrite_request = [port = b.port()](const Request& in, ProxyRequest& out) {
      if (in.path == "/b") out.port = port;
      return Status();
    };
    auto proxy = StartProxy(o);
    ASSERT_NE(proxy, nullptr);
    std::vector<int> seen;
    for (int i = 0; i < 6; ++i) {
      const bool to_b = i % 2 == 1;
      auto res =
          Exchange(*proxy, StrCat("GET ", to_b ? "/b" : "/a", " HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->body, to_b ? "b" : "a");
      testkit::StandinHttp& at = to_b ? b : a;
      ASSERT_FALSE(at.requests().empty());
      seen.push_back(at.requests().back().connection);
    }
    EXPECT_EQ(seen, c.connections);
    // Exactly three requests at each upstream show that no request went to the wrong one or was
    // sent twice.
    EXPECT_EQ(a.request_count(), 3u);
    EXPECT_EQ(b.request_count(), 3u);
  }
}

// An upstream that answers the first request on its first connection, then reads the next
// one there and closes without a word; later connections answer every request. Records the
// request line of each request with the connection it came on (1, 2, ...).
class DroppingUpstream {
 public:
  DroppingUpstream() {
    // Listens on loopback with a backlog of 8; port_ receives the chosen port.
    fd_ = testing::ListenOnLoopback(8, port_);
    thread_ = std::thread([this] {
      for (int n = 1;; ++n) {
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        // A 5 s receive timeout keeps a read on an idle connection from blocking the thread
        // forever.
        timeval tv{5, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        for (int answered = 0;; ++answered) {
          auto line = ReadRequest(conn, in);
          if (!line) break;
          {
            std::lock_guard lock(mu_);
            seen_.emplace_back(n, *line);
          }
          // answered counts replies already sent on this connection, so on connection 1 the second
          // request is recorded but gets no reply before the close.
          if (n == 1 && answered == 1) break;  // the second request on the first: dropped
          std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(conn);
      }
    });
  }
  ~DroppingUpstream() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes a pending accept
    thread_.join();
    ::close(fd_);
  }

  std::string address() const { return StrCat("127.0.0.1:", port_); }
  // Returns a copy taken under the lock, since the accept thread may still be appending.
  std::vector<std::pair<int, std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // The request line of the next request (its body, by Content-Length, read and dropped).
  static std::optional<std::string> ReadRequest(int conn, std::string& in) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      char tmp[4096];
      ssize_t n = ::recv(conn, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      in.append(tmp, static_cast<std::size_t>(n));
    }
    std::string line = in.substr(0, in.find("\r\n"));
    std::size_t body = 0;
    if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end) {
      body = std::stoul(in.substr(at + 16));
    }
    while (in.size() < end + 4 + body) {
      char tmp[4096];
      ssize_t n = ::recv(conn, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      in.append(tmp, static_cast<std::size_t>(n));
    }
    in.erase(0, end + 4 + body);
    return line;
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> seen_;  // guarded by mu_
};

// An upstream that reads one request, sends `start` (maybe nothing) and then waits for the
// proxy to close the connection; closed() says whether it did within 5 s.
class StalledUpstream {
 public:
  // OneShotUpstream passes a negative conn when no connection came, which counts as not closed.
  // Otherwise recv blocks until the proxy acts: EOF or a reset counts as closed, while data, a
  // timeout or another error does not.
  explicit StalledUpstream(std::string start)
      : upstream_([this, start = std::move(start)](int conn) {
          if (conn < 0) return closed_.set_value(false);
          if (!start.empty()) ::send(conn, start.data(), start.size(), MSG_NOSIGNAL);
          char tmp[4096];
          ssize_t n = ::recv(conn, tmp, sizeof tmp, 0);
          closed_.set_value(n == 0 || (n < 0 && errno == ECONNRESET));
        }) {}

  std::string address() const { return upstream_.address(); }
  // Blocks until the promise is set and may be called only once, as with any std::future.
  bool closed() { return future_.get(); }

 private:
  std::promise<bool> closed_;
  // Initialised from closed_, which is declared just before it and so already exists.
  std::future<bool> future_ = closed_.get_future();
  // Members are destroyed in reverse order, so upstream_ goes before the promise and future it
  // sets.
  testing::OneShotUpstream upstream_;  // last: its thread sets the promise
};

// A client that leaves ends the exchange with the upstream, whether its reply head is still
// awaited or its body is being passed on.
TEST_P(ReverseProxy, ClientLeavingEndsTheUpstreamExchange) {
  struct Case {
    const char* name;
    std::string start;  // what the upstream sends before it stalls
    const char* seen;   // what the client reads before it leaves, or null
  };
  // The client leaves either before any reply byte arrives or after the first body chunk has been
  // passed on; in both cases the proxy must close its upstream connection.
  const Case kCases[] = {
      {"awaiting the head", "", nullptr},
      {"passing the body on", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n",
       "first"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StalledUpstream up(c.start);
    ReverseProxyOptions o;
    o.upstream = up.address();
    auto proxy = StartProxy(o);
    ASSERT_NE(proxy, nullptr);
    {
      RawClient raw(proxy->port());
      ASSERT_TRUE(raw.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
      if (c.seen != nullptr) {
        ASSERT_TRUE(raw.ReadUntil(c.seen).has_value());
      }
    }
    EXPECT_TRUE(up.closed());
  }
}

// A kept connection the upstream drops before any reply byte is tried once more on a fresh
// one when the request can be repeated; otherwise the client gets the error.
TEST_P(ReverseProxy, DroppedKeptConnectionRetriedOnce) {
  struct Case {
    const char* name;
    const char* second;  // the request that meets the dropped connection
    int status;
    std::vector<std::pair<int, std::string>> seen;
  };
  // GET /two meets the connection the upstream drops and is repeated on connection 2, reaching
  // 200. POST /two is not repeated, so the client gets a 502 and the upstream records only two
  // request lines.
  const Case kCases[] = {
      {"GET is repeated", "GET /two HTTP/1.1\r\nHost: h\r\n\r\n", 200,
       {{1, "GET /one HTTP/1.1"}, {1, "GET /two HTTP/1.1"}, {2, "GET /two HTTP/1.1"}}},
      {"POST is not", "POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx", 502,
       {{1, "GET /one HTTP/1.1"}, {1, "POST /two HTTP/1.1"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DroppingUpstream up;
    ReverseProxyOptions o;
    o.upstream = up.address();
    auto proxy = StartProxy(o);
    ASSERT_NE(proxy, nullptr);
    // The first request opens connection 1, which the proxy then keeps idle for the second request
    // to meet.
    auto first = Exchange(*proxy, "GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 200);
    auto second = Exchange(*proxy, c.second);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status, c.status);
    // The exact list shows both whether a retry happened and which connection each attempt used.
    EXPECT_EQ(up.seen(), c.seen);
  }
}

}  // namespace
}  // namespace qor::net
