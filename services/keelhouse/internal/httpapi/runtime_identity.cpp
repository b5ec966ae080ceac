/*
 * Adapts runtimeidentity::Service to the HTTP layer: Introspect passes service errors through or
 * copies four identity fields into WorkloadIdentity, and Ready forwards readiness unchanged.
 */
#include "services/keelhouse/internal/httpapi/runtime_identity.hpp"

#include "services/keelhouse/internal/runtimeidentity/service.hpp"

namespace keelhouse::httpapi {

qor::Result<WorkloadIdentity> RuntimeIdentity::Introspect(const qor::Ctx& ctx,
                                                          std::string_view workload_token) const {
  auto identity = service_.Introspect(ctx, workload_token);
  if (!identity) return qor::Fail(identity.error());
  // Fields are positional: workspace, agent, subject, token ID.
  return WorkloadIdentity{std::move(identity->workspace_id), std::move(identity->agent_id),
                          std::move(identity->subject), std::move(identity->token_id)};
}

qor::Status RuntimeIdentity::Ready(const qor::Ctx& ctx) const { return service_.Ready(ctx); }

}  // namespace keelhouse::httpapi
