#pragma once
// Connector installations, their grants, the installation access the connector tool service
// asks for, and the audit of its tool calls: the records, the input rules, and the
// repository functions over connector_installations, connector_grants, audit_events and
// connector_installation_usage_outcomes. Repository functions block on the database and
// return domain errors through Classify; input rules are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/managed_hooks.hpp"
#include "services/keelhouse/internal/domain/connector_records.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Row;
}  // namespace qor::pg

namespace keelhouse::collaboration {

class Postgres;

struct ConnectorInstallation {
  std::string id;  // "cni_" + 32 hex digits
  std::string workspace_id;
  std::string project_id;  // empty for a workspace installation
  std::string catalog_id;
  std::string capability;
  std::string provider;
  std::string display_name;
  std::string scope_kind;  // workspace or project
  std::string status;      // pending, connected, degraded, revoked
  int64_t version = 0;
  std::string config = "{}";  // scrubbed JSON object text
  qor::Time created_at{};
  qor::Time updated_at{};
  std::optional<qor::Time> revoked_at;
};
// {"id", "workspaceId", "projectId"?, "catalogId", "capability", "provider", "displayName",
// "scopeKind", "status", "version", "config", "createdAt", "updatedAt", "revokedAt"?}.
void WriteJson(qor::json::Writer& w, const ConnectorInstallation& i);
void DecodeJson(qor::json::ObjectReader& o, ConnectorInstallation& i);

struct CreateConnectorInstallationInput {
  std::string project_id;
  std::string catalog_id;
  std::string capability;  // replaced by the catalog entry's
  std::string provider;    // replaced by the catalog entry's
  std::string display_name;
  std::string scope_kind;
  qor::json::Raw config;
  std::string initial_status;  // set by normalisation; never serialised
};
// {"projectId"?, "catalogId", "capability", "provider", "displayName", "scopeKind",
// "config"}.
void WriteJson(qor::json::Writer& w, const CreateConnectorInstallationInput& in);
void DecodeJson(qor::json::ObjectReader& o, CreateConnectorInstallationInput& in);

// One installation's project and legacy connection (empty when none), revoked or not.
struct ConnectorInstallationRevocationTarget {
  std::string project_id;
  std::string legacy_connection_id;
};

// Looks the trimmed catalog id up and takes the entry's capability and provider. Custom MCP:
// the config becomes {"endpoint": <canonical endpoint>} and the status "connected"; any other
// entry: the config must be empty, null or {} and becomes {}, status "pending". Every
// failure is domain::ErrConflict.
Status NormalizeConnectorInstallationInput(CreateConnectorInstallationInput& in);

// The canonical https endpoint of a custom MCP config {"endpoint": "..."}: one object with
// only that key, the text trimmed and at most 2048 bytes, https without user information,
// port, query or fragment, the host lower-cased without one trailing dot and neither
// localhost, *.localhost nor an IP literal. Errors (invalid argument) carry the reason.
Result<std::string> CustomMCPEndpoint(std::string_view raw_config);

// Reads id, workspace id, project id, catalog id, capability, provider, display name, scope
// kind, status, version, config, created_at, updated_at, revoked_at; the config scrubbed.
Result<ConnectorInstallation> ScanConnector(const qor::pg::Row& row);

// Live installations of the workspace that are workspace-scoped or in a project where the
// user has a project role, by creation time then id.
Result<std::vector<ConnectorInstallation>> ListConnectorInstallations(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view user_id);
// The live installation; not found when absent or revoked.
Result<ConnectorInstallation> LoadConnectorInstallation(Postgres& db, const Ctx& ctx,
                                                        std::string_view workspace_id,
                                                        std::string_view installation_id);
// The target of an installation, revoked or not; not found when absent.
Result<ConnectorInstallationRevocationTarget> LoadConnectorInstallationRevocationTarget(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id,
    std::string_view installation_id);
// Idempotent under "connector-installation.create": inserts the normalised input and
// "connector.installation.created"; status 201 (or the recorded one).
Result<Created<ConnectorInstallation>> CreateConnectorInstallation(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view actor_user_id,
    const CreateConnectorInstallationInput& input, const Mutation& mutation);
// Marks the installation revoked (once), revokes its grants, and appends
// "connector.installation.revoked" for the current version unless the log already has an
// event of that version. Not found when absent.
Status RevokeConnectorInstallation(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view installation_id,
                                   std::string_view actor_user_id);

struct ConnectorGrant {
  std::string id;  // "cng_" + 32 hex digits
  std::string workspace_id;
  std::string installation_id;
  std::string agent_id;  // empty: every agent
  std::vector<std::string> tool_names;
  std::string access_class;  // read or write
  qor::Time created_at{};
};
// {"id", "workspaceId", "installationId", "agentId"?, "toolNames", "accessClass",
// "createdAt"}.
void WriteJson(qor::json::Writer& w, const ConnectorGrant& g);

struct ReplaceConnectorGrantsInput {
  std::vector<std::string> agent_ids;
};
// {"agentIds"}.
void DecodeJson(qor::json::ObjectReader& o, ReplaceConnectorGrantsInput& in);

// The live grants of the installation by creation time, then id.
Result<std::vector<ConnectorGrant>> ListConnectorGrants(Postgres& db, const Ctx& ctx,
                                                        std::string_view workspace_id,
                                                        std::string_view installation_id);
// Makes the installation's live explicit grants exactly one read grant (read tools) and one
// write grant (write tools) per agent, agent ids sorted and unique. Unchanged grants write
// nothing; otherwise the version rises and "connector.grants.replaced" is appended. Returns
// the live grants. Not found: installation absent or revoked; conflict: tools differing from
// the catalog's, an agent that is not a live agent of the workspace. Serializable.
Result<std::vector<ConnectorGrant>> ReplaceExplicitConnectorGrants(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id,
    std::string_view installation_id, std::string_view actor_user_id,
    const std::vector<std::string>& agent_ids, const std::vector<std::string>& read_tools,
    const std::vector<std::string>& write_tools);
// Revokes one live grant of a live installation with "connector.grant.revoked" at the next
// free version of the grant's aggregate. Not found when there is none.
Status RevokeConnectorGrant(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                            std::string_view installation_id, std::string_view grant_id,
                            std::string_view actor_user_id);

// {"installation_id", "workspace_id", "project_id"?, "capability", "provider",
// "connection_id", "execution_kind", "endpoint"?, "tool_names", "write_tool_names" (null
// when empty), "access_class"}.
void WriteJson(qor::json::Writer& w, const ConnectorInstallationAccess& a);

// What the agent may do with the installation for the user: in a session (inspection false;
// project must equal the session's) or without one (inspection true, session and project
// empty). Not found: unreachable; forbidden: not a participant, another project, no
// execution kind or no tool. Two statements, no transaction.
Result<ConnectorInstallationAccess> ConnectorInstallationAccessFor(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view installation_id,
    std::string_view agent_id, std::string_view session_id, std::string_view project_id,
    std::string_view user_id, bool inspection);

// The scope of one audited tool call.
struct ConnectorInstallationAuditScope {
  std::string agent_id;
  std::string session_id;
  std::string project_id;  // the session's; may be empty
  std::string user_id;     // the person the agent acts for
};

// Agent and session non-blank and at most 256 bytes, project at most 256, user non-blank and
// at most 64.
bool ValidConnectorInstallationAuditScope(const ConnectorInstallationAuditScope& scope);
// Validates the event for the scope and normalises it in place (canonical metadata,
// occurred_at in UTC whole microseconds). Every failure is domain::ErrConflict.
Status NormalizeConnectorInstallationAudit(const ConnectorInstallationAuditScope& scope,
                                           domain::InternalAuditEvent& event);
// The outcome's rules (timestamps already normalised); every failure is domain::ErrConflict.
Status ValidateConnectorInstallationUsageOutcome(const ConnectorInstallationAuditScope& scope,
                                                 const domain::UsageOutcome& outcome);
// The canonical text of audit metadata: blank is {}, at most 1 MiB, one object (a further
// object or null after it is trailing data), members sorted at every depth, the last of a
// repeated key kept, numbers as written. Errors: "audit metadata is too large", "audit
// metadata must be an object", "audit metadata contains trailing data", decoding errors.
Result<std::string> CanonicalConnectorAuditObject(std::string_view raw);
// Both timestamps in UTC, truncated to whole microseconds.
void NormalizeUsageOutcomeTimes(domain::UsageOutcome& outcome);
// The twelve fields equal (times as instants).
bool UsageOutcomesEqual(const domain::UsageOutcome& a, const domain::UsageOutcome& b);

// Stores the (normalised) audit event after re-checking, under share locks, that the
// installation, session, participation and a grant still permit the call. An exact replay
// writes nothing; any difference is conflict. Serializable; no collaboration event.
Status AppendConnectorInstallationAudit(Postgres& db, const Ctx& ctx,
                                        std::string_view workspace_id,
                                        std::string_view installation_id,
                                        const ConnectorInstallationAuditScope& scope,
                                        const domain::InternalAuditEvent& event);
// Stores the (validated) outcome of an audited call, with the same re-check. Not found
// without the call's audit row.
Status AppendConnectorInstallationUsageOutcome(Postgres& db, const Ctx& ctx,
                                               std::string_view workspace_id,
                                               std::string_view installation_id,
                                               const ConnectorInstallationAuditScope& scope,
                                               const domain::UsageOutcome& outcome);

// UUID text in either letter case.
bool IsUUIDText(std::string_view s);

// True when the catalog entry of the id exists, takes the provider's typed credential kind
// (domain::CredentialConnectorProvider) and has that provider and capability, and the
// binding rule of domain::CredentialConnectorBindingValid holds.
bool ConnectorCredentialBindingValid(std::string_view catalog_id, std::string_view provider,
                                     std::string_view capability);

class Service;

// The managed-state snapshot's connector access: the Service's resolve and inspect. The
// service must outlive it; thread-safe as the service is.
class ServiceConnectorAccess final : public ConnectorInstallationAccessResolver {
 public:
  explicit ServiceConnectorAccess(Service& service);
  Result<ConnectorInstallationAccess> ResolveConnectorInstallationAccess(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view installation_id, std::string_view agent_id, std::string_view session_id,
      std::string_view project_id) override;
  Result<ConnectorInstallationAccess> InspectConnectorInstallation(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view installation_id, std::string_view agent_id) override;

 private:
  Service& service_;
};

}  // namespace keelhouse::collaboration
