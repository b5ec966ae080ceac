#pragma once
// The picture work behind avatars: the PNG / JPEG header read, the bounded full decode into
// RGBA, the centred square crop with nearest-neighbour sampling, and the JPEG encoder. The
// codecs (libpng, libjpeg) stay inside avatar_image.cpp. Every function is pure CPU work on
// its arguments (no shared state) and safe from any number of threads at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"

namespace keelhouse::collaboration {

enum class ImageFormat { kPng, kJpeg };

// "png" or "jpeg", the subtype a data URL names.
std::string_view ImageFormatName(ImageFormat format);

struct ImageHeader {
  ImageFormat format = ImageFormat::kPng;
  int width = 0;
  int height = 0;
};

// 8-bit RGBA, not premultiplied, rows top to bottom without padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

// The format (by its signature) and the dimensions, from the header alone: no pixel data
// is read. Invalid argument for data that is neither PNG nor JPEG or whose header does not
// parse.
qor::Result<ImageHeader> ReadImageHeader(std::string_view data);

// Reads the header, refuses dimensions outside 1..max_side on either side (invalid
// argument, before any pixel is decoded), then decodes the whole image. Corrupt or
// truncated pixel data is invalid argument too.
qor::Result<RgbaImage> DecodeImage(std::string_view data, int max_side);

// The centred square of the image (side: the smaller dimension), sampled down to at most
// max_side pixels a side by nearest neighbour; never enlarged. An empty image stays empty.
RgbaImage CenteredSquare(const RgbaImage& image, int max_side);

// Baseline JPEG of the image at quality 1..100. Colours are premultiplied by their alpha
// and the alpha dropped (transparent areas come out black). Internal error when the
// encoder fails or the image is empty or inconsistent.
qor::Result<std::string> EncodeJpeg(const RgbaImage& image, int quality);

}  // namespace keelhouse::collaboration
