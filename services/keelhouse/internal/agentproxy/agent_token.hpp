#pragma once
// The agent token a runtime requires in X-Harrow-Token. Every place that derives one (the
// local agent runtimes, the proxy, the run dispatcher) calls this one function.

#include <cstdint>
#include <string>
#include <string_view>

namespace keelhouse::agentproxy {

// "qor_agent_" + unpadded base64url HMAC-SHA256 under key of a version label, the workspace
// id, the agent id and the token generation (decimal), separated by ":": 53 characters.
std::string AgentToken(std::string_view key, std::string_view workspace_id,
                       std::string_view agent_id, std::int64_t token_generation);

}  // namespace keelhouse::agentproxy
