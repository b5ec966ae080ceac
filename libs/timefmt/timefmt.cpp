/*
 * Converts between nanosecond Time and Nanos values and their text: RFC 3339 timestamps in UTC and
 * duration strings such as "1h30m". AppendUtc splits the count into whole days and nanoseconds of
 * the day by floor division, turns the days into a civil date through std::chrono, then writes
 * zero-padded fields and a fraction stripped of trailing zeros. ParseRFC3339 walks the fixed
 * 19-byte prefix through kElements, then an optional fraction and a zone, checks ranges, and
 * detects values outside Time in 128-bit arithmetic. ParseDuration sums unsigned magnitudes capped
 * at 1<<63 and applies the sign last; FormatDuration writes right to left into a stack buffer.
 */
#include "libs/timefmt/timefmt.hpp"

#include <chrono>
#include <cstdint>

#include "libs/base/strcat.hpp"

namespace qor::timefmt {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;

// Appears only inside syntax error messages as the reference layout; the layout strings in
// kElements are pieces of it.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
constexpr char kLowerHex[] = "0123456789abcdef";

// Value quoting of the time package's own messages: unlike %q, any byte that is not
// printable ASCII is written as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes and non-ASCII bytes become \xNN, e.g. 0xc2: c>>4 is 0xc and c&0xF is 2, giving
    // "\xc2"; a newline gives "\x0a".
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
      continue;
    }
    // Escaping the quote and the backslash keeps the quoted text unambiguous inside the message.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// Digits are produced least significant first into buf (24 bytes is enough for any 64-bit
// magnitude), then emitted as sign, zero padding and the digits reversed. The width counts digits
// only, so -5 with width 4 gives "-0005".
void AppendDigits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  // Negating in unsigned arithmetic gives the magnitude of INT64_MIN without signed overflow.
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

void AppendUtc(std::string& out, Time t, bool with_fraction) {
  // Floor division on the count: the day's own nanosecond count can lie outside the range
  // (the earliest time's day starts before it).
  constexpr std::int64_t kDayNanos = 86'400'000'000'000;
  const std::int64_t ns = t.time_since_epoch().count();
  // Example: ns = -1 gives day_count 0 and ns_of_day -1, which the adjustment turns into day -1
  // and 86399999999999 ns, i.e. 1969-12-31T23:59:59.999999999.
  std::int64_t day_count = ns / kDayNanos;
  std::int64_t ns_of_day = ns % kDayNanos;
  if (ns_of_day < 0) {
    ns_of_day += kDayNanos;
    --day_count;
  }
  const std::chrono::year_month_day ymd{sys_days{days{day_count}}};
  const std::int64_t secs = ns_of_day / 1'000'000'000;
  const std::int64_t frac = ns_of_day % 1'000'000'000;
  // Any int64 nanosecond count lies between 1677 and 2262, so the year always fills the four
  // digits.
  AppendDigits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  AppendDigits(out, secs / 3600, 2);
  out.push_back(':');
  AppendDigits(out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, secs % 60, 2);
  // FormatRFC3339 passes false, so its output truncates the fraction rather than rounding.
  if (with_fraction && frac != 0) {
    char digits[9];
    std::int64_t f = frac;
    // Fills all nine places, leading zeros included: frac 120000000 yields "120000000", and the
    // trim below leaves "12". Because frac is nonzero, some digit is nonzero and the trim cannot
    // run past the start.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, len);
  }
  out.push_back('Z');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses exactly n digits at text[pos]; false when any is not a digit.
bool Digits(std::string_view text, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDigit(text[pos + i])) return false;
    value = value * 10 + (text[pos + i] - '0');
  }
  return true;
}

// The layout element each position of the fixed-width form stands for, for messages.
struct Element {
  std::size_t pos;
  std::size_t len;  // 0 for the variable tail
  std::string_view layout;
};
// The two-byte and four-byte entries are read in this order into fields[0..5] as year, month, day,
// hour, minute, second; the one-byte entries must match their separator exactly.
constexpr Element kElements[] = {
    {0, 4, "2006"}, {4, 1, "-"},  {5, 2, "01"},  {7, 1, "-"},  {8, 2, "02"},  {10, 1, "T"},
    {11, 2, "15"},  {13, 1, ":"}, {14, 2, "04"}, {16, 1, ":"}, {17, 2, "05"},
};

// Quotes the text from the failing position and the layout element expected there, e.g. cannot
// parse " 10:00:00Z" as "T".
Error SyntaxError(std::string_view text, std::size_t pos, std::string_view layout_elem) {
  return Error(
      ErrorKind::kInvalidArgument,
      StrCat("parsing time ", TimeQuote(text), " as ", TimeQuote(kLayout), ": cannot parse ",
             TimeQuote(text.substr(pos)), " as ", TimeQuote(layout_elem)));
}

Error RangeError(std::string_view text, std::string_view what) {
  return Error(ErrorKind::kInvalidArgument,
               StrCat("parsing time ", TimeQuote(text), ": ", what, " out of range"));
}

Error DurationError(std::string_view orig) {
  return Error(ErrorKind::kInvalidArgument, StrCat("time: invalid duration ", TimeQuote(orig)));
}

// 2^63 is the magnitude of INT64_MIN, so parsing may reach it and the most negative duration still
// parses; a positive total is held to 2^63-1 only at the end of ParseDuration.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

// Leading [0-9]*; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Above 2^63/10, multiplying by ten would exceed the limit; below it, x*10 plus a digit cannot
    // wrap a 64-bit value, so the comparison after the add is sound.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  // May consume nothing; the caller detects that from the change in s.size().
  s.remove_prefix(i);
  return true;
}

// Leading [0-9]* of a fraction; stops gaining precision instead of failing on overflow.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Matches the exact bytes, so units are case-sensitive ("S" fails) and the micro sign is accepted
// in both encodings; "d" and any other name return false.
bool UnitValue(std::string_view unit, std::uint64_t& ns) {
  struct Unit {
    std::string_view name;
    std::uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
      {"\xce\xbcs", 1'000},  // U+03BC greek small mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      ns = u.ns;
      return true;
    }
  }
  return false;
}

// Writes the fraction digits of v / 10^prec ending at buf[w], dropping trailing zeros and the
// point when nothing is left; returns the new start and v / 10^prec.
int FormatFraction(char* buf, int w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes right to left like FormatFraction; zero still yields "0" so a component is never empty.
int FormatInt(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

void AppendRFC3339Nano(std::string& out, Time t) { AppendUtc(out, t, true); }

std::string FormatRFC3339Nano(Time t) {
  std::string out;
  // 30 bytes hold the longest output, 19 for the date and time plus a point, nine digits and 'Z'.
  out.reserve(30);
  AppendUtc(out, t, true);
  return out;
}

std::string FormatRFC3339(Time t) {
  std::string out;
  out.reserve(20);
  AppendUtc(out, t, false);
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  int fields[6] = {};
  int* field = fields;
  for (const Element& e : kElements) {
    if (e.len == 1) {
      // On short input the error position is clamped to the end, so the quoted remainder is empty
      // rather than an out-of-range substr.
      if (e.pos >= text.size() || text[e.pos] != e.layout[0]) {
        return Fail(SyntaxError(text, e.pos < text.size() ? e.pos : text.size(), e.layout));
      }
      continue;
    }
    // Digits accepts only '0'-'9', so signs such as "+5" fail here; a five-digit year fails at the
    // '-' expected at offset 4.
    if (!Digits(text, e.pos, e.len, *field)) {
      return Fail(SyntaxError(text, e.pos < text.size() ? e.pos : text.size(), e.layout));
    }
    ++field;
  }
  const int year = fields[0], month = fields[1], day = fields[2];
  const int hour = fields[3], minute = fields[4], second = fields[5];
  // Checked apart from ymd.ok(), which would also reject the month, so that the message says
  // "month" and not "day".
  if (month < 1 || month > 12) return Fail(RangeError(text, "month"));
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() rejects days past the month's length, including Feb 29 in common years such as 2023 and
  // 1900.
  if (day < 1 || !ymd.ok()) return Fail(RangeError(text, "day"));
  // Fields are never negative since only digits were read; second 60 is rejected, so leap seconds
  // are not accepted.
  if (hour > 23) return Fail(RangeError(text, "hour"));
  if (minute > 59) return Fail(RangeError(text, "minute"));
  if (second > 59) return Fail(RangeError(text, "second"));

  // The fraction or zone begins right after the 19-byte fixed prefix.
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t n = 0;
    while (pos + 1 + n < text.size() && IsDigit(text[pos + 1 + n])) ++n;
    if (n == 0) return Fail(SyntaxError(text, pos, "Z07:00"));
    if (n > 9) {
      return Fail(Error(
          ErrorKind::kInvalidArgument,
          StrCat("parsing time ", TimeQuote(text), ": fractional second has more than 9 digits")));
    }
    // Right-pads to nine digits: ".25" becomes 250000000 ns.
    for (std::size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (i < n ? text[pos + 1 + i] - '0' : 0);
    }
    pos += 1 + n;
  }

  std::int64_t offset_seconds = 0;
  const std::string_view zone = text.substr(pos);
  std::size_t zone_len = 0;
  int oh = 0, om = 0;
  if (!zone.empty() && zone[0] == 'Z') {
    zone_len = 1;
  } else if (zone.size() >= 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             Digits(zone, 1, 2, oh) && Digits(zone, 4, 2, om)) {
    if (oh > 23) return Fail(RangeError(text, "time zone offset hour"));
    if (om > 59) return Fail(RangeError(text, "time zone offset minute"));
    // "-00:00" equals "+00:00". The offset is subtracted below, so 12:00:00+02:00 becomes 10:00:00
    // UTC.
    offset_seconds = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
    zone_len = 6;
  } else {
    return Fail(SyntaxError(text, pos, "Z07:00"));
  }
  // Any byte after the zone fails, trailing whitespace included.
  if (zone.size() > zone_len) {
    return Fail(Error(ErrorKind::kInvalidArgument,
                      StrCat("parsing time ", TimeQuote(text),
                             ": extra text: ", TimeQuote(zone.substr(zone_len)))));
  }

  const std::int64_t secs =
      static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + hour * 3600 +
      minute * 60 + second - offset_seconds;
  // The 128-bit product cannot overflow for four-digit years, so dates outside the int64
  // nanosecond range (e.g. 0001 or 9999) give "year out of range" instead of wrapping.
  const __int128 total = static_cast<__int128>(secs) * 1'000'000'000 + nanos;
  if (total > INT64_MAX || total < INT64_MIN) {
    return Fail(Error(ErrorKind::kInvalidArgument,
                      StrCat("parsing time ", TimeQuote(text), ": year out of range")));
  }
  return Time{Nanos{static_cast<std::int64_t>(total)}};
}

Result<Nanos> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only an exact "0" may omit a unit; "00" goes on and fails with a missing unit.
  if (s == "0") return Nanos{0};
  if (s.empty()) return Fail(DurationError(orig));
  while (!s.empty()) {
    // Each element must start with a digit or point, which rejects "s", "." after a sign and
    // "--1s".
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(DurationError(orig));
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    const std::size_t before_int = s.size();
    if (!LeadingInt(s, v)) return Fail(DurationError(orig));
    // pre and post record whether digits came before or after the point: "1.s" and ".5s" pass,
    // while ".s" fails at the check below.
    const bool pre = before_int != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return Fail(DurationError(orig));

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      return Fail(Error(ErrorKind::kInvalidArgument,
                        StrCat("time: missing unit in duration ", TimeQuote(orig))));
    }
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (!UnitValue(unit_text, unit)) {
      return Fail(Error(
          ErrorKind::kInvalidArgument,
          StrCat("time: unknown unit ", TimeQuote(unit_text), " in duration ", TimeQuote(orig))));
    }
    // Checked before multiplying so the product cannot wrap. Example: 3000000h is 1.08e19 ns,
    // above 2^63, and fails.
    if (v > kMaxMagnitude / unit) return Fail(DurationError(orig));
    v *= unit;
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(DurationError(orig));
    }
    d += v;
    if (d > kMaxMagnitude) return Fail(DurationError(orig));
  }
  // Unsigned negation then the cast maps a magnitude of 2^63 to INT64_MIN, which is why the
  // negative path skips the check below.
  if (neg) return Nanos{static_cast<std::int64_t>(0 - d)};
  if (d > kMaxMagnitude - 1) return Fail(DurationError(orig));
  return Nanos{static_cast<std::int64_t>(d)};
}

std::string FormatDuration(Nanos d) {
  char buf[32];
  int w = sizeof buf;
  const std::int64_t count = d.count();
  const bool neg = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  // Unsigned negation gives the magnitude even for INT64_MIN.
  if (neg) u = 0 - u;
  if (u < 1'000'000'000) {
    // Below one second the largest fitting sub-second unit is used, as in "1.2ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes are stored in reverse because the buffer is filled from the end.
      buf[--w] = '\xb5';  // U+00B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // Example: 1500 ns takes prec 3, giving ".5" and u = 1, so the result is "1.5µs".
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Nine fraction digits of the second come first, then seconds mod 60; minutes are written
    // whenever any whole minutes remain, which keeps "0m" in "1h0m0s". Example: 90 s gives "30s"
    // then "1m".
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  // The longest result, "-2562047h47m16.854775808s", is 25 bytes, within the 32-byte buffer.
  return std::string(buf + w, buf + sizeof buf);
}

}  // namespace qor::timefmt
