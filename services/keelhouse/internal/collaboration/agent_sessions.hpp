#pragma once
// Agent sessions: the record, the rule that says who may read, write and manage one, the
// check that an agent may work in a project, the reads, and the changes people make
// (create, update, archive, restore, participant put and removal). Every function blocks on
// the database; errors are domain errors through Classify.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/bootstrap.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/revocations.hpp"
#include "services/keelhouse/internal/collaboration/scope.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Querier;
class Row;
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

class Postgres;

struct AgentSession {
  std::string id;  // "ses_" + 32 hex digits, or an id of the writer's own
  std::string workspace_id;
  std::string agent_id;
  std::string project_id;
  std::string channel_id;
  std::string thread_root_message_id;
  std::string title;
  std::string visibility;  // private, workspace, project, channel, custom
  std::string mention_key;
  int64_t version = 0;
  std::vector<std::string> participant_ids;
  qor::Time created_at{};
  qor::Time updated_at{};
  std::optional<qor::Time> archived_at;
};

// {"id", "workspaceId", "agentId", "projectId"?, "channelId"?, "threadRootMessageId"?,
// "title", "visibility", "mentionKey"?, "version", "participantIds"?, "createdAt",
// "updatedAt", "archivedAt"?}; ? = left out when empty or absent.
void WriteJson(qor::json::Writer& w, const AgentSession& s);
void DecodeJson(qor::json::ObjectReader& o, AgentSession& s);

// The 13 columns ScanSession reads, for an agent_sessions table aliased "s".
extern const std::string_view kSessionColumns;
// id, workspace_id, agent_id, project_id, channel_id, thread_root_message_id, title,
// visibility, mention_key, version, created_at, updated_at, archived_at; participant_ids
// stays empty.
Result<AgentSession> ScanSession(const qor::pg::Row& row);

// What one user may do with one session; the session comes without participants.
struct SessionAccess {
  AgentSession session;
  bool can_read = false;
  bool can_write = false;
  bool can_manage = false;
};

// The decision scope of agent and session operations: {workspace, agent}, with the project
// and channel as requested when given.
ResourceScope AgentSessionScope(std::string_view workspace_id, std::string_view agent_id = {},
                                std::string_view project_id = {}, std::string_view channel_id = {});

// Evaluates the session access rule for the user in one query inside tx (no locks). Not
// found when the session is not the agent's in that workspace, archived without
// include_archived, its agent deleted, or the user no member. The flags may all be false.
Result<SessionAccess> SessionAccessInTx(const Ctx& ctx, qor::pg::Tx& tx,
                                        std::string_view workspace_id, std::string_view agent_id,
                                        std::string_view session_id, std::string_view user_id,
                                        bool include_archived);

// Replaces the session's participant ids by its participants, ascending by user id.
Status LoadSessionParticipants(const Ctx& ctx, qor::pg::Querier& q, AgentSession& session);

// Not found when the agent is missing or deleted; forbidden when it may not work in the
// project (not workspace-wide and no grant on a live project). An empty project passes.
Status EnsureAgentScopeGrant(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                             std::string_view agent_id, std::string_view project_id);

// An input of the template for the session: its scope, project, channel, id and version,
// with the actor and payload.
EventInput SessionEvent(const EventTemplate& t, const AgentSession& s, std::string_view actor,
                        std::string payload);

// domain::ErrConflict when the session backs an agent direct-message conversation.
Status RejectAgentDMSessionMutation(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                                    std::string_view session_id);

// The session with its participants when the user may read it (else forbidden), in one
// short transaction.
Result<AgentSession> GetSession(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                std::string_view agent_id, std::string_view session_id,
                                std::string_view user_id, bool include_archived);

// The agent's sessions the list filter shows the user (no owner or admin override), newest
// change first then by id, each with its participants; one query plus one per session.
Result<std::vector<AgentSession>> ListSessions(Postgres& db, const Ctx& ctx,
                                               std::string_view workspace_id,
                                               std::string_view agent_id, std::string_view user_id,
                                               bool include_archived);

// Inputs of the changes.
struct CreateSessionInput {
  std::string project_id;
  std::string channel_id;
  std::string thread_root_message_id;
  std::string title;
  std::string visibility;
  std::vector<std::string> participant_ids;
};
// {"projectId"?, "channelId"?, "threadRootMessageId"?, "title", "visibility",
// "participantIds"?}; ? = left out when empty.
void WriteJson(qor::json::Writer& w, const CreateSessionInput& in);
void DecodeJson(qor::json::ObjectReader& o, CreateSessionInput& in);

struct UpdateSessionInput {
  std::string project_id;
  std::string channel_id;
  std::string title;
  std::string visibility;
  int64_t version = 0;
};
void DecodeJson(qor::json::ObjectReader& o, UpdateSessionInput& in);

// Also the input of restore and of participant removal.
struct ArchiveSessionInput {
  int64_t version = 0;
};
void DecodeJson(qor::json::ObjectReader& o, ArchiveSessionInput& in);

struct UpdateSessionParticipantInput {
  bool can_write = false;
  int64_t version = 0;
};
void DecodeJson(qor::json::ObjectReader& o, UpdateSessionParticipantInput& in);

// The scope shape by visibility, on the ids as received: channel needs a channel; private
// and workspace take neither; project needs a project and no channel; custom takes any;
// other visibilities none.
bool ValidSessionScope(std::string_view visibility, std::string_view project_id,
                       std::string_view channel_id);

// Trims the ids in place and settles the project of a channel scope (a missing or archived
// channel: not found; another project than the channel's: conflict); a project scope needs
// a live project of the workspace. Any other broken shape: conflict.
Status NormalizeSessionScope(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                             std::string_view visibility, std::string& project_id,
                             std::string& channel_id);

// Idempotent under "agent-session.create:<agent>": the session (or the existing one of the
// same mention key, version raised), its participants (members only; ids that are not UUID
// text are skipped), "agent.session.created"; status 201.
Result<Created<AgentSession>> CreateSession(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view actor_user_id, const CreateSessionInput& input, const Mutation& mutation);

Result<AgentSession> UpdateSession(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view agent_id, std::string_view session_id,
                                   std::string_view actor_user_id, const UpdateSessionInput& input);
Result<AgentSession> ArchiveSession(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id, std::string_view session_id,
                                    std::string_view actor_user_id,
                                    const ArchiveSessionInput& input);
Result<AgentSession> RestoreSession(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id, std::string_view session_id,
                                    std::string_view actor_user_id,
                                    const ArchiveSessionInput& input);

struct SessionParticipantChange {
  AgentSession session;
  RealtimeRevocation revocation;  // empty when nothing was revoked
};

// A target that is not a workspace member (or not UUID text) is not found; removing the
// creator is conflict.
Result<SessionParticipantChange> PutSessionParticipant(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view session_id, std::string_view target_user_id, std::string_view actor_user_id,
    const UpdateSessionParticipantInput& input);
Result<SessionParticipantChange> DeleteSessionParticipant(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view session_id, std::string_view target_user_id, std::string_view actor_user_id,
    const ArchiveSessionInput& input);

// The bootstrap's agents (ListAgents), each agent's unarchived sessions the user may see
// (ListSessions) and the connector installations the user can reach
// (ListConnectorInstallations). Thread-safe; the repository must
// outlive it.
class AgentBootstrapSources final : public BootstrapSources {
 public:
  explicit AgentBootstrapSources(Postgres& db) : db_(db) {}

  Result<std::vector<BootstrapAgent>> ListAgents(const Ctx& ctx,
                                                 std::string_view workspace_id) override;
  Result<std::vector<std::string>> ListAgentSessions(const Ctx& ctx, std::string_view workspace_id,
                                                     std::string_view agent_id,
                                                     std::string_view user_id) override;
  Result<std::vector<std::string>> ListConnectorInstallations(const Ctx& ctx,
                                                              std::string_view workspace_id,
                                                              std::string_view user_id) override;

 private:
  Postgres& db_;
};

}  // namespace keelhouse::collaboration
