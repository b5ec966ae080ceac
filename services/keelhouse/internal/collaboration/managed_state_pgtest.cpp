/*
 * Runs the managed-state code against a real Postgres database: the version read, the long poll
 * and its applied-version record, the listener's readiness, the triggers that raise versions, and
 * the snapshot and inventory reads. The suite builds one pool, one Postgres wrapper and one
 * Service, and runs the Service's listener on its own thread until teardown cancels and joins it.
 * Before each test, SetUp waits for the listener to be ready, installs a fresh fake connector
 * resolver, and inserts two fixtures with one agent each. It then drains pending notifications
 * with a marker, so a wait begun in a test is woken only by that test's changes. Tests read
 * versions and applied versions straight from the tables to check what the code returned.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/managed_state.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/collaboration/testdata/service_test.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testdata::As;

// Answers from a table keyed by installation id; ids missing from it are forbidden.
class FakeConnectors final : public ConnectorInstallationAccessResolver {
 public:
  // Each installation id's answer. An id with no entry is refused with domain::ErrForbidden, which
  // the snapshot treats as a refusal: the installation is asked about but left out of the result.
  std::map<std::string, Result<ConnectorInstallationAccess>> answers;
  // Runs before each answer is looked up, even for refused ids. This lets a test change the
  // database in the middle of a snapshot read, as the conflict test does by bumping the version.
  std::function<void()> on_call;
  // Cleared by InsertSnapshotData. Tests compare the whole sequence, so the order in which
  // installations are asked about is checked too.
  std::vector<std::string> calls;  // "resolve:<id>:<session>:<project>" or "inspect:<id>"

  // Records the session and project it was asked with, so a test can see that each installation
  // was resolved in the scope of the session being snapshotted.
  Result<ConnectorInstallationAccess> ResolveConnectorInstallationAccess(
      const qor::Ctx&, const domain::Principal&, std::string_view, std::string_view installation_id,
      std::string_view, std::string_view session_id, std::string_view project_id) override {
    calls.push_back(qor::StrCat("resolve:", installation_id, ":", session_id, ":", project_id));
    return Answer(installation_id);
  }
  // Used by the inventory path, which passes no session or project; recorded as a bare "inspect:"
  // entry.
  Result<ConnectorInstallationAccess> InspectConnectorInstallation(
      const qor::Ctx&, const domain::Principal&, std::string_view, std::string_view installation_id,
      std::string_view) override {
    calls.push_back(qor::StrCat("inspect:", installation_id));
    return Answer(installation_id);
  }

 private:
  // Returns the table's Result as stored, so a test can plant an error of any kind, as
  // ResolverErrorsOtherThanRefusalsEndTheSnapshot does.
  Result<ConnectorInstallationAccess> Answer(std::string_view id) {
    if (on_call) on_call();
    auto it = answers.find(std::string(id));
    if (it == answers.end()) return qor::Fail(domain::ErrForbidden);
    return it->second;
  }
};

// The static members are shared by every test. They are created on the heap in SetUpTestSuite and
// deleted in TearDownTestSuite, each after the objects that use it.
class ManagedStateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pool is released into a raw pointer so it lives for the whole suite. It is deleted only
    // at teardown, after the Service and the Postgres wrapper built on it.
    auto pool = database::FreshTestPool(8);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = pool->release();
    db_ = new Postgres(*pool_);
    auto service = Service::New(db_, {});
    ASSERT_TRUE(service) << service.error().Message();
    service_ = service->release();
    // The listener gets a cancellable background context. Teardown calls the saved cancel
    // function, RunManagedNotifications then returns Ok, and the EXPECT in the thread checks that.
    auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
    stop_listener_ = new qor::CancelFunc(cancel);
    // The init-capture copies ctx into the lambda, because a structured binding cannot be captured
    // by name before C++20.
    listener_ = new std::thread([ctx = ctx] {
      Status s = service_->RunManagedNotifications(ctx);
      EXPECT_TRUE(s) << s.error().Message();
    });
  }
  static void TearDownTestSuite() {
    // Cancel must come before join: the listener blocks until its context ends, so joining first
    // would hang the suite.
    if (stop_listener_ != nullptr) (*stop_listener_)();
    if (listener_ != nullptr) listener_->join();
    delete listener_;
    delete stop_listener_;
    delete service_;
    delete db_;
    delete pool_;
  }

  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    // A previous test may have killed the listener's connection. Long polls are refused while the
    // registry is not ready, so each test waits for it.
    ASSERT_TRUE(AwaitReady(true)) << "the listener never connected";
    // Replaces whatever an earlier test configured, including the counting retry installed by the
    // conflict test. connectors_ is a member, so each test gets an empty fake.
    service_->ConfigureManagedState({&connectors_, {}});
    // f_ is the workspace under test. g_ is a second workspace, used to show that changes and
    // agents do not cross between workspaces.
    auto f = testdata::InsertFixture(*pool_, Ctx());
    ASSERT_TRUE(f) << f.error().Message();
    f_ = *f;
    auto g = testdata::InsertFixture(*pool_, Ctx());
    ASSERT_TRUE(g) << g.error().Message();
    g_ = *g;
    agent_ = InsertAgent(f_.workspace_id, "Scout");
    other_agent_ = InsertAgent(g_.workspace_id, "Other");
    // Done last, after every insert of the setup, because those inserts raise versions and so send
    // notifications of their own.
    SettleNotifications();
  }

  // The listener hands on the notifications of the setup (and of earlier tests) later; a
  // wait begun before they arrive would be woken by them. They arrive in order, so once a
  // marker sent after them is seen, they all were.
  void SettleNotifications() {
    // The registry keys waiters by the notification's payload string. A marker built from this
    // test's workspace id is unique to the test and is not a UUID, so no trigger sends it.
    const std::string marker = "settle-" + f_.workspace_id;
    // Subscribing before the notify is what makes this wait sound: a signal that lands between
    // pg_notify and Wait is kept by the subscription and not lost.
    auto seen = Hub().Subscribe(marker);
    Exec("SELECT pg_notify($1, $2)", {std::string(kManagedStateChannel), marker});
    // If the marker is not seen within 10 s, the listener is not delivering, and the test stops
    // here.
    ASSERT_EQ(seen.Wait(Ctx(), 10s), ManagedNotifications::WakeReason::kSignalled);
  }

  // Each database call and wait gets its own 30 second deadline, so a hung query fails one test
  // instead of stalling the run.
  static qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(30s); }

  static ManagedNotifications& Hub() { return service_->managed_notifications(); }

  // Waits for the listener to report that state. Each round subscribes, which reads the
  // state and the registration together, and sleeps on the subscription: every change of
  // the listener's state wakes all subscriptions, so no change is missed.
  static bool AwaitReady(bool want) {
    // Gives up after 20 s in all. A reconnecting listener pauses a second between attempts, so
    // this leaves room for several.
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      // No workspace uses this key, so only the listener's wake-ups of all workspaces end this
      // wait.
      auto sub = Hub().Subscribe("listener-state");
      if (sub.ready() == want) return true;
      // The wake reason is ignored: any wake-up or timeout loops back, resubscribes and reads
      // ready again.
      sub.Wait(qor::Ctx::Background(), until - Clock::now());
    }
    // After the deadline, one last look at the registry's state decides the answer.
    return Hub().Ready() == want;
  }

  // The ASSERT returns only from this helper. The caller goes on after a failed statement, though
  // gtest has already marked the test failed.
  void Exec(std::string_view sql, std::initializer_list<qor::pg::Param> params) {
    auto n = pool_->Exec(Ctx(), sql, params);
    ASSERT_TRUE(n) << sql << ": " << n.error().Message();
  }

  // EXPECT rather than ASSERT, because the helper returns a value. On failure it returns an empty
  // id.
  std::string InsertAgent(const std::string& ws, std::string_view name) {
    auto row = pool_->QueryRow(
        Ctx(), "INSERT INTO agents (workspace_id, name) VALUES ($1::uuid, $2) RETURNING id",
        {ws, name});
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? std::string(row->Text(0)) : std::string();
  }

  // Uses the same default of 1 that ManagedVersion applies to a workspace with no row, so the two
  // values can be compared directly; -1 means the query failed.
  int64_t Version(const std::string& ws) {
    auto row = pool_->QueryRow(Ctx(),
                               "SELECT COALESCE((SELECT version FROM runtime_managed_versions "
                               "WHERE workspace_id = $1::uuid), 1)",
                               {ws});
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? *row->Get<int64_t>(0) : -1;
  }

  // Gives nullopt both when the agent has no applied row and when the query fails; the EXPECT
  // tells the two apart.
  std::optional<int64_t> Applied(const std::string& ws, const std::string& agent) {
    auto rows = pool_->Query(
        Ctx(),
        "SELECT version FROM runtime_managed_applied WHERE workspace_id = $1::uuid "
        "AND agent_id = $2",
        {ws, agent});
    EXPECT_TRUE(rows);
    if (!rows || rows->empty()) return std::nullopt;
    return *rows->front().Get<int64_t>(0);
  }

  // A new membership is the managed change the tests use to raise a workspace's version through
  // the triggers. Each call inserts a new user.
  void AddMember(const std::string& ws) {
    auto user = testdata::InsertUser(*pool_, Ctx(), "late");
    ASSERT_TRUE(user);
    ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), ws, *user, "member"));
  }

  // Agent sessions of agent_ in the public project and their installations, for snapshots.
  void InsertSnapshotData() {
    const std::string& ws = f_.workspace_id;
    const std::string& prj = f_.public_project_id;
    // The member becomes a contributor of the public project, the project role that
    // SnapshotOfAProjectSession expects for the member.
    ASSERT_TRUE(testdata::InsertProjectMember(*pool_, Ctx(), ws, prj, f_.member_id,
                                              "contributor"));
    Exec("INSERT INTO agent_project_grants (workspace_id, agent_id, project_id) "
         "VALUES ($1::uuid, $2, $3)",
         {ws, agent_, prj});
    // Three sessions: _prj in the public project, _dm private with no project, and _old archived.
    // Building their ids from the agent id ($4) keeps them distinct between tests.
    Exec("INSERT INTO agent_sessions (id, workspace_id, agent_id, project_id, visibility, "
         "archived_at) VALUES ($4 || '_prj', $1::uuid, $2, $3, 'project', NULL), "
         "($4 || '_dm', $1::uuid, $2, NULL, 'private', NULL), "
         "($4 || '_old', $1::uuid, $2, NULL, 'private', now())",
         {ws, agent_, prj, agent_});
    // The member joins all three sessions but the admin joins only _prj, so SnapshotRefusals can
    // refuse the admin on _dm as a non-participant.
    Exec("INSERT INTO agent_session_participants (workspace_id, session_id, user_id) "
         "VALUES ($1::uuid, $2 || '_prj', $3::uuid), ($1::uuid, $2 || '_prj', $4::uuid), "
         "($1::uuid, $2 || '_dm', $3::uuid), ($1::uuid, $2 || '_old', $3::uuid)",
         {ws, agent_, f_.member_id, f_.admin_id});
    // Six installations: connected ones for the workspace, this project and the private project,
    // one the fake will refuse, one pending and one revoked. The suffix keeps their global ids
    // distinct.
    Exec("INSERT INTO connector_installations (id, workspace_id, project_id, catalog_id, "
         "capability, provider, display_name, scope_kind, status, revoked_at) VALUES "
         "('cni_ws' || $4, $1::uuid, NULL, 'c', 'files', 'p', 'Workspace one', 'workspace', 'connected', "
         "NULL), "
         "('cni_prj' || $4, $1::uuid, $2, 'c', 'files', 'p', 'Project one', 'project', 'connected', NULL), "
         "('cni_other' || $4, $1::uuid, $3, 'c', 'files', 'p', 'Other project', 'project', 'connected', "
         "NULL), "
         "('cni_denied' || $4, $1::uuid, NULL, 'c', 'files', 'p', 'Denied', 'workspace', 'connected', "
         "NULL), "
         "('cni_pending' || $4, $1::uuid, NULL, 'c', 'files', 'p', 'Pending', 'workspace', 'pending', "
         "NULL), "
         "('cni_revoked' || $4, $1::uuid, NULL, 'c', 'files', 'p', 'Revoked', 'workspace', 'connected', "
         "now())",
         {ws, prj, f_.private_project_id, suffix()});
    // cni_denied gets no answer, so it is refused. Pending and revoked do get answers, so they
    // would show up if they were ever asked about; their absence shows the query filtered them
    // out.
    connectors_.answers.clear();
    auto tools = [](std::vector<std::string> names) {
      ConnectorInstallationAccess a;
      a.tool_names = std::move(names);
      return a;
    };
    connectors_.answers.emplace("cni_ws" + suffix(), tools({"files.read", "files.write"}));
    connectors_.answers.emplace("cni_prj" + suffix(), tools({"issues"}));
    connectors_.answers.emplace("cni_other" + suffix(), tools({"x"}));
    connectors_.answers.emplace("cni_pending" + suffix(), tools({"x"}));
    connectors_.answers.emplace("cni_revoked" + suffix(), tools({"x"}));
    connectors_.calls.clear();
  }
  // Installation ids are global: the agent id keeps them apart between tests.
  std::string suffix() const { return "_" + agent_.substr(4, 12); }
  // The session id is the agent id plus the given suffix. Only _prj gets a project, matching the
  // session inserted as a project session.
  ResourceScope SessionScope(std::string_view session) const {
    ResourceScope s;
    s.workspace_id = f_.workspace_id;
    s.agent_id = agent_;
    s.session_id = agent_ + std::string(session);
    if (session == "_prj") s.project_id = f_.public_project_id;
    return s;
  }

  // Serializes a state the way the service would, so a test can look for fragments of the JSON.
  static std::string Encode(const ManagedState& s) {
    std::string out;
    qor::json::Writer w(out);
    WriteJson(w, s);
    return out;
  }

  static qor::pg::Pool* pool_;
  static Postgres* db_;
  static Service* service_;
  static std::thread* listener_;
  static qor::CancelFunc* stop_listener_;

  testdata::Fixture f_;
  testdata::Fixture g_;
  std::string agent_;
  std::string other_agent_;
  FakeConnectors connectors_;
};

// Out-of-class definitions, needed for non-inline static members. They start null, so teardown's
// checks and deletes do no harm when setup failed partway.
qor::pg::Pool* ManagedStateTest::pool_ = nullptr;
Postgres* ManagedStateTest::db_ = nullptr;
Service* ManagedStateTest::service_ = nullptr;
std::thread* ManagedStateTest::listener_ = nullptr;
qor::CancelFunc* ManagedStateTest::stop_listener_ = nullptr;

TEST_F(ManagedStateTest, VersionReadRefusesGoneWorkspacesAndAgents) {
  struct Case {
    const char* name;
    const char* prepare;  // $1 workspace, $2 agent
    std::string workspace;
    std::string agent;
  };
  // Each case runs its prepare statement first, and the changes pile up. The deleted-agent case
  // leaves other_agent_ deleted, and the deletion-requested case marks f_ for deletion. The "IS
  // NOT NULL" conditions only make each statement use both parameters, so Postgres can give each a
  // type.
  const Case kCases[] = {
      {"unknown agent", nullptr, f_.workspace_id, "agt_missing"},
      {"agent of another workspace", nullptr, f_.workspace_id, other_agent_},
      {"deleted agent", "UPDATE agents SET deleted_at = now() WHERE id = $2 AND $1::uuid IS NOT NULL",
       g_.workspace_id, other_agent_},
      {"deletion requested",
       "UPDATE workspaces SET deletion_requested_at = now() WHERE id = $1::uuid AND $2::text IS NOT NULL",
       f_.workspace_id, agent_},
      {"unknown workspace", nullptr, "99999999-9999-4999-8999-999999999999", agent_},
      {"not a UUID", nullptr, "workspace", agent_},
  };
  // The live version first, before the cases change the rows.
  auto live = ManagedVersion(*db_, Ctx(), f_.workspace_id, agent_);
  // This read must come before the loop, because a later case marks f_'s workspace for deletion.
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(*live, Version(f_.workspace_id));
  EXPECT_GT(*live, 1);  // the fixture's inserts bumped it
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.prepare != nullptr) Exec(c.prepare, {c.workspace, c.agent});
    auto v = ManagedVersion(*db_, Ctx(), c.workspace, c.agent);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(domain::ErrNotFound)) << v.error().Message();
    // The service's long poll returns the same not-found error with after 0, before it would ever
    // wait.
    auto polled = service_->WaitManagedVersion(Ctx(), c.workspace, c.agent, 0);
    ASSERT_FALSE(polled);
    EXPECT_TRUE(polled.error().Is(domain::ErrNotFound)) << polled.error().Message();
  }
}

TEST_F(ManagedStateTest, VersionReadOfAWorkspaceWithoutRowIsOne) {
  // With the row gone, the read falls back to version 1.
  Exec("DELETE FROM runtime_managed_versions WHERE workspace_id = $1::uuid AND $2::text IS NOT NULL",
       {f_.workspace_id, agent_});
  auto v = ManagedVersion(*db_, Ctx(), f_.workspace_id, agent_);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, 1);
}

TEST_F(ManagedStateTest, LongPollAnswersAtOnceUnlessAfterIsCurrent) {
  // Two bumps guarantee current is at least 3, so current - 2 is still a positive version for the
  // last case.
  Exec("SELECT bump_runtime_managed_version($1::uuid), bump_runtime_managed_version($1::uuid)",
       {f_.workspace_id});
  const int64_t current = Version(f_.workspace_id);
  ASSERT_GE(current, 3);
  struct Case {
    const char* name;
    int64_t after;
    std::optional<int64_t> want_applied;  // the stored applied version afterwards
  };
  // The cases share one applied row, in order. after 0 records nothing. current + 5 has not been
  // reached, so nothing is recorded. current - 1 is recorded. current - 2 keeps the stored current
  // - 1. Each returns at once because after differs from current.
  const Case kCases[] = {
      {"no applied version yet", 0, std::nullopt},
      {"after ahead of the version", current + 5, std::nullopt},
      {"after behind", current - 1, current - 1},
      {"a smaller report keeps the greater", current - 2, current - 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto v = service_->WaitManagedVersion(Ctx(), f_.workspace_id, agent_, c.after);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, current);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(Applied(f_.workspace_id, agent_), c.want_applied);
  }
  EXPECT_EQ(Hub().WaitingWorkspaces(), 0u);  // every return released its subscription
}

TEST_F(ManagedStateTest, LongPollReturnsEarlyWhenAMemberJoins) {
  const int64_t current = Version(f_.workspace_id);
  const auto start = Clock::now();
  // Waits with after equal to the current version. If AddMember lands before the poll subscribes,
  // the first read already returns the new version, so either way the result is greater.
  auto waiting = std::async(std::launch::async, [&] {
    return service_->WaitManagedVersion(Ctx(), f_.workspace_id, agent_, current);
  });
  AddMember(f_.workspace_id);
  auto v = waiting.get();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_GT(*v, current);
  EXPECT_LT(Clock::now() - start, 4s);  // well before the 5 second wait ends
  // current was reached when the poll began, so it is recorded as the agent's applied version.
  EXPECT_EQ(Applied(f_.workspace_id, agent_), current);
}

TEST_F(ManagedStateTest, AChangeInAnotherWorkspaceDoesNotEndTheWait) {
  const int64_t a_current = Version(f_.workspace_id);
  const int64_t b_current = Version(g_.workspace_id);
  constexpr auto kWait = 1500ms;
  const auto start = Clock::now();
  // A's wait is short (1.5 s); B's is 30 s, so only B's notification can end B early. Elapsed time
  // is measured from a start taken before either thread.
  auto a = std::async(std::launch::async, [&] {
    auto v = WaitManagedVersion(*db_, Hub(), Ctx(), f_.workspace_id, agent_, a_current, kWait);
    return std::make_pair(std::move(v), Clock::now() - start);
  });
  auto b = std::async(std::launch::async, [&] {
    return WaitManagedVersion(*db_, Hub(), Ctx(), g_.workspace_id, other_agent_, b_current,
                              30s);
  });
  // Both must be subscribed before the change, or the test proves nothing for A.
  const auto until = Clock::now() + 10s;
  while (Hub().WaitingWorkspaces() < 2 && Clock::now() < until) std::this_thread::yield();
  // WaitingWorkspaces counts workspaces with at least one waiter, so 2 means both polls have
  // subscribed.
  ASSERT_EQ(Hub().WaitingWorkspaces(), 2u);
  AddMember(g_.workspace_id);
  auto b_version = b.get();
  ASSERT_TRUE(b_version) << b_version.error().Message();
  EXPECT_GT(*b_version, b_current);
  EXPECT_LT(Clock::now() - start, kWait);  // B woke early ...
  auto [a_version, a_elapsed] = a.get();
  ASSERT_TRUE(a_version) << a_version.error().Message();
  // A's version did not move, and it returned only after its full wait: g's notification reached
  // no waiter of f.
  EXPECT_EQ(*a_version, a_current);
  EXPECT_GE(a_elapsed, kWait);  // ... while A waited its whole time
}

TEST_F(ManagedStateTest, LongPollsFailWhileTheListenerIsDownAndRecover) {
  const int64_t current = Version(f_.workspace_id);
  auto waiting = std::async(std::launch::async, [&] {
    return service_->WaitManagedVersion(Ctx(), f_.workspace_id, agent_, current);
  });
  const auto until = Clock::now() + 10s;
  while (Hub().WaitingWorkspaces() < 1 && Clock::now() < until) std::this_thread::yield();
  const auto start = Clock::now();
  // Ends every backend in this database whose application_name is the listener's. Exactly one must
  // be found: the listener keeps a single connection.
  auto killed = pool_->QueryRow(Ctx(),
                                "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                "WHERE application_name = $1 AND datname = current_database()",
                                {std::string(kManagedListenerName)});
  ASSERT_TRUE(killed) << killed.error().Message();
  ASSERT_EQ(*killed->Get<int64_t>(0), 1);
  // The wait in progress wakes with the loss and answers the version read again.
  auto woken = waiting.get();
  ASSERT_TRUE(woken) << woken.error().Message();
  // The version is still current, so the wake came from the lost connection. The poll read again
  // and returned the unchanged version even though it equals after.
  EXPECT_EQ(*woken, current);
  EXPECT_LT(Clock::now() - start, 4s);

  // The listener waits a second before reconnecting, which leaves a window in which the registry
  // reads not ready.
  ASSERT_TRUE(AwaitReady(false));
  // Refused before any read, even with after 0, while the registry is not ready.
  auto refused = service_->WaitManagedVersion(Ctx(), f_.workspace_id, agent_, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrManagedNotificationsUnavailable));
  EXPECT_EQ(refused.error().Message(), "managed state notifications unavailable");
  EXPECT_EQ(refused.error().kind(), qor::ErrorKind::kUnavailable);

  ASSERT_TRUE(AwaitReady(true));
  auto again = service_->WaitManagedVersion(Ctx(), f_.workspace_id, agent_, 0);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, current);
  // And notifications flow on the new connection.
  auto woken_again = std::async(std::launch::async, [&] {
    return service_->WaitManagedVersion(Ctx(), f_.workspace_id, agent_, current);
  });
  AddMember(f_.workspace_id);
  auto v = woken_again.get();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_GT(*v, current);
}

TEST_F(ManagedStateTest, ListenerEndsWithItsContextAndLeavesTheRegistryNotReady) {
  // A private registry with its own listener, so cancelling it leaves the suite's listener
  // untouched.
  ManagedNotifications hub;
  auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return RunManagedNotifications(ctx, pool_->Config().conninfo, hub);
  });
  {
    // The same loop as AwaitReady, run on this private registry.
    const auto until = Clock::now() + 20s;
    bool ready = false;
    while (!ready && Clock::now() < until) {
      auto sub = hub.Subscribe("listener-state");
      ready = sub.ready();
      if (!ready) sub.Wait(qor::Ctx::Background(), until - Clock::now());
    }
    ASSERT_TRUE(ready);
  }
  // Subscribed while ready. The listener's final not-ready wake-up of all workspaces must reach
  // it.
  auto waiter = hub.Subscribe(f_.workspace_id);
  EXPECT_TRUE(waiter.ready());
  cancel();
  Status s = run.get();
  EXPECT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(hub.Ready());
  // The signal came before Wait, so Wait returns kSignalled at once even with a zero timeout.
  EXPECT_EQ(waiter.Wait(qor::Ctx::Background(), 0s), ManagedNotifications::WakeReason::kSignalled);

  // Bounded, so that a string the parser accepted would end the test rather than hang it.
  Status bad = RunManagedNotifications(qor::Ctx::Background().WithTimeout(5s),
                                       "host='unterminated", hub);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), qor::ErrorKind::kInternal);
}

TEST_F(ManagedStateTest, TriggersRaiseTheVersionForManagedChangesOnly) {
  // A private session with no project, which the "session project" case later moves into the
  // public project.
  Exec("INSERT INTO agent_sessions (id, workspace_id, agent_id, visibility) "
       "VALUES ($2 || '_t', $1::uuid, $2, 'private')",
       {f_.workspace_id, agent_});
  // A user in both workspaces, so renaming them must raise both workspaces' versions.
  auto user = testdata::InsertUser(*pool_, Ctx(), "both");
  ASSERT_TRUE(user);
  ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), f_.workspace_id, *user, "member"));
  ASSERT_TRUE(testdata::InsertMembership(*pool_, Ctx(), g_.workspace_id, *user, "member"));
  struct Case {
    const char* name;
    const char* sql;  // $1 workspace, $2 agent, $3 project, $4 user
    bool f_raised;
    bool g_raised;
  };
  // Cases run in order on the same rows. A title change is not a managed change. A project change
  // touches only f. A rename of a user who belongs to both workspaces touches both. The "IS NOT
  // NULL" conditions only make every parameter used.
  const Case kCases[] = {
      {"session title only",
       "UPDATE agent_sessions SET title = 'renamed', version = version + 1, updated_at = now() "
       "WHERE id = $2 || '_t' AND workspace_id = $1::uuid AND $3::text IS NOT NULL AND $4::uuid IS NOT NULL",
       false, false},
      {"session project",
       "UPDATE agent_sessions SET project_id = $3, visibility = 'project' WHERE id = $2 || '_t' "
       "AND workspace_id = $1::uuid AND $4::uuid IS NOT NULL",
       true, false},
      {"user name of a member of both",
       "UPDATE users SET name = 'Renamed' WHERE id = $4::uuid AND $1::uuid IS NOT NULL "
       "AND $2::text IS NOT NULL AND $3::text IS NOT NULL",
       true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t f_before = Version(f_.workspace_id);
    const int64_t g_before = Version(g_.workspace_id);
    Exec(c.sql, {f_.workspace_id, agent_, f_.public_project_id, *user});
    // Other rows' triggers may add bumps of their own; only whether it moved matters.
    EXPECT_EQ(Version(f_.workspace_id) > f_before, c.f_raised);
    EXPECT_EQ(Version(g_.workspace_id) > g_before, c.g_raised);
  }
}

TEST_F(ManagedStateTest, SnapshotOfAProjectSession) {
  InsertSnapshotData();
  // The member reads as a participant of the project session.
  auto state = service_->ManagedState(Ctx(), As(f_.member_id), SessionScope("_prj"));
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->version, Version(f_.workspace_id));
  EXPECT_EQ(state->session_id, agent_ + "_prj");
  // The project's members and the workspace's owners and admins, by user id; the guest is
  // neither.
  std::map<std::string, std::pair<std::string, std::string>> want = {
      {f_.owner_id, {"owner", ""}},
      {f_.admin_id, {"admin", ""}},
      {f_.member_id, {"member", "contributor"}},
  };
  // std::map orders the expected members by user id, and they are compared one by one, so the
  // snapshot's members must come in that same order.
  ASSERT_EQ(state->members.size(), want.size());
  auto it = want.begin();
  for (const ManagedMember& m : state->members) {
    SCOPED_TRACE(m.id);
    EXPECT_EQ(m.id, it->first);
    EXPECT_EQ(m.workspace_role, it->second.first);
    EXPECT_EQ(m.project_role, it->second.second);
    EXPECT_FALSE(m.name.empty());
    ++it;
  }
  // The workspace's and the project's connected installations; denied left out; revoked,
  // pending and other projects' never asked about.
  ASSERT_EQ(state->connectors.size(), 2u);
  EXPECT_EQ(state->connectors[0].id, "cni_prj" + suffix());
  EXPECT_EQ(state->connectors[0].project_id, f_.public_project_id);
  EXPECT_EQ(state->connectors[0].scope, "project");
  EXPECT_EQ(state->connectors[0].tool_names, std::vector<std::string>{"issues"});
  EXPECT_EQ(state->connectors[1].id, "cni_ws" + suffix());
  EXPECT_EQ(state->connectors[1].name, "Workspace one");
  EXPECT_EQ(state->connectors[1].version, 1);
  EXPECT_EQ(state->connectors[1].tool_names,
            (std::vector<std::string>{"files.read", "files.write"}));
  const std::string session = agent_ + "_prj";
  // The resolver was asked about the three candidates in id order, each with the session and its
  // project. Pending, revoked and other-project installations never reached it.
  EXPECT_EQ(connectors_.calls,
            (std::vector<std::string>{
                "resolve:cni_denied" + suffix() + ":" + session + ":" + f_.public_project_id,
                "resolve:cni_prj" + suffix() + ":" + session + ":" + f_.public_project_id,
                "resolve:cni_ws" + suffix() + ":" + session + ":" + f_.public_project_id}));
  const std::string json = Encode(*state);
  // The version is written as a JSON string of decimal digits, not as a number.
  EXPECT_NE(json.find("\"version\":\"" + std::to_string(state->version) + "\""),
            std::string::npos)
      << json;
}

TEST_F(ManagedStateTest, SnapshotOfASessionWithoutProjectListsEveryMember) {
  InsertSnapshotData();
  // A session with no project lists every workspace member, the guest included, with no project
  // role. Only the workspace installation remains, because the refused one is dropped.
  auto state = service_->ManagedState(Ctx(), As(f_.member_id), SessionScope("_dm"));
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->members.size(), 4u);  // owner, admin, member, guest
  for (const ManagedMember& m : state->members) EXPECT_EQ(m.project_role, "") << m.id;
  ASSERT_EQ(state->connectors.size(), 1u);
  EXPECT_EQ(state->connectors[0].id, "cni_ws" + suffix());
}

TEST_F(ManagedStateTest, InventoryListsEveryConnectedInstallationAndNoMembers) {
  InsertSnapshotData();
  ResourceScope scope;
  scope.workspace_id = f_.workspace_id;
  scope.agent_id = agent_;
  // An inventory has no session, so it lists no members and every connected installation of the
  // workspace, the other project's included.
  auto state = service_->ManagedInventory(Ctx(), As(f_.member_id), scope);
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_TRUE(state->members.empty());
  EXPECT_TRUE(state->session_id.empty());
  std::vector<std::string> ids;
  for (const ManagedConnector& c : state->connectors) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"cni_other" + suffix(), "cni_prj" + suffix(),
                                           "cni_ws" + suffix()}));
  // The refused installation was inspected but left out, which makes four calls for three results.
  EXPECT_EQ(connectors_.calls.size(), 4u);  // denied was asked, too
  for (const std::string& call : connectors_.calls) EXPECT_EQ(call.rfind("inspect:", 0), 0u);
  // An empty member list is written as [], not null.
  EXPECT_NE(Encode(*state).find("\"members\":[]"), std::string::npos);
}

TEST_F(ManagedStateTest, SnapshotRefusals) {
  InsertSnapshotData();
  enum class Call { kState, kInventory };
  struct Case {
    const char* name;
    Call call;
    std::string user;
    ResourceScope scope;
    const qor::Sentinel* want;
  };
  ResourceScope agent_only;
  agent_only.workspace_id = f_.workspace_id;
  agent_only.agent_id = agent_;
  ResourceScope wrong_project = SessionScope("_prj");
  wrong_project.project_id = f_.private_project_id;
  ResourceScope no_project = SessionScope("_prj");
  no_project.project_id.clear();
  ResourceScope unknown_agent = SessionScope("_prj");
  unknown_agent.agent_id = "agt_missing";
  ResourceScope inventory_project = agent_only;
  inventory_project.project_id = f_.public_project_id;
  // Cases are independent: none changes the database, so their order does not matter.
  const Case kCases[] = {
      {"state without a session", Call::kState, f_.member_id, agent_only,
       &domain::ErrForbidden},
      // An admin passes "agent.read" everywhere: the refusals below are the session check's.
      {"not a participant", Call::kState, f_.admin_id, SessionScope("_dm"),
       &domain::ErrForbidden},
      {"another project than the session's", Call::kState, f_.admin_id, wrong_project,
       &domain::ErrForbidden},
      {"no project for a project session", Call::kState, f_.admin_id, no_project,
       &domain::ErrForbidden},
      // The authorizer already treats an archived session as missing.
      {"archived session", Call::kState, f_.member_id, SessionScope("_old"),
       &domain::ErrNotFound},
      {"unknown agent", Call::kState, f_.member_id, unknown_agent, &domain::ErrNotFound},
      {"outsider refused by agent.read", Call::kState, g_.member_id, SessionScope("_prj"),
       &domain::ErrNotFound},
      {"inventory with a session", Call::kInventory, f_.member_id, SessionScope("_dm"),
       &domain::ErrForbidden},
      {"inventory with a project", Call::kInventory, f_.member_id, inventory_project,
       &domain::ErrForbidden},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both reads return a Result of ManagedState, which lets a single expression pick the call.
    auto r = c.call == Call::kState ? service_->ManagedState(Ctx(), As(c.user), c.scope)
                                    : service_->ManagedInventory(Ctx(), As(c.user), c.scope);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
  }
}

TEST_F(ManagedStateTest, ResolverErrorsOtherThanRefusalsEndTheSnapshot) {
  InsertSnapshotData();
  // An error of another kind than a refusal is not skipped like a refused installation: it ends
  // the snapshot, and its kind and message pass through unchanged.
  connectors_.answers.insert_or_assign(
      "cni_ws" + suffix(), qor::Fail(qor::ErrorKind::kUnavailable, "connector store down"));
  auto r = service_->ManagedState(Ctx(), As(f_.member_id), SessionScope("_prj"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), qor::ErrorKind::kUnavailable);
  EXPECT_EQ(r.error().Message(), "connector store down");
}

TEST_F(ManagedStateTest, AVersionThatKeepsMovingIsAConflict) {
  InsertSnapshotData();
  const std::string ws = f_.workspace_id;
  // Every resolver call bumps the version, so each attempt sees the version move between its start
  // and its end.
  connectors_.on_call = [this, ws] {
    Exec("SELECT bump_runtime_managed_version($1::uuid)", {ws});
  };
  int reads = 0;
  // A counting retry that makes at most 4 reads and stops on success or on any error other than a
  // conflict. It stays configured until the next test's SetUp replaces it.
  service_->ConfigureManagedState(
      {&connectors_, [&](const qor::Ctx&, const ManagedRead& read) -> Result<ManagedState> {
         Result<ManagedState> last = qor::Fail(qor::ErrorKind::kInternal, "no read");
         for (int i = 0; i < 4; ++i) {
           ++reads;
           last = read();
           if (last || !last.error().Is(domain::ErrConflict)) break;
         }
         return last;
       }});
  auto r = service_->ManagedState(Ctx(), As(f_.member_id), SessionScope("_prj"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(domain::ErrConflict)) << r.error().Message();
  // All four reads ended in conflict, so the counting retry gave up and returned the last one.
  EXPECT_EQ(reads, 4);
  // Three attempts per read, each asking about the three candidates.
  EXPECT_EQ(connectors_.calls.size(), 4u * 3u * 3u);

  // A single change during the first attempt is absorbed by the second.
  int bumps = 0;
  // Only the very first resolver call bumps. The first read's second attempt then sees a steady
  // version, so the counting retry needs only one read.
  connectors_.on_call = [&, ws] {
    if (bumps++ == 0) Exec("SELECT bump_runtime_managed_version($1::uuid)", {ws});
  };
  reads = 0;
  auto ok = service_->ManagedState(Ctx(), As(f_.member_id), SessionScope("_prj"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(reads, 1);
  // The returned version is the one after the single bump, not the one seen when the first attempt
  // began.
  EXPECT_EQ(ok->version, Version(ws));
}

}  // namespace
}  // namespace keelhouse::collaboration
