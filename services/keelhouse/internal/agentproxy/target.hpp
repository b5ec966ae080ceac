#pragma once
// Where one agent's runtime listens and as whom to reach it, and the resolver that finds it.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace keelhouse::agentproxy {

struct Target {
  std::string url;    // base URL of the runtime's HTTP API; empty when unknown
  std::string token;  // the agent's runtime token, sent as X-Harrow-Token
  std::string agent_id;
  int64_t token_generation = 0;  // above zero for a usable target
  std::string service_account;
  std::string service_account_uid;
};

// Finds an agent's runtime. domain::ErrAgentNotReady whenever the runtime is not running as
// stored or not ready yet. Implementations are thread-safe and may block briefly.
class TargetResolver {
 public:
  virtual ~TargetResolver() = default;
  virtual qor::Result<Target> Resolve(const qor::Ctx& ctx, std::string_view workspace_id,
                                      std::string_view agent_id) = 0;
};

}  // namespace keelhouse::agentproxy
