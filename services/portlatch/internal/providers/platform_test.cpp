/*
 * Tests the argument and credential rules for two platform providers, vantro and ledgerwhale, plus
 * the vantro context check that runs before each vantro call and the shape of both manifests.
 * Argument tests decode a JSON string, pick a manifest operation and call
 * validatePlatformArguments, which may also write config values into the decoded arguments. Invoke
 * tests script HTTP answers with a ScriptedDoer, then inspect the requests the adapter sent and
 * the byte counts it reported.
 */
#include "services/portlatch/internal/providers/platform.hpp"

#include <gtest/gtest.h>

#include <string>

#include "libs/json/value.hpp"

#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/plan.hpp"
#include "services/portlatch/internal/providers/test_calls.hpp"

namespace portlatch::providers {
namespace {

using PlatformAnswer = testing::ScriptedDoer::Answer;

// UUID-shaped organization id in lower case. It is the vantro config value, and it must reappear
// in the context document and in the apps URL for a call to pass.
constexpr std::string_view kOrg = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
// Vantro connection config whose only member is organization_id; a config with any further member
// is rejected.
const std::string kVantroConfig = qor::StrCat(R"({"organization_id":")", kOrg, R"("})");
// The prefix plus 40 characters passes the vantro key check, while the same prefix plus three
// characters fails it.
const std::string kVantroKey = std::string(kVantroKeyPrefix) + std::string(40, 'k');

using testing::FindOperation;

// Each row names an operation, raw argument JSON, a connection config and the expected outcome:
// "ok" is success, "invalid" is ErrInvalidArguments and "unsupported" is ErrUnsupported. Rows
// probe both sides of each edge. For example, limit 200 passes while 0, 201 and 2.5 fail, a
// 1024-character query passes while empty and 1025 fail, and an upper-case thread UUID is
// accepted.
TEST(ValidatePlatformArguments, Table) {
  struct Case {
    std::string name;
    std::string operation;
    std::string arguments;
    std::string config;
    std::string want;  // "ok", "invalid", "unsupported"
  };
  const std::string list = "outreach.vantro.threads.list";
  const std::string get = "outreach.vantro.threads.get";
  const std::string apps = "outreach.vantro.apps.list";
  const std::string stats = "commerce.ledgerwhale.customers.stats";
  // Ledgerwhale config. It is also given to a vantro operation to show that a config carrying the
  // other provider's member fails.
  const std::string lw = R"({"project_id":"proj_1"})";
  const Case kCases[] = {
      {"status ok", list, R"({"status":"open"})", kVantroConfig, "ok"},
      {"status other", list, R"({"status":"pending"})", kVantroConfig, "invalid"},
      {"limit 0", list, R"({"limit":0})", kVantroConfig, "invalid"},
      {"limit 201", list, R"({"limit":201})", kVantroConfig, "invalid"},
      {"limit 2.5", list, R"({"limit":2.5})", kVantroConfig, "invalid"},
      {"limit 200", list, R"({"limit":200})", kVantroConfig, "ok"},
      {"waiting as string", list, R"({"waiting_for_team":"true"})", kVantroConfig, "invalid"},
      {"waiting true", list, R"({"waiting_for_team":true})", kVantroConfig, "ok"},
      {"query empty", list, R"({"query":""})", kVantroConfig, "invalid"},
      {"query 1025", list, R"({"query":")" + std::string(1025, 'q') + R"("})", kVantroConfig,
       "invalid"},
      {"query 1024", list, R"({"query":")" + std::string(1024, 'q') + R"("})", kVantroConfig,
       "ok"},
      {"app_id not a uuid", list, R"({"app_id":"x"})", kVantroConfig, "invalid"},
      {"thread missing", get, "", kVantroConfig, "invalid"},
      {"thread not a uuid", get, R"({"thread_id":"abc"})", kVantroConfig, "invalid"},
      {"thread upper case", get, R"({"thread_id":"3F2B8C1E-9A4D-4E6F-8B7A-1C2D3E4F5A6B"})",
       kVantroConfig, "ok"},
      {"organization_id from the caller", apps,
       qor::StrCat(R"({"organization_id":")", kOrg, R"("})"), kVantroConfig, "invalid"},
      {"project_id from the caller", "commerce.ledgerwhale.project.stats",
       R"({"project_id":"proj_1"})", lw, "invalid"},
      {"other provider named", apps, R"({"provider":"ledgerwhale"})", kVantroConfig, "invalid"},
      {"own provider named", apps, R"({"provider":"vantro","connection_id":"c"})", kVantroConfig,
       "ok"},
      {"unknown argument", apps, R"({"x":1})", kVantroConfig, "invalid"},
      {"config with two members", apps, "", R"({"organization_id":"x","y":1})", "invalid"},
      {"project_id on vantro", apps, "", lw, "invalid"},
      {"customer ok", stats, R"({"app_user_id":"user:1@x"})", lw, "ok"},
      {"customer bad", stats, R"({"app_user_id":".x"})", lw, "invalid"},
      {"unknown ledgerwhale operation", "commerce.ledgerwhale.other", "", lw, "unsupported"},
      {"other prefix", "files.x.y", "", lw, "unsupported"},
  };
  const Manifest vantro = vantroManifest();
  const Manifest ledgerwhale = ledgerwhaleManifest();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Vantro names are looked up in the vantro manifest and known ledgerwhale names in the
    // ledgerwhale manifest. Every other name borrows the first ledgerwhale operation and is
    // relabelled by the rename below, so the unsupported rows reach validation with a well-formed
    // operation under an unknown name.
    OperationManifest op = c.operation.starts_with("outreach.vantro.")
                               ? FindOperation(vantro, c.operation)
                               : c.operation.starts_with("commerce.ledgerwhale.") &&
                                         c.operation != "commerce.ledgerwhale.other"
                                     ? FindOperation(ledgerwhale, c.operation)
                                     : ledgerwhale.Operations.front();
    op.Name = c.operation;
    // An empty string decodes successfully, which the rows without arguments rely on.
    auto args = decodeArguments(c.arguments, 16384);
    ASSERT_TRUE(args);
    // The arguments are passed mutably because validation can add config-derived members, as the
    // next test shows.
    qor::Status st = validatePlatformArguments(*args, c.config, op);
    if (c.want == "ok") {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(c.want == "invalid" ? domain::ErrInvalidArguments
                                                    : domain::ErrUnsupported));
    }
  }
}

// For vantro apps.list with no arguments, validation inserts organization_id from the config as
// encoded JSON text, hence the surrounding quotes. For ledgerwhale customers.stats, the config's
// project_id is not added to the arguments.
TEST(ValidatePlatformArguments, FillsTheScope) {
  auto args = decodeArguments("", 16384);
  ASSERT_TRUE(args);
  ASSERT_TRUE(validatePlatformArguments(
      *args, kVantroConfig, FindOperation(vantroManifest(), "outreach.vantro.apps.list")));
  EXPECT_EQ(args->at("organization_id"), qor::StrCat("\"", kOrg, "\""));
  auto customer = decodeArguments(R"({"app_user_id":"u1"})", 16384);
  ASSERT_TRUE(customer);
  ASSERT_TRUE(validatePlatformArguments(*customer, R"({"project_id":"p"})",
                                        FindOperation(ledgerwhaleManifest(),
                                                      "commerce.ledgerwhale.customers.stats")));
  EXPECT_FALSE(customer->contains("project_id"));
}

// The header must be "Bearer " with a capital B, followed by a key of the provider's form.
// Ledgerwhale admin keys fail even when spelled in upper case. A provider other than vantro or
// ledgerwhale passes whatever the header holds, and every rejection carries ErrProviderPermission.
TEST(ValidatePlatformCredential, Table) {
  struct Case {
    std::string name;
    std::string provider;
    std::string authorization;
    bool ok;
  };
  // Ledgerwhale secret key: the secret-key prefix plus 20 characters.
  const std::string billing = std::string(kLedgerWhaleSecretKeyPrefix) + std::string(20, 'b');
  const Case kCases[] = {
      {"vantro key", "vantro", "Bearer " + kVantroKey, true},
      {"vantro short key", "vantro", "Bearer " + std::string(kVantroKeyPrefix) + "abc", false},
      {"vantro wrong prefix", "vantro", "Bearer xyz_" + std::string(40, 'k'), false},
      {"lower-case bearer", "vantro", "bearer " + kVantroKey, false},
      {"ledgerwhale key", "ledgerwhale", "Bearer " + billing, true},
      {"ledgerwhale lower-case bearer", "ledgerwhale", "bearer " + billing, false},
      {"ledgerwhale vantro key", "ledgerwhale", "Bearer " + kVantroKey, false},
      {"ledgerwhale admin key", "ledgerwhale",
       "Bearer " + std::string(kLedgerWhaleAdminKeyPrefix) + std::string(20, 'a'), false},
      {"ledgerwhale admin key upper case", "ledgerwhale",
       "Bearer lw_ADMIN_" + std::string(20, 'a'), false},
      {"other provider", "shopify", "anything", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qor::Status st = validatePlatformCredential(c.provider, c.authorization);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().Is(domain::ErrProviderPermission));
    }
  }
}

// Wraps a context document as the structuredContent of a successful JSON-RPC 2.0 result with id
// qor-vantro-context.
std::string Context(std::string_view document) {
  return qor::StrCat(R"({"jsonrpc":"2.0","id":"qor-vantro-context","result":{"isError":false,"structuredContent":)",
                     document, "}}");
}

// Builds the context document. scopes and apps are spliced in as raw JSON, so callers pass "[]",
// "null" or an array literal; channel_ids is always empty.
std::string Document(std::string_view org, std::string_view scopes, std::string_view apps) {
  return qor::StrCat(R"({"organization_id":")", org, R"(","scopes":)", scopes,
                     R"(,"app_ids":)", apps, R"(,"channel_ids":[]})");
}

// Before the apps call, the adapter posts the fixed 112-byte context request to the MCP endpoint.
// A context is accepted as plain JSON, as one server-sent event, or as text content holding the
// document encoded as a JSON string, with no scopes or mcp:read. A different organization, any app
// restriction, an unknown or null scope list, status 201, an oversized body or a transport failure
// stops the call.
TEST(VantroContext, Invoke) {
  struct Case {
    std::string name;
    std::string key;
    PlatformAnswer context;
    bool ok;
  };
  const std::string good = Context(Document(kOrg, R"(["mcp:read"])", "[]"));
  const std::string json = "application/json";
  const Case kCases[] = {
      {"plain JSON", kVantroKey, {200, good, {{"Content-Type", json}}}, true},
      {"empty scopes",
       kVantroKey,
       {200, Context(Document(kOrg, "[]", "[]")), {{"Content-Type", json}}},
       true},
      {"event stream",
       kVantroKey,
       {200, "event: message\ndata: " + good + "\n\n", {{"Content-Type", "text/event-stream"}}},
       true},
      {"text content",
       kVantroKey,
       {200,
        qor::StrCat(
            R"({"jsonrpc":"2.0","id":"qor-vantro-context","result":{"content":[{"type":"text","text":)",
            qor::json::Encode(qor::json::Value::String(Document(kOrg, "[]", "[]"))), "}]}}"),
        {{"Content-Type", json}}},
       true},
      {"other organisation",
       kVantroKey,
       {200, Context(Document("00000000-0000-4000-8000-000000000000", "[]", "[]")), {}},
       false},
      {"app restriction", kVantroKey, {200, Context(Document(kOrg, "[]", R"(["a"])")), {}}, false},
      {"unknown scope",
       kVantroKey,
       {200, Context(Document(kOrg, R"(["admin"])", "[]")), {}},
       false},
      {"null scopes", kVantroKey, {200, Context(Document(kOrg, "null", "[]")), {}}, false},
      {"status 201", kVantroKey, {201, good, {}}, false},
      {"65537 bytes", kVantroKey, {200, good + std::string(65537 - good.size(), ' '), {}}, false},
      {"transport failure", kVantroKey, PlatformAnswer::Failure(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedDoer doer;
    doer.Push(c.context);
    // Only passing rows script the apps answer, because a rejected context must end the call
    // before a second request.
    if (c.ok) doer.Push({200, R"({"apps":[]})", {}});
    auto adapter = NewHTTPAdapterWithOptions(vantroManifest(), &doer, {});
    ASSERT_TRUE(adapter) << adapter.error().Message();
    domain::Invocation inv =
        testing::Call((*adapter)->manifest(), "outreach.vantro.apps.list", "", kVantroConfig);
    inv.Credential = testing::BearerCredential(c.key);
    auto result = (*adapter)->Invoke(qor::Ctx::Background(), inv);
    ASSERT_GE(doer.requests().size(), 1u);
    const qor::net::ClientRequest& check = doer.requests().front();
    EXPECT_EQ(check.url, "https://api.vantro.app/mcp/");
    EXPECT_EQ(check.body, kVantroContextRequest);
    EXPECT_EQ(kVantroContextRequest.size(), 112u);
    // Bytes received for the context answer: 0 when the transport failed, otherwise the body
    // length capped at 65537. The oversized row pads good with spaces to exactly 65537 bytes, so
    // its count is 65537.
    const std::int64_t received =
        c.context.transportError ? 0 : std::min<std::int64_t>(c.context.body.size(), 65537);
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().Message();
      ASSERT_EQ(doer.requests().size(), 2u);
      EXPECT_EQ(doer.requests()[1].url,
                qor::StrCat("https://api.vantro.app/api/v1/orgs/", kOrg, "/apps"));
      // The apps request adds no request bytes, so the total stays at 112. Response bytes add the
      // 11 bytes of {"apps":[]} to the context answer's count.
      EXPECT_EQ(result->RequestBytes, 112);
      EXPECT_EQ(result->ResponseBytes, received + 11);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(doer.requests().size(), 1u);
    EXPECT_TRUE(result.error().Is(domain::ErrProviderPermission));
    // A rejected context is reported as a ProviderError of kind credential_scope_error that still
    // carries the bytes sent and received.
    const domain::ProviderError* pe = domain::AsProviderError(result.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Kind, "credential_scope_error");
    EXPECT_EQ(pe->RequestBytes, 112);
    EXPECT_EQ(pe->ResponseBytes, received);
  }
}

// A key not in the vantro form is rejected before any request is sent. Unlike a rejected context,
// the error is not a ProviderError.
TEST(VantroContext, WrongKeyFormSendsNothing) {
  testing::ScriptedDoer doer;
  auto adapter = NewHTTPAdapterWithOptions(vantroManifest(), &doer, {});
  ASSERT_TRUE(adapter);
  domain::Invocation inv =
      testing::Call((*adapter)->manifest(), "outreach.vantro.apps.list", "", kVantroConfig);
  inv.Credential = testing::BearerCredential("not-a-vantro-key");
  auto result = (*adapter)->Invoke(qor::Ctx::Background(), inv);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(domain::ErrProviderPermission));
  EXPECT_EQ(domain::AsProviderError(result.error()), nullptr);
  EXPECT_TRUE(doer.requests().empty());
}

// Both manifests pass their own validation and are read-only; vantro has four operations and
// ledgerwhale three. The customers.stats schema is closed, caps connection_id at 128 characters,
// pins provider to ledgerwhale and requires app_user_id to match kPlatformCustomerIDPattern, with
// keys in sorted order.
TEST(PlatformManifests, Shape) {
  for (const Manifest& m : {vantroManifest(), ledgerwhaleManifest()}) {
    SCOPED_TRACE(m.Provider);
    EXPECT_TRUE(m.validate()) << m.validate().error().Message();
    EXPECT_TRUE(m.ReadOnly);
  }
  EXPECT_EQ(vantroManifest().Operations.size(), 4u);
  EXPECT_EQ(ledgerwhaleManifest().Operations.size(), 3u);
  EXPECT_EQ(
      FindOperation(ledgerwhaleManifest(), "commerce.ledgerwhale.customers.stats").InputSchema,
      R"({"additionalProperties":false,"properties":{"app_user_id":{"pattern":")" +
          std::string(kPlatformCustomerIDPattern) +
          R"(","type":"string"},"connection_id":{"maxLength":128,"type":"string"},"provider":{"const":"ledgerwhale","type":"string"}},"required":["app_user_id"],"type":"object"})");
}

}  // namespace
}  // namespace portlatch::providers
