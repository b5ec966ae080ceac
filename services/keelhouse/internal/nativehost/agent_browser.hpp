#pragma once
// The browser shipped in the runtime bundle, whose path the local agent runtimes hand to
// each runtime.

#include <string>

#include "libs/base/result.hpp"

namespace keelhouse::nativehost {

// The first present of browser/runtime/chrome-headless-shell, browser/runtime/chrome and
// browser/chromium under the bundle, with links resolved. Errors: the platform's when the
// path cannot be resolved (none present included); "browser executable must belong to the
// native bundle" when it resolves outside the bundle (compared exactly: letter case counts
// here); "bundled browser executable unavailable" unless it is a regular file.
qor::Result<std::string> bundleBrowser(const std::string& bundle);

}  // namespace keelhouse::nativehost
