/*
 * Decides who may see, change and reach computers on top of a Repository and an Authorizer, and
 * mints and checks signed tickets for them. Callers are checked through authorize, which asks the
 * Authorizer for project.write on the workspace or a project. Most calls then read the computer
 * through Get, which also applies the computer's project scope, before handing a guarded write to
 * the repository with the clock's current time. Device-only steps check the session's auth method,
 * and a revocation by anyone but the owner also needs workspace.write. Tickets carry the
 * computer's generation and are signed and verified with the key from WithSigningKey; agent
 * sessions are checked through the hook from WithAgentAuthorizer.
 */
#include "services/keelhouse/internal/computers/service.hpp"

#include <algorithm>

#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::computers {
namespace {

// Reading and changing computers are both checked against this one permission.
constexpr std::string_view kProjectWrite = "project.write";
// Needed only when someone other than the owner revokes.
constexpr std::string_view kWorkspaceWrite = "workspace.write";

std::unexpected<qor::Error> Forbidden(std::string_view context) {
  return qor::Fail(domain::ErrForbidden, context);
}

// Configure, Heartbeat, Connect and host tickets require this auth method.
bool ByDevice(const domain::Principal& principal) {
  return principal.auth_method == domain::kAuthMethodDevice;
}

// The principal a ticket or an agent session stands for: its user alone.
domain::Principal UserPrincipal(std::string_view user_id) {
  domain::Principal p;
  p.user_id = std::string(user_id);
  return p;
}

// Floors rather than truncates, so a time 1.5 s before the epoch gives -2, not -1.
std::int64_t UnixSeconds(qor::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The repository and authorizer are borrowed pointers that must outlive the service. A null clock
// falls back to the default clock.
qor::Result<std::unique_ptr<Service>> NewService(Repository* repository, Authorizer* authorizer,
                                                 const qor::Clock* clock) {
  if (repository == nullptr) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, "computer database is required");
  }
  if (authorizer == nullptr) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, "computer authorizer is required");
  }
  std::unique_ptr<Service> s(new Service());
  s->repository_ = repository;
  s->authorizer_ = authorizer;
  s->clock_ = clock != nullptr ? clock : &qor::DefaultClock();
  return s;
}

// Returns the service so setup calls can chain. Tickets are signed and verified with whatever key
// is set when those calls run.
Service& Service::WithSigningKey(std::string_view key) {
  key_ = std::string(key);
  return *this;
}

// Without a hook, AgentTicket refuses, and so does Inspect of a ticket that carries a session id.
Service& Service::WithAgentAuthorizer(AgentAuthorizer hook) {
  authorize_agent_ = std::move(hook);
  return *this;
}

qor::Time Service::Now() const { return clock_->Now(); }

// Rejects a principal without a user, and a malformed workspace id, before the authorizer is
// asked.
qor::Status Service::authorize(const qor::Ctx& ctx, const domain::Principal& principal,
                               std::string_view workspace_id,
                               std::string_view project_id) const {
  if (principal.user_id.empty()) return Forbidden("computer access without a user");
  if (!idPattern(workspace_id)) return Forbidden("computer workspace");
  collaboration::ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  scope.project_id = std::string(project_id);
  return authorizer_->Authorize(ctx, principal, kProjectWrite, scope);
}

qor::Status Service::CanUse(const qor::Ctx& ctx, const domain::Principal& principal,
                            const Computer& computer, std::string_view project_id) const {
  if (qor::Status st = authorize(ctx, principal, computer.workspace_id, project_id); !st) {
    return st;
  }
  // A workspace-wide computer serves every project the caller was just authorized for.
  if (computer.workspace_wide) return qor::Ok();
  // When a project is named, the computer must list it. When none is named, the computer is usable
  // if the caller may write any listed project. For example, with projects {a, b} and rights on b
  // only, the second authorize passes.
  if (!project_id.empty()) {
    if (std::find(computer.project_ids.begin(), computer.project_ids.end(), project_id) !=
        computer.project_ids.end()) {
      return qor::Ok();
    }
    return Forbidden("computer does not serve the project");
  }
  for (const std::string& p : computer.project_ids) {
    if (authorize(ctx, principal, computer.workspace_id, p)) return qor::Ok();
  }
  // A scoped computer with an empty project list always ends here.
  return Forbidden("computer serves none of the caller's projects");
}

qor::Result<std::vector<Computer>> Service::List(const qor::Ctx& ctx,
                                                 const domain::Principal& principal,
                                                 std::string_view workspace_id,
                                                 std::string_view project_id) const {
  if (qor::Status st = authorize(ctx, principal, workspace_id, project_id); !st) {
    return qor::Fail(st.error());
  }
  auto all = repository_->List(ctx, workspace_id);
  if (!all) return all;
  // Now is read once, so every computer in the loop is judged against the same instant.
  const qor::Time now = Now();
  std::vector<Computer> out;
  for (Computer& c : *all) {
    // A computer the caller cannot use is dropped silently rather than failing the whole list.
    if (c.Online(now) && CanUse(ctx, principal, c, project_id)) out.push_back(std::move(c));
  }
  return out;
}

qor::Result<Computer> Service::Get(const qor::Ctx& ctx, const domain::Principal& principal,
                                   std::string_view workspace_id,
                                   std::string_view computer_id) const {
  if (qor::Status st = authorize(ctx, principal, workspace_id, {}); !st) {
    return qor::Fail(st.error());
  }
  // A missing computer reports not found after the workspace check but before the scope check.
  auto c = repository_->Get(ctx, workspace_id, computer_id);
  if (!c) return c;
  if (qor::Status st = CanUse(ctx, principal, *c, {}); !st) return qor::Fail(st.error());
  return c;
}

qor::Result<Computer> Service::Configure(const qor::Ctx& ctx, const domain::Principal& principal,
                                         std::string_view workspace_id,
                                         std::string_view computer_id,
                                         const Configuration& configuration) const {
  // Ownership is not checked here. The repository's update matches only the owner, so a change by
  // another user fails with ErrGeneration.
  if (!ByDevice(principal)) return Forbidden("computer configuration needs a device session");
  // Input is validated before any authorizer call.
  if (!idPattern(computer_id) || !configuration.Validate()) return qor::Fail(ErrInvalid);
  if (qor::Status st = authorize(ctx, principal, workspace_id, {}); !st) {
    return qor::Fail(st.error());
  }
  // The caller must be able to write each project the computer will serve, not just the workspace.
  for (const std::string& p : configuration.project_ids) {
    if (qor::Status st = authorize(ctx, principal, workspace_id, p); !st) {
      return qor::Fail(st.error());
    }
  }
  // The generation in the configuration picks creation (0) or an update at exactly that
  // generation.
  return repository_->Configure(ctx, principal.user_id, workspace_id, computer_id, configuration,
                                Now());
}

qor::Result<Computer> Service::Heartbeat(const qor::Ctx& ctx, const domain::Principal& principal,
                                         std::string_view workspace_id,
                                         std::string_view computer_id,
                                         std::int64_t generation) const {
  if (!ByDevice(principal)) return Forbidden("computer heartbeat needs a device session");
  // Get checks that the caller may use the computer. A non-owner passes here and is then refused
  // by the guarded update with ErrGeneration.
  auto c = Get(ctx, principal, workspace_id, computer_id);
  if (!c) return c;
  return repository_->Heartbeat(ctx, principal.user_id, workspace_id, computer_id, generation,
                                Now());
}

qor::Result<Computer> Service::Connect(const qor::Ctx& ctx, const domain::Principal& principal,
                                       std::string_view workspace_id,
                                       std::string_view computer_id,
                                       std::int64_t generation) const {
  if (!ByDevice(principal)) return Forbidden("computer connection needs a device session");
  auto c = Get(ctx, principal, workspace_id, computer_id);
  if (!c) return c;
  // Unlike Heartbeat, a non-owner is refused here with Forbidden before the repository is called.
  if (c->owner_user_id != principal.user_id) return Forbidden("computer of another owner");
  return repository_->Connect(ctx, principal.user_id, workspace_id, computer_id, generation,
                              Now());
}

qor::Status Service::Disconnect(const qor::Ctx& ctx, const domain::Principal& principal,
                                std::string_view workspace_id, std::string_view computer_id,
                                std::int64_t generation) const {
  // There is no device check and no Get; only workspace access is checked. The update enforces
  // owner and generation, and it also matches a revoked computer.
  if (qor::Status st = authorize(ctx, principal, workspace_id, {}); !st) return st;
  return repository_->Disconnect(ctx, principal.user_id, workspace_id, computer_id, generation,
                                 Now());
}

qor::Status Service::Revoke(const qor::Ctx& ctx, const domain::Principal& principal,
                            std::string_view workspace_id, std::string_view computer_id,
                            std::int64_t generation) const {
  auto c = Get(ctx, principal, workspace_id, computer_id);
  if (!c) return qor::Fail(c.error());
  // The owner may revoke a computer it can use; anyone else also needs workspace.write.
  if (c->owner_user_id != principal.user_id) {
    collaboration::ResourceScope scope;
    scope.workspace_id = std::string(workspace_id);
    if (qor::Status st = authorizer_->Authorize(ctx, principal, kWorkspaceWrite, scope); !st) {
      return st;
    }
  }
  return repository_->Revoke(ctx, workspace_id, computer_id, generation, Now());
}

qor::Result<std::string> Service::Ticket(const qor::Ctx& ctx, const domain::Principal& principal,
                                         std::string_view workspace_id,
                                         std::string_view computer_id, std::string_view kind,
                                         std::int64_t generation) const {
  auto c = Get(ctx, principal, workspace_id, computer_id);
  if (!c) return qor::Fail(c.error());
  // Get runs first, so a missing or unusable computer is reported before an unknown kind.
  if (kind != kKindHost && kind != kKindOperator) return qor::Fail(ErrInvalid);
  if (kind == kKindHost && (!ByDevice(principal) || c->owner_user_id != principal.user_id)) {
    return Forbidden("host ticket needs the owner's device session");
  }
  // A revoked computer or a stale generation yields no ticket. Only operator tickets also require
  // the computer to be online.
  if (!c->enabled || c->generation != generation) return qor::Fail(ErrGeneration);
  if (kind == kKindOperator && !c->Online(Now())) return qor::Fail(ErrOffline);
  Claims claims;
  claims.workspace_id = std::string(workspace_id);
  claims.computer_id = std::string(computer_id);
  claims.user_id = principal.user_id;
  claims.generation = generation;
  claims.kind = std::string(kind);
  // The expiry is an absolute Unix time one lifetime ahead, and Inspect bounds it from both sides.
  claims.expires = UnixSeconds(Now()) + kTicketLifetimeSeconds;
  return signTicket(key_, claims);
}

qor::Result<std::string> Service::AgentTicket(const qor::Ctx& ctx, Claims claims) const {
  // The agent acts for its user alone, so that user's authorization and the computer's scope
  // apply.
  auto c = Get(ctx, UserPrincipal(claims.user_id), claims.workspace_id, claims.computer_id);
  if (!c) return qor::Fail(c.error());
  // A stale generation is the agent's view of a computer that went away.
  if (!c->Online(Now()) || c->generation != claims.generation) return qor::Fail(ErrOffline);
  // This check comes after the computer checks, so an offline computer reports ErrOffline even to
  // a call without agent ids.
  if (claims.agent_id.empty() || claims.session_id.empty() || !authorize_agent_) {
    return Forbidden("computer ticket needs an agent session");
  }
  if (qor::Status st = authorize_agent_(ctx, claims, *c); !st) return qor::Fail(st.error());
  // Any kind and expiry given by the caller are overwritten.
  claims.kind = std::string(kKindOperator);
  claims.expires = UnixSeconds(Now()) + kTicketLifetimeSeconds;
  return signTicket(key_, claims);
}

qor::Result<Claims> Service::Inspect(const qor::Ctx& ctx, std::string_view ticket) const {
  // No claim is used before the signature has been verified.
  auto claims = verifyTicket(key_, ticket);
  if (!claims) return claims;
  // With now t and lifetime L, expires must lie in (t, t+L]: a value of t is already expired, and
  // t+L+1 is refused.
  const std::int64_t t = UnixSeconds(Now());
  // A ticket dated further ahead than one lifetime was not minted by this clock.
  if (claims->expires <= t || claims->expires > t + kTicketLifetimeSeconds) {
    return qor::Fail(domain::ErrUnauthenticated, "computer ticket expired");
  }
  // The ticket's user must still pass the same checks as Get, so losing access makes outstanding
  // tickets fail here.
  auto c = Get(ctx, UserPrincipal(claims->user_id), claims->workspace_id, claims->computer_id);
  if (!c) return qor::Fail(c.error());
  // Any change or revocation since minting bumps the generation and so voids the ticket.
  if (!c->enabled || c->generation != claims->generation) return qor::Fail(ErrGeneration);
  if (claims->kind == kKindHost) {
    if (claims->user_id != c->owner_user_id) return Forbidden("host ticket of another owner");
    // Host tickets are returned here without checking whether the computer is online.
    return claims;
  }
  if (claims->kind != kKindOperator) return Forbidden("computer ticket kind");
  // Tickets from AgentTicket always carry a session id, so they re-run the agent hook on every
  // inspection.
  if (!claims->session_id.empty()) {
    if (!authorize_agent_) return Forbidden("computer ticket of an agent session");
    if (qor::Status st = authorize_agent_(ctx, *claims, *c); !st) return qor::Fail(st.error());
  }
  if (!c->Online(Now())) return qor::Fail(ErrOffline);
  return claims;
}

}  // namespace keelhouse::computers
