// portlatch's records of each provider call (through a connection or a connector
// installation), the installation access it asks for, and the workspace audit list.
#include <charconv>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/mux.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/connector_records.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/agent_mcp.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/operations/service.hpp"

namespace keelhouse::httpapi {
namespace {

// The first value of the query key as a signed decimal 64-bit integer; fallback when absent
// or empty. The error text quotes the value and says what was wrong with it.
std::expected<int64_t, std::string> QueryInt64(const qor::net::Request& req, std::string_view key,
                                               int64_t fallback) {
  // A leading '+' is stripped here because from_chars does not accept it, while a leading '-' is
  // left for from_chars to parse. For example "+42" gives 42, "-7" gives -7, and "+-5" is refused
  // as invalid syntax by the check that follows.
  const std::optional<std::string> value = QueryValue(req, key);
  if (!value || value->empty()) return fallback;
  std::string_view digits(*value);
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // "whole" means every character after the optional '+' was consumed and no sign follows a '+'.
  // So "12x" stops at 'x' and is reported as invalid syntax, and a bare "+" leaves nothing to
  // parse.
  const bool whole =
      !digits.empty() && end == digits.data() + digits.size() && !(plus && digits.front() == '-');
  // An overflow is only reported as out of range when the text was entirely numeric, for example
  // "99999999999999999999". Partly numeric text is always reported as invalid syntax.
  if (whole && ec == std::errc::result_out_of_range) {
    return std::unexpected(
        qor::StrCat("parsing ", qor::text::Quote(*value), ": value out of range"));
  }
  if (!whole || ec != std::errc()) {
    return std::unexpected(qor::StrCat("parsing ", qor::text::Quote(*value), ": invalid syntax"));
  }
  return out;
}

// These are the binding values the caller declares in an installation audit or outcome body.
// ConnectorInstallationAuditScopeFor compares each of them against the workload and the
// actor-context claims before anything is stored.
struct InstallationEnvelope {
  std::string actor_context;
  std::string agent_id;
  std::string session_id;
  std::string project_id;
};

// This runs on the same ObjectReader as the record reader in ConnectorInstallationRecord. The
// request body is therefore one flat object, with these four keys next to "event" or "outcome".
void DecodeEnvelope(qor::json::ObjectReader& o, InstallationEnvelope& e) {
  o.Field("actor_context", e.actor_context);
  o.Field("agent_id", e.agent_id);
  o.Field("session_id", e.session_id);
  o.Field("project_id", e.project_id);
}

}  // namespace

// Each handler captures this, so the Server must outlive the mux. Both routes are registered
// through AddPortlatch with the same trailing flag used for the installation routes.
void Server::RegisterConnectionAuditRoutes(qor::net::Mux& root) {
  AddPortlatch(root,
               "POST /internal/v1/workspaces/{workspaceID}/connections/{connectionID}/audit-events",
               [this](qor::net::Request& r) { return InternalConnectionAuditEvent(r); }, true);
  AddPortlatch(
      root, "POST /internal/v1/workspaces/{workspaceID}/connections/{connectionID}/usage-outcomes",
      [this](qor::net::Request& r) { return InternalConnectionUsageOutcome(r); }, true);
}

void Server::RegisterConnectorInstallationRoutes(qor::net::Mux& root) {
  // This is a local shorthand so that all four installation routes are registered with the same
  // AddPortlatch flag. It captures root by reference and is only called inside this function.
  auto route = [&](std::string_view pattern, qor::net::Handler handler) {
    AddPortlatch(root, pattern, std::move(handler), true);
  };
  // The resolve and inspect routes share one handler and differ only in the inspection flag. That
  // flag changes which session shape the actor context must have.
  route("POST /internal/v1/connector-installations/{installationID}/resolve",
        [this](qor::net::Request& r) { return ConnectorInstallationAccess(r, false); });
  route("POST /internal/v1/connector-installations/{installationID}/inspect",
        [this](qor::net::Request& r) { return ConnectorInstallationAccess(r, true); });
  route(
      "POST /internal/v1/workspaces/{workspaceID}/connector-installations/{installationID}/"
      "audit-events",
      [this](qor::net::Request& r) { return InternalConnectorInstallationAuditEvent(r); });
  route(
      "POST /internal/v1/workspaces/{workspaceID}/connector-installations/{installationID}/"
      "usage-outcomes",
      [this](qor::net::Request& r) { return InternalConnectorInstallationUsageOutcome(r); });
}

// The body is decoded under the default size limit. A decode failure returns its own prepared
// response before any store is touched. The path values are handed to AppendInternalAudit
// untrimmed.
qor::net::Response Server::InternalConnectionAuditEvent(qor::net::Request& req) {
  domain::InternalAuditEvent event;
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit,
                                     [&](qor::json::ObjectReader& o) { DecodeJson(o, event); })) {
    return std::move(*bad);
  }
  qor::Status s = operations_->AppendInternalAudit(req.ctx, req.PathValue("workspaceID"),
                                                   req.PathValue("connectionID"), event);
  if (!s) return Fail(req, s.error());
  return WriteNoContent();
}

// This mirrors InternalConnectionAuditEvent, but records a usage outcome through
// AppendUsageOutcome.
qor::net::Response Server::InternalConnectionUsageOutcome(qor::net::Request& req) {
  domain::UsageOutcome outcome;
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit,
                                     [&](qor::json::ObjectReader& o) { DecodeJson(o, outcome); })) {
    return std::move(*bad);
  }
  qor::Status s = operations_->AppendUsageOutcome(req.ctx, req.PathValue("workspaceID"),
                                                  req.PathValue("connectionID"), outcome);
  if (!s) return Fail(req, s.error());
  return WriteNoContent();
}

qor::net::Response Server::ListAudit(qor::net::Request& req) {
  // The membership check comes before the query is parsed. A caller without audit-read permission
  // therefore never sees cursor or limit errors.
  auto membership = Require(req, rbac::kAuditRead);
  if (!membership) return std::move(membership.error());
  // When "beforeId" is absent or empty the cursor is 0, and when "limit" is absent or empty the
  // limit is 100. Any parsed int64, including zero or a negative number, is passed on as is,
  // because this handler applies no range check.
  auto before_id = QueryInt64(req, "beforeId", 0);
  if (!before_id) {
    return WriteProblem(req, 422, "validation", "Invalid audit cursor", before_id.error());
  }
  auto limit = QueryInt64(req, "limit", 100);
  if (!limit) return WriteProblem(req, 422, "validation", "Invalid audit limit", limit.error());
  // The workspace path value is passed untrimmed. The records are written out as an items list
  // only when Audit succeeds.
  auto records = operations_->Audit(req.ctx, req.PathValue("workspaceID"), *before_id, *limit);
  if (!records) return Fail(req, records.error());
  return WriteItems(*records);
}

qor::net::Response Server::ConnectorInstallationAccess(qor::net::Request& req, bool inspection) {
  // If any of the three collaborators is unset, the route answers 503 before it reads anything.
  if (workload_introspector_ == nullptr || agent_proxy_ == nullptr || collaboration_ == nullptr) {
    return WriteProblem(req, 503, "connector-authorization-unavailable",
                        "Connector authorization unavailable",
                        "Connector authorization is temporarily unavailable.");
  }
  // The workload token is checked before the body is read.
  auto workload = workload_introspector_->Introspect(
      req.ctx, req.headers.Get(kWorkloadTokenHeader).value_or(""));
  if (!workload || workload->agent_id.empty()) {
    return WriteDomainError(req, domain::ErrUnauthenticated);
  }
  std::string actor_context;
  // Only "actor_context" is declared for this body. The tests expect an extra key to answer 400.
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        o.Field("actor_context", actor_context);
      })) {
    return std::move(*bad);
  }
  // Surrounding whitespace is trimmed first, so " ac-plain\n" resolves to the same context as
  // "ac-plain". A context that is blank after trimming is 401, not 403.
  const std::string_view token = qor::text::TrimSpace(actor_context);
  if (token.empty()) return WriteDomainError(req, domain::ErrUnauthenticated);
  const ActorContextInspector* issuer = agent_proxy_->ActorContextIssuer();
  // When no issuer is available the request is refused as forbidden rather than unauthenticated.
  if (issuer == nullptr) return WriteDomainError(req, domain::ErrForbidden);
  auto claims = issuer->Inspect(token);
  if (!claims) return WriteDomainError(req, domain::ErrForbidden);
  // Inspect needs a context with no session, project or channel, while resolve needs a session id.
  // For example, ac-plain-project on inspect has project "prj_1" and is refused, and ac-plain on
  // resolve lacks a session and is refused.
  const bool session_shape =
      inspection
          ? claims->session_id.empty() && claims->project_id.empty() && claims->channel_id.empty()
          : !claims->session_id.empty();
  // The claims must name a user actor, carry a user id, and match the workload's workspace and
  // agent. Every failure here collapses to the same 403.
  if (claims->actor_type != "user" || claims->workspace_id != workload->workspace_id ||
      claims->agent_id != workload->agent_id || !session_shape || claims->user_id.empty()) {
    return WriteDomainError(req, domain::ErrForbidden);
  }
  // Only the user id from the claims is placed in the principal handed to the collaboration
  // service.
  domain::Principal principal;
  principal.user_id = claims->user_id;
  const std::string_view installation_id = req.PathValue("installationID");
  // Inspect passes only workspace, installation and agent. Resolve also passes the session and
  // project ids, and it takes them from the claims, not from the body.
  auto access = inspection ? collaboration_->InspectConnectorInstallation(
                                 req.ctx, principal, workload->workspace_id, installation_id,
                                 workload->agent_id)
                           : collaboration_->ResolveConnectorInstallationAccess(
                                 req.ctx, principal, workload->workspace_id, installation_id,
                                 workload->agent_id, claims->session_id, claims->project_id);
  if (!access) return Fail(req, access.error());
  std::string body;
  qor::json::Writer w(body);
  collaboration::WriteJson(w, *access);
  return WriteJson(200, std::move(body));
}

// This binds an installation record to its caller. It returns the trimmed path workspace with the
// audit scope, or a prepared refusal response. It dereferences workload_introspector_ and
// agent_proxy_ without null checks, so callers must check them first, as
// ConnectorInstallationRecord does.
std::expected<std::pair<std::string, collaboration::ConnectorInstallationAuditScope>,
              qor::net::Response>
Server::ConnectorInstallationAuditScopeFor(const qor::net::Request& req,
                                           std::string_view actor_context,
                                           std::string_view agent_id, std::string_view session_id,
                                           std::string_view project_id) const {
  auto refuse = [&](const qor::Error& err) { return std::unexpected(WriteDomainError(req, err)); };
  auto workload = workload_introspector_->Introspect(
      req.ctx, req.headers.Get(kWorkloadTokenHeader).value_or(""));
  if (!workload || workload->agent_id.empty()) return refuse(domain::ErrUnauthenticated);
  // The workspace id is trimmed from the path and then compared exactly against both the workload
  // and the claims.
  const std::string workspace_id(qor::text::TrimSpace(req.PathValue("workspaceID")));
  const std::string_view token = qor::text::TrimSpace(actor_context);
  if (workspace_id.empty() || token.empty()) return refuse(domain::ErrUnauthenticated);
  const ActorContextInspector* issuer = agent_proxy_->ActorContextIssuer();
  if (issuer == nullptr) return refuse(domain::ErrForbidden);
  auto claims = issuer->Inspect(token);
  // Each body value must equal both its claim and, for agent and workspace, the workload's value.
  // For example, an empty body project against claims project "prj_1" fails, and so does body
  // project "prj_1" against an empty claim. A claims session that is empty is refused even when
  // the body session is also empty.
  if (!claims || claims->actor_type != "user" || claims->user_id.empty() ||
      workspace_id != workload->workspace_id || workspace_id != claims->workspace_id ||
      agent_id != workload->agent_id || agent_id != claims->agent_id ||
      claims->session_id.empty() || claims->session_id != session_id ||
      claims->project_id != project_id) {
    return refuse(domain::ErrForbidden);
  }
  // Agent, session and project are copied from the body only after they have been proven equal to
  // the claims. The user id is copied from the claims.
  collaboration::ConnectorInstallationAuditScope scope;
  scope.agent_id = std::string(agent_id);
  scope.session_id = std::string(session_id);
  scope.project_id = std::string(project_id);
  scope.user_id = claims->user_id;
  return std::pair{workspace_id, std::move(scope)};
}

// This is the shared path for installation audit events and usage outcomes. read_record decodes
// the record's own key from the body. append stores the record with the bound workspace and scope,
// and is only called once binding has succeeded.
qor::net::Response Server::ConnectorInstallationRecord(
    qor::net::Request& req, const std::function<void(qor::json::ObjectReader&)>& read_record,
    const std::function<qor::Status(
        const std::string&, const collaboration::ConnectorInstallationAuditScope&)>& append) {
  if (workload_introspector_ == nullptr || agent_proxy_ == nullptr || collaboration_ == nullptr) {
    return WriteProblem(req, 503, "connector-audit-unavailable", "Connector audit unavailable",
                        "Connector audit is temporarily unavailable.");
  }
  InstallationEnvelope envelope;
  // Here the body comes before the workload token.
  if (auto bad = DecodeJsonWithLimit(req, kDefaultBodyLimit, [&](qor::json::ObjectReader& o) {
        DecodeEnvelope(o, envelope);
        read_record(o);
      })) {
    return std::move(*bad);
  }
  auto bound = ConnectorInstallationAuditScopeFor(req, envelope.actor_context, envelope.agent_id,
                                                  envelope.session_id, envelope.project_id);
  if (!bound) return std::move(bound.error());
  // The workspace passed to append is the trimmed path value returned by the binding step.
  qor::Status s = append(bound->first, bound->second);
  if (!s) return Fail(req, s.error());
  return WriteNoContent();
}

qor::net::Response Server::InternalConnectorInstallationAuditEvent(qor::net::Request& req) {
  // The event is filled by the read_record callback during decoding, then moved into the store
  // call. Both lambdas refer to this local, so it must stay in this frame for the whole call.
  domain::InternalAuditEvent event;
  return ConnectorInstallationRecord(
      req, [&](qor::json::ObjectReader& o) { o.Field("event", event); },
      [&](const std::string& workspace_id,
          const collaboration::ConnectorInstallationAuditScope& scope) {
        return collaboration_->AppendConnectorInstallationAudit(
            req.ctx, workspace_id, req.PathValue("installationID"), scope, std::move(event));
      });
}

qor::net::Response Server::InternalConnectorInstallationUsageOutcome(qor::net::Request& req) {
  // The outcome follows the same lifetime as the event in InternalConnectorInstallationAuditEvent:
  // decoded by the first lambda, then moved out by the second.
  domain::UsageOutcome outcome;
  return ConnectorInstallationRecord(
      req, [&](qor::json::ObjectReader& o) { o.Field("outcome", outcome); },
      [&](const std::string& workspace_id,
          const collaboration::ConnectorInstallationAuditScope& scope) {
        return collaboration_->AppendConnectorInstallationUsageOutcome(
            req.ctx, workspace_id, req.PathValue("installationID"), scope, std::move(outcome));
      });
}

}  // namespace keelhouse::httpapi
