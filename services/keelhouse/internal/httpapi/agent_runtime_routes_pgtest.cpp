// The agent runtime routes over HTTP, through the real agent runtime plane and store and the
// local agent runtimes (the runtime stand-in as the bundle's interpreter, the built
// skiffmate, started through the keelhouse program's sandbox mode). The local runtimes cannot
// host an adopting agent (they refuse its volume), so adopting agents' observations are
// scripted here; the legacy steps still reach the local runtimes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "libs/base/strcat.hpp"
#include "services/keelhouse/internal/agentruntimeplane/postgres.hpp"
#include "services/keelhouse/internal/agentruntimeplane/service.hpp"
#include "services/keelhouse/internal/agentruntimeplane/testdata/matching.hpp"
#include "services/keelhouse/internal/httpapi/agent_runtime.hpp"
#include "services/keelhouse/internal/httpapi/testdata/api_test.hpp"
#include "services/keelhouse/internal/nativehost/agents.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace apitest;
namespace arp = agentruntimeplane;
namespace fs = std::filesystem;

// Tests the agent runtime HTTP routes end to end against Postgres and the local runtimes. The
// fixture builds a chain of objects in dependency order: the plane store, the intents repository,
// the local agents, the LocalRuntimes wrapper, the plane service, the HTTP plane and the
// authorizer. It then registers the HTTP plane and authorizer on the server and seeds one
// workspace with agent agt_main. Each test sends requests through Call or Step and checks the
// status and problem slug. It then checks the database side effects: audit rows per action,
// recorded mutation attempts, and the change metadata with requestId removed.
const std::string kKey(32, 'k');
// Log text that the tests search for when a legacy step reaches the local runtimes and the route
// answers 500 with slug "internal".
constexpr std::string_view kLegacyMessage = "legacy Kubernetes migration is not available in QOR";

// The local runtimes, with the observations of adopting agents scripted (their phase is the
// test's choice).
class LocalRuntimes final : public arp::Client {
 public:
  // Holds only a reference, so the Agents object must outlive every call made through this client.
  explicit LocalRuntimes(nativehost::Agents& local) : local_(local) {}

  // Only intents in AdoptLegacyDefault mode are scripted; every other intent goes to the local
  // runtimes unchanged. A scripted observation is built from the intent with the current adopted
  // phase. It is stored so that Get later returns it, and a repeated Apply overwrites it with the
  // newer phase.
  qor::Result<arp::Observed> Apply(const qor::Ctx& ctx, const arp::Intent& intent) override {
    if (intent.migration_mode != arp::kMigrationAdoptLegacyDefault) {
      return local_.Apply(ctx, intent);
    }
    // The phase and the map are shared with SetAdoptedPhase and Get, so all three take mu_.
    std::lock_guard lock(mu_);
    arp::Observed o = arp::testdata::Matching(intent, adopted_phase_);
    // The key format must match the StrCat in Get, e.g. "ws1/agt_legacy_1", or scripted agents
    // would fall through to the local runtimes.
    adopted_[intent.workspace_id + "/" + intent.agent_id] = o;
    return o;
  }
  qor::Status EnsureTenant(const qor::Ctx& ctx, const arp::TenantIntent& tenant) override {
    return local_.EnsureTenant(ctx, tenant);
  }
  qor::Result<arp::Observed> ExpandStorage(const qor::Ctx& ctx, const arp::Intent& intent,
                                           std::int64_t size_gib) override {
    return local_.ExpandStorage(ctx, intent, size_gib);
  }
  // Scripted observations win. An agent never applied in adopting mode is read from the local
  // runtimes, including agt_main.
  qor::Result<arp::Observed> Get(const qor::Ctx& ctx, std::string_view workspace_id,
                                 std::string_view agent_id) override {
    {
      std::lock_guard lock(mu_);
      auto it = adopted_.find(qor::StrCat(workspace_id, "/", agent_id));
      if (it != adopted_.end()) return it->second;
    }
    return local_.Get(ctx, workspace_id, agent_id);
  }
  // Legacy start and stop go to the local runtimes. The adoption tests expect these calls to fail
  // and log kLegacyMessage.
  qor::Status StartLegacy(const qor::Ctx& ctx, const arp::Intent& intent,
                          const arp::Rollout& rollout) override {
    return local_.StartLegacy(ctx, intent, rollout);
  }
  qor::Result<arp::LegacyStopResult> StopLegacy(const qor::Ctx& ctx, const arp::Intent& intent,
                                                const arp::Rollout& rollout) override {
    return local_.StopLegacy(ctx, intent, rollout);
  }
  qor::Result<arp::Observed> StopRetained(const qor::Ctx& ctx,
                                          const arp::RetainedIntent& intent) override {
    return local_.StopRetained(ctx, intent);
  }

  // Only later Apply calls see the new phase; observations already stored keep theirs until the
  // agent is applied again.
  void SetAdoptedPhase(std::string phase) {
    std::lock_guard lock(mu_);
    adopted_phase_ = std::move(phase);
  }

 private:
  nativehost::Agents& local_;
  std::mutex mu_;
  std::string adopted_phase_ = "ready";            // guarded by mu_
  // Keys are "workspace/agent"; an entry is never removed during a test.
  std::map<std::string, arp::Observed> adopted_;  // by "workspace/agent"; guarded by mu_
};

class AgentRuntimeRoutesTest : public CollabTest {
 protected:
  // The order below matters because each object takes the earlier ones by reference. A failed
  // ASSERT returns from Configure early, leaving the server without agent runtime routes.
  void Configure(Server& server) override {
    CollabTest::Configure(server);
    // The pid in the directory name keeps concurrent test processes from sharing a runtime root.
    root_ = fs::path(::testing::TempDir()) / ("runtime_routes_" + std::to_string(::getpid()));
    plane_store_ = std::make_unique<arp::Postgres>(*pool_);
    plane_store_->WithLocalWorkspaceLifecycle();
    intents_ = std::make_unique<nativehost::RepositoryIntents>(*plane_store_);
    nativehost::AgentsOptions options = nativehost::testing::LocalRuntimeBundle(
        root_, kKey, KEELHOUSE_BIN, HARROW_STANDIN_BIN, SKIFFMATE_BIN);
    options.Repository = intents_.get();
    auto agents = nativehost::Agents::New(std::move(options));
    ASSERT_TRUE(agents) << agents.error().Message();
    agents_ = std::move(*agents);
    runtimes_ = std::make_unique<LocalRuntimes>(*agents_);
    plane_ = std::make_unique<arp::Service>(*plane_store_, *runtimes_, clock_);
    plane_api_ = std::make_unique<AgentRuntimePlane>(*plane_);
    authorizer_ = std::make_unique<CollaborationAgentRuntimeAuthorizer>(*collab_);
    server.WithAgentRuntimes(*plane_api_, *authorizer_);

    // ann owns the workspace and bob is a plain member. The tests expect bob to read but get 403
    // on mutations.
    ws_ = Workspace("ann", "runtime-" + std::to_string(::getpid()));
    AddMember(ws_, "bob", "member");
    // The workspace runtime is set to Running and agt_main is inserted as ready, so every test
    // starts from the same rows.
    Sql("UPDATE workspace_runtimes SET desired_state = 'Running' WHERE workspace_id = $1", {ws_});
    Sql("INSERT INTO agents (id, workspace_id, name, status) VALUES ('agt_main', $1, 'Main', "
        "'ready')",
        {ws_});
  }
  // The base teardown runs first, then the local agents are released before the directory they
  // were built on is removed.
  void TearDown() override {
    CollabTest::TearDown();
    agents_.reset();
    fs::remove_all(root_);
  }

  // Any failing statement fails the test with the SQL text and the database error.
  void Sql(std::string_view sql, const std::vector<qor::pg::Param>& params) {
    auto r = pool_->Exec(Ctx(), sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // Path("w1", "agt_main", "/start") gives "/api/v1/workspaces/w1/agents/agt_main/runtime/start";
  // an empty suffix is the runtime resource itself.
  static std::string Path(const std::string& ws, const std::string& agent,
                          std::string_view suffix = "") {
    return "/api/v1/workspaces/" + ws + "/agents/" + agent + "/runtime" + std::string(suffix);
  }
  // An empty ws means the fixture's workspace. The JSON content type is only sent with a body, so
  // bodiless POSTs carry none.
  Reply Call(const std::string& who, std::string method, std::string_view suffix,
             std::string body = "", const std::string& agent = "agt_main", std::string ws = "") {
    Fields headers = As(who);
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return Do(std::move(method), Path(ws.empty() ? ws_ : ws, agent, suffix), std::move(body),
              std::move(headers));
  }

  int64_t Audits(std::string_view action, const std::string& ws = "") {
    return Count("SELECT count(*) FROM audit_events WHERE action = $1 AND workspace_id = $2",
                 {std::string(action), ws.empty() ? ws_ : ws});
  }
  // Counts recorded mutation attempts, which name the route template rather than the concrete
  // path. Attempts("/stop") matches "POST
  // /api/v1/workspaces/{workspaceID}/agents/{agentID}/runtime/stop". Only POST routes are matched
  // here.
  int64_t Attempts(std::string_view route_suffix, const std::string& ws = "") {
    return Count(
        "SELECT count(*) FROM audit_events WHERE action = 'api.mutation_requested' "
        "AND resource_type = 'api_route' AND workspace_id = $1 AND resource_id = $2",
        {ws.empty() ? ws_ : ws,
         qor::StrCat("POST /api/v1/workspaces/{workspaceID}/agents/{agentID}/runtime",
                     route_suffix)});
  }
  // The metadata of the latest change record with that action, as JSON text.
  std::string LatestMetadata(std::string_view action, const std::string& ws = "") {
    // requestId is dropped so the text compares stably. Rows without it, or not about an agent,
    // are skipped, and the highest id wins.
    return Text(
        "SELECT (metadata - 'requestId')::text FROM audit_events WHERE action = $1 "
        "AND workspace_id = $2 AND resource_type = 'agent' AND metadata ? 'requestId' "
        "ORDER BY id DESC LIMIT 1",
        {std::string(action), ws.empty() ? ws_ : ws});
  }

  // The whole agent row as JSON, so a test can prove a refused call changed nothing.
  std::string AgentRow() {
    return Text("SELECT to_jsonb(a)::text FROM agents a WHERE id = 'agt_main'");
  }

  // Starts the agent's runtime and waits (bounded) until the plane reads it ready.
  void StartReady() {
    Reply started = Call("ann", "POST", "/start");
    ASSERT_EQ(started.status, 202) << started.body;
    // Polls the read route for up to 20 seconds. A reply without observed, or with a non-string
    // phase, counts as not ready yet, so an early 404 simply retries.
    ASSERT_TRUE(nativehost::testing::Eventually(
        [&] {
          Reply r = Call("ann", "GET", "");
          auto v = r.Json();
          const qor::json::Value* observed = v.Find("observed");
          const qor::json::Value* phase = observed ? observed->Find("phase") : nullptr;
          return phase != nullptr && phase->is_string() && phase->string_value() == "ready";
        },
        std::chrono::seconds(20)));
  }

  struct Adoption {
    std::string ws;
    std::string agent;
  };
  // A workspace whose legacy runtime its default agent adopts, the rollout in `phase`; a
  // rollout from "ready" on has matching volume uids, one past "ready" is rollback-ready.
  Adoption AdoptionWorkspace(std::string_view phase) {
    // seq_ makes the workspace, agent and runtime names distinct per call within one test, and the
    // pid keeps them distinct across processes.
    const std::string n = std::to_string(++seq_);
    Adoption a{Workspace("ann", qor::StrCat("adopt-", n, "-", ::getpid())), "agt_legacy_" + n};
    const std::string runtime = qor::StrCat("legacy-rt-", n, "-", ::getpid());
    Sql("UPDATE workspace_runtimes SET legacy_compute = true, desired_state = 'Running', "
        "status = 'ready', resource_name = $2, pvc_name = 'legacy-pvc' WHERE workspace_id = $1",
        {a.ws, runtime});
    // The agent is in AdoptLegacyDefault mode, so LocalRuntimes scripts its observations instead
    // of starting a local runtime.
    Sql("INSERT INTO agents (id, workspace_id, name, status, migration_mode, "
        "runtime_desired_state, legacy_runtime_name, memory_vault_ref, runtime_generation) "
        "VALUES ($2, $1, 'Default agent', 'provisioning', 'AdoptLegacyDefault', 'Running', $3, "
        "'legacy-pvc', 1)",
        {a.ws, a.agent, runtime});
    const bool settled = phase == "verified" || phase == "rollback_ready";
    // Both pvc uids get "uid-1" for "ready", "verified" and "rollback_ready", and "" otherwise.
    // rollback_ready is true only for the two settled phases, and verified_at is set only for
    // "verified". Example: "pending" gives empty uids, rollback_ready false and verified_at null.
    Sql("INSERT INTO collaboration_pivot_rollouts (workspace_id, default_agent_id, "
        "legacy_runtime_name, legacy_pvc_name, legacy_snapshot, phase, expected_pvc_uid, "
        "observed_pvc_uid, rollback_ready, verified_at) VALUES ($1, $2, $3, 'legacy-pvc', "
        "'{\"desiredState\":\"Running\"}', $4, $5, $5, $6, "
        "CASE WHEN $4 = 'verified' THEN now() END)",
        {a.ws, a.agent, runtime, std::string(phase),
         settled || phase == "ready" ? "uid-1" : "", settled});
    return a;
  }
  Reply Step(const Adoption& a, std::string method, std::string_view suffix,
             const std::string& who = "ann") {
    return Call(who, std::move(method), suffix, "", a.agent, a.ws);
  }
  // The expected text follows Postgres jsonb output, which orders shorter keys first ("phase"
  // before "agentId") and prints ": " and ", ".
  std::string Phase(std::string_view phase, const Adoption& a) {
    return qor::StrCat("{\"phase\": \"", phase, "\", \"agentId\": \"", a.agent, "\"}");
  }

  fs::path root_;
  std::unique_ptr<arp::Postgres> plane_store_;
  std::unique_ptr<nativehost::RepositoryIntents> intents_;
  std::unique_ptr<nativehost::Agents> agents_;
  std::unique_ptr<LocalRuntimes> runtimes_;
  std::unique_ptr<arp::Service> plane_;
  std::unique_ptr<AgentRuntimePlane> plane_api_;
  std::unique_ptr<CollaborationAgentRuntimeAuthorizer> authorizer_;
  std::string ws_;
  int seq_ = 0;
};

// Both a forbidden and a conflicting stop record an attempt. The counter rises by one per case, so
// the second check expects 2.
TEST_F(AgentRuntimeRoutesTest, StopIsRefusedAndItsAttemptRecorded) {
  struct Case {
    const char* who;
    int status;
    const char* slug;
  };
  const Case kCases[] = {
      {"bob", 403, "forbidden"},
      {"ann", 409, "agent-always-running"},
  };
  const std::string agent_row = AgentRow();
  int64_t attempts = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.who);
    Reply r = Call(c.who, "POST", "/stop");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Slug(), c.slug);
    EXPECT_EQ(Attempts("/stop"), ++attempts);
  }
  // A third refused stop is sent only to read its problem title and detail; the attempt count is
  // not checked again.
  Reply r = Call("ann", "POST", "/stop");
  EXPECT_EQ(r.Str("title"), "Agents are always running");
  EXPECT_EQ(r.Str("detail"), "Agents start automatically and cannot be stopped or paused.");
  // No refusal writes an agent change record or alters the row.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE resource_type = 'agent'"), 0);
  EXPECT_EQ(AgentRow(), agent_row);
}

TEST_F(AgentRuntimeRoutesTest, StartRunsTheAgentAndReadsItBack) {
  // Nothing runs yet: the read finds no runtime.
  EXPECT_EQ(Call("ann", "GET", "").status, 404);
  EXPECT_EQ(Call("bob", "POST", "/start").status, 403);
  EXPECT_EQ(Audits("agent.runtime.desired_state_updated"), 0);

  Reply started = Call("ann", "POST", "/start");
  ASSERT_EQ(started.status, 202) << started.body;
  auto v = started.Json();
  ASSERT_NE(v.Find("intent"), nullptr);
  EXPECT_EQ(v.Find("intent")->Find("desiredState")->string_value(), "Running");
  EXPECT_EQ(v.Find("observed")->Find("agentId")->string_value(), "agt_main");
  // Key order again follows jsonb: "agentId" (7 characters) before "desiredState" (12).
  EXPECT_EQ(LatestMetadata("agent.runtime.desired_state_updated"),
            R"({"agentId": "agt_main", "desiredState": "Running"})");
  StartReady();
  Reply read = Call("bob", "GET", "");
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.Header("Content-Type"), "application/json");
}

// The same cases run against the runtime resource and its storage alias. The only accepted body is
// the size read back after start, so the stored size must not move.
TEST_F(AgentRuntimeRoutesTest, StorageRoutesBehaveAlike) {
  StartReady();
  const std::string current = Text("SELECT runtime_storage_gib::text FROM agents WHERE id = 'agt_main'");
  for (std::string_view route : {"", "/storage"}) {
    SCOPED_TRACE(route.empty() ? "runtime" : "storage");
    struct Case {
      const char* name;
      std::string body;
      Fields extra;
      int status;
      const char* slug;
    };
    // "{}" means 0 GiB and 26 is out of range; both are semantic conflicts, while malformed or
    // undeclared JSON is a 400.
    const Case kCases[] = {
        {"empty object asks for 0 GiB", "{}", {}, 409, "conflict"},
        {"above the range", R"({"storageGiB":26})", {}, 409, "conflict"},
        {"undeclared member", R"({"storageGiB":10,"x":1})", {}, 400, "invalid-json"},
        {"not an integer", R"({"storageGiB":10.5})", {}, 400, "invalid-json"},
        {"two values", "{} {}", {}, 400, "invalid-json"},
        {"the current size", "{\"storageGiB\":" + current + "}", {}, 202, ""},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const int64_t before = Audits("agent.runtime.storage_expanded");
      Fields headers = As("ann");
      headers.push_back({"Content-Type", "application/json"});
      Reply r = Do("PATCH", Path(ws_, "agt_main", route), c.body, headers);
      EXPECT_EQ(r.status, c.status) << r.body;
      // Refused bodies leave the storage audit count where it was; the accepted one adds exactly
      // one record.
      if (c.status != 202) {
        EXPECT_EQ(r.Slug(), c.slug);
        EXPECT_EQ(Audits("agent.runtime.storage_expanded"), before);
        continue;
      }
      EXPECT_EQ(Audits("agent.runtime.storage_expanded"), before + 1);
      EXPECT_EQ(LatestMetadata("agent.runtime.storage_expanded"),
                "{\"agentId\": \"agt_main\", \"storageGiB\": " + current + "}");
      EXPECT_EQ(r.Json().Find("intent")->Find("storageGiB")->number_text(), current);
    }
    // A text/plain body is refused with 415 even though it is valid JSON.
    Reply text = Do("PATCH", Path(ws_, "agt_main", route), "{}",
                    [&] {
                      Fields h = As("ann");
                      h.push_back({"Content-Type", "text/plain"});
                      return h;
                    }());
    EXPECT_EQ(text.status, 415);
    EXPECT_EQ(text.Slug(), "content-type");
    // bob's request carries no JSON content type yet is answered 403.
    EXPECT_EQ(Do("PATCH", Path(ws_, "agt_main", route), R"({"storageGiB":12})", As("bob")).status,
              403);
  }
  // Across both routes the stored size still equals the size read at the start.
  EXPECT_EQ(Text("SELECT runtime_storage_gib::text FROM agents WHERE id = 'agt_main'"), current);
}

TEST_F(AgentRuntimeRoutesTest, Resources) {
  StartReady();
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* slug;
  };
  // Quantities must be JSON strings; unknown resources and two whole cores are conflicts, and
  // empty requests and limits are accepted.
  const Case kCases[] = {
      {"another resource", R"({"requests":{"gpu":"1"}})", 409, "conflict"},
      {"a cpu request of two cores", R"({"requests":{"cpu":"2"}})", 409, "conflict"},
      {"a JSON array", "[]", 400, "invalid-json"},
      {"null is no object", " null ", 400, "invalid-json"},
      {"undeclared member", R"({"requests":{},"extra":{}})", 400, "invalid-json"},
      {"a number as quantity", R"({"requests":{"cpu":2}})", 400, "invalid-json"},
      {"empty requests and limits", R"({"requests":{},"limits":{}})", 202, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Audits("agent.runtime.resources_updated");
    Reply r = Call("ann", "PATCH", "/resources", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 202) {
      EXPECT_EQ(r.Slug(), c.slug);
      EXPECT_EQ(Audits("agent.runtime.resources_updated"), before);
      continue;
    }
    EXPECT_EQ(Audits("agent.runtime.resources_updated"), before + 1);
    // Empty requests and limits are recorded as an empty resources object.
    EXPECT_EQ(LatestMetadata("agent.runtime.resources_updated"),
              R"({"agentId": "agt_main", "resources": {}})");
  }
  // Half a core is accepted and recorded under requests.
  Reply set = Call("ann", "PATCH", "/resources", R"({"requests":{"cpu":"500m"}})");
  ASSERT_EQ(set.status, 202) << set.body;
  EXPECT_EQ(LatestMetadata("agent.runtime.resources_updated"),
            R"({"agentId": "agt_main", "resources": {"requests": {"cpu": "500m"}}})");
}

TEST_F(AgentRuntimeRoutesTest, ReadsWriteNoAuditAndCleanupNeedsADeletedAgent) {
  StartReady();
  // Reads by a member must add no audit rows at all, counted across every action.
  const int64_t before = Count("SELECT count(*) FROM audit_events");
  Reply migration = Call("bob", "GET", "/migration");
  Reply adoption = Call("bob", "GET", "/adoption");
  EXPECT_EQ(migration.status, 200) << migration.body;
  EXPECT_EQ(adoption.status, 200);
  // The migration and adoption reads return identical bodies; for agt_main the mode is None with
  // an empty state.
  EXPECT_EQ(migration.body, adoption.body);
  EXPECT_EQ(migration.Str("mode"), "None");
  EXPECT_EQ(migration.Str("state"), "");
  EXPECT_EQ(Call("bob", "GET", "").status, 200);
  Reply cleanup = Call("bob", "GET", "/cleanup");
  // Cleanup is only found for a deleted agent, and agt_main still exists.
  EXPECT_EQ(cleanup.status, 404);
  EXPECT_EQ(cleanup.Slug(), "not-found");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), before);
  // The adoption steps of an agent that keelhouse made itself: it has no rollout.
  for (std::string_view step : {"/adoption/cutover", "/adoption/ready", "/adoption/verify",
                                "/adoption/rollback"}) {
    SCOPED_TRACE(step);
    Reply r = Call("ann", "POST", step);
    EXPECT_EQ(r.status, 404) << r.body;
    // Each refused step still records exactly one attempt for its own route.
    EXPECT_EQ(Attempts(step), 1);
  }
}

TEST_F(AgentRuntimeRoutesTest, RotateRaisesTheTokenGeneration) {
  StartReady();
  const std::string before =
      Text("SELECT runtime_generation::text FROM agents WHERE id = 'agt_main'");
  Reply r = Call("ann", "POST", "/token-generation/rotate");
  ASSERT_EQ(r.status, 202) << r.body;
  // The expected generation is the stored one plus one, e.g. "1" becomes "2". The reply's intent
  // and the agents row must both show it.
  const std::string after = std::to_string(std::stoll(before) + 1);
  EXPECT_EQ(r.Json().Find("intent")->Find("tokenGeneration")->number_text(), after);
  EXPECT_EQ(Text("SELECT runtime_generation::text FROM agents WHERE id = 'agt_main'"),
            after);
  EXPECT_EQ(LatestMetadata("agent.runtime.token_generation.rotated"),
            "{\"agentId\": \"agt_main\", \"tokenGeneration\": " + after + "}");
  EXPECT_EQ(Attempts("/token-generation/rotate"), 1);
  // The runtime comes back with the new generation.
  StartReady();
  EXPECT_EQ(Call("ann", "GET", "").Json().Find("observed")->Find("observedTokenGeneration")
                ->number_text(),
            after);
}

TEST_F(AgentRuntimeRoutesTest, AdoptionSteps) {
  const Adoption verified = AdoptionWorkspace("verified");
  struct Case {
    const char* route;
    const char* action;
    int status;
  };
  // On an already verified rollout, ready and verify answer 200 and cutover 202. Each keeps the
  // state verified and records the verified phase under its own action.
  const Case kCases[] = {
      {"/adoption/ready", "agent.runtime.adoption.ready", 200},
      {"/adoption/verify", "agent.runtime.adoption.verified", 200},
      {"/adoption/cutover", "agent.runtime.adoption.cutover", 202},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.route);
    Reply r = Step(verified, "POST", c.route);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Str("state"), "verified");
    EXPECT_EQ(r.Str("mode"), "AdoptLegacyDefault");
    EXPECT_EQ(LatestMetadata(c.action, verified.ws), Phase("verified", verified));
  }
  Reply status = Step(verified, "GET", "/adoption");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.Str("state"), "verified");
  // As with agt_main, the adoption and migration reads give the same body.
  EXPECT_EQ(status.body, Step(verified, "GET", "/migration").body);

  // A pending cutover must stop the legacy runtime first, which this installation cannot.
  const Adoption pending = AdoptionWorkspace("pending");
  // The pending cutover fails with 500 and logs kLegacyMessage. No cutover record is written, but
  // the attempt is recorded.
  Reply cutover = Step(pending, "POST", "/adoption/cutover");
  EXPECT_EQ(cutover.status, 500) << cutover.body;
  EXPECT_EQ(cutover.Slug(), "internal");
  EXPECT_NE(Log().find(kLegacyMessage), std::string::npos);
  EXPECT_EQ(Audits("agent.runtime.adoption.cutover", pending.ws), 0);
  EXPECT_EQ(Attempts("/adoption/cutover", pending.ws), 1);

  // A rollback answers while the agent's runtime still runs; once it has stopped the
  // legacy runtime would have to start again, which this installation cannot either.
  const Adoption ready = AdoptionWorkspace("ready");
  // From "ready" the first rollback succeeds and records phase ready for this workspace.
  Reply rollback = Step(ready, "POST", "/adoption/rollback");
  EXPECT_EQ(rollback.status, 202) << rollback.body;
  EXPECT_EQ(rollback.Str("state"), "ready");
  EXPECT_EQ(LatestMetadata("agent.runtime.adoption.rollback", ready.ws), Phase("ready", ready));
  // The scripted runtime now reads as stopped for the next Apply.
  runtimes_->SetAdoptedPhase("stopped");
  // The log is searched only past this offset, so the earlier cutover message cannot satisfy the
  // check.
  const size_t logged = Log().size();
  Reply again = Step(ready, "POST", "/adoption/rollback");
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_NE(Log().find(kLegacyMessage, logged), std::string::npos);
  // The failed rollback writes no second record but adds a second attempt.
  EXPECT_EQ(Audits("agent.runtime.adoption.rollback", ready.ws), 1);
  EXPECT_EQ(Attempts("/adoption/rollback", ready.ws), 2);

  // Readiness needs a runtime on the adopted volume; a member of another workspace learns
  // nothing.
  const Adoption early = AdoptionWorkspace("pending");
  // A pending rollout has no runtime on the adopted volume, so readiness answers 404.
  EXPECT_EQ(Step(early, "POST", "/adoption/ready").status, 404);
  // bob is no member of that workspace and gets 404, not 403.
  EXPECT_EQ(Step(verified, "POST", "/adoption/ready", "bob").status, 404);
}

}  // namespace
}  // namespace keelhouse::httpapi
