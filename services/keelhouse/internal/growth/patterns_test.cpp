/*
 * Checks that the growth patterns compile. For each matcher, it also checks a table of inputs that
 * must match and inputs that must not. The inputs cover the length bounds, a trailing line feed
 * and wrong letter case; for e-mail they also cover each whitespace character and a byte that is
 * not valid UTF-8.
 */
#include "services/keelhouse/internal/growth/patterns.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libs/pattern/testing.hpp"
#include "services/keelhouse/internal/growth/records.hpp"

namespace keelhouse::growth {
namespace {

using qor::pattern::testing::MatchCase;

TEST(Patterns, Compile) { EXPECT_TRUE(CompilePatterns()); }

TEST(Patterns, AcceptAndRefuse) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Each case gives a name, the matcher, inputs that must match and inputs that must not. The
  // bounds are worked out here. "A" plus 127 dashes is 128 characters, the longest key; plus 128
  // is one too many. For domains, "a", 251 b's and "c" make 253 characters; 252 b's make 254. For
  // E.164, "+1234567" has the minimum 7 digits, "+123456789012345" the maximum 15, and 16 digits
  // are refused.
  const MatchCase kCases[] = {
      {"media idempotency key",
       MatchMediaIdempotencyKey,
       {"a", "9", "midem_0123456789abcdef0123456789abcdef", "Key.v1_x-2",
        "A" + std::string(127, '-')},
       {"", "-a", ".a", "_a", "a b", "a/b", "a:b", "A" + std::string(128, 'b'), "key\n"}},
      {"media user id",
       MatchMediaUserID,
       {uuid, "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-7fff-ffff-ffffffffffff"},
       {"", "0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
        "{" + uuid + "}", uuid + "\n", "0f8fad5b-d9cb-469f-a165-70867728950", "not-a-uuid"}},
      {"currency", MatchCurrency, {"EUR", "JPY"}, {"", "eur", "EURO", "E R", "EUR\n"}},
      {"local time",
       MatchLocalTime,
       {"00:00", "09:30", "19:59", "23:59"},
       {"", "24:00", "23:60", "9:30", "09:5", "0930", "09:30:00", "09:30\n", "2a:00"}},
      {"E.164",
       MatchE164,
       {"+1234567", "+491701234567", "+123456789012345"},
       {"", "1234567", "+0123456", "+123456", "+1234567890123456", "+1 234567", "+1234567\n",
        "++1234567"}},
      {"e-mail",
       MatchEmail,
       {"a@b.c", "first.last+tag@example.co.uk", "ü@bücher.de", "a@b.c.d"},
       {"", "a", "a@b", "a@@b.c", "a@b@c.d", "a b@c.d", "a@b .c", "a@b.c\n", "a\t@b.c", "@b.c",
        "a@.c", "a@b.", "a\r@b.c", "a@b\f.c",
        // Not UTF-8: refused rather than read as a replacement character.
        "a\xff@b.c"}},
      {"domain",
       MatchDomain,
       {"a", "example.com", "xn--bcher-kva.de", "a-b.c0", "a" + std::string(251, 'b') + "c"},
       {"", "-a.com", "a.com-", ".a", "a.", "Example.com", "a_b.com", "a b",
        "a" + std::string(252, 'b') + "c", "a.com\n"}},
      {"model",
       MatchModel,
       {"gpt-5", "anthropic/claude:latest", "m.v1_x", "0", "A" + std::string(127, '/')},
       {"", "/model", ":m", "-m", "a b", "a@b", "A" + std::string(128, 'b'), "model\n"}},
  };
  qor::pattern::testing::ExpectMatches(kCases);
}

}  // namespace
}  // namespace keelhouse::growth
