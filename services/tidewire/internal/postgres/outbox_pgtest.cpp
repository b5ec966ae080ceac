/*
 * Tests the outbox methods of PostgresStore against a real database. Rows come from store_.Append,
 * after which AddRow moves their available_at. Tests that claim first mark every other workspace's
 * pending rows published, so only their own rows are claimable. The tests fix the boundaries of
 * availability and leases, the attempt counter, the owner checks on release and publish, the
 * cutting of stored failure text, and that two threads claiming at once take each row exactly
 * once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/crypto/crypto.hpp"
#include "libs/text/utf8.hpp"
#include "services/tidewire/internal/postgres/pgtest_fixture.hpp"

namespace tidewire::postgres {
namespace {

using std::chrono::seconds;

// Whole seconds, so boundary times a microsecond away compare exactly.
const qor::Time kOutboxNow{seconds(1800000000)};

class OutboxTest : public StoreTest {
 protected:
  OutboxTest() : ws_(NewWorkspace()), user_(NewUser()) {}

  // An event with its outbox row, available at `available`.
  std::string AddRow(qor::Time available = kOutboxNow) {
    EventEnvelope e = WorkItemEvent(NewEventID(), ws_, user_, kOutboxNow);
    auto inserted = store_.Append(ctx_, e);
    EXPECT_TRUE(inserted) << inserted.error().Message();
    // Overwrites the availability of the outbox row Append created, so each test controls when it
    // is due.
    EXPECT_TRUE(pool_->Exec(ctx_,
                            "UPDATE collaboration_event_outbox SET available_at = $2 "
                            "WHERE event_id = $1",
                            {e.id, available}));
    return e.id;
  }
  // Every claim leases for 15 s from now; ids are sorted because claim order is not fixed.
  std::vector<std::string> Claim(std::string_view owner, int limit, qor::Time now = kOutboxNow) {
    auto got = store_.ClaimOutbox(ctx_, owner, limit, now, now + seconds(15));
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> ids;
    if (got) {
      for (const OutboxEntry& e : *got) ids.push_back(e.event_id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::int64_t Attempts(const std::string& id) {
    return Count("SELECT attempt_count::bigint FROM collaboration_event_outbox WHERE event_id = $1",
                 {id});
  }
  // Rows of this test's workspace only: other tests share the database.
  void ClaimAllOthers() {
    // Marking them published is enough to keep them out of every claim.
    ASSERT_TRUE(pool_->Exec(ctx_,
                            "UPDATE collaboration_event_outbox SET published_at = now() "
                            "WHERE workspace_id <> $1::uuid AND published_at IS NULL",
                            {ws_}));
  }

  std::string ws_;
  std::string user_;
};

TEST_F(OutboxTest, ClaimValidity) {
  struct Case {
    const char* name;
    std::string owner;
    int limit;
    qor::Time lease_until;
  };
  const Case cases[] = {
      {"limit 0", "rtg_a", 0, kOutboxNow + seconds(15)},
      {"limit 1001", "rtg_a", 1001, kOutboxNow + seconds(15)},
      {"lease ending at now", "rtg_a", 10, kOutboxNow},
      {"owner not an identifier", "rtg.a", 10, kOutboxNow + seconds(15)},
      {"empty owner", "", 10, kOutboxNow + seconds(15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_.ClaimOutbox(ctx_, c.owner, c.limit, kOutboxNow, c.lease_until);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "outbox lease is invalid");
  }
}

TEST_F(OutboxTest, ClaimAtTheBoundaries) {
  ClaimAllOthers();
  const std::string due = AddRow(kOutboxNow);
  const std::string later = AddRow(kOutboxNow + std::chrono::microseconds(1));
  // Available exactly at now: claimable; a microsecond later: not yet.
  EXPECT_EQ(Claim("rtg_a", 100, kOutboxNow), std::vector<std::string>{due});
  // The first lease runs until kNow + 15 s.
  EXPECT_EQ(Claim("rtg_b", 100, kOutboxNow + seconds(14)), std::vector<std::string>{later});
  // A lease that ended exactly at now is claimable again, by anyone.
  EXPECT_EQ(Claim("rtg_c", 100, kOutboxNow + seconds(15)), std::vector<std::string>{due});
  // due was claimed at kOutboxNow and again at kOutboxNow + 15 s, while later was claimed only
  // once.
  EXPECT_EQ(Attempts(due), 2);
  EXPECT_EQ(Attempts(later), 1);
}

TEST_F(OutboxTest, ReleaseKeepsAttemptsAndMarkingTwiceFails) {
  ClaimAllOthers();
  const std::string id = AddRow();
  ASSERT_EQ(Claim("rtg_a", 10), std::vector<std::string>{id});
  // Released with an availability a second in the past, so the next claim at kOutboxNow takes it
  // again.
  ASSERT_TRUE(store_.ReleaseOutbox(ctx_, id, "rtg_a", kOutboxNow - seconds(1), "bus down"));
  EXPECT_EQ(Attempts(id), 1);
  // The first release cleared the lease, so even the same owner no longer matches.
  auto lost = store_.ReleaseOutbox(ctx_, id, "rtg_a", kOutboxNow, "again");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "outbox lease lost");

  ASSERT_EQ(Claim("rtg_a", 10), std::vector<std::string>{id});
  // Only claims count attempts: one from each claim, none from the release.
  EXPECT_EQ(Attempts(id), 2);
  auto wrong_owner = store_.MarkOutboxPublished(ctx_, id, "rtg_b", kOutboxNow);
  ASSERT_FALSE(wrong_owner);
  EXPECT_EQ(wrong_owner.error().Message(), "outbox lease lost");
  ASSERT_TRUE(store_.MarkOutboxPublished(ctx_, id, "rtg_a", kOutboxNow));
  // The row is published now, so the second mark matches nothing.
  auto twice = store_.MarkOutboxPublished(ctx_, id, "rtg_a", kOutboxNow);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "outbox lease lost");
  // Publishing cleared the lease and the "bus down" error left by the release.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_event_outbox WHERE event_id = $1 AND "
                  "published_at IS NOT NULL AND lease_owner IS NULL AND last_error = ''",
                  {id}),
            1);
}

TEST_F(OutboxTest, MarkWithoutOwnerPublishesALeasedRow) {
  ClaimAllOthers();
  const std::string id = AddRow();
  ASSERT_EQ(Claim("rtg_other", 10), std::vector<std::string>{id});
  // The empty owner publishes the row even though rtg_other holds its lease.
  ASSERT_TRUE(store_.MarkOutboxPublished(ctx_, id, "", kOutboxNow));
  // After that lease has ended the row is still not claimable, since it is published.
  EXPECT_TRUE(Claim("rtg_a", 10, kOutboxNow + seconds(60)).empty());
}

TEST_F(OutboxTest, ReleaseCutsTheFailureText) {
  ClaimAllOthers();
  struct Case {
    const char* name;
    std::string failure;
    std::string stored;
  };
  // "é" is two bytes; with 999 ASCII bytes before it, byte 1000 falls inside it.
  const std::string long_text = std::string(999, 'a') + "\xc3\xa9" + std::string(499, 'b');
  // Each stored value is the failure after the cut and the NUL removal.
  const Case cases[] = {
      {"cut inside a character", long_text, std::string(999, 'a')},
      {"NUL removed", std::string("bus\0down", 8), "busdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own row; the previous one was released to kOutboxNow + 60 s, so this
    // Claim at kOutboxNow sees only the new row.
    const std::string id = AddRow();
    ASSERT_EQ(Claim("rtg_a", 10), std::vector<std::string>{id});
    qor::Status s = store_.ReleaseOutbox(ctx_, id, "rtg_a", kOutboxNow + seconds(60), c.failure);
    ASSERT_TRUE(s) << s.error().Message();
    auto row = pool_->QueryRow(
        ctx_, "SELECT last_error FROM collaboration_event_outbox WHERE event_id = $1", {id});
    ASSERT_TRUE(row);
    EXPECT_EQ(*row->Get<std::string>(0), c.stored);
  }
}

TEST_F(OutboxTest, TwoClaimersNeverShareARow) {
  ClaimAllOthers();
  // 200 events inserted in one statement, each with a distinct id and aggregate id.
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "INSERT INTO collaboration_events (id, workspace_id, scope_kind, "
                          "scope_id, event_type, aggregate_type, aggregate_id, aggregate_version, "
                          "actor_user_id) SELECT 'evt_race_' || $1 || '_' || g, $1::uuid, "
                          "'workspace', $1, 'work_item.updated', 'work_item', 'r' || g, 1, "
                          "$2::uuid FROM generate_series(1, 200) g",
                          {ws_, user_}));
  // Every row is available at kOutboxNow, so all 200 are due for both claimers.
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "INSERT INTO collaboration_event_outbox (event_id, workspace_id, "
                          "subject, payload, available_at) SELECT id, workspace_id, 's', '{}', "
                          "$2 FROM collaboration_events WHERE workspace_id = $1::uuid",
                          {ws_, kOutboxNow}));
  std::vector<std::string> got[2];
  // Each claimer stops at the first error or empty batch; 100 passes of 7 is far above the 29
  // batches that 200 rows need in total.
  auto claimer = [&](int i, const char* owner) {
    for (int pass = 0; pass < 100; ++pass) {
      // now stays at kOutboxNow and leases last 15 s, so a claimed row never becomes due again
      // during the test; any repeat could only come from two overlapping claims.
      auto batch = store_.ClaimOutbox(qor::Ctx::Background(), owner, 7, kOutboxNow,
                                      kOutboxNow + seconds(15));
      if (!batch || batch->empty()) return;
      for (const OutboxEntry& e : *batch) got[i].push_back(e.event_id);
    }
  };
  std::thread a(claimer, 0, "rtg_a");
  std::thread b(claimer, 1, "rtg_b");
  a.join();
  b.join();
  std::set<std::string> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  // The set size shows every row was claimed; the total matching it shows none was claimed twice.
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(got[0].size() + got[1].size(), 200u);
}

}  // namespace
}  // namespace tidewire::postgres
