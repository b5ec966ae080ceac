#pragma once
// What an agent runtime receives for one run: the agent-turn message composed from the
// run's input (prompt, direct message, workflow or schedule instructions, earlier
// direct-message context) and the run request body around it, plus the rule for the
// identifiers placed into runtime requests. Pure functions; thread-safe.

#include <string>
#include <string_view>

#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/agent_hooks.hpp"

namespace qor::json {
class Value;
}  // namespace qor::json

namespace keelhouse::collaboration {

// Every failure of the composition below carries this sentinel under its own text. The input
// and session of a run never change, so such a run fails the same way on every attempt:
// callers end it instead of retrying it.
inline constexpr qor::Sentinel ErrAgentRunNotComposable{
    qor::ErrorKind::kInvalidArgument, "agent run cannot be composed for its runtime"};

inline constexpr size_t kMaxRunInputBytes = 1 << 20;
inline constexpr size_t kMaxRuntimeRequestBytes = 512 << 10;
inline constexpr size_t kMaxRuntimeAttachments = 16;
inline constexpr int kRuntimeRunDeadlineSeconds = 960;

// 1 to 256 bytes of ASCII letters, digits, ':', '.', '_' and '-'.
bool SafeRuntimeID(std::string_view id);

// The value of "prompt", else of "message", when it is a string that is not blank, with
// surrounding white space removed; otherwise empty (also for a value that is no object).
std::string PromptFromRunObject(const qor::json::Value& object);

// True when "steps", "nodes", "edges" or "graph" holds anything but null, false, "", [] or
// {}.
bool UnsupportedWorkflowGraph(const qor::json::Value& object);

// The agent-turn message of a run alone, composed as RuntimeChatBody composes it; the same
// errors.
Result<std::string> RuntimeRunMessage(const AgentRun& run);

// The agent-turn chat body: {"client_id": "qor-tidewire", "message", "session_id" (the
// run's, else "qor-run:<run id>"), "qor_run_id", "qor_delivery" ("steer" or "queue")}.
// Errors (ErrAgentRunNotComposable): "agent run input is invalid or too large",
// "workflow execution graphs are not supported by the agent-turn dispatcher",
// "workflow and scheduled runs require executable prompt instructions".
Result<std::string> RuntimeChatBody(const AgentRunDispatch& dispatch);

// The run request body: {"run_id", "session_id", "idempotency_key" (the run id), "input"
// (the chat body's message), "deadline_seconds": 960, "attachments": [{"file_id"}]}.
// Errors (ErrAgentRunNotComposable): those of RuntimeChatBody, "durable execution requires
// an existing QOR session", the JSON reader's error for an input of another shape, "too
// many runtime attachments", "parent file ID required", "runtime request exceeds gateway
// limit".
Result<std::string> RuntimeRunBody(const AgentRunDispatch& dispatch);

}  // namespace keelhouse::collaboration
