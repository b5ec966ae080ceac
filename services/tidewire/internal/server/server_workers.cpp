// The background side of the server: the shared bus subscriptions, the outbox dispatcher,
// the expired-grant clean-up and the fail-closed reaction to a lost bus connection.

#include <condition_variable>
#include <thread>

#include "libs/json/writer.hpp"
#include "services/tidewire/internal/server/http_json.hpp"
#include "services/tidewire/internal/server/server.hpp"

namespace tidewire::server {
namespace {

using namespace std::chrono_literals;

// Start subscribes to the revocation subject and to the presence and typing wildcards. Outbox
// events are published under the event prefix followed by the event's workspace id.
constexpr std::string_view kServerWorkersRevocationSubject = "qx.collaboration.revocations";
constexpr std::string_view kPresenceSubjects = "qx.collaboration.presence.*";
constexpr std::string_view kTypingSubjects = "qx.collaboration.typing.*";
constexpr std::string_view kServerWorkersEventSubjectPrefix = "qx.collaboration.events.";

// A batch claimed at time t is leased until t+15s. A row whose publish fails becomes available
// again at t+1s, and one with a non-canonical payload at t+60s. Grant cleanup claims up to 10
// grants with a 60s lease and retries a failed disconnect at t+60s. Each revocation pass after a
// lost bus gets at most 5s.
constexpr int kOutboxBatch = 100;
constexpr qor::Nanos kOutboxLease = 15s;
constexpr qor::Nanos kPublishRetry = 1s;
constexpr qor::Nanos kNonCanonicalRetry = 60s;
constexpr int kGrantCleanupBatch = 10;
constexpr qor::Nanos kGrantCleanupLease = 60s;
constexpr qor::Nanos kGrantCleanupRetry = 60s;
constexpr qor::Nanos kRevokePassLimit = 5s;
constexpr std::string_view kNotCanonical = "outbox payload is not a canonical collaboration event";

struct canonicalDelivery {
  std::string subject;
  std::string payload;
};

// The subject and bytes an outbox row is published as: the stored subject is not trusted,
// and the bytes are the event written again, not the stored text.
std::optional<canonicalDelivery> canonicalOutboxDelivery(const OutboxEntry& entry) {
  // A row is refused when its payload does not decode or validate, when its scope cannot be filled
  // in, or when the decoded id differs from the row's event id. A payload whose id was changed is
  // therefore never published under the row. For workspace w the subject is the prefix followed by
  // w.
  auto event = DecodeEvent(entry.payload);
  if (!event || !event->Validate() || !enrichEventScope(*event) || event->id != entry.event_id) {
    return std::nullopt;
  }
  auto payload = EncodeEvent(*event);
  if (!payload) return std::nullopt;
  return canonicalDelivery{std::string(kServerWorkersEventSubjectPrefix) + event->workspace_id,
                           std::move(*payload)};
}

// Waits for the context's end or the time to pass; true when the context ended.
bool waitOrDone(const qor::Ctx& ctx, qor::Nanos d) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The cancel callback sets done under the same mutex the wait uses, so a cancel that arrives
  // during the wait wakes it at once.
  auto registration = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_for(lock, d, [&] { return done; });
  // Checking ctx.Done() again reports an ended context even when the wait timed out before the
  // callback set done.
  return done || ctx.Done();
}

// Runs pass at once and then on every tick of a ticker with this period until the context
// ends. A pass longer than the period is followed at once by the next; missed ticks are not
// made up.
template <class F>
void everyTick(const qor::Ctx& ctx, qor::Nanos period, F&& pass) {
  // Example with a 10s period starting at t: a 3s pass then waits until t+10. A 25s pass finds
  // next (t+10) already behind, moves it to t+30, runs again at once and then waits until t+30.
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    pass();
    const auto now = std::chrono::steady_clock::now();
    if (now < next) {
      if (waitOrDone(ctx, next - now)) return;
      next += period;
    } else {
      // With no wait on this path, cancellation is checked here, so a pass that always overruns
      // the period still stops.
      if (ctx.Done()) return;
      while (next <= now) next += period;
    }
  }
}

}  // namespace

// The workers' shared context and their threads.
struct Server::workers {
  qor::Ctx ctx;
  qor::CancelFunc cancel;
  std::vector<std::thread> threads;

  // The cancel must come before the joins: each thread loops until the shared context ends, so
  // joining first would never return.
  ~workers() {
    cancel();
    for (std::thread& t : threads) t.join();
  }
};

void Server::workersDeleter::operator()(workers* w) const { delete w; }

qor::Status Server::Start() {
  // The lock is held throughout, so Start and Close cannot interleave. A non-empty subscription
  // list marks a started server, which makes a second Start a no-op that returns Ok.
  std::lock_guard lock(mu_);
  if (!subscriptions_.empty()) return qor::Ok();
  struct wanted {
    std::string_view subject;
    std::string_view label;
    bus::Handler handler;
  };
  const wanted table[] = {
      {kServerWorkersRevocationSubject, "subscribe revocations",
       [this](bus::Payload p) {
         // The payload bytes are viewed as text without copying.
         handleRevocationMessage(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
       }},
      {kPresenceSubjects, "subscribe presence",
       [this](bus::Payload p) {
         bus::PresenceState state;
         // Records that fail to decode are dropped without a log.
         if (decodeBusRecord(p, state)) presence_.ApplyPresence(state);
       }},
      {kTypingSubjects, "subscribe typing",
       [this](bus::Payload p) {
         bus::TypingState state;
         if (decodeBusRecord(p, state)) presence_.ApplyTyping(state);
       }},
  };
  std::vector<std::unique_ptr<bus::Subscription>> made;
  // All or nothing: when a subscription fails, the ones already made are unsubscribed and the
  // error is prefixed with its label, as in "subscribe typing: ...", before any worker thread
  // starts.
  for (const wanted& w : table) {
    auto sub = bus_.Subscribe(w.subject, w.handler);
    if (!sub) {
      for (auto& s : made) (void)s->Unsubscribe();
      return qor::Fail(sub.error(), w.label);
    }
    made.push_back(std::move(*sub));
  }
  subscriptions_ = std::move(made);

  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  // Workers start only after every subscription exists. Each thread copies the shared context,
  // whose cancel ends all of them.
  workers_.reset(new workers{ctx, cancel, {}});
  workers_->threads.emplace_back([this, ctx] {
    everyTick(ctx, worker_timings_.outbox_interval, [&] { dispatchOutboxBatch(ctx); });
  });
  workers_->threads.emplace_back([this, ctx] {
    everyTick(ctx, worker_timings_.grant_cleanup_interval, [&] {
      qor::Status s = cleanupExpiredActiveGrantBatch(ctx);
      // Errors are not logged once the context has ended, so stopping during a pass writes no
      // error.
      if (!s && !ctx.Done()) {
        logger_.Error("active grant cleanup failed", {{"error", s.error()}});
      }
    });
  });
  // The disconnection watcher runs only when the bus reports disconnections.
  if (auto* source = dynamic_cast<bus::BusDisconnectionSource*>(&bus_); source != nullptr) {
    workers_->threads.emplace_back([this, ctx, source] {
      bus::DisconnectionSignals& notices = source->Disconnections();
      while (!ctx.Done()) {
        // Bounded waits, so the end of the context is seen without a notice.
        if (!notices.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min<qor::Nanos>(worker_timings_.revoke_pause, 200ms)))) {
          continue;
        }
        // Each notice starts from every live grant. Disconnect returns the ids still left, and
        // these are retried after revoke_pause until none remain or the context ends.
        std::vector<std::string> ids = revocations_.ActiveGrantIDs();
        while (!ids.empty()) {
          ids = revocations_.Disconnect(ctx.WithTimeout(kRevokePassLimit), ids);
          if (ids.empty() || waitOrDone(ctx, worker_timings_.revoke_pause)) break;
        }
      }
    });
  }
  return qor::Ok();
}

qor::Status Server::Close() {
  std::unique_ptr<workers, workersDeleter> stopping;
  {
    std::lock_guard lock(mu_);
    // Cancelling under the lock stops the threads' loops. The joins happen after the lock is
    // released, through the reset below.
    if (workers_) workers_->cancel();
    for (auto& s : subscriptions_) (void)s->Unsubscribe();
    subscriptions_.clear();
    stopping = std::move(workers_);
  }
  stopping.reset();  // joins the workers
  // The bus is closed even when Start never ran or failed.
  return bus_.Close();
}

void Server::handleRevocationMessage(std::string_view payload) const {
  auto revocation = DecodeRevocation(payload);
  if (!revocation) {
    logger_.Warn("discarded invalid revocation");
    return;
  }
  const qor::Ctx ctx = qor::Ctx::Background();
  std::vector<qor::Error> failures;
  // Both steps run even when the first fails, and their errors are joined into one log entry.
  if (qor::Status s = revocations_.Apply(ctx, *revocation); !s) failures.push_back(s.error());
  if (qor::Status s = revokePersistentAccess(ctx, *revocation); !s) failures.push_back(s.error());
  if (failures.empty()) return;
  logger_.Error("revocation control failed",
                {{"revocationId", revocation->id}, {"error", qor::Join(std::move(failures))}});
}

void Server::dispatchOutboxBatch(const qor::Ctx& ctx) const {
  if (ctx.Done()) return;
  // One reading of the clock serves the claim, the lease end, the retry times and the published
  // time for the whole batch.
  const qor::Time now = clock_.Now();
  auto rows = outbox_.ClaimOutbox(ctx, instance_id_, kOutboxBatch, now, now + kOutboxLease);
  if (!rows) {
    logger_.Error("outbox claim failed", {{"error", rows.error()}});
    return;
  }
  for (const OutboxEntry& row : *rows) {
    auto delivery = canonicalOutboxDelivery(row);
    // A failure to release the row is ignored, and the loop moves on to the next row.
    if (!delivery) {
      (void)outbox_.ReleaseOutbox(ctx, row.event_id, instance_id_, now + kNonCanonicalRetry,
                                  kNotCanonical);
      continue;
    }
    if (qor::Status s = bus_.Publish(ctx, delivery->subject, delivery->payload); !s) {
      (void)outbox_.ReleaseOutbox(ctx, row.event_id, instance_id_, now + kPublishRetry,
                                  s.error().Message());
      continue;
    }
    // A failed completion is only logged; the event has already been published, and the row stays
    // unmarked.
    if (qor::Status s = outbox_.MarkOutboxPublished(ctx, row.event_id, instance_id_, now); !s) {
      logger_.Error("outbox completion failed", {{"eventId", row.event_id}, {"error", s.error()}});
    }
  }
}

qor::Status Server::cleanupExpiredActiveGrantBatch(const qor::Ctx& ctx) const {
  const qor::Time now = clock_.Now();
  // Claims up to 10 grants past their disconnect time for this instance, leased for 60s.
  auto grants = active_grants_.ClaimExpiredActiveGrants(ctx, instance_id_, now,
                                                         now + kGrantCleanupLease,
                                                         kGrantCleanupBatch);
  if (!grants) return qor::Fail(grants.error());
  std::vector<qor::Error> failures;
  for (const PersistentGrant& grant : *grants) {
    // A failure does not stop the batch. The grant is rescheduled for now+60s with its error, and
    // every failure, including a failed reschedule, is joined into the returned status.
    qor::Status ended = disconnectPersistentGrant(ctx, grant);
    if (ended) continue;
    failures.push_back(ended.error());
    if (qor::Status retry = active_grants_.RetryActiveGrantCleanup(
            ctx, grant.id, instance_id_, now + kGrantCleanupRetry, ended.error());
        !retry) {
      failures.push_back(retry.error());
    }
  }
  if (failures.empty()) return qor::Ok();
  return qor::Fail(qor::Join(std::move(failures)));
}

}  // namespace tidewire::server
