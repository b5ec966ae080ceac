/*
 * Works out which connector tools an agent may call through one installation on behalf of one
 * user, and writes that decision as JSON. ConnectorInstallationAccessFor sends two reads in one
 * transaction. The first is a reachability-and-rights query, in either its session form or its
 * inspection form. The second reads the grant rows. It then rejects unreachable rows,
 * non-participants, project mismatches and installations it cannot execute. Next it merges the
 * surviving grant names and, for legacy connections only, the catalog's implicit tools into one
 * name-to-write map. That map becomes sorted tool lists and an access class, which WriteJson then
 * writes out.
 */
#include <map>
#include <utility>
#include <vector>

#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// Reachability and the user's rights in one statement. $1 workspace, $2 installation, $3
// agent, $4 session, $5 user. Write rights come from the older workspace role.
constexpr std::string_view kConnectorAccessSessionAccess =
    "SELECT i.id, i.workspace_id::text, COALESCE(i.project_id, ''), i.capability, i.provider, "
    "COALESCE(c.handle, i.legacy_connection_id::text, ''), i.catalog_id, i.config::text, "
    "COALESCE(s.project_id, ''), "
    "EXISTS (SELECT 1 FROM agent_session_participants p WHERE p.workspace_id = s.workspace_id "
    "AND p.session_id = s.id AND p.user_id = wm.user_id), "
    "EXISTS (SELECT 1 FROM agent_session_participants p WHERE p.workspace_id = s.workspace_id "
    "AND p.session_id = s.id AND p.user_id = wm.user_id AND p.can_write) "
    "AND (wm.role::text IN ('owner', 'admin') OR (wm.role::text = 'member' "
    "AND (s.project_id IS NULL OR EXISTS (SELECT 1 FROM project_memberships pm "
    "WHERE pm.workspace_id = s.workspace_id AND pm.project_id = s.project_id "
    "AND pm.user_id = wm.user_id AND pm.role IN ('manager', 'contributor'))))) "
    "FROM connector_installations i "
    "JOIN agent_sessions s ON s.workspace_id = i.workspace_id AND s.id = $4 AND s.agent_id = $3 "
    "AND s.archived_at IS NULL "
    "JOIN agents a ON a.workspace_id = s.workspace_id AND a.id = s.agent_id "
    "AND a.deleted_at IS NULL "
    "JOIN workspace_memberships wm ON wm.workspace_id = i.workspace_id AND wm.user_id = $5::uuid "
    "LEFT JOIN connections c ON c.workspace_id = i.workspace_id AND c.id = i.legacy_connection_id "
    "WHERE i.workspace_id = $1::uuid AND i.id = $2 AND i.status = 'connected' "
    "AND i.revoked_at IS NULL "
    "AND (i.scope_kind = 'workspace' OR i.project_id = s.project_id) "
    "AND (s.project_id IS NULL OR a.workspace_wide OR EXISTS (SELECT 1 FROM agent_project_grants "
    "g WHERE g.workspace_id = a.workspace_id AND g.agent_id = a.id AND g.project_id = "
    "s.project_id)) "
    "AND (i.legacy_connection_id IS NULL OR (c.id IS NOT NULL AND c.revoked_at IS NULL "
    "AND c.status = 'connected'))";

// The same without a session: the installation's project stands in for the session's, and
// every reachable user counts as a participant. $4 is unused but keeps the parameter list.
constexpr std::string_view kInspectionAccess =
    "SELECT i.id, i.workspace_id::text, COALESCE(i.project_id, ''), i.capability, i.provider, "
    "COALESCE(c.handle, i.legacy_connection_id::text, ''), i.catalog_id, i.config::text, "
    "COALESCE(i.project_id, ''), true, "
    "(wm.role::text IN ('owner', 'admin') OR (wm.role::text = 'member' "
    "AND (i.project_id IS NULL OR EXISTS (SELECT 1 FROM project_memberships pm "
    "WHERE pm.workspace_id = i.workspace_id AND pm.project_id = i.project_id "
    "AND pm.user_id = wm.user_id AND pm.role IN ('manager', 'contributor'))))) "
    "FROM connector_installations i "
    "JOIN agents a ON a.workspace_id = i.workspace_id AND a.id = $3 AND a.deleted_at IS NULL "
    "JOIN workspace_memberships wm ON wm.workspace_id = i.workspace_id AND wm.user_id = $5::uuid "
    "LEFT JOIN connections c ON c.workspace_id = i.workspace_id AND c.id = i.legacy_connection_id "
    "WHERE i.workspace_id = $1::uuid AND i.id = $2 AND $4 = '' AND i.status = 'connected' "
    "AND i.revoked_at IS NULL "
    "AND (i.project_id IS NULL OR a.workspace_wide OR EXISTS (SELECT 1 FROM agent_project_grants "
    "g WHERE g.workspace_id = a.workspace_id AND g.agent_id = a.id AND g.project_id = i.project_id)) "
    "AND (i.legacy_connection_id IS NULL OR (c.id IS NOT NULL AND c.revoked_at IS NULL "
    "AND c.status = 'connected'))";

// The agent's own rows first, then the all-agents rows.
constexpr std::string_view kAccessGrants =
    "SELECT COALESCE(agent_id, ''), tool_names, access_class FROM connector_grants "
    "WHERE workspace_id = $1::uuid AND installation_id = $2 AND revoked_at IS NULL "
    "AND (agent_id = $3 OR agent_id IS NULL) ORDER BY agent_id NULLS LAST, access_class";

// Values for execution_kind; the branch in ConnectorInstallationAccessFor picks one, and any
// installation fitting neither kind is refused.
constexpr std::string_view kExecutionLegacy = "legacy_connection";
constexpr std::string_view kExecutionCustomMCP = "custom_mcp";

// Writes `key` followed by a JSON array, except that an empty list with null_when_empty set
// becomes JSON null instead of [].
void WriteNames(qor::json::Writer& w, std::string_view key, const std::vector<std::string>& names,
                bool null_when_empty) {
  w.Key(key);
  if (names.empty() && null_when_empty) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& n : names) w.String(n);
  w.EndArray();
}

}  // namespace

// Key order is fixed. project_id and endpoint are left out when empty, but connection_id is always
// written, as an empty string for custom MCP installations. tool_names is always an array, while
// write_tool_names is null when no tool is writable.
void WriteJson(qor::json::Writer& w, const ConnectorInstallationAccess& a) {
  w.BeginObject();
  w.Key("installation_id").String(a.installation_id);
  w.Key("workspace_id").String(a.workspace_id);
  if (!a.project_id.empty()) w.Key("project_id").String(a.project_id);
  w.Key("capability").String(a.capability);
  w.Key("provider").String(a.provider);
  w.Key("connection_id").String(a.legacy_connection_id);
  w.Key("execution_kind").String(a.execution_kind);
  if (!a.endpoint.empty()) w.Key("endpoint").String(a.endpoint);
  WriteNames(w, "tool_names", a.tool_names, false);
  WriteNames(w, "write_tool_names", a.write_tool_names, true);
  w.Key("access_class").String(a.access_class);
  w.EndObject();
}

// `project_id` is the project the caller claims and is compared only outside inspection.
// `inspection` picks the session-free query, where `session_id` must be empty for the query to
// match. The result holds sorted tool_names, the writable subset and an access class that agrees
// with that subset.
Result<ConnectorInstallationAccess> ConnectorInstallationAccessFor(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view installation_id,
    std::string_view agent_id, std::string_view session_id, std::string_view project_id,
    std::string_view user_id, bool inspection) {
  // Both reads travel together; the grants are used only once the installation is reachable.
  const std::vector<qor::pg::Param> reach = {workspace_id, installation_id, agent_id, session_id,
                                             user_id};
  // The grants query binds only $1 to $3. It matches rows granted to this agent and rows whose
  // agent_id is NULL, which means all agents.
  const std::vector<qor::pg::Param> own = {workspace_id, installation_id, agent_id};
  // Order matters: read[0] is the access row and read[1] the grants, and the code below indexes
  // them that way.
  const qor::pg::Statement reads[] = {
      {inspection ? kInspectionAccess : kConnectorAccessSessionAccess, reach},
      {kAccessGrants, own}};
  // Both results come back together, but the grants error is checked only after every access
  // decision, so a denial is reported ahead of any grants failure.
  auto read = db.pool().QueryEachInTx(ctx, {}, reads);
  if (!read[0]) return Fail(Classify(read[0].error()), "resolve connector installation access");
  // No row means some join or filter failed, for example an archived session, a deleted agent, a
  // user outside the workspace, a revoked or unconnected installation or legacy connection, a
  // scope mismatch or a project the agent has no grant for. All of these give the same error, and
  // the test below expects it to be ErrNotFound.
  if (read[0]->begin() == read[0]->end()) {
    return Fail(Classify(qor::pg::ErrNoRows), "resolve connector installation access");
  }
  // Columns are read in SELECT order. Column 5 is the connection handle, falling back to the
  // legacy id as text, and is empty only when the installation has no legacy connection.
  const qor::pg::Row row = *read[0]->begin();
  ConnectorInstallationAccess out;
  out.installation_id = std::string(row.Text(0));
  out.workspace_id = std::string(row.Text(1));
  out.project_id = std::string(row.Text(2));
  out.capability = std::string(row.Text(3));
  out.provider = std::string(row.Text(4));
  out.legacy_connection_id = std::string(row.Text(5));
  const std::string catalog_id(row.Text(6));
  const std::string config(row.Text(7));
  const std::string session_project(row.Text(8));
  // Columns 9 and 10 are the participant flag and the combined write right. If either fails to
  // decode as bool, the row's shape is wrong, so the error is internal rather than a denial.
  auto participant = row.Get<bool>(9);
  auto can_write = row.Get<bool>(10);
  if (!participant || !can_write) {
    return Fail(qor::ErrorKind::kInternal, "resolve connector installation access: malformed row");
  }
  // The inspection query selects a literal true here, so this check can only refuse in session
  // mode.
  if (!*participant) return Fail(domain::ErrForbidden, "not a participant of the session");
  // A session without a project yields '', so a caller naming any project for it is refused. The
  // test's direct call with the public-project session and project "" is refused here.
  if (!inspection && session_project != project_id) {
    return Fail(domain::ErrForbidden, "session of another project");
  }
  // A legacy connection takes precedence over the catalog id. Only the custom-mcp catalog entry
  // with the custom_mcp provider executes any other way.
  if (!out.legacy_connection_id.empty()) {
    out.execution_kind = std::string(kExecutionLegacy);
  } else if (catalog_id == "custom-mcp" && out.provider == "custom_mcp") {
    // The endpoint comes from the installation's stored config. If the config yields none, the
    // installation is refused rather than reported as missing.
    auto endpoint = CustomMCPEndpoint(config);
    if (!endpoint) return Fail(domain::ErrForbidden, "custom MCP endpoint");
    out.execution_kind = std::string(kExecutionCustomMCP);
    out.endpoint = std::move(*endpoint);
  } else {
    return Fail(domain::ErrForbidden, "connector installation cannot be executed");
  }

  const auto& grants = read[1];
  if (!grants) return Fail(Classify(grants.error()), "read connector grants");
  // Keying by name keeps the output sorted and free of duplicates. A value becomes true once any
  // surviving write row names the tool, and read rows never turn it back to false.
  std::map<std::string, bool> tools;  // name -> at write level
  std::string access_class;
  // Rows arrive with the agent's own rows first and the all-agents rows last, each group ordered
  // by access_class.
  for (const qor::pg::Row& g : *grants) {
    // All-agents rows come back as '' through COALESCE, so `own` is false for them.
    const bool own = g.Text(0) == agent_id;
    auto names = g.Get<std::vector<std::string>>(1);
    if (!names) return Fail(names.error(), "read connector grants");
    const std::string_view cls = g.Text(2);
    const bool write = cls == "write";
    // Write rows are dropped whole for a user without write rights, so their names do not even
    // appear as read tools.
    if (write && !*can_write) continue;
    bool sentinel = false;
    for (const std::string& n : *names) sentinel = sentinel || n == kCustomMCPAllTools;
    // A row holding the all-tools sentinel counts only on a custom MCP installation and only when
    // CustomMCPAllToolsGrantRowValid accepts it. On a legacy installation the row adds nothing at
    // all.
    if (sentinel && (out.execution_kind != kExecutionCustomMCP ||
                     !CustomMCPAllToolsGrantRowValid(*names, cls, *can_write, own))) {
      continue;
    }
    for (const std::string& n : *names) {
      // Names failing ValidText with limit 128 are skipped one by one, while the rest of the row
      // still counts; a 129-character name is dropped this way.
      if (!ValidText(n, 128)) continue;
      // Example: a read row naming "x" gives x→false, and a later write row naming "x" makes it
      // true. With the rows the other way round, emplace leaves x as true.
      if (write) {
        access_class = "write";
        tools[n] = true;
      } else {
        if (access_class.empty()) access_class = "read";
        tools.emplace(n, false);
      }
    }
  }
  // Implicit catalog tools apply only to legacy connections, and only when the catalog lists some
  // for this catalog id.
  std::vector<std::string> read_tools;
  std::vector<std::string> agent_tools;
  if (out.execution_kind == kExecutionLegacy &&
      ConnectorCatalogImplicitTools(catalog_id, read_tools, agent_tools)) {
    for (const std::string& n : read_tools) {
      // A read-only implicit tool never downgrades a name already granted for write, because
      // emplace keeps the existing entry.
      if (tools.emplace(n, false).second && access_class.empty()) access_class = "read";
    }
    // Agent tools are added at write level only when the user has write rights, which upgrades any
    // matching read entries.
    if (*can_write) {
      for (const std::string& n : agent_tools) tools[n] = true;
      if (!agent_tools.empty()) access_class = "write";
    }
  }
  // Example: an installation whose catalog gives no implicit tools and whose only grant names an
  // invalid tool ends with an empty map and is refused.
  if (access_class.empty() || tools.empty()) {
    return Fail(domain::ErrForbidden, "no connector tool is granted");
  }
  for (const auto& [name, write] : tools) {
    out.tool_names.push_back(name);
    if (write) out.write_tool_names.push_back(name);
  }
  // The class follows the tools actually held, so a read grant plus withheld writes stays
  // "read".
  out.access_class = out.write_tool_names.empty() ? "read" : "write";
  return out;
}

}  // namespace keelhouse::collaboration
