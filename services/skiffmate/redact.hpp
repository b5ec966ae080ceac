#pragma once
// Streaming replacement of the workload token in relayed reply bodies.

#include <string>
#include <string_view>

namespace skiffmate {

inline constexpr std::string_view kRedacted = "[REDACTED]";

enum class FrameFlush {
  kNone,         // plain bodies: hold back only what could start a token
  kEventStream,  // release every complete event-stream frame at once
};

// Replaces each occurrence of the secret (leftmost first, non-overlapping) by
// "[REDACTED]", catching a token split across upstream reads. Holds back at most
// len(secret) - 1 bytes between reads, plus, in kNone mode, nothing else. One per reply;
// not thread-safe.
class Redactor {
 public:
  // secret must not be empty.
  Redactor(std::string secret, FrameFlush flush);

  // Takes one upstream read and returns the bytes that may be released now.
  std::string Feed(std::string_view chunk);
  // The upstream body ended (or failed): releases everything still held back.
  std::string Finish();

 private:
  void Process(bool final, std::string& out);
  void ProcessCompleteFrames(std::string& out);

  std::string secret_;
  FrameFlush flush_;
  std::string pending_;
};

// s with every occurrence of secret replaced, leftmost first and non-overlapping.
void AppendReplaced(std::string& out, std::string_view s, std::string_view secret);

}  // namespace skiffmate
