#include "services/keelhouse/internal/collaboration/reactions.hpp"

#include <string>
#include <utility>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/messages.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {

namespace {

// Bumps the live message and reads where its event goes, in one statement.
constexpr std::string_view kBumpReactedMessage =
    "UPDATE messages m SET version = m.version + 1 FROM conversations c "
    "WHERE m.workspace_id = $1::uuid AND m.id = $2 AND m.deleted_at IS NULL "
    "AND c.workspace_id = m.workspace_id AND c.id = m.conversation_id "
    "RETURNING m.version, m.conversation_id, COALESCE(m.project_id, ''), "
    "COALESCE(c.channel_id, '')";

constexpr std::string_view kAddReaction =
    "INSERT INTO message_reactions(workspace_id,message_id,user_id,emoji) "
    "VALUES($1,$2,$3,$4) ON CONFLICT DO NOTHING";

constexpr std::string_view kRemoveReaction =
    "DELETE FROM message_reactions WHERE workspace_id=$1 AND message_id=$2 AND user_id=$3 "
    "AND emoji=$4";

constexpr std::string_view kReadLock = "SELECT pg_advisory_xact_lock(hashtextextended($1,0))";

constexpr std::string_view kTargetMessage =
    "SELECT created_at FROM messages WHERE workspace_id = $1::uuid AND conversation_id = $2 "
    "AND id = $3 AND deleted_at IS NULL";

constexpr std::string_view kReadPosition =
    "SELECT m.id, m.created_at FROM message_read_states r "
    "JOIN messages m ON m.workspace_id = r.workspace_id "
    "AND m.conversation_id = r.conversation_id AND m.id = r.last_read_message_id "
    "WHERE r.workspace_id = $1::uuid AND r.conversation_id = $2 AND r.user_id = $3::uuid";

constexpr std::string_view kUpsertReadState =
    "INSERT INTO message_read_states(workspace_id,conversation_id,user_id,last_read_message_id,"
    "last_read_at) VALUES($1,$2,$3,$4,now()) ON CONFLICT(conversation_id,user_id) DO UPDATE SET "
    "last_read_message_id=EXCLUDED.last_read_message_id,last_read_at=EXCLUDED.last_read_at,"
    "version=message_read_states.version+1 RETURNING version";

constexpr std::string_view kConversationPlace =
    "SELECT COALESCE(project_id, ''), COALESCE(channel_id, '') FROM conversations "
    "WHERE workspace_id = $1::uuid AND id = $2";

// The position is the read message's (created_at, id); without one every message counts.
constexpr std::string_view kReadSummary =
    "SELECT c.id, "
    "count(m.id) FILTER (WHERE m.deleted_at IS NULL "
    "AND m.author_user_id IS DISTINCT FROM $3::uuid "
    "AND (p.id IS NULL OR m.created_at > p.created_at "
    "OR (m.created_at = p.created_at AND m.id > p.id))), "
    "count(m.id) FILTER (WHERE m.deleted_at IS NULL "
    "AND m.author_user_id IS DISTINCT FROM $3::uuid "
    "AND (p.id IS NULL OR m.created_at > p.created_at "
    "OR (m.created_at = p.created_at AND m.id > p.id)) "
    "AND EXISTS (SELECT 1 FROM message_mentions mm WHERE mm.message_id = m.id "
    "AND mm.user_id = $3::uuid)), "
    "r.last_read_at "
    "FROM conversations c "
    "LEFT JOIN message_read_states r ON r.workspace_id = c.workspace_id "
    "AND r.conversation_id = c.id AND r.user_id = $3::uuid "
    "LEFT JOIN messages p ON p.workspace_id = c.workspace_id AND p.conversation_id = c.id "
    "AND p.id = r.last_read_message_id "
    "LEFT JOIN messages m ON m.workspace_id = c.workspace_id AND m.conversation_id = c.id "
    "WHERE c.workspace_id = $1::uuid AND c.id = $2 "
    "GROUP BY c.id, r.last_read_at";

}  // namespace

void WriteJson(qor::json::Writer& w, const ConversationReadSummary& s) {
  w.BeginObject();
  w.Key("conversationId").String(s.conversation_id);
  w.Key("unreadCount").Int(s.unread_count);
  w.Key("mentionCount").Int(s.mention_count);
  if (s.last_read_at) w.Key("lastReadAt").Time(*s.last_read_at);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, ConversationReadSummary& s) {
  o.Field("conversationId", s.conversation_id);
  o.Field("unreadCount", s.unread_count);
  o.Field("mentionCount", s.mention_count);
  o.Field("lastReadAt", s.last_read_at);
}

qor::Status ToggleReaction(Postgres& db, const qor::Ctx& ctx, std::string_view workspace_id,
                           std::string_view message_id, std::string_view actor_user_id,
                           std::string_view emoji, bool add) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  auto row = tx->QueryRow(ctx, kBumpReactedMessage, {workspace_id, message_id});
  if (!row) return qor::Fail(Classify(row.error()), "reaction message");
  auto version = row->Get<int64_t>(0);
  if (!version) return qor::Fail(version.error(), "reaction message");
  const std::string conversation_id(row->Text(1));
  const std::string project_id(row->Text(2));
  const std::string channel_id(row->Text(3));
  auto changed = tx->Exec(ctx, add ? kAddReaction : kRemoveReaction,
                          {workspace_id, message_id, actor_user_id, emoji});
  if (!changed) return qor::Fail(Classify(changed.error()), "change reaction");
  std::string payload;
  {
    qor::json::Writer w(payload);
    w.BeginObject();
    w.Key("emoji").String(emoji);
    w.Key("added").Bool(add);
    w.Key("conversationId").String(conversation_id);
    w.EndObject();
  }
  const EventScope scope = ConversationEventScope(workspace_id, project_id, channel_id);
  EventInput event =
      ConversationEvent(kMessageReactionUpdated, scope, project_id, channel_id, conversation_id,
                        message_id, *version, actor_user_id, std::move(payload));
  if (auto e = AppendEvent(ctx, *tx, workspace_id, event); !e) return qor::Fail(e.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "toggle reaction");
  return qor::Ok();
}

qor::Status MarkRead(Postgres& db, const qor::Ctx& ctx, std::string_view workspace_id,
                     std::string_view conversation_id, std::string_view message_id,
                     std::string_view user_id) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  std::string key(workspace_id);
  key += ':';
  key += conversation_id;
  key += ':';
  key += user_id;
  if (auto lock = tx->Query(ctx, kReadLock, {key}); !lock) {
    return qor::Fail(Classify(lock.error()), "lock read state");
  }
  auto target = tx->QueryRow(ctx, kTargetMessage, {workspace_id, conversation_id, message_id});
  if (!target) return qor::Fail(Classify(target.error()), "read target message");
  auto target_at = target->Get<qor::Time>(0);
  if (!target_at) return qor::Fail(target_at.error(), "read target message");
  auto position = tx->Query(ctx, kReadPosition, {workspace_id, conversation_id, user_id});
  if (!position) return qor::Fail(Classify(position.error()), "read read position");
  if (!position->empty()) {
    const qor::pg::Row& p = position->front();
    const std::string position_id(p.Text(0));
    auto position_at = p.Get<qor::Time>(1);
    if (!position_at) return qor::Fail(position_at.error(), "read read position");
    const bool after = *target_at > *position_at ||
                       (*target_at == *position_at && std::string_view(message_id) > position_id);
    if (!after) {
      if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "mark read");
      return qor::Ok();
    }
  }
  auto upsert =
      tx->QueryRow(ctx, kUpsertReadState, {workspace_id, conversation_id, user_id, message_id});
  if (!upsert) return qor::Fail(Classify(upsert.error()), "write read state");
  auto version = upsert->Get<int64_t>(0);
  if (!version) return qor::Fail(version.error(), "write read state");
  auto place = tx->QueryRow(ctx, kConversationPlace, {workspace_id, conversation_id});
  if (!place) return qor::Fail(Classify(place.error()), "read conversation");
  const std::string project_id(place->Text(0));
  const std::string channel_id(place->Text(1));
  std::string payload;
  {
    qor::json::Writer w(payload);
    w.BeginObject();
    w.Key("conversationId").String(conversation_id);
    w.Key("lastReadMessageId").String(message_id);
    w.EndObject();
  }
  const EventScope scope = ConversationEventScope(workspace_id, project_id, channel_id);
  EventInput event =
      ConversationEvent(kMessageReadStateUpdated, scope, project_id, channel_id, conversation_id,
                        std::string(conversation_id) + "/" + std::string(user_id), *version,
                        user_id, std::move(payload));
  if (auto e = AppendEvent(ctx, *tx, workspace_id, event); !e) return qor::Fail(e.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "mark read");
  return qor::Ok();
}

qor::Result<ConversationReadSummary> LoadConversationReadSummary(Postgres& db, const qor::Ctx& ctx,
                                                                 std::string_view workspace_id,
                                                                 std::string_view conversation_id,
                                                                 std::string_view user_id) {
  auto row = db.pool().QueryRow(ctx, kReadSummary, {workspace_id, conversation_id, user_id});
  if (!row) return qor::Fail(Classify(row.error()), "read summary");
  ConversationReadSummary s;
  s.conversation_id = std::string(row->Text(0));
  auto unread = row->Get<int64_t>(1);
  auto mentions = row->Get<int64_t>(2);
  auto last = row->Get<std::optional<qor::Time>>(3);
  if (!unread || !mentions || !last) {
    return qor::Fail(qor::ErrorKind::kInternal, "read summary: malformed row");
  }
  s.unread_count = *unread;
  s.mention_count = *mentions;
  s.last_read_at = *last;
  return s;
}

}  // namespace keelhouse::collaboration
