#pragma once
// The run dispatcher that hands agent runs to the agent's runtime over the runtime's HTTP run
// API, one short step per claim of a run's queue row: the frozen request is posted once, the
// runtime's record and new events are read back, the events projected exactly once, the run
// marked running and finally ended with the mapped result. The runtime never calls back.

#include <memory>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/log/log.hpp"
#include "libs/net/client.hpp"
#include "services/keelhouse/internal/agentproxy/actor_context.hpp"
#include "services/keelhouse/internal/agentproxy/target.hpp"
#include "services/keelhouse/internal/collaboration/agent_hooks.hpp"
#include "services/keelhouse/internal/collaboration/runtime_records.hpp"

namespace keelhouse::collaboration {

// A stop the runtime has not finished yet: the stop stands and the queue carries it on.
inline constexpr qor::Sentinel ErrRuntimeStopPending{qor::ErrorKind::kConflict,
                                                     "runtime stop is still pending"};

inline constexpr std::size_t kMaxRuntimeAnswerBytes = 2 << 20;
inline constexpr qor::Nanos kRuntimeRequestTimeout = std::chrono::seconds(10);

// Run status changes (PostgresAgentRunRuntime). Thread-safe; every call blocks.
class AgentRunRuntimeRepository {
 public:
  virtual ~AgentRunRuntimeRepository() = default;
  virtual Status CompleteAgentRun(const Ctx& ctx, std::string_view workspace_id,
                                  std::string_view agent_id, std::string_view run_id,
                                  std::string_view actor_user_id,
                                  const AgentRunRuntimeScope& scope,
                                  const AgentRunResult& result) = 0;
  virtual Status MarkAgentRunStarted(const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, std::string_view run_id,
                                     std::string_view actor_user_id,
                                     const AgentRunRuntimeScope& scope) = 0;
  virtual Result<AgentRunRuntimeScope> ResolveAgentRunRuntimeScope(
      const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
      std::string_view session_id, std::string_view actor_user_id) = 0;
};

// The durable delivery state on the queue row (PostgresAgentRunRuntime).
class RuntimeDeliveryRepository {
 public:
  virtual ~RuntimeDeliveryRepository() = default;
  virtual Status ProjectRuntimeDelivery(const Ctx& ctx, const AgentRunDispatch& dispatch,
                                        const AgentRunRuntimeScope& scope,
                                        const RuntimeRunRecord& record,
                                        const RuntimeEventsPage& page) = 0;
  virtual Result<RuntimeDeliveryState> RuntimeDelivery(const Ctx& ctx,
                                                       const AgentRunDispatch& dispatch,
                                                       std::string_view body) = 0;
};

// Adds earlier direct-message context to a run before its request is composed.
class AgentDMRunPreparer {
 public:
  virtual ~AgentDMRunPreparer() = default;
  virtual Result<AgentRunDispatch> PrepareAgentDMRun(const Ctx& ctx,
                                                     const AgentRunDispatch& dispatch) = 0;
};

// One HTTP exchange with a runtime.
class AgentRunHTTPDoer {
 public:
  virtual ~AgentRunHTTPDoer() = default;
  virtual Result<qor::net::ClientResponse> Do(const Ctx& ctx,
                                              const qor::net::ClientRequest& request) = 0;
};

// Built once at start-up and shared by the queue workers and the API. Holds no mutable state;
// every call blocks on the runtime (each request at most ten seconds) and the database.
class RuntimeAgentRunDispatcher final : public AgentRunDispatcher {
 public:
  ~RuntimeAgentRunDispatcher() override;

  // Resolves the agent's target and checks it: false only ever comes with the error (the
  // resolver's, domain::ErrAgentNotReady for a runtime that is not up, or the target rule's).
  Result<bool> RuntimeReady(const Ctx& ctx, std::string_view workspace_id,
                            std::string_view agent_id) override;
  // One step of one run; every failure is returned for the queue to record. A run that can
  // never be sent (its ids break the dispatch rule, its request cannot be composed) is ended
  // as failed {"code": "runtime_dispatch_failed", "message"} and the error still returned.
  Status DispatchRun(const Ctx& ctx, const AgentRunDispatch& dispatch) override;
  // Posts the cancel and projects what follows; ends the run once the runtime reports an end
  // with no more events (ErrRuntimeStopPending until then). A cancel the runtime answers 404
  // ends the run as cancelled here: the runtime never had it or lost it.
  Status StopRun(const Ctx& ctx, const AgentRunStop& stop) override;

 private:
  friend Result<std::unique_ptr<RuntimeAgentRunDispatcher>> NewRuntimeAgentRunDispatcher(
      agentproxy::TargetResolver*, const agentproxy::ActorContextIssuer*, AgentRunRuntimeRepository*,
      std::unique_ptr<AgentRunHTTPDoer>, qor::log::Logger);
  RuntimeAgentRunDispatcher(agentproxy::TargetResolver* resolver,
                            const agentproxy::ActorContextIssuer* actors,
                            AgentRunRuntimeRepository* repository,
                            std::unique_ptr<AgentRunHTTPDoer> client, qor::log::Logger logger);
  Result<agentproxy::Target> ResolveTarget(const Ctx& ctx, std::string_view workspace_id,
                                           std::string_view agent_id);
  Status Step(const Ctx& ctx, const AgentRunDispatch& dispatch);
  Status EndUnsendable(const Ctx& ctx, const AgentRunDispatch& dispatch, const Error& cause);

  agentproxy::TargetResolver* resolver_;
  const agentproxy::ActorContextIssuer* actors_;
  AgentRunRuntimeRepository* repository_;
  RuntimeDeliveryRepository* delivery_;  // the repository's, when it keeps delivery state
  AgentDMRunPreparer* dm_preparer_;      // the repository's, when it prepares DM runs
  std::unique_ptr<AgentRunHTTPDoer> client_;
  qor::log::Logger logger_;
};

// Nothing here is owned but the client; the rest must outlive the dispatcher. Without a
// resolver, issuer or repository: "agent run dispatcher dependencies are incomplete".
// Without a client it builds its own (dial five seconds, keep-alive 30 seconds, redirects
// never followed).
Result<std::unique_ptr<RuntimeAgentRunDispatcher>> NewRuntimeAgentRunDispatcher(
    agentproxy::TargetResolver* resolver, const agentproxy::ActorContextIssuer* actors,
    AgentRunRuntimeRepository* repository, std::unique_ptr<AgentRunHTTPDoer> client,
    qor::log::Logger logger);

// The dispatcher's own HTTP client over qor::net::Client.
Result<std::unique_ptr<AgentRunHTTPDoer>> NewAgentRunHTTPClient();

}  // namespace keelhouse::collaboration
