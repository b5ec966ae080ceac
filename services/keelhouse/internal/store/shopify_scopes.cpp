/*
 * Maps a commerce-platform operation name to the scope families it touches, and refuses the
 * operation when the connection's scope list grants none of the names for one of those families.
 * requireCurrentShopifyOperationScope trims the operation, asks RequiredFamilies for the families,
 * and checks each with ShopifyScopeFamilyGranted, stopping at the first family that is not
 * granted.
 */
#include "services/keelhouse/internal/store/shopify_scopes.hpp"

#include <initializer_list>
#include <vector>

#include "libs/text/text.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::store {
namespace {

using Family = ShopifyScopeFamily;

// Matches on prefixes: fulfillments and refunds count as orders, shopifyql matches only by its
// exact name, and bulk, graphql and raw require all three families. Anything else, such as
// commerce.shopify.products.list, needs no family and always passes.
std::vector<Family> RequiredFamilies(std::string_view operation) {
  auto starts = [&](std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes) {
      if (operation.starts_with(p)) return true;
    }
    return false;
  };
  if (starts({"commerce.shopify.customers."})) return {Family::kCustomers};
  if (starts({"commerce.shopify.orders.", "commerce.shopify.fulfillments.",
              "commerce.shopify.refunds."})) {
    return {Family::kOrders};
  }
  if (operation == "commerce.shopify.analytics.shopifyql") return {Family::kReports};
  if (starts({"commerce.shopify.bulk."}) || operation == "commerce.shopify.graphql" ||
      operation == "commerce.shopify.raw") {
    return {Family::kCustomers, Family::kOrders, Family::kReports};
  }
  return {};
}

}  // namespace

bool ShopifyScopeFamilyGranted(ShopifyScopeFamily family, std::span<const std::string> scopes) {
  auto any = [&](std::initializer_list<std::string_view> names) {
    for (const std::string& s : scopes) {
      for (std::string_view n : names) {
        if (s == n) return true;
      }
    }
    return false;
  };
  switch (family) {
    case Family::kCustomers:
      return any({"read_customers", "write_customers"});
    case Family::kOrders:
      return any({"read_orders", "write_orders"});
    case Family::kReports:
      return any({"read_reports"});
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

qor::Status requireCurrentShopifyOperationScope(std::string_view provider,
                                                std::span<const std::string> scopes,
                                                std::string_view operation) {
  // The comparison is exact, so 'Shopify' or any other spelling passes unchecked.
  if (provider != "shopify") return qor::Ok();
  for (Family f : RequiredFamilies(qor::text::TrimSpace(operation))) {
    if (!ShopifyScopeFamilyGranted(f, scopes)) {
      return qor::Fail(domain::ErrForbidden, "operation outside the connection's granted scopes");
    }
  }
  return qor::Ok();
}

}  // namespace keelhouse::store
