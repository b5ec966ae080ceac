/*
 * Tests Spawner and the Process handles it returns against real shell scripts written into a fresh
 * temporary directory per test. Each test writes a script with Script and spawns it. It then reads
 * back what the child recorded with Read, or checks how exit, group signalling, release and
 * reaping behave. EndsWithin and Unreaped look at other processes without signalling or reaping
 * them, so looking does not change what is being tested.
 */
#include "libs/proc/proc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "libs/proc/testing/pids.hpp"

namespace qor::proc {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

class ProcTest : public ::testing::Test {
 protected:
  // QOR_TEST_TMPDIR is used only when set and non-empty, otherwise /tmp; mkdtemp rewrites the
  // trailing XXXXXX in place, which is why the string's own buffer is passed.
  void SetUp() override {
    const char* base = std::getenv("QOR_TEST_TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/proc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The ofstream is a temporary, so the file is flushed and closed at the end of its statement,
  // before chmod makes it executable and before any spawn runs it.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A file the child never wrote gives an empty string.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

// Only path and args are set; every other Command field keeps its default.
Command Cmd(std::string path, std::vector<std::string> args = {}) {
  Command c;
  c.path = std::move(path);
  c.args = std::move(args);
  return c;
}

// A pidfd of a process that is not ours, to learn of its end without signalling it.
bool EndsWithin(pid_t pid, milliseconds limit) {
  // ESRCH means the process is already gone, which counts as ended; any other failure to open the
  // pidfd counts as not ended.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // The pidfd becomes readable when the process ends; a limit of 0 only checks the present state.
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  // 0 from poll (timeout) and -1 (error) both give false.
  return r > 0;
}

// The variable set only in the parent shows that the child's environment is exactly c.env and
// nothing inherited.
TEST_F(ProcTest, ChildGetsExactlyItsEnvironmentGroupAndStreams) {
  ::setenv("QOR_PROC_TEST_PARENT_ONLY", "leak", 1);
  // The script records its environment, its standard input, its pid with its process group id, and
  // its working directory, each into a file under the directory passed as $1. It then writes one
  // line to stdout and one to stderr.
  auto path = Script("child.sh",
                     "/bin/cat /proc/$$/environ >\"$1/env\"\n"
                     "/bin/cat >\"$1/stdin\"\n"
                     "echo \"$$ $(/bin/ps -o pgid= -p $$ | /usr/bin/tr -d ' ')\" >\"$1/pgid\"\n"
                     "/bin/pwd >\"$1/pwd\"\n"
                     "echo to-out; echo to-err >&2\n");
  // Both streams share this one descriptor; O_APPEND keeps the two writes in the order made,
  // giving "to-out\nto-err\n".
  int log = ::open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  Spawner spawner;
  Command c = Cmd(path, {dir_});
  c.env = {"A=1", "B=two words"};
  c.dir = "/";
  c.stdout_fd = log;
  c.stderr_fd = log;
  // The test closes its own copy of log right after spawning, so the log lines can only come
  // through the child's copies.
  auto child = spawner.Spawn(c);
  ::close(log);
  ASSERT_TRUE(child) << child.error().Message();
  auto status = (*child)->WaitExit(seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->Text();
  // /proc environ separates entries with NUL bytes; the explicit length keeps them: "A=1\0" is 4
  // bytes and "B=two words\0" is 12, 16 in all.
  EXPECT_EQ(Read("env"), std::string("A=1\0B=two words\0", 16));
  // Empty means the child's stdin gave end of file at once.
  EXPECT_EQ(Read("stdin"), "");
  std::istringstream pg(Read("pgid"));
  pid_t pid = 0, pgid = 0;
  pg >> pid >> pgid;
  EXPECT_EQ(pid, (*child)->pid());
  // The child's group id equals its pid: it leads a process group of its own.
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(Read("pwd"), "/\n");
  EXPECT_EQ(Read("log"), "to-out\nto-err\n");
  ::unsetenv("QOR_PROC_TEST_PARENT_ONLY");
}

// Checks that WaitExit reports the leader's exit while leaving it unreaped. Its pid, and so its
// group id, cannot be reused, and SignalGroup still reaches the member it left behind. After Reap,
// signalling is refused.
TEST_F(ProcTest, ExitIsSeenWithoutReapingSoTheGroupStaysReserved) {
  // The leader leaves a member in its group and ends.
  auto path = Script("leader.sh", "/bin/sleep 1000 &\necho $! >\"$1/member\"\nexit 3\n");
  Spawner spawner;
  auto child = spawner.Spawn(Cmd(path, {dir_}));
  ASSERT_TRUE(child);
  auto status = (*child)->WaitExit(seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Text(), "exit status 3");
  // Still a zombie of ours: waiting again gives the same answer.
  EXPECT_EQ((*child)->WaitExit(seconds(0))->code, 3);
  pid_t member = std::stoi(Read("member"));
  // A limit of 0: the member must still be running right now.
  EXPECT_FALSE(EndsWithin(member, seconds(0)));
  EXPECT_TRUE((*child)->SignalGroup(SIGKILL));
  EXPECT_TRUE(EndsWithin(member, seconds(5)));
  EXPECT_TRUE((*child)->Reap(seconds(5)));
  EXPECT_FALSE((*child)->SignalGroup(SIGKILL));
}

// True while pid is an unreaped child of this process (looked at without reaping it).
bool Unreaped(pid_t pid) {
  siginfo_t info{};
  // With WNOHANG this also returns 0 for a child that still runs, and WNOWAIT leaves an ended one
  // waitable; it fails with ECHILD once the pid is reaped or is not our child.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Release is expected to end the member the leader left in its group, reap the leader, keep its
// exit code, and refuse later signals; repeating Release and then Reap must still succeed.
TEST_F(ProcTest, ReleaseEndsWhatTheGroupLeftAndReaps) {
  auto path = Script("leader.sh", "/bin/sleep 1000 &\necho $! >\"$1/member\"\nexit 3\n");
  Spawner spawner;
  auto child = spawner.Spawn(Cmd(path, {dir_}));
  ASSERT_TRUE(child);
  (*child)->Release();
  EXPECT_FALSE(Unreaped((*child)->pid()));
  EXPECT_TRUE(EndsWithin(std::stoi(Read("member")), seconds(5)));
  // How it ended stays known; nothing is sent to it any more.
  EXPECT_EQ((*child)->WaitExit(seconds(0))->code, 3);
  auto refused = (*child)->SignalGroup(SIGKILL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "process already reaped");
  (*child)->Release();
  EXPECT_TRUE((*child)->Reap(seconds(0)));
}

TEST_F(ProcTest, AReleasedChildsPidTakenOverByAnotherIsNeverSignalled) {
  Spawner spawner;
  auto child = spawner.Spawn(Cmd(Script("quick.sh", "exit 0\n")));
  ASSERT_TRUE(child);
  (*child)->Release();
  // The decoy takes the released pid, so any signal sent by pid or group after release would hit
  // it.
  auto decoy = testing::PidDecoy::ForkAt((*child)->pid());
  // Steering the next pid needs privilege over the pid namespace, so the test skips without it.
  if (!decoy) GTEST_SKIP() << "the next pid cannot be steered here (needs privilege)";
  for (int sig : {SIGTERM, SIGKILL}) EXPECT_FALSE((*child)->SignalGroup(sig));
  // 300 ms for a stray signal to land; the decoy must still be alive.
  EXPECT_FALSE(EndsWithin(decoy->pid(), milliseconds(300)));
}

TEST_F(ProcTest, SignalExitText) {
  // exec makes sleep the spawned pid itself, so the kill lands on sleep directly.
  auto path = Script("wait.sh", "exec /bin/sleep 1000\n");
  Spawner spawner;
  auto child = spawner.Spawn(Cmd(path));
  ASSERT_TRUE(child);
  // Within 50 ms the child still runs, so WaitExit fails.
  EXPECT_FALSE((*child)->WaitExit(std::chrono::milliseconds(50)));
  ASSERT_TRUE((*child)->SignalGroup(SIGKILL));
  auto status = (*child)->WaitExit(seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Text(), "signal: killed");
}

TEST_F(ProcTest, ExecFailureIsReported) {
  Spawner spawner;
  auto child = spawner.Spawn(Cmd(dir_ + "/missing"));
  ASSERT_FALSE(child);
  // A failed exec is reported by Spawn itself, with the path and the system's reason in lower
  // case.
  EXPECT_EQ(child.error().Message(), "fork/exec " + dir_ + "/missing: no such file or directory");
}

TEST_F(ProcTest, ChildDiesWithItsSpawner) {
  auto path = Script("wait.sh", "exec /bin/sleep 1000\n");
  // Held in an optional so the Spawner can be destroyed mid-test while the Process stays.
  std::optional<Spawner> spawner(std::in_place);
  auto child = spawner->Spawn(Cmd(path));
  ASSERT_TRUE(child);
  // The Process outlives its Spawner: only the death signal can end the child.
  spawner.reset();
  auto status = (*child)->WaitExit(seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST_F(ProcTest, OrphanReapingNeverTakesAKnownChild) {
  Spawner spawner;
  auto known = spawner.Spawn(Cmd(Script("quick.sh", "exit 4\n")));
  ASSERT_TRUE(known);
  ASSERT_TRUE((*known)->WaitExit(seconds(10)));
  // An ended child of this process that the spawner did not start.
  pid_t stranger = ::fork();
  if (stranger == 0) ::_exit(0);
  ASSERT_GT(stranger, 0);
  // Up to 1000 tries 1 ms apart, about a second, until a sweep reaps something.
  for (int i = 0; i < 1000 && spawner.ReapOrphansNow() == 0; ++i) {
    ::usleep(1000);
  }
  // ECHILD shows the stranger was reaped by the sweep.
  EXPECT_EQ(::waitpid(stranger, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The known child, already ended but unreaped, was left alone: its code is still 4 and Reap
  // still works.
  EXPECT_EQ((*known)->WaitExit(seconds(0))->code, 4);
  EXPECT_TRUE((*known)->Reap(seconds(1)));
}

}  // namespace
}  // namespace qor::proc
