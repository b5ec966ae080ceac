/*
 * Checks Error through its public surface: chains built by Wrap and WrapAs, sentinels given their
 * own messages, Join output and matching, Fail from Result, and payload lookup through wrapping
 * and joining.
 */
#include "libs/base/error.hpp"

#include <gtest/gtest.h>

#include "libs/base/result.hpp"

namespace qor {
namespace {

const Sentinel kErrA{ErrorKind::kNotFound, "a not found"};
const Sentinel kErrB{ErrorKind::kConflict, "b conflict"};

TEST(Error, WrapKeepsKindSentinelAndChain) {
  // Text is read from the outermost context inward, and the kind and sentinel both come from the
  // innermost error.
  Error e = Wrap(Wrap(kErrA, "load row"), "get project");
  EXPECT_EQ(e.Message(), "get project: load row: a not found");
  EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(e.Is(kErrA));
  EXPECT_FALSE(e.Is(kErrB));
  EXPECT_EQ(e.sentinel(), &kErrA);
}

TEST(Error, SentinelWithOwnMessageStillMatches) {
  Error e(kErrA, "project p1 is gone");
  EXPECT_TRUE(e.Is(kErrA));
  EXPECT_EQ(e.Message(), "project p1 is gone");
}

TEST(Error, WrapAsChangesKindButKeepsSentinel) {
  Error e = WrapAs(kErrA, ErrorKind::kInternal, "decode");
  EXPECT_EQ(e.kind(), ErrorKind::kInternal);
  EXPECT_TRUE(e.Is(kErrA));
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
}

TEST(Error, JoinPrintsOnePerLineAndMatchesAny) {
  // The kind comes from the first member, which has no sentinel, while Is still finds both
  // sentinels further along.
  Error e = Join({Error(ErrorKind::kInvalidArgument, "first"), Error(kErrB), Error(kErrA)});
  EXPECT_EQ(e.Message(), "first\nb conflict\na not found");
  EXPECT_EQ(e.kind(), ErrorKind::kInvalidArgument);
  EXPECT_TRUE(e.Is(kErrA));
  EXPECT_TRUE(e.Is(kErrB));
  EXPECT_EQ(e.Joined().size(), 3u);
  EXPECT_EQ(Join({Error(kErrA)}).Message(), "a not found");
}

TEST(Error, ResultFailWraps) {
  // kErrA converts implicitly to an Error, which Fail then wraps with the "lookup" context.
  auto f = []() -> Result<int> { return Fail(kErrA, "lookup"); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "lookup: a not found");
}

TEST(Error, PayloadFoundThroughWrapAndJoin) {
  // Two distinct static objects have distinct addresses, so key and other act as different keys
  // even though both hold 0.
  static const int key = 0;
  static const int other = 0;
  Error e = WithPayload(Error(kErrA), &key, std::make_shared<const int>(7));
  EXPECT_EQ(e.Message(), "a not found");
  EXPECT_TRUE(e.Is(kErrA));
  Error wrapped = Join({Error(kErrB), Wrap(e, "ctx")});
  ASSERT_NE(wrapped.Payload(&key), nullptr);
  EXPECT_EQ(*static_cast<const int*>(wrapped.Payload(&key)), 7);
  EXPECT_EQ(wrapped.Payload(&other), nullptr);
  EXPECT_EQ(Error(kErrA).Payload(&key), nullptr);
}

}  // namespace
}  // namespace qor
