/*
 * Table-driven gtest checks for the UTF-8 helpers: single-rune decoding from either end, encoding
 * a code point, and the counting, validation and repair of whole strings. Each test loops over
 * named rows and wraps every row in SCOPED_TRACE, so a failure names its row. The rows pin the
 * shared rule that an invalid sequence costs exactly one byte.
 */
#include "libs/text/utf8.hpp"

#include <gtest/gtest.h>

namespace qor::text {
namespace {

struct DecodeCase {
  const char* name;
  std::string_view in;
  char32_t cp;
  std::size_t size;
  bool valid;
};

// Every invalid row expects size 1, so a caller advancing by size resumes at the next byte;
// "truncated four-byte then ascii" shows the trailing 'a' is not swallowed. The last row shows
// that a returned U+FFFD alone does not mean invalid input, since only the valid flag tells an
// encoded replacement char from a bad byte.
const DecodeCase kDecodeCases[] = {
    {"empty", "", kReplacementChar, 0, false},
    {"ascii", "a", U'a', 1, true},
    {"nul", std::string_view("\0x", 2), 0, 1, true},
    {"two bytes", "\xc3\xa9", U'é', 2, true},
    {"three bytes", "\xe2\x82\xac", U'€', 3, true},
    {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4, true},
    {"max code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
    {"lone continuation", "\x80", kReplacementChar, 1, false},
    {"invalid lead 0xff", "\xff", kReplacementChar, 1, false},
    {"overlong two-byte slash", "\xc0\xaf", kReplacementChar, 1, false},
    {"overlong c1", "\xc1\xbf", kReplacementChar, 1, false},
    {"overlong three-byte", "\xe0\x80\xaf", kReplacementChar, 1, false},
    {"overlong four-byte", "\xf0\x80\x80\xaf", kReplacementChar, 1, false},
    {"surrogate D800", "\xed\xa0\x80", kReplacementChar, 1, false},
    {"surrogate DFFF", "\xed\xbf\xbf", kReplacementChar, 1, false},
    {"last before surrogates", "\xed\x9f\xbf", 0xD7FF, 3, true},
    {"above U+10FFFF", "\xf4\x90\x80\x80", kReplacementChar, 1, false},
    {"lead f5", "\xf5\x80\x80\x80", kReplacementChar, 1, false},
    {"truncated three-byte", "\xe2\x82", kReplacementChar, 1, false},
    {"truncated four-byte then ascii",
     "\xf0\x9f\x98"
     "a",
     kReplacementChar, 1, false},
    {"bad continuation",
     "\xc3"
     "a",
     kReplacementChar, 1, false},
    {"encoded replacement char is valid", "\xef\xbf\xbd", kReplacementChar, 3, true},
};

TEST(Utf8, DecodeRune) {
  for (const DecodeCase& c : kDecodeCases) {
    // Without the trace, all rows would report failures at the same source line.
    SCOPED_TRACE(c.name);
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.cp, c.cp);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
  }
}

TEST(Utf8, DecodeLastRune) {
  struct Case {
    const char* name;
    std::string_view in;
    char32_t cp;
    std::size_t size;
  };
  // "too many continuations" expects only the final 0xa9 as one invalid rune, not the whole run,
  // matching the one-byte rule of DecodeRune.
  const Case cases[] = {
      {"empty", "", kReplacementChar, 0},
      {"ascii", "ab", U'b', 1},
      {"two bytes after ascii", "a\xc3\xa9", U'é', 2},
      {"four bytes", "x\xf0\x9f\x98\x80", 0x1F600, 4},
      {"lone continuation", "a\x80", kReplacementChar, 1},
      {"lead byte at end", "\xc3\xa9\xc3", kReplacementChar, 1},
      {"too many continuations", "\xc3\xa9\xa9", kReplacementChar, 1},
      {"surrogate", "\xed\xa0\x80", kReplacementChar, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rune r = DecodeLastRune(c.in);
    EXPECT_EQ(r.cp, c.cp);
    EXPECT_EQ(r.size, c.size);
  }
}

TEST(Utf8, AppendRune) {
  struct Case {
    const char* name;
    char32_t cp;
    std::string_view want;
  };
  const Case cases[] = {
      {"ascii", U'a', "a"},
      {"nul", 0, std::string_view("\0", 1)},
      {"two bytes", 0x7FF, "\xdf\xbf"},
      {"three bytes", 0x800, "\xe0\xa0\x80"},
      {"four bytes", 0x10000, "\xf0\x90\x80\x80"},
      {"max", 0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {"surrogate", 0xD800, "\xef\xbf\xbd"},
      {"too large", 0x110000, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-empty prefix checks that AppendRune appends and does not replace out.
    std::string out = "<";
    AppendRune(out, c.cp);
    EXPECT_EQ(out, std::string("<") + std::string(c.want));
  }
}

TEST(Utf8, CountAndValidity) {
  struct Case {
    const char* name;
    std::string_view in;
    std::size_t runes;
    bool valid;
    std::string_view repaired;  // ToValidUtf8 with "?"
  };
  // Rune counts and repair differ on purpose: "run of invalid bytes" counts 5 runes (each bad byte
  // is one) but repairs to a single "?". The truncated and surrogate rows likewise count one per
  // byte yet collapse to one "?".
  const Case cases[] = {
      {"empty", "", 0, true, ""},
      {"ascii", "abc", 3, true, "abc"},
      {"invalid byte counts as one",
       "a\xff"
       "b",
       3, false, "a?b"},
      {"mixed", "h\xc3\xa9llo \xe2\x82\xac", 7, true, "h\xc3\xa9llo \xe2\x82\xac"},
      {"run of invalid bytes",
       "a\xff\xfe\xfd"
       "b",
       5, false, "a?b"},
      {"two runs",
       "\xff"
       "a\xff",
       3, false, "?a?"},
      {"truncated sequence is one per byte", "\xe2\x82", 2, false, "?"},
      {"surrogate is three invalid bytes", "\xed\xa0\x80", 3, false, "?"},
      {"emoji", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 2, true, "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountRunes(c.in), c.runes);
    EXPECT_EQ(IsValidUtf8(c.in), c.valid);
    EXPECT_EQ(ToValidUtf8(c.in, "?"), c.repaired);
  }
}

}  // namespace
}  // namespace qor::text
