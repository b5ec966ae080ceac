#pragma once
// The records of the connector operations: the provider table, a workspace's connection and
// its JSON form, the credential as opened (CredentialMaterial) and as sealed on its row
// (StoredCredential), what portlatch receives, the input of a new connection, the OAuth
// state the token client needs, and the typed-in credential of a connector installation.
// Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/operations/secret.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace keelhouse::operations {

// Connection categories; on the wire to portlatch the same value is the "capability".
inline constexpr std::string_view kCategoryAds = "ads";
inline constexpr std::string_view kCategoryFiles = "files";
inline constexpr std::string_view kCategoryMedia = "media";
inline constexpr std::string_view kCategorySocial = "social";
inline constexpr std::string_view kCategoryCommerce = "commerce";
inline constexpr std::string_view kCategoryOutreach = "outreach";
bool ValidCategory(std::string_view category);

inline constexpr std::string_view kKindOAuth2Bearer = "oauth2_bearer";
inline constexpr std::string_view kKindAPIToken = "api_token";

struct ProviderSpec {
  std::string_view key;
  std::string_view category;
  bool oauth = false;  // connections are made through an OAuth flow
  bool credential_optional = false;
};
// The row of the provider table, or null for a key outside it.
const ProviderSpec* FindProviderSpec(std::string_view provider);

struct SyncState {
  std::string status;
  int64_t revision = 0;
  std::string cursor;  // the latest sync cursor; not in the JSON form
  int64_t cursor_version = 0;
  std::optional<qor::Time> cursor_updated_at;
  std::optional<qor::Time> requested_at;
  std::optional<qor::Time> started_at;
  std::optional<qor::Time> completed_at;
  std::optional<qor::Time> last_synced_at;
  std::string error;  // raw JSON; empty when absent
};

struct Connection {
  std::string database_id;  // the UUID; never written to JSON
  std::string id;           // the "conn_" handle
  std::string workspace_id;
  std::string category;
  std::string provider;
  std::string display_name;
  std::string external_account_id;
  std::string status;
  bool enabled = false;
  std::vector<std::string> scopes;
  std::string config = "{}";  // raw JSON object
  SyncState sync;
  qor::Time created_at{};
  qor::Time updated_at{};
  std::optional<qor::Time> revoked_at;

  bool Revoked() const { return revoked_at.has_value() || status == "revoked"; }
};
// {"id", "workspaceId", "category", "provider", "displayName", "externalAccountId"?,
// "status", "enabled", "scopes", "config", "sync", "createdAt", "updatedAt", "revokedAt"?}.
void WriteJson(qor::json::Writer& w, const Connection& c);

// The opened credential; its JSON form is the sealed plaintext. The secret members wipe
// themselves.
struct CredentialMaterial {
  std::string kind;
  Secret secret;
  Secret access_token;
  Secret refresh_token;
  std::string header;
  std::string scheme;
  std::optional<qor::Time> expires_at;
  std::vector<std::string> scopes;
  Secret extra;  // raw JSON object; empty when absent

  // The access token when there is one, else the secret.
  const Secret& ProviderSecret() const { return access_token.empty() ? secret : access_token; }
  void Clear();
};
// {"kind", "secret"?, "access_token"?, "refresh_token"?, "header", "scheme", "expires_at"?,
// "scopes"?, "extra"?} (? = left out when empty).
void WriteJson(qor::json::Writer& w, const CredentialMaterial& m);
// Unknown members are ignored.
void DecodeJson(qor::json::ObjectReader& o, CredentialMaterial& m);

// A credential as sealed on its row.
struct StoredCredential {
  std::string connection_id;  // the connection's UUID
  std::string workspace_id;
  std::string provider;
  std::string kind;
  std::string header;
  std::string scheme;
  std::string ciphertext;
  std::string nonce;
  int32_t key_version = 0;
  std::optional<qor::Time> expires_at;
  std::vector<std::string> scopes;
  qor::Time updated_at{};
};

struct InternalSync {
  std::string cursor;
  int64_t version = 0;
  std::optional<qor::Time> updated_at;  // absent: the zero instant
};
// {"cursor", "version", "updated_at"}; an absent time is "0001-01-01T00:00:00Z".
void WriteJson(qor::json::Writer& w, const InternalSync& s);

struct InternalConnection {
  std::string id;
  std::string workspace_id;
  std::string capability;
  std::string provider;
  std::string display_name;
  std::string external_id;
  std::vector<std::string> scopes;
  bool enabled = false;
  bool lifecycle_cleanup = false;
  std::string config = "{}";
  InternalSync sync;
};
// {"id", "workspace_id", "capability", "provider", "display_name", "external_id", "scopes"
// (null when empty), "enabled", "lifecycle_cleanup"? (only when true), "config", "sync"}.
void WriteJson(qor::json::Writer& w, const InternalConnection& c);

struct InternalCredential {
  std::string kind;
  Secret secret;
  std::string header;
  std::string scheme;
  std::optional<qor::Time> expires_at;
  std::string version;
};
// {"kind", "secret", "header", "scheme", "expires_at"?, "version"}.
void WriteJson(qor::json::Writer& w, const InternalCredential& c);

// The input of a new connection row.
struct CreateConnection {
  std::string id;      // UUID
  std::string handle;  // "conn_" handle
  std::string workspace_id;
  std::string connector_installation_id;  // empty: not made for an installation
  std::string category;
  std::string provider;
  std::string display_name;
  std::string external_account_id;  // empty: none
  std::string created_by;
  std::vector<std::string> scopes;
  std::string config = "{}";
  std::optional<StoredCredential> credential;
  int max_per_category = 0;
  bool skip_initial_sync = false;
};

// One authorization journey, as far as the token client reads it.
struct OAuthState {
  std::string id;
  std::string workspace_id;
  std::string user_id;
  std::string connector_installation_id;
  std::string provider;
  std::string category;
  std::string display_name;
  std::string tenant;
  std::string state_hash;
  std::string pkce_ciphertext;
  std::string pkce_nonce;
  int32_t pkce_key_version = 0;
  std::string provider_redirect_uri;
  std::string return_to;
  std::vector<std::string> requested_scopes;
  std::string config = "{}";
  qor::Time expires_at{};
};

// Turns a claimed state into its connection: the state's id and the connection to create
// (whose installation binding comes from the stored state, never from this record).
struct FinalizeOAuth {
  std::string StateID;
  CreateConnection Connection;
};

struct IMAPConnectorCredentialInput {
  std::string host;
  int64_t port = 0;
  std::string username;
  Secret password;
  std::string mailbox;
  std::string tls_mode;
};
struct SMTPConnectorCredentialInput {
  std::string host;
  int64_t port = 0;
  Secret password;
  std::string tls_mode;
  std::string from;
};
// The typed-in credential of a connector installation; every member optional.
struct ConnectorCredentialInput {
  std::string provider;
  Secret token;
  std::string ads_provider;
  std::string organization_id;
  std::string project_id;
  std::optional<IMAPConnectorCredentialInput> imap;
  std::optional<SMTPConnectorCredentialInput> smtp;

  // Drops the token and both passwords.
  void ClearSecrets();
};
// {"provider", "token", "adsProvider", "organizationId", "projectId", "imap", "smtp"}.
void DecodeJson(qor::json::ObjectReader& o, ConnectorCredentialInput& in);

}  // namespace keelhouse::operations
