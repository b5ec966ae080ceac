#include "services/keelhouse/internal/claudesubproxy/client.hpp"

#include <utility>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/subproxy/exchange.hpp"

namespace keelhouse::claudesubproxy {
namespace {

constexpr subproxy::Flavor kFlavor{"claude", &ErrUpstream, &ErrUnauthorized, false};

}  // namespace

void DecodeJson(qor::json::ObjectReader& o, struct OAuthStart& v) {
  o.Field("authorize_url", v.authorize_url);
  o.Field("state", v.state);
}

void DecodeJson(qor::json::ObjectReader& o, Account& v) {
  o.Field("id", v.id);
  o.Field("name", v.name);
  o.Field("priority", v.priority);
  o.Field("managed", v.managed);
  o.Field("limited", v.limited);
  o.Field("has_refresh_token", v.has_refresh_token);
  o.Field("expires_at_ms", v.expires_at_ms);
}

void DecodeJson(qor::json::ObjectReader& o, struct Diagnostics& v) {
  o.Field("status", v.status);
  o.Field("transport", v.transport);
  o.Field("cc_version", v.cc_version);
  o.Field("accounts", v.accounts);
}

void WriteJson(qor::json::Writer& w, const Account& v) {
  w.BeginObject();
  w.Key("id").String(v.id);
  w.Key("name").String(v.name);
  w.Key("priority").Int(v.priority);
  w.Key("managed").Bool(v.managed);
  w.Key("limited").Bool(v.limited);
  w.Key("has_refresh_token").Bool(v.has_refresh_token);
  w.Key("expires_at_ms").Int(v.expires_at_ms);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const struct Diagnostics& v) {
  w.BeginObject();
  w.Key("status").String(v.status);
  w.Key("transport").String(v.transport);
  w.Key("cc_version").String(v.cc_version);
  w.Key("accounts").BeginArray();
  for (const Account& a : v.accounts) WriteJson(w, a);
  w.EndArray();
  w.EndObject();
}

Client::Client(std::unique_ptr<subproxy::Exchange> exchange) : exchange_(std::move(exchange)) {}
Client::~Client() = default;

qor::Result<std::unique_ptr<Client>> New(std::string_view origin, std::string api_key,
                                         std::string admin_api_key) {
  auto exchange =
      subproxy::Exchange::New(kFlavor, origin, std::move(api_key), std::move(admin_api_key));
  if (!exchange) return qor::Fail(exchange.error());
  return std::unique_ptr<Client>(new Client(std::move(*exchange)));
}

qor::Result<struct Diagnostics> Client::Diagnostics(const qor::Ctx& ctx) const {
  return exchange_->Read<struct Diagnostics>(ctx, "GET", "/admin/diagnostics", std::nullopt);
}

qor::Result<std::vector<ModelInfo>> Client::ModelDetails(const qor::Ctx& ctx) const {
  return subproxy::ReadModels<ModelInfo>(*exchange_, ctx);
}

qor::Result<std::vector<std::string>> Client::Models(const qor::Ctx& ctx) const {
  return subproxy::ReadModelIDs<ModelInfo>(*exchange_, ctx);
}

qor::Result<struct OAuthStart> Client::OAuthStart(const qor::Ctx& ctx) const {
  return exchange_->Read<struct OAuthStart>(ctx, "POST", "/admin/oauth/start", "{}");
}

qor::Result<Account> Client::OAuthComplete(const qor::Ctx& ctx, std::string_view state,
                                           std::string_view code) const {
  return exchange_->Read<Account>(ctx, "POST", "/admin/oauth/complete",
                                  subproxy::OAuthCompleteBody(state, code), "account");
}

qor::Status Client::DeleteAccount(const qor::Ctx& ctx, std::string_view account_id) const {
  return exchange_->Do(ctx, "DELETE",
                       qor::StrCat("/admin/accounts/", subproxy::EscapePathSegment(account_id)),
                       std::nullopt, nullptr);
}

const std::string& Client::APIKey() const { return exchange_->api_key(); }
std::string Client::ProviderBaseURL() const { return qor::StrCat(exchange_->origin(), "/v1"); }

}  // namespace keelhouse::claudesubproxy
