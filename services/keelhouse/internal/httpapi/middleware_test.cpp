/*
 * Table-driven tests that run each middleware around a stub handler and check statuses, headers
 * and problem bodies. The cases cover request ids and security headers, exception recovery,
 * deadline exemptions and expiry, origin matching and preflight, and the CSRF decision order. Each
 * test builds its handler once and reuses it across cases, so state such as the call counter or
 * captured flags carries over from one request to the next.
 */
#include "services/keelhouse/internal/httpapi/middleware.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "services/keelhouse/internal/httpapi/problem.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;

// Builds a bare request with an empty header set and a default context, so each case adds only the
// headers it tests.
qor::net::Request Req(std::string method, std::string path) {
  qor::net::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// A terminal handler that always answers 200 "ok". A status other than 200 therefore shows that
// the middleware answered by itself.
qor::net::Handler Ok() {
  return [](qor::net::Request&) { return qor::net::Response::Text(200, "ok"); };
}

// Collects logged lines in memory. The sink captures this, so the Lines object must outlive every
// logger it creates.
struct Lines {
  std::vector<std::string> lines;
  qor::log::Logger Logger() {
    qor::log::LoggerOptions o;
    o.sink = [this](std::string_view line) { lines.emplace_back(line); };
    return qor::log::Logger(o);
  }
};

TEST(RequestContext, RequestIDs) {
  struct Case {
    const char* name;
    std::optional<std::string> sent;
    // A generated id is checked by its shape rather than its value, because it is random.
    std::optional<std::string> kept;  // nullopt: a generated id
  };
  const Case kCases[] = {
      {"none", std::nullopt, std::nullopt},
      {"7 bytes", "abcdefg", std::nullopt},
      {"8 bytes", "abcdefgh", "abcdefgh"},
      {"128 bytes", std::string(128, 'x'), std::string(128, 'x')},
      {"129 bytes", std::string(129, 'x'), std::nullopt},
      {"trimmed", "  abcdefgh \t", "abcdefgh"},
  };
  Lines log;
  std::string seen;
  // The handler records the id it sees in its context, so the test can compare it with the
  // X-Request-ID echoed in the response header.
  auto h = RequestContext(log.Logger())([&](qor::net::Request& r) {
    seen = RequestID(r.ctx);
    return qor::net::Response::Text(200, "ok");
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto req = Req("GET", "/x");
    if (c.sent) req.headers.Set("X-Request-ID", *c.sent);
    auto res = h(req);
    const std::string id(res.headers.Get("X-Request-ID").value_or(""));
    EXPECT_EQ(id, seen);
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
    } else {
      EXPECT_TRUE(id.starts_with("req_")) << id;
      // "req_" plus 22 characters, the length the test expects from a 16-byte random token.
      EXPECT_EQ(id.size(), 4u + 22u);
    }
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(res.headers.Get("Referrer-Policy").value_or(""), "no-referrer");
    EXPECT_EQ(res.headers.Get("Permissions-Policy").value_or(""),
              "camera=(), microphone=(), geolocation=()");
  }
}

// Checks that an exception gives a 500 whose body carries the problem type and request id, that
// exactly one error line is logged, and that the same wrapped handler serves a later request.
TEST(RequestContext, ThrownExceptionIs500AndNextRequestIsServed) {
  Lines log;
  int calls = 0;
  auto h = RequestContext(log.Logger())([&](qor::net::Request&) -> qor::net::Response {
    // Only the first call throws. The second request then shows that nothing stays broken after
    // the catch.
    if (++calls == 1) throw std::runtime_error("kaboom");
    return qor::net::Response::Text(200, "ok");
  });
  auto req = Req("GET", "/x");
  auto res = h(req);
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("problems/internal"), std::string::npos);
  EXPECT_NE(res.body.find("requestId"), std::string::npos);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("\"msg\":\"HTTP handler panic\""), std::string::npos);
  EXPECT_NE(log.lines[0].find("\"panic\":\"kaboom\""), std::string::npos);
  EXPECT_NE(log.lines[0].find("\"stack\""), std::string::npos);
  auto again = Req("GET", "/x");
  EXPECT_EQ(h(again).status, 200);
}

TEST(RequestDeadline, Exemptions) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    bool deadline;
  };
  // Cases next to each exemption differ by one detail (trailing slash, method, last segment,
  // doubled slash, misspelt segment) and must still get a deadline.
  const Case kCases[] = {
      {"plain", "GET", "/api/v1/session", true},
      {"agent ws", "GET", "/api/v1/workspaces/W/agents/A/proxy/ws", false},
      {"realtime ws", "GET", "/api/v1/realtime/ws", false},
      {"computer host ws", "GET", "/v1/computers/host/ws", false},
      {"proxy api", "PATCH", "/api/v1/workspaces/W/agents/A/proxy/api/x", false},
      {"runs", "POST", "/api/v1/workspaces/W/agents/A/runs", false},
      {"retry", "POST", "/api/v1/workspaces/W/agents/A/runs/R/retry", false},
      {"workflow run", "POST", "/api/v1/workspaces/W/agents/A/workflows/F/run", false},
      {"runs trailing slash", "POST", "/api/v1/workspaces/W/agents/A/runs/", true},
      {"runs GET", "GET", "/api/v1/workspaces/W/agents/A/runs", true},
      {"stop", "POST", "/api/v1/workspaces/W/agents/A/runs/R/stop", true},
      {"doubled slash", "POST", "/api/v1/workspaces/W//agents/A/runs", true},
      {"not agents", "POST", "/api/v1/workspaces/W/agentz/A/runs", true},
  };
  bool has_deadline = false;
  auto h = RequestDeadline(30s)([&](qor::net::Request& r) {
    has_deadline = r.ctx.Deadline().has_value();
    return qor::net::Response::Text(200, "");
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto req = Req(c.method, c.path);
    h(req);
    EXPECT_EQ(has_deadline, c.deadline);
  }
  // A zero timeout disables the deadline for a path that would otherwise get one.
  auto none = RequestDeadline(0s)([&](qor::net::Request& r) {
    has_deadline = r.ctx.Deadline().has_value();
    return qor::net::Response::Text(200, "");
  });
  auto req = Req("GET", "/api/v1/session");
  none(req);
  EXPECT_FALSE(has_deadline);
}

TEST(RequestDeadline, HandlerPastItsDeadlineAnswers504) {
  auto h = RequestDeadline(20ms)([](qor::net::Request& r) {
    // Yields until the context reports done. The 5-second give-up makes a missing deadline fail
    // the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!r.ctx.Done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // The context's own error is run through WriteDomainError, which classifies an expired request
    // as 504 "timeout".
    return WriteDomainError(r, r.ctx.Err().value_or(qor::Error()));
  });
  auto req = Req("GET", "/api/v1/session");
  auto res = h(req);
  EXPECT_EQ(res.status, 504);
  EXPECT_NE(res.body.find("problems/timeout"), std::string::npos);
}

TEST(Cors, Cases) {
  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> origin;
    int status;
    const char* allow_origin;  // "" when absent
  };
  // Origins are configured once without and once with a trailing slash. This checks that
  // normalisation applies to both the configured list and the request header.
  const Case kCases[] = {
      {"no origin", "GET", std::nullopt, 200, ""},
      {"allowed", "GET", "https://app.example", 200, "https://app.example"},
      {"allowed with slash", "GET", "https://app.example/", 200, "https://app.example"},
      {"configured with slash", "GET", "http://localhost:5173", 200, "http://localhost:5173"},
      {"other case", "GET", "https://APP.example", 403, ""},
      {"two slashes", "GET", "https://app.example//", 403, ""},
      {"disallowed", "GET", "https://evil.example", 403, ""},
      {"preflight without origin", "OPTIONS", std::nullopt, 204, ""},
      {"preflight allowed", "OPTIONS", "https://app.example", 204, "https://app.example"},
      {"preflight disallowed", "OPTIONS", "https://evil.example", 403, ""},
  };
  auto h = Cors({"https://app.example", "http://localhost:5173/"})(Ok());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto req = Req(c.method, "/health/live");
    if (c.origin) req.headers.Set("Origin", *c.origin);
    auto res = h(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin").value_or(""), c.allow_origin);
    if (c.status == 403) {
      EXPECT_NE(res.body.find("origin-not-allowed"), std::string::npos);
    }
    if (c.status == 204) {
      EXPECT_EQ(res.headers.Get("Access-Control-Max-Age").value_or(""), "600");
      EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods").value_or(""),
                "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers").value_or(""),
                "Authorization,Content-Type,X-CSRF-Token,X-Request-ID,Idempotency-Key,If-Match");
      EXPECT_TRUE(res.body.empty());
    }
    // The CORS response headers come as a set: a case that expects an allow-origin value also
    // expects Vary, credentials and exposed headers.
    if (*c.allow_origin != '\0') {
      EXPECT_EQ(res.headers.Get("Vary").value_or(""), "Origin");
      EXPECT_EQ(res.headers.Get("Access-Control-Allow-Credentials").value_or(""), "true");
      EXPECT_EQ(res.headers.Get("Access-Control-Expose-Headers").value_or(""),
                "X-Request-ID,X-CSRF-Token,X-QOR-Revocation");
    }
  }
}

TEST(Csrf, Cases) {
  const std::string token(20, 't');
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* detail;  // null: passes
  };
  // The cases follow the middleware's order of checks: safe method, no cookies, device token,
  // origin, then token. Each expected detail shows which step refused the request.
  const Case kCases[] = {
      {"GET with cookie", "GET", {{"Cookie", "ory_kratos_session=s"}}, nullptr},
      {"POST without cookies", "POST", {}, nullptr},
      {"POST blank cookie header", "POST", {{"Cookie", "  "}}, nullptr},
      {"device token with cookies",
       "POST",
       {{"Authorization", "Bearer qor_at_x"}, {"Cookie", "ory_kratos_session=s"}},
       nullptr},
      {"device token not trimmed",
       "POST",
       {{"Authorization", " Bearer qor_at_x"}, {"Cookie", "a=b"}},
       "The request origin is invalid."},
      {"unrelated cookie, no origin",
       "POST",
       {{"Cookie", "theme=dark"}},
       "The request origin is invalid."},
      {"disallowed origin",
       "POST",
       {{"Cookie", "a=b"}, {"Origin", "https://evil.example"}},
       "The request origin is invalid."},
      {"no csrf cookie",
       "POST",
       {{"Cookie", "a=b"}, {"Origin", "https://app.example"}},
       "A valid CSRF token is required."},
      {"19-byte token",
       "DELETE",
       {{"Cookie", "qor_csrf=" + token.substr(1)},
        {"Origin", "https://app.example"},
        {"X-CSRF-Token", token.substr(1)}},
       "A valid CSRF token is required."},
      {"different token",
       "PATCH",
       {{"Cookie", "qor_csrf=" + token},
        {"Origin", "https://app.example"},
        {"X-CSRF-Token", std::string(20, 'u')}},
       "A valid CSRF token is required."},
      {"matching token",
       "PUT",
       {{"Cookie", "x=1; qor_csrf=" + token},
        {"Origin", "https://app.example/"},
        {"X-CSRF-Token", token}},
       nullptr},
  };
  auto h = Csrf({"https://app.example"})(Ok());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto req = Req(c.method, "/api/v1/workspaces");
    // Add rather than Set, so a case could carry repeated header names.
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    auto res = h(req);
    if (c.detail == nullptr) {
      EXPECT_EQ(res.status, 200);
      continue;
    }
    EXPECT_EQ(res.status, 403);
    EXPECT_NE(res.body.find("\"https://qor.app/problems/csrf\""), std::string::npos);
    EXPECT_NE(res.body.find(c.detail), std::string::npos) << res.body;
  }
}

}  // namespace
}  // namespace keelhouse::httpapi
