/*
 * Exercises agent session changes against a live Postgres, through both the service layer and the
 * store functions. It checks versions, error kinds, emitted events and rows in the realtime
 * revocation outbox. Each test builds on the AgentTest fixture, which supplies the pool, the
 * service, the owner, admin and member users of one workspace, and helpers such as Text, Rows,
 * EventCount and Generation. SetUp adds the one agent every session belongs to. Sessions are made
 * through MakeSession, or by inserting rows directly when the service would refuse the setup.
 * Later calls pass the latest returned version, because changes are checked against a version.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "libs/pg/pool.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/agent_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using testdata::As;

class SessionChangesTest : public testdata::AgentTest {
 protected:
  // Stops before MakeAgent when the base setup already failed, so no agent is made on top of a
  // broken fixture.
  void SetUp() override {
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    agent_ = MakeAgent("Agent");
  }

  // A "workspace" session made by the owner through the service.
  AgentSession MakeSession(std::vector<std::string> participants = {}) {
    CreateSessionInput in;
    in.title = "Talk";
    in.visibility = "workspace";
    in.participant_ids = std::move(participants);
    // On failure the EXPECT records the error message and an empty AgentSession is returned, so
    // the calling test fails on its own assertions instead of reading a missing value.
    auto created =
        service_->CreateSession(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, in, {});
    EXPECT_TRUE(created) << (created ? "" : created.error().Message());
    return created ? created->value : AgentSession{};
  }

  // Builds an update that changes only the title and keeps the session's project, channel and
  // visibility. It carries the session's version, so callers pass the latest returned session to
  // keep that version current.
  UpdateSessionInput Rename(const AgentSession& s, std::string title) {
    return {s.project_id, s.channel_id, std::move(title), s.visibility, s.version};
  }

  // Count of revocation outbox rows, compared before and after a change to see whether the change
  // rotated anyone's access.
  int64_t Outbox() { return Rows("collaboration_realtime_revocation_outbox"); }

  Agent agent_;
};

// A workspace session lets a plain member write but not manage. A rename bumps the version by one
// with no revocation. Changing visibility to private is forbidden to the member but allowed to the
// owner.
TEST_F(SessionChangesTest, UpdateNeedsWriteOrManage) {
  AgentSession s = MakeSession();
  const int64_t outbox = Outbox();
  // A member writes a workspace session but does not manage it.
  auto renamed = service_->UpdateSession(Ctx(), As(f_.member_id), f_.workspace_id, agent_.id, s.id,
                                         Rename(s, "Renamed"));
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(renamed->version, s.version + 1);
  EXPECT_EQ(Outbox(), outbox);

  // Built from the renamed session so it carries the new version; only the visibility differs from
  // the rename that succeeded.
  UpdateSessionInput hide = Rename(*renamed, "Renamed");
  hide.visibility = "private";
  auto refused =
      service_->UpdateSession(Ctx(), As(f_.member_id), f_.workspace_id, agent_.id, s.id, hide);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrForbidden));
  auto hidden =
      service_->UpdateSession(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, s.id, hide);
  ASSERT_TRUE(hidden) << hidden.error().Message();
  EXPECT_EQ(Outbox(), outbox + 4);  // every member's generation rotated
}

// The channel session is inserted directly because the service refuses channel scopes here. The
// channel sits in the public project and the member is made a contributor there, which is what the
// store-level update below relies on.
TEST_F(SessionChangesTest, ChannelSessionAtTheStore) {
  const std::string channel = Text(
      "INSERT INTO channels (workspace_id, project_id, name) VALUES ($1::uuid, $2, 'ops') "
      "RETURNING id",
      {f_.workspace_id, f_.public_project_id});
  ASSERT_TRUE(testdata::InsertProjectMember(*pool_, Ctx(), f_.workspace_id, f_.public_project_id,
                                            f_.member_id, "contributor"));
  const std::string id = Text(
      "INSERT INTO agent_sessions (workspace_id, agent_id, project_id, channel_id, title, "
      "visibility, created_by) VALUES ($1::uuid, $2, $3, $4, 'C', 'channel', $5::uuid) "
      "RETURNING id",
      {f_.workspace_id, agent_.id, f_.public_project_id, channel, f_.owner_id});

  // The service refuses a channel scope while channels are off.
  auto off = service_->UpdateSession(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, id,
                                     {f_.public_project_id, channel, "C2", "channel", 1});
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().Is(domain::ErrForbidden));

  // Store-level update as the member, passing version 1: dropping the project id while keeping the
  // channel is forbidden, while keeping the channel's project succeeds and renames the session.
  auto left_out = UpdateSession(*db_, Ctx(), f_.workspace_id, agent_.id, id, f_.member_id,
                                {"", channel, "C2", "channel", 1});
  ASSERT_FALSE(left_out);
  EXPECT_TRUE(left_out.error().Is(domain::ErrForbidden));
  auto kept = UpdateSession(*db_, Ctx(), f_.workspace_id, agent_.id, id, f_.member_id,
                            {f_.public_project_id, channel, "C2", "channel", 1});
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->title, "C2");
  EXPECT_EQ(kept->project_id, f_.public_project_id);
}

// Walks one session through versions. Two renames give version 3. Archiving needs the session
// idle. Repeated archives close to the archived version are idempotent, and restore follows the
// same pattern.
TEST_F(SessionChangesTest, ArchiveAndRestore) {
  AgentSession s = MakeSession();
  auto r1 = service_->UpdateSession(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, s.id,
                                    Rename(s, "Two"));
  ASSERT_TRUE(r1);
  auto r2 = service_->UpdateSession(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, s.id,
                                    Rename(*r1, "Three"));
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2->version, 3);

  // A queued run keeps the session open.
  const std::string run = Text(
      "INSERT INTO agent_runs (workspace_id, agent_id, session_id) VALUES ($1::uuid, $2, $3) "
      "RETURNING id",
      {f_.workspace_id, agent_.id, s.id});
  // With the inserted run still at its default status, archiving at the current version fails as a
  // conflict until the run is marked succeeded.
  auto busy =
      service_->ArchiveSession(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, s.id, {3});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(domain::ErrConflict));
  ASSERT_TRUE(
      pool_->Exec(Ctx(), "UPDATE agent_runs SET status = 'succeeded' WHERE id = $1", {run}));

  auto archived =
      service_->ArchiveSession(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, s.id, {3});
  ASSERT_TRUE(archived) << archived.error().Message();
  EXPECT_EQ(archived->version, 4);
  EXPECT_TRUE(archived->archived_at.has_value());
  const int64_t events = EventCount("agent.session.archived");
  struct Case {
    const char* name;
    int64_t version;
    bool ok;
  };
  // Repeating the archive with the archived version or the one before it returns the already
  // archived session at version 4. Two versions back is a stale conflict.
  const Case repeats[] = {
      {"same version", 4, true}, {"one behind", 3, true}, {"two behind", 2, false}};
  for (const Case& c : repeats) {
    SCOPED_TRACE(c.name);
    auto again = service_->ArchiveSession(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, s.id,
                                          {c.version});
    if (!c.ok) {
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().Is(domain::ErrConflict));
      continue;
    }
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->version, 4);
  }
  // The repeats added no archived event.
  EXPECT_EQ(EventCount("agent.session.archived"), events);

  auto restored =
      service_->RestoreSession(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, s.id, {4});
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_FALSE(restored->archived_at.has_value());
  // A second restore at version 5 leaves the session unchanged, and the event count shows that
  // only the first restore emitted an event.
  auto unchanged =
      service_->RestoreSession(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, s.id, {5});
  ASSERT_TRUE(unchanged) << unchanged.error().Message();
  EXPECT_EQ(unchanged->version, 5);
  EXPECT_EQ(EventCount("agent.session.restored"), 1);
}

TEST_F(SessionChangesTest, Participants) {
  AgentSession s = MakeSession({f_.member_id});
  // Two participants, because the creator is added alongside the member passed in.
  ASSERT_EQ(s.participant_ids.size(), 2u);
  auto outsider = testdata::InsertUser(*pool_, Ctx(), "outsider");
  ASSERT_TRUE(outsider);
  // Both lambdas capture s by reference and send its current version, which is why s is reassigned
  // after every successful change.
  auto put = [&](const std::string& user, bool can_write) {
    return service_->PutSessionParticipant(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, s.id,
                                           user, {can_write, s.version});
  };
  auto remove = [&](const std::string& user) {
    return service_->DeleteSessionParticipant(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id,
                                              s.id, user, {s.version});
  };

  // A real user outside the workspace and a non-UUID string are both reported as not found.
  for (const std::string& target : {*outsider, std::string("not-a-uuid")}) {
    SCOPED_TRACE(target);
    auto missing = put(target, true);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(domain::ErrNotFound)) << missing.error().Message();
  }
  // The creator cannot be removed from the session.
  auto creator = remove(f_.owner_id);
  ASSERT_FALSE(creator);
  EXPECT_TRUE(creator.error().Is(domain::ErrConflict));
  // Putting the owner again with a lower-cased id and can_write false succeeds, matching the
  // existing participant.
  auto read_only = put(qor::text::ToLowerAscii(f_.owner_id), false);
  ASSERT_TRUE(read_only) << read_only.error().Message();
  s = read_only->session;

  // Removing a member who takes no part still moves the version and tells.
  auto nobody = remove(f_.admin_id);
  ASSERT_TRUE(nobody) << nobody.error().Message();
  EXPECT_EQ(nobody->session.version, s.version + 1);
  EXPECT_TRUE(nobody->revocation.outbox_id.empty());
  EXPECT_TRUE(nobody->revocation.generation.empty());
  EXPECT_EQ(EventCount("agent.session.participant.removed"), 1);
  s = nobody->session;

  // The member offers a device to the session; removal withdraws it.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO client_capability_hosts (workspace_id, device_id, "
                          "owner_user_id, client_instance_id, device_label, platform, generation) "
                          "VALUES ($1::uuid, 'dev1', $2::uuid, 'inst1', 'Laptop', 'linux', 1)",
                          {f_.workspace_id, f_.member_id}));
  // The binding starts at the member's current access generation and host generation 1; after
  // removal the test expects it revoked.
  ASSERT_TRUE(
      pool_->Exec(Ctx(),
                  "INSERT INTO client_capability_bindings (id, workspace_id, "
                  "owner_user_id, agent_id, session_id, device_id, host_generation, "
                  "access_generation) VALUES ('capb_' || repeat('x', 20), $1::uuid, "
                  "$2::uuid, $3, $4, 'dev1', 1, $5)",
                  {f_.workspace_id, f_.member_id, agent_.id, s.id, Generation(f_.member_id)}));
  // Captured before removal: the revocation reports this old generation while the member's stored
  // generation moves on.
  const std::string before = Generation(f_.member_id);
  auto removed = remove(f_.member_id);
  ASSERT_TRUE(removed) << removed.error().Message();
  const RealtimeRevocation& rev = removed->revocation;
  EXPECT_EQ(rev.target_user_id, f_.member_id);
  EXPECT_EQ(rev.generation, before);
  EXPECT_NE(Generation(f_.member_id), before);
  // The outbox row records the owner as actor and the generation that was revoked.
  EXPECT_EQ(Text("SELECT COALESCE(actor_user_id::text, '') || ' ' || generation FROM "
                 "collaboration_realtime_revocation_outbox WHERE id = $1",
                 {rev.outbox_id}),
            f_.owner_id + " " + before);
  // Concatenates the revoked flag with the binding generation, so "true2" means revoked and at
  // generation 2.
  EXPECT_EQ(Text("SELECT (revoked_at IS NOT NULL)::text || binding_generation FROM "
                 "client_capability_bindings WHERE session_id = $1",
                 {s.id}),
            "true2");
  // Only the owner is left after the member's removal.
  EXPECT_EQ(removed->session.participant_ids, std::vector<std::string>{f_.owner_id});

  // Upper-case UUID text is a member's id too; anything else is not found like a stranger.
  s = removed->session;
  std::string upper = f_.member_id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto back = put(upper, true);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->session.participant_ids.size(), 2u);
}

// Each case creates a session as the member. The limits are 500 participants and 500 title
// characters. Titles must be non-blank and single-line, private sessions cannot carry a project,
// and an unknown visibility is refused. Every refusal is ErrConflict.
TEST_F(SessionChangesTest, InputLimitsAndScopes) {
  // 500 copies of the member's id fill the participant limit exactly.
  std::vector<std::string> ids(500, f_.member_id);
  struct Case {
    const char* name;
    CreateSessionInput input;
    bool ok;
  };
  const Case cases[] = {
      {"500 participants, 500-character title",
       {"", "", "", std::string(500, 't'), "workspace", ids},
       true},
      {"501 participants",
       {"", "", "", "t", "workspace", std::vector<std::string>(501, "x")},
       false},
      {"501-character title", {"", "", "", std::string(501, 't'), "workspace", {}}, false},
      {"blank title", {"", "", "", "   ", "workspace", {}}, false},
      {"title with a line break", {"", "", "", "a\nb", "workspace", {}}, false},
      {"custom with a project", {f_.public_project_id, "", "", "t", "custom", {}}, true},
      {"private with a project", {f_.public_project_id, "", "", "t", "private", {}}, false},
      {"unknown visibility", {"", "", "", "t", "team", {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created =
        service_->CreateSession(Ctx(), As(f_.member_id), f_.workspace_id, agent_.id, c.input, {});
    if (!c.ok) {
      ASSERT_FALSE(created);
      EXPECT_TRUE(created.error().Is(domain::ErrConflict)) << created.error().Message();
      continue;
    }
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ(created->status, 201);
  }

  // Ids that are not UUID text are skipped like strangers; the caller always takes part.
  CreateSessionInput odd{"", "", "", "t", "private", {"nope", "", f_.member_id}};
  auto created =
      service_->CreateSession(Ctx(), As(f_.owner_id), f_.workspace_id, agent_.id, odd, {});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->value.participant_ids, (std::vector<std::string>{f_.member_id, f_.owner_id}));
}

// Once a direct-message conversation points at the session, every service change tried on it fails
// with ErrConflict: update, archive, restore, and putting or removing a participant.
TEST_F(SessionChangesTest, DirectMessageSessionsStayAsTheyAre) {
  AgentSession s = MakeSession();
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "INSERT INTO conversations (workspace_id, kind, agent_id, "
                          "agent_session_id, dm_user_id) VALUES ($1::uuid, 'direct', $2, $3, "
                          "$4::uuid)",
                          {f_.workspace_id, agent_.id, s.id, f_.owner_id}));
  const domain::Principal owner = As(f_.owner_id);
  const std::string& ws = f_.workspace_id;
  // Takes the error, or nullptr for an unexpected success, so ASSERT_NE turns a success into a
  // failure for that named step.
  auto check = [&](const char* name, const Error* err) {
    SCOPED_TRACE(name);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(err->Is(domain::ErrConflict)) << err->Message();
  };
  auto u = service_->UpdateSession(Ctx(), owner, ws, agent_.id, s.id, Rename(s, "x"));
  check("update", u ? nullptr : &u.error());
  auto a = service_->ArchiveSession(Ctx(), owner, ws, agent_.id, s.id, {s.version});
  check("archive", a ? nullptr : &a.error());
  auto r = service_->RestoreSession(Ctx(), owner, ws, agent_.id, s.id, {s.version});
  check("restore", r ? nullptr : &r.error());
  auto p = service_->PutSessionParticipant(Ctx(), owner, ws, agent_.id, s.id, f_.member_id,
                                           {true, s.version});
  check("put", p ? nullptr : &p.error());
  auto d = service_->DeleteSessionParticipant(Ctx(), owner, ws, agent_.id, s.id, f_.member_id,
                                              {s.version});
  check("remove", d ? nullptr : &d.error());
}

// Creating a session for the same channel thread twice yields one session. The mention key is the
// workspace, agent, channel and root message ids joined by slashes.
TEST_F(SessionChangesTest, MentionSessionIsReused) {
  const std::string channel =
      Text("INSERT INTO channels (workspace_id, name) VALUES ($1::uuid, 'ops') RETURNING id",
           {f_.workspace_id});
  const std::string conversation = Text(
      "INSERT INTO conversations (workspace_id, channel_id, kind) VALUES ($1::uuid, $2, "
      "'channel') RETURNING id",
      {f_.workspace_id, channel});
  const std::string root = Text(
      "INSERT INTO messages (workspace_id, conversation_id, author_user_id, body) "
      "VALUES ($1::uuid, $2, $3::uuid, 'hello') RETURNING id",
      {f_.workspace_id, conversation, f_.owner_id});
  CreateSessionInput in{"", channel, root, "Thread", "channel", {}};
  auto first = CreateSession(*db_, Ctx(), f_.workspace_id, agent_.id, f_.owner_id, in, {});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->value.mention_key,
            f_.workspace_id + "/" + agent_.id + "/" + channel + "/" + root);
  const int64_t from = LastSequence();
  // Second call by the member, with a different title and the admin as participant.
  CreateSessionInput second{"", channel, root, "Other title", "channel", {f_.admin_id}};
  auto again = CreateSession(*db_, Ctx(), f_.workspace_id, agent_.id, f_.member_id, second, {});
  ASSERT_TRUE(again) << again.error().Message();
  // The reused session keeps its id and original title and moves to version 2; its participants
  // become the admin and the member.
  EXPECT_EQ(again->value.id, first->value.id);
  EXPECT_EQ(again->value.version, 2);
  EXPECT_EQ(again->value.title, "Thread");
  EXPECT_EQ(again->value.participant_ids, (std::vector<std::string>{f_.admin_id, f_.member_id}));
  // Exactly one event follows the first creation: a created event at version 2 whose payload
  // carries the participant list.
  auto events = EventsAfter(from);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "agent.session.created");
  EXPECT_EQ(events[0].version, 2);
  EXPECT_NE(events[0].payload.find("\"participantIds\": [\"" + f_.admin_id + "\", \"" +
                                   f_.member_id + "\"]"),
            std::string::npos)
      << events[0].payload;
}

}  // namespace
}  // namespace keelhouse::collaboration
