#pragma once
// The agent runtime's account of where its sessions come from: each session's chain of parent
// sessions, nearest first and the root last, as the runtime answers POST
// /api/qor/session-ancestry. Pure; safe on any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"

namespace keelhouse::httpapi {

// The runtime's answer {"ancestries": {session id: [parent, ..., root]}} for the requested ids,
// decoded strictly (undeclared keys refused, nothing after the object). Valid when it has no
// more entries than distinct ids were requested, every key is a requested id of the agent id
// pattern, and every chain holds 1 to 16 ids of that pattern, none repeated and none the
// session it explains. A missing or null "ancestries", or a requested id left out, is no
// error. Errors (internal): "decode runtime session ancestry: <cause>", "decode runtime
// session ancestry: trailing data", "invalid runtime session ancestry".
qor::Result<std::map<std::string, std::vector<std::string>>> decodeRuntimeSessionAncestry(
    std::string_view body, const std::vector<std::string>& requested);

}  // namespace keelhouse::httpapi
