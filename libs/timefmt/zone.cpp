/*
 * Converts between instants and wall-clock fields in time zones built from compiled TZif bytes.
 * ZoneFromTzif parses those bytes into a shared Zone::Data holding the local time types, the
 * transitions and the footer rule; LoadZone and LocalZone find and read the bytes. Lookup
 * binary-searches the transitions for the Period that holds a UTC second. Before the first
 * transition it uses FirstType, and after the last one it evaluates the footer through TzSet.
 * ToLocal, OffsetAt, FromLocal and FormatRFC3339NanoIn all go through Lookup, and a null data
 * pointer means UTC. Calendar math counts days since 1970-01-01 with floor division, so instants
 * before the epoch convert the same way.
 */
#include "libs/timefmt/zone.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/timefmt/timefmt.hpp"

namespace qor::timefmt {
namespace {

// Open bounds for a Period with no known start or end; kAlpha is also the time of the single
// transition given to a zone whose file lists none.
constexpr std::int64_t kAlpha = INT64_MIN;
constexpr std::int64_t kOmega = INT64_MAX;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
// 10 MiB: the cap on a zone file's size, and also the cap on the transition and character counts
// taken from its header.
constexpr std::size_t kMaxTzifBytes = 10 << 20;

// The name and abbreviation used when there is no zone data. It has static storage, so the
// reference from Name() and the string_view in a UTC Period never dangle.
const std::string kUtcName = "UTC";

// Rounds the quotient toward negative infinity, where C++ division truncates toward zero. For
// example, FloorDiv(-1, 86400) gives -1 where -1 / 86400 gives 0, so one second before the epoch
// lands on 1969-12-31.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, any day count).
std::int64_t DaysFromCivil(std::int64_t y, int m, std::int64_t d) {
  // Shifts the year to start in March, so a leap day is the last day of its shifted year. February
  // 2024 counts as year 2023 with mp = 11.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked check: for 1970-01-01, y = 1969, era = 4, yoe = 369, mp = 10, doy = 306, doe = 135080,
  // and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. For example, z = -1 traces to doe = 135079, yoe = 369, doy = 305 and
// mp = 9, which gives 1969-12-31. m is 1-12 and d is 1-31.
void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1-12, since it indexes the table directly; only February depends on the year.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Days in a common year before the first of the month; callers add the leap day themselves for
// months after February.
int DaysBefore(int month) {
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kBefore[month - 1];
}

}  // namespace

// One local time type from the file: seconds east of UTC, the daylight flag, and the abbreviation
// copied out of the file's character table.
struct ZoneType {
  std::int32_t offset;
  bool dst;
  std::string abbrev;
};

// From UTC second `when` on, types[index] is in force. ZoneFromTzif checks that index is below the
// type count, and Lookup's search depends on the file listing these in ascending order.
struct Transition {
  std::int64_t when;
  std::uint8_t index;
};

// Shared and immutable once built. After ZoneFromTzif, tx is never empty, and extend is empty when
// the file has no usable footer.
struct Zone::Data {
  std::string name;
  std::vector<ZoneType> types;
  std::vector<Transition> tx;
  std::string extend;  // POSIX TZ rule for times after the last transition
};

namespace {

// A span [start, end) of UTC seconds with one offset. abbrev views a ZoneType, kUtcName or the
// extend string, so it is valid only while the zone's data lives, which is why ToLocal copies it.
struct Period {
  std::string_view abbrev;
  int offset = 0;
  std::int64_t start = kAlpha;
  std::int64_t end = kOmega;
  bool dst = false;
};

// --- POSIX TZ rules (the TZif footer) ---

enum class RuleKind { kJulian, kDayOfYear, kMonthWeekDay };
// For kJulian, day is 1-365 and never counts Feb 29. For kDayOfYear, day is 0-365 and counts it.
// For kMonthWeekDay, mon is 1-12, week 1-5 and day a weekday from 0 (Sunday) to 6.
struct Rule {
  RuleKind kind = RuleKind::kDayOfYear;
  int day = 0;
  int week = 0;
  int mon = 0;
  int time = 0;  // seconds after local midnight
};

// Reads decimal digits and stops with failure as soon as the value passes max, so a long run of
// digits cannot overflow. It needs at least one digit, and it consumes s only on success.
bool TzNum(std::string_view& s, int min, int max, int& num) {
  std::size_t i = 0;
  num = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    num = num * 10 + (s[i] - '0');
    if (num > max) return false;
  }
  if (i == 0 || num < min) return false;
  s.remove_prefix(i);
  return true;
}

// The quoted form <...> allows digits and signs, so "<+14>" yields the name "+14". The unquoted
// form runs up to a digit, comma or sign and must be at least three characters long.
bool TzName(std::string_view& s, std::string_view& name) {
  if (s.empty()) return false;
  if (s[0] == '<') {
    const std::size_t close = s.find('>');
    if (close == std::string_view::npos) return false;
    name = s.substr(1, close - 1);
    s.remove_prefix(close + 1);
    return true;
  }
  std::size_t i = 0;
  while (i < s.size() &&
         !((s[i] >= '0' && s[i] <= '9') || s[i] == ',' || s[i] == '-' || s[i] == '+')) {
    ++i;
  }
  if (i < 3) return false;
  name = s.substr(0, i);
  s.remove_prefix(i);
  return true;
}

// [+-]hh[:mm[:ss]], hours up to 167 as tzcode allows.
bool TzOffset(std::string_view& s, int& offset) {
  // Returns the value as written, where positive means west of UTC. "-5:30" gives -19800, and
  // TzSet negates that to +19800 east.
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int hours = 0;
  // Hours are bounded by 24 * 7; minutes and seconds must be 0-59.
  if (!TzNum(s, 0, 24 * 7, hours)) return false;
  int off = hours * 3600;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    int mins = 0;
    if (!TzNum(s, 0, 59, mins)) return false;
    off += mins * 60;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      int secs = 0;
      if (!TzNum(s, 0, 59, secs)) return false;
      off += secs;
    }
  }
  offset = neg ? -off : off;
  return true;
}

// Accepts Jn, n or Mm.w.d, optionally followed by /time. The time goes through TzOffset, so it may
// be signed and may exceed 24 hours.
bool TzRule(std::string_view& s, Rule& r) {
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    r.kind = RuleKind::kJulian;
    if (!TzNum(s, 1, 365, r.day)) return false;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    r.kind = RuleKind::kMonthWeekDay;
    if (!TzNum(s, 1, 12, r.mon) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!TzNum(s, 1, 5, r.week) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!TzNum(s, 0, 6, r.day)) return false;
  } else {
    r.kind = RuleKind::kDayOfYear;
    if (!TzNum(s, 0, 365, r.day)) return false;
  }
  // Default moment of change: 02:00:00 local time.
  r.time = 2 * 3600;
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    if (!TzOffset(s, r.time)) return false;
  }
  return true;
}

// Seconds from the start of the year (UTC) to the rule's moment, given the offset in force.
std::int64_t RuleTime(std::int64_t year, const Rule& r, int off) {
  std::int64_t s = 0;
  switch (r.kind) {
    case RuleKind::kJulian:
      // Jn never counts Feb 29, so from J60 (March 1) onward a leap year adds a day. For J60 in
      // 2024 that is 59 + 1 = day 60 from January 1.
      s = static_cast<std::int64_t>(r.day - 1) * kSecondsPerDay;
      if (IsLeap(year) && r.day >= 60) s += kSecondsPerDay;
      break;
    case RuleKind::kDayOfYear:
      s = static_cast<std::int64_t>(r.day) * kSecondsPerDay;
      break;
    case RuleKind::kMonthWeekDay: {
      // Weekday of the first of the month, then the week-th such weekday (5 = last).
      const std::int64_t first = DaysFromCivil(year, r.mon, 1);
      // first % 7 lies in -6..6 for dates before 1970, so adding 11 keeps the sum non-negative
      // before the final % 7. 0 is Sunday, as in Rule.day.
      const int dow = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
      // d is the zero-based day of month of the first wanted weekday. Each further week adds 7
      // unless that would pass the month's end, so week 5 means the last. For M3.5.0 in 2024:
      // March 1 is a Friday (dow 5), so d = 2, then 9, 16, 23, 30, which is March 31.
      int d = r.day - dow;
      if (d < 0) d += 7;
      for (int i = 1; i < r.week; ++i) {
        if (d + 7 >= DaysIn(r.mon, year)) break;
        d += 7;
      }
      // Turns the day of month into a zero-based day of the year, counting Feb 29 in leap years.
      d += DaysBefore(r.mon);
      if (IsLeap(year) && r.mon > 2) ++d;
      s = static_cast<std::int64_t>(d) * kSecondsPerDay;
      break;
    }
  }
  // The rule's time is wall-clock time under the offset in force before the change, so subtracting
  // off gives UTC. For example, day 90 of 2024 at 7200 with off 3600 gives 2024-03-31 01:00 UTC.
  return s + r.time - off;
}

// The period holding `sec` under the rule `spec`, for times after last_tx.
bool TzSet(std::string_view spec, std::int64_t last_tx, std::int64_t sec, Period& out) {
  std::string_view s = spec;
  std::string_view std_name, dst_name;
  int std_offset = 0, dst_offset = 0;
  if (!TzName(s, std_name) || !TzOffset(s, std_offset)) return false;
  // POSIX offsets are west of UTC; ours are east.
  std_offset = -std_offset;
  // With no daylight name, one period runs from the last transition to the end of time.
  if (s.empty() || s[0] == ',') {
    out = Period{std_name, std_offset, last_tx, kOmega, false};
    return true;
  }
  if (!TzName(s, dst_name)) return false;
  if (s.empty() || s[0] == ',') {
    // A daylight name without its own offset defaults to one hour ahead of standard time.
    dst_offset = std_offset + 3600;
  } else {
    if (!TzOffset(s, dst_offset)) return false;
    dst_offset = -dst_offset;
  }
  // A daylight name with no rules takes M3.2.0,M11.1.0. Either ',' or ';' may introduce the rules.
  std::string_view rules = s.empty() ? std::string_view(",M3.2.0,M11.1.0") : s;
  if (rules[0] != ',' && rules[0] != ';') return false;
  rules.remove_prefix(1);
  Rule start_rule, end_rule;
  if (!TzRule(rules, start_rule) || rules.empty() || rules[0] != ',') return false;
  rules.remove_prefix(1);
  // Any text after the end rule rejects the whole spec, and Lookup then keeps the last
  // transition's period.
  if (!TzRule(rules, end_rule) || !rules.empty()) return false;

  // Both rule moments are measured from the start of the UTC calendar year that holds sec, and
  // ysec is sec in that same frame.
  const std::int64_t day = FloorDiv(sec, kSecondsPerDay);
  std::int64_t year;
  int m, d;
  CivilFromDays(day, year, m, d);
  const std::int64_t ystart = DaysFromCivil(year, 1, 1) * kSecondsPerDay;
  const std::int64_t ysec = sec - ystart;

  // The start of daylight time is read in standard time and its end in daylight time, each being
  // the offset in force just before that change.
  std::int64_t start_sec = RuleTime(year, start_rule, std_offset);
  std::int64_t end_sec = RuleTime(year, end_rule, dst_offset);
  bool dst_is_dst = true, std_is_dst = false;
  // Southern hemisphere: daylight time spans the turn of the year.
  if (end_sec < start_sec) {
    // After the swap, [start_sec, end_sec) is the mid-year standard stretch, and the "std"
    // variables hold the daylight values, so the periods outside that span come out as daylight
    // time.
    std::swap(start_sec, end_sec);
    std::swap(std_name, dst_name);
    std::swap(std_offset, dst_offset);
    std::swap(std_is_dst, dst_is_dst);
  }
  // Bounds are exact near a change and otherwise the year's ends: enough for FromLocal.
  if (ysec < start_sec) {
    out = Period{std_name, std_offset, ystart, start_sec + ystart, std_is_dst};
  } else if (ysec >= end_sec) {
    out = Period{std_name, std_offset, end_sec + ystart, ystart + 365 * kSecondsPerDay, std_is_dst};
  } else {
    out = Period{dst_name, dst_offset, start_sec + ystart, end_sec + ystart, dst_is_dst};
  }
  return true;
}

// The zone type used before the first transition.
std::size_t FirstType(const Zone::Data& z) {
  // If no transition refers to type 0, type 0 is used before the first transition.
  bool first_used = false;
  for (const Transition& t : z.tx) {
    if (t.index == 0) first_used = true;
  }
  if (!first_used) return 0;
  // Otherwise, when the first transition enters daylight time, the nearest lower-numbered standard
  // type is taken. After that comes the first standard type, and type 0 is used if every type is
  // daylight. Callers ensure types is non-empty.
  if (!z.tx.empty() && z.types[z.tx[0].index].dst) {
    for (int i = static_cast<int>(z.tx[0].index) - 1; i >= 0; --i) {
      if (!z.types[i].dst) return static_cast<std::size_t>(i);
    }
  }
  for (std::size_t i = 0; i < z.types.size(); ++i) {
    if (!z.types[i].dst) return i;
  }
  return 0;
}

Period Lookup(const Zone::Data* z, std::int64_t sec) {
  // A null or type-less zone is UTC for all time, named and abbreviated by kUtcName.
  if (z == nullptr || z->types.empty()) return Period{kUtcName, 0, kAlpha, kOmega, false};
  if (z->tx.empty() || sec < z->tx[0].when) {
    const ZoneType& t = z->types[FirstType(*z)];
    return Period{t.abbrev, t.offset, kAlpha, z->tx.empty() ? kOmega : z->tx[0].when, t.dst};
  }
  // The loop keeps tx[lo].when <= sec. end is updated only when hi moves, so on exit it is tx[lo +
  // 1].when, or kOmega past the last transition. For whens {100, 200, 300} and sec 250 it ends
  // with lo = 1 and end = 300.
  std::int64_t end = kOmega;
  std::size_t lo = 0, hi = z->tx.size();
  while (hi - lo > 1) {
    const std::size_t m = lo + (hi - lo) / 2;
    if (sec < z->tx[m].when) {
      end = z->tx[m].when;
      hi = m;
    } else {
      lo = m;
    }
  }
  const ZoneType& t = z->types[z->tx[lo].index];
  Period p{t.abbrev, t.offset, z->tx[lo].when, end, t.dst};
  // Past the last transition, the footer rule decides if it parses; otherwise the last type holds
  // forever.
  if (lo == z->tx.size() - 1 && !z->extend.empty()) {
    Period ext;
    if (TzSet(z->extend, p.start, sec, ext)) return ext;
  }
  return p;
}

// --- TZif reading ---

class Reader {
 public:
  // Consumes data from the front. Every read fails without consuming when too few bytes remain.
  explicit Reader(std::string_view data) : data_(data) {}
  bool Bytes(std::size_t n, std::string_view& out) {
    if (data_.size() < n) return false;
    out = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  // Big-endian, as TZif stores its integers; Be64 below works the same way over eight bytes.
  bool Be32(std::uint32_t& v) {
    std::string_view b;
    if (!Bytes(4, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
    return true;
  }
  bool Be64(std::uint64_t& v) {
    std::string_view b;
    if (!Bytes(8, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
    return true;
  }
  bool Byte(std::uint8_t& v) {
    std::string_view b;
    if (!Bytes(1, b)) return false;
    v = static_cast<std::uint8_t>(b[0]);
    return true;
  }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

// The six header counts, in file order.
struct Counts {
  std::uint32_t isut, isstd, leap, time, type, chars;
};

// 4 magic bytes, 1 version byte, 15 reserved bytes and six 32-bit counts: 44 bytes in all.
bool Header(Reader& r, char& version, Counts& c) {
  std::string_view magic, ver, reserved;
  if (!r.Bytes(4, magic) || magic != "TZif" || !r.Bytes(1, ver) || !r.Bytes(15, reserved)) {
    return false;
  }
  version = ver[0];
  return r.Be32(c.isut) && r.Be32(c.isstd) && r.Be32(c.leap) && r.Be32(c.time) && r.Be32(c.type) &&
         r.Be32(c.chars);
}

Error Malformed(std::string_view name) {
  return Error(ErrorKind::kInvalidArgument, StrCat("malformed time zone information for ", name));
}

// Rejects empty, absolute and backslash-led names, any "..", and an embedded NUL, which c_str()
// would silently cut the path at.
bool ValidName(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return name.find('\0') == std::string_view::npos;
}

enum class ReadOutcome { kOk, kMissing, kTooLarge };

// A directory or other non-regular file counts as kMissing. The descriptor is closed on every
// return, and a read interrupted by a signal is retried.
ReadOutcome ReadSmallFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadOutcome::kMissing;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadOutcome::kMissing;
  }
  out.clear();
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Stops as soon as more than kMaxTzifBytes have been read, without reading the rest of the
    // file.
    if (out.size() > kMaxTzifBytes) {
      ::close(fd);
      return ReadOutcome::kTooLarge;
    }
  }
  ::close(fd);
  return ReadOutcome::kOk;
}

}  // namespace

// data_ stays null, which every member treats as UTC.
Zone::Zone() = default;

const std::string& Zone::Name() const { return data_ ? data_->name : kUtcName; }

int Zone::OffsetAt(Time t) const {
  // Flooring to whole seconds keeps an instant a fraction before a transition in the earlier
  // period.
  const std::int64_t sec = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return Lookup(data_.get(), sec).offset;
}

ZonedTime Zone::ToLocal(Time t) const {
  const std::int64_t ns = t.time_since_epoch().count();
  // Floor division keeps nanosecond in [0, 1e9): -1 ns gives sec -1 and nanosecond 999999999.
  const std::int64_t sec = FloorDiv(ns, 1'000'000'000);
  const Period p = Lookup(data_.get(), sec);
  const std::int64_t local = sec + p.offset;
  const std::int64_t day = FloorDiv(local, kSecondsPerDay);
  const std::int64_t sod = local - day * kSecondsPerDay;
  ZonedTime z;
  std::int64_t year;
  CivilFromDays(day, year, z.civil.month, z.civil.day);
  z.civil.year = static_cast<int>(year);
  z.civil.hour = static_cast<int>(sod / 3600);
  z.civil.minute = static_cast<int>(sod / 60 % 60);
  z.civil.second = static_cast<int>(sod % 60);
  z.civil.nanosecond = static_cast<int>(ns - sec * 1'000'000'000);
  // Same weekday formula as RuleTime, with 0 as Sunday.
  z.weekday = static_cast<int>(((day % 7) + 11) % 7);
  z.yearday = static_cast<int>(day - DaysFromCivil(year, 1, 1) + 1);
  z.offset_seconds = p.offset;
  // Copied because p.abbrev may point into shared zone data.
  z.abbreviation = std::string(p.abbrev);
  z.dst = p.dst;
  return z;
}

Result<Time> Zone::FromLocal(const CivilTime& c) const {
  // Carry each field into the next larger one, as (hi, lo) with 0 <= lo < base.
  auto norm = [](std::int64_t& hi, std::int64_t& lo, std::int64_t base) {
    const std::int64_t n = FloorDiv(lo, base);
    hi += n;
    lo -= n * base;
  };
  std::int64_t year = c.year, month0 = std::int64_t{c.month} - 1, day = c.day, hour = c.hour,
               minute = c.minute, second = c.second, nsec = c.nanosecond;
  // Months carry into years first, because DaysFromCivil needs a month of 1-12. Days are not
  // carried into months: they are added to the day count of the month's first day, so day 0 of
  // March 2024 lands on Feb 29.
  norm(year, month0, 12);
  // Carries run from the smallest field up, so a carry from nanoseconds reaches the day before
  // days are added. For example, 1500000000 ns becomes 1 s plus 500000000 ns.
  norm(second, nsec, 1'000'000'000);
  norm(minute, second, 60);
  norm(hour, minute, 60);
  norm(day, hour, 24);
  const std::int64_t days = DaysFromCivil(year, static_cast<int>(month0) + 1, 1) + (day - 1);
  std::int64_t unix_sec = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;

  // Read the fields as UTC to find a period, then check the instant it gives lies inside.
  const Period p = Lookup(data_.get(), unix_sec);
  // For a skipped 02:30 on 2024-03-31 in a zone with a change at 01:00Z, reading it as UTC finds
  // +7200. 00:30Z falls before that period, so the second lookup gives +3600 and the result is
  // 01:30Z. With an offset of zero, the UTC reading is kept.
  int offset = p.offset;
  if (offset != 0) {
    const std::int64_t utc = unix_sec - offset;
    if (utc < p.start || utc >= p.end) offset = Lookup(data_.get(), utc).offset;
    unix_sec -= offset;
  }
  // 128 bits keep the scaling to nanoseconds from overflowing, and the check then enforces Time's
  // int64 nanosecond range.
  const __int128 total = static_cast<__int128>(unix_sec) * 1'000'000'000 + nsec;
  if (total > INT64_MAX || total < INT64_MIN) {
    return Fail(ErrorKind::kInvalidArgument, "time: wall-clock time out of range");
  }
  return Time{Nanos{static_cast<std::int64_t>(total)}};
}

Result<Zone> ZoneFromTzif(std::string_view name, std::string_view tzif) {
  Reader r(tzif);
  char version = 0;
  Counts c{};
  if (!Header(r, version, c)) return Fail(Malformed(name));
  bool is64 = false;
  // Files of version 2 and above carry a 32-bit body followed by a 64-bit body; only the 64-bit
  // one is parsed.
  if (version >= '2') {
    // Skip the 32-bit body; the 64-bit one follows with its own header.
    const std::uint64_t skip = std::uint64_t{c.time} * 5 + std::uint64_t{c.type} * 6 + c.chars +
                               std::uint64_t{c.leap} * 8 + c.isstd + c.isut;
    std::string_view ignored;
    // The comparison is done in 64 bits before Bytes, so a huge count cannot wrap when passed on
    // as size_t.
    if (skip > r.rest().size() || !r.Bytes(skip, ignored)) return Fail(Malformed(name));
    char version2 = 0;
    if (!Header(r, version2, c)) return Fail(Malformed(name));
    is64 = true;
  }
  // Indices are single bytes, so 1-256 types are possible. The other caps keep the vectors below
  // from being sized by absurd counts.
  if (c.type == 0 || c.type > 256 || c.time > kMaxTzifBytes || c.chars > kMaxTzifBytes) {
    return Fail(Malformed(name));
  }

  auto data = std::make_shared<Zone::Data>();
  data->name = std::string(name);
  std::vector<std::int64_t> whens(c.time);
  for (auto& w : whens) {
    if (is64) {
      std::uint64_t v;
      if (!r.Be64(v)) return Fail(Malformed(name));
      w = static_cast<std::int64_t>(v);
    } else {
      std::uint32_t v;
      if (!r.Be32(v)) return Fail(Malformed(name));
      // 32-bit times are signed, so they are sign-extended here.
      w = static_cast<std::int32_t>(v);
    }
  }
  std::vector<std::uint8_t> indices(c.time);
  for (auto& i : indices) {
    // Keeps every types[index] used by Lookup and FirstType in range.
    if (!r.Byte(i) || i >= c.type) return Fail(Malformed(name));
  }
  struct RawType {
    std::int32_t offset;
    bool dst;
    std::uint8_t abbr;
  };
  std::vector<RawType> raw(c.type);
  for (auto& t : raw) {
    std::uint32_t off;
    std::uint8_t dst;
    // Each type record is 6 bytes: a 32-bit offset, a daylight byte and an index into the
    // character table.
    if (!r.Be32(off) || !r.Byte(dst) || !r.Byte(t.abbr)) return Fail(Malformed(name));
    t.offset = static_cast<std::int32_t>(off);
    t.dst = dst != 0;
  }
  std::string_view chars;
  if (!r.Bytes(c.chars, chars)) return Fail(Malformed(name));
  std::string_view ignored;
  // Leap-second records and indicators are skipped but must be present. Leap records are 12 bytes
  // with 64-bit times and 8 with 32-bit times.
  const std::uint64_t tail = std::uint64_t{c.leap} * (is64 ? 12 : 8) + c.isstd + c.isut;
  if (tail > r.rest().size() || !r.Bytes(tail, ignored)) return Fail(Malformed(name));

  for (const RawType& t : raw) {
    // An abbreviation index must fall inside the character table, except 0 with an empty table,
    // which yields an empty abbreviation.
    if (t.abbr >= chars.size() && !(t.abbr == 0 && chars.empty())) return Fail(Malformed(name));
    std::string_view a = chars.substr(std::min<std::size_t>(t.abbr, chars.size()));
    // Ends at the first NUL, or at the end of the table if there is none.
    a = a.substr(0, a.find('\0'));
    data->types.push_back(ZoneType{t.offset, t.dst, std::string(a)});
  }
  data->tx.reserve(c.time);
  for (std::size_t i = 0; i < whens.size(); ++i) data->tx.push_back({whens[i], indices[i]});
  if (data->tx.empty()) {
    // A fixed zone: one period covering all time.
    data->tx.push_back({kAlpha, 0});
  }
  const std::string_view rest = r.rest();
  // The footer is the text between a leading and a trailing newline. An empty one, "\n\n", leaves
  // extend empty.
  if (is64 && rest.size() > 2 && rest.front() == '\n' && rest.back() == '\n') {
    data->extend = std::string(rest.substr(1, rest.size() - 2));
  }
  return Zone(std::move(data));
}

Result<Zone> LoadZone(std::string_view name) {
  // Neither "" nor "UTC" touches the file system.
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return LocalZone();
  if (!ValidName(name)) {
    return Fail(ErrorKind::kInvalidArgument, "time: invalid location name");
  }
  std::string bytes;
  const ReadOutcome read = ReadSmallFile(StrCat(kZoneDir, name), bytes);
  // Covers absent files and directories alike; a readable file that is not TZif fails later as
  // malformed.
  if (read == ReadOutcome::kMissing) {
    return Fail(ErrorKind::kInvalidArgument, StrCat("unknown time zone ", name));
  }
  if (read == ReadOutcome::kTooLarge) return Fail(Malformed(name));
  return ZoneFromTzif(name, bytes);
}

Zone LocalZone() {
  // Zone data is shared and const, so renaming needs a private copy. UTC, with null data, stays
  // named "UTC".
  auto named_local = [](Zone z) {
    if (z.data_ == nullptr) return z;
    auto copy = std::make_shared<Zone::Data>(*z.data_);
    copy->name = "Local";
    return Zone(std::move(copy));
  };
  // Never fails: each path that cannot produce a zone falls back to UTC.
  const char* tz_env = std::getenv("TZ");
  std::string bytes;
  if (tz_env == nullptr) {
    if (ReadSmallFile("/etc/localtime", bytes) == ReadOutcome::kOk) {
      if (auto z = ZoneFromTzif("Local", bytes)) return named_local(*z);
    }
    return Zone();
  }
  std::string_view tz = tz_env;
  if (!tz.empty() && tz[0] == ':') tz.remove_prefix(1);
  if (tz.empty() || tz == "UTC") return Zone();
  if (tz[0] == '/') {
    if (ReadSmallFile(std::string(tz), bytes) == ReadOutcome::kOk) {
      if (auto z = ZoneFromTzif("Local", bytes)) return named_local(*z);
    }
    return Zone();
  }
  // Any other value is treated as a zone name, with LoadZone's checks.
  if (auto z = LoadZone(tz)) return named_local(*z);
  return Zone();
}

std::string FormatRFC3339NanoIn(Time t, const Zone& zone) {
  const int offset = zone.OffsetAt(t);
  // Format the shifted instant as UTC, then replace the "Z" with the offset.
  std::string out = FormatRFC3339Nano(t + std::chrono::seconds(offset));
  if (offset == 0) return out;
  // Drops the "Z" and appends ±hh:mm. Offset seconds beyond whole minutes are not written; for
  // example, +19800 becomes "+05:30".
  out.pop_back();
  const int mins = (offset < 0 ? -offset : offset) / 60;
  out.push_back(offset < 0 ? '-' : '+');
  out.push_back(static_cast<char>('0' + mins / 60 / 10));
  out.push_back(static_cast<char>('0' + mins / 60 % 10));
  out.push_back(':');
  out.push_back(static_cast<char>('0' + mins % 60 / 10));
  out.push_back(static_cast<char>('0' + mins % 60 % 10));
  return out;
}

}  // namespace qor::timefmt
