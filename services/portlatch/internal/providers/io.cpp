/*
 * Implements the helpers declared in io.hpp. StringReader consumes its view as it copies.
 * readBounded stops one byte past a caller's maximum, so it can detect overflow without draining
 * the source. sleepContext waits but wakes early on the context's cancellation or deadline.
 * decodeMCPBody picks the JSON payload out of a plain or event-stream MCP answer.
 */
#include "services/portlatch/internal/providers/io.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/patterns.hpp"

namespace portlatch::providers {

qor::Result<std::size_t> StringReader::Read(char* buffer, std::size_t n) {
  // Copies up to n bytes and drops them from the view, so each call continues where the last one
  // stopped; once the view is empty it returns 0, the end signal.
  const std::size_t count = std::min(n, data_.size());
  std::memcpy(buffer, data_.data(), count);
  data_.remove_prefix(count);
  return count;
}

BoundedRead readBounded(ByteReader& reader, std::int64_t maximum) {
  BoundedRead out;
  // Reading one byte beyond maximum is what lets exceeded be set. A negative maximum counts as 0,
  // so the limit is then 1 byte; maximum 10 gives a limit of 11.
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(maximum, 0)) + 1;
  constexpr std::size_t kChunk = 32 << 10;
  while (out.data.size() < limit) {
    const std::size_t want = std::min(kChunk, limit - out.data.size());
    const std::size_t before = out.data.size();
    // The buffer grows before the read and is trimmed back to what arrived, so a short or failed
    // read leaves no unfilled bytes; a reported count larger than want is clamped.
    out.data.resize(before + want);
    qor::Result<std::size_t> got = reader.Read(out.data.data() + before, want);
    out.data.resize(before + (got ? std::min(*got, want) : 0));
    if (!got) {
      out.error = got.error();
      break;
    }
    if (*got == 0) break;
  }
  // Only more than maximum bytes sets exceeded; exactly maximum bytes, or an error before the
  // limit, leaves it false.
  out.exceeded = static_cast<std::int64_t>(out.data.size()) > std::max<std::int64_t>(maximum, 0);
  return out;
}

qor::Status sleepContext(const qor::Ctx& ctx, qor::Nanos delay) {
  if (delay <= qor::Nanos::zero()) return qor::Ok();
  if (auto err = ctx.Err()) return qor::Fail(*err);
  // Shared with the callback, which may still run on the cancelling thread after we return.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;  // guarded by mu
  };
  auto wake = std::make_shared<Wake>();
  const qor::CancelRegistration registration = ctx.OnCancel([wake] {
    std::lock_guard lock(wake->mu);
    wake->cancelled = true;
    wake->cv.notify_all();
  });
  auto until = std::chrono::steady_clock::now() + delay;
  // Clamping to ctx's deadline lets the wait end on time when the deadline comes before the delay.
  if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
  {
    std::unique_lock lock(wake->mu);
    wake->cv.wait_until(lock, until, [&] { return wake->cancelled; });
  }
  // Rechecking ctx after waking turns a cancellation or a reached deadline into ctx's error; a
  // plain end of the delay returns Ok.
  if (auto err = ctx.Err()) return qor::Fail(*err);
  return qor::Ok();
}

qor::Result<std::string> decodeMCPBody(std::string_view data, std::string_view contentType) {
  if (qor::text::ToLowerAscii(contentType).starts_with("text/event-stream")) {
    std::optional<std::string_view> latest;
    std::size_t start = 0;
    // Using <= lets a final line without a newline be examined; trimming each line also strips a
    // trailing carriage return.
    while (start <= data.size()) {
      std::size_t end = data.find('\n', start);
      if (end == std::string_view::npos) end = data.size();
      const std::string_view line = qor::text::TrimSpace(data.substr(start, end - start));
      if (line.starts_with("data:")) {
        const std::string_view value = qor::text::TrimSpace(line.substr(5));
        // Later valid data lines replace earlier ones, so the last JSON event wins; "[DONE]"
        // markers and partial payloads are skipped.
        if (value != "[DONE]" && domain::ValidJSON(value)) latest = value;
      }
      start = end + 1;
    }
    if (!latest) {
      return qor::Fail(qor::ErrorKind::kInvalidArgument,
                       "MCP event stream contained no JSON response");
    }
    return std::string(*latest);
  }
  if (!domain::ValidJSON(data)) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument, "MCP response is not JSON");
  }
  return std::string(data);
}

}  // namespace portlatch::providers
