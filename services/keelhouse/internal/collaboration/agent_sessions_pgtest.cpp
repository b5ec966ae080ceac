/*
 * Checks the agent session access rule against a real database. SessionsTest adds two agents to
 * the AgentTest fixture. One is made with MakeAgent's defaults; the other passes false and is
 * granted only the public project. Sessions and channels are written with plain SQL, so no
 * create-time checks apply. FlagsOf reads one session for one user in two ways: the read, write
 * and manage flags from SessionAccessInTx, and whether ListSessions includes it. Comparing the two
 * shows the cases where a user may open a session that their list does not show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/agent_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using testdata::As;

class SessionsTest : public testdata::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // f_ and the database handles come from the base SetUp, so nothing below may run once it has
    // failed fatally.
    if (HasFatalFailure()) return;
    wide_ = MakeAgent("Wide");
    restricted_ = MakeAgent("Restricted", false, std::vector<std::string>{f_.public_project_id});
  }

  struct Participant {
    std::string user_id;
    bool can_write = true;
  };

  // A session written by SQL, as other writers (mentions, channels) make them.
  std::string InsertSession(const Agent& agent, std::string_view visibility,
                            std::string_view project_id, std::string_view channel_id,
                            const std::string& creator, std::vector<Participant> participants) {
    // NULLIF turns an empty project or channel into NULL, which is how a scope without one is
    // stored. The database picks the id, and the creator is a participant only when listed in
    // participants.
    const std::string id = Text(
        "INSERT INTO agent_sessions (workspace_id, agent_id, project_id, channel_id, title, "
        "visibility, created_by) VALUES ($1::uuid, $2, NULLIF($3, ''), NULLIF($4, ''), 'S', $5, "
        "$6::uuid) RETURNING id",
        {f_.workspace_id, agent.id, project_id, channel_id, visibility, creator});
    // Participants are added one row at a time. can_write is kept per user so a case can test a
    // participant who may read but not write.
    for (const Participant& p : participants) {
      EXPECT_TRUE(pool_->Exec(Ctx(),
                              "INSERT INTO agent_session_participants (workspace_id, session_id, "
                              "user_id, can_write) VALUES ($1::uuid, $2, $3::uuid, $4)",
                              {f_.workspace_id, id, p.user_id, p.can_write}));
    }
    return id;
  }

  // The random hex suffix gives each channel a distinct name, so one test can add several
  // channels.
  std::string InsertChannel(std::string_view project_id, std::string_view visibility) {
    return Text(
        "INSERT INTO channels (workspace_id, project_id, name, visibility) "
        "VALUES ($1::uuid, NULLIF($2, ''), 'c-' || encode(gen_random_bytes(4), 'hex'), $3) "
        "RETURNING id",
        {f_.workspace_id, project_id, visibility});
  }

  // listed is kept apart from the access flags because the list filter has no owner or admin
  // override. Read true with listed false is therefore an expected result.
  struct Flags {
    bool read = false;
    bool write = false;
    bool manage = false;
    bool listed = false;
    bool operator==(const Flags&) const = default;
  };

  // Access is read in a transaction that is only queried, never committed. Listing goes through
  // the repository on its own. A failed call records a test failure and leaves that flag false.
  Flags FlagsOf(const std::string& agent_id, const std::string& session_id,
                const std::string& user_id) {
    Flags out;
    auto tx = pool_->Begin(Ctx());
    EXPECT_TRUE(tx);
    if (!tx) return out;
    auto access =
        SessionAccessInTx(Ctx(), *tx, f_.workspace_id, agent_id, session_id, user_id, false);
    EXPECT_TRUE(access) << (access ? "" : access.error().Message());
    // listed is set to false here and filled in from the list below.
    if (access) out = {access->can_read, access->can_write, access->can_manage, false};
    auto listed = ListSessions(*db_, Ctx(), f_.workspace_id, agent_id, user_id, false);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().Message());
    if (listed) {
      out.listed = std::any_of(listed->begin(), listed->end(),
                               [&](const AgentSession& s) { return s.id == session_id; });
    }
    return out;
  }

  Agent wide_;
  Agent restricted_;
};

// Each case gives the expected {read, write, manage, listed} for one user on one session. Every
// user here is a workspace member, so SessionAccessInTx must succeed even when all flags are
// false.
TEST_F(SessionsTest, AccessRule) {
  const std::string& owner = f_.owner_id;
  const std::string& admin = f_.admin_id;
  const std::string& member = f_.member_id;
  const std::string& guest = f_.guest_id;
  const std::string open_channel = InsertChannel("", "public");
  const std::string closed_channel = InsertChannel("", "private");

  // priv has member as both creator and only participant. Owner and admin still get {true, true,
  // true, false}: full rights through their role, yet no list entry.
  const std::string priv = InsertSession(wide_, "private", "", "", member, {{member, true}});
  const std::string shared =
      InsertSession(wide_, "workspace", "", "", owner, {{owner, true}, {guest, false}});
  const std::string open = InsertSession(wide_, "workspace", "", "", owner, {{owner, true}});
  const std::string archived_project =
      InsertSession(wide_, "project", archived_project_id_, "", owner, {{owner, true}});
  const std::string public_project =
      InsertSession(restricted_, "project", f_.public_project_id, "", owner, {{owner, true}});
  const std::string not_granted =
      InsertSession(restricted_, "project", f_.private_project_id, "", owner, {{owner, true}});
  const std::string in_channel =
      InsertSession(wide_, "channel", "", open_channel, owner, {{owner, true}});
  const std::string in_closed =
      InsertSession(wide_, "channel", "", closed_channel, owner, {{owner, true}});
  const std::string custom_in_project =
      InsertSession(wide_, "custom", f_.private_project_id, "", member, {{member, true}});

  struct Case {
    const char* name;
    const Agent* agent;
    const std::string* session;
    std::string user;
    Flags want;
  };
  // The cases separate the sources of rights. A guest participant without can_write only reads. A
  // member who is not a participant still writes a workspace session but cannot manage it. Any
  // session whose agent lacks the project grant is closed to everyone, the owner included.
  const Case cases[] = {
      {"private: owner reads unlisted", &wide_, &priv, owner, {true, true, true, false}},
      {"private: admin reads unlisted", &wide_, &priv, admin, {true, true, true, false}},
      {"private: participant creator", &wide_, &priv, member, {true, true, true, true}},
      {"private: guest", &wide_, &priv, guest, {false, false, false, false}},
      {"workspace: guest participant without write",
       &wide_,
       &shared,
       guest,
       {true, false, false, true}},
      {"workspace: member non-participant writes",
       &wide_,
       &shared,
       member,
       {true, true, false, true}},
      {"workspace: guest non-participant", &wide_, &open, guest, {false, false, false, false}},
      {"workspace: admin", &wide_, &open, admin, {true, true, true, true}},
      {"archived project: owner", &wide_, &archived_project, owner, {true, true, true, false}},
      {"archived project: admin", &wide_, &archived_project, admin, {true, true, true, false}},
      {"archived project: member", &wide_, &archived_project, member, {false, false, false, false}},
      {"public project: member without role reads",
       &restricted_,
       &public_project,
       member,
       {true, false, false, true}},
      {"project without grant: owner",
       &restricted_,
       &not_granted,
       owner,
       {false, false, false, false}},
      {"public channel: member", &wide_, &in_channel, member, {true, true, false, true}},
      {"public channel: guest reads only", &wide_, &in_channel, guest, {true, false, false, true}},
      {"private channel: member outside it",
       &wide_,
       &in_closed,
       member,
       {false, false, false, false}},
      {"custom in a private project: participant without project access",
       &wide_,
       &custom_in_project,
       member,
       {false, false, false, false}},
  };
  // SCOPED_TRACE names the failing case, since all cases share the same four checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flags got = FlagsOf(c.agent->id, *c.session, c.user);
    EXPECT_EQ(got.read, c.want.read);
    EXPECT_EQ(got.write, c.want.write);
    EXPECT_EQ(got.manage, c.want.manage);
    EXPECT_EQ(got.listed, c.want.listed);
  }

  // Through the service: the owner gets the private session but does not list it; a guest
  // who may not read it is forbidden.
  auto got = service_->GetSession(Ctx(), As(owner), f_.workspace_id, wide_.id, priv, false);
  // The service's GetSession loads participants, so the owner sees [member] even though
  // ListSessions leaves the session out.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->participant_ids, std::vector<std::string>{member});
  auto listed = service_->ListSessions(Ctx(), As(owner), f_.workspace_id, wide_.id);
  ASSERT_TRUE(listed) << listed.error().Message();
  for (const AgentSession& s : *listed) EXPECT_NE(s.id, priv);
  auto hidden = service_->GetSession(Ctx(), As(guest), f_.workspace_id, wide_.id, priv, false);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().Is(domain::ErrForbidden));
}

// Grants are deleted under a session the users can read. Every user, owner included, then gets all
// flags false. Making the agent workspace-wide afterwards gives the owner full rights and a list
// entry again.
TEST_F(SessionsTest, AgentReachDecidesForEveryone) {
  const std::string session = InsertSession(restricted_, "project", f_.public_project_id, "",
                                            f_.owner_id, {{f_.owner_id, true}});
  const std::vector<std::string> everyone = {f_.owner_id, f_.admin_id, f_.member_id};
  for (const std::string& u : everyone) EXPECT_TRUE(FlagsOf(restricted_.id, session, u).read);

  ASSERT_TRUE(
      pool_->Exec(Ctx(), "DELETE FROM agent_project_grants WHERE agent_id = $1", {restricted_.id}));
  for (const std::string& u : everyone) {
    SCOPED_TRACE(u);
    EXPECT_EQ(FlagsOf(restricted_.id, session, u), Flags{});
  }

  UpdateAgentInput wide;
  wide.name = restricted_.name;
  wide.workspace_wide = true;
  // UpdateAgent checks input.version against the stored version, so the update carries the version
  // the agent had when it was made.
  wide.version = restricted_.version;
  ASSERT_TRUE(service_->UpdateAgent(Ctx(), As(f_.owner_id), f_.workspace_id, restricted_.id, wide));
  EXPECT_EQ(FlagsOf(restricted_.id, session, f_.owner_id), (Flags{true, true, true, true}));
}

TEST_F(SessionsTest, BootstrapListsAgentsAndVisibleSessions) {
  // A fresh fixture gives a workspace without the SetUp agents, so the bootstrap can expect
  // exactly one agent.
  auto fresh = testdata::InsertFixture(*pool_, Ctx());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  f_ = *fresh;
  Agent agent = MakeAgent("Only");
  const std::string live =
      InsertSession(agent, "workspace", "", "", f_.owner_id, {{f_.owner_id, true}});
  const std::string gone =
      InsertSession(agent, "workspace", "", "", f_.owner_id, {{f_.owner_id, true}});
  // Archiving gone with SQL leaves live as the only session the bootstrap may report.
  ASSERT_TRUE(
      pool_->Exec(Ctx(), "UPDATE agent_sessions SET archived_at = now() WHERE id = $1", {gone}));
  AgentBootstrapSources sources(*db_);
  // The service is given a pointer to sources, which lives on the stack until the end of the test,
  // past the Bootstrap call.
  service_->ConfigureBootstrapSources(&sources);
  auto b = service_->Bootstrap(Ctx(), As(f_.member_id), f_.workspace_id);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->agents.size(), 1u);
  // The bootstrap agent must match the agent's record encoding exactly.
  EXPECT_EQ(b->agents[0], EncodeRecord(agent));
  ASSERT_EQ(b->agent_sessions.size(), 1u);
  // Sessions come back as encoded JSON text, so the test looks for the live id as a substring.
  EXPECT_NE(b->agent_sessions[0].find("\"id\":\"" + live + "\""), std::string::npos);
  EXPECT_TRUE(b->connector_installations.empty());
}

}  // namespace
}  // namespace keelhouse::collaboration
