#pragma once
// The AppArmor profile that lets exactly this executable create user namespaces.

#include <string>

#include "libs/base/result.hpp"

namespace keelhouse::nativehost {

// Three lines: "profile qor-keelhouse-<20 hex digits of SHA-256 of the resolved path>
// "<path>" flags=(unconfined) {", "  userns,", "}". The path is made absolute and resolved
// through every link (that step's error is returned unchanged); one holding a character an
// AppArmor pattern would read fails with "relocate QOR Server to a path without AppArmor
// pattern characters".
qor::Result<std::string> AppArmorProfile(const std::string& executable);

}  // namespace keelhouse::nativehost
