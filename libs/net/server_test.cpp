/*
 * Exercises the HTTP server in qor::net from the outside, over real loopback sockets. Each test
 * starts a server through StartServer, StartOneWorker or Server::Listen plus Start, then drives it
 * with a RawClient that writes raw request bytes and parses what comes back. Seen wraps a handler
 * so the test thread can inspect, under a mutex, the requests a worker saw. Promises, shared
 * futures and condition variables pass control between the test thread and the handler threads,
 * and most waits are capped at five seconds. The topics are address parsing, request fields,
 * refused framing, size limits, keep-alive and pipelining, large and streamed answers, connection
 * take-over, timeouts, cancellation, the never_blocks and deferred paths, shutdown, Wait, and the
 * thread pools.
 */
#include "libs/net/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/strcat.hpp"
#include "libs/net/defer.hpp"
#include "libs/net/internal/later.hpp"
#include "libs/net/internal/upgrade.hpp"
#include "libs/net/test_util.hpp"
#include "libs/testkit/listener_fault.hpp"

namespace qor::net {
namespace {

using namespace std::chrono_literals;

// Server tests read HTTP/1.0 style bodies that end with the connection.
class RawClient : public testing::RawClient {
 public:
  // Passing kUntilClose to the base client means an answer with neither a length nor chunking is
  // read up to the peer's close, so anything the server wrote after a refusal ends up inside that
  // refusal's body.
  explicit RawClient(int port) : testing::RawClient(port, testing::UnframedBody::kUntilClose) {}
};

// Sets worker_threads to 4 whatever the caller passed, so a test that needs a different pool size
// calls Server::Listen itself. On failure it records a non-fatal expectation and returns nullptr,
// which is why every caller follows it with ASSERT_NE.
std::unique_ptr<Server> StartServer(Handler handler, ServerOptions options = {}) {
  options.worker_threads = 4;
  auto server = Server::Listen(std::move(options), std::move(handler));
  // gtest evaluates the streamed message only when the expectation fails, so error() is read only
  // when Listen returned no server.
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  if (!server) return nullptr;
  (*server)->Start();
  return std::move(*server);
}

// The answer body is "METHOD path body". A GET with no body, such as "GET /next", becomes "GET
// /next " with a trailing space, which is why so many expected bodies end in a space.
Response Echo(Request& req) {
  return Response::Text(200, req.method + " " + req.path + " " + req.body);
}

// Records the requests a server saw.
struct Seen {
  std::mutex mu;
  // Each entry is a full copy, so tests can read fields after the handler has returned and the
  // server has moved on.
  std::vector<Request> requests;  // guarded by mu

  // The lambda captures this, so a Seen must outlive the server that uses it. Every test declares
  // its Seen before the server, so the server is destroyed first.
  Handler Recorder(Handler next = Echo) {
    return [this, next](Request& req) {
      {
        std::lock_guard lock(mu);
        // The copy is pushed before next runs, so a request is recorded even if the wrapped
        // handler throws. The inner scope releases mu before the handler runs, so a slow handler
        // does not hold the lock.
        requests.push_back(req);
      }
      return next(req);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  // Calling back() on an empty vector is not allowed, so callers only call this after an answer
  // has arrived, which means at least one request was recorded.
  Request last() {
    std::lock_guard lock(mu);
    return requests.back();
  }
};

// Holds a port with a running server so the "in use" case has a real conflict. Malformed addresses
// give kInvalidArgument, while well-formed ones that cannot be bound give kUnavailable.
TEST(ServerListen, AddressErrors) {
  struct Case {
    const char* name;
    const char* address;
    ErrorKind kind;
  };
  auto taken = StartServer(Echo);
  ASSERT_NE(taken, nullptr);
  // The string is kept alive in a local because the case table stores only in_use.c_str(), which
  // would dangle if the string were a temporary.
  const std::string in_use = taken->address();
  const Case kCases[] = {
      {"no port", "127.0.0.1", ErrorKind::kInvalidArgument},
      {"bad port", "127.0.0.1:http", ErrorKind::kInvalidArgument},
      {"port too large", "127.0.0.1:70000", ErrorKind::kInvalidArgument},
      {"v6 without brackets", "::1:80", ErrorKind::kInvalidArgument},
      {"in use", in_use.c_str(), ErrorKind::kUnavailable},
      {"not a local address", "192.0.2.1:0", ErrorKind::kUnavailable},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.address = c.address;
    // Listen is called without Start; every case must fail at bind or parse time, before any
    // server exists.
    auto s = Server::Listen(o, Echo);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), c.kind) << s.error().Message();
  }
}

TEST(ServerListen, ReportsBoundAddress) {
  auto s = StartServer(Echo);
  ASSERT_NE(s, nullptr);
  EXPECT_GT(s->port(), 0);
  EXPECT_EQ(s->address(), "127.0.0.1:" + std::to_string(s->port()));
}

// Checks how the server splits the request target. The path drops the query and, in absolute form,
// the scheme and authority, and it stays percent-encoded. has_query tells "/a?" (a query that is
// present but empty) apart from a target with no '?'. An absolute-form authority overrides the
// Host field. version is major*10+minor, so HTTP/1.1 is 11 and HTTP/1.0 is 10.
TEST(ServerRequest, FieldsFromTheWire) {
  struct Case {
    const char* name;
    std::string wire;
    const char* method;
    const char* target;
    const char* path;
    const char* raw_query;
    bool has_query;
    const char* host;
    unsigned version;
    const char* body;
  };
  const Case kCases[] = {
      {"query", "GET /a/b?x=1&y HTTP/1.1\r\nHost: h:1\r\n\r\n", "GET", "/a/b?x=1&y", "/a/b",
       "x=1&y", true, "h:1", 11, ""},
      {"bare question mark", "GET /a? HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a?", "/a", "", true,
       "h", 11, ""},
      {"path stays encoded", "GET /a%2Fb HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a%2Fb", "/a%2Fb",
       "", false, "h", 11, ""},
      {"absolute form names the host", "GET http://other:8/p?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
       "http://other:8/p?q", "/p", "q", true, "other:8", 11, ""},
      {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", false, "", 10, ""},
      {"content-length body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "POST", "/p", "/p", "", false, "h", 11, "hello"},
      {"chunked body",
       "PUT /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0"
       "\r\n\r\n",
       "PUT", "/p", "/p", "", false, "h", 11, "abcde"},
      {"method kept as sent", "PURGE /x HTTP/1.1\r\nHost: h\r\n\r\n", "PURGE", "/x", "/x", "",
       false, "h", 11, ""},
  };
  Seen seen;
  auto s = StartServer(seen.Recorder());
  ASSERT_NE(s, nullptr);
  // Each case uses a fresh connection, so no parser state carries over from one case to the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(s->port());
    ASSERT_TRUE(client.Send(c.wire));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    // The cases run one at a time and the answer arrives only after the handler has recorded the
    // request, so last() is the request for this case.
    Request req = seen.last();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.raw_query, c.raw_query);
    EXPECT_EQ(req.has_query, c.has_query);
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.version, c.version);
    EXPECT_EQ(req.body, c.body);
    EXPECT_FALSE(req.body_too_large);
    EXPECT_EQ(req.local_addr, s->address());
    // rfind with position 0 tests for a prefix: the peer is on loopback and has its own ephemeral
    // port, so it never equals the server's address.
    EXPECT_EQ(req.remote_addr.rfind("127.0.0.1:", 0), 0u) << req.remote_addr;
    EXPECT_NE(req.remote_addr, req.local_addr);
  }
}

TEST(ServerRequest, HeadersArriveInOrder) {
  Seen seen;
  auto s = StartServer(seen.Recorder());
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  // Field names repeat and differ in case, and the value "  two " has padding on both sides.
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-b:  two \r\nX-A: 3\r\n\r\n"));
  ASSERT_TRUE(client.Read().has_value());
  Request req = seen.last();
  // Values keeps every occurrence in wire order and matches names without regard to case. Get
  // returns the value with its surrounding whitespace removed, so "  two " becomes "two".
  EXPECT_EQ(req.headers.Values("x-a"), (std::vector<std::string_view>{"1", "3"}));
  EXPECT_EQ(req.headers.Get("X-B"), "two");
}

// Each refused request gets one canned answer and the connection closes: what follows it
// on the wire (a body that reads as a request, a pipelined request) is never served.
TEST(ServerRequest, RefusedRequestsCloseTheConnection) {
  struct Case {
    const char* name;
    std::string wire;
    int status;
  };
  // Bytes that a server which misjudged where the body ends would serve as a request.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  // Holds only the request line and Host, with no blank line, so each case appends its own framing
  // fields and the blank line that ends the head.
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  const Case kCases[] = {
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"not http", "HELLO\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417},
      // With a body the request is checked before the body is read, on another path.
      {"bad escape, with a body", "POST /a%zz HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"missing host, with a body", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"unknown expectation, with a body",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\nContent-Length: 2\r\n\r\nab", 417},

      // Transfer codings. Where the parser sees no chunked body (gzip, chunked, chunked)
      // a worker builds and refuses the request; where it sees one (chunked;q=1, the 501s)
      // the network thread refuses it before reading the body. Not chunked last: the body
      // length is unknown.
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, 400},
      {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400},
      {"chunked, then gzip in a second field",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"empty coding", post + "Transfer-Encoding: \r\n\r\n" + smuggled, 400},
      {"quoted chunked", post + "Transfer-Encoding: \"chunked\"\r\n\r\n" + smuggled, 400},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n", 400},
      {"chunked, chunked", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"gzip folded behind chunked",
       post + "Transfer-Encoding: chunked,\r\n gzip\r\n\r\n" + smuggled, 400},
      {"chunked in http/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      // Chunked last, behind a coding this server does not decode.
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"identity, chunked", post + "Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 501},
      {"gzip, then chunked in a second field",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},

      // A length beside a transfer coding, in either order.
      {"length, then chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"chunked, then length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
      {"length, then gzip",
       post + "Content-Length: " + std::to_string(smuggled.size()) +
           "\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       400},
      {"gzip, then length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       400},
      // Lengths that disagree or do not parse.
      {"two lengths in two fields", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"two lengths in one field", post + "Content-Length: 2, 3\r\n\r\nabc", 400},
      {"length with an empty member", post + "Content-Length: 2,\r\n\r\nab", 400},
      {"signed length", post + "Content-Length: +2\r\n\r\nab", 400},
      {"empty length", post + "Content-Length: \r\n\r\nab", 400},
      {"length past 64 bits", post + "Content-Length: 18446744073709551616\r\n\r\nab", 400},
      // Field syntax.
      {"space before the colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
      {"tab before the colon", post + "Content-Length\t: 2\r\n\r\nab", 400},
      {"first field line folded",
       "POST / HTTP/1.1\r\n Transfer-Encoding: chunked\r\nHost: h\r\n\r\n0\r\n\r\n", 400},
  };
  Seen seen;
  auto s = StartServer(seen.Recorder());
  ASSERT_NE(s, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(s->port());
    // A valid request follows every bad one. If the server served it, the handler would record it
    // and a second status line would show up in the body of the refusal.
    ASSERT_TRUE(client.Send(c.wire + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    // The optional header compares equal to "close" only when the header is present with that
    // value.
    EXPECT_EQ(r->Header("Connection"), "close");
    // The refusal's body runs to the close: a second answer would show up in it.
    EXPECT_EQ(r->body.find("HTTP/"), std::string::npos) << r->body;
    EXPECT_TRUE(client.WaitClosed());
  }
  // seen counts across all cases, so zero means no refused request and no /next request behind one
  // ever reached the handler.
  EXPECT_EQ(seen.count(), 0u);
}

// Framing that stays accepted, and the connection with it.
TEST(ServerRequest, FramingAccepted) {
  struct Case {
    const char* name;
    std::string wire;  // a POST of "ab"
  };
  // The head has no blank line yet; each case adds its framing and the two body bytes "ab".
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  const Case kCases[] = {
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"},
      {"chunked in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\n2\r\nab\r\n0\r\n\r\n"},
      {"chunked with list padding",
       post + "Transfer-Encoding: , chunked \r\n\r\n2\r\nab\r\n0\r\n\r\n"},
      {"chunked folded onto its field line",
       post + "Transfer-Encoding:\r\n chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"},
      // The same length repeated is one length.
      {"same length in two fields", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab"},
      {"same length in one field", post + "Content-Length: 2, 2\r\n\r\nab"},
  };
  auto s = StartServer(Echo);
  ASSERT_NE(s, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(s->port());
    // The second answer can only be "GET /next " if the server ended the POST body after exactly
    // two bytes, whatever framing the case used.
    ASSERT_TRUE(client.Send(c.wire + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    for (const char* want : {"POST / ab", "GET /next "}) {
      auto r = client.Read();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, want);
    }
  }
}

TEST(ServerLimits, HeaderBytes) {
  struct Case {
    const char* name;
    std::size_t header_bytes;  // request line and fields, final blank line included
    int status;                // 0: no answer expected beyond the refusal
    bool closed;
  };
  // The limit covers the request line, every field and the final blank line, so a head of exactly
  // 1024 bytes is accepted.
  constexpr std::size_t kLimit = 1024;
  const Case kCases[] = {
      {"well under", 200, 200, false},
      {"exactly the limit", kLimit, 200, false},
      {"one byte over", kLimit + 1, 431, true},
      {"far over", 8 * kLimit, 431, true},
  };
  Seen seen;
  ServerOptions o;
  o.max_header_bytes = kLimit;
  auto s = StartServer(seen.Recorder(), o);
  ASSERT_NE(s, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    const std::string suffix = "\r\n\r\n";
    std::string wire =
        prefix + std::string(c.header_bytes - prefix.size() - suffix.size(), 'p') + suffix;
    ASSERT_EQ(wire.size(), c.header_bytes);
    // Seen is shared by all cases, so each case compares against a count taken before it starts.
    std::size_t before = seen.count();
    RawClient client(s->port());
    ASSERT_TRUE(client.Send(wire));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    // A refusal for header size never reaches the handler and closes the connection. An accepted
    // head leaves the connection open, and a second request on it is checked.
    if (c.closed) {
      EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(client.WaitClosed());
      EXPECT_EQ(seen.count(), before);
    } else {
      EXPECT_EQ(seen.count(), before + 1);
      ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
      EXPECT_TRUE(client.Read().has_value());
    }
  }
}

TEST(ServerLimits, BodyOverTheLimitFailsTheRead) {
  struct Case {
    const char* name;
    std::string wire;
    int status;
    const char* body;  // answer body
    bool closed;
  };
  const std::string ten(10, 'x');
  const std::string eleven(11, 'x');
  const Case kCases[] = {
      {"exactly the limit", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n" + ten, 200,
       "POST /p xxxxxxxxxx", false},
      {"one byte over, declared",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n" + eleven, 413,
       "Request Entity Too Large\n", true},
      {"one byte over, chunked",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nxxxxxx\r\n5\r\n"
       "xxxxx\r\n0\r\n\r\n",
       413, "Request Entity Too Large\n", true},
      {"handler decides", "POST /decide HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n" + eleven,
       400, "too large: 1", true},
      {"handler route within its limit",
       "POST /decide HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n" + ten, 400, "too large: 0",
       false},
  };
  ServerOptions o;
  // The server-wide limit applies to requests for which body_limit_for is not consulted. Here the
  // callback returns 10 for every request, so the two agree.
  o.body_limit.max_bytes = 10;
  o.body_limit_for = [](const Request& req) {
    BodyLimit l;
    l.max_bytes = 10;
    // With kCallHandler an oversized body does not produce the automatic 413; the handler runs
    // with req.body_too_large set and writes its own answer.
    if (req.path == "/decide") l.over = OverLimit::kCallHandler;
    return l;
  };
  auto s = StartServer(
      [](Request& req) {
        if (req.path == "/decide") {
          // The body reports the flag: "1" for the 11-byte body and "0" for the 10-byte one. In
          // the table, the first of these still closes the connection and the second keeps it
          // open.
          return Response::Text(400, std::string("too large: ") + (req.body_too_large ? "1" : "0"));
        }
        return Echo(req);
      },
      o);
  ASSERT_NE(s, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(s->port());
    ASSERT_TRUE(client.Send(c.wire));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.closed) {
      // The chunked case declares no length, yet its chunks of 6 and 5 bytes add up to 11, past
      // the limit. It ends the same way as the declared 11-byte body.
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(client.WaitClosed());
    } else {
      ASSERT_TRUE(client.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto again = client.Read();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->body, "GET /again ");
    }
  }
}

// Declaring a body with Expect: 100-continue lets the server judge the declared length before the
// client sends a byte.
TEST(ServerLimits, ExpectContinue) {
  ServerOptions o;
  o.body_limit.max_bytes = 10;
  auto s = StartServer(Echo, o);
  ASSERT_NE(s, nullptr);
  {
    SCOPED_TRACE("within the limit: 100 Continue, then the answer");
    RawClient client(s->port());
    ASSERT_TRUE(client.Send(
        "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // The interim 100 answer is read as a response of its own, ahead of the final answer, and only
    // then is the body sent.
    auto interim = client.Read();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(client.Send("hello"));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "POST /p hello");
  }
  {
    SCOPED_TRACE("over the limit: refused before the body is sent");
    RawClient client(s->port());
    ASSERT_TRUE(client.Send(
        "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\nExpect: 100-continue\r\n\r\n"));
    // Content-Length 50 is over the 10-byte limit, so the 413 comes back without any 100 first and
    // without the body ever being sent.
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(client.WaitClosed());
  }
}

// A refused body still on its way is read and dropped before the close, so that the close
// does not reset the connection under the answer the client has yet to read.
TEST(ServerLimits, RefusedLargeBodyStillGetsItsAnswer) {
  ServerOptions o;
  o.body_limit.max_bytes = 1024;
  auto s = StartServer(Echo, o);
  ASSERT_NE(s, nullptr);
  // The second pass on a fresh connection shows the server still answers after draining and
  // closing the first one.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    RawClient client(s->port());
    // 16 << 20 is 16,777,216 bytes: far past the 1024-byte limit, and more than the socket buffers
    // can hold at once.
    const std::string body(16 << 20, 'a');
    ASSERT_TRUE(client.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
  }
}

TEST(ServerConnection, KeepAlive) {
  struct Case {
    const char* name;
    std::string first;
    // Read reports a missing header as an empty optional, so value_or("") turns "no header" into
    // "".
    const char* connection_header;  // expected on the first answer; "" for none
    bool reused;
  };
  const Case kCases[] = {
      {"http/1.1 default", "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n", "", true},
      {"http/1.1 close", "GET /1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "close", false},
      {"http/1.0 default", "GET /1 HTTP/1.0\r\n\r\n", "close", false},
      {"http/1.0 keep-alive", "GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive",
       true},
      {"handler closes", "GET /close HTTP/1.1\r\nHost: h\r\n\r\n", "close", false},
  };
  Seen seen;
  auto s = StartServer(seen.Recorder([](Request& req) {
    Response r = Echo(req);
    // Setting Response::close makes the server answer with Connection: close and then end the
    // connection, even for HTTP/1.1.
    r.close = req.path == "/close";
    return r;
  }));
  ASSERT_NE(s, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(s->port());
    ASSERT_TRUE(client.Send(c.first));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Header("Connection").value_or(""), c.connection_header);
    // The client's ephemeral port is part of remote_addr, so the same value on the second request
    // proves that both requests used one TCP connection.
    std::string first_peer = seen.last().remote_addr;
    if (!c.reused) {
      EXPECT_TRUE(client.WaitClosed());
      continue;
    }
    ASSERT_TRUE(client.Send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto second = client.Read();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->body, "GET /2 ");
    EXPECT_EQ(seen.last().remote_addr, first_peer);  // same connection
  }
}

TEST(ServerConnection, PipelinedRequestsAnswerInOrder) {
  auto s = StartServer(Echo);
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  // Three requests go out in one write, with no gap between the POST's two-byte body "ab" and the
  // next request line. The answers must come back in order, and the POST must have consumed
  // exactly its declared length.
  ASSERT_TRUE(client.Send(
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n"
      "ab"
      "GET /3 HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (const char* want : {"GET /1 ", "POST /2 ab", "GET /3 "}) {
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, want);
  }
}

// The first send takes what the socket buffers hold; the rest must follow in order, and
// the connection must stay usable.
TEST(ServerResponse, BodyLargerThanTheSocketTakesArrivesWhole) {
  // Byte i is 'a' + (7*i mod 26), so i=1 gives 'h' and i=4 gives 'c'. Unlike a single repeated
  // byte, data out of place shows as a mismatch unless it is shifted by a multiple of 26.
  std::string big(16 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  // The handler captures big by reference. big is declared before the server, so it outlives every
  // handler call.
  auto s = StartServer([&big](Request& req) {
    return req.path == "/big" ? Response::Text(200, big) : Response::Text(200, "small");
  });
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the buffers fill
  auto r = client.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body.size(), big.size());
  // EXPECT_TRUE is used on the comparison so that a failure does not print two 16 MiB strings.
  EXPECT_TRUE(r->body == big);
  ASSERT_TRUE(client.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto second = client.Read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "small");
}

// Small answers to a client that sends many requests before reading any: the socket fills
// up, so answers go out in part and their rest follows, each body after its own head.
TEST(ServerResponse, SmallAnswersThatFillTheSocketArriveInOrder) {
  // Answering with the path makes the i-th answer's body "/i", so any misordered or truncated
  // answer shows up.
  auto s = StartServer([](Request& req) { return Response::Text(200, req.path); });
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  // Each request is 28 to 32 bytes depending on the digits, about 600 KB in all, far more than the
  // client reads before the server's answers back up.
  constexpr int kRequests = 20000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  // The write can block once the buffers in both directions are full, so it runs on its own thread
  // while this one reads.
  std::thread sender([&] { client.Send(requests); });
  // However the reads end, closing ends a sender still blocked, so it can be joined.
  struct Join {
    RawClient& client;
    std::thread& sender;
    // This runs on every exit from the test, including a failed ASSERT. Close comes first because
    // join would hang on a sender still blocked in Send.
    ~Join() {
      client.Close();
      sender.join();
    }
  } join{client, sender};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the buffers fill
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    auto r = client.Read();
    // The loop stops at the first missing or out-of-order answer, so answered counts only the
    // answers received in order.
    if (!r || r->body != "/" + std::to_string(answered)) break;
  }
  EXPECT_EQ(answered, kRequests);
}

TEST(ServerResponse, HeadCarriesNoBody) {
  auto s = StartServer([](Request&) {
    Response r = Response::Text(200, "hello");
    r.headers.Set("X-Extra", "1");
    return r;
  });
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  ASSERT_TRUE(client.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // With head=true the client reads the head alone and does not expect the 5 body bytes that
  // Content-Length announces.
  auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  // The HEAD answer keeps the length and the extra field of the GET it mirrors; only the body
  // bytes are left out.
  EXPECT_EQ(head->Header("Content-Length"), "5");
  EXPECT_EQ(head->Header("X-Extra"), "1");
  // Had the HEAD answer carried a body, this read would start inside it.
  auto get = client.Read();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");
}

TEST(ServerResponse, HeaderFraming) {
  struct Case {
    const char* name;
    Response res;
    std::optional<std::string> content_length;
    const char* body;
  };
  // Builds a Response field by field and adds headers with Add, so a case can carry a
  // Content-Length that disagrees with the body.
  auto with = [](int status, const char* body, std::vector<std::pair<const char*, const char*>> h) {
    Response r;
    r.status = status;
    r.body = body;
    for (auto& [k, v] : h) r.headers.Add(k, v);
    return r;
  };
  const Case kCases[] = {
      {"length from body", with(200, "abc", {}), "3", "abc"},
      {"wrong length replaced", with(200, "abc", {{"Content-Length", "10"}}), "3", "abc"},
      {"empty body", with(200, "", {}), "0", ""},
      {"204 has no length", with(204, "", {}), std::nullopt, ""},
      {"304 has no body", with(304, "ignored", {}), std::nullopt, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Response res = c.res;
    // The response is copied into the handler, so each request returns its own copy. Each case
    // starts its own server, because the handler's answer is fixed.
    auto s = StartServer([res](Request&) { return res; });
    ASSERT_NE(s, nullptr);
    RawClient client(s->port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {  // the second answer proves the first one's framing
      auto r = client.Read();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.res.status);
      // The server replaces a Content-Length it was given with the real one ("10" becomes "3"). It
      // sends none for 204 and 304, and for 304 it drops the body "ignored".
      EXPECT_EQ(r->Header("Content-Length"), c.content_length);
      EXPECT_EQ(r->body, c.body);
      // A Date field is added to every answer here, even though no handler sets one.
      EXPECT_TRUE(r->Header("Date").has_value());
    }
  }
}

TEST(ServerResponse, HeaderValuesCannotSplitTheResponse) {
  auto s = StartServer([](Request&) {
    Response r = Response::Text(200, "ok");
    r.headers.Set("X-Evil", "a\r\nSet-Cookie: x=1");
    return r;
  });
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Header("Set-Cookie").has_value());
  // The CR and the LF are each replaced by a space, which gives the two spaces in "a  Set-Cookie:
  // x=1". The value stays on one header line, and no Set-Cookie field appears.
  EXPECT_EQ(r->Header("X-Evil"), "a  Set-Cookie: x=1");
}

TEST(ServerResponse, HandlerExceptionBecomes500AndIsReported) {
  std::mutex mu;
  std::vector<std::string> reported;
  ServerOptions o;
  // on_error is called from a server thread, so the vector is guarded by mu, the same lock the
  // test takes before reading it.
  o.on_error = [&](const Error& e) {
    std::lock_guard lock(mu);
    reported.push_back(e.Message());
  };
  auto s = StartServer(
      [](Request& req) -> Response {
        if (req.path == "/boom") throw std::runtime_error("boom");
        return Echo(req);
      },
      o);
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  ASSERT_TRUE(client.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  // The connection survives the failed request.
  ASSERT_TRUE(client.Send("GET /fine HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto next = client.Read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
  // The lock is held to the end of the test so the read cannot race a late on_error call.
  std::lock_guard lock(mu);
  ASSERT_EQ(reported.size(), 1u);
  // Exactly one report is expected, and the exception's what() text must appear in its message.
  EXPECT_NE(reported[0].find("boom"), std::string::npos) << reported[0];
}

TEST(ServerStream, ChunksArriveAsFlushed) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto s = StartServer([released](Request&) {
    Response r;
    r.headers.Set("Content-Type", "text/event-stream");
    // The stream function gets a BodyWriter; with no Content-Length on an HTTP/1.1 request, each
    // write is sent as one chunk.
    r.stream = [released](BodyWriter& w) {
      w.Write("first");
      // Flush pushes the head and the first chunk out while the function is still running, which
      // the test reads before calling set_value.
      w.Flush();
      // wait_for caps the wait at 5s, so a test that fails before release does not hang the
      // handler thread.
      released.wait_for(5s);
      w.Write("second");
      w.Write("");  // writes nothing, in particular no terminating chunk
    };
    return r;
  });
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  ASSERT_TRUE(client.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The head and the first chunk come before the handler is released.
  auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head->Header("Content-Length").has_value());
  // A chunk is its hex size, CRLF, the data and CRLF: "5\r\nfirst\r\n" is 1+2+5+2 = 10 bytes, and
  // "6\r\nsecond\r\n" is 11.
  EXPECT_EQ(client.ReadBytes(10), "5\r\nfirst\r\n");
  release.set_value();
  EXPECT_EQ(client.ReadBytes(11), "6\r\nsecond\r\n");
  // The 5-byte terminating chunk goes out once the stream function returns.
  EXPECT_EQ(client.ReadBytes(5), "0\r\n\r\n");
  // The connection is reusable after the terminating chunk.
  ASSERT_TRUE(client.Send("HEAD /again HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(client.Read(/*head=*/true).has_value());
}

TEST(ServerStream, Framing) {
  struct Case {
    const char* name;
    std::string request;
    const char* content_length;  // set by the handler; "" for none
    std::vector<std::string> writes;
    const char* body;
    bool closed;
    std::vector<bool> write_results;
  };
  // Under HTTP/1.0 there is no chunking, so the body ends when the connection closes. With a
  // declared length of 3, "ab" fits and "cd" would reach 4, so the second Write returns false. A
  // HEAD request gets a false from Write, and a function that writes nothing still ends with an
  // empty body.
  const Case kCases[] = {
      {"http/1.0 ends with the connection",
       "GET / HTTP/1.0\r\n\r\n",
       "",
       {"ab", "cd"},
       "abcd",
       true,
       {true, true}},
      {"declared length sent raw",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "4",
       {"ab", "cd"},
       "abcd",
       false,
       {true, true}},
      {"writing past the declared length fails",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "3",
       {"ab", "cd"},
       "",
       true,
       {true, false}},
      {"head gets no body", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", "", {"ab"}, "", false, {false}},
      {"nothing written", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "", {}, "", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::promise<std::vector<bool>> results;
    // The handler and stream function capture c and results by reference. Each case starts its own
    // server, declared after results, so the server is destroyed before the promise it fills.
    auto s = StartServer([&](Request&) {
      Response r;
      // An empty content_length leaves the header unset, so on HTTP/1.1 the body is chunked;
      // otherwise the writes are sent as raw bytes against that declared length.
      if (*c.content_length) r.headers.Set("Content-Length", c.content_length);
      r.stream = [&](BodyWriter& w) {
        std::vector<bool> got;
        for (const auto& piece : c.writes) got.push_back(w.Write(piece));
        results.set_value(got);
      };
      return r;
    });
    ASSERT_NE(s, nullptr);
    RawClient client(s->port());
    ASSERT_TRUE(client.Send(c.request));
    // Only the HEAD case asks the client to read the head alone.
    auto r = client.Read(c.request.starts_with("HEAD"));
    auto got = results.get_future();
    // Waiting on the promise ties the write results to this case's single request before they are
    // compared.
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), c.write_results);
    if (std::string_view(c.name).starts_with("writing past")) {
      // The declared length cannot be met: the connection ends short of it.
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, c.body);
    if (c.closed) {
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

TEST(ServerStream, HeadCanChangeUntilFirstSent) {
  std::promise<std::vector<bool>> results;
  auto s = StartServer([&](Request&) {
    // No status is set here, so the head starts with the default and the stream function may
    // replace it.
    Response r;  // 200 until the relay learns better
    r.stream = [&](BodyWriter& w) {
      Headers h;
      h.Set("X-Upstream", "yes");
      std::vector<bool> got;
      // SetHead(1000, ...) is refused, SetHead(302, ...) is accepted, and the Flush that sends the
      // head succeeds. After that the head is fixed, so the 500 is refused, yet the body write
      // still goes through: the client sees 302 and "moved".
      got.push_back(w.SetHead(1000, h));
      got.push_back(w.SetHead(302, h));
      got.push_back(w.Flush());
      got.push_back(w.SetHead(500, h));
      got.push_back(w.Write("moved"));
      results.set_value(got);
    };
    return r;
  });
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = client.Read(false);
  auto got = results.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<bool>{false, true, true, false, true}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("X-Upstream").value_or(""), "yes");
  EXPECT_EQ(r->body, "moved");
}

TEST(ServerTakeOver, HandsTheRawConnectionOver) {
  std::promise<std::unique_ptr<UpgradedConnection>> taken;
  auto s = StartServer([&](Request&) {
    Response r;
    r.status = 101;
    // Setting take_over hands the socket to this callback instead of writing the 101. The test
    // keeps the connection past Shutdown through the promise.
    r.take_over = [&](std::unique_ptr<UpgradedConnection> conn) {
      taken.set_value(std::move(conn));
    };
    return r;
  });
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  // "EARLY" follows the head in the same write, so the server may have read some of it along with
  // the request.
  ASSERT_TRUE(client.Send("GET /up HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\n\r\nEARLY"));
  auto future = taken.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto conn = future.get();
  EXPECT_EQ(conn->request.target(), "/up");
  EXPECT_EQ(conn->request[boost::beast::http::field::upgrade], "x");
  // Bytes read past the request travel with the connection, and may be followed by more.
  std::string early = boost::beast::buffers_to_string(conn->buffer.data());
  // The buffer may hold any prefix of "EARLY", including none, depending on how much the server's
  // read picked up. substr(0, early.size()) compares against the prefix of the same length.
  EXPECT_EQ(std::string_view("EARLY").substr(0, early.size()), early);
  // The server wrote nothing: the first bytes the client sees are the new owner's.
  std::string hello = "HTTP/1.1 101 Switching Protocols\r\n\r\nhi";
  boost::system::error_code ec;
  // The write is a synchronous write on the taken-over socket. Its bytes are the first the client
  // sees, because the server wrote no 101 of its own.
  boost::asio::write(conn->stream.socket(), boost::asio::buffer(hello), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(client.ReadBytes(hello.size()), hello);
  // Shutdown leaves taken-over connections alone.
  EXPECT_TRUE(s->Shutdown(1s).has_value());
  EXPECT_TRUE(conn->stream.socket().is_open());
  boost::asio::write(conn->stream.socket(), boost::asio::buffer("!", 1), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(client.ReadBytes(1), "!");
}

TEST(ServerTimeouts, ReadHeaderAndIdle) {
  struct Case {
    const char* name;
    // An empty string sends nothing, which leaves the connection with no bytes at all.
    std::string first;  // sent right after connecting
    bool answered;      // a full request: one answer before the idle close
  };
  const Case kCases[] = {
      {"nothing sent", "", false},
      {"header never finished", "GET / HTTP/1.1\r\nHost: h\r\n", false},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
  };
  ServerOptions o;
  // Both deadlines are 100ms. The first two cases end through the header deadline and the third
  // through the idle deadline after its answer.
  o.read_header_timeout = 100ms;
  o.idle_timeout = 100ms;
  auto s = StartServer(Echo, o);
  ASSERT_NE(s, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(s->port());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(c.first));
    if (c.answered) {
      auto r = client.Read();
      ASSERT_TRUE(r.has_value());
    }
    EXPECT_TRUE(client.WaitClosed());
    auto waited = std::chrono::steady_clock::now() - start;
    // The 90ms floor allows for timer slack below the 100ms deadline; the 4s ceiling only catches
    // a close that never comes.
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 4s);
  }
}

// Each request moves the idle deadline later, and a handler runs without one: a
// connection kept busy for longer than the idle time in all stays open.
TEST(ServerTimeouts, DeadlinesMoveWithTheConnection) {
  ServerOptions o;
  o.read_header_timeout = 100ms;
  o.idle_timeout = 100ms;
  auto s = StartServer(
      [](Request& req) {
        if (req.path == "/slow") std::this_thread::sleep_for(250ms);
        return Response::Text(200, "ok");
      },
      o);
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  auto start = std::chrono::steady_clock::now();
  // Six requests 50ms apart keep the connection busy for over 300ms, three times the 100ms idle
  // time. Each answer restarts the deadline, so it never fires in between.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    std::this_thread::sleep_for(50ms);
  }
  // The handler sleeps 250ms, well past both 100ms deadlines, yet the answer arrives. No deadline
  // runs while a handler works.
  ASSERT_TRUE(client.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto slow = client.Read();
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->body, "ok");
  // The six 50ms pauses plus the 250ms handler add up to at least 550ms, so 500ms shows the
  // connection outlived the idle time several times over.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  // Then the idle deadline of the last answer closes it.
  auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.WaitClosed());
  auto waited = std::chrono::steady_clock::now() - answered;
  // The close is measured from the last answer, and the floor is 80ms to allow for the time the
  // read itself took.
  EXPECT_GE(waited, 80ms);
  EXPECT_LT(waited, 4s);
}

TEST(ServerContext, CancelledWhenTheClientGoesAway) {
  std::promise<void> entered;
  std::promise<bool> cancelled;
  auto s = StartServer([&](Request& req) {
    // The promise is held in a shared_ptr copied into the callback, so a cancellation that fires
    // after the handler returns still has a live promise to set.
    auto seen = std::make_shared<std::promise<void>>();
    auto reg = req.ctx.OnCancel([seen] { seen->set_value(); });
    entered.set_value();
    bool got = seen->get_future().wait_for(5s) == std::future_status::ready;
    // Both conditions must hold: the OnCancel callback ran, and the context reports Done
    // afterwards.
    cancelled.set_value(got && req.ctx.Done());
    return Response::Text(200, "late");
  });
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  ASSERT_TRUE(client.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // The close comes only after the handler has started, so the cancellation can only come from the
  // client leaving mid-request.
  client.Close();
  auto result = cancelled.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// A client that half-closes while its request runs: the request's context is cancelled, the
// answer still goes out, and then the connection ends, since no request can follow.
TEST(ServerContext, HalfCloseCancelsAndTheConnectionEnds) {
  std::promise<void> entered;
  auto s = StartServer([&](Request& req) {
    entered.set_value();
    // Polls every 10ms for up to 500 rounds, about 5s, and stops as soon as the context is done.
    for (int i = 0; i < 500 && !req.ctx.Done(); ++i) std::this_thread::sleep_for(10ms);
    return Response::Text(200, req.ctx.Done() ? "cancelled" : "late");
  });
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  ASSERT_TRUE(client.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // ShutdownWrite sends only the client's FIN, so the client can still read the answer the handler
  // writes after seeing the cancellation.
  client.ShutdownWrite();
  auto r = client.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "cancelled");
  // A client that has stopped sending cannot send another request, so the server closes once the
  // answer is out.
  EXPECT_TRUE(client.WaitClosed());
}

TEST(ServerContext, NotCancelledWhileTheClientWaits) {
  auto s = StartServer(
      [](Request& req) { return Response::Text(200, req.ctx.Done() ? "done" : "live"); });
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "live");
}

// Requests to "/quick" never block; everything else runs on the pool.
bool QuickOnly(const Request& req) { return req.path.starts_with("/quick"); }

TEST(ServerNeverBlocks, NetworkThreadServesWhileWorkersBlock) {
  // The only worker blocks until the quick requests are answered: they must not need it,
  // and they all run on the one network thread.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::thread::id> quick_threads;  // guarded by mu
  std::thread::id slow_thread;                 // guarded by mu
  ServerOptions o;
  // never_blocks marks the /quick requests, and those run on the network thread instead of being
  // queued for the pool.
  o.never_blocks = QuickOnly;
  o.worker_threads = 1;
  // Listen is called directly so that worker_threads stays at 1; StartServer would raise it to 4.
  auto server = Server::Listen(o, [&](Request& req) {
    std::lock_guard lock(mu);
    if (req.path == "/slow") {
      slow_thread = std::this_thread::get_id();
      // mu is unlocked by hand while waiting, so the quick handlers can take it to record their
      // thread. It is locked again before the lock_guard's destructor unlocks it.
      mu.unlock();
      released.wait_for(5s);
      mu.lock();
    } else {
      quick_threads.push_back(std::this_thread::get_id());
    }
    return Response::Text(200, req.path);
  });
  ASSERT_TRUE(server.has_value());
  (*server)->Start();
  RawClient slow((*server)->port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (const char* path : {"/quick/1", "/quick/2"}) {
    SCOPED_TRACE(path);
    RawClient quick((*server)->port());
    // Connection: close makes each quick request end its connection after the answer.
    ASSERT_TRUE(quick.Send(StrCat("GET ", path, " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")));
    auto r = quick.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, path);
  }
  release.set_value();
  // Only the head is read: the status is enough to show that the slow request finished once
  // released.
  auto r = slow.Read(/*head=*/true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  std::lock_guard lock(mu);
  ASSERT_EQ(quick_threads.size(), 2u);
  // Both quick handlers ran on the same thread, which is not the worker's. That fits one network
  // thread serving them while the only worker stayed blocked.
  EXPECT_EQ(quick_threads[0], quick_threads[1]);
  EXPECT_NE(quick_threads[0], slow_thread);
}

TEST(ServerNeverBlocks, StreamFunctionRunsOnAWorker) {
  // A stream function writes by blocking: while one waits, another request is served.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions o;
  // Every request is marked never_blocks, yet the stream function still moves to a worker: the
  // other request is served while it waits.
  o.never_blocks = [](const Request&) { return true; };
  auto s = StartServer(
      [released](Request& req) {
        if (req.path != "/events") return Response::Text(200, "other");
        Response r;
        r.stream = [released](BodyWriter& w) {
          w.Write("first");
          w.Flush();
          released.wait_for(5s);
          w.Write("second");
        };
        return r;
      },
      o);
  ASSERT_NE(s, nullptr);
  RawClient events(s->port());
  ASSERT_TRUE(events.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(events.Read(/*head=*/true).has_value());
  EXPECT_EQ(events.ReadBytes(10), "5\r\nfirst\r\n");
  RawClient other(s->port());
  ASSERT_TRUE(other.Send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto r = other.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "other");
  release.set_value();
  // After release the rest of the stream arrives in the same chunk framing as in
  // ChunksArriveAsFlushed.
  EXPECT_EQ(events.ReadBytes(11), "6\r\nsecond\r\n");
  EXPECT_EQ(events.ReadBytes(5), "0\r\n\r\n");
}

TEST(ServerNeverBlocks, LaterAnswers) {
  struct Case {
    const char* name;
    bool on_network_thread;
    int status;
    const char* body;
  };
  const Case kCases[] = {
      {"answered from the event loop", true, 200, "later"},
      {"answered after a worker's handler", false, 200, "later"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    // Only the first case marks the request never_blocks, so the handler and its later callback
    // run on the network thread. The second case goes through a worker.
    if (c.on_network_thread) o.never_blocks = [](const Request&) { return true; };
    testing::Mailbox<std::string> errors;
    o.on_error = [&errors](const Error& e) { errors.Put(e.Message()); };
    auto s = StartServer(
        [](Request&) {
          Response r;
          // The later callback gets a LaterReply and answers it at once. The status and body come
          // from that answer, not from the Response the handler returned.
          r.later = [](std::shared_ptr<internal::LaterReply> reply) {
            reply->Answer(Response::Text(200, "later"));
          };
          return r;
        },
        o);
    ASSERT_NE(s, nullptr);
    RawClient client(s->port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

// One worker only: a deferred request must not hold it while it waits.
std::unique_ptr<Server> StartOneWorker(Handler handler) {
  // Unlike StartServer this keeps the pool at one worker. A deferred request that held the worker
  // would block every request after it.
  ServerOptions o;
  o.worker_threads = 1;
  auto server = Server::Listen(std::move(o), std::move(handler));
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  if (!server) return nullptr;
  (*server)->Start();
  return std::move(*server);
}

TEST(ServerDefer, WaitingRequestsHoldNoWorker) {
  std::mutex mu;
  std::condition_variable cv;
  // Each deferred request parks its reply here. cv wakes the test thread when another one arrives.
  std::vector<std::shared_ptr<DeferredReply>> parked;  // guarded by mu
  auto s = StartOneWorker([&](Request& req) {
    if (req.path == "/quick") return Response::Text(200, "quick");
    // Defer returns a Response right away. The handler can still change it, as the X-Chain header
    // shows, and the callback receives the DeferredReply that finishes the request later.
    Response r = Defer([&](std::shared_ptr<DeferredReply> reply) {
      std::lock_guard lock(mu);
      parked.push_back(std::move(reply));
      cv.notify_all();
    });
    r.headers.Set("X-Chain", "kept");  // as a middleware would after the handler
    return r;
  });
  ASSERT_NE(s, nullptr);
  constexpr int kWaiting = 3;
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawClient>(s->port()));
    ASSERT_TRUE(waiting.back()->Send("GET /wait HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  }
  {
    std::unique_lock lock(mu);
    // All three deferred callbacks must have run before /quick is sent, so the single worker is
    // free only if none of them holds it.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return parked.size() == kWaiting; }));
  }
  {
    RawClient quick(s->port());
    ASSERT_TRUE(quick.Send("GET /quick HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto r = quick.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "quick");
  }
  std::vector<std::shared_ptr<DeferredReply>> replies;
  {
    std::lock_guard lock(mu);
    // The replies are swapped out under mu and answered outside it, so the lock is never held
    // while the server sends.
    replies.swap(parked);
  }
  ASSERT_EQ(replies.size(), std::size_t{kWaiting});
  // Answered directly, from a worker, and by dropping the reply.
  Response own = Response::Text(201, "answered");
  own.headers.Set("X-Chain", "own");
  // Answer sends the given Response as it stands, so its own X-Chain "own" replaces the "kept"
  // that the handler added.
  replies[0]->Answer(own);
  // Resume runs its function to build the answer, and the headers the handler set after Defer
  // remain, hence "kept" next to status 202.
  replies[1]->Resume([] { return Response::Text(202, "resumed"); });
  // Dropping the last reference to an unanswered reply produces a 500 with the standard body,
  // again carrying the handler's X-Chain.
  replies[2].reset();
  struct Want {
    int status;
    const char* body;
    const char* chain;
  };
  const Want kWant[] = {{201, "answered", "own"},
                        {202, "resumed", "kept"},
                        {500, "Internal Server Error\n", "kept"}};
  for (int i = 0; i < kWaiting; ++i) {
    SCOPED_TRACE(i);
    auto r = waiting[i]->Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, kWant[i].status);
    EXPECT_EQ(r->body, kWant[i].body);
    EXPECT_EQ(r->Header("X-Chain").value_or(""), kWant[i].chain);
  }
}

TEST(ServerDefer, ClientLeavingCancelsTheWait) {
  std::promise<void> cancelled;
  std::shared_ptr<DeferredReply> held;
  CancelRegistration registration;
  std::promise<void> entered;
  auto s = StartOneWorker([&](Request& req) {
    // The request's context is copied into the callback, because the Request itself is gone by the
    // time the deferred wait is cancelled.
    return Defer([&, ctx = req.ctx](std::shared_ptr<DeferredReply> reply) {
      held = reply;
      // registration is declared outside the handler, so it outlives the handler and the callback
      // it registers.
      registration = ctx.OnCancel([&] { cancelled.set_value(); });
      entered.set_value();
    });
  });
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  client.Close();
  EXPECT_EQ(cancelled.get_future().wait_for(5s), std::future_status::ready);
  // The answer comes after the client has left; the test only requires that this call returns.
  held->Answer(Response::Text(200, "late"));
}

TEST(ServerDefer, AnswersAfterTheServerIsGoneAreDropped) {
  std::shared_ptr<DeferredReply> held;
  std::promise<void> entered;
  auto s = StartOneWorker([&](Request&) {
    return Defer([&](std::shared_ptr<DeferredReply> reply) {
      held = std::move(reply);
      entered.set_value();
    });
  });
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // Destroying the server while a reply is still held means Resume and the final release run with
  // no server behind them; the test only requires that they return.
  s.reset();
  held->Resume([] { return Response::Text(200, "never"); });
  held.reset();
}

TEST(ServerNeverBlocks, LaterAnswerCancelledWhenTheClientGoesAway) {
  // An answer that waits for outside input (an event stream's next event) must learn
  // that its client left, or it would hold its upstream for good.
  std::promise<void> entered;
  std::promise<void> cancelled;
  CancelRegistration registration;  // one request only
  ServerOptions o;
  o.never_blocks = [](const Request&) { return true; };
  auto s = StartServer(
      [&](Request& req) {
        Response r;
        r.later = [&, ctx = req.ctx](std::shared_ptr<internal::LaterReply> reply) {
          // The callback holds its own copy of the reply, which keeps it alive until the
          // cancellation fires.
          registration = ctx.OnCancel([&, reply] {
            // The answer is posted to the reply's executor instead of being called on whichever
            // thread runs the cancellation.
            boost::asio::post(reply->executor(),
                              [reply] { reply->Answer(Response::Text(200, "gone")); });
            // The promise is set right after the post, so the test learns of the cancellation even
            // if the posted answer has not run yet.
            cancelled.set_value();
          });
          entered.set_value();
        };
        return r;
      },
      o);
  ASSERT_NE(s, nullptr);
  RawClient client(s->port());
  ASSERT_TRUE(client.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  client.Close();
  EXPECT_EQ(cancelled.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ServerShutdown, InFlightRequestFinishesNewConnectionsRefused) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto s = StartServer([&, released](Request& req) {
    if (req.path == "/slow") {
      entered.set_value();
      released.wait_for(5s);
    }
    return Echo(req);
  });
  ASSERT_NE(s, nullptr);
  RawClient idle(s->port());
  // The warm-up request leaves an open connection with nothing in flight, which Shutdown is
  // expected to close.
  ASSERT_TRUE(idle.Send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read().has_value());
  RawClient busy(s->port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  // Shutdown blocks until the in-flight request finishes or its 5s limit passes, so it runs on
  // another thread while the test drives the clients.
  auto shutdown = std::async(std::launch::async, [&] { return s->Shutdown(5s); });
  // The idle connection is closed after the listener: from then on connecting fails.
  EXPECT_TRUE(idle.WaitClosed());
  RawClient late(s->port());
  EXPECT_FALSE(late.connected());
  // A zero wait that times out shows Shutdown is still waiting for the busy request.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);

  release.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "GET /slow ");
  // The in-flight request still gets its full answer, but marked Connection: close, because the
  // server is going down.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().has_value());
}

TEST(ServerShutdown, TimeoutForceCloses) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto s = StartServer([&, released](Request& req) {
    entered.set_value();
    released.wait_for(5s);
    return Echo(req);
  });
  ASSERT_NE(s, nullptr);
  RawClient busy(s->port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // The handler blocks for up to 5s, well beyond the 50ms limit, so Shutdown gives up with
  // ErrDeadlineExceeded.
  auto st = s->Shutdown(50ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(busy.WaitClosed());
  // The release comes after the forced close, so the handler runs to its end with no client left
  // to answer.
  release.set_value();
}

TEST(ServerWait, EndsWhenTheListenerDoes) {
  struct Case {
    const char* name;
    std::function<void(Server&, const CancelFunc&)> end;
    std::optional<std::string> error;  // what Wait returns; nullopt for success
  };
  const Case kCases[] = {
      {"context cancelled", [](Server&, const CancelFunc& cancel) { cancel(); }, std::nullopt},
      {"shut down", [](Server& s, const CancelFunc&) { EXPECT_TRUE(s.Shutdown(5s)); },
       std::nullopt},
      {"listening socket failed",
       [](Server& s, const CancelFunc&) {
         // testkit::BreakListener is given this process's id and the server's port. Its effect
         // surfaces as the accept error that Wait returns.
         auto broken = testkit::BreakListener(::getpid(), static_cast<std::uint16_t>(s.port()));
         EXPECT_TRUE(broken) << broken.error().Message();
       },
       "http accept: Invalid argument"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> reported{0};
    ServerOptions options;
    // Counts on_error calls: the failed listener must report exactly once, however often Wait is
    // called.
    options.on_error = [&](const Error&) { ++reported; };
    auto s = StartServer(Echo, std::move(options));
    ASSERT_NE(s, nullptr);
    // WithCancel returns a child context of Background and the function that cancels it.
    auto [ctx, cancel] = Ctx::Background().WithCancel();
    // The context is copied into the task so that Wait runs on its own thread and the test can end
    // it from here.
    auto waited = std::async(std::launch::async, [&, ctx = ctx] { return s->Wait(ctx); });
    RawClient client(s->port());
    ASSERT_TRUE(client.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(client.Read().has_value());
    // Having served a request, Wait must still be blocked.
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);

    c.end(*s, cancel);
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    Status got = waited.get();
    // Ending by cancellation or by shutdown counts as success; only the failed listener returns an
    // error.
    if (!c.error) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), *c.error);
    EXPECT_EQ(reported.load(), 1);
    // The end stays: a later wait returns it at once, and nothing is accepted any more.
    Status again = s->Wait(Ctx::Background());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), *c.error);
    EXPECT_FALSE(RawClient(s->port()).connected());
  }
}

TEST(ServerWorkers, BlockingHandlersRunSideBySide) {
  // Each request waits until all of them are inside a handler: this passes only when
  // the pool hands queued work to further threads while the first ones block.
  constexpr int kRequests = 3;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  ServerOptions o;
  auto handler = [&](Request& req) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // Each handler holds mu only while checking the count. It returns 504 if the three handlers
    // are not all inside within 5s, and that 504 fails the test.
    bool all = cv.wait_for(lock, 5s, [&] { return inside >= kRequests; });
    return Response::Text(all ? 200 : 504, req.path);
  };
  o.worker_threads = kRequests;
  // Listen is called directly so that worker_threads stays at kRequests; StartServer would set 4.
  auto server = Server::Listen(o, handler);
  ASSERT_TRUE(server.has_value());
  (*server)->Start();
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      RawClient client((*server)->port());
      client.Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
      auto r = client.Read();
      // A missing answer counts as status 0, so it fails the equality with 200 instead of
      // throwing.
      return r ? r->status : 0;
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), 200);
}

TEST(ServerWorkers, ManyClientsOnSeveralNetworkThreads) {
  ServerOptions o;
  // Eight clients over three network threads means some threads serve several connections at once.
  o.network_threads = 3;
  auto s = StartServer(Echo, o);
  ASSERT_NE(s, nullptr);
  constexpr int kClients = 8;
  constexpr int kEach = 25;
  std::vector<std::future<int>> done;
  for (int c = 0; c < kClients; ++c) {
    done.push_back(std::async(std::launch::async, [&, c] {
      RawClient client(s->port());
      int ok = 0;
      for (int i = 0; i < kEach; ++i) {
        // Bodies such as "3-17" differ for each client and request, so a body delivered on the
        // wrong connection or out of order fails the match.
        std::string body = std::to_string(c) + "-" + std::to_string(i);
        client.Send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        auto r = client.Read();
        if (r && r->body == "POST /x " + body) ++ok;
      }
      // Each client counts its own correct echoes, and the test expects all kEach of them.
      return ok;
    }));
  }
  for (auto& d : done) EXPECT_EQ(d.get(), kEach);
}

}  // namespace
}  // namespace qor::net
