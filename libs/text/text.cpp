/*
 * Implements the text rules over UTF-8 input, walking code point by code point with Next, which
 * skips the decoder for ASCII, and asking ICU for properties and case mappings above ASCII.
 * Invalid bytes come back from the decoder as U+FFFD with size 1 and valid false. Each function
 * picks how to treat them: as U+FFFD (ToLower, EqualFold, SanitizeForStorage), ignored
 * (ContainsControl), as a stop (trimming) or as the raw byte (AppendQuoted). MapRunes holds the
 * per-code-point rewrite behind ToLower and ToUpper, and AppendEscapedRune holds the escape rules
 * behind AppendQuoted.
 */
#include "libs/text/text.hpp"

#include <unicode/uchar.h>

#include "libs/text/utf8.hpp"

namespace qor::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One code point at the front of s; ASCII without a call.
Rune Next(std::string_view s) {
  // s must not be empty; every caller calls Next only while its index is below the size.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return Rune{c, 1, true};
  return DecodeRune(s);
}

// The representative of r's simple case-folding class.
char32_t Fold(char32_t r) {
  // ASCII folds by hand; above it ICU's default simple fold picks the class member, so KELVIN SIGN
  // U+212A and 'K' both end at 'k'.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

void AppendHexByte(std::string& out, unsigned char b) {
  out.append("\\x");
  // High nibble first: 0xFF gives \xff and 0x07 gives \x07.
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r) {
  // Quote and backslash are printable, so they are handled before the IsPrint branch would copy
  // them unescaped.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  // Only unprintable code points get here; the named C0 escapes take priority over the hex forms
  // below.
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  } else {
    out.append("\\U");
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  }
}

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  // Only a size hint: case mapping and replacement of invalid bytes can change the byte length.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // An invalid byte arrives as U+FFFD with size 1, so it is written as the three bytes of U+FFFD
    // and the index moves on by one.
    Rune r = Next(s.substr(i));
    AppendRune(out, map(r.cp));
    i += r.size;
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t r) {
  if (r < 0x80) return IsAsciiSpace(static_cast<unsigned char>(r));
  // NEL and NBSP are the only White_Space code points between 0x80 and U+1680, so they are tested
  // directly and the rest of that gap, like values past U+10FFFF, skips ICU.
  if (r == 0x85 || r == 0xA0) return true;
  if (r < 0x1680 || r > 0x10FFFF) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

std::string_view TrimLeftSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Rune r = Next(s.substr(i));
    // valid is tested first, so an invalid byte stops the trim even though it decodes to U+FFFD.
    if (!r.valid || !IsSpace(r.cp)) break;
    i += r.size;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // DecodeLastRune hands back a trailing multi-byte space whole, so a final NBSP removes two
    // bytes at once.
    Rune r = DecodeLastRune(s);
    if (!r.valid || !IsSpace(r.cp)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

// Includes the C1 range: U+0085 is a control, U+00A0 is not.
bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool ContainsControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = Next(s.substr(i));
    // Invalid bytes are skipped: a lone 0x85 decodes as invalid U+FFFD, not as the control U+0085.
    if (r.valid && IsControl(r.cp)) return true;
    i += r.size;
  }
  return false;
}

char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
char ToUpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // ASCII-only case changes never alter length, so unequal sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // Values past U+10FFFF are returned untouched rather than passed to ICU.
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return ToLower(r); });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return ToUpper(r); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = Next(a.substr(i));
    Rune rb = Next(b.substr(j));
    // Identical code points skip the ICU call. Invalid bytes on both sides decode to U+FFFD and
    // match, so "a\xff" equals "A\xfe"; lengths are judged at the end, where "ab" against "abc"
    // leaves j short and gives false.
    if (ra.cp != rb.cp && Fold(ra.cp) != Fold(rb.cp)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  std::size_t i = 0, j = 0;
  while (j < prefix.size()) {
    // s running out before prefix fails; an empty prefix never enters the loop and matches any s.
    if (i >= s.size()) return false;
    Rune rs = Next(s.substr(i));
    Rune rp = Next(prefix.substr(j));
    if (rs.cp != rp.cp && Fold(rs.cp) != Fold(rp.cp)) return false;
    i += rs.size;
    j += rp.size;
  }
  return true;
}

bool IsPrint(char32_t r) {
  // ASCII printable is 0x20 through 0x7E, space included; above ASCII only the listed general
  // categories count, so other spaces, controls, format, private-use, surrogate and unassigned
  // code points fall to default.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    Rune r = Next(s.substr(i));
    // The raw byte is escaped instead of U+FFFD, one \xNN per byte since size is 1: a truncated
    // "\xe2\x82" prints as \xe2\x82.
    if (!r.valid) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      AppendEscapedRune(out, r.cp);
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  // Two bytes for the quotes; escapes may still grow the string.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string_view CutRunes(std::string_view s, std::size_t max_runes) {
  std::size_t i = 0;
  // Each step takes one code point or one invalid byte, stopping after max_runes steps or at the
  // end.
  for (std::size_t n = 0; n < max_runes && i < s.size(); ++n) i += Next(s.substr(i)).size;
  return s.substr(0, i);
}

std::string_view CutBytes(std::string_view s, std::size_t max_bytes) {
  // Otherwise stop before the first sequence that would cross max_bytes: "a" then a three-byte
  // sequence with max 3 keeps only "a", since 1 + 3 > 3.
  if (s.size() <= max_bytes) return s;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t size = Next(s.substr(i)).size;
    if (i + size > max_bytes) break;
    i += size;
  }
  return s.substr(0, i);
}

std::string SanitizeForStorage(std::string_view s, std::size_t max, CutUnit unit) {
  std::string clean;
  // Reserves the smaller of the input size and max.
  clean.reserve(s.size() < max ? s.size() : max);
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = Next(s.substr(i));
    i += r.size;
    // i has already advanced, so a NUL is dropped without using the budget or ending the output.
    if (r.valid && r.cp == 0) continue;
    if (unit == CutUnit::kRunes) {
      // Checked before appending, so exactly max code points are kept.
      if (runes == max) break;
      ++runes;
      AppendRune(clean, r.cp);
    } else {
      // Bytes are measured after re-encoding, because an invalid byte grows into the three bytes
      // of U+FFFD: "a\xff" with max 3 yields "a" since 1 + 3 > 3, and the partial append is
      // undone.
      const std::size_t before = clean.size();
      AppendRune(clean, r.cp);
      if (clean.size() > max) {
        clean.resize(before);
        break;
      }
    }
  }
  return clean;
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Works on bytes, not code points, so each byte of a multi-byte sequence is escaped on its own:
  // the two bytes 0xC3 0xA9 become %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  AppendQueryEscaped(out, s);
  return out;
}

}  // namespace qor::text
