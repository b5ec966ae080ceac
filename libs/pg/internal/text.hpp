#pragma once
// The server's text formats (ISO timestamps in UTC, array literals, hex bytea), parsed and
// produced exactly. Pure functions, unit-tested without a server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"

namespace qor::pg::internal {

// "2024-05-01 10:00:00.123456+00", with a 'T' instead of the blank, "Z", offsets
// "+05", "+05:30", "-03:30:15", no offset (taken as UTC), or a bare date. Invalid
// argument otherwise, for "infinity", for BC dates and outside the range of Time.
Result<Time> ParseTimestamp(std::string_view text);
// "2024-05-01 10:00:00.123456789+00" (fraction only when non-zero, trailing zeros kept
// off); the server rounds to microseconds.
std::string FormatTimestamp(Time t);

// A one-dimensional array literal: {a,"b c",NULL,"x\"y"}; NULL elements are nullopt.
// Invalid argument on nested arrays, bounds decorations or malformed text.
Result<std::vector<std::optional<std::string>>> ParseArray(std::string_view text);
// Every element quoted: {"a","b \"c\""}.
std::string FormatArray(const std::vector<std::string>& elems);

// Hex bytea output "\x0a1b" to bytes.
Result<std::vector<uint8_t>> ParseByteaHex(std::string_view text);
std::string FormatByteaHex(std::string_view bytes);

Result<int64_t> ParseInt(std::string_view text);
Result<double> ParseDouble(std::string_view text);
std::string FormatDouble(double v);

// The trailing decimal number of a command tag ("UPDATE 3" -> 3, "CREATE TABLE" -> 0).
int64_t TagRows(std::string_view tag);

}  // namespace qor::pg::internal
