/*
 * Checks that the pattern set compiles and that MatchResourceID accepts ids of 1 to 128 characters
 * that start with a letter or digit. It also checks that it refuses empty text, a leading '-' or
 * '.', '/', ':', spaces, 129 characters and a trailing line feed.
 */
#include "services/keelhouse/internal/mediaprovider/patterns.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libs/pattern/testing.hpp"
#include "services/keelhouse/internal/mediaprovider/records.hpp"

namespace keelhouse::mediaprovider {
namespace {

TEST(Patterns, Compile) { EXPECT_TRUE(CompilePatterns()); }

TEST(Patterns, AcceptAndRefuse) {
  const qor::pattern::testing::MatchCase kCases[] = {
      {"resource id",
       MatchResourceID,
       {"a", "9", "soul-v2.1_hd", "Z" + std::string(127, '.')},
       {"", "-a", ".a", "a/b", "a:b", "a b", "Z" + std::string(128, 'a'), "abc\n"}},
  };
  qor::pattern::testing::ExpectMatches(kCases);
}

}  // namespace
}  // namespace keelhouse::mediaprovider
