/*
 * Runs LoadBootstrap through Service::Bootstrap against a real Postgres pool from SuitePoolTest,
 * with channels disabled in SetUp. The cases cover a bare new workspace and its JSON shape, the
 * cursor after a write, project filtering by role, a role change made during the load (through a
 * FakeSources hook), outsiders and unknown workspaces, and direct messages paired with read
 * summaries. Fixture ids come from testdata::InsertFixture.
 */
#include "services/keelhouse/internal/collaboration/bootstrap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

using testdata::As;

// Two agents with one session each for everybody; on_agents runs inside the load.
class FakeSources final : public BootstrapSources {
 public:
  // The hook runs here, after the first generation read and before the final recheck, so a change
  // it makes falls inside the load.
  Result<std::vector<BootstrapAgent>> ListAgents(const Ctx&, std::string_view) override {
    if (on_agents) {
      if (Status s = on_agents(); !s) return qor::Fail(s.error());
    }
    // Fixed agents in a known order, so the test can check the order of agents and sessions.
    return std::vector<BootstrapAgent>{{"agt_1", R"({"id":"agt_1"})"},
                                       {"agt_2", R"({"id":"agt_2"})"}};
  }
  Result<std::vector<std::string>> ListAgentSessions(const Ctx&, std::string_view,
                                                     std::string_view agent_id,
                                                     std::string_view) override {
    // One session per agent that embeds the agent id, which shows that sessions follow agent
    // order.
    return std::vector<std::string>{std::string(R"({"agentId":")") + std::string(agent_id) +
                                    "\"}"};
  }
  Result<std::vector<std::string>> ListConnectorInstallations(const Ctx&, std::string_view,
                                                              std::string_view) override {
    return std::vector<std::string>{R"({"id":"cin_1"})"};
  }
  // Optional; returning a failure from it makes ListAgents fail and aborts the load.
  std::function<Status()> on_agents;
};

class BootstrapTest : public testdata::SuitePoolTest<> {
 protected:
  void SetUp() override {
    ASSERT_NE(pool_, nullptr);
    db_ = std::make_unique<Postgres>(*pool_);
    auto service = Service::New(db_.get(), {});
    ASSERT_TRUE(service);
    service_ = std::move(*service);
    // With channels disabled, Service::ListChannels returns an empty list, so bootstraps here
    // carry no channels or channel members.
    service_->DisableChannels();
  }

  // Each call gets a fresh 30 second deadline.
  static qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  static std::vector<std::string> ProjectIds(const Bootstrap& b) {
    std::vector<std::string> ids;
    for (const Project& p : b.projects) ids.push_back(p.id);
    return ids;
  }

  std::unique_ptr<Postgres> db_;
  std::unique_ptr<Service> service_;
};


TEST_F(BootstrapTest, NewWorkspace) {
  // The random hex suffix gives each run its own slug; no events are written, so the cursor should
  // be the origin.
  auto ws = pool_->QueryRow(Ctx(),
                            "INSERT INTO workspaces (name, slug) SELECT 'New', 'new-' || "
                            "encode(gen_random_bytes(6), 'hex') RETURNING id::text");
  ASSERT_TRUE(ws);
  const std::string workspace(ws->Text(0));
  auto owner = testdata::InsertUser(*pool_, Ctx(), "owner");
  ASSERT_TRUE(owner);
  ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), workspace, *owner, "owner"));

  // Only an owner membership is inserted, yet the test expects one "general" project whose single
  // member is the owner.
  auto b = service_->Bootstrap(Ctx(), As(*owner), workspace);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->cursor, "evt_origin");
  EXPECT_TRUE(b->authorization_generation.starts_with("gen_"));
  ASSERT_EQ(b->projects.size(), 1u);
  EXPECT_EQ(b->projects[0].slug, "general");
  ASSERT_EQ(b->project_members.size(), 1u);
  EXPECT_EQ(b->project_members[0].user_id, *owner);
  EXPECT_EQ(b->project_members[0].project_id, b->projects[0].id);

  const std::string json = EncodeRecord(*b);
  // The last entry includes the closing brace, which checks that the cursor is the final key.
  for (const char* key :
       {"\"channels\":[]", "\"channelMembers\":[]", "\"conversations\":[]",
        "\"conversationReadSummaries\":[]", "\"workItems\":[]", "\"milestones\":[]",
        "\"documents\":[]", "\"files\":[]", "\"agents\":[]", "\"agentSessions\":[]",
        "\"connectorInstallations\":[]", "\"cursor\":\"evt_origin\"}"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }
  EXPECT_TRUE(json.starts_with("{\"authorizationGeneration\":\"gen_")) << json;
  // Looks for a non-empty projects array and checks that it comes before the projectMembers array.
  const size_t projects = json.find("\"projects\":[{");
  const size_t members = json.find("\"projectMembers\":[{");
  EXPECT_NE(projects, std::string::npos);
  EXPECT_LT(projects, members);
}

TEST_F(BootstrapTest, CursorIsTheNewestEvent) {
  auto f = testdata::InsertFixture(*pool_, Ctx());
  ASSERT_TRUE(f) << f.error().Message();
  // Creating a project writes an event, so the newest cursor must be non-empty before the
  // bootstrap reads it.
  auto created = service_->CreateProject(Ctx(), As(f->owner_id), f->workspace_id,
                                         {"later", "Later", "", "public"}, {});
  ASSERT_TRUE(created) << created.error().Message();
  auto newest = db_->LatestCursor(Ctx(), f->workspace_id);
  ASSERT_TRUE(newest);
  ASSERT_FALSE(newest->empty());
  // Read as a plain member: the cursor does not depend on who asks.
  auto b = service_->Bootstrap(Ctx(), As(f->member_id), f->workspace_id);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->cursor, *newest);
}

// Only projects the caller may open are listed: a guest sees no public project it has not
// joined; a member sees the public ones but not the private one.
TEST_F(BootstrapTest, ProjectsAreThoseProjectReadAllows) {
  auto f = testdata::InsertFixture(*pool_, Ctx());
  ASSERT_TRUE(f) << f.error().Message();
  // A document in the public project shows that content follows the project filter; the values
  // come from fixture ids.
  ASSERT_TRUE(pool_->ExecScript(
      Ctx(), "INSERT INTO documents (workspace_id, project_id, title) VALUES ('" +
                 f->workspace_id + "', '" + f->public_project_id + "', 'Public plan')"));
  struct Case {
    const char* name;
    std::string user;
    std::vector<std::string> projects;
    size_t documents;
  };
  // The guest sees only "general" and so none of the public project's documents; the member and
  // owner see both projects and the one document.
  const Case cases[] = {
      {"guest", f->guest_id, {f->general_project_id}, 0},
      {"member", f->member_id, {f->general_project_id, f->public_project_id}, 1},
      {"owner", f->owner_id, {f->general_project_id, f->public_project_id}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = service_->Bootstrap(Ctx(), As(c.user), f->workspace_id);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(ProjectIds(*b), c.projects);
    EXPECT_EQ(b->documents.size(), c.documents);
    // Members of the private project must not appear for any of the three callers.
    for (const ProjectMember& m : b->project_members) {
      EXPECT_NE(m.project_id, f->private_project_id);
    }
  }
}

TEST_F(BootstrapTest, ARoleChangeDuringTheLoadIsStale) {
  auto f = testdata::InsertFixture(*pool_, Ctx());
  ASSERT_TRUE(f) << f.error().Message();
  FakeSources sources;
  // Promotes the member to admin while the load is running; the test expects this to move the
  // member's generation.
  sources.on_agents = [&]() -> Status {
    auto n = pool_->Exec(Ctx(),
                         "UPDATE workspace_memberships SET role = 'admin' "
                         "WHERE workspace_id = $1::uuid AND user_id = $2::uuid",
                         {f->workspace_id, f->member_id});
    if (!n) return qor::Fail(n.error());
    return qor::Ok();
  };
  service_->ConfigureBootstrapSources(&sources);
  auto b = service_->Bootstrap(Ctx(), As(f->member_id), f->workspace_id);
  // The role change happens between the two generation reads, so the load must fail as stale.
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(ErrBootstrapStale)) << b.error().Message();
  EXPECT_EQ(b.error().Message(), "bootstrap authorization changed");

  // Nothing changes on the next load, which then holds the sources' lists.
  sources.on_agents = nullptr;
  auto again = service_->Bootstrap(Ctx(), As(f->member_id), f->workspace_id);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->agents.size(), 2u);
  // Sessions arrive in the order the agents were listed.
  EXPECT_EQ(again->agent_sessions,
            (std::vector<std::string>{R"({"agentId":"agt_1"})", R"({"agentId":"agt_2"})"}));
  EXPECT_EQ(again->connector_installations.size(), 1u);
  // The agents are written raw, so their JSON appears byte for byte in the output.
  const std::string json = EncodeRecord(*again);
  EXPECT_NE(json.find(R"("agents":[{"id":"agt_1"},{"id":"agt_2"}])"), std::string::npos) << json;
}

TEST_F(BootstrapTest, OutsidersAreForbidden) {
  auto f = testdata::InsertFixture(*pool_, Ctx());
  ASSERT_TRUE(f) << f.error().Message();
  auto stranger = testdata::InsertUser(*pool_, Ctx(), "stranger");
  ASSERT_TRUE(stranger);
  struct Case {
    const char* name;
    std::string user;
    std::string workspace;
  };
  // An unknown workspace must give the same error as not being a member, so that workspaces that
  // exist cannot be told apart.
  const Case cases[] = {
      {"not a member", *stranger, f->workspace_id},
      {"unknown workspace", f->owner_id, "99999999-9999-4999-8999-999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = service_->Bootstrap(Ctx(), As(c.user), c.workspace);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Is(domain::ErrForbidden)) << b.error().Message();
  }
}

TEST_F(BootstrapTest, ConversationsComeWithOneReadSummaryEach) {
  auto f = testdata::InsertFixture(*pool_, Ctx());
  ASSERT_TRUE(f) << f.error().Message();
  CreateDirectMessageInput dm;
  dm.title = "Pair";
  dm.member_ids = {f->admin_id};
  // The member opens a direct message with the admin, which gives the member exactly one
  // conversation.
  auto created = service_->CreateDirectMessage(Ctx(), As(f->member_id), f->workspace_id, dm, {});
  ASSERT_TRUE(created) << created.error().Message();
  auto b = service_->Bootstrap(Ctx(), As(f->member_id), f->workspace_id);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->conversations.size(), 1u);
  ASSERT_EQ(b->conversation_read_summaries.size(), 1u);
  EXPECT_EQ(b->conversation_read_summaries[0].conversation_id, b->conversations[0].id);
  // Empty because SetUp disabled channels.
  EXPECT_TRUE(b->channels.empty());
  EXPECT_TRUE(b->channel_members.empty());
}

}  // namespace
}  // namespace keelhouse::collaboration
