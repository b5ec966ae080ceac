/*
 * Integration tests against a live server. Events collects the listener's callbacks, which run on
 * its thread, into a queue that the test thread reads with a timeout, so each test can assert the
 * exact order of "up", "down" and notifications. The tests cover delivery on a plain and a
 * mixed-case channel, commit-only delivery, reconnection after the server ends the listener's
 * backend, silence after Stop, retrying while the server is unreachable, and option checks.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "libs/pg/internal/test_support.hpp"
#include "libs/pg/listener.hpp"
#include "libs/pg/pool.hpp"

namespace qor::pg {
namespace {

using namespace std::chrono_literals;
using testing::OpenPool;
using testing::TestCtx;

// What the listener reported, in order: "up", "down", or "channel:payload".
class Events {
 public:
  void Push(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // The next event, waiting at most limit; empty when none came.
  std::string Next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // The predicate form returns false only if the queue is still empty when the limit runs out;
    // the caller then gets "".
    if (!cv_.wait_for(lock, limit, [&] { return !events_.empty(); })) return "";
    std::string e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> events_;  // guarded by mu_
};

// Short back-off (50 ms up to 200 ms) keeps reconnection fast. "Mixed Case" checks that identifier
// quoting keeps both the case and the blank.
ListenerOptions Options(Events& events) {
  ListenerOptions o;
  o.conninfo = ParsePoolURL(testing::DatabaseURL())->conninfo;
  o.application_name = "qor-listener-test";
  o.channels = {"qor_managed_state", "Mixed Case"};
  o.reconnect_delay = 50ms;
  o.max_reconnect_delay = 200ms;
  // Both callbacks capture events by reference; each test declares Events before the listener, so
  // the listener is destroyed, and thus stopped, first.
  o.on_notification = [&events](const Notification& n) {
    events.Push(n.channel + ":" + n.payload);
  };
  o.on_state = [&events](bool up) { events.Push(up ? "up" : "down"); };
  return o;
}

TEST(Listener, ReceivesNotificationsAndReconnectsAfterTermination) {
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Ctx ctx = TestCtx();
  Events events;
  auto listener = Listener::Start(Options(events));
  ASSERT_TRUE(listener) << listener.error().Message();
  ASSERT_EQ(events.Next(), "up");
  EXPECT_TRUE((*listener)->Connected());

  ASSERT_TRUE(pool->Exec(ctx, "SELECT pg_notify($1, $2)", {"qor_managed_state", "ws-1"}));
  EXPECT_EQ(events.Next(), "qor_managed_state:ws-1");
  ASSERT_TRUE(pool->Exec(ctx, "SELECT pg_notify($1, $2)", {"Mixed Case", "x"}));
  EXPECT_EQ(events.Next(), "Mixed Case:x");
  // Delivered at commit, not at all on rollback.
  {
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "SELECT pg_notify('qor_managed_state', 'rolled-back')"));
  }
  ASSERT_TRUE(pool->Exec(ctx, "SELECT pg_notify('qor_managed_state', 'committed')"));
  EXPECT_EQ(events.Next(), "qor_managed_state:committed");

  // The listener's own session, found by its application name.
  auto row = pool->QueryRow(
      ctx, "SELECT pid FROM pg_stat_activity WHERE application_name = 'qor-listener-test'");
  ASSERT_TRUE(row) << row.error().Message();
  int pid = *row->Get<int32_t>(0);
  EXPECT_EQ(pid, (*listener)->BackendPid());
  // Ending that backend must yield "down" and then "up" on a new connection with a different pid.
  ASSERT_TRUE(pool->Exec(ctx, "SELECT pg_terminate_backend($1)", {pid}));
  EXPECT_EQ(events.Next(), "down");
  EXPECT_EQ(events.Next(), "up");
  EXPECT_TRUE((*listener)->Connected());
  EXPECT_NE((*listener)->BackendPid(), pid);

  // LISTEN was issued again on the new connection.
  ASSERT_TRUE(pool->Exec(ctx, "SELECT pg_notify('qor_managed_state', 'ws-2')"));
  EXPECT_EQ(events.Next(), "qor_managed_state:ws-2");

  (*listener)->Stop();
  EXPECT_FALSE((*listener)->Connected());
  ASSERT_TRUE(pool->Exec(ctx, "SELECT pg_notify('qor_managed_state', 'after-stop')"));
  // A short wait: any callback after Stop would show up here.
  EXPECT_EQ(events.Next(100ms), "");  // no callback after Stop
}

TEST(Listener, KeepsTryingWhileTheServerIsUnreachable) {
  Events events;
  ListenerOptions o = Options(events);
  // A port expected to refuse connections, so every connect fails.
  o.conninfo = "postgres://qor@127.0.0.1:1/postgres?sslmode=disable";
  auto listener = Listener::Start(o);
  ASSERT_TRUE(listener);
  // 300 ms at 50 to 200 ms back-off allows several failed retries, none of which may be reported.
  EXPECT_EQ(events.Next(300ms), "");  // never up, never a false "down"
  EXPECT_FALSE((*listener)->Connected());
  (*listener)->Stop();  // returns although a retry is pending
}

TEST(Listener, RefusesBadOptions) {
  Events events;
  ListenerOptions o = Options(events);
  // An empty channel list is rejected before any thread starts.
  o.channels.clear();
  EXPECT_FALSE(Listener::Start(o));
  o = Options(events);
  // An unknown URL parameter, expected to fail when the connection parameters are built.
  o.conninfo = "postgres://h/db?bogus=1";
  EXPECT_FALSE(Listener::Start(o));
}

}  // namespace
}  // namespace qor::pg
