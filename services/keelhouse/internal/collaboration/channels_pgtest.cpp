/*
 * Runs the channel service against Postgres in two configurations built in SetUp: the fixture's
 * own service with channels disabled, and a second service from NewService left enabled. Both
 * share one database and fixture. The first test checks that with the switch off every channel
 * call fails with a fixed error and no channel event is written, while listing still answers. The
 * second drives create, replay, membership, update and delete through the enabled service and
 * checks rows and events with plain SQL.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>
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

class ChannelsTest : public testdata::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A failed base SetUp leaves no fixture to build on, so neither service is set up.
    if (HasFatalFailure()) return;
    off_ = service_.get();
    // Only off_ is switched off; on_ is a separate service over the same database, so each test
    // can compare the two.
    off_->DisableChannels();
    on_ = NewService();
    ASSERT_TRUE(on_);
  }
  // A channel with its conversation, written with plain SQL.
  std::string InsertChannel(std::string_view visibility) {
    // Text returns the first column of the returned row as a string, here the new channel's id.
    std::string id = Text(
        "INSERT INTO channels (workspace_id, name, visibility) VALUES ($1::uuid, 'ops', $2) "
        "RETURNING id",
        {f_.workspace_id, visibility});
    // The conversation points back to the channel by channel_id, which the update test later reads
    // the title through.
    Text("INSERT INTO conversations (workspace_id, channel_id, kind, title) "
         "VALUES ($1::uuid, $2, 'channel', 'ops') RETURNING id",
         {f_.workspace_id, id});
    return id;
  }

  Service* off_ = nullptr;  // service_, as keelhouse runs: channels switched off
  std::unique_ptr<Service> on_;
};

TEST_F(ChannelsTest, SwitchedOffRefusesEveryChannelAction) {
  const std::string channel = InsertChannel("public");
  // An id in the channel format that is never inserted, so not-found can be told apart from
  // forbidden.
  const std::string missing = "chn_00000000000000000000000000000000";
  auto owner = As(f_.owner_id);
  EXPECT_FALSE(off_->ChannelsEnabled());

  // With the switch off, listing is not refused: a workspace member gets an empty list even though
  // a public channel row exists.
  auto listed = off_->ListChannels(Ctx(), owner, f_.workspace_id);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->empty());
  auto outsider = testdata::InsertUser(*pool_, Ctx(), "outsider");
  ASSERT_TRUE(outsider);
  // A user outside the workspace still gets ErrNotFound, so the membership check runs before the
  // switch is consulted.
  auto not_member = off_->ListChannels(Ctx(), As(*outsider), f_.workspace_id);
  ASSERT_FALSE(not_member);
  EXPECT_TRUE(not_member.error().Is(domain::ErrNotFound)) << not_member.error().Message();

  const UpdateChannelInput valid{"ops", "", "public", false, 1};
  struct Case {
    const char* name;
    Status result;
    const qor::Sentinel& want;
  };
  // Turns any Result into a Status so calls of different return types fit one table; DeleteChannel
  // already returns Status.
  auto status = [](auto r) -> Status {
    if (r) return qor::Ok();
    return qor::Fail(r.error());
  };
  // Every call runs while the array is built, before any assertion. The expected errors show the
  // order of checks: a missing channel gives ErrNotFound ahead of the switch, a create is refused
  // before its empty body is looked at, but an update's invalid body gives ErrConflict first.
  const Case cases[] = {
      {"get", status(off_->GetChannel(Ctx(), owner, f_.workspace_id, channel)),
       domain::ErrForbidden},
      {"create with an invalid body",
       status(off_->CreateChannel(Ctx(), owner, f_.workspace_id, CreateChannelInput{}, {})),
       domain::ErrForbidden},
      {"update with an invalid body",
       status(off_->UpdateChannel(Ctx(), owner, f_.workspace_id, channel,
                                  UpdateChannelInput{"", "", "public", false, 1})),
       domain::ErrConflict},
      {"update of a missing channel",
       status(off_->UpdateChannel(Ctx(), owner, f_.workspace_id, missing, valid)),
       domain::ErrNotFound},
      {"update", status(off_->UpdateChannel(Ctx(), owner, f_.workspace_id, channel, valid)),
       domain::ErrForbidden},
      {"delete of a missing channel", off_->DeleteChannel(Ctx(), owner, f_.workspace_id, missing),
       domain::ErrNotFound},
      {"delete", off_->DeleteChannel(Ctx(), owner, f_.workspace_id, channel),
       domain::ErrForbidden},
      {"members", status(off_->ListChannelMembers(Ctx(), owner, f_.workspace_id, channel)),
       domain::ErrForbidden},
      {"set member of a missing channel",
       status(off_->SetChannelMember(Ctx(), owner, f_.workspace_id, missing, f_.member_id, true)),
       domain::ErrNotFound},
      {"set member",
       status(off_->SetChannelMember(Ctx(), owner, f_.workspace_id, channel, f_.member_id, true)),
       domain::ErrForbidden},
      {"conversation", status(off_->ChannelConversation(Ctx(), owner, f_.workspace_id, channel)),
       domain::ErrForbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT ends the loop at the first call that unexpectedly succeeded; SCOPED_TRACE names which
    // one.
    ASSERT_FALSE(c.result);
    EXPECT_TRUE(c.result.error().Is(c.want)) << c.result.error().Message();
  }
  // None of the refused calls left a channel event behind.
  EXPECT_EQ(Text("SELECT count(*) FROM collaboration_events WHERE event_type LIKE 'channel.%'"),
            "0");
}

TEST_F(ChannelsTest, RepositoryWorksWithTheSwitchUnset) {
  auto owner = As(f_.owner_id);
  // Padded project id and name, an empty kind and private visibility, under idempotency key k.
  auto created = on_->CreateChannel(
      Ctx(), owner, f_.workspace_id,
      CreateChannelInput{" " + f_.public_project_id + " ", " Launch ", "", "", "private"},
      Mutation{"k"});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->status, 201);
  const Channel& c = created->value;
  EXPECT_EQ(c.name, "Launch");
  // An empty kind is stored as text.
  EXPECT_EQ(c.kind, "text");
  EXPECT_EQ(c.project_id, f_.public_project_id);
  EXPECT_FALSE(c.conversation_id.empty());
  // Same key and same body: the create is answered with the first channel instead of writing a
  // second row.
  auto replay = on_->CreateChannel(
      Ctx(), owner, f_.workspace_id,
      CreateChannelInput{" " + f_.public_project_id + " ", " Launch ", "", "", "private"},
      Mutation{"k"});
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(replay->value.id, c.id);
  EXPECT_EQ(Text("SELECT count(*) FROM channels"), "1");
  auto members = on_->ListChannelMembers(Ctx(), owner, f_.workspace_id, c.id);
  ASSERT_TRUE(members) << members.error().Message();

  // The private channel is hidden from a member until they are listed.
  auto hidden = on_->ListChannels(Ctx(), As(f_.member_id), f_.workspace_id);
  ASSERT_TRUE(hidden) << hidden.error().Message();
  EXPECT_TRUE(hidden->empty());
  auto added = on_->SetChannelMember(Ctx(), owner, f_.workspace_id, c.id, f_.member_id, true);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_FALSE(added->outbox_id.empty());
  // Repeating a membership that already holds returns no outbox id.
  auto again = on_->SetChannelMember(Ctx(), owner, f_.workspace_id, c.id, f_.member_id, true);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->outbox_id.empty());
  auto admin = on_->SetChannelMember(Ctx(), owner, f_.workspace_id, c.id, f_.admin_id, true);
  ASSERT_TRUE(admin) << admin.error().Message();
  EXPECT_TRUE(admin->generation.empty());
  auto unlist_admin =
      on_->SetChannelMember(Ctx(), owner, f_.workspace_id, c.id, f_.admin_id, false);
  // Removing the admin from the private channel is refused with ErrConflict.
  ASSERT_FALSE(unlist_admin);
  EXPECT_TRUE(unlist_admin.error().Is(domain::ErrConflict));
  // The count pins how many of the set-member calls above wrote a member event.
  EXPECT_EQ(Text("SELECT count(*) FROM collaboration_events WHERE "
                 "event_type = 'channel.member.updated'"),
            "2");
  // A guest without a role in the channel's public project cannot be listed.
  auto guest = on_->SetChannelMember(Ctx(), owner, f_.workspace_id, c.id, f_.guest_id, true);
  ASSERT_FALSE(guest);
  EXPECT_TRUE(guest.error().Is(domain::ErrForbidden)) << guest.error().Message();
  // The admin is still a reader after the refused removal. Sorting both sides makes the check
  // independent of the order ListChannelMembers returns.
  auto readers = on_->ListChannelMembers(Ctx(), owner, f_.workspace_id, c.id);
  ASSERT_TRUE(readers) << readers.error().Message();
  std::vector<std::string> reader_ids;
  for (const ChannelMember& m : *readers) reader_ids.push_back(m.user_id);
  std::sort(reader_ids.begin(), reader_ids.end());
  std::vector<std::string> want = {f_.owner_id, f_.admin_id, f_.member_id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(reader_ids, want);
  auto seen = on_->ListChannels(Ctx(), As(f_.member_id), f_.workspace_id);
  ASSERT_TRUE(seen) << seen.error().Message();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].conversation_id, c.conversation_id);

  // Created at 1, raised by each of the two adds (the admin add changed nothing).
  auto renamed = on_->UpdateChannel(Ctx(), owner, f_.workspace_id, c.id,
                                    UpdateChannelInput{"Launch room", "go", "private", false, 3});
  ASSERT_TRUE(renamed) << renamed.error().Message();
  // The given version 3 matched, and the update raised it to 4.
  EXPECT_EQ(renamed->version, 4);
  // The rename is carried over to the channel's conversation title.
  EXPECT_EQ(Text("SELECT title FROM conversations WHERE channel_id = $1", {c.id}), "Launch room");
  // A version that no longer matches is reported as ErrNotFound, not ErrConflict.
  auto stale = on_->UpdateChannel(Ctx(), owner, f_.workspace_id, c.id,
                                  UpdateChannelInput{"Launch room", "go", "private", false, 1});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(domain::ErrNotFound));

  const std::string open = InsertChannel("public");
  // Membership can only be set on a private channel; a public one gives ErrConflict.
  auto on_public = on_->SetChannelMember(Ctx(), owner, f_.workspace_id, open, f_.member_id, true);
  ASSERT_FALSE(on_public);
  EXPECT_TRUE(on_public.error().Is(domain::ErrConflict));

  ASSERT_TRUE(on_->DeleteChannel(Ctx(), owner, f_.workspace_id, c.id));
  // A deleted channel is gone for later calls, so a second delete is ErrNotFound.
  auto twice = on_->DeleteChannel(Ctx(), owner, f_.workspace_id, c.id);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(domain::ErrNotFound)) << twice.error().Message();
  // Only the public channel written with SQL is still listed to the owner.
  auto after = on_->ListChannels(Ctx(), owner, f_.workspace_id);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id, open);
}

}  // namespace
}  // namespace keelhouse::collaboration
