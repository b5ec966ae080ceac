// The desktop client's view of one agent's runtime: its desired state, storage, cpu and
// memory, token generation, the adoption of a legacy runtime and the cleanup report of a
// deleted agent. Each route checks the caller's right on the agent, makes one call of the
// agent runtime plane and answers its record.
#include <memory>

#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/agentruntimeplane/service.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/agent_runtime.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

namespace arp = agentruntimeplane;

// Each adapter method forwards its arguments unchanged to the plane service and returns its
// result, error included, with no checks of its own.
qor::Result<arp::CleanupStatus> AgentRuntimePlane::Cleanup(const qor::Ctx& ctx,
                                                           std::string_view workspace_id,
                                                           std::string_view agent_id) {
  return service_.Cleanup(ctx, workspace_id, agent_id);
}
qor::Result<arp::MigrationStatus> AgentRuntimePlane::Cutover(const qor::Ctx& ctx,
                                                             std::string_view workspace_id,
                                                             std::string_view agent_id) {
  return service_.Cutover(ctx, workspace_id, agent_id);
}
qor::Result<arp::Runtime> AgentRuntimePlane::ExpandStorage(const qor::Ctx& ctx,
                                                           std::string_view workspace_id,
                                                           std::string_view agent_id,
                                                           std::int64_t size_gib) {
  return service_.ExpandStorage(ctx, workspace_id, agent_id, size_gib);
}
qor::Result<arp::Runtime> AgentRuntimePlane::Get(const qor::Ctx& ctx,
                                                 std::string_view workspace_id,
                                                 std::string_view agent_id) {
  return service_.Get(ctx, workspace_id, agent_id);
}
qor::Result<arp::MigrationStatus> AgentRuntimePlane::MarkReady(const qor::Ctx& ctx,
                                                               std::string_view workspace_id,
                                                               std::string_view agent_id) {
  return service_.MarkReady(ctx, workspace_id, agent_id);
}
qor::Result<arp::MigrationStatus> AgentRuntimePlane::Migration(const qor::Ctx& ctx,
                                                               std::string_view workspace_id,
                                                               std::string_view agent_id) {
  return service_.Migration(ctx, workspace_id, agent_id);
}
qor::Result<arp::MigrationStatus> AgentRuntimePlane::Rollback(const qor::Ctx& ctx,
                                                              std::string_view workspace_id,
                                                              std::string_view agent_id) {
  return service_.Rollback(ctx, workspace_id, agent_id);
}
qor::Result<arp::Runtime> AgentRuntimePlane::RotateTokenGeneration(const qor::Ctx& ctx,
                                                                   std::string_view workspace_id,
                                                                   std::string_view agent_id) {
  return service_.RotateTokenGeneration(ctx, workspace_id, agent_id);
}
qor::Result<arp::Runtime> AgentRuntimePlane::SetDesiredState(const qor::Ctx& ctx,
                                                             std::string_view workspace_id,
                                                             std::string_view agent_id,
                                                             std::string_view desired_state) {
  return service_.SetDesiredState(ctx, workspace_id, agent_id, desired_state);
}
qor::Result<arp::Runtime> AgentRuntimePlane::UpdateResources(
    const qor::Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
    const arp::ResourceRequirements& resources) {
  return service_.UpdateResources(ctx, workspace_id, agent_id, resources);
}
qor::Result<arp::MigrationStatus> AgentRuntimePlane::Verify(const qor::Ctx& ctx,
                                                            std::string_view workspace_id,
                                                            std::string_view agent_id) {
  return service_.Verify(ctx, workspace_id, agent_id);
}

// The decision, including its not-found or forbidden error, is left entirely to the collaboration
// service.
qor::Status CollaborationAgentRuntimeAuthorizer::Authorize(
    const qor::Ctx& ctx, const domain::Principal& principal, std::string_view action,
    const collaboration::ResourceScope& scope) {
  return service_.Authorize(ctx, principal, action, scope);
}

namespace {

using Metadata = std::map<std::string, qor::json::Value>;
using MigrationCall = qor::Result<arp::MigrationStatus> (agentRuntimeService::*)(
    const qor::Ctx&, std::string_view, std::string_view);

// The record as JSON with the given status; a record that cannot be encoded is a failure.
template <class T>
qor::net::Response Reply(const Server& server, const qor::net::Request& req, int status,
                         const T& record) {
  // Encoding can fail for any record type; such a failure goes through Server::Fail instead of
  // writing a partial body.
  auto json = arp::ToJson(record);
  if (!json) return server.Fail(req, json.error());
  return WriteJson(status, std::move(*json));
}

// Holds the handlers for one agent's runtime; one const instance is shared by every registered
// route, so handlers keep no state between requests.
class AgentRuntimeRoutes {
 public:
  AgentRuntimeRoutes(const Server& server, agentRuntimeService& runtimes,
                     agentRuntimeAuthorizer& authorizer)
      : server_(server), runtimes_(runtimes), authorizer_(authorizer) {}

  // Only the read right is needed; plane errors such as not found are answered through
  // Server::Fail.
  qor::net::Response getAgentRuntime(qor::net::Request& req) const {
    if (auto refused = authorizeAgentRuntime(req, rbac::kAgentRead)) return std::move(*refused);
    auto runtime = runtimes_.Get(req.ctx, WorkspaceID(req), AgentID(req));
    if (!runtime) return server_.Fail(req, runtime.error());
    return Reply(server_, req, 200, *runtime);
  }

  // Start is the one route that sets a desired state, and the state it sets is always running.
  qor::net::Response startAgentRuntime(qor::net::Request& req) const {
    return setAgentRuntimeState(req, arp::kDesiredRunning);
  }

  // Steps run in a fixed order: authorize, change, audit and answer 202; a failed change returns
  // before the audit, so only applied changes are recorded.
  qor::net::Response setAgentRuntimeState(qor::net::Request& req,
                                          std::string_view desired_state) const {
    if (auto refused = authorizeAgentRuntime(req, rbac::kAgentWrite)) return std::move(*refused);
    auto runtime =
        runtimes_.SetDesiredState(req.ctx, WorkspaceID(req), AgentID(req), desired_state);
    if (!runtime) return server_.Fail(req, runtime.error());
    AuditChange(req, "agent.runtime.desired_state_updated",
                {{"desiredState", qor::json::Value::String(std::string(desired_state))}});
    return Reply(server_, req, 202, *runtime);
  }

  // Agents are always kept running: the route only tells an authorized caller so.
  qor::net::Response stopAgentRuntime(qor::net::Request& req) const {
    // The write right is checked first, so a caller without it gets the authorizer's answer, not
    // this 409.
    if (auto refused = authorizeAgentRuntime(req, rbac::kAgentWrite)) return std::move(*refused);
    return WriteProblem(req, 409, "agent-always-running", "Agents are always running",
                        "Agents start automatically and cannot be stopped or paused.");
  }

  // Served on both PATCH .../runtime and PATCH .../runtime/storage.
  qor::net::Response expandAgentRuntime(qor::net::Request& req) const {
    if (auto refused = authorizeAgentRuntime(req, rbac::kAgentWrite)) return std::move(*refused);
    // The size starts at zero and holds whatever storageGiB decodes to.
    std::int64_t size_gib = 0;
    if (auto bad = httpapi::DecodeJson(
            req, [&](qor::json::ObjectReader& o) { o.Field("storageGiB", size_gib); })) {
      return std::move(*bad);
    }
    // The plane receives the decoded size as is, and the audit records the same number.
    auto runtime = runtimes_.ExpandStorage(req.ctx, WorkspaceID(req), AgentID(req), size_gib);
    if (!runtime) return server_.Fail(req, runtime.error());
    AuditChange(req, "agent.runtime.storage_expanded",
                {{"storageGiB", qor::json::Value::Int(size_gib)}});
    return Reply(server_, req, 202, *runtime);
  }

  // The body is read twice: DecodeJson checks the content type, the size cap and the two fields,
  // then DecodeResources parses the raw body into the requirements the plane receives.
  qor::net::Response updateAgentRuntimeResources(qor::net::Request& req) const {
    if (auto refused = authorizeAgentRuntime(req, rbac::kAgentWrite)) return std::move(*refused);
    // The shared reader answers the content type, the size cap and strictness; the body must
    // then also be an object itself (a bare null is not).
    arp::ResourceRequirements checked;
    if (auto bad = httpapi::DecodeJson(req, [&](qor::json::ObjectReader& o) {
          o.Field("requests", checked.requests);
          o.Field("limits", checked.limits);
        })) {
      return std::move(*bad);
    }
    auto resources = arp::DecodeResources(req.body);
    // A body that passed the first decode but not DecodeResources gets the same 400 invalid-json
    // answer.
    if (!resources) {
      return WriteProblem(req, 400, "invalid-json", "Invalid JSON",
                          "The request body is not valid JSON.");
    }
    auto runtime = runtimes_.UpdateResources(req.ctx, WorkspaceID(req), AgentID(req), *resources);
    if (!runtime) return server_.Fail(req, runtime.error());
    // The audit records the resources the plane stored, not those sent; when the stored text is
    // empty or does not parse, the value stays default-constructed and the audit still goes out.
    qor::json::Value stored;
    if (!runtime->intent.resources.empty()) {
      auto parsed = qor::json::Parse(runtime->intent.resources.text);
      if (parsed) stored = std::move(*parsed);
    }
    AuditChange(req, "agent.runtime.resources_updated", {{"resources", std::move(stored)}});
    return Reply(server_, req, 202, *runtime);
  }

  // A read of the adoption status, reached from both the migration and adoption paths.
  qor::net::Response agentRuntimeMigration(qor::net::Request& req) const {
    if (auto refused = authorizeAgentRuntime(req, rbac::kAgentRead)) return std::move(*refused);
    auto status = runtimes_.Migration(req.ctx, WorkspaceID(req), AgentID(req));
    if (!status) return server_.Fail(req, status.error());
    return Reply(server_, req, 200, *status);
  }

  // Cutover and rollback answer 202, while ready and verify answer 200; the string given here is
  // also the audit action.
  qor::net::Response agentRuntimeCutover(qor::net::Request& req) const {
    return agentRuntimeAction(req, "agent.runtime.adoption.cutover", 202,
                              &agentRuntimeService::Cutover);
  }
  qor::net::Response agentRuntimeMarkReady(qor::net::Request& req) const {
    return agentRuntimeAction(req, "agent.runtime.adoption.ready", 200,
                              &agentRuntimeService::MarkReady);
  }
  qor::net::Response agentRuntimeVerify(qor::net::Request& req) const {
    return agentRuntimeAction(req, "agent.runtime.adoption.verified", 200,
                              &agentRuntimeService::Verify);
  }
  qor::net::Response agentRuntimeRollback(qor::net::Request& req) const {
    return agentRuntimeAction(req, "agent.runtime.adoption.rollback", 202,
                              &agentRuntimeService::Rollback);
  }

  // Shared body of the four adoption steps: the member pointer picks the plane call, and the audit
  // records the resulting state as the phase, for example a verify that succeeds answers 200 and
  // audits agent.runtime.adoption.verified.
  qor::net::Response agentRuntimeAction(qor::net::Request& req, std::string_view action,
                                        int success, MigrationCall call) const {
    if (auto refused = authorizeAgentRuntime(req, rbac::kAgentWrite)) return std::move(*refused);
    auto status = (runtimes_.*call)(req.ctx, WorkspaceID(req), AgentID(req));
    if (!status) return server_.Fail(req, status.error());
    AuditChange(req, action, {{"phase", qor::json::Value::String(status->state)}});
    return Reply(server_, req, success, *status);
  }

  // The audit records the generation the plane returns after the rotation, not a number computed
  // here.
  qor::net::Response agentRuntimeRotateToken(qor::net::Request& req) const {
    if (auto refused = authorizeAgentRuntime(req, rbac::kAgentWrite)) return std::move(*refused);
    auto runtime = runtimes_.RotateTokenGeneration(req.ctx, WorkspaceID(req), AgentID(req));
    if (!runtime) return server_.Fail(req, runtime.error());
    AuditChange(req, "agent.runtime.token_generation.rotated",
                {{"tokenGeneration", qor::json::Value::Int(runtime->intent.token_generation)}});
    return Reply(server_, req, 202, *runtime);
  }

  // Only the read right is needed to see the cleanup report, and nothing is audited.
  qor::net::Response agentRuntimeCleanup(qor::net::Request& req) const {
    if (auto refused = authorizeAgentRuntime(req, rbac::kAgentRead)) return std::move(*refused);
    auto status = runtimes_.Cleanup(req.ctx, WorkspaceID(req), AgentID(req));
    if (!status) return server_.Fail(req, status.error());
    return Reply(server_, req, 200, *status);
  }

 private:
  // Copies the path value into a string that the plane and audit calls receive; it is called again
  // at each use.
  static std::string WorkspaceID(const qor::net::Request& req) {
    return std::string(req.PathValue("workspaceID"));
  }
  static std::string AgentID(const qor::net::Request& req) {
    return std::string(req.PathValue("agentID"));
  }

  // nullopt when the caller holds the right on the agent; otherwise the answer.
  std::optional<qor::net::Response> authorizeAgentRuntime(const qor::net::Request& req,
                                                          std::string_view action) const {
    // A request that carries no principal is answered as unauthenticated before the authorizer is
    // asked.
    auto principal = auth::PrincipalFrom(req.ctx);
    if (!principal) return WriteDomainError(req, domain::ErrUnauthenticated);
    collaboration::ResourceScope scope;
    scope.workspace_id = WorkspaceID(req);
    scope.agent_id = AgentID(req);
    // Any denial or store error from the authorizer becomes the answer, and the handler stops
    // there.
    if (qor::Status st = authorizer_.Authorize(req.ctx, *principal, action, scope); !st) {
      return server_.Fail(req, st.error());
    }
    return std::nullopt;
  }

  // The change record after success; a failure is only logged.
  void AuditChange(const qor::net::Request& req, std::string_view action,
                   Metadata metadata) const {
    const std::string agent_id = AgentID(req);
    // insert_or_assign overwrites any agentId a caller put into the metadata, so the audit always
    // names the agent from the path.
    metadata.insert_or_assign("agentId", qor::json::Value::String(agent_id));
    server_.Audit(req, WorkspaceID(req), action, "agent", agent_id, std::move(metadata));
  }

  const Server& server_;
  agentRuntimeService& runtimes_;
  agentRuntimeAuthorizer& authorizer_;
};

}  // namespace

// Only the pointers are stored; RegisterAgentRuntimeRoutes dereferences them, so this must be
// called before registration and both objects must outlive the server.
void Server::WithAgentRuntimes(agentRuntimeService& runtimes, agentRuntimeAuthorizer& authorizer) {
  agent_runtimes_ = &runtimes;
  agent_runtime_authorizer_ = &authorizer;
}

void Server::RegisterAgentRuntimeRoutes(qor::net::Mux& p) {
  using Routes = AgentRuntimeRoutes;
  using Method = qor::net::Response (Routes::*)(qor::net::Request&) const;
  // One shared instance is built from the services set at this point; calling WithAgentRuntimes
  // later does not change routes that are already registered.
  auto routes =
      std::make_shared<const Routes>(*this, *agent_runtimes_, *agent_runtime_authorizer_);
  // audited and body are passed through to AddWorkspaceRoute; body is true only for the three
  // PATCH routes, the only ones that decode a request body.
  struct Route {
    std::string_view method;
    std::string_view path;  // after ".../runtime"
    Method handler;
    bool audited;
    bool body;
  };
  // Several paths reach the same handler: PATCH "" and "/storage" both expand storage, and
  // "/migration" and "/adoption" both read the adoption status.
  static constexpr Route kRoutes[] = {
      {"GET", "", &Routes::getAgentRuntime, false, false},
      {"POST", "/start", &Routes::startAgentRuntime, true, false},
      {"POST", "/stop", &Routes::stopAgentRuntime, true, false},
      {"PATCH", "", &Routes::expandAgentRuntime, true, true},
      {"PATCH", "/storage", &Routes::expandAgentRuntime, true, true},
      {"PATCH", "/resources", &Routes::updateAgentRuntimeResources, true, true},
      {"GET", "/migration", &Routes::agentRuntimeMigration, false, false},
      {"GET", "/adoption", &Routes::agentRuntimeMigration, false, false},
      {"POST", "/adoption/cutover", &Routes::agentRuntimeCutover, true, false},
      {"POST", "/adoption/ready", &Routes::agentRuntimeMarkReady, true, false},
      {"POST", "/adoption/verify", &Routes::agentRuntimeVerify, true, false},
      {"POST", "/adoption/rollback", &Routes::agentRuntimeRollback, true, false},
      {"POST", "/token-generation/rotate", &Routes::agentRuntimeRotateToken, true, false},
      {"GET", "/cleanup", &Routes::agentRuntimeCleanup, false, false},
  };
  for (const Route& route : kRoutes) {
    // The lambda holds a copy of the shared pointer, so the routes object lives as long as any
    // registered handler.
    qor::net::Handler handler = [routes, method = route.handler](qor::net::Request& r) {
      return (routes.get()->*method)(r);
    };
    // The pattern is the method, the runtime base path and the suffix, for example "PATCH
    // /api/v1/workspaces/{workspaceID}/agents/{agentID}/runtime/storage".
    AddWorkspaceRoute(
        p,
        qor::StrCat(route.method, " /api/v1/workspaces/{workspaceID}/agents/{agentID}/runtime",
                    route.path),
        std::move(handler), route.audited, route.body);
  }
}

}  // namespace keelhouse::httpapi
