/*
 * Postgres-backed tests for the Shopify install store: launching install states per shop, binding
 * them to a workspace through an OAuth intent, leasing the code exchange, completing or failing
 * it, purging expired rows and finalizing a pending install into a connection. Each test drives
 * the repository through the fixture's helpers and then checks rows directly with SQL. The flow
 * under test runs Create, then Acquire on a code and lease, then CompleteShopifyInstallExchange,
 * which leaves a pending install, then FinalizeShopifyInstall, which turns it into a connection.
 * Clocks come in two kinds: the fixture's now_ and WallNow.
 */
#include <gtest/gtest.h>

#include "libs/crypto/crypto.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "services/keelhouse/internal/store/testdata/shopify_install_fixture.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;
using namespace testdata;
using operations::ShopifyInstallState;

// A shop may hold only one ready launch. A second launch is refused until the first expires, and
// the next launch then moves the expired one to failed.
TEST_F(ShopifyInstallStoreTest, OneLiveLaunchPerShop) {
  const ShopifyInstallState first = Launch(1);
  ASSERT_TRUE(Create(first));
  ExpectError(Create(Launch(2)), domain::ErrConflict);
  // After expiry, both readers already report not found, yet the row stays ready; it only turns
  // failed when a later Create for the same shop sweeps it.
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
  // An unbound launch gets the authorization_code exchange mode and empty binding fields.
  EXPECT_EQ(read->ExchangeMode, "authorization_code");
  EXPECT_EQ(read->BoundWorkspaceID, "");
  EXPECT_EQ(read->InstallIntentHash, "");
}

// A completed exchange leaves a pending install. Even though nobody has claimed it yet, it still
// blocks new launches for the shop until its own expires_at passes.
TEST_F(ShopifyInstallStoreTest, UnclaimedPendingInstallKeepsTheShopBusy) {
  const ShopifyInstallState first = Launch(1);
  ASSERT_TRUE(Create(first));
  ASSERT_TRUE(Acquire(first, "code-1", "lease-1"));
  ASSERT_TRUE(repo_->CompleteShopifyInstallExchange(
      Ctx(), Completion(first, "code-1", "lease-1", {"read_orders"})));
  ExpectError(Create(Launch(2)), domain::ErrConflict);
  // This backdates every pending row, which is only the one from the first launch.
  Sql("UPDATE pending_shopify_installs SET expires_at = now() - interval '1 second'");
  EXPECT_TRUE(Create(Launch(2)));
}

// Each bad intent must be refused without side effects: no install state is written and no OAuth
// state is consumed.
TEST_F(ShopifyInstallStoreTest, Binding) {
  const std::string other = OtherWorkspace();
  const std::string other_owner = MemberOf(other, "owner");
  const std::string connection = ShopConnection(workspace_, owner_);
  struct Case {
    const char* name;
    // The launch is created with no intent when this is empty.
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
  // n gives each launch its own index, and it keeps counting after the loop.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Create(Launch(++n, c.intent)), *c.error);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_install_states"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM oauth_states WHERE consumed_at IS NOT NULL"), 0);

  const std::string intent = Intent(owner_, workspace_);
  // A valid owner intent copies the workspace, the live connection, the user and the return URL
  // onto the new state.
  const ShopifyInstallState bound = Launch(++n, intent);
  ASSERT_TRUE(Create(bound));
  const ShopifyInstallState got = Reread(bound);
  EXPECT_EQ(got.BoundWorkspaceID, workspace_);
  EXPECT_EQ(got.BoundConnectionID, connection);
  EXPECT_EQ(got.BoundUserID, owner_);
  EXPECT_EQ(got.BoundReturnTo, "https://app.test/done");
  // Binding consumes the intent, so exactly one oauth_states row with that hash gets consumed_at.
  EXPECT_EQ(Count("SELECT count(*) FROM oauth_states WHERE state_hash = $1 AND consumed_at IS "
                  "NOT NULL",
                  {qor::pg::Bytea(H(intent))}),
            1);
  // The consumed intent cannot bind a second launch.
  Expire(bound);
  // Once the first launch expires, the shop is free again, but the consumed intent reads as not
  // found.
  ExpectError(Create(Launch(++n, intent)), domain::ErrNotFound);
}

// ClaimShopifyInstallState cancels a launch only while it is ready. Once the exchange is leased or
// completed, it reads as not found and leaves the status alone.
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

  // The completed exchange's pending row still holds the shop, so it is removed before a fresh
  // launch can be created.
  Sql("DELETE FROM pending_shopify_installs");
  const ShopifyInstallState ready = Launch(2);
  ASSERT_TRUE(Create(ready));
  auto cancelled =
      repo_->ClaimShopifyInstallState(Ctx(), ready.StateHash, ready.BrowserNonceHash, now_);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->ID, ready.ID);
  EXPECT_EQ(StatusOf(ready), "cancelled");
}

// The lease is keyed by code and lease. The same code with another lease conflicts, another code
// is not found, and completion is idempotent for identical input.
TEST_F(ShopifyInstallStoreTest, LeaseAndReplay) {
  const ShopifyInstallState s = Launch(1);
  ASSERT_TRUE(Create(s));
  auto first = Acquire(s, "code-1", "lease-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Acquired);
  ExpectError(Acquire(s, "code-1", "lease-2"), domain::ErrConflict);
  // A different code for a state already in exchange reads as not found, not as a conflict.
  ExpectError(Acquire(s, "code-2", "lease-2"), domain::ErrNotFound);

  const auto done = Completion(s, "code-1", "lease-1", {"read_orders"});
  ASSERT_TRUE(repo_->CompleteShopifyInstallExchange(Ctx(), done));
  // A repeat with the same input writes nothing more.
  const int64_t audits = Count("SELECT count(*) FROM audit_events");
  ASSERT_TRUE(repo_->CompleteShopifyInstallExchange(Ctx(), done));
  EXPECT_EQ(Count("SELECT count(*) FROM pending_shopify_installs"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), audits);
  auto other = done;
  // The same exchange reported with a different pending ID is a conflicting completion.
  other.Pending.ID = *secure::UUID();
  ExpectError(repo_->CompleteShopifyInstallExchange(Ctx(), other), domain::ErrConflict);

  // After completion, acquiring with the original code and any new lease replays the stored
  // result. It returns the pending ID and the claim-token fields from the completion and does not
  // take a new lease.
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
  // The pending credential is tied to the pending row's own ID, because no connection exists yet.
  EXPECT_EQ(pending->Credential.connection_id, done.Pending.ID);
  EXPECT_EQ(pending->Credential.scopes, std::vector<std::string>{"read_orders"});
  EXPECT_FALSE(pending->BoundPromoted);

  // Once the pending row is gone, the replay is over.
  Sql("DELETE FROM pending_shopify_installs");
  ExpectError(Acquire(s, "code-1", "lease-4"), domain::ErrNotFound);
}

// When a launch is bound to a live connection, completing the exchange promotes the credential
// straight into that connection. No new connection row is made, the scopes widen, webhooks are
// dropped and the pending row is marked claimed against the connection.
TEST_F(ShopifyInstallStoreTest, BoundLiveConnectionIsRotatedInPlace) {
  const std::string connection = ShopConnection(workspace_, owner_, {"read_orders"});
  Sql("INSERT INTO connector_webhooks (provider, hook_id, workspace_id, connection_id, "
      "secret_ciphertext, secret_nonce, secret_key_version, version, enabled) VALUES "
      "('shopify', 'hook-1', $1::uuid, $2::uuid, 'x', 'y', 1, '2024-01', true)",
      {workspace_, connection});
  // The launch is reread after Create so the binding fields set by the store are present when the
  // completion is built.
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
  // Postgres prints bytea in hex form with a \x prefix, so this matches a stored ciphertext equal
  // to the bytes of "rotated".
  EXPECT_EQ(Sql("SELECT credential_ciphertext FROM connections WHERE id = $1::uuid", {connection}),
            "\\x" + qor::crypto::HexEncode("rotated"));
  EXPECT_EQ(Sql("SELECT array_to_string(oauth_scopes, ',') FROM connections WHERE id = $1::uuid",
                {connection}),
            "read_orders,read_products");
  // Rotation removes the connection's registered webhooks.
  EXPECT_EQ(Count("SELECT count(*) FROM connector_webhooks"), 0);
  // The metadata must match exactly, including callbackPromoted true, which marks a rotation done
  // during the callback.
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
  // The pending row is claimed against the bound connection and its credential columns are
  // cleared.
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
  // A promoted pending install exposes the connection's handle; the replay below also reports the
  // promotion.
  EXPECT_EQ(pending->ConnectionHandle,
            Sql("SELECT handle FROM connections WHERE id = $1::uuid", {connection}));
  auto replay = Acquire(s, "code-1", "lease-2");
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_TRUE(replay->Completed);
  EXPECT_TRUE(replay->BoundPromoted);
}

// Revoking the bound connection mid-exchange does not fail the completion. The credential stays in
// an unclaimed pending row, the state is completed but not promoted, and no handle is exposed.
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

// Expiry during a leased exchange marks the state failed. Afterwards both completing and failing
// with the original lease conflict.
TEST_F(ShopifyInstallStoreTest, ExpiryDuringTheExchange) {
  const ShopifyInstallState s = Launch(1);
  ASSERT_TRUE(Create(s));
  ASSERT_TRUE(Acquire(s, "code-1", "lease-1"));
  Expire(s);
  auto purged = repo_->PurgeExpiredShopifyInstalls(Ctx(), WallNow(), 10);
  ASSERT_TRUE(purged) << purged.error().Message();
  // A sweep with no pending row to delete returns 0, yet it still moves the expired exchanging
  // state to failed.
  EXPECT_EQ(*purged, 0);
  EXPECT_EQ(StatusOf(s), "failed");
  ExpectError(repo_->CompleteShopifyInstallExchange(Ctx(), Completion(s, "code-1", "lease-1", {})),
              domain::ErrConflict);
  ExpectError(repo_->FailShopifyInstallExchange(Ctx(), s.ID, H("code-1"), H("lease-1"), now_),
              domain::ErrConflict);
}

// Only the lease holder may fail the exchange; another lease conflicts and leaves the state as it
// was.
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
  // Limits outside 1..500 are refused: 0 and 501 fail with ErrConflict, while 1 and 500 are
  // accepted below.
  for (int limit : {0, 501}) {
    SCOPED_TRACE(limit);
    ExpectError(repo_->PurgeExpiredShopifyInstalls(Ctx(), now_, limit), domain::ErrConflict);
  }
  // Three expired unclaimed pending rows of three shops: two share the earliest expiry.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(*secure::UUID());
  // Sorting makes ids[1] the smaller of the two rows expiring 120 seconds ago. This lets the test
  // check the tie-break by ID.
  std::sort(ids.begin(), ids.end());
  const std::string shops[] = {"a-shop.myshopify.com", "b-shop.myshopify.com",
                               "c-shop.myshopify.com"};
  // The offsets are seconds before now_. Rows 1 and 2 share the earliest expiry and row 0 expired
  // later.
  const int ago[] = {60, 120, 120};
  for (int i = 0; i < 3; ++i) {
    const std::string state = *secure::UUID();
    // Each pending row needs a parent state. The states are inserted as consumed and failed so
    // they cannot hold any shop.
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
  // Purge order is expiry, then ID. With limit 1, the 120-second tie is broken by the smaller ID,
  // so ids[1] goes first.
  auto one = repo_->PurgeExpiredShopifyInstalls(Ctx(), WallNow(), 1);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM pending_shopify_installs WHERE id = $1::uuid", {ids[1]}),
            0);
  auto rest = repo_->PurgeExpiredShopifyInstalls(Ctx(), WallNow(), 500);
  ASSERT_TRUE(rest);
  // The remaining two rows are purged, so the three rows are counted once each across both calls.
  EXPECT_EQ(*rest, 2);
}

// A first finalize creates the connection, claims the pending row and clears its credential,
// stamps the scope time and writes one oauth_completed audit. A second finalize of the same claim
// is not found.
TEST_F(ShopifyInstallStoreTest, FinalizeMakesTheConnectionOnce) {
  const std::string claim = Pending(1);
  const auto in = Claim(claim, workspace_, owner_);
  auto made = repo_->FinalizeShopifyInstall(Ctx(), in);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->database_id, in.Connection.id);
  // The returned id is the public handle, while database_id is the row ID.
  EXPECT_EQ(made->id, in.Connection.handle);
  EXPECT_EQ(made->status, "connected");
  EXPECT_EQ(Count("SELECT count(*) FROM pending_shopify_installs WHERE claimed_at IS NOT NULL "
                  "AND credential_ciphertext IS NULL AND claimed_by = $1::uuid "
                  "AND claimed_workspace_id = $2::uuid AND claimed_connection_id = $3::uuid",
                  {owner_, workspace_, in.Connection.id}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM connections WHERE id = $1::uuid "
                  "AND shopify_scopes_updated_at IS NOT NULL",
                  {in.Connection.id}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'connection.oauth_completed' "
                  "AND resource_type = 'connection' AND resource_id = $1 AND actor_user_id = "
                  "$2::uuid AND metadata = '{\"provider\":\"shopify\",\"category\":\"commerce\","
                  "\"shop\":\"cool-store.myshopify.com\"}'::jsonb",
                  {in.Connection.id, owner_}),
            1);
  ExpectError(repo_->FinalizeShopifyInstall(Ctx(), Claim(claim, workspace_, owner_)),
              domain::ErrNotFound);
}

TEST_F(ShopifyInstallStoreTest, FinalizeRefusals) {
  const std::string claim = Pending(1);
  auto at_expiry = Claim(claim, workspace_, owner_);
  // A claim made an hour later, at or past the pending expiry, reads as not found.
  at_expiry.ClaimedAt = now_ + 1h;
  ExpectError(repo_->FinalizeShopifyInstall(Ctx(), at_expiry), domain::ErrNotFound);
  auto other_shop = Claim(claim, workspace_, owner_);
  // Naming another shop is forbidden, but a credential tied to another connection ID is a
  // conflict.
  other_shop.Connection.external_account_id = "other-store.myshopify.com";
  ExpectError(repo_->FinalizeShopifyInstall(Ctx(), other_shop), domain::ErrForbidden);
  auto misbound = Claim(claim, workspace_, owner_);
  misbound.Connection.credential->connection_id = *secure::UUID();
  ExpectError(repo_->FinalizeShopifyInstall(Ctx(), misbound), domain::ErrConflict);
  // Only owners and admins may finalize; every other role here is refused.
  for (const char* role : {"member", "operator", "viewer", "guest"}) {
    SCOPED_TRACE(role);
    ExpectError(
        repo_->FinalizeShopifyInstall(Ctx(), Claim(claim, workspace_, MemberOf(workspace_, role))),
        domain::ErrForbidden);
  }
  // None of the refused attempts may leave a connection behind.
  EXPECT_EQ(Count("SELECT count(*) FROM connections"), 0);
  // An unbound install goes to any owner or admin of the target workspace.
  const std::string elsewhere = OtherWorkspace();
  auto made =
      repo_->FinalizeShopifyInstall(Ctx(), Claim(claim, elsewhere, MemberOf(elsewhere, "admin")));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->workspace_id, elsewhere);
}

// A bound install can only be finalized into its bound workspace by its bound user. Being owner
// elsewhere or admin of the bound workspace is not enough.
TEST_F(ShopifyInstallStoreTest, FinalizeKeepsTheBinding) {
  const std::string claim = Pending(1, Intent(owner_, workspace_));
  const std::string elsewhere = OtherWorkspace();
  Sql("INSERT INTO workspace_memberships (workspace_id, user_id, role) "
      "VALUES ($1::uuid, $2::uuid, 'owner')",
      {elsewhere, owner_});
  ExpectError(repo_->FinalizeShopifyInstall(Ctx(), Claim(claim, elsewhere, owner_)),
              domain::ErrForbidden);
  ExpectError(
      repo_->FinalizeShopifyInstall(Ctx(), Claim(claim, workspace_, MemberOf(workspace_, "admin"))),
      domain::ErrForbidden);
  EXPECT_TRUE(repo_->FinalizeShopifyInstall(Ctx(), Claim(claim, workspace_, owner_)));
}

// If the workspace already has a live connection to the shop, finalize must name that connection
// and its handle. It then reuses the connection, resets the status to connected and audits a
// reauthorization instead of a new connection.
TEST_F(ShopifyInstallStoreTest, FinalizeReinstallsTheLiveConnection) {
  const std::string claim = Pending(1);
  const std::string live = ShopConnection(workspace_, owner_, {"read_orders", "read_customers"});
  const std::string handle = Sql("SELECT handle FROM connections WHERE id = $1::uuid", {live});
  Sql("UPDATE connections SET config = '{\"a\":1}', status = 'degraded' WHERE id = $1::uuid",
      {live});
  // Without naming the live connection, finalize conflicts.
  ExpectError(repo_->FinalizeShopifyInstall(Ctx(), Claim(claim, workspace_, owner_)),
              domain::ErrConflict);
  auto in = Claim(claim, workspace_, owner_, live, handle);
  in.Connection.config = "{\"a\":1}";
  in.Connection.max_per_category = 1;  // at the limit: a reinstall is not counted
  auto made = repo_->FinalizeShopifyInstall(Ctx(), in);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->database_id, live);
  EXPECT_EQ(made->id, handle);
  EXPECT_EQ(made->status, "connected");
  // The config comes back from jsonb, which prints a space after the colon.
  EXPECT_EQ(made->config, "{\"a\": 1}");
  EXPECT_EQ(Count("SELECT count(*) FROM connections"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = "
                  "'connection.oauth_reauthorized' AND resource_id = $1",
                  {live}),
            1);
}

// A revoked connection does not count against the per-category limit. The live custom commerce
// connection takes one slot, so a limit of 1 is exceeded, while 2 fits the new connection. The
// revoked one would make 3 if it counted.
TEST_F(ShopifyInstallStoreTest, FinalizeAfterARevocationCountsTheNewConnection) {
  const std::string claim = Pending(1);
  const std::string old = ShopConnection(workspace_, owner_);
  Sql("UPDATE connections SET revoked_at = now(), status = 'revoked', enabled = false WHERE id = "
      "$1::uuid",
      {old});
  // A second commerce connection from another provider fills one slot of the category.
  Sql("INSERT INTO connections (id, handle, workspace_id, category, provider, display_name, "
      "created_by) VALUES (gen_random_uuid(), 'conn_' || encode(gen_random_bytes(12), 'hex'), "
      "$1::uuid, 'commerce', 'custom', 'Other', $2::uuid)",
      {workspace_, owner_});
  auto in = Claim(claim, workspace_, owner_);
  in.Connection.max_per_category = 1;
  ExpectError(repo_->FinalizeShopifyInstall(Ctx(), in), domain::ErrQuotaExceeded);
  in.Connection.max_per_category = 2;
  auto made = repo_->FinalizeShopifyInstall(Ctx(), in);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_NE(made->database_id, old);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'connection.oauth_completed'"),
            1);
}

// When the intent points to a connector installation, finalize also writes a
// connector.oauth_completed audit for that installation.
TEST_F(ShopifyInstallStoreTest, FinalizeAuditsTheConnectorInstallation) {
  const std::string installation = Sql(
      "INSERT INTO connector_installations (workspace_id, catalog_id, capability, provider, "
      "display_name, scope_kind) VALUES ($1::uuid, 'shopify', 'commerce', 'shopify', 'Shopify', "
      "'workspace') RETURNING id",
      {workspace_});
  const std::string intent = Intent(owner_, workspace_);
  // This affects every oauth_states row, and at this point the only one is the intent created just
  // above.
  Sql("UPDATE oauth_states SET connector_installation_id = $1", {installation});
  const std::string claim = Pending(1, intent);
  auto made = repo_->FinalizeShopifyInstall(Ctx(), Claim(claim, workspace_, owner_));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'connector.oauth_completed' "
                  "AND resource_type = 'connector_installation' AND resource_id = $1",
                  {installation}),
            1);
}

}  // namespace
}  // namespace keelhouse::store
