#pragma once
// Local accounts of a single-machine installation: the discovery document, registration with
// the installation's enrollment key, sign-in with e-mail and password (answered with a normal
// device session), the change of password, e-mail or name, the account's details, and the
// OAuth continuation bridge that lends a device session's authority to the user's browser for
// the Shopify install flow. The service is also the authenticator's account resolver.
//
// Blocking: every operation may wait on the database and on the password-hash pool (two
// threads of its own). Thread-safe; the attempt counts are guarded by one mutex held only
// while they are updated. The pool and the store are not owned and must outlive the service.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"
#include "services/keelhouse/internal/auth/auth.hpp"
#include "services/keelhouse/internal/nativeauth/hash_pool.hpp"
#include "services/keelhouse/internal/nativeauth/limiter.hpp"

namespace qor::pg {
class Pool;
}
namespace keelhouse::store {
class Postgres;
}

namespace keelhouse::nativeauth {

inline constexpr std::string_view kBridgeCookie = "__Host-qor-oauth-bridge";

// The value of the first cookie of that name across every Cookie header.
std::optional<std::string> RequestCookie(const qor::net::Request& req, std::string_view name);

class Service final : public auth::KratosResolver {
 public:
  // enrollment_key shorter than 32 bytes refuses every registration. clock null: wall clock.
  Service(qor::pg::Pool& pool, store::Postgres& db, std::string enrollment_key,
          const qor::Clock* clock = nullptr);

  // Serves the discovery document and the local-auth paths; every other request goes to next.
  qor::net::Handler Handler(qor::net::Handler next);

  // The account resolver: the bridge cookie on POST /api/v1/oauth/shopify/complete resolves to
  // the bridged account; everything else is domain::ErrUnauthenticated.
  qor::Result<auth::KratosIdentity> Resolve(const qor::Ctx& ctx, const qor::net::Request& req) override;

  // Verifies the current password of a device principal before a workspace deletion and
  // answers ctx extended with the store's deletion proof (the stored password hash, the
  // confirmation and the current time), which SoftDeleteWorkspace re-checks. Counts against
  // the shared per-address limiter once the principal is a device principal, the password is
  // 1 to 1024 bytes and the confirmation 1 to 120 bytes. Refusals (other principals, sizes,
  // the limiter, a wrong password) are domain::ErrForbidden; an unreadable account is
  // domain::ErrUnauthenticated. Blocks on the database and one password hash.
  qor::Result<qor::Ctx> AuthorizeWorkspaceDeletion(const qor::net::Request& req, const qor::Ctx& ctx,
                                                   const domain::Principal& principal,
                                                   std::string_view current_password,
                                                   std::string_view confirmation);

  // PBKDF2-HMAC-SHA-256 (600000 iterations, 32 bytes) on the hash pool.
  qor::Result<std::string> PasswordHash(std::string_view password, std::string_view salt);

  // The bridge. Refusals are domain::ErrUnauthenticated; database and random-source errors
  // pass through unchanged.
  qor::Status BindOAuthContinuation(const qor::Ctx& ctx, const domain::Principal& principal,
                                    std::string_view token, qor::Time expires_at);
  qor::Status CloseOAuthBridge(const qor::Ctx& ctx, std::string_view cookie);
  // The cookie token and the bridge's expiry.
  qor::Result<std::pair<std::string, qor::Time>> ConsumeOAuthContinuation(const qor::Ctx& ctx,
                                                                          std::string_view token);
  // The device session id of the live bridge of a cookie token.
  qor::Result<std::string> ValidateOAuthBridge(const qor::Ctx& ctx, std::string_view cookie);

 private:
  qor::net::Response Discovery() const;
  qor::net::Response SignIn(qor::net::Request& req, bool registration);
  qor::net::Response Security(qor::net::Request& req);
  qor::net::Response Account(qor::net::Request& req);
  // A device session for a signed-in user, as the token reply.
  qor::net::Response IssueSession(const qor::Ctx& ctx, const domain::User& user);

  qor::pg::Pool& pool_;
  store::Postgres& db_;
  std::string enrollment_key_;
  const qor::Clock& clock_;
  Limiter by_address_;
  // Failed sign-ins per e-mail: the address count alone is unbounded behind a loopback peer
  // that rotates the client-address header.
  Limiter failures_by_email_;
  HashPool hashes_{2};
  auth::StoreUsers users_;
  auth::Authenticator authenticator_;
};

}  // namespace keelhouse::nativeauth
