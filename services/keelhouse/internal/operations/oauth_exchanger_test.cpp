// The token client against a scripted HTTPS provider reached by a pinned host name.
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/token.hpp"
#include "libs/net/client.hpp"
#include "libs/testkit/standin_http.hpp"

namespace keelhouse::operations {
namespace {

using namespace std::chrono_literals;
using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;

constexpr const char* kHost = "auth.provider.test";
// The fake clock starts at this fixed instant, so an expiry minus this value gives back exactly
// the expires_in the provider sent.
const qor::Time kOAuthExchangerNow = qor::Time(std::chrono::seconds(1'800'000'000));

// Success maps to the empty string, so case tables can use "" to mean that no error is expected.
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

// A text reply with a JSON content type; every scripted token answer is built with it.
StandinReply Json(int status, std::string body) {
  StandinReply r = StandinReply::Text(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

class OAuthExchangerTest : public ::testing::Test {
 protected:
  // The certificate must exist before the standin starts serving TLS, and its PEM becomes the
  // client's only trusted root.
  void SetUp() override {
    auto tls = qor::testkit::StandinTls::SelfSigned({kHost});
    ASSERT_TRUE(tls);
    ca_ = tls->cert_pem;
    ASSERT_TRUE(provider_.StartTls(std::move(*tls)));
    // Replies are served first in, first out; once the script runs out, a plain successful token
    // answer is returned, so tests that script nothing still exchange.
    provider_.SetHandler([this](const StandinRequest& req) {
      // Pairs with the lock in Script, since replies_ is shared between the test body and the
      // standin's handler.
      std::lock_guard lock(mu_);
      if (replies_.empty()) return Json(200, R"({"access_token":"at-1","token_type":"bearer"})");
      StandinReply r = replies_.front();
      replies_.erase(replies_.begin());
      (void)req;
      return r;
    });
    // The 10 s timeout and the pin apply only to this client; the exchanger uses it because Client
    // is set below.
    qor::net::ClientOptions options;
    options.ca_pem = ca_;
    options.timeout = 10s;
    options.pinned = {{kHost, 443, "127.0.0.1", provider_.port()}};
    auto client = qor::net::Client::Create(std::move(options));
    ASSERT_TRUE(client);
    client_ = std::move(*client);

    // mkdtemp rewrites the trailing XXXXXX in place, which is why the buffer of tmpl is passed and
    // the result is then read back from tmpl.
    std::string tmpl = qor::StrCat(
        std::getenv("QOR_TEST_TMPDIR") ? std::getenv("QOR_TEST_TMPDIR") : "/tmp", "/tc-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    secret_file_ = dir_ + "/secret";
    // The % and + in the secret exercise form encoding; the expected bodies show it as
    // se%25c%2Bret, without the trailing newline.
    std::ofstream(secret_file_) << "se%c+ret\n";
    // The file at Path is written only by Catalog, so each test must call Catalog before using the
    // exchanger.
    exchanger_.Path = dir_ + "/catalog.json";
    exchanger_.Client = client_.get();
    exchanger_.clock = &clock_;
    // The state matches the generic entry's provider and category; the commerce fixture switches
    // it to the other entry.
    state_.provider = "github";
    state_.category = "files";
    state_.provider_redirect_uri = "https://keelhouse.test/api/v1/oauth/github/callback";
  }
  void TearDown() override { provider_.Stop(); }

  // One catalog holding the generic entry (extra members appended) and the commerce entry.
  void Catalog(const std::string& extra) {
    // The file is truncated and rewritten on every call, and the exchanger reads the catalog again
    // on each operation, so one test can change entries between cases; extra lands inside the
    // generic entry and so must start with a comma.
    std::ofstream(exchanger_.Path, std::ios::trunc) << qor::StrCat(
        R"({"providers":[{"provider":"github","category":"files","client_id":"gh",)",
        R"("token_encoding":"form","callback_verification":"none",)",
        R"("authorization_url":"https://auth.provider.test/authorize?tenant=acme&z=1",)",
        R"("token_url":"https://auth.provider.test/token")", extra, "},",
        R"({"provider":"shopify","category":"commerce","client_id":"shop",)",
        R"("client_secret_file":")", secret_file_, R"(","managed_install":true,)",
        R"("include_authorization_redirect_uri":true,"callback_verification":"shopify_hmac",)",
        R"("token_encoding":"form","token_url":"https://auth.provider.test/shop-token",)",
        R"("default_scopes":["read_orders","read_products"],)",
        R"("optional_scope_groups":{"financials":["write_orders"]},"blocked_scopes":["write_themes"]}]})");
  }
  // Replaces the whole queue, dropping any replies left over from an earlier case.
  void Script(std::vector<StandinReply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
  }
  // The most recent request the standin received, across all tests' calls in this fixture.
  StandinRequest Last() { return provider_.requests().back(); }

  qor::testkit::StandinHttp provider_;
  std::string ca_;
  std::unique_ptr<qor::net::Client> client_;
  std::string dir_;
  std::string secret_file_;
  qor::FakeClock clock_{kOAuthExchangerNow};
  FileOAuthExchanger exchanger_;
  OAuthState state_;
  qor::Ctx ctx_ = qor::Ctx::Background();
  std::mutex mu_;
  std::vector<StandinReply> replies_;  // guarded by mu_
};

// The expected address keeps the configured tenant and z query values, merges in the generated
// ones and sorts every key; response_type comes from authorization_params, scopes join with a
// space written as +, and ":" becomes %3A.
TEST_F(OAuthExchangerTest, AuthorizationAddressKeepsQueryAndSortsKeys) {
  Catalog(R"(,"use_pkce":true,"include_response_type":true,)"
          R"("include_authorization_redirect_uri":true,"default_scopes":["repo","read:user"],)"
          R"("authorization_params":{"prompt":"consent","response_type":"token"})");
  const std::string verifier = "v3rifier-v3rifier-v3rifier-v3rifier-v3rifier-v3";
  const std::string challenge = qor::crypto::PkceS256Challenge(verifier);
  auto url = exchanger_.AuthorizationURL(ctx_, state_, "qor_os_tok", challenge);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, qor::StrCat("https://auth.provider.test/authorize?client_id=gh&code_challenge=",
                              challenge,
                              "&code_challenge_method=S256&prompt=consent&redirect_uri=https%3A%2F%"
                              "2Fkeelhouse.test%2Fapi%2Fv1%2Foauth%2Fgithub%2Fcallback&response_"
                              "type=token&scope=repo+read%3Auser&state=qor_os_tok&tenant=acme&z=1"));
  // With use_pkce on, an empty challenge is refused instead of producing an address without one.
  EXPECT_EQ(ErrorText(exchanger_.AuthorizationURL(ctx_, state_, "qor_os_tok", "")),
            "OAuth PKCE challenge is missing");

  // The verifier of that challenge goes out with the exchange.
  Script({Json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600})")});
  // The body is sorted and holds client_id, code and code_verifier; grant_type is absent because
  // this catalog does not set include_grant_type, and no redirect_uri is sent.
  auto exchanged = exchanger_.Exchange(ctx_, state_, "code-1", verifier);
  ASSERT_TRUE(exchanged) << exchanged.error().Message();
  EXPECT_EQ(Last().body,
            qor::StrCat("client_id=gh&code=code-1&code_verifier=", verifier));
  EXPECT_EQ(qor::crypto::PkceS256Challenge(verifier), challenge);
  EXPECT_EQ(ErrorText(exchanger_.Exchange(ctx_, state_, "code-1", "")),
            "OAuth PKCE verifier is missing");
}

// Each of these codes is refused locally: one character past 16384, one with a line break, and an
// empty one.
TEST_F(OAuthExchangerTest, CodesRefusedBeforeAnyRequest) {
  Catalog("");
  EXPECT_EQ(ErrorText(exchanger_.Exchange(ctx_, state_, std::string(16385, 'c'), "")),
            "OAuth authorization code is invalid");
  EXPECT_EQ(ErrorText(exchanger_.Exchange(ctx_, state_, "a\nb", "")),
            "OAuth authorization code is invalid");
  EXPECT_EQ(ErrorText(exchanger_.Exchange(ctx_, state_, "", "")),
            "OAuth authorization code is invalid");
  // Confirms that none of the three refusals reached the network.
  EXPECT_EQ(provider_.request_count(), 0u);
}

// Each case sets an auth style and checks where the client id and secret end up in the token
// request.
TEST_F(OAuthExchangerTest, ClientAuthentication) {
  struct Case {
    const char* name;
    std::string extra;
    std::string body;
    std::optional<std::string> authorization;
  };
  const std::string secret = qor::StrCat(R"(,"client_secret_file":")", secret_file_, R"(")");
  // In the basic case, id and secret are each form-encoded before being joined by ":" and
  // base64-encoded, so "g:h" becomes g%3Ah; the none style sends the id but never the secret.
  const Case cases[] = {
      {"post without a secret sends the id alone", R"(,"auth_style":"client_secret_post")",
       "client_id=gh&code=c&grant_type=authorization_code", std::nullopt},
      {"post with a secret", R"(,"auth_style":"client_secret_post")" + secret,
       "client_id=gh&client_secret=se%25c%2Bret&code=c&grant_type=authorization_code",
       std::nullopt},
      {"basic keeps both out of the body, form-encoded in the header",
       R"(,"auth_style":"client_secret_basic","client_id":"g:h")" + secret,
       "code=c&grant_type=authorization_code",
       "Basic " + qor::crypto::Base64Std("g%3Ah:se%25c%2Bret")},
      {"none", R"(,"auth_style":"none")" + secret,
       "client_id=gh&code=c&grant_type=authorization_code", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A later "client_id" member replaces the entry's first one.
    Catalog(R"(,"include_grant_type":true)" + c.extra);
    auto exchanged = exchanger_.Exchange(ctx_, state_, "c", "");
    ASSERT_TRUE(exchanged) << exchanged.error().Message();
    const StandinRequest req = Last();
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.Header("Accept").value_or(""), "application/json");
    const auto auth = req.Header("Authorization");
    // Compares the optional header with the optional expectation, so a header sent when none is
    // expected also fails.
    EXPECT_EQ(auth ? std::optional<std::string>(*auth) : std::nullopt, c.authorization);
  }
}

// Covers refusals and the reading of expires_in: values that are zero, negative, fractional or
// beyond 366 days leave the expiry unset instead of failing the exchange.
TEST_F(OAuthExchangerTest, TokenAnswers) {
  struct Case {
    const char* name;
    StandinReply reply;
    const char* error;
    std::optional<qor::Nanos> expires_in;
  };
  // 31622400 s is exactly 366 days and is accepted; one second more is dropped, and a body of 1
  // MiB plus one byte is refused.
  const Case cases[] = {
      {"redirect is a refusal", StandinReply::Redirect(302, "https://auth.provider.test/x"),
       "OAuth token endpoint rejected the exchange", std::nullopt},
      {"array body", Json(200, "[]"), "OAuth token response is invalid", std::nullopt},
      {"provider error body", Json(400, R"({"error":"invalid_grant"})"),
       "OAuth token endpoint rejected the exchange", std::nullopt},
      {"oversized", StandinReply::Oversized((1 << 20) + 1),
       "OAuth token endpoint rejected the exchange", std::nullopt},
      {"expires_in number", Json(200, R"({"access_token":"a","expires_in":3600})"), "", 1h},
      {"expires_in text", Json(200, R"({"access_token":"a","expires_in":"3600"})"), "", 1h},
      {"expires_in zero", Json(200, R"({"access_token":"a","expires_in":0})"), "", std::nullopt},
      {"expires_in negative", Json(200, R"({"access_token":"a","expires_in":-5})"), "",
       std::nullopt},
      {"expires_in fractional", Json(200, R"({"access_token":"a","expires_in":1.5})"), "",
       std::nullopt},
      {"expires_in over 366 days", Json(200, R"({"access_token":"a","expires_in":31622401})"), "",
       std::nullopt},
      {"expires_in 366 days", Json(200, R"({"access_token":"a","expires_in":31622400})"), "",
       std::chrono::seconds(31622400)},
      {"no access token", Json(200, R"({"token_type":"bearer"})"),
       "OAuth token response contains an invalid credential", std::nullopt},
  };
  Catalog("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script({c.reply});
    auto exchanged = exchanger_.Exchange(ctx_, state_, "c", "");
    EXPECT_EQ(ErrorText(exchanged), c.error);
    if (!exchanged) continue;
    std::optional<qor::Nanos> got;
    // The expiry is absolute, so subtracting the fixed start time recovers the lifetime in
    // seconds.
    if (exchanged->material.expires_at) got = *exchanged->material.expires_at - kOAuthExchangerNow;
    EXPECT_EQ(got, c.expires_in);
  }
  // Only the one 302 request went out for it: the redirect was not followed.
  for (const StandinRequest& req : provider_.requests()) EXPECT_EQ(req.target, "/token");
}

// Scope text "z y, x" is split on both spaces and commas and then sorted; account_id becomes the
// external account id, and token_type becomes the scheme.
TEST_F(OAuthExchangerTest, ResponseReading) {
  Catalog(R"(,"default_scopes":["b","a"])");
  Script({Json(200, R"({"access_token":"a","token_type":"token","scope":"z y, x","account_id":"acct-7"})")});
  auto exchanged = exchanger_.Exchange(ctx_, state_, "c", "");
  ASSERT_TRUE(exchanged) << exchanged.error().Message();
  EXPECT_EQ(exchanged->scopes, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(exchanged->external_account_id, "acct-7");
  EXPECT_EQ(exchanged->material.header, "Authorization");
  EXPECT_EQ(exchanged->material.scheme, "token");
  EXPECT_EQ(exchanged->material.kind, "oauth2_bearer");

  // A scope of only blanks gives an empty list; it does not fall back to the default scopes.
  Script({Json(200, R"({"access_token":"a","scope":"   "})")});
  exchanged = exchanger_.Exchange(ctx_, state_, "c", "");
  ASSERT_TRUE(exchanged);
  EXPECT_TRUE(exchanged->scopes.empty());

  // With no scope member the catalog's default_scopes are used, sorted; with no token_type the
  // scheme is "Bearer".
  Script({Json(200, R"({"access_token":"a"})")});
  exchanged = exchanger_.Exchange(ctx_, state_, "c", "");
  ASSERT_TRUE(exchanged);
  EXPECT_EQ(exchanged->scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(exchanged->material.scheme, "Bearer");
}

TEST_F(OAuthExchangerTest, Refresh) {
  Catalog("");
  CredentialMaterial current;
  current.kind = "oauth2_bearer";
  current.access_token = Secret(std::string("old-at"));
  current.refresh_token = Secret(std::string("old-rt"));

  // The answer has no refresh_token, and the checks below show the current one is kept.
  Script({Json(200, R"({"access_token":"new-at","expires_in":60})")});
  auto refreshed = exchanger_.Refresh(ctx_, state_, current);
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  EXPECT_EQ(refreshed->material.access_token.str(), "new-at");
  EXPECT_EQ(refreshed->material.refresh_token.str(), "old-rt");
  EXPECT_EQ(Last().body, "client_id=gh&grant_type=refresh_token&refresh_token=old-rt");

  // Status 400 with invalid_grant marks the error as ErrRefreshTokenRejected while keeping the
  // generic message.
  Script({Json(400, R"({"error":"invalid_grant"})")});
  refreshed = exchanger_.Refresh(ctx_, state_, current);
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().Is(ErrRefreshTokenRejected));
  EXPECT_EQ(refreshed.error().Message(), "OAuth token endpoint rejected the exchange");

  // The same code under 401 is not treated as a rejected refresh token.
  Script({Json(401, R"({"error":"invalid_grant"})")});
  refreshed = exchanger_.Refresh(ctx_, state_, current);
  ASSERT_FALSE(refreshed);
  EXPECT_FALSE(refreshed.error().Is(ErrRefreshTokenRejected));

  // An empty refresh token is refused before any request is made.
  current.refresh_token = Secret();
  EXPECT_EQ(ErrorText(exchanger_.Refresh(ctx_, state_, current)), "OAuth refresh token is invalid");
}

TEST_F(OAuthExchangerTest, Revocation) {
  Connection connection;
  connection.provider = "github";
  connection.category = "files";
  CredentialMaterial credential;
  credential.kind = "oauth2_bearer";
  credential.access_token = Secret(std::string("at"));
  credential.refresh_token = Secret(std::string("rt"));

  // With no revocation_url, revocation reports false and sends nothing.
  Catalog("");
  auto revoked = exchanger_.RevokeCredential(ctx_, connection, credential);
  ASSERT_TRUE(revoked);
  EXPECT_FALSE(*revoked);
  EXPECT_EQ(provider_.request_count(), 0u);

  Catalog(qor::StrCat(R"(,"revocation_url":"https://auth.provider.test/revoke",)",
                      R"("revocation_auth_style":"client_secret_basic","revocation_encoding":"form",)",
                      R"("client_secret_file":")", secret_file_, R"(")"));
  // Two replies are scripted because the refresh token and the access token are revoked in two
  // separate requests, refresh token first.
  Script({StandinReply::Text(200, ""), StandinReply::Text(200, "")});
  revoked = exchanger_.RevokeCredential(ctx_, connection, credential);
  ASSERT_TRUE(revoked) << revoked.error().Message();
  EXPECT_TRUE(*revoked);
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "token=rt&token_type_hint=refresh_token");
  EXPECT_EQ(requests[1].body, "token=at&token_type_hint=access_token");
  EXPECT_EQ(requests[0].Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  // Basic revocation credentials use the same form-encoded id:secret form as the token requests.
  EXPECT_EQ(requests[0].Header("Authorization").value_or(""),
            "Basic " + qor::crypto::Base64Std("gh:se%25c%2Bret"));

  Script({StandinReply::Text(400, "")});
  revoked = exchanger_.RevokeCredential(ctx_, connection, credential);
  EXPECT_EQ(ErrorText(revoked), "OAuth credential revocation was rejected");
  // The count runs 0, then 2, then 3: the first refusal stopped the access-token request.
  EXPECT_EQ(provider_.request_count(), 3u);  // the access token was not sent
}

// Points the state at the commerce entry; the tenant shop domain is returned later as the external
// account id.
class ShopifyTokenTest : public OAuthExchangerTest {
 protected:
  void SetUp() override {
    OAuthExchangerTest::SetUp();
    Catalog("");
    state_.provider = "shopify";
    state_.category = "commerce";
    state_.tenant = "cool-store.myshopify.com";
  }
};

TEST_F(ShopifyTokenTest, Contract) {
  struct Case {
    const char* name;
    StandinReply reply;
    bool refresh;
    const char* error;
  };
  // write_orders is granted in place of the declared read_orders, and the contract accepts that;
  // the scope list is comma-separated.
  const char* ok = R"({"access_token":"at","refresh_token":"rt-2","expires_in":3600,"scope":"read_products,write_orders"})";
  // Refusals report the answer's status and the provider code; slow_down is reported as unknown,
  // and so is a 302 or a body that is not JSON.
  const Case cases[] = {
      {"write_orders satisfies read_orders", Json(200, ok), false, ""},
      {"rotating refresh", Json(200, ok), true, ""},
      {"refresh repeats the old token",
       Json(200, R"({"access_token":"at","refresh_token":"rt-1","expires_in":3600,"scope":"read_orders,read_products"})"),
       true, "Shopify token response did not rotate the refresh token"},
      {"refresh without expiry",
       Json(200, R"({"access_token":"at","refresh_token":"rt-2","scope":"read_orders,read_products"})"),
       true, "Shopify token response contains an invalid access token expiry"},
      {"no refresh token", Json(200, R"({"access_token":"at","expires_in":3600,"scope":"read_orders,read_products"})"),
       true, "Shopify token response contains an invalid refresh token"},
      {"undeclared scope",
       Json(200, R"({"access_token":"at","refresh_token":"rt-2","expires_in":3600,"scope":"read_orders,read_products,read_customers"})"),
       false, "Shopify token response contains an undeclared scope"},
      {"duplicated scope",
       Json(200, R"({"access_token":"at","refresh_token":"rt-2","expires_in":3600,"scope":"read_orders read_orders,read_products"})"),
       false, "Shopify token response contains duplicate scopes"},
      {"missing required scope",
       Json(200, R"({"access_token":"at","refresh_token":"rt-2","expires_in":3600,"scope":"read_orders"})"),
       false, "Shopify token response omits a required scope"},
      {"refusal with invalid_grant", Json(400, R"({"error":"invalid_grant"})"), false,
       "Shopify token endpoint rejected the exchange (status 400, code invalid_grant)"},
      {"refusal with another code", Json(400, R"({"error":"slow_down"})"), false,
       "Shopify token endpoint rejected the exchange (status 400, code unknown)"},
      {"refusal without JSON", StandinReply::Text(503, "busy"), false,
       "Shopify token endpoint rejected the exchange (status 503, code unknown)"},
      {"redirect", StandinReply::Redirect(302, "https://elsewhere.test/"), false,
       "Shopify token endpoint rejected the exchange (status 302, code unknown)"},
  };
  state_.category = "commerce";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script({c.reply});
    // The token address of the catalog has no tenant, so the pinned host serves it.
    if (c.refresh) {
      CredentialMaterial current;
      current.kind = "oauth2_bearer";
      current.access_token = Secret(std::string("at-1"));
      current.refresh_token = Secret(std::string("rt-1"));
      auto refreshed = exchanger_.Refresh(ctx_, state_, current);
      EXPECT_EQ(ErrorText(refreshed), c.error);
      if (refreshed) {
        EXPECT_EQ(refreshed->material.header, "X-Shopify-Access-Token");
      }
      continue;
    }
    auto exchanged = exchanger_.Exchange(ctx_, state_, "c", "");
    EXPECT_EQ(ErrorText(exchanged), c.error);
    if (exchanged) {
      EXPECT_EQ(exchanged->external_account_id, "cool-store.myshopify.com");
      EXPECT_EQ(exchanged->material.scheme, "");
      // The commerce body carries the secret in the form and adds expiring=1, with no grant_type.
      EXPECT_EQ(Last().body, "client_id=shop&client_secret=se%25c%2Bret&code=c&expiring=1");
    } else if (const auto* e = AsShopifyTokenEndpointError(exchanged.error())) {
      EXPECT_GT(e->HTTPStatus(), 0);
    }
  }
  // A refused refresh with invalid_grant marks the refresh token as rejected.
  Script({Json(400, R"({"error":"invalid_grant"})")});
  CredentialMaterial current;
  current.kind = "oauth2_bearer";
  current.access_token = Secret(std::string("at-1"));
  current.refresh_token = Secret(std::string("rt-1"));
  auto refreshed = exchanger_.Refresh(ctx_, state_, current);
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().Is(ErrRefreshTokenRejected));
  const auto* e = AsShopifyTokenEndpointError(refreshed.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HTTPStatus(), 400);
  EXPECT_EQ(e->ProviderCode(), "invalid_grant");
}

}  // namespace
}  // namespace keelhouse::operations
