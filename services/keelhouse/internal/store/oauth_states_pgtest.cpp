/*
 * Tests of the OAuth state repository methods on the shared operations fixture, which supplies
 * repo_, workspace_, owner_ and the Sql, Count and Member helpers. Each test takes now_ from the
 * wall clock after fixture setup, and State derives every expiry from it. State builds a state
 * whose hash is the SHA-256 of a token string, and Finalize builds the matching connection request
 * with a credential. The tests cover lookup and claim boundaries, the PKCE round trip, idempotent
 * finalize with a single audit row, refusals caused by changes between claim and finalize, and the
 * conditions for rotating a Shopify intent.
 */
#include <gtest/gtest.h>

#include "libs/crypto/crypto.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "services/keelhouse/internal/store/testdata/operations_fixture.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;

// Truncating to microseconds matches Postgres timestamp precision, so stored instants compare
// equal to now_-based values.
qor::Time OAuthStatesWallNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

class OAuthStateStoreTest : public testdata::OperationsStoreTest {
 protected:
  OAuthStateStoreTest() : OperationsStoreTest(4) {}
  void SetUp() override {
    OperationsStoreTest::SetUp();
    // now_ must be set before any State call, because every expiry is now_+10min.
    now_ = OAuthStatesWallNow();
  }
  // Each call inserts a new workspace-scoped GitHub installation, so the cases do not share one.
  std::string Installation() {
    return Sql(
        "INSERT INTO connector_installations (workspace_id, catalog_id, capability, provider, "
        "display_name, scope_kind) VALUES ($1::uuid, 'github', 'files', 'github', 'GitHub', "
        "'workspace') RETURNING id",
        {workspace_});
  }

  // Defaults give an unbound GitHub "files" state with no PKCE data, no scopes and an empty
  // config, which CreateOAuthState stores as "{}".
  operations::OAuthState State(std::string token, std::string installation = "",
                               std::string provider = "github", std::string category = "files") {
    operations::OAuthState s;
    s.id = *secure::UUID();
    s.workspace_id = workspace_;
    s.user_id = owner_;
    s.connector_installation_id = std::move(installation);
    s.provider = std::move(provider);
    s.category = std::move(category);
    s.display_name = "GitHub";
    s.state_hash = qor::crypto::Sha256(token);
    s.provider_redirect_uri = "https://keelhouse.test/api/v1/oauth/github/callback";
    s.return_to = "qor-app://renderer/connectors";
    s.expires_at = now_ + 10min;
    return s;
  }

  // created_by defaults to the state's user. The credential fields are fixed test bytes and are
  // not used for any crypto.
  operations::FinalizeOAuth Finalize(const operations::OAuthState& s, std::string user = "") {
    operations::FinalizeOAuth f;
    f.StateID = s.id;
    operations::CreateConnection& c = f.Connection;
    c.id = *secure::UUID();
    c.handle = *secure::RandomToken("conn_", 18);
    c.workspace_id = workspace_;
    c.category = s.category;
    c.provider = s.provider;
    c.display_name = s.display_name;
    c.created_by = user.empty() ? s.user_id : user;
    c.max_per_category = 25;
    operations::StoredCredential cred;
    cred.connection_id = c.id;
    cred.workspace_id = workspace_;
    cred.provider = s.provider;
    cred.kind = "oauth2_bearer";
    cred.header = "Authorization";
    cred.scheme = "Bearer";
    cred.ciphertext = "sealed";
    cred.nonce = "nonce-12byte";
    cred.key_version = 1;
    cred.updated_at = now_;
    c.credential = cred;
    return f;
  }

  qor::Time now_;
};

// An unbound state without PKCE must store NULL in all four optional columns and read back as
// version 0, empty bytes and "{}". Each miss fails both the lookup and the claim. The first real
// claim succeeds, after which a second claim and a lookup both miss.
TEST_F(OAuthStateStoreTest, LookupAndClaim) {
  auto s = State("qor_os_a");
  ASSERT_TRUE(repo_->CreateOAuthState(Ctx(), s));
  EXPECT_EQ(Count("SELECT count(*) FROM oauth_states WHERE id = $1::uuid AND "
                  "pkce_verifier_ciphertext IS NULL AND pkce_verifier_nonce IS NULL AND "
                  "pkce_verifier_key_version IS NULL AND connector_installation_id IS NULL",
                  {s.id}),
            1);
  const std::string hash = s.state_hash;
  auto peeked = repo_->GetOAuthStateByToken(Ctx(), hash, "github", now_);
  ASSERT_TRUE(peeked) << peeked.error().Message();
  EXPECT_EQ(peeked->id, s.id);
  EXPECT_EQ(peeked->pkce_key_version, 0);
  EXPECT_TRUE(peeked->pkce_ciphertext.empty());
  EXPECT_EQ(peeked->config, "{}");

  struct Case {
    const char* name;
    std::string provider;
    qor::Time at;
  };
  const Case misses[] = {
      {"another provider with the right hash", "gitlab", now_},
      {"exactly at expiry", "github", s.expires_at},
      {"after expiry", "github", s.expires_at + 1s},
  };
  for (const Case& c : misses) {
    SCOPED_TRACE(c.name);
    auto got = repo_->GetOAuthStateByToken(Ctx(), hash, c.provider, c.at);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(domain::ErrNotFound));
    auto claimed = repo_->ClaimOAuthStateByToken(Ctx(), hash, c.provider, c.at);
    ASSERT_FALSE(claimed);
    EXPECT_TRUE(claimed.error().Is(domain::ErrNotFound));
  }
  auto first = repo_->ClaimOAuthStateByToken(Ctx(), hash, "github", now_);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = repo_->ClaimOAuthStateByToken(Ctx(), hash, "github", now_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(domain::ErrNotFound));
  EXPECT_FALSE(repo_->GetOAuthStateByToken(Ctx(), hash, "github", now_));
}

TEST_F(OAuthStateStoreTest, PKCEColumnsRoundTrip) {
  auto s = State("qor_os_p");
  // The explicit length keeps the leading zero byte, which the std::string built from a C string
  // would drop.
  s.pkce_ciphertext = std::string("\x00\x01cipher", 8);
  s.pkce_nonce = "nonce-12byte";
  s.pkce_key_version = 3;
  s.requested_scopes = {"a", "b"};
  s.config = R"({"k":1})";
  ASSERT_TRUE(repo_->CreateOAuthState(Ctx(), s));
  auto got = repo_->GetOAuthStateByToken(Ctx(), s.state_hash, "github", now_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pkce_ciphertext, s.pkce_ciphertext);
  EXPECT_EQ(got->pkce_nonce, s.pkce_nonce);
  EXPECT_EQ(got->pkce_key_version, 3);
  EXPECT_EQ(got->requested_scopes, s.requested_scopes);
  // jsonb gives back its own text form, with a space after the colon.
  EXPECT_EQ(got->config, R"({"k": 1})");
}

// Finalizing before the claim is ErrNotFound and creates nothing. After the claim, a second
// finalize returns the same connection, with exactly one connection and one audit row. The
// installation ends up "connected", and the state records the connection's database_id.
TEST_F(OAuthStateStoreTest, FinalizeOnceWithOneAuditRow) {
  const std::string installation = Installation();
  auto s = State("qor_os_f", installation);
  ASSERT_TRUE(repo_->CreateOAuthState(Ctx(), s));

  // Never claimed: nothing is created.
  auto unclaimed = repo_->FinalizeOAuth(Ctx(), Finalize(s));
  ASSERT_FALSE(unclaimed);
  EXPECT_TRUE(unclaimed.error().Is(domain::ErrNotFound));
  EXPECT_EQ(Count("SELECT count(*) FROM connections WHERE workspace_id = $1::uuid", {workspace_}),
            0);

  ASSERT_TRUE(repo_->ClaimOAuthStateByToken(Ctx(), s.state_hash, "github", now_));
  auto first = repo_->FinalizeOAuth(Ctx(), Finalize(s));
  ASSERT_TRUE(first) << first.error().Message();
  auto again = repo_->FinalizeOAuth(Ctx(), Finalize(s));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(Count("SELECT count(*) FROM connections WHERE workspace_id = $1::uuid", {workspace_}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE workspace_id = $1::uuid AND action = "
                  "'connector.oauth_completed' AND resource_type = 'connector_installation' AND "
                  "resource_id = $2 AND metadata = '{\"category\":\"files\",\"provider\":\"github\"}'",
                  {workspace_, installation}),
            1);
  EXPECT_EQ(Sql("SELECT status FROM connector_installations WHERE id = $1", {installation}),
            "connected");
  EXPECT_EQ(Sql("SELECT connection_id::text FROM oauth_states WHERE id = $1::uuid", {s.id}),
            first->database_id);
}

TEST_F(OAuthStateStoreTest, FinalizeWithoutInstallationAuditsTheConnection) {
  auto s = State("qor_os_n");
  ASSERT_TRUE(repo_->CreateOAuthState(Ctx(), s));
  ASSERT_TRUE(repo_->ClaimOAuthStateByToken(Ctx(), s.state_hash, "github", now_));
  auto made = repo_->FinalizeOAuth(Ctx(), Finalize(s));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'connection.oauth_completed' "
                  "AND resource_type = 'connection' AND resource_id = $1",
                  {made->id}),
            1);
}

// Each case claims a fresh state on a fresh installation as a new admin, changes something, then
// finalizes. The refusal must leave the connection count unchanged and the state consumed with no
// connection recorded.
TEST_F(OAuthStateStoreTest, FinalizeRefusals) {
  struct Case {
    const char* name;
    std::function<void(const std::string& installation, const std::string& user)> meanwhile;
    const qor::Sentinel* want;
  };
  const Case cases[] = {
      {"installation connected by another path",
       [&](const std::string& installation, const std::string&) {
         // The other state defaults to owner_ and finalizes on the same installation first, so the
         // case's own finalize finds it already connected.
         auto other = State("qor_os_other", installation);
         ASSERT_TRUE(repo_->CreateOAuthState(Ctx(), other));
         ASSERT_TRUE(repo_->ClaimOAuthStateByToken(Ctx(), other.state_hash, "github", now_));
         ASSERT_TRUE(repo_->FinalizeOAuth(Ctx(), Finalize(other)));
       },
       &domain::ErrConflict},
      {"member removed",
       [&](const std::string&, const std::string& user) {
         Sql("DELETE FROM workspace_memberships WHERE workspace_id = $1::uuid AND user_id = "
             "$2::uuid",
             {workspace_, user});
       },
       &domain::ErrForbidden},
      {"member demoted",
       [&](const std::string&, const std::string& user) {
         // A plain member fails MayStartOAuth, because a workspace-scoped installation has no
         // project to grant a manager role.
         Sql("UPDATE workspace_memberships SET role = 'member' WHERE workspace_id = $1::uuid AND "
             "user_id = $2::uuid",
             {workspace_, user});
       },
       &domain::ErrForbidden},
      {"workspace deleted",
       [&](const std::string&, const std::string&) {
         Sql("UPDATE workspaces SET deleted_at = now(), purge_after = now() + interval '30 days' "
             "WHERE id = $1::uuid",
             {workspace_});
       },
       &domain::ErrForbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have deleted the workspace, so each iteration restores it first.
    Sql("UPDATE workspaces SET deleted_at = NULL, purge_after = NULL WHERE id = $1::uuid",
        {workspace_});
    const std::string installation = Installation();
    const std::string admin = Member("admin");
    // The case name makes each token, and so each state hash, distinct.
    auto s = State(std::string("qor_os_") + c.name, installation);
    s.user_id = admin;
    ASSERT_TRUE(repo_->CreateOAuthState(Ctx(), s));
    ASSERT_TRUE(repo_->ClaimOAuthStateByToken(Ctx(), s.state_hash, "github", now_));
    const int64_t before =
        Count("SELECT count(*) FROM connections WHERE workspace_id = $1::uuid", {workspace_});
    c.meanwhile(installation, admin);
    const int64_t during =
        Count("SELECT count(*) FROM connections WHERE workspace_id = $1::uuid", {workspace_});
    auto made = repo_->FinalizeOAuth(Ctx(), Finalize(s));
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().Is(*c.want)) << made.error().Message();
    // during can exceed before only in the first case, whose change itself creates a connection.
    EXPECT_GE(during, before);
    EXPECT_EQ(Count("SELECT count(*) FROM connections WHERE workspace_id = $1::uuid", {workspace_}),
              during);
    EXPECT_EQ(Count("SELECT count(*) FROM oauth_states WHERE id = $1::uuid AND consumed_at IS NOT "
                    "NULL AND connection_id IS NULL",
                    {s.id}),
              1);
  }
}

// Only the plain intent qualifies. A tenant, any scope or a non-empty config each leave the state
// unrotated, giving ErrNotFound. A successful rotation is found again under the browser hash.
TEST_F(OAuthStateStoreTest, RotateCommerceIntent) {
  struct Case {
    const char* name;
    std::string tenant;
    std::vector<std::string> scopes;
    std::string config;
    bool found;
  };
  const Case cases[] = {
      {"plain intent", "", {}, "{}", true},
      {"with a tenant", "cool.myshopify.com", {}, "{}", false},
      {"with scopes", "", {"read_orders"}, "{}", false},
      {"with a configuration", "", {}, R"({"a":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = State(std::string("qor_oi_") + c.name, "", "shopify", "commerce");
    s.tenant = c.tenant;
    s.requested_scopes = c.scopes;
    s.config = c.config;
    ASSERT_TRUE(repo_->CreateOAuthState(Ctx(), s));
    const std::string browser = qor::crypto::Sha256(std::string("browser ") + c.name);
    auto rotated = repo_->RotateShopifyOAuthIntent(Ctx(), s.state_hash, browser, now_);
    EXPECT_EQ(rotated.has_value(), c.found);
    if (rotated) {
      EXPECT_EQ(rotated->state_hash, browser);
      EXPECT_TRUE(repo_->GetOAuthStateByToken(Ctx(), browser, "shopify", now_));
    } else {
      EXPECT_TRUE(rotated.error().Is(domain::ErrNotFound));
    }
  }
}

}  // namespace
}  // namespace keelhouse::store
