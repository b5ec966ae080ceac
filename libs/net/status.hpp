#pragma once
#include <string_view>

namespace qor::net {

// The standard reason phrase of an HTTP status ("Not Found", "Request Entity Too Large"),
// or an empty text for a status without one.
std::string_view StatusText(int status);

}  // namespace qor::net
