/*
 * Tests zones against the system's tzdata under /usr/share/zoneinfo, so the expected offsets
 * assume those files are installed. The ToLocal table checks formatting, abbreviation, the
 * daylight flag, agreement with OffsetAt, and a round trip through FromLocal. Other tests cover
 * calendar fields, gaps, overlaps and carrying in FromLocal, name and data rejection, and $TZ
 * handling. LocalFollowsTz uses ScopedTz to change $TZ and puts it back afterwards.
 */
#include "libs/timefmt/zone.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "libs/timefmt/timefmt.hpp"

namespace qor::timefmt {
namespace {

// On a parse failure it records a test failure and returns the epoch, so the rest of the case
// still runs.
Time T(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time{});
}

// On a load failure it records the error message and returns UTC.
Zone Load(const char* name) {
  auto z = LoadZone(name);
  EXPECT_TRUE(z.has_value()) << name << ": " << (z ? "" : z.error().Message());
  return z.value_or(Zone());
}

TEST(Zone, ToLocal) {
  struct Case {
    const char* name;
    const char* zone;
    const char* utc;
    const char* local;  // the wall clock with its offset
    const char* abbreviation;
    bool dst;
    // In an overlap, FromLocal finds the later, standard-time period from the UTC reading.
    // Berlin's 02:59:59 CEST (00:59:59Z) therefore comes back as 01:59:59Z, one hour after t.
    bool repeated = false;  // the wall clock occurs twice; FromLocal picks the other instant
  };
  // The cases dated 2040 and later lie past the listed transitions, so they exercise the footer
  // rule through TzSet, including Sydney's daylight time spanning the turn of the year.
  const Case cases[] = {
      {"utc", "UTC", "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.5Z", "UTC", false},
      {"berlin winter", "Europe/Berlin", "2024-01-15T12:00:00Z", "2024-01-15T13:00:00+01:00", "CET",
       false},
      {"berlin before spring forward", "Europe/Berlin", "2024-03-31T00:59:59Z",
       "2024-03-31T01:59:59+01:00", "CET", false},
      {"berlin at spring forward", "Europe/Berlin", "2024-03-31T01:00:00Z",
       "2024-03-31T03:00:00+02:00", "CEST", true},
      {"berlin before fall back", "Europe/Berlin", "2024-10-27T00:59:59Z",
       "2024-10-27T02:59:59+02:00", "CEST", true, true},
      {"berlin at fall back", "Europe/Berlin", "2024-10-27T01:00:00Z", "2024-10-27T02:00:00+01:00",
       "CET", false},
      {"new york summer", "America/New_York", "2024-07-04T16:00:00Z", "2024-07-04T12:00:00-04:00",
       "EDT", true},
      {"kolkata half hour", "Asia/Kolkata", "2024-05-01T10:00:00Z", "2024-05-01T15:30:00+05:30",
       "IST", false},
      {"fixed zone", "Etc/GMT-14", "2024-05-01T10:00:00Z", "2024-05-02T00:00:00+14:00", "+14",
       false},
      {"link name", "US/Eastern", "2024-01-15T12:00:00Z", "2024-01-15T07:00:00-05:00", "EST",
       false},
      // Past the transitions listed in the file, the POSIX rule decides.
      {"berlin 2040 spring forward", "Europe/Berlin", "2040-03-25T01:00:00Z",
       "2040-03-25T03:00:00+02:00", "CEST", true},
      {"berlin 2040 before spring forward", "Europe/Berlin", "2040-03-25T00:59:59Z",
       "2040-03-25T01:59:59+01:00", "CET", false},
      {"berlin 2040 fall back", "Europe/Berlin", "2040-10-28T01:00:00Z",
       "2040-10-28T02:00:00+01:00", "CET", false},
      {"berlin 2100 summer", "Europe/Berlin", "2100-07-01T12:00:00Z", "2100-07-01T14:00:00+02:00",
       "CEST", true},
      {"sydney 2045 summer", "Australia/Sydney", "2045-01-15T00:00:00Z",
       "2045-01-15T11:00:00+11:00", "AEDT", true},
      {"sydney 2045 winter", "Australia/Sydney", "2045-07-15T00:00:00Z",
       "2045-07-15T10:00:00+10:00", "AEST", false},
      {"sydney 2045 before fall back", "Australia/Sydney", "2045-04-01T15:59:59Z",
       "2045-04-02T02:59:59+11:00", "AEDT", true, true},
      {"sydney 2045 fall back", "Australia/Sydney", "2045-04-01T16:00:00Z",
       "2045-04-02T02:00:00+10:00", "AEST", false},
      {"new york 2050 spring forward", "America/New_York", "2050-03-13T07:00:00Z",
       "2050-03-13T03:00:00-04:00", "EDT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Zone zone = Load(c.zone);
    const Time t = T(c.utc);
    const ZonedTime local = zone.ToLocal(t);
    EXPECT_EQ(FormatRFC3339NanoIn(t, zone), c.local);
    EXPECT_EQ(local.abbreviation, c.abbreviation);
    EXPECT_EQ(local.dst, c.dst);
    // OffsetAt floors to seconds itself, while ToLocal uses FloorDiv; both must reach the same
    // period.
    EXPECT_EQ(zone.OffsetAt(t), local.offset_seconds);
    auto back = zone.FromLocal(local.civil);
    ASSERT_TRUE(back.has_value());
    if (c.repeated) {
      EXPECT_EQ(*back - t, std::chrono::hours(1));
    } else {
      // Compared as formatted strings, so a mismatch shows readable instants.
      EXPECT_EQ(FormatRFC3339Nano(*back), FormatRFC3339Nano(t));
    }
  }
}

TEST(Zone, Fields) {
  const Zone berlin = Load("Europe/Berlin");
  // Berlin's +1 carries 23:30Z on Dec 31 into 00:30 on Jan 1, so year, day of week and day of year
  // all roll over.
  const ZonedTime z = berlin.ToLocal(T("2024-12-31T23:30:00.25Z"));
  EXPECT_EQ(z.civil, (CivilTime{2025, 1, 1, 0, 30, 0, 250'000'000}));
  EXPECT_EQ(z.weekday, 3);  // Wednesday
  EXPECT_EQ(z.yearday, 1);
  EXPECT_EQ(z.offset_seconds, 3600);

  const ZonedTime u = Zone().ToLocal(T("2024-05-01T10:00:00Z"));
  EXPECT_EQ(u.weekday, 3);
  // 31 + 29 + 31 + 30 + 1 = 122 in leap year 2024.
  EXPECT_EQ(u.yearday, 122);
  // One nanosecond before the epoch has to floor into 1969, a common year, so its last day is day
  // 365.
  const ZonedTime before_epoch = Zone().ToLocal(Time{Nanos{-1}});
  EXPECT_EQ(before_epoch.civil, (CivilTime{1969, 12, 31, 23, 59, 59, 999'999'999}));
  EXPECT_EQ(before_epoch.weekday, 3);
  EXPECT_EQ(before_epoch.yearday, 365);
}

TEST(Zone, FromLocal) {
  struct Case {
    const char* name;
    const char* zone;
    CivilTime civil;
    const char* want;
  };
  // Skipped and repeated wall clocks both resolve through the period found by reading the fields
  // as UTC, which is why a repeated 02:30 in Berlin gives the later, standard-time instant.
  const Case cases[] = {
      {"berlin summer", "Europe/Berlin", {2024, 7, 1, 9, 0, 0, 0}, "2024-07-01T07:00:00Z"},
      {"berlin winter", "Europe/Berlin", {2024, 1, 1, 9, 0, 0, 0}, "2024-01-01T08:00:00Z"},
      // Skipped 02:30 reads as CEST found from the UTC reading: 03:30 CEST.
      {"berlin skipped hour", "Europe/Berlin", {2024, 3, 31, 2, 30, 0, 0}, "2024-03-31T01:30:00Z"},
      {"berlin repeated hour",
       "Europe/Berlin",
       {2024, 10, 27, 2, 30, 0, 0},
       "2024-10-27T01:30:00Z"},
      {"new york skipped hour",
       "America/New_York",
       {2024, 3, 10, 2, 30, 0, 0},
       "2024-03-10T06:30:00Z"},
      {"new york repeated hour",
       "America/New_York",
       {2024, 11, 3, 1, 30, 0, 0},
       "2024-11-03T05:30:00Z"},
      {"berlin 2040 summer", "Europe/Berlin", {2040, 7, 1, 14, 0, 0, 0}, "2040-07-01T12:00:00Z"},
      {"month 13 carries", "Europe/Berlin", {2024, 13, 1, 0, 0, 0, 0}, "2024-12-31T23:00:00Z"},
      {"day 0 is the last of the month before",
       "UTC",
       {2024, 3, 0, 12, 0, 0, 0},
       "2024-02-29T12:00:00Z"},
      {"day 32 carries", "UTC", {2023, 12, 32, 0, 0, 0, 0}, "2024-01-01T00:00:00Z"},
      {"minute 60 carries", "UTC", {2024, 5, 1, 10, 60, 0, 0}, "2024-05-01T11:00:00Z"},
      {"negative hour borrows", "UTC", {2024, 5, 1, -1, 0, 0, 0}, "2024-04-30T23:00:00Z"},
      {"month 0 borrows", "UTC", {2024, 0, 15, 0, 0, 0, 0}, "2023-12-15T00:00:00Z"},
      {"nanoseconds carry", "UTC", {2024, 5, 1, 10, 0, 0, 1'500'000'000}, "2024-05-01T10:00:01.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Load(c.zone).FromLocal(c.civil);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want);
  }
  // Years 3000 and 1600 fall outside Time's nanosecond range, so FromLocal returns an error
  // instead of a wrapped value.
  EXPECT_FALSE(Zone().FromLocal(CivilTime{3000, 1, 1}).has_value());
  EXPECT_FALSE(Zone().FromLocal(CivilTime{1600, 1, 1}).has_value());
}

TEST(Zone, LoadNames) {
  struct Case {
    const char* name;
    std::string_view zone;
    // nullopt means LoadZone must fail with kInvalidArgument.
    std::optional<std::string> loaded_name;  // nullopt: an error
  };
  // "Europe" is a directory, so it is reported as unknown. "zone.tab" reads but fails the magic
  // check. The NUL and ".." names never reach the file system.
  const Case cases[] = {
      {"empty is utc", "", "UTC"},
      {"utc", "UTC", "UTC"},
      {"local", "Local", "Local"},
      {"iana", "Europe/Berlin", "Europe/Berlin"},
      {"utc file", "Etc/UTC", "Etc/UTC"},
      {"unknown", "Nope/Zone", std::nullopt},
      {"wrong case", "europe/berlin", std::nullopt},
      {"dot dot", "../zoneinfo/Europe/Berlin", std::nullopt},
      {"inner dot dot", "Europe/../Europe/Berlin", std::nullopt},
      {"absolute", "/etc/localtime", std::nullopt},
      {"backslash", "\\Europe", std::nullopt},
      {"directory", "Europe", std::nullopt},
      {"not tzif", "zone.tab", std::nullopt},
      {"nul inside", std::string_view("Europe/Berlin\0x", 15), std::nullopt},
      {"surrounding blank", " Europe/Berlin", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto z = LoadZone(c.zone);
    if (!c.loaded_name) {
      ASSERT_FALSE(z.has_value());
      EXPECT_TRUE(z.error().Is(ErrorKind::kInvalidArgument));
      continue;
    }
    ASSERT_TRUE(z.has_value()) << z.error().Message();
    EXPECT_EQ(z->Name(), *c.loaded_name);
  }
  auto unknown = LoadZone("Nope/Zone");
  ASSERT_FALSE(unknown.has_value());
  // The message text for a missing zone is checked exactly.
  EXPECT_EQ(unknown.error().Message(), "unknown time zone Nope/Zone");
}

TEST(Zone, MalformedData) {
  std::ifstream in("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The intact file must parse first, so each failure below comes from the damage alone.
  ASSERT_GT(bytes.size(), 100u);
  ASSERT_TRUE(ZoneFromTzif("x", bytes).has_value());
  struct Case {
    const char* name;
    std::string data;
  };
  std::string bad_magic = bytes;
  bad_magic[0] = 'X';
  // Forty-four bytes is exactly the header, so any body read fails. The other cuts end partway
  // through a body, where some count-driven read runs short.
  const Case cases[] = {
      {"empty", ""},
      {"header only", bytes.substr(0, 44)},
      {"cut in the first body", bytes.substr(0, 60)},
      {"cut in the second body", bytes.substr(0, bytes.size() / 2 + 200)},
      {"bad magic", bad_magic},
      {"text", "Europe/Berlin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ZoneFromTzif("x", c.data).has_value());
  }
}

// Sets or unsets TZ for one scope and restores the earlier value, or its absence, on destruction.
// The old value is copied because setenv may invalidate the pointer getenv returned.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (value) {
      ::setenv("TZ", value, 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(Zone, LocalFollowsTz) {
  // A July instant, so zones with daylight time show their summer offsets.
  const Time summer = T("2024-07-01T12:00:00Z");
  struct Case {
    const char* name;
    const char* tz;
    int offset;
  };
  const Case cases[] = {
      {"zone name", "Europe/Berlin", 7200},
      {"colon prefix", ":America/New_York", -4 * 3600},
      {"absolute path", "/usr/share/zoneinfo/Asia/Kolkata", 19800},
      {"empty means utc", "", 0},
      {"unknown falls back to utc", "Nope/Zone", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz);
    const Zone local = LocalZone();
    EXPECT_EQ(local.OffsetAt(summer), c.offset);
    // LoadZone("Local") goes through LocalZone, so both must follow the same TZ value.
    auto loaded = LoadZone("Local");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->OffsetAt(summer), c.offset);
  }
}

}  // namespace
}  // namespace qor::timefmt
