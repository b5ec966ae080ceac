// The API process against a real PostgreSQL: start-up refusals that follow the database
// steps, serving, the server limits, the fixed pool size and the signal shutdown.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "libs/crypto/base64.hpp"
#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "libs/pg/pool.hpp"
#include "libs/testkit/listener_fault.hpp"
#include "libs/testkit/test_database.hpp"
#include "libs/proc/testing/child_process.hpp"
#include "libs/proc/testing/pids.hpp"
#include "services/keelhouse/internal/collaboration/testdata/fixture.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::server {
namespace {

using namespace std::chrono_literals;
using qor::proc::testing::ChildProcess;

// Upper bound on every wait for a child's log line or exit in these tests. That covers start-up,
// each refusal and each shutdown, whose own deadline (SHUTDOWN_TIMEOUT in Env) is 5 s.
constexpr std::chrono::milliseconds kWait = 20s;
// One token of 40 'p' characters, used on both sides of the same calls. The API gets it as
// PORTLATCH_SERVICE_TOKEN, the introspection request sends it as its bearer, and the gateway reads
// it from its token file. Because both sides hold the same value, the bearer matches what the API
// expects.
const std::string kPortlatchToken(40, 'p');

// All tests of the suite share one fresh database and two key ring files, made once. Rows one test
// inserts stay for the tests after it. Each test gets its own free port, so each API process
// listens on an address of its own.
class KeelhouseAPI : public ::testing::Test {
 protected:
  // Runs once before the first test. The database URL and the key file paths are kept on the heap
  // behind the static pointers and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    auto url = qor::testkit::FreshDatabase();
    // An ASSERT here only returns from SetUpTestSuite. database_url_ then stays null, and SetUp's
    // ASSERT_NE stops every test that follows.
    ASSERT_TRUE(url) << url.error().Message();
    database_url_ = new std::string(*url);
    // The key ring as the supervisor writes it, and one whose active version has no key.
    const std::string dir = ::testing::TempDir() + "/keelhouse_keys_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    // Both rings hold the same key: 32 'k' bytes in standard base64, filed under version "1".
    const std::string key = qor::crypto::Base64Std(std::string(32, 'k'));
    key_file_ = new std::string(dir + "/connector.json");
    // The ring that starts: its active_version 1 names the key stored under "1".
    std::ofstream(*key_file_) << "{\"active_version\":1,\"keys\":{\"1\":\"" << key << "\"}}";
    bad_key_file_ = new std::string(dir + "/rotated.json");
    // The ring that fails: its active_version is 2 but only "1" has a key. The refusal case "key
    // ring whose active version has no key" uses it.
    std::ofstream(*bad_key_file_) << "{\"active_version\":2,\"keys\":{\"1\":\"" << key << "\"}}";
  }
  // Removes the directory that holds both key files, found as the parent of key_file_, and only if
  // SetUpTestSuite got that far. The database is left as it is.
  static void TearDownTestSuite() {
    delete database_url_;
    database_url_ = nullptr;
    if (key_file_ != nullptr) {
      std::filesystem::remove_all(std::filesystem::path(*key_file_).parent_path());
    }
    delete key_file_;
    key_file_ = nullptr;
    delete bad_key_file_;
    bad_key_file_ = nullptr;
  }

  // Stops each test at once when the suite set-up failed. Otherwise it picks a free port, whose 0
  // or negative result counts as failure, and builds addr_. addr_ becomes HTTP_ADDR, and the
  // listening log line must report exactly that address.
  void SetUp() override {
    ASSERT_NE(database_url_, nullptr);
    port_ = qor::proc::testing::FreePort();
    ASSERT_GT(port_, 0);
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }

  // A development environment that starts, with overrides (an empty value removes).
  std::vector<std::string> Env(std::vector<std::pair<std::string, std::string>> changes = {},
                               std::string database_url = "") const {
    // Every default is a value the API accepts. The three signing keys are 32 bytes, exactly the
    // minimum that the 31-byte refusal cases fall short of. An empty database_url argument means
    // the suite's own database.
    std::vector<std::pair<std::string, std::string>> vars = {
        {"QOR_DATA_DIR", ::testing::TempDir()},
        {"QOR_ENV", "development"},
        {"DATABASE_URL", database_url.empty() ? *database_url_ : database_url},
        {"HTTP_ADDR", addr_},
        {"WS_TICKET_SIGNING_KEY", std::string(32, 't')},
        {"CLIENT_CAPABILITY_TOKEN_KEY", std::string(32, 'c')},
        {"HARROW_TOKEN_KEY", std::string(32, 'h')},
        {"CONNECTOR_CREDENTIAL_KEYS_FILE", *key_file_},
        {"SHUTDOWN_TIMEOUT", "5s"},
    };
    // An override replaces every entry with its name, or is appended when no entry has it. For
    // example, {"HARROW_TOKEN_KEY", "short"} replaces the 32-byte key, while {"WS_TICKET_TTL",
    // "2m"} is added as a new variable.
    for (auto& [k, v] : changes) {
      bool found = false;
      for (auto& var : vars) {
        if (var.first == k) {
          var.second = v;
          found = true;
        }
      }
      if (!found) vars.emplace_back(k, v);
    }
    // Builds the NAME=value strings in list order. A variable whose value is empty is dropped, so
    // an override to "" removes it from the environment altogether.
    std::vector<std::string> env;
    for (auto& [k, v] : vars) {
      if (!v.empty()) env.push_back(k + "=" + v);
    }
    return env;
  }

  // Env of an API whose local agent runtimes use the bundle LocalRuntimeBundle made.
  std::vector<std::string> RuntimeEnv(const nativehost::AgentsOptions& local) const {
    // Points the data directory, bundle, interpreter and sidecar at what LocalRuntimeBundle made,
    // and narrows PATH to /usr/bin:/bin. It also sets the service token, so introspection calls
    // with kPortlatchToken authenticate.
    return Env({{"QOR_DATA_DIR", local.Root},
                {"QOR_BUNDLE_DIR", local.Bundle},
                {"QOR_RUNTIME_PYTHON", local.Python},
                {"QOR_RUNTIME_SIDECAR", local.Sidecar},
                {"PORTLATCH_SERVICE_TOKEN", kPortlatchToken},
                {"PATH", "/usr/bin:/bin"}});
  }

  // Parses one output line. Lines that are not JSON, or whose JSON is not an object, give nullopt,
  // so callers can pass any line of the child's output.
  static std::optional<qor::json::Value> Json(const std::string& line) {
    auto v = qor::json::Parse(line);
    if (!v || !v->is_object()) return std::nullopt;
    return *v;
  }

  // True only for a JSON object whose "msg" member exists, is a string and equals msg. A missing
  // or non-string "msg" gives false.
  static bool IsMsg(const std::string& line, std::string_view msg) {
    auto v = Json(line);
    return v && v->Find("msg") && v->Find("msg")->is_string() &&
           v->Find("msg")->string_value() == msg;
  }

  // The API with local agent runtimes over a bundle LocalRuntimeBundle made, once it listens.
  std::unique_ptr<ChildProcess> StartWithRuntimes(const nativehost::AgentsOptions& local) const {
    // Gives nullptr when the process does not start, or when no "keelhouse listening" line arrives
    // within kWait. A non-null result is an API that has logged that it listens.
    auto child = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"}, RuntimeEnv(local));
    if (!child || !child->WaitForLine(
                      [](const std::string& l) { return IsMsg(l, "keelhouse listening"); }, kWait)) {
      return nullptr;
    }
    return child;
  }

  // A raw connection to the API; the socket is bound just after the log line, so refused
  // attempts are retried for a bounded time. -1 when it never connects.
  int ConnectLoopback() const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port_));
    // The line is logged before the socket is bound, so a refused connect means "not yet".
    // Attempts repeat every 20 ms for at most 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each attempt uses a new socket, and the socket of a failed attempt is closed before the
      // pause.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
      ::close(fd);
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Shared by every test of the suite: null before SetUpTestSuite and again after
  // TearDownTestSuite.
  static std::string* database_url_;
  static std::string* key_file_;
  static std::string* bad_key_file_;
  // Set by SetUp for each test. It stays 0 only when SetUp's checks fail.
  int port_ = 0;
  std::string addr_;
};

// Null until the suite set-up allocates them; TearDownTestSuite deletes them and sets them back to
// null.
std::string* KeelhouseAPI::database_url_ = nullptr;
std::string* KeelhouseAPI::key_file_ = nullptr;
std::string* KeelhouseAPI::bad_key_file_ = nullptr;

// Each case changes a working Env and expects exit status 1 with exactly one line of output. That
// line must be an ERROR "keelhouse stopped" carrying the exact message, so each refusal comes
// before "keelhouse listening" is ever logged.
TEST_F(KeelhouseAPI, StartUpRefusals) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> changes;
    const char* error;
  };
  // Each case is one step past a limit: 31 bytes against the 32-byte minimum, a 2m lifetime
  // against the 1m maximum, an absent file, or a socks5 scheme where an HTTP proxy is required.
  // The last case needs three variables together: an accepted e-mail key, local development and an
  // http application URL.
  const Case kCases[] = {
      {"31-byte ticket key in development",
       {{"WS_TICKET_SIGNING_KEY", std::string(31, 't')}},
       "ticket signing key must be at least 32 bytes"},
      {"ticket lifetime of two minutes",
       {{"WS_TICKET_TTL", "2m"}},
       "ticket TTL must be between 1ns and 1m"},
      {"no credential key ring",
       {{"CONNECTOR_CREDENTIAL_KEYS_FILE", *key_file_ + ".absent"}},
       "model credential keyring is unavailable"},
      {"key ring whose active version has no key",
       {{"CONNECTOR_CREDENTIAL_KEYS_FILE", *bad_key_file_}},
       "model credential keyring active version is missing"},
      {"short capability key",
       {{"CLIENT_CAPABILITY_TOKEN_KEY", std::string(31, 'c')}},
       "client capability token key must be at least 32 bytes"},
      {"short actor-context key",
       {{"HARROW_TOKEN_KEY", "short"}},
       "actor context signing key must be at least 32 bytes"},
      {"egress proxy that is no HTTP proxy",
       {{"EGRESS_PROXY_URL", "socks5://h:1"}},
       "egress proxy URL is invalid"},
      {"e-mail key without its prefix",
       {{"RESEND_API_KEY", "key_0123456789abcdef"}},
       "invalid Resend API key"},
      {"e-mail with a local http app",
       {{"RESEND_API_KEY", "re_0123456789abcdef"},
        {"QOR_LOCAL_DEVELOPMENT", "true"},
        {"APP_PUBLIC_URL", "http://127.0.0.1:7440"}},
       "invitation app URL must be an HTTPS origin"},
  };
  // The cases run one after another on the same port. Each process has exited before the next one
  // starts.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"}, Env(c.changes));
    ASSERT_TRUE(child);
    // Exit status 1 is what a failed Run gives the process.
    EXPECT_EQ(child->Wait(kWait), 1);
    const auto lines = child->OutLines();
    // One line only: nothing else is logged before the refusal.
    ASSERT_EQ(lines.size(), 1u) << child->out();
    auto line = Json(lines[0]);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Find("level")->string_value(), "ERROR");
    EXPECT_EQ(line->Find("msg")->string_value(), "keelhouse stopped");
    EXPECT_EQ(line->Find("error")->string_value(), c.error);
  }
}

// With header_bytes 0 the request has no extra header. Otherwise one X-Filler header of that many
// 'f' bytes pushes the request's header size toward or past the server's limit.
qor::net::ClientRequest Get(const std::string& url, std::size_t header_bytes = 0) {
  qor::net::ClientRequest r;
  r.url = url;
  if (header_bytes > 0) r.headers.push_back({"X-Filler", std::string(header_bytes, 'f')});
  return r;
}

TEST_F(KeelhouseAPI, ServesUntilSIGTERM) {
  // Pool settings in the URL must not reach the pool (nor libpq, which would refuse them).
  const std::string url_with_pool =
      *database_url_ + (database_url_->find('?') == std::string::npos ? "?" : "&") +
      "pool_max_conns=50&pool_min_conns=10&pool_max_conn_lifetime=1s&pool_max_conn_idle_time=1s";
  // The separator follows the URL's existing query. A URL with no '?' gets "?pool_max_conns=50&…"
  // and one that has a query gets "&pool_max_conns=50&…". The test then checks that 50 never shows
  // up as the pool's maximum.
  auto child = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"}, Env({}, url_with_pool));
  ASSERT_TRUE(child);
  // The listening line must be INFO and must name this test's address and the development
  // environment.
  auto listening = child->WaitForLine(
      [](const std::string& l) { return IsMsg(l, "keelhouse listening"); }, kWait);
  ASSERT_TRUE(listening) << child->out() << child->err();
  auto line = Json(*listening);
  EXPECT_EQ(line->Find("level")->string_value(), "INFO");
  EXPECT_EQ(line->Find("address")->string_value(), addr_);
  EXPECT_EQ(line->Find("environment")->string_value(), "development");

  auto client = qor::net::Client::Create({});
  ASSERT_TRUE(client);
  const std::string base = "http://" + addr_;
  // The log line comes just before the socket is bound: retry refused connections, bounded.
  qor::Result<qor::net::ClientResponse> resp = qor::Fail(qor::ErrorKind::kUnavailable, "none");
  // Each health attempt has a 1 s timeout and a 20 ms pause after a failure. The loop ends at the
  // first answer of any status, or after 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!resp && std::chrono::steady_clock::now() < deadline) {
    resp = (*client)->Do(qor::Ctx::Background().WithTimeout(1s), Get(base + "/health/live"));
    if (!resp) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status(), 200);
  // Every answer carries an X-Request-ID header, the health answer included.
  EXPECT_TRUE(resp->Header("X-Request-ID").has_value());

  struct Case {
    const char* name;
    std::size_t header_bytes;
    int status;
  };
  // 30000 filler bytes plus the few other header bytes stay under 32768, so the request reaches
  // routing and the unknown path /x gives 404. 40000 bytes pass the limit and give 431.
  const Case kCases[] = {{"headers under the limit", 30000, 404},
                         {"headers over 32768 bytes", 40000, 431}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case has a client of its own, kept apart from the client used for health and discovery.
    auto fresh = qor::net::Client::Create({});
    ASSERT_TRUE(fresh);
    auto r = (*fresh)->Do(qor::Ctx::Background().WithTimeout(5s), Get(base + "/x", c.header_bytes));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status(), c.status);
  }

  // The local accounts sit in front of the API.
  auto discovery = (*client)->Do(qor::Ctx::Background().WithTimeout(5s),
                                 Get(base + "/.well-known/qor-keelhouse"));
  // The discovery answer must be 200 with "deployment":"local" in its body.
  ASSERT_TRUE(discovery) << discovery.error().Message();
  EXPECT_EQ(discovery->status(), 200);
  EXPECT_NE(discovery->body.find("\"deployment\":\"local\""), std::string::npos) << discovery->body;

  // The pool keeps its fixed minimum of 2 connections open and never passes its fixed maximum
  // of 20 (not the URL's 50). The background loops' first ticks at start-up take connections
  // at once, so the count lies anywhere between. The managed-state listener's own connection
  // is not the pool's.
  auto admin_url = qor::testkit::ServerURL();
  ASSERT_TRUE(admin_url);
  // A separate pool on the server's administrative URL reads pg_stat_activity, so the count does
  // not depend on the API's own pool being healthy.
  auto admin = qor::pg::Pool::Create(qor::pg::ParsePoolURL(*admin_url).value());
  ASSERT_TRUE(admin);
  // The database name is the text after the last '/' up to any '?'. For
  // ".../kh_42?sslmode=disable" that is "kh_42". With no '?', find gives npos and the huge length
  // makes substr take the rest of the string.
  const std::size_t slash = database_url_->rfind('/');
  const std::string db = database_url_->substr(slash + 1, database_url_->find('?') - slash - 1);
  // Counts client backends on the test database, leaving out the connection named
  // qor-managed-listener. A failed query or a null count gives -1.
  auto count = [&]() -> std::int64_t {
    auto row = (*admin)->QueryRow(qor::Ctx::Background().WithTimeout(5s),
                                  "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                                  "backend_type = 'client backend' AND "
                                  "application_name <> 'qor-managed-listener'",
                                  {db});
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  };
  // Polls every 25 ms until the pool has opened its minimum of 2 connections, or for at most 10 s.
  std::int64_t conns = count();
  const auto pool_deadline = std::chrono::steady_clock::now() + 10s;
  while (conns < 2 && std::chrono::steady_clock::now() < pool_deadline) {
    // The server's activity view has no change notification: poll it, bounded.
    std::this_thread::sleep_for(25ms);
    conns = count();
  }
  // At least the fixed minimum of 2 and at most the fixed maximum of 20, whatever the URL asked
  // for.
  EXPECT_GE(conns, 2);
  EXPECT_LE(conns, 20);

  // A clean SIGTERM shutdown exits 0. "keelhouse stopped" is logged only when Run ends in an
  // error, so a clean run never prints it.
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kWait), 0) << child->out() << child->err();
  for (const std::string& l : child->OutLines()) EXPECT_FALSE(IsMsg(l, "keelhouse stopped")) << l;
}

// A due schedule whose agent has no runtime is turned into a queued run. The run is offered for
// dispatch but deferred, never claimed, and the tick warns about it.
TEST_F(KeelhouseAPI, RunQueueWorkersDeferRunsOfAgentsWithoutRuntime) {
  // The test's own pool on the suite database. Rows are inserted only after the API listens, when
  // its schema exists.
  auto pool = qor::pg::Pool::Create(qor::pg::ParsePoolURL(*database_url_).value());
  ASSERT_TRUE(pool);
  const qor::Ctx ctx = qor::Ctx::Background().WithTimeout(30s);
  auto child = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"}, Env());
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForLine(
      [](const std::string& l) { return IsMsg(l, "keelhouse listening"); }, kWait))
      << child->out() << child->err();

  // The fixture supplies the workspace and its owner that the inserted agent and schedule belong
  // to.
  auto f = collaboration::testdata::InsertFixture(**pool, ctx);
  ASSERT_TRUE(f) << f.error().Message();
  // Every workspace has its runtime row (made with the workspace), stopped here: its agents
  // have no runtime.
  ASSERT_TRUE((*pool)->Exec(ctx,
                            "INSERT INTO workspace_runtimes (workspace_id, resource_name, "
                            "legacy_compute, desired_state, status) VALUES ($1::uuid, $1, false, "
                            "'Stopped', 'stopped') ON CONFLICT DO NOTHING",
                            {f->workspace_id}));
  // The agent is inserted without a status, so it keeps the table's defaults.
  auto agent = (*pool)->QueryRow(ctx,
                                 "INSERT INTO agents (workspace_id, name, created_by) VALUES "
                                 "($1::uuid, 'Scheduled', $2::uuid) RETURNING id",
                                 {f->workspace_id, f->owner_id});
  ASSERT_TRUE(agent) << agent.error().Message();
  const std::string agent_id(agent->Text(0));
  // The 2 s window for the run to appear counts from here, before the schedule even exists.
  const auto inserted = std::chrono::steady_clock::now();
  // A per-minute cron whose next_run_at lies a minute in the past, so the schedule is already due
  // at a worker's first tick.
  auto schedule = (*pool)->Exec(
      ctx,
      "INSERT INTO agent_schedules (workspace_id, agent_id, name, schedule, timezone, enabled, "
      "created_by, next_run_at) VALUES ($1::uuid, $2, 'S', '{\"cron\": \"* * * * *\"}', "
      "'UTC', true, $3::uuid, now() - interval '1 minute')",
      {f->workspace_id, agent_id, f->owner_id});
  ASSERT_TRUE(schedule) << schedule.error().Message();

  // Materialized by a worker's tick within two seconds; offered and deferred, never claimed.
  std::string run_id;
  // Polls agent_runs every 50 ms until a run of this agent exists, or 2 s have passed since the
  // insert.
  while (run_id.empty() && std::chrono::steady_clock::now() - inserted < 2s) {
    auto rows = (*pool)->Query(ctx, "SELECT id FROM agent_runs WHERE agent_id = $1", {agent_id});
    ASSERT_TRUE(rows);
    if (!rows->empty()) run_id = std::string(rows->front().Text(0));
    if (run_id.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(run_id.empty()) << child->out();
  // Earlier tests' runs may be deferred in the same tick. The line must name this run id and the
  // "agent is not ready" reason to count.
  auto warned = child->WaitForLine(
      [&](const std::string& l) {
        auto v = Json(l);
        return IsMsg(l, "agent schedule tick completed with deferred runs") &&
               v->Find("error")->string_value().find(run_id) != std::string::npos &&
               v->Find("error")->string_value().find("agent is not ready") != std::string::npos;
      },
      kWait);
  ASSERT_TRUE(warned) << child->out();
  EXPECT_EQ(Json(*warned)->Find("level")->string_value(), "WARN");
  // The deferred count covers every run deferred by that tick, so it may exceed 1.
  EXPECT_GE(*Json(*warned)->Find("deferred")->AsInt64(), 1);
  // The JOIN needs the run's dispatch row as well. A run without one makes QueryRow fail the
  // assertion below.
  auto state = (*pool)->QueryRow(
      ctx,
      "SELECT r.status, d.attempts FROM agent_runs r JOIN agent_run_dispatches d "
      "ON d.run_id = r.id WHERE r.id = $1",
      {run_id});
  ASSERT_TRUE(state);
  // Still queued with 0 dispatch attempts: offered, deferred and never claimed.
  EXPECT_EQ(state->Text(0), "queued");
  EXPECT_EQ(state->Text(1), "0");
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kWait), 0) << child->err();
}

// The reconcile passes (every 10 s) start a live agent's runtime, restart it when its
// launcher dies, and the API leaves none of its processes behind.
// A workspace whose runtime runs, so the reconcile passes apply its agents; its id.
std::string RunningWorkspace(qor::pg::Pool& pool, const qor::Ctx& ctx, const std::string& slug) {
  // Inserts a workspace whose name and slug are both slug, and returns its id as text. It returns
  // "" on failure, which is only EXPECTed so the caller's ASSERT_FALSE stops the test. Each test
  // uses its own slug because the database is shared.
  auto ws = pool.QueryRow(ctx, "INSERT INTO workspaces (name, slug) VALUES ($1, $1) RETURNING id::text",
                          {slug});
  EXPECT_TRUE(ws) << ws.error().Message();
  if (!ws) return "";
  const std::string workspace(ws->Text(0));
  // A runtime row that wants Running and already reports ready. Its failure is only EXPECTed and
  // the id is still returned.
  EXPECT_TRUE(pool.Exec(ctx,
                        "INSERT INTO workspace_runtimes (workspace_id, resource_name, "
                        "legacy_compute, desired_state, status) "
                        "VALUES ($1::uuid, $1, false, 'Running', 'ready')",
                        {workspace}));
  return workspace;
}

// The agent's id doubles as its name ($2), and $1 is the workspace. It is inserted as stopped
// while its runtime is wanted Running, which is what a reconcile pass acts on. An insert error is
// passed back as the status.
qor::Status RunningAgent(qor::pg::Pool& pool, const qor::Ctx& ctx, const std::string& workspace,
                         const std::string& agent) {
  auto r = pool.Exec(ctx,
                     "INSERT INTO agents (id, workspace_id, name, status, runtime_desired_state) "
                     "VALUES ($2, $1::uuid, $2, 'stopped', 'Running')",
                     {workspace, agent});
  if (!r) return qor::Fail(r.error());
  return qor::Ok();
}

// The API starts one agent runtime and restarts it after its launcher is killed. On SIGTERM none
// of the launcher, runtime or sidecar processes outlive it.
TEST_F(KeelhouseAPI, AgentRuntimesFollowTheReconcilePasses) {
  namespace fs = std::filesystem;
  // The per-process directory holds the bundle, the data directory and the agents' files, and is
  // removed at the end.
  const fs::path root = fs::path(::testing::TempDir()) / ("api_agents_" + std::to_string(::getpid()));
  const nativehost::AgentsOptions local = nativehost::testing::LocalRuntimeBundle(
      root, "", KEELHOUSE_BIN, HARROW_STANDIN_BIN, SKIFFMATE_BIN);
  // The data directory and the interpreter and sidecar paths are kept to find the token file and
  // the running processes.
  const fs::path data = local.Root, python = local.Python, sidecar = local.Sidecar;
  auto child = StartWithRuntimes(local);
  ASSERT_TRUE(child);
  // The schema exists once the API listens; the first pass comes 10 s after its start.
  auto pool = qor::pg::Pool::Create(qor::pg::ParsePoolURL(*database_url_).value());
  ASSERT_TRUE(pool);
  // One context bounds every query of the test, and the introspection timeout below is derived
  // from it.
  const qor::Ctx ctx = qor::Ctx::Background().WithTimeout(120s);
  const std::string workspace = RunningWorkspace(**pool, ctx, "api-agents");
  ASSERT_FALSE(workspace.empty());
  ASSERT_TRUE(RunningAgent(**pool, ctx, workspace, "agt_live"));
  // Gives the agent's status text, or the query's error message, so a failed wait prints what was
  // actually seen.
  auto status = [&] {
    auto row = (*pool)->QueryRow(ctx, "SELECT status::text FROM agents WHERE id = 'agt_live'");
    return row ? std::string(row->Text(0)) : row.error().Message();
  };

  // Two passes: the first starts it, the second records it ready.
  EXPECT_TRUE(nativehost::testing::Eventually([&] { return status() == "ready"; }, 28s))
      << status() << child->out() << child->err();
  // Ready takes two passes, about 20 s after start, hence the 28 s bound above. The launcher is a
  // process of the API's own binary under the API's pid. Exactly one launcher, one runtime
  // interpreter and one sidecar must run.
  const std::vector<pid_t> launchers = nativehost::testing::ProcessesRunning(KEELHOUSE_BIN, child->pid());
  const std::vector<pid_t> runtimes = nativehost::testing::ProcessesRunning(python);
  ASSERT_EQ(launchers.size(), 1u);
  ASSERT_EQ(runtimes.size(), 1u);
  ASSERT_EQ(nativehost::testing::ProcessesRunning(sidecar).size(), 1u);

  // portlatch's introspection names the live runtime's workspace and agent.
  auto client = qor::net::Client::Create({});
  ASSERT_TRUE(client);
  // The introspection call sends the service bearer token and the workload token. The API wrote
  // that token under data/native-supervision/<workspace>/agt_live/workload-token.
  qor::net::ClientRequest introspect;
  introspect.method = "POST";
  introspect.url = "http://" + addr_ + "/internal/v1/runtime-identity/introspect";
  introspect.headers = {
      {"Authorization", "Bearer " + kPortlatchToken},
      {"X-QOR-Workspace-Token",
       nativehost::testing::ReadAll(
           (data / "native-supervision" / workspace / "agt_live" / "workload-token").string())}};
  auto identity = (*client)->Do(ctx.WithTimeout(10s), introspect);
  ASSERT_TRUE(identity) << identity.error().Message();
  EXPECT_EQ(identity->status(), 200);
  auto body = Json(identity->body);
  ASSERT_TRUE(body) << identity->body;
  // "active" must be present and a JSON boolean true, not just a truthy value.
  EXPECT_TRUE(body->Find("active") && body->Find("active")->is_bool() &&
              body->Find("active")->bool_value())
      << identity->body;
  // The check searches the raw body, so workspace_id must appear directly followed by agent_id.
  EXPECT_NE(identity->body.find("\"workspace_id\":\"" + workspace + "\",\"agent_id\":\"agt_live\""),
            std::string::npos)
      << identity->body;

  // A dead launcher takes its runtime along; the next pass starts both again.
  ASSERT_EQ(::kill(launchers[0], SIGKILL), 0);
  // Passes only when exactly one interpreter runs and its pid list differs from the one before:
  // the old runtime is gone and a new one is up. The 15 s bound covers waiting for the next 10 s
  // pass.
  EXPECT_TRUE(nativehost::testing::Eventually(
      [&] {
        auto now = nativehost::testing::ProcessesRunning(python);
        return now.size() == 1 && now != runtimes;
      },
      15s))
      << child->err();

  const std::vector<pid_t> sidecars = nativehost::testing::ProcessesRunning(sidecar);
  // Launchers after the restart. Once the API has exited, each of them must have no /proc entry
  // left.
  const std::vector<pid_t> relaunched = nativehost::testing::ProcessesRunning(KEELHOUSE_BIN, child->pid());
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kWait), 0) << child->err();
  // Waits up to 10 s after the API's exit for every relaunched launcher, every runtime and every
  // sidecar to be gone.
  EXPECT_TRUE(nativehost::testing::Eventually(
      [&] {
        for (pid_t pid : relaunched) {
          if (fs::exists("/proc/" + std::to_string(pid))) return false;
        }
        return nativehost::testing::ProcessesRunning(python).empty() && nativehost::testing::ProcessesRunning(sidecar).empty();
      },
      10s));
  // Removes the bundle, data and agent directories made for this test.
  fs::remove_all(root);
}

// Across reconcile passes, each new agent gets its two processes. Each deleted agent loses them,
// and the API leaves no unreaped children.
TEST_F(KeelhouseAPI, DeletedAgentsLeaveNoProcessesBehind) {
  namespace fs = std::filesystem;
  namespace nt = nativehost::testing;
  const fs::path root = fs::path(::testing::TempDir()) / ("api_reaping_" + std::to_string(::getpid()));
  const nativehost::AgentsOptions local =
      nt::LocalRuntimeBundle(root, "", KEELHOUSE_BIN, HARROW_STANDIN_BIN, SKIFFMATE_BIN);
  auto child = StartWithRuntimes(local);
  ASSERT_TRUE(child);
  // The API's pid limits the process search to its children and is the parent whose zombies are
  // counted.
  const pid_t api = child->pid();
  auto pool = qor::pg::Pool::Create(qor::pg::ParsePoolURL(*database_url_).value());
  ASSERT_TRUE(pool);
  const qor::Ctx ctx = qor::Ctx::Background().WithTimeout(120s);
  const std::string workspace = RunningWorkspace(**pool, ctx, "api-reaping");
  ASSERT_FALSE(workspace.empty());
  // The agents' box directories of this workspace lie under <data>/agents/<workspace>.
  const fs::path boxes = fs::path(local.Root) / "agents" / workspace;
  // The API's children of an agent, known by where they run: skiffmate in the agent's box,
  // the sandbox launcher in the box's "workspace".
  auto children_of = [&](const std::string& agent) {
    int n = 0;
    for (const std::string& exe : {std::string(KEELHOUSE_BIN), local.Sidecar}) {
      for (pid_t pid : nt::ProcessesRunning(exe, api)) {
        std::error_code ec;
        const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
        // The bool adds 1 for a match and 0 otherwise.
        n += cwd == boxes / agent || cwd == boxes / agent / "workspace";
      }
    }
    return n;
  };
  // Children of the API that have exited but were not reaped.
  auto zombies = [&] { return qor::proc::testing::ZombieChildren(api).size(); };

  // Each reconcile pass starts the agent made before it and stops the one deleted before it;
  // the stopped records stay, and every later pass stops them again.
  std::string previous;
  // Rounds 0 to 2 each create agt_round_N, and rounds 1 to 3 each delete the agent of the round
  // before. In round 1, for example, agt_round_1 must reach 2 processes while agt_round_0 drops to
  // 0. Round 3 creates nothing and only deletes agt_round_2.
  for (int round = 0; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string agent = round < 3 ? "agt_round_" + std::to_string(round) : "";
    if (!agent.empty()) {
      ASSERT_TRUE(RunningAgent(**pool, ctx, workspace, agent));
    }
    if (!previous.empty()) {
      // The deletion marks the record deleted and deleting and bumps its version; the row itself
      // stays.
      ASSERT_TRUE((*pool)->Exec(ctx,
                                "UPDATE agents SET deleted_at = now(), status = 'deleting', "
                                "version = version + 1 WHERE id = $1",
                                {previous}));
    }
    // Both agents' counts and the zombie count must hold at the same moment, within 25 s, which
    // spans two 10 s passes.
    EXPECT_TRUE(nt::Eventually(
        [&] {
          return (agent.empty() || children_of(agent) == 2) &&
                 (previous.empty() || children_of(previous) == 0) && zombies() == 0;
        },
        25s))
        << zombies() << " zombies\n" << child->err();
    // The agent made in this round is the one the next round deletes; it is empty after round 3.
    previous = agent;
  }

  // The API is stopped only after the last round, and its clean exit is still required.
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kWait), 0) << child->err();
  fs::remove_all(root);
}

// With no local runtime, a legacy workflow's agent is claimed for transfer at the API's start. The
// transfer pauses at a durable checkpoint and logs a warning.
TEST_F(KeelhouseAPI, LegacyAutomationTransferClaimsAtOnce) {
  auto pool = qor::pg::Pool::Create(qor::pg::ParsePoolURL(*database_url_).value());
  ASSERT_TRUE(pool);
  const qor::Ctx ctx = qor::Ctx::Background().WithTimeout(30s);
  {
    // A first run migrates the database, so the rows exist before the second one starts.
    auto first = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"}, Env());
    // The first process exists only to migrate the schema. It must exit 0 before the second
    // process starts.
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->WaitForLine(
        [](const std::string& l) { return IsMsg(l, "keelhouse listening"); }, kWait))
        << first->out() << first->err();
    first->Signal(SIGTERM);
    ASSERT_EQ(first->Wait(kWait), 0) << first->err();
  }
  // The fixture, agent and workflow are inserted while no API runs. The second process finds them
  // at its start.
  auto f = collaboration::testdata::InsertFixture(**pool, ctx);
  ASSERT_TRUE(f) << f.error().Message();
  // The agent keeps the table's default status, and its one enabled workflow carries a prompt.
  auto agent = (*pool)->QueryRow(ctx,
                                 "INSERT INTO agents (workspace_id, name, created_by) VALUES "
                                 "($1::uuid, 'Legacy', $2::uuid) RETURNING id",
                                 {f->workspace_id, f->owner_id});
  ASSERT_TRUE(agent) << agent.error().Message();
  const std::string agent_id(agent->Text(0));
  ASSERT_TRUE((*pool)->Exec(ctx,
                            "INSERT INTO agent_workflows (workspace_id, agent_id, name, "
                            "definition, enabled, created_by) VALUES ($1::uuid, $2, 'W', "
                            "'{\"prompt\": \"Summarise sales\"}', true, $3::uuid)",
                            {f->workspace_id, agent_id, f->owner_id}));

  // A plain Env with no runtime variables: no local runtime exists for the import to use.
  auto child = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"}, Env());
  ASSERT_TRUE(child);
  // No local runtime exists: the agent is claimed and its import waits for one.
  auto paused = child->WaitForLine(
      [&](const std::string& l) {
        // Only the paused line whose error names this agent counts. Rows from other tests could
        // produce other lines.
        auto v = Json(l);
        return IsMsg(l, "legacy automation transfer paused") &&
               v->Find("error")->string_value().find(agent_id) != std::string::npos;
      },
      kWait);
  ASSERT_TRUE(paused) << child->out();
  EXPECT_EQ(Json(*paused)->Find("level")->string_value(), "WARN");
  // Reads the migration's phase, its last error, and how many "started" events its migration id
  // has.
  auto row = (*pool)->QueryRow(
      ctx,
      "SELECT m.phase, m.last_error, (SELECT count(*) FROM collaboration_events e "
      "WHERE e.aggregate_id = m.migration_id AND e.event_type = "
      "'agent.automation.migration.started') FROM agent_automation_migrations m "
      "WHERE m.agent_id = $1",
      {agent_id});
  ASSERT_TRUE(row) << row.error().Message();
  // Still copying, with the retry message as last_error, and exactly one started event: claimed
  // once, not restarted.
  EXPECT_EQ(row->Text(0), "copying");
  EXPECT_EQ(row->Text(1), "Transfer paused; retry will resume from its durable checkpoint");
  EXPECT_EQ(row->Text(2), "1");
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kWait), 0) << child->err();
}

// A legacy schedule moved into the agent's runtime keeps firing there: each occurrence after
// the transfer is answered in the author's direct conversation with the agent, the runtime
// reaching the workspace through skiffmate and portlatch. The runtime's clock runs 30 times
// as fast, so a per-minute schedule comes due every two seconds.
TEST_F(KeelhouseAPI, ImportedScheduledTasksKeepRunning) {
  namespace fs = std::filesystem;
  const fs::path root =
      fs::path(::testing::TempDir()) / ("api_schedules_" + std::to_string(::getpid()));
  const nativehost::AgentsOptions bundle = nativehost::testing::LocalRuntimeBundle(
      root, "", KEELHOUSE_BIN, HARROW_STANDIN_BIN, SKIFFMATE_BIN);
  // The configuration is written into the bundle before the API starts, so every runtime launched
  // from it reads it.
  std::ofstream(fs::path(bundle.Bundle) / "harrow-standin.json") << R"({"clock_rate":30})";
  // The gateway's token file holds kPortlatchToken, the same bearer the API expects. The second
  // file holds the gateway's client secret.
  const std::string token_file = (root / "connector").string();
  const std::string shopify_file = (root / "shopify").string();
  std::ofstream(token_file) << kPortlatchToken;
  std::ofstream(shopify_file) << "current-secret-0123456789";
  // The gateway needs a port of its own. The API is told that address as PORTLATCH_INTERNAL_URL
  // before the gateway starts.
  const int portlatch_port = qor::proc::testing::FreePort();
  ASSERT_GT(portlatch_port, 0);
  const std::string portlatch = "http://127.0.0.1:" + std::to_string(portlatch_port);

  // The runtime variables of RuntimeEnv, plus the gateway's internal URL.
  auto api = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"},
                                 Env({{"QOR_DATA_DIR", bundle.Root},
                                      {"QOR_BUNDLE_DIR", bundle.Bundle},
                                      {"QOR_RUNTIME_PYTHON", bundle.Python},
                                      {"QOR_RUNTIME_SIDECAR", bundle.Sidecar},
                                      {"PORTLATCH_SERVICE_TOKEN", kPortlatchToken},
                                      {"PORTLATCH_INTERNAL_URL", portlatch},
                                      {"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(api);
  ASSERT_TRUE(api->WaitForLine([](const std::string& l) { return IsMsg(l, "keelhouse listening"); },
                               kWait));
  // The gateway starts only after the API listens, and reaches it at addr_. It is given no other
  // environment than these variables.
  auto gateway = ChildProcess::Start(
      PORTLATCH_BIN, {},
      {"QOR_NATIVE_INSTALLATION=true",
       "CONNECTOR_LISTEN_ADDR=127.0.0.1:" + std::to_string(portlatch_port),
       "QOR_KEELHOUSE_URL=http://" + addr_, "QOR_SERVICE_TOKEN_FILE=" + token_file,
       "SHOPIFY_CLIENT_SECRET_FILE=" + shopify_file,
       "QOR_WEBHOOK_PUBLIC_BASE_URL=http://127.0.0.1:8080", "QOR_LOCAL_DEVELOPMENT=true"});
  ASSERT_TRUE(gateway);

  auto pool = qor::pg::Pool::Create(qor::pg::ParsePoolURL(*database_url_).value());
  ASSERT_TRUE(pool);
  const qor::Ctx ctx = qor::Ctx::Background().WithTimeout(180s);
  auto f = collaboration::testdata::InsertFixture(**pool, ctx);
  ASSERT_TRUE(f) << f.error().Message();
  // The fixture's workspace already has a runtime row, so the conflict branch turns it to Running
  // and ready.
  ASSERT_TRUE((*pool)->Exec(ctx,
                            "INSERT INTO workspace_runtimes (workspace_id, resource_name, "
                            "legacy_compute, desired_state, status) VALUES ($1::uuid, $1, false, "
                            "'Running', 'ready') ON CONFLICT (workspace_id) DO UPDATE SET "
                            "desired_state = 'Running', status = 'ready'",
                            {f->workspace_id}));
  // A workspace-wide agent whose runtime is wanted Running: the transfer's target.
  auto agent = (*pool)->QueryRow(
      ctx,
      "INSERT INTO agents (workspace_id, name, created_by, workspace_wide, "
      "runtime_desired_state) VALUES ($1::uuid, 'Reporter', $2::uuid, true, 'Running') "
      "RETURNING id",
      {f->workspace_id, f->owner_id});
  ASSERT_TRUE(agent) << agent.error().Message();
  const std::string agent_id(agent->Text(0));
  // Not due before the transfer: the schedule's next legacy run lies a day ahead.
  ASSERT_TRUE((*pool)->Exec(
      ctx,
      "INSERT INTO agent_schedules (workspace_id, agent_id, name, schedule, timezone, enabled, "
      "created_by, next_run_at) VALUES ($1::uuid, $2, 'Sales', "
      "'{\"cron\": \"* * * * *\", \"input\": {\"prompt\": \"Check the sales\"}}', 'UTC', true, "
      "$3::uuid, now() + interval '1 day')",
      {f->workspace_id, agent_id, f->owner_id}));

  // Their output is read while waiting, so that neither blocks on a full pipe.
  auto drain = [&] {
    for (ChildProcess* p : {api.get(), gateway.get()}) {
      (void)p->WaitForLine([](const std::string&) { return false; }, 10ms);
    }
  };
  // Drains both children, then gives the migration's phase, or the query's error message.
  auto phase = [&] {
    drain();
    auto row = (*pool)->QueryRow(
        ctx, "SELECT phase FROM agent_automation_migrations WHERE agent_id = $1", {agent_id});
    return row ? std::string(row->Text(0)) : row.error().Message();
  };
  // The transfer must reach "complete" within 120 s.
  ASSERT_TRUE(nativehost::testing::Eventually([&] { return phase() == "complete"; }, 120s))
      << phase() << api->out() << api->err();
  // The agent's own messages in the owner's direct conversation with it, oldest first, read after
  // a drain.
  auto answers = [&] {
    drain();
    std::vector<std::string> out;
    auto rows = (*pool)->Query(
        ctx,
        "SELECT m.body FROM messages m JOIN conversations c ON c.workspace_id = m.workspace_id "
        "AND c.id = m.conversation_id WHERE c.workspace_id = $1::uuid AND c.agent_id = $2 "
        "AND c.dm_user_id = $3::uuid AND m.author_agent_id = $2 ORDER BY m.created_at",
        {f->workspace_id, agent_id, f->owner_id});
    if (rows) {
      for (const qor::pg::Row& r : *rows) out.emplace_back(r.Text(0));
    }
    return out;
  };
  // At least two answers within 30 s. On failure the runtime's log and both children's output are
  // printed.
  EXPECT_TRUE(nativehost::testing::Eventually([&] { return answers().size() >= 2; }, 30s))
      << nativehost::testing::ReadAll(bundle.Root + "/native-supervision/" + f->workspace_id + "/" +
                                      agent_id + "/runtime.log")
      << api->out() << gateway->out() << gateway->err();
  const std::vector<std::string> got = answers();
  ASSERT_GE(got.size(), 2u);
  // The first two answers both echo the schedule's input prompt after "Done: ".
  for (const std::string& body : {got[0], got[1]}) {
    EXPECT_TRUE(body.starts_with("Done: Check the sales")) << body;
  }
  // At least two executions recorded with kind scheduled_task.
  auto executions =
      (*pool)->QueryRow(ctx,
                        "SELECT count(*) FROM agent_automation_executions WHERE agent_id = $1 "
                        "AND kind = 'scheduled_task'",
                        {agent_id});
  ASSERT_TRUE(executions);
  EXPECT_GE(std::stoi(std::string(executions->Text(0))), 2);

  // The gateway is stopped first, then the API; both must exit 0.
  gateway->Signal(SIGTERM);
  EXPECT_EQ(gateway->Wait(kWait), 0) << gateway->err();
  api->Signal(SIGTERM);
  EXPECT_EQ(api->Wait(kWait), 0) << api->err();
  fs::remove_all(root);
}

TEST_F(KeelhouseAPI, SIGINTEndsItToo) {
  auto child = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"}, Env());
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForLine(
      [](const std::string& l) { return IsMsg(l, "keelhouse listening"); }, kWait));
  // SIGINT must end the process as cleanly as SIGTERM: exit status 0.
  child->Signal(SIGINT);
  EXPECT_EQ(child->Wait(kWait), 0) << child->out() << child->err();
}

TEST_F(KeelhouseAPI, SlowRequestHeadersAreCut) {
  // A 300 ms header timeout instead of the default, so a late header is cut quickly.
  auto child = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"},
                                   Env({{"READ_HEADER_TIMEOUT", "300ms"}}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForLine(
      [](const std::string& l) { return IsMsg(l, "keelhouse listening"); }, kWait));
  // A raw socket, because the request must stop in the middle of its headers.
  const int fd = ConnectLoopback();
  ASSERT_GE(fd, 0);
  // The header block lacks its final blank line, so the request header never completes.
  const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  // The server closes the connection (after an optional error answer) once the header is late.
  const auto start = std::chrono::steady_clock::now();
  // Reads until recv gives 0 (closed) or an error. Any error answer sent first is read and
  // skipped. A 5 s poll with no event ends the loop with closed still false.
  pollfd pfd{fd, POLLIN, 0};
  bool closed = false;
  while (!closed && ::poll(&pfd, 1, 5000) > 0) {
    char buf[512];
    closed = ::recv(fd, buf, sizeof buf, 0) <= 0;
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  // Well over 300 ms, but under the poll's 5 s window.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(kWait), 0);
}

TEST_F(KeelhouseAPI, RequestInFlightAtSIGTERMFinishes) {
  auto child = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"}, Env());
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForLine(
      [](const std::string& l) { return IsMsg(l, "keelhouse listening"); }, kWait));
  const int fd = ConnectLoopback();
  ASSERT_GE(fd, 0);
  // Credentials that match no local account, so a fully handled request is answered 401.
  const std::string body = R"({"email":"nobody@example.com","password":"not the password"})";
  const std::string head =
      "POST /api/v1/local-auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Only the first 10 body bytes. Content-Length announces the whole body, so the server keeps
  // waiting for the rest.
  const std::string first = head + body.substr(0, 10);
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first.size()));
  // The signal lands while the body is still arriving; the rest follows a moment later.
  std::this_thread::sleep_for(100ms);
  // The signal arrives 100 ms into the request, and the rest of the body 200 ms after it.
  child->Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  const std::string rest = body.substr(10);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(rest.size()));
  std::string answer;
  pollfd pfd{fd, POLLIN, 0};
  // Reads until the end of the answer's headers, a closed connection, or 5 s of silence.
  while (answer.find("\r\n\r\n") == std::string::npos && ::poll(&pfd, 1, 5000) > 0) {
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // 401 means the request begun before SIGTERM was read in full and handled.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
  // After answering, the process still exits cleanly.
  EXPECT_EQ(child->Wait(kWait), 0) << child->out() << child->err();
}

TEST_F(KeelhouseAPI, AddressInUseStopsIt) {
  // The test itself holds the API's port, bound and listening, before the API starts.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto child = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"}, Env());
  ASSERT_TRUE(child);
  // The failed bind ends Run with an error, and the process exits 1.
  EXPECT_EQ(child->Wait(kWait), 1);
  ::close(fd);
  const auto lines = child->OutLines();
  ASSERT_FALSE(lines.empty());
  // "keelhouse listening" comes before the bind. The first line is that line, and the last is the
  // error's "keelhouse stopped".
  EXPECT_TRUE(IsMsg(lines.front(), "keelhouse listening"));
  EXPECT_TRUE(IsMsg(lines.back(), "keelhouse stopped")) << child->out();
}

TEST_F(KeelhouseAPI, ListenerThatStopsOnItsOwnStopsIt) {
  auto child = ChildProcess::Start(KEELHOUSE_BIN, {"--internal-api"}, Env());
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForLine(
      [](const std::string& l) { return IsMsg(l, "keelhouse listening"); }, kWait));
  // A successful connect proves the listener is bound before it is broken.
  const int fd = ConnectLoopback();
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Breaks the listening socket of the API's process on this port. Accepting then fails on its
  // own, with no signal sent.
  auto broken = qor::testkit::BreakListener(child->pid(), static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(broken) << broken.error().Message();
  EXPECT_EQ(child->Wait(kWait), 1) << child->out();
  const auto lines = child->OutLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(IsMsg(lines.back(), "keelhouse stopped")) << child->out();
  auto last = Json(lines.back());
  ASSERT_TRUE(last && last->Find("error"));
  // Serving stops with the accept error itself, reported as "http accept: Invalid argument".
  EXPECT_EQ(last->Find("error")->string_value(), "http accept: Invalid argument");
}

}  // namespace
}  // namespace keelhouse::server
