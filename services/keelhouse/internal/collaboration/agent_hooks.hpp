#pragma once
// What the collaboration operations need from the agents subsystem, declared here by their
// consumer. The agents subsystem implements them; tests use hand-written fakes.

#include <functional>
#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/agent_runs.hpp"

namespace qor::pg {
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

using qor::Ctx;
using qor::Error;
using qor::Result;
using qor::Status;

// The agent direct-message conversation of one agent and one user.
struct AgentDirectMessage {
  std::string conversation_id;
  int status = 0;  // 200 when it existed, 201 when it was made now
};

// Agent direct-message conversations, made inside the caller's transaction.
class AgentDirectMessages {
 public:
  virtual ~AgentDirectMessages() = default;
  // Returns the conversation of (workspace, agent, user), creating the agent's private
  // session with the user as participant, the "direct" conversation and the user's
  // membership, and appending their events, when there is none. Errors: domain not found (the
  // user is not a workspace member, the agent is missing or deleted), domain forbidden (a
  // guest), database errors mapped by Classify. Blocks on tx; never commits it.
  virtual Result<AgentDirectMessage> EnsureAgentDM(const Ctx& ctx, qor::pg::Tx& tx,
                                                   std::string_view workspace_id,
                                                   std::string_view agent_id,
                                                   std::string_view user_id) = 0;
};

// One queue entry as handed to the dispatcher.
struct AgentRunDispatch {
  AgentRun run;
  std::string actor_user_id;  // the user on whose behalf the runtime works
  std::string workflow_id;    // "workflowId" of the run's input, empty when absent
};

// A request to stop one run.
struct AgentRunStop {
  std::string workspace_id;
  std::string agent_id;
  std::string run_id;
  std::string actor_user_id;  // the user who stops
  std::string session_id;     // the run's session, may be empty
};

// The dispatcher wraps this when a run's actor has lost the right to run; the queue
// recognises it anywhere in the error chain.
inline constexpr qor::Sentinel ErrAgentRunAuthorizationRevoked{
    qor::ErrorKind::kForbidden, "agent run authorization revoked"};

// Starts, checks and stops agent runs at their runtimes. Implementations are thread-safe;
// every call blocks on the network.
class AgentRunDispatcher {
 public:
  virtual ~AgentRunDispatcher() = default;
  virtual Status DispatchRun(const Ctx& ctx, const AgentRunDispatch& dispatch) = 0;
  // Whether the agent's runtime can take a run now.
  virtual Result<bool> RuntimeReady(const Ctx& ctx, std::string_view workspace_id,
                                    std::string_view agent_id) = 0;
  // Fails with "runtime stop is still pending" while the runtime has not finished the run.
  virtual Status StopRun(const Ctx& ctx, const AgentRunStop& stop) = 0;
};

// Wakes the agent run queue after a run was queued or stopped; never blocks.
using AgentRunWakeup = std::function<void()>;

}  // namespace keelhouse::collaboration
