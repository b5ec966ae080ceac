#pragma once
// The storage platform administration needs, and its implementation over the store.

#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/admin/records.hpp"

namespace keelhouse::store {
class Postgres;
}  // namespace keelhouse::store

namespace keelhouse::admin {

using qor::Ctx;
using qor::Result;
using qor::Status;

// Calls block: worker threads only. Implementations are safe for concurrent use. Errors are
// the store's classified errors (domain::ErrNotFound for an unknown flag key).
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<FeatureFlag> GetFeatureFlag(const Ctx& ctx, std::string_view key) = 0;
  virtual Result<std::vector<WorkspaceRecord>> ListAdminWorkspaces(const Ctx& ctx,
                                                                   const WorkspaceQuery& q) = 0;
  virtual Result<std::vector<FeatureFlag>> ListFeatureFlags(const Ctx& ctx) = 0;
  virtual Result<OverviewData> ReadAdminOverview(const Ctx& ctx) = 0;
  virtual Result<FeatureFlag> UpdateFeatureFlag(const Ctx& ctx, std::string_view key, bool enabled,
                                                const AuditActor& actor) = 0;
};

// The store's queries (store/admin_queries.hpp) as a Repository. Holds the store by reference
// (not owned; it must outlive this object).
class StoreRepository final : public Repository {
 public:
  explicit StoreRepository(store::Postgres& db) : db_(db) {}
  Result<FeatureFlag> GetFeatureFlag(const Ctx& ctx, std::string_view key) override;
  Result<std::vector<WorkspaceRecord>> ListAdminWorkspaces(const Ctx& ctx,
                                                           const WorkspaceQuery& q) override;
  Result<std::vector<FeatureFlag>> ListFeatureFlags(const Ctx& ctx) override;
  Result<OverviewData> ReadAdminOverview(const Ctx& ctx) override;
  Result<FeatureFlag> UpdateFeatureFlag(const Ctx& ctx, std::string_view key, bool enabled,
                                        const AuditActor& actor) override;

 private:
  store::Postgres& db_;
};

}  // namespace keelhouse::admin
