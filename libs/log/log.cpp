/*
 * Builds log lines by hand and passes each finished line to a sink. A Logger line is a fixed
 * "time", "level", "msg" prefix, then the pre-encoded With attributes, then the call's own
 * attributes, each value encoded through a visit over the Value variant. The zone offset is asked
 * for at every record's time, so it follows the zone's changes. Each logger keeps its sink, clock,
 * zone and mutex in a shared Shared record, so copies made by With write through the same lock.
 * TextLogger formats a 19-character stamp plus message, and Fatal prints before _Exit.
 */
#include "libs/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "libs/json/writer.hpp"
#include "libs/timefmt/timefmt.hpp"

namespace qor::log {
namespace {

// Loops because write(2) may accept only part of the line; EINTR retries, and any other error
// drops the rest of the line.
void WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The record's own time: RFC 3339 with nanoseconds (trailing zeros dropped) in the local
// zone, "Z" when the offset is zero.
void AppendLocalTime(std::string& out, Time t, std::chrono::seconds offset) {
  // The shifted time prints the local wall-clock time followed by "Z"; for a non-zero offset the
  // "Z" is replaced by the offset. For example, +19800 s is 330 minutes, so h=5, m=30 and the text
  // ends "+05:30", while -3600 s gives "-01:00". Seconds beyond whole minutes are dropped.
  timefmt::AppendRFC3339Nano(out, t + offset);
  if (offset.count() == 0) return;
  out.pop_back();  // the "Z"
  long minutes = static_cast<long>(offset.count() / 60);
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  const long h = minutes / 60;
  const long m = minutes % 60;
  out.push_back(static_cast<char>('0' + h / 10));
  out.push_back(static_cast<char>('0' + h % 10));
  out.push_back(':');
  out.push_back(static_cast<char>('0' + m / 10));
  out.push_back(static_cast<char>('0' + m % 10));
}

// Log text keeps < > & as they are: log lines are not embedded in HTML.
void AppendString(std::string& out, std::string_view s) {
  json::AppendQuoted(out, s, json::HtmlEscaping::kKeep);
}

// Integers use std::to_string and durations their integer nanosecond count; Time values are quoted
// RFC 3339 in UTC, with no zone shift, unlike the record time. The final branch takes the
// remaining alternative, qor::Error, written as its Message().
void AppendValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out.append(std::to_string(v));
        } else if constexpr (std::is_same_v<T, double>) {
          // v != v holds only for NaN, which picks "NaN", "+Inf" or "-Inf" for the string that
          // replaces the number.
          if (!json::AppendDouble(out, v)) {
            // The line stays valid JSON; the value shows as the encoding failure.
            AppendString(out, std::string("!ERROR:json: unsupported value: ") +
                                  (v != v ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
          }
        } else if constexpr (std::is_same_v<T, Nanos>) {
          out.append(std::to_string(v.count()));
        } else if constexpr (std::is_same_v<T, Time>) {
          out.push_back('"');
          timefmt::AppendRFC3339Nano(out, v);
          out.push_back('"');
        } else {
          AppendString(out, v.Message());
        }
      },
      value.variant());
}

// Every pair starts with a comma because "msg" always comes first. With uses the same function to
// build prefix_attrs_, and duplicate keys are written as they come.
void AppendAttrs(std::string& out, std::initializer_list<Attr> attrs) {
  for (const Attr& a : attrs) {
    out.push_back(',');
    AppendString(out, a.key);
    out.push_back(':');
    AppendValue(out, a.value);
  }
}

// Date and time for the plain-text form: "2024/05/01 10:00:00".
void AppendTextStamp(std::string& out, Time t, std::chrono::seconds offset) {
  using namespace std::chrono;
  // The fraction is dropped before the offset is added, then the day part gives the date and the
  // rest gives the time of day; 2024 is printed as '2', '0', then two(24).
  const auto local = floor<seconds>(t) + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{local - day};
  auto two = [&out](unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  const int y = static_cast<int>(ymd.year());
  out.push_back(static_cast<char>('0' + y / 1000 % 10));
  out.push_back(static_cast<char>('0' + y / 100 % 10));
  two(static_cast<unsigned>(y % 100));
  out.push_back('/');
  two(static_cast<unsigned>(ymd.month()));
  out.push_back('/');
  two(static_cast<unsigned>(ymd.day()));
  out.push_back(' ');
  two(static_cast<unsigned>(hms.hours().count()));
  out.push_back(':');
  two(static_cast<unsigned>(hms.minutes().count()));
  out.push_back(':');
  two(static_cast<unsigned>(hms.seconds().count()));
}

}  // namespace

// A value outside the four enumerators falls through to "INFO".
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

Sink StdoutSink() {
  return [](std::string_view line) { WriteAll(STDOUT_FILENO, line); };
}
Sink StderrSink() {
  return [](std::string_view line) { WriteAll(STDERR_FILENO, line); };
}

ZoneOffset LocalZoneOffset() {
  return [](Time t) {
    const std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    // If the conversion fails, offset zero is used, which makes the JSON time end in "Z".
    if (localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds(0);
    return std::chrono::seconds(tm.tm_gmtoff);
  };
}

// Built mutable in the constructors, then held as shared_ptr<const Shared>; mu is mutable so the
// const Log and Print can lock it.
struct Logger::Shared {
  Level min_level;
  Sink sink;
  const Clock* clock;
  ZoneOffset zone;
  mutable std::mutex mu;  // serialises sink calls
};

Logger::Logger() : Logger(LoggerOptions{}) {}

Logger::Logger(LoggerOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->min_level = options.min_level;
  // Each empty option falls back separately, so a caller may override only the sink, clock or
  // zone.
  shared->sink = options.sink ? std::move(options.sink) : StdoutSink();
  shared->clock = options.clock ? options.clock : &DefaultClock();
  shared->zone = options.zone ? std::move(options.zone) : LocalZoneOffset();
  shared_ = std::move(shared);
}

bool Logger::Enabled(Level level) const {
  // Compares the underlying numbers (-4, 0, 4, 8): with kInfo as the minimum, kWarn (4 >= 0)
  // passes and kDebug (-4) does not.
  return static_cast<int>(level) >= static_cast<int>(shared_->min_level);
}

std::string Logger::Format(Time t, Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) const {
  std::string line;
  line.reserve(96 + msg.size() + prefix_attrs_.size());
  line.append("{\"time\":\"");
  // The zone callback gets the record's own time, so each line carries the offset in force at that
  // moment.
  AppendLocalTime(line, t, shared_->zone(t));
  line.append("\",\"level\":\"");
  line.append(LevelName(level));
  line.append("\",\"msg\":");
  AppendString(line, msg);
  line.append(prefix_attrs_);
  AppendAttrs(line, attrs);
  line.append("}\n");
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  // The clock read and formatting happen outside the lock; only the sink call is serialised.
  const std::string line = Format(shared_->clock->Now(), level, msg, attrs);
  std::lock_guard lock(shared_->mu);
  shared_->sink(line);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // The copy shares shared_, so sink and lock are common, while its own prefix_attrs_ grows;
  // chained With calls add up in call order.
  Logger copy = *this;
  AppendAttrs(copy.prefix_attrs_, attrs);
  return copy;
}

struct TextLogger::Shared {
  Sink sink;
  const Clock* clock;
  ZoneOffset zone;
  mutable std::mutex mu;  // serialises sink calls
};

TextLogger::TextLogger() : TextLogger(TextLoggerOptions{}) {}

TextLogger::TextLogger(TextLoggerOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->sink = options.sink ? std::move(options.sink) : StderrSink();
  shared->clock = options.clock ? options.clock : &DefaultClock();
  shared->zone = options.zone ? std::move(options.zone) : LocalZoneOffset();
  shared_ = std::move(shared);
}

std::string TextLogger::Format(Time t, std::string_view message) const {
  std::string line;
  // 21 covers the 19-character stamp, the space and a possible line break.
  line.reserve(21 + message.size());
  AppendTextStamp(line, t, shared_->zone(t));
  line.push_back(' ');
  line.append(message);
  // An empty message still yields the stamp, a space and "\n".
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void TextLogger::Print(std::string_view message) const {
  const std::string line = Format(shared_->clock->Now(), message);
  std::lock_guard lock(shared_->mu);
  shared_->sink(line);
}

void TextLogger::Fatal(std::string_view message) const {
  Print(message);
  // Print returns only after the sink call, so a sink that writes with write(2), like the default
  // one, has already written the line when the process ends.
  std::_Exit(1);
}

}  // namespace qor::log
