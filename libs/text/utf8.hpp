#pragma once
// UTF-8 decoding where an invalid byte is one replacement character of width one.

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t cp;       // kReplacementChar when invalid
  std::size_t size;  // bytes consumed: 1 for an invalid byte, 0 only for empty input
  bool valid;
};

// Decodes the first code point of s. Overlong forms, surrogates and values past U+10FFFF
// are invalid and consume one byte.
Rune DecodeRune(std::string_view s);
// Decodes the last code point of s with the same rules: when the trailing bytes do not form
// exactly one valid sequence, the last byte alone is the invalid rune.
Rune DecodeLastRune(std::string_view s);
// Appends cp as UTF-8 (a surrogate or out-of-range value appends U+FFFD).
void AppendRune(std::string& out, char32_t cp);
// Code points in s, each invalid byte counting as one.
std::size_t CountRunes(std::string_view s);
bool IsValidUtf8(std::string_view s);
// s with each run of invalid bytes replaced by `replacement`.
std::string ToValidUtf8(std::string_view s, std::string_view replacement);

}  // namespace qor::text
