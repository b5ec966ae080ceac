#pragma once
// The parts the two subscription proxy route families share: the runtime's provider and
// model records, and what tells a family's routes apart. Private to this package.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/http.hpp"

namespace keelhouse::httpapi {

// A model provider of the agent's runtime.
struct harrowProvider {
  int64_t id = 0;
  std::string name;
  std::string framework;
  std::string base_url;  // omitted when empty
};

// A model of the agent's runtime.
struct harrowModel {
  int64_t id = 0;
  int64_t provider_id = 0;  // omitted when zero
  std::string model;
  std::string display_name;  // omitted when empty
  bool enabled = false;
  bool is_classifier = false;
  std::string kind;       // omitted when empty
  std::string tier_hint;  // omitted when empty
  std::optional<qor::json::Value> metadata;  // an object; omitted when absent or empty
};

void DecodeJson(qor::json::ObjectReader& o, harrowProvider& v);
void DecodeJson(qor::json::ObjectReader& o, harrowModel& v);
void WriteJson(qor::json::Writer& w, const harrowProvider& v);
// The creation body: every member but "id", with the omissions above.
void WriteHarrowModelBody(qor::json::Writer& w, const harrowModel& v);

// One proxy's route family: its path word, audit prefix, login texts and client calls.
struct SubProxyFamily {
  std::string_view path;   // "claude-sub-proxy"
  std::string_view audit;  // "agent.claude_sub_proxy"
  std::string_view invalid_login_slug, invalid_login_title;
  std::string_view login_failed_slug, login_failed_title, login_failed_detail;

  std::function<std::string()> base_url;
  // The proxy's diagnostics as JSON text, and its model ids.
  std::function<qor::Result<std::string>(const qor::Ctx&)> diagnostics;
  std::function<qor::Result<std::vector<std::string>>(const qor::Ctx&)> models;
  // The 201 body of the OAuth start.
  std::function<qor::Result<std::string>(const qor::Ctx&)> oauth_start;
  // The account as JSON text and its name.
  std::function<qor::Result<std::pair<std::string, std::string>>(
      const qor::Ctx&, std::string_view state, std::string_view code)>
      oauth_complete;
  std::function<qor::Status(const qor::Ctx&, std::string_view account_id)> delete_account;
  // Whether an error of the client means the proxy refused or failed the exchange.
  std::function<bool(const qor::Error&)> upstream_not_unauthorized;
  // The proxy error mapping; the connect route.
  std::function<qor::net::Response(const qor::net::Request&, const qor::Error&)> fail;
  std::function<qor::net::Response(qor::net::Request&)> connect;
};

// The client calls of a family, for either proxy's Client (its records encoded by the
// WriteJson of their package).
template <class Client>
void BindSubProxyClient(SubProxyFamily& f, const Client* client, const qor::Sentinel& upstream,
                        const qor::Sentinel& unauthorized) {
  auto encoded = [](const auto& value) {
    std::string out;
    qor::json::Writer w(out);
    WriteJson(w, value);
    return out;
  };
  f.base_url = [client] { return client->ProviderBaseURL(); };
  f.diagnostics = [client, encoded](const qor::Ctx& ctx) -> qor::Result<std::string> {
    auto d = client->Diagnostics(ctx);
    if (!d) return qor::Fail(d.error());
    return encoded(*d);
  };
  f.models = [client](const qor::Ctx& ctx) { return client->Models(ctx); };
  f.oauth_start = [client](const qor::Ctx& ctx) -> qor::Result<std::string> {
    auto s = client->OAuthStart(ctx);
    if (!s) return qor::Fail(s.error());
    std::string out;
    qor::json::Writer w(out);
    w.BeginObject().Key("authorizeUrl").String(s->authorize_url).Key("state").String(s->state);
    if constexpr (requires { s->redirect_uri; }) w.Key("redirectUri").String(s->redirect_uri);
    w.EndObject();
    return out;
  };
  f.oauth_complete = [client, encoded](const qor::Ctx& ctx, std::string_view state,
                                       std::string_view code)
      -> qor::Result<std::pair<std::string, std::string>> {
    auto a = client->OAuthComplete(ctx, state, code);
    if (!a) return qor::Fail(a.error());
    return std::make_pair(encoded(*a), a->name);
  };
  f.delete_account = [client](const qor::Ctx& ctx, std::string_view id) {
    return client->DeleteAccount(ctx, id);
  };
  f.upstream_not_unauthorized = [&upstream, &unauthorized](const qor::Error& err) {
    return err.Is(upstream) && !err.Is(unauthorized);
  };
}

// The runtime's models of one provider by their "model" name (a later entry replaces an
// earlier one); `classifier` tells whether an enabled classifier is among them.
template <class Model>
std::map<std::string, Model> IndexProviderModels(std::vector<Model>& models, int64_t provider_id,
                                                 bool& classifier) {
  std::map<std::string, Model> index;
  classifier = false;
  for (Model& m : models) {
    if (m.provider_id != provider_id) continue;
    classifier = classifier || (m.enabled && m.is_classifier);
    index.insert_or_assign(m.model, std::move(m));
  }
  return index;
}

}  // namespace keelhouse::httpapi
