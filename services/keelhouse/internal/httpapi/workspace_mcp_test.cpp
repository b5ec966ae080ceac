// The workspace MCP server's pure pieces: failure texts, result encoding and its cap, input
// and idempotency-key rules, and the JSON-RPC request record.
#include "services/keelhouse/internal/httpapi/workspace_mcp.hpp"

#include <gtest/gtest.h>

#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/collaboration/bootstrap.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/httpapi/agent_mcp.hpp"

namespace keelhouse::httpapi {
namespace {

// Table-driven tests pin the pure helpers of the workspace MCP server. They check the fixed
// failure text for each error kind, the MCP text envelope and its size cap, and the strict input
// and idempotency-key rules. They also check the tool table and its advertised list with and
// without channels, and which JSON-RPC envelopes DecodeJsonRpcRequest accepts. Each case runs
// under SCOPED_TRACE, so a failure names the case that broke.
TEST(WorkspaceMCPFailureTest, OneTextPerErrorKind) {
  struct Case {
    std::string name;
    qor::Error err;
    std::string text;
  };
  // Several kinds share one text: forbidden and unauthenticated read the same, and so do conflict
  // and bootstrap stale. For the cases built with qor::Fail, the detail ("agent", "members",
  // "project") does not show up in the expected text.
  const std::vector<Case> cases = {
      {"self-escalation", qor::Fail(ErrWorkspaceMCPSelfEscalation, "agent").error(),
       " was refused: an agent cannot change its own project scope, delete itself, or add "
       "itself to a connector grant. Ask a person to make this change in Settings."},
      {"last owner", domain::ErrLastOwner, " would leave the workspace without an owner."},
      {"quota", qor::Fail(domain::ErrQuotaExceeded, "members").error(),
       " exceeded a workspace limit."},
      {"forbidden", domain::ErrForbidden,
       " was denied by the current permissions of the person whose turn is running. Their "
       "workspace role, project membership or channel visibility does not allow it."},
      {"unauthenticated", domain::ErrUnauthenticated,
       " was denied by the current permissions of the person whose turn is running. Their "
       "workspace role, project membership or channel visibility does not allow it."},
      {"not found", qor::Fail(domain::ErrNotFound, "project").error(),
       " found no such resource in this workspace. Re-read the current state before retrying."},
      {"conflict", domain::ErrConflict,
       " conflicted with the current state: the arguments are invalid, or the resource "
       "changed since you read its version. Read it again, then retry once."},
      {"bootstrap stale", collaboration::ErrBootstrapStale,
       " conflicted with the current state: the arguments are invalid, or the resource "
       "changed since you read its version. Read it again, then retry once."},
      {"anything else", qor::Error(qor::ErrorKind::kInternal, "database down"),
       " is unavailable right now. Do not retry a mutation whose outcome you cannot verify."},
  };
  // Every expected text starts with a space, so the full message is the tool, a space, the
  // operation, then the text, as in "projects get was denied by ...".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WorkspaceMCPFailure("projects", "get", c.err), "projects get" + c.text);
  }
  // With an empty operation the prefix is only the tool name, with no doubled space before the
  // text.
  EXPECT_EQ(WorkspaceMCPFailure("projects", "", domain::ErrNotFound),
            "projects found no such resource in this workspace. Re-read the current state "
            "before retrying.");
  // The prefix as a whole is trimmed, so a blank operation leaves the tool name alone.
  EXPECT_EQ(WorkspaceMCPFailure("projects", " ", domain::ErrNotFound).substr(0, 14),
            "projects found");
}

TEST(WorkspaceMCPResultTest, EscapesAndCapsTheText) {
  EXPECT_EQ(WorkspaceMCPTextResult("{\"a\":\"<&>\"}"),
            "{\"content\":[{\"type\":\"text\",\"text\":\"{\\\"a\\\":\\\"\\u003c\\u0026\\u003e\\\"}"
            "\"}]}");
  // A JSON string value of exactly the cap, and one byte more.
  const std::string at_cap = qor::StrCat("\"", std::string(kWorkspaceMCPResultLimit - 2, 'x'), "\"");
  // Two quotes plus kWorkspaceMCPResultLimit - 2 x's must total 6291456 bytes (6 MiB), so this
  // assert pins the limit at 6291456.
  ASSERT_EQ(at_cap.size(), std::size_t{6291456});
  const std::string kept = WorkspaceMCPTextResult(at_cap);
  // At the cap the text is kept and not flagged. The wrapped result is longer than the cap, so the
  // cap is checked against the input, not the encoded output.
  EXPECT_EQ(kept.find("isError"), std::string::npos);
  EXPECT_GT(kept.size(), at_cap.size());
  // One byte over, at 6291457, the whole result is replaced by a fixed message telling the caller
  // how to narrow the request, with isError true.
  const std::string over = qor::StrCat("\"", std::string(kWorkspaceMCPResultLimit - 1, 'x'), "\"");
  EXPECT_EQ(WorkspaceMCPTextResult(over),
            "{\"content\":[{\"type\":\"text\",\"text\":\"The result is too large to return. "
            "Narrow it: read one project at a time, or page with cursor and limit.\"}],"
            "\"isError\":true}");
}

TEST(WorkspaceMCPInputTest, StrictInputAndKeys) {
  struct Case {
    std::string name;
    std::string input;  // raw text, empty = absent
    bool ok;
    std::string value;
  };
  // An empty text counts as absent and fails, while a literal null reads as an empty record that
  // leaves name unset. An undeclared key, a wrong value type or a non-object also fails.
  const std::vector<Case> cases = {
      {"absent", "", false, ""},
      {"null is an empty record", "null", true, ""},
      {"declared key", "{\"name\":\"n\"}", true, "n"},
      {"undeclared key", "{\"name\":\"n\",\"extra\":1}", false, ""},
      {"wrong type", "{\"name\":5}", false, ""},
      {"not an object", "[1]", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceMCPArguments args;
    args.input.text = c.input;
    std::string name;
    qor::Status st =
        WorkspaceMCPInput(args, [&](qor::json::ObjectReader& o) { o.Field("name", name); });
    // Every refusal carries ErrConflict, which WorkspaceMCPFailure turns into the conflict text.
    EXPECT_EQ(bool(st), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().Is(domain::ErrConflict));
    }
    if (st) {
      EXPECT_EQ(name, c.value);
    }
  }

  struct KeyCase {
    std::string key;
    bool ok;
    std::string stored;
  };
  // Keys are trimmed before the length check: 128 characters pass, 129 fail, and 128 padded with
  // spaces pass and are stored trimmed. An empty key is accepted, while a newline, carriage return
  // or NUL inside the key is refused. The NUL case passes length 3 so the embedded zero byte
  // survives.
  const std::vector<KeyCase> keys = {
      {"", true, ""},
      {"  key-1 \t", true, "key-1"},
      {std::string(128, 'k'), true, std::string(128, 'k')},
      {std::string(129, 'k'), false, ""},
      {" " + std::string(128, 'k') + " ", true, std::string(128, 'k')},
      {"a\nb", false, ""},
      {"a\rb", false, ""},
      {std::string("a\0b", 3), false, ""},
  };
  for (const KeyCase& c : keys) {
    SCOPED_TRACE(c.key);
    WorkspaceMCPArguments args;
    args.idempotency_key = c.key;
    // On success the mutation record holds the trimmed key.
    auto m = WorkspaceMCPMutation(args);
    EXPECT_EQ(bool(m), c.ok);
    if (m) {
      EXPECT_EQ(m->idempotency_key, c.stored);
    }
  }
}

TEST(WorkspaceMCPTableTest, ReadsAndChannelFreeList) {
  const WorkspaceMCPTool* projects = FindWorkspaceMCPTool("projects");
  ASSERT_NE(projects, nullptr);
  EXPECT_TRUE(projects->IsRead("get"));
  EXPECT_FALSE(projects->IsRead("create"));
  EXPECT_FALSE(projects->IsRead("explode"));
  // Tool lookup is case-sensitive.
  EXPECT_EQ(FindWorkspaceMCPTool("Projects"), nullptr);
  // The table has nine tools. Passing false to WorkspaceMCPAvailableTools drops one entry and
  // removes the channel wording from the first entry's description.
  EXPECT_EQ(WorkspaceMCPToolTable().size(), 9u);

  auto with = qor::json::Parse(WorkspaceMCPAvailableTools(true));
  auto without = qor::json::Parse(WorkspaceMCPAvailableTools(false));
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->Find("tools")->elements().size(), 9u);
  EXPECT_EQ(without->Find("tools")->elements().size(), 8u);
  const qor::json::Value& workspace = without->Find("tools")->elements()[0];
  EXPECT_EQ(workspace.Find("description")->string_value().find("channels and their members"),
            std::string::npos);
  EXPECT_NE(with->Find("tools")->elements()[0].Find("description")->string_value().find(
                "channels and their members"),
            std::string::npos);
  // Entries are addressed by position, so the advertised order matters: index 3 is asserted to be
  // messages, and index 4 is read as the tasks entry.
  const qor::json::Value& messages = with->Find("tools")->elements()[3];
  ASSERT_EQ(messages.Find("name")->string_value(), "messages");
  EXPECT_NE(messages.Find("inputSchema")->Find("properties")->Find("channelId"), nullptr);
  // Schemas are compared as encoded text, which pins both key order and bounds: limit from 1 to
  // 200, version at least 0.
  EXPECT_EQ(qor::json::Encode(*messages.Find("inputSchema")->Find("properties")->Find("limit")),
            "{\"type\":\"integer\",\"minimum\":1,\"maximum\":200}");
  const qor::json::Value& tasks = with->Find("tools")->elements()[4];
  EXPECT_EQ(qor::json::Encode(*tasks.Find("inputSchema")->Find("properties")->Find("version")),
            "{\"type\":\"integer\",\"minimum\":0}");
}

TEST(JsonRpcRequestTest, DecodesLeniently) {
  struct Case {
    std::string text;
    bool ok;
    std::string id;
    std::string method;
  };
  // Extra members are ignored, but the envelope is strict. The body must be a JSON object with
  // jsonrpc present, method must be a string, and an array params is refused.
  const std::vector<Case> cases = {
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"m\",\"extra\":[1]}", true, "7", "m"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"method\":\"m\"}", true, "\"7\"", "m"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\"}", true, "null", "m"},
      {"{\"jsonrpc\":\"2.0\",\"method\":5}", false, "", ""},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":[]}", false, "", ""},
      {"{\"method\":\"m\"}", false, "", ""},
      {"[]", false, "", ""},
      {"\"text\"", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The empty callback reads no params, so only the envelope is checked.
    auto r = DecodeJsonRpcRequest(c.text, [](qor::json::ObjectReader&) {});
    EXPECT_EQ(bool(r), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().Is(domain::ErrConflict));
    }
    if (r) {
      // The id is kept as raw JSON text: a number stays 7, a string keeps its quotes, and a
      // missing id becomes null.
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->method, c.method);
    }
  }
}

}  // namespace
}  // namespace keelhouse::httpapi
