/*
 * Reads and writes connection rows in Postgres for OperationsRepository. It creates connections
 * under quota and installation checks, lists and looks them up joined to their latest sync cursor,
 * revokes them, and reads or refreshes their stored credentials under a lock. The SQL fragments at
 * the top are joined with StrCat into full queries. ScanConnection and ScanCredential read rows by
 * fixed column positions, so each column list and its scan indexes must change together.
 * Credential reads come in two forms: live (enabled, unrevoked, workspace not deleted) and cleanup
 * (revoked, disabled, lifecycle cleanup pending or retrying).
 */
#include "services/keelhouse/internal/store/connections.hpp"

#include "libs/base/strcat.hpp"
#include "libs/crypto/token.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/domain/role.hpp"
#include "services/keelhouse/internal/store/deletion.hpp"

namespace keelhouse::store {
namespace {

using operations::Connection;
using operations::StoredCredential;
using qor::Fail;
using qor::StrCat;

// The 24 columns of ScanConnection, over connections c and its latest cursor.
constexpr std::string_view kConnectionColumns =
    "c.id::text, c.handle, c.workspace_id::text, c.category::text, c.provider, c.display_name, "
    "COALESCE(c.external_account_id, ''), c.status::text, c.enabled, c.oauth_scopes, "
    "c.config::text, c.sync_status, c.sync_revision, c.sync_requested_at, c.sync_started_at, "
    "c.sync_completed_at, c.last_synced_at, COALESCE(c.last_error::text, 'null'), c.created_at, "
    "c.updated_at, c.revoked_at, COALESCE(cur.cursor, ''), COALESCE(cur.version, 0), "
    "cur.updated_at ";

// Picks one cursor per connection: the newest by updated_at, with ties going to the lowest stream.
// LEFT JOIN LATERAL keeps connections that have no cursor row. Their cursor and version are then
// coalesced to '' and 0 in kConnectionColumns, and cur.updated_at stays NULL.
constexpr std::string_view kLatestCursor =
    "LEFT JOIN LATERAL (SELECT s.cursor, s.version, s.updated_at FROM connection_sync_cursors s "
    "WHERE s.connection_id = c.id ORDER BY s.updated_at DESC, s.stream ASC LIMIT 1) cur ON true ";

// A reference matches either the handle or the id's text form, both bound as $2; the callers bind
// the workspace id as $1.
constexpr std::string_view kReference = "(c.handle = $2 OR c.id::text = $2)";

// The credential columns of a StoredCredential, in its field order.
constexpr std::string_view kCredentialColumns =
    "c.id::text, c.workspace_id::text, c.provider, c.credential_kind, c.credential_header, "
    "c.credential_scheme, c.credential_ciphertext, c.credential_nonce, c.credential_key_version, "
    "c.credential_expires_at, c.oauth_scopes, c.credential_updated_at ";

// Conditions for a usable credential: workspace not soft-deleted, connection unrevoked and
// enabled, and ciphertext present.
constexpr std::string_view kLiveCredential =
    "FROM connections c JOIN workspaces w ON w.id = c.workspace_id AND w.deleted_at IS NULL "
    "WHERE c.workspace_id = $1::uuid AND (c.handle = $2 OR c.id::text = $2) "
    "AND c.revoked_at IS NULL AND c.enabled AND c.credential_ciphertext IS NOT NULL";

// A deleted (purge-pending) workspace still qualifies: cleanup outlives the workspace.
constexpr std::string_view kCleanupCredential =
    "FROM connections c JOIN workspaces w ON w.id = c.workspace_id "
    "JOIN connection_provider_lifecycle l ON l.connection_id = c.id "
    "AND l.workspace_id = c.workspace_id AND l.provider = c.provider "
    "AND l.desired_state = 'revoked' AND l.status IN ('cleanup_pending', 'retry_scheduled') "
    "WHERE c.workspace_id = $1::uuid AND (c.handle = $2 OR c.id::text = $2) "
    "AND c.revoked_at IS NOT NULL AND NOT c.enabled AND c.credential_ciphertext IS NOT NULL";

// The assignments use $4..$12 so they line up with CredentialParams, whose first three entries
// (id, workspace, provider) fill the $1..$3 of the WHERE clauses in WithLocked.
constexpr std::string_view kCredentialWrite =
    "credential_kind = $4, credential_header = $5, credential_scheme = $6, "
    "credential_ciphertext = $7, credential_nonce = $8, credential_key_version = $9, "
    "credential_expires_at = $10, oauth_scopes = $11, credential_updated_at = $12";

// New rows always start as 'connected'. An empty external account id is stored as NULL through
// NULLIF. The 18 parameters follow the order of the vector built in InsertConnection.
constexpr std::string_view kConnectionsInsert =
    "INSERT INTO connections (id, handle, workspace_id, category, provider, display_name, "
    "external_account_id, status, credential_kind, credential_header, credential_scheme, "
    "credential_ciphertext, credential_nonce, credential_key_version, credential_expires_at, "
    "credential_updated_at, oauth_scopes, config, created_by) "
    "VALUES ($1::uuid, $2, $3::uuid, $4::connection_category, $5, $6, NULLIF($7, ''), "
    "'connected', $8, $9, $10, $11, $12, $13, $14, $15, $16, $17::jsonb, $18::uuid)";

// Only touches a lifecycle row whose desired_state is 'active'. InsertConnection requires exactly
// one such row to exist right after its insert.
constexpr std::string_view kLifecycleReady =
    "UPDATE connection_provider_lifecycle SET status = 'ready', reconcile_after = NULL, "
    "last_error_code = '' WHERE connection_id = $1::uuid AND workspace_id = $2::uuid "
    "AND provider = $3 AND desired_state = 'active'";

// Counts only unrevoked connections of one category, so revoking a connection frees quota.
constexpr std::string_view kCountLive =
    "SELECT count(*) FROM connections WHERE workspace_id = $1::uuid "
    "AND category = $2::connection_category AND revoked_at IS NULL";

// FOR SHARE OF m, w holds both the membership and the workspace row against change until commit. A
// missing membership or a deleted workspace yields no row, which QueryRow reports as an error.
constexpr std::string_view kLockMembership =
    "SELECT m.collaboration_role::text FROM workspace_memberships m "
    "JOIN workspaces w ON w.id = m.workspace_id AND w.deleted_at IS NULL "
    "WHERE m.workspace_id = $1::uuid AND m.user_id = $2::uuid FOR SHARE OF m, w";

// Matches only installations still awaiting a credential: pending or degraded, unrevoked, and not
// bound to a legacy connection. FOR UPDATE serialises concurrent attaches to the same
// installation.
constexpr std::string_view kLockInstallation =
    "SELECT scope_kind, COALESCE(project_id, ''), catalog_id, provider, COALESCE(capability, '') "
    "FROM connector_installations WHERE workspace_id = $1::uuid AND id = $2 "
    "AND status IN ('pending', 'degraded') AND revoked_at IS NULL "
    "AND legacy_connection_id IS NULL FOR UPDATE";

// Any live row: whether it still takes a connection is the binding trigger's decision.
constexpr std::string_view kLockAnyInstallation =
    "SELECT scope_kind, COALESCE(project_id, ''), catalog_id, provider, COALESCE(capability, '') "
    "FROM connector_installations WHERE workspace_id = $1::uuid AND id = $2 FOR UPDATE";

// Share-locks the project; an archived or absent project yields no row and fails the caller.
constexpr std::string_view kLockProject =
    "SELECT 1 FROM projects WHERE workspace_id = $1::uuid AND id = $2 AND NOT archived FOR SHARE";

// Run with Query rather than QueryRow, so a user with no project membership gets an empty role
// instead of an error.
constexpr std::string_view kLockProjectRole =
    "SELECT role::text FROM project_memberships WHERE workspace_id = $1::uuid "
    "AND project_id = $2 AND user_id = $3::uuid FOR SHARE";

constexpr std::string_view kAppendAudit =
    "INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, resource_id, "
    "metadata) VALUES ($1::uuid, $2::uuid, 'connector.credential_connected', "
    "'connector_installation', $3, $4::jsonb)";

// Locks the single unrevoked connection that matches the reference and reports whether it still
// holds ciphertext; an already revoked connection yields no row.
constexpr std::string_view kLockForRevoke =
    "SELECT c.id::text, c.provider, c.sync_revision, c.credential_ciphertext IS NOT NULL "
    "FROM connections c WHERE c.workspace_id = $1::uuid AND (c.handle = $2 OR c.id::text = $2) "
    "AND c.revoked_at IS NULL FOR UPDATE";

// Revokes while leaving every credential column in place. It sets sync_revision to $3, ends sync
// as failed with code lifecycle_cleanup_pending, and keeps any earlier disabled_at.
constexpr std::string_view kRevokeKeepingCredential =
    "UPDATE connections SET status = 'revoked', enabled = false, revoked_at = $2, "
    "disabled_at = COALESCE(disabled_at, $2), sync_revision = $3, sync_status = 'failed', "
    "sync_completed_at = $2, last_error = '{\"code\":\"lifecycle_cleanup_pending\"}'::jsonb "
    "WHERE id = $1::uuid";

// Clears ciphertext, nonce, key version, kind, expiry and update time, but leaves header and
// scheme. The revoked_at IS NULL guard makes a repeat run change zero rows.
constexpr std::string_view kRevokeDroppingCredential =
    "UPDATE connections SET status = 'revoked', enabled = false, revoked_at = $2, "
    "disabled_at = COALESCE(disabled_at, $2), credential_ciphertext = NULL, "
    "credential_nonce = NULL, credential_key_version = NULL, credential_kind = NULL, "
    "credential_expires_at = NULL, credential_updated_at = NULL "
    "WHERE id = $1::uuid AND revoked_at IS NULL";

// A leased job is not stopped here, only tagged connection_revoked.
constexpr std::string_view kFlagLeasedSyncJobs =
    "UPDATE connector_sync_jobs SET error_code = 'connection_revoked' "
    "WHERE connection_id = $1::uuid AND job_kind = 'sync' AND status = 'leased'";

// Queued and retry-scheduled sync jobs end as dead_letter, with their lease fields cleared.
constexpr std::string_view kDeadLetterSyncJobs =
    "UPDATE connector_sync_jobs SET status = 'dead_letter', completed_at = $2, "
    "error_code = 'connection_revoked', worker_id = '', lease_token_hash = NULL, "
    "lease_expires_at = NULL WHERE connection_id = $1::uuid AND job_kind = 'sync' "
    "AND status IN ('queued', 'retry_scheduled')";

// The keep-credential path only disables webhooks; kDeleteWebhooks below removes them when the
// credential is dropped.
constexpr std::string_view kDisableWebhooks =
    "UPDATE connector_webhooks SET enabled = false WHERE connection_id = $1::uuid";

constexpr std::string_view kDeleteWebhooks =
    "DELETE FROM connector_webhooks WHERE connection_id = $1::uuid";

// $4 is the earliest time cleanup may run. Each lifecycle transition in this file increments
// generation.
constexpr std::string_view kScheduleCleanup =
    "UPDATE connection_provider_lifecycle SET desired_state = 'revoked', "
    "status = 'cleanup_pending', reconcile_after = $4, last_error_code = '', "
    "generation = generation + 1 "
    "WHERE connection_id = $1::uuid AND workspace_id = $2::uuid AND provider = $3";

// The cleanup job carries the bumped revision and becomes available at the same time as the
// lifecycle's reconcile_after.
constexpr std::string_view kInsertCleanupJob =
    "INSERT INTO connector_sync_jobs (workspace_id, connection_id, revision, job_kind, "
    "requested_at, available_at, priority) "
    "VALUES ($1::uuid, $2::uuid, $3, 'lifecycle_cleanup', $4, $5, 100)";

// Used when no credential is left to clean up with: the lifecycle goes straight to 'removed' and
// its metadata is reset.
constexpr std::string_view kLifecycleRemoved =
    "UPDATE connection_provider_lifecycle SET desired_state = 'revoked', status = 'removed', "
    "metadata = '{}'::jsonb, reconcile_after = NULL, last_error_code = '', "
    "generation = generation + 1 "
    "WHERE connection_id = $1::uuid AND workspace_id = $2::uuid AND provider = $3";

// Pairs a provider with the one category it may be attached under through a connector
// installation.
struct CredentialProvider {
  std::string_view provider;
  std::string_view category;
};
constexpr CredentialProvider kCredentialProviders[] = {{"vantro", "outreach"},
                                                       {"imap_smtp", "outreach"},
                                                       {"pipeboard", "ads"},
                                                       {"ledgerwhale", "commerce"}};

// Linear lookup in kCredentialProviders; for example "pipeboard" gives "ads", while "shopify"
// gives an empty view, which both callers treat as not allowed.
std::string_view CredentialCategory(std::string_view provider) {
  for (const CredentialProvider& p : kCredentialProviders) {
    if (p.provider == provider) return p.category;
  }
  return {};
}

// Only these providers have a connection_provider_lifecycle row that create and revoke update and
// require to exist.
bool HasLifecycle(std::string_view provider) {
  return provider == "shopify" || provider == "google_drive";
}

// Copies raw bytes into a std::string unchanged, with no text decoding.
std::string ConnectionsBytes(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// Reads the 12 columns of kCredentialColumns starting at `at`, which is 0, 8 or 24 in this file.
// Every Get runs first, then the first failure in column order is returned.
Result<StoredCredential> ScanCredential(const qor::pg::Row& row, int at) {
  StoredCredential c;
  auto id = row.Get<std::string>(at);
  auto ws = row.Get<std::string>(at + 1);
  auto provider = row.Get<std::string>(at + 2);
  auto kind = row.Get<std::string>(at + 3);
  auto header = row.Get<std::string>(at + 4);
  auto scheme = row.Get<std::string>(at + 5);
  auto ciphertext = row.Get<std::vector<uint8_t>>(at + 6);
  auto nonce = row.Get<std::vector<uint8_t>>(at + 7);
  auto version = row.Get<int32_t>(at + 8);
  auto expires = row.Get<std::optional<qor::Time>>(at + 9);
  auto scopes = row.Get<std::vector<std::string>>(at + 10);
  auto updated = row.Get<qor::Time>(at + 11);
  if (!id) return Fail(id.error());
  if (!ws) return Fail(ws.error());
  if (!provider) return Fail(provider.error());
  if (!kind) return Fail(kind.error());
  if (!header) return Fail(header.error());
  if (!scheme) return Fail(scheme.error());
  if (!ciphertext) return Fail(ciphertext.error());
  if (!nonce) return Fail(nonce.error());
  if (!version) return Fail(version.error());
  if (!expires) return Fail(expires.error());
  if (!scopes) return Fail(scopes.error());
  if (!updated) return Fail(updated.error());
  c.connection_id = std::move(*id);
  c.workspace_id = std::move(*ws);
  c.provider = std::move(*provider);
  c.kind = std::move(*kind);
  c.header = std::move(*header);
  c.scheme = std::move(*scheme);
  c.ciphertext = ConnectionsBytes(*ciphertext);
  c.nonce = ConnectionsBytes(*nonce);
  c.key_version = *version;
  c.expires_at = *expires;
  c.scopes = std::move(*scopes);
  c.updated_at = *updated;
  return c;
}

// The order must match $1..$12 as used by kCredentialWrite and the WHERE clauses of WithLocked.
// key_version is widened to int64, and a missing expiry is bound as NULL.
std::vector<qor::pg::Param> CredentialParams(const StoredCredential& c) {
  return {c.connection_id,
          c.workspace_id,
          c.provider,
          c.kind,
          c.header,
          c.scheme,
          qor::pg::Bytea(c.ciphertext),
          qor::pg::Bytea(c.nonce),
          static_cast<int64_t>(c.key_version),
          c.expires_at ? qor::pg::Param(*c.expires_at) : qor::pg::Param(std::nullopt),
          c.scopes,
          c.updated_at};
}

// ListConnections uses this to answer an ill-formed workspace id with an empty list before any
// query runs.
bool LowerUUID(std::string_view s) { return qor::crypto::IsUuidText(s); }

// Sync jobs of a revoked connection: the leased one is flagged, waiting ones end.
Status EndSyncJobs(const Ctx& ctx, qor::pg::Tx& tx, const std::string& id, qor::Time now) {
  // The leased job is flagged before waiting jobs are dead-lettered; a failure in either stops the
  // revoke.
  if (auto r = tx.Exec(ctx, kFlagLeasedSyncJobs, {id}); !r) return Fail(Classify(r.error()));
  if (auto r = tx.Exec(ctx, kDeadLetterSyncJobs, {id, now}); !r) return Fail(Classify(r.error()));
  return qor::Ok();
}

}  // namespace

// Keeps ErrConflict's code and appends the detail to its message, for example "<conflict message>:
// credential connection".
Error ConflictOf(std::string_view why) {
  return Error(domain::ErrConflict, StrCat(domain::ErrConflict.message, ": ", why));
}

// Reads text columns into their fields, the first failure returned.
Status ReadTexts(const qor::pg::Row& row, std::initializer_list<std::pair<int, std::string*>> cols) {
  for (auto [col, out] : cols) {
    auto v = row.Get<std::string>(col);
    if (!v) return Fail(v.error());
    *out = std::move(*v);
  }
  return qor::Ok();
}

// Zero changed rows and several changed rows both become a conflict naming `what`.
Status ExactlyOne(Result<int64_t> changed, std::string_view what) {
  if (!changed) return Fail(Classify(changed.error()));
  if (*changed != 1) return Fail(ConflictOf(what));
  return qor::Ok();
}

// Column numbers follow kConnectionColumns: text columns first, then the typed scalars, then the
// nullable timestamps through `t`. Every error is returned before any field is set beyond the text
// columns.
Result<Connection> ScanConnection(const qor::pg::Row& row) {
  Connection c;
  auto t = [&](int col, std::optional<qor::Time>& out) -> Status {
    auto v = row.Get<std::optional<qor::Time>>(col);
    if (!v) return Fail(v.error());
    out = *v;
    return qor::Ok();
  };
  std::string last_error;
  if (Status st = ReadTexts(row, {{0, &c.database_id}, {1, &c.id}, {2, &c.workspace_id},
                                  {3, &c.category}, {4, &c.provider}, {5, &c.display_name},
                                  {6, &c.external_account_id}, {7, &c.status}, {10, &c.config},
                                  {11, &c.sync.status}, {17, &last_error}, {21, &c.sync.cursor}});
      !st) {
    return Fail(st.error());
  }
  auto enabled = row.Get<bool>(8);
  auto scopes = row.Get<std::vector<std::string>>(9);
  auto revision = row.Get<int64_t>(12);
  auto created = row.Get<qor::Time>(18);
  auto updated = row.Get<qor::Time>(19);
  auto version = row.Get<int64_t>(22);
  if (!enabled) return Fail(enabled.error());
  if (!scopes) return Fail(scopes.error());
  if (!revision) return Fail(revision.error());
  if (!created) return Fail(created.error());
  if (!updated) return Fail(updated.error());
  if (!version) return Fail(version.error());
  // These six timestamps may be NULL; 23 is NULL whenever no cursor row exists.
  for (auto [col, out] : {std::pair{13, &c.sync.requested_at},
                          {14, &c.sync.started_at},
                          {15, &c.sync.completed_at},
                          {16, &c.sync.last_synced_at},
                          {20, &c.revoked_at},
                          {23, &c.sync.cursor_updated_at}}) {
    if (Status st = t(col, *out); !st) return Fail(st.error());
  }
  c.enabled = *enabled;
  c.scopes = std::move(*scopes);
  c.sync.revision = *revision;
  c.created_at = *created;
  c.updated_at = *updated;
  c.sync.cursor_version = *version;
  if (c.config.empty()) c.config = "{}";
  // The query turns SQL NULL into the text 'null', as does a stored JSON null; either leaves
  // sync.error unset.
  if (last_error != "null") c.sync.error = std::move(last_error);
  return c;
}

// The transaction-scoped advisory lock is keyed "workspace:category", so concurrent creates in one
// category run in turn and cannot both pass the count. A maximum of 0 rejects every create; a
// count of 3 against a maximum of 3 fails with ErrQuotaExceeded.
Status LockConnectionQuota(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                           std::string_view category, int maximum) {
  if (Status s = tx.AdvisoryXactLock(ctx, StrCat(workspace_id, ":", category)); !s) {
    return Fail(Classify(s.error()));
  }
  auto row = tx.QueryRow(ctx, kCountLive, {workspace_id, category});
  if (!row) return Fail(Classify(row.error()));
  auto count = row->Get<int64_t>(0);
  if (!count) return Fail(count.error());
  if (*count >= maximum) return Fail(domain::ErrQuotaExceeded);
  return qor::Ok();
}

// Locks in a fixed order: membership and workspace, then the installation, then, for project
// scope, the project and the project role. It checks only the scope's shape and leaves the
// permission decision to the caller.
Result<InstallationAuthority> LockInstallationAuthority(const Ctx& ctx, qor::pg::Tx& tx,
                                                        std::string_view workspace_id,
                                                        std::string_view user_id,
                                                        std::string_view installation_id,
                                                        InstallationStatusRule rule) {
  auto member = tx.QueryRow(ctx, kLockMembership, {workspace_id, user_id});
  if (!member) return Fail(Classify(member.error()));
  auto workspace_role = member->Get<std::string>(0);
  if (!workspace_role) return Fail(workspace_role.error());
  auto installation = tx.QueryRow(
      ctx, rule == InstallationStatusRule::kAwaitingCredential ? kLockInstallation
                                                               : kLockAnyInstallation,
      {workspace_id, installation_id});
  if (!installation) return Fail(Classify(installation.error()));
  InstallationAuthority out;
  if (Status st = ReadTexts(*installation, {{0, &out.scope_kind}, {1, &out.project_id},
                                            {2, &out.catalog_id}, {3, &out.provider},
                                            {4, &out.capability}});
      !st) {
    return Fail(st.error());
  }
  // Project scope needs a project id, and workspace scope must have none. Any other combination is
  // forbidden; for example scope "workspace" with project "p1" fails.
  const bool project_scope = out.scope_kind == "project" && !out.project_id.empty();
  if (!project_scope && !(out.scope_kind == "workspace" && out.project_id.empty())) {
    return Fail(domain::ErrForbidden);
  }
  std::string project_role;
  if (project_scope) {
    auto project = tx.QueryRow(ctx, kLockProject, {workspace_id, out.project_id});
    if (!project) return Fail(Classify(project.error()));
    auto rows = tx.Query(ctx, kLockProjectRole, {workspace_id, out.project_id, user_id});
    if (!rows) return Fail(Classify(rows.error()));
    // With no project membership the project role stays empty; under workspace scope it is always
    // empty.
    if (!rows->empty()) {
      auto role = (*rows->begin()).Get<std::string>(0);
      if (!role) return Fail(role.error());
      project_role = std::move(*role);
    }
  }
  out.workspace_role = std::move(*workspace_role);
  out.project_role = std::move(project_role);
  return out;
}

// Acts on the installation named in the request, which must still be awaiting a credential, and
// requires the caller to be allowed to manage it.
Status LockConnectorCredentialAuthorization(const Ctx& ctx, qor::pg::Tx& tx,
                                            const operations::CreateConnection& in) {
  auto authority =
      LockInstallationAuthority(ctx, tx, in.workspace_id, in.created_by,
                                in.connector_installation_id,
                                InstallationStatusRule::kAwaitingCredential);
  if (!authority) return Fail(authority.error());
  if (!domain::CanManageConnectorInstallation(authority->workspace_role, authority->project_role,
                                              authority->project_id)) {
    return Fail(domain::ErrForbidden);
  }
  const std::string_view fixed = CredentialCategory(in.provider);
  // All names must agree: for provider "vantro" with category "outreach", the installation needs
  // provider and catalog "vantro" and capability "outreach". Capability "ads" fails, and so does
  // any provider outside kCredentialProviders.
  if (authority->provider != in.provider || authority->capability != in.category ||
      fixed.empty() || authority->catalog_id != in.provider || authority->capability != fixed) {
    return Fail(domain::ErrForbidden);
  }
  return qor::Ok();
}

// Looks up by id only, with no workspace-deletion join. InsertConnection uses it inside its
// transaction to return the row as stored, defaults included.
Result<Connection> ReadConnectionByID(const Ctx& ctx, qor::pg::Tx& tx, std::string_view id) {
  auto row = tx.QueryRow(ctx,
                         StrCat("SELECT ", kConnectionColumns, "FROM connections c ", kLatestCursor,
                                "WHERE c.id = $1::uuid"),
                         {id});
  if (!row) return Fail(Classify(row.error()));
  return ScanConnection(*row);
}

Result<Connection> InsertConnection(const Ctx& ctx, qor::pg::Tx& tx,
                                    const operations::CreateConnection& in) {
  const std::optional<StoredCredential>& cred = in.credential;
  // Binds NULL for every credential column when the request carries no credential.
  auto opt = [&](auto field) -> qor::pg::Param {
    if (!cred) return std::nullopt;
    return field(*cred);
  };
  // Without a credential, header and scheme still default to "Authorization" and "Bearer". An
  // empty config is stored as "{}".
  std::vector<qor::pg::Param> params = {
      in.id,
      in.handle,
      in.workspace_id,
      in.category,
      in.provider,
      in.display_name,
      in.external_account_id,
      opt([](const StoredCredential& c) { return qor::pg::Param(c.kind); }),
      cred ? qor::pg::Param(cred->header) : qor::pg::Param("Authorization"),
      cred ? qor::pg::Param(cred->scheme) : qor::pg::Param("Bearer"),
      opt([](const StoredCredential& c) { return qor::pg::Bytea(c.ciphertext); }),
      opt([](const StoredCredential& c) { return qor::pg::Bytea(c.nonce); }),
      opt([](const StoredCredential& c) { return qor::pg::Param(int64_t{c.key_version}); }),
      opt([](const StoredCredential& c) {
        return c.expires_at ? qor::pg::Param(*c.expires_at) : qor::pg::Param(std::nullopt);
      }),
      opt([](const StoredCredential& c) { return qor::pg::Param(c.updated_at); }),
      in.scopes,
      in.config.empty() ? std::string("{}") : in.config,
      in.created_by};
  if (auto r = tx.Exec(ctx, kConnectionsInsert, params); !r) return Fail(Classify(r.error()));
  auto connection = ReadConnectionByID(ctx, tx, in.id);
  if (!connection) return Fail(connection.error());
  // A lifecycle provider's new connection must find exactly one active lifecycle row to mark
  // ready, or creation fails.
  if (HasLifecycle(in.provider)) {
    if (Status s = ExactlyOne(tx.Exec(ctx, kLifecycleReady, {in.id, in.workspace_id, in.provider}),
                              "provider lifecycle of the new connection");
        !s) {
      return Fail(s.error());
    }
  }
  return connection;
}

// Runs serializable. Installation-bound creates take the collaboration-events lock, and every
// create takes the quota lock. Installation creates are then checked and authorised, the row is
// inserted, and an audit event is written before a single commit.
Result<Connection> OperationsRepository::CreateConnection(const Ctx& ctx,
                                                          const operations::CreateConnection& in) {
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(Classify(tx.error()));
  const bool installation = !in.connector_installation_id.empty();
  if (installation) {
    // The workspace id is lowercased so that spellings differing only in case take the same lock
    // key.
    if (Status s = tx->AdvisoryXactLock(
            ctx, StrCat("qor:collaboration-events:", qor::text::ToLowerAscii(in.workspace_id)));
        !s) {
      return Fail(Classify(s.error()));
    }
  }
  if (Status s = LockConnectionQuota(ctx, *tx, in.workspace_id, in.category, in.max_per_category);
      !s) {
    return Fail(s.error());
  }
  if (installation) {
    // An installation create needs a provider with a fixed category equal to the requested one,
    // and it must skip the initial sync.
    if (CredentialCategory(in.provider) != in.category || in.category.empty() ||
        !in.skip_initial_sync) {
      return Fail(ConflictOf("credential connection"));
    }
    if (Status s = LockConnectorCredentialAuthorization(ctx, *tx, in); !s) return Fail(s.error());
    // Sets a transaction-local setting before the insert so that it is in force while the
    // connection row is written; it lapses at commit.
    if (Status s = tx->SetLocal(ctx, "qor.connector_installation_id", in.connector_installation_id);
        !s) {
      return Fail(Classify(s.error()));
    }
  }
  auto connection = InsertConnection(ctx, *tx, in);
  if (!connection) return Fail(connection.error());
  if (installation) {
    std::string metadata;
    // Produces, for example, {"category":"outreach","provider":"vantro"}.
    qor::json::Writer w(metadata);
    w.BeginObject().Key("category").String(in.category).Key("provider").String(in.provider);
    w.EndObject();
    if (auto r = tx->Exec(ctx, kAppendAudit,
                          {in.workspace_id, in.created_by, in.connector_installation_id, metadata});
        !r) {
      return Fail(Classify(r.error()));
    }
  }
  // Any earlier return leaves the transaction uncommitted, so none of its writes become visible.
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  return connection;
}

// $2 admits revoked rows when true, and a NULL $3 matches every category. Rows come newest first,
// with id as the tie-break.
Result<std::vector<Connection>> OperationsRepository::ListConnections(
    const Ctx& ctx, std::string_view workspace_id, std::optional<std::string_view> category,
    bool include_revoked) {
  std::vector<Connection> out;
  if (!LowerUUID(workspace_id)) return out;
  const std::string sql = StrCat(
      "SELECT ", kConnectionColumns, "FROM connections c ",
      "JOIN workspaces w ON w.id = c.workspace_id AND w.deleted_at IS NULL ", kLatestCursor,
      "WHERE c.workspace_id = $1::uuid AND ($2 OR c.revoked_at IS NULL) ",
      "AND ($3::text IS NULL OR c.category::text = $3) ORDER BY c.created_at DESC, c.id DESC");
  auto rows =
      db_.pool().Query(ctx, sql,
                       {workspace_id, include_revoked,
                        category ? qor::pg::Param(*category) : qor::pg::Param(std::nullopt)});
  if (!rows) return Fail(Classify(rows.error()));
  for (const qor::pg::Row& row : *rows) {
    auto c = ScanConnection(row);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Returns one connection of a live workspace by handle or id. A missing row surfaces as the
// classified QueryRow error.
Result<Connection> OperationsRepository::GetConnection(const Ctx& ctx,
                                                       std::string_view workspace_id,
                                                       std::string_view reference,
                                                       bool include_revoked) {
  const std::string sql = StrCat(
      "SELECT ", kConnectionColumns, "FROM connections c ",
      "JOIN workspaces w ON w.id = c.workspace_id AND w.deleted_at IS NULL ", kLatestCursor,
      "WHERE c.workspace_id = $1::uuid AND ", kReference, " AND ($3 OR c.revoked_at IS NULL)");
  auto row = db_.pool().QueryRow(ctx, sql, {workspace_id, reference, include_revoked});
  if (!row) return Fail(Classify(row.error()));
  return ScanConnection(*row);
}

// Locks the connection first and then takes one of two paths. A lifecycle provider that still
// holds a credential keeps it, and cleanup is scheduled. Every other case drops the credential at
// once.
Status OperationsRepository::RevokeConnection(const Ctx& ctx, std::string_view workspace_id,
                                              std::string_view reference, qor::Time now) {
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(Classify(tx.error()));
  auto row = tx->QueryRow(ctx, kLockForRevoke, {workspace_id, reference});
  if (!row) return Fail(Classify(row.error()));
  auto id = row->Get<std::string>(0);
  auto provider = row->Get<std::string>(1);
  auto revision = row->Get<int64_t>(2);
  auto has_credential = row->Get<bool>(3);
  if (!id) return Fail(id.error());
  if (!provider) return Fail(provider.error());
  if (!revision) return Fail(revision.error());
  if (!has_credential) return Fail(has_credential.error());
  const std::string ws(workspace_id);
  if (HasLifecycle(*provider) && *has_credential) {
    // The credential stays until provider cleanup has removed what it set up.
    auto available = ProviderCleanupAvailableAt(ctx, *tx, *id, now);
    if (!available) return Fail(available.error());
    // The same bumped revision goes on both the connection row and the cleanup job.
    const int64_t next = *revision + 1;
    if (auto r = tx->Exec(ctx, kRevokeKeepingCredential, {*id, now, next}); !r) {
      return Fail(Classify(r.error()));
    }
    if (Status s = EndSyncJobs(ctx, *tx, *id, now); !s) return s;
    if (auto r = tx->Exec(ctx, kDisableWebhooks, {*id}); !r) return Fail(Classify(r.error()));
    if (Status s = ExactlyOne(tx->Exec(ctx, kScheduleCleanup, {*id, ws, *provider, *available}),
                              "provider lifecycle of the revoked connection");
        !s) {
      return s;
    }
    // The job's available_at equals the lifecycle's reconcile_after, both from
    // ProviderCleanupAvailableAt.
    if (auto r = tx->Exec(ctx, kInsertCleanupJob, {ws, *id, next, now, *available}); !r) {
      return Fail(Classify(r.error()));
    }
  } else {
    // Reached by non-lifecycle providers and by lifecycle providers that hold no ciphertext.
    auto changed = tx->Exec(ctx, kRevokeDroppingCredential, {*id, now});
    if (!changed) return Fail(Classify(changed.error()));
    // The row was locked above, so zero changes is reported as not found rather than as a
    // conflict.
    if (*changed != 1) return Fail(domain::ErrNotFound);
    if (Status s = EndSyncJobs(ctx, *tx, *id, now); !s) return s;
    if (auto r = tx->Exec(ctx, kDeleteWebhooks, {*id}); !r) return Fail(Classify(r.error()));
    if (HasLifecycle(*provider)) {
      if (Status s = ExactlyOne(tx->Exec(ctx, kLifecycleRemoved, {*id, ws, *provider}),
                                "provider lifecycle of the revoked connection");
          !s) {
        return s;
      }
    }
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  return qor::Ok();
}

// Reads the live credential without locking; a missing, revoked, disabled or credential-less
// connection yields the classified no-rows error.
Result<StoredCredential> OperationsRepository::GetCredential(const Ctx& ctx,
                                                             std::string_view workspace_id,
                                                             std::string_view reference) {
  auto row = db_.pool().QueryRow(ctx, StrCat("SELECT ", kCredentialColumns, kLiveCredential),
                                 {workspace_id, reference});
  if (!row) return Fail(Classify(row.error()));
  return ScanCredential(*row, 0);
}

// One query returns the connection whenever it is unrevoked. The credential is scanned only when
// the connection is enabled and holds ciphertext, and otherwise carries the same no-rows error
// GetCredential would give.
Result<operations::LiveConnectionCredential> OperationsRepository::GetLiveConnectionCredential(
    const Ctx& ctx, std::string_view workspace_id, std::string_view reference) {
  // 24 is the column count of kConnectionColumns; ciphertext is the seventh credential column, so
  // 24 + 6 = 30.
  constexpr int kCredentialAt = 24;  // after the connection's columns
  constexpr int kCiphertextAt = kCredentialAt + 6;
  // The ", " is needed because kConnectionColumns ends in a space, not a comma.
  const std::string sql = StrCat(
      "SELECT ", kConnectionColumns, ", ", kCredentialColumns, "FROM connections c ",
      "JOIN workspaces w ON w.id = c.workspace_id AND w.deleted_at IS NULL ", kLatestCursor,
      "WHERE c.workspace_id = $1::uuid AND ", kReference, " AND c.revoked_at IS NULL");
  auto row = db_.pool().QueryRow(ctx, sql, {workspace_id, reference});
  if (!row) return Fail(Classify(row.error()));
  auto connection = ScanConnection(*row);
  if (!connection) return Fail(connection.error());
  operations::LiveConnectionCredential out{std::move(*connection),
                                           Fail(Classify(qor::pg::ErrNoRows))};
  // As GetCredential's own conditions: enabled and holding a credential.
  if (out.connection.enabled && !row->IsNull(kCiphertextAt)) {
    out.credential = ScanCredential(*row, kCredentialAt);
  }
  return out;
}

// Reads eight identity columns followed by the credential at column 8. Sync fields stay at their
// defaults, enabled is forced false, and scopes are copied from the credential.
Result<std::pair<Connection, StoredCredential>> OperationsRepository::GetLifecycleCredential(
    const Ctx& ctx, std::string_view workspace_id, std::string_view reference) {
  auto row = db_.pool().QueryRow(
      ctx,
      StrCat("SELECT c.id::text, c.handle, c.workspace_id::text, c.category::text, c.provider, "
             "c.display_name, COALESCE(c.external_account_id, ''), c.config::text, ",
             kCredentialColumns, kCleanupCredential),
      {workspace_id, reference});
  if (!row) return Fail(Classify(row.error()));
  Connection c;
  if (Status st = ReadTexts(*row, {{0, &c.database_id}, {1, &c.id}, {2, &c.workspace_id},
                                   {3, &c.category}, {4, &c.provider}, {5, &c.display_name},
                                   {6, &c.external_account_id}, {7, &c.config}});
      !st) {
    return Fail(st.error());
  }
  auto stored = ScanCredential(*row, 8);
  if (!stored) return Fail(stored.error());
  if (c.config.empty()) c.config = "{}";
  c.scopes = stored->scopes;
  c.enabled = false;
  return std::pair{std::move(c), std::move(*stored)};
}

// Refreshes the live credential under a row lock.
Result<StoredCredential> OperationsRepository::WithLockedCredential(
    const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
    const operations::RefreshCallback& refresh) {
  return WithLocked(ctx, workspace_id, reference, refresh, Which::kLive);
}

// Refreshes the cleanup credential of a revoked connection under a row lock.
Result<StoredCredential> OperationsRepository::WithLockedLifecycleCredential(
    const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
    const operations::RefreshCallback& refresh) {
  return WithLocked(ctx, workspace_id, reference, refresh, Which::kCleanup);
}

// Locks the credential row with FOR UPDATE OF c and calls refresh while holding it, so concurrent
// refreshes of one connection run in turn. A changed credential is written back under the same
// conditions as the read, and exactly one row must change.
Result<StoredCredential> OperationsRepository::WithLocked(
    const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
    const operations::RefreshCallback& refresh, Which which) {
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()));
  const bool live = which == Which::kLive;
  auto row = tx->QueryRow(ctx,
                          StrCat("SELECT ", kCredentialColumns,
                                 live ? kLiveCredential : kCleanupCredential, " FOR UPDATE OF c"),
                          {workspace_id, reference});
  if (!row) return Fail(Classify(row.error()));
  auto locked = ScanCredential(*row, 0);
  if (!locked) return Fail(locked.error());
  auto result = refresh(*locked);
  if (!result) return Fail(result.error());
  // Nothing was written, so returning without a commit discards only the lock.
  if (!result->changed) return std::move(result->credential);
  // The live update also sets status back to 'connected'. The cleanup update checks again that
  // lifecycle cleanup is still pending or retrying.
  const std::string update =
      live ? StrCat("UPDATE connections SET ", kCredentialWrite,
                    ", status = 'connected' WHERE id = $1::uuid AND workspace_id = $2::uuid "
                    "AND provider = $3 AND revoked_at IS NULL AND enabled")
           : StrCat("UPDATE connections c SET ", kCredentialWrite,
                    " WHERE c.id = $1::uuid AND c.workspace_id = $2::uuid AND c.provider = $3 "
                    "AND c.revoked_at IS NOT NULL AND NOT c.enabled AND EXISTS (SELECT 1 FROM "
                    "connection_provider_lifecycle l WHERE l.connection_id = c.id "
                    "AND l.workspace_id = c.workspace_id AND l.provider = c.provider "
                    "AND l.desired_state = 'revoked' "
                    "AND l.status IN ('cleanup_pending', 'retry_scheduled'))");
  auto changed = tx->Exec(ctx, update, CredentialParams(result->credential));
  if (!changed) return Fail(Classify(changed.error()));
  // Zero rows means the connection left the live or cleanup state between the read and the write.
  if (*changed != 1) return Fail(domain::ErrNotFound);
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  return std::move(result->credential);
}

}  // namespace keelhouse::store
