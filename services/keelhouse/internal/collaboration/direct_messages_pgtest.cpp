/*
 * Integration tests of the direct message service against a real Postgres database, using the
 * ServiceTest fixture's workspace users (owner, member, guest, admin), its pool and its Count
 * helper. Create wraps Service::CreateDirectMessage for a people conversation with a title and an
 * optional idempotency key. Conversations and CreatedEvents count rows of the fixture workspace,
 * so tests can show what a call wrote. FakeAgentDMs implements the agent hook with plain SQL and
 * counts its calls. The last two tests run threads against the database to check the pair lock and
 * the one-connection listing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/pg/pool.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/agent_hooks.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

using testdata::As;

// Makes the agent's session and bound conversation with plain SQL, once per user.
class FakeAgentDMs : public AgentDirectMessages {
 public:
  // Each call inserts a new agent session and a conversation bound to it and to the user, inside
  // the caller's transaction, and reports 201; it never looks for an existing one, so calls counts
  // how often the create really ran.
  Result<AgentDirectMessage> EnsureAgentDM(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                           std::string_view workspace_id,
                                           std::string_view agent_id,
                                           std::string_view user_id) override {
    ++calls;
    auto row = tx.QueryRow(ctx,
                           "WITH s AS (INSERT INTO agent_sessions (workspace_id, agent_id, "
                           "visibility) VALUES ($1::uuid, $2, 'private') RETURNING id) "
                           "INSERT INTO conversations (workspace_id, kind, title, agent_id, "
                           "agent_session_id, dm_user_id) SELECT $1::uuid, 'direct', 'Scout', "
                           "$2, s.id, $3::uuid FROM s RETURNING id",
                           {workspace_id, agent_id, user_id});
    if (!row) return qor::Fail(row.error());
    return AgentDirectMessage{std::string(row->Text(0)), 201};
  }
  int calls = 0;
};

class DirectMessagesTest : public testdata::ServiceTest {
 protected:
  // Returns early after a fatal failure in the base setup, so the service is not touched when the
  // fixture failed.
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    service_->DisableChannels();
  }
  int64_t Conversations() {
    return Count("SELECT count(*) FROM conversations WHERE workspace_id = $1::uuid",
                 {f_.workspace_id});
  }
  int64_t CreatedEvents() {
    return Count(
        "SELECT count(*) FROM collaboration_events WHERE workspace_id = $1::uuid "
        "AND event_type = 'conversation.created'",
        {f_.workspace_id});
  }
  // Members go in as given and the agent id stays empty, so this always takes the people path; an
  // empty key is passed through as the mutation's idempotency key.
  Result<Created<Conversation>> Create(const std::string& actor, std::vector<std::string> members,
                                       std::string title = "Standup",
                                       std::string key = {}) {
    return service_->CreateDirectMessage(Ctx(), As(actor), f_.workspace_id,
                                         CreateDirectMessageInput{{}, std::move(title),
                                                                  std::move(members)},
                                         Mutation{std::move(key)});
  }
  // Expected member lists are sorted because the create returns them ascending.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(DirectMessagesTest, SamePairReturnsTheSameConversation) {
  auto first = Create(f_.owner_id, {f_.member_id}, "Standup", "key-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->value.kind, "direct");
  EXPECT_EQ(first->value.title, "Standup");
  EXPECT_EQ(first->value.member_ids, Sorted({f_.owner_id, f_.member_id}));
  EXPECT_EQ(CreatedEvents(), 1);

  // Without a key, listing the caller too and in another letter case: still the pair.
  std::string upper = qor::text::ToUpperAscii(f_.member_id);
  // The member in upper case with blanks, plus the caller, normalises to the same pair, so this
  // finds the first conversation (200) despite the other title.
  auto again = Create(f_.owner_id, {" " + upper + " ", f_.owner_id}, "Another title");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->value.id, first->value.id);
  EXPECT_EQ(again->value.member_ids, first->value.member_ids);
  // The other side of the pair finds it too.
  auto other_side = Create(f_.member_id, {f_.owner_id});
  ASSERT_TRUE(other_side) << other_side.error().Message();
  EXPECT_EQ(other_side->status, 200);
  EXPECT_EQ(other_side->value.id, first->value.id);
  EXPECT_EQ(CreatedEvents(), 1);
  EXPECT_EQ(Conversations(), 1);

  // Same key and same request: the stored answer comes back with its original 201 and nothing is
  // written again.
  auto replay = Create(f_.owner_id, {f_.member_id}, "Standup", "key-1");
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(replay->status, 201);
  EXPECT_EQ(replay->value.id, first->value.id);
  // The same key with another member list is refused with ErrConflict.
  auto reused_key = Create(f_.owner_id, {f_.guest_id}, "Standup", "key-1");
  ASSERT_FALSE(reused_key);
  EXPECT_TRUE(reused_key.error().Is(domain::ErrConflict)) << reused_key.error().Message();

  // A replay of a first call that found the pair answers 200 again.
  auto found = Create(f_.owner_id, {f_.member_id}, "Standup", "key-2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  // The first run of key-2 found the pair and stored 200, so its replay repeats that 200.
  auto found_again = Create(f_.owner_id, {f_.member_id}, "Standup", "key-2");
  ASSERT_TRUE(found_again);
  EXPECT_EQ(found_again->status, 200);
  EXPECT_EQ(CreatedEvents(), 1);
}

TEST_F(DirectMessagesTest, GroupsAreCreatedEachTime) {
  auto a = Create(f_.owner_id, {f_.member_id, f_.guest_id});
  // The same three people in another order still make a second, distinct group.
  auto b = Create(f_.owner_id, {f_.guest_id, f_.member_id});
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(a->value.kind, "group");
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(b->status, 201);
  EXPECT_NE(a->value.id, b->value.id);
  // The actor is added, so two requested ids give three members.
  EXPECT_EQ(a->value.member_ids.size(), 3u);
}

TEST_F(DirectMessagesTest, RefusedRequestsWriteNothing) {
  auto outsider = testdata::InsertUser(*pool_, Ctx(), "outsider");
  ASSERT_TRUE(outsider);
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) {
    char id[37];
    // Each id is the fixed prefix with i padded to 12 digits, e.g. i = 7 gives
    // 00000000-0000-4000-8000-000000000007; 36 characters plus the terminator fit id[37]. They are
    // valid UUIDs that no user has.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    fifty.push_back(id);
  }
  std::vector<std::string> forty_nine(fifty.begin(), fifty.begin() + 49);
  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::string title;
    const qor::Sentinel& want;
  };
  // Each case is stopped at a different point: the count and title checks in the service
  // (ErrConflict), the pair-size check in the run (only the caller), malformed ids in
  // DirectMessageMembers (ErrNotFound), and the member insert for ids of no workspace member.
  const Case cases[] = {
      {"not a workspace member", {*outsider}, "Hi", domain::ErrNotFound},
      // 49 ids pass the checks and reach the database, where they are nobody.
      {"49 ids", forty_nine, "Hi", domain::ErrNotFound},
      {"50 ids", fifty, "Hi", domain::ErrConflict},
      {"only the caller", {f_.owner_id}, "Hi", domain::ErrConflict},
      {"no ids", {" ", ""}, "Hi", domain::ErrConflict},
      {"not a UUID", {"not-a-uuid"}, "Hi", domain::ErrNotFound},
      {"UUID without hyphens", {"0123456789abcdef0123456789abcdef"}, "Hi", domain::ErrNotFound},
      {"blank title", {f_.member_id}, "   ", domain::ErrConflict},
      {"title with a line break", {f_.member_id}, "a\nb", domain::ErrConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Create(f_.owner_id, c.members, c.title);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Message();
  }
  // After every refusal nothing may remain: no conversation, membership or event, so no refusal
  // left partial rows.
  EXPECT_EQ(Conversations(), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM conversation_memberships"), 0);
  EXPECT_EQ(CreatedEvents(), 0);
  // An agent id together with member ids is refused by the service's input checks.
  auto agent_and_members = service_->CreateDirectMessage(
      Ctx(), As(f_.owner_id), f_.workspace_id,
      CreateDirectMessageInput{"agt_x", "", {f_.member_id}}, {});
  ASSERT_FALSE(agent_and_members);
  EXPECT_TRUE(agent_and_members.error().Is(domain::ErrConflict));
  // A caller outside the workspace is answered with ErrNotFound.
  auto outside = service_->CreateDirectMessage(Ctx(), As(*outsider), f_.workspace_id,
                                               CreateDirectMessageInput{{}, "Hi", {f_.owner_id}},
                                               {});
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(domain::ErrNotFound)) << outside.error().Message();
}

TEST_F(DirectMessagesTest, AgentConversationGoesThroughTheHook) {
  FakeAgentDMs hook;
  // Before ConfigureAgentDMs the service has no hook, so the agent path answers ErrNotFound.
  auto none = service_->CreateDirectMessage(Ctx(), As(f_.member_id), f_.workspace_id,
                                            CreateDirectMessageInput{"agt_x", "", {}}, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(domain::ErrNotFound));
  service_->ConfigureAgentDMs(&hook);
  auto agent = pool_->QueryRow(
      Ctx(), "INSERT INTO agents (workspace_id, name) VALUES ($1::uuid, 'Scout') RETURNING id",
      {f_.workspace_id});
  ASSERT_TRUE(agent) << agent.error().Message();
  const std::string agent_id(agent->Text(0));
  // The padded agent id is trimmed by the service, and the title is not used on the agent path.
  CreateDirectMessageInput input{" " + agent_id + " ", "ignored", {}};
  auto dm = service_->CreateDirectMessage(Ctx(), As(f_.member_id), f_.workspace_id, input,
                                          Mutation{"k"});
  ASSERT_TRUE(dm) << dm.error().Message();
  EXPECT_EQ(dm->status, 201);
  EXPECT_EQ(dm->value.agent_id, agent_id);
  EXPECT_EQ(dm->value.dm_user_id, f_.member_id);
  EXPECT_EQ(dm->value.member_ids, std::vector<std::string>{f_.member_id});
  auto replay = service_->CreateDirectMessage(Ctx(), As(f_.member_id), f_.workspace_id, input,
                                              Mutation{"k"});
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(replay->value.id, dm->value.id);
  // The replay with key "k" is answered from the stored result, so the hook ran only once.
  EXPECT_EQ(hook.calls, 1);
}

TEST_F(DirectMessagesTest, ListingOrdersByLastMessageWithMembers) {
  auto yesterday = Create(f_.owner_id, {f_.member_id});
  auto today = Create(f_.owner_id, {f_.guest_id});
  auto silent = Create(f_.owner_id, {f_.admin_id});
  auto not_mine = Create(f_.member_id, {f_.guest_id});
  ASSERT_TRUE(yesterday && today && silent && not_mine);
  // yesterday gets a last message one day ago and today gets one now; silent keeps none and must
  // sort last, and not_mine lacks the owner and must not be listed.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE conversations SET last_message_at = now() - interval '1 day' "
                          "WHERE id = $1",
                          {yesterday->value.id}));
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE conversations SET last_message_at = now() WHERE id = $1",
                          {today->value.id}));
  auto listed = service_->ListDirectMessages(Ctx(), As(f_.owner_id), f_.workspace_id);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, today->value.id);
  EXPECT_EQ((*listed)[1].id, yesterday->value.id);
  EXPECT_EQ((*listed)[2].id, silent->value.id);
  EXPECT_TRUE((*listed)[0].last_message_at.has_value());
  EXPECT_FALSE((*listed)[2].last_message_at.has_value());
  EXPECT_EQ((*listed)[0].member_ids, Sorted({f_.owner_id, f_.guest_id}));
}

// The pair lock and the lookup keep concurrent creates of one pair to one conversation.
TEST_F(DirectMessagesTest, ConcurrentCreatesOfOnePairMakeOneConversation) {
  std::atomic<int> created{0}, found{0}, refused{0};
  std::vector<std::thread> threads;
  // Even threads create as the owner and odd ones as the member, all for the same pair and without
  // a key.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string& actor = t % 2 ? f_.member_id : f_.owner_id;
      const std::string& other = t % 2 ? f_.owner_id : f_.member_id;
      auto r = Create(actor, {other});
      if (!r) {
        // A serialization failure is answered with conflict, never a second conversation.
        if (r.error().Is(domain::ErrConflict)) ++refused;
        return;
      }
      // Increments whichever counter the status selects: 201 counts as created, any other success
      // as found.
      ++(r->status == 201 ? created : found);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  // Every thread must end as exactly one of created, found or refused with a conflict, and only
  // one conversation and one event may exist.
  EXPECT_EQ(created + found + refused, 4);
  EXPECT_EQ(Conversations(), 1);
  EXPECT_EQ(CreatedEvents(), 1);
}

// A listing holds one connection at a time, so many concurrent listings over a pool of
// two connections all finish well before their deadline.
TEST_F(DirectMessagesTest, ConcurrentListingsDoNotExhaustASmallPool) {
  for (const std::string& other : {f_.member_id, f_.guest_id, f_.admin_id}) {
    ASSERT_TRUE(Create(f_.owner_id, {other}));
  }
  // A second pool capped at two connections over the same database, with its own service, so four
  // threads compete for the connections.
  auto config = qor::pg::ParsePoolURL(url_);
  ASSERT_TRUE(config);
  config->options.max_conns = 2;
  auto small = qor::pg::Pool::Create(*config);
  ASSERT_TRUE(small);
  Postgres small_db(**small);
  auto service = Service::New(&small_db, {});
  ASSERT_TRUE(service);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Each listing gets its own 5-second deadline, so a listing stuck waiting for a connection
        // fails instead of hanging the test.
        auto ctx = qor::Ctx::Background().WithTimeout(5s);
        auto listed = (*service)->ListDirectMessages(ctx, As(f_.owner_id), f_.workspace_id);
        // Success means all three of the owner's conversations were listed, the first with both of
        // its members.
        if (!listed || listed->size() != 3 || (*listed)[0].member_ids.size() != 2) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace keelhouse::collaboration
