/*
 * Tests the JSON Logger and the TextLogger by routing every written line into a Capture and
 * comparing it with exact expected text. A fixed zone function and, where the clock matters, a
 * FakeClock make each timestamp predictable. Table-driven cases cover time and offset forms,
 * string escaping, number and duration forms, level filtering, attributes bound with With, and
 * concurrent writes. Logger::Format is called directly where only the text matters, so no sink
 * output is needed there. A death test checks that TextLogger::Fatal writes its line and then
 * exits with status 1.
 */
#include "libs/log/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::log {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T08:00:00.123456789Z
const Time kT = Time(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1).time_since_epoch()) +
                8h + 123456789ns;

// Collects every line a logger writes. The mutex lets the concurrent test append from several
// threads. The returned sink captures this, so the Capture must outlive any logger that was given
// its sink.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  Sink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
};

// Builds a zone function that ignores the instant and always reports the same offset, so the
// expected timestamps do not depend on the machine's zone.
ZoneOffset Fixed(std::chrono::seconds offset) {
  return [offset](Time) { return offset; };
}

// Checks the whole line. The time is shifted by the zone, so 08:00 UTC plus 2h prints as 10:00
// with +02:00. Level and msg follow, then the attributes in call order. Durations are integer
// nanoseconds (1500ms becomes 1500000000), time attributes stay in UTC with Z, and errors appear
// as their message text.
TEST(Logger, LineLayout) {
  FakeClock clock(kT);
  Capture cap;
  Logger logger({.min_level = Level::kInfo, .sink = cap.sink(), .clock = &clock,
                 .zone = Fixed(2h)});
  const Error err(ErrorKind::kUnavailable, "dial tcp: connection refused");
  logger.Info("keelhouse listening",
              {{"address", std::string("127.0.0.1:8080")},
               {"environment", "development"},
               {"workers", 8},
               {"ready", true},
               {"ratio", 0.25},
               {"timeout", 1500ms},
               {"startedAt", kT},
               {"error", err}});
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0],
            "{\"time\":\"2024-05-01T10:00:00.123456789+02:00\",\"level\":\"INFO\","
            "\"msg\":\"keelhouse listening\",\"address\":\"127.0.0.1:8080\","
            "\"environment\":\"development\",\"workers\":8,\"ready\":true,\"ratio\":0.25,"
            "\"timeout\":1500000000,\"startedAt\":\"2024-05-01T08:00:00.123456789Z\","
            "\"error\":\"dial tcp: connection refused\"}\n");
}

// Format receives each case's instant directly, so no clock is involved. Fractions print to
// nanoseconds with trailing zeros removed, and an offset of -9h30 moves 08:00 back to 22:30 of the
// previous day.
TEST(Logger, TimeForms) {
  struct Case {
    const char* name;
    Time t;
    std::chrono::seconds offset;
    const char* time;
  };
  const Time whole = kT - 123456789ns;
  const Case cases[] = {
      {"utc is Z", kT, 0s, "2024-05-01T08:00:00.123456789Z"},
      {"trailing zeros dropped", whole + 500ms, 0s, "2024-05-01T08:00:00.5Z"},
      {"no fraction", whole, 0s, "2024-05-01T08:00:00Z"},
      {"negative offset crosses midnight", whole, -(9h + 30min), "2024-04-30T22:30:00-09:30"},
      {"positive offset", whole, 5h + 45min, "2024-05-01T13:45:00+05:45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logger logger({.sink = [](std::string_view) {}, .zone = Fixed(c.offset)});
    EXPECT_EQ(logger.Format(c.t, Level::kWarn, "m", {}),
              std::string("{\"time\":\"") + c.time + "\",\"level\":\"WARN\",\"msg\":\"m\"}\n");
  }
}

// The same text is used as message, key and value, so each case checks that all three are escaped
// alike. The expected tail is msg, then the key:value pair, then the closing brace.
TEST(Logger, Escaping) {
  struct Case {
    const char* name;
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line breaks stay on one line", "a\nb\r\tc", "\"a\\nb\\r\\tc\""},
      {"control byte", std::string("a\x01", 2), "\"a\\u0001\""},
      {"html characters kept", "<a&b>", "\"<a&b>\""},
      {"line separator escaped", "a\xe2\x80\xa8", "\"a\\u2028\""},
      {"invalid UTF-8 replaced", "a\xff", "\"a\\ufffd\""},
      {"unicode kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  Logger logger({.sink = [](std::string_view) {}, .zone = Fixed(0s)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = logger.Format(kT, Level::kError, c.in, {{c.in, c.in}});
    const std::string want = std::string("\"msg\":") + c.out + "," + c.out + ":" + c.out + "}\n";
    EXPECT_TRUE(line.ends_with(want)) << line;
  }
}

// Whole doubles print without a decimal point and exponents carry an explicit sign. Durations are
// nanosecond integers, so -2s gives -2000000000. NaN is written as a quoted error string instead
// of a number.
TEST(Logger, Numbers) {
  struct Case {
    const char* name;
    Value value;
    const char* out;
  };
  const Case cases[] = {
      {"negative int", -42, "-42"},
      {"large unsigned", std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"whole double", 3.0, "3"},
      {"small double", 1e-7, "1e-7"},
      {"large double", 1e21, "1e+21"},
      {"not a number", std::nan(""), "\"!ERROR:json: unsupported value: NaN\""},
      {"negative duration", -2s, "-2000000000"},
      {"zero duration", 0ns, "0"},
  };
  Logger logger({.sink = [](std::string_view) {}, .zone = Fixed(0s)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = logger.Format(kT, Level::kInfo, "m", {{"v", c.value}});
    EXPECT_TRUE(line.ends_with(std::string("\"v\":") + c.out + "}\n")) << line;
  }
}

TEST(Logger, LevelFilter) {
  struct Case {
    const char* name;
    Level min;
    const char* levels;  // levels written for DEBUG, INFO, WARN, ERROR calls
  };
  const Case cases[] = {
      {"debug", Level::kDebug, "DEBUG INFO WARN ERROR "},
      {"info", Level::kInfo, "INFO WARN ERROR "},
      {"warn", Level::kWarn, "WARN ERROR "},
      {"error", Level::kError, "ERROR "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    Logger logger({.min_level = c.min, .sink = cap.sink(), .zone = Fixed(0s)});
    logger.Debug("d");
    logger.Info("i");
    logger.Warn("w");
    logger.Error("e");
    std::string got;
    for (const std::string& line : cap.lines) {
      // 9 is the length of the "level":" prefix, so the substring runs from just after it up to
      // the closing quote.
      const auto at = line.find("\"level\":\"") + 9;
      got += line.substr(at, line.find('"', at) - at) + " ";
    }
    EXPECT_EQ(got, c.levels);
    // Enabled must agree with the filter that the writes went through.
    EXPECT_EQ(logger.Enabled(Level::kWarn), c.min <= Level::kWarn);
  }
}

// Attributes bound by With come right after msg and before the call's own attributes. The base
// logger stays without them.
TEST(Logger, WithAddsAttributesBeforeCallAttributes) {
  Capture cap;
  FakeClock clock(kT);
  Logger base({.sink = cap.sink(), .clock = &clock, .zone = Fixed(0s)});
  Logger scoped = base.With({{"component", "revocation"}});
  scoped.Warn("pass failed", {{"attempt", 2}});
  base.Info("plain");
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_TRUE(cap.lines[0].ends_with(
      "\"msg\":\"pass failed\",\"component\":\"revocation\",\"attempt\":2}\n"))
      << cap.lines[0];
  EXPECT_TRUE(cap.lines[1].ends_with("\"msg\":\"plain\"}\n")) << cap.lines[1];
}

// Four threads write 200 lines each. Every captured line must be a complete object with exactly
// one newline, at its end, so each write reached the sink as one whole line.
TEST(Logger, ConcurrentLinesStayWhole) {
  Capture cap;
  Logger logger({.sink = cap.sink(), .zone = Fixed(0s)});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kPerThread; ++i) logger.Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(cap.lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const std::string& line : cap.lines) {
    ASSERT_TRUE(line.starts_with("{\"time\":\"") && line.ends_with("}\n")) << line;
    ASSERT_EQ(line.find('\n'), line.size() - 1);
  }
}

// Text lines take the form year/month/day hour:minute:second, a space, then the message. A message
// already ending in a newline gets no second one, and an empty message still yields the prefix and
// a newline.
TEST(TextLogger, LineForm) {
  struct Case {
    const char* name;
    std::chrono::seconds offset;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {"utc", 0s, "portlatch listening", "2024/05/01 08:00:00 portlatch listening\n"},
      {"local zone", 2h, "x", "2024/05/01 10:00:00 x\n"},
      {"previous day", -9h, "x", "2024/04/30 23:00:00 x\n"},
      {"line break not doubled", 0s, "done\n", "2024/05/01 08:00:00 done\n"},
      {"empty message", 0s, "", "2024/05/01 08:00:00 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    FakeClock clock(kT);  // fraction is cut, never rounded up
    TextLogger logger({.sink = cap.sink(), .clock = &clock, .zone = Fixed(c.offset)});
    logger.Print(c.message);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], c.line);
  }
}

// Fatal must write its line before the process exits with status 1. The regex matches the date and
// time prefix loosely because no fixed clock is given.
TEST(TextLoggerDeathTest, FatalWritesThenExitsWithOne) {
  TextLogger logger;
  EXPECT_EXIT(logger.Fatal("SHOPIFY_CLIENT_SECRET_FILE must be an absolute clean path"),
              testing::ExitedWithCode(1),
              "[0-9/]+ [0-9:]+ SHOPIFY_CLIENT_SECRET_FILE must be an absolute clean path");
}

}  // namespace
}  // namespace qor::log
