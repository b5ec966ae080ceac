// The managed-state endpoint over the real handler chain, the collaboration model, file
// storage and PostgreSQL: the dispatch of its seven operations, the long poll and its
// waits, attachments with their bound, and the denial log.
#include <future>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_api_test.hpp"
#include "services/keelhouse/internal/httpapi/testdata/agent_identity_fakes.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;

// The bucket that both the storage config and `MakeFile` write to.
constexpr std::string_view kBucket = "qor-files";
// Equal to the endpoint's attachment limit: the largest file it will return.
constexpr std::int64_t k64MiB = 64 << 20;

// The real server, with fake workload and actor-context inspectors, file storage in a temporary
// directory over PostgreSQL, and the managed-notification listener running on its own thread.
class ManagedStateRouteTest : public AgentApiTest {
 protected:
  // Long enough for the 64 MiB attachment and for watches that wait on a change.
  ManagedStateRouteTest() { request_timeout_ = 30s; }

  void Configure(Server& server) override {
    AgentApiTest::Configure(server);
    server.WithWorkloadIntrospector(introspector_);
    server.WithAgentProxy(issuer_);
    // Keyed by process id, so concurrent test processes keep their objects apart.
    root_ = ::testing::TempDir() + "/httpapi_managed_" + std::to_string(::getpid());
    auto adapter = filestorage::NewNativeAdapter(root_, "http://127.0.0.1:9", std::string(40, 'k'),
                                                 {});
    ASSERT_TRUE(adapter) << adapter.error().Message();
    adapter_ = std::move(*adapter);
    auto repo = filestorage::NewPostgres(pool_.get());
    ASSERT_TRUE(repo);
    files_repo_ = std::move(*repo);
    filestorage::Config config;
    config.bucket = std::string(kBucket);
    // Only PDF content is allowed, and every file `MakeFile` records is a PDF.
    config.allowed_content_types = {"application/pdf"};
    // Above 64 MiB, so the 413 for a 64 MiB + 1 file can only come from the endpoint.
    config.maximum_size_bytes = 100 << 20;
    config.intent_ttl = std::chrono::minutes(10);
    auto service =
        filestorage::NewService(config, files_repo_.get(), adapter_.get(), adapter_.get());
    ASSERT_TRUE(service) << service.error().Message();
    files_ = std::move(*service);
    server.WithFileStorage(*files_);
    // Subclasses set the attachment bound here, before the routes are registered.
    ConfigureReads(server);
  }
  virtual void ConfigureReads(Server&) {}

  void SetUp() override {
    AgentApiTest::SetUp();
    auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
    stop_listener_ = cancel;
    // Runs until `stop_listener_` cancels its context in `TearDown`.
    listener_thread_ = std::thread([this, ctx = ctx] { (void)collab_->RunManagedNotifications(ctx); });
    // Without a running listener, no change would wake a watch.
    ASSERT_TRUE(AwaitListener());
    AddMember(ws_, "vic", "viewer");
    agent_ = MakeAgent("Scout");
    session_ = MakeSession(agent_);
    // "wl" names the test agent. "wl-wide" has no agent and must be refused with 401.
    introspector_.Set("wl", {ws_, agent_, "system:serviceaccount:qor:agent", "t1"});
    introspector_.Set("wl-wide", {ws_, "", "system:serviceaccount:qor:runtime", "t2"});
    // "ac" is ann's owner turn in the session. The other tokens below vary one thing each: the
    // viewer, no session, another agent, or expired.
    issuer_.Set("ac", Claims("ann"));
    issuer_.Set("ac-viewer", Claims("vic"));
    ActorContextClaims sessionless = Claims("ann");
    sessionless.session_id.clear();
    issuer_.Set("ac-nosession", sessionless);
    ActorContextClaims other = Claims("ann");
    other.agent_id = "agt_other";
    issuer_.Set("ac-other-agent", other);
    issuer_.SetExpired("ac-expired");
  }

  // The base tears the server down first; only then is the listener stopped and its thread joined.
  void TearDown() override {
    AgentApiTest::TearDown();
    stop_listener_();
    if (listener_thread_.joinable()) listener_thread_.join();
  }

  // The listener signals "listener-state" subscriptions once it is up. Each try waits on its
  // subscription for the rest of 20 s, and `hub.Ready()` gives the answer when time runs out.
  bool AwaitListener() {
    auto& hub = collab_->managed_notifications();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto sub = hub.Subscribe("listener-state");
      if (sub.ready()) return true;
      sub.Wait(qor::Ctx::Background(), until - std::chrono::steady_clock::now());
    }
    return hub.Ready();
  }

  // A user turn of this workspace, agent and session with the owner role. Callers clear or change
  // single fields.
  ActorContextClaims Claims(const std::string& identity) {
    ActorContextClaims c;
    c.workspace_id = ws_;
    c.agent_id = agent_;
    c.session_id = session_;
    c.actor_type = "user";
    c.user_id = UserID(identity);
    c.role = "owner";
    return c;
  }

  // The portlatch bearer on every call. The workload token is added only when the name is
  // non-empty, which gives the "no workload" cases.
  static Fields Headers(std::string workload = "wl") {
    Fields f = {{"Authorization", "Bearer " + kPortlatchToken},
                {"Content-Type", "application/json"}};
    if (!workload.empty()) f.push_back({"X-QOR-Workspace-Token", std::move(workload)});
    return f;
  }
  Reply Op(std::string_view op, std::string body, std::string workload = "wl") {
    return Do("POST", qor::StrCat("/internal/v1/runtime/managed-state/", op), std::move(body),
              Headers(std::move(workload)));
  }

  // A running manual turn of ann's in the session.
  std::string MakeTurn() {
    // A dispatch row marked dispatched goes with the run.
    const std::string id = Text(
        "INSERT INTO agent_runs (workspace_id, agent_id, session_id, status, trigger_kind, input, "
        "created_by) VALUES ($1::uuid, $2, $3, 'running', 'manual', '{}', $4::uuid) RETURNING id",
        {ws_, agent_, session_, UserID("ann")});
    EXPECT_TRUE(pool_->Exec(Ctx(),
                            "INSERT INTO agent_run_dispatches (workspace_id, run_id, agent_id, "
                            "status, attempts) VALUES ($1::uuid, $2, $3, 'dispatched', 1)",
                            {ws_, id, agent_}));
    return id;
  }

  // A file record and its stored object; `stored` replaces the object's bytes.
  std::string MakeFile(const std::string& bytes, std::optional<std::string> stored = {}) {
    // The counter makes each object key unique within one test.
    const std::string object_id = "ab" + std::to_string(++files_made_) + std::string(30, 'x');
    const std::string key = "objects/ab/" + object_id;
    // The object holds `stored` while the record keeps the size and checksum of `bytes`, so
    // passing `stored` makes the two disagree.
    std::ofstream(adapter_->ObjectPath(kBucket, key), std::ios::binary | std::ios::trunc)
        << stored.value_or(bytes);
    return Text(
        "INSERT INTO files (workspace_id, storage_key, file_name, mime_type, size_bytes, "
        "checksum_sha256, uploaded_by) VALUES ($1::uuid, $2, 'a.pdf', 'application/pdf', $3, $4, "
        "$5::uuid) RETURNING id",
        {ws_, key, static_cast<std::int64_t>(bytes.size()), qor::crypto::Sha256Hex(bytes),
         UserID("ann")});
  }
  std::string AttachmentBody(const std::string& file, const std::string& run) {
    return qor::StrCat(R"({"actor_context":"ac","targets":[{"kind":"file","id":")", file,
                       R"("}],"runId":")", run, R"("})");
  }

  // A workspace with no version row counts as version 1.
  int64_t ManagedVersion() {
    return Count("SELECT COALESCE((SELECT version FROM runtime_managed_versions "
                 "WHERE workspace_id = $1::uuid), 1)",
                 {ws_});
  }
  // Rows that a watch writes for the runtime's cursor when it is behind.
  int64_t AppliedRows() {
    return Count("SELECT count(*) FROM runtime_managed_applied WHERE workspace_id = $1::uuid",
                 {ws_});
  }
  // A change of the workspace's managed state, recorded as the triggers record one: one new
  // version and one notification. (A member renamed through the users table moved the
  // version twice now and then, the second time a moment later, and a watch could answer
  // the first.)
  void Change() {
    auto n = pool_->Exec(Ctx(), "SELECT bump_runtime_managed_version($1::uuid)", {ws_});
    ASSERT_TRUE(n) << n.error().Message();
  }
  // A change whose notification has come back through the listener, so that it cannot wake
  // a watch begun afterwards.
  void ChangeSeen() {
    // Subscribing before the change means its notification cannot be missed.
    auto seen = collab_->managed_notifications().Subscribe(ws_);
    Change();
    ASSERT_EQ(seen.Wait(Ctx(), 10s), collaboration::ManagedNotifications::WakeReason::kSignalled);
  }
  // Waits until `n` long polls are subscribed.
  bool AwaitWaiters(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (collab_->managed_notifications().Waiters() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  TestIntrospector introspector_;
  TestIssuer issuer_;
  std::string root_;
  std::unique_ptr<filestorage::NativeAdapter> adapter_;
  std::unique_ptr<filestorage::Postgres> files_repo_;
  std::unique_ptr<filestorage::Service> files_;
  qor::CancelFunc stop_listener_;
  std::thread listener_thread_;
  std::string agent_, session_;
  int files_made_ = 0;
};

// Every operation is driven through the table, and every reply carries Cache-Control: no-store,
// errors included.
TEST_F(ManagedStateRouteTest, Dispatch) {
  const std::string run = MakeTurn();
  const std::string file = MakeFile("%PDF-1 dispatch");
  const std::string session_target =
      qor::StrCat(R"({"kind":"session","id":")", session_, R"("})");
  const std::string agent_target = qor::StrCat(R"({"kind":"agent","id":")", agent_, R"("})");
  struct Case {
    std::string name;
    std::string op;
    std::string body;
    int status;
    std::string slug;  // empty for 200
    std::string workload = "wl";
  };
  // The first two cases send a valid body, so their 401 comes from the identity check, which runs
  // before decoding.
  const std::vector<Case> cases = {
      {"no workload token", "snapshot", R"({"actor_context":"ac"})", 401, "unauthenticated", ""},
      {"workspace-wide identity", "snapshot", R"({"actor_context":"ac"})", 401,
       "unauthenticated", "wl-wide"},
      {"undeclared field", "snapshot", R"({"actor_context":"ac","x":1})", 400, "invalid-json"},
      {"empty body", "snapshot", "", 400, "invalid-json"},
      {"unknown operation", "bogus", "{}", 404, "not-found"},
      {"unknown operation with an action: 403 first", "bogus", R"({"action":"x"})", 403,
       "forbidden"},
      {"watch with an action", "watch", R"({"action":"settings.read"})", 403, "forbidden"},
      {"snapshot with an action", "snapshot", R"({"actor_context":"ac","action":"x"})", 403,
       "forbidden"},
      {"snapshot", "snapshot", R"({"actor_context":"ac"})", 200, ""},
      {"snapshot without a session", "snapshot", R"({"actor_context":"ac-nosession"})", 403,
       "forbidden"},
      {"snapshot with runId", "snapshot", R"({"actor_context":"ac","runId":"r"})", 404,
       "not-found"},
      {"snapshot with after", "snapshot", R"({"actor_context":"ac","after":"1"})", 404,
       "not-found"},
      {"snapshot with stopRunId", "snapshot", R"({"actor_context":"ac","stopRunId":"r"})", 404,
       "not-found"},
      {"snapshot with targets", "snapshot",
       qor::StrCat(R"({"actor_context":"ac","targets":[)", session_target, "]}"), 404,
       "not-found"},
      {"snapshot of another agent's turn", "snapshot", R"({"actor_context":"ac-other-agent"})",
       403, "forbidden"},
      {"snapshot with an expired turn", "snapshot", R"({"actor_context":"ac-expired"})", 403,
       "forbidden"},
      {"inspection", "inspection", R"({"actor_context":"ac-nosession"})", 200, ""},
      {"inspection with a session", "inspection", R"({"actor_context":"ac"})", 403, "forbidden"},
      {"inspection with runId", "inspection", R"({"actor_context":"ac-nosession","runId":"r"})",
       403, "forbidden"},
      {"inspection with targets", "inspection",
       qor::StrCat(R"({"actor_context":"ac-nosession","targets":[)", session_target, "]}"), 403,
       "forbidden"},
      {"observe with after", "observe", R"({"actor_context":"ac","after":"1"})", 404,
       "not-found"},
      {"observe", "observe",
       qor::StrCat(R"({"actor_context":"ac","targets":[)", session_target, "]}"), 200, ""},
      {"observe with runId and stopRunId", "observe",
       qor::StrCat(R"({"actor_context":"ac","runId":")", run, R"(","stopRunId":"x","targets":[)",
                   session_target, "]}"),
       403, "forbidden"},
      {"observe with runId and two targets", "observe",
       qor::StrCat(R"({"actor_context":"ac","runId":")", run, R"(","targets":[)", session_target,
                   ",", session_target, "]}"),
       403, "forbidden"},
      {"observe of the durable turn", "observe",
       qor::StrCat(R"({"actor_context":"ac","runId":")", run, R"(","targets":[)", session_target,
                   "]}"),
       200, ""},
      {"observe of a target kind it does not know", "observe",
       R"({"actor_context":"ac","targets":[{"kind":"disk","id":"d1"}]})", 409, "conflict"},
      {"authorize settings.read as a viewer: agent.read", "authorize",
       R"({"actor_context":"ac-viewer","action":"settings.read"})", 200, ""},
      {"authorize settings.write as a viewer: agent.write", "authorize",
       R"({"actor_context":"ac-viewer","action":"settings.write"})", 403, "forbidden"},
      {"authorize settings.test as a viewer: agent.write", "authorize",
       R"({"actor_context":"ac-viewer","action":"settings.test"})", 403, "forbidden"},
      {"authorize settings.test as the owner", "authorize",
       R"({"actor_context":"ac","action":"settings.test"})", 200, ""},
      {"authorize another action", "authorize", R"({"actor_context":"ac","action":"agent.read"})",
       403, "forbidden"},
      {"authorize without an action", "authorize", R"({"actor_context":"ac"})", 403, "forbidden"},
      {"authorize with a target, token not even inspected", "authorize",
       qor::StrCat(R"({"actor_context":"nonsense","action":"settings.read","targets":[)",
                   session_target, "]}"),
       403, "forbidden"},
      {"authorize with runId", "authorize",
       R"({"actor_context":"ac","action":"settings.read","runId":"r"})", 403, "forbidden"},
      {"publish", "publish",
       qor::StrCat(R"({"actor_context":"ac","targets":[)", agent_target, "]}"), 200, ""},
      {"publish under the durable turn", "publish",
       qor::StrCat(R"({"actor_context":"ac","runId":")", run, R"(","targets":[)", agent_target,
                   "]}"),
       200, ""},
      {"publish under a turn that is not one", "publish",
       qor::StrCat(R"({"actor_context":"ac","runId":"run_none","targets":[)", agent_target, "]}"),
       403, "forbidden"},
      {"publish without targets", "publish", R"({"actor_context":"ac"})", 403, "forbidden"},
      {"publish with two targets", "publish",
       qor::StrCat(R"({"actor_context":"ac","targets":[)", agent_target, ",", agent_target, "]}"),
       403, "forbidden"},
      {"publish with after", "publish",
       qor::StrCat(R"({"actor_context":"ac","after":"1","targets":[)", agent_target, "]}"), 403,
       "forbidden"},
      {"publish with an action", "publish",
       qor::StrCat(R"({"actor_context":"ac","action":"x","targets":[)", agent_target, "]}"), 403,
       "forbidden"},
      {"publish with stopRunId", "publish",
       qor::StrCat(R"({"actor_context":"ac","stopRunId":"r","targets":[)", agent_target, "]}"),
       403, "forbidden"},
      {"publish without a session", "publish",
       qor::StrCat(R"({"actor_context":"ac-nosession","targets":[)", agent_target, "]}"), 403,
       "forbidden"},
      {"attachment of an agent target", "attachment",
       qor::StrCat(R"({"actor_context":"ac","runId":")", run, R"(","targets":[)", agent_target,
                   "]}"),
       403, "forbidden"},
      {"attachment without runId", "attachment",
       qor::StrCat(R"({"actor_context":"ac","targets":[{"kind":"file","id":")", file, R"("}]})"),
       403, "forbidden"},
      {"attachment of a file that is not there", "attachment",
       qor::StrCat(R"({"actor_context":"ac","runId":")", run,
                   R"(","targets":[{"kind":"file","id":"fil_00000000000000000000000000000000"}]})"),
       404, "not-found"},
      {"watch with an actor context", "watch", R"({"actor_context":"ac"})", 400,
       "invalid-request"},
      {"watch with targets", "watch", qor::StrCat(R"({"targets":[)", session_target, "]}"), 400,
       "invalid-request"},
      {"watch with runId", "watch", R"({"runId":"r"})", 400, "invalid-request"},
      {"watch with stopRunId", "watch", R"({"stopRunId":"r"})", 400, "invalid-request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Op(c.op, c.body, c.workload);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    if (!c.slug.empty()) {
      EXPECT_EQ(r.Slug(), c.slug) << r.body;
    }
  }

  // The snapshot's version must match the stored one. Members are counted by their "workspaceRole"
  // keys: the base members plus vic.
  Reply snapshot = Op("snapshot", R"({"actor_context":"ac"})");
  EXPECT_EQ(snapshot.Str("sessionId"), session_);
  EXPECT_EQ(snapshot.Str("version"), std::to_string(ManagedVersion()));
  std::size_t members = 0;  // ann, bob, cat, vic
  for (auto at = snapshot.body.find("\"workspaceRole\""); at != std::string::npos;
       at = snapshot.body.find("\"workspaceRole\"", at + 1)) {
    ++members;
  }
  EXPECT_EQ(members, 4u) << snapshot.body;
  Reply authorized = Op("authorize", R"({"actor_context":"ac","action":"settings.read"})");
  // Exact bytes, including the newline that the JSON reply ends with.
  EXPECT_EQ(authorized.body,
            qor::StrCat(R"({"workspaceId":")", ws_, R"(","agentId":")", agent_,
                        R"(","userId":")", UserID("ann"),
                        R"(","action":"settings.read","allowed":true})", "\n"));
  Reply published = Op("publish", qor::StrCat(R"({"actor_context":"ac","targets":[)",
                                              agent_target, "]}"));
  EXPECT_EQ(published.body, qor::StrCat(R"({"userId":")", UserID("ann"), R"(","allowed":[)",
                                        agent_target, "]}\n"));
  Reply observed = Op("observe", qor::StrCat(R"({"actor_context":"ac","targets":[)",
                                             session_target, "]}"));
  EXPECT_EQ(observed.Str("userId"), UserID("ann"));
  EXPECT_NE(observed.body.find(session_target), std::string::npos) << observed.body;
  // Without the portlatch bearer the route answers 401, even with a valid workload token.
  EXPECT_EQ(Do("POST", "/internal/v1/runtime/managed-state/snapshot", "{}",
               {{"Content-Type", "application/json"}, {"X-QOR-Workspace-Token", "wl"}})
                .status,
            401);
}

// Each refusal is driven through observe, and the WARN line must name its stage and reason. The
// identity stage logs empty workspace and agent ids.
TEST_F(ManagedStateRouteTest, DenialLog) {
  const std::string run = MakeTurn();
  const std::string session_target =
      qor::StrCat(R"({"kind":"session","id":")", session_, R"("})");
  struct Case {
    std::string name;
    std::string body;
    std::string workload;
    std::string stage;
    std::string reason;
  };
  // Another agent's turn binds with no error, so it logs "unavailable". An unknown target kind
  // gives conflict, and a missing turn gives forbidden.
  const std::vector<Case> cases = {
      {"no workload", "{}", "", "runtime_identity", "unauthenticated"},
      {"another agent's actor context", R"({"actor_context":"ac-other-agent"})", "wl",
       "actor_binding", "unavailable"},
      {"an expired actor context", R"({"actor_context":"ac-expired"})", "wl", "actor_binding",
       "expired"},
      {"an unknown target kind", R"({"actor_context":"ac","targets":[{"kind":"disk","id":"d"}]})",
       "wl", "session_access", "conflict"},
      {"no such turn",
       qor::StrCat(R"({"actor_context":"ac","runId":"run_none","targets":[)", session_target,
                   "]}"),
       "wl", "durable_turn", "forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Log().size();
    Reply r = Op("observe", c.body, c.workload);
    EXPECT_GE(r.status, 400);
    const std::string line = Log().substr(before);
    const bool identity = c.stage == "runtime_identity";
    const std::string want = qor::StrCat(
        R"("msg":"managed state authorization failed","stage":")", c.stage,
        R"(","workspace_id":")", identity ? "" : ws_, R"(","agent_id":")",
        identity ? "" : agent_, R"(","reason":")", c.reason, R"("})");
    EXPECT_NE(line.find(want), std::string::npos) << line;
    EXPECT_NE(line.find(R"("level":"WARN")"), std::string::npos) << line;
  }
  // A refusal outside the four stages writes no denial line.
  const std::size_t before = Log().size();
  // A snapshot refused at binding returns 403 without logging, because `Snapshot` calls `Bind`
  // with no logging.
  EXPECT_EQ(Op("snapshot", R"({"actor_context":"ac-other-agent"})").status, 403);
  EXPECT_EQ(Log().substr(before).find("managed state authorization failed"), std::string::npos);
}

TEST_F(ManagedStateRouteTest, Watch) {
  const std::string version = std::to_string(ManagedVersion());
  // An empty body means cursor 0, which is behind, so the current version comes back at once and
  // nothing is recorded.
  Reply now = Op("watch", "{}");
  EXPECT_EQ(now.status, 200) << now.body;
  EXPECT_EQ(now.body, qor::StrCat(R"({"version":")", version, R"(","workspaceId":")", ws_,
                                  R"(","agentId":")", agent_, "\"}\n"));
  EXPECT_EQ(AppliedRows(), 0);

  // A cursor above the current version also answers at once with the current version, without
  // waiting or recording.
  Reply above = Op("watch", qor::StrCat(R"({"after":")", ManagedVersion() + 5, "\"}"));
  EXPECT_EQ(above.Str("version"), version);
  EXPECT_EQ(AppliedRows(), 0);

  // "-1" parses but is negative. The others fail parsing: a fraction, a letter, a leading space,
  // or a doubled sign.
  for (const char* bad : {"-1", "1.5", "x", " 1", "++1"}) {
    SCOPED_TRACE(bad);
    Reply r = Op("watch", qor::StrCat(R"({"after":")", bad, "\"}"));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Slug(), "invalid-request");
    EXPECT_EQ(r.Str("detail"), "Invalid managed state cursor.");
  }

  // A version behind the current one answers at once and records what the runtime applied.
  ChangeSeen();
  const int64_t current = ManagedVersion();
  ASSERT_GE(current, 2);
  // "+1" is accepted as 1. The query then reads back the recorded cursor, 1.
  Reply behind = Op("watch", R"({"after":"+1"})");
  EXPECT_EQ(behind.Str("version"), std::to_string(current));
  EXPECT_EQ(Count("SELECT version FROM runtime_managed_applied WHERE workspace_id = $1::uuid",
                  {ws_}),
            1);

  // Up to date: the poll waits until the workspace changes.
  const auto started = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] {
    return Op("watch", qor::StrCat(R"({"after":")", current, "\"}"));
  });
  // Waiting until the poll has subscribed means the change below cannot land before the
  // subscription.
  ASSERT_TRUE(AwaitWaiters(1));
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  Change();
  Reply woken = waiting.get();
  // Woken by the change long before any time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(woken.status, 200) << woken.body;
  EXPECT_EQ(woken.Str("version"), std::to_string(ManagedVersion()));
  EXPECT_EQ(woken.Header("Cache-Control"), "no-store");
  // The deferred reply still carries the request id header.
  EXPECT_FALSE(woken.Header("X-Request-ID").empty());
}

// Seven waiting watches exceed the four workers. If each held a worker, the snapshot below would
// queue behind them.
TEST_F(ManagedStateRouteTest, WaitingWatchesLeaveTheWorkersFree) {
  // The listener runs four request workers.
  constexpr int kWatches = 7;
  ChangeSeen();  // the setup's own changes notify too
  const std::string after = qor::StrCat(R"({"after":")", ManagedVersion(), "\"}");
  std::vector<std::future<Reply>> watches;
  for (int i = 0; i < kWatches; ++i) {
    watches.push_back(std::async(std::launch::async, [&] { return Op("watch", after); }));
  }
  ASSERT_TRUE(AwaitWaiters(kWatches));
  const auto started = std::chrono::steady_clock::now();
  Reply snapshot = Op("snapshot", R"({"actor_context":"ac"})");
  EXPECT_EQ(snapshot.status, 200) << snapshot.body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // None has answered before the change.
  for (auto& w : watches) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  Change();
  const std::string changed = std::to_string(ManagedVersion());
  for (auto& w : watches) {
    Reply r = w.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Str("version"), changed);
  }
  // Every subscription was released once its watch answered.
  EXPECT_EQ(collab_->managed_notifications().Waiters(), 0u);
}

// With the agent deleted, the wait cannot begin and the failure maps to 404.
TEST_F(ManagedStateRouteTest, WatchOfAGoneAgent) {
  ASSERT_TRUE(pool_->Exec(Ctx(), "UPDATE agents SET deleted_at = now() WHERE id = $1", {agent_}));
  Reply r = Op("watch", "{}");
  EXPECT_EQ(r.status, 404) << r.body;
}

// Exactly 64 MiB, with the first byte of each 4096-byte block set to its block index, which wraps
// at 256. The base64 check therefore covers non-uniform content.
TEST_F(ManagedStateRouteTest, Attachment) {
  const std::string run = MakeTurn();
  std::string exact(k64MiB, '\0');
  for (std::size_t i = 0; i < exact.size(); i += 4096) exact[i] = static_cast<char>(i / 4096);
  const std::string exact_file = MakeFile(exact);
  Reply r = Op("attachment", AttachmentBody(exact_file, run));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  const qor::json::Value v = r.Json();
  const qor::json::Value* content = v.Find("contentBase64");
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->string_value() ==
              qor::crypto::Base64Encode(exact, qor::crypto::Base64Form::kStd));
  const qor::json::Value* file = v.Find("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Find("id")->string_value(), exact_file);
  EXPECT_EQ(file->Find("sizeBytes")->number_text(), std::to_string(k64MiB));
  // Frees the 64 MiB copy before the next files are made.
  exact.clear();

  // One byte over the limit is refused from the record's size, before any read.
  Reply over = Op("attachment", AttachmentBody(MakeFile(std::string(k64MiB + 1, 'a')), run));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.Slug(), "file-too-large");
  EXPECT_EQ(over.Str("detail"), "The attachment exceeds the runtime limit.");

  // The stored bytes differ from the recorded checksum, so the read fails and the answer is 404.
  Reply differs = Op("attachment", AttachmentBody(MakeFile("%PDF-1 one", "%PDF-1 two"), run));
  EXPECT_EQ(differs.status, 404);
  EXPECT_EQ(differs.Slug(), "not-found");

  Reply missing = Op("attachment", AttachmentBody("fil_00000000000000000000000000000000", run));
  EXPECT_EQ(missing.status, 404);
}

// One attachment read at a time: the probe holds the first and the third read until released.
class ManagedAttachmentBoundTest : public ManagedStateRouteTest {
 protected:
  // Short enough that a read waiting for the single place runs out of time within the test.
  ManagedAttachmentBoundTest() { request_timeout_ = 2s; }
  void ConfigureReads(Server& server) override {
    // One place only. The probe counts reads and tracks how many run at once, and it blocks the
    // first and third reads until their promises are set.
    server.ConfigureManagedAttachmentReads(1, [this] {
      const int now = ++inside_;
      int seen = most_.load();
      // Raises `most_` to `now` when larger. compare_exchange_weak reloads `seen` on each failure.
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      // The read's ordinal from 0. Only reads 0 and 2 block.
      const int n = reads_.fetch_add(1);
      if (n == 0) first_held_.get_future().wait();
      if (n == 2) third_held_.get_future().wait();
      --inside_;
    });
  }
  bool AwaitReads(int n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (reads_.load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::promise<void> first_held_, third_held_;
  std::atomic<int> inside_{0};
  std::atomic<int> most_{0};
  std::atomic<int> reads_{0};
};

TEST_F(ManagedAttachmentBoundTest, ASecondReadWaitsForTheFirst) {
  const std::string run = MakeTurn();
  const std::string file = MakeFile("%PDF-1 bytes");
  auto read = [&] { return Op("attachment", AttachmentBody(file, run)); };
  auto first = std::async(std::launch::async, read);
  // The first read now holds the place inside the probe.
  ASSERT_TRUE(AwaitReads(1));
  auto second = std::async(std::launch::async, read);
  // The second read is blocked in Acquire rather than in the probe, because the count is still 1.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(reads_.load(), 1);
  first_held_.set_value();
  EXPECT_EQ(first.get().status, 200);
  Reply r = second.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(reads_.load(), 2);
  // No two reads were ever inside at once.
  EXPECT_EQ(most_.load(), 1);

  // A read that finds no place within its deadline is answered 504.
  auto third = std::async(std::launch::async, read);
  // The third read holds the place until `third_held_` is set. The fourth waits in Acquire until
  // the 2 s timeout, never reaches the probe, and gets 504.
  ASSERT_TRUE(AwaitReads(3));
  Reply timed_out = read();
  EXPECT_EQ(timed_out.status, 504) << timed_out.body;
  EXPECT_EQ(timed_out.Slug(), "timeout");
  EXPECT_EQ(reads_.load(), 3);
  // Releases the third read so its request can finish before teardown.
  third_held_.set_value();
  (void)third.get();
}

}  // namespace
}  // namespace keelhouse::httpapi
