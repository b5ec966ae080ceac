#pragma once
// A mail server played from the input: its bytes handed out a few at a time (so that lines and
// literals cross the readers' buffer edges), and what the client writes kept.

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "services/portlatch/internal/providers/mail_net.hpp"

namespace qor::fuzz {

class MailServer final : public portlatch::providers::MailConn {
 public:
  MailServer(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}

  qor::Result<std::size_t> Read(std::span<char> p) override {
    if (closed_) return qor::Fail(qor::ErrorKind::kUnavailable, "closed");
    if (p.empty()) return 0;
    if (bytes_.empty()) return qor::Fail(portlatch::providers::errMailEOF);
    const std::size_t n = std::min({p.size(), bytes_.size(), chunk_});
    std::memcpy(p.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }
  qor::Status Write(std::string_view data) override {
    if (closed_) return qor::Fail(qor::ErrorKind::kUnavailable, "closed");
    written.append(data);
    return qor::Ok();
  }
  void SetDeadline(std::optional<qor::SteadyTime>) override {}
  void Close() override { closed_ = true; }

  std::string written;

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  bool closed_ = false;
};

}  // namespace qor::fuzz
