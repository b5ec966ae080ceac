/*
 * Checks a collaboration event envelope, works out the scope it belongs to, and converts it to and
 * from JSON. Validate refuses malformed envelopes. An event without an acting user gets through
 * only when isAgentMessage recognises it. enrichEventScope then copies what scope_kind and
 * scope_id name into the explicit channel, project and conversation members, refuses
 * contradictions, and leaves Scope() to read the result. payloadScope and PayloadConversation
 * decode the raw payload again on every call with kLenientDecode, so a payload that fails to
 * decode gives empty values rather than an error.
 */
#include "services/tidewire/event.hpp"

#include <array>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire {
namespace {

using qor::ErrorKind;
using qor::Fail;

// The seven values scope_kind may take. KnownScopeKind compares exact text, so letter case matters
// and an empty kind is refused.
constexpr std::array<std::string_view, 7> kScopeKinds = {
    "workspace", "project", "channel", "session", "agent", "document", "connector"};

qor::Status Invalid(std::string message) {
  return Fail(ErrorKind::kInvalidArgument, std::move(message));
}

bool KnownScopeKind(std::string_view kind) {
  for (std::string_view k : kScopeKinds) {
    if (k == kind) return true;
  }
  return false;
}

// Empty passes, so members that may be absent are checked with this rather than validIdentifier.
bool OptionalIdentifier(const std::string& s) { return s.empty() || validIdentifier(s); }

// The payload's top-level "conversationId"; empty when the payload does not decode.
std::string PayloadConversation(const qor::json::Raw& payload) {
  std::string conversation;
  qor::Status s = qor::json::DecodeObject(payload.text, kLenientDecode,
                                          [&](qor::json::ObjectReader& o) {
                                            o.Field("conversationId", conversation);
                                          });
  // A payload that fails to decode gives empty even if "conversationId" was read before the
  // failure. A null payload decodes as an empty record and also gives empty.
  if (!s) return {};
  return conversation;
}

// The payload members isAgentMessage compares with the envelope. version is read as an integer; a
// fractional value fails the decode, and isAgentMessage then returns false.
struct AgentMessagePayload {
  std::string id;
  std::string workspace_id;
  std::string conversation_id;
  std::string author_user_id;
  std::string author_agent_id;
  std::string agent_run_id;
  std::int64_t version = 0;
};

}  // namespace

// Top-level "agentId" and "sessionId" win. A "session" object only fills the ones left empty, and
// its "id" goes to session_id, never to out.id. Example:
// {"sessionId":"s1","session":{"id":"s9","agentId":"ag1"}} gives session_id s1 and agent_id ag1.
eventPayloadScope EventEnvelope::payloadScope() const {
  eventPayloadScope out;
  std::string session_id_inner;
  std::string session_agent_id;
  bool has_session = false;
  qor::Status s = qor::json::DecodeObject(
      payload.text, kLenientDecode, [&](qor::json::ObjectReader& o) {
        o.Field("id", out.id);
        o.Field("agentId", out.agent_id);
        o.Field("sessionId", out.session_id);
        o.Object("session", [&](qor::json::ObjectReader& session) {
          has_session = true;
          session.Field("id", session_id_inner);
          session.Field("agentId", session_agent_id);
        });
      });
  // Any decode failure, such as an array or a member of the wrong type, discards every member
  // already read and returns all members empty.
  if (!s) return {};
  if (has_session) {
    if (out.session_id.empty()) out.session_id = session_id_inner;
    if (out.agent_id.empty()) out.agent_id = session_agent_id;
  }
  return out;
}

// The four copied members are taken from the envelope as they stand, so the result is complete
// only after enrichEventScope has filled them. The kind then overrides or adds one member. Agent
// and session kinds each take their other half from the payload, which is decoded again here.
// Workspace kind and unmatched kinds add nothing.
tidewire::Scope EventEnvelope::Scope() const {
  tidewire::Scope s;
  s.workspace_id = workspace_id;
  s.project_id = project_id;
  s.channel_id = channel_id;
  s.conversation_id = conversation_id;
  if (scope_kind == "agent") {
    s.agent_id = scope_id;
    s.session_id = payloadScope().session_id;
  } else if (scope_kind == "session") {
    s.session_id = scope_id;
    s.agent_id = payloadScope().agent_id;
  } else if (scope_kind == "channel") {
    s.channel_id = scope_id;
  } else if (scope_kind == "project") {
    s.project_id = scope_id;
  } else if (scope_kind == "document") {
    s.document_id = scope_id;
  } else if (scope_kind == "connector") {
    s.connector_installation_id = scope_id;
  }
  return s;
}

// Envelope checks come first because they need no decode. The event must be a message.created of a
// message aggregate, scoped to its own workspace, with no project or channel and with a valid
// conversation.
bool EventEnvelope::isAgentMessage() const {
  if (type != "message.created" || aggregate_type != "message" || scope_kind != "workspace" ||
      scope_id != workspace_id) {
    return false;
  }
  if (!project_id.empty() || !channel_id.empty() || !validIdentifier(conversation_id)) {
    return false;
  }
  AgentMessagePayload p;
  qor::Status s =
      qor::json::DecodeObject(payload.text, kLenientDecode, [&](qor::json::ObjectReader& o) {
        o.Field("id", p.id);
        o.Field("workspaceId", p.workspace_id);
        o.Field("conversationId", p.conversation_id);
        o.Field("authorUserId", p.author_user_id);
        o.Field("authorAgentId", p.author_agent_id);
        o.Field("agentRunId", p.agent_run_id);
        o.Field("version", p.version);
      });
  if (!s) return false;
  // The payload must repeat the envelope's aggregate id, workspace, conversation and version
  // exactly. A missing payload member reads as empty or 0, so it matches only an envelope member
  // that is also empty or 0.
  if (p.id != aggregate_id || p.workspace_id != workspace_id ||
      p.conversation_id != conversation_id || p.version != aggregate_version) {
    return false;
  }
  // The author must be an agent: no authorUserId, a valid authorAgentId, and an agentRunId that is
  // absent or valid.
  return p.author_user_id.empty() && validIdentifier(p.author_agent_id) &&
         OptionalIdentifier(p.agent_run_id);
}

// Checks run in a fixed order and the first failure is returned, so the reserved-cursor check
// outranks every other fault in the same event.
qor::Status EventEnvelope::Validate() const {
  if (id == kOriginCursor) {
    return Invalid("event id is reserved for the realtime origin cursor");
  }
  if (!validIdentifier(id)) return Invalid("event id is invalid");
  if (!validIdentifier(workspace_id)) return Invalid("event workspaceId is invalid");
  // An empty actor is accepted only for the agent message shape. isAgentMessage decodes the
  // payload here, before the payload itself is checked further down, and an undecodable payload
  // just makes it return false.
  if (!actor_user_id.empty()) {
    if (!validIdentifier(actor_user_id)) return Invalid("event actorUserId is invalid");
  } else if (!isAgentMessage()) {
    return Invalid("event actorUserId is missing without a canonical agent message author");
  }
  // Besides what MatchAggregateID checks, any "//" is refused, so "a/b" passes while "a//b" fails.
  if (!MatchAggregateID(aggregate_id) || aggregate_id.find("//") != std::string::npos) {
    return Invalid("event aggregateId is invalid");
  }
  if (!OptionalIdentifier(project_id) || !OptionalIdentifier(channel_id) ||
      !OptionalIdentifier(conversation_id)) {
    return Invalid("event scope is invalid");
  }
  // Any one JSON value, a repeated member included.
  if (!validDottedName(type) || !validDottedName(aggregate_type) || aggregate_version <= 0 ||
      timestamp == qor::Time{} || payload.empty() ||
      !qor::json::Parse(payload.text, kLenientDecode)) {
    return Invalid("event envelope is incomplete");
  }
  // Scope kind and scope id are checked last, so an event that fails an earlier check reports that
  // check even when its scope is also bad.
  if (!KnownScopeKind(scope_kind) || !validIdentifier(scope_id)) {
    return Invalid("event generic scope is invalid");
  }
  return qor::Ok();
}

// Expects an event that already passed Validate. It decodes the payload once and reuses that
// result for the agent and session checks. Members are written as checks go, so a channel or
// project fill stays in place even when the final message check fails.
qor::Status enrichEventScope(EventEnvelope& event) {
  const eventPayloadScope ps = event.payloadScope();
  const std::string& kind = event.scope_kind;
  if (kind == "agent") {
    // An agent event may leave agentId out of its payload, but an agentId that is present must
    // equal scope_id.
    if (!ps.agent_id.empty() && ps.agent_id != event.scope_id) {
      return Invalid("agent event scope is inconsistent");
    }
  } else if (kind == "channel") {
    if (!event.channel_id.empty() && event.channel_id != event.scope_id) {
      return Invalid("channel event scope is inconsistent");
    }
    // Filling channel_id here lets channel-kind message events pass the channel/conversation check
    // at the end.
    event.channel_id = event.scope_id;
  } else if (kind == "project") {
    if (!event.project_id.empty() && event.project_id != event.scope_id) {
      return Invalid("project event scope is inconsistent");
    }
    event.project_id = event.scope_id;
  } else if (kind == "session") {
    if (!ps.session_id.empty() && ps.session_id != event.scope_id) {
      return Invalid("session event scope is inconsistent");
    }
    // A session event must name its agent in the payload, directly or through a "session" object,
    // because Scope() takes the agent from there.
    if (ps.agent_id.empty()) return Invalid("session event is missing agent scope");
  } else if (kind == "workspace") {
    if (event.scope_id != event.workspace_id) {
      return Invalid("workspace event scope is inconsistent");
    }
  }
  // The conversation comes from the first source that has one: the envelope member, then the
  // payload's "conversationId", then the aggregate id when the aggregate is a conversation.
  if (event.conversation_id.empty()) event.conversation_id = PayloadConversation(event.payload);
  if (event.conversation_id.empty() && event.aggregate_type == "conversation") {
    event.conversation_id = event.aggregate_id;
  }
  // A type starting with "message." needs a channel or a conversation once filling is done; other
  // types need neither.
  if (event.type.starts_with("message.") && event.channel_id.empty() &&
      event.conversation_id.empty()) {
    return Invalid("message event is missing channel/conversation scope");
  }
  return qor::Ok();
}

// Empty optional members are left out rather than written as "". Required members are written even
// when they are empty.
void WriteJson(qor::json::Writer& w, const EventEnvelope& e) {
  auto optional = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  w.BeginObject();
  w.Key("id").String(e.id);
  w.Key("workspaceId").String(e.workspace_id);
  optional("projectId", e.project_id);
  optional("channelId", e.channel_id);
  optional("conversationId", e.conversation_id);
  optional("scopeKind", e.scope_kind);
  optional("scopeId", e.scope_id);
  w.Key("type").String(e.type);
  w.Key("aggregateType").String(e.aggregate_type);
  w.Key("aggregateId").String(e.aggregate_id);
  w.Key("aggregateVersion").Int(e.aggregate_version);
  optional("actorUserId", e.actor_user_id);
  w.Key("timestamp").Time(e.timestamp);
  w.Key("payload").Raw(e.payload);
  w.EndObject();
}

// Reads members by name, so their order in the text does not matter. Name matching and the
// handling of unknown members follow the options the caller decodes with.
void DecodeJson(qor::json::ObjectReader& o, EventEnvelope& e) {
  o.Field("id", e.id);
  o.Field("workspaceId", e.workspace_id);
  o.Field("projectId", e.project_id);
  o.Field("channelId", e.channel_id);
  o.Field("conversationId", e.conversation_id);
  o.Field("scopeKind", e.scope_kind);
  o.Field("scopeId", e.scope_id);
  o.Field("type", e.type);
  o.Field("aggregateType", e.aggregate_type);
  o.Field("aggregateId", e.aggregate_id);
  o.Field("aggregateVersion", e.aggregate_version);
  o.Field("actorUserId", e.actor_user_id);
  o.Field("timestamp", e.timestamp);
  o.Field("payload", e.payload);
}

qor::Result<std::string> EncodeEvent(const EventEnvelope& event) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, event);
  // A writer failure is returned with its error kind and the added context, and the partial text
  // is dropped.
  if (qor::Status s = w.status(); !s) return Fail(s.error(), "encode collaboration event");
  return out;
}

qor::Result<EventEnvelope> DecodeEvent(std::string_view text) {
  EventEnvelope event;
  // A member of the wrong type, such as a quoted aggregateVersion, fails the whole read. Members
  // not named in DecodeJson are ignored under kLenientDecode.
  if (qor::Status s = qor::json::Decode(text, event, kLenientDecode); !s) {
    return Fail(s.error(), "decode collaboration event");
  }
  return event;
}

}  // namespace tidewire
