/*
 * Tests the credential's decoding, JSON form, header application, redaction and secret lending.
 * Wire builds keelhouse's JSON by plain concatenation, Decoded turns it into a Credential, and
 * most tests compare the returned error message against the expected text, with empty meaning
 * success. Expiry cases are measured from the fixed instant kNow, so the 15-second skew can be
 * probed at exact offsets. The last test calls LendSecret directly, to observe that its buffer is
 * zeroed after success, failure and an exception.
 */
#include "services/portlatch/internal/domain/credential.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <string>

#include "libs/base/strcat.hpp"
#include "libs/timefmt/timefmt.hpp"

namespace portlatch::domain {
namespace {

using namespace std::chrono_literals;

// A fixed instant keeps the expiry cases independent of the real clock.
const qor::Time kNow = qor::Time(std::chrono::seconds(1'767'225'600));  // 2026-01-01T00:00:00Z

// Nothing is escaped, so secrets must be passed already in JSON escape form. The version is always
// "v7", and extra is spliced in just before the closing brace.
std::string Wire(std::string_view kind, std::string_view secret, std::string_view header = "",
                 std::string_view scheme = "", std::string_view extra = "") {
  return qor::StrCat(R"({"kind":")", kind, R"(","secret":")", secret, R"(","header":")", header,
                     R"(","scheme":")", scheme, R"(","version":"v7")", extra, "}");
}

// Records a failed decode as a non-fatal expectation and still returns the credential.
Credential Decoded(const std::string& wire) {
  Credential c;
  EXPECT_TRUE(c.UnmarshalJSON(wire)) << wire;
  return c;
}

std::string Text(const qor::Status& st) { return st ? "" : st.error().Message(); }

TEST(CredentialDecode, Table) {
  struct Case {
    const char* name;
    std::string wire;
    std::string want;
  };
  // "kind before secret" carries both an unsupported kind and a secret with a blank; the kind
  // error wins, which shows the check order.
  const Case kCases[] = {
      {"bearer", Wire("oauth2_bearer", "tok"), ""},
      {"unknown member ignored", Wire("api_token", "tok", "", "", R"(,"extra":1)"), ""},
      {"kind before secret", Wire("basic", "has blank"), "unsupported credential kind"},
      {"not an object", "[1]", "invalid credential response"},
      {"secret with blank", Wire("api_token", "a b"), "invalid credential secret"},
      {"secret with tab", Wire("api_token", "a\\tb"), "invalid credential secret"},
      {"secret above 126", Wire("api_token", "a\x7f"), "invalid credential secret"},
      {"secret non-ASCII", Wire("api_token", "caf\xc3\xa9"), "invalid credential secret"},
      {"empty secret", Wire("api_token", ""), "invalid credential secret"},
      {"65536 visible bytes", Wire("api_token", std::string(65536, 'x')), ""},
      {"65537 bytes", Wire("api_token", std::string(65537, 'x')), "invalid credential secret"},
      {"bad header", Wire("api_token", "t", "X_Key"), "invalid credential header"},
      {"bad scheme", Wire("api_token", "t", "Authorization", "Be arer"),
       "invalid credential scheme"},
      {"version 129",
       R"({"kind":"api_token","secret":"t","version":")" + std::string(129, 'v') + "\"}",
       "invalid credential version"},
      {"version 128",
       R"({"kind":"api_token","secret":"t","version":")" + std::string(128, 'v') + "\"}", ""},
      {"expiry null", Wire("api_token", "t", "", "", R"(,"expires_at":null)"), ""},
      {"expiry text", Wire("api_token", "t", "", "", R"(,"expires_at":"2026-01-01T00:00:00Z")"),
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Credential cred;
    qor::Status st = cred.UnmarshalJSON(c.wire);
    EXPECT_EQ(Text(st), c.want);
    if (!st) {
      // No error message may quote the secret text "has blank", whichever check failed.
      EXPECT_EQ(st.error().Message().find("has blank"), std::string::npos);
    }
  }
}

// Two failures of different sorts, a bad field and broken JSON, leave both the JSON form and the
// applied secret exactly as before.
TEST(CredentialDecode, FailureKeepsPreviousValue) {
  Credential c = Decoded(Wire("api_token", "first", "X-Api-Key"));
  const std::string before = c.MarshalJSON().value();
  EXPECT_FALSE(c.UnmarshalJSON(Wire("api_token", "a b", "Authorization", "Bearer")));
  EXPECT_FALSE(c.UnmarshalJSON("{"));
  EXPECT_EQ(c.MarshalJSON().value(), before);
  qor::net::HeaderFields headers;
  ASSERT_TRUE(c.Apply(&headers, "X-Api-Key", "", kNow));
  EXPECT_EQ(headers.at(0).value, "first");
}

TEST(CredentialMarshal, ExactBytesWithoutSecret) {
  // An expiry given at +01:00 with half a second is written back normalised to UTC, with the
  // fraction kept.
  Credential c = Decoded(Wire("oauth2_bearer", "s3cr3t", "Authorization", "Bearer",
                              R"(,"expires_at":"2026-01-01T00:00:00.500+01:00")"));
  EXPECT_EQ(c.MarshalJSON().value(),
            R"({"expires_at":"2025-12-31T23:00:00.5Z","header":"Authorization",)"
            R"("kind":"oauth2_bearer","redacted":true,"scheme":"Bearer","version":"v7"})");
  // An empty credential still writes every key, with null expiry and empty strings.
  EXPECT_EQ(
      Credential().MarshalJSON().value(),
      R"({"expires_at":null,"header":"","kind":"","redacted":true,"scheme":"","version":""})");
}

// The credential expires at kNow plus ahead, formatted as RFC 3339 text.
std::string ExpiringWire(qor::Nanos ahead, std::string_view header = "",
                         std::string_view scheme = "") {
  return Wire(
      "oauth2_bearer", "tok", header, scheme,
      qor::StrCat(R"(,"expires_at":")", qor::timefmt::FormatRFC3339Nano(kNow + ahead), "\""));
}

TEST(CredentialApply, Table) {
  struct Case {
    const char* name;
    std::string wire;
    const char* expected_header;
    const char* expected_scheme;
    std::string want_error;
    std::string want_name;
    std::string want_value;
  };
  // 10 s and 15 s fall inside the skew and fail; 20 s passes.
  const Case kCases[] = {
      {"expires in 10 s", ExpiringWire(10s), "Authorization", "Bearer", "credential is expired", "",
       ""},
      {"expires in 15 s", ExpiringWire(15s), "Authorization", "Bearer", "credential is expired", "",
       ""},
      {"expires in 20 s", ExpiringWire(20s), "Authorization", "Bearer", "", "Authorization",
       "Bearer tok"},
      {"own header in other case", Wire("oauth2_bearer", "tok", "authorization", "Bearer"),
       "Authorization", "Bearer", "", "Authorization", "Bearer tok"},
      {"expected header written canonically", Wire("api_token", "tok"), "x-API-key", "", "",
       "X-Api-Key", "tok"},
      {"other header", Wire("api_token", "tok", "X-Token"), "Authorization", "",
       "credential header does not match provider manifest", "", ""},
      {"scheme case differs", Wire("oauth2_bearer", "tok", "", "bearer"), "Authorization", "Bearer",
       "credential scheme does not match provider manifest", "", ""},
      {"empty expected scheme, bare secret", Wire("api_token", "tok"), "X-Shopify-Access-Token", "",
       "", "X-Shopify-Access-Token", "tok"},
      {"empty expected scheme, credential brings one", Wire("api_token", "tok", "", "Bearer"),
       "Authorization", "", "credential scheme does not match provider manifest", "", ""},
      {"bad expected header", Wire("api_token", "tok"), "X Key", "",
       "invalid provider credential target", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Credential cred = Decoded(c.wire);
    // The lower-case "authorization" is pre-seeded so replacement can be seen. Cases that write
    // Authorization end with 2 fields, and the others append a third.
    qor::net::HeaderFields headers = {{"authorization", "old"}, {"Accept", "*/*"}};
    qor::Status st = cred.Apply(&headers, c.expected_header, c.expected_scheme, kNow);
    EXPECT_EQ(Text(st), c.want_error);
    if (!st) continue;
    ASSERT_EQ(headers.size(), c.want_name == "Authorization" ? 2u : 3u);
    EXPECT_EQ(headers.back().name, c.want_name);
    EXPECT_EQ(headers.back().value, c.want_value);
  }
}

// A null header list and an empty credential are refused before anything is written.
TEST(CredentialApply, RefusesMissingHeadersAndEmptySecret) {
  EXPECT_EQ(Text(Decoded(Wire("api_token", "t")).Apply(nullptr, "Authorization", "", kNow)),
            "invalid provider credential target");
  qor::net::HeaderFields headers;
  EXPECT_EQ(Text(Credential().Apply(&headers, "Authorization", "", kNow)), "credential is empty");
}

TEST(CredentialRedact, RawAndJSONEscapedForms) {
  // The secret holds " \ < in the wire as JSON escapes.
  Credential c = Decoded(Wire("api_token", R"(a\"b\\c<d)"));
  const std::string raw = R"(x a"b\c<d y)";
  const std::string echoed = R"({"echo":"a\"b\\c\u003cd"})";
  EXPECT_EQ(c.Redact(raw), "x [REDACTED] y");
  EXPECT_EQ(c.Redact(echoed), R"({"echo":"[REDACTED]"})");
  EXPECT_EQ(Credential().Redact("unchanged"), "unchanged");
}

// The callback sees the kind and secret. A missing callback, an empty credential and an expiry
// inside the skew each fail before use runs, and an error from use is passed through unchanged.
TEST(CredentialWithSecret, LendsACopyAndChecksExpiry) {
  Credential c = Decoded(Wire("api_token", "tok"));
  std::string seen;
  ASSERT_TRUE(c.WithSecret(kNow, [&](const CredentialKind& kind, std::string_view secret) {
    seen = qor::StrCat(kind.value, ":", secret);
    return qor::Ok();
  }));
  EXPECT_EQ(seen, "api_token:tok");
  EXPECT_EQ(Text(c.WithSecret(kNow, nullptr)), "credential secret callback is invalid");
  EXPECT_EQ(Text(Credential().WithSecret(kNow, [](auto&&, auto) { return qor::Ok(); })),
            "credential secret callback is invalid");
  EXPECT_EQ(
      Text(Decoded(ExpiringWire(10s)).WithSecret(kNow, [](auto&&, auto) { return qor::Ok(); })),
      "credential is expired");
  const qor::Status failed = c.WithSecret(kNow, [](auto&&, auto) {
    return qor::Status(qor::Fail(qor::ErrorKind::kUnavailable, "login refused"));
  });
  EXPECT_EQ(Text(failed), "login refused");
}

// The 6-byte buffer matches the length of "secret", as LendSecret requires.
TEST(LendSecret, WipesOnEveryWayOut) {
  const auto zero = [](const std::array<char, 6>& b) {
    return std::all_of(b.begin(), b.end(), [](char ch) { return ch == 0; });
  };
  std::array<char, 6> buffer{};
  std::string seen;
  ASSERT_TRUE(internal::LendSecret(buffer, "api_token", "secret", [&](auto&&, std::string_view s) {
    seen = s;
    return qor::Ok();
  }));
  EXPECT_EQ(seen, "secret");
  EXPECT_TRUE(zero(buffer));

  // Refilled with non-zero bytes, so the next wipe is observed afresh.
  buffer.fill('x');
  EXPECT_FALSE(internal::LendSecret(buffer, "api_token", "secret", [](auto&&, auto) {
    return qor::Status(qor::Fail(qor::ErrorKind::kUnavailable, "failed"));
  }));
  EXPECT_TRUE(zero(buffer));

  buffer.fill('x');
  // The exception escapes LendSecret, yet the buffer is still zeroed by the guard's destructor
  // during unwinding.
  EXPECT_THROW(static_cast<void>(internal::LendSecret(
                   buffer, "api_token", "secret",
                   [](auto&&, auto) -> qor::Status { throw std::runtime_error("boom"); })),
               std::runtime_error);
  EXPECT_TRUE(zero(buffer));
}

}  // namespace
}  // namespace portlatch::domain
