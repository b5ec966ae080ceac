/*
 * Checks that the outreach patterns compile and that each matcher accepts and refuses chosen
 * sample strings. The samples probe length limits, character classes, prefixes, letter case and a
 * trailing line feed.
 */
#include "services/keelhouse/internal/outreachcontrol/patterns.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libs/pattern/testing.hpp"
#include "services/keelhouse/internal/outreachcontrol/records.hpp"

namespace keelhouse::outreachcontrol {
namespace {

using qor::pattern::testing::MatchCase;

// CompilePatterns builds the shared set here if no earlier call has done so.
TEST(Patterns, Compile) { EXPECT_TRUE(CompilePatterns()); }

TEST(Patterns, AcceptAndRefuse) {
  // Holds exactly 32 lower-case hex digits, the body each reference pattern requires. substr(1)
  // and substr(2) below give 31 and 30 digits, and appending "0" gives 33, all refused.
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  // Each case lists a label, the matcher, the strings it must accept, then the strings it must
  // refuse. Boundaries sit at the limits: "Z" plus 127 characters is the 128-character maximum for
  // a resource id, and plus 128 is one over. For E.164, "+1234567" has the minimum seven digits,
  // while "+123456" (six) and "+1234567890123456" (sixteen) are refused.
  const MatchCase kCases[] = {
      {"resource id",
       MatchResourceID,
       {"a", "18c2f0e3a9b1.v2", "Label_1-x", "Z" + std::string(127, '_')},
       {"", "_a", "a b", "a/b", "Z" + std::string(128, 'a'), "a\n"}},
      {"fingerprint",
       MatchFingerprint,
       {"oin_" + hex32},
       {"oin_", "oin_" + hex32.substr(1), "oin_" + hex32 + "0", "OIN_" + hex32,
        "oin_0123456789ABCDEF0123456789abcdef", "omref_" + hex32, "oin_" + hex32 + "\n"}},
      {"message reference",
       MatchMessageRef,
       {"omref_" + hex32},
       {"omref_" + hex32.substr(1), "oin_" + hex32, "omref_" + hex32 + "\n",
        "omref_g123456789abcdef0123456789abcdef"}},
      {"attachment reference",
       MatchAttachmentRef,
       {"oatt_" + hex32},
       {"oatt_" + hex32.substr(2), "oatt-" + hex32, "oatt_" + hex32 + "\n"}},
      {"history id",
       MatchHistoryID,
       {"0", "1234567", std::string(32, '9')},
       {"", "-1", "12a", " 1", std::string(33, '9'), "1\n"}},
      {"e-mail",
       MatchEmail,
       {"a@b.c", "support@shop.example"},
       {"", "a@b", "a@b@c.d", "a @b.c", "a@b.c\n", "a@b.c "}},
      {"E.164",
       MatchE164,
       {"+4915112345678", "+1234567"},
       {"+0123456789", "4915112345678", "+123456", "+1234567890123456", "+1234567\n"}},
      {"safe code",
       MatchSafeCode,
       {"a", "0", "rate_limited", "auth-expired", "x" + std::string(127, '-')},
       {"", "_a", "-a", "Rate", "a.b", "a b", "x" + std::string(128, 'a'), "a\n"}},
      {"clock",
       MatchClock,
       {"00:00", "12:34", "23:59"},
       {"24:00", "12:60", "1:00", "12:00\n", "12.00", ""}},
  };
  // Each refusal ending in "\n" shows that a trailing line feed is not taken as the end of the
  // text.
  qor::pattern::testing::ExpectMatches(kCases);
}

}  // namespace
}  // namespace keelhouse::outreachcontrol
