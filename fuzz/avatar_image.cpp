// Avatar pictures: the PNG and JPEG header read and the bounded decode, then the crop and the
// JPEG encoder on what was decoded. Properties: a decoded image has the size its header
// names, within the bound, and its square re-encodes to a JPEG that decodes again.

#include "fuzz/check.hpp"
#include "services/keelhouse/internal/collaboration/avatar_image.hpp"

namespace collaboration = keelhouse::collaboration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr int kMaxSide = 512;
  const std::string_view bytes = qor::fuzz::Bytes(data, size);
  auto header = collaboration::ReadImageHeader(bytes);
  auto image = collaboration::DecodeImage(bytes, kMaxSide);
  if (!image) return 0;
  QOR_FUZZ_CHECK(header.has_value());
  QOR_FUZZ_CHECK(image->width == header->width && image->height == header->height);
  QOR_FUZZ_CHECK(image->width >= 1 && image->width <= kMaxSide);
  QOR_FUZZ_CHECK(image->height >= 1 && image->height <= kMaxSide);
  QOR_FUZZ_CHECK(image->pixels.size() ==
                 static_cast<std::size_t>(image->width) * image->height * 4);
  const collaboration::RgbaImage square = collaboration::CenteredSquare(*image, 64);
  QOR_FUZZ_CHECK(square.width == square.height && square.width <= 64);
  auto jpeg = collaboration::EncodeJpeg(square, 80);
  QOR_FUZZ_CHECK(jpeg.has_value());
  QOR_FUZZ_CHECK(collaboration::DecodeImage(*jpeg, kMaxSide).has_value());
  return 0;
}
