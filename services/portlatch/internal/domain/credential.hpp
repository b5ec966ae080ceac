#pragma once
// A provider credential. The secret is private: it reaches a request only through Apply,
// under the header and scheme the provider's manifest names, is removed from answers by
// Redact, and is lent to other code only by WithSecret as a copy wiped afterwards. It is
// never written as JSON. A Credential is a value; copies are independent.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/net/client.hpp"
#include "services/portlatch/internal/domain/enums.hpp"

namespace portlatch::domain {

class Credential {
 public:
  // The empty credential.
  Credential() = default;
  Credential(const Credential&) = default;
  Credential(Credential&&) = default;
  Credential& operator=(const Credential&);
  Credential& operator=(Credential&&) noexcept;
  // Wipes the secret's bytes.
  ~Credential();

  // Reads keelhouse's wire form ({"kind","secret","header","scheme","version","expires_at"};
  // other members ignored). Errors, checked in this order: "invalid credential response",
  // "unsupported credential kind", "invalid credential secret" (1 to 65536 bytes, each 33 to
  // 126), "invalid credential header", "invalid credential scheme", "invalid credential
  // version" (more than 128 bytes). On failure this credential keeps its previous value.
  qor::Status UnmarshalJSON(std::string_view data);
  // {"expires_at":…|null,"header":…,"kind":…,"redacted":true,"scheme":…,"version":…}; never
  // the secret.
  qor::Result<std::string> MarshalJSON() const;

  // Puts the secret into headers under the canonical form of expectedHeader (replacing any
  // value it had), after the scheme and one blank when there is a scheme. Errors: "invalid
  // provider credential target", "credential is empty", "credential is expired" (expiry not
  // more than 15 s after now), "credential header does not match provider manifest" (case
  // ignored), "credential scheme does not match provider manifest" (case kept).
  qor::Status Apply(qor::net::HeaderFields* headers, std::string_view expectedHeader,
                    std::string_view expectedScheme, qor::Time now) const;

  // value with every occurrence of the secret, raw and as JSON string text, replaced by
  // "[REDACTED]". Unchanged for an empty secret.
  std::string Redact(std::string_view value) const;

  using SecretUse = std::function<qor::Status(const CredentialKind& kind, std::string_view secret)>;
  // Calls use with a copy of the secret that is wiped on every way out, an exception
  // included (the exception then propagates). Errors: "credential secret callback is
  // invalid" (no callback or no secret), "credential is expired", else what use returned.
  qor::Status WithSecret(qor::Time now, const SecretUse& use) const;

 private:
  CredentialKind kind_;
  std::string secret_;
  std::string header_;
  std::string scheme_;
  std::string version_;
  std::optional<qor::Time> expiresAt_;
};

// A header name as HTTP writes it: the first letter and every letter after "-" upper case,
// the others lower case.
std::string CanonicalHeaderName(std::string_view name);

namespace internal {
// Copies secret into buffer (which must be exactly as long), calls use with it and zeroes
// the buffer on every way out, an escaped exception included. WithSecret's core, apart so
// that the wipe can be observed.
qor::Status LendSecret(std::span<char> buffer, const CredentialKind& kind, std::string_view secret,
                       const Credential::SecretUse& use);
}  // namespace internal

}  // namespace portlatch::domain
