#pragma once
// The parts the two subscription proxy route families share: the runtime's provider and
// model records, and what tells a family's routes apart. Private to this package.

#include <cstdint>
#include <functional>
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

}  // namespace keelhouse::httpapi
