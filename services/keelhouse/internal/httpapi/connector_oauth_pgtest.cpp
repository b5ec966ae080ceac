// The connector OAuth journey over the real handler chain, PostgreSQL and the catalog-driven
// exchanger, against a real authorization server over HTTPS reached through a pinned host
// name.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/httpapi/testdata/operations_api_test.hpp"
#include "services/keelhouse/internal/operations/keyring_cipher.hpp"
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"
#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/runtimeidentity/keyring.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "tools/standins/oauth-provider/testing.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;
using namespace apitest;

// Host name the provider serves under; the egress client built in Configure reaches it only
// through that provider's CA and pin.
constexpr const char* kProviderHost = "accounts.provider.test";
// The return address carries its own query, so the success redirect must keep z=1 and replace the
// stale connected=old, as the journey test checks.
constexpr const char* kReturn = "https://app.test/done?z=1&connected=old";
// Must equal the redirect configured for the files provider in Configure, because
// FollowAuthorization checks the provider's Location against it.
constexpr const char* kCallback = "https://keelhouse.test/api/v1/oauth/github/callback";

// Decodes a query into one value per key, reading "+" as a blank. A repeated key keeps its last
// value, a key without "=" maps to an empty string, and a query that does not parse gives an empty
// map.
std::map<std::string, std::string> Query(std::string_view raw) {
  std::map<std::string, std::string> out;
  auto parsed = boost::urls::parse_query(raw);
  if (!parsed) return out;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  for (auto p : *parsed) out[p.key.decode(opt)] = p.has_value ? p.value.decode(opt) : "";
  return out;
}

// Takes everything after the first "?", a fragment included. An address with no query gives an
// empty string.
std::string QueryOf(std::string_view url) {
  const auto q = url.find('?');
  return q == std::string_view::npos ? "" : std::string(url.substr(q + 1));
}

// What reached the provider's token and revocation endpoints.
struct ProviderLog {
  int exchanges = 0;
  int refreshes = 0;
  std::vector<std::string> revocations;  // token type hints in order
};
// Replays the provider's request record. Entries for the revoke endpoint collect their
// token_type_hint, and token requests whose grant_type is refresh_token count as refreshes. Every
// other entry with a string endpoint counts as an exchange.
ProviderLog Seen(qor::oauthprovider::testing::OAuthProvider& provider) {
  ProviderLog log;
  const qor::json::Value requests = provider.Requests();
  for (const qor::json::Value& r : requests.elements()) {
    const qor::json::Value* body = r.Find("body");
    // A missing body, a missing member or a non-string member all read as empty, so such a request
    // falls to the exchange count.
    auto member = [&](std::string_view key) {
      const qor::json::Value* v = body != nullptr ? body->Find(key) : nullptr;
      return v != nullptr && v->is_string() ? v->string_value() : std::string();
    };
    const qor::json::Value* endpoint = r.Find("endpoint");
    // Entries whose endpoint is missing or not a string are not counted at all.
    if (endpoint == nullptr || !endpoint->is_string()) continue;
    if (endpoint->string_value() == "revoke") {
      log.revocations.push_back(member("token_type_hint"));
    } else if (member("grant_type") == "refresh_token") {
      ++log.refreshes;
    } else {
      ++log.exchanges;
    }
  }
  return log;
}

class ConnectorOAuthFlowTest : public OperationsApiTest {
 protected:
  // The provider must be started before its CA and pin are read. The catalog file and the
  // exchanger fields must be set before BuildOperations hands the exchanger to the server.
  void Configure(Server& server) override {
    OperationsSetup setup;
    setup.dir_name = "oauth_flow";
    setup.key_byte = '\x05';
    setup.exchanger = &exchanger_;
    setup.allowed_return_urls = {kReturn, "https://app.test/"};
    // Only these two providers get a callback address. The start table expects an installation for
    // any other provider to answer 404.
    setup.provider_redirects = {
        {"github", kCallback}, {"shopify", "https://keelhouse.test/api/v1/oauth/shopify/callback"}};
    MakeKeyring(setup);

    provider_ = std::make_unique<qor::oauthprovider::testing::OAuthProvider>(kProviderHost, dir_);
    // An ASSERT here only returns from Configure, so the rest of the setup is skipped when the
    // provider fails to start.
    ASSERT_TRUE(provider_->Start()) << "the OAuth provider stand-in did not start";
    qor::net::ClientOptions options;
    options.ca_pem = provider_->ca_pem();
    options.timeout = 10s;
    options.pinned = {provider_->Pin()};
    auto egress = qor::net::Client::Create(std::move(options));
    ASSERT_TRUE(egress);
    egress_ = std::move(*egress);

    // The commerce entry of the catalog names this file as its client_secret_file.
    std::ofstream(dir_ + "/shop-secret") << "shop-secret\n";
    // PKCE is on by default; StartWithoutPKCE rewrites the catalog without it.
    WriteCatalog(true);
    exchanger_.Path = dir_ + "/catalog.json";
    exchanger_.Client = egress_.get();
    exchanger_.clock = &clock_;

    BuildOperations(server, setup);
    ws_ = Workspace("ann", "oauth-" + std::to_string(::getpid()));
  }
  // The base teardown runs while the provider is still up; the provider is destroyed only
  // afterwards.
  void TearDown() override {
    OperationsApiTest::TearDown();
    provider_.reset();
  }

  // Truncates and rewrites the whole catalog. FailedVerificationKeepsTheStateOpen relies on the
  // exchanger reading the file afresh, so a test can switch PKCE or repair a broken file mid-test.
  void WriteCatalog(bool pkce) {
    std::ofstream(dir_ + "/catalog.json", std::ios::trunc) << qor::StrCat(
        R"({"providers":[{"provider":"github","category":"files","client_id":"gh-client",)",
        R"("token_encoding":"form","callback_verification":"none","include_grant_type":true,)",
        R"("include_authorization_redirect_uri":true,"include_response_type":true,)",
        R"("use_pkce":)", pkce ? "true" : "false",
        R"(,"authorization_url":"https://accounts.provider.test/authorize",)",
        R"("token_url":"https://accounts.provider.test/token",)",
        R"("revocation_url":"https://accounts.provider.test/revoke",)",
        R"("revocation_auth_style":"none","revocation_encoding":"json"},)",
        R"({"provider":"shopify","category":"commerce","client_id":"shop-client",)",
        R"("client_secret_file":")", dir_, R"(/shop-secret","managed_install":true,)",
        R"("include_authorization_redirect_uri":true,"callback_verification":"shopify_hmac",)",
        R"("token_encoding":"form","default_scopes":["read_orders"],)",
        R"("optional_scope_groups":{"financials":["write_orders"]},"blocked_scopes":["write_themes"]}]})");
  }

  // Inserts a workspace-scoped installation row directly and returns its id. Catalog and provider
  // are separate arguments, so a case can name a provider that has no configured redirect.
  std::string Installation(std::string_view catalog, std::string_view provider,
                           std::string_view capability, std::string_view display_name = "GitHub") {
    return Text(
        "INSERT INTO connector_installations (workspace_id, catalog_id, capability, provider, "
        "display_name, scope_kind) VALUES ($1::uuid, $2, $3, $4, $5, 'workspace') RETURNING id",
        {ws_, std::string(catalog), std::string(capability), std::string(provider),
         std::string(display_name)});
  }
  // Posts as ann. The JSON body is built by concatenation, so return_to must not need JSON
  // escaping.
  Reply Start(const std::string& installation, std::string return_to = kReturn) {
    Fields h = As("ann");
    h.push_back({"Content-Type", "application/json"});
    return Do("POST",
              "/api/v1/workspaces/" + ws_ + "/connector-installations/" + installation +
                  "/oauth/start",
              R"({"returnTo":")" + return_to + R"("})", h);
  }
  // The browser at the provider: the callback address it is sent back to, as a path.
  std::string FollowAuthorization(const std::string& authorization_url) {
    // Uses the pinned egress client, not the server under test, to play the browser visiting the
    // provider.
    qor::net::ClientRequest req;
    req.url = authorization_url;
    auto r = egress_->Do(Ctx(), req);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return "";
    EXPECT_EQ(r->status(), 302);
    std::string location(r->Header("Location").value_or(""));
    EXPECT_TRUE(location.starts_with(kCallback)) << location;
    // Drops the scheme and host so the remaining path can be passed to Do against the in-process
    // server.
    return location.substr(std::string_view("https://keelhouse.test").size());
  }

  std::unique_ptr<qor::oauthprovider::testing::OAuthProvider> provider_;
  std::unique_ptr<qor::net::Client> egress_;
  operations::FileOAuthExchanger exchanger_;
  std::string ws_;
};

TEST_F(ConnectorOAuthFlowTest, JourneyConnectsTheInstallation) {
  const std::string installation = Installation("github", "github", "files");
  Reply started = Start(installation);
  ASSERT_EQ(started.status, 201) << started.body;
  EXPECT_EQ(started.Header("Cache-Control"), "no-store");
  EXPECT_EQ(started.Str("codeChallengeMethod"), "S256");
  const std::string state = started.Str("state");
  // Only the prefix and the total length of the state token are checked.
  EXPECT_TRUE(state.starts_with("qor_os_"));
  EXPECT_EQ(state.size(), 50u);
  // The authorization address must carry the challenge that start returned, the catalog's client
  // id and the configured callback.
  auto params = Query(QueryOf(started.Str("authorizationUrl")));
  EXPECT_EQ(params["code_challenge"], started.Str("codeChallenge"));
  EXPECT_EQ(params["client_id"], "gh-client");
  EXPECT_EQ(params["redirect_uri"], kCallback);

  const std::string callback = FollowAuthorization(started.Str("authorizationUrl"));
  Reply done = Do("GET", callback);
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.Header("Cache-Control"), "no-store");
  const std::string handle =
      Text("SELECT handle FROM connections WHERE workspace_id = $1::uuid", {ws_});
  // The keys come out sorted: connected, connection_id, then the original z.
  EXPECT_EQ(done.Header("Location"),
            "https://app.test/done?connected=github&connection_id=" + handle + "&z=1");
  EXPECT_EQ(Seen(*provider_).exchanges, 1);
  EXPECT_EQ(Text("SELECT status FROM connector_installations WHERE id = $1", {installation}),
            "connected");
  EXPECT_EQ(Text("SELECT c.handle FROM connector_installations i JOIN connections c ON c.id = "
                 "i.legacy_connection_id WHERE i.id = $1",
                 {installation}),
            handle);
  auto stored = store_repo_->GetCredential(Ctx(), ws_, handle);
  ASSERT_TRUE(stored) << stored.error().Message();
  auto opened = ops_->decryptCredential(*stored);
  ASSERT_TRUE(opened) << opened.error().Message();
  // The provider's signed access token and its refresh token, sealed on the row.
  EXPECT_EQ(std::count(opened->access_token.str().begin(), opened->access_token.str().end(), '.'),
            2);
  EXPECT_FALSE(opened->refresh_token.empty());
  // The first 20 characters of the plaintext token must not appear anywhere in the stored
  // ciphertext.
  EXPECT_EQ(stored->ciphertext.find(opened->access_token.str().substr(0, 20)), std::string::npos);
  EXPECT_TRUE(stored->expires_at.has_value());

  // Replaying the same callback must answer 404 and cause no second exchange, because the first
  // use spent the state.
  EXPECT_EQ(Do("GET", callback).status, 404);
  EXPECT_EQ(Seen(*provider_).exchanges, 1);
}

TEST_F(ConnectorOAuthFlowTest, StartTable) {
  struct Case {
    const char* name;
    std::string installation;
    std::string return_to;
    int status;
  };
  // The 121-character display name is expected to be refused with 409. The empty name is accepted,
  // and its stored default is checked after the loop.
  const std::string long_name(121, 'n');
  // Every installation is inserted while the array is built, before any start request is sent.
  const Case cases[] = {
      {"provider without configured redirect", Installation("postiz", "postiz", "social"), kReturn,
       404},
      {"return URL with a trailing slash", Installation("github", "github", "files"),
       "https://app.test", 403},
      {"display name of 121 characters",
       Installation("github", "github", "files", long_name), kReturn, 409},
      {"empty display name", Installation("github", "github", "files", ""), kReturn, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Start(c.installation, c.return_to);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // For the empty-display-name case, the state row must hold "Connected account".
  EXPECT_EQ(Text("SELECT display_name FROM oauth_states WHERE connector_installation_id = $1",
                 {cases[3].installation}),
            "Connected account");
}

TEST_F(ConnectorOAuthFlowTest, StartWithoutPKCE) {
  // Rewrites the catalog with use_pkce false before starting, so neither the answer nor the
  // authorization address may carry a challenge.
  WriteCatalog(false);
  const std::string installation = Installation("github", "github", "files");
  Reply r = Start(installation);
  ASSERT_EQ(r.status, 201) << r.body;
  const qor::json::Value body = r.Json();
  EXPECT_EQ(body.Find("codeChallenge"), nullptr);
  EXPECT_EQ(body.Find("codeChallengeMethod"), nullptr);
  EXPECT_EQ(Query(QueryOf(r.Str("authorizationUrl"))).count("code_challenge"), 0u);
  // Exactly one state row must exist for the installation, and it must have no sealed verifier.
  EXPECT_EQ(Count("SELECT count(*) FROM oauth_states WHERE connector_installation_id = $1 AND "
                  "pkce_verifier_ciphertext IS NULL",
                  {installation}),
            1);
}

// A managed-install provider answers with only the install address, a continuation token and an
// expiry, in that member order.
TEST_F(ConnectorOAuthFlowTest, CommerceStartAnswersTheInstallAddress) {
  const std::string installation = Installation("shopify", "shopify", "commerce", "Shopify");
  Reply r = Start(installation);
  ASSERT_EQ(r.status, 201) << r.body;
  std::vector<std::string> keys;
  const qor::json::Value body = r.Json();
  for (const auto& m : body.members()) keys.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"authorizationUrl", "continuationToken", "expiresAt"}));
  EXPECT_EQ(r.Str("authorizationUrl"),
            "https://admin.shopify.com/oauth/install?client_id=shop-client");
  EXPECT_TRUE(r.Str("continuationToken").starts_with("qor_oi_"));
}

TEST_F(ConnectorOAuthFlowTest, CallbackTable) {
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string location_error;  // the connection_error of the redirect
  };
  // Each call opens a fresh pending state through a real start, so the 303 cases name a state that
  // exists.
  auto open_state = [&] {
    Reply r = Start(Installation("github", "github", "files"));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Str("state");
  };
  // The first five cases must fail query parsing, so their state need not exist. The code case is
  // one byte over the 16384 bound. In the last case, error plus an empty code still counts as both
  // being present.
  const Case cases[] = {
      {"both code and error", "state=s&code=c&error=e", 422, ""},
      {"neither", "state=s", 422, ""},
      {"state twice", "state=s&state=s&code=c", 422, ""},
      {"empty state", "state=&code=c", 422, ""},
      {"code of 16385 bytes", "state=s&code=" + std::string(16385, 'c'), 422, ""},
      {"unknown state", "state=qor_os_unknown&code=c", 404, ""},
      {"access denied in capitals", "state=" + open_state() + "&error=ACCESS_DENIED", 303,
       "cancelled"},
      {"user cancelled with blanks", "state=" + open_state() + "&error=+User_Cancelled+", 303,
       "cancelled"},
      {"other provider error", "state=" + open_state() + "&error=server_error", 303,
       "provider_error"},
      {"cancellation with a code parameter", "state=" + open_state() + "&error=e&code=", 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("GET", "/api/v1/oauth/github/callback?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 422) {
      EXPECT_EQ(r.Str("title"), "Invalid OAuth callback");
    }
    if (c.status == 303) {
      EXPECT_EQ(Query(QueryOf(r.Header("Location")))["connection_error"], c.location_error);
    }
  }
  // None of the cases may reach the provider's token endpoint.
  EXPECT_EQ(Seen(*provider_).exchanges, 0);
}

TEST_F(ConnectorOAuthFlowTest, FailedVerificationKeepsTheStateOpen) {
  Reply started = Start(Installation("github", "github", "files"));
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string callback = FollowAuthorization(started.Str("authorizationUrl"));
  // A catalog that cannot be read makes the verification fail.
  std::ofstream(dir_ + "/catalog.json", std::ios::trunc) << "{";
  // The failed verification answers 403 without spending the state, so the same callback succeeds
  // once the catalog is restored.
  EXPECT_EQ(Do("GET", callback).status, 403);
  WriteCatalog(true);
  EXPECT_EQ(Do("GET", callback).status, 303);
  // Only the second, successful callback exchanged a code.
  EXPECT_EQ(Seen(*provider_).exchanges, 1);
}

TEST_F(ConnectorOAuthFlowTest, HandOutRefreshesOnceAndRevocationReachesTheProvider) {
  Reply started = Start(Installation("github", "github", "files"));
  ASSERT_EQ(started.status, 201) << started.body;
  ASSERT_EQ(Do("GET", FollowAuthorization(started.Str("authorizationUrl"))).status, 303);
  const std::string handle =
      Text("SELECT handle FROM connections WHERE workspace_id = $1::uuid", {ws_});
  // The token expires within the refresh window: two hand-outs at once refresh it once.
  clock_.Advance(3600s - 60s);
  const Fields portlatch = {{"Authorization", "Bearer " + kPortlatchToken}};
  Reply a, b;
  // Two concurrent hand-outs of the same credential: both must succeed, and only one refresh may
  // reach the provider.
  std::thread ta([&] {
    a = Do("GET", "/internal/v1/workspaces/" + ws_ + "/connections/" + handle + "/credential", "",
           portlatch);
  });
  std::thread tb([&] {
    b = Do("GET", "/internal/v1/workspaces/" + ws_ + "/connections/" + handle + "/credential", "",
           portlatch);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(Seen(*provider_).refreshes, 1);
  // Both got the one refreshed credential.
  const qor::json::Value a_body = a.Json(), b_body = b.Json();
  ASSERT_NE(a_body.Find("credential"), nullptr);
  ASSERT_NE(b_body.Find("credential"), nullptr);
  EXPECT_EQ(*a_body.Find("credential"), *b_body.Find("credential"));

  // Revocation must send the refresh token's hint before the access token's, then mark the
  // connection row.
  ASSERT_TRUE(ops_->RevokeConnection(Ctx(), ws_, handle));
  EXPECT_EQ(Seen(*provider_).revocations,
            (std::vector<std::string>{"refresh_token", "access_token"}));
  // Compares against the "<null>" rendering that Text gives, so this passes only when revoked_at
  // was set.
  EXPECT_NE(Text("SELECT revoked_at::text FROM connections WHERE handle = $1", {handle}), "<null>");
}

}  // namespace
}  // namespace keelhouse::httpapi
