/*
 * Exercises the avatar image functions and NormalizeAvatar on pictures built here. Positional
 * pixels encode their own coordinates, so a wrong sample shows. Solid pictures hold a single
 * colour. PNG files come from libpng's simplified writer, and hand-made PNGs hold only a signature
 * and an IHDR chunk. The header, decode, crop and encode tests check format and size reading,
 * refusal of oversize or truncated input, PNG colour variants, nearest-neighbour sampling and
 * alpha premultiplication. The NormalizeAvatar tests feed JSON data URLs through refusal, null
 * removal and square JPEG output, including a repeat run that must give the same version.
 */
#include "services/keelhouse/internal/collaboration/avatar_image.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/crypto/base64.hpp"
#include "services/keelhouse/internal/collaboration/profiles.hpp"

namespace keelhouse::collaboration {
namespace {

// A picture whose pixels name their own position: R = x % 256, G = y % 256, B = x / 256
// (so sampling mistakes show as wrong values), fully opaque.
RgbaImage Positional(int width, int height) {
  RgbaImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(x % 256);
      p[1] = static_cast<uint8_t>(y % 256);
      // x = 299 gives R 43 and B 1, so columns 256 apart still differ.
      p[2] = static_cast<uint8_t>(x / 256);
      p[3] = 255;
    }
  }
  return img;
}

RgbaImage Solid(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  RgbaImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = a;
  }
  return img;
}

// PNG through libpng's own simplified writer, so the decoder is checked against an
// independent encoder. format: PNG_FORMAT_RGBA, PNG_FORMAT_GRAY, PNG_FORMAT_LINEAR_RGB...
std::string Png(int width, int height, const void* pixels, png_uint_32 format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  image.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  // The first call, with no buffer, only reports the size needed. A failure in either call yields
  // an empty string, which the callers assert against.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr)) return {};
  out.resize(size);
  return out;
}

std::string Png(const RgbaImage& img) {
  return Png(img.width, img.height, img.pixels.data(), PNG_FORMAT_RGBA);
}

// A bitwise CRC-32 computed here rather than through zlib. ReadPngHeader accepts PngHeaderOnly
// output only if this value matches zlib's crc32 over the same bytes.
uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void PutBig32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// The signature and an IHDR chunk only: a header that claims any size with no pixel data.
std::string PngHeaderOnly(uint32_t width, uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string chunk = "IHDR";
  PutBig32(chunk, width);
  PutBig32(chunk, height);
  chunk += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  // The chunk is laid out as its length, then its type and data, then the checksum over the type
  // and data only.
  PutBig32(out, 13);
  out += chunk;
  PutBig32(out, Crc32(chunk));
  return out;
}

// Does no bounds check; callers keep x and y inside the image.
const uint8_t* At(const RgbaImage& img, int x, int y) {
  return &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
}

TEST(AvatarImage, HeaderNamesFormatAndSize) {
  auto png = Png(Positional(37, 21));
  auto jpeg = EncodeJpeg(Positional(50, 40), 90);
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  struct Case {
    const char* name;
    std::string data;
    bool ok;
    ImageFormat format;
    int width, height;
  };
  // A header-only 100000 x 3 PNG passes, because ReadImageHeader applies no size limit. Cutting
  // the 33-byte header to 32 bytes and appending x changes its last checksum byte. The two JPEG
  // bytes pass IsJpeg but fail libjpeg's header parse.
  const Case cases[] = {
      {"png", png, true, ImageFormat::kPng, 37, 21},
      {"jpeg", *jpeg, true, ImageFormat::kJpeg, 50, 40},
      {"png header only, huge", PngHeaderOnly(100000, 3), true, ImageFormat::kPng, 100000, 3},
      {"png header with a broken checksum", PngHeaderOnly(10, 10).substr(0, 32) + "x", false,
       ImageFormat::kPng, 0, 0},
      {"gif", "GIF89a\x01\x00\x01\x00", false, ImageFormat::kPng, 0, 0},
      {"text", "hello", false, ImageFormat::kPng, 0, 0},
      {"png signature only", png.substr(0, 8), false, ImageFormat::kPng, 0, 0},
      {"jpeg start only", jpeg->substr(0, 2), false, ImageFormat::kPng, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = ReadImageHeader(c.data);
    ASSERT_EQ(header.has_value(), c.ok) << (header ? "" : header.error().Message());
    if (!c.ok) {
      // Every refusal is invalid argument, whichever check raises it.
      EXPECT_TRUE(header.error().Is(qor::ErrorKind::kInvalidArgument));
      continue;
    }
    EXPECT_EQ(header->format, c.format);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
  }
}

// The size check comes from the header: a header-only PNG (no pixel data at all) over the
// limit fails on its dimensions, while one within the limit gets as far as the pixel
// decode and fails there for want of data.
TEST(AvatarImage, OversizedHeaderRefusedBeforeDecoding) {
  struct Case {
    const char* name;
    std::string data;
    const char* message_part;
  };
  // 4096 square sits exactly at the limit, so it passes the header check and fails only in the
  // pixel decode. A width of 0 already fails ReadPngHeader's own IHDR validation.
  const Case cases[] = {
      {"4097 wide", PngHeaderOnly(4097, 1), "exceeds 4096"},
      {"4097 high", PngHeaderOnly(1, 4097), "exceeds 4096"},
      {"30000 square", PngHeaderOnly(30000, 30000), "exceeds 4096"},
      {"4096 square, no data", PngHeaderOnly(4096, 4096), "decode png"},
      {"zero wide", PngHeaderOnly(0, 5), "png header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = DecodeImage(c.data, 4096);
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().Is(qor::ErrorKind::kInvalidArgument));
    EXPECT_NE(image.error().Message().find(c.message_part), std::string::npos)
        << image.error().Message();
  }
  // The same for JPEG: its header (up to the scan) is all a refusal reads.
  auto wide = EncodeJpeg(Solid(4097, 8, 10, 20, 30, 255), 90);
  ASSERT_TRUE(wide);
  // Half the file holds no complete scan, so the expected "exceeds 4096" can only come from the
  // header check.
  auto image = DecodeImage(wide->substr(0, wide->size() / 2), 4096);
  ASSERT_FALSE(image);
  EXPECT_NE(image.error().Message().find("exceeds 4096"), std::string::npos);
}

TEST(AvatarImage, DecodesPngVariants) {
  std::vector<uint8_t> gray(6 * 4);
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<uint8_t>(i * 10);
  // PNG_FORMAT_LINEAR_RGB writes 16-bit samples, and the decoder strips them to 8 bits, so 65535
  // reads back as 255.
  std::vector<uint16_t> linear(3 * 2 * 3, 65535);  // 16-bit linear RGB, white
  RgbaImage rgba = Positional(300, 7);
  struct Case {
    const char* name;
    std::string png;
    int width, height;
    int x, y;
    uint8_t r, g, b, a;
  };
  // For grey, pixel (1, 1) is byte 1 * 6 + 1 = 7, value 70, copied to R, G and B. For RGBA, pixel
  // (299, 6) is R 43, G 6, B 1.
  const Case cases[] = {
      {"rgba", Png(rgba), 300, 7, 299, 6, 299 % 256, 6, 1, 255},
      {"gray", Png(6, 4, gray.data(), PNG_FORMAT_GRAY), 6, 4, 1, 1, 70, 70, 70, 255},
      {"16-bit", Png(3, 2, linear.data(), PNG_FORMAT_LINEAR_RGB), 3, 2, 2, 1, 255, 255, 255, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.png.empty());
    auto image = DecodeImage(c.png, 4096);
    ASSERT_TRUE(image) << image.error().Message();
    ASSERT_EQ(image->width, c.width);
    ASSERT_EQ(image->height, c.height);
    ASSERT_EQ(image->pixels.size(), static_cast<size_t>(c.width) * c.height * 4);
    const uint8_t* p = At(*image, c.x, c.y);
    EXPECT_EQ(p[0], c.r);
    EXPECT_EQ(p[1], c.g);
    EXPECT_EQ(p[2], c.b);
    EXPECT_EQ(p[3], c.a);
  }
}

TEST(AvatarImage, TruncatedPixelDataRefused) {
  std::string png = Png(Positional(200, 200));
  auto jpeg = EncodeJpeg(Positional(200, 200), 90);
  ASSERT_TRUE(jpeg);
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"png cut in the image data", png.substr(0, png.size() / 2)},
      {"jpeg cut in the scan", jpeg->substr(0, jpeg->size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ReadImageHeader(c.data));  // the header alone still reads
    // Half of a 200 x 200 file keeps the header but not all the pixel data, so DecodeImage must
    // fail in the decode itself.
    auto image = DecodeImage(c.data, 4096);
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().Is(qor::ErrorKind::kInvalidArgument));
  }
}

TEST(AvatarImage, CenteredSquareSamplesNearestNeighbour) {
  struct Case {
    const char* name;
    int width, height, max_side;
    int side;
  };
  // The expected side is the smaller dimension capped at max_side and never enlarged, so 80 stays
  // 80.
  const Case cases[] = {
      {"wide, reduced", 1000, 500, 256, 256},
      {"tall, reduced", 300, 700, 256, 256},
      {"small, not enlarged", 80, 100, 256, 80},
      {"exact", 256, 256, 256, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage src = Positional(c.width, c.height);
    RgbaImage out = CenteredSquare(src, c.max_side);
    ASSERT_EQ(out.width, c.side);
    ASSERT_EQ(out.height, c.side);
    int side = std::min(c.width, c.height);
    int left = (c.width - side) / 2, top = (c.height - side) / 2;
    // Strides 17 and 13 sample a spread-out grid. Each expected source pixel uses the same floor
    // formula as CenteredSquare, shifted by the crop's left and top.
    for (int y = 0; y < out.height; y += 17) {
      for (int x = 0; x < out.width; x += 13) {
        const uint8_t* want = At(src, left + x * side / c.side, top + y * side / c.side);
        const uint8_t* got = At(out, x, y);
        ASSERT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(want, want + 4))
            << "at " << x << "," << y;
      }
    }
    // The last row and column come from inside the centred square.
    const uint8_t* last = At(out, c.side - 1, c.side - 1);
    const uint8_t* want =
        At(src, left + (c.side - 1) * side / c.side, top + (c.side - 1) * side / c.side);
    EXPECT_EQ(std::vector<uint8_t>(last, last + 4), std::vector<uint8_t>(want, want + 4));
  }
  // An empty image comes back empty instead of failing.
  EXPECT_EQ(CenteredSquare(RgbaImage{}, 256).width, 0);
}

TEST(AvatarImage, JpegDropsAlphaByPremultiplying) {
  struct Case {
    const char* name;
    uint8_t alpha;
    int want;  // each channel of a white source
  };
  // The wanted values follow the encoder's premultiplication: alpha 128 on white gives 255 * 257 *
  // 128 / 255 = 32896, whose top byte is 128.
  const Case cases[] = {{"opaque", 255, 255}, {"half", 128, 128}, {"transparent", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto jpeg = EncodeJpeg(Solid(16, 16, 255, 255, 255, c.alpha), 90);
    ASSERT_TRUE(jpeg) << jpeg.error().Message();
    auto back = DecodeImage(*jpeg, 4096);
    ASSERT_TRUE(back) << back.error().Message();
    const uint8_t* p = At(*back, 8, 8);
    // Each channel may differ by 2 for JPEG loss. Alpha reads back as 255 because the encoder
    // drops it.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], c.want, 2);
    EXPECT_EQ(p[3], 255);
  }
  // An empty image is refused rather than encoded.
  EXPECT_FALSE(EncodeJpeg(RgbaImage{}, 90));
}

// NormalizeAvatar takes raw JSON, so the data URL is wrapped in quotes as a JSON string.
std::string DataUrl(std::string_view head, std::string_view bytes) {
  return "\"" + std::string(head) + "," + qor::crypto::Base64Std(bytes) + "\"";
}

TEST(NormalizeAvatar, RefusesBadInput) {
  std::string png = Png(Positional(20, 20));
  // 2097153 bytes make 699051 three-byte groups, which is 2796204 characters; this text is one
  // four-character group longer than that.
  std::string too_long = "\"data:image/png;base64," + std::string(2796208, 'A') + "\"";
  // 2 MiB + 1 decoded byte: the longest text allowed, one byte too much.
  std::string too_big = DataUrl("data:image/png;base64", std::string(2097153, '\0'));
  struct Case {
    const char* name;
    std::string raw;
  };
  const Case cases[] = {
      {"number", "42"},
      {"object", R"({"url":"x"})"},
      {"empty string", R"("")"},
      {"no comma", R"("data:image/png;base64")"},
      {"gif header", DataUrl("data:image/gif;base64", png)},
      {"no base64 marker", DataUrl("data:image/png", png)},
      {"upper case", DataUrl("data:image/PNG;base64", png)},
      {"png under the jpeg header", DataUrl("data:image/jpeg;base64", png)},
      {"not base64", R"("data:image/png;base64,@@@@")"},
      {"unpadded base64", "\"data:image/png;base64," +
                              qor::crypto::Base64Encode(png, qor::crypto::Base64Form::kRawStd) +
                              "\""},
      {"nothing after the comma", R"("data:image/png;base64,")"},
      {"not an image", DataUrl("data:image/png;base64", "hello")},
      {"over the text limit", too_long},
      {"over the byte limit", too_big},
      {"over the side limit", DataUrl("data:image/png;base64", PngHeaderOnly(4097, 10))},
      {"corrupt pixels", DataUrl("data:image/png;base64", png.substr(0, png.size() - 20))},
  };
  // Each case must fail with ErrInvalidUserProfile, whether the JSON, the data URL, the base64, a
  // limit or the image decode refuses it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = NormalizeAvatar(c.raw);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(ErrInvalidUserProfile)) << out.error().Message();
  }
}

TEST(NormalizeAvatar, NullRemoves) {
  // A JSON null, even with whitespace around it, succeeds with no avatar instead of failing.
  for (const char* raw : {"null", "  null\n"}) {
    auto out = NormalizeAvatar(raw);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_FALSE(out->has_value());
  }
}

TEST(NormalizeAvatar, MakesSmallSquareJpeg) {
  // Left quarter red, centre half green, right quarter blue: the centred square is green.
  RgbaImage wide = Solid(1000, 500, 0, 200, 0, 255);
  // Columns 250..749 keep the green; to their left the picture turns red and to their right blue.
  for (int y = 0; y < 500; ++y) {
    for (int x = 0; x < 1000; ++x) {
      if (x >= 250 && x < 750) continue;
      uint8_t* p = &wide.pixels[(static_cast<size_t>(y) * 1000 + x) * 4];
      p[0] = x < 250 ? 255 : 0;
      p[1] = 0;
      p[2] = x < 250 ? 0 : 255;
    }
  }
  auto small_jpeg = EncodeJpeg(Solid(80, 100, 40, 80, 120, 255), 95);
  ASSERT_TRUE(small_jpeg);
  struct Case {
    const char* name;
    std::string raw;
    int side;
    uint8_t r, g, b;
    bool twice;  // normalise again and compare
  };
  // The 1000 x 500 PNG shrinks to 256. The 80 x 100 JPEG keeps side 80, because its centred square
  // is not enlarged. The 4096 square sits at the side limit.
  const Case cases[] = {
      {"1000x500 png", DataUrl("data:image/png;base64", Png(wide)), 256, 0, 200, 0, true},
      {"80x100 jpeg", DataUrl("data:image/jpeg;base64", *small_jpeg), 80, 40, 80, 120, true},
      {"4096 square png", DataUrl("data:image/png;base64", Png(Solid(4096, 4096, 9, 9, 9, 255))),
       256, 9, 9, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = NormalizeAvatar(c.raw);
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->has_value());
    auto header = ReadImageHeader(**out);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->format, ImageFormat::kJpeg);
    EXPECT_EQ(header->width, c.side);
    EXPECT_EQ(header->height, c.side);
    auto back = DecodeImage(**out, 4096);
    ASSERT_TRUE(back);
    // Both edges too: no red or blue from outside the centred square.
    for (int x : {0, c.side / 2, c.side - 1}) {
      const uint8_t* p = At(*back, x, c.side / 2);
      EXPECT_NEAR(p[0], c.r, 8) << x;
      EXPECT_NEAR(p[1], c.g, 8) << x;
      EXPECT_NEAR(p[2], c.b, 8) << x;
    }
    if (!c.twice) continue;
    // The same picture gives the same bytes, hence the same version.
    auto again = NormalizeAvatar(c.raw);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(AvatarVersion(**again), AvatarVersion(**out));
  }
}

}  // namespace
}  // namespace keelhouse::collaboration
