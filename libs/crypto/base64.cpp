/*
 * Encodes and strictly decodes RFC 4648 base64 in the four Base64Form variants. The form chooses
 * one of two 64-character alphabets and whether "=" padding is written and required. Decoding uses
 * a 256-entry lookup table built from the alphabet at compile time. It first makes a fast pass
 * over whole four-character groups, then a byte-by-byte pass that handles the tail and finds the
 * offset of the first bad byte.
 */
#include "libs/crypto/base64.hpp"

#include <array>
#include <cstdint>

#include "libs/base/strcat.hpp"

namespace qor::crypto {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsUrl(Base64Form form) { return form == Base64Form::kUrl || form == Base64Form::kRawUrl; }
bool IsPadded(Base64Form form) { return form == Base64Form::kStd || form == Base64Form::kUrl; }

using DecodeTable = std::array<std::int8_t, 256>;

// Maps every byte value to its 6-bit index in the alphabet, or to -1 for any byte outside it. So
// '=', white space, NUL and the other alphabet's two characters all read as invalid.
constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = MakeTable(kUrlAlphabet);

// The offset is a byte index into the text as the caller passed it; tests compare the whole
// message.
std::unexpected<Error> Illegal(std::size_t at) {
  return Fail(ErrorKind::kInvalidArgument, StrCat("illegal base64 data at input byte ", at));
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64Form form) {
  const std::string_view alphabet = IsUrl(form) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  // Four output characters for each started group of three bytes, the padded length; raw forms use
  // less of it.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                            static_cast<unsigned char>(data[i + 2]);
    // Splits the 24 bits of three bytes into four 6-bit indexes, most significant first.
    out.push_back(alphabet[v >> 18 & 0x3F]);
    out.push_back(alphabet[v >> 12 & 0x3F]);
    out.push_back(alphabet[v >> 6 & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // With two bytes left, "fo" gives 'f'<<16|'o'<<8 and writes the three characters "Zm8", then "="
  // when padded. With one byte left, two characters and "==" are written.
  std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
  if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
  out.push_back(alphabet[v >> 18 & 0x3F]);
  out.push_back(alphabet[v >> 12 & 0x3F]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 0x3F]);
  if (IsPadded(form)) out.append(rest == 1 ? "==" : "=");
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Form form) {
  const DecodeTable& table = IsUrl(form) ? kUrlTable : kStdTable;
  std::string_view body = text;
  if (IsPadded(form)) {
    // Padded text must consist of whole groups; the reported offset is the start of the incomplete
    // last group.
    if (text.size() % 4 != 0) return Illegal(text.size() / 4 * 4);
    std::size_t pad = 0;
    while (pad < 2 && pad < body.size() && body[body.size() - 1 - pad] == '=') ++pad;
    // At most two '=' are stripped. A third, or one in the middle, stays in the body and later
    // fails as an invalid character; for example "Z===" fails at offset 1.
    body.remove_suffix(pad);
  }
  // A lone character in the last group carries only 6 bits: never a whole byte.
  if (body.size() % 4 == 1) return Illegal(body.size() - 1);

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  // Whole groups first, three bytes at a time; content arguments run to many megabytes.
  const std::size_t whole = body.size() / 4 * 4;
  // Sized for all whole groups up front and written through a raw pointer, then cut back to what
  // was actually written.
  out.resize(whole / 4 * 3);
  char* dst = out.data();
  std::size_t i = 0;
  for (; i < whole; i += 4) {
    const std::int8_t a = table[static_cast<unsigned char>(body[i])];
    const std::int8_t b = table[static_cast<unsigned char>(body[i + 1])];
    const std::int8_t c = table[static_cast<unsigned char>(body[i + 2])];
    const std::int8_t d = table[static_cast<unsigned char>(body[i + 3])];
    // Any -1 among the four makes the OR negative. The loop then stops with i at the start of that
    // group, so the byte loop below rescans it.
    if ((a | b | c | d) < 0) break;
    const std::uint32_t v = static_cast<std::uint32_t>(a) << 18 |
                            static_cast<std::uint32_t>(b) << 12 |
                            static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
    *dst++ = static_cast<char>(v >> 16);
    *dst++ = static_cast<char>(v >> 8 & 0xFF);
    *dst++ = static_cast<char>(v & 0xFF);
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  // The rest, and the group that holds a bad character, byte by byte: that finds its offset.
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < body.size(); ++i) {
    const std::int8_t v = table[static_cast<unsigned char>(body[i])];
    if (v < 0) return Illegal(i);
    // Each character adds six bits, and a byte is emitted once eight are held. For "Zg", Z=25 and
    // g=32 give acc=1632 with 12 bits; emitting 1632>>4 yields 102 ('f'), leaving 4 bits equal to
    // zero.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // Left-over bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Illegal(body.size() - 1);
  return out;
}

}  // namespace qor::crypto
