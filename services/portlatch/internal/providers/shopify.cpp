// The commerce platform's manifest: fixed GraphQL documents on the shop's Admin API.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/strcat.hpp"
#include "services/portlatch/internal/providers/builtin_rows.hpp"
#include "services/portlatch/internal/providers/catalog.hpp"

namespace portlatch::providers {
namespace {

using builtin::Sync;
using ShopifyStrings = std::vector<std::string>;

// Every GraphQL row and the raw row below post to this single path, so the Admin API version is
// fixed here. builtin::Header in shopifyManifest is given the same version string separately, so
// changing one without the other leaves the manifest out of step with the path it actually calls.
constexpr std::string_view kGraphQLPath = "/admin/api/2026-07/graphql.json";

// Selection shorthands of the documents below.
#define QOR_PAGE_INFO "pageInfo { hasNextPage endCursor }"
// Most mutations below select errors through this shorthand. productCreate also asks for code, the
// theme file queries select code and filename instead, and orderCancel reads
// orderCancelUserErrors.
#define QOR_USER_ERRORS "userErrors { field message }"
// The argument must be a string literal so that adjacent-literal concatenation works. For example,
// QOR_MONEY("amountSet") expands to "amountSet { shopMoney { amount currencyCode } }", so every
// amount read here is in shop currency only.
#define QOR_MONEY(field) field " { shopMoney { amount currencyCode } }"
// The order fields of both order reads; neither selects the customer or any address.
#define QOR_ORDER_FIELDS                                                                  \
  "id name createdAt processedAt updatedAt test cancelledAt displayFinancialStatus "      \
  "displayFulfillmentStatus " QOR_MONEY("currentSubtotalPriceSet") " "                    \
  QOR_MONEY("currentTotalPriceSet") " " QOR_MONEY("currentTotalTaxSet") " "               \
  QOR_MONEY("currentShippingPriceSet") " " QOR_MONEY("currentTotalDutiesSet") " "         \
  QOR_MONEY("currentTotalDiscountsSet") " lineItems(first: 250) { nodes { id title sku "  \
  "currentQuantity " QOR_MONEY("priceAfterAllDiscountsBeforeTaxesSet") " variant { "      \
  "inventoryItem { unitCost { amount currencyCode } } } } " QOR_PAGE_INFO " }"

// productsCount receives the same $query as products, so the count describes the filtered list
// rather than the whole shop. Each product carries at most 100 variants, and its own pageInfo
// shows when more exist. $first defaults to 50 when the caller omits it.
constexpr std::string_view kProducts =
    "query Products($first: Int = 50, $after: String, $query: String) { productsCount(query: "
    "$query, limit: null) { count precision } products(first: $first, after: $after, query: "
    "$query) { nodes { id title handle status tags updatedAt totalInventory tracksInventory "
    "variantsCount { count precision } variants(first: 100) { nodes { id title sku price "
    "inventoryQuantity } " QOR_PAGE_INFO " } } " QOR_PAGE_INFO " } }";
// One product with up to 250 variants. The nested pageInfo tells the caller whether that first
// page held them all.
constexpr std::string_view kProduct =
    "query Product($id: ID!) { product(id: $id) { id title descriptionHtml handle status tags "
    "vendor productType updatedAt totalInventory tracksInventory variantsCount { count precision "
    "} variants(first: 250) { nodes { id title sku barcode price compareAtPrice "
    "inventoryQuantity } " QOR_PAGE_INFO " } } }";
// $productFilter is a required search string, not an ID. The variants row below ties its
// product_id input to this variable through GraphQLIDSearchFilter.
constexpr std::string_view kProductVariants =
    "query ProductVariants($first: Int = 100, $after: String, $productFilter: String!) { "
    "productVariants(first: $first, after: $after, query: $productFilter) { nodes { id title sku "
    "barcode price compareAtPrice inventoryQuantity updatedAt product { id title handle } } "
    QOR_PAGE_INFO " } }";
// productCreate is the only mutation here whose userErrors also select code.
constexpr std::string_view kProductCreate =
    "mutation ProductCreate($product: ProductCreateInput!) { productCreate(product: $product) { "
    "product { id title status } userErrors { field message code } } }";
constexpr std::string_view kProductUpdate =
    "mutation ProductUpdate($product: ProductUpdateInput!) { productUpdate(product: $product) { "
    "product { id title status updatedAt } " QOR_USER_ERRORS " } }";
// Deletion returns only the deleted product's ID, with no product fields.
constexpr std::string_view kProductDelete =
    "mutation ProductDelete($input: ProductDeleteInput!) { productDelete(input: $input) { "
    "deletedProductId " QOR_USER_ERRORS " } }";
constexpr std::string_view kCollections =
    "query Collections($first: Int = 50, $after: String, $query: String) { collections(first: "
    "$first, after: $after, query: $query) { nodes { id title handle updatedAt } " QOR_PAGE_INFO
    " } }";
constexpr std::string_view kCollection =
    "query Collection($id: ID!) { collection(id: $id) { id title descriptionHtml handle updatedAt "
    "products(first: 100) { nodes { id title } } } }";
constexpr std::string_view kCollectionCreate =
    "mutation CollectionCreate($input: CollectionInput!) { collectionCreate(input: $input) { "
    "collection { id title } " QOR_USER_ERRORS " } }";
constexpr std::string_view kCollectionUpdate =
    "mutation CollectionUpdate($input: CollectionInput!) { collectionUpdate(input: $input) { "
    "collection { id title updatedAt } " QOR_USER_ERRORS " } }";
constexpr std::string_view kCollectionDelete =
    "mutation CollectionDelete($input: CollectionDeleteInput!) { collectionDelete(input: $input) "
    "{ deletedCollectionId " QOR_USER_ERRORS " } }";
// The shop block returns currencyCode and ianaTimezone in the same response as the order page.
// Amounts (shopMoney) and timestamps can therefore be read against them without a second request.
constexpr std::string_view kOrders =
    "query Orders($first: Int = 50, $after: String, $query: String) { shop { currencyCode "
    "ianaTimezone } orders(first: $first, after: $after, query: $query) { nodes { " QOR_ORDER_FIELDS
    " } " QOR_PAGE_INFO " } }";
// kOrder is the shared order fields plus transactions, each with its amount in shop currency.
constexpr std::string_view kOrder =
    "query Order($id: ID!) { order(id: $id) { " QOR_ORDER_FIELDS
    " transactions { id status kind " QOR_MONEY("amountSet") " } } }";
// orderCancel returns a job rather than the order, and reports errors under orderCancelUserErrors
// instead of userErrors. refund and restock are required booleans, while notifyCustomer may be
// omitted.
constexpr std::string_view kOrderCancel =
    "mutation OrderCancel($orderId: ID!, $reason: OrderCancelReason!, $refund: Boolean!, "
    "$restock: Boolean!, $notifyCustomer: Boolean) { orderCancel(orderId: $orderId, reason: "
    "$reason, refund: $refund, restock: $restock, notifyCustomer: $notifyCustomer) { "
    "orderCancelUserErrors { field message } job { id done } } }";
constexpr std::string_view kOrderClose =
    "mutation OrderClose($input: OrderCloseInput!) { orderClose(input: $input) { order { id "
    "closed } " QOR_USER_ERRORS " } }";
constexpr std::string_view kCustomers =
    "query Customers($first: Int = 50, $after: String, $query: String) { customers(first: $first, "
    "after: $after, query: $query) { nodes { id displayName email updatedAt } " QOR_PAGE_INFO
    " } }";
constexpr std::string_view kCustomer =
    "query Customer($id: ID!) { customer(id: $id) { id displayName email updatedAt orders(first: "
    "25) { nodes { id name createdAt } } } }";
constexpr std::string_view kCustomerUpdate =
    "mutation CustomerUpdate($input: CustomerInput!) { customerUpdate(input: $input) { customer { "
    "id displayName updatedAt } " QOR_USER_ERRORS " } }";
// There are two levels of paging. Items default to 20 per page, each with up to 10 inventory
// levels, and both levels carry pageInfo. Quantities are limited to the "available" name.
constexpr std::string_view kInventoryLevels =
    "query InventoryLevels($first: Int = 20, $after: String, $query: String) { "
    "inventoryItems(first: $first, after: $after, query: $query) { nodes { id sku tracked "
    "inventoryLevels(first: 10) { nodes { id quantities(names: [\"available\"]) { name quantity "
    "} } " QOR_PAGE_INFO " } } " QOR_PAGE_INFO " } }";
// The @idempotent directive takes $idempotencyKey. inventoryAdjust below sets
// GraphQLIdempotencyVariable to that name.
constexpr std::string_view kInventoryAdjust =
    "mutation InventoryAdjust($input: InventoryAdjustQuantitiesInput!, $idempotencyKey: String!) "
    "{ inventoryAdjustQuantities(input: $input) @idempotent(key: $idempotencyKey) { "
    "inventoryAdjustmentGroup { createdAt reason changes { name delta } } " QOR_USER_ERRORS
    " } }";
constexpr std::string_view kFulfillmentCreate =
    "mutation FulfillmentCreate($fulfillment: FulfillmentV2Input!, $message: String) { "
    "fulfillmentCreateV2(fulfillment: $fulfillment, message: $message) { fulfillment { id status "
    "} " QOR_USER_ERRORS " } }";
// This uses the same @idempotent pattern as the inventory adjustment. The refund row names the
// same variable.
constexpr std::string_view kRefundCreate =
    "mutation RefundCreate($input: RefundInput!, $idempotencyKey: String!) { refundCreate(input: "
    "$input) @idempotent(key: $idempotencyKey) { refund { id createdAt } " QOR_USER_ERRORS " } }";
// parseErrors come back as data rather than as a GraphQL error. The caller has to inspect them
// alongside tableData.
constexpr std::string_view kShopifyQL =
    "query ShopifyQL($query: String!) { shop { currencyCode ianaTimezone } shopifyqlQuery(query: "
    "$query) { tableData { columns { name dataType displayName } rows } parseErrors } }";
// The caller supplies the whole inner query as a string. The returned operation ID is what the
// bulk sync polls on.
constexpr std::string_view kBulkRun =
    "mutation BulkRun($query: String!) { bulkOperationRunQuery(query: $query) { bulkOperation { "
    "id status } " QOR_USER_ERRORS " } }";
// This query takes no variables and reads only the app's current bulk operation, including its
// result and partial-data URLs.
constexpr std::string_view kCurrentBulk =
    "query CurrentBulk { currentBulkOperation { id status errorCode objectCount fileSize url "
    "partialDataUrl createdAt completedAt } }";
constexpr std::string_view kAccessScopes =
    "query CurrentAppAccessScopes { currentAppInstallation { accessScopes { handle } } }";
// Themes can be filtered by names and roles. $first defaults to 50.
constexpr std::string_view kThemes =
    "query Themes($first: Int = 50, $after: String, $names: [String!], $roles: [ThemeRole!]) { "
    "themes(first: $first, after: $after, names: $names, roles: $roles) { nodes { id name role "
    "createdAt updatedAt processing processingFailed themeStoreId } " QOR_PAGE_INFO " } }";
// The variable is spelled $theme_id, matching the required input key theme_id on the publish row.
constexpr std::string_view kThemePublish =
    "mutation ThemePublish($theme_id: ID!) { themePublish(id: $theme_id) { theme { id name role "
    "updatedAt } " QOR_USER_ERRORS " } }";
// Lists file metadata only, without bodies. Theme-level userErrors are selected next to the page.
constexpr std::string_view kThemeFiles =
    "query ThemeFiles($theme_id: ID!, $first: Int = 50, $after: String, $filenames: [String!]) { "
    "theme(id: $theme_id) { id files(first: $first, after: $after, filenames: $filenames) { nodes "
    "{ filename checksumMd5 contentType createdAt size updatedAt } " QOR_PAGE_INFO
    " userErrors { code filename } } } }";
// $asset_key is wrapped into a one-element filenames list with first: 1. The body union is
// selected in all three shapes (base64, text or URL), so whichever form is returned is read.
constexpr std::string_view kThemeFile =
    "query ThemeFile($theme_id: ID!, $asset_key: String!) { theme(id: $theme_id) { id files(first: "
    "1, filenames: [$asset_key]) { nodes { filename checksumMd5 contentType createdAt size "
    "updatedAt body { ... on OnlineStoreThemeFileBodyBase64 { contentBase64 } ... on "
    "OnlineStoreThemeFileBodyText { content } ... on OnlineStoreThemeFileBodyUrl { url } } } "
    "userErrors { code filename } } } }";
// Upserts may return a job with done, so completion is not implied by a successful response.
constexpr std::string_view kThemeFilesUpsert =
    "mutation ThemeFilesUpsert($theme_id: ID!, $files: [OnlineStoreThemeFilesUpsertFileInput!]!) "
    "{ themeFilesUpsert(themeId: $theme_id, files: $files) { upsertedThemeFiles { filename } job "
    "{ id done } " QOR_USER_ERRORS " } }";
// Takes a list of filenames, matching the required "files" input on the delete row.
constexpr std::string_view kThemeFilesDelete =
    "mutation ThemeFilesDelete($theme_id: ID!, $files: [String!]!) { themeFilesDelete(themeId: "
    "$theme_id, files: $files) { deletedThemeFiles { filename } " QOR_USER_ERRORS " } }";
// Unlike the other list queries, $first is Int! with no default, so callers must always pass it.
constexpr std::string_view kWebhookSubscriptions =
    "query WebhookSubscriptions($first: Int!, $after: String) { webhookSubscriptions(first: "
    "$first, after: $after) { nodes { id topic uri } " QOR_PAGE_INFO " } }";
constexpr std::string_view kWebhookSubscriptionCreate =
    "mutation WebhookSubscriptionCreate($topic: WebhookSubscriptionTopic!, $webhookSubscription: "
    "WebhookSubscriptionInput!) { webhookSubscriptionCreate(topic: $topic, webhookSubscription: "
    "$webhookSubscription) { webhookSubscription { id topic uri } " QOR_USER_ERRORS " } }";
constexpr std::string_view kWebhookSubscriptionDelete =
    "mutation WebhookSubscriptionDelete($id: ID!) { webhookSubscriptionDelete(id: $id) { "
    "deletedWebhookSubscriptionId " QOR_USER_ERRORS " } }";

#undef QOR_ORDER_FIELDS
#undef QOR_MONEY
#undef QOR_USER_ERRORS
#undef QOR_PAGE_INFO

// These are the scopes demanded by the pass-through and raw rows. They are all six write scopes,
// because those rows can post any document.
ShopifyStrings UnrestrictedScopes() {
  return {"write_products",  "write_orders", "write_customers",
          "write_inventory", "write_themes", "write_merchant_managed_fulfillment_orders"};
}

// A typed row posting its fixed document; the retry rule follows the risk.
OperationManifest GraphQLRow(std::string_view name, const domain::Risk& risk,
                             std::string_view description, std::string_view document,
                             ShopifyStrings scopes, std::optional<SyncSpec> sync,
                             ShopifyStrings required = {}) {
  // Builds one row for a fixed document. Callers may override fields afterwards, as the variants,
  // inventory, refund and webhook rows do.
  OperationManifest op;
  op.Name = name;
  op.Description = description;
  op.Risk = risk;
  op.Method = "POST";
  op.Path = kGraphQLPath;
  // kBodyGraphQL, together with GraphQLDocument, marks this as a fixed-document row. The
  // hand-built pass-through uses kBodyJSON and no document.
  op.Body = kBodyGraphQL;
  op.GraphQLDocument = document;
  op.RequiredScopes = std::move(scopes);
  op.Sync = std::move(sync);
  // Every row gets the idempotency header by default. The variants row clears it afterwards.
  op.IdempotencyHeader = builtin::kIdempotencyHeader;
  // This reads required before the move on the next line, so the order of these two lines matters.
  // An empty list gives typedSchema(nullopt); otherwise the schema is built with the required
  // names.
  op.InputSchema = typedSchema(required.empty() ? std::nullopt : std::optional(required));
  op.Required = std::move(required);
  // Retry follows risk. Reads get readRetry, writes get idempotentWriteRetry, and every other risk
  // gets noRetry. For example, refunds.create is destructive, so it gets noRetry even though it
  // carries an idempotency key.
  if (risk == domain::kRiskRead) {
    op.Retry = readRetry;
  } else if (risk == domain::kRiskWrite) {
    op.Retry = idempotentWriteRetry;
  } else {
    op.Retry = noRetry;
  }
  return op;
}

}  // namespace

Manifest shopifyManifest() {
  // The last argument is 8 << 20, which is 8388608. The connection origin and the access-token
  // header name come next to the version string here.
  Manifest m = builtin::Header("shopify", domain::kCapabilityCommerce, "2026-07",
                               kOriginShopifyConnection, "", "X-Shopify-Access-Token", "",
                               8 << 20);
  // products, orders and customers are each used by several rows, so they are lambdas that build a
  // fresh value per call. The plain values below are each used by exactly one row.
  const auto products = [] { return Sync("webhook_reconcile", "endCursor", true, "products"); };
  const auto orders = [] { return Sync("webhook_reconcile", "endCursor", true, "orders"); };
  const auto customers = [] { return Sync("webhook_reconcile", "endCursor", true, "customers"); };
  const auto collections = Sync("webhook_reconcile", "endCursor", true, "collections");
  const auto inventory = Sync("webhook_reconcile", "endCursor", true, "inventory");
  // The analytics sync is a snapshot with no cursor field and false as its third argument, unlike
  // the cursor-based syncs.
  const auto analytics = Sync("snapshot", "", false, "analytics");
  // Bulk operations are polled by id rather than paged by endCursor.
  const auto bulk = Sync("bulk_poll", "id", true, "bulk_operations");
  // Both bulk rows require every read scope, since a bulk query may touch any of these resources.
  const ShopifyStrings allReads = {"read_products", "read_orders", "read_customers",
                                   "read_inventory", "read_reports"};
  const domain::Risk read(domain::kRiskRead), write(domain::kRiskWrite),
      publish(domain::kRiskPublish), destructive(domain::kRiskDestructive);
  // Shorthand for rows that have no sync.
  const auto none = std::nullopt;

  // The required list {"product_id"} is kept in op.Required. The schema GraphQLRow builds from it
  // is replaced two lines down by shopifyProductVariantsSchema.
  OperationManifest variants = GraphQLRow(
      "commerce.shopify.products.variants.list", read,
      "List one product's variants with cursor pagination; follow pageInfo until hasNextPage is "
      "false before treating the result as complete",
      kProductVariants, {"read_products", "read_inventory"}, none, {"product_id"});
  // Links the caller's product_id input to the $productFilter variable, with "Product" as the last
  // field.
  variants.GraphQLIDSearchFilter =
      providers::GraphQLIDSearchFilter{"product_id", "productFilter", "product_id", "Product"};
  variants.InputSchema = shopifyProductVariantsSchema();
  // This is the only row without the idempotency header.
  variants.IdempotencyHeader.clear();

  OperationManifest inventoryAdjust =
      GraphQLRow("commerce.shopify.inventory.adjust", write, "Adjust inventory quantities",
                 kInventoryAdjust, {"write_inventory"}, none);
  // The write risk gives idempotentWriteRetry, and the key is passed as the named GraphQL
  // variable.
  inventoryAdjust.GraphQLIdempotencyVariable = "idempotencyKey";
  // Destructive risk gives noRetry from GraphQLRow. The idempotency variable is still set on the
  // next line.
  OperationManifest refund = GraphQLRow("commerce.shopify.refunds.create", destructive,
                                        "Create an order refund", kRefundCreate, {"write_orders"},
                                        none);
  refund.GraphQLIdempotencyVariable = "idempotencyKey";

  // The caller brings the whole GraphQL request; it is still a typed call on the fixed path.
  OperationManifest passThrough;
  passThrough.Name = "commerce.shopify.graphql";
  passThrough.Description = "Execute a GraphQL Admin API document at the fixed API version";
  passThrough.Risk = domain::kRiskRaw;
  passThrough.Method = "POST";
  passThrough.Path = kGraphQLPath;
  passThrough.Body = kBodyJSON;
  passThrough.RequiredScopes = UnrestrictedScopes();
  passThrough.IdempotencyHeader = builtin::kIdempotencyHeader;
  passThrough.InputSchema = typedSchema(std::nullopt);
  passThrough.Retry = idempotentWriteRetry;

  // GraphQLRow gives this write row idempotentWriteRetry, which the next line replaces with
  // noRetry. The empty scope list means no scope is demanded.
  OperationManifest webhookCreate = GraphQLRow(
      "commerce.shopify.webhook_subscriptions.create", write, "Create an app webhook subscription",
      kWebhookSubscriptionCreate, {}, none);
  webhookCreate.Retry = noRetry;

  // The raw policy allows only POST to kGraphQLPath, so the raw row reaches the same endpoint as
  // the typed rows.
  OperationManifest raw =
      builtin::RawRow("commerce.shopify.raw",
                      "Call the Shopify GraphQL Admin API on this shop and fixed API version",
                      RawPolicy{{"POST"}, {std::string(kGraphQLPath)}}, idempotentWriteRetry,
                      builtin::kIdempotencyHeader);
  raw.RequiredScopes = UnrestrictedScopes();

  // The pre-built rows are moved in. Those locals are empty afterwards and must not be read again.
  m.Operations = {
      GraphQLRow("commerce.shopify.products.list", read,
                 "List products with inventory quantity, tracking state, precision-aware total "
                 "and variant counts, and cursor completeness metadata",
                 kProducts, {"read_products", "read_inventory"}, products()),
      GraphQLRow("commerce.shopify.products.get", read,
                 "Read one product with inventory quantity, tracking state, and variant "
                 "completeness metadata",
                 kProduct, {"read_products", "read_inventory"}, products()),
      std::move(variants),
      GraphQLRow("commerce.shopify.products.create", write, "Create a product", kProductCreate,
                 {"write_products"}, products()),
      GraphQLRow("commerce.shopify.products.update", write, "Update a product", kProductUpdate,
                 {"write_products"}, products()),
      GraphQLRow("commerce.shopify.products.delete", destructive, "Delete a product",
                 kProductDelete, {"write_products"}, products()),
      GraphQLRow("commerce.shopify.collections.list", read, "List collections", kCollections,
                 {"read_products"}, collections),
      GraphQLRow("commerce.shopify.collections.get", read, "Read one collection", kCollection,
                 {"read_products"}, none),
      GraphQLRow("commerce.shopify.collections.create", write, "Create a collection",
                 kCollectionCreate, {"write_products"}, none),
      GraphQLRow("commerce.shopify.collections.update", write, "Update a collection",
                 kCollectionUpdate, {"write_products"}, none),
      GraphQLRow("commerce.shopify.collections.delete", destructive, "Delete a collection",
                 kCollectionDelete, {"write_products"}, none),
      GraphQLRow("commerce.shopify.orders.list", read,
                 "List minimized non-identifying order financials with line-item cost coverage "
                 "and cursor pagination",
                 kOrders, {"read_orders", "read_inventory"}, orders()),
      GraphQLRow("commerce.shopify.orders.get", read,
                 "Read one minimized non-identifying order with financials, line items, and "
                 "transactions",
                 kOrder, {"read_orders", "read_inventory"}, orders()),
      GraphQLRow("commerce.shopify.orders.cancel", destructive, "Cancel an order", kOrderCancel,
                 {"write_orders"}, orders()),
      GraphQLRow("commerce.shopify.orders.close", write, "Close an order", kOrderClose,
                 {"write_orders"}, orders()),
      GraphQLRow("commerce.shopify.customers.list", read, "List customers with cursor pagination",
                 kCustomers, {"read_customers"}, customers()),
      GraphQLRow("commerce.shopify.customers.get", read, "Read one customer and recent orders",
                 kCustomer, {"read_customers", "read_orders"}, customers()),
      GraphQLRow("commerce.shopify.customers.update", write, "Update a customer", kCustomerUpdate,
                 {"write_customers"}, customers()),
      GraphQLRow("commerce.shopify.inventory.levels.list", read,
                 "List inventory items and available quantities by inventory level with cursor "
                 "pagination",
                 kInventoryLevels, {"read_inventory"}, inventory),
      std::move(inventoryAdjust),
      GraphQLRow("commerce.shopify.fulfillments.create", publish, "Create a fulfilment",
                 kFulfillmentCreate, {"write_merchant_managed_fulfillment_orders"}, none),
      std::move(refund),
      GraphQLRow("commerce.shopify.analytics.shopifyql", read, "Run a ShopifyQL analytics query",
                 kShopifyQL, {"read_reports"}, analytics),
      GraphQLRow("commerce.shopify.bulk.run", write, "Start a bulk GraphQL query", kBulkRun,
                 allReads, bulk),
      GraphQLRow("commerce.shopify.bulk.current", read, "Read the current bulk operation",
                 kCurrentBulk, allReads, none),
      GraphQLRow("commerce.shopify.app.access_scopes", read,
                 "Read the access scopes currently granted to this app installation",
                 kAccessScopes, {}, none),
      std::move(passThrough),
      GraphQLRow("commerce.shopify.themes.list", read, "List Online Store themes", kThemes,
                 {"read_themes"}, none),
      GraphQLRow("commerce.shopify.themes.publish", publish,
                 "Publish a theme (write_themes exemption and feature gates required)",
                 kThemePublish, {"write_themes"}, none, {"theme_id"}),
      GraphQLRow("commerce.shopify.theme_files.list", read, "List files in a theme", kThemeFiles,
                 {"read_themes"}, none, {"theme_id"}),
      GraphQLRow("commerce.shopify.theme_files.get", read, "Read one theme file", kThemeFile,
                 {"read_themes"}, none, {"theme_id", "asset_key"}),
      GraphQLRow("commerce.shopify.theme_files.write", publish,
                 "Create or update theme files (write_themes exemption and feature gates "
                 "required)",
                 kThemeFilesUpsert, {"write_themes"}, none, {"theme_id", "files"}),
      GraphQLRow("commerce.shopify.theme_files.delete", destructive,
                 "Delete theme files (write_themes exemption and feature gates required)",
                 kThemeFilesDelete, {"write_themes"}, none, {"theme_id", "files"}),
      GraphQLRow("commerce.shopify.webhook_subscriptions.list", read,
                 "List app webhook subscriptions with cursor pagination", kWebhookSubscriptions,
                 {}, none),
      std::move(webhookCreate),
      GraphQLRow("commerce.shopify.webhook_subscriptions.delete", destructive,
                 "Delete an app webhook subscription", kWebhookSubscriptionDelete, {}, none),
      std::move(raw),
  };
  // Marks rows by name prefix, which today means the list, create and delete webhook rows. Any row
  // later given this prefix becomes internal-only too.
  for (OperationManifest& op : m.Operations) {
    if (op.Name.starts_with("commerce.shopify.webhook_subscriptions.")) op.InternalOnly = true;
  }
  return m;
}

}  // namespace portlatch::providers
