/*
 * Table-driven tests for the internal text codec: timestamp parsing and formatting, text[] arrays,
 * bytea hex, integers and doubles, and row counts from command tags. Each table case runs under
 * SCOPED_TRACE with its name, so a failing case identifies itself. The format tests also parse
 * their own output back and compare it with the input.
 */
#include "libs/pg/internal/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qor::pg::internal {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Midnight UTC of the given date, plus the time of day.
Time At(std::chrono::year_month_day d, Nanos since_midnight) {
  return Time(sys_days(d)) + since_midnight;
}

TEST(ParseTimestamp, Cases) {
  using std::chrono::year;
  struct Case {
    const char* name;
    const char* text;
    std::optional<Time> want;
  };
  // Every offset case normalizes to this instant. "12:34:56+02" minus 2h, "05:04:56-05:30" plus
  // 5h30m, and "10:35:06+00:00:10" minus 10s all give 10:34:56 UTC.
  const Time base = At(year(2024) / 5 / 1, 10h + 34min + 56s);
  // The rejections cover values Time cannot hold: infinity, BC dates, and year 2300, which lies
  // past the end of signed 64-bit nanoseconds from 1970. They also cover more than nine fraction
  // digits, an empty fraction, hour 24 and any trailing text.
  const Case kCases[] = {
      {"server output in UTC", "2024-05-01 10:34:56+00", base},
      {"microseconds", "2024-05-01 10:34:56.123456+00", base + 123456us},
      {"short fraction", "2024-05-01 10:34:56.5+00", base + 500ms},
      {"nine digits", "2024-05-01T10:34:56.123456789Z", base + 123456789ns},
      {"hour offset", "2024-05-01 12:34:56+02", base},
      {"minute offset", "2024-05-01 05:04:56-05:30", base},
      {"second offset", "2024-05-01 10:35:06+00:00:10", base},
      {"no offset is UTC", "2024-05-01 10:34:56", base},
      {"date only", "2024-05-01", At(year(2024) / 5 / 1, 0s)},
      {"before 1970", "1969-12-31 23:59:59.5+00", Time(-500ms)},
      {"leap day", "2024-02-29 00:00:00+00", At(year(2024) / 2 / 29, 0s)},
      {"not a leap day", "2023-02-29 00:00:00+00", std::nullopt},
      {"infinity", "infinity", std::nullopt},
      {"BC", "0044-03-15 00:00:00+00 BC", std::nullopt},
      {"beyond int64 nanoseconds", "2300-01-01 00:00:00+00", std::nullopt},
      {"ten fraction digits", "2024-05-01 10:34:56.1234567891+00", std::nullopt},
      {"empty fraction", "2024-05-01 10:34:56.+00", std::nullopt},
      {"hour 24", "2024-05-01 24:00:00+00", std::nullopt},
      {"trailing text", "2024-05-01 10:34:56+00x", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseTimestamp(c.text);
    // ASSERT stops the case before a missing value could be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// 120ms prints as ".12", with trailing zeros dropped. 1ns needs all nine digits. -1ns lands on the
// last nanosecond of the previous day, so negative times take the earlier second plus a positive
// fraction.
TEST(FormatTimestamp, RoundTripsAndDropsTrailingZeros) {
  struct Case {
    const char* name;
    Time t;
    const char* want;
  };
  using std::chrono::year;
  const Case kCases[] = {
      {"whole second", At(year(2024) / 5 / 1, 10h), "2024-05-01 10:00:00+00"},
      {"fraction", At(year(2024) / 5 / 1, 10h + 120ms), "2024-05-01 10:00:00.12+00"},
      {"nanoseconds", At(year(2024) / 5 / 1, 1ns), "2024-05-01 00:00:00.000000001+00"},
      {"before epoch", Time(-1ns), "1969-12-31 23:59:59.999999999+00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatTimestamp(c.t), c.want);
    // Whatever FormatTimestamp prints must parse back to the exact nanosecond.
    auto back = ParseTimestamp(FormatTimestamp(c.t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.t);
  }
}

TEST(ParseArray, Cases) {
  using Elems = std::vector<std::optional<std::string>>;
  struct Case {
    const char* name;
    const char* text;
    std::optional<Elems> want;
  };
  // A bare NULL becomes nullopt, while a quoted "NULL" stays a string. Nested arrays, bound
  // decorations and empty unquoted elements are rejected.
  const Case kCases[] = {
      {"empty", "{}", Elems{}},
      {"bare", "{a,b}", Elems{"a", "b"}},
      {"quoted comma and blank", R"({"a,b","c d"})", Elems{"a,b", "c d"}},
      {"escapes", R"({"x\"y","back\\slash"})", Elems{"x\"y", "back\\slash"}},
      {"NULL versus quoted NULL", R"({NULL,"NULL"})", Elems{std::nullopt, "NULL"}},
      {"empty string", R"({""})", Elems{""}},
      {"nested", "{{a},{b}}", std::nullopt},
      {"bounds decoration", "[0:1]={a,b}", std::nullopt},
      {"unterminated quote", R"({"a})", std::nullopt},
      {"empty element", "{a,,b}", std::nullopt},
      {"trailing comma", "{a,}", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseArray(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(FormatArray, QuotesEveryElementAndParsesBack) {
  // Each element needs quoting or escaping of some kind: a comma, a quote, a backslash, an empty
  // string, the word NULL, or braces.
  std::vector<std::string> elems = {"plain", "a,b", "q\"uote", "back\\slash", "", "NULL", "{x}"};
  // Every element is quoted, including plain ones, and an embedded quote gains a backslash.
  EXPECT_EQ(FormatArray({"a", "b\"c"}), R"({"a","b\"c"})");
  auto back = ParseArray(FormatArray(elems));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), elems.size());
  for (size_t i = 0; i < elems.size(); ++i) EXPECT_EQ((*back)[i], elems[i]);
}

TEST(Bytea, HexRoundTripAndRefusals) {
  // The explicit length keeps the leading zero byte, which the const char* constructor would treat
  // as the end.
  std::string bytes("\x00\x7f\xff ab", 6);
  // Each byte becomes two lowercase hex digits after the backslash-x prefix.
  EXPECT_EQ(FormatByteaHex(bytes), "\\x007fff206162");
  auto back = ParseByteaHex(FormatByteaHex(bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
  // An odd number of digits, non-hex digits and a missing prefix are each refused.
  EXPECT_FALSE(ParseByteaHex("\\x0"));
  EXPECT_FALSE(ParseByteaHex("\\xzz"));
  EXPECT_FALSE(ParseByteaHex("abc"));  // escape format is not produced by the server
}

TEST(Numbers, Cases) {
  // INT64_MIN parses, and one past INT64_MAX is rejected instead of wrapping.
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseInt("9223372036854775808"));
  EXPECT_FALSE(ParseInt("12x"));
  EXPECT_FALSE(ParseInt(""));
  EXPECT_EQ(*ParseDouble("1.5e-3"), 1.5e-3);
  EXPECT_TRUE(std::isnan(*ParseDouble("NaN")));
  EXPECT_EQ(*ParseDouble("-Infinity"), -INFINITY);
  // Trailing whitespace counts as trailing text and fails the parse.
  EXPECT_FALSE(ParseDouble("1.5 "));
  // The shortest text that round-trips is used, and infinity is spelled the way the server writes
  // it.
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  EXPECT_EQ(FormatDouble(INFINITY), "Infinity");
}

TEST(TagRows, Cases) {
  struct Case {
    const char* tag;
    int64_t want;
  };
  // Only the last number counts, so the leading 0 in "INSERT 0 5" is ignored. Tags without a
  // number, and the empty tag, give 0.
  const Case kCases[] = {{"INSERT 0 5", 5}, {"UPDATE 3", 3},     {"DELETE 0", 0},
                         {"SELECT 12", 12}, {"CREATE TABLE", 0}, {"", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(TagRows(c.tag), c.want);
  }
}

}  // namespace
}  // namespace qor::pg::internal
