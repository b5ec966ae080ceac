#pragma once
// Table checks of whole-text matchers, for the tests of packages that define patterns.
// Include from test sources only (it needs GoogleTest).

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::pattern::testing {

struct MatchCase {
  const char* name;
  bool (*match)(std::string_view);
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
};

// Expects every accepted text to match and every refused one not to, under the case's name.
inline void ExpectMatches(std::span<const MatchCase> cases) {
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& s : c.accepted) EXPECT_TRUE(c.match(s)) << s;
    for (const std::string& s : c.refused) EXPECT_FALSE(c.match(s)) << s;
  }
}

}  // namespace qor::pattern::testing
