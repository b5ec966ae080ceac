/*
 * Finds the browser executable inside a native bundle. It picks a candidate path with lstat,
 * resolves links with realpath, and accepts the result only when it lies under the resolved bundle
 * root and is a regular file.
 */
#include "services/keelhouse/internal/nativehost/agent_browser.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "libs/base/strcat.hpp"
#include "libs/proc/proc.hpp"
#include "services/keelhouse/internal/nativehost/sandbox.hpp"

namespace keelhouse::nativehost {
namespace {

qor::Result<std::string> Resolve(const std::string& path) {
  // realpath with a null buffer allocates the result, which is why it is freed after copying. A
  // missing target at any step of a link chain fails here with the errno text.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return qor::Fail(qor::ErrorKind::kUnavailable,
                     qor::StrCat("realpath ", path, ": ", qor::proc::ErrnoText(errno)));
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

qor::Result<std::string> bundleBrowser(const std::string& bundle) {
  const std::string candidates[] = {
      bundle + "/browser/runtime/chrome-headless-shell",
      bundle + "/browser/runtime/chrome",
      bundle + "/browser/chromium",
  };
  // The last candidate is the fallback and is never probed, so when neither earlier path exists,
  // its absence shows up as realpath's error.
  std::string candidate = candidates[2];
  for (const std::string& c : {candidates[0], candidates[1]}) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as present and is chosen. Any error
    // other than ENOENT also chooses the path, leaving realpath or stat to report it.
    if (::lstat(c.c_str(), &st) == 0 || errno != ENOENT) {
      candidate = c;
      break;
    }
  }
  auto resolved = Resolve(candidate);
  if (!resolved) return resolved;
  // The bundle root is resolved too, so both arguments of pathWithin are free of links.
  auto root = Resolve(bundle);
  if (!root) return root;
  if (!pathWithin(*resolved, *root)) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "browser executable must belong to the native bundle");
  }
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return qor::Fail(qor::ErrorKind::kUnavailable, "bundled browser executable unavailable");
  }
  return resolved;
}

}  // namespace keelhouse::nativehost
