#pragma once
// The pure parts of the connector OAuth callback route: reading the callback's query and
// building the return address the browser is sent to. Thread-safe.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"

namespace keelhouse::httpapi {

using qor::Result;

struct PublicOAuthCallbackQuery {
  std::string state;
  std::string code;   // empty with an error
  std::string error;  // empty with a code
};

// Exactly one value, non-blank, at most bound bytes, no line break; returned untrimmed.
// Errors: "OAuth query parameter has invalid cardinality", "OAuth query parameter is invalid".
Result<std::string> exactOAuthQueryValue(const std::map<std::string, std::vector<std::string>>& values,
                                         std::string_view key, std::size_t bound);
// "state" once and exactly one of "code" and "error"; the error texts are the answer's
// detail.
Result<PublicOAuthCallbackQuery> parsePublicOAuthCallback(
    const std::map<std::string, std::vector<std::string>>& values);
// The URL with every value of key replaced by the one value and its query re-encoded with
// sorted keys. Error: "OAuth return URL is invalid".
Result<std::string> oauthReturnWithStatus(std::string_view return_url, std::string_view key,
                                          std::string_view value);
// "connected" set to the provider key, then "connection_id" to the connection's handle.
// Error: "OAuth success identity is invalid", or the one above.
Result<std::string> oauthSuccessReturn(std::string_view return_url, std::string_view provider_key,
                                       std::string_view connection_id);

}  // namespace keelhouse::httpapi
