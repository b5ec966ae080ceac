/*
 * Checks ParseCron, NextCronOccurrence and ResolveScheduleZone against a table of cases. Each case
 * resolves its zone and parses its expression. When parsing should succeed, the test walks the
 * occurrences one after another from a start time and compares them as RFC 3339 text. A second
 * test feeds names straight to ResolveScheduleZone. Times are written in UTC, so a case's local
 * wall-clock expectation shows up as the zone's offset at that moment.
 */
#include "libs/cron/cron.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/timefmt/timefmt.hpp"

namespace qor::cron {
namespace {

// Parses an RFC 3339 literal from the table. A bad literal fails the test through EXPECT_TRUE but
// still returns the default Time, so the remaining cases keep running.
qor::Time At(std::string_view text) {
  auto t = qor::timefmt::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : qor::Time{};
}

// The occurrences after `after`, each one after the previous; "none" when the walk ends.
std::vector<std::string> Occurrences(const CronSchedule& s, const qor::timefmt::Zone& zone,
                                     qor::Time after, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    // Each answer becomes the next "after". The walk therefore checks that occurrences strictly
    // increase and that an occurrence is never its own input. A case listing n expected strings
    // asks for at most n occurrences.
    auto next = NextCronOccurrence(s, zone, after);
    if (!next) {
      // "none" ends the list, so a case whose only entry is "none" checks that the very first
      // search finds nothing.
      out.push_back("none");
      break;
    }
    out.push_back(qor::timefmt::FormatRFC3339Nano(*next));
    after = *next;
  }
  return out;
}

// One row of kCases; when ok is false, next stays empty and only the refusal is checked.
struct Case {
  const char* name;
  const char* expression;
  // Goes through ResolveScheduleZone, so it must be a name that function accepts; a "TZ=" or
  // "CRON_TZ=" prefix in the expression overrides it.
  const char* zone;  // the schedule's zone
  // The start of the walk, in UTC. The first occurrence is strictly after it, so a start that
  // falls on a matching minute skips that minute.
  const char* after;
  bool ok;
  // Expected occurrences in UTC. For "the search ends with the fifth year", the search starts at
  // 2096-03-01 and runs to the end of 2101. 2100 is not a leap year and 2104 lies beyond the
  // limit, so the answer is "none". For "every 90s from whole seconds", 08:17:41.75 is cut to
  // 08:17:41, and adding 90 s gives 08:19:11.
  std::vector<std::string> next;
};

// 2026-03-02 is a Monday.
const Case kCases[] = {
    {"every minute", "* * * * *", "UTC", "2026-03-02T08:17:41Z", true,
     {"2026-03-02T08:18:00Z", "2026-03-02T08:19:00Z"}},
    {"strictly after a whole minute", "* * * * *", "UTC", "2026-03-02T08:18:00Z", true,
     {"2026-03-02T08:19:00Z"}},
    {"names in any letter case", "0 12 * JaN,mAr mon", "UTC", "2026-03-02T12:00:00Z", true,
     {"2026-03-09T12:00:00Z", "2026-03-16T12:00:00Z"}},
    {"named weekday range", "0 9 * * Mon-fri", "UTC", "2026-03-06T10:00:00Z", true,
     {"2026-03-09T09:00:00Z"}},
    {"question mark", "0 9 ? * ?", "UTC", "2026-03-02T09:00:00Z", true,
     {"2026-03-03T09:00:00Z"}},
    {"range with step", "10-40/15 8 * * *", "UTC", "2026-03-02T07:00:00Z", true,
     {"2026-03-02T08:10:00Z", "2026-03-02T08:25:00Z", "2026-03-02T08:40:00Z",
      "2026-03-03T08:10:00Z"}},
    {"value with step runs to the maximum", "50/4 8 * * *", "UTC", "2026-03-02T07:00:00Z", true,
     {"2026-03-02T08:50:00Z", "2026-03-02T08:54:00Z", "2026-03-02T08:58:00Z",
      "2026-03-03T08:50:00Z"}},
    {"star with step", "*/20 8 * * *", "UTC", "2026-03-02T08:00:00Z", true,
     {"2026-03-02T08:20:00Z", "2026-03-02T08:40:00Z", "2026-03-03T08:00:00Z"}},
    {"list of items", "0 1,2-3,23 * * *", "UTC", "2026-03-02T01:00:00Z", true,
     {"2026-03-02T02:00:00Z", "2026-03-02T03:00:00Z", "2026-03-02T23:00:00Z"}},
    {"both day fields restricted: either matches", "0 0 13 * 5", "UTC", "2026-03-01T00:00:00Z",
     true, {"2026-03-06T00:00:00Z", "2026-03-13T00:00:00Z", "2026-03-20T00:00:00Z"}},
    {"day of week star: both must match", "0 0 13 * *", "UTC", "2026-03-01T00:00:00Z", true,
     {"2026-03-13T00:00:00Z", "2026-04-13T00:00:00Z"}},
    {"day of month star: both must match", "0 0 * * 5", "UTC", "2026-03-01T00:00:00Z", true,
     {"2026-03-06T00:00:00Z", "2026-03-13T00:00:00Z"}},
    {"leap day", "0 0 29 2 *", "UTC", "2026-03-01T00:00:00Z", true,
     {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
    {"31 February never comes", "0 0 31 2 *", "UTC", "2026-03-01T00:00:00Z", true, {"none"}},
    {"leap day or a Monday of February", "0 0 29 2 1", "UTC", "2026-03-01T00:00:00Z", true,
     {"2027-02-01T00:00:00Z", "2027-02-08T00:00:00Z"}},
    {"leap day within five years", "0 0 29 2 *", "UTC", "2095-03-01T00:00:00Z", true,
     {"2096-02-29T00:00:00Z"}},
    {"the search ends with the fifth year", "0 0 29 2 *", "UTC", "2096-03-01T00:00:00Z", true,
     {"none"}},
    {"yearly", "@yearly", "UTC", "2026-03-02T00:00:00Z", true, {"2027-01-01T00:00:00Z"}},
    // Found by fuzzing: months skipped past December looked up a 13th month's length (seen
    // under the sanitizers).
    {"skipped months carry into the next year", "0 0 1 1 *", "UTC", "2026-12-15T00:00:00Z", true,
     {"2027-01-01T00:00:00Z", "2028-01-01T00:00:00Z"}},
    {"annually", "@annually", "UTC", "2026-03-02T00:00:00Z", true, {"2027-01-01T00:00:00Z"}},
    {"monthly", "@monthly", "UTC", "2026-03-02T00:00:00Z", true, {"2026-04-01T00:00:00Z"}},
    {"weekly", "@weekly", "UTC", "2026-03-02T00:00:00Z", true, {"2026-03-08T00:00:00Z"}},
    {"daily", "@daily", "UTC", "2026-03-02T00:00:00Z", true, {"2026-03-03T00:00:00Z"}},
    {"midnight", "@midnight", "UTC", "2026-03-02T00:00:00Z", true, {"2026-03-03T00:00:00Z"}},
    {"hourly", "@hourly", "UTC", "2026-03-02T08:00:00Z", true, {"2026-03-02T09:00:00Z"}},
    // Found by fuzzing: the sum wrapped into the past.
    {"an interval past the last representable time", "@every 2562047h", "UTC",
     "2026-03-02T08:17:41Z", true, {"none"}},
    {"every 90s from whole seconds", "@every 90s", "UTC", "2026-03-02T08:17:41.75Z", true,
     {"2026-03-02T08:19:11Z", "2026-03-02T08:20:41Z"}},
    {"every 500ms behaves as 1s", "@every 500ms", "UTC", "2026-03-02T08:17:41.5Z", true,
     {"2026-03-02T08:17:42Z", "2026-03-02T08:17:43Z"}},
    {"every 1.5s is cut to whole seconds", "@every 1.5s", "UTC", "2026-03-02T08:17:41Z", true,
     {"2026-03-02T08:17:42Z"}},
    {"zone of the schedule", "0 9 * * 1-5", "Europe/Berlin", "2026-03-02T08:17:41Z", true,
     {"2026-03-03T08:00:00Z", "2026-03-04T08:00:00Z"}},
    {"summer time in Berlin", "0 9 * * 1-5", "Europe/Berlin", "2026-03-27T08:00:00Z", true,
     {"2026-03-30T07:00:00Z"}},
    {"zone prefix replaces the schedule's zone", "TZ=Europe/Berlin 0 9 * * *", "UTC",
     "2026-03-02T00:00:00Z", true, {"2026-03-02T08:00:00Z"}},
    {"CRON_TZ prefix with a descriptor", "CRON_TZ=America/New_York @daily", "Europe/Berlin",
     "2026-03-02T00:00:00Z", true, {"2026-03-02T05:00:00Z"}},
    // Berlin skips 02:00-03:00 on 2026-03-29 and repeats 02:00-03:00 on 2026-10-25.
    {"skipped time fires after the gap", "30 2 * * *", "Europe/Berlin", "2026-03-28T12:00:00Z",
     true, {"2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"}},
    {"times in the gap fire once", "*/30 * * * *", "Europe/Berlin", "2026-03-29T00:15:00Z", true,
     {"2026-03-29T00:30:00Z", "2026-03-29T01:00:00Z", "2026-03-29T01:30:00Z"}},
    {"repeated time fires once", "30 2 * * *", "Europe/Berlin", "2026-10-24T12:00:00Z", true,
     {"2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"}},
    {"repeated hour only at its first instance", "0,30 * * * *", "Europe/Berlin",
     "2026-10-24T23:45:00Z", true,
     {"2026-10-25T00:00:00Z", "2026-10-25T00:30:00Z", "2026-10-25T02:00:00Z"}},
    {"inside the repeated hour's second pass", "40 2 * * *", "Europe/Berlin",
     "2026-10-25T01:10:00Z", true, {"2026-10-26T01:40:00Z"}},

    {"six fields", "0 0 9 * * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"four fields", "0 9 * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"empty", "", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"reboot", "@reboot", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"descriptor in upper case", "@DAILY", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"every without a duration", "@every", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"every with a bad duration", "@every soon", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"step 0", "*/0 * * * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"empty step", "*/ * * * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"reversed range", "0 9 * * 5-1", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"minute 60", "60 * * * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"hour 24", "0 24 * * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"day 0", "0 0 0 * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"day 32", "0 0 32 * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"month 13", "0 0 1 13 *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"weekday 7", "0 0 * * 7", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"two dashes", "1-2-3 * * * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"two slashes", "*/2/3 * * * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"negative value", "-1 * * * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"empty list item", "1,,2 * * * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"month name in the minute field", "jan * * * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"unknown name", "0 0 * * funday", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"prefix without a following space", "TZ=Europe/Berlin", "UTC", "2026-03-02T00:00:00Z",
     false, {}},
    {"unknown prefix zone", "TZ=Mars/Olympus 0 9 * * *", "UTC", "2026-03-02T00:00:00Z", false,
     {}},
    {"Local as prefix zone", "TZ=Local 0 9 * * *", "UTC", "2026-03-02T00:00:00Z", false, {}},
    {"prefix with nothing after it", "CRON_TZ=UTC ", "UTC", "2026-03-02T00:00:00Z", false, {}},
};

// Take "times in the gap fire once": it starts at 01:15 CET, and the first hit is 01:30 CET
// (00:30Z). 02:00 and 02:30 do not exist that night, so both fire at 03:00 CEST (01:00Z), followed
// by 03:30 CEST (01:30Z).
TEST(AgentScheduleCron, ExpressionsAndOccurrences) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto zone = ResolveScheduleZone(c.zone);
    // All cases share one TEST body, so a failing ASSERT here stops every remaining case, not just
    // this one.
    ASSERT_TRUE(zone) << zone.error().Message();
    auto parsed = ParseCron(c.expression);
    // When the parse result differs from ok, the failure carries the parser's message if parsing
    // was refused.
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().Message());
    // Refused expressions have no occurrences to walk.
    if (!parsed) continue;
    // Take "inside the repeated hour's second pass": 01:10Z is 02:10 CET, inside the second pass
    // of 02:00-03:00. 02:40 already had its first instance at 00:40Z, so the next one is 02:40 CET
    // the following day, 01:40Z.
    EXPECT_EQ(Occurrences(*parsed, *zone, At(c.after), c.next.size()), c.next);
  }
}

// Names that ResolveScheduleZone must accept or refuse on their own, outside any expression.
TEST(AgentScheduleCron, ScheduleZones) {
  struct ZoneCase {
    const char* name;
    bool ok;
  };
  // Each name is used exactly as given, so " UTC " with spaces is refused. "" and "Local" are
  // refused as well.
  const ZoneCase cases[] = {{"UTC", true},        {"Europe/Berlin", true}, {"Local", false},
                            {"", false},          {"Nowhere/City", false}, {"../etc/passwd", false},
                            {" UTC ", false}};
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveScheduleZone(c.name).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace qor::cron
