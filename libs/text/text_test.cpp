/*
 * Table-driven tests of the text helpers, each row traced by name so a failing case is identified.
 * Inputs are written as UTF-8 byte escapes, and wherever an input holds a NUL the view is built
 * with an explicit length, since a plain literal would end there. The tables pin down each rule's
 * edges: which code points are space or control, that invalid bytes act as U+FFFD for case mapping
 * and folding but not for trimming or control checks, how quoting escapes each class, and how cuts
 * count invalid bytes and NULs.
 */
#include "libs/text/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qor::text {
namespace {

TEST(Text, IsSpace) {
  struct Case {
    const char* name;
    char32_t r;
    bool space;
  };
  // Rows reach each branch of IsSpace: the ASCII test, the direct NEL/NBSP check, the ICU path,
  // and the early false past U+10FFFF; false rows sit next to true ones, such as U+200B right
  // after U+200A.
  const Case cases[] = {
      {"space", U' ', true},
      {"tab", U'\t', true},
      {"line feed", U'\n', true},
      {"vertical tab", U'\v', true},
      {"form feed", U'\f', true},
      {"carriage return", U'\r', true},
      {"NEL U+0085", 0x85, true},
      {"no-break space", 0xA0, true},
      {"ogham space", 0x1680, true},
      {"en quad", 0x2000, true},
      {"hair space", 0x200A, true},
      {"line separator", 0x2028, true},
      {"paragraph sep", 0x2029, true},
      {"narrow nbsp", 0x202F, true},
      {"math space", 0x205F, true},
      {"ideographic", 0x3000, true},
      {"zero width space", 0x200B, false},
      {"BOM", 0xFEFF, false},
      {"mongolian vowel sep", 0x180E, false},
      {"letter", U'a', false},
      {"nul", 0, false},
      {"US 0x1f", 0x1F, false},
      {"replacement char", 0xFFFD, false},
      {"out of range", 0x110000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSpace(c.r), c.space);
  }
}

TEST(Text, TrimSpace) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // The invalid-byte row shows trimming stops at an invalid byte from either side: the leading
  // space goes up to \xff and the trailing space up to the lone 0x85, which both stay.
  const Case cases[] = {
      {"empty", "", ""},
      {"only blanks", " \t\r\n\v\f ", ""},
      {"ascii both sides", "  a b  ", "a b"},
      {"NEL and NBSP", "\xc2\x85\xc2\xa0x\xc2\xa0\xc2\x85", "x"},
      {"ideographic space", "\xe3\x80\x80x\xe3\x80\x80", "x"},
      {"line separator", "\xe2\x80\xa8x\xe2\x80\xa9", "x"},
      {"zero width space kept", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
      {"invalid byte is not space", " \xff x \x85 ", "\xff x \x85"},
      {"inner space kept", "a \xc2\xa0 b", "a \xc2\xa0 b"},
      {"only unicode spaces", "\xe2\x80\x80\xe2\x80\x8a", ""},
      {"nul is not space", std::string_view("\0 a", 3), std::string_view("\0 a", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
  EXPECT_EQ(TrimLeftSpace(" \xc2\xa0x "), "x ");
  EXPECT_EQ(TrimRightSpace(" x\xc2\xa0 "), " x");
}

TEST(Text, Controls) {
  struct Case {
    const char* name;
    std::string_view in;
    bool control;
  };
  // The lone 0x85 row contrasts with the NEL row: the two-byte form decodes to the control U+0085,
  // while the single byte is invalid and skipped.
  const Case cases[] = {
      {"plain", "hello world", false},
      {"empty", "", false},
      {"nul", std::string_view("a\0b", 3), true},
      {"tab", "a\tb", true},
      {"line feed", "a\nb", true},
      {"carriage return", "a\rb", true},
      {"unit separator 0x1f", "a\x1f", true},
      {"DEL", "a\x7f", true},
      {"NEL U+0085", "a\xc2\x85", true},
      {"APC U+009F", "a\xc2\x9f", true},
      {"NBSP U+00A0 is not", "a\xc2\xa0", false},
      {"lone byte 0x85 is invalid, not control", "a\x85", false},
      {"line separator U+2028 is not", "\xe2\x80\xa8", false},
      {"zero width space is not", "\xe2\x80\x8b", false},
      {"emoji", "\xf0\x9f\x98\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContainsControl(c.in), c.control);
  }
  EXPECT_TRUE(IsControl(0x9F));
  EXPECT_FALSE(IsControl(0xA0));
  EXPECT_FALSE(IsControl(0x20));
}

TEST(Text, Case) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view lower;
    std::string_view upper;
    std::string_view lower_ascii;
  };
  // The lower_ascii column shows ToLowerAscii changes only A-Z bytes and copies multi-byte
  // sequences and invalid bytes, while ToLower and ToUpper replace \xff with the three bytes of
  // U+FFFD.
  const Case cases[] = {
      {"ascii", "MiXeD 123", "mixed 123", "MIXED 123", "mixed 123"},
      {"latin", "\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},
      {"sharp s has no simple upper",
       "stra\xc3\x9f"
       "e",
       "stra\xc3\x9f"
       "e",
       "STRA\xc3\x9f"
       "E",
       "stra\xc3\x9f"
       "e"},
      {"greek", "\xce\xa3\xcf\x83", "\xcf\x83\xcf\x83", "\xce\xa3\xce\xa3", "\xce\xa3\xcf\x83"},
      {"dotted capital I lowers to i", "\xc4\xb0", "i", "\xc4\xb0", "\xc4\xb0"},
      {"kelvin sign lowers to k", "\xe2\x84\xaa", "k", "\xe2\x84\xaa", "\xe2\x84\xaa"},
      {"invalid bytes become U+FFFD", "A\xff", "a\xef\xbf\xbd", "A\xef\xbf\xbd", "a\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(ToUpper(c.in), c.upper);
    EXPECT_EQ(ToLowerAscii(c.in), c.lower_ascii);
  }
  EXPECT_EQ(ToUpperAscii("abc\xc3\xa9"), "ABC\xc3\xa9");
  EXPECT_EQ(ToLower(char32_t{0x110000}), char32_t{0x110000});
}

TEST(Text, EqualFold) {
  struct Case {
    const char* name;
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // Each row is checked in both argument orders, since EqualFold walks a and b in step and a
  // one-sided error would show in only one order.
  const Case cases[] = {
      {"ascii", "Go", "GO", true},
      {"ascii differs", "Go", "Gx", false},
      {"length differs", "abc", "ab", false},
      {"empty", "", "", true},
      {"empty vs text", "", "a", false},
      {"kelvin sign", "K", "\xe2\x84\xaa", true},
      {"kelvin sign vs small k", "k", "\xe2\x84\xaa", true},
      {"sharp s vs capital sharp s",
       "Stra\xc3\x9f"
       "e",
       "STRA\xe1\xba\x9e"
       "E",
       true},
      {"sharp s is not ss",
       "Stra\xc3\x9f"
       "e",
       "STRASSE", false},
      {"sharp s vs strasse lower",
       "stra\xc3\x9f"
       "e",
       "strasse", false},
      {"greek sigma forms", "\xce\xa3", "\xcf\x82", true},
      {"dotted capital I is not i", "\xc4\xb0", "i", false},
      {"dotless i is not I", "\xc4\xb1", "I", false},
      {"long s folds to s", "\xc5\xbf", "S", true},
      {"different letters", "\xc3\xa9", "\xc3\xa8", false},
      {"invalid bytes compare as U+FFFD", "a\xff", "A\xfe", true},
      {"invalid byte equals encoded U+FFFD", "\xff", "\xef\xbf\xbd", true},
      {"ascii vs non-ascii", "a", "\xc3\xa1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(HasPrefixFold("Bearer xyz", "bEARER "));
  EXPECT_TRUE(
      HasPrefixFold("\xe2\x84\xaa"
                    "elvin",
                    "ke"));
  // A prefix longer than s fails once s runs out.
  EXPECT_FALSE(HasPrefixFold("Bear", "bearer"));
  EXPECT_TRUE(HasPrefixFold("anything", ""));
  EXPECT_TRUE(EqualFoldAscii("Content-Type", "content-TYPE"));
  // EqualFoldAscii compares bytes, so a three-byte KELVIN SIGN never equals k.
  EXPECT_FALSE(EqualFoldAscii("\xe2\x84\xaa", "k"));
}

TEST(Text, Quote) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // Rows cover each branch of AppendEscapedRune and the raw-byte path in AppendQuoted: the
  // surrogate bytes are rejected because 0xED caps the second byte at 0x9F, so each of the three
  // prints as \x.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote kept", "it's", R"("it's")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other C0 and DEL", std::string_view("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"printable unicode raw", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"combining mark raw", "e\xcc\x81", "\"e\xcc\x81\""},
      {"encoded U+FFFD raw", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"BOM", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"unassigned", "\xcd\xb8", R"("\u0378")"},
      {"astral format char", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"astral private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"astral symbol raw", "\xf0\x9f\x80\x80", "\"\xf0\x9f\x80\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
  std::string out = "x=";
  AppendQuoted(out, "a\n");
  EXPECT_EQ(out, R"(x="a\n")");
}

TEST(Text, Cuts) {
  struct Case {
    const char* name;
    std::string_view in;
    std::size_t max;
    std::string_view by_runes;
    std::string_view by_bytes;
  };
  // In the byte-cut row the three-byte sequence would end at byte 4, so CutBytes keeps only "a"
  // while CutRunes keeps both code points; in the emoji row one rune is four bytes, more than the
  // one allowed, so the byte cut is empty.
  const Case cases[] = {
      {"short", "abc", 5, "abc", "abc"},
      {"exact", "abc", 3, "abc", "abc"},
      {"zero", "abc", 0, "", ""},
      {"ascii cut", "abcdef", 4, "abcd", "abcd"},
      {"multibyte", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9", "\xc3\xa9"},
      {"byte cut backs off", "a\xe2\x82\xac", 3, "a\xe2\x82\xac", "a"},
      {"emoji", "\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80", ""},
      {"invalid bytes count as one", "\xff\xfe\xfd", 2, "\xff\xfe", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutRunes(c.in, c.max), c.by_runes);
    EXPECT_EQ(CutBytes(c.in, c.max), c.by_bytes);
  }
}

TEST(Text, SanitizeForStorage) {
  struct Case {
    const char* name;
    std::string_view in;
    std::size_t max;
    CutUnit unit;
    std::string_view want;
  };
  // In the nul-does-not-count row the two NULs are dropped before counting, leaving "ab" under a
  // two-rune limit; in the bytes row \xff grows to three bytes, so with max 3 only "a" fits.
  const Case cases[] = {
      {"plain", "dial tcp: refused", 100, CutUnit::kRunes, "dial tcp: refused"},
      {"nul stripped", std::string_view("a\0b\0", 4), 100, CutUnit::kRunes, "ab"},
      {"nul does not count", std::string_view("\0\0abc", 5), 2, CutUnit::kRunes, "ab"},
      {"runes", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, CutUnit::kRunes, "\xc3\xa9\xc3\xa9"},
      {"bytes never split", "\xc3\xa9\xc3\xa9\xc3\xa9", 5, CutUnit::kBytes, "\xc3\xa9\xc3\xa9"},
      {"invalid byte replaced",
       "a\xff"
       "b",
       10, CutUnit::kRunes,
       "a\xef\xbf\xbd"
       "b"},
      {"replacement counted in bytes", "a\xff", 3, CutUnit::kBytes, "a"},
      {"empty", "", 10, CutUnit::kBytes, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeForStorage(c.in, c.max, c.unit), c.want);
  }
  const std::string long_text(1500, 'x');
  // The unit defaults to runes; for ASCII input runes and bytes agree, so 1500 bytes cut to 1000.
  EXPECT_EQ(SanitizeForStorage(long_text, 1000).size(), 1000u);
}

}  // namespace
TEST(Text, QueryEscape) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  // The bytes row is built with an explicit length to keep its NUL; escapes use upper-case hex,
  // unlike the lower-case \x of Quote.
  const Case kCases[] = {
      {"unreserved kept", "aZ09-_.~", "aZ09-_.~"},
      {"space is plus", "a b", "a+b"},
      {"reserved and plus", "a+b&c=d/e?", "a%2Bb%26c%3Dd%2Fe%3F"},
      {"bytes upper-case hex", std::string("\0\xff\xc3\xa9", 4), "%00%FF%C3%A9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QueryEscape(c.in), c.want);
  }
}

}  // namespace qor::text
