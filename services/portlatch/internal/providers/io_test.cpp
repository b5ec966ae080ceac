/*
 * Table tests for readBounded and decodeMCPBody, plus checks of sleepContext for an immediate
 * return, a cancellation during the wait and a deadline. PieceReader hands out at most three bytes
 * per call, so readBounded's loop must run several rounds. It can also fail once its data is
 * spent, to show that bytes read before an error are kept.
 */
#include "services/portlatch/internal/providers/io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace portlatch::providers {
namespace {

using namespace std::chrono_literals;

// Gives its data in small pieces, then fails once it runs out when asked to.
class PieceReader final : public ByteReader {
 public:
  PieceReader(std::string data, bool fail_at_end) : data_(std::move(data)), fail_(fail_at_end) {}
  qor::Result<std::size_t> Read(char* buffer, std::size_t n) override {
    // Fails only after all data is given and fail_ is set; otherwise an exhausted reader returns
    // 0, the end signal.
    if (pos_ == data_.size() && fail_) return qor::Fail(qor::ErrorKind::kUnavailable, "reset");
    // At most three bytes per call, so reading the 11 bytes of the "one byte over" case takes four
    // calls.
    const std::size_t count = std::min({n, data_.size() - pos_, std::size_t{3}});
    data_.copy(buffer, count, pos_);
    pos_ += count;
    return count;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool fail_;
};

TEST(ReadBounded, Table) {
  struct Case {
    const char* name;
    std::string data;
    std::int64_t maximum;
    bool fail_at_end;
    std::string want_data;
    bool want_exceeded;
    bool want_error;
  };
  // In "far over", 100 bytes against maximum 10 stop at 11, the one extra byte that proves the
  // excess. In "error keeps bytes read", 4 bytes arrive and then the error, with exceeded false
  // since 4 is within 10.
  const Case kCases[] = {
      {"exactly the maximum", "0123456789", 10, false, "0123456789", false, false},
      {"one byte over", "0123456789A", 10, false, "0123456789A", true, false},
      {"far over reads maximum + 1", std::string(100, 'x'), 10, false, std::string(11, 'x'), true,
       false},
      {"below", "abc", 10, false, "abc", false, false},
      {"empty", "", 0, false, "", false, false},
      {"error keeps bytes read", "abcd", 10, true, "abcd", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PieceReader reader(c.data, c.fail_at_end);
    BoundedRead got = readBounded(reader, c.maximum);
    EXPECT_EQ(got.data, c.want_data);
    EXPECT_EQ(got.exceeded, c.want_exceeded);
    EXPECT_EQ(got.error.has_value(), c.want_error);
  }
  // StringReader gives all ten bytes in one call; the next call returns 0 and ends the loop below
  // the limit of 11.
  StringReader whole("0123456789");
  EXPECT_EQ(readBounded(whole, 10).data, "0123456789");
}

TEST(DecodeMCPBody, Table) {
  struct Case {
    const char* name;
    std::string body;
    const char* content_type;
    std::string want;  // empty: fails with want_error
    std::string want_error;
  };
  // The mixed-case content type with a charset parameter checks the case-insensitive prefix match,
  // and the CRLF line checks that trimming removes the carriage return.
  const Case kCases[] = {
      {"plain JSON", R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json",
       R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
      {"stream ending in DONE",
       "event: message\ndata: {\"id\":1}\n\ndata: {\"id\":2}\r\n\ndata: [DONE]\n",
       "Text/Event-Stream; charset=utf-8", R"({"id":2})", ""},
      {"stream skips non-JSON data", "data: {\"id\":1}\ndata: partial {\n", "text/event-stream",
       R"({"id":1})", ""},
      {"stream without JSON", "event: ping\ndata: [DONE]\ndata: hello\n", "text/event-stream", "",
       "MCP event stream contained no JSON response"},
      {"not JSON", "<html>", "text/html", "", "MCP response is not JSON"},
      {"empty body", "", "application/json", "", "MCP response is not JSON"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = decodeMCPBody(c.body, c.content_type);
    // An empty want marks an expected failure, so no success case here may expect an empty result.
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SleepContext, ZeroReturnsAtOnceAndTheEndOfTheContextIsAnError) {
  // Zero and negative delays return Ok at once; 1ms on a background context simply runs out and is
  // also Ok.
  EXPECT_TRUE(sleepContext(qor::Ctx::Background(), 0s));
  EXPECT_TRUE(sleepContext(qor::Ctx::Background(), -1s));
  EXPECT_TRUE(sleepContext(qor::Ctx::Background(), 1ms));

  auto [cancelled, cancel] = qor::Ctx::Background().WithCancel();
  cancel();
  // Already cancelled, so the check before any wait returns ErrCanceled.
  const qor::Status already = sleepContext(cancelled, 1h);
  ASSERT_FALSE(already);
  EXPECT_TRUE(already.error().Is(qor::ErrCanceled));

  // Cancelled while waiting: the wait ends well before its delay.
  auto [waiting, cancel_later] = qor::Ctx::Background().WithCancel();
  // The cancel may run before or during the wait; the test expects the one-hour sleep to end with
  // ErrCanceled either way.
  std::thread canceller([cancel = cancel_later] { cancel(); });
  const qor::Status interrupted = sleepContext(waiting, 1h);
  canceller.join();
  ASSERT_FALSE(interrupted);
  EXPECT_TRUE(interrupted.error().Is(qor::ErrCanceled));

  // The 1ms timeout clamps the one-hour wait, and the final ctx check reports the deadline error.
  const qor::Status past_deadline = sleepContext(qor::Ctx::Background().WithTimeout(1ms), 1h);
  ASSERT_FALSE(past_deadline);
  EXPECT_TRUE(past_deadline.error().Is(qor::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace portlatch::providers
