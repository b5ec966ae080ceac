// The supervisor's start, stop and bundle checks with its real children.

#include "services/keelhouse/cmd/server/supervisor_fixture.hpp"

namespace keelhouse::server {
namespace {

// The whole lifecycle runs on one data directory: first start, a refused second supervisor, the
// shared scenario, a clean stop, a restart, the workspace command while stopped, and a start
// without installation.json.
TEST_F(Supervisor, FirstStartSecondStartAndStops) {
  // First start.
  auto first = Start();
  ASSERT_TRUE(first);
  auto ready = WaitReady(*first);
  ASSERT_TRUE(ready.is_object());
  ASSERT_NE(ready.Find("origin"), nullptr) << first->out();
  EXPECT_EQ(ready.Find("origin")->string_value(), origin_);
  EXPECT_EQ(ready.Find("deployment")->string_value(), "local");
  const std::string code = Enrollment();
  ASSERT_EQ(code.size(), 43u);
  // The banner must appear whole and before the ready JSON line.
  const std::string banner =
      "QOR \xe2\x80\x94 Quiet Orbit Relay\nServer: " + origin_ +
      "\nData: " + data_ + "\nServer access code: " + code + "\n";
  const std::string out = first->out();
  const auto at = out.find(banner);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LT(at, out.find("\"QOR Server ready\""));
  // initdb ran, with its output on the supervisor's own.
  EXPECT_NE(out.find(kInitdbSays), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(data_ + "/database/PG_VERSION"));
  auto installation = qor::json::Parse(ReadAll(data_ + "/installation.json"));
  ASSERT_TRUE(installation);
  EXPECT_EQ(installation->members().size(), 13u);
  const std::string installation_text = ReadAll(data_ + "/installation.json");

  const pid_t supervisor = first->pid();
  // This check runs only when the tests run as root. The database process must not have uid 0 in
  // its Uid line.
  if (::geteuid() == 0) {
    const pid_t pg = FindChild(supervisor, "postgres");
    ASSERT_NE(pg, 0);
    const std::string status =
        ReadAll("/proc/" + std::to_string(pg) + "/status");
    EXPECT_EQ(status.find("\nUid:\t0\t"), std::string::npos) << status;
  }
  // Only the listed variables reach a child.
  const pid_t api = FindChild(supervisor, "keelhouse");
  ASSERT_NE(api, 0);
  const std::string environ =
      ReadAll("/proc/" + std::to_string(api) + "/environ");
  EXPECT_EQ(environ.find("QOR_TEST_ONLY_IN_SUPERVISOR"), std::string::npos);
  EXPECT_NE(environ.find("QOR_DATA_DIR=" + data_), std::string::npos);

  // A second supervisor on the same address fails at binding and writes
  // nothing.
  {
    // args[1] is the value after --data-dir, so only the data directory differs and the conflict
    // is the listen address alone.
    const std::string other = root_ / "other-data";
    auto args = Args();
    args[1] = other;
    auto second = Start(args);
    ASSERT_TRUE(second);
    auto [status, last] = WaitStopped(*second);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Msg(last), "QOR Server stopped");
    EXPECT_NE(last.Find("error")->string_value().find("already in use"),
              std::string::npos)
        << second->out();
    // The bind failure must come before the new data directory is created.
    EXPECT_FALSE(fs::exists(other));
  }

  std::string workspace_id;
  EndToEnd(*this, code, &workspace_id);
  if (HasFatalFailure())
    return;

  // The code is for the console alone.
  for (const char *c : kChildren) {
    EXPECT_EQ(ReadAll(data_ + "/logs/" + c + ".log").find(code),
              std::string::npos)
        << c;
  }
  for (const std::string &l : first->OutLines()) {
    if (JsonLine(l)) {
      EXPECT_EQ(l.find(code), std::string::npos) << l;
    }
  }

  // The pid snapshot and log sizes are taken before SIGTERM. AllEnd and the growth check below
  // then compare against the first run.
  const std::set<pid_t> children = Descendants(supervisor);
  EXPECT_GE(children.size(), 6u);
  const auto sizes = LogSizes();
  first->Signal(SIGTERM);
  auto [status, last] = WaitStopped(*first);
  EXPECT_EQ(status, 0) << first->out();
  AllEnd(children, 5s);

  // Second start: no initdb, the same secrets, the same database, longer logs.
  auto again = Start();
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitReady(*again).is_object());
  // The second start must skip initdb and leave installation.json unchanged byte for byte.
  EXPECT_EQ(again->out().find(kInitdbSays), std::string::npos) << again->out();
  EXPECT_EQ(ReadAll(data_ + "/installation.json"), installation_text);
  EXPECT_NE(again->out().find("Server access code: " + code + "\n"),
            std::string::npos);
  auto listed = Workspace({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(workspace_id), std::string::npos) << listed.out;
  const auto grown = LogSizes();
  for (const char *c : kChildren)
    EXPECT_GT(grown.at(c), sizes.at(c)) << c;
  const std::set<pid_t> second_children = Descendants(again->pid());
  // SIGINT must stop the supervisor with status 0, as SIGTERM did.
  again->Signal(SIGINT);
  EXPECT_EQ(WaitStopped(*again).first, 0);
  AllEnd(second_children, 5s);

  // With the database stopped the administration command says so.
  auto stopped = Workspace({"list"});
  // Either of the two messages is accepted.
  EXPECT_EQ(stopped.status, 1);
  EXPECT_TRUE(stopped.err ==
                  "QOR Server must be running for workspace administration\n" ||
              stopped.err ==
                  "local database unavailable; start QOR Server first\n")
      << stopped.err;

  // New secrets against the old cluster.
  fs::remove(data_ + "/installation.json");
  // The start must fail with status 1 and report the database as not ready.
  auto lost = Start();
  ASSERT_TRUE(lost);
  auto [lost_status, lost_last] = WaitStopped(*lost);
  EXPECT_EQ(lost_status, 1);
  EXPECT_EQ(Msg(lost_last), "QOR Server stopped");
  EXPECT_EQ(lost_last.Find("error")->string_value(), "database not ready");
}

// Killing one child must stop the supervisor with status 1, name that child and its signal in the
// error, and end every other child.
TEST_F(Supervisor, ConnectorExitStopsEveryChild) {
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitReady(*p).is_object());
  const std::set<pid_t> children = Descendants(p->pid());
  const pid_t connector = FindChild(p->pid(), "qor-portlatch");
  ASSERT_NE(connector, 0);
  ASSERT_EQ(::kill(connector, SIGKILL), 0);
  auto [status, last] = WaitStopped(*p);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Msg(last), "QOR Server stopped");
  EXPECT_EQ(last.Find("error")->string_value(),
            "connector stopped: signal: killed");
  AllEnd(children, 5s);
}

// The supervisor itself is killed here, and every child in the snapshot must end within 10s. The
// loop first checks that each expected program is running.
TEST_F(Supervisor, KillingTheSupervisorLeavesNoChild) {
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitReady(*p).is_object());
  const std::set<pid_t> children = Descendants(p->pid());
  for (std::string_view program :
       {"postgres", "qor-tidewire", "qor-portlatch", "node", "qor-rtc",
        "keelhouse", "nats-server"}) {
    EXPECT_NE(FindChild(p->pid(), program), 0) << program;
  }
  p->Signal(SIGKILL);
  EXPECT_EQ(p->Wait(10s), 128 + SIGKILL);
  AllEnd(children, 10s);
}

// Each case removes one file from a copy of the shared bundle. The supervisor must stop with the
// matching error and must not write installation.json.
TEST_F(Supervisor, BundleChecksComeBeforeAnyChild) {
  struct Case {
    const char *name;
    const char *remove;
    const char *error;
  };
  const Case kCases[] = {
      {"media server", "bin/qor-rtc", "bundle missing native runtime: qor-rtc"},
      {"tidewire", "bin/qor-tidewire",
       "bundle missing native runtime: qor-tidewire"},
      {"python", "python/python", "bundle missing Python runtime"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so the shared bundle stays intact for later tests.
    TempDir bundle(0755);
    // copy_symlinks copies links as links instead of following them.
    fs::copy(bundle_->path(), bundle.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(bundle / c.remove);
    auto p = Start(Args(bundle.path()));
    ASSERT_TRUE(p);
    auto [status, last] = WaitStopped(*p);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(last.Find("error")->string_value(), c.error);
    EXPECT_FALSE(fs::exists(data_ + "/installation.json"));
  }
}

} // namespace
} // namespace keelhouse::server
