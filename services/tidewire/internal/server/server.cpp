/*
 * Builds tidewire's HTTP server and its route table. NewServer checks the options, settles on one
 * clock, creates the ticket, document and voice issuers, then builds the Server and attaches the
 * realtime threads, the optional capability relay and the optional computer relay before
 * registering routes. Internal routes pass through a guard that checks the bearer token and
 * refuses query strings; the health and socket routes are registered without it. Readiness checks
 * the event store under a timeout, then the bus.
 */
#include "services/tidewire/internal/server/server.hpp"

#include <chrono>
#include <utility>

#include "libs/crypto/crypto.hpp"
#include "libs/text/text.hpp"
#include "services/tidewire/internal/server/http_json.hpp"
#include "services/tidewire/signer.hpp"

namespace tidewire::server {
namespace {

using namespace std::chrono_literals;
using qor::net::Request;
using qor::net::Response;

// Lifetimes handed to the ticket, document and voice issuers in NewServer, all measured on the
// server's single clock.
constexpr qor::Nanos kTicketTTL = 30s;
constexpr qor::Nanos kDocumentTokenTTL = 90s;
constexpr qor::Nanos kVoiceTokenTTL = 120s;
// Bounds only the event-store probe in handleReady; the bus probe takes no context.
constexpr qor::Nanos kReadyCheckTimeout = 2s;
// Over the cap the handler still runs, so the decoder gives the answer.
constexpr qor::net::BodyLimit kBodyLimit{kMaxRequestBody, qor::net::OverLimit::kCallHandler};

// A logger whose sink drops every line, used when the options carry none.
qor::log::Logger DiscardingLogger() {
  return qor::log::Logger(qor::log::LoggerOptions{.sink = [](std::string_view) {}});
}

// Body of both health answers: {"status":"ok"} from handleLive and {"status":"ready"} from
// handleReady.
struct StatusBody {
  std::string_view status;
};
void WriteJson(qor::json::Writer& w, const StatusBody& b) {
  w.BeginObject().Key("status").String(b.status).EndObject();
}

}  // namespace

qor::Result<std::unique_ptr<Server>> NewServer(ServerOptions options) {
  // The length is checked after trimming, but the untrimmed string is stored and compared. A
  // 40-character value with 10 surrounding spaces counts as 30 and is refused.
  if (qor::text::TrimSpace(options.internal_service_token).size() < 32) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "internal service token must contain at least 32 characters");
  }
  if (options.authorizer == nullptr || options.events == nullptr || options.replay == nullptr ||
      options.bus == nullptr || options.media_control == nullptr ||
      options.document_control == nullptr) {
    return qor::Fail(
        qor::ErrorKind::kInvalidArgument,
        "authorizer, event/replay stores, bus, media control and document control are required");
  }
  // The event store must implement both interfaces. The same object is then held through three
  // separate references: events_, outbox_ and active_grants_.
  auto* outbox = dynamic_cast<OutboxStore*>(options.events);
  if (outbox == nullptr) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "event store must provide a PostgreSQL-style outbox");
  }
  auto* active_grants = dynamic_cast<ActiveGrantStore*>(options.events);
  if (active_grants == nullptr) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "event store must provide a shared active-grant index");
  }
  // One clock governs every expiry: tickets, tokens, revocations and presence.
  const qor::Clock& clock = options.clock != nullptr ? *options.clock : qor::DefaultClock();
  // Writing the resolved clock back means the constructor's dereferences of options.clock
  // (registry, tracker, clock_) never see null.
  options.clock = &clock;
  // The ticket issuer also receives the replay store.
  auto tickets = NewTicketIssuer(options.ticket_signing_key, kTicketTTL, options.replay, clock);
  if (!tickets) return qor::Fail(tickets.error());
  auto documents =
      grants::NewDocumentGrantIssuer(options.document_signing_key, kDocumentTokenTTL, clock);
  if (!documents) return qor::Fail(documents.error());
  auto voice = grants::NewVoiceGrantIssuer(options.livekit_api_key, options.livekit_secret,
                                           options.livekit_public_url, kVoiceTokenTTL, clock);
  if (!voice) return qor::Fail(voice.error());
  // The constructor moves out of *options.logger, so it must hold a value before construction.
  if (!options.logger) options.logger = DiscardingLogger();
  auto instance_id = randomID("rtg_");
  if (!instance_id) return qor::Fail(instance_id.error());

  // Plain new because the constructor is private and only NewServer, as a friend, may call it.
  std::unique_ptr<Server> server(new Server(options, *outbox, *active_grants, std::move(*tickets),
                                            std::move(*voice), std::move(*documents),
                                            std::move(*instance_id)));
  server->makeRealtime(options.realtime_threads);
  // This must run before routes(), which adds the capability socket routes only when capabilities_
  // is set.
  if (options.client_capabilities != nullptr) server->makeCapabilityRelay(options);
  // The computer relay exists only when the capability introspector is also a
  // ComputerIntrospector. It borrows the server's voice issuer, media control, origins and clock,
  // all of which are members of the same Server.
  if (const auto* inspector =
          dynamic_cast<const capability_introspection::ComputerIntrospector*>(
              options.client_capabilities);
      inspector != nullptr) {
    server->computers_ = std::make_unique<computer_relay::computerRelay>(
        *inspector, server->voice_, server->media_control_, server->origins_, server->clock_,
        options.computer_timings);
  }
  if (qor::Status s = server->routes(); !s) return qor::Fail(s.error(), "register routes");
  return server;
}

// Takes the options by reference so the token and logger can be moved out of them.
Server::Server(ServerOptions& options, OutboxStore& outbox, ActiveGrantStore& active_grants,
               TicketIssuer tickets, grants::VoiceGrantIssuer voice,
               grants::DocumentGrantIssuer documents, std::string instance_id)
    : internal_token_(std::move(options.internal_service_token)),
      authorizer_(*options.authorizer),
      events_(*options.events),
      outbox_(outbox),
      active_grants_(active_grants),
      bus_(*options.bus),
      tickets_(std::move(tickets)),
      voice_(std::move(voice)),
      documents_(std::move(documents)),
      media_control_(*options.media_control),
      document_control_(*options.document_control),
      revocations_(*options.clock),
      presence_(*options.clock),
      origins_(options.allowed_origins),
      logger_(std::move(*options.logger)),
      clock_(*options.clock),
      instance_id_(std::move(instance_id)),
      capability_timers_(options.capability_timers),
      worker_timings_(options.worker_timings) {
  // Without injected timers, the server owns a steady set, and capability_timers_ points into
  // own_timers_ for the server's lifetime.
  if (capability_timers_ == nullptr) {
    own_timers_ = std::make_unique<capability_relay::SteadyCapabilityTimers>();
    capability_timers_ = own_timers_.get();
  }
}

qor::Status Server::routes() {
  // The computer routes (when computers can be inspected) come first and the
  // client-capability routes last; both join when their relays exist. The realtime socket
  // route follows the revocation route.
  struct Route {
    std::string_view pattern;
    Response (Server::*handler)(Request&) const;
    // True for routes wrapped by internal(), which also get kBodyLimit.
    bool guarded;
  };
  if (qor::Status s = computerRoutes(); !s) return s;
  const Route table[] = {
      {"GET /health/live", &Server::handleLive, false},
      {"GET /health/ready", &Server::handleReady, false},
      {"POST /internal/v1/events", &Server::handleEvent, true},
      {"POST /internal/v1/realtime/tickets", &Server::handleTicket, true},
      {"POST /internal/v1/presence/heartbeat", &Server::handlePresence, true},
      {"POST /internal/v1/typing", &Server::handleTyping, true},
      {"POST /internal/v1/voice/tokens", &Server::handleVoiceToken, true},
      {"POST /internal/v1/documents/tokens/introspect", &Server::handleDocumentIntrospection, true},
      {"POST /internal/v1/documents/{documentID}/tokens", &Server::handleDocumentToken, true},
      {"POST /internal/v1/revocations", &Server::handleRevocation, true},
      {"GET /v1/realtime/ws", &Server::handleWebSocket, false},
  };
  // Guarded routes are registered with the guard and kBodyLimit. The rest get a lambda that calls
  // the member directly and passes no explicit limit.
  auto add = [this](const Route& r) {
    if (r.guarded) return mux_.Handle(r.pattern, internal(r.handler), kBodyLimit);
    return mux_.Handle(r.pattern, [this, h = r.handler](Request& req) { return (this->*h)(req); });
  };
  for (const Route& r : table) {
    if (qor::Status s = add(r); !s) return s;
  }
  // The client-capability sockets come after every other route; each one's own credential
  // admits it, so neither sits behind the internal guard.
  if (capabilities_ != nullptr) {
    const Route capability_sockets[] = {
        {"GET /v1/client-capabilities/host/ws", &Server::handleCapabilityHostSocket, false},
        {"GET /v1/client-capabilities/runtime/ws", &Server::handleCapabilityRuntimeSocket, false},
    };
    for (const Route& r : capability_sockets) {
      if (qor::Status s = add(r); !s) return s;
    }
  }
  return qor::Ok();
}

// The returned handler captures this, so it is only valid while the Server lives.
qor::net::Handler Server::internal(Response (Server::*handler)(Request&) const) {
  return [this, handler](Request& req) -> Response {
    // A missing header becomes an empty string, which never equals a token of 32 or more
    // characters.
    std::string_view presented = req.headers.Get("Authorization").value_or("");
    constexpr std::string_view kBearer = "Bearer ";
    // "Bearer abc" is compared as "abc"; a value without the prefix is compared whole.
    if (presented.starts_with(kBearer)) presented.remove_prefix(kBearer.size());
    // ConstantTimeEqual refuses a different length before it compares any byte.
    if (!qor::crypto::ConstantTimeEqual(presented, internal_token_)) {
      return writeProblem(401, "unauthenticated", "Internal service authentication is required.");
    }
    // This check comes only after authentication, so an unauthenticated caller gets 401 even when
    // it also sent a query string.
    if (!req.raw_query.empty()) {
      return writeProblem(400, "query_not_allowed", "Query parameters are not accepted.");
    }
    return (this->*handler)(req);
  };
}

Response Server::ServeHTTP(Request& req) const { return mux_.Serve(req); }

qor::net::BodyLimit Server::BodyLimitFor(const Request& req) const {
  // Routes that read no body still should not buffer a large one.
  return mux_.BodyLimitFor(req, kBodyLimit);
}

Response Server::handleLive(Request&) const { return writeJSON(200, StatusBody{"ok"}); }

// The event store is probed first, so when both the store and the bus are down the answer is
// event_store_unavailable.
Response Server::handleReady(Request& req) const {
  if (!events_.Ready(req.ctx.WithTimeout(kReadyCheckTimeout))) {
    return writeProblem(503, "event_store_unavailable", "The durable event store is unavailable.");
  }
  if (!bus_.Ready()) {
    return writeProblem(503, "fanout_unavailable", "Realtime fanout is unavailable.");
  }
  return writeJSON(200, StatusBody{"ready"});
}

Server::Decision Server::authorize(const qor::Ctx& ctx, const Principal& principal,
                                   std::string_view action, const Scope& scope) const {
  auto decision = authorizer_.Authorize(ctx, principal, action, scope);
  // A failed exchange and a denial are treated alike: allowed stays false and the decision is
  // empty.
  if (!decision || !decision->allowed) return Decision{};
  return Decision{*decision, true};
}

bool Server::authorizationStillCurrent(const qor::Ctx& ctx, const Principal& principal,
                                       std::string_view action, const Scope& scope,
                                       std::string_view generation) const {
  Decision d = authorize(ctx, principal, action, scope);
  // An allow that now reports a different generation counts as not current. A failed exchange also
  // fails here, because its empty decision leaves allowed false.
  return d.allowed && d.decision.generation == generation;
}

}  // namespace tidewire::server
