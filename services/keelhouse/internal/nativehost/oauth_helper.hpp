#pragma once
// The OAuth helper page the front listener serves: four files compiled into the program.

#include <optional>
#include <string_view>

#include "libs/net/http.hpp"

namespace keelhouse::nativehost {

// Answers the four helper routes ("/connect/oauth", "/connect/oauth.js", "/connect/oauth.css",
// "/connect/oauth-mark.png") and returns true; false for every other path, which the
// caller then routes itself. GET and HEAD only (405 with Allow "GET, HEAD" otherwise).
bool serveOAuthHelper(qor::net::Response& reply, const qor::net::Request& request);

namespace internal {
// An embedded file by its name ("oauth-helper/page.js"), or nullopt. Defined by the source
// generated from the oauth_helper directory.
std::optional<std::string_view> HelperFile(std::string_view name);
}  // namespace internal

}  // namespace keelhouse::nativehost
