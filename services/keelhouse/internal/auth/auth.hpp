#pragma once
// Turns an incoming request into the Principal of its caller: a keelhouse device access token
// ("Authorization: Bearer qor_at_...") is looked up in the user store; any other request goes
// to the account resolver. The Authenticator holds references only (store, resolver, clock:
// not owned, they must outlive it) and no mutable state, so any number of requests share it.
// Every call blocks on the store or the resolver.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::store {
class Postgres;
}

namespace keelhouse::auth {

// What the account resolver knows about a request's caller.
struct KratosIdentity {
  std::string id;
  std::string session_id;
  std::string email;
  bool email_verified = false;
  std::string name;
  qor::Time authenticated_at{};  // zero when unknown
};

class UserStore {
 public:
  virtual ~UserStore() = default;
  virtual qor::Result<domain::User> EnsureUser(const qor::Ctx& ctx, std::string_view identity_id,
                                               std::string_view email, std::string_view name) = 0;
  // The live session of an access-token digest; domain::ErrNotFound when there is none.
  virtual qor::Result<std::pair<domain::User, domain::DeviceSession>> UserByAccessToken(
      const qor::Ctx& ctx, const domain::TokenHash& digest, qor::Time now) = 0;
};

// The user store over the keelhouse store (not owned).
class StoreUsers final : public UserStore {
 public:
  explicit StoreUsers(store::Postgres& db) : db_(db) {}
  qor::Result<domain::User> EnsureUser(const qor::Ctx& ctx, std::string_view identity_id,
                                       std::string_view email, std::string_view name) override;
  qor::Result<std::pair<domain::User, domain::DeviceSession>> UserByAccessToken(
      const qor::Ctx& ctx, const domain::TokenHash& digest, qor::Time now) override;

 private:
  store::Postgres& db_;
};

class KratosResolver {
 public:
  virtual ~KratosResolver() = default;
  // An error for a request it does not recognise (domain::ErrUnauthenticated).
  virtual qor::Result<KratosIdentity> Resolve(const qor::Ctx& ctx, const qor::net::Request& req) = 0;
};

// Builds the response for a failed authentication.
using ErrorCallback = std::function<qor::net::Response(qor::net::Request&, const qor::Error&)>;

class Authenticator {
 public:
  // clock null: the wall clock.
  Authenticator(UserStore& users, KratosResolver& resolver, const qor::Clock* clock = nullptr);

  // Errors: domain::ErrUnauthenticated for an unknown, revoked or expired device token;
  // domain::ErrForbidden for an identity whose e-mail is not verified; other store and
  // resolver errors unchanged.
  qor::Result<domain::Principal> Authenticate(const qor::Ctx& ctx, const qor::net::Request& req) const;

  // Authenticates each request with its own context; on failure answers on_error's response,
  // otherwise runs the handler with the Principal in the request's context.
  qor::net::Middleware Middleware(ErrorCallback on_error) const;

 private:
  UserStore& users_;
  KratosResolver& resolver_;
  const qor::Clock& clock_;
};

// The principal the middleware stored in ctx, or nullopt.
std::optional<domain::Principal> PrincipalFrom(const qor::Ctx& ctx);

}  // namespace keelhouse::auth
