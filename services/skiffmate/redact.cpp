/*
 * Removes a secret from a reply body that arrives in chunks. Feed appends each read to pending_.
 * In event-stream mode it first releases every complete frame through AppendReplaced. Process then
 * releases every byte that can no longer begin a token and keeps the rest. Finish releases
 * whatever remains.
 */
#include "services/skiffmate/redact.hpp"

#include <utility>

namespace skiffmate {

// Copies the text before each match, then kRedacted, and resumes searching after the match, so
// "SECRETSECRET" gives two replacements.
void AppendReplaced(std::string& out, std::string_view s, std::string_view secret) {
  std::size_t i = 0;
  while (true) {
    std::size_t at = s.find(secret, i);
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    out.append(kRedacted);
    i = at + secret.size();
  }
  out.append(s.substr(i));
}

Redactor::Redactor(std::string secret, FrameFlush flush)
    : secret_(std::move(secret)), flush_(flush) {}

std::string Redactor::Feed(std::string_view chunk) {
  std::string out;
  if (chunk.empty()) return out;
  pending_.append(chunk);
  if (flush_ == FrameFlush::kEventStream) ProcessCompleteFrames(out);
  Process(false, out);
  return out;
}

std::string Redactor::Finish() {
  std::string out;
  Process(true, out);
  return out;
}

void Redactor::Process(bool final, std::string& out) {
  const auto n = static_cast<std::ptrdiff_t>(pending_.size());
  const auto len = static_cast<std::ptrdiff_t>(secret_.size());
  // Bytes from n - len + 1 onward could start a token that the next read completes, so they stay
  // pending. Example: "tail SECR" with "SECRET" gives n=9, len=6, limit=4, which releases "tail".
  const std::ptrdiff_t limit = final ? n : n - len + 1;
  if (limit < 0) return;
  std::string_view p = pending_;
  std::ptrdiff_t i = 0;
  while (i < limit) {
    // A token that starts before the limit is taken whole, even past the limit.
    if (n - i >= len && p.substr(i, len) == secret_) {
      out.append(kRedacted);
      i += len;
    } else {
      out.push_back(p[i]);
      ++i;
    }
  }
  pending_.erase(0, static_cast<std::size_t>(i));
}

void Redactor::ProcessCompleteFrames(std::string& out) {
  std::size_t boundary = 0;
  // The later of the last LF or CRLF frame end marks how far whole frames reach. Any partial frame
  // after it goes to Process.
  if (auto a = pending_.rfind("\n\n"); a != std::string::npos) boundary = a + 2;
  if (auto b = pending_.rfind("\r\n\r\n"); b != std::string::npos) {
    boundary = std::max(boundary, b + 4);
  }
  if (boundary == 0) return;
  AppendReplaced(out, std::string_view(pending_).substr(0, boundary), secret_);
  pending_.erase(0, boundary);
}

}  // namespace skiffmate
