/*
 * Extends the operations fixture with helpers for the commerce install flow as the repository runs
 * it. A launch is created, reread by its state and nonce hashes, leased with a code and a lease,
 * completed into a pending credential with a claim hash, then claimed into a workspace as a
 * connection. Raw tokens stay in the test and only their SHA-256 from H reaches the repository.
 * Every helper stamps times from now_, taken once in SetUp, so expiries agree within a test.
 * ExpectError checks that a status or result failed with a given sentinel.
 */
#pragma once
// The commerce install store tests' fixture: a workspace with its owner, install intents,
// launches, completions and live shop connections with stand-in sealed credentials.
#include <gtest/gtest.h>

#include "libs/crypto/crypto.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "services/keelhouse/internal/store/testdata/operations_fixture.hpp"

namespace keelhouse::store::testdata {

using namespace std::chrono_literals;
using operations::ShopifyInstallState;

inline constexpr const char* kShop = "cool-store.myshopify.com";

inline qor::Time WallNow() {
  // Truncated to microseconds, the precision of PostgreSQL timestamps, so a time written and read
  // back compares equal.
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

inline std::string H(std::string_view token) { return qor::crypto::Sha256(token); }

class ShopifyInstallStoreTest : public OperationsStoreTest {
 protected:
  ShopifyInstallStoreTest() : OperationsStoreTest(4) {}
  void SetUp() override {
    OperationsStoreTest::SetUp();
    now_ = WallNow();
  }

  // An install intent of the user in the workspace, as the hand-off leaves it.
  std::string Intent(const std::string& user, const std::string& workspace) {
    // The caller gets the raw token while the stored state keeps only its hash, so any lookup by
    // the token has to go through H.
    const std::string token = *secure::RandomToken("qor_oib_", 32);
    operations::OAuthState s;
    s.id = *secure::UUID();
    s.workspace_id = workspace;
    s.user_id = user;
    s.provider = "shopify";
    s.category = "commerce";
    s.display_name = "Shopify";
    s.state_hash = H(token);
    s.provider_redirect_uri = "https://keelhouse.test/api/v1/oauth/shopify/callback";
    s.return_to = "https://app.test/done";
    s.expires_at = now_ + 10min;
    EXPECT_TRUE(repo_->CreateOAuthState(Ctx(), s));
    return token;
  }
  // A live commerce connection of the shop with a sealed credential; returns its UUID.
  std::string ShopConnection(const std::string& workspace, const std::string& user,
                             std::vector<std::string> scopes = {}) {
    // Empty id and handle make ShopRecord mint a new identity. The scopes are copied onto the
    // connection before being moved into its credential.
    operations::CreateConnection in = ShopRecord(workspace, user, "", "");
    in.scopes = scopes;
    operations::StoredCredential c = Sealed(in.id, workspace);
    c.scopes = std::move(scopes);
    in.credential = c;
    auto made = repo_->CreateConnection(Ctx(), in);
    EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    return in.id;
  }
  operations::StoredCredential Sealed(const std::string& id, const std::string& workspace) {
    operations::StoredCredential c;
    c.connection_id = id;
    c.workspace_id = workspace;
    c.provider = "shopify";
    c.kind = "oauth2_bearer";
    c.header = "X-Shopify-Access-Token";
    // Derived from the id, so the sealed bytes differ between connections.
    c.ciphertext = "sealed-" + id;
    c.nonce = "nonce-12byte";
    c.key_version = 1;
    c.updated_at = now_;
    return c;
  }
  std::string OtherWorkspace() {
    return Sql(
        "INSERT INTO workspaces (name, slug) SELECT 'B', 'b-' || encode(gen_random_bytes(6), "
        "'hex') RETURNING id::text");
  }
  std::string MemberOf(const std::string& workspace, std::string_view role) {
    return Member(role, workspace);
  }

  // A new launch whose tokens are "qor_sis_<n>" and "qor_sin_<n>".
  ShopifyInstallState Launch(int n, std::string intent_token = "") {
    ShopifyInstallState s;
    s.ID = *secure::UUID();
    s.ShopDomain = kShop;
    // Launch n always yields the same token texts, so a test can rebuild these hashes from n
    // alone. The intent hash is set only when a token is given.
    s.StateHash = H("qor_sis_" + std::to_string(n));
    s.BrowserNonceHash = H("qor_sin_" + std::to_string(n));
    if (!intent_token.empty()) s.InstallIntentHash = H(intent_token);
    s.ProviderRedirectURI = "https://keelhouse.test/api/v1/oauth/shopify/callback";
    s.ExpiresAt = now_ + 10min;
    return s;
  }
  qor::Status Create(const ShopifyInstallState& s) {
    return repo_->CreateShopifyInstallState(Ctx(), s);
  }
  std::string StatusOf(const ShopifyInstallState& s) {
    return Sql("SELECT exchange_status FROM shopify_install_states WHERE id = $1::uuid", {s.ID});
  }
  // Moves the expiry to one second before the database clock's now, bypassing the repository.
  void Expire(const ShopifyInstallState& s) {
    Sql("UPDATE shopify_install_states SET expires_at = now() - interval '1 second' "
        "WHERE id = $1::uuid",
        {s.ID});
  }
  qor::Result<operations::ShopifyInstallExchange> Acquire(const ShopifyInstallState& s,
                                                          std::string_view code,
                                                          std::string_view lease) {
    // The code and lease are hashed here, so callers pass raw values and must reuse the same ones
    // for Completion.
    return repo_->AcquireShopifyInstallExchange(Ctx(), s.StateHash, s.BrowserNonceHash, H(code),
                                                H(lease), now_);
  }
  // The completion record of a state whose lease was taken with code and lease.
  operations::CompleteShopifyInstallExchange Completion(const ShopifyInstallState& s,
                                                        std::string_view code,
                                                        std::string_view lease,
                                                        std::vector<std::string> scopes) {
    operations::CompleteShopifyInstallExchange in;
    in.StateID = s.ID;
    in.ShopDomain = s.ShopDomain;
    in.CodeHash = H(code);
    in.LeaseTokenHash = H(lease);
    in.Pending.ID = *secure::UUID();
    in.Pending.StateID = s.ID;
    in.Pending.ShopDomain = s.ShopDomain;
    // Built from the state id, so each launch gets its own claim hash, which Pending returns.
    in.Pending.ClaimTokenHash = H("qor_sic_" + s.ID);
    in.Pending.Credential = Sealed(in.Pending.ID, "");
    in.Pending.Credential.scopes = scopes;
    in.Pending.ExpiresAt = now_ + 1h;
    // A launch bound to a connection also gets a credential for that connection, marked by its
    // ciphertext so a test can tell the rotated one from the original.
    if (!s.BoundConnectionID.empty()) {
      in.BoundCredential = Sealed(s.BoundConnectionID, s.BoundWorkspaceID);
      in.BoundCredential->ciphertext = "rotated";
      in.BoundCredential->scopes = scopes;
    }
    in.ClaimTokenCiphertext = "claim-ciphertext";
    in.ClaimTokenNonce = "claim-nonce1";
    in.ClaimTokenKeyVersion = 1;
    in.CompletedAt = now_;
    return in;
  }
  ShopifyInstallState Reread(const ShopifyInstallState& s) {
    auto got = repo_->GetShopifyInstallState(Ctx(), s.StateHash, s.BrowserNonceHash, now_);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    // On failure the EXPECT records the error and a default state is returned, so the test can go
    // on.
    return got ? *got : ShopifyInstallState{};
  }

  // An exchanged, unclaimed install of launch n (bound as the intent says); its claim hash.
  std::string Pending(int n, std::string intent_token = "") {
    // Runs the whole path with the fixed texts code and lease and the scope read_orders. The
    // launch is reread first so that any binding the repository derived from the intent reaches
    // Completion.
    const ShopifyInstallState launched = Launch(n, std::move(intent_token));
    EXPECT_TRUE(Create(launched));
    const ShopifyInstallState s = Reread(launched);
    EXPECT_TRUE(Acquire(s, "code", "lease"));
    const auto done = Completion(s, "code", "lease", {"read_orders"});
    EXPECT_TRUE(repo_->CompleteShopifyInstallExchange(Ctx(), done));
    return done.Pending.ClaimTokenHash;
  }
  // The claim of that install into the workspace by the user: a new connection unless an id
  // and handle are given.
  operations::FinalizeShopifyInstall Claim(const std::string& claim_hash,
                                           const std::string& workspace, const std::string& user,
                                           std::string id = "", std::string handle = "") {
    operations::FinalizeShopifyInstall in;
    in.ClaimTokenHash = claim_hash;
    in.ClaimedAt = now_;
    in.Connection = ShopRecord(workspace, user, std::move(id), std::move(handle));
    operations::CreateConnection& c = in.Connection;
    // The claimed connection and its credential carry the same single scope as the completion made
    // in Pending.
    c.scopes = {"read_orders"};
    c.credential = Sealed(c.id, workspace);
    c.credential->scopes = c.scopes;
    return in;
  }
  // A connection of the shop in the workspace made by the user (a new identity when the id and
  // handle are empty), without credential or scopes.
  operations::CreateConnection ShopRecord(const std::string& workspace, const std::string& user,
                                          std::string id, std::string handle) {
    operations::CreateConnection c;
    c.id = id.empty() ? *secure::UUID() : id;
    c.handle = handle.empty() ? *secure::RandomToken("conn_", 18) : handle;
    c.workspace_id = workspace;
    c.category = "commerce";
    c.provider = "shopify";
    c.display_name = "Cool Store";
    c.external_account_id = kShop;
    c.created_by = user;
    c.max_per_category = 25;
    return c;
  }

  qor::Time now_;
};

inline void ExpectError(const qor::Status& s, const qor::Sentinel& want) {
  // ASSERT_FALSE returns only from this helper, so an unexpected success fails the test without
  // stopping the caller. The sentinel is checked only on an error.
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(want)) << s.error().Message();
}
template <class T>
inline void ExpectError(const qor::Result<T>& r, const qor::Sentinel& want) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(want)) << r.error().Message();
}

}  // namespace keelhouse::store::testdata
