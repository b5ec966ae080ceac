/*
 * Unit tests for the schedule engine's helpers: the deterministic scheduled-run id, validation of
 * dispatch entries, coalescing of wake-up signals, and dispatch when no store or dispatcher is
 * supplied. None of the cases needs a database; the engine and the dispatch call get null
 * dependencies.
 */
#include "services/keelhouse/internal/collaboration/agent_schedule_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "libs/timefmt/timefmt.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

TEST(AgentRunQueueIds, ScheduledRunIdDependsOnTheDueInstant) {
  auto due = qor::timefmt::ParseRFC3339("2026-03-03T08:00:00Z");
  ASSERT_TRUE(due);
  const std::string id = ScheduledRunID("3f6c1a52-8d1e-4b7a-9c2e-5a4f0b6d7e81",
                                        "sch_00112233445566778899aabbccddeeff", *due);
  EXPECT_EQ(id, "run_scheduled_e967def1c86fc833887eeaa7234d9f3c");
  // 46 is the 14-character prefix plus the 32 hex digits of the 16 hash bytes that ScheduledRunID
  // keeps.
  EXPECT_EQ(id.size(), 46u);
  // Moving the due instant by one millisecond changes the id, because the time is formatted to
  // nanoseconds before hashing.
  EXPECT_NE(ScheduledRunID("3f6c1a52-8d1e-4b7a-9c2e-5a4f0b6d7e81",
                           "sch_00112233445566778899aabbccddeeff", *due + 1ms),
            id);
}

TEST(AgentRunQueueValidation, Entries) {
  // Builds a valid queued manual entry whose run actor and dispatch actor match; each case then
  // changes one thing.
  auto entry = [](auto change) {
    AgentRunDispatch d;
    d.run.id = "run-1";
    d.run.workspace_id = "ws";
    d.run.agent_id = "agent";
    d.run.status = "queued";
    d.run.trigger_kind = "manual";
    d.run.actor_user_id = "user";
    d.actor_user_id = "user";
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    AgentRunDispatch entry;
    const char* error;  // null when valid
  };
  const Case cases[] = {
      {"manual", entry([](auto&) {}), nullptr},
      {"running scheduled", entry([](auto& d) {
         d.run.status = "running";
         d.run.trigger_kind = "scheduled";
       }),
       nullptr},
      {"unknown trigger", entry([](auto& d) { d.run.trigger_kind = "cron"; }),
       "conflict: invalid agent run trigger"},
      {"ended run", entry([](auto& d) { d.run.status = "succeeded"; }),
       "conflict: invalid agent run dispatch"},
      {"no creator", entry([](auto& d) {
         d.run.actor_user_id = "";
         d.actor_user_id = "";
       }),
       "conflict: invalid agent run dispatch"},
      {"other actor", entry([](auto& d) { d.actor_user_id = "someone"; }),
       "conflict: invalid agent run dispatch"},
      {"no workspace", entry([](auto& d) { d.run.workspace_id = ""; }),
       "conflict: invalid agent run dispatch"},
  };
  // An unknown trigger gets its own message. An ended run, a missing or mismatched actor, or a
  // missing workspace all get the generic dispatch message, and every failure is a conflict.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = ValidateScheduledDispatch(c.entry);
    if (c.error == nullptr) {
      EXPECT_TRUE(s);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    EXPECT_TRUE(s.error().Is(domain::ErrConflict));
  }
}

TEST(AgentRunQueueWakeups, SignalsCoalesce) {
  AgentScheduleEngine engine(nullptr, nullptr);
  // Two wakes before any take leave a single pending signal, so the second TryTake finds nothing.
  engine.Wake();
  engine.Wake();
  EXPECT_TRUE(engine.Wakeups().TryTake());
  EXPECT_FALSE(engine.Wakeups().TryTake());
  engine.Wake();
  // A pending signal satisfies Wait even with a zero timeout. A cancelled context makes Wait
  // return false despite the hour-long timeout.
  EXPECT_TRUE(engine.Wakeups().Wait(qor::Ctx::Background(), 0ns));
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  cancel();
  EXPECT_FALSE(engine.Wakeups().Wait(ctx, 1h));
}

TEST(AgentRunQueueDispatch, WithoutStoreOrDispatcher) {
  // With no store and no dispatcher nothing is claimed, and the outcome carries a conflict error.
  DispatchOutcome out = DispatchDurablyClaimed(qor::Ctx::Background(), nullptr, nullptr, {});
  EXPECT_FALSE(out.claimed);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(domain::ErrConflict));
}

}  // namespace
}  // namespace keelhouse::collaboration
