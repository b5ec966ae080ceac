#pragma once
// IANA time zones from the system's compiled tzdata (/usr/share/zoneinfo), and conversion
// between instants and wall-clock fields. Each file's POSIX TZ rule extends its listed
// transitions, so daylight-saving changes stay right past 2037.
//
// A Zone is immutable and cheap to copy (shared data); any thread may use it.

#include <memory>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"

namespace qor::timefmt {

// Wall-clock fields. FromLocal accepts values out of their ranges and carries them over
// (month 13 is January of the next year, day 0 the last day of the previous month, minute
// 60 the next hour), so callers can step fields freely.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// An instant as seen in a zone.
struct ZonedTime {
  CivilTime civil;
  int weekday = 0;         // 0 = Sunday ... 6 = Saturday
  int yearday = 1;         // 1-366
  int offset_seconds = 0;  // east of UTC
  std::string abbreviation;
  bool dst = false;
};

class Zone {
 public:
  // UTC.
  Zone();

  // "UTC", "Local", or the IANA name it was loaded by.
  const std::string& Name() const;
  bool IsUtc() const { return data_ == nullptr; }

  ZonedTime ToLocal(Time t) const;
  int OffsetAt(Time t) const;

  // The instant with these wall-clock fields in this zone (out-of-range fields carried
  // over, see CivilTime). A time that a change skips (spring forward) or repeats (fall back)
  // takes the offset of the zone period found by first reading the fields as UTC: a skipped
  // 02:30 in Europe/Berlin becomes 03:30 CEST, a repeated one 02:30 CET. Invalid argument when
  // the result is outside the range of Time (years 1678 to 2261).
  Result<Time> FromLocal(const CivilTime& civil) const;

  struct Data;

 private:
  explicit Zone(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  friend Result<Zone> ZoneFromTzif(std::string_view name, std::string_view tzif);
  friend Zone LocalZone();

  std::shared_ptr<const Data> data_;  // null for UTC
};

// Loads a zone by IANA name ("Europe/Berlin"). "" and "UTC" give UTC; "Local" gives
// LocalZone(). Invalid argument for a name with "..", a leading "/" or "\", a name not in the
// database ("unknown time zone X") or a damaged file. Blocks on a small file read.
Result<Zone> LoadZone(std::string_view name);

// The process's zone: $TZ when set ("" or "UTC" mean UTC, a leading ":" is ignored, an
// absolute path names a file), otherwise /etc/localtime; UTC when that fails. Named "Local".
// Reads the environment and the file on each call.
Zone LocalZone();

// A zone from the bytes of a compiled TZif file (versions 1 to 4). Invalid argument when the
// data is malformed.
Result<Zone> ZoneFromTzif(std::string_view name, std::string_view tzif);

// RFC 3339 with nanoseconds in the zone's offset: "2024-05-01T12:00:00.5+02:00"; an offset
// of zero is written "Z".
std::string FormatRFC3339NanoIn(Time t, const Zone& zone);

}  // namespace qor::timefmt
