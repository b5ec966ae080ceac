/*
 * Builds and parses opaque message-page cursors. Decoding accepts text only when re-encoding the
 * parsed time and id reproduces it exactly, so every position has one spelling. Encode and decode
 * share the id rule in ValidCursorID, and every refusal is the same invalid-argument error.
 */
#include "services/keelhouse/internal/collaboration/message_cursor.hpp"

#include <string>

#include "libs/crypto/base64.hpp"
#include "libs/text/text.hpp"
#include "libs/timefmt/timefmt.hpp"

namespace keelhouse::collaboration {

namespace {

// Leaves room for the longest valid cursor: a 30-character nanosecond time, a newline and a
// 128-character id make 159 bytes, about 212 base64 characters.
constexpr size_t kMaxCursorLength = 512;
constexpr size_t kMaxCursorIDLength = 128;

// Compares bytes directly, so no byte of a non-ASCII character can pass.
bool AsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every refusal carries the same kind and text, so a caller cannot tell which check failed.
qor::Error MessageCursorInvalid() {
  return qor::Error(qor::ErrorKind::kInvalidArgument, std::string(kInvalidMessageCursor));
}

}  // namespace

bool ValidCursorID(std::string_view id) {
  // The first character is checked separately, so "_" and "-" are allowed only after it.
  if (id.empty() || id.size() > kMaxCursorIDLength || !AsciiAlnum(id.front())) return false;
  for (char c : id.substr(1)) {
    if (!AsciiAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

qor::Result<std::string> EncodeMessageCursor(qor::Time created_at, std::string_view id) {
  // A zero time is refused because decoding maps the empty cursor to the zero time.
  if (created_at == qor::Time{} || !ValidCursorID(id)) return qor::Fail(MessageCursorInvalid());
  std::string plain = qor::timefmt::FormatRFC3339Nano(created_at);
  plain += '\n';
  plain += id;
  return qor::crypto::Base64Encode(plain, qor::crypto::Base64Form::kRawUrl);
}

qor::Result<MessageCursor> DecodeMessageCursor(std::string_view cursor) {
  if (cursor.empty()) return MessageCursor{};
  // A trimmed length that differs from the input length means there is leading or trailing white
  // space.
  if (cursor.size() > kMaxCursorLength || qor::text::TrimSpace(cursor).size() != cursor.size()) {
    return qor::Fail(MessageCursorInvalid());
  }
  auto plain = qor::crypto::Base64Decode(cursor, qor::crypto::Base64Form::kRawUrl);
  if (!plain) return qor::Fail(MessageCursorInvalid());
  const size_t nl = plain->find('\n');
  // Exactly one newline, splitting the text into a time and an id.
  if (nl == std::string::npos || plain->find('\n', nl + 1) != std::string::npos) {
    return qor::Fail(MessageCursorInvalid());
  }
  const std::string_view time_text = std::string_view(*plain).substr(0, nl);
  const std::string_view id = std::string_view(*plain).substr(nl + 1);
  if (!ValidCursorID(id)) return qor::Fail(MessageCursorInvalid());
  auto created_at = qor::timefmt::ParseRFC3339(time_text);
  // Formatting the parsed time again must reproduce the text, which refuses numeric zones and
  // trailing zeros in the fraction.
  if (!created_at || qor::timefmt::FormatRFC3339Nano(*created_at) != time_text) {
    return qor::Fail(MessageCursorInvalid());
  }
  // The last check compares whole cursors, catching any base64 spelling that decodes to the same
  // bytes but is not the canonical one.
  auto again = EncodeMessageCursor(*created_at, id);
  if (!again || *again != cursor) return qor::Fail(MessageCursorInvalid());
  return MessageCursor{*created_at, std::string(id)};
}

}  // namespace keelhouse::collaboration
