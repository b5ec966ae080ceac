/*
 * Checks that matching covers the whole text and that a set with broken patterns reports only the
 * first one, while its good patterns keep working.
 */
#include "libs/pattern/pattern.hpp"

#include <gtest/gtest.h>

namespace qor::pattern {
namespace {

constexpr Spec kGood[] = {{"code", "^[a-z]{2}$"}, {"digits", "^[0-9]+$"}};

TEST(Set, MatchesWholeTextsOnly) {
  const Set set("sample", kGood);
  ASSERT_TRUE(set.status());
  struct Case {
    const char* name;
    std::size_t index;
    std::string_view text;
    bool match;
  };
  // "ab\n" must fail, because the trailing line feed is part of the text. The NUL case is a
  // three-byte view: cut at the NUL it would read "1", which matches digits, so false shows the
  // full length is used.
  const Case kCases[] = {
      {"exact", 0, "ab", true},
      {"longer", 0, "abc", false},
      {"trailing line feed", 0, "ab\n", false},
      {"embedded NUL", 1,
       std::string_view("1\0"
                        "2",
                        3),
       false},
      {"second pattern", 1, "123", true},
      {"second pattern refuses", 1, "12a", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set.FullMatch(c.index, c.text), c.match);
  }
}

TEST(Set, NamesTheFirstPatternThatDoesNotCompile) {
  // Two of the three specs are broken, but only "unclosed", the first of them, may appear in
  // status.
  constexpr Spec kBad[] = {{"fine", "^a$"}, {"unclosed", "^(a$"}, {"bad repeat", "^a{2,1}$"}};
  const Set set("sample", kBad);
  ASSERT_FALSE(set.status());
  EXPECT_EQ(set.status().error().Message(),
            "sample pattern unclosed does not compile: missing ): ^(a$");
  // The patterns that compiled still match; the broken ones never do.
  EXPECT_TRUE(set.FullMatch(0, "a"));
  // The broken pattern still occupies index 1, so the index is valid and simply never matches.
  EXPECT_FALSE(set.FullMatch(1, "a"));
}

}  // namespace
}  // namespace qor::pattern
