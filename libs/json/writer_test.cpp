/*
 * Tests the JSON encoding helpers and the Writer against fixed expected text. Table tests cover
 * string quoting, number formatting, time stamps and Raw insertion, with each case named through
 * SCOPED_TRACE. A seeded random sweep checks that every finite double reads back exactly. Other
 * tests check comma and colon placement, how failures are recorded in status(), Encoded against
 * Raw, and key order in SortedObject.
 */
#include "libs/json/writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#include "libs/json/value.hpp"

namespace qor::json {
namespace {

using namespace std::chrono_literals;

struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
  HtmlEscaping html = HtmlEscaping::kEscape;
};

TEST(Quote, EscapingTable) {
  // Each case is checked through both Quote and AppendQuoted, so the two entry points must escape
  // in the same way; cases without an html field use the kEscape default from QuoteCase.
  const QuoteCase kCases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls lower-case hex", std::string("\x01\x1f\x0b", 3), R"("\u0001\u001f\u000b")"},
      {"nul byte", std::string("a\0b", 3), R"("a\u0000b")"},
      {"del stays raw", "\x7f", "\"\x7f\""},
      {"slash stays raw", "a/b", R"("a/b")"},
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"html kept when asked", "<&>", R"("<&>")", HtmlEscaping::kKeep},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"line separators even without html escaping", "\u2028", R"("\u2028")", HtmlEscaping::kKeep},
      {"valid multi-byte raw", "é€😀", "\"é€😀\""},
      {"valid U+FFFD raw", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"lone invalid byte", "a\xffz", R"("a\ufffdz")"},
      {"truncated sequence, one per byte", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"continuation byte alone", "\x80x", R"("\ufffdx")"},
      {"near-separator is not escaped", "\u2027\u202a", "\"\u2027\u202a\""},
  };
  for (const QuoteCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in, c.html), c.want);
    // Starting from "x" shows that AppendQuoted appends after existing text rather than replacing
    // it.
    std::string out = "x";
    AppendQuoted(out, c.in, c.html);
    EXPECT_EQ(out, "x" + c.want);
  }
}

struct DoubleCase {
  const char* name;
  double in;
  const char* want;
};

TEST(AppendDouble, FormatTable) {
  // Several expectations follow from double rounding: 9007199254740993.0 is not representable and
  // becomes 9007199254740992, and 123456789012345678.0 prints its 17 shortest digits
  // "12345678901234568" padded with one zero to reach the plain integer.
  const DoubleCase kCases[] = {
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"integer", 3.0, "3"},
      {"negative", -42.0, "-42"},
      {"fraction", 1.5, "1.5"},
      {"shortest round trip", 0.1, "0.1"},
      {"sum not exact", 0.1 + 0.2, "0.30000000000000004"},
      {"large plain", 1e20, "100000000000000000000"},
      {"just below 1e21", 999999999999999900000.0, "999999999999999900000"},
      {"large plain pads shortest digits", 1.2345678901234567e20, "123456789012345670000"},
      {"above 2^53 pads too", 123456789012345678.0, "123456789012345680"},
      {"1e21 switches to exponent", 1e21, "1e+21"},
      {"large exponent", 1.5e300, "1.5e+300"},
      {"max double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"1e-6 stays plain", 1e-6, "0.000001"},
      {"small plain", 1.234e-6, "0.000001234"},
      {"below 1e-6 exponent", 1e-7, "1e-7"},
      {"negative small", -2.5e-7, "-2.5e-7"},
      {"two digit exponent", 1.5e-10, "1.5e-10"},
      {"three digit exponent", 1e-100, "1e-100"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"many digits", 123456789.123, "123456789.123"},
      {"int64 boundary", 9007199254740993.0, "9007199254740992"},
  };
  for (const DoubleCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendDouble, RoundTripsAcrossMagnitudes) {
  std::uint64_t x = 0x9E3779B97F4A7C15ull;  // fixed seed: failures are reproducible
  // Each round applies a xorshift step, so the 20000 bit patterns cover every exponent range,
  // subnormals included.
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double v;
    // Reinterprets the 64 bits as a double; patterns that are NaN or infinity are skipped on the
    // next line because AppendDouble refuses them.
    std::memcpy(&v, &x, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string out;
    ASSERT_TRUE(AppendDouble(out, v));
    SCOPED_TRACE(out);
    // strtod must give back the identical double, which is the round-trip promise.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), v);
    const double a = std::fabs(v);
    // Mirrors the plain-range rule: zero and 1e-6 <= |v| < 1e21 must print without 'e', and e.g.
    // 1e-7 or 1e21 must use it.
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    EXPECT_EQ(out.find('e') != std::string::npos, exponent);
    // No exponent with a leading zero, no fraction ending in zero.
    EXPECT_EQ(out.find("e-0"), std::string::npos);
    EXPECT_EQ(out.find("e+0"), std::string::npos);
    // Only fractions are checked for a trailing zero; a large plain integer such as
    // "100000000000000000000" has no '.' and legitimately ends in zeros.
    if (!exponent && out.find('.') != std::string::npos) {
      EXPECT_NE(out.back(), '0');
    }
  }
}

TEST(AppendDouble, RefusesNonFinite) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The "x" prefix proves that a refused value leaves the buffer untouched.
    std::string out = "x";
    EXPECT_FALSE(AppendDouble(out, v));
    EXPECT_EQ(out, "x");
  }
}

TEST(Writer, CommasAndNesting) {
  std::string out;
  Writer w(out);
  // Covers empty containers, uint64 max, int64 min and a key containing < and >, which is escaped
  // under the default kEscape.
  w.BeginObject()
      .Key("a")
      .Int(1)
      .Key("b")
      .BeginArray()
      .Int(-1)
      .Uint(18446744073709551615ull)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Null()
      .EndArray()
      .Key("c")
      .Bool(true)
      .Key("d")
      .BeginObject()
      .Key("e")
      .Bool(false)
      .EndObject()
      .Key("<k>")
      .String("v")
      .Key("f")
      .Double(2.5)
      .Key("g")
      .Int(std::numeric_limits<std::int64_t>::min())
      .EndObject();
  ASSERT_TRUE(w.status());
  EXPECT_EQ(out, R"({"a":1,"b":[-1,18446744073709551615,{},[],null],"c":true,"d":{"e":false},)"
                 R"("\u003ck\u003e":"v","f":2.5,"g":-9223372036854775808})");
}

TEST(Writer, TopLevelScalarsAndArrays) {
  std::string out;
  // A temporary Writer is enough because the text lands in out, which the Writer only references.
  Writer(out).BeginArray().String("x").String("y").EndArray();
  EXPECT_EQ(out, R"(["x","y"])");
  out.clear();
  Writer(out).String("only");
  EXPECT_EQ(out, R"("only")");
}

TEST(Writer, NonFiniteDoubleIsRecorded) {
  std::string out;
  Writer w(out);
  // The NaN becomes null but writing continues, so the following 1 still appears after a comma.
  w.BeginArray().Double(std::nan("")).Double(1).EndArray();
  EXPECT_EQ(out, "[null,1]");
  ASSERT_FALSE(w.status());
  EXPECT_EQ(w.status().error().kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(w.status().error().Message(), "json: unsupported value: NaN");
}

struct TimeCase {
  const char* name;
  Time in;
  const char* want;
};

TEST(Writer, TimeTable) {
  // 2024-05-01 10:00:00 UTC, built from sys_days so the test does not depend on the local zone.
  const Time base = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h;
  // Fractions are nine digits with trailing zeros trimmed: 1500us is 0.001500000 s, which prints
  // as ".0015".
  const TimeCase kCases[] = {
      {"whole seconds", base, R"("2024-05-01T10:00:00Z")"},
      {"half second drops trailing zeros", base + 500ms, R"("2024-05-01T10:00:00.5Z")"},
      {"nanoseconds", base + 123456789ns, R"("2024-05-01T10:00:00.123456789Z")"},
      {"microseconds", base + 1500us, R"("2024-05-01T10:00:00.0015Z")"},
  };
  for (const TimeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Writer(out).Time(c.in);
    EXPECT_EQ(out, c.want);
  }
}

struct RawCase {
  const char* name;
  std::string in;
  std::string want;
  HtmlEscaping html = HtmlEscaping::kEscape;
};

TEST(Writer, RawTable) {
  // Number text passes through unchanged (2.50 and -0.0e+0 are not reformatted); only white space
  // outside strings is removed, and string contents get this Writer's HTML escaping.
  const RawCase kCases[] = {
      {"compacted, number text kept", "{ \"a\" : [1, 2.50, -0.0e+0 ],\n\t\"b\":null }",
       R"({"a":[1,2.50,-0.0e+0],"b":null})"},
      {"spaces inside strings kept", R"([" a b ", "\" x"])", R"([" a b ","\" x"])"},
      {"empty is null", "", "null"},
      {"surrounding white space", "  true \n", "true"},
      {"html escaped inside strings", R"({"x":"<b>&"})", R"({"x":"\u003cb\u003e\u0026"})"},
      {"html kept when asked", R"({"x":"<b>&"})", R"({"x":"<b>&"})", HtmlEscaping::kKeep},
      {"line separator escaped", "\"\u2028\"", R"("\u2028")"},
      {"escaped quote before html char", R"("\"<")", R"("\"\u003c")"},
  };
  for (const RawCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Writer w(out, c.html);
    w.BeginArray().Raw(c.in).EndArray();
    // Empty text is written as null without an error, unlike the invalid texts in
    // InvalidRawIsRecorded.
    ASSERT_TRUE(w.status());
    EXPECT_EQ(out, "[" + c.want + "]");
  }
}

// Encoded skips Raw's parse and compaction; for a Writer's own output both must agree.
TEST(Writer, EncodedMatchesRawForWritersOutput) {
  // Both escaping modes are tried because Encoded relies on the inner Writer having used the same
  // mode as the outer one.
  for (HtmlEscaping html : {HtmlEscaping::kEscape, HtmlEscaping::kKeep}) {
    std::string inner;
    Writer in(inner, html);
    // The string value holds JSON-like text, white space and U+2028, so Raw's compaction must
    // leave string contents alone for the two outputs to match.
    in.BeginObject().Key("text").String("{\"a\":\"<b> & \u2028\"}\n\t");
    in.Key("list").BeginArray().Int(1).Double(2.5).Null().Bool(false).EndArray();
    in.Key("empty").BeginObject().EndObject().EndObject();
    ASSERT_TRUE(in.status());
    std::string raw, encoded;
    Writer(raw, html).BeginArray().Int(0).Raw(inner).Int(2).EndArray();
    Writer(encoded, html).BeginArray().Int(0).Encoded(inner).Int(2).EndArray();
    EXPECT_EQ(encoded, raw);
  }
}

TEST(Writer, InvalidRawIsRecorded) {
  // Bad texts in order: an unclosed object, two values, an unknown literal, a trailing comma and
  // single quotes.
  const char* kBad[] = {"{", "{} {}", "nul", "[1,]", "'x'"};
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    std::string out;
    Writer w(out);
    w.BeginObject().Key("r").Raw(bad).EndObject();
    // The key and the braces are still written; only the bad value turns into null.
    EXPECT_EQ(out, R"({"r":null})");
    ASSERT_FALSE(w.status());
    EXPECT_EQ(w.status().error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(Writer, SortedObjectFromMaps) {
  // unordered_map iteration order is unspecified, so this output can only match if SortedObject
  // sorts the keys; "a" comes before "aa" because a prefix sorts first.
  std::unordered_map<std::string, int> u = {{"b", 2}, {"a", 1}, {"B", 0}, {"é", 4}, {"aa", 3}};
  std::string out;
  Writer(out).SortedObject(u, [](Writer& w, int v) { w.Int(v); });
  // Byte order: upper case before lower case, multi-byte UTF-8 last.
  EXPECT_EQ(out, R"({"B":0,"a":1,"aa":3,"b":2,"é":4})");

  // std::map already iterates in key order; the values show an empty string and HTML escaping
  // applied to mapped values.
  std::map<std::string, std::string> m = {{"z", "<"}, {"y", ""}};
  out.clear();
  Writer(out).SortedObject(m, [](Writer& w, const std::string& v) { w.String(v); });
  EXPECT_EQ(out, R"({"y":"","z":"\u003c"})");
}

}  // namespace
}  // namespace qor::json
