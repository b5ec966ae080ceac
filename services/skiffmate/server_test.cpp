/*
 * Tests the skiffmate proxy end to end against a local StandinHttp server that answers as
 * portlatch, and also tests TokenGate, ProjectedFileTokenSource and the listen-address and origin
 * checks. ProxyTest builds a Server with a FixedTokens source and a real net::Client aimed at that
 * upstream. Serve calls ServeHTTP and, when the response streams, runs the stream into a
 * CaptureWriter so tests can check the body and when bytes were flushed. Gates from the upstream
 * hold back later reply pieces, so a test can see what the proxy released before the rest arrived.
 * Table-driven tests wrap each case in SCOPED_TRACE so a failure names its case.
 */
#include "services/skiffmate/server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "libs/testkit/standin_http.hpp"

namespace skiffmate {
namespace {

using namespace std::chrono_literals;
using qor::testkit::StandinHttp;
using qor::testkit::StandinPiece;
using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;

// The token FixedTokens hands out by default: forwarded calls must carry it as a Bearer
// credential, and redaction tests search replies to make sure it never appears.
constexpr std::string_view kToken = "qor_wl_secret-token-value";

// An in-memory TokenSource. An empty token makes ReadToken fail with kUnavailable, which the proxy
// reports as 503 projected_token_unavailable. The mutex covers Set on the test thread racing
// ReadToken inside the server.
class FixedTokens final : public TokenSource {
 public:
  Result<std::string> ReadToken(const Ctx&) override {
    std::lock_guard lock(mu_);
    if (token_.empty()) return qor::Fail(qor::ErrorKind::kUnavailable, "projected token is unavailable");
    return token_;
  }
  void Set(std::string t) {
    std::lock_guard lock(mu_);
    token_ = std::move(t);
  }

 private:
  std::mutex mu_;
  std::string token_{kToken};
};

// Records what the proxy hands to the caller, and when.
class CaptureWriter final : public qor::net::BodyWriter {
 public:
  explicit CaptureWriter(qor::net::Response& res) : res_(res) {}
  // Refuses a head once anything has been flushed, so a head set after the body has started
  // reaching the caller counts as a failure instead of silently changing the response.
  bool SetHead(int status, qor::net::Headers headers) override {
    std::lock_guard lock(mu_);
    if (flushed_) return false;
    res_.status = status;
    res_.headers = std::move(headers);
    return true;
  }
  // Appended bytes stay buffered and do not count as delivered until Flush, so WaitDelivered
  // measures what the proxy actually pushed out.
  bool Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    body_.append(bytes);
    return true;
  }
  // Records only the bytes added since the previous flush as one piece. For example, Write "ab",
  // Flush, Write "c", Flush gives pieces {"ab","c"}. Notifying outside the lock lets waiters wake
  // without contending for it.
  bool Flush() override {
    {
      std::lock_guard lock(mu_);
      flushed_ = true;
      if (body_.size() > delivered_.size()) pieces_.push_back(body_.substr(delivered_.size()));
      delivered_ = body_;
    }
    cv_.notify_all();
    return true;
  }
  // Waits until the caller has been handed at least n bytes.
  bool WaitDelivered(std::size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 5 seconds and returns false, so an ASSERT on it fails the test instead of
    // hanging when the proxy withholds bytes.
    return cv_.wait_for(lock, 5s, [&] { return delivered_.size() >= n; });
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::vector<std::string> pieces() {
    std::lock_guard lock(mu_);
    return pieces_;
  }

 private:
  // Borrowed reference: the writer must not outlive the Response it fills in.
  qor::net::Response& res_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool flushed_ = false;
  std::string body_;
  std::string delivered_;
  std::vector<std::string> pieces_;
};

// Holds the final response and its body, whether the body was buffered in res.body or produced by
// running the stream.
struct Served {
  qor::net::Response res;
  std::string body;
};

class ProxyTest : public ::testing::Test {
 protected:
  // The upstream must be listening before Build, because its base_url becomes the portlatch URL.
  void SetUp() override {
    ASSERT_TRUE(upstream_.Start());
    tokens_ = std::make_shared<FixedTokens>();
    server_ = Build(upstream_.base_url());
  }

  // max_request 0 leaves the server at kDefaultMaxBody. The checks use EXPECT, not ASSERT, because
  // gtest's ASSERT macros can only be used in functions returning void.
  std::unique_ptr<Server> Build(std::string url, std::int64_t max_request = 0) {
    ServerOptions o;
    o.portlatch_url = std::move(url);
    o.tokens = tokens_;
    auto client = qor::net::Client::Create({});
    EXPECT_TRUE(client);
    o.http_client = std::make_shared<ClientDoer>(std::move(*client));
    o.max_request = max_request;
    auto s = Server::NewServer(std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }

  // target equals path, so there is no query unless a test sets one. The default peer is IPv4
  // loopback with a port, which passes the loopback check.
  static qor::net::Request Req(std::string method, std::string path,
                               std::string remote = "127.0.0.1:40000") {
    qor::net::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.remote_addr = std::move(remote);
    return r;
  }

  // A streamed response runs synchronously here, so every piece is captured before Serve returns.
  // Tests that need to watch timing drive the stream on their own thread instead.
  Served Serve(qor::net::Request req, const Server* server = nullptr) {
    Served out;
    out.res = (server ? server : server_.get())->ServeHTTP(req);
    if (out.res.stream) {
      CaptureWriter w(out.res);
      auto stream = out.res.stream;
      stream(w);
      out.body = w.body();
    } else {
      out.body = out.res.body;
    }
    return out;
  }

  StandinHttp upstream_;
  std::shared_ptr<FixedTokens> tokens_;
  std::unique_ptr<Server> server_;
};

// Pulls the "code" value out by text search, where 8 is the length of "code":" including its
// quotes. For {"code":"not_found",...}, at is 1 and the value starts at 9. Returns "" when there
// is no code, which is what a forwarded empty reply gives.
std::string CodeOf(const std::string& body) {
  auto at = body.find("\"code\":\"");
  if (at == std::string::npos) return "";
  auto end = body.find('"', at + 8);
  return body.substr(at + 8, end - at - 8);
}

// The cases fix the order of checks: the peer must be a loopback IP with a port, then any query is
// refused even on the wrong method, then the path must match a route, then the method. Allow lists
// a route's methods in table order. Every response, forwarded or not, must carry Cache-Control
// no-store.
TEST_F(ProxyTest, RouteFilter) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string query;
    std::string remote;
    int status;
    std::string code;  // empty: forwarded (stand-in answers 200 with no body)
    std::string allow;
  };
  // Installation ids are accepted from 3 to 128 characters, so these two strings sit on either
  // side of the upper bound.
  const std::string id128(128, 'a');
  const std::string id129(129, 'a');
  const Case cases[] = {
      {"peer off loopback", "POST", "/mcp/workspace", "", "10.0.0.1:5555", 403, "loopback_required", ""},
      {"peer without port", "POST", "/mcp/workspace", "", "127.0.0.1", 403, "loopback_required", ""},
      {"peer host name", "POST", "/mcp/workspace", "", "localhost:80", 403, "loopback_required", ""},
      {"ipv6 loopback peer", "POST", "/mcp/workspace", "", "[::1]:80", 200, "", ""},
      {"query refused", "POST", "/mcp/workspace", "a=1", "127.0.0.1:1", 400, "query_not_allowed", ""},
      {"query before method check", "GET", "/mcp/workspace", "x", "127.0.0.1:1", 400, "query_not_allowed", ""},
      {"unknown path", "POST", "/mcp/other", "", "127.0.0.1:1", 404, "not_found", ""},
      {"GET on POST route", "GET", "/mcp/workspace", "", "127.0.0.1:1", 405, "method_not_allowed", "POST"},
      {"HEAD on health", "HEAD", "/healthz", "", "127.0.0.1:1", 405, "method_not_allowed", "GET"},
      {"PUT on capability path", "PUT", "/mcp/insights", "", "127.0.0.1:1", 405, "method_not_allowed", "GET, POST, DELETE"},
      {"DELETE on capability path forwarded", "DELETE", "/mcp/insights", "", "127.0.0.1:1", 200, "", ""},
      {"installation id of 2", "POST", "/mcp/installations/ab", "", "127.0.0.1:1", 404, "not_found", ""},
      {"installation id with dot", "POST", "/mcp/installations/ab.c", "", "127.0.0.1:1", 404, "not_found", ""},
      {"installation id of 3", "POST", "/mcp/installations/abc", "", "127.0.0.1:1", 200, "", ""},
      {"installation id of 128", "POST", "/mcp/installations/" + id128, "", "127.0.0.1:1", 200, "", ""},
      {"installation id of 129", "POST", "/mcp/installations/" + id129, "", "127.0.0.1:1", 404, "not_found", ""},
      {"inspection installation", "POST", "/mcp/inspection/installations/x_y-z", "", "127.0.0.1:1", 200, "", ""},
      {"managed GET refused", "GET", "/mcp/inspection/computers", "", "127.0.0.1:1", 405, "method_not_allowed", "POST"},
      {"managed-state op", "POST", "/runtime/managed-state/watch", "", "127.0.0.1:1", 200, "", ""},
      {"managed-state unknown op", "POST", "/runtime/managed-state/delete", "", "127.0.0.1:1", 404, "not_found", ""},
      {"channel status slack", "PUT", "/runtime/agent-channels/slack/status", "", "127.0.0.1:1", 200, "", ""},
      {"channel status unknown kind", "PUT", "/runtime/agent-channels/irc/status", "", "127.0.0.1:1", 404, "not_found", ""},
      {"channel status POST", "POST", "/runtime/agent-channels/discord/status", "", "127.0.0.1:1", 405, "method_not_allowed", "PUT"},
      {"agent channels list", "GET", "/runtime/agent-channels", "", "127.0.0.1:1", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Req(c.method, c.path, c.remote);
    req.raw_query = c.query;
    // has_query follows the query text, so an empty but present query is not covered by this
    // table.
    req.has_query = !c.query.empty();
    Served s = Serve(std::move(req));
    EXPECT_EQ(s.res.status, c.status);
    EXPECT_EQ(CodeOf(s.body), c.code);
    EXPECT_EQ(s.res.headers.Get("Allow").value_or(""), c.allow);
    EXPECT_EQ(s.res.headers.Get("Cache-Control").value_or(""), "no-store");
  }
}

// Problem bodies list their keys in alphabetical order, take the title from the status and end
// with a newline.
TEST_F(ProxyTest, ProblemBodyForm) {
  Served s = Serve(Req("POST", "/nope"));
  EXPECT_EQ(s.res.headers.Get("Content-Type").value_or(""), "application/problem+json");
  EXPECT_EQ(s.body,
            "{\"code\":\"not_found\",\"detail\":\"The requested endpoint does not exist.\","
            "\"status\":404,\"title\":\"Not Found\","
            "\"type\":\"https://qor.app/problems/not_found\"}\n");
}

// The caller's own Authorization is replaced with the workload token. Cookie, Accept-Encoding, the
// gate's X-QOR-Sidecar-Token and unknown headers are dropped. The proxy adds User-Agent and
// Content-Length, and the names arrive in canonical case such as Mcp-Session-Id.
TEST_F(ProxyTest, ForwardsExactlyTheAllowedHeaders) {
  auto req = Req("POST", "/mcp/workspace");
  req.body = R"({"jsonrpc":"2.0"})";
  req.headers.Add("Authorization", "Bearer caller-own");
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "application/json, text/event-stream");
  req.headers.Add("Cookie", "a=b");
  req.headers.Add("Accept-Encoding", "gzip");
  req.headers.Add("X-QOR-Sidecar-Token", "gate");
  req.headers.Add("MCP-Session-Id", "s1");
  req.headers.Add("MCP-Protocol-Version", "2025-06-18");
  req.headers.Add("Last-Event-ID", "7");
  req.headers.Add("X-QOR-Actor-Context", "qor_actor_abc");
  req.headers.Add("X-Other", "1");
  Served s = Serve(std::move(req));
  ASSERT_EQ(s.res.status, 200);
  ASSERT_EQ(upstream_.request_count(), 1u);
  StandinRequest got = upstream_.requests().front();
  std::set<std::string> names;
  // Comparing as a set checks the exact names that reached the upstream, whatever their order.
  for (const auto& [n, v] : got.headers) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Authorization", "User-Agent", "Content-Type",
                                          "Accept", "Mcp-Protocol-Version", "Mcp-Session-Id",
                                          "Last-Event-Id", "X-Qor-Actor-Context",
                                          "Content-Length"}));
  EXPECT_EQ(got.Header("Authorization").value_or(""), std::string("Bearer ") + std::string(kToken));
  EXPECT_EQ(got.Header("User-Agent").value_or(""), "QOR-Skiffmate/1");
  EXPECT_EQ(got.target, "/mcp/workspace");
  EXPECT_EQ(got.body, R"({"jsonrpc":"2.0"})");
}

// On /mcp routes the actor context must start with qor_actor_, be at most 4096 bytes and contain
// only printable ASCII without spaces. A bad value is refused with 400 before any upstream call.
// Off /mcp the header is dropped without being checked.
TEST_F(ProxyTest, ActorContextRules) {
  struct Case {
    const char* name;
    std::string path;
    std::string value;
    int status;
    bool forwarded_header;
  };
  // qor_actor_ is 10 bytes, so this value is exactly 4096 bytes long.
  const std::string exact = "qor_actor_" + std::string(4096 - 10, 'x');
  const Case cases[] = {
      {"4096 bytes passes", "/mcp/workspace", exact, 200, true},
      {"4097 bytes refused", "/mcp/workspace", exact + "x", 400, false},
      {"space refused", "/mcp/dm", "qor_actor_a b", 400, false},
      {"non-ascii refused", "/mcp/dm", "qor_actor_\xc3\xa9", 400, false},
      {"wrong prefix refused", "/mcp/dm", "actor_x", 400, false},
      {"dropped unchecked off mcp", "/runtime/managed-state/watch", "bad value", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count taken before the call proves a refused request never reached the upstream.
    std::size_t before = upstream_.request_count();
    auto req = Req("POST", c.path);
    req.headers.Add("X-QOR-Actor-Context", c.value);
    Served s = Serve(std::move(req));
    EXPECT_EQ(s.res.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(CodeOf(s.body), "actor_context_invalid");
      EXPECT_EQ(upstream_.request_count(), before);
    } else {
      ASSERT_EQ(upstream_.request_count(), before + 1);
      EXPECT_EQ(upstream_.requests().back().Header("X-QOR-Actor-Context").has_value(),
                c.forwarded_header);
    }
  }
}

// The limit is inclusive: 16 bytes pass and 17 give 413. The body_too_large flag from the HTTP
// layer also gives 413, even with an empty body.
TEST_F(ProxyTest, BodyLimit) {
  auto server = Build(upstream_.base_url(), 16);
  auto ok = Req("POST", "/mcp/workspace");
  ok.body = std::string(16, 'a');
  EXPECT_EQ(Serve(std::move(ok), server.get()).res.status, 200);
  auto big = Req("POST", "/mcp/workspace");
  big.body = std::string(17, 'a');
  Served s = Serve(std::move(big), server.get());
  EXPECT_EQ(s.res.status, 413);
  EXPECT_EQ(CodeOf(s.body), "request_too_large");
  auto flagged = Req("POST", "/mcp/workspace");
  flagged.body_too_large = true;
  EXPECT_EQ(Serve(std::move(flagged), server.get()).res.status, 413);
}

// The redirect status passes through, but Location and Set-Cookie are stripped so the caller is
// not sent elsewhere and gets no cookie. Other reply headers pass through, while Cache-Control is
// replaced by a single no-store.
TEST_F(ProxyTest, RedirectAndReplyHeadersFiltered) {
  upstream_.SetHandler([](const StandinRequest&) {
    StandinReply r = StandinReply::Redirect(302, "https://elsewhere.example/");
    r.headers.push_back({"Set-Cookie", "s=1"});
    r.headers.push_back({"X-RateLimit-Remaining", "9"});
    r.headers.push_back({"Cache-Control", "public"});
    r.headers.push_back({"Content-Type", "text/plain"});
    return r;
  });
  Served s = Serve(Req("POST", "/mcp/workspace"));
  EXPECT_EQ(s.res.status, 302);
  EXPECT_FALSE(s.res.headers.Has("Location"));
  EXPECT_FALSE(s.res.headers.Has("Set-Cookie"));
  EXPECT_EQ(s.res.headers.Get("X-Ratelimit-Remaining").value_or(""), "9");
  EXPECT_EQ(s.res.headers.Values("Cache-Control"), std::vector<std::string_view>{"no-store"});
  EXPECT_EQ(s.res.headers.Get("Content-Type").value_or(""), "text/plain");
}

// The first piece ends in a prefix of the token, so the proxy must hold back that tail until the
// next piece settles whether the token is complete. The 40 p's and the space can never begin the
// token and should go out at once.
TEST_F(ProxyTest, TokenSplitAcrossReadsIsRedacted) {
  auto gate = upstream_.MakeGate();
  const std::string first = std::string(40, 'p').append(" qor_wl_secret-");
  upstream_.SetHandler([&](const StandinRequest&) {
    StandinReply r;
    r.headers.push_back({"Content-Type", "application/json"});
    r.pieces = {StandinPiece{first, {}, {}},
                StandinPiece{"token-value after", {}, gate}};
    return r;
  });
  auto req = Req("POST", "/mcp/workspace");
  qor::net::Response res = server_->ServeHTTP(req);
  ASSERT_TRUE(res.stream);
  CaptureWriter w(res);
  // The stream runs on its own thread because it blocks until the gate lets the second piece
  // through.
  std::thread t([&] { res.stream(w); });
  // The bytes that cannot start the token arrive before the rest is even sent.
  ASSERT_TRUE(w.WaitDelivered(20));
  // No 'q' yet means the held-back tail began exactly at the possible token start.
  EXPECT_EQ(w.body().find('q'), std::string::npos);
  gate.Open();
  t.join();
  EXPECT_EQ(w.body(), std::string(40, 'p') + " [REDACTED] after");
  EXPECT_EQ(w.body().find(kToken), std::string::npos);
}

// For event streams, where the Content-Type is matched without regard to case or parameters, a
// complete frame ending in a blank line is redacted and flushed at once, without waiting for more
// data.
TEST_F(ProxyTest, EventFrameDeliveredAtOnce) {
  auto gate = upstream_.MakeGate();
  const std::string frame = "event: message\ndata: {\"token\":\"qor_wl_secret-token-value\"}\n\n";
  upstream_.SetHandler([&](const StandinRequest&) {
    StandinReply r;
    r.headers.push_back({"Content-Type", "Text/Event-Stream; charset=utf-8"});
    r.pieces = {StandinPiece{frame, {}, {}}, StandinPiece{"data: 2\n\n", {}, gate}};
    return r;
  });
  auto req = Req("POST", "/mcp/workspace");
  qor::net::Response res = server_->ServeHTTP(req);
  CaptureWriter w(res);
  std::thread t([&] { res.stream(w); });
  const std::string redacted = "event: message\ndata: {\"token\":\"[REDACTED]\"}\n\n";
  ASSERT_TRUE(w.WaitDelivered(redacted.size()));
  EXPECT_EQ(w.body(), redacted);
  gate.Open();
  t.join();
  EXPECT_EQ(w.body(), redacted + "data: 2\n\n");
}

TEST_F(ProxyTest, ReplyWithoutTokenComesThroughByteForByte) {
  std::string body;
  // 131 is odd, so i*131 mod 256 runs through every byte value. The 70000-byte body, split at
  // 30000, is longer than kMaxTokenBytes and checks that bytes holding no token come back
  // unchanged.
  for (int i = 0; i < 70000; ++i) body.push_back(static_cast<char>((i * 131) % 256));
  upstream_.SetHandler([&](const StandinRequest&) {
    StandinReply r;
    r.headers.push_back({"Content-Type", "application/octet-stream"});
    r.pieces = {StandinPiece{body.substr(0, 30000), {}, {}}, StandinPiece{body.substr(30000), {}, {}}};
    return r;
  });
  Served s = Serve(Req("POST", "/mcp/files"));
  EXPECT_EQ(s.res.status, 200);
  EXPECT_EQ(s.body, body);
}

// Starting and stopping a server leaves a URL with nothing listening, so the connection fails and
// gives 502. A blank URL means no upstream is configured, which gives 503 with the same code.
TEST_F(ProxyTest, UnreachableUpstreamAndMissingToken) {
  StandinHttp dead;
  ASSERT_TRUE(dead.Start());
  std::string url = dead.base_url();
  dead.Stop();
  auto server = Build(url);
  Served s = Serve(Req("POST", "/mcp/workspace"), server.get());
  EXPECT_EQ(s.res.status, 502);
  EXPECT_EQ(CodeOf(s.body), "portlatch_unavailable");

  auto blank = Build("   ");
  Served none = Serve(Req("POST", "/mcp/workspace"), blank.get());
  EXPECT_EQ(none.res.status, 503);
  EXPECT_EQ(CodeOf(none.body), "portlatch_unavailable");

  // Once the token source fails, proxied calls and /readyz answer 503, but /healthz still reports
  // ok because it checks nothing outside the process.
  tokens_->Set("");
  Served no_token = Serve(Req("POST", "/mcp/workspace"));
  EXPECT_EQ(no_token.res.status, 503);
  EXPECT_EQ(CodeOf(no_token.body), "projected_token_unavailable");
  EXPECT_EQ(Serve(Req("GET", "/readyz")).res.status, 503);
  EXPECT_EQ(Serve(Req("GET", "/healthz")).body, "{\"status\":\"ok\"}\n");
}

// Readiness calls portlatch's /readyz without the workload token. An upstream 204 becomes 200
// ready, and an upstream 503 becomes a 503 problem.
TEST_F(ProxyTest, ReadinessProbesPortlatch) {
  upstream_.SetHandler([](const StandinRequest& r) {
    return StandinReply::Text(r.target == "/readyz" ? 204 : 500, "");
  });
  Served ok = Serve(Req("GET", "/readyz"));
  EXPECT_EQ(ok.res.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ready\"}\n");
  EXPECT_FALSE(upstream_.requests().back().Header("Authorization").has_value());
  upstream_.SetHandler([](const StandinRequest&) { return StandinReply::Text(503, "no"); });
  Served bad = Serve(Req("GET", "/readyz"));
  EXPECT_EQ(bad.res.status, 503);
  EXPECT_EQ(CodeOf(bad.body), "portlatch_unavailable");
}

// Both probe paths skip the gate. A token that differs only in its last byte, or that is one byte
// short, is refused with a plain unauthorized body and nosniff.
TEST(TokenGate, Table) {
  auto inner = [](qor::net::Request&) { return qor::net::Response::Text(200, "in"); };
  auto gate = TokenGate("abcdef", inner);
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> header;
    int status;
  };
  const Case cases[] = {
      {"health without token", "/healthz", std::nullopt, 200},
      {"ready without token", "/readyz", std::nullopt, 200},
      {"missing token", "/mcp/workspace", std::nullopt, 401},
      {"last character differs", "/mcp/workspace", "abcdeg", 401},
      {"shorter", "/mcp/workspace", "abcde", 401},
      {"right token", "/mcp/workspace", "abcdef", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::net::Request req;
    req.method = "POST";
    req.path = c.path;
    if (c.header) req.headers.Add("X-QOR-Sidecar-Token", *c.header);
    auto res = gate(req);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res.body, "unauthorized\n");
      EXPECT_EQ(res.headers.Get("X-Content-Type-Options").value_or(""), "nosniff");
    }
  }
}

// The file is read again on each call, so a rewrite takes effect at once. Surrounding whitespace
// is trimmed, so first\n yields first. Size is limited to 65536 bytes inclusive, and a path of
// only whitespace is refused before any read.
TEST(TokenFile, ReadEveryTimeAndLimits) {
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/skiffmate-token";
  auto write = [&](const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  };
  ProjectedFileTokenSource src(path);
  auto ctx = Ctx::Background();
  write("first\n");
  EXPECT_EQ(src.ReadToken(ctx).value(), "first");
  write("second");
  EXPECT_EQ(src.ReadToken(ctx).value(), "second");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string error;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "projected token is unavailable"},
      {"blank", std::string(" \n\t"), "projected token is empty"},
      {"too large", std::string(65537, 'a'), "projected token is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file before each case lets the missing case see no file and gives the others a
    // fresh one.
    std::remove(path.c_str());
    if (c.content) write(*c.content);
    auto got = src.ReadToken(ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  write(std::string(65536, 'a'));
  EXPECT_TRUE(src.ReadToken(ctx));
  EXPECT_EQ(ProjectedFileTokenSource(" ").ReadToken(ctx).error().Message(),
            "projected token file path is empty");
}

// A listen address needs a host and a port, and the host must be localhost in any case, [::1] or
// any 127.x.x.x address. Unbracketed IPv6 is malformed. Origins must be http or https with no
// credentials, path, query or fragment, and even an empty ? is refused. Surrounding whitespace and
// a single trailing slash are allowed.
TEST(Addresses, ListenAndOrigins) {
  struct Listen {
    const char* address;
    std::string error;  // empty: accepted
  };
  const Listen listens[] = {
      {"localhost:9000", ""},
      {"LocalHost:1", ""},
      {"[::1]:9000", ""},
      {"127.8.9.1:80", ""},
      {"0.0.0.0:8787", "sidecar must listen on loopback"},
      {"example.com:80", "sidecar must listen on loopback"},
      {"8787", "sidecar listen address must include a loopback host and port"},
      {"::1:80", "sidecar listen address must include a loopback host and port"},
  };
  for (const Listen& c : listens) {
    SCOPED_TRACE(c.address);
    auto st = ValidateLoopbackListenAddress(c.address);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
  struct Url {
    const char* value;
    std::string error;
  };
  // Only loopback hosts and service DNS names ending in .svc or .svc.cluster.local, with an
  // optional trailing dot, are accepted. Public names and private IPs are refused.
  const Url urls[] = {
      {"http://127.0.0.1:8080", ""},
      {" http://localhost:8080/ ", ""},
      {"https://portlatch.qor.svc", ""},
      {"http://portlatch.qor.svc.cluster.local.:80", ""},
      {"http://[::1]:9", ""},
      {"ftp://127.0.0.1", "invalid portlatch URL"},
      {"127.0.0.1:8080", "invalid portlatch URL"},
      {"http://", "invalid portlatch URL"},
      {"http://u:p@127.0.0.1", "portlatch URL must be an internal origin without credentials, path, query, or fragment"},
      {"http://127.0.0.1/x", "portlatch URL must be an internal origin without credentials, path, query, or fragment"},
      {"http://127.0.0.1?", "portlatch URL must be an internal origin without credentials, path, query, or fragment"},
      {"http://127.0.0.1#f", "portlatch URL must be an internal origin without credentials, path, query, or fragment"},
      {"http://example.com", "portlatch URL must use loopback or Kubernetes service DNS"},
      {"http://10.0.0.1:80", "portlatch URL must use loopback or Kubernetes service DNS"},
  };
  for (const Url& c : urls) {
    SCOPED_TRACE(c.value);
    // The label becomes the first word of each error text, as in invalid portlatch URL.
    auto got = ParseInternalServiceURL(c.value, "portlatch");
    EXPECT_EQ(got ? "" : got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace skiffmate
