#pragma once
// Small I/O helpers shared by the HTTP adapter and the dedicated adapters: a cancellable
// wait, a bounded reader and the decoder of MCP answers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace portlatch::providers {

// A source of bytes. Read fills up to n bytes and returns how many; 0 means the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual qor::Result<std::size_t> Read(char* buffer, std::size_t n) = 0;
};

// Reads a string held in memory (the string must outlive the reader).
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  qor::Result<std::size_t> Read(char* buffer, std::size_t n) override;

 private:
  std::string_view data_;
};

struct BoundedRead {
  std::string data;                 // at most maximum + 1 bytes
  bool exceeded = false;            // more than maximum bytes arrived
  std::optional<qor::Error> error;  // the read error, with the bytes read before it
};

// Reads at most maximum + 1 bytes.
BoundedRead readBounded(ByteReader& reader, std::int64_t maximum);

// Returns at once for a delay of zero or less; otherwise waits for the delay or the end of
// ctx (cancellation or deadline), returning ctx's error in the latter case. Blocks.
qor::Status sleepContext(const qor::Ctx& ctx, qor::Nanos delay);

// The JSON text of an MCP answer: for "text/event-stream" the last "data:" line that holds
// JSON other than "[DONE]" ("MCP event stream contained no JSON response" when none), else
// the body itself ("MCP response is not JSON").
qor::Result<std::string> decodeMCPBody(std::string_view data, std::string_view contentType);

}  // namespace portlatch::providers
