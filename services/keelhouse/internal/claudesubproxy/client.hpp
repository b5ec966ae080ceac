#pragma once
// keelhouse's client of the Claude subscription proxy: its state, the OAuth login of
// accounts, their removal, and its models. The admin key is sent on "/admin" paths (none when
// it is empty), the inference key everywhere else. Built once; thread-safe; every call blocks
// for at most 20 s and the caller's deadline, and is never retried.

#include <cstdint>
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

namespace keelhouse::claudesubproxy {

// The proxy could not be reached or answered a status outside 2xx.
inline constexpr qor::Sentinel ErrUpstream{qor::ErrorKind::kUnavailable,
                                           "claude sub-proxy request failed"};
// The proxy refused the key (401 or 403); such errors also match ErrUpstream.
inline constexpr qor::Sentinel ErrUnauthorized{qor::ErrorKind::kUnavailable,
                                               "claude sub-proxy rejected the credential"};

struct OAuthStart {
  std::string authorize_url;
  std::string state;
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
  bool managed = false;
  bool limited = false;
  bool has_refresh_token = false;
  int64_t expires_at_ms = 0;
};

struct Diagnostics {
  std::string status;
  std::string transport;
  std::string cc_version;
  std::vector<Account> accounts;  // empty, never missing, when the proxy sent none
};

void DecodeJson(qor::json::ObjectReader& o, OAuthStart& v);
void DecodeJson(qor::json::ObjectReader& o, Account& v);
void DecodeJson(qor::json::ObjectReader& o, Diagnostics& v);
// The same keys as the proxy's; empty lists of a model left out.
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

// Errors: "claude sub-proxy origin: ..." when the origin does not parse, "... must be
// http(s)", "... must be a bare http(s) origin", "... must not carry a path" (trailing "/"
// are dropped first). Neither key is required.
qor::Result<std::unique_ptr<Client>> New(std::string_view origin, std::string api_key,
                                         std::string admin_api_key);

}  // namespace keelhouse::claudesubproxy
