#pragma once
// Request bodies of typed operations, built from a call's arguments by the operation's body
// mode. Pure functions: the argument map and the consumed set are only read. Every refusal
// is ErrInvalidArguments, unwrapped.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/result.hpp"
#include "libs/json/options.hpp"
#include "services/portlatch/internal/providers/manifest.hpp"

namespace portlatch::providers {

// One argument's value as compact JSON text. Usually owned; a plain string decoded from a
// call's argument text is a view into that text, so that a content argument of many
// megabytes is not copied. A view must not outlive the text it was decoded from.
class ArgumentText : public std::string_view {
 public:
  ArgumentText() { Point(); }
  ArgumentText(std::string text) : owned_(std::move(text)) { Point(); }  // NOLINT: implicit
  ArgumentText(const char* text) : ArgumentText(std::string(text)) {}    // NOLINT: implicit
  static ArgumentText View(std::string_view text) {
    ArgumentText t;
    t.std::string_view::operator=(text);
    t.view_ = true;
    return t;
  }
  ArgumentText(const ArgumentText& other)
      : std::string_view(other), owned_(other.owned_), view_(other.view_) {
    if (!view_) Point();
  }
  ArgumentText(ArgumentText&& other) noexcept
      : std::string_view(other), owned_(std::move(other.owned_)), view_(other.view_) {
    if (!view_) Point();
  }
  ArgumentText& operator=(ArgumentText other) noexcept {
    std::string_view::operator=(other);
    owned_ = std::move(other.owned_);
    view_ = other.view_;
    if (!view_) Point();
    return *this;
  }
  ~ArgumentText() = default;

 private:
  void Point() { std::string_view::operator=(owned_); }
  std::string owned_;
  bool view_ = false;
};

// Argument name -> the raw JSON text of its value.
using ArgumentMap = std::map<std::string, ArgumentText, std::less<>>;
// Argument names a plan has already used (identity, path and query arguments).
using ConsumedSet = std::set<std::string, std::less<>>;

struct TypedBody {
  std::string Body;         // empty: no body
  std::string ContentType;  // empty: no content type
};

// Provider-facing JSON is read as peers read it: a repeated member name keeps its last value.
qor::json::DecodeOptions lastWinsDecoding();
// The raw value of an argument, or null when absent.
const ArgumentText* findArgument(const ArgumentMap& arguments, std::string_view name);

// The body and content type of a typed operation whose mode is not "drive_upload".
qor::Result<TypedBody> buildTypedBody(const OperationManifest& operation,
                                      const ArgumentMap& arguments, const ConsumedSet& consumed,
                                      std::string_view invocationID,
                                      std::string_view idempotencyKey, std::int64_t maximum);

// The "body" argument compacted, else the payload map as an object, else empty.
qor::Result<std::string> payloadJSON(const ArgumentMap& arguments, const ConsumedSet& consumed);
// The arguments neither consumed nor among "body", "variables", "content_base64",
// "mime_type", "file_name"; each name 1 to 64 ASCII letters, digits or "_", not starting
// with a digit.
qor::Result<ArgumentMap> payloadMap(const ArgumentMap& arguments, const ConsumedSet& consumed);
// Applies the operation's GraphQL ID search filter to the variables object; variables pass
// unchanged for an operation without one.
qor::Result<std::string> normalizeGraphQLVariables(const OperationManifest& operation,
                                                   std::string_view variables);
// 1 to 255 bytes without "/", "\" or control characters.
bool safeMultipartFileName(std::string_view value);

// raw without insignificant white space (string contents unchanged); ErrInvalidArguments
// for invalid JSON.
qor::Result<std::string> compactJSON(std::string_view raw);
// Whether raw, trimmed, is a valid JSON object.
bool isJSONObject(std::string_view raw);
// An object with the map's members in ascending byte order, values compacted.
std::string encodeRawObject(const ArgumentMap& members);

}  // namespace portlatch::providers
