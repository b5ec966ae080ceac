/*
 * Runs the store core against a fresh test database, seeded in SetUp with two users, one workspace
 * with its runtime, and an owner and a member membership. Real server errors are driven through
 * Classify and checked against the expected domain sentinels and texts. Other tests check how
 * AppendAudit stores addresses, metadata and NULs, the append-only rule for audit rows together
 * with the one purge path that may delete them, and a user audit row written inside a transaction
 * alongside QueryUser.
 */
#include <gtest/gtest.h>

#include "libs/base/strcat.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/database/testing.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace keelhouse::store {
namespace {

using namespace std::chrono_literals;

// kOwner holds the workspace's only owner membership, which is why deleting or demoting it trips
// the last-owner check; the case SQL repeats these literals.
constexpr const char* kOwner = "11111111-1111-4111-8111-111111111111";
constexpr const char* kMember = "22222222-2222-4222-8222-222222222222";
constexpr const char* kWorkspace = "33333333-3333-4333-8333-333333333333";

class StoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp ends the test before its body runs, so no test runs on a partly
  // seeded database.
  void SetUp() override {
    auto pool = database::FreshTestPool();
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
    // One script inserts every seed row; the runtime's resource_name reuses the workspace id.
    ASSERT_TRUE(pool_->ExecScript(Ctx(), qor::StrCat(
        "INSERT INTO users (id, identity_id, email) VALUES ('", kOwner, "', 'id-owner', 'owner@example.com'), ('",
        kMember, "', 'id-member', 'member@example.com');"
        "INSERT INTO workspaces (id, name, slug) VALUES ('", kWorkspace, "', 'Acme', 'acme');"
        "INSERT INTO workspace_runtimes (workspace_id, resource_name, legacy_compute) VALUES ('", kWorkspace,
        "', '", kWorkspace, "', false);"
        "INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES ('", kWorkspace, "', '", kOwner,
        "', 'owner'), ('", kWorkspace, "', '", kMember, "', 'member');")));
  }
  // Each call builds a new context with its own 30-second deadline.
  qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // The error of a statement that must fail.
  Error ErrorOf(std::string_view sql) {
    // After recording the failure, an unexpected success returns a default Error, so the caller's
    // checks still run.
    auto r = pool_->Exec(Ctx(), sql);
    EXPECT_FALSE(r) << sql;
    return r ? Error() : r.error();
  }
  int64_t Count(std::string_view sql) {
    auto row = pool_->QueryRow(Ctx(), sql);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    // -1 marks a failed query, which no real count can equal, so the comparison also fails.
    return row ? *row->Get<int64_t>(0) : -1;
  }
  std::unique_ptr<qor::pg::Pool> pool_;
};

TEST_F(StoreTest, ClassifyRealErrors) {
  struct Case {
    const char* name;
    const char* sql;
    const qor::Sentinel* want;  // null: the error comes back unchanged
    const char* want_text;      // exact text when set
  };
  // The last-owner cases target kOwner, the empty name breaks a check other than the owner one,
  // RAISE with 40001 has no constraint and so yields "conflict: ", and the unknown user id raises
  // a foreign key violation that Classify passes through.
  const Case kCases[] = {
      {"duplicate e-mail names its constraint",
       "INSERT INTO users (identity_id, email) VALUES ('id-other', 'owner@example.com')", &domain::ErrConflict,
       "conflict: users_email_unique"},
      {"last owner membership", "DELETE FROM workspace_memberships WHERE user_id = '11111111-1111-4111-8111-111111111111'",
       &domain::ErrLastOwner, nullptr},
      {"demoting the last owner",
       "UPDATE workspace_memberships SET role = 'admin' WHERE user_id = '11111111-1111-4111-8111-111111111111'",
       &domain::ErrLastOwner, nullptr},
      {"malformed identifier", "SELECT id FROM users WHERE id = 'not-a-uuid'", &domain::ErrNotFound, nullptr},
      {"identifier that is not UTF-8", "SELECT id FROM users WHERE id = '\xff\xfe'",
       &domain::ErrNotFound, nullptr},
      {"other check violation", "INSERT INTO workspaces (name, slug) VALUES ('', 'valid-slug')", &domain::ErrConflict,
       "conflict: constraint violation"},
      {"serialization failure", "DO $$ BEGIN RAISE EXCEPTION 'retry' USING ERRCODE = '40001'; END $$",
       &domain::ErrConflict, "conflict: "},
      {"foreign key violation",
       "INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES "
       "('33333333-3333-4333-8333-333333333333', '44444444-4444-4444-8444-444444444444', 'member')",
       nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Error raw = ErrorOf(c.sql);
    Error got = Classify(raw);
    // Only the foreign-key case uses this branch: the message must be identical and the SQLSTATE
    // must still be readable.
    if (c.want == nullptr) {
      EXPECT_EQ(got.Message(), raw.Message());
      EXPECT_TRUE(qor::pg::HasSqlState(got, qor::pg::kForeignKeyViolation));
      continue;
    }
    EXPECT_TRUE(got.Is(*c.want)) << got.Message();
    if (c.want_text != nullptr) {
      EXPECT_EQ(got.Message(), c.want_text);
    }
  }
}

TEST_F(StoreTest, ClassifyWithoutAServerError) {
  // A query that matches no row gives "no rows" without any server error, which must still map to
  // not found.
  auto row = pool_->QueryRow(Ctx(), "SELECT 1 WHERE false");
  ASSERT_FALSE(row);
  EXPECT_TRUE(Classify(row.error()).Is(domain::ErrNotFound));
  Error plain(qor::ErrorKind::kUnavailable, "connection lost");
  EXPECT_EQ(Classify(plain).Message(), "connection lost");
  // A default Status is Ok and must stay Ok.
  EXPECT_TRUE(Classify(Status()));
}

TEST_F(StoreTest, DeletingTheWorkspaceRemovesMembershipsWithoutTheOwnerError) {
  // Removing the workspace cascades to its memberships, and the test expects this not to raise the
  // last-owner error.
  ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM workspaces"));
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_memberships"), 0);
}

TEST_F(StoreTest, AppendAudit) {
  Postgres store(*pool_);
  domain::AuditEvent base;
  base.workspace_id = kWorkspace;
  base.actor_user_id = kOwner;
  base.action = "workspace.updated";
  base.resource_type = "workspace";
  base.resource_id = kWorkspace;
  base.user_agent = "agent/1";

  struct Case {
    const char* name;
    std::string ip;
    bool with_metadata;  // {"a": 1, "b": "x"}, "b" holding a NUL for "nul"
    bool want_ok;
    const char* want_metadata;
    const char* want_ip;  // null: NULL
  };
  // Addresses are stored as NULL when empty or blank, an invalid one is refused, and NULs are
  // stripped from metadata.
  const Case kCases[] = {
      {"no metadata and no address", "", false, true, "{}", nullptr},
      {"blank address", "  \t ", false, true, "{}", nullptr},
      {"metadata and an address", "192.0.2.7", true, true, "{\"a\": 1, \"b\": \"x\"}", "192.0.2.7"},
      {"address that is not one", "not-an-ip", false, false, nullptr, nullptr},
      // jsonb refuses U+0000; outside text holding one must not cost the row.
      {"nul", "", true, true, "{\"a\": 1, \"b\": \"x\"}", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The count taken beforehand shows that a refused insert leaves no row behind.
    int64_t before = Count("SELECT count(*) FROM audit_events");
    domain::AuditEvent e = base;
    e.ip_address = c.ip;
    if (c.with_metadata) {
      // For the "nul" case the value is the three bytes NUL, 'x', NUL, which must be stored as
      // "x", the same as the plain case.
      e.metadata["b"] = qor::json::Value::String(c.name == std::string_view("nul")
                                                     ? std::string("\0x\0", 3)
                                                     : std::string("x"));
      e.metadata["a"] = qor::json::Value::Int(1);
    }
    Status s = store.AppendAudit(Ctx(), e);
    if (!c.want_ok) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(domain::ErrNotFound)) << s.error().Message();
      EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), before);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    // The newest row by id is the one just inserted; host() prints the address without its mask.
    auto row = pool_->QueryRow(Ctx(),
                               "SELECT metadata::text, host(ip_address), user_agent "
                               "FROM audit_events ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(row);
    EXPECT_EQ(*row->Get<std::string>(0), c.want_metadata);
    auto ip = row->Get<std::optional<std::string>>(1);
    ASSERT_TRUE(ip);
    if (c.want_ip == nullptr) {
      EXPECT_FALSE(ip->has_value());
    } else {
      EXPECT_EQ(ip->value_or(""), c.want_ip);
    }
    EXPECT_EQ(*row->Get<std::string>(2), "agent/1");
  }
}

TEST_F(StoreTest, AuditRowsAreAppendOnlyExceptThePermittedPurge) {
  Postgres store(*pool_);
  domain::AuditEvent e;
  e.workspace_id = kWorkspace;
  e.action = "workspace.created";
  e.resource_type = "workspace";
  ASSERT_TRUE(store.AppendAudit(Ctx(), e));

  // The append-only trigger raises 55000 with its own message, and Classify maps that to conflict.
  Error update = ErrorOf("UPDATE audit_events SET action = 'changed'");
  EXPECT_TRUE(qor::pg::HasSqlState(update, qor::pg::kObjectNotInPrerequisiteState));
  EXPECT_NE(update.Message().find("audit events are append-only"), std::string::npos);
  EXPECT_TRUE(Classify(update).Is(domain::ErrConflict));

  // set_config with its third argument true lasts only until the end of the transaction.
  const std::string purge = qor::StrCat(
      "BEGIN; SELECT set_config('qor.purge_workspace_id', '", kWorkspace, "', true); "
      "DELETE FROM audit_events; COMMIT;");
  struct Step {
    const char* name;
    const char* prepare;
    bool want_deleted;
  };
  // The steps build on one another: each prepare keeps the state left by the previous steps, and
  // only the last step meets both purge conditions.
  const Step kSteps[] = {
      {"live workspace", "", false},
      {"soft-deleted, runtime not removed",
       "UPDATE workspaces SET deleted_at = now(), purge_after = now()", false},
      {"soft-deleted and runtime removed", "UPDATE workspace_runtimes SET resource_deleted_at = now()", true},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    if (*s.prepare) {
      ASSERT_TRUE(pool_->ExecScript(Ctx(), s.prepare));
    }
    // Without the setting the delete is always refused.
    EXPECT_FALSE(pool_->ExecScript(Ctx(), "DELETE FROM audit_events"));
    Status st = pool_->ExecScript(Ctx(), purge);
    EXPECT_EQ(static_cast<bool>(st), s.want_deleted) << (st ? "" : st.error().Message());
    // The failed script stops before COMMIT, so ROLLBACK is sent to close the transaction it
    // opened.
    if (!st) {
      ASSERT_TRUE(pool_->ExecScript(Ctx(), "ROLLBACK"));
    }
    EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), s.want_deleted ? 0 : 1);
  }
  // The setting ended with its transaction.
  auto row = pool_->QueryRow(Ctx(), "SELECT coalesce(current_setting('qor.purge_workspace_id', true), '')");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->Get<std::string>(0), "");
}

TEST_F(StoreTest, UserAuditInsideATransactionAndQueryUser) {
  auto tx = pool_->Begin(Ctx(), {.isolation = qor::pg::Isolation::kSerializable});
  ASSERT_TRUE(tx);
  // The empty metadata map must be stored as {} and the workspace as NULL, both seen from inside
  // the transaction.
  ASSERT_TRUE(AppendUserAuditTx(Ctx(), *tx, kOwner, "device.session_created", "device_session", "s1", {}));
  auto inside = tx->QueryRow(Ctx(), "SELECT count(*) FROM audit_events WHERE workspace_id IS NULL AND metadata = '{}'");
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside->Get<int64_t>(0), 1);
  // After the rollback the audit row is gone, showing that it belonged to the transaction.
  ASSERT_TRUE(tx->Rollback(Ctx()));
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), 0);

  // The pool itself serves as the Querier here, outside any transaction.
  auto user = QueryUser(Ctx(), *pool_, kOwner);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->id, kOwner);
  EXPECT_EQ(user->email, "owner@example.com");
  // A malformed id and a well-formed but absent id must both come back as not found.
  for (const char* id : {"not-a-uuid", "55555555-5555-4555-8555-555555555555"}) {
    SCOPED_TRACE(id);
    auto missing = QueryUser(Ctx(), *pool_, id);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
  }
}

}  // namespace
}  // namespace keelhouse::store
