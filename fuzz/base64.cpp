// Base64 in its four forms. Properties: a decoding text is the encoding of what it decodes
// to (strict decoding admits one text per input), and any bytes encode to a text that
// decodes back to them.

#include "fuzz/check.hpp"
#include "libs/crypto/base64.hpp"

using qor::crypto::Base64Form;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = qor::fuzz::Bytes(data, size);
  for (Base64Form form : {Base64Form::kStd, Base64Form::kRawStd, Base64Form::kUrl,
                          Base64Form::kRawUrl}) {
    if (auto decoded = qor::crypto::Base64Decode(bytes, form))
      QOR_FUZZ_CHECK(qor::crypto::Base64Encode(*decoded, form) == bytes);
    auto back = qor::crypto::Base64Decode(qor::crypto::Base64Encode(bytes, form), form);
    QOR_FUZZ_CHECK(back.has_value() && *back == bytes);
  }
  return 0;
}
