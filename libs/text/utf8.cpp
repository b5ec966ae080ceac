/*
 * Decodes and encodes UTF-8 one code point at a time as Rune values holding the code point, byte
 * size and validity, the primitives the text functions build on. Any bad start byte, overlong
 * form, surrogate, value above U+10FFFF or truncated sequence yields kInvalid, U+FFFD with size 1,
 * so callers always step one byte past bad input and resynchronise on the next. Empty input gives
 * size 0, which a loop must not use to advance. DecodeLastRune walks back and decodes forward, so
 * both directions agree on boundaries.
 */
#include "libs/text/utf8.hpp"

#include <cstdint>

namespace qor::text {
namespace {

// Size 1 makes each bad byte consume exactly one byte.
constexpr Rune kInvalid{kReplacementChar, 1, false};

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return Rune{kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Rune{b0, 1, true};
  // The second byte's range encodes the overlong, surrogate and > U+10FFFF exclusions.
  std::size_t size;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // 0xC0 and 0xC1 are left out because they only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    cp = b0 & 0x0F;
    // After 0xE0 the second byte must be at least 0xA0, ruling out overlong forms below U+0800;
    // after 0xED at most 0x9F, ruling out surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    cp = b0 & 0x07;
    // After 0xF0 at least 0x90 rules out overlong forms below U+10000; after 0xF4 at most 0x8F
    // keeps the value at or below U+10FFFF. Starts of 0xF5 and up are invalid.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < size) {
    // A truncated sequence is still one invalid byte; no need to look further.
    return kInvalid;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  // For the bytes C3 A9: cp starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return Rune{cp, size, true};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return Rune{kReplacementChar, 0, false};
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return Rune{last, 1, true};
  // Walk back to the nearest start byte within the longest sequence length.
  std::size_t start = s.size() - 1;
  // Looks back at most four bytes, the longest sequence length.
  const std::size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Rune r = DecodeRune(s.substr(start));
  // The decoded sequence must end exactly at the end of s; for "\xe2\x82" the start is 0,
  // DecodeRune gives size 1, and 0 + 1 != 2, so only the last byte is reported, as invalid with
  // size 1.
  if (start + r.size != s.size()) return kInvalid;
  return r;
}

void AppendRune(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF become U+FFFD, so the output is always well-formed UTF-8.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t CountRunes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      // An invalid byte has size 1 and so counts as one rune.
      i += DecodeRune(s.substr(i)).size;
    }
  }
  return n;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid_run = false;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      in_invalid_run = false;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (!r.valid) {
      // Unlike the one-per-byte rule elsewhere, a run of consecutive invalid bytes gets a single
      // replacement: "\xff\xfe" yields one, and any valid byte or code point ends the run.
      if (!in_invalid_run) out.append(replacement);
      in_invalid_run = true;
      ++i;
      continue;
    }
    in_invalid_run = false;
    out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

}  // namespace qor::text
