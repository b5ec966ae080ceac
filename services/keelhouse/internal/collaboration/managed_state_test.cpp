/*
 * Tests three pieces. The first is the ManagedNotifications hub: readiness, which subscriptions a
 * signal wakes, case-insensitive workspace matching, counting released subscriptions, and each way
 * a Wait ends. The second is the retry policy of RetryManagedRead, and the third is the JSON that
 * WriteJson writes for a ManagedState. A subscription comes from Subscribe, ends with Release, and
 * its Wait reports a WakeReason.
 */
#include "services/keelhouse/internal/collaboration/managed_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;
using WakeReason = ManagedNotifications::WakeReason;

// Two lowercase workspace ids, so each test can tell which subscription a signal reached.
constexpr const char* kWsA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kWsB = "22222222-2222-4222-8222-222222222222";

// Ready follows the flag of the latest Signal, whichever workspace it names. An empty workspace
// with true turns it on, and a signal for B with false turns it off. A subscription taken while
// not ready reports not ready; one taken after a ready signal reports ready.
TEST(ManagedNotifications, StartsNotReadyAndSignalsSetReady) {
  ManagedNotifications hub;
  EXPECT_FALSE(hub.Ready());
  EXPECT_FALSE(hub.Subscribe(kWsA).ready());
  hub.Signal("", true);
  EXPECT_TRUE(hub.Subscribe(kWsA).ready());
  hub.Signal(kWsB, false);
  EXPECT_FALSE(hub.Ready());
}

TEST(ManagedNotifications, SignalWakesOnlyItsWorkspace) {
  struct Case {
    const char* name;
    const char* signalled;  // "" signals every workspace
    bool wakes_a;
    bool wakes_b;
  };
  // The last case signals a workspace with no subscribers; it must wake neither A nor B, and must
  // not fail.
  const Case kCases[] = {
      {"workspace A", kWsA, true, false},
      {"every workspace", "", true, true},
      {"a workspace nobody waits on", "33333333-3333-4333-8333-333333333333", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ManagedNotifications hub;
    auto a = hub.Subscribe(kWsA);
    auto b = hub.Subscribe(kWsB);
    hub.Signal(c.signalled, true);
    // Zero timeout: a signalled channel is already closed, an unsignalled one times out.
    EXPECT_EQ(a.Wait(qor::Ctx::Background(), 0s),
              c.wakes_a ? WakeReason::kSignalled : WakeReason::kTimedOut);
    EXPECT_EQ(b.Wait(qor::Ctx::Background(), 0s),
              c.wakes_b ? WakeReason::kSignalled : WakeReason::kTimedOut);
  }
}

// Workspace ids match regardless of letter case, so an upper-case subscription wakes on a
// lower-case payload.
TEST(ManagedNotifications, UpperCaseSubscriptionMatchesLowerCasePayload) {
  ManagedNotifications hub;
  auto a = hub.Subscribe("AAAAAAAA-1111-4111-8111-111111111111");
  hub.Signal("aaaaaaaa-1111-4111-8111-111111111111", true);
  EXPECT_EQ(a.Wait(qor::Ctx::Background(), 0s), WakeReason::kSignalled);
}

// WaitingWorkspaces counts distinct workspaces with live subscriptions, not subscriptions: two on
// A count as one until both are released.
TEST(ManagedNotifications, ReleaseRemovesTheWorkspaceAndIsHarmlessAfterASignal) {
  ManagedNotifications hub;
  {
    auto a1 = hub.Subscribe(kWsA);
    auto a2 = hub.Subscribe(kWsA);
    EXPECT_EQ(hub.WaitingWorkspaces(), 1u);
    a1.Release();
    EXPECT_EQ(hub.WaitingWorkspaces(), 1u);  // a2 still waits
    a2.Release();
    EXPECT_EQ(hub.WaitingWorkspaces(), 0u);
  }
  auto b = hub.Subscribe(kWsB);
  auto later = hub.Subscribe(kWsA);
  hub.Signal(kWsB, true);
  // The signal removes B from the count at once. B's later Release calls, repeated on purpose,
  // must then leave A's entry alone.
  EXPECT_EQ(hub.WaitingWorkspaces(), 1u);
  b.Release();
  b.Release();
  EXPECT_EQ(hub.WaitingWorkspaces(), 1u);  // A's waiter is untouched
  later.Release();
  EXPECT_EQ(hub.WaitingWorkspaces(), 0u);
}

// The signal may land before or during Wait; either way the result is kSignalled. The 30s timeout
// only bounds a failing run.
TEST(ManagedNotifications, WaitWakesFromAnotherThread) {
  ManagedNotifications hub;
  auto a = hub.Subscribe(kWsA);
  std::thread signaller([&] { hub.Signal(kWsA, true); });
  EXPECT_EQ(a.Wait(qor::Ctx::Background(), 30s), WakeReason::kSignalled);
  signaller.join();
}

// Three endings: cancellation from another thread, and a context deadline shorter than the wait
// timeout (20ms against 30s), both give kContextDone. With a background context, the wait's own
// 10ms timeout gives kTimedOut.
TEST(ManagedNotifications, WaitEndsWithTheContext) {
  ManagedNotifications hub;
  {
    auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
    auto a = hub.Subscribe(kWsA);
    std::thread canceller([cancel = cancel] { cancel(); });
    EXPECT_EQ(a.Wait(ctx, 30s), WakeReason::kContextDone);
    canceller.join();
  }
  {
    auto a = hub.Subscribe(kWsA);
    auto ctx = qor::Ctx::Background().WithTimeout(20ms);
    EXPECT_EQ(a.Wait(ctx, 30s), WakeReason::kContextDone);
  }
  {
    auto a = hub.Subscribe(kWsA);
    EXPECT_EQ(a.Wait(qor::Ctx::Background(), 10ms), WakeReason::kTimedOut);
  }
}

// Only ErrConflict is repeated, and at most four reads happen in all; the fourth conflict is
// returned as is. Any other error is returned after the first read.
TEST(RetryManagedRead, RepeatsOnlyConflicts) {
  struct Case {
    const char* name;
    int conflicts;               // reads that fail with the conflict error before a success
    const qor::Sentinel* other;  // a non-conflict error of the first read instead
    int want_reads;
    bool want_ok;
  };
  const Case kCases[] = {
      {"success at once", 0, nullptr, 1, true},
      {"two conflicts then success", 2, nullptr, 3, true},
      {"the fourth conflict is returned", 10, nullptr, 4, false},
      {"forbidden is not retried", 0, &domain::ErrForbidden, 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    // Fails with a conflict for the first c.conflicts reads, then succeeds with version 7, so the
    // test can see the success came from this read.
    auto r = RetryManagedRead(qor::Ctx::Background(), [&]() -> Result<ManagedState> {
      ++reads;
      if (c.other != nullptr) return qor::Fail(*c.other);
      if (reads <= c.conflicts) return qor::Fail(domain::ErrConflict);
      ManagedState s;
      s.version = 7;
      return s;
    });
    EXPECT_EQ(reads, c.want_reads);
    EXPECT_EQ(r.has_value(), c.want_ok);
    if (r) {
      EXPECT_EQ(r->version, 7);
    } else if (c.other == nullptr) {
      EXPECT_TRUE(r.error().Is(domain::ErrConflict));
    }
  }
}

// A context cancelled during a read stops the retry, and the result reports ErrCanceled instead of
// the conflict. A context already done before the call leads to zero reads.
TEST(RetryManagedRead, StopsWhenTheContextEnds) {
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  int reads = 0;
  auto r = RetryManagedRead(ctx, [&, cancel = cancel]() -> Result<ManagedState> {
    ++reads;
    cancel();
    return qor::Fail(domain::ErrConflict);
  });
  EXPECT_EQ(reads, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(qor::ErrCanceled));

  auto [done, cancel_now] = qor::Ctx::Background().WithCancel();
  cancel_now();
  reads = 0;
  auto none = RetryManagedRead(done, [&]() -> Result<ManagedState> {
    ++reads;
    return ManagedState{};
  });
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(none);
}

// Fixes key order and omission rules. Version is a quoted string; empty sessionId, projectRole and
// projectId keys are left out; members and connectors are always arrays, even when empty; a
// connector's version is a bare number.
TEST(ManagedStateJson, EncodesTheRecord) {
  struct Case {
    const char* name;
    ManagedState state;
    const char* want;
  };
  ManagedState full;
  full.version = 9007199254740993;  // beyond a double's exact range: must stay digits
  full.workspace_id = kWsA;
  full.agent_id = "agt_1";
  full.session_id = "ses_1";
  // Initializers follow id, name, workspace role, project role; the first member's empty project
  // role must vanish from the output.
  full.members = {{"u1", "Ann", "owner", ""}, {"u2", "Bo", "member", "viewer"}};
  // Initializers follow id, name, project id, scope, version, tool names; the first connector's
  // empty project id is omitted, while the second's empty tool list is still written as [].
  full.connectors = {{"cni_1", "GitHub", "", "workspace", 3, {"read", "write"}},
                     {"cni_2", "Drive", "prj_1", "project", 1, {}}};
  ManagedState inventory;
  inventory.version = 1;
  inventory.workspace_id = kWsA;
  inventory.agent_id = "agt_1";
  const Case kCases[] = {
      {"full",
       full,
       R"({"version":"9007199254740993","workspaceId":"11111111-1111-4111-8111-111111111111",)"
       R"("agentId":"agt_1","sessionId":"ses_1","members":[{"id":"u1","name":"Ann",)"
       R"("workspaceRole":"owner"},{"id":"u2","name":"Bo","workspaceRole":"member",)"
       R"("projectRole":"viewer"}],"connectors":[{"id":"cni_1","name":"GitHub",)"
       R"("scope":"workspace","version":3,"toolNames":["read","write"]},{"id":"cni_2",)"
       R"("name":"Drive","projectId":"prj_1","scope":"project","version":1,"toolNames":[]}]})"},
      {"empty lists, no session",
       inventory,
       R"({"version":"1","workspaceId":"11111111-1111-4111-8111-111111111111",)"
       R"("agentId":"agt_1","members":[],"connectors":[]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    qor::json::Writer w(out);
    WriteJson(w, c.state);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace keelhouse::collaboration
