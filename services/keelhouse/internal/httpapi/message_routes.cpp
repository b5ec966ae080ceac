// The message routes: channel and conversation pages and posts, the caller's direct and
// group conversations, single messages, thread replies, reactions and the read marker. The
// routes that first resolve a conversation or a message make that read before anything of
// the request is looked at, so its refusal comes first.
#include "libs/json/decode.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/httpapi/internal/content_replies.hpp"
#include "services/keelhouse/internal/httpapi/message_query.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

using content::PrincipalOf;

// The conversation is resolved before the query is parsed, so a refused channel answers with the
// service's error even when "limit" or "after" is malformed.
qor::net::Response Server::CollaborationChannelMessages(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  const std::string_view workspace_id = req.PathValue("workspaceID");
  auto conversation =
      collaboration_->ChannelConversation(req.ctx, principal, workspace_id, req.PathValue("channelID"));
  if (!conversation) return CollaborationFail(req, conversation.error());
  auto query = MessageQuery(req);
  if (!query) return std::move(query.error());
  // An empty thread root asks ListMessages for the conversation's own page, which the tests show
  // holds only top-level messages.
  return content::ReplyRecord(*this, req,
                              collaboration_->ListMessages(req.ctx, principal, workspace_id,
                                                           conversation->id, "", query->cursor,
                                                           query->limit));
}

qor::net::Response Server::CollaborationCreateChannelMessage(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  const std::string_view workspace_id = req.PathValue("workspaceID");
  auto conversation =
      collaboration_->ChannelConversation(req.ctx, principal, workspace_id, req.PathValue("channelID"));
  if (!conversation) return CollaborationFail(req, conversation.error());
  // The path's conversation is set after the body is decoded inside PostMessage, so a conversation
  // id in the body never wins.
  return PostMessage(req, principal, [&](collaboration::CreateMessageInput& input) {
    input.conversation_id = conversation->id;
  });
}

// Lists the caller's direct and group conversations in the workspace; no query parameter is read.
qor::net::Response Server::CollaborationDirectMessages(qor::net::Request& req) {
  return content::ReplyItems(*this, req,
                             collaboration_->ListDirectMessages(req.ctx, PrincipalOf(req),
                                                                req.PathValue("workspaceID")));
}

// The body is decoded before CollaborationMutation is read, so a malformed body is answered first;
// the mutation then goes to the service together with the input.
qor::net::Response Server::CollaborationCreateDirectMessage(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::CreateDirectMessageInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  return content::ReplyCreated(
      *this, req,
      collaboration_->CreateDirectMessage(req.ctx, principal, req.PathValue("workspaceID"),
                                          std::move(input), *mutation));
}

// Unlike the channel page, nothing is resolved first: the query is parsed before the service sees
// the conversation, so a bad query is answered 400 even for an outsider or a missing conversation.
qor::net::Response Server::CollaborationDirectMessagesList(qor::net::Request& req) {
  auto query = MessageQuery(req);
  if (!query) return std::move(query.error());
  return content::ReplyRecord(
      *this, req,
      collaboration_->ListMessages(req.ctx, PrincipalOf(req), req.PathValue("workspaceID"),
                                   req.PathValue("conversationID"), "", query->cursor,
                                   query->limit));
}

// The path value is copied into a string that the lambda captures by reference; PostMessage calls
// the lambda before it returns, so the reference stays valid.
qor::net::Response Server::CollaborationCreateDirectMessageMessage(qor::net::Request& req) {
  const std::string conversation_id(req.PathValue("conversationID"));
  return PostMessage(req, PrincipalOf(req), [&](collaboration::CreateMessageInput& input) {
    input.conversation_id = conversation_id;
  });
}

// Returns one message; the tests expect its JSON to equal that message's item in a conversation
// page.
qor::net::Response Server::CollaborationMessage(qor::net::Request& req) {
  return content::ReplyRecord(*this, req,
                              collaboration_->GetMessage(req.ctx, PrincipalOf(req),
                                                         req.PathValue("workspaceID"),
                                                         req.PathValue("messageID")));
}

// No message is resolved first, so a body decode failure, such as an unknown field, is answered
// before the service checks the message, its version or the caller.
qor::net::Response Server::CollaborationUpdateMessage(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  collaboration::UpdateMessageInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  return content::ReplyRecord(
      *this, req,
      collaboration_->UpdateMessage(req.ctx, principal, req.PathValue("workspaceID"),
                                    req.PathValue("messageID"), input));
}

// ReplyDone answers a success with no body; the tests see 204, then 404 when the same message is
// deleted again.
qor::net::Response Server::CollaborationDeleteMessage(qor::net::Request& req) {
  return content::ReplyDone(*this, req,
                            collaboration_->DeleteMessage(req.ctx, PrincipalOf(req),
                                                          req.PathValue("workspaceID"),
                                                          req.PathValue("messageID")));
}

// Resolving the message first lets a missing message or an outsider be refused before the query is
// parsed.
qor::net::Response Server::CollaborationReplies(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  const std::string_view workspace_id = req.PathValue("workspaceID");
  auto message = collaboration_->GetMessage(req.ctx, principal, workspace_id,
                                            req.PathValue("messageID"));
  if (!message) return CollaborationFail(req, message.error());
  auto query = MessageQuery(req);
  if (!query) return std::move(query.error());
  // The page of a reply is the page of its whole thread.
  const std::string& root = message->thread_root_message_id.empty()
                                ? message->id
                                : message->thread_root_message_id;
  // Example: for the second reply in a thread whose root is R, root is R, so asking from R or from
  // any of its replies lists the same page.
  return content::ReplyRecord(
      *this, req,
      collaboration_->ListMessages(req.ctx, principal, workspace_id, message->conversation_id,
                                   root, query->cursor, query->limit));
}

// The target message is resolved before the body is decoded, so a missing message or an outsider
// is refused before a malformed body.
qor::net::Response Server::CollaborationCreateReply(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  auto message = collaboration_->GetMessage(req.ctx, principal, req.PathValue("workspaceID"),
                                            req.PathValue("messageID"));
  if (!message) return CollaborationFail(req, message.error());
  return PostMessage(req, principal, [&](collaboration::CreateMessageInput& input) {
    // A reply to a reply joins the same thread, answering that reply.
    input.conversation_id = message->conversation_id;
    // The parent is always the message in the path, while the thread root is that message's root,
    // or the message itself when it is top-level; both overwrite any values from the body.
    input.parent_message_id = message->id;
    input.thread_root_message_id = message->thread_root_message_id.empty()
                                       ? message->id
                                       : message->thread_root_message_id;
  });
}

// Shared by every message post: decode the body, let from_path overwrite the path-bound fields,
// read the mutation, then create. Calling from_path after decoding is what makes the path take
// precedence over the body.
qor::net::Response Server::PostMessage(
    qor::net::Request& req, const domain::Principal& principal,
    const std::function<void(collaboration::CreateMessageInput&)>& from_path) {
  collaboration::CreateMessageInput input;
  if (auto refusal = content::DecodeInput(req, input)) return std::move(*refusal);
  from_path(input);
  auto mutation = CollaborationMutation(req);
  if (!mutation) return CollaborationFail(req, mutation.error());
  return content::ReplyCreated(*this, req,
                               collaboration_->CreateMessage(req.ctx, principal,
                                                             req.PathValue("workspaceID"),
                                                             std::move(input), *mutation));
}

qor::net::Response Server::CollaborationPutReaction(qor::net::Request& req) {
  return CollaborationReaction(req, true);
}

qor::net::Response Server::CollaborationDeleteReaction(qor::net::Request& req) {
  return CollaborationReaction(req, false);
}

// PUT and DELETE share this body, an object with one "emoji" field, and add selects adding or
// removing. An empty emoji is passed through to the service, which the tests see answered 409.
qor::net::Response Server::CollaborationReaction(qor::net::Request& req, bool add) {
  const domain::Principal principal = PrincipalOf(req);
  std::string emoji;
  if (auto refusal =
          DecodeJson(req, [&](qor::json::ObjectReader& o) { o.Field("emoji", emoji); })) {
    return std::move(*refusal);
  }
  return content::ReplyDone(
      *this, req,
      collaboration_->ToggleReaction(req.ctx, principal, req.PathValue("workspaceID"),
                                     req.PathValue("messageID"), emoji, add));
}

// The request body is never read. The message is resolved first so the marker is set in its own
// conversation; the tests show the service keeps the marker from moving backward.
qor::net::Response Server::CollaborationReadState(qor::net::Request& req) {
  const domain::Principal principal = PrincipalOf(req);
  const std::string_view workspace_id = req.PathValue("workspaceID");
  auto message = collaboration_->GetMessage(req.ctx, principal, workspace_id,
                                            req.PathValue("messageID"));
  if (!message) return CollaborationFail(req, message.error());
  return content::ReplyDone(*this, req,
                            collaboration_->MarkRead(req.ctx, principal, workspace_id,
                                                     message->conversation_id, message->id));
}

}  // namespace keelhouse::httpapi
