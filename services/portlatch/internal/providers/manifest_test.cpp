/*
 * Table tests for provider manifest validation. Each OneRowPerRefusal row starts from a fresh
 * FilesManifest, applies one change, and compares the error text with the expected one, where an
 * empty text means the manifest is valid. Further tables cover validateProviderPath and
 * validTemplateSegment. Other tests check that the known provider origins pass fixedHTTPSOrigin
 * and come back unchanged from String(), and that the shared retry values are as declared.
 */
#include "services/portlatch/internal/providers/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/providers/test_manifests.hpp"

namespace portlatch::providers {
namespace {

using testing::FilesManifest;
using testing::RawOperation;

// Empty on success, so a row's expected "" means validation passed.
std::string Text(const qor::Status& st) { return st ? "" : st.error().Message(); }

// Index 1 of FilesManifest is the PATCH write "files.acme.items.update" and index 0 is
// "files.acme.items.list"; rows that edit these rely on that layout.
OperationManifest& Typed(Manifest& m) { return m.Operations[1]; }  // the PATCH write
// Index 2 is the raw operation "files.acme.raw" and is also the last one, which "no raw operation"
// removes with pop_back.
OperationManifest& ManifestRaw(Manifest& m) { return m.Operations[2]; }

TEST(ManifestValidate, OneRowPerRefusal) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    std::string want;
  };
  const std::string kFixed =
      "provider origin must be a fixed HTTPS origin without credentials, port, path, query, or "
      "fragment";
  const std::string kCanonical = "provider origin hostname must be canonical lowercase ASCII";
  const std::string kPublic = "provider origin must use a public DNS hostname";
  const std::string kPatch = "operation files.acme.items.update: ";
  const std::string kRawOp = "operation files.acme.raw: ";
  // Accepting rows next to refusing ones pin each bound on both sides, such as request sizes
  // 33554432 and 33554433 and provider names of one and two letters.
  const Case kCases[] = {
      {"valid", [](Manifest&) {}, ""},
      {"one-letter provider", [](Manifest& m) { m.Provider = "a"; },
       "invalid provider manifest identity"},
      {"two-letter provider", [](Manifest& m) { m.Provider = "ab"; }, ""},
      {"bad capability", [](Manifest& m) { m.Capability = "mail"; },
       "invalid provider manifest identity"},
      {"API version with CR LF", [](Manifest& m) { m.APIVersion = "v1\r\n"; },
       "provider API version is required"},
      {"empty API version", [](Manifest& m) { m.APIVersion.clear(); },
       "provider API version is required"},
      {"header with blank", [](Manifest& m) { m.CredentialHeader = "X Key"; },
       "invalid fixed credential header"},
      {"scheme with LF", [](Manifest& m) { m.CredentialScheme = "Bearer\n"; },
       "invalid fixed credential scheme"},
      {"request bound 0", [](Manifest& m) { m.MaxRequestBytes = 0; },
       "provider body bounds are invalid"},
      {"request bound 33554433", [](Manifest& m) { m.MaxRequestBytes = 33554433; },
       "provider body bounds are invalid"},
      {"request bound 33554432", [](Manifest& m) { m.MaxRequestBytes = 33554432; }, ""},
      {"response bound 67108864", [](Manifest& m) { m.MaxResponseBytes = 67108864; }, ""},
      {"response bound 67108865", [](Manifest& m) { m.MaxResponseBytes = 67108865; },
       "provider body bounds are invalid"},
      {"origin with trailing slash", [](Manifest& m) { m.Origin += "/"; }, kFixed},
      {"origin over http", [](Manifest& m) { m.Origin = "http://api.example.com"; }, kFixed},
      {"origin with port", [](Manifest& m) { m.Origin = "https://api.example.com:443"; }, kFixed},
      {"origin with user", [](Manifest& m) { m.Origin = "https://u@api.example.com"; }, kFixed},
      {"origin with query", [](Manifest& m) { m.Origin = "https://api.example.com?x"; }, kFixed},
      {"origin with fragment", [](Manifest& m) { m.Origin = "https://api.example.com#x"; }, kFixed},
      {"empty origin", [](Manifest& m) { m.Origin.clear(); }, kFixed},
      {"upper-case scheme", [](Manifest& m) { m.Origin = "HTTPS://api.example.com"; }, ""},
      {"upper-case host", [](Manifest& m) { m.Origin = "https://API.example.com"; }, kCanonical},
      {"IPv4 host", [](Manifest& m) { m.Origin = "https://203.0.113.7"; }, kPublic},
      {"IPv6 host", [](Manifest& m) { m.Origin = "https://[2001:db8::1]"; }, kPublic},
      {"single label", [](Manifest& m) { m.Origin = "https://api"; }, kPublic},
      {".local host", [](Manifest& m) { m.Origin = "https://api.local"; }, kPublic},
      {".internal host", [](Manifest& m) { m.Origin = "https://api.corp.internal"; }, kPublic},
      {".svc host", [](Manifest& m) { m.Origin = "https://api.ns.svc"; }, kPublic},
      {"underscore label", [](Manifest& m) { m.Origin = "https://api_x.example.com"; }, kCanonical},
      {"trailing dot", [](Manifest& m) { m.Origin = "https://api.example.com."; }, kCanonical},
      {"Shopify origin with fallback", [](Manifest& m) { m.OriginKind = kOriginShopifyConnection; },
       "dynamic Shopify origin cannot define a fallback"},
      {"Shopify origin without fallback",
       [](Manifest& m) {
         // Origin must be cleared as well, since both connection origin kinds refuse any fallback
         // Origin.
         m.OriginKind = kOriginShopifyConnection;
         m.Origin.clear();
       },
       ""},
      {"Pipeboard origin for another provider",
       [](Manifest& m) {
         // Origin is cleared, but the provider stays "acme_files", so the Provider half of the
         // check refuses it.
         m.OriginKind = kOriginPipeboardConnection;
         m.Origin.clear();
       },
       "dynamic Pipeboard origin cannot define a fallback"},
      {"Pipeboard origin with fallback",
       [](Manifest& m) {
         // The provider is correct, but the fixed Origin is kept, so the Origin half refuses it
         // with the same message.
         m.OriginKind = kOriginPipeboardConnection;
         m.Provider = "pipeboard";
       },
       "dynamic Pipeboard origin cannot define a fallback"},
      {"unknown origin kind", [](Manifest& m) { m.OriginKind = "dns"; },
       "invalid provider origin policy"},
      {"no operations", [](Manifest& m) { m.Operations.clear(); },
       "provider manifest has no operations"},
      {"operation outside the capability",
       [](Manifest& m) { Typed(m).Name = "commerce.acme.items.update"; },
       "invalid operation name \"commerce.acme.items.update\""},
      {"duplicate names", [](Manifest& m) { Typed(m).Name = m.Operations[0].Name; },
       "duplicate operation \"files.acme.items.list\""},
      {"empty description", [](Manifest& m) { Typed(m).Description.clear(); },
       kPatch + "description and valid risk are required"},
      {"raw with a method", [](Manifest& m) { ManifestRaw(m).Method = "GET"; },
       kRawOp + "raw operation must obtain method/path/body from its constrained raw policy"},
      {"raw risk write", [](Manifest& m) { ManifestRaw(m).Risk = "write"; },
       kRawOp + "raw operation must use the non-bypassable raw risk"},
      {"raw policy without prefixes", [](Manifest& m) { ManifestRaw(m).Raw->PathPrefixes.clear(); },
       kRawOp + "raw policy needs methods and path prefixes"},
      {"HEAD in a raw policy", [](Manifest& m) { ManifestRaw(m).Raw->Methods.push_back("HEAD"); },
       kRawOp + "raw policy contains unsafe HTTP method"},
      {"raw prefix with traversal",
       [](Manifest& m) { ManifestRaw(m).Raw->PathPrefixes = {"/v1/../x"}; },
       kRawOp + "invalid raw path prefix: provider path contains traversal"},
      {"raw empty schema", [](Manifest& m) { ManifestRaw(m).InputSchema.clear(); },
       kRawOp + "operation input schema must be valid JSON"},
      {"typed without method", [](Manifest& m) { Typed(m).Method = "HEAD"; },
       kPatch + "typed operation has invalid method or empty path"},
      {"typed traversal", [](Manifest& m) { Typed(m).Path = "/v1/../items"; },
       kPatch + "provider path contains traversal"},
      {"typed percent", [](Manifest& m) { Typed(m).Path = "/v1/items%2F"; },
       kPatch + "provider path must be an unescaped absolute path"},
      {"typed trailing slash", [](Manifest& m) { Typed(m).Path = "/v1/items/"; },
       kPatch + "typed provider path cannot end in a slash"},
      {"typed bad template", [](Manifest& m) { Typed(m).Path = "/v1/{1id}"; },
       kPatch + "provider path contains an invalid template"},
      {"bad query mapping",
       [](Manifest& m) {
         // Key "q" is a safe identifier; the parameter "a b" fails on its space.
         Typed(m).Query = {{"q", "a b"}};
       },
       kPatch + "invalid query mapping"},
      {"bad required name", [](Manifest& m) { Typed(m).Required = {"1st"}; },
       kPatch + "invalid required argument"},
      {"fixed query with LF",
       [](Manifest& m) {
         // The name "fields" is valid; the LF inside the value is what is refused.
         Typed(m).FixedQuery = {{"fields", "a\nb"}};
       },
       kPatch + "invalid fixed query value"},
      {"GraphQL without document", [](Manifest& m) { Typed(m).Body = kBodyGraphQL; },
       kPatch + "GraphQL body requires a fixed document"},
      {"ID filter on a JSON body",
       [](Manifest& m) {
         // The body is not GraphQL, so the filter is refused before its variable names are looked
         // at.
         Typed(m).GraphQLIDSearchFilter = GraphQLIDSearchFilter{"item_id", "q", "id", "Item"};
       },
       kPatch +
           "GraphQL ID search filter requires fixed safe variables and a required typed input"},
      {"idempotency variable on a JSON body",
       [](Manifest& m) { Typed(m).GraphQLIdempotencyVariable = "key"; },
       kPatch + "GraphQL idempotency variable requires a fixed GraphQL operation"},
      {"RPC without action", [](Manifest& m) { Typed(m).Body = kBodyRPC; },
       kPatch + "RPC body requires a fixed endpoint-bound action"},
      {"RPC action of an unknown network",
       [](Manifest& m) {
         // A non-empty map satisfies the RPC body rule, but "bing_ads" has no Pipeboard origin, so
         // the map check refuses it.
         Typed(m).Body = kBodyRPC;
         Typed(m).RPCActions = {{"bing_ads", "get_campaigns"}};
       },
       kPatch + "RPC action map is invalid"},
      {"bad idempotency header", [](Manifest& m) { Typed(m).IdempotencyHeader = "Key:"; },
       kPatch + "invalid idempotency header"},
      {"6 attempts", [](Manifest& m) { Typed(m).Retry.MaxAttempts = 6; },
       kPatch + "invalid retry policy"},
      {"max delay below base",
       [](Manifest& m) { Typed(m).Retry.MaxDelay = std::chrono::milliseconds(100); },
       kPatch + "invalid retry policy"},
      {"retry status 302", [](Manifest& m) { Typed(m).Retry.Statuses = {302}; },
       kPatch + "invalid retry status"},
      {"typed empty schema", [](Manifest& m) { Typed(m).InputSchema.clear(); },
       kPatch + "operation input schema must be valid JSON"},
      {"origin override", [](Manifest& m) { Typed(m).Origin = "https://upload.example.com"; }, ""},
      {"bad origin override", [](Manifest& m) { Typed(m).Origin = "https://upload.local"; },
       kPatch + kPublic},
      {"override on a raw operation",
       [](Manifest& m) { ManifestRaw(m).Origin = "https://upload.example.com"; },
       kRawOp + "an origin override requires a fixed-origin typed manifest"},
      {"override in a dynamic manifest",
       [](Manifest& m) {
         // The manifest-level Shopify settings are valid on their own, so the refusal comes from
         // the typed operation's override.
         m.OriginKind = kOriginShopifyConnection;
         m.Origin.clear();
         Typed(m).Origin = "https://upload.example.com";
       },
       kPatch + "an origin override requires a fixed-origin typed manifest"},
      {"read-only with a write", [](Manifest& m) { m.ReadOnly = true; },
       kPatch + "read-only manifests cannot expose writes, raw calls or sync"},
      {"read-only with sync",
       [](Manifest& m) {
         // resize(1) keeps only the read list operation, which drops the write and the raw one, so
         // sync is the only rule left to break and the error names the list operation.
         m.ReadOnly = true;
         m.Operations.resize(1);
         m.Operations[0].Sync = SyncSpec{"webhook_reconcile", "endCursor", true, "items"};
       },
       "operation files.acme.items.list: read-only manifests cannot expose writes, raw calls "
       "or sync"},
      {"read-only with reads only",
       [](Manifest& m) {
         // Passes: with only a read operation, read-only allows it, and the single-raw-operation
         // count is skipped.
         m.ReadOnly = true;
         m.Operations.resize(1);
       },
       ""},
      {"drive upload outside Drive", [](Manifest& m) { Typed(m).Body = kBodyDriveUpload; },
       kPatch + "Drive upload body is bound to a fixed Drive upload endpoint"},
      {"drive upload on Drive",
       [](Manifest& m) {
         // Keeps the PATCH method and uses a path under the Drive upload prefix whose "{item_id}"
         // segment is a valid template.
         m.Provider = "google_drive";
         Typed(m).Body = kBodyDriveUpload;
         Typed(m).Path = "/upload/drive/v3/files/{item_id}";
       },
       ""},
      {"no raw operation", [](Manifest& m) { m.Operations.pop_back(); },
       "provider acme_files must expose exactly one raw operation"},
      {"two raw operations",
       [](Manifest& m) { m.Operations.push_back(RawOperation("files.acme.raw2")); },
       "provider acme_files must expose exactly one raw operation"},
  };
  // Each row gets its own FilesManifest copy so changes never carry over; SCOPED_TRACE names the
  // row in any failure.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Manifest m = FilesManifest();
    c.change(m);
    EXPECT_EQ(Text(m.validate()), c.want);
  }
}

TEST(ValidateProviderPath, Table) {
  struct Case {
    const char* path;
    bool prefix;
    std::string want;
  };
  const std::string kEscaped = "provider path must be an unescaped absolute path";
  const Case kCases[] = {
      {"/", false, ""},
      {"/v1/items/{id}", false, ""},
      {"/v1//items", false, ""},
      {"/v1/", true, ""},
      {"/v1/", false, "typed provider path cannot end in a slash"},
      {"", false, kEscaped},
      {"v1", false, kEscaped},
      {"//host/x", false, kEscaped},
      {"/a\\b", false, kEscaped},
      {"/a?b", false, kEscaped},
      {"/a#b", false, kEscaped},
      {"/a/https://b", false, kEscaped},
      {"/a%2e", false, kEscaped},
      {"/a/./b", false, "provider path contains traversal"},
      {"/a/..", true, "provider path contains traversal"},
      {"/a/{x}{y}", false, "provider path contains an invalid template"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Text(validateProviderPath(c.path, c.prefix)), c.want);
  }
}

TEST(ValidTemplateSegment, Table) {
  struct Case {
    const char* segment;
    bool want;
  };
  // Literals around the name may use only [A-Za-z0-9._~:-], so "x{id}$" fails; "a{id}/" fails
  // because "/" is not in that set.
  const Case kCases[] = {
      {"{id}", true},
      {"v{version}.json", true},
      {"files:{file_id}~x", true},
      {"{}", false},
      {"{1id}", false},
      {"{a b}", false},
      {"{a}{b}", false},
      {"}a{", false},
      {"a{id}/", false},
      {"x{id}$", false},
      {"{id", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(validTemplateSegment(c.segment), c.want);
  }
}

TEST(ProviderOrigins, PassTheFixedOriginRule) {
  for (const auto& [ads_provider, origin] : domain::kPipeboardOrigins) {
    SCOPED_TRACE(ads_provider);
    auto parsed = fixedHTTPSOrigin(origin);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->String(), origin);
    EXPECT_EQ(pipeboardOrigin(ads_provider), origin);
  }
  EXPECT_EQ(pipeboardOrigin("bing_ads"), "");
  // The other fixed origins used by manifests must also pass and come back unchanged from
  // String().
  for (std::string_view origin : {domain::kGoogleAPIsOrigin, domain::kPostizOrigin,
                                  domain::kVantroOrigin, domain::kLedgerWhaleOrigin,
                                  domain::kClickUpOrigin, domain::kGoogleAnalyticsDataOrigin,
                                  domain::kGoogleAnalyticsAdminOrigin}) {
    SCOPED_TRACE(origin);
    auto parsed = fixedHTTPSOrigin(origin);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->String(), origin);
  }
  // A store origin built from the Shopify domain suffix with the label "shop" must pass the
  // fixed-origin rule.
  auto store = fixedHTTPSOrigin(qor::StrCat("https://shop", domain::kShopifyStoreDomainSuffix));
  EXPECT_TRUE(store) << store.error().Message();
}

// Pins the shared retry constants that manifests use.
TEST(RetryValues, AsDeclared) {
  EXPECT_EQ(noRetry.MaxAttempts, 1);
  EXPECT_TRUE(noRetry.Statuses.empty());
  EXPECT_EQ(readRetry.Statuses, (std::vector<int>{408, 429, 500, 502, 503, 504}));
  EXPECT_FALSE(readRetry.RetryableWrite);
  EXPECT_TRUE(idempotentWriteRetry.RetryableWrite);
  EXPECT_EQ(idempotentWriteRetry.MaxDelay, std::chrono::seconds(2));
}

}  // namespace
}  // namespace portlatch::providers
