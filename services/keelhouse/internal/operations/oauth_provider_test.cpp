// The token client against a real OAuth 2.0 authorization server over HTTPS, reached by a
// host name pinned to its loopback port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/token.hpp"
#include "libs/net/client.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"
#include "tools/standins/oauth-provider/testing.hpp"

namespace keelhouse::operations {
namespace {

using namespace std::chrono_literals;
using qor::oauthprovider::testing::OAuthProvider;

// The catalog URLs use this name, and the test provider serves it.
constexpr const char* kOAuthProviderHost = "login.provider.test";

// Gives an empty string on success, so comparing the result with a message also fails when the
// call unexpectedly succeeds.
template <class T>
std::string OAuthProviderErrorText(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

std::string QueryValue(std::string_view url, std::string_view key) {
  const std::string needle = qor::StrCat(key, "=");
  std::size_t at = url.find('?');
  while (at != std::string_view::npos) {
    ++at;
    if (url.substr(at).starts_with(needle)) {
      const std::size_t end = url.find('&', at);
      return std::string(url.substr(at + needle.size(), end == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : end - at - needle.size()));
    }
    // at still points at the current parameter, so this finds the '&' that ends it.
    at = url.find('&', at);
  }
  return "";
}

class RealProviderTest : public ::testing::Test {
 protected:
  // The temporary directory and the provider are static, so all tests in the suite share them;
  // QOR_TEST_TMPDIR overrides /tmp.
  static void SetUpTestSuite() {
    std::string tmpl = qor::StrCat(
        std::getenv("QOR_TEST_TMPDIR") ? std::getenv("QOR_TEST_TMPDIR") : "/tmp", "/op-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = new std::string(tmpl);
    provider_ = new OAuthProvider(kOAuthProviderHost, *dir_);
    ASSERT_TRUE(provider_->Start()) << "the OAuth provider stand-in did not start";
  }
  static void TearDownTestSuite() {
    delete provider_;
    provider_ = nullptr;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_NE(provider_, nullptr);
    qor::net::ClientOptions options;
    options.ca_pem = provider_->ca_pem();
    options.timeout = 10s;
    // The client trusts only the test provider's CA, with its pin.
    options.pinned = {provider_->Pin()};
    auto client = qor::net::Client::Create(std::move(options));
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    secret_file_ = *dir_ + "/secret";
    // The '%', '+' and trailing newline check that the secret is read without the newline and is
    // sent unaltered in a form body, but escaped inside Basic credentials.
    std::ofstream(secret_file_) << "pa%ss+word\n";
    exchanger_.Path = *dir_ + "/catalog.json";
    exchanger_.Client = client_.get();
    state_.provider = "github";
    state_.category = "files";
    state_.provider_redirect_uri = "https://keelhouse.test/api/v1/oauth/github/callback";
    // The provider's request log spans the whole suite, so this count marks where this test's
    // requests begin.
    seen_ = provider_->Requests().elements().size();
  }
  // The extra text is inserted just before the closing brace, so it can add keys or repeat one.
  // BasicAuthenticationIsFormEncodedFirst depends on its later "client_id" taking effect.
  void Catalog(const std::string& extra) {
    std::ofstream(exchanger_.Path, std::ios::trunc) << qor::StrCat(
        R"({"providers":[{"provider":"github","category":"files","client_id":"gh",)",
        R"("token_encoding":"form","callback_verification":"none","include_grant_type":true,)",
        R"("include_redirect_uri":true,"include_response_type":true,)",
        R"("include_authorization_redirect_uri":true,)",
        R"("authorization_url":"https://login.provider.test/authorize?prompt=consent",)",
        R"("token_url":"https://login.provider.test/token",)",
        R"("revocation_url":"https://login.provider.test/revoke",)",
        R"("revocation_auth_style":"client_secret_post","revocation_encoding":"json",)",
        R"("client_secret_file":")", secret_file_, R"(")", extra, "}]}");
  }
  // The requests that reached the provider during this test.
  std::vector<qor::json::Value> Seen() {
    auto all = provider_->Requests().elements();
    // Keeps only the entries recorded after the seen_ baseline.
    return std::vector<qor::json::Value>(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
  }
  static std::string Member(const qor::json::Value& request, std::string_view object,
                            std::string_view key) {
    const qor::json::Value* o = request.Find(object);
    const qor::json::Value* v = o != nullptr ? o->Find(key) : nullptr;
    // "<absent>" is distinguishable from an empty string, so tests can assert that a field was not
    // sent at all.
    return v != nullptr && v->is_string() ? v->string_value() : "<absent>";
  }
  // The browser at the provider: the code of the redirect back.
  std::string Authorize(const std::string& url, const std::string& state_token) {
    qor::net::ClientRequest req;
    req.url = url;
    auto r = client_->Do(ctx_, req);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return "";
    EXPECT_EQ(r->status(), 302);
    const std::string location(r->Header("Location").value_or(""));
    EXPECT_EQ(QueryValue(location, "state"), state_token);
    return QueryValue(location, "code");
  }

  static std::string* dir_;
  static OAuthProvider* provider_;
  std::unique_ptr<qor::net::Client> client_;
  std::string secret_file_;
  FileOAuthExchanger exchanger_;
  OAuthState state_;
  // Each test's provider calls share a 30-second deadline.
  qor::Ctx ctx_ = qor::Ctx::Background().WithTimeout(30s);
  std::size_t seen_ = 0;
};
std::string* RealProviderTest::dir_ = nullptr;
OAuthProvider* RealProviderTest::provider_ = nullptr;

TEST_F(RealProviderTest, CodeJourneyWithPKCE) {
  Catalog(R"(,"use_pkce":true)");
  const std::string verifier = qor::crypto::Base64UrlRaw(std::string(48, '\x2a'));
  const std::string challenge = qor::crypto::PkceS256Challenge(verifier);
  auto url = exchanger_.AuthorizationURL(ctx_, state_, "qor_os_journey", challenge);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(QueryValue(*url, "prompt"), "consent");
  const std::string code = Authorize(*url, "qor_os_journey");
  ASSERT_FALSE(code.empty());
  auto exchanged = exchanger_.Exchange(ctx_, state_, code, verifier);
  ASSERT_TRUE(exchanged) << exchanged.error().Message();
  EXPECT_FALSE(exchanged->material.access_token.empty());
  EXPECT_FALSE(exchanged->material.refresh_token.empty());
  EXPECT_EQ(exchanged->material.scheme, "Bearer");
  ASSERT_TRUE(exchanged->material.expires_at.has_value());
  auto requests = Seen();
  // Exactly one recorded request is expected, and it must carry the verifier, the grant type and
  // the secret as read from the file.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Member(requests[0], "body", "code_verifier"), verifier);
  EXPECT_EQ(Member(requests[0], "body", "grant_type"), "authorization_code");
  EXPECT_EQ(Member(requests[0], "body", "client_secret"), "pa%ss+word");

  // The provider checks the verifier against the challenge it was given.
  auto other = exchanger_.AuthorizationURL(ctx_, state_, "qor_os_other", challenge);
  ASSERT_TRUE(other);
  const std::string second = Authorize(*other, "qor_os_other");
  // A verifier of 48 'x' bytes does not match the challenge, so the provider refuses the exchange
  // with the fixed message.
  EXPECT_EQ(OAuthProviderErrorText(exchanger_.Exchange(
                ctx_, state_, second, qor::crypto::Base64UrlRaw(std::string(48, 'x')))),
            "OAuth token endpoint rejected the exchange");
}

// With client_secret_basic, the credentials move from the body into the header, and each part is
// form-encoded before Base64: "app:one" becomes "app%3Aone" and "pa%ss+word" becomes
// "pa%25ss%2Bword".
TEST_F(RealProviderTest, BasicAuthenticationIsFormEncodedFirst) {
  Catalog(R"(,"auth_style":"client_secret_basic","client_id":"app:one")");
  // An empty challenge starts the flow without PKCE.
  auto url = exchanger_.AuthorizationURL(ctx_, state_, "qor_os_basic", "");
  ASSERT_TRUE(url);
  auto exchanged = exchanger_.Exchange(ctx_, state_, Authorize(*url, "qor_os_basic"), "");
  ASSERT_TRUE(exchanged) << exchanged.error().Message();
  auto requests = Seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Member(requests[0], "body", "client_id"), "<absent>");
  EXPECT_EQ(Member(requests[0], "body", "client_secret"), "<absent>");
  EXPECT_EQ(Member(requests[0], "headers", "authorization"),
            "Basic " + qor::crypto::Base64Std("app%3Aone:pa%25ss%2Bword"));
}

TEST_F(RealProviderTest, RefreshAnswers) {
  Catalog("");
  CredentialMaterial current;
  current.kind = "oauth2_bearer";
  current.access_token = Secret(std::string("at-old"));
  current.refresh_token = Secret(std::string("rt-old"));

  // The scripted reply drops refresh_token and gives expires_in as a string. The refresh must keep
  // "rt-old" and still derive an expiry.
  ASSERT_TRUE(provider_->Script(R"({"token":[{"merge":{"refresh_token":null,"expires_in":"3600"}}]})"));
  auto refreshed = exchanger_.Refresh(ctx_, state_, current);
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  EXPECT_EQ(refreshed->material.refresh_token.str(), "rt-old");
  ASSERT_TRUE(refreshed->material.expires_at.has_value());

  // A 400 with invalid_grant must be classed as ErrRefreshTokenRejected.
  ASSERT_TRUE(provider_->Script(
      R"({"token":[{"status":400,"body":{"error":"invalid_grant","error_description":"gone"}}]})"));
  refreshed = exchanger_.Refresh(ctx_, state_, current);
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().Is(ErrRefreshTokenRejected));
  EXPECT_EQ(refreshed.error().Message(), "OAuth token endpoint rejected the exchange");

  // A 302 counts as a rejection with the same message.
  ASSERT_TRUE(provider_->Script(R"({"token":[{"status":302,"body":{}}]})"));
  EXPECT_EQ(OAuthProviderErrorText(exchanger_.Refresh(ctx_, state_, current)),
            "OAuth token endpoint rejected the exchange");
  auto requests = Seen();
  // One request per scripted reply; the first shows the refresh grant carries the current refresh
  // token.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Member(requests[0], "body", "refresh_token"), "rt-old");
  EXPECT_EQ(Member(requests[0], "body", "grant_type"), "refresh_token");
}

TEST_F(RealProviderTest, Revocation) {
  Connection connection;
  connection.provider = "github";
  connection.category = "files";
  CredentialMaterial credential;
  credential.kind = "oauth2_bearer";
  credential.access_token = Secret(std::string("at-live"));
  credential.refresh_token = Secret(std::string("rt-live"));

  Catalog("");
  auto revoked = exchanger_.RevokeCredential(ctx_, connection, credential);
  ASSERT_TRUE(revoked) << revoked.error().Message();
  EXPECT_TRUE(*revoked);
  auto requests = Seen();
  ASSERT_EQ(requests.size(), 2u);
  // The refresh token is revoked first, and the access token after it.
  EXPECT_EQ(Member(requests[0], "body", "token_type_hint"), "refresh_token");
  EXPECT_EQ(Member(requests[0], "body", "token"), "rt-live");
  EXPECT_EQ(Member(requests[1], "body", "token_type_hint"), "access_token");

  // Moves the baseline past these two requests.
  seen_ += requests.size();
  ASSERT_TRUE(provider_->Script(R"({"revoke":[{"status":400}]})"));
  EXPECT_EQ(OAuthProviderErrorText(exchanger_.RevokeCredential(ctx_, connection, credential)),
            "OAuth credential revocation was rejected");
  // The refused refresh-token revocation stops the call before the access token is sent.
  EXPECT_EQ(Seen().size(), 1u);  // the access token was never sent

  // Without a revocation address the provider is not contacted.
  std::ofstream(exchanger_.Path, std::ios::trunc)
      << R"({"providers":[{"provider":"github","category":"files","client_id":"gh",)"
         R"("token_encoding":"form","callback_verification":"none"}]})";
  // Rewriting the catalog does not move the baseline, so it is reset here.
  seen_ = provider_->Requests().elements().size();
  revoked = exchanger_.RevokeCredential(ctx_, connection, credential);
  ASSERT_TRUE(revoked);
  EXPECT_FALSE(*revoked);
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
}  // namespace keelhouse::operations
