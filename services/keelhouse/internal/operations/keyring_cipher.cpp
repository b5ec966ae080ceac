/*
 * Adapts the AESGCMKeyring to CredentialCipher. Each call forwards to the key ring and passes any
 * error through as it is. On success it repackages the result: ciphertext, nonce and key version
 * go into SealedBytes, and plaintext goes into Secret.
 */
#include "services/keelhouse/internal/operations/keyring_cipher.hpp"

namespace keelhouse::operations {

Result<SealedBytes> KeyringCipher::Encrypt(std::string_view plaintext,
                                           std::string_view associated_data) const {
  auto sealed = keyring_.Encrypt(plaintext, associated_data);
  if (!sealed) return qor::Fail(sealed.error());
  return SealedBytes{std::move(sealed->ciphertext), std::move(sealed->nonce), sealed->key_version};
}

Result<Secret> KeyringCipher::Decrypt(std::string_view ciphertext, std::string_view nonce,
                                      int32_t key_version, std::string_view associated_data) const {
  auto opened = keyring_.Decrypt(ciphertext, nonce, key_version, associated_data);
  if (!opened) return qor::Fail(opened.error());
  return Secret(std::move(*opened));
}

}  // namespace keelhouse::operations
