/*
 * Reads and rewrites the per-agent tool grants of a connector installation, and revokes single
 * grants, recording each change as a collaboration event. Every grant query selects the same
 * columns through ConnectorGrantsSql, so ScanGrant's column indices hold for all of them.
 * ReplaceExplicitConnectorGrants works in one serializable event transaction. It locks the
 * installation, checks the caller's tool lists against the catalog and the agents against the
 * workspace, and rewrites the explicit grants only when they differ from what is wanted.
 * RevokeConnectorGrant revokes one grant and appends its event in its own transaction.
 */
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// A grant with no agent comes back with an empty string, which WriteJson treats as a reason to
// leave the agentId key out. The order here fixes the indices ScanGrant reads.
constexpr std::string_view kGrantColumns =
    "id, workspace_id::text, installation_id, COALESCE(agent_id, ''), tool_names, access_class, "
    "created_at";

std::string ConnectorGrantsSql(std::string_view head, std::string_view tail) {
  return qor::StrCat(head, kGrantColumns, tail);
}

// Lists only live grants, oldest first; id breaks ties between grants created at the same instant.
const std::string kListGrants = ConnectorGrantsSql(
    "SELECT ",
    " FROM connector_grants WHERE workspace_id = $1::uuid AND installation_id = $2 "
    "AND revoked_at IS NULL ORDER BY created_at, id");

// Sorts agent ids in byte order with agentless rows first, then by access class. The list returned
// after a replacement therefore has a fixed order that does not depend on the database locale.
const std::string kListGrantsTx = ConnectorGrantsSql(
    "SELECT ",
    " FROM connector_grants WHERE workspace_id = $1::uuid AND installation_id = $2 "
    "AND revoked_at IS NULL ORDER BY agent_id COLLATE \"C\" NULLS FIRST, access_class, "
    "created_at, id");

// FOR UPDATE holds the installation row until commit, so two replacements on one installation run
// one after the other. A revoked or unknown installation yields no row, and the lock step fails.
constexpr std::string_view kLockInstallation =
    "SELECT COALESCE(project_id, ''), catalog_id, version FROM connector_installations "
    "WHERE workspace_id = $1::uuid AND id = $2 AND revoked_at IS NULL FOR UPDATE";

// Each matching live agent row is counted once. A duplicate id in the list therefore leaves the
// count short of the list size, and the replacement is refused.
constexpr std::string_view kCountLiveAgents =
    "SELECT count(*) FROM agents WHERE workspace_id = $1::uuid AND id = ANY($2::text[]) "
    "AND deleted_at IS NULL";

// Sorted by agent in byte order and then by access class, so the result can be compared element by
// element with the templates built from agent_ids. Rows with no agent are not read.
constexpr std::string_view kExplicitTemplates =
    "SELECT agent_id, access_class, tool_names FROM connector_grants "
    "WHERE workspace_id = $1::uuid AND installation_id = $2 AND revoked_at IS NULL "
    "AND agent_id IS NOT NULL ORDER BY agent_id COLLATE \"C\", access_class";

// Leaves grants with no agent untouched; only agent-specific grants are cleared before the wanted
// ones are written back.
constexpr std::string_view kRevokeExplicit =
    "UPDATE connector_grants SET revoked_at = now() WHERE workspace_id = $1::uuid "
    "AND installation_id = $2 AND revoked_at IS NULL AND agent_id IS NOT NULL";

// The unique key includes revoked rows, so a returning agent revives its old row and id.
constexpr std::string_view kUpsertGrant =
    "INSERT INTO connector_grants (workspace_id, installation_id, agent_id, tool_names, "
    "access_class, created_by) VALUES ($1::uuid, $2, $3, $4::text[], $5, $6::uuid) "
    "ON CONFLICT (installation_id, agent_id, access_class) DO UPDATE SET "
    "tool_names = EXCLUDED.tool_names, created_by = EXCLUDED.created_by, created_at = now(), "
    "revoked_at = NULL";

// Returns the raised version, which the replacement event carries as its aggregate version.
constexpr std::string_view kRaiseVersion =
    "UPDATE connector_installations SET version = version + 1, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND id = $2 AND revoked_at IS NULL RETURNING version";

// The join on a live installation means that a grant already revoked, or one whose installation is
// revoked, updates nothing and returns no row.
constexpr std::string_view kRevokeGrant =
    "UPDATE connector_grants g SET revoked_at = now() FROM connector_installations i "
    "WHERE g.workspace_id = $1::uuid AND g.installation_id = $2 AND g.id = $3 "
    "AND g.revoked_at IS NULL AND i.workspace_id = g.workspace_id AND i.id = g.installation_id "
    "AND i.revoked_at IS NULL RETURNING COALESCE(i.project_id, '')";

// Every revocation of a grant needs a version of its own: a revived grant is revoked again.
constexpr std::string_view kNextGrantVersion =
    "SELECT GREATEST(COALESCE(max(aggregate_version), 1) + 1, 2) FROM collaboration_events "
    "WHERE workspace_id = $1::uuid AND aggregate_type = 'connector_grant' AND aggregate_id = $2";

// One wanted or existing agent grant. The defaulted equality compares agent, access class and tool
// names, and tool order counts.
struct GrantTemplate {
  std::string agent_id;
  std::string access_class;
  std::vector<std::string> tool_names;
  bool operator==(const GrantTemplate&) const = default;
};

// Indices follow kGrantColumns. Tool names and creation time are the only typed reads, and if
// either fails the result is an internal error.
Result<ConnectorGrant> ScanGrant(const qor::pg::Row& row) {
  ConnectorGrant g;
  g.id = std::string(row.Text(0));
  g.workspace_id = std::string(row.Text(1));
  g.installation_id = std::string(row.Text(2));
  g.agent_id = std::string(row.Text(3));
  auto tools = row.Get<std::vector<std::string>>(4);
  auto created_at = row.Get<qor::Time>(6);
  if (!tools || !created_at) return Fail(qor::ErrorKind::kInternal, "scan connector grant");
  g.tool_names = std::move(*tools);
  g.access_class = std::string(row.Text(5));
  g.created_at = *created_at;
  return g;
}

// Stops at the first bad row and returns its error, so a caller gets either every grant or none.
Result<std::vector<ConnectorGrant>> ScanGrants(const qor::pg::Rows& rows) {
  std::vector<ConnectorGrant> out;
  out.reserve(rows.size());
  for (const qor::pg::Row& row : rows) {
    auto g = ScanGrant(row);
    if (!g) return Fail(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

// Reads column 0 of a single-row result as an integer. A missing row is passed through Classify,
// while a bad value keeps its own error.
Result<int64_t> SingleInt(const Result<qor::pg::Row>& row, std::string_view what) {
  if (!row) return Fail(Classify(row.error()), what);
  auto v = row->Get<int64_t>(0);
  if (!v) return Fail(v.error(), what);
  return *v;
}

}  // namespace

void WriteJson(qor::json::Writer& w, const ConnectorGrant& g) {
  w.BeginObject();
  w.Key("id").String(g.id);
  w.Key("workspaceId").String(g.workspace_id);
  w.Key("installationId").String(g.installation_id);
  if (!g.agent_id.empty()) w.Key("agentId").String(g.agent_id);
  w.Key("toolNames").BeginArray();
  for (const std::string& t : g.tool_names) w.String(t);
  w.EndArray();
  w.Key("accessClass").String(g.access_class);
  w.Key("createdAt").Time(g.created_at);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, ReplaceConnectorGrantsInput& in) {
  o.Field("agentIds", in.agent_ids);
}

Result<std::vector<ConnectorGrant>> ListConnectorGrants(Postgres& db, const Ctx& ctx,
                                                        std::string_view workspace_id,
                                                        std::string_view installation_id) {
  auto rows = db.pool().Query(ctx, kListGrants, {workspace_id, installation_id});
  if (!rows) return Fail(Classify(rows.error()), "list connector grants");
  return ScanGrants(*rows);
}

Result<std::vector<ConnectorGrant>> ReplaceExplicitConnectorGrants(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id,
    std::string_view installation_id, std::string_view actor_user_id,
    const std::vector<std::string>& agent_ids, const std::vector<std::string>& read_tools,
    const std::vector<std::string>& write_tools) {
  auto tx =
      db.BeginEventMutation(ctx, workspace_id, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  auto locked = tx->QueryRow(ctx, kLockInstallation, {workspace_id, installation_id});
  if (!locked) return Fail(Classify(locked.error()), "lock connector installation");
  const std::string project_id(locked->Text(0));
  std::vector<std::string> want_read;
  std::vector<std::string> want_write;
  // The caller's read and write lists must equal, element for element, what the catalog gives for
  // this installation's catalog id. An unknown catalog id or any difference becomes a conflict
  // instead of a grant of stale tools.
  if (!ConnectorCatalogGrantTools(locked->Text(1), want_read, want_write) ||
      want_read != read_tools || want_write != write_tools) {
    return Fail(domain::ErrConflict, "connector catalog tools changed");
  }
  if (!agent_ids.empty()) {
    auto live = SingleInt(tx->QueryRow(ctx, kCountLiveAgents, {workspace_id, agent_ids}),
                          "count granted agents");
    if (!live) return Fail(live.error());
    if (*live != static_cast<int64_t>(agent_ids.size())) {
      return Fail(domain::ErrConflict, "granted agent is not a live agent of the workspace");
    }
  }
  // For each agent a read template comes before a write template, and an empty tool list adds
  // none. Empty read and write lists therefore revoke every explicit grant. Example: agents a and
  // b with both lists set give a/read, a/write, b/read, b/write.
  std::vector<GrantTemplate> desired;
  for (const std::string& agent : agent_ids) {
    if (!read_tools.empty()) desired.push_back({agent, "read", read_tools});
    if (!write_tools.empty()) desired.push_back({agent, "write", write_tools});
  }
  auto rows = tx->Query(ctx, kExplicitTemplates, {workspace_id, installation_id});
  if (!rows) return Fail(Classify(rows.error()), "read connector grants");
  std::vector<GrantTemplate> current;
  for (const qor::pg::Row& row : *rows) {
    auto tools = row.Get<std::vector<std::string>>(2);
    if (!tools) return Fail(tools.error(), "read connector grants");
    current.push_back({std::string(row.Text(0)), std::string(row.Text(1)), std::move(*tools)});
  }
  // The lists match only when agent_ids arrive in the byte order the query sorts by and the tool
  // lists match in order. Any other difference runs the full rewrite. When they match, no version
  // is raised and no event is written.
  if (current != desired) {
    if (auto n = tx->Exec(ctx, kRevokeExplicit, {workspace_id, installation_id}); !n) {
      return Fail(Classify(n.error()), "revoke connector grants");
    }
    // Each upsert revives a revoked row where one exists, so an agent that is granted again keeps
    // its old grant id.
    for (const GrantTemplate& t : desired) {
      if (auto n = tx->Exec(ctx, kUpsertGrant,
                            {workspace_id, installation_id, t.agent_id, t.tool_names,
                             t.access_class, actor_user_id});
          !n) {
        return Fail(Classify(n.error()), "write connector grant");
      }
    }
    auto version = SingleInt(tx->QueryRow(ctx, kRaiseVersion, {workspace_id, installation_id}),
                             "raise installation version");
    if (!version) return Fail(version.error());
    // The payload names the installation and the full agent list. It holds null rather than an
    // empty array when every explicit grant was removed.
    std::string payload;
    qor::json::Writer w(payload);
    w.BeginObject().Key("id").String(installation_id).Key("agentIds");
    if (agent_ids.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const std::string& a : agent_ids) w.String(a);
      w.EndArray();
    }
    w.EndObject();
    auto event = AppendEvent(ctx, *tx, workspace_id,
                             ContentEvent(kConnectorGrantsReplaced, workspace_id, project_id,
                                          installation_id, *version, actor_user_id,
                                          std::move(payload)));
    if (!event) return Fail(event.error());
  }
  // Read inside the transaction, so the returned grants already show the writes above.
  auto live = tx->Query(ctx, kListGrantsTx, {workspace_id, installation_id});
  if (!live) return Fail(Classify(live.error()), "list connector grants");
  auto grants = ScanGrants(*live);
  if (!grants) return Fail(grants.error());
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "replace connector grants");
  return grants;
}

Status RevokeConnectorGrant(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                            std::string_view installation_id, std::string_view grant_id,
                            std::string_view actor_user_id) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return Fail(tx.error());
  // An unknown grant, one already revoked, or one of a revoked installation gives no row and fails
  // the call before any event is written.
  auto row = tx->QueryRow(ctx, kRevokeGrant, {workspace_id, installation_id, grant_id});
  if (!row) return Fail(Classify(row.error()), "revoke connector grant");
  const std::string project_id(row->Text(0));
  // Example: a grant with no events gets version 2, and one whose latest event is version 3 gets
  // version 4.
  auto version = SingleInt(tx->QueryRow(ctx, kNextGrantVersion, {workspace_id, grant_id}),
                           "next grant event version");
  if (!version) return Fail(version.error());
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject().Key("id").String(grant_id).Key("installationId").String(installation_id);
  w.EndObject();
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           ContentEvent(kConnectorGrantRevoked, workspace_id, project_id, grant_id,
                                        *version, actor_user_id, std::move(payload)));
  if (!event) return Fail(event.error());
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "revoke connector grant");
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
