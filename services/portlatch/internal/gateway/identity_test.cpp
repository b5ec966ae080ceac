/*
 * Table-driven tests for the three Validate methods. Each case copies a known-good fixture,
 * changes one or two fields, and expects either success or one exact message. The expected texts
 * pin both which rule fires and the order in which ActorIdentity and InstallationAccess apply
 * their rules.
 */
#include "services/portlatch/internal/gateway/identity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace portlatch::gateway {
namespace {

// A lower-case UUID. The upper-case case below uses the same digits to show that letter case
// matters.
constexpr const char* kIdentityUser = "0b6e1c1e-2f4a-4c1d-9a3e-5d2b8c7f1a20";

// A valid user. The session is allowed because an agent is set, and the dotted project id shows
// that resource identifiers accept dots.
ActorIdentity UserWithSession() {
  ActorIdentity a;
  a.WorkspaceID = "ws_1";
  a.AgentID = "agent-1";
  a.SessionID = "sess:1@x";
  a.ProjectID = "proj.1";
  a.ActorType = "user";
  a.ActorID = kIdentityUser;
  a.Role = "member";
  return a;
}

// A valid outreach actor: 22 characters after the prefix, no agent-scope fields, and the two
// scopes in the required order.
ActorIdentity Outreach() {
  ActorIdentity a;
  a.WorkspaceID = "ws_1";
  a.ActorType = "outreach";
  a.ActorID = "outreach:abcdefghijklmnopqrstuv";
  a.Role = "agent";
  a.ConnectionID = "conn.1";
  a.ToolScope = {"outreach.read", "outreach.draft"};
  return a;
}

// The connection has exactly 20 characters after "conn_", the shortest the Shopify connection
// pattern accepts.
ActorIdentity Embedded() {
  ActorIdentity a;
  a.WorkspaceID = "ws_1";
  a.ActorType = "shopify_embedded";
  a.ActorID = "shopify:abcdefghijklmnopqrstuv";
  a.Role = "agent";
  a.ConnectionID = "conn_abcdefghijklmnopqrst";
  a.ToolScope = {"commerce.shopify.read"};
  return a;
}

// Each case builds its own record through make, so a lambda's changes to its fixture copy never
// reach another case.
struct ActorCase {
  const char* name;
  std::function<ActorIdentity()> make;
  const char* error;  // nullptr: valid
};

TEST(ActorIdentity, Validate) {
  const ActorCase cases[] = {
      {"user with session", UserWithSession, nullptr},
      {"other workspace", [] { auto a = UserWithSession(); a.WorkspaceID = "ws_2"; return a; },
       "invalid actor identity"},
      {"system", [] { auto a = UserWithSession(); a.ActorType = "system"; return a; },
       "invalid actor role"},
      {"system without anything",
       [] { ActorIdentity a; a.WorkspaceID = "ws_1"; a.ActorType = "system"; return a; },
       "invalid actor role"},
      {"unknown type", [] { auto a = UserWithSession(); a.ActorType = "robot"; return a; },
       "invalid actor identity"},
      {"upper-case user id",
       [] { auto a = UserWithSession(); a.ActorID = "0B6E1C1E-2F4A-4C1D-9A3E-5D2B8C7F1A20"; return a; },
       "invalid actor identity"},
      {"session without agent", [] { auto a = UserWithSession(); a.AgentID = ""; return a; },
       "invalid actor scope"},
      {"project without session", [] { auto a = UserWithSession(); a.SessionID = ""; return a; },
       "invalid actor scope"},
      {"no session no project",
       [] { auto a = UserWithSession(); a.SessionID = ""; a.ProjectID = ""; return a; }, nullptr},
      {"user with tool scope",
       [] { auto a = UserWithSession(); a.ToolScope = {"x"}; return a; }, "invalid actor scope"},
      {"user with connection",
       [] { auto a = UserWithSession(); a.ConnectionID = "c"; return a; }, "invalid actor scope"},
      {"unknown role", [] { auto a = UserWithSession(); a.Role = "agent"; return a; },
       "invalid actor role"},
      {"outreach", Outreach, nullptr},
      {"outreach scope reversed",
       [] { auto a = Outreach(); a.ToolScope = {"outreach.draft", "outreach.read"}; return a; },
       "invalid outreach actor identity"},
      {"outreach with agent", [] { auto a = Outreach(); a.AgentID = "agent-1"; return a; },
       "invalid outreach actor identity"},
      {"outreach short id", [] { auto a = Outreach(); a.ActorID = "outreach:abc"; return a; },
       "invalid outreach actor identity"},
      {"embedded", Embedded, nullptr},
      {"embedded extra scope",
       [] { auto a = Embedded(); a.ToolScope = {"commerce.shopify.read", "x"}; return a; },
       "invalid Shopify embedded actor identity"},
      {"embedded resource connection", [] { auto a = Embedded(); a.ConnectionID = "conn.1"; return a; },
       "invalid Shopify embedded actor identity"},
  };
  // SCOPED_TRACE adds the case name to any failure reported inside this iteration.
  for (const ActorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.make().Validate("ws_1");
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is never
      // read from a success.
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      // On failure, ASSERT_FALSE returns from the whole test, skipping the remaining cases rather
      // than reading error() from a successful result.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// A valid legacy record: class "write" matches its one write grant, which is also listed among the
// tool names.
InstallationAccess Legacy() {
  InstallationAccess a;
  a.InstallationID = "inst-1";
  a.WorkspaceID = "ws_1";
  a.Capability = "files";
  a.Provider = "google_drive";
  a.LegacyConnectionID = "conn-1";
  a.ExecutionKind = "legacy_connection";
  a.ToolNames = {"files.google_drive.list", "files.google_drive.upload"};
  a.WriteToolNames = {"files.google_drive.upload"};
  a.AccessClass = "write";
  return a;
}

// A valid custom record. "ns:tool" passes only because colons are mapped to underscores before the
// check, and "read" matches having no write grants.
InstallationAccess Custom() {
  InstallationAccess a;
  a.InstallationID = "inst-1";
  a.WorkspaceID = "ws_1";
  a.Capability = "media";
  a.Provider = "custom_mcp";
  a.ExecutionKind = "custom_mcp";
  a.Endpoint = "https://mcp.example.com/mcp";
  a.ToolNames = {"ns:tool"};
  a.AccessClass = "read";
  return a;
}

// agent is passed as Validate's agentID, where only its emptiness matters.
struct AccessCase {
  const char* name;
  std::function<InstallationAccess()> make;
  const char* agent;
  const char* error;
};

TEST(InstallationAccess, Validate) {
  const AccessCase cases[] = {
      {"legacy", Legacy, "agent-1", nullptr},
      {"custom with colon tool", Custom, "agent-1", nullptr},
      {"no agent", Legacy, "", "invalid connector installation access"},
      {"other installation", [] { auto a = Legacy(); a.InstallationID = "inst-2"; return a; },
       "agent-1", "invalid connector installation access"},
      {"unknown capability", [] { auto a = Legacy(); a.Capability = "mail"; return a; }, "agent-1",
       "invalid connector installation access"},
      {"no tools", [] { auto a = Legacy(); a.ToolNames.clear(); a.WriteToolNames.clear(); a.AccessClass = "read"; return a; },
       "agent-1", "invalid connector installation access"},
      {"257 tools",
       [] {
         // Names "t0" to "t256" make 257 entries, one past the limit, so the first combined check
         // rejects the record before any name is examined.
         auto a = Custom();
         a.ToolNames.clear();
         for (int i = 0; i < 257; ++i) a.ToolNames.push_back("t" + std::to_string(i));
         return a;
       },
       "agent-1", "invalid connector installation access"},
      {"all tools read",
       [] { auto a = Custom(); a.ToolNames = {"qor_custom_mcp_all_tools"}; return a; }, "agent-1",
       "connector installation access class does not match per-tool grants"},
      {"all tools write",
       [] { auto a = Custom(); a.ToolNames = {"qor_custom_mcp_all_tools"}; a.AccessClass = "write"; return a; },
       "agent-1", nullptr},
      {"all tools on legacy",
       [] {
         // The reserved name comes second, so the first, ordinary name is accepted before the kind
         // check rejects the record.
         auto a = Legacy();
         a.ToolNames = {"files.google_drive.upload", "qor_custom_mcp_all_tools"};
         return a;
       },
       "agent-1", "custom MCP all-tools grant used by another execution kind"},
      {"custom with connection", [] { auto a = Custom(); a.LegacyConnectionID = "c"; return a; },
       "agent-1", "invalid custom MCP installation access"},
      {"custom private endpoint",
       [] { auto a = Custom(); a.Endpoint = "https://10.0.0.1/mcp"; return a; }, "agent-1",
       "invalid custom MCP endpoint"},
      {"legacy with endpoint",
       [] { auto a = Legacy(); a.Endpoint = "https://mcp.example.com"; return a; }, "agent-1",
       "invalid legacy connector installation access"},
      {"other kind", [] { auto a = Legacy(); a.ExecutionKind = "remote"; return a; }, "agent-1",
       "invalid connector installation execution kind"},
      {"bad tool name", [] { auto a = Custom(); a.ToolNames = {"a b"}; return a; }, "agent-1",
       "invalid connector installation tool grant"},
      {"duplicate tool",
       [] { auto a = Custom(); a.ToolNames = {"x", "x"}; return a; }, "agent-1",
       "duplicate connector installation tool grant"},
      {"write not a tool",
       [] { auto a = Legacy(); a.WriteToolNames = {"files.google_drive.delete"}; return a; },
       "agent-1", "write connector installation grant is not a tool grant"},
      {"duplicate write",
       [] { auto a = Legacy(); a.WriteToolNames = {"files.google_drive.upload", "files.google_drive.upload"}; return a; },
       "agent-1", "duplicate write connector installation tool grant"},
      {"write class without writes",
       [] { auto a = Legacy(); a.WriteToolNames.clear(); return a; }, "agent-1",
       "connector installation access class does not match per-tool grants"},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every fixture has installation "inst-1" and workspace "ws_1", so a failure can only come
    // from the fields a case changes or from its agent.
    auto got = c.make().Validate("inst-1", "ws_1", c.agent);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(WorkspaceIdentity, Validate) {
  // The extra parentheses keep the brace list's commas from splitting the macro arguments. The
  // fields fill in declaration order: workspace, agent, token.
  EXPECT_TRUE((WorkspaceIdentity{"ws_1", "agent.1", ""}.Validate().has_value()));
  EXPECT_TRUE((WorkspaceIdentity{"ws_1", "", ""}.Validate().has_value()));
  // A dot is outside the workspace pattern, even though "agent.1" above shows that agent ids may
  // contain one.
  EXPECT_FALSE((WorkspaceIdentity{"ws.1", "", ""}.Validate().has_value()));
  // The workspace id is valid, so only the agent id "-a", which starts with a hyphen, can cause
  // the expected failure.
  EXPECT_FALSE((WorkspaceIdentity{"ws_1", "-a", ""}.Validate().has_value()));
}

}  // namespace
}  // namespace portlatch::gateway
