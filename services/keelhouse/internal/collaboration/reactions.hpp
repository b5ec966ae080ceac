#pragma once
// The per-user marks on messages: emoji reactions and the read position of a user in a
// conversation, with the unread and mention counts derived from it. Writes run in one
// transaction under the workspace event lock and append their event in the conversation's
// scope (channel, else project, else workspace). The functions trust their caller (the
// Service facade) for access and text rules. Every function blocks on the database;
// errors are domain errors through Classify.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace keelhouse::collaboration {

class Postgres;

// {"conversationId", "unreadCount", "mentionCount", "lastReadAt"?}; lastReadAt is left
// out when the user has no read state.
struct ConversationReadSummary {
  std::string conversation_id;
  int64_t unread_count = 0;
  int64_t mention_count = 0;
  std::optional<qor::Time> last_read_at;
};
void WriteJson(qor::json::Writer& w, const ConversationReadSummary& s);
void DecodeJson(qor::json::ObjectReader& o, ConversationReadSummary& s);

// Adds (add) or removes the actor's reaction with exactly this emoji. Either way the live
// message's version rises by one and message.reaction.updated {"emoji", "added",
// "conversationId"} is appended, also when nothing changed in the reactions. Unknown or
// deleted message: not found.
qor::Status ToggleReaction(Postgres& db, const qor::Ctx& ctx, std::string_view workspace_id,
                           std::string_view message_id, std::string_view actor_user_id,
                           std::string_view emoji, bool add);

// Moves the user's read position in the conversation forward to the message (a live
// message of that conversation, else not found), in (created at, id) order, under a lock
// per (workspace, conversation, user). A mark at or before the position is a success that
// changes nothing and appends nothing; a forward move raises the read state's version and
// appends message.read_state.updated {"conversationId", "lastReadMessageId"} with aggregate
// id "<conversation>/<user>".
qor::Status MarkRead(Postgres& db, const qor::Ctx& ctx, std::string_view workspace_id,
                     std::string_view conversation_id, std::string_view message_id,
                     std::string_view user_id);

// The user's counts of the conversation: live messages not written by the user after the
// read position (all of them without one), and those of them that mention the user. One
// pool query; a conversation missing in the workspace is not found.
qor::Result<ConversationReadSummary> LoadConversationReadSummary(Postgres& db, const qor::Ctx& ctx,
                                                                 std::string_view workspace_id,
                                                                 std::string_view conversation_id,
                                                                 std::string_view user_id);

}  // namespace keelhouse::collaboration
