#include <gtest/gtest.h>

#include "libs/crypto/crypto.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "services/keelhouse/internal/store/testdata/operations_fixture.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;
using operations::ShopifyInstallState;

constexpr const char* kShop = "cool-store.myshopify.com";

qor::Time WallNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string H(std::string_view token) { return qor::crypto::Sha256(token); }

class ShopifyInstallStoreTest : public testdata::OperationsStoreTest {
 protected:
  ShopifyInstallStoreTest() : OperationsStoreTest(4) {}
  void SetUp() override {
    OperationsStoreTest::SetUp();
    now_ = WallNow();
  }

  // An install intent of the user in the workspace, as the hand-off leaves it.
  std::string Intent(const std::string& user, const std::string& workspace) {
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
    operations::CreateConnection in;
    in.id = *secure::UUID();
    in.handle = *secure::RandomToken("conn_", 18);
    in.workspace_id = workspace;
    in.category = "commerce";
    in.provider = "shopify";
    in.display_name = "Cool Store";
    in.external_account_id = kShop;
    in.created_by = user;
    in.max_per_category = 25;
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
    const std::string user =
        Sql("INSERT INTO users (identity_id, email, name) SELECT 'i-' || s, s || '@x.example', "
            "'U' FROM (SELECT encode(gen_random_bytes(8), 'hex') AS s) r RETURNING id::text");
    Sql("INSERT INTO workspace_memberships (workspace_id, user_id, role) "
        "VALUES ($1::uuid, $2::uuid, $3::workspace_role)",
        {workspace, user, role});
    return user;
  }

  // A new launch whose tokens are "qor_sis_<n>" and "qor_sin_<n>".
  ShopifyInstallState Launch(int n, std::string intent_token = "") {
    ShopifyInstallState s;
    s.ID = *secure::UUID();
    s.ShopDomain = kShop;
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
  void Expire(const ShopifyInstallState& s) {
    Sql("UPDATE shopify_install_states SET expires_at = now() - interval '1 second' "
        "WHERE id = $1::uuid",
        {s.ID});
  }
  qor::Result<operations::ShopifyInstallExchange> Acquire(const ShopifyInstallState& s,
                                                          std::string_view code,
                                                          std::string_view lease) {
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
    in.Pending.ClaimTokenHash = H("qor_sic_" + s.ID);
    in.Pending.Credential = Sealed(in.Pending.ID, "");
    in.Pending.Credential.scopes = scopes;
    in.Pending.ExpiresAt = now_ + 1h;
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
    return got ? *got : ShopifyInstallState{};
  }

  qor::Time now_;
};

void ExpectError(const qor::Status& s, const qor::Sentinel& want) {
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(want)) << s.error().Message();
}
template <class T>
void ExpectError(const qor::Result<T>& r, const qor::Sentinel& want) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(want)) << r.error().Message();
}

TEST_F(ShopifyInstallStoreTest, OneLiveLaunchPerShop) {
  const ShopifyInstallState first = Launch(1);
  ASSERT_TRUE(Create(first));
  ExpectError(Create(Launch(2)), domain::ErrConflict);
  Expire(first);
  // Invisible to both readers before any sweep.
  ExpectError(
      repo_->GetShopifyInstallState(Ctx(), first.StateHash, first.BrowserNonceHash, WallNow()),
      domain::ErrNotFound);
  ExpectError(
      repo_->ClaimShopifyInstallState(Ctx(), first.StateHash, first.BrowserNonceHash, WallNow()),
      domain::ErrNotFound);
  EXPECT_EQ(StatusOf(first), "ready");
  const ShopifyInstallState second = Launch(2);
  ASSERT_TRUE(Create(second));
  EXPECT_EQ(StatusOf(first), "failed");
  EXPECT_EQ(StatusOf(second), "ready");

  // Right state hash, another browser.
  ExpectError(repo_->GetShopifyInstallState(Ctx(), second.StateHash, H("qor_sin_9"), now_),
              domain::ErrNotFound);
  auto read = repo_->GetShopifyInstallState(Ctx(), second.StateHash, second.BrowserNonceHash, now_);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->ID, second.ID);
  EXPECT_EQ(read->ExchangeMode, "authorization_code");
  EXPECT_EQ(read->BoundWorkspaceID, "");
  EXPECT_EQ(read->InstallIntentHash, "");
}

TEST_F(ShopifyInstallStoreTest, UnclaimedPendingInstallKeepsTheShopBusy) {
  const ShopifyInstallState first = Launch(1);
  ASSERT_TRUE(Create(first));
  ASSERT_TRUE(Acquire(first, "code-1", "lease-1"));
  ASSERT_TRUE(repo_->CompleteShopifyInstallExchange(
      Ctx(), Completion(first, "code-1", "lease-1", {"read_orders"})));
  ExpectError(Create(Launch(2)), domain::ErrConflict);
  Sql("UPDATE pending_shopify_installs SET expires_at = now() - interval '1 second'");
  EXPECT_TRUE(Create(Launch(2)));
}

TEST_F(ShopifyInstallStoreTest, Binding) {
  const std::string other = OtherWorkspace();
  const std::string other_owner = MemberOf(other, "owner");
  const std::string connection = ShopConnection(workspace_, owner_);
  struct Case {
    const char* name;
    std::string intent;  // empty: none
    const qor::Sentinel* error;
  };
  const std::string member = Member("member");
  const Case cases[] = {
      {"no intent while connected", "", &domain::ErrConflict},
      {"intent of another workspace", Intent(other_owner, other), &domain::ErrConflict},
      {"intent of a member", Intent(member, workspace_), &domain::ErrNotFound},
      {"unknown intent", "qor_oib_unknown", &domain::ErrNotFound},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Create(Launch(++n, c.intent)), *c.error);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_install_states"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM oauth_states WHERE consumed_at IS NOT NULL"), 0);

  const std::string intent = Intent(owner_, workspace_);
  const ShopifyInstallState bound = Launch(++n, intent);
  ASSERT_TRUE(Create(bound));
  const ShopifyInstallState got = Reread(bound);
  EXPECT_EQ(got.BoundWorkspaceID, workspace_);
  EXPECT_EQ(got.BoundConnectionID, connection);
  EXPECT_EQ(got.BoundUserID, owner_);
  EXPECT_EQ(got.BoundReturnTo, "https://app.test/done");
  EXPECT_EQ(Count("SELECT count(*) FROM oauth_states WHERE state_hash = $1 AND consumed_at IS "
                  "NOT NULL",
                  {qor::pg::Bytea(H(intent))}),
            1);
  // The consumed intent cannot bind a second launch.
  Expire(bound);
  ExpectError(Create(Launch(++n, intent)), domain::ErrNotFound);
}

TEST_F(ShopifyInstallStoreTest, CancellationOnlyWhileReady) {
  const ShopifyInstallState exchanging = Launch(1);
  ASSERT_TRUE(Create(exchanging));
  ASSERT_TRUE(Acquire(exchanging, "code-1", "lease-1"));
  ExpectError(repo_->ClaimShopifyInstallState(Ctx(), exchanging.StateHash,
                                              exchanging.BrowserNonceHash, now_),
              domain::ErrNotFound);
  EXPECT_EQ(StatusOf(exchanging), "exchanging");
  ASSERT_TRUE(repo_->CompleteShopifyInstallExchange(
      Ctx(), Completion(exchanging, "code-1", "lease-1", {"read_orders"})));
  ExpectError(repo_->ClaimShopifyInstallState(Ctx(), exchanging.StateHash,
                                              exchanging.BrowserNonceHash, now_),
              domain::ErrNotFound);
  EXPECT_EQ(StatusOf(exchanging), "completed");

  Sql("DELETE FROM pending_shopify_installs");
  const ShopifyInstallState ready = Launch(2);
  ASSERT_TRUE(Create(ready));
  auto cancelled =
      repo_->ClaimShopifyInstallState(Ctx(), ready.StateHash, ready.BrowserNonceHash, now_);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->ID, ready.ID);
  EXPECT_EQ(StatusOf(ready), "cancelled");
}

TEST_F(ShopifyInstallStoreTest, LeaseAndReplay) {
  const ShopifyInstallState s = Launch(1);
  ASSERT_TRUE(Create(s));
  auto first = Acquire(s, "code-1", "lease-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Acquired);
  ExpectError(Acquire(s, "code-1", "lease-2"), domain::ErrConflict);
  ExpectError(Acquire(s, "code-2", "lease-2"), domain::ErrNotFound);

  const auto done = Completion(s, "code-1", "lease-1", {"read_orders"});
  ASSERT_TRUE(repo_->CompleteShopifyInstallExchange(Ctx(), done));
  // A repeat with the same input writes nothing more.
  const int64_t audits = Count("SELECT count(*) FROM audit_events");
  ASSERT_TRUE(repo_->CompleteShopifyInstallExchange(Ctx(), done));
  EXPECT_EQ(Count("SELECT count(*) FROM pending_shopify_installs"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), audits);
  auto other = done;
  other.Pending.ID = *secure::UUID();
  ExpectError(repo_->CompleteShopifyInstallExchange(Ctx(), other), domain::ErrConflict);

  auto replay = Acquire(s, "code-1", "lease-3");
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_TRUE(replay->Completed);
  EXPECT_FALSE(replay->Acquired);
  EXPECT_EQ(replay->PendingID, done.Pending.ID);
  EXPECT_EQ(replay->ClaimTokenCiphertext, "claim-ciphertext");
  EXPECT_EQ(replay->ClaimTokenNonce, "claim-nonce1");
  EXPECT_EQ(replay->ClaimTokenKeyVersion, 1);
  EXPECT_FALSE(replay->BoundPromoted);
  ExpectError(Acquire(s, "code-2", "lease-3"), domain::ErrNotFound);

  auto pending = repo_->GetPendingShopifyInstall(Ctx(), done.Pending.ClaimTokenHash, now_);
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_EQ(pending->ID, done.Pending.ID);
  EXPECT_EQ(pending->Credential.ciphertext, done.Pending.Credential.ciphertext);
  EXPECT_EQ(pending->Credential.connection_id, done.Pending.ID);
  EXPECT_EQ(pending->Credential.scopes, std::vector<std::string>{"read_orders"});
  EXPECT_FALSE(pending->BoundPromoted);

  // Once the pending row is gone, the replay is over.
  Sql("DELETE FROM pending_shopify_installs");
  ExpectError(Acquire(s, "code-1", "lease-4"), domain::ErrNotFound);
}

TEST_F(ShopifyInstallStoreTest, BoundLiveConnectionIsRotatedInPlace) {
  const std::string connection = ShopConnection(workspace_, owner_, {"read_orders"});
  Sql("INSERT INTO connector_webhooks (provider, hook_id, workspace_id, connection_id, "
      "secret_ciphertext, secret_nonce, secret_key_version, version, enabled) VALUES "
      "('shopify', 'hook-1', $1::uuid, $2::uuid, 'x', 'y', 1, '2024-01', true)",
      {workspace_, connection});
  const ShopifyInstallState s = Reread([&] {
    ShopifyInstallState l = Launch(1, Intent(owner_, workspace_));
    EXPECT_TRUE(Create(l));
    return l;
  }());
  ASSERT_TRUE(Acquire(s, "code-1", "lease-1"));
  const std::string version_before =
      Sql("SELECT encode(credential_ciphertext, 'hex') FROM connections WHERE id = $1::uuid",
          {connection});
  const auto done = Completion(s, "code-1", "lease-1", {"read_orders", "read_products"});
  ASSERT_TRUE(repo_->CompleteShopifyInstallExchange(Ctx(), done));

  EXPECT_EQ(Count("SELECT count(*) FROM connections WHERE provider = 'shopify'"), 1);
  EXPECT_NE(Sql("SELECT encode(credential_ciphertext, 'hex') FROM connections WHERE id = $1::uuid",
                {connection}),
            version_before);
  EXPECT_EQ(Sql("SELECT credential_ciphertext FROM connections WHERE id = $1::uuid", {connection}),
            "\\x" + qor::crypto::HexEncode("rotated"));
  EXPECT_EQ(Sql("SELECT array_to_string(oauth_scopes, ',') FROM connections WHERE id = $1::uuid",
                {connection}),
            "read_orders,read_products");
  EXPECT_EQ(Count("SELECT count(*) FROM connector_webhooks"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = "
                  "'connection.oauth_reauthorized' AND resource_id = $1 AND metadata = "
                  "'{\"provider\":\"shopify\",\"category\":\"commerce\",\"shop\":\"cool-store."
                  "myshopify.com\",\"callbackPromoted\":true}'::jsonb",
                  {connection}),
            1);
  EXPECT_EQ(Sql("SELECT status || '/' || desired_state FROM connection_provider_lifecycle "
                "WHERE connection_id = $1::uuid",
                {connection}),
            "ready/active");
  EXPECT_EQ(Count("SELECT count(*) FROM pending_shopify_installs WHERE claimed_at IS NOT NULL "
                  "AND credential_ciphertext IS NULL AND claimed_connection_id = $1::uuid",
                  {connection}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_install_states WHERE "
                  "bound_credential_promoted_at IS NOT NULL"),
            1);

  auto pending = repo_->GetPendingShopifyInstall(Ctx(), done.Pending.ClaimTokenHash, now_);
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_TRUE(pending->BoundPromoted);
  EXPECT_TRUE(pending->BoundAuthorized);
  EXPECT_EQ(pending->ConnectionHandle,
            Sql("SELECT handle FROM connections WHERE id = $1::uuid", {connection}));
  auto replay = Acquire(s, "code-1", "lease-2");
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_TRUE(replay->Completed);
  EXPECT_TRUE(replay->BoundPromoted);
}

TEST_F(ShopifyInstallStoreTest, BoundConnectionRevokedDuringTheExchangeEndsPending) {
  const std::string connection = ShopConnection(workspace_, owner_);
  ShopifyInstallState s = Launch(1, Intent(owner_, workspace_));
  ASSERT_TRUE(Create(s));
  s = Reread(s);
  ASSERT_TRUE(Acquire(s, "code-1", "lease-1"));
  ASSERT_TRUE(repo_->RevokeConnection(Ctx(), workspace_, connection, now_));
  const auto done = Completion(s, "code-1", "lease-1", {"read_orders"});
  ASSERT_TRUE(repo_->CompleteShopifyInstallExchange(Ctx(), done));
  EXPECT_EQ(Count("SELECT count(*) FROM pending_shopify_installs WHERE claimed_at IS NULL "
                  "AND credential_ciphertext = $1",
                  {qor::pg::Bytea(done.Pending.Credential.ciphertext)}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_install_states WHERE exchange_status = "
                  "'completed' AND bound_credential_promoted_at IS NULL"),
            1);
  auto pending = repo_->GetPendingShopifyInstall(Ctx(), done.Pending.ClaimTokenHash, now_);
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_FALSE(pending->BoundPromoted);
  EXPECT_EQ(pending->BoundConnectionID, connection);
  EXPECT_EQ(pending->ConnectionHandle, "");
}

TEST_F(ShopifyInstallStoreTest, ExpiryDuringTheExchange) {
  const ShopifyInstallState s = Launch(1);
  ASSERT_TRUE(Create(s));
  ASSERT_TRUE(Acquire(s, "code-1", "lease-1"));
  Expire(s);
  auto purged = repo_->PurgeExpiredShopifyInstalls(Ctx(), WallNow(), 10);
  ASSERT_TRUE(purged) << purged.error().Message();
  EXPECT_EQ(*purged, 0);
  EXPECT_EQ(StatusOf(s), "failed");
  ExpectError(repo_->CompleteShopifyInstallExchange(Ctx(), Completion(s, "code-1", "lease-1", {})),
              domain::ErrConflict);
  ExpectError(repo_->FailShopifyInstallExchange(Ctx(), s.ID, H("code-1"), H("lease-1"), now_),
              domain::ErrConflict);
}

TEST_F(ShopifyInstallStoreTest, FailureNeedsTheLease) {
  const ShopifyInstallState s = Launch(1);
  ASSERT_TRUE(Create(s));
  ASSERT_TRUE(Acquire(s, "code-1", "lease-1"));
  ExpectError(repo_->FailShopifyInstallExchange(Ctx(), s.ID, H("code-1"), H("lease-2"), now_),
              domain::ErrConflict);
  EXPECT_TRUE(repo_->FailShopifyInstallExchange(Ctx(), s.ID, H("code-1"), H("lease-1"), now_));
  EXPECT_EQ(StatusOf(s), "failed");
}

TEST_F(ShopifyInstallStoreTest, PurgeLimitsAndOrder) {
  for (int limit : {0, 501}) {
    SCOPED_TRACE(limit);
    ExpectError(repo_->PurgeExpiredShopifyInstalls(Ctx(), now_, limit), domain::ErrConflict);
  }
  // Three expired unclaimed pending rows of three shops: two share the earliest expiry.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(*secure::UUID());
  std::sort(ids.begin(), ids.end());
  const std::string shops[] = {"a-shop.myshopify.com", "b-shop.myshopify.com",
                               "c-shop.myshopify.com"};
  const int ago[] = {60, 120, 120};
  for (int i = 0; i < 3; ++i) {
    const std::string state = *secure::UUID();
    Sql("INSERT INTO shopify_install_states (id, state_hash, browser_nonce_hash, shop_domain, "
        "redirect_uri, expires_at, consumed_at, exchange_status) VALUES ($1::uuid, "
        "gen_random_bytes(32), gen_random_bytes(32), $2, 'https://k.test/cb', now(), now(), "
        "'failed')",
        {state, shops[i]});
    Sql("INSERT INTO pending_shopify_installs (id, state_id, shop_domain, claim_token_hash, "
        "credential_kind, credential_header, credential_scheme, credential_ciphertext, "
        "credential_nonce, credential_key_version, expires_at) VALUES ($1::uuid, $2::uuid, $3, "
        "gen_random_bytes(32), 'oauth2_bearer', 'X-Shopify-Access-Token', '', 'c', 'n', 1, $4)",
        {ids[i], state, shops[i], now_ - std::chrono::seconds(ago[i])});
  }
  auto one = repo_->PurgeExpiredShopifyInstalls(Ctx(), WallNow(), 1);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM pending_shopify_installs WHERE id = $1::uuid", {ids[1]}),
            0);
  auto rest = repo_->PurgeExpiredShopifyInstalls(Ctx(), WallNow(), 500);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 2);
}

}  // namespace
}  // namespace keelhouse::store
