#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/json/value.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/messages.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/reactions.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

using testdata::As;

class ReactionsTest : public testdata::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    service_->DisableChannels();
    auto row = pool_->QueryRow(Ctx(),
                               "INSERT INTO conversations (workspace_id, kind, title) "
                               "VALUES ($1::uuid, 'group', '') RETURNING id",
                               {f_.workspace_id});
    ASSERT_TRUE(row) << row.error().Message();
    conversation_ = std::string(row->Text(0));
    for (const std::string* u : {&f_.owner_id, &f_.member_id, &f_.guest_id}) {
      ASSERT_TRUE(pool_->Exec(Ctx(),
                              "INSERT INTO conversation_memberships (workspace_id, "
                              "conversation_id, user_id) VALUES ($1::uuid, $2, $3::uuid)",
                              {f_.workspace_id, conversation_, *u}));
    }
  }

  Message Post(const std::string& author, std::string body, std::string root = "",
               std::vector<std::string> mentions = {}) {
    CreateMessageInput in;
    in.conversation_id = conversation_;
    in.body = std::move(body);
    in.thread_root_message_id = std::move(root);
    in.mention_user_ids = std::move(mentions);
    auto m = CreateMessage(*db_, Ctx(), f_.workspace_id, "", "", author, in, {}, nullptr);
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    return m ? m->value : Message{};
  }

  std::vector<Event> EventsOf(std::string_view type) {
    auto page = db_->Events(Ctx(), f_.workspace_id, "", 500);
    EXPECT_TRUE(page) << (page ? "" : page.error().Message());
    std::vector<Event> out;
    if (!page) return out;
    for (Event& e : page->items) {
      if (e.type == type) out.push_back(std::move(e));
    }
    return out;
  }

  int64_t Version(const std::string& message_id) {
    return Count("SELECT version FROM messages WHERE id = $1", {message_id});
  }

  ConversationReadSummary Summary(const std::string& user) {
    auto s = LoadConversationReadSummary(*db_, Ctx(), f_.workspace_id, conversation_, user);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? *s : ConversationReadSummary{};
  }

  std::string conversation_;
};

bool Added(const Event& e) {
  auto v = qor::json::Parse(e.payload);
  EXPECT_TRUE(v);
  const qor::json::Value* added = v ? v->Find("added") : nullptr;
  EXPECT_TRUE(added != nullptr && added->is_bool()) << e.payload;
  return added != nullptr && added->is_bool() && added->bool_value();
}

TEST_F(ReactionsTest, SameReactionTwiceKeepsOneRowAndWritesTwoEvents) {
  Message m = Post(f_.owner_id, "react to me");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        service_->ToggleReaction(Ctx(), As(f_.member_id), f_.workspace_id, m.id, "+1", true));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM message_reactions WHERE message_id = $1", {m.id}), 1);
  EXPECT_EQ(Version(m.id), m.version + 2);
  std::vector<Event> events = EventsOf("message.reaction.updated");
  ASSERT_EQ(events.size(), 2u);
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].aggregate_id, m.id);
    EXPECT_EQ(events[i].aggregate_version, m.version + 1 + static_cast<int64_t>(i));
    EXPECT_EQ(events[i].actor_user_id, f_.member_id);
    EXPECT_EQ(events[i].scope_kind, "workspace");
    EXPECT_EQ(events[i].conversation_id, conversation_);
    EXPECT_TRUE(Added(events[i]));
    auto v = qor::json::Parse(events[i].payload);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->members().size(), 3u);
    EXPECT_EQ(v->Find("emoji")->string_value(), "+1");
    EXPECT_EQ(v->Find("conversationId")->string_value(), conversation_);
  }
  auto read = LoadMessage(*db_, Ctx(), f_.workspace_id, m.id);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->reactions.size(), 1u);
  EXPECT_EQ(read->reactions[0].emoji, "+1");
  EXPECT_EQ(read->reactions[0].count, 1);
  EXPECT_EQ(read->reactions[0].user_ids, std::vector<std::string>{f_.member_id});
}

TEST_F(ReactionsTest, RemovingAnAbsentReactionStillBumpsAndDeletedMessagesRefuse) {
  Message m = Post(f_.owner_id, "quiet");
  ASSERT_TRUE(ToggleReaction(*db_, Ctx(), f_.workspace_id, m.id, f_.member_id, "tada", false));
  EXPECT_EQ(Version(m.id), m.version + 1);
  std::vector<Event> events = EventsOf("message.reaction.updated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(Added(events[0]));

  ASSERT_TRUE(DeleteMessage(*db_, Ctx(), f_.workspace_id, m.id, f_.owner_id));
  const int64_t version = Version(m.id);
  auto refused = ToggleReaction(*db_, Ctx(), f_.workspace_id, m.id, f_.member_id, "tada", true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrNotFound));
  EXPECT_EQ(Version(m.id), version);
  EXPECT_EQ(EventsOf("message.reaction.updated").size(), 1u);
}

TEST_F(ReactionsTest, ServiceChecksTheEmojiAndWriteAccess) {
  Message m = Post(f_.owner_id, "hello");
  struct Case {
    const char* name;
    std::string user;
    std::string emoji;
    const qor::Sentinel* want;
  };
  const Case cases[] = {
      {"33 code points", f_.member_id, std::string(33, 'x'), &domain::ErrConflict},
      {"control character", f_.member_id, "a\tb", &domain::ErrConflict},
      {"blank", f_.member_id, "  ", &domain::ErrConflict},
      {"guest may not write", f_.guest_id, "ok", &domain::ErrForbidden},
      {"32 code points", f_.member_id, std::string(32, 'x'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = service_->ToggleReaction(Ctx(), As(c.user), f_.workspace_id, m.id, c.emoji, true);
    if (c.want == nullptr) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(*c.want)) << s.error().Message();
    }
  }
  EXPECT_EQ(EventsOf("message.reaction.updated").size(), 1u);
  auto missing =
      service_->ToggleReaction(Ctx(), As(f_.member_id), f_.workspace_id, "msg_missing", "x", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
}

TEST_F(ReactionsTest, ReadPositionOnlyMovesForward) {
  Message a = Post(f_.owner_id, "a");
  Message b = Post(f_.owner_id, "b");
  ASSERT_TRUE(service_->MarkRead(Ctx(), As(f_.member_id), f_.workspace_id, conversation_, b.id));
  std::vector<Event> events = EventsOf("message.read_state.updated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].aggregate_id, conversation_ + "/" + f_.member_id);
  EXPECT_EQ(events[0].aggregate_version, 1);
  EXPECT_EQ(events[0].actor_user_id, f_.member_id);
  auto payload = qor::json::Parse(events[0].payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Find("lastReadMessageId")->string_value(), b.id);
  EXPECT_EQ(payload->Find("conversationId")->string_value(), conversation_);

  // Older and same again: success, nothing changes.
  for (const Message* m : {&a, &b}) {
    SCOPED_TRACE(m->body);
    ASSERT_TRUE(service_->MarkRead(Ctx(), As(f_.member_id), f_.workspace_id, conversation_, m->id));
  }
  EXPECT_EQ(EventsOf("message.read_state.updated").size(), 1u);
  EXPECT_EQ(Count("SELECT version FROM message_read_states WHERE conversation_id = $1 AND "
                  "user_id = $2::uuid",
                  {conversation_, f_.member_id}),
            1);
  auto s = Summary(f_.member_id);
  EXPECT_EQ(s.unread_count, 0);
  EXPECT_TRUE(s.last_read_at.has_value());

  // A message of another conversation, a deleted one, an unknown one: not found.
  ASSERT_TRUE(DeleteMessage(*db_, Ctx(), f_.workspace_id, a.id, f_.owner_id));
  for (const std::string& id : {a.id, std::string("msg_missing")}) {
    SCOPED_TRACE(id);
    auto r = MarkRead(*db_, Ctx(), f_.workspace_id, conversation_, id, f_.member_id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(domain::ErrNotFound));
  }
}

TEST_F(ReactionsTest, EqualTimesAreOrderedByID) {
  Message x = Post(f_.owner_id, "x");
  Message y = Post(f_.owner_id, "y");
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE messages SET created_at = (SELECT created_at FROM messages "
                          "WHERE id = $1) WHERE id = $2",
                          {x.id, y.id}));
  const std::string& small = x.id < y.id ? x.id : y.id;
  const std::string& large = x.id < y.id ? y.id : x.id;
  ASSERT_TRUE(MarkRead(*db_, Ctx(), f_.workspace_id, conversation_, large, f_.member_id));
  ASSERT_TRUE(MarkRead(*db_, Ctx(), f_.workspace_id, conversation_, small, f_.member_id));
  EXPECT_EQ(EventsOf("message.read_state.updated").size(), 1u);
  EXPECT_EQ(
      Count("SELECT count(*) FROM message_read_states WHERE last_read_message_id = $1", {large}),
      1);
}

TEST_F(ReactionsTest, SummaryCountsOthersLiveMessagesAfterThePosition) {
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO agents (id, workspace_id, name) VALUES "
                          "('agt_a', $1::uuid, 'A')",
                          {f_.workspace_id}));
  Message root = Post(f_.owner_id, "root");
  Post(f_.owner_id, "reply", root.id);
  Post(f_.member_id, "my own");
  Message gone = Post(f_.owner_id, "to delete");
  ASSERT_TRUE(DeleteMessage(*db_, Ctx(), f_.workspace_id, gone.id, f_.owner_id));
  CreateMessageInput agent;
  agent.conversation_id = conversation_;
  agent.body = "from an agent";
  agent.author_agent_id = "agt_a";
  ASSERT_TRUE(CreateMessage(*db_, Ctx(), f_.workspace_id, "", "", f_.owner_id, agent, {}, nullptr));

  auto never = Summary(f_.member_id);
  EXPECT_EQ(never.conversation_id, conversation_);
  EXPECT_EQ(never.unread_count, 3);  // root, reply, agent's message
  EXPECT_EQ(never.mention_count, 0);
  EXPECT_FALSE(never.last_read_at.has_value());
  EXPECT_EQ(EncodeRecord(never).find("lastReadAt"), std::string::npos);

  ASSERT_TRUE(MarkRead(*db_, Ctx(), f_.workspace_id, conversation_, root.id, f_.member_id));
  Message mention = Post(f_.owner_id, "look", "", {f_.member_id});
  auto after = Summary(f_.member_id);
  EXPECT_EQ(after.unread_count, 3);  // reply, agent's message, the mention
  EXPECT_EQ(after.mention_count, 1);
  EXPECT_TRUE(after.last_read_at.has_value());
  ASSERT_TRUE(MarkRead(*db_, Ctx(), f_.workspace_id, conversation_, mention.id, f_.member_id));
  auto caught_up = Summary(f_.member_id);
  EXPECT_EQ(caught_up.unread_count, 0);
  EXPECT_EQ(caught_up.mention_count, 0);

  auto missing =
      LoadConversationReadSummary(*db_, Ctx(), f_.workspace_id, "cnv_missing", f_.member_id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
}

TEST_F(ReactionsTest, MarkReadNeedsReadAccess) {
  Message m = Post(f_.owner_id, "hi");
  // The admin is not in the conversation but may read everything; a stranger conversation
  // is not found.
  ASSERT_TRUE(service_->MarkRead(Ctx(), As(f_.admin_id), f_.workspace_id, conversation_, m.id));
  auto missing = service_->MarkRead(Ctx(), As(f_.member_id), f_.workspace_id, "cnv_missing", m.id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
  auto outsider = testdata::InsertUser(*pool_, Ctx(), "outsider");
  ASSERT_TRUE(outsider);
  ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), f_.workspace_id, *outsider, "member"));
  auto refused = service_->MarkRead(Ctx(), As(*outsider), f_.workspace_id, conversation_, m.id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrForbidden));
}

}  // namespace
}  // namespace keelhouse::collaboration
