#pragma once
// The credential key ring as the operations' cipher. Thread-safe; the key ring is not owned
// and must outlive the adapter.

#include "services/keelhouse/internal/operations/service.hpp"
#include "services/keelhouse/internal/runtimeidentity/keyring.hpp"

namespace keelhouse::operations {

class KeyringCipher final : public CredentialCipher {
 public:
  explicit KeyringCipher(const runtimeidentity::AESGCMKeyring& keyring) : keyring_(keyring) {}
  Result<SealedBytes> Encrypt(std::string_view plaintext,
                              std::string_view associated_data) const override;
  Result<Secret> Decrypt(std::string_view ciphertext, std::string_view nonce, int32_t key_version,
                         std::string_view associated_data) const override;

 private:
  const runtimeidentity::AESGCMKeyring& keyring_;
};

}  // namespace keelhouse::operations
