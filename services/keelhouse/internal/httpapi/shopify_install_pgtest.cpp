// The commerce install's launch and callback over the real handler chain and PostgreSQL, with
// the OAuth bridge made through the local accounts as the hand-off leaves it and the shop's
// token endpoint a scripted HTTPS stand-in reached through the pinned shop host name.
#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/httpapi/testdata/operations_api_test.hpp"
#include "services/keelhouse/internal/operations/keyring_cipher.hpp"
#include "services/keelhouse/internal/operations/oauth_catalog.hpp"
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/runtimeidentity/keyring.hpp"
#include "services/keelhouse/internal/store/connections.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;
using namespace apitest;
using Params = std::map<std::string, std::vector<std::string>>;

constexpr const char* kShop = "cool-store.myshopify.com";
constexpr const char* kSecret = "shop-secret";
constexpr const char* kShopifyInstallReturn =
    "https://app.example/connect/oauth?provider=shopify&phase=complete";
constexpr const char* kTokenAnswer =
    R"({"access_token":"shpat_1","refresh_token":"shprt_1","expires_in":3600,)"
    R"("scope":"read_orders,read_products"})";

// A browser that went through the hand-off: its bridge cookie and its intent cookie.
struct Browser {
  std::string bridge;
  std::string intent;
  std::string user;
  std::string identity;
  std::string workspace;
  std::string nonce;  // after a launch
  std::string state;  // after a launch
};

// Builds the Cookie header a browser sends. The bridge cookie is always included. The intent
// cookie is added only when asked for and known. The nonce cookie is added once a launch has set
// it. Callback passes with_intent=false, so the intent cookie reaches only the launch.
std::string CookieHeader(const Browser& b, bool with_intent = true) {
  std::string h = "__Host-qor-oauth-bridge=" + b.bridge;
  if (with_intent && !b.intent.empty()) h += "; __Host-qor_shopify_install_intent=" + b.intent;
  if (!b.nonce.empty()) h += "; __Host-qor_shopify_oauth_nonce=" + b.nonce;
  return h;
}

// Every Set-Cookie value of a reply.
std::vector<std::string> SetCookies(const Reply& r) {
  std::vector<std::string> out;
  // Header names are compared without regard to ASCII case, so "set-cookie" and "Set-Cookie" both
  // count. Every match is kept in header order.
  for (const auto& [name, value] : r.headers) {
    if (qor::text::EqualFoldAscii(name, "Set-Cookie")) out.push_back(value);
  }
  return out;
}
// Returns the first Set-Cookie whose text begins with "name=", or an empty string when none does.
// The trailing "=" stops one cookie name from matching a longer name that shares its prefix.
std::string CookieNamed(const Reply& r, std::string_view name) {
  for (const std::string& c : SetCookies(r)) {
    if (c.starts_with(qor::StrCat(name, "="))) return c;
  }
  return "";
}
// Takes the text between the first "=" and the first ";". For example, "a=b; Path=/" gives eq=1
// and semi=3, so substr(2, 1) is "b". With no ";", semi is npos and the length wraps, so the rest
// of the string is taken. An empty input gives an empty result, so a cookie that CookieNamed did
// not find reads as "".
std::string CookieValue(const std::string& set_cookie) {
  const auto eq = set_cookie.find('=');
  const auto semi = set_cookie.find(';');
  return set_cookie.substr(eq + 1, semi - eq - 1);
}

// Fixture wiring the local-accounts OAuth binder, the operations service and a scripted HTTPS shop
// into one handler chain over PostgreSQL. The Browser values its helpers return carry cookies and
// state from one step to the next: Started, HandedOff, Launch, Callback, then Complete.
class ShopifyInstallRouteTest : public OperationsApiTest {
 protected:
  // The limit is raised above the egress client's 15 s timeout, so a token exchange held at the
  // gate does not time out the API request first.
  ShopifyInstallRouteTest() { request_timeout_ = 20s; }

  void Configure(Server& server) override {
    // The 32-byte key of repeated 'k' is fixed test input. The shared clock_ lets expiry checks
    // line up with the times this fixture writes.
    accounts_ = std::make_unique<nativeauth::Service>(*pool_, *db_, std::string(32, 'k'), &clock_);
    native_ = std::make_unique<NativeAccounts>(*accounts_);
    server.WithNativeOAuthBinder(*native_);

    OperationsSetup setup;
    setup.dir_name = "shopify_install";
    setup.exchanger = &exchanger_;
    setup.allowed_return_urls = {"https://app.example/done"};
    setup.provider_redirects = {
        {"shopify", "https://keelhouse.test/api/v1/oauth/shopify/callback"}};
    setup.with_collaboration = false;
    MakeKeyring(setup);
    // The certificate names only kShop. Together with the CA in options.ca_pem, TLS to the pinned
    // host verifies against this local server.
    auto tls = qor::testkit::StandinTls::SelfSigned({kShop});
    ASSERT_TRUE(tls);
    const std::string ca = tls->cert_pem;
    gate_ = shop_.MakeGate();
    // Every exchange request gets the same token JSON. While hold_ is set, the reply's headers
    // wait on gate_ until the test opens it, so a callback can be caught mid-exchange.
    shop_.SetHandler([this](const qor::testkit::StandinRequest&) {
      qor::testkit::StandinReply reply = qor::testkit::StandinReply::Text(200, kTokenAnswer);
      reply.headers = {{"Content-Type", "application/json"}};
      if (hold_.load()) reply.header_gate = gate_;
      return reply;
    });
    ASSERT_TRUE(shop_.StartTls(std::move(*tls)));
    qor::net::ClientOptions options;
    options.ca_pem = ca;
    options.timeout = 15s;
    options.pinned = {{kShop, 443, "127.0.0.1", shop_.port()}};
    auto egress = qor::net::Client::Create(std::move(options));
    ASSERT_TRUE(egress);
    egress_ = std::move(*egress);

    // The client secret written here is the same key Signed uses for its HMAC, so parameters
    // signed by the test verify against the catalog entry.
    std::ofstream(dir_ + "/shop-secret") << kSecret << "\n";
    std::ofstream(dir_ + "/catalog.json", std::ios::trunc) << qor::StrCat(
        R"({"providers":[{"provider":"shopify","category":"commerce","client_id":"shop-client",)",
        R"("client_secret_file":")", dir_, R"(/shop-secret","managed_install":true,)",
        R"("include_authorization_redirect_uri":true,"callback_verification":"shopify_hmac",)",
        R"("token_encoding":"form","token_url":"https://{tenant}/admin/oauth/access_token",)",
        R"("authorization_url":"https://{tenant}/admin/oauth/authorize",)",
        R"("default_scopes":["read_orders","read_products"],)"
        R"("optional_scope_groups":{"financials":["write_orders"]},"blocked_scopes":["write_themes"]}]})");
    // The exchanger reads this catalog and sends token requests through the pinned egress client.
    // It uses the fixture clock for timestamps.
    exchanger_.Path = dir_ + "/catalog.json";
    exchanger_.Client = egress_.get();
    exchanger_.clock = &clock_;

    BuildOperations(server, setup);
  }
  void TearDown() override {
    // Opens the gate before anything shuts down, so a reply still held by hold_ can finish and no
    // request thread is left waiting.
    if (gate_) gate_->Open();
    // The extra listeners from ServerWithOrigins are shut down before the base teardown. The shop
    // server is stopped last.
    for (auto& s : extra_) (void)s.second->Shutdown(5s);
    OperationsApiTest::TearDown();
    shop_.Stop();
  }

  // A local account with a device session and a workspace it owns, whose desktop started a
  // commerce connect that the browser then handed off.
  Browser HandedOff() {
    std::string continuation;
    Browser b = Started(continuation);
    // Gives the browser a fresh intent token and moves the stored OAuth state from the
    // continuation hash to the intent hash. Consuming the continuation then yields the bridge
    // cookie value in its first member. An empty bridge is kept if that call fails.
    b.intent = *secure::RandomToken("qor_oib_", 32);
    EXPECT_TRUE(store_repo_->RotateShopifyOAuthIntent(Ctx(), qor::crypto::Sha256(continuation),
                                                      qor::crypto::Sha256(b.intent), clock_.Now()));
    auto bridge = native_->ConsumeOAuthContinuation(Ctx(), continuation);
    EXPECT_TRUE(bridge) << bridge.error().Message();
    b.bridge = bridge ? bridge->first : "";
    return b;
  }
  // The same account as far as its desktop's start: the continuation token bound to the device
  // session, nothing handed off yet.
  Browser Started(std::string& continuation) {
    Browser b;
    // The counter makes each account's email, workspace name and slug distinct within one fixture.
    const std::string tag = std::to_string(++accounts_made_);
    const std::string email = "dee" + tag + "@example.com";
    // The salt and password hash are fixed byte literals. Only the returned identity id is used,
    // to link the user row and the principal.
    const std::string identity = Text(
        "INSERT INTO qor_local_accounts (email, display_name, salt, password_hash) "
        "VALUES ($1, 'Dee', '\\x01', '\\x02') RETURNING identity_id::text",
        {email});
    b.user = Text(
        "INSERT INTO users (identity_id, email, name) VALUES ($1, $2, 'Dee') "
        "RETURNING id::text",
        {identity, email});
    domain::Principal p;
    p.user_id = b.user;
    p.identity_id = identity;
    p.email = email;
    p.auth_method = "device";
    // The device session's token hashes are random bytes and are never presented. The row exists
    // so the principal's session_id refers to a real device session.
    p.session_id = Text(
        "INSERT INTO device_sessions (user_id, device_name, access_token_hash, "
        "refresh_token_hash, access_expires_at, refresh_expires_at) VALUES ($1, 'QOR Client', "
        "gen_random_bytes(32), gen_random_bytes(32), now() + interval '15 minutes', "
        "now() + interval '30 days') RETURNING id::text",
        {b.user});
    store::CreateWorkspaceParams wp;
    wp.owner_user_id = b.user;
    wp.name = "Dee " + tag;
    // The process id in the slug keeps workspaces from separate test processes on one database
    // from sharing a slug.
    wp.slug = "dee-" + tag + "-" + std::to_string(::getpid());
    wp.max_owned = 10;
    wp.runtime_environment = "staging";
    auto ws = store::CreateWorkspace(*db_, Ctx(), wp);
    EXPECT_TRUE(ws) << ws.error().Message();
    b.workspace = ws ? ws->id : "";

    b.identity = identity;
    // The continuation token is stored only as its SHA-256 in state_hash. The state and the
    // continuation binding share one expiry, ten minutes past the fixture clock.
    continuation = *secure::RandomToken("qor_oi_", 32);
    operations::OAuthState s;
    s.id = *secure::UUID();
    s.workspace_id = b.workspace;
    s.user_id = b.user;
    s.provider = "shopify";
    s.category = "commerce";
    s.display_name = "Shopify";
    s.state_hash = qor::crypto::Sha256(continuation);
    s.provider_redirect_uri = "https://keelhouse.test/api/v1/oauth/shopify/callback";
    s.return_to = "https://app.example/done";
    s.expires_at = clock_.Now() + 10min;
    EXPECT_TRUE(store_repo_->CreateOAuthState(Ctx(), s));
    EXPECT_TRUE(native_->BindOAuthContinuation(Ctx(), p, continuation, s.expires_at));
    return b;
  }

  // Parameters signed as the platform signs them.
  Params Signed(Params p) {
    // The timestamp is whole seconds of the fixture clock. It is set before the HMAC, so it is
    // covered by the signature. The hmac key is absent while FormEncode runs, so the signature
    // never covers itself.
    p["timestamp"] = {std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count())};
    p["hmac"] = {
        qor::crypto::HexEncode(qor::crypto::HmacSha256(kSecret, operations::FormEncode(p)))};
    return p;
  }
  // Writes each key as a JSON array of strings with no escaping. Keys and values must therefore
  // hold no quote or backslash. For example, {shop:[s]} gives {"parameters":{"shop":["s"]}}.
  static std::string LaunchBody(const Params& p) {
    std::string body = R"({"parameters":{)";
    bool first = true;
    for (const auto& [k, values] : p) {
      body += qor::StrCat(first ? "" : ",", "\"", k, "\":[");
      for (std::size_t i = 0; i < values.size(); ++i) {
        body += qor::StrCat(i ? "," : "", "\"", values[i], "\"");
      }
      body += "]";
      first = false;
    }
    return body + "}}";
  }
  Reply Launch(Browser& b, std::string origin = kOrigin, Params extra = {}, bool with_bridge = true,
               std::string shop = kShop) {
    // The shop argument overwrites any "shop" in extra, so the signed set always names exactly one
    // shop.
    Params p = std::move(extra);
    p["shop"] = {shop};
    Fields h{{"Content-Type", "application/json"}, {"Origin", origin}};
    if (with_bridge) h.push_back({"Cookie", CookieHeader(b)});
    Reply r = Do("POST", "/api/v1/oauth/shopify/launch", LaunchBody(Signed(p)), h);
    // Only a 201 records the state and the nonce cookie into the browser. A refused launch leaves
    // any earlier values for later callbacks.
    if (r.status == 201) {
      b.state = r.Str("state");
      b.nonce = CookieValue(CookieNamed(r, "__Host-qor_shopify_oauth_nonce"));
    }
    return r;
  }
  Reply Callback(const Browser& b, std::string code, std::string shop = kShop,
                 qor::net::Server* target = nullptr, std::string error = "") {
    // Carries either a code or an error, never both. The cancellation test passes an empty code
    // together with an error.
    Params p{{"shop", {shop}}, {"state", {b.state}}};
    if (error.empty()) {
      p["code"] = {code};
    } else {
      p["error"] = {error};
    }
    const std::string query = operations::FormEncode(Signed(p));
    // target selects another listener, such as one from ServerWithOrigins; null uses the fixture's
    // own server.
    return Do("GET", "/api/v1/oauth/shopify/callback?" + query, "",
              {{"Cookie", CookieHeader(b, false)}}, target);
  }
  // Counts requests that reached the shop's token endpoint. Callbacks that never start an exchange
  // leave it unchanged.
  int Exchanges() { return static_cast<int>(shop_.request_count()); }
  Reply Handoff(const std::string& token, std::string origin = kOrigin) {
    Fields h{{"Content-Type", "application/json"}};
    if (!origin.empty()) h.push_back({"Origin", origin});
    return Do("POST", "/api/v1/oauth/shopify/handoff",
              qor::StrCat(R"({"continuationToken":")", token, R"("})"), h);
  }
  // The helper page's claim, signed in as the identity with the page's double-submit token.
  Reply Complete(const Browser& b, const std::string& claim, const std::string& identity,
                 std::string body = "{}", std::string provider = "shopify") {
    // The same 32-character value goes in both the X-CSRF-Token header and the qor_csrf cookie, as
    // a double-submit check needs. The claim cookie is left out when claim is empty.
    const std::string csrf(32, 'c');
    Fields h = As(identity);
    h.push_back({"Content-Type", "application/json"});
    h.push_back({"Origin", kOrigin});
    h.push_back({"X-CSRF-Token", csrf});
    std::string cookies = qor::StrCat("qor_csrf=", csrf, "; __Host-qor-oauth-bridge=", b.bridge);
    if (!claim.empty()) cookies += "; __Host-qor_shopify_install=" + claim;
    h.push_back({"Cookie", cookies});
    return Do("POST", qor::StrCat("/api/v1/oauth/", provider, "/complete"), std::move(body), h);
  }
  // A browser that went through launch and callback; the claim token of its cookie.
  std::string Exchanged(Browser& b) {
    EXPECT_EQ(Launch(b).status, 201);
    Reply r = Callback(b, "code-1");
    EXPECT_EQ(r.status, 303) << r.body;
    return CookieValue(CookieNamed(r, "__Host-qor_shopify_install"));
  }
  // Another API listener over the same services with these browser origins.
  qor::net::Server* ServerWithOrigins(std::vector<std::string> origins) {
    Config cfg;
    cfg.allowed_origins = std::move(origins);
    cfg.request_timeout = request_timeout_;
    // The new server reuses the fixture's store, authenticator, clock, binder and operations. Only
    // the allowed origins differ, so the same install state can be completed through it.
    auto server = std::make_unique<Server>(
        *store_, *authenticator_, qor::log::Logger(qor::log::LoggerOptions{}), cfg, &clock_);
    server->WithNativeOAuthBinder(*native_);
    server->WithOperations(*ops_);
    std::unique_ptr<qor::net::Server> listener;
    Listen(*server, listener);
    qor::net::Server* out = listener.get();
    // Ownership moves to extra_, so the returned raw pointer stays valid until TearDown shuts the
    // listener down.
    extra_.emplace_back(std::move(server), std::move(listener));
    return out;
  }

  std::unique_ptr<nativeauth::Service> accounts_;
  std::unique_ptr<NativeAccounts> native_;
  int accounts_made_ = 0;
  qor::testkit::StandinHttp shop_;
  std::optional<qor::testkit::StandinGate> gate_;
  // Read by the shop handler on its own thread, so it is atomic. Set it before the callback whose
  // exchange should be held.
  std::atomic<bool> hold_{false};
  std::unique_ptr<qor::net::Client> egress_;
  operations::FileOAuthExchanger exchanger_;
  std::vector<std::pair<std::unique_ptr<Server>, std::unique_ptr<qor::net::Server>>> extra_;
};

TEST_F(ShopifyInstallRouteTest, LaunchAnswers) {
  operations::ShopifyLaunch signed_launch;
  signed_launch.parameters = Signed({{"shop", {kShop}}});
  // Checks the exchanger accepts the signed launch parameters directly, before any HTTP refusal
  // below is tested.
  auto verified = exchanger_.VerifyShopifyLaunch(Ctx(), signed_launch, clock_.Now());
  ASSERT_TRUE(verified) << verified.error().Message();
  Browser b = HandedOff();
  // Refusals: an origin whose host differs in case gives 403, extra code or state parameters give
  // 403, and a missing bridge or intent cookie gives 401. None of them creates an install state
  // row.
  EXPECT_EQ(Launch(b, "https://APP.example").status, 403);
  EXPECT_EQ(Launch(b, kOrigin, {{"code", {"c"}}}).status, 403);
  EXPECT_EQ(Launch(b, kOrigin, {{"state", {"s"}}}).status, 403);
  EXPECT_EQ(Launch(b, kOrigin, {}, false).status, 401);
  Browser without_intent = b;
  without_intent.intent.clear();
  EXPECT_EQ(Launch(without_intent).status, 401);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_install_states"), 0);

  // A trailing slash on the allowed origin is still accepted.
  Reply ok = Launch(b, std::string(kOrigin) + "/");
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(b.state.starts_with("qor_sis_")) << ok.body;
  EXPECT_TRUE(ok.Str("authorizationUrl").starts_with("https://cool-store.myshopify.com/"))
      << ok.body;
  EXPECT_NE(ok.Str("expiresAt"), "<absent>");
  const std::string nonce = CookieNamed(ok, "__Host-qor_shopify_oauth_nonce");
  EXPECT_TRUE(nonce.find("=qor_sin_") != std::string::npos) << nonce;
  EXPECT_TRUE(nonce.ends_with("; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax")) << nonce;
  // A successful launch clears the one-use intent cookie with Max-Age=0.
  EXPECT_EQ(CookieNamed(ok, "__Host-qor_shopify_install_intent"),
            "__Host-qor_shopify_install_intent=; Path=/; Max-Age=0; HttpOnly; Secure; "
            "SameSite=Lax");
  EXPECT_EQ(Text("SELECT bound_workspace_id::text FROM shopify_install_states"), b.workspace);
}

TEST_F(ShopifyInstallRouteTest, OneExchangePerCode) {
  Browser b = HandedOff();
  ASSERT_EQ(Launch(b).status, 201);
  // With hold_ set, the first exchange waits at the gate, so the two calls below run while it is
  // in flight. The same code gives 409 and another code gives 404.
  hold_ = true;
  Reply first;
  std::thread racer([&] { first = Callback(b, "code-1"); });
  const bool exchanging = shop_.WaitForRequests(1, 10s);
  if (exchanging) {
    EXPECT_EQ(Callback(b, "code-1").status, 409);
    EXPECT_EQ(Callback(b, "code-2").status, 404);
  }
  // The gate is opened and the thread joined before the ASSERT on exchanging, so a failed wait
  // never leaves the racer running.
  gate_->Open();
  racer.join();
  ASSERT_TRUE(exchanging);
  ASSERT_EQ(first.status, 303) << first.body;
  EXPECT_EQ(first.Header("Location"), kShopifyInstallReturn);
  const std::string claim = CookieNamed(first, "__Host-qor_shopify_install");
  EXPECT_TRUE(CookieValue(claim).starts_with("qor_sic_")) << claim;
  EXPECT_EQ(CookieNamed(first, "__Host-qor_shopify_oauth_nonce"),
            "__Host-qor_shopify_oauth_nonce=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");

  // A repeat callback with the finished code returns the same claim cookie without a second token
  // request. The claim row stays unclaimed and is keyed by the claim token's hash.
  Reply third = Callback(b, "code-1");
  ASSERT_EQ(third.status, 303) << third.body;
  EXPECT_EQ(CookieValue(CookieNamed(third, "__Host-qor_shopify_install")), CookieValue(claim));
  EXPECT_EQ(Exchanges(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM pending_shopify_installs WHERE claimed_at IS NULL "
                  "AND claim_token_hash = $1",
                  {qor::pg::Bytea(qor::crypto::Sha256(CookieValue(claim)))}),
            1);

  // A stored claim that does not open to a claim token is refused.
  const std::string state_id = Text("SELECT id::text FROM shopify_install_states");
  // Re-seals a non-claim value under the same context string that binds it to this state id and
  // shop. The row then decrypts cleanly but is refused with 409.
  auto sealed = cipher_->Encrypt(
      "qor_xyz_not-a-claim", qor::StrCat("qor:shopify-install-claim:v1:", state_id, ":", kShop));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE shopify_install_states SET claim_token_ciphertext = $1, "
                          "claim_token_nonce = $2",
                          {qor::pg::Bytea(sealed->ciphertext), qor::pg::Bytea(sealed->nonce)}));
  EXPECT_EQ(Callback(b, "code-1").status, 409);
}

TEST_F(ShopifyInstallRouteTest, CallbackRefusals) {
  Browser a = HandedOff();
  ASSERT_EQ(Launch(a).status, 201);
  Browser other = HandedOff();
  // A second browser launched for another shop lends its nonce, to show that a nonce from a
  // different launch is refused.
  ASSERT_EQ(Launch(other, kOrigin, {}, true, "other-store.myshopify.com").status, 201);
  Browser foreign = a;
  foreign.nonce = other.nonce;
  EXPECT_EQ(Callback(foreign, "code-1").status, 404);
  Browser no_nonce = a;
  no_nonce.nonce.clear();
  EXPECT_EQ(Callback(no_nonce, "code-1").status, 404);
  Browser no_bridge = a;
  no_bridge.bridge = "qor_ob_unknown";
  EXPECT_EQ(Callback(no_bridge, "code-1").status, 401);
  // None of the refused callbacks reached the token endpoint.
  EXPECT_EQ(Exchanges(), 0);

  // Only the desktop origin: no return address for the browser.
  EXPECT_EQ(Callback(a, "code-1", kShop, ServerWithOrigins({"qor-app://renderer"})).status, 500);
  Reply ok = Callback(a, "code-1", kShop,
                      ServerWithOrigins({"qor-app://renderer", "https://app.example/"}));
  ASSERT_EQ(ok.status, 303) << ok.body;
  EXPECT_EQ(ok.Header("Location"), kShopifyInstallReturn);
}

TEST_F(ShopifyInstallRouteTest, CancellationAtThePlatform) {
  struct Case {
    const char* error;
    const char* status;
  };
  // The error " Access_DENIED " is treated as cancellation despite its blanks and case; any other
  // error maps to provider_error. In both cases the state row's exchange_status becomes
  // "cancelled".
  const Case cases[] = {{" Access_DENIED ", "cancelled"}, {"server_error", "provider_error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Browser b = HandedOff();
    ASSERT_EQ(Launch(b).status, 201);
    Reply r = Callback(b, "", kShop, nullptr, c.error);
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.Header("Location"),
              qor::StrCat("https://app.example/connect/oauth?connection_error=", c.status,
                          "&phase=complete&provider=shopify"));
    EXPECT_EQ(CookieNamed(r, "__Host-qor_shopify_install"),
              "__Host-qor_shopify_install=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
    EXPECT_EQ(Text("SELECT exchange_status FROM shopify_install_states WHERE state_hash = $1",
                   {qor::pg::Bytea(qor::crypto::Sha256(b.state))}),
              "cancelled");
    // Nothing is left to cancel.
    EXPECT_EQ(Callback(b, "", kShop, nullptr, c.error).status, 404);
  }
  // Cancellations never contact the token endpoint.
  EXPECT_EQ(Exchanges(), 0);
}

TEST_F(ShopifyInstallRouteTest, HandoffAnswers) {
  std::string continuation;
  const Browser b = Started(continuation);
  const std::string before = Text("SELECT encode(state_hash, 'hex') FROM oauth_states");
  // Pads the token to 129 characters, which is refused as unknown (404). Swapping the 7-character
  // "qor_oi_" prefix for "qor_oib_" is also refused. A request with no Origin gets 403. None of
  // the three changes the stored state hash.
  EXPECT_EQ(Handoff(continuation + std::string(129 - continuation.size(), 'x')).status, 404);
  EXPECT_EQ(Handoff("qor_oib_" + continuation.substr(7)).status, 404);
  EXPECT_EQ(Handoff(continuation, "").status, 403);
  EXPECT_EQ(Text("SELECT encode(state_hash, 'hex') FROM oauth_states"), before);

  // Blanks around the token are tolerated.
  Reply ok = Handoff(" " + continuation + " ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("Cache-Control"), "no-store");
  const qor::json::Value body = ok.Json();
  ASSERT_TRUE(body.is_object());
  // The body holds only the install URL and expiry. The intent token travels only in its cookie,
  // and the state hash now equals the SHA-256 of that intent.
  EXPECT_EQ(body.members().size(), 2u) << ok.body;
  EXPECT_EQ(ok.Str("authorizationUrl"),
            "https://admin.shopify.com/oauth/install?client_id=shop-client");
  EXPECT_NE(ok.Str("expiresAt"), "<absent>");
  const std::string intent = CookieNamed(ok, "__Host-qor_shopify_install_intent");
  EXPECT_TRUE(CookieValue(intent).starts_with("qor_oib_")) << intent;
  EXPECT_TRUE(intent.ends_with("; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax")) << intent;
  EXPECT_EQ(ok.body.find("qor_oib_"), std::string::npos);
  const std::string bridge = CookieNamed(ok, "__Host-qor-oauth-bridge");
  EXPECT_TRUE(CookieValue(bridge).starts_with("qor_ob_")) << bridge;
  EXPECT_EQ(Text("SELECT encode(state_hash, 'hex') FROM oauth_states"),
            qor::crypto::HexEncode(qor::crypto::Sha256(CookieValue(intent))));
  // The continuation is single-use: once handed off it is no longer found.
  EXPECT_EQ(Handoff(continuation).status, 404);
  (void)b;
}

TEST_F(ShopifyInstallRouteTest, HandoffBridgeLifetime) {
  struct Case {
    const char* name;
    qor::Nanos left;
    int status;
    const char* max_age;
  };
  // Under a second left, the bridge is reported expired (410) with no cookies. With 1.5 s left the
  // handoff succeeds and the bridge cookie gets Max-Age=1.
  const Case cases[] = {{"under a second", 900ms, 410, ""},
                        {"a second and a half", 1500ms, 200, "Max-Age=1;"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string continuation;
    Started(continuation);
    ASSERT_TRUE(
        pool_->Exec(Ctx(),
                    "UPDATE qor_native_oauth_bridges SET expires_at = $1 "
                    "WHERE continuation_hash = $2",
                    {clock_.Now() + c.left, qor::pg::Bytea(qor::crypto::Sha256(continuation))}));
    Reply r = Handoff(continuation);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_NE(CookieNamed(r, "__Host-qor-oauth-bridge").find(c.max_age), std::string::npos);
    } else {
      EXPECT_EQ(r.Slug(), "expired");
      EXPECT_TRUE(SetCookies(r).empty());
    }
  }
}

TEST_F(ShopifyInstallRouteTest, CompleteClaimsTheBoundInstall) {
  Browser b = HandedOff();
  const std::string claim = Exchanged(b);
  ASSERT_TRUE(claim.starts_with("qor_sic_"));
  // Refusals before success: another provider's path gives 404, a non-empty body gives 400, and a
  // missing or unknown claim gives 404. No connection row is created by any of them.
  EXPECT_EQ(Complete(b, claim, b.identity, "{}", "github").status, 404);
  EXPECT_EQ(Complete(b, claim, b.identity, R"({"x":1})").status, 400);
  EXPECT_EQ(Complete(b, "", b.identity).status, 404);
  EXPECT_EQ(Complete(b, "qor_sic_unknown", b.identity).status, 404);
  EXPECT_EQ(Count("SELECT count(*) FROM connections"), 0);

  Reply ok = Complete(b, claim, b.identity);
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.Header("Cache-Control"), "no-store");
  const std::string id = ok.Str("connectionId");
  EXPECT_TRUE(id.starts_with("conn_")) << ok.body;
  EXPECT_EQ(ok.Str("redirectTo"), "https://app.example/done?connected=shopify&connection_id=" + id);
  // Success clears both the claim and bridge cookies and deletes the bridge row. That is why the
  // repeat Complete at the end fails with 401.
  EXPECT_EQ(CookieNamed(ok, "__Host-qor_shopify_install"),
            "__Host-qor_shopify_install=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(CookieNamed(ok, "__Host-qor-oauth-bridge"),
            "__Host-qor-oauth-bridge=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(Count("SELECT count(*) FROM qor_native_oauth_bridges WHERE cookie_hash = $1",
                  {qor::pg::Bytea(qor::crypto::Sha256(b.bridge))}),
            0);
  // The connection's display name is derived from the shop host: cool-store gives "Cool Store".
  EXPECT_EQ(Text("SELECT display_name FROM connections WHERE handle = $1", {id}), "Cool Store");
  EXPECT_EQ(Complete(b, claim, b.identity).status, 401);
}

TEST_F(ShopifyInstallRouteTest, CompleteRefusesAnotherUser) {
  Browser b = HandedOff();
  const std::string claim = Exchanged(b);
  // The bridge and cookies are the desktop user's, the signed-in principal another's.
  const std::string other = "someone-else";
  // Creates a user for the other identity, so the 403 comes from the identity not matching the
  // bridge rather than from an unknown user.
  UserID(other);
  Reply r = Complete(b, claim, other);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM connections"), 0);
}

TEST_F(ShopifyInstallRouteTest, AppUninstalledIntake) {
  // Posts one uninstall fact to the internal route with the bearer token from the test harness.
  // The fields go into JSON unescaped, so they must hold no quote or backslash.
  auto post = [&](std::string event, std::string shop, std::string at, std::string hash) {
    return Do(
        "POST", "/internal/v1/shopify/app-uninstalled",
        qor::StrCat(R"({"eventId":")", event, R"(","shopDomain":")", shop, R"(","occurredAt":")",
                    at, R"(","bodySHA256":")", hash, R"("})"),
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kPortlatchToken}});
  };
  const std::string hash(64, 'e');
  struct Case {
    const char* name;
    std::string event;
    std::string shop;
    std::string at;
    std::string hash;
    int status;
  };
  // Only canonical input is stored. A non-canonical timestamp gives 422. A non-canonical id, shop
  // or hash gives 409. Replaying the same fact gives 204, while reusing an id with a different
  // body gives 409. Only the two distinct accepted event ids leave rows.
  const Case cases[] = {
      {"whole seconds", "11111111-2222-4333-8444-555555555555", kShop, "2026-03-01T10:00:00Z", hash,
       204},
      {"half a second", "11111111-2222-4333-8444-555555555556", kShop, "2026-03-01T10:00:00.5Z",
       hash, 204},
      {"trailing zeros", "11111111-2222-4333-8444-555555555557", kShop, "2026-03-01T10:00:00.500Z",
       hash, 422},
      {"numeric UTC zone", "11111111-2222-4333-8444-555555555557", kShop,
       "2026-03-01T10:00:00+00:00", hash, 422},
      {"another zone", "11111111-2222-4333-8444-555555555557", kShop, "2026-03-01T11:00:00+01:00",
       hash, 422},
      {"upper-case event id", "11111111-2222-4333-8444-55555555555A", kShop, "2026-03-01T10:00:00Z",
       hash, 409},
      {"upper-case shop", "11111111-2222-4333-8444-555555555558", "Cool-store.myshopify.com",
       "2026-03-01T10:00:00Z", hash, 409},
      {"blanks around the shop", "11111111-2222-4333-8444-555555555558",
       std::string(" ") + kShop + " ", "2026-03-01T10:00:00Z", hash, 409},
      {"upper-case body hash", "11111111-2222-4333-8444-555555555558", kShop,
       "2026-03-01T10:00:00Z", std::string(64, 'E'), 409},
      {"the same fact again", "11111111-2222-4333-8444-555555555555", kShop, "2026-03-01T10:00:00Z",
       hash, 204},
      {"the same id, another body", "11111111-2222-4333-8444-555555555555", kShop,
       "2026-03-01T10:00:00Z", std::string(64, 'f'), 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post(c.event, c.shop, c.at, c.hash);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 422) {
      EXPECT_EQ(r.Slug(), "validation");
      EXPECT_EQ(r.Str("detail"), "occurredAt must be canonical RFC3339Nano UTC.");
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_app_uninstall_events"), 2);
  // Without the bearer token the route answers 401 before the body is looked at.
  EXPECT_EQ(Do("POST", "/internal/v1/shopify/app-uninstalled", "{}",
               {{"Content-Type", "application/json"}})
                .status,
            401);
}

}  // namespace
}  // namespace keelhouse::httpapi
