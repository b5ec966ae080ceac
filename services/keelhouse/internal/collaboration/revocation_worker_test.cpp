/*
 * Drives the realtime revocation worker against in-memory fakes of its repository and notifier,
 * with a FakeClock supplying the worker's time. The repository fake pops a queued id on each claim
 * and logs every claim, mark and retry with its times. The notifier fake logs each send and can be
 * told to fail. The tests check that construction refuses missing parts and the outcomes of a
 * single ProcessOne step. They also check lease and retry times measured from the claim, and how
 * Run batches passes, waits between them through an injected sleep, reports failures and returns
 * once its context is cancelled.
 */
#include "services/keelhouse/internal/collaboration/revocation_worker.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

// Fixed starting instant for every FakeClock here, so lease and retry times can be compared as
// exact offsets such as kT0 + 30s.
const qor::Time kT0 = qor::Time(std::chrono::seconds(1765000000));

// Hands out queued rows; records every call.
class FakeRepository final : public RealtimeRevocationRepository {
 public:
  // Logs the (now, lease_until) pair before anything else, so a claim that fails or finds nothing
  // is still counted. claim_error takes precedence over queued rows, and an empty queue yields an
  // empty optional rather than an error.
  Result<std::optional<RealtimeRevocationDelivery>> ClaimRealtimeRevocation(
      const Ctx&, std::string_view, qor::Time now, qor::Time lease_until) override {
    claims.push_back({now, lease_until});
    if (claim_error) return qor::Fail(*claim_error);
    if (rows.empty()) return std::optional<RealtimeRevocationDelivery>();
    RealtimeRevocationDelivery d;
    d.revocation.outbox_id = rows.front();
    d.actor.user_id = "actor";
    rows.pop_front();
    return std::optional<RealtimeRevocationDelivery>(d);
  }
  Status MarkRealtimeRevocationDelivered(const Ctx&, std::string_view id,
                                         qor::Time at) override {
    marked.push_back(std::string(id));
    marked_at.push_back(at);
    return qor::Ok();
  }
  Status RetryRealtimeRevocation(const Ctx&, std::string_view id, std::string_view,
                                 qor::Time available_at,
                                 const std::optional<Error>& err) override {
    retried.push_back(std::string(id));
    retry_at.push_back(available_at);
    // An absent error is logged as an empty string, so retry_text stays index-aligned with retried
    // and retry_at.
    retry_text.push_back(err ? err->Message() : "");
    // The retry is logged even when it then fails, so tests can see the attempt and its time
    // either way.
    if (retry_error) return qor::Fail(*retry_error);
    return qor::Ok();
  }

  std::deque<std::string> rows;
  std::optional<Error> claim_error;
  std::optional<Error> retry_error;
  std::vector<std::pair<qor::Time, qor::Time>> claims;
  std::vector<std::string> marked;
  std::vector<qor::Time> marked_at;
  std::vector<std::string> retried;
  std::vector<qor::Time> retry_at;
  std::vector<std::string> retry_text;
};

class FakeNotifier final : public RealtimeRevocationNotifier {
 public:
  Status RevokeRealtimeAccess(const Ctx&, const domain::Principal& actor,
                              const RealtimeRevocation& r) override {
    sent.push_back(r.outbox_id);
    actors.push_back(actor.user_id);
    // Fails only after logging the id and actor, so failed sends still count in sent. The
    // kUnavailable kind and this text are what the ProcessOne tests expect to be carried through.
    if (fail) return qor::Fail(qor::ErrorKind::kUnavailable, "tidewire answered 503");
    return qor::Ok();
  }
  bool fail = false;
  std::vector<std::string> sent;
  std::vector<std::string> actors;
};

TEST(NewRealtimeRevocationWorker, RefusesIncompleteDependencies) {
  FakeRepository repo;
  FakeNotifier notifier;
  struct Case {
    const char* name;
    RealtimeRevocationRepository* repo;
    RealtimeRevocationNotifier* notifier;
    const char* id;
    bool ok;
  };
  // Each missing dependency, and an empty worker id, must be refused with the same
  // kRevocationWorkerIncomplete message.
  const Case cases[] = {
      {"complete", &repo, &notifier, "keelhouse:1", true},
      {"no repository", nullptr, &notifier, "keelhouse:1", false},
      {"no notifier", &repo, nullptr, "keelhouse:1", false},
      {"empty worker id", &repo, &notifier, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = NewRealtimeRevocationWorker(c.repo, c.notifier, c.id);
    EXPECT_EQ(w.has_value(), c.ok);
    if (!w) {
      EXPECT_EQ(w.error().Message(), kRevocationWorkerIncomplete);
    }
  }
}

// Builds a worker whose clock reads the test's FakeClock and whose waits go through the given
// sleep hook, so Run tests can observe and cancel between passes without real delays.
RealtimeRevocationWorker Worker(FakeRepository& repo, FakeNotifier& notifier,
                                qor::FakeClock& clock,
                                std::function<Status(const Ctx&, qor::Nanos)> sleep = {}) {
  RealtimeRevocationWorkerOptions options;
  options.now = [&clock] { return clock.Now(); };
  options.sleep = std::move(sleep);
  auto w = NewRealtimeRevocationWorker(&repo, &notifier, "keelhouse:7", std::move(options));
  EXPECT_TRUE(w);
  return std::move(*w);
}

TEST(RealtimeRevocationWorker, ProcessOneOutcomes) {
  struct Case {
    const char* name;
    bool has_row;
    bool notifier_fails;
    bool retry_fails;
    bool claimed;
    bool ok;
    size_t marked;
    size_t retried;
  };
  // After the name, the columns are: a row is queued, the notifier fails, the retry write fails,
  // then the expected claimed flag, success, and counts of marked and retried rows. A failed
  // delivery is never marked, and a failed retry write adds no second retry.
  const Case cases[] = {
      {"nothing due", false, false, false, false, true, 0, 0},
      {"delivered", true, false, false, true, true, 1, 0},
      {"delivery fails", true, true, false, true, false, 0, 1},
      {"delivery and retry fail", true, true, true, true, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRepository repo;
    FakeNotifier notifier;
    qor::FakeClock clock(kT0);
    if (c.has_row) repo.rows.push_back("rev_1");
    notifier.fail = c.notifier_fails;
    if (c.retry_fails) repo.retry_error = Error(qor::ErrorKind::kInternal, "lease lost");
    auto worker = Worker(repo, notifier, clock);
    RevocationStep step = worker.ProcessOne(Ctx::Background());
    EXPECT_EQ(step.claimed, c.claimed);
    EXPECT_EQ(step.status.has_value(), c.ok);
    EXPECT_EQ(repo.marked.size(), c.marked);
    EXPECT_EQ(repo.retried.size(), c.retried);
    // Every case claims exactly once, at kT0 with a lease ending at kT0 + 30s, even when nothing
    // is due.
    ASSERT_EQ(repo.claims.size(), 1u);
    EXPECT_EQ(repo.claims[0].first, kT0);
    EXPECT_EQ(repo.claims[0].second, kT0 + 30s);
    if (c.retried > 0) {
      // The retry is scheduled 1 s after the claim and carries the notifier's message as its error
      // text.
      EXPECT_EQ(repo.retry_at[0], kT0 + 1s);
      EXPECT_EQ(repo.retry_text[0], "tidewire answered 503");
      const std::string text = step.status.error().Message();
      EXPECT_NE(text.find("deliver realtime revocation: tidewire answered 503"),
                std::string::npos)
          << text;
      // The retry failure appears in the message only when it happened, yet the step keeps the
      // delivery's kUnavailable kind rather than the retry's kInternal.
      EXPECT_EQ(text.find("lease lost") != std::string::npos, c.retry_fails) << text;
      EXPECT_EQ(step.status.error().kind(), qor::ErrorKind::kUnavailable);
    }
  }
}

TEST(RealtimeRevocationWorker, RetryIsMeasuredFromTheClaim) {
  FakeRepository repo;
  FakeNotifier notifier;
  qor::FakeClock clock(kT0);
  repo.rows.push_back("rev_1");
  // The post takes 5 s; the retry still lands 1 s after the claim.
  struct SlowNotifier final : RealtimeRevocationNotifier {
    qor::FakeClock* clock;
    Status RevokeRealtimeAccess(const Ctx&, const domain::Principal&,
                                const RealtimeRevocation&) override {
      clock->Advance(5s);
      return qor::Fail(qor::ErrorKind::kUnavailable, "timeout");
    }
  } slow;
  // The slow notifier advances the same clock the worker reads, so any time read after delivery
  // would be kT0 + 5s and the retry would land at kT0 + 6s.
  slow.clock = &clock;
  RealtimeRevocationWorkerOptions options;
  options.now = [&clock] { return clock.Now(); };
  auto worker = NewRealtimeRevocationWorker(&repo, &slow, "keelhouse:7", options);
  ASSERT_TRUE(worker);
  (void)worker->ProcessOne(Ctx::Background());
  ASSERT_EQ(repo.retry_at.size(), 1u);
  EXPECT_EQ(repo.retry_at[0], kT0 + 1s);
}

TEST(RealtimeRevocationWorker, RunPassesAreBoundedAndStopEarly) {
  FakeRepository repo;
  FakeNotifier notifier;
  qor::FakeClock clock(kT0);
  // 250 rows are more than two full passes, so the third pass runs out of work partway through.
  for (int i = 0; i < 250; ++i) repo.rows.push_back("rev_" + std::to_string(i));
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  std::vector<size_t> delivered_per_wait;
  // Each wait snapshots the marked count, giving progress per pass; cancelling inside the hook is
  // the only thing that makes Run return.
  auto worker = Worker(repo, notifier, clock, [&](const Ctx&, qor::Nanos) -> Status {
    delivered_per_wait.push_back(repo.marked.size());
    if (delivered_per_wait.size() == 4) cancel();
    return qor::Ok();
  });
  int reports = 0;
  worker.Run(ctx, [&](const Error&) { ++reports; });
  // 100, 100, 50 (then nothing due), then an empty pass; ended during the fourth wait.
  EXPECT_EQ(delivered_per_wait, (std::vector<size_t>{100, 200, 250, 250}));
  // No delivery failed, so the report callback is never invoked.
  EXPECT_EQ(reports, 0);
}

TEST(RealtimeRevocationWorker, RunReportsFailuresOncePerPassUntilTheContextEnds) {
  FakeRepository repo;
  FakeNotifier notifier;
  qor::FakeClock clock(kT0);
  notifier.fail = true;
  // Every delivery fails, so five rows are more than the two passes will consume.
  for (int i = 0; i < 5; ++i) repo.rows.push_back("rev_" + std::to_string(i));
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  int waits = 0;
  auto worker = Worker(repo, notifier, clock, [&](const Ctx&, qor::Nanos) -> Status {
    // Cancelling on the second wait allows exactly two passes, hence two sends and two reports.
    if (++waits == 2) cancel();
    return qor::Ok();
  });
  std::vector<std::string> reports;
  worker.Run(ctx, [&](const Error& e) { reports.push_back(e.Message()); });
  // One failed delivery per pass: the rest of each pass is given up.
  EXPECT_EQ(notifier.sent.size(), 2u);
  EXPECT_EQ(reports.size(), 2u);

  // Failures under an ended context are not reported.
  repo.claim_error = Error(qor::ErrorKind::kCanceled, "context canceled");
  reports.clear();
  // A second Run on the same worker with the already-cancelled context and a failing claim must
  // return without calling the reporter.
  worker.Run(ctx, [&](const Error& e) { reports.push_back(e.Message()); });
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace keelhouse::collaboration
