/*
 * Decides whether a user may perform a named action on a resource in a workspace. AuthorizeAccess
 * first runs Precheck, which needs no reads, then asks the resolver for an Access record, then
 * lets Decide apply the role and visibility rules to it. PostgresAccessResolver reads everything
 * one decision needs with the single kResolve statement in a repeatable-read transaction. Settle
 * then checks the row part by part, narrowing the scope's project, channel and agent ids with the
 * ids the records carry. Finish retries serialization failures with a growing wait. Batched checks
 * send the first attempts of all usable scopes in one transaction unless a before_attempt hook is
 * set.
 */
#include "services/keelhouse/internal/collaboration/access.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/crypto/token.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/retry.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/domain/role.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

// Up to three attempts in all, with a wait of kRetryStep times the attempt number between them: 5
// ms, then 10 ms.
constexpr int kMaxAttempts = 3;
constexpr qor::Nanos kRetryStep = 5ms;

struct ActionInfo {
  std::string_view name;
  bool read;
};
// read marks the actions a guest may perform. Decide refuses a guest any action whose entry is
// false.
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

// Linear search over the table; an unknown action gives nullptr.
const ActionInfo* FindAction(std::string_view action) {
  for (const ActionInfo& a : kActions) {
    if (a.name == action) return &a;
  }
  return nullptr;
}

// Every read of one decision in one statement, so that a decision is one round trip in
// one snapshot. $1 workspace, $2 user, then the scope's session, conversation, channel,
// document, connector installation, agent and project ($3 to $9, empty when not named).
// A part the scope does not call for reads nothing; a record that is missing leaves its
// part's columns null (each part's first column is never null otherwise). The working
// channel, agent and project are the first set of the scope's and the records' ids:
// Settle refuses every scope whose ids disagree before it uses what was read with them.
constexpr std::string_view kResolve =
    "WITH m (role, generation, read_at) AS MATERIALIZED ("
    "SELECT collaboration_role, realtime_access_generation, clock_timestamp() "
    "FROM workspace_memberships WHERE workspace_id = $1::uuid AND user_id = $2::uuid "
    "FOR SHARE) "
    "SELECT m.role, m.generation, m.read_at, "
    "s.project, s.agent_id, s.channel, s.visibility, s.participant, "
    "c.project, c.channel, c.member, "
    "ch.project, ch.visibility, ch.member, "
    "d.project, "
    "i.project, i.scope_kind, "
    "a.id, a.workspace_wide, g.granted, "
    "p.role, p.visibility, "
    "COALESCE(wc.id, ''), COALESCE(wa.id, ''), COALESCE(wa.project, '') "
    "FROM (SELECT 1) one LEFT JOIN m ON true "
    "LEFT JOIN LATERAL (SELECT COALESCE(s.project_id, '') AS project, s.agent_id, "
    "COALESCE(s.channel_id, '') AS channel, s.visibility, "
    "EXISTS (SELECT 1 FROM agent_session_participants sp WHERE sp.workspace_id = s.workspace_id "
    "AND sp.session_id = s.id AND sp.user_id = $2::uuid) AS participant "
    "FROM agent_sessions s WHERE $3 <> '' AND s.workspace_id = $1::uuid AND s.id = $3 "
    "AND s.archived_at IS NULL) s ON true "
    "LEFT JOIN LATERAL (SELECT COALESCE(c.project_id, '') AS project, "
    "COALESCE(c.channel_id, '') AS channel, "
    "EXISTS (SELECT 1 FROM conversation_memberships cm WHERE cm.workspace_id = c.workspace_id "
    "AND cm.conversation_id = c.id AND cm.user_id = $2::uuid) AS member "
    "FROM conversations c WHERE $4 <> '' AND c.workspace_id = $1::uuid AND c.id = $4) c ON true "
    "CROSS JOIN LATERAL (SELECT COALESCE(NULLIF($5, ''), NULLIF(s.channel, ''), "
    "NULLIF(c.channel, '')) AS id) wc "
    "LEFT JOIN LATERAL (SELECT COALESCE(ch.project_id, '') AS project, ch.visibility, "
    "EXISTS (SELECT 1 FROM channel_memberships chm WHERE chm.workspace_id = ch.workspace_id "
    "AND chm.channel_id = ch.id AND chm.user_id = $2::uuid) AS member "
    "FROM channels ch WHERE ch.workspace_id = $1::uuid AND ch.id = wc.id "
    "AND NOT ch.archived) ch ON true "
    "LEFT JOIN LATERAL (SELECT COALESCE(d.project_id, '') AS project FROM documents d "
    "WHERE $6 <> '' AND d.workspace_id = $1::uuid AND d.id = $6 "
    "AND d.deleted_at IS NULL) d ON true "
    "LEFT JOIN LATERAL (SELECT COALESCE(i.project_id, '') AS project, i.scope_kind "
    "FROM connector_installations i WHERE $7 <> '' AND i.workspace_id = $1::uuid "
    "AND i.id = $7 AND i.revoked_at IS NULL) i ON true "
    "CROSS JOIN LATERAL (SELECT COALESCE(NULLIF($8, ''), NULLIF(s.agent_id, '')) AS id, "
    "COALESCE(NULLIF($9, ''), NULLIF(s.project, ''), NULLIF(c.project, ''), "
    "NULLIF(ch.project, ''), NULLIF(d.project, ''), NULLIF(i.project, '')) AS project) wa "
    "LEFT JOIN LATERAL (SELECT a.id, a.workspace_wide FROM agents a "
    "WHERE a.workspace_id = $1::uuid AND a.id = wa.id AND a.deleted_at IS NULL) a ON true "
    "LEFT JOIN LATERAL (SELECT EXISTS (SELECT 1 FROM agent_project_grants ag "
    "WHERE ag.workspace_id = $1::uuid AND ag.agent_id = a.id AND ag.project_id = wa.project) "
    "AS granted WHERE a.id IS NOT NULL AND NOT a.workspace_wide) g ON true "
    "LEFT JOIN LATERAL (SELECT COALESCE((SELECT pm.role FROM project_memberships pm "
    "WHERE pm.workspace_id = p.workspace_id AND pm.project_id = p.id "
    "AND pm.user_id = $2::uuid), '') AS role, p.visibility "
    "FROM projects p WHERE p.workspace_id = $1::uuid AND p.id = wa.project "
    "AND NOT p.archived) p ON true";

// Columns of kResolve.
enum Column {
  kColRole,
  kColGeneration,
  kColReadAt,
  kColSessionProject,
  kColSessionAgent,
  kColSessionChannel,
  kColSessionVisibility,
  kColSessionParticipant,
  kColConversationProject,
  kColConversationChannel,
  kColConversationMember,
  kColChannelProject,
  kColChannelVisibility,
  kColChannelMember,
  kColDocumentProject,
  kColInstallationProject,
  kColInstallationScopeKind,
  kColAgentId,
  kColAgentWorkspaceWide,
  kColAgentGranted,
  kColProjectRole,
  kColProjectVisibility,
  kColWorkingChannel,
  kColWorkingAgent,
  kColWorkingProject,
};

// A working id differs from a record's id when it is set and is not that id (an empty
// record id included).
bool Differs(std::string_view working, std::string_view record) {
  // For example, working "" never differs, while working "p1" differs from record "" and from
  // "p2".
  return !working.empty() && working != record;
}

// Finish hands errors wrapping ErrForbidden back as they are, without its "resolve access"
// context.
qor::Error Forbidden(std::string_view why) { return qor::Wrap(domain::ErrForbidden, why); }

// The statement read with another id than the checks settled on. The server takes a text
// parameter only up to a NUL, so an id with one names no record, as its own read would.
qor::Error NoSuch(std::string_view what) { return qor::Wrap(qor::pg::ErrNoRows, what); }

// Reads the listed columns of one row, stopping at the first decoding error.
struct RowReader {
  // col moves forward with each Next. Settle sets it to a part's first column before reading that
  // part.
  explicit RowReader(const qor::pg::Row& r) : row(r) {}
  const qor::pg::Row& row;
  std::optional<qor::Error> error;
  int col = 0;
  template <class T>
  T Next() {
    // On a decoding error, Next returns a default T and keeps only the first error. Callers check
    // error once after reading a part.
    auto v = row.Get<T>(col++);
    if (!v) {
      if (!error) error = v.error();
      return T{};
    }
    return std::move(*v);
  }
};

// The checks of one decision on what kResolve read, in the order of the reads: the first
// missing record is not found, the first id that does not belong to the others forbidden.
Result<Access> Settle(const qor::pg::Row& row, const ResourceScope& scope) {
  // project, channel and agent start as the scope's ids and are replaced by the ids the records
  // carry, in the order the parts are checked.
  Access a;
  std::string project = scope.project_id;
  std::string channel = scope.channel_id;
  std::string agent = scope.agent_id;
  RowReader r{row};
  auto missing = [&](Column found, std::string_view what) -> std::optional<qor::Error> {
    if (!row.IsNull(found)) return std::nullopt;
    return NoSuch(what);
  };

  // read_at comes from clock_timestamp() and is only null when no membership row joined, which
  // means the user is not a member.
  if (auto err = missing(kColReadAt, "workspace membership")) return qor::Fail(*err);
  // col starts at 0, so these three reads take the role, generation and read-time columns in
  // order.
  a.workspace_role = r.Next<std::string>();
  a.realtime_generation = r.Next<std::string>();
  a.realtime_authorized_at = r.Next<qor::Time>();
  if (r.error) return qor::Fail(*r.error, "workspace membership");

  if (!scope.session_id.empty()) {
    if (auto err = missing(kColSessionProject, "agent session")) return qor::Fail(*err);
    r.col = kColSessionProject;
    std::string session_project = r.Next<std::string>();
    std::string session_agent = r.Next<std::string>();
    std::string session_channel = r.Next<std::string>();
    a.session_visibility = r.Next<std::string>();
    a.session_participant = r.Next<bool>();
    if (r.error) return qor::Fail(*r.error, "agent session");
    // A scope naming an agent must match the session's agent. After that, the session's agent,
    // even an empty one, becomes the working agent.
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
    // An empty session channel keeps any channel the scope named.
    if (!session_channel.empty()) channel = session_channel;
  }

  if (!scope.conversation_id.empty()) {
    if (auto err = missing(kColConversationProject, "conversation")) return qor::Fail(*err);
    r.col = kColConversationProject;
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
  r.col = kColWorkingChannel;
  // The statement's working channel is COALESCE of the scope's, the session's and the
  // conversation's channels. If it is not Settle's channel, the channel part was read for another
  // id and proves nothing about this one.
  if (r.Next<std::string>() != channel) return qor::Fail(NoSuch("channel"));

  if (!channel.empty()) {
    if (auto err = missing(kColChannelProject, "channel")) return qor::Fail(*err);
    r.col = kColChannelProject;
    std::string channel_project = r.Next<std::string>();
    a.channel_visibility = r.Next<std::string>();
    a.channel_member = r.Next<bool>();
    if (r.error) return qor::Fail(*r.error, "channel");
    // The channel's project must match both the scope's project and the project worked out so far.
    // A channel with no project passes both tests.
    if (Differs(scope.project_id, channel_project) || Differs(project, channel_project)) {
      return qor::Fail(Forbidden("channel of another project"));
    }
    if (!channel_project.empty()) project = channel_project;
  }

  if (!scope.document_id.empty()) {
    if (auto err = missing(kColDocumentProject, "document")) return qor::Fail(*err);
    r.col = kColDocumentProject;
    std::string doc_project = r.Next<std::string>();
    if (r.error) return qor::Fail(*r.error, "document");
    // A document with no project is refused when the scope names a project, the same as a
    // conversation.
    if (!doc_project.empty()) {
      if (Differs(project, doc_project)) {
        return qor::Fail(Forbidden("document of another project"));
      }
      project = doc_project;
    } else if (!scope.project_id.empty()) {
      return qor::Fail(Forbidden("document outside the project"));
    }
    a.resource_document_id = scope.document_id;
  }

  if (!scope.connector_installation_id.empty()) {
    if (auto err = missing(kColInstallationProject, "connector installation")) {
      return qor::Fail(*err);
    }
    r.col = kColInstallationProject;
    std::string inst_project = r.Next<std::string>();
    a.connector_scope_kind = r.Next<std::string>();
    if (r.error) return qor::Fail(*r.error, "connector installation");
    a.resource_connector_installation_id = scope.connector_installation_id;
    // An installation without a project neither narrows the project nor is refused.
    // connector_project_id is then left empty.
    if (!inst_project.empty()) {
      a.connector_project_id = inst_project;
      if (Differs(project, inst_project)) {
        return qor::Fail(Forbidden("connector installation of another project"));
      }
      project = inst_project;
    }
  }

  // The statement picks its agent and project by its own COALESCE order. Any disagreement with
  // Settle's ids means the agent or project part described another record, so it is reported as
  // not found.
  r.col = kColWorkingAgent;
  const std::string read_agent = r.Next<std::string>();
  const std::string read_project = r.Next<std::string>();
  if (read_agent != agent) return qor::Fail(NoSuch("agent"));
  if (read_project != project) return qor::Fail(NoSuch("project"));

  // This stays true when there is no agent, when there is no project, or when the agent is
  // workspace-wide. Only a project-bound agent reads a grant.
  a.agent_project_granted = true;
  if (!agent.empty()) {
    if (auto err = missing(kColAgentId, "agent")) return qor::Fail(*err);
    r.col = kColAgentId;
    a.resource_agent_id = r.Next<std::string>();
    bool workspace_wide = r.Next<bool>();
    if (r.error) return qor::Fail(*r.error, "agent");
    // The g part is null for a workspace-wide agent, so the grant column is read only in the other
    // case. col already points at it after the two reads above.
    if (!project.empty() && !workspace_wide) {
      a.agent_project_granted = r.Next<bool>();
      if (r.error) return qor::Fail(*r.error, "agent project grant");
    }
  }

  a.resource_project_id = project;

  if (!project.empty()) {
    // The role is '' when the user has no project membership, but the whole part is null when the
    // project is missing or archived.
    if (auto err = missing(kColProjectRole, "project")) return qor::Fail(*err);
    r.col = kColProjectRole;
    a.project_role = r.Next<std::string>();
    a.project_visibility = r.Next<std::string>();
    if (r.error) return qor::Fail(*r.error, "project");
  }
  return a;
}

// The statement always returns one row, because it selects from (SELECT 1) with left joins. No row
// at all is therefore treated as internal.
Result<Access> SettleRows(Result<qor::pg::Rows> rows, const ResourceScope& scope) {
  if (!rows) return qor::Fail(rows.error(), "read");
  if (rows->begin() == rows->end()) return qor::Fail(qor::ErrorKind::kInternal, "read: no row");
  return Settle(*rows->begin(), scope);
}

// The ids are bound as uuid: text that is not one would be a database error, while for
// the caller it names nobody. (MatchTaskAssignee's form, without a regular expression on
// every access decision.)
bool NamesMember(std::string_view user_id, const ResourceScope& scope) {
  // Both letter cases are accepted. Ids that are not UUIDs are refused here before any query,
  // because binding them as uuid would raise a database error.
  constexpr qor::crypto::UuidRule kEitherCase = {.letter_case =
                                                     qor::crypto::UuidRule::Case::kEither};
  return qor::crypto::IsUuidText(scope.workspace_id, kEitherCase) &&
         qor::crypto::IsUuidText(user_id, kEitherCase);
}

// The order must match $1 to $9 of kResolve.
std::vector<qor::pg::Param> ResolveParams(std::string_view user_id, const ResourceScope& scope) {
  return {scope.workspace_id,
          user_id,
          scope.session_id,
          scope.conversation_id,
          scope.channel_id,
          scope.document_id,
          scope.connector_installation_id,
          scope.agent_id,
          scope.project_id};
}

// Repeatable read is what lets serialization failures happen; Finish retries them.
constexpr qor::pg::TxOptions kResolveTx = {.isolation = qor::pg::Isolation::kRepeatableRead};
}  // namespace

bool KnownAction(std::string_view action) { return FindAction(action) != nullptr; }

bool ReadAction(std::string_view action) {
  const ActionInfo* a = FindAction(action);
  return a != nullptr && a->read;
}

PostgresAccessResolver::PostgresAccessResolver(Postgres& db, AccessResolverHooks hooks)
    : db_(db), hooks_(std::move(hooks)) {}

// The default form resolves the scopes one at a time and returns one result per scope, in scope
// order.
std::vector<Result<Access>> AccessResolver::ResolveAccessEach(
    const Ctx& ctx, std::string_view user_id, std::span<const ResourceScope> scopes) {
  std::vector<Result<Access>> out;
  out.reserve(scopes.size());
  for (const ResourceScope& scope : scopes) out.push_back(ResolveAccess(ctx, user_id, scope));
  return out;
}

Result<Access> PostgresAccessResolver::ResolveAccess(const Ctx& ctx, std::string_view user_id,
                                                     const ResourceScope& scope) {
  // Ids that are not UUIDs name nobody, so this reports not found without touching the database.
  if (!NamesMember(user_id, scope)) {
    return qor::Fail(domain::ErrNotFound, "resolve access: workspace membership");
  }
  if (auto err = ctx.Err()) return qor::Fail(*err);
  // Even the first attempt's result goes through Finish, so a serialization failure on it is
  // retried.
  return Finish(ctx, user_id, scope, 1, Attempt(ctx, user_id, scope, 1));
}

std::vector<Result<Access>> PostgresAccessResolver::ResolveAccessEach(
    const Ctx& ctx, std::string_view user_id, std::span<const ResourceScope> scopes) {
  // With a hook, each scope needs its own transaction so the hook can run before every attempt.
  // The batch is skipped in that case.
  if (hooks_.before_attempt) return AccessResolver::ResolveAccessEach(ctx, user_id, scopes);
  // The first attempts of all scopes that can name a member travel together.
  std::vector<std::vector<qor::pg::Param>> params;
  std::vector<qor::pg::Statement> reads;
  params.reserve(scopes.size());
  for (const ResourceScope& scope : scopes) {
    // Only scopes that can name a member get a read. The loop below advances next for exactly
    // those scopes, which keeps rows and scopes aligned.
    if (NamesMember(user_id, scope)) params.push_back(ResolveParams(user_id, scope));
  }
  for (const auto& p : params) reads.push_back({kResolve, p});
  std::vector<Result<qor::pg::Rows>> rows;
  if (!reads.empty() && !ctx.Err()) rows = db_.pool().QueryEachInTx(ctx, kResolveTx, reads);
  std::vector<Result<Access>> out;
  out.reserve(scopes.size());
  size_t next = 0;
  for (const ResourceScope& scope : scopes) {
    if (!NamesMember(user_id, scope)) {
      out.push_back(qor::Fail(domain::ErrNotFound, "resolve access: workspace membership"));
      continue;
    }
    if (rows.empty()) {  // the context ended before the reads were sent
      auto err = ctx.Err();
      out.push_back(qor::Fail(err ? *err : qor::Error(qor::ErrorKind::kInternal, "no read")));
      continue;
    }
    // Only first attempts are batched. A retry for this scope runs alone through Attempt.
    out.push_back(Finish(ctx, user_id, scope, 1, SettleRows(std::move(rows[next++]), scope)));
  }
  return out;
}

Result<Access> PostgresAccessResolver::Finish(const Ctx& ctx, std::string_view user_id,
                                              const ResourceScope& scope, int attempt,
                                              Result<Access> access) {
  // For example, failures on attempts 1 and 2 sleep 5 ms and then 10 ms. A failure on attempt 3
  // falls through to the classification below.
  for (;; ++attempt) {
    if (access) return access;
    const qor::Error err = access.error();
    if (qor::pg::HasSqlState(err, qor::pg::kSerializationFailure) && attempt < kMaxAttempts) {
      qor::Nanos wait = kRetryStep * attempt;
      // A sleep hook replaces the real wait. An error from either way of waiting, or a context
      // that ended while waiting, stops the retries.
      Status slept = hooks_.sleep ? hooks_.sleep(ctx, wait) : qor::pg::SleepCtx(ctx, wait);
      if (!slept) return qor::Fail(slept.error());
      if (auto e = ctx.Err()) return qor::Fail(*e);
      access = Attempt(ctx, user_id, scope, attempt + 1);
      continue;
    }
    // Refusals keep their own text. Every other error goes through Classify with the "resolve
    // access" context.
    if (err.Is(domain::ErrForbidden)) return qor::Fail(err);
    return qor::Fail(Classify(err), "resolve access");
  }
}

Result<Access> PostgresAccessResolver::Attempt(const Ctx& ctx, std::string_view user_id,
                                               const ResourceScope& scope, int attempt) {
  const std::vector<qor::pg::Param> params = ResolveParams(user_id, scope);
  // With the hook, the transaction is explicit and the hook runs inside it before the read. A
  // refusal from Settle returns without committing.
  if (hooks_.before_attempt) {
    auto tx = db_.pool().Begin(ctx, kResolveTx);
    if (!tx) return qor::Fail(tx.error(), "begin");
    if (Status s = hooks_.before_attempt(ctx, *tx, attempt); !s) return qor::Fail(s.error());
    auto row = tx->QueryRow(ctx, kResolve, params);
    if (!row) return qor::Fail(row.error(), "read");
    auto access = Settle(*row, scope);
    if (!access) return access;
    if (Status s = tx->Commit(ctx); !s) return qor::Fail(s.error(), "commit");
    return access;
  }
  // Without the hook, a one-statement batch is sent, and front() is its only result.
  const qor::pg::Statement read[] = {{kResolve, params}};
  return SettleRows(std::move(db_.pool().QueryEachInTx(ctx, kResolveTx, read).front()), scope);
}

std::optional<qor::Error> Authorizer::Precheck(const domain::Principal& principal,
                                               std::string_view action,
                                               const ResourceScope& scope) const {
  // Every refusal here needs no read, and it comes before any query.
  if (FindAction(action) == nullptr) return Forbidden("unknown action");
  if (qor::text::TrimSpace(principal.user_id).empty() ||
      qor::text::TrimSpace(scope.workspace_id).empty()) {
    return Forbidden("no user or workspace");
  }
  // With channels switched off, naming a channel or asking for a channel action is refused
  // outright.
  if (ChannelsDisabled() && (!scope.channel_id.empty() || action == kActionChannelRead ||
                             action == kActionChannelWrite)) {
    return Forbidden("channels are switched off");
  }
  return std::nullopt;
}

Status Authorizer::Decide(std::string_view action, const ResourceScope& scope,
                          const Access& a) const {
  // Decide is only reached after Precheck accepted the action, so info is not null.
  const ActionInfo* info = FindAction(action);
  // This also catches a channel reached through a session or a conversation, which Precheck could
  // not see.
  if (ChannelsDisabled() && !a.resource_channel_id.empty()) {
    return qor::Fail(Forbidden("channels are switched off"));
  }
  const std::string& role = a.workspace_role;
  // Owners and admins pass every rule below.
  if (role == kWorkspaceRoleOwner || role == kWorkspaceRoleAdmin) return qor::Ok();
  if (role == kWorkspaceRoleGuest && !info->read) {
    return qor::Fail(Forbidden("guests only read"));
  }
  // A non-member of a conversation passes here only when a channel was read (its visibility is
  // set). The channel rules below then decide.
  if (!scope.conversation_id.empty() && !a.conversation_member && a.channel_visibility.empty()) {
    return qor::Fail(Forbidden("not a conversation member"));
  }
  const bool channel_involved = !scope.channel_id.empty() || !a.resource_channel_id.empty();
  // Managing the project is the one action allowed despite a private channel the user is not in.
  if (channel_involved && a.channel_visibility == "private" && !a.channel_member &&
      action != kActionProjectManage) {
    return qor::Fail(Forbidden("not a member of the private channel"));
  }
  if (!scope.session_id.empty() && !a.session_participant) {
    const std::string& vis = a.session_visibility;
    // Channel and project visibility let any non-participant through. Workspace visibility
    // excludes guests, and any other value refuses.
    bool passes = vis == "channel" || vis == "project" ||
                  (vis == "workspace" && role != kWorkspaceRoleGuest);
    if (!passes) return qor::Fail(Forbidden("not a session participant"));
  }
  // An agent or session bound to a project needs the agent's grant for that project.
  if ((!scope.agent_id.empty() || !scope.session_id.empty()) && !a.resource_project_id.empty() &&
      !a.agent_project_granted) {
    return qor::Fail(Forbidden("agent has no grant for the project"));
  }
  std::string effective = a.project_role;
  // A plain member with no project role gets viewer on a public project.
  if (effective.empty() && a.project_visibility == "public" && role == kWorkspaceRoleMember) {
    effective = std::string(kProjectRoleViewer);
  }
  const bool project_context = !scope.project_id.empty() || !a.resource_project_id.empty() ||
                               !a.connector_project_id.empty();
  if (project_context) {
    // In a project, write actions need manager or contributor, managing needs manager, and every
    // other action needs some role.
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
  // Only owners and admins, who already returned above, can perform these actions.
  if (action == kActionAgentWrite || action == kActionWorkspaceWrite) {
    return qor::Fail(Forbidden("owners and admins only"));
  }
  if (action == kActionProjectManage && scope.project_id.empty() && a.resource_project_id.empty()) {
    return qor::Fail(Forbidden("no project to manage"));
  }
  // Guests never get this far, because connector write is not a read action. Members still need
  // the domain rule for the installation's project or the scope's project.
  if (action == kActionConnectorWrite) {
    const std::string& connector_project =
        scope.project_id.empty() ? a.connector_project_id : scope.project_id;
    if (role != kWorkspaceRoleMember ||
        !domain::CanManageConnectorInstallation(role, effective, connector_project)) {
      return qor::Fail(Forbidden("may not manage the connector installation"));
    }
  }
  return qor::Ok();
}

Result<Access> Authorizer::AuthorizeAccess(const Ctx& ctx, const domain::Principal& principal,
                                           std::string_view action,
                                           const ResourceScope& scope) const {
  // Errors from the resolver, such as not found, come back before the rules are applied.
  if (auto refusal = Precheck(principal, action, scope)) return qor::Fail(*refusal);
  auto resolved = resolver_.ResolveAccess(ctx, principal.user_id, scope);
  if (!resolved) return qor::Fail(resolved.error());
  if (Status s = Decide(action, scope, *resolved); !s) return qor::Fail(s.error());
  return resolved;
}

Status Authorizer::AuthorizeEach(const Ctx& ctx, const domain::Principal& principal,
                                 std::span<const AccessCheck> checks) const {
  // Nothing after a refusal made before any read can change the outcome.
  std::optional<qor::Error> refusal;
  std::vector<ResourceScope> scopes;
  for (const AccessCheck& c : checks) {
    // Checks before the first refusal are still resolved and decided, and a failure among them is
    // returned instead of the refusal.
    refusal = Precheck(principal, c.action, c.scope);
    if (refusal) break;
    scopes.push_back(c.scope);
  }
  std::vector<Result<Access>> resolved;
  // resolved[i] relies on one result per scope, in the same order as scopes.
  if (!scopes.empty()) resolved = resolver_.ResolveAccessEach(ctx, principal.user_id, scopes);
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (!resolved[i]) return qor::Fail(resolved[i].error());
    // The first failing check, in the caller's order, ends the loop.
    if (Status s = Decide(checks[i].action, checks[i].scope, *resolved[i]); !s) return s;
  }
  if (refusal) return qor::Fail(*refusal);
  return qor::Ok();
}

Status Authorizer::Authorize(const Ctx& ctx, const domain::Principal& principal,
                             std::string_view action, const ResourceScope& scope) const {
  // The same path as AuthorizeAccess, keeping only whether it succeeded.
  auto access = AuthorizeAccess(ctx, principal, action, scope);
  if (!access) return qor::Fail(access.error());
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
