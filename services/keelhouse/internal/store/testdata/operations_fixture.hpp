/*
 * Sets up, for each test, a fresh database pool, a Postgres wrapper and an operations repository
 * over it, plus one workspace with an owner member that the store's connection tests share. SetUp
 * must run before any helper, because Sql reads pool_ and Member falls back to workspace_. The
 * owner is made only after the workspace exists.
 */
#pragma once
// A fresh database with one workspace and its owner, and the connector operations'
// repository over it, for the store's connection tests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/store/connections.hpp"

namespace keelhouse::store::testdata {

class OperationsStoreTest : public ::testing::Test {
 protected:
  // Each subclass fixes the pool size through this constructor; the install fixture passes 4.
  explicit OperationsStoreTest(int pool_size) : pool_size_(pool_size) {}

  void SetUp() override {
    auto pool = database::FreshTestPool(pool_size_);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<Postgres>(*pool_);
    repo_ = std::make_unique<OperationsRepository>(*db_);
    workspace_ =
        Sql("INSERT INTO workspaces (name, slug) SELECT 'W', 'w-' || "
            "encode(gen_random_bytes(6), 'hex') RETURNING id::text");
    owner_ = Member("owner");
  }
  // Each call makes a fresh 30-second deadline, so one slow step does not use up a deadline shared
  // with later steps.
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(std::chrono::seconds(30)); }

  std::string Sql(std::string_view sql, const std::vector<qor::pg::Param>& params = {}) {
    auto rows = pool_->Query(Ctx(), sql, params);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().Message());
    // Empty text stands for a failed query, no row or no column. Count passes that text to
    // std::stoll, which then throws.
    if (!rows || rows->empty() || rows->ColumnCount() == 0) return "";
    return std::string(rows->front().Text(0));
  }
  int64_t Count(std::string_view sql, const std::vector<qor::pg::Param>& params = {}) {
    return std::stoll(Sql(sql, params));
  }
  // A new user with the role in the workspace (the fixture's when empty).
  std::string Member(std::string_view role, std::string workspace = "") {
    // One random hex value feeds both the identity id and the e-mail, so each call makes a
    // distinct user.
    const std::string user =
        Sql("INSERT INTO users (identity_id, email, name) SELECT 'i-' || s, s || '@x.example', "
            "'U' FROM (SELECT encode(gen_random_bytes(8), 'hex') AS s) r RETURNING id::text");
    Sql("INSERT INTO workspace_memberships (workspace_id, user_id, role) "
        "VALUES ($1::uuid, $2::uuid, $3::workspace_role)",
        {workspace.empty() ? workspace_ : workspace, user, role});
    return user;
  }

  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<Postgres> db_;
  std::unique_ptr<OperationsRepository> repo_;
  std::string workspace_;
  std::string owner_;

 private:
  int pool_size_;
};

}  // namespace keelhouse::store::testdata
