/*
 * Runs the workspace command against a fresh test database. Each test gets a temporary data
 * directory whose installation.json and PostgreSQL lock file lead the command to that database.
 * Admin calls AdminWorkspace with --data-dir inserted and collects the output and the error text.
 * Results are checked against the printed JSON and against rows read back through Sql, in
 * particular the runtime row as Runtime formats it.
 */
#include "services/keelhouse/internal/nativehost/workspace_admin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/json/value.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::nativehost {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteAll;
using Args = std::vector<std::string>;

// A data directory whose lock file points at a fresh test database.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    auto pool = database::FreshTestPool(2, &url);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    // postgres://user@127.0.0.1:PORT/NAME?...
    const auto host = url.find("127.0.0.1:");
    ASSERT_NE(host, std::string::npos) << url;
    const auto slash = url.find('/', host);
    const std::string port = url.substr(host + 10, slash - host - 10);
    // The part after the slash and before '?' names the database the command is told to use
    // through AdminOptions.
    database_ = url.substr(slash + 1, url.find('?', slash) - slash - 1);
    ::mkdir((dir_ / "database").c_str(), 0700);
    // Any non-empty Database value passes ReadDatabasePassword's check.
    WriteAll(dir_ / "installation.json", R"({"Database":"unused-under-trust"})");
    // The second line must equal the cleaned database directory and the fourth holds the port. The
    // first and third lines are not checked by the command.
    WriteAll(dir_ / "database/postmaster.pid",
             "4242\n" + (dir_ / "database") + "\n1700000000\n" + port + "\n");
    // The account row carries the same identity id cast to uuid, so kFindOwner's text join finds
    // the user.
    owner_ = Sql("INSERT INTO users (identity_id, email, name) "
                 "VALUES (gen_random_uuid()::text, 'ada@example.com', 'Ada') RETURNING identity_id");
    Sql("INSERT INTO qor_local_accounts (identity_id, email, display_name, salt, password_hash) "
        "VALUES ($1::uuid, 'ada@example.com', 'Ada', '\\x00', '\\x00') RETURNING email",
        {owner_});
  }

  // Returns the first column of the first row, or "" when the query failed or returned no rows.
  std::string Sql(std::string_view sql, std::vector<qor::pg::Param> params = {}) {
    auto rows = pool_->Query(qor::Ctx::Background().WithTimeout(30s), sql, params);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows || rows->empty()) return "";
    return std::string(rows->at(0).Text(0));
  }

  struct Outcome {
    std::string out;
    std::string error;
  };
  Outcome Admin(Args args) {
    // Inserted after the subcommand, because ParseCommand reads the first argument as the
    // subcommand.
    args.insert(args.begin() + (args.empty() ? 0 : 1), "--data-dir=" + dir_.path());
    Outcome o;
    AdminOptions opts;
    opts.database = database_;
    auto st = AdminWorkspace(args, [&](std::string_view s) { o.out += s; }, opts);
    if (!st) o.error = st.error().Message();
    return o;
  }
  // Records a failure unless the call succeeded with output ending in a line break. A parse
  // failure yields an empty Value.
  qor::json::Value Json(const Outcome& o) {
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.out.ends_with("\n")) << o.out;
    auto v = qor::json::Parse(o.out);
    EXPECT_TRUE(v) << o.out;
    return v ? *v : qor::json::Value();
  }
  std::string Create(const std::string& slug, const std::string& name = "Base") {
    auto o = Admin({"create", "--owner", "ada@example.com", "--name", name, "--slug", slug});
    return Json(o).Find("id")->string_value();
  }
  // generation, observed generation, desired state and status of the local runtime row.
  std::string Runtime(const std::string& id) {
    // Formatted as in "1 1 Running ready true true": generation, observed generation, desired
    // state, status, whether last_error is null, and whether last_reconciled_at is set.
    return Sql("SELECT generation || ' ' || observed_generation || ' ' || desired_state || ' ' || "
               "status || ' ' || (last_error IS NULL) || ' ' || (last_reconciled_at IS NOT NULL) "
               "FROM workspace_runtimes WHERE workspace_id = $1::uuid AND NOT legacy_compute",
               {id});
  }

  TempDir dir_;
  std::unique_ptr<qor::pg::Pool> pool_;
  std::string database_;
  std::string owner_;
};

TEST_F(AdminTest, ListWithoutWorkspaces) {
  auto o = Admin({"list"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, "{\"items\":[]}\n");
}

TEST_F(AdminTest, CreateFindsTheOwnerInAnyCaseAndStartsTheWorkspace) {
  // The owner is trimmed and lowercased before the lookup, and the name is trimmed before it is
  // stored.
  auto o = Admin({"create", "--owner", "  ADA@Example.COM ", "--name", " <Mars> & Base ",
                  "--slug", "mars-base", "--timezone", "Europe/Berlin"});
  auto v = Json(o);
  ASSERT_TRUE(v.is_object()) << o.out;
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.name);
  // The exact key order of domain::WriteJson is part of the output.
  EXPECT_EQ(keys, (std::vector<std::string>{"logoFileId", "id", "name", "slug", "runtimeStatus",
                                            "createdAt", "updatedAt", "memberCount"}));
  EXPECT_EQ(v.Find("name")->string_value(), "<Mars> & Base");
  EXPECT_NE(o.out.find("\\u003cMars\\u003e \\u0026 Base"), std::string::npos) << o.out;
  EXPECT_EQ(v.Find("runtimeStatus")->string_value(), "ready");
  EXPECT_EQ(v.Find("memberCount")->number_text(), "1");
  const std::string id = v.Find("id")->string_value();
  EXPECT_EQ(Runtime(id), "1 1 Running ready true true");
  EXPECT_EQ(Sql("SELECT timezone FROM workspace_growth_settings WHERE workspace_id = $1::uuid",
                {id}),
            "Europe/Berlin");
}

TEST_F(AdminTest, CreateFailures) {
  Create("taken");
  struct Case {
    const char* name;
    Args args;
    const char* error;
  };
  // The second case shows that CreateWorkspace's error text reaches the caller unchanged.
  const Case kCases[] = {
      {"unknown owner",
       {"create", "--owner", "bob@example.com", "--name", "B", "--slug", "bobs"},
       "owner must be an existing account on this QOR Server"},
      {"slug taken",
       {"create", "--owner", "ada@example.com", "--name", "B", "--slug", "taken"},
       "conflict: workspaces_slug_key"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = Admin(c.args);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(AdminTest, ListInCreationOrder) {
  const std::string first = Create("first", "First");
  const std::string second = Create("second", "Second");
  auto o = Admin({"list"});
  EXPECT_EQ(o.error, "");
  // Exact bytes: items appear in creation order and keys in alphabetical order.
  EXPECT_EQ(o.out, "{\"items\":[{\"id\":\"" + first +
                       "\",\"name\":\"First\",\"runtimeStatus\":\"ready\",\"slug\":\"first\"},"
                       "{\"id\":\"" + second +
                       "\",\"name\":\"Second\",\"runtimeStatus\":\"ready\",\"slug\":\"second\"}]}\n");
}

TEST_F(AdminTest, StopRaisesTheGenerationsOfTheRuntimeAndOfEveryLiveAgent) {
  const std::string id = Create("base");
  Sql("INSERT INTO agents (workspace_id, name) VALUES ($1::uuid, 'Live') RETURNING id", {id});
  Sql("INSERT INTO agents (workspace_id, name, deleted_at) VALUES ($1::uuid, 'Gone', now()) "
      "RETURNING id",
      {id});
  auto agents = [&] {
    return Sql("SELECT string_agg(name || ' ' || runtime_generation || ' ' || version, ', ' "
               "ORDER BY name) FROM agents WHERE workspace_id = $1::uuid",
               {id});
  };
  // Both agents start with 1 1, so the later checks tell the live agent from the deleted one.
  EXPECT_EQ(agents(), "Gone 1 1, Live 1 1");
  auto o = Admin({"stop", "--id", id});
  auto v = Json(o);
  EXPECT_EQ(v.Find("runtimeStatus")->string_value(), "stopped");
  // Generation 1 becomes 2, and observed generation takes the same value. The status follows the
  // desired state.
  EXPECT_EQ(Runtime(id), "2 2 Stopped stopped true true");
  // Every live agent one up in both; the deleted one untouched.
  EXPECT_EQ(agents(), "Gone 1 1, Live 2 2");

  auto again = Admin({"start", "--id", id});
  EXPECT_EQ(Json(again).Find("runtimeStatus")->string_value(), "ready");
  // Each change raises the numbers by one again.
  EXPECT_EQ(Runtime(id), "3 3 Running ready true true");
  EXPECT_EQ(agents(), "Gone 1 1, Live 3 3");
}

TEST_F(AdminTest, StartOnARunningWorkspaceChangesNothing) {
  const std::string id = Create("base");
  const std::string before = Runtime(id);
  // updated_at is captured to show that a start with nothing to change writes no row.
  const std::string updated =
      Sql("SELECT updated_at::text FROM workspaces WHERE id = $1::uuid", {id});
  auto o = Admin({"start", "--id", id});
  EXPECT_EQ(Json(o).Find("id")->string_value(), id);
  EXPECT_EQ(Runtime(id), before);
  EXPECT_EQ(Sql("SELECT updated_at::text FROM workspaces WHERE id = $1::uuid", {id}), updated);
}

TEST_F(AdminTest, UnknownAndUnmanagedWorkspaces) {
  const std::string id = Create("base");
  const std::string legacy = Create("legacy");
  Sql("UPDATE workspace_runtimes SET legacy_compute = true WHERE workspace_id = $1::uuid "
      "RETURNING 1",
      {legacy});
  const std::string deleted = Create("deleted");
  Sql("UPDATE workspaces SET deleted_at = now(), purge_after = now() + interval '30 days' "
      "WHERE id = $1::uuid RETURNING 1",
      {deleted});
  struct Case {
    const char* name;
    std::string id;
    const char* error;
  };
  // The first three cases fail at the workspace lock. Only the legacy case gets past it and fails
  // at the runtime lock.
  const Case kCases[] = {
      {"no such workspace", "00000000-0000-4000-8000-000000000000", "workspace not found"},
      {"not a UUID", "base", "workspace not found"},
      {"deleted", deleted, "workspace not found"},
      {"legacy runtime only", legacy, "workspace is not managed by this local server"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = Admin({"stop", "--id", c.id});
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.out, "");
  }
  // The failed stops leave the managed workspace untouched.
  EXPECT_EQ(Runtime(id), "1 1 Running ready true true");
}

}  // namespace
}  // namespace keelhouse::nativehost
