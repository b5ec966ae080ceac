#pragma once
// tidewire's access decisions, asked of keelhouse's authorization route.

#include <memory>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/client.hpp"
#include "services/tidewire/scope.hpp"

namespace tidewire::authz {

// What keelhouse granted: the principal's access generation for the scope and when it decided.
struct AuthorizationDecision {
  bool allowed = false;
  std::string generation;
  qor::Time authorized_at{};
};

// The access decision of every realtime route and task.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // A decision only when access is granted; ErrDenied when refused; any other error means no
  // decision could be had. Blocks for one exchange with the decider.
  virtual qor::Result<AuthorizationDecision> Authorize(const qor::Ctx& ctx,
                                                       const Principal& principal,
                                                       std::string_view action,
                                                       const Scope& scope) const = 0;
};

// Posts {"action", "principal", "scope"} to keelhouse with the service token as bearer. Holds
// no mutable state and never retries; one instance serves every task at once.
class HTTPAuthorizer final : public Authorizer {
 public:
  // Errors, in this order of checks: the principal's and scope's validation error (nothing
  // sent); "authorization service unavailable: <transport error>"; ErrDenied for 401, 403 and
  // a 200 that does not allow; "authorization service returned an invalid decision" for a 200
  // body that does not decode (over 65,536 bytes, an undeclared member, a wrong type);
  // "authorization service omitted the membership generation" and "authorization service
  // omitted the authorization timestamp"; "authorization service returned <status>" for any
  // other status, redirects included.
  qor::Result<AuthorizationDecision> Authorize(const qor::Ctx& ctx, const Principal& principal,
                                               std::string_view action,
                                               const Scope& scope) const override;

 private:
  friend qor::Result<std::unique_ptr<HTTPAuthorizer>> NewHTTPAuthorizer(
      std::string_view raw_url, std::string_view service_token,
      std::unique_ptr<qor::net::Client> client);
  HTTPAuthorizer() = default;

  std::string endpoint_;  // the route's whole URL, used unchanged
  std::string token_;     // as configured, untrimmed
  std::unique_ptr<qor::net::Client> client_;
};

// The internal-URL error with the label "authorization service"; "authorization service token
// is required" for a token that is blank once trimmed. Without a client, one of its own: 5 s
// for the whole exchange, no proxy, redirects not followed.
qor::Result<std::unique_ptr<HTTPAuthorizer>> NewHTTPAuthorizer(
    std::string_view raw_url, std::string_view service_token,
    std::unique_ptr<qor::net::Client> client = nullptr);

}  // namespace tidewire::authz
