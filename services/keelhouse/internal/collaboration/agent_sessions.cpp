/*
 * Decides who may read, write and manage an agent's sessions, and serves the read paths over them.
 * One query, kSessionAccess, fetches a session together with the caller's facts: workspace role,
 * participation, creator, channel and project standing, and agent reach. Decide turns those facts
 * into can_read, can_write and can_manage. GetSession runs that check in a transaction and loads
 * participants, while ListSessions filters in SQL with kListSessions instead. Both queries start
 * with kSessionColumns, whose fixed order ScanSession reads. Service methods first authorize agent
 * read at workspace and agent scope, then delegate with the principal's user id.
 */
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"

#include <utility>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/agents.hpp"
#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {

// Thirteen columns in the order ScanSession reads them by index. Nullable text columns become
// empty strings, so an empty project, channel, thread root or mention key means none.
const std::string_view kSessionColumns =
    "s.id, s.workspace_id::text, s.agent_id, COALESCE(s.project_id, ''), "
    "COALESCE(s.channel_id, ''), COALESCE(s.thread_root_message_id, ''), s.title, "
    "s.visibility, COALESCE(s.mention_key, ''), s.version, s.created_at, s.updated_at, "
    "s.archived_at";

namespace {

using qor::Fail;

// Must equal the column count of kSessionColumns; SessionAccessInTx reads the access facts at
// offsets from this value.
constexpr int kSessionColumnCount = 13;

// The facts of the access rule, after the session's own columns. The governing project is
// the session's, else its channel's; it and the channel count only while live.
const std::string kSessionAccess =
    std::string("SELECT ") + std::string(kSessionColumns) +
    ", m.collaboration_role, sp.user_id IS NOT NULL, COALESCE(sp.can_write, false), "
    "COALESCE(s.created_by = $4::uuid, false), COALESCE(rc.project_id, ''), "
    "(rc.id IS NOT NULL AND NOT rc.archived), COALESCE(rc.visibility, ''), "
    "EXISTS (SELECT 1 FROM channel_memberships cm WHERE cm.workspace_id = s.workspace_id "
    "AND cm.channel_id = s.channel_id AND cm.user_id = $4::uuid), "
    "COALESCE(gp.visibility, ''), COALESCE(pm.role, ''), "
    "(COALESCE(s.project_id, rc.project_id) IS NULL OR a.workspace_wide OR EXISTS (SELECT 1 "
    "FROM agent_project_grants g WHERE g.workspace_id = s.workspace_id "
    "AND g.agent_id = s.agent_id AND g.project_id = COALESCE(s.project_id, rc.project_id))) "
    "FROM agent_sessions s "
    "JOIN agents a ON a.workspace_id = s.workspace_id AND a.id = s.agent_id "
    "AND a.deleted_at IS NULL "
    "JOIN workspace_memberships m ON m.workspace_id = s.workspace_id AND m.user_id = $4::uuid "
    "LEFT JOIN agent_session_participants sp ON sp.workspace_id = s.workspace_id "
    "AND sp.session_id = s.id AND sp.user_id = $4::uuid "
    "LEFT JOIN channels rc ON rc.workspace_id = s.workspace_id AND rc.id = s.channel_id "
    "LEFT JOIN projects gp ON gp.workspace_id = s.workspace_id "
    "AND gp.id = COALESCE(s.project_id, rc.project_id) AND NOT gp.archived "
    "LEFT JOIN project_memberships pm ON pm.workspace_id = gp.workspace_id "
    "AND pm.project_id = gp.id AND pm.user_id = $4::uuid "
    "WHERE s.workspace_id = $1::uuid AND s.agent_id = $2 AND s.id = $3 "
    "AND ($5::boolean OR s.archived_at IS NULL)";

// The list filter: a way in by visibility, readable project and channel, and the agent's
// reach over the governing project. No owner or admin override.
const std::string kListSessions =
    std::string("SELECT ") + std::string(kSessionColumns) +
    " FROM agent_sessions s "
    "JOIN agents a ON a.workspace_id = s.workspace_id AND a.id = s.agent_id "
    "AND a.deleted_at IS NULL "
    "LEFT JOIN workspace_memberships m ON m.workspace_id = s.workspace_id "
    "AND m.user_id = $3::uuid "
    "LEFT JOIN projects p ON p.workspace_id = s.workspace_id AND p.id = s.project_id "
    "LEFT JOIN channels c ON c.workspace_id = s.workspace_id AND c.id = s.channel_id "
    "LEFT JOIN projects cp ON cp.workspace_id = c.workspace_id AND cp.id = c.project_id "
    "WHERE s.workspace_id = $1::uuid AND s.agent_id = $2 "
    "AND ($4::boolean OR s.archived_at IS NULL) "
    "AND (EXISTS (SELECT 1 FROM agent_session_participants sp WHERE sp.workspace_id = "
    "s.workspace_id AND sp.session_id = s.id AND sp.user_id = $3::uuid) "
    "OR (s.visibility = 'workspace' AND m.collaboration_role IN ('owner', 'admin', 'member')) "
    "OR (s.visibility = 'project' AND (p.visibility = 'public' OR EXISTS (SELECT 1 FROM "
    "project_memberships pm WHERE pm.workspace_id = s.workspace_id AND pm.project_id = "
    "s.project_id AND pm.user_id = $3::uuid))) "
    "OR (s.visibility = 'channel' AND (c.visibility = 'public' OR EXISTS (SELECT 1 FROM "
    "channel_memberships cm WHERE cm.workspace_id = s.workspace_id AND cm.channel_id = "
    "s.channel_id AND cm.user_id = $3::uuid)) AND (c.project_id IS NULL OR EXISTS (SELECT 1 "
    "FROM project_memberships pm WHERE pm.workspace_id = s.workspace_id AND pm.project_id = "
    "c.project_id AND pm.user_id = $3::uuid)))) "
    "AND (s.project_id IS NULL OR (p.id IS NOT NULL AND NOT p.archived AND (p.visibility = "
    "'public' OR EXISTS (SELECT 1 FROM project_memberships pm WHERE pm.workspace_id = "
    "s.workspace_id AND pm.project_id = s.project_id AND pm.user_id = $3::uuid)))) "
    "AND (s.channel_id IS NULL OR (c.id IS NOT NULL AND NOT c.archived AND (c.visibility = "
    "'public' OR EXISTS (SELECT 1 FROM channel_memberships cm WHERE cm.workspace_id = "
    "s.workspace_id AND cm.channel_id = s.channel_id AND cm.user_id = $3::uuid)) AND "
    "(c.project_id IS NULL OR (cp.visibility = 'public' AND NOT cp.archived) OR EXISTS "
    "(SELECT 1 FROM project_memberships pm WHERE pm.workspace_id = s.workspace_id AND "
    "pm.project_id = c.project_id AND pm.user_id = $3::uuid)))) "
    "AND (COALESCE(s.project_id, c.project_id) IS NULL OR a.workspace_wide OR EXISTS (SELECT 1 "
    "FROM agent_project_grants g WHERE g.workspace_id = s.workspace_id AND g.agent_id = "
    "s.agent_id AND g.project_id = COALESCE(s.project_id, c.project_id))) "
    "ORDER BY s.updated_at DESC, s.id";

// Participant ids sorted by user id so the list order is stable; the filter is by session id only.
constexpr std::string_view kSessionParticipants =
    "SELECT user_id::text FROM agent_session_participants WHERE session_id = $1 "
    "ORDER BY user_id";

// Returns two booleans for $1 workspace, $2 agent and $3 project. The first says whether the agent
// exists undeleted. The second says whether it may work in the project: true for an empty project,
// a workspace-wide agent, or a grant on an unarchived project.
constexpr std::string_view kScopeGrant =
    "SELECT EXISTS (SELECT 1 FROM agents WHERE workspace_id = $1::uuid AND id = $2 "
    "AND deleted_at IS NULL), "
    "($3 = '' OR EXISTS (SELECT 1 FROM agents WHERE workspace_id = $1::uuid AND id = $2 "
    "AND deleted_at IS NULL AND workspace_wide) OR EXISTS (SELECT 1 FROM agent_project_grants g "
    "JOIN projects p ON p.workspace_id = g.workspace_id AND p.id = g.project_id "
    "WHERE g.workspace_id = $1::uuid AND g.agent_id = $2 AND g.project_id = $3 "
    "AND NOT p.archived))";

// True when any conversation in the workspace is tied to the session.
constexpr std::string_view kAgentSessionsDMSession =
    "SELECT EXISTS (SELECT 1 FROM conversations WHERE workspace_id = $1::uuid "
    "AND agent_session_id = $2)";

// The facts one decision is made of (see kSessionAccess).
struct SessionFacts {
  // Caller's workspace collaboration role; the inner join on memberships means a row exists only
  // for workspace members.
  std::string role;
  bool participant = false;
  // False when the caller is not a participant at all.
  bool participant_can_write = false;
  // False when created_by is null.
  bool creator = false;
  // Project of the session's channel, empty when there is no channel or it has no project.
  std::string channel_project_id;
  // True only when the channel exists and is not archived.
  bool channel_counts = false;
  std::string channel_visibility;
  bool channel_member = false;
  std::string project_visibility;  // empty unless the governing project counts
  // Caller's role in the governing project, empty when not a member or when the project is
  // archived or missing.
  std::string project_role;
  // True when nothing governs the session, the agent is workspace-wide, or it holds a grant on the
  // governing project.
  bool agent_may_work = false;
};

// Sets can_read, can_write and can_manage on out from the facts and from out.session's visibility,
// project and channel. Owners and admins read and write any recognised visibility. Others go by
// visibility: channel sessions by channel standing, private and custom by participation, project
// by project role, and workspace by membership or participation. For example, a plain member with
// no participation in an unscoped workspace session gets read and write, but manage only if they
// created it.
void Decide(const SessionFacts& f, SessionAccess& out) {
  const AgentSession& s = out.session;
  const bool admin = f.role == kWorkspaceRoleOwner || f.role == kWorkspaceRoleAdmin;
  // Project-scoped through the session's own project or, failing that, its channel's project.
  const bool project_scoped = !s.project_id.empty() || !f.channel_project_id.empty();
  // An archived or missing governing project leaves both its visibility and the caller's role
  // empty, so a session scoped under it is unreadable.
  const bool project_readable =
      !project_scoped || f.project_visibility == "public" || !f.project_role.empty();
  const bool project_writable =
      f.project_role == kProjectRoleManager || f.project_role == kProjectRoleContributor;
  // A channel opens only if the project above it is readable, the channel is live, and it is
  // public or the caller belongs to it.
  const bool channel_readable =
      s.channel_id.empty() || (project_readable && f.channel_counts &&
                               (f.channel_visibility == "public" || f.channel_member));
  // Guests never write through a channel, and under a project the caller also needs manager or
  // contributor.
  const bool channel_writable =
      channel_readable && f.role != kWorkspaceRoleGuest && (!project_scoped || project_writable);
  // Participation alone is not enough; the project and channel must still be readable.
  const bool participant_readable = f.participant && project_readable && channel_readable;
  const bool participant_writable =
      participant_readable && f.participant_can_write && (!project_scoped || project_writable);

  bool read = false;
  bool write = false;
  const std::string& v = s.visibility;
  if (v == "channel") {
    read = channel_readable;
    write = channel_writable;
  } else if (v == "private" || v == "custom") {
    read = participant_readable;
    write = participant_writable;
  } else if (v == "project") {
    read = project_readable;
    write = project_writable;
  } else if (v == "workspace") {
    // Plain members read and write workspace sessions; other roles need participation, and writing
    // also needs can_write.
    read = f.participant || f.role == kWorkspaceRoleMember;
    write = (f.participant && f.participant_can_write) || f.role == kWorkspaceRoleMember;
  }
  // An unrecognised visibility denies read and write even to admins.
  const bool known =
      v == "channel" || v == "private" || v == "custom" || v == "project" || v == "workspace";
  out.can_read = known && (admin || read);
  out.can_write = known && (admin || write);
  // Managing is open to admins, project managers, and the creator while the creator can still see
  // the project and channel.
  out.can_manage = admin || (f.creator && project_readable && channel_readable) ||
                   f.project_role == kProjectRoleManager;
  // An agent that may not work in the governing project takes the session out of reach.
  if (!f.agent_may_work) out.can_read = out.can_write = out.can_manage = false;
}

// Encodes each session with EncodeRecord, keeping the input order.
std::vector<std::string> EncodeAll(const std::vector<AgentSession>& sessions) {
  std::vector<std::string> out;
  out.reserve(sessions.size());
  for (const AgentSession& s : sessions) out.push_back(EncodeRecord(s));
  return out;
}

}  // namespace

// Copies the ids into an authorization scope; empty views give empty fields.
ResourceScope AgentSessionScope(std::string_view workspace_id, std::string_view agent_id,
                                std::string_view project_id, std::string_view channel_id) {
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  scope.agent_id = std::string(agent_id);
  scope.project_id = std::string(project_id);
  scope.channel_id = std::string(channel_id);
  return scope;
}

// Leaves out projectId, channelId, threadRootMessageId, mentionKey and participantIds when they
// are empty, and archivedAt when it is unset.
void WriteJson(qor::json::Writer& w, const AgentSession& s) {
  w.BeginObject();
  w.Key("id").String(s.id);
  w.Key("workspaceId").String(s.workspace_id);
  w.Key("agentId").String(s.agent_id);
  if (!s.project_id.empty()) w.Key("projectId").String(s.project_id);
  if (!s.channel_id.empty()) w.Key("channelId").String(s.channel_id);
  if (!s.thread_root_message_id.empty()) {
    w.Key("threadRootMessageId").String(s.thread_root_message_id);
  }
  w.Key("title").String(s.title);
  w.Key("visibility").String(s.visibility);
  if (!s.mention_key.empty()) w.Key("mentionKey").String(s.mention_key);
  w.Key("version").Int(s.version);
  if (!s.participant_ids.empty()) {
    w.Key("participantIds").BeginArray();
    for (const std::string& id : s.participant_ids) w.String(id);
    w.EndArray();
  }
  w.Key("createdAt").Time(s.created_at);
  w.Key("updatedAt").Time(s.updated_at);
  if (s.archived_at) w.Key("archivedAt").Time(*s.archived_at);
  w.EndObject();
}

// Reads the same keys WriteJson writes into the matching fields.
void DecodeJson(qor::json::ObjectReader& o, AgentSession& s) {
  o.Field("id", s.id);
  o.Field("workspaceId", s.workspace_id);
  o.Field("agentId", s.agent_id);
  o.Field("projectId", s.project_id);
  o.Field("channelId", s.channel_id);
  o.Field("threadRootMessageId", s.thread_root_message_id);
  o.Field("title", s.title);
  o.Field("visibility", s.visibility);
  o.Field("mentionKey", s.mention_key);
  o.Field("version", s.version);
  o.Field("participantIds", s.participant_ids);
  o.Field("createdAt", s.created_at);
  o.Field("updatedAt", s.updated_at);
  o.Field("archivedAt", s.archived_at);
}

// Reads one row laid out by kSessionColumns. The id goes through Get so that a read failure is
// classified. Text columns are read directly. The version, the timestamps and the nullable
// archived_at are typed, and any failure among those is reported as an internal error.
Result<AgentSession> ScanSession(const qor::pg::Row& row) {
  AgentSession s;
  auto id = row.Get<std::string>(0);
  if (!id) return Fail(Classify(id.error()), "scan session");
  s.id = std::move(*id);
  s.workspace_id = std::string(row.Text(1));
  s.agent_id = std::string(row.Text(2));
  s.project_id = std::string(row.Text(3));
  s.channel_id = std::string(row.Text(4));
  s.thread_root_message_id = std::string(row.Text(5));
  s.title = std::string(row.Text(6));
  s.visibility = std::string(row.Text(7));
  s.mention_key = std::string(row.Text(8));
  auto version = row.Get<int64_t>(9);
  auto created_at = row.Get<qor::Time>(10);
  auto updated_at = row.Get<qor::Time>(11);
  auto archived_at = row.Get<std::optional<qor::Time>>(12);
  if (!version || !created_at || !updated_at || !archived_at) {
    return Fail(qor::ErrorKind::kInternal, "scan session: malformed row");
  }
  s.version = *version;
  s.created_at = *created_at;
  s.updated_at = *updated_at;
  s.archived_at = *archived_at;
  return s;
}

// Loads the session and the caller's facts in tx, with $1 workspace, $2 agent, $3 session, $4 user
// and $5 include_archived, then lets Decide fill the flags. The session is returned even when the
// caller may not read it, so each caller checks the flag it needs. No row matches for a caller
// outside the workspace, a deleted agent, or an archived session without include_archived; the
// result is then whatever QueryRow reports, passed through Classify.
Result<SessionAccess> SessionAccessInTx(const Ctx& ctx, qor::pg::Tx& tx,
                                        std::string_view workspace_id, std::string_view agent_id,
                                        std::string_view session_id, std::string_view user_id,
                                        bool include_archived) {
  auto row = tx.QueryRow(ctx, kSessionAccess,
                         {workspace_id, agent_id, session_id, user_id, include_archived});
  if (!row) return Fail(Classify(row.error()), "session access");
  SessionAccess out;
  auto session = ScanSession(*row);
  if (!session) return Fail(session.error());
  out.session = std::move(*session);
  constexpr int c = kSessionColumnCount;
  SessionFacts f;
  // Facts follow the session columns in query order: role at c, then participant, can_write,
  // creator, channel project, channel live, channel visibility, channel member, project
  // visibility, project role, and agent reach at c + 10.
  f.role = std::string(row->Text(c));
  auto participant = row->Get<bool>(c + 1);
  auto can_write = row->Get<bool>(c + 2);
  auto creator = row->Get<bool>(c + 3);
  auto channel_counts = row->Get<bool>(c + 5);
  auto channel_member = row->Get<bool>(c + 7);
  auto may_work = row->Get<bool>(c + 10);
  // These booleans are never null in the query, so a failed read means the row does not have the
  // expected layout.
  if (!participant || !can_write || !creator || !channel_counts || !channel_member || !may_work) {
    return Fail(qor::ErrorKind::kInternal, "session access: malformed row");
  }
  f.participant = *participant;
  f.participant_can_write = *can_write;
  f.creator = *creator;
  f.channel_project_id = std::string(row->Text(c + 4));
  f.channel_counts = *channel_counts;
  f.channel_visibility = std::string(row->Text(c + 6));
  f.channel_member = *channel_member;
  f.project_visibility = std::string(row->Text(c + 8));
  f.project_role = std::string(row->Text(c + 9));
  f.agent_may_work = *may_work;
  Decide(f, out);
  return out;
}

// Replaces session.participant_ids with the stored list. q is a transaction in GetSession and the
// pool in ListSessions.
Status LoadSessionParticipants(const Ctx& ctx, qor::pg::Querier& q, AgentSession& session) {
  auto rows = q.Query(ctx, kSessionParticipants, {session.id});
  if (!rows) return Fail(Classify(rows.error()), "load session participants");
  session.participant_ids.clear();
  for (const qor::pg::Row& row : *rows) session.participant_ids.emplace_back(row.Text(0));
  return qor::Ok();
}

// Checks that the agent exists before the grant, so an unknown or deleted agent is reported as not
// found rather than forbidden. An empty project id passes once the agent exists.
Status EnsureAgentScopeGrant(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                             std::string_view agent_id, std::string_view project_id) {
  auto row = tx.QueryRow(ctx, kScopeGrant, {workspace_id, agent_id, project_id});
  if (!row) return Fail(Classify(row.error()), "agent scope grant");
  auto exists = row->Get<bool>(0);
  auto granted = row->Get<bool>(1);
  if (!exists || !granted) return Fail(qor::ErrorKind::kInternal, "agent scope grant: row");
  if (!*exists) return Fail(domain::ErrNotFound, "agent scope grant");
  if (!*granted) return Fail(domain::ErrForbidden, "agent scope grant");
  return qor::Ok();
}

// A session referenced by any conversation in the workspace is refused with ErrConflict.
Status RejectAgentDMSessionMutation(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                                    std::string_view session_id) {
  auto row = tx.QueryRow(ctx, kAgentSessionsDMSession, {workspace_id, session_id});
  if (!row) return Fail(Classify(row.error()), "agent direct-message session");
  auto bound = row->Get<bool>(0);
  if (!bound) return Fail(bound.error(), "agent direct-message session");
  if (*bound) return Fail(domain::ErrConflict, "session of an agent direct message");
  return qor::Ok();
}

// Access and participants come from one transaction that is committed before the read check, so a
// forbidden caller gets ErrForbidden after the commit.
Result<AgentSession> GetSession(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                std::string_view agent_id, std::string_view session_id,
                                std::string_view user_id, bool include_archived) {
  auto tx = db.pool().Begin(ctx);
  if (!tx) return Fail(Classify(tx.error()), "get session");
  auto access =
      SessionAccessInTx(ctx, *tx, workspace_id, agent_id, session_id, user_id, include_archived);
  if (!access) return Fail(access.error());
  if (Status s = LoadSessionParticipants(ctx, *tx, access->session); !s) return Fail(s.error());
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "get session");
  if (!access->can_read) return Fail(domain::ErrForbidden, "get session");
  return std::move(access->session);
}

// Filters by visibility and access in SQL, with $1 workspace, $2 agent, $3 user and $4
// include_archived, ordered newest update first with id as tie-break. Each session's participants
// then come from a separate query on the pool, and one failure fails the whole list.
Result<std::vector<AgentSession>> ListSessions(Postgres& db, const Ctx& ctx,
                                               std::string_view workspace_id,
                                               std::string_view agent_id, std::string_view user_id,
                                               bool include_archived) {
  auto rows =
      db.pool().Query(ctx, kListSessions, {workspace_id, agent_id, user_id, include_archived});
  if (!rows) return Fail(Classify(rows.error()), "list sessions");
  std::vector<AgentSession> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto session = ScanSession(row);
    if (!session) return Fail(session.error());
    if (Status s = LoadSessionParticipants(ctx, db.pool(), *session); !s) {
      return Fail(s.error());
    }
    out.push_back(std::move(*session));
  }
  return out;
}

// Pairs each agent's id with its encoded record.
Result<std::vector<BootstrapAgent>> AgentBootstrapSources::ListAgents(
    const Ctx& ctx, std::string_view workspace_id) {
  auto agents = collaboration::ListAgents(db_, ctx, workspace_id);
  if (!agents) return Fail(agents.error());
  std::vector<BootstrapAgent> out;
  out.reserve(agents->size());
  for (const Agent& a : *agents) out.push_back({a.id, EncodeRecord(a)});
  return out;
}

// Only unarchived sessions the user may see, encoded for bootstrap.
Result<std::vector<std::string>> AgentBootstrapSources::ListAgentSessions(
    const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view user_id) {
  auto sessions = ListSessions(db_, ctx, workspace_id, agent_id, user_id, false);
  if (!sessions) return Fail(sessions.error());
  return EncodeAll(*sessions);
}

// Encodes each installation returned for the workspace and user.
Result<std::vector<std::string>> AgentBootstrapSources::ListConnectorInstallations(
    const Ctx& ctx, std::string_view workspace_id, std::string_view user_id) {
  auto installations = collaboration::ListConnectorInstallations(db_, ctx, workspace_id, user_id);
  if (!installations) return Fail(installations.error());
  std::vector<std::string> out;
  out.reserve(installations->size());
  for (const ConnectorInstallation& i : *installations) out.push_back(EncodeRecord(i));
  return out;
}

Result<std::vector<AgentSession>> Service::ListSessions(const Ctx& ctx,
                                                        const domain::Principal& principal,
                                                        std::string_view workspace_id,
                                                        std::string_view agent_id) {
  return ListSessionsFor(ctx, principal, workspace_id, agent_id, false);
}

Result<std::vector<AgentSession>> Service::ListSessionsIncludingArchived(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view agent_id) {
  return ListSessionsFor(ctx, principal, workspace_id, agent_id, true);
}

// Agent read at workspace and agent scope gates the call; per-session visibility is then applied
// by the SQL filter for the principal's user id.
Result<std::vector<AgentSession>> Service::ListSessionsFor(const Ctx& ctx,
                                                           const domain::Principal& principal,
                                                           std::string_view workspace_id,
                                                           std::string_view agent_id,
                                                           bool include_archived) {
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentRead,
                                        AgentSessionScope(workspace_id, agent_id));
      !s) {
    return Fail(s.error());
  }
  return collaboration::ListSessions(*repository_, ctx, workspace_id, agent_id, principal.user_id,
                                     include_archived);
}

// Same agent-read gate as listing; the store's access decision then determines whether this caller
// may read the session.
Result<AgentSession> Service::GetSession(const Ctx& ctx, const domain::Principal& principal,
                                         std::string_view workspace_id, std::string_view agent_id,
                                         std::string_view session_id, bool include_archived) {
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentRead,
                                        AgentSessionScope(workspace_id, agent_id));
      !s) {
    return Fail(s.error());
  }
  return collaboration::GetSession(*repository_, ctx, workspace_id, agent_id, session_id,
                                   principal.user_id, include_archived);
}

}  // namespace keelhouse::collaboration
