/*
 * Database tests of the mention hook and the answer path, built on a fixture with a workspace, a
 * member and a default agent named "Runner". Each test sets up a channel and its conversation with
 * SQL, inserts a message, and runs the hook in an event-mutation transaction that it commits.
 * Results are checked through the message's in-memory statuses and through SQL counts on runs,
 * dispatches, mention rows, sessions and events. Answers are published with a result holding only
 * the output.
 */
#include "services/keelhouse/internal/collaboration/agent_mentions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/testdata/run_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::StrCat;

// How a test message is written.
struct Written {
  // When set, the message is authored by this agent; otherwise the member is the author.
  std::string author_agent;
  // Empty makes a top-level message; otherwise the message is a reply under this root.
  std::string thread_root;
  // Passed to the hook as the depth of the run that wrote the message.
  int64_t parent_depth = 0;
  std::string channel_id;  // of the conversation; the test's channel when empty
};

// Channels are switched off for the service, so the channel, its conversation and the
// messages are written with SQL and the hook is called directly.
class AgentMentionTest : public testdata::RunTest {
 protected:
  // The channel and conversation belong to the general project, which is the project passed to the
  // hook.
  void SetUp() override {
    RunTest::SetUp();
    if (HasFatalFailure()) return;
    channel_id_ = Text(
        "INSERT INTO channels (workspace_id, project_id, name, created_by) "
        "VALUES ($1::uuid, $2, 'launch', $3::uuid) RETURNING id",
        {f_.workspace_id, f_.general_project_id, f_.owner_id});
    conversation_id_ = Text(
        "INSERT INTO conversations (workspace_id, project_id, channel_id, kind, title, "
        "created_by) VALUES ($1::uuid, $2, $3, 'channel', 'launch', $4::uuid) RETURNING id",
        {f_.workspace_id, f_.general_project_id, channel_id_, f_.owner_id});
  }

  // A message by the member (or an agent on the member's behalf) run through the hook in
  // one committed transaction.
  Message Mention(const std::string& body, const Written& w = {}) {
    // The message row is committed on its own before the hook's transaction. The CASE sets
    // author_user_id only when no author agent is given, so each message has exactly one author.
    auto row = pool_->QueryRow(
        Ctx(),
        StrCat("INSERT INTO messages AS m (workspace_id, project_id, conversation_id, "
               "author_user_id, author_agent_id, body, thread_root_message_id) VALUES "
               "($1::uuid, $2, $3, CASE WHEN $4 = '' THEN $5::uuid END, NULLIF($4, ''), $6, "
               "NULLIF($7, '')) RETURNING ",
               kMessageColumns),
        {f_.workspace_id, f_.general_project_id, conversation_id_, w.author_agent, f_.member_id,
         body, w.thread_root});
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    if (!row) return {};
    auto message = ScanMessage(*row);
    EXPECT_TRUE(message);
    if (!message) return {};
    auto tx = db_->BeginEventMutation(Ctx(), f_.workspace_id);
    EXPECT_TRUE(tx);
    if (!tx) return {};
    Status s = EnqueueAgentMentionRuns(Ctx(), *tx, *message,
                                       w.channel_id.empty() ? channel_id_ : w.channel_id,
                                       f_.general_project_id, f_.member_id, w.parent_depth);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    EXPECT_TRUE(tx->Commit(Ctx()));
    return *message;
  }

  // "agent id:status" per mention, in the message's order.
  static std::vector<std::string> Statuses(const Message& m) {
    // Follows the hook's order, which is the agents' id order.
    std::vector<std::string> out;
    for (const AgentMention& a : m.agent_mentions) out.push_back(a.agent_id + ":" + a.status);
    return out;
  }

  // Sorted by id to match the hook's agent order, so a test can predict which agents the fanout
  // limit lets through.
  std::vector<Agent> MakeAgents(int n) {
    std::vector<Agent> out;
    for (int i = 0; i < n; ++i) out.push_back(MakeAgent(StrCat("Helper", i)));
    std::sort(out.begin(), out.end(), [](const Agent& a, const Agent& b) { return a.id < b.id; });
    return out;
  }

  // For example, two agents give "please look @Helper0 @Helper1"; each name is followed by a space
  // or the end of text, which the name pattern needs.
  static std::string Naming(const std::vector<Agent>& agents) {
    std::string body = "please look";
    for (const Agent& a : agents) body += " @" + a.name;
    return body;
  }

  // Runs the answer path in its own event-mutation transaction and commits only when publishing
  // succeeds.
  Status Publish(const std::string& run_id, const std::string& output) {
    auto tx = db_->BeginEventMutation(Ctx(), f_.workspace_id);
    if (!tx) return qor::Fail(tx.error());
    AgentRunResult result;
    result.output = output;
    if (Status s = PublishAgentMentionResult(Ctx(), *tx, LoadRun(run_id), result); !s) return s;
    return tx->Commit(Ctx());
  }

  std::string channel_id_;
  std::string conversation_id_;
};

TEST_F(AgentMentionTest, PersonQueuesTenOfTwelve) {
  // The fixture's own agent takes part too; it is named by nobody.
  const std::vector<Agent> agents = MakeAgents(12);
  // Saved before the hook runs, to show afterwards that the hook did not wake the queue.
  const int wakes = wakes_;
  Message m = Mention(Naming(agents));
  std::vector<std::string> want;
  for (size_t i = 0; i < agents.size(); ++i) {
    // The person fanout is 10, so the first ten agents by id are queued and the last two are over
    // the limit.
    want.push_back(agents[i].id + (i < 10 ? ":queued" : ":fanout_exceeded"));
  }
  EXPECT_EQ(Statuses(m), want);
  EXPECT_EQ(Count("SELECT count(*) FROM agent_runs WHERE mention_message_id = $1 "
                  "AND trigger_kind = 'mention' AND chain_depth = 0",
                  {m.id}),
            10);
  EXPECT_EQ(Count("SELECT count(*) FROM agent_run_dispatches d JOIN agent_runs r "
                  "ON r.id = d.run_id WHERE r.mention_message_id = $1",
                  {m.id}),
            10);
  // All 12 rows are written, and each row has a run id exactly when its status is "queued".
  EXPECT_EQ(Count("SELECT count(*) FROM message_agent_mentions WHERE message_id = $1 "
                  "AND (status = 'queued') = (run_id IS NOT NULL)",
                  {m.id}),
            12);
  EXPECT_EQ(wakes_, wakes);  // the hook itself never wakes the queue
}

TEST_F(AgentMentionTest, AgentQueuesThreeAndNeverItself) {
  const std::vector<Agent> agents = MakeAgents(5);
  Written w;
  w.author_agent = agent_.id;
  // "@Runner" names the authoring agent itself, so the hook sees six named agents.
  Message m = Mention(Naming(agents) + " and @Runner", w);
  std::vector<std::string> got = Statuses(m);
  std::vector<std::string> want;
  std::vector<std::string> ids{agent_.id};
  for (const Agent& a : agents) ids.push_back(a.id);
  std::sort(ids.begin(), ids.end());
  int queued = 0;
  // The author's own entry is "self" and does not count toward the agent fanout of 3. The three
  // queued agents are then the first three others in id order.
  for (const std::string& id : ids) {
    if (id == agent_.id) {
      want.push_back(id + ":self");
    } else {
      want.push_back(id + (queued++ < 3 ? ":queued" : ":fanout_exceeded"));
    }
  }
  EXPECT_EQ(got, want);
  // An agent author with parent depth 0 gives runs at depth 1 whose origin is the author.
  EXPECT_EQ(Count("SELECT count(*) FROM agent_runs WHERE mention_message_id = $1 "
                  "AND origin_agent_id = $2 AND chain_depth = 1",
                  {m.id, agent_.id}),
            3);
}

TEST_F(AgentMentionTest, OutOfScopeAgentsLeaveTheMessage) {
  // Reaches only the public project, while the message lives in the general project. Its summon is
  // refused, and the refusal becomes "out_of_scope".
  const Agent scoped = MakeAgent("Scoped", false, std::vector<std::string>{f_.public_project_id});
  Message m = Mention("hey @Scoped and @Runner");
  std::vector<std::string> want{agent_.id + ":queued", scoped.id + ":out_of_scope"};
  std::vector<std::string> got = Statuses(m);
  // Both lists are sorted, because the two agents' id order is not fixed.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(Count("SELECT count(*) FROM messages WHERE id = $1", {m.id}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM agent_runs WHERE agent_id = $1", {scoped.id}), 0);
}

TEST_F(AgentMentionTest, ThreadsShareOneSessionPerAgent) {
  Message top = Mention("@Runner start");
  Written reply;
  reply.thread_root = top.id;
  Message in_thread = Mention("@Runner more", reply);
  Message other = Mention("@Runner elsewhere");
  auto session_of = [&](const Message& m) {
    return Text("SELECT session_id FROM agent_runs WHERE mention_message_id = $1", {m.id});
  };
  // A reply shares its root's session, since the mention key uses the thread root; another
  // top-level message gets a separate session.
  EXPECT_EQ(session_of(top), session_of(in_thread));
  EXPECT_NE(session_of(top), session_of(other));
  EXPECT_EQ(Text("SELECT title || '|' || visibility || '|' || channel_id || '|' || "
                 "thread_root_message_id || '|' || mention_key FROM agent_sessions "
                 "WHERE id = $1",
                 {session_of(top)}),
            StrCat("@Runner|channel|", channel_id_, "|", top.id, "|", f_.workspace_id, "/",
                   agent_.id, "/", channel_id_, "/", top.id));
  // The session was upserted twice, but only the first insert, at version 1, appended the created
  // event.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events WHERE event_type = "
                  "'agent.session.created' AND aggregate_id = $1",
                  {session_of(top)}),
            1);
}

TEST_F(AgentMentionTest, NoChannelRecordsNothing) {
  // Message creation passes the conversation's channel: empty for one without. A message
  // without an accountable person summons nobody either.
  Message m;
  m.id = Text(
      "INSERT INTO messages (workspace_id, conversation_id, author_user_id, body) "
      "SELECT $1::uuid, id, $2::uuid, '@Runner hi' FROM conversations "
      "WHERE id = $3 RETURNING id",
      {f_.workspace_id, f_.member_id, conversation_id_});
  m.workspace_id = f_.workspace_id;
  m.conversation_id = conversation_id_;
  m.body = "@Runner hi";
  auto tx = db_->BeginEventMutation(Ctx(), f_.workspace_id);
  ASSERT_TRUE(tx);
  // An empty channel returns success at once.
  ASSERT_TRUE(EnqueueAgentMentionRuns(Ctx(), *tx, m, "", "", f_.member_id, 0));
  // A blank actor returns success at once.
  ASSERT_TRUE(EnqueueAgentMentionRuns(Ctx(), *tx, m, channel_id_, "", "  ", 0));
  ASSERT_TRUE(tx->Commit(Ctx()));
  EXPECT_TRUE(m.agent_mentions.empty());
  EXPECT_EQ(Rows("message_agent_mentions"), 0);
  EXPECT_EQ(Rows("agent_runs"), 0);
}

TEST_F(AgentMentionTest, AnswersSummonOneLevelDeeper) {
  const Agent other = MakeAgent("Other");
  struct Case {
    int64_t depth;
    const char* status;
  };
  // A child at depth 3 + 1 = 4 still fits the limit of 4; a child at depth 4 + 1 = 5 does not.
  const Case cases[] = {{3, "queued"}, {4, "depth_exceeded"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    Message m = Mention("@Runner go");
    ASSERT_EQ(m.agent_mentions.size(), 1u);
    const std::string run_id = m.agent_mentions[0].run_id;
    ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agent_runs SET chain_depth = $2 WHERE id = $1",
                            {run_id, c.depth}));
    // The answer is trimmed to "over to @Other" before it is posted, and it names the other agent.
    ASSERT_TRUE(Publish(run_id, R"({"response":"  over to @Other  "})"));
    const std::string answer = Text(
        "SELECT id FROM messages WHERE agent_run_id = $1 AND author_agent_id = $2",
        {run_id, agent_.id});
    EXPECT_EQ(Text("SELECT status FROM message_agent_mentions WHERE message_id = $1 "
                   "AND agent_id = $2",
                   {answer, other.id}),
              c.status);
    if (std::string(c.status) == "queued") {
      EXPECT_EQ(Text("SELECT chain_depth::text || '|' || origin_agent_id FROM agent_runs "
                     "WHERE mention_message_id = $1",
                     {answer}),
                StrCat("4|", agent_.id));
    }
  }
}

TEST_F(AgentMentionTest, AnswerLandsInTheSummoningThread) {
  Message top = Mention("a topic");
  Written reply;
  reply.thread_root = top.id;
  Message asking = Mention("@Runner what now?", reply);
  Message direct = Mention("@Runner top question");
  ASSERT_TRUE(Publish(asking.agent_mentions[0].run_id, R"({"response":"  line one\nline two "})"));
  ASSERT_TRUE(Publish(direct.agent_mentions[0].run_id, R"({"response":"sure"})"));
  EXPECT_EQ(Text("SELECT body || '|' || thread_root_message_id || '|' || conversation_id || "
                 "'|' || source_session_id FROM messages WHERE agent_run_id = $1 "
                 "AND author_agent_id IS NOT NULL",
                 {asking.agent_mentions[0].run_id}),
            StrCat("line one\nline two|", top.id, "|", conversation_id_, "|",
                   Text("SELECT session_id FROM agent_runs WHERE id = $1",
                        {asking.agent_mentions[0].run_id})));
  // The summoning message was top-level, so its own id is used as the thread root of the answer.
  EXPECT_EQ(Text("SELECT thread_root_message_id FROM messages WHERE agent_run_id = $1 "
                 "AND author_agent_id IS NOT NULL",
                 {direct.agent_mentions[0].run_id}),
            direct.id);
  // An output without a "response" field is refused with a conflict error.
  Status bad = Publish(direct.agent_mentions[0].run_id, R"({"text":"no response"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(domain::ErrConflict));
}

TEST_F(AgentMentionTest, DeletedSummonDropsTheAnswer) {
  Message m = Mention("@Runner please");
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE messages SET deleted_at = now() WHERE id = $1", {m.id}));
  const int64_t before = Rows("messages");
  // Publishing succeeds even though nothing is posted.
  EXPECT_TRUE(Publish(m.agent_mentions[0].run_id, R"({"response":"late"})"));
  EXPECT_EQ(Rows("messages"), before);
}

TEST_F(AgentMentionTest, SessionTitleIsCutOnACharacterBoundary) {
  // "@" plus the 119 letters already fills the 120-byte cap, so the two-byte "é" is left out of
  // the title.
  const Agent long_name = MakeAgent(std::string(119, 'a') + "é");
  Message m = Mention("@" + long_name.name);
  ASSERT_EQ(m.agent_mentions.size(), 1u);
  EXPECT_EQ(m.agent_mentions[0].status, "queued");
  EXPECT_EQ(Text("SELECT s.title FROM agent_sessions s JOIN agent_runs r ON r.session_id = s.id "
                 "WHERE r.id = $1",
                 {m.agent_mentions[0].run_id}),
            "@" + std::string(119, 'a'));
}

}  // namespace
}  // namespace keelhouse::collaboration
