// The commerce platform's app-uninstalled fact: recorded once, and in the same transaction the
// shop's connections that predate it revoked with their queued work, and its older install
// artifacts removed.
#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "services/keelhouse/internal/store/shopify_scopes.hpp"

namespace keelhouse::store {
namespace {

using qor::Fail;
using qor::StrCat;

// ON CONFLICT on event_id makes a replay insert zero rows, which AcceptShopifyAppUninstalled takes
// as the sign that the event is already recorded.
constexpr std::string_view kShopifyUninstallInsertEvent =
    "INSERT INTO shopify_app_uninstall_events (event_id, shop_domain, occurred_at, body_sha256) "
    "VALUES ($1::uuid, $2, $3, $4) ON CONFLICT (event_id) DO NOTHING";

// FOR UPDATE holds the recorded row until the transaction ends while its content is compared with
// the replay.
constexpr std::string_view kLockEvent =
    "SELECT shop_domain, occurred_at, body_sha256 FROM shopify_app_uninstall_events "
    "WHERE event_id = $1::uuid FOR UPDATE";

// A connection's installation generation: the newest install state that was claimed into it,
// else its credential time, else its creation.
constexpr std::string_view kShopifyUninstallLockTargets =
    "SELECT c.id::text, c.workspace_id::text, c.handle, c.category::text FROM connections c "
    "WHERE c.provider = 'shopify' AND lower(c.external_account_id) = $1 AND c.revoked_at IS NULL "
    "AND COALESCE((SELECT max(s.created_at) FROM pending_shopify_installs p "
    "JOIN shopify_install_states s ON s.id = p.state_id WHERE p.claimed_connection_id = c.id "
    "AND p.claimed_at IS NOT NULL), c.credential_updated_at, c.created_at) <= $2 "
    "ORDER BY c.id FOR UPDATE OF c";

// Each statement works on every target at once ($1 the ids, $2 the occurrence time where
// the statement records it).
struct TargetStatement {
  // Runs with $1 bound to the array of target connection ids.
  std::string_view sql;
  // When true, the occurrence time is bound as $2; statements that do not use it are marked false
  // and get only the ids.
  bool timed = true;
};
// The outbox delete reaches rows only through approval_requests.connection_id and spares delivered
// ones. Jobs and approvals move only out of their open statuses, so finished ones keep their
// state. The connection update clears the stored credential and scopes, and COALESCE keeps an
// earlier revoked_at or disabled_at.
constexpr TargetStatement kTargetStatements[] = {
    {"DELETE FROM workspace_event_outbox o USING approval_requests a "
     "WHERE o.aggregate_type = 'approval' AND o.aggregate_id = a.id AND o.delivered_at IS NULL "
     "AND a.connection_id = ANY($1::uuid[])",
     false},

    {"UPDATE approval_execution_jobs SET status = 'failed', completed_at = $2, "
     "last_error_code = 'shopify_app_uninstalled', worker_id = '', lease_token_hash = NULL, "
     "lease_expires_at = NULL WHERE connection_id = ANY($1::uuid[]) "
     "AND status IN ('queued', 'leased', 'retry_scheduled')"},

    {"UPDATE approval_requests SET status = 'cancelled', completed_at = $2, "
     "error = '{\"code\":\"shopify_app_uninstalled\"}'::jsonb, execution_nonce_hash = NULL, "
     "execution_nonce_ciphertext = NULL, execution_nonce_nonce = NULL, "
     "execution_nonce_key_version = NULL, execution_nonce_issued_at = NULL, "
     "execution_nonce_consumed_at = COALESCE(execution_nonce_consumed_at, $2) "
     "WHERE connection_id = ANY($1::uuid[]) AND status IN ('pending', 'approved', 'executing')"},

    {"UPDATE connector_sync_jobs SET status = 'dead_letter', completed_at = $2, "
     "error_code = 'shopify_app_uninstalled', worker_id = '', lease_token_hash = NULL, "
     "lease_expires_at = NULL WHERE connection_id = ANY($1::uuid[]) "
     "AND status IN ('queued', 'leased', 'retry_scheduled')"},

    {"UPDATE connection_provider_lifecycle SET desired_state = 'revoked', status = 'removed', "
     "metadata = '{}'::jsonb, reconcile_after = NULL, last_error_code = '', "
     "generation = generation + 1 WHERE connection_id = ANY($1::uuid[]) AND provider = 'shopify'",
     false},

    {"UPDATE connections SET status = 'revoked', enabled = false, "
     "revoked_at = COALESCE(revoked_at, $2), disabled_at = COALESCE(disabled_at, $2), "
     "sync_revision = sync_revision + 1, sync_status = 'failed', sync_started_at = NULL, "
     "sync_completed_at = $2, last_error = '{\"code\":\"shopify_app_uninstalled\"}'::jsonb, "
     "credential_ciphertext = NULL, credential_nonce = NULL, credential_key_version = NULL, "
     "credential_kind = NULL, credential_expires_at = NULL, credential_updated_at = NULL, "
     "credential_header = 'Authorization', credential_scheme = 'Bearer', oauth_scopes = '{}' "
     "WHERE id = ANY($1::uuid[])"},

    {"DELETE FROM oauth_states WHERE provider = 'shopify' AND created_at <= $2 "
     "AND connection_id = ANY($1::uuid[])"},

    {"DELETE FROM connector_webhooks WHERE connection_id = ANY($1::uuid[])", false},
};

// The shop's artifacts of the event's age ($1 the shop, $2 the occurrence time).
constexpr std::string_view kShopStatements[] = {
    "DELETE FROM oauth_states WHERE provider = 'shopify' AND lower(tenant) = $1 "
    "AND created_at <= $2",

    "DELETE FROM pending_shopify_installs p USING shopify_install_states s "
    "WHERE s.id = p.state_id AND lower(p.shop_domain) = $1 AND p.claimed_at IS NULL "
    "AND s.created_at <= $2",

    "DELETE FROM shopify_install_states s WHERE lower(s.shop_domain) = $1 AND s.created_at <= $2 "
    "AND NOT EXISTS (SELECT 1 FROM pending_shopify_installs p WHERE p.state_id = s.id)",
};

// One row per revoked connection; the conflict target (workspace_id, event_id), with an event id
// built per connection, makes a repeated insert for the same connection and event a no-op.
constexpr std::string_view kRevocationAudit =
    "INSERT INTO audit_events (workspace_id, action, resource_type, resource_id, metadata, "
    "event_id, actor_type, actor_id, connection_id, capability, provider, operation, phase, "
    "occurred_at) VALUES ($1::uuid, 'connection.revoked_by_provider', 'connection', $2, "
    "'{\"reason\":\"shopify_app_uninstalled\"}'::jsonb, $3, 'system', 'shopify', $4::uuid, "
    "$5::connection_category, 'shopify', 'app/uninstalled', 'provider_webhook', $6) "
    "ON CONFLICT (workspace_id, event_id) WHERE workspace_id IS NOT NULL AND event_id IS NOT NULL "
    "DO NOTHING";

// One connection the event revokes, read as text from the locking query: id fills the ids array,
// and the other fields feed its audit row.
struct UninstallTarget {
  std::string id;
  std::string workspace_id;
  std::string handle;
  std::string category;
};

}  // namespace

// Returns true when the event id was already recorded with the same shop, body digest and time, a
// replay that changes nothing. Returns false when this call recorded the event and revoked what it
// covers. A recorded id with other content is a conflict.
Result<bool> OperationsRepository::AcceptShopifyAppUninstalled(
    const Ctx& ctx, const operations::ShopifyAppUninstalled& in) {
  // The shop lock is taken before anything else, so this runs after any in-flight install exchange
  // or claim for the shop, and under read committed the target query then sees their committed
  // results.
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()));
  if (Status s = LockShopifyInstallShop(ctx, *tx, in.ShopDomain); !s) return Fail(s.error());
  auto inserted = tx->Exec(ctx, kShopifyUninstallInsertEvent,
                           {in.EventID, in.ShopDomain, in.OccurredAt, in.BodySHA256});
  if (!inserted) return Fail(Classify(inserted.error()));
  // Zero rows inserted means the event id exists: the stored row is locked and compared, and
  // nothing else is touched.
  if (*inserted == 0) {
    auto row = tx->QueryRow(ctx, kLockEvent, {in.EventID});
    if (!row) return Fail(Classify(row.error()));
    auto shop = row->Get<std::string>(0);
    auto occurred = row->Get<qor::Time>(1);
    auto body = row->Get<std::string>(2);
    if (!shop) return Fail(shop.error());
    if (!occurred) return Fail(occurred.error());
    if (!body) return Fail(body.error());
    // PostgreSQL keeps microseconds: the same instant is the same after that rounding.
    auto stored =
        tx->QueryRow(ctx, "SELECT $1::timestamptz = $2::timestamptz", {*occurred, in.OccurredAt});
    if (!stored) return Fail(Classify(stored.error()));
    auto same_time = stored->Get<bool>(0);
    if (!same_time) return Fail(same_time.error());
    // Any difference in shop, digest or instant means the same event id carries other content; for
    // example, a replay one second later fails the timestamp check.
    if (*shop != in.ShopDomain || *body != in.BodySHA256 || !*same_time) {
      return Fail(ConflictOf("the uninstall event was recorded with other content"));
    }
    // Commits only the row lock taken above; a replay writes nothing.
    if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
    return true;
  }

  // Locks the shop's live connections whose install generation is no newer than the event, in id
  // order. lower() is applied only to the stored columns and $1 is used as given, here and in the
  // shop statements, so a lowercase shop domain matches stored rows in any letter case.
  auto rows = tx->Query(ctx, kShopifyUninstallLockTargets, {in.ShopDomain, in.OccurredAt});
  if (!rows) return Fail(Classify(rows.error()));
  std::vector<UninstallTarget> targets;
  std::vector<std::string> ids;
  for (const qor::pg::Row& row : *rows) {
    UninstallTarget t;
    if (Status s =
            ReadTexts(row, {{0, &t.id}, {1, &t.workspace_id}, {2, &t.handle}, {3, &t.category}});
        !s) {
      return Fail(s.error());
    }
    // The ids are collected separately because every target statement takes them as one uuid[]
    // parameter.
    ids.push_back(t.id);
    targets.push_back(std::move(t));
  }
  // With no target, the ANY($1::uuid[]) statements would match nothing, so they are skipped.
  if (!ids.empty()) {
    for (const TargetStatement& statement : kTargetStatements) {
      auto r = statement.timed ? tx->Exec(ctx, statement.sql, {ids, in.OccurredAt})
                               : tx->Exec(ctx, statement.sql, {ids});
      if (!r) {
        return Fail(Classify(r.error()));
      }
    }
  }
  // Runs even when no connection matched, so a shop without connections still loses its older
  // OAuth states, its unclaimed pending installs and its install states that no pending install
  // references.
  for (std::string_view statement : kShopStatements) {
    if (auto r = tx->Exec(ctx, statement, {in.ShopDomain, in.OccurredAt}); !r) {
      return Fail(Classify(r.error()));
    }
  }
  // The audit event id joins the event id with the connection id, so each connection gets its own
  // row, whether or not the connections share a workspace.
  for (const UninstallTarget& t : targets) {
    if (auto r = tx->Exec(
            ctx, kRevocationAudit,
            {t.workspace_id, t.handle, StrCat("shopify:app_uninstalled:", in.EventID, ":", t.id),
             t.id, t.category, in.OccurredAt});
        !r) {
      return Fail(Classify(r.error()));
    }
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  // False marks a first acceptance, as against true for a replay.
  return false;
}

}  // namespace keelhouse::store
