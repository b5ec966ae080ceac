// Cron expressions of schedules. Properties: the next occurrence after a time lies after it,
// and the one after that lies later still.

#include <chrono>

#include "fuzz/check.hpp"
#include "libs/cron/cron.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qor::timefmt::Zone utc = *qor::cron::ResolveScheduleZone("UTC");
  // 2026-03-29T00:30:00Z, shortly before Europe's spring change.
  const qor::Time start = qor::Time{} + std::chrono::seconds(1774744200);
  auto schedule = qor::cron::ParseCron(qor::fuzz::Bytes(data, size));
  if (!schedule) return 0;
  auto next = qor::cron::NextCronOccurrence(*schedule, utc, start);
  if (!next) return 0;
  QOR_FUZZ_CHECK(*next > start);
  auto after = qor::cron::NextCronOccurrence(*schedule, utc, *next);
  if (after) QOR_FUZZ_CHECK(*after > *next);
  return 0;
}
