/*
 * Reads a whole secret file into a scratch buffer one byte larger than allowed, so that an
 * oversized file is detected without reading it all; the open, read and size outcomes map onto
 * SecretFileRead, and the buffer is wiped on every path after a successful open.
 */
#include "services/portlatch/internal/gateway/secret_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "libs/crypto/crypto.hpp"
#include "libs/text/text.hpp"

namespace portlatch::gateway {

SecretFileRead ReadBoundedSecretFile(const std::string& path, std::size_t max_bytes,
                                     std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? SecretFileRead::kMissing : SecretFileRead::kOpenFailed;
  // The spare byte signals overflow: with max_bytes 4 and a 10-byte file, reading stops at 5
  // bytes, got is 5, which is over 4, and the result is kTooLarge.
  std::string raw(max_bytes + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < raw.size()) {
    const ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
    // A read interrupted by a signal is retried rather than counted as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  SecretFileRead result = SecretFileRead::kOk;
  if (failed) {
    result = SecretFileRead::kReadFailed;
  } else if (got > max_bytes) {
    result = SecretFileRead::kTooLarge;
  } else {
    // out is only assigned on kOk, so on failure it keeps whatever the caller put there.
    out = std::string(qor::text::TrimSpace(std::string_view(raw.data(), got)));
  }
  qor::crypto::Wipe(raw);
  return result;
}

}  // namespace portlatch::gateway
