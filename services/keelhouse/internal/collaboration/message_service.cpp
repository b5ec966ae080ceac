// The message, reaction and read-state operations of the Service facade.

#include <functional>
#include <string>
#include <utility>

#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/message_hooks.hpp"
#include "services/keelhouse/internal/collaboration/messages.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/reactions.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {

namespace {

// Limits checked by CreateChecked and the edit and reaction paths; the body limit applies to the
// body after trimming, and the counts cap the attachment list and the normalized mention list.
constexpr int kMaxBody = 100000;
constexpr size_t kMaxAttachments = 32;
constexpr size_t kMaxMentions = 100;
constexpr int kMaxFileID = 128;
constexpr int kMaxEmoji = 32;

// Built once, by the static in ConversationScope, so the column list is concatenated on the first
// call only.
std::string SelectConversationSql() {
  std::string sql = "SELECT ";
  sql += kConversationColumns;
  sql += " FROM conversations c WHERE c.workspace_id = $1::uuid AND c.id = $2";
  return sql;
}

// True when any agent mention the hooks recorded is still "queued", which is the only mention
// status that makes the create wake the agent runner.
bool MentionsQueued(const Message& m) {
  for (const AgentMention& a : m.agent_mentions) {
    if (a.status == "queued") return true;
  }
  return false;
}

// The create shared by people and agents: validate, resolve, decide, write, wake. The
// agent fields of input are taken as the caller left them.
Result<Created<Message>> CreateChecked(Service& service, MessageAgentHooks* hooks,
                                       const std::function<void()>& wakeup, const Ctx& ctx,
                                       const domain::Principal& principal,
                                       std::string_view workspace_id, CreateMessageInput input,
                                       const Mutation& mutation) {
  // Trims first so that the length check and the stored body see the same text, and normalizes
  // mentions before they are counted against kMaxMentions.
  input.body = std::string(qor::text::TrimSpace(input.body));
  input.mention_user_ids = NormalizedIdentifiers(input.mention_user_ids);
  if (!ValidText(input.body, kMaxBody) || input.attachments.size() > kMaxAttachments ||
      input.mention_user_ids.size() > kMaxMentions) {
    return qor::Fail(domain::ErrConflict);
  }
  for (const MessageAttachmentInput& a : input.attachments) {
    if (!ValidText(a.file_id, kMaxFileID)) return qor::Fail(domain::ErrConflict);
  }
  // The conversation is resolved before the permission check because the check needs its project
  // and channel scope.
  auto scoped = service.ConversationScope(ctx, workspace_id, input.conversation_id);
  if (!scoped) return qor::Fail(scoped.error());
  if (auto s = service.authorizer().Authorize(ctx, principal, kActionMessageWrite, scoped->scope);
      !s) {
    return qor::Fail(s.error());
  }
  // Derived from the conversation rather than trusted from the caller; it renames the idempotency
  // operation in CreateMessage and forces the wakeup below.
  input.agent_dm = !scoped->conversation.agent_id.empty();
  auto created = collaboration::CreateMessage(
      service.repository(), ctx, workspace_id, scoped->conversation.project_id,
      scoped->conversation.channel_id, principal.user_id, input, mutation, hooks);
  if (!created) return qor::Fail(created.error());
  // Wakes only when a wakeup is configured and there is work: every agent DM create, or a channel
  // create whose hooks queued at least one mention.
  if (wakeup && (input.agent_dm || MentionsQueued(created->value))) wakeup();
  return created;
}

}  // namespace

// Keeps the raw pointer without owning it; while it is null, CreateMessage skips both hook calls.
void Service::ConfigureMessageAgentHooks(MessageAgentHooks* hooks) { message_agent_hooks_ = hooks; }

// Reads the conversation outside any transaction and does no authorization itself; a missing
// conversation fails through Classify, and the scope carries the workspace id exactly as passed
// in.
Result<ScopedConversation> Service::ConversationScope(const Ctx& ctx, std::string_view workspace_id,
                                                      std::string_view conversation_id) {
  static const std::string kSql = SelectConversationSql();
  auto row = repository_->pool().QueryRow(ctx, kSql, {workspace_id, conversation_id});
  if (!row) return qor::Fail(Classify(row.error()), "read conversation");
  auto conversation = ScanConversation(*row);
  if (!conversation) return qor::Fail(conversation.error());
  ScopedConversation out;
  out.scope.workspace_id = std::string(workspace_id);
  out.scope.project_id = conversation->project_id;
  out.scope.channel_id = conversation->channel_id;
  out.scope.conversation_id = conversation->id;
  out.conversation = std::move(*conversation);
  return out;
}

// Authorizes a read on the conversation, then hands paging and limit clamping to
// collaboration::ListMessages.
Result<MessagePage> Service::ListMessages(const Ctx& ctx, const domain::Principal& principal,
                                          std::string_view workspace_id,
                                          std::string_view conversation_id,
                                          std::string_view thread_root_id,
                                          const MessageCursor& cursor, int limit) {
  auto scoped = ConversationScope(ctx, workspace_id, conversation_id);
  if (!scoped) return qor::Fail(scoped.error());
  if (auto s = authorizer_->Authorize(ctx, principal, kActionMessageRead, scoped->scope); !s) {
    return qor::Fail(s.error());
  }
  return collaboration::ListMessages(*repository_, ctx, workspace_id, conversation_id,
                                     thread_root_id, cursor, limit);
}

// The message, with its relations, is loaded before the decision, since the conversation whose
// scope is checked comes from the message row itself.
Result<Message> Service::GetMessage(const Ctx& ctx, const domain::Principal& principal,
                                    std::string_view workspace_id, std::string_view message_id) {
  auto message = LoadMessage(*repository_, ctx, workspace_id, message_id);
  if (!message) return qor::Fail(message.error());
  auto scoped = ConversationScope(ctx, workspace_id, message->conversation_id);
  if (!scoped) return qor::Fail(scoped.error());
  if (auto s = authorizer_->Authorize(ctx, principal, kActionMessageRead, scoped->scope); !s) {
    return qor::Fail(s.error());
  }
  return message;
}

Result<Created<Message>> Service::CreateMessage(const Ctx& ctx, const domain::Principal& principal,
                                                std::string_view workspace_id,
                                                CreateMessageInput input,
                                                const Mutation& mutation) {
  // Only CreateAgentMessage may name an agent author.
  input.author_agent_id.clear();
  // Clearing these and zeroing the depth means a person's message always starts a fresh agent
  // chain at depth 0.
  input.source_session_id.clear();
  input.chain_depth = 0;
  return CreateChecked(*this, message_agent_hooks_, agent_run_wakeup_, ctx, principal, workspace_id,
                       std::move(input), mutation);
}

// Agent writes are refused in agent DM conversations, so the DM reply path cannot be driven by
// another agent. The conversation is read here and read again inside CreateChecked.
Result<Created<Message>> Service::CreateAgentMessage(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view agent_id, std::string_view session_id, int64_t chain_depth,
    CreateMessageInput input, const Mutation& mutation) {
  if (qor::text::TrimSpace(agent_id).empty()) {
    return qor::Fail(domain::ErrForbidden, "agent message without agent");
  }
  auto scoped = ConversationScope(ctx, workspace_id, input.conversation_id);
  if (!scoped) return qor::Fail(scoped.error());
  if (!scoped->conversation.agent_id.empty()) {
    return qor::Fail(domain::ErrForbidden, "agent message in an agent conversation");
  }
  input.author_agent_id = std::string(agent_id);
  input.source_session_id = std::string(session_id);
  input.chain_depth = chain_depth;
  return CreateChecked(*this, message_agent_hooks_, agent_run_wakeup_, ctx, principal, workspace_id,
                       std::move(input), mutation);
}

namespace {

// The decision of an edit or delete by a person: authors write, others manage.
Status AuthorizeMessageChange(Service& service, const Ctx& ctx, const domain::Principal& principal,
                              std::string_view workspace_id, const Message& message) {
  auto scoped = service.ConversationScope(ctx, workspace_id, message.conversation_id);
  if (!scoped) return qor::Fail(scoped.error());
  // An empty author_user_id never counts as authorship, so a message written by an agent always
  // needs project manage from a person.
  const bool author =
      !message.author_user_id.empty() && message.author_user_id == principal.user_id;
  return service.authorizer().Authorize(
      ctx, principal, author ? kActionMessageWrite : kActionProjectManage, scoped->scope);
}

// The decision when the calling agent wrote the message.
Status AuthorizeAgentChange(Service& service, const Ctx& ctx, const domain::Principal& principal,
                            std::string_view workspace_id, const Message& message) {
  // Only write permission is asked for; the caller has already matched the agent to the message
  // author with WrittenBy.
  auto scoped = service.ConversationScope(ctx, workspace_id, message.conversation_id);
  if (!scoped) return qor::Fail(scoped.error());
  return service.authorizer().Authorize(ctx, principal, kActionMessageWrite, scoped->scope);
}

// An empty edit body is allowed because kUpdateMessage keeps the stored body when $4 is empty, so
// the edit only changes the pin.
bool ValidEditBody(const UpdateMessageInput& input) {
  return input.body.empty() || ValidText(input.body, kMaxBody);
}

// An empty agent_id matches nothing, not even a message with no agent author, so a blank id always
// falls back to the person rules.
bool WrittenBy(const Message& message, std::string_view agent_id) {
  return !agent_id.empty() && agent_id == message.author_agent_id;
}

}  // namespace

// The order is load, authorize, then validate, so an invalid body from a caller without permission
// fails as the authorization error.
Result<Message> Service::UpdateMessage(const Ctx& ctx, const domain::Principal& principal,
                                       std::string_view workspace_id, std::string_view message_id,
                                       const UpdateMessageInput& input) {
  auto message = LoadMessage(*repository_, ctx, workspace_id, message_id);
  if (!message) return qor::Fail(message.error());
  if (auto s = AuthorizeMessageChange(*this, ctx, principal, workspace_id, *message); !s) {
    return qor::Fail(s.error());
  }
  // Rejects a non-empty body that ValidText refuses against kMaxBody; an empty body passes and
  // keeps the stored text.
  if (!ValidEditBody(input)) return qor::Fail(domain::ErrConflict);
  return collaboration::UpdateMessage(*repository_, ctx, workspace_id, message_id,
                                      principal.user_id, input);
}

Status Service::DeleteMessage(const Ctx& ctx, const domain::Principal& principal,
                              std::string_view workspace_id, std::string_view message_id) {
  auto message = LoadMessage(*repository_, ctx, workspace_id, message_id);
  if (!message) return qor::Fail(message.error());
  if (auto s = AuthorizeMessageChange(*this, ctx, principal, workspace_id, *message); !s) {
    return s;
  }
  return collaboration::DeleteMessage(*repository_, ctx, workspace_id, message_id,
                                      principal.user_id);
}

// A message not written by this agent is judged by the person rules with the same principal; only
// the agent's own messages skip the author or manage decision.
Result<Message> Service::UpdateAgentMessage(const Ctx& ctx, const domain::Principal& principal,
                                            std::string_view workspace_id,
                                            std::string_view agent_id, std::string_view message_id,
                                            const UpdateMessageInput& input) {
  auto message = LoadMessage(*repository_, ctx, workspace_id, message_id);
  if (!message) return qor::Fail(message.error());
  if (!WrittenBy(*message, agent_id)) {
    return UpdateMessage(ctx, principal, workspace_id, message_id, input);
  }
  if (auto s = AuthorizeAgentChange(*this, ctx, principal, workspace_id, *message); !s) {
    return qor::Fail(s.error());
  }
  if (!ValidEditBody(input)) return qor::Fail(domain::ErrConflict);
  return collaboration::UpdateMessage(*repository_, ctx, workspace_id, message_id,
                                      principal.user_id, input);
}

// Same split as UpdateAgentMessage: an agent deletes its own messages with write permission,
// anything else goes through DeleteMessage.
Status Service::DeleteAgentMessage(const Ctx& ctx, const domain::Principal& principal,
                                   std::string_view workspace_id, std::string_view agent_id,
                                   std::string_view message_id) {
  auto message = LoadMessage(*repository_, ctx, workspace_id, message_id);
  if (!message) return qor::Fail(message.error());
  if (!WrittenBy(*message, agent_id)) {
    return DeleteMessage(ctx, principal, workspace_id, message_id);
  }
  if (auto s = AuthorizeAgentChange(*this, ctx, principal, workspace_id, *message); !s) {
    return s;
  }
  return collaboration::DeleteMessage(*repository_, ctx, workspace_id, message_id,
                                      principal.user_id);
}

// The emoji is checked after the conversation lookup, so an unknown message fails before a bad
// emoji does; add chooses between adding and removing the caller's reaction.
Status Service::ToggleReaction(const Ctx& ctx, const domain::Principal& principal,
                               std::string_view workspace_id, std::string_view message_id,
                               std::string_view emoji, bool add) {
  auto message = LoadMessage(*repository_, ctx, workspace_id, message_id);
  if (!message) return qor::Fail(message.error());
  auto scoped = ConversationScope(ctx, workspace_id, message->conversation_id);
  if (!scoped) return qor::Fail(scoped.error());
  if (!ValidText(emoji, kMaxEmoji)) return qor::Fail(domain::ErrConflict);
  if (auto s = authorizer_->Authorize(ctx, principal, kActionMessageWrite, scoped->scope); !s) {
    return s;
  }
  return collaboration::ToggleReaction(*repository_, ctx, workspace_id, message_id,
                                       principal.user_id, emoji, add);
}

// Only read permission is needed to move the caller's read marker; message_id is passed on as
// given.
Status Service::MarkRead(const Ctx& ctx, const domain::Principal& principal,
                         std::string_view workspace_id, std::string_view conversation_id,
                         std::string_view message_id) {
  auto scoped = ConversationScope(ctx, workspace_id, conversation_id);
  if (!scoped) return qor::Fail(scoped.error());
  if (auto s = authorizer_->Authorize(ctx, principal, kActionMessageRead, scoped->scope); !s) {
    return s;
  }
  return collaboration::MarkRead(*repository_, ctx, workspace_id, conversation_id, message_id,
                                 principal.user_id);
}

}  // namespace keelhouse::collaboration
