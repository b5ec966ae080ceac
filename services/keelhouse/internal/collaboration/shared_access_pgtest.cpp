/*
 * Database tests of the shared-agent access checks, each driving the collaboration service against
 * rows that the test writes directly by SQL. The fixture asks as a given user with the agent's
 * session scope. It turns each answer into "kind/id" strings so that expected lists compare
 * directly. Tests cover the request limits, answer order and caching, session ancestry through
 * child executions, and automation authorizations. They also cover the turn, stop and publication
 * validations. Each test builds its own sessions, runs and executions before asking, so the
 * answers depend only on rows written in that test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/collaboration/shared_access.hpp"
#include "services/keelhouse/internal/collaboration/testdata/run_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::StrCat;
using testdata::As;

// The same 64-character digest goes on every execution and authorization row these tests write.
const std::string kDigest(64, 'c');

class SharedAgentAccessPg : public testdata::RunTest {
 protected:
  // A session scope for the fixture's agent; Ask passes an empty session id, while Publication
  // passes a real one.
  ResourceScope Scope(std::string session_id = "") {
    ResourceScope s = AgentSessionScope(f_.workspace_id, agent_.id);
    s.session_id = std::move(session_id);
    return s;
  }

  // Asks as the user with the empty-session scope, passing the targets in the caller's order so
  // tests can check how the service reorders them.
  Result<SharedAgentAccess> Ask(const std::string& user,
                                std::vector<SharedAgentTarget> targets) {
    return service_->SharedAgentAccess(Ctx(), As(user), Scope(), targets);
  }

  // The session's execution row: a child of source (when given) or an automation run.
  void Execution(const std::string& session, std::string_view kind, const std::string& source,
                 const std::string& run_id) {
    // An empty source becomes NULL through NULLIF, so a workflow execution has no parent session
    // while a child execution points at its parent.
    ASSERT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO agent_automation_executions (workspace_id, agent_id, "
                            "kind, resource_id, run_id, session_id, definition_digest, "
                            "source_session_id) VALUES ($1::uuid, $2, $3, 'res-1', $4, $5, $6, "
                            "NULLIF($7, ''))",
                            {f_.workspace_id, agent_.id, kind, run_id, session, kDigest, source}));
  }

  // A private session nobody but the owner created, as the child of parent.
  std::string Child(const std::string& parent) {
    // Created by the owner with no participants, so the member can reach it only through its
    // parent chain.
    const std::string id = InsertSession("private", "", f_.owner_id, {});
    // Deriving the run id from the session id gives each child its own run id.
    Execution(id, "child", parent, "run-" + id);
    return id;
  }

  std::string MemberSession() {
    // Created by the member with the member as a writing participant; this is the readable root in
    // the ancestry tests.
    return InsertSession("private", "", f_.member_id, {{f_.member_id, true}});
  }

  std::vector<std::string> Allowed(const Result<SharedAgentAccess>& a) {
    std::vector<std::string> out;
    // On failure the error message becomes the only element, so a failed EXPECT_EQ shows why the
    // call failed.
    if (!a) return {a.error().Message()};
    for (const auto& t : a->allowed) out.push_back(t.kind + "/" + t.id);
    return out;
  }
};

// 64 targets is the largest request accepted; workflows with no authorization row are all allowed,
// so the answer keeps all 64.
TEST_F(SharedAgentAccessPg, TargetLimits) {
  std::vector<SharedAgentTarget> many;
  for (int i = 0; i < 64; ++i) many.push_back({"workflow", StrCat("wf-", i)});
  auto ok = Ask(f_.member_id, many);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->allowed.size(), 64u);
  // The 65th target turns the same list into an over-limit request.
  many.push_back({"workflow", "wf-64"});
  struct Case {
    const char* name;
    std::vector<SharedAgentTarget> targets;
  };
  const Case cases[] = {
      {"65 targets", many},
      {"kind document", {{"document", "doc-1"}}},
      {"leading underscore", {{"session", "_s"}}},
  };
  // Each bad request fails as a whole with ErrConflict instead of returning a partial answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ask(f_.member_id, c.targets);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrConflict));
  }
}

// The answer sorts by kind then id and keeps duplicates, so event/z comes first and workflow/a
// appears twice.
TEST_F(SharedAgentAccessPg, OrderRepeatsAndCache) {
  auto first = Ask(f_.member_id, {{"workflow", "b"}, {"event", "z"}, {"workflow", "a"},
                                  {"workflow", "a"}});
  EXPECT_EQ(Allowed(first), (std::vector<std::string>{"event/z", "workflow/a", "workflow/a",
                                                      "workflow/b"}));
  EXPECT_EQ(service_->shared_access_cache().size(), 1u);
  // The same targets in another order leave the cache at one entry, so the reordered request is
  // expected to reuse the first answer's entry.
  auto second = Ask(f_.member_id, {{"workflow", "a"}, {"workflow", "a"}, {"event", "z"},
                                   {"workflow", "b"}});
  EXPECT_EQ(Allowed(second), Allowed(first));
  EXPECT_EQ(service_->shared_access_cache().size(), 1u);

  // An empty target list still returns the user's id and display name, with an empty allowed list.
  auto empty = Ask(f_.member_id, {});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->user_id, f_.member_id);
  EXPECT_EQ(empty->name, "member");
  EXPECT_TRUE(empty->allowed.empty());
  auto outsider = testdata::InsertUser(*pool_, Ctx(), "outsider");
  ASSERT_TRUE(outsider);
  // A user with no workspace membership gets an error, even for an empty list.
  EXPECT_FALSE(Ask(*outsider, {}));
}

TEST_F(SharedAgentAccessPg, ManagedChangeForcesRecomputation) {
  const std::string session = InsertSession("private", "", f_.owner_id, {});
  // Empty at first because the session is private to the owner.
  EXPECT_TRUE(Allowed(Ask(f_.member_id, {{"session", session}})).empty());
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO agent_session_participants (workspace_id, session_id, "
                          "user_id, can_write) VALUES ($1::uuid, $2, $3::uuid, false)",
                          {f_.workspace_id, session, f_.member_id}));
  // Passing requires that the cached empty answer is not returned after the direct participant
  // insert; the cache keeps an answer only while the managed version is unchanged.
  EXPECT_EQ(Allowed(Ask(f_.member_id, {{"session", session}})),
            std::vector<std::string>{"session/" + session});
}

TEST_F(SharedAgentAccessPg, SessionAncestry) {
  const std::string readable = MemberSession();
  const std::string child = Child(readable);

  // A chain whose 16th session is readable passes; one that needs a 17th does not.
  std::string top = readable;
  // chain[i] sits i+1 children above readable. For sixteen, the walk visits itself, fourteen more
  // children, and then readable as the 16th session; seventeen would need a 17th and is refused.
  std::vector<std::string> chain;
  for (int i = 0; i < 16; ++i) {
    top = Child(top);
    chain.push_back(top);
  }
  const std::string sixteen = chain[14];  // 15 children above the readable session
  const std::string seventeen = chain[15];

  const std::string a = InsertSession("private", "", f_.owner_id, {});
  const std::string b = InsertSession("private", "", f_.owner_id, {});
  // a and b are each other's parent, so neither reaches a readable session, and the ask must still
  // return.
  Execution(a, "child", b, "run-a");
  Execution(b, "child", a, "run-b");

  const std::string archived = MemberSession();
  const std::string under_archived = Child(archived);
  // Archiving the member's session cuts off its child from access.
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_sessions SET archived_at = now() WHERE id = $1",
                          {archived}));

  // A workflow execution on a member session makes its run id reachable as a workflow_run; a run
  // id with no execution is left out, not reported as an error.
  Execution(MemberSession(), "workflow", "", "wf-run-1");
  auto got = Ask(f_.member_id, {{"session", child},
                                {"session", sixteen},
                                {"session", seventeen},
                                {"session", a},
                                {"session", under_archived},
                                {"workflow_run", "wf-run-1"},
                                {"workflow_run", "wf-run-missing"}});
  std::vector<std::string> want = {"session/" + child, "session/" + sixteen,
                                   "workflow_run/wf-run-1"};
  // Both sides are sorted because session ids are generated, so their place in the kind-then-id
  // answer is not known in advance.
  std::sort(want.begin(), want.end());
  std::vector<std::string> have = Allowed(got);
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
}

TEST_F(SharedAgentAccessPg, AutomationTargetsFollowTheirAuthorization) {
  const std::string hidden = InsertSession("private", "", f_.owner_id, {});
  // The authorization's source session is private to the owner, so the member cannot reach task-1;
  // a workflow with no authorization row stays allowed.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO agent_automation_authorizations (workspace_id, agent_id, "
                          "kind, resource_id, definition_digest, source_session_id) VALUES "
                          "($1::uuid, $2, 'scheduled_task', 'task-1', $3, $4)",
                          {f_.workspace_id, agent_.id, kDigest, hidden}));
  EXPECT_EQ(Allowed(Ask(f_.member_id, {{"scheduled_task", "task-1"}, {"workflow", "free"}})),
            std::vector<std::string>{"workflow/free"});
  // The owner can read the source session and so reaches the task.
  EXPECT_EQ(Allowed(Ask(f_.owner_id, {{"scheduled_task", "task-1"}})),
            std::vector<std::string>{"scheduled_task/task-1"});
}

TEST_F(SharedAgentAccessPg, SharedTurns) {
  const std::string session = MemberSession();
  // The run input embeds the workflow id and this exact definition; the later updates break that
  // match.
  const std::string definition = R"({"prompt": "Summarise sales"})";
  const std::string wf = Text(
      "INSERT INTO agent_workflows (workspace_id, agent_id, name, definition, enabled) VALUES "
      "($1::uuid, $2, 'W', $3::jsonb, true) RETURNING id",
      {f_.workspace_id, agent_.id, definition});
  const std::string input =
      StrCat(R"({"workflowId": ")", wf, R"(", "definition": )", definition, R"(, "input": {}})");
  // Every run lives in the member's session; the status, trigger and creator vary per case.
  auto run = [&](std::string status, std::string trigger, std::string creator) {
    return InsertRun({.status = std::move(status),
                      .session_id = session,
                      .created_by = std::move(creator),
                      .trigger_kind = std::move(trigger),
                      .input = input});
  };
  auto turn = [&](const std::string& run_id) {
    return service_->ValidateSharedTurn(Ctx(), f_.workspace_id, agent_.id, session, f_.member_id,
                                        run_id);
  };
  // A running manual turn by the member and a queued workflow-triggered turn both pass.
  const std::string manual = run("running", "manual", f_.member_id);
  const std::string workflow = run("queued", "workflow", f_.member_id);
  EXPECT_TRUE(turn(manual));
  EXPECT_TRUE(turn(workflow));

  // Refused cases are another user's run, a run with a stop requested, and a finished run.
  const std::string others = run("queued", "manual", f_.admin_id);
  const std::string stopping = run("running", "manual", f_.member_id);
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE agent_run_dispatches SET stop_requested = true WHERE run_id = $1",
                          {stopping}));
  const std::string done = run("succeeded", "manual", f_.member_id);
  for (const std::string& id : {others, stopping, done}) {
    SCOPED_TRACE(id);
    Status s = turn(id);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(domain::ErrForbidden));
  }

  struct Change {
    const char* name;
    std::string sql;
  };
  const Change changes[] = {
      {"definition changed", "UPDATE agent_workflows SET definition = '{\"prompt\": \"x\"}'"},
      {"disabled", "UPDATE agent_workflows SET enabled = false"},
      {"deleted", "UPDATE agent_workflows SET deleted_at = now()"},
  };
  // Each round first restores the workflow and checks that the turn passes, so each change is the
  // only difference when the turn is refused.
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_workflows SET enabled = true, deleted_at = NULL, "
                                   "definition = '{\"prompt\": \"Summarise sales\"}'"));
    ASSERT_TRUE(turn(workflow));
    ASSERT_TRUE(pool_->Exec(Ctx(), c.sql));
    Status s = turn(workflow);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(domain::ErrForbidden));
  }
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_workflows SET enabled = true, deleted_at = NULL, "
                                 "definition = '{\"prompt\": \"Summarise sales\"}'"));
  ASSERT_TRUE(turn(workflow));
  // After ClaimAutomations("copying"), only the workflow-triggered turn is refused, and the manual
  // turn still passes.
  ClaimAutomations("copying");
  EXPECT_FALSE(turn(workflow));
  EXPECT_TRUE(turn(manual));
}

TEST_F(SharedAgentAccessPg, SharedStops) {
  const std::string session = MemberSession();
  const std::string cancelled =
      InsertRun({.status = "cancelled", .session_id = session, .created_by = f_.member_id});
  const std::string running =
      InsertRun({.status = "running", .session_id = session, .created_by = f_.member_id});
  // A cancelled run passes the stop check, while a running one created by the same member is
  // forbidden.
  EXPECT_TRUE(service_->ValidateSharedStop(Ctx(), f_.workspace_id, agent_.id, session,
                                           f_.member_id, cancelled));
  Status s = service_->ValidateSharedStop(Ctx(), f_.workspace_id, agent_.id, session,
                                          f_.member_id, running);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(domain::ErrForbidden));
}

TEST_F(SharedAgentAccessPg, Publication) {
  const std::string session = MemberSession();
  // Publishes as the member from the given session's scope.
  auto publish = [&](const std::string& session_id, SharedAgentTarget target) {
    return service_->AuthorizeRuntimePublication(Ctx(), As(f_.member_id), Scope(session_id),
                                                 target);
  };
  // Publishing the session's own agent passes, while another agent of the workspace is forbidden.
  EXPECT_TRUE(publish(session, {"agent", agent_.id}));
  Agent other = MakeAgent("Other");
  Status s = publish(session, {"agent", other.id});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(domain::ErrForbidden));

  const std::string file = Text(
      "INSERT INTO files (workspace_id, project_id, storage_key, file_name, mime_type, "
      "size_bytes) VALUES ($1::uuid, $2, 'k-' || gen_random_uuid(), 'f.txt', 'text/plain', 1) "
      "RETURNING id",
      {f_.workspace_id, f_.private_project_id});
  // A file in the private project is refused even for the owner; only the failure is checked, not
  // its kind.
  s = service_->AuthorizeRuntimePublication(Ctx(), As(f_.owner_id), Scope(session),
                                            {"file", file});
  EXPECT_FALSE(s);

  const std::string archived = MemberSession();
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_sessions SET archived_at = now() WHERE id = $1",
                          {archived}));
  // An archived session cannot publish.
  s = publish(archived, {"agent", agent_.id});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(domain::ErrForbidden));

  // The probe runs during the service's check; a workspace member added from it makes the
  // publication fail with ErrConflict.
  service_->ConfigureSharedAccessProbe([&] {
    auto user = testdata::InsertUser(*pool_, Ctx(), "late");
    ASSERT_TRUE(user);
    ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), f_.workspace_id, *user, "member"));
  });
  s = publish(session, {"agent", agent_.id});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(domain::ErrConflict));
}

}  // namespace
}  // namespace keelhouse::collaboration
