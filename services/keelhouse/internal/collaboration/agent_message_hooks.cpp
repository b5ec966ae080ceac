/*
 * Adapters that satisfy the collaboration model's hook interfaces by forwarding each call to the
 * free function of the same name. The namespace qualification is required, because an unqualified
 * call inside the member would resolve to the member itself. The objects hold no state of their
 * own.
 */
#include "services/keelhouse/internal/collaboration/agent_message_hooks.hpp"

#include "services/keelhouse/internal/collaboration/agent_dms.hpp"
#include "services/keelhouse/internal/collaboration/agent_mentions.hpp"

namespace keelhouse::collaboration {

Status AgentMessageHooks::EnqueueAgentDMReply(const Ctx& ctx, qor::pg::Tx& tx, Message& message) {
  return collaboration::EnqueueAgentDMReply(ctx, tx, message);
}

Status AgentMessageHooks::EnqueueAgentMentionRuns(const Ctx& ctx, qor::pg::Tx& tx,
                                                  Message& message, std::string_view channel_id,
                                                  std::string_view project_id,
                                                  std::string_view actor_user_id,
                                                  int64_t parent_depth) {
  return collaboration::EnqueueAgentMentionRuns(ctx, tx, message, channel_id, project_id,
                                                actor_user_id, parent_depth);
}

// Only the conversation id and status of the ensured direct message reach the caller. A failure
// passes through unchanged.
Result<AgentDirectMessage> AgentDMs::EnsureAgentDM(const Ctx& ctx, qor::pg::Tx& tx,
                                                   std::string_view workspace_id,
                                                   std::string_view agent_id,
                                                   std::string_view user_id) {
  auto dm = collaboration::EnsureAgentDM(ctx, tx, workspace_id, agent_id, user_id);
  if (!dm) return qor::Fail(dm.error());
  return AgentDirectMessage{dm->conversation.id, dm->status};
}

}  // namespace keelhouse::collaboration
