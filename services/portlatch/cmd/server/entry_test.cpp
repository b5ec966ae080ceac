// The entry point: as the real program (health check, start-up refusals, readiness-free
// start and stop, shutdown, a taken listen address) and in process where a test must see
// inside (built options, readiness, a worker that misses the shutdown deadline). keelhouse
// is a recording stand-in throughout.

#include "services/portlatch/cmd/server/entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/net/client.hpp"
#include "libs/proc/proc.hpp"
#include "libs/testkit/listener_fault.hpp"
#include "libs/testkit/ports.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/portlatch/internal/gateway/server.hpp"
#include "services/portlatch/internal/webhooks/webhooks_testing.hpp"

namespace portlatch::server {
namespace {

using namespace std::chrono_literals;
using qor::StrCat;
using qor::testkit::StandinReply;
using qor::testkit::StandinRequest;

// One claimable job (id job-1) in the claim reply's shape. Serving it from /jobs/claim sends a
// worker into provider cleanup, and its id is the one in the /jobs/job-1/fail path that the tests
// watch for the failure report.
constexpr std::string_view kJob =
    R"({"job":{"id":"job-1","workspace_id":"ws-1","connection_id":"conn-1","capability":"files","provider":"google_drive","revision":2,"attempt":1,"max_attempts":5,"lease_token":"lease-token-0123456789","requested_at":"2027-01-15T12:00:00Z"}})";

// Waits, bounded, until pred holds; true when it did.
bool Eventually(const std::function<bool()>& pred, qor::Nanos limit = 10s) {
  // The deadline is on the steady clock, so changes to the wall clock neither cut the wait short
  // nor stretch it.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    // The predicate is polled every 20ms, so a 10s limit is about 500 checks.
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that turns true during the final sleep still
  // counts.
  return pred();
}

// keelhouse's internal routes as portlatch uses them; the longest matching path suffix
// chooses the answer.
class Keelhouse {
 public:
  Keelhouse() {
    // EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a constructor. A
    // failed start shows up as connection errors later.
    EXPECT_TRUE(standin_.Start());
    standin_.SetHandler([this](const StandinRequest& r) {
      // The query string is dropped, so suffixes match only the path.
      const std::string path = r.target.substr(0, r.target.find('?'));
      std::lock_guard l(mu_);
      const StandinReply* best = nullptr;
      std::size_t best_length = 0;
      for (const auto& [suffix, reply] : replies_) {
        // The longest matching suffix wins. For example, .../jobs/job-1/fail matches both "/fail"
        // (5 characters) and "/jobs/job-1/fail" (16), and takes the second. Two different suffixes
        // of one path cannot have the same length, so there are no ties.
        if (path.ends_with(suffix) && suffix.size() > best_length) {
          best = &reply;
          best_length = suffix.size();
        }
      }
      // A path with no registered suffix gets 200 with "{}".
      return best != nullptr ? *best : StandinReply::Text(200, "{}");
    });
    // The defaults make a quiet, healthy keelhouse: identity health succeeds, claims find no job,
    // and a failure report is answered as retry_scheduled.
    Set("/runtime-identity/healthz", StandinReply::Text(200, "{}"));
    Set("/jobs/claim", StandinReply::Text(200, R"({"job":null})"));
    Set("/fail", StandinReply::Text(200, R"({"status":"retry_scheduled","attempt":1})"));
  }
  // The stand-in's threads call into the members below: stop them first.
  ~Keelhouse() { standin_.Stop(); }
  // Runs under mu_, so a test can change an answer while the program is running; the next matching
  // request sees the new reply.
  void Set(std::string suffix, StandinReply reply) {
    std::lock_guard l(mu_);
    replies_[std::move(suffix)] = std::move(reply);
  }
  // Used together with StandinReply::header_gate to hold a reply until the gate's Open is called.
  qor::testkit::StandinGate Gate() { return standin_.MakeGate(); }
  // Filters the recorded requests by path suffix, ignoring the query string, and returns copies.
  std::vector<StandinRequest> Requests(std::string_view suffix) const {
    std::vector<StandinRequest> out;
    for (auto& r : standin_.requests()) {
      if (r.target.substr(0, r.target.find('?')).ends_with(suffix)) out.push_back(r);
    }
    return out;
  }
  std::string url() const { return standin_.base_url(); }
  // Also used on its own to end replies that are being held, so the calls waiting on them return
  // early.
  void Stop() { standin_.Stop(); }

 private:
  qor::testkit::StandinHttp standin_;
  std::mutex mu_;
  std::map<std::string, StandinReply> replies_;  // guarded by mu_
};

// The supervisor's environment for portlatch, over scratch files.
struct Installation {
  // Member order matters: dir and keelhouse are built before the constructor body reads their
  // paths and URL.
  webhooks::testing::ScratchDir dir;
  Keelhouse keelhouse;
  std::uint16_t port = qor::testkit::FreeLoopbackPort();
  // The transparent comparator lets the map be searched with string_view keys without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> env;

  Installation() {
    env = {{"QOR_NATIVE_INSTALLATION", "true"},
           {"CONNECTOR_LISTEN_ADDR", StrCat("127.0.0.1:", port)},
           {"QOR_KEELHOUSE_URL", keelhouse.url()},
           {"QOR_SERVICE_TOKEN_FILE", dir.Write("connector", "svc-token-0123456789")},
           {"SHOPIFY_CLIENT_SECRET_FILE", dir.Write("shopify", webhooks::testing::kCurrent)},
           {"QOR_WEBHOOK_PUBLIC_BASE_URL", "http://127.0.0.1:8080"},
           {"QOR_LOCAL_DEVELOPMENT", "true"}};
  }
  // Builds the NAME=value list given as the child's environment: a fixed PATH, HOME in the scratch
  // directory, then every entry of env.
  std::vector<std::string> EnvList() const {
    std::vector<std::string> out = {"PATH=/usr/bin:/bin", StrCat("HOME=", dir.Path(""))};
    for (const auto& [k, v] : env) out.push_back(StrCat(k, "=", v));
    return out;
  }
  std::string Origin() const { return StrCat("http://127.0.0.1:", port); }
};

// qor-portlatch as a child process, its standard error in a file.
class Program {
 public:
  Program(const Installation& setup, std::vector<std::string> args = {}) : log_(setup.dir.Path("stderr")) {
    // O_TRUNC gives each Program an empty log. O_CLOEXEC keeps this descriptor from leaking into
    // other children.
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    qor::proc::Command cmd;
    cmd.path = PORTLATCH_BIN;
    cmd.args = std::move(args);
    cmd.env = setup.EnvList();
    cmd.stderr_fd = fd;
    auto p = spawner_.Spawn(cmd);
    ::close(fd);
    EXPECT_TRUE(p) << p.error().Message();
    // On a failed spawn, process_ stays null and the test has already been marked failed.
    if (p) process_ = std::move(*p);
  }
  std::string Log() const {
    // Rereads the whole file on every call, so it shows everything the child has written so far.
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool LogHas(std::string_view text) const { return Log().find(text) != std::string::npos; }
  bool WaitLog(std::string_view text) const {
    return Eventually([&] { return LogHas(text); });
  }
  // The exit status, or -1 when the program did not end within the limit.
  int Wait(qor::Nanos limit = 20s) {
    auto st = process_->WaitExit(limit);
    if (!st) return -1;
    // A death by signal maps to 128 plus the signal number, as a shell reports it. SIGTERM (15)
    // gives 143, so a 0 after Terminate means the program handled the signal and exited normally.
    return st->signal != 0 ? 128 + st->signal : st->code;
  }
  // Sends SIGTERM to the child's pid only.
  void Terminate() { ::kill(process_->pid(), SIGTERM); }
  pid_t pid() const { return process_->pid(); }

 private:
  qor::proc::Spawner spawner_;
  std::string log_;
  std::unique_ptr<qor::proc::Process> process_;
};

qor::Result<qor::net::ClientResponse> Get(const std::string& url, std::string method = "GET",
                                          std::string body = {}) {
  // One client is created on the first call and shared by all later ones; *client assumes that
  // Create succeeded.
  static auto client = qor::net::Client::Create({});
  qor::net::ClientRequest r;
  r.method = std::move(method);
  r.url = url;
  r.body = std::move(body);
  // Each request is bounded by 5s, so a server that hangs fails the check instead of hanging the
  // test.
  return (*client)->Do(qor::Ctx::Background().WithTimeout(5s), r);
}

// Every line after the date and time prefix.
std::vector<std::string> Lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // A line of 20 characters or fewer is kept whole instead of being cut to nothing.
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return out;
}

TEST(EntryHealthcheck, Table) {
  // Three local servers answer 200, 503 and a 302 redirect. The redirect case expects a failure,
  // so the probe does not treat a redirect as success.
  qor::testkit::StandinHttp ok, unavailable, redirect;
  ASSERT_TRUE(ok.Start());
  ASSERT_TRUE(unavailable.Start());
  ASSERT_TRUE(redirect.Start());
  ok.SetDefaultReply(StandinReply::Text(200, "ok"));
  unavailable.SetDefaultReply(StandinReply::Text(503, "no"));
  redirect.SetDefaultReply(StandinReply::Redirect(302, "/elsewhere"));
  struct Case {
    const char* name;
    std::string address;
    int status;
    const char* line;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"200", StrCat("127.0.0.1:", ok.port()), 0, nullptr},
      {"only a port", StrCat(":", ok.port()), 0, nullptr},
      {"host ignored", StrCat("192.0.2.1:", ok.port()), 0, nullptr},
      {"503", StrCat("127.0.0.1:", unavailable.port()), 1,
       "portlatch healthcheck returned a non-success status"},
      {"redirect", StrCat("127.0.0.1:", redirect.port()), 1,
       "portlatch healthcheck returned a non-success status"},
      {"nothing listening", StrCat("127.0.0.1:", qor::testkit::FreeLoopbackPort()), 1,
       "portlatch healthcheck failed"},
      {"no colon", "9000", 1, "CONNECTOR_LISTEN_ADDR is not a host:port address"},
      {"empty port", "0.0.0.0:", 1, "CONNECTOR_LISTEN_ADDR is not a host:port address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation setup;
    // The map is replaced outright, so the health check runs with only CONNECTOR_LISTEN_ADDR set
    // and needs nothing else.
    setup.env = {{"CONNECTOR_LISTEN_ADDR", c.address}};
    Program program(setup, {"healthcheck"});
    EXPECT_EQ(program.Wait(), c.status);
    if (c.line != nullptr) {
      EXPECT_EQ(Lines(program.Log()), std::vector<std::string>{c.line});
    } else {
      // A passing probe writes nothing at all to standard error.
      EXPECT_EQ(program.Log(), "");
    }
  }
  // The probe's target is /healthz.
  EXPECT_EQ(ok.requests().at(0).target, "/healthz");
}

TEST(EntryStartup, RefusalTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string line;
  };
  // Each case gives the program's one log line. The keys "<secret>" and "<previous>" are not
  // variables: they rewrite the client secret file or add a previous-secret file.
  const std::vector<Case> cases = {
      {"concurrency as a word", {{"PROVIDER_CLEANUP_CONCURRENCY", "three"}},
       "PROVIDER_CLEANUP_CONCURRENCY must be an integer"},
      {"concurrency out of bounds", {{"PROVIDER_CLEANUP_CONCURRENCY", "5"}},
       "provider cleanup timing configuration is invalid"},
      {"lease without a unit", {{"PROVIDER_CLEANUP_LEASE", "90"}},
       "PROVIDER_CLEANUP_LEASE must be a duration"},
      {"drive limit as a word", {{"DRIVE_UPLOAD_MAX_BYTES", "lots"}},
       "DRIVE_UPLOAD_MAX_BYTES must be an integer"},
      {"request limit over 32 MiB", {{"CONNECTOR_MCP_MAX_REQUEST_BYTES", "33554433"}},
       "MCP request body limit is invalid"},
      {"direct Meta ads", {{"QOR_ENABLE_META_ADS_DIRECT", "true"}, {"QOR_KEELHOUSE_URL", "ftp://x"}},
       "direct Meta and Google Ads adapters are not available in this build; use Pipeboard until "
       "provider review is complete"},
      {"direct Google ads",
       {{"QOR_ENABLE_GOOGLE_ADS_DIRECT", "true"}, {"QOR_KEELHOUSE_URL", "ftp://x"}},
       "direct Meta and Google Ads adapters are not available in this build; use Pipeboard until "
       "provider review is complete"},
      {"secret of 15 bytes", {{"<secret>", "0123456789abcde"}},
       "Shopify client secret keyring is invalid"},
      {"secret with a blank", {{"<secret>", "0123456789 abcdefgh"}},
       "Shopify client secret keyring is invalid"},
      {"equal secrets", {{"<previous>", std::string(webhooks::testing::kCurrent)}},
       "Shopify client secret keyring contains duplicates"},
      {"empty previous secret", {{"<previous>", ""}}, "Shopify client secret keyring is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation setup;
    for (const auto& [k, v] : c.env) {
      if (k == "<secret>") {
        // The "shopify" file is the one SHOPIFY_CLIENT_SECRET_FILE already names, so this replaces
        // the current secret.
        setup.dir.Write("shopify", v);
      } else if (k == "<previous>") {
        // Only this case sets SHOPIFY_PREVIOUS_CLIENT_SECRET_FILE, so the other cases run with no
        // previous secret.
        setup.env["SHOPIFY_PREVIOUS_CLIENT_SECRET_FILE"] = setup.dir.Write("previous", v);
      } else {
        setup.env[k] = v;
      }
    }
    Program program(setup);
    // Every refusal ends with status 1 and exactly one log line.
    EXPECT_EQ(program.Wait(), 1);
    EXPECT_EQ(Lines(program.Log()), std::vector<std::string>{c.line});
    // No job claim was sent, so each refusal comes before the cleanup worker starts.
    EXPECT_TRUE(setup.keelhouse.Requests("/claim").empty());
  }
}

TEST(EntryStartup, ServiceStartsAndStopsOnSigterm) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::size_t slots;
    int lease;
  };
  // Any argument list other than exactly {"healthcheck"} runs the service. The defaults give 2
  // worker slots and a 60-second lease; blanks around a number are trimmed.
  const std::vector<Case> cases = {
      {"defaults", {}, {}, 2, 60},
      {"healthcheck with a second argument", {}, {"healthcheck", "x"}, 2, 60},
      {"another single argument", {}, {"serve"}, 2, 60},
      {"concurrency with blanks", {{"PROVIDER_CLEANUP_CONCURRENCY", " 3 "}}, {}, 3, 60},
      {"lease 90s", {{"PROVIDER_CLEANUP_LEASE", "90s"}}, {}, 2, 90},
      {"lease 1m30s", {{"PROVIDER_CLEANUP_LEASE", "1m30s"}}, {}, 2, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation setup;
    for (const auto& [k, v] : c.env) setup.env[k] = v;
    Program program(setup, c.args);
    ASSERT_TRUE(program.WaitLog(StrCat("portlatch listening on 127.0.0.1:", setup.port)))
        << program.Log();
    std::set<std::string> slots;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& r : setup.keelhouse.Requests("/jobs/claim")) {
        // Every claim carries the lease in whole seconds: "1m30s" and "90s" both give 90.
        EXPECT_NE(r.body.find(StrCat("\"lease_seconds\":", c.lease)), std::string::npos) << r.body;
        // The text before the first comma of each claim body counts as the slot's identity, so two
        // concurrent slots give two distinct prefixes.
        slots.insert(r.body.substr(0, r.body.find(',')));
      }
      return slots.size() == c.slots;
    }));
    ASSERT_TRUE(Eventually([&] {
      auto health = Get(setup.Origin() + "/healthz");
      return health && health->status() == 200;
    }));
    program.Terminate();
    EXPECT_EQ(program.Wait(), 0) << program.Log();
    // The listening line is the first line the service logs.
    EXPECT_EQ(Lines(program.Log()).front(), StrCat("portlatch listening on 127.0.0.1:", setup.port));
  }
}

TEST(EntryShutdown, SigtermDuringAJobReportsItsFailure) {
  Installation setup;
  // The claim hands out job-1, and its provider-lifecycle call is held open, so the job is
  // mid-call when SIGTERM arrives.
  setup.keelhouse.Set("/jobs/claim", StandinReply::Text(200, std::string(kJob)));
  StandinReply held = StandinReply::Text(200, "{}");
  held.hold = true;
  setup.keelhouse.Set("/provider-lifecycle", held);
  Program program(setup);
  ASSERT_TRUE(Eventually([&] { return !setup.keelhouse.Requests("/provider-lifecycle").empty(); }));
  // Time is measured from the signal, to show that the failure report follows promptly rather than
  // after the 15-second default shutdown deadline.
  const auto signalled = std::chrono::steady_clock::now();
  program.Terminate();
  ASSERT_TRUE(Eventually([&] { return !setup.keelhouse.Requests("/jobs/job-1/fail").empty(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
  const std::string body = setup.keelhouse.Requests("/jobs/job-1/fail").front().body;
  // The job's keelhouse call was cut off in flight.
  EXPECT_NE(body.find(R"("retryable":true)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("error_code":"provider_cleanup_failed")"), std::string::npos) << body;
  // The program still exits 0 after cutting a job short.
  EXPECT_EQ(program.Wait(), 0) << program.Log();
}

TEST(EntryShutdown, TakenListenAddressEndsAfterTheWorker) {
  Installation setup;
  qor::testkit::StandinHttp occupant;
  ASSERT_TRUE(occupant.Start());
  // The port is already held by a listening server, so the program's own listen must fail.
  setup.env["CONNECTOR_LISTEN_ADDR"] = StrCat("127.0.0.1:", occupant.port());
  Program program(setup);
  EXPECT_EQ(program.Wait(), 1);
  const auto lines = Lines(program.Log());
  ASSERT_GE(lines.size(), 2u) << program.Log();
  // The listening line is logged before the failure, then the last line names the taken address
  // and is not a provider cleanup error.
  EXPECT_EQ(lines.front(), StrCat("portlatch listening on 127.0.0.1:", occupant.port()));
  EXPECT_NE(lines.back().find(StrCat("127.0.0.1:", occupant.port())), std::string::npos)
      << lines.back();
  EXPECT_EQ(lines.back().find("provider cleanup"), std::string::npos);
}

TEST(EntryShutdown, ListenerThatStopsOnItsOwnEndsTheProgram) {
  Installation setup;
  Program program(setup);
  ASSERT_TRUE(program.WaitLog(StrCat("portlatch listening on 127.0.0.1:", setup.port)))
      << program.Log();
  ASSERT_TRUE(Eventually([&] {
    auto health = Get(setup.Origin() + "/healthz");
    return health && health->status() == 200;
  }));
  // Once the program's listener is broken from outside, accept fails; the program exits 1 with
  // that error as its last line.
  auto broken = qor::testkit::BreakListener(program.pid(), setup.port);
  ASSERT_TRUE(broken) << broken.error().Message();
  EXPECT_EQ(program.Wait(), 1) << program.Log();
  const auto lines = Lines(program.Log());
  ASSERT_GE(lines.size(), 2u) << program.Log();
  EXPECT_EQ(lines.back(), "http accept: Invalid argument");
}

// The program in this process, stopped by the test's context.
class InProcess {
 public:
  InProcess(Installation& setup, Hooks hooks = {}) {
    // Cancelling this context stands in for SIGINT or SIGTERM as the program's stop signal.
    auto [ctx, cancel] = qor::Ctx::Background().WithCancel();
    cancel_ = cancel;
    hooks.Stop = ctx;
    // A fixed default host name keeps the worker ID the same between runs.
    if (!hooks.Hostname) hooks.Hostname = [] { return std::optional<std::string>("Node-7"); };
    qor::log::TextLoggerOptions options;
    // The sink holds its own shared_ptr copies, so the buffer and mutex stay valid for as long as
    // the logger holds the sink.
    auto lines = lines_;
    auto mu = mu_;
    options.sink = [lines, mu](std::string_view line) {
      std::lock_guard l(*mu);
      lines->emplace_back(line);
    };
    logger_.emplace(options);
    // setup is captured by reference and must outlive this object; tests declare it first.
    thread_ = std::thread([this, &setup, hooks] {
      // Empty arguments select the service. status_ is written on this thread and read only after
      // Stop's join.
      status_ = Run({}, qor::config::Env::FromMap(setup.env), *logger_, hooks);
    });
  }
  ~InProcess() {
    // Stops a run that a failed ASSERT left going, because destroying a joinable std::thread calls
    // std::terminate.
    if (thread_.joinable()) Stop();
  }
  // Call it only while the thread runs. A second call would join a thread that is no longer
  // joinable, which throws std::system_error.
  int Stop() {
    cancel_();
    thread_.join();
    return status_;
  }
  bool Logged(std::string_view text) const {
    std::lock_guard l(*mu_);
    for (const std::string& line : *lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  qor::CancelFunc cancel_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::optional<qor::log::TextLogger> logger_;
  std::thread thread_;
  int status_ = -1;
};

TEST(EntryInProcess, RequestLimitReachesTheServer) {
  struct Case {
    const char* value;
    std::int64_t bytes;
  };
  // "0" expects 2<<20 = 2,097,152 bytes, an empty value expects 32<<20 = 33,554,432, and " 1048576
  // " is trimmed to 1<<20.
  for (const Case& c : {Case{"0", 2 << 20}, Case{"", 32 << 20}, Case{" 1048576 ", 1 << 20}}) {
    SCOPED_TRACE(c.value);
    Installation setup;
    setup.env["CONNECTOR_MCP_MAX_REQUEST_BYTES"] = c.value;
    std::int64_t seen = -1;
    Hooks hooks;
    // Runs on Run's thread; seen is read only after Stop has joined that thread.
    hooks.OnServer = [&](const gateway::Server& s) { seen = s.maxRequestBytes(); };
    InProcess run(setup, hooks);
    ASSERT_TRUE(Eventually([&] { return run.Logged("portlatch listening on"); }));
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(seen, c.bytes);
  }
}

TEST(EntryInProcess, ReadinessFollowsKeelhouseAndTheWorker) {
  Installation setup;
  // A short poll interval and a single slot make claim answers show up in readiness within a few
  // polls.
  setup.env["PROVIDER_CLEANUP_POLL_INTERVAL"] = "250ms";
  setup.env["PROVIDER_CLEANUP_CONCURRENCY"] = "1";
  // The gate holds the first claim's reply, so until Open the worker has not finished a claim.
  // Readiness is then 503 with dependency_unavailable.
  qor::testkit::StandinGate first_claim = setup.keelhouse.Gate();
  StandinReply gated = StandinReply::Text(200, R"({"job":null})");
  gated.header_gate = first_claim;
  setup.keelhouse.Set("/jobs/claim", gated);
  InProcess run(setup);
  auto readyz = [&] { return Get(setup.Origin() + "/readyz"); };
  auto status_is = [&](int status) {
    return Eventually([&] {
      auto r = readyz();
      return r && r->status() == status;
    });
  };
  ASSERT_TRUE(status_is(503));
  auto before = readyz();
  ASSERT_TRUE(before);
  EXPECT_NE(before->body.find(R"("code":"dependency_unavailable")"), std::string::npos);

  first_claim.Open();
  ASSERT_TRUE(status_is(200));
  EXPECT_EQ(readyz()->body, "{\"status\":\"ready\"}\n");

  // A failing claim makes the service not ready, and a good one restores readiness. A failing
  // runtime-identity health check turns it back to 503 even while claims succeed.
  setup.keelhouse.Set("/jobs/claim", StandinReply::Text(500, "{}"));
  EXPECT_TRUE(status_is(503));
  setup.keelhouse.Set("/jobs/claim", StandinReply::Text(200, R"({"job":null})"));
  EXPECT_TRUE(status_is(200));
  setup.keelhouse.Set("/runtime-identity/healthz", StandinReply::Text(500, "{}"));
  EXPECT_TRUE(status_is(503));

  // A webhook path with another method falls to the tool server.
  auto get = Get(setup.Origin() + "/webhooks/shopify/compliance");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status(), 404);
  EXPECT_NE(get->body.find(R"("detail":"Unknown endpoint")"), std::string::npos) << get->body;
  // The listener holds the receivers' body limits.
  auto big = Get(setup.Origin() + "/webhooks/shopify/app-uninstalled", "POST", std::string(4097, ' '));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status(), 413);
  EXPECT_NE(big->body.find("Webhook body is too large"), std::string::npos);
  EXPECT_EQ(run.Stop(), 0);
}

TEST(EntryInProcess, WorkerPastTheShutdownDeadline) {
  Installation setup;
  setup.env["PROVIDER_CLEANUP_CONCURRENCY"] = "1";
  setup.keelhouse.Set("/jobs/claim", StandinReply::Text(200, std::string(kJob)));
  StandinReply held = StandinReply::Text(200, "{}");
  held.hold = true;
  setup.keelhouse.Set("/provider-lifecycle", held);
  // With the lifecycle call and the failure report both held, the worker cannot end inside the
  // 300ms deadline.
  setup.keelhouse.Set("/jobs/job-1/fail", held);  // the report keeps the worker busy
  Hooks hooks;
  hooks.ShutdownDeadline = 300ms;
  InProcess run(setup, hooks);
  ASSERT_TRUE(Eventually([&] { return !setup.keelhouse.Requests("/provider-lifecycle").empty(); }));
  // Run still returns 0 when a worker outlives the deadline, and logs that it did.
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_TRUE(run.Logged("connector workers did not stop before shutdown deadline"));
  // Let the worker end before the test does: the held report is cut off at the stand-in.
  ASSERT_TRUE(Eventually([&] { return !setup.keelhouse.Requests("/jobs/job-1/fail").empty(); }));
  // Stopping the server ends the held report with an error, and the worker logs that job-1 did not
  // finish cleanly.
  setup.keelhouse.Stop();
  EXPECT_TRUE(Eventually([&] { return run.Logged("provider cleanup job job-1 did not finish cleanly"); }));
}

TEST(EntryWorkerID, HostNames) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::string id;
  };
  auto hashed = [](std::string_view host) {
    return StrCat("provider-cleanup-", qor::crypto::HexEncode(qor::crypto::Sha256(host).substr(0, 12)));
  };
  const std::string long93(93, 'a');
  const std::string long94(94, 'a');
  // A 93-byte name is kept and a 94-byte one is hashed. Names containing a blank or a slash are
  // hashed as given, without lower-casing. A blank or unreadable name gives "unknown".
  const std::vector<Case> cases = {
      {"mixed case", "Node-7", "provider-cleanup-node-7"},
      {"93 bytes", long93, StrCat("provider-cleanup-", long93)},
      {"94 bytes", long94, hashed(long94)},
      {"blank inside", "Node 7", hashed("Node 7")},
      {"slash", "node/7", hashed("node/7")},
      {"blank", "  ", "provider-cleanup-unknown"},
      {"unavailable", std::nullopt, "provider-cleanup-unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = [&] { return c.host; };
    EXPECT_EQ(providerCleanupWorkerID(lookup), c.id);
    // A second call gives the same ID, so nothing carries over between calls.
    EXPECT_EQ(providerCleanupWorkerID(lookup), c.id);
  }
  EXPECT_EQ(hashed("Node 7").size(), 41u);
}

TEST(EntryVariables, IntegersAndDurations) {
  // Integers allow blanks around the number and negative values, and an empty value gives the
  // default. Durations need a unit ("90" is refused), and an empty value gives the default.
  auto env = qor::config::Env::FromMap({{"A", " 3 "}, {"B", "three"}, {"C", ""}, {"D", "90s"},
                                        {"E", "1m30s"}, {"F", "90"}, {"G", "-5"}});
  EXPECT_EQ(optionalInteger(env, "A", 2).value(), 3);
  EXPECT_EQ(optionalInteger(env, "B", 2).error().Message(), "B must be an integer");
  EXPECT_EQ(optionalInteger(env, "C", 2).value(), 2);
  EXPECT_EQ(optionalInteger(env, "G", 2).value(), -5);
  EXPECT_EQ(optionalDuration(env, "D", 1s).value(), 90s);
  EXPECT_EQ(optionalDuration(env, "E", 1s).value(), 90s);
  EXPECT_EQ(optionalDuration(env, "F", 1s).error().Message(), "F must be a duration");
  EXPECT_EQ(optionalDuration(env, "C", 7s).value(), 7s);
}

TEST(EntryProxy, EnvironmentRules) {
  auto choice = ProxyChoice::FromEnv(qor::config::Env::FromMap(
      {{"https_proxy", "proxy.internal:3128"}, {"HTTP_PROXY", "http://plain:8080"},
       {"http_proxy", "http://ignored:1"}, {"NO_PROXY", "example.com, .corp.test"}}));
  EXPECT_EQ(choice.https_proxy, "http://proxy.internal:3128");
  EXPECT_EQ(choice.For("https://api.vendor.test/x"), "http://proxy.internal:3128");
  EXPECT_EQ(choice.For("http://api.vendor.test/x"), "http://plain:8080");
  EXPECT_EQ(choice.For("https://example.com/x"), "");
  EXPECT_EQ(choice.For("https://www.example.com:443/x"), "");
  EXPECT_EQ(choice.For("https://notexample.com/x"), "http://proxy.internal:3128");
  EXPECT_EQ(choice.For("https://a.corp.test/x"), "");
  // Loopback is reached directly even though NO_PROXY does not list it.
  EXPECT_EQ(choice.For("http://127.0.0.1:9/x"), "");
  EXPECT_EQ(ProxyChoice::FromEnv(qor::config::Env::FromMap({})).For("https://x.test/"), "");
}

}  // namespace
}  // namespace portlatch::server
