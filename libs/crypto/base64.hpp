#pragma once
// Base64 (RFC 4648) in its four forms, with strict decoding: no white space or line breaks,
// no character outside the alphabet, padding exactly as the form demands, and zero bits in
// the unused low bits of the last character (so every text has one decoding and one input).

#include <string>
#include <string_view>

#include "libs/base/result.hpp"

namespace qor::crypto {

enum class Base64Form {
  kStd,     // "+/" with "=" padding
  kRawStd,  // "+/" without padding
  kUrl,     // "-_" with "=" padding
  kRawUrl,  // "-_" without padding
};

std::string Base64Encode(std::string_view data, Base64Form form);

// Invalid argument ("illegal base64 data at input byte N") when the text breaks the form.
Result<std::string> Base64Decode(std::string_view text, Base64Form form);

// Shorthands for the forms tokens and challenges use.
inline std::string Base64UrlRaw(std::string_view data) {
  return Base64Encode(data, Base64Form::kRawUrl);
}
inline std::string Base64Std(std::string_view data) { return Base64Encode(data, Base64Form::kStd); }

}  // namespace qor::crypto
