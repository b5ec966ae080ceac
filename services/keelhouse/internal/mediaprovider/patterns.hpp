#pragma once
// The validation pattern of media-provider resources, compiled once when the process
// starts. The match is of the whole text (a trailing line feed does not match). Thread-safe.

#include <string_view>

#include "libs/base/result.hpp"

namespace keelhouse::mediaprovider {

// Compiles the pattern; the error names it when it does not compile. Start-up calls this
// before anything else so that a bad pattern stops the process. Later calls return the
// same outcome.
qor::Status CompilePatterns();

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$: a provider resource id (model, job, asset).
bool MatchResourceID(std::string_view s);

}  // namespace keelhouse::mediaprovider
