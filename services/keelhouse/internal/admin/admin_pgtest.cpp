/*
 * Runs the admin service against a real Postgres test database through the store-backed
 * repository, so paging, overview counts and feature flag updates are checked against actual SQL.
 * SetUp builds a fresh pool, then the store, the repository and the service in that order, empties
 * the workspaces table and inserts one user to act as the audit actor. The Workspace helper seeds
 * a workspace with its runtime row, and a fake clock fixes the time the service reports.
 */
#include <gtest/gtest.h>

#include <set>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/admin/repository.hpp"
#include "services/keelhouse/internal/admin/service.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace keelhouse::admin {
namespace {

using namespace std::chrono_literals;

const qor::Time kT0 = qor::Time(std::chrono::seconds(1'767'225'600));  // 2026-01-01T00:00:00Z
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";

class AdminServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = database::FreshTestPool();
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<store::Postgres>(*pool_);
    repo_ = std::make_unique<StoreRepository>(*db_);
    // The capacity {3, 100, 50} allows three active runtimes and a 100 GiB pool with a 50 percent
    // high-water mark, so the overview test can exceed both limits with a handful of rows.
    auto service = Service::NewService(*repo_, {3, 100, 50}, clock_);
    ASSERT_TRUE(service) << service.error().Message();
    service_.emplace(std::move(*service));
    // Clearing workspaces first keeps rows from earlier runs out of the counts and pages.
    Exec("DELETE FROM workspaces");
    // The flag update test acts as this user and expects its id as the flag's updater.
    Exec("INSERT INTO users (id, identity_id, email) VALUES ($1, 'idn-1', 'one@example.com')",
         {kUser});
  }
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }
  void Exec(std::string_view sql, std::vector<qor::pg::Param> params = {}) {
    auto r = pool_->Exec(Ctx(), sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  int64_t Count(std::string_view sql) {
    auto row = pool_->QueryRow(Ctx(), sql);
    // Count yields -1 when the query fails, after recording the failure, so the caller's equality
    // check fails too.
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? *row->Get<int64_t>(0) : -1;
  }
  void Workspace(int n, qor::Time created_at, const char* status, int storage_gib, bool deleted) {
    char id[40];
    // Ids differ only in the last twelve digits, n zero-padded, so workspace 4 sorts above
    // workspace 1 when creation times tie.
    std::snprintf(id, sizeof id, "bbbbbbbb-0000-4000-8000-%012d", n);
    const std::string slug = "ws-" + std::to_string(n);
    std::optional<qor::Time> deleted_at;
    // A deleted workspace gets deleted_at an hour after creation; the reused $5 puts the same
    // value in purge_after.
    if (deleted) deleted_at = created_at + 1h;
    Exec(
        "INSERT INTO workspaces (id, name, slug, created_at, deleted_at, purge_after) "
        "VALUES ($1, $2, $3, $4, $5, $5)",
        {std::string(id), "Workspace " + std::to_string(n), slug, created_at,
         deleted_at ? qor::pg::Param(*deleted_at) : std::nullopt});
    Exec(
        "INSERT INTO workspace_runtimes (workspace_id, resource_name, status, storage_gib, "
        "legacy_compute) VALUES ($1, $2, $3::runtime_status, $4, false)",
        {std::string(id), slug, status, storage_gib});
  }

  // Members are destroyed in reverse order, so service_ goes first and pool_ last, after
  // everything that uses it.
  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<store::Postgres> db_;
  std::unique_ptr<StoreRepository> repo_;
  qor::FakeClock clock_{kT0 + 24h};
  std::optional<Service> service_;
};

TEST_F(AdminServiceTest, PagingVisitsEveryWorkspaceOnce) {
  // Seven workspaces, four sharing one creation instant, one soft-deleted.
  for (int n = 1; n <= 4; ++n) Workspace(n, kT0, "ready", 10, n == 2);
  for (int n = 5; n <= 7; ++n) Workspace(n, kT0 - std::chrono::minutes(n), "stopped", 10, false);

  struct Case {
    const char* name;
    int limit;
    std::size_t want_pages;
  };
  const Case kCases[] = {
      {"pages of 2", 2, 4}, {"pages of 3", 3, 3}, {"exact page", 7, 1}, {"page + 1", 6, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    std::string cursor;
    std::size_t pages = 0;
    // The guard caps the walk at twenty pages, so a cursor that never empties ends the loop
    // instead of hanging the test.
    for (int guard = 0; guard < 20; ++guard) {
      auto page = service_->Workspaces(Ctx(), "", "", cursor, c.limit);
      ASSERT_TRUE(page) << page.error().Message();
      ++pages;
      EXPECT_LE(page->items.size(), static_cast<std::size_t>(c.limit));
      for (const WorkspaceRecord& r : page->items) seen.push_back(r.id);
      if (page->next_cursor.empty()) break;
      cursor = page->next_cursor;
    }
    EXPECT_EQ(pages, c.want_pages);
    // Seven ids that are all distinct mean no row is skipped or repeated across page boundaries;
    // the soft-deleted workspace is listed too.
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 7u);
    // Newest first, ties by id descending.
    EXPECT_EQ(seen.front(), "bbbbbbbb-0000-4000-8000-000000000004");
    EXPECT_EQ(seen.back(), "bbbbbbbb-0000-4000-8000-000000000007");
  }
  // The status filter is trimmed and matches workspaces 1 to 4, including the deleted one.
  auto ready = service_->Workspaces(Ctx(), "", " ready ", "", 50);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->items.size(), 4u);
  // A cursor the service cannot read is refused as a conflict.
  auto bad = service_->Workspaces(Ctx(), "", "", "bm90IGEgY3Vyc29y", 50);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(domain::ErrConflict));
}

TEST_F(AdminServiceTest, OverviewOverTheStore) {
  Workspace(1, kT0, "ready", 25, false);
  Workspace(2, kT0, "starting", 25, false);
  Workspace(3, kT0, "provisioning", 20, false);
  Workspace(4, kT0, "degraded", 10, false);
  Workspace(5, kT0, "ready", 25, true);  // deleted: neither active nor allocated
  auto o = service_->Overview(Ctx());
  ASSERT_TRUE(o) << o.error().Message();
  // generated_at comes from the fake clock, set a day after kT0.
  EXPECT_EQ(o->generated_at, kT0 + 24h);
  EXPECT_EQ(o->workspace_count, 4);
  EXPECT_EQ(o->deleted_workspace_count, 1);
  EXPECT_EQ(o->capacity.max_active_runtimes, 3);
  // Ready, starting, provisioning and degraded count as active while the deleted workspace does
  // not, giving 4 against a limit of 3, so no slots remain.
  EXPECT_EQ(o->capacity.active_runtimes, 4);
  EXPECT_EQ(o->capacity.available_runtime_slots, 0);
  EXPECT_EQ(o->capacity.storage_high_water_gib, 50);
  // Allocated storage is 25 + 25 + 20 + 10 = 80 GiB, over the 50 GiB high-water mark, so available
  // storage is held at 0 rather than going negative.
  EXPECT_EQ(o->capacity.allocated_storage_gib, 80);
  EXPECT_EQ(o->capacity.available_storage_gib, 0);
  // Seven entries from four seeded statuses show that statuses with no workspace are still
  // reported.
  EXPECT_EQ(o->runtime_statuses.size(), 7u);
}

TEST_F(AdminServiceTest, FeatureFlagsThroughTheService) {
  const AuditActor actor{kUser, "idn-1", "req-1", "127.0.0.1", "test"};
  // No flag row is inserted by this test, so these flags and their states come from the database
  // as the test pool provides it.
  auto on = service_->FeatureFlagEnabled(Ctx(), "public_workspace_creation");
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  auto unavailable = service_->FeatureFlagEnabled(Ctx(), "direct_meta_ads");
  ASSERT_TRUE(unavailable);
  EXPECT_FALSE(*unavailable);
  auto unknown = service_->FeatureFlagEnabled(Ctx(), "no_such_flag");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(domain::ErrNotFound));

  // Refused by the service: nothing reaches the table or the audit log.
  for (const char* key : {"ab", "Public_workspace_creation"}) {
    SCOPED_TRACE(key);
    auto f = service_->UpdateFeatureFlag(Ctx(), key, false, actor);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(domain::ErrConflict));
  }
  // An actor without a request id is refused as well, before anything is written.
  auto no_request = service_->UpdateFeatureFlag(Ctx(), "public_workspace_creation", false,
                                                {kUser, "idn-1", "", "", ""});
  ASSERT_FALSE(no_request);
  EXPECT_TRUE(no_request.error().Is(domain::ErrConflict));
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), 0);

  auto off = service_->UpdateFeatureFlag(Ctx(), "public_workspace_creation", false, actor);
  ASSERT_TRUE(off) << off.error().Message();
  auto now_off = service_->FeatureFlagEnabled(Ctx(), "public_workspace_creation");
  ASSERT_TRUE(now_off);
  EXPECT_FALSE(*now_off);
  auto flags = service_->FeatureFlags(Ctx());
  ASSERT_TRUE(flags);
  // After the update the list still holds three flags, the updated one third with kUser as its
  // updater, and exactly one audit event records the change.
  ASSERT_EQ(flags->size(), 3u);
  EXPECT_EQ((*flags)[2].key, "public_workspace_creation");
  EXPECT_EQ((*flags)[2].updated_by, kUser);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events "
                  "WHERE action = 'platform.feature_flag_updated'"),
            1);
}

}  // namespace
}  // namespace keelhouse::admin
