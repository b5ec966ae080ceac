/*
 * Runs the reconciliation pass against a fresh Postgres database, with the in-memory nativehost
 * workspaces as the client and time driven by a fake clock. Each test seeds workspaces and runtime
 * rows with raw SQL, runs whole passes and reads columns back to check statuses, generations,
 * deletion marks and purges. The seam repository lets a test change the database between a row's
 * listing and its recording, and it keeps every purge limit the service passes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/nativehost/workspaces.hpp"
#include "services/keelhouse/internal/runtimeplane/service.hpp"
#include "services/keelhouse/internal/store/deletion.hpp"
#include "services/keelhouse/internal/store/runtimes.hpp"

namespace keelhouse::runtimeplane {
namespace {

using namespace std::chrono_literals;
using qor::pg::Param;

const qor::Time kStart = qor::Time(std::chrono::seconds(1'900'000'000));

// The store, with a seam between the listing and each recording, and the purge limits seen.
class SeamRepository final : public Repository {
 public:
  // Every call is delegated to the real runtime-plane store, built on the same database.
  explicit SeamRepository(store::Postgres& db) : store_(db) {}
  // Runs inside ObserveRuntime just before the store records, after the client has applied the
  // row, so a change made here is not in the listing the pass worked from.
  std::function<void()> before_observe;
  std::vector<int> purge_limits;

  Result<std::vector<Intent>> ListRuntimeIntents(const Ctx& ctx) override {
    return store_.ListRuntimeIntents(ctx);
  }
  Status ObserveRuntime(const Ctx& ctx, std::string_view ws, const Observed& o) override {
    if (before_observe) before_observe();
    return store_.ObserveRuntime(ctx, ws, o);
  }
  Status MarkRuntimeDeleted(const Ctx& ctx, std::string_view ws, qor::Time at) override {
    return store_.MarkRuntimeDeleted(ctx, ws, at);
  }
  Result<std::vector<std::string>> PurgeExpiredWorkspaces(const Ctx& ctx, qor::Time now,
                                                          int limit) override {
    purge_limits.push_back(limit);
    return store_.PurgeExpiredWorkspaces(ctx, now, limit);
  }

 private:
  store::RuntimePlaneRepository store_;
};

class PlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own fresh database with a pool of four connections, so no rows carry over
    // between tests.
    auto pool = database::FreshTestPool(4);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<store::Postgres>(*pool_);
    repository_ = std::make_unique<SeamRepository>(*db_);
    // The service gets the seam repository, the in-memory client and the fake clock, so the pass
    // time is the clock's current value.
    service_ = std::make_unique<Service>(*repository_, client_, clock_);
  }
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }
  // Returns the first column of the first row as text, or an empty string when there are no rows
  // or no columns; a failed statement fails the test and also yields an empty string.
  std::string Sql(std::string_view sql, const std::vector<Param>& params = {}) {
    auto rows = pool_->Query(Ctx(), sql, params);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().Message());
    if (!rows || rows->empty() || rows->ColumnCount() == 0) return "";
    return std::string(rows->front().Text(0));
  }
  // A workspace with its runtime row; legacy rows as the migrations left them.
  std::string Workspace(bool legacy, std::string_view desired = "Running", int generation = 3) {
    // The counter keeps slugs unique across the workspaces of one test.
    const std::string slug = "ws-" + std::to_string(++seq_);
    std::string id =
        Sql("INSERT INTO workspaces (name, slug) VALUES ($1, $1) RETURNING id::text", {slug});
    // Legacy rows start in status starting and native rows in stopped, so a pass that touches a
    // row shows in its status.
    Sql("INSERT INTO workspace_runtimes (workspace_id, resource_name, legacy_compute, "
        "desired_state, status, generation) VALUES ($1::uuid, $2, $3, $4, $5::runtime_status, $6)",
        {id, "rt-" + slug, legacy, desired, legacy ? "starting" : "stopped", generation});
    return id;
  }
  std::string Row(std::string_view ws, std::string_view columns) {
    // Joins the runtime row to its workspace and glues the asked columns with '|', so booleans
    // read as t or f and a row reads, for example, ready|ready|3|3.
    return Sql(std::string("SELECT concat_ws('|', ") + std::string(columns) +
                   ") FROM workspace_runtimes r JOIN workspaces w ON w.id = r.workspace_id "
                   "WHERE r.workspace_id = $1::uuid",
               {ws});
  }
  bool Exists(std::string_view ws) {
    return Sql("SELECT count(*) FROM workspaces WHERE id = $1::uuid", {ws}) == "1";
  }
  // Returns nullopt both when the mark is null and when the query fails; a failed query also fails
  // the test.
  std::optional<qor::Time> DeletedMark(std::string_view ws) {
    auto row = pool_->QueryRow(
        Ctx(), "SELECT resource_deleted_at FROM workspace_runtimes WHERE workspace_id = $1::uuid",
        {ws});
    EXPECT_TRUE(row);
    if (!row) return std::nullopt;
    auto t = row->Get<std::optional<qor::Time>>(0);
    EXPECT_TRUE(t);
    return t ? *t : std::nullopt;
  }
  std::vector<std::string> Pass() {
    std::vector<std::string> out;
    for (const Error& e : service_->ReconcileAll(Ctx())) out.push_back(e.Message());
    return out;
  }
  void SoftDelete(std::string_view ws, qor::Time at) {
    ASSERT_TRUE(store::SoftDeleteWorkspace(*db_, Ctx(), ws, at));
  }
  // Gives the workspace an audit event and an approval request, dependent rows that must disappear
  // with it when it is purged.
  void AuditAndApproval(std::string_view ws) {
    Sql("INSERT INTO audit_events (workspace_id, action, resource_type) "
        "VALUES ($1::uuid, 'workspace.updated', 'workspace')",
        {ws});
    Sql("INSERT INTO approval_requests (workspace_id, requested_by_kind, requested_by_id, action, "
        "risk_class, payload, payload_hash, expires_at) VALUES ($1::uuid, 'system', 'sys', "
        "'noop', 'read', '{}', '\\x00', now() + interval '1 hour')",
        {ws});
  }
  std::string Count(std::string_view table, std::string_view ws) {
    return Sql(std::string("SELECT count(*) FROM ") + std::string(table) +
                   " WHERE workspace_id = $1::uuid",
               {ws});
  }

  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<store::Postgres> db_;
  std::unique_ptr<SeamRepository> repository_;
  // The fake clock starts at kStart, which the SQL checks below spell as 2030-03-17 17:46:40+00.
  qor::FakeClock clock_{kStart};
  nativehost::Workspaces client_{clock_};
  std::unique_ptr<Service> service_;
  int seq_ = 0;
};

TEST_F(PlaneTest, WithoutLegacyRowsThePurgeStillRuns) {
  const std::string native = Workspace(false);
  EXPECT_TRUE(Pass().empty());
  // A pass with no legacy rows still calls the purge once, with the limit of 100.
  EXPECT_EQ(repository_->purge_limits, std::vector<int>{100});
  // The native row never reaches the client: nothing was applied for it.
  EXPECT_TRUE(client_.Get(Ctx(), native).error().Is(domain::ErrNotFound));
}

TEST_F(PlaneTest, LegacyRowsMirrorTheirDesiredState) {
  const std::string running = Workspace(true, "Running", 3);
  const std::string stopped = Workspace(true, "Stopped", 4);
  const std::string ahead = Workspace(true, "Running", 2);
  // An observed generation of 9 above the generation of 2, plus a stale last error, checks that
  // the pass keeps the higher observed generation and still clears the error.
  Sql("UPDATE workspace_runtimes SET observed_generation = 9, last_error = 'old' "
      "WHERE workspace_id = $1::uuid",
      {ahead});
  ASSERT_TRUE(Pass().empty());
  struct Case {
    const char* name;
    std::string ws;
    const char* want;
  };
  const Case kCases[] = {
      {"running", running, "ready|ready|3|3"},
      {"stopped", stopped, "stopped|stopped|4|4"},
      {"higher observed generation kept", ahead, "ready|ready|2|9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Row(c.ws, "r.status, w.runtime_status, r.generation, r.observed_generation"),
              c.want);
    // Every reconciled row loses its last error and gets the pass time as its reconcile time.
    EXPECT_EQ(Row(c.ws, "r.last_error IS NULL, r.last_reconciled_at = '2030-03-17 17:46:40+00'"),
              "t|t");
  }
}

TEST_F(PlaneTest, ChangesBetweenListingAndRecordingAreConflicts) {
  const std::string ws = Workspace(true, "Running", 3);
  // The rollout case names agt_default as its default agent, so the agent row is created first.
  Sql("INSERT INTO agents (id, workspace_id, name) VALUES ('agt_default', $1::uuid, 'Default')",
      {ws});
  struct Case {
    const char* name;
    const char* change;
    const char* want_generation;
  };
  const Case kCases[] = {
      {"generation raised",
       "UPDATE workspace_runtimes SET generation = generation + 1 WHERE workspace_id = $1::uuid",
       "4"},
      {"rollout created",
       "INSERT INTO collaboration_pivot_rollouts (workspace_id, default_agent_id, "
       "legacy_runtime_name, operation, operation_generation) "
       "VALUES ($1::uuid, 'agt_default', 'rt', 'cutover', 1)",
       "4"},
      {"fence moved",
       "UPDATE collaboration_pivot_rollouts SET operation_generation = operation_generation + 1 "
       "WHERE workspace_id = $1::uuid",
       "4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = Row(ws, "r.status, w.runtime_status, r.observed_generation");
    // The change runs after the client applied the row but before the store records it, so the
    // recording carries a stale generation or fence.
    repository_->before_observe = [&] { Sql(c.change, {ws}); };
    // The store refuses the stale observation with a conflict, and the row stays as it was.
    EXPECT_EQ(Pass(), std::vector<std::string>{"conflict"});
    EXPECT_EQ(Row(ws, "r.status, w.runtime_status, r.observed_generation"), before);
    repository_->before_observe = nullptr;
    // A pass without the seam records the new state. The generation reads 4 in every case because
    // the first case raised it and the later cases leave it alone.
    ASSERT_TRUE(Pass().empty());
    EXPECT_EQ(Row(ws, "r.status, r.observed_generation"),
              std::string("ready|") + c.want_generation);
    // Putting the status back to starting gives the next case a recording it can see.
    Sql("UPDATE workspace_runtimes SET status = 'starting' WHERE workspace_id = $1::uuid", {ws});
  }
}

TEST_F(PlaneTest, DeletedLegacyWorkspaceIsMarkedOnceAndPurgedWhenDue) {
  const std::string recent = Workspace(true);
  const std::string due = Workspace(true);
  AuditAndApproval(due);
  AuditAndApproval(recent);
  // recent is soft-deleted one day before the pass and due eight days before.
  SoftDelete(recent, kStart - 24h);
  SoftDelete(due, kStart - 24h * 8);

  ASSERT_TRUE(Pass().empty());
  // One pass removes the due workspace together with its audit events and approval requests.
  EXPECT_FALSE(Exists(due));
  EXPECT_EQ(Count("audit_events", due), "0");
  EXPECT_EQ(Count("approval_requests", due), "0");
  // The recent workspace is not yet due: its runtime is marked gone at the pass time and its
  // status becomes pending_deletion.
  EXPECT_EQ(DeletedMark(recent), kStart);
  EXPECT_EQ(Row(recent, "r.status"), "pending_deletion");

  clock_.Advance(10s);
  ASSERT_TRUE(Pass().empty());
  // Ten seconds later the mark keeps its first time, while the reconcile time moves to the second
  // pass.
  EXPECT_EQ(DeletedMark(recent), kStart);
  EXPECT_EQ(Row(recent, "r.last_reconciled_at = '2030-03-17 17:46:50+00'"), "t");
  // The recent workspace's audit row survives because the workspace has not been purged.
  EXPECT_EQ(Count("audit_events", recent), "1");
}

TEST_F(PlaneTest, CancelledPassStopsBeforeTheNextRowAndDoesNotPurge) {
  const std::string first = Workspace(true);
  const std::string second = Workspace(true);
  const std::string due = Workspace(true);
  SoftDelete(due, kStart - 24h * 8);
  // due is soft-deleted and already marked eight days back, so only the skipped purge keeps it in
  // place.
  ASSERT_TRUE(store::MarkRuntimeDeleted(*db_, Ctx(), due, kStart - 24h * 8));
  auto [ctx, cancel] = Ctx().WithCancel();
  // Cancelling inside the first row's recording lets that row finish; the check before the second
  // row then ends the pass.
  repository_->before_observe = cancel;
  auto errors = service_->ReconcileAll(ctx);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors.back().Is(qor::ErrorKind::kCanceled)) << errors.back().Message();
  // first was applied to the client; second never was.
  EXPECT_TRUE(client_.Get(Ctx(), first));
  EXPECT_TRUE(client_.Get(Ctx(), second).error().Is(domain::ErrNotFound));
  // No purge call was made, which is why the due workspace still exists.
  EXPECT_TRUE(repository_->purge_limits.empty());
  EXPECT_TRUE(Exists(due));
}

// Native rows: a live one is never touched; a deleted one is marked (nothing to tear down)
// so that the purge takes it once its retention has passed.
TEST_F(PlaneTest, NativeRowsLiveUntouchedDeletedMarkedAndPurged) {
  const std::string live = Workspace(false);
  const std::string recent = Workspace(false);
  const std::string old = Workspace(false);
  const std::string legacy = Workspace(true);
  // old is deleted six days before the pass, so the first pass marks it but does not purge it.
  SoftDelete(old, kStart - 24h * 6);
  SoftDelete(recent, kStart - 24h);
  const std::string live_before = Row(live, "r.status, r.generation, r.updated_at");
  const std::string legacy_name = Row(legacy, "r.resource_name");

  ASSERT_TRUE(Pass().empty());
  EXPECT_EQ(Row(live, "r.status, r.generation, r.updated_at"), live_before);
  // Deleted native rows are marked with the pass time even though nothing is torn down.
  EXPECT_EQ(DeletedMark(old), kStart);
  EXPECT_EQ(DeletedMark(recent), kStart);
  EXPECT_TRUE(Exists(old));

  clock_.Advance(24h + 1s);  // old is now past its 7 days
  ASSERT_TRUE(Pass().empty());
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(recent));
  EXPECT_EQ(DeletedMark(recent), kStart);
  EXPECT_EQ(Row(live, "r.status, r.generation, r.updated_at"), live_before);
  // The legacy row in the same passes is applied as usual and keeps its resource name.
  EXPECT_EQ(Row(legacy, "r.resource_name, r.status"), legacy_name + "|ready");
}

}  // namespace
}  // namespace keelhouse::runtimeplane
