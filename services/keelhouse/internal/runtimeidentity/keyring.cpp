/*
 * Loads the key ring file into a map from version to 32-byte key, and uses that map for AES-GCM
 * sealing and opening. Loading reads the size-capped file and decodes the JSON into a 64-bit
 * active version and a map of key texts. It then checks and decodes each entry before building the
 * ring, while a scoped wipe overwrites every buffer that held key text on every return path.
 * Encrypt always uses the active version. Decrypt looks up whichever version the caller stored
 * with the value.
 */
#include "services/keelhouse/internal/runtimeidentity/keyring.hpp"

#include <charconv>
#include <cstddef>
#include <limits>

#include "libs/config/secret.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"

namespace keelhouse::runtimeidentity {
namespace {

constexpr std::size_t kMaxFileBytes = 65536;

// Overwrites what held key material when loading ends, on every path.
template <class F>
struct WipeOnExit {
  F wipe;
  ~WipeOnExit() { wipe(); }
};
// The deduction guide lets WipeOnExit hold a lambda without naming its type, as the wipe in
// LoadAESGCMKeyring does.
template <class F>
WipeOnExit(F) -> WipeOnExit<F>;

std::unexpected<qor::Error> Refuse(qor::ErrorKind kind, const char* text) {
  return qor::Fail(kind, text);
}

// A version is decimal digits alone (no sign, no space) naming 1 to the largest value the
// stored key-version column can hold.
bool ParseVersion(std::string_view name, std::int32_t& out) {
  // The digit loop rejects "-1", "+1" and " 1" before from_chars runs, since from_chars would
  // itself accept a leading minus. Too large a value, such as "2147483648", makes from_chars fail,
  // and "0" or "00" fail the v < 1 test.
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || v < 1) return false;
  out = v;
  return true;
}

}  // namespace

AESGCMKeyring::~AESGCMKeyring() {
  for (auto& [version, key] : keys_) qor::crypto::Wipe(key);
}

qor::Result<AESGCMKeyring> LoadAESGCMKeyring(const std::string& path) {
  auto content = qor::config::ReadFile(path, kMaxFileBytes);
  if (!content) {
    // Only a file that cannot be opened counts as unavailable. An oversize file or any other read
    // error becomes the internal "unreadable" error.
    if (content.error().Is(qor::config::ErrFileUnavailable)) {
      return Refuse(qor::ErrorKind::kUnavailable, "model credential keyring is unavailable");
    }
    return Refuse(qor::ErrorKind::kInternal, "model credential keyring is unreadable");
  }
  // The active version is decoded as 64 bits, so a number such as 4294967297 still decodes and is
  // then refused by the range check as a missing active version. An absent member leaves it at 0,
  // which is refused the same way.
  std::int64_t active = 0;
  std::map<std::string, std::string> encoded;
  std::map<std::int32_t, std::string> keys;  // empty once moved into the key ring
  // The wipe is declared after content, encoded and keys, so it is destroyed before them and
  // overwrites them while they still exist, whether loading fails early or succeeds.
  const WipeOnExit wipe{[&] {
    qor::crypto::Wipe(*content);
    for (auto& [name, text] : encoded) qor::crypto::Wipe(text);
    for (auto& [version, key] : keys) qor::crypto::Wipe(key);
  }};

  qor::json::DecodeOptions options;
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  qor::Status decoded = qor::json::DecodeObject(*content, options, [&](qor::json::ObjectReader& o) {
    o.Field("active_version", active);
    o.Field("keys", encoded);
  });
  if (!decoded) {
    return Refuse(qor::ErrorKind::kInvalidArgument, "model credential keyring is invalid");
  }

  for (auto& [name, text] : encoded) {
    std::int32_t version = 0;
    // ParseVersion maps both "1" and "01" to 1, so the contains check is what catches one version
    // written twice.
    if (!ParseVersion(name, version) || keys.contains(version)) {
      return Refuse(qor::ErrorKind::kInvalidArgument,
                    "model credential keyring has an invalid version");
    }
    auto key = qor::crypto::Base64Decode(text, qor::crypto::Base64Form::kStd);
    if (!key || key->size() != qor::crypto::kAesKeySize) {
      // A value that decoded to the wrong length is overwritten before it is dropped.
      if (key) qor::crypto::Wipe(*key);
      return Refuse(qor::ErrorKind::kInvalidArgument,
                    "model credential keyring keys must be 32-byte base64 values");
    }
    keys.emplace(version, std::move(*key));
  }
  if (active < 1 || active > std::numeric_limits<std::int32_t>::max() ||
      !keys.contains(static_cast<std::int32_t>(active))) {
    return Refuse(qor::ErrorKind::kInvalidArgument,
                  "model credential keyring active version is missing");
  }
  return AESGCMKeyring(static_cast<std::int32_t>(active), std::move(keys));
}

qor::Result<SealedCredential> AESGCMKeyring::Encrypt(std::string_view plaintext,
                                                     std::string_view associated_data) const {
  auto key = keys_.find(active_);
  if (key == keys_.end()) {
    return qor::Fail(qor::ErrorKind::kInternal, "model credential key version is unavailable");
  }
  auto nonce = qor::crypto::RandomBytes(qor::crypto::kGcmNonceSize);
  if (!nonce) return qor::Fail(nonce.error(), "generate model credential nonce");
  // Each call draws a fresh nonce, so sealing the same plaintext twice gives different nonces and
  // ciphertexts.
  auto sealed = qor::crypto::AesGcmSealWithNonce(key->second, *nonce, plaintext, associated_data);
  if (!sealed) {
    return qor::Fail(qor::ErrorKind::kInternal, "model credential cipher is unavailable");
  }
  // The key version travels with the sealed value so that Decrypt can still find this key after
  // another version becomes active.
  return SealedCredential{std::move(*sealed), std::move(*nonce), active_};
}

qor::Result<std::string> AESGCMKeyring::Decrypt(std::string_view ciphertext, std::string_view nonce,
                                                std::int32_t key_version,
                                                std::string_view associated_data) const {
  auto key = keys_.find(key_version);
  // A malformed nonce, a ciphertext shorter than the tag and an unknown version all return the
  // same error as a failed authentication.
  if (key == keys_.end() || nonce.size() != qor::crypto::kGcmNonceSize ||
      ciphertext.size() < qor::crypto::kGcmTagSize) {
    return qor::Fail(ErrCredentialUndecryptable);
  }
  auto plaintext =
      qor::crypto::AesGcmOpenWithNonce(key->second, nonce, ciphertext, associated_data);
  if (!plaintext) return qor::Fail(ErrCredentialUndecryptable);
  return plaintext;
}

}  // namespace keelhouse::runtimeidentity
