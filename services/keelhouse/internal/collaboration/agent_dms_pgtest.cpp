/*
 * Exercises agent direct messages end to end against a real database, through the service's public
 * calls rather than the helpers directly. The fixture extends RunTest, installs the message hooks
 * and the DM object on the service, and wraps the steps a DM goes through: open the conversation,
 * write a person's message that queues a run, prepare that run, publish its result. Most tests run
 * those steps in that order, since a run exists only after a person's message and context only
 * after agent messages sent elsewhere. The remaining tests cover source authorization, recipient
 * listing, idempotent sending, paging and context trimming.
 */
#include "services/keelhouse/internal/collaboration/agent_dms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/json/value.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/agent_message_hooks.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/runtime_body.hpp"
#include "services/keelhouse/internal/collaboration/testdata/run_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::StrCat;
using testdata::As;

// The hooks and DM objects are fixture members, so the addresses handed to the service in SetUp
// stay valid for the whole test.
class AgentDMTest : public testdata::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // When the base setup already failed fatally, the service is not configured and the test body
    // reports the failure instead of crashing here.
    if (HasFatalFailure()) return;
    service_->ConfigureMessageAgentHooks(&hooks_);
    service_->ConfigureAgentDMs(&dms_);
  }

  // On failure an empty Created comes back, so later assertions fail on empty ids rather than the
  // test aborting.
  Created<Conversation> Open(const std::string& user_id) {
    CreateDirectMessageInput in;
    in.agent_id = agent_.id;
    auto dm = service_->CreateDirectMessage(Ctx(), As(user_id), f_.workspace_id, in, {});
    EXPECT_TRUE(dm) << (dm ? "" : dm.error().Message());
    return dm ? *dm : Created<Conversation>{};
  }

  // Goes through CreateMessage, so the message-create hook runs and a person's message in a DM
  // queues its reply run; an empty thread root means a top-level message.
  Result<Created<Message>> Write(const std::string& user_id, const std::string& conversation_id,
                                 std::string body, std::string thread_root = {}) {
    CreateMessageInput in;
    in.conversation_id = conversation_id;
    in.body = std::move(body);
    in.thread_root_message_id = std::move(thread_root);
    return service_->CreateMessage(Ctx(), As(user_id), f_.workspace_id, in, {});
  }

  // The member's message; its run id (empty with a test failure).
  std::string Ask(const std::string& conversation_id, std::string body,
                  std::string thread_root = {}) {
    // Written as the member, who is the DM's person in every test that calls this.
    auto m = Write(f_.member_id, conversation_id, std::move(body), std::move(thread_root));
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    return m ? m->value.agent_run_id : std::string();
  }

  // Only the run is loaded into the dispatch; PrepareAgentDMRun opens and commits its own
  // transaction.
  Result<AgentRunDispatch> Prepare(const std::string& run_id) {
    AgentRunDispatch d;
    d.run = LoadRun(run_id);
    return PrepareAgentDMRun(*db_, Ctx(), d);
  }

  // The "dmContext" ids of the prepared input; "<none>" without the key.
  std::vector<std::string> ContextIDs(const std::string& input) {
    auto v = qor::json::Parse(input);
    EXPECT_TRUE(v) << input;
    if (!v) return {};
    const qor::json::Value* context = v->Find("dmContext");
    if (context == nullptr) return {"<none>"};
    std::vector<std::string> ids;
    for (const qor::json::Value& item : context->elements()) {
      ids.push_back(item.Find("id")->string_value());
    }
    return ids;
  }

  // Commits only when publishing succeeded; on an error the function returns before Commit, so
  // nothing of the attempt is committed.
  Status Publish(const std::string& run_id, std::string output, bool failed = false) {
    auto tx = db_->BeginEventMutation(Ctx(), f_.workspace_id);
    if (!tx) return qor::Fail(tx.error());
    AgentRunResult result;
    result.output = std::move(output);
    result.failed = failed;
    if (Status s = PublishAgentDMResult(Ctx(), *tx, LoadRun(run_id), result); !s) return s;
    return tx->Commit(Ctx());
  }

  // A source with no session, project or channel: the only session-less source AuthorizeDMSource
  // lets through.
  AgentDMSource Elsewhere(const std::string& user_id) {
    AgentDMSource s;
    s.workspace_id = f_.workspace_id;
    s.agent_id = agent_.id;
    s.user_id = user_id;
    return s;
  }

  // Stands for a message the agent sent from another activity, which is what a later DM run
  // receives as context.
  std::string SendFromElsewhere(const std::string& body) {
    auto sent = service_->SendAgentDM(Ctx(), Elsewhere(f_.member_id), f_.member_id, body, {});
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().Message());
    return sent ? sent->value.id : std::string();
  }

  // The conversation's cursor, which only a published answer moves.
  int64_t Cursor(const std::string& conversation_id) {
    return Count("SELECT dm_context_cursor FROM conversations WHERE id = $1", {conversation_id});
  }

  AgentMessageHooks hooks_;
  AgentDMs dms_;
};

// The title "Runner" is the fixture agent's name; the session, its single participant and one
// creation event all come from the first open only.
TEST_F(AgentDMTest, OpeningTwiceGivesTheSameConversation) {
  Created<Conversation> first = Open(f_.member_id);
  Created<Conversation> second = Open(f_.member_id);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(first.value.id, second.value.id);
  EXPECT_EQ(first.value.title, "Runner");
  EXPECT_EQ(first.value.kind, "direct");
  EXPECT_EQ(first.value.member_ids, std::vector<std::string>{f_.member_id});
  EXPECT_EQ(second.value.member_ids, std::vector<std::string>{f_.member_id});
  EXPECT_EQ(Text("SELECT title FROM agent_sessions WHERE id = $1", {first.value.agent_session_id}),
            "DM · Runner");
  EXPECT_EQ(Text("SELECT visibility FROM agent_sessions WHERE id = $1",
                 {first.value.agent_session_id}),
            "private");
  EXPECT_EQ(Count("SELECT count(*) FROM agent_session_participants WHERE session_id = $1",
                  {first.value.agent_session_id}),
            1);
  EXPECT_EQ(EventCount("conversation.created"), 1);
}

// Guests are refused both when opening a DM themselves and as recipients of an agent's message.
TEST_F(AgentDMTest, GuestsTakeNoPart) {
  CreateDirectMessageInput in;
  in.agent_id = agent_.id;
  auto opened = service_->CreateDirectMessage(Ctx(), As(f_.guest_id), f_.workspace_id, in, {});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(domain::ErrForbidden)) << opened.error().Message();

  auto sent = service_->SendAgentDM(Ctx(), Elsewhere(f_.member_id), f_.guest_id, "hi", {});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(domain::ErrForbidden)) << sent.error().Message();

  auto recipients = service_->AgentDMRecipients(Ctx(), Elsewhere(f_.member_id));
  ASSERT_TRUE(recipients) << recipients.error().Message();
  std::vector<std::string> ids;
  for (const AgentDMRecipient& r : *recipients) ids.push_back(r.user_id);
  // Recipients come back ordered by user id, so the expected ids are sorted the same way.
  std::vector<std::string> want{f_.owner_id, f_.admin_id, f_.member_id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  // Neither the refused calls nor listing recipients left any agent conversation behind.
  EXPECT_EQ(Rows("conversations WHERE agent_id IS NOT NULL"), 0);
}

// Snapshot the event sequence and wake count so only what this message caused is checked.
TEST_F(AgentDMTest, PersonMessageQueuesOneReplyRun) {
  Created<Conversation> dm = Open(f_.member_id);
  const int64_t before = LastSequence();
  const int wakes = wakes_;
  // The surrounding spaces are trimmed before the body reaches the run's prompt.
  auto m = Write(f_.member_id, dm.value.id, "  hello agent  ");
  ASSERT_TRUE(m) << m.error().Message();
  const std::string run_id = m->value.agent_run_id;
  ASSERT_FALSE(run_id.empty());
  // Queuing the run adds exactly one wake-up.
  EXPECT_EQ(wakes_, wakes + 1);
  EXPECT_EQ(Count("SELECT count(*) FROM agent_runs WHERE session_id = $1",
                  {dm.value.agent_session_id}),
            1);
  // The jsonb comparison ignores key order and spacing; joining the three values checks trigger
  // kind, input and dm_message_id in one query.
  EXPECT_EQ(Text("SELECT trigger_kind || '|' || (input = '{\"attachments\":null,\"prompt\":"
                 "\"hello agent\"}'::jsonb)::text || '|' || dm_message_id FROM agent_runs "
                 "WHERE id = $1",
                 {run_id}),
            StrCat("manual|true|", m->value.id));
  EXPECT_EQ(Dispatch(run_id, "status"), "pending");
  EXPECT_EQ(Text("SELECT agent_run_id FROM messages WHERE id = $1", {m->value.id}), run_id);
  std::vector<std::string> types;
  for (const testdata::StoredEvent& e : EventsAfter(before)) types.push_back(e.type);
  // The run's event comes before the message's, so the hook appends it before message.created.
  EXPECT_EQ(types, (std::vector<std::string>{"agent.run.created", "message.created"}));
}

TEST_F(AgentDMTest, OnlyTheDMPersonWritesIntoIt) {
  Created<Conversation> dm = Open(f_.member_id);
  const int64_t messages = Rows("messages");
  // An admin passes the access decision, so the hook itself refuses.
  auto other = Write(f_.admin_id, dm.value.id, "not yours");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrForbidden)) << other.error().Message();
  CreateMessageInput in;
  in.conversation_id = dm.value.id;
  in.body = "from an agent";
  // An agent author is refused as well, even though the caller is the DM's person.
  auto agent = service_->CreateAgentMessage(Ctx(), As(f_.member_id), f_.workspace_id, agent_.id,
                                            "", 0, in, {});
  ASSERT_FALSE(agent);
  EXPECT_TRUE(agent.error().Is(domain::ErrForbidden));
  // Both refusals left no message and no run.
  EXPECT_EQ(Rows("messages"), messages);
  EXPECT_EQ(Rows("agent_runs"), 0);
}

TEST_F(AgentDMTest, ContextReachesTheNextRunUntilAnAnswerIsPublished) {
  Created<Conversation> dm = Open(f_.member_id);
  // The note is sent before the question, so it falls between the last answer and the run's own
  // message.
  const std::string note = SendFromElsewhere("a note from the launch review");
  const std::string first = Ask(dm.value.id, "what did you mean?");

  auto prepared = Prepare(first);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(ContextIDs(prepared->run.input), std::vector<std::string>{note});
  const std::string stored = Text("SELECT input::text FROM agent_runs WHERE id = $1", {first});
  const int64_t run_cursor =
      Count("SELECT dm_context_cursor FROM agent_runs WHERE id = $1", {first});
  // A second preparation hands back what the first stored.
  auto again = Prepare(first);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(prepared->run.input, stored);
  EXPECT_EQ(again->run.input, stored);
  EXPECT_EQ(Count("SELECT dm_context_cursor FROM agent_runs WHERE id = $1", {first}),
            run_cursor);
  // Preparing sets only the run's cursor; the conversation's cursor stays at zero.
  EXPECT_EQ(Cursor(dm.value.id), 0);

  // A failed run publishes nothing and leaves the context for the next one.
  ASSERT_TRUE(Publish(first, R"({"response":"ignored"})", /*failed=*/true));
  EXPECT_EQ(Cursor(dm.value.id), 0);
  const std::string second = Ask(dm.value.id, "again?");
  auto retried = Prepare(second);
  ASSERT_TRUE(retried) << retried.error().Message();
  // Because the failed run moved nothing, the next run receives the same note again.
  EXPECT_EQ(ContextIDs(retried->run.input), std::vector<std::string>{note});

  ASSERT_TRUE(Publish(second, R"({"response":"It was about\nthe launch."})"));
  // Publishing advances the conversation's cursor exactly to the answered run's cursor.
  EXPECT_EQ(Cursor(dm.value.id),
            Count("SELECT dm_context_cursor FROM agent_runs WHERE id = $1", {second}));
  EXPECT_EQ(Text("SELECT body FROM messages WHERE agent_run_id = $1 AND author_agent_id = $2",
                 {second, agent_.id}),
            "It was about\nthe launch.");
  const std::string third = Ask(dm.value.id, "thanks");
  auto plain = Prepare(third);
  ASSERT_TRUE(plain) << plain.error().Message();
  // With nothing new since the answer the key is left out entirely rather than written as an empty
  // array.
  EXPECT_EQ(ContextIDs(plain->run.input), std::vector<std::string>{"<none>"});
}

TEST_F(AgentDMTest, RunsOutsideDMsPassUnchanged) {
  // A session of visibility "workspace" is no DM session, so preparation and publishing both pass
  // it by.
  const std::string session = InsertSession("workspace", "", f_.member_id, {{f_.member_id}});
  testdata::RunRow row;
  row.session_id = session;
  row.created_by = f_.member_id;
  row.input = R"({"prompt":"x"})";
  const std::string run_id = InsertRun(row);
  AgentRunDispatch d;
  d.run = LoadRun(run_id);
  auto prepared = PrepareAgentDMRun(*db_, Ctx(), d);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->run.input, d.run.input);
  // The cursor stays NULL, not zero, for runs outside DMs.
  EXPECT_EQ(Text("SELECT COALESCE(dm_context_cursor::text, 'null') FROM agent_runs "
                 "WHERE id = $1",
                 {run_id}),
            "null");
  const int64_t messages = Rows("messages");
  ASSERT_TRUE(Publish(run_id, R"({"response":"hi"})"));
  EXPECT_EQ(Rows("messages"), messages);
}

TEST_F(AgentDMTest, AnswersLandWhereThePersonWrote) {
  Created<Conversation> dm = Open(f_.member_id);
  // A top-level message queues its own run too, so two runs exist: one top-level and one in its
  // thread.
  auto top = Write(f_.member_id, dm.value.id, "top level");
  ASSERT_TRUE(top) << top.error().Message();
  const std::string reply_run = Ask(dm.value.id, "in the thread", top->value.id);
  ASSERT_TRUE(Publish(top->value.agent_run_id, R"({"response":"top answer"})"));
  ASSERT_TRUE(Publish(reply_run, R"({"response":"thread answer"})"));
  // The top-level question's answer is itself top level; the threaded question's answer joins that
  // thread.
  EXPECT_EQ(Text("SELECT COALESCE(thread_root_message_id, '') FROM messages "
                 "WHERE agent_run_id = $1 AND author_agent_id IS NOT NULL",
                 {top->value.agent_run_id}),
            "");
  EXPECT_EQ(Text("SELECT thread_root_message_id FROM messages "
                 "WHERE agent_run_id = $1 AND author_agent_id IS NOT NULL",
                 {reply_run}),
            top->value.id);
  // A run's answer is published once; the second attempt is a conflict.
  Status twice = Publish(reply_run, R"({"response":"once more"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(domain::ErrConflict)) << twice.error().Message();
  // The BEL control character makes AgentAnswer refuse the answer with a conflict.
  Status refused = Publish(Ask(dm.value.id, "x"), R"({"response":"ding\u0007"})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict));
}

TEST_F(AgentDMTest, ReadingPagesTheDMOfItsOwnSessionOnly) {
  Created<Conversation> dm = Open(f_.member_id);
  // 55 agent messages one millisecond apart, so their order by creation time is fixed.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO messages (workspace_id, conversation_id, author_agent_id, "
                          "body, created_at) SELECT $1::uuid, $2, $3, 'm' || g, "
                          "now() + g * interval '1 ms' FROM generate_series(1, 55) g",
                          {f_.workspace_id, dm.value.id, agent_.id}));
  AgentDMSource source = Elsewhere(f_.member_id);
  const std::string other = InsertSession("private", "", f_.member_id, {{f_.member_id}});
  // An empty session and a different private session of the same person both get not found.
  for (const std::string& session : {std::string(), other}) {
    SCOPED_TRACE(session);
    source.session_id = session;
    auto page = service_->ReadAgentDM(Ctx(), source, {});
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().Is(domain::ErrNotFound)) << page.error().Message();
  }
  source.session_id = dm.value.agent_session_id;
  auto first = service_->ReadAgentDM(Ctx(), source, {});
  ASSERT_TRUE(first) << first.error().Message();
  // The page size is 50, oldest first; the remaining five come on the second page, which carries
  // no next cursor.
  ASSERT_EQ(first->items.size(), 50u);
  EXPECT_EQ(first->items.front().body, "m1");
  ASSERT_FALSE(first->next_cursor.empty());
  auto cursor = DecodeMessageCursor(first->next_cursor);
  ASSERT_TRUE(cursor);
  auto second = service_->ReadAgentDM(Ctx(), source, *cursor);
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_EQ(second->items.size(), 5u);
  EXPECT_EQ(second->items.back().body, "m55");
  EXPECT_TRUE(second->next_cursor.empty());
}

// Without a session the source may carry neither project nor channel; either one alone is
// forbidden.
TEST_F(AgentDMTest, SourcesWithoutSessionReachOnlyFromNowhere) {
  struct Case {
    const char* name;
    std::string project_id;
    std::string channel_id;
    bool allowed;
  };
  const Case cases[] = {
      {"neither", "", "", true},
      {"project", f_.general_project_id, "", false},
      {"channel", "", "chn_x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDMSource source = Elsewhere(f_.member_id);
    source.project_id = c.project_id;
    source.channel_id = c.channel_id;
    auto recipients = service_->AgentDMRecipients(Ctx(), source);
    EXPECT_EQ(static_cast<bool>(recipients), c.allowed);
    if (!recipients) {
      EXPECT_TRUE(recipients.error().Is(domain::ErrForbidden)) << recipients.error().Message();
    } else {
      // The allowed case lists the three non-guest members: owner, admin and member.
      EXPECT_EQ(recipients->size(), 3u);
    }
  }
}

TEST_F(AgentDMTest, SendingReplaysByKey) {
  AgentDMSource source = Elsewhere(f_.member_id);
  // The first send trims " hello " to "hello" and creates the DM along with the message.
  auto first = service_->SendAgentDM(Ctx(), source, f_.member_id, " hello ", {"k1"});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->value.body, "hello");
  // The same key with the same trimmed body replays the first result without a new row.
  auto replay = service_->SendAgentDM(Ctx(), source, f_.member_id, "hello", {"k1"});
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(replay->value.id, first->value.id);
  EXPECT_EQ(Rows("messages"), 1);
  // Reusing the key with a different body is a conflict.
  auto other = service_->SendAgentDM(Ctx(), source, f_.member_id, "another", {"k1"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrConflict));
  // An empty body and a multi-line body are both refused on this path.
  for (const char* body : {"", "two\nlines"}) {
    auto bad = service_->SendAgentDM(Ctx(), source, f_.member_id, body, {});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(domain::ErrConflict));
  }
  // An empty recipient id is a conflict, not not found.
  auto nobody = service_->SendAgentDM(Ctx(), source, "", "hi", {});
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().Is(domain::ErrConflict));
}

TEST_F(AgentDMTest, OversizedContextKeepsTheNewestThatFit) {
  // Twelve bodies are 1,200,000 bytes, over the 1,048,576 of 1 MiB; eleven alone would be
  // 1,100,000, so at most ten can fit.
  Created<Conversation> dm = Open(f_.member_id);
  // Twelve messages of 100000 characters: more than 1 MiB together.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO messages (workspace_id, conversation_id, author_agent_id, "
                          "body) SELECT $1::uuid, $2, $3, repeat(chr(97 + g), 100000) "
                          "FROM generate_series(0, 11) g ORDER BY g",
                          {f_.workspace_id, dm.value.id, agent_.id}));
  // dm_sequence gives the DM's message order that the newest-first trimming follows.
  auto rows = pool_->Query(Ctx(),
                           "SELECT id FROM messages WHERE conversation_id = $1 "
                           "ORDER BY dm_sequence",
                           {dm.value.id});
  ASSERT_TRUE(rows);
  std::vector<std::string> all;
  for (const qor::pg::Row& r : *rows) all.emplace_back(r.Text(0));
  ASSERT_EQ(all.size(), 12u);
  const std::string run_id = Ask(dm.value.id, "catch me up");
  auto prepared = Prepare(run_id);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_LE(prepared->run.input.size(), kMaxRunInputBytes);
  EXPECT_EQ(Text("SELECT input::text FROM agent_runs WHERE id = $1", {run_id}),
            prepared->run.input);
  const std::vector<std::string> kept = ContextIDs(prepared->run.input);
  ASSERT_FALSE(kept.empty());
  ASSERT_LT(kept.size(), all.size());
  // The kept ids are exactly the newest suffix of the DM's messages, in their original order.
  EXPECT_EQ(kept, std::vector<std::string>(all.end() - static_cast<long>(kept.size()), all.end()));
  // The trimmed input must also fit the runtime request.
  auto body = RuntimeRunBody(*prepared);
  EXPECT_TRUE(body) << body.error().Message();
  // One more of the older messages would not have fitted.
  std::string wider = prepared->run.input;
  auto v = qor::json::Parse(wider);
  ASSERT_TRUE(v);
  qor::json::Value* context = v->Find("dmContext");
  ASSERT_NE(context, nullptr);
  qor::json::Value extra = qor::json::Value::Object();
  extra.Add("id", qor::json::Value::String("x"));
  extra.Add("body", qor::json::Value::String(std::string(100000, 'z')));
  // Inserted at the front, where the oldest kept message sits, so it stands for the next older
  // message.
  context->elements().insert(context->elements().begin(), std::move(extra));
  AgentRunDispatch probe = *prepared;
  probe.run.input = qor::json::Encode(*v);
  // With that one extra message the runtime request is refused, so the trimming kept as many as
  // could fit.
  EXPECT_FALSE(RuntimeRunBody(probe));
}

}  // namespace
}  // namespace keelhouse::collaboration
