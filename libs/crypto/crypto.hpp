#pragma once
// Hashes, MACs, authenticated encryption, key derivation, randomness and constant-time
// comparison over OpenSSL. Byte strings are std::string; every function is thread-safe and
// keeps no state. Nothing here blocks except on the kernel's random source.

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"
#include "libs/base/result.hpp"

namespace qor::crypto {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Opening sealed data failed: wrong key, wrong associated data, altered or truncated input.
inline constexpr Sentinel ErrDecrypt{ErrorKind::kInvalidArgument,
                                     "cipher: message authentication failed"};

// SHA-256 of data: 32 raw bytes.
std::string Sha256(std::string_view data);
// SHA-256 of data as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// HMAC-SHA256 of data under key: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal text of data.
std::string HexEncode(std::string_view data);
// Hexadecimal text in either letter case; invalid argument on an odd length or another
// character.
Result<std::string> HexDecode(std::string_view text);

// PBKDF2 with HMAC-SHA256. Invalid argument when iterations < 1 or key_size is 0.
Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                 int iterations, std::size_t key_size);

// n bytes from the operating system's cryptographic source; internal error when it fails.
Result<std::string> RandomBytes(std::size_t n);

// AES-256-GCM with a caller-chosen nonce; the result is ciphertext || 16-byte tag. Invalid
// argument when the key is not 32 bytes or the nonce not 12. Never reuse a nonce with a key.
Result<std::string> AesGcmSealWithNonce(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext,
                                        std::string_view associated_data);
// Opens ciphertext || tag; ErrDecrypt when it does not authenticate.
Result<std::string> AesGcmOpenWithNonce(std::string_view key, std::string_view nonce,
                                        std::string_view sealed,
                                        std::string_view associated_data);
// AES-256-GCM with a fresh random nonce; the result is nonce || ciphertext || tag.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view plaintext,
                               std::string_view associated_data);
// Opens nonce || ciphertext || tag; ErrDecrypt when it is too short or does not authenticate.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed,
                               std::string_view associated_data);

// Overwrites every byte of data with zero in a way the compiler cannot drop, then empties
// it. For key material and plaintext secrets once they are no longer needed.
void Wipe(std::string& data);

// False when the lengths differ; otherwise compares every byte, taking time that depends on
// the length alone.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// Compares the SHA-256 digests of a and b in constant time, so neither the content nor the
// length of a secret shows in the timing. Use for presented versus expected secrets.
bool DigestEqual(std::string_view a, std::string_view b);

}  // namespace qor::crypto
