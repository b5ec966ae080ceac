#pragma once
// Options of decoding and encoding, chosen per call site. The decoding defaults are the
// strict reading: undeclared members, repeated members, letter-case variants of a name, a
// second value and a top-level null are all refused.

#include <cstddef>
#include <cstdint>

#include "libs/base/error.hpp"

namespace qor::json {

// A member that the record does not declare.
enum class UnknownMembers : std::uint8_t { kRefuse, kIgnore };
// How a member name finds its declared field. kIgnoreCaseExactPreferred also matches names
// that differ only in letter case, folded as Unicode simple folding does for the letters of
// ASCII names (so U+212A KELVIN SIGN matches k and U+017F LONG S matches s; other non-ASCII
// letters match only themselves). The declared names of one record must not differ from each
// other only in case, so an exact name never competes with a folded one.
enum class MemberNames : std::uint8_t { kExact, kIgnoreCaseExactPreferred };
// The same member twice in one object (compared exactly), or, when names ignore case, two
// members that select the same field. kLastWins applies them in order, so the last one holds.
enum class RepeatedMembers : std::uint8_t { kRefuse, kLastWins };
// Anything but white space after the first value.
enum class TrailingData : std::uint8_t { kRefuse, kLeaveUnread };
// The literal null where a record is expected at the top level.
enum class TopLevelNull : std::uint8_t { kRefuse, kEmptyRecord };

// Encoding: whether < > & (and, inside raw text, U+2028/U+2029) are written as \u escapes.
enum class HtmlEscaping : std::uint8_t { kEscape, kKeep };

inline constexpr std::size_t kDefaultMaxDepth = 10000;

struct DecodeOptions {
  UnknownMembers unknown_members = UnknownMembers::kRefuse;
  MemberNames member_names = MemberNames::kExact;
  RepeatedMembers repeated_members = RepeatedMembers::kRefuse;
  TrailingData trailing_data = TrailingData::kRefuse;
  TopLevelNull top_level_null = TopLevelNull::kRefuse;
  // Arrays and objects nested deeper than this are refused.
  std::size_t max_depth = kDefaultMaxDepth;
};

// Reported (kind invalid argument) when something other than white space follows the first
// value and TrailingData::kRefuse is in force; callers that answer "one value only" test it.
inline constexpr Sentinel ErrTrailingData{ErrorKind::kInvalidArgument,
                                          "json: data after top-level value"};

}  // namespace qor::json
