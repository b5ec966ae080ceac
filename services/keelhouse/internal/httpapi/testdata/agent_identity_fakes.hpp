#pragma once
// The runtime identity and agent proxy as the agent-facing routes see them, filled by the
// test: workload tokens and actor-context tokens mapped to their identities. Tests hand these
// to Server::WithWorkloadIntrospector and WithAgentProxy in place of the real services.
#include <map>
#include <mutex>
#include <string>

#include "libs/base/result.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/agent_identity.hpp"

namespace keelhouse::httpapi::apitest {

class TestIntrospector final : public WorkloadIntrospector {
 public:
  qor::Result<WorkloadIdentity> Introspect(const qor::Ctx&, std::string_view token) const override {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(std::string(token));
    if (it == tokens_.end()) return qor::Fail(domain::ErrUnauthenticated, "workload token");
    return it->second;
  }
  void Set(std::string token, WorkloadIdentity identity) {
    std::lock_guard lock(mu_);
    tokens_[std::move(token)] = std::move(identity);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, WorkloadIdentity> tokens_;  // guarded by mu_
};

// Unknown tokens are invalid; a token set with `expired` is the expired error.
class TestIssuer final : public ActorContextInspector, public AgentProxyIssuer {
 public:
  qor::Result<ActorContextClaims> Inspect(std::string_view token) const override {
    std::lock_guard lock(mu_);
    if (expired_.contains(std::string(token))) return qor::Fail(domain::ErrExpired, "actor context");
    auto it = contexts_.find(std::string(token));
    if (it == contexts_.end()) return qor::Fail(domain::ErrInvalidToken, "actor context");
    return it->second;
  }
  const ActorContextInspector* ActorContextIssuer() const override {
    return has_issuer ? this : nullptr;
  }
  void Set(std::string token, ActorContextClaims claims) {
    std::lock_guard lock(mu_);
    contexts_[std::move(token)] = std::move(claims);
  }
  void SetExpired(std::string token) {
    std::lock_guard lock(mu_);
    expired_[std::move(token)] = true;
  }
  bool has_issuer = true;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ActorContextClaims> contexts_;  // guarded by mu_
  std::map<std::string, bool> expired_;                 // guarded by mu_
};

}  // namespace keelhouse::httpapi::apitest
