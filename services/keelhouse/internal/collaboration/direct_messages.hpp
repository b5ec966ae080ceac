#pragma once
// Conversations: the record shared by channels, messages and agent direct conversations,
// its row reader, and the repository functions of direct and group conversations between
// people. Every function blocks on the database; errors are domain errors through Classify.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Row;
}  // namespace qor::pg

namespace keelhouse::collaboration {

class Postgres;
class AgentDirectMessages;

struct Conversation {
  std::string agent_id;          // agent direct conversations only
  std::string agent_session_id;  // agent direct conversations only
  std::string dm_user_id;        // the person of an agent direct conversation
  std::string id;                // "cnv_" + 32 hex digits
  std::string workspace_id;
  std::string project_id;  // channel conversations inside a project only
  std::string channel_id;  // channel conversations only
  std::string kind;        // "channel", "direct" or "group"
  std::string title;
  int64_t version = 0;
  std::optional<qor::Time> last_message_at;
  std::vector<std::string> member_ids;  // only where an operation fills it
  qor::Time created_at{};
  qor::Time updated_at{};
};

// {"agentId"?, "agentSessionId"?, "dmUserId"?, "id", "workspaceId", "projectId"?,
// "channelId"?, "kind", "title", "version", "lastMessageAt"?, "memberIds"?, "createdAt",
// "updatedAt"}; ? = left out when empty.
void WriteJson(qor::json::Writer& w, const Conversation& c);
void DecodeJson(qor::json::ObjectReader& o, Conversation& c);

struct CreateDirectMessageInput {
  std::string agent_id;  // "agentId", left out when empty
  std::string title;
  std::vector<std::string> member_ids;
};
void WriteJson(qor::json::Writer& w, const CreateDirectMessageInput& in);
void DecodeJson(qor::json::ObjectReader& o, CreateDirectMessageInput& in);

// The column list ScanConversation reads, for a conversations table aliased "c".
extern const std::string_view kConversationColumns;

// Reads id, workspace_id, project_id, channel_id, kind, title, version, last_message_at,
// created_at, updated_at, agent_id, agent_session_id, dm_user_id (see
// kConversationColumns); member_ids stays empty.
Result<Conversation> ScanConversation(const qor::pg::Row& row);

// The workspace's direct and group conversations of the user (agent direct conversations
// included), newest last message first (none last), then newest first, each with its
// member ids ascending. One pool query that aggregates the members, so a listing holds a
// single connection.
Result<std::vector<Conversation>> ListDirectMessages(Postgres& db, const Ctx& ctx,
                                                     std::string_view workspace_id,
                                                     std::string_view user_id);

// The member list of a conversation between people as the create uses it: the actor
// added, every id trimmed and lower-cased, blanks and repeats dropped, sorted. A member id
// that is not a UUID: domain::ErrConflict.
Result<std::vector<std::string>> DirectMessageMembers(std::string_view actor_user_id,
                                                      const std::vector<std::string>& ids);

// With an agent id: idempotent under "agent-dm.create", the conversation of
// agent_dms->EnsureAgentDM (no ensurer: domain::ErrNotFound). Without one: idempotent under
// "direct-message.create" over the normalised member list (DirectMessageMembers); fewer
// than two members is domain::ErrConflict; two members reuse the oldest direct
// conversation of exactly that pair (status 200, nothing written) under a lock on the
// pair; otherwise a new "direct" or "group" conversation with conversation.created
// (status 201). A member outside the workspace: domain::ErrNotFound, nothing written.
Result<Created<Conversation>> CreateDirectMessage(Postgres& db, const Ctx& ctx,
                                                  std::string_view workspace_id,
                                                  std::string_view actor_user_id,
                                                  CreateDirectMessageInput input,
                                                  const Mutation& mutation,
                                                  AgentDirectMessages* agent_dms);

}  // namespace keelhouse::collaboration
