#pragma once
// The random values of keelhouse (bearer tokens with a kind prefix, record identifiers), the
// digests stored in their place, and constant-time comparison of secrets. Stateless and
// thread-safe; the random source is the kernel's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"

namespace keelhouse::secure {

// SHA-256 of a text: 32 bytes.
using Digest = std::array<std::uint8_t, 32>;

// prefix followed by the unpadded base64url text of `bytes` random bytes (32 bytes give 43
// characters). Errors: "token entropy must be at least 16 bytes" when bytes < 16; "read
// random bytes: ..." when the random source fails.
qor::Result<std::string> RandomToken(std::string_view prefix, std::size_t bytes);

// A random version 4 UUID, lower-case 8-4-4-4-12 text. Errors: "read random bytes: ...".
qor::Result<std::string> UUID();

// SHA-256 of the text's bytes (for tokens: the whole text, prefix included).
Digest Hash(std::string_view text);

// The S256 challenge of a PKCE verifier: unpadded base64url of its SHA-256, 43 characters.
std::string PKCEChallenge(std::string_view verifier);

// False when the lengths differ; otherwise every byte is compared, so the time depends on the
// length alone. For a stored or expected secret against a presented one.
bool EqualString(std::string_view a, std::string_view b);

}  // namespace keelhouse::secure
