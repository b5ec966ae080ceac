#pragma once
// The API's test fixtures: a signed-in browser resolver, the HTTP reply, the server over a
// fresh database on a loopback port (ApiTest), and the collaboration model with a recording
// tidewire stand-in (CollabTest). Shared by the package's database tests.
#include <gtest/gtest.h>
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
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/store.hpp"
#include "services/keelhouse/internal/nativeauth/service.hpp"
#include "services/keelhouse/internal/runtimeidentity/service_auth.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/net/websocket.hpp"
#include "services/keelhouse/internal/filestorage/native_adapter.hpp"
#include "services/keelhouse/internal/filestorage/postgres.hpp"
#include "services/keelhouse/internal/filestorage/service.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/keelhouse/internal/collaboration/bootstrap.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/revocation_worker.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/httpapi/tidewire.hpp"
#include "services/keelhouse/internal/mailer/resend.hpp"

namespace keelhouse::httpapi::apitest {

using namespace std::chrono_literals;
using Fields = qor::net::HeaderFields;

// Allowed origin of the server config; tests send it as Origin for browser requests.
inline constexpr const char* kOrigin = "https://app.example";
// Written to the token file in SetUp, so requests bearing it authenticate as portlatch; 40
// characters long.
inline const std::string kPortlatchToken(40, 'p');
inline const std::string kTidewireToken(40, 't');

// Signed-in browser sessions for tests: "Authorization: Test <identity>" names an identity
// registered here, with the authentication time the test chose.
class TestResolver final : public auth::KratosResolver {
 public:
  // Registering again replaces the earlier time, so a test can re-authenticate an identity later.
  void Set(const std::string& identity, qor::Time authenticated_at) {
    std::lock_guard lock(mu_);
    times_[identity] = authenticated_at;
  }
  qor::Result<auth::KratosIdentity> Resolve(const qor::Ctx&,
                                            const qor::net::Request& req) override {
    // A missing header reads as empty and fails the prefix check, so unsigned requests are
    // unauthenticated.
    const std::string_view h = req.headers.Get("Authorization").value_or("");
    if (!h.starts_with("Test ")) return qor::Fail(domain::ErrUnauthenticated);
    // Drops the five characters of "Test " and keeps the rest as the identity.
    const std::string id(h.substr(5));
    std::lock_guard lock(mu_);
    auto it = times_.find(id);
    if (it == times_.end()) return qor::Fail(domain::ErrUnauthenticated);
    // The other fields are derived from the id, so UserID(identity) elsewhere produces the same
    // e-mail and name.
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
  // Yields "<absent>" when the body is not JSON or the key is missing or not a string, so
  // comparisons fail visibly instead of matching an empty value.
  std::string Str(std::string_view key) const {
    auto v = Json();
    const qor::json::Value* m = v.Find(key);
    return m != nullptr && m->is_string() ? m->string_value() : std::string("<absent>");
  }
  // Keeps what follows the last slash of the problem type; "errors/conflict" gives "conflict", and
  // a type without a slash is returned whole.
  std::string Slug() const {
    const std::string type = Str("type");
    const auto slash = type.rfind('/');
    return slash == std::string::npos ? type : type.substr(slash + 1);
  }
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own database; 8 is the pool size.
    auto pool = database::FreshTestPool(8);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<store::Postgres>(*pool_);
    store_ = std::make_unique<PostgresStore>(*db_);
    users_ = std::make_unique<auth::StoreUsers>(*db_);
    // The authenticator reads clock_, so authentication ages are measured against the fake time
    // that As sets.
    authenticator_ = std::make_unique<auth::Authenticator>(*users_, resolver_, &clock_);
    repository_ = std::make_unique<admin::StoreRepository>(*db_);
    auto admin_service = admin::Service::NewService(*repository_, {10, 100, 80}, clock_);
    ASSERT_TRUE(admin_service);
    admin_ = std::make_unique<admin::Service>(std::move(*admin_service));

    // The process id keeps concurrently running test binaries from sharing one token file.
    token_path_ = ::testing::TempDir() + "/httpapi_portlatch_" + std::to_string(::getpid());
    // Must precede the authenticator, whose file secret source reads this path.
    WriteTokenFile(kPortlatchToken);
    auto service_auth = runtimeidentity::NewScopedServiceAuthenticator(
        {{"portlatch", runtimeidentity::FileSecretSource(token_path_)}});
    ASSERT_TRUE(service_auth);
    service_auth_ = std::make_unique<runtimeidentity::ServiceAuthenticator>(*service_auth);

    Config cfg;
    cfg.allowed_origins = {kOrigin};
    // The configured list holds a padded identity id and an empty one.
    cfg.platform_admin_identity_ids = {" ID-ADMIN ", ""};
    cfg.request_timeout = request_timeout_;
    cfg.max_members = max_members_;
    // Subclasses see the filled config here and may change any field before the Server is
    // constructed.
    ConfigureSettings(cfg);
    qor::log::LoggerOptions log_options;
    // Captures every log line into log_ under log_mu_, since worker threads log concurrently;
    // Log() returns a copy.
    log_options.sink = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.append(line);
    };
    server_ = std::make_unique<Server>(*store_, *authenticator_, qor::log::Logger(log_options), cfg,
                                       &clock_);
    // with_admin_ and the other knobs are read here, so subclasses must set them in their
    // constructors, before SetUp runs.
    if (with_admin_) server_->WithAdmin(*admin_);
    server_->WithRuntimeIdentity(*service_auth_);
    server_->WithServerManagedWorkspaces();
    // Records each shut-down workspace id, guarded by the log mutex.
    server_->WithWorkspaceShutdown([this](std::string_view id) {
      std::lock_guard lock(log_mu_);
      shutdowns_.emplace_back(id);
    });
    // Runs before Listen because Listen takes server.Handler(); setters applied afterwards would
    // miss the built handler.
    Configure(*server_);
    Listen(*server_, listener_, worker_threads_);
    auto client = qor::net::Client::Create({});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }

  void TearDown() override {
    // Gives in-flight requests up to five seconds, then removes the token file so temp files do
    // not accumulate.
    if (listener_) (void)listener_->Shutdown(5s);
    std::remove(token_path_.c_str());
  }

  // Further setters of a fixture, before the handler is built.
  virtual void Configure(Server&) {}
  // Further settings of a fixture, before the server is made (the database exists).
  virtual void ConfigureSettings(Config&) {}

  // Static so that a test can start a second Server on another port and address it through Do's
  // target.
  static void Listen(Server& server, std::unique_ptr<qor::net::Server>& out, int workers = 4) {
    qor::net::Handler handler = server.Handler();
    qor::net::ServerOptions options;
    options.worker_threads = workers;
    server.ConfigureListener(options);
    // Binds a loopback address chosen by the library; address() reports it for Do.
    auto listener = qor::net::Server::Listen(options, std::move(handler));
    ASSERT_TRUE(listener) << listener.error().Message();
    out = std::move(*listener);
    out->Start();
  }

  void WriteTokenFile(const std::string& token) {
    // Truncates and rewrites the file, so a test can rotate the portlatch secret mid-run.
    std::ofstream(token_path_, std::ios::trunc) << token << "\n";
  }

  // A fresh 30-second deadline per call, independent of the server's request_timeout_.
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  Reply Do(std::string method, std::string_view path, std::string body = "", Fields headers = {},
           qor::net::Server* target = nullptr) {
    qor::net::ClientRequest req;
    req.method = std::move(method);
    // Without a target the request goes to the fixture's own listener.
    req.url =
        "http://" + (target != nullptr ? target : listener_.get())->address() + std::string(path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto r = client_->Do(Ctx(), req);
    EXPECT_TRUE(r) << r.error().Message();
    // A transport failure is recorded as a test failure and yields a Reply with status 0 and an
    // empty body.
    if (!r) return {};
    return {r->head.status, r->body, r->head.headers};
  }

  // A signed-in browser identity, authenticated `ago` before the test clock's now; returns the
  // Authorization header.
  Fields As(const std::string& identity, qor::Nanos ago = 1min) {
    // Sets the authentication time to clock_.Now() minus ago, so advancing clock_ later makes the
    // sign-in older.
    resolver_.Set(identity, clock_.Now() - ago);
    return {{"Authorization", "Test " + identity}};
  }
  std::string UserID(const std::string& identity) {
    // Uses the same e-mail and name pattern as TestResolver; returns an empty id after a recorded
    // failure.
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
    // The owner may own up to 10 workspaces, so one test can create several per owner.
    p.max_owned = 10;
    p.runtime_environment = "staging";
    auto ws = store::CreateWorkspace(*db_, Ctx(), p);
    EXPECT_TRUE(ws) << ws.error().Message();
    return ws ? ws->id : "";
  }
  void AddMember(const std::string& workspace, const std::string& identity, const char* role) {
    // Written directly to the table, bypassing the API's checks and member limit.
    auto r = pool_->Exec(Ctx(),
                         "INSERT INTO workspace_memberships (workspace_id, user_id, role) "
                         "VALUES ($1, $2, $3)",
                         {workspace, UserID(identity), std::string(role)});
    ASSERT_TRUE(r) << r.error().Message();
  }
  int64_t Count(std::string_view sql, const std::vector<qor::pg::Param>& params = {}) {
    auto row = pool_->QueryRow(Ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    // Reads the first column as int64; -1 marks a failed query, and Version relies on the same
    // path.
    return row ? *row->Get<int64_t>(0) : -1;
  }
  std::string Text(std::string_view sql, const std::vector<qor::pg::Param>& params = {}) {
    auto row = pool_->QueryRow(Ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    if (!row) return "";
    auto v = row->Get<std::optional<std::string>>(0);
    // "<null>" distinguishes SQL NULL from an empty string; a failed query gives "".
    return v && *v ? **v : "<null>";
  }
  // Every `event` ("INSERT", "UPDATE") on the table fails from now on, as a broken store.
  void RefuseWrites(const std::string& table, const std::string& event) {
    // The function name depends only on the table, so a second call for the same table fails at
    // CREATE FUNCTION, even for another event.
    const std::string fn = "test_refuse_" + table;
    auto made = pool_->ExecScript(
        Ctx(), "CREATE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "RAISE EXCEPTION '" + table + " refused'; END $$; CREATE TRIGGER " + fn +
                   " BEFORE " + event + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION " + fn +
                   "();");
    ASSERT_TRUE(made) << made.error().Message();
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Whole seconds, so that times survive the database's microseconds unchanged.
  qor::FakeClock clock_{
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())};
  bool with_admin_ = true;
  // Member limit of the config; CollabTest lowers it to 4 to reach the limit quickly.
  int max_members_ = 20;
  qor::Nanos request_timeout_ = 2s;
  int worker_threads_ = 4;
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

// --- Collaboration, members and the realtime bridge ---------------------------------------

// Invitation e-mails kept in memory; refuses every message while `fail` is set.
class RecordingSender final : public mailer::InvitationSender {
 public:
  // While fail is set the message is refused and not recorded, so sent() holds only accepted
  // invitations.
  qor::Status SendWorkspaceInvitation(const qor::Ctx&,
                                      const mailer::WorkspaceInvitation& invitation) override {
    if (fail.load()) return qor::Fail(qor::ErrorKind::kUnavailable, "provider refused");
    std::lock_guard lock(mu_);
    sent_.push_back(invitation);
    return qor::Ok();
  }
  // Returns a copy, safe to inspect while requests are still running.
  std::vector<mailer::WorkspaceInvitation> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::atomic<bool> fail{false};

 private:
  std::mutex mu_;
  std::vector<mailer::WorkspaceInvitation> sent_;  // guarded by mu_
};

// tidewire's internal routes: a ticket reply for tickets, {} for everything else, and
// `failure_status` (503 unless set) for every request while `failing` is set.
struct TidewireStandin {
  qor::testkit::StandinHttp http;
  std::atomic<bool> failing{false};
  std::atomic<int> failure_status{503};
  std::atomic<bool> array_tickets{false};  // ticket replies are a JSON array

  void Start() {
    ASSERT_TRUE(http.Start());
    http.SetHandler([this](const qor::testkit::StandinRequest& r) {
      // Checked before routing, so failing overrides every route, tickets included.
      if (failing.load()) {
        return qor::testkit::StandinReply::Text(failure_status.load(),
                                                "{\"code\":\"unavailable\"}");
      }
      qor::testkit::StandinReply reply;
      reply.headers = {{"Content-Type", "application/json"}, {"Set-Cookie", "tw=1"}};
      if (r.target == "/internal/v1/realtime/tickets" && array_tickets.load()) {
        reply.body = "[1]";
      } else if (r.target == "/internal/v1/realtime/tickets") {
        reply.body =
            "{\"ticket\":\"tkt_1\",\"url\":\"/v1/realtime/ws\",\"subprotocol\":\"qor-ticket.tkt_1\","
            "\"expiresAt\":\"2026-12-15T08:00:00Z\"}";
      } else if (r.target == "/internal/v1/voice/tokens") {
        // Voice tokens are always refused with a problem body.
        reply.status = 403;
        reply.body = "{\"type\":\"about:blank\",\"status\":403,\"code\":\"forbidden\"}";
      } else {
        reply.body = "{}";
      }
      return reply;
    });
  }
};

class CollabTest : public ApiTest {
 protected:
  // Set in the constructor because SetUp copies max_members_ into the config before Configure
  // runs.
  CollabTest() { max_members_ = 4; }

  void Configure(Server& server) override {
    // Started first so TidewireOrigin() can return its base URL to the proxy below.
    tidewire_.Start();
    collab_db_ = std::make_unique<collaboration::Postgres>(*pool_);
    auto service = collaboration::Service::New(collab_db_.get(), {});
    ASSERT_TRUE(service) << service.error().Message();
    collab_ = std::move(*service);
    auto proxy = NewTidewireProxy(TidewireOrigin(), " wss://docs.example/documents/ ",
                                  runtimeidentity::StaticSecretSource(kTidewireToken), nullptr,
                                  false);
    ASSERT_TRUE(proxy) << proxy.error().Message();
    proxy_ = std::move(*proxy);
    server.WithCollaboration(*collab_);
    // with_sender_ and with_tidewire_ let a subclass leave either dependency unconfigured.
    if (with_tidewire_) server.WithTidewire(*proxy_);
    if (with_sender_) server.WithInvitationSender(sender_);
  }
  // Virtual so a subclass can point the proxy at another origin.
  virtual std::string TidewireOrigin() { return tidewire_.http.base_url(); }

  // The default token is the one the proxy was built with; tests pass another to exercise
  // refusals.
  Fields Tidewire(std::string token = kTidewireToken) {
    return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  }
  // Returns the membership's generation as text, "<null>" when unset and "" when the row is
  // missing.
  std::string Generation(const std::string& ws, const std::string& user) {
    return Text("SELECT realtime_access_generation FROM workspace_memberships "
                "WHERE workspace_id = $1 AND user_id = $2",
                {ws, user});
  }
  // Matches the target exactly and keeps arrival order, so a test can check how many requests
  // reached one route and in what sequence.
  std::vector<qor::testkit::StandinRequest> TidewireRequests(std::string_view target) {
    std::vector<qor::testkit::StandinRequest> out;
    for (auto& r : tidewire_.http.requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

  bool with_sender_ = true;
  bool with_tidewire_ = true;
  RecordingSender sender_;
  TidewireStandin tidewire_;
  std::unique_ptr<collaboration::Postgres> collab_db_;
  std::unique_ptr<collaboration::Service> collab_;
  std::unique_ptr<TidewireProxy> proxy_;
};

}  // namespace keelhouse::httpapi::apitest
