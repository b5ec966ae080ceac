#pragma once
// Media types with parameters (RFC 2045, RFC 2231) as multipart headers use them.

#include <map>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"

namespace portlatch::providers {

struct MediaType {
  std::string Type;  // lower case, without surrounding blanks: "text/plain" or "form-data"
  std::map<std::string, std::string> Params;  // lower-case names, decoded values
};

// Parses "type/subtype; name=value; ..." with token or quoted values and RFC 2231 extended
// and continued values (utf-8 and us-ascii). Invalid argument on a malformed type, a
// malformed or repeated parameter.
qor::Result<MediaType> ParseMediaType(std::string_view value);

// "type; name=value; ..." with the names in ascending order: a value that is a token is
// written plain, one with bytes outside printable ASCII in the RFC 2231 UTF-8 form, any other
// quoted. Empty when the type or a name is not a token.
std::string FormatMediaType(std::string_view type,
                            const std::map<std::string, std::string>& params);

}  // namespace portlatch::providers
