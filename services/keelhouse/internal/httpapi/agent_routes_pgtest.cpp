// Agents, sessions and participants over the real handler chain: what reaches tidewire before the
// answer, when a failed hand-off answers 202, and the bodies each route insists on.
#include <algorithm>

#include "services/keelhouse/internal/httpapi/testdata/agent_api_test.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// The fixture adds nothing; the tests rely on AgentApiTest's users, tidewire fake and helpers.
class AgentRoutesTest : public AgentApiTest {};

TEST_F(AgentRoutesTest, UpdateDeliversRevocationsOnlyWhenTheReachChanges) {
  // bob sees no agents before one exists, so the list answers with an empty items array.
  EXPECT_EQ(Do("GET", At("/agents"), "", As("bob")).body, "{\"items\":[]}\n");
  const std::string agent = MakeAgent("Helper");
  const std::string project = MakeProject("alpha");

  Reply renamed = Do("PATCH", AgentPath(agent), R"({"name":"Renamed","version":1})", As("ann"));
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.Str("name"), "Renamed");
  // A rename leaves the agent's reach alone, so there is no revocation, no pending header and no
  // target at tidewire.
  EXPECT_EQ(renamed.Header("X-QOR-Revocation"), "");
  EXPECT_TRUE(RevocationTargets().empty());

  std::vector<std::string> members = {UserID("ann"), UserID("bob"), UserID("cat")};
  // The members are sorted because RevocationTargets must equal this list exactly, so the targets
  // come back in id order.
  std::sort(members.begin(), members.end());
  Reply granted = Do(
      "PATCH", AgentPath(agent),
      R"({"name":"Renamed","workspaceWide":false,"projectIds":[")" + project + R"("],"version":2})",
      As("ann"));
  EXPECT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(granted.Header("X-QOR-Revocation"), "");
  // Narrowing the agent from workspace-wide to one project revokes each of the three members.
  EXPECT_EQ(RevocationTargets(), members);

  // The first delivery fails; the others are still attempted and the answer is 202.
  constexpr std::string_view kUndelivered =
      "SELECT count(*) FROM collaboration_realtime_revocation_outbox WHERE delivered_at IS NULL";
  // The undelivered outbox count is taken before the failing PATCH, so only the row this request
  // adds is measured.
  const int64_t undelivered = Count(kUndelivered);
  RefuseRevocationsOf(members.front());
  Reply wide = Do("PATCH", AgentPath(agent),
                  R"({"name":"Renamed","workspaceWide":true,"version":3})", As("ann"));
  EXPECT_EQ(wide.status, 202) << wide.body;
  EXPECT_EQ(wide.Header("X-QOR-Revocation"), "pending");
  EXPECT_EQ(wide.Str("id"), agent);
  // Three accepted PATCHes moved the version from 1 to 4. The 202 still carries the updated agent.
  EXPECT_EQ(Int(wide, "version"), 4);
  EXPECT_EQ(wide.Json().Find("workspaceWide")->bool_value(), true);
  // Six targets means three from the earlier PATCH plus three now, so all three were attempted
  // although the first one failed.
  EXPECT_EQ(RevocationTargets().size(), 6u);
  EXPECT_NE(Log().find("agent project grants changed but realtime revocation failed"),
            std::string::npos);
  // Exactly one row stays undelivered, the refused one, which is left for the revocation worker.
  EXPECT_EQ(Count(kUndelivered), undelivered + 1);
}

TEST_F(AgentRoutesTest, Participants) {
  const std::string agent = MakeAgent("Helper");
  const std::string session = MakeSession(agent);
  const std::string path = AgentPath(agent, "/sessions/" + session + "/participants/");
  const std::string bob = UserID("bob");
  const std::string cat = UserID("cat");

  // Every successful PUT hands over one revocation for the user, also when nothing changed.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const int64_t version = Version("agent_sessions", session);
    Reply put = Do("PUT", path + bob,
                   R"({"canWrite":true,"version":)" + std::to_string(version) + "}", As("ann"));
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.Header("X-QOR-Revocation"), "");
    // Even the second PUT with the same rights moves the session's version by one.
    EXPECT_EQ(Int(put, "version"), version + 1);
    // After the first PUT there is one bob target and after the second there are two, one per
    // successful PUT.
    EXPECT_EQ(RevocationTargets(), std::vector<std::string>(i + 1, bob));
  }

  // cat takes no part: nothing to revoke, the session's version still moves.
  int64_t version = Version("agent_sessions", session);
  Reply absent =
      Do("DELETE", path + cat, R"({"version":)" + std::to_string(version) + "}", As("ann"));
  EXPECT_EQ(absent.status, 200) << absent.body;
  EXPECT_EQ(Int(absent, "version"), version + 1);
  // The count stays at 2: removing cat, who takes no part, sends no target.
  EXPECT_EQ(RevocationTargets().size(), 2u);

  RefuseRevocationsOf(bob);
  version = Version("agent_sessions", session);
  Reply removed =
      Do("DELETE", path + bob, R"({"version":)" + std::to_string(version) + "}", As("ann"));
  EXPECT_EQ(removed.status, 202) << removed.body;
  EXPECT_EQ(removed.Header("X-QOR-Revocation"), "pending");
  EXPECT_EQ(removed.Str("id"), session);
  // The refused delivery to bob is still recorded as a target, giving 3.
  EXPECT_EQ(RevocationTargets().size(), 3u);
  EXPECT_NE(Log().find("agent session participant removed but realtime revocation failed"),
            std::string::npos);
  version = Version("agent_sessions", session);
  // bob was removed above, and this PUT brings him back. His deliveries are still refused, so the
  // change is stored but answers 202.
  Reply refused = Do("PUT", path + bob,
                     R"({"canWrite":false,"version":)" + std::to_string(version) + "}", As("ann"));
  EXPECT_EQ(refused.status, 202) << refused.body;
  EXPECT_NE(Log().find("agent session participant changed but realtime revocation failed"),
            std::string::npos);

  const std::string v = std::to_string(Version("agent_sessions", session));
  // The refusals share one fresh version: dan is not a member and gets 404, the creator ann cannot
  // be removed and gets 409, and a missing body gets 400.
  ExpectRefusals({
      {"put for a non-member", "PUT", path + UserID("dan"),
       R"({"canWrite":true,"version":)" + v + "}", "ann", 404, "not-found"},
      {"delete of a non-member", "DELETE", path + UserID("dan"), R"({"version":)" + v + "}", "ann",
       404, "not-found"},
      {"removing the creator", "DELETE", path + UserID("ann"), R"({"version":)" + v + "}", "ann",
       409, "conflict"},
      {"delete without body", "DELETE", path + cat, "", "ann", 400, "invalid-json"},
  });
}

TEST_F(AgentRoutesTest, Sessions) {
  const std::string agent = MakeAgent("Helper");
  const std::string sessions = AgentPath(agent, "/sessions");
  EXPECT_EQ(Do("GET", sessions, "", As("bob")).body, "{\"items\":[]}\n");

  const std::string body = R"({"title":"Plan","visibility":"workspace"})";
  // The same key s-1 and the same body make this creation repeatable.
  Reply first = Do("POST", sessions, body, Keyed("ann", "s-1"));
  EXPECT_EQ(first.status, 201) << first.body;
  Reply again = Do("POST", sessions, body, Keyed("ann", "s-1"));
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.Str("id"), first.Str("id"));
  Reply other =
      Do("POST", sessions, R"({"title":"Other","visibility":"workspace"})", Keyed("ann", "s-1"));
  EXPECT_EQ(other.status, 409) << other.body;
  // After three POSTs under one key, only one session row exists for the agent.
  EXPECT_EQ(Count("SELECT count(*) FROM agent_sessions WHERE agent_id = $1", {agent}), 1);

  const std::string session = sessions + "/" + first.Str("id");
  ExpectRefusals({
      {"archive without body", "DELETE", session, "", "ann", 400, "invalid-json"},
      {"restore without body", "POST", session + "/restore", "", "ann", 400, "invalid-json"},
      {"patch with participants", "PATCH", session,
       R"({"title":"T","visibility":"workspace","participantIds":[],"version":1})", "ann", 400,
       "invalid-json"},
      {"patch with a thread root", "PATCH", session,
       R"({"title":"T","visibility":"workspace","threadRootMessageId":"m","version":1})", "ann",
       400, "invalid-json"},
  });

  // A new session starts at version 1. Archiving sets archivedAt and hides the session from the
  // list.
  Reply archived = Do("DELETE", session, R"({"version":1})", As("ann"));
  EXPECT_EQ(archived.status, 200) << archived.body;
  EXPECT_TRUE(Has(archived, "archivedAt"));
  EXPECT_EQ(Do("GET", sessions, "", As("ann")).body, "{\"items\":[]}\n");
  // Restore must send the version the archive produced, not the original 1.
  Reply restored = Do("POST", session + "/restore",
                      R"({"version":)" + std::to_string(Int(archived, "version")) + "}", As("ann"));
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_FALSE(Has(restored, "archivedAt"));
  EXPECT_EQ(Ids(Do("GET", sessions, "", As("ann"))), std::vector<std::string>{first.Str("id")});
}

// Without a tidewire client there is nobody to tell: the changes answer 200.
class AgentRoutesWithoutTidewireTest : public AgentApiTest {
 protected:
  // The flag is set in the constructor, which gtest runs before SetUp, so the fixture starts
  // without a tidewire client.
  AgentRoutesWithoutTidewireTest() { with_tidewire_ = false; }
};

TEST_F(AgentRoutesWithoutTidewireTest, ChangesAnswerOk) {
  const std::string agent = MakeAgent("Helper");
  const std::string session = MakeSession(agent);
  const std::string project = MakeProject("alpha");
  Reply granted = Do(
      "PATCH", AgentPath(agent),
      R"({"name":"Helper","workspaceWide":false,"projectIds":[")" + project + R"("],"version":1})",
      As("ann"));
  // Without tidewire the grant change answers 200 although it would revoke members.
  EXPECT_EQ(granted.status, 200) << granted.body;
  const std::string path = AgentPath(agent, "/sessions/" + session + "/participants/");
  Reply put = Do(
      "PUT", path + UserID("bob"),
      R"({"canWrite":true,"version":)" + std::to_string(Version("agent_sessions", session)) + "}",
      As("ann"));
  EXPECT_EQ(put.status, 200) << put.body;
  Reply removed = Do("DELETE", path + UserID("bob"),
                     R"({"version":)" + std::to_string(Int(put, "version")) + "}", As("ann"));
  EXPECT_EQ(removed.status, 200) << removed.body;
  // With no client to hand off to, removal never counts as pending, so the status is 200 and the
  // header stays empty.
  EXPECT_EQ(removed.Header("X-QOR-Revocation"), "");
  // No request reached the tidewire fake for any of the three changes.
  EXPECT_TRUE(tidewire_.http.requests().empty());
}

}  // namespace
}  // namespace keelhouse::httpapi
