// Message page cursors. Property: an accepted cursor is the one spelling of its position,
// so encoding what it decodes to gives the input back.

#include "fuzz/check.hpp"
#include "services/keelhouse/internal/collaboration/message_cursor.hpp"

namespace collaboration = keelhouse::collaboration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qor::fuzz::Bytes(data, size);
  auto cursor = collaboration::DecodeMessageCursor(text);
  if (!cursor || cursor->Zero()) return 0;
  auto again = collaboration::EncodeMessageCursor(cursor->created_at, cursor->id);
  QOR_FUZZ_CHECK(again.has_value());
  QOR_FUZZ_CHECK(*again == text);
  return 0;
}
