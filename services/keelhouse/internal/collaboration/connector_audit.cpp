/*
 * Records connector-installation audit events and their usage outcomes in Postgres, each in its
 * own serializable transaction guarded by a transaction-scoped advisory lock keyed on the
 * workspace and the event or outcome id. Incoming values are first checked and normalized by
 * NormalizeConnectorInstallationAudit, ValidateConnectorInstallationUsageOutcome and
 * NormalizeUsageOutcomeTimes, because the append functions later compare a stored row field by
 * field against exactly what they are given. Before writing, LockConnectorAuditBinding share-locks
 * the installation, session, agent, participant and grant rows and refuses tools that neither a
 * grant nor the catalog covers. Mail installations also pass through the Authorizer, fed from a
 * snapshot of locked rows. An id already stored is accepted only as an exact replay, and an
 * outcome is accepted only after a matching provider_started event exists.
 */
#include <chrono>
#include <map>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/repeated.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using domain::InternalAuditEvent;
using domain::UsageOutcome;

// Byte limit for identifiers checked by AuditText and for the project id; for example, a 257-byte
// event id is refused.
constexpr std::size_t kMaxAuditText = 256;
// Metadata above 1048576 bytes is refused before any JSON parsing is attempted.
constexpr std::size_t kMaxMetadataBytes = 1048576;
// The only phase NormalizeConnectorInstallationAudit accepts, and the phase the send and outcome
// lookups search for.
constexpr std::string_view kPhaseProviderStarted = "provider_started";
// The one mail operation that publishes: it may never be flagged provider-retry-safe and is
// admitted once per invocation or idempotency key.
constexpr std::string_view kIMAPSend = "outreach.imap.messages.send";

// Pairs a mail operation with the single risk class it may be audited under.
struct IMAPOperation {
  std::string_view operation;
  std::string_view risk;
};
// Allow-list of mail operations. Any pair not listed is refused, such as a messages.list at
// publish risk or a send at read risk.
constexpr IMAPOperation kIMAPOperations[] = {
    {"outreach.imap.mailboxes.list", "read"},
    {"outreach.imap.messages.list", "read"},
    {"outreach.imap.messages.get", "read"},
    {kIMAPSend, "publish"},
};

// Linear scan for an exact match of both strings; (messages.get, read) passes, while
// (messages.get, write) fails.
bool IMAPPairAllowed(std::string_view operation, std::string_view risk) {
  for (const IMAPOperation& op : kIMAPOperations) {
    if (op.operation == operation && op.risk == risk) return true;
  }
  return false;
}

// The text must be non-blank after trimming. The length limit is measured on the untrimmed text,
// so surrounding spaces count toward the 256 bytes.
bool AuditText(std::string_view s) {
  return !qor::text::TrimSpace(s).empty() && s.size() <= kMaxAuditText;
}

// Exact, case-sensitive membership test.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (s == v) return true;
  }
  return false;
}

// Truncates to microseconds, the precision of Postgres timestamps, so a value read back from the
// database compares equal to the value that was written.
qor::Time Micros(qor::Time t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}

// Writing, not reading or drafting, needs the participant's write right.
bool WriteRequired(std::string_view risk) { return risk != "read" && risk != "draft"; }

// Caller input that fails validation is reported as a conflict, not as an invalid argument.
std::unexpected<Error> Conflict(std::string_view what) { return Fail(domain::ErrConflict, what); }


// The IMAP re-check answers with this record, whatever the user and scope.
class IMAPAuditAccessSnapshot final : public AccessResolver {
 public:
  // Feeds the Authorizer facts that were gathered under row locks rather than resolving access
  // anew.
  explicit IMAPAuditAccessSnapshot(Access access) : access_(std::move(access)) {}
  Result<Access> ResolveAccess(const Ctx&, std::string_view, const ResourceScope&) override {
    return access_;
  }

 private:
  Access access_;
};

// Share-locks the installation, the unarchived session of this agent and the undeleted agent
// together. A row comes back only when the installation is connected, unrevoked, one of three
// allowed catalog/provider shapes, and either workspace-wide or in the session's project, and when
// the agent may reach that project. Columns: capability, provider, installation project, session
// project, legacy connection id, channel, catalog id; nulls become empty strings.
constexpr std::string_view kLockBinding =
    "SELECT i.capability, i.provider, COALESCE(i.project_id, ''), COALESCE(s.project_id, ''), "
    "COALESCE(i.legacy_connection_id::text, ''), COALESCE(s.channel_id, ''), i.catalog_id "
    "FROM connector_installations i "
    "JOIN agent_sessions s ON s.workspace_id = i.workspace_id AND s.id = $3 AND s.agent_id = $4 "
    "AND s.archived_at IS NULL "
    "JOIN agents a ON a.workspace_id = s.workspace_id AND a.id = s.agent_id "
    "AND a.deleted_at IS NULL "
    "WHERE i.workspace_id = $1::uuid AND i.id = $2 AND i.status = 'connected' "
    "AND i.revoked_at IS NULL "
    "AND ((i.catalog_id = 'custom-mcp' AND i.provider = 'custom_mcp' "
    "AND i.legacy_connection_id IS NULL) "
    "OR (i.catalog_id = 'imap_smtp' AND i.provider = 'imap_smtp' AND i.capability = 'outreach' "
    "AND i.legacy_connection_id IS NOT NULL) "
    "OR (i.catalog_id = 'clickup' AND i.provider = 'clickup' AND i.capability = 'files' "
    "AND i.legacy_connection_id IS NOT NULL)) "
    "AND (i.scope_kind = 'workspace' OR i.project_id = s.project_id) "
    "AND (s.project_id IS NULL OR a.workspace_wide OR EXISTS (SELECT 1 FROM agent_project_grants "
    "g WHERE g.workspace_id = a.workspace_id AND g.agent_id = a.id AND g.project_id = s.project_id)) "
    "FOR SHARE OF i, s, a";

// Returns the participant's can_write flag. No row means the user is not a participant in the
// session.
constexpr std::string_view kLockParticipant =
    "SELECT can_write FROM agent_session_participants WHERE workspace_id = $1::uuid "
    "AND session_id = $2 AND user_id = $3::uuid FOR SHARE";

// Selects grants on the installation that name the tool. An agent-specific grant may also match
// through the all-tools sentinel. A grant with no agent matches only by exact name, and never when
// it carries the sentinel.
constexpr std::string_view kLockAuditGrants =
    "SELECT COALESCE(agent_id, ''), tool_names, access_class FROM connector_grants "
    "WHERE workspace_id = $1::uuid AND installation_id = $2 AND revoked_at IS NULL "
    "AND ((agent_id = $3 AND ($4 = ANY(tool_names) OR 'qor_custom_mcp_all_tools' = ANY(tool_names))) "
    "OR (agent_id IS NULL AND $4 = ANY(tool_names) "
    "AND NOT 'qor_custom_mcp_all_tools' = ANY(tool_names))) FOR SHARE";

// Returns the user's workspace role, and only while the workspace itself is not deleted.
constexpr std::string_view kLockMemberRole =
    "SELECT wm.collaboration_role::text FROM workspace_memberships wm "
    "JOIN workspaces w ON w.id = wm.workspace_id AND w.deleted_at IS NULL "
    "WHERE wm.workspace_id = $1::uuid AND wm.user_id = $2::uuid FOR SHARE OF wm, w";

// Confirms the legacy mail connection is an enabled, unrevoked, connected outreach connection in
// this workspace.
constexpr std::string_view kLockIMAPConnection =
    "SELECT 1 FROM connections WHERE workspace_id = $1::uuid AND id = $2::uuid "
    "AND provider = 'imap_smtp' AND category = 'outreach' AND enabled AND revoked_at IS NULL "
    "AND status = 'connected' FOR SHARE";

// Returns the visibility of an unarchived project.
constexpr std::string_view kLockProject =
    "SELECT visibility FROM projects WHERE workspace_id = $1::uuid AND id = $2 AND NOT archived "
    "FOR SHARE";

// Returns the user's per-project role; the caller tolerates a missing row.
constexpr std::string_view kLockProjectRole =
    "SELECT role FROM project_memberships WHERE workspace_id = $1::uuid AND project_id = $2 "
    "AND user_id = $3::uuid FOR SHARE";

// True when the agent may act in the project, either because it is workspace-wide or because it
// holds an explicit project grant.
constexpr std::string_view kLockAgentReach =
    "SELECT a.workspace_wide OR EXISTS (SELECT 1 FROM agent_project_grants g "
    "WHERE g.workspace_id = a.workspace_id AND g.agent_id = a.id AND g.project_id = $3) "
    "FROM agents a WHERE a.workspace_id = $1::uuid AND a.id = $2 AND a.deleted_at IS NULL "
    "FOR SHARE";

// Returns channel visibility and the channel's project, or empty when it has none; an archived
// channel finds no row.
constexpr std::string_view kConnectorAuditLockChannel =
    "SELECT visibility, COALESCE(project_id, '') FROM channels WHERE workspace_id = $1::uuid "
    "AND id = $2 AND NOT archived FOR SHARE";

// Existence check for channel membership.
constexpr std::string_view kLockChannelMember =
    "SELECT 1 FROM channel_memberships WHERE workspace_id = $1::uuid AND channel_id = $2 "
    "AND user_id = $3::uuid FOR SHARE";

// Transaction-scoped advisory lock on a 64-bit hash of the key. It is released at commit or
// rollback and serializes concurrent writers of the same id. Distinct keys that collide in the
// hash merely wait on each other.
constexpr std::string_view kAuditLockKey =
    "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))";

// True when a provider_started mail send on this installation already carries the same invocation
// id, or the same idempotency key.
constexpr std::string_view kIMAPSendAdmitted =
    "SELECT EXISTS (SELECT 1 FROM audit_events WHERE workspace_id = $1::uuid "
    "AND resource_type = 'connector_installation' AND connector_installation_id = $2 "
    "AND operation = 'outreach.imap.messages.send' AND phase = 'provider_started' "
    "AND (invocation_id = $3 OR idempotency_key = $4))";

// Reads the stored event back with nulls mapped to empty strings, metadata as text and the payload
// hash as hex, so each column can be compared with the incoming event. Column 12 is true when no
// connection id is set.
constexpr std::string_view kSelectAudit =
    "SELECT resource_type, COALESCE(resource_id, ''), COALESCE(connector_installation_id, ''), "
    "COALESCE(agent_id, ''), COALESCE(session_id, ''), COALESCE(project_id, ''), tool_name, "
    "COALESCE(invocation_id, ''), COALESCE(idempotency_key, ''), COALESCE(actor_type, ''), "
    "COALESCE(actor_id, ''), COALESCE(actor_user_id::text, ''), connection_id IS NULL, "
    "COALESCE(capability::text, ''), COALESCE(provider, ''), COALESCE(operation, ''), "
    "COALESCE(risk_class, ''), COALESCE(phase, ''), COALESCE(approval_id, ''), "
    "COALESCE(metadata::text, ''), COALESCE(encode(payload_hash, 'hex'), ''), occurred_at, "
    "provider_retry_safe "
    "FROM audit_events WHERE workspace_id = $1::uuid AND event_id = $2";

// Writes the installation id as both resource_id and connector_installation_id ($4), and the
// operation as both operation and tool_name ($13). Connection and approval are always NULL, and
// the hex hash is decoded to bytes.
constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, resource_id, "
    "metadata, event_id, invocation_id, idempotency_key, actor_type, actor_id, connection_id, "
    "capability, provider, operation, risk_class, phase, approval_id, payload_hash, "
    "occurred_at, connector_installation_id, agent_id, session_id, project_id, tool_name, "
    "provider_retry_safe) VALUES ($1::uuid, $2::uuid, $3, 'connector_installation', $4, "
    "$5::jsonb, $6, $7, $8, $9, $10, NULL, $11::connection_category, $12, $13, $14, $15, NULL, "
    "decode($16, 'hex'), $17::timestamptz, $4, $18, $19, $20, $13, $21::boolean)";

// Returns the risk class of the newest provider_started event for exactly this installation,
// agent, session, project, user, tool, invocation and idempotency key. The project comparison
// treats NULL as empty.
constexpr std::string_view kSelectStartedRisk =
    "SELECT risk_class FROM audit_events WHERE workspace_id = $1::uuid "
    "AND resource_type = 'connector_installation' AND resource_id = $2 "
    "AND connector_installation_id = $2 AND agent_id = $3 AND session_id = $4 "
    "AND COALESCE(project_id, '') = $5 AND actor_user_id = $6::uuid AND tool_name = $7 "
    "AND invocation_id = $8 AND idempotency_key = $9 AND phase = 'provider_started' "
    "ORDER BY occurred_at DESC, id DESC LIMIT 1";

// Column order is the one the replay check in AppendConnectorInstallationUsageOutcome indexes by
// number.
constexpr std::string_view kSelectOutcome =
    "SELECT connector_installation_id, agent_id, session_id, COALESCE(project_id, ''), "
    "actor_user_id::text, tool_name, outcome_id, invocation_id, idempotency_key, operation, "
    "outcome, provider_status, provider_request_id, attempt_count, started_at, finished_at, "
    "request_bytes, response_bytes "
    "FROM connector_installation_usage_outcomes WHERE workspace_id = $1::uuid AND outcome_id = $2";

// The operation ($7) is stored in both tool_name and operation.
constexpr std::string_view kInsertOutcome =
    "INSERT INTO connector_installation_usage_outcomes (workspace_id, connector_installation_id, "
    "agent_id, session_id, project_id, actor_user_id, tool_name, outcome_id, invocation_id, "
    "idempotency_key, operation, outcome, provider_status, provider_request_id, attempt_count, "
    "started_at, finished_at, request_bytes, response_bytes) VALUES ($1::uuid, $2, $3, $4, $5, "
    "$6::uuid, $7, $8, $9, $10, $7, $11, $12, $13, $14, $15::timestamptz, $16::timestamptz, "
    "$17, $18)";

// Returns the trimmed text, or SQL NULL when blank, so an empty project id is stored as NULL; the
// COALESCE in the reads maps it back to an empty string.
qor::pg::Param OptionalText(std::string_view s) {
  const std::string_view t = qor::text::TrimSpace(s);
  return t.empty() ? qor::pg::Param(std::nullopt) : qor::pg::Param(t);
}

// A read that must find its row: none is not found, errors through Classify.
Result<qor::pg::Row> LockRow(const Ctx& ctx, qor::pg::Tx& tx, std::string_view sql,
                             std::initializer_list<qor::pg::Param> params, std::string_view what) {
  auto row = tx.QueryRow(ctx, sql, params);
  if (!row) return Fail(Classify(row.error()), what);
  return row;
}

// Whether a lock read found a row; errors other than "no row" come back.
Result<bool> LockExists(const Ctx& ctx, qor::pg::Tx& tx, std::string_view sql,
                        std::initializer_list<qor::pg::Param> params, std::string_view what) {
  auto row = tx.QueryRow(ctx, sql, params);
  if (row) return true;
  if (row.error().Is(qor::pg::ErrNoRows)) return false;
  return Fail(Classify(row.error()), what);
}

// Rebuilds the access facts the Authorizer needs for a mail installation from share-locked rows.
// It then asks whether the user may read the agent within this workspace, project, channel and
// session.
Status LockIMAPInstallationAuditAccess(const Ctx& ctx, qor::pg::Tx& tx,
                                       std::string_view workspace_id,
                                       std::string_view connection_id,
                                       std::string_view channel_id,
                                       const ConnectorInstallationAuditScope& scope) {
  // A missing workspace membership fails here, before anything else is read.
  auto role = LockRow(ctx, tx, kLockMemberRole, {workspace_id, scope.user_id}, "lock member");
  if (!role) return Fail(role.error());
  Access a;
  a.workspace_role = std::string(role->Text(0));
  auto connection = LockRow(ctx, tx, kLockIMAPConnection, {workspace_id, connection_id},
                            "lock mail connection");
  if (!connection) return Fail(connection.error());
  // Set without a query because LockConnectorAuditBinding has already locked the participant row
  // before calling here.
  a.session_participant = true;
  a.resource_project_id = scope.project_id;
  a.resource_channel_id = std::string(channel_id);
  // Project facts are gathered only when the scope has a project; otherwise the project fields
  // keep their defaults.
  if (!scope.project_id.empty()) {
    auto project =
        LockRow(ctx, tx, kLockProject, {workspace_id, scope.project_id}, "lock project");
    if (!project) return Fail(project.error());
    a.project_visibility = std::string(project->Text(0));
    // A missing project role leaves project_role empty; any other error fails.
    auto project_role = tx.QueryRow(ctx, kLockProjectRole,
                                    {workspace_id, scope.project_id, scope.user_id});
    if (project_role) {
      a.project_role = std::string(project_role->Text(0));
    } else if (!project_role.error().Is(qor::pg::ErrNoRows)) {
      return Fail(Classify(project_role.error()), "lock project role");
    }
    // Reach is recorded as a fact rather than enforced here, leaving the decision to the
    // Authorizer.
    auto reach = LockRow(ctx, tx, kLockAgentReach,
                         {workspace_id, scope.agent_id, scope.project_id}, "lock agent");
    if (!reach) return Fail(reach.error());
    auto granted = reach->Get<bool>(0);
    if (!granted) return Fail(granted.error(), "lock agent");
    a.agent_project_granted = *granted;
  }
  if (!channel_id.empty()) {
    auto channel =
        LockRow(ctx, tx, kConnectorAuditLockChannel, {workspace_id, channel_id}, "lock channel");
    if (!channel) return Fail(channel.error());
    a.channel_visibility = std::string(channel->Text(0));
    // A channel must belong to the scope's project. For example, a p2 channel under scope p1, or a
    // project channel under a scope with no project, is forbidden.
    if (channel->Text(1) != scope.project_id) {
      return Fail(domain::ErrForbidden, "channel of another project");
    }
    // Non-membership is recorded rather than raised as an error; the Authorizer weighs it together
    // with channel visibility.
    auto member = LockExists(ctx, tx, kLockChannelMember,
                             {workspace_id, channel_id, scope.user_id}, "lock channel member");
    if (!member) return Fail(member.error());
    a.channel_member = *member;
  }
  // The Authorizer resolves access through this snapshot, so the facts it weighs are the ones
  // locked above.
  IMAPAuditAccessSnapshot snapshot(std::move(a));
  Authorizer authorizer(snapshot);
  domain::Principal principal;
  principal.user_id = scope.user_id;
  ResourceScope rs;
  rs.workspace_id = std::string(workspace_id);
  rs.project_id = scope.project_id;
  rs.channel_id = std::string(channel_id);
  rs.agent_id = scope.agent_id;
  rs.session_id = scope.session_id;
  // Read on the agent is the action checked, even for a publishing send.
  return authorizer.Authorize(ctx, principal, kActionAgentRead, rs);
}

// The locked installation's capability and provider, returned so the caller can compare them with
// what the event claims.
struct AuditBinding {
  std::string capability;
  std::string provider;
};

// Share-locks every row that decides whether this user, agent and session may use the tool on the
// installation, failing as forbidden when any check refuses. It returns the installation's
// capability and provider. The locks last until the caller's transaction ends, so concurrent
// updates to these rows wait for it.
Result<AuditBinding> LockConnectorAuditBinding(const Ctx& ctx, qor::pg::Tx& tx,
                                               std::string_view workspace_id,
                                               std::string_view installation_id,
                                               const ConnectorInstallationAuditScope& scope,
                                               std::string_view tool_name, bool write_required) {
  auto row = LockRow(ctx, tx, kLockBinding,
                     {workspace_id, installation_id, scope.session_id, scope.agent_id},
                     "lock connector audit binding");
  if (!row) return Fail(row.error());
  AuditBinding binding{std::string(row->Text(0)), std::string(row->Text(1))};
  const std::string_view installation_project = row->Text(2);
  const std::string_view session_project = row->Text(3);
  const std::string connection_id(row->Text(4));
  const std::string channel_id(row->Text(5));
  const std::string catalog_id(row->Text(6));
  // The session project must equal the scope's, and a project-bound installation must match as
  // well; a workspace-wide installation has an empty project and passes. For example, scope p1,
  // session p1 and installation p2 is refused.
  if (session_project != scope.project_id ||
      (!installation_project.empty() && installation_project != scope.project_id)) {
    return Fail(domain::ErrForbidden, "audited call of another project");
  }
  auto participant = LockRow(ctx, tx, kLockParticipant,
                             {workspace_id, scope.session_id, scope.user_id}, "lock participant");
  if (!participant) return Fail(participant.error());
  auto can_write = participant->Get<bool>(0);
  if (!can_write) return Fail(can_write.error(), "lock participant");
  // Reading and drafting proceed even for a participant without the write right.
  if (write_required && !*can_write) return Fail(domain::ErrForbidden, "participant may not write");
  const bool imap = binding.provider == "imap_smtp";
  if (imap) {
    // A mail tool must be listed with the risk implied by write_required: a send needs publish, a
    // list or get needs read. A send audited at read risk therefore finds no pair.
    if (!IMAPPairAllowed(tool_name, write_required ? "publish" : "read")) {
      return Fail(domain::ErrForbidden, "mail operation at this level");
    }
    // Mail installations also need the Authorizer's approval for the legacy connection, project
    // and channel.
    if (Status s = LockIMAPInstallationAuditAccess(ctx, tx, workspace_id, connection_id,
                                                   channel_id, scope);
        !s) {
      return Fail(s.error());
    }
  }
  // The matching grant rows stay share-locked for the rest of the transaction.
  auto grants = tx.Query(ctx, kLockAuditGrants,
                         {workspace_id, installation_id, scope.agent_id, tool_name});
  if (!grants) return Fail(Classify(grants.error()), "lock connector grants");
  bool granted = false;
  for (const qor::pg::Row& g : *grants) {
    auto names = g.Get<std::vector<std::string>>(1);
    if (!names) return Fail(names.error(), "lock connector grants");
    // For mail installations, a grant carrying the all-tools sentinel is skipped, so only a grant
    // naming the tool can authorize it.
    bool sentinel = false;
    for (const std::string& n : *names) sentinel = sentinel || n == kCustomMCPAllTools;
    if (imap && sentinel) continue;
    // The decision per grant rests with ConnectorGrantAuthorizesAuditTool. It is given the grant's
    // access class, the participant's write right and whether the grant belongs to this very
    // agent.
    if (ConnectorGrantAuthorizesAuditTool(*names, g.Text(2), tool_name, *can_write,
                                          g.Text(0) == scope.agent_id, write_required)) {
      granted = true;
      break;
    }
  }
  // Without a matching grant, an installation backed by a legacy connection falls back to its
  // catalog entry's tool lists; custom MCP entries get no fallback.
  if (!granted && !connection_id.empty()) {
    const ConnectorCatalogEntry* entry = FindConnectorCatalogEntry(catalog_id);
    if (entry != nullptr && entry->native_kind != kNativeKindCustomMCP) {
      auto has = [&](const std::vector<std::string>& list) {
        for (const std::string& n : list) {
          if (n == tool_name) return true;
        }
        return false;
      };
      // Writing requires the tool in agent_tools; reading accepts it in either read_tools or
      // agent_tools.
      granted = write_required ? has(entry->item.agent_tools)
                               : has(entry->item.read_tools) || has(entry->item.agent_tools);
    }
  }
  if (!granted) return Fail(domain::ErrForbidden, "no grant covers the tool");
  return binding;
}

// Every failure path rolls back through the transaction's destructor.
Result<qor::pg::Tx> BeginRecording(Postgres& db, const Ctx& ctx, std::string_view key) {
  // With serializable isolation, a conflicting concurrent change to the rows read here makes the
  // commit fail instead of recording on stale facts.
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(Classify(tx.error()), "begin connector audit");
  // The advisory lock comes before any other read, so a second writer with the same key blocks
  // until the first transaction ends.
  if (auto n = tx->Exec(ctx, kAuditLockKey, {key}); !n) {
    return Fail(Classify(n.error()), "lock connector audit record");
  }
  return tx;
}

}  // namespace

// Agent and session ids must be non-blank and bounded. The project id may be empty but is bounded.
// The user id must be non-blank and at most 64 bytes; its UUID form is checked separately by the
// callers below.
bool ValidConnectorInstallationAuditScope(const ConnectorInstallationAuditScope& scope) {
  return AuditText(scope.agent_id) && AuditText(scope.session_id) &&
         scope.project_id.size() <= kMaxAuditText && !qor::text::TrimSpace(scope.user_id).empty() &&
         scope.user_id.size() <= 64;
}

// Returns the metadata as key-sorted JSON text. Blank input becomes {}, a repeated key keeps its
// last value, and the first value must be an object. Thus {"b":1,"a":2,"a":3} and {"a":3,"b":1}
// yield the same text.
Result<std::string> CanonicalConnectorAuditObject(std::string_view raw) {
  if (qor::text::TrimSpace(raw).empty()) return std::string("{}");
  // Size is measured on the raw bytes, surrounding whitespace included.
  if (raw.size() > kMaxMetadataBytes) {
    return Fail(qor::ErrorKind::kInvalidArgument, "audit metadata is too large");
  }
  qor::json::DecodeOptions options;
  options.repeated_members = qor::json::RepeatedMembers::kLastWins;
  auto first = qor::json::ParseFirst(raw, options);
  if (!first) return Fail(first.error());
  if (!first->value.is_object()) {
    return Fail(qor::ErrorKind::kInvalidArgument, "audit metadata must be an object");
  }
  // A further object or null is a second record; anything else after the first value
  // (nothing, a number, broken text) leaves the object as the metadata.
  auto next = qor::json::ParseFirst(raw.substr(first->end), options);
  if (next && (next->value.is_object() || next->value.is_null())) {
    return Fail(qor::ErrorKind::kInvalidArgument, "audit metadata contains trailing data");
  }
  std::string out;
  qor::json::Writer w(out);
  w.SortedValue(qor::json::LastOfRepeated(first->value));
  if (Status s = w.status(); !s) return Fail(s.error());
  return out;
}

// Checks an incoming audit event against the scope and the accepted shapes, then rewrites its
// metadata to canonical text and its time to microseconds. The replay comparison in
// AppendConnectorInstallationAudit relies on both rewrites. Every refusal is a conflict that names
// the group of fields at fault.
Status NormalizeConnectorInstallationAudit(const ConnectorInstallationAuditScope& scope,
                                           InternalAuditEvent& e) {
  if (!ValidConnectorInstallationAuditScope(scope) || !IsUUIDText(scope.user_id)) {
    return Conflict("connector audit scope");
  }
  if (!AuditText(e.event_id) || !AuditText(e.invocation_id) || !AuditText(e.idempotency_key)) {
    return Conflict("connector audit identifiers");
  }
  // Only a user actor is accepted, and only the scope's own user.
  if (e.actor.type != "user" || e.actor.id != scope.user_id) return Conflict("connector audit actor");
  if (!ValidConnectorCapability(e.capability) || !MatchConnectorAuditIdentifier(e.provider) ||
      !MatchConnectorAuditIdentifier(e.operation)) {
    return Conflict("connector audit operation");
  }
  // Risk must be one of seven classes, the phase must be provider_started, and the payload hash
  // must have the expected hash form.
  if (!OneOf(e.risk, {"raw", "read", "draft", "spend", "write", "publish", "destructive"}) ||
      e.phase != kPhaseProviderStarted || !MatchConnectorAuditHash(e.payload_hash)) {
    return Conflict("connector audit risk");
  }
  // A zero time is refused, and at this phase the approval id and execution nonce must both be
  // empty.
  if (e.occurred_at == qor::Time{} || !e.approval_id.empty() || !e.execution_nonce.empty()) {
    return Conflict("connector audit time");
  }
  // Mail events need outreach capability and an allow-listed operation at its exact risk, and a
  // send may never be flagged retry-safe.
  if (e.provider == "imap_smtp") {
    if (e.capability != "outreach" || !IMAPPairAllowed(e.operation, e.risk) ||
        (e.operation == kIMAPSend && e.provider_retry_safe)) {
      return Conflict("connector audit mail operation");
    }
  }
  // Events of this provider stay within files capability and files.clickup.* operations, and are
  // never at raw risk.
  if (e.provider == "clickup" &&
      (e.capability != "files" || !e.operation.starts_with("files.clickup.") || e.risk == "raw")) {
    return Conflict("connector audit task operation");
  }
  auto metadata = CanonicalConnectorAuditObject(e.metadata.text);
  if (!metadata) return Conflict("connector audit metadata");
  e.metadata.text = std::move(*metadata);
  e.occurred_at = Micros(e.occurred_at);
  return qor::Ok();
}

// Truncates both times to microseconds so that an outcome replayed after storage compares equal in
// UsageOutcomesEqual.
void NormalizeUsageOutcomeTimes(UsageOutcome& outcome) {
  outcome.started_at = Micros(outcome.started_at);
  outcome.finished_at = Micros(outcome.finished_at);
}

// Checks bounds without rewriting anything. For example, attempt_count 0 or 101, status 1000, or a
// finish before the start is a conflict.
Status ValidateConnectorInstallationUsageOutcome(const ConnectorInstallationAuditScope& scope,
                                                 const UsageOutcome& o) {
  if (!ValidConnectorInstallationAuditScope(scope) || !IsUUIDText(scope.user_id)) {
    return Conflict("usage outcome scope");
  }
  if (!AuditText(o.outcome_id) || !AuditText(o.invocation_id) || !AuditText(o.idempotency_key) ||
      !MatchConnectorAuditIdentifier(o.operation) ||
      !OneOf(o.outcome, {"succeeded", "provider_error", "transport_error"})) {
    return Conflict("usage outcome identifiers");
  }
  if (o.provider_status < 0 || o.provider_status > 999 || o.attempt_count < 1 ||
      o.attempt_count > 100 || o.started_at == qor::Time{} || o.finished_at < o.started_at ||
      o.request_bytes < 0 || o.response_bytes < 0 || o.provider_request_id.size() > 512) {
    return Conflict("usage outcome bounds");
  }
  return qor::Ok();
}

// Compares every outcome field except the scope columns, which the replay check compares on its
// own.
bool UsageOutcomesEqual(const UsageOutcome& a, const UsageOutcome& b) {
  return a.outcome_id == b.outcome_id && a.invocation_id == b.invocation_id &&
         a.idempotency_key == b.idempotency_key && a.operation == b.operation &&
         a.outcome == b.outcome && a.provider_status == b.provider_status &&
         a.provider_request_id == b.provider_request_id && a.attempt_count == b.attempt_count &&
         a.started_at == b.started_at && a.finished_at == b.finished_at &&
         a.request_bytes == b.request_bytes && a.response_bytes == b.response_bytes;
}

// Records one provider_started event, or accepts an identical replay of an event already stored
// under the same event id. The event must already have passed NormalizeConnectorInstallationAudit,
// because its metadata and time are compared exactly as given.
Status AppendConnectorInstallationAudit(Postgres& db, const Ctx& ctx,
                                        std::string_view workspace_id,
                                        std::string_view installation_id,
                                        const ConnectorInstallationAuditScope& scope,
                                        const InternalAuditEvent& e) {
  auto tx = BeginRecording(db, ctx, qor::StrCat(workspace_id, ":connector-audit:", e.event_id));
  if (!tx) return Fail(tx.error());
  // Risk decides whether the participant's write right and agent tools are needed; read and draft
  // need neither.
  const bool write = WriteRequired(e.risk);
  auto binding =
      LockConnectorAuditBinding(ctx, *tx, workspace_id, installation_id, scope, e.operation, write);
  if (!binding) return Fail(binding.error());
  // The event may not claim a capability or provider other than the locked installation's.
  if (binding->capability != e.capability || binding->provider != e.provider) {
    return Fail(domain::ErrForbidden, "audited provider differs from the installation's");
  }
  // A send is admitted once per invocation id or idempotency key on this installation. Because
  // this check runs before the stored-event lookup, a resend of the same event is refused as a
  // conflict rather than accepted as a replay.
  if (e.provider == "imap_smtp" && e.operation == kIMAPSend) {
    auto admitted = LockRow(ctx, *tx, kIMAPSendAdmitted,
                            {workspace_id, installation_id, e.invocation_id, e.idempotency_key},
                            "read admitted mail sends");
    if (!admitted) return Fail(admitted.error());
    auto exists = admitted->Get<bool>(0);
    if (!exists) return Fail(exists.error(), "read admitted mail sends");
    if (*exists) return Fail(domain::ErrConflict, "mail send already admitted");
  }
  // No row leads to an insert; an existing row must be an exact replay.
  auto stored = tx->QueryRow(ctx, kSelectAudit, {workspace_id, e.event_id});
  if (!stored) {
    if (!stored.error().Is(qor::pg::ErrNoRows)) {
      return Fail(Classify(stored.error()), "read connector audit event");
    }
    // The action column reads connector.<operation>.<phase>, for example
    // connector.outreach.imap.messages.send.provider_started.
    auto n = tx->Exec(ctx, kInsertAudit,
                      {workspace_id, scope.user_id,
                       qor::StrCat("connector.", e.operation, ".", e.phase), installation_id,
                       e.metadata.text, e.event_id, e.invocation_id, e.idempotency_key,
                       e.actor.type, e.actor.id, e.capability, e.provider, e.operation, e.risk,
                       e.phase, e.payload_hash, e.occurred_at, scope.agent_id, scope.session_id,
                       OptionalText(scope.project_id), e.provider_retry_safe});
    if (!n) return Fail(Classify(n.error()), "insert connector audit event");
    // Under serializable isolation the commit itself may fail; the error is classified and nothing
    // is recorded.
    if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "connector audit");
    return qor::Ok();
  }
  const qor::pg::Row& r = *stored;
  // Stored metadata is canonicalized again, so jsonb's own key order and spacing cannot break the
  // text comparison.
  auto canonical = CanonicalConnectorAuditObject(r.Text(19));
  auto occurred_at = r.Get<qor::Time>(21);
  auto retry_safe = r.Get<bool>(22);
  auto no_connection = r.Get<bool>(12);
  // Every column must match, and a failed decode makes the result false. The user id compares
  // case-insensitively because uuid text from Postgres is lowercase. A stored row that carries a
  // connection id never counts as a replay.
  const bool replay =
      r.Text(0) == "connector_installation" && r.Text(1) == installation_id &&
      r.Text(2) == installation_id && r.Text(3) == scope.agent_id &&
      r.Text(4) == scope.session_id && r.Text(5) == scope.project_id &&
      r.Text(6) == e.operation && r.Text(7) == e.invocation_id &&
      r.Text(8) == e.idempotency_key && r.Text(9) == e.actor.type && r.Text(10) == e.actor.id &&
      qor::text::ToLowerAscii(r.Text(11)) == qor::text::ToLowerAscii(scope.user_id) &&
      no_connection && *no_connection && r.Text(13) == e.capability && r.Text(14) == e.provider &&
      r.Text(15) == e.operation && r.Text(16) == e.risk && r.Text(17) == e.phase &&
      r.Text(18) == e.approval_id && canonical && *canonical == e.metadata.text &&
      r.Text(20) == e.payload_hash && occurred_at && *occurred_at == e.occurred_at && retry_safe &&
      *retry_safe == e.provider_retry_safe;
  if (!replay) return Fail(domain::ErrConflict, "audit event id holds another event");
  // A replay still commits, which ends the transaction and releases its locks.
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "connector audit");
  return qor::Ok();
}

// Records the final outcome of a call whose provider_started event exists, or accepts an identical
// replay. The write requirement comes from that stored event's risk, not from the outcome, so the
// grants that admitted the call must still hold.
Status AppendConnectorInstallationUsageOutcome(Postgres& db, const Ctx& ctx,
                                               std::string_view workspace_id,
                                               std::string_view installation_id,
                                               const ConnectorInstallationAuditScope& scope,
                                               const UsageOutcome& o) {
  auto tx =
      BeginRecording(db, ctx, qor::StrCat(workspace_id, ":connector-outcome:", o.outcome_id));
  if (!tx) return Fail(tx.error());
  // A missing started event fails here. The project is trimmed to match how OptionalText stored
  // it, with NULL read back as empty.
  auto started = LockRow(ctx, *tx, kSelectStartedRisk,
                         {workspace_id, installation_id, scope.agent_id, scope.session_id,
                          std::string(qor::text::TrimSpace(scope.project_id)), scope.user_id,
                          o.operation, o.invocation_id, o.idempotency_key},
                         "read audited call");
  if (!started) return Fail(started.error());
  const bool write = WriteRequired(started->Text(0));
  auto binding =
      LockConnectorAuditBinding(ctx, *tx, workspace_id, installation_id, scope, o.operation, write);
  if (!binding) return Fail(binding.error());
  auto stored = tx->QueryRow(ctx, kSelectOutcome, {workspace_id, o.outcome_id});
  if (!stored) {
    if (!stored.error().Is(qor::pg::ErrNoRows)) {
      return Fail(Classify(stored.error()), "read usage outcome");
    }
    auto n = tx->Exec(ctx, kInsertOutcome,
                      {workspace_id, installation_id, scope.agent_id, scope.session_id,
                       OptionalText(scope.project_id), scope.user_id, o.operation, o.outcome_id,
                       o.invocation_id, o.idempotency_key, o.outcome, o.provider_status,
                       o.provider_request_id, o.attempt_count, o.started_at, o.finished_at,
                       o.request_bytes, o.response_bytes});
    if (!n) return Fail(Classify(n.error()), "insert usage outcome");
    if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "usage outcome");
    return qor::Ok();
  }
  const qor::pg::Row& r = *stored;
  UsageOutcome held;
  held.outcome_id = std::string(r.Text(6));
  held.invocation_id = std::string(r.Text(7));
  held.idempotency_key = std::string(r.Text(8));
  held.operation = std::string(r.Text(9));
  held.outcome = std::string(r.Text(10));
  // Numeric and time columns must decode; a failed decode is an internal error, not a conflict.
  auto status = r.Get<int64_t>(11);
  auto attempts = r.Get<int64_t>(13);
  auto started_at = r.Get<qor::Time>(14);
  auto finished_at = r.Get<qor::Time>(15);
  auto request_bytes = r.Get<int64_t>(16);
  auto response_bytes = r.Get<int64_t>(17);
  if (!status || !attempts || !started_at || !finished_at || !request_bytes || !response_bytes) {
    return Fail(qor::ErrorKind::kInternal, "read usage outcome: malformed row");
  }
  held.provider_status = *status;
  held.provider_request_id = std::string(r.Text(12));
  held.attempt_count = *attempts;
  held.started_at = *started_at;
  held.finished_at = *finished_at;
  held.request_bytes = *request_bytes;
  held.response_bytes = *response_bytes;
  // Scope columns are compared here and the remaining fields through UsageOutcomesEqual; the
  // stored uuid text is compared case-insensitively.
  const bool replay = r.Text(0) == installation_id && r.Text(1) == scope.agent_id &&
                      r.Text(2) == scope.session_id && r.Text(3) == scope.project_id &&
                      qor::text::ToLowerAscii(r.Text(4)) == qor::text::ToLowerAscii(scope.user_id) &&
                      r.Text(5) == o.operation && UsageOutcomesEqual(held, o);
  // The same outcome id holding any differing field is a conflict.
  if (!replay) return Fail(domain::ErrConflict, "outcome id holds another outcome");
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "usage outcome");
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
