#pragma once
// Shared set-up of the collaboration database tests. ServiceTest gives every test its own
// freshly migrated database, a pool of eight connections on it, the Postgres repository, a
// Service with default options and one Fixture. A test class that needs more overrides
// SetUp, calls ServiceTest::SetUp() first and returns when HasFatalFailure() is set. Blocks
// on the database; not thread-safe beyond what the pool and the service are.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::collaboration::testdata {

// A principal for the user with nothing else set.
inline domain::Principal As(const std::string& user_id) {
  domain::Principal p;
  p.user_id = user_id;
  return p;
}

// A pool opened once per test suite on a fresh migrated database, for suites whose SetUp
// resets the rows it needs (cheaper than a database per test). MaxConns as in
// database::FreshTestPool.
template <int MaxConns = 0>
class SuitePoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pool = database::FreshTestPool(MaxConns);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = pool->release();
  }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }

  static inline qor::pg::Pool* pool_ = nullptr;
};

// One collaboration event as the tests read it back.
struct StoredEvent {
  std::string type;
  std::string aggregate_id;
  int64_t version = 0;
  std::string scope;  // scope_kind/scope_id
  std::string payload;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = database::FreshTestPool(8, &url_);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    db_ = std::make_unique<Postgres>(*pool_);
    service_ = NewService();
    ASSERT_TRUE(service_);
    auto f = InsertFixture(*pool_, Ctx());
    ASSERT_TRUE(f) << f.error().Message();
    f_ = *f;
  }

  // Another service on the same repository; null (with a test failure) when it cannot start.
  std::unique_ptr<Service> NewService() {
    auto service = Service::New(db_.get(), {});
    EXPECT_TRUE(service) << (service ? "" : service.error().Message());
    return service ? std::move(*service) : nullptr;
  }

  static qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(std::chrono::seconds(30)); }

  // The first column of the one row the query returns; empty (with a test failure) on error.
  std::string Text(std::string_view sql, std::initializer_list<qor::pg::Param> params = {}) {
    auto row = pool_->QueryRow(Ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? std::string(row->Text(0)) : std::string();
  }

  // The bigint of the one row the query returns; -1 (with a test failure) on error.
  int64_t Count(std::string_view sql, std::initializer_list<qor::pg::Param> params = {}) {
    auto row = pool_->QueryRow(Ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? *row->Get<int64_t>(0) : -1;
  }

  // The highest event sequence of the fixture workspace (0 when it has none).
  int64_t LastSequence() {
    return Count(
        "SELECT COALESCE(max(sequence), 0) FROM "
        "collaboration_events WHERE workspace_id = $1::uuid",
        {f_.workspace_id});
  }

  // The fixture workspace's events after the sequence, in order.
  std::vector<StoredEvent> EventsAfter(int64_t sequence) {
    auto rows = pool_->Query(Ctx(),
                             "SELECT event_type, aggregate_id, aggregate_version, "
                             "scope_kind || '/' || scope_id, payload::text "
                             "FROM collaboration_events WHERE workspace_id = $1::uuid "
                             "AND sequence > $2 ORDER BY sequence",
                             {f_.workspace_id, sequence});
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().Message());
    std::vector<StoredEvent> out;
    if (!rows) return out;
    for (const qor::pg::Row& row : *rows) {
      out.push_back({std::string(row.Text(0)), std::string(row.Text(1)),
                     std::stoll(std::string(row.Text(2))), std::string(row.Text(3)),
                     std::string(row.Text(4))});
    }
    return out;
  }

  std::string url_;
  std::unique_ptr<qor::pg::Pool> pool_;
  std::unique_ptr<Postgres> db_;
  std::unique_ptr<Service> service_;
  Fixture f_;
};

}  // namespace keelhouse::collaboration::testdata
