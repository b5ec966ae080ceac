/*
 * Creates, lists, loads and revokes connector installations of a workspace, and checks the input
 * before creation. NormalizeConnectorInstallationInput resolves the catalog entry and takes
 * capability and provider from it. For a custom MCP entry it rebuilds the config from a checked
 * endpoint; for any other entry it requires an empty config. CreateConnectorInstallation inserts
 * the row and its creation event inside db.Idempotent. RevokeConnectorInstallation marks the row
 * revoked, clears its credential columns, revokes its grants and writes a revocation event only
 * when that version has none.
 */
#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// Checked after trimming, so surrounding spaces do not count toward it.
constexpr std::size_t kMaxEndpointBytes = 2048;

constexpr std::string_view kInstallationColumns =
    "id, workspace_id::text, COALESCE(project_id, ''), catalog_id, capability, provider, "
    "display_name, scope_kind, status, version, config::text, created_at, updated_at, "
    "revoked_at";

std::string ConnectorInstallationsSql(std::string_view head, std::string_view tail) {
  return qor::StrCat(head, kInstallationColumns, tail);
}

// A workspace-scoped installation is listed for anyone. Any other scope needs a membership row for
// user $2 in the installation's project. Revoked rows are left out.
const std::string kListInstallations = ConnectorInstallationsSql(
    "SELECT ",
    " FROM connector_installations i WHERE i.workspace_id = $1::uuid "
    "AND i.revoked_at IS NULL AND (i.scope_kind = 'workspace' OR EXISTS (SELECT 1 "
    "FROM project_memberships m WHERE m.workspace_id = i.workspace_id "
    "AND m.project_id = i.project_id AND m.user_id = $2::uuid)) "
    "ORDER BY i.created_at, i.id");

const std::string kSelectInstallation = ConnectorInstallationsSql(
    "SELECT ",
    " FROM connector_installations WHERE workspace_id = $1::uuid AND id = $2 "
    "AND revoked_at IS NULL");

// The empty tail leaves RETURNING with the full column list, so the inserted row scans like any
// other.
const std::string kInsertInstallation = ConnectorInstallationsSql(
    "INSERT INTO connector_installations (workspace_id, project_id, catalog_id, capability, "
    "provider, display_name, scope_kind, status, config, created_by) "
    "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9::jsonb, $10::uuid) RETURNING ",
    "");

// No revoked_at filter, so the target of an already revoked installation can still be read. A null
// project or legacy id comes back as an empty string.
constexpr std::string_view kSelectRevocationTarget =
    "SELECT COALESCE(project_id, ''), COALESCE(legacy_connection_id::text, '') "
    "FROM connector_installations WHERE workspace_id = $1::uuid AND id = $2";

// Also matches revoked rows, so a repeated revocation still finds and locks the row. The third
// column tells the two cases apart.
constexpr std::string_view kLockForRevocation =
    "SELECT COALESCE(project_id, ''), version, revoked_at IS NOT NULL "
    "FROM connector_installations WHERE workspace_id = $1::uuid AND id = $2 FOR UPDATE";

// Run only when the lock showed the row live; the revoked_at guard makes it match nothing
// otherwise. The stored credential fields are cleared together with the revocation.
constexpr std::string_view kMarkRevoked =
    "UPDATE connector_installations SET status = 'revoked', revoked_at = now(), "
    "version = version + 1, credential_ciphertext = NULL, credential_nonce = NULL, "
    "credential_key_version = NULL "
    "WHERE workspace_id = $1::uuid AND id = $2 AND revoked_at IS NULL RETURNING version";

constexpr std::string_view kRevokeInstallationGrants =
    "UPDATE connector_grants SET revoked_at = now() "
    "WHERE workspace_id = $1::uuid AND installation_id = $2 AND revoked_at IS NULL";

// Lets RevokeConnectorInstallation append a revocation event only when the installation has no
// event at that version yet.
constexpr std::string_view kVersionHasEvent =
    "SELECT EXISTS (SELECT 1 FROM collaboration_events WHERE workspace_id = $1::uuid "
    "AND aggregate_type = 'connector_installation' AND aggregate_id = $2 "
    "AND aggregate_version = $3)";

// A literal IPv4 or IPv6 address, the forms a resolver would not be asked about.
bool IsIPLiteral(const std::string& host) {
  // Sixteen bytes hold either address form; inet_pton returns 1 only when the whole string parses
  // as that family.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Error InvalidEndpoint() {
  return Error(qor::ErrorKind::kInvalidArgument, "custom MCP endpoint is invalid");
}

}  // namespace

// An empty config is written as {}, so the config key never carries empty raw text.
void WriteJson(qor::json::Writer& w, const ConnectorInstallation& i) {
  w.BeginObject();
  w.Key("id").String(i.id);
  w.Key("workspaceId").String(i.workspace_id);
  if (!i.project_id.empty()) w.Key("projectId").String(i.project_id);
  w.Key("catalogId").String(i.catalog_id);
  w.Key("capability").String(i.capability);
  w.Key("provider").String(i.provider);
  w.Key("displayName").String(i.display_name);
  w.Key("scopeKind").String(i.scope_kind);
  w.Key("status").String(i.status);
  w.Key("version").Int(i.version);
  w.Key("config").Raw(i.config.empty() ? std::string_view("{}") : std::string_view(i.config));
  w.Key("createdAt").Time(i.created_at);
  w.Key("updatedAt").Time(i.updated_at);
  if (i.revoked_at) w.Key("revokedAt").Time(*i.revoked_at);
  w.EndObject();
}

// A missing or null config decodes to {}, matching what WriteJson emits for an empty one.
void DecodeJson(qor::json::ObjectReader& o, ConnectorInstallation& i) {
  qor::json::Raw config;
  o.Field("id", i.id);
  o.Field("workspaceId", i.workspace_id);
  o.Field("projectId", i.project_id);
  o.Field("catalogId", i.catalog_id);
  o.Field("capability", i.capability);
  o.Field("provider", i.provider);
  o.Field("displayName", i.display_name);
  o.Field("scopeKind", i.scope_kind);
  o.Field("status", i.status);
  o.Field("version", i.version);
  o.Field("config", config);
  o.Field("createdAt", i.created_at);
  o.Field("updatedAt", i.updated_at);
  o.Field("revokedAt", i.revoked_at);
  i.config = config.empty() || config.IsNull() ? "{}" : std::move(config.text);
}

void WriteJson(qor::json::Writer& w, const CreateConnectorInstallationInput& in) {
  w.BeginObject();
  if (!in.project_id.empty()) w.Key("projectId").String(in.project_id);
  w.Key("catalogId").String(in.catalog_id);
  w.Key("capability").String(in.capability);
  w.Key("provider").String(in.provider);
  w.Key("displayName").String(in.display_name);
  w.Key("scopeKind").String(in.scope_kind);
  w.Key("config").Raw(in.config);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, CreateConnectorInstallationInput& in) {
  o.Field("projectId", in.project_id);
  o.Field("catalogId", in.catalog_id);
  o.Field("capability", in.capability);
  o.Field("provider", in.provider);
  o.Field("displayName", in.display_name);
  o.Field("scopeKind", in.scope_kind);
  o.Field("config", in.config);
}

// Returns a rebuilt URL rather than the raw text: a lowercase https scheme, a lowercase host
// without a trailing dot, and the path as encoded. Example: host Api.Host.Name. becomes
// api.host.name, and a path of /mcp is kept.
Result<std::string> CustomMCPEndpoint(std::string_view raw_config) {
  std::string endpoint;
  Status decoded = qor::json::DecodeObject(
      raw_config, {}, [&](qor::json::ObjectReader& o) { o.Field("endpoint", endpoint); });
  if (!decoded) {
    // Trailing data after the object gets its own message; every other decode error is returned as
    // it is.
    if (decoded.error().Is(qor::json::ErrTrailingData)) {
      return Fail(qor::ErrorKind::kInvalidArgument,
                  "custom MCP config must contain one JSON object");
    }
    return Fail(decoded.error());
  }
  const std::string_view trimmed = qor::text::TrimSpace(endpoint);
  // An endpoint that is empty after trimming, or longer than 2048 bytes, is rejected before
  // parsing.
  if (trimmed.empty() || trimmed.size() > kMaxEndpointBytes) return Fail(InvalidEndpoint());
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return Fail(InvalidEndpoint());
  const boost::urls::url_view& u = *parsed;
  // The scheme is compared without regard to case. Any port, credentials, query or fragment is
  // refused, so the rebuilt URL loses nothing by leaving them out.
  if (qor::text::ToLowerAscii(std::string_view(u.scheme())) != "https" || !u.has_authority() ||
      u.has_userinfo() || u.has_port() || u.has_query() || u.has_fragment()) {
    return Fail(InvalidEndpoint());
  }
  // A percent-encoded host could name anything once decoded; only plain names pass.
  const std::string encoded_host(u.encoded_host());
  if (encoded_host.empty() || encoded_host.find('%') != std::string::npos) {
    return Fail(InvalidEndpoint());
  }
  // Bracketed hosts are refused outright; a plain IPv4 literal is caught by IsIPLiteral further
  // down.
  if (u.host_type() == boost::urls::host_type::ipv6 ||
      u.host_type() == boost::urls::host_type::ipvfuture) {
    return Fail(qor::ErrorKind::kInvalidArgument, "custom MCP endpoint must use public DNS");
  }
  std::string host = qor::text::ToLowerAscii(encoded_host);
  // One trailing dot is dropped, so a fully qualified name compares and is stored like the plain
  // one. A host that is only a dot becomes empty and is refused.
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return Fail(InvalidEndpoint());
  if (host == "localhost" || host.ends_with(".localhost") || IsIPLiteral(host)) {
    return Fail(qor::ErrorKind::kInvalidArgument, "custom MCP endpoint must use public DNS");
  }
  // The result is built only from parts that passed the checks above.
  std::string out = "https://";
  out += host;
  out += std::string_view(u.encoded_path());
  return out;
}

// Rewrites the input in place for creation. Every failure is returned as a conflict, and fields
// already assigned before the failure stay assigned. Example: a custom MCP entry gets config
// {"endpoint": ...} and status connected, while any other entry gets {} and pending.
Status NormalizeConnectorInstallationInput(CreateConnectorInstallationInput& in) {
  const std::string catalog_id(qor::text::TrimSpace(in.catalog_id));
  const ConnectorCatalogEntry* entry = FindConnectorCatalogEntry(catalog_id);
  if (entry == nullptr) return Fail(domain::ErrConflict, "connector catalog id");
  in.catalog_id = catalog_id;
  in.capability = entry->item.capability;
  in.provider = entry->item.provider;
  in.initial_status = "pending";
  if (entry->native_kind == kNativeKindCustomMCP) {
    auto endpoint = CustomMCPEndpoint(in.config.text);
    // Endpoint errors keep their message but become conflicts, like the other checks here.
    if (!endpoint) return Fail(domain::ErrConflict, endpoint.error().Message());
    std::string config;
    qor::json::Writer w(config);
    w.BeginObject().Key("endpoint").String(*endpoint).EndObject();
    in.config.text = std::move(config);
    in.initial_status = "connected";
    return qor::Ok();
  }
  // An absent, null or {} config is accepted. Anything else, including text that does not parse,
  // is a conflict.
  if (!in.config.empty() && !in.config.IsNull()) {
    auto value = qor::json::Parse(in.config.text);
    if (!value || !value->is_object() || !value->members().empty()) {
      return Fail(domain::ErrConflict, "connector config must be empty");
    }
  }
  in.config.text = "{}";
  return qor::Ok();
}

// Indices follow kInstallationColumns. The id is a typed read, the other text columns are plain
// text, and revoked_at is an optional time, so a live row scans with no revocation time.
Result<ConnectorInstallation> ScanConnector(const qor::pg::Row& row) {
  ConnectorInstallation i;
  auto id = row.Get<std::string>(0);
  if (!id) return Fail(Classify(id.error()), "scan connector installation");
  i.id = std::move(*id);
  i.workspace_id = std::string(row.Text(1));
  i.project_id = std::string(row.Text(2));
  i.catalog_id = std::string(row.Text(3));
  i.capability = std::string(row.Text(4));
  i.provider = std::string(row.Text(5));
  i.display_name = std::string(row.Text(6));
  i.scope_kind = std::string(row.Text(7));
  i.status = std::string(row.Text(8));
  auto version = row.Get<int64_t>(9);
  auto created_at = row.Get<qor::Time>(11);
  auto updated_at = row.Get<qor::Time>(12);
  auto revoked_at = row.Get<std::optional<qor::Time>>(13);
  if (!version || !created_at || !updated_at || !revoked_at) {
    return Fail(qor::ErrorKind::kInternal, "scan connector installation: malformed row");
  }
  i.version = *version;
  i.config = SafeConnectorConfig(row.Text(10)).json;
  i.created_at = *created_at;
  i.updated_at = *updated_at;
  i.revoked_at = *revoked_at;
  return i;
}

Result<std::vector<ConnectorInstallation>> ListConnectorInstallations(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view user_id) {
  // Any row that fails to scan fails the whole list.
  auto rows = db.pool().Query(ctx, kListInstallations, {workspace_id, user_id});
  if (!rows) return Fail(Classify(rows.error()), "list connector installations");
  std::vector<ConnectorInstallation> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto i = ScanConnector(row);
    if (!i) return Fail(i.error());
    out.push_back(std::move(*i));
  }
  return out;
}

Result<ConnectorInstallation> LoadConnectorInstallation(Postgres& db, const Ctx& ctx,
                                                        std::string_view workspace_id,
                                                        std::string_view installation_id) {
  auto row = db.pool().QueryRow(ctx, kSelectInstallation, {workspace_id, installation_id});
  if (!row) return Fail(Classify(row.error()), "read connector installation");
  return ScanConnector(*row);
}

Result<ConnectorInstallationRevocationTarget> LoadConnectorInstallationRevocationTarget(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id,
    std::string_view installation_id) {
  auto row = db.pool().QueryRow(ctx, kSelectRevocationTarget, {workspace_id, installation_id});
  if (!row) return Fail(Classify(row.error()), "read connector installation");
  return ConnectorInstallationRevocationTarget{std::string(row->Text(0)),
                                               std::string(row->Text(1))};
}

Result<Created<ConnectorInstallation>> CreateConnectorInstallation(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view actor_user_id,
    const CreateConnectorInstallationInput& input, const Mutation& mutation) {
  const std::string ws(workspace_id);
  const std::string actor(actor_user_id);
  // run is handed to db.Idempotent together with the encoded input and the idempotency key. It
  // returns the response body with status 201, and DecodeResult turns the answer back into an
  // installation.
  auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    // A blank or space-only project id is stored as NULL, which COALESCE turns back into an empty
    // string on read.
    const std::string_view project = qor::text::TrimSpace(input.project_id);
    // An empty config is stored as an empty JSON object.
    const std::string config = input.config.empty() ? "{}" : input.config.text;
    auto row = tx.QueryRow(
        ctx, kInsertInstallation,
        {ws, project.empty() ? qor::pg::Param(std::nullopt) : qor::pg::Param(project),
         input.catalog_id, input.capability, input.provider, input.display_name, input.scope_kind,
         input.initial_status, config, actor});
    if (!row) return Fail(Classify(row.error()), "insert connector installation");
    auto installation = ScanConnector(*row);
    if (!installation) return Fail(installation.error());
    // The same encoded record serves as both the event body and the response body.
    std::string body = EncodeRecord(*installation);
    auto event = AppendEvent(
        ctx, tx, ws,
        ContentEvent(kConnectorInstallationCreated, ws, installation->project_id,
                       installation->id, installation->version, actor, body));
    if (!event) return Fail(event.error());
    return std::pair<std::string, int>(std::move(body), 201);
  };
  auto answer = db.Idempotent(ctx, ws, actor, "connector-installation.create",
                              mutation.idempotency_key, EncodeRecord(input), run);
  return DecodeResult<ConnectorInstallation>(answer);
}

Status RevokeConnectorInstallation(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view installation_id,
                                   std::string_view actor_user_id) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return Fail(tx.error());
  auto locked = tx->QueryRow(ctx, kLockForRevocation, {workspace_id, installation_id});
  if (!locked) return Fail(Classify(locked.error()), "lock connector installation");
  const std::string project_id(locked->Text(0));
  auto version = locked->Get<int64_t>(1);
  auto revoked = locked->Get<bool>(2);
  if (!version || !revoked) {
    return Fail(qor::ErrorKind::kInternal, "lock connector installation: malformed row");
  }
  // Starts at the stored version; for a live row it becomes the version raised by kMarkRevoked.
  // Example: a live row at version 4 is revoked at 5 and the event carries 5, while a row revoked
  // earlier at 5 keeps 5.
  int64_t current = *version;
  if (!*revoked) {
    auto marked = tx->QueryRow(ctx, kMarkRevoked, {workspace_id, installation_id});
    if (!marked) return Fail(Classify(marked.error()), "revoke connector installation");
    auto v = marked->Get<int64_t>(0);
    if (!v) return Fail(v.error(), "revoke connector installation");
    current = *v;
  }
  // Runs on both paths, so grants still live on an already revoked installation are cleared as
  // well.
  if (auto n = tx->Exec(ctx, kRevokeInstallationGrants, {workspace_id, installation_id}); !n) {
    return Fail(Classify(n.error()), "revoke connector grants");
  }
  auto has_event = tx->QueryRow(ctx, kVersionHasEvent, {workspace_id, installation_id, current});
  if (!has_event) return Fail(Classify(has_event.error()), "read installation events");
  auto exists = has_event->Get<bool>(0);
  if (!exists) return Fail(exists.error(), "read installation events");
  // Appends only when no installation event has this version yet. Repeating the call on a revoked
  // installation whose event exists therefore writes nothing new.
  if (!*exists) {
    std::string payload;
    qor::json::Writer w(payload);
    w.BeginObject().Key("id").String(installation_id).EndObject();
    auto event = AppendEvent(ctx, *tx, workspace_id,
                             ContentEvent(kConnectorInstallationRevoked, workspace_id,
                                            project_id, installation_id, current, actor_user_id,
                                            std::move(payload)));
    if (!event) return Fail(event.error());
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "revoke connector");
  return qor::Ok();
}

// Checks the 8-4-4-4-12 shape: hyphens at offsets 8, 13, 18 and 23, and hex digits of either case
// everywhere else. Version and variant digits are not checked.
bool IsUUIDText(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace keelhouse::collaboration
