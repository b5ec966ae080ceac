#pragma once
// The transfer of each agent's legacy workflows and schedules into its runtime, once: the
// snapshot is claimed (which freezes the legacy automations), imported, drained of legacy
// runs, authorized and activated, each step recorded in the agent's checkpoint row so that a
// failed step is simply repeated from there on a later pass.

#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace keelhouse::agentproxy {
class Proxy;
}  // namespace keelhouse::agentproxy

namespace keelhouse::collaboration {

// What last_error holds after a failed step; cleared by the next successful transition.
inline constexpr std::string_view kAutomationTransferPaused =
    "Transfer paused; retry will resume from its durable checkpoint";

// A runtime's answer to one call: any status and its body.
struct AutomationRuntimeAnswer {
  int status = 0;
  std::string body;
};

// The one operation through which the transfer reaches an agent's runtime. A status outside
// 2xx is no error. Implementations are thread-safe; calls block on the network.
class AutomationMigrationRuntime {
 public:
  virtual ~AutomationMigrationRuntime() = default;
  virtual qor::Result<AutomationRuntimeAnswer> Call(const qor::Ctx& ctx,
                                                    std::string_view workspace_id,
                                                    std::string_view agent_id,
                                                    std::string_view method,
                                                    std::string_view path,
                                                    std::string_view body) = 0;
};

// The agent proxy's Call as the transfer's runtime. The proxy is not owned and must outlive
// this object.
class ProxyAutomationRuntime final : public AutomationMigrationRuntime {
 public:
  explicit ProxyAutomationRuntime(const agentproxy::Proxy& proxy) : proxy_(proxy) {}
  qor::Result<AutomationRuntimeAnswer> Call(const qor::Ctx& ctx, std::string_view workspace_id,
                                            std::string_view agent_id, std::string_view method,
                                            std::string_view path,
                                            std::string_view body) override;

 private:
  const agentproxy::Proxy& proxy_;
};

}  // namespace keelhouse::collaboration
