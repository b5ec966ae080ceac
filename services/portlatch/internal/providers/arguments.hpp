#pragma once
// Small readers of single argument values, shared by the provider checks (Gmail, Google
// Analytics, ClickUp, the mail adapter). Each takes the raw JSON text of one argument as the
// argument map holds it; an empty text means the argument is absent, while a JSON null is
// present with the text "null". All are pure and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"
#include "libs/json/decode.hpp"
#include "services/portlatch/internal/domain/errors.hpp"

namespace portlatch::providers {

// How strictJSON reads records: undeclared members refused at every depth, member names
// exact or else ignoring letter case, a repeated member refused, nothing after the value,
// and a top-level null read as the empty record.
qor::json::DecodeOptions strictJSONOptions();

// Decodes raw into a record type T (one with a DecodeJson overload); ErrInvalidArguments for
// an absent value or any decoding failure.
template <class T>
qor::Status strictJSON(std::string_view raw, T& destination) {
  if (raw.empty() || !qor::json::Decode(raw, destination, strictJSONOptions())) {
    return qor::Fail(domain::ErrInvalidArguments);
  }
  return qor::Ok();
}

// The decoded string when raw is a JSON string holding no code point below U+0020 and no
// U+007F; the empty text for everything else (absent, null, other kinds, invalid JSON).
std::string jsonString(std::string_view raw);

// The message, thread, attachment, label and draft identifier form of Gmail:
// "^[A-Za-z0-9_-]{1,256}$".
bool validOpaqueID(std::string_view text);
// Absent, or a string of the opaque identifier form (so null fails).
bool optionalOpaqueID(std::string_view raw);

using ItemCheck = bool (*)(std::string_view item);
// Absent; or an array of at most maximum strings, each passing check in order. null is the
// empty list; a null entry is checked as the empty text.
bool optionalStringList(std::string_view raw, std::size_t maximum, ItemCheck check);
// Absent; or an integer without fraction or exponent within [minimum, maximum] (signed 64
// bits). null counts as 0; a quoted number fails.
bool optionalInteger(std::string_view raw, std::int64_t minimum, std::int64_t maximum);
// Absent, true, false or null.
bool optionalBoolean(std::string_view raw);
// Absent, or a jsonString of 1 to maximum bytes.
bool optionalBoundedString(std::string_view raw, std::size_t maximum);
// One of "messageAdded", "messageDeleted", "labelAdded", "labelRemoved".
bool validHistoryType(std::string_view text);

// Whether raw is JSON without a null at any depth. Walked with an explicit stack, so the
// deepest value the decoder admits costs heap rather than thread stack; deeper text fails.
bool analyticsNonNullJSON(std::string_view raw);

}  // namespace portlatch::providers
