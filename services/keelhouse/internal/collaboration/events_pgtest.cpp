/*
 * Integration tests for the collaboration event log, run against a live PostgreSQL pool. They
 * cover appending events together with their outbox rows, the idempotency-key wrapper,
 * per-workspace advisory locking, event paging with cursors, and error classification. Before each
 * test, the EventsTest fixture truncates users and workspaces with CASCADE. It then seeds one
 * actor, three workspaces and an owner membership, and reads the project row the tests expect to
 * exist for the main workspace. Tests drive the Postgres repository and the free functions
 * AppendEvent, EncodeEvent and Classify, then verify outcomes with raw SQL counts through the same
 * pool. The last test needs no database and only inspects the static event template list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;

// Fixed ids seeded by SetUp: kActor is the only user, kOther receives foreign events that must not
// leak into kWorkspace, and kEmpty stays without events so paging can be checked on an empty
// workspace.
constexpr const char* kActor = "11111111-1111-4111-8111-111111111111";
constexpr const char* kWorkspace = "33333333-3333-4333-8333-333333333333";
constexpr const char* kOther = "44444444-4444-4444-8444-444444444444";
constexpr const char* kEmpty = "55555555-5555-4555-8555-555555555555";

// repo_ binds to *pool_ when the fixture is constructed, before SetUp runs its checks.
class EventsTest : public testdata::SuitePoolTest<6> {
 protected:
  // Each test gets its own workspaces, so tests do not see each other's events.
  void SetUp() override {
    ASSERT_NE(pool_, nullptr);
    // CASCADE also empties the tables that reference workspaces or users by foreign key, which
    // lets later tests count all events, outbox rows and idempotency keys without filtering by
    // workspace.
    ASSERT_TRUE(pool_->ExecScript(Ctx(), "TRUNCATE workspaces, users CASCADE"));
    ASSERT_TRUE(pool_->ExecScript(
        Ctx(),
        qor::StrCat("INSERT INTO users (id, identity_id, email) VALUES ('", kActor,
                    "', 'id-actor', 'actor@example.com');"
                    "INSERT INTO workspaces (id, name, slug) VALUES ('",
                    kWorkspace, "', 'Acme', 'acme'), ('", kOther, "', 'Other', 'other'), ('", kEmpty,
                    "', 'Empty', 'empty');"
                    "INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES ('",
                    kWorkspace, "', '", kActor, "', 'owner');")));
    // No project is inserted above, yet this row must exist for kWorkspace; its id becomes
    // general_ for tests that need a project that really exists.
    auto row = pool_->QueryRow(Ctx(), "SELECT id FROM projects WHERE workspace_id = $1", {kWorkspace});
    ASSERT_TRUE(row) << row.error().Message();
    general_ = std::string(row->Text(0));
  }

  // Each call builds a fresh 30-second deadline from the background context, so a hung query fails
  // the test instead of blocking the suite.
  static qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  // Returns the first column of a single-row query as int64. A failed query records a non-fatal
  // failure and yields -1, which no expected count matches.
  int64_t Count(std::string_view sql, std::initializer_list<qor::pg::Param> params = {}) {
    auto row = pool_->QueryRow(Ctx(), sql, params);
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? *row->Get<int64_t>(0) : -1;
  }

  // Builds a project.updated input on the fixed scope and aggregate "prj_x". version separates
  // events of the same aggregate, and an empty payload is left empty so the defaulting inside
  // AppendEvent can be observed.
  static EventInput Input(int64_t version, std::string payload = "") {
    EventInput in = NewEventInput(kProjectUpdated);
    in.scope_id = "prj_x";
    in.aggregate_id = "prj_x";
    in.aggregate_version = version;
    in.actor_user_id = kActor;
    in.payload = std::move(payload);
    return in;
  }

  // Appends one event in its own committed mutation.
  Event Append(std::string_view workspace, const EventInput& in) {
    // Opening the mutation for the workspace comes before AppendEvent; the concurrency test below
    // shows that this holds a per-workspace advisory lock until commit.
    auto tx = repo_.BeginEventMutation(Ctx(), workspace);
    EXPECT_TRUE(tx) << tx.error().Message();
    // On failure the expectation is already recorded and a default Event is returned, so the
    // caller keeps running and fails on its own checks.
    if (!tx) return {};
    auto e = AppendEvent(Ctx(), *tx, workspace, in);
    EXPECT_TRUE(e) << e.error().Message();
    EXPECT_TRUE(tx->Commit(Ctx()));
    return e ? *e : Event{};
  }

  // Repository under test, sharing the fixture's pool.
  Postgres repo_{*pool_};
  // Id of kWorkspace's project, read in SetUp.
  std::string general_;
};


TEST_F(EventsTest, AppendWritesEventAndOutboxRow) {
  EventInput in = Input(1, R"({"b": 1, "a": [true]})");
  in.project_id = "  ";  // blank ids are stored as NULL
  in.channel_id = "";
  in.conversation_id = "\t";
  Event e = Append(kWorkspace, in);

  EXPECT_TRUE(e.id.starts_with("evt_")) << e.id;
  // The "evt_" prefix plus 32 further characters gives the expected length of 36.
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_GT(e.sequence, 0);
  EXPECT_EQ(e.workspace_id, kWorkspace);
  EXPECT_EQ(e.type, "project.updated");
  EXPECT_EQ(e.project_id, "");
  EXPECT_EQ(e.actor_user_id, kActor);
  EXPECT_NE(e.timestamp, qor::Time{});

  // Whitespace-only and empty ids must all land as NULL in the three id columns, not as blank
  // strings.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events WHERE workspace_id = $1 AND "
                  "project_id IS NULL AND channel_id IS NULL AND conversation_id IS NULL",
                  {kWorkspace}),
            1);
  // Exactly one unpublished outbox row with zero attempts, a subject built from the workspace id,
  // and a payload equal to EncodeEvent's document when compared as jsonb, so key order and spacing
  // do not matter.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_event_outbox WHERE event_id = $1 AND "
                  "workspace_id = $2 AND subject = $3 AND published_at IS NULL AND "
                  "attempt_count = 0 AND payload = $4::jsonb",
                  {e.id, kWorkspace, qor::StrCat("qx.collaboration.events.", kWorkspace),
                   EncodeEvent(e)}),
            1);

  // The document as the realtime gateway reads it.
  std::string doc = EncodeEvent(e);
  // Empty optional ids are omitted from the gateway document, and the sequence number is left out
  // of it.
  EXPECT_EQ(doc.find("projectId"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("channelId"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("conversationId"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("sequence"), std::string::npos) << doc;
  // Fields come in a fixed order. scopeKind and aggregateType come from the project.updated
  // template, because Input never sets them.
  EXPECT_TRUE(doc.starts_with(qor::StrCat(R"({"id":")", e.id, R"(","workspaceId":")", kWorkspace,
                                          R"(","scopeKind":"project","scopeId":"prj_x","type":)"
                                          R"("project.updated","aggregateType":"project",)"
                                          R"("aggregateId":"prj_x","aggregateVersion":1,)"
                                          R"("actorUserId":")",
                                          kActor, R"(","timestamp":")")))
      << doc;
  // The payload is re-emitted compactly with sorted keys: {"b": 1, "a": [true]} comes back as
  // {"a":[true],"b":1}.
  EXPECT_TRUE(doc.ends_with(R"(","payload":{"a":[true],"b":1}})")) << doc;
}

// Spaces around a real project id are trimmed, an empty actor stays empty and is dropped from the
// document, and a missing payload is stored and returned as "{}".
TEST_F(EventsTest, AppendKeepsGivenIdsAndDefaultsThePayload) {
  EventInput in = Input(1);
  in.project_id = qor::StrCat(" ", general_, " ");
  in.actor_user_id = "";
  Event e = Append(kWorkspace, in);
  EXPECT_EQ(e.project_id, general_);
  EXPECT_EQ(e.actor_user_id, "");
  EXPECT_EQ(e.payload, "{}");
  std::string doc = EncodeEvent(e);
  EXPECT_NE(doc.find(qor::StrCat(R"("projectId":")", general_, R"(")")), std::string::npos) << doc;
  EXPECT_EQ(doc.find("actorUserId"), std::string::npos) << doc;
}

// Each case appends inside its own transaction that is never committed. The closing counts show
// that none of them left an event or outbox row beyond the first one.
TEST_F(EventsTest, AppendFailures) {
  struct Case {
    const char* name;
    EventInput input;
    qor::ErrorKind want;
  };
  EventInput unknown_project = Input(2);
  unknown_project.project_id = "prj_missing";
  EventInput bad_scope = Input(3);
  bad_scope.scope_kind = "galaxy";
  // Invalid JSON is an argument error. A reused aggregate version, a project that does not exist
  // and a scope kind outside the template set all come back as conflicts.
  const Case kCases[] = {
      {"payload that is not JSON", Input(2, "{oops"), qor::ErrorKind::kInvalidArgument},
      {"second event of one version", Input(1), qor::ErrorKind::kConflict},
      {"unknown project", unknown_project, qor::ErrorKind::kConflict},
      {"unknown scope kind", bad_scope, qor::ErrorKind::kConflict},
  };
  // Takes version 1 of prj_x so that the "second event of one version" case collides with it.
  Append(kWorkspace, Input(1));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto tx = repo_.BeginEventMutation(Ctx(), kWorkspace);
    ASSERT_TRUE(tx);
    auto e = AppendEvent(Ctx(), *tx, kWorkspace, c.input);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), c.want) << e.error().Message();
    // Conflicts must also match the domain sentinel, not just carry the conflict kind.
    if (c.want == qor::ErrorKind::kConflict) {
      EXPECT_TRUE(e.error().Is(domain::ErrConflict));
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_event_outbox"), 1);
}

// A non-UUID workspace already fails when the mutation begins, carrying Postgres's
// invalid-text-representation SQLSTATE rather than a domain error.
TEST_F(EventsTest, BeginOnMalformedWorkspaceFails) {
  auto tx = repo_.BeginEventMutation(Ctx(), "not-a-uuid");
  ASSERT_FALSE(tx);
  EXPECT_EQ(qor::pg::SqlState(tx.error()), qor::pg::kInvalidTextRepresentation);
}

// run counts its calls and appends one event per call, using the call count as the aggregate
// version, so every real execution gets an unused version.
TEST_F(EventsTest, IdempotentReplayConflictAndEmptyKey) {
  int runs = 0;
  auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    ++runs;
    auto e = AppendEvent(Ctx(), tx, kWorkspace, Input(runs));
    if (!e) return qor::Fail(e.error());
    return std::pair<std::string, int>(qor::StrCat(R"({"id":")", e->id, R"(","n":)", runs, "}"),
                                       201);
  };
  // First request under key k1: run executes and its body and status are returned fresh.
  auto first = repo_.Idempotent(Ctx(), kWorkspace, kActor, "project.create", "k1",
                                R"({"name":"a"})", run);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->status, 201);

  // Same operation, key and request body: the stored response is replayed and run is not called
  // again.
  auto again = repo_.Idempotent(Ctx(), kWorkspace, kActor, "project.create", "k1",
                                R"({"name":"a"})", run);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->status, 201);
  // The bodies are compared as jsonb inside the database, so a replay that reorders keys or
  // changes spacing still counts as the same.
  EXPECT_EQ(Count("SELECT count(*) FROM (SELECT $1::jsonb = $2::jsonb AS same) s WHERE same",
                  {first->body, again->body}),
            1)
      << first->body << " vs " << again->body;
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events"), 1);

  // Same key with a different request body is a conflict rather than a replay, and run stays
  // untouched.
  auto other = repo_.Idempotent(Ctx(), kWorkspace, kActor, "project.create", "k1",
                                R"({"name":"b"})", run);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(domain::ErrConflict)) << other.error().Message();
  EXPECT_EQ(runs, 1);

  // Another operation with the same key is another record.
  auto channel = repo_.Idempotent(Ctx(), kWorkspace, kActor, "channel.create", "k1",
                                  R"({"name":"b"})", run);
  ASSERT_TRUE(channel) << channel.error().Message();
  EXPECT_FALSE(channel->replayed);
  EXPECT_EQ(runs, 2);

  // An empty key skips recording entirely, so both calls run and neither is a replay.
  for (int i = 0; i < 2; ++i) {
    auto keyless = repo_.Idempotent(Ctx(), kWorkspace, kActor, "project.create", "",
                                    R"({"name":"a"})", run);
    ASSERT_TRUE(keyless) << keyless.error().Message();
    EXPECT_FALSE(keyless->replayed);
  }
  // The four runs are k1 project.create, k1 channel.create and the two keyless calls. Only the two
  // keyed calls left records, and each run appended one event.
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_idempotency_keys WHERE idempotency_key = ''"),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_idempotency_keys"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events"), 4);
}

// run appends an event and then fails with Forbidden. The error must come back unchanged, the
// event must disappear with the transaction, and no key may be recorded.
TEST_F(EventsTest, IdempotentRunFailureRecordsNothing) {
  auto failing = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    auto e = AppendEvent(Ctx(), tx, kWorkspace, Input(1));
    if (!e) return qor::Fail(e.error());
    return qor::Fail(domain::ErrForbidden);
  };
  auto r = repo_.Idempotent(Ctx(), kWorkspace, kActor, "project.create", "k", "{}", failing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(domain::ErrForbidden));
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_events"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_idempotency_keys"), 0);
}

// Each real run returns status 200 + runs, so the first run answers 201 and the second answers
// 202.
TEST_F(EventsTest, ExpiredIdempotencyRecordIsReplaced) {
  int runs = 0;
  auto run = [&](qor::pg::Tx&) -> Result<std::pair<std::string, int>> {
    ++runs;
    return std::pair<std::string, int>(qor::StrCat(R"({"n":)", runs, "}"), 200 + runs);
  };
  ASSERT_TRUE(repo_.Idempotent(Ctx(), kWorkspace, kActor, "project.create", "k", R"({"v":1})", run));
  // Ages every record: it was created 25 hours ago and expired an hour ago.
  ASSERT_TRUE(pool_->Exec(Ctx(),
                          "UPDATE collaboration_idempotency_keys SET "
                          "created_at = now() - interval '25 hours', "
                          "expires_at = now() - interval '1 hour'"));
  // Another request under the expired key is no conflict: the record no longer answers.
  auto r = repo_.Idempotent(Ctx(), kWorkspace, kActor, "project.create", "k", R"({"v":2})", run);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->replayed);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(runs, 2);
  // The expired record was replaced, not left alongside: the stored status is 202, the expiry lies
  // more than 23 hours ahead, and it was created within the last minute.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_idempotency_keys WHERE response_status = 202 "
                  "AND expires_at > now() + interval '23 hours' AND created_at > now() - interval '1 minute'"),
            1);
  // The replacement answers from now on.
  auto replay = repo_.Idempotent(Ctx(), kWorkspace, kActor, "project.create", "k", R"({"v":2})", run);
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->status, 202);
  EXPECT_EQ(runs, 2);
}

// Seeds keys k1 to k5. k1, k2 and k3 expired 1, 2 and 3 hours ago, while k4 and k5 expire an hour
// from now.
TEST_F(EventsTest, PurgeRemovesOnlyExpiredRecordsUpToTheLimit) {
  ASSERT_TRUE(pool_->ExecScript(
      Ctx(), qor::StrCat("INSERT INTO collaboration_idempotency_keys (workspace_id, actor_user_id, "
                         "operation, idempotency_key, request_hash, response_status, response_body, "
                         "expires_at) SELECT '",
                         kWorkspace, "', '", kActor,
                         "', 'project.create', 'k' || i, sha256(i::text::bytea), 201, '{}', "
                         "CASE WHEN i <= 3 THEN now() - i * interval '1 hour' "
                         "ELSE now() + interval '1 hour' END FROM generate_series(1, 5) i")));
  struct Step {
    const char* name;
    int limit;
    int64_t want_deleted;
    int64_t want_left;
  };
  // Steps run in order on shared rows. A limit of 0 or below deletes nothing; a limit of 2 removes
  // two of the three expired rows, leaving 3; a limit of 10 then finds only the last expired one,
  // leaving 2; a final run finds none.
  const Step kSteps[] = {
      {"no limit deletes nothing", 0, 0, 5},
      {"negative limit deletes nothing", -1, 0, 5},
      {"bounded by the limit", 2, 2, 3},
      {"only expired ones", 10, 1, 2},
      {"nothing left to purge", 10, 0, 2},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto n = repo_.PurgeExpiredIdempotencyKeys(Ctx(), s.limit);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, s.want_deleted);
    EXPECT_EQ(Count("SELECT count(*) FROM collaboration_idempotency_keys"), s.want_left);
  }
  // The oldest expiry went first, and the live records stay.
  EXPECT_EQ(Count("SELECT count(*) FROM collaboration_idempotency_keys WHERE "
                  "idempotency_key IN ('k4', 'k5')"),
            2);
}

// Expected split: the two "agent-dm." operations run at read committed, while the bare "agent-dm",
// the look-alike "agent-dmx.create" and every other listed operation run serializable.
TEST_F(EventsTest, IdempotentIsolationByOperation) {
  struct Case {
    const char* operation;
    const char* want;
  };
  const Case kCases[] = {
      {"agent-dm.create", "read committed"},
      {"agent-dm.send:agt_1:ses_1", "read committed"},
      {"agent-dm", "serializable"},
      {"agent-dmx.create", "serializable"},
      {"project.create", "serializable"},
      {"message.create:cnv_1", "serializable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operation);
    std::string seen;
    // run reports the isolation level of the transaction that Idempotent hands it.
    auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
      auto row = tx.QueryRow(Ctx(), "SHOW transaction_isolation");
      if (!row) return qor::Fail(row.error());
      seen = std::string(row->Text(0));
      return std::pair<std::string, int>("{}", 200);
    };
    // The empty key means nothing is recorded, so the cases cannot replay each other.
    auto r = repo_.Idempotent(Ctx(), kWorkspace, kActor, c.operation, "", "{}", run);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(seen, c.want);
  }
}

// first holds the workspace lock with an uncommitted event while a second thread begins its own
// mutation. The second must wait for that commit and then receive a higher sequence.
TEST_F(EventsTest, ConcurrentMutationsCommitInSequenceOrder) {
  auto first = repo_.BeginEventMutation(Ctx(), kWorkspace);
  ASSERT_TRUE(first);
  auto first_event = AppendEvent(Ctx(), *first, kWorkspace, Input(1));
  ASSERT_TRUE(first_event);

  // second_event is written only by the thread and read only after join, so it needs no atomic.
  std::atomic<bool> first_committed{false};
  std::atomic<bool> second_saw_commit{false};
  std::optional<Result<Event>> second_event;
  std::thread second([&] {
    auto tx = repo_.BeginEventMutation(Ctx(), kWorkspace);
    if (!tx) {
      second_event = qor::Fail(tx.error());
      return;
    }
    // first_committed is set just before the first commit, so true here shows the begin was still
    // blocked when the main thread stopped waiting.
    second_saw_commit = first_committed.load();
    second_event = AppendEvent(Ctx(), *tx, kWorkspace, Input(2));
    if (*second_event) {
      if (Status s = tx->Commit(Ctx()); !s) second_event = qor::Fail(s.error());
    }
  });

  // Wait (bounded) until the second transaction queues on the workspace lock.
  bool waiting = false;
  // Polls pg_locks for exactly one ungranted advisory lock, meaning the second thread is queued
  // behind first. It sleeps 2 ms between tries and gives up after 10 seconds.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !waiting && std::chrono::steady_clock::now() < deadline;) {
    waiting = Count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == 1;
    if (!waiting) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(waiting);
  first_committed = true;
  ASSERT_TRUE(first->Commit(Ctx()));
  second.join();

  ASSERT_TRUE(second_event.has_value());
  ASSERT_TRUE(*second_event) << second_event->error().Message();
  EXPECT_TRUE(second_saw_commit);
  EXPECT_GT((*second_event)->sequence, first_event->sequence);
  // Paging lists events by ascending sequence, so the first transaction's event must come first.
  auto page = repo_.Events(Ctx(), kWorkspace, "", 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].id, first_event->id);
  EXPECT_EQ(page->items[1].id, (*second_event)->id);
}

// The try form reports a held lock as an empty optional, not as an error. Locks on different
// workspaces do not block each other, and a free lock yields a read-committed transaction.
TEST_F(EventsTest, TryBeginOnHeldLockYieldsNothing) {
  auto held = repo_.BeginEventMutation(Ctx(), kWorkspace);
  ASSERT_TRUE(held);
  auto busy = repo_.TryBeginEventMutation(Ctx(), kWorkspace);
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_FALSE(busy->has_value());

  // Another workspace's lock is independent.
  auto other = repo_.TryBeginEventMutation(Ctx(), kOther);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_TRUE(other->has_value());

  // Releasing the held lock lets the next try succeed.
  ASSERT_TRUE(held->Rollback(Ctx()));
  auto free = repo_.TryBeginEventMutation(Ctx(), kWorkspace);
  ASSERT_TRUE(free) << free.error().Message();
  ASSERT_TRUE(free->has_value());
  auto row = (*free)->QueryRow(Ctx(), "SHOW transaction_isolation");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "read committed");

  // A malformed workspace id is an error, not an empty optional.
  auto bad = repo_.TryBeginEventMutation(Ctx(), "not-a-uuid");
  EXPECT_FALSE(bad);
}

// kOther gets 501 events so the limit clamping can be observed, and kWorkspace gets three events
// that are paged by hand.
TEST_F(EventsTest, EventPages) {
  // 501 events in the other workspace, 3 in ours.
  ASSERT_TRUE(pool_->ExecScript(
      Ctx(), qor::StrCat("INSERT INTO collaboration_events (workspace_id, scope_kind, scope_id, "
                         "event_type, aggregate_type, aggregate_id, aggregate_version) SELECT '",
                         kOther,
                         "', 'workspace', 'w', 'project.updated', 'project', 'prj_x', i "
                         "FROM generate_series(1, 501) i")));
  Event e1 = Append(kWorkspace, Input(1));
  Event e2 = Append(kWorkspace, Input(2));
  Event e3 = Append(kWorkspace, Input(3));

  struct Case {
    const char* name;
    const char* workspace;
    std::string after;
    int limit;
    size_t want_items;
    bool want_cursor;
  };
  // Limits of 0, below 0 or above 500 fall back to 100, while 500 itself is allowed. A cursor
  // appears only when more events follow: 3 events with limit 3 give none, and limit 2 gives one.
  const Case kCases[] = {
      {"zero means 100", kOther, "", 0, 100, true},
      {"negative means 100", kOther, "", -1, 100, true},
      {"above 500 means 100", kOther, "", 501, 100, true},
      {"500 is allowed", kOther, "", 500, 500, true},
      {"exactly the limit left", kWorkspace, "", 3, 3, false},
      {"limit plus one left", kWorkspace, "", 2, 2, true},
      {"after a cursor", kWorkspace, e1.id, 5, 2, false},
      {"after the newest", kWorkspace, e3.id, 5, 0, false},
      {"no events", kEmpty, "", 5, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto page = repo_.Events(Ctx(), c.workspace, c.after, c.limit);
    ASSERT_TRUE(page) << page.error().Message();
    ASSERT_EQ(page->items.size(), c.want_items);
    if (c.want_cursor) {
      // The cursor is the id of the last item returned.
      EXPECT_EQ(page->next_cursor, page->items.back().id);
    } else {
      EXPECT_EQ(page->next_cursor, "");
    }
    // Items must be in strictly rising sequence order on every page.
    for (size_t i = 1; i < page->items.size(); ++i) {
      EXPECT_LT(page->items[i - 1].sequence, page->items[i].sequence);
    }
  }

  // Walks the three events in pages of two: passing the first page's cursor yields e3 alone.
  auto two = repo_.Events(Ctx(), kWorkspace, "", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->items[0].id, e1.id);
  EXPECT_EQ(two->items[1].id, e2.id);
  // The empty payload stored by Append reads back as "{}".
  EXPECT_EQ(two->items[0].payload, "{}");
  auto rest = repo_.Events(Ctx(), kWorkspace, two->next_cursor, 2);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->items[0].id, e3.id);

  // A page is written as its encoded events under "items", with "nextCursor" omitted when empty;
  // an empty items array is still written when a cursor is present.
  std::string page_json;
  qor::json::Writer w(page_json);
  WriteJson(w, *rest);
  EXPECT_EQ(page_json, qor::StrCat(R"({"items":[)", EncodeEvent(e3), "]}"));
  page_json.clear();
  qor::json::Writer w2(page_json);
  WriteJson(w2, EventPage{{}, "evt_next"});
  EXPECT_EQ(page_json, R"({"items":[],"nextCursor":"evt_next"})");
}

// A cursor must name an event in the requested workspace. Both another workspace's event id and an
// id with no event behind it give not-found rather than an empty page.
TEST_F(EventsTest, EventPageCursorOfAnotherWorkspaceIsNotFound) {
  Event foreign = Append(kOther, Input(1));
  Append(kWorkspace, Input(1));
  for (const std::string& after : {foreign.id, std::string("evt_00000000000000000000000000000000")}) {
    SCOPED_TRACE(after);
    auto page = repo_.Events(Ctx(), kWorkspace, after, 10);
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().Is(domain::ErrNotFound)) << page.error().Message();
  }
}

// Empty string when the workspace has no events; otherwise the id of its newest event, ignoring
// events of other workspaces.
TEST_F(EventsTest, LatestCursor) {
  auto none = repo_.LatestCursor(Ctx(), kWorkspace);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, "");
  Append(kWorkspace, Input(1));
  Event last = Append(kWorkspace, Input(2));
  Append(kOther, Input(1));
  auto latest = repo_.LatestCursor(Ctx(), kWorkspace);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, last.id);
}

// Classify must map foreign-key, unique, check and exclusion violations and serialization failures
// to a conflict matching domain::ErrConflict. Other database errors, deadlocks included, must pass
// through with message and SQLSTATE unchanged.
TEST_F(EventsTest, ClassifyRealErrors) {
  Event e = Append(kWorkspace, Input(1));
  struct Case {
    const char* name;
    std::string sql;
    const qor::Sentinel* want;  // null: unchanged
    std::string_view sqlstate;  // kept by an unchanged error
  };
  // Updating a stored event trips the append-only guard, which raises its own SQLSTATE rather than
  // an integrity error.
  const Case kCases[] = {
      {"update of an event", qor::StrCat("UPDATE collaboration_events SET scope_id = 'x' WHERE id = '", e.id, "'"),
       nullptr, qor::pg::kObjectNotInPrerequisiteState},
      {"malformed uuid", "SELECT id FROM workspaces WHERE id = 'nope'", nullptr,
       qor::pg::kInvalidTextRepresentation},
      {"foreign key", qor::StrCat("INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES ('",
                                  kWorkspace, "', '99999999-9999-4999-8999-999999999999', 'member')"),
       &domain::ErrConflict, ""},
      {"unique", qor::StrCat("INSERT INTO workspaces (id, name, slug) VALUES ('", kWorkspace, "', 'X', 'x')"),
       &domain::ErrConflict, ""},
      {"check", "INSERT INTO workspaces (name, slug) VALUES ('', 'valid-slug')", &domain::ErrConflict, ""},
      {"exclusion", "DO $$ BEGIN RAISE EXCEPTION 'x' USING ERRCODE = '23P01'; END $$", &domain::ErrConflict, ""},
      {"serialization", "DO $$ BEGIN RAISE EXCEPTION 'x' USING ERRCODE = '40001'; END $$", &domain::ErrConflict,
       ""},
      {"deadlock stays", "DO $$ BEGIN RAISE EXCEPTION 'x' USING ERRCODE = '40P01'; END $$", nullptr,
       qor::pg::kDeadlockDetected},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = pool_->Exec(Ctx(), c.sql);
    ASSERT_FALSE(r);
    Error got = Classify(r.error());
    if (c.want != nullptr) {
      EXPECT_TRUE(got.Is(*c.want)) << got.Message();
      EXPECT_EQ(got.kind(), qor::ErrorKind::kConflict);
    } else {
      EXPECT_EQ(got.Message(), r.error().Message());
      EXPECT_EQ(qor::pg::SqlState(got), c.sqlstate);
      EXPECT_FALSE(got.Is(domain::ErrConflict));
      EXPECT_FALSE(got.Is(domain::ErrNotFound));
    }
  }
  // The append-only guard's message text is checked on the raw Postgres error info.
  auto append_only = pool_->Exec(Ctx(), qor::StrCat("UPDATE collaboration_events SET scope_id = 'x' WHERE id = '",
                                                    e.id, "'"));
  ASSERT_FALSE(append_only);
  const qor::pg::PgErrorInfo* info = qor::pg::ErrorInfo(append_only.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->message, "collaboration events are append-only");

  // A query that returns no row classifies as not-found, an error without Postgres details keeps
  // its message, and an OK status stays OK.
  auto none = pool_->QueryRow(Ctx(), "SELECT 1 WHERE false");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Classify(none.error()).Is(domain::ErrNotFound));
  Error plain(qor::ErrorKind::kUnavailable, "connection lost");
  EXPECT_EQ(Classify(plain).Message(), "connection lost");
  EXPECT_TRUE(Classify(Status()));
}

// Every template must be non-null, have a unique type, use one of the seven listed scope kinds and
// name an aggregate type, and there must be 60 of them in all.
TEST(EventTemplates, ClosedListOfDistinctTypes) {
  std::set<std::string_view> types;
  for (const EventTemplate* t : kEventTemplates) {
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(types.insert(t->type).second) << t->type;
    EXPECT_TRUE(std::set<std::string_view>({"workspace", "project", "channel", "document", "agent",
                                            "session", "connector"})
                    .contains(t->scope_kind))
        << t->type;
    EXPECT_FALSE(t->aggregate_type.empty()) << t->type;
  }
  EXPECT_EQ(types.size(), 60u);
  // NewEventInput takes type, scope kind and aggregate type from the template.
  EventInput in = NewEventInput(kAgentRunRuntimeEvent);
  EXPECT_EQ(in.scope_kind, "session");
  EXPECT_EQ(in.type, "agent.run.runtime_event");
  EXPECT_EQ(in.aggregate_type, "agent_run_runtime");
}

}  // namespace
}  // namespace keelhouse::collaboration
