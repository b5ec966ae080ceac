#pragma once
// The relay to shared computers: each computer's one host socket, the calls and screen
// sessions pending on it, and the media gate over those sessions. Every ticket is judged by
// keelhouse; nothing here is stored, so a restart drops every socket, call and session.
//
// Locks: the relay's mutex guards `hosts` and `videos`; each peer's mutex its token and
// pending table; each session's mutex its ticket and lease. No lock is held while another
// is taken, while a frame is written or while keelhouse or the media server is called.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "libs/net/http.hpp"
#include "services/tidewire/internal/capability_introspection/capability_introspection.hpp"
#include "services/tidewire/internal/grants/control.hpp"
#include "services/tidewire/internal/grants/grants.hpp"

namespace qor::json {
class ObjectReader;
}  // namespace qor::json

namespace qor::net {
class WebSocket;
}  // namespace qor::net

namespace tidewire::computer_relay {

using capability_introspection::ComputerClaims;
using capability_introspection::ComputerIntrospector;

inline constexpr std::string_view kHostSubprotocol = "computers.v2";
inline constexpr std::size_t kHostMessageLimit = 32 << 20;
inline constexpr std::size_t kMaxPendingRequests = 64;
inline constexpr std::size_t kMaxVideoSessions = 64;

// Paces one session's watcher.
class videoPacer {
 public:
  virtual ~videoPacer() = default;
  // Blocks until the watcher's next tick; false once stop is requested.
  virtual bool next(std::stop_token stop) = 0;
};

// Where the watchers' pacers come from: every 5 s by default, by hand in tests.
class videoTicks {
 public:
  virtual ~videoTicks() = default;
  // Made by the starting request, so a tick that comes after the answer is never missed.
  virtual std::unique_ptr<videoPacer> pacer() const = 0;
};

// A tick `interval` after the previous one (the first after the start).
class intervalTicks final : public videoTicks {
 public:
  explicit intervalTicks(qor::Nanos interval) : interval_(interval) {}
  std::unique_ptr<videoPacer> pacer() const override;

 private:
  qor::Nanos interval_;
};

// Every wait of the relay; tests shorten them.
struct computerTimings {
  qor::Nanos host_silence = std::chrono::seconds(30);  // between two frames of a host
  qor::Nanos invoke = std::chrono::seconds(25);        // a call's answer
  qor::Nanos stream_start = std::chrono::seconds(20);  // the host's answer to a stream start
  qor::Nanos video_step = std::chrono::seconds(4);     // each watcher pass, and the stop steps
  qor::Nanos disconnect = std::chrono::seconds(3);     // the closing "disconnect" inspection
  qor::Nanos cancel = std::chrono::seconds(1);         // writing a "cancel"
  // Borrowed; none: a tick every 5 s.
  const videoTicks* ticks = nullptr;
};

// "workspaceId", NUL, "computerId": the registry key of a computer.
std::string computerKey(const ComputerClaims& claims);

// Room for exactly one raw JSON value, or closed when the host socket ended first.
class resultQueue {
 public:
  enum class Outcome { kValue, kClosed, kDone };
  // Never waits; the caller took the entry out of the pending table first.
  void put(qor::json::Raw value);
  void close();
  // The first of a value, the close, or the end of ctx.
  Outcome wait(const qor::Ctx& ctx, qor::json::Raw& value);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<qor::json::Raw> value_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
};

// One accepted host socket.
class computerPeer {
 public:
  computerPeer(std::shared_ptr<qor::net::WebSocket> connection, ComputerClaims claims,
               std::string token);

  // The claims of the ticket that opened the socket.
  const ComputerClaims& claims() const { return claims_; }
  std::string token() const;
  void setToken(std::string token);

  enum class addOutcome { kAdded, kFull, kEnded };
  // kFull when `limit` (when not zero) entries are pending or the id is; kEnded once the
  // socket has ended.
  addOutcome addPending(const std::string& id, std::shared_ptr<resultQueue> queue,
                        std::size_t limit);
  void removePending(std::string_view id);
  // Hands the value to the pending request; false when the id is not pending.
  bool deliver(std::string_view id, qor::json::Raw value);
  // Closes and forgets every queue, refuses new ones, and answers the latest token.
  std::string endPending();
  std::size_t pendingCount() const;

  // One frame: compact JSON and a newline, written whole after those queued before it.
  qor::Status write(const qor::Ctx& ctx, std::string json_text);
  // Drops the connection without a closing handshake.
  void closeNow();

 private:
  const std::shared_ptr<qor::net::WebSocket> connection_;
  const ComputerClaims claims_;
  mutable std::mutex mu_;
  std::string token_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<resultQueue>, std::less<>> pending_;  // guarded by mu_
  bool ended_ = false;  // guarded by mu_
};

// One screen-sharing session.
struct computerVideo {
  std::mutex mu;
  ComputerClaims claims;  // of the starting operator ticket
  std::string token;      // the latest operator ticket; guarded by mu
  qor::Time expires{};    // the lease end; guarded by mu
  std::shared_ptr<computerPeer> host;
  std::string room;
  std::string viewer;
  std::string host_identity;
  std::string id;
};

// The claims of a session's media token, made at `now`: the host's may publish the screen,
// the viewer's may only watch it.
grants::VoiceClaims videoTokenClaims(const computerVideo& video, bool host, qor::Time now,
                                     std::string_view api_key);

// What a handler answers: a problem, the JSON text of a 200, or nothing when the caller
// went away.
struct computerAnswer {
  int status = 200;
  std::string code;
  std::string detail;
  std::string body;
  bool silent = false;
};

computerAnswer computerProblem(int status, std::string_view code, std::string_view detail);
computerAnswer computerReply(std::string json_text);
// The same workspace, computer and generation.
bool sameComputer(const ComputerClaims& a, const ComputerClaims& b);

struct invokeRequest {
  std::string token;
  std::string tool;
  qor::json::Raw args;  // empty when absent
};
void DecodeJson(qor::json::ObjectReader& o, invokeRequest& r);

struct remoteRequest {
  std::string token;
  std::string monitor_id;
  std::string remote_id;
  bool stop = false;
};
void DecodeJson(qor::json::ObjectReader& o, remoteRequest& r);

struct mediaRequest {
  std::string token;
};
void DecodeJson(qor::json::ObjectReader& o, mediaRequest& r);

// A host ticket keelhouse accepted before the upgrade.
struct hostAdmission {
  ComputerClaims claims;
  std::string ticket;
};

// The ticket of the last "computer-token." entry of the Sec-WebSocket-Protocol list;
// empty when none.
std::string hostTicket(const qor::net::Headers& headers);

// One per server; its tasks (host sockets, session watchers) end before it is destroyed.
class computerRelay {
 public:
  // Every reference is borrowed and must outlive the relay.
  computerRelay(const ComputerIntrospector& authority, const grants::VoiceGrantIssuer& voice,
                const grants::MediaControl& media, std::vector<std::string> origins,
                const qor::Clock& clock, computerTimings timings = {});
  ~computerRelay();
  computerRelay(const computerRelay&) = delete;
  computerRelay& operator=(const computerRelay&) = delete;

  // Drops every host socket, stops the watchers (without ending their sessions at the
  // media server) and waits for every task. Idempotent.
  void shutdown();

  // The ticket of a host socket request, or the refusal to answer before any upgrade.
  std::variant<computerAnswer, hostAdmission> admitHost(const qor::net::Request& req) const;
  // The upgrade; the socket then runs on a task of its own.
  qor::net::Response acceptHost(const qor::net::Request& req, hostAdmission admission);

  computerAnswer invoke(const qor::Ctx& ctx, const invokeRequest& req);
  computerAnswer remote(const qor::Ctx& ctx, const remoteRequest& req);
  computerAnswer authorizeMedia(const qor::Ctx& ctx, const mediaRequest& req) const;

  // Requests pending on every registered host, and sessions alive: for tests.
  std::size_t pendingRequests() const;
  std::size_t videoSessions() const;

 private:
  void serveHost(const std::shared_ptr<qor::net::WebSocket>& ws, hostAdmission admission);
  // The loop of a registered socket; returns when the socket is to end.
  void readHost(const std::shared_ptr<computerPeer>& peer, qor::net::WebSocket& ws);
  void endHost(const std::shared_ptr<computerPeer>& peer);
  std::shared_ptr<computerPeer> registeredPeer(const ComputerClaims& claims) const;

  computerAnswer startVideo(const qor::Ctx& ctx, const remoteRequest& req,
                            const ComputerClaims& claims);
  computerAnswer renewVideo(const remoteRequest& req, const ComputerClaims& claims);
  void watchComputerVideo(const std::shared_ptr<computerVideo>& video,
                          const std::shared_ptr<videoPacer>& pacer, std::stop_token stop);
  // One watcher pass; false when the session is to end.
  bool videoStillLive(const std::shared_ptr<computerVideo>& video);
  void stopComputerVideo(const std::shared_ptr<computerVideo>& video);
  qor::Result<std::string> videoToken(const computerVideo& video, bool host) const;

  // Runs fn on a thread of its own, counted until it returns; false (fn dropped) once the
  // relay is shutting down.
  bool spawn(std::function<void()> fn);

  const ComputerIntrospector& authority_;
  const grants::VoiceGrantIssuer& voice_;
  const grants::MediaControl& media_;
  const std::vector<std::string> origins_;
  const qor::Clock& clock_;
  const computerTimings timings_;
  std::unique_ptr<videoTicks> default_ticks_;
  const videoTicks& ticks_;

  // Cancelled at shutdown: the context of every host socket's steps.
  qor::Ctx base_;
  qor::CancelFunc cancel_;
  std::stop_source stop_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<computerVideo>, std::less<>> videos_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<computerPeer>, std::less<>> hosts_;    // guarded by mu_

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::size_t tasks_ = 0;  // guarded by tasks_mu_
  bool stopping_ = false;  // guarded by tasks_mu_
};

}  // namespace tidewire::computer_relay
