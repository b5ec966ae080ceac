/*
 * Renders managed-state snapshots as JSON, reads an agent's managed version, and lets callers
 * long-poll for changes to it. ManagedNotifications keeps, per lower-cased workspace id, a set of
 * waiting channels under one mutex. RunManagedNotifications feeds it from a database LISTEN
 * connection: Signal closes the channels of one workspace, or of all of them, and records whether
 * the listener is connected. BeginManagedWait subscribes before it reads, so no change falls
 * between the read and Subscription::Wait. WaitManagedVersion then rereads after a wake or a
 * timeout. RetryManagedConflicts and RetryManagedRead repeat work that fails with ErrConflict,
 * with short backoff.
 */
#include "services/keelhouse/internal/collaboration/managed_state.hpp"

#include <condition_variable>
#include <optional>
#include <utility>

#include "libs/crypto/token.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/listener.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;
using qor::Fail;
using qor::Nanos;
using qor::SteadyTime;

// Yields a row only when the workspace is live with no deletion requested and the agent is live in
// it. Otherwise QueryRow fails, and the caller passes that through Classify. A workspace with no
// versions row reads as version 1.
constexpr std::string_view kSelectManagedVersion =
    "SELECT COALESCE(v.version, 1) FROM workspaces w "
    "JOIN agents a ON a.workspace_id = w.id AND a.id = $2 AND a.deleted_at IS NULL "
    "LEFT JOIN runtime_managed_versions v ON v.workspace_id = w.id "
    "WHERE w.id = $1::uuid AND w.deleted_at IS NULL AND w.deletion_requested_at IS NULL";

// Never lowers the recorded version: with 7 stored, reporting 5 keeps 7. observed_at is refreshed
// on every call.
constexpr std::string_view kRecordApplied =
    "INSERT INTO runtime_managed_applied(workspace_id,agent_id,version) VALUES($1,$2,$3) "
    "ON CONFLICT (workspace_id, agent_id) DO UPDATE SET "
    "version = GREATEST(runtime_managed_applied.version, EXCLUDED.version), "
    "observed_at = clock_timestamp()";

// The registry is keyed like the notification payloads: lower-case UUID text.
std::string WorkspaceKey(std::string_view workspace_id) {
  // Only ASCII letters are folded, enough for UUID text, so "AB…" and "ab…" reach the same waiter
  // set.
  std::string key(workspace_id);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Waits until `until`, the context's deadline or its cancellation, whichever comes first.
// True when the context ended.
bool WaitOnContext(const Ctx& ctx, std::optional<SteadyTime> until) {
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;  // guarded by mu
  };
  // Shared so that the cancel callback holds its own reference to the waker rather than one into
  // this frame.
  auto waker = std::make_shared<Waker>();
  qor::CancelRegistration reg = ctx.OnCancel([waker] {
    std::lock_guard lock(waker->mu);
    waker->cancelled = true;
    waker->cv.notify_all();
  });
  // The earlier of the two bounds wins: until in 5s with a deadline in 2s waits 2s.
  if (auto deadline = ctx.Deadline(); deadline && (!until || *deadline < *until)) {
    until = *deadline;
  }
  {
    std::unique_lock lock(waker->mu);
    if (until) {
      waker->cv.wait_until(lock, *until, [&] { return waker->cancelled; });
    } else {
      // With neither a bound nor a deadline, only cancellation ends the wait.
      waker->cv.wait(lock, [&] { return waker->cancelled; });
    }
  }
  // Uses ctx.Done() rather than the cancelled flag, so reaching the deadline also counts as the
  // context ending.
  return ctx.Done();
}

// Falls back to ErrCanceled when the context has not recorded an error.
Error ContextError(const Ctx& ctx) { return ctx.Err().value_or(Error(qor::ErrCanceled)); }

}  // namespace

void WriteJson(qor::json::Writer& w, const ManagedMember& m) {
  w.BeginObject();
  w.Key("id").String(m.id);
  w.Key("name").String(m.name);
  w.Key("workspaceRole").String(m.workspace_role);
  if (!m.project_role.empty()) w.Key("projectRole").String(m.project_role);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const ManagedConnector& c) {
  w.BeginObject();
  w.Key("id").String(c.id);
  w.Key("name").String(c.name);
  if (!c.project_id.empty()) w.Key("projectId").String(c.project_id);
  w.Key("scope").String(c.scope);
  w.Key("version").Int(c.version);
  w.Key("toolNames").BeginArray();
  for (const std::string& t : c.tool_names) w.String(t);
  w.EndArray();
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const ManagedState& s) {
  w.BeginObject();
  // The version is written as a JSON string: 12 becomes "12".
  w.Key("version").String(std::to_string(s.version));
  w.Key("workspaceId").String(s.workspace_id);
  w.Key("agentId").String(s.agent_id);
  if (!s.session_id.empty()) w.Key("sessionId").String(s.session_id);
  w.Key("members").BeginArray();
  for (const ManagedMember& m : s.members) WriteJson(w, m);
  w.EndArray();
  w.Key("connectors").BeginArray();
  for (const ManagedConnector& c : s.connectors) WriteJson(w, c);
  w.EndArray();
  w.EndObject();
}

// One waiter's wake channel; only ever closed. Guarded by the registry's mu_.
struct ManagedNotifications::Channel {
  std::condition_variable cv;
  // Set by Signal; never reset.
  bool closed = false;
  // Set by the cancel callback of Wait.
  bool cancelled = false;
  std::function<void()> wake;  // run once closed, outside the lock
};

ManagedNotifications::ManagedNotifications() = default;
ManagedNotifications::~ManagedNotifications() = default;

ManagedNotifications::Subscription::Subscription(ManagedNotifications* hub,
                                                 std::string workspace_id,
                                                 std::shared_ptr<Channel> channel, bool ready)
    : hub_(hub), workspace_id_(std::move(workspace_id)), channel_(std::move(channel)),
      ready_(ready) {}

// Nulling other.hub_ makes the moved-from object's Release and destructor do nothing.
ManagedNotifications::Subscription::Subscription(Subscription&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)),
      workspace_id_(std::move(other.workspace_id_)),
      channel_(std::move(other.channel_)),
      ready_(other.ready_) {}

ManagedNotifications::Subscription::~Subscription() { Release(); }

void ManagedNotifications::Subscription::Release() {
  // Later calls are no-ops because hub_ is cleared.
  if (hub_ != nullptr && channel_ != nullptr) hub_->Remove(workspace_id_, channel_.get());
  hub_ = nullptr;
}

// The callback runs once, from Signal and outside the lock. False means the channel is already
// closed or the subscription was released, so the caller must react itself.
bool ManagedNotifications::Subscription::OnSignal(std::function<void()> wake) {
  if (hub_ == nullptr || channel_ == nullptr) return false;
  std::lock_guard lock(hub_->mu_);
  if (channel_->closed) return false;
  channel_->wake = std::move(wake);
  return true;
}

ManagedNotifications::WakeReason ManagedNotifications::Subscription::Wait(const Ctx& ctx,
                                                                          Nanos timeout) {
  // A released subscription reports kSignalled at once, without waiting.
  if (hub_ == nullptr || channel_ == nullptr) return WakeReason::kSignalled;
  SteadyTime until = std::chrono::steady_clock::now() + timeout;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  // Registered before taking the lock: the callback may run at once on this thread.
  ManagedNotifications* hub = hub_;
  std::shared_ptr<Channel> channel = channel_;
  qor::CancelRegistration reg = ctx.OnCancel([hub, channel] {
    std::lock_guard lock(hub->mu_);
    channel->cancelled = true;
    channel->cv.notify_all();
  });
  {
    std::unique_lock lock(hub_->mu_);
    // Waits under the same mu_ that Signal holds while setting closed, so a signal cannot slip in
    // between the check and the sleep.
    channel_->cv.wait_until(lock, until, [&] { return channel_->closed || channel_->cancelled; });
    // Cancellation is checked first, so it wins when both flags are set.
    if (channel_->cancelled) return WakeReason::kContextDone;
    if (channel_->closed) return WakeReason::kSignalled;
  }
  // On timeout, ctx.Done() tells a reached context deadline apart from the caller's own timeout.
  return ctx.Done() ? WakeReason::kContextDone : WakeReason::kTimedOut;
}

ManagedNotifications::Subscription ManagedNotifications::Subscribe(
    std::string_view workspace_id) {
  std::string key = WorkspaceKey(workspace_id);
  auto channel = std::make_shared<Channel>();
  std::lock_guard lock(mu_);
  // The set holds a raw pointer. The Subscription owns the channel and takes it out through
  // Remove.
  waiters_[key].insert(channel.get());
  // ready_ is captured at subscribe time; BeginManagedWait refuses the wait when it is false.
  return Subscription(this, std::move(key), std::move(channel), ready_);
}

void ManagedNotifications::Signal(std::string_view workspace_id, bool ready) {
  std::vector<std::function<void()>> wakes;
  // Closed channels are also dropped from the registry, so each channel is closed at most once.
  auto close = [&wakes](std::set<Channel*>& set) {
    for (Channel* c : set) {
      c->closed = true;
      c->cv.notify_all();
      if (c->wake) wakes.push_back(std::exchange(c->wake, nullptr));
    }
  };
  {
    std::lock_guard lock(mu_);
    // Readiness is updated even when no one is waiting.
    ready_ = ready;
    // An empty workspace id closes every waiter in every workspace.
    if (workspace_id.empty()) {
      for (auto& [id, set] : waiters_) close(set);
      waiters_.clear();
    } else if (auto it = waiters_.find(WorkspaceKey(workspace_id)); it != waiters_.end()) {
      close(it->second);
      waiters_.erase(it);
    }
  }
  // Wake callbacks run after mu_ is released, so one that takes mu_ again does not run under it.
  for (auto& wake : wakes) wake();
}

bool ManagedNotifications::Ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

size_t ManagedNotifications::WaitingWorkspaces() const {
  std::lock_guard lock(mu_);
  // Counts only workspaces with at least one waiter, since emptied sets are erased.
  return waiters_.size();
}

size_t ManagedNotifications::Waiters() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, set] : waiters_) n += set.size();
  return n;
}

void ManagedNotifications::Remove(const std::string& workspace_id, Channel* channel) {
  std::lock_guard lock(mu_);
  // Clearing wake first stops any later run. The channel may already be gone from the map if
  // Signal erased it, in which case the lookup below finds nothing.
  channel->wake = nullptr;
  auto it = waiters_.find(workspace_id);
  if (it == waiters_.end()) return;
  it->second.erase(channel);
  if (it->second.empty()) waiters_.erase(it);
}

Result<int64_t> ManagedVersion(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                               std::string_view agent_id) {
  // Anything else cannot name a workspace, and the database would refuse it with a type
  // error rather than "not found".
  if (!qor::crypto::IsUuidText(workspace_id, {.letter_case = qor::crypto::UuidRule::Case::kEither})) {
    // A non-UUID id is reported as not found before any query runs.
    return Fail(domain::ErrNotFound, "read managed version");
  }
  auto row = db.pool().QueryRow(ctx, kSelectManagedVersion, {workspace_id, agent_id});
  if (!row) return Fail(Classify(row.error()), "read managed version");
  auto version = row->Get<int64_t>(0);
  if (!version) return Fail(version.error(), "read managed version");
  return *version;
}

Result<ManagedWaitStart> BeginManagedWait(Postgres& db, ManagedNotifications& notifications,
                                          const Ctx& ctx, std::string_view workspace_id,
                                          std::string_view agent_id, int64_t after) {
  // Subscribed before the read, so a change between the read and the wait still wakes us.
  ManagedNotifications::Subscription sub = notifications.Subscribe(workspace_id);
  // When the listener is not connected, no read is made and the caller gets
  // ErrManagedNotificationsUnavailable.
  if (!sub.ready()) return Fail(ErrManagedNotificationsUnavailable);
  auto version = ManagedVersion(db, ctx, workspace_id, agent_id);
  if (!version) return Fail(version.error());
  // Records that the agent has applied `after` once the current version has reached it: with after
  // 3 and current 5, version 3 is stored, and the upsert keeps any higher value.
  if (after > 0 && *version >= after) {
    auto n = db.pool().Exec(ctx, kRecordApplied, {workspace_id, agent_id, after});
    if (!n) return Fail(n.error(), "record applied managed version");
  }
  ManagedWaitStart start;
  start.version = *version;
  // The subscription is kept only when the caller is exactly up to date. With after 0 and current
  // 1, or after 4 and current 3, the version returns at once with no wait.
  if (*version == after) start.subscription.emplace(std::move(sub));
  return start;
}

Result<int64_t> WaitManagedVersion(Postgres& db, ManagedNotifications& notifications,
                                   const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view agent_id, int64_t after, Nanos max_wait) {
  auto start = BeginManagedWait(db, notifications, ctx, workspace_id, agent_id, after);
  if (!start) return Fail(start.error());
  // There is no subscription to wait on, so the version read at the start is the answer.
  if (!start->subscription) return start->version;
  if (start->subscription->Wait(ctx, max_wait) == ManagedNotifications::WakeReason::kContextDone) {
    return Fail(ContextError(ctx));
  }
  // Released before the reread so the registry no longer holds this channel.
  start->subscription->Release();
  // After a timeout or an unrelated signal this may still equal `after`; the caller compares.
  return ManagedVersion(db, ctx, workspace_id, agent_id);
}

Status RunManagedNotifications(const Ctx& ctx, std::string_view conninfo,
                               ManagedNotifications& notifications) {
  qor::pg::ListenerOptions options;
  options.conninfo = std::string(conninfo);
  options.application_name = std::string(kManagedListenerName);
  options.channels = {std::string(kManagedStateChannel)};
  // Reconnects are retried at a fixed one-second interval.
  options.reconnect_delay = 1s;
  options.max_reconnect_delay = 1s;
  options.on_notification = [&notifications](const qor::pg::Notification& n) {
    // The notification payload is taken as the workspace id, and each notification also marks the
    // registry ready.
    notifications.Signal(n.payload, true);
  };
  // Every waiter wakes on both transitions: on true to resynchronise after notifications
  // that may have been lost, on false so that no one waits on a dead connection.
  options.on_state = [&notifications](bool connected) { notifications.Signal("", connected); };
  auto listener = qor::pg::Listener::Start(std::move(options));
  if (!listener) {
    return Fail(qor::WrapAs(listener.error(), qor::ErrorKind::kInternal,
                            "managed state listener"));
  }
  // Blocks until the context ends; only then is the listener stopped.
  WaitOnContext(ctx, std::nullopt);
  (*listener)->Stop();
  // Marks the registry not ready and wakes every waiter, so none keeps waiting on the stopped
  // listener.
  notifications.Signal("", false);
  return qor::Ok();
}

// Makes up to four attempts, pausing 25, 50 and then 100 ms after each conflict. A conflict on
// every attempt returns the fourth result after about 175 ms of waiting. The context is checked
// before each attempt and during each pause.
Status RetryManagedConflicts(const Ctx& ctx, const std::function<Status()>& attempt) {
  constexpr Nanos kWaits[] = {25ms, 50ms, 100ms};
  for (size_t i = 0;; ++i) {
    if (ctx.Done()) return Fail(ContextError(ctx));
    Status s = attempt();
    // Returns on success, on any error other than a conflict, or on the last conflict once the
    // waits are used up.
    if (s || !s.error().Is(domain::ErrConflict) || i == std::size(kWaits)) return s;
    if (WaitOnContext(ctx, std::chrono::steady_clock::now() + kWaits[i])) {
      return Fail(ContextError(ctx));
    }
  }
}

// Adapts a read to the Status-based retry. state holds the last successful read, and is set
// whenever s is Ok.
Result<ManagedState> RetryManagedRead(const Ctx& ctx, const ManagedRead& read) {
  std::optional<ManagedState> state;
  Status s = RetryManagedConflicts(ctx, [&]() -> Status {
    Result<ManagedState> r = read();
    if (!r) return Fail(r.error());
    state = std::move(*r);
    return qor::Ok();
  });
  if (!s) return Fail(s.error());
  return std::move(*state);
}

}  // namespace keelhouse::collaboration
