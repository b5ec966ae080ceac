#pragma once
// For tests that start a stand-in program: the address it reports in its listening line.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace qor::standins {

// Reads fd (the program's standard output) until a line carries "address":"..." and stores
// that address; false when the output ends or ten seconds pass first.
inline bool ReadListeningAddress(int fd, std::string& address) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string seen;
  constexpr std::string_view kKey = "\"address\":\"";
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    const auto at = seen.find(kKey);
    const auto end = at == std::string::npos ? at : seen.find('"', at + kKey.size());
    if (end != std::string::npos) {
      address = seen.substr(at + kKey.size(), end - at - kKey.size());
      return true;
    }
  }
  return false;
}

}  // namespace qor::standins
