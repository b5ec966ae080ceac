#pragma once
// keelhouse's client of the Codex (ChatGPT) subscription proxy: its state, the OAuth login
// of accounts, their removal, and its models. "/admin" paths take the admin key, or the
// inference key when the admin key is empty; every other path the inference key. Built once;
// thread-safe; every call blocks for at most 20 s and the caller's deadline, and is never
// retried.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/subproxy/client.hpp"
#include "services/keelhouse/internal/subproxy/exchange.hpp"

namespace keelhouse::codexsubproxy {

inline constexpr qor::Sentinel ErrUpstream{qor::ErrorKind::kUnavailable,
                                           "codex sub-proxy request failed"};
// 401 or 403; such errors also match ErrUpstream.
inline constexpr qor::Sentinel ErrUnauthorized{qor::ErrorKind::kUnavailable,
                                               "codex sub-proxy rejected the credential"};

// The proxy's lenient number: the JSON text trimmed of white space and then of leading and
// trailing double quotes; empty or "null" leaves value unchanged; otherwise a decimal
// floating-point number truncated toward zero; text that does not parse (or does not fit)
// leaves value unchanged. Never fails.
void ParseLenientNumber(std::string_view json_text, int64_t& value);

struct Quota {
  std::string plan;
  // null or absent: nullopt; any other value: present, 0 unless it reads as a number.
  std::optional<int64_t> primary_used_percent;
  std::optional<int64_t> secondary_used_percent;
};

struct OAuthStart {
  std::string authorize_url;
  std::string state;
  std::string redirect_uri;
};

struct OAuthCompleteInput {
  std::string state;
  std::string code;
};

using ModelInfo = subproxy::ModelInfo;

struct Account {
  std::string id;
  std::string name;
  int64_t priority = 0;
  std::string plan;
  bool managed = false;
  bool limited = false;
  bool has_refresh_token = false;
  int64_t expires_at_ms = 0;
  std::map<std::string, int64_t> limited_models_for_s;
  std::optional<Quota> quota;
};

struct Diagnostics {
  std::string status;
  std::string transport;
  std::string codex_cli_version;
  std::vector<Account> accounts;  // empty, never missing, when the proxy sent none
};

void DecodeJson(qor::json::ObjectReader& o, Quota& v);
void DecodeJson(qor::json::ObjectReader& o, OAuthStart& v);
void DecodeJson(qor::json::ObjectReader& o, Account& v);
void DecodeJson(qor::json::ObjectReader& o, Diagnostics& v);
// The proxy's keys; empty plan, lists, maps and an absent quota left out.
void WriteJson(qor::json::Writer& w, const Quota& v);
void WriteJson(qor::json::Writer& w, const Account& v);
void WriteJson(qor::json::Writer& w, const Diagnostics& v);

// The calls and their contracts are BasicClient's.
class Client : public subproxy::BasicClient<Diagnostics, OAuthStart, Account> {
 private:
  friend BasicClient;
  friend qor::Result<std::unique_ptr<Client>> New(std::string_view origin, std::string api_key,
                                                  std::string admin_api_key);
  explicit Client(std::unique_ptr<subproxy::Exchange> exchange)
      : BasicClient(std::move(exchange)) {}
};

// The origin rules and errors of the Claude client, with "codex" in place of "claude".
qor::Result<std::unique_ptr<Client>> New(std::string_view origin, std::string api_key,
                                         std::string admin_api_key);

}  // namespace keelhouse::codexsubproxy
