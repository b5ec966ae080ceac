// The OAuth states of the connector OAuth flow and the one-time creation of the connection
// of a claimed state.
#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/connections.hpp"

namespace keelhouse::store {
namespace {

using operations::OAuthState;
using qor::Fail;
using qor::StrCat;

// The seventeen columns of ScanOAuthState, in the record's field order.
constexpr std::string_view kOAuthStatesStateColumns =
    "id::text, workspace_id::text, user_id::text, COALESCE(connector_installation_id, ''), "
    "provider, COALESCE(category::text, ''), display_name, tenant, state_hash, "
    "COALESCE(pkce_verifier_ciphertext, ''::bytea), COALESCE(pkce_verifier_nonce, ''::bytea), "
    "COALESCE(pkce_verifier_key_version, 0), redirect_uri, return_to, requested_scopes, "
    "config::text, expires_at";

// NULLIF stores an empty installation id as NULL. Category and config are cast to the
// connection_category enum and jsonb. The seventeen parameters follow the order CreateOAuthState
// passes them.
constexpr std::string_view kInsertState =
    "INSERT INTO oauth_states (id, workspace_id, user_id, connector_installation_id, provider, "
    "category, display_name, tenant, state_hash, pkce_verifier_ciphertext, pkce_verifier_nonce, "
    "pkce_verifier_key_version, redirect_uri, return_to, requested_scopes, config, expires_at) "
    "VALUES ($1::uuid, $2::uuid, $3::uuid, NULLIF($4, ''), $5, $6::connection_category, $7, $8, "
    "$9, $10, $11, $12, $13, $14, $15, $16::jsonb, $17)";

// Only a claimed (consumed) state of the given workspace matches, so an unclaimed state yields no
// row; the tests expect ErrNotFound for it. FOR UPDATE holds the row until the transaction ends,
// serialising finalizes of the same state. The COALESCEs turn unset ids into empty strings.
constexpr std::string_view kLockFinalizable =
    "SELECT COALESCE(connection_id::text, ''), COALESCE(connector_installation_id, ''), "
    "user_id::text FROM oauth_states WHERE id = $1::uuid AND workspace_id = $2::uuid "
    "AND consumed_at IS NOT NULL FOR UPDATE";

// Storing the new connection's id on the state makes a repeated finalize of it return that
// connection.
constexpr std::string_view kRecordConnection =
    "UPDATE oauth_states SET connection_id = $2::uuid WHERE id = $1::uuid";

constexpr std::string_view kOAuthStatesAppendAudit =
    "INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, resource_id, "
    "metadata) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6::jsonb)";

// Copies byte for byte into a std::string, so embedded zero bytes survive.
std::string OAuthStatesBytes(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// Reads columns by position in the order of kOAuthStatesStateColumns: eight texts, three byte
// strings, the key version, two texts, the scope array, config and expiry. The first column that
// fails to read aborts the scan with its error. Changing either the column list or this order
// without the other misassigns fields.
Result<OAuthState> ScanOAuthState(const qor::pg::Row& row) {
  OAuthState s;
  int col = 0;
  for (std::string* out : {&s.id, &s.workspace_id, &s.user_id, &s.connector_installation_id,
                           &s.provider, &s.category, &s.display_name, &s.tenant}) {
    auto v = row.Get<std::string>(col++);
    if (!v) return Fail(v.error());
    *out = std::move(*v);
  }
  for (std::string* out : {&s.state_hash, &s.pkce_ciphertext, &s.pkce_nonce}) {
    auto v = row.Get<std::vector<uint8_t>>(col++);
    if (!v) return Fail(v.error());
    *out = OAuthStatesBytes(*v);
  }
  // When no PKCE data was stored, COALESCE yields 0 here and empty byte strings for ciphertext and
  // nonce.
  auto version = row.Get<int32_t>(col++);
  if (!version) return Fail(version.error());
  s.pkce_key_version = *version;
  for (std::string* out : {&s.provider_redirect_uri, &s.return_to}) {
    auto v = row.Get<std::string>(col++);
    if (!v) return Fail(v.error());
    *out = std::move(*v);
  }
  auto scopes = row.Get<std::vector<std::string>>(col++);
  if (!scopes) return Fail(scopes.error());
  s.requested_scopes = std::move(*scopes);
  auto config = row.Get<std::string>(col++);
  if (!config) return Fail(config.error());
  // config is jsonb rendered as text, so its spacing may differ from what was inserted, e.g.
  // {"k":1} reads back as {"k": 1}.
  s.config = std::move(*config);
  auto expires = row.Get<qor::Time>(col++);
  if (!expires) return Fail(expires.error());
  s.expires_at = *expires;
  return s;
}

// What the start asked of the user: "connector.write" on a workspace installation (owners
// and admins), "project.manage" on a project one (also any role but guest with the project's
// manager role).
bool MayStartOAuth(const InstallationAuthority& a) {
  // Owners and admins may always start. Otherwise the installation must belong to a project, and
  // the user must be a non-guest with the project manager role. Example: a "member" with
  // project_role "manager" passes on a project installation but fails on a workspace one, where
  // project_id is empty.
  if (a.workspace_role == "owner" || a.workspace_role == "admin") return true;
  return !a.project_id.empty() && a.workspace_role != "guest" && a.project_role == "manager";
}

// Query errors pass through Classify, and the tests expect a query that matches no row to surface
// as domain::ErrNotFound. Scan errors are returned as they are.
Result<OAuthState> OneState(Result<qor::pg::Row> row) {
  if (!row) return Fail(Classify(row.error()));
  return ScanOAuthState(*row);
}

}  // namespace

// PKCE presence is decided by a non-empty ciphertext alone. Without it, the nonce and the key
// version are also written as NULL, whatever they hold. An empty config is stored as "{}", and an
// Exec error is returned without Classify.
Status OperationsRepository::CreateOAuthState(const Ctx& ctx, const OAuthState& s) {
  const bool pkce = !s.pkce_ciphertext.empty();
  auto bytes_or_null = [&](const std::string& b) -> qor::pg::Param {
    if (!pkce) return std::nullopt;
    return qor::pg::Bytea(b);
  };
  auto r = db_.pool().Exec(
      ctx, kInsertState,
      {s.id, s.workspace_id, s.user_id, s.connector_installation_id, s.provider, s.category,
       s.display_name, s.tenant, qor::pg::Bytea(s.state_hash), bytes_or_null(s.pkce_ciphertext),
       bytes_or_null(s.pkce_nonce),
       pkce ? qor::pg::Param(int64_t{s.pkce_key_version}) : qor::pg::Param(std::nullopt),
       s.provider_redirect_uri, s.return_to, s.requested_scopes,
       s.config.empty() ? std::string("{}") : s.config, s.expires_at});
  if (!r) return Fail(r.error());
  return qor::Ok();
}

// This lookup only reads and never consumes the state. It requires the hash and the provider to
// match, the state to be unconsumed, and expires_at to lie strictly after now, so the exact expiry
// instant already misses.
Result<OAuthState> OperationsRepository::GetOAuthStateByToken(const Ctx& ctx,
                                                              std::string_view state_hash,
                                                              std::string_view provider,
                                                              qor::Time now) {
  return OneState(
      db_.pool().QueryRow(ctx,
                          StrCat("SELECT ", kOAuthStatesStateColumns,
                                 " FROM oauth_states WHERE state_hash = $1 AND provider = $2 "
                                 "AND consumed_at IS NULL AND expires_at > $3"),
                          {qor::pg::Bytea(state_hash), provider, now}));
}

// The same conditions as the lookup, applied in one UPDATE that stamps consumed_at = now. Of two
// claims of the same token only one finds an unconsumed row; the other gets no row. The returned
// row is the state as claimed.
Result<OAuthState> OperationsRepository::ClaimOAuthStateByToken(const Ctx& ctx,
                                                                std::string_view state_hash,
                                                                std::string_view provider,
                                                                qor::Time now) {
  return OneState(db_.pool().QueryRow(
      ctx,
      StrCat("UPDATE oauth_states SET consumed_at = $3 WHERE state_hash = $1 AND provider = $2 "
             "AND consumed_at IS NULL AND expires_at > $3 RETURNING ",
             kOAuthStatesStateColumns),
      {qor::pg::Bytea(state_hash), provider, now}));
}

// Replaces the handoff hash with the browser hash, but only on a Shopify state with an empty
// tenant, no requested scopes and an empty config that is unconsumed and unexpired. Afterwards
// only the browser hash finds the state.
Result<OAuthState> OperationsRepository::RotateShopifyOAuthIntent(const Ctx& ctx,
                                                                  std::string_view handoff_hash,
                                                                  std::string_view browser_hash,
                                                                  qor::Time now) {
  return OneState(db_.pool().QueryRow(
      ctx,
      StrCat("UPDATE oauth_states SET state_hash = $2 WHERE state_hash = $1 "
             "AND provider = 'shopify' AND tenant = '' AND cardinality(requested_scopes) = 0 "
             "AND config = '{}'::jsonb AND consumed_at IS NULL AND expires_at > $3 RETURNING ",
             kOAuthStatesStateColumns),
      {qor::pg::Bytea(handoff_hash), qor::pg::Bytea(browser_hash), now}));
}

// Runs in one serializable transaction: lock the claimed state, return its recorded connection if
// it has one, re-check the starter's authority for a bound installation, lock the category quota,
// insert the connection, record it on the state, audit, and commit. Every early return happens
// before Commit, so none of its writes are committed.
Result<operations::Connection> OperationsRepository::FinalizeOAuth(
    const Ctx& ctx, const operations::FinalizeOAuth& in) {
  const operations::CreateConnection& c = in.Connection;
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(Classify(tx.error()));
  auto locked = tx->QueryRow(ctx, kLockFinalizable, {in.StateID, c.workspace_id});
  if (!locked) return Fail(Classify(locked.error()));
  std::string connection_id, installation_id, state_user;
  for (auto [col, out] :
       {std::pair{0, &connection_id}, {1, &installation_id}, {2, &state_user}}) {
    auto v = locked->Get<std::string>(col);
    if (!v) return Fail(v.error());
    *out = std::move(*v);
  }
  // A repeated finalize commits the read-only transaction and returns the connection already made,
  // without checking authority or quota again.
  if (!connection_id.empty()) {
    auto existing = ReadConnectionByID(ctx, *tx, connection_id);
    if (!existing) return Fail(existing.error());
    if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
    return existing;
  }
  if (!installation_id.empty()) {
    // The journey may have started up to the state's lifetime ago: the user must still be a
    // member of a live workspace with the role the start required.
    auto authority = LockInstallationAuthority(ctx, *tx, c.workspace_id, state_user,
                                               installation_id, InstallationStatusRule::kAny);
    if (!authority) {
      // A member removed since the start, or a workspace deleted since, is reported as
      // ErrForbidden rather than ErrNotFound.
      if (authority.error().Is(domain::ErrNotFound)) return Fail(domain::ErrForbidden);
      return Fail(authority.error());
    }
    if (!MayStartOAuth(*authority)) return Fail(domain::ErrForbidden);
  }
  // The quota is counted per workspace and category against c.max_per_category, inside the same
  // transaction as the insert.
  if (Status s = LockConnectionQuota(ctx, *tx, c.workspace_id, c.category, c.max_per_category);
      !s) {
    return Fail(s.error());
  }
  if (!installation_id.empty()) {
    // The installation id reaches the database only through this transaction-local setting,
    // because the inserted row gets a cleared connector_installation_id.
    if (Status s = tx->SetLocal(ctx, "qor.connector_installation_id", installation_id); !s) {
      return Fail(Classify(s.error()));
    }
  }
  operations::CreateConnection insert = c;
  insert.connector_installation_id.clear();
  auto connection = InsertConnection(ctx, *tx, insert);
  if (!connection) return Fail(connection.error());
  // The state records database_id, while the unbound audit row below uses connection->id; the two
  // are different fields.
  if (auto r = tx->Exec(ctx, kRecordConnection, {in.StateID, connection->database_id}); !r) {
    return Fail(Classify(r.error()));
  }
  std::string metadata;
  // The metadata is compact JSON with category before provider, e.g.
  // {"category":"files","provider":"github"}.
  qor::json::Writer w(metadata);
  w.BeginObject().Key("category").String(connection->category);
  w.Key("provider").String(connection->provider).EndObject();
  if (Status s = w.status(); !s) return Fail(qor::Wrap(s.error(), "marshal OAuth completion audit"));
  // An installation-bound flow audits connector.oauth_completed against the installation; an
  // unbound one audits connection.oauth_completed against the connection.
  const bool bound = !installation_id.empty();
  if (auto r = tx->Exec(ctx, kOAuthStatesAppendAudit,
                        {c.workspace_id, c.created_by,
                         bound ? "connector.oauth_completed" : "connection.oauth_completed",
                         bound ? "connector_installation" : "connection",
                         bound ? installation_id : connection->id, metadata});
      !r) {
    return Fail(Classify(r.error()));
  }
  // A serialization failure at commit is classified like the other database errors.
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  return connection;
}

}  // namespace keelhouse::store
