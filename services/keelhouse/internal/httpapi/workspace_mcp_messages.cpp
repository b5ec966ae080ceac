// The "messages" tool of the workspace MCP server: direct-message conversations (and a
// channel's conversation while channels are on) and their messages. The agent writes under
// its own name, with the rights of the person whose turn it runs; every decision is the
// collaboration model's.
#include <algorithm>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/direct_messages.hpp"
#include "services/keelhouse/internal/collaboration/message_cursor.hpp"
#include "services/keelhouse/internal/collaboration/messages.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/workspace_mcp.hpp"

namespace keelhouse::httpapi {

// Dispatches the messages tool. Reads return before any audit; every other operation is audited
// first. When the audit refuses, its response is stored in `responded` and the call fails with
// ErrWorkspaceMCPResponded.
qor::Result<std::string> Server::WorkspaceMCPMessages(const qor::net::Request& req,
                                                      std::optional<qor::net::Response>& responded,
                                                      const ActorContextClaims& actor,
                                                      const WorkspaceMCPArguments& args) {
  const qor::Ctx& ctx = req.ctx;
  const std::string& ws = actor.workspace_id;
  const std::string_view op = args.operation;
  const domain::Principal principal = WorkspaceMCPPrincipal(actor);
  collaboration::Service& collab = *collaboration_;

  // The conversation is resolved for every operation, so a channel the person may not
  // read fails the call whatever it was.
  std::string conversation(qor::text::TrimSpace(args.conversation_id));
  // Resolving happens only when conversation_id is blank after trimming and channel_id is not. An
  // explicit conversation_id therefore takes precedence over channel_id, and the service's read
  // check on the channel applies before the operation is even looked at.
  if (conversation.empty() && !qor::text::TrimSpace(args.channel_id).empty()) {
    auto resolved = collab.ChannelConversation(ctx, principal, ws, args.channel_id);
    if (!resolved) return qor::Fail(resolved.error());
    // From here on, `conversation` holds the trimmed conversationId or the channel's conversation.
    // It may still be empty, which list and mark_read refuse.
    conversation = resolved->id;
  }

  // Lists the person's direct-message conversations; it ignores the resolved conversation.
  if (op == "conversations") return WorkspaceMCPEncodedList(collab.ListDirectMessages(ctx, principal, ws));
  if (op == "channel_conversation") {
    // Calls ChannelConversation again even though the channel may already have been resolved
    // above. Its result is returned as is.
    return WorkspaceMCPEncoded(collab.ChannelConversation(ctx, principal, ws, args.channel_id));
  }
  if (op == "list") {
    // A missing conversation is reported as a conflict, the same category as invalid arguments.
    if (conversation.empty()) return qor::Fail(domain::ErrConflict, "conversation is required");
    // The cursor is decoded from the trimmed text. A decode error becomes a conflict carrying the
    // decoder's message.
    auto cursor = collaboration::DecodeMessageCursor(qor::text::TrimSpace(args.cursor));
    if (!cursor) return qor::Fail(domain::ErrConflict, cursor.error().Message());
    // A blank id means no root message. A non-blank id is passed as given, without trimming.
    const std::string_view root =
        qor::text::TrimSpace(args.id).empty() ? std::string_view() : std::string_view(args.id);
    // The service serves 1 to 200 and its default for anything else; clamping keeps an
    // out-of-range limit out of range instead of wrapping it.
    const int limit = static_cast<int>(std::clamp<std::int64_t>(args.limit, -1, 1 << 20));
    // The limit was clamped above: 5000000000 becomes 1048576, and -7 becomes -1. Both stay
    // outside 1 to 200, so the service applies its default rather than a wrapped value.
    return WorkspaceMCPEncoded(
        collab.ListMessages(ctx, principal, ws, conversation, root, *cursor, limit));
  }
  // Get looks the message up by args.id alone; the conversation is not consulted.
  if (op == "get") return WorkspaceMCPEncoded(collab.GetMessage(ctx, principal, ws, args.id));

  // The audit runs after every read has returned and before any other operation is matched. Reads
  // are therefore never audited, while unknown operations are audited under their own name before
  // failing as not found.
  if (auto refusal = WorkspaceMCPAudit(req, "messages", actor, args)) {
    responded = std::move(*refusal);
    return qor::Fail(ErrWorkspaceMCPResponded);
  }
  if (op == "post") {
    return WorkspaceMCPWithKeyedInput<collaboration::CreateMessageInput>(
        args, [&](collaboration::CreateMessageInput& input, const collaboration::Mutation& key) {
          // A post whose input carries no conversation falls back to the conversation resolved
          // from conversationId or channelId. If both are blank, the input goes to the service
          // with an empty conversation.
          if (qor::text::TrimSpace(input.conversation_id).empty()) {
            input.conversation_id = conversation;
          }
          // The message is written under the agent's id, session and chain depth, with the
          // permissions of the person in the principal.
          return WorkspaceMCPEncodedCreated(
              collab.CreateAgentMessage(ctx, principal, ws, actor.agent_id, actor.session_id,
                                        actor.chain_depth, std::move(input), key));
        });
  }
  if (op == "edit") {
    // Edit and delete pass actor.agent_id, so the service can tie the change to messages written
    // under that agent.
    return WorkspaceMCPWithInput<collaboration::UpdateMessageInput>(
        args, [&](collaboration::UpdateMessageInput& input) {
          return WorkspaceMCPEncoded(
              collab.UpdateAgentMessage(ctx, principal, ws, actor.agent_id, args.id, input));
        });
  }
  if (op == "delete") {
    if (qor::Status st = collab.DeleteAgentMessage(ctx, principal, ws, actor.agent_id, args.id);
        !st) {
      return qor::Fail(st.error());
    }
    return WorkspaceMCPAcknowledgement({{"deleted", qor::json::Value::Bool(true)},
                                        {"messageId", qor::json::Value::String(args.id)}});
  }
  if (op == "react" || op == "unreact") {
    // react and unreact share one service call; the flag says whether the emoji is added or
    // removed.
    const bool add = op == "react";
    if (qor::Status st = collab.ToggleReaction(ctx, principal, ws, args.id, args.emoji, add); !st) {
      return qor::Fail(st.error());
    }
    // The acknowledgement echoes the emoji and message, and "reacted" tells the caller which way
    // the toggle went.
    return WorkspaceMCPAcknowledgement({{"emoji", qor::json::Value::String(args.emoji)},
                                        {"messageId", qor::json::Value::String(args.id)},
                                        {"reacted", qor::json::Value::Bool(add)}});
  }
  if (op == "mark_read") {
    // mark_read needs a conversation and marks it read up to the message args.id.
    if (conversation.empty()) return qor::Fail(domain::ErrConflict, "conversation is required");
    if (qor::Status st = collab.MarkRead(ctx, principal, ws, conversation, args.id); !st) {
      return qor::Fail(st.error());
    }
    return WorkspaceMCPAcknowledgement({{"conversationId", qor::json::Value::String(conversation)},
                                        {"messageId", qor::json::Value::String(args.id)},
                                        {"read", qor::json::Value::Bool(true)}});
  }
  if (op == "conversation_create") {
    // Conversation creation is keyed, so the service receives a Mutation along with the moved
    // input, like post.
    return WorkspaceMCPWithKeyedInput<collaboration::CreateDirectMessageInput>(
        args, [&](collaboration::CreateDirectMessageInput& input,
                  const collaboration::Mutation& key) {
          return WorkspaceMCPEncodedCreated(
              collab.CreateDirectMessage(ctx, principal, ws, std::move(input), key));
        });
  }
  // Unknown operations fail as not found, after having been audited above.
  return qor::Fail(domain::ErrNotFound, qor::StrCat("no operation ", op));
}

}  // namespace keelhouse::httpapi
