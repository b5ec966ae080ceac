/*
 * Tests PresenceTracker through a table of cases and checks the JSON text of both records. Each
 * case runs against its own tracker on a FakeClock that starts at kT. Counts come from Snapshot,
 * which also purges expired records, so taking a count can change the tracker. Several cases set
 * the clock back to kT after a count to show that a record was really erased, not merely hidden as
 * expired.
 */
#include "services/tidewire/internal/bus/presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/codec.hpp"

namespace tidewire::bus {
namespace {

using std::chrono::seconds;

// Fixed base time for every case; all expiries are given as offsets from it.
const qor::Time kT{seconds(1800000000)};

// A valid online state for u1 in ws1/ch1, with no project and no voice location; the session
// argument chooses the record key.
PresenceState Online(seconds ahead, std::string session = "s1") {
  return PresenceState{.workspace_id = "ws1",
                       .channel_id = "ch1",
                       .session_id = std::move(session),
                       .user_id = "u1",
                       .status = "online",
                       .expires_at = kT + ahead};
}

// A typing state for u1 in ws1; an empty channel argument makes it invalid.
TypingState Typing(bool typing, seconds ahead, std::string channel = "ch1") {
  return TypingState{.workspace_id = "ws1",
                     .channel_id = std::move(channel),
                     .user_id = "u1",
                     .typing = typing,
                     .expires_at = kT + ahead};
}

struct Counts {
  std::size_t presence = 0;
  std::size_t typing = 0;
};

// Goes through Snapshot, so it purges expired records of every workspace before counting.
Counts CountOf(PresenceTracker& t, std::string_view ws = "ws1") {
  PresenceSnapshot s = t.Snapshot(ws);
  return {s.presence.size(), s.typing.size()};
}

TEST(PresenceTracker, Cases) {
  struct Case {
    const char* name;
    std::function<void(PresenceTracker&, qor::FakeClock&)> run;
  };
  // The loop below gives each case a new tracker and clock, so cases share no records.
  const Case cases[] = {
      {"status busy ignored",
       [](PresenceTracker& t, qor::FakeClock&) {
         // "busy" is not one of the three statuses, so Validate fails and nothing is stored.
         PresenceState s = Online(seconds(30));
         s.status = "busy";
         t.ApplyPresence(s);
         EXPECT_EQ(CountOf(t).presence, 0u);
       }},
      {"36 s ahead ignored, 35 s recorded",
       [](PresenceTracker& t, qor::FakeClock&) {
         // Measured from the clock at kT, 36 s is past the 35 s limit, and 35 s lies exactly on it
         // and is allowed.
         t.ApplyPresence(Online(seconds(36)));
         EXPECT_EQ(CountOf(t).presence, 0u);
         t.ApplyPresence(Online(seconds(35)));
         EXPECT_EQ(CountOf(t).presence, 1u);
       }},
      {"voice project without channel invalid, channel alone valid",
       [](PresenceTracker& t, qor::FakeClock&) {
         PresenceState s = Online(seconds(30));
         // A voice project with an empty voice channel fails; below, a voice channel with an empty
         // voice project passes.
         s.voice_project_id = "p1";
         EXPECT_EQ(s.Validate(kT).error().Message(), "presence state is invalid");
         t.ApplyPresence(s);
         EXPECT_EQ(CountOf(t).presence, 0u);
         s.voice_project_id = "";
         s.voice_channel_id = "vc1";
         EXPECT_TRUE(s.Validate(kT));
         t.ApplyPresence(s);
         EXPECT_EQ(CountOf(t).presence, 1u);
       }},
      {"past expiry removes the record",
       [](PresenceTracker& t, qor::FakeClock& c) {
         // The record expires at kT+10. The state below is built at kT+5 and applied at kT+11,
         // when its expiry has passed.
         t.ApplyPresence(Online(seconds(10)));
         c.Advance(seconds(5));
         // Not older than the record (same expiry) but already past: removes.
         PresenceState past = Online(seconds(10));
         c.Advance(seconds(6));
         t.ApplyPresence(past);
         // Back at kT the record would no longer be expired, so a count of zero shows it was
         // erased and not just hidden.
         c.Set(kT);
         EXPECT_EQ(CountOf(t).presence, 0u);
       }},
      {"earlier expiry ignored, same expiry applied again",
       [](PresenceTracker& t, qor::FakeClock&) {
         t.ApplyPresence(Online(seconds(30)));
         PresenceState earlier = Online(seconds(20));
         earlier.status = "away";
         t.ApplyPresence(earlier);
         // The 20 s state is older than the 30 s record, so it is refused and the status stays
         // "online".
         EXPECT_FALSE(t.IsCurrentPresence(earlier));
         ASSERT_EQ(t.Snapshot("ws1").presence.at(0).status, "online");
         // An expiry equal to the record's counts as current and replaces it, so the status turns
         // to "away".
         PresenceState same = Online(seconds(30));
         same.status = "away";
         EXPECT_TRUE(t.IsCurrentPresence(same));
         t.ApplyPresence(same);
         EXPECT_EQ(t.Snapshot("ws1").presence.at(0).status, "away");
       }},
      {"no record is current",
       [](PresenceTracker& t, qor::FakeClock&) {
         // An empty tracker reports any state as current.
         EXPECT_TRUE(t.IsCurrentPresence(Online(seconds(1))));
       }},
      {"offline hidden yet refuses an older online",
       [](PresenceTracker& t, qor::FakeClock&) {
         PresenceState off = Online(seconds(30));
         off.status = "offline";
         // Offline at 30 s is stored but not shown; the online state at 20 s is older, so it is
         // refused as well.
         t.ApplyPresence(off);
         EXPECT_EQ(CountOf(t).presence, 0u);
         t.ApplyPresence(Online(seconds(20)));
         EXPECT_EQ(CountOf(t).presence, 0u);
         EXPECT_FALSE(t.IsCurrentPresence(Online(seconds(20))));
       }},
      {"typing false removes, empty channel ignored",
       [](PresenceTracker& t, qor::FakeClock&) {
         t.ApplyTyping(Typing(true, seconds(30)));
         EXPECT_EQ(CountOf(t).typing, 1u);
         // The empty channel fails validation, so this false state does not end the ch1 record.
         t.ApplyTyping(Typing(false, seconds(30), ""));
         EXPECT_EQ(CountOf(t).typing, 1u);
         t.ApplyTyping(Typing(false, seconds(30)));
         EXPECT_EQ(CountOf(t).typing, 0u);
       }},
      {"typing 36 s ahead ignored",
       [](PresenceTracker& t, qor::FakeClock&) {
         // The state is otherwise valid, so Validate at kT gives the TTL message rather than the
         // generic one.
         EXPECT_EQ(Typing(true, seconds(36)).Validate(kT).error().Message(),
                   "typing expiry exceeds the protocol TTL");
         t.ApplyTyping(Typing(true, seconds(36)));
         EXPECT_EQ(CountOf(t).typing, 0u);
       }},
      {"snapshot purges other workspaces' expired records",
       [](PresenceTracker& t, qor::FakeClock& c) {
         PresenceState other = Online(seconds(10));
         other.workspace_id = "ws2";
         TypingState other_typing = Typing(true, seconds(10));
         other_typing.workspace_id = "ws2";
         t.ApplyPresence(other);
         t.ApplyTyping(other_typing);
         t.ApplyPresence(Online(seconds(30)));
         // After 10 s, now equals both ws2 expiries, which counts as expired; the ws1 snapshot
         // purges them even though it copies only ws1.
         c.Advance(seconds(10));
         Counts ws1 = CountOf(t, "ws1");
         EXPECT_EQ(ws1.presence, 1u);
         EXPECT_EQ(ws1.typing, 0u);
         c.Set(kT);  // had the records stayed, they would show again now
         Counts ws2 = CountOf(t, "ws2");
         EXPECT_EQ(ws2.presence, 0u);
         EXPECT_EQ(ws2.typing, 0u);
       }},
      {"two sessions are two records, two channels two typing records",
       [](PresenceTracker& t, qor::FakeClock&) {
         t.ApplyPresence(Online(seconds(30), "s1"));
         t.ApplyPresence(Online(seconds(30), "s2"));
         // Sessions s1, s2 and the empty session give three keys; the two channels give two typing
         // keys.
         t.ApplyPresence(Online(seconds(30), ""));
         t.ApplyTyping(Typing(true, seconds(30), "ch1"));
         t.ApplyTyping(Typing(true, seconds(30), "ch2"));
         Counts n = CountOf(t);
         EXPECT_EQ(n.presence, 3u);
         EXPECT_EQ(n.typing, 2u);
       }},
  };
  for (const Case& c : cases) {
    // Labels any failure inside the case with its name.
    SCOPED_TRACE(c.name);
    qor::FakeClock clock(kT);
    PresenceTracker tracker(clock);
    c.run(tracker, clock);
  }
}

TEST(PresenceState, JsonForm) {
  PresenceState s = Online(seconds(30));
  s.voice_channel_id = "vc1";
  std::string text;
  qor::json::Writer w(text);
  // Empty projectId and voiceProjectId are left out, and the keys follow WriteJson's order.
  WriteJson(w, s);
  EXPECT_EQ(text,
            R"({"workspaceId":"ws1","channelId":"ch1","sessionId":"s1","voiceChannelId":"vc1",)"
            R"("userId":"u1","status":"online","expiresAt":"2027-01-15T08:00:30Z"})");
  PresenceState back;
  // Decoding into a default state gives back an equal state, so the omitted fields return as empty
  // strings.
  ASSERT_TRUE(qor::json::Decode(text, back, kLenientDecode));
  EXPECT_EQ(back, s);

  TypingState t = Typing(true, seconds(30));
  text.clear();
  qor::json::Writer tw(text);
  WriteJson(tw, t);
  // The typing form omits an empty projectId and writes "typing" as a JSON boolean.
  EXPECT_EQ(text, R"({"workspaceId":"ws1","channelId":"ch1","userId":"u1","typing":true,)"
                  R"("expiresAt":"2027-01-15T08:00:30Z"})");
}

}  // namespace
}  // namespace tidewire::bus
