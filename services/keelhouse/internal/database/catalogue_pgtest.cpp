#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"

namespace keelhouse::database {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = FreshTestDatabase();
    ASSERT_TRUE(url) << url.error().Message();
    auto config = qor::pg::ParsePoolURL(*url);
    ASSERT_TRUE(config);
    auto pool = qor::pg::Pool::Create(*config);
    ASSERT_TRUE(pool);
    pool_ = std::move(*pool);
  }
  qor::Ctx TestCtx() { return qor::Ctx::Background().WithTimeout(30s); }
  std::unique_ptr<qor::pg::Pool> pool_;
};

// The description lists tables and the view with their columns and types, enum values in
// order, functions and triggers; testdata/catalogue.sql produces it.
TEST_F(CatalogueTest, MatchesTheCheckedInDescription) {
  std::string query = ReadFile(KEELHOUSE_DATABASE_TESTDATA_DIR "/catalogue.sql");
  ASSERT_FALSE(query.empty());
  auto row = pool_->QueryRow(TestCtx(), query);
  ASSERT_TRUE(row) << row.error().Message();
  std::string got = *row->Get<std::string>(0);
  std::string want = ReadFile(KEELHOUSE_DATABASE_TESTDATA_DIR "/catalogue.golden");
  std::vector<std::string> got_lines = Lines(got), want_lines = Lines(want);
  for (size_t i = 0; i < std::min(got_lines.size(), want_lines.size()); ++i) {
    ASSERT_EQ(got_lines[i], want_lines[i]) << "first difference at line " << i + 1;
  }
  EXPECT_EQ(got_lines.size(), want_lines.size());
}

TEST_F(CatalogueTest, CountsAndRetiredModelPlane) {
  struct Case {
    const char* name;
    const char* sql;
    int64_t want;
  };
  const Case kCases[] = {
      {"tables besides the ledger",
       "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename <> 'schema_migrations'", 111},
      {"views", "SELECT count(*) FROM pg_views WHERE schemaname = 'public'", 1},
      {"retired model tables",
       "SELECT count(*) FROM pg_tables WHERE tablename IN ('usage_ledger', 'model_profiles', 'model_credentials')", 0},
      {"retired agent model columns",
       "SELECT count(*) FROM information_schema.columns WHERE table_name = 'agents' "
       "AND column_name IN ('model_profile_id', 'default_model')",
       0},
      {"enum types", "SELECT count(*) FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
                     "WHERE n.nspname = 'public' AND t.typtype = 'e'", 12},
      {"view", "SELECT count(*) FROM pg_views WHERE viewname = 'collaboration_pivot_cleanup_blockers'", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto row = pool_->QueryRow(TestCtx(), c.sql);
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(*row->Get<int64_t>(0), c.want);
  }
}

}  // namespace
}  // namespace keelhouse::database
