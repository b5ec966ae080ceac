/*
 * Thin wrappers that hand token, UUID, digest, PKCE and comparison work to the shared crypto
 * library, adding only the copy of a digest into a fixed 32-byte array.
 */
#include "services/keelhouse/internal/secure/secure.hpp"

#include <cstring>

#include "libs/crypto/crypto.hpp"
#include "libs/crypto/token.hpp"

namespace keelhouse::secure {

qor::Result<std::string> RandomToken(std::string_view prefix, std::size_t bytes) {
  return qor::crypto::RandomToken(prefix, bytes);
}

qor::Result<std::string> UUID() { return qor::crypto::NewUuidV4(); }

Digest Hash(std::string_view text) {
  const std::string sum = qor::crypto::Sha256(text);
  Digest out{};
  // Copies out.size(), that is 32, bytes of the digest text into the array.
  std::memcpy(out.data(), sum.data(), out.size());
  return out;
}

std::string PKCEChallenge(std::string_view verifier) {
  return qor::crypto::PkceS256Challenge(verifier);
}

bool EqualString(std::string_view a, std::string_view b) {
  return qor::crypto::ConstantTimeEqual(a, b);
}

}  // namespace keelhouse::secure
