// The API's handler chain over HTTP (libs/net on a loopback port) against a real PostgreSQL.
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"
#include "services/keelhouse/internal/httpapi/testdata/ws_echo_upstream.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;
using namespace apitest;

// Asserts the headers that the tests expect on every reply, whatever its status or route. The
// request id only has to be non-empty. The other three must match exactly, so a changed policy
// string fails every test that calls this.
void ExpectSecurityHeaders(const Reply& r) {
  EXPECT_FALSE(r.Header("X-Request-ID").empty());
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.Header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
}

// Covers liveness and readiness with the headers added to success, 405 and 404 replies. A request
// that carries no X-Request-ID gets a generated one starting with "req_", unlike the echoed client
// id in the CSRF test.
TEST_F(ApiTest, HealthRoutes) {
  Reply live = Do("GET", "/health/live");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "{\"status\":\"ok\"}\n");
  ExpectSecurityHeaders(live);
  EXPECT_TRUE(live.Header("X-Request-ID").starts_with("req_"));

  // A POST on the liveness route is answered 405, and the Allow header names only GET and HEAD.
  // The reply still carries the security headers, so they are added even when the method is
  // refused.
  Reply post = Do("POST", "/health/live");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  ExpectSecurityHeaders(post);

  // HEAD is admitted on the same route with status 200, but the body must come back empty.
  Reply head = Do("HEAD", "/health/live");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  Reply ready = Do("GET", "/health/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");

  // An unrouted path outside /api/v1 is a plain 404 that still carries the security headers.
  Reply missing = Do("GET", "/nothing/here");
  EXPECT_EQ(missing.status, 404);
  ExpectSecurityHeaders(missing);
}

// A database that accepts connections and never answers: the readiness check gives up after
// its 3 s deadline, and liveness does not care.
TEST_F(ApiTest, ReadyWithStoppedDatabaseIsNotReadyWithinItsDeadline) {
  // A raw listening socket that is never accepted from. A client's TCP connect still completes
  // through the listen backlog, but no PostgreSQL bytes ever come back on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero-initialised, so sin_port is 0 and bind lets the kernel choose a free loopback port.
  // getsockname reads that port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The pool URL targets the silent port. ntohs turns the port from network order back into a
  // number for std::to_string.
  auto config = qor::pg::ParsePoolURL(
      "postgres://qor@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/qor");
  ASSERT_TRUE(config);
  auto dead_pool = qor::pg::Pool::Create(*config);
  ASSERT_TRUE(dead_pool);
  // The store and Server are built around this dead pool instead of the fixture's database. Only
  // this separate listener sees the unresponsive backend, and the fixture's own server keeps
  // working. Only error-level records are logged.
  store::Postgres dead_db(**dead_pool);
  PostgresStore dead_store(dead_db);
  Server server(dead_store, *authenticator_,
                qor::log::Logger({.min_level = qor::log::Level::kError}), Config{}, &clock_);
  std::unique_ptr<qor::net::Server> listener;
  // Listen fills listener with a server for this Server. The trailing listener.get() argument in
  // the calls below directs those requests to it instead of the fixture's listener.
  Listen(server, listener);

  // The elapsed time is measured around the single readiness request, so it covers the full wait
  // for the database check.
  const auto start = std::chrono::steady_clock::now();
  Reply ready = Do("GET", "/health/ready", "", {}, listener.get());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.Slug(), "not-ready");
  EXPECT_EQ(ready.Str("detail"), "The database is unavailable.");
  // The 2900 ms floor shows the check waited out its deadline (with 100 ms of slack) instead of
  // failing at once. The 6 s ceiling shows it did not keep waiting after the deadline.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(Do("GET", "/health/live", "", {}, listener.get()).status, 200);
  (void)listener->Shutdown(5s);
  ::close(fd);
}

TEST_F(ApiTest, OriginCsrfAndAuthentication) {
  // The session cookie alone, with no Origin or X-CSRF-Token, is refused 403 "csrf". The request
  // without a cookie below gets 401 instead, so the CSRF check applies only to cookie-bearing
  // requests and runs before authentication.
  Reply csrf = Do("POST", "/api/v1/workspaces", "{}", {{"Cookie", "ory_kratos_session=abc"}});
  EXPECT_EQ(csrf.status, 403);
  EXPECT_EQ(csrf.Slug(), "csrf");
  EXPECT_EQ(csrf.Str("detail"), "The request origin is invalid.");

  // With no cookie there is nothing to check for CSRF, so authentication refuses the request. The
  // client-chosen id "abcdefgh" is echoed in both the problem body and the header. The instance
  // member carries the request path.
  Reply anon = Do("POST", "/api/v1/workspaces", "{}", {{"X-Request-ID", "abcdefgh"}});
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.Slug(), "unauthenticated");
  EXPECT_EQ(anon.Str("requestId"), "abcdefgh");
  EXPECT_EQ(anon.Header("X-Request-ID"), "abcdefgh");
  EXPECT_EQ(anon.Str("instance"), "/api/v1/workspaces");
  EXPECT_EQ(anon.Header("Content-Type"), "application/problem+json");

  // A foreign Origin is refused even on a public health route. The origin check therefore runs
  // ahead of routing for every path, not only for the API.
  Reply origin = Do("GET", "/health/live", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(origin.Slug(), "origin-not-allowed");
  ExpectSecurityHeaders(origin);

  // A preflight from the allowed origin answers 204 with credentials allowed. The result may be
  // cached for 600 seconds, and the method list is the fixed set asserted below.
  Reply preflight = Do("OPTIONS", "/api/v1/workspaces", "", {{"Origin", kOrigin}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(preflight.Header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  ExpectSecurityHeaders(preflight);

  // The bare API prefix answers a permanent redirect to its trailing-slash form instead of a 404.
  Reply redirect = Do("GET", "/api/v1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/api/v1/");

  // An unknown API path answers 401 to an anonymous caller, not 404. An unauthenticated client
  // cannot tell an unknown route from a protected one.
  EXPECT_EQ(Do("GET", "/api/v1/no/such/route").status, 401);
  // Without a collaboration service the realtime socket is no root route: it is protected.
  EXPECT_EQ(Do("GET", "/api/v1/realtime/ws").status, 401);
  // The device token exchange is a root route: no CSRF check whatever cookies it carries.
  Reply exchange = Do("POST", "/api/v1/devices/token", "{\"grantType\":\"x\"}",
                      {{"Cookie", "ory_kratos_session=abc"}});
  // The exchange carried a session cookie but no CSRF pair, yet the answer is 401
  // "unauthenticated", not 403 "csrf". The refusal comes from the exchange itself, after the CSRF
  // step was skipped.
  EXPECT_EQ(exchange.status, 401);
  EXPECT_EQ(exchange.Slug(), "unauthenticated");
  // Once authenticated, the same unknown path reaches the router's plain-text 404, not a
  // problem+json body.
  Reply unknown = Do("GET", "/api/v1/no/such/route", "", As("ann"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  // Without an administration service the admin routes would not exist; with it they do.
  EXPECT_EQ(Do("GET", "/api/v1/admin/overview", "", As("ann")).status, 403);

  // A browser request with its session cookie passes with the CSRF pair.
  Fields browser = As("ann");
  // Double-submit pair: the same 24-byte value goes into the qor_csrf cookie and the X-CSRF-Token
  // header, together with the allowed Origin. Reaching the workspace handler's own
  // "server-managed-workspaces" refusal proves that every earlier check passed.
  const std::string token(24, 'c');
  browser.push_back({"Cookie", "ory_kratos_session=abc; qor_csrf=" + token});
  browser.push_back({"Origin", kOrigin});
  browser.push_back({"X-CSRF-Token", token});
  EXPECT_EQ(Do("POST", "/api/v1/workspaces", "{}", browser).Slug(), "server-managed-workspaces");
}

TEST_F(ApiTest, SessionIssuesCsrfCookieOnce) {
  // The first session call carries no CSRF cookie. The server mints a token and returns it twice:
  // as a cookie and as the X-CSRF-Token header.
  Reply first = Do("GET", "/api/v1/session", "", As("id-admin"));
  ASSERT_EQ(first.status, 200);
  const std::string cookie = first.Header("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("qor_csrf=csrf_")) << cookie;
  EXPECT_NE(cookie.find("; Path=/; Max-Age=86400; Secure; SameSite=Lax"), std::string::npos);
  // The cookie is deliberately readable by page script (no HttpOnly). A browser client has to copy
  // the value into the X-CSRF-Token header for the double-submit check.
  EXPECT_EQ(cookie.find("HttpOnly"), std::string::npos);
  const std::string token = first.Header("X-CSRF-Token");
  // Worked sizes: the token is 37 bytes, the "csrf_" prefix plus 32 more. "qor_csrf=" is 9 bytes,
  // so substr(9, 37) is exactly the cookie's value, which must equal the header token.
  EXPECT_EQ(token.size(), 37u);
  EXPECT_EQ(cookie.substr(9, 37), token);
  auto body = first.Json();
  // The administrative identity is reported with platformAdmin true, and the cookie session's
  // authMethod is "kratos".
  ASSERT_NE(body.Find("platformAdmin"), nullptr);
  EXPECT_TRUE(body.Find("platformAdmin")->bool_value());
  EXPECT_EQ(body.Find("user")->Find("authMethod")->string_value(), "kratos");

  // A second identity presents the token minted above. No new Set-Cookie is issued and the header
  // echoes the presented value unchanged. The body reports this caller as not a platform admin.
  Fields again = As("ann");
  again.push_back({"Cookie", "qor_csrf=" + token});
  Reply second = Do("GET", "/api/v1/session", "", again);
  EXPECT_EQ(second.Header("Set-Cookie"), "");
  EXPECT_EQ(second.Header("X-CSRF-Token"), token);
  EXPECT_FALSE(second.Json().Find("platformAdmin")->bool_value());
}

TEST_F(ApiTest, AuditedRouteWhoseAuditFailsAnswers503AndNeverRuns) {
  const std::string ws = Workspace("ann", "acme");
  // Makes INSERTs into audit_events fail for the rest of the test, so the mutation audit that
  // wraps the PATCH route cannot be written.
  RefuseWrites("audit_events", "INSERT");
  Reply r = Do("PATCH", "/api/v1/workspaces/" + ws, "{\"name\":\"Renamed\",\"slug\":\"renamed\"}",
               As("ann"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Slug(), "audit-unavailable");
  EXPECT_EQ(r.Str("detail"),
            "The operation was not forwarded because its actor could not be recorded.");
  // The workspace keeps its seeded name, so the rename handler never ran. The audit append must
  // come before the handler, and its failure stops the request.
  EXPECT_EQ(Text("SELECT name FROM workspaces WHERE id = $1", {ws}), "Workspace acme");
  EXPECT_NE(Log().find("append required audit event"), std::string::npos);
  // A route without the wrapper is unaffected.
  EXPECT_EQ(Do("GET", "/api/v1/workspaces/" + ws, "", As("ann")).status, 200);
}

// Follows one audited mutation end to end. The audit row records the route pattern, request id,
// client address and user agent. Also covers a refused outsider, a non-UUID path value and a user
// agent that is not UTF-8.
TEST_F(ApiTest, MutationAuditRowsAndClientAddress) {
  const std::string ws = Workspace("ann", "acme");
  Fields h = As("ann");
  // A client address header, a user agent and an explicit request id. Each must reappear in the
  // audit row checked below.
  h.push_back({"X-QOR-Client-IP", "198.51.100.7"});
  h.push_back({"User-Agent", "qor-test/1"});
  h.push_back({"X-Request-ID", "req-audit-1"});
  Reply r = Do("PATCH", "/api/v1/workspaces/" + ws, "{\"name\":\"Acme\",\"slug\":\"ACME-2\"}", h);
  ASSERT_EQ(r.status, 200) << r.body;
  // The slug sent as "ACME-2" comes back lower-cased, and the reply reports the caller's role in
  // the workspace.
  EXPECT_EQ(r.Str("slug"), "acme-2");
  EXPECT_EQ(r.Str("role"), "owner");
  // Exactly one mutation row. Its resource_id is the route pattern with the {workspaceID}
  // placeholder, not the concrete path. Because the path value named a workspace the caller can
  // reach, it is stored in workspace_id and no workspaceCandidate key is written.
  EXPECT_EQ(
      Count("SELECT count(*) FROM audit_events WHERE action = 'api.mutation_requested' "
            "AND workspace_id = $1 AND resource_type = 'api_route' "
            "AND resource_id = 'PATCH /api/v1/workspaces/{workspaceID}' "
            "AND metadata->>'method' = 'PATCH' AND metadata->>'route' = resource_id "
            "AND metadata->>'requestId' = 'req-audit-1' AND NOT metadata ? 'workspaceCandidate' "
            "AND host(ip_address) = '198.51.100.7' AND user_agent = 'qor-test/1'",
            {ws}),
      1);
  // Alongside the generic mutation row, the handler writes its own workspace.updated event
  // carrying the normalised slug.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'workspace.updated' "
                  "AND workspace_id = $1 AND metadata->>'slug' = 'acme-2'",
                  {ws}),
            1);

  // A header that is not an address is ignored: the loopback peer is recorded.
  Fields bad = As("bob");
  // The outsider's DELETE is audited before the access check refuses it. Such a row has no
  // workspace_id and keeps the path value under workspaceCandidate. The recorded address is the
  // loopback peer because the header did not parse.
  bad.push_back({"X-QOR-Client-IP", "not-an-ip"});
  Reply outsider = Do("DELETE", "/api/v1/workspaces/" + ws, "", bad);
  EXPECT_EQ(outsider.status, 403);
  EXPECT_EQ(outsider.Slug(), "forbidden");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'api.mutation_requested' "
                  "AND workspace_id IS NULL AND metadata->>'workspaceCandidate' = $1 "
                  "AND host(ip_address) = '127.0.0.1'",
                  {ws}),
            1);
  // Not a UUID: recorded as a candidate, refused by the access check.
  EXPECT_EQ(Do("PATCH", "/api/v1/workspaces/nope", "{}", As("ann")).status, 403);
  // The non-UUID value "nope" is kept verbatim as the candidate, so refused attempts with odd ids
  // stay traceable.
  EXPECT_EQ(
      Count("SELECT count(*) FROM audit_events WHERE metadata->>'workspaceCandidate' = 'nope'"), 1);

  // A User-Agent that is not UTF-8 costs neither the audit row nor the request: the row holds
  // U+FFFD where the text column cannot hold the bytes.
  Fields latin = As("ann");
  // \xe9 on its own is not valid UTF-8, so this header cannot be stored byte for byte in a text
  // column.
  latin.push_back({"User-Agent", "qor-t\xe9st/1"});
  Reply renamed =
      Do("PATCH", "/api/v1/workspaces/" + ws, "{\"name\":\"Acme 3\",\"slug\":\"acme-3\"}", latin);
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  // The row is matched against the same agent with U+FFFD in place of the bad byte, proving the
  // value was repaired, not dropped.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'api.mutation_requested' "
                  "AND workspace_id = $1 AND user_agent = $2",
                  {ws, std::string("qor-t\uFFFDst/1")}),
            1);
  // No ERROR-level log entry appeared anywhere in the test, so the repaired agent was not reported
  // as a failure.
  EXPECT_EQ(Log().find("\"level\":\"ERROR\""), std::string::npos) << Log();
}

// ServiceHandler wraps a handler with a bearer-token check and a list of admitted service roles.
// The handlers are called directly with hand-built requests, so no listener or HTTP parsing is
// involved.
TEST_F(ApiTest, ServiceRouteGuard) {
  std::atomic<int> calls{0};
  qor::net::Handler route = server_->ServiceHandler(
      [&](qor::net::Request&) {
        ++calls;
        return qor::net::Response::Text(200, "served");
      },
      {"portlatch"});
  qor::net::Handler other_role = server_->ServiceHandler(
      [&](qor::net::Request&) { return qor::net::Response::Text(200, "served"); }, {"tidewire"});
  // Builds a minimal POST request for the internal path and adds a Bearer header only when a token
  // is given. It returns whatever the wrapped handler answers.
  auto call = [&](const qor::net::Handler& h, std::optional<std::string> token) {
    qor::net::Request req;
    req.method = "POST";
    req.path = "/internal/v1/test";
    if (token) req.headers.Set("Authorization", "Bearer " + *token);
    return h(req);
  };
  struct Case {
    const char* name;
    const qor::net::Handler* handler;
    std::optional<std::string> token;
    int status;
    const char* slug;
  };
  // Expected outcomes: no token and the other service's token are both 401 on the route admitting
  // portlatch. portlatch's token passes there. portlatch's token on the route admitting only
  // tidewire is 403.
  const Case kCases[] = {
      {"no token", &route, std::nullopt, 401, "unauthenticated"},
      {"tidewire's token", &route, kTidewireToken, 401, "unauthenticated"},
      {"portlatch's token", &route, kPortlatchToken, 200, nullptr},
      {"role not admitted", &other_role, kPortlatchToken, 403, "forbidden"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = call(*c.handler, c.token);
    EXPECT_EQ(res.status, c.status);
    if (c.slug != nullptr) {
      // Refusals are checked by finding the problem type path "problems/<slug>" in the body, since
      // these responses are not parsed as JSON here.
      EXPECT_NE(res.body.find(std::string("problems/") + c.slug), std::string::npos) << res.body;
    }
  }
  // Only the one admitted case reached the inner handler, so every refusal happens before the
  // wrapped function runs.
  EXPECT_EQ(calls.load(), 1);
  // After a new 48-byte token is written to the token file, the same handler object refuses the
  // old token and accepts the new one. The token is read again at request time, and the handler
  // does not need to be rebuilt.
  const std::string rotated(48, 'r');
  WriteTokenFile(rotated);
  EXPECT_EQ(call(route, kPortlatchToken).status, 401);
  EXPECT_EQ(call(route, rotated).status, 200);
}

// A body that trickles in more slowly than the request timeout loses its connection instead
// of holding a worker.
TEST_F(ApiTest, SlowRequestBodyIsCutAtTheRequestTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connects straight to the fixture listener's port, so the test can send a deliberately
  // incomplete request as raw bytes.
  addr.sin_port = htons(static_cast<uint16_t>(listener_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The 10 s receive timeout is longer than the 5 s bound asserted below. A recv that returns
  // before it reflects the server's action, not the client's timeout.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Content-Length promises 100 bytes, but only the 7 bytes of {"grant follow. The server is left
  // waiting for 93 more that never arrive.
  const std::string head =
      "POST /api/v1/devices/token HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"grant";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  const auto start = std::chrono::steady_clock::now();
  char buf[512];
  ssize_t n = 0;
  // Drains everything the server sends. The loop ends on 0 (orderly close) or -1 (error or
  // timeout), and the check below tells the two apart.
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n > 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(n, 0);  // closed by the server, not our receive timeout
  EXPECT_LT(took, 5s);
  ::close(fd);
}

// Graceful shutdown lets an audited request whose body is still arriving finish.
TEST_F(ApiTest, ShutdownLetsASlowlySentAuditedRequestFinish) {
  const std::string ws = Workspace("ann", "acme");
  resolver_.Set("ann", clock_.Now());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(listener_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The body is split: its first 5 bytes go with the headers, and the rest is sent only after
  // shutdown has begun.
  const std::string body = "{\"name\":\"Renamed\",\"slug\":\"renamed\"}";
  const std::string head = "PATCH /api/v1/workspaces/" + ws +
                           " HTTP/1.1\r\nHost: x\r\nAuthorization: Test ann\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5);
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // The listener has one network thread: once a later request on another connection is
  // answered, the bytes sent before it have been read, so the connection is no longer idle.
  ASSERT_EQ(Do("GET", "/health/live").status, 200);
  // Shutdown blocks for up to 5 s waiting for in-flight requests, so it runs on its own thread
  // while this thread sends the remaining body.
  qor::Status shutdown;
  std::thread stopper([&] { shutdown = listener_->Shutdown(5s); });
  const std::string rest = body.substr(5);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  std::string reply;
  char buf[1024];
  // Collects the reply until the server closes the connection or the 10 s receive timeout ends the
  // read.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  stopper.join();
  ::close(fd);
  // A 200, a successful shutdown and the stored new name together show that the audited PATCH ran
  // to completion. It was not cut off when shutdown started.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(shutdown) << shutdown.error().Message();
  EXPECT_EQ(Text("SELECT name FROM workspaces WHERE id = $1", {ws}), "Renamed");
  // The listener has already been shut down above and is released here, before the fixture's own
  // teardown runs.
  listener_.reset();
}

// Helpers for the device sign-in flow: authorize with a PKCE challenge, exchange the code with the
// verifier, rotate with the refresh token, and call with the access token.
class DeviceTest : public ApiTest {
 protected:
  // A fixed PKCE verifier. Authorize sends its S256 challenge, and Exchange sends the verifier
  // itself, so both ends always agree unless a test passes another verifier.
  static constexpr const char* kVerifier = "verifier-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFG";
  // The default body pads clientName with blanks, to show that the stored device name is trimmed.
  // A non-empty overrides string replaces the whole body verbatim, which lets validation tests
  // send malformed requests.
  Reply Authorize(const Fields& who, std::string_view overrides = "") {
    std::string body =
        std::string(
            "{\"clientName\":\" Ann's laptop \",\"redirectUri\":\"qor://auth/callback\","
            "\"codeChallenge\":\"") +
        secure::PKCEChallenge(kVerifier) + "\",\"codeChallengeMethod\":\"S256\"}";
    if (!overrides.empty()) body = std::string(overrides);
    return Do("POST", "/api/v1/devices/authorizations", body, who);
  }
  // The code is everything after "?code=" in the returned redirectUri (6 is that marker's length).
  // An empty string results when the marker is absent.
  static std::string CodeOf(const Reply& r) {
    const std::string uri = r.Str("redirectUri");
    const auto at = uri.find("?code=");
    return at == std::string::npos ? "" : uri.substr(at + 6);
  }
  // The token exchange is sent with no identity headers. It is a root route, authenticated only by
  // the code and verifier.
  Reply Exchange(const std::string& code, std::string_view verifier = kVerifier) {
    return Do("POST", "/api/v1/devices/token",
              "{\"grantType\":\"authorization_code\",\"code\":\"" + code +
                  "\",\"codeVerifier\":\"" + std::string(verifier) + "\"}");
  }
  Reply Refresh(const std::string& token) {
    return Do("POST", "/api/v1/devices/refresh",
              "{\"grantType\":\"refresh_token\",\"refreshToken\":\"" + token + "\"}");
  }
  static Fields Bearer(const std::string& access) {
    return {{"Authorization", "Bearer " + access}};
  }
};

// One device session from start to finish: authorization, exchange, the single-use code, refresh
// rotation, listing, and revocation by the owner.
TEST_F(DeviceTest, SignInExchangeAndRotation) {
  Reply auth = Authorize(As("ann"));
  ASSERT_EQ(auth.status, 201) << auth.body;
  const std::string code = CodeOf(auth);
  EXPECT_TRUE(code.starts_with("qor_dc_"));
  // Worked size: the 50-byte code is the 7-byte "qor_dc_" prefix plus 43 characters. The redirect
  // is the registered callback with the code appended.
  EXPECT_EQ(code.size(), 50u);
  EXPECT_EQ(auth.Str("redirectUri"), "qor://auth/callback?code=" + code);

  // A wrong verifier is refused but does not burn the code, as the next exchange shows.
  Reply wrong = Exchange(code, "wrong-verifier-0123456789-abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Slug(), "unauthenticated");

  Reply tokens = Exchange(code);  // still usable after the wrong verifier
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_EQ(tokens.Str("tokenType"), "Bearer");
  const std::string access = tokens.Str("accessToken");
  const std::string refresh = tokens.Str("refreshToken");
  EXPECT_TRUE(access.starts_with("qor_at_"));
  // The refresh token is 71 bytes, and the access token carries its own "qor_at_" prefix.
  EXPECT_EQ(refresh.size(), 71u);
  // 900 seconds is the 15-minute access lifetime. The test clock has whole seconds, so no rounding
  // makes it 899.
  EXPECT_EQ(*tokens.Json().Find("expiresIn")->AsInt64(), 900);  // whole-second clock
  EXPECT_EQ(tokens.Json().Find("user")->Find("identityId")->string_value(), "ann");
  const std::string session = tokens.Str("deviceSessionId");
  // The padded " Ann's laptop " is stored trimmed. The SQL literal doubles the apostrophe to match
  // it.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'device.session_created' "
                  "AND resource_id = $1 AND metadata->>'deviceName' = 'Ann''s laptop'",
                  {session}),
            1);

  // The same code cannot be exchanged a second time, even with the correct verifier.
  EXPECT_EQ(Exchange(code).status, 401);  // one exchange only

  Reply me = Do("GET", "/api/v1/session", "", Bearer(access));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.Json().Find("user")->Find("authMethod")->string_value(), "device");
  // A device caller cannot start another device sign-in.
  EXPECT_EQ(Authorize(Bearer(access)).status, 403);

  // Refresh keeps the device session id and issues a new access token. The old access token and
  // the old refresh token are both refused afterwards, so each refresh token works once.
  Reply rotated = Refresh(refresh);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(rotated.Str("deviceSessionId"), session);
  EXPECT_NE(rotated.Str("accessToken"), access);
  EXPECT_EQ(Do("GET", "/api/v1/session", "", Bearer(access)).status, 401);
  EXPECT_EQ(Do("GET", "/api/v1/session", "", Bearer(rotated.Str("accessToken"))).status, 200);
  EXPECT_EQ(Refresh(refresh).status, 401);

  Reply list = Do("GET", "/api/v1/devices", "", Bearer(rotated.Str("accessToken")));
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(session), std::string::npos);
  // Another identity sees an empty list and gets 404 when deleting this session, the same as for a
  // session that does not exist.
  EXPECT_EQ(Do("GET", "/api/v1/devices", "", As("bob")).body, "{\"items\":[]}\n");
  EXPECT_EQ(Do("DELETE", "/api/v1/devices/" + session, "", As("bob")).status, 404);
  // The owner's DELETE answers 204, and the newest access token is refused right after, so
  // revocation takes effect at once.
  EXPECT_EQ(Do("DELETE", "/api/v1/devices/" + session, "", As("ann")).status, 204);
  EXPECT_EQ(Do("GET", "/api/v1/session", "", Bearer(rotated.Str("accessToken"))).status, 401);
}

TEST_F(DeviceTest, ExpiredCodeIs410EvenWithWrongVerifier) {
  Reply auth = Authorize(As("ann"));
  ASSERT_EQ(auth.status, 201);
  // Just past the code's five-minute lifetime on the fixture clock.
  clock_.Advance(5min + 1s);
  // Expiry is checked before the verifier. An expired code answers 410 even though the wrong
  // verifier alone would give 401.
  Reply expired = Exchange(CodeOf(auth), "wrong-verifier-0123456789-abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.Slug(), "expired");
  EXPECT_EQ(expired.Str("detail"), "The one-time credential has expired.");
}

TEST_F(DeviceTest, AuthorizationAndGrantValidation) {
  const std::string challenge = secure::PKCEChallenge(kVerifier);
  // Builds an authorization body from a name, redirect URI and method, always with kVerifier's
  // challenge, so each case varies one field.
  auto body = [&](std::string name, std::string uri, std::string method) {
    return "{\"clientName\":\"" + name + "\",\"redirectUri\":\"" + uri + "\",\"codeChallenge\":\"" +
           challenge + "\",\"codeChallengeMethod\":\"" + method + "\"}";
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The URI scheme matches regardless of case. Beyond that the URI must be exactly the registered
  // callback: no query, fragment, port or trailing slash. The method must be "S256" as written.
  // The name must not be blank and may be at most 120 bytes, so 121 fails. An unknown member fails
  // JSON decoding with 400, before validation's 422.
  const Case kCases[] = {
      {"upper-case scheme", body("x", "QOR://auth/callback", "S256"), 201},
      {"query", body("x", "qor://auth/callback?a=1", "S256"), 422},
      {"fragment", body("x", "qor://auth/callback#f", "S256"), 422},
      {"port", body("x", "qor://auth:1/callback", "S256"), 422},
      {"trailing slash", body("x", "qor://auth/callback/", "S256"), 422},
      {"lower-case method", body("x", "qor://auth/callback", "s256"), 422},
      {"blank name", body("   ", "qor://auth/callback", "S256"), 422},
      {"121-byte name", body(std::string(121, 'n'), "qor://auth/callback", "S256"), 422},
      {"unknown member", "{\"extra\":1}", 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = Authorize(As("ann"), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Every 422 shares one title and detail, so the reply does not say which field was wrong.
    if (c.status == 422) {
      EXPECT_EQ(r.Str("title"), "Invalid device authorization");
      EXPECT_EQ(r.Str("detail"),
                "PKCE S256 and the registered qor://auth/callback redirect are required.");
    }
  }
  // An unsupported grantType answers 401 even when the code and verifier are well formed.
  EXPECT_EQ(Do("POST", "/api/v1/devices/token",
               "{\"grantType\":\"password\",\"code\":\"qor_dc_x\",\"codeVerifier\":\"" +
                   std::string(kVerifier) + "\"}")
                .status,
            401);
  // A token with the access prefix is refused as a refresh token with 401.
  EXPECT_EQ(Refresh("qor_at_not-a-refresh-token").status, 401);
}

// Workspace update rules by role, creation refused but audited, and owner-only deletion that needs
// a recent session and ends in a soft delete.
TEST_F(ApiTest, WorkspaceRoutes) {
  const std::string ws = Workspace("ann", "acme");
  Workspace("ann", "taken");
  AddMember(ws, "bob", "admin");

  Reply list = Do("GET", "/api/v1/workspaces", "", As("ann"));
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"slug\":\"acme\""), std::string::npos);

  // A name without a slug is 422 "Invalid workspace". A numeric logoFileId is 422 "Invalid
  // workspace logo". Another workspace's slug is 409 "conflict". An explicit null clears the logo,
  // and an admin may do that.
  Reply only_name = Do("PATCH", "/api/v1/workspaces/" + ws, "{\"name\":\"Acme\"}", As("ann"));
  EXPECT_EQ(only_name.status, 422);
  EXPECT_EQ(only_name.Str("title"), "Invalid workspace");
  Reply logo = Do("PATCH", "/api/v1/workspaces/" + ws,
                  "{\"name\":\"Acme\",\"slug\":\"acme\",\"logoFileId\":5}", As("ann"));
  EXPECT_EQ(logo.status, 422);
  EXPECT_EQ(logo.Str("title"), "Invalid workspace logo");
  Reply taken =
      Do("PATCH", "/api/v1/workspaces/" + ws, "{\"name\":\"Acme\",\"slug\":\"taken\"}", As("ann"));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.Slug(), "conflict");
  Reply cleared = Do("PATCH", "/api/v1/workspaces/" + ws,
                     "{\"name\":\"Acme\",\"slug\":\"acme\",\"logoFileId\":null}", As("bob"));
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.Str("role"), "admin");

  // Creation is always 403 whatever the body. The mutation audit still records the attempt, with
  // no workspace id and no candidate, because the path has no workspace value.
  Reply create = Do("POST", "/api/v1/workspaces", "{\"anything\":true}", As("ann"));
  EXPECT_EQ(create.status, 403);
  EXPECT_EQ(create.Slug(), "server-managed-workspaces");
  EXPECT_EQ(create.Str("title"), "Workspace creation belongs to QOR Server");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'api.mutation_requested' "
                  "AND resource_id = 'POST /api/v1/workspaces' AND workspace_id IS NULL "
                  "AND NOT metadata ? 'workspaceCandidate'"),
            1);

  // Only the owner may delete, and only with a fresh browser session.
  EXPECT_EQ(Do("DELETE", "/api/v1/workspaces/" + ws, "", As("bob")).Slug(), "forbidden");
  // An age of 16 minutes and one of -2 minutes, a future time, are both refused as
  // "reauth-required". The later call with 14 minutes succeeds, so the accepted window lies
  // between those ages and excludes the future.
  Reply stale = Do("DELETE", "/api/v1/workspaces/" + ws, "", As("ann", 16min));
  EXPECT_EQ(stale.status, 403);
  EXPECT_EQ(stale.Slug(), "reauth-required");
  EXPECT_EQ(Do("DELETE", "/api/v1/workspaces/" + ws, "", As("ann", -2min)).Slug(),
            "reauth-required");
  {
    // Read while holding log_mu_. No runtime shutdown has been recorded, so refused deletions
    // trigger none.
    std::lock_guard lock(log_mu_);
    EXPECT_TRUE(shutdowns_.empty());
  }

  Reply deleted = Do("DELETE", "/api/v1/workspaces/" + ws, "", As("ann", 14min));
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_TRUE(deleted.body.empty());
  // Deletion is soft. The row stays with deleted_at set and runtime_status "pending_deletion", and
  // the audit event records a 7-day retention.
  EXPECT_EQ(Count("SELECT count(*) FROM workspaces WHERE id = $1 AND deleted_at IS NOT NULL "
                  "AND runtime_status = 'pending_deletion'",
                  {ws}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'workspace.deletion_requested' "
                  "AND resource_id = $1 AND (metadata->>'retentionDays')::int = 7",
                  {ws}),
            1);
  {
    std::lock_guard lock(log_mu_);
    // Exactly one shutdown, for this workspace, is recorded after the successful deletion.
    EXPECT_EQ(shutdowns_, std::vector<std::string>{ws});
  }
  // The soft-deleted workspace is treated as inaccessible (403) and drops out of the owner's list.
  EXPECT_EQ(Do("GET", "/api/v1/workspaces/" + ws, "", As("ann")).status, 403);
  EXPECT_EQ(Do("GET", "/api/v1/workspaces", "", As("ann")).body.find(ws), std::string::npos);
}

TEST_F(ApiTest, AdministrationRoutes) {
  Workspace("ann", "acme");
  struct Case {
    const char* name;
    std::string path;
    const char* identity;
    int status;
    const char* slug;
  };
  // An admin reads all three admin routes. A limit that is not an integer is 422 "validation", but
  // integers outside 1..100 and an unknown status filter are 409 "conflict". Owning a workspace
  // grants no admin access.
  const Case kCases[] = {
      {"overview", "/api/v1/admin/overview", "id-admin", 200, nullptr},
      {"workspaces", "/api/v1/admin/workspaces", "id-admin", 200, nullptr},
      {"flags", "/api/v1/admin/feature-flags", "id-admin", 200, nullptr},
      {"limit abc", "/api/v1/admin/workspaces?limit=abc", "id-admin", 422, "validation"},
      {"limit 0", "/api/v1/admin/workspaces?limit=0", "id-admin", 409, "conflict"},
      {"limit 101", "/api/v1/admin/workspaces?limit=101", "id-admin", 409, "conflict"},
      {"bad status", "/api/v1/admin/workspaces?status=sleeping", "id-admin", 409, "conflict"},
      {"owner but not admin", "/api/v1/admin/overview", "ann", 403, "forbidden"},
      {"non-admin workspaces", "/api/v1/admin/workspaces", "ann", 403, "forbidden"},
      {"non-admin flags", "/api/v1/admin/feature-flags", "ann", 403, "forbidden"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("GET", c.path, "", As(c.identity));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.slug != nullptr) {
      EXPECT_EQ(r.Slug(), c.slug);
    }
  }
  Reply limited = Do("GET", "/api/v1/admin/workspaces?limit=abc", "", As("id-admin"));
  EXPECT_EQ(limited.Str("detail"), "limit must be an integer between 1 and 100.");
  // The search term "ACM" finds the workspace whose slug is "acme", so matching ignores case.
  Reply page = Do("GET", "/api/v1/admin/workspaces?q=ACM", "", As("id-admin"));
  EXPECT_NE(page.body.find("\"slug\":\"acme\""), std::string::npos) << page.body;

  // Picks the first available flag by key. "<null>" is what Text returns when there is no value,
  // so the assert means at least one available flag exists.
  const std::string key =
      Text("SELECT key FROM platform_feature_flags WHERE available ORDER BY key LIMIT 1");
  ASSERT_NE(key, "<null>");
  Fields h = As("id-admin");
  h.push_back({"X-QOR-Client-IP", "203.0.113.9"});
  Reply on = Do("PUT", "/api/v1/admin/feature-flags/" + key, "{\"enabled\":true}", h);
  EXPECT_EQ(on.status, 200) << on.body;
  // An empty body switches the flag off: a missing enabled member counts as false.
  Reply off = Do("PUT", "/api/v1/admin/feature-flags/" + key, "{}", h);
  EXPECT_EQ(off.status, 200);
  EXPECT_FALSE(off.Json().Find("enabled")->bool_value());
  // Both changes are audited, each with the forwarded client address, so there are 2 rows.
  EXPECT_EQ(
      Count("SELECT count(*) FROM audit_events WHERE action = 'platform.feature_flag_updated' "
            "AND resource_id = $1 AND host(ip_address) = '203.0.113.9'",
            {key}),
      2);
  // Flag updates stay admin-only, and an unknown key is 404 for an admin.
  EXPECT_EQ(Do("PUT", "/api/v1/admin/feature-flags/" + key, "{}", As("ann")).status, 403);
  EXPECT_EQ(Do("PUT", "/api/v1/admin/feature-flags/no_such_flag", "{}", As("id-admin")).status,
            404);
}

// The same server, built with its administration service unset.
class NoAdminTest : public ApiTest {
 protected:
  NoAdminTest() { with_admin_ = false; }
};

// A route family is registered only when its service is set.
TEST_F(NoAdminTest, AdministrationRoutesAbsentWithoutTheService) {
  // Anonymous callers still get 401, but an authenticated admin gets the router's plain 404: the
  // admin routes were never registered. The session route is unaffected.
  EXPECT_EQ(Do("GET", "/api/v1/admin/overview").status, 401);
  Reply r = Do("GET", "/api/v1/admin/overview", "", As("id-admin"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(Do("GET", "/api/v1/session", "", As("id-admin")).status, 200);
}

// A desktop caller deletes with its current password and the workspace's exact name.
class NativeDeletionTest : public ApiTest {
 protected:
  // Each request hashes a password, which a loaded test machine can make slower than the
  // other fixtures' deadline.
  NativeDeletionTest() { request_timeout_ = 20s; }
  // The plain password for the local account, used both to hash it in DeviceOwner and in the
  // delete bodies.
  static constexpr const char* kPassword = "correct horse battery";
  // Builds the native account service on the fixture's pool and database with a 32-byte key and
  // the test clock, then binds it to the server. accounts_ must outlive native_, which is built on
  // it.
  void Configure(Server& server) override {
    accounts_ = std::make_unique<nativeauth::Service>(*pool_, *db_, std::string(32, 'k'), &clock_);
    native_ = std::make_unique<NativeAccounts>(*accounts_);
    server.WithNativeOAuthBinder(*native_);
  }
  // A local account with a device session; returns its access token.
  std::string DeviceOwner() {
    // A fixed salt. The hash comes from the same service that later checks the password, so a
    // correct password matches.
    const std::string salt(32, 's');
    auto hash = accounts_->PasswordHash(kPassword, salt);
    EXPECT_TRUE(hash);
    // Inserts the local account, its user row and a device session directly. Only a digest of the
    // access token is stored, while the raw token is returned to the caller. The refresh hash is
    // random bytes, so this session can never be refreshed.
    const std::string identity = Text(
        "INSERT INTO qor_local_accounts (email, display_name, salt, password_hash) "
        "VALUES ('dee@example.com', 'Dee', $1, $2) RETURNING identity_id::text",
        {qor::pg::Bytea(salt), qor::pg::Bytea(*hash)});
    user_ = Text(
        "INSERT INTO users (identity_id, email, name) VALUES ($1, 'dee@example.com', 'Dee') "
        "RETURNING id::text",
        {identity});
    // A random access token with the access prefix, 32 random bytes' worth, matching the form the
    // server issues.
    auto access = secure::RandomToken("qor_at_", 32);
    EXPECT_TRUE(access);
    const secure::Digest digest = secure::Hash(*access);
    const std::string digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
    Text(
        "INSERT INTO device_sessions (user_id, device_name, access_token_hash, refresh_token_hash, "
        "access_expires_at, refresh_expires_at) VALUES ($1, 'QOR Client', $2, "
        "gen_random_bytes(32), "
        "now() + interval '15 minutes', now() + interval '30 days') RETURNING id::text",
        {user_, qor::pg::Bytea(digest_bytes)});
    return *access;
  }
  // accounts_ is declared before native_, so C++ destroys native_ first and the service it refers
  // to is still alive while it is torn down.
  std::unique_ptr<nativeauth::Service> accounts_;
  std::unique_ptr<NativeAccounts> native_;
  // The users row id that DeviceOwner creates and that the test uses as the workspace owner.
  std::string user_;
};

TEST_F(NativeDeletionTest, DeviceCallerNeedsPasswordAndExactName) {
  const std::string access = DeviceOwner();
  // The workspace is created directly in the store for the device owner, bypassing the refused
  // creation route.
  store::CreateWorkspaceParams p;
  p.owner_user_id = user_;
  p.name = "Dee Works";
  p.slug = "dee-works";
  p.max_owned = 10;
  p.runtime_environment = "staging";
  auto ws = store::CreateWorkspace(*db_, Ctx(), p);
  ASSERT_TRUE(ws) << ws.error().Message();
  const Fields bearer{{"Authorization", "Bearer " + access}};
  auto body = [](std::string_view password, std::string_view confirmation) {
    return "{\"currentPassword\":\"" + std::string(password) + "\",\"confirmation\":\"" +
           std::string(confirmation) + "\"}";
  };
  // A device caller must give its current password and the workspace's exact name. A wrong
  // password, or the name in different case, is "forbidden" and leaves the workspace undeleted.
  EXPECT_EQ(
      Do("DELETE", "/api/v1/workspaces/" + ws->id, body("wrong password", "Dee Works"), bearer)
          .Slug(),
      "forbidden");
  EXPECT_EQ(
      Do("DELETE", "/api/v1/workspaces/" + ws->id, body(kPassword, "dee works"), bearer).Slug(),
      "forbidden");
  EXPECT_EQ(Count("SELECT count(*) FROM workspaces WHERE id = $1 AND deleted_at IS NULL", {ws->id}),
            1);
  // The correct password and the exact name give 204 and a soft delete, with no browser-session
  // age involved.
  Reply ok = Do("DELETE", "/api/v1/workspaces/" + ws->id, body(kPassword, "Dee Works"), bearer);
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(
      Count("SELECT count(*) FROM workspaces WHERE id = $1 AND deleted_at IS NOT NULL", {ws->id}),
      1);
}


// Rules for the internal service origin, local development host names, the proxy's construction,
// its bearer check, and its minimum token length.
TEST(TidewireOrigin, Rules) {
  struct Case {
    const char* name;
    const char* raw;
    const char* want;  // the origin, or the error text
  };
  const std::string shape = "tidewire internal URL must be an HTTP(S) service origin";
  const std::string host = "tidewire internal URL must use loopback or Kubernetes service DNS";
  // Accepted: loopback, localhost in any case with a trailing dot, IPv6 loopback, and service
  // names ending ".svc" or ".svc.cluster.local". Blanks and a trailing slash are trimmed. Other
  // hosts, including private addresses and names under .localhost, get the host error. A path,
  // query, non-HTTP scheme, userinfo or missing host gets the shape error.
  const Case cases[] = {
      {"loopback with port and slash", " http://127.0.0.1:8091/ ", "http://127.0.0.1:8091"},
      {"service name", "http://tidewire.qor.svc:8091", "http://tidewire.qor.svc:8091"},
      {"qualified service name", "https://tidewire.qor.svc.cluster.local:8091",
       "https://tidewire.qor.svc.cluster.local:8091"},
      {"localhost in capitals with a dot", "http://LOCALHOST.:9", "http://LOCALHOST.:9"},
      {"ipv6 loopback", "http://[::1]:9", "http://[::1]:9"},
      {"private address", "http://10.0.0.5:8091", host.c_str()},
      {"under .localhost", "http://tw.localhost:8091", host.c_str()},
      {"other name", "http://example.com", host.c_str()},
      {"path", "http://127.0.0.1:8091/v1", shape.c_str()},
      {"query", "http://127.0.0.1:8091?a=1", shape.c_str()},
      {"ftp", "ftp://127.0.0.1:8091", shape.c_str()},
      {"user", "http://u@127.0.0.1:8091", shape.c_str()},
      {"no host", "http://", shape.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseTidewireOrigin(c.raw);
    // One column serves both outcomes: the parsed origin on success, or the error message on
    // failure.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
  // A separate rule from the origin parser: names under .localhost, with or without a trailing
  // dot, other loopback addresses and ::1 count as local development. A name that merely starts
  // with "localhost" does not.
  EXPECT_TRUE(IsLocalDevelopmentHostname("a.localhost."));
  EXPECT_TRUE(IsLocalDevelopmentHostname(".localhost"));
  EXPECT_TRUE(IsLocalDevelopmentHostname("127.0.0.2"));
  EXPECT_TRUE(IsLocalDevelopmentHostname("::1"));
  EXPECT_FALSE(IsLocalDevelopmentHostname("localhost.example"));

  auto secret = runtimeidentity::StaticSecretSource(kTidewireToken);
  auto ws_local = NewTidewireProxy("http://127.0.0.1:1", "ws://localhost:3/documents", secret,
                                   nullptr, true);
  ASSERT_TRUE(ws_local) << ws_local.error().Message();
  EXPECT_EQ((*ws_local)->document_public_url(), "ws://localhost:3/documents");
  auto ws_prod =
      NewTidewireProxy("http://127.0.0.1:1", "ws://localhost:3/documents", secret, nullptr, false);
  ASSERT_FALSE(ws_prod);
  EXPECT_EQ(ws_prod.error().Message(),
            "document collaboration public URL must be an HTTPS or WSS origin");
  // A null secret source is rejected when the proxy is built.
  auto no_secret = NewTidewireProxy("http://127.0.0.1:1", "wss://d.example", nullptr, nullptr, false);
  ASSERT_FALSE(no_secret);
  EXPECT_EQ(no_secret.error().Message(), "tidewire service token is required");
  auto trimmed =
      NewTidewireProxy("http://127.0.0.1:1", "wss://d.example/documents/", secret, nullptr, false);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ((*trimmed)->document_public_url(), "wss://d.example/documents");

  struct Auth {
    const char* name;
    std::string header;
    bool want;
  };
  // The scheme must be exactly "Bearer" in that case. Extra blanks around the token are tolerated,
  // but a trailing line feed is not. Another token and an empty header are refused.
  const Auth auths[] = {
      {"the token", "Bearer " + kTidewireToken, true},
      {"blanks around the token", "Bearer  " + kTidewireToken + " ", true},
      {"lower-case scheme", "bearer " + kTidewireToken, false},
      {"trailing line feed", "Bearer " + kTidewireToken + "\n", false},
      {"another token", "Bearer " + std::string(40, 'x'), false},
      {"empty", "", false},
  };
  for (const Auth& a : auths) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ((*trimmed)->Authorized(qor::Ctx::Background(), a.header), a.want);
  }
  // A token of 31 bytes is refused even when it is the secret.
  const std::string short_token(31, 's');
  // A 31-byte secret still builds a proxy. The length rule applies when the token is used:
  // Authorized refuses it, and outgoing calls fail as if no token were available.
  auto short_proxy = NewTidewireProxy("http://127.0.0.1:1", "wss://d.example",
                                      runtimeidentity::StaticSecretSource(short_token), nullptr,
                                      false);
  ASSERT_TRUE(short_proxy);
  EXPECT_FALSE((*short_proxy)->Authorized(qor::Ctx::Background(), "Bearer " + short_token));
  auto forwarded = (*short_proxy)->ForwardJSON(qor::Ctx::Background(), "/x", "{}");
  ASSERT_FALSE(forwarded);
  EXPECT_EQ(forwarded.error().Message(), "tidewire service token is unavailable");
}

TEST(TidewireClient, ReplyCapAndRevocationBody) {
  qor::testkit::StandinHttp http;
  ASSERT_TRUE(http.Start());
  std::atomic<size_t> reply_size{0};
  std::atomic<int> status{200};
  http.SetHandler([&](const qor::testkit::StandinRequest&) {
    qor::testkit::StandinReply r = qor::testkit::StandinReply::Oversized(reply_size.load());
    r.status = status.load();
    return r;
  });
  auto proxy = NewTidewireProxy(http.base_url(), "wss://d.example",
                                runtimeidentity::StaticSecretSource(kTidewireToken), nullptr,
                                false);
  ASSERT_TRUE(proxy);
  // A reply of exactly the limit is accepted. One byte more is rejected as an invalid response,
  // not truncated.
  reply_size = kTidewireReplyLimit;
  auto exact = (*proxy)->ForwardJSON(qor::Ctx::Background(), "/internal/v1/typing", "{}");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->body.size(), kTidewireReplyLimit);
  reply_size = kTidewireReplyLimit + 1;
  auto over = (*proxy)->ForwardJSON(qor::Ctx::Background(), "/internal/v1/typing", "{}");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "tidewire returned an invalid response");
  // reply_size is still one over the limit here, yet this call succeeds. The cap depends on the
  // target path.
  auto invoke =
      (*proxy)->ForwardJSON(qor::Ctx::Background(), "/internal/v1/computers/invoke", "{}");
  EXPECT_TRUE(invoke);
  // The outgoing request carries the service token as a Bearer header and a JSON content type.
  auto sent = http.requests().back();
  EXPECT_EQ(sent.Header("Authorization").value_or(""), "Bearer " + kTidewireToken);
  EXPECT_EQ(sent.Header("Content-Type").value_or(""), "application/json");

  reply_size = 0;
  collaboration::RealtimeRevocation rev;
  rev.target_user_id = "u-target";
  rev.scope.workspace_id = "ws-1";
  // Nothing to revoke: nothing sent.
  const size_t before = http.request_count();
  EXPECT_TRUE((*proxy)->RevokeRealtimeAccess(qor::Ctx::Background(), {}, rev));
  EXPECT_EQ(http.request_count(), before);
  rev.generation = "gen_1";
  // A generation without a commit timestamp fails before any request is sent.
  auto zero = (*proxy)->RevokeRealtimeAccess(qor::Ctx::Background(), {}, rev);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "collaboration revocation is missing its commit timestamp");
  // 250 ms past a whole second is rendered with two fractional digits, ".25Z", because the
  // trailing zero is dropped.
  rev.revoked_at = qor::Time(std::chrono::seconds(1765792800)) + std::chrono::milliseconds(250);
  domain::Principal actor;
  actor.user_id = "u-actor";
  EXPECT_TRUE((*proxy)->RevokeRealtimeAccess(qor::Ctx::Background(), actor, rev));
  auto body = qor::json::Parse(http.requests().back().body);
  ASSERT_TRUE(body);
  // The body's members arrive in alphabetical order and no others are present.
  std::vector<std::string> keys;
  for (const auto& m : body->members()) keys.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"actor", "generation", "id", "revokedAt", "scope",
                                            "targetUserId"}));
  const std::string id = body->Find("id")->string_value();
  EXPECT_TRUE(id.starts_with("rev_")) << id;
  // The id is "rev_" plus 22 characters, 26 bytes in all.
  EXPECT_EQ(id.size(), 4u + 22u);
  EXPECT_EQ(http.requests().back().target, "/internal/v1/revocations");
  EXPECT_EQ(body->Find("revokedAt")->string_value(), "2025-12-15T10:00:00.25Z");
  // The actor is sent without its identity id.
  EXPECT_EQ(http.requests().back().body.find("identityId"), std::string::npos);
  // A non-2xx answer becomes an error that carries the status code.
  status = 503;
  auto refused = (*proxy)->RevokeRealtimeAccess(qor::Ctx::Background(), actor, rev);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "collaboration revocation returned 503");
}


TEST_F(CollabTest, AuthorizationCallback) {
  const std::string ws = Workspace("ann", "acme");
  const std::string ann = UserID("ann");
  const std::string project =
      Text("SELECT id FROM projects WHERE workspace_id = $1 ORDER BY created_at LIMIT 1", {ws});
  domain::Principal principal;
  principal.user_id = ann;
  collaboration::CreateDocumentInput doc_input;
  doc_input.project_id = project;
  doc_input.title = "Plan";
  // A document in the workspace's first project, so the scope checks below have a real document to
  // point at.
  auto doc = collab_->CreateDocument(Ctx(), principal, ws, doc_input, {});
  ASSERT_TRUE(doc) << doc.error().Message();
  const std::string doc_id = doc->value.id;
  UserID("zed");

  // Pads userId with a blank on both sides and action with a leading blank. The accepted calls
  // below show that the server trims both before checking.
  auto body = [&](const std::string& user, const std::string& action,
                  const std::string& scope) {
    return "{\"principal\":{\"userId\":\" " + user + " \"},\"action\":\" " + action +
           "\",\"scope\":" + scope + "}";
  };
  const std::string ws_scope = "{\"workspaceId\":\"" + ws + "\"}";
  const std::string forbidden = "The principal cannot access this collaboration scope.";
  struct Case {
    const char* name;
    std::string body;
    Fields headers;
    int status;
    std::string slug;
  };
  // A 31-byte or missing token is 401. A document scope without its projectId, an unknown action
  // and a non-member are each 403 with one shared detail. A surplus JSON key is 400
  // "invalid-json".
  const Case cases[] = {
      {"short token", body(ann, "realtime.subscribe", ws_scope), Tidewire(std::string(31, 't')),
       401, "unauthenticated"},
      {"no token", body(ann, "realtime.subscribe", ws_scope), {}, 401, "unauthenticated"},
      {"document without its project",
       body(ann, "realtime.subscribe",
            "{\"workspaceId\":\"" + ws + "\",\"documentId\":\"" + doc_id + "\"}"),
       Tidewire(), 403, "forbidden"},
      {"unknown action", body(ann, "realtime.juggle", ws_scope), Tidewire(), 403, "forbidden"},
      {"not a member", body(UserID("zed"), "realtime.subscribe", ws_scope), Tidewire(), 403,
       "forbidden"},
      {"surplus key", "{\"action\":\"x\",\"extra\":1}", Tidewire(), 400, "invalid-json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", "/internal/v1/authorize", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Slug(), c.slug);
    if (c.status == 403) {
      EXPECT_EQ(r.Str("detail"), forbidden);
    }
  }

  // Both a workspace-only scope and a full workspace, project and document chain are allowed.
  for (const std::string& scope :
       {ws_scope, "{\"workspaceId\":\"" + ws + "\",\"projectId\":\"" + project +
                      "\",\"documentId\":\"" + doc_id + "\"}"}) {
    Reply ok = Do("POST", "/internal/v1/authorize", body(ann, "realtime.subscribe", scope),
                  Tidewire());
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto v = ok.Json();
    std::vector<std::string> keys;
    for (const auto& m : v.members()) keys.push_back(m.name);
    // The reply has exactly three members in this order. The generation is the member's current
    // one, and the time is in UTC with a "Z" suffix.
    EXPECT_EQ(keys, (std::vector<std::string>{"allowed", "generation", "authorizedAt"}));
    EXPECT_TRUE(v.Find("allowed")->bool_value());
    EXPECT_EQ(ok.Str("generation"), Generation(ws, ann));
    EXPECT_TRUE(ok.Str("authorizedAt").ends_with("Z")) << ok.body;
  }
}

TEST_F(CollabTest, GrantRoutesReachTidewire) {
  const std::string ws = Workspace("ann", "acme");
  const std::string ann = UserID("ann");
  // The ticket reply is returned with Cache-Control no-store and no cookie, and it names the path
  // the realtime socket is opened on.
  Reply ticket = Do("POST", "/api/v1/workspaces/" + ws + "/realtime/tickets",
                    "{\"projectId\":\"prj_1\",\"cursor\":\"evt_9\",\"expectedGeneration\":null}",
                    As("ann"));
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  EXPECT_EQ(ticket.body,
            "{\"expiresAt\":\"2026-12-15T08:00:00Z\",\"subprotocol\":\"qor-ticket.tkt_1\","
            "\"ticket\":\"tkt_1\",\"url\":\"/api/v1/realtime/ws\"}");
  EXPECT_EQ(ticket.Header("Cache-Control"), "no-store");
  EXPECT_EQ(ticket.Header("Set-Cookie"), "");
  auto sent = TidewireRequests("/internal/v1/realtime/tickets");
  ASSERT_EQ(sent.size(), 1u);
  // The body forwarded upstream carries the principal with its identity id, a scope built from the
  // path's workspace and the body's projectId, and the cursor. The null expectedGeneration is left
  // out.
  EXPECT_EQ(sent[0].body, "{\"principal\":{\"userId\":\"" + ann +
                              "\",\"identityId\":\"ann\"},\"scope\":{\"workspaceId\":\"" + ws +
                              "\",\"projectId\":\"prj_1\"},\"cursor\":\"evt_9\"}");
  EXPECT_EQ(sent[0].Header("Authorization").value_or(""), "Bearer " + kTidewireToken);

  // An empty expected generation is passed on as it is.
  EXPECT_EQ(Do("POST", "/api/v1/workspaces/" + ws + "/realtime/tickets",
               "{\"expectedGeneration\":\"\"}", As("ann"))
                .status,
            200);
  // The empty-string generation, unlike the null one above, is forwarded as it is.
  sent = TidewireRequests("/internal/v1/realtime/tickets");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].body.find("\"expectedGeneration\":\"\""), std::string::npos);

  // The percent-encoded document id stays encoded in the upstream path. It is decoded to "a/b c"
  // inside the forwarded body.
  Reply doc = Do("POST", "/api/v1/workspaces/" + ws + "/documents/a%2Fb%20c/tokens",
                 "{\"projectId\":\"prj_1\",\"mode\":\"edit\"}", As("ann"));
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, "{\"url\":\"wss://docs.example/documents\"}");
  auto doc_sent = TidewireRequests("/internal/v1/documents/a%2Fb%20c/tokens");
  ASSERT_EQ(doc_sent.size(), 1u);
  EXPECT_NE(doc_sent[0].body.find("\"documentId\":\"a/b c\""), std::string::npos);

  // tidewire's refusal reaches the client unchanged.
  Reply voice = Do("POST", "/api/v1/workspaces/" + ws + "/voice/tokens", "{}", As("ann"));
  // The refusal's status, body and plain JSON content type are passed through unchanged, not
  // turned into this server's problem format.
  EXPECT_EQ(voice.status, 403);
  EXPECT_EQ(voice.body, "{\"type\":\"about:blank\",\"status\":403,\"code\":\"forbidden\"}");
  EXPECT_EQ(voice.Header("Content-Type"), "application/json");

  // The typing flag is forwarded after the scope that holds the channel id. A non-boolean typing
  // value is refused as "invalid-json" before anything is forwarded.
  Reply typing = Do("POST", "/api/v1/workspaces/" + ws + "/typing",
                    "{\"channelId\":\"chn_1\",\"typing\":true}", As("ann"));
  EXPECT_EQ(typing.status, 200);
  auto typing_sent = TidewireRequests("/internal/v1/typing");
  ASSERT_EQ(typing_sent.size(), 1u);
  EXPECT_TRUE(typing_sent[0].body.ends_with(",\"channelId\":\"chn_1\"},\"typing\":true}"))
      << typing_sent[0].body;
  EXPECT_EQ(Do("POST", "/api/v1/workspaces/" + ws + "/typing", "{\"typing\":1}", As("ann")).Slug(),
            "invalid-json");

  // A 2xx reply that cannot take the additions.
  tidewire_.array_tickets = true;
  // The ticket route adds members to the upstream reply. A 2xx array cannot take them, so it is
  // turned into a 502.
  Reply array = Do("POST", "/api/v1/workspaces/" + ws + "/realtime/tickets", "{}", As("ann"));
  EXPECT_EQ(array.status, 502);
  EXPECT_EQ(array.Slug(), "invalid-realtime-response");
  // Without additions the same body is relayed as it is.
  EXPECT_EQ(Do("POST", "/api/v1/workspaces/" + ws + "/voice/tokens", "{}", As("ann")).status,
            403);
  tidewire_.array_tickets = false;

  // With tidewire gone every grant route answers 503 at once.
  tidewire_.http.Stop();
  const auto start = std::chrono::steady_clock::now();
  for (const char* route : {"/realtime/tickets", "/presence/heartbeat", "/typing",
                            "/voice/tokens", "/documents/d1/tokens"}) {
    SCOPED_TRACE(route);
    Reply down = Do("POST", "/api/v1/workspaces/" + ws + route, "{}", As("ann"));
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.Slug(), "collaboration-unavailable");
    EXPECT_EQ(down.Str("detail"), "The realtime grant service is unavailable.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_NE(Log().find("tidewire request failed"), std::string::npos);
}

// Each malformed socket request is refused with 401 before anything reaches the upstream: a query
// (even an empty one), no subprotocol, or a blank subprotocol.
TEST_F(CollabTest, SocketChecksComeBeforeTidewire) {
  Fields offered = {{"Sec-WebSocket-Protocol", "qor-ticket.abc"},
                    {"Connection", "Upgrade"},
                    {"Upgrade", "websocket"}};
  struct Case {
    const char* name;
    std::string path;
    Fields headers;
  };
  const Case cases[] = {
      {"a query", "/api/v1/realtime/ws?ticket=abc", offered},
      {"an empty query", "/api/v1/realtime/ws?", offered},
      {"no protocol", "/api/v1/realtime/ws", {}},
      {"a blank protocol", "/api/v1/realtime/ws", {{"Sec-WebSocket-Protocol", "  "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("GET", c.path, "", c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Slug(), "unauthenticated");
  }
  // Zero upstream requests of any kind shows the checks run locally.
  EXPECT_EQ(TidewireRequests("/v1/realtime/ws").size(), 0u);
  EXPECT_EQ(tidewire_.http.request_count(), 0u);
}

// tidewire's socket for the pass-through: echoes text messages and remembers what the
// upgrade request carried.
class SocketTest : public CollabTest {
 protected:
  // Points the collaboration upstream at the echo socket, so realtime requests reach it.
  std::string TidewireOrigin() override {
    return upstream_.Start(testdata::WsEchoUpstream::Pick::kFirst);
  }
  // The server is torn down first, then the upstream it was proxying to.
  void TearDown() override {
    CollabTest::TearDown();
    upstream_.Stop();
  }

  testdata::WsEchoUpstream upstream_;
};

// The client offers a ticket subprotocol and sends cookie, authorization and forwarding headers.
// The socket opens through the server, echoes a message, and the upstream sees only the headers
// the server chose to pass.
TEST_F(SocketTest, PassesTheSocketThrough) {
  qor::net::WsClient ws_client;
  qor::net::WsConnectOptions options;
  options.subprotocols = {"qor-ticket.abc"};
  options.headers.Set("Cookie", "ory_kratos_session=secret");
  options.headers.Set("Authorization", "Bearer user-token");
  options.headers.Set("X-Forwarded-For", "203.0.113.9");
  qor::net::WsHandshakeResponse handshake;
  auto socket = ws_client.Connect(Ctx(), "ws://" + listener_->address() + "/api/v1/realtime/ws",
                                  options, &handshake);
  ASSERT_TRUE(socket) << socket.error().Message();
  EXPECT_EQ((*socket)->subprotocol(), "qor-ticket.abc");
  // The handshake back to the client sets no cookie.
  EXPECT_FALSE(handshake.headers.Has("Set-Cookie"));
  qor::net::WsHandlers handlers;
  (*socket)->Start({});
  ASSERT_TRUE((*socket)->SendAndWait("hello"));
  auto echoed = (*socket)->Receive(5s);
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->data, "echo:hello");
  {
    // Upstream view: the path is mapped from /api/v1/realtime/ws to /v1/realtime/ws. Cookie and
    // Authorization are stripped. X-Forwarded-For is replaced with the real peer, not the client's
    // claim. The forwarded host and protocol describe this listener, and Host is rewritten to the
    // upstream.
    const qor::net::Headers seen = upstream_.headers();
    EXPECT_EQ(upstream_.target(), "/v1/realtime/ws");
    EXPECT_FALSE(seen.Has("Cookie"));
    EXPECT_FALSE(seen.Has("Authorization"));
    EXPECT_EQ(seen.Get("X-Forwarded-For").value_or(""), "127.0.0.1");
    EXPECT_EQ(seen.Get("X-Forwarded-Host").value_or(""), listener_->address());
    EXPECT_EQ(seen.Get("X-Forwarded-Proto").value_or(""), "http");
    EXPECT_EQ(seen.Get("Host").value_or(""), upstream_.address());
  }
  (*socket)->Close(1000, "done");
  (void)(*socket)->WaitClosed(5s);
}

TEST_F(CollabTest, RemovalWhileTidewireFailsIsPendingUntilTheWorkerDelivers) {
  const std::string ws = Workspace("ann", "acme");
  AddMember(ws, "bob", "member");
  AddMember(ws, "cid", "member");
  const std::string bob = UserID("bob");
  const std::string bob_generation = Generation(ws, bob);
  // Joining rotated generations; those revocations count as delivered here.
  auto cleared = pool_->Exec(Ctx(),
                             "UPDATE collaboration_realtime_revocation_outbox SET delivered_at = now()",
                             {});
  ASSERT_TRUE(cleared);

  // With the upstream failing, removal still succeeds with 202 and the pending header. The
  // membership is gone and the revocation waits undelivered in the outbox.
  tidewire_.failing = true;
  Reply removed = Do("DELETE", "/api/v1/workspaces/" + ws + "/members/" + bob, "", As("ann"));
  ASSERT_EQ(removed.status, 202) << removed.body;
  EXPECT_EQ(removed.Header("X-QOR-Revocation"), "pending");
  EXPECT_EQ(removed.body, "{\"id\":\"" + bob + "\",\"removed\":true}\n");
  EXPECT_NE(Log().find("workspace membership removed but realtime revocation failed"),
            std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_memberships WHERE workspace_id = $1 AND "
                  "user_id = $2",
                  {ws, bob}),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox WHERE "
                  "target_user_id = $1 AND delivered_at IS NULL",
                  {bob}),
            1);
  // The outbox row for the removed member's generation from before removal. It is the one the
  // immediate attempt and the worker must deliver.
  const std::string outbox =
      Text("SELECT id FROM collaboration_realtime_revocation_outbox WHERE target_user_id = $1 "
           "AND generation = $2",
           {bob, bob_generation});
  EXPECT_EQ(Text("SELECT delivered_at::text FROM collaboration_realtime_revocation_outbox "
                 "WHERE id = $1",
                 {outbox}),
            "<null>");
  // The removal made one immediate delivery attempt, carrying the outbox id, that generation and
  // the target.
  auto fast = TidewireRequests("/internal/v1/revocations");
  ASSERT_EQ(fast.size(), 1u);
  auto fast_body = qor::json::Parse(fast[0].body);
  ASSERT_TRUE(fast_body);
  EXPECT_EQ(fast_body->Find("id")->string_value(), outbox);
  EXPECT_EQ(fast_body->Find("generation")->string_value(), bob_generation);
  EXPECT_EQ(fast_body->Find("targetUserId")->string_value(), bob);

  collaboration::PostgresRealtimeRevocations repository(*collab_db_);
  std::atomic<int64_t> offset_s{0};
  collaboration::RealtimeRevocationWorkerOptions options;
  // The worker's clock is real time plus offset_s. It is read atomically on each call, so the test
  // can move the clock forward between steps.
  options.now = [&] {
    return qor::Time(std::chrono::system_clock::now().time_since_epoch()) +
           std::chrono::seconds(offset_s.load());
  };
  auto worker = collaboration::NewRealtimeRevocationWorker(&repository, proxy_.get(), "w-test",
                                                           options);
  ASSERT_TRUE(worker);
  // While the upstream fails, the worker claims the row, records one attempt and an error text,
  // and leaves it undelivered.
  collaboration::RevocationStep failed = worker->ProcessOne(Ctx());
  EXPECT_TRUE(failed.claimed);
  EXPECT_FALSE(failed.status);
  EXPECT_EQ(Count("SELECT attempt_count FROM collaboration_realtime_revocation_outbox WHERE id = $1",
                  {outbox}),
            1);
  EXPECT_NE(Text("SELECT last_error FROM collaboration_realtime_revocation_outbox WHERE id = $1",
                 {outbox}),
            "");
  EXPECT_EQ(Text("SELECT delivered_at::text FROM collaboration_realtime_revocation_outbox "
                 "WHERE id = $1",
                 {outbox}),
            "<null>");

  tidewire_.failing = false;
  // With the upstream healthy and the clock 5 s later, the next step claims the same row again and
  // marks it delivered.
  offset_s = 5;
  collaboration::RevocationStep delivered = worker->ProcessOne(Ctx());
  EXPECT_TRUE(delivered.claimed);
  EXPECT_TRUE(delivered.status) << delivered.status.error().Message();
  EXPECT_NE(Text("SELECT delivered_at::text FROM collaboration_realtime_revocation_outbox "
                 "WHERE id = $1",
                 {outbox}),
            "<null>");
  auto all = TidewireRequests("/internal/v1/revocations");
  // Three requests in total: the immediate attempt, the failed retry and the successful one. The
  // last carries the same outbox id.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(qor::json::Parse(all.back().body)->Find("id")->string_value(), outbox);

  // With tidewire up the removal answers 204 and the row is marked at once.
  const std::string cid = UserID("cid");
  // A removal with the upstream healthy answers 204 without the pending header. Its outbox row is
  // delivered at once, adding a fourth request.
  Reply quick = Do("DELETE", "/api/v1/workspaces/" + ws + "/members/" + cid, "", As("ann"));
  EXPECT_EQ(quick.status, 204) << quick.body;
  EXPECT_EQ(quick.Header("X-QOR-Revocation"), "");
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox WHERE "
                  "target_user_id = $1 AND delivered_at IS NULL",
                  {cid}),
            0);
  EXPECT_EQ(TidewireRequests("/internal/v1/revocations").size(), 4u);
}

TEST_F(CollabTest, RoleChanges) {
  const std::string ws = Workspace("ann", "acme");
  AddMember(ws, "adm", "admin");
  AddMember(ws, "bob", "member");
  const std::string ann = UserID("ann"), bob = UserID("bob");
  const std::string path = "/api/v1/workspaces/" + ws + "/members/";
  struct Case {
    const char* name;
    const char* actor;
    std::string target;
    const char* body;
    int status;
    const char* slug;
  };
  // An admin can neither change an owner nor promote to owner. Operator and viewer are not
  // assignable. The last owner cannot demote themself. A non-member target is 404, and a member
  // cannot manage roles at all.
  const Case cases[] = {
      {"admin changes an owner", "adm", ann, "{\"role\":\"member\"}", 403, "forbidden"},
      {"admin promotes to owner", "adm", bob, "{\"role\":\"owner\"}", 403, "forbidden"},
      {"operator is not assignable", "ann", bob, "{\"role\":\"operator\"}", 422, "validation"},
      {"viewer is not assignable", "ann", bob, "{\"role\":\"viewer\"}", 422, "validation"},
      {"last owner demotes himself", "ann", ann, "{\"role\":\"admin\"}", 409, "last-owner"},
      {"not a member", "ann", UserID("zed"), "{\"role\":\"guest\"}", 404, "not-found"},
      {"member may not manage", "bob", bob, "{\"role\":\"guest\"}", 403, "forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("PATCH", path + c.target, c.body, As(c.actor));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Slug(), c.slug);
  }
  // Setting the role a member already has answers 200 without sending a revocation. A real change
  // sends exactly one.
  const size_t before = TidewireRequests("/internal/v1/revocations").size();
  Reply same = Do("PATCH", path + bob, "{\"role\":\"member\"}", As("adm"));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(TidewireRequests("/internal/v1/revocations").size(), before);
  Reply changed = Do("PATCH", path + bob, "{\"role\":\"guest\"}", As("adm"));
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.Str("role"), "guest");
  EXPECT_EQ(TidewireRequests("/internal/v1/revocations").size(), before + 1);
  // The expected text follows PostgreSQL's jsonb key order, shorter keys first: "to" (2), "from"
  // (4), then "requestId" (9).
  EXPECT_EQ(Text("SELECT metadata::text FROM audit_events WHERE action = 'member.role_updated' "
                 "ORDER BY id DESC LIMIT 1"),
            "{\"to\": \"guest\", \"from\": \"member\", \"requestId\": \"" +
                changed.Header("X-Request-ID") + "\"}");
  // A role change while the upstream fails still takes effect, answering 202 with the pending
  // header.
  tidewire_.failing = true;
  Reply pending = Do("PATCH", path + bob, "{\"role\":\"member\"}", As("ann"));
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(pending.Header("X-QOR-Revocation"), "pending");
  EXPECT_EQ(pending.Str("role"), "member");
}

TEST_F(CollabTest, Invitations) {
  const std::string ws = Workspace("ann", "acme");
  AddMember(ws, "adm", "admin");
  const std::string path = "/api/v1/workspaces/" + ws + "/invitations";

  // An admin may not invite an owner, and the reply does not say which field failed.
  Reply owner_by_admin =
      Do("POST", path, "{\"email\":\"x@example.com\",\"role\":\"owner\"}", As("adm"));
  EXPECT_EQ(owner_by_admin.status, 422);
  EXPECT_EQ(owner_by_admin.Str("detail"), "Email or role is invalid for the acting user.");

  // The email is trimmed and lower-cased. The token appears only in the mail, never in the
  // response. At 51 bytes it is the 8-byte "qor_inv_" prefix plus 43 characters.
  Reply made =
      Do("POST", path, "{\"email\":\"  Bob@Example.COM \",\"role\":\"member\"}", As("adm"));
  ASSERT_EQ(made.status, 201) << made.body;
  const qor::json::Value made_json = made.Json();
  const qor::json::Value* invitation = made_json.Find("invitation");
  ASSERT_NE(invitation, nullptr);
  EXPECT_EQ(invitation->Find("email")->string_value(), "bob@example.com");
  EXPECT_EQ(made.body.find("token"), std::string::npos);
  auto mails = sender_.sent();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].token.starts_with("qor_inv_"));
  EXPECT_EQ(mails[0].token.size(), 51u);
  EXPECT_EQ(mails[0].workspace_name, "Workspace acme");
  EXPECT_EQ(mails[0].recipient, "bob@example.com");

  // Members (2) plus open invitations (1) plus this one reach the limit of 4; the next is
  // refused.
  EXPECT_EQ(Do("POST", path, "{\"email\":\"cid@example.com\",\"role\":\"guest\"}", As("ann"))
                .status,
            201);
  Reply quota = Do("POST", path, "{\"email\":\"dan@example.com\",\"role\":\"guest\"}", As("ann"));
  EXPECT_EQ(quota.status, 409);
  EXPECT_EQ(quota.Slug(), "quota-exceeded");

  // Revoking frees a seat; a refused e-mail leaves the invitation revoked.
  const std::string cid_id =
      Text("SELECT id::text FROM workspace_invitations WHERE email = 'cid@example.com'");
  // Revoking answers 204 once. A second revoke of the same invitation is 404.
  EXPECT_EQ(Do("DELETE", path + "/" + cid_id, "", As("ann")).status, 204);
  EXPECT_EQ(Do("DELETE", path + "/" + cid_id, "", As("ann")).status, 404);
  // When the sender fails, the new invitation is revoked instead of left open, and the reply says
  // so.
  sender_.fail = true;
  Reply undelivered =
      Do("POST", path, "{\"email\":\"eve@example.com\",\"role\":\"guest\"}", As("ann"));
  EXPECT_EQ(undelivered.status, 503);
  EXPECT_EQ(undelivered.Slug(), "email-delivery-failed");
  EXPECT_EQ(undelivered.Str("detail"),
            "Email delivery could not be confirmed. The invitation was revoked. Please try again.");
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_invitations WHERE email = 'eve@example.com' AND "
                  "revoked_at IS NOT NULL"),
            1);
  EXPECT_NE(Log().find("invitation email delivery failed"), std::string::npos);
  sender_.fail = false;

  Reply listed = Do("GET", path, "", As("adm"));
  EXPECT_EQ(listed.status, 200);
  const qor::json::Value listed_json = listed.Json();
  ASSERT_NE(listed_json.Find("items"), nullptr);
  // Three invitations have been made so far, two of them revoked, and the list holds three items.
  // A plain non-member cannot list them.
  EXPECT_EQ(listed_json.Find("items")->elements().size(), 3u);
  EXPECT_EQ(Do("GET", path, "", As("bob")).status, 403);

  // Acceptance.
  struct Case {
    const char* name;
    std::string token;
    int status;
    const char* slug;
  };
  // A short token or a wrong prefix is refused as "unauthenticated" before any lookup. A
  // well-formed but unknown token is "not-found".
  const Case cases[] = {
      {"short token", "qor_inv_" + std::string(31, 'a'), 401, "unauthenticated"},
      {"wrong prefix", std::string(51, 'a'), 401, "unauthenticated"},
      {"unknown token", "qor_inv_" + std::string(43, 'a'), 404, "not-found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", "/api/v1/invitations/accept", "{\"token\":\"" + c.token + "\"}",
                 As("bob"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Slug(), c.slug);
  }
  const std::string accept = "{\"token\":\"" + mails[0].token + "\"}";
  // An identity other than the invitee is refused. The invitee then joins once with the member
  // role, and a second use of the token is 404.
  EXPECT_EQ(Do("POST", "/api/v1/invitations/accept", accept, As("zed")).status, 403);
  Reply joined = Do("POST", "/api/v1/invitations/accept", accept, As("bob"));
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.Str("role"), "member");
  EXPECT_EQ(joined.Str("workspaceId"), ws);
  EXPECT_EQ(Do("POST", "/api/v1/invitations/accept", accept, As("bob")).status, 404);
  Reply members = Do("GET", "/api/v1/workspaces/" + ws + "/members", "", As("bob"));
  EXPECT_EQ(members.status, 200);
  const qor::json::Value members_json = members.Json();
  ASSERT_NE(members_json.Find("items"), nullptr);
  EXPECT_EQ(members_json.Find("items")->elements().size(), 3u);
}

// A server built with its invitation sender unset.
class NoSenderTest : public CollabTest {
 protected:
  NoSenderTest() { with_sender_ = false; }
};

// With no sender, invitation creation answers 503 and stores no invitation row.
TEST_F(NoSenderTest, InvitationWithoutSenderStoresNothing) {
  const std::string ws = Workspace("ann", "acme");
  Reply r = Do("POST", "/api/v1/workspaces/" + ws + "/invitations",
               "{\"email\":\"bob@example.com\",\"role\":\"member\"}", As("ann"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Slug(), "email-unavailable");
  EXPECT_EQ(r.Str("detail"), "Invitation delivery is temporarily unavailable.");
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_invitations"), 0);
}

TEST_F(CollabTest, CustomScreens) {
  const std::string ws = Workspace("ann", "acme");
  const std::string base = "/api/v1/workspaces/" + ws + "/custom-screens";
  Reply empty = Do("GET", base, "", As("ann"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"items\":[]}\n");
  EXPECT_EQ(Do("POST", base, "", As("ann")).Slug(), "invalid-json");
  Reply made = Do("POST", base,
                  "{\"slug\":\"board\",\"title\":\"Board\",\"icon\":\"grid\","
                  "\"definition\":{\"root\":{\"type\":\"column\",\"children\":[]}},\"data\":{}}",
                  As("ann"));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.Str("id");
  // Returns -1 when the version is missing or not an integer, so a wrong reply fails the
  // comparison instead of crashing.
  auto version = [](const Reply& r) { return r.Json().Find("version")->AsInt64().value_or(-1); };
  EXPECT_EQ(version(made), 1);

  // A missing, zero, non-numeric, negative or partly numeric version is a 409 "conflict", not a
  // validation error.
  for (const char* query : {"", "?version=0", "?version=abc", "?version=-1", "?version=1x"}) {
    SCOPED_TRACE(query);
    Reply r = Do("DELETE", base + "/" + id + query, "", As("ann"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.Slug(), "conflict");
  }
  // Writing a data key bumps the screen's version from 1 to 2.
  Reply data = Do("PUT", base + "/" + id + "/data/count", "{\"value\":3,\"version\":1}",
                  As("ann"));
  ASSERT_EQ(data.status, 200) << data.body;
  EXPECT_EQ(version(data), 2);
  EXPECT_EQ(Do("GET", base + "/" + id, "", As("ann")).status, 200);
  // A caller outside the workspace learns nothing about the screen.
  EXPECT_EQ(Do("GET", base + "/" + id, "", As("zed")).status, 404);
  // Deleting with the stale version 1 is 409. The current version 2 deletes, and the screen is
  // then 404.
  EXPECT_EQ(Do("DELETE", base + "/" + id + "?version=1", "", As("ann")).status, 409);
  EXPECT_EQ(Do("DELETE", base + "/" + id + "?version=2", "", As("ann")).status, 204);
  EXPECT_EQ(Do("GET", base + "/" + id, "", As("ann")).status, 404);
}

TEST_F(CollabTest, StaleBootstrapAnswer) {
  qor::net::Request req;
  req.path = "/api/v1/workspaces/x/bootstrap";
  // Called directly with no HTTP. The stale-bootstrap error becomes a 409 in plain JSON with a
  // code, detail and problem type URL. A wrapped not-found becomes a 404.
  qor::net::Response r = server_->CollaborationFail(req, collaboration::ErrBootstrapStale);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body,
            "{\"code\":\"bootstrap_stale\",\"detail\":\"Workspace access changed while loading. "
            "Fetch a fresh bootstrap before reconnecting.\",\"status\":409,"
            "\"type\":\"https://qor.app/problems/bootstrap_stale\"}\n");
  qor::net::Response other =
      server_->CollaborationFail(req, qor::Wrap(domain::ErrNotFound, "screen"));
  EXPECT_EQ(other.status, 404);
}

TEST_F(CollabTest, ProfileAndAvatar) {
  UserID("ann");
  // An empty name is refused as "invalid-profile". A valid update is audited with no workspace.
  Reply bad = Do("PATCH", "/api/v1/account/profile", "{\"name\":\"\"}", As("ann"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Slug(), "invalid-profile");
  Reply ok = Do("PATCH", "/api/v1/account/profile", "{\"name\":\"Ann A\",\"title\":\"Lead\"}",
                As("ann"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Str("name"), "Ann A");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'user.profile.updated' AND "
                  "workspace_id IS NULL"),
            1);
  // 3 << 20 is 3145728 bytes of name. The server refuses it as "invalid-json", so the body is
  // rejected before the profile is validated.
  Reply big = Do("PATCH", "/api/v1/account/profile",
                 "{\"name\":\"" + std::string(3 << 20, 'a') + "\"}", As("ann"));
  EXPECT_EQ(big.Slug(), "invalid-json");
  // A user with no avatar gets 404.
  EXPECT_EQ(Do("GET", "/api/v1/users/" + UserID("ann") + "/avatar", "", As("ann")).status, 404);
}


// The file routes over the single-machine object store, whose upload route listens apart.
class FileTest : public CollabTest {
 protected:
  // Runs a second listener just for uploads. Its per-request body limit comes from the adapter.
  // Its handler reads adapter_ at request time: adapter_ is set after the listener is created but
  // before Start, so no request sees it empty.
  void Configure(Server& server) override {
    CollabTest::Configure(server);
    root_ = ::testing::TempDir() + "/httpapi_files_" + std::to_string(::getpid());
    qor::net::ServerOptions options;
    options.body_limit_for = [](const qor::net::Request& req) {
      return filestorage::NativeAdapter::BodyLimitFor(req, qor::net::BodyLimit{});
    };
    auto listener = qor::net::Server::Listen(options, [this](qor::net::Request& req) {
      return adapter_->Handler([](qor::net::Request&) {
        return qor::net::Response::Error(404, "no");
      })(req);
    });
    ASSERT_TRUE(listener);
    uploads_ = std::move(*listener);
    filestorage::NativeAdapterOptions adapter_options;
    adapter_options.clock = &clock_;
    // The adapter builds upload URLs from the upload listener's own address and signs them with a
    // 40-byte key on the test clock.
    auto adapter = filestorage::NewNativeAdapter(root_, "http://" + uploads_->address(),
                                                 std::string(40, 'k'), adapter_options);
    ASSERT_TRUE(adapter) << adapter.error().Message();
    adapter_ = std::move(*adapter);
    uploads_->Start();
    auto repo = filestorage::NewPostgres(pool_.get());
    ASSERT_TRUE(repo);
    files_repo_ = std::move(*repo);
    // Storage rules: three content types, at most 10485760 bytes (10 × 1024 × 1024), and a
    // 10-minute intent lifetime.
    filestorage::Config config;
    config.bucket = "qor-files";
    config.allowed_content_types = {"application/pdf", "image/png", "image/jpeg"};
    config.maximum_size_bytes = 10485760;
    config.intent_ttl = std::chrono::minutes(10);
    config.clock = &clock_;
    auto service =
        filestorage::NewService(config, files_repo_.get(), adapter_.get(), adapter_.get());
    ASSERT_TRUE(service) << service.error().Message();
    files_ = std::move(*service);
    server.WithFileStorage(*files_);
  }
  // The base teardown comes first, then the upload listener is shut down if it was started.
  void TearDown() override {
    CollabTest::TearDown();
    if (uploads_) (void)uploads_->Shutdown(5s);
  }

  // Intent, PUT and finalize; returns the finalize reply.
  Reply Upload(const std::string& ws, const std::string& purpose, const std::string& name,
               const std::string& type, const std::string& bytes, const std::string& key) {
    // Posts an intent with an idempotency key and the bytes' SHA-256. It PUTs the bytes to the
    // returned URL with the returned headers, remembers the intent id, then finalizes with the
    // same purpose.
    Fields h = As("ann");
    h.push_back({"Idempotency-Key", key});
    Reply intent = Do("POST", "/api/v1/workspaces/" + ws + "/file-uploads",
                      "{\"purpose\":\"" + purpose + "\",\"fileName\":\"" + name +
                          "\",\"contentType\":\"" + type + "\",\"sizeBytes\":" +
                          std::to_string(bytes.size()) + ",\"checksumSha256\":\"" +
                          qor::crypto::Sha256Hex(bytes) + "\"}",
                      h);
    EXPECT_EQ(intent.status, 201) << intent.body;
    auto v = intent.Json();
    // An intent reply without a URL is returned as it is, so the caller sees the refusal itself.
    if (v.Find("url") == nullptr) return intent;
    EXPECT_EQ(v.Find("method")->string_value(), "PUT");
    Fields put_headers;
    for (const auto& m : v.Find("headers")->members()) {
      put_headers.push_back({m.name, m.value.string_value()});
    }
    qor::net::ClientRequest put;
    put.method = "PUT";
    put.url = v.Find("url")->string_value();
    put.headers = put_headers;
    put.body = bytes;
    auto stored = client_->Do(Ctx(), put);
    EXPECT_TRUE(stored);
    if (stored) {
      EXPECT_EQ(stored->status() / 100, 2) << stored->body;
    }
    last_intent_ = v.Find("intentId")->string_value();
    return Do("POST", "/api/v1/workspaces/" + ws + "/file-uploads/" + last_intent_ + "/finalize",
              "{\"purpose\":\"" + purpose + "\"}", As("ann"));
  }

  std::string root_;
  std::string last_intent_;
  std::unique_ptr<qor::net::Server> uploads_;
  std::unique_ptr<filestorage::NativeAdapter> adapter_;
  std::unique_ptr<filestorage::Postgres> files_repo_;
  std::unique_ptr<filestorage::Service> files_;
};

// Plain names go unquoted. Names with spaces are quoted, with quotes and backslashes escaped.
// Non-ASCII names use the UTF-8 percent-encoded filename* form.
TEST(ContentDispositionForm, Rules) {
  struct Case {
    const char* name;
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"token", "plan.pdf", "attachment; filename=plan.pdf"},
      {"space", "my plan.pdf", "attachment; filename=\"my plan.pdf\""},
      {"quote and backslash", "a\"b\\c", "attachment; filename=\"a\\\"b\\\\c\""},
      {"non-ASCII", "\xE2\x82\xAC.pdf", "attachment; filename*=utf-8''%E2%82%AC.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentDisposition(c.file), c.want);
  }
}

TEST_F(FileTest, UploadFinalizeDownload) {
  const std::string ws = Workspace("ann", "acme");
  const std::string bytes = "%PDF-1.4 quarterly plan";
  Reply first = Upload(ws, "", "\xE2\x82\xAC.pdf", "application/pdf", bytes, "key-0123456789abcdef");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string file_id = first.Str("id");
  // Finalizing the same intent again returns the same file id and emits no second file.created
  // event.
  Reply second = Do("POST", "/api/v1/workspaces/" + ws + "/file-uploads/" + last_intent_ +
                                "/finalize",
                    "{\"purpose\":\"\"}", As("ann"));
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.Str("id"), file_id);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events WHERE workspace_id = $1::uuid AND "
                  "event_type = 'file.created'",
                  {ws}),
            1);

  const std::string content = "/api/v1/workspaces/" + ws + "/files/" + file_id + "/content";
  Reply download = Do("GET", content, "", As("ann"));
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.body, bytes);
  EXPECT_EQ(download.Header("Content-Type"), "application/pdf");
  // The stored name comes back in the percent-encoded filename* form.
  EXPECT_EQ(download.Header("Content-Disposition"), "attachment; filename*=utf-8''%E2%82%AC.pdf");
  EXPECT_EQ(download.Header("Cache-Control"), "no-store");

  // Same length, other bytes: nothing is sent.
  const std::string key = Text("SELECT storage_key FROM files WHERE id = $1", {file_id});
  // Overwriting the object with 'x' bytes of the same length defeats a size check, so only a
  // content check can catch it. The altered file answers 502.
  std::ofstream(adapter_->ObjectPath("qor-files", key), std::ios::trunc | std::ios::binary)
      << std::string(bytes.size(), 'x');
  Reply altered = Do("GET", content, "", As("ann"));
  EXPECT_EQ(altered.status, 502);
  EXPECT_EQ(altered.Slug(), "file-content-unavailable");
  // An unknown file id is 404.
  EXPECT_EQ(Do("GET", "/api/v1/workspaces/" + ws + "/files/fil_0123/content", "", As("ann"))
                .status,
            404);

  // Without a key, or with a short one, nothing is created.
  Fields short_key = As("ann");
  // The intent has no purpose member and a 15-byte Idempotency-Key, and it is refused as
  // "invalid-file-upload".
  short_key.push_back({"Idempotency-Key", std::string(15, 'k')});
  Reply refused = Do("POST", "/api/v1/workspaces/" + ws + "/file-uploads",
                     "{\"fileName\":\"a.pdf\",\"contentType\":\"application/pdf\","
                     "\"sizeBytes\":3,\"checksumSha256\":\"" +
                         qor::crypto::Sha256Hex("abc") + "\"}",
                     short_key);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Slug(), "invalid-file-upload");
  // An avatar intent from a non-member is 400. An agent-logo intent naming a project the caller
  // cannot reach is 403.
  Reply avatar = Do("POST", "/api/v1/workspaces/" + ws + "/file-uploads",
                    "{\"purpose\":\"avatar\"}", As("zed"));
  EXPECT_EQ(avatar.status, 400);
  EXPECT_EQ(Do("POST", "/api/v1/workspaces/" + ws + "/file-uploads",
               "{\"purpose\":\"agent-logo\",\"projectId\":\"prj_x\"}", As("ann"))
                .status,
            403);
}

TEST_F(FileTest, LogoWhoseBytesDoNotMatchItsTypeIsRefusedAtFinalize) {
  const std::string ws = Workspace("ann", "acme");
  // The explicit length of 70 keeps the embedded zero bytes, which a NUL-terminated constructor
  // would cut off.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
      "\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63"
      "\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44"
      "\xae\x42\x60\x82",
      70);
  // The upload is declared as JPEG, and finalize refuses it. The intent stays "verified" and no
  // file row is created.
  Reply wrong = Upload(ws, "workspace-logo", "logo.jpg", "image/jpeg", png, "logo-0123456789abcd");
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(wrong.Slug(), "invalid-file-upload");
  EXPECT_EQ(Text("SELECT status FROM file_upload_intents WHERE id = $1", {last_intent_}),
            "verified");
  EXPECT_EQ(Count("SELECT count(*) FROM files WHERE workspace_id = $1::uuid", {ws}), 0);

  // The same bytes declared as PNG are accepted, and the purpose is recorded in the file's
  // metadata.
  Reply right = Upload(ws, "workspace-logo", "logo.png", "image/png", png, "logo-abcdef0123456789");
  ASSERT_EQ(right.status, 201) << right.body;
  EXPECT_EQ(right.Json().Find("metadata")->Find("purpose")->string_value(), "workspace-logo");
  // A non-owner without "workspace.update" never reaches file storage.
  AddMember(ws, "bob", "member");
  // A plain member is refused before file storage is reached.
  Reply denied = Do("POST", "/api/v1/workspaces/" + ws + "/file-uploads",
                    "{\"purpose\":\"workspace-logo\"}", As("bob"));
  EXPECT_EQ(denied.status, 403);
}


TEST_F(CollabTest, RevocationListGoesOnAfterAFailure) {
  auto revocation = [](const char* target, bool stamped) {
    collaboration::RealtimeRevocation r;
    r.target_user_id = target;
    r.generation = "gen_1";
    r.scope.workspace_id = "ws-1";
    if (stamped) r.revoked_at = qor::Time(std::chrono::seconds(1765792800));
    return r;
  };
  domain::Principal actor;
  actor.user_id = "u-actor";
  // A single stamped revocation is accepted and sent.
  EXPECT_TRUE(server_->RevokeCollaborationAccesses(Ctx(), actor, {revocation("u-1", true)}));
  // The second entry has no timestamp. Its error is returned, but the third entry is still sent,
  // for three requests in all.
  qor::Status st = server_->RevokeCollaborationAccesses(
      Ctx(), actor,
      {revocation("u-1", true), revocation("u-2", false), revocation("u-3", true)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "collaboration revocation is missing its commit timestamp");
  auto sent = TidewireRequests("/internal/v1/revocations");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[2].body.find("\"targetUserId\":\"u-3\""), std::string::npos);
}

TEST_F(CollabTest, UnexpectedProfileFailureIsLogged) {
  UserID("ann");
  // Makes UPDATEs on users fail, so the profile write hits an error that is not a domain error.
  RefuseWrites("users", "UPDATE");
  Reply r = Do("PATCH", "/api/v1/account/profile", "{\"name\":\"Ann\",\"title\":\"\"}", As("ann"));
  // An unexpected failure becomes a 500 "internal" and is logged.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Slug(), "internal");
  EXPECT_NE(Log().find("request failed"), std::string::npos);
}

// Every route with a path value stored in a uuid column, called with values that are no
// UUID: each is an absent record, never a cast that fails in the database. Path values that
// are not UTF-8, uuid or text, name nothing either, and are refused before any statement.
TEST_F(FileTest, MalformedIdsInPathsAreNotFound) {
  const std::string ws = Workspace("ann", "acme");
  const std::string ann = UserID("ann");
  struct Route {
    const char* method;
    const char* pattern;
    const char* body = "{}";  // for methods with a body
  };
  // Every route with an id in its path. A path value becomes a database parameter, so each route
  // must handle malformed values without a failed cast reaching the client.
  const Route kRoutes[] = {
      {"GET", "/api/v1/workspaces/{workspaceID}"},
      {"PATCH", "/api/v1/workspaces/{workspaceID}"},
      {"DELETE", "/api/v1/workspaces/{workspaceID}"},
      {"GET", "/api/v1/workspaces/{workspaceID}/members"},
      {"PATCH", "/api/v1/workspaces/{workspaceID}/members/{userID}", "{\"role\":\"member\"}"},
      {"DELETE", "/api/v1/workspaces/{workspaceID}/members/{userID}"},
      {"GET", "/api/v1/workspaces/{workspaceID}/invitations"},
      {"POST", "/api/v1/workspaces/{workspaceID}/invitations"},
      {"DELETE", "/api/v1/workspaces/{workspaceID}/invitations/{invitationID}"},
      {"DELETE", "/api/v1/devices/{deviceID}"},
      {"GET", "/api/v1/users/{userID}/avatar"},
      {"GET", "/api/v1/workspaces/{workspaceID}/custom-screens"},
      {"POST", "/api/v1/workspaces/{workspaceID}/custom-screens"},
      {"GET", "/api/v1/workspaces/{workspaceID}/custom-screens/{screenID}"},
      {"PUT", "/api/v1/workspaces/{workspaceID}/custom-screens/{screenID}"},
      {"DELETE", "/api/v1/workspaces/{workspaceID}/custom-screens/{screenID}?version=1"},
      {"PUT", "/api/v1/workspaces/{workspaceID}/custom-screens/{screenID}/data/{dataKey}"},
      {"GET", "/api/v1/workspaces/{workspaceID}/files/{fileId}/content"},
      {"POST", "/api/v1/workspaces/{workspaceID}/file-uploads"},
      {"POST", "/api/v1/workspaces/{workspaceID}/file-uploads/{intentID}/finalize"},
      {"DELETE", "/api/v1/workspaces/{workspaceID}/file-uploads/{intentID}"},
      {"POST", "/api/v1/workspaces/{workspaceID}/realtime/tickets"},
      {"POST", "/api/v1/workspaces/{workspaceID}/presence/heartbeat"},
      {"POST", "/api/v1/workspaces/{workspaceID}/typing"},
      {"POST", "/api/v1/workspaces/{workspaceID}/voice/tokens"},
      {"POST", "/api/v1/workspaces/{workspaceID}/documents/{documentID}/tokens"},
  };
  struct Bad {
    std::string text;
    bool utf8;  // false: decodes to bytes that are not UTF-8
  };
  // The first three values are valid UTF-8 but are not UUIDs. The last three decode to bytes that
  // are not valid UTF-8.
  const Bad kBad[] = {{"not-a-uuid", true}, {"%00", true},     {std::string(40, 'a'), true},
                      {"%ff%fe", false},    {"%c3%28", false}, {"%ed%a0%80", false}};
  struct Value {
    const char* name;
    std::string valid;
    bool uuid;  // false: a text id, made malformed only with bytes that are not UTF-8
  };
  // Each value of a route is made malformed in turn while the others stay valid.
  const Value kValues[] = {
      {"{workspaceID}", ws, true},
      {"{userID}", ann, true},
      {"{invitationID}", "00000000-0000-4000-8000-000000000001", true},
      {"{deviceID}", "00000000-0000-4000-8000-000000000002", true},
      {"{screenID}", "screen_x", false},
      {"{dataKey}", "k", false},
      {"{fileId}", "f1", false},
      {"{intentID}", "upl_x", false},
      {"{documentID}", "d1", false},
  };
  // For each route, each placeholder in turn gets every bad value while the other placeholders
  // keep valid values.
  for (const Route& route : kRoutes) {
    for (const Value& malformed : kValues) {
      const std::string pattern = route.pattern;
      if (pattern.find(malformed.name) == std::string::npos) continue;
      for (const Bad& bad : kBad) {
        // Text ids accept any valid UTF-8, so only the non-UTF-8 values make them malformed.
        if (bad.utf8 && !malformed.uuid) continue;
        std::string path = pattern;
        for (const Value& v : kValues) {
          const auto at = path.find(v.name);
          if (at == std::string::npos) continue;
          // Each placeholder occurs once in a pattern, so replacing the first match fills it in.
          path.replace(at, std::string_view(v.name).size(),
                       v.name == malformed.name ? bad.text : v.valid);
        }
        SCOPED_TRACE(std::string(route.method) + " " + path);
        Fields headers = As("ann");
        std::string body;
        // GET and DELETE requests carry no body. Other methods get the route's JSON body with its
        // content type.
        if (std::string_view(route.method) != "GET" && std::string_view(route.method) != "DELETE") {
          headers.push_back({"Content-Type", "application/json"});
          body = route.body;
        }
        Reply r = Do(route.method, path, body, headers);
        // Bytes that are not UTF-8 are always 404 "not-found", whichever value carries them.
        if (!bad.utf8) {
          EXPECT_EQ(r.status, 404) << r.body;
          EXPECT_EQ(r.Slug(), "not-found");
          continue;
        }
        // The route's own answer for a workspace the caller is no member of or an absent
        // record, or its validation of the empty body: never a failed cast or a 5xx.
        const std::set<std::pair<int, std::string>> kAnswers = {
            {403, "forbidden"}, {404, "not-found"}, {409, "conflict"}};
        // Any other answer, especially a 5xx, means a cast failed or a value leaked into a
        // statement.
        EXPECT_TRUE(kAnswers.contains({r.status, r.Slug()})) << r.status << " " << r.body;
      }
    }
  }
  // No ERROR log entry appeared across all these calls.
  EXPECT_EQ(Log().find("\"level\":\"ERROR\""), std::string::npos) << Log();

  // Text the database cannot read as a uuid, or as text at all, is the caller's fault
  // wherever it comes from.
  for (const std::string& value : {std::string("not-a-uuid"), std::string("\xff\xfe")}) {
    SCOPED_TRACE(value);
    // A cast failure straight from the database, for a non-UUID or for non-UTF-8 bytes, still
    // counts as an expected domain error and becomes a 400 "invalid-request".
    auto cast = pool_->QueryRow(Ctx(), "SELECT $1::uuid", {value});
    ASSERT_FALSE(cast);
    qor::net::Request req;
    req.path = "/api/v1/x";
    EXPECT_TRUE(IsExpectedDomainError(cast.error()));
    const qor::net::Response answer = WriteDomainError(req, cast.error());
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find("/problems/invalid-request\""), std::string::npos) << answer.body;
  }
}

}  // namespace
}  // namespace keelhouse::httpapi
