#pragma once
// The commerce platform's webhook keyring: the app's current client secret and, during a
// rotation, the previous one, read from their files on every delivery.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace portlatch::webhooks {

class ComplianceSecretSource {
 public:
  virtual ~ComplianceSecretSource() = default;
  // The keyring, current secret first. The caller wipes the secrets once done.
  virtual qor::Result<std::vector<std::string>> ReadSecrets(const qor::Ctx& ctx) const = 0;
};

// Reads both files on every call. A missing previous file is simply absent; errors never
// carry the cause's detail: "Shopify current client secret is unavailable", "Shopify client
// secret is unavailable" (previous file unopenable), "Shopify client secret is unreadable".
struct FileComplianceSecretSource final : ComplianceSecretSource {
  std::string CurrentPath;
  std::string PreviousPath;  // empty when there is none
  qor::Result<std::vector<std::string>> ReadSecrets(const qor::Ctx& ctx) const override;
};

// Both paths trimmed; the current one required; each absolute and clean; distinct. The
// files are not opened here.
qor::Result<FileComplianceSecretSource> NewFileComplianceSecretSource(std::string_view current,
                                                                      std::string_view previous);

// ReadSecrets, then the keyring rules: one or two secrets of 16 to 65536 bytes from 0x21 to
// 0x7E ("Shopify client secret keyring is invalid"), the two different ("... contains
// duplicates"). On failure every secret is already wiped.
qor::Result<std::vector<std::string>> readValidatedComplianceSecrets(
    const qor::Ctx& ctx, const ComplianceSecretSource& source);

// Zeroes every secret and empties the list.
void clearComplianceSecrets(std::vector<std::string>& secrets);

}  // namespace portlatch::webhooks
