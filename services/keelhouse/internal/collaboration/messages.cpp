/*
 * Reads and writes conversation messages in Postgres and encodes them and their inputs as JSON.
 * Every message read scans the fixed column list kMessageColumns through ScanMessage and then
 * fills reply counts, reactions, attachments, mentions and agent mentions in one batch of five
 * queries, whether for one message or for a page. Creates run as one idempotent transaction that
 * inserts the message and its rows, calls the agent hooks, touches the conversation, appends a
 * created event and bumps the thread root. Edits and deletes open an event mutation, change the
 * row under a version or deleted check, append an event scoped by channel, project or workspace,
 * and commit.
 */
#include "services/keelhouse/internal/collaboration/messages.hpp"

#include <iterator>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/querier.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/message_hooks.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {

// Column order is the contract with ScanMessage (index 0 id through 15 agent_run_id); the
// COALESCEs turn NULL text columns into empty strings, which the rest of the code treats as
// absent.
const std::string_view kMessageColumns =
    "m.id, m.workspace_id::text, COALESCE(m.project_id, ''), m.conversation_id, "
    "COALESCE(m.author_user_id::text, ''), m.body, COALESCE(m.thread_root_message_id, ''), "
    "COALESCE(m.parent_message_id, ''), m.version, m.pinned_at, m.edited_at, m.deleted_at, "
    "m.created_at, m.updated_at, COALESCE(m.author_agent_id, ''), COALESCE(m.agent_run_id, '')";

namespace {

// ListMessages falls back to the default, not to the maximum, for any limit outside 1 to 200.
constexpr int kDefaultPageLimit = 50;
constexpr int kMaxPageLimit = 200;

// Every statement that returns a message ends with kMessageColumns so its rows can go through
// ScanMessage.
std::string Sql(std::string_view head, std::string_view tail = {}) {
  return qor::StrCat(head, kMessageColumns, tail);
}

const std::string kSelectMessage =
    Sql("SELECT ", " FROM messages m WHERE m.workspace_id = $1::uuid AND m.id = $2");

// NULLIF stores empty strings as NULL, so a message without project, user author, agent author,
// session, thread or parent keeps NULL in those columns.
const std::string kInsertMessage =
    Sql("INSERT INTO messages AS m (workspace_id, project_id, conversation_id, author_user_id, "
        "author_agent_id, source_session_id, body, thread_root_message_id, parent_message_id) "
        "VALUES ($1::uuid, NULLIF($2, ''), $3, NULLIF($4, '')::uuid, NULLIF($5, ''), "
        "NULLIF($6, ''), $7, NULLIF($8, ''), NULLIF($9, '')) RETURNING ");

// Body and edit time follow the text; the pin follows the optional flag ($5 NULL: keep).
const std::string kUpdateMessage =
    Sql("UPDATE messages m SET "
        "body = CASE WHEN $4::text = '' THEN m.body ELSE $4::text END, "
        "pinned_at = CASE WHEN $5::boolean IS NULL THEN m.pinned_at "
        "WHEN $5::boolean THEN now() ELSE NULL END, "
        "edited_at = CASE WHEN $4::text <> '' AND $4::text <> m.body THEN now() "
        "ELSE m.edited_at END, "
        "updated_at = now(), version = m.version + 1 "
        "WHERE m.workspace_id = $1::uuid AND m.id = $2 AND m.version = $3::bigint "
        "AND m.deleted_at IS NULL RETURNING ");

// A soft delete: the row stays, its body is replaced with fixed text and its version grows; an
// already deleted message returns no row, so the delete fails.
const std::string kDeleteMessage =
    Sql("UPDATE messages m SET deleted_at = now(), body = 'Message deleted', updated_at = now(), "
        "version = m.version + 1 "
        "WHERE m.workspace_id = $1::uuid AND m.id = $2 AND m.deleted_at IS NULL RETURNING ");

// Only bumps version and update time of a live root in the same conversation, so subscribers
// receive a fresh copy with its new reply count.
const std::string kBumpThreadRoot =
    Sql("UPDATE messages m SET version = m.version + 1, updated_at = now() "
        "WHERE m.workspace_id = $1::uuid AND m.conversation_id = $2 AND m.id = $3 "
        "AND m.deleted_at IS NULL RETURNING ");

// Resolves any message to its thread root: a message with a root gives the root, a top-level
// message gives itself, and a message in another conversation gives no row.
constexpr std::string_view kThreadRootOf =
    "SELECT COALESCE(thread_root_message_id, id) FROM messages "
    "WHERE workspace_id = $1::uuid AND conversation_id = $2 AND id = $3";

// A file qualifies only when it belongs to the workspace, is not deleted and is either unscoped or
// in the message's project; with an empty project the NULLIF makes the second test never true, so
// only unscoped files match.
constexpr std::string_view kAttachmentFile =
    "SELECT storage_key, file_name, mime_type, size_bytes, metadata::text FROM files "
    "WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL "
    "AND (project_id IS NULL OR project_id = NULLIF($3, ''))";

constexpr std::string_view kInsertAttachment =
    "INSERT INTO message_attachments (workspace_id, message_id, file_id, storage_key, "
    "file_name, mime_type, size_bytes, metadata) "
    "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7::bigint, $8::jsonb) RETURNING id";

// Inserts nothing for a non-member or a repeat, which the caller counts as a conflict.
constexpr std::string_view kMessagesInsertMention =
    "INSERT INTO message_mentions(workspace_id,message_id,user_id) "
    "SELECT $1,$2,$3 FROM workspace_memberships WHERE workspace_id=$1 AND user_id=$3 "
    "ON CONFLICT DO NOTHING";

// last_message_at is set to the message's own created_at, and the conversation version grows with
// each message.
constexpr std::string_view kMessagesTouchConversation =
    "UPDATE conversations SET last_message_at=$3,version=version+1 "
    "WHERE workspace_id=$1 AND id=$2";

// COALESCE gives an empty string for a conversation without a channel, which
// ConversationEventScope reads as no channel.
constexpr std::string_view kConversationChannel =
    "SELECT COALESCE(c.channel_id,'') FROM conversations c "
    "WHERE c.workspace_id = $1::uuid AND c.id = $2";

// The relations of a set of messages of one workspace ($2: their ids), each ordered by
// message first and then as a single message's relations are. A thread's replies share its
// root's conversation (the scope foreign key), so the count needs no conversation.
constexpr std::string_view kReplyCounts =
    "SELECT thread_root_message_id, count(*) FROM messages WHERE workspace_id = $1::uuid "
    "AND thread_root_message_id = ANY($2::text[]) AND deleted_at IS NULL "
    "GROUP BY thread_root_message_id";

// One group per message and emoji, with the reacting user ids sorted and the group size in count.
constexpr std::string_view kReactions =
    "SELECT message_id,emoji,array_agg(user_id::text ORDER BY user_id),count(*) "
    "FROM message_reactions WHERE workspace_id=$1 AND message_id = ANY($2::text[]) "
    "GROUP BY message_id,emoji ORDER BY message_id,emoji";

constexpr std::string_view kAttachments =
    "SELECT message_id, id, COALESCE(file_id, ''), storage_key, file_name, mime_type, "
    "size_bytes, metadata::text FROM message_attachments WHERE workspace_id = $1::uuid "
    "AND message_id = ANY($2::text[]) ORDER BY message_id, created_at, id";

constexpr std::string_view kMentions =
    "SELECT message_id, user_id::text FROM message_mentions WHERE workspace_id = $1::uuid "
    "AND message_id = ANY($2::text[]) ORDER BY message_id, user_id";

constexpr std::string_view kAgentMentions =
    "SELECT message_id, agent_id, COALESCE(run_id, ''), status FROM message_agent_mentions "
    "WHERE workspace_id = $1::uuid AND message_id = ANY($2::text[]) ORDER BY message_id, agent_id";

// Used for ids taken from input and the actor so that surrounding whitespace is never stored.
std::string Trimmed(std::string_view s) { return std::string(qor::text::TrimSpace(s)); }

// Folds the QueryRow failure, including no row, through Classify with the given context before
// scanning.
Result<Message> ScanOne(Result<qor::pg::Row> row, std::string_view context) {
  if (!row) return qor::Fail(Classify(row.error()), context);
  return ScanMessage(*row);
}

// Runs inside the mutation's transaction so the channel read sees the same state as the row
// change.
Result<std::string> ConversationChannel(const Ctx& ctx, qor::pg::Tx& tx,
                                        std::string_view workspace_id,
                                        std::string_view conversation_id) {
  auto row = tx.QueryRow(ctx, kConversationChannel, {workspace_id, conversation_id});
  if (!row) return qor::Fail(Classify(row.error()), "read message channel");
  return std::string(row->Text(0));
}

}  // namespace

// A reaction group is written with its emoji, the user ids in their stored order and the count.
void WriteJson(qor::json::Writer& w, const ReactionGroup& g) {
  w.BeginObject();
  w.Key("emoji").String(g.emoji);
  w.Key("userIds").BeginArray();
  for (const std::string& id : g.user_ids) w.String(id);
  w.EndArray();
  w.Key("count").Int(g.count);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, ReactionGroup& g) {
  o.Field("emoji", g.emoji);
  o.Field("userIds", g.user_ids);
  o.Field("count", g.count);
}

// The file id is omitted when empty and storage_key is never written; empty metadata is written as
// an empty object, otherwise the stored JSON text is copied raw.
void WriteJson(qor::json::Writer& w, const Attachment& a) {
  w.BeginObject();
  w.Key("id").String(a.id);
  if (!a.file_id.empty()) w.Key("fileId").String(a.file_id);
  w.Key("fileName").String(a.file_name);
  w.Key("mimeType").String(a.mime_type);
  w.Key("sizeBytes").Int(a.size_bytes);
  if (a.metadata.empty()) {
    w.Key("metadata").BeginObject().EndObject();
  } else {
    w.Key("metadata").Raw(a.metadata);
  }
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, Attachment& a) {
  o.Field("id", a.id);
  o.Field("fileId", a.file_id);
  o.Field("fileName", a.file_name);
  o.Field("mimeType", a.mime_type);
  o.Field("sizeBytes", a.size_bytes);
  o.Field("metadata", a.metadata);
}

// runId is omitted until the mention has a run.
void WriteJson(qor::json::Writer& w, const AgentMention& a) {
  w.BeginObject();
  w.Key("agentId").String(a.agent_id);
  if (!a.run_id.empty()) w.Key("runId").String(a.run_id);
  w.Key("status").String(a.status);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, AgentMention& a) {
  o.Field("agentId", a.agent_id);
  o.Field("runId", a.run_id);
  o.Field("status", a.status);
}

// Optional ids, timestamps and relation arrays are omitted when empty, while replyCount is always
// written, as 0 for a message without replies.
void WriteJson(qor::json::Writer& w, const Message& m) {
  w.BeginObject();
  if (!m.author_agent_id.empty()) w.Key("authorAgentId").String(m.author_agent_id);
  if (!m.agent_run_id.empty()) w.Key("agentRunId").String(m.agent_run_id);
  w.Key("id").String(m.id);
  w.Key("workspaceId").String(m.workspace_id);
  if (!m.project_id.empty()) w.Key("projectId").String(m.project_id);
  w.Key("conversationId").String(m.conversation_id);
  if (!m.author_user_id.empty()) w.Key("authorUserId").String(m.author_user_id);
  w.Key("body").String(m.body);
  if (!m.thread_root_message_id.empty()) {
    w.Key("threadRootMessageId").String(m.thread_root_message_id);
  }
  if (!m.parent_message_id.empty()) w.Key("parentMessageId").String(m.parent_message_id);
  w.Key("version").Int(m.version);
  if (m.pinned_at) w.Key("pinnedAt").Time(*m.pinned_at);
  if (m.edited_at) w.Key("editedAt").Time(*m.edited_at);
  if (m.deleted_at) w.Key("deletedAt").Time(*m.deleted_at);
  w.Key("createdAt").Time(m.created_at);
  w.Key("updatedAt").Time(m.updated_at);
  w.Key("replyCount").Int(m.reply_count);
  if (!m.reactions.empty()) {
    w.Key("reactions").BeginArray();
    for (const ReactionGroup& g : m.reactions) WriteJson(w, g);
    w.EndArray();
  }
  if (!m.attachments.empty()) {
    w.Key("attachments").BeginArray();
    for (const Attachment& a : m.attachments) WriteJson(w, a);
    w.EndArray();
  }
  if (!m.mention_user_ids.empty()) {
    w.Key("mentionUserIds").BeginArray();
    for (const std::string& id : m.mention_user_ids) w.String(id);
    w.EndArray();
  }
  if (!m.agent_mentions.empty()) {
    w.Key("agentMentions").BeginArray();
    for (const AgentMention& a : m.agent_mentions) WriteJson(w, a);
    w.EndArray();
  }
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, Message& m) {
  o.Field("authorAgentId", m.author_agent_id);
  o.Field("agentRunId", m.agent_run_id);
  o.Field("id", m.id);
  o.Field("workspaceId", m.workspace_id);
  o.Field("projectId", m.project_id);
  o.Field("conversationId", m.conversation_id);
  o.Field("authorUserId", m.author_user_id);
  o.Field("body", m.body);
  o.Field("threadRootMessageId", m.thread_root_message_id);
  o.Field("parentMessageId", m.parent_message_id);
  o.Field("version", m.version);
  o.Field("pinnedAt", m.pinned_at);
  o.Field("editedAt", m.edited_at);
  o.Field("deletedAt", m.deleted_at);
  o.Field("createdAt", m.created_at);
  o.Field("updatedAt", m.updated_at);
  o.Field("replyCount", m.reply_count);
  o.Field("reactions", m.reactions);
  o.Field("attachments", m.attachments);
  o.Field("mentionUserIds", m.mention_user_ids);
  o.Field("agentMentions", m.agent_mentions);
}

void WriteJson(qor::json::Writer& w, const MessagePage& page) {
  w.BeginObject();
  w.Key("items").BeginArray();
  for (const Message& m : page.items) WriteJson(w, m);
  w.EndArray();
  if (!page.next_cursor.empty()) w.Key("nextCursor").String(page.next_cursor);
  w.EndObject();
}

// Only the client-supplied fields are encoded; the agent author, session, chain depth and agent_dm
// flag do not appear in this JSON.
void WriteJson(qor::json::Writer& w, const CreateMessageInput& in) {
  w.BeginObject();
  w.Key("conversationId").String(in.conversation_id);
  w.Key("body").String(in.body);
  if (!in.thread_root_message_id.empty()) {
    w.Key("threadRootMessageId").String(in.thread_root_message_id);
  }
  if (!in.parent_message_id.empty()) w.Key("parentMessageId").String(in.parent_message_id);
  if (!in.attachments.empty()) {
    w.Key("attachments").BeginArray();
    for (const MessageAttachmentInput& a : in.attachments) {
      w.BeginObject().Key("fileId").String(a.file_id).EndObject();
    }
    w.EndArray();
  }
  if (!in.mention_user_ids.empty()) {
    w.Key("mentionUserIds").BeginArray();
    for (const std::string& id : in.mention_user_ids) w.String(id);
    w.EndArray();
  }
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, MessageAttachmentInput& in) {
  o.Field("fileId", in.file_id);
}

void DecodeJson(qor::json::ObjectReader& o, CreateMessageInput& in) {
  o.Field("conversationId", in.conversation_id);
  o.Field("body", in.body);
  o.Field("threadRootMessageId", in.thread_root_message_id);
  o.Field("parentMessageId", in.parent_message_id);
  o.Field("attachments", in.attachments);
  o.Field("mentionUserIds", in.mention_user_ids);
}

// pinned is written only when set, so a decoded input without it keeps the pin as it is.
void WriteJson(qor::json::Writer& w, const UpdateMessageInput& in) {
  w.BeginObject();
  w.Key("body").String(in.body);
  if (in.pinned) w.Key("pinned").Bool(*in.pinned);
  w.Key("version").Int(in.version);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, UpdateMessageInput& in) {
  o.Field("body", in.body);
  o.Field("pinned", in.pinned);
  o.Field("version", in.version);
}

// Only the id is read through Get with its own error; the other text columns are read as text, and
// any failure among the six typed columns reports one malformed-row error.
Result<Message> ScanMessage(const qor::pg::Row& row) {
  Message m;
  auto id = row.Get<std::string>(0);
  if (!id) return qor::Fail(Classify(id.error()), "scan message");
  m.id = std::move(*id);
  m.workspace_id = std::string(row.Text(1));
  m.project_id = std::string(row.Text(2));
  m.conversation_id = std::string(row.Text(3));
  m.author_user_id = std::string(row.Text(4));
  m.body = std::string(row.Text(5));
  m.thread_root_message_id = std::string(row.Text(6));
  m.parent_message_id = std::string(row.Text(7));
  auto version = row.Get<int64_t>(8);
  auto pinned = row.Get<std::optional<qor::Time>>(9);
  auto edited = row.Get<std::optional<qor::Time>>(10);
  auto deleted = row.Get<std::optional<qor::Time>>(11);
  auto created = row.Get<qor::Time>(12);
  auto updated = row.Get<qor::Time>(13);
  if (!version || !pinned || !edited || !deleted || !created || !updated) {
    return qor::Fail(qor::ErrorKind::kInternal, "scan message: malformed row");
  }
  m.version = *version;
  m.pinned_at = *pinned;
  m.edited_at = *edited;
  m.deleted_at = *deleted;
  m.created_at = *created;
  m.updated_at = *updated;
  m.author_agent_id = std::string(row.Text(14));
  m.agent_run_id = std::string(row.Text(15));
  return m;
}

namespace {

// In the order ApplyRelations decodes their answers.
constexpr std::string_view kRelationReads[] = {kReplyCounts, kReactions, kAttachments, kMentions,
                                               kAgentMentions};
// Five reads; the arrays in LoadMessageRelations and the answers ApplyRelations indexes both
// depend on this count.
constexpr size_t kRelationCount = std::size(kRelationReads);

// The ids of messages (all of one workspace), with their relations cleared.
std::vector<std::string> ResetRelations(std::span<Message> messages) {
  std::vector<std::string> ids;
  ids.reserve(messages.size());
  for (Message& m : messages) {
    ids.push_back(m.id);
    m.reply_count = 0;
    m.reactions.clear();
    m.attachments.clear();
    m.mention_user_ids.clear();
    m.agent_mentions.clear();
  }
  return ids;
}

// Fills the relations from the answers to kRelationReads, in order up to the first failed
// one (whose error it returns); answers after a failure may be missing.
Status ApplyRelations(std::span<Message> messages, std::span<Result<qor::pg::Rows>> answers) {
  // Keys are views into the messages' own ids, so the span must not change while the map is in
  // use; with a message listed twice, emplace keeps only the first, and only that copy is filled.
  std::unordered_map<std::string_view, Message*> by_id;
  for (Message& m : messages) by_id.emplace(m.id, &m);
  // The row's message; a row of a message not asked for is skipped.
  auto owner = [&](const qor::pg::Row& row) -> Message* {
    auto it = by_id.find(row.Text(0));
    return it == by_id.end() ? nullptr : it->second;
  };

  // Answers are read in kRelationReads order, and each block returns before touching later
  // answers, which may be absent after a failure.
  const auto& counts = answers[0];
  if (!counts) return qor::Fail(Classify(counts.error()), "read reply count");
  for (const qor::pg::Row& row : *counts) {
    auto replies = row.Get<int64_t>(1);
    if (!replies) return qor::Fail(replies.error(), "read reply count");
    if (Message* m = owner(row)) m->reply_count = *replies;
  }

  const auto& reactions = answers[1];
  if (!reactions) return qor::Fail(Classify(reactions.error()), "read reactions");
  for (const qor::pg::Row& row : *reactions) {
    ReactionGroup g;
    g.emoji = std::string(row.Text(1));
    auto users = row.Get<std::vector<std::string>>(2);
    auto n = row.Get<int64_t>(3);
    if (!users) return qor::Fail(users.error(), "read reactions");
    if (!n) return qor::Fail(n.error(), "read reactions");
    g.user_ids = std::move(*users);
    g.count = *n;
    if (Message* m = owner(row)) m->reactions.push_back(std::move(g));
  }

  const auto& attachments = answers[2];
  if (!attachments) return qor::Fail(Classify(attachments.error()), "read attachments");
  for (const qor::pg::Row& row : *attachments) {
    Attachment a;
    a.id = std::string(row.Text(1));
    a.file_id = std::string(row.Text(2));
    a.storage_key = std::string(row.Text(3));
    a.file_name = std::string(row.Text(4));
    a.mime_type = std::string(row.Text(5));
    auto size = row.Get<int64_t>(6);
    if (!size) return qor::Fail(size.error(), "read attachments");
    a.size_bytes = *size;
    a.metadata.text = std::string(row.Text(7));
    if (Message* m = owner(row)) m->attachments.push_back(std::move(a));
  }

  const auto& mentions = answers[3];
  if (!mentions) return qor::Fail(Classify(mentions.error()), "read mentions");
  for (const qor::pg::Row& row : *mentions) {
    if (Message* m = owner(row)) m->mention_user_ids.emplace_back(row.Text(1));
  }

  const auto& agents = answers[4];
  if (!agents) return qor::Fail(Classify(agents.error()), "read agent mentions");
  for (const qor::pg::Row& row : *agents) {
    if (Message* m = owner(row)) {
      m->agent_mentions.push_back(AgentMention{std::string(row.Text(1)),
                                               std::string(row.Text(2)),
                                               std::string(row.Text(3))});
    }
  }
  return qor::Ok();
}

}  // namespace

// All messages must be of one workspace, since only the first message's workspace_id is sent; the
// ids go as a text array for the ANY($2) filters.
Status LoadMessageRelations(const Ctx& ctx, qor::pg::Querier& q, std::span<Message> messages) {
  if (messages.empty()) return qor::Ok();
  const std::vector<qor::pg::Param> params = {messages.front().workspace_id,
                                              ResetRelations(messages)};
  std::vector<Result<qor::pg::Rows>> answers;
  for (std::string_view sql : kRelationReads) {
    answers.push_back(q.Query(ctx, sql, params));
    // Stops after the first failed read, leaving answers shorter than five; ApplyRelations returns
    // at that failure and never reads past it.
    if (!answers.back()) break;  // the transaction refuses the rest
  }
  return ApplyRelations(messages, answers);
}

// Same reads for callers outside a transaction: the five statements go as one batch to
// QueryEachInTx, and its answers are decoded by the same ApplyRelations.
Status LoadMessageRelations(const Ctx& ctx, qor::pg::Pool& pool, std::span<Message> messages) {
  if (messages.empty()) return qor::Ok();
  const std::vector<qor::pg::Param> params = {messages.front().workspace_id,
                                              ResetRelations(messages)};
  qor::pg::Statement reads[kRelationCount];
  for (size_t i = 0; i < kRelationCount; ++i) reads[i] = {kRelationReads[i], params};
  auto answers = pool.QueryEachInTx(ctx, {}, reads);
  return ApplyRelations(messages, answers);
}

Status LoadMessageRelations(const Ctx& ctx, qor::pg::Querier& q, Message& message) {
  return LoadMessageRelations(ctx, q, std::span<Message>(&message, 1));
}

// The most specific scope wins: a channel conversation is scoped to its channel even within a
// project, a project conversation to the project, and anything else to the workspace.
EventScope ConversationEventScope(std::string_view workspace_id, std::string_view project_id,
                                  std::string_view channel_id) {
  if (!channel_id.empty()) return {"channel", std::string(channel_id)};
  if (!project_id.empty()) return {"project", std::string(project_id)};
  return {"workspace", std::string(workspace_id)};
}

EventInput ConversationEvent(const EventTemplate& t, const EventScope& scope,
                             std::string_view project_id, std::string_view channel_id,
                             std::string_view conversation_id, std::string_view aggregate_id,
                             int64_t version, std::string_view actor, std::string payload) {
  EventInput event = NewEventInput(t);
  event.scope_kind = scope.kind;
  event.scope_id = scope.id;
  event.project_id = std::string(project_id);
  event.channel_id = std::string(channel_id);
  event.conversation_id = std::string(conversation_id);
  event.aggregate_id = std::string(aggregate_id);
  event.aggregate_version = version;
  event.actor_user_id = std::string(actor);
  event.payload = std::move(payload);
  return event;
}

Status UpdateThreadRootAfterReply(const Ctx& ctx, qor::pg::Tx& tx, const Message& reply,
                                  std::string_view scope_kind, std::string_view scope_id,
                                  std::string_view channel_id, std::string_view actor_user_id) {
  // A top-level message has no root to refresh, so create and delete both call this
  // unconditionally.
  if (reply.thread_root_message_id.empty()) return qor::Ok();
  auto rows = tx.Query(ctx, kBumpThreadRoot,
                       {reply.workspace_id, reply.conversation_id, reply.thread_root_message_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "refresh thread root");
  // A deleted root, or one outside the conversation, returns no row; that is not an error and no
  // event is appended.
  if (rows->empty()) return qor::Ok();
  auto root = ScanMessage(rows->front());
  if (!root) return qor::Fail(root.error());
  // Relations are loaded so the event record carries the current reply count, reactions and
  // attachments of the root.
  if (auto s = LoadMessageRelations(ctx, tx, *root); !s) return s;
  EventInput event =
      ConversationEvent(kMessageUpdated, EventScope{std::string(scope_kind), std::string(scope_id)},
                        root->project_id, channel_id, root->conversation_id, root->id,
                        root->version, actor_user_id, EncodeRecord(*root));
  if (auto e = AppendEvent(ctx, tx, reply.workspace_id, event); !e) return qor::Fail(e.error());
  return qor::Ok();
}

Result<MessagePage> ListMessages(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                 std::string_view conversation_id, std::string_view thread_root_id,
                                 const MessageCursor& cursor, int limit) {
  // Example: limit 0 or 500 both become 50; 120 stays 120.
  if (limit < 1 || limit > kMaxPageLimit) limit = kDefaultPageLimit;
  std::vector<qor::pg::Param> params{workspace_id, conversation_id};
  std::string sql = Sql("SELECT ",
                        " FROM messages m WHERE m.workspace_id = $1::uuid "
                        "AND m.conversation_id = $2");
  // Without a thread root only top-level messages are listed; with one, only replies of that root,
  // which excludes the root itself.
  if (thread_root_id.empty()) {
    sql += " AND m.thread_root_message_id IS NULL";
  } else {
    params.emplace_back(thread_root_id);
    sql += " AND m.thread_root_message_id = $" + std::to_string(params.size());
  }
  // Keyset paging: rows strictly after the cursor's (created_at, id) pair, with the id breaking
  // ties between equal timestamps; both placeholders repeat the same time parameter.
  if (!cursor.Zero()) {
    params.emplace_back(cursor.created_at);
    const std::string t = "$" + std::to_string(params.size()) + "::timestamptz";
    params.emplace_back(cursor.id);
    const std::string id = "$" + std::to_string(params.size());
    sql += " AND (m.created_at > " + t + " OR (m.created_at = " + t + " AND m.id > " + id + "))";
  }
  // One extra row is fetched only to learn whether another page exists.
  params.emplace_back(limit + 1);
  sql += " ORDER BY m.created_at, m.id LIMIT $" + std::to_string(params.size());
  auto rows = db.pool().Query(ctx, sql, params);
  if (!rows) return qor::Fail(Classify(rows.error()), "list messages");
  MessagePage page;
  for (const qor::pg::Row& row : *rows) {
    // With limit 50 and 51 rows, the 51st row arrives with 50 items kept, so the cursor is built
    // from the 50th item and the extra row is never scanned.
    if (static_cast<int>(page.items.size()) == limit) {
      const Message& last = page.items.back();
      auto next = EncodeMessageCursor(last.created_at, last.id);
      if (!next) return qor::Fail(next.error(), "list messages");
      page.next_cursor = std::move(*next);
      break;
    }
    auto m = ScanMessage(row);
    if (!m) return qor::Fail(m.error());
    page.items.push_back(std::move(*m));
  }
  if (auto s = LoadMessageRelations(ctx, db.pool(), page.items); !s) return qor::Fail(s.error());
  return page;
}

// Deleted messages are returned too, since kSelectMessage has no deleted_at filter.
Result<Message> LoadMessage(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                            std::string_view message_id) {
  auto m =
      ScanOne(db.pool().QueryRow(ctx, kSelectMessage, {workspace_id, message_id}), "read message");
  if (!m) return qor::Fail(m.error());
  if (auto s = LoadMessageRelations(ctx, db.pool(), std::span<Message>(&*m, 1)); !s) {
    return qor::Fail(s.error());
  }
  return m;
}

Result<Created<Message>> CreateMessage(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view project_id, std::string_view channel_id,
                                       std::string_view actor_user_id,
                                       const CreateMessageInput& input, const Mutation& mutation,
                                       MessageAgentHooks* hooks) {
  const std::string ws(workspace_id);
  const std::string project = Trimmed(project_id);
  const std::string channel(channel_id);
  const std::string actor(actor_user_id);
  // The operation name carries the conversation id, and agent DM creates get their own prefix, so
  // the same idempotency key is kept apart across conversations and between the two kinds.
  std::string operation = "message.create:" + input.conversation_id;
  if (input.agent_dm) operation = "agent-dm." + operation;
  auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    std::string thread_root = Trimmed(input.thread_root_message_id);
    if (!thread_root.empty()) {
      // Replying to a reply files the message under the top root: a reply to B whose root is A is
      // stored with root A.
      auto row = tx.QueryRow(ctx, kThreadRootOf, {ws, input.conversation_id, thread_root});
      if (!row) return qor::Fail(Classify(row.error()), "read thread root");
      thread_root = std::string(row->Text(0));
    }
    const std::string author_agent = Trimmed(input.author_agent_id);
    // At most one author is stored: an agent author leaves the user author empty even when an
    // actor is present.
    const std::string author_user = author_agent.empty() ? Trimmed(actor) : std::string();
    auto message = ScanOne(tx.QueryRow(ctx, kInsertMessage,
                                       {ws, project, input.conversation_id, author_user,
                                        author_agent, Trimmed(input.source_session_id), input.body,
                                        thread_root, Trimmed(input.parent_message_id)}),
                           "insert message");
    if (!message) return qor::Fail(message.error());
    for (const MessageAttachmentInput& in : input.attachments) {
      // Files are matched against the project stored on the inserted row rather than the raw
      // argument.
      auto file = tx.QueryRow(ctx, kAttachmentFile, {ws, in.file_id, message->project_id});
      if (!file) return qor::Fail(Classify(file.error()), "read attachment file");
      Attachment a;
      a.file_id = in.file_id;
      a.storage_key = std::string(file->Text(0));
      a.file_name = std::string(file->Text(1));
      a.mime_type = std::string(file->Text(2));
      auto size = file->Get<int64_t>(3);
      if (!size) return qor::Fail(size.error(), "read attachment file");
      a.size_bytes = *size;
      // The column is jsonb, so only an empty text can be unusable here.
      a.metadata.text = std::string(file->Text(4));
      // A whitespace-only metadata text is replaced with an empty object before it is cast to
      // jsonb in kInsertAttachment.
      if (qor::text::TrimSpace(a.metadata.text).empty()) a.metadata.text = "{}";
      auto id = tx.QueryRow(ctx, kInsertAttachment,
                            {ws, message->id, a.file_id, a.storage_key, a.file_name, a.mime_type,
                             a.size_bytes, a.metadata.text});
      if (!id) return qor::Fail(Classify(id.error()), "insert attachment");
      a.id = std::string(id->Text(0));
      message->attachments.push_back(std::move(a));
    }
    // Each mention must insert exactly one row; a repeat or a non-member fails the whole create,
    // and the list kept on the message is exactly the inserted ids in input order.
    for (const std::string& user_id : input.mention_user_ids) {
      auto n = tx.Exec(ctx, kMessagesInsertMention, {ws, message->id, user_id});
      // An id that is not a UUID names no member either.
      if (!n && qor::pg::IsMalformedValue(n.error())) {
        return qor::Fail(domain::ErrConflict, "mentioned user");
      }
      if (!n) return qor::Fail(Classify(n.error()), "insert mention");
      if (*n != 1) return qor::Fail(domain::ErrConflict, "mentioned user");
      message->mention_user_ids.push_back(user_id);
    }
    // Hooks run after every row of the message and before the event is encoded, so the created
    // event and the response include the agent_run_id and agent_mentions they set.
    if (hooks != nullptr) {
      if (auto s = hooks->EnqueueAgentDMReply(ctx, tx, *message); !s) return qor::Fail(s.error());
      if (auto s = hooks->EnqueueAgentMentionRuns(ctx, tx, *message, channel, project, actor,
                                                  input.chain_depth);
          !s) {
        return qor::Fail(s.error());
      }
    }
    auto touched = tx.Exec(ctx, kMessagesTouchConversation,
                           {ws, message->conversation_id, message->created_at});
    if (!touched) return qor::Fail(Classify(touched.error()), "touch conversation");
    const EventScope scope = ConversationEventScope(ws, project, channel);
    // The same encoded record is the event payload and the body returned with status 201.
    std::string body = EncodeRecord(*message);
    EventInput event =
        ConversationEvent(kMessageCreated, scope, project, channel, message->conversation_id,
                          message->id, message->version, actor, body);
    if (auto e = AppendEvent(ctx, tx, ws, event); !e) return qor::Fail(e.error());
    if (auto s =
            UpdateThreadRootAfterReply(ctx, tx, *message, scope.kind, scope.id, channel, actor);
        !s) {
      return qor::Fail(s.error());
    }
    return std::pair<std::string, int>(std::move(body), 201);
  };
  // The idempotency key, the encoded input and run are handed to db.Idempotent, and DecodeResult
  // reads a Message back from the body and status it yields.
  auto answer =
      db.Idempotent(ctx, ws, actor, operation, mutation.idempotency_key, EncodeRecord(input), run);
  return DecodeResult<Message>(answer);
}

Result<Message> UpdateMessage(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                              std::string_view message_id, std::string_view actor_user_id,
                              const UpdateMessageInput& input) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  std::optional<std::string> pinned;
  // The optional flag becomes the text "true" or "false", or a null parameter that kUpdateMessage
  // casts to a NULL boolean and treats as keep.
  if (input.pinned) pinned = *input.pinned ? "true" : "false";
  // A stale version, a missing message or a deleted message returns no row, so the edit fails
  // through ScanOne and the transaction is never committed.
  auto message = ScanOne(
      tx->QueryRow(ctx, kUpdateMessage,
                   {workspace_id, message_id, input.version, input.body, qor::pg::Param(pinned)}),
      "update message");
  if (!message) return qor::Fail(message.error());
  // Relations are reloaded inside the transaction so the updated event carries the full message.
  if (auto s = LoadMessageRelations(ctx, *tx, *message); !s) return qor::Fail(s.error());
  // A failed read must not pass for "no channel": that would widen the event's scope.
  auto channel = ConversationChannel(ctx, *tx, workspace_id, message->conversation_id);
  if (!channel) return qor::Fail(channel.error());
  const EventScope scope = ConversationEventScope(workspace_id, message->project_id, *channel);
  EventInput event = ConversationEvent(kMessageUpdated, scope, message->project_id, *channel,
                                       message->conversation_id, message->id, message->version,
                                       actor_user_id, EncodeRecord(*message));
  if (auto e = AppendEvent(ctx, *tx, workspace_id, event); !e) return qor::Fail(e.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "update message");
  return message;
}

Status DeleteMessage(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                     std::string_view message_id, std::string_view actor_user_id) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  auto message =
      ScanOne(tx->QueryRow(ctx, kDeleteMessage, {workspace_id, message_id}), "delete message");
  if (!message) return qor::Fail(message.error());
  // As for an edit: the scope of the event depends on this read.
  auto channel = ConversationChannel(ctx, *tx, workspace_id, message->conversation_id);
  if (!channel) return qor::Fail(channel.error());
  const EventScope scope = ConversationEventScope(workspace_id, message->project_id, *channel);
  // The deleted event carries only the id and conversation id, not the replaced body.
  std::string payload;
  {
    qor::json::Writer w(payload);
    w.BeginObject();
    w.Key("id").String(message->id);
    w.Key("conversationId").String(message->conversation_id);
    w.EndObject();
  }
  EventInput event = ConversationEvent(kMessageDeleted, scope, message->project_id, *channel,
                                       message->conversation_id, message->id, message->version,
                                       actor_user_id, std::move(payload));
  if (auto e = AppendEvent(ctx, *tx, workspace_id, event); !e) return qor::Fail(e.error());
  // Deleting a reply bumps its root too, so the root's record is sent again with a reply count
  // that no longer includes the deleted reply.
  if (auto s = UpdateThreadRootAfterReply(ctx, *tx, *message, scope.kind, scope.id, *channel,
                                          actor_user_id);
      !s) {
    return s;
  }
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "delete message");
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
