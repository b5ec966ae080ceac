/*
 * Checks the secure helpers against their contracts. RandomToken must meet a minimum entropy, keep
 * its body length and use a URL-safe alphabet, and repeated draws must differ. UUID must have the
 * version-4 text layout, and Hash must be the raw SHA-256 of the whole token text. PKCEChallenge
 * is checked on a fixed verifier/challenge pair, and EqualString on length and byte differences.
 * Each table-driven test names its row with SCOPED_TRACE, so a failure shows which case broke.
 */
#include "services/keelhouse/internal/secure/secure.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "libs/crypto/crypto.hpp"

namespace keelhouse::secure {
namespace {

TEST(RandomToken, LengthsAndAlphabet) {
  struct Case {
    const char* name;
    const char* prefix;
    std::size_t bytes;
    std::size_t body_chars;  // 0: refused
  };
  // The body length is unpadded base64 of the random bytes. 16 bytes are 128 bits, 128/6 = 21.3,
  // rounded up to 22 characters. 32 bytes give 43, and 48 bytes give exactly 64.
  const Case kCases[] = {
      {"15 bytes refused", "qor_at_", 15, 0}, {"0 bytes refused", "", 0, 0},
      {"16 bytes", "qor_at_", 16, 22},        {"32 bytes", "qor_rt_", 32, 43},
      {"48 bytes", "qor_dc_", 48, 64},        {"no prefix", "", 32, 43},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto token = RandomToken(c.prefix, c.bytes);
    if (c.body_chars == 0) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().Message(), "token entropy must be at least 16 bytes");
      continue;
    }
    ASSERT_TRUE(token) << token.error().Message();
    ASSERT_TRUE(token->starts_with(c.prefix));
    const std::string body = token->substr(std::string_view(c.prefix).size());
    EXPECT_EQ(body.size(), c.body_chars);
    // No '=', '+' or '/' in the body means the bytes are encoded in the URL-safe base64 alphabet
    // without padding.
    EXPECT_EQ(body.find_first_of("=+/"), std::string::npos) << body;
  }
}

TEST(RandomToken, Distinct) {
  std::set<std::string> seen;
  // All 64 draws of 32 bytes must differ, so the set ends with exactly 64 entries.
  for (int i = 0; i < 64; ++i) seen.insert(RandomToken("qor_inv_", 32).value());
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUID, Version4Form) {
  for (int i = 0; i < 200; ++i) {
    auto id = UUID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    // Positions 8, 13, 18 and 23 are the hyphens of the 8-4-4-4-12 layout. Index 14 is the version
    // digit, and index 19 is the variant digit, which must be 8, 9, a or b.
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[p], '-') << *id;
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef-"), std::string::npos) << *id;
  }
}

TEST(Hash, IsSha256OfWholeText) {
  const Digest d = Hash("qor_at_abc");
  const std::string want = qor::crypto::Sha256("qor_at_abc");
  // Digest holds the raw 32 digest bytes and is compared byte for byte with Sha256's output. The
  // prefix is part of the hashed text, so hashing without it gives a different digest.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data()), d.size()), want);
  EXPECT_NE(Hash("qor_at_abc"), Hash("abc"));
  // Known vector: SHA-256("abc").
  EXPECT_EQ(
      qor::crypto::HexEncode(std::string(reinterpret_cast<const char*>(Hash("abc").data()), 32)),
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PKCEChallenge, Rfc7636Vector) {
  // RFC 7636, appendix B.
  EXPECT_EQ(PKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(EqualString, Cases) {
  struct Case {
    const char* name;
    std::string_view a;
    std::string_view b;
    bool want;
  };
  // The embedded-nul views carry explicit lengths, so the NUL stays inside them and equality must
  // compare all three bytes rather than stop at the first zero byte.
  const Case kCases[] = {
      {"equal", "secret", "secret", true},
      {"empty", "", "", true},
      {"different length", "secret", "secret1", false},
      {"prefix", "sec", "secret", false},
      {"last byte differs", "secreT", "secret", false},
      {"embedded nul", std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualString(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace keelhouse::secure
