/*
 * Implements each Repository method by forwarding to the store query of the same name with the
 * held Postgres reference. StoreRepository adds no checks and no state, and returns the store's
 * results and errors unchanged.
 */
#include "services/keelhouse/internal/admin/repository.hpp"

#include "services/keelhouse/internal/store/admin_queries.hpp"

namespace keelhouse::admin {

Result<FeatureFlag> StoreRepository::GetFeatureFlag(const Ctx& ctx, std::string_view key) {
  return store::GetFeatureFlag(db_, ctx, key);
}

Result<std::vector<WorkspaceRecord>> StoreRepository::ListAdminWorkspaces(const Ctx& ctx,
                                                                          const WorkspaceQuery& q) {
  return store::ListAdminWorkspaces(db_, ctx, q);
}

Result<std::vector<FeatureFlag>> StoreRepository::ListFeatureFlags(const Ctx& ctx) {
  return store::ListFeatureFlags(db_, ctx);
}

Result<OverviewData> StoreRepository::ReadAdminOverview(const Ctx& ctx) {
  return store::ReadAdminOverview(db_, ctx);
}

// The audit actor passes through as given; Service::UpdateFeatureFlag checks that its ids are
// present before this call.
Result<FeatureFlag> StoreRepository::UpdateFeatureFlag(const Ctx& ctx, std::string_view key,
                                                       bool enabled, const AuditActor& actor) {
  return store::UpdateFeatureFlag(db_, ctx, key, enabled, actor);
}

}  // namespace keelhouse::admin
