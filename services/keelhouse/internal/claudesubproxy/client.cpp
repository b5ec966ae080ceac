#include "services/keelhouse/internal/claudesubproxy/client.hpp"

#include <utility>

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

qor::Result<std::unique_ptr<Client>> New(std::string_view origin, std::string api_key,
                                         std::string admin_api_key) {
  return Client::Open<Client>(kFlavor, origin, std::move(api_key), std::move(admin_api_key));
}

}  // namespace keelhouse::claudesubproxy
