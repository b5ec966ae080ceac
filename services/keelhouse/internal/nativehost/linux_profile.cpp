/*
 * Produces the text of an AppArmor profile for one executable. The path is made absolute and
 * resolved through every link, then refused if it holds a character the profile language would
 * read as pattern syntax. The profile is named after a hash of that resolved path, so the same
 * file always gives the same name.
 */
#include "services/keelhouse/internal/nativehost/linux_profile.hpp"

#include <filesystem>
#include <system_error>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/proc/proc.hpp"
#include "libs/text/text.hpp"

namespace keelhouse::nativehost {

qor::Result<std::string> AppArmorProfile(const std::string& executable) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(executable, ec);
  if (ec)
    return qor::Fail(qor::ErrorKind::kUnavailable,
                     qor::StrCat(executable, ": ", qor::proc::ErrnoText(ec.value())));
  // canonical requires the file to exist, so a missing executable fails here with the system's
  // error text.
  auto resolved = std::filesystem::canonical(absolute, ec);
  if (ec) {
    return qor::Fail(qor::ErrorKind::kUnavailable, qor::StrCat("lstat ", absolute.string(), ": ",
                                                               qor::proc::ErrnoText(ec.value())));
  }
  const std::string path = resolved.string();
  // Backslash, quote and line breaks could break the quoted path, while the rest are AppArmor glob
  // characters.
  if (path.find_first_of(std::string_view("\\\"\n\r*?[]{}^")) != std::string::npos) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "relocate QOR Server to a path without AppArmor pattern characters");
  }
  // The first 10 digest bytes become 20 hex digits in the profile name.
  const std::string digest = qor::crypto::Sha256(path).substr(0, 10);
  return qor::StrCat("profile qor-keelhouse-", qor::crypto::HexEncode(digest), " ",
                     qor::text::Quote(path), " flags=(unconfined) {\n  userns,\n}\n");
}

}  // namespace keelhouse::nativehost
