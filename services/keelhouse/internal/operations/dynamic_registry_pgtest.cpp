// Dynamic client registration against a scripted HTTPS registration endpoint reached through
// the provider's pinned host name, stored in PostgreSQL with its secrets sealed.
#include "services/keelhouse/internal/operations/dynamic_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "libs/crypto/base64.hpp"
#include "libs/net/client.hpp"
#include "libs/pg/pool.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/operations/keyring_cipher.hpp"
#include "services/keelhouse/internal/runtimeidentity/keyring.hpp"

namespace keelhouse::operations {
namespace {

using namespace std::chrono_literals;
using qor::testkit::StandinReply;

// Already in normalised form, so validation returns it unchanged and stored rows are keyed by this
// exact text.
constexpr const char* kRedirect = "https://keelhouse.test/api/v1/oauth/higgsfield/callback";

// Scripted reply carrying the given status and a JSON content type.
StandinReply Registered(int status, std::string body) {
  StandinReply r = StandinReply::Text(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// Builds an answer that passes SafeAnswer by default. The grants are listed in reverse order to
// exercise the sort. extra is spliced in after the auth-method member inside the object, so it
// must begin with a comma.
std::string Answer(const std::string& extra, const std::string& redirect = kRedirect,
                   const std::string& grants = R"(["refresh_token","authorization_code"])",
                   const std::string& method = "none") {
  return R"({"client_id":"hf-client","redirect_uris":[")" + redirect + R"("],"grant_types":)" +
         grants + R"(,"response_types":["code"],"token_endpoint_auth_method":")" + method + "\"" +
         extra + "}";
}

class HiggsfieldRegistryTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database, a one-key keyring, a TLS endpoint reached under the issuer's
  // host name, and a registry built on all three.
  void SetUp() override {
    auto pool = database::FreshTestPool(4);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    // The process id in the file name keeps parallel test processes from sharing a key file.
    const std::string keys = ::testing::TempDir() + "/registry_keys_" + std::to_string(::getpid());
    // Writes a keyring whose only key, version 1, is a fixed 32 bytes, so sealing works without
    // outside key material.
    std::ofstream(keys, std::ios::trunc)
        << R"({"active_version":1,"keys":{"1":")" << qor::crypto::Base64Std(std::string(32, '\x09'))
        << R"("}})";
    auto keyring = runtimeidentity::LoadAESGCMKeyring(keys);
    ASSERT_TRUE(keyring) << keyring.error().Message();
    keyring_ = std::make_unique<runtimeidentity::AESGCMKeyring>(std::move(*keyring));
    cipher_ = std::make_unique<KeyringCipher>(*keyring_);
    // The client trusts the self-signed certificate for the issuer host. The pin sends that host's
    // port 443 to the local endpoint, so requests to the real issuer origin reach the script.
    auto tls = qor::testkit::StandinTls::SelfSigned({"mcp.higgsfield.ai"});
    ASSERT_TRUE(tls);
    qor::net::ClientOptions options;
    options.ca_pem = tls->cert_pem;
    options.timeout = 10s;
    ASSERT_TRUE(endpoint_.StartTls(std::move(*tls)));
    options.pinned = {{"mcp.higgsfield.ai", 443, "127.0.0.1", endpoint_.port()}};
    auto client = qor::net::Client::Create(std::move(options));
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    // The padded, mixed-case environment shows trimming and lowercasing; the rows are later
    // matched on 'test'.
    auto registry = HiggsfieldDynamicOAuthRegistry::NewHiggsfieldDynamicOAuthRegistry(
        pool_.get(), cipher_.get(), client_.get(), " Test ");
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = std::move(*registry);
  }
  // A fresh 30-second deadline for each call.
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }
  // Returns -1, with a recorded failure, when the count query fails.
  int64_t Count(std::string_view sql) {
    auto row = pool_->QueryRow(Ctx(), sql);
    EXPECT_TRUE(row);
    return row ? *row->Get<int64_t>(0) : -1;
  }

  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<runtimeidentity::AESGCMKeyring> keyring_;
  std::unique_ptr<KeyringCipher> cipher_;
  qor::testkit::StandinHttp endpoint_;
  std::unique_ptr<qor::net::Client> client_;
  std::unique_ptr<HiggsfieldDynamicOAuthRegistry> registry_;
};

// Only the exact callback path over https, with no user info, query or fragment, is accepted; an
// upper-case scheme with spaces is normalised.
TEST(HiggsfieldRedirect, Table) {
  struct Case {
    const char* text;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {kRedirect, kRedirect},
      {"  HTTPS://keelhouse.test/api/v1/oauth/higgsfield/callback ", kRedirect},
      {"https://keelhouse.test/api/v1/oauth/higgsfield/callback/", nullptr},
      {"https://keelhouse.test/api/v1/oauth/higgsfield/callback?x=1", nullptr},
      {"https://keelhouse.test/api/v1/oauth/higgsfield/callback#f", nullptr},
      {"https://u@keelhouse.test/api/v1/oauth/higgsfield/callback", nullptr},
      {"http://keelhouse.test/api/v1/oauth/higgsfield/callback", nullptr},
      {"https://keelhouse.test/api/v1/oauth/github/callback", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = validateHiggsfieldRedirect(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(got.error().Message(), "Higgsfield OAuth redirect URI is invalid");
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Null dependencies are refused before the environment is looked at.
TEST(HiggsfieldRegistryConfig, Refusals) {
  EXPECT_FALSE(HiggsfieldDynamicOAuthRegistry::NewHiggsfieldDynamicOAuthRegistry(
      nullptr, nullptr, nullptr, "development"));
}

// The second resolve must come from the stored row: one request reaches the endpoint, yet the same
// secret is returned, so decryption round-trips.
TEST_F(HiggsfieldRegistryTest, RegistersOnceAndStoresSealed) {
  endpoint_.SetDefaultReply(Registered(201, Answer(R"(,"client_secret":"hf-secret","registration_access_token":"rat")")));
  auto first = registry_->ResolveOAuthClient(Ctx(), "higgsfield", kRedirect);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->ClientID, "hf-client");
  EXPECT_EQ(first->ClientSecret, "hf-secret");
  auto second = registry_->ResolveOAuthClient(Ctx(), "higgsfield", kRedirect);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->ClientSecret, "hf-secret");
  ASSERT_EQ(endpoint_.request_count(), 1u);
  const auto request = endpoint_.requests().front();
  EXPECT_EQ(request.target, "/oauth2/register");
  // The member order is fixed by the writer calls in registerHiggsfieldOAuthClient.
  EXPECT_EQ(request.body,
            R"({"application_type":"web","client_name":"QOR","grant_types":["authorization_code",)"
            R"("refresh_token"],"redirect_uris":[")" +
                std::string(kRedirect) +
                R"("],"response_types":["code"],"token_endpoint_auth_method":"none"})");
  // position(...) = 0 shows the plaintext secret does not appear inside the stored ciphertext.
  EXPECT_EQ(Count("SELECT count(*) FROM media_oauth_clients WHERE environment = 'test' AND "
                  "client_secret_ciphertext IS NOT NULL AND position('hf-secret'::bytea IN "
                  "client_secret_ciphertext) = 0 AND registration_access_token_ciphertext IS NOT NULL"),
            1);
}

// A 200 answer with no secret or token stores NULL ciphertext, nonce and key version.
TEST_F(HiggsfieldRegistryTest, AnswerWithoutSecretStoresNullColumns) {
  endpoint_.SetDefaultReply(Registered(200, Answer("")));
  auto client = registry_->ResolveOAuthClient(Ctx(), "higgsfield", kRedirect);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(client->ClientSecret, "");
  EXPECT_EQ(Count("SELECT count(*) FROM media_oauth_clients WHERE client_secret_ciphertext IS NULL "
                  "AND client_secret_nonce IS NULL AND client_secret_key_version IS NULL AND "
                  "registration_access_token_ciphertext IS NULL"),
            1);
}

// Every case fails before the insert, so no row exists and each iteration registers again against
// the newly set reply.
TEST_F(HiggsfieldRegistryTest, RefusedAnswersStoreNothing) {
  struct Case {
    const char* name;
    StandinReply reply;
    const char* error;
  };
  const Case cases[] = {
      {"400", Registered(400, R"({"error":"invalid_client_metadata"})"),
       "Higgsfield OAuth registration was rejected"},
      {"grant type twice",
       Registered(201, Answer("", kRedirect, R"(["authorization_code","authorization_code"])")),
       "Higgsfield OAuth registration response is unsafe"},
      {"a third grant type",
       Registered(201, Answer("", kRedirect,
                              R"(["authorization_code","refresh_token","client_credentials"])")),
       "Higgsfield OAuth registration response is unsafe"},
      {"another redirect echoed",
       Registered(201, Answer("", "https://evil.test/api/v1/oauth/higgsfield/callback")),
       "Higgsfield OAuth registration response is unsafe"},
      {"basic authentication echoed",
       Registered(201, Answer("", kRedirect, R"(["authorization_code","refresh_token"])",
                              "client_secret_basic")),
       "Higgsfield OAuth registration response is unsafe"},
      {"not JSON", Registered(201, "<html>"), "Higgsfield OAuth registration response is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_.SetDefaultReply(c.reply);
    auto client = registry_->ResolveOAuthClient(Ctx(), "higgsfield", kRedirect);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), c.error);
    // Checked per case, proving no refused answer leaves a partial row.
    EXPECT_EQ(Count("SELECT count(*) FROM media_oauth_clients"), 0);
  }
}

// The pool is closed first, so the expected message shows the provider check runs before any
// database access and before any request.
TEST_F(HiggsfieldRegistryTest, OtherProvidersRefusedBeforeTheDatabase) {
  // A registry whose pool is closed would fail at any database access.
  pool_->Close();
  auto client = registry_->ResolveOAuthClient(Ctx(), "github", kRedirect);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "dynamic OAuth provider is unsupported");
  EXPECT_EQ(endpoint_.request_count(), 0u);
}

}  // namespace
}  // namespace keelhouse::operations
