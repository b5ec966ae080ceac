/*
 * Checks that ObjectMembers returns decoded names with raw value spans, and that it refuses
 * non-objects, malformed or trailing input, repeated names and excess depth.
 */
#include "libs/json/members.hpp"

#include <gtest/gtest.h>

namespace qor::json {
namespace {

TEST(ObjectMembersTest, SpansAndNames) {
  const std::string text = R"( { "a" : "x y" , "b\u0063":{"n": [1, 2]}, "a":-1.50e3 } )";
  // kLastWins is needed because "a" occurs twice; both occurrences come back, in text order.
  auto members = ObjectMembers(text, {.repeated_members = RepeatedMembers::kLastWins});
  ASSERT_TRUE(members) << members.error().Message();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].name, "a");
  EXPECT_EQ((*members)[0].value, R"("x y")");
  EXPECT_EQ((*members)[1].name, "bc");
  EXPECT_EQ((*members)[1].value, R"({"n": [1, 2]})");
  EXPECT_EQ((*members)[2].name, "a");
  EXPECT_EQ((*members)[2].value, "-1.50e3");
  // The spans are views into the text, not copies.
  EXPECT_GE((*members)[0].value.data(), text.data());
  EXPECT_LT((*members)[0].value.data(), text.data() + text.size());
}

TEST(ObjectMembersTest, Refusals) {
  struct Case {
    std::string_view text;
    DecodeOptions options;
  };
  const Case cases[] = {
      {"[1]", {}},
      {"\"s\"", {}},
      {"{\"a\":1,}", {}},
      {"{\"a\":1} x", {}},
      {"{\"a\":1,\"a\":2}", {}},
      {"{\"a\":[[1]]}", {.max_depth = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(ObjectMembers(c.text, c.options));
  }
  // An empty object is a success with no members, not an error.
  auto empty = ObjectMembers("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace qor::json
