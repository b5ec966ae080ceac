/*
 * Parses cron expressions into per-field bitmasks and finds the next time a schedule fires.
 * ParseCron strips an optional TZ= or CRON_TZ= zone prefix, then accepts an @every interval, a
 * named descriptor that expands to five fields, or five fields. NextCronOccurrence either adds the
 * interval to the whole second of the given time, or walks wall-clock minutes in the schedule's
 * zone (else the caller's), skipping whole months, days and hours whose bits are clear. It turns
 * the first match into an instant with ResolveWallTime.
 */
#include "libs/cron/cron.hpp"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"
#include "libs/timefmt/timefmt.hpp"

namespace qor::cron {
namespace {

using qor::Fail;
using qor::Result;
using Seconds = std::chrono::seconds;

Result<CronSchedule> Invalid(std::string_view why) {
  return Fail(qor::ErrorKind::kInvalidArgument, qor::StrCat("cron expression: ", why));
}

constexpr std::array<std::string_view, 12> kMonthNames = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

struct FieldSpec {
  int min;
  int max;
  const std::string_view* names;  // names[i] is min + i; null when the field has none
  size_t name_count;
};

constexpr FieldSpec kMinute{0, 59, nullptr, 0};
constexpr FieldSpec kHour{0, 23, nullptr, 0};
constexpr FieldSpec kDayOfMonth{1, 31, nullptr, 0};
constexpr FieldSpec kMonth{1, 12, kMonthNames.data(), kMonthNames.size()};
constexpr FieldSpec kDayOfWeek{0, 6, kWeekdayNames.data(), kWeekdayNames.size()};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsBlank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Empty pieces are kept, so "1,,2" gives "1", "", "2"; the empty item then fails as a number and
// the whole field is rejected.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Decimal digits only, at most six of them (every bound fits).
std::optional<int> Number(std::string_view s) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A number is returned without a range check, which ParseField does later; otherwise a name
// matches case-insensitively, so "MON" gives 1 and "Jan" gives 1.
std::optional<int> FieldValue(std::string_view s, const FieldSpec& spec) {
  if (auto n = Number(s)) return n;
  const std::string folded = qor::text::ToLowerAscii(s);
  for (size_t i = 0; i < spec.name_count; ++i) {
    if (folded == spec.names[i]) return spec.min + static_cast<int>(i);
  }
  return std::nullopt;
}

// The bits of one field; `any` is set when an item is "*" or "?" without a step above 1.
std::optional<uint64_t> ParseField(std::string_view field, const FieldSpec& spec, bool& any) {
  uint64_t bits = 0;
  for (std::string_view item : Split(field, ',')) {
    const std::vector<std::string_view> range_step = Split(item, '/');
    if (range_step.size() > 2) return std::nullopt;
    int step = 1;
    if (range_step.size() == 2) {
      auto s = Number(range_step[1]);
      if (!s || *s == 0) return std::nullopt;
      step = *s;
    }
    int lo = 0;
    int hi = 0;
    const std::string_view range = range_step[0];
    if (range == "*" || range == "?") {
      lo = spec.min;
      hi = spec.max;
      if (step == 1) any = true;
    } else {
      const std::vector<std::string_view> bounds = Split(range, '-');
      if (bounds.size() > 2) return std::nullopt;
      auto a = FieldValue(bounds[0], spec);
      if (!a) return std::nullopt;
      lo = *a;
      hi = *a;
      if (bounds.size() == 2) {
        auto b = FieldValue(bounds[1], spec);
        if (!b) return std::nullopt;
        hi = *b;
      } else if (range_step.size() == 2) {
        hi = spec.max;  // "n/step" runs to the field's maximum
      }
    }
    if (lo < spec.min || hi > spec.max || lo > hi) return std::nullopt;
    for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
  }
  return bits;
}

struct Descriptor {
  std::string_view name;
  std::string_view fields;
};
constexpr Descriptor kDescriptors[] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
};

Result<CronSchedule> ParseFields(std::string_view text) {
  const std::vector<std::string_view> fields = SplitFields(text);
  if (fields.size() != 5) return Invalid("expected exactly 5 fields");
  CronSchedule s;
  // All five fields are parsed before any is checked; each cast keeps its mask's highest bit,
  // which is 23 for hours, 31 for days of month, 12 for months and 6 for weekdays.
  bool unused = false;
  auto minutes = ParseField(fields[0], kMinute, unused);
  auto hours = ParseField(fields[1], kHour, unused);
  auto dom = ParseField(fields[2], kDayOfMonth, s.any_day_of_month);
  auto months = ParseField(fields[3], kMonth, unused);
  auto dow = ParseField(fields[4], kDayOfWeek, s.any_day_of_week);
  if (!minutes || !hours || !dom || !months || !dow)
    return Invalid("invalid field");
  s.minutes = *minutes;
  s.hours = static_cast<uint32_t>(*hours);
  s.days_of_month = static_cast<uint32_t>(*dom);
  s.months = static_cast<uint16_t>(*months);
  s.days_of_week = static_cast<uint8_t>(*dow);
  return s;
}

// Civil calendar arithmetic on proleptic Gregorian dates (days since 1970-01-01).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting from March puts the leap day at the end of the year, era is the 400-year cycle of
  // 146097 days, and 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01: y
  // becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 − 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

int Weekday(int64_t days) {  // 1970-01-01 was a Thursday
  // Day 0 gives 4, Thursday, with Sunday as 0 as in kWeekdayNames; C++ % keeps the sign, so day −5
  // gives −1, raised to 6, a Saturday.
  const int64_t w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

qor::Time FromSeconds(int64_t s) { return qor::Time(Seconds(s)); }

// The instant of a wall-clock minute in the zone, under the rule in the header: the earliest
// instant that reads as this wall time, or the end of the gap when none does.
qor::Time ResolveWallTime(const qor::timefmt::Zone& zone, int64_t wall) {
  constexpr int64_t kDay = 86400;
  // The offsets a day either side stand for the readings before and after a nearby transition.
  // Each is tried as the instant's offset and kept if that instant reads back as the same wall
  // time. In a repeated hour both match and the earlier instant wins.
  const int64_t before = zone.OffsetAt(FromSeconds(wall - kDay));
  const int64_t after = zone.OffsetAt(FromSeconds(wall + kDay));
  std::optional<int64_t> best;
  for (int64_t offset : {before, after}) {
    const int64_t at = wall - offset;
    if (at + zone.OffsetAt(FromSeconds(at)) == wall && (!best || at < *best)) best = at;
  }
  if (best) return FromSeconds(*best);
  // In a gap: find the transition between the two readings.
  int64_t lo = wall - std::max(before, after);
  int64_t hi = wall - std::min(before, after);
  const int lo_offset = zone.OffsetAt(FromSeconds(lo));
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (zone.OffsetAt(FromSeconds(mid)) == lo_offset) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return FromSeconds(hi);
}

bool DayMatches(const CronSchedule& s, int day, int weekday) {
  const bool dom = (s.days_of_month >> day) & 1u;
  const bool dow = (s.days_of_week >> weekday) & 1u;
  // When either day field is a plain wildcard, both must match, which reduces to the other field
  // because the wildcard sets all its bits. With both restricted, either one is enough, so "0 0 1
  // * mon" fires on the 1st and on each Monday.
  if (s.any_day_of_month || s.any_day_of_week) return dom && dow;
  return dom || dow;
}

}  // namespace

Result<qor::timefmt::Zone> ResolveScheduleZone(std::string_view name) {
  if (name == "Local") return Fail(qor::ErrorKind::kInvalidArgument, "time zone Local");
  if (name.empty()) return Fail(qor::ErrorKind::kInvalidArgument, "empty time zone");
  return qor::timefmt::LoadZone(name);
}

Result<CronSchedule> ParseCron(std::string_view expression) {
  std::string_view rest = expression;
  std::optional<qor::timefmt::Zone> zone;
  // At most one prefix is taken: the zone name runs up to the first space, and the rest is trimmed
  // before parsing.
  for (std::string_view prefix : {std::string_view("TZ="), std::string_view("CRON_TZ=")}) {
    if (!rest.starts_with(prefix)) continue;
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos)
      return Invalid("time zone prefix without expression");
    auto z = ResolveScheduleZone(rest.substr(prefix.size(), space - prefix.size()));
    if (!z) return Invalid("unknown time zone");
    zone = std::move(*z);
    rest = qor::text::TrimSpace(rest.substr(space));
    break;
  }
  Result<CronSchedule> parsed = Invalid("empty");
  if (rest.starts_with("@every ")) {
    auto d = qor::timefmt::ParseDuration(qor::text::TrimSpace(rest.substr(7)));
    if (!d) return Invalid("invalid @every duration");
    CronSchedule s;
    // The interval is rounded down to whole seconds with one second as the floor, so 1.5 seconds
    // gives 1s and 300 milliseconds also gives 1s; a positive every marks the schedule as an
    // interval.
    s.every = std::max<qor::Nanos>(std::chrono::floor<Seconds>(*d), Seconds(1));
    parsed = s;
  } else if (rest.starts_with("@")) {
    for (const Descriptor& d : kDescriptors) {
      if (rest == d.name) parsed = ParseFields(d.fields);
    }
    if (!parsed) return Invalid("unknown descriptor");
  } else {
    parsed = ParseFields(rest);
  }
  if (!parsed) return parsed;
  parsed->zone = std::move(zone);
  return parsed;
}

std::optional<qor::Time> NextCronOccurrence(const CronSchedule& s, const qor::timefmt::Zone& zone,
                                            qor::Time t) {
  if (s.every > qor::Nanos(0)) {
    // The interval runs from the whole second of t, not from t itself, so 10:00:00.7 with 30s
    // gives 10:00:30.
    const qor::Time base = std::chrono::floor<Seconds>(t);
    // An interval of centuries would run past the last representable time and wrap into
    // the past: there is no next occurrence then.
    if (s.every > qor::Time::max() - base) return std::nullopt;
    return base + s.every;
  }
  const qor::timefmt::Zone& z = s.zone ? *s.zone : zone;
  const qor::timefmt::CivilTime start = z.ToLocal(t).civil;
  // The walk covers six calendar years from the start's year; a schedule that never matches, such
  // as "0 0 30 2 *", returns nullopt once the walk passes last_year.
  const int last_year = start.year + 5;
  int year = start.year;
  int month = start.month;
  int day = start.day;
  int hour = start.hour;
  int minute = start.minute + 1;
  // Each step moves at least one minute forward and whole months, days and hours are skipped
  // at once, so the walk over six years stays short.
  for (;;) {
    if (minute > 59) {
      minute = 0;
      ++hour;
    }
    if (hour > 23) {
      hour = 0;
      ++day;
    }
    // A skipped month may have carried past December: the year turns before the month's
    // length is looked up.
    if (month > 12) {
      month = 1;
      ++year;
    }
    if (day > DaysInMonth(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
    if (year > last_year) return std::nullopt;
    if (!((s.months >> month) & 1u)) {
      ++month;
      day = 1;
      hour = 0;
      minute = 0;
      continue;
    }
    const int64_t days = DaysFromCivil(year, month, day);
    if (!DayMatches(s, day, Weekday(days))) {
      ++day;
      hour = 0;
      minute = 0;
      continue;
    }
    if (!((s.hours >> hour) & 1u)) {
      ++hour;
      minute = 0;
      continue;
    }
    if (!((s.minutes >> minute) & 1u)) {
      ++minute;
      continue;
    }
    // Wall seconds are counted as if the zone were UTC and then resolved. In a repeated hour the
    // resolved instant can still fall at or before t, so it is checked and the walk moves on.
    const qor::Time at = ResolveWallTime(z, days * 86400 + hour * 3600 + minute * 60);
    if (at > t) return at;
    ++minute;
  }
}

}  // namespace qor::cron
