/*
 * Runs the revocation outbox functions against a real Postgres pool. The seed data is a workspace
 * with an owner, a member who also belongs to one project, and a user outside the workspace. Each
 * test opens an event-mutation transaction through the Postgres repository, calls the functions,
 * then commits or rolls back and checks the outbox with count queries on the pool. The cases cover
 * scope cutting, the no-op paths, classified and raw write errors, and stopping at the first error
 * in a list. They also cover merging with a row the membership delete writes, rollback, the
 * not-found lock and the advancing clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/revocations.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

// Fixed UUIDs for the seed rows. kStranger has no membership, and WriteFailures deletes it to get
// an actor id that names no user.
constexpr const char* kOwner = "11111111-1111-4111-8111-111111111111";
constexpr const char* kMember = "22222222-2222-4222-8222-222222222222";
constexpr const char* kStranger = "66666666-6666-4666-8666-666666666666";
constexpr const char* kRevocationsWorkspace = "33333333-3333-4333-8333-333333333333";

class RevocationsTest : public testdata::SuitePoolTest<> {
 protected:
  // Empties and reseeds the tables before each test; ChangeAndEnqueueLeaveOneRow also calls it per
  // case so each case starts from a fresh membership.
  void SetUp() override {
    ASSERT_NE(pool_, nullptr);
    // CASCADE also empties tables that reference these ones by foreign key.
    ASSERT_TRUE(pool_->ExecScript(
        Ctx(), "TRUNCATE workspaces, users, collaboration_realtime_revocation_outbox CASCADE"));
    ASSERT_TRUE(pool_->ExecScript(
        Ctx(),
        qor::StrCat("INSERT INTO users (id, identity_id, email) VALUES ('", kOwner,
                    "', 'id-owner', 'owner@example.com'), ('", kMember,
                    "', 'id-member', 'member@example.com'), ('", kStranger,
                    "', 'id-stranger', 'stranger@example.com');"
                    "INSERT INTO workspaces (id, name, slug) VALUES ('",
                    kRevocationsWorkspace,
                    "', 'Acme', 'acme');"
                    "INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES ('",
                    kRevocationsWorkspace, "', '", kOwner, "', 'owner'), ('", kRevocationsWorkspace,
                    "', '", kMember,
                    "', 'member');"
                    "INSERT INTO projects (id, workspace_id, slug, name) VALUES ('prj_side', '",
                    kRevocationsWorkspace,
                    "', 'side', 'Side');"
                    "INSERT INTO project_memberships (workspace_id, project_id, user_id, role) "
                    "VALUES ('",
                    kRevocationsWorkspace, "', 'prj_side', '", kMember, "', 'contributor');")));
    // The fixture's own rotations wrote rows of their own; tests count from none.
    ASSERT_TRUE(pool_->ExecScript(Ctx(), "DELETE FROM collaboration_realtime_revocation_outbox"));
  }

  // Each call gets a fresh 30 s deadline, so a hung query fails the test instead of blocking it.
  static qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // Returns the first column of a single-row query, or -1 after recording a test failure when the
  // query fails.
  int64_t Count(std::string_view sql, std::initializer_list<qor::pg::Param> params = {}) {
    auto row = pool_->QueryRow(Ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? *row->Get<int64_t>(0) : -1;
  }
  // Reads the member's current generation outside any transaction; an empty string means the read
  // failed or found no membership row.
  std::string Generation(std::string_view user) {
    auto row = pool_->QueryRow(
        Ctx(),
        "SELECT realtime_access_generation FROM workspace_memberships WHERE workspace_id = $1 "
        "AND user_id = $2",
        {kRevocationsWorkspace, user});
    return row ? std::string(row->Text(0)) : "";
  }

  // Built on the suite's pool; used here to begin event-mutation transactions.
  Postgres repo_{*pool_};
};


TEST_F(RevocationsTest, WriteCutsScopeToTheWorkspace) {
  auto tx = repo_.BeginEventMutation(Ctx(), kRevocationsWorkspace);
  ASSERT_TRUE(tx);
  auto at = RealtimeMutationTimestamp(Ctx(), *tx);
  ASSERT_TRUE(at);
  RealtimeRevocation r;
  r.target_user_id = kMember;
  r.generation = "gen_0123456789abcdef0123456789abcdef";
  // Every scope field is set, so the test can see that all but workspace_id are cleared by the
  // write.
  r.scope = ResourceScope{
      kRevocationsWorkspace, "prj_side", "chn_1", "cnv_1", "doc_1", "agt_1", "ses_1", "cni_1"};
  r.revoked_at = *at;
  ASSERT_TRUE(EnqueueRealtimeRevocation(Ctx(), *tx, kOwner, &r));
  EXPECT_TRUE(r.outbox_id.starts_with("rev_")) << r.outbox_id;
  // 36 characters: the four of "rev_" plus 32 hex digits.
  EXPECT_EQ(r.outbox_id.size(), 36u);
  // No other row exists for this member in the transaction, so the generation given is the one
  // stored.
  EXPECT_EQ(r.generation, "gen_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r.revoked_at, *at);
  EXPECT_EQ(r.scope.workspace_id, kRevocationsWorkspace);
  for (const std::string* field : {&r.scope.project_id, &r.scope.channel_id, &r.scope.conversation_id,
                                   &r.scope.document_id, &r.scope.agent_id, &r.scope.session_id,
                                   &r.scope.connector_installation_id}) {
    EXPECT_EQ(*field, "");
  }
  ASSERT_TRUE(tx->Commit(Ctx()));
  // After commit, the row must carry the owner as actor, a scope of only workspaceId, the given
  // time, and no delivery or attempts yet.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox WHERE id = $1 "
                  "AND workspace_id = $2 AND target_user_id = $3 AND actor_user_id = $4 "
                  "AND scope = jsonb_build_object('workspaceId', $2::text) AND revoked_at = $5 "
                  "AND delivered_at IS NULL AND attempt_count = 0",
                  {r.outbox_id, kRevocationsWorkspace, kMember, kOwner, r.revoked_at}),
            1);
}

TEST_F(RevocationsTest, NothingToWrite) {
  auto tx = repo_.BeginEventMutation(Ctx(), kRevocationsWorkspace);
  ASSERT_TRUE(tx);
  RealtimeRevocation empty;
  empty.target_user_id = kMember;
  empty.scope.workspace_id = kRevocationsWorkspace;
  empty.scope.project_id = "prj_side";
  // With no generation the call succeeds without writing, so no id is assigned and the scope is
  // not cut.
  ASSERT_TRUE(EnqueueRealtimeRevocation(Ctx(), *tx, kOwner, &empty));
  EXPECT_EQ(empty.outbox_id, "");
  EXPECT_EQ(empty.scope.project_id, "prj_side");  // untouched: nothing was written
  // A null record is also a successful no-op.
  ASSERT_TRUE(EnqueueRealtimeRevocation(Ctx(), *tx, kOwner, nullptr));
  ASSERT_TRUE(tx->Commit(Ctx()));
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox"), 0);
}

TEST_F(RevocationsTest, WriteFailures) {
  struct Case {
    const char* name;
    const char* workspace;
    const char* target;
    const char* generation;
    const char* actor;
    const qor::Sentinel* want;  // null: the raw database error
  };
  // Only the malformed generation must map to domain::ErrConflict; the two actor cases only need
  // to fail.
  const Case kCases[] = {
      {"malformed generation", kRevocationsWorkspace, kMember, "-bad", kOwner,
       &domain::ErrConflict},
      {"unknown actor", kRevocationsWorkspace, kMember, "gen_ok", kStranger, nullptr},
      {"actor that is no uuid", kRevocationsWorkspace, kMember, "gen_ok", "nobody", nullptr},
  };
  // Deleting the stranger leaves that actor id well-formed but naming no user.
  ASSERT_TRUE(pool_->Exec(Ctx(), "DELETE FROM users WHERE id = $1", {kStranger}));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto tx = repo_.BeginEventMutation(Ctx(), c.workspace);
    ASSERT_TRUE(tx);
    RealtimeRevocation r;
    r.target_user_id = c.target;
    r.generation = c.generation;
    r.scope.workspace_id = c.workspace;
    auto s = EnqueueRealtimeRevocation(Ctx(), *tx, c.actor, &r);
    ASSERT_FALSE(s);
    if (c.want != nullptr) {
      EXPECT_TRUE(s.error().Is(*c.want)) << s.error().Message();
    }
    // A failed write never fills outbox_id.
    EXPECT_EQ(r.outbox_id, "");
  }
}

TEST_F(RevocationsTest, ListStopsAtTheFirstError) {
  auto tx = repo_.BeginEventMutation(Ctx(), kRevocationsWorkspace);
  ASSERT_TRUE(tx);
  std::vector<RealtimeRevocation> list(3);
  for (RealtimeRevocation& r : list) r.scope.workspace_id = kRevocationsWorkspace;
  list[0].target_user_id = kMember;
  list[0].generation = "gen_a";
  list[1].target_user_id = kOwner;
  // The second element's generation is malformed, so the third is never tried.
  list[1].generation = "!bad";
  list[2].target_user_id = kOwner;
  list[2].generation = "gen_c";
  auto s = EnqueueRealtimeRevocations(Ctx(), *tx, kOwner, list);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(domain::ErrConflict)) << s.error().Message();
  // The first element was written before the failure and keeps its id, though its transaction is
  // never committed.
  EXPECT_TRUE(list[0].outbox_id.starts_with("rev_"));
  EXPECT_EQ(list[1].outbox_id, "");
  EXPECT_EQ(list[2].outbox_id, "");
}

// A membership change and its revocation in one transaction: the trigger's row and the
// application's write are one row, with the generation from before the change.
TEST_F(RevocationsTest, ChangeAndEnqueueLeaveOneRow) {
  struct Case {
    const char* name;
    const char* change;
  };
  // Each change is a delete that must remove exactly one of the member's rows within the same
  // transaction as the enqueue.
  const Case kCases[] = {
      {"workspace membership deleted",
       "DELETE FROM workspace_memberships WHERE workspace_id = $1 AND user_id = $2"},
      {"project membership deleted",
       "DELETE FROM project_memberships WHERE workspace_id = $1 AND user_id = $2 AND "
       "project_id = 'prj_side'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Reseeds per case, since the previous case committed a deleted membership and an outbox row.
    SetUp();
    std::string before = Generation(kMember);
    ASSERT_FALSE(before.empty());

    auto tx = repo_.BeginEventMutation(Ctx(), kRevocationsWorkspace);
    ASSERT_TRUE(tx);
    // The generation is locked before the change, which is how the enqueued row gets the
    // pre-change value.
    auto locked = LockRealtimeGeneration(Ctx(), *tx, kRevocationsWorkspace, kMember);
    ASSERT_TRUE(locked) << locked.error().Message();
    EXPECT_EQ(*locked, before);
    auto changed = tx->Exec(Ctx(), c.change, {kRevocationsWorkspace, kMember});
    ASSERT_TRUE(changed) << changed.error().Message();
    // Exactly one row must be deleted, proving the change really happened.
    ASSERT_EQ(*changed, 1);
    auto at = RealtimeMutationTimestamp(Ctx(), *tx);
    ASSERT_TRUE(at);
    std::vector<RealtimeRevocation> list(1);
    list[0].target_user_id = kMember;
    list[0].generation = *locked;
    list[0].scope.workspace_id = kRevocationsWorkspace;
    list[0].scope.project_id = "prj_side";
    list[0].revoked_at = *at;
    ASSERT_TRUE(EnqueueRealtimeRevocations(Ctx(), *tx, kOwner, list));
    ASSERT_TRUE(tx->Commit(Ctx()));

    EXPECT_TRUE(list[0].outbox_id.starts_with("rev_"));
    EXPECT_EQ(list[0].generation, before);
    // One row in total, whether or not the change had already written one before the enqueue.
    EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox WHERE id = $1 "
                    "AND target_user_id = $2 AND generation = $3 AND actor_user_id = $4 "
                    "AND revoked_at = $5 AND scope = jsonb_build_object('workspaceId', $6::text)",
                    {list[0].outbox_id, kMember, before, kOwner, *at, kRevocationsWorkspace}),
              1);
  }
}

TEST_F(RevocationsTest, TriggerRowKeepsItsIdAndGeneration) {
  std::string before = Generation(kMember);
  auto tx = repo_.BeginEventMutation(Ctx(), kRevocationsWorkspace);
  ASSERT_TRUE(tx);
  // The membership is deleted without locking first, so the only outbox row before the enqueue is
  // the one the delete itself wrote.
  ASSERT_TRUE(tx->Exec(Ctx(),
                       "DELETE FROM workspace_memberships WHERE workspace_id = $1 AND user_id = $2",
                       {kRevocationsWorkspace, kMember}));
  // The query succeeding shows the trigger's row exists before the application writes.
  auto trigger_row = tx->QueryRow(Ctx(), "SELECT id FROM collaboration_realtime_revocation_outbox");
  ASSERT_TRUE(trigger_row) << trigger_row.error().Message();
  RealtimeRevocation r;
  r.target_user_id = kMember;
  // A generation unlike the stored one, so the result shows which value the merge keeps.
  r.generation = "gen_from_the_application";
  r.scope.workspace_id = kRevocationsWorkspace;
  // An empty actor binds NULL, and the zero revoked_at lets the database clock fill in the time.
  ASSERT_TRUE(EnqueueRealtimeRevocation(Ctx(), *tx, "", &r));
  EXPECT_EQ(r.outbox_id, trigger_row->Text(0));
  EXPECT_EQ(r.generation, before);
  EXPECT_NE(r.revoked_at, qor::Time{});  // no time given: the database clock
  ASSERT_TRUE(tx->Commit(Ctx()));
  // The merged row keeps the pre-change generation and a NULL actor.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox WHERE "
                  "generation = $1 AND actor_user_id IS NULL",
                  {before}),
            1);
}

TEST_F(RevocationsTest, RolledBackChangeLeavesNoRow) {
  {
    auto tx = repo_.BeginEventMutation(Ctx(), kRevocationsWorkspace);
    ASSERT_TRUE(tx);
    auto locked = LockRealtimeGeneration(Ctx(), *tx, kRevocationsWorkspace, kMember);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(tx->Exec(
        Ctx(), "DELETE FROM workspace_memberships WHERE workspace_id = $1 AND user_id = $2",
        {kRevocationsWorkspace, kMember}));
    RealtimeRevocation r;
    r.target_user_id = kMember;
    r.generation = *locked;
    r.scope.workspace_id = kRevocationsWorkspace;
    ASSERT_TRUE(EnqueueRealtimeRevocation(Ctx(), *tx, kOwner, &r));
    // Rollback discards both the delete and the outbox row written with it.
    ASSERT_TRUE(tx->Rollback(Ctx()));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox"), 0);
  // The membership is back, so the change and its record went away together.
  EXPECT_EQ(Count("SELECT count(*) FROM workspace_memberships WHERE user_id = $1", {kMember}), 1);
}

TEST_F(RevocationsTest, LockRealtimeGenerationOfANonMemberIsNotFound) {
  auto tx = repo_.BeginEventMutation(Ctx(), kRevocationsWorkspace);
  ASSERT_TRUE(tx);
  // kStranger has no membership in the workspace, so the lock query finds no row.
  auto g = LockRealtimeGeneration(Ctx(), *tx, kRevocationsWorkspace, kStranger);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(domain::ErrNotFound)) << g.error().Message();
}

TEST_F(RevocationsTest, MutationTimestampIsTheClockNotTheTransactionStart) {
  auto tx = repo_.BeginEventMutation(Ctx(), kRevocationsWorkspace);
  ASSERT_TRUE(tx);
  // In Postgres, now() is the transaction's start time and does not move within the transaction.
  auto start = tx->QueryRow(Ctx(), "SELECT now()");
  ASSERT_TRUE(start);
  auto first = RealtimeMutationTimestamp(Ctx(), *tx);
  auto second = RealtimeMutationTimestamp(Ctx(), *tx);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Both clock readings are later than the transaction start, and they increase from one call to
  // the next.
  EXPECT_GT(*first, *start->Get<qor::Time>(0));
  EXPECT_GT(*second, *first);
}

}  // namespace
}  // namespace keelhouse::collaboration
