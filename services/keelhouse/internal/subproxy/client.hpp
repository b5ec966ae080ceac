#pragma once
// The admin and model calls both proxy clients make, over one proxy's records. Each
// proxy's package derives its Client from BasicClient with its own records and flavor, so
// only the record decoding (DecodeJson of each record) tells them apart.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/subproxy/exchange.hpp"

namespace keelhouse::subproxy {

// DiagnosticsRecord, OAuthStartRecord and AccountRecord are read by their DecodeJson.
// Immutable after construction; thread-safe; every call blocks for at most 20 s and the
// caller's deadline, and is never retried. Errors are those of Exchange::Do.
template <class DiagnosticsRecord, class OAuthStartRecord, class AccountRecord>
class BasicClient {
 public:
  BasicClient(const BasicClient&) = delete;
  BasicClient& operator=(const BasicClient&) = delete;

  // GET /admin/diagnostics.
  qor::Result<DiagnosticsRecord> Diagnostics(const qor::Ctx& ctx) const {
    return exchange_->template Read<DiagnosticsRecord>(ctx, "GET", "/admin/diagnostics",
                                                       std::nullopt);
  }
  // GET /v1/models: the "data" entries with a non-empty id, in the proxy's order.
  qor::Result<std::vector<ModelInfo>> ModelDetails(const qor::Ctx& ctx) const {
    return ReadModels<ModelInfo>(*exchange_, ctx);
  }
  // The ids of ModelDetails.
  qor::Result<std::vector<std::string>> Models(const qor::Ctx& ctx) const {
    return ReadModelIDs<ModelInfo>(*exchange_, ctx);
  }
  // POST /admin/oauth/start with {}.
  qor::Result<OAuthStartRecord> OAuthStart(const qor::Ctx& ctx) const {
    return exchange_->template Read<OAuthStartRecord>(ctx, "POST", "/admin/oauth/start", "{}");
  }
  // POST /admin/oauth/complete; an empty 2xx body gives a zero account.
  qor::Result<AccountRecord> OAuthComplete(const qor::Ctx& ctx, std::string_view state,
                                           std::string_view code) const {
    return exchange_->template Read<AccountRecord>(ctx, "POST", "/admin/oauth/complete",
                                                   OAuthCompleteBody(state, code), "account");
  }
  // DELETE /admin/accounts/<id escaped as one path segment>.
  qor::Status DeleteAccount(const qor::Ctx& ctx, std::string_view account_id) const {
    return exchange_->Do(ctx, "DELETE",
                         qor::StrCat("/admin/accounts/", EscapePathSegment(account_id)),
                         std::nullopt, nullptr);
  }

  const std::string& APIKey() const { return exchange_->api_key(); }
  // The origin followed by "/v1".
  std::string ProviderBaseURL() const { return qor::StrCat(exchange_->origin(), "/v1"); }

 protected:
  explicit BasicClient(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  ~BasicClient() = default;

  // A Derived client over a new exchange (Exchange::New's origin rules and errors).
  // Derived is constructible from the exchange by this class.
  template <class Derived>
  static qor::Result<std::unique_ptr<Derived>> Open(const Flavor& flavor, std::string_view origin,
                                                    std::string api_key, std::string admin_key) {
    auto exchange = Exchange::New(flavor, origin, std::move(api_key), std::move(admin_key));
    if (!exchange) return qor::Fail(exchange.error());
    return std::unique_ptr<Derived>(new Derived(std::move(*exchange)));
  }

 private:
  std::unique_ptr<Exchange> exchange_;
};

}  // namespace keelhouse::subproxy
