#pragma once
// How tidewire reads JSON that is not a request body (token claims, bus messages, stored
// events, event payloads): members it does not declare are ignored, names match ignoring
// letter case with an exact match preferred, a repeated member's last value holds, and a
// top-level null reads as an empty record. Data after the value is still refused.

#include "libs/json/options.hpp"

namespace tidewire {

inline constexpr qor::json::DecodeOptions kLenientDecode{
    qor::json::UnknownMembers::kIgnore,
    qor::json::MemberNames::kIgnoreCaseExactPreferred,
    qor::json::RepeatedMembers::kLastWins,
    qor::json::TrailingData::kRefuse,
    qor::json::TopLevelNull::kEmptyRecord,
};

}  // namespace tidewire
