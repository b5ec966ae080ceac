/*
 * Table tests run Validate and then enrichEventScope, call payloadScope directly, and round-trip
 * an event through JSON. Each ValidateAndEnrich case starts from a builder (Base unless given),
 * applies one change, and states the Validate message and the enrich message it expects, plus an
 * optional check on the enriched event. An empty message means success is expected at that step.
 */
#include "services/tidewire/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace tidewire {
namespace {

// The five extra nanoseconds make the JSON round trip show that sub-second precision survives into
// the timestamp text and back.
const qor::Time kEventT = qor::Time{std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5)};

// A valid workspace-kind event with an acting user and an empty payload object. Each case changes
// one thing from it.
EventEnvelope Base() {
  EventEnvelope e;
  e.id = "evt_1";
  e.workspace_id = "ws1";
  e.scope_kind = "workspace";
  e.scope_id = "ws1";
  e.type = "work_item.updated";
  e.aggregate_type = "work_item";
  e.aggregate_id = "wi1";
  e.aggregate_version = 3;
  e.actor_user_id = "u1";
  e.timestamp = kEventT;
  e.payload.text = "{}";
  return e;
}

// The one event shape accepted without an acting user.
EventEnvelope AgentMessage() {
  // Holds everything the agent-message path compares. The payload repeats the aggregate id,
  // workspace, conversation and version, and names an agent author and a valid run id. The
  // envelope has no actor. The extra "body" member shows that undeclared payload members are
  // ignored.
  EventEnvelope e = Base();
  e.type = "message.created";
  e.aggregate_type = "message";
  e.aggregate_id = "m1";
  e.aggregate_version = 2;
  e.conversation_id = "c1";
  e.actor_user_id.clear();
  e.payload.text =
      R"({"id":"m1","workspaceId":"ws1","conversationId":"c1","authorAgentId":"ag1",)"
      R"("agentRunId":"run1","version":2,"body":"hi"})";
  return e;
}

// Takes the event by value, so the caller gets a changed copy.
EventEnvelope WithPayload(EventEnvelope e, std::string payload) {
  e.payload.text = std::move(payload);
  return e;
}

// Most agent-message cases expect this message. isAgentMessage only answers yes or no, so any
// mismatch falls back to the missing-actor failure.
const char* kNoActor = "event actorUserId is missing without a canonical agent message author";

// start defaults to Base and both error texts default to empty. A case that lists only a name and
// a change therefore describes an event that should pass both steps.
struct Case {
  const char* name;
  std::function<void(EventEnvelope&)> change;
  std::function<EventEnvelope()> start = Base;
  const char* validate_error = "";
  const char* enrich_error = "";
  std::function<void(const EventEnvelope&)> check = nullptr;  // after enrichment
};

TEST(EventEnvelope, ValidateAndEnrich) {
  const Case cases[] = {
      {"valid", [](EventEnvelope&) {}},
      {"origin id refused before anything else",
       [](EventEnvelope& e) {
         // Several other members are broken too. The case passes only because the reserved id is
         // checked before anything else.
         e.id = "evt_origin";
         e.workspace_id = "";
         e.actor_user_id = "-x";
         e.type = "";
       },
       Base, "event id is reserved for the realtime origin cursor"},
      {"invalid id", [](EventEnvelope& e) { e.id = "evt.1"; }, Base, "event id is invalid"},
      {"invalid workspace", [](EventEnvelope& e) { e.workspace_id = ""; }, Base,
       "event workspaceId is invalid"},
      {"invalid actor", [](EventEnvelope& e) { e.actor_user_id = "-u"; }, Base,
       "event actorUserId is invalid"},
      {"no actor, not a message", [](EventEnvelope& e) { e.actor_user_id.clear(); }, Base,
       kNoActor},
      {"canonical agent message", [](EventEnvelope&) {}, AgentMessage},
      {"agent message of another type", [](EventEnvelope& e) { e.type = "message.updated"; },
       AgentMessage, kNoActor},
      {"agent message of another aggregate type",
       [](EventEnvelope& e) { e.aggregate_type = "note"; }, AgentMessage, kNoActor},
      {"agent message of channel kind",
       [](EventEnvelope& e) {
         // isAgentMessage requires workspace kind, so a channel scope alone disqualifies the
         // message.
         e.scope_kind = "channel";
         e.scope_id = "ch1";
       },
       AgentMessage, kNoActor},
      {"agent message with scope id not the workspace",
       [](EventEnvelope& e) { e.scope_id = "ws2"; }, AgentMessage, kNoActor},
      {"agent message with project", [](EventEnvelope& e) { e.project_id = "p1"; },
       AgentMessage, kNoActor},
      {"agent message with channel", [](EventEnvelope& e) { e.channel_id = "ch1"; },
       AgentMessage, kNoActor},
      {"agent message without conversation", [](EventEnvelope& e) { e.conversation_id = ""; },
       AgentMessage, kNoActor},
      {"agent message payload not an object", [](EventEnvelope& e) { e.payload.text = "[]"; },
       AgentMessage, kNoActor},
      {"agent message payload id differs",
       [](EventEnvelope& e) { e.aggregate_id = "m2"; }, AgentMessage, kNoActor},
      {"agent message payload workspace differs",
       [](EventEnvelope& e) {
         // Workspace and scope id both change, so the envelope stays consistent and only the
         // payload's workspace disagrees.
         e.workspace_id = "ws2";
         e.scope_id = "ws2";
       },
       AgentMessage, kNoActor},
      {"agent message payload conversation differs",
       [](EventEnvelope& e) { e.conversation_id = "c2"; }, AgentMessage, kNoActor},
      {"agent message payload version differs",
       [](EventEnvelope& e) { e.aggregate_version = 3; }, AgentMessage, kNoActor},
      {"agent message written by a user",
       [](EventEnvelope& e) {
         // An authorUserId in the payload disqualifies the event even though an agent author is
         // present.
         e.payload.text =
             R"({"id":"m1","workspaceId":"ws1","conversationId":"c1","authorUserId":"u1",)"
             R"("authorAgentId":"ag1","version":2})";
       },
       AgentMessage, kNoActor},
      {"agent message without agent author",
       [](EventEnvelope& e) {
         e.payload.text = R"({"id":"m1","workspaceId":"ws1","conversationId":"c1","version":2})";
       },
       AgentMessage, kNoActor},
      {"agent message with invalid run id",
       [](EventEnvelope& e) {
         e.payload.text =
             R"({"id":"m1","workspaceId":"ws1","conversationId":"c1","authorAgentId":"ag1",)"
             R"("agentRunId":"run.1","version":2})";
       },
       AgentMessage, kNoActor},
      {"agent message with fractional version",
       [](EventEnvelope& e) {
         // A fractional version fails the integer decode, so isAgentMessage returns false without
         // comparing the values.
         e.payload.text =
             R"({"id":"m1","workspaceId":"ws1","conversationId":"c1","authorAgentId":"ag1",)"
             R"("version":2.5})";
       },
       AgentMessage, kNoActor},
      {"aggregate id of two segments", [](EventEnvelope& e) { e.aggregate_id = "a/b"; }},
      {"aggregate id with //", [](EventEnvelope& e) { e.aggregate_id = "a//b"; }, Base,
       "event aggregateId is invalid"},
      {"aggregate id with leading /", [](EventEnvelope& e) { e.aggregate_id = "/a"; }, Base,
       "event aggregateId is invalid"},
      {"invalid conversation", [](EventEnvelope& e) { e.conversation_id = "c 1"; }, Base,
       "event scope is invalid"},
      {"type with two dots", [](EventEnvelope& e) { e.type = "work..updated"; }, Base,
       "event envelope is incomplete"},
      {"version zero", [](EventEnvelope& e) { e.aggregate_version = 0; }, Base,
       "event envelope is incomplete"},
      {"zero timestamp", [](EventEnvelope& e) { e.timestamp = qor::Time{}; }, Base,
       "event envelope is incomplete"},
      {"no payload", [](EventEnvelope& e) { e.payload.text.clear(); }, Base,
       "event envelope is incomplete"},
      {"payload not JSON", [](EventEnvelope& e) { e.payload.text = "{"; }, Base,
       "event envelope is incomplete"},
      {"payload with a repeated member",
       [](EventEnvelope& e) { e.payload.text = R"({"a":1,"a":2})"; }},
      {"payload followed by more data", [](EventEnvelope& e) { e.payload.text = "{} {}"; }, Base,
       "event envelope is incomplete"},
      {"no scope kind", [](EventEnvelope& e) { e.scope_kind.clear(); }, Base,
       "event generic scope is invalid"},
      {"unknown scope kind", [](EventEnvelope& e) { e.scope_kind = "team"; }, Base,
       "event generic scope is invalid"},
      {"invalid scope id", [](EventEnvelope& e) { e.scope_id = "w/1"; }, Base,
       "event generic scope is invalid"},
      {"channel kind fills channelId",
       [](EventEnvelope& e) {
         // With channel kind, enrichment copies scope_id into channel_id, and Scope() then reports
         // it.
         e.scope_kind = "channel";
         e.scope_id = "ch1";
       },
       Base, "", "",
       [](const EventEnvelope& e) {
         EXPECT_EQ(e.channel_id, "ch1");
         EXPECT_EQ(e.Scope().channel_id, "ch1");
       }},
      {"channel kind with another channelId",
       [](EventEnvelope& e) {
         // An explicit channel_id that differs from scope_id passes Validate but fails enrichment.
         e.scope_kind = "channel";
         e.scope_id = "ch1";
         e.channel_id = "ch2";
       },
       Base, "", "channel event scope is inconsistent"},
      {"project kind with another projectId",
       [](EventEnvelope& e) {
         e.scope_kind = "project";
         e.scope_id = "p1";
         e.project_id = "p2";
       },
       Base, "", "project event scope is inconsistent"},
      {"project kind fills projectId",
       [](EventEnvelope& e) {
         e.scope_kind = "project";
         e.scope_id = "p1";
       },
       Base, "", "", [](const EventEnvelope& e) { EXPECT_EQ(e.project_id, "p1"); }},
      {"session kind with only a session object",
       [](EventEnvelope& e) {
         // The payload has only a nested "session" object. payloadScope lifts its agentId, which
         // meets the session's agent requirement.
         e.scope_kind = "session";
         e.scope_id = "s1";
         e.payload.text = R"({"session":{"id":"s1","agentId":"ag1"}})";
       },
       Base, "", "",
       [](const EventEnvelope& e) {
         Scope s = e.Scope();
         EXPECT_EQ(s.agent_id, "ag1");
         EXPECT_EQ(s.session_id, "s1");
       }},
      {"session kind with an empty payload object",
       [](EventEnvelope& e) {
         // Base's payload is "{}", so no agent is found and enrichment refuses the session event.
         e.scope_kind = "session";
         e.scope_id = "s1";
       },
       Base, "", "session event is missing agent scope"},
      {"session kind with another session",
       [](EventEnvelope& e) {
         e.scope_kind = "session";
         e.scope_id = "s1";
         // The payload's sessionId disagrees with scope_id, and that check comes before the
         // missing-agent rule.
         e.payload.text = R"({"sessionId":"s2","agentId":"ag1"})";
       },
       Base, "", "session event scope is inconsistent"},
      {"agent kind with another agent in the payload",
       [](EventEnvelope& e) {
         // A payload agentId that differs from scope_id is refused for agent kind.
         e.scope_kind = "agent";
         e.scope_id = "ag1";
         e.payload.text = R"({"agentId":"ag2"})";
       },
       Base, "", "agent event scope is inconsistent"},
      {"agent kind takes its session from the payload",
       [](EventEnvelope& e) {
         e.scope_kind = "agent";
         e.scope_id = "ag1";
         // There is no top-level agentId, so the nested "ag1" fills agent_id and matches scope_id.
         // The top-level sessionId keeps the nested "s9" out.
         e.payload.text = R"({"sessionId":"s1","session":{"id":"s9","agentId":"ag1"}})";
       },
       Base, "", "",
       [](const EventEnvelope& e) {
         Scope s = e.Scope();
         EXPECT_EQ(s.agent_id, "ag1");
         EXPECT_EQ(s.session_id, "s1");  // the top-level member wins
       }},
      {"workspace kind naming another workspace", [](EventEnvelope& e) { e.scope_id = "ws2"; },
       Base, "", "workspace event scope is inconsistent"},
      {"message.updated without channel or conversation",
       [](EventEnvelope& e) {
         // A message.* type on workspace kind with no channel, no payload conversation and a
         // non-conversation aggregate, so nothing supplies a conversation.
         e.type = "message.updated";
         e.aggregate_type = "message";
       },
       Base, "", "message event is missing channel/conversation scope"},
      {"message.updated of a conversation aggregate",
       [](EventEnvelope& e) {
         // The payload has no conversationId, so the conversation aggregate's id is used.
         e.type = "message.updated";
         e.aggregate_type = "conversation";
         e.aggregate_id = "c7";
       },
       Base, "", "", [](const EventEnvelope& e) { EXPECT_EQ(e.conversation_id, "c7"); }},
      {"message.updated with the conversation in its payload",
       [](EventEnvelope& e) {
         // The payload's conversationId is taken before the aggregate fallback is considered.
         e.type = "message.updated";
         e.aggregate_type = "message";
         e.payload.text = R"({"conversationId":"c3"})";
       },
       Base, "", "", [](const EventEnvelope& e) { EXPECT_EQ(e.conversation_id, "c3"); }},
  };
  // Enrichment runs only on events that passed Validate, which is the required call order. The
  // check runs only when enrichment succeeded. A case that expects a Validate error never reaches
  // its enrich expectation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventEnvelope e = c.start();
    c.change(e);
    qor::Status v = e.Validate();
    EXPECT_EQ(v ? "" : v.error().Message(), c.validate_error);
    if (!v) continue;
    qor::Status s = enrichEventScope(e);
    EXPECT_EQ(s ? "" : s.error().Message(), c.enrich_error);
    if (s && c.check) c.check(e);
  }
}

// Calls payloadScope directly on Base with each payload; neither Validate nor enrichment runs.
TEST(EventEnvelope, PayloadScope) {
  struct Case {
    const char* name;
    const char* payload;
    eventPayloadScope want;
  };
  // Array, null and a wrong member type all give three empty members. The last case shows
  // case-insensitive name matching and that undeclared members, even objects, are skipped.
  const Case cases[] = {
      {"array", "[1,2]", {}},
      {"null", "null", {}},
      {"member of the wrong type", R"({"agentId":"a1","sessionId":5})", {}},
      {"session fills empty members", R"({"id":"x","session":{"id":"s1","agentId":"a1"}})",
       {"x", "a1", "s1"}},
      {"names ignore case, undeclared ignored", R"({"AgentID":"a1","other":{"k":1}})",
       {"", "a1", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventEnvelope e = WithPayload(Base(), c.payload);
    eventPayloadScope got = e.payloadScope();
    EXPECT_EQ(got.id, c.want.id);
    EXPECT_EQ(got.agent_id, c.want.agent_id);
    EXPECT_EQ(got.session_id, c.want.session_id);
  }
}

TEST(EventEnvelope, JsonKeepsOrderAndCompactPayload) {
  // The input has an undeclared member, channelId placed after scopeId, a very large version, a
  // timestamp with nanoseconds, and a payload with extra spacing.
  const std::string text =
      R"({"id":"evt_1","workspaceId":"ws1","unknown":true,"scopeKind":"channel",)"
      R"("scopeId":"ch1","channelId":"ch1","type":"message.created","aggregateType":"message",)"
      R"("aggregateId":"m1","aggregateVersion":9007199254740993,"actorUserId":"u1",)"
      R"("timestamp":"2023-11-14T22:13:20.000000005Z","payload":{ "b" : [1, 2.50],  "a":"<"}})";
  auto e = DecodeEvent(text);
  ASSERT_TRUE(e) << e.error().Message();
  // 9007199254740993 is one more than 2 to the 53rd, which a double cannot represent exactly. This
  // equality therefore shows the version is read as a 64-bit integer.
  EXPECT_EQ(e->aggregate_version, 9007199254740993);
  EXPECT_EQ(e->timestamp, kEventT);
  // Spacing is removed from the payload, but the number text 2.50 keeps its trailing zero. The
  // payload is kept as its own tokens rather than re-formatted.
  EXPECT_EQ(e->payload.text, R"({"b":[1,2.50],"a":"<"})");
  auto out = EncodeEvent(*e);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            R"({"id":"evt_1","workspaceId":"ws1","channelId":"ch1","scopeKind":"channel",)"
            R"("scopeId":"ch1","type":"message.created","aggregateType":"message",)"
            R"("aggregateId":"m1","aggregateVersion":9007199254740993,"actorUserId":"u1",)"
            R"("timestamp":"2023-11-14T22:13:20.000000005Z","payload":{"b":[1,2.50],"a":"\u003c"}})");
  // A quoted number in an integer member fails the whole decode.
  EXPECT_FALSE(DecodeEvent(R"({"id":"evt_1","aggregateVersion":"3"})"));
}

}  // namespace
}  // namespace tidewire
