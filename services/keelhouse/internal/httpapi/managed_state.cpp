// The managed-state endpoint: an agent runtime (through portlatch) reads the members and
// connector installations keelhouse manages for it, follows their version with a long poll,
// and has the rights of the person whose turn it runs checked before it publishes, attaches
// or acts.
#include "services/keelhouse/internal/httpapi/managed_state.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "libs/crypto/base64.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/defer.hpp"
#include "libs/net/mux.hpp"
#include "services/keelhouse/internal/collaboration/files.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/shared_access.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/filestorage/service.hpp"
#include "services/keelhouse/internal/httpapi/agent_mcp.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/httpapi/server.hpp"

namespace keelhouse::httpapi {

// --- Long-poll waits --------------------------------------------------------------------

struct ManagedWatches::Core {
  // One open wait. It is shared between the `open` map and the callbacks that may end it. The
  // subscription is optional so that `Wait` can emplace it after the entry is built.
  struct Entry {
    // Emplaced in `Wait` and released once in `Finish` or by the destructor, each time under `mu`
    // of this entry.
    std::optional<collaboration::ManagedNotifications::Subscription> subscription;
    // Replaced by the request's context in `Wait`. `Finish` reads it to tell a context deadline
    // apart from the time limit.
    qor::Ctx ctx = qor::Ctx::Background();
    // The earlier of now + timeout and the context's deadline. The same value keys this wait in
    // `timers`, which is how `Finish` finds its timer entry again.
    qor::SteadyTime until;
    std::function<void(Reason)> done;
    // Kept only while the wait is still open when the registration returns; see `Wait`.
    qor::CancelRegistration cancel;
    std::mutex mu;  // the subscription is not thread-safe itself
  };

  // Ends the wait `id` once: the first caller runs its `done`.
  void Finish(std::uint64_t id, Reason reason) {
    // The entry is moved out of the map, so it outlives the erase and its `done` can run with no
    // lock held.
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lock(mu);
      // Removing the id under `mu` makes ending a wait one-shot. The later of a signal, a
      // cancellation or the timer finds no entry here and returns without calling `done`.
      auto it = open.find(id);
      if (it == open.end()) return;
      e = std::move(it->second);
      open.erase(it);
      // Several waits may share one `until` in the multimap, so the equal range is scanned for
      // this id alone.
      auto [first, last] = timers.equal_range(e->until);
      for (auto t = first; t != last; ++t) {
        if (t->second == id) {
          timers.erase(t);
          break;
        }
      }
    }
    {
      // Held so this Release never overlaps the OnSignal registration made in `Wait` under the
      // same mutex.
      std::lock_guard lock(e->mu);
      e->subscription->Release();
    }
    // When `until` was clipped to the context's deadline, the timer and the deadline fire
    // together. Example: a 30 s timeout with a deadline 5 s away gives until = now + 5 s, and the
    // ended context turns kTimedOut into kContextDone.
    if (reason == Reason::kTimedOut && e->ctx.Done()) reason = Reason::kContextDone;
    // Called with neither `mu` nor the entry's mutex held.
    e->done(reason);
  }

  // The timer thread's loop. It sleeps until the earliest `until` comes or `cv` is notified,
  // either by `Wait` adding a timer or by the destructor setting `stop`.
  void RunTimer() {
    std::unique_lock lock(mu);
    while (!stop) {
      if (timers.empty()) {
        // No timers at all: sleep until `Wait` adds one or the destructor stops the loop.
        cv.wait(lock);
        continue;
      }
      const qor::SteadyTime first = timers.begin()->first;
      if (std::chrono::steady_clock::now() < first) {
        // Woken early when an earlier timer is added. The loop then re-reads the first key.
        cv.wait_until(lock, first);
        continue;
      }
      // Due ids are collected first because `Finish` takes `mu` itself. Calling it here with the
      // lock held would deadlock.
      std::vector<std::uint64_t> due;
      const auto now = std::chrono::steady_clock::now();
      // The multimap is ordered by time, so the scan stops at the first entry that is not yet due.
      for (auto t = timers.begin(); t != timers.end() && t->first <= now; ++t) {
        due.push_back(t->second);
      }
      lock.unlock();
      // `Finish` erases each id's timer entry, so the next pass does not see it again. An id that
      // a signal or cancellation already ended simply returns.
      for (std::uint64_t id : due) Finish(id, Reason::kTimedOut);
      lock.lock();
    }
  }

  // Mutable so that the const `Open` can lock it.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stop = false;                                       // guarded by mu
  std::uint64_t next_id = 0;                               // guarded by mu
  // Membership here means the wait has not ended yet.
  std::map<std::uint64_t, std::shared_ptr<Entry>> open;    // guarded by mu
  // Ordered by time, so `begin()` is always the next wait to expire.
  std::multimap<qor::SteadyTime, std::uint64_t> timers;    // guarded by mu
};

ManagedWatches::ManagedWatches() : core_(std::make_shared<Core>()) {
  // The thread's lambda holds its own shared_ptr to the core.
  timer_ = std::thread([core = core_] { core->RunTimer(); });
}

ManagedWatches::~ManagedWatches() {
  // The open entries are moved out under the lock. Any later `Finish` from a signal or a
  // cancellation then finds nothing, so no `done` runs once destruction has begun.
  std::map<std::uint64_t, std::shared_ptr<Core::Entry>> dropped;
  {
    std::lock_guard lock(core_->mu);
    core_->stop = true;
    dropped.swap(core_->open);
    core_->timers.clear();
  }
  core_->cv.notify_all();
  // The timer thread sees `stop` once notified and leaves `RunTimer`.
  timer_.join();
  // The dropped waits release their subscriptions without calling `done`.
  for (auto& [id, e] : dropped) {
    std::lock_guard lock(e->mu);
    e->subscription->Release();
  }
}

void ManagedWatches::Wait(collaboration::ManagedNotifications::Subscription subscription,
                          const qor::Ctx& ctx, qor::Nanos timeout,
                          std::function<void(Reason)> done) {
  auto e = std::make_shared<Core::Entry>();
  e->subscription.emplace(std::move(subscription));
  e->ctx = ctx;
  // For example, with a 30 s timeout and a context deadline 5 s away, `until` becomes now + 5 s.
  e->until = std::chrono::steady_clock::now() + timeout;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < e->until) e->until = *deadline;
  e->done = std::move(done);
  std::uint64_t id;
  {
    std::lock_guard lock(core_->mu);
    // Ids only increase, so an ended wait's id is never reused within this object.
    id = core_->next_id++;
    core_->open.emplace(id, e);
    // The entry is in `open` before any callback is registered, so a cancellation or signal that
    // fires at once finds it.
    core_->timers.emplace(e->until, id);
  }
  core_->cv.notify_all();
  // The core outlives every callback that may still be under way when this object goes.
  std::weak_ptr<Core> weak = core_;
  // Weak references only, so these callbacks do nothing once the core is gone.
  qor::CancelRegistration cancel = ctx.OnCancel([weak, id] {
    if (auto core = weak.lock()) core->Finish(id, Reason::kContextDone);
  });
  {
    std::lock_guard lock(core_->mu);
    // If the cancellation already ended the wait, the registration is not stored and is destroyed
    // when this scope ends.
    if (core_->open.contains(id)) e->cancel = std::move(cancel);
  }
  bool waiting;
  {
    std::lock_guard lock(e->mu);
    // OnSignal returns false when the subscription was signalled already. That case is ended just
    // below.
    waiting = e->subscription->OnSignal([weak, id] {
      if (auto core = weak.lock()) core->Finish(id, Reason::kSignalled);
    });
  }
  // Signalled before the registration, or already ended (then this does nothing).
  if (!waiting) core_->Finish(id, Reason::kSignalled);
}

// Counts waits that have not yet ended.
std::size_t ManagedWatches::Open() const {
  std::lock_guard lock(core_->mu);
  return core_->open.size();
}

// --- Attachment reads ---------------------------------------------------------------------

bool AttachmentReads::Acquire(const qor::Ctx& ctx) {
  // The cancel callback wakes the waiters so they re-check `ctx.Done()`. It notifies under `mu_`,
  // so the wake cannot fall between a waiter's predicate check and its sleep.
  qor::CancelRegistration cancel = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The waiter leaves when a place is free or the context has ended.
  auto free = [&] { return held_ < limit_ || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) {
    // Returns on the deadline even with no place free; the check below then refuses.
    cv_.wait_until(lock, *deadline, free);
  } else {
    cv_.wait(lock, free);
  }
  // Re-checked after both kinds of wait. An ended context returns false even if a place happens to
  // be free.
  if (held_ >= limit_ || ctx.Done()) return false;
  ++held_;
  return true;
}

// Only for a caller whose `Acquire` returned true. One waiter is woken outside the lock.
void AttachmentReads::Release() {
  {
    std::lock_guard lock(mu_);
    --held_;
  }
  cv_.notify_one();
}

// --- The endpoint -------------------------------------------------------------------------

namespace {

using qor::net::Request;
using qor::net::Response;
using Targets = std::vector<collaboration::SharedAgentTarget>;

// 64 << 20 = 67,108,864 bytes. A file of exactly that size is read; one byte more gets 413.
constexpr std::int64_t kMaxAttachmentBytes = 64 << 20;

// Every field is optional in JSON and empty when absent. Each operation refuses the fields it does
// not use.
struct ManagedStateBody {
  std::string action;
  std::string actor_context;
  std::string after;
  Targets targets;
  std::string run_id;
  std::string stop_run_id;
};

// "actor_context" is snake_case while "runId" and "stopRunId" are camelCase. Each target reads
// only "kind" and "id".
void ReadBody(qor::json::ObjectReader& o, ManagedStateBody& b) {
  o.Field("action", b.action);
  o.Field("actor_context", b.actor_context);
  o.Field("after", b.after);
  o.Objects("targets", [&](qor::json::ObjectReader& t) {
    collaboration::SharedAgentTarget target;
    t.Field("kind", target.kind);
    t.Field("id", target.id);
    b.targets.push_back(std::move(target));
  });
  o.Field("runId", b.run_id);
  o.Field("stopRunId", b.stop_run_id);
}

// The first of the five domain errors the error wraps, in this order.
std::string_view DenialReason(const qor::Error* err) {
  // A null error is passed for a workload identity with no agent and for a binding that did not
  // match, so both log "unavailable".
  if (err == nullptr) return "unavailable";
  if (err->Is(domain::ErrForbidden)) return "forbidden";
  if (err->Is(domain::ErrUnauthenticated)) return "unauthenticated";
  if (err->Is(domain::ErrExpired)) return "expired";
  if (err->Is(domain::ErrNotFound)) return "not_found";
  if (err->Is(domain::ErrConflict)) return "conflict";
  return "unavailable";
}

// A decimal 64-bit integer with an optional sign; nullopt for anything else.
std::optional<std::int64_t> ParseAfter(std::string_view text) {
  // No cursor counts as 0. Stored versions start at 1, so 0 is behind any of them.
  if (text.empty()) return 0;
  // Only one '+' is stripped; from_chars takes a '-' itself. "++1" leaves "+1", which from_chars
  // refuses. "-1" parses here, and `Watch` refuses it as negative.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A lone "+" is empty after stripping. " 1" and "1.5" fail because of a bad first character or
  // leftover text.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

Response Forbidden(const Request& req) { return WriteDomainError(req, domain::ErrForbidden); }

// Exactly one target, and it is the session of the bound turn itself.
bool OneSessionTarget(const Targets& targets, std::string_view session_id) {
  return targets.size() == 1 && targets[0].kind == "session" && targets[0].id == session_id;
}

}  // namespace

// One request of the endpoint, with the server's parts it uses.
class ManagedStateEndpoint {
 public:
  // Holds references, so the object lives only for one `Serve` call.
  ManagedStateEndpoint(const Server& server, Request& req) : s_(server), req_(req) {}

  // Checks in order: the runtime's identity (401), the body (400), then dispatch. Publish,
  // attachment and authorize judge `action` themselves. For every other operation, including
  // unknown ones, an action gives 403 before any 404.
  Response Serve() {
    const std::string_view op = req_.PathValue("operation");
    auto workload = s_.workload_introspector_->Introspect(
        req_.ctx, req_.headers.Get(kWorkloadTokenHeader).value_or(""));
    // A workspace-wide identity with no agent is refused just like a missing or invalid token.
    if (!workload || workload->agent_id.empty()) {
      s_.LogManagedStateDenial("runtime_identity", "", "", workload ? nullptr : &workload.error());
      return WriteDomainError(req_, domain::ErrUnauthenticated);
    }
    wl_ = std::move(*workload);
    if (auto answer = DecodeJsonWithLimit(req_, kDefaultBodyLimit,
                                          [&](qor::json::ObjectReader& o) { ReadBody(o, b_); })) {
      return std::move(*answer);
    }
    if (op == "publish" || op == "attachment") return Publication(op == "attachment");
    if (op == "authorize") return Authorize();
    if (!b_.action.empty()) return Forbidden(req_);
    if (op == "watch") return Watch();
    // Observe with a cursor, or a snapshot with any extra field, falls through to 404 rather than
    // 403.
    if (op == "observe" && b_.after.empty()) return Observe();
    if (op == "inspection") return Inspection();
    if (op == "snapshot" && b_.after.empty() && b_.targets.empty() && b_.run_id.empty() &&
        b_.stop_run_id.empty()) {
      return Snapshot();
    }
    return WriteDomainError(req_, domain::ErrNotFound);
  }

 private:
  // The turn's claims when the actor context is bound to the runtime's workspace and agent.
  // `why` is set to the inspection's error when there is one.
  std::optional<ActorContextClaims> Bind(std::optional<qor::Error>* why = nullptr) {
    // With no inspector there is nothing to check the token with, so the logged reason becomes an
    // invalid token.
    const ActorContextInspector* inspector = s_.agent_proxy_->ActorContextIssuer();
    if (inspector == nullptr) {
      if (why != nullptr) *why = qor::Error(domain::ErrInvalidToken);
      return std::nullopt;
    }
    auto claims = inspector->Inspect(b_.actor_context);
    if (!claims) {
      if (why != nullptr) *why = claims.error();
      return std::nullopt;
    }
    // A well-formed turn bound elsewhere returns nullopt with `why` left unset, so it is logged as
    // "unavailable".
    if (claims->actor_type != "user" || claims->workspace_id != wl_.workspace_id ||
        claims->agent_id != wl_.agent_id) {
      return std::nullopt;
    }
    return std::move(*claims);
  }

  collaboration::Service& Collab() const { return *s_.collaboration_; }

  // Built from the workload identity. `Bind` has already ensured that the actor claims name the
  // same workspace and agent.
  collaboration::ResourceScope RuntimeScope() const {
    collaboration::ResourceScope scope;
    scope.workspace_id = wl_.workspace_id;
    scope.agent_id = wl_.agent_id;
    return scope;
  }

  // Requires a turn with a session, exactly one target and none of after, action or stopRunId. A
  // runId is optional for publish and required for attachment.
  Response Publication(bool attachment) {
    auto actor = Bind();
    if (!actor || actor->session_id.empty() || !b_.after.empty() || !b_.action.empty() ||
        !b_.stop_run_id.empty() || b_.targets.size() != 1) {
      return Forbidden(req_);
    }
    const domain::Principal principal = Server::WorkspaceMCPPrincipal(*actor);
    collaboration::ResourceScope scope = RuntimeScope();
    scope.session_id = actor->session_id;
    const collaboration::SharedAgentTarget& target = b_.targets.front();
    // The durable turn and the publication check, repeated after an attachment's read.
    auto check = [&]() -> qor::Status {
      // The durable turn is checked only when a runId was sent.
      if (!b_.run_id.empty()) {
        if (qor::Status st = Collab().ValidateSharedTurn(req_.ctx, actor->workspace_id,
                                                         actor->agent_id, actor->session_id,
                                                         actor->user_id, b_.run_id);
            !st) {
          return st;
        }
      }
      return Collab().AuthorizeRuntimePublication(req_.ctx, principal, scope, target);
    };
    if (qor::Status st = check(); !st) return WriteDomainError(req_, st.error());
    // Publish answers by echoing the single target as the one allowed.
    if (!attachment) {
      std::string body;
      qor::json::Writer w(body);
      w.BeginObject().Key("userId").String(actor->user_id).Key("allowed").BeginArray();
      collaboration::WriteJson(w, target);
      w.EndArray().EndObject();
      return WriteJson(200, std::move(body));
    }
    // Attachments are file targets only, and always under a durable turn.
    if (target.kind != "file" || b_.run_id.empty()) return Forbidden(req_);
    // The record is fetched with the user's principal, so files the user cannot see answer with
    // the domain error.
    auto file = Collab().GetFile(req_.ctx, principal, wl_.workspace_id, target.id);
    if (!file) return WriteDomainError(req_, file.error());
    // The size comes from the record and is checked before a place is taken or any bytes are read.
    if (file->size_bytes > kMaxAttachmentBytes) {
      return WriteProblem(req_, 413, "file-too-large", "File too large",
                          "The attachment exceeds the runtime limit.");
    }
    // Each read holds the file and its base64 text in memory at once: a burst of them must
    // wait for a place rather than exhaust the process.
    AttachmentReads& reads = *s_.attachment_reads_;
    // A read that gets no place answers with the context's error, or with deadline exceeded when
    // it has none; the bound test expects 504 "timeout".
    if (!reads.Acquire(req_.ctx)) {
      return WriteDomainError(req_,
                              req_.ctx.Err().value_or(qor::Error(qor::ErrDeadlineExceeded)));
    }
    // Gives the place back on every return below, failures included.
    struct Place {
      AttachmentReads& reads;
      ~Place() { reads.Release(); }
    } place{reads};
    // A test hook that runs while the place is held.
    if (s_.attachment_read_probe_) s_.attachment_read_probe_();
    qor::Result<std::string> bytes = qor::Fail(domain::ErrNotFound, "no file storage");
    if (s_.file_storage_ != nullptr) {
      // The read is given the record's key, size and checksum. Any read failure, including stored
      // bytes that differ from the record, answers 404 rather than the storage error.
      filestorage::VerifiedObject object;
      object.storage_key = file->storage_key;
      object.file_name = file->file_name;
      object.content_type = file->mime_type;
      object.size_bytes = file->size_bytes;
      object.checksum_sha256 = file->checksum;
      bytes = s_.file_storage_->ReadFile(req_.ctx, object);
    }
    if (!bytes) return WriteDomainError(req_, domain::ErrNotFound);
    // Rights are checked again after the read, because the wait for a place and the read itself
    // can take a while.
    if (qor::Status st = check(); !st) return WriteDomainError(req_, st.error());
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject().Key("file");
    collaboration::WriteJson(w, *file);
    w.Key("contentBase64").String(qor::crypto::Base64Encode(*bytes, qor::crypto::Base64Form::kStd));
    w.EndObject();
    return WriteJson(200, std::move(body));
  }

  // Extra fields are refused before the actor context is inspected, so a bad token with a target
  // still answers 403.
  Response Authorize() {
    if (!b_.after.empty() || !b_.targets.empty() || !b_.run_id.empty() ||
        !b_.stop_run_id.empty()) {
      return Forbidden(req_);
    }
    auto actor = Bind();
    if (!actor) return Forbidden(req_);
    std::string_view action;
    // Only the settings actions are accepted. For example, settings.test by a viewer needs
    // agent.write and is refused, while "agent.read" sent directly is refused as unknown.
    if (b_.action == "settings.read") {
      action = "agent.read";
    } else if (b_.action == "settings.test" || b_.action == "settings.write") {
      action = "agent.write";
    } else {
      return Forbidden(req_);
    }
    if (qor::Status st = Collab().Authorize(req_.ctx, Server::WorkspaceMCPPrincipal(*actor),
                                            action, RuntimeScope());
        !st) {
      return WriteDomainError(req_, st.error());
    }
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject()
        .Key("workspaceId").String(wl_.workspace_id)
        .Key("agentId").String(wl_.agent_id)
        .Key("userId").String(actor->user_id)
        .Key("action").String(b_.action)
        .Key("allowed").Bool(true)
        .EndObject();
    return WriteJson(200, std::move(body));
  }

  // The version is written as a decimal string, the same form that `ParseAfter` reads back.
  static Response WatchReply(std::int64_t version, const WorkloadIdentity& wl) {
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject()
        .Key("version").String(std::to_string(version))
        .Key("workspaceId").String(wl.workspace_id)
        .Key("agentId").String(wl.agent_id)
        .EndObject();
    return WriteJson(200, std::move(body));
  }

  // The runtime alone: any actor context, targets or run ids make a 400.
  Response Watch() {
    const std::optional<std::int64_t> after = ParseAfter(b_.after);
    if (!after || *after < 0 || !b_.actor_context.empty() || !b_.targets.empty() ||
        !b_.run_id.empty() || !b_.stop_run_id.empty()) {
      return WriteProblem(req_, 400, "invalid-request", "Invalid request",
                          "Invalid managed state cursor.");
    }
    // Either gives the current version at once, with no subscription, or a subscription to wait
    // on.
    auto start = Collab().BeginManagedWait(req_.ctx, wl_.workspace_id, wl_.agent_id, *after);
    if (!start) return s_.Fail(req_, start.error());
    // The cursor is behind or above the current version, so the answer comes now.
    if (!start->subscription) return WatchReply(start->version, wl_);
    // The wait holds neither this worker nor a database connection: the answer comes from
    // a worker again once the workspace changed, the time is up or the request ended.
    auto shadow = std::make_shared<Request>();
    shadow->method = req_.method;
    shadow->path = req_.path;
    shadow->ctx = req_.ctx;
    const Server* server = &s_;
    // The subscription is moved into a shared_ptr, so the capture stays copyable.
    return qor::net::Defer([server, shadow, wl = wl_,
                            subscription = std::make_shared<
                                collaboration::ManagedNotifications::Subscription>(
                                std::move(*start->subscription))](
                               std::shared_ptr<qor::net::DeferredReply> reply) {
      // The wait's `done` must not block, so it only resumes the reply. The database read happens
      // inside `Resume`'s function.
      server->managed_watches_->Wait(
          std::move(*subscription), shadow->ctx, collaboration::kManagedWaitTimeout,
          [server, shadow, wl, reply](ManagedWatches::Reason reason) {
            reply->Resume([server, shadow, wl, reason]() -> Response {
              const Request& req = *shadow;
              if (reason == ManagedWatches::Reason::kContextDone) {
                return server->Fail(req, req.ctx.Err().value_or(qor::Error(qor::ErrCanceled)));
              }
              // The version is read fresh for a signal and for a timeout alike. A timeout may
              // therefore answer the unchanged version.
              auto version = server->collaboration_->ReadManagedVersion(
                  req.ctx, wl.workspace_id, wl.agent_id);
              if (!version) return server->Fail(req, version.error());
              return WatchReply(*version, wl);
            });
          });
    });
  }

  // Each refusal at the binding, access and durable-turn stages is logged with its stage. Refusals
  // of the request's shape and of a stop are not logged.
  Response Observe() {
    std::optional<qor::Error> why;
    auto actor = Bind(&why);
    if (!actor) {
      s_.LogManagedStateDenial("actor_binding", wl_.workspace_id, wl_.agent_id,
                               why ? &*why : nullptr);
      return Forbidden(req_);
    }
    const domain::Principal principal = Server::WorkspaceMCPPrincipal(*actor);
    auto access =
        s_.sharedAgentAccessWithRuntimeAncestry(req_.ctx, principal, RuntimeScope(), b_.targets);
    if (!access) {
      s_.LogManagedStateDenial("session_access", wl_.workspace_id, wl_.agent_id, &access.error());
      return WriteDomainError(req_, access.error());
    }
    // runId and stopRunId exclude each other, and each one requires the turn's own session as the
    // only target.
    if (!b_.run_id.empty()) {
      if (!b_.stop_run_id.empty() || !OneSessionTarget(b_.targets, actor->session_id)) {
        return Forbidden(req_);
      }
      if (qor::Status st =
              Collab().ValidateSharedTurn(req_.ctx, actor->workspace_id, actor->agent_id,
                                          actor->session_id, actor->user_id, b_.run_id);
          !st) {
        s_.LogManagedStateDenial("durable_turn", wl_.workspace_id, wl_.agent_id, &st.error());
        return WriteDomainError(req_, st.error());
      }
    } else if (!b_.stop_run_id.empty()) {
      if (!OneSessionTarget(b_.targets, actor->session_id)) return Forbidden(req_);
      if (qor::Status st =
              Collab().ValidateSharedStop(req_.ctx, actor->workspace_id, actor->agent_id,
                                          actor->session_id, actor->user_id, b_.stop_run_id);
          !st) {
        return WriteDomainError(req_, st.error());
      }
    }
    std::string body;
    qor::json::Writer w(body);
    collaboration::WriteJson(w, *access);
    return WriteJson(200, std::move(body));
  }

  // Workspace-level: the turn must carry no session, project or channel, and the body no other
  // fields.
  Response Inspection() {
    auto actor = Bind();
    if (!actor || !actor->session_id.empty() || !actor->project_id.empty() ||
        !actor->channel_id.empty() || !b_.after.empty() || !b_.targets.empty() ||
        !b_.run_id.empty() || !b_.stop_run_id.empty()) {
      return Forbidden(req_);
    }
    collaboration::ResourceScope scope;
    scope.workspace_id = actor->workspace_id;
    scope.agent_id = actor->agent_id;
    return State(Collab().ManagedInventory(req_.ctx, Server::WorkspaceMCPPrincipal(*actor), scope));
  }

  // Needs a session. The project and channel of the turn narrow the state as well.
  Response Snapshot() {
    auto actor = Bind();
    if (!actor || actor->session_id.empty()) return Forbidden(req_);
    collaboration::ResourceScope scope;
    scope.workspace_id = actor->workspace_id;
    scope.agent_id = actor->agent_id;
    scope.session_id = actor->session_id;
    scope.project_id = actor->project_id;
    scope.channel_id = actor->channel_id;
    return State(Collab().ManagedState(req_.ctx, Server::WorkspaceMCPPrincipal(*actor), scope));
  }

  Response State(const qor::Result<collaboration::ManagedState>& state) {
    if (!state) return WriteDomainError(req_, state.error());
    std::string body;
    qor::json::Writer w(body);
    collaboration::WriteJson(w, *state);
    return WriteJson(200, std::move(body));
  }

  const Server& s_;
  Request& req_;
  WorkloadIdentity wl_;
  // Filled by `ReadBody` in `Serve` before any operation runs.
  ManagedStateBody b_;
};

// A new watcher and a new read bound are made here. The read limit is taken from
// `ConfigureManagedAttachmentReads`, so that call must come first.
void Server::RegisterManagedStateRoutes(qor::net::Mux& root) {
  managed_watches_ = std::make_unique<ManagedWatches>();
  // AttachmentReads raises a limit below 1 to 1.
  attachment_reads_ = std::make_unique<AttachmentReads>(managed_attachment_reads_);
  AddPortlatch(
      root, "POST /internal/v1/runtime/managed-state/{operation}",
      [this](qor::net::Request& r) { return InternalManagedState(r); }, true);
}

qor::net::Response Server::InternalManagedState(qor::net::Request& req) {
  return ManagedStateEndpoint(*this, req).Serve();
}

void Server::LogManagedStateDenial(std::string_view stage, std::string_view workspace_id,
                                   std::string_view agent_id, const qor::Error* err) const {
  // The reason is the first matching domain error from `DenialReason`.
  logger_.Warn("managed state authorization failed", {{"stage", stage},
                                                      {"workspace_id", workspace_id},
                                                      {"agent_id", agent_id},
                                                      {"reason", DenialReason(err)}});
}

// Stored only. The limit takes effect at the next `RegisterManagedStateRoutes`.
void Server::ConfigureManagedAttachmentReads(int limit, std::function<void()> probe) {
  managed_attachment_reads_ = limit;
  attachment_read_probe_ = std::move(probe);
}

}  // namespace keelhouse::httpapi
