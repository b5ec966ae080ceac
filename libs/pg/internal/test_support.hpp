#pragma once
// Shared by the database tests of libs/pg: one fresh database per test process.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "libs/pg/pool.hpp"
#include "libs/testkit/test_database.hpp"

namespace qor::pg::testing {

// The URL of this process's database; fails the test when there is none.
inline std::string DatabaseURL() {
  static const Result<std::string> url = testkit::FreshDatabase();
  if (!url) ADD_FAILURE() << url.error().Message();
  return url ? *url : std::string();
}

inline std::unique_ptr<Pool> OpenPool(std::function<void(PoolOptions&)> adjust = nullptr,
                                      std::string url_suffix = "") {
  auto config = ParsePoolURL(DatabaseURL() + url_suffix);
  if (!config) {
    ADD_FAILURE() << config.error().Message();
    return nullptr;
  }
  if (adjust) adjust(config->options);
  auto pool = Pool::Create(std::move(*config));
  if (!pool) {
    ADD_FAILURE() << pool.error().Message();
    return nullptr;
  }
  return std::move(*pool);
}

// Waits for a state another thread or the server reaches; bounded.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline Ctx TestCtx() { return Ctx::Background().WithTimeout(std::chrono::seconds(20)); }

}  // namespace qor::pg::testing
