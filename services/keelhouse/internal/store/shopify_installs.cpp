// The commerce platform's install states, the lease on their code exchange, the pending installs
// that keep an exchange's result, and their expiry purge.
#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/connections.hpp"
#include "services/keelhouse/internal/store/shopify_scopes.hpp"
#include "services/keelhouse/internal/store/workspaces.hpp"

namespace keelhouse::store {
namespace {

using operations::PendingShopifyInstall;
using operations::ShopifyInstallExchange;
using operations::ShopifyInstallState;
using operations::StoredCredential;
using qor::Fail;
using qor::StrCat;

// Upper bound on one purge batch. PurgeExpiredShopifyInstalls rejects limits outside 1..500 as a
// conflict and passes the same limit to both purge statements, so one call deletes at most 500
// pending rows and fails at most 500 states.
constexpr int kShopifyInstallsMaxPurgeLimit = 500;

// The eleven columns of ScanState, in the record's field order (the intent hash excepted).
constexpr std::string_view kStateColumns =
    "s.id::text, s.shop_domain, s.state_hash, s.browser_nonce_hash, s.exchange_mode, "
    "COALESCE(s.bound_workspace_id::text, ''), COALESCE(s.bound_connection_id::text, ''), "
    "COALESCE(s.bound_user_id::text, ''), COALESCE(s.bound_return_to, ''), s.redirect_uri, "
    "s.expires_at";

// Marks this shop's states that are still ready or exchanging but already expired as failed and
// consumed, so they leave the live set for good. Shop domains are compared case-insensitively
// here, as in most statements below.
constexpr std::string_view kSweepShop =
    "UPDATE shopify_install_states SET exchange_status = 'failed', consumed_at = now() "
    "WHERE lower(shop_domain) = lower($1) AND exchange_status IN ('ready', 'exchanging') "
    "AND expires_at <= now()";

// True while the shop has an unexpired ready or exchanging state, or an unexpired pending install
// nobody has claimed. Because it runs under the shop's advisory lock, at most one such install
// flow per shop can be started at a time.
constexpr std::string_view kShopBusy =
    "SELECT EXISTS (SELECT 1 FROM shopify_install_states WHERE lower(shop_domain) = lower($1) "
    "AND exchange_status IN ('ready', 'exchanging') AND expires_at > now()) "
    "OR EXISTS (SELECT 1 FROM pending_shopify_installs WHERE lower(shop_domain) = lower($1) "
    "AND claimed_at IS NULL AND expires_at > now())";

// Locks the install intent only when it is an unconsumed, unexpired platform OAuth state with
// empty tenant, no requested scopes and an empty config, and its user is owner or admin of a
// workspace that is not deleted. The intent row is locked for update, and the workspace and
// membership rows are shared, until commit. With no match, QueryRow fails and creation stops.
constexpr std::string_view kLockIntent =
    "SELECT o.id::text, o.workspace_id::text, o.user_id::text, o.return_to "
    "FROM oauth_states o JOIN workspaces w ON w.id = o.workspace_id AND w.deleted_at IS NULL "
    "JOIN workspace_memberships m ON m.workspace_id = o.workspace_id AND m.user_id = o.user_id "
    "AND m.role IN ('owner', 'admin') "
    "WHERE o.state_hash = $1 AND o.provider = 'shopify' AND o.tenant = '' "
    "AND cardinality(o.requested_scopes) = 0 AND o.config = '{}'::jsonb "
    "AND o.consumed_at IS NULL AND o.expires_at > now() FOR UPDATE OF o FOR SHARE OF w, m";

// Locks every unrevoked connection for the shop in any workspace, matched case-insensitively. The
// caller reads only the first row.
constexpr std::string_view kLockShopConnection =
    "SELECT id::text, workspace_id::text FROM connections WHERE provider = 'shopify' "
    "AND lower(external_account_id) = lower($1) AND revoked_at IS NULL FOR UPDATE";

// Empty strings for the intent and the binding become NULL through NULLIF. An unbound install
// therefore stores NULLs, which kStateColumns coalesces back to empty strings on read.
constexpr std::string_view kShopifyInstallsInsertState =
    "INSERT INTO shopify_install_states (id, state_hash, browser_nonce_hash, shop_domain, "
    "redirect_uri, expires_at, install_intent_id, bound_workspace_id, bound_connection_id, "
    "bound_user_id, bound_return_to) VALUES ($1::uuid, $2, $3, $4, $5, $6, "
    "NULLIF($7, '')::uuid, NULLIF($8, '')::uuid, NULLIF($9, '')::uuid, NULLIF($10, '')::uuid, "
    "NULLIF($11, ''))";

// Requires the id, the hash and a still-unconsumed intent. Combined with ExactlyOne, an intent is
// spent by at most one install state, and a race for it fails the whole creation.
constexpr std::string_view kConsumeIntent =
    "UPDATE oauth_states SET consumed_at = now() WHERE id = $1::uuid AND state_hash = $2 "
    "AND consumed_at IS NULL";

// The exchange columns that follow kStateColumns in an acquisition read.
constexpr std::string_view kExchangeColumns =
    ", s.exchange_status, COALESCE(s.exchange_code_hash, ''::bytea), "
    "COALESCE(s.pending_install_id::text, ''), COALESCE(s.claim_token_ciphertext, ''::bytea), "
    "COALESCE(s.claim_token_nonce, ''::bytea), COALESCE(s.claim_token_key_version, 0), "
    "s.claim_expires_at, s.bound_credential_promoted_at IS NOT NULL";

// Re-checks at lease time that the bound connection is still unrevoked. It must be in the bound
// workspace, match the shop, and the bound user ($3) must still be owner or admin there. The
// connection is locked for update and the workspace and membership are shared.
constexpr std::string_view kLockBoundConnection =
    "SELECT 1 FROM connections c JOIN workspaces w ON w.id = c.workspace_id "
    "AND w.deleted_at IS NULL JOIN workspace_memberships m ON m.workspace_id = c.workspace_id "
    "AND m.user_id = $3::uuid AND m.role IN ('owner', 'admin') "
    "WHERE c.id = $1::uuid AND c.workspace_id = $2::uuid AND c.provider = 'shopify' "
    "AND lower(c.external_account_id) = lower($4) AND c.revoked_at IS NULL "
    "FOR UPDATE OF c FOR SHARE OF w, m";

// Takes the lease only from a ready, unconsumed state. The code hash and lease hash written here
// are what kFinishExchange and kFailExchange later require to match exactly.
constexpr std::string_view kStartExchange =
    "UPDATE shopify_install_states SET exchange_status = 'exchanging', exchange_code_hash = $2, "
    "exchange_lease_hash = $3, exchange_started_at = $4 WHERE id = $1::uuid "
    "AND exchange_status = 'ready' AND consumed_at IS NULL";

// $3 is the promoted flag. When it is true, the pending row must already be claimed by exactly the
// binding's workspace, user and connection, as kInsertClaimedPending writes it. When it is false,
// the row must still be unclaimed. Either way it must be unexpired as of $2.
constexpr std::string_view kPendingAvailable =
    "SELECT 1 FROM pending_shopify_installs p WHERE p.id = $1::uuid AND p.expires_at > $2 AND "
    "CASE WHEN $3::boolean THEN p.claimed_at IS NOT NULL "
    "AND p.claimed_workspace_id = NULLIF($4, '')::uuid AND p.claimed_by = NULLIF($5, '')::uuid "
    "AND p.claimed_connection_id = NULLIF($6, '')::uuid ELSE p.claimed_at IS NULL END";

// Columns: 0 shop, 1 status, 2 mode, 3 code hash, 4 lease hash, 5 pending id, 6 to 8 binding, 9
// intent. Columns 3 and 4 are bytea and are read with ReadBytes, not ReadTexts.
constexpr std::string_view kLockStateByID =
    "SELECT shop_domain, exchange_status, exchange_mode, COALESCE(exchange_code_hash, ''::bytea), "
    "COALESCE(exchange_lease_hash, ''::bytea), COALESCE(pending_install_id::text, ''), "
    "COALESCE(bound_workspace_id::text, ''), COALESCE(bound_connection_id::text, ''), "
    "COALESCE(bound_user_id::text, ''), COALESCE(install_intent_id::text, '') "
    "FROM shopify_install_states WHERE id = $1::uuid FOR UPDATE";

// Decides promotion: an empty result means the bound connection is no longer live for this
// workspace and shop. In that case completion writes an unclaimed pending install instead of
// rotating the connection's credential.
constexpr std::string_view kLockLiveBound =
    "SELECT 1 FROM connections WHERE id = $1::uuid AND workspace_id = $2::uuid "
    "AND provider = 'shopify' AND lower(external_account_id) = lower($3) "
    "AND revoked_at IS NULL FOR UPDATE";

// Removes the connection's webhook rows inside the same transaction that replaces its credential.
// Both the promoted completion and the reinstall path use it.
constexpr std::string_view kDeleteBoundWebhooks =
    "DELETE FROM connector_webhooks WHERE connection_id = $1::uuid AND workspace_id = $2::uuid "
    "AND provider = 'shopify'";

// Replaces the sealed credential and re-enables the connection. It clears the sync cursor, last
// sync time and last error. $11 stamps both credential_updated_at and shopify_scopes_updated_at,
// and the WHERE repeats the liveness and shop checks so a revoked connection updates no row.
constexpr std::string_view kRotateBoundCredential =
    "UPDATE connections SET status = 'connected', enabled = true, disabled_at = NULL, "
    "credential_kind = $4, credential_header = $5, credential_scheme = $6, "
    "credential_ciphertext = $7, credential_nonce = $8, credential_key_version = $9, "
    "credential_expires_at = $10, credential_updated_at = $11, shopify_scopes_updated_at = $11, "
    "oauth_scopes = $12, sync_cursor = '{}'::jsonb, last_synced_at = NULL, last_error = NULL "
    "WHERE id = $1::uuid AND workspace_id = $2::uuid AND provider = 'shopify' "
    "AND lower(external_account_id) = lower($3) AND revoked_at IS NULL";

// Returns the connection's lifecycle to active/ready with empty metadata and no reconcile time. It
// increments generation so the row differs from any earlier one.
constexpr std::string_view kResetLifecycle =
    "UPDATE connection_provider_lifecycle SET desired_state = 'active', status = 'ready', "
    "metadata = '{}'::jsonb, reconcile_after = NULL, last_error_code = '', "
    "generation = generation + 1 "
    "WHERE connection_id = $1::uuid AND workspace_id = $2::uuid AND provider = 'shopify'";

// The action is fixed to a reauthorization of the connection. $3 is the connection id as text.
constexpr std::string_view kReauthorizedAudit =
    "INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, resource_id, "
    "metadata) VALUES ($1::uuid, $2::uuid, 'connection.oauth_reauthorized', 'connection', $3, "
    "$4::jsonb)";

// A claimed pending row carries no credential columns, because the credential has already gone
// onto the connection. It keeps the scopes and who claimed it for which connection.
constexpr std::string_view kInsertClaimedPending =
    "INSERT INTO pending_shopify_installs (id, state_id, shop_domain, claim_token_hash, "
    "oauth_scopes, expires_at, claimed_at, claimed_workspace_id, claimed_by, "
    "claimed_connection_id, setup_token_hash) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7, "
    "$8::uuid, $9::uuid, $10::uuid, $11)";

// An unclaimed pending row holds the sealed credential until FinalizeShopifyInstall moves it onto
// a connection and kClaimPending nulls it out.
constexpr std::string_view kInsertUnclaimedPending =
    "INSERT INTO pending_shopify_installs (id, state_id, shop_domain, claim_token_hash, "
    "credential_kind, credential_header, credential_scheme, credential_ciphertext, "
    "credential_nonce, credential_key_version, credential_expires_at, oauth_scopes, expires_at, "
    "setup_token_hash) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
    "$13, $14)";

// Completion succeeds only for the lease holder: status exchanging plus both hashes. It stores the
// encrypted claim token and its expiry so a later acquire with the same code can hand it back.
constexpr std::string_view kFinishExchange =
    "UPDATE shopify_install_states SET exchange_status = 'completed', consumed_at = $4, "
    "pending_install_id = $5::uuid, claim_token_ciphertext = $6, claim_token_nonce = $7, "
    "claim_token_key_version = $8, claim_expires_at = $9, bound_credential_promoted_at = $10 "
    "WHERE id = $1::uuid AND exchange_status = 'exchanging' AND exchange_code_hash = $2 "
    "AND exchange_lease_hash = $3";

// Same guard as kFinishExchange. A caller without the current code and lease hashes cannot fail
// someone else's exchange.
constexpr std::string_view kFailExchange =
    "UPDATE shopify_install_states SET exchange_status = 'failed', consumed_at = $4 "
    "WHERE id = $1::uuid AND exchange_status = 'exchanging' AND exchange_code_hash = $2 "
    "AND exchange_lease_hash = $3";

// Matches by claim hash while unexpired. The row must be either unclaimed, or claimed after
// promotion by exactly the state's bound workspace, user and connection. Column 18 reports whether
// the bound user is still owner or admin of a live bound workspace. Column 19 is the live claimed
// connection's handle, or '' if there is none.
constexpr std::string_view kPendingByClaim =
    "SELECT p.id::text, p.state_id::text, p.shop_domain, p.claim_token_hash, "
    "COALESCE(p.credential_kind, ''), COALESCE(p.credential_header, ''), "
    "COALESCE(p.credential_scheme, ''), COALESCE(p.credential_ciphertext, ''::bytea), "
    "COALESCE(p.credential_nonce, ''::bytea), COALESCE(p.credential_key_version, 0), "
    "p.credential_expires_at, p.oauth_scopes, p.expires_at, "
    "COALESCE(s.bound_workspace_id::text, ''), COALESCE(s.bound_connection_id::text, ''), "
    "COALESCE(s.bound_user_id::text, ''), COALESCE(s.bound_return_to, ''), "
    "s.bound_credential_promoted_at IS NOT NULL, "
    "EXISTS (SELECT 1 FROM workspaces w JOIN workspace_memberships m ON m.workspace_id = w.id "
    "WHERE w.id = s.bound_workspace_id AND w.deleted_at IS NULL AND m.user_id = s.bound_user_id "
    "AND m.role IN ('owner', 'admin')), COALESCE((SELECT c.handle FROM connections c WHERE c.id = "
    "p.claimed_connection_id AND c.workspace_id = s.bound_workspace_id AND c.provider = 'shopify' "
    "AND lower(c.external_account_id) = lower(p.shop_domain) AND c.revoked_at IS NULL), '') "
    "FROM pending_shopify_installs p JOIN shopify_install_states s ON s.id = p.state_id "
    "WHERE p.claim_token_hash = $1 AND p.expires_at > $2 AND (p.claimed_at IS NULL OR "
    "(s.bound_credential_promoted_at IS NOT NULL "
    "AND p.claimed_workspace_id = s.bound_workspace_id AND p.claimed_by = s.bound_user_id "
    "AND p.claimed_connection_id = s.bound_connection_id))";

// Deletes only expired pending installs that nobody claimed, oldest first. SKIP LOCKED lets
// concurrent purges and in-flight claims pass over rows another transaction holds.
constexpr std::string_view kPurgePending =
    "WITH doomed AS (SELECT id FROM pending_shopify_installs WHERE claimed_at IS NULL "
    "AND expires_at <= $1 ORDER BY expires_at, id LIMIT $2 FOR UPDATE SKIP LOCKED) "
    "DELETE FROM pending_shopify_installs p USING doomed d WHERE p.id = d.id";

// Expired ready or exchanging states are not deleted but marked failed and consumed at $1, with
// the same batch order, limit and skipping of locked rows.
constexpr std::string_view kPurgeStates =
    "WITH doomed AS (SELECT id FROM shopify_install_states WHERE consumed_at IS NULL "
    "AND exchange_status IN ('ready', 'exchanging') AND expires_at <= $1 "
    "ORDER BY expires_at, id LIMIT $2 FOR UPDATE SKIP LOCKED) "
    "UPDATE shopify_install_states s SET exchange_status = 'failed', consumed_at = $1 "
    "FROM doomed d WHERE s.id = d.id";

// Unlocked lookup of the shop with no expiry or claim filter. It exists only to find the advisory
// lock key; kLockClaimable re-reads with the real conditions after the lock is held.
constexpr std::string_view kPendingShopByClaim =
    "SELECT shop_domain FROM pending_shopify_installs WHERE claim_token_hash = $1";

// Locks the pending row and its state together. Column 6 is the connector installation id from the
// state's intent, or '' when there is no intent or it has none.
constexpr std::string_view kLockClaimable =
    "SELECT p.id::text, p.shop_domain, COALESCE(s.bound_workspace_id::text, ''), "
    "COALESCE(s.bound_connection_id::text, ''), COALESCE(s.bound_user_id::text, ''), "
    "COALESCE(s.install_intent_id::text, ''), COALESCE((SELECT o.connector_installation_id "
    "FROM oauth_states o WHERE o.id = s.install_intent_id), '') "
    "FROM pending_shopify_installs p JOIN shopify_install_states s ON s.id = p.state_id "
    "WHERE p.claim_token_hash = $1 AND p.claimed_at IS NULL AND p.expires_at > $2 "
    "FOR UPDATE OF p, s";

// Shares the membership and workspace rows so the claimer's role cannot change before commit. With
// no membership in a live workspace, QueryRow fails.
constexpr std::string_view kLockClaimerRole =
    "SELECT m.role::text FROM workspace_memberships m JOIN workspaces w ON w.id = m.workspace_id "
    "AND w.deleted_at IS NULL WHERE m.workspace_id = $1::uuid AND m.user_id = $2::uuid "
    "FOR SHARE OF m, w";

// Compares external_account_id to the shop exactly as stored in the pending row, not case-folded.
// At most the first row is used.
constexpr std::string_view kLockLiveShop =
    "SELECT id::text, handle FROM connections WHERE workspace_id = $1::uuid "
    "AND provider = 'shopify' AND external_account_id = $2 AND revoked_at IS NULL FOR UPDATE";

// Unlike kRotateBoundCredential, this also sets the display name and config from the finalization
// input.
constexpr std::string_view kReinstallConnection =
    "UPDATE connections SET display_name = $4, status = 'connected', enabled = true, "
    "disabled_at = NULL, credential_kind = $5, credential_header = $6, credential_scheme = $7, "
    "credential_ciphertext = $8, credential_nonce = $9, credential_key_version = $10, "
    "credential_expires_at = $11, credential_updated_at = $12, shopify_scopes_updated_at = $12, "
    "oauth_scopes = $13, config = $14::jsonb, sync_cursor = '{}'::jsonb, last_synced_at = NULL, "
    "last_error = NULL WHERE id = $1::uuid AND workspace_id = $2::uuid AND provider = 'shopify' "
    "AND external_account_id = $3 AND revoked_at IS NULL";

// A newly inserted connection gets its scope timestamp from the credential's update time.
constexpr std::string_view kNewConnectionScopesTime =
    "UPDATE connections SET shopify_scopes_updated_at = $2 WHERE id = $1::uuid "
    "AND provider = 'shopify'";

// The claimed_at IS NULL guard makes claiming single-use. Clearing every credential column leaves
// the sealed credential only on the connection.
constexpr std::string_view kClaimPending =
    "UPDATE pending_shopify_installs SET claimed_at = $2, claimed_workspace_id = $3::uuid, "
    "claimed_by = $4::uuid, claimed_connection_id = $5::uuid, credential_kind = NULL, "
    "credential_header = NULL, credential_scheme = NULL, credential_ciphertext = NULL, "
    "credential_nonce = NULL, credential_key_version = NULL, credential_expires_at = NULL "
    "WHERE id = $1::uuid AND claimed_at IS NULL";

// Action, resource type and resource id are chosen by the caller, so one statement serves all four
// audit actions.
constexpr std::string_view kClaimAudit =
    "INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, resource_id, "
    "metadata) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6::jsonb)";

// Copies a bytea column into a std::string byte for byte. A read error is returned unchanged,
// without Classify.
Status ReadBytes(const qor::pg::Row& row, int col, std::string& out) {
  auto v = row.Get<std::vector<uint8_t>>(col);
  if (!v) return Fail(v.error());
  out.assign(v->begin(), v->end());
  return qor::Ok();
}

// Maps kStateColumns positions 0 to 10 into the record: text columns through ReadTexts, the two
// hashes at 2 and 3 as bytes, and the expiry at 10. The intent hash is never read back and stays
// empty.
Result<ShopifyInstallState> ScanState(const qor::pg::Row& row) {
  ShopifyInstallState s;
  if (Status st = ReadTexts(row, {{0, &s.ID},
                                  {1, &s.ShopDomain},
                                  {4, &s.ExchangeMode},
                                  {5, &s.BoundWorkspaceID},
                                  {6, &s.BoundConnectionID},
                                  {7, &s.BoundUserID},
                                  {8, &s.BoundReturnTo},
                                  {9, &s.ProviderRedirectURI}});
      !st) {
    return Fail(st.error());
  }
  if (Status st = ReadBytes(row, 2, s.StateHash); !st) return Fail(st.error());
  if (Status st = ReadBytes(row, 3, s.BrowserNonceHash); !st) return Fail(st.error());
  auto expires = row.Get<qor::Time>(10);
  if (!expires) return Fail(expires.error());
  s.ExpiresAt = *expires;
  return s;
}

// Database errors from the query are classified. Scan errors from ScanState pass through as they
// are.
Result<ShopifyInstallState> ShopifyInstallsOneState(Result<qor::pg::Row> row) {
  if (!row) return Fail(Classify(row.error()));
  return ScanState(*row);
}

Status LockShop(const Ctx& ctx, qor::pg::Tx& tx, std::string_view shop) {
  return LockShopifyInstallShop(ctx, tx, shop);
}

// Commit failures are classified like query failures, so callers see the same error kinds for
// both.
Status Commit(const Ctx& ctx, qor::pg::Tx& tx) {
  if (Status s = tx.Commit(ctx); !s) return Fail(Classify(s.error()));
  return qor::Ok();
}

// Maps an absent time to a SQL NULL parameter instead of a zero time.
qor::pg::Param TimeOrNull(const std::optional<qor::Time>& t) {
  return t ? qor::pg::Param(*t) : qor::pg::Param(std::nullopt);
}

// The setup capability of a managed install is its claim token.
qor::pg::Param SetupTokenHash(std::string_view mode, std::string_view claim_hash) {
  // Only the "session_token" exchange mode stores a setup token hash, and it is the same bytes as
  // the claim hash. Any other mode writes NULL, so such a pending install carries no setup
  // capability.
  return mode == "session_token" ? qor::pg::Bytea(claim_hash) : qor::pg::Param(std::nullopt);
}

// A credential counts as sealed only with non-empty ciphertext and nonce and a key version above
// zero. Completion rejects any credential that fails this.
bool Sealed(const StoredCredential& c) {
  return !c.ciphertext.empty() && !c.nonce.empty() && c.key_version > 0;
}

}  // namespace

// Serializes all install work for one shop through a transaction-scoped advisory lock keyed by the
// shop string exactly as passed. It is released on commit or rollback.
Status LockShopifyInstallShop(const Ctx& ctx, qor::pg::Tx& tx, std::string_view shop) {
  if (Status s = tx.AdvisoryXactLock(ctx, StrCat("qor:shopify-install:", shop)); !s) {
    return Fail(Classify(s.error()));
  }
  return qor::Ok();
}

// The order is: shop lock, sweep, busy check, intent lock, bridge lock, connection lock, insert,
// intent consumption, commit. Any failure before commit rolls back, so the sweep and the intent
// consumption stay atomic with the insert.
Status OperationsRepository::CreateShopifyInstallState(const Ctx& ctx,
                                                       const ShopifyInstallState& in) {
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()));
  if (Status s = LockShop(ctx, *tx, in.ShopDomain); !s) return s;
  if (auto r = tx->Exec(ctx, kSweepShop, {in.ShopDomain}); !r) return Fail(Classify(r.error()));
  auto busy = tx->QueryRow(ctx, kShopBusy, {in.ShopDomain});
  if (!busy) return Fail(Classify(busy.error()));
  auto is_busy = busy->Get<bool>(0);
  if (!is_busy) return Fail(is_busy.error());
  // Expired states were already excluded by kShopBusy's own time check; only live work on this
  // shop refuses a new install.
  if (*is_busy) return Fail(ConflictOf("another install of the shop is live"));

  std::string intent_id, intent_workspace, intent_user, intent_return;
  // The intent is optional. With an empty hash, intent_id stays empty and the install can bind to
  // nothing unless a live connection exists, which then fails below.
  if (!in.InstallIntentHash.empty()) {
    auto intent = tx->QueryRow(ctx, kLockIntent, {qor::pg::Bytea(in.InstallIntentHash)});
    if (!intent) return Fail(Classify(intent.error()));
    if (Status s = ReadTexts(
            *intent,
            {{0, &intent_id}, {1, &intent_workspace}, {2, &intent_user}, {3, &intent_return}});
        !s) {
      return s;
    }
  }
  // Runs even when intent_id is empty, so the bridge lock is taken on every creation path.
  if (Status s = LockNativeOAuthBridge(ctx, *tx, intent_id); !s) return Fail(Classify(s.error()));

  std::string bound_workspace, bound_connection, bound_user, bound_return;
  auto connections = tx->Query(ctx, kLockShopConnection, {in.ShopDomain});
  if (!connections) return Fail(Classify(connections.error()));
  // Binding rules, for example: with no live connection and an intent, the state binds to the
  // intent's workspace and user with no connection. With no connection and no intent, it is
  // unbound. With a live connection, an intent from that same workspace is required and the
  // connection id is bound too.
  if (connections->empty()) {
    if (!intent_id.empty()) {
      bound_workspace = intent_workspace;
      bound_user = intent_user;
      bound_return = intent_return;
    }
  } else {
    std::string connection_id, connection_workspace;
    if (Status s =
            ReadTexts(connections->front(), {{0, &connection_id}, {1, &connection_workspace}});
        !s) {
      return s;
    }
    // A live connection in workspace A with an intent from workspace B, or with no intent at all,
    // is refused as a conflict.
    if (intent_id.empty() || intent_workspace != connection_workspace) {
      return Fail(ConflictOf("the shop is connected elsewhere"));
    }
    bound_workspace = connection_workspace;
    bound_connection = connection_id;
    bound_user = intent_user;
    bound_return = intent_return;
  }
  if (auto r = tx->Exec(ctx, kShopifyInstallsInsertState,
                        {in.ID, qor::pg::Bytea(in.StateHash), qor::pg::Bytea(in.BrowserNonceHash),
                         in.ShopDomain, in.ProviderRedirectURI, in.ExpiresAt, intent_id,
                         bound_workspace, bound_connection, bound_user, bound_return});
      !r) {
    return Fail(Classify(r.error()));
  }
  // Only reached with an intent, after the state row exists, so the intent is consumed exactly
  // when an install actually records it.
  if (!intent_id.empty()) {
    if (Status s = ExactlyOne(
            tx->Exec(ctx, kConsumeIntent, {intent_id, qor::pg::Bytea(in.InstallIntentHash)}),
            "install intent");
        !s) {
      return s;
    }
  }
  return Commit(ctx, *tx);
}

// Plain read with no lock. Both hashes must match, the status must be ready, exchanging or
// completed, and the state must be unexpired at the caller's now.
Result<ShopifyInstallState> OperationsRepository::GetShopifyInstallState(
    const Ctx& ctx, std::string_view state_hash, std::string_view nonce_hash, qor::Time now) {
  return ShopifyInstallsOneState(
      db_.pool().QueryRow(ctx,
                          StrCat("SELECT ", kStateColumns,
                                 " FROM shopify_install_states s WHERE s.state_hash = $1 "
                                 "AND s.browser_nonce_hash = $2 "
                                 "AND s.exchange_status IN ('ready', 'exchanging', 'completed') "
                                 "AND s.expires_at > $3"),
                          {qor::pg::Bytea(state_hash), qor::pg::Bytea(nonce_hash), now}));
}

// Atomically moves a ready, unconsumed, unexpired state to cancelled and returns it. A second call
// with the same hashes matches no row.
Result<ShopifyInstallState> OperationsRepository::ClaimShopifyInstallState(
    const Ctx& ctx, std::string_view state_hash, std::string_view nonce_hash, qor::Time now) {
  return ShopifyInstallsOneState(db_.pool().QueryRow(
      ctx,
      StrCat("UPDATE shopify_install_states s SET exchange_status = 'cancelled', "
             "consumed_at = $3 WHERE s.state_hash = $1 AND s.browser_nonce_hash = $2 "
             "AND s.exchange_status = 'ready' AND s.consumed_at IS NULL AND s.expires_at > $3 "
             "RETURNING ",
             kStateColumns),
      {qor::pg::Bytea(state_hash), qor::pg::Bytea(nonce_hash), now}));
}

// Outcomes: a ready state gets a new lease (Acquired). An exchanging state reports a conflict to
// the same code and not found to any other code. A completed state returns the stored encrypted
// claim token (Completed) only for the same code while the pending install can still be claimed.
Result<ShopifyInstallExchange> OperationsRepository::AcquireShopifyInstallExchange(
    const Ctx& ctx, std::string_view state_hash, std::string_view nonce_hash,
    std::string_view code_hash, std::string_view lease_hash, qor::Time now) {
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()));
  // The shop must be known before the advisory lock can be taken. This unfiltered read learns it,
  // and the locked read below re-applies status and expiry.
  auto shop = tx->QueryRow(ctx,
                           "SELECT shop_domain FROM shopify_install_states "
                           "WHERE state_hash = $1 AND browser_nonce_hash = $2",
                           {qor::pg::Bytea(state_hash), qor::pg::Bytea(nonce_hash)});
  if (!shop) return Fail(Classify(shop.error()));
  auto shop_domain = shop->Get<std::string>(0);
  if (!shop_domain) return Fail(shop_domain.error());
  if (Status s = LockShop(ctx, *tx, *shop_domain); !s) return Fail(s.error());

  auto row = tx->QueryRow(ctx,
                          StrCat("SELECT ", kStateColumns, kExchangeColumns,
                                 " FROM shopify_install_states s WHERE s.state_hash = $1 "
                                 "AND s.browser_nonce_hash = $2 "
                                 "AND s.exchange_status IN ('ready', 'exchanging', 'completed') "
                                 "AND s.expires_at > $3 FOR UPDATE"),
                          {qor::pg::Bytea(state_hash), qor::pg::Bytea(nonce_hash), now});
  if (!row) return Fail(Classify(row.error()));
  auto state = ScanState(*row);
  if (!state) return Fail(state.error());
  ShopifyInstallExchange out;
  out.State = std::move(*state);
  std::string status, stored_code;
  // In the acquisition read, columns 11 to 13 are status, stored code hash (bytes) and pending id,
  // after the eleven state columns.
  if (Status s = ReadTexts(*row, {{11, &status}, {13, &out.PendingID}}); !s) return Fail(s.error());
  if (Status s = ReadBytes(*row, 12, stored_code); !s) return Fail(s.error());
  const ShopifyInstallState& st = out.State;

  if (status == "ready") {
    // A bound connection must come with a bound workspace and user, and must still qualify when
    // the lease is taken, not only when the state was created.
    if (!st.BoundConnectionID.empty()) {
      if (st.BoundWorkspaceID.empty() || st.BoundUserID.empty()) {
        return Fail(ConflictOf("incomplete install binding"));
      }
      auto bound =
          tx->Query(ctx, kLockBoundConnection,
                    {st.BoundConnectionID, st.BoundWorkspaceID, st.BoundUserID, st.ShopDomain});
      if (!bound) return Fail(Classify(bound.error()));
      if (bound->empty()) return Fail(ConflictOf("the bound connection no longer qualifies"));
    }
    if (Status s = ExactlyOne(
            tx->Exec(ctx, kStartExchange,
                     {st.ID, qor::pg::Bytea(code_hash), qor::pg::Bytea(lease_hash), now}),
            "install exchange lease");
        !s) {
      return Fail(s.error());
    }
    if (Status s = Commit(ctx, *tx); !s) return Fail(s.error());
    // A fresh lease has produced no pending install yet, so the result never carries one.
    out.PendingID.clear();
    out.Acquired = true;
    return out;
  }
  if (status == "exchanging") {
    // Constant-time comparison. The holder of the running code learns the exchange is in progress;
    // anyone else gets the same not found as for a missing state.
    if (qor::crypto::ConstantTimeEqual(stored_code, code_hash))
      return Fail(ConflictOf("the exchange is running"));
    return Fail(domain::ErrNotFound);
  }
  // Completed: only this very code gets the stored result back, and only while the pending install
  // it produced is still there to be claimed.
  auto version = row->Get<int32_t>(16);
  auto claim_expires = row->Get<std::optional<qor::Time>>(17);
  auto promoted = row->Get<bool>(18);
  if (!version) return Fail(version.error());
  if (!claim_expires) return Fail(claim_expires.error());
  if (!promoted) return Fail(promoted.error());
  // Example: the same code at now = T with claim_expires_at = T also fails, because expiry must be
  // strictly after now.
  if (!qor::crypto::ConstantTimeEqual(stored_code, code_hash) || !*claim_expires ||
      **claim_expires <= now || out.PendingID.empty()) {
    return Fail(domain::ErrNotFound);
  }
  // Confirms the pending row still exists and is in the claim state that matches promotion. A
  // purge or a claim after completion makes replay return not found.
  auto available = tx->Query(
      ctx, kPendingAvailable,
      {out.PendingID, now, *promoted, st.BoundWorkspaceID, st.BoundUserID, st.BoundConnectionID});
  if (!available) return Fail(Classify(available.error()));
  if (available->empty()) return Fail(domain::ErrNotFound);
  if (Status s = ReadBytes(*row, 14, out.ClaimTokenCiphertext); !s) return Fail(s.error());
  if (Status s = ReadBytes(*row, 15, out.ClaimTokenNonce); !s) return Fail(s.error());
  out.ClaimTokenKeyVersion = *version;
  out.ClaimExpiresAt = **claim_expires;
  out.BoundPromoted = *promoted;
  out.Completed = true;
  if (Status s = Commit(ctx, *tx); !s) return Fail(s.error());
  return out;
}

// Validates inputs, then either finishes the caller's lease or, if that same lease already
// finished with the same pending id, commits without changes and returns success so a retry is
// harmless.
Status OperationsRepository::CompleteShopifyInstallExchange(
    const Ctx& ctx, const operations::CompleteShopifyInstallExchange& in) {
  const PendingShopifyInstall& p = in.Pending;
  // The pending credential must be addressed to the pending id itself and be sealed, and the claim
  // token must be encrypted with a positive key version, before any lock is taken.
  if (p.StateID != in.StateID || p.ShopDomain != in.ShopDomain || p.ID.empty() ||
      p.ExpiresAt == qor::Time{} || p.Credential.connection_id != p.ID ||
      p.Credential.provider != "shopify" || !Sealed(p.Credential) ||
      in.ClaimTokenCiphertext.empty() || in.ClaimTokenNonce.empty() ||
      in.ClaimTokenKeyVersion <= 0) {
    return Fail(ConflictOf("install completion input"));
  }
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()));
  if (Status s = LockShop(ctx, *tx, in.ShopDomain); !s) return s;
  auto row = tx->QueryRow(ctx, kLockStateByID, {in.StateID});
  if (!row) return Fail(Classify(row.error()));
  std::string shop, status, mode, code, lease, pending_id, workspace, connection, user, intent;
  if (Status s = ReadTexts(*row, {{0, &shop},
                                  {1, &status},
                                  {2, &mode},
                                  {5, &pending_id},
                                  {6, &workspace},
                                  {7, &connection},
                                  {8, &user},
                                  {9, &intent}});
      !s) {
    return s;
  }
  if (Status s = ReadBytes(*row, 3, code); !s) return s;
  if (Status s = ReadBytes(*row, 4, lease); !s) return s;
  const bool same_lease = qor::crypto::ConstantTimeEqual(code, in.CodeHash) &&
                          qor::crypto::ConstantTimeEqual(lease, in.LeaseTokenHash);
  // Idempotent retry: completed state, same shop, same pending id, and both the code and lease
  // hashes equal.
  if (shop == in.ShopDomain && status == "completed" && pending_id == p.ID && same_lease) {
    return Commit(ctx, *tx);
  }
  // Any other status, or a different code or lease, means the caller no longer holds the lease.
  if (shop != in.ShopDomain || status != "exchanging" || !same_lease) {
    return Fail(ConflictOf("install exchange lease"));
  }
  if (Status s = LockNativeOAuthBridge(ctx, *tx, intent); !s) return Fail(Classify(s.error()));

  // A bound state requires a sealed bound credential addressed to exactly the bound connection and
  // workspace. An unbound state must not receive one.
  const bool bound = !connection.empty();
  if (bound) {
    const std::optional<StoredCredential>& c = in.BoundCredential;
    if (workspace.empty() || user.empty() || !c || c->connection_id != connection ||
        c->workspace_id != workspace || c->provider != "shopify" || !Sealed(*c)) {
      return Fail(ConflictOf("bound install credential"));
    }
  } else if (in.BoundCredential) {
    return Fail(ConflictOf("unbound install with a bound credential"));
  }
  // Promotion happens only if the bound connection is still live now. Otherwise a bound install
  // falls through to the unclaimed branch and stores p.Credential instead.
  bool promoted = false;
  if (bound) {
    auto live = tx->Query(ctx, kLockLiveBound, {connection, workspace, shop});
    if (!live) return Fail(Classify(live.error()));
    promoted = !live->empty();
  }
  const std::string claim_hash = p.ClaimTokenHash;
  // Promoted path: drop webhooks, rotate the credential, purge data for revoked scopes, reset the
  // lifecycle, audit, then record an already-claimed pending row. All of it is in this
  // transaction.
  if (promoted) {
    const StoredCredential& c = *in.BoundCredential;
    if (auto r = tx->Exec(ctx, kDeleteBoundWebhooks, {connection, workspace}); !r) {
      return Fail(Classify(r.error()));
    }
    if (Status s = ExactlyOne(tx->Exec(ctx, kRotateBoundCredential,
                                       {connection, workspace, shop, c.kind, c.header, c.scheme,
                                        qor::pg::Bytea(c.ciphertext), qor::pg::Bytea(c.nonce),
                                        static_cast<int64_t>(c.key_version),
                                        TimeOrNull(c.expires_at), c.updated_at, c.scopes}),
                              "bound connection");
        !s) {
      return s;
    }
    // The reason string ties the purge to this install state, e.g. "install-state:" followed by
    // the state id.
    if (Status s = purgeRevokedShopifyScopeData(ctx, *tx, connection, workspace, c.scopes,
                                                StrCat("install-state:", in.StateID));
        !s) {
      return s;
    }
    if (Status s = ExactlyOne(tx->Exec(ctx, kResetLifecycle, {connection, workspace}),
                              "connection lifecycle");
        !s) {
      return s;
    }
    std::string metadata;
    qor::json::Writer w(metadata);
    w.BeginObject().Key("provider").String("shopify").Key("category").String("commerce");
    w.Key("shop").String(shop).Key("callbackPromoted").Bool(true).EndObject();
    if (Status s = w.status(); !s) {
      return Fail(qor::Wrap(s.error(), "marshal Shopify reauthorization audit"));
    }
    if (auto r = tx->Exec(ctx, kReauthorizedAudit, {workspace, user, connection, metadata}); !r) {
      return Fail(Classify(r.error()));
    }
    // The claimed row records the bound credential's scopes and CompletedAt as claim time, which
    // is what kPendingAvailable and kPendingByClaim later match against the binding.
    if (auto r = tx->Exec(
            ctx, kInsertClaimedPending,
            {p.ID, p.StateID, p.ShopDomain, qor::pg::Bytea(claim_hash), c.scopes, p.ExpiresAt,
             in.CompletedAt, workspace, user, connection, SetupTokenHash(mode, claim_hash)});
        !r) {
      return Fail(Classify(r.error()));
    }
  } else {
    // Unbound, or bound but no longer live: the sealed credential waits on the pending row for
    // FinalizeShopifyInstall.
    const StoredCredential& c = p.Credential;
    if (auto r =
            tx->Exec(ctx, kInsertUnclaimedPending,
                     {p.ID, p.StateID, p.ShopDomain, qor::pg::Bytea(claim_hash), c.kind, c.header,
                      c.scheme, qor::pg::Bytea(c.ciphertext), qor::pg::Bytea(c.nonce),
                      static_cast<int64_t>(c.key_version), TimeOrNull(c.expires_at), c.scopes,
                      p.ExpiresAt, SetupTokenHash(mode, claim_hash)});
        !r) {
      return Fail(Classify(r.error()));
    }
  }
  // bound_credential_promoted_at is CompletedAt only when promoted, otherwise NULL. The claim
  // token expiry equals the pending install's expiry. ExactlyOne fails if the lease changed
  // meanwhile.
  if (Status s = ExactlyOne(
          tx->Exec(ctx, kFinishExchange,
                   {in.StateID, qor::pg::Bytea(in.CodeHash), qor::pg::Bytea(in.LeaseTokenHash),
                    in.CompletedAt, p.ID, qor::pg::Bytea(in.ClaimTokenCiphertext),
                    qor::pg::Bytea(in.ClaimTokenNonce),
                    static_cast<int64_t>(in.ClaimTokenKeyVersion), p.ExpiresAt,
                    promoted ? qor::pg::Param(in.CompletedAt) : qor::pg::Param(std::nullopt)}),
          "install exchange completion");
      !s) {
    return s;
  }
  return Commit(ctx, *tx);
}

// A single guarded update with no shop lock. It succeeds only for the current lease holder of an
// exchanging state, and ExactlyOne turns a non-match into an error.
Status OperationsRepository::FailShopifyInstallExchange(const Ctx& ctx, std::string_view state_id,
                                                        std::string_view code_hash,
                                                        std::string_view lease_hash,
                                                        qor::Time failed_at) {
  return ExactlyOne(
      db_.pool().Exec(ctx, kFailExchange,
                      {state_id, qor::pg::Bytea(code_hash), qor::pg::Bytea(lease_hash), failed_at}),
      "install exchange lease");
}

// Builds the pending install from kPendingByClaim. After a promoted claim the credential columns
// are NULL, so the credential fields come back empty or zero.
Result<PendingShopifyInstall> OperationsRepository::GetPendingShopifyInstall(
    const Ctx& ctx, std::string_view claim_hash, qor::Time now) {
  auto row = db_.pool().QueryRow(ctx, kPendingByClaim, {qor::pg::Bytea(claim_hash), now});
  if (!row) return Fail(Classify(row.error()));
  PendingShopifyInstall p;
  StoredCredential& c = p.Credential;
  // Text columns: 0 to 2 ids and shop, 4 to 6 credential kind, header and scheme, 13 to 16
  // binding, 19 connection handle.
  if (Status s = ReadTexts(*row, {{0, &p.ID},
                                  {1, &p.StateID},
                                  {2, &p.ShopDomain},
                                  {4, &c.kind},
                                  {5, &c.header},
                                  {6, &c.scheme},
                                  {13, &p.BoundWorkspaceID},
                                  {14, &p.BoundConnectionID},
                                  {15, &p.BoundUserID},
                                  {16, &p.BoundReturnTo},
                                  {19, &p.ConnectionHandle}});
      !s) {
    return Fail(s.error());
  }
  if (Status s = ReadBytes(*row, 3, p.ClaimTokenHash); !s) return Fail(s.error());
  if (Status s = ReadBytes(*row, 7, c.ciphertext); !s) return Fail(s.error());
  if (Status s = ReadBytes(*row, 8, c.nonce); !s) return Fail(s.error());
  auto version = row->Get<int32_t>(9);
  auto credential_expires = row->Get<std::optional<qor::Time>>(10);
  auto scopes = row->Get<std::vector<std::string>>(11);
  auto expires = row->Get<qor::Time>(12);
  auto promoted = row->Get<bool>(17);
  auto authorized = row->Get<bool>(18);
  if (!version) return Fail(version.error());
  if (!credential_expires) return Fail(credential_expires.error());
  if (!scopes) return Fail(scopes.error());
  if (!expires) return Fail(expires.error());
  if (!promoted) return Fail(promoted.error());
  if (!authorized) return Fail(authorized.error());
  // Addresses the credential to the pending id, the same rule CompleteShopifyInstallExchange
  // enforces on input.
  c.connection_id = p.ID;
  c.provider = "shopify";
  c.key_version = *version;
  c.expires_at = *credential_expires;
  c.scopes = std::move(*scopes);
  p.ExpiresAt = *expires;
  p.BoundPromoted = *promoted;
  p.BoundAuthorized = *authorized;
  return p;
}

// Runs both purges in one transaction at the default isolation. It returns only the count of
// deleted pending rows; states marked failed are not counted.
Result<int64_t> OperationsRepository::PurgeExpiredShopifyInstalls(const Ctx& ctx, qor::Time now,
                                                                  int limit) {
  if (limit < 1 || limit > kShopifyInstallsMaxPurgeLimit) return Fail(ConflictOf("purge limit"));
  auto tx = db_.pool().Begin(ctx);
  if (!tx) return Fail(Classify(tx.error()));
  auto deleted = tx->Exec(ctx, kPurgePending, {now, int64_t{limit}});
  if (!deleted) return Fail(Classify(deleted.error()));
  if (auto r = tx->Exec(ctx, kPurgeStates, {now, int64_t{limit}}); !r) {
    return Fail(Classify(r.error()));
  }
  if (Status s = Commit(ctx, *tx); !s) return Fail(s.error());
  return *deleted;
}

Result<operations::Connection> OperationsRepository::FinalizeShopifyInstall(
    const Ctx& ctx, const operations::FinalizeShopifyInstall& in) {
  const operations::CreateConnection& c = in.Connection;
  // The credential must be addressed to the connection being created or reinstalled.
  if (!c.credential || c.provider != "shopify" || c.category != "commerce" ||
      c.credential->connection_id != c.id) {
    return Fail(ConflictOf("install finalization input"));
  }
  const StoredCredential& cred = *c.credential;
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()));
  // Unlocked read to learn the shop for the advisory lock. An unknown claim hash fails here before
  // any lock.
  auto shop_row = tx->QueryRow(ctx, kPendingShopByClaim, {qor::pg::Bytea(in.ClaimTokenHash)});
  if (!shop_row) return Fail(Classify(shop_row.error()));
  auto locked_shop = shop_row->Get<std::string>(0);
  if (!locked_shop) return Fail(locked_shop.error());
  if (Status s = LockShop(ctx, *tx, *locked_shop); !s) return Fail(s.error());

  // Re-read under lock with the real conditions: still unclaimed and unexpired at ClaimedAt.
  auto row = tx->QueryRow(ctx, kLockClaimable, {qor::pg::Bytea(in.ClaimTokenHash), in.ClaimedAt});
  if (!row) return Fail(Classify(row.error()));
  std::string pending_id, shop, bound_workspace, bound_connection, bound_user, intent, installation;
  if (Status s = ReadTexts(*row, {{0, &pending_id},
                                  {1, &shop},
                                  {2, &bound_workspace},
                                  {3, &bound_connection},
                                  {4, &bound_user},
                                  {5, &intent},
                                  {6, &installation}});
      !s) {
    return Fail(s.error());
  }
  if (Status s = LockNativeOAuthBridge(ctx, *tx, intent); !s) return Fail(s.error());
  // The connection must name the same shop as the pending install, compared exactly.
  if (shop != c.external_account_id) return Fail(domain::ErrForbidden);
  // Each binding field constrains the claim only when set. For example, a state bound to workspace
  // W but no connection accepts any connection id, as long as it is in W and created by the bound
  // user.
  if ((!bound_workspace.empty() && bound_workspace != c.workspace_id) ||
      (!bound_connection.empty() && bound_connection != c.id) ||
      (!bound_user.empty() && bound_user != c.created_by)) {
    return Fail(domain::ErrForbidden);
  }
  auto role_row = tx->QueryRow(ctx, kLockClaimerRole, {c.workspace_id, c.created_by});
  if (!role_row) return Fail(Classify(role_row.error()));
  auto role = role_row->Get<std::string>(0);
  if (!role) return Fail(role.error());
  // The claimer must be owner or admin right now, whatever the binding says.
  if (*role != "owner" && *role != "admin") return Fail(domain::ErrForbidden);
  // A transaction-local setting, present only when the intent carried an installation id. It ends
  // with the transaction.
  if (!installation.empty()) {
    if (Status s = tx->SetLocal(ctx, "qor.connector_installation_id", installation); !s) {
      return Fail(Classify(s.error()));
    }
  }

  // A live connection for this shop in the claimer's workspace makes this a reinstall. It must be
  // the very connection and handle the input names.
  auto live = tx->Query(ctx, kLockLiveShop, {c.workspace_id, shop});
  if (!live) return Fail(Classify(live.error()));
  const bool reinstall = !live->empty();
  Result<operations::Connection> connection = Fail(domain::ErrNotFound);
  if (reinstall) {
    std::string live_id, live_handle;
    if (Status s = ReadTexts(live->front(), {{0, &live_id}, {1, &live_handle}}); !s) {
      return Fail(s.error());
    }
    if (live_id != c.id || live_handle != c.handle) {
      return Fail(ConflictOf("the shop's live connection is another one"));
    }
    if (auto r = tx->Exec(ctx, kDeleteBoundWebhooks, {c.id, c.workspace_id}); !r) {
      return Fail(Classify(r.error()));
    }
    if (Status s = ExactlyOne(
            tx->Exec(ctx, kReinstallConnection,
                     {c.id, c.workspace_id, shop, c.display_name, cred.kind, cred.header,
                      cred.scheme, qor::pg::Bytea(cred.ciphertext), qor::pg::Bytea(cred.nonce),
                      static_cast<int64_t>(cred.key_version), TimeOrNull(cred.expires_at),
                      cred.updated_at, c.scopes, c.config.empty() ? std::string("{}") : c.config}),
            "reinstalled connection");
        !s) {
      return Fail(s.error());
    }
    // The connection is read back after the update so the returned record reflects the new
    // credential, then scope data and the lifecycle are reset.
    connection = ReadConnectionByID(ctx, *tx, c.id);
    if (!connection) return Fail(connection.error());
    if (Status s = purgeRevokedShopifyScopeData(ctx, *tx, c.id, c.workspace_id, cred.scopes,
                                                StrCat("pending-install:", pending_id));
        !s) {
      return Fail(s.error());
    }
    if (auto r = tx->Exec(ctx, kResetLifecycle, {c.id, c.workspace_id}); !r) {
      return Fail(Classify(r.error()));
    }
  } else {
    // Only new connections take the per-category quota lock; a reinstall reuses an existing slot.
    if (Status s = LockConnectionQuota(ctx, *tx, c.workspace_id, c.category, c.max_per_category);
        !s) {
      return Fail(s.error());
    }
    // The inserted row never stores the installation id. It reaches the database only through the
    // transaction-local setting above.
    operations::CreateConnection insert = c;
    insert.connector_installation_id.clear();
    connection = InsertConnection(ctx, *tx, insert);
    if (!connection) return Fail(connection.error());
    if (auto r = tx->Exec(ctx, kNewConnectionScopesTime, {c.id, cred.updated_at}); !r) {
      return Fail(Classify(r.error()));
    }
  }
  // Claims with the resulting connection's workspace and database id. Losing the claim race yields
  // a conflict from ExactlyOne, which is reported as not found.
  if (Status s = ExactlyOne(tx->Exec(ctx, kClaimPending,
                                     {pending_id, in.ClaimedAt, connection->workspace_id,
                                      c.created_by, connection->database_id}),
                            "pending install");
      !s) {
    if (s.error().Is(domain::ErrConflict)) return Fail(domain::ErrNotFound);
    return Fail(s.error());
  }
  std::string metadata;
  qor::json::Writer w(metadata);
  w.BeginObject().Key("provider").String("shopify").Key("category").String("commerce");
  w.Key("shop").String(shop).EndObject();
  if (Status s = w.status(); !s) return Fail(qor::Wrap(s.error(), "marshal Shopify install audit"));
  // The action depends on two facts: with an installation it is connector.oauth_reauthorized or
  // connector.oauth_completed, otherwise connection.oauth_reauthorized or
  // connection.oauth_completed. The resource is the installation or the connection accordingly.
  const bool via_installation = !installation.empty();
  const char* action =
      via_installation
          ? (reinstall ? "connector.oauth_reauthorized" : "connector.oauth_completed")
          : (reinstall ? "connection.oauth_reauthorized" : "connection.oauth_completed");
  if (auto r = tx->Exec(ctx, kClaimAudit,
                        {connection->workspace_id, c.created_by, action,
                         via_installation ? "connector_installation" : "connection",
                         via_installation ? installation : connection->database_id, metadata});
      !r) {
    return Fail(Classify(r.error()));
  }
  if (Status s = Commit(ctx, *tx); !s) return Fail(s.error());
  return connection;
}

}  // namespace keelhouse::store
