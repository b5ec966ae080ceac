// RFC 3339 times. Property: an accepted time formats to text that parses to the same instant,
// and that text formats the same again.

#include "fuzz/check.hpp"
#include "libs/timefmt/timefmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = qor::timefmt::ParseRFC3339(qor::fuzz::Bytes(data, size));
  if (!t) return 0;
  const std::string text = qor::timefmt::FormatRFC3339Nano(*t);
  auto again = qor::timefmt::ParseRFC3339(text);
  QOR_FUZZ_CHECK(again.has_value());
  QOR_FUZZ_CHECK(*again == *t);
  QOR_FUZZ_CHECK(qor::timefmt::FormatRFC3339Nano(*again) == text);
  return 0;
}
