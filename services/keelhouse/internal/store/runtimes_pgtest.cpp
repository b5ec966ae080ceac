/*
 * Postgres-backed tests of ObserveRuntime's refusals and of the constraints and defaults of the
 * workspace_runtimes table. SetUp gives each test a fresh pool of four connections and wraps it in
 * a Postgres store. Sql runs one query and returns the first column of the first row as text.
 * Workspace inserts a workspace with a unique slug and returns its id.
 */
#include <gtest/gtest.h>

#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/runtimes.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;
using qor::pg::Param;

class RuntimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = database::FreshTestPool(4);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<Postgres>(*pool_);
  }
  // Each call makes a new context with a 30s timeout, so statements do not share a deadline.
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }
  std::string Sql(std::string_view sql, const std::vector<Param>& params = {}) {
    auto rows = pool_->Query(Ctx(), sql, params);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().Message());
    // '' also covers statements that return no columns, so Sql serves for plain updates too.
    if (!rows || rows->empty() || rows->ColumnCount() == 0) return "";
    return std::string(rows->front().Text(0));
  }
  std::string Workspace() {
    // The counter keeps slugs unique within one test.
    const std::string slug = "ws-" + std::to_string(++seq_);
    return Sql("INSERT INTO workspaces (name, slug) VALUES ($1, $1) RETURNING id::text", {slug});
  }

  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<Postgres> db_;
  int seq_ = 0;
};

TEST_F(RuntimesTest, RefusedObservationsRunNoStatement) {
  const std::string ws = Workspace();
  Sql("INSERT INTO workspace_runtimes (workspace_id, resource_name) VALUES ($1, 'rt')", {ws});
  // A cancelled context fails any statement, so conflict shows that none ran.
  auto [ctx, cancel] = Ctx().WithCancel();
  cancel();
  struct Case {
    const char* name;
    std::string workspace_id;
    const char* phase;
  };
  // Each case fails one of the in-memory checks: a phase with the wrong case, an unknown phase, an
  // empty phase, and an id other than ws.
  const Case kCases[] = {
      {"phase in another case", ws, "Ready"},
      {"unknown phase", ws, "running"},
      {"empty phase", ws, ""},
      {"another workspace", "00000000-0000-4000-8000-000000000001", "ready"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    runtimeplane::Observed o;
    o.workspace_id = c.workspace_id;
    o.phase = c.phase;
    Status s = ObserveRuntime(*db_, ctx, ws, o);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(domain::ErrConflict)) << s.error().Message();
  }
  // A valid observation on the same cancelled context gets past those checks and fails at Begin as
  // canceled, which shows the earlier conflicts came from the checks alone.
  runtimeplane::Observed ok;
  ok.workspace_id = ws;
  ok.phase = "ready";
  EXPECT_TRUE(ObserveRuntime(*db_, ctx, ws, ok).error().Is(qor::ErrorKind::kCanceled));
}

TEST_F(RuntimesTest, ObservationOfARowThePlaneDoesNotOwnIsNotFound) {
  const std::string native = Workspace();
  Sql("INSERT INTO workspace_runtimes (workspace_id, resource_name, legacy_compute) "
      "VALUES ($1::uuid, $1, false)",
      {native});
  const std::string deleted = Workspace();
  Sql("INSERT INTO workspace_runtimes (workspace_id, resource_name) VALUES ($1::uuid, $1)", {deleted});
  Sql("UPDATE workspaces SET deleted_at = now(), purge_after = now() + interval '7 days' "
      "WHERE id = $1",
      {deleted});
  // A non-legacy row, a soft-deleted workspace's row, and an id that is not a uuid must all be
  // refused as not found.
  for (const std::string& ws : {native, deleted, std::string("not-a-uuid")}) {
    SCOPED_TRACE(ws);
    runtimeplane::Observed o;
    o.workspace_id = ws;
    o.phase = "ready";
    Status s = ObserveRuntime(*db_, Ctx(), ws, o);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(domain::ErrNotFound)) << s.error().Message();
  }
  // The refused observation left the non-legacy row at its default status.
  EXPECT_EQ(Sql("SELECT status::text FROM workspace_runtimes WHERE workspace_id = $1", {native}),
            "pending_capacity");
}

TEST_F(RuntimesTest, TableRules) {
  const std::string ws = Workspace();
  Sql("INSERT INTO workspace_runtimes (workspace_id, resource_name) VALUES ($1, 'rt-1')", {ws});
  // The defaults of a fresh row: legacy, Running, production, 10 GiB, pending_capacity, both
  // generations 0, and empty resources.
  EXPECT_EQ(Sql("SELECT concat_ws('|', legacy_compute, desired_state, environment, storage_gib, "
                "status, generation, observed_generation, resources) FROM workspace_runtimes "
                "WHERE workspace_id = $1",
                {ws}),
            "t|Running|production|10|pending_capacity|0|0|{}");

  struct Case {
    const char* name;
    const char* set;
    const char* sqlstate;
  };
  // 23514 is a check violation and 22P02 is invalid text for the status enum type; storage is
  // bounded to 10 through 25, and desired_state and environment accept only the exact values the
  // checks allow.
  const Case kCases[] = {
      {"storage below 10", "storage_gib = 9", "23514"},
      {"storage above 25", "storage_gib = 26", "23514"},
      {"desired state", "desired_state = 'running'", "23514"},
      {"environment", "environment = 'development'", "23514"},
      {"status", "status = 'running'", "22P02"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = pool_->Exec(Ctx(),
                         std::string("UPDATE workspace_runtimes SET ") + c.set +
                             " WHERE workspace_id = $1",
                         {ws});
    ASSERT_FALSE(r);
    const qor::pg::PgErrorInfo* info = qor::pg::ErrorInfo(r.error());
    ASSERT_NE(info, nullptr) << r.error().Message();
    EXPECT_EQ(info->sqlstate, c.sqlstate);
  }
  // Boundary and allowed values succeed, and each update must move updated_at past the value read
  // just before it.
  for (const char* ok : {"storage_gib = 10", "storage_gib = 25", "environment = 'staging'",
                         "desired_state = 'Stopped'", "status = 'pending_deletion'"}) {
    SCOPED_TRACE(ok);
    const std::string before =
        Sql("SELECT updated_at::text FROM workspace_runtimes WHERE workspace_id = $1", {ws});
    Sql(std::string("UPDATE workspace_runtimes SET ") + ok + " WHERE workspace_id = $1", {ws});
    EXPECT_EQ(Sql("SELECT updated_at > $2::timestamptz FROM workspace_runtimes "
                  "WHERE workspace_id = $1",
                  {ws, before}),
              "t");
  }
}

}  // namespace
}  // namespace keelhouse::store
