/*
 * Tests Mux end to end through a running Server over raw loopback sockets, and directly by calling
 * Serve, BodyLimitFor and NeverBlocks on hand-built requests. The server fixture wires
 * mux_.BodyLimitFor into ServerOptions::body_limit_for, so per-route limits decide 413 answers.
 * The direct tests cover NotFound chaining, the never-blocks rule, the route memo surviving
 * request rewrites, and failed registrations leaving nothing behind.
 */
#include "libs/net/mux.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "libs/net/server.hpp"

namespace qor::net {
namespace {

// Sends one request on a fresh loopback connection and returns the raw answer, read until
// the server closes (the request asks it to).
std::string RoundTrip(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A 5-second receive timeout makes a silent server end the read loop instead of hanging the
  // test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // Reading starts only after a full send; on any failure whatever was read so far, often nothing,
  // is returned and then fails the caller's status check.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;

  std::optional<std::string> Header(const std::string& name) const {
    // Searching for CRLF plus the name skips the status line; the name matches case-sensitively,
    // with exactly one space after the colon.
    auto pos = head.find("\r\n" + name + ": ");
    if (pos == std::string::npos) return std::nullopt;
    // Skips the CRLF, the colon and the space, 4 bytes besides the name itself.
    pos += name.size() + 4;
    return head.substr(pos, head.find("\r\n", pos) - pos);
  }
};

Answer Parse(const std::string& raw) {
  Answer a;
  auto end = raw.find("\r\n\r\n");
  // Fewer than 12 bytes or no blank line leaves status 0, which no case expects.
  if (raw.size() < 12 || end == std::string::npos) return a;
  // The status code sits at offset 9, right after "HTTP/1.1 ".
  a.status = std::stoi(raw.substr(9, 3));
  // The head keeps the last header's CRLF, so Header can find where that value ends.
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

// A request as the server builds it from an origin-form target on host "h".
Request OriginRequest(const char* method, const char* path) {
  Request req;
  req.method = method;
  req.path = path;
  // No query, so has_query and raw_query keep their defaults.
  req.target = path;
  req.host = "h";
  return req;
}

Handler Named(std::string name) {
  // The answer echoes the handler name, req.pattern and each path value, so a case can see which
  // route ran and what Mux set on the request.
  return [name](Request& req) {
    std::string text = name + " pattern=" + req.pattern;
    for (const auto& [k, v] : req.path_values) text += " " + k + "=" + v;
    return Response::Text(200, text);
  };
}

class MuxServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // This GET route, which also answers HEAD, and the POST route below share /items/{id}, so a
    // PUT there gets 405 listing all three methods.
    ASSERT_TRUE(mux_.Handle("GET /items/{id}", Named("item")).has_value());
    ASSERT_TRUE(mux_.Handle("POST /items/{id}", Named("post-item")).has_value());
    ASSERT_TRUE(mux_.Handle("/files/{rest...}", Named("files")).has_value());
    ASSERT_TRUE(mux_.Handle("/tree/", Named("tree")).has_value());
    // A 4-byte limit for POST /small, against the 1000-byte fallback every other route uses.
    BodyLimit small;
    small.max_bytes = 4;
    ASSERT_TRUE(mux_.Handle("POST /small", Named("small"), small).has_value());
    ServerOptions o;
    o.worker_threads = 2;
    o.body_limit.max_bytes = 1000;
    // The fallback is copied into the lambda; the server calls it with each request to get the
    // limit that applies.
    o.body_limit_for = [this, fallback = o.body_limit](const Request& req) {
      return mux_.BodyLimitFor(req, fallback);
    };
    auto s = Server::Listen(o, mux_.AsHandler());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    server_->Start();
  }

  Answer Do(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return Parse(RoundTrip(server_->port(), req + "\r\n" + body));
  }

  // Declared before server_, so it is destroyed after the server whose handler points at it.
  Mux mux_;
  std::unique_ptr<Server> server_;
};

TEST_F(MuxServer, Answers) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;
    std::vector<std::pair<const char*, const char*>> headers;
  };
  // A 301 body is the escaped Location inside a link, and an unclean path is redirected to its
  // cleaned form instead of being served.
  const Case kCases[] = {
      {"match sets pattern and values",
       "GET",
       "/items/42",
       200,
       "item pattern=GET /items/{id} id=42",
       {}},
      {"values are decoded", "GET", "/items/a%2Fb", 200, "item pattern=GET /items/{id} id=a/b", {}},
      {"method picks the route",
       "POST",
       "/items/7",
       200,
       "post-item pattern=POST /items/{id} id=7",
       {}},
      {"rest wildcard",
       "DELETE",
       "/files/a/b/c",
       200,
       "files pattern=/files/{rest...} rest=a/b/c",
       {}},
      {"no match",
       "GET",
       "/nothing",
       404,
       "404 page not found\n",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}},
      {"wrong method",
       "PUT",
       "/items/1",
       405,
       "Method Not Allowed\n",
       {{"Allow", "GET, HEAD, POST"}, {"Content-Type", "text/plain; charset=utf-8"}}},
      {"subtree root gains its slash",
       "GET",
       "/tree?x=1",
       301,
       "<a href=\"/tree/?x=1\">Moved Permanently</a>.\n\n",
       {{"Location", "/tree/?x=1"}, {"Content-Type", "text/html; charset=utf-8"}}},
      {"unclean path",
       "GET",
       "/items/../items/3",
       301,
       "<a href=\"/items/3\">Moved Permanently</a>.\n\n",
       {{"Location", "/items/3"}}},
      {"redirect of a POST has no body", "POST", "/tree", 301, "", {{"Location", "/tree/"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = Do(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_EQ(a.body, c.body);
    // Header returns nullopt for a missing header, which compares unequal to any expected value.
    for (const auto& [k, v] : c.headers) EXPECT_EQ(a.Header(k), v) << k;
  }
}

TEST_F(MuxServer, HeadOnGetRouteHasNoBody) {
  Answer a = Do("HEAD", "/items/9");
  EXPECT_EQ(a.status, 200);
  // HEAD reports the Content-Length the GET body would have while sending no body.
  EXPECT_EQ(a.Header("Content-Length"),
            std::to_string(std::string("item pattern=GET /items/{id} id=9").size()));
  EXPECT_EQ(a.body, "");
}

TEST_F(MuxServer, RouteBodyLimit) {
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    int status;
  };
  // Both limits are inclusive: exactly 4 and exactly 1000 bytes pass, and one more byte gets 413.
  const Case kCases[] = {
      {"route limit met", "/small", "1234", 200},
      {"route limit passed", "/small", "12345", 413},
      {"other routes use the fallback", "/items/1", std::string(1000, 'x'), 200},
      {"fallback passed", "/items/1", std::string(1001, 'x'), 413},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Do("POST", c.target, c.body).status, c.status);
  }
}

TEST(Mux, NotFoundHandlerServesWhatNoPatternMatches) {
  Mux inner;
  ASSERT_TRUE(inner.Handle("GET /api/x", Named("x")).has_value());
  Mux outer;
  ASSERT_TRUE(outer.Handle("GET /login", Named("login")).has_value());
  // The outer mux's NotFound handler is the inner mux itself, so unmatched requests get a second
  // routing pass.
  outer.SetNotFound(inner.AsHandler());
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case kCases[] = {
      {"outer route", "GET", "/login", 200, "login pattern=GET /login"},
      {"falls through", "GET", "/api/x", 200, "x pattern=GET /api/x"},
      {"inner 404", "GET", "/else", 404, "404 page not found\n"},
      // A method mismatch is the outer mux's own answer, not a fall-through.
      {"outer 405", "POST", "/login", 405, "Method Not Allowed\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Serve is called directly; no server and no body limit are involved.
    Request req = OriginRequest(c.method, c.path);
    Response r = outer.Serve(req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Mux, NeverBlocksFollowsTheRoute) {
  Mux plain;
  ASSERT_TRUE(plain.Handle("GET /quick", Named("quick"), RouteOptions{.body_limit = {}, .never_blocks = true})
                  .has_value());
  ASSERT_TRUE(plain.Handle("GET /db", Named("db")).has_value());
  // Flags the same route as plain; chained differs only by having a NotFound handler.
  Mux chained;
  ASSERT_TRUE(chained.Handle("GET /quick", Named("quick"), RouteOptions{.body_limit = {}, .never_blocks = true})
                  .has_value());
  chained.SetNotFound(Named("next"));
  struct Case {
    const char* name;
    const Mux* mux;
    const char* method;
    const char* path;
    bool never_blocks;
  };
  // The 404, 405 and redirect cases expect true because the mux answers them itself; only a
  // NotFound handler turns an unmatched path into false.
  const Case kCases[] = {
      {"flagged route", &plain, "GET", "/quick", true},
      {"HEAD of a flagged GET route", &plain, "HEAD", "/quick", true},
      {"route without the flag", &plain, "GET", "/db", false},
      {"the mux's own 404", &plain, "GET", "/none", true},
      {"the mux's own 405", &plain, "POST", "/db", true},
      {"the mux's own redirect", &plain, "GET", "/a/../quick", true},
      {"a NotFound handler may block", &chained, "GET", "/none", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Request req = OriginRequest(c.method, c.path);
    EXPECT_EQ(c.mux->NeverBlocks(req), c.never_blocks);
  }
}

// BodyLimitFor and NeverBlocks remember the route for Serve; whatever happens to the request
// in between (a middleware rewriting it, the next request in the same object), Serve answers
// what a fresh request would get.
TEST(Mux, RememberedRoutesFollowTheRequest) {
  Mux inner;
  ASSERT_TRUE(inner.Handle("GET /api/items/{id}", Named("inner-item")).has_value());
  ASSERT_TRUE(inner.Handle("GET /api/long/{rest...}", Named("long")).has_value());
  Mux outer;
  // Requests under /api/ go through this subtree route into inner, so both muxes can leave an
  // entry in the same memo.
  ASSERT_TRUE(outer.Handle("/api/", inner.AsHandler()).has_value());
  ASSERT_TRUE(outer.Handle("GET /items/{id}", Named("item")).has_value());
  ASSERT_TRUE(outer.Handle("PUT /items/{id}", Named("put-item")).has_value());
  // A host-specific pattern, so changing only req.host must change the route.
  ASSERT_TRUE(outer.Handle("GET a.test/items/{id}", Named("a-item")).has_value());
  // A 300-character path for the case the table names as longer than what is remembered: routing
  // must still work when nothing can be memoized.
  const std::string long_path = "/api/long/" + std::string(300, 'x');
  const std::string long_body =
      "long pattern=GET /api/long/{rest...} rest=" + std::string(300, 'x');
  struct Side {
    const char* method;
    const char* host;
    std::string path;
  };
  struct Case {
    const char* name;
    Side first;  // what the route was chosen for
    Side then;   // what Serve sees
    std::string body;
  };
  const Case kCases[] = {
      {"unchanged", {"GET", "h", "/items/1"}, {"GET", "h", "/items/1"},
       "item pattern=GET /items/{id} id=1"},
      {"path rewritten", {"GET", "h", "/items/1"}, {"GET", "h", "/items/2"},
       "item pattern=GET /items/{id} id=2"},
      {"method rewritten", {"GET", "h", "/items/1"}, {"PUT", "h", "/items/1"},
       "put-item pattern=PUT /items/{id} id=1"},
      {"host changed", {"GET", "h", "/items/1"}, {"GET", "a.test", "/items/1"},
       "a-item pattern=GET a.test/items/{id} id=1"},
      {"now unrouted", {"GET", "h", "/items/1"}, {"GET", "h", "/none"}, "404 page not found\n"},
      {"now unclean", {"GET", "h", "/items/1"}, {"GET", "h", "/items/../items/1"},
       "<a href=\"/items/1\">Moved Permanently</a>.\n\n"},
      {"through two muxes", {"GET", "h", "/api/items/7"}, {"GET", "h", "/api/items/7"},
       "inner-item pattern=GET /api/items/{id} id=7"},
      {"inner path rewritten", {"GET", "h", "/api/items/7"}, {"GET", "h", "/api/items/8"},
       "inner-item pattern=GET /api/items/{id} id=8"},
      {"longer than what is remembered", {"GET", "h", long_path}, {"GET", "h", long_path},
       long_body},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Request req = OriginRequest(c.first.method, c.first.path.c_str());
    req.host = c.first.host;
    // Priming: each mux routes the original request and may remember its route; inner finds
    // nothing outside /api and leaves no entry.
    inner.BodyLimitFor(req, BodyLimit{});
    outer.BodyLimitFor(req, BodyLimit{});
    outer.NeverBlocks(req);
    inner.NeverBlocks(req);
    // The request is rewritten after the memo is filled, as a middleware might, and must not get a
    // stale route or stale path values.
    req.method = c.then.method;
    req.host = c.then.host;
    req.path = c.then.path;
    EXPECT_EQ(outer.Serve(req).body, c.body);
    // Served again, or fresh: the same answer.
    EXPECT_EQ(outer.Serve(req).body, c.body);
    // A fresh request carries no memo, so its answer is the baseline the other two must equal.
    Request fresh = OriginRequest(c.then.method, c.then.path.c_str());
    fresh.host = c.then.host;
    EXPECT_EQ(outer.Serve(fresh).body, c.body);
  }
}

TEST(Mux, RegistrationErrors) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("GET /a/{id}", Named("a")).has_value());
  struct Case {
    const char* name;
    const char* pattern;
    bool with_handler;
    ErrorKind kind;
  };
  // Overlap follows what patterns match, not what their wildcards are called: {id} and {name} in
  // the same place conflict.
  const Case kCases[] = {
      {"overlap", "GET /a/{name}", true, ErrorKind::kConflict},
      {"malformed", "GET a", true, ErrorKind::kInvalidArgument},
      {"no handler", "GET /b", false, ErrorKind::kInvalidArgument},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = mux.Handle(c.pattern, c.with_handler ? Named("x") : Handler());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), c.kind) << st.error().Message();
  }
  // Failed registrations left nothing behind: ids still line up with handlers.
  ASSERT_TRUE(mux.Handle("GET /b", Named("b")).has_value());
  // Had a failed Handle left a router entry or a routes_ slot behind, /b would resolve to the
  // wrong handler here.
  Request req;
  req.method = "GET";
  req.path = "/b";
  req.host = "h";
  EXPECT_EQ(mux.Serve(req).body, "b pattern=GET /b");
}

}  // namespace
}  // namespace qor::net
