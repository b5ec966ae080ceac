#pragma once
// The agents subsystem's side of the collaboration model's hooks: the reply and mention
// runs of a message create, and the agent direct conversations a direct-message request
// opens. Stateless and thread-safe; set on the Service once at start-up.

#include <cstdint>
#include <string_view>

#include "services/keelhouse/internal/collaboration/agent_hooks.hpp"
#include "services/keelhouse/internal/collaboration/message_hooks.hpp"

namespace keelhouse::collaboration {

class AgentMessageHooks final : public MessageAgentHooks {
 public:
  // EnqueueAgentDMReply of agent_dms.hpp.
  Status EnqueueAgentDMReply(const Ctx& ctx, qor::pg::Tx& tx, Message& message) override;
  // EnqueueAgentMentionRuns of agent_mentions.hpp.
  Status EnqueueAgentMentionRuns(const Ctx& ctx, qor::pg::Tx& tx, Message& message,
                                 std::string_view channel_id, std::string_view project_id,
                                 std::string_view actor_user_id, int64_t parent_depth) override;
};

class AgentDMs final : public AgentDirectMessages {
 public:
  // EnsureAgentDM of agent_dms.hpp.
  Result<AgentDirectMessage> EnsureAgentDM(const Ctx& ctx, qor::pg::Tx& tx,
                                           std::string_view workspace_id,
                                           std::string_view agent_id,
                                           std::string_view user_id) override;
};

}  // namespace keelhouse::collaboration
