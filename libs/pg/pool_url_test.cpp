/*
 * Tests ParsePoolURL without a server. It checks which parameters move into PoolOptions and which
 * stay in the connection string, which inputs are refused as invalid argument, and that error
 * messages never echo a password. It also checks that Pool::Create refuses inconsistent options
 * and pool parameters left in the string for libpq.
 */
#include <gtest/gtest.h>

#include "libs/pg/pool.hpp"

namespace qor::pg {
namespace {

using namespace std::chrono_literals;

TEST(ParsePoolURL, SplitsPoolParameters) {
  struct Case {
    const char* name;
    const char* url;
    const char* conninfo;
    PoolOptions want;
  };
  PoolOptions defaults;
  // Each expected PoolOptions is a copy of the defaults with only the case's own changes, so every
  // other field must keep its default.
  auto with = [&](auto fn) {
    PoolOptions o = defaults;
    fn(o);
    return o;
  };
  const Case kCases[] = {
      {"no parameters", "postgres://u@h:5432/db", "postgres://u@h:5432/db", defaults},
      {"libpq parameters kept", "postgres://u@h/db?sslmode=disable&connect_timeout=5",
       "postgres://u@h/db?sslmode=disable&connect_timeout=5", defaults},
      {"all pool parameters removed",
       "postgresql://u:p@h/db?pool_max_conns=3&sslmode=disable&pool_min_conns=1"
       "&pool_max_conn_lifetime=1h30m&pool_max_conn_idle_time=90s"
       "&pool_health_check_period=500ms&pool_max_conn_lifetime_jitter=1m",
       "postgresql://u:p@h/db?sslmode=disable", with([](PoolOptions& o) {
         o.max_conns = 3;
         o.min_conns = 1;
         o.max_conn_lifetime = 90min;
         o.max_conn_idle_time = 90s;
         o.health_check_period = 500ms;
         o.max_conn_lifetime_jitter = 1min;
       })},
      {"only pool parameters", "postgres://h/db?pool_max_conns=7", "postgres://h/db",
       with([](PoolOptions& o) { o.max_conns = 7; })},
      {"percent-encoded duration", "postgres://h/db?pool_max_conn_lifetime=1%68", "postgres://h/db",
       with([](PoolOptions& o) { o.max_conn_lifetime = 1h; })},
      {"key=value form", "host=h  pool_max_conns=5 dbname='my db' pool_min_conns = 2",
       "host=h dbname='my db'", with([](PoolOptions& o) {
         o.max_conns = 5;
         o.min_conns = 2;
       })},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePoolURL(c.url);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->conninfo, c.conninfo);
    // The six fields that ParsePoolURL can set are compared one by one; application_name and clock
    // are not read from the string.
    EXPECT_EQ(got->options.max_conns, c.want.max_conns);
    EXPECT_EQ(got->options.min_conns, c.want.min_conns);
    EXPECT_EQ(got->options.max_conn_lifetime, c.want.max_conn_lifetime);
    EXPECT_EQ(got->options.max_conn_idle_time, c.want.max_conn_idle_time);
    EXPECT_EQ(got->options.health_check_period, c.want.health_check_period);
    EXPECT_EQ(got->options.max_conn_lifetime_jitter, c.want.max_conn_lifetime_jitter);
  }
}

TEST(ParsePoolURL, Refusals) {
  struct Case {
    const char* name;
    const char* url;
  };
  const Case kCases[] = {
      {"zero max", "postgres://h/db?pool_max_conns=0"},
      {"not a number", "postgres://h/db?pool_max_conns=many"},
      {"negative min", "postgres://h/db?pool_min_conns=-1"},
      {"duration without unit", "postgres://h/db?pool_max_conn_lifetime=10"},
      {"negative duration", "postgres://h/db?pool_max_conn_idle_time=-1s"},
      {"unknown pool parameter", "postgres://h/db?pool_size=3"},
      {"missing value", "postgres://h/db?pool_max_conns"},
      {"libpq refuses the rest", "postgres://h/db?no_such_option=1"},
      {"key=value without =", "host h"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePoolURL(c.url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(ParsePoolURL, ErrorsNeverShowThePassword) {
  // The three inputs are a bad pool value, a parameter libpq refuses, and a malformed percent
  // escape inside the password. The check searches for only the first four characters, so even a
  // truncated echo fails the test.
  for (const char* url : {"postgres://u:s3cret@h/db?pool_max_conns=x",
                          "postgres://u:s3cret@h/db?bogus=1", "postgres://u:s3cr%zzet@h/db"}) {
    SCOPED_TRACE(url);
    auto got = ParsePoolURL(url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().find("s3cr"), std::string::npos) << got.error().Message();
  }
}

TEST(PoolCreate, RefusesInconsistentOptions) {
  PoolConfig config{"postgres://h/db", {}};
  // Create itself refuses min_conns above max_conns.
  config.options.min_conns = 5;
  config.options.max_conns = 2;
  auto pool = Pool::Create(config);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), ErrorKind::kInvalidArgument);
  // Pool parameters left in the string reach libpq, which refuses them.
  auto raw = Pool::Create(PoolConfig{"postgres://h/db?pool_max_conns=3", {}});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind(), ErrorKind::kInvalidArgument);
}

}  // namespace
}  // namespace qor::pg
