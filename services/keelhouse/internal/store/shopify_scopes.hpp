#pragma once
// The commerce platform's scope families and the fence that keeps provider activity on
// customers, orders and reports from being recorded once the merchant's grant no longer
// covers them. The revoked-scope purge reads the same families. Pure; thread-safe.

#include <span>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"

namespace keelhouse::store {

enum class ShopifyScopeFamily { kCustomers, kOrders, kReports };

// Whether the scope list grants the family (exact, case-sensitive scope names):
// customers by "read_customers" or "write_customers", orders by "read_orders" or
// "write_orders", reports by "read_reports".
bool ShopifyScopeFamilyGranted(ShopifyScopeFamily family, std::span<const std::string> scopes);

// domain::ErrForbidden when the provider is "shopify" and the trimmed operation touches a
// family the scopes do not grant; every other provider passes.
qor::Status requireCurrentShopifyOperationScope(std::string_view provider,
                                                std::span<const std::string> scopes,
                                                std::string_view operation);

}  // namespace keelhouse::store
