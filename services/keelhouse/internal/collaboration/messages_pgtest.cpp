/*
 * Exercises the message repository functions and the Service facade against a live database. The
 * fixture either posts straight through CreateMessage with null hooks, or goes through the service
 * with a recording hooks object and a wakeup counter. It then checks rows, counts and the
 * message.* events read back from the workspace event log. The tests cover thread joining and
 * reply counts, event scopes and versions, cursor paging and limit fallback, versioned edits,
 * attachment copying, input and access refusals, idempotent replays in an agent conversation, and
 * the JSON round trip. Every test depends on SetUp having installed the hooks and the wakeup
 * callback before the first message is written.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/message_hooks.hpp"
#include "services/keelhouse/internal/collaboration/messages.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

// Returns "<missing>" when the member is absent or is not a string, so a mismatch shows up as a
// readable assertion failure instead of a null dereference.
std::string Str(const qor::json::Value& v, std::string_view name) {
  const qor::json::Value* m = v.Find(name);
  return m != nullptr && m->is_string() ? m->string_value() : "<missing>";
}

// Returns -1 when the member is absent or AsInt64 yields nothing. No count or version these tests
// compare against is negative, so -1 always fails the comparison.
int64_t Int(const qor::json::Value& v, std::string_view name) {
  const qor::json::Value* m = v.Find(name);
  if (m == nullptr) return -1;
  auto n = m->AsInt64();
  return n ? *n : -1;
}

using testdata::As;

// Stands in for the agents subsystem: in an agent conversation a message of its person
// queues a run row and links it; anybody else is refused.
class FakeHooks : public MessageAgentHooks {
 public:
  // Counts every call, then reads the conversation's agent, session and direct-message user, with
  // COALESCE turning NULL columns into empty text. In an agent conversation it inserts a queued
  // manual run inside the creating transaction and writes the run id both onto the message row and
  // onto the in-memory message. The returned message therefore carries agent_run_id without being
  // reloaded.
  qor::Status EnqueueAgentDMReply(const qor::Ctx& ctx, qor::pg::Tx& tx, Message& message) override {
    ++dm_calls;
    auto conv = tx.QueryRow(ctx,
                            "SELECT COALESCE(agent_id, ''), COALESCE(agent_session_id, ''), "
                            "COALESCE(dm_user_id::text, '') FROM conversations "
                            "WHERE workspace_id = $1::uuid AND id = $2",
                            {message.workspace_id, message.conversation_id});
    // Any read error, including a missing row, is passed through unchanged, which makes
    // CreateMessage fail and roll back.
    if (!conv) return qor::Fail(conv.error());
    const std::string agent(conv->Text(0));
    // No agent on the conversation means a plain conversation, so nothing is queued and the
    // message stands.
    if (agent.empty()) return qor::Ok();
    // Column 2 is the conversation's direct-message user. A message from any other person in an
    // agent conversation is refused with ErrForbidden.
    if (message.author_user_id != conv->Text(2)) return qor::Fail(domain::ErrForbidden);
    auto run = tx.QueryRow(
        ctx,
        "INSERT INTO agent_runs (workspace_id, agent_id, session_id, status, "
        "trigger_kind, input, created_by) VALUES ($1::uuid, $2, $3, "
        "'queued', 'manual', '{}', $4::uuid) RETURNING id",
        {message.workspace_id, agent, std::string(conv->Text(1)), message.author_user_id});
    if (!run) return qor::Fail(run.error());
    // The run id is stored on the row as well as in memory. This is why an idempotent replay,
    // which reads the recorded result, reports the same run id as the first call.
    message.agent_run_id = std::string(run->Text(0));
    auto n = tx.Exec(ctx, "UPDATE messages SET agent_run_id = $2 WHERE id = $1",
                     {message.id, message.agent_run_id});
    if (!n) return qor::Fail(n.error());
    // Only a successful insert is counted here, whereas dm_calls also counts calls that returned
    // early or failed.
    ++runs_queued;
    return qor::Ok();
  }
  // Queues nothing. It records only the channel id and the parent depth of its latest call, so
  // tests can check what CreateMessage passed without any mention runs existing.
  qor::Status EnqueueAgentMentionRuns(const qor::Ctx&, qor::pg::Tx&, Message&,
                                      std::string_view channel_id, std::string_view,
                                      std::string_view, int64_t parent_depth) override {
    ++mention_calls;
    last_channel = std::string(channel_id);
    last_depth = parent_depth;
    return qor::Ok();
  }
  // Per-fixture counters: each test gets a fresh FakeHooks, so the counts start at zero.
  int dm_calls = 0;
  int runs_queued = 0;
  int mention_calls = 0;
  std::string last_channel;
  // Starts at -1 so a test can tell whether the mention hook was ever called.
  int64_t last_depth = -1;
};

class MessagesTest : public testdata::ServiceTest {
 protected:
  // The base SetUp must succeed first, because service_, db_ and pool_ come from it. The hooks and
  // the wakeup callback are installed before any message is written, so every service call in a
  // test sees them.
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    service_->DisableChannels();
    service_->ConfigureMessageAgentHooks(&hooks_);
    ASSERT_TRUE(service_->ConfigureAgentRunWakeup([this] { ++wakeups_; }));
    // Only the owner and the member belong to this default conversation. The guest and the admin
    // are outside it, which the access tests rely on.
    conversation_ = Direct({f_.owner_id, f_.member_id});
  }

  // A direct conversation of the users, with plain SQL.
  std::string Direct(const std::vector<std::string>& users) {
    // Inserts the conversation and its memberships with plain SQL, bypassing the service and its
    // checks. Its kind is 'direct' and its title is empty.
    auto row = pool_->QueryRow(Ctx(),
                               "INSERT INTO conversations (workspace_id, kind, title) "
                               "VALUES ($1::uuid, 'direct', '') RETURNING id",
                               {f_.workspace_id});
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    std::string id(row->Text(0));
    // One membership row per listed user, all in the fixture workspace.
    for (const std::string& u : users) {
      EXPECT_TRUE(pool_->Exec(Ctx(),
                              "INSERT INTO conversation_memberships (workspace_id, "
                              "conversation_id, user_id) VALUES ($1::uuid, $2, $3::uuid)",
                              {f_.workspace_id, id, u}));
    }
    return id;
  }

  // The agent conversation of the member with agent "agt_scout".
  std::string AgentConversation() {
    // Uses the fixed agent id "agt_scout", so each test calls this at most once.
    EXPECT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO agents (id, workspace_id, name) VALUES "
                            "('agt_scout', $1::uuid, 'Scout')",
                            {f_.workspace_id}));
    // The CTE inserts the agent session and the conversation in one statement, so the conversation
    // can reference the new session id. The member is the direct-message user, which makes
    // FakeHooks accept messages from the member only.
    auto row = pool_->QueryRow(
        Ctx(),
        "WITH s AS (INSERT INTO agent_sessions (workspace_id, agent_id, visibility) "
        "VALUES ($1::uuid, 'agt_scout', 'private') RETURNING id) "
        "INSERT INTO conversations (workspace_id, kind, title, agent_id, agent_session_id, "
        "dm_user_id) SELECT $1::uuid, 'direct', 'Scout', 'agt_scout', s.id, $2::uuid FROM s "
        "RETURNING id",
        {f_.workspace_id, f_.member_id});
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    std::string id(row->Text(0));
    // Only the member joins this conversation; the owner is not a member of it.
    EXPECT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO conversation_memberships (workspace_id, "
                            "conversation_id, user_id) VALUES ($1::uuid, $2, $3::uuid)",
                            {f_.workspace_id, id, f_.member_id}));
    return id;
  }

  // Calls the repository directly with empty project and channel ids, a default Mutation and null
  // hooks, so the scope is the workspace and nothing is queued. A failure is recorded and an empty
  // Message is returned, so the caller's assertions fail instead of crashing.
  Message Post(const std::string& author, std::string body, std::string root = "",
               std::string parent = "") {
    CreateMessageInput in;
    in.conversation_id = conversation_;
    in.body = std::move(body);
    in.thread_root_message_id = std::move(root);
    in.parent_message_id = std::move(parent);
    auto m = CreateMessage(*db_, Ctx(), f_.workspace_id, "", "", author, in, {}, nullptr);
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    return m ? m->value : Message{};
  }

  // Reads up to 500 events of the workspace from the start and keeps those whose type begins with
  // "message." (rfind at position 0 is a prefix test), in log order. Tests compare sizes before
  // and after a call to count exactly what that call appended.
  std::vector<Event> MessageEvents() {
    auto page = db_->Events(Ctx(), f_.workspace_id, "", 500);
    EXPECT_TRUE(page) << (page ? "" : page.error().Message());
    std::vector<Event> out;
    if (!page) return out;
    for (Event& e : page->items) {
      if (e.type.rfind("message.", 0) == 0) out.push_back(std::move(e));
    }
    return out;
  }

  // Yields an empty Value when the payload does not parse, after recording the failure.
  static qor::json::Value Payload(const Event& e) {
    auto v = qor::json::Parse(e.payload);
    EXPECT_TRUE(v) << e.payload;
    return v ? *v : qor::json::Value();
  }

  // Counts soft-deleted rows too, so an unchanged count proves a failed create left no row behind.
  int64_t Messages() {
    return Count("SELECT count(*) FROM messages WHERE workspace_id = $1::uuid", {f_.workspace_id});
  }

  // Owned by the fixture and handed out by pointer, both to the service in SetUp and to
  // CreateMessage directly in the scope test, so it must outlive both.
  FakeHooks hooks_;
  // Incremented by the agent-run wakeup callback that SetUp installs.
  int wakeups_ = 0;
  std::string conversation_;
};

// Trace: the root starts at version 1, the first reply raises it to 2 and the second to 3. The
// second reply names the first reply as its root, and CreateMessage resolves that to the root's
// own root.
TEST_F(MessagesTest, ReplyToReplyJoinsRootThreadAndDeleteLowersCount) {
  Message root = Post(f_.owner_id, "root");
  Message first = Post(f_.member_id, "first reply", root.id);
  // Counted before the second reply, so the events that reply appends start at index before.
  const size_t before = MessageEvents().size();
  Message second = Post(f_.owner_id, "reply to a reply", first.id, first.id);
  EXPECT_EQ(second.thread_root_message_id, root.id);
  EXPECT_EQ(second.parent_message_id, first.id);
  EXPECT_EQ(second.version, 1);
  EXPECT_EQ(second.reply_count, 0);
  EXPECT_EQ(second.author_user_id, f_.owner_id);
  EXPECT_EQ(second.conversation_id, conversation_);

  std::vector<Event> events = MessageEvents();
  // Exactly two events: message.created for the reply, then message.updated for the root.
  ASSERT_EQ(events.size(), before + 2);
  const Event& created = events[before];
  const Event& root_updated = events[before + 1];
  EXPECT_EQ(created.type, "message.created");
  EXPECT_EQ(created.aggregate_id, second.id);
  EXPECT_EQ(created.aggregate_version, 1);
  // Post passes neither a project nor a channel, so the event scope falls back to the workspace.
  EXPECT_EQ(created.scope_kind, "workspace");
  EXPECT_EQ(created.scope_id, f_.workspace_id);
  EXPECT_EQ(created.conversation_id, conversation_);
  EXPECT_EQ(created.actor_user_id, f_.owner_id);
  EXPECT_EQ(Str(Payload(created), "threadRootMessageId"), root.id);
  EXPECT_EQ(root_updated.type, "message.updated");
  EXPECT_EQ(root_updated.aggregate_id, root.id);
  EXPECT_EQ(root_updated.aggregate_version, 3);  // two replies
  EXPECT_EQ(Int(Payload(root_updated), "replyCount"), 2);

  auto loaded_root = LoadMessage(*db_, Ctx(), f_.workspace_id, root.id);
  ASSERT_TRUE(loaded_root);
  EXPECT_EQ(loaded_root->reply_count, 2);
  EXPECT_EQ(loaded_root->version, 3);

  // Deleting the reply appends message.deleted and the root's message.updated. The reply count
  // drops to 1 because deleted replies are not counted as live.
  ASSERT_TRUE(DeleteMessage(*db_, Ctx(), f_.workspace_id, second.id, f_.owner_id));
  events = MessageEvents();
  ASSERT_EQ(events.size(), before + 4);
  const Event& deleted = events[before + 2];
  EXPECT_EQ(deleted.type, "message.deleted");
  EXPECT_EQ(deleted.aggregate_id, second.id);
  // The reply goes from version 1 to version 2 when it is deleted.
  EXPECT_EQ(deleted.aggregate_version, 2);
  auto payload = Payload(deleted);
  ASSERT_TRUE(payload.is_object());
  // The delete payload holds exactly two members, the id and the conversation id, and nothing
  // more.
  EXPECT_EQ(payload.members().size(), 2u);
  EXPECT_EQ(Str(payload, "id"), second.id);
  EXPECT_EQ(Str(payload, "conversationId"), conversation_);
  EXPECT_EQ(events[before + 3].type, "message.updated");
  EXPECT_EQ(events[before + 3].aggregate_id, root.id);
  EXPECT_EQ(Int(Payload(events[before + 3]), "replyCount"), 1);

  auto gone = LoadMessage(*db_, Ctx(), f_.workspace_id, second.id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->body, "Message deleted");
  EXPECT_TRUE(gone->deleted_at.has_value());
  // A second delete finds no live message, so it returns not found and appends no event.
  auto again = DeleteMessage(*db_, Ctx(), f_.workspace_id, second.id, f_.owner_id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrNotFound));
  EXPECT_EQ(MessageEvents().size(), before + 4);
}

// The foreign message is a valid root, but it belongs to another conversation. Replying to it
// fails with not found, and the message count shows the whole transaction was rolled back.
TEST_F(MessagesTest, ThreadRootOutsideTheConversationIsNotFound) {
  const std::string other = Direct({f_.owner_id, f_.admin_id});
  CreateMessageInput in;
  in.conversation_id = other;
  in.body = "elsewhere";
  auto foreign = CreateMessage(*db_, Ctx(), f_.workspace_id, "", "", f_.owner_id, in, {}, nullptr);
  ASSERT_TRUE(foreign);
  const int64_t before = Messages();
  CreateMessageInput reply;
  reply.conversation_id = conversation_;
  reply.body = "reply";
  reply.thread_root_message_id = foreign->value.id;
  auto m = CreateMessage(*db_, Ctx(), f_.workspace_id, "", "", f_.owner_id, reply, {}, nullptr);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(domain::ErrNotFound));
  EXPECT_EQ(Messages(), before);
}

TEST_F(MessagesTest, PagesFollowCreatedAtThenIDWithoutSkipping) {
  // Five messages, two of them sharing one creation time.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Post(f_.member_id, "m" + std::to_string(i)).id);
  // Copies the creation time of ids[1] onto ids[2] so the two tie. Their order then falls to the
  // id, which the cursor must also carry.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE messages SET created_at = (SELECT created_at FROM messages "
                          "WHERE id = $1) WHERE id = $2",
                          {ids[1], ids[2]}));
  // A reply to ids[0] must stay out of the top-level listing while raising that root's reply_count
  // to 1.
  Post(f_.member_id, "a reply", ids[0]);
  // A limit of 0 falls back to 50, so all five top-level messages come back with no cursor.
  auto all = ListMessages(*db_, Ctx(), f_.workspace_id, conversation_, "", {}, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->items.size(), 5u);  // no reply among top-level messages
  EXPECT_TRUE(all->next_cursor.empty());
  EXPECT_EQ(all->items[0].reply_count, 1);

  std::vector<std::string> seen;
  MessageCursor cursor;
  // With limit 2 the walk reads pages of 2, 2 and 1 items. The bound of 10 pages stops the loop if
  // a cursor never ends. Matching the full listing proves the tied pair is neither skipped nor
  // repeated.
  for (int page = 0; page < 10; ++page) {
    auto p = ListMessages(*db_, Ctx(), f_.workspace_id, conversation_, "", cursor, 2);
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_LE(p->items.size(), 2u);
    for (const Message& m : p->items) seen.push_back(m.id);
    if (p->next_cursor.empty()) break;
    // The cursor decodes to the position of the page's last item, which is why its id is checked.
    auto next = DecodeMessageCursor(p->next_cursor);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, p->items.back().id);
    cursor = *next;
  }
  std::vector<std::string> expected;
  for (const Message& m : all->items) expected.push_back(m.id);
  EXPECT_EQ(seen, expected);

  // Exactly limit remaining messages: no next cursor.
  auto exact = ListMessages(*db_, Ctx(), f_.workspace_id, conversation_, "", {}, 5);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->items.size(), 5u);
  EXPECT_TRUE(exact->next_cursor.empty());
  // Four of the five messages leave one more, so a cursor is returned.
  auto four = ListMessages(*db_, Ctx(), f_.workspace_id, conversation_, "", {}, 4);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->items.size(), 4u);
  EXPECT_FALSE(four->next_cursor.empty());

  // Listing with root ids[0] returns only that root's replies, here the single reply.
  auto thread = ListMessages(*db_, Ctx(), f_.workspace_id, conversation_, ids[0], {}, 50);
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->items.size(), 1u);
  EXPECT_EQ(thread->items[0].body, "a reply");
}

TEST_F(MessagesTest, LimitOutsideTheRangeReadsFifty) {
  // Inserts 205 rows 1 ms apart so their order is defined. Every case below, the 200 limit
  // included, leaves rows unread and therefore gets a cursor.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO messages (workspace_id, conversation_id, author_user_id, "
                          "body, created_at) SELECT $1::uuid, $2, $3::uuid, 'bulk ' || g, "
                          "now() + g * interval '1 ms' FROM generate_series(1, 205) g",
                          {f_.workspace_id, conversation_, f_.member_id}));
  struct Case {
    const char* name;
    int limit;
    size_t items;
  };
  // 0, -5 and 201 fall outside 1..200 and read 50; 200 and 1 are the bounds and are read as given.
  const Case cases[] = {
      {"zero", 0, 50}, {"negative", -5, 50}, {"201", 201, 50}, {"200", 200, 200}, {"one", 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = ListMessages(*db_, Ctx(), f_.workspace_id, conversation_, "", {}, c.limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->items.size(), c.items);
    EXPECT_FALSE(page->next_cursor.empty());
  }
}

TEST_F(MessagesTest, EditSetsEditTimeOnlyForANewBodyAndChecksTheVersion) {
  Message m = Post(f_.member_id, "hello");
  struct Case {
    const char* name;
    std::string body;
    std::optional<bool> pinned;
    bool edited;
    bool pinned_after;
    std::string body_after;
  };
  // Trace from version 1. "same body" gives version 2 without an edit time. "pin only" keeps the
  // text and pins at version 3. "new body" sets the edit time and keeps the pin because pinned is
  // absent. "unpin" keeps the edit time set in the previous case.
  const Case cases[] = {
      {"same body", "hello", std::nullopt, false, false, "hello"},
      {"pin only", "", true, false, true, "hello"},
      {"new body keeps the pin", "hello again", std::nullopt, true, true, "hello again"},
      {"unpin", "", false, true, false, "hello again"},
  };
  int64_t version = m.version;
  size_t events = MessageEvents().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateMessageInput in;
    in.body = c.body;
    in.pinned = c.pinned;
    in.version = version;
    auto updated = UpdateMessage(*db_, Ctx(), f_.workspace_id, m.id, f_.member_id, in);
    ASSERT_TRUE(updated) << updated.error().Message();
    // Every update moves the version by exactly one and appends one message.updated carrying that
    // new version, even when nothing visible changed.
    EXPECT_EQ(updated->version, version + 1);
    EXPECT_EQ(updated->edited_at.has_value(), c.edited);
    EXPECT_EQ(updated->pinned_at.has_value(), c.pinned_after);
    EXPECT_EQ(updated->body, c.body_after);
    version = updated->version;
    auto all = MessageEvents();
    ASSERT_EQ(all.size(), ++events);
    EXPECT_EQ(all.back().type, "message.updated");
    EXPECT_EQ(all.back().aggregate_version, version);
  }
  // One behind the current version: reported as not found rather than a conflict, and no event is
  // appended.
  UpdateMessageInput stale;
  stale.body = "late";
  stale.version = version - 1;
  auto late = UpdateMessage(*db_, Ctx(), f_.workspace_id, m.id, f_.member_id, stale);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(domain::ErrNotFound));
  EXPECT_EQ(MessageEvents().size(), events);
}

// A failed read of the conversation's channel must fail the edit or delete: with no
// channel the event would go out in the wider workspace scope. The conversation is hidden
// behind an empty view, so the read finds no row while the transaction stays usable.
TEST_F(MessagesTest, FailedChannelReadFailsEditAndDelete) {
  Message m = Post(f_.member_id, "hello");
  const size_t events = MessageEvents().size();
  // Renaming the table and putting an always-empty view in its place makes the channel read return
  // no row, while queries against the view still succeed.
  const char* hide[] = {"ALTER TABLE conversations RENAME TO conversations_hidden",
                        "CREATE VIEW conversations AS SELECT * FROM conversations_hidden "
                        "WHERE false"};
  for (const char* sql : hide) ASSERT_TRUE(pool_->Exec(Ctx(), sql)) << sql;
  UpdateMessageInput in;
  in.body = "changed";
  in.version = m.version;
  auto updated = UpdateMessage(*db_, Ctx(), f_.workspace_id, m.id, f_.member_id, in);
  auto deleted = DeleteMessage(*db_, Ctx(), f_.workspace_id, m.id, f_.member_id);
  // The schema is restored before any assertion, because a failing ASSERT returns early and would
  // otherwise leave the table hidden for later tests.
  const char* restore[] = {"DROP VIEW conversations",
                           "ALTER TABLE conversations_hidden RENAME TO conversations"};
  for (const char* sql : restore) ASSERT_TRUE(pool_->Exec(Ctx(), sql)) << sql;
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().Is(domain::ErrNotFound)) << updated.error().Message();
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(domain::ErrNotFound)) << deleted.error().Message();
  // Body, version and deletion time are unchanged, showing that both failed transactions were
  // rolled back.
  auto stored = LoadMessage(*db_, Ctx(), f_.workspace_id, m.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, "hello");
  EXPECT_EQ(stored->version, m.version);
  EXPECT_FALSE(stored->deleted_at.has_value());
  EXPECT_EQ(MessageEvents().size(), events);
}

TEST_F(MessagesTest, EventScopeFollowsTheConversation) {
  auto channel = pool_->QueryRow(Ctx(),
                                 "INSERT INTO channels (workspace_id, project_id, name) "
                                 "VALUES ($1::uuid, $2, 'ops') RETURNING id",
                                 {f_.workspace_id, f_.public_project_id});
  ASSERT_TRUE(channel) << channel.error().Message();
  const std::string channel_id(channel->Text(0));
  struct Case {
    const char* name;
    std::string project_id;
    std::string channel_id;
    std::string kind;
    std::string scope_id;
  };
  const Case cases[] = {
      {"channel", f_.public_project_id, channel_id, "channel", channel_id},
      {"project", f_.public_project_id, "", "project", f_.public_project_id},
      {"workspace", "", "", "workspace", f_.workspace_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // NULLIF stores empty ids as NULL. The kind is 'channel' when a channel is given, else
    // 'group'.
    auto conv = pool_->QueryRow(Ctx(),
                                "INSERT INTO conversations (workspace_id, project_id, channel_id, "
                                "kind) VALUES ($1::uuid, NULLIF($2, ''), NULLIF($3, ''), "
                                "CASE WHEN $3 = '' THEN 'group' ELSE 'channel' END) RETURNING id",
                                {f_.workspace_id, c.project_id, c.channel_id});
    ASSERT_TRUE(conv) << conv.error().Message();
    CreateMessageInput in;
    in.conversation_id = std::string(conv->Text(0));
    in.body = "scoped";
    // Passes the hooks, so the mention hook records the channel id it received, which is empty for
    // the project and workspace cases.
    auto m = CreateMessage(*db_, Ctx(), f_.workspace_id, c.project_id, c.channel_id, f_.owner_id,
                           in, {}, &hooks_);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->value.project_id, c.project_id);
    EXPECT_EQ(hooks_.last_channel, c.channel_id);
    UpdateMessageInput edit;
    // A fresh message is at version 1. An edit with an empty body and no pin change still raises
    // the version and appends an event.
    edit.version = 1;
    ASSERT_TRUE(UpdateMessage(*db_, Ctx(), f_.workspace_id, m->value.id, f_.owner_id, edit));
    ASSERT_TRUE(DeleteMessage(*db_, Ctx(), f_.workspace_id, m->value.id, f_.owner_id));
    std::vector<Event> events = MessageEvents();
    ASSERT_GE(events.size(), 3u);
    // The last three message events are this message's created, updated and deleted; it is not a
    // reply, so no root update comes between them. All three must carry the conversation's scope.
    for (size_t i = events.size() - 3; i < events.size(); ++i) {
      SCOPED_TRACE(events[i].type);
      EXPECT_EQ(events[i].aggregate_id, m->value.id);
      EXPECT_EQ(events[i].scope_kind, c.kind);
      EXPECT_EQ(events[i].scope_id, c.scope_id);
      EXPECT_EQ(events[i].channel_id, c.channel_id);
      EXPECT_EQ(events[i].project_id, c.project_id);
    }
  }
}

TEST_F(MessagesTest, AttachmentsCopyLiveFilesOfTheRightProject) {
  // fil_ws is a live workspace file, fil_proj a live file of the public project, and fil_gone a
  // deleted workspace file.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO files (id, workspace_id, project_id, storage_key, "
                          "file_name, mime_type, size_bytes, metadata, deleted_at) VALUES "
                          "('fil_ws', $1::uuid, NULL, 'k/ws', 'a.txt', 'text/plain', 5, "
                          "'{\"purpose\": \"chat\"}', NULL), "
                          "('fil_proj', $1::uuid, $2, 'k/proj', 'b.txt', 'text/plain', 6, '{}', "
                          "NULL), "
                          "('fil_gone', $1::uuid, NULL, 'k/gone', 'c.txt', 'text/plain', 7, '{}', "
                          "now())",
                          {f_.workspace_id, f_.public_project_id}));
  CreateMessageInput in;
  in.conversation_id = conversation_;
  in.body = "with a file";
  in.attachments = {{"fil_ws"}};
  auto m = CreateMessage(*db_, Ctx(), f_.workspace_id, "", "", f_.member_id, in, {}, nullptr);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->value.attachments.size(), 1u);
  const Attachment& a = m->value.attachments[0];
  EXPECT_EQ(a.file_id, "fil_ws");
  EXPECT_EQ(a.file_name, "a.txt");
  EXPECT_EQ(a.size_bytes, 5);
  EXPECT_EQ(a.id.rfind("att_", 0), 0u);
  // The metadata is copied onto the attachment as stored, so the file's "purpose" reads back
  // unchanged.
  auto meta = qor::json::Parse(a.metadata.text);
  ASSERT_TRUE(meta);
  EXPECT_EQ(Str(*meta, "purpose"), "chat");
  auto stored = LoadMessage(*db_, Ctx(), f_.workspace_id, m->value.id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->attachments.size(), 1u);
  // The storage key is never serialised, yet it is copied from the file row and loaded back from
  // the database.
  EXPECT_EQ(stored->attachments[0].storage_key, "k/ws");

  // conversation_ has no project, so the project file is refused. The deleted file and the unknown
  // id are refused too, each with not found and with no row stored.
  for (const char* file : {"fil_proj", "fil_gone", "fil_missing"}) {
    SCOPED_TRACE(file);
    const int64_t before = Messages();
    in.attachments = {{file}};
    auto refused =
        CreateMessage(*db_, Ctx(), f_.workspace_id, "", "", f_.member_id, in, {}, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(domain::ErrNotFound));
    EXPECT_EQ(Messages(), before);
  }
}

TEST_F(MessagesTest, ServiceRefusesBadInputAndStoresNothing) {
  const int64_t before = Messages();
  const size_t events = MessageEvents().size();
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> mentions;
    size_t attachments;
  };
  std::vector<std::string> many;
  // 101 entries that are not user ids, one more than the service accepts.
  for (int i = 0; i < 101; ++i) many.push_back("user-" + std::to_string(i));
  const Case cases[] = {
      {"line feed", "two\nlines", {}, 0},
      {"only blanks", "   ", {}, 0},
      {"100001 code points", std::string(100001, 'x'), {}, 0},
      {"100001 two-byte code points",
       [] {
         // Each "\xc3\xa9" is one two-byte UTF-8 code point, so this body is 100001 code points
         // and 200002 bytes long.
         std::string s;
         for (int i = 0; i < 100001; ++i) s += "\xc3\xa9";
         return s;
       }(),
       {},
       0},
      {"33 attachments", "files", {}, 33},
      {"101 mentions", "people", many, 0},
      {"non-member mention", "hi", {"00000000-0000-0000-0000-000000000001"}, 0},
      {"mention that is not a user id", "hi", {"someone"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateMessageInput in;
    in.conversation_id = conversation_;
    in.body = c.body;
    in.mention_user_ids = c.mentions;
    // The attachments name a file that does not exist, yet the expected error is a conflict. The
    // service therefore refuses the count of 33 before any file is looked up.
    for (size_t i = 0; i < c.attachments; ++i) in.attachments.push_back({"fil_x"});
    auto m = service_->CreateMessage(Ctx(), As(f_.member_id), f_.workspace_id, in, {});
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(domain::ErrConflict)) << m.error().Message();
  }
  // No case stored a message, an event or a mention, or woke the agent-run queue.
  EXPECT_EQ(Messages(), before);
  EXPECT_EQ(MessageEvents().size(), events);
  EXPECT_EQ(Count("SELECT count(*) FROM message_mentions"), 0);
  EXPECT_EQ(wakeups_, 0);
}

TEST_F(MessagesTest, ServiceStoresTrimmedBodyAndMentionsOnce) {
  CreateMessageInput in;
  in.conversation_id = conversation_;
  // The service stores the body trimmed. 150 copies of the owner id with a leading space collapse
  // into a single mention, and the client-set author_agent_id is dropped.
  in.body = "  hello  ";
  in.author_agent_id = "agt_forged";  // only the agent variant may set it
  for (int i = 0; i < 150; ++i) in.mention_user_ids.push_back(" " + f_.owner_id);
  auto m = service_->CreateMessage(Ctx(), As(f_.member_id), f_.workspace_id, in, {});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->status, 201);
  EXPECT_EQ(m->value.body, "hello");
  EXPECT_EQ(m->value.author_user_id, f_.member_id);
  EXPECT_TRUE(m->value.author_agent_id.empty());
  EXPECT_EQ(m->value.mention_user_ids, std::vector<std::string>{f_.owner_id});
  // The mention hook runs once per created message, here with a parent depth of 0 because a person
  // wrote it.
  EXPECT_EQ(hooks_.mention_calls, 1);
  EXPECT_EQ(hooks_.last_depth, 0);
  EXPECT_EQ(wakeups_, 0);  // not an agent conversation, nothing queued
}

TEST_F(MessagesTest, AgentConversationQueuesOneReplyAndWakesTheQueue) {
  const std::string dm = AgentConversation();
  CreateMessageInput in;
  in.conversation_id = dm;
  in.body = "please summarise";
  Mutation key{"key-1"};
  // The first call with the key queues one run through FakeHooks and wakes the queue at least
  // once.
  auto first = service_->CreateMessage(Ctx(), As(f_.member_id), f_.workspace_id, in, key);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 201);
  EXPECT_FALSE(first->value.agent_run_id.empty());
  EXPECT_EQ(hooks_.runs_queued, 1);
  EXPECT_GE(wakeups_, 1);
  // The replay with the same key and the same body returns the recorded message, status and run id
  // without calling the hook again. One run row and one message exist afterwards.
  auto replay = service_->CreateMessage(Ctx(), As(f_.member_id), f_.workspace_id, in, key);
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(replay->status, 201);
  EXPECT_EQ(replay->value.id, first->value.id);
  EXPECT_EQ(replay->value.agent_run_id, first->value.agent_run_id);
  EXPECT_EQ(hooks_.runs_queued, 1);
  EXPECT_EQ(
      Count("SELECT count(*) FROM agent_runs WHERE workspace_id = $1::uuid", {f_.workspace_id}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM messages WHERE conversation_id = $1", {dm}), 1);

  in.body = "another body";
  // The same key with a different body no longer matches the recorded request, so it is a
  // conflict.
  auto clash = service_->CreateMessage(Ctx(), As(f_.member_id), f_.workspace_id, in, key);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(domain::ErrConflict));

  // Agents do not write into agent conversations through the agent variant.
  auto agent = service_->CreateAgentMessage(Ctx(), As(f_.member_id), f_.workspace_id, "agt_scout",
                                            "", 0, in, {});
  ASSERT_FALSE(agent);
  EXPECT_TRUE(agent.error().Is(domain::ErrForbidden));
}

TEST_F(MessagesTest, AgentMessagesHaveNoUserAuthor) {
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO agents (id, workspace_id, name) VALUES "
                          "('agt_helper', $1::uuid, 'Helper')",
                          {f_.workspace_id}));
  CreateMessageInput in;
  in.conversation_id = conversation_;
  in.body = "from the agent";
  // An agent id of only blanks is refused with ErrForbidden.
  auto blank =
      service_->CreateAgentMessage(Ctx(), As(f_.member_id), f_.workspace_id, "  ", "", 0, in, {});
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(domain::ErrForbidden));
  // The chain depth of 2 reaches the mention hook unchanged as its parent depth.
  auto m = service_->CreateAgentMessage(Ctx(), As(f_.member_id), f_.workspace_id, "agt_helper", "",
                                        2, in, {});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->value.author_agent_id, "agt_helper");
  EXPECT_TRUE(m->value.author_user_id.empty());
  EXPECT_EQ(hooks_.last_depth, 2);

  // The agent edits its own message; another agent id falls back to the person's rule,
  // which the member (not the author) fails outside a project.
  UpdateMessageInput edit;
  edit.body = "edited by the agent";
  edit.version = m->value.version;
  auto own = service_->UpdateAgentMessage(Ctx(), As(f_.member_id), f_.workspace_id, "agt_helper",
                                          m->value.id, edit);
  ASSERT_TRUE(own) << own.error().Message();
  edit.version = own->version;
  auto other = service_->UpdateAgentMessage(Ctx(), As(f_.member_id), f_.workspace_id, "agt_else",
                                            m->value.id, edit);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrForbidden));
  ASSERT_TRUE(service_->DeleteAgentMessage(Ctx(), As(f_.member_id), f_.workspace_id, "agt_helper",
                                           m->value.id));
}

TEST_F(MessagesTest, ServiceEditAndDeleteRules) {
  auto created = service_->CreateMessage(Ctx(), As(f_.member_id), f_.workspace_id,
                                         [&] {
                                           CreateMessageInput in;
                                           in.conversation_id = conversation_;
                                           in.body = "mine";
                                           return in;
                                         }(),
                                         {});
  ASSERT_TRUE(created);
  const Message& m = created->value;
  UpdateMessageInput edit;
  edit.body = "bad\nbody";
  edit.version = m.version;
  // The owner is a member of the conversation but not the author: manage is needed,
  // which an owner holds; a bad body is then refused.
  auto bad = service_->UpdateMessage(Ctx(), As(f_.owner_id), f_.workspace_id, m.id, edit);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(domain::ErrConflict));
  // A member who is not the author (in a conversation they belong to) is forbidden.
  const std::string shared = Direct({f_.member_id, f_.guest_id, f_.owner_id});
  CreateMessageInput in;
  in.conversation_id = shared;
  in.body = "owner's";
  auto owners = service_->CreateMessage(Ctx(), As(f_.owner_id), f_.workspace_id, in, {});
  ASSERT_TRUE(owners);
  edit.body = "taken over";
  edit.version = owners->value.version;
  auto forbidden =
      service_->UpdateMessage(Ctx(), As(f_.member_id), f_.workspace_id, owners->value.id, edit);
  ASSERT_FALSE(forbidden);
  EXPECT_TRUE(forbidden.error().Is(domain::ErrForbidden));
  auto no_delete =
      service_->DeleteMessage(Ctx(), As(f_.member_id), f_.workspace_id, owners->value.id);
  ASSERT_FALSE(no_delete);
  EXPECT_TRUE(no_delete.error().Is(domain::ErrForbidden));
  // An admin outside the conversation may manage it.
  ASSERT_TRUE(service_->DeleteMessage(Ctx(), As(f_.admin_id), f_.workspace_id, owners->value.id));
  auto again = service_->DeleteMessage(Ctx(), As(f_.admin_id), f_.workspace_id, owners->value.id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrNotFound));
  // The member still belongs to the shared conversation, so they can read the deleted message with
  // its replacement body and deletion time.
  auto read = service_->GetMessage(Ctx(), As(f_.member_id), f_.workspace_id, owners->value.id);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->body, "Message deleted");
  EXPECT_TRUE(read->deleted_at.has_value());
  // The author edits their own message.
  edit.body = "mine, edited";
  // m is still at its creation version, because the owner's refused edit changed nothing.
  edit.version = m.version;
  auto own = service_->UpdateMessage(Ctx(), As(f_.member_id), f_.workspace_id, m.id, edit);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_TRUE(own->edited_at.has_value());
}

TEST_F(MessagesTest, ServiceListAndReadNeedConversationAccess) {
  Message m = Post(f_.member_id, "private talk");
  // A limit of 500 is accepted by the service; the repository falls back to 50 for it.
  auto listed =
      service_->ListMessages(Ctx(), As(f_.owner_id), f_.workspace_id, conversation_, "", {}, 500);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->items.size(), 1u);
  // The guest is a workspace member but not in the conversation.
  auto hidden =
      service_->ListMessages(Ctx(), As(f_.guest_id), f_.workspace_id, conversation_, "", {}, 10);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().Is(domain::ErrForbidden));
  auto one = service_->GetMessage(Ctx(), As(f_.guest_id), f_.workspace_id, m.id);
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Is(domain::ErrForbidden));
  // An unknown conversation is not found, whereas a known conversation the caller is not in is
  // forbidden.
  auto missing =
      service_->ListMessages(Ctx(), As(f_.owner_id), f_.workspace_id, "cnv_missing", "", {}, 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
  // A thread root from another conversation gives an empty page.
  const std::string other = Direct({f_.owner_id, f_.admin_id});
  CreateMessageInput in;
  in.conversation_id = other;
  in.body = "elsewhere";
  auto foreign = CreateMessage(*db_, Ctx(), f_.workspace_id, "", "", f_.owner_id, in, {}, nullptr);
  ASSERT_TRUE(foreign);
  // The listing filters by conversation and root together, so a root from another conversation
  // yields an empty page rather than an error.
  auto empty = service_->ListMessages(Ctx(), As(f_.owner_id), f_.workspace_id, conversation_,
                                      foreign->value.id, {}, 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
}

TEST_F(MessagesTest, JsonRoundTripKeepsEveryField) {
  Message m;
  m.author_agent_id = "agt_a";
  m.agent_run_id = "run_a";
  m.id = "msg_1";
  m.workspace_id = f_.workspace_id;
  m.project_id = "prj_1";
  m.conversation_id = "cnv_1";
  m.body = "b";
  m.thread_root_message_id = "msg_0";
  m.parent_message_id = "msg_0";
  m.version = 3;
  // edited_at and deleted_at stay empty, so those keys are left out of the text.
  m.pinned_at = qor::Time{} + 1s;
  m.created_at = qor::Time{} + 2s;
  m.updated_at = qor::Time{} + 3s;
  m.reply_count = 4;
  m.reactions = {{"+1", {"u1", "u2"}, 2}};
  // Positional fields in order: id, file id, storage key, file name, mime type, size and metadata.
  m.attachments = {{"att_1", "fil_1", "secret/key", "a.txt", "text/plain", 9, {"{\"x\":1}"}}};
  m.mention_user_ids = {"u1"};
  m.agent_mentions = {{"agt_a", "run_a", "queued"}};
  // The storage key must not appear in the text, and the keys start with authorAgentId, agentRunId
  // and id, in that order.
  const std::string text = EncodeRecord(m);
  EXPECT_EQ(text.find("secret/key"), std::string::npos);
  EXPECT_EQ(text.rfind("{\"authorAgentId\":\"agt_a\",\"agentRunId\":\"run_a\",\"id\":", 0), 0u);
  // The text is decoded as a result with status 201 and encoded again. Identical text shows that
  // every serialised field survives the round trip.
  auto back = DecodeResult<Message>(text, 201);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EncodeRecord(back->value), text);
}

}  // namespace
}  // namespace keelhouse::collaboration
