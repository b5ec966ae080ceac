/*
 * Carries out agent-session changes against Postgres and provides the Service entry points that
 * admit them. Service methods check the input's shape and authorize read access on the agent
 * scope. They then call the free functions, which do the transactional work and the finer access
 * checks. Every change other than create opens a serializable event transaction through
 * BeginSessionChange, runs a version-checked UPDATE ... RETURNING and appends an event whose
 * aggregate version is the session's new version. Create runs inside db.Idempotent and inserts the
 * session, its participants and a created event. Participant changes also lock the target's
 * realtime generation and, when membership changed, enqueue a realtime revocation in the same
 * transaction.
 */
#include <algorithm>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/token.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// Splices kSessionColumns between head and tail. Each statement below passes an empty tail, so the
// column list comes right after RETURNING and ScanSession can read every returned row.
std::string AgentSessionChangesSql(std::string_view head, std::string_view tail) {
  return qor::StrCat(head, kSessionColumns, tail);
}

// Yields the channel's project id, or '' for a channel with no project, and only for a channel
// that is not archived.
constexpr std::string_view kChannelProject =
    "SELECT COALESCE(project_id, '') FROM channels WHERE workspace_id = $1::uuid AND id = $2 "
    "AND NOT archived";

// True only when the project exists in the workspace and is not archived.
constexpr std::string_view kLiveProject =
    "SELECT EXISTS (SELECT 1 FROM projects WHERE workspace_id = $1::uuid AND id = $2 "
    "AND NOT archived)";

// A taken mention key hands back the existing session with only its version and time moved.
const std::string kInsertSession = AgentSessionChangesSql(
    "INSERT INTO agent_sessions AS s (workspace_id, agent_id, project_id, channel_id, "
    "thread_root_message_id, title, visibility, mention_key, created_by) "
    "VALUES ($1::uuid, $2, NULLIF($3, ''), NULLIF($4, ''), NULLIF($5, ''), $6, $7, $8, "
    "$9::uuid) "
    "ON CONFLICT (workspace_id, mention_key) DO UPDATE SET updated_at = now(), "
    "version = s.version + 1 RETURNING ",
    "");

// Inserts nothing unless the user is a member of the workspace; an existing participant row is
// also left alone. Either case reports 0 affected rows, which CreateSession reads as "not added".
constexpr std::string_view kInsertParticipant =
    "INSERT INTO agent_session_participants (workspace_id, session_id, user_id) "
    "SELECT $1::uuid, $2, $3::uuid FROM workspace_memberships "
    "WHERE workspace_id = $1::uuid AND user_id = $3::uuid ON CONFLICT DO NOTHING";

// The version and archived_at conditions make this an optimistic write: a stale version or an
// archived session matches no row, and OneSession turns that into ErrNotFound. $1 to $4 identify
// the session and its expected version, and $5 to $9 carry the new values.
const std::string kUpdateSession = AgentSessionChangesSql(
    "UPDATE agent_sessions s SET project_id = NULLIF($5, ''), channel_id = NULLIF($6, ''), "
    "title = $7, visibility = $8, mention_key = $9, version = s.version + 1, "
    "updated_at = now() "
    "WHERE s.workspace_id = $1::uuid AND s.agent_id = $2 AND s.id = $3 AND s.version = $4 "
    "AND s.archived_at IS NULL RETURNING ",
    "");

// Only queued or running runs block archiving; runs in any other status are ignored.
constexpr std::string_view kActiveRuns =
    "SELECT EXISTS (SELECT 1 FROM agent_runs WHERE workspace_id = $1::uuid AND session_id = $2 "
    "AND status IN ('queued', 'running'))";

// Matches only a session that is not yet archived, and restore below matches only an archived one.
// When the session is already in the requested state, SetArchived handles it before either
// statement runs.
const std::string kArchiveSession = AgentSessionChangesSql(
    "UPDATE agent_sessions s SET archived_at = now(), updated_at = now(), "
    "version = s.version + 1 "
    "WHERE s.workspace_id = $1::uuid AND s.agent_id = $2 AND s.id = $3 AND s.version = $4 "
    "AND s.archived_at IS NULL RETURNING ",
    "");

const std::string kRestoreSession = AgentSessionChangesSql(
    "UPDATE agent_sessions s SET archived_at = NULL, updated_at = now(), "
    "version = s.version + 1 "
    "WHERE s.workspace_id = $1::uuid AND s.agent_id = $2 AND s.id = $3 AND s.version = $4 "
    "AND s.archived_at IS NOT NULL RETURNING ",
    "");

// Locks the session row for the rest of the transaction and reads its creator, with a NULL creator
// read as ''.
constexpr std::string_view kLockSessionCreator =
    "SELECT COALESCE(created_by::text, '') FROM agent_sessions "
    "WHERE workspace_id = $1::uuid AND id = $2 FOR UPDATE";

// Affects 0 rows when the user was not a participant; MutateSessionParticipant reads that as
// "nothing removed" rather than as an error.
constexpr std::string_view kDeleteParticipant =
    "DELETE FROM agent_session_participants "
    "WHERE workspace_id = $1::uuid AND session_id = $2 AND user_id = $3::uuid";

// Upserts the participant with the given write flag, but only for a workspace member. A non-member
// affects 0 rows, and an existing participant just gets the new flag.
constexpr std::string_view kPutParticipant =
    "INSERT INTO agent_session_participants (workspace_id, session_id, user_id, can_write) "
    "SELECT $1::uuid, $2, $3::uuid, $4 FROM workspace_memberships "
    "WHERE workspace_id = $1::uuid AND user_id = $3::uuid "
    "ON CONFLICT (session_id, user_id) DO UPDATE SET can_write = EXCLUDED.can_write";

// Bumps the version without changing any column, so a participant change moves the session's
// version and is checked against the caller's version. Archived sessions do not match.
const std::string kTouchSession = AgentSessionChangesSql(
    "UPDATE agent_sessions s SET version = s.version + 1, updated_at = now() "
    "WHERE s.workspace_id = $1::uuid AND s.agent_id = $2 AND s.id = $3 AND s.version = $4 "
    "AND s.archived_at IS NULL RETURNING ",
    "");

// Accepts UUID text in either letter case.
constexpr qor::crypto::UuidRule kPostgresUuid{.letter_case = qor::crypto::UuidRule::Case::kEither};

// PostgreSQL's uuid input also takes upper-case digits; anything else must not reach a cast.
bool UuidText(std::string_view id) { return qor::crypto::IsUuidText(id, kPostgresUuid); }

// A key exists only for a session bound to both a channel and a thread root. Example: workspace w,
// agent a, channel c and thread t give "w/a/c/t"; an empty channel or thread gives no key.
std::optional<std::string> MentionKey(std::string_view workspace_id, std::string_view agent_id,
                                      std::string_view channel_id,
                                      std::string_view thread_root_id) {
  if (channel_id.empty() || thread_root_id.empty()) return std::nullopt;
  return qor::StrCat(workspace_id, "/", agent_id, "/", channel_id, "/", thread_root_id);
}

// A failed query is classified, and an empty result becomes ErrNotFound. Because the UPDATE
// statements filter on version, a stale version reaches the caller as not-found, labelled with
// what.
Result<AgentSession> OneSession(const Result<qor::pg::Rows>& rows, std::string_view what) {
  if (!rows) return Fail(Classify(rows.error()), what);
  if (rows->empty()) return Fail(domain::ErrNotFound, what);
  return ScanSession(rows->front());
}

// The frame of every change but create: a serializable event mutation, the direct-message
// refusal, and the caller's access to the session.
struct SessionChange {
  qor::pg::Tx tx;
  // The session as the caller sees it, with the can_write and can_manage flags that later steps
  // check.
  SessionAccess access;
};

// The DM refusal and the access lookup both run inside the new transaction, so they see the same
// serializable snapshot as the write that follows. include_archived is true only for archive and
// restore, which must find archived sessions.
Result<SessionChange> BeginSessionChange(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id, std::string_view agent_id,
                                         std::string_view session_id,
                                         std::string_view actor_user_id, bool include_archived) {
  auto tx =
      db.BeginEventMutation(ctx, workspace_id, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());
  if (Status s = RejectAgentDMSessionMutation(ctx, *tx, workspace_id, session_id); !s) {
    return Fail(s.error());
  }
  auto access = SessionAccessInTx(ctx, *tx, workspace_id, agent_id, session_id, actor_user_id,
                                  include_archived);
  if (!access) return Fail(access.error());
  return SessionChange{std::move(*tx), std::move(*access)};
}

// Loads the participants, appends the event with the session as payload and commits.
Result<AgentSession> FinishSessionChange(const Ctx& ctx, qor::pg::Tx& tx,
                                         std::string_view workspace_id, AgentSession session,
                                         const EventTemplate& t, std::string_view actor) {
  // Participants are loaded before encoding, so both the event payload and the returned session
  // carry the participant ids.
  if (Status s = LoadSessionParticipants(ctx, tx, session); !s) return Fail(s.error());
  auto event =
      AppendEvent(ctx, tx, workspace_id, SessionEvent(t, session, actor, EncodeRecord(session)));
  if (!event) return Fail(event.error());
  if (Status s = tx.Commit(ctx); !s) return Fail(Classify(s.error()), "commit session change");
  return session;
}

// Archive and restore: a repeat of the change just made (the version current or one behind)
// returns the session unchanged; anything further behind is a conflict.
Result<AgentSession> SetArchived(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                 std::string_view agent_id, std::string_view session_id,
                                 std::string_view actor_user_id, int64_t version, bool archive) {
  auto change =
      BeginSessionChange(db, ctx, workspace_id, agent_id, session_id, actor_user_id, true);
  if (!change) return Fail(change.error());
  qor::pg::Tx& tx = change->tx;
  AgentSession& current = change->access.session;
  // The manage check comes after BeginSessionChange, so a missing or inaccessible session fails
  // there first.
  if (!change->access.can_manage) return Fail(domain::ErrForbidden, "session change");
  // The session is already in the requested state. Example: archiving moved version 4 to 5, so a
  // repeated archive carrying 4 or 5 returns the session unchanged, while 3 is a conflict. This
  // branch commits with no write and no event.
  if (current.archived_at.has_value() == archive) {
    if (version != current.version && version != current.version - 1) {
      return Fail(domain::ErrConflict, "session change: stale version");
    }
    // Participants are loaded so the repeat answer has the same shape as the answer to a real
    // change.
    if (Status s = LoadSessionParticipants(ctx, tx, current); !s) return Fail(s.error());
    if (Status s = tx.Commit(ctx); !s) return Fail(Classify(s.error()), "session change");
    return std::move(current);
  }
  // Only archiving checks for active runs; a restore never does.
  if (archive) {
    auto busy = tx.QueryRow(ctx, kActiveRuns, {workspace_id, session_id});
    if (!busy) return Fail(Classify(busy.error()), "archive session");
    // Reading the boolean can itself fail, and that error is returned as is.
    auto running = busy->Get<bool>(0);
    if (!running) return Fail(running.error(), "archive session");
    if (*running) return Fail(domain::ErrConflict, "archive session: a run is active");
  }
  // The version filter in either statement makes a mismatch come back as ErrNotFound from
  // OneSession.
  auto session = OneSession(tx.Query(ctx, archive ? kArchiveSession : kRestoreSession,
                                     {workspace_id, agent_id, session_id, version}),
                            "archive session");
  if (!session) return Fail(session.error());
  return FinishSessionChange(ctx, tx, workspace_id, std::move(*session),
                             archive ? kAgentSessionArchived : kAgentSessionRestored,
                             actor_user_id);
}

// Shared by put and remove: can_write set means upsert the participant with that flag, and nullopt
// means remove them. Both require can_manage and bump the session version.
Result<SessionParticipantChange> MutateSessionParticipant(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view session_id, std::string_view target_user_id, std::string_view actor_user_id,
    int64_t version, std::optional<bool> can_write) {
  auto change =
      BeginSessionChange(db, ctx, workspace_id, agent_id, session_id, actor_user_id, false);
  if (!change) return Fail(change.error());
  qor::pg::Tx& tx = change->tx;
  if (!change->access.can_manage) return Fail(domain::ErrForbidden, "session participant");
  // Not UUID text can name no member: the same answer as for a non-member.
  if (!UuidText(target_user_id)) return Fail(domain::ErrNotFound, "session participant");
  // The target's realtime generation is locked before the session row and the write. It is kept
  // for the revocation recorded below.
  auto generation = LockRealtimeGeneration(ctx, tx, workspace_id, target_user_id);
  if (!generation) return Fail(generation.error());
  auto creator = tx.QueryRow(ctx, kLockSessionCreator, {workspace_id, session_id});
  if (!creator) return Fail(Classify(creator.error()), "lock session");
  // Compared in ASCII lower case because UUID text is accepted in either case. An empty creator
  // never matches.
  const bool target_is_creator =
      !creator->Text(0).empty() &&
      qor::text::ToLowerAscii(target_user_id) == qor::text::ToLowerAscii(creator->Text(0));

  // For a removal, counts is true only when a row was deleted. Every successful put sets it, even
  // if the write flag was unchanged.
  bool counts = false;
  if (!can_write) {
    if (target_is_creator) return Fail(domain::ErrConflict, "the creator stays a participant");
    auto n = tx.Exec(ctx, kDeleteParticipant, {workspace_id, session_id, target_user_id});
    if (!n) return Fail(Classify(n.error()), "remove session participant");
    // Removing a user who was not a participant is not an error. The version is still bumped and
    // the event still appended, but no revocation is enqueued.
    counts = *n == 1;
  } else {
    auto n = tx.Exec(ctx, kPutParticipant, {workspace_id, session_id, target_user_id, *can_write});
    if (!n) return Fail(Classify(n.error()), "put session participant");
    // Zero rows from the upsert means the target is not a member of the workspace.
    if (*n == 0) return Fail(domain::ErrNotFound, "put session participant");
    counts = true;
  }
  // The version check runs after the participant write. On a stale version OneSession fails, the
  // function returns before commit and the participant write is not committed.
  auto session =
      OneSession(tx.Query(ctx, kTouchSession, {workspace_id, agent_id, session_id, version}),
                 "session participant");
  if (!session) return Fail(session.error());
  if (Status s = LoadSessionParticipants(ctx, tx, *session); !s) return Fail(s.error());

  // The payload wraps the session with the target user and the new flag; canWrite is JSON null for
  // a removal.
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("session");
  WriteJson(w, *session);
  w.Key("userId").String(target_user_id);
  w.Key("canWrite");
  if (can_write) {
    w.Bool(*can_write);
  } else {
    w.Null();
  }
  w.EndObject();
  auto event = AppendEvent(
      ctx, tx, workspace_id,
      SessionEvent(can_write ? kAgentSessionParticipantUpdated : kAgentSessionParticipantRemoved,
                   *session, actor_user_id, std::move(payload)));
  if (!event) return Fail(event.error());

  SessionParticipantChange out;
  // The revocation takes its timestamp from the transaction and is enqueued inside it, so it
  // commits or fails together with the participant change.
  if (counts) {
    auto now = RealtimeMutationTimestamp(ctx, tx);
    if (!now) return Fail(now.error());
    out.revocation.target_user_id = std::string(target_user_id);
    out.revocation.generation = std::move(*generation);
    out.revocation.scope.workspace_id = std::string(workspace_id);
    out.revocation.revoked_at = *now;
    if (Status s = EnqueueRealtimeRevocation(ctx, tx, actor_user_id, &out.revocation); !s) {
      return Fail(s.error());
    }
  }
  if (Status s = tx.Commit(ctx); !s) return Fail(Classify(s.error()), "session participant");
  // The session is moved into the answer only after a successful commit.
  out.session = std::move(*session);
  return out;
}

}  // namespace

// The session id serves as both the scope and the aggregate id. aggregate_version is the version
// after the change, because callers pass the session as returned by the write.
EventInput SessionEvent(const EventTemplate& t, const AgentSession& s, std::string_view actor,
                        std::string payload) {
  EventInput in = NewEventInput(t);
  in.scope_id = s.id;
  in.project_id = s.project_id;
  in.channel_id = s.channel_id;
  in.aggregate_id = s.id;
  in.aggregate_version = s.version;
  in.actor_user_id = std::string(actor);
  in.payload = std::move(payload);
  return in;
}

// Empty project, channel, thread root and participant fields are left out, while title and
// visibility are always written. The keys match those that DecodeJson reads.
void WriteJson(qor::json::Writer& w, const CreateSessionInput& in) {
  w.BeginObject();
  if (!in.project_id.empty()) w.Key("projectId").String(in.project_id);
  if (!in.channel_id.empty()) w.Key("channelId").String(in.channel_id);
  if (!in.thread_root_message_id.empty()) {
    w.Key("threadRootMessageId").String(in.thread_root_message_id);
  }
  w.Key("title").String(in.title);
  w.Key("visibility").String(in.visibility);
  if (!in.participant_ids.empty()) {
    w.Key("participantIds").BeginArray();
    for (const std::string& id : in.participant_ids) w.String(id);
    w.EndArray();
  }
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, CreateSessionInput& in) {
  o.Field("projectId", in.project_id);
  o.Field("channelId", in.channel_id);
  o.Field("threadRootMessageId", in.thread_root_message_id);
  o.Field("title", in.title);
  o.Field("visibility", in.visibility);
  o.Field("participantIds", in.participant_ids);
}

// Has no thread root field: an update keeps the session's own thread root, which UpdateSession
// reads from the current row.
void DecodeJson(qor::json::ObjectReader& o, UpdateSessionInput& in) {
  o.Field("projectId", in.project_id);
  o.Field("channelId", in.channel_id);
  o.Field("title", in.title);
  o.Field("visibility", in.visibility);
  o.Field("version", in.version);
}

void DecodeJson(qor::json::ObjectReader& o, ArchiveSessionInput& in) {
  o.Field("version", in.version);
}

void DecodeJson(qor::json::ObjectReader& o, UpdateSessionParticipantInput& in) {
  o.Field("canWrite", in.can_write);
  o.Field("version", in.version);
}

// A shape check made before any database access. channel needs a channel and may carry a project,
// which is verified later. private and workspace need neither. project needs a project and no
// channel. custom takes anything. An unknown visibility is refused.
bool ValidSessionScope(std::string_view visibility, std::string_view project_id,
                       std::string_view channel_id) {
  if (visibility == "channel") return !channel_id.empty();
  if (visibility == "private" || visibility == "workspace") {
    return project_id.empty() && channel_id.empty();
  }
  if (visibility == "project") return !project_id.empty() && channel_id.empty();
  return visibility == "custom";
}

Status NormalizeSessionScope(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                             std::string_view visibility, std::string& project_id,
                             std::string& channel_id) {
  // Both ids are trimmed in place, so callers bind and store the trimmed values.
  project_id = std::string(qor::text::TrimSpace(project_id));
  channel_id = std::string(qor::text::TrimSpace(channel_id));
  // The channel's own project replaces project_id. Example: a channel in project p2 with
  // project_id "" gives "p2"; with "p1" it is a conflict; with "p2" it passes. A channel with no
  // project sets project_id to "".
  auto channel_rule = [&]() -> Status {
    if (channel_id.empty()) return Fail(domain::ErrConflict, "session scope: no channel");
    auto row = tx.QueryRow(ctx, kChannelProject, {workspace_id, channel_id});
    if (!row) return Fail(Classify(row.error()), "session scope: channel");
    std::string channel_project(row->Text(0));
    if (!project_id.empty() && project_id != channel_project) {
      return Fail(domain::ErrConflict, "session scope: not the channel's project");
    }
    project_id = std::move(channel_project);
    return qor::Ok();
  };
  if (visibility == "channel") return channel_rule();
  // A custom scope with a channel follows the channel rule. Without a channel it is accepted with
  // project_id as trimmed.
  if (visibility == "custom") return channel_id.empty() ? qor::Ok() : channel_rule();
  if (visibility == "private" || visibility == "workspace") {
    if (project_id.empty() && channel_id.empty()) return qor::Ok();
    return Fail(domain::ErrConflict, "session scope");
  }
  // A project scope passes only when its project is live. Every other case, including a dead
  // project or an unknown visibility, falls through to the conflict below.
  if (visibility == "project" && !project_id.empty() && channel_id.empty()) {
    auto row = tx.QueryRow(ctx, kLiveProject, {workspace_id, project_id});
    if (!row) return Fail(Classify(row.error()), "session scope: project");
    auto live = row->Get<bool>(0);
    if (!live) return Fail(live.error(), "session scope: project");
    if (*live) return qor::Ok();
  }
  return Fail(domain::ErrConflict, "session scope");
}

// The work runs in the lambda, which gets its transaction from db.Idempotent together with the
// operation name "agent-session.create:<agent id>", the mutation's idempotency key and the encoded
// input. The lambda yields the response body and status 201, and DecodeResult turns the answer
// into the result.
Result<Created<AgentSession>> CreateSession(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view actor_user_id, const CreateSessionInput& input, const Mutation& mutation) {
  const std::string ws(workspace_id);
  const std::string actor(actor_user_id);
  auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    std::string project_id = input.project_id;
    std::string channel_id = input.channel_id;
    if (Status s = NormalizeSessionScope(ctx, tx, ws, input.visibility, project_id, channel_id);
        !s) {
      return Fail(s.error());
    }
    // The grant is checked after normalization, so a project derived from the channel is the one
    // checked.
    if (Status s = EnsureAgentScopeGrant(ctx, tx, ws, agent_id, project_id); !s) {
      return Fail(s.error());
    }
    auto key = MentionKey(ws, agent_id, channel_id, input.thread_root_message_id);
    auto session =
        OneSession(tx.Query(ctx, kInsertSession,
                            {ws, agent_id, project_id, channel_id,
                             std::string(qor::text::TrimSpace(input.thread_root_message_id)),
                             input.title, input.visibility, key, actor}),
                   "insert session");
    if (!session) return Fail(session.error());

    // Each id is tried once, and empty ids are skipped. The actor is appended so the creator is
    // always tried. Example: {"u1", "u1", actor} makes two insert attempts, one for u1 and one for
    // the actor.
    std::vector<std::string> handled;
    std::vector<std::string> candidates = input.participant_ids;
    candidates.push_back(actor);
    for (const std::string& id : candidates) {
      if (id.empty() || std::find(handled.begin(), handled.end(), id) != handled.end()) continue;
      handled.push_back(id);
      // Not UUID text names no member: skipped like one, never cast.
      if (!UuidText(id)) continue;
      auto n = tx.Exec(ctx, kInsertParticipant, {ws, session->id, id});
      if (!n) return Fail(Classify(n.error()), "insert session participant");
      // Only rows actually inserted go into participant_ids. Non-members and existing
      // participants, which return 0, are left out without an error.
      if (*n == 1) session->participant_ids.push_back(id);
    }
    // The body is encoded once and used as both the event payload and the idempotent response.
    std::string body = EncodeRecord(*session);
    auto event =
        AppendEvent(ctx, tx, ws, SessionEvent(kAgentSessionCreated, *session, actor, body));
    if (!event) return Fail(event.error());
    return std::pair<std::string, int>(std::move(body), 201);
  };
  auto answer = db.Idempotent(ctx, ws, actor, qor::StrCat("agent-session.create:", agent_id),
                              mutation.idempotency_key, EncodeRecord(input), run);
  return DecodeResult<AgentSession>(answer);
}

Result<AgentSession> UpdateSession(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view agent_id, std::string_view session_id,
                                   std::string_view actor_user_id,
                                   const UpdateSessionInput& input) {
  auto change =
      BeginSessionChange(db, ctx, workspace_id, agent_id, session_id, actor_user_id, false);
  if (!change) return Fail(change.error());
  qor::pg::Tx& tx = change->tx;
  const SessionAccess& access = change->access;
  // Any update needs write access; changing the scope also needs manage access, checked next.
  if (!access.can_write) return Fail(domain::ErrForbidden, "update session");
  // Compared as received: leaving out the project of a channel session is a scope change.
  const AgentSession& current = access.session;
  if ((input.project_id != current.project_id || input.channel_id != current.channel_id ||
       input.visibility != current.visibility) &&
      !access.can_manage) {
    return Fail(domain::ErrForbidden, "update session: scope change");
  }
  std::string project_id = input.project_id;
  std::string channel_id = input.channel_id;
  if (Status s =
          NormalizeSessionScope(ctx, tx, workspace_id, input.visibility, project_id, channel_id);
      !s) {
    return Fail(s.error());
  }
  if (Status s = EnsureAgentScopeGrant(ctx, tx, workspace_id, agent_id, project_id); !s) {
    return Fail(s.error());
  }
  // The thread root always comes from the current row, while the channel may change. Moving a
  // session to another channel therefore gives it a new mention key, and a session without a
  // channel gets none.
  auto key = MentionKey(workspace_id, agent_id, channel_id, current.thread_root_message_id);
  // The values bind in the statement's order: $1 to $4 identify the session and its expected
  // version, then project, channel, title, visibility and key.
  auto session = OneSession(tx.Query(ctx, kUpdateSession,
                                     {workspace_id, agent_id, session_id, input.version, project_id,
                                      channel_id, input.title, input.visibility, key}),
                            "update session");
  if (!session) return Fail(session.error());
  return FinishSessionChange(ctx, tx, workspace_id, std::move(*session), kAgentSessionUpdated,
                             actor_user_id);
}

Result<AgentSession> ArchiveSession(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id, std::string_view session_id,
                                    std::string_view actor_user_id,
                                    const ArchiveSessionInput& input) {
  return SetArchived(db, ctx, workspace_id, agent_id, session_id, actor_user_id, input.version,
                     true);
}

Result<AgentSession> RestoreSession(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id, std::string_view session_id,
                                    std::string_view actor_user_id,
                                    const ArchiveSessionInput& input) {
  return SetArchived(db, ctx, workspace_id, agent_id, session_id, actor_user_id, input.version,
                     false);
}

Result<SessionParticipantChange> PutSessionParticipant(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view session_id, std::string_view target_user_id, std::string_view actor_user_id,
    const UpdateSessionParticipantInput& input) {
  return MutateSessionParticipant(db, ctx, workspace_id, agent_id, session_id, target_user_id,
                                  actor_user_id, input.version, input.can_write);
}

Result<SessionParticipantChange> DeleteSessionParticipant(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view session_id, std::string_view target_user_id, std::string_view actor_user_id,
    const ArchiveSessionInput& input) {
  return MutateSessionParticipant(db, ctx, workspace_id, agent_id, session_id, target_user_id,
                                  actor_user_id, input.version, std::nullopt);
}

// Admission checks only the version and read access on the agent scope; manage rights are checked
// inside the transaction.
Status Service::AdmitSessionChange(const Ctx& ctx, const domain::Principal& principal,
                                   std::string_view workspace_id, std::string_view agent_id,
                                   int64_t version) {
  if (version < 1) return Fail(domain::ErrConflict, "session input: version");
  return authorizer_->Authorize(ctx, principal, kActionAgentRead,
                                AgentSessionScope(workspace_id, agent_id));
}

Result<Created<AgentSession>> Service::CreateSession(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view agent_id, const CreateSessionInput& input, const Mutation& mutation) {
  // Titles are capped by ValidText at 500 and participant lists at 500 entries, which bounds the
  // linear duplicate search in CreateSession.
  if (!ValidText(input.title, 500) ||
      !ValidSessionScope(input.visibility, input.project_id, input.channel_id) ||
      input.participant_ids.size() > 500) {
    return Fail(domain::ErrConflict, "session input");
  }
  // Authorization covers the requested project and channel as given; the ids are normalized only
  // later, inside the transaction.
  if (Status s = authorizer_->Authorize(
          ctx, principal, kActionAgentRead,
          AgentSessionScope(workspace_id, agent_id, input.project_id, input.channel_id));
      !s) {
    return Fail(s.error());
  }
  return collaboration::CreateSession(*repository_, ctx, workspace_id, agent_id, principal.user_id,
                                      input, mutation);
}

Result<AgentSession> Service::UpdateSession(const Ctx& ctx, const domain::Principal& principal,
                                            std::string_view workspace_id,
                                            std::string_view agent_id, std::string_view session_id,
                                            const UpdateSessionInput& input) {
  if (!ValidText(input.title, 500) ||
      !ValidSessionScope(input.visibility, input.project_id, input.channel_id) ||
      input.version < 1) {
    return Fail(domain::ErrConflict, "session input");
  }
  // Both the agent scope and the requested target scope must pass; the first denial is returned.
  for (const ResourceScope& scope :
       {AgentSessionScope(workspace_id, agent_id),
        AgentSessionScope(workspace_id, agent_id, input.project_id, input.channel_id)}) {
    if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentRead, scope); !s) {
      return Fail(s.error());
    }
  }
  return collaboration::UpdateSession(*repository_, ctx, workspace_id, agent_id, session_id,
                                      principal.user_id, input);
}

Result<AgentSession> Service::ArchiveSession(const Ctx& ctx, const domain::Principal& principal,
                                             std::string_view workspace_id,
                                             std::string_view agent_id, std::string_view session_id,
                                             const ArchiveSessionInput& input) {
  if (Status s = AdmitSessionChange(ctx, principal, workspace_id, agent_id, input.version); !s) {
    return Fail(s.error());
  }
  return collaboration::ArchiveSession(*repository_, ctx, workspace_id, agent_id, session_id,
                                       principal.user_id, input);
}

Result<AgentSession> Service::RestoreSession(const Ctx& ctx, const domain::Principal& principal,
                                             std::string_view workspace_id,
                                             std::string_view agent_id, std::string_view session_id,
                                             const ArchiveSessionInput& input) {
  if (Status s = AdmitSessionChange(ctx, principal, workspace_id, agent_id, input.version); !s) {
    return Fail(s.error());
  }
  return collaboration::RestoreSession(*repository_, ctx, workspace_id, agent_id, session_id,
                                       principal.user_id, input);
}

Result<SessionParticipantChange> Service::PutSessionParticipant(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view agent_id, std::string_view session_id, std::string_view user_id,
    const UpdateSessionParticipantInput& input) {
  // A blank user id is refused before authorization. Other text that is not a UUID is answered
  // later with ErrNotFound.
  if (qor::text::TrimSpace(user_id).empty()) {
    return Fail(domain::ErrConflict, "session participant input");
  }
  if (Status s = AdmitSessionChange(ctx, principal, workspace_id, agent_id, input.version); !s) {
    return Fail(s.error());
  }
  return collaboration::PutSessionParticipant(*repository_, ctx, workspace_id, agent_id, session_id,
                                              user_id, principal.user_id, input);
}

Result<SessionParticipantChange> Service::DeleteSessionParticipant(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view agent_id, std::string_view session_id, std::string_view user_id,
    const ArchiveSessionInput& input) {
  // Same input rule as put: a user id that is only whitespace is a conflict.
  if (qor::text::TrimSpace(user_id).empty()) {
    return Fail(domain::ErrConflict, "session participant input");
  }
  if (Status s = AdmitSessionChange(ctx, principal, workspace_id, agent_id, input.version); !s) {
    return Fail(s.error());
  }
  return collaboration::DeleteSessionParticipant(*repository_, ctx, workspace_id, agent_id,
                                                 session_id, user_id, principal.user_id, input);
}

}  // namespace keelhouse::collaboration
