/*
 * Exercises AcceptShopifyAppUninstalled against a real database, using the install fixture's shop,
 * workspaces and pending-install helpers. The tests cover a first acceptance that revokes a
 * claimed connection and its open work, followed by replays with the same and with different
 * content; an event older than the install; the credential-then-creation rule for unclaimed
 * connections; the cleanup of a shop's install artifacts when it has no connection; and revocation
 * across two workspaces. Fact builds the event for kShop at a chosen time, and Accept submits it.
 */
#include <gtest/gtest.h>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/store/testdata/shopify_install_fixture.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;
using namespace testdata;

// One fixed event id, so the second Accept in RecordedOnceAndRevokes is a replay of the first.
constexpr const char* kEvent = "0b6c3c6e-8d5f-4f4e-9a39-6a2b1d7c9e01";
// A 64-character body digest; tests swap it for 'b's to present other content under the same event
// id.
const std::string kBody(64, 'a');

class ShopifyUninstallStoreTest : public ShopifyInstallStoreTest {
 protected:
  operations::ShopifyAppUninstalled Fact(qor::Time at, std::string event = kEvent) {
    return {std::move(event), kShop, at, kBody};
  }
  qor::Result<bool> Accept(const operations::ShopifyAppUninstalled& fact) {
    return repo_->AcceptShopifyAppUninstalled(Ctx(), fact);
  }
  std::string StatusOf(const std::string& connection) {
    return Sql("SELECT status::text FROM connections WHERE id = $1::uuid", {connection});
  }
  // A claimed install into a new connection of the workspace; the connection's id.
  std::string Claimed(int n, const std::string& workspace, const std::string& user) {
    // The numbered pending install is claimed into the workspace for the user and finalized, which
    // gives the new connection a claimed install state whose creation time is its install
    // generation.
    auto made = repo_->FinalizeShopifyInstall(Ctx(), Claim(Pending(n), workspace, user));
    EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    return made ? made->database_id : "";
  }
};

// Seeds open and finished work on a claimed connection, then sends the event a minute after now_,
// so that the connection's generation precedes it.
TEST_F(ShopifyUninstallStoreTest, RecordedOnceAndRevokes) {
  const std::string connection = Claimed(1, workspace_, owner_);
  // Revision 1 is open and must be dead-lettered; revision 2 has succeeded and must keep its empty
  // error code, as the expected 'succeeded:' shows.
  Sql("INSERT INTO connector_sync_jobs (workspace_id, connection_id, revision, status) VALUES "
      "($1::uuid, $2::uuid, 1, 'queued'), ($1::uuid, $2::uuid, 2, 'succeeded')",
      {workspace_, connection});
  const std::string approval =
      Sql("INSERT INTO approval_requests (workspace_id, connection_id, requested_by_kind, "
          "requested_by_id, action, risk_class, payload, payload_hash, expires_at, status) VALUES "
          "($1::uuid, $2::uuid, 'user', 'u', 'orders.update', 'write', '{}', '\\x00', "
          "now() + interval '1 hour', 'approved') RETURNING id",
          {workspace_, connection});
  Sql("INSERT INTO approval_execution_jobs (approval_id, workspace_id, connection_id) "
      "VALUES ($1, $2::uuid, $3::uuid)",
      {approval, workspace_, connection});
  // Two outbox rows for the approval: k2 is then marked delivered, so only the undelivered k1 is
  // deleted.
  Sql("INSERT INTO workspace_event_outbox (workspace_id, event_key, topic, aggregate_id) VALUES "
      "($1::uuid, 'k1', 'approval.execution_queued', $2), "
      "($1::uuid, 'k2', 'approval.execution_queued', $2)",
      {workspace_, approval});
  Sql("UPDATE workspace_event_outbox SET delivered_at = now() WHERE event_key = 'k2'");
  const qor::Time at = now_ + 1min;
  auto first = Accept(Fact(at));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(*first);
  EXPECT_EQ(StatusOf(connection), "revoked");
  // revoked_at must equal the event's occurrence time rather than the time of the call, and the
  // credential and scopes must be cleared.
  EXPECT_EQ(Count("SELECT count(*) FROM connections WHERE id = $1::uuid AND NOT enabled AND "
                  "credential_ciphertext IS NULL AND credential_updated_at IS NULL AND "
                  "cardinality(oauth_scopes) = 0 AND revoked_at = $2 AND "
                  "last_error ->> 'code' = 'shopify_app_uninstalled'",
                  {connection, at}),
            1);
  EXPECT_EQ(Sql("SELECT string_agg(status || ':' || error_code, ',' ORDER BY revision) "
                "FROM connector_sync_jobs"),
            "dead_letter:shopify_app_uninstalled,succeeded:");
  EXPECT_EQ(Sql("SELECT status::text || ':' || (error ->> 'code') FROM approval_requests"),
            "cancelled:shopify_app_uninstalled");
  EXPECT_EQ(Sql("SELECT status || ':' || last_error_code FROM approval_execution_jobs"),
            "failed:shopify_app_uninstalled");
  EXPECT_EQ(Sql("SELECT string_agg(event_key, ',') FROM workspace_event_outbox"), "k2");
  EXPECT_EQ(Sql("SELECT desired_state || '/' || status FROM connection_provider_lifecycle "
                "WHERE connection_id = $1::uuid",
                {connection}),
            "revoked/removed");
  const std::string audited =
      "SELECT count(*) FROM audit_events WHERE action = 'connection.revoked_by_provider'";
  EXPECT_EQ(Count(audited + " AND workspace_id = $1::uuid AND actor_type = 'system' AND "
                            "actor_id = 'shopify' AND actor_user_id IS NULL AND event_id = $2",
                  {workspace_, qor::StrCat("shopify:app_uninstalled:", kEvent, ":", connection)}),
            1);
  // The audit row count before the replay, to prove that the replay adds none.
  const int64_t audit_rows = Count("SELECT count(*) FROM audit_events");

  // Same event id and content: the call returns true and writes nothing.
  auto again = Accept(Fact(at));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(*again);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), audit_rows);
  auto other_body = Fact(at);
  other_body.BodySHA256 = std::string(64, 'b');
  // The same id with another body digest, then with a time one second later: both are conflicts,
  // and the event table still holds a single row.
  ExpectError(Accept(other_body), domain::ErrConflict);
  ExpectError(Accept(Fact(at + 1s)), domain::ErrConflict);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_app_uninstall_events"), 1);
}

// The event occurs an hour before now_, and the claimed connection must stay connected because its
// install generation is later. Its claimed pending install and the state that install references
// are kept, yet the event itself is recorded.
TEST_F(ShopifyUninstallStoreTest, AReinstallAfterTheEventStays) {
  const std::string connection = Claimed(1, workspace_, owner_);
  const qor::Time before = now_ - 1h;
  auto accepted = Accept(Fact(before));
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(StatusOf(connection), "connected");
  EXPECT_EQ(Count("SELECT count(*) FROM pending_shopify_installs"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_install_states"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_app_uninstall_events"), 1);
}

// ShopConnection rows are not claimed through a pending install, so their generation is the
// credential time or, when there is none, the creation time.
TEST_F(ShopifyUninstallStoreTest, UnclaimedConnectionsAreJudgedByCredentialThenCreation) {
  struct Case {
    const char* name;
    bool credential;          // the connection keeps its credential time
    qor::Nanos event_offset;  // the event, relative to the connection's times
    bool revoked;
  };
  const Case cases[] = {
      {"credential time before the event", true, 1min, true},
      {"credential time after the event", true, -1min, false},
      {"no credential: creation before the event", false, 1min, true},
      {"no credential: creation after the event", false, -1min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string connection = ShopConnection(workspace_, owner_);
    // Credential time an hour after creation, so that the two rules give different answers.
    const qor::Time created = now_ - 2h;
    const qor::Time credential = now_ - 1h;
    Sql("UPDATE connections SET created_at = $2, credential_updated_at = $3 WHERE id = $1::uuid",
        {connection, created, credential});
    if (!c.credential) {
      Sql("UPDATE connections SET credential_ciphertext = NULL, credential_nonce = NULL, "
          "credential_key_version = NULL, credential_kind = NULL, credential_updated_at = NULL "
          "WHERE id = $1::uuid",
          {connection});
    }
    // Example: with a credential, created at now_-2h and credential time at now_-1h, an offset of
    // -1min puts the event at now_-61min, after creation but before the credential time, so the
    // connection stays connected.
    const qor::Time at = (c.credential ? credential : created) + c.event_offset;
    // A fresh event id per case, so no case is taken as a replay of the one before.
    const std::string event = Sql("SELECT gen_random_uuid()::text");
    ASSERT_TRUE(Accept(Fact(at, event)));
    EXPECT_EQ(StatusOf(connection), c.revoked ? "revoked" : "connected");
    // Revokes the case's connection by hand, so that the next case's connection is the shop's only
    // live one and the old one is no longer a target.
    Sql("UPDATE connections SET revoked_at = now(), status = 'revoked', enabled = false WHERE id = "
        "$1::uuid",
        {connection});
  }
}

TEST_F(ShopifyUninstallStoreTest, AShopWithoutConnectionLosesItsOldArtifacts) {
  // An older unclaimed pending install (expired, so the shop can start again), then a younger
  // one, and an older OAuth state naming the shop in another letter case.
  const std::string old_claim = Pending(1);
  // At this point only the first pending install and its state exist, so these two updates touch
  // only them.
  Sql("UPDATE pending_shopify_installs SET expires_at = now() - interval '1 second'");
  Sql("UPDATE shopify_install_states SET created_at = now() - interval '1 hour'");
  const std::string young_claim = Pending(2);
  // The younger state is moved an hour past the event at now_, so the age filter keeps it.
  Sql("UPDATE shopify_install_states SET created_at = now() + interval '1 hour' "
      "WHERE id = (SELECT state_id FROM pending_shopify_installs WHERE claim_token_hash = $1)",
      {qor::pg::Bytea(young_claim)});
  Sql("INSERT INTO oauth_states (workspace_id, user_id, provider, state_hash, redirect_uri, "
      "expires_at, tenant, created_at) VALUES ($1::uuid, $2::uuid, 'shopify', "
      "gen_random_bytes(32), 'https://k.test/cb', now() + interval '1 hour', $3, "
      "now() - interval '1 hour')",
      {workspace_, owner_, std::string("Cool-Store.myshopify.com")});
  // No connection matches, yet the shop statements still run.
  ASSERT_TRUE(Accept(Fact(now_)));
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_app_uninstall_events"), 1);
  // The mixed-case tenant is removed because the delete compares lower(tenant).
  EXPECT_EQ(Count("SELECT count(*) FROM oauth_states WHERE provider = 'shopify' AND tenant <> ''"),
            0);
  // The younger pending install and its state stay; the older ones go.
  EXPECT_EQ(Count("SELECT count(*) FROM pending_shopify_installs WHERE claim_token_hash = $1",
                  {qor::pg::Bytea(old_claim)}),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM pending_shopify_installs WHERE claim_token_hash = $1",
                  {qor::pg::Bytea(young_claim)}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM shopify_install_states"), 1);
}

TEST_F(ShopifyUninstallStoreTest, ConnectionsInTwoWorkspacesAreEachAudited) {
  // The schema allows one live connection per shop; this models rows from before that rule.
  Sql("DROP INDEX connections_shopify_active_shop_unique");
  const std::string elsewhere = OtherWorkspace();
  const std::string other_owner = MemberOf(elsewhere, "owner");
  const std::string a = ShopConnection(workspace_, owner_);
  const std::string b = ShopConnection(elsewhere, other_owner);
  // Both connections predate the event, and one call revokes both.
  ASSERT_TRUE(Accept(Fact(now_ + 1min)));
  EXPECT_EQ(StatusOf(a), "revoked");
  EXPECT_EQ(StatusOf(b), "revoked");
  // Each workspace gets its own audit row for its own connection.
  for (const auto& [ws, id] : {std::pair{workspace_, a}, std::pair{elsewhere, b}}) {
    EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE workspace_id = $1::uuid AND "
                    "action = 'connection.revoked_by_provider' AND connection_id = $2::uuid",
                    {ws, id}),
              1);
  }
}

}  // namespace
}  // namespace keelhouse::store
