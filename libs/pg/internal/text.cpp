/*
 * Converts between the text forms the server prints and accepts and C++ values: timestamps,
 * one-dimensional array literals, hex bytea, integers, doubles, and the row count at the end of a
 * command tag. Parsers return a Result whose errors come from Invalid; formatters build the text
 * bound as statement parameters. Timestamps map to Time, int64 nanoseconds since the epoch;
 * parsing subtracts any offset to reach UTC, and formatting always writes UTC with a "+00" suffix.
 */
#include "libs/pg/internal/text.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "libs/base/strcat.hpp"

namespace qor::pg::internal {
namespace {

Error Invalid(std::string_view what, std::string_view text) {
  // Only the first 64 characters are quoted, so a long rejected value cannot bloat the error
  // message.
  std::string shown(text.substr(0, 64));
  return Error(ErrorKind::kInvalidArgument, StrCat("invalid ", what, " \"", shown, "\""));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at text[pos].
bool Digits(std::string_view text, size_t& pos, size_t n, int& out) {
  // On failure pos is left where it was; it only advances once all n digits are read.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<Time> ParseTimestamp(std::string_view text) {
  size_t pos = 0;
  // Years have at least four digits; the server prints five or six past 9999.
  size_t year_end = 0;
  while (year_end < text.size() && IsDigit(text[year_end])) ++year_end;
  // year_end counts the leading digits: "2024-01-02" gives 4 and "12345-01-02" gives 5, and that
  // many digits are then read as the year.
  if (year_end < 4 || year_end > 6) return Fail(Invalid("timestamp", text));
  int year = 0, month = 0, day = 0;
  if (!Digits(text, pos, year_end, year) || !Expect(text, pos, '-') ||
      !Digits(text, pos, 2, month) || !Expect(text, pos, '-') || !Digits(text, pos, 2, day)) {
    return Fail(Invalid("timestamp", text));
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // ok() rejects impossible dates such as month 13 or February 30.
  if (!ymd.ok()) return Fail(Invalid("timestamp", text));
  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int64_t offset_seconds = 0;
  // A bare date with nothing after it is read as midnight UTC.
  if (pos < text.size()) {
    if (text[pos] != ' ' && text[pos] != 'T') return Fail(Invalid("timestamp", text));
    ++pos;
    if (!Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute) ||
        !Expect(text, pos, ':') || !Digits(text, pos, 2, second)) {
      return Fail(Invalid("timestamp", text));
    }
    // 24:00:00 is valid input to the server but never its output.
    if (hour > 23 || minute > 59 || second > 59) return Fail(Invalid("timestamp", text));
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      size_t start = pos;
      while (pos < text.size() && IsDigit(text[pos])) {
        // At most nine fractional digits (nanoseconds) are allowed; a tenth fails rather than
        // being rounded.
        if (pos - start >= 9) return Fail(Invalid("timestamp", text));
        nanos = nanos * 10 + (text[pos] - '0');
        ++pos;
      }
      if (pos == start) return Fail(Invalid("timestamp", text));
      // Scales the digits read up to nanoseconds: ".5" reads 5, then is multiplied by 10 eight
      // times to give 500000000.
      for (size_t n = pos - start; n < 9; ++n) nanos *= 10;
    }
    if (pos < text.size()) {
      char sign = text[pos];
      if (sign == 'Z') {
        ++pos;
      } else if (sign == '+' || sign == '-') {
        ++pos;
        int oh = 0, om = 0, os = 0;
        if (!Digits(text, pos, 2, oh)) return Fail(Invalid("timestamp", text));
        if (pos < text.size() && text[pos] == ':') {
          ++pos;
          if (!Digits(text, pos, 2, om)) return Fail(Invalid("timestamp", text));
          if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!Digits(text, pos, 2, os)) return Fail(Invalid("timestamp", text));
          }
        }
        if (om > 59 || os > 59) return Fail(Invalid("timestamp", text));
        // "+05:30" gives 19800 seconds; it is subtracted below, so 12:00+05:30 becomes 06:30 UTC.
        offset_seconds = (int64_t{oh} * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
      } else {
        return Fail(Invalid("timestamp", text));
      }
    }
    // Anything left after the offset, or after the seconds when there is no offset, fails.
    if (pos != text.size()) return Fail(Invalid("timestamp", text));
  }
  int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // days is negative for dates before 1970, so seconds may be negative too.
  int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // Time holds int64 nanoseconds: about 1677-09-21 to 2262-04-11.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // kMaxSeconds sits one second below the int64 limit in seconds, so seconds * 1e9 plus nanos
  // below 1e9 cannot overflow.
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) {
    return Fail(Error(ErrorKind::kInvalidArgument, "timestamp out of range"));
  }
  return Time(Nanos(seconds * 1'000'000'000 + nanos));
}

namespace {
// Writes v as exactly `width` decimal digits ending before end; returns the new start.
char* PutDigits(char* end, int64_t v, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}
}  // namespace

// By hand rather than with snprintf: every statement that binds a time formats one.
std::string FormatTimestamp(Time t) {
  // floor rounds toward negative infinity, so times before the epoch still leave ns in [0, one
  // day) and a non-negative time of day.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  int64_t ns = (t - days).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Time's range (years 1677 to 2262) keeps the year at four digits.
  char buf[40];
  char* p = buf;
  // PutDigits fills backward from end, so each field passes p + width as end and adds width to the
  // returned start to land just past the field.
  PutDigits(p + 4, static_cast<int>(ymd.year()), 4);
  p += 4;
  *p++ = '-';
  p = PutDigits(p + 2, static_cast<unsigned>(ymd.month()), 2) + 2;
  *p++ = '-';
  p = PutDigits(p + 2, static_cast<unsigned>(ymd.day()), 2) + 2;
  *p++ = ' ';
  p = PutDigits(p + 2, secs / 3600, 2) + 2;
  *p++ = ':';
  p = PutDigits(p + 2, secs / 60 % 60, 2) + 2;
  *p++ = ':';
  p = PutDigits(p + 2, secs % 60, 2) + 2;
  if (frac != 0) {
    *p++ = '.';
    char* digits = p;
    // The fraction is written as nine digits and trailing zeros are trimmed: 500000000 ns prints
    // as ".5".
    p = PutDigits(p + 9, frac, 9) + 9;
    while (p > digits && p[-1] == '0') --p;
  }
  *p++ = '+';
  *p++ = '0';
  *p++ = '0';
  // The longest output, "YYYY-MM-DD HH:MM:SS.fffffffff+00", is 32 characters, within the 40-byte
  // buffer.
  return std::string(buf, p);
}

// Quoted elements have backslash escapes removed and always yield a string, even "NULL"; only an
// unquoted NULL yields nullopt.
Result<std::vector<std::optional<std::string>>> ParseArray(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    return Fail(Invalid("array", text));
  }
  std::vector<std::optional<std::string>> out;
  size_t pos = 1;
  size_t end = text.size() - 1;
  // "{}" yields an empty vector.
  if (pos == end) return out;
  while (true) {
    // Reached after a trailing comma, as in "{a,}", which fails.
    if (pos >= end) return Fail(Invalid("array", text));
    if (text[pos] == '"') {
      std::string elem;
      ++pos;
      while (true) {
        if (pos >= end) return Fail(Invalid("array", text));
        char c = text[pos++];
        if (c == '"') break;
        if (c == '\\') {
          if (pos >= end) return Fail(Invalid("array", text));
          c = text[pos++];
        }
        elem.push_back(c);
      }
      out.emplace_back(std::move(elem));
    } else {
      size_t start = pos;
      while (pos < end && text[pos] != ',') {
        // Unquoted elements may not hold braces, quotes or backslashes, so nested arrays are
        // refused.
        if (text[pos] == '{' || text[pos] == '}' || text[pos] == '"' || text[pos] == '\\') {
          return Fail(Invalid("array", text));
        }
        ++pos;
      }
      std::string_view elem = text.substr(start, pos - start);
      if (elem.empty()) return Fail(Invalid("array", text));
      if (elem == "NULL") {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(elem));
      }
    }
    if (pos == end) break;
    // Text directly after a closing quote, as in {"a"b}, fails here.
    if (text[pos] != ',') return Fail(Invalid("array", text));
    ++pos;
  }
  return out;
}

// Every element is quoted and has quote and backslash escaped, so commas, spaces, braces and empty
// strings survive: the element a"b becomes {"a\"b"}, and "NULL" is read back as text rather than
// null.
std::string FormatArray(const std::vector<std::string>& elems) {
  std::string out = "{";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (char c : elems[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

Result<std::vector<uint8_t>> ParseByteaHex(std::string_view text) {
  // Requires the \x prefix and an even length; "\x" alone yields an empty vector.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
    return Fail(Invalid("bytea", text));
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Invalid("bytea", text));
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string FormatByteaHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xAB becomes "ab".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  // from_chars takes no leading '+' or whitespace, and an out-of-range value sets ec, so both
  // fail.
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return Fail(Invalid("integer", text));
  }
  return v;
}

Result<double> ParseDouble(std::string_view text) {
  // The server's spellings of the special values; lower-case forms that from_chars accepts are
  // refused by the isfinite check below.
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) {
    return Fail(Invalid("number", text));
  }
  return v;
}

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  // Without a format argument to_chars writes the shortest text that reads back to the same
  // double, well within 32 bytes.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Returns the number at the end of a command tag: "INSERT 0 5" gives 5 and "UPDATE 3" gives 3; a
// tag with no trailing number, such as "BEGIN", gives 0.
int64_t TagRows(std::string_view tag) {
  size_t end = tag.size();
  size_t start = end;
  while (start > 0 && IsDigit(tag[start - 1])) --start;
  // The digits must follow a space or start the tag, so "ABC12" gives 0.
  if (start == end || (start > 0 && tag[start - 1] != ' ')) return 0;
  int64_t v = 0;
  // The from_chars result is not checked; if the digits overflow, v stays 0.
  std::from_chars(tag.data() + start, tag.data() + end, v);
  return v;
}

}  // namespace qor::pg::internal
