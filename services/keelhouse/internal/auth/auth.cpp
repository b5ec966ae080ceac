#include "services/keelhouse/internal/auth/auth.hpp"

#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"
#include "services/keelhouse/internal/store/devices.hpp"

namespace keelhouse::auth {
namespace {

using qor::Fail;

const qor::CtxKey<domain::Principal> kPrincipalKey{"principal"};
constexpr std::string_view kDevicePrefix = "Bearer qor_at_";

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

const qor::Clock& WallClock() {
  static const qor::SystemClock clock;
  return clock;
}

}  // namespace

qor::Result<domain::User> StoreUsers::EnsureUser(const qor::Ctx& ctx, std::string_view identity_id,
                                                 std::string_view email, std::string_view name) {
  return store::EnsureUser(db_, ctx, identity_id, email, name);
}

qor::Result<std::pair<domain::User, domain::DeviceSession>> StoreUsers::UserByAccessToken(
    const qor::Ctx& ctx, const domain::TokenHash& digest, qor::Time now) {
  return store::UserByAccessToken(db_, ctx, digest, now);
}

Authenticator::Authenticator(UserStore& users, KratosResolver& resolver, const qor::Clock* clock)
    : users_(users), resolver_(resolver), clock_(clock != nullptr ? *clock : WallClock()) {}

qor::Result<domain::Principal> Authenticator::Authenticate(const qor::Ctx& ctx,
                                                           const qor::net::Request& req) const {
  const std::string_view header = Trim(req.headers.Get("Authorization").value_or(""));
  if (header.starts_with(kDevicePrefix)) {
    const std::string_view token = header.substr(7);
    auto found = users_.UserByAccessToken(ctx, secure::Hash(token), clock_.Now());
    if (!found) {
      if (found.error().Is(domain::ErrNotFound) || found.error().Is(domain::ErrExpired)) {
        return Fail(domain::ErrUnauthenticated);
      }
      return Fail(found.error());
    }
    const domain::User& u = found->first;
    return domain::Principal{u.id, u.identity_id, u.email, u.name, found->second.id,
                             std::string(domain::kAuthMethodDevice), qor::Time{}};
  }
  auto identity = resolver_.Resolve(ctx, req);
  if (!identity) return Fail(identity.error());
  if (!identity->email_verified) return Fail(domain::ErrForbidden);
  auto u = users_.EnsureUser(ctx, identity->id, identity->email, identity->name);
  if (!u) return Fail(u.error());
  return domain::Principal{u->id,
                           u->identity_id,
                           u->email,
                           u->name,
                           identity->session_id,
                           std::string(domain::kAuthMethodKratos),
                           identity->authenticated_at};
}

qor::net::Middleware Authenticator::Middleware(ErrorCallback on_error) const {
  return [this, on_error = std::move(on_error)](qor::net::Handler next) -> qor::net::Handler {
    return [this, on_error, next = std::move(next)](qor::net::Request& req) {
      auto principal = Authenticate(req.ctx, req);
      if (!principal) return on_error(req, principal.error());
      qor::net::Request inner = req;
      inner.ctx = req.ctx.WithValue(kPrincipalKey, std::move(*principal));
      return next(inner);
    };
  };
}

std::optional<domain::Principal> PrincipalFrom(const qor::Ctx& ctx) {
  const domain::Principal* p = ctx.Value(kPrincipalKey);
  if (p == nullptr) return std::nullopt;
  return *p;
}

}  // namespace keelhouse::auth
