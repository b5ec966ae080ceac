#pragma once
// The HMAC-SHA256 signer behind every token tidewire mints, and its random id maker.
//
// Token layout: base64url (unpadded) of the header {"alg":"HS256","typ":"JWT"}, ".",
// base64url of the claims JSON, ".", base64url of the 32-byte tag over the first two parts.

#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/errors.hpp"

namespace tidewire {

// Immutable after construction and safe to share between threads; every Sign and Verify
// makes its own MAC state. The clock is not owned and must outlive the signer.
class tokenSigner {
 public:
  // Writes claims with WriteJson(json::Writer&, const T&); a claims value that cannot be
  // written fails with the writer's error.
  template <class T>
  qor::Result<std::string> Sign(const T& claims) const {
    std::string text;
    qor::json::Writer w(text);
    WriteJson(w, claims);
    if (qor::Status s = w.status(); !s) return qor::Fail(s.error());
    return SignClaimsJSON(text);
  }
  // Signs claims already written as JSON text.
  qor::Result<std::string> SignClaimsJSON(std::string_view claims_json) const;

  // Checks the token and reads its claims into claims with DecodeJson (lenient rules of
  // codec.hpp: undeclared members ignored). Every failure is ErrInvalidToken; claims is left
  // unchanged then. Looks at no time, issuer or audience.
  template <class T>
  qor::Status Verify(std::string_view token, T& claims) const {
    qor::Result<std::string> text = VerifiedClaimsJSON(token);
    if (!text) return qor::Fail(text.error());
    T decoded{};
    if (!qor::json::Decode(*text, decoded, kLenientDecode)) return qor::Fail(ErrInvalidToken);
    claims = std::move(decoded);
    return qor::Ok();
  }
  // The claims JSON text of a token whose tag and header check out; ErrInvalidToken
  // otherwise. The tag is compared in constant time before the header is decoded.
  qor::Result<std::string> VerifiedClaimsJSON(std::string_view token) const;

  qor::Time Now() const { return clock_->Now(); }

 private:
  friend qor::Result<tokenSigner> newTokenSigner(std::string_view key, const qor::Clock& clock);
  tokenSigner(std::string key, const qor::Clock& clock) : key_(std::move(key)), clock_(&clock) {}

  std::string key_;  // a private copy
  const qor::Clock* clock_;
};

// A signer over a copy of key. Fails (invalid argument) with "signing key must contain at
// least 32 bytes" when key is shorter; constructors wrap it with their own prefix.
qor::Result<tokenSigner> newTokenSigner(std::string_view key,
                                        const qor::Clock& clock = qor::DefaultClock());

// prefix followed by 18 random bytes in unpadded base64url (24 characters); the random
// source's failure is returned.
qor::Result<std::string> randomID(std::string_view prefix);

// Whole seconds since the Unix epoch (fractions dropped towards the past).
std::int64_t UnixSeconds(qor::Time t);

}  // namespace tidewire
