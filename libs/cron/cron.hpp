#pragma once
// Cron expressions of schedules (agent schedules, scheduled tasks): five fields (minute,
// hour, day of month, month, day of week) with names, "*", "?", lists, ranges and steps; the
// descriptors "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight",
// "@hourly" and "@every <duration>"; and an optional "TZ=<zone> " or "CRON_TZ=<zone> "
// prefix. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/timefmt/zone.hpp"

namespace qor::cron {

struct CronSchedule {
  uint64_t minutes = 0;  // bit n: minute n matches
  uint32_t hours = 0;
  uint32_t days_of_month = 0;  // bits 1-31
  uint16_t months = 0;         // bits 1-12
  uint8_t days_of_week = 0;    // bits 0-6, 0 = Sunday
  // A day field written as "*" or "?" (without a step above 1): the day then has to match
  // both day fields, otherwise either.
  bool any_day_of_month = false;
  bool any_day_of_week = false;
  // Above zero for "@every": a fixed interval of whole seconds, at least one.
  qor::Nanos every{0};
  // The prefix's zone, which replaces the schedule's own.
  std::optional<qor::timefmt::Zone> zone;
};

// A zone name a schedule may use: "Local" is refused (a schedule never follows the host's
// zone), "UTC" always resolves, anything else must name an IANA zone. Invalid argument
// otherwise. Blocks on a small file read.
qor::Result<qor::timefmt::Zone> ResolveScheduleZone(std::string_view name);

// Parses an expression (already trimmed by the caller). Invalid argument on any text outside
// the syntax: a wrong number of fields, values out of their bounds, a reversed range, a step
// of 0, more than one "-" or "/" in an item, unknown descriptors or names, a prefix without
// a following space or naming a zone that does not resolve.
qor::Result<CronSchedule> ParseCron(std::string_view expression);

// The first occurrence strictly after t, read on the wall clock of the schedule's zone (the
// prefix's, else `zone`), or none within the end of the fifth year after t's year there.
// "@every" gives t cut to whole seconds plus the interval.
//
// Wall-clock times a daylight-saving change skips fire at the first instant after the gap
// (a 02:30 that Europe/Berlin skips in spring fires at 03:00 CEST, together with anything else
// due in the gap); times it repeats fire once, at their first instance (02:30 CEST in
// autumn, not 02:30 CET).
std::optional<qor::Time> NextCronOccurrence(const CronSchedule& schedule,
                                            const qor::timefmt::Zone& zone, qor::Time t);

}  // namespace qor::cron
