// portlatch's MIME readers: media types with parameters (provider answers' Content-Type,
// multipart headers of uploads), and the header block of a raw message an agent sends through
// Gmail. The first byte chooses: 0 a media type; 1 a message, which the target encodes in
// base64url; 2 the raw text as the agent gives it. Properties: an accepted media type written
// again reads to the same type and parameters, and that text is stable; a message passes only
// with a To, Cc or Bcc field in its header block.

#include <string>

#include "fuzz/check.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/providers/gmail.hpp"
#include "services/portlatch/internal/providers/mime.hpp"

namespace providers = portlatch::providers;

namespace {

void MediaType(std::string_view text) {
  auto parsed = providers::ParseMediaType(text);
  if (!parsed) return;
  const std::string written = providers::FormatMediaType(parsed->Type, parsed->Params);
  // Nothing to write back when a parameter's name is empty ("*0=x" names none).
  if (written.empty()) {
    QOR_FUZZ_CHECK(parsed->Params.contains(""));
    return;
  }
  auto again = providers::ParseMediaType(written);
  QOR_FUZZ_CHECK(again.has_value());
  QOR_FUZZ_CHECK(again->Type == parsed->Type && again->Params == parsed->Params);
  QOR_FUZZ_CHECK(providers::FormatMediaType(again->Type, again->Params) == written);
}

// Whether the header block (up to the first empty line) has a line naming a recipient field.
bool NamesRecipient(std::string_view message) {
  while (!message.empty()) {
    const auto lf = message.find('\n');
    std::string_view line = message.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return false;
    const std::string lower = qor::text::ToLowerAscii(line.substr(0, 4));
    if (lower.starts_with("to:") || lower.starts_with("cc:") || lower == "bcc:") return true;
    if (lf == std::string_view::npos) return false;
    message.remove_prefix(lf + 1);
  }
  return false;
}

void Message(std::string_view raw, std::string_view message) {
  providers::gmailMessageBody body;
  body.Raw = std::string(raw);
  if (!body.valid()) return;
  auto decoded = providers::decodeGmailRaw(raw);
  QOR_FUZZ_CHECK(decoded.has_value());
  if (!message.empty()) QOR_FUZZ_CHECK(*decoded == message);
  QOR_FUZZ_CHECK(NamesRecipient(*decoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = qor::fuzz::Bytes(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      MediaType(rest);
      break;
    case 1:
      Message(qor::crypto::Base64UrlRaw(rest), rest);
      break;
    default:
      Message(rest, {});
      break;
  }
  return 0;
}
