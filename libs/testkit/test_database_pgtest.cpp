/*
 * Exercises the test-database helpers against the server named by QOR_TEST_DATABASE_URL:
 * WithDatabase's URL rewriting, FreshDatabase cloning a registered template that is prepared once
 * even when two sessions race for it, and the empty and failing paths. Open turns a returned URL
 * into a pool so each clone can be queried directly, and TestCtx bounds each call at 30 seconds.
 * Template names carry the process id, so the prepare count holds even on a server that keeps
 * templates from earlier runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "libs/testkit/test_database.hpp"

namespace qor::testkit {
namespace {

using namespace std::chrono_literals;

Ctx TestCtx() { return Ctx::Background().WithTimeout(30s); }

// Returns null after recording a non-fatal failure when the URL does not parse or the pool cannot
// be created, so callers ASSERT on the result before using it.
std::unique_ptr<pg::Pool> Open(const std::string& url) {
  auto config = pg::ParsePoolURL(url);
  EXPECT_TRUE(config);
  if (!config) return nullptr;
  auto pool = pg::Pool::Create(*config);
  EXPECT_TRUE(pool);
  return pool ? std::move(*pool) : nullptr;
}

TEST(WithDatabase, ReplacesTheName) {
  struct Case {
    const char* url;
    const char* want;
  };
  // In key=value form the new name is appended as a second dbname rather than replacing the first;
  // a URL with no path gains one before any query string.
  const Case kCases[] = {
      {"postgres://qor@127.0.0.1:5/postgres?sslmode=disable",
       "postgres://qor@127.0.0.1:5/x?sslmode=disable"},
      {"postgres://qor@h/postgres", "postgres://qor@h/x"},
      {"postgres://qor@h", "postgres://qor@h/x"},
      {"postgres://qor@h?sslmode=disable", "postgres://qor@h/x?sslmode=disable"},
      {"host=h dbname=postgres", "host=h dbname=postgres dbname=x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WithDatabase(c.url, "x"), c.want);
  }
}

TEST(FreshDatabase, ClonesTheTemplateBuiltOnceAcrossRacingSessions) {
  // A name of this process only, so the count below holds on a reused server too.
  std::string name = StrCat("race_", static_cast<int64_t>(getpid()));
  std::atomic<int> prepared{0};
  RegisterTemplate(name, [&](pg::Pool& pool) -> Status {
    ++prepared;
    return pool.ExecScript(TestCtx(), R"sql(
      CREATE TABLE widgets (id int PRIMARY KEY, name text NOT NULL);
      INSERT INTO widgets VALUES (1, 'seed');
    )sql");
  });
  // Racing callers stand for racing test processes: each takes its own session.
  Result<std::string> a = Fail(ErrorKind::kInternal, "unset");
  Result<std::string> b = Fail(ErrorKind::kInternal, "unset");
  // This thread and the main thread call FreshDatabase at the same time, so one must wait on the
  // advisory lock while the other builds; prepared ending at 1 shows the builder ran once.
  std::thread t([&] { a = FreshDatabase(name); });
  b = FreshDatabase(name);
  t.join();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  // Two calls on the same template still give two distinct databases.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(prepared.load(), 1);

  for (const std::string& url : {*a, *b}) {
    SCOPED_TRACE(url);
    auto pool = Open(url);
    ASSERT_TRUE(pool);
    auto row = pool->QueryRow(TestCtx(), "SELECT name, current_database() FROM widgets");
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(*row->Get<std::string>(0), "seed");
    // The name checked here is the one this test expects for the template database, so a match
    // would mean the query ran on the template instead of a copy.
    EXPECT_NE(*row->Get<std::string>(1), StrCat("qor_tpl_", name));
    // Writes stay in the clone.
    ASSERT_TRUE(pool->Exec(TestCtx(), "INSERT INTO widgets VALUES (2, 'mine')"));
  }
  // A third clone made after both inserts must still hold one row, which shows the writes reached
  // only their own clones; the builder is not run again.
  auto c = FreshDatabase(name);
  ASSERT_TRUE(c);
  auto pool = Open(*c);
  ASSERT_TRUE(pool);
  EXPECT_EQ(*pool->QueryRow(TestCtx(), "SELECT count(*) FROM widgets")->Get<int64_t>(0), 1);
  EXPECT_EQ(prepared.load(), 1);
}

TEST(FreshDatabase, EmptyAndErrors) {
  auto a = FreshDatabase();
  auto b = FreshDatabase();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto pool = Open(*a);
  ASSERT_TRUE(pool);
  auto tables =
      pool->QueryRow(TestCtx(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables->Get<int64_t>(0), 0);

  // An unregistered name and one outside [a-z0-9_]+ both fail without building anything.
  EXPECT_FALSE(FreshDatabase("never_registered"));
  EXPECT_FALSE(FreshDatabase("Bad-Name"));
  std::string name = StrCat("failing_", static_cast<int64_t>(getpid()));
  RegisterTemplate(
      name, [](pg::Pool&) -> Status { return Fail(ErrorKind::kInternal, "migration 3 failed"); });
  auto failed = FreshDatabase(name);
  ASSERT_FALSE(failed);
  // The builder's own error text must reach the caller, so a failing migration shows in the test
  // output.
  EXPECT_NE(failed.error().Message().find("migration 3 failed"), std::string::npos);
}

}  // namespace
}  // namespace qor::testkit
