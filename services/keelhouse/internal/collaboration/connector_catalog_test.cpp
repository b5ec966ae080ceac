/*
 * Tests the connector catalog contents, logo loading and grant coverage rules. They also pin the
 * behaviour of helpers declared in connectors.hpp: custom MCP endpoint parsing, credential
 * binding, canonical audit metadata and usage outcome bounds. Each table test runs its cases under
 * SCOPED_TRACE so a failure names the case.
 */
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// Pins the catalog order and which entries have logos and of which type, checked against the
// embedded logo directory the build produces.
TEST(ConnectorCatalog, ListsThirteenEntriesInOrderWithLogos) {
  auto items = PublicConnectorCatalog();
  ASSERT_TRUE(items) << items.error().Message();
  const std::vector<std::string> want = {
      "google-drive", "github",           "slack-import", "gmail",     "postiz",
      "pipeboard",    "shopify",          "vantro",       "ledgerwhale", "google-analytics",
      "clickup",      "imap_smtp",        "custom-mcp"};
  ASSERT_EQ(items->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    const ConnectorCatalogItem& item = (*items)[i];
    EXPECT_EQ(item.id, want[i]);
    // These two entries have no file in the embedded directory, so their items must have no logo.
    const bool no_logo = item.id == "imap_smtp" || item.id == "custom-mcp";
    EXPECT_EQ(item.logo.has_value(), !no_logo);
    if (item.logo) {
      const bool svg = item.id == "clickup" || item.id == "gmail" ||
                       item.id == "google-analytics" || item.id == "google-drive" ||
                       item.id == "postiz";
      EXPECT_EQ(item.logo->media_type, svg ? "image/svg+xml" : "image/png");
      EXPECT_FALSE(item.logo->data.empty());
    }
  }
  // Index 10 is the entry with the long tool lists; the counts guard against names being dropped
  // or added by accident.
  EXPECT_EQ((*items)[10].read_tools.size(), 38u);
  EXPECT_EQ((*items)[10].agent_tools.size(), 49u);

  std::string github;
  qor::json::Writer w(github);
  WriteJson(w, (*items)[1]);
  // Index 1 has empty tool lists, which must still appear as empty arrays in the JSON.
  EXPECT_NE(github.find("\"readTools\":[],\"agentTools\":[]"), std::string::npos) << github;
  std::string imap;
  qor::json::Writer w2(imap);
  WriteJson(w2, (*items)[11]);
  // Index 11 has no logo, so its JSON must leave out the "logo" key entirely.
  EXPECT_EQ(imap.find("\"logo\""), std::string::npos) << imap;
}

// Changing one result must not leak into the next call, since each call copies from the static
// entries.
TEST(ConnectorCatalog, AnswersAreFreshCopies) {
  auto first = PublicConnectorCatalog();
  ASSERT_TRUE(first);
  (*first)[3].read_tools.clear();
  (*first)[3].agent_tools.push_back("x");
  auto second = PublicConnectorCatalog();
  ASSERT_TRUE(second);
  // 4 and 3 are the tool counts of the entry at index 3 as built, so the earlier clear and
  // push_back had no effect on it.
  EXPECT_EQ((*second)[3].read_tools.size(), 4u);
  EXPECT_EQ((*second)[3].agent_tools.size(), 3u);
}

// Checks the 65536-byte bound at its edges: 65536 bytes pass and 65537 fail. Empty files fail, and
// a failure carries the size message.
TEST(ConnectorCatalog, LogoFilesAreBounded) {
  const std::string big(65537, 'x');
  const std::string max(65536, 'x');
  struct Case {
    const char* name;
    std::vector<EmbeddedLogoFile> files;
    bool ok;
    std::size_t logos;
  };
  // The last case passes because ".txt" has no media type and "README" has no dot, so both are
  // skipped before any size check.
  const Case cases[] = {
      {"largest allowed", {{"gmail.svg", max}}, true, 1},
      {"empty", {{"gmail.svg", ""}}, false, 0},
      {"too large", {{"github.png", big}}, false, 0},
      {"other extension skipped", {{"notes.txt", ""}, {"README", "x"}}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logos = BuildConnectorLogos(c.files);
    ASSERT_EQ(logos.has_value(), c.ok);
    if (logos) {
      EXPECT_EQ(logos->size(), c.logos);
    } else {
      EXPECT_NE(logos.error().Message().find(" is empty or exceeds the size bound"),
                std::string::npos);
    }
  }
  auto one = BuildConnectorLogos({{"vantro.png", "abc"}});
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].catalog_id, "vantro");
  // "YWJj" is standard base64 of "abc", and the id drops the ".png".
  EXPECT_EQ((*one)[0].logo.data, "YWJj");
}

// Cases give the endpoint config as JSON text; want is the normalised URL, or null where the
// parser must refuse.
TEST(ConnectorCatalog, CustomMCPEndpoint) {
  const std::string long_path = "https://example.com/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(long_path.size(), 2048u);
  struct Case {
    const char* name;
    std::string config;
    const char* want;  // null: refused
  };
  // The expected results require trimming, a lowercased host and no trailing dot. Plain http, any
  // explicit port (even 443), a query, a fragment, user info, localhost names, IP literals, extra
  // keys, trailing JSON, blank values and non-objects must all be refused.
  const Case cases[] = {
      {"normalised", R"({"endpoint":"  https://MCP.Example.COM./v1/mcp  "})",
       "https://mcp.example.com/v1/mcp"},
      {"no path", R"({"endpoint":"https://mcp.example.com"})", "https://mcp.example.com"},
      {"2048 bytes", R"({"endpoint":")" + long_path + "\"}", long_path.c_str()},
      {"2049 bytes", R"({"endpoint":")" + long_path + "a\"}", nullptr},
      {"http", R"({"endpoint":"http://mcp.example.com"})", nullptr},
      {"port 443", R"({"endpoint":"https://mcp.example.com:443/x"})", nullptr},
      {"port", R"({"endpoint":"https://mcp.example.com:8443/x"})", nullptr},
      {"query", R"({"endpoint":"https://mcp.example.com/x?a=1"})", nullptr},
      {"fragment", R"({"endpoint":"https://mcp.example.com/x#a"})", nullptr},
      {"user", R"({"endpoint":"https://u@mcp.example.com/x"})", nullptr},
      {"localhost", R"({"endpoint":"https://LOCALHOST./x"})", nullptr},
      {"sub localhost", R"({"endpoint":"https://x.localhost/x"})", nullptr},
      {"ipv4", R"({"endpoint":"https://10.0.0.1/x"})", nullptr},
      {"ipv6", R"({"endpoint":"https://[::1]/x"})", nullptr},
      {"second key", R"({"endpoint":"https://mcp.example.com","x":1})", nullptr},
      {"second value", R"({"endpoint":"https://mcp.example.com"} {})", nullptr},
      {"blank", R"({"endpoint":"  "})", nullptr},
      {"not an object", R"(["https://mcp.example.com"])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CustomMCPEndpoint(c.config);
    if (c.want == nullptr) {
      // The streamed value is evaluated only when the expectation fails, that is, when got
      // unexpectedly holds a URL.
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Drives ConnectorGrantAuthorizesAuditTool, and through it the plain and sentinel coverage rules,
// with one flag changed per case.
TEST(ConnectorCatalog, GrantCoverage) {
  const std::vector<std::string> gmail_read = {"outreach.gmail.messages.get"};
  const std::vector<std::string> all = {std::string(kCustomMCPAllTools)};
  const std::vector<std::string> all_and_more = {std::string(kCustomMCPAllTools), "x.y"};
  struct Case {
    const char* name;
    std::vector<std::string> tools;
    const char* access_class;
    std::string tool;
    bool can_write;
    bool own;
    bool require_write;
    bool want;
  };
  // Only the "sentinel own writer" row passes among sentinel rows. It needs the write class, a
  // participant who can write, an own-agent grant and write required; dropping any one of these,
  // adding a second name or asking for the sentinel itself fails.
  const Case cases[] = {
      {"read grant covers", gmail_read, "read", "outreach.gmail.messages.get", false, true, false,
       true},
      {"read grant with write required", gmail_read, "read", "outreach.gmail.messages.get", true,
       true, true, false},
      {"other tool", gmail_read, "read", "outreach.gmail.threads.get", true, true, false, false},
      {"sentinel own writer", all, "write", "anything.tool", true, true, true, true},
      {"sentinel all agents", all, "write", "anything.tool", true, false, true, false},
      {"sentinel non-writer", all, "write", "anything.tool", false, true, true, false},
      {"sentinel without write required", all, "write", "anything.tool", true, true, false,
       false},
      {"sentinel as tool name", all, "write", std::string(kCustomMCPAllTools), true, true, true,
       false},
      {"sentinel with more names", all_and_more, "write", "x.y", true, true, true, false},
      {"sentinel read class", all, "read", "anything.tool", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectorGrantAuthorizesAuditTool(c.tools, c.access_class, c.tool, c.can_write,
                                                c.own, c.require_write),
              c.want);
  }
}

// The binding must match catalog id, provider and capability together; a near-miss id or a wrong
// capability fails.
TEST(ConnectorCatalog, CredentialBinding) {
  struct Case {
    const char* catalog;
    const char* provider;
    const char* capability;
    bool want;
  };
  // The oauth entry is expected to fail even with its own provider and capability, while the token
  // and credentials entries pass.
  const Case cases[] = {
      {"vantro", "vantro", "outreach", true},      {"imap_smtp", "imap_smtp", "outreach", true},
      {"pipeboard", "pipeboard", "ads", true},     {"ledgerwhale", "ledgerwhale", "commerce", true},
      {"pipeboard", "pipeboard", "outreach", false}, {"gmail", "gmail", "outreach", false},
      {"vantro2", "vantro", "outreach", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.catalog);
    EXPECT_EQ(ConnectorCredentialBindingValid(c.catalog, c.provider, c.capability), c.want);
  }
}

// Expected output is compact JSON with sorted keys at every depth, numbers kept as written (1.50)
// and the last duplicate key winning.
TEST(ConnectorAudit, CanonicalMetadata) {
  struct Case {
    const char* name;
    std::string raw;
    const char* want;  // null: refused
  };
  // Absent or blank input becomes "{}". A top-level non-object, a second object or null after the
  // first, or an oversized value is refused. A trailing number or broken text after the first
  // object is expected to be dropped silently.
  const Case cases[] = {
      {"absent", "", "{}"},
      {"blank", "  \n", "{}"},
      {"sorted and compact", R"({ "b": [1, {"z":1,"a":2}], "a": 1.50 })",
       R"({"a":1.50,"b":[1,{"a":2,"z":1}]})"},
      {"repeated key keeps last", R"({"a":1,"a":2})", R"({"a":2})"},
      {"escapes", R"({"t":"<&>"})", R"({"t":"\u003c\u0026\u003e"})"},
      {"null", "null", nullptr},
      {"array", "[]", nullptr},
      {"string", R"("x")", nullptr},
      {"object then object", R"({} {"a":1})", nullptr},
      {"object then null", R"({} null)", nullptr},
      {"object then number", R"({"a":1} 5)", R"({"a":1})"},
      {"object then broken text", R"({"a":1} {)", R"({"a":1})"},
      {"too large", "{\"a\":\"" + std::string(1048576, 'x') + "\"}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CanonicalConnectorAuditObject(c.raw);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A baseline outcome that must validate; each OutcomeBounds case changes one field from it.
domain::UsageOutcome Outcome() {
  domain::UsageOutcome o;
  o.outcome_id = "out-1";
  o.invocation_id = "inv-1";
  o.idempotency_key = "key-1";
  o.operation = "files.clickup.tasks.get";
  o.outcome = "succeeded";
  o.provider_status = 200;
  o.attempt_count = 1;
  o.started_at = qor::Time(std::chrono::seconds(1700000000));
  o.finished_at = o.started_at + std::chrono::milliseconds(5);
  return o;
}

// Checks the outcome bounds at their edges (status, attempts, request id length, byte count, time
// order and outcome name) and the scope's user id rules.
TEST(ConnectorAudit, OutcomeBounds) {
  // The third field is empty here and this scope validates, so an empty value in that position is
  // accepted.
  const ConnectorInstallationAuditScope scope{"agt_1", "ses_1", "",
                                              "0b6c7d7e-5d1b-4b7e-9d55-3f1f8d3c2a10"};
  struct Case {
    const char* name;
    void (*change)(domain::UsageOutcome&);
    bool ok;
  };
  // Limits shown by the cases: status 1000 and -1 fail, attempts must lie between 1 and 100, a
  // 512-byte request id passes but 513 fails, and finished equal to started passes.
  const Case cases[] = {
      {"valid", [](domain::UsageOutcome&) {}, true},
      {"status 1000", [](domain::UsageOutcome& o) { o.provider_status = 1000; }, false},
      {"status -1", [](domain::UsageOutcome& o) { o.provider_status = -1; }, false},
      {"attempts 0", [](domain::UsageOutcome& o) { o.attempt_count = 0; }, false},
      {"attempts 101", [](domain::UsageOutcome& o) { o.attempt_count = 101; }, false},
      {"request id 513 bytes",
       [](domain::UsageOutcome& o) { o.provider_request_id = std::string(513, 'r'); }, false},
      {"request id 512 bytes",
       [](domain::UsageOutcome& o) { o.provider_request_id = std::string(512, 'r'); }, true},
      {"negative bytes", [](domain::UsageOutcome& o) { o.response_bytes = -1; }, false},
      {"finished before started",
       [](domain::UsageOutcome& o) { o.finished_at = o.started_at - std::chrono::microseconds(1); },
       false},
      {"equal", [](domain::UsageOutcome& o) { o.finished_at = o.started_at; }, true},
      {"earlier within one microsecond",
       [](domain::UsageOutcome& o) {
         // Started moves to 900 ns past the whole second and finished to 100 ns past it. Both fall
         // in the same microsecond, so after normalisation the order is expected to hold.
         o.started_at += std::chrono::nanoseconds(900);
         o.finished_at = o.started_at - std::chrono::nanoseconds(800);
       },
       true},
      {"unknown outcome", [](domain::UsageOutcome& o) { o.outcome = "done"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::UsageOutcome o = Outcome();
    c.change(o);
    // Called before validation, as the sub-microsecond case needs; without it that case would see
    // finished before started.
    NormalizeUsageOutcomeTimes(o);
    EXPECT_EQ(ValidateConnectorInstallationUsageOutcome(scope, o).has_value(), c.ok);
  }
  // A 65-character user id is over the allowed length and must be refused.
  ConnectorInstallationAuditScope long_user = scope;
  long_user.user_id = std::string(65, 'a');
  EXPECT_FALSE(ValidateConnectorInstallationUsageOutcome(long_user, Outcome()));
  // A user id that is not a UUID must fail with ErrConflict specifically, not just fail.
  ConnectorInstallationAuditScope not_uuid = scope;
  not_uuid.user_id = "user-1";
  EXPECT_TRUE(ValidateConnectorInstallationUsageOutcome(not_uuid, Outcome())
                  .error()
                  .Is(domain::ErrConflict));
}

}  // namespace
}  // namespace keelhouse::collaboration
