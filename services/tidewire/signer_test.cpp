/*
 * Tests that Sign emits exactly the documented layout. Verify must refuse every malformed, wrongly
 * tagged or wrongly typed token with the same ErrInvalidToken and leave the output untouched, yet
 * ignore undeclared members. Also covers the key-length edge and the shape of random ids.
 */
#include "services/tidewire/signer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"

namespace tidewire {
namespace {

using qor::crypto::Base64UrlRaw;

// Exactly the minimum length that newTokenSigner accepts.
const std::string kKey(32, 'k');

struct Claims {
  std::string sub;
  std::int64_t n = 0;
};
void WriteJson(qor::json::Writer& w, const Claims& c) {
  w.BeginObject().Key("sub").String(c.sub).Key("n").Int(c.n).EndObject();
}
void DecodeJson(qor::json::ObjectReader& o, Claims& c) {
  o.Field("sub", c.sub);
  o.Field("n", c.n);
}

// A token over any header and claims text, correctly tagged under key.
std::string Craft(std::string_view key, std::string_view header, std::string_view claims) {
  // Tags any header under any key, so tests can get past the tag check and reach the header and
  // claims checks.
  std::string token = Base64UrlRaw(header) + "." + Base64UrlRaw(claims);
  return token + "." + Base64UrlRaw(qor::crypto::HmacSha256(key, token));
}

TEST(TokenSigner, SignsTheFixedHeader) {
  auto signer = newTokenSigner(kKey);
  ASSERT_TRUE(signer);
  auto token = signer->Sign(Claims{"u1", 7});
  ASSERT_TRUE(token);
  // Equality with the crafted token fixes the header member order and the claims member order byte
  // for byte.
  EXPECT_EQ(*token, Craft(kKey, R"({"alg":"HS256","typ":"JWT"})", R"({"sub":"u1","n":7})"));
  Claims back;
  ASSERT_TRUE(signer->Verify(*token, back));
  EXPECT_EQ(back.sub, "u1");
  EXPECT_EQ(back.n, 7);
}

TEST(TokenSigner, VerifyRefuses) {
  auto signer = newTokenSigner(kKey);
  ASSERT_TRUE(signer);
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  const std::string claims = R"({"sub":"u1","n":1})";
  const std::string good = Craft(kKey, header, claims);
  const std::string other_key(32, 'o');
  struct Case {
    const char* name;
    std::string token;
  };
  // "another key, broken header" fails just like "another key", because the tag is compared before
  // the header is decoded. "claims changed after signing" keeps the old tag, and "tag padded"
  // appends '=' to the tag.
  const Case cases[] = {
      {"four parts", good + ".x"},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"empty middle part", Base64UrlRaw(header) + ".." + good.substr(good.rfind('.') + 1)},
      {"empty", ""},
      {"typ in lower case", Craft(kKey, R"({"alg":"HS256","typ":"jwt"})", claims)},
      {"alg a number", Craft(kKey, R"({"alg":256,"typ":"JWT"})", claims)},
      {"alg none", Craft(kKey, R"({"alg":"none","typ":"JWT"})", claims)},
      {"no typ", Craft(kKey, R"({"alg":"HS256"})", claims)},
      {"header not JSON", Craft(kKey, "HS256", claims)},
      {"another key", Craft(other_key, header, claims)},
      {"another key, broken header", Craft(other_key, "{", claims)},
      {"claims changed after signing",
       Base64UrlRaw(header) + "." + Base64UrlRaw(R"({"sub":"u2","n":1})") +
           good.substr(good.rfind('.'))},
      {"tag padded", good + "="},
      {"claims of the wrong type", Craft(kKey, header, R"({"sub":1})")},
      {"claims not JSON", Craft(kKey, header, "{")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset values let the loop confirm that a failed Verify leaves claims unchanged.
    Claims out{"kept", 3};
    qor::Status s = signer->Verify(c.token, out);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrInvalidToken));
    EXPECT_EQ(s.error().Message(), "invalid token");
    EXPECT_EQ(out.sub, "kept");
  }
}

// An extra header member ("kid") and an extra claims member are both skipped under the lenient
// decode rules.
TEST(TokenSigner, VerifyIgnoresUndeclaredMembers) {
  auto signer = newTokenSigner(kKey);
  ASSERT_TRUE(signer);
  Claims out;
  ASSERT_TRUE(signer->Verify(
      Craft(kKey, R"({"alg":"HS256","typ":"JWT","kid":"k1"})", R"({"sub":"u1","extra":[1]})"),
      out));
  EXPECT_EQ(out.sub, "u1");
}

// 31 bytes fail with the exact message, and 32 bytes succeed.
TEST(TokenSigner, KeyLength) {
  auto short_key = newTokenSigner(std::string(31, 'k'));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Message(), "signing key must contain at least 32 bytes");
  EXPECT_TRUE(newTokenSigner(std::string(32, 'k')));
}

// 4 prefix characters plus 24 encoded characters decode back to 18 bytes, and two calls give
// different ids.
TEST(RandomID, PrefixAnd24Characters) {
  auto a = randomID("rtt_");
  auto b = randomID("rtt_");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_EQ(a->size(), 4u + 24u);
  EXPECT_TRUE(a->starts_with("rtt_"));
  auto raw = qor::crypto::Base64Decode(a->substr(4), qor::crypto::Base64Form::kRawUrl);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 18u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tidewire
