#include "services/keelhouse/internal/collaboration/access.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/retry.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/domain/role.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxAttempts = 3;
constexpr qor::Nanos kRetryStep = 5ms;

struct ActionInfo {
  std::string_view name;
  bool read;
};
constexpr std::array<ActionInfo, 16> kActions = {{
    {kActionWorkspaceRead, true},
    {kActionWorkspaceWrite, false},
    {kActionWorkspaceContentWrite, false},
    {kActionProjectRead, true},
    {kActionProjectWrite, false},
    {kActionProjectManage, false},
    {kActionChannelRead, true},
    {kActionChannelWrite, false},
    {kActionMessageRead, true},
    {kActionMessageWrite, false},
    {kActionDocumentRead, true},
    {kActionDocumentWrite, false},
    {kActionAgentRead, true},
    {kActionAgentWrite, false},
    {kActionConnectorRead, true},
    {kActionConnectorWrite, false},
}};

const ActionInfo* FindAction(std::string_view action) {
  for (const ActionInfo& a : kActions) {
    if (a.name == action) return &a;
  }
  return nullptr;
}

constexpr std::string_view kSelectMembership =
    "SELECT collaboration_role, realtime_access_generation, clock_timestamp() "
    "FROM workspace_memberships WHERE workspace_id = $1::uuid AND user_id = $2::uuid "
    "FOR SHARE";
constexpr std::string_view kSelectSession =
    "SELECT s.agent_id, COALESCE(s.project_id, ''), COALESCE(s.channel_id, ''), s.visibility, "
    "EXISTS (SELECT 1 FROM agent_session_participants p WHERE p.workspace_id = s.workspace_id "
    "AND p.session_id = s.id AND p.user_id = $3::uuid) "
    "FROM agent_sessions s WHERE s.workspace_id = $1::uuid AND s.id = $2 "
    "AND s.archived_at IS NULL";
constexpr std::string_view kSelectConversation =
    "SELECT COALESCE(c.project_id, ''), COALESCE(c.channel_id, ''), "
    "EXISTS (SELECT 1 FROM conversation_memberships m WHERE m.workspace_id = c.workspace_id "
    "AND m.conversation_id = c.id AND m.user_id = $3::uuid) "
    "FROM conversations c WHERE c.workspace_id = $1::uuid AND c.id = $2";
constexpr std::string_view kSelectChannel =
    "SELECT COALESCE(c.project_id, ''), c.visibility, "
    "EXISTS (SELECT 1 FROM channel_memberships m WHERE m.workspace_id = c.workspace_id "
    "AND m.channel_id = c.id AND m.user_id = $3::uuid) "
    "FROM channels c WHERE c.workspace_id = $1::uuid AND c.id = $2 AND NOT c.archived";
constexpr std::string_view kSelectDocument =
    "SELECT COALESCE(project_id, '') FROM documents "
    "WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL";
constexpr std::string_view kSelectInstallation =
    "SELECT scope_kind, COALESCE(project_id, '') FROM connector_installations "
    "WHERE workspace_id = $1::uuid AND id = $2 AND revoked_at IS NULL";
constexpr std::string_view kSelectAgent =
    "SELECT id, workspace_wide FROM agents "
    "WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL";
constexpr std::string_view kSelectAgentGrant =
    "SELECT EXISTS (SELECT 1 FROM agent_project_grants "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND project_id = $3)";
constexpr std::string_view kSelectProject =
    "SELECT p.visibility, COALESCE((SELECT m.role FROM project_memberships m "
    "WHERE m.workspace_id = p.workspace_id AND m.project_id = p.id AND m.user_id = $3::uuid), '') "
    "FROM projects p WHERE p.workspace_id = $1::uuid AND p.id = $2 AND NOT p.archived";

// A working id differs from a record's id when it is set and is not that id (an empty
// record id included).
bool Differs(std::string_view working, std::string_view record) {
  return !working.empty() && working != record;
}

qor::Error Forbidden(std::string_view why) { return qor::Wrap(domain::ErrForbidden, why); }

// Reads the listed columns of one row, stopping at the first decoding error.
struct RowReader {
  explicit RowReader(const qor::pg::Row& r) : row(r) {}
  const qor::pg::Row& row;
  std::optional<qor::Error> error;
  int col = 0;
  template <class T>
  T Next() {
    auto v = row.Get<T>(col++);
    if (!v) {
      if (!error) error = v.error();
      return T{};
    }
    return std::move(*v);
  }
};

}  // namespace

bool KnownAction(std::string_view action) { return FindAction(action) != nullptr; }

bool ReadAction(std::string_view action) {
  const ActionInfo* a = FindAction(action);
  return a != nullptr && a->read;
}

PostgresAccessResolver::PostgresAccessResolver(Postgres& db, AccessResolverHooks hooks)
    : db_(db), hooks_(std::move(hooks)) {}

Result<Access> PostgresAccessResolver::ResolveAccess(const Ctx& ctx, std::string_view user_id,
                                                     const ResourceScope& scope) {
  // The ids are bound as uuid: text that is not one would be a database error, while for
  // the caller it names nobody.
  if (!MatchTaskAssignee(scope.workspace_id) || !MatchTaskAssignee(user_id)) {
    return qor::Fail(domain::ErrNotFound, "resolve access: workspace membership");
  }
  for (int attempt = 1;; ++attempt) {
    if (auto err = ctx.Err()) return qor::Fail(*err);
    auto access = Attempt(ctx, user_id, scope, attempt);
    if (access) return access;
    const qor::Error& err = access.error();
    if (qor::pg::HasSqlState(err, qor::pg::kSerializationFailure) && attempt < kMaxAttempts) {
      qor::Nanos wait = kRetryStep * attempt;
      Status slept = hooks_.sleep ? hooks_.sleep(ctx, wait) : qor::pg::SleepCtx(ctx, wait);
      if (!slept) return qor::Fail(slept.error());
      continue;
    }
    if (err.Is(domain::ErrForbidden)) return qor::Fail(err);
    return qor::Fail(Classify(err), "resolve access");
  }
}

Result<Access> PostgresAccessResolver::Attempt(const Ctx& ctx, std::string_view user_id,
                                               const ResourceScope& scope, int attempt) {
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kRepeatableRead});
  if (!tx) return qor::Fail(tx.error(), "begin");
  if (hooks_.before_attempt) {
    if (Status s = hooks_.before_attempt(ctx, *tx, attempt); !s) return qor::Fail(s.error());
  }
  const std::string& ws = scope.workspace_id;
  const std::string user(user_id);
  Access a;
  std::string project = scope.project_id;
  std::string channel = scope.channel_id;
  std::string agent = scope.agent_id;

  {
    auto row = tx->QueryRow(ctx, kSelectMembership, {ws, user});
    if (!row) return qor::Fail(row.error(), "workspace membership");
    RowReader r{*row};
    a.workspace_role = r.Next<std::string>();
    a.realtime_generation = r.Next<std::string>();
    a.realtime_authorized_at = r.Next<qor::Time>();
    if (r.error) return qor::Fail(*r.error, "workspace membership");
  }

  if (!scope.session_id.empty()) {
    auto row = tx->QueryRow(ctx, kSelectSession, {ws, scope.session_id, user});
    if (!row) return qor::Fail(row.error(), "agent session");
    RowReader r{*row};
    std::string session_agent = r.Next<std::string>();
    std::string session_project = r.Next<std::string>();
    std::string session_channel = r.Next<std::string>();
    a.session_visibility = r.Next<std::string>();
    a.session_participant = r.Next<bool>();
    if (r.error) return qor::Fail(*r.error, "agent session");
    if (Differs(agent, session_agent)) return qor::Fail(Forbidden("session of another agent"));
    agent = session_agent;
    a.resource_session_id = scope.session_id;
    if (!session_project.empty()) {
      if (Differs(project, session_project)) {
        return qor::Fail(Forbidden("session of another project"));
      }
      project = session_project;
    } else if (!scope.project_id.empty() && session_channel.empty()) {
      return qor::Fail(Forbidden("session outside the project"));
    }
    if (Differs(channel, session_channel)) {
      return qor::Fail(Forbidden("session of another channel"));
    }
    if (!session_channel.empty()) channel = session_channel;
  }

  if (!scope.conversation_id.empty()) {
    auto row = tx->QueryRow(ctx, kSelectConversation, {ws, scope.conversation_id, user});
    if (!row) return qor::Fail(row.error(), "conversation");
    RowReader r{*row};
    std::string conv_project = r.Next<std::string>();
    std::string conv_channel = r.Next<std::string>();
    a.conversation_member = r.Next<bool>();
    if (r.error) return qor::Fail(*r.error, "conversation");
    a.resource_conversation_id = scope.conversation_id;
    if (!conv_project.empty()) {
      if (Differs(project, conv_project)) {
        return qor::Fail(Forbidden("conversation of another project"));
      }
      project = conv_project;
    } else if (!scope.project_id.empty()) {
      return qor::Fail(Forbidden("conversation outside the project"));
    }
    if (Differs(channel, conv_channel)) {
      return qor::Fail(Forbidden("conversation of another channel"));
    }
    if (!conv_channel.empty()) channel = conv_channel;
  }

  a.resource_channel_id = channel;

  if (!channel.empty()) {
    auto row = tx->QueryRow(ctx, kSelectChannel, {ws, channel, user});
    if (!row) return qor::Fail(row.error(), "channel");
    RowReader r{*row};
    std::string channel_project = r.Next<std::string>();
    a.channel_visibility = r.Next<std::string>();
    a.channel_member = r.Next<bool>();
    if (r.error) return qor::Fail(*r.error, "channel");
    if (Differs(scope.project_id, channel_project) || Differs(project, channel_project)) {
      return qor::Fail(Forbidden("channel of another project"));
    }
    if (!channel_project.empty()) project = channel_project;
  }

  if (!scope.document_id.empty()) {
    auto row = tx->QueryRow(ctx, kSelectDocument, {ws, scope.document_id});
    if (!row) return qor::Fail(row.error(), "document");
    auto doc_project = row->Get<std::string>(0);
    if (!doc_project) return qor::Fail(doc_project.error(), "document");
    if (!doc_project->empty()) {
      if (Differs(project, *doc_project)) {
        return qor::Fail(Forbidden("document of another project"));
      }
      project = *doc_project;
    } else if (!scope.project_id.empty()) {
      return qor::Fail(Forbidden("document outside the project"));
    }
    a.resource_document_id = scope.document_id;
  }

  if (!scope.connector_installation_id.empty()) {
    auto row = tx->QueryRow(ctx, kSelectInstallation, {ws, scope.connector_installation_id});
    if (!row) return qor::Fail(row.error(), "connector installation");
    RowReader r{*row};
    a.connector_scope_kind = r.Next<std::string>();
    std::string inst_project = r.Next<std::string>();
    if (r.error) return qor::Fail(*r.error, "connector installation");
    a.resource_connector_installation_id = scope.connector_installation_id;
    if (!inst_project.empty()) {
      a.connector_project_id = inst_project;
      if (Differs(project, inst_project)) {
        return qor::Fail(Forbidden("connector installation of another project"));
      }
      project = inst_project;
    }
  }

  if (!agent.empty()) {
    auto row = tx->QueryRow(ctx, kSelectAgent, {ws, agent});
    if (!row) return qor::Fail(row.error(), "agent");
    RowReader r{*row};
    a.resource_agent_id = r.Next<std::string>();
    bool workspace_wide = r.Next<bool>();
    if (r.error) return qor::Fail(*r.error, "agent");
    a.agent_project_granted = workspace_wide;
    if (project.empty()) {
      a.agent_project_granted = true;
    } else if (!workspace_wide) {
      auto grant = tx->QueryRow(ctx, kSelectAgentGrant, {ws, agent, project});
      if (!grant) return qor::Fail(grant.error(), "agent project grant");
      auto granted = grant->Get<bool>(0);
      if (!granted) return qor::Fail(granted.error(), "agent project grant");
      a.agent_project_granted = *granted;
    }
  } else {
    a.agent_project_granted = true;
  }

  a.resource_project_id = project;

  if (!project.empty()) {
    auto row = tx->QueryRow(ctx, kSelectProject, {ws, project, user});
    if (!row) return qor::Fail(row.error(), "project");
    RowReader r{*row};
    a.project_visibility = r.Next<std::string>();
    a.project_role = r.Next<std::string>();
    if (r.error) return qor::Fail(*r.error, "project");
  }

  if (Status s = tx->Commit(ctx); !s) return qor::Fail(s.error(), "commit");
  return a;
}

Result<Access> Authorizer::AuthorizeAccess(const Ctx& ctx, const domain::Principal& principal,
                                           std::string_view action,
                                           const ResourceScope& scope) const {
  const ActionInfo* info = FindAction(action);
  if (info == nullptr) return qor::Fail(Forbidden("unknown action"));
  if (qor::text::TrimSpace(principal.user_id).empty() ||
      qor::text::TrimSpace(scope.workspace_id).empty()) {
    return qor::Fail(Forbidden("no user or workspace"));
  }
  const bool channels_off = ChannelsDisabled();
  if (channels_off && (!scope.channel_id.empty() || action == kActionChannelRead ||
                       action == kActionChannelWrite)) {
    return qor::Fail(Forbidden("channels are switched off"));
  }
  auto resolved = resolver_.ResolveAccess(ctx, principal.user_id, scope);
  if (!resolved) return qor::Fail(resolved.error());
  const Access& a = *resolved;
  if (channels_off && !a.resource_channel_id.empty()) {
    return qor::Fail(Forbidden("channels are switched off"));
  }
  const std::string& role = a.workspace_role;
  if (role == kWorkspaceRoleOwner || role == kWorkspaceRoleAdmin) return resolved;
  if (role == kWorkspaceRoleGuest && !info->read) {
    return qor::Fail(Forbidden("guests only read"));
  }
  if (!scope.conversation_id.empty() && !a.conversation_member && a.channel_visibility.empty()) {
    return qor::Fail(Forbidden("not a conversation member"));
  }
  const bool channel_involved = !scope.channel_id.empty() || !a.resource_channel_id.empty();
  if (channel_involved && a.channel_visibility == "private" && !a.channel_member &&
      action != kActionProjectManage) {
    return qor::Fail(Forbidden("not a member of the private channel"));
  }
  if (!scope.session_id.empty() && !a.session_participant) {
    const std::string& vis = a.session_visibility;
    bool passes = vis == "channel" || vis == "project" ||
                  (vis == "workspace" && role != kWorkspaceRoleGuest);
    if (!passes) return qor::Fail(Forbidden("not a session participant"));
  }
  if ((!scope.agent_id.empty() || !scope.session_id.empty()) && !a.resource_project_id.empty() &&
      !a.agent_project_granted) {
    return qor::Fail(Forbidden("agent has no grant for the project"));
  }
  std::string effective = a.project_role;
  if (effective.empty() && a.project_visibility == "public" && role == kWorkspaceRoleMember) {
    effective = std::string(kProjectRoleViewer);
  }
  const bool project_context = !scope.project_id.empty() || !a.resource_project_id.empty() ||
                               !a.connector_project_id.empty();
  if (project_context) {
    if (action == kActionChannelWrite || action == kActionMessageWrite ||
        action == kActionProjectWrite || action == kActionDocumentWrite) {
      if (effective != kProjectRoleManager && effective != kProjectRoleContributor) {
        return qor::Fail(Forbidden("project role does not allow writing"));
      }
    } else if (action == kActionProjectManage) {
      if (effective != kProjectRoleManager) {
        return qor::Fail(Forbidden("project role does not allow managing"));
      }
    } else if (effective.empty()) {
      return qor::Fail(Forbidden("no project role"));
    }
  }
  if (action == kActionAgentWrite || action == kActionWorkspaceWrite) {
    return qor::Fail(Forbidden("owners and admins only"));
  }
  if (action == kActionProjectManage && scope.project_id.empty() && a.resource_project_id.empty()) {
    return qor::Fail(Forbidden("no project to manage"));
  }
  if (action == kActionConnectorWrite) {
    const std::string& connector_project =
        scope.project_id.empty() ? a.connector_project_id : scope.project_id;
    if (role != kWorkspaceRoleMember ||
        !domain::CanManageConnectorInstallation(role, effective, connector_project)) {
      return qor::Fail(Forbidden("may not manage the connector installation"));
    }
  }
  return resolved;
}

Status Authorizer::Authorize(const Ctx& ctx, const domain::Principal& principal,
                             std::string_view action, const ResourceScope& scope) const {
  auto access = AuthorizeAccess(ctx, principal, action, scope);
  if (!access) return qor::Fail(access.error());
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
