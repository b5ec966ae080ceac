// The steps both subscription proxy route families share: the pinning check, status, OAuth
// start and completion, account removal, and the runtime calls of connect.
#include "services/keelhouse/internal/httpapi/subscription_proxy.hpp"

#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"
#include "services/keelhouse/internal/httpapi/subscription_model_capabilities.hpp"
#include "services/keelhouse/internal/rbac/rbac.hpp"

namespace keelhouse::httpapi {

using Reader = std::function<void(qor::json::ObjectReader&)>;

// Reads the provider as the runtime sends it, with snake_case member names; members not named here
// are not read into the struct.
void DecodeJson(qor::json::ObjectReader& o, harrowProvider& v) {
  o.Field("id", v.id);
  o.Field("name", v.name);
  o.Field("framework", v.framework);
  o.Field("base_url", v.base_url);
}

void DecodeJson(qor::json::ObjectReader& o, harrowModel& v) {
  o.Field("id", v.id);
  o.Field("provider_id", v.provider_id);
  o.Field("model", v.model);
  o.Field("display_name", v.display_name);
  o.Field("enabled", v.enabled);
  o.Field("is_classifier", v.is_classifier);
  o.Field("kind", v.kind);
  o.Field("tier_hint", v.tier_hint);
  // Only an object is kept as metadata. Null leaves the field unset, and any other kind reports a
  // type error expecting an object.
  o.Each("metadata", [&](qor::json::Element e) {
    if (e.kind() == qor::json::Kind::kObject) {
      v.metadata = e.ToValue();
    } else if (!e.is_null()) {
      e.TypeError("object");
    }
  });
}

// base_url is left out when empty rather than sent as "".
void WriteJson(qor::json::Writer& w, const harrowProvider& v) {
  w.BeginObject();
  w.Key("id").Int(v.id);
  w.Key("name").String(v.name);
  w.Key("framework").String(v.framework);
  if (!v.base_url.empty()) w.Key("base_url").String(v.base_url);
  w.EndObject();
}

// Writes a model for the runtime's create endpoint. The id is never written, provider_id is
// skipped when 0, enabled and is_classifier are always present, and metadata is sent only as a
// non-empty object.
void WriteHarrowModelBody(qor::json::Writer& w, const harrowModel& v) {
  w.BeginObject();
  if (v.provider_id != 0) w.Key("provider_id").Int(v.provider_id);
  w.Key("model").String(v.model);
  if (!v.display_name.empty()) w.Key("display_name").String(v.display_name);
  w.Key("enabled").Bool(v.enabled);
  w.Key("is_classifier").Bool(v.is_classifier);
  if (!v.kind.empty()) w.Key("kind").String(v.kind);
  if (!v.tier_hint.empty()) w.Key("tier_hint").String(v.tier_hint);
  if (v.metadata && v.metadata->is_object() && !v.metadata->members().empty()) {
    w.Key("metadata").Value(*v.metadata);
  }
  w.EndObject();
}

// The handlers capture the family's address, so family must outlive the mux. The mutating routes
// are wrapped in AuditMutationAttempt, while status is not. connect goes straight to the family's
// own handler without passing through authorizeSubscriptionProxy here.
void Server::registerSubProxyRoutes(qor::net::Mux& p, const SubProxyFamily& family) {
  const std::string base =
      qor::StrCat("/api/v1/workspaces/{workspaceID}/agents/{agentID}/", family.path);
  const SubProxyFamily* f = &family;
  Add(p, qor::StrCat("GET ", base, "/status"),
      [this, f](qor::net::Request& r) { return subProxyStatus(r, *f); });
  Add(p, qor::StrCat("POST ", base, "/oauth/start"),
      AuditMutationAttempt([this, f](qor::net::Request& r) { return subProxyOAuthStart(r, *f); }));
  Add(
      p, qor::StrCat("POST ", base, "/oauth/complete"),
      AuditMutationAttempt([this, f](qor::net::Request& r) { return subProxyOAuthComplete(r, *f); }),
      true);
  Add(p, qor::StrCat("POST ", base, "/connect"),
      AuditMutationAttempt([f](qor::net::Request& r) { return f->connect(r); }));
  Add(p, qor::StrCat("DELETE ", base, "/accounts/{accountID}"),
      AuditMutationAttempt(
          [this, f](qor::net::Request& r) { return subProxyDeleteAccount(r, *f); }));
}

// Returns nullopt when the request may proceed, otherwise the response to send. The checks run in
// order: a principal, then kAgentWrite on the agent's scope, then the pin. In a shared setup, any
// agent in the configured workspace passes; otherwise the agent id must match as well.
std::optional<qor::net::Response> Server::authorizeSubscriptionProxy(
    const qor::net::Request& req) const {
  auto principal = auth::PrincipalFrom(req.ctx);
  if (!principal) return WriteDomainError(req, domain::ErrForbidden);
  const std::string workspace_id(req.PathValue("workspaceID"));
  const std::string agent_id(req.PathValue("agentID"));
  collaboration::ResourceScope scope;
  scope.workspace_id = workspace_id;
  scope.agent_id = agent_id;
  if (qor::Status st = collaboration_->Authorize(req.ctx, *principal, rbac::kAgentWrite, scope);
      !st) {
    return Fail(req, st.error());
  }
  // Only after the right is settled, so that a caller without it learns nothing of the pin.
  if (workspace_id != config_.subscription_proxy_workspace_id ||
      (!config_.subscription_proxy_workspace_shared &&
       agent_id != config_.subscription_proxy_agent_id)) {
    return WriteProblem(req, 404, "subscription-proxy-unassigned", "Subscription login unavailable",
                        "No isolated subscription proxy is assigned to this agent.");
  }
  return std::nullopt;
}

// "configured" is always true because an unpinned request has already been refused. The
// diagnostics are embedded as raw JSON exactly as the family returned them.
qor::net::Response Server::subProxyStatus(qor::net::Request& req, const SubProxyFamily& family) {
  if (auto refused = authorizeSubscriptionProxy(req)) return std::move(*refused);
  auto diagnostics = family.diagnostics(req.ctx);
  if (!diagnostics) return family.fail(req, diagnostics.error());
  auto models = family.models(req.ctx);
  if (!models) return family.fail(req, models.error());
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject();
  w.Key("configured").Bool(true);
  w.Key("workspaceShared").Bool(config_.subscription_proxy_workspace_shared);
  w.Key("baseUrl").String(family.base_url());
  w.Key("diagnostics").Raw(*diagnostics);
  w.Key("models").BeginArray();
  for (const std::string& id : *models) w.String(id);
  w.EndArray();
  w.EndObject();
  return WriteJson(200, std::move(body));
}

qor::net::Response Server::subProxyOAuthStart(qor::net::Request& req,
                                              const SubProxyFamily& family) {
  if (auto refused = authorizeSubscriptionProxy(req)) return std::move(*refused);
  // The family's start payload is returned verbatim with 201.
  auto started = family.oauth_start(req.ctx);
  if (!started) return family.fail(req, started.error());
  return WriteJson(201, std::move(*started));
}

qor::net::Response Server::subProxyOAuthComplete(qor::net::Request& req,
                                                 const SubProxyFamily& family) {
  if (auto refused = authorizeSubscriptionProxy(req)) return std::move(*refused);
  std::string state, code;
  if (auto bad = DecodeJson(req, [&](qor::json::ObjectReader& o) {
        o.Field("state", state);
        o.Field("code", code);
      })) {
    return std::move(*bad);
  }
  // Absent fields leave the strings empty, so this one check covers both missing and blank values.
  if (state.empty() || code.empty()) {
    return WriteProblem(req, 400, family.invalid_login_slug, family.invalid_login_title,
                        "The authorization state and code are required.");
  }
  auto account = family.oauth_complete(req.ctx, state, code);
  if (!account) {
    // Errors the family classifies this way become a fixed 502 login failure; all other errors go
    // through the family's own mapping.
    if (family.upstream_not_unauthorized(account.error())) {
      return WriteProblem(req, 502, family.login_failed_slug, family.login_failed_title,
                          family.login_failed_detail);
    }
    return family.fail(req, account.error());
  }
  const std::string agent_id(req.PathValue("agentID"));
  // Audited only after the exchange succeeds. account->second is the account identifier recorded,
  // while account->first is the raw JSON returned to the client.
  Audit(req, std::string(req.PathValue("workspaceID")), qor::StrCat(family.audit, ".oauth_completed"),
        "agent", agent_id,
        {{"agentId", qor::json::Value::String(agent_id)},
         {"account", qor::json::Value::String(account->second)}});
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("account").Raw(account->first).EndObject();
  return WriteJson(201, std::move(body));
}

qor::net::Response Server::subProxyDeleteAccount(qor::net::Request& req,
                                                 const SubProxyFamily& family) {
  if (auto refused = authorizeSubscriptionProxy(req)) return std::move(*refused);
  const std::string account_id(req.PathValue("accountID"));
  // The deletion is audited only when it succeeds, and the response is then 204 with no body.
  if (qor::Status st = family.delete_account(req.ctx, account_id); !st) {
    return family.fail(req, st.error());
  }
  const std::string agent_id(req.PathValue("agentID"));
  Audit(req, std::string(req.PathValue("workspaceID")), qor::StrCat(family.audit, ".account_deleted"),
        "agent", agent_id,
        {{"agentId", qor::json::Value::String(agent_id)},
         {"account", qor::json::Value::String(account_id)}});
  return WriteNoContent();
}

// Calls the agent's runtime as the signed-in user. The user's role must come from a membership in
// the path's workspace and must allow kAgentWrite. Any non-2xx answer becomes an internal error:
// for example, a 404 reads "harrow GET /api/models returned status 404". The runtime's answer is
// decoded into the caller's reader only when a reader is given and the body is non-empty.
qor::Status Server::callHarrow(const qor::net::Request& req, std::string_view method,
                               std::string_view path, const std::optional<std::string>& body,
                               const Reader* read) const {
  auto principal = auth::PrincipalFrom(req.ctx);
  if (!principal) return qor::Fail(domain::ErrUnauthenticated);
  const std::string workspace_id(req.PathValue("workspaceID"));
  auto membership = store_.Membership(req.ctx, workspace_id, principal->user_id);
  if (!membership) return qor::Fail(membership.error());
  if (!rbac::Allowed(membership->role, rbac::kAgentWrite)) return qor::Fail(domain::ErrForbidden);
  auto answer = agent_runtime_proxy_->CallAs(req.ctx, workspace_id, req.PathValue("agentID"),
                                             principal->user_id, membership->role.text(), method,
                                             path, body.value_or(""));
  if (!answer) return qor::Fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return qor::Fail(qor::ErrorKind::kInternal,
                     qor::StrCat("harrow ", method, " ", path, " returned status ", answer->status));
  }
  if (read == nullptr || answer->body.empty()) return qor::Ok();
  qor::json::DecodeOptions options;
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  // A top-level null decodes as an empty record, so the reader sees no fields and its targets keep
  // their defaults.
  options.top_level_null = qor::json::TopLevelNull::kEmptyRecord;
  return qor::json::DecodeObject(answer->body, options, *read);
}

// An empty body or a null answer yields an empty vector rather than an error.
qor::Result<std::vector<harrowModel>> Server::listHarrowModels(const qor::net::Request& req) const {
  std::vector<harrowModel> models;
  const Reader read = [&](qor::json::ObjectReader& o) { o.Field("models", models); };
  if (qor::Status st = callHarrow(req, "GET", "/api/models", std::nullopt, &read); !st) {
    return qor::Fail(st.error());
  }
  return models;
}

// Posts the model without an id and reads the created one from "model". If the response body is
// empty, the default-constructed created is returned.
qor::Result<harrowModel> Server::createHarrowModel(const qor::net::Request& req,
                                                   const harrowModel& model) const {
  std::string body;
  qor::json::Writer w(body);
  WriteHarrowModelBody(w, model);
  harrowModel created;
  const Reader read = [&](qor::json::ObjectReader& o) { o.Field("model", created); };
  if (qor::Status st = callHarrow(req, "POST", "/api/models", body, &read); !st) {
    return qor::Fail(st.error());
  }
  return created;
}

// proxy_id becomes the image model id in the metadata. When nothing changed, no request is made at
// all; otherwise only the metadata member is sent, by PUT to the stored model's id.
qor::Status Server::refreshHarrowModel(const qor::net::Request& req, const harrowModel& stored,
                                       std::string_view proxy_id,
                                       const std::optional<std::vector<std::string>>& capabilities,
                                       const std::vector<std::string>& input,
                                       const std::vector<std::string>& fallback) const {
  auto next = subscriptionModelMetadata(stored.metadata, proxy_id, capabilities, input, fallback);
  if (!next.changed) return qor::Ok();
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("metadata").Value(next.metadata).EndObject();
  return callHarrow(req, "PUT", qor::StrCat("/api/models/", stored.id), body, nullptr);
}

// Records the provider id and the model ids in the audit entry, then returns the provider and the
// same model ids with 201.
qor::net::Response Server::subProxyConnected(const qor::net::Request& req, std::string_view audit,
                                             const harrowProvider& provider,
                                             const std::vector<std::string>& models) const {
  const std::string agent_id(req.PathValue("agentID"));
  qor::json::Value ids = qor::json::Value::Array();
  for (const std::string& id : models) ids.Push(qor::json::Value::String(id));
  Audit(req, std::string(req.PathValue("workspaceID")), qor::StrCat(audit, ".connected"), "agent",
        agent_id,
        {{"agentId", qor::json::Value::String(agent_id)},
         {"providerId", qor::json::Value::Int(provider.id)},
         {"models", std::move(ids)}});
  std::string body;
  qor::json::Writer w(body);
  w.BeginObject().Key("provider");
  WriteJson(w, provider);
  w.Key("models").BeginArray();
  for (const std::string& id : models) w.String(id);
  w.EndArray().EndObject();
  return WriteJson(201, std::move(body));
}

}  // namespace keelhouse::httpapi
