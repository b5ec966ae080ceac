/*
 * Loads the webhook keyring from one or two secret files and applies its rules.
 * NewFileComplianceSecretSource only checks and stores the paths.
 * FileComplianceSecretSource::ReadSecrets opens the files on each call through ReadSecretFile, and
 * readValidatedComplianceSecrets then applies the length, character and duplicate rules. Each
 * error return wipes the secrets already read, and errors carry fixed texts without the underlying
 * cause.
 */
#include "services/portlatch/internal/webhooks/secrets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "libs/crypto/crypto.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/gateway/config.hpp"

namespace portlatch::webhooks {
namespace {

constexpr std::size_t kMaxSecretFileBytes = 65536;
constexpr std::size_t kMinSecretBytes = 16;

// Wraps a fixed text as a plain error, so no errno or file detail reaches the caller.
std::unexpected<qor::Error> Plain(const char* text) {
  return qor::Fail(domain::PlainError(text));
}

enum class ReadOutcome { kOk, kMissing, kOpenFailed, kReadFailed };

// At most one byte more than allowed is read, so an oversized file is known without
// holding it whole; the buffer that held the raw bytes is wiped.
ReadOutcome ReadSecretFile(const std::string& path, std::string& secret) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // ENOENT is kept apart from other open failures because a missing previous file is allowed while
  // an unopenable one is an error.
  if (fd < 0) return errno == ENOENT ? ReadOutcome::kMissing : ReadOutcome::kOpenFailed;
  std::string raw(kMaxSecretFileBytes + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  // The buffer holds 65537 bytes. A file of exactly 65536 bytes ends on a zero-length read with
  // got at 65536, while a larger one fills the buffer and got reaches 65537.
  while (got < raw.size()) {
    const ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || got > kMaxSecretFileBytes) {
    qor::crypto::Wipe(raw);
    return ReadOutcome::kReadFailed;
  }
  // Trimming comes after the size check, so a 65536-byte secret followed by a newline is 65537
  // bytes on disk and is refused.
  secret = std::string(qor::text::TrimSpace(std::string_view(raw.data(), got)));
  qor::crypto::Wipe(raw);
  return ReadOutcome::kOk;
}

bool ValidSecret(std::string_view secret) {
  if (secret.size() < kMinSecretBytes || secret.size() > kMaxSecretFileBytes) return false;
  for (unsigned char c : secret) {
    // Only printable ASCII without the space passes; since the text was trimmed, this catches
    // inner blanks, control bytes and bytes above 0x7E.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

qor::Result<std::vector<std::string>> FileComplianceSecretSource::ReadSecrets(
    const qor::Ctx&) const {
  std::vector<std::string> keyring;
  std::string current;
  // Any failure on the current file, whether missing, unopenable or oversized, gives the same
  // message.
  if (ReadSecretFile(CurrentPath, current) != ReadOutcome::kOk) {
    qor::crypto::Wipe(current);
    return Plain("Shopify current client secret is unavailable");
  }
  keyring.push_back(std::move(current));
  if (PreviousPath.empty()) return keyring;
  std::string previous;
  switch (ReadSecretFile(PreviousPath, previous)) {
    case ReadOutcome::kOk:
      keyring.push_back(std::move(previous));
      return keyring;
    case ReadOutcome::kMissing:
      return keyring;
    case ReadOutcome::kOpenFailed:
      clearComplianceSecrets(keyring);
      return Plain("Shopify client secret is unavailable");
    case ReadOutcome::kReadFailed:
      break;
  }
  clearComplianceSecrets(keyring);
  return Plain("Shopify client secret is unreadable");
}

qor::Result<FileComplianceSecretSource> NewFileComplianceSecretSource(std::string_view current,
                                                                      std::string_view previous) {
  FileComplianceSecretSource source;
  source.CurrentPath = std::string(qor::text::TrimSpace(current));
  source.PreviousPath = std::string(qor::text::TrimSpace(previous));
  if (!gateway::IsAbsoluteCleanPath(source.CurrentPath)) {
    return Plain("Shopify client secret file must be an absolute clean path");
  }
  if (!source.PreviousPath.empty() && !gateway::IsAbsoluteCleanPath(source.PreviousPath)) {
    return Plain("Shopify previous client secret file must be an absolute clean path");
  }
  // The paths are compared after trimming, so " /run/keys/a" and "/run/keys/a" count as the same
  // file; two empty paths never get here because the empty current path is refused first.
  if (source.CurrentPath == source.PreviousPath) {
    return Plain("Shopify client secret files must be distinct");
  }
  return source;
}

qor::Result<std::vector<std::string>> readValidatedComplianceSecrets(
    const qor::Ctx& ctx, const ComplianceSecretSource& source) {
  auto read = source.ReadSecrets(ctx);
  if (!read) return qor::Fail(read.error());
  std::vector<std::string> keyring = std::move(*read);
  const char* failure = nullptr;
  if (keyring.empty() || keyring.size() > 2) {
    failure = "Shopify client secret keyring is invalid";
  } else {
    // The loop stops at the first failure. The duplicate check runs only at the second secret,
    // once both have passed ValidSecret, and compares in constant time.
    for (std::size_t i = 0; i < keyring.size() && failure == nullptr; ++i) {
      if (!ValidSecret(keyring[i])) {
        failure = "Shopify client secret keyring is invalid";
      } else if (i == 1 && qor::crypto::ConstantTimeEqual(keyring[0], keyring[1])) {
        failure = "Shopify client secret keyring contains duplicates";
      }
    }
  }
  if (failure != nullptr) {
    clearComplianceSecrets(keyring);
    return Plain(failure);
  }
  return keyring;
}

void clearComplianceSecrets(std::vector<std::string>& secrets) {
  for (std::string& secret : secrets) qor::crypto::Wipe(secret);
  secrets.clear();
}

}  // namespace portlatch::webhooks
