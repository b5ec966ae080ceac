#pragma once
// The runtime identity service as the routes see it: the introspection of workload tokens
// and its readiness. Holds the service by reference (not owned; it must outlive this object);
// thread-safe as the service is.

#include "services/keelhouse/internal/httpapi/agent_identity.hpp"

namespace keelhouse::runtimeidentity {
class Service;
}

namespace keelhouse::httpapi {

class RuntimeIdentity final : public WorkloadIntrospector, public RuntimeIdentityReadiness {
 public:
  explicit RuntimeIdentity(const runtimeidentity::Service& service) : service_(service) {}

  qor::Result<WorkloadIdentity> Introspect(const qor::Ctx& ctx,
                                           std::string_view workload_token) const override;
  qor::Status Ready(const qor::Ctx& ctx) const override;

 private:
  const runtimeidentity::Service& service_;
};

}  // namespace keelhouse::httpapi
