/*
 * Runs the revocation outbox code against a real Postgres pool. SetUp clears the outbox table;
 * each test then inserts rows with Insert and either drives a worker on a FakeClock through Worker
 * or calls the repository directly. State reads a row's columns back so the tests can check them.
 * FakeNotifier records every revocation and actor it receives and fails with fail_with when that
 * is set, which lets tests reach both the delivery path and the retry path. All times derive from
 * kT0, so rows are due for the fake clock whatever the database clock reads.
 */
#include "services/keelhouse/internal/collaboration/revocation_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWs = "44444444-4444-4444-8444-444444444444";
constexpr const char* kTarget = "55555555-5555-4555-8555-555555555555";
// This actor is inserted as a user in SetUp before any row names it as actor_user_id.
constexpr const char* kRevocationWorkerActor = "66666666-6666-4666-8666-666666666666";

// A fixed moment in the past, so rows inserted "at" it are due for a worker whose clock
// reads it, whatever the database's own clock says.
const qor::Time kT0 = qor::Time(std::chrono::seconds(1765000000));

// The fake records each call before deciding whether to fail, so failed posts also appear in sent
// and actors.
class FakeNotifier final : public RealtimeRevocationNotifier {
 public:
  Status RevokeRealtimeAccess(const Ctx&, const domain::Principal& actor,
                              const RealtimeRevocation& r) override {
    sent.push_back(r);
    actors.push_back(actor.user_id);
    // The message is fail_with unchanged. After a failed post it becomes the stored last_error.
    if (!fail_with.empty()) return qor::Fail(qor::ErrorKind::kUnavailable, fail_with);
    return qor::Ok();
  }
  std::string fail_with;
  std::vector<RealtimeRevocation> sent;
  std::vector<std::string> actors;
};

// The fixture shares one suite pool across tests, so SetUp must tolerate rows left behind by other
// tests.
class RevocationWorkerTest : public testdata::SuitePoolTest<> {
 protected:
  void SetUp() override {
    ASSERT_NE(pool_, nullptr);
    // ON CONFLICT DO NOTHING makes this insert repeatable when the user already exists.
    ASSERT_TRUE(pool_->ExecScript(
        Ctx(), std::string("INSERT INTO users (id, identity_id, email) VALUES ('") +
                   kRevocationWorkerActor +
                   "', 'id-actor', 'actor@example.com') ON CONFLICT DO NOTHING"));
    // Clearing the outbox means claim order and counts see only this test's rows.
    ASSERT_TRUE(pool_->ExecScript(Ctx(), "DELETE FROM collaboration_realtime_revocation_outbox"));
    db_ = std::make_unique<Postgres>(*pool_);
    repo_ = std::make_unique<PostgresRealtimeRevocations>(*db_);
  }

  // Each call starts a fresh 30-second deadline, so no step inherits time spent by earlier steps.
  static qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // Inserts a due row; returns its id.
  std::string Insert(qor::Time available_at, qor::Time revoked_at,
                     std::optional<std::string> actor = std::string(kRevocationWorkerActor),
                     std::string_view workspace = kWs, std::string scope = "") {
    // When no scope is given, it defaults to an object holding only workspaceId.
    if (scope.empty()) scope = std::string(R"({"workspaceId":")") + std::string(workspace) + "\"}";
    auto row = pool_->QueryRow(
        Ctx(),
        "INSERT INTO collaboration_realtime_revocation_outbox (workspace_id, actor_user_id, "
        "target_user_id, generation, scope, revoked_at, available_at) "
        "VALUES ($1::uuid, $2::uuid, $3::uuid, 'gen_0123', $4::jsonb, $5, $6) RETURNING id",
        {workspace, actor, kTarget, scope, revoked_at, available_at});
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    // A failed insert returns an empty id after EXPECT has already recorded the failure.
    return row ? std::string(row->Text(0)) : "";
  }

  struct RowState {
    bool delivered = false;
    std::string delivered_at;
    std::string lease_owner;
    std::string lease_expires_at;
    int64_t attempts = 0;
    std::string last_error;
    std::string available_at;
  };
  // COALESCE turns null columns into empty strings. available_at is rendered in UTC so the test
  // can compare it as text.
  RowState State(std::string_view id) {
    auto row = pool_->QueryRow(
        Ctx(),
        "SELECT delivered_at IS NOT NULL, COALESCE(delivered_at::text, ''), "
        "COALESCE(lease_owner, ''), COALESCE(lease_expires_at::text, ''), attempt_count, "
        "last_error, (available_at AT TIME ZONE 'UTC')::text FROM "
        "collaboration_realtime_revocation_outbox WHERE id = $1",
        {id});
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    RowState s;
    if (!row) return s;
    s.delivered = *row->Get<bool>(0);
    s.delivered_at = std::string(row->Text(1));
    s.lease_owner = std::string(row->Text(2));
    s.lease_expires_at = std::string(row->Text(3));
    s.attempts = *row->Get<int64_t>(4);
    s.last_error = std::string(row->Text(5));
    s.available_at = std::string(row->Text(6));
    return s;
  }

  // The clock is captured by reference, so it must outlive the returned worker. The default worker
  // id is keelhouse:1.
  RealtimeRevocationWorker Worker(qor::FakeClock& clock, std::string id = "keelhouse:1") {
    RealtimeRevocationWorkerOptions options;
    options.now = [&clock] { return clock.Now(); };
    auto w = NewRealtimeRevocationWorker(repo_.get(), &notifier_, std::move(id), options);
    EXPECT_TRUE(w);
    return std::move(*w);
  }

  std::unique_ptr<Postgres> db_;
  std::unique_ptr<PostgresRealtimeRevocations> repo_;
  FakeNotifier notifier_;
};


TEST_F(RevocationWorkerTest, DeliveredWhenTheNotifierSucceeds) {
  // revoked_at is set 5s before available_at to show that revoked_at passes through unchanged, not
  // the claim time.
  const std::string id = Insert(kT0, kT0 - 5s);
  qor::FakeClock clock(kT0);
  auto worker = Worker(clock);
  RevocationStep step = worker.ProcessOne(Ctx());
  ASSERT_TRUE(step.status) << step.status.error().Message();
  EXPECT_TRUE(step.claimed);
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].outbox_id, id);
  EXPECT_EQ(notifier_.sent[0].target_user_id, kTarget);
  EXPECT_EQ(notifier_.sent[0].generation, "gen_0123");
  EXPECT_EQ(notifier_.sent[0].scope.workspace_id, kWs);
  EXPECT_EQ(notifier_.sent[0].revoked_at, kT0 - 5s);
  EXPECT_EQ(notifier_.actors[0], kRevocationWorkerActor);
  RowState s = State(id);
  EXPECT_TRUE(s.delivered);
  EXPECT_EQ(s.lease_owner, "");
  EXPECT_EQ(s.lease_expires_at, "");
  // attempts is 1 because the claim raises attempt_count once and marking leaves it alone.
  EXPECT_EQ(s.attempts, 1);
  // Delivered rows stay and are never claimed again.
  step = worker.ProcessOne(Ctx());
  EXPECT_TRUE(step.status);
  EXPECT_FALSE(step.claimed);
  EXPECT_EQ(notifier_.sent.size(), 1u);
}

TEST_F(RevocationWorkerTest, FailedDeliveryIsRetriedOneSecondAfterTheClaim) {
  const std::string id = Insert(kT0, kT0);
  // The claim happens at kT0+250ms, so the retry is due at kT0+1.25s. The expected available_at
  // below is that moment in UTC.
  qor::FakeClock clock(kT0 + 250ms);
  auto worker = Worker(clock);
  notifier_.fail_with = "tidewire answered 503";
  RevocationStep step = worker.ProcessOne(Ctx());
  EXPECT_TRUE(step.claimed);
  ASSERT_FALSE(step.status);
  EXPECT_NE(step.status.error().Message().find(
                "deliver realtime revocation: tidewire answered 503"),
            std::string::npos);
  RowState s = State(id);
  EXPECT_FALSE(s.delivered);
  EXPECT_EQ(s.attempts, 1);
  EXPECT_EQ(s.last_error, "tidewire answered 503");
  EXPECT_EQ(s.lease_owner, "");
  EXPECT_EQ(s.available_at, "2025-12-06 05:46:41.25");

  // Waiting until then; the next tick after it delivers once the gateway is back.
  notifier_.fail_with.clear();
  // At kT0+1.15s the row is not yet due.
  clock.Advance(900ms);
  step = worker.ProcessOne(Ctx());
  EXPECT_FALSE(step.claimed);
  // At kT0+1.25s available_at <= now holds exactly, so the row is claimed.
  clock.Advance(100ms);
  step = worker.ProcessOne(Ctx());
  ASSERT_TRUE(step.status) << step.status.error().Message();
  EXPECT_TRUE(step.claimed);
  s = State(id);
  EXPECT_TRUE(s.delivered);
  // attempts counts claims, not failures, so it reaches 2 after two claims.
  EXPECT_EQ(s.attempts, 2);
  EXPECT_EQ(s.last_error, "");
}

TEST_F(RevocationWorkerTest, LongErrorTextIsCutTo1000Characters) {
  const std::string id = Insert(kT0, kT0);
  qor::FakeClock clock(kT0);
  auto worker = Worker(clock);
  // The message is all ASCII, so 1000 code points are 1000 characters: 600 x followed by 400 y.
  notifier_.fail_with = std::string(600, 'x') + std::string(600, 'y');
  (void)worker.ProcessOne(Ctx());
  RowState s = State(id);
  EXPECT_EQ(s.last_error, std::string(600, 'x') + std::string(400, 'y'));
}

TEST_F(RevocationWorkerTest, AnExpiredLeaseHandsTheRowToAnotherWorker) {
  const std::string id = Insert(kT0, kT0);
  // Worker A claims and then stops without delivering.
  auto a = repo_->ClaimRealtimeRevocation(Ctx(), "keelhouse:A", kT0, kT0 + 30s);
  ASSERT_TRUE(a && *a);
  // At kT0+29s the lease is live because lease_expires_at <= now is false.
  qor::FakeClock clock(kT0 + 29s);
  auto b = Worker(clock, "keelhouse:B");
  RevocationStep step = b.ProcessOne(Ctx());
  EXPECT_FALSE(step.claimed) << "taken before the lease expired";
  // At kT0+30s the lease has expired, so B can claim the row and attempt_count reaches 2.
  clock.Advance(1s);
  notifier_.fail_with = "gateway down";
  step = b.ProcessOne(Ctx());
  EXPECT_TRUE(step.claimed);
  EXPECT_EQ(State(id).attempts, 2);
  // Meanwhile B retried and released it; A's late retry finds its lease gone.
  Status late = repo_->RetryRealtimeRevocation(Ctx(), id, "keelhouse:A", kT0 + 31s,
                                               Error(qor::ErrorKind::kUnavailable, "late"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), kRevocationLeaseLost);
}

TEST_F(RevocationWorkerTest, RetryAfterTheFastPathDeliveredLeavesTheRow) {
  const std::string id = Insert(kT0, kT0);
  auto a = repo_->ClaimRealtimeRevocation(Ctx(), "keelhouse:A", kT0, kT0 + 30s);
  ASSERT_TRUE(a && *a);
  // The fast-path mark succeeds even though A holds the lease.
  ASSERT_TRUE(repo_->MarkRealtimeRevocationDelivered(Ctx(), id, kT0 + 1s));
  const std::string first = State(id).delivered_at;
  // The retry finds the row already delivered and succeeds without changing it.
  Status retried = repo_->RetryRealtimeRevocation(Ctx(), id, "keelhouse:A", kT0 + 2s,
                                                  Error(qor::ErrorKind::kUnavailable, "503"));
  EXPECT_TRUE(retried) << retried.error().Message();
  // A second mark keeps the first time and clears the error.
  ASSERT_TRUE(pool_->ExecScript(
      Ctx(), "UPDATE collaboration_realtime_revocation_outbox SET last_error = 'old'"));
  ASSERT_TRUE(repo_->MarkRealtimeRevocationDelivered(Ctx(), id, kT0 + 9s));
  RowState s = State(id);
  // The first delivered_at survives the second mark at kT0+9s.
  EXPECT_EQ(s.delivered_at, first);
  EXPECT_EQ(s.last_error, "");
}

// Each case must fail, and it is identified by its exact message or by its sentinel.
TEST_F(RevocationWorkerTest, RepositoryRefusals) {
  const std::string id = Insert(kT0, kT0);
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string message;
    const qor::Sentinel* sentinel;
  };
  const Case cases[] = {
      {"lease until equals now",
       [&]() -> Status {
         // A lease_until equal to now is refused because the lease must end strictly after now.
         auto c = repo_->ClaimRealtimeRevocation(Ctx(), "keelhouse:1", kT0, kT0);
         return c ? qor::Ok() : Status(qor::Fail(c.error()));
       },
       std::string(kRevocationLeaseInvalid), nullptr},
      {"empty worker id",
       [&]() -> Status {
         auto c = repo_->ClaimRealtimeRevocation(Ctx(), "", kT0, kT0 + 30s);
         return c ? qor::Ok() : Status(qor::Fail(c.error()));
       },
       std::string(kRevocationLeaseInvalid), nullptr},
      {"retry without an error",
       [&] { return repo_->RetryRealtimeRevocation(Ctx(), id, "keelhouse:1", kT0, std::nullopt); },
       std::string(kRevocationRetryNeedsError), nullptr},
      {"retry of an unknown row",
       [&] {
         // For an unknown id the retry updates nothing and the delivered lookup finds no row.
         return repo_->RetryRealtimeRevocation(Ctx(), "rev_missing", "keelhouse:1", kT0,
                                               Error(qor::ErrorKind::kUnavailable, "x"));
       },
       "", &domain::ErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.call();
    ASSERT_FALSE(s);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(s.error().Is(*c.sentinel)) << s.error().Message();
    } else {
      EXPECT_EQ(s.error().Message(), c.message);
    }
  }
  // Attempts stay 0, so none of the refused calls leased the real row.
  EXPECT_EQ(State(id).attempts, 0) << "a refused claim must not lease";
  // An empty id and an unknown id are both no-op successes for the mark.
  EXPECT_TRUE(repo_->MarkRealtimeRevocationDelivered(Ctx(), "", kT0));
  EXPECT_TRUE(repo_->MarkRealtimeRevocationDelivered(Ctx(), "rev_missing", kT0));
}

TEST_F(RevocationWorkerTest, ClaimOrderIsAvailableThenRevokedThenId) {
  const std::string late_revoked = Insert(kT0, kT0 + 2s);
  const std::string early_revoked = Insert(kT0, kT0 + 1s);
  const std::string earlier_available = Insert(kT0 - 1s, kT0 + 3s);
  const std::string future = Insert(kT0 + 1h, kT0);
  qor::FakeClock clock(kT0);
  auto worker = Worker(clock);
  // Four steps cover three due rows and one step that claims nothing. The row due in an hour is
  // never sent.
  for (int i = 0; i < 4; ++i) (void)worker.ProcessOne(Ctx());
  ASSERT_EQ(notifier_.sent.size(), 3u);
  // The row available 1s earlier goes first despite having the latest revoked_at. The two rows due
  // at kT0 then go out in revoked_at order.
  EXPECT_EQ(notifier_.sent[0].outbox_id, earlier_available);
  EXPECT_EQ(notifier_.sent[1].outbox_id, early_revoked);
  EXPECT_EQ(notifier_.sent[2].outbox_id, late_revoked);
  EXPECT_FALSE(State(future).delivered);
}

TEST_F(RevocationWorkerTest, ActorFallsBackToTheEarliestOwnerThenTheTarget) {
  auto f = testdata::InsertFixture(*pool_, Ctx());
  ASSERT_TRUE(f) << f.error().Message();
  // A second owner who joined later does not win.
  auto later_owner = testdata::InsertUser(*pool_, Ctx(), "owner2");
  ASSERT_TRUE(later_owner);
  // This second owner joins after the fixture's owner. The claim's ORDER BY created_at should
  // still pick the fixture's owner.
  ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), f->workspace_id, *later_owner, "owner"));
  ASSERT_TRUE(pool_->ExecScript(Ctx(), "DELETE FROM collaboration_realtime_revocation_outbox"));
  // A null actor in the fixture workspace falls back to that workspace's earliest owner.
  Insert(kT0, kT0, std::nullopt, f->workspace_id);
  // A workspace with no memberships has no owner to fall back to, so the actor becomes the target.
  Insert(kT0, kT0 + 1s, std::nullopt, "77777777-7777-4777-8777-777777777777");
  qor::FakeClock clock(kT0);
  auto worker = Worker(clock);
  (void)worker.ProcessOne(Ctx());
  (void)worker.ProcessOne(Ctx());
  ASSERT_EQ(notifier_.actors.size(), 2u);
  EXPECT_EQ(notifier_.actors[0], f->owner_id);
  EXPECT_EQ(notifier_.actors[1], kTarget);
}

// A row that cannot be decoded is leased away with its reason, so the rows behind it go out.
TEST_F(RevocationWorkerTest, AnInvalidRowDoesNotBlockTheRowsBehindIt) {
  // "projectId":5 is not text, so the scope fails to decode. The row is available 1s earlier, so
  // it is claimed first.
  const std::string bad = Insert(kT0 - 1s, kT0, std::string(kRevocationWorkerActor), kWs,
                                 std::string(R"({"workspaceId":")") + kWs + R"(","projectId":5})");
  const std::string good = Insert(kT0, kT0);
  qor::FakeClock clock(kT0);
  auto worker = Worker(clock);
  RevocationStep step = worker.ProcessOne(Ctx());
  ASSERT_FALSE(step.status);
  EXPECT_NE(step.status.error().Message().find(kRevocationRowInvalid), std::string::npos);
  RowState s = State(bad);
  EXPECT_EQ(s.last_error, kRevocationRowInvalid);
  // The bad row keeps this worker's lease, which takes it out of the queue until the lease
  // expires.
  EXPECT_EQ(s.lease_owner, "keelhouse:1");
  EXPECT_FALSE(s.delivered);

  // The next step skips the leased bad row and delivers the good one.
  step = worker.ProcessOne(Ctx());
  ASSERT_TRUE(step.status) << step.status.error().Message();
  EXPECT_TRUE(step.claimed);
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].outbox_id, good);
  EXPECT_TRUE(State(good).delivered);
}

TEST_F(RevocationWorkerTest, RunDeliversAHundredPerPass) {
  // This inserts 250 due rows with distinct targets. The rows are due at the fake clock's time.
  ASSERT_TRUE(pool_->ExecScript(
      Ctx(),
      "INSERT INTO collaboration_realtime_revocation_outbox (workspace_id, target_user_id, "
      "generation, scope, revoked_at, available_at) "
      "SELECT '44444444-4444-4444-8444-444444444444', md5(i::text)::uuid, "
      "'gen_x', '{\"workspaceId\":\"44444444-4444-4444-8444-444444444444\"}', "
      "'2025-12-06 05:46:40+00', '2025-12-06 05:46:40+00' FROM generate_series(1, 250) i"));
  qor::FakeClock clock(kT0);
  auto [ctx, cancel] = Ctx().WithCancel();
  std::vector<size_t> sent_per_wait;
  RealtimeRevocationWorkerOptions options;
  options.now = [&clock] { return clock.Now(); };
  // The sleep seam records how many posts have been made at each wait. It cancels after the third
  // wait, so Run returns at its ctx.Done check.
  options.sleep = [&](const qor::Ctx&, qor::Nanos) -> Status {
    sent_per_wait.push_back(notifier_.sent.size());
    if (sent_per_wait.size() == 3) cancel();
    return qor::Ok();
  };
  auto worker = NewRealtimeRevocationWorker(repo_.get(), &notifier_, "keelhouse:1", options);
  ASSERT_TRUE(worker);
  int reports = 0;
  worker->Run(ctx, [&](const Error&) { ++reports; });
  // Two full passes send 100 rows each. The third pass sends the last 50 and ends at a step that
  // claims nothing.
  EXPECT_EQ(sent_per_wait, (std::vector<size_t>{100, 200, 250}));
  // Passes that end because nothing is due are not errors, so report is never called.
  EXPECT_EQ(reports, 0);
  auto left = pool_->QueryRow(
      Ctx(), "SELECT count(*) FROM collaboration_realtime_revocation_outbox "
             "WHERE delivered_at IS NULL");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left->Get<int64_t>(0), 0);
}

TEST_F(RevocationWorkerTest, ServiceMarksDelivered) {
  const std::string id = Insert(kT0, kT0);
  // The service is built with an empty options value, and its mark uses the default clock for
  // delivered_at.
  auto service = Service::New(db_.get(), {});
  ASSERT_TRUE(service);
  ASSERT_TRUE((*service)->MarkRealtimeRevocationDelivered(Ctx(), id));
  EXPECT_TRUE(State(id).delivered);
  // An empty id is a no-op success through the service as well.
  EXPECT_TRUE((*service)->MarkRealtimeRevocationDelivered(Ctx(), ""));
}

}  // namespace
}  // namespace keelhouse::collaboration
