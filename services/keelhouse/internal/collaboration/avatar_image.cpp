/*
 * Reads PNG and JPEG headers, decodes either format into 8-bit RGBA, crops a centred square with
 * nearest-neighbour sampling, and encodes RGB as JPEG, all on bytes held in memory. DecodeImage
 * first gets the dimensions from ReadImageHeader and refuses oversize pictures before DecodePng or
 * DecodeJpeg allocate any pixels. ReadImageHeader parses PNG's IHDR by hand and reads the JPEG
 * header through libjpeg with a side limit of 0. Each codec call runs in a C-style Run function
 * that owns the setjmp. The C++ wrappers zero-initialise the call struct, copy the malloc'd result
 * into a vector and free every buffer, whether the call succeeded or failed.
 */
#include "services/keelhouse/internal/collaboration/avatar_image.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

// jpeglib.h needs FILE from <cstdio> first, and jerror.h after it.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <zlib.h>
// clang-format on

#include "libs/base/strcat.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::ErrorKind;
using qor::Fail;
using qor::StrCat;

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// A fixed buffer for codec error text: snprintf cuts longer messages to 199 characters plus the
// terminator.
constexpr size_t kMessageSize = 200;
// Bounds the codecs' own working memory, whatever the header claims; a 4096 x 4096 RGBA
// picture needs 64 MiB, the rest is headroom for the decoder's buffers.
constexpr long kJpegMaxMemory = 256L << 20;
// The most libpng may allocate for any one chunk while reading, 8 MiB.
constexpr png_alloc_size_t kPngChunkMax = 8u << 20;

// ---- The codec calls. libpng and libjpeg report errors by longjmp, so each call runs in a
// C-style function of its own: only plain data lives across its setjmp, everything it
// allocates is reachable from the caller's structs, and the caller frees it. ----

struct CodecError {
  char message[kMessageSize];
};

// The "%s" form copies the text without interpreting it and always terminates the buffer, even
// when a codec message is cut off.
void SetMessage(CodecError* err, const char* text) {
  std::snprintf(err->message, sizeof err->message, "%s", text);
}

// A read cursor over the caller's bytes; pos never passes size, because PngReadData checks before
// it copies.
struct PngSource {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

// The in and out record of one PngRun: the wrapper fills source and max_side, and PngRun fills the
// rest. pixels and rows stay reachable here when a longjmp skips PngRun's own code, so the wrapper
// can free them.
struct PngCall {
  PngSource source;
  CodecError error;
  png_uint_32 width;
  png_uint_32 height;
  png_uint_32 max_side;
  unsigned char* pixels;  // malloc'd RGBA, the caller frees
  png_bytep* rows;        // malloc'd, the caller frees
};

// libpng must not get control back from this callback, so after saving the message it jumps to
// PngRun's setjmp, which destroys the read structs and returns 1.
void PngOnError(png_structp png, png_const_charp message) {
  auto* call = static_cast<PngCall*>(png_get_error_ptr(png));
  SetMessage(&call->error, message);
  png_longjmp(png, 1);
}

// Warnings are dropped. Anything libpng cannot recover from comes through PngOnError instead.
void PngOnWarning(png_structp, png_const_charp) {}

void PngReadData(png_structp png, png_bytep out, size_t n) {
  auto* call = static_cast<PngCall*>(png_get_io_ptr(png));
  PngSource* src = &call->source;
  // Compared as remaining bytes rather than pos + n, so a large n cannot wrap. A short read
  // becomes a png_error, which is how truncated data fails.
  if (src->size - src->pos < n) png_error(png, "unexpected end of data");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

// 0 on success: the whole image in call->pixels. A header outside 1..max_side fails
// before any row is read.
int PngRun(PngCall* call) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, call, PngOnError, PngOnWarning);
  if (png == nullptr) {
    SetMessage(&call->error, "png: out of memory");
    return 1;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    SetMessage(&call->error, "png: out of memory");
    return 1;
  }
  // Every png_error after this point lands here. pixels and rows are left for the caller to free.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  png_set_read_fn(png, call, PngReadData);
  // Both limits make libpng itself refuse an oversized chunk or side while it reads.
  png_set_chunk_malloc_max(png, kPngChunkMax);
  png_set_user_limits(png, call->max_side, call->max_side);
  png_read_info(png, info);
  call->width = png_get_image_width(png, info);
  call->height = png_get_image_height(png, info);
  // Also catches a side of 0. It repeats the bound on libpng's own parse of the header.
  if (call->width < 1 || call->height < 1 || call->width > call->max_side ||
      call->height > call->max_side) {
    png_error(png, "image dimensions out of range");
  }
  // These transforms bring every PNG to 8-bit RGBA. Palette and low-depth grey expand to 8 bits,
  // 16-bit samples lose their low byte, grey becomes RGB, an opaque 0xff alpha is added where
  // there is none, and interlaced passes are merged so png_read_image returns whole rows.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  size_t row_bytes = png_get_rowbytes(png, info);
  // After the transforms a row must hold exactly 4 bytes a pixel; any other layout would not fit
  // the buffers allocated below.
  if (row_bytes != static_cast<size_t>(call->width) * 4) png_error(png, "unexpected pixel layout");
  call->pixels = static_cast<unsigned char*>(std::malloc(row_bytes * call->height));
  call->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * call->height));
  if (call->pixels == nullptr || call->rows == nullptr) png_error(png, "out of memory");
  // Each entry of rows points into the single pixels block, one pointer a row, and png_read_image
  // fills them top to bottom.
  for (png_uint_32 y = 0; y < call->height; ++y) call->rows[y] = call->pixels + y * row_bytes;
  png_read_image(png, call->rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

struct JpegErrorManager {
  jpeg_error_mgr pub;  // first, so the codec's pointer is ours
  jmp_buf jump;
  CodecError* error;
};

// libjpeg's error_exit must not return: it formats the message into the shared CodecError and
// jumps to the Run function's setjmp.
void JpegOnError(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  SetMessage(mgr->error, text);
  std::longjmp(mgr->jump, 1);
}

// Warnings are silent, except the end of data in the middle of the picture: the codec
// would fill the rest with grey, and a truncated upload should be refused instead.
void JpegOnMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) JpegOnError(cinfo);
}

// Serves both the header-only read (max_side 0) and the full decode. cmyk and adobe_inverted tell
// DecodeJpeg how to turn the four channels into RGB.
struct JpegDecodeCall {
  const unsigned char* data;
  size_t size;
  CodecError error;
  unsigned int width;
  unsigned int height;
  unsigned int max_side;  // 0: read the header only
  int cmyk;               // pixels hold C, M, Y, K
  int adobe_inverted;     // CMYK stored inverted (Adobe)
  unsigned char* pixels;  // malloc'd, 4 bytes a pixel, the caller frees
};

int JpegDecodeRun(JpegDecodeCall* call) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager mgr;
  cinfo.err = jpeg_std_error(&mgr.pub);
  mgr.pub.error_exit = JpegOnError;
  mgr.pub.emit_message = JpegOnMessage;
  mgr.error = &call->error;
  // Every libjpeg error after this point comes back here with its message already set.
  if (setjmp(mgr.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kJpegMaxMemory;
  jpeg_mem_src(&cinfo, call->data, static_cast<unsigned long>(call->size));
  jpeg_read_header(&cinfo, TRUE);
  call->width = cinfo.image_width;
  call->height = cinfo.image_height;
  // Header-only mode for ReadImageHeader: width and height are set, and nothing past the header is
  // decoded.
  if (call->max_side == 0) {
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  if (call->width < 1 || call->height < 1 || call->width > call->max_side ||
      call->height > call->max_side) {
    SetMessage(&call->error, "image dimensions out of range");
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  // libjpeg converts YCCK to CMYK here. The Adobe marker decides whether the values are stored
  // inverted, and DecodeJpeg accounts for that.
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    cinfo.out_color_space = JCS_CMYK;
    call->cmyk = 1;
    call->adobe_inverted = cinfo.saw_Adobe_marker ? 1 : 0;
  } else {
    // Every other colour space is decoded straight to RGBA with an opaque alpha byte, the same
    // layout as the PNG path.
    cinfo.out_color_space = JCS_EXT_RGBA;
  }
  jpeg_start_decompress(&cinfo);
  // Guards the buffer size below: any output shape other than 4 components at the header's
  // dimensions is refused instead of overrunning pixels.
  if (cinfo.output_components != 4 || cinfo.output_width != call->width ||
      cinfo.output_height != call->height) {
    SetMessage(&call->error, "unexpected pixel layout");
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  size_t row_bytes = static_cast<size_t>(call->width) * 4;
  call->pixels = static_cast<unsigned char*>(std::malloc(row_bytes * call->height));
  if (call->pixels == nullptr) {
    SetMessage(&call->error, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  // A memory source never suspends, so each call yields at least one row or fails.
  while (cinfo.output_scanline < cinfo.output_height) {
    // output_scanline is the next row to be produced, so each row lands at its own offset.
    JSAMPROW row = call->pixels + cinfo.output_scanline * row_bytes;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      SetMessage(&call->error, "jpeg: no progress reading rows");
      jpeg_destroy_decompress(&cinfo);
      return 1;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

struct JpegEncodeCall {
  const unsigned char* rgb;  // width * height * 3
  unsigned int width;
  unsigned int height;
  int quality;
  CodecError error;
  unsigned char* out;  // malloc'd by the codec, the caller frees
  unsigned long out_size;
};

int JpegEncodeRun(JpegEncodeCall* call) {
  jpeg_compress_struct cinfo;
  JpegErrorManager mgr;
  cinfo.err = jpeg_std_error(&mgr.pub);
  mgr.pub.error_exit = JpegOnError;
  // All encoder messages are silenced. A captureless lambda converts to the plain function pointer
  // libjpeg takes.
  mgr.pub.emit_message = [](j_common_ptr, int) {};
  mgr.error = &call->error;
  if (setjmp(mgr.jump)) {
    jpeg_destroy_compress(&cinfo);
    return 1;
  }
  jpeg_create_compress(&cinfo);
  // The memory destination grows its own buffer and writes its address and final size into out and
  // out_size.
  jpeg_mem_dest(&cinfo, &call->out, &call->out_size);
  cinfo.image_width = call->width;
  cinfo.image_height = call->height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, call->quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  size_t row_bytes = static_cast<size_t>(call->width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg takes non-const rows, but when compressing it only reads from them.
    JSAMPROW row = const_cast<unsigned char*>(call->rgb) + cinfo.next_scanline * row_bytes;
    if (jpeg_write_scanlines(&cinfo, &row, 1) != 1) {
      SetMessage(&call->error, "jpeg: no progress writing rows");
      jpeg_destroy_compress(&cinfo);
      return 1;
    }
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

// ---- C++ side. ----

const unsigned char* Bytes(std::string_view data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

bool IsPng(std::string_view data) {
  return data.size() >= sizeof kPngSignature &&
         std::memcmp(data.data(), kPngSignature, sizeof kPngSignature) == 0;
}

// Big-endian 32-bit read of data[at] to data[at + 3]. Callers check the length first.
uint32_t Big32(std::string_view data, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return v;
}

// The IHDR chunk, which a valid PNG has first: libpng's own header read goes on through
// every chunk before the image data, and the header is all a size check may look at.
qor::Result<ImageHeader> ReadPngHeader(std::string_view data) {
  // 33 bytes: an 8-byte signature, a 4-byte chunk length, a 4-byte type, 13 bytes of IHDR data and
  // a 4-byte CRC.
  constexpr size_t kIhdrEnd = 8 + 4 + 4 + 13 + 4;
  if (data.size() < kIhdrEnd || Big32(data, 8) != 13 || data.substr(12, 4) != "IHDR") {
    return Fail(ErrorKind::kInvalidArgument, "png header: no IHDR chunk");
  }
  // The CRC covers the chunk type and data (17 bytes from offset 12), not the length, and is
  // stored at offset 29.
  std::string_view chunk = data.substr(12, 4 + 13);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, Bytes(chunk), static_cast<uInt>(chunk.size()));
  if (static_cast<uint32_t>(crc) != Big32(data, 12 + 4 + 13)) {
    return Fail(ErrorKind::kInvalidArgument, "png header: IHDR checksum mismatch");
  }
  // Width sits at offset 16, height at 20, bit depth at 24 and colour type at 25, followed by the
  // compression, filter and interlace methods at 26 to 28.
  uint32_t width = Big32(data, 16);
  uint32_t height = Big32(data, 20);
  auto depth = static_cast<unsigned char>(data[24]);
  auto color = static_cast<unsigned char>(data[25]);
  bool depth_ok = false;
  // The depths each PNG colour type allows: 0 is grey, 3 palette, 2 RGB, 4 grey with alpha and 6
  // RGBA. Any other type leaves depth_ok false.
  switch (color) {
    case 0:
      depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:
      depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:
    case 4:
    case 6:
      depth_ok = depth == 8 || depth == 16;
      break;
    default:
      break;
  }
  // A side above 2^31 - 1 is not valid PNG and would not fit the int fields. Compression and
  // filter must be 0, and interlace 0 or 1.
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu || !depth_ok ||
      data[26] != 0 || data[27] != 0 || static_cast<unsigned char>(data[28]) > 1) {
    return Fail(ErrorKind::kInvalidArgument, "png header: invalid IHDR");
  }
  return ImageHeader{ImageFormat::kPng, static_cast<int>(width), static_cast<int>(height)};
}

bool IsJpeg(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xff &&
         static_cast<unsigned char>(data[1]) == 0xd8;
}

bool WithinSides(long width, long height, int max_side) {
  return width >= 1 && height >= 1 && width <= max_side && height <= max_side;
}

qor::Result<RgbaImage> DecodePng(std::string_view data, int max_side) {
  // Zero-initialised, so both free calls are harmless when PngRun fails before it allocates
  // anything.
  PngCall call{};
  call.source = PngSource{Bytes(data), data.size(), 0};
  call.max_side = static_cast<png_uint_32>(max_side);
  int rc = PngRun(&call);
  RgbaImage image;
  if (rc == 0) {
    image.width = static_cast<int>(call.width);
    image.height = static_cast<int>(call.height);
    // Copied into the vector before the frees below. The length, width * height * 4, is what
    // PngRun's row check guaranteed.
    image.pixels.assign(call.pixels, call.pixels + static_cast<size_t>(image.width) *
                                                       static_cast<size_t>(image.height) * 4);
  }
  std::free(call.pixels);
  std::free(call.rows);
  if (rc != 0) return Fail(ErrorKind::kInvalidArgument, StrCat("decode png: ", call.error.message));
  return image;
}

qor::Result<RgbaImage> DecodeJpeg(std::string_view data, int max_side) {
  JpegDecodeCall call{};
  call.data = Bytes(data);
  call.size = data.size();
  call.max_side = static_cast<unsigned int>(max_side);
  int rc = JpegDecodeRun(&call);
  RgbaImage image;
  if (rc == 0) {
    image.width = static_cast<int>(call.width);
    image.height = static_cast<int>(call.height);
    size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    image.pixels.assign(call.pixels, call.pixels + n * 4);
    // Turns CMYK into RGB as (255 - ink) * (255 - black) / 255 per channel. Adobe-inverted data
    // already stores 255 - ink, so it is used as is. Example: the inverted pixel {255, 0, 128,
    // 255} gives R 255, G 0 and B 128 * 255 / 255 = 128, and alpha becomes 255.
    if (call.cmyk != 0) {
      for (size_t i = 0; i < n; ++i) {
        uint8_t* p = &image.pixels[i * 4];
        unsigned k = call.adobe_inverted ? p[3] : 255u - p[3];
        for (int c = 0; c < 3; ++c) {
          unsigned v = call.adobe_inverted ? p[c] : 255u - p[c];
          p[c] = static_cast<uint8_t>(v * k / 255u);
        }
        p[3] = 255;
      }
    }
  }
  // Freed on both paths; on failure it may be null.
  std::free(call.pixels);
  if (rc != 0) {
    return Fail(ErrorKind::kInvalidArgument, StrCat("decode jpeg: ", call.error.message));
  }
  return image;
}

}  // namespace

std::string_view ImageFormatName(ImageFormat format) {
  return format == ImageFormat::kPng ? "png" : "jpeg";
}

qor::Result<ImageHeader> ReadImageHeader(std::string_view data) {
  // A PNG is recognised by its 8-byte signature. A JPEG needs only its two-byte start marker,
  // after which libjpeg must still parse the header.
  if (IsPng(data)) return ReadPngHeader(data);
  if (IsJpeg(data)) {
    // max_side stays 0, so JpegDecodeRun reads only the header and allocates no pixels.
    JpegDecodeCall call{};
    call.data = Bytes(data);
    call.size = data.size();
    if (JpegDecodeRun(&call) != 0) {
      return Fail(ErrorKind::kInvalidArgument, StrCat("jpeg header: ", call.error.message));
    }
    return ImageHeader{ImageFormat::kJpeg, static_cast<int>(call.width),
                       static_cast<int>(call.height)};
  }
  return Fail(ErrorKind::kInvalidArgument, "image: unknown format");
}

qor::Result<RgbaImage> DecodeImage(std::string_view data, int max_side) {
  auto header = ReadImageHeader(data);
  if (!header) return Fail(header.error());
  // Refused before any decode: a header claiming 30000 x 30000 fails here without allocating its
  // 3.6 GB of pixels. The chosen decoder then repeats the side check on the codec's own parse.
  if (!WithinSides(header->width, header->height, max_side)) {
    return Fail(ErrorKind::kInvalidArgument, StrCat("image: ", header->width, "x", header->height,
                                                    " exceeds ", max_side, " pixels a side"));
  }
  return header->format == ImageFormat::kPng ? DecodePng(data, max_side)
                                             : DecodeJpeg(data, max_side);
}

RgbaImage CenteredSquare(const RgbaImage& image, int max_side) {
  RgbaImage out;
  int side = std::min(image.width, image.height);
  int size = std::min(side, max_side);
  // An empty input, or a max_side of 0 or less, returns an empty image.
  if (size <= 0) return out;
  out.width = size;
  out.height = size;
  out.pixels.resize(static_cast<size_t>(size) * static_cast<size_t>(size) * 4);
  // side is the crop and size the output. Example: for 1000 x 500 with max_side 256, side is 500,
  // size 256, left 250 and top 0. Output x = 255 then reads source column 250 + 255 * 500 / 256 =
  // 748, inside 250..749.
  int left = (image.width - side) / 2;
  int top = (image.height - side) / 2;
  for (int y = 0; y < size; ++y) {
    // 64-bit products: side * y reaches 4096 * 4095.
    int sy = top + static_cast<int>(static_cast<int64_t>(y) * side / size);
    for (int x = 0; x < size; ++x) {
      int sx = left + static_cast<int>(static_cast<int64_t>(x) * side / size);
      const uint8_t* from =
          &image.pixels[(static_cast<size_t>(sy) * static_cast<size_t>(image.width) +
                         static_cast<size_t>(sx)) *
                        4];
      std::memcpy(&out.pixels[(static_cast<size_t>(y) * static_cast<size_t>(size) +
                               static_cast<size_t>(x)) *
                              4],
                  from, 4);
    }
  }
  return out;
}

qor::Result<std::string> EncodeJpeg(const RgbaImage& image, int quality) {
  // Negative sizes count as zero, so they fail the check below instead of wrapping.
  size_t n = static_cast<size_t>(std::max(image.width, 0)) *
             static_cast<size_t>(std::max(image.height, 0));
  // Refused as an internal error, unlike the decoders' invalid-argument errors.
  if (n == 0 || image.pixels.size() != n * 4 || quality < 1 || quality > 100) {
    return Fail(ErrorKind::kInternal, "encode jpeg: empty or inconsistent image");
  }
  std::vector<unsigned char> rgb(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &image.pixels[i * 4];
    unsigned a = p[3];
    for (int c = 0; c < 3; ++c) {
      // Premultiplied in 16 bits, then the top 8: the rounding of a 16-bit colour model.
      unsigned v16 = static_cast<unsigned>(p[c]) * 0x101u * a / 0xffu;
      // Example: white at alpha 128 gives 255 * 257 * 128 / 255 = 32896, whose top byte is 128.
      // Alpha 0 gives 0, hence black.
      rgb[i * 3 + static_cast<size_t>(c)] = static_cast<unsigned char>(v16 >> 8);
    }
  }
  JpegEncodeCall call{};
  call.rgb = rgb.data();
  call.width = static_cast<unsigned int>(image.width);
  call.height = static_cast<unsigned int>(image.height);
  call.quality = quality;
  int rc = JpegEncodeRun(&call);
  std::string out;
  // A success with a null out leaves the result as an empty string.
  if (rc == 0 && call.out != nullptr) {
    out.assign(reinterpret_cast<const char*>(call.out), call.out_size);
  }
  // Freed whatever the outcome, since the codec may have allocated it before failing.
  std::free(call.out);
  if (rc != 0) return Fail(ErrorKind::kInternal, StrCat("encode jpeg: ", call.error.message));
  return out;
}

}  // namespace keelhouse::collaboration
