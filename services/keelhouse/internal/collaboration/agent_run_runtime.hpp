#pragma once
// The database side of a run at its runtime: the run's runtime scope, the durable delivery
// state on its queue row with the runtime's events, and the status changes that start and end
// the run (the end also posts a successful run's answer where it was asked for).

#include <string_view>

#include "services/keelhouse/internal/collaboration/runtime_dispatcher.hpp"

namespace keelhouse::collaboration {

class Postgres;

// Thread-safe; every call blocks on the database. Errors are domain errors through Classify
// unless stated otherwise.
class PostgresAgentRunRuntime final : public AgentRunRuntimeRepository,
                                      public RuntimeDeliveryRepository,
                                      public AgentDMRunPreparer {
 public:
  explicit PostgresAgentRunRuntime(Postgres& db) : db_(db) {}

  // Ends a queued or running run in one serializable event mutation: cancelled when
  // interrupted, else failed when failed, else succeeded, with output, error and
  // "agent.run.stopped" / "failed" / "succeeded"; a successful run's answer is posted into its
  // direct-message conversation or mention thread in the same transaction. An answer that
  // such a posting refuses ends the run as failed {"code": "agent_response_invalid"} and
  // posts nothing. An output or error that is empty or not JSON: "agent runtime result is not
  // valid JSON", nothing written. A run already cancelled, or already at the target status:
  // success without change. Another end: conflict. No run: not found.
  Status CompleteAgentRun(const Ctx& ctx, std::string_view workspace_id,
                          std::string_view agent_id, std::string_view run_id,
                          std::string_view actor_user_id, const AgentRunRuntimeScope& scope,
                          const AgentRunResult& result) override;
  // queued to running with "agent.run.started"; any other status is left alone.
  Status MarkAgentRunStarted(const Ctx& ctx, std::string_view workspace_id,
                             std::string_view agent_id, std::string_view run_id,
                             std::string_view actor_user_id,
                             const AgentRunRuntimeScope& scope) override;
  // Without a session the actor's role alone (no member: not found; no valid role:
  // forbidden). With one: the actor must write in the live session (its errors; no write:
  // forbidden), the project is the session's or its channel's (a missing or archived channel:
  // not found).
  Result<AgentRunRuntimeScope> ResolveAgentRunRuntimeScope(const Ctx& ctx,
                                                           std::string_view workspace_id,
                                                           std::string_view agent_id,
                                                           std::string_view session_id,
                                                           std::string_view actor_user_id) override;

  // Stores the record's status and the page's new events (one "agent.run.runtime_event" and
  // one agent_runtime_events row each, in cursor order, replays skipped) under the event lock.
  // A record or event of another run, session or workspace, a cursor of 0 or less or an event
  // without payload: forbidden; a page cursor beyond its events: "runtime cursor advances
  // beyond delivered events". A final status once stored never changes.
  Status ProjectRuntimeDelivery(const Ctx& ctx, const AgentRunDispatch& dispatch,
                                const AgentRunRuntimeScope& scope, const RuntimeRunRecord& record,
                                const RuntimeEventsPage& page) override;
  // Reads the delivery state under the queue row's lock; a body is stored the first time
  // only (with "steer_run_id" added for a steering run) and the stored one returned after.
  // A body that is not JSON (or not an object when steering is added): "invalid runtime
  // request"; a first body for a run already running: "legacy running execution requires
  // cutover reconciliation". No row: not found.
  Result<RuntimeDeliveryState> RuntimeDelivery(const Ctx& ctx, const AgentRunDispatch& dispatch,
                                               std::string_view body) override;
  // PrepareAgentDMRun of agent_dms.hpp.
  Result<AgentRunDispatch> PrepareAgentDMRun(const Ctx& ctx,
                                             const AgentRunDispatch& dispatch) override;

 private:
  Postgres& db_;
};

}  // namespace keelhouse::collaboration
