/*
 * FakeJobs hands out scripted claim results in order and records every queue call, along with the
 * fixture's sleeps, as ordered QueueEvents under one mutex, waking WaitFor on each. FakeLifecycle
 * returns a fixed lifecycle and credential for one provider and records deleted hooks. FakeAdapter
 * forwards Invoke to a function set by the test. Job builds a valid claimed job whose connection
 * and workspace ids match FakeLifecycle's, and AwaitCancel lets a fake call block until the worker
 * cancels its context.
 */
#pragma once
// Recording fakes of keelhouse's job queue and lifecycle routes, and a plain adapter, for the
// worker's tests.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/lifecycleworker/worker.hpp"

namespace portlatch::lifecycleworker::testing {

// A fixed instant for the fake clock, so report timestamps such as FailedAt can be compared
// exactly.
inline const qor::Time kStart = qor::Time(std::chrono::seconds(1'800'000'000));

// The lease token is long enough to pass the worker's check, which a five-character "short" token
// fails. The capability matches the one FakeAdapter is built with for the same provider.
inline domain::ProviderCleanupJob Job(std::string_view provider, std::string_view id = "job-1") {
  domain::ProviderCleanupJob j;
  j.ID = std::string(id);
  j.WorkspaceID = "ws-1";
  j.ConnectionID = "conn-1";
  j.Provider = std::string(provider);
  j.Capability = provider == "shopify" ? "commerce" : "files";
  j.Revision = 3;
  j.Attempt = 1;
  j.MaxAttempts = 5;
  j.LeaseToken = "lease-token-0123456789";
  j.RequestedAt = kStart;
  return j;
}

// One event of the queue, in the order the worker caused it.
struct QueueEvent {
  std::string kind;  // "claim", "heartbeat", "complete", "fail", "sleep"
  std::string slot;
  // Filled only for claim and heartbeat events.
  std::int64_t leaseSeconds = 0;
  // Filled only for sleep events.
  qor::Nanos delay{0};
  // Filled only for fail events, with the full report the worker sent.
  domain::ProviderCleanupFailure failure;
};

inline QueueEvent Event(std::string kind, std::string slot = {}, std::int64_t leaseSeconds = 0) {
  QueueEvent e;
  e.kind = std::move(kind);
  e.slot = std::move(slot);
  e.leaseSeconds = leaseSeconds;
  return e;
}

// A provider failure of that kind and HTTP status.
inline qor::Error ProviderFailure(std::string kind, std::int64_t status = 0) {
  domain::ProviderError e;
  e.Kind = std::move(kind);
  e.StatusCode = status;
  return domain::MakeProviderError(std::move(e));
}

class FakeJobs final : public domain::ProviderCleanupControl {
 public:
  using Claim = qor::Result<std::optional<domain::ProviderCleanupJob>>;
  // Claims beyond the script hand out nothing.
  void PushClaim(Claim c) {
    std::lock_guard l(mu_);
    claims_.push_back(std::move(c));
  }
  // Every heartbeat returns this same status; set it before the worker starts.
  qor::Status heartbeatResult = qor::Ok();
  qor::Status failResult = qor::Ok();

  // Notifies under the lock so that a WaitFor blocked on another thread rechecks the list.
  void Record(QueueEvent e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Returns a copy, so callers can read the events while the worker keeps recording.
  std::vector<QueueEvent> events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<QueueEvent> Of(std::string_view kind) const {
    std::vector<QueueEvent> out;
    for (const QueueEvent& e : events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Waits (bounded) until an event of that kind was recorded.
  bool WaitFor(std::string_view kind) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (const QueueEvent& e : events_) {
        if (e.kind == kind) return true;
      }
      return false;
    });
  }

  Claim ClaimProviderCleanup(const qor::Ctx&, std::string_view workerID,
                             std::int64_t leaseSeconds) override {
    // The claim is recorded before the script is consulted, so empty and failed claims appear in
    // the events as well.
    Record(Event("claim", std::string(workerID), leaseSeconds));
    std::lock_guard l(mu_);
    if (claims_.empty()) return std::optional<domain::ProviderCleanupJob>();
    Claim c = std::move(claims_.front());
    claims_.pop_front();
    return c;
  }
  qor::Status HeartbeatProviderCleanup(const qor::Ctx&, std::string_view, std::string_view workerID,
                                       std::string_view, std::int64_t leaseSeconds) override {
    Record(Event("heartbeat", std::string(workerID), leaseSeconds));
    return heartbeatResult;
  }
  qor::Status CompleteProviderCleanup(const qor::Ctx&, std::string_view,
                                      const domain::ProviderCleanupCompletion& c) override {
    Record(Event("complete", c.WorkerID));
    return qor::Ok();
  }
  qor::Result<domain::ProviderCleanupFailureDecision> FailProviderCleanup(
      const qor::Ctx&, std::string_view, const domain::ProviderCleanupFailure& f) override {
    QueueEvent e = Event("fail", f.WorkerID);
    e.failure = f;
    Record(std::move(e));
    // The report is recorded before the refusal is returned, so a test can check what was sent
    // even when keelhouse refuses it.
    if (!failResult) return qor::Fail(failResult.error());
    // A successful report always answers with a scheduled retry at attempt 1.
    domain::ProviderCleanupFailureDecision decision;
    decision.Status = "retry_scheduled";
    decision.Attempt = 1;
    return decision;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Claim> claims_;
  std::vector<QueueEvent> events_;
};

class FakeLifecycle final : public domain::ProviderLifecycleControl {
 public:
  domain::ProviderLifecycle lifecycle;
  domain::ResolvedCredential credential;
  qor::Status deleteResult = qor::Ok();
  std::vector<std::string> deleted;  // "provider/hook"

  explicit FakeLifecycle(std::string_view provider, std::string_view metadata = "{}") {
    lifecycle.ConnectionID = "conn-1";
    lifecycle.Provider = std::string(provider);
    lifecycle.DesiredState = "revoked";
    lifecycle.Status = "cleanup_pending";
    lifecycle.Metadata = std::string(metadata);
    domain::Connection& c = credential.Connection;
    c.ID = "conn-1";
    c.WorkspaceID = "ws-1";
    c.Provider = std::string(provider);
    c.Capability = provider == "shopify" ? "commerce" : "files";
    c.Enabled = true;
    c.LifecycleCleanup = true;
    // Only a Shopify connection gets an external id, the store's domain.
    if (provider == "shopify") c.ExternalID = "acme-store.myshopify.com";
  }
  qor::Result<domain::ProviderLifecycle> GetProviderLifecycle(const qor::Ctx&, std::string_view,
                                                              std::string_view, std::string_view,
                                                              bool includeRevoked) override {
    // Fails the test if the worker reads the lifecycle without including revoked entries; this
    // lifecycle's desired state is "revoked".
    EXPECT_TRUE(includeRevoked);
    return lifecycle;
  }
  qor::Result<domain::ResolvedCredential> ResolveLifecycleCredential(const qor::Ctx&,
                                                                     std::string_view,
                                                                     std::string_view) override {
    return credential;
  }
  qor::Status DeleteWebhook(const qor::Ctx&, std::string_view, std::string_view,
                            std::string_view provider, std::string_view hook) override {
    std::lock_guard l(mu_);
    // Records "provider/hook" and returns the same deleteResult for every hook.
    deleted.push_back(qor::StrCat(provider, "/", hook));
    return deleteResult;
  }

 private:
  std::mutex mu_;
};

// An adapter whose calls run a test's function.
class FakeAdapter final : public domain::Adapter {
 public:
  using InvokeFn = std::function<qor::Result<domain::Result>(const qor::Ctx&,
                                                             const domain::Invocation&)>;
  FakeAdapter(std::string provider, std::string capability, std::vector<std::string> ops = {})
      : provider_(std::move(provider)), capability_(std::move(capability)), ops_(std::move(ops)) {}
  InvokeFn invoke;

  domain::Capability Capability() const override { return capability_; }
  std::string Provider() const override { return provider_; }
  std::vector<domain::Operation> Operations() const override {
    std::vector<domain::Operation> out;
    for (const std::string& name : ops_) {
      domain::Operation op;
      op.Name = name;
      op.Provider = provider_;
      op.Capability = capability_;
      out.push_back(op);
    }
    return out;
  }
  qor::Result<domain::Result> Invoke(const qor::Ctx& ctx,
                                     const domain::Invocation& inv) const override {
    // With no function set, every call succeeds with an empty result.
    if (!invoke) return domain::Result{};
    return invoke(ctx, inv);
  }

 private:
  std::string provider_;
  std::string capability_;
  std::vector<std::string> ops_;
};

// Blocks until ctx is cancelled (bounded), then answers as a cancelled call does.
inline qor::Error AwaitCancel(const qor::Ctx& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The registration lives until the wait ends, so the callback can still reach mu, cv and done.
  qor::CancelRegistration reg = ctx.OnCancel([&] {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock l(mu);
  // Bounded so that a missing cancellation fails the test instead of hanging it.
  cv.wait_for(l, std::chrono::seconds(10), [&] { return done; });
  // Returns the context's own error, cancellation or deadline, or an internal "not cancelled"
  // error after the 10 s bound.
  return ctx.Err().value_or(qor::Error(qor::ErrorKind::kInternal, "not cancelled"));
}

}  // namespace portlatch::lifecycleworker::testing
