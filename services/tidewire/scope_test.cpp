/*
 * Table-driven tests of the identifier patterns, Principal and Scope validation, realtime grant
 * shapes, containment versus event delivery, and JSON output. Each loop runs its cases under
 * SCOPED_TRACE so that a failure names its case.
 */
#include "services/tidewire/scope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/event.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire {
namespace {

// Maps success to "", so case tables can use "" for valid input and compare failure messages
// directly.
std::string ErrorText(const qor::Status& s) { return s ? "" : s.error().Message(); }

// Lengths are built as one leading letter plus repeats. For example, "a" plus 127 'b' is 128
// characters and is accepted, while one more is rejected. Aggregate ids and capability ids allow
// 256.
TEST(Patterns, WholeTextMatches) {
  struct Case {
    const char* name;
    bool (*match)(std::string_view);
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"identifier of 128", MatchIdentifier, "a" + std::string(127, 'b'), true},
      {"identifier of 129", MatchIdentifier, "a" + std::string(128, 'b'), false},
      {"identifier with _ and -", MatchIdentifier, "A1_b-2", true},
      {"leading _", MatchIdentifier, "_a", false},
      {"leading -", MatchIdentifier, "-a", false},
      {"inner .", MatchIdentifier, "a.b", false},
      {"inner /", MatchIdentifier, "a/b", false},
      {"trailing line feed", MatchIdentifier, "ab\n", false},
      {"leading blank", MatchIdentifier, " ab", false},
      {"non-ASCII letter", MatchIdentifier, "caf\xc3\xa9", false},
      {"aggregate with /", MatchAggregateID, "a/b", true},
      {"aggregate of 256", MatchAggregateID, "a" + std::string(255, '/'), true},
      {"aggregate of 257", MatchAggregateID, "a" + std::string(256, 'b'), false},
      {"capability of 256 with . and :", MatchCapabilityID,
       "a" + std::string(127, '.') + std::string(128, ':'), true},
      {"capability of 257", MatchCapabilityID, "a" + std::string(256, 'b'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.match(c.text), c.ok);
  }
  // The capability wrapper accepts text with surrounding blanks and a trailing line feed, while
  // validIdentifier rejects a leading blank. These two expectations pin down that difference.
  EXPECT_TRUE(validCapabilityID("  dev.1:x \n"));
  EXPECT_FALSE(validIdentifier(" ab"));
}

// Covers the 128/129 length edge, an empty user rejected even when an identity is present, and '.'
// refused in an identity.
TEST(Principal, Validate) {
  struct Case {
    const char* name;
    Principal principal;
    const char* error;
  };
  const Case cases[] = {
      {"128-character user", {"u" + std::string(127, '1'), ""}, ""},
      {"129-character user", {"u" + std::string(128, '1'), ""}, "principal userId is invalid"},
      {"leading -", {"-u1", ""}, "principal userId is invalid"},
      {"empty user", {"", "id1"}, "principal userId is invalid"},
      {"identity present", {"u1", "id_1"}, ""},
      {"invalid identity", {"u1", "id.1"}, "principal identityId is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.principal.Validate()), c.error);
  }
}

// "no workspace" fails on the workspace even though its project is valid, because the workspace is
// checked first. The positional case follows declaration order: workspace, project, channel,
// conversation, document, agent, session, connector installation.
TEST(Scope, Validate) {
  struct Case {
    const char* name;
    Scope scope;
    const char* error;
  };
  const Case cases[] = {
      {"workspace only", {.workspace_id = "ws1"}, ""},
      {"no workspace", {.project_id = "p1"}, "scope workspaceId is invalid"},
      {"invalid channel", {.workspace_id = "ws1", .channel_id = "ch/1"},
       "scope channelId is invalid"},
      {"invalid connector installation",
       {.workspace_id = "ws1", .connector_installation_id = "-c"},
       "scope connectorInstallationId is invalid"},
      {"every member valid",
       {"ws1", "p1", "ch1", "c1", "d1", "a1", "s1", "ci1"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.scope.Validate()), c.error);
  }
}

// "agent with session and channel" passes while "agent with channel" fails. The session branch
// runs before the agent branch and allows a channel.
TEST(Scope, ValidRealtimeGrantScope) {
  struct Case {
    const char* name;
    Scope scope;
    bool ok;
  };
  const Case cases[] = {
      {"workspace only", {.workspace_id = "w"}, true},
      {"project", {.workspace_id = "w", .project_id = "p"}, true},
      {"channel", {.workspace_id = "w", .project_id = "p", .channel_id = "ch"}, true},
      {"conversation", {.workspace_id = "w", .conversation_id = "c"}, true},
      {"conversation with its channel",
       {.workspace_id = "w", .channel_id = "ch", .conversation_id = "c"},
       true},
      {"agent", {.workspace_id = "w", .project_id = "p", .agent_id = "a"}, true},
      {"agent with session and channel",
       {.workspace_id = "w", .channel_id = "ch", .agent_id = "a", .session_id = "s"},
       true},
      {"document", {.workspace_id = "w", .project_id = "p", .document_id = "d"}, true},
      {"connector installation",
       {.workspace_id = "w", .project_id = "p", .connector_installation_id = "ci"},
       true},
      {"agent with channel", {.workspace_id = "w", .channel_id = "ch", .agent_id = "a"}, false},
      {"agent with conversation",
       {.workspace_id = "w", .conversation_id = "c", .agent_id = "a"},
       false},
      {"session without agent", {.workspace_id = "w", .session_id = "s"}, false},
      {"session with conversation",
       {.workspace_id = "w", .conversation_id = "c", .agent_id = "a", .session_id = "s"},
       false},
      {"document with channel", {.workspace_id = "w", .channel_id = "ch", .document_id = "d"},
       false},
      {"document with agent", {.workspace_id = "w", .document_id = "d", .agent_id = "a"}, false},
      {"connector with agent",
       {.workspace_id = "w", .agent_id = "a", .connector_installation_id = "ci"},
       false},
      {"connector with document",
       {.workspace_id = "w", .document_id = "d", .connector_installation_id = "ci"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validRealtimeGrantScope(c.scope), c.ok);
  }
}

// "a." plus 126 'b' is 128 bytes and is accepted, while 129 is rejected. Empty pieces at either
// end or between dots fail.
TEST(Patterns, ValidDottedName) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"two pieces", "message.created", true},
      {"one piece", "message", true},
      {"128 bytes", "a." + std::string(126, 'b'), true},
      {"empty", "", false},
      {"leading dot", ".a", false},
      {"trailing dot", "a.", false},
      {"two dots", "a..b", false},
      {"129 bytes", "a." + std::string(127, 'b'), false},
      {"piece with /", "a.b/c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validDottedName(c.text), c.ok);
  }
}

// The cases below expect Scope() of this envelope to carry workspace "W" and agent_id equal to
// scope_id. Without that, W+A could not contain it.
EventEnvelope AgentEvent(std::string agent) {
  EventEnvelope e;
  e.workspace_id = "W";
  e.scope_kind = "agent";
  e.scope_id = std::move(agent);
  e.payload.text = "{}";
  return e;
}

// The scope id repeats the workspace id, so the derived scope names no narrower member.
EventEnvelope WorkspaceEvent() {
  EventEnvelope e;
  e.workspace_id = "W";
  e.scope_kind = "workspace";
  e.scope_id = "W";
  e.payload.text = "{}";
  return e;
}

// A broad scope contains a narrower one; an event naming an agent reaches only sockets of
// that agent, while a socket of one agent still hears events that name none.
TEST(Scope, ContainsAgainstAllowsEvent) {
  const Scope w{.workspace_id = "W"};
  const Scope wa{.workspace_id = "W", .agent_id = "A"};
  struct Case {
    const char* name;
    Scope scope;
    EventEnvelope event;
    bool contains;
    bool allows;
  };
  // Contains and AllowsEvent disagree in two rows. Socket W contains agent A's scope but does not
  // receive its event. Socket W+A does not contain the bare workspace scope but does receive its
  // event, because agent is compared in reverse.
  const Case cases[] = {
      {"W, workspace event", w, WorkspaceEvent(), true, true},
      {"W, event of agent A", w, AgentEvent("A"), true, false},
      {"W+A, workspace event", wa, WorkspaceEvent(), false, true},
      {"W+A, event of agent A", wa, AgentEvent("A"), true, true},
      {"W+A, event of agent B", wa, AgentEvent("B"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.scope.Contains(c.event.Scope()), c.contains);
    EXPECT_EQ(c.scope.AllowsEvent(c.event), c.allows);
  }
  // Both the workspace id and the scope id change to V, so both checks fail on the exact workspace
  // comparison alone.
  EventEnvelope other = WorkspaceEvent();
  other.workspace_id = "V";
  other.scope_id = "V";
  EXPECT_FALSE(w.AllowsEvent(other));
  EXPECT_FALSE(w.Contains(other.Scope()));
}

// Empty members are omitted, and channelId comes before sessionId as in the table. Decoding the
// text compares equal through the defaulted operator==.
TEST(Scope, Json) {
  Scope s{.workspace_id = "w", .channel_id = "ch", .session_id = "s"};
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, s);
  EXPECT_EQ(out, R"({"workspaceId":"w","channelId":"ch","sessionId":"s"})");

  Scope back;
  ASSERT_TRUE(qor::json::Decode(out, back));
  EXPECT_EQ(back, s);

  // An empty identity id leaves only userId in the output.
  Principal p{"u1", ""};
  out.clear();
  qor::json::Writer pw(out);
  WriteJson(pw, p);
  EXPECT_EQ(out, R"({"userId":"u1"})");
}

}  // namespace
}  // namespace tidewire
