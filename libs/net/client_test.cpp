/*
 * Drives Client end to end against local testkit servers and checks the promises made in its
 * header. Most tests start their own StandinHttp, build a Client from chosen ClientOptions, call
 * Do or Stream, then compare the result with the requests the server recorded (method, target,
 * headers, body, and which connection each arrived on). MakeClient, StartOrDie and Get cut setup.
 * FullListener stages a connect that never completes, and ScopedEnv sets proxy variables in the
 * environment. The timeout tests share RunTimeoutCase, which turns a Peer kind into server
 * behaviour and checks error kind, sentinel, phase wording, that the URL query stays out of the
 * message, and elapsed time.
 */
#include "libs/net/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "libs/testkit/ports.hpp"
#include "libs/testkit/standin_http.hpp"

namespace qor::net {
namespace {

using std::chrono::milliseconds;
using testkit::StandinGate;
using testkit::StandinHttp;
using testkit::StandinPiece;
using testkit::StandinReply;
using testkit::StandinRequest;

// EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions that
// return void; on failure this returns nullptr.
std::unique_ptr<Client> MakeClient(ClientOptions options = {}) {
  auto c = Client::Create(std::move(options));
  // The message is built only on failure, so error() is never called on a successful result.
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

// Starts the server and, if that fails, fails the test with the start error's message.
void StartOrDie(StandinHttp& s) {
  auto st = s.Start();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

// A GET request to url; the method comes from ClientRequest's default.
ClientRequest Get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}


// A listener whose accept queue is full, so a further connect never completes.
class FullListener {
 public:
  // Binds to loopback port 0 so the kernel picks a free port, listens with backlog 0 and never
  // accepts. Two non-blocking client sockets then connect to it to occupy the queue, so the
  // Client's own connect stays pending until a timeout ends it.
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    // The bind used port 0, so getsockname is what reveals the port that was actually assigned.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Non-blocking so that each connect returns at once instead of waiting on a listener that
    // never accepts.
    for (int& f : fillers_) {
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  // Closes the fillers before the listening socket.
  ~FullListener() {
    for (int f : fillers_) ::close(f);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  // The sockets that occupy the accept queue; -1 until the constructor creates them.
  int fillers_[2] = {-1, -1};
  uint16_t port_ = 0;
};

// Sets an environment variable, overwriting any value, for the object's lifetime and unsets it on
// destruction. Only the name pointer is kept, so the name must outlive the object; every use here
// passes a string literal.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// True when the header line was present at all, even with an empty value.
bool HasHeaderLine(const StandinRequest& r, std::string_view name) {
  return r.Header(name).has_value();
}

// The handler would answer 200 "followed" for /next. A 302 with one recorded request therefore
// shows the redirect was handed back and not followed.
TEST(Client, RedirectIsReturnedNotFollowed) {
  StandinHttp s;
  StartOrDie(s);
  s.SetHandler([](const StandinRequest& r) {
    if (r.target == "/start") return StandinReply::Redirect(302, "/next");
    return StandinReply::Text(200, "followed");
  });
  auto client = MakeClient();
  auto resp = client->Do(Ctx::Background(), Get(s.base_url() + "/start"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status(), 302);
  // A lowercase lookup works because header names compare ignoring ASCII case.
  EXPECT_EQ(resp->Header("location"), "/next");
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(s.request_count(), 1u);
}

// Each case uses a fresh server and client, so comparing the connections of the two requests
// reflects only that case's handling of the oversized body.
TEST(Client, ResponseSizeRules) {
  struct Case {
    const char* name;
    SizeRule rule;
    size_t body_size;
    int64_t max;
    bool ok;
    size_t kept;
    bool truncated;
    bool connection_reused;
  };
  // Worked cases: kFail with 1000 bytes and a cap of 100 fails. Exactly 100 bytes passes, because
  // only a body longer than max_bytes counts. kDiscard with 200000 bytes keeps 100 and drains the
  // rest, so /small reuses the connection. kCut with 4 << 20 bytes (4 MiB) keeps 100 and closes,
  // so /small arrives on a new connection. A cap of 0 keeps all 300000 bytes.
  const Case kCases[] = {
      {"fail over the cap", SizeRule::kFail, 1000, 100, false, 0, false, false},
      {"fail allows exactly the cap", SizeRule::kFail, 100, 100, true, 100, false, true},
      {"discard keeps the cap and drains", SizeRule::kDiscard, 200000, 100, true, 100, true, true},
      {"discard under the cap", SizeRule::kDiscard, 50, 100, true, 50, false, true},
      {"cut keeps the cap and closes", SizeRule::kCut, 4 << 20, 100, true, 100, true, false},
      {"no cap", SizeRule::kFail, 300000, 0, true, 300000, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StandinHttp s;
    StartOrDie(s);
    // The handler captures c by reference; it runs only while this iteration's c is alive.
    s.SetHandler([&](const StandinRequest& r) {
      if (r.target == "/big") return StandinReply::Oversized(c.body_size);
      return StandinReply::Text(200, "small");
    });
    ClientOptions o;
    o.response_limit = {c.max, c.rule};
    auto client = MakeClient(o);
    // A 5-second deadline turns a drain or cut that never ends into a failure instead of a hang.
    auto resp = client->Do(Ctx::Background().WithTimeout(std::chrono::seconds(5)),
                           Get(s.base_url() + "/big"));
    ASSERT_EQ(resp.has_value(), c.ok) << (resp ? "" : resp.error().Message());
    if (resp) {
      EXPECT_EQ(resp->body.size(), c.kept);
      EXPECT_EQ(resp->head.truncated, c.truncated);
    } else {
      EXPECT_TRUE(resp.error().Is(ErrResponseTooLarge)) << resp.error().Message();
    }
    // A second call on the same client shows whether the first connection went back to the idle
    // pool.
    auto next = client->Do(Ctx::Background(), Get(s.base_url() + "/small"));
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_EQ(next->body, "small");
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Equal connection values mean both requests came in over one reused connection.
    EXPECT_EQ(reqs[0].connection == reqs[1].connection, c.connection_reused);
  }
}

// The client-wide rule (100 bytes, kFail) would reject this 10000-byte body. Success with exactly
// 4096 bytes kept and truncated set shows that both the request's size and its rule replaced the
// client's.
TEST(Client, RequestLimitOverridesClientLimit) {
  StandinHttp s;
  StartOrDie(s);
  s.SetDefaultReply(StandinReply::Oversized(10000));
  ClientOptions o;
  o.response_limit = {100, SizeRule::kFail};
  auto client = MakeClient(o);
  auto req = Get(s.base_url() + "/");
  req.response_limit = ResponseLimit{4096, SizeRule::kDiscard};
  auto resp = client->Do(Ctx::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body.size(), 4096u);
  EXPECT_TRUE(resp->head.truncated);
}

TEST(Client, EnvironmentProxySettingsChangeNothing) {
  StandinHttp s;
  StartOrDie(s);
  s.SetDefaultReply(StandinReply::Text(200, "direct"));
  // Every proxy variable, in both lower and upper case, points at a loopback port from
  // FreeLoopbackPort. If the client read any of them, the request would not reach s directly.
  std::string dead = "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  ScopedEnv e1("http_proxy", dead), e2("HTTPS_PROXY", dead), e3("https_proxy", dead),
      e4("ALL_PROXY", dead), e5("all_proxy", dead), e6("HTTP_PROXY", dead);
  auto client = MakeClient();
  auto resp = client->Do(Ctx::Background(), Get(s.base_url() + "/x"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, "direct");
  ASSERT_EQ(s.request_count(), 1u);
  // An origin-form target ("/x") shows a direct request; through a proxy it would arrive as an
  // absolute URL, as the next test shows.
  EXPECT_EQ(s.requests()[0].target, "/x");
}

TEST(Client, ExplicitProxyIsUsedWithoutBypass) {
  StandinHttp proxy;
  StartOrDie(proxy);
  proxy.SetDefaultReply(StandinReply::Text(200, "via proxy"));
  // NO_PROXY of "*" would exempt every host if it were read; the explicit proxy must still receive
  // the request.
  ScopedEnv e1("NO_PROXY", "*"), e2("no_proxy", "*");
  ClientOptions o;
  o.proxy_url = proxy.base_url();
  auto client = MakeClient(o);
  // upstream.test is never contacted; the proxy server answers on its own.
  auto resp = client->Do(Ctx::Background(), Get("http://upstream.test:81/p?q=1"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  // Plain HTTP through a proxy goes out in absolute form, keeping the host, port and query.
  EXPECT_EQ(proxy.requests()[0].target, "http://upstream.test:81/p?q=1");
}

TEST(Client, InvalidProxyIsRefused) {
  // An unsupported scheme, a missing scheme and a missing host are each refused at Create.
  for (const char* url : {"socks5://127.0.0.1:1080", "127.0.0.1:8080", "http://"}) {
    SCOPED_TRACE(url);
    ClientOptions o;
    o.proxy_url = url;
    auto c = Client::Create(o);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), ErrorKind::kInvalidArgument);
  }
}

// The server holds its reply. With a 200 ms header timeout, the lower time bound shows the timer
// did not fire early and the upper bound allows generous slack.
TEST(Client, HeaderTimeoutFailsFast) {
  StandinHttp s;
  StartOrDie(s);
  StandinReply hold;
  hold.hold = true;
  s.SetDefaultReply(hold);
  ClientOptions o;
  o.response_header_timeout = milliseconds(200);
  auto client = MakeClient(o);
  auto start = std::chrono::steady_clock::now();
  auto resp = client->Do(Ctx::Background(), Get(s.base_url() + "/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(ErrResponseHeaderTimeout)) << resp.error().Message();
  EXPECT_EQ(resp.error().kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(1500));
  EXPECT_EQ(s.request_count(), 1u);  // the request went out; the header never came
}

// kFullBacklog: connect to FullListener never completes. kHeldConnection: the server holds
// accepted connections, used with https to stall the TLS handshake. kHeldReply: the request is
// read but never answered. kStalledBody: the body stops after its first piece.
enum class Peer { kFullBacklog, kHeldConnection, kHeldReply, kStalledBody };

// One timeout scenario: want is the sentinel the error must match, and phase is text its message
// must contain.
struct TimeoutCase {
  const char* name;
  Peer peer;
  const char* scheme;
  Nanos ctx_timeout;  // zero: no deadline
  ClientOptions options;
  const Sentinel* want;
  const char* phase;
};

// Arguments in order: connect, TLS handshake, response header, whole exchange.
ClientOptions Opts(Nanos connect, Nanos tls, Nanos header, Nanos overall) {
  ClientOptions o;
  o.connect_timeout = connect;
  o.tls_handshake_timeout = tls;
  o.response_header_timeout = header;
  o.timeout = overall;
  return o;
}

// Builds the peer behaviour for c.peer, sends a URL whose query holds "secret", and checks that
// the error is kDeadlineExceeded, matches c.want, names the phase and omits the query. Both suites
// use 150 ms limits, which sets the 150 ms lower bound on elapsed time.
void RunTimeoutCase(const TimeoutCase& c) {
  SCOPED_TRACE(c.name);
  StandinHttp s;
  StartOrDie(s);
  // Created on every run, but its port is used only for kFullBacklog.
  FullListener full;
  uint16_t port = s.port();
  if (c.peer == Peer::kFullBacklog) port = full.port();
  if (c.peer == Peer::kHeldConnection) s.SetHoldConnections(true);
  if (c.peer == Peer::kHeldReply) {
    StandinReply r;
    r.hold = true;
    s.SetDefaultReply(r);
  }
  if (c.peer == Peer::kStalledBody) {
    StandinReply r;
    // The second piece waits on a gate that this function never opens, so the body stalls after
    // "first".
    r.pieces = {{"first", Nanos(0), std::nullopt}, {"never", Nanos(0), s.MakeGate()}};
    s.SetDefaultReply(r);
  }
  auto client = MakeClient(c.options);
  Ctx ctx = Ctx::Background();
  // A zero ctx_timeout leaves the context without a deadline, so only the client's own options can
  // end the wait.
  if (c.ctx_timeout > Nanos(0)) ctx = ctx.WithTimeout(c.ctx_timeout);
  auto start = std::chrono::steady_clock::now();
  auto resp = client->Do(
      ctx, Get(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port) + "/t?secret=1"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  const Error& err = resp.error();
  EXPECT_EQ(err.kind(), ErrorKind::kDeadlineExceeded) << err.Message();
  EXPECT_TRUE(err.Is(*c.want)) << err.Message();
  EXPECT_NE(err.Message().find(c.phase), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("secret"), std::string::npos) << err.Message();
  EXPECT_GE(took, milliseconds(150));
  EXPECT_LT(took, milliseconds(1500));
}

// Each case sets one phase to 150 ms and the rest to 10 s, so only that phase's own timer can fire
// and produce its own sentinel.
TEST(Client, OwnTimeoutOfEachPhase) {
  const Nanos t = milliseconds(150);
  const Nanos big = std::chrono::seconds(10);
  const TimeoutCase kCases[] = {
      {"connect", Peer::kFullBacklog, "http", Nanos(0), Opts(t, big, big, big), &ErrConnectTimeout,
       "connect timeout"},
      {"TLS handshake", Peer::kHeldConnection, "https", Nanos(0), Opts(big, t, big, big),
       &ErrTlsHandshakeTimeout, "TLS handshake timeout"},
      {"response header", Peer::kHeldReply, "http", Nanos(0), Opts(big, big, t, big),
       &ErrResponseHeaderTimeout, "response header timeout"},
      {"overall while reading the body", Peer::kStalledBody, "http", Nanos(0),
       Opts(big, big, big, t), &ErrClientTimeout, "reading the body"},
  };
  for (const TimeoutCase& c : kCases) RunTimeoutCase(c);
}

// Every client limit is 10 s (or zero) while the context allows 150 ms. The deadline therefore
// wins in each phase, giving ErrDeadlineExceeded with different phase wording ("connecting" rather
// than "connect timeout"). In the last case zero options mean no limits of their own, so the
// deadline alone ends the wait.
TEST(Client, CallerDeadlineBoundsEveryPhase) {
  const Nanos t = milliseconds(150);
  const Nanos big = std::chrono::seconds(10);
  const TimeoutCase kCases[] = {
      {"connect", Peer::kFullBacklog, "http", t, Opts(big, big, big, big), &ErrDeadlineExceeded,
       "connecting"},
      {"TLS handshake", Peer::kHeldConnection, "https", t, Opts(big, big, big, big),
       &ErrDeadlineExceeded, "TLS handshake"},
      {"response header", Peer::kHeldReply, "http", t, Opts(big, big, big, big),
       &ErrDeadlineExceeded, "waiting for the response header"},
      {"body", Peer::kStalledBody, "http", t, Opts(big, big, big, big), &ErrDeadlineExceeded,
       "reading the body"},
      {"no timeouts of its own", Peer::kHeldReply, "http", t,
       Opts(Nanos(0), Nanos(0), Nanos(0), Nanos(0)), &ErrDeadlineExceeded,
       "waiting for the response header"},
  };
  for (const TimeoutCase& c : kCases) RunTimeoutCase(c);
}

TEST(Client, CancellationAbortsPromptly) {
  StandinHttp s;
  StartOrDie(s);
  StandinReply hold;
  hold.hold = true;
  s.SetDefaultReply(hold);
  auto client = MakeClient(Opts(Nanos(0), Nanos(0), Nanos(0), Nanos(0)));
  // The copy of ctx given to the thread shares cancellation with cancel.
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  // Stays empty unless Do returned and assigned a result on the caller thread.
  std::optional<Result<ClientResponse>> result;
  std::thread caller([&, ctx = ctx] { result = client->Do(ctx, Get(s.base_url() + "/")); });
  // Waiting for the server to see the request ensures the cancel lands while the client is waiting
  // for the header, not before anything is sent.
  ASSERT_TRUE(s.WaitForRequests(1, std::chrono::seconds(5)));
  auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  caller.join();
  auto took = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().Is(ErrCanceled)) << result->error().Message();
  // Measured from cancel to join: the blocked call must return within 300 ms.
  EXPECT_LT(took, milliseconds(300));
}

// A context cancelled before the call must fail with ErrCanceled without opening any connection.
TEST(Client, AlreadyDoneContextSendsNothing) {
  StandinHttp s;
  StartOrDie(s);
  auto client = MakeClient();
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  cancel();
  auto resp = client->Do(ctx, Get(s.base_url() + "/"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(ErrCanceled));
  EXPECT_EQ(s.connection_count(), 0);
}

TEST(Client, SendsOnlyTheCallersHeaders) {
  struct Case {
    const char* name;
    const char* method;
    size_t body_size;
    // Whether Content-Length must appear. GET and DELETE without a body send none; POST, PUT and
    // PATCH always send it, including "0" for an empty PUT.
    bool content_length;
  };
  const Case kCases[] = {
      {"GET", "GET", 0, false},
      {"DELETE", "DELETE", 0, false},
      {"POST small", "POST", 10, true},
      {"POST large (curl would add Expect)", "POST", 2 << 20, true},
      {"PUT empty", "PUT", 0, true},
      {"PATCH", "PATCH", 3, true},
  };
  StandinHttp s;
  StartOrDie(s);
  auto client = MakeClient();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t before = s.request_count();
    ClientRequest req;
    req.method = c.method;
    req.url = s.base_url() + "/h";
    // A repeated name, an empty value and the order must all reach the server unchanged.
    req.headers = {
        {"X-First", "1"}, {"Authorization", "Bearer t"}, {"X-Empty", ""}, {"X-First", "2"}};
    req.body.assign(c.body_size, 'b');
    auto resp = client->Do(Ctx::Background().WithTimeout(std::chrono::seconds(5)), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const StandinRequest& got = reqs.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body.size(), c.body_size);
    std::vector<std::string> names;
    // Host and Content-Length are the only fields the client may add, so they are set aside before
    // comparing with the caller's list.
    for (const auto& [n, v] : got.headers) {
      if (n != "Host" && n != "Content-Length") names.push_back(n + "=" + v);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"X-First=1", "Authorization=Bearer t",
                                               "X-Empty=", "X-First=2"}));
    // Host carries the URL's host and port.
    EXPECT_EQ(got.Header("Host"), "127.0.0.1:" + std::to_string(s.port()));
    EXPECT_EQ(HasHeaderLine(got, "Content-Length"), c.content_length);
    if (c.content_length) {
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.body_size));
    }
    // None of these common defaults may be added on the caller's behalf.
    for (const char* absent : {"Expect", "Accept", "Accept-Encoding", "User-Agent", "Content-Type",
                               "Transfer-Encoding"}) {
      EXPECT_FALSE(HasHeaderLine(got, absent)) << absent;
    }
  }
}

// A borrowed body goes out as given, in place of body; an empty one still counts as set.
TEST(Client, BorrowedBodyIsSentInsteadOfBody) {
  StandinHttp s;
  StartOrDie(s);
  auto client = MakeClient();
  // 10 digit characters followed by 3 << 20 (3 MiB) of 'x'.
  const std::string buffer = "0123456789" + std::string(3 << 20, 'x');
  struct Case {
    const char* name;
    std::string_view borrowed;
  };
  // The first slice starts at offset 5 ("56789" then x's) and is 2 MiB long. The empty slice still
  // replaces body, so "ignored" must not be sent and Content-Length is "0".
  const Case kCases[] = {
      {"a slice in the middle", std::string_view(buffer).substr(5, 2 << 20)},
      {"empty", std::string_view(buffer).substr(0, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    req.method = "PUT";
    req.url = s.base_url() + "/b";
    req.body = "ignored";
    req.borrowed_body = c.borrowed;
    auto resp = client->Do(Ctx::Background().WithTimeout(std::chrono::seconds(5)), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    const StandinRequest got = s.requests().back();
    EXPECT_TRUE(got.body == c.borrowed);
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.borrowed.size()));
  }
}

// The reply has body text, yet the HEAD response body must be empty, because no body follows a
// HEAD answer.
TEST(Client, HeadRequestHasNoBody) {
  StandinHttp s;
  StartOrDie(s);
  s.SetDefaultReply(StandinReply::Text(200, "not sent for HEAD"));
  auto client = MakeClient();
  ClientRequest req = Get(s.base_url() + "/");
  req.method = "HEAD";
  auto resp = client->Do(Ctx::Background().WithTimeout(std::chrono::seconds(5)), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(s.requests()[0].method, "HEAD");
}

// The second piece is gated and the gate is opened only inside the first on_chunk call.
// first_before_gate therefore proves the first chunk was delivered before the server had sent the
// rest, so the body was streamed rather than buffered.
TEST(Client, StreamingDeliversPiecesAsTheyArrive) {
  StandinHttp s;
  StartOrDie(s);
  StandinGate gate = s.MakeGate();
  StandinReply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.pieces = {{"data: one\n\n", Nanos(0), std::nullopt}, {"data: two\n\n", Nanos(0), gate}};
  s.SetDefaultReply(r);
  auto client = MakeClient();
  std::vector<std::string> events;
  bool first_before_gate = false;
  auto head = client->Stream(
      Ctx::Background().WithTimeout(std::chrono::seconds(5)), Get(s.base_url() + "/events"),
      [&](const ClientResponseHead& h) {
        events.push_back("head " + std::to_string(h.status) + " " +
                         std::string(FindHeader(h.headers, "content-type").value_or("")));
        return true;
      },
      [&](std::string_view chunk) {
        // One recorded event (the head) means this is the first chunk.
        if (events.size() == 1) {
          first_before_gate = !gate.opened();
          gate.Open();  // the second piece is sent only now
        }
        events.emplace_back(chunk);
        return true;
      });
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_TRUE(first_before_gate);
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 text/event-stream", "data: one\n\n",
                                              "data: two\n\n"}));
  EXPECT_FALSE(head->truncated);
}

// on_chunk stops at the first chunk while the second piece waits on a gate that is never opened.
// Returning success with truncated set and one chunk shows that stopping does not wait for the
// remaining body.
TEST(Client, StreamReaderCanStopEarly) {
  StandinHttp s;
  StartOrDie(s);
  StandinReply r;
  r.pieces = {{"one", Nanos(0), std::nullopt}, {"two", Nanos(0), s.MakeGate()}};
  s.SetDefaultReply(r);
  auto client = MakeClient();
  int chunks = 0;
  auto head = client->Stream(
      Ctx::Background().WithTimeout(std::chrono::seconds(5)), Get(s.base_url() + "/"),
      [](const ClientResponseHead&) { return true; },
      [&](std::string_view) {
        ++chunks;
        return false;
      });
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(chunks, 1);
  EXPECT_TRUE(head->truncated);
}

// With max_idle_per_host at 0 nothing is kept idle, so the second call opens a second connection.
TEST(Client, KeepAliveReuse) {
  struct Case {
    const char* name;
    int max_idle_per_host;
    int connections;
  };
  const Case kCases[] = {
      {"reused", 2, 1},
      {"no idle connections kept", 0, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StandinHttp s;
    StartOrDie(s);
    s.SetDefaultReply(StandinReply::Text(200, "ok"));
    ClientOptions o;
    o.max_idle_per_host = c.max_idle_per_host;
    auto client = MakeClient(o);
    for (int i = 0; i < 2; ++i) {
      auto resp = client->Do(Ctx::Background(), Get(s.base_url() + "/"));
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    }
    EXPECT_EQ(s.connection_count(), c.connections);
  }
}

// 8 threads times 5 sequential calls gives 40 requests. Each thread writes only its own slot of
// got, so no lock is needed. The server echoes the target, which ties each answer to its own
// request. Any failure leaves the slot empty and fails the final check.
TEST(Client, ConcurrentCallsEachGetAnAnswer) {
  StandinHttp s;
  StartOrDie(s);
  s.SetHandler([](const StandinRequest& r) { return StandinReply::Text(200, r.target); });
  auto client = MakeClient();
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        auto resp = client->Do(Ctx::Background().WithTimeout(std::chrono::seconds(5)),
                               Get(s.base_url() + "/" + std::to_string(i)));
        if (!resp || resp->body != "/" + std::to_string(i)) return;
      }
      got[i] = "ok";
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "ok");
  EXPECT_EQ(s.request_count(), 40u);
}

TEST(Client, ResponseHeadersKeepOrderAndRepeats) {
  StandinHttp s;
  StartOrDie(s);
  StandinReply r;
  r.status = 429;
  // A repeated Set-Cookie around another field checks both arrival order and repeats.
  r.headers = {{"Set-Cookie", "a=1"}, {"X-RateLimit-Remaining", "0"}, {"Set-Cookie", "b=2"}};
  r.body = "slow down";
  s.SetDefaultReply(r);
  auto client = MakeClient();
  auto resp = client->Do(Ctx::Background(), Get(s.base_url() + "/"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status(), 429);
  EXPECT_EQ(resp->head.http_version, 11);
  // The server adds Content-Length last; 9 is the length of "slow down". A 429 comes back as a
  // response, not an error.
  EXPECT_EQ(resp->head.headers, (HeaderFields{{"Set-Cookie", "a=1"},
                                              {"X-RateLimit-Remaining", "0"},
                                              {"Set-Cookie", "b=2"},
                                              {"Content-Length", "9"}}));
  // FindHeaders matches names ignoring case and keeps the order of the values.
  EXPECT_EQ(FindHeaders(resp->head.headers, "set-cookie"),
            (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(resp->body, "slow down");
}

TEST(Client, Decompression) {
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28"
      "\x4a\x2d\x2e\x4e\x4d\x51\x28\xcf\x2f\xca\x49\x01\x00\x08\x9e\x34\x35\x17\x00\x00\x00";
  // sizeof minus one drops the string literal's terminating null byte.
  const std::string gz(kGzip, sizeof kGzip - 1);
  struct Case {
    const char* name;
    bool decompress;
    bool caller_accept_encoding;
    bool decoded;
  };
  // Off: nothing is asked and the raw bytes arrive. On: the body is decoded and Content-Encoding
  // is removed. On with the caller's own Accept-Encoding: the client leaves the body raw.
  const Case kCases[] = {
      {"off: raw bytes, nothing asked", false, false, false},
      {"on: decoded", true, false, true},
      {"on, caller's own Accept-Encoding: raw", true, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StandinHttp s;
    StartOrDie(s);
    StandinReply r;
    r.headers = {{"Content-Encoding", "gzip"}};
    r.body = gz;
    s.SetDefaultReply(r);
    ClientOptions o;
    o.decompress = c.decompress;
    auto client = MakeClient(o);
    ClientRequest req = Get(s.base_url() + "/");
    if (c.caller_accept_encoding) req.headers = {{"Accept-Encoding", "gzip"}};
    auto resp = client->Do(Ctx::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->body, c.decoded ? "hello, compressed world" : gz);
    EXPECT_EQ(resp->head.decompressed, c.decoded);
    EXPECT_EQ(resp->Header("Content-Encoding").has_value(), !c.decoded);
    auto sent = s.requests()[0].Header("Accept-Encoding");
    // Accept-Encoding goes out when the client asks for it or when the caller's own field is
    // passed through.
    EXPECT_EQ(sent.has_value(), c.decompress || c.caller_accept_encoding);
  }
}

TEST(Client, PinnedAddress) {
  StandinHttp s;
  StartOrDie(s);
  s.SetDefaultReply(StandinReply::Text(200, "pinned"));
  ClientOptions o;
  // A name under .invalid does not resolve, so a successful reply shows the pinned address was
  // used; Host keeps the URL's name and port.
  o.pinned = {{"pinned.invalid", s.port(), "127.0.0.1"}};
  auto client = MakeClient(o);
  auto url = "http://pinned.invalid:" + std::to_string(s.port()) + "/";
  auto resp = client->Do(Ctx::Background(), Get(url));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, "pinned");
  EXPECT_EQ(s.requests()[0].Header("Host"), "pinned.invalid:" + std::to_string(s.port()));
}

TEST(Client, Errors) {
  StandinHttp s;
  StartOrDie(s);
  // After 10 body bytes the server closes the connection, which makes the "closed mid-body" case a
  // kUnavailable error.
  StandinReply cut = StandinReply::Oversized(1000);
  cut.close_after_body_bytes = 10;
  s.SetDefaultReply(cut);
  std::string closed = "127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    ErrorKind kind;
  };
  // Each URL holds "secret" in its query, user information or body text, and no error message may
  // contain it.
  const Case kCases[] = {
      {"refused", "GET", "http://" + closed + "/p?token=secret", ErrorKind::kUnavailable},
      {"closed mid-body", "GET", s.base_url() + "/p?token=secret", ErrorKind::kUnavailable},
      {"credentials in the URL", "GET", "http://user:secret@" + closed + "/p",
       ErrorKind::kInvalidArgument},
      {"other scheme", "GET", "file:///etc/passwd?secret", ErrorKind::kInvalidArgument},
      {"not a URL", "GET", "::secret", ErrorKind::kInvalidArgument},
      {"bad method", "GE T", s.base_url() + "/?secret", ErrorKind::kInvalidArgument},
  };
  auto client = MakeClient();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = Get(c.url);
    req.method = c.method;
    auto resp = client->Do(Ctx::Background().WithTimeout(std::chrono::seconds(5)), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind(), c.kind) << resp.error().Message();
    EXPECT_EQ(resp.error().Message().find("secret"), std::string::npos) << resp.error().Message();
  }
}

TEST(Client, TlsVerification) {
  auto tls = testkit::StandinTls::SelfSigned();
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  // mkstemp replaces the XXXXXX with a unique name and creates the file, which then receives the
  // certificate PEM for the ca_file case.
  char path[] = "/tmp/qor_client_ca_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, tls->cert_pem.data(), tls->cert_pem.size()),
            static_cast<ssize_t>(tls->cert_pem.size()));
  ::close(fd);
  struct Case {
    const char* name;
    bool ca_pem;
    bool ca_file;
    const char* host;  // pinned to 127.0.0.1 unless it is the address itself
    bool ok;
  };
  const Case kCases[] = {
      {"trusted by PEM text", true, false, "127.0.0.1", true},
      {"trusted by PEM file", false, true, "127.0.0.1", true},
      {"trusted, name in the certificate", true, false, "localhost", true},
      {"system roots only", false, false, "127.0.0.1", false},
      {"name not in the certificate", true, false, "other.invalid", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StandinHttp s;
    auto st = s.StartTls(*tls);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    s.SetDefaultReply(StandinReply::Text(200, "secure"));
    ClientOptions o;
    if (c.ca_pem) o.ca_pem = tls->cert_pem;
    if (c.ca_file) o.ca_file = path;
    // Names other than the literal address are pinned to loopback, so name resolution plays no
    // part and only the certificate check decides.
    if (std::string_view(c.host) != "127.0.0.1") o.pinned = {{c.host, s.port(), "127.0.0.1"}};
    auto client = MakeClient(o);
    auto url = "https://" + std::string(c.host) + ":" + std::to_string(s.port()) + "/";
    // Two calls per case: failures must repeat with kUnavailable, and successes must share a
    // single TLS connection.
    for (int i = 0; i < 2; ++i) {
      auto resp = client->Do(Ctx::Background().WithTimeout(std::chrono::seconds(5)), Get(url));
      ASSERT_EQ(resp.has_value(), c.ok) << (resp ? "" : resp.error().Message());
      if (resp) {
        EXPECT_EQ(resp->body, "secure");
      } else {
        EXPECT_EQ(resp.error().kind(), ErrorKind::kUnavailable) << resp.error().Message();
      }
    }
    if (c.ok) {
      EXPECT_EQ(s.connection_count(), 1);  // the TLS connection was reused
    }
  }
  ::unlink(path);
}

// A URL on the scheme's own port reaches a loopback listener elsewhere; Host and the
// certificate check keep the URL's name.
TEST(Client, PinnedTargetPort) {
  auto tls = testkit::StandinTls::SelfSigned({"api.pinned.example"});
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  struct Case {
    const char* name;
    const char* host;
    bool ok;
  };
  const Case kCases[] = {
      {"name in the certificate", "api.pinned.example", true},
      {"name not in the certificate", "other.pinned.example", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StandinHttp s;
    auto st = s.StartTls(*tls);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    s.SetDefaultReply(StandinReply::Text(200, "moved port"));
    ClientOptions o;
    o.ca_pem = tls->cert_pem;
    // The URL has no port, so https uses 443, which matches the pin; target_port then sends the
    // connection to the server's real port.
    o.pinned = {{c.host, 443, "127.0.0.1", s.port()}};
    auto client = MakeClient(o);
    auto resp = client->Do(Ctx::Background().WithTimeout(std::chrono::seconds(5)),
                           Get("https://" + std::string(c.host) + "/x"));
    ASSERT_EQ(resp.has_value(), c.ok) << (resp ? "" : resp.error().Message());
    // Nothing else is checked when the handshake is expected to fail.
    if (!c.ok) continue;
    EXPECT_EQ(resp->body, "moved port");
    ASSERT_EQ(s.request_count(), 1u);
    // Host is the bare name because the URL used the scheme's own port.
    EXPECT_EQ(s.requests()[0].Header("Host"), c.host);
  }
  // SelfSigned refuses a name containing a comma.
  EXPECT_FALSE(testkit::StandinTls::SelfSigned({"bad,name"}).has_value());
}

TEST(Client, HeaderInjectionIsRefused) {
  StandinHttp s;
  StartOrDie(s);
  auto client = MakeClient();
  // A CR LF inside a value, a space in a name and an empty name are each refused with
  // kInvalidArgument.
  for (HeaderField f : {HeaderField{"X-A", "v\r\nX-Injected: 1"}, HeaderField{"Bad Name", "v"},
                        HeaderField{"", "v"}}) {
    SCOPED_TRACE(f.name);
    ClientRequest req = Get(s.base_url() + "/");
    req.headers = {f};
    auto resp = client->Do(Ctx::Background(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind(), ErrorKind::kInvalidArgument);
  }
  // After all three attempts the server has received nothing at all.
  EXPECT_EQ(s.request_count(), 0u);
}

}  // namespace
}  // namespace qor::net
