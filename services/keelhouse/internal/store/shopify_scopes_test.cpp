/*
 * Table test of the operation fence: each case names a provider, a scope list, an operation and
 * whether requireCurrentShopifyOperationScope should allow it, and each refusal must be
 * ErrForbidden.
 */
#include "services/keelhouse/internal/store/shopify_scopes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::store {
namespace {

using Scopes = std::vector<std::string>;

// Scopes outside the three families, so only operations that need no family pass with them.
const Scopes kProductsOnly = {"read_products", "read_inventory"};
// Read scopes for all three families, which is enough for graphql, raw and bulk.
const Scopes kAllThree = {"read_customers", "read_orders", "read_reports"};

struct Case {
  const char* name;
  const char* provider;
  Scopes scopes;
  const char* operation;
  bool allowed;
};

// The blank-padded graphql cases check trimming: '  commerce.shopify.graphql\t' still needs all
// three families and fails with customers and orders alone. 'Shopify' and another provider pass
// even with no scopes, because only the exact provider 'shopify' is checked.
const Case kCases[] = {
    {"orders without orders scope", "shopify", kProductsOnly, "commerce.shopify.orders.list",
     false},
    {"products need no family", "shopify", kProductsOnly, "commerce.shopify.products.list", true},
    {"fulfillments are orders",
     "shopify",
     {"write_orders"},
     "commerce.shopify.fulfillments.create",
     true},
    {"refunds are orders", "shopify", {"read_customers"}, "commerce.shopify.refunds.list", false},
    {"write_customers grants customers",
     "shopify",
     {"write_customers"},
     "commerce.shopify.customers.get",
     true},
    {"customers refused without",
     "shopify",
     {"read_orders"},
     "commerce.shopify.customers.get",
     false},
    {"shopifyql needs reports",
     "shopify",
     {"read_orders"},
     "commerce.shopify.analytics.shopifyql",
     false},
    {"shopifyql with reports",
     "shopify",
     {"read_reports"},
     "commerce.shopify.analytics.shopifyql",
     true},
    {"graphql with blanks needs all three",
     "shopify",
     {"read_customers", "read_orders"},
     "  commerce.shopify.graphql\t",
     false},
    {"graphql with all three", "shopify", kAllThree, " commerce.shopify.graphql ", true},
    {"raw needs all three",
     "shopify",
     {"read_orders", "read_reports"},
     "commerce.shopify.raw",
     false},
    {"bulk needs all three", "shopify", kAllThree, "commerce.shopify.bulk.run", true},
    {"scope names are case-sensitive",
     "shopify",
     {"READ_ORDERS"},
     "commerce.shopify.orders.get",
     false},
    {"other provider passes", "ledgerwhale", {}, "commerce.shopify.orders.list", true},
    {"provider name is exact", "Shopify", {}, "commerce.shopify.orders.list", true},
};

TEST(ShopifyScopeFence, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qor::Status s = requireCurrentShopifyOperationScope(c.provider, c.scopes, c.operation);
    EXPECT_EQ(s.has_value(), c.allowed);
    // An allowed case has no error to inspect.
    if (!s) {
      EXPECT_TRUE(s.error().Is(domain::ErrForbidden));
    }
  }
}

}  // namespace
}  // namespace keelhouse::store
