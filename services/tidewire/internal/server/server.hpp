#pragma once
// tidewire's one HTTP handler: the route table and everything its routes share (stores, bus,
// token issuers, the revocation registry and the presence tracker). Routes answer from
// construction on; the workers that feed the registry and tracker from the bus are started
// separately.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/log/log.hpp"
#include "libs/net/http.hpp"
#include "libs/net/mux.hpp"
#include "services/tidewire/internal/authz/authz.hpp"
#include "services/tidewire/internal/bus/nats_bus.hpp"
#include "services/tidewire/internal/bus/presence.hpp"
#include "services/tidewire/internal/capability_introspection/capability_introspection.hpp"
#include "services/tidewire/internal/capability_relay/registry.hpp"
#include "services/tidewire/internal/capability_relay/timers.hpp"
#include "services/tidewire/internal/computer_relay/computers.hpp"
#include "services/tidewire/internal/grants/control.hpp"
#include "services/tidewire/internal/grants/grants.hpp"
#include "services/tidewire/revocations.hpp"
#include "services/tidewire/stores.hpp"
#include "services/tidewire/tickets.hpp"

namespace tidewire::server {

// The background workers' and realtime sockets' pace; tests shorten them.
struct workerTimings {
  qor::Nanos outbox_interval = std::chrono::milliseconds(500);
  qor::Nanos grant_cleanup_interval = std::chrono::seconds(60);
  // Between two revocation passes after the bus connection was lost.
  qor::Nanos revoke_pause = std::chrono::seconds(1);
  // Each realtime socket's re-authorization and ping.
  qor::Nanos realtime_tick = std::chrono::seconds(10);
};

// The problem-type base of every error body; keelhouse's problems use the same one.
inline constexpr std::string_view kProblemTypeBase = "https://qor.app/problems/";
// Request bodies of the internal routes are cut here before decoding.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

// What NewServer is built from. Every pointer is borrowed and must outlive the server.
struct ServerOptions {
  // At least 32 characters once trimmed; compared as given.
  std::string internal_service_token;
  const authz::Authorizer* authorizer = nullptr;
  // Must also be an OutboxStore and an ActiveGrantStore.
  EventStore* events = nullptr;
  ReplayStore* replay = nullptr;
  bus::Bus* bus = nullptr;
  std::string ticket_signing_key;
  std::string document_signing_key;
  std::string livekit_api_key;
  std::string livekit_secret;
  std::string livekit_public_url;
  const grants::MediaControl* media_control = nullptr;
  const grants::DocumentControl* document_control = nullptr;
  std::vector<std::string> allowed_origins;
  // Optional: a logger that discards everything.
  std::optional<qor::log::Logger> logger;
  // Optional: the system clock. Governs every expiry the server hands out or checks.
  const qor::Clock* clock = nullptr;
  // Optional: keelhouse's view of client capabilities; with it the server relays tool calls
  // between capability hosts and agent runtimes, and, when it also inspects computers,
  // serves the shared-computer routes.
  const capability_introspection::ClientCapabilityIntrospector* client_capabilities = nullptr;
  // Optional: steady-clock timers of the server's own. The capability sockets' hello limit
  // and host ticks.
  capability_relay::CapabilityTimers* capability_timers = nullptr;
  // The shared-computer relay's waits and watcher pace; tests shorten them.
  computer_relay::computerTimings computer_timings;
  workerTimings worker_timings;
  // Threads that run the realtime sockets' steps (they block on keelhouse and the database);
  // zero: 16. Sockets share them, so their number does not grow with the sockets.
  int realtime_threads = 0;
};

// Shared by every request task once built; handlers may block (keelhouse, the database, the
// bus), so they run on worker threads.
class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Ends every socket still open and waits for their tasks; Close first when started.
  ~Server();

  // Subscribes to the revocation, presence and typing subjects and starts the outbox
  // dispatcher, the expired-grant clean-up and, when the bus reports disconnections, the
  // fail-closed worker. Success without change when already started. "subscribe
  // revocations: ...", "subscribe presence: ...", "subscribe typing: ..." (the earlier
  // subscriptions removed again, no worker started).
  qor::Status Start();
  // Stops and awaits the workers, removes the subscriptions and closes the bus; the bus's
  // result. Safe without Start.
  qor::Status Close();
  // Ends every realtime socket (1001) and waits for their tasks. Their sockets run on the
  // listener's threads: call before the listener goes.
  void shutdownRealtime();

  // One outbox batch and one grant clean-up batch as the workers run them, under the
  // server's clock; the workers' context is ctx.
  void dispatchOutboxBatch(const qor::Ctx& ctx) const;
  qor::Status cleanupExpiredActiveGrantBatch(const qor::Ctx& ctx) const;
  // What the revocation subscription does with one message.
  void handleRevocationMessage(std::string_view payload) const;

  // Routes the request; unknown paths get the plain 404, wrong methods the plain 405.
  qor::net::Response ServeHTTP(qor::net::Request& req) const;
  // The body limit to give the HTTP server (ServerOptions::body_limit_for): every body is
  // cut at kMaxRequestBody and the handler still answers.
  qor::net::BodyLimit BodyLimitFor(const qor::net::Request& req) const;

  // "rtg_" + 24 random characters: this process as lease owner.
  const std::string& instance_id() const { return instance_id_; }
  RevocationRegistry& revocations() { return revocations_; }
  bus::PresenceTracker& presence() { return presence_; }
  const std::vector<std::string>& origins() const { return origins_; }
  // The shared-computer relay, or null when computers cannot be inspected. Its host sockets
  // run on the listener's threads: shut it down before the listener goes.
  computer_relay::computerRelay* computers() const { return computers_.get(); }
  // The client-capability relay, or null without an introspector.
  capability_relay::capabilityRelay* capabilities() const { return capabilities_.get(); }

  // Ends the stored grant at the media or documents server, then deletes its row. "active
  // grant kind is invalid" for another kind; the control's error leaves the row. Blocks.
  qor::Status disconnectPersistentGrant(const qor::Ctx& ctx, const PersistentGrant& grant) const;
  // Disconnects every stored grant of the revocation's workspace (and target user) that the
  // revocation covers. The read error at once; else the disconnect failures joined.
  qor::Status revokePersistentAccess(const qor::Ctx& ctx, const Revocation& revocation) const;
  // True when keelhouse allows the action and still reports the given generation.
  bool authorizationStillCurrent(const qor::Ctx& ctx, const Principal& principal,
                                 std::string_view action, const Scope& scope,
                                 std::string_view generation) const;

 private:
  friend qor::Result<std::unique_ptr<Server>> NewServer(ServerOptions options);
  Server(ServerOptions& options, OutboxStore& outbox, ActiveGrantStore& active_grants,
         TicketIssuer tickets, grants::VoiceGrantIssuer voice,
         grants::DocumentGrantIssuer documents, std::string instance_id);

  struct Decision {
    authz::AuthorizationDecision decision;
    bool allowed = false;
  };
  // One exchange with keelhouse; any failure counts as not allowed (empty decision).
  Decision authorize(const qor::Ctx& ctx, const Principal& principal, std::string_view action,
                     const Scope& scope) const;
  qor::Time now() const { return clock_.Now(); }

  struct grantTexts;
  // Stores the grant, registers it and authorizes its action once more; the answer when
  // any of that refuses it (with the row and entry removed again), none when it stands.
  std::optional<qor::net::Response> storeAndConfirm(const qor::Ctx& ctx,
                                                    const PersistentGrant& grant,
                                                    std::string_view action,
                                                    const grantTexts& texts) const;

  qor::Status routes();
  // The relay, its timers and the socket tasks; with an introspector only.
  void makeCapabilityRelay(const ServerOptions& options);
  // The shared threads of the realtime sockets.
  void makeRealtime(int threads);
  // The internal guard around an internal route's handler.
  qor::net::Handler internal(qor::net::Response (Server::*handler)(qor::net::Request&) const);

  qor::net::Response handleLive(qor::net::Request& req) const;
  qor::net::Response handleReady(qor::net::Request& req) const;
  qor::net::Response handleTicket(qor::net::Request& req) const;
  qor::net::Response handleEvent(qor::net::Request& req) const;
  qor::net::Response handlePresence(qor::net::Request& req) const;
  qor::net::Response handleTyping(qor::net::Request& req) const;
  qor::net::Response handleVoiceToken(qor::net::Request& req) const;
  qor::net::Response handleDocumentToken(qor::net::Request& req) const;
  qor::net::Response handleDocumentIntrospection(qor::net::Request& req) const;
  qor::net::Response handleRevocation(qor::net::Request& req) const;
  qor::net::Response handleWebSocket(qor::net::Request& req) const;
  qor::net::Response handleCapabilityHostSocket(qor::net::Request& req) const;
  qor::net::Response handleCapabilityRuntimeSocket(qor::net::Request& req) const;

  // Shared computers (computer_routes.cpp).
  qor::Status computerRoutes();
  qor::net::Response computerHostSocket(qor::net::Request& req) const;
  qor::net::Response computerInvoke(qor::net::Request& req) const;
  qor::net::Response computerRemote(qor::net::Request& req) const;
  qor::net::Response authorizeComputerMedia(qor::net::Request& req) const;

  std::string internal_token_;  // as configured, untrimmed
  const authz::Authorizer& authorizer_;
  EventStore& events_;
  OutboxStore& outbox_;
  ActiveGrantStore& active_grants_;
  bus::Bus& bus_;
  TicketIssuer tickets_;
  grants::VoiceGrantIssuer voice_;
  grants::DocumentGrantIssuer documents_;
  const grants::MediaControl& media_control_;
  const grants::DocumentControl& document_control_;
  // Both guard their own state, so const handlers may change them.
  mutable RevocationRegistry revocations_;
  mutable bus::PresenceTracker presence_;
  std::vector<std::string> origins_;
  qor::log::Logger logger_;
  const qor::Clock& clock_;
  qor::net::Mux mux_;
  std::string instance_id_;
  std::unique_ptr<capability_relay::capabilityRelay> capabilities_;
  std::unique_ptr<capability_relay::SteadyCapabilityTimers> own_timers_;
  capability_relay::CapabilityTimers* capability_timers_ = nullptr;
  // After everything they use, so their sockets and watchers end first.
  std::unique_ptr<computer_relay::computerRelay> computers_;
  struct socketTasks;
  struct socketTasksDeleter {
    void operator()(socketTasks* tasks) const;
  };
  std::unique_ptr<socketTasks, socketTasksDeleter> sockets_;

  // Background workers (server_workers.cpp).
  struct workers;
  struct workersDeleter {
    void operator()(workers* w) const;
  };
  workerTimings worker_timings_;
  std::mutex mu_;  // serialises Start and Close
  std::vector<std::unique_ptr<bus::Subscription>> subscriptions_;  // guarded by mu_
  std::unique_ptr<workers, workersDeleter> workers_;                // guarded by mu_
  // Realtime sockets (realtime_sockets.cpp).
  struct realtimeSockets;
  struct realtimeSocketsDeleter {
    void operator()(realtimeSockets* r) const;
  };
  std::unique_ptr<realtimeSockets, realtimeSocketsDeleter> realtime_;
  friend struct realtimeSession;
};

// Checks, in order: "internal service token must contain at least 32 characters";
// "authorizer, event/replay stores, bus, media control and document control are required";
// "event store must provide a PostgreSQL-style outbox"; "event store must provide a shared
// active-grant index"; then the issuers' own errors and the random source's.
qor::Result<std::unique_ptr<Server>> NewServer(ServerOptions options);

}  // namespace tidewire::server
