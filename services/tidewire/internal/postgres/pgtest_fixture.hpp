#pragma once
// One database per test binary, shared by its tests; each test makes its own workspace and
// users so tests never see each other's rows.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/crypto/token.hpp"
#include "libs/log/log.hpp"
#include "libs/pg/pool.hpp"
#include "services/tidewire/internal/postgres/store.hpp"
#include "services/tidewire/internal/postgres/testing.hpp"

namespace tidewire::postgres {

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pool = FreshTestPool(10, &url_);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool).release();
  }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }

  StoreTest()
      : store_(*pool_, qor::log::Logger(qor::log::LoggerOptions{
                           .sink = [this](std::string_view line) { lines_.emplace_back(line); }})) {}

  // A new workspace row; its id.
  std::string NewWorkspace() {
    auto slug = qor::crypto::NewUuidV4();
    auto row = pool_->QueryRow(ctx_,
                               "INSERT INTO workspaces (name, slug) VALUES ('Test', $1) "
                               "RETURNING id::text",
                               {"ws-" + *slug});
    EXPECT_TRUE(row) << row.error().Message();
    return row ? *row->Get<std::string>(0) : std::string();
  }
  // A new user row; its id.
  std::string NewUser() {
    auto identity = qor::crypto::NewUuidV4();
    auto row = pool_->QueryRow(ctx_,
                               "INSERT INTO users (identity_id, email) VALUES ($1, $2) "
                               "RETURNING id::text",
                               {*identity, *identity + "@example.test"});
    EXPECT_TRUE(row) << row.error().Message();
    return row ? *row->Get<std::string>(0) : std::string();
  }
  // A valid workspace-scoped event of a work item named after the event, by user.
  static EventEnvelope WorkItemEvent(std::string id, const std::string& workspace,
                                     const std::string& user, qor::Time at) {
    EventEnvelope e;
    e.id = std::move(id);
    e.workspace_id = workspace;
    e.scope_kind = "workspace";
    e.scope_id = workspace;
    e.type = "work_item.updated";
    e.aggregate_type = "work_item";
    e.aggregate_id = "wi_" + e.id;
    e.aggregate_version = 1;
    e.actor_user_id = user;
    e.timestamp = at;
    e.payload.text = R"({"title":"a","n":1})";
    return e;
  }
  static std::string NewEventID() {
    return "evt_" + qor::crypto::HexEncode(*qor::crypto::RandomBytes(16));
  }
  std::int64_t Count(std::string_view sql, std::initializer_list<qor::pg::Param> params) {
    auto row = pool_->QueryRow(ctx_, sql, params);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? *row->Get<std::int64_t>(0) : -1;
  }

  static inline qor::pg::Pool* pool_ = nullptr;
  static inline std::string url_;
  std::vector<std::string> lines_;  // log lines of the store
  PostgresStore store_;
  qor::Ctx ctx_ = qor::Ctx::Background();
};

}  // namespace tidewire::postgres
