#pragma once
// Chat messages: the message record with its relations (reply count, reactions,
// attachments, user and agent mentions), the create and update inputs, the row reader the
// agents subsystem shares, and the repository functions that list, read, create, edit and
// delete messages. The functions trust their caller (the Service facade) for access and
// text rules. Every write is one transaction under the workspace event lock that appends
// its events; nothing of a failed call remains. Every function blocks on the database;
// errors are domain errors through Classify unless stated otherwise.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/direct_messages.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/message_cursor.hpp"
#include "services/keelhouse/internal/collaboration/scope.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Pool;
class Row;
class Querier;
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

class Postgres;
class MessageAgentHooks;

// The body a deleted message shows.
inline constexpr std::string_view kDeletedMessageBody = "Message deleted";

// One emoji on a message: who used it (ascending) and how many.
struct ReactionGroup {
  std::string emoji;
  std::vector<std::string> user_ids;
  int64_t count = 0;
};

// A file copied onto a message at creation.
struct Attachment {
  std::string id;           // "att_" + 32 hex digits
  std::string file_id;      // empty when the file record is gone
  std::string storage_key;  // never serialised
  std::string file_name;
  std::string mime_type;
  int64_t size_bytes = 0;
  qor::json::Raw metadata;  // written as stored
};

// An agent named in a message body and what became of it: "queued" (with the run),
// "self", "depth_exceeded", "fanout_exceeded" or "out_of_scope".
struct AgentMention {
  std::string agent_id;
  std::string run_id;
  std::string status;
};

struct Message {
  std::string author_agent_id;  // agent's message only
  std::string agent_run_id;     // the run the message queued, or the run an agent reply belongs to
  std::string id;               // "msg_" + 32 hex digits
  std::string workspace_id;
  std::string project_id;
  std::string conversation_id;
  std::string author_user_id;  // person's message only
  std::string body;
  std::string thread_root_message_id;  // replies only
  std::string parent_message_id;       // replies only: the message the author answered
  int64_t version = 0;
  std::optional<qor::Time> pinned_at;
  std::optional<qor::Time> edited_at;
  std::optional<qor::Time> deleted_at;
  qor::Time created_at{};
  qor::Time updated_at{};
  int64_t reply_count = 0;  // live replies of a thread root
  std::vector<ReactionGroup> reactions;
  std::vector<Attachment> attachments;
  std::vector<std::string> mention_user_ids;
  std::vector<AgentMention> agent_mentions;
};

// {"authorAgentId"?, "agentRunId"?, "id", "workspaceId", "projectId"?, "conversationId",
// "authorUserId"?, "body", "threadRootMessageId"?, "parentMessageId"?, "version",
// "pinnedAt"?, "editedAt"?, "deletedAt"?, "createdAt", "updatedAt", "replyCount",
// "reactions"?, "attachments"?, "mentionUserIds"?, "agentMentions"?}; ? = left out when
// empty or absent.
void WriteJson(qor::json::Writer& w, const Message& m);
void DecodeJson(qor::json::ObjectReader& o, Message& m);
void WriteJson(qor::json::Writer& w, const ReactionGroup& g);
void DecodeJson(qor::json::ObjectReader& o, ReactionGroup& g);
// {"id", "fileId"?, "fileName", "mimeType", "sizeBytes", "metadata"}.
void WriteJson(qor::json::Writer& w, const Attachment& a);
void DecodeJson(qor::json::ObjectReader& o, Attachment& a);
// {"agentId", "runId"?, "status"}.
void WriteJson(qor::json::Writer& w, const AgentMention& a);
void DecodeJson(qor::json::ObjectReader& o, AgentMention& a);

// {"items", "nextCursor"?}.
struct MessagePage {
  std::vector<Message> items;
  std::string next_cursor;
};
void WriteJson(qor::json::Writer& w, const MessagePage& page);

struct MessageAttachmentInput {
  std::string file_id;
};

struct CreateMessageInput {
  // Set by server code only; never read from or written to JSON, so they are not part of
  // the request an idempotency key records.
  bool agent_dm = false;          // the conversation belongs to an agent
  std::string author_agent_id;    // the agent that writes
  std::string source_session_id;  // the agent session it writes from
  int64_t chain_depth = 0;        // delegation depth of the writing run

  std::string conversation_id;
  std::string body;
  std::string thread_root_message_id;
  std::string parent_message_id;
  std::vector<MessageAttachmentInput> attachments;
  std::vector<std::string> mention_user_ids;
};
// {"conversationId", "body", "threadRootMessageId"?, "parentMessageId"?,
// "attachments"? ([{"fileId"}]), "mentionUserIds"?}.
void WriteJson(qor::json::Writer& w, const CreateMessageInput& in);
void DecodeJson(qor::json::ObjectReader& o, CreateMessageInput& in);
void DecodeJson(qor::json::ObjectReader& o, MessageAttachmentInput& in);

struct UpdateMessageInput {
  std::string body;            // empty keeps the text
  std::optional<bool> pinned;  // absent keeps the pin; true pins (again, now); false unpins
  int64_t version = 0;         // the version the caller last saw
};
// {"body", "pinned"?, "version"}.
void WriteJson(qor::json::Writer& w, const UpdateMessageInput& in);
void DecodeJson(qor::json::ObjectReader& o, UpdateMessageInput& in);

// The select list ScanMessage reads, for a messages table aliased "m": id, workspace id,
// project id, conversation id, author user id, body, thread root, parent, version, pinned,
// edited and deleted times, created and updated times, author agent id, agent run id.
extern const std::string_view kMessageColumns;

// One kMessageColumns row into a Message without relations. A missing row (the error of
// a single-row read passed through Classify by the caller) is not found; a column that
// does not decode is an internal error.
Result<Message> ScanMessage(const qor::pg::Row& row);

// Fills the reply count, reactions, attachments, mentions and agent mentions of message
// (five queries through q, the open transaction inside a mutation). Query errors through
// Classify.
Status LoadMessageRelations(const Ctx& ctx, qor::pg::Querier& q, Message& message);
// The same for messages of one workspace together: five queries in all, however many.
Status LoadMessageRelations(const Ctx& ctx, qor::pg::Querier& q, std::span<Message> messages);
// The same outside a transaction: the five queries travel as one pipeline on one pooled
// connection, each in a transaction of its own.
Status LoadMessageRelations(const Ctx& ctx, qor::pg::Pool& pool, std::span<Message> messages);

// After a reply was created or deleted: raises the version of the reply's live thread root
// and appends its message.updated with the given scope, channel and actor. Nothing for a
// top-level message; a missing or deleted root is skipped.
Status UpdateThreadRootAfterReply(const Ctx& ctx, qor::pg::Tx& tx, const Message& reply,
                                  std::string_view scope_kind, std::string_view scope_id,
                                  std::string_view channel_id, std::string_view actor_user_id);

// A conversation with the resource scope of its messages: the workspace id and the
// conversation's project, channel and own id.
struct ScopedConversation {
  Conversation conversation;
  ResourceScope scope;
};

// The event scope of a conversation: ("channel", channel id) with a channel, else
// ("project", project id) with a project, else ("workspace", workspace id).
struct EventScope {
  std::string kind;
  std::string id;
};
EventScope ConversationEventScope(std::string_view workspace_id, std::string_view project_id,
                                  std::string_view channel_id);

// An input of the template for a change in a conversation, with that scope, the
// conversation's project, channel and id, the aggregate id and version, actor and payload.
EventInput ConversationEvent(const EventTemplate& t, const EventScope& scope,
                             std::string_view project_id, std::string_view channel_id,
                             std::string_view conversation_id, std::string_view aggregate_id,
                             int64_t version, std::string_view actor, std::string payload);

// A page of the conversation's messages after the cursor, ascending by (created at, id):
// top-level messages when thread_root_id is empty, else that root's replies; deleted ones
// included; each with its relations. A limit outside 1..200 means 50. next_cursor is set
// when more messages follow. Read outside any transaction; neither the conversation nor the
// root is checked.
Result<MessagePage> ListMessages(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                 std::string_view conversation_id, std::string_view thread_root_id,
                                 const MessageCursor& cursor, int limit);

// The message of the workspace, deleted or not, with its relations; none: not found.
Result<Message> LoadMessage(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                            std::string_view message_id);

// Creates a message in the conversation (whose project and channel ids the caller passes),
// idempotent under "message.create:<conversation>" ("agent-dm." in front for an agent
// conversation, read committed; serializable otherwise). A reply joins the thread of its
// root's root (not found when the root is not in the conversation); each attachment copies
// a live file of the workspace without project or of the message's project (else not
// found); a mention of a non-member or a repeated mention is a conflict. With hooks, the
// agents subsystem queues the direct-message reply and the mention runs in the same
// transaction (their errors are returned unchanged); without hooks nothing is queued.
// Moves the conversation's last message time, appends message.created and, for a reply,
// the root's message.updated. Status 201, or the recorded status on a replay.
Result<Created<Message>> CreateMessage(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view project_id, std::string_view channel_id,
                                       std::string_view actor_user_id,
                                       const CreateMessageInput& input, const Mutation& mutation,
                                       MessageAgentHooks* hooks);

// Edits the live message at the given version (else not found): a non-empty body
// replaces the text (and sets the edit time when it differs), the pin changes as asked,
// the version and update time move; appends message.updated. Returns the message with its
// relations.
Result<Message> UpdateMessage(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                              std::string_view message_id, std::string_view actor_user_id,
                              const UpdateMessageInput& input);

// Deletes the live message softly (else not found): body "Message deleted", deletion time,
// version + 1; appends message.deleted {"id", "conversationId"} and, for a reply, the
// root's message.updated. Relations and replies stay.
Status DeleteMessage(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                     std::string_view message_id, std::string_view actor_user_id);

}  // namespace keelhouse::collaboration
