// The admin workspace page cursor. The first byte chooses: odd bytes base64url the rest, so
// the JSON inside is reached; even bytes give the rest as the cursor text itself. Properties:
// an accepted cursor re-encodes to a cursor that decodes to the same position, and that
// encoding is the one spelling of it.

#include <string>

#include "fuzz/check.hpp"
#include "libs/crypto/base64.hpp"
#include "services/keelhouse/internal/admin/service.hpp"

namespace admin = keelhouse::admin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = qor::fuzz::Bytes(data + 1, size - 1);
  const std::string text = (data[0] & 1)
                               ? qor::crypto::Base64Encode(rest, qor::crypto::Base64Form::kRawUrl)
                               : std::string(rest);
  auto cursor = admin::DecodeWorkspaceCursor(text);
  if (!cursor) return 0;
  QOR_FUZZ_CHECK(text.size() <= admin::kMaxWorkspaceCursorLength);
  const std::string encoded = admin::EncodeWorkspaceCursor(*cursor);
  auto again = admin::DecodeWorkspaceCursor(encoded);
  QOR_FUZZ_CHECK(again.has_value());
  QOR_FUZZ_CHECK(again->created_at == cursor->created_at && again->id == cursor->id);
  QOR_FUZZ_CHECK(admin::EncodeWorkspaceCursor(*again) == encoded);
  return 0;
}
