/*
 * Checks behaviour that the migrated schema's triggers and constraints add, on a database cloned
 * from the test template. SetUp seeds three users and the workspace kWorkspace. The tests then add
 * workspace memberships and check the rows the schema derives: the general project and its project
 * memberships, and realtime access generations with revocation outbox rows. They also check the
 * errors guards raise, by SQLSTATE and message.
 */
#include <gtest/gtest.h>

#include "libs/base/strcat.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"

namespace keelhouse::database {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWorkspace = "33333333-3333-4333-8333-333333333333";

// Behaviour that the shared trigger functions give the schema.
class SchemaTest : public ::testing::Test {
 protected:
  // Runs before every test, so each test gets its own database and its own seed rows.
  void SetUp() override {
    auto url = FreshTestDatabase();
    ASSERT_TRUE(url) << url.error().Message();
    auto config = qor::pg::ParsePoolURL(*url);
    ASSERT_TRUE(config);
    auto pool = qor::pg::Pool::Create(*config);
    ASSERT_TRUE(pool);
    pool_ = std::move(*pool);
    ASSERT_TRUE(pool_->ExecScript(Ctx(), qor::StrCat(
        "INSERT INTO users (id, identity_id, email) VALUES "
        "('11111111-1111-4111-8111-111111111111', 'i-1', 'one@example.com'),"
        "('22222222-2222-4222-8222-222222222222', 'i-2', 'two@example.com'),"
        "('44444444-4444-4444-8444-444444444444', 'i-3', 'three@example.com');"
        "INSERT INTO workspaces (id, name, slug) VALUES ('", kWorkspace, "', 'Acme', 'acme');")));
  }
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }
  // Reads the first column of the single result row as text; on error it records a failure and
  // returns "", and it also returns "" for NULL.
  std::string Text(std::string_view sql) {
    auto row = pool_->QueryRow(Ctx(), sql);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().Message());
    if (!row) return "";
    auto v = row->Get<std::string>(0);
    return v ? *v : "";
  }
  // Takes whole scripts; several tests pass more than one statement separated by semicolons.
  void Exec(std::string_view sql) {
    qor::Status s = pool_->ExecScript(Ctx(), sql);
    ASSERT_TRUE(s) << sql << ": " << s.error().Message();
  }
  std::unique_ptr<qor::pg::Pool> pool_;
};

// The general project exists right after the workspace insert and has no created_by, so the schema
// creates it on its own.
TEST_F(SchemaTest, GeneralProjectAndItsMemberships) {
  EXPECT_EQ(Text("SELECT slug || '|' || name || '|' || description || '|' || visibility || '|' || "
                 "coalesce(created_by::text, '') FROM projects"),
            "general|General|Workspace-wide collaboration|public|");
  Exec("INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES "
       "('33333333-3333-4333-8333-333333333333', '11111111-1111-4111-8111-111111111111', 'owner'),"
       "('33333333-3333-4333-8333-333333333333', '22222222-2222-4222-8222-222222222222', 'operator'),"
       "('33333333-3333-4333-8333-333333333333', '44444444-4444-4444-8444-444444444444', 'viewer')");
  struct Case {
    const char* user;
    const char* collaboration_role;
    const char* project_role;
  };
  // The expected mapping from workspace role to collaboration role and general-project role: owner
  // gives owner and manager, operator gives member and contributor, viewer gives guest and viewer.
  const Case kCases[] = {
      {"11111111-1111-4111-8111-111111111111", "owner", "manager"},
      {"22222222-2222-4222-8222-222222222222", "member", "contributor"},
      {"44444444-4444-4444-8444-444444444444", "guest", "viewer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(Text(qor::StrCat("SELECT collaboration_role FROM workspace_memberships WHERE user_id = '", c.user, "'")),
              c.collaboration_role);
    EXPECT_EQ(Text(qor::StrCat("SELECT role FROM project_memberships WHERE user_id = '", c.user, "'")),
              c.project_role);
  }
  // A role change follows into the general project.
  Exec("UPDATE workspace_memberships SET role = 'admin' WHERE user_id = '44444444-4444-4444-8444-444444444444'");
  // Promoting the viewer to admin turns its general-project role into manager.
  EXPECT_EQ(Text("SELECT role FROM project_memberships WHERE user_id = '44444444-4444-4444-8444-444444444444'"),
            "manager");
  // Removing a member removes every project membership of that member in the workspace.
  Exec("INSERT INTO projects (workspace_id, slug, name) VALUES ('33333333-3333-4333-8333-333333333333', 'other', 'Other');"
       "INSERT INTO project_memberships (workspace_id, project_id, user_id, role) "
       "SELECT workspace_id, id, '22222222-2222-4222-8222-222222222222', 'viewer' FROM projects WHERE slug = 'other'");
  // Deleting the workspace membership must also remove the membership in the second project
  // "other", leaving zero rows for that user.
  Exec("DELETE FROM workspace_memberships WHERE user_id = '22222222-2222-4222-8222-222222222222'");
  EXPECT_EQ(Text("SELECT count(*)::text FROM project_memberships WHERE user_id = '22222222-2222-4222-8222-222222222222'"),
            "0");
}

TEST_F(SchemaTest, ProjectVisibilityRotatesEveryMembersGeneration) {
  Exec("INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES "
       "('33333333-3333-4333-8333-333333333333', '11111111-1111-4111-8111-111111111111', 'owner'),"
       "('33333333-3333-4333-8333-333333333333', '22222222-2222-4222-8222-222222222222', 'member')");
  // Both members' generations are joined by commas in user_id order, so the part before the first
  // comma belongs to the lower user id.
  const char* kGenerations =
      "SELECT string_agg(realtime_access_generation, ',' ORDER BY user_id) FROM workspace_memberships";
  const char* kRevocations = "SELECT count(*)::text FROM collaboration_realtime_revocation_outbox";
  std::string before = Text(kGenerations);
  std::string revocations = Text(kRevocations);
  // A rename alone must neither change generations nor add revocations.
  Exec("UPDATE projects SET name = 'Renamed'");
  EXPECT_EQ(Text(kGenerations), before);
  EXPECT_EQ(Text(kRevocations), revocations);

  Exec("UPDATE projects SET visibility = 'private'");
  std::string after = Text(kGenerations);
  size_t comma = after.find(',');
  ASSERT_NE(comma, std::string::npos);
  // After the visibility change each member has a new generation, and the two generations differ
  // from each other.
  EXPECT_NE(after.substr(0, comma), before.substr(0, before.find(',')));
  EXPECT_NE(after.substr(comma + 1), before.substr(before.find(',') + 1));
  EXPECT_NE(after.substr(0, comma), after.substr(comma + 1));
  // One outbox row per member, so two in all.
  EXPECT_EQ(std::stoi(Text(kRevocations)), std::stoi(revocations) + 2);
  // The revocation names the generation that ended.
  EXPECT_EQ(Text("SELECT count(*)::text FROM collaboration_realtime_revocation_outbox o "
                 "WHERE o.scope = jsonb_build_object('workspaceId', o.workspace_id::text) AND o.generation ~ '^gen_[0-9a-f]{32}$'"),
            Text(kRevocations));
}

// Each guard's message carries the state it checks, such as the workspace id for owner retention.
TEST_F(SchemaTest, GuardsRefuseWithTheirState) {
  Exec("INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES "
       "('33333333-3333-4333-8333-333333333333', '11111111-1111-4111-8111-111111111111', 'owner')");
  struct Case {
    const char* name;
    const char* sql;
    const char* sqlstate;
    const char* message;
  };
  // 23514 is PostgreSQL's check_violation code and 55000 is object_not_in_prerequisite_state. The
  // events script inserts a row first so the UPDATE has a row to be refused.
  const Case kCases[] = {
      {"owner retention", "DELETE FROM workspace_memberships",
       "23514", "workspace 33333333-3333-4333-8333-333333333333 must retain an owner"},
      {"collaboration events",
       "INSERT INTO collaboration_events (workspace_id, scope_kind, scope_id, event_type, aggregate_type, aggregate_id, "
       "aggregate_version) VALUES ('33333333-3333-4333-8333-333333333333', 'workspace', 'w', 't', 'a', 'x', 1);"
       "UPDATE collaboration_events SET payload = '{\"a\":1}'",
       "55000", "collaboration events are append-only"},
      {"runtime resources",
       "UPDATE agents SET runtime_resources = '{\"requests\":{\"cpu\":\"100m\"}}';"
       "INSERT INTO agents (workspace_id, name, runtime_resources) VALUES "
       "('33333333-3333-4333-8333-333333333333', 'a', '{\"limits\":{\"cpu\":\"9\"}}')",
       "23514", "agents_runtime_resources_shape_check"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the script's resulting error is inspected; statements before the failing one may have
    // succeeded.
    qor::Status s = pool_->ExecScript(Ctx(), c.sql);
    ASSERT_FALSE(s);
    EXPECT_EQ(qor::pg::SqlState(s.error()), c.sqlstate);
    EXPECT_NE(s.error().Message().find(c.message), std::string::npos) << s.error().Message();
  }
}

}  // namespace
}  // namespace keelhouse::database
