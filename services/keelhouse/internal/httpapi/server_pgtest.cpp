// The API's handler chain over HTTP (libs/net on a loopback port) against a real PostgreSQL.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "libs/net/server.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/admin/repository.hpp"
#include "services/keelhouse/internal/admin/service.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/native_accounts.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/store.hpp"
#include "services/keelhouse/internal/nativeauth/service.hpp"
#include "services/keelhouse/internal/runtimeidentity/service_auth.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;
using Fields = qor::net::HeaderFields;

constexpr const char* kOrigin = "https://app.example";
const std::string kPortlatchToken(40, 'p');
const std::string kTidewireToken(40, 't');

// Signed-in browser sessions for tests: "Authorization: Test <identity>" names an identity
// registered here, with the authentication time the test chose.
class TestResolver final : public auth::KratosResolver {
 public:
  void Set(const std::string& identity, qor::Time authenticated_at) {
    std::lock_guard lock(mu_);
    times_[identity] = authenticated_at;
  }
  qor::Result<auth::KratosIdentity> Resolve(const qor::Ctx&,
                                            const qor::net::Request& req) override {
    const std::string_view h = req.headers.Get("Authorization").value_or("");
    if (!h.starts_with("Test ")) return qor::Fail(domain::ErrUnauthenticated);
    const std::string id(h.substr(5));
    std::lock_guard lock(mu_);
    auto it = times_.find(id);
    if (it == times_.end()) return qor::Fail(domain::ErrUnauthenticated);
    return auth::KratosIdentity{id,   "kratos-" + id, id + "@example.com",
                                true, "User " + id,   it->second};
  }

 private:
  std::mutex mu_;
  std::map<std::string, qor::Time> times_;  // guarded by mu_
};

struct Reply {
  int status = 0;
  std::string body;
  Fields headers;
  std::string Header(std::string_view name) const {
    return std::string(qor::net::FindHeader(headers, name).value_or(""));
  }
  qor::json::Value Json() const {
    auto v = qor::json::Parse(body);
    return v ? *v : qor::json::Value();
  }
  std::string Str(std::string_view key) const {
    auto v = Json();
    const qor::json::Value* m = v.Find(key);
    return m != nullptr && m->is_string() ? m->string_value() : std::string("<absent>");
  }
  std::string Slug() const {
    const std::string type = Str("type");
    const auto slash = type.rfind('/');
    return slash == std::string::npos ? type : type.substr(slash + 1);
  }
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = database::FreshTestDatabase();
    ASSERT_TRUE(url) << url.error().Message();
    auto config = qor::pg::ParsePoolURL(*url);
    ASSERT_TRUE(config);
    config->options.max_conns = 8;
    auto pool = qor::pg::Pool::Create(*config);
    ASSERT_TRUE(pool);
    pool_ = std::move(*pool);
    db_ = std::make_unique<store::Postgres>(*pool_);
    store_ = std::make_unique<PostgresStore>(*db_);
    users_ = std::make_unique<auth::StoreUsers>(*db_);
    authenticator_ = std::make_unique<auth::Authenticator>(*users_, resolver_, &clock_);
    repository_ = std::make_unique<admin::StoreRepository>(*db_);
    auto admin_service = admin::Service::NewService(*repository_, {10, 100, 80}, clock_);
    ASSERT_TRUE(admin_service);
    admin_ = std::make_unique<admin::Service>(std::move(*admin_service));

    token_path_ = ::testing::TempDir() + "/httpapi_portlatch_" + std::to_string(::getpid());
    WriteTokenFile(kPortlatchToken);
    auto service_auth = runtimeidentity::NewScopedServiceAuthenticator(
        {{"portlatch", runtimeidentity::FileSecretSource(token_path_)}});
    ASSERT_TRUE(service_auth);
    service_auth_ = std::make_unique<runtimeidentity::ServiceAuthenticator>(*service_auth);

    Config cfg;
    cfg.allowed_origins = {kOrigin};
    cfg.platform_admin_identity_ids = {" ID-ADMIN ", ""};
    cfg.request_timeout = 2s;
    qor::log::LoggerOptions log_options;
    log_options.sink = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.append(line);
    };
    server_ = std::make_unique<Server>(*store_, *authenticator_, qor::log::Logger(log_options), cfg,
                                       &clock_);
    if (with_admin_) server_->WithAdmin(*admin_);
    server_->WithRuntimeIdentity(*service_auth_);
    server_->WithServerManagedWorkspaces();
    server_->WithWorkspaceShutdown([this](std::string_view id) {
      std::lock_guard lock(log_mu_);
      shutdowns_.emplace_back(id);
    });
    Configure(*server_);
    Listen(*server_, listener_);
    auto client = qor::net::Client::Create({});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }

  void TearDown() override {
    if (listener_) (void)listener_->Shutdown(5s);
    std::remove(token_path_.c_str());
  }

  // Further setters of a fixture, before the handler is built.
  virtual void Configure(Server&) {}

  static void Listen(Server& server, std::unique_ptr<qor::net::Server>& out) {
    qor::net::Handler handler = server.Handler();
    qor::net::ServerOptions options;
    options.worker_threads = 4;
    server.ConfigureListener(options);
    auto listener = qor::net::Server::Listen(options, std::move(handler));
    ASSERT_TRUE(listener) << listener.error().Message();
    out = std::move(*listener);
    out->Start();
  }

  void WriteTokenFile(const std::string& token) {
    std::ofstream(token_path_, std::ios::trunc) << token << "\n";
  }

  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  Reply Do(std::string method, std::string_view path, std::string body = "", Fields headers = {},
           qor::net::Server* target = nullptr) {
    qor::net::ClientRequest req;
    req.method = std::move(method);
    req.url =
        "http://" + (target != nullptr ? target : listener_.get())->address() + std::string(path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto r = client_->Do(Ctx(), req);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    return {r->head.status, r->body, r->head.headers};
  }

  // A signed-in browser identity, authenticated `ago` before the test clock's now; returns the
  // Authorization header.
  Fields As(const std::string& identity, qor::Nanos ago = 1min) {
    resolver_.Set(identity, clock_.Now() - ago);
    return {{"Authorization", "Test " + identity}};
  }
  std::string UserID(const std::string& identity) {
    auto u = db_ ? store::EnsureUser(*db_, Ctx(), identity, identity + "@example.com",
                                     "User " + identity)
                 : qor::Result<domain::User>(qor::Fail(domain::ErrNotFound));
    EXPECT_TRUE(u) << u.error().Message();
    return u ? u->id : "";
  }
  std::string Workspace(const std::string& owner_identity, const std::string& slug) {
    store::CreateWorkspaceParams p;
    p.owner_user_id = UserID(owner_identity);
    p.name = "Workspace " + slug;
    p.slug = slug;
    p.max_owned = 10;
    p.runtime_environment = "staging";
    auto ws = store::CreateWorkspace(*db_, Ctx(), p);
    EXPECT_TRUE(ws) << ws.error().Message();
    return ws ? ws->id : "";
  }
  void AddMember(const std::string& workspace, const std::string& identity, const char* role) {
    auto r = pool_->Exec(Ctx(),
                         "INSERT INTO workspace_memberships (workspace_id, user_id, role) "
                         "VALUES ($1, $2, $3)",
                         {workspace, UserID(identity), std::string(role)});
    ASSERT_TRUE(r) << r.error().Message();
  }
  int64_t Count(std::string_view sql, const std::vector<qor::pg::Param>& params = {}) {
    auto row = pool_->QueryRow(Ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? *row->Get<int64_t>(0) : -1;
  }
  std::string Text(std::string_view sql, const std::vector<qor::pg::Param>& params = {}) {
    auto row = pool_->QueryRow(Ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    if (!row) return "";
    auto v = row->Get<std::optional<std::string>>(0);
    return v && *v ? **v : "<null>";
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Whole seconds, so that times survive the database's microseconds unchanged.
  qor::FakeClock clock_{
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())};
  bool with_admin_ = true;
  TestResolver resolver_;
  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<store::Postgres> db_;
  std::unique_ptr<PostgresStore> store_;
  std::unique_ptr<auth::StoreUsers> users_;
  std::unique_ptr<auth::Authenticator> authenticator_;
  std::unique_ptr<admin::StoreRepository> repository_;
  std::unique_ptr<admin::Service> admin_;
  std::string token_path_;
  std::unique_ptr<runtimeidentity::ServiceAuthenticator> service_auth_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<qor::net::Server> listener_;
  std::unique_ptr<qor::net::Client> client_;
  std::mutex log_mu_;
  std::string log_;                     // guarded by log_mu_
  std::vector<std::string> shutdowns_;  // guarded by log_mu_
};

void ExpectSecurityHeaders(const Reply& r) {
  EXPECT_FALSE(r.Header("X-Request-ID").empty());
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.Header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
}

TEST_F(ApiTest, HealthRoutes) {
  Reply live = Do("GET", "/health/live");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "{\"status\":\"ok\"}\n");
  ExpectSecurityHeaders(live);
  EXPECT_TRUE(live.Header("X-Request-ID").starts_with("req_"));

  Reply post = Do("POST", "/health/live");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  ExpectSecurityHeaders(post);

  Reply head = Do("HEAD", "/health/live");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  Reply ready = Do("GET", "/health/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");

  Reply missing = Do("GET", "/nothing/here");
  EXPECT_EQ(missing.status, 404);
  ExpectSecurityHeaders(missing);
}

// A database that accepts connections and never answers: the readiness check gives up after
// its 3 s deadline, and liveness does not care.
TEST_F(ApiTest, ReadyWithStoppedDatabaseIsNotReadyWithinItsDeadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto config = qor::pg::ParsePoolURL(
      "postgres://qor@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/qor");
  ASSERT_TRUE(config);
  auto dead_pool = qor::pg::Pool::Create(*config);
  ASSERT_TRUE(dead_pool);
  store::Postgres dead_db(**dead_pool);
  PostgresStore dead_store(dead_db);
  Server server(dead_store, *authenticator_,
                qor::log::Logger({.min_level = qor::log::Level::kError}), Config{}, &clock_);
  std::unique_ptr<qor::net::Server> listener;
  Listen(server, listener);

  const auto start = std::chrono::steady_clock::now();
  Reply ready = Do("GET", "/health/ready", "", {}, listener.get());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.Slug(), "not-ready");
  EXPECT_EQ(ready.Str("detail"), "The database is unavailable.");
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(Do("GET", "/health/live", "", {}, listener.get()).status, 200);
  (void)listener->Shutdown(5s);
  ::close(fd);
}

TEST_F(ApiTest, OriginCsrfAndAuthentication) {
  Reply csrf = Do("POST", "/api/v1/workspaces", "{}", {{"Cookie", "ory_kratos_session=abc"}});
  EXPECT_EQ(csrf.status, 403);
  EXPECT_EQ(csrf.Slug(), "csrf");
  EXPECT_EQ(csrf.Str("detail"), "The request origin is invalid.");

  Reply anon = Do("POST", "/api/v1/workspaces", "{}", {{"X-Request-ID", "abcdefgh"}});
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.Slug(), "unauthenticated");
  EXPECT_EQ(anon.Str("requestId"), "abcdefgh");
  EXPECT_EQ(anon.Header("X-Request-ID"), "abcdefgh");
  EXPECT_EQ(anon.Str("instance"), "/api/v1/workspaces");
  EXPECT_EQ(anon.Header("Content-Type"), "application/problem+json");

  Reply origin = Do("GET", "/health/live", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(origin.Slug(), "origin-not-allowed");
  ExpectSecurityHeaders(origin);

  Reply preflight = Do("OPTIONS", "/api/v1/workspaces", "", {{"Origin", kOrigin}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(preflight.Header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  ExpectSecurityHeaders(preflight);

  Reply redirect = Do("GET", "/api/v1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/api/v1/");

  EXPECT_EQ(Do("GET", "/api/v1/no/such/route").status, 401);
  // Without a collaboration service the realtime socket is no root route: it is protected.
  EXPECT_EQ(Do("GET", "/api/v1/realtime/ws").status, 401);
  // The device token exchange is a root route: no CSRF check whatever cookies it carries.
  Reply exchange = Do("POST", "/api/v1/devices/token", "{\"grantType\":\"x\"}",
                      {{"Cookie", "ory_kratos_session=abc"}});
  EXPECT_EQ(exchange.status, 401);
  EXPECT_EQ(exchange.Slug(), "unauthenticated");
  Reply unknown = Do("GET", "/api/v1/no/such/route", "", As("ann"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  // Without an administration service the admin routes would not exist; with it they do.
  EXPECT_EQ(Do("GET", "/api/v1/admin/overview", "", As("ann")).status, 403);

  // A browser request with its session cookie passes with the CSRF pair.
  Fields browser = As("ann");
  const std::string token(24, 'c');
  browser.push_back({"Cookie", "ory_kratos_session=abc; qor_csrf=" + token});
  browser.push_back({"Origin", kOrigin});
  browser.push_back({"X-CSRF-Token", token});
  EXPECT_EQ(Do("POST", "/api/v1/workspaces", "{}", browser).Slug(), "server-managed-workspaces");
}

TEST_F(ApiTest, SessionIssuesCsrfCookieOnce) {
  Reply first = Do("GET", "/api/v1/session", "", As("id-admin"));
  ASSERT_EQ(first.status, 200);
  const std::string cookie = first.Header("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("qor_csrf=csrf_")) << cookie;
  EXPECT_NE(cookie.find("; Path=/; Max-Age=86400; Secure; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(cookie.find("HttpOnly"), std::string::npos);
  const std::string token = first.Header("X-CSRF-Token");
  EXPECT_EQ(token.size(), 37u);
  EXPECT_EQ(cookie.substr(9, 37), token);
  auto body = first.Json();
  ASSERT_NE(body.Find("platformAdmin"), nullptr);
  EXPECT_TRUE(body.Find("platformAdmin")->bool_value());
  EXPECT_EQ(body.Find("user")->Find("authMethod")->string_value(), "kratos");

  Fields again = As("ann");
  again.push_back({"Cookie", "qor_csrf=" + token});
  Reply second = Do("GET", "/api/v1/session", "", again);
  EXPECT_EQ(second.Header("Set-Cookie"), "");
  EXPECT_EQ(second.Header("X-CSRF-Token"), token);
  EXPECT_FALSE(second.Json().Find("platformAdmin")->bool_value());
}

TEST_F(ApiTest, AuditedRouteWhoseAuditFailsAnswers503AndNeverRuns) {
  const std::string ws = Workspace("ann", "acme");
  auto made =
      pool_->ExecScript(Ctx(),
                        "CREATE FUNCTION test_refuse_audit() RETURNS trigger LANGUAGE plpgsql "
                        "AS $$ BEGIN RAISE EXCEPTION 'audit refused'; END $$;"
                        "CREATE TRIGGER test_refuse_audit BEFORE INSERT ON audit_events "
                        "FOR EACH ROW EXECUTE FUNCTION test_refuse_audit();");
  ASSERT_TRUE(made) << made.error().Message();
  Reply r = Do("PATCH", "/api/v1/workspaces/" + ws, "{\"name\":\"Renamed\",\"slug\":\"renamed\"}",
               As("ann"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Slug(), "audit-unavailable");
  EXPECT_EQ(r.Str("detail"),
            "The operation was not forwarded because its actor could not be recorded.");
  EXPECT_EQ(Text("SELECT name FROM workspaces WHERE id = $1", {ws}), "Workspace acme");
  EXPECT_NE(Log().find("append required audit event"), std::string::npos);
  // A route without the wrapper is unaffected.
  EXPECT_EQ(Do("GET", "/api/v1/workspaces/" + ws, "", As("ann")).status, 200);
}

TEST_F(ApiTest, MutationAuditRowsAndClientAddress) {
  const std::string ws = Workspace("ann", "acme");
  Fields h = As("ann");
  h.push_back({"X-QOR-Client-IP", "198.51.100.7"});
  h.push_back({"User-Agent", "qor-test/1"});
  h.push_back({"X-Request-ID", "req-audit-1"});
  Reply r = Do("PATCH", "/api/v1/workspaces/" + ws, "{\"name\":\"Acme\",\"slug\":\"ACME-2\"}", h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Str("slug"), "acme-2");
  EXPECT_EQ(r.Str("role"), "owner");
  EXPECT_EQ(
      Count("SELECT count(*) FROM audit_events WHERE action = 'api.mutation_requested' "
            "AND workspace_id = $1 AND resource_type = 'api_route' "
            "AND resource_id = 'PATCH /api/v1/workspaces/{workspaceID}' "
            "AND metadata->>'method' = 'PATCH' AND metadata->>'route' = resource_id "
            "AND metadata->>'requestId' = 'req-audit-1' AND NOT metadata ? 'workspaceCandidate' "
            "AND host(ip_address) = '198.51.100.7' AND user_agent = 'qor-test/1'",
            {ws}),
      1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'workspace.updated' "
                  "AND workspace_id = $1 AND metadata->>'slug' = 'acme-2'",
                  {ws}),
            1);

  // A header that is not an address is ignored: the loopback peer is recorded.
  Fields bad = As("bob");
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
  EXPECT_EQ(
      Count("SELECT count(*) FROM audit_events WHERE metadata->>'workspaceCandidate' = 'nope'"), 1);
}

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
      EXPECT_NE(res.body.find(std::string("problems/") + c.slug), std::string::npos) << res.body;
    }
  }
  EXPECT_EQ(calls.load(), 1);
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
  addr.sin_port = htons(static_cast<uint16_t>(listener_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string head =
      "POST /api/v1/devices/token HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"grant";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  const auto start = std::chrono::steady_clock::now();
  char buf[512];
  ssize_t n = 0;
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
  const std::string body = "{\"name\":\"Renamed\",\"slug\":\"renamed\"}";
  const std::string head = "PATCH /api/v1/workspaces/" + ws +
                           " HTTP/1.1\r\nHost: x\r\nAuthorization: Test ann\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5);
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // The listener has one network thread: once a later request on another connection is
  // answered, the bytes sent before it have been read, so the connection is no longer idle.
  ASSERT_EQ(Do("GET", "/health/live").status, 200);
  qor::Status shutdown;
  std::thread stopper([&] { shutdown = listener_->Shutdown(5s); });
  const std::string rest = body.substr(5);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  std::string reply;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  stopper.join();
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(shutdown) << shutdown.error().Message();
  EXPECT_EQ(Text("SELECT name FROM workspaces WHERE id = $1", {ws}), "Renamed");
  listener_.reset();
}

class DeviceTest : public ApiTest {
 protected:
  static constexpr const char* kVerifier = "verifier-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFG";
  Reply Authorize(const Fields& who, std::string_view overrides = "") {
    std::string body =
        std::string(
            "{\"clientName\":\" Ann's laptop \",\"redirectUri\":\"qor://auth/callback\","
            "\"codeChallenge\":\"") +
        secure::PKCEChallenge(kVerifier) + "\",\"codeChallengeMethod\":\"S256\"}";
    if (!overrides.empty()) body = std::string(overrides);
    return Do("POST", "/api/v1/devices/authorizations", body, who);
  }
  static std::string CodeOf(const Reply& r) {
    const std::string uri = r.Str("redirectUri");
    const auto at = uri.find("?code=");
    return at == std::string::npos ? "" : uri.substr(at + 6);
  }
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

TEST_F(DeviceTest, SignInExchangeAndRotation) {
  Reply auth = Authorize(As("ann"));
  ASSERT_EQ(auth.status, 201) << auth.body;
  const std::string code = CodeOf(auth);
  EXPECT_TRUE(code.starts_with("qor_dc_"));
  EXPECT_EQ(code.size(), 50u);
  EXPECT_EQ(auth.Str("redirectUri"), "qor://auth/callback?code=" + code);

  Reply wrong = Exchange(code, "wrong-verifier-0123456789-abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Slug(), "unauthenticated");

  Reply tokens = Exchange(code);  // still usable after the wrong verifier
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_EQ(tokens.Str("tokenType"), "Bearer");
  const std::string access = tokens.Str("accessToken");
  const std::string refresh = tokens.Str("refreshToken");
  EXPECT_TRUE(access.starts_with("qor_at_"));
  EXPECT_EQ(refresh.size(), 71u);
  EXPECT_EQ(*tokens.Json().Find("expiresIn")->AsInt64(), 900);  // whole-second clock
  EXPECT_EQ(tokens.Json().Find("user")->Find("identityId")->string_value(), "ann");
  const std::string session = tokens.Str("deviceSessionId");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'device.session_created' "
                  "AND resource_id = $1 AND metadata->>'deviceName' = 'Ann''s laptop'",
                  {session}),
            1);

  EXPECT_EQ(Exchange(code).status, 401);  // one exchange only

  Reply me = Do("GET", "/api/v1/session", "", Bearer(access));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.Json().Find("user")->Find("authMethod")->string_value(), "device");
  // A device caller cannot start another device sign-in.
  EXPECT_EQ(Authorize(Bearer(access)).status, 403);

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
  EXPECT_EQ(Do("GET", "/api/v1/devices", "", As("bob")).body, "{\"items\":[]}\n");
  EXPECT_EQ(Do("DELETE", "/api/v1/devices/" + session, "", As("bob")).status, 404);
  EXPECT_EQ(Do("DELETE", "/api/v1/devices/" + session, "", As("ann")).status, 204);
  EXPECT_EQ(Do("GET", "/api/v1/session", "", Bearer(rotated.Str("accessToken"))).status, 401);
}

TEST_F(DeviceTest, ExpiredCodeIs410EvenWithWrongVerifier) {
  Reply auth = Authorize(As("ann"));
  ASSERT_EQ(auth.status, 201);
  clock_.Advance(5min + 1s);
  Reply expired = Exchange(CodeOf(auth), "wrong-verifier-0123456789-abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.Slug(), "expired");
  EXPECT_EQ(expired.Str("detail"), "The one-time credential has expired.");
}

TEST_F(DeviceTest, AuthorizationAndGrantValidation) {
  const std::string challenge = secure::PKCEChallenge(kVerifier);
  auto body = [&](std::string name, std::string uri, std::string method) {
    return "{\"clientName\":\"" + name + "\",\"redirectUri\":\"" + uri + "\",\"codeChallenge\":\"" +
           challenge + "\",\"codeChallengeMethod\":\"" + method + "\"}";
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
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
    if (c.status == 422) {
      EXPECT_EQ(r.Str("title"), "Invalid device authorization");
      EXPECT_EQ(r.Str("detail"),
                "PKCE S256 and the registered qor://auth/callback redirect are required.");
    }
  }
  EXPECT_EQ(Do("POST", "/api/v1/devices/token",
               "{\"grantType\":\"password\",\"code\":\"qor_dc_x\",\"codeVerifier\":\"" +
                   std::string(kVerifier) + "\"}")
                .status,
            401);
  EXPECT_EQ(Refresh("qor_at_not-a-refresh-token").status, 401);
}

TEST_F(ApiTest, WorkspaceRoutes) {
  const std::string ws = Workspace("ann", "acme");
  Workspace("ann", "taken");
  AddMember(ws, "bob", "admin");

  Reply list = Do("GET", "/api/v1/workspaces", "", As("ann"));
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"slug\":\"acme\""), std::string::npos);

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
  Reply stale = Do("DELETE", "/api/v1/workspaces/" + ws, "", As("ann", 16min));
  EXPECT_EQ(stale.status, 403);
  EXPECT_EQ(stale.Slug(), "reauth-required");
  EXPECT_EQ(Do("DELETE", "/api/v1/workspaces/" + ws, "", As("ann", -2min)).Slug(),
            "reauth-required");
  {
    std::lock_guard lock(log_mu_);
    EXPECT_TRUE(shutdowns_.empty());
  }

  Reply deleted = Do("DELETE", "/api/v1/workspaces/" + ws, "", As("ann", 14min));
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_TRUE(deleted.body.empty());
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
    EXPECT_EQ(shutdowns_, std::vector<std::string>{ws});
  }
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
  Reply page = Do("GET", "/api/v1/admin/workspaces?q=ACM", "", As("id-admin"));
  EXPECT_NE(page.body.find("\"slug\":\"acme\""), std::string::npos) << page.body;

  const std::string key =
      Text("SELECT key FROM platform_feature_flags WHERE available ORDER BY key LIMIT 1");
  ASSERT_NE(key, "<null>");
  Fields h = As("id-admin");
  h.push_back({"X-QOR-Client-IP", "203.0.113.9"});
  Reply on = Do("PUT", "/api/v1/admin/feature-flags/" + key, "{\"enabled\":true}", h);
  EXPECT_EQ(on.status, 200) << on.body;
  Reply off = Do("PUT", "/api/v1/admin/feature-flags/" + key, "{}", h);
  EXPECT_EQ(off.status, 200);
  EXPECT_FALSE(off.Json().Find("enabled")->bool_value());
  EXPECT_EQ(
      Count("SELECT count(*) FROM audit_events WHERE action = 'platform.feature_flag_updated' "
            "AND resource_id = $1 AND host(ip_address) = '203.0.113.9'",
            {key}),
      2);
  EXPECT_EQ(Do("PUT", "/api/v1/admin/feature-flags/" + key, "{}", As("ann")).status, 403);
  EXPECT_EQ(Do("PUT", "/api/v1/admin/feature-flags/no_such_flag", "{}", As("id-admin")).status,
            404);
}

class NoAdminTest : public ApiTest {
 protected:
  NoAdminTest() { with_admin_ = false; }
};

// A route family is registered only when its service is set.
TEST_F(NoAdminTest, AdministrationRoutesAbsentWithoutTheService) {
  EXPECT_EQ(Do("GET", "/api/v1/admin/overview").status, 401);
  Reply r = Do("GET", "/api/v1/admin/overview", "", As("id-admin"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(Do("GET", "/api/v1/session", "", As("id-admin")).status, 200);
}

// A desktop caller deletes with its current password and the workspace's exact name.
class NativeDeletionTest : public ApiTest {
 protected:
  static constexpr const char* kPassword = "correct horse battery";
  void Configure(Server& server) override {
    accounts_ = std::make_unique<nativeauth::Service>(*pool_, *db_, std::string(32, 'k'), &clock_);
    native_ = std::make_unique<NativeAccounts>(*accounts_);
    server.WithNativeOAuthBinder(*native_);
  }
  // A local account with a device session; returns its access token.
  std::string DeviceOwner() {
    const std::string salt(32, 's');
    auto hash = accounts_->PasswordHash(kPassword, salt);
    EXPECT_TRUE(hash);
    const std::string identity = Text(
        "INSERT INTO qor_local_accounts (email, display_name, salt, password_hash) "
        "VALUES ('dee@example.com', 'Dee', $1, $2) RETURNING identity_id::text",
        {qor::pg::Bytea(salt), qor::pg::Bytea(*hash)});
    user_ = Text(
        "INSERT INTO users (identity_id, email, name) VALUES ($1, 'dee@example.com', 'Dee') "
        "RETURNING id::text",
        {identity});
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
  std::unique_ptr<nativeauth::Service> accounts_;
  std::unique_ptr<NativeAccounts> native_;
  std::string user_;
};

TEST_F(NativeDeletionTest, DeviceCallerNeedsPasswordAndExactName) {
  const std::string access = DeviceOwner();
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
  EXPECT_EQ(
      Do("DELETE", "/api/v1/workspaces/" + ws->id, body("wrong password", "Dee Works"), bearer)
          .Slug(),
      "forbidden");
  EXPECT_EQ(
      Do("DELETE", "/api/v1/workspaces/" + ws->id, body(kPassword, "dee works"), bearer).Slug(),
      "forbidden");
  EXPECT_EQ(Count("SELECT count(*) FROM workspaces WHERE id = $1 AND deleted_at IS NULL", {ws->id}),
            1);
  Reply ok = Do("DELETE", "/api/v1/workspaces/" + ws->id, body(kPassword, "Dee Works"), bearer);
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(
      Count("SELECT count(*) FROM workspaces WHERE id = $1 AND deleted_at IS NOT NULL", {ws->id}),
      1);
}

}  // namespace
}  // namespace keelhouse::httpapi
