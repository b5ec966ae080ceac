#pragma once
// One collaboration event as keelhouse writes it into the event log, with the checks tidewire
// applies to it and the scope it is derived to. Pure functions over values; thread-safe.
//
// Callers run Validate before enrichEventScope, and take Scope() only after enrichment.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "services/tidewire/scope.hpp"

namespace qor::json {
class ObjectReader;
class Writer;
}  // namespace qor::json

namespace tidewire {

// The cursor that means the start of a workspace's log; never an event id.
inline constexpr std::string_view kOriginCursor = "evt_origin";

// What tidewire reads out of a payload to find its agent and session. Empty members are
// absent; "session"'s members have already filled empty top-level ones.
struct eventPayloadScope {
  std::string id;
  std::string agent_id;
  std::string session_id;
};

// JSON members in this order: "id", "workspaceId", "projectId", "channelId",
// "conversationId", "scopeKind", "scopeId" (these five omitted when empty), "type",
// "aggregateType", "aggregateId", "aggregateVersion", "actorUserId" (omitted when empty),
// "timestamp" (RFC 3339), "payload" (raw JSON, written compacted).
struct EventEnvelope {
  std::string id;  // also the realtime cursor
  std::string workspace_id;
  std::string project_id;
  std::string channel_id;
  std::string conversation_id;
  std::string scope_kind;  // workspace, project, channel, session, agent, document, connector
  std::string scope_id;
  std::string type;            // dotted, e.g. "message.created"
  std::string aggregate_type;  // dotted, e.g. "message"
  std::string aggregate_id;
  std::int64_t aggregate_version = 0;
  std::string actor_user_id;
  qor::Time timestamp{};
  qor::json::Raw payload;

  // The first failing check, as an invalid-argument error with the event texts ("event id is
  // reserved for the realtime origin cursor", "event %s is invalid", "event actorUserId is
  // invalid", "event actorUserId is missing without a canonical agent message author",
  // "event aggregateId is invalid", "event scope is invalid", "event envelope is
  // incomplete", "event generic scope is invalid").
  qor::Status Validate() const;
  // The scope the event belongs to (its copied members plus what its kind names).
  tidewire::Scope Scope() const;
  // The payload's agent and session; all empty when the payload is not such an object.
  eventPayloadScope payloadScope() const;
  // True for the one shape of event accepted without an acting user: an agent's
  // "message.created" whose payload agrees with the envelope.
  bool isAgentMessage() const;

  friend bool operator==(const EventEnvelope&, const EventEnvelope&) = default;
};

// Makes implicit scope members explicit (channel, project, conversation) and refuses events
// whose members disagree (invalid argument, "<kind> event scope is inconsistent", "session
// event is missing agent scope", "message event is missing channel/conversation scope").
// Changes the event in place; on failure it may have changed some members.
qor::Status enrichEventScope(EventEnvelope& event);

void WriteJson(qor::json::Writer& w, const EventEnvelope& event);
void DecodeJson(qor::json::ObjectReader& o, EventEnvelope& event);
// The event's JSON text; invalid argument when its payload is not one JSON value.
qor::Result<std::string> EncodeEvent(const EventEnvelope& event);
// Reads an event's JSON text (a stored row, an outbox payload) with the lenient rules of
// codec.hpp. Invalid argument on malformed text or wrong member types; nothing is validated.
qor::Result<EventEnvelope> DecodeEvent(std::string_view text);

}  // namespace tidewire
