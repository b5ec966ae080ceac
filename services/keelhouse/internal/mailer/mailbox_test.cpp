/*
 * Table tests for the mailbox and display-text checks. Each ValidMailbox case gives the expected
 * result for both forms. Each ValidMailText case uses a limit of 120 characters, the same limit
 * the invitation sender applies to names.
 */
#include "services/keelhouse/internal/mailer/mailbox.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keelhouse::mailer {
namespace {

TEST(ValidMailbox, Cases) {
  struct Case {
    const char* name;
    std::string value;
    bool bare;
    bool with_name;
  };
  // Every value accepted in the bare form is also accepted with a display name; values with
  // brackets, blanks or comments pass only the second form.
  const Case kCases[] = {
      {"plain address", "ann@example.com", true, true},
      {"dotted local part", "ann.lee+qor@mail.example.com", true, true},
      {"display name", "Ann Lee <ann@example.com>", false, true},
      {"quoted display name", "\"Lee, Ann\" <ann@example.com>", false, true},
      {"display name with initials", "J. R. Doe <jrd@example.com>", false, true},
      {"angle brackets only", "<ann@example.com>", false, true},
      {"leading blank", " ann@example.com", false, true},
      {"trailing blank", "ann@example.com ", false, true},
      {"comment", "ann@example.com (Ann)", false, true},
      {"non-ASCII local part", "j\xc3\xb8rn@example.com", true, true},
      {"empty", "", false, false},
      {"no at sign", "ann.example.com", false, false},
      {"empty domain", "ann@", false, false},
      {"empty local part", "@example.com", false, false},
      {"two addresses", "a@example.com, b@example.com", false, false},
      {"line feed", "ann@example.com\n", false, false},
      {"header injection", "ann@example.com\r\nBcc: x@y.z", false, false},
      {"double dot", "ann..lee@example.com", false, false},
      {"unclosed bracket", "Ann <ann@example.com", false, false},
      {"space in address", "ann lee@example.com", false, false},
  };
  // SCOPED_TRACE tags any failure in the loop with the case name, since all cases share one test.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidMailbox(c.value, MailboxForm::kBareAddress), c.bare);
    EXPECT_EQ(ValidMailbox(c.value, MailboxForm::kWithDisplayName), c.with_name);
  }
}

TEST(ValidMailText, Cases) {
  struct Case {
    const char* name;
    std::string value;
    bool want;
  };
  const Case kCases[] = {
      {"plain", "Acme", true},
      {"120 characters", std::string(120, 'a'), true},
      {"121 characters", std::string(121, 'a'), false},
      {"120 characters after trimming", "  " + std::string(120, 'a') + " ", true},
      {"120 non-ASCII characters",
       [] {
         std::string s;
         // Each two-byte sequence is one code point, so 240 bytes count as 120 characters and
         // pass, while 121 ASCII letters fail.
         for (int i = 0; i < 120; ++i) s += "\xc3\xa9";
         return s;
       }(),
       true},
      {"blanks only", "   ", false},
      {"empty", "", false},
      {"tab inside", "Ac\tme", false},
      {"DEL", "Ac\x7fme", false},
      {"C1 control", "Ac\xc2\x85me", false},
      {"markup is text", "<b>&", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidMailText(c.value, 120), c.want);
  }
}

}  // namespace
}  // namespace keelhouse::mailer
