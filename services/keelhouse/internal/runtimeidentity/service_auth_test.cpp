/*
 * Tests the service-token authenticator end to end: constructor refusals, which Authorization
 * header forms match, the 32-byte floor on secrets, and reloading of a token file. It also checks
 * the error texts of both secret sources and middleware routing to 401, 403 or 200. Static builds
 * a one-credential portlatch authenticator over a fixed secret, and WriteFile replaces a file's
 * whole content.
 */
#include "services/keelhouse/internal/runtimeidentity/service_auth.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace keelhouse::runtimeidentity {
namespace {

// At 40 bytes it clears the 32-byte minimum, so it can match.
const std::string kToken = "portlatch-service-token-0123456789abcdef";  // 40 bytes

ServiceAuthenticator Static(std::string_view secret) {
  auto a = NewScopedServiceAuthenticator({{"portlatch", StaticSecretSource(secret)}});
  EXPECT_TRUE(a) << a.error().Message();
  return *a;
}

void WriteFile(const std::string& path, std::string_view content) {
  // Truncating makes each call replace the earlier secret. Binary mode writes newlines exactly as
  // given.
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << content;
}

TEST(NewScopedServiceAuthenticator, RefusesBadCredentials) {
  struct Case {
    const char* name;
    std::vector<ServiceCredential> credentials;
    const char* error;
  };
  // Each case fails exactly one check. The duplicate case repeats the valid role, so only the
  // duplicate check can refuse it.
  const Case kCases[] = {
      {"none", {}, "at least one service credential is required"},
      {"no source", {{"portlatch", nullptr}}, "service token source is required"},
      {"other role",
       {{"tidewire", StaticSecretSource(kToken)}},
       "service credential role is invalid"},
      {"duplicate",
       {{"portlatch", StaticSecretSource(kToken)}, {"portlatch", StaticSecretSource(kToken)}},
       "service credential role is duplicated"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = NewScopedServiceAuthenticator(c.credentials);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.error);
  }
}

TEST(AuthenticateRole, HeaderForms) {
  const ServiceAuthenticator a = Static(kToken);
  struct Case {
    const char* name;
    std::string header;
    bool ok;
  };
  // Outer blanks are trimmed, but a trailing line feed refuses the header. A 39-byte prefix of the
  // token hashes to a different digest, and a token of the right shape with another value does not
  // match.
  const Case kCases[] = {
      {"exact", "Bearer " + kToken, true},
      {"blanks around the token", "Bearer   " + kToken + " \t", true},
      {"lower-case scheme", "bearer " + kToken, false},
      {"no space", "Bearer" + kToken, false},
      {"line break", "Bearer " + kToken + "\n", false},
      {"carriage return inside", "Bearer " + kToken.substr(0, 5) + "\r" + kToken.substr(5), false},
      {"empty token", "Bearer    ", false},
      {"other token", "Bearer tidewire-service-token-0123456789abcdef", false},
      {"prefix of the token", "Bearer " + kToken.substr(0, 39), false},
      {"no header", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto role = a.AuthenticateRole(c.header);
    EXPECT_EQ(role.has_value(), c.ok);
    if (role) {
      EXPECT_EQ(*role, "portlatch");
    }
  }
}

TEST(AuthenticateRole, ShortStaticSecretNeverMatches) {
  // 31 and 32 bytes sit on either side of the minimum secret length.
  const std::string secret(31, 'x');
  EXPECT_FALSE(Static(secret).AuthenticateRole("Bearer " + secret));
  const std::string ok(32, 'x');
  EXPECT_TRUE(Static(ok).AuthenticateRole("Bearer " + ok));
}

TEST(AuthenticateRole, ReplacedFileTakesEffectAtNextCall) {
  // The process id in the name keeps concurrent test runs off the same file.
  const std::string path = ::testing::TempDir() + "/portlatch_token_" + std::to_string(::getpid());
  const std::string short_secret(31, 'a');
  const std::string good_secret(32, 'b');
  // The file source trims, so this secret is read as 31 bytes, one below the minimum, and never
  // matches.
  WriteFile(path, short_secret + "\n");
  auto a = NewScopedServiceAuthenticator({{"portlatch", FileSecretSource(path)}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->AuthenticateRole("Bearer " + short_secret));
  // The blanks and newline are trimmed, leaving 32 bytes, which match at the next call with no
  // rebuild.
  WriteFile(path, "  " + good_secret + "\n");
  EXPECT_TRUE(a->AuthenticateRole("Bearer " + good_secret));
  // The old token stops matching as soon as the file changes.
  EXPECT_FALSE(a->AuthenticateRole("Bearer " + short_secret));
  std::remove(path.c_str());
  EXPECT_FALSE(a->AuthenticateRole("Bearer " + good_secret));  // file gone: no match
}

TEST(SecretSources, Errors) {
  EXPECT_EQ(FileSecretSource("  ")->Read().error().Message(), "secret path is empty");
  EXPECT_EQ(FileSecretSource("/nonexistent/secret")->Read().error().Message(),
            "secret file is unavailable");
  const std::string path = ::testing::TempDir() + "/blank_token_" + std::to_string(::getpid());
  WriteFile(path, " \n");
  EXPECT_EQ(FileSecretSource(path)->Read().error().Message(), "secret file is empty");
  // One byte over the 65536 limit is reported as unreadable rather than with a separate size
  // message.
  WriteFile(path, std::string(65537, 'x'));
  EXPECT_EQ(FileSecretSource(path)->Read().error().Message(), "secret file is unreadable");
  std::remove(path.c_str());
  EXPECT_EQ(StaticSecretSource(" \t")->Read().error().Message(), "service secret is empty");
  // Static values are trimmed the same way as file contents.
  EXPECT_EQ(*StaticSecretSource(" v ")->Read(), "v");
}

TEST(ServiceAuthMiddlewareFor, RoutesByRole) {
  const ServiceAuthenticator a = Static(kToken);
  auto reply = [](int status) {
    return [status](qor::net::Request&) { return qor::net::Response::Text(status, ""); };
  };
  // admit allows portlatch; refuse allows only "other", so the same valid token gets 403 there.
  auto admit = ServiceAuthMiddlewareFor(a, {"portlatch"}, reply(401), reply(403))(reply(200));
  auto refuse = ServiceAuthMiddlewareFor(a, {"other"}, reply(401), reply(403))(reply(200));
  qor::net::Request req;
  // With no Authorization header, the request is unauthenticated.
  EXPECT_EQ(admit(req).status, 401);
  req.headers.Set("Authorization", "Bearer " + kToken);
  EXPECT_EQ(admit(req).status, 200);
  EXPECT_EQ(refuse(req).status, 403);
}

}  // namespace
}  // namespace keelhouse::runtimeidentity
