/*
 * Checks the bearer tokens that other services present on internal routes. FileSecretSource and
 * StaticSecretSource wrap library secret sources and give them fixed error texts.
 * NewScopedServiceAuthenticator validates the credential list once and moves it into a
 * ServiceAuthenticator, whose credentials are only read after that. AuthenticateRole reads every
 * source again on each call and compares digests. ServiceAuthMiddlewareFor wraps a handler so that
 * each request is authenticated, and its role checked against an allowed set, before the next
 * handler runs.
 */
#include "services/keelhouse/internal/runtimeidentity/service_auth.hpp"

#include <utility>

#include "libs/text/text.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::runtimeidentity {
namespace {

// Bounds both a presented token and a stored secret. FileSecretSource also passes it as the read
// limit, and the test shows a 65537-byte file refused as unreadable.
constexpr std::size_t kMaxSecretBytes = 65536;
// Applies only to stored secrets. A presented token has no minimum of its own, but it can only
// match a secret that passed this check.
constexpr std::size_t kMinSecretBytes = 32;
// Case-sensitive, with exactly one space, so "bearer x" and "Bearerx" both fail starts_with.
constexpr std::string_view kBearer = "Bearer ";

// Used on the raw header and on each stored secret, so that a value with an embedded CR or LF is
// never taken as a token.
bool HasLineBreak(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

std::unexpected<qor::Error> Invalid(const char* text) {
  return qor::Fail(qor::ErrorKind::kInvalidArgument, text);
}

}  // namespace

// The messages set here are the ones the tests compare. The path is only stored; the file is
// opened on each Read call.
std::shared_ptr<const qor::config::SecretSource> FileSecretSource(std::string path) {
  qor::config::SecretFileRule rule;
  rule.max_bytes = kMaxSecretBytes;
  rule.blank_path = "secret path is empty";
  rule.unavailable = "secret file is unavailable";
  rule.unreadable = "secret file is unreadable";
  rule.empty = "secret file is empty";
  return std::make_shared<qor::config::FileSecretSource>(std::move(path), std::move(rule));
}

std::shared_ptr<const qor::config::SecretSource> StaticSecretSource(std::string_view value) {
  return std::make_shared<qor::config::StaticSecretSource>(value, "service secret is empty");
}

qor::Result<ServiceAuthenticator> NewScopedServiceAuthenticator(
    std::vector<ServiceCredential> credentials) {
  // With no credentials, AuthenticateRole could never find a match, so an empty list is refused
  // here rather than failing every request.
  if (credentials.empty()) return Invalid("at least one service credential is required");
  // The only role admitted is portlatch, so the duplicate check limits the list to one credential.
  std::set<std::string, std::less<>> seen;
  for (const ServiceCredential& c : credentials) {
    // Checks run in this order for each credential, so a null source is reported before a wrong
    // role.
    if (c.source == nullptr) return Invalid("service token source is required");
    if (c.role != kRolePortlatch) return Invalid("service credential role is invalid");
    if (!seen.insert(c.role).second) return Invalid("service credential role is duplicated");
  }
  ServiceAuthenticator a;
  a.credentials_ = std::move(credentials);
  return a;
}

std::optional<ServiceRole> ServiceAuthenticator::AuthenticateRole(
    std::string_view authorization) const {
  // The prefix and line breaks are checked on the untrimmed header, so "Bearer tok\n" fails even
  // though trimming would drop the newline.
  if (!authorization.starts_with(kBearer) || HasLineBreak(authorization)) return std::nullopt;
  // For "Bearer   tok \t", TrimSpace on the part after the 7-byte prefix yields "tok".
  const std::string_view token = qor::text::TrimSpace(authorization.substr(kBearer.size()));
  if (token.empty() || token.size() > kMaxSecretBytes) return std::nullopt;
  // The token is hashed once, outside the loop. Comparing fixed-size digests keeps the compared
  // length independent of the token's length.
  const secure::Digest presented = secure::Hash(token);
  const std::string_view presented_view(reinterpret_cast<const char*>(presented.data()),
                                        presented.size());
  // Matches are counted rather than stopping at the first one, so two credentials holding the same
  // secret give 2 and are refused at the end.
  int matches = 0;
  const ServiceCredential* matched = nullptr;
  // No early exit: every source is read and hashed whatever matched before.
  for (const ServiceCredential& c : credentials_) {
    // The source is read on every call, so a replaced token file applies at once. A failed read
    // only skips this credential.
    auto secret = c.source->Read();
    if (!secret) continue;
    // A 31-byte secret is skipped here even when the presented token equals it.
    if (secret->size() < kMinSecretBytes || secret->size() > kMaxSecretBytes ||
        HasLineBreak(*secret)) {
      continue;
    }
    const secure::Digest expected = secure::Hash(*secret);
    if (secure::EqualString(
            std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()),
            presented_view)) {
      ++matches;
      matched = &c;
    }
  }
  // Zero matches or several both refuse. When exactly one matched, matched points at that
  // credential.
  if (matches != 1) return std::nullopt;
  return matched->role;
}

qor::net::Middleware ServiceAuthMiddlewareFor(const ServiceAuthenticator& authenticator,
                                              std::set<ServiceRole, std::less<>> allowed,
                                              qor::net::Handler on_unauthenticated,
                                              qor::net::Handler on_forbidden) {
  // The authenticator is captured by reference and must outlive every handler built here. The
  // allowed set and callbacks move into the outer lambda and are copied into each wrapped handler.
  return [&authenticator, allowed = std::move(allowed),
          on_unauthenticated = std::move(on_unauthenticated),
          on_forbidden = std::move(on_forbidden)](qor::net::Handler next) -> qor::net::Handler {
    return [&authenticator, allowed, on_unauthenticated, on_forbidden,
            next = std::move(next)](qor::net::Request& req) {
      // A missing header becomes "", which fails the Bearer prefix and so counts as
      // unauthenticated.
      auto role = authenticator.AuthenticateRole(req.headers.Get("Authorization").value_or(""));
      if (!role) return on_unauthenticated(req);
      // Authentication is checked before the role, so a bad token gets on_unauthenticated even
      // where no role would be allowed.
      if (!allowed.contains(*role)) return on_forbidden(req);
      return next(req);
    };
  };
}

}  // namespace keelhouse::runtimeidentity
