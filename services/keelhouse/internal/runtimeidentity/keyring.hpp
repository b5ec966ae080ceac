#pragma once
// The credential key ring: numbered AES-256 keys read once from a JSON file at start-up, one
// of them active for new encryptions and all of them usable for decryption, so keys rotate
// without re-encrypting stored values. Callers bind each sealed value to its record through
// the associated data, which they supply on both operations and which is not stored here.
// Immutable after loading; any number of threads may encrypt and decrypt at once. Key
// material never appears in an error text.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"
#include "libs/base/result.hpp"

namespace keelhouse::runtimeidentity {

// The one error of Decrypt, whatever the cause, so that callers cannot tell a wrong key
// from altered data.
inline constexpr qor::Sentinel ErrCredentialUndecryptable{
    qor::ErrorKind::kInternal, "model credential could not be decrypted"};

// What callers store, side by side.
struct SealedCredential {
  std::string ciphertext;        // encrypted bytes followed by the 16-byte tag
  std::string nonce;             // 12 random bytes
  std::int32_t key_version = 0;  // the version of the key that sealed it
};

class AESGCMKeyring {
 public:
  AESGCMKeyring(AESGCMKeyring&&) noexcept = default;
  AESGCMKeyring& operator=(AESGCMKeyring&&) noexcept = default;
  AESGCMKeyring(const AESGCMKeyring&) = delete;
  AESGCMKeyring& operator=(const AESGCMKeyring&) = delete;
  // Overwrites the keys.
  ~AESGCMKeyring();

  // The version new encryptions use.
  std::int32_t active() const { return active_; }

  // Seals plaintext under the active key with a fresh random nonce. Fails only when the
  // random source does ("generate model credential nonce: <cause>").
  qor::Result<SealedCredential> Encrypt(std::string_view plaintext,
                                        std::string_view associated_data) const;

  // Opens a value sealed under key_version with the same associated data. Any failure
  // (unknown version, a nonce other than 12 bytes, a ciphertext shorter than the tag, failed
  // authentication) is ErrCredentialUndecryptable.
  qor::Result<std::string> Decrypt(std::string_view ciphertext, std::string_view nonce,
                                   std::int32_t key_version,
                                   std::string_view associated_data) const;

 private:
  friend qor::Result<AESGCMKeyring> LoadAESGCMKeyring(const std::string& path);
  AESGCMKeyring(std::int32_t active, std::map<std::int32_t, std::string> keys)
      : active_(active), keys_(std::move(keys)) {}

  std::int32_t active_;
  std::map<std::int32_t, std::string> keys_;  // version -> 32-byte key
};

// Reads the key ring file: one JSON object of at most 65536 bytes with "active_version" (an
// integer) and "keys" (version written in decimal -> the key as 44 characters of padded
// standard base64); other members are ignored. Blocks on the file system. Errors, in the
// order checked:
//   "model credential keyring is unavailable"  the file cannot be opened
//   "model credential keyring is unreadable"   a read error, or more than 65536 bytes
//   "model credential keyring is invalid"      not such a JSON object (wrong member types)
//   "model credential keyring has an invalid version"
//       a version that is not decimal digits for 1 to 2147483647, or two names for one
//       version (such as "1" and "01")
//   "model credential keyring keys must be 32-byte base64 values"
//   "model credential keyring active version is missing"  no key under "active_version"
qor::Result<AESGCMKeyring> LoadAESGCMKeyring(const std::string& path);

}  // namespace keelhouse::runtimeidentity
