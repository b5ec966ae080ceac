#pragma once
// Managed state: the per-workspace version that agent runtimes follow (raised by database
// triggers, announced on the "qor_managed_state" notification channel), the in-process
// wake-up registry fed by the listener, the long poll on the version, and the snapshot
// records.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/managed_hooks.hpp"

namespace qor::json {
class Writer;
}  // namespace qor::json

namespace keelhouse::collaboration {

using qor::Status;

class Postgres;

// The notification channel the triggers notify; the payload is the workspace id.
inline constexpr std::string_view kManagedStateChannel = "qor_managed_state";
// The application_name of the listener's own connection.
inline constexpr std::string_view kManagedListenerName = "qor-managed-listener";
// The longest a long poll waits for a change.
inline constexpr qor::Nanos kManagedWaitTimeout = std::chrono::seconds(5);
// The error of a long poll while the listener has no working connection.
inline constexpr qor::Sentinel ErrManagedNotificationsUnavailable{
    qor::ErrorKind::kUnavailable, "managed state notifications unavailable"};

struct ManagedMember {
  std::string id;              // user id
  std::string name;            // the user's name
  std::string workspace_role;  // the workspace role as text
  std::string project_role;    // empty when none (or no project)
};

struct ManagedConnector {
  std::string id;  // installation id
  std::string name;
  std::string project_id;  // empty for a workspace installation
  std::string scope;       // "workspace" or "project"
  int64_t version = 0;
  std::vector<std::string> tool_names;
};

struct ManagedState {
  int64_t version = 0;
  std::string workspace_id;
  std::string agent_id;
  std::string session_id;  // always empty in an inventory
  std::vector<ManagedMember> members;
  std::vector<ManagedConnector> connectors;
};

// {"id", "name", "workspaceRole", "projectRole"?}.
void WriteJson(qor::json::Writer& w, const ManagedMember& m);
// {"id", "name", "projectId"?, "scope", "version", "toolNames"} (toolNames never null).
void WriteJson(qor::json::Writer& w, const ManagedConnector& c);
// {"version" (decimal digits as a JSON string), "workspaceId", "agentId", "sessionId"?,
// "members", "connectors"}; both lists are [] when empty, never null.
void WriteJson(qor::json::Writer& w, const ManagedState& s);

// Wake-ups of long polls, per workspace. A waiter subscribes before it reads the version,
// so a change between the read and the wait is not lost. Starts not ready; the listener
// makes it ready after each successful LISTEN and not ready whenever its connection is lost.
// Thread-safe; the lock is held only for map updates. Must outlive its subscriptions.
class ManagedNotifications {
 public:
  struct Channel;
  enum class WakeReason { kSignalled, kTimedOut, kContextDone };

  // One waiter's registration; released (removed from the registry) on destruction.
  // Not thread-safe itself: one waiting call owns it.
  class Subscription {
   public:
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();

    // Whether the registry was ready when this subscription was made.
    bool ready() const { return ready_; }
    // Blocks until the workspace (or every workspace) is signalled, timeout passes, or
    // the context is cancelled or past its deadline, whichever comes first. Returns at once
    // once signalled.
    WakeReason Wait(const Ctx& ctx, qor::Nanos timeout);
    // The form of Wait that holds no thread: wake runs once when the workspace (or every
    // workspace) is signalled, on the signalling thread; it must not block, and must bear
    // running once after Release when a signal raced it. False (wake dropped) when the
    // signal came already, or after Release. Call at most once.
    bool OnSignal(std::function<void()> wake);
    // Idempotent; harmless after a signal.
    void Release();

   private:
    friend class ManagedNotifications;
    Subscription(ManagedNotifications* hub, std::string workspace_id,
                 std::shared_ptr<Channel> channel, bool ready);

    ManagedNotifications* hub_;
    std::string workspace_id_;
    std::shared_ptr<Channel> channel_;
    bool ready_;
  };

  ManagedNotifications();
  ~ManagedNotifications();
  ManagedNotifications(const ManagedNotifications&) = delete;
  ManagedNotifications& operator=(const ManagedNotifications&) = delete;

  Subscription Subscribe(std::string_view workspace_id);
  // Sets ready and wakes every waiter of the workspace, or of all workspaces when
  // workspace_id is empty; the woken ones leave the registry, others stay.
  void Signal(std::string_view workspace_id, bool ready);
  bool Ready() const;
  // Workspaces that currently have waiters.
  size_t WaitingWorkspaces() const;
  // Subscriptions currently waiting, over all workspaces.
  size_t Waiters() const;

 private:
  void Remove(const std::string& workspace_id, Channel* channel);

  mutable std::mutex mu_;
  bool ready_ = false;                                        // guarded by mu_
  std::map<std::string, std::set<Channel*>, std::less<>> waiters_;  // guarded by mu_
};

// The workspace's managed version (1 while it has no row) when the workspace is neither
// deleted nor being deleted and the agent is a live agent of it; domain::ErrNotFound
// otherwise (also for a workspace id that is not a UUID). Other database errors through
// Classify. One query; blocks on the database.
Result<int64_t> ManagedVersion(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                               std::string_view agent_id);

// The long poll's steps up to its wait, for a caller that waits without a thread: as
// WaitManagedVersion (its errors, the applied version recorded); `subscription` is set when
// the version equals after, and the caller then waits on it (Wait or OnSignal) and reads the
// version again with ManagedVersion.
struct ManagedWaitStart {
  int64_t version = 0;
  std::optional<ManagedNotifications::Subscription> subscription;
};
Result<ManagedWaitStart> BeginManagedWait(Postgres& db, ManagedNotifications& notifications,
                                          const Ctx& ctx, std::string_view workspace_id,
                                          std::string_view agent_id, int64_t after);

// The long poll. Fails with ErrManagedNotificationsUnavailable while the
// registry is not ready; reads the version (errors as ManagedVersion); when after > 0 and
// the version has reached it, records after as the agent's applied version (the greater
// one stays; its database error returned unclassified); returns a version different from
// after at once; otherwise waits up to max_wait for a signal of the workspace or of the
// listener's state and then reads the version again. The context's error when it ends
// during the wait. Holds no database connection while waiting.
Result<int64_t> WaitManagedVersion(Postgres& db, ManagedNotifications& notifications,
                                   const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view agent_id, int64_t after,
                                   qor::Nanos max_wait = kManagedWaitTimeout);

// Keeps one dedicated LISTEN connection (application_name kManagedListenerName, 1 second
// between reconnects) and feeds the registry: ready with a wake-up of all after each
// successful LISTEN, each notification's workspace, not ready with a wake-up of all when
// the connection is lost and when this returns. Blocks until the context is cancelled or
// past its deadline, then returns Ok. Fails at once (internal) only for a connection
// string the listener cannot use. Writes no log.
Status RunManagedNotifications(const Ctx& ctx, std::string_view conninfo,
                               ManagedNotifications& notifications);

// The retry of every managed read: before each attempt returns the context's error once it
// has ended; repeats an attempt that failed with domain::ErrConflict after 25, 50 and 100 ms
// (the context's error when it ends during a wait); returns the last attempt's status.
Status RetryManagedConflicts(const Ctx& ctx, const std::function<Status()>& attempt);

// The default ManagedReadRetry: before each read returns the context's error once it has
// ended; repeats a read that failed with domain::ErrConflict after 25, 50 and 100 ms (the
// context's error when it ends during a wait); the fourth conflict is returned.
Result<ManagedState> RetryManagedRead(const Ctx& ctx, const ManagedRead& read);

// The Service's managed-state part: the registry and the hooks.
struct ManagedStateParts {
  ManagedNotifications notifications;
  ManagedStateHooks hooks;
};

}  // namespace keelhouse::collaboration
