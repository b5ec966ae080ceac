/*
 * Checks the capability token issuer against a fake clock. It covers the key and TTL limits of the
 * constructor, issuing from a binding, the expiry boundary, bindings that are refused, and tokens
 * that are malformed or forged. A token is "payload.mac". The helpers below build the MAC the same
 * way the issuer does with the shared test key, so tests can sign any claims or bytes without
 * going through Issue and check Inspect on its own.
 */
#include "services/keelhouse/internal/clientcapabilities/token.hpp"

#include <gtest/gtest.h>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::clientcapabilities {
namespace {

using namespace std::chrono_literals;

// Exactly 32 bytes, the smallest key the issuer accepts, as SetUpRefusals shows with 31.
const std::string kKey(32, 'k');
// Half a second past a whole second, so that the rounding of exp shows.
const qor::Time kStart = qor::Time{std::chrono::seconds(1'800'000'000)} + 500ms;

Binding ValidBinding() {
  Binding b;
  b.id = "capb_abcdefghijklmnopqrstuvwx";
  b.workspace_id = "11111111-1111-4111-8111-111111111111";
  b.owner_user_id = "22222222-2222-4222-8222-222222222222";
  b.agent_id = "agt_helper";
  b.session_id = "ses_1";
  b.device_id = "device-1";
  b.host_generation = 3;
  b.binding_generation = 1;
  b.access_generation = "gen_0123456789abcdef0123456789abcdef";
  return b;
}

// gtest ASSERT macros cannot return from a non-void helper, so a failed construction is recorded
// with EXPECT and the helper yields null.
std::unique_ptr<TokenIssuer> Issuer(const qor::Clock& clock, std::string key = kKey,
                                    qor::Nanos ttl = 30s) {
  auto issuer = NewTokenIssuer(key, ttl, &clock);
  EXPECT_TRUE(issuer) << issuer.error().Message();
  return issuer ? std::move(*issuer) : nullptr;
}

// A token over any payload part, signed as the issuer signs.
std::string SignedPart(const std::string& part) {
  // The MAC covers kTokenLabel followed by the encoded payload text, not the decoded bytes. Its 32
  // bytes become 43 unpadded base64url characters (ceil(32*4/3) = 43), which IssueAndExpiry
  // checks.
  return part + "." +
         qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(kKey, std::string(kTokenLabel) + part));
}
// Base64url-encodes raw payload bytes first, so callers can sign text that is not valid JSON.
std::string Signed(std::string_view payload) {
  return SignedPart(qor::crypto::Base64UrlRaw(payload));
}

// The same identity as ValidBinding, with the times supplied by the caller so tests can place iat
// and exp freely.
TokenClaims ValidClaims(std::int64_t iat, std::int64_t exp) {
  TokenClaims c;
  c.protocol = std::string(kProtocol);
  c.audience = std::string(kTokenAudience);
  c.jti = "capj_abcdefghijklmnopqrstuvwx";
  c.binding_id = "capb_abcdefghijklmnopqrstuvwx";
  c.binding_generation = 1;
  c.access_generation = "gen_0123456789abcdef0123456789abcdef";
  c.workspace_id = "11111111-1111-4111-8111-111111111111";
  c.owner_user_id = "22222222-2222-4222-8222-222222222222";
  c.agent_id = "agt_helper";
  c.session_id = "ses_1";
  c.device_id = "device-1";
  c.host_generation = 3;
  c.issued_at = iat;
  c.expires_at = exp;
  return c;
}

// The claims' JSON padded with an ignored member to exactly `size` bytes.
std::string PaddedPayload(const TokenClaims& c, std::size_t size) {
  // EncodeClaims ends with '}': drop it, append an empty "pad" member, then fill its value with
  // 'p'. The fill goes before the last two characters, which are the closing quote and brace.
  // `size` must be at least the length after the member is added, since the fill count is size
  // minus that length.
  std::string json = EncodeClaims(c);
  json.pop_back();
  json += ",\"pad\":\"\"}";
  json.insert(json.size() - 2, std::string(size - json.size(), 'p'));
  return json;
}

TEST(ClientCapabilityToken, SetUpRefusals) {
  qor::FakeClock clock(kStart);
  EXPECT_EQ(NewTokenIssuer(std::string(31, 'k'), 30s, &clock).error().Message(),
            "client capability token key must be at least 32 bytes");
  // Zero, negative and one nanosecond over a minute are refused; the exact ends 1ns and 1min are
  // accepted below.
  for (qor::Nanos ttl : {qor::Nanos(0), qor::Nanos(-1), 1min + 1ns}) {
    EXPECT_EQ(NewTokenIssuer(kKey, ttl, &clock).error().Message(),
              "client capability token TTL must be between 1ns and 1m");
  }
  EXPECT_TRUE(NewTokenIssuer(kKey, 1ns, &clock));
  EXPECT_TRUE(NewTokenIssuer(kKey, 1min, &clock));
}

TEST(ClientCapabilityToken, IssueAndExpiry) {
  qor::FakeClock clock(kStart);
  auto issuer = Issuer(clock);
  auto issued = issuer->Issue(ValidBinding());
  ASSERT_TRUE(issued) << issued.error().Message();
  // The returned expiry keeps the clock's .5 s, while the claims below hold whole seconds rounded
  // down: 1'800'000'000.5 gives iat 1'800'000'000 and 1'800'000'030.5 gives exp 1'800'000'030.
  EXPECT_EQ(issued->second, kStart + 30s);  // the sub-second part is kept
  const std::string& token = issued->first;
  EXPECT_EQ(token.size() - token.find('.') - 1, 43u);

  auto claims = issuer->Inspect(token);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->issued_at, 1'800'000'000);
  EXPECT_EQ(claims->expires_at, 1'800'000'030);
  EXPECT_TRUE(claims->jti.starts_with("capj_"));
  // "capj_" plus 24 characters.
  EXPECT_EQ(claims->jti.size(), 29u);
  EXPECT_EQ(claims->access_generation, ValidBinding().access_generation);

  // Valid until the instant exp, expired at it.
  clock.Set(qor::Time{std::chrono::seconds(1'800'000'030)} - 1ns);
  // At exp minus 1ns the token is accepted, even though this is half a second before the expiry
  // Issue returned.
  EXPECT_TRUE(issuer->Inspect(token));
  clock.Set(qor::Time{std::chrono::seconds(1'800'000'030)});
  EXPECT_TRUE(issuer->Inspect(token).error().Is(domain::ErrExpired));
}

TEST(ClientCapabilityToken, IssueRefusesBindingsThatCannotCarryOne) {
  qor::FakeClock clock(kStart);
  auto issuer = Issuer(clock);
  struct Case {
    const char* name;
    std::function<void(Binding&)> change;
  };
  // Each case breaks one rule of an otherwise valid binding, so a pass shows that this rule alone
  // leads to ErrForbidden.
  const Case kCases[] = {
      {"revoked", [](Binding& b) { b.revoked_at = kStart; }},
      {"bad agent id", [](Binding& b) { b.agent_id = "a/b"; }},
      {"empty device", [](Binding& b) { b.device_id = ""; }},
      {"host generation 0", [](Binding& b) { b.host_generation = 0; }},
      {"binding generation 0", [](Binding& b) { b.binding_generation = 0; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Binding b = ValidBinding();
    c.change(b);
    auto issued = issuer->Issue(b);
    ASSERT_FALSE(issued);
    EXPECT_TRUE(issued.error().Is(domain::ErrForbidden));
  }
}

TEST(ClientCapabilityToken, IssueTimeAhead) {
  qor::FakeClock clock(kStart);
  auto issuer = Issuer(clock);
  const std::int64_t now = 1'800'000'000;
  // The clock stands at now + 0.5 s, so iat 60 s ahead is 59.5 s past the clock and is accepted,
  // while 61 s ahead is 60.5 s past it and is refused as expired.
  EXPECT_TRUE(issuer->Inspect(Signed(EncodeClaims(ValidClaims(now + 60, now + 90)))));
  EXPECT_TRUE(issuer->Inspect(Signed(EncodeClaims(ValidClaims(now + 61, now + 90))))
                  .error()
                  .Is(domain::ErrExpired));
}

TEST(ClientCapabilityToken, SubSecondLifetimeInOneSecondIsInvalid) {
  // 1'800'000'000.5 s plus 100 ms truncates to the same whole second for iat and exp. Issue
  // succeeds, but Inspect rejects iat equal to exp.
  qor::FakeClock clock(kStart);  // .5 s: 100 ms more stays in the same second
  auto issuer = Issuer(clock, kKey, 100ms);
  auto issued = issuer->Issue(ValidBinding());
  ASSERT_TRUE(issued);
  EXPECT_TRUE(issuer->Inspect(issued->first).error().Is(domain::ErrInvalidToken));
}

TEST(ClientCapabilityToken, MalformedTokens) {
  qor::FakeClock clock(kStart);
  auto issuer = Issuer(clock);
  auto issued = issuer->Issue(ValidBinding());
  ASSERT_TRUE(issued);
  const std::string token = issued->first;
  const std::string payload = token.substr(0, token.find('.'));
  const std::string mac = token.substr(token.find('.') + 1);
  std::string altered = payload;
  // Changes one character of the payload, always to a different letter, while the MAC stays the
  // same.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  const std::int64_t now = 1'800'000'000;
  TokenClaims wrong_audience = ValidClaims(now, now + 30);
  wrong_audience.audience = "qor-computer";
  TokenClaims bad_id = ValidClaims(now, now + 30);
  bad_id.session_id = "ses/1";
  TokenClaims zero_generation = ValidClaims(now, now + 30);
  zero_generation.binding_generation = 0;
  // Same length of key, different bytes: its tokens must fail the MAC check here.
  auto other = Issuer(clock, std::string(32, 'o'));
  struct Case {
    const char* name;
    std::string token;
  };
  // Every case must give ErrInvalidToken, not ErrExpired or some other kind, whether it fails at
  // parsing, at the MAC or at the claim rules.
  const Case kCases[] = {
      {"no dot", payload + mac},
      {"empty payload part", "." + mac},
      {"empty MAC part", payload + "."},
      {"a second dot in the MAC part", payload + "." + mac.substr(0, 20) + "." + mac.substr(20)},
      {"a MAC of another length", payload + "." + mac + "A"},
      {"an altered payload", altered + "." + mac},
      {"another key's token", other->Issue(ValidBinding())->first},
      {"payload not base64url", SignedPart("!!")},
      {"payload not JSON", Signed("not json")},
      {"another audience", Signed(EncodeClaims(wrong_audience))},
      {"a bad identifier", Signed(EncodeClaims(bad_id))},
      {"binding generation 0", Signed(EncodeClaims(zero_generation))},
      {"iat equal to exp", Signed(EncodeClaims(ValidClaims(now, now)))},
      {"iat 0", Signed(EncodeClaims(ValidClaims(0, now + 30)))},
      {"payload of 8193 bytes", Signed(PaddedPayload(ValidClaims(now, now + 30), 8193))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto claims = issuer->Inspect(c.token);
    ASSERT_FALSE(claims);
    EXPECT_TRUE(claims.error().Is(domain::ErrInvalidToken)) << claims.error().Message();
  }
  // Shows the other side of the size limit: 8192 JSON bytes are accepted where 8193 are refused.
  EXPECT_TRUE(issuer->Inspect(Signed(PaddedPayload(ValidClaims(now, now + 30), 8192))));
}

}  // namespace
}  // namespace keelhouse::clientcapabilities
