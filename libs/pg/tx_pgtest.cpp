/*
 * Integration tests, run against a live PostgreSQL server, for transactions taken from the pool.
 * They cover how a transaction ends and gives back its connection, how transaction options reach
 * the server, and QueryEachInTx pipelines in which each statement runs in its own transaction.
 * They also check prepared-statement reuse, context deadlines, settings and advisory locks that
 * last only as long as their transaction, and RetryTx backoff and gating. Each TxTest case starts
 * from an empty items table on a pool of up to four connections. A few cases open their own
 * one-connection pool so that reconnections and prepared statements can be observed on a single
 * session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libs/pg/error.hpp"
#include "libs/pg/internal/test_support.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/retry.hpp"

namespace qor::pg {
namespace {

using namespace std::chrono_literals;
using testing::OpenPool;
using testing::TestCtx;

// Shared fixture: SetUp gives every TEST_F a fresh pool and an empty items table, and Count reads
// the table's size through that pool.
class TxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four connections let two transactions be open at once, as the advisory-lock and
    // concurrent-retry tests need.
    pool_ = OpenPool([](PoolOptions& o) { o.max_conns = 4; });
    ASSERT_TRUE(pool_);
    // The table may survive from an earlier test in the same database, so it is created only if
    // missing and then truncated to start empty.
    ASSERT_TRUE(pool_->ExecScript(TestCtx(), R"sql(
      CREATE TABLE IF NOT EXISTS items (id int PRIMARY KEY, v text NOT NULL DEFAULT '');
      TRUNCATE items;
    )sql"));
  }
  // Records a non-fatal failure and returns -1 when the query fails, so a comparison with an
  // expected count fails instead of dereferencing an empty result.
  int64_t Count() {
    auto row = pool_->QueryRow(TestCtx(), "SELECT count(*) FROM items");
    EXPECT_TRUE(row);
    return row ? *row->Get<int64_t>(0) : -1;
  }
  std::unique_ptr<Pool> pool_;
};

TEST_F(TxTest, CommitKeepsAndEveryOtherWayOutRollsBack) {
  Ctx ctx = TestCtx();
  {
    auto tx = pool_->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO items (id) VALUES (1)"));
    ASSERT_TRUE(tx->Commit(ctx));
    EXPECT_FALSE(tx->Open());
    // Once committed the transaction is closed, so any further statement on it is refused.
    EXPECT_FALSE(tx->Exec(ctx, "SELECT 1"));  // over
  }
  {
    // The transaction ends here by destruction without Commit, which must roll back id 2.
    auto tx = pool_->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO items (id) VALUES (2)"));
  }  // destroyed without commit
  {
    auto tx = pool_->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO items (id) VALUES (3)"));
    ASSERT_TRUE(tx->Rollback(ctx));
  }
  // Only id 1 survives: id 2 was undone by destruction and id 3 by Rollback.
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(pool_->Stats().acquired_conns, 0);  // every transaction gave its connection back
}

TEST_F(TxTest, CommitAfterAFailedStatementReportsTheRollback) {
  Ctx ctx = TestCtx();
  auto tx = pool_->Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO items (id) VALUES (10)"));
  auto dup = tx->Exec(ctx, "INSERT INTO items (id) VALUES (10)");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(HasSqlState(dup.error(), kUniqueViolation));
  // After any failed statement the server rejects everything else in the transaction with 25P02
  // until the transaction ends.
  auto after = tx->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_EQ(SqlState(after.error()), "25P02");  // in failed transaction
  // The server rolls back an aborted transaction even when asked to commit; Commit must report
  // ErrTxCommitRollback rather than success.
  auto commit = tx->Commit(ctx);
  ASSERT_FALSE(commit);
  EXPECT_TRUE(commit.error().Is(ErrTxCommitRollback));
  // Zero rows: id 10, inserted before the failure, is rolled back with the rest.
  EXPECT_EQ(Count(), 0);
}

TEST_F(TxTest, OptionsReachTheServer) {
  struct Case {
    const char* name;
    TxOptions options;
    const char* isolation;
    const char* read_only;
  };
  // Each case reads back the server's own view of the session; empty options are expected to give
  // read committed and read-write.
  const Case kCases[] = {
      {"default", {}, "read committed", "off"},
      {"read committed", {Isolation::kReadCommitted}, "read committed", "off"},
      {"repeatable read", {Isolation::kRepeatableRead}, "repeatable read", "off"},
      {"serializable read only",
       {Isolation::kSerializable, AccessMode::kReadOnly, Deferrable::kDeferrable},
       "serializable",
       "on"},
  };
  Ctx ctx = TestCtx();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto tx = pool_->Begin(ctx, c.options);
    ASSERT_TRUE(tx) << tx.error().Message();
    auto row = tx->QueryRow(ctx,
                            "SELECT current_setting('transaction_isolation'), "
                            "current_setting('transaction_read_only')");
    ASSERT_TRUE(row);
    EXPECT_EQ(*row->Get<std::string>(0), c.isolation);
    EXPECT_EQ(*row->Get<std::string>(1), c.read_only);
  }
  // A read-only transaction must have writes refused by the server with 25006.
  auto ro = pool_->Begin(ctx, {.access = AccessMode::kReadOnly});
  ASSERT_TRUE(ro);
  auto write = ro->Exec(ctx, "INSERT INTO items (id) VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_EQ(SqlState(write.error()), "25006");
}

TEST_F(TxTest, EachStatementInItsOwnTransactionInOnePipeline) {
  Ctx ctx = TestCtx();
  const std::vector<Param> first = {int64_t{1}};
  const std::vector<Param> again = {int64_t{1}};
  const std::vector<Param> third = {int64_t{3}};
  // Statement 2 repeats id 1, so it fails alone. Statement 3 counts id 3 before statement 4
  // inserts it, and reports the isolation level in force.
  const Statement statements[] = {
      {"INSERT INTO items (id) VALUES ($1) RETURNING id", first},
      {"INSERT INTO items (id) VALUES ($1)", again},  // a duplicate: rolled back alone
      {"SELECT current_setting('transaction_isolation'), "
       "(SELECT count(*) FROM items WHERE id = $1::int + 0)",
       third},
      {"INSERT INTO items (id) VALUES ($1) RETURNING id", third},
  };
  // Results come back one per statement, in the same order, each holding either its rows or its
  // own error.
  auto results = pool_->QueryEachInTx(ctx, {.isolation = Isolation::kRepeatableRead}, statements);
  ASSERT_EQ(results.size(), 4u);
  ASSERT_TRUE(results[0]) << results[0].error().Message();
  EXPECT_EQ(*results[0]->at(0).Get<int64_t>(0), 1);
  ASSERT_FALSE(results[1]);
  EXPECT_TRUE(HasSqlState(results[1].error(), kUniqueViolation));
  ASSERT_TRUE(results[2]) << results[2].error().Message();
  EXPECT_EQ(*results[2]->at(0).Get<std::string>(0), "repeatable read");
  // Zero, because the fourth statement's insert has not run yet when the third reads.
  EXPECT_EQ(*results[2]->at(0).Get<int64_t>(1), 0);
  ASSERT_TRUE(results[3]) << results[3].error().Message();
  EXPECT_EQ(Count(), 2);  // 1 and 3 committed
  EXPECT_EQ(pool_->Stats().acquired_conns, 0);
  // Total equals idle: the pipeline's connection went back to the pool rather than being closed.
  EXPECT_EQ(pool_->Stats().total_conns, pool_->Stats().idle_conns);  // kept, outside any pipeline
  // The connection it used serves ordinary statements again.
  auto row = pool_->QueryRow(ctx, "SELECT count(*) FROM items");
  ASSERT_TRUE(row) << row.error().Message();
  // An empty statement list yields an empty result list.
  EXPECT_TRUE(pool_->QueryEachInTx(ctx, {}, {}).empty());
}

// A failed statement leaves its transaction aborted behind it in the pipeline: wherever it
// stands, the others still commit on their own and the connection stays in the pool.
TEST_F(TxTest, PipelinedFailuresAnywhereLeaveTheOthersAndTheConnection) {
  // With a single connection every case runs on the same session, so new_conns shows whether that
  // session was ever replaced.
  auto pool = OpenPool([](PoolOptions& o) { o.max_conns = 1; });
  ASSERT_TRUE(pool);
  Ctx ctx = TestCtx();
  struct Case {
    const char* name;
    std::vector<int64_t> ids;  // 1 is there already: inserting it fails
    std::vector<bool> ok;
    int64_t rows_after;
  };
  // Id 1 already exists, so every 1 fails; rows_after is that row plus the successful inserts. For
  // "every other fails", ids 2 and 3 succeed: 1 + 2 = 3.
  const Case cases[] = {
      {"first fails", {1, 2, 3}, {false, true, true}, 3},
      {"middle fails", {2, 1, 3}, {true, false, true}, 3},
      {"last fails", {2, 3, 1}, {true, true, false}, 3},
      {"two in a row fail", {2, 1, 1, 3}, {true, false, false, true}, 3},
      {"every other fails", {1, 2, 1, 3, 1}, {false, true, false, true, false}, 3},
      {"alone, failing", {1}, {false}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting before each case makes id 1 the only row again.
    ASSERT_TRUE(pool->ExecScript(ctx, "TRUNCATE items; INSERT INTO items (id) VALUES (1)"));
    std::vector<std::vector<Param>> params;
    for (int64_t id : c.ids) params.push_back({id});
    std::vector<Statement> statements;
    for (const auto& p : params) {
      statements.push_back({"INSERT INTO items (id) VALUES ($1) RETURNING id", p});
    }
    auto results = pool->QueryEachInTx(ctx, {.isolation = Isolation::kRepeatableRead}, statements);
    ASSERT_EQ(results.size(), c.ids.size());
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(static_cast<bool>(results[i]), c.ok[i]);
      if (results[i]) {
        EXPECT_EQ(*results[i]->at(0).Get<int64_t>(0), c.ids[i]);
      } else {
        EXPECT_TRUE(HasSqlState(results[i].error(), kUniqueViolation))
            << results[i].error().Message();
      }
    }
    auto row = pool->QueryRow(ctx, "SELECT count(*) FROM items");
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(*row->Get<int64_t>(0), c.rows_after);
    // new_conns stays at 1: an aborted transaction left in the pipeline did not make the pool drop
    // the connection.
    EXPECT_EQ(pool->Stats().new_conns, 1);  // never closed for being left in a transaction
  }
}

TEST_F(TxTest, PipelinedStatementsArePreparedOncePerConnection) {
  auto pool = OpenPool([](PoolOptions& o) { o.max_conns = 1; });
  ASSERT_TRUE(pool);
  Ctx ctx = TestCtx();
  const std::vector<Param> one = {int64_t{7}};
  const std::vector<Param> none;
  // Counts the server's prepared statements whose names start with qor_. The underscore is escaped
  // so that LIKE matches it literally.
  const Statement count[] = {
      {"SELECT $1::int, (SELECT count(*) FROM pg_prepared_statements WHERE name LIKE 'qor\\_%')",
       one}};
  const Statement broken[] = {{"SELEC 1", none}};
  const std::vector<Param> zero = {int64_t{0}};
  const std::vector<Param> unit = {int64_t{1}};
  constexpr std::string_view kDivide =
      "SELECT 7 / $1::int, (SELECT count(*) FROM pg_prepared_statements WHERE name LIKE 'qor\\_%')";
  const Statement by_zero[] = {{kDivide, zero}};
  const Statement by_one[] = {{kDivide, unit}};
  struct Case {
    const char* name;
    std::span<const Statement> statements;
    std::string_view sqlstate;  // empty: succeeds
    // Checked only on success, through the statement's second column.
    int64_t prepared;           // statements prepared on the connection, seen by the statement
  };
  // Broken SQL fails to prepare (42601) on both runs and is never counted. The division is
  // prepared before it fails with 22012, and stays prepared: the by_one run sees 2, itself plus
  // count.
  const Case cases[] = {
      {"first run prepares", count, "", 1},
      {"second run reuses", count, "", 1},
      {"a statement the server refuses", broken, "42601", 0},
      {"is refused again, not missing", broken, "42601", 0},
      {"the first stays prepared", count, "", 1},
      {"prepared, then failing when run", by_zero, "22012", 0},
      {"stays prepared past its rollback", by_one, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto results = pool->QueryEachInTx(ctx, {}, c.statements);
    ASSERT_EQ(results.size(), 1u);
    // Failing cases check only the SQLSTATE and skip the column checks.
    if (!c.sqlstate.empty()) {
      ASSERT_FALSE(results[0]);
      EXPECT_EQ(SqlState(results[0].error()), c.sqlstate) << results[0].error().Message();
      continue;
    }
    ASSERT_TRUE(results[0]) << results[0].error().Message();
    // Both successful shapes yield 7: count selects $1 = 7, and kDivide computes 7 / 1.
    EXPECT_EQ(*results[0]->at(0).Get<int64_t>(0), 7);
    EXPECT_EQ(*results[0]->at(0).Get<int64_t>(1), c.prepared);
  }
}

TEST_F(TxTest, PipelineEndsWithTheContext) {
  const std::vector<Param> none;
  const Statement statements[] = {{"SELECT pg_sleep(10)", none}, {"SELECT 1", none}};
  auto started = std::chrono::steady_clock::now();
  // A 200ms deadline against a 10-second server sleep; the sleep must be interrupted rather than
  // waited out.
  auto results = pool_->QueryEachInTx(Ctx::Background().WithTimeout(200ms), {}, statements);
  // Five seconds is well below the sleep, so passing shows the server-side statement was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(results.size(), 2u);
  // Both statements, including the one that never started, report the deadline.
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kDeadlineExceeded) << r.error().Message();
  }
  // The pool must still serve ordinary queries after the interrupted pipeline.
  auto after = pool_->QueryRow(TestCtx(), "SELECT 1");
  EXPECT_TRUE(after) << after.error().Message();
}

TEST_F(TxTest, LocalSettingsEndWithTheTransaction) {
  Ctx ctx = TestCtx();
  // One held connection makes the query after commit run on the same session as the transaction.
  auto conn = pool_->Acquire(ctx);
  ASSERT_TRUE(conn);
  {
    auto tx = conn->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->SetLocal(ctx, "qor.purge_workspace_id", "ws-1"));
    // The second argument true keeps an unknown setting from raising an error. After the
    // transaction the test expects an empty string.
    auto row = tx->QueryRow(ctx, "SELECT current_setting('qor.purge_workspace_id', true)");
    EXPECT_EQ(*row->Get<std::string>(0), "ws-1");
    ASSERT_TRUE(tx->Commit(ctx));
  }
  auto row = conn->QueryRow(ctx, "SELECT current_setting('qor.purge_workspace_id', true)");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->Get<std::string>(0), "");
}

TEST_F(TxTest, TransactionAdvisoryLocksEndWithTheTransaction) {
  Ctx ctx = TestCtx();
  auto first = pool_->Begin(ctx);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->AdvisoryXactLock(ctx, "qor:collaboration-events:ws"));
  {
    auto second = pool_->Begin(ctx);
    ASSERT_TRUE(second);
    // The second transaction runs on another connection. The held key is refused without blocking,
    // while a different key is granted.
    EXPECT_FALSE(*second->TryAdvisoryXactLock(ctx, "qor:collaboration-events:ws"));
    EXPECT_TRUE(*second->TryAdvisoryXactLock(ctx, "qor:collaboration-events:other"));
  }
  // Committing releases the first lock. The second transaction's lock was released when it was
  // destroyed at the end of its block.
  ASSERT_TRUE(first->Commit(ctx));
  auto third = pool_->Begin(ctx);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third->TryAdvisoryXactLock(ctx, "qor:collaboration-events:ws"));
}

TEST_F(TxTest, RetryTxRerunsListedFailuresWithBackoff) {
  Ctx ctx = TestCtx();
  // A sequence is not rolled back, so it counts runs across the retried transactions.
  ASSERT_TRUE(pool_->ExecScript(ctx, R"sql(
    CREATE SEQUENCE IF NOT EXISTS runs;
    CREATE OR REPLACE FUNCTION flaky(failures int, code text) RETURNS void LANGUAGE plpgsql AS $$
    BEGIN
      IF nextval('runs') <= failures THEN
        RAISE EXCEPTION 'try again' USING ERRCODE = code;
      END IF;
    END $$;
  )sql"));
  struct Case {
    const char* name;
    int failures;
    const char* code;
    int attempts;
    bool ok;
    int want_runs;
    // Each backoff handed to the sleep hook, in order; there is one fewer than runs.
    std::vector<Nanos> want_waits;
    // The SQLSTATE the final error must carry; left empty when the call succeeds.
    std::optional<std::string_view> want_state;
  };
  // Backoff starts at 10ms, doubles, and is capped at 25ms: 10, 20, then 40 becomes 25, then 25.
  // The unlisted 23505 runs once with no wait.
  const Case kCases[] = {
      {"succeeds after two serialization failures", 2, "40001", 4, true, 3, {10ms, 20ms}, {}},
      {"deadlock is listed too", 1, "40P01", 4, true, 2, {10ms}, {}},
      {"gives up after the attempts", 5, "40001", 3, false, 3, {10ms, 20ms}, kSerializationFailure},
      {"other errors are not retried", 5, "23505", 3, false, 1, {}, kUniqueViolation},
      {"backoff is capped", 4, "40001", 5, true, 5, {10ms, 20ms, 25ms, 25ms}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Restarting the sequence makes flaky count failures from 1 for every case.
    ASSERT_TRUE(pool_->ExecScript(ctx, "TRUNCATE items; ALTER SEQUENCE runs RESTART"));
    std::vector<Nanos> waits;
    RetryOptions opts;
    opts.attempts = c.attempts;
    opts.backoff = 10ms;
    opts.max_backoff = 25ms;
    opts.tx.isolation = Isolation::kSerializable;
    // The hook records each backoff instead of sleeping, so waits is exact and the test stays
    // fast.
    opts.sleep = [&](const Ctx&, Nanos d) {
      waits.push_back(d);
      return Ok();
    };
    int runs = 0;
    Status s = RetryTx(ctx, *pool_, opts, [&](Tx& tx) -> Status {
      ++runs;
      // Each run inserts its own run number. Only the committed run's row can remain, which Count
      // checks at the end.
      if (auto r = tx.Exec(ctx, "INSERT INTO items (id) VALUES ($1)", {runs}); !r) {
        return Fail(r.error());
      }
      if (auto r = tx.Exec(ctx, "SELECT flaky($1, $2)", {c.failures, c.code}); !r) {
        return Fail(r.error());
      }
      return Ok();
    });
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().Message());
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(waits, c.want_waits);
    if (c.want_state) {
      EXPECT_EQ(SqlState(s.error()), *c.want_state);
    }
    EXPECT_EQ(Count(), c.ok ? 1 : 0);  // only the last run's insert survives
  }
}

TEST_F(TxTest, RetryTxCuresARealSerializationConflict) {
  Ctx ctx = TestCtx();
  ASSERT_TRUE(pool_->Exec(ctx, "INSERT INTO items (id, v) VALUES (1, '0')"));
  // Two serializable transactions read and then write the same row: one must fail with
  // 40001 and, retried, succeed on top of the other's result.
  std::atomic<int> read_both{0};
  auto increment = [&](Tx& tx) -> Status {
    auto row = tx.QueryRow(ctx, "SELECT v::int FROM items WHERE id = 1");
    if (!row) return Fail(row.error());
    ++read_both;
    // Holds each first run until both have read the row, so their reads overlap and one must fail.
    // The loser's retry brings read_both to 3 and passes at once.
    testing::Eventually([&] { return read_both.load() >= 2; }, 2s);
    auto r = tx.Exec(ctx, "UPDATE items SET v = ($1::int + 1)::text WHERE id = 1",
                     {*row->Get<int64_t>(0)});
    if (!r) return Fail(r.error());
    return Ok();
  };
  RetryOptions opts;
  opts.tx.isolation = Isolation::kSerializable;
  opts.attempts = 5;
  Status a, b;
  // The two RetryTx calls each hold their own pool connection.
  std::thread t([&] { a = RetryTx(ctx, *pool_, opts, increment); });
  b = RetryTx(ctx, *pool_, opts, increment);
  t.join();
  EXPECT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(b) << b.error().Message();
  auto row = pool_->QueryRow(ctx, "SELECT v FROM items WHERE id = 1");
  // Starting from 0, both increments count: the retried one applied on top of the committed one.
  EXPECT_EQ(*row->Get<std::string>(0), "2");
  EXPECT_GE(read_both.load(), 3);  // someone ran twice
}

// Write skew on every run: each serializable transaction counts the rows and inserts one,
// so concurrent runs keep failing each other. Through a gate, a run that lost twice runs
// alone, and three runs are always enough.
TEST_F(TxTest, RetryTxThroughAGateEndsEveryConflictInTime) {
  Ctx ctx = TestCtx();
  ConflictGate gate;
  RetryOptions opts;
  opts.tx.isolation = Isolation::kSerializable;
  opts.attempts = 3;
  // With three attempts, a run that lost twice gets its third and last attempt alone, through the
  // shared gate.
  opts.alone_after = 2;
  opts.backoff = 1ms;
  opts.gate = &gate;
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  std::atomic<int> runs{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Status s = RetryTx(ctx, *pool_, opts, [&](Tx& tx) -> Status {
          ++runs;
          auto row = tx.QueryRow(ctx, "SELECT count(*) FROM items");
          if (!row) return Fail(row.error());
          // Each thread owns a block of ids: thread 3, call 5 inserts 3 * 20 + 5 = 65. The 160 ids
          // never collide, so only serialization failures can occur.
          auto r = tx.Exec(ctx, "INSERT INTO items (id) VALUES ($1)", {t * kCalls + i});
          if (!r) return Fail(r.error());
          return Ok();
        });
        if (!s) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  // No call ran out of attempts: every one of the 160 inserts committed, while retried runs make
  // runs larger.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(), kThreads * kCalls);
  EXPECT_GE(runs.load(), kThreads * kCalls);
}

TEST(SleepCtx, EndsWithTheContext) {
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  // Canceled before sleeping, so SleepCtx must return kCanceled at once instead of waiting 10
  // seconds.
  cancel();
  auto s = SleepCtx(ctx, 10s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::kCanceled);
  // The 10ms deadline ends the sleep long before 10s, reported as kDeadlineExceeded.
  auto d = SleepCtx(Ctx::Background().WithTimeout(10ms), 10s);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), ErrorKind::kDeadlineExceeded);
  // A context with no deadline lets a short sleep finish successfully.
  EXPECT_TRUE(SleepCtx(Ctx::Background(), 1ms));
}

}  // namespace
}  // namespace qor::pg
