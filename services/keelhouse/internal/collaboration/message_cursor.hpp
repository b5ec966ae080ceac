#pragma once
// The opaque position of a message page: the creation time and id of the last message a
// client saw, as unpadded base64url of "<RFC 3339 UTC time>\n<id>". Each position has exactly
// one spelling, so a cursor a client edited is refused instead of being reinterpreted.
// Pure functions; thread-safe.

#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"

namespace keelhouse::collaboration {

// The zero cursor (zero time) means the start of the conversation or thread; its id is
// then ignored.
struct MessageCursor {
  qor::Time created_at{};
  std::string id;
  bool Zero() const { return created_at == qor::Time{}; }
};

// The text every refusal carries (an invalid argument error).
inline constexpr std::string_view kInvalidMessageCursor = "invalid_message_cursor";

// True for 1 to 128 characters, the first an ASCII letter or digit, the rest ASCII letters,
// digits, "_" or "-".
bool ValidCursorID(std::string_view id);

// The cursor of (created_at, id). Refuses a zero time and an id that breaks ValidCursorID.
qor::Result<std::string> EncodeMessageCursor(qor::Time created_at, std::string_view id);

// Empty text is the zero cursor. Refuses text over 512 characters, surrounding white
// space, anything that is not unpadded base64url of exactly two lines, a bad id, and a time
// that is not written in the canonical UTC form (so re-encoding gives the input back).
qor::Result<MessageCursor> DecodeMessageCursor(std::string_view cursor);

}  // namespace keelhouse::collaboration
