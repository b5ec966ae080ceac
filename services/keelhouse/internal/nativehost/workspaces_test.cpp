/*
 * Checks that Apply copies the intent's generation and fence, maps only "Running" to "ready" and
 * stamps the clock's time, and that Get and Delete follow it.
 */
#include "services/keelhouse/internal/nativehost/workspaces.hpp"

#include <gtest/gtest.h>

#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::nativehost {
namespace {

using namespace std::chrono_literals;

TEST(Workspaces, ApplyRecordsTheDesiredStateAndGetReadsItBack) {
  // A fake clock fixed at one instant, so last_reconciled_at can be compared exactly.
  qor::FakeClock clock(qor::Time{} + 100h);
  Workspaces table(clock);
  const qor::Ctx ctx = qor::Ctx::Background();
  EXPECT_TRUE(table.Get(ctx, "ws-1").error().Is(domain::ErrNotFound));

  struct Case {
    const char* desired;
    const char* phase;
  };
  // All three cases reuse "ws-1", so each Apply overwrites the previous record. "running" shows
  // the match is case-sensitive.
  const Case kCases[] = {{"Running", "ready"}, {"Stopped", "stopped"}, {"running", "stopped"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.desired);
    runtimeplane::Intent intent;
    intent.workspace_id = "ws-1";
    intent.desired_state = c.desired;
    intent.generation = 7;
    intent.migration_fence = 2;
    auto o = table.Apply(ctx, intent);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->phase, c.phase);
    EXPECT_EQ(o->generation, 7);
    EXPECT_EQ(o->intent_generation, 7);
    EXPECT_EQ(o->observed_generation, 7);
    EXPECT_EQ(o->migration_fence, 2);
    EXPECT_EQ(o->last_reconciled_at, clock.Now());
    EXPECT_TRUE(o->conditions.empty());
    auto got = table.Get(ctx, "ws-1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->phase, c.phase);
  }
  // Another id stays unknown after "ws-1" has been applied.
  EXPECT_TRUE(table.Get(ctx, "ws-2").error().Is(domain::ErrNotFound));
  ASSERT_TRUE(table.Delete(ctx, "ws-1"));
  // A second Delete of the same id still succeeds.
  ASSERT_TRUE(table.Delete(ctx, "ws-1"));
  EXPECT_TRUE(table.Get(ctx, "ws-1").error().Is(domain::ErrNotFound));
}

}  // namespace
}  // namespace keelhouse::nativehost
