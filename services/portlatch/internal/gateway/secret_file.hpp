#pragma once
// Reading a secret from a small file without leaving copies of it behind.

#include <cstddef>
#include <string>

namespace portlatch::gateway {

enum class SecretFileRead { kOk, kMissing, kOpenFailed, kReadFailed, kTooLarge };

// Reads at most max_bytes + 1 bytes into one buffer, which is wiped before returning; on kOk
// out holds the content with surrounding white space removed. kMissing is an open that
// failed because the file does not exist, kOpenFailed any other failed open. Blocks on the
// file system.
SecretFileRead ReadBoundedSecretFile(const std::string& path, std::size_t max_bytes,
                                     std::string& out);

}  // namespace portlatch::gateway
