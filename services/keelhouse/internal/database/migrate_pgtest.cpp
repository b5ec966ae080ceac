/*
 * Integration tests for Migrate and MigrateFrom against a live PostgreSQL server, each on a
 * freshly created database. Helpers open pools, read the schema_migrations ledger in version order
 * and probe for tables. The tests feed MemoryMigrationFS directories or the embedded files and
 * check ordering, skip rules, filename errors and rollback of a failing file. They also check how
 * the advisory lock serialises concurrent runners and how a cancelled context ends a wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "libs/testkit/test_database.hpp"
#include "services/keelhouse/internal/database/embedded.hpp"
#include "services/keelhouse/internal/database/migrate.hpp"
#include "services/keelhouse/internal/database/testing.hpp"

namespace keelhouse::database {
namespace {

using namespace std::chrono_literals;
using File = MemoryMigrationFS::File;

// Each call starts a new 60-second deadline, so helpers never share an expiring context.
Ctx TestCtx() { return Ctx::Background().WithTimeout(60s); }

// Returns null after recording a test failure when parsing the URL or creating the pool fails, and
// callers assert on the pointer. The lock tests need at least two connections per pool: one holds
// the lock and one serves the runner.
std::unique_ptr<qor::pg::Pool> Open(const std::string& url, int max_conns = 4) {
  auto config = qor::pg::ParsePoolURL(url);
  EXPECT_TRUE(config);
  if (!config) return nullptr;
  config->options.max_conns = max_conns;
  auto pool = qor::pg::Pool::Create(*config);
  EXPECT_TRUE(pool);
  return pool ? std::move(*pool) : nullptr;
}

// An empty database from testkit with no schema_migrations table, unlike FreshTestDatabase, which
// clones the migrated template.
std::unique_ptr<qor::pg::Pool> OpenEmpty() {
  auto url = qor::testkit::FreshDatabase();
  EXPECT_TRUE(url) << url.error().Message();
  return url ? Open(*url) : nullptr;
}

struct Ledger {
  int64_t version;
  std::string name;
};

// Rows come ordered by version, so index i holds the i-th smallest recorded version.
std::vector<Ledger> ReadLedger(qor::pg::Pool& pool) {
  std::vector<Ledger> out;
  auto rows = pool.Query(TestCtx(), "SELECT version, name FROM schema_migrations ORDER BY version");
  EXPECT_TRUE(rows) << rows.error().Message();
  if (!rows) return out;
  for (const auto& row : *rows) out.push_back({*row.Get<int64_t>(0), *row.Get<std::string>(1)});
  return out;
}

bool TableExists(qor::pg::Pool& pool, std::string_view name) {
  // to_regclass yields NULL for an unknown name instead of raising, so a missing table reads as
  // false.
  auto row = pool.QueryRow(TestCtx(), "SELECT to_regclass($1) IS NOT NULL", {name});
  EXPECT_TRUE(row);
  return row && *row->Get<bool>(0);
}

TEST(Migrate, EmptyDatabaseGetsEveryFileInOrderAndASecondRunNothing) {
  auto pool = OpenEmpty();
  ASSERT_TRUE(pool);
  ASSERT_TRUE(Migrate(TestCtx(), *pool));
  std::vector<Ledger> ledger = ReadLedger(*pool);
  const auto& files = internal::EmbeddedMigrations();
  ASSERT_GE(files.size(), 93u);
  ASSERT_EQ(ledger.size(), files.size());
  for (size_t i = 0; i < ledger.size(); ++i) {
    // Requires the embedded files, sorted by name, to carry the versions 1, 2, 3 and onward with
    // no gaps.
    EXPECT_EQ(ledger[i].version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(ledger[i].name, files[i].name);
  }
  // The latest applied_at and the row count are read before and after a second run; an unchanged
  // maximum shows that the second run inserted nothing.
  auto before = pool->QueryRow(TestCtx(), "SELECT max(applied_at)::text, count(*) FROM schema_migrations");
  ASSERT_TRUE(before);
  ASSERT_TRUE(Migrate(TestCtx(), *pool));
  auto after = pool->QueryRow(TestCtx(), "SELECT max(applied_at)::text, count(*) FROM schema_migrations");
  ASSERT_TRUE(after);
  EXPECT_EQ(*before->Get<std::string>(0), *after->Get<std::string>(0));
  EXPECT_EQ(*after->Get<int64_t>(1), static_cast<int64_t>(files.size()));
}

TEST(Migrate, TestTemplateIsFullyMigrated) {
  auto url = FreshTestDatabase();
  ASSERT_TRUE(url) << url.error().Message();
  auto pool = Open(*url);
  ASSERT_TRUE(pool);
  const size_t files = internal::EmbeddedMigrations().size();
  EXPECT_EQ(ReadLedger(*pool).size(), files);
  // Nothing left to apply.
  ASSERT_TRUE(Migrate(TestCtx(), *pool));
  EXPECT_EQ(ReadLedger(*pool).size(), files);
}

// The 1/0 in file two aborts its transaction, so table two, created earlier in the same script, is
// rolled back. File one stays committed and file three never runs.
TEST(Migrate, FailingFileStopsTheRunAndLeavesNothingOfItself) {
  auto pool = OpenEmpty();
  ASSERT_TRUE(pool);
  MemoryMigrationFS fs({
      {"000001_one.sql", "CREATE TABLE one (id int);"},
      {"000002_two.sql", "CREATE TABLE two (id int); INSERT INTO two VALUES (1/0);"},
      {"000003_three.sql", "CREATE TABLE three (id int);"},
  });
  Status s = MigrateFrom(TestCtx(), *pool, fs);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("apply migration 2: ")) << s.error().Message();
  EXPECT_NE(s.error().Message().find("division by zero"), std::string::npos);
  std::vector<Ledger> ledger = ReadLedger(*pool);
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].name, "000001_one.sql");
  EXPECT_TRUE(TableExists(*pool, "one"));
  EXPECT_FALSE(TableExists(*pool, "two"));
  EXPECT_FALSE(TableExists(*pool, "three"));

  // The next start continues at the failed file once it is fixed.
  MemoryMigrationFS fixed({
      {"000001_one.sql", "this text is never read again"},
      {"000002_two.sql", "CREATE TABLE two (id int);"},
      {"000003_three.sql", "CREATE TABLE three (id int);"},
  });
  // File one's text is never read because version 1 is recorded; the run resumes with file two.
  ASSERT_TRUE(MigrateFrom(TestCtx(), *pool, fixed));
  EXPECT_EQ(ReadLedger(*pool).size(), 3u);
  EXPECT_TRUE(TableExists(*pool, "three"));
}

TEST(Migrate, EntriesAndVersions) {
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> ledger_before;  // "version name" rows written first
    const char* want_error;                  // empty: success
    std::vector<int64_t> want_versions;
    std::vector<const char*> want_tables;
  };
  // In the duplicate-version case name sorting puts "000001_a.sql" first, so it records version 1
  // and "000001_b.sql" is skipped. In the underscore case file one commits before "000002.sql"
  // stops the run.
  const Case kCases[] = {
      {"directories and other extensions are ignored",
       {{"000001_dir.sql", "", true},
        {"000002_upper.SQL", "CREATE TABLE upper_t (id int);"},
        {"000003_notes.txt", "not sql"},
        {"000004_ok.sql", "CREATE TABLE ok_t (id int);"}},
       {}, "", {4}, {"ok_t"}},
      {"name without underscore",
       {{"000001_a.sql", "CREATE TABLE a_t (id int);"}, {"000002.sql", "SELECT 1;"}},
       {}, "invalid migration filename \"000002.sql\"", {1}, {"a_t"}},
      {"version that is not a number",
       {{"abc_x.sql", "SELECT 1;"}},
       {}, "parse migration \"abc_x.sql\": ", {}, {}},
      {"version too large for 64 bits",
       {{"99999999999999999999_x.sql", "SELECT 1;"}},
       {}, "parse migration \"99999999999999999999_x.sql\": ", {}, {}},
      {"recorded version is skipped whatever its file now says",
       {{"000001_renamed.sql", "CREATE TABLE never_t (id int);"},
        {"000002_b.sql", "CREATE TABLE b_t (id int);"}},
       {"1 000001_old.sql"}, "", {1, 2}, {"b_t"}},
      {"of two files with one version the first in name order wins",
       {{"000001_b.sql", "CREATE TABLE second_t (id int);"},
        {"000001_a.sql", "CREATE TABLE first_t (id int);"}},
       {}, "", {1}, {"first_t"}},
      {"missing lower version is applied although higher ones are recorded",
       {{"000001_a.sql", "CREATE TABLE a_t (id int);"},
        {"000002_b.sql", "CREATE TABLE b_t (id int);"}},
       {"2 000002_b.sql", "7 000007_later_build.sql"}, "", {1, 2, 7}, {"a_t"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = OpenEmpty();
    ASSERT_TRUE(pool);
    if (!c.ledger_before.empty()) {
      // The test creates the ledger itself so it can seed rows; ApplyAll's CREATE TABLE IF NOT
      // EXISTS then keeps them.
      ASSERT_TRUE(pool->ExecScript(TestCtx(),
                                   "CREATE TABLE schema_migrations (version bigint PRIMARY KEY, "
                                   "name text NOT NULL, applied_at timestamptz NOT NULL DEFAULT now())"));
      for (const std::string& row : c.ledger_before) {
        // A row such as "7 000007_later_build.sql" splits at the first space into the version text
        // "7" and the name.
        size_t sp = row.find(' ');
        ASSERT_TRUE(pool->Exec(TestCtx(), "INSERT INTO schema_migrations(version, name) VALUES($1,$2)",
                               {row.substr(0, sp), row.substr(sp + 1)}));
      }
    }
    MemoryMigrationFS fs(c.files);
    Status s = MigrateFrom(TestCtx(), *pool, fs);
    if (std::string_view(c.want_error).empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Message().starts_with(c.want_error)) << s.error().Message();
    }
    std::vector<int64_t> versions;
    for (const Ledger& l : ReadLedger(*pool)) versions.push_back(l.version);
    EXPECT_EQ(versions, c.want_versions);
    for (const char* table : c.want_tables) EXPECT_TRUE(TableExists(*pool, table)) << table;
    // Only files that must never run create these tables, so every case checks them.
    EXPECT_FALSE(TableExists(*pool, "never_t"));
    EXPECT_FALSE(TableExists(*pool, "second_t"));
    EXPECT_FALSE(TableExists(*pool, "upper_t"));
  }
}

// Counts sessions waiting for the migration lock.
int64_t LockWaiters(qor::pg::Pool& pool) {
  // Counts every ungranted advisory lock in the current database, whatever its key; in these tests
  // the one waiter is a runner blocked on the migration lock.
  auto row = pool.QueryRow(TestCtx(),
                           "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                           "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  EXPECT_TRUE(row);
  return row ? *row->Get<int64_t>(0) : -1;
}

void WaitForLockWaiter(qor::pg::Pool& pool) {
  // Polls at most 2000 times, 5 ms apart (about ten seconds), and returns silently on timeout; the
  // caller's checks then report the failure.
  for (int i = 0; i < 2000 && LockWaiters(pool) == 0; ++i) std::this_thread::sleep_for(5ms);
}

TEST(Migrate, WaitsForTheLockHeldByAnotherRunner) {
  auto pool = OpenEmpty();
  ASSERT_TRUE(pool);
  // holder takes the lock on its own pooled connection and stands for another process in the
  // middle of migrating.
  auto holder = pool->Acquire(TestCtx());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Query(TestCtx(), "SELECT pg_advisory_lock(hashtext('qor-keelhouse-migrations'))"));
  MemoryMigrationFS fs(std::vector<File>{{"000001_a.sql", "CREATE TABLE a_t (id int);"}});
  std::atomic<bool> done{false};
  Status result;
  std::thread runner([&] {
    result = MigrateFrom(TestCtx(), *pool, fs);
    done = true;
  });
  WaitForLockWaiter(*pool);
  // The runner must still be blocked: not done, exactly one waiter, and no table yet.
  EXPECT_FALSE(done.load());
  EXPECT_EQ(LockWaiters(*pool), 1);
  EXPECT_FALSE(TableExists(*pool, "a_t"));
  // Unlocking lets the runner's pg_advisory_lock return, after which the runner applies the file.
  ASSERT_TRUE(holder->Query(TestCtx(), "SELECT pg_advisory_unlock(hashtext('qor-keelhouse-migrations'))"));
  runner.join();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(TableExists(*pool, "a_t"));
}

TEST(Migrate, TwoRunnersTogetherApplyEachFileOnce) {
  auto url = qor::testkit::FreshDatabase();
  ASSERT_TRUE(url);
  // Separate pools stand for two API processes.
  auto a = Open(*url);
  auto b = Open(*url);
  ASSERT_TRUE(a && b);
  // Not idempotent: a second application would fail.
  MemoryMigrationFS fs({{"000001_a.sql", "CREATE TABLE a_t (id int); SELECT pg_sleep(0.2);"},
                        {"000002_b.sql", "CREATE TABLE b_t (id int);"}});
  // Without the lock both runners could find version 1 unrecorded, and the second CREATE TABLE a_t
  // would fail. The 0.2 s sleep keeps the first runner holding the lock long enough for the other
  // to be waiting.
  Status ra, rb;
  std::thread ta([&] { ra = MigrateFrom(TestCtx(), *a, fs); });
  std::thread tb([&] { rb = MigrateFrom(TestCtx(), *b, fs); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ra) << ra.error().Message();
  EXPECT_TRUE(rb) << rb.error().Message();
  EXPECT_EQ(ReadLedger(*a).size(), 2u);
}

TEST(Migrate, EndedContextWhileWaitingForTheLock) {
  auto pool = OpenEmpty();
  ASSERT_TRUE(pool);
  auto holder = pool->Acquire(TestCtx());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Query(TestCtx(), "SELECT pg_advisory_lock(hashtext('qor-keelhouse-migrations'))"));
  // cancel ends ctx while the runner is blocked in pg_advisory_lock, and this must surface as a
  // failure of the "lock migrations" step.
  auto [ctx, cancel] = TestCtx().WithCancel();
  MemoryMigrationFS fs(std::vector<File>{{"000001_a.sql", "CREATE TABLE a_t (id int);"}});
  Status result;
  std::thread runner([&, ctx = ctx] { result = MigrateFrom(ctx, *pool, fs); });
  WaitForLockWaiter(*pool);
  cancel();
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("lock migrations: ")) << result.error().Message();
  // Returning holder's connection to the pool drops its session lock, as MigrateFrom's unlock
  // comment notes, so the follow-up run is not blocked.
  holder->Release();
  // The lock is free again: a later run gets it.
  ASSERT_TRUE(MigrateFrom(TestCtx(), *pool, fs));
  EXPECT_TRUE(TableExists(*pool, "a_t"));
}

}  // namespace
}  // namespace keelhouse::database
