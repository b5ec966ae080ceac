/*
 * Builds the Service and holds its start-up settings. New checks its arguments and the private
 * constructor wires an access resolver over the repository and an Authorizer over that resolver.
 * The configure methods store pointers and callbacks that later requests read.
 */
#include "services/keelhouse/internal/collaboration/service.hpp"

#include <utility>

#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"

namespace keelhouse::collaboration {

Result<std::unique_ptr<Service>> Service::New(Postgres* repository,
                                              std::vector<ConnectorLifecycle*> lifecycles) {
  if (repository == nullptr) {
    return qor::Fail(qor::ErrorKind::kInternal, "collaboration repository is required");
  }
  // Zero lifecycles or one non-null lifecycle are accepted. {} gives a null lifecycle and {p}
  // gives p, while {nullptr} or two entries fail.
  if (lifecycles.size() > 1 || (lifecycles.size() == 1 && lifecycles.front() == nullptr)) {
    return qor::Fail(qor::ErrorKind::kInternal, "connector lifecycle configuration is invalid");
  }
  ConnectorLifecycle* lifecycle = lifecycles.empty() ? nullptr : lifecycles.front();
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<Service>(new Service(repository, lifecycle));
}

// Members start in declaration order, so resolver_ exists before authorizer_ takes *resolver_. On
// destruction the authorizer goes first.
Service::Service(Postgres* repository, ConnectorLifecycle* lifecycle)
    : repository_(repository),
      resolver_(std::make_unique<PostgresAccessResolver>(*repository)),
      authorizer_(std::make_unique<Authorizer>(*resolver_)),
      connector_lifecycle_(lifecycle) {}

// Defaulted here, where AccessResolver and Authorizer are complete types, as the unique_ptr
// deleters require.
Service::~Service() = default;

void Service::DisableChannels() { authorizer_->DisableChannels(); }

bool Service::ChannelsEnabled() const { return !authorizer_->ChannelsDisabled(); }

void Service::ConfigureAgentRunDispatcher(AgentRunDispatcher* dispatcher) {
  agent_run_dispatcher_ = dispatcher;
}

Status Service::ConfigureAgentRunWakeup(std::function<void()> wakeup) {
  // On this refusal the stored wakeup is left as it was.
  if (!wakeup) return qor::Fail(qor::ErrorKind::kInternal, "agent run queue wakeup is required");
  agent_run_wakeup_ = std::move(wakeup);
  return qor::Ok();
}

void Service::ConfigureAgentDMs(AgentDirectMessages* agent_dms) { agent_dms_ = agent_dms; }

Status Service::Authorize(const Ctx& ctx, const domain::Principal& principal,
                          std::string_view action, const ResourceScope& scope) {
  return authorizer_->Authorize(ctx, principal, action, scope);
}

void Service::WakeAgentRuns() const {
  // Without a configured wakeup this does nothing.
  if (agent_run_wakeup_) agent_run_wakeup_();
}

}  // namespace keelhouse::collaboration
