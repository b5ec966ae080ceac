// The connector methods of the Service: catalog, installations, grants, installation access,
// credential and OAuth targets, and the audit of connector tool calls.

#include <algorithm>
#include <utility>

#include "libs/json/value.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/connector_records.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// Upper bound on agents in one grant replacement; 257 ids are refused before any load or
// authorization.
constexpr std::size_t kMaxGrantAgents = 256;

// Omitted parts stay empty strings. Passing an installation id lets the authorizer decide at
// installation level rather than workspace level.
ResourceScope ConnectorScope(std::string_view workspace_id, std::string_view project_id = {},
                             std::string_view installation_id = {}) {
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  scope.project_id = std::string(project_id);
  scope.connector_installation_id = std::string(installation_id);
  return scope;
}

// Scope for agent-read decisions; an empty project or session id leaves that part unset.
ResourceScope AgentScope(std::string_view workspace_id, std::string_view project_id,
                         std::string_view agent_id, std::string_view session_id) {
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  scope.project_id = std::string(project_id);
  scope.agent_id = std::string(agent_id);
  scope.session_id = std::string(session_id);
  return scope;
}

// Scrubbing looks at the first value only: what follows it is the normalisation's to refuse.
bool ConfigHoldsSecret(std::string_view raw) {
  // An empty config holds nothing, which is why an absent config is accepted.
  if (raw.empty()) return false;
  // Only the first JSON value's bytes are scrubbed, so `{"Refresh-TOKEN_x":"x"} {}` is judged on
  // its first object. If parsing fails, the whole text is checked.
  auto first = qor::json::ParseFirst(raw);
  // A secret is reported when scrubbing would change the config.
  return SafeConnectorConfig(first ? raw.substr(0, first->end) : raw).changed;
}

// Only pending or degraded installations that are not revoked may receive a credential or start an
// OAuth flow.
bool CredentialOrOAuthStatus(const ConnectorInstallation& i) {
  return (i.status == "pending" || i.status == "degraded") && !i.revoked_at;
}

}  // namespace

// Each part must agree: the catalog entry exists, the domain accepts the triple, the entry's auth
// equals the credential provider derived from this provider, and provider and capability match the
// entry.
bool ConnectorCredentialBindingValid(std::string_view catalog_id, std::string_view provider,
                                     std::string_view capability) {
  const ConnectorCatalogEntry* entry = FindConnectorCatalogEntry(catalog_id);
  return entry != nullptr &&
         domain::CredentialConnectorBindingValid(catalog_id, provider, capability) &&
         entry->item.auth == domain::CredentialConnectorProvider(provider) &&
         entry->item.provider == provider && entry->item.capability == capability;
}

// Authorization is the only gate. Every caller who passes gets the same public catalog.
Result<std::vector<ConnectorCatalogItem>> Service::ConnectorCatalog(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id) {
  if (Status s = authorizer_->Authorize(ctx, principal, kActionWorkspaceRead,
                                        ConnectorScope(workspace_id));
      !s) {
    return Fail(s.error());
  }
  return PublicConnectorCatalog();
}

Result<std::vector<ConnectorInstallation>> Service::ListConnectorInstallations(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id) {
  if (Status s = authorizer_->Authorize(ctx, principal, kActionConnectorRead,
                                        ConnectorScope(workspace_id));
      !s) {
    return Fail(s.error());
  }
  // The user id is passed so the repository can hide project installations from users who are not
  // members of the project.
  return collaboration::ListConnectorInstallations(*repository_, ctx, workspace_id,
                                                   principal.user_id);
}

Result<ConnectorInstallation> Service::GetConnectorInstallation(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view installation_id) {
  if (Status s = authorizer_->Authorize(ctx, principal, kActionConnectorRead,
                                        ConnectorScope(workspace_id, {}, installation_id));
      !s) {
    return Fail(s.error());
  }
  // Authorization comes first, at installation scope, so the load runs only for callers allowed to
  // read the installation.
  return LoadConnectorInstallation(*repository_, ctx, workspace_id, installation_id);
}

// All input checks and normalisation run before authorization. A forbidden caller with bad input
// therefore gets ErrConflict or ErrForbidden from validation.
Result<Created<ConnectorInstallation>> Service::CreateConnectorInstallation(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    CreateConnectorInstallationInput input, const Mutation& mutation) {
  if (input.scope_kind != "workspace" && input.scope_kind != "project") {
    return Fail(domain::ErrConflict, "connector installation scope kind");
  }
  // A workspace scope must have no project and a project scope must have one. For example,
  // "workspace" with a project id fails here.
  if ((input.scope_kind == "workspace") != input.project_id.empty()) {
    return Fail(domain::ErrConflict, "connector installation scope shape");
  }
  // Limits of 120 bytes for names and 128 for catalog ids; ValidText also refuses input such as a
  // line feed, as the "a\nb" test shows.
  if (!ValidText(input.display_name, 120) || !ValidText(input.catalog_id, 128)) {
    return Fail(domain::ErrConflict, "connector installation name");
  }
  // Runs on the raw text before normalisation, so secret-looking keys are always ErrForbidden
  // rather than an ordinary shape conflict.
  if (ConfigHoldsSecret(input.config.text)) {
    return Fail(domain::ErrForbidden, "connector config holds a secret");
  }
  // Normalisation rewrites the input in place (trimmed catalog id, normalised config), and the
  // tests show that provider and capability come out matching the catalog entry.
  if (Status s = NormalizeConnectorInstallationInput(input); !s) return Fail(s.error());
  if (!MatchConnectorProvider(input.provider) || !ValidConnectorCapability(input.capability)) {
    return Fail(domain::ErrConflict, "connector provider");
  }
  const bool project = input.scope_kind == "project";
  // A project installation needs project manage on that project, and a workspace installation
  // needs connector write on the workspace.
  if (Status s = authorizer_->Authorize(
          ctx, principal, project ? kActionProjectManage : kActionConnectorWrite,
          ConnectorScope(workspace_id, project ? std::string_view(input.project_id) : ""));
      !s) {
    return Fail(s.error());
  }
  return collaboration::CreateConnectorInstallation(*repository_, ctx, workspace_id,
                                                    principal.user_id, input, mutation);
}

Status Service::RevokeConnectorInstallation(const Ctx& ctx, const domain::Principal& principal,
                                            std::string_view workspace_id,
                                            std::string_view installation_id) {
  // The target is loaded first to learn its project for authorization, so an unknown id is not
  // found before any authorization decision.
  auto target =
      LoadConnectorInstallationRevocationTarget(*repository_, ctx, workspace_id, installation_id);
  if (!target) return Fail(target.error());
  if (Status s = authorizer_->Authorize(ctx, principal, kActionConnectorWrite,
                                        ConnectorScope(workspace_id, target->project_id));
      !s) {
    return s;
  }
  // An installation that still has a connection must have it revoked through the lifecycle first.
  // Without a lifecycle the call is a conflict and nothing changes.
  if (!target->legacy_connection_id.empty()) {
    if (connector_lifecycle_ == nullptr) {
      return Fail(domain::ErrConflict, "connector lifecycle is not configured");
    }
    // A lifecycle failure stops the call before the repository revoke, leaving the installation as
    // it was.
    if (Status s = connector_lifecycle_->RevokeConnection(ctx, workspace_id,
                                                          target->legacy_connection_id);
        !s) {
      return s;
    }
  }
  // The repository records the revocation; a repeated revoke succeeds without a second event.
  return collaboration::RevokeConnectorInstallation(*repository_, ctx, workspace_id,
                                                    installation_id, principal.user_id);
}

Result<std::vector<ConnectorGrant>> Service::ListConnectorGrants(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view installation_id) {
  // Authorized at installation scope; the grants returned come from the repository, which the
  // tests show omits revoked grants.
  if (Status s = authorizer_->Authorize(ctx, principal, kActionConnectorRead,
                                        ConnectorScope(workspace_id, {}, installation_id));
      !s) {
    return Fail(s.error());
  }
  return collaboration::ListConnectorGrants(*repository_, ctx, workspace_id, installation_id);
}

Result<std::vector<ConnectorGrant>> Service::ReplaceExplicitConnectorGrants(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view installation_id, const ReplaceConnectorGrantsInput& input) {
  // The cap is checked on the raw list, before sorting or trimming.
  if (input.agent_ids.size() > kMaxGrantAgents) {
    return Fail(domain::ErrConflict, "too many granted agents");
  }
  std::vector<std::string> agents = input.agent_ids;
  // Sorting a copy puts duplicates next to each other, so {a, b, a} becomes {a, a, b} and fails at
  // index 1. It also fixes the order passed to the repository.
  std::sort(agents.begin(), agents.end());
  for (std::size_t i = 0; i < agents.size(); ++i) {
    // An id with surrounding whitespace, an invalid id or a repeat is a conflict.
    if (qor::text::TrimSpace(agents[i]) != agents[i] || !ValidText(agents[i], 128) ||
        (i > 0 && agents[i] == agents[i - 1])) {
      return Fail(domain::ErrConflict, "granted agent id");
    }
  }
  auto installation =
      LoadConnectorInstallation(*repository_, ctx, workspace_id, installation_id);
  if (!installation) return Fail(installation.error());
  // Authorized against the installation's own project, which is why the installation is loaded
  // first.
  if (Status s = authorizer_->Authorize(ctx, principal, kActionConnectorWrite,
                                        ConnectorScope(workspace_id, installation->project_id));
      !s) {
    return Fail(s.error());
  }
  std::vector<std::string> read_tools;
  std::vector<std::string> write_tools;
  // Tools come from the catalog, never from the request; an installation whose catalog id is no
  // longer known cannot be granted.
  if (!ConnectorCatalogGrantTools(installation->catalog_id, read_tools, write_tools)) {
    return Fail(domain::ErrConflict, "connector catalog id");
  }
  // An empty agent list is always allowed, even with no tools, so grants can be cleared on any
  // installation.
  if (!agents.empty() && read_tools.empty() && write_tools.empty()) {
    return Fail(domain::ErrConflict, "connector has no tools to grant");
  }
  return collaboration::ReplaceExplicitConnectorGrants(*repository_, ctx, workspace_id,
                                                       installation_id, principal.user_id,
                                                       agents, read_tools, write_tools);
}

Status Service::RevokeConnectorGrant(const Ctx& ctx, const domain::Principal& principal,
                                     std::string_view workspace_id,
                                     std::string_view installation_id,
                                     std::string_view grant_id) {
  // Authorized at installation scope; the repository finds the grant and revokes it.
  if (Status s = authorizer_->Authorize(ctx, principal, kActionConnectorWrite,
                                        ConnectorScope(workspace_id, {}, installation_id));
      !s) {
    return s;
  }
  return collaboration::RevokeConnectorGrant(*repository_, ctx, workspace_id, installation_id,
                                             grant_id, principal.user_id);
}

Result<ConnectorInstallationAccess> Service::ResolveConnectorInstallationAccess(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view installation_id, std::string_view agent_id, std::string_view session_id,
    std::string_view project_id) {
  // Access is resolved only for a known user, agent and session together.
  if (agent_id.empty() || session_id.empty() || principal.user_id.empty()) {
    return Fail(domain::ErrForbidden, "connector access scope");
  }
  // Both decisions must pass: the caller may read the agent in this session, and may read the
  // installation in the same project.
  const AccessCheck checks[] = {
      {kActionAgentRead, AgentScope(workspace_id, project_id, agent_id, session_id)},
      {kActionConnectorRead, ConnectorScope(workspace_id, project_id, installation_id)},
  };
  if (Status s = authorizer_->AuthorizeEach(ctx, principal, checks); !s) return Fail(s.error());
  return ConnectorInstallationAccessFor(*repository_, ctx, workspace_id, installation_id, agent_id,
                                        session_id, project_id, principal.user_id, false);
}

// Like ResolveConnectorInstallationAccess but with no session or project from the caller; the
// project is taken from the installation itself.
Result<ConnectorInstallationAccess> Service::InspectConnectorInstallation(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view installation_id, std::string_view agent_id) {
  if (agent_id.empty() || principal.user_id.empty()) {
    return Fail(domain::ErrForbidden, "connector access scope");
  }
  auto target =
      LoadConnectorInstallationRevocationTarget(*repository_, ctx, workspace_id, installation_id);
  if (!target) return Fail(target.error());
  // The agent is checked at workspace level, with no project or session.
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentRead,
                                        AgentScope(workspace_id, {}, agent_id, {}));
      !s) {
    return Fail(s.error());
  }
  if (Status s = authorizer_->Authorize(
          ctx, principal, kActionConnectorRead,
          ConnectorScope(workspace_id, target->project_id, installation_id));
      !s) {
    return Fail(s.error());
  }
  return ConnectorInstallationAccessFor(*repository_, ctx, workspace_id, installation_id, agent_id,
                                        {}, {}, principal.user_id, true);
}

// Returns the loaded installation only if it takes a credential, is pending or degraded and not
// revoked, and the caller may write it.
Result<ConnectorInstallation> Service::ConnectorCredentialTarget(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view installation_id) {
  auto installation =
      LoadConnectorInstallation(*repository_, ctx, workspace_id, installation_id);
  if (!installation) return Fail(installation.error());
  if (!ConnectorCredentialBindingValid(installation->catalog_id, installation->provider,
                                       installation->capability) ||
      !CredentialOrOAuthStatus(*installation)) {
    return Fail(domain::ErrConflict, "connector installation takes no credential");
  }
  // The scope is built from the stored workspace and project ids, not from the request's workspace
  // id.
  if (Status s = authorizer_->Authorize(
          ctx, principal, kActionConnectorWrite,
          ConnectorScope(installation->workspace_id, installation->project_id, installation->id));
      !s) {
    return Fail(s.error());
  }
  return installation;
}

// Similar to ConnectorCredentialTarget, but the catalog entry must use OAuth, and project
// installations need project manage.
Result<ConnectorInstallation> Service::ConnectorOAuthTarget(const Ctx& ctx,
                                                            const domain::Principal& principal,
                                                            std::string_view workspace_id,
                                                            std::string_view installation_id) {
  auto installation =
      LoadConnectorInstallation(*repository_, ctx, workspace_id, installation_id);
  if (!installation) return Fail(installation.error());
  const ConnectorCatalogEntry* entry = FindConnectorCatalogEntry(installation->catalog_id);
  // The stored provider and capability must still match the catalog entry; any mismatch means no
  // OAuth flow.
  if (entry == nullptr || entry->item.auth != "oauth" ||
      entry->item.provider != installation->provider ||
      entry->item.capability != installation->capability) {
    return Fail(domain::ErrConflict, "connector installation takes no OAuth flow");
  }
  if (!CredentialOrOAuthStatus(*installation)) {
    return Fail(domain::ErrConflict, "connector installation is not awaiting a credential");
  }
  const bool project = !installation->project_id.empty();
  if (Status s = authorizer_->Authorize(
          ctx, principal, project ? kActionProjectManage : kActionConnectorWrite,
          ConnectorScope(workspace_id, installation->project_id, installation->id));
      !s) {
    return Fail(s.error());
  }
  return installation;
}

// Holds a reference, so the Service must outlive this adapter.
ServiceConnectorAccess::ServiceConnectorAccess(Service& service) : service_(service) {}

// Forwards unchanged; the Service makes every decision.
Result<ConnectorInstallationAccess> ServiceConnectorAccess::ResolveConnectorInstallationAccess(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view installation_id, std::string_view agent_id, std::string_view session_id,
    std::string_view project_id) {
  return service_.ResolveConnectorInstallationAccess(ctx, principal, workspace_id,
                                                     installation_id, agent_id, session_id,
                                                     project_id);
}

// Forwards unchanged to the Service.
Result<ConnectorInstallationAccess> ServiceConnectorAccess::InspectConnectorInstallation(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view installation_id, std::string_view agent_id) {
  return service_.InspectConnectorInstallation(ctx, principal, workspace_id, installation_id,
                                               agent_id);
}

namespace {

// The two decisions every audited call needs, for the scope's user alone. A workspace id that
// is no UUID names no workspace; it never reaches a uuid column.
Status AuthorizeAuditScope(const Authorizer& authorizer, const Ctx& ctx,
                           std::string_view workspace_id, std::string_view installation_id,
                           const ConnectorInstallationAuditScope& scope) {
  // Checked before any query runs.
  if (!IsUUIDText(workspace_id)) return Fail(domain::ErrNotFound, "workspace id");
  // The principal carries only the scope's user id, so any other identity attached to the caller
  // plays no part in the decision.
  domain::Principal principal;
  principal.user_id = scope.user_id;
  if (Status s = authorizer.Authorize(
          ctx, principal, kActionAgentRead,
          AgentScope(workspace_id, scope.project_id, scope.agent_id, scope.session_id));
      !s) {
    return s;
  }
  // The second decision runs only if the agent read passed.
  return authorizer.Authorize(ctx, principal, kActionConnectorRead,
                              ConnectorScope(workspace_id, scope.project_id, installation_id));
}

}  // namespace

// The event is normalised and validated before the authorization queries, and is appended only
// when both decisions pass.
Status Service::AppendConnectorInstallationAudit(const Ctx& ctx, std::string_view workspace_id,
                                                 std::string_view installation_id,
                                                 const ConnectorInstallationAuditScope& scope,
                                                 domain::InternalAuditEvent event) {
  if (Status s = NormalizeConnectorInstallationAudit(scope, event); !s) return s;
  if (Status s = AuthorizeAuditScope(*authorizer_, ctx, workspace_id, installation_id, scope);
      !s) {
    return s;
  }
  return collaboration::AppendConnectorInstallationAudit(*repository_, ctx, workspace_id,
                                                         installation_id, scope, event);
}

// Times are normalised first so that validation sees the values that will be stored.
Status Service::AppendConnectorInstallationUsageOutcome(
    const Ctx& ctx, std::string_view workspace_id, std::string_view installation_id,
    const ConnectorInstallationAuditScope& scope, domain::UsageOutcome outcome) {
  NormalizeUsageOutcomeTimes(outcome);
  if (Status s = ValidateConnectorInstallationUsageOutcome(scope, outcome); !s) return s;
  if (Status s = AuthorizeAuditScope(*authorizer_, ctx, workspace_id, installation_id, scope);
      !s) {
    return s;
  }
  return collaboration::AppendConnectorInstallationUsageOutcome(*repository_, ctx, workspace_id,
                                                                installation_id, scope, outcome);
}

}  // namespace keelhouse::collaboration
