// The local agent runtimes against the real store, with a bundle that holds the runtime
// stand-in as its interpreter, the built skiffmate and a dummy browser; runtimes start
// through the keelhouse program's sandbox mode.

#include "services/keelhouse/internal/nativehost/agents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/proc/testing/pids.hpp"
#include "services/keelhouse/internal/agentproxy/agent_token.hpp"
#include "services/keelhouse/internal/agentruntimeplane/testdata/fixture.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"
#include "services/keelhouse/internal/runtimeidentity/service.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"
#include "services/keelhouse/internal/store/runtimes.hpp"

namespace keelhouse::nativehost {
namespace {

namespace fs = std::filesystem;
namespace arp = agentruntimeplane;
using namespace std::chrono_literals;
using arp::testdata::TestCtx;
using testing::Mode;
using testing::ReadAll;

// Forwards to testing::Eventually with 20 s as the default bound. Checks that expect a condition
// never to arise pass a shorter bound, as Stays does with 1500 ms.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = 20s) {
  return testing::Eventually(pred, within);
}

// Returns the pids running the given executable. Comparing two such lists shows whether Apply kept
// a process or replaced it.
std::vector<pid_t> Running(const fs::path& exe) { return testing::ProcessesRunning(exe); }
// True when this test process has no zombie children, that is, when every child that ended has
// already been reaped.
bool NoZombieChild() { return qor::proc::testing::ZombieChildren(::getpid()).empty(); }

// Passed to Agents as Key and also placed in the API environment as HARROW_TOKEN_KEY. The tests
// can then check that it never reaches the runtime, and can recompute the expected
// HARROW_HTTP_TOKEN from it.
const std::string kKey(32, 'k');

// Entries in /proc/<pid>/environ are NUL-separated "NAME=value" strings. getline drops each
// separator, and a trailing NUL ends the loop without adding an empty entry.
std::vector<std::string> Environ(pid_t pid) {
  std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  std::stringstream s(raw);
  for (std::string entry; std::getline(s, entry, '\0');) out.push_back(entry);
  return out;
}

// Each test gets a fresh data directory and bundle, and an Agents that reads intents from the real
// store through RepositoryIntents. It also gets one workspace whose agent agt_main is set to
// desired Running.
class LocalAgentRuntimes : public arp::testdata::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The pid in the directory name keeps test processes that run at the same time apart.
    // remove_all clears whatever an earlier run with the same pid left behind.
    root_ = fs::path(::testing::TempDir()) / ("local_agents_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    data_ = root_ / "data";
    bundle_ = root_ / "bundle";
    for (const fs::path& d : {data_, bundle_ / "python", bundle_ / "bin", bundle_ / "browser"}) {
      fs::create_directories(d);
    }
    // Owner-only, matching the 0700 the tests expect of the box and supervision directories that
    // Agents creates beneath it.
    fs::permissions(data_, fs::perms(0700));
    // Copies, not links: the sandbox sees the bundle and nothing of the build tree.
    fs::copy_file(HARROW_STANDIN_BIN, bundle_ / "python/python");
    // The executables are copied into the bundle, so Running(python_) and Running(Sidecar()) match
    // exactly the processes Agents starts from these paths.
    fs::copy_file(SKIFFMATE_BIN, bundle_ / "bin/qor-skiffmate");
    // The file only has to exist: the runtime's QOR_BROWSER_BINARY is expected to name this path.
    std::ofstream(bundle_ / "browser/chromium") << "browser";
    python_ = bundle_ / "python/python";

    intents_ = std::make_unique<RepositoryIntents>(*store_);
    AgentsOptions options;
    options.Root = data_.string();
    options.Python = python_.string();
    options.Sidecar = (bundle_ / "bin/qor-skiffmate").string();
    options.Gateway = "http://127.0.0.1:1";
    options.Bundle = bundle_.string();
    options.Key = kKey;
    options.Repository = intents_.get();
    // Runtimes start through keelhouse's sandbox mode. That is why a keelhouse launcher process
    // appears as a child of this test (see AnEndedProcessIsReaped...).
    options.Launcher = KEELHOUSE_BIN;
    // The API environment as Agents sees it. PATH should reach the runtime behind the bundle's bin
    // directory, while DATABASE_URL and HARROW_TOKEN_KEY must not reach it at all.
    options.Environment = qor::config::Env::FromMap({{"PATH", "/usr/bin:/bin"},
                                                     {"DATABASE_URL", "postgres://secret"},
                                                     {"HARROW_TOKEN_KEY", kKey}});
    // Ten readiness probes a second, so phase changes show up well within the 1500 ms of Stays and
    // the Eventually bounds.
    options.ReadinessInterval = 100ms;
    // New fails only when the health client cannot be built. The ASSERT then ends SetUp, leaving
    // agents_ null.
    auto agents = Agents::New(std::move(options));
    ASSERT_TRUE(agents) << agents.error().Message();
    agents_ = std::move(*agents);
    ws_ = Workspace();
    RunningAgent(ws_, "agt_main");
  }
  void TearDown() override {
    // Destroying Agents stops every record and joins its watchers. The runtime processes may take
    // a moment to end, so TearDown waits for them before deleting the tree.
    agents_.reset();
    EXPECT_TRUE(Eventually([&] { return Running(python_).empty(); }));
    fs::remove_all(root_);
  }

  void RunningAgent(const std::string& ws, const std::string& agent) {
    Agent(ws, agent);
    // Apply starts a runtime only for desired "Running", so the row is set explicitly after it is
    // created.
    Sql("UPDATE agents SET runtime_desired_state = 'Running' WHERE id = $1", {agent});
  }
  // Writes fault settings beside the bundle's runtime, as the tests use them: exit_after_ms,
  // never_ready and protocol. Removing the file makes later starts behave normally again, as
  // ExitedRuntimeIsDegradedAndStartsAnew shows.
  void Faults(const std::string& json) { std::ofstream(bundle_ / "harrow-standin.json") << json; }

  // On failure, records a test failure and returns an empty Observed, so later comparisons fail
  // instead of the test crashing.
  arp::Observed MustApply(const arp::Intent& intent) {
    auto o = agents_->Apply(TestCtx(), intent);
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : arp::Observed{};
  }
  // Returns the phase, or the error message when Get fails. A missing record therefore never
  // compares equal to "ready" or "stopped".
  std::string Phase(const std::string& ws, const std::string& agent) {
    auto o = agents_->Get(TestCtx(), ws, agent);
    return o ? o->phase : o.error().Message();
  }
  bool BecomesReady(const std::string& ws, const std::string& agent) {
    return Eventually([&] { return Phase(ws, agent) == "ready"; });
  }
  // Stays in the phase for a while (the readiness watcher probes ten times a second here).
  bool Stays(const std::string& ws, const std::string& agent, const std::string& phase) {
    // True only if, for the whole 1500 ms, Phase never differs from the given phase. At the 100 ms
    // interval that span covers about fifteen readiness probes.
    return !Eventually([&] { return Phase(ws, agent) != phase; }, 1500ms);
  }
  // The agent's box, which also becomes the runtime's HOME.
  fs::path Box(const std::string& ws, const std::string& agent) const {
    return data_ / "agents" / ws / agent;
  }
  // Holds the workload-token file and runtime.log, separate from the box.
  fs::path Supervision(const std::string& ws, const std::string& agent) const {
    return data_ / "native-supervision" / ws / agent;
  }
  // What a reconcile pass does for a deleted agent (each pass again).
  arp::Observed StopDeleted(const std::string& ws, const std::string& agent) {
    // Reads the retained intent from the store on every call, as each reconcile pass does. A
    // second call must still answer "stopped", because the record stays.
    auto retained = store_->GetRetainedIntent(TestCtx(), ws, agent);
    EXPECT_TRUE(retained) << retained.error().Message();
    if (!retained) return {};
    auto o = agents_->StopRetained(TestCtx(), *retained);
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : arp::Observed{};
  }
  fs::path Sidecar() const { return bundle_ / "bin/qor-skiffmate"; }

  fs::path root_, data_, bundle_, python_;
  std::unique_ptr<RepositoryIntents> intents_;
  std::unique_ptr<Agents> agents_;
  std::string ws_;
};

// Follows one agent through start, readiness, a repeated Apply, a token rotation and a stop.
TEST_F(LocalAgentRuntimes, RunningIntentStartsReadiesAndFollowsTheIntent) {
  const arp::Intent intent = MustIntent(ws_, "agt_main");
  const arp::Observed started = MustApply(intent);
  EXPECT_EQ(started.phase, "starting");
  EXPECT_EQ(started.namespace_name, "qor-ws-" + ws_);
  // Derived from the agent id with "_" turned into "-", so agt_main gives agent-agt-main-identity.
  // The pvc name keeps the id unchanged.
  EXPECT_EQ(started.service_account_name, "agent-agt-main-identity");
  EXPECT_EQ(started.pvc_name, "native-vault-agt_main");
  EXPECT_EQ(started.service_account_uid.size(), 43u);
  // If readiness never comes, the runtime's log is printed to help explain why.
  ASSERT_TRUE(BecomesReady(ws_, "agt_main")) << ReadAll(Supervision(ws_, "agt_main") / "runtime.log");
  auto ready = agents_->Get(TestCtx(), ws_, "agt_main");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->observed_token_generation, intent.token_generation);
  EXPECT_EQ(ready->observed_generation, ready->generation);
  EXPECT_TRUE(arp::ValidateObserved(intent, *ready));

  EXPECT_EQ(Mode(Supervision(ws_, "agt_main") / "workload-token"), 0600u);
  EXPECT_EQ(Mode(Supervision(ws_, "agt_main") / "runtime.log"), 0600u);
  EXPECT_EQ(Mode(Box(ws_, "agt_main")), 0700u);
  EXPECT_EQ(Mode(Supervision(ws_, "agt_main")), 0700u);

  // The runtime's environment: the listed entries, nothing of the API's own.
  auto pids = Running(python_);
  // Exactly one runtime process is expected, and its environment is read straight from /proc.
  ASSERT_EQ(pids.size(), 1u);
  const std::vector<std::string> env = Environ(pids[0]);
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    for (const std::string& e : env) {
      // Matches the "NAME=" prefix and returns the rest; for example "PATH=/a:/b" gives "/a:/b".
      if (e.starts_with(std::string(name) + "=")) return e.substr(name.size() + 1);
    }
    return std::nullopt;
  };
  for (const char* name :
       {"PATH", "HOME", "CFFIXED_USER_HOME", "TMPDIR", "MAC_CHROMIUM_TMPDIR", "TMP", "TEMP",
        "LANG", "PYTHONNOUSERSITE", "PYTHONDONTWRITEBYTECODE", "QOR_WORKSPACE_ID", "QOR_AGENT_ID",
        "HARROW_HTTP_TOKEN", "QOR_TOKEN_GENERATION", "QOR_SERVICE_ACCOUNT",
        "QOR_SERVICE_ACCOUNT_UID", "HARROW_AGENT_DIR", "HARROW_HTTP_PORT", "QOR_NATIVE_RUNTIME",
        "QOR_SANDBOX_DIAGNOSTICS", "QOR_NATIVE_TOOLCHAIN_PATH", "QOR_SIDECAR_ORIGIN",
        "QOR_SIDECAR_AUTH_TOKEN", "QOR_BROWSER_PORT", "QOR_BROWSER_NODE", "QOR_BROWSER_HOST",
        "QOR_BROWSER_BINARY"}) {
    EXPECT_TRUE(value(name)) << name;
  }
  // Neither the API's database URL nor its token key may be passed on to the runtime.
  EXPECT_FALSE(value("DATABASE_URL"));
  EXPECT_FALSE(value("HARROW_TOKEN_KEY"));
  // The bundle's bin directory comes first, followed by the API's PATH.
  EXPECT_EQ(value("PATH"), (bundle_ / "bin").string() + ":/usr/bin:/bin");
  // Recomputed from the key, both ids and the token generation, so it must match exactly what the
  // runtime was given.
  EXPECT_EQ(value("HARROW_HTTP_TOKEN"),
            agentproxy::AgentToken(kKey, ws_, "agt_main", intent.token_generation));
  EXPECT_EQ(value("QOR_BROWSER_BINARY"), (bundle_ / "browser/chromium").string());
  EXPECT_EQ(value("HOME"), Box(ws_, "agt_main").string());

  auto target = agents_->Resolve(TestCtx(), ws_, "agt_main");
  ASSERT_TRUE(target) << target.error().Message();
  // Resolve targets the loopback port and token that were handed to the runtime.
  EXPECT_EQ(target->url, "http://127.0.0.1:" + *value("HARROW_HTTP_PORT"));
  EXPECT_EQ(target->token, *value("HARROW_HTTP_TOKEN"));
  EXPECT_EQ(target->service_account, "agent-agt-main-identity");

  // The same intent again: the same observation, the same process.
  auto again = agents_->Apply(TestCtx(), intent);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, "ready");
  EXPECT_EQ(arp::ToJson(*again).value(), arp::ToJson(*ready).value());
  EXPECT_EQ(Running(python_), pids);

  // A new token generation: the old processes go, new ports and a new agent token.
  auto rotated = store_->RotateTokenGeneration(TestCtx(), ws_, "agt_main");
  ASSERT_TRUE(rotated);
  // Resolve reads the stored intent first. The rotated generation no longer matches the record's,
  // so Resolve refuses even before any Apply.
  EXPECT_FALSE(agents_->Resolve(TestCtx(), ws_, "agt_main"));  // not re-applied yet
  EXPECT_EQ(MustApply(*rotated).phase, "starting");
  ASSERT_TRUE(BecomesReady(ws_, "agt_main"));
  // The old process may still be ending after the new one is ready. The check therefore waits for
  // exactly one runtime, different from the first.
  EXPECT_TRUE(Eventually([&] {
    auto now = Running(python_);
    return now.size() == 1 && now != pids;
  }));
  auto moved = agents_->Resolve(TestCtx(), ws_, "agt_main");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_NE(moved->url, target->url);
  EXPECT_NE(moved->token, target->token);
  EXPECT_EQ(moved->token_generation, rotated->token_generation);

  // Desired "Stopped" (the workspace stopped): no process, and Get answers "stopped" without
  // probing.
  Sql("UPDATE workspace_runtimes SET desired_state = 'Stopped' WHERE workspace_id = $1::uuid",
      {ws_});
  // With the workspace runtime set to Stopped, the re-read intent no longer asks for Running.
  // Apply then stops the processes and reports "stopped".
  EXPECT_EQ(MustApply(MustIntent(ws_, "agt_main")).phase, "stopped");
  EXPECT_TRUE(Eventually([&] { return Running(python_).empty(); }));
  EXPECT_EQ(Phase(ws_, "agt_main"), "stopped");
  EXPECT_TRUE(agents_->Resolve(TestCtx(), ws_, "agt_main").error().Is(domain::ErrAgentNotReady));
}

// A runtime that exits after 300 ms leaves its record "degraded". The next Apply then starts the
// record afresh instead of keeping it.
TEST_F(LocalAgentRuntimes, ExitedRuntimeIsDegradedAndStartsAnew) {
  Faults(R"({"exit_after_ms": 300})");
  const arp::Intent intent = MustIntent(ws_, "agt_main");
  EXPECT_EQ(MustApply(intent).phase, "starting");
  EXPECT_TRUE(Eventually([&] { return Phase(ws_, "agt_main") == "degraded"; }));
  fs::remove(bundle_ / "harrow-standin.json");
  EXPECT_EQ(MustApply(intent).phase, "starting");
  EXPECT_TRUE(BecomesReady(ws_, "agt_main"));
}

// Three agents in turn are each started, deleted and then stopped twice. After every pass, no
// runtime, no skiffmate and no unreaped child may remain.
TEST_F(LocalAgentRuntimes, DeletedAgentsLeaveNoProcessesBehind) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string agent = "agt_round_" + std::to_string(round);
    RunningAgent(ws_, agent);
    MustApply(MustIntent(ws_, agent));
    ASSERT_TRUE(BecomesReady(ws_, agent));
    DeleteAgent(agent);
    // Stopped again by the next pass: the record stays and nothing is left of its processes.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(StopDeleted(ws_, agent).phase, "stopped");
      ASSERT_TRUE(Eventually([&] {
        return Running(python_).empty() && Running(Sidecar()).empty() && NoZombieChild();
      })) << qor::proc::testing::ZombieChildren(::getpid()).size() << " zombies";
    }
  }
  // The first round's record still exists: StopRetained keeps records, whereas StopWorkspace
  // forgets them.
  EXPECT_EQ(Phase(ws_, "agt_round_0"), "stopped");
}

TEST_F(LocalAgentRuntimes, AnEndedProcessIsReapedAndALaterStopLeavesItsPidAlone) {
  Faults(R"({"exit_after_ms": 300})");
  MustApply(MustIntent(ws_, "agt_main"));
  // The one keelhouse launcher that is a child of this test; its pid is kept so a decoy can be
  // placed at it later.
  const std::vector<pid_t> launchers = testing::ProcessesRunning(KEELHOUSE_BIN, ::getpid());
  ASSERT_EQ(launchers.size(), 1u);
  EXPECT_TRUE(Eventually([&] { return Phase(ws_, "agt_main") == "degraded"; }));
  // The launcher ended with its runtime and is reaped at once; skiffmate runs on.
  EXPECT_TRUE(Eventually(NoZombieChild));
  ASSERT_EQ(testing::ProcessesRunning(Sidecar(), ::getpid()).size(), 1u);
  // Another process with the launcher's pid (where the pid can be steered) stays untouched
  // by the stops of the deleted agent; skiffmate goes.
  auto decoy = qor::proc::testing::PidDecoy::ForkAt(launchers[0]);
  DeleteAgent("agt_main");
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(StopDeleted(ws_, "agt_main").phase, "stopped");
  if (decoy) {
    // The decoy must still be alive after 300 ms, which shows the stops did not signal the pid of
    // the launcher that was already reaped.
    EXPECT_FALSE(testing::EndsWithin(decoy->pid(), 300ms));
  }
  EXPECT_TRUE(Eventually([&] { return Running(Sidecar()).empty(); }));
  // Once the decoy is released, no child of this process may be left unreaped.
  decoy.reset();
  EXPECT_TRUE(Eventually(NoZombieChild));
}

// Each case rotates the token generation first, so that Apply replaces the previous case's
// processes and the new fault settings take effect.
TEST_F(LocalAgentRuntimes, RuntimesThatNeverGetReady) {
  struct Case {
    const char* name;
    const char* faults;
  };
  const Case kCases[] = {
      {"never ready", R"({"never_ready": true})"},
      {"another protocol", R"({"protocol": "harrow-runs-v0"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Faults(c.faults);
    arp::Intent intent = MustIntent(ws_, "agt_main");
    ASSERT_TRUE(store_->RotateTokenGeneration(TestCtx(), ws_, "agt_main"));
    intent = MustIntent(ws_, "agt_main");
    EXPECT_EQ(MustApply(intent).phase, "starting");
    // Neither a runtime that never answers ready nor one speaking harrow-runs-v0 ever leaves
    // "starting".
    EXPECT_TRUE(Stays(ws_, "agt_main", "starting"));
    EXPECT_TRUE(agents_->Resolve(TestCtx(), ws_, "agt_main").error().Is(domain::ErrAgentNotReady));
  }
}

// The runtime is kept from ever getting ready, which shows that the token and binding checks
// already accept a "starting" record.
TEST_F(LocalAgentRuntimes, WorkloadTokensAndBindings) {
  Faults(R"({"never_ready": true})");
  const arp::Observed o = MustApply(MustIntent(ws_, "agt_main"));
  const std::string token = ReadAll(Supervision(ws_, "agt_main") / "workload-token");
  ASSERT_TRUE(token.starts_with("qor_wl_"));

  auto identity = agents_->Verify(TestCtx(), token);
  ASSERT_TRUE(identity) << identity.error().Message();
  EXPECT_EQ(identity->username, "system:serviceaccount:qor-ws-" + ws_ + ":agent-agt-main-identity");
  EXPECT_EQ(identity->uid, o.service_account_uid);
  EXPECT_EQ(identity->token_id.size(), 43u);
  // The token id reported for the token must not contain the token itself.
  EXPECT_EQ(identity->token_id.find(token), std::string::npos);

  std::string last = token;
  // Alters the last character to another letter and the first to 'Q'. Together with the empty
  // string and one extra character, each near-miss must be refused.
  last.back() = last.back() == 'A' ? 'B' : 'A';
  std::string first = token;
  first[0] = 'Q';
  for (const std::string& wrong : {last, first, std::string(), token + "x"}) {
    EXPECT_TRUE(agents_->Verify(TestCtx(), wrong).error().Is(domain::ErrUnauthenticated));
  }

  // A starting runtime is bound; a wrong UID, namespace or account is not.
  auto binding = agents_->VerifyBinding(TestCtx(), ws_, o.namespace_name, o.service_account_name,
                                        o.service_account_uid);
  ASSERT_TRUE(binding) << binding.error().Message();
  EXPECT_EQ(binding->agent_id, "agt_main");
  EXPECT_FALSE(agents_->VerifyBinding(TestCtx(), ws_, o.namespace_name, o.service_account_name,
                                      "other"));
  EXPECT_FALSE(agents_->VerifyBinding(TestCtx(), ws_, "qor-ws-x", o.service_account_name,
                                      o.service_account_uid));

  // Stopped: the token and the binding no longer count.
  arp::RetainedIntent retained;
  retained.intent = MustIntent(ws_, "agt_main");
  ASSERT_TRUE(agents_->StopRetained(TestCtx(), retained));
  EXPECT_TRUE(agents_->Verify(TestCtx(), token).error().Is(domain::ErrUnauthenticated));
  EXPECT_FALSE(agents_->VerifyBinding(TestCtx(), ws_, o.namespace_name, o.service_account_name,
                                      o.service_account_uid));
  EXPECT_EQ(Phase(ws_, "agt_main"), "stopped");
}

// Plugs Agents into the runtime identity service as both its token verifier and its binding
// verifier, then checks introspection end to end.
TEST_F(LocalAgentRuntimes, WorkloadTokensIntrospectToTheirWorkspaceAndAgent) {
  store::Postgres db(*pool_);
  store::RuntimeIdentityRepository repository(db);
  auto identity = runtimeidentity::NewRuntimeIdentityService(
      &repository, agents_.get(), runtimeidentity::kDefaultWorkspaceRuntimeServiceAccount,
      runtimeidentity::kDefaultWorkspaceNamespacePrefix, agents_.get());
  ASSERT_TRUE(identity) << identity.error().Message();
  const arp::Observed o = MustApply(MustIntent(ws_, "agt_main"));
  ASSERT_TRUE(BecomesReady(ws_, "agt_main"));
  const std::string token = ReadAll(Supervision(ws_, "agt_main") / "workload-token");

  auto live = identity->Introspect(TestCtx(), token);
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(live->workspace_id, ws_);
  EXPECT_EQ(live->agent_id, "agt_main");
  // The subject is the service-account username followed by "#" and the service account UID.
  EXPECT_EQ(live->subject, "system:serviceaccount:qor-ws-" + ws_ + ":agent-agt-main-identity#" +
                               o.service_account_uid);
  EXPECT_FALSE(live->token_id.empty());
  EXPECT_EQ(live->token_id.find(token), std::string::npos);

  // A new token generation: refused as soon as it is stored, and still after the runtime
  // starts again with its new token, which introspects.
  auto rotated = store_->RotateTokenGeneration(TestCtx(), ws_, "agt_main");
  ASSERT_TRUE(rotated) << rotated.error().Message();
  // The old token is refused as soon as the rotation is stored, before any Apply has replaced the
  // running process.
  EXPECT_TRUE(identity->Introspect(TestCtx(), token).error().Is(domain::ErrUnauthenticated));
  MustApply(*rotated);
  // Read right after Apply returns: the restarted record's new token file is already in place by
  // then.
  const std::string fresh = ReadAll(Supervision(ws_, "agt_main") / "workload-token");
  ASSERT_NE(fresh, token);
  EXPECT_TRUE(identity->Introspect(TestCtx(), token).error().Is(domain::ErrUnauthenticated));
  auto renewed = identity->Introspect(TestCtx(), fresh);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_EQ(renewed->agent_id, "agt_main");
  EXPECT_NE(renewed->token_id, live->token_id);

  // A workspace pending deletion refuses the tokens of its running runtimes.
  Sql("UPDATE workspaces SET runtime_status = 'pending_deletion' WHERE id = $1::uuid", {ws_});
  // The runtime still runs, yet its token is refused once the workspace is marked pending
  // deletion.
  EXPECT_TRUE(identity->Introspect(TestCtx(), fresh).error().Is(domain::ErrUnauthenticated));
}

// StopWorkspace forgets every record of the named workspace only. Its processes end shortly after,
// while the other workspace's agent stays ready.
TEST_F(LocalAgentRuntimes, StopWorkspaceEndsOnlyThatWorkspace) {
  const std::string other = Workspace();
  RunningAgent(other, "agt_other");
  MustApply(MustIntent(ws_, "agt_main"));
  MustApply(MustIntent(other, "agt_other"));
  ASSERT_TRUE(BecomesReady(ws_, "agt_main"));
  ASSERT_TRUE(BecomesReady(other, "agt_other"));
  ASSERT_EQ(Running(python_).size(), 2u);
  agents_->StopWorkspace(ws_);
  // Unlike StopRetained, StopWorkspace drops the record, so Get reports ErrNotFound.
  EXPECT_TRUE(agents_->Get(TestCtx(), ws_, "agt_main").error().Is(domain::ErrNotFound));
  EXPECT_EQ(Phase(other, "agt_other"), "ready");
  EXPECT_TRUE(Eventually([&] { return Running(python_).size() == 1; }));
}

// Each refusal below happens before anything starts, and the last Get shows that none of them left
// a record behind.
TEST_F(LocalAgentRuntimes, Refusals) {
  arp::Intent upper = MustIntent(ws_, "agt_main");
  upper.agent_id = "Agt_main";
  // An upper-case agent id and the two-character workspace id "ws" both fall outside the
  // identifier rule, as does a 129-character workspace id passed to EnsureTenant.
  EXPECT_TRUE(agents_->Apply(TestCtx(), upper).error().Is(domain::ErrInvalidToken));
  arp::Intent short_ws = MustIntent(ws_, "agt_main");
  short_ws.workspace_id = "ws";
  EXPECT_TRUE(agents_->Apply(TestCtx(), short_ws).error().Is(domain::ErrInvalidToken));
  EXPECT_TRUE(agents_->EnsureTenant(TestCtx(), {.workspace_id = std::string(129, 'a'),
                                                .environment = ""})
                  .error()
                  .Is(domain::ErrInvalidToken));
  arp::Intent adopting = MustIntent(ws_, "agt_main");
  adopting.migration_mode = "AdoptLegacyDefault";
  EXPECT_EQ(agents_->Apply(TestCtx(), adopting).error().Message(),
            "native server cannot adopt a Kubernetes volume");
  EXPECT_TRUE(agents_->Get(TestCtx(), ws_, "agt_main").error().Is(domain::ErrNotFound));
  // A component of the box that is a link is no private directory.
  fs::create_directories(data_ / "agents");
  // Makes agents/<workspace> a symbolic link to the test root. Apply rejects it and names that
  // path in its error.
  fs::create_directory_symlink(root_, data_ / "agents" / ws_);
  EXPECT_EQ(agents_->Apply(TestCtx(), MustIntent(ws_, "agt_main")).error().Message(),
            "supervisor path is not a private directory: " + (data_ / "agents" / ws_).string());
}

}  // namespace
}  // namespace keelhouse::nativehost
