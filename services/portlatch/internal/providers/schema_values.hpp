#pragma once
// Pieces of the JSON Schema documents that provider operations advertise (package-private).

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/json/value.hpp"

namespace portlatch::providers::schema {

using qor::json::Value;

inline Value Str(std::string_view s) { return Value::String(std::string(s)); }

inline Value Obj(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value out = Value::Object();
  for (const auto& [name, value] : members) out.Add(std::string(name), value);
  return out;
}

inline Value Strings(std::initializer_list<std::string_view> items) {
  Value out = Value::Array();
  for (std::string_view s : items) out.Push(Str(s));
  return out;
}

inline Value PatternString(std::string_view pattern) {
  return Obj({{"pattern", Str(pattern)}, {"type", Str("string")}});
}

// An object with only these properties, the required ones listed.
inline Value Closed(Value properties, std::initializer_list<std::string_view> required) {
  return Obj({{"additionalProperties", Value::Bool(false)},
              {"properties", std::move(properties)},
              {"required", Strings(required)},
              {"type", Str("object")}});
}

// The input schema of one typed operation: the properties plus connection_id (a string of at
// most 128 characters) and provider (the provider's key as a constant), nothing else allowed,
// "required" only when names are given. Keys in ascending byte order at every level.
inline std::string Operation(std::string_view provider, Value properties,
                             const std::vector<std::string>& required) {
  properties.Add("connection_id", Obj({{"maxLength", Value::Int(128)}, {"type", Str("string")}}));
  properties.Add("provider", Obj({{"const", Str(provider)}, {"type", Str("string")}}));
  Value out = Obj({{"additionalProperties", Value::Bool(false)},
                   {"properties", std::move(properties)},
                   {"type", Str("object")}});
  if (!required.empty()) {
    Value names = Value::Array();
    for (const std::string& name : required) names.Push(Str(name));
    out.Add("required", std::move(names));
  }
  return qor::json::Encode(out, {.member_order = qor::json::MemberOrder::kSorted});
}

}  // namespace portlatch::providers::schema
