// Realtime tickets for keelhouse's signed-in users, and the durable event ingest.

#include <optional>
#include <string>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/event.hpp"
#include "services/tidewire/internal/server/http_json.hpp"
#include "services/tidewire/internal/server/server.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire::server {
namespace {

using qor::net::Request;
using qor::net::Response;

// This is the same prefix the outbox dispatcher uses, so direct and outbox publishes of an event
// reach the same subject.
constexpr std::string_view kTicketRoutesEventSubjectPrefix = "qx.collaboration.events.";

struct ticketRequest {
  Principal principal;
  Scope scope;
  std::string cursor;
  std::optional<std::string> expected_generation;  // null reads as absent
};
void DecodeJson(qor::json::ObjectReader& o, ticketRequest& r) {
  o.Field("principal", r.principal);
  o.Field("scope", r.scope);
  o.Field("cursor", r.cursor);
  o.Field("expectedGeneration", r.expected_generation);
}

struct ticketReply {
  std::string_view generation;
  std::string_view cursor;
  qor::Time expires_at;
  std::string_view ticket;
};
void WriteJson(qor::json::Writer& w, const ticketReply& r) {
  w.BeginObject();
  w.Key("authorizationGeneration").String(r.generation);
  w.Key("cursor").String(r.cursor);
  w.Key("expiresAt").Time(r.expires_at);
  // For token T the subprotocol is "qor-ticket.T".
  w.Key("subprotocol").String(std::string("qor-ticket.") + std::string(r.ticket));
  w.Key("ticket").String(r.ticket);
  w.Key("url").String("/v1/realtime/ws");
  w.EndObject();
}

struct eventRequest {
  Principal principal;
  EventEnvelope event;
};
void DecodeJson(qor::json::ObjectReader& o, eventRequest& r) {
  o.Field("principal", r.principal);
  o.Field("event", r.event);
}

struct eventReply {
  bool deduplicated;
  std::string_view id;
};
void WriteJson(qor::json::Writer& w, const eventReply& r) {
  w.BeginObject().Key("deduplicated").Bool(r.deduplicated).Key("id").String(r.id).EndObject();
}

// An empty cursor and an absent expected generation are both accepted; when present, each must be
// a valid identifier.
bool validTicketRequest(const ticketRequest& r) {
  if (!r.principal.Validate() || !r.scope.Validate() || !validRealtimeGrantScope(r.scope)) {
    return false;
  }
  if (!r.cursor.empty() && !validIdentifier(r.cursor)) return false;
  return !r.expected_generation || validIdentifier(*r.expected_generation);
}

}  // namespace

Response Server::handleTicket(Request& req) const {
  ticketRequest body;
  Response refusal;
  if (!decodeJSON(req, refusal, body)) return refusal;
  if (!validTicketRequest(body)) {
    return writeProblem(400, "invalid_ticket_request",
                        "A valid principal, scope and cursor are required.");
  }
  // The checks run in a fixed order: decoding, validation (400), authorization (403), the
  // bootstrap generation (409), issuance (503) and the recheck (403). The first to fail decides
  // the reply.
  Decision d = authorize(req.ctx, body.principal, "realtime.subscribe", body.scope);
  if (!d.allowed) {
    return writeProblem(403, "forbidden", "The principal cannot subscribe to this scope.");
  }
  // For example, an expectedGeneration of gen_1 against a current generation of gen_2 returns 409
  // before any ticket is issued.
  if (body.expected_generation && *body.expected_generation != d.decision.generation) {
    return writeProblem(
        409, "bootstrap_stale",
        "Workspace access changed since bootstrap. Fetch a fresh snapshot before reconnecting.");
  }
  auto ticket = tickets_.Issue(req.ctx, body.principal, body.scope, body.cursor,
                               d.decision.generation, d.decision.authorized_at);
  if (!ticket) {
    return writeProblem(503, "ticket_unavailable", "A realtime ticket could not be issued.");
  }
  // The ticket is withheld when access moved while it was minted; its unused replay record
  // expires with it.
  if (!authorizationStillCurrent(req.ctx, body.principal, "realtime.subscribe", body.scope,
                                 d.decision.generation)) {
    return writeProblem(403, "revoked", "Realtime membership changed during ticket issuance.");
  }
  // The reply carries the generation from the first decision and echoes the request's cursor.
  return writeJSON(
      201, ticketReply{d.decision.generation, body.cursor, ticket->expires_at, ticket->token});
}

Response Server::handleEvent(Request& req) const {
  eventRequest body;
  Response refusal;
  if (!decodeJSON(req, refusal, body)) return refusal;
  // The event's actor must be the principal making the request.
  if (!body.principal.Validate() || !body.event.Validate() || !enrichEventScope(body.event) ||
      body.event.actor_user_id != body.principal.user_id) {
    return writeProblem(400, "invalid_event",
                        "A valid actor and durable event envelope are required.");
  }
  if (!authorize(req.ctx, body.principal, "realtime.publish", body.event.Scope()).allowed) {
    return writeProblem(403, "forbidden", "The actor cannot publish into this scope.");
  }
  // inserted is true for a newly stored event and false for one already stored, and the reply
  // reports the latter as deduplicated.
  auto inserted = events_.Append(req.ctx, body.event);
  if (!inserted) {
    return writeProblem(503, "event_store_unavailable",
                        "The durable event could not be committed.");
  }
  auto payload = EncodeEvent(body.event);
  if (!payload ||
      !bus_.Publish(req.ctx, std::string(kTicketRoutesEventSubjectPrefix) + body.event.workspace_id,
                    *payload)) {
    // The outbox row stays unpublished, so the dispatcher publishes it later.
    return writeProblem(503, "fanout_unavailable",
                        "The event was committed but realtime fanout is unavailable.");
  }
  // A failed acknowledgement fails the request only for a newly inserted event; for a duplicate,
  // the reply is still 202.
  if (!outbox_.MarkOutboxPublished(req.ctx, body.event.id, "", now()) && *inserted) {
    return writeProblem(503, "outbox_unavailable",
                        "The event was delivered, but its durable outbox acknowledgement failed.");
  }
  return writeJSON(202, eventReply{!*inserted, body.event.id});
}

}  // namespace tidewire::server
