/*
 * Postgres-backed tests of project membership through Service, built on a fixture workspace with
 * owner, admin, member and guest users and a public and a private project. SetUp counts agent-run
 * wakeups so tests can see whether removal woke the workers. The removal test builds runs in
 * several states and sessions, then checks each run's outcome, the events, the project version,
 * the revocation outbox and repeat removals. The upsert test covers role validation, a user
 * outside the workspace, repeated identical upserts and what a viewer may do.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

using testdata::As;

class ProjectMembersTest : public testdata::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    service_->DisableChannels();
    // Each WakeAgentRuns call bumps wakeups_; only a successful removal triggers one.
    ASSERT_TRUE(service_->ConfigureAgentRunWakeup([this] { ++wakeups_; }));
  }
  // Counts events of one type in the fixture workspace.
  int64_t Events(std::string_view type) {
    return Count(
        "SELECT count(*) FROM collaboration_events WHERE workspace_id = $1::uuid "
        "AND event_type = $2",
        {f_.workspace_id, type});
  }
  std::string InsertAgent() {
    return Text("INSERT INTO agents (workspace_id, name) VALUES ($1::uuid, 'Scout') RETURNING id",
                {f_.workspace_id});
  }
  // A session tied directly to the project, created by the fixture member.
  std::string InsertSession(const std::string& agent_id, const std::string& project_id) {
    return Text(
        "INSERT INTO agent_sessions (workspace_id, agent_id, project_id, visibility, created_by) "
        "VALUES ($1::uuid, $2, $3, 'project', $4::uuid) RETURNING id",
        {f_.workspace_id, agent_id, project_id, f_.member_id});
  }
  // A run with its dispatch row in the given states.
  std::string InsertRun(const std::string& agent_id, const std::string& session_id,
                        const std::string& creator, std::string_view status,
                        std::string_view dispatch_status, int attempts, bool accepted) {
    std::string id = Text(
        "INSERT INTO agent_runs (workspace_id, agent_id, session_id, status, created_by) "
        "VALUES ($1::uuid, $2, $3, $4, $5::uuid) RETURNING id",
        {f_.workspace_id, agent_id, session_id, status, creator});
    // EXPECT rather than ASSERT because gtest ASSERT macros only work in functions returning void.
    auto n = pool_->Exec(Ctx(),
                         "INSERT INTO agent_run_dispatches (workspace_id, run_id, agent_id, "
                         "status, attempts, runtime_accepted) "
                         "VALUES ($1::uuid, $2, $3, $4, $5, $6)",
                         {f_.workspace_id, id, agent_id, dispatch_status, attempts, accepted});
    EXPECT_TRUE(n) << (n ? "" : n.error().Message());
    return id;
  }
  // Renders run status/dispatch status/stop_requested/stop requester or -/error code or - as one
  // string for comparison.
  std::string RunState(const std::string& run_id) {
    return Text(
        "SELECT r.status || '/' || d.status || '/' || d.stop_requested::text || '/' || "
        "COALESCE(d.stop_requested_by::text, '-') || '/' || COALESCE(r.error->>'code', '-') "
        "FROM agent_runs r JOIN agent_run_dispatches d ON d.run_id = r.id WHERE r.id = $1",
        {run_id});
  }

  int wakeups_ = 0;
};

TEST_F(ProjectMembersTest, RemoveCancelsNeverDispatchedRunsAndStopsTheRest) {
  const std::string project = f_.public_project_id;
  // The member must hold the membership for removal to reach the run revocation.
  ASSERT_TRUE(testdata::InsertProjectMember(*pool_, Ctx(), f_.workspace_id, project, f_.member_id,
                                            "contributor"));
  const std::string agent = InsertAgent();
  const std::string session = InsertSession(agent, project);
  // Same agent, but the session belongs to the private project, so its run must be untouched.
  const std::string other_session = InsertSession(agent, f_.private_project_id);
  // fresh is the only never-dispatched shape; running and handed each break one condition and
  // should only get stop requests.
  const std::string fresh = InsertRun(agent, session, f_.member_id, "queued", "pending", 0, false);
  const std::string running =
      InsertRun(agent, session, f_.member_id, "running", "dispatched", 1, true);
  const std::string handed =
      InsertRun(agent, session, f_.member_id, "queued", "pending", 1, false);
  // Created by the admin, so created_by does not match the removed member.
  const std::string someone_elses =
      InsertRun(agent, session, f_.admin_id, "queued", "pending", 0, false);
  const std::string other_project =
      InsertRun(agent, other_session, f_.member_id, "queued", "pending", 0, false);
  // A session without a project belongs to the project of its channel.
  const std::string channel = Text(
      "INSERT INTO channels (workspace_id, project_id, name) VALUES ($1::uuid, $2, 'ops') "
      "RETURNING id",
      {f_.workspace_id, project});
  // No project_id on the session, so the lock query falls back to the channel's project via
  // COALESCE.
  const std::string channel_session = Text(
      "INSERT INTO agent_sessions (workspace_id, agent_id, channel_id, visibility) "
      "VALUES ($1::uuid, $2, $3, 'channel') RETURNING id",
      {f_.workspace_id, agent, channel});
  const std::string in_channel =
      InsertRun(agent, channel_session, f_.member_id, "queued", "pending", 0, false);
  // Captured to check that the removal event carries this version plus one.
  const std::string version_before =
      Text("SELECT version FROM projects WHERE id = $1", {project});

  auto rev = service_->RemoveProjectMember(Ctx(), As(f_.admin_id), f_.workspace_id, project,
                                           f_.member_id);
  ASSERT_TRUE(rev) << rev.error().Message();
  // One successful removal, one wakeup.
  EXPECT_EQ(wakeups_, 1);
  EXPECT_EQ(rev->target_user_id, f_.member_id);
  EXPECT_FALSE(rev->outbox_id.empty());
  EXPECT_FALSE(rev->generation.empty());
  EXPECT_EQ(rev->scope.workspace_id, f_.workspace_id);
  // Revocations are workspace-scoped; project_id is never set.
  EXPECT_TRUE(rev->scope.project_id.empty());

  struct Case {
    const char* name;
    const std::string& run;
    std::string state;
  };
  // Only the two never-dispatched runs in the project are cancelled, and the stop requester is the
  // admin who removed the member.
  const Case cases[] = {
      {"never dispatched: cancelled", fresh, "cancelled/cancelled/false/-/authorization_revoked"},
      {"running: stop requested", running, "running/dispatched/true/" + f_.admin_id + "/-"},
      {"queued but attempted: stop requested", handed,
       "queued/pending/true/" + f_.admin_id + "/-"},
      {"another user's run", someone_elses, "queued/pending/false/-/-"},
      {"a run of another project", other_project, "queued/pending/false/-/-"},
      {"never dispatched, in the project's channel", in_channel,
       "cancelled/cancelled/false/-/authorization_revoked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunState(c.run), c.state);
  }
  // The cancelled dispatch also has its lease cleared and runtime status set.
  EXPECT_EQ(Text("SELECT last_error || '/' || runtime_status || '/' || (lease_until IS NULL)::text "
                 "FROM agent_run_dispatches WHERE run_id = $1",
                 {fresh}),
            "authorization_revoked/cancelled/true");

  // One agent.run.stopped per cancelled run, in the session's scope.
  EXPECT_EQ(Events("agent.run.stopped"), 2);
  // The run starts at version 1 and the cancel adds one, hence aggregate version 2 in the
  // session-scoped event.
  EXPECT_EQ(Text("SELECT scope_kind || '/' || scope_id || '/' || project_id || '/' || "
                 "aggregate_type || '/' || aggregate_id || '/' || aggregate_version || '/' || "
                 "actor_user_id::text || '/' || (payload->>'status') || '/' || "
                 "(payload->'error'->>'code') FROM collaboration_events "
                 "WHERE event_type = 'agent.run.stopped' AND aggregate_id = $1",
                 {fresh}),
            "session/" + session + "/" + project + "/agent_run/" + fresh + "/2/" + f_.admin_id +
                "/cancelled/authorization_revoked");
  // jsonb prints shorter keys first, so userId precedes projectId though projectId is written
  // first.
  EXPECT_EQ(Text("SELECT aggregate_version::text || ' ' || payload::text FROM "
                 "collaboration_events WHERE event_type = 'project.member.removed'"),
            std::to_string(std::stoll(version_before) + 1) + " {\"userId\": \"" + f_.member_id +
                "\", \"projectId\": \"" + project + "\"}");
  EXPECT_EQ(Count("SELECT count(*) FROM project_memberships WHERE project_id = $1 "
                  "AND user_id = $2::uuid",
                  {project, f_.member_id}),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_realtime_revocation_outbox WHERE id = $1 "
                  "AND actor_user_id = $2::uuid AND target_user_id = $3::uuid",
                  {rev->outbox_id, f_.admin_id, f_.member_id}),
            1);

  // Removing again, or removing someone who never was a member: not found, nothing
  // written, no wakeup.
  for (const std::string& user : {f_.member_id, f_.guest_id}) {
    auto again =
        service_->RemoveProjectMember(Ctx(), As(f_.admin_id), f_.workspace_id, project, user);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(domain::ErrNotFound)) << again.error().Message();
  }
  // Failed removals commit nothing and wake nothing, leaving the counts from the first removal.
  EXPECT_EQ(wakeups_, 1);
  EXPECT_EQ(Events("project.member.removed"), 1);
}

TEST_F(ProjectMembersTest, UpsertWritesAnEventAndARevocationEachTime) {
  const std::string project = f_.private_project_id;
  auto owner = As(f_.owner_id);
  // "owner" is not a project role, so this fails with ErrConflict before authorization.
  auto bad = service_->UpsertProjectMember(Ctx(), owner, f_.workspace_id, project, f_.member_id,
                                           "owner");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(domain::ErrConflict));
  // A user with no workspace membership makes the upsert insert nothing, hence ErrNotFound.
  auto outsider = testdata::InsertUser(*pool_, Ctx(), "outsider");
  ASSERT_TRUE(outsider);
  auto missing = service_->UpsertProjectMember(Ctx(), owner, f_.workspace_id, project, *outsider,
                                               "viewer");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound)) << missing.error().Message();

  auto first = service_->UpsertProjectMember(Ctx(), owner, f_.workspace_id, project,
                                             f_.member_id, "viewer");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->first.role, "viewer");
  EXPECT_EQ(first->first.user_id, f_.member_id);
  EXPECT_FALSE(first->first.email.empty());
  auto second = service_->UpsertProjectMember(Ctx(), owner, f_.workspace_id, project,
                                              f_.member_id, "viewer");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(first->second.outbox_id, second->second.outbox_id);
  EXPECT_NE(first->second.generation, second->second.generation);
  // The project starts at version 1, and the two failed calls raise nothing. The first upsert
  // gives 2 and the identical second one 3, since every upsert raises the version.
  EXPECT_EQ(Text("SELECT string_agg(aggregate_version::text, ',' ORDER BY sequence) FROM "
                 "collaboration_events WHERE event_type = 'project.member.updated'"),
            "2,3");

  // A viewer may read the project and list its members, but not manage them.
  auto members = service_->ListProjectMembers(Ctx(), As(f_.member_id), f_.workspace_id, project);
  ASSERT_TRUE(members) << members.error().Message();
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].user_id, f_.member_id);
  // Removing needs manage permission, which a viewer lacks, so this is ErrForbidden.
  auto refused = service_->RemoveProjectMember(Ctx(), As(f_.member_id), f_.workspace_id, project,
                                               f_.member_id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrForbidden)) << refused.error().Message();
  // No removal succeeded in this test, so the wakeup callback never ran.
  EXPECT_EQ(wakeups_, 0);
}

}  // namespace
}  // namespace keelhouse::collaboration
