#pragma once
// The two answer writers every handler of the tool service uses.

#include <string_view>

#include "libs/net/http.hpp"

namespace portlatch::gateway {

// The base of problem "type" URIs; the code is appended.
inline constexpr std::string_view kProblemTypeBase = "https://qor.app/problems/";

// status with json (one JSON value, or empty for null) written again compactly with <, >
// and & escaped, then a newline; Content-Type "application/json", Cache-Control "no-store".
qor::net::Response jsonResponse(int status, std::string_view json);

// A problem body {"code","detail","status","title","type"} and a newline; Content-Type
// "application/problem+json", Cache-Control "no-store".
qor::net::Response problem(int status, std::string_view code, std::string_view detail);

}  // namespace portlatch::gateway
