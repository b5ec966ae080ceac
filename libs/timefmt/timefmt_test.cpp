/*
 * Table-driven gtest checks of timestamp and duration formatting and parsing, including exact
 * error messages. At builds expected instants from civil UTC fields. The format tests also parse
 * their own output back and compare it with the input, so a change to either direction must keep
 * the round trip exact, including at the int64 limits.
 */
#include "libs/timefmt/timefmt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace qor::timefmt {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Month and day are unsigned because std::chrono::month and day take unsigned; the hour, minute,
// second and nanosecond parts are added as durations on top of midnight of the day.
Time At(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, std::int64_t ns = 0) {
  const std::chrono::sys_days day{std::chrono::year{y} / std::chrono::month{m} /
                                  std::chrono::day{d}};
  return Time{day} + hours(hh) + minutes(mm) + seconds(ss) + Nanos(ns);
}

// These nanosecond counts are the edges of Time, i.e. 1677-09-21 and 2262-04-11.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(FormatRFC3339, Cases) {
  struct Case {
    const char* name;
    Time t;
    const char* nano;
    const char* whole;
  };
  // "before epoch" and "smallest" use negative counts, so they exercise the floor division that
  // moves the fraction into the previous day.
  const Case cases[] = {
      {"whole second", At(2024, 5, 1, 10), "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"half second", At(2024, 5, 1, 10, 0, 0, 500'000'000), "2024-05-01T10:00:00.5Z",
       "2024-05-01T10:00:00Z"},
      {"nine digits", At(2024, 5, 1, 10, 0, 0, 123'456'789), "2024-05-01T10:00:00.123456789Z",
       "2024-05-01T10:00:00Z"},
      {"trailing zeros dropped", At(2024, 5, 1, 10, 0, 0, 120'000'000), "2024-05-01T10:00:00.12Z",
       "2024-05-01T10:00:00Z"},
      {"one nanosecond", At(2024, 12, 31, 23, 59, 59, 1), "2024-12-31T23:59:59.000000001Z",
       "2024-12-31T23:59:59Z"},
      {"epoch", Time{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"before epoch", Time{Nanos{-1}}, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {"leap day", At(2000, 2, 29, 1, 2, 3), "2000-02-29T01:02:03Z", "2000-02-29T01:02:03Z"},
      {"largest", Time{Nanos{kMax}}, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
      {"smallest", Time{Nanos{kMin}}, "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    // A non-empty prefix checks that AppendRFC3339Nano keeps what is already in out.
    std::string out = "at=";
    AppendRFC3339Nano(out, c.t);
    EXPECT_EQ(out, std::string("at=") + c.nano);
    // Parsing the nano form must give back the exact instant, so the fraction trimming loses
    // nothing.
    auto back = ParseRFC3339(c.nano);
    // ASSERT ends the row before *back is read on failure.
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.t);
  }
}

TEST(ParseRFC3339, Valid) {
  struct Case {
    const char* name;
    const char* text;
    Time want;
  };
  // Offsets are subtracted to reach UTC: "extreme offset" 23:59:59+23:59 becomes 00:00:59 on the
  // same day, and "offset crosses the year" moves into 2023.
  const Case cases[] = {
      {"utc", "2024-05-01T10:00:00Z", At(2024, 5, 1, 10)},
      {"fraction", "2024-05-01T10:00:00.5Z", At(2024, 5, 1, 10, 0, 0, 500'000'000)},
      {"nine digits", "2024-05-01T10:00:00.123456789Z", At(2024, 5, 1, 10, 0, 0, 123'456'789)},
      {"one digit", "2024-05-01T10:00:00.1Z", At(2024, 5, 1, 10, 0, 0, 100'000'000)},
      {"positive offset", "2024-05-01T12:00:00+02:00", At(2024, 5, 1, 10)},
      {"negative offset with minutes", "2024-05-01T05:30:00-04:30", At(2024, 5, 1, 10)},
      {"zero offset", "2024-05-01T10:00:00+00:00", At(2024, 5, 1, 10)},
      {"negative zero offset", "2024-05-01T10:00:00-00:00", At(2024, 5, 1, 10)},
      {"offset crosses the year", "2024-01-01T00:30:00+01:00", At(2023, 12, 31, 23, 30)},
      {"offset and fraction", "2024-05-01T12:00:00.25+02:00",
       At(2024, 5, 1, 10, 0, 0, 250'000'000)},
      {"extreme offset", "2024-05-01T23:59:59+23:59", At(2024, 5, 1, 0, 0, 59)},
      {"leap day", "2024-02-29T00:00:00Z", At(2024, 2, 29)},
      {"leap century", "2000-02-29T00:00:00Z", At(2000, 2, 29)},
      {"epoch", "1970-01-01T00:00:00Z", Time{}},
      {"before epoch", "1969-12-31T23:59:59.999999999Z", Time{Nanos{-1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(*t, c.want);
  }
}

TEST(ParseRFC3339, Invalid) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;  // nullptr: not checked
  };
  // Rows with a message pin its exact text. The last two rows are well-formed dates that fail only
  // because they fall outside the int64 nanosecond range.
  const Case cases[] = {
      {"empty", "", nullptr},
      {"lower-case t", "2024-05-01t10:00:00Z", nullptr},
      {"lower-case z", "2024-05-01T10:00:00z", nullptr},
      {"space separator", "2024-05-01 10:00:00Z", nullptr},
      {"missing seconds", "2024-05-01T10:00Z", nullptr},
      {"missing zone", "2024-05-01T10:00:00", nullptr},
      {"date only", "2024-05-01", nullptr},
      {"one-digit hour", "2024-05-01T1:00:00Z", nullptr},
      {"five-digit year", "12024-05-01T10:00:00Z", nullptr},
      {"hour 24", "2024-05-01T24:00:00Z",
       R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
      {"minute 60", "2024-05-01T10:60:00Z", nullptr},
      {"leap second", "2024-05-01T23:59:60Z", nullptr},
      {"month 13", "2024-13-01T10:00:00Z",
       R"(parsing time "2024-13-01T10:00:00Z": month out of range)"},
      {"month 0", "2024-00-01T10:00:00Z", nullptr},
      {"day 0", "2024-05-00T10:00:00Z", nullptr},
      {"Feb 30", "2024-02-30T10:00:00Z",
       R"(parsing time "2024-02-30T10:00:00Z": day out of range)"},
      {"Feb 29 in a common year", "2023-02-29T10:00:00Z", nullptr},
      {"Feb 29 in 1900", "1900-02-29T10:00:00Z", nullptr},
      {"April 31", "2024-04-31T10:00:00Z", nullptr},
      {"ten fraction digits", "2024-05-01T10:00:00.1234567890Z", nullptr},
      {"point without digits", "2024-05-01T10:00:00.Z", nullptr},
      {"comma fraction", "2024-05-01T10:00:00,5Z", nullptr},
      {"trailing space", "2024-05-01T10:00:00Z ", nullptr},
      {"trailing garbage after Z", "2024-05-01T10:00:00Zx",
       R"(parsing time "2024-05-01T10:00:00Zx": extra text: "x")"},
      {"trailing garbage after offset", "2024-05-01T10:00:00+02:00x", nullptr},
      {"leading space", " 2024-05-01T10:00:00Z", nullptr},
      {"offset without colon", "2024-05-01T10:00:00+0200", nullptr},
      {"short offset", "2024-05-01T10:00:00+02", nullptr},
      {"one-digit offset hour", "2024-05-01T10:00:00+2:00", nullptr},
      {"offset hour 24", "2024-05-01T10:00:00+24:00", nullptr},
      {"offset minute 60", "2024-05-01T10:00:00+02:60", nullptr},
      {"zone name", "2024-05-01T10:00:00UTC", nullptr},
      {"wrong date separator", "2024/05/01T10:00:00Z", nullptr},
      {"signs in digits", "2024-+5-01T10:00:00Z", nullptr},
      {"out of range for Time", "0001-01-01T00:00:00Z", nullptr},
      {"far future", "9999-12-31T23:59:59Z", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseRFC3339(c.text);
    // The streamed message is built only when the assertion fails, i.e. when parsing succeeded, so
    // *t is valid there.
    ASSERT_FALSE(t.has_value()) << FormatRFC3339Nano(*t);
    EXPECT_TRUE(t.error().Is(ErrorKind::kInvalidArgument));
    if (c.message != nullptr) {
      EXPECT_EQ(t.error().Message(), c.message);
    }
  }
}

// The message quotes the whole text, the layout, the remainder from the failing position and the
// expected element.
TEST(ParseRFC3339, SyntaxMessage) {
  auto t = ParseRFC3339("2024-05-01 10:00:00Z");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(
      t.error().Message(),
      R"(parsing time "2024-05-01 10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:00:00Z" as "T")");
}

TEST(ParseDuration, Valid) {
  struct Case {
    const char* name;
    const char* text;
    Nanos want;
  };
  // "largest as string" and "smallest as string" are FormatDuration's outputs for the int64
  // limits. "smallest" needs the full magnitude 2^63 during accumulation. A fraction finer than a
  // nanosecond is truncated, and "100.00100s" gives f = 100, scale 1e5, i.e. 100.001 s.
  const Case cases[] = {
      {"seconds", "90s", seconds(90)},
      {"hours and minutes", "1h30m", minutes(90)},
      {"fraction", "1.5s", milliseconds(1500)},
      {"milliseconds", "500ms", milliseconds(500)},
      {"micro sign", "1\xc2\xb5s", Nanos(1000)},
      {"greek mu", "1\xce\xbcs", Nanos(1000)},
      {"us", "1us", Nanos(1000)},
      {"ns", "7ns", Nanos(7)},
      {"zero", "0", Nanos(0)},
      {"negative zero", "-0", Nanos(0)},
      {"positive zero", "+0", Nanos(0)},
      {"zero with unit", "0s", Nanos(0)},
      {"negative fraction", "-1.5s", milliseconds(-1500)},
      {"plus sign", "+2s", seconds(2)},
      {"fraction without integer", ".5s", milliseconds(500)},
      {"point without fraction", "1.s", seconds(1)},
      {"fractional hour", "1.5h", minutes(90)},
      {"every unit", "1h1m1s1ms1us1ns", Nanos(3'661'001'001'001)},
      {"repeated unit adds up", "1s1s", seconds(2)},
      {"leading zeros", "001m", minutes(1)},
      {"fraction finer than a nanosecond", "1.0000000001s", seconds(1)},
      {"tiny fraction", "0.000000001s", Nanos(1)},
      {"long fraction keeps precision", "100.00100s", Nanos(100'001'000'000)},
      {"largest", "9223372036854775807ns", Nanos(kMax)},
      {"largest as string", "2562047h47m16.854775807s", Nanos(kMax)},
      {"smallest", "-9223372036854775808ns", Nanos(kMin)},
      {"smallest as string", "-2562047h47m16.854775808s", Nanos(kMin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->count(), c.want.count());
  }
}

TEST(ParseDuration, Invalid) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  // Each message takes one of three forms: invalid duration, missing unit, or unknown unit.
  // "non-ascii unit quoted bytewise" shows that a valid micro sign is still escaped byte by byte.
  // "sum overflows" adds two 7.2e18 ns terms, exceeding 2^63.
  const Case cases[] = {
      {"empty", "", R"(time: invalid duration "")"},
      {"sign only", "-", R"(time: invalid duration "-")"},
      {"no unit", "90", R"(time: missing unit in duration "90")"},
      {"double zero", "00", R"(time: missing unit in duration "00")"},
      {"unknown unit", "1x", R"(time: unknown unit "x" in duration "1x")"},
      {"trailing number", "1h30", R"(time: missing unit in duration "1h30")"},
      {"point only", ".", R"(time: invalid duration ".")"},
      {"point and unit", ".s", R"(time: invalid duration ".s")"},
      {"signed point", "-.s", R"(time: invalid duration "-.s")"},
      {"unit only", "s", R"(time: invalid duration "s")"},
      {"double sign", "--1s", R"(time: invalid duration "--1s")"},
      {"inner space", "1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"trailing space", "1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"upper-case unit", "1S", R"(time: unknown unit "S" in duration "1S")"},
      {"days", "1d", R"(time: unknown unit "d" in duration "1d")"},
      {"non-ascii unit quoted bytewise", "1\xc2\xb5x",
       R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"control byte quoted", "1\n", R"(time: unknown unit "\x0a" in duration "1\x0a")"},
      {"overflow by one", "9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns")"},
      {"overflow as string", "2562047h47m16.854775808s",
       R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"negative overflow", "-9223372036854775809ns",
       R"(time: invalid duration "-9223372036854775809ns")"},
      {"hours overflow", "3000000h", R"(time: invalid duration "3000000h")"},
      {"sum overflows", "2000000h2000000h", R"(time: invalid duration "2000000h2000000h")"},
      {"huge integer", "99999999999999999999s",
       R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseDuration(c.text);
    // On unexpected success the parsed count is printed instead of reading error().
    ASSERT_FALSE(d.has_value()) << d->count();
    EXPECT_TRUE(d.error().Is(ErrorKind::kInvalidArgument));
    EXPECT_EQ(d.error().Message(), c.message);
  }
}

TEST(FormatDuration, Cases) {
  struct Case {
    const char* name;
    Nanos d;
    const char* want;
  };
  // The micro sign in the expected output is U+00B5, which ParseDuration accepts. Its round trip
  // below, and the int64 limits, must come back as the same count.
  const Case cases[] = {
      {"zero", Nanos(0), "0s"},
      {"one nanosecond", Nanos(1), "1ns"},
      {"below a microsecond", Nanos(999), "999ns"},
      {"one microsecond", Nanos(1000), "1\xc2\xb5s"},
      {"fractional microseconds", Nanos(1500), "1.5\xc2\xb5s"},
      {"one millisecond", milliseconds(1), "1ms"},
      {"fractional milliseconds", Nanos(2'200'000), "2.2ms"},
      {"milliseconds with nanoseconds", Nanos(1'000'001), "1.000001ms"},
      {"250ms", milliseconds(250), "250ms"},
      {"fractional seconds", milliseconds(1234), "1.234s"},
      {"seconds", seconds(3), "3s"},
      {"minute and seconds", seconds(90), "1m30s"},
      {"minutes with fraction", Nanos(245'001'000'000), "4m5.001s"},
      {"minutes with a nanosecond", Nanos(480'000'000'001), "8m0.000000001s"},
      {"one hour", hours(1), "1h0m0s"},
      {"hours minutes seconds", Nanos(18'367'001'000'000), "5h6m7.001s"},
      {"days stay hours", hours(48), "48h0m0s"},
      {"negative seconds", seconds(-2), "-2s"},
      {"negative sub-second", milliseconds(-5), "-5ms"},
      {"negative hour", hours(-1), "-1h0m0s"},
      {"largest", Nanos(kMax), "2562047h47m16.854775807s"},
      {"smallest", Nanos(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto back = ParseDuration(FormatDuration(c.d));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->count(), c.d.count());
  }
}

}  // namespace
}  // namespace qor::timefmt
