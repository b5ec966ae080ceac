// Automations an agent's runtime holds act under the authority of the person who set them
// up: the runtime registers one with that person's actor context, checks later that it is
// still authorized, and binds each run to a session of its own for which it gets a
// session-scoped actor context. Workspace and agent always come from the workload token.
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/collaboration/automations.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/agent_mcp.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {
namespace {

constexpr std::size_t kAutomationAuthorizationBodyLimit = 16 << 10;

struct AutomationAuthorizationRequest {
  std::string action;
  std::string actor_context;
  std::string kind;
  std::string resource_id;
  std::string definition_digest;
  std::string run_id;
  std::string session_id;
};

}  // namespace

void Server::RegisterAutomationAuthorizationRoutes(qor::net::Mux& root) {
  AddWithBodyLimit(root, "POST /internal/v1/automations/authorization",
                   ServiceHandler(
                       [this](qor::net::Request& r) { return InternalAutomationAuthorization(r); },
                       {"portlatch"}),
                   kAutomationAuthorizationBodyLimit);
}

qor::net::Response Server::InternalAutomationAuthorization(qor::net::Request& req) {
  // Problems and JSON replies are sent with no-store already; nothing here may be cached.
  auto workload = BindAgentWorkload(req.ctx, *workload_introspector_,
                                    req.headers.Get(kWorkloadTokenHeader).value_or(""));
  if (!workload) return WriteDomainError(req, workload.error());

  AutomationAuthorizationRequest in;
  if (auto refusal =
          DecodeJsonWithLimit(req, kAutomationAuthorizationBodyLimit, [&](qor::json::ObjectReader& o) {
            o.Field("action", in.action);
            o.Field("actorContext", in.actor_context);
            o.Field("kind", in.kind);
            o.Field("resourceId", in.resource_id);
            o.Field("definitionDigest", in.definition_digest);
            o.Field("runId", in.run_id);
            o.Field("sessionId", in.session_id);
          })) {
    return std::move(*refusal);
  }
  const bool registering = in.action == "register";
  const bool validating = in.action == "validate";
  if (!registering && !validating && in.action != "authorize") {
    return WriteDomainError(req, domain::ErrConflict);
  }
  // A check names no person and starts no run.
  if (validating &&
      (!in.actor_context.empty() || !in.run_id.empty() || !in.session_id.empty())) {
    return WriteDomainError(req, domain::ErrConflict);
  }

  collaboration::AutomationAuthorization record;
  record.workspace_id = workload->workspace_id;
  record.agent_id = workload->agent_id;
  record.kind = in.kind;
  record.resource_id = in.resource_id;
  record.definition_digest = in.definition_digest;
  if (!in.actor_context.empty()) {
    auto actor = BindAgentUser(*agent_proxy_, *workload, in.actor_context);
    if (!actor) return WriteDomainError(req, actor.error());
    record.user_id = actor->user_id;
    record.project_id = actor->project_id;
    record.channel_id = actor->channel_id;
    record.source_session_id = actor->session_id;
  } else {
    // Only a person can authorize an automation, and only from within a session can a run
    // start a child.
    if (registering || in.kind == collaboration::kAutomationKindChild) {
      return WriteDomainError(req, domain::ErrForbidden);
    }
    auto resolved = collaboration_->ResolveAutomationAuthorization(
        req.ctx, record.workspace_id, record.agent_id, record.kind, record.resource_id,
        record.definition_digest);
    if (!resolved) return Fail(req, resolved.error());
    record = std::move(resolved->authorization);
  }

  if (registering) {
    auto stored = collaboration_->RegisterAutomationAuthorization(req.ctx, record);
    if (!stored) return Fail(req, stored.error());
    std::string body;
    qor::json::Writer w(body);
    collaboration::WriteJson(w, *stored);
    return WriteJson(200, std::move(body));
  }
  if (validating) return WriteJson(200, "{\"authorized\":true}");

  auto role = collaboration_->BindAutomationExecution(req.ctx, record, in.run_id, in.session_id);
  if (!role) return Fail(req, role.error());
  auto actor_context = agent_proxy_->IssueScopedActorContext(
      record.workspace_id, record.agent_id, in.session_id, record.project_id, record.channel_id,
      record.user_id, *role, 0);
  if (!actor_context) return Fail(req, actor_context.error());
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("actorContext").String(*actor_context);
  w.Key("sessionId").String(in.session_id).EndObject();
  return WriteJson(200, std::move(body));
}

}  // namespace keelhouse::httpapi
