/*
 * Checks the built-in manifests and the catalog built from them. The Manifests tests pin order,
 * operation counts, read-only flags, validation and operation names unique across all manifests.
 * They also check that each call returns independent values and that retry and idempotency follow
 * per-provider conventions. BuiltinCallTest builds one HTTPAdapter over a ScriptedDoer with a
 * fixed clock and a sleeper that does not wait, then drives plans or whole invocations to check
 * URLs, bodies, headers, refusals and attempt counts. The CatalogWithDoer tests cover adapter
 * order, options passing through, which adapter takes the call budget, and refusal messages.
 */
#include "services/portlatch/internal/providers/catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "services/portlatch/internal/domain/errors.hpp"
#include "services/portlatch/internal/providers/budget.hpp"
#include "services/portlatch/internal/providers/io.hpp"
#include "services/portlatch/internal/providers/plan.hpp"
#include "services/portlatch/internal/providers/schemas.hpp"
#include "services/portlatch/internal/providers/test_calls.hpp"

namespace portlatch::providers {
namespace {

using namespace std::chrono_literals;
using Answer = testing::ScriptedDoer::Answer;

using testing::FindOperation;

// Each entry gives a manifest's operation count and read-only flag, in catalog order.
TEST(Manifests, OrderCountsAndValidation) {
  struct Want {
    const char* provider;
    std::size_t operations;
    bool readOnly;
  };
  const Want kWant[] = {{"shopify", 37, false},     {"google_drive", 40, false},
                        {"gmail", 10, false},       {"postiz", 11, false},
                        {"pipeboard", 23, false},   {"google_analytics", 4, true},
                        {"vantro", 4, true},        {"ledgerwhale", 3, true},
                        {"clickup", 88, false}};
  const std::vector<Manifest> manifests = Manifests();
  ASSERT_EQ(manifests.size(), std::size(kWant));
  std::set<std::string> names;
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    const Manifest& m = manifests[i];
    SCOPED_TRACE(m.Provider);
    EXPECT_EQ(m.Provider, kWant[i].provider);
    EXPECT_EQ(m.Operations.size(), kWant[i].operations);
    EXPECT_EQ(m.ReadOnly, kWant[i].readOnly);
    qor::Status st = m.validate();
    EXPECT_TRUE(st) << st.error().Message();
    for (std::size_t j = 0; j < m.Operations.size(); ++j) {
      const OperationManifest& op = m.Operations[j];
      // insert returns false on a repeat, so a name reused anywhere, even in another manifest,
      // fails here.
      EXPECT_TRUE(names.insert(op.Name).second) << "twice: " << op.Name;
      // Read-only manifests may hold only read rows, with no raw row and no sync row.
      if (m.ReadOnly) {
        EXPECT_EQ(op.Risk, domain::kRiskRead) << op.Name;
        EXPECT_FALSE(op.Raw) << op.Name;
        EXPECT_FALSE(op.Sync) << op.Name;
      } else {
        // The one raw row closes each writable manifest.
        EXPECT_EQ(op.Raw.has_value(), j + 1 == m.Operations.size()) << op.Name;
      }
      // Destructive rows may allow only a single attempt; rows of other risks may retry.
      if (op.Retry.MaxAttempts > 1 && op.Risk == domain::kRiskDestructive) {
        ADD_FAILURE() << "destructive row retried: " << op.Name;
      }
    }
  }
  // The sum is 220, matching the per-manifest counts, so any name shared between manifests shrinks
  // the set and fails.
  EXPECT_EQ(names.size(), 37u + 40 + 10 + 11 + 23 + 4 + 4 + 3 + 88);
}

// Mutating a list, map, string and schema in the first result must leave the second result and a
// third call unchanged. In catalog order, index 1 is google_drive, 0 is shopify, 4 is pipeboard
// and 8 is clickup.
TEST(Manifests, CallsShareNothing) {
  std::vector<Manifest> first = Manifests();
  const std::vector<Manifest> second = Manifests();
  OperationManifest& search = first[1].Operations[0];
  ASSERT_EQ(search.Name, "files.drive.search");
  search.Query["query"] = "changed";
  search.Required.push_back("x");
  first[0].Operations.pop_back();
  first[4].Operations[0].RPCActions.clear();
  first[8].Operations[0].InputSchema.clear();
  // The drive search row maps the argument "query" to the parameter "q", so "q" is the untouched
  // value.
  EXPECT_EQ(second[1].Operations[0].Query.at("query"), "q");
  EXPECT_TRUE(second[1].Operations[0].Required.empty());
  EXPECT_EQ(second[0].Operations.size(), 37u);
  EXPECT_EQ(second[4].Operations[0].RPCActions.size(), 2u);
  EXPECT_FALSE(second[8].Operations[0].InputSchema.empty());
  // A third call made after the mutations shows that the builders keep no shared state between
  // calls.
  EXPECT_EQ(Manifests()[1].Operations[0].Query.at("query"), "q");
}

// Pipeboard rows try once and name the idempotency header. Non-raw shopify rows POST to the fixed
// GraphQL path. Raw rows leave method and path to the call. Only webhook-subscription rows are
// internal.
TEST(Manifests, RetryAndIdempotencyConventions) {
  for (const Manifest& m : Manifests()) {
    for (const OperationManifest& op : m.Operations) {
      SCOPED_TRACE(op.Name);
      if (m.Provider == "pipeboard") {
        EXPECT_EQ(op.Retry.MaxAttempts, 1);
        EXPECT_EQ(op.IdempotencyHeader, "Idempotency-Key");
      }
      if (m.Provider == "shopify" && !op.Raw) {
        EXPECT_EQ(op.Method, "POST");
        EXPECT_EQ(op.Path, "/admin/api/2026-07/graphql.json");
        // This fails only for a shopify row that is not a read, is not internal and names no
        // scopes.
        EXPECT_FALSE(op.RequiredScopes.empty() && op.Risk != domain::kRiskRead &&
                     !op.InternalOnly);
      }
      if (op.Raw) {
        EXPECT_TRUE(op.Method.empty());
        EXPECT_TRUE(op.Path.empty());
      }
      EXPECT_EQ(op.InternalOnly,
                op.Name.starts_with("commerce.shopify.webhook_subscriptions."));
      if (m.Provider != "shopify" && m.Provider != "google_analytics") {
        EXPECT_TRUE(op.RequiredScopes.empty());
      }
      // Gmail and the analytics reports name no idempotency header.
      if (op.Body == kBodyJSON && m.Provider != "shopify" && m.Provider != "gmail" &&
          m.Provider != "google_analytics") {
        EXPECT_EQ(op.IdempotencyHeader, "Idempotency-Key");
      }
      // GET rows never carry an idempotency header.
      if (op.Method == "GET") {
        EXPECT_TRUE(op.IdempotencyHeader.empty());
      }
    }
  }
}

// Every fixed document is one line of balanced GraphQL whose operation name follows its kind.
TEST(ShopifyManifest, DocumentsAreWellFormed) {
  // Rows without a GraphQL body must carry no document.
  const Manifest m = shopifyManifest();
  std::set<std::string> operationNames;
  for (const OperationManifest& op : m.Operations) {
    SCOPED_TRACE(op.Name);
    if (op.Body != kBodyGraphQL) {
      EXPECT_TRUE(op.GraphQLDocument.empty());
      continue;
    }
    const std::string& d = op.GraphQLDocument;
    EXPECT_TRUE(d.starts_with("query ") || d.starts_with("mutation "));
    EXPECT_EQ(d.find('\n'), std::string::npos);
    EXPECT_EQ(d.find("  "), std::string::npos);
    // Each count adds openers and subtracts closers. Braces and parens must never go negative
    // partway through, and all three counts must end at zero.
    int braces = 0, parens = 0, brackets = 0;
    for (char c : d) {
      braces += c == '{' ? 1 : c == '}' ? -1 : 0;
      parens += c == '(' ? 1 : c == ')' ? -1 : 0;
      brackets += c == '[' ? 1 : c == ']' ? -1 : 0;
      ASSERT_GE(braces, 0);
      ASSERT_GE(parens, 0);
    }
    EXPECT_EQ(braces, 0);
    EXPECT_EQ(parens, 0);
    EXPECT_EQ(brackets, 0);
    // The operation name runs from after the first space to the next '(', space or '{'; for
    // example "query Order($id..." gives "Order". Names must be unique across the manifest.
    const std::size_t space = d.find(' ');
    const std::size_t end = d.find_first_of("( {", space + 1);
    EXPECT_TRUE(operationNames.insert(d.substr(space + 1, end - space - 1)).second);
    // Read rows must be queries and every other risk a mutation. The idempotent directive appears
    // exactly when the row names an idempotency variable.
    EXPECT_EQ(d.find("mutation") != std::string::npos, op.Risk != domain::kRiskRead);
    EXPECT_EQ(d.find("@idempotent(key: $idempotencyKey)") != std::string::npos,
              !op.GraphQLIdempotencyVariable.empty());
  }
  // With 37 rows and unique names per GraphQL row, this leaves the raw row and the JSON-bodied
  // graphql row as the only rows without a GraphQL document.
  EXPECT_EQ(operationNames.size(), 35u);
  // Neither order read selects who bought or where it went.
  for (const char* name : {"commerce.shopify.orders.list", "commerce.shopify.orders.get"}) {
    const std::string& d = FindOperation(m, name).GraphQLDocument;
    // This is a plain substring search, so a field such as "shippingAddress" also matches
    // "Address".
    for (const char* field : {"customer", "Address", "email", "phone", "note"}) {
      EXPECT_EQ(d.find(field), std::string::npos) << name << " selects " << field;
    }
  }
}

// Exact texts guard these documents byte for byte, including defaults such as "$first: Int = 100"
// and the lineItems page size of 250.
TEST(ShopifyManifest, ExactDocuments) {
  const Manifest m = shopifyManifest();
  struct Case {
    const char* operation;
    const char* document;
  };
  const Case kCases[] = {
      {"commerce.shopify.products.variants.list",
       "query ProductVariants($first: Int = 100, $after: String, $productFilter: String!) { "
       "productVariants(first: $first, after: $after, query: $productFilter) { nodes { id title "
       "sku barcode price compareAtPrice inventoryQuantity updatedAt product { id title handle } "
       "} pageInfo { hasNextPage endCursor } } }"},
      {"commerce.shopify.inventory.adjust",
       "mutation InventoryAdjust($input: InventoryAdjustQuantitiesInput!, $idempotencyKey: "
       "String!) { inventoryAdjustQuantities(input: $input) @idempotent(key: $idempotencyKey) { "
       "inventoryAdjustmentGroup { createdAt reason changes { name delta } } userErrors { field "
       "message } } }"},
      {"commerce.shopify.themes.publish",
       "mutation ThemePublish($theme_id: ID!) { themePublish(id: $theme_id) { theme { id name "
       "role updatedAt } userErrors { field message } } }"},
      {"commerce.shopify.app.access_scopes",
       "query CurrentAppAccessScopes { currentAppInstallation { accessScopes { handle } } }"},
      {"commerce.shopify.orders.get",
       "query Order($id: ID!) { order(id: $id) { id name createdAt processedAt updatedAt test "
       "cancelledAt displayFinancialStatus displayFulfillmentStatus currentSubtotalPriceSet { "
       "shopMoney { amount currencyCode } } currentTotalPriceSet { shopMoney { amount "
       "currencyCode } } currentTotalTaxSet { shopMoney { amount currencyCode } } "
       "currentShippingPriceSet { shopMoney { amount currencyCode } } currentTotalDutiesSet { "
       "shopMoney { amount currencyCode } } currentTotalDiscountsSet { shopMoney { amount "
       "currencyCode } } lineItems(first: 250) { nodes { id title sku currentQuantity "
       "priceAfterAllDiscountsBeforeTaxesSet { shopMoney { amount currencyCode } } variant { "
       "inventoryItem { unitCost { amount currencyCode } } } } pageInfo { hasNextPage endCursor "
       "} } transactions { id status kind amountSet { shopMoney { amount currencyCode } } } } }"},
      {"commerce.shopify.webhook_subscriptions.list",
       "query WebhookSubscriptions($first: Int!, $after: String) { webhookSubscriptions(first: "
       "$first, after: $after) { nodes { id topic uri } pageInfo { hasNextPage endCursor } } }"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(FindOperation(m, c.operation).GraphQLDocument, c.document);
  }
}

// Shopify sends the token in its own header with no scheme and takes its origin from the
// connection.
TEST(ShopifyManifest, RowShapes) {
  const Manifest m = shopifyManifest();
  EXPECT_EQ(m.CredentialHeader, "X-Shopify-Access-Token");
  EXPECT_EQ(m.CredentialScheme, "");
  EXPECT_EQ(m.OriginKind, kOriginShopifyConnection);
  const OperationManifest& variants = FindOperation(m, "commerce.shopify.products.variants.list");
  EXPECT_TRUE(variants.IdempotencyHeader.empty());
  EXPECT_EQ(variants.InputSchema, shopifyProductVariantsSchema());
  ASSERT_TRUE(variants.GraphQLIDSearchFilter);
  EXPECT_EQ(variants.GraphQLIDSearchFilter->GIDType, "Product");
  const OperationManifest& graphql = FindOperation(m, "commerce.shopify.graphql");
  EXPECT_EQ(graphql.Body, kBodyJSON);
  EXPECT_FALSE(graphql.Raw);
  // The graphql row has raw risk but a JSON body and no raw policy. The true raw row is last; it
  // is held to POST on the one GraphQL path and needs the same six scopes.
  EXPECT_EQ(graphql.Risk, domain::kRiskRaw);
  EXPECT_EQ(graphql.RequiredScopes.size(), 6u);
  const OperationManifest& raw = m.Operations.back();
  EXPECT_EQ(raw.RequiredScopes, graphql.RequiredScopes);
  ASSERT_TRUE(raw.Raw);
  EXPECT_EQ(raw.Raw->Methods, std::vector<std::string>{"POST"});
  EXPECT_EQ(raw.Raw->PathPrefixes, std::vector<std::string>{"/admin/api/2026-07/graphql.json"});
  struct Retry {
    const char* operation;
    std::int64_t attempts;
  };
  // Reads, creates and the graphql row retry up to three attempts; publish, refunds and webhook
  // creation try once.
  for (const Retry& r : {Retry{"commerce.shopify.products.list", 3},
                         Retry{"commerce.shopify.products.create", 3},
                         Retry{"commerce.shopify.themes.publish", 1},
                         Retry{"commerce.shopify.refunds.create", 1},
                         Retry{"commerce.shopify.webhook_subscriptions.create", 1},
                         Retry{"commerce.shopify.graphql", 3}}) {
    EXPECT_EQ(FindOperation(m, r.operation).Retry.MaxAttempts, r.attempts) << r.operation;
  }
}

// Passed to testing::Call together with a connection config naming the same domain.
constexpr std::string_view kShop = "acme-store.myshopify.com";

// Each test builds one adapter over doer_. The clock is fixed and the sleeper waits 0ns, so
// retries run at once.
class BuiltinCallTest : public ::testing::Test {
 protected:
  void Build(Manifest manifest, AdapterOptions options = {}) {
    auto adapter = NewHTTPAdapterWithOptions(manifest, &doer_, options);
    ASSERT_TRUE(adapter) << adapter.error().Message();
    adapter_ = std::move(*adapter);
    adapter_->WithClock([] { return qor::Time(std::chrono::seconds(1'767'225'600)); });
    adapter_->WithSleeper([](const qor::Ctx& ctx, qor::Nanos) { return sleepContext(ctx, 0ns); });
  }
  // Builds an invocation of a shopify row with the shop's config. The idempotency key defaults to
  // empty, which the key-guarded rows refuse.
  domain::Invocation Shop(std::string_view operation, std::string_view arguments,
                          std::string_view idempotency = "") {
    domain::Invocation inv =
        testing::Call(adapter_->manifest(), operation, arguments,
                      R"({"shop_domain":"acme-store.myshopify.com"})", kShop);
    inv.Idempotency = idempotency;
    return inv;
  }
  qor::Result<domain::Result> Invoke(const domain::Invocation& inv) {
    return adapter_->Invoke(qor::Ctx::Background(), inv);
  }

  testing::ScriptedDoer doer_;
  std::unique_ptr<HTTPAdapter> adapter_;
};

TEST_F(BuiltinCallTest, ShopifyEdgeRows) {
  Build(shopifyManifest());
  // A required argument is checked before anything is sent.
  auto missing = Invoke(Shop("commerce.shopify.products.variants.list", "{}"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrInvalidArguments));

  // Both rows require an idempotency key. Without one, they fail as invalid arguments before any
  // request. With one, the key goes into the header and also into the idempotencyKey variable.
  for (const char* name :
       {"commerce.shopify.inventory.adjust", "commerce.shopify.refunds.create"}) {
    SCOPED_TRACE(name);
    auto refused = Invoke(Shop(name, R"({"input":{"reason":"correction"}})"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(domain::ErrInvalidArguments));
    EXPECT_TRUE(doer_.requests().empty());

    doer_.Push(Answer(200, R"({"data":{"x":{"userErrors":[]}}})"));
    auto done = Invoke(Shop(name, R"({"input":{"reason":"correction"}})", "key-1"));
    ASSERT_TRUE(done) << done.error().Message();
    const qor::net::ClientRequest& sent = doer_.requests().back();
    EXPECT_EQ(qor::net::FindHeader(sent.headers, "Idempotency-Key"), "key-1");
    const std::string document = FindOperation(adapter_->manifest(), name).GraphQLDocument;
    // In this body the idempotencyKey variable comes before input, and the document is embedded
    // exactly as the manifest stores it.
    EXPECT_EQ(sent.body,
              R"({"query":")" + document +
                  R"(","variables":{"idempotencyKey":"key-1","input":{"reason":"correction"}}})");
    EXPECT_EQ(sent.url, "https://acme-store.myshopify.com/admin/api/2026-07/graphql.json");
    EXPECT_EQ(qor::net::FindHeader(sent.headers, "X-Shopify-Access-Token"), "s3cr3t-token");
    EXPECT_EQ(done->Metadata.at("idempotency_applied"), "true");
    // Reset clears the recorded requests, so the no-request check holds for the next row.
    doer_.Reset();
  }
}

// One variants read meets four answers, and only the first succeeds. An Access_Denied code maps to
// a permission error; userErrors or a missing data field map to an operation error.
TEST_F(BuiltinCallTest, ShopifyAnswers) {
  Build(shopifyManifest());
  struct Case {
    const char* name;
    const char* answer;
    const char* kind;  // empty: success
    bool permission;
  };
  const Case kCases[] = {
      {"variants", R"({"data":{"productVariants":{"nodes":[]}}})", "", false},
      {"access denied", R"({"data":null,"errors":[{"extensions":{"code":"Access_Denied"}}]})",
       "provider_permission", true},
      {"user errors", R"({"data":{"productVariants":{"userErrors":[{"message":"no"}]}}})",
       "provider_operation_error", false},
      {"no data", R"({"errors":[]})", "provider_operation_error", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    doer_.Reset();
    doer_.Push(Answer(200, c.answer));
    auto result = Invoke(Shop("commerce.shopify.products.variants.list",
                              R"({"product_id":"gid://shopify/Product/42","first":5})", "key-1"));
    ASSERT_EQ(doer_.requests().size(), 1u);
    const qor::net::ClientRequest& sent = doer_.requests()[0];
    // The variants read takes no key: neither a header nor a variable carries it.
    EXPECT_FALSE(qor::net::FindHeader(sent.headers, "Idempotency-Key"));
    EXPECT_EQ(sent.body,
              R"({"query":")" +
                  FindOperation(adapter_->manifest(), "commerce.shopify.products.variants.list")
                      .GraphQLDocument +
                  R"(","variables":{"first":5,"productFilter":"product_id:42"}})");
    if (std::string_view(c.kind).empty()) {
      ASSERT_TRUE(result) << result.error().Message();
      // The value is "false" because this read takes no key, even though "key-1" was passed.
      EXPECT_EQ(result->Metadata.at("idempotency_applied"), "false");
      continue;
    }
    ASSERT_FALSE(result);
    const domain::ProviderError* pe = domain::AsProviderError(result.error());
    ASSERT_NE(pe, nullptr) << result.error().Message();
    EXPECT_EQ(pe->Kind, c.kind);
    EXPECT_EQ(result.error().Is(domain::ErrProviderPermission), c.permission);
  }
}

// Each case scripts as many 503 answers as the attempts expected: the products read makes three,
// while the delete and the fulfillment create stop after one.
TEST_F(BuiltinCallTest, ShopifyRetryByRisk) {
  Build(shopifyManifest());
  struct Case {
    const char* operation;
    const char* arguments;
    std::size_t requests;
  };
  const Case kCases[] = {
      {"commerce.shopify.products.list", "{}", 3},
      {"commerce.shopify.products.delete", R"({"input":{"id":"gid://shopify/Product/1"}})", 1},
      {"commerce.shopify.fulfillments.create", R"({"fulfillment":{}})", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operation);
    doer_.Reset();
    for (std::size_t i = 0; i < c.requests; ++i) doer_.Push(Answer(503));
    auto result = Invoke(Shop(c.operation, c.arguments, "key-1"));
    ASSERT_FALSE(result);
    // The request count, not the error, shows how many attempts ran.
    EXPECT_EQ(doer_.requests().size(), c.requests);
  }
}

// Turning on theme writes in the adapter options is not enough: the connection config must also
// set theme_writes_enabled, or the publish is unsupported.
TEST_F(BuiltinCallTest, ShopifyThemeRowsNeedBothGates) {
  Build(shopifyManifest(), {.ShopifyThemeWritesEnabled = true});
  auto refused = Invoke(Shop("commerce.shopify.themes.publish",
                             R"({"theme_id":"gid://shopify/OnlineStoreTheme/1"})"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrUnsupported));
  domain::Invocation inv = Shop("commerce.shopify.themes.publish",
                                R"({"theme_id":"gid://shopify/OnlineStoreTheme/1"})");
  inv.Connection.Config =
      R"({"shop_domain":"acme-store.myshopify.com","theme_writes_enabled":true})";
  // With both gates open, buildPlan succeeds; no request is sent.
  auto plan = adapter_->buildPlan(inv);
  ASSERT_TRUE(plan) << plan.error().Message();
  // Reading theme files is no mutation, gate or not.
  auto read = adapter_->buildPlan(Shop("commerce.shopify.theme_files.get",
                                       R"({"theme_id":"gid://shopify/OnlineStoreTheme/1",)"
                                       R"("asset_key":"layout/theme.liquid"})"));
  EXPECT_TRUE(read) << read.error().Message();
}

// Download forces alt=media, export maps mime_type to mimeType, unmapped names like orderBy stay
// out, leftover arguments form the PATCH body, and raw calls must stay inside the path prefixes.
TEST_F(BuiltinCallTest, DrivePlans) {
  Build(driveManifest());
  struct Case {
    const char* name;
    const char* operation;
    const char* arguments;
    const char* method;
    const char* target;  // empty: refused
    const char* body;
    const qor::Sentinel* refusal;
  };
  const Case kCases[] = {
      {"download always asks for media", "files.drive.files.download",
       R"({"file_id":"f1","alt":"json","acknowledge_abuse":true})", "GET",
       "https://www.googleapis.com/drive/v3/files/f1?acknowledgeAbuse=true&alt=media", "",
       nullptr},
      {"export maps mime_type", "files.drive.files.export",
       R"({"file_id":"f1","mime_type":"text/plain"})", "GET",
       "https://www.googleapis.com/drive/v3/files/f1/export?mimeType=text%2Fplain", "", nullptr},
      {"export needs mime_type", "files.drive.files.export", R"({"file_id":"f1"})", "", "", "",
       &domain::ErrInvalidArguments},
      {"search query is q, unmapped names stay out", "files.drive.search",
       R"({"query":"name = 'a'","orderBy":"name","page_size":10})", "GET",
       "https://www.googleapis.com/drive/v3/files?pageSize=10&q=name+%3D+%27a%27", "", nullptr},
      {"metadata write carries the rest as the body", "files.drive.files.update",
       R"({"file_id":"f1","name":"n","supports_all_drives":true})", "PATCH",
       "https://www.googleapis.com/drive/v3/files/f1?supportsAllDrives=true", R"({"name":"n"})",
       nullptr},
      {"content create needs mime_type", "files.drive.files.content.create",
       R"({"content_base64":"aGk="})", "", "", "", &domain::ErrInvalidArguments},
      {"content create needs content", "files.drive.files.content.create",
       R"({"mime_type":"text/plain"})", "", "", "", &domain::ErrInvalidArguments},
      {"raw PUT is allowed", "files.drive.raw",
       R"({"method":"PUT","path":"/drive/v3/files/f1","body":{"a":1}})", "PUT",
       "https://www.googleapis.com/drive/v3/files/f1", R"({"a":1})", nullptr},
      {"raw outside the prefixes", "files.drive.raw", R"({"method":"GET","path":"/gmail/v1/x"})",
       "", "", "", &domain::ErrInvalidArguments},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto plan = adapter_->buildPlan(testing::Call(adapter_->manifest(), c.operation, c.arguments));
    // A non-null refusal marks a case that must fail with that sentinel.
    if (c.refusal != nullptr) {
      ASSERT_FALSE(plan);
      EXPECT_TRUE(plan.error().Is(*c.refusal)) << plan.error().Message();
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->method, c.method);
    EXPECT_EQ(plan->target, c.target);
    EXPECT_EQ(plan->body, c.body);
  }
}

// Deletes try once and the metadata update tries three times, each with an idempotency key set.
TEST_F(BuiltinCallTest, DriveDeleteOnceMetadataWriteThrice) {
  Build(driveManifest());
  struct Case {
    const char* operation;
    const char* arguments;
    std::size_t requests;
  };
  for (const Case& c : {Case{"files.drive.files.delete", R"({"file_id":"f1"})", 1},
                        Case{"files.drive.comments.delete",
                             R"({"file_id":"f1","comment_id":"c1"})", 1},
                        Case{"files.drive.files.update", R"({"file_id":"f1","name":"n"})", 3}}) {
    SCOPED_TRACE(c.operation);
    doer_.Reset();
    for (std::size_t i = 0; i < c.requests; ++i) doer_.Push(Answer(503));
    domain::Invocation inv = testing::Call(adapter_->manifest(), c.operation, c.arguments);
    inv.Idempotency = "key-1";
    EXPECT_FALSE(Invoke(inv));
    EXPECT_EQ(doer_.requests().size(), c.requests);
  }
}

TEST_F(BuiltinCallTest, PostizRows) {
  Build(postizManifest());
  EXPECT_EQ(adapter_->manifest().CredentialScheme, "");
  // A list given only a start date is refused before anything is sent.
  auto list = adapter_->buildPlan(
      testing::Call(adapter_->manifest(), "social.postiz.posts.list",
                    R"({"start_date":"2026-01-01T00:00:00Z"})"));
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(domain::ErrInvalidArguments));

  doer_.Push(Answer(200, R"({"id":"m1"})"));
  auto upload = Invoke(testing::Call(adapter_->manifest(), "social.postiz.media.upload",
                                     R"({"content_base64":"aGk=","mime_type":"image/png"})"));
  ASSERT_TRUE(upload) << upload.error().Message();
  ASSERT_EQ(doer_.requests().size(), 1u);
  EXPECT_EQ(doer_.requests()[0].url, "https://api.postiz.com/public/v1/upload");
  // The multipart boundary varies, so only the prefix is checked.
  EXPECT_TRUE(qor::net::FindHeader(doer_.requests()[0].headers, "Content-Type")
                  ->starts_with("multipart/form-data; boundary="));
  // The key is sent bare.
  EXPECT_EQ(qor::net::FindHeader(doer_.requests()[0].headers, "Authorization"), "s3cr3t-token");

  doer_.Reset();
  doer_.Push(Answer(503));
  domain::Invocation remove =
      testing::Call(adapter_->manifest(), "social.postiz.posts.delete", R"({"post_id":"p1"})");
  remove.Idempotency = "key-1";
  EXPECT_FALSE(Invoke(remove));
  // The delete stops after one attempt despite the 503 and the key.
  EXPECT_EQ(doer_.requests().size(), 1u);
}

// The tool of a typed ads call follows the connection's ads network.
TEST_F(BuiltinCallTest, PipeboardToolByAdsNetwork) {
  Build(pipeboardManifest());
  struct Case {
    const char* operation;
    const char* ads;
    const char* target;  // empty: refused as unsupported
    const char* tool;
  };
  // The connection config's ads_provider picks both the host and the tool name. A row the network
  // lacks, or a network with no host, is unsupported.
  const Case kCases[] = {
      {"ads.pipeboard.campaigns.pause", "meta_ads", "https://meta-ads.mcp.pipeboard.co/",
       "update_campaign"},
      {"ads.pipeboard.campaigns.pause", "google_ads", "https://google-ads.mcp.pipeboard.co/",
       "pause_google_ads_campaign"},
      {"ads.pipeboard.budgets.update", "meta_ads", "https://meta-ads.mcp.pipeboard.co/",
       "update_campaign"},
      {"ads.pipeboard.keywords.list", "google_ads", "https://google-ads.mcp.pipeboard.co/",
       "get_google_ads_keywords"},
      {"ads.pipeboard.keywords.list", "meta_ads", "", ""},
      {"ads.pipeboard.meta.bulk_insights", "google_ads", "", ""},
      {"ads.pipeboard.meta.bulk_insights", "meta_ads", "https://meta-ads.mcp.pipeboard.co/",
       "bulk_get_insights"},
      {"ads.pipeboard.accounts.list", "tiktok_ads", "", ""},
      {"ads.pipeboard.campaigns.list", "snap_ads", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.operation) + " on " + c.ads);
    auto plan = adapter_->buildPlan(testing::Call(
        adapter_->manifest(), c.operation, R"({"account_id":"act_1","limit":5})",
        std::string(R"({"ads_provider":")") + c.ads + R"("})"));
    if (std::string_view(c.target).empty()) {
      ASSERT_FALSE(plan);
      EXPECT_TRUE(plan.error().Is(domain::ErrUnsupported)) << plan.error().Message();
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->method, "POST");
    EXPECT_EQ(plan->target, c.target);
    // The plan is a JSON-RPC tools/call with id "inv-1" that carries the call's arguments
    // unchanged.
    EXPECT_EQ(plan->body, std::string(R"({"id":"inv-1","jsonrpc":"2.0","method":"tools/call",)") +
                              R"("params":{"arguments":{"account_id":"act_1","limit":5},"name":")" +
                              c.tool + R"("}})");
  }
}

// A single 503 ends a pipeboard read, since these rows allow one attempt.
TEST_F(BuiltinCallTest, PipeboardReadsAreTriedOnce) {
  Build(pipeboardManifest());
  doer_.Push(Answer(503));
  auto result = Invoke(testing::Call(adapter_->manifest(), "ads.pipeboard.campaigns.list", "{}",
                                     R"({"ads_provider":"meta_ads"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(doer_.requests().size(), 1u);
}

// The catalog holds one adapter per manifest in order, plus the imap_smtp outreach adapter last,
// and every operation it exposes must validate.
TEST(CatalogWithDoer, BuildsEveryAdapterInOrder) {
  testing::ScriptedDoer doer;
  auto catalog = CatalogWithDoer(&doer);
  ASSERT_TRUE(catalog) << catalog.error().Message();
  const std::vector<Manifest> manifests = Manifests();
  ASSERT_EQ(catalog->size(), manifests.size() + 1);
  EXPECT_EQ(catalog->back()->Provider(), "imap_smtp");
  EXPECT_EQ(catalog->back()->Capability(), "outreach");
  const std::vector<Manifest> again = Manifests();
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    SCOPED_TRACE(manifests[i].Provider);
    EXPECT_EQ((*catalog)[i]->Provider(), manifests[i].Provider);
    EXPECT_EQ((*catalog)[i]->Capability(), manifests[i].Capability);
    EXPECT_EQ((*catalog)[i]->Operations().size(), manifests[i].Operations.size());
    for (const domain::Operation& op : (*catalog)[i]->Operations()) {
      qor::Status st = op.Validate();
      EXPECT_TRUE(st) << op.Name << ": " << st.error().Message();
    }
    // Schemas are written the same way on every start.
    for (std::size_t j = 0; j < manifests[i].Operations.size(); ++j) {
      EXPECT_EQ(manifests[i].Operations[j].InputSchema, again[i].Operations[j].InputSchema)
          << manifests[i].Operations[j].Name;
    }
  }
  // Options reach the adapters unchanged.
  auto themed = CatalogWithDoer(&doer, {{.ShopifyThemeWritesEnabled = true,
                                         .DriveSimpleUploadMaxBytes = 1 << 20}});
  ASSERT_TRUE(themed) << themed.error().Message();
  // Index 0 is shopify in catalog order; the cast reaches the HTTPAdapter so that it can read back
  // the options it received.
  const auto* shopify = dynamic_cast<const HTTPAdapter*>((*themed)[0].get());
  ASSERT_NE(shopify, nullptr);
  EXPECT_TRUE(shopify->shopifyThemeWritesEnabled());
  EXPECT_EQ(shopify->driveUpload().simpleMaxBytes, 1 << 20);
}

// Counts reservations and allows every call.
class AllowAll final : public domain::ProviderCallBudget {
 public:
  qor::Result<domain::ProviderCallAllowance> ReserveProviderCall(
      const qor::Ctx&, std::string_view, std::string_view,
      const domain::ProviderCallReservation&) override {
    ++reserved;
    domain::ProviderCallAllowance a;
    a.Allowed = true;
    return a;
  }
  int reserved = 0;
};

// Start-up wraps the catalog's ads adapter in the call budget; no other adapter qualifies.
TEST(CatalogWithDoer, OnlyThePipeboardAdapterTakesTheBudget) {
  testing::ScriptedDoer doer;
  auto catalog = CatalogWithDoer(&doer);
  ASSERT_TRUE(catalog) << catalog.error().Message();
  AllowAll budget;
  for (const std::shared_ptr<domain::Adapter>& adapter : *catalog) {
    SCOPED_TRACE(adapter->Provider());
    auto wrapped = WithProviderCallBudget(adapter, &budget);
    // Every other adapter, including the mail adapter, is refused with the invalid-configuration
    // message.
    if (adapter->Provider() != "pipeboard") {
      ASSERT_FALSE(wrapped);
      EXPECT_EQ(wrapped.error().Message(), "Pipeboard call budget configuration is invalid");
      continue;
    }
    ASSERT_TRUE(wrapped) << wrapped.error().Message();
    doer.Push(Answer(200, R"({"jsonrpc":"2.0","id":"inv-1","result":{"content":[]}})"));
    const Manifest pipeboard = pipeboardManifest();
    auto result = (*wrapped)->Invoke(
        qor::Ctx::Background(), testing::Call(pipeboard, "ads.pipeboard.ads.list", "{}",
                                              R"({"ads_provider":"google_ads"})"));
    ASSERT_TRUE(result) << result.error().Message();
    // The count is 1 because the loop reaches an invoke only for the adapter that passes the wrap.
    EXPECT_EQ(budget.reserved, 1);
  }
}

// Shopify is built first, so a failure that hits every adapter, such as a missing doer or a Drive
// limit out of bounds, carries the "shopify: " prefix.
TEST(CatalogWithDoer, Refusals) {
  testing::ScriptedDoer doer;
  struct Case {
    const char* name;
    HTTPDoer* doer;
    std::vector<CatalogOptions> options;
    const char* message;
  };
  const Case kCases[] = {
      // No transport would fail the first adapter: the options check comes first.
      {"two options values", nullptr, {{}, {}},
       "at most one provider catalog options value is allowed"},
      {"simple upload over its bound", &doer, {{.DriveSimpleUploadMaxBytes = 6 << 20}},
       "shopify: invalid Google Drive upload limits"},
      {"no transport", nullptr, {}, "shopify: provider HTTP transport is required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto catalog = CatalogWithDoer(c.doer, c.options);
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace portlatch::providers
