#pragma once
// What a message create needs from the agents subsystem, declared here by its consumer.
// The agents subsystem implements it; tests use hand-written fakes.

#include <cstdint>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace qor::pg {
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

struct Message;

// Both calls run inside the create's transaction (which holds the workspace event lock),
// after the message, attachment and mention rows, and may write rows and append events in
// it; they never commit. Their errors end the create and are returned unchanged.
// Implementations are thread-safe.
class MessageAgentHooks {
 public:
  virtual ~MessageAgentHooks() = default;

  // In an agent direct-message conversation: a message of the conversation's person
  // queues the agent's reply run and sets message.agent_run_id; a message of anybody else,
  // or of a person the agent's session does not let write, is domain::ErrForbidden. In any
  // other conversation nothing happens.
  virtual qor::Status EnqueueAgentDMReply(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                          Message& message) = 0;

  // In a channel conversation with a non-blank actor: records an agent mention for each
  // agent the body names, summons the queued ones and appends them to
  // message.agent_mentions. parent_depth is the writing run's chain depth.
  virtual qor::Status EnqueueAgentMentionRuns(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                              Message& message, std::string_view channel_id,
                                              std::string_view project_id,
                                              std::string_view actor_user_id,
                                              int64_t parent_depth) = 0;
};

}  // namespace keelhouse::collaboration
