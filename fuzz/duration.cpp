// Durations. Property: an accepted duration formats to text that parses to the same length.

#include "fuzz/check.hpp"
#include "libs/timefmt/timefmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = qor::timefmt::ParseDuration(qor::fuzz::Bytes(data, size));
  if (!d) return 0;
  const std::string text = qor::timefmt::FormatDuration(*d);
  auto again = qor::timefmt::ParseDuration(text);
  QOR_FUZZ_CHECK(again.has_value());
  QOR_FUZZ_CHECK(*again == *d);
  return 0;
}
