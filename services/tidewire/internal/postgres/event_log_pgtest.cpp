/*
 * Exercises PostgresStore's event log and ticket table against a live database through the
 * StoreTest fixture. EventLogTest gives each test a fresh workspace and user. It appends events
 * through the store or inserts raw rows as another writer would, then inspects the event, outbox
 * and lock tables directly. The cases cover idempotent appends and the duplicate comparison,
 * queuing behind the workspace advisory lock, cursor handling and paging in CatchUp, and single
 * use of tickets, including eight threads racing for one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "services/tidewire/errors.hpp"
#include "services/tidewire/internal/postgres/pgtest_fixture.hpp"

namespace tidewire::postgres {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Nanoseconds on purpose: the database keeps microseconds.
const qor::Time kAt{seconds(1700000000) + nanoseconds(123456789)};

class EventLogTest : public StoreTest {
 protected:
  EventLogTest() : ws_(NewWorkspace()), user_(NewUser()) {}

  EventEnvelope Event(std::string id) { return WorkItemEvent(std::move(id), ws_, user_, kAt); }
  std::string NewID() { return NewEventID(); }

  // A row written as keelhouse would; bad rows have no actor, which tidewire refuses.
  void InsertRaw(const std::string& id, bool readable) {
    // Each row reuses the workspace id as scope id and the event id as aggregate id, and supplies
    // no sequence or occurred_at.
    auto r = pool_->Exec(ctx_,
                         "INSERT INTO collaboration_events (id, workspace_id, scope_kind, "
                         "scope_id, event_type, aggregate_type, aggregate_id, aggregate_version, "
                         "actor_user_id, payload) VALUES ($1, $2::uuid, 'workspace', $2, "
                         "'work_item.updated', 'work_item', $1, 1, $3::uuid, '{}')",
                         {id, ws_, readable ? qor::pg::Param(user_) : qor::pg::Param(std::nullopt)});
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::vector<std::string> Ids(const EventPage& page) {
    std::vector<std::string> ids;
    for (const EventEnvelope& e : page.items) ids.push_back(e.id);
    return ids;
  }
  // Counts the outbox rows for one event, to show that a replay or a failed append adds none.
  std::int64_t OutboxRows(const std::string& id) {
    return Count("SELECT count(*) FROM collaboration_event_outbox WHERE event_id = $1", {id});
  }

  std::string ws_;
  std::string user_;
};

// The second append of the same event reports false and leaves one row in each table.
TEST_F(EventLogTest, AppendTwiceInsertsOnce) {
  EventEnvelope e = Event(NewID());
  auto first = store_.Append(ctx_, e);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(OutboxRows(e.id), 1);
  auto second = store_.Append(ctx_, e);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(*second);
  EXPECT_EQ(OutboxRows(e.id), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events WHERE id = $1", {e.id}), 1);

  // The outbox carries the completed event with its timestamp as given.
  auto payload = pool_->QueryRow(
      ctx_, "SELECT payload->>'timestamp', subject FROM collaboration_event_outbox WHERE event_id = $1",
      {e.id});
  ASSERT_TRUE(payload);
  // The outbox keeps all nine fractional digits of kAt, while the event table keeps only
  // microseconds.
  EXPECT_EQ(*payload->Get<std::string>(0), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(*payload->Get<std::string>(1), "qx.collaboration.events." + ws_);
}

// Each case appends a fresh event, changes one member and appends again under the same id. Changes
// the database cannot tell apart replay quietly; any real difference is an id collision. Either
// way the outbox still holds one row.
TEST_F(EventLogTest, ReplayComparesEveryMember) {
  const std::string other_user = NewUser();
  struct Case {
    const char* name;
    std::function<void(EventEnvelope&)> change;
    bool collides;
  };
  // Worked rounding: kAt's .123456789 s plus 200 ns is .123456989 s, which still rounds to .123457
  // s, while adding 1 µs moves it to .123458 s.
  const Case cases[] = {
      {"payload in another key order and spacing",
       [](EventEnvelope& e) { e.payload.text = R"({ "n" : 1,  "title":"a" })"; }, false},
      {"timestamp differing below a microsecond",
       [](EventEnvelope& e) { e.timestamp += nanoseconds(200); }, false},
      {"payload value", [](EventEnvelope& e) { e.payload.text = R"({"title":"b","n":1})"; },
       true},
      {"actor", [&](EventEnvelope& e) { e.actor_user_id = other_user; }, true},
      {"timestamp", [](EventEnvelope& e) { e.timestamp += std::chrono::microseconds(1); }, true},
      {"scope",
       [](EventEnvelope& e) {
         e.scope_kind = "agent";
         e.scope_id = "ag1";
       },
       true},
      {"aggregate version", [](EventEnvelope& e) { e.aggregate_version = 2; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventEnvelope e = Event(NewID());
    ASSERT_TRUE(store_.Append(ctx_, e));
    c.change(e);
    auto again = store_.Append(ctx_, e);
    if (c.collides) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), "event id collision");
    } else {
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_FALSE(*again);
    }
    EXPECT_EQ(OutboxRows(e.id), 1);
  }
}

// The database refuses a second id with the same aggregate and version. The error carries the
// insert's context, and no outbox row is written because nothing commits.
TEST_F(EventLogTest, AggregateVersionTakenByAnotherEvent) {
  EventEnvelope a = Event(NewID());
  ASSERT_TRUE(store_.Append(ctx_, a));
  EventEnvelope b = a;
  b.id = NewID();
  auto got = store_.Append(ctx_, b);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("append collaboration event: "))
      << got.error().Message();
  EXPECT_EQ(OutboxRows(b.id), 0);
}

// This store's pool is closed, so reaching the database would fail with some other error; the
// validation message shows the origin id is refused first.
TEST_F(EventLogTest, OriginIdRefusedBeforeTheDatabase) {
  auto config = qor::pg::ParsePoolURL(url_);
  ASSERT_TRUE(config);
  auto closed = qor::pg::Pool::Create(*config);
  ASSERT_TRUE(closed);
  (*closed)->Close();
  PostgresStore store(**closed);
  auto got = store.Append(ctx_, Event(std::string(kOriginCursor)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "event id is reserved for the realtime origin cursor");
}

// A second transaction holds the workspace's advisory lock, and the append must block until that
// transaction commits.
TEST_F(EventLogTest, AppendWaitsForTheWorkspaceLock) {
  auto holder = pool_->Begin(ctx_);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Query(ctx_,
                            "SELECT pg_advisory_xact_lock(hashtextextended("
                            "'qor:collaboration-events:' || $1::uuid::text, 0))",
                            {ws_}));
  EventEnvelope e = Event(NewID());
  auto pending = std::async(std::launch::async, [&] { return store_.Append(ctx_, e); });
  // Wait (bounded) until the append is queued behind the lock.
  bool waiting = false;
  // Poll up to 1000 times at 5 ms intervals, about five seconds, for an advisory lock that is
  // requested but not granted.
  for (int i = 0; i < 1000 && !waiting; ++i) {
    waiting = Count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted",
                    {}) > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(waiting);
  // The append is still blocked just before the holder commits.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_TRUE(holder->Commit(ctx_));
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got);
}

// An empty cursor gives no events, only the newest id, which is empty for an empty workspace. The
// origin cursor on an empty log comes back unchanged. A cursor names the last event seen, so
// reading from a returns b, and reading from b returns nothing.
TEST_F(EventLogTest, CatchUpCursors) {
  const std::string empty_ws = NewWorkspace();
  auto page = store_.CatchUp(ctx_, empty_ws, "", 250);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->next_cursor, "");

  page = store_.CatchUp(ctx_, empty_ws, kOriginCursor, 250);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->next_cursor, "evt_origin");

  const std::string a = NewID();
  const std::string b = NewID();
  ASSERT_TRUE(store_.Append(ctx_, Event(a)));
  ASSERT_TRUE(store_.Append(ctx_, Event(b)));
  page = store_.CatchUp(ctx_, ws_, "", 250);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->next_cursor, b);

  page = store_.CatchUp(ctx_, ws_, a, 250);
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(*page), std::vector<std::string>{b});
  EXPECT_EQ(page->next_cursor, b);
  // The stored timestamp is kAt rounded to microseconds: .123456789 s becomes .123457 s.
  EXPECT_EQ(page->items[0].timestamp,
            qor::Time{seconds(1700000000) + nanoseconds(123457000)});  // microseconds

  page = store_.CatchUp(ctx_, ws_, b, 250);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->next_cursor, b);

  // Event a exists but belongs to another workspace, so as a cursor for empty_ws it has expired.
  auto foreign = store_.CatchUp(ctx_, empty_ws, a, 250);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(ErrCursorExpired));

  auto invalid = store_.CatchUp(ctx_, "ws/1", kOriginCursor, 250);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "workspaceId is invalid");
}

// 1001 valid rows, one more than the largest page, so each result shows the effective limit rather
// than the size of the log.
TEST_F(EventLogTest, CatchUpLimits) {
  auto r = pool_->Exec(ctx_,
                       "INSERT INTO collaboration_events (id, workspace_id, scope_kind, scope_id, "
                       "event_type, aggregate_type, aggregate_id, aggregate_version, "
                       "actor_user_id, payload) SELECT 'evt_lim_' || $1 || '_' || g, $1::uuid, "
                       "'workspace', $1, 'work_item.updated', 'work_item', 'wi_' || g, 1, "
                       "$2::uuid, '{}' FROM generate_series(1, 1001) g",
                       {ws_, user_});
  ASSERT_TRUE(r) << r.error().Message();
  struct Case {
    int limit;
    std::size_t want;
  };
  for (const Case& c : {Case{0, 250}, Case{-1, 250}, Case{1001, 250}, Case{1000, 1000},
                        Case{7, 7}}) {
    SCOPED_TRACE(c.limit);
    auto page = store_.CatchUp(ctx_, ws_, kOriginCursor, c.limit);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->items.size(), c.want);
  }
}

TEST_F(EventLogTest, CatchUpSkipsUnreadableRows) {
  std::vector<std::string> ids;
  // Ids 0, 2 and 3 are readable; ids 1, 4 and 5 lack an actor.
  for (bool readable : {true, false, true, true, false, false}) {
    ids.push_back(NewID());
    InsertRaw(ids.back(), readable);
  }
  auto page = store_.CatchUp(ctx_, ws_, kOriginCursor, 250);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(Ids(*page), (std::vector<std::string>{ids[0], ids[2], ids[3]}));
  // A log ending in unreadable rows still moves the cursor past them.
  EXPECT_EQ(page->next_cursor, ids[5]);
  // One warning is logged for each skipped row.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_NE(lines_[0].find(R"("msg":"discarded unreadable collaboration event")"),
            std::string::npos);
  EXPECT_NE(lines_[0].find(ids[1]), std::string::npos);
  EXPECT_NE(lines_[0].find(R"("level":"WARN")"), std::string::npos);

  // Skipped rows do not count against the limit.
  page = store_.CatchUp(ctx_, ws_, kOriginCursor, 2);
  ASSERT_TRUE(page);
  // With limit 2, the first query asks for 2 rows and gets ids 0 and 1, which yield one item, so a
  // second query for 1 row gets id 2. The next call reads ids 3 and 4, then id 5, and an empty
  // result ends the log with the cursor at id 5.
  EXPECT_EQ(Ids(*page), (std::vector<std::string>{ids[0], ids[2]}));
  EXPECT_EQ(page->next_cursor, ids[2]);
  page = store_.CatchUp(ctx_, ws_, page->next_cursor, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(*page), (std::vector<std::string>{ids[3]}));
  EXPECT_EQ(page->next_cursor, ids[5]);
}

class TicketStoreTest : public StoreTest {
 protected:
  TicketStoreTest() : ws_(NewWorkspace()), user_(NewUser()) {}
  // Each ticket expires at kAt.
  TicketRecord Record(std::string jti) { return TicketRecord{std::move(jti), ws_, user_, kAt}; }
  std::string ws_;
  std::string user_;
};

// Expiry is strict, so consuming at kAt fails; unknown and reused tickets fail with the same
// error.
TEST_F(TicketStoreTest, ConsumeOnce) {
  ASSERT_TRUE(store_.Register(ctx_, Record("rtt_once")));
  struct Case {
    const char* name;
    std::string jti;
    qor::Time now;
    bool ok;
  };
  ASSERT_TRUE(store_.Register(ctx_, Record("rtt_expiry")));
  const Case cases[] = {
      {"first use", "rtt_once", kAt - seconds(1), true},
      {"second use", "rtt_once", kAt - seconds(1), false},
      {"exactly at the expiry", "rtt_expiry", kAt, false},
      {"unknown", "rtt_unknown", kAt - seconds(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::Status s = store_.Consume(ctx_, c.jti, c.now);
    if (c.ok) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(ErrAlreadyUsed));
    }
  }
  // One microsecond earlier succeeds. Both sides are kept at microseconds, so a one-nanosecond
  // offset would round back onto kAt's stored microsecond.
  EXPECT_TRUE(store_.Consume(ctx_, "rtt_expiry", kAt - nanoseconds(1000)));
}

// The stored hash is the hex SHA-256 of the jti, and registering the same jti again fails.
TEST_F(TicketStoreTest, StoresOnlyTheDigest) {
  ASSERT_TRUE(store_.Register(ctx_, Record("rtt_digest")));
  auto row = pool_->QueryRow(ctx_,
                             "SELECT encode(jti_hash, 'hex') FROM realtime_tickets "
                             "WHERE workspace_id = $1::uuid",
                             {ws_});
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->Get<std::string>(0), qor::crypto::Sha256Hex("rtt_digest"));
  auto repeat = store_.Register(ctx_, Record("rtt_digest"));
  EXPECT_FALSE(repeat);
}

// Eight threads consume one ticket at once; the conditional update lets exactly one win, and the
// other seven see ErrAlreadyUsed.
TEST_F(TicketStoreTest, ConcurrentConsumersOneWins) {
  ASSERT_TRUE(store_.Register(ctx_, Record("rtt_race")));
  std::atomic<int> wins{0};
  std::atomic<int> used{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      qor::Status s = store_.Consume(qor::Ctx::Background(), "rtt_race", kAt - seconds(1));
      if (s) {
        ++wins;
      } else if (s.error().Is(ErrAlreadyUsed)) {
        ++used;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(used.load(), 7);
}

}  // namespace
}  // namespace tidewire::postgres
