// The workers of a started Server over the migrated schema and a real nats-server.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "libs/json/writer.hpp"
#include "services/tidewire/internal/server/live_server_testing.hpp"

namespace tidewire::server {
namespace {

using namespace std::chrono_literals;
using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;
using testing::BusInbox;
using testing::LiveServerTest;

// The whole microsecond now, which PostgreSQL keeps exactly.
qor::Time MicrosNow() {
  // Truncating to whole microseconds lets a time written to PostgreSQL read back equal to the
  // clock, which the text comparisons with ClockText rely on.
  return std::chrono::time_point_cast<std::chrono::microseconds>(qor::DefaultClock().Now());
}

class WorkersTest : public LiveServerTest {
 protected:
  // The fake clock starts one second after real time, so the retry and lease times below can be
  // predicted from clock_.Now().
  WorkersTest() : clock_(MicrosNow() + 1s), ws_(NewWorkspace()), user_(NewUser()) {}

  // A stored event with its outbox row; its id.
  std::string AddEvent(const std::string& workspace) {
    EventEnvelope e = WorkItemEvent(NewEventID(), workspace, user_, clock_.Now());
    auto inserted = store_.Append(ctx_, e);
    EXPECT_TRUE(inserted) << inserted.error().Message();
    return e.id;
  }
  struct Row {
    std::string available_at;
    std::string last_error;
    std::int64_t attempts = 0;
    bool published = false;
  };
  Row OutboxRow(const std::string& id) {
    // Times are formatted in UTC as HH24:MI:SS.US, so they compare as text with ClockText.
    auto row = pool_->QueryRow(
        ctx_,
        "SELECT to_char(available_at AT TIME ZONE 'UTC', 'HH24:MI:SS.US'), last_error, "
        "attempt_count::bigint, published_at IS NOT NULL FROM collaboration_event_outbox "
        "WHERE event_id = $1",
        {id});
    EXPECT_TRUE(row) << row.error().Message();
    if (!row) return {};
    return Row{*row->Get<std::string>(0), *row->Get<std::string>(1), *row->Get<std::int64_t>(2),
               *row->Get<bool>(3)};
  }
  // Formats the fake clock plus the given offset through PostgreSQL in the same way OutboxRow
  // does; ClockText(60s) is the expected time of a row retried a minute later.
  std::string ClockText(qor::Nanos after) {
    auto row = pool_->QueryRow(ctx_, "SELECT to_char($1::timestamptz AT TIME ZONE 'UTC', 'HH24:MI:SS.US')",
                               {clock_.Now() + after});
    return row ? *row->Get<std::string>(0) : "";
  }

  qor::FakeClock clock_;
  std::string ws_;
  std::string user_;
};

TEST_F(WorkersTest, StartTwiceAddsNothingAndCloseEndsEverything) {
  auto server = MakeServer(LiveOptions(*switch_, clock_));
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->Start());
  // Three subscriptions: revocations, presence and typing.
  EXPECT_EQ(switch_->live.load(), 3);
  ASSERT_TRUE(server->Start());
  // The second Start found the subscriptions in place and made no new ones.
  EXPECT_EQ(switch_->subscribes.load(), 3);
  EXPECT_TRUE(server->Close());
  // Close unsubscribed all three and closed the bus once.
  EXPECT_EQ(switch_->live.load(), 0);
  EXPECT_EQ(switch_->closes.load(), 1);
}

TEST_F(WorkersTest, CloseWithoutStartClosesTheBus) {
  auto server = MakeServer(LiveOptions(*switch_, clock_));
  ASSERT_NE(server, nullptr);
  // With no workers to stop, Close still closes the bus.
  EXPECT_TRUE(server->Close());
  EXPECT_EQ(switch_->closes.load(), 1);
}

TEST_F(WorkersTest, FailedTypingSubscriptionUndoesTheOthersAndStartsNoWorker) {
  const std::string id = AddEvent(ws_);
  // Typing is the third subscription, so revocations and presence are made first and must then be
  // undone.
  switch_->refuse_subject = "qx.collaboration.typing.*";
  auto server = MakeServer(LiveOptions(*switch_, clock_));
  ASSERT_NE(server, nullptr);
  auto started = server->Start();
  ASSERT_FALSE(started);
  // The label and the bus error are joined with a colon.
  EXPECT_EQ(started.error().Message(), "subscribe typing: NATS is unavailable");
  EXPECT_EQ(switch_->live.load(), 0);
  // No dispatcher ran: the row was never claimed.
  EXPECT_EQ(OutboxRow(id).attempts, 0);
  EXPECT_TRUE(server->Close());
}

TEST_F(WorkersTest, OutboxRowsArePublishedCanonicallyOrReleased) {
  BusInbox inbox;
  // The > wildcard catches publishes to any workspace, including the one the moved row's stored
  // subject names.
  auto sub = nats_bus_->Subscribe("qx.collaboration.events.>", inbox.handler());
  ASSERT_TRUE(sub);
  const std::string good = AddEvent(ws_);
  const std::string misnamed = AddEvent(ws_);
  const std::string moved = AddEvent(ws_);
  // The payload of one row names another event; another row's subject another workspace.
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "UPDATE collaboration_event_outbox SET payload = "
                          "jsonb_set(payload, '{id}', to_jsonb($2::text)) WHERE event_id = $1",
                          {misnamed, NewEventID()}));
  // The moved row keeps a valid payload, so it is still published, under the subject derived from
  // its event's workspace.
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "UPDATE collaboration_event_outbox SET subject = $2 WHERE event_id = $1",
                          {moved, "qx.collaboration.events." + NewWorkspace()}));
  auto server = MakeServer(LiveOptions(*switch_, clock_));
  ASSERT_NE(server, nullptr);
  // A single direct batch with no started workers, so only this call touches the rows.
  server->dispatchOutboxBatch(qor::Ctx::Background());

  ASSERT_TRUE(inbox.WaitFor(2));
  std::this_thread::sleep_for(100ms);  // nothing else may follow
  const std::vector<std::string> got = inbox.Got();
  ASSERT_EQ(got.size(), 2u);
  for (const std::string& payload : got) {
    auto event = DecodeEvent(payload);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->workspace_id, ws_);
    // The misnamed row's payload id no longer matches its row, so only good and moved arrive.
    EXPECT_TRUE(event->id == good || event->id == moved);
  }
  EXPECT_TRUE(OutboxRow(good).published);
  EXPECT_TRUE(OutboxRow(moved).published);
  const Row bad = OutboxRow(misnamed);
  EXPECT_FALSE(bad.published);
  EXPECT_EQ(bad.last_error, "outbox payload is not a canonical collaboration event");
  // The non-canonical row was claimed once and released for 60 seconds with the fixed message.
  EXPECT_EQ(bad.attempts, 1);
  EXPECT_EQ(bad.available_at, ClockText(60s));
}

TEST_F(WorkersTest, RowsAreReleasedForASecondWhileTheBusIsDown) {
  std::vector<std::string> ids = {AddEvent(ws_), AddEvent(ws_), AddEvent(ws_)};
  // The switch bus fails every publish with its unavailable error.
  switch_->down = true;
  auto server = MakeServer(LiveOptions(*switch_, clock_));
  ASSERT_NE(server, nullptr);
  server->dispatchOutboxBatch(qor::Ctx::Background());
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const Row r = OutboxRow(id);
    EXPECT_FALSE(r.published);
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.last_error, "NATS is unavailable");
    // Each row was claimed once and released for one second, with the bus error as its last error.
    EXPECT_EQ(r.available_at, ClockText(1s));
  }
}

TEST_F(WorkersTest, TwoInstancesPublishEveryRowOnce) {
  std::set<std::string> ids;
  // The 200 rows fill two batches of 100. Each server runs three batches, so both claim from the
  // same rows at once.
  for (int i = 0; i < 200; ++i) ids.insert(AddEvent(ws_));
  BusInbox inbox;
  auto sub = nats_bus_->Subscribe("qx.collaboration.events." + ws_, inbox.handler());
  ASSERT_TRUE(sub);
  auto a = MakeServer(LiveOptions(*nats_bus_, clock_));
  auto b = MakeServer(LiveOptions(*nats_bus_, clock_));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto run = [&](Server& s) {
    for (int i = 0; i < 3; ++i) s.dispatchOutboxBatch(qor::Ctx::Background());
  };
  std::thread ta([&] { run(*a); });
  std::thread tb([&] { run(*b); });
  ta.join();
  tb.join();
  // The sleep after the wait gives any duplicate time to arrive before counting.
  ASSERT_TRUE(inbox.WaitFor(200));
  std::this_thread::sleep_for(100ms);
  std::map<std::string, int> seen;
  for (const std::string& payload : inbox.Got()) seen[DecodeEvent(payload)->id]++;
  EXPECT_EQ(seen.size(), 200u);
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  // An attempt_count of 1 shows that no row was claimed twice.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_event_outbox WHERE workspace_id = $1::uuid "
                  "AND published_at IS NOT NULL AND attempt_count = 1",
                  {ws_}),
            200);
}

TEST_F(WorkersTest, ExpiredVoiceGrantsAreRemovedAtTheMediaServer) {
  struct Case {
    const char* name;
    int status;
    bool kept;
  };
  // The media server's 404 is treated like 200, as the participant already gone, so the grant row
  // is deleted; a 500 keeps the row for a retry.
  const Case cases[] = {{"removed", 200, false}, {"media server fails", 500, true},
                        {"participant gone", 404, false}};
  auto server = MakeServer(LiveOptions(*switch_, clock_));
  ASSERT_NE(server, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media_.SetHandler([&c](const StandinRequest&) { return StandinReply::Text(c.status, "{}"); });
    const std::size_t before = media_.request_count();
    PersistentGrant g;
    g.id = "vgr_" + NewEventID();
    g.kind = std::string(kPersistentVoiceGrant);
    g.principal.user_id = user_;
    g.scope = {.workspace_id = ws_, .channel_id = "ch1"};
    g.generation = "gen_1";
    g.authorized_at = clock_.Now() - 10min;
    g.room = "qor_room";
    g.identity = "qoru_" + std::to_string(c.status);
    // The grant is already past its disconnect time, so the batch claims it.
    g.disconnect_after = clock_.Now() - 1s;
    ASSERT_TRUE(store_.PutActiveGrant(ctx_, g));
    auto batch = server->cleanupExpiredActiveGrantBatch(qor::Ctx::Background());
    // The batch fails only when the disconnect failed.
    EXPECT_EQ(static_cast<bool>(batch), !c.kept);
    // Exactly one media request per case, for the grant added in that case.
    EXPECT_EQ(media_.request_count(), before + 1);
    auto row = pool_->QueryRow(ctx_,
                               "SELECT to_char(disconnect_after AT TIME ZONE 'UTC', 'HH24:MI:SS.US'), "
                               "last_cleanup_error, cleanup_lease_owner IS NULL "
                               "FROM active_collaboration_grants WHERE id = $1",
                               {g.id});
    if (!c.kept) {
      EXPECT_FALSE(row);
      continue;
    }
    ASSERT_TRUE(row) << row.error().Message();
    // The kept grant is rescheduled 60s after the clock, with the media server's status in its
    // error and its lease released.
    EXPECT_EQ(*row->Get<std::string>(0), ClockText(60s));
    EXPECT_NE(row->Get<std::string>(1)->find("500"), std::string::npos) << *row->Get<std::string>(1);
    EXPECT_TRUE(*row->Get<bool>(2));
    // Deleting the kept grant leaves no row behind for the next case.
    ASSERT_TRUE(store_.DeleteActiveGrant(ctx_, g.id));
  }
}

TEST_F(WorkersTest, ALostBusRevokesEveryLiveGrantUntilItSucceedsOrClose) {
  ServerOptions options = LiveOptions(*nats_bus_, clock_);
  // A short pause lets several revocation passes run within the wait below.
  options.worker_timings.revoke_pause = 20ms;
  auto server = MakeServer(std::move(options));
  ASSERT_NE(server, nullptr);
  std::atomic<int> failing{0}, ok{0};
  auto grant = [&](std::string id, std::atomic<int>& counter, bool fails) {
    activeGrant g;
    g.id = std::move(id);
    g.kind = std::string(kVoiceGrant);
    g.principal.user_id = user_;
    g.scope = {.workspace_id = ws_, .channel_id = "ch1"};
    g.generation = "gen_1";
    g.issued_at = clock_.Now();
    g.revoke = [&counter, fails](const qor::Ctx&) -> qor::Status {
      counter.fetch_add(1);
      if (fails) return qor::Fail(qor::ErrorKind::kUnavailable, "media server down");
      return qor::Ok();
    };
    return g;
  };
  ASSERT_TRUE(server->revocations().Register(grant("vgr_fails", failing, true)));
  ASSERT_TRUE(server->revocations().Register(grant("vgr_ok", ok, false)));
  ASSERT_TRUE(server->Start());
  // Stopping the NATS server makes the bus report a disconnection, which starts the revocation
  // loop.
  nats_.Stop();
  // Waits up to five seconds for three failed passes.
  for (int i = 0; i < 500 && failing.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(failing.load(), 3);
  // The successful grant was revoked once and dropped from later passes, while the failing one is
  // retried after every pause.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_TRUE(server->Close());
  const int after_close = failing.load();
  std::this_thread::sleep_for(100ms);
  // No further pass runs after Close.
  EXPECT_EQ(failing.load(), after_close);
  const std::vector<std::string> left = server->revocations().ActiveGrantIDs();
  // Only the grant whose revoke kept failing remains registered.
  EXPECT_EQ(left, std::vector<std::string>{"vgr_fails"});
}

TEST_F(WorkersTest, UndecodableRevocationIsDiscardedWithAWarning) {
  auto server = MakeServer(LiveOptions(*nats_bus_, clock_));
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->Start());
  // The payload is not JSON, so the handler logs a warning and returns before applying anything.
  ASSERT_TRUE(nats_bus_->Publish(ctx_, "qx.collaboration.revocations", "{not json"));
  for (int i = 0; i < 500 && !Logged("WARN", "discarded invalid revocation"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(Logged("WARN", "discarded invalid revocation"));
  // No control step ran, so no error was logged.
  EXPECT_FALSE(Logged("ERROR", "revocation control failed"));
  EXPECT_TRUE(server->Close());
}

}  // namespace
}  // namespace tidewire::server
