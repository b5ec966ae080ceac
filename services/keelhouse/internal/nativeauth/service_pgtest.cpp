/*
 * Drives the local-auth service end to end against a fresh Postgres database. Each test gets a new
 * pool, store, service and a real HTTP server, whose fall-through handler answers 418, so a 418
 * reply means the request left the service's own paths. Helpers build register and sign-in bodies,
 * send them through a real client, pull string members out of replies and count rows with SQL. One
 * fake clock is shared by the service and the helper authenticator, and tests advance it to end
 * limiter windows and bridge expiries. The bridge test calls the service's methods directly rather
 * than over HTTP.
 */
#include "services/keelhouse/internal/nativeauth/service.hpp"

#include <gtest/gtest.h>

#include "libs/net/client.hpp"
#include "libs/net/server.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace keelhouse::nativeauth {
namespace {

using namespace std::chrono_literals;

// Exactly 32 bytes, the shortest enrollment key the service accepts for registration.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
// The password every registration uses; it is longer than the 13-byte passwords the cases below
// expect to be refused.
constexpr const char* kServicePassword = "correct horse battery";

// A zeroed Reply (status 0, empty body) stands for a client call that failed; Do has already
// recorded that failure.
struct Reply {
  int status = 0;
  std::string body;
  qor::net::HeaderFields headers;
  // Absent headers come back as "", so tests compare against "" to check that a header was not
  // sent.
  std::string Header(std::string_view name) const {
    return std::string(qor::net::FindHeader(headers, name).value_or(""));
  }
};

class LocalAuthTest : public ::testing::Test {
 protected:
  // The pool is created first, then the store and the service, because each later object holds a
  // reference to the earlier ones.
  void SetUp() override {
    auto pool = database::FreshTestPool(8);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<store::Postgres>(*pool_);
    service_ = std::make_unique<Service>(*pool_, *db_, kKey, &clock_);
    qor::net::ServerOptions options;
    options.worker_threads = 4;
    // Every request the service does not serve reaches this handler and gets 418 with the body
    // "next".
    auto server = qor::net::Server::Listen(options, service_->Handler([](qor::net::Request&) {
      return qor::net::Response::Text(418, "next");
    }));
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    server_->Start();
    auto client = qor::net::Client::Create({});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }
  // server_ is still null when SetUp stopped at an assertion before Listen succeeded, so the check
  // is needed.
  void TearDown() override {
    if (server_) (void)server_->Shutdown(5s);
  }
  // Each call gets its own fresh 30-second deadline.
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // A Content-Type of application/json is added only when there is a body, so bodyless GET and
  // OPTIONS requests carry none.
  Reply Do(std::string method, std::string_view path, std::string body, qor::net::HeaderFields headers = {}) {
    qor::net::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://" + server_->address() + std::string(path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    if (!req.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    auto r = client_->Do(Ctx(), req);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    return {r->head.status, r->body, r->head.headers};
  }
  // The JSON is built by plain concatenation with no escaping, so email, key and extra must not
  // contain quotes. The padded name " Ada " checks trimming, and extra is spliced in before the
  // closing brace, for example ",\"extra\":1".
  Reply Register(std::string_view email, std::string_view key = kKey, std::string_view extra = "") {
    return Do("POST", "/api/v1/local-auth/register",
              std::string("{\"email\":\"") + std::string(email) + "\",\"password\":\"" +
                  kServicePassword + "\",\"name\":\" Ada \",\"enrollmentKey\":\"" +
                  std::string(key) + "\"" + std::string(extra) + "}");
  }
  Reply Login(std::string_view email, std::string_view password, qor::net::HeaderFields headers = {}) {
    return Do("POST", "/api/v1/local-auth/login",
              std::string("{\"email\":\"") + std::string(email) + "\",\"password\":\"" + std::string(password) + "\"}",
              std::move(headers));
  }
  // Finds "key":" and returns the text up to the next quote, with no handling of escapes. The
  // offset key.size() + 4 skips the two quotes around the key, the colon and the opening quote:
  // for "accessToken" (11 bytes) it moves 15 bytes. An absent key gives "".
  static std::string Field(const std::string& body, std::string_view key) {
    auto at = body.find("\"" + std::string(key) + "\":\"");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    return body.substr(at, body.find('"', at) - at);
  }
  // Reads the first column of the first row; a failed query records a failure and gives -1, which
  // never equals an expected count.
  int64_t Count(std::string_view sql) {
    auto row = pool_->QueryRow(Ctx(), sql);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? *row->Get<int64_t>(0) : -1;
  }
  // The principal of an access token, through the service's own authenticator path.
  qor::Result<domain::Principal> Authenticate(std::string_view access) {
    // A separate authenticator over the same store, with the service as its account resolver and
    // the same fake clock, so token lifetimes are judged at the test's time.
    auth::StoreUsers users(*db_);
    auth::Authenticator a(users, *service_, &clock_);
    qor::net::Request req;
    req.headers.Set("Authorization", "Bearer " + std::string(access));
    return a.Authenticate(Ctx(), req);
  }

  // A fixed starting instant; tests move it only forward with Advance.
  qor::FakeClock clock_{qor::Time(std::chrono::seconds(1'900'000'000))};
  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<store::Postgres> db_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<qor::net::Server> server_;
  std::unique_ptr<qor::net::Client> client_;
};

// Only GET is served on the well-known path; a POST there and an unknown path both fall through to
// 418.
TEST_F(LocalAuthTest, DiscoveryDocument) {
  Reply r = Do("GET", "/.well-known/qor-keelhouse", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"product\":\"QOR\",\"name\":\"Quiet Orbit Relay\",\"protocol\":1,\"version\":\"0.1.0\","
            "\"channels\":false,\"voiceChannels\":false,\"deployment\":\"local\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Do("POST", "/.well-known/qor-keelhouse", "").status, 418);
  EXPECT_EQ(Do("GET", "/api/v1/other", "").status, 418);
}

TEST_F(LocalAuthTest, Register) {
  // The surrounding spaces and the upper case in the e-mail check that it is trimmed and
  // lowercased before it is stored.
  Reply ok = Register("  Ada@Example.COM ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("Cache-Control"), "no-store");
  const std::string access = Field(ok.body, "accessToken");
  const std::string refresh = Field(ok.body, "refreshToken");
  // Each token is its 7-byte prefix plus 43 more bytes, 50 in all.
  EXPECT_TRUE(access.starts_with("qor_at_") && access.size() == 50) << access;
  EXPECT_TRUE(refresh.starts_with("qor_rt_") && refresh.size() == 50) << refresh;
  EXPECT_NE(ok.body.find("\"tokenType\":\"Bearer\""), std::string::npos);
  EXPECT_NE(ok.body.find("\"expiresIn\":900}"), std::string::npos);
  // Registration stores the normalized e-mail and the trimmed name, links a users row through
  // identity_id, records a consumed device authorization and one device session, and writes one
  // audit event.
  EXPECT_EQ(Count("SELECT count(*) FROM qor_local_accounts WHERE email = 'ada@example.com' AND display_name = 'Ada'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users u JOIN qor_local_accounts a ON a.identity_id::text = u.identity_id "
                  "WHERE u.email = 'ada@example.com' AND u.name = 'Ada'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM device_authorizations WHERE consumed_at IS NOT NULL "
                  "AND client_name = 'QOR Client' AND redirect_uri = 'qor://auth/callback'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM device_sessions WHERE device_name = 'QOR Client'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'device.session_created'"), 1);
  auto p = Authenticate(access);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->email, "ada@example.com");

  struct Case {
    const char* name;
    Reply reply;
    int status;
    const char* body;
  };
  // Every reply here is produced while the array is built, in order, before any of them is
  // checked.
  const Case cases[] = {
      {"wrong key", Register("b@example.com", "0123456789abcdef0123456789abcdeX"), 401,
       "{\"error\":\"registration_denied\"}\n"},
      {"same e-mail other case", Register("ADA@example.com"), 409, "{\"error\":\"account_exists\"}\n"},
      {"undeclared member", Register("c@example.com", kKey, ",\"extra\":1"), 400, "{\"error\":\"invalid_request\"}\n"},
      {"display name form", Register("Ada <d@example.com>"), 400, "{\"error\":\"invalid_request\"}\n"},
      {"GET", Do("GET", "/api/v1/local-auth/register", ""), 405, "{\"error\":\"method_not_allowed\"}\n"},
      {"255-byte e-mail", Register(std::string(243, 'a') + "@example.com"), 400, "{\"error\":\"invalid_request\"}\n"},
      {"1025-byte password",
       Do("POST", "/api/v1/local-auth/register",
          "{\"email\":\"e@example.com\",\"password\":\"" + std::string(1025, 'p') + "\",\"name\":\"E\"}"),
       400, "{\"error\":\"invalid_request\"}\n"},
      {"13-byte password",
       Do("POST", "/api/v1/local-auth/register",
          std::string("{\"email\":\"f@example.com\",\"password\":\"1234567890123\",\"name\":\"F\",\"enrollmentKey\":\"") +
              kKey + "\"}"),
       401, "{\"error\":\"registration_denied\"}\n"},
      {"empty name",
       Do("POST", "/api/v1/local-auth/register",
          std::string("{\"email\":\"g@example.com\",\"password\":\"12345678901234\",\"name\":\"\",\"enrollmentKey\":\"") +
              kKey + "\"}"),
       401, "{\"error\":\"registration_denied\"}\n"},
      {"OPTIONS on login", Do("OPTIONS", "/api/v1/local-auth/login", ""), 405, "{\"error\":\"method_not_allowed\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.body, c.body);
  }
  // Only the first registration left an account; the duplicate and every refused attempt wrote
  // nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM qor_local_accounts"), 1);
}

TEST_F(LocalAuthTest, LoginAndAddressLimit) {
  ASSERT_EQ(Register("ada@example.com").status, 200);
  Reply ok = Login("ada@example.com", kServicePassword);
  EXPECT_EQ(ok.status, 200) << ok.body;
  Reply wrong = Login("ada@example.com", "wrong password!!");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "{\"error\":\"invalid_credentials\"}\n");
  Reply unknown = Login("nobody@example.com", kServicePassword);
  EXPECT_EQ(unknown.body, "{\"error\":\"invalid_credentials\"}\n");
  // Four attempts so far (registration and sign-in share the map), six cheap ones: ten.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Do("POST", "/api/v1/local-auth/login", "{").status, 400) << i;
  // The eleventh attempt from the loopback peer is refused even with the right password, before
  // any check of the password.
  Reply limited = Login("ada@example.com", kServicePassword);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "{\"error\":\"try_again_later\"}\n");
  // Another client address behind the loopback peer has its own count.
  EXPECT_EQ(
      Login("ada@example.com", kServicePassword, {{"X-QOR-Client-IP", "198.51.100.1"}}).status,
      200);
  // Sixty seconds later the address window has passed and the same sign-in succeeds.
  clock_.Advance(60s);
  EXPECT_EQ(Login("ada@example.com", kServicePassword).status, 200);
}

TEST_F(LocalAuthTest, FailedSignInsPerEmailAreLimitedWhateverTheAddress) {
  ASSERT_EQ(Register("ada@example.com").status, 200);
  // A success among the failures is not counted.
  for (int i = 0; i < 9; ++i) {
    Reply r = Login(" ADA@example.com", "wrong password!!", {{"X-QOR-Client-IP", "198.51.100." + std::to_string(i)}});
    EXPECT_EQ(r.status, 401) << i;
  }
  EXPECT_EQ(
      Login("ada@example.com", kServicePassword, {{"X-QOR-Client-IP", "198.51.100.100"}}).status,
      200);
  // The tenth failure, again from an address not used before.
  for (int i = 9; i < 10; ++i) {
    Reply r = Login(" ADA@example.com", "wrong password!!", {{"X-QOR-Client-IP", "198.51.100." + std::to_string(i)}});
    EXPECT_EQ(r.status, 401) << i;
  }
  // A fresh address with the correct password is still refused, because the e-mail now has ten
  // failures, the one success having added nothing.
  Reply limited = Login("ada@example.com", kServicePassword, {{"X-QOR-Client-IP", "203.0.113.50"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "{\"error\":\"try_again_later\"}\n");
  // Another e-mail is not held back.
  EXPECT_EQ(Login("other@example.com", "x", {{"X-QOR-Client-IP", "203.0.113.51"}}).status, 401);
  // The e-mail count also ends with the 60-second window.
  clock_.Advance(60s);
  EXPECT_EQ(
      Login("ada@example.com", kServicePassword, {{"X-QOR-Client-IP", "203.0.113.52"}}).status,
      200);
}

TEST_F(LocalAuthTest, SecurityChange) {
  Reply reg = Register("ada@example.com");
  ASSERT_EQ(reg.status, 200);
  const std::string access = Field(reg.body, "accessToken");
  const std::string bearer = "Bearer " + access;
  // A second sign-in makes a second device session, so the later count of zero shows that a
  // password change revokes every session of the account, not only the caller's.
  Reply second = Login("ada@example.com", kServicePassword);
  ASSERT_EQ(second.status, 200);

  struct Case {
    const char* name;
    const char* origin;  // null: none
    const char* body;
    int status;
    const char* want_body;
  };
  const Case cases[] = {
      {"foreign origin first", "https://evil.example", "{", 403, "{\"error\":\"origin_denied\"}\n"},
      {"only current password", "qor-app://renderer", "{\"currentPassword\":\"correct horse battery\"}", 400,
       "{\"error\":\"invalid_request\"}\n"},
      {"short new password", nullptr, "{\"currentPassword\":\"correct horse battery\",\"newPassword\":\"1234567890123\"}",
       400, "{\"error\":\"invalid_request\"}\n"},
      {"blank name", nullptr, "{\"currentPassword\":\"correct horse battery\",\"name\":\"   \"}", 400,
       "{\"error\":\"invalid_name\"}\n"},
      {"wrong current password", nullptr, "{\"currentPassword\":\"not it\",\"name\":\"Ada\"}", 403,
       "{\"error\":\"invalid_current_password\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::net::HeaderFields h = {{"Authorization", bearer}};
    if (c.origin != nullptr) h.push_back({"Origin", c.origin});
    Reply r = Do("POST", "/api/v1/local-auth/security", c.body, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want_body);
    // The origin is echoed back only when one was sent and the reply is not 403; requests without
    // an Origin header are still served.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.origin != nullptr && c.status != 403 ? c.origin : "");
  }
  Reply changed = Do("POST", "/api/v1/local-auth/security",
                     "{\"currentPassword\":\"correct horse battery\",\"newPassword\":\"a much newer secret\"}",
                     {{"Authorization", bearer}, {"Origin", "qor-app://renderer"}});
  EXPECT_EQ(changed.status, 200) << changed.body;
  // A successful password change answers signOut and revokes all sessions, so the old access token
  // stops authenticating.
  EXPECT_EQ(changed.body, "{\"signOut\":true}\n");
  EXPECT_EQ(Count("SELECT count(*) FROM device_sessions WHERE revoked_at IS NULL"), 0);
  auto p = Authenticate(access);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(domain::ErrUnauthenticated));
  // Both sign-ins use an address with no earlier attempts counted: the old password now fails and
  // the new one succeeds.
  EXPECT_EQ(
      Login("ada@example.com", kServicePassword, {{"X-QOR-Client-IP", "198.51.100.9"}}).status,
      401);
  EXPECT_EQ(Login("ada@example.com", "a much newer secret", {{"X-QOR-Client-IP", "198.51.100.9"}}).status, 200);
}

// The handler is called directly, with no server in between.
TEST_F(LocalAuthTest, EmptyEnrollmentKeyRefusesRegistration) {
  Service keyless(*pool_, *db_, "", &clock_);
  qor::net::Request req;
  req.method = "POST";
  req.path = "/api/v1/local-auth/register";
  req.remote_addr = "192.0.2.1:1";
  // An empty configured key is not matched by an empty submitted key; the 32-byte minimum refuses
  // every registration.
  req.body = "{\"email\":\"a@example.com\",\"password\":\"12345678901234\",\"name\":\"A\",\"enrollmentKey\":\"\"}";
  auto r = keyless.Handler([](qor::net::Request&) { return qor::net::Response::Text(418, ""); })(req);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"registration_denied\"}\n");
}

// The security path answers a preflight with 204 and the credentialed CORS headers, while login
// answers OPTIONS with 405, as the Register cases show.
TEST_F(LocalAuthTest, SecurityPreflight) {
  Reply r = Do("OPTIONS", "/api/v1/local-auth/security", "", {{"Origin", "qor-app://renderer"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "qor-app://renderer");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Authorization, Content-Type, Idempotency-Key, X-CSRF-Token");
  EXPECT_EQ(Do("GET", "/api/v1/local-auth/security", "").status, 405);
}

TEST_F(LocalAuthTest, Account) {
  Reply reg = Register("ada@example.com");
  ASSERT_EQ(reg.status, 200);
  Reply r = Do("GET", "/api/v1/local-auth/account", "",
               {{"Authorization", "Bearer " + Field(reg.body, "accessToken")}, {"Origin", "qor-app://renderer"}});
  EXPECT_EQ(r.status, 200);
  // The account reply carries the normalized e-mail and the trimmed name; the CORS method here is
  // GET, where the security path's is POST.
  EXPECT_EQ(r.body, "{\"email\":\"ada@example.com\",\"name\":\"Ada\"}\n");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET");
  EXPECT_EQ(Do("GET", "/api/v1/local-auth/account", "").status, 401);
}

TEST_F(LocalAuthTest, Bridge) {
  Reply reg = Register("ada@example.com");
  ASSERT_EQ(reg.status, 200);
  auto principal = Authenticate(Field(reg.body, "accessToken"));
  ASSERT_TRUE(principal);
  const qor::Time now = clock_.Now();

  struct Refusal {
    const char* name;
    std::string method;
    std::string session;
    std::string token;
    qor::Time expiry;
  };
  // Each refusal differs from a valid binding in one field: a non-device method, no session id, a
  // 129-byte token (7 plus 122), the qor_ob_ prefix in place of qor_oi_, and an expiry already
  // past.
  const Refusal refusals[] = {
      {"kratos method", "kratos", principal->session_id, "qor_oi_x", now + 1min},
      {"no session", "device", "", "qor_oi_x", now + 1min},
      {"long token", "device", principal->session_id, "qor_oi_" + std::string(122, 'a'), now + 1min},
      {"cookie token", "device", principal->session_id, "qor_ob_x", now + 1min},
      {"past expiry", "device", principal->session_id, "qor_oi_x", now - 1s},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    domain::Principal p = *principal;
    p.auth_method = c.method;
    p.session_id = c.session;
    auto st = service_->BindOAuthContinuation(Ctx(), p, c.token, c.expiry);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(domain::ErrUnauthenticated));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM qor_native_oauth_bridges"), 0);

  // The 30-minute request comes back capped at now + 10min, while the 2-minute one keeps its own
  // expiry, so the bridge lasts the shorter of the two.
  ASSERT_TRUE(service_->BindOAuthContinuation(Ctx(), *principal, "qor_oi_long", now + 30min));
  ASSERT_TRUE(service_->BindOAuthContinuation(Ctx(), *principal, "qor_oi_short", now + 2min));
  auto consumed = service_->ConsumeOAuthContinuation(Ctx(), "qor_oi_long");
  ASSERT_TRUE(consumed) << consumed.error().Message();
  EXPECT_EQ(consumed->second, now + 10min);
  // A continuation token can be consumed once only.
  auto again = service_->ConsumeOAuthContinuation(Ctx(), "qor_oi_long");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrUnauthenticated));
  auto short_one = service_->ConsumeOAuthContinuation(Ctx(), "qor_oi_short");
  ASSERT_TRUE(short_one);
  EXPECT_EQ(short_one->second, now + 2min);

  // The first item of a consumed continuation is the cookie token, and validating it gives the
  // device session that was bound.
  const std::string cookie = consumed->first;
  auto session = service_->ValidateOAuthBridge(Ctx(), cookie);
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, principal->session_id);

  struct Resolution {
    const char* name;
    const char* method;
    const char* path;
    bool ok;
  };
  const Resolution resolutions[] = {
      {"completion POST", "POST", "/api/v1/oauth/shopify/complete", true},
      {"completion GET", "GET", "/api/v1/oauth/shopify/complete", false},
      {"other path", "POST", "/api/v1/oauth/shopify/launch", false},
  };
  for (const Resolution& c : resolutions) {
    SCOPED_TRACE(c.name);
    qor::net::Request req;
    req.method = c.method;
    req.path = c.path;
    // The bridge cookie is found after another cookie in the same header.
    req.headers.Set("Cookie", "a=b; " + std::string(kBridgeCookie) + "=" + cookie);
    auto id = service_->Resolve(Ctx(), req);
    EXPECT_EQ(static_cast<bool>(id), c.ok);
    if (id) {
      EXPECT_EQ(id->email, "ada@example.com");
      EXPECT_EQ(id->session_id, principal->session_id);
      EXPECT_TRUE(id->email_verified);
    }
  }
  // Closing removes the bridge, and closing it again still succeeds.
  ASSERT_TRUE(service_->CloseOAuthBridge(Ctx(), cookie));
  EXPECT_FALSE(service_->ValidateOAuthBridge(Ctx(), cookie));
  EXPECT_TRUE(service_->CloseOAuthBridge(Ctx(), cookie));

  // Expiry and revocation end a bridge for every operation.
  ASSERT_TRUE(service_->BindOAuthContinuation(Ctx(), *principal, "qor_oi_late", now + 2min));
  // After three minutes the 2-minute continuation cannot be consumed, and the 2-minute bridge made
  // earlier no longer validates.
  clock_.Advance(3min);
  EXPECT_FALSE(service_->ConsumeOAuthContinuation(Ctx(), "qor_oi_late"));
  EXPECT_FALSE(service_->ValidateOAuthBridge(Ctx(), short_one->first));
  // Once every session is revoked, binding fails even with a valid token and a future expiry.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE device_sessions SET revoked_at = now()"));
  auto revoked = service_->BindOAuthContinuation(Ctx(), *principal, "qor_oi_revoked", clock_.Now() + 1min);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().Is(domain::ErrUnauthenticated));
}

}  // namespace
}  // namespace keelhouse::nativeauth
