#pragma once
// The members of one JSON object as views into its text, for callers that pass most values
// on unread: a large value is found, not copied.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/json/options.hpp"

namespace qor::json {

struct MemberSpan {
  std::string name;        // decoded
  std::string_view value;  // the value's source text, white space inside it kept
};

// The members of the object that `text` holds, in text order (a repeated name appears each
// time it occurs, as options allow). Views refer into text. Errors are Parse's; a text that
// is no object is invalid argument.
Result<std::vector<MemberSpan>> ObjectMembers(std::string_view text,
                                              const DecodeOptions& options = {});

}  // namespace qor::json
