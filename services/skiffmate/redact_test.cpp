/*
 * Checks the Redactor against a table of reads and the exact bytes each Feed and Finish call
 * releases. Also checks that no two-way split of a body lets a token through unredacted.
 */
#include "services/skiffmate/redact.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace skiffmate {
namespace {

struct Case {
  const char* name;
  FrameFlush flush;
  std::vector<std::string> reads;
  // What each Feed releases, then what Finish releases.
  std::vector<std::string> released;
};

// With the 6-byte "SECRET", kNone mode holds back the last 5 bytes. "hello " therefore releases
// only "h", and "ab" releases nothing until Finish.
const Case kCases[] = {
    {"token inside one read", FrameFlush::kNone, {"a SECRET b"}, {"a [REDACTED]", " b"}},
    {"token split across two reads", FrameFlush::kNone, {"xx SEC", "RET yy"},
     {"x", "x [REDACTED]", " yy"}},
    {"no token passes byte for byte", FrameFlush::kNone, {"hello ", "world"},
     {"h", "ello ", "world"}},
    {"reply ending in a token prefix keeps it", FrameFlush::kNone, {"tail SECR"},
     {"tail", " SECR"}},
    {"overlapping occurrences replaced once", FrameFlush::kNone, {"SECRETSECRET"},
     {"[REDACTED][REDACTED]", ""}},
    {"short read held back whole", FrameFlush::kNone, {"ab"}, {"", "ab"}},
    {"event frame released at once", FrameFlush::kEventStream, {"data: SECRET\n\n"},
     {"data: [REDACTED]\n\n", ""}},
    {"crlf frame released at once", FrameFlush::kEventStream, {"data: x\r\n\r\n"},
     {"data: x\r\n\r\n", ""}},
    {"incomplete frame holds back a token's length", FrameFlush::kEventStream,
     {"data: 1\n\ndata: partial"}, {"data: 1\n\ndata: pa", "rtial"}},
    {"frame split across reads", FrameFlush::kEventStream, {"data: SEC", "RET\n\n"},
     {"data", ": [REDACTED]\n\n", ""}},
};

TEST(Redactor, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Redactor r("SECRET", c.flush);
    std::vector<std::string> got;
    for (const auto& read : c.reads) got.push_back(r.Feed(read));
    got.push_back(r.Finish());
    EXPECT_EQ(got, c.released);
  }
}

// cut runs from 0 through size inclusive, so both an empty first read and an empty last read are
// covered. Feeding an empty chunk returns nothing.
TEST(Redactor, NeverLeaksAcrossEveryTwoWaySplit) {
  const std::string body = "pre SECRET mid SECRET post";
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE(cut);
    Redactor r("SECRET", FrameFlush::kNone);
    std::string out = r.Feed(body.substr(0, cut));
    out += r.Feed(body.substr(cut));
    out += r.Finish();
    EXPECT_EQ(out, "pre [REDACTED] mid [REDACTED] post");
  }
}

}  // namespace
}  // namespace skiffmate
