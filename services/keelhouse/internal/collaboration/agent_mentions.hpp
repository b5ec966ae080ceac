#pragma once
// Mentions that summon agents: the mention syntax and its resolution to agents, the prompt a
// summoned agent receives, the hook a message create calls, the summon itself and the answer
// a summoned run posts back into the summoning message's thread. Mentions summon only in
// conversations of a channel. The parsing functions are pure; the others run inside the
// caller's transaction (which holds the workspace's event lock), never commit, and block on
// the database; their errors are domain errors through Classify.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/agent_dms.hpp"
#include "services/keelhouse/internal/collaboration/agent_runs.hpp"
#include "services/keelhouse/internal/collaboration/messages.hpp"

namespace qor::pg {
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

inline constexpr int64_t kMaxChainDepth = 4;
inline constexpr int kPersonMentionFanout = 10;
inline constexpr int kAgentMentionFanout = 3;

// One undeleted agent of the workspace.
struct MentionableAgent {
  std::string id;
  std::string name;
};

// Forbidden and not found: what a summon or a reach check refuses with.
bool IsMentionScopeRefusal(const Error& e);

// The ids of "agent" references among the first 256 references, percent-decoded and
// trimmed (ids that fail to decode or are blank dropped), in order, without repeats.
std::vector<std::string> ReferencedAgentIDs(std::string_view body);

// The agents the body names, in the order of the list: referenced by id, or named as
// "@<name>" (any letter case) between a word boundary of the mention syntax on either side,
// once references are blanked out.
std::vector<MentionableAgent> ResolveMentionedAgents(std::string_view body,
                                                     const std::vector<MentionableAgent>& agents);

// The prompt of a summoned run: the trimmed text with each reference shown as "@label"
// ("#label" for channels), and, when the body references resources of known kinds, a list
// of them with their exact ids.
std::string MentionPrompt(std::string_view body);

// The text between the first "[" and the first "](" of a reference; empty when either is
// missing or they are out of order.
std::string MentionReferenceLabel(std::string_view token);

// The hook of a message create (and of an answer): for every agent the body names, records
// what became of it ("queued", "self", "depth_exceeded", "fanout_exceeded", "out_of_scope")
// in message_agent_mentions and message.agent_mentions, summoning the queued ones. Nothing
// without a channel or without a person accountable (blank actor). Scope refusals become
// "out_of_scope"; any other error ends the hook.
Status EnqueueAgentMentionRuns(const Ctx& ctx, qor::pg::Tx& tx, Message& message,
                               std::string_view channel_id, std::string_view project_id,
                               std::string_view actor_user_id, int64_t parent_depth);

// Queues a 'mention' run of the agent in the mention session of the message's thread (made
// or reused), with its queue row and "agent.run.created"; returns the run id. Forbidden or
// not found when the agent cannot reach the project or the actor cannot write to the
// session.
Result<std::string> SummonAgent(const Ctx& ctx, qor::pg::Tx& tx, const Message& message,
                                const MentionableAgent& agent, std::string_view channel_id,
                                std::string_view project_id, std::string_view thread_root,
                                std::string_view actor_user_id, int64_t depth);

// After a successful mention run was finished: its trimmed answer (AgentAnswer) in the
// summoning message's thread, naming agents in turn one level deeper. A deleted or missing
// summoning message drops the answer; other runs publish nothing.
Status PublishAgentMentionResult(const Ctx& ctx, qor::pg::Tx& tx, const AgentRun& run,
                                 const AgentRunResult& result);

}  // namespace keelhouse::collaboration
