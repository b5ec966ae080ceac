/*
 * Tests the connection pool against a live server reached through the test support helpers. The
 * cases cover pool parameters read from the URL, waiting acquisitions that end with their context,
 * recycling by lifetime and idle time, dropping connections the server terminated, the application
 * name, Close, and session advisory locks released on return. Tests that need time to pass inject
 * a FakeClock and set a long health_check_period, so expiry depends only on explicit Advance and
 * CheckHealth calls. Backend pids identify connections: an equal pid means the same pooled
 * connection came back, and a different one means it was replaced.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "libs/pg/internal/test_support.hpp"
#include "libs/pg/pool.hpp"

namespace qor::pg {
namespace {

using namespace std::chrono_literals;
using testing::OpenPool;
using testing::TestCtx;

// No such process, or one that exited and waits to be reaped.
bool ProcessExited(int pid) {
  // A missing status file gives the loop nothing to read, so a process that no longer exists falls
  // through to true. A process that is still present counts as exited only when its State line
  // names zombie.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("State:")) return line.find("zombie") != std::string::npos;
  }
  return true;
}

TEST(Pool, URLPoolParametersLimitThePoolAndNeverReachLibpq) {
  auto config =
      ParsePoolURL(testing::DatabaseURL() + "&pool_max_conns=3&pool_max_conn_idle_time=5m");
  ASSERT_TRUE(config) << config.error().Message();
  // The pool_* parameters are stripped from the string libpq receives; the three successful
  // acquisitions below show that libpq accepted what was left.
  EXPECT_EQ(config->conninfo.find("pool_"), std::string::npos);
  EXPECT_EQ(config->options.max_conns, 3);
  auto pool = Pool::Create(*config);
  ASSERT_TRUE(pool) << pool.error().Message();
  std::vector<Conn> held;
  for (int i = 0; i < 3; ++i) {
    auto c = (*pool)->Acquire(TestCtx());
    ASSERT_TRUE(c) << c.error().Message();  // libpq accepted what it was given
    held.push_back(std::move(*c));
  }
  // With all three held, pool_max_conns=3 keeps a fourth connection from opening, so this call
  // waits until its 100ms deadline.
  auto fourth = (*pool)->Acquire(Ctx::Background().WithTimeout(100ms));
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_EQ((*pool)->Stats().total_conns, 3);
}

TEST(Pool, AcquisitionEndsWithTheContextWhenAllConnectionsAreHeld) {
  auto pool = OpenPool([](PoolOptions& o) { o.max_conns = 2; });
  ASSERT_TRUE(pool);
  auto a = pool->Acquire(TestCtx());
  auto b = pool->Acquire(TestCtx());
  ASSERT_TRUE(a && b);

  auto start = std::chrono::steady_clock::now();
  auto timed = pool->Acquire(Ctx::Background().WithTimeout(150ms));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind(), ErrorKind::kDeadlineExceeded);
  // The call must wait the full 150ms, and up to 500ms of slack is allowed for scheduling.
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 650ms);
  // Statements on the pool wait the same way.
  auto query = pool->Exec(Ctx::Background().WithTimeout(50ms), "SELECT 1");
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().kind(), ErrorKind::kDeadlineExceeded);

  auto [ctx, cancel] = Ctx::Background().WithTimeout(20s).WithCancel();
  std::thread canceller([&, cancel = cancel] {
    // The two timed-out calls above are waits one and two, so a count of three means this Acquire
    // is already blocked and the cancel reaches a waiting acquisition.
    testing::Eventually([&] { return pool->Stats().acquire_waits >= 3; });
    cancel();
  });
  auto cancelled = pool->Acquire(ctx);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::kCanceled);

  // A waiter gets the connection released meanwhile.
  int pid = a->BackendPid();
  std::thread releaser([&] {
    // The fourth wait is the Acquire below; releasing before it waits would hand over an idle
    // connection without testing the wakeup.
    testing::Eventually([&] { return pool->Stats().acquire_waits >= 4; });
    a->Release();
  });
  auto waited = pool->Acquire(TestCtx());
  releaser.join();
  ASSERT_TRUE(waited) << waited.error().Message();
  // The equal pid shows the waiter received the very connection a released, not a newly opened
  // one.
  EXPECT_EQ(waited->BackendPid(), pid);
}

TEST(Pool, ConnectionsAreRecycledPastTheirLifetime) {
  FakeClock clock(Time(0s));
  auto pool = OpenPool([&](PoolOptions& o) {
    o.clock = &clock;
    o.max_conn_lifetime = 1h;
  });
  ASSERT_TRUE(pool);
  auto pid = [&] {
    auto c = pool->Acquire(TestCtx());
    EXPECT_TRUE(c);
    return c ? c->BackendPid() : 0;
  };
  int first = pid();
  // Jitter is zero, so the lifetime is exactly one hour. At 59 minutes the connection is reused;
  // at 61 minutes it is closed on acquisition and replaced.
  clock.Advance(59min);
  EXPECT_EQ(pid(), first);  // reused while young
  clock.Advance(2min);
  int second = pid();
  EXPECT_NE(second, first);
  // The expired connection was closed, not kept beside its replacement.
  EXPECT_EQ(pool->Stats().total_conns, 1);
}

TEST(Pool, HealthCheckClosesIdleConnectionsAndKeepsTheMinimum) {
  FakeClock clock(Time(0s));
  auto pool = OpenPool([&](PoolOptions& o) {
    o.clock = &clock;
    o.min_conns = 1;
    o.max_conn_idle_time = 1min;
    o.health_check_period = 1h;  // passes run only when the test says
  });
  ASSERT_TRUE(pool);
  // The first background pass opens the minimum.
  ASSERT_TRUE(testing::Eventually([&] { return pool->Stats().idle_conns == 1; }));
  {
    // One idle connection exists, so the three acquisitions take it and open two more. All three
    // go back idle when the scope ends.
    auto a = pool->Acquire(TestCtx());
    auto b = pool->Acquire(TestCtx());
    auto c = pool->Acquire(TestCtx());
    ASSERT_TRUE(a && b && c);
  }
  EXPECT_EQ(pool->Stats().idle_conns, 3);
  // 30s is under the one-minute idle limit, so this pass closes nothing. After another 31s every
  // connection has sat 61s, and the pass closes the idle ones and then opens up to min_conns,
  // leaving one.
  clock.Advance(30s);
  pool->CheckHealth();
  EXPECT_EQ(pool->Stats().total_conns, 3);  // not idle long enough
  clock.Advance(31s);
  pool->CheckHealth();
  EXPECT_EQ(pool->Stats().total_conns, 1);
  EXPECT_EQ(pool->Stats().idle_conns, 1);
}

TEST(Pool, HealthCheckDropsTerminatedIdleConnections) {
  auto pool = OpenPool([](PoolOptions& o) { o.health_check_period = 1h; });
  ASSERT_TRUE(pool);
  int pid = 0;
  {
    auto c = pool->Acquire(TestCtx());
    ASSERT_TRUE(c);
    pid = c->BackendPid();
  }
  auto killer = OpenPool();
  ASSERT_TRUE(killer);
  // The victim is terminated from a second pool, because it sits idle in the first and no
  // statement there would run on it.
  ASSERT_TRUE(killer->Exec(TestCtx(), "SELECT pg_terminate_backend($1)", {pid}));
  // Termination is asynchronous, so the health-check pass is repeated until it notices the closed
  // connection.
  ASSERT_TRUE(testing::Eventually([&] {
    pool->CheckHealth();
    return pool->Stats().total_conns == 0;
  }));
  // Acquisition checks too: a fresh connection serves the next statement.
  auto ok = pool->QueryRow(TestCtx(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_NE(*ok->Get<int32_t>(0), pid);
}

// A connection that sat idle for a second is checked before it is handed out: one the
// server ended meanwhile is closed and a fresh one serves, without the health check.
TEST(Pool, AcquisitionDropsAConnectionTheServerEndedWhileItSatIdle) {
  FakeClock clock(Time(0s));
  auto pool = OpenPool([&](PoolOptions& o) {
    o.clock = &clock;
    o.health_check_period = 1h;
  });
  ASSERT_TRUE(pool);
  // QueryRow takes a connection and returns it, leaving one idle connection whose pid is recorded.
  auto first = pool->QueryRow(TestCtx(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(first) << first.error().Message();
  const int pid = *first->Get<int32_t>(0);
  auto killer = OpenPool();
  ASSERT_TRUE(killer);
  ASSERT_TRUE(killer->Exec(TestCtx(), "SELECT pg_terminate_backend($1)", {pid}));
  // Gone from pg_stat_activity is not yet gone: the socket closes when the process exits
  // (the test server runs on this host).
  ASSERT_TRUE(testing::Eventually([&] { return ProcessExited(pid); }));
  // This passes the one-second mark, so the next acquisition checks the idle connection instead of
  // handing it out as it was released.
  clock.Advance(2s);
  auto next = pool->QueryRow(TestCtx(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_NE(*next->Get<int32_t>(0), pid);
  // The dead connection was closed rather than counted alongside its replacement.
  EXPECT_EQ(pool->Stats().total_conns, 1);
}

TEST(Pool, ApplicationNameAndClose) {
  // The application_name option must win over the one the URL also sets.
  auto pool = OpenPool([](PoolOptions& o) { o.application_name = "qor-pool-test"; },
                       "&application_name=from-url");
  ASSERT_TRUE(pool);
  auto row = pool->QueryRow(TestCtx(), "SELECT current_setting('application_name')");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(*row->Get<std::string>(0), "qor-pool-test");
  // The override applies when connecting; the stored conninfo still holds the URL's value.
  EXPECT_NE(pool->Config().conninfo.find("from-url"), std::string::npos);

  auto held = pool->Acquire(TestCtx());
  ASSERT_TRUE(held);
  // Close runs while a connection is still held. New acquisitions fail, and the held connection is
  // closed on its Release, leaving none.
  pool->Close();
  auto after = pool->Acquire(TestCtx());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrPoolClosed));
  EXPECT_EQ(after.error().kind(), ErrorKind::kUnavailable);
  held->Release();
  EXPECT_EQ(pool->Stats().total_conns, 0);
}

TEST(Conn, SessionAdvisoryLocksAreReleasedWithTheConnection) {
  auto pool = OpenPool([](PoolOptions& o) { o.max_conns = 2; });
  ASSERT_TRUE(pool);
  Ctx ctx = TestCtx();
  auto holder = pool->Acquire(ctx);
  auto other = pool->Acquire(ctx);
  ASSERT_TRUE(holder && other);
  ASSERT_TRUE(holder->AdvisoryLock(ctx, "qor:test-lock"));
  // Advisory locks belong to a server session, so the second connection cannot take the key the
  // first holds, while an unrelated key is free.
  EXPECT_FALSE(*other->TryAdvisoryLock(ctx, "qor:test-lock"));
  EXPECT_TRUE(*other->TryAdvisoryLock(ctx, "qor:other-lock"));
  EXPECT_TRUE(*other->AdvisoryUnlock(ctx, "qor:other-lock"));

  // A waiting lock ends with the context.
  auto waited = other->AdvisoryLock(Ctx::Background().WithTimeout(100ms), "qor:test-lock");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), ErrorKind::kDeadlineExceeded);

  holder->Release();
  // The unlock-all at release succeeded, so the connection was pooled again rather than closed.
  // Its lock is gone, as the next line shows.
  EXPECT_EQ(pool->Stats().idle_conns, 1);  // back in the pool, not closed
  EXPECT_TRUE(*other->TryAdvisoryLock(ctx, "qor:test-lock"));
  // The key is hashtextextended(key, 0), so SQL elsewhere can name the same lock.
  auto row =
      pool->QueryRow(ctx,
                     "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
                     "((classid::int8 << 32) | objid::int8) = hashtextextended($1, 0)",
                     {"qor:test-lock"});
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(*row->Get<int64_t>(0), 1);
}

}  // namespace
}  // namespace qor::pg
