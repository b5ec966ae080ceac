/*
 * Exercises the active-grant methods of PostgresStore against a real database through the
 * StoreTest fixture. Each test gets a fresh random workspace id, and Grant builds a voice grant in
 * it that is not due for a day unless a disconnect time is given. Listing is checked by order and
 * by user filter, and argument checks by their exact error messages. The cleanup lease is checked
 * through a sequence of claim, retry, delete and a second claim that tells a lost lease from a
 * deleted grant. Claims are not scoped to a workspace, so tests that claim first delete other
 * workspaces' grants.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "services/tidewire/internal/postgres/pgtest_fixture.hpp"

namespace tidewire::postgres {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Whole microseconds, which the database keeps exactly.
const qor::Time kNow{seconds(1800000000) + microseconds(250)};

class GrantsTest : public StoreTest {
 protected:
  // A new workspace per test keeps its grants apart from other tests sharing the database.
  GrantsTest() : ws_(*qor::crypto::NewUuidV4()) {}

  PersistentGrant Grant(std::string id, std::string user, qor::Time authorized_at,
                        qor::Time disconnect_after = kNow + std::chrono::hours(24)) {
    PersistentGrant g;
    g.id = std::move(id);
    g.kind = std::string(kPersistentVoiceGrant);
    g.principal = {std::move(user), ""};
    g.scope = {.workspace_id = ws_, .channel_id = "ch1"};
    g.generation = "gen_1";
    g.authorized_at = authorized_at;
    g.room = "qor_room";
    g.identity = "qoru_identity";
    g.disconnect_after = disconnect_after;
    return g;
  }
  // Records a failed result as a test failure and returns no ids, so the caller's comparison fails
  // too instead of dereferencing an error.
  std::vector<std::string> Ids(const qor::Result<std::vector<PersistentGrant>>& grants) {
    EXPECT_TRUE(grants) << grants.error().Message();
    std::vector<std::string> ids;
    if (grants) {
      for (const PersistentGrant& g : *grants) ids.push_back(g.id);
    }
    return ids;
  }
  // Returns an empty string when the row can't be read, after recording the failure.
  std::string LastError(const std::string& id) {
    auto row = pool_->QueryRow(
        ctx_, "SELECT last_cleanup_error FROM active_collaboration_grants WHERE id = $1", {id});
    EXPECT_TRUE(row);
    return row ? *row->Get<std::string>(0) : "";
  }
  // Due grants of other tests would be claimed too.
  void ClearOthers() {
    ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM active_collaboration_grants WHERE workspace_id <> $1",
                            {ws_}));
  }

  std::string ws_;
};

TEST_F(GrantsTest, ReadsBackWithoutIdentity) {
  PersistentGrant g = Grant("vgr_read", "u1", kNow);
  // identity_id is set only to show it is not stored; project_id travels inside the scope JSON and
  // does survive the round trip.
  g.principal.identity_id = "idn_1";
  g.scope.project_id = "p1";
  ASSERT_TRUE(store_.PutActiveGrant(ctx_, g));
  auto back = store_.ActiveGrants(ctx_, ws_, "u1");
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  g.principal.identity_id.clear();
  EXPECT_EQ((*back)[0], g);
  EXPECT_FALSE(store_.PutActiveGrant(ctx_, g));  // the same id again

  // A document grant with empty room and identity is accepted too.
  PersistentGrant doc = Grant("dgr_doc", "u1", kNow);
  doc.kind = std::string(kPersistentDocumentGrant);
  doc.scope = {.workspace_id = ws_, .document_id = "d1"};
  doc.room.clear();
  doc.identity.clear();
  ASSERT_TRUE(store_.PutActiveGrant(ctx_, doc));
}

TEST_F(GrantsTest, ListsOldestAuthorizationFirst) {
  ASSERT_TRUE(store_.PutActiveGrant(ctx_, Grant("vgr_c", "u2", kNow)));
  ASSERT_TRUE(store_.PutActiveGrant(ctx_, Grant("vgr_b", "u1", kNow)));
  ASSERT_TRUE(store_.PutActiveGrant(ctx_, Grant("vgr_a", "u1", kNow + seconds(1))));
  // Only vgr_d is due at kNow; the others disconnect a day later. Expected list order: vgr_d,
  // authorized a second early, then vgr_b and vgr_c tied at kNow and ordered by id, then vgr_a.
  ASSERT_TRUE(store_.PutActiveGrant(ctx_, Grant("vgr_d", "u1", kNow - seconds(1), kNow)));
  ClearOthers();
  // One of them under a cleanup lease is still listed.
  ASSERT_EQ(Ids(store_.ClaimExpiredActiveGrants(ctx_, "rtg_a", kNow, kNow + seconds(60), 10)),
            std::vector<std::string>{"vgr_d"});
  EXPECT_EQ(Ids(store_.ActiveGrants(ctx_, ws_, "")),
            (std::vector<std::string>{"vgr_d", "vgr_b", "vgr_c", "vgr_a"}));
  EXPECT_EQ(Ids(store_.ActiveGrants(ctx_, ws_, "u1")),
            (std::vector<std::string>{"vgr_d", "vgr_b", "vgr_a"}));
  // A workspace with no grants gives an empty list, not an error.
  EXPECT_TRUE(Ids(store_.ActiveGrants(ctx_, "other", "")).empty());
}

TEST_F(GrantsTest, ClaimValidity) {
  struct Case {
    const char* name;
    std::string owner;
    qor::Time lease_until;
    int limit;
  };
  // Each case breaks exactly one rule of ClaimExpiredActiveGrants; 1 and 1000 are the accepted
  // limit bounds.
  const Case cases[] = {
      {"limit 0", "rtg_a", kNow + seconds(60), 0},
      {"limit 1001", "rtg_a", kNow + seconds(60), 1001},
      {"lease ending at now", "rtg_a", kNow, 10},
      {"owner not an identifier", "rtg a", kNow + seconds(60), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_.ClaimExpiredActiveGrants(ctx_, c.owner, kNow, c.lease_until, c.limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "active grant cleanup claim is invalid");
  }
}

TEST_F(GrantsTest, RetryValidity) {
  const qor::Error cause(qor::ErrorKind::kUnavailable, "LiveKit remove participant returned 500");
  struct Case {
    const char* name;
    std::string id;
    std::string owner;
    qor::Time retry_at;
    std::optional<qor::Error> cause;
  };
  // "vgr/x" and "rtg.a" fail validIdentifier; a zero Time and a missing cause are refused before
  // any query runs.
  const Case cases[] = {
      {"malformed owner", "vgr_x", "rtg.a", kNow, cause},
      {"malformed id", "vgr/x", "rtg_a", kNow, cause},
      {"zero retry time", "vgr_x", "rtg_a", qor::Time{}, cause},
      {"no cause", "vgr_x", "rtg_a", kNow, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::Status s = store_.RetryActiveGrantCleanup(ctx_, c.id, c.owner, c.retry_at, c.cause);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "active grant cleanup retry is invalid");
  }
}

TEST_F(GrantsTest, CleanupLeaseLifecycle) {
  ClearOthers();
  // Both are due at kNow; vgr_future is not due until an hour later.
  ASSERT_TRUE(store_.PutActiveGrant(ctx_, Grant("vgr_due", "u1", kNow, kNow)));
  ASSERT_TRUE(store_.PutActiveGrant(ctx_, Grant("vgr_gone", "u1", kNow, kNow)));
  ASSERT_TRUE(
      store_.PutActiveGrant(ctx_, Grant("vgr_future", "u1", kNow, kNow + std::chrono::hours(1))));
  // The order of a claim is not fixed.
  std::vector<std::string> claimed =
      Ids(store_.ClaimExpiredActiveGrants(ctx_, "rtg_a", kNow, kNow + seconds(60), 10));
  std::sort(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed, (std::vector<std::string>{"vgr_due", "vgr_gone"}));

  // A failed disconnect: retried later with its cause, which the next claim clears.
  const std::string cause_text = std::string("remove\0participant: ", 21) + std::string(3000, 'x');
  ASSERT_TRUE(store_.RetryActiveGrantCleanup(
      ctx_, "vgr_due", "rtg_a", kNow + seconds(60),
      qor::Error(qor::ErrorKind::kUnavailable, cause_text)));
  const std::string stored = LastError("vgr_due");
  EXPECT_EQ(stored.size(), 2048u);
  EXPECT_TRUE(stored.starts_with("removeparticipant: xxx"));
  // Nothing is due at kNow now: vgr_due was moved to kNow + 60 s and vgr_gone is still leased
  // until then.
  EXPECT_TRUE(Ids(store_.ClaimExpiredActiveGrants(ctx_, "rtg_a", kNow, kNow + seconds(60), 10))
                  .empty());
  // A grant deleted meanwhile (by a revocation, say).
  ASSERT_TRUE(store_.DeleteActiveGrant(ctx_, "vgr_gone"));
  // Deleting an already deleted grant still succeeds.
  ASSERT_TRUE(store_.DeleteActiveGrant(ctx_, "vgr_gone"));
  // At kNow + 60 s vgr_due is due again and unleased, so rtg_b takes it, and that claim clears the
  // stored error.
  EXPECT_EQ(Ids(store_.ClaimExpiredActiveGrants(ctx_, "rtg_b", kNow + seconds(60),
                                                kNow + seconds(120), 10)),
            std::vector<std::string>{"vgr_due"});
  EXPECT_EQ(LastError("vgr_due"), "");

  // rtg_a's retry comes after rtg_b took the row over.
  auto lost = store_.RetryActiveGrantCleanup(ctx_, "vgr_due", "rtg_a", kNow + seconds(60),
                                             qor::Error(qor::ErrorKind::kUnavailable, "late"));
  // rtg_b now owns the row, so the retry changes nothing, and because the row still exists this is
  // a conflict.
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "active grant cleanup lease was lost");

  // The deleted grant's retry succeeds.
  EXPECT_TRUE(store_.RetryActiveGrantCleanup(ctx_, "vgr_gone", "rtg_a", kNow + seconds(60),
                                             qor::Error(qor::ErrorKind::kUnavailable, "x")));
}

}  // namespace
}  // namespace tidewire::postgres
