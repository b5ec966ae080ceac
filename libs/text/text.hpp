#pragma once
// Text rules shared by every program: Unicode White_Space trimming, control characters,
// letter case, quoting for messages, and code-point-safe cuts. All functions are pure and
// thread-safe. Invalid UTF-8 bytes are read as U+FFFD, one per byte (see utf8.hpp).

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::text {

// Unicode White_Space: TAB, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. U+200B (zero width space) is not white space.
bool IsSpace(char32_t r);
// s without leading and trailing White_Space code points; an invalid byte is not space.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// C0 (U+0000-U+001F), DEL (U+007F) and C1 (U+0080-U+009F). TAB, LF and CR are controls.
bool IsControl(char32_t r);
// True when a code point of s is a control. An invalid byte (say a lone 0x85) is not one.
bool ContainsControl(std::string_view s);

char ToLowerAscii(char c);
char ToUpperAscii(char c);
// Only A-Z / a-z change; every other byte, UTF-8 included, is copied.
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
// Byte-wise equality ignoring the case of A-Z only.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Unicode simple (one-to-one) case mappings; values that are not code points are returned
// unchanged.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// Simple lower/upper-casing of each code point. Invalid bytes become U+FFFD each.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equality under Unicode simple case folding, code point by code point: "K" equals KELVIN
// SIGN U+212A, "ß" equals "ẞ" but not "ss". Invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);
// True when s begins with a prefix equal to `prefix` under EqualFold.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);
// s in double quotes with Go-style escapes, as %q shows values in messages: \" and \\,
// \a \b \f \n \r \t \v, other ASCII controls and DEL as \x7f, other unprintable code points as
// \u00a0 or \U0001f000, each invalid byte as \xff; printable code points stay as they are.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// The longest prefix of s with at most max_runes code points (an invalid byte counts as one).
std::string_view CutRunes(std::string_view s, std::size_t max_runes);
// The longest prefix of s with at most max_bytes bytes that does not split a valid sequence.
std::string_view CutBytes(std::string_view s, std::size_t max_bytes);

enum class CutUnit { kRunes, kBytes };
// Text safe for a PostgreSQL text column: NUL bytes removed, each invalid byte replaced by
// U+FFFD, then cut on a code-point boundary to at most `max` runes or bytes.
std::string SanitizeForStorage(std::string_view s, std::size_t max, CutUnit unit = CutUnit::kRunes);

// URL query-component escaping (application/x-www-form-urlencoded): ASCII letters, digits
// and "-_.~" kept, a space as "+", every other byte as upper-case %XX.
std::string QueryEscape(std::string_view s);
void AppendQueryEscaped(std::string& out, std::string_view s);

}  // namespace qor::text
