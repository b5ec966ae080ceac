#pragma once
// The commerce platform's scope families and the fence that keeps provider activity on
// customers, orders and reports from being recorded once the merchant's grant no longer
// covers them. The revoked-scope purge reads the same families, and the install steps share
// the per-shop lock. Pure unless said otherwise; thread-safe.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace qor::pg {
class Tx;
}  // namespace qor::pg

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

// Inside the caller's transaction, which holds the connection row: erases what the
// connection (its UUID) stored under families the new scope list no longer grants and
// redacts its audit trail on the authority of transition_id ("install-state:<id>" or
// "pending-install:<id>"), which must still be valid. Writes nothing when all three families
// are granted. Errors go through Classify (a transition the audit trigger refuses is
// conflict).
qor::Status purgeRevokedShopifyScopeData(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                         std::string_view connection_id,
                                         std::string_view workspace_id,
                                         const std::vector<std::string>& scopes,
                                         std::string_view transition_id);

// The per-shop transaction advisory lock that serialises a shop's install exchanges, claims
// and app uninstalls; errors go through Classify.
qor::Status LockShopifyInstallShop(const qor::Ctx& ctx, qor::pg::Tx& tx, std::string_view shop);

}  // namespace keelhouse::store
