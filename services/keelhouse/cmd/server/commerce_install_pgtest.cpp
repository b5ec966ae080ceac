// The commerce install through the program, from a desktop session to a claimed connection:
// the OAuth start of a commerce installation, the browser's hand-off, the platform's launch
// and callback, and the claim. The shop's token endpoint is a TLS stand-in that the program
// reaches through its egress proxy (a CONNECT tunnel of this test) and trusts because it runs
// in a mount namespace whose system roots are the stand-in's certificate.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "libs/base/ctx.hpp"
#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "libs/pg/pool.hpp"
#include "libs/proc/testing/child_process.hpp"
#include "libs/testkit/standin_http.hpp"
#include "libs/testkit/test_database.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/operations/oauth_catalog.hpp"

namespace keelhouse::server {
namespace {

using namespace std::chrono_literals;
using qor::proc::testing::ChildProcess;
using Params = std::map<std::string, std::vector<std::string>>;

// The shop host named in the platform's launch and callback parameters. The test expects the
// program's token exchange to be tunnelled to this host on port 443, and the self-signed
// certificate is issued for it.
constexpr const char* kShop = "cool-store.myshopify.com";
// The app secret, written to the file the catalog names as client_secret_file. Signed uses the
// same value as its HMAC key, so the program can verify the signatures the test makes.
constexpr const char* kSecret = "shop-secret";
// The page origin: it is the public app URL and the only allowed origin, and the browser's
// requests send it as their Origin header.
constexpr const char* kOrigin = "https://app.example";
// The only permitted return URL. The desktop asks for it at the start, and the claim's redirectTo
// must begin with it.
constexpr const char* kReturn = "https://app.example/done";
// The JSON every request to the shop server receives, whatever its path.
constexpr const char* kTokenAnswer =
    R"({"access_token":"shpat_1","refresh_token":"shprt_1","expires_in":3600,)"
    R"("scope":"read_orders,read_products"})";

// An HTTP CONNECT proxy that sends every tunnel to one loopback port, whatever host it names.
class Tunnel {
 public:
  // target_port_ is the shop server's port; Serve connects every tunnel there.
  explicit Tunnel(int target_port) : target_port_(target_port) {}
  ~Tunnel() { Stop(); }

  // Leaves sin_port at zero so the kernel picks a free loopback port, then reads it back with
  // getsockname. On any failure it returns false and no thread is started.
  bool Start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return false;
    }
    // This is the port that EGRESS_PROXY_URL later names.
    port_ = ntohs(sa.sin_port);
    accepter_ = std::thread([this] { Accept(); });
    return true;
  }
  // Setting stop_ makes every loop end within one 100 ms poll round. The accepter is joined first
  // so no new tunnel thread appears while the others are joined. A second call, from TearDown and
  // then the destructor, finds nothing joinable and listener_ already -1.
  void Stop() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& t : tunnels_) {
      if (t.joinable()) t.join();
    }
    tunnels_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  int port() const { return port_; }
  // Returns a copy under the lock, because Serve threads append to targets_.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  // Polls in short rounds so that Stop ends every loop promptly.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
  // Each accepted connection gets its own thread in tunnels_; a failed accept is skipped and the
  // loop polls again.
  void Accept() {
    while (!stop_) {
      if (!Readable(listener_)) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      tunnels_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  // Reads the request head, accepts only a CONNECT, and records its target. It connects to
  // target_port_ whatever host was named and answers 200. It then relays bytes both ways until
  // either side closes, a send falls short, or Stop is called. The client, a connection that isn't
  // a CONNECT, and a failed upstream connect are each closed.
  void Serve(int client) {
    std::string head;
    char buf[16384];
    // The 8192-byte cap stops a head that never ends. One recv may still carry it past the cap,
    // since buf holds 16384 bytes.
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      if (!Readable(client)) continue;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const auto line_end = head.find("\r\n");
    if (!head.starts_with("CONNECT ") || line_end == std::string::npos) {
      ::close(client);
      return;
    }
    {
      std::lock_guard lock(mu_);
      // The target is the text from offset 8, after "CONNECT ", up to the next space; for "CONNECT
      // h:443 HTTP/1.1" it records "h:443".
      targets_.push_back(head.substr(8, head.find(' ', 8) - 8));
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The named host is ignored; every tunnel goes to loopback target_port_.
    sa.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(upstream);
      ::close(client);
      return;
    }
    // After this reply the client starts its TLS handshake through the tunnel, which the relay
    // below passes through unchanged.
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    // Bytes the client sent behind its request head belong to the tunnel.
    const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    if (!rest.empty()) (void)::send(upstream, rest.data(), rest.size(), MSG_NOSIGNAL);
    // Both ends are polled together, so data in either direction is relayed as it arrives.
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, 100) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // A recv of zero or less, or a send that doesn't take the whole chunk, ends the tunnel;
        // partial sends are not retried.
        closed = n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (closed) break;
    }
    ::close(upstream);
    ::close(client);
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  mutable std::mutex mu_;
  std::vector<std::thread> tunnels_;
  std::vector<std::string> targets_;
};

// The cookie values a reply sets, by name.
std::map<std::string, std::string> SetCookies(const qor::net::ClientResponse& r) {
  std::map<std::string, std::string> out;
  for (const auto& f : r.head.headers) {
    if (!qor::text::EqualFoldAscii(f.name, "Set-Cookie")) continue;
    const auto eq = f.value.find('=');
    const auto semi = f.value.find(';');
    out[f.value.substr(0, eq)] = f.value.substr(eq + 1, semi - eq - 1);
  }
  return out;
}

// Returns "" when the body isn't a JSON object or the key is missing or not a string, so a bad
// reply shows up as a later mismatch, not a crash.
std::string Str(const qor::net::ClientResponse& r, std::string_view key) {
  auto v = qor::json::Parse(r.body);
  if (!v || !v->is_object() || v->Find(key) == nullptr || !v->Find(key)->is_string()) return "";
  return v->Find(key)->string_value();
}

// Gives each test a fresh database, a temporary directory of config files and certificate roots,
// and a TLS shop server with a CONNECT tunnel in front of it. StartProgram then launches the
// program against all of these. exchanges_ lists every request the shop server received and is
// guarded by mu_.
class CommerceInstallJourney : public ::testing::Test {
 protected:
  // The order matters: the tunnel needs the shop server's port, and StartProgram needs the
  // tunnel's port.
  void SetUp() override {
    auto url = qor::testkit::FreshDatabase();
    ASSERT_TRUE(url) << url.error().Message();
    database_url_ = *url;
    // Secret paths must be clean: TempDir() ends with a separator.
    dir_ = (std::filesystem::path(::testing::TempDir()) /
            ("commerce_journey_" + std::to_string(::getpid())))
               .lexically_normal()
               .string();
    // The roots directory is later bind-mounted over /etc/ssl/certs inside the program's
    // namespace.
    std::filesystem::create_directories(dir_ + "/roots");

    auto tls = qor::testkit::StandinTls::SelfSigned({kShop});
    ASSERT_TRUE(tls);
    // Written as ca-certificates.crt, so after the bind mount the program's system bundle is
    // exactly this one self-signed certificate.
    std::ofstream(dir_ + "/roots/ca-certificates.crt") << tls->cert_pem;
    // Records "METHOD target" for each request, so the test can check exactly which token calls
    // were made.
    shop_.SetHandler([this](const qor::testkit::StandinRequest& req) {
      {
        std::lock_guard lock(mu_);
        exchanges_.push_back(req.method + " " + req.target);
      }
      qor::testkit::StandinReply reply = qor::testkit::StandinReply::Text(200, kTokenAnswer);
      reply.headers = {{"Content-Type", "application/json"}};
      return reply;
    });
    ASSERT_TRUE(shop_.StartTls(std::move(*tls)));
    tunnel_ = std::make_unique<Tunnel>(shop_.port());
    ASSERT_TRUE(tunnel_->Start());

    // The connector key file: version 1 is active and its key is 32 'k' bytes in standard base64.
    const std::string key = qor::crypto::Base64Std(std::string(32, 'k'));
    std::ofstream(dir_ + "/connector.json")
        << "{\"active_version\":1,\"keys\":{\"1\":\"" << key << "\"}}";
    std::ofstream(dir_ + "/shop-secret") << kSecret << "\n";
    // One commerce provider. Its token and authorization URLs are templates with {tenant}, which
    // the test expects to become the shop host. It points at the secret file written above and
    // asks for HMAC-verified callbacks and form-encoded token requests.
    std::ofstream(dir_ + "/catalog.json") << qor::StrCat(
        R"({"providers":[{"provider":"shopify","category":"commerce","client_id":"shop-client",)",
        R"("client_secret_file":")", dir_, R"(/shop-secret","managed_install":true,)",
        R"("include_authorization_redirect_uri":true,"callback_verification":"shopify_hmac",)",
        R"("token_encoding":"form","token_url":"https://{tenant}/admin/oauth/access_token",)",
        R"("authorization_url":"https://{tenant}/admin/oauth/authorize",)",
        R"("default_scopes":["read_orders","read_products"],)"
        R"("optional_scope_groups":{"financials":["write_orders"]},"blocked_scopes":["write_themes"]}]})");

    // This pool is the test's own connection, used by Text to seed rows and check results.
    qor::pg::PoolConfig pc;
    pc.conninfo = database_url_;
    auto pool = qor::pg::Pool::Create(std::move(pc));
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    auto client = qor::net::Client::Create({});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }
  // Releases the program before the tunnel and shop server it talks to, then closes the pool and
  // removes the directory.
  void TearDown() override {
    api_.reset();
    if (tunnel_) tunnel_->Stop();
    shop_.Stop();
    if (pool_) pool_->Close();
    std::filesystem::remove_all(dir_);
  }

  // The program in a user and mount namespace of its own, where the system roots are the
  // shop stand-in's certificate; everything else is the machine's.
  void StartProgram() {
    port_ = qor::proc::testing::FreePort();
    ASSERT_GT(port_, 0);
    // EGRESS_PROXY_URL points at the tunnel, so the program's outbound HTTPS goes through it. The
    // three signing keys are 32 repeated characters, and the redirect, return and origin settings
    // match the constants above.
    const std::vector<std::string> env = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "QOR_DATA_DIR=" + dir_,
        "QOR_ENV=development",
        "QOR_NATIVE_SERVER=true",
        "DATABASE_URL=" + database_url_,
        "HTTP_ADDR=127.0.0.1:" + std::to_string(port_),
        "WS_TICKET_SIGNING_KEY=" + std::string(32, 't'),
        "CLIENT_CAPABILITY_TOKEN_KEY=" + std::string(32, 'c'),
        "HARROW_TOKEN_KEY=" + std::string(32, 'h'),
        "CONNECTOR_CREDENTIAL_KEYS_FILE=" + dir_ + "/connector.json",
        "OAUTH_PROVIDERS_FILE=" + dir_ + "/catalog.json",
        R"(OAUTH_PROVIDER_REDIRECTS_JSON={"shopify":"https://app.example/api/v1/oauth/shopify/callback"})",
        std::string("APP_PUBLIC_URL=") + kOrigin,
        std::string("OAUTH_RETURN_URLS=") + kReturn,
        std::string("ALLOWED_ORIGINS=") + kOrigin,
        "EGRESS_PROXY_URL=http://127.0.0.1:" + std::to_string(tunnel_->port()),
        "SHUTDOWN_TIMEOUT=5s",
    };
    // unshare maps the caller to root in a new user namespace with its own mount namespace. Inside
    // it, sh bind-mounts the roots directory over /etc/ssl/certs and execs the binary with
    // --internal-api. "sh" fills $0, the roots path $1 and the binary $2. The bind is visible only
    // inside that namespace.
    api_ = ChildProcess::Start("/usr/bin/unshare",
                               {"--map-root-user", "--mount", "--", "/bin/sh", "-c",
                                R"(mount --bind "$1" /etc/ssl/certs && exec "$2" --internal-api)",
                                "sh", dir_ + "/roots", KEELHOUSE_BIN},
                               env);
    ASSERT_NE(api_, nullptr);
    // Waits up to 60 s for a log line containing the quoted "keelhouse listening" message. If it
    // never appears, the assertion prints both output streams.
    auto ready = api_->WaitForLine(
        [](const std::string& line) {
          return line.find("\"keelhouse listening\"") != std::string::npos;
        },
        60s);
    ASSERT_TRUE(ready) << api_->err() << api_->out();
  }

  // What the program logged so far.
  std::string Logged() {
    // The predicate is never true, so this just lets up to 300 ms of output collect before both
    // streams are read.
    api_->WaitForLine([](const std::string&) { return false; }, 300ms);
    return api_->out() + api_->err();
  }

  // Sends one request to the program on loopback with a 30 s timeout. A transport failure is a
  // non-fatal expectation, and an empty response is returned so the caller's status assertion
  // fails with the body.
  qor::net::ClientResponse Do(const std::string& method, const std::string& path, std::string body,
                              qor::net::HeaderFields headers) {
    qor::net::ClientRequest req;
    req.method = method;
    req.url = qor::StrCat("http://127.0.0.1:", port_, path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    auto r = client_->Do(qor::Ctx::Background().WithTimeout(30s), req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : qor::net::ClientResponse{};
  }
  // Returns the first column of the first row as text, or "" when the query fails or the column
  // gives no string.
  std::string Text(std::string_view sql, const std::vector<qor::pg::Param>& params = {}) {
    auto row = pool_->QueryRow(qor::Ctx::Background().WithTimeout(10s), sql, params);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::string>(0).value_or("") : "";
  }
  // Parameters signed with the app secret, as the platform signs them.
  static Params Signed(Params p) {
    p["timestamp"] = {std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count())};
    p["hmac"] = {
        qor::crypto::HexEncode(qor::crypto::HmacSha256(kSecret, operations::FormEncode(p)))};
    return p;
  }

  std::string database_url_;
  std::string dir_;
  int port_ = 0;
  qor::testkit::StandinHttp shop_;
  std::unique_ptr<Tunnel> tunnel_;
  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<qor::net::Client> client_;
  std::unique_ptr<ChildProcess> api_;
  // mu_ guards exchanges_, which the shop server's handler appends to.
  std::mutex mu_;
  std::vector<std::string> exchanges_;
};

// Walks the whole install: desktop start, browser hand-off, platform launch, signed callback with
// the token exchange, and claim. Cookies and tokens from each step are fed by hand into the next.
TEST_F(CommerceInstallJourney, FromTheDesktopToAClaimedConnection) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  // A local account whose desktop holds a device session, owning one workspace with the
  // commerce connector installed.
  const std::string token = "qor_at_" + std::string(43, 'd');
  const std::string identity = Text(
      "INSERT INTO qor_local_accounts (email, display_name, salt, password_hash) "
      "VALUES ('dee@example.com', 'Dee', '\\x01', '\\x02') RETURNING identity_id::text");
  const std::string user = Text(
      "INSERT INTO users (identity_id, email, name) VALUES ($1, 'dee@example.com', 'Dee') "
      "RETURNING id::text",
      {identity});
  // The access token expires after 15 minutes and the refresh hash is random, since the test never
  // refreshes.
  Text(
      "INSERT INTO device_sessions (user_id, device_name, access_token_hash, "
      "refresh_token_hash, access_expires_at, refresh_expires_at) VALUES ($1, 'QOR Client', "
      "sha256(convert_to($2, 'UTF8')), gen_random_bytes(32), now() + interval '15 minutes', "
      "now() + interval '30 days') RETURNING id::text",
      {user, token});
  const std::string workspace =
      Text("INSERT INTO workspaces (name, slug) VALUES ('Dee', 'dee') RETURNING id::text");
  Text(
      "INSERT INTO workspace_memberships (workspace_id, user_id, role) "
      "VALUES ($1, $2, 'owner') RETURNING role",
      {workspace, user});
  // catalog_id and provider match the catalog's single provider; the returned id goes into the
  // start path.
  const std::string installation = Text(
      "INSERT INTO connector_installations (workspace_id, catalog_id, capability, provider, "
      "display_name, scope_kind) VALUES ($1::uuid, 'shopify', 'commerce', 'shopify', "
      "'Shopify', 'workspace') RETURNING id",
      {workspace});

  // The desktop starts the connect.
  auto started = Do("POST",
                    qor::StrCat("/api/v1/workspaces/", workspace, "/connector-installations/",
                                installation, "/oauth/start"),
                    qor::StrCat(R"({"returnTo":")", kReturn, R"("})"),
                    {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  ASSERT_EQ(started.status(), 201) << started.body << Logged();
  // The continuation token is what carries the desktop's start over to the browser.
  const std::string continuation = Str(started, "continuationToken");

  // The browser takes it over.
  const qor::net::HeaderFields page = {{"Content-Type", "application/json"}, {"Origin", kOrigin}};
  auto handed = Do("POST", "/api/v1/oauth/shopify/handoff",
                   qor::StrCat(R"({"continuationToken":")", continuation, R"("})"), page);
  ASSERT_EQ(handed.status(), 200) << handed.body;
  const auto handoff_cookies = SetCookies(handed);
  // map::at throws when a cookie is missing, which gtest reports as a failure of the test.
  const std::string bridge = handoff_cookies.at("__Host-qor-oauth-bridge");
  const std::string intent = handoff_cookies.at("__Host-qor_shopify_install_intent");

  // The platform opens the app, then calls back with a code.
  const Params launch = Signed({{"shop", {kShop}}});
  // Builds {"parameters":{"k":["v"],...}}. A comma comes before every key except the first,
  // detected by the preceding '{'. Keys come out in map order, so the order is hmac, shop,
  // timestamp.
  std::string body = R"({"parameters":{)";
  for (const auto& [k, values] : launch) {
    body += qor::StrCat(body.back() == '{' ? "" : ",", "\"", k, "\":[\"", values[0], "\"]");
  }
  body += "}}";
  qor::net::HeaderFields launch_headers = page;
  // The launch needs both cookies set by the hand-off.
  launch_headers.push_back({"Cookie", qor::StrCat("__Host-qor-oauth-bridge=", bridge,
                                                  "; __Host-qor_shopify_install_intent=", intent)});
  auto launched = Do("POST", "/api/v1/oauth/shopify/launch", body, launch_headers);
  ASSERT_EQ(launched.status(), 201) << launched.body << Logged();
  // The nonce cookie set by the launch must come back on the callback along with the bridge.
  const std::string nonce = SetCookies(launched).at("__Host-qor_shopify_oauth_nonce");
  // The callback adds the launch's state and a code, and is signed again with a fresh timestamp.
  const std::string query = operations::FormEncode(
      Signed({{"shop", {kShop}}, {"state", {Str(launched, "state")}}, {"code", {"code-1"}}}));
  auto called_back = Do("GET", "/api/v1/oauth/shopify/callback?" + query, "",
                        {{"Cookie", qor::StrCat("__Host-qor-oauth-bridge=", bridge,
                                                "; __Host-qor_shopify_oauth_nonce=", nonce)}});
  ASSERT_EQ(called_back.status(), 303) << called_back.body;
  {
    std::lock_guard lock(mu_);
    // Exactly one token exchange reached the shop server, and it was a POST.
    EXPECT_EQ(exchanges_, std::vector<std::string>{"POST /admin/oauth/access_token"});
  }
  // One CONNECT naming the shop on port 443 shows the exchange went through the egress proxy.
  EXPECT_EQ(tunnel_->targets(), std::vector<std::string>{std::string(kShop) + ":443"});
  const std::string claim = SetCookies(called_back).at("__Host-qor_shopify_install");

  // The signed-in browser claims the install.
  const std::string csrf(32, 'c');
  qor::net::HeaderFields claim_headers = page;
  claim_headers.push_back({"X-CSRF-Token", csrf});
  claim_headers.push_back({"Cookie", qor::StrCat("qor_csrf=", csrf, "; __Host-qor-oauth-bridge=",
                                                 bridge, "; __Host-qor_shopify_install=", claim)});
  auto claimed = Do("POST", "/api/v1/oauth/shopify/complete", "{}", claim_headers);
  ASSERT_EQ(claimed.status(), 201) << claimed.body;
  const std::string id = Str(claimed, "connectionId");
  EXPECT_TRUE(id.starts_with("conn_")) << claimed.body;
  EXPECT_EQ(Str(claimed, "redirectTo"),
            qor::StrCat(kReturn, "?connected=shopify&connection_id=", id));
  const auto cleared = SetCookies(claimed);
  // Both cookies come back with empty values, which SetCookies reads as "".
  EXPECT_EQ(cleared.at("__Host-qor-oauth-bridge"), "");
  EXPECT_EQ(cleared.at("__Host-qor_shopify_install"), "");
  // No bridge rows remain once the claim succeeds.
  EXPECT_EQ(Text("SELECT count(*)::text FROM qor_native_oauth_bridges"), "0");
  // The connection handle belongs to the workspace the install was started from.
  EXPECT_EQ(Text("SELECT workspace_id::text FROM connections WHERE handle = $1", {id}), workspace);

  // Repeating the claim with the same cookies is rejected with 401.
  auto again = Do("POST", "/api/v1/oauth/shopify/complete", "{}", claim_headers);
  EXPECT_EQ(again.status(), 401) << again.body;
}

}  // namespace
}  // namespace keelhouse::server
