#include "services/keelhouse/internal/auth/auth.hpp"

#include <gtest/gtest.h>

#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::auth {
namespace {

const char* const kToken = "qor_at_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

class FakeUsers : public UserStore {
 public:
  qor::Result<domain::User> EnsureUser(const qor::Ctx&, std::string_view identity_id,
                                       std::string_view email, std::string_view name) override {
    ++ensured;
    return domain::User{"user-2", std::string(identity_id), std::string(email), std::string(name), {}, {}};
  }
  qor::Result<std::pair<domain::User, domain::DeviceSession>> UserByAccessToken(
      const qor::Ctx&, const domain::TokenHash& digest, qor::Time) override {
    if (digest != secure::Hash(kToken)) return qor::Fail(domain::ErrNotFound);
    domain::DeviceSession s;
    s.id = "session-1";
    return std::pair{domain::User{"user-1", "identity-1", "a@example.com", "A", {}, {}}, s};
  }
  int ensured = 0;
};

class FakeResolver : public KratosResolver {
 public:
  qor::Result<KratosIdentity> Resolve(const qor::Ctx&, const qor::net::Request& req) override {
    ++calls;
    if (req.headers.Get("X-Identity") == "verified") {
      return KratosIdentity{"identity-2", "kratos-session", "b@example.com", true, "B", {}};
    }
    if (req.headers.Get("X-Identity") == "unverified") {
      return KratosIdentity{"identity-3", "s", "c@example.com", false, "C", {}};
    }
    return qor::Fail(domain::ErrUnauthenticated);
  }
  int calls = 0;
};

TEST(Authenticate, Table) {
  struct Case {
    const char* name;
    const char* authorization;  // empty: no header
    const char* identity;       // X-Identity for the resolver
    const qor::Sentinel* want_error;
    const char* want_user;
    const char* want_method;
    int want_resolver_calls;
  };
  const Case cases[] = {
      {"device token", "Bearer qor_at_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "", nullptr, "user-1", "device", 0},
      {"trimmed device token", "  Bearer qor_at_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA \t", "", nullptr, "user-1", "device", 0},
      {"unknown device token", "Bearer qor_at_unknown", "", &domain::ErrUnauthenticated, "", "", 0},
      {"lower-case scheme goes to resolver", "bearer qor_at_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "", &domain::ErrUnauthenticated,
       "", "", 1},
      {"two spaces go to resolver", "Bearer  qor_at_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "", &domain::ErrUnauthenticated, "", "",
       1},
      {"refresh token goes to resolver", "Bearer qor_rt_abc", "", &domain::ErrUnauthenticated, "", "", 1},
      {"resolved identity", "", "verified", nullptr, "user-2", "kratos", 1},
      {"unverified identity", "", "unverified", &domain::ErrForbidden, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUsers users;
    FakeResolver resolver;
    Authenticator a(users, resolver);
    qor::net::Request req;
    if (*c.authorization != '\0') req.headers.Set("Authorization", c.authorization);
    if (*c.identity != '\0') req.headers.Set("X-Identity", c.identity);
    auto p = a.Authenticate(req.ctx, req);
    EXPECT_EQ(resolver.calls, c.want_resolver_calls);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(p.error().Is(*c.want_error)) << p.error().Message();
      EXPECT_EQ(users.ensured, 0);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->user_id, c.want_user);
    EXPECT_EQ(p->auth_method, c.want_method);
  }
}

TEST(Middleware, StoresPrincipalOrCallsCallback) {
  FakeUsers users;
  FakeResolver resolver;
  Authenticator a(users, resolver);
  auto handler = a.Middleware([](qor::net::Request&, const qor::Error& e) {
    return qor::net::Response::Text(401, e.Message());
  })([](qor::net::Request& req) {
    auto p = PrincipalFrom(req.ctx);
    return qor::net::Response::Text(200, p ? p->session_id : "none");
  });
  qor::net::Request ok;
  ok.headers.Set("Authorization", "Bearer qor_at_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  auto r = handler(ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "session-1");
  qor::net::Request bad;
  EXPECT_EQ(handler(bad).status, 401);
  EXPECT_FALSE(PrincipalFrom(qor::Ctx::Background()));
}

}  // namespace
}  // namespace keelhouse::auth
