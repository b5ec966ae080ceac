#pragma once
// Process logs. Logger writes one JSON object per line: "time" (RFC 3339 with nanoseconds in
// the local zone), "level", "msg", then the attributes in call order under the keys the caller
// gives. TextLogger writes "YYYY/MM/DD HH:MM:SS message" lines in local time. Both hand each
// complete line to their sink in one call under a lock, so lines never interleave, and both
// are safe to share between threads. Callers never pass secrets: there is deliberately no way
// to log a request, a header set or a configuration record wholesale.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "libs/base/clock.hpp"
#include "libs/base/error.hpp"

namespace qor::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One attribute value. Strings are copied, so a Value may outlive what it was made from.
class Value {
 public:
  Value(const char* s) : v_(std::string(s)) {}         // NOLINT: attribute literals
  Value(std::string_view s) : v_(std::string(s)) {}    // NOLINT
  Value(const std::string& s) : v_(s) {}               // NOLINT
  Value(std::string&& s) : v_(std::move(s)) {}         // NOLINT
  Value(bool b) : v_(b) {}                             // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T n) : v_(static_cast<std::int64_t>(n)) {}     // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T n) : v_(static_cast<std::uint64_t>(n)) {}    // NOLINT
  Value(double d) : v_(d) {}                           // NOLINT
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)          // NOLINT
      : v_(std::chrono::duration_cast<Nanos>(d)) {}
  template <class Duration>
  Value(std::chrono::sys_time<Duration> t)             // NOLINT
      : v_(std::chrono::time_point_cast<Nanos>(t)) {}
  Value(const qor::Error& e) : v_(e) {}                // NOLINT

  // Written as a JSON string, number (durations as integer nanoseconds), boolean, RFC 3339
  // text with nanoseconds (times, in UTC) or the error's Message().
  using Variant =
      std::variant<std::string, std::int64_t, std::uint64_t, bool, double, Nanos, Time, qor::Error>;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// key views its text: pass literals or strings that outlive the call.
struct Attr {
  std::string_view key;
  Value value;
};

// Receives one complete line, line break included.
using Sink = std::function<void(std::string_view line)>;
// Write each line to file descriptor 1 or 2 with write(2), retrying short writes.
Sink StdoutSink();
Sink StderrSink();

// The local zone's offset from UTC at t (tests pass a fixed one).
using ZoneOffset = std::function<std::chrono::seconds(Time t)>;
ZoneOffset LocalZoneOffset();

struct LoggerOptions {
  Level min_level = Level::kInfo;
  Sink sink{};                         // default: StdoutSink()
  const Clock* clock = nullptr;      // default: DefaultClock(); must outlive the logger
  ZoneOffset zone{};                   // default: LocalZoneOffset()
};

// The JSON line logger. Copies share the sink and its lock.
class Logger {
 public:
  Logger();  // INFO and above to standard output
  explicit Logger(LoggerOptions options);

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // A logger that writes attrs after "msg" on every line, before the call's own attributes.
  Logger With(std::initializer_list<Attr> attrs) const;

  // The line Log would write at time t, line break included (exposed for tests and for
  // callers that must emit a line through another channel).
  std::string Format(Time t, Level level, std::string_view msg,
                     std::initializer_list<Attr> attrs) const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
  std::string prefix_attrs_;  // pre-encoded ",\"k\":v" pairs from With
};

struct TextLoggerOptions {
  Sink sink{};                     // default: StderrSink()
  const Clock* clock = nullptr;  // default: DefaultClock(); must outlive the logger
  ZoneOffset zone{};               // default: LocalZoneOffset()
};

// The plain-text line logger: "2024/05/01 10:00:00 message\n", a line break added unless the
// message ends with one.
class TextLogger {
 public:
  TextLogger();  // standard error
  explicit TextLogger(TextLoggerOptions options);

  void Print(std::string_view message) const;
  // Prints, then ends the process with status 1 at once: no destructors, no atexit handlers.
  [[noreturn]] void Fatal(std::string_view message) const;

  std::string Format(Time t, std::string_view message) const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace qor::log
