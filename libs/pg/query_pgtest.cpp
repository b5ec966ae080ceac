/*
 * Tests statements through the Querier interface against a live server. The cases cover typed
 * decoding of columns, parameter round trips, the UTC/ISO session settings, affected-row counts
 * and ErrNoRows, simple-query scripts, server error details and their classification, preparing of
 * repeated texts, deadlines and cancellation, and a lost connection. Most statements go through
 * the pool, which takes a connection for each one and returns it. The preparation test limits the
 * pool to one connection so every statement shares a session.
 */
#include <gtest/gtest.h>

#include <thread>

#include "libs/pg/error.hpp"
#include "libs/pg/internal/test_support.hpp"
#include "libs/pg/pool.hpp"

namespace qor::pg {
namespace {

using namespace std::chrono_literals;
using testing::OpenPool;
using testing::TestCtx;

TEST(Rows, TypedAccess) {
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  // One row mixes a NULL, integer limits, text with non-ASCII characters, a timestamp at a +02
  // offset, arrays with quoting, a NULL element and an empty string, bytea, and a BC timestamp.
  auto rows = pool->Query(TestCtx(),
                          "SELECT NULL::int8 AS n, 9223372036854775807::int8 AS big, "
                          "true AS yes, false AS no, 1.5::float8 AS f, 'żółw ✓'::text AS t, "
                          "'2024-05-01 12:34:56.123456+02'::timestamptz AS ts, "
                          "ARRAY['a', 'b,c', 'd\"e', '']::text[] AS arr, "
                          "ARRAY['a', NULL]::text[] AS arr_null, "
                          "'\\x00ff'::bytea AS bin, 70000::int4 AS i4, "
                          "'0044-03-15 BC'::timestamptz AS bc");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1);
  Row row = rows->front();

  EXPECT_TRUE(row.IsNull(0));
  EXPECT_EQ(*row.Get<std::optional<int64_t>>("n"), std::nullopt);
  // Get returns a Result. A NULL fails unless the target is optional, and a value too large for
  // the C++ type (the int8 maximum into int32, 70000 into int16) fails instead of being truncated.
  EXPECT_FALSE(row.Get<int64_t>("n"));  // NULL into a non-optional
  EXPECT_EQ(*row.Get<int64_t>("big"), INT64_MAX);
  EXPECT_EQ(*row.Get<std::optional<int64_t>>("big"), INT64_MAX);
  EXPECT_FALSE(row.Get<int32_t>("big"));  // out of range
  EXPECT_EQ(*row.Get<int32_t>("i4"), 70000);
  EXPECT_FALSE(row.Get<int16_t>("i4"));
  EXPECT_TRUE(*row.Get<bool>("yes"));
  EXPECT_FALSE(*row.Get<bool>("no"));
  // An int8 column is not read as a bool.
  EXPECT_FALSE(row.Get<bool>("big"));
  EXPECT_EQ(*row.Get<double>("f"), 1.5);
  EXPECT_EQ(*row.Get<std::string>("t"), "żółw ✓");

  using std::chrono::sys_days;
  // 12:34:56.123456 at +02 is 10:34:56.123456 UTC, which is the value Time holds.
  Time want = Time(sys_days(std::chrono::year(2024) / 5 / 1)) + 10h + 34min + 56s + 123456us;
  EXPECT_EQ(*row.Get<Time>("ts"), want);
  // A BC timestamp has no Time value, so decoding it fails.
  EXPECT_FALSE(row.Get<Time>("bc"));

  EXPECT_EQ(*row.Get<std::vector<std::string>>("arr"),
            (std::vector<std::string>{"a", "b,c", "d\"e", ""}));
  // A NULL element cannot go into a vector of strings, so the whole read fails.
  EXPECT_FALSE(row.Get<std::vector<std::string>>("arr_null"));
  EXPECT_EQ(*row.Get<std::vector<uint8_t>>("bin"), (std::vector<uint8_t>{0x00, 0xff}));

  // An unknown column name fails with that name in the message, and an out-of-range index fails
  // too.
  auto missing = row.Get<std::string>("nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("nope"), std::string::npos);
  EXPECT_FALSE(row.Get<std::string>(99));
}

TEST(Rows, ParametersRoundTrip) {
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  // 123456789ns is 123456.789us. The server keeps microseconds, so the value comes back as
  // 123457us.
  Time t = Time(1714560000s) + 123456789ns;
  // A space, a quote and the word NULL test array quoting; the last element must come back as
  // text, not as a NULL element.
  std::vector<std::string> arr = {"x", "y z", "q\"", "NULL"};
  auto row = pool->QueryRow(
      TestCtx(), "SELECT $1::timestamptz, $2::text[], $3::int8, $4::bool, $5::text, $6::bytea",
      {t, arr, int64_t{-42}, true, std::nullopt, Bytea(std::string("\x01\x02", 2))});
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(*row->Get<Time>(0), Time(1714560000s) + 123457us);  // rounded to microseconds
  EXPECT_EQ(*row->Get<std::vector<std::string>>(1), arr);
  EXPECT_EQ(*row->Get<int64_t>(2), -42);
  EXPECT_TRUE(*row->Get<bool>(3));
  EXPECT_TRUE(row->IsNull(4));
  EXPECT_EQ(*row->Get<std::vector<uint8_t>>(5), (std::vector<uint8_t>{1, 2}));
}

TEST(Rows, SessionIsUTCAndISO) {
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  auto row = pool->QueryRow(TestCtx(),
                            "SELECT current_setting('TimeZone'), current_setting('DateStyle'), "
                            "'2024-01-02 03:04:05+00'::timestamptz::text");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(*row->Get<std::string>(0), "UTC");
  EXPECT_TRUE(row->Get<std::string>(1)->starts_with("ISO"));
  // The timestamp prints in UTC with a +00 offset, because kSessionOptions is set on every pooled
  // connection.
  EXPECT_EQ(*row->Get<std::string>(2), "2024-01-02 03:04:05+00");
}

TEST(Query, RowsAffectedAndNoRows) {
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Ctx ctx = TestCtx();
  ASSERT_TRUE(pool->ExecScript(ctx, "CREATE TABLE affected (id int PRIMARY KEY)"));
  // generate_series(1, 5) inserts five rows. The update then matches only ids 4 and 5, and the
  // delete matches none, which counts as zero rather than an error.
  auto ins = pool->Exec(ctx, "INSERT INTO affected SELECT generate_series(1, $1::int)", {5});
  ASSERT_TRUE(ins) << ins.error().Message();
  EXPECT_EQ(*ins, 5);
  EXPECT_EQ(*pool->Exec(ctx, "UPDATE affected SET id = id + 10 WHERE id > $1", {3}), 2);
  EXPECT_EQ(*pool->Exec(ctx, "DELETE FROM affected WHERE id = $1", {999}), 0);
  auto none = pool->QueryRow(ctx, "SELECT id FROM affected WHERE id = $1", {999});
  ASSERT_FALSE(none);
  // Zero rows from QueryRow is ErrNoRows, of kind not found, not an empty row.
  EXPECT_TRUE(none.error().Is(ErrNoRows));
  EXPECT_EQ(none.error().kind(), ErrorKind::kNotFound);
}

TEST(Query, ScriptRunsSeveralStatementsInOneCall) {
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Ctx ctx = TestCtx();
  // The dollar-quoted body contains a semicolon, so the script must be split by the server's
  // parser rather than by searching for semicolons.
  constexpr std::string_view kScript = R"sql(
    CREATE TABLE script_a (id int PRIMARY KEY);
    CREATE FUNCTION script_f() RETURNS int LANGUAGE plpgsql AS $$
    BEGIN
      RETURN 1; -- semicolons inside a body are not statement ends
    END $$;
    INSERT INTO script_a VALUES (script_f());
  )sql";
  ASSERT_TRUE(pool->ExecScript(ctx, kScript));
  EXPECT_EQ(*pool->QueryRow(ctx, "SELECT count(*) FROM script_a")->Get<int64_t>(0), 1);

  // The extended protocol refuses several statements: no splicing into Query.
  auto two = pool->Query(ctx, "SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(SqlState(two.error()), "42601");

  // A failing statement stops the script and, outside a transaction, undoes it all.
  auto bad =
      pool->ExecScript(ctx, "INSERT INTO script_a VALUES (2); INSERT INTO script_a VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasSqlState(bad.error(), kUniqueViolation));
  EXPECT_EQ(*pool->QueryRow(ctx, "SELECT count(*) FROM script_a")->Get<int64_t>(0), 1);
}

TEST(Errors, CarrySqlStateAndConstraint) {
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Ctx ctx = TestCtx();
  ASSERT_TRUE(pool->ExecScript(ctx, R"sql(
    CREATE TABLE parents (id int PRIMARY KEY, email text CONSTRAINT parents_email_unique UNIQUE,
                          n int CONSTRAINT parents_n_positive CHECK (n > 0));
    CREATE TABLE children (parent int CONSTRAINT children_parent_fk REFERENCES parents(id));
    INSERT INTO parents VALUES (1, 'a@example.com', 1);
    CREATE FUNCTION raise_it(code text) RETURNS void LANGUAGE plpgsql AS $$
    BEGIN RAISE EXCEPTION 'workspace % must retain an owner', 7 USING ERRCODE = code; END $$;
  )sql"));
  struct Case {
    const char* name;
    const char* sql;
    const char* sqlstate;
    const char* constraint;
    const char* message_part;
  };
  // The raise_it cases raise a state with no constraint, so constraint stays empty and only the
  // state and message are checked.
  const Case kCases[] = {
      {"unique", "INSERT INTO parents VALUES (2, 'a@example.com', 1)", "23505",
       "parents_email_unique", "duplicate key"},
      {"foreign key", "INSERT INTO children VALUES (99)", "23503", "children_parent_fk",
       "foreign key"},
      {"check", "INSERT INTO parents VALUES (3, 'b@example.com', 0)", "23514", "parents_n_positive",
       "check constraint"},
      {"raised check", "SELECT raise_it('23514')", "23514", "", "must retain an owner"},
      {"bad uuid", "SELECT 'x'::uuid", "22P02", "", "invalid input syntax"},
      {"serialization", "SELECT raise_it('40001')", "40001", "", "must retain"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = pool->Exec(ctx, c.sql);
    ASSERT_FALSE(r);
    // Wrapping keeps the server's details reachable through ErrorInfo, puts the state into the
    // message, and leaves the kind as internal for each of these server errors.
    Error wrapped = Wrap(r.error(), "store op");
    const PgErrorInfo* info = ErrorInfo(wrapped);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->sqlstate, c.sqlstate);
    EXPECT_EQ(info->constraint, c.constraint);
    EXPECT_NE(info->message.find(c.message_part), std::string::npos) << info->message;
    EXPECT_EQ(info->severity, "ERROR");
    EXPECT_NE(wrapped.Message().find(std::string("(SQLSTATE ") + c.sqlstate + ")"),
              std::string::npos);
    EXPECT_EQ(wrapped.kind(), ErrorKind::kInternal);
  }
  auto dup = pool->Exec(ctx, "INSERT INTO parents VALUES (1, 'z@example.com', 1)");
  ASSERT_FALSE(dup);
  // A primary-key collision also reports its table and the server's detail text.
  EXPECT_EQ(ErrorInfo(dup.error())->table, "parents");
  EXPECT_EQ(ErrorInfo(dup.error())->detail, "Key (id)=(1) already exists.");
  // Errors that did not come from the server carry no info.
  EXPECT_EQ(ErrorInfo(Error(ErrNoRows)), nullptr);
}

// A bound value the server cannot read, as text of its encoding or as the parameter's type,
// is the caller's malformed value; the server's own failures are not.
TEST(Errors, MalformedValues) {
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Ctx ctx = TestCtx();
  struct Case {
    const char* name;
    const char* sql;
    std::string value;
    const char* sqlstate;
    bool malformed;
  };
  // The first three values are bad input from the caller. Division by zero uses a valid value, so
  // that failure is the server's own and is not classed as malformed.
  const Case kCases[] = {
      {"not UTF-8 as text", "SELECT $1::text", "\xff\xfe", "22021", true},
      {"not UTF-8 as uuid", "SELECT $1::uuid", "\xc3\x28", "22021", true},
      {"not a uuid", "SELECT $1::uuid", "not-a-uuid", "22P02", true},
      {"division by zero", "SELECT 1 / $1::int", "0", "22012", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = pool->QueryRow(ctx, c.sql, {c.value});
    ASSERT_FALSE(r);
    EXPECT_EQ(SqlState(r.error()), c.sqlstate);
    EXPECT_EQ(IsMalformedValue(Wrap(r.error(), "store op")), c.malformed);
  }
  // An error that did not come from the server is never a malformed value.
  EXPECT_FALSE(IsMalformedValue(Error(ErrNoRows)));
}

// Texts a connection runs again are prepared there, so the server keeps their plans; the
// answers stay those of unnamed statements, also when the schema changes under a plan.
TEST(Queries, RepeatedTextsArePreparedOnTheirSecondRun) {
  // With one connection, every statement below runs on the same session, so the prepared-statement
  // count is that session's.
  auto pool = OpenPool([](PoolOptions& o) { o.max_conns = 1; });
  ASSERT_TRUE(pool);
  Ctx ctx = TestCtx();
  // Each statement also counts the statements prepared on its own connection whose names start
  // with qor_.
  constexpr std::string_view kCount =
      "SELECT $1::int, (SELECT count(*) FROM pg_prepared_statements WHERE name LIKE 'qor\\_%')";
  constexpr std::string_view kDivide =
      "SELECT 7 / $1::int, (SELECT count(*) FROM pg_prepared_statements WHERE name LIKE 'qor\\_%')";
  struct Case {
    const char* name;
    std::string_view sql;
    int64_t arg;
    std::string_view sqlstate;  // empty: succeeds
    int64_t prepared;           // statements prepared on the connection, seen by the statement
  };
  // kCount runs unnamed first and sees 0, is prepared on its second run and sees itself (1), and
  // is reused on its third (still 1). kDivide's first run is unnamed and sees only kCount (1). Its
  // second run prepares it and fails on division by zero, and so does its third. The fourth run
  // succeeds and sees 2, so the failures left it prepared.
  const Case cases[] = {
      {"first run stays unnamed", kCount, 7, "", 0},
      {"second run prepares", kCount, 7, "", 1},
      {"third run reuses", kCount, 7, "", 1},
      {"another text, first run", kDivide, 1, "", 1},
      {"prepared, then failing when run", kDivide, 0, "22012", 0},
      {"fails again when run prepared", kDivide, 0, "22012", 0},
      {"stays prepared past its failure", kDivide, 1, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = pool->QueryRow(ctx, c.sql, {c.arg});
    if (!c.sqlstate.empty()) {
      ASSERT_FALSE(row);
      EXPECT_EQ(SqlState(row.error()), c.sqlstate) << row.error().Message();
      continue;
    }
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(*row->Get<int64_t>(1), c.prepared);
  }

  // A statement the server refuses is refused every time, never left half prepared.
  for (int i = 0; i < 3; ++i) {
    // Text the server cannot parse fails with the same syntax-error state every time, so no failed
    // prepare is left behind.
    auto broken = pool->Exec(ctx, "SELEC 1");
    ASSERT_FALSE(broken);
    EXPECT_EQ(SqlState(broken.error()), "42601");
  }

  ASSERT_TRUE(pool->Exec(ctx, "CREATE TEMP TABLE reshaped (a int)"));
  ASSERT_TRUE(pool->Exec(ctx, "INSERT INTO reshaped VALUES (1)"));
  // Two runs prepare the text. After the new column is added, the prepared text still returns
  // every column, b included, as an unnamed statement would.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool->QueryRow(ctx, "SELECT * FROM reshaped"));
  ASSERT_TRUE(pool->Exec(ctx, "ALTER TABLE reshaped ADD COLUMN b int DEFAULT 2"));
  for (int i = 0; i < 2; ++i) {
    auto row = pool->QueryRow(ctx, "SELECT * FROM reshaped");
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(*row->Get<int64_t>(1), 2);
  }
  // Inside a transaction the changed plan fails the statement as the server reports it.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool->QueryRow(ctx, "SELECT * FROM reshaped"));
  ASSERT_TRUE(pool->Exec(ctx, "ALTER TABLE reshaped ADD COLUMN c int DEFAULT 3"));
  auto tx = pool->Begin(ctx);
  ASSERT_TRUE(tx);
  auto in_tx = tx->QueryRow(ctx, "SELECT * FROM reshaped");
  ASSERT_FALSE(in_tx);
  EXPECT_EQ(SqlState(in_tx.error()), "0A000");
  // The failed statement aborted the transaction, so only a rollback ends it. Outside a
  // transaction the same text succeeds and sees column c.
  ASSERT_TRUE(tx->Rollback(ctx));
  auto after = pool->QueryRow(ctx, "SELECT * FROM reshaped");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after->Get<int64_t>(2), 3);
}

TEST(Deadlines, DeadlineCancelsRunningStatementPromptly) {
  auto pool = OpenPool([](PoolOptions& o) { o.max_conns = 1; });
  ASSERT_TRUE(pool);
  // Ping opens the single connection first, so the timed window measures only the statement.
  ASSERT_TRUE(pool->Ping(TestCtx()));  // connect outside the measured window
  auto start = std::chrono::steady_clock::now();
  auto r = pool->Exec(Ctx::Background().WithTimeout(200ms), "SELECT pg_sleep(10)");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kDeadlineExceeded) << r.error().Message();
  EXPECT_GE(elapsed, 200ms);
  // 200ms plus up to 500ms of slack shows the call returned once the server cancelled the sleep,
  // not after ten seconds.
  EXPECT_LT(elapsed, 700ms);
  // The server stopped the sleep: the one connection serves the next statement at once.
  auto start2 = std::chrono::steady_clock::now();
  auto next = pool->QueryRow(Ctx::Background().WithTimeout(2s), "SELECT 1");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 1s);
  // The connection is kept when the server answers the cancel and dropped when it does not, so at
  // most one remains.
  EXPECT_LE(pool->Stats().total_conns, 1);
}

TEST(Deadlines, PassedDeadlineSendsNothing) {
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  // A negative timeout gives a deadline that has already passed.
  Ctx ctx = Ctx::Background().WithTimeout(-1s);
  auto r = pool->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(Deadlines, CancellationCancelsRunningStatement) {
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  auto [ctx, cancel] = Ctx::Background().WithTimeout(20s).WithCancel();
  auto conn = pool->Acquire(TestCtx());
  ASSERT_TRUE(conn);
  int pid = conn->BackendPid();
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the server is running the sleep.
    testing::Eventually([&] {
      // The polling uses another connection of the pool, since conn is held. It waits until the
      // server shows that connection sleeping, so the cancel hits a running statement.
      auto row = pool->QueryRow(TestCtx(), "SELECT wait_event FROM pg_stat_activity WHERE pid = $1",
                                {pid});
      return row && row->Text(0) == "PgSleep";
    });
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = conn->Exec(ctx, "SELECT pg_sleep(10)");
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled) << r.error().Message();
  // The call ended well before the ten-second sleep would have, so the server stopped it.
  EXPECT_LT(elapsed, 5s);
}

TEST(Connection, LossIsUnavailableAndThePoolRecovers) {
  auto pool = OpenPool([](PoolOptions& o) { o.max_conns = 2; });
  ASSERT_TRUE(pool);
  Ctx ctx = TestCtx();
  auto conn = pool->Acquire(ctx);
  ASSERT_TRUE(conn);
  int pid = conn->BackendPid();
  // The termination runs through a second connection of the pool while conn is still held.
  auto killed = pool->QueryRow(ctx, "SELECT pg_terminate_backend($1)", {pid});
  ASSERT_TRUE(killed) << killed.error().Message();
  // The test waits until the process is gone from pg_stat_activity, so the next statement on conn
  // finds the connection lost.
  ASSERT_TRUE(testing::Eventually([&] {
    auto row = pool->QueryRow(ctx, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid});
    return row && *row->Get<int64_t>(0) == 0;
  }));
  auto r = conn->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable) << r.error().Message();
  conn->Release();  // broken: closed, not pooled
  // The pool keeps serving statements after one of its connections died.
  for (int i = 0; i < 3; ++i) {
    auto ok = pool->Exec(ctx, "SELECT 1");
    ASSERT_TRUE(ok) << ok.error().Message();
  }
}

TEST(Connection, UnreachableServerIsUnavailable) {
  // The test expects nothing to listen on port 1. Parsing and Create both succeed because neither
  // opens a connection.
  auto config = ParsePoolURL("postgres://qor@127.0.0.1:1/postgres?sslmode=disable");
  ASSERT_TRUE(config);
  auto pool = Pool::Create(*config);
  ASSERT_TRUE(pool);
  auto r = (*pool)->Ping(TestCtx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable);
  // The failed connect leaves no connection counted.
  EXPECT_EQ((*pool)->Stats().total_conns, 0);
}

}  // namespace
}  // namespace qor::pg
