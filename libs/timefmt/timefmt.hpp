#pragma once
// Time and duration text: RFC 3339 with nanoseconds, and the duration syntax of
// "90s", "1h30m", "1.5s", "500ms", "1µs", "-2s", "0".

#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"

namespace qor::timefmt {

// "2024-05-01T10:00:00.5Z": UTC, up to nine fraction digits, trailing zeros dropped, no
// fraction when it is zero.
std::string FormatRFC3339Nano(Time t);
// As FormatRFC3339Nano, appending to out.
void AppendRFC3339Nano(std::string& out, Time t);
// "2024-05-01T10:00:00Z": whole seconds (any fraction truncated).
std::string FormatRFC3339(Time t);

// Parses RFC 3339 with an optional fraction of up to nine digits and "Z" or a numeric
// offset; the result is UTC. Invalid argument on any other text.
Result<Time> ParseRFC3339(std::string_view text);

// Parses a signed sequence of decimal numbers with units ns, us, µs (U+00B5 or U+03BC),
// ms, s, m, h; "0" alone is zero. Invalid argument otherwise, or on overflow.
Result<Nanos> ParseDuration(std::string_view text);
// "1h0m0s", "1.234s", "250ms", "1µs", "0s".
std::string FormatDuration(Nanos d);

}  // namespace qor::timefmt
