/*
 * Implements the client capability service. Each public call checks its identifiers and inputs,
 * authorizes the caller on a workspace or a session through the injected authorizer, and then
 * calls the repository with the caller's user id as owner and a clock reading. Host results go
 * through WithPhase before they are returned. Bindings get a random prefixed id before they are
 * stored. Minting re-validates an owned binding in the store before the issuer runs, and token
 * validation compares claims with the expected scope before the store's combined re-validation and
 * heartbeat.
 */
#include "services/keelhouse/internal/clientcapabilities/service.hpp"

#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::clientcapabilities {
namespace {

// Prefix and byte count handed to secure::RandomToken for every new binding id.
constexpr std::string_view kBindingIDPrefix = "capb_";
constexpr std::size_t kBindingIDBytes = 18;
constexpr std::string_view kWorkspaceRead = "workspace.read";
constexpr std::string_view kMessageRead = "message.read";
constexpr std::string_view kMessageWrite = "message.write";

// Shared early exit for every validation failure, so malformed input always maps to
// ErrInvalidInput.
std::unexpected<qor::Error> Invalid() { return qor::Fail(ErrInvalidInput); }

}  // namespace

qor::Status CollaborationAuthorizer::Authorize(const qor::Ctx& ctx,
                                               const domain::Principal& principal,
                                               std::string_view action,
                                               const collaboration::ResourceScope& scope) {
  // Forwards to the collaboration service and returns its status as it is.
  return service_.Authorize(ctx, principal, action, scope);
}

qor::Result<std::unique_ptr<Service>> NewService(Repository* repository, Authorizer* authorizer,
                                                 const TokenIssuer* issuer,
                                                 const qor::Clock* clock) {
  // The checks run in this order, so with several null arguments the repository message is
  // reported first; only the clock may be null.
  if (repository == nullptr) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, "client capability database is required");
  }
  if (authorizer == nullptr) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "client capability authorizer is required");
  }
  if (issuer == nullptr) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "client capability token issuer is required");
  }
  // Built with new because the constructor is private and only the friend NewService can reach it.
  std::unique_ptr<Service> s(new Service());
  s->repository_ = repository;
  s->authorizer_ = authorizer;
  s->issuer_ = issuer;
  // Falling back to the default clock means Now never dereferences a null clock.
  s->clock_ = clock != nullptr ? clock : &qor::DefaultClock();
  return s;
}

qor::Time Service::Now() const { return clock_->Now(); }

qor::Status Service::authorizeWorkspace(const qor::Ctx& ctx, const domain::Principal& principal,
                                        std::string_view workspace_id) const {
  // Only workspace_id is set; the agent and session fields keep their defaults, which makes this a
  // workspace-level check.
  collaboration::ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  return authorizer_->Authorize(ctx, principal, kWorkspaceRead, scope);
}

qor::Status Service::authorizeSession(const qor::Ctx& ctx, const domain::Principal& principal,
                                      std::string_view workspace_id, std::string_view agent_id,
                                      std::string_view session_id,
                                      std::string_view action) const {
  collaboration::ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  scope.agent_id = std::string(agent_id);
  scope.session_id = std::string(session_id);
  return authorizer_->Authorize(ctx, principal, action, scope);
}

qor::Result<Host> Service::RegisterHost(const qor::Ctx& ctx, const domain::Principal& principal,
                                        std::string_view workspace_id,
                                        const RegisterHostInput& input) const {
  // Validation comes before authorization, so bad input fails without calling the authorizer or
  // the store.
  if (!validateRegisterInput(input) || !safeID(workspace_id)) return Invalid();
  if (qor::Status st = authorizeWorkspace(ctx, principal, workspace_id); !st) {
    return qor::Fail(st.error());
  }
  auto host = repository_->RegisterHost(ctx, principal.user_id, workspace_id, input, Now());
  if (!host) return host;
  // The phase uses a fresh clock reading rather than the one passed to RegisterHost.
  return host->WithPhase(Now());
}

qor::Result<std::vector<Host>> Service::ListHosts(const qor::Ctx& ctx,
                                                  const domain::Principal& principal,
                                                  std::string_view workspace_id) const {
  if (!safeID(workspace_id)) return Invalid();
  if (qor::Status st = authorizeWorkspace(ctx, principal, workspace_id); !st) {
    return qor::Fail(st.error());
  }
  auto hosts = repository_->ListHosts(ctx, principal.user_id, workspace_id);
  if (!hosts) return hosts;
  // One reading is shared by the whole list, so every host is phased against the same instant;
  // each element is replaced by its phased copy.
  const qor::Time now = Now();
  for (Host& h : *hosts) h = h.WithPhase(now);
  return hosts;
}

qor::Result<Host> Service::Heartbeat(const qor::Ctx& ctx, const domain::Principal& principal,
                                     std::string_view workspace_id, std::string_view device_id,
                                     std::int64_t generation) const {
  // The generation must be positive; for example, 0 or -1 gives ErrInvalidInput before any
  // authorization.
  if (!safeID(workspace_id) || !safeID(device_id) || generation <= 0) return Invalid();
  if (qor::Status st = authorizeWorkspace(ctx, principal, workspace_id); !st) {
    return qor::Fail(st.error());
  }
  const qor::Time now = Now();
  auto host =
      repository_->Heartbeat(ctx, principal.user_id, workspace_id, device_id, generation, now);
  if (!host) return host;
  return host->WithPhase(now);
}

qor::Result<Host> Service::SetConsent(const qor::Ctx& ctx, const domain::Principal& principal,
                                      std::string_view workspace_id, std::string_view device_id,
                                      const ConsentInput& input, bool enabled) const {
  // Only consent version 1 is accepted; version 2 is rejected even when every id and the
  // generation are valid.
  if (!safeID(workspace_id) || !safeID(device_id) || input.generation <= 0 ||
      input.consent_version != 1) {
    return Invalid();
  }
  if (qor::Status st = authorizeWorkspace(ctx, principal, workspace_id); !st) {
    return qor::Fail(st.error());
  }
  const qor::Time now = Now();
  // The same store call serves granting and withdrawing consent, chosen by `enabled`.
  auto host = repository_->SetConsent(ctx, principal.user_id, workspace_id, device_id,
                                      input.generation, enabled, now);
  if (!host) return host;
  return host->WithPhase(now);
}

qor::Result<Host> Service::EngageKillSwitch(const qor::Ctx& ctx,
                                            const domain::Principal& principal,
                                            std::string_view workspace_id,
                                            std::string_view device_id,
                                            std::int64_t generation) const {
  if (!safeID(workspace_id) || !safeID(device_id) || generation <= 0) return Invalid();
  if (qor::Status st = authorizeWorkspace(ctx, principal, workspace_id); !st) {
    return qor::Fail(st.error());
  }
  const qor::Time now = Now();
  auto host = repository_->EngageKillSwitch(ctx, principal.user_id, workspace_id, device_id,
                                            generation, now);
  if (!host) return host;
  return host->WithPhase(now);
}

qor::Result<Binding> Service::Bind(const qor::Ctx& ctx, const domain::Principal& principal,
                                   std::string_view workspace_id, const BindInput& input) const {
  if (!safeID(workspace_id) || !validateBindInput(input)) return Invalid();
  // The agent and session ids come from the input, which validateBindInput has already checked;
  // binding requires message.write on that session.
  if (qor::Status st = authorizeSession(ctx, principal, workspace_id, input.agent_id,
                                        input.session_id, kMessageWrite);
      !st) {
    return qor::Fail(st.error());
  }
  // The id is drawn only after authorization succeeds, and a RandomToken failure is returned as it
  // is.
  auto id = secure::RandomToken(kBindingIDPrefix, kBindingIDBytes);
  if (!id) return qor::Fail(id.error());
  return repository_->Bind(ctx, *id, principal.user_id, workspace_id, input, Now());
}

qor::Result<std::vector<Binding>> Service::ListBindings(const qor::Ctx& ctx,
                                                        const domain::Principal& principal,
                                                        std::string_view workspace_id,
                                                        std::string_view agent_id,
                                                        std::string_view session_id) const {
  // All three identifiers are checked before the message.read authorization.
  if (!safeID(workspace_id) || !safeID(agent_id) || !safeID(session_id)) return Invalid();
  if (qor::Status st =
          authorizeSession(ctx, principal, workspace_id, agent_id, session_id, kMessageRead);
      !st) {
    return qor::Fail(st.error());
  }
  return repository_->ListBindings(ctx, principal.user_id, workspace_id, agent_id, session_id);
}

qor::Result<Binding> Service::ownedBinding(const qor::Ctx& ctx,
                                           const domain::Principal& principal,
                                           std::string_view workspace_id,
                                           std::string_view binding_id) const {
  if (!safeID(workspace_id) || !safeID(binding_id)) return Invalid();
  // The owner-scoped lookup comes first, so a missing or foreign binding fails before any
  // authorizer call.
  auto binding = repository_->GetBinding(ctx, principal.user_id, workspace_id, binding_id);
  if (!binding) return binding;
  // The session check uses the agent and session stored on the binding, not ids supplied by the
  // caller.
  if (qor::Status st = authorizeSession(ctx, principal, workspace_id, binding->agent_id,
                                        binding->session_id, kMessageWrite);
      !st) {
    return qor::Fail(st.error());
  }
  return binding;
}

qor::Result<Binding> Service::RevokeBinding(const qor::Ctx& ctx,
                                            const domain::Principal& principal,
                                            std::string_view workspace_id,
                                            std::string_view binding_id) const {
  // The binding is fetched only to enforce ownership and authorization; the store's revoke result
  // is what gets returned.
  auto binding = ownedBinding(ctx, principal, workspace_id, binding_id);
  if (!binding) return binding;
  return repository_->RevokeBinding(ctx, principal.user_id, workspace_id, binding_id, Now());
}

qor::Result<TokenGrant> Service::MintToken(const qor::Ctx& ctx,
                                           const domain::Principal& principal,
                                           std::string_view workspace_id,
                                           std::string_view binding_id) const {
  auto binding = ownedBinding(ctx, principal, workspace_id, binding_id);
  // The error is rewrapped because the result type changes from Binding to TokenGrant.
  if (!binding) return qor::Fail(binding.error());
  // The store re-checks claims built from the binding; the binding it returns, not the earlier
  // lookup, is issued and placed in the grant.
  auto valid = repository_->ValidateBinding(ctx, bindingClaims(*binding), Now());
  if (!valid) return qor::Fail(valid.error());
  // On success, `issued` holds the token string and its expiry time.
  auto issued = issuer_->Issue(*valid);
  if (!issued) return qor::Fail(issued.error());
  TokenGrant grant;
  grant.token = std::move(issued->first);
  grant.expires_at = issued->second;
  grant.binding = std::move(*valid);
  return grant;
}

qor::Result<Binding> Service::ValidateToken(const qor::Ctx& ctx, std::string_view token,
                                            const TokenScope& scope) const {
  // Inspect errors, such as an invalid or expired token, return before the store is touched.
  auto claims = issuer_->Inspect(token);
  if (!claims) return qor::Fail(claims.error());
  // All six fields must match exactly; a single mismatch, such as a host_generation of 3 against
  // an expected 4, returns forbidden without any repository call.
  if (claims->workspace_id != scope.workspace_id ||
      claims->owner_user_id != scope.owner_user_id || claims->agent_id != scope.agent_id ||
      claims->session_id != scope.session_id || claims->device_id != scope.device_id ||
      claims->host_generation != scope.generation) {
    return qor::Fail(domain::ErrForbidden, "client capability token scope differs");
  }
  // Only a token whose scope matches reaches the store, and its result comes back unchanged.
  return repository_->ValidateBindingAndHeartbeat(ctx, *claims, Now());
}

}  // namespace keelhouse::clientcapabilities
