#pragma once
// Values parsed with RepeatedMembers::kLastWins keep every repeated member; this reduces
// them to what a last-one-wins reader sees.

#include "libs/json/value.hpp"

namespace qor::json {

// v with only the last of each repeated member name, at every depth; members in ascending
// byte order of their names.
Value LastOfRepeated(const Value& v);

}  // namespace qor::json
