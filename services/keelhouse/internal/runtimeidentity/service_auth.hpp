#pragma once
// The service-token authenticator of keelhouse's internal routes: another program of the
// system presents "Bearer <token>" and is mapped to its service role. Secrets come from
// sources that are read again on every request, so a replaced token file takes effect at the
// next request without a restart. Immutable after construction and safe to share between any
// number of request threads; AuthenticateRole blocks on the file system when a source is a
// file.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/config/secret.hpp"
#include "libs/net/http.hpp"

namespace keelhouse::runtimeidentity {

using ServiceRole = std::string;

// The only role keelhouse admits on its internal service routes.
inline constexpr std::string_view kRolePortlatch = "portlatch";

struct ServiceCredential {
  ServiceRole role;
  std::shared_ptr<const qor::config::SecretSource> source;
};

// A source over a token file, read on every use: at most 65536 bytes, trimmed. Errors:
// "secret path is empty", "secret file is unavailable", "secret file is unreadable", "secret
// file is empty".
std::shared_ptr<const qor::config::SecretSource> FileSecretSource(std::string path);
// A fixed value, trimmed; "service secret is empty" when blank.
std::shared_ptr<const qor::config::SecretSource> StaticSecretSource(std::string_view value);

class ServiceAuthenticator {
 public:
  // The role of the one credential whose current secret the header's token matches, or
  // nullopt: a header other than "Bearer " + 1..65536 bytes (trimmed) without CR or LF, no
  // match, or several. Every credential is read and compared (SHA-256 digests in constant
  // time), so the time taken does not tell which one matched. A credential whose source fails
  // or whose secret is not 32..65536 bytes without CR or LF never matches.
  std::optional<ServiceRole> AuthenticateRole(std::string_view authorization) const;

 private:
  friend qor::Result<ServiceAuthenticator> NewScopedServiceAuthenticator(
      std::vector<ServiceCredential> credentials);
  std::vector<ServiceCredential> credentials_;
};

// Errors (invalid argument): "at least one service credential is required", "service token
// source is required", "service credential role is invalid" (a role other than portlatch),
// "service credential role is duplicated".
qor::Result<ServiceAuthenticator> NewScopedServiceAuthenticator(
    std::vector<ServiceCredential> credentials);

// Runs the wrapped handler for callers authenticated with a role in `allowed`;
// unauthenticated callers get on_unauthenticated, other roles on_forbidden. The authenticator
// is not owned and must outlive the middleware.
qor::net::Middleware ServiceAuthMiddlewareFor(const ServiceAuthenticator& authenticator,
                                              std::set<ServiceRole, std::less<>> allowed,
                                              qor::net::Handler on_unauthenticated,
                                              qor::net::Handler on_forbidden);

}  // namespace keelhouse::runtimeidentity
