// The registry over the real table: creation and change under the generation lock, the
// transitions of a revoked computer, the list order and racing creations.
#include <barrier>
#include <thread>

#include "services/keelhouse/internal/computers/testdata/fixture.hpp"

namespace keelhouse::computers {
namespace {

using namespace std::chrono_literals;

using testing::ComputerDB;

class ComputerStore : public ComputerDB {};

// Creates a computer and checks the state of a fresh row and its JSON form.
TEST_F(ComputerStore, CreateGivesGenerationOneEnabledWithoutHeartbeat) {
  Computer c = Create(ann_, "desk");
  EXPECT_EQ(c.id, "desk");
  EXPECT_EQ(c.workspace_id, ws_);
  EXPECT_EQ(c.owner_user_id, ann_);
  // generation, enabled and last_heartbeat_at are not in the insert list, so these values come
  // from the table itself.
  EXPECT_EQ(c.generation, 1);
  EXPECT_TRUE(c.enabled);
  EXPECT_FALSE(c.last_heartbeat_at);
  EXPECT_EQ(c.updated_at, t0_);
  // The encoding omits an absent heartbeat and writes an empty project list as [].
  const std::string json = EncodeComputer(c);
  EXPECT_EQ(json.find("lastHeartbeatAt"), std::string::npos);
  EXPECT_NE(json.find(R"("projectIds":[])"), std::string::npos);

  // A scoped creation must survive the round trip through the jsonb column unchanged, order
  // included.
  Computer scoped = Create(ann_, "scoped", ForProjects({shared_project_, "other"}));
  EXPECT_EQ(scoped.project_ids, (std::vector<std::string>{shared_project_, "other"}));
  auto got = computers_->Get(Ctx(), ws_, "scoped");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, scoped);
}

// Both owners get ErrGeneration. The insert half hits ON CONFLICT DO NOTHING and the update half
// does not match, so neither returns a row.
TEST_F(ComputerStore, CreatingAnExistingIDChangesNothing) {
  Computer first = Create(ann_, "desk");
  for (const std::string& owner : {ann_, bob_}) {
    SCOPED_TRACE(owner == ann_ ? "same owner" : "another owner");
    auto again = computers_->Configure(Ctx(), owner, ws_, "desk", Wide("Renamed"), t0_ + 5s);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrGeneration)) << again.error().Message();
  }
  auto got = computers_->Get(Ctx(), ws_, "desk");
  ASSERT_TRUE(got);
  // The stored row still equals the first one, so the refused calls wrote nothing.
  EXPECT_EQ(*got, first);
}

TEST_F(ComputerStore, ChangeAtTheCurrentGenerationOnly) {
  Create(ann_, "desk");
  // A heartbeat at generation 1 keeps the generation, so the Configure below can still use 1.
  auto alive = computers_->Heartbeat(Ctx(), ann_, ws_, "desk", 1, t0_ + 1s);
  ASSERT_TRUE(alive) << alive.error().Message();
  EXPECT_EQ(alive->generation, 1);
  EXPECT_EQ(alive->last_heartbeat_at, t0_ + 1s);

  // Updating at generation 1 yields 2 and clears the heartbeat recorded just before.
  auto changed =
      computers_->Configure(Ctx(), ann_, ws_, "desk", ForProjects({shared_project_}, 1), t0_ + 2s);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(changed->generation, 2);
  EXPECT_FALSE(changed->last_heartbeat_at);
  EXPECT_FALSE(changed->workspace_wide);
  EXPECT_EQ(changed->project_ids, std::vector<std::string>{shared_project_});
  EXPECT_EQ(changed->updated_at, t0_ + 2s);

  struct Case {
    const char* name;
    std::string owner;
    std::int64_t generation;
  };
  // Each case misses one condition of the UPDATE's WHERE: a generation below, a generation above,
  // or the owner.
  const Case kCases[] = {
      {"older generation", ann_, 1},
      {"newer generation", ann_, 3},
      {"another owner at the exact generation", bob_, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused =
        computers_->Configure(Ctx(), c.owner, ws_, "desk", Wide("Other", c.generation), t0_ + 3s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrGeneration));
  }
  auto got = computers_->Get(Ctx(), ws_, "desk");
  ASSERT_TRUE(got);
  // The row must equal the one returned by the accepted change.
  EXPECT_EQ(*got, *changed);
}

// The cases run in order against one row, so each expected generation follows from the cases
// before it. It stays 1 through the refused and plain heartbeats, becomes 2 after connect, 3 after
// disconnect and 4 after revoke. It then reaches 5 and 6 because disconnect and revoke still match
// a disabled row.
TEST_F(ComputerStore, GuardedTransitions) {
  Create(ann_, "desk");
  struct Case {
    const char* name;
    std::function<qor::Status()> run;
    bool ok;
    std::int64_t generation_after;
  };
  // Folds a Result into a Status so every case's callable has one type.
  auto status = [](auto r) -> qor::Status {
    if (r) return qor::Ok();
    return qor::Fail(r.error());
  };
  const Case kCases[] = {
      {"heartbeat by another owner",
       [&] { return status(computers_->Heartbeat(Ctx(), bob_, ws_, "desk", 1, t0_)); }, false, 1},
      {"heartbeat at a stale generation",
       [&] { return status(computers_->Heartbeat(Ctx(), ann_, ws_, "desk", 2, t0_)); }, false, 1},
      {"heartbeat keeps the generation",
       [&] { return status(computers_->Heartbeat(Ctx(), ann_, ws_, "desk", 1, t0_)); }, true, 1},
      {"connect by another owner",
       [&] { return status(computers_->Connect(Ctx(), bob_, ws_, "desk", 1, t0_)); }, false, 1},
      {"connect", [&] { return status(computers_->Connect(Ctx(), ann_, ws_, "desk", 1, t0_)); },
       true, 2},
      {"disconnect at a stale generation",
       [&] { return computers_->Disconnect(Ctx(), ann_, ws_, "desk", 1, t0_); }, false, 2},
      {"disconnect by another owner",
       [&] { return computers_->Disconnect(Ctx(), bob_, ws_, "desk", 2, t0_); }, false, 2},
      {"disconnect", [&] { return computers_->Disconnect(Ctx(), ann_, ws_, "desk", 2, t0_); }, true,
       3},
      {"revoke at a stale generation",
       [&] { return computers_->Revoke(Ctx(), ws_, "desk", 2, t0_); }, false, 3},
      {"revoke whoever owns it", [&] { return computers_->Revoke(Ctx(), ws_, "desk", 3, t0_); },
       true, 4},
      {"heartbeat of a revoked computer",
       [&] { return status(computers_->Heartbeat(Ctx(), ann_, ws_, "desk", 4, t0_)); }, false, 4},
      {"connect of a revoked computer",
       [&] { return status(computers_->Connect(Ctx(), ann_, ws_, "desk", 4, t0_)); }, false, 4},
      {"disconnect of a revoked computer",
       [&] { return computers_->Disconnect(Ctx(), ann_, ws_, "desk", 4, t0_); }, true, 5},
      {"revoke a revoked computer again",
       [&] { return computers_->Revoke(Ctx(), ws_, "desk", 5, t0_); }, true, 6},
      {"revoke of a missing computer",
       [&] { return computers_->Revoke(Ctx(), ws_, "missing", 1, t0_); }, false, 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qor::Status st = c.run();
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    if (!st) {
      // Every refusal surfaces as ErrGeneration, never as not found, whether it comes from the
      // owner, a stale generation, the revoked state or a missing row.
      EXPECT_TRUE(st.error().Is(ErrGeneration)) << st.error().Message();
    }
    // Reading after each case proves that refused calls did not advance the generation.
    auto got = computers_->Get(Ctx(), ws_, "desk");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->generation, c.generation_after);
  }
  auto revoked = computers_->Get(Ctx(), ws_, "desk");
  ASSERT_TRUE(revoked);
  EXPECT_FALSE(revoked->enabled);
  EXPECT_FALSE(revoked->last_heartbeat_at);

  // A change enables it again, offline until its next heartbeat.
  auto again = computers_->Configure(Ctx(), ann_, ws_, "desk", Wide("Desk", 6), t0_ + 1s);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->enabled);
  // The update at generation 6 matches the disabled row, sets enabled again and advances to 7.
  EXPECT_EQ(again->generation, 7);
  // The update cleared last_heartbeat_at, and the test expects the computer offline at the very
  // time of the change.
  EXPECT_FALSE(again->Online(t0_ + 1s));
}

TEST_F(ComputerStore, GetOfAMissingComputerIsNotFound) {
  auto missing = computers_->Get(Ctx(), ws_, "missing");
  ASSERT_FALSE(missing);
  // Get uses scan rather than guarded, so a missing row is not found rather than ErrGeneration.
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
}

TEST_F(ComputerStore, ListOrdersByNameThenID) {
  // Insertion order differs from the expected order, so the result can only come from the ORDER
  // BY.
  Create(ann_, "c-2", Wide("Beta"));
  Create(ann_, "c-1", Wide("Beta"));
  Create(bob_, "c-3", Wide("Alpha"));
  Create(ann_, "c-0", Wide("Gamma"));
  // A computer in another workspace must not appear, even though its name would sort first.
  const std::string other = Workspace("other", ann_);
  ASSERT_TRUE(computers_->Configure(Ctx(), ann_, other, "elsewhere", Wide("Aardvark"), t0_));
  auto list = computers_->List(Ctx(), ws_);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> ids;
  for (const Computer& c : *list) ids.push_back(c.id);
  // Alpha comes first, then the two Betas ordered by id, then Gamma; the owner plays no part.
  EXPECT_EQ(ids, (std::vector<std::string>{"c-3", "c-1", "c-2", "c-0"}));
  // An empty workspace yields an empty list, not an error.
  auto none = computers_->List(Ctx(), Workspace("empty", ann_));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ComputerStore, RacingCreationsGiveOneComputer) {
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "race-" + std::to_string(round);
    // The barrier releases both threads together so the two creations overlap in the database.
    std::barrier start(2);
    // Each slot starts as a failure, so it counts as a winner only if its Configure succeeds.
    qor::Result<Computer> results[2] = {qor::Fail(domain::ErrNotFound),
                                        qor::Fail(domain::ErrNotFound)};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = computers_->Configure(Ctx(), i == 0 ? ann_ : bob_, ws_, id,
                                       Wide("Racer " + std::to_string(i)), t0_);
      });
    }
    for (std::thread& t : threads) t.join();
    const int winners = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    // The unique key and DO NOTHING let exactly one insert return a row.
    ASSERT_EQ(winners, 1);
    // If the first thread won, the loser is the second; otherwise the loser is the first.
    const int loser = results[0] ? 1 : 0;
    EXPECT_TRUE(results[loser].error().Is(ErrGeneration)) << results[loser].error().Message();
    auto stored = computers_->Get(Ctx(), ws_, id);
    ASSERT_TRUE(stored);
    // The stored row is the one the winner returned, so the loser changed nothing.
    EXPECT_EQ(*stored, *results[1 - loser]);
  }
}

}  // namespace
}  // namespace keelhouse::computers
