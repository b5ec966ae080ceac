/*
 * Tests token length, alphabet and uniqueness, the refusal of short entropy, the PKCE example and
 * UUID generation, formatting and strict parsing. Tokens are decoded back with Base64Decode to
 * confirm they carry exactly the requested number of bytes. UUID text cases are a table of texts
 * with the rule each one is checked under.
 */
#include "libs/crypto/token.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "libs/crypto/base64.hpp"

namespace qor::crypto {
namespace {

// True when every character is in the base64url alphabet; '=' padding and '+' or '/' fail.
bool AllRawUrl(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST(Token, PrefixLengthAlphabet) {
  struct Case {
    const char* name;
    const char* prefix;
    std::size_t bytes;
    // Characters are ceil(bytes * 4 / 3): 16 gives 22, 32 gives 43 and 48 gives 64.
    std::size_t chars;  // after the prefix
  };
  const Case cases[] = {
      {"access token", "qor_at_", 32, 43},
      {"minimum entropy", "qor_rt_", 16, 22},
      {"largest in use", "qor_ob_", 48, 64},
      {"no prefix", "", 32, 43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> seen;
    // Twenty tokens per row; the set must end up holding all twenty, so no two tokens repeat.
    for (int i = 0; i < 20; ++i) {
      auto token = RandomToken(c.prefix, c.bytes);
      ASSERT_TRUE(token);
      ASSERT_TRUE(token->starts_with(c.prefix));
      // The prefix is cut by its own length, so the rest is only the encoded random part.
      const std::string_view rest = std::string_view(*token).substr(std::string_view(c.prefix).size());
      EXPECT_EQ(rest.size(), c.chars);
      EXPECT_TRUE(AllRawUrl(rest)) << *token;
      auto raw = Base64Decode(rest, Base64Form::kRawUrl);
      ASSERT_TRUE(raw);
      EXPECT_EQ(raw->size(), c.bytes);
      seen.insert(*token);
    }
    EXPECT_EQ(seen.size(), 20u);
  }
  auto token = NewToken("qor_at_");
  ASSERT_TRUE(token);
  // The 7-character prefix plus 43 characters for the default 32 bytes.
  EXPECT_EQ(token->size(), 7u + 43u);
}

TEST(Token, RefusesLowEntropy) {
  // One byte below kMinTokenBytes, so the call fails before reading random bytes.
  auto token = RandomToken("qor_at_", 15);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "token entropy must be at least 16 bytes");
}

TEST(Pkce, RfcExample) {
  // RFC 7636 appendix B.
  EXPECT_EQ(PkceS256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Uuid, V4Form) {
  for (int i = 0; i < 50; ++i) {
    auto id = NewUuidV4();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    // Character 14 is the version digit set by NewUuidV4.
    EXPECT_EQ((*id)[14], '4') << *id;
    // Character 19 is the variant digit, which must be one of 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    // Generated UUIDs must also pass the stricter version and variant check.
    EXPECT_TRUE(IsUuidText(*id, {.rfc4122_version = true})) << *id;
  }
}

TEST(Uuid, StrictText) {
  using C = UuidRule::Case;
  struct Case {
    const char* name;
    const char* text;
    UuidRule rule;
    bool ok;
  };
  // Rows go from valid forms to refusals: letter case, version and variant digits, hyphen
  // placement, braces, stray characters and empty input. The trailing-newline row is still 36
  // characters long and fails only on the newline.
  const Case cases[] = {
      {"lower", "123e4567-e89b-42d3-a456-426614174000", {}, true},
      {"upper refused by default", "123E4567-E89B-42D3-A456-426614174000", {}, false},
      {"upper allowed", "123E4567-E89B-42D3-A456-426614174000", {.letter_case = C::kEither}, true},
      {"all zero passes the text rule", "00000000-0000-0000-0000-000000000000", {}, true},
      {"all zero has no version", "00000000-0000-0000-0000-000000000000",
       {.rfc4122_version = true}, false},
      {"version 6 refused", "123e4567-e89b-62d3-a456-426614174000", {.rfc4122_version = true},
       false},
      {"variant c refused", "123e4567-e89b-42d3-c456-426614174000", {.rfc4122_version = true},
       false},
      {"no hyphens", "123e4567e89b42d3a456426614174000", {}, false},
      {"hyphen moved", "123e456-7e89b-42d3-a456-426614174000", {}, false},
      {"braces", "{123e4567-e89b-42d3-a456-426614174000}", {}, false},
      {"trailing newline", "123e4567-e89b-42d3-a456-42661417400\n", {}, false},
      {"non-hex", "123e4567-e89b-42d3-a456-42661417400g", {}, false},
      {"empty", "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUuidText(c.text, c.rule), c.ok);
  }
  auto parsed = ParseUuid("123e4567-e89b-42d3-a456-426614174000");
  ASSERT_TRUE(parsed);
  // Byte 0 comes from the first two digits and byte 15 from the last two.
  EXPECT_EQ((*parsed)[0], 0x12);
  EXPECT_EQ((*parsed)[15], 0x00);
  // Formatting the parsed bytes gives back the same lower-case text.
  EXPECT_EQ(FormatUuid(*parsed), "123e4567-e89b-42d3-a456-426614174000");
}

}  // namespace
}  // namespace qor::crypto
