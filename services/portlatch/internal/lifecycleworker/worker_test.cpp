/*
 * Tests the cleanup worker against recording fakes: option checks and defaults, the order of queue
 * calls in the claim loop, readiness that follows the latest claim, job outcomes under lost
 * heartbeats, deadlines and refused reports, and the table that classifies errors. The fixture's
 * Sleep stands in for every timer. A pause of the default heartbeat length either fires at once or
 * blocks until the job's context ends. Any other pause is recorded as a "sleep" event and returns
 * false, so Run with one slot goes through one claim cycle up to its first pause and then returns.
 */
#include "services/portlatch/internal/lifecycleworker/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "services/portlatch/internal/lifecycleworker/worker_testing.hpp"

namespace portlatch::lifecycleworker {
namespace {

using namespace std::chrono_literals;
using testing::AwaitCancel;
using testing::FakeAdapter;
using testing::FakeJobs;
using testing::FakeLifecycle;
using testing::Job;
using testing::ProviderFailure;
using testing::QueueEvent;

struct Fixture {
  FakeJobs jobs;
  // The default lifecycle belongs to Drive, and its metadata names an active channel; a test that
  // wants no channel to stop replaces Metadata with "{}".
  FakeLifecycle lifecycle{"google_drive", R"({"active":{"ID":"ch-1","ResourceID":"res-1"}})"};
  FakeAdapter shopify{"shopify", "commerce"};
  FakeAdapter drive{"google_drive", "files", {"files.drive.channels.stop"}};
  qor::FakeClock clock{testing::kStart};
  std::vector<std::string> logs;
  std::mutex log_mu;
  // The heartbeat pause: fire at once (true) or wait for the job's end (false).
  bool heartbeat_fires = false;

  Options Base() {
    Options o;
    o.Jobs = &jobs;
    o.Lifecycle = &lifecycle;
    o.Adapters = {&shopify, &drive};
    o.WebhookPublicBaseURL = "https://qor.example.test";
    o.WorkerID = "provider-cleanup-node-7";
    o.Now = &clock;
    o.Logf = [this](std::string_view line) {
      std::lock_guard l(log_mu);
      logs.emplace_back(line);
    };
    o.Sleep = [this](const qor::Ctx& ctx, qor::Nanos delay) {
      // The heartbeat pause is recognised by its length alone, so a test that sets Heartbeat or
      // PollInterval to exactly 20 s would have the two pauses confused.
      if (delay == 20s) {  // the default heartbeat period
        if (heartbeat_fires) return true;
        AwaitCancel(ctx);
        return false;
      }
      // Every other pause is a claim-loop pause and lands in the same ordered event list as the
      // queue calls, so tests can assert the exact sequence.
      QueueEvent e = testing::Event("sleep");
      e.delay = delay;
      jobs.Record(std::move(e));
      return false;  // ends the slot after its first pause
    };
    return o;
  }
  // Uses EXPECT rather than ASSERT because ASSERT cannot appear in a function that returns a
  // value; a failed New marks the test failed and yields nullptr.
  std::unique_ptr<Worker> Make(Options o) {
    auto w = New(std::move(o));
    EXPECT_TRUE(w) << w.error().Message();
    return w ? std::move(*w) : nullptr;
  }
};

// Each case changes the base options and expects either acceptance or one exact message. Lease 14
// s also lowers Heartbeat to 5 s so that only the lease bound fails, because the default 20 s
// heartbeat would not lie below a 14 s lease. Lease 15 s also sets JobTimeout to 15 s to reach the
// lower end of the job timeout range.
TEST(LifecycleWorkerNew, OptionsTable) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"defaults", [](Options&) {}, nullptr},
      {"concurrency 4", [](Options& o) { o.Concurrency = 4; }, nullptr},
      {"concurrency 5", [](Options& o) { o.Concurrency = 5; },
       "provider cleanup timing configuration is invalid"},
      {"negative concurrency", [](Options& o) { o.Concurrency = -1; },
       "provider cleanup timing configuration is invalid"},
      {"lease 15 s", [](Options& o) { o.Lease = 15s; o.Heartbeat = 5s; o.JobTimeout = 15s; }, nullptr},
      {"lease 300 s", [](Options& o) { o.Lease = 300s; }, nullptr},
      {"lease 14 s", [](Options& o) { o.Lease = 14s; o.Heartbeat = 5s; },
       "provider cleanup timing configuration is invalid"},
      {"heartbeat equal to lease", [](Options& o) { o.Heartbeat = 60s; },
       "provider cleanup timing configuration is invalid"},
      {"job timeout equal to lease", [](Options& o) { o.JobTimeout = 60s; }, nullptr},
      {"job timeout 30 min", [](Options& o) { o.JobTimeout = 30min; }, nullptr},
      {"job timeout 30 min + 1 ns", [](Options& o) { o.JobTimeout = 30min + 1ns; },
       "provider cleanup timing configuration is invalid"},
      {"poll 249 ms", [](Options& o) { o.PollInterval = 249ms; },
       "provider cleanup timing configuration is invalid"},
      {"only shopify", [](Options& o) { o.Adapters.pop_back(); },
       "provider cleanup adapter \"google_drive\" is missing"},
      {"two shopify adapters", [](Options& o) { o.Adapters = {o.Adapters[0], o.Adapters[0]}; },
       "provider cleanup received duplicate providers"},
      {"absent adapter", [](Options& o) { o.Adapters.push_back(nullptr); },
       "provider cleanup received an invalid adapter"},
      {"blank base URL", [](Options& o) { o.WebhookPublicBaseURL = "  "; },
       "provider cleanup dependencies are incomplete"},
      {"no jobs", [](Options& o) { o.Jobs = nullptr; },
       "provider cleanup dependencies are incomplete"},
      {"worker id with a slash", [](Options& o) { o.WorkerID = "a/b"; },
       "provider cleanup dependencies are incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so the adapters and fakes that the options point to belong to that
    // case only.
    Fixture f;
    Options o = f.Base();
    c.change(o);
    auto w = New(std::move(o));
    if (c.error == nullptr) {
      EXPECT_TRUE(w) << w.error().Message();
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Message(), c.error);
    }
  }
}

TEST(LifecycleWorkerNew, DefaultsAndBaseURL) {
  Fixture f;
  Options o = f.Base();
  o.WebhookPublicBaseURL = "https://qor.example.test//";
  auto w = f.Make(std::move(o));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->concurrency(), 2);
  EXPECT_EQ(w->pollInterval(), 3s);
  EXPECT_EQ(w->lease(), 60s);
  EXPECT_EQ(w->heartbeat(), 20s);
  EXPECT_EQ(w->jobTimeout(), 5min);
  EXPECT_EQ(w->webhookPublicBaseURL(), "https://qor.example.test");
}

// A 15900 ms lease is sent to the claim as 15 whole seconds, the fraction dropped; 16 s meets the
// JobTimeout lower bound of Lease. The single slot is named after the worker id with "-1". An
// empty claim is followed by the 3 s default poll pause, and since that pause returns false the
// slot stops after exactly two events.
TEST(LifecycleWorkerRun, LeaseSecondsAreWholeAndEmptyClaimWaits) {
  Fixture f;
  Options o = f.Base();
  o.Concurrency = 1;
  o.Lease = 15900ms;
  o.Heartbeat = 5s;
  o.JobTimeout = 16s;
  auto w = f.Make(std::move(o));
  w->Run(qor::Ctx::Background());
  const auto events = f.jobs.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "claim");
  EXPECT_EQ(events[0].leaseSeconds, 15);
  EXPECT_EQ(events[0].slot, "provider-cleanup-node-7-1");
  EXPECT_EQ(events[1].kind, "sleep");
  EXPECT_EQ(events[1].delay, 3s);
}

// With "{}" metadata the Drive job has no channel to stop and completes. The next claim follows
// with no pause in between, and only the empty second claim leads to a sleep. The heartbeat pause
// blocks until the job ends, so no heartbeat is recorded.
TEST(LifecycleWorkerRun, JobIsFollowedByTheNextClaimAtOnce) {
  Fixture f;
  f.lifecycle.lifecycle.Metadata = "{}";
  f.jobs.PushClaim(std::optional(Job("google_drive")));
  Options o = f.Base();
  o.Concurrency = 1;
  auto w = f.Make(std::move(o));
  w->Run(qor::Ctx::Background());
  std::vector<std::string> kinds;
  for (const auto& e : f.jobs.events()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"claim", "complete", "claim", "sleep"}));
}

// The claim error's message is logged once, with a prefix, and the slot then takes its normal poll
// pause.
TEST(LifecycleWorkerRun, FailedClaimIsLoggedAndWaits) {
  Fixture f;
  f.jobs.PushClaim(qor::Fail(qor::ErrorKind::kUnavailable, "keelhouse request failed"));
  Options o = f.Base();
  o.Concurrency = 1;
  auto w = f.Make(std::move(o));
  w->Run(qor::Ctx::Background());
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_EQ(f.logs[0], "provider cleanup claim failed: keelhouse request failed");
  EXPECT_EQ(f.jobs.Of("sleep").size(), 1u);
}

// Ready is an error before any claim has finished, succeeds after an empty claim, and turns to
// "unavailable" after a failed claim.
TEST(LifecycleWorkerReady, FollowsTheLatestClaim) {
  Fixture f;
  Options o = f.Base();
  o.Concurrency = 1;
  auto w = f.Make(std::move(o));
  auto ready = w->Ready(qor::Ctx::Background());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Message(), "provider cleanup queue has not been checked");
  w->Run(qor::Ctx::Background());  // one empty claim
  EXPECT_TRUE(w->Ready(qor::Ctx::Background()));
  f.jobs.PushClaim(qor::Fail(qor::ErrorKind::kUnavailable, "down"));
  w->Run(qor::Ctx::Background());
  ready = w->Ready(qor::Ctx::Background());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Message(), "provider cleanup queue is unavailable");
}

// The heartbeat pause returns at once, the heartbeat is refused, and the worker cancels the job's
// context. The provider call, blocked in AwaitCancel, sees ErrCanceled. The failure report carries
// lease_lost as retryable, the slot id as WorkerID and the fake clock's time as FailedAt. The
// heartbeat asks for the default 60 s lease.
TEST(LifecycleWorkerJob, FailedFirstHeartbeatCancelsTheCleanup) {
  Fixture f;
  f.heartbeat_fires = true;
  f.jobs.heartbeatResult = qor::Fail(qor::ErrorKind::kConflict, "lease gone");
  std::atomic<bool> cancelled{false};
  f.drive.invoke = [&](const qor::Ctx& ctx, const domain::Invocation&) -> qor::Result<domain::Result> {
    qor::Error err = AwaitCancel(ctx);
    cancelled = err.Is(qor::ErrCanceled);
    return qor::Fail(err);
  };
  auto w = f.Make(f.Base());
  auto done = w->ProcessJob(qor::Ctx::Background(), "provider-cleanup-node-7-1", Job("google_drive"));
  EXPECT_FALSE(done);
  EXPECT_TRUE(cancelled);
  ASSERT_EQ(f.jobs.Of("heartbeat").size(), 1u);
  EXPECT_EQ(f.jobs.Of("heartbeat")[0].leaseSeconds, 60);
  const auto fails = f.jobs.Of("fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].failure.ErrorCode, "lease_lost");
  EXPECT_TRUE(fails[0].failure.Retryable);
  EXPECT_EQ(fails[0].failure.WorkerID, "provider-cleanup-node-7-1");
  EXPECT_EQ(fails[0].failure.FailedAt, testing::kStart);
}

// The provider call returns success only after the heartbeat has failed. The job is still reported
// as failed, under the generic retryable code rather than lease_lost.
TEST(LifecycleWorkerJob, HeartbeatFailureAfterCleanCleanupIsReported) {
  Fixture f;
  f.heartbeat_fires = true;
  f.jobs.heartbeatResult = qor::Fail(qor::ErrorKind::kConflict, "lease gone");
  // The cleanup finishes only after the heartbeat has failed, without an error of its own.
  f.drive.invoke = [&](const qor::Ctx& ctx, const domain::Invocation&) -> qor::Result<domain::Result> {
    AwaitCancel(ctx);
    return domain::Result{};
  };
  auto w = f.Make(f.Base());
  EXPECT_FALSE(w->ProcessJob(qor::Ctx::Background(), "s-1", Job("google_drive")));
  const auto fails = f.jobs.Of("fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].failure.ErrorCode, "provider_cleanup_failed");
  EXPECT_TRUE(fails[0].failure.Retryable);
}

// A deadline error returned by the provider call is reported as job_timeout and retryable.
TEST(LifecycleWorkerJob, DeadlineIsReportedAsJobTimeout) {
  Fixture f;
  f.drive.invoke = [](const qor::Ctx&, const domain::Invocation&) -> qor::Result<domain::Result> {
    return qor::Fail(qor::ErrDeadlineExceeded);
  };
  auto w = f.Make(f.Base());
  EXPECT_FALSE(w->ProcessJob(qor::Ctx::Background(), "s-1", Job("google_drive")));
  const auto fails = f.jobs.Of("fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].failure.ErrorCode, "job_timeout");
  EXPECT_TRUE(fails[0].failure.Retryable);
}

// keelhouse refuses the failure report. The worker still sends the report once, with the
// provider's rate_limited code, then logs one line naming the job id and carrying both the
// provider error and the persistence error.
TEST(LifecycleWorkerJob, RefusedFailureReportIsLoggedWithBothErrors) {
  Fixture f;
  f.jobs.failResult = qor::Fail(qor::ErrorKind::kUnavailable, "keelhouse request failed");
  f.jobs.PushClaim(std::optional(Job("google_drive", "job-9")));
  f.drive.invoke = [](const qor::Ctx&, const domain::Invocation&) -> qor::Result<domain::Result> {
    return qor::Fail(ProviderFailure("rate_limited", 429));
  };
  Options o = f.Base();
  o.Concurrency = 1;
  auto w = f.Make(std::move(o));
  w->Run(qor::Ctx::Background());
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_TRUE(f.logs[0].starts_with("provider cleanup job job-9 did not finish cleanly: "))
      << f.logs[0];
  EXPECT_NE(f.logs[0].find("provider operation failed"), std::string::npos) << f.logs[0];
  EXPECT_NE(f.logs[0].find("provider cleanup failure could not be persisted"), std::string::npos);
  ASSERT_EQ(f.jobs.Of("fail").size(), 1u);
  EXPECT_EQ(f.jobs.Of("fail")[0].failure.ErrorCode, "rate_limited");
}

// A lease token that is too short, or a slot id with a slash, is rejected before any queue call,
// so nothing is claimed, heartbeated or reported.
TEST(LifecycleWorkerJob, InvalidClaimedJobReportsNothing) {
  Fixture f;
  auto w = f.Make(f.Base());
  domain::ProviderCleanupJob bad = Job("google_drive");
  bad.LeaseToken = "short";
  auto done = w->ProcessJob(qor::Ctx::Background(), "s-1", bad);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "invalid claimed provider cleanup job");
  done = w->ProcessJob(qor::Ctx::Background(), "s/1", Job("google_drive"));
  ASSERT_FALSE(done);
  EXPECT_TRUE(f.jobs.events().empty());
}

// Uses real timers and a real cancellation. Once the claim is seen, cancelling the run context
// ends the blocked provider call. The job is still reported, as lease_lost and retryable, and Run
// returns because the slot's pause also ends on cancellation.
TEST(LifecycleWorkerRun, ShutdownEndsTheRunningJobAndStillReports) {
  Fixture f;
  f.jobs.PushClaim(std::optional(Job("google_drive")));
  f.drive.invoke = [](const qor::Ctx& ctx, const domain::Invocation&) -> qor::Result<domain::Result> {
    return qor::Fail(AwaitCancel(ctx));
  };
  Options o = f.Base();
  o.Concurrency = 1;
  o.Sleep = {};  // real pauses: the slot waits for the cancellation
  auto w = f.Make(std::move(o));
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  // ctx is captured by copy, so the thread does not depend on the structured binding.
  std::thread run([&, ctx = ctx] { w->Run(ctx); });
  ASSERT_TRUE(f.jobs.WaitFor("claim"));
  cancel();
  run.join();
  const auto fails = f.jobs.Of("fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].failure.ErrorCode, "lease_lost");
  EXPECT_TRUE(fails[0].failure.Retryable);
}

// Provider errors take their kind as the code when it fits the pattern; "bad kind" with its space
// does not, so it falls back to provider_cleanup_failed and retryable. Plain domain errors take
// the generic code with their own retryability: conflict and denied are final, not found is
// retried.
TEST(LifecycleWorkerClassify, OutcomeTable) {
  struct Case {
    const char* name;
    qor::Error err;
    const char* code;
    bool retryable;
  };
  const Case cases[] = {
      {"permission", qor::Wrap(domain::ErrProviderPermission, "shopify"), "provider_permission", false},
      {"permission as provider error",
       qor::Join({ProviderFailure("provider_permission", 403),
                  domain::ErrProviderPermission}),
       "provider_permission", false},
      {"operation error", ProviderFailure("provider_operation_error"),
       "provider_operation_error", false},
      {"credential error", ProviderFailure("credential_error"), "credential_error", false},
      {"quota", ProviderFailure("provider_quota_exceeded"), "provider_quota_exceeded",
       false},
      {"rate limited", ProviderFailure("rate_limited", 429), "rate_limited",
       true},
      {"network", ProviderFailure("network_error"), "network_error", true},
      {"kind outside the pattern", ProviderFailure("bad kind"), "provider_cleanup_failed",
       true},
      {"contract", qor::Wrap(domain::ErrInvalidArguments, "listing"), "invalid_cleanup_contract", false},
      {"unsupported", domain::ErrUnsupported, "unsupported_provider", false},
      {"pending", errDriveWatchOutcomePending, "provider_outcome_pending", true},
      {"deadline", qor::Wrap(qor::ErrDeadlineExceeded, "pause"), "job_timeout", true},
      {"cancelled", qor::ErrCanceled, "lease_lost", true},
      {"keelhouse failed", qor::Error(qor::ErrorKind::kUnavailable, "keelhouse request failed"),
       "provider_cleanup_failed", true},
      {"conflict", domain::ErrConflict, "provider_cleanup_failed", false},
      {"denied", domain::ErrDenied, "provider_cleanup_failed", false},
      {"not found", domain::ErrNotFound, "provider_cleanup_failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanupErrorCode(c.err), c.code);
    EXPECT_EQ(cleanupRetryable(c.err), c.retryable);
  }
}

}  // namespace
}  // namespace portlatch::lifecycleworker
