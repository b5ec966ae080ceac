// The sandbox launcher as the local agent runtimes start it: the keelhouse program in its
// sandbox mode, running /bin/sh scripts as the program.

#include "services/keelhouse/internal/nativehost/sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/proc/testing/child_process.hpp"
#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::nativehost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::proc::testing::ChildProcess;
using testing::Eventually;
using testing::Mode;
using testing::ReadAll;

// The launcher and bubblewrap start real processes, so waits are generous.
constexpr auto kWait = 30s;

// The processes whose PID namespace is ns (as readlink of /proc/<pid>/ns/pid shows it).
int ProcessesIn(const std::string& ns) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // /proc entries that are not processes have no ns/pid link; the error is ignored and the empty
    // result never matches.
    if (fs::read_symlink(e.path() / "ns" / "pid", ec).string() == ns) ++n;
  }
  return n;
}

// Each test gets a fresh layout: the box, a neighbouring box with a file in it, a supervision
// directory with a token, and the bundle. Only the box and the bundle may be visible to the
// program.
class AgentSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps parallel test processes apart, and remove_all clears anything left
    // by an earlier run.
    root_ = fs::path(::testing::TempDir()) / ("agent_sandbox_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    box_ = root_ / "data/agents/ws-1/agent-1";
    other_box_ = root_ / "data/agents/ws-1/agent-2";
    supervision_ = root_ / "data/native-supervision/ws-1/agent-1";
    bundle_ = root_ / "bundle";
    for (const fs::path& d : {box_, other_box_, supervision_, bundle_ / "python"}) {
      fs::create_directories(d);
    }
    std::ofstream(other_box_ / "secret") << "s";
    std::ofstream(supervision_ / "workload-token") << "t";
  }
  void TearDown() override { fs::remove_all(root_); }

  struct Outcome {
    int status = -1;
    std::string err;
  };

  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args,
                                      std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"--internal-sandbox"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Every run gets a fixed PATH so that the scripts find sleep, mv and readlink.
    env.push_back("PATH=/usr/bin:/bin");
    return ChildProcess::Start(KEELHOUSE_BIN, argv, env);
  }

  Outcome Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    auto child = Start(args, std::move(env));
    // A status of -1 means the launcher did not start or did not end within kWait.
    if (!child) return {};
    Outcome o;
    o.status = child->Wait(kWait).value_or(-1);
    o.err = child->err();
    return o;
  }

  // The launcher on the box and bundle running a shell script.
  Outcome Script(const std::string& script, std::vector<std::string> env = {}) {
    return Run({box_.string(), bundle_.string(), "/bin/sh", "-c", script}, std::move(env));
  }

  fs::path root_, box_, other_box_, supervision_, bundle_;
};

TEST_F(AgentSandbox, ExitStatusOfTheProgram) {
  Outcome ok = Script("exit 0");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  Outcome three = Script("exit 3");
  // The program's code appears only in the message; the launcher itself exits with 1.
  EXPECT_EQ(three.status, 1);
  EXPECT_EQ(three.err, "restricted agent exited: 3\n");
}

TEST_F(AgentSandbox, RefusalsBeforeTheProgramRuns) {
  fs::create_directories(bundle_ / "boxes/agent-9");
  fs::create_directories(box_ / "bundle");
  std::ofstream(box_ / "file") << "x";
  fs::permissions(box_ / "file", fs::perms(0644));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* line;
  };
  const Case kCases[] = {
      {"box inside the bundle",
       {(bundle_ / "boxes/agent-9").string(), bundle_.string(), "/bin/sh", "-c", "exit 0"},
       {},
       "box and runtime bundle must be disjoint"},
      {"bundle inside the box",
       {box_.string(), (box_ / "bundle").string(), "/bin/sh", "-c", "exit 0"},
       {},
       "box and runtime bundle must be disjoint"},
      {"same directory",
       {box_.string(), box_.string(), "/bin/sh", "-c", "exit 0"},
       {},
       "box and runtime bundle must be disjoint"},
      {"non-numeric port",
       {box_.string(), bundle_.string(), "/bin/sh", "-c", "exit 0"},
       {"HARROW_HTTP_PORT=80a"},
       "invalid private agent HTTP port"},
      {"port 0",
       {box_.string(), bundle_.string(), "/bin/sh", "-c", "exit 0"},
       {"HARROW_HTTP_PORT=0"},
       "invalid exact runtime inbound scope"},
      {"port 65536",
       {box_.string(), bundle_.string(), "/bin/sh", "-c", "exit 0"},
       {"HARROW_HTTP_PORT=65536"},
       "invalid exact runtime inbound scope"},
      {"relative interpreter",
       {box_.string(), bundle_.string(), "bin/sh", "-c", "exit 0"},
       {"HARROW_HTTP_PORT=8080"},
       "invalid exact runtime inbound scope"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(c.args, c.env);
    // Each refusal exits with 1 and prints exactly one line.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, std::string(c.line) + "\n");
  }
  // The disjointness refusals came before the box was touched.
  EXPECT_EQ(Mode(bundle_ / "boxes/agent-9"), Mode(bundle_ / "python"));
}

// Links to files inside and outside the box must stay links, and their targets keep their modes,
// while a regular file in the box loses its group and other bits (0755 becomes 0700).
TEST_F(AgentSandbox, LinksInTheBoxStayAndTheProgramStarts) {
  fs::create_directories(box_ / "venv/bin");
  std::ofstream(box_ / "venv/bin/python3") << "#";
  fs::permissions(box_ / "venv/bin/python3", fs::perms(0755));
  fs::create_symlink("python3", box_ / "venv/bin/python");
  fs::create_symlink("/etc/hostname", box_ / "hostname");
  std::ofstream(root_ / "outside") << "o";
  fs::permissions(root_ / "outside", fs::perms(0644));
  fs::create_symlink(root_ / "outside", box_ / "outside");
  const mode_t hostname_mode = Mode("/etc/hostname");

  Outcome o = Script("echo ran > ran");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadAll(box_ / "ran"), "ran\n");
  EXPECT_EQ(fs::read_symlink(box_ / "venv/bin/python"), "python3");
  EXPECT_EQ(fs::read_symlink(box_ / "hostname"), "/etc/hostname");
  EXPECT_EQ(Mode("/etc/hostname"), hostname_mode);
  EXPECT_EQ(Mode(root_ / "outside"), 0644u);
  // Group and other lost their bits on what the box holds itself.
  EXPECT_EQ(Mode(box_ / "venv/bin/python3"), 0700u);
  EXPECT_EQ(Mode(box_ / "venv") & 077, 0u);
  EXPECT_EQ(Mode(box_) & 077, 0u);
}

TEST_F(AgentSandbox, BoxGivenThroughALinkRunsAtItsRealPlace) {
  fs::create_directory_symlink(box_, root_ / "box-link");
  Outcome o = Run({(root_ / "box-link").string(), bundle_.string(), "/bin/sh", "-c", "pwd > at"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The box is resolved first, so the program's current directory is the real path, not the link.
  EXPECT_EQ(ReadAll(box_ / "at"), box_.string() + "\n");
}

// The script appends a word to the report only when its condition holds, so a single comparison
// checks every condition at once. The other box and the supervision directory lie under the same
// data root but are not bound into the sandbox.
TEST_F(AgentSandbox, WhatTheProgramSees) {
  const std::string own_ns = fs::read_symlink("/proc/self/ns/pid").string();
  const std::string script =
      "r=''; touch \"$B/w\" && r=\"${r}box-writable \"; "
      "touch \"$U/w\" 2>/dev/null || r=\"${r}bundle-read-only \"; "
      "test -e \"$O\" || r=\"${r}other-box-absent \"; "
      "test -e \"$S\" || r=\"${r}supervision-absent \"; "
      "test \"$(pwd)\" = \"$B\" && r=\"${r}cwd-box \"; "
      "echo \"$r\" > \"$B/report\"; readlink /proc/self/ns/pid > \"$B/ns\"; "
      "echo \"$XDG_CONFIG_HOME\" > \"$B/xdg\"";
  Outcome o = Script(script, {"B=" + box_.string(), "U=" + bundle_.string(),
                              "O=" + other_box_.string(), "S=" + supervision_.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadAll(box_ / "report"),
            "box-writable bundle-read-only other-box-absent supervision-absent cwd-box \n");
  const std::string ns = ReadAll(box_ / "ns");
  EXPECT_FALSE(ns.empty());
  // A PID namespace link that differs from this process's own shows that the program runs in a new
  // PID namespace.
  EXPECT_NE(ns, own_ns + "\n");
  EXPECT_EQ(ReadAll(box_ / "xdg"), (box_ / ".config").string() + "\n");
}

TEST_F(AgentSandbox, KillingTheLauncherEndsTheProgramAndItsChildren) {
  auto child = Start({box_.string(), bundle_.string(), "/bin/sh", "-c",
                      "sleep 300 & readlink /proc/self/ns/pid > ns.tmp && mv ns.tmp ns; wait"});
  ASSERT_TRUE(child);
  std::string ns;
  ASSERT_TRUE(Eventually([&] { return !(ns = ReadAll(box_ / "ns")).empty(); }, kWait))
      << child->err();
  // This drops the newline so the value matches the readlink text that ProcessesIn compares.
  ns.pop_back();
  EXPECT_GE(ProcessesIn(ns), 2);  // the shell and its sleep (and the namespace's init)
  child->Signal(SIGKILL);
  EXPECT_TRUE(child->Wait(kWait));
  // Killing only the launcher must empty the namespace, including the background sleep.
  EXPECT_TRUE(Eventually([&] { return ProcessesIn(ns) == 0; }, kWait));
}

}  // namespace
}  // namespace keelhouse::nativehost
