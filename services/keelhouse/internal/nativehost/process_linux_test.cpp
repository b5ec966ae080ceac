/*
 * Exercises the Linux containment functions against the real platform: prepareOwnedDataDirectory's
 * refusals and its mode change, containProcessTree through a helper program whose children must
 * end with it, signalChild's reach to a single process group, and configureDatabase's user switch,
 * ownership hand-over and private password copy. The tests that give files to another user or
 * switch users skip unless the effective user is root, and they need the system user "postgres" to
 * exist. Each test that makes processes reaps them itself, and it restores the subreaper flag it
 * set.
 */
#include "services/keelhouse/internal/nativehost/process_linux.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::nativehost {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
using testing::WriteScript;

// The tests compare whole messages, so any change of wording in prepareOwnedDataDirectory has to
// be made here as well.
constexpr std::string_view kDedicated = "server data must use a dedicated absolute directory";
constexpr std::string_view kReparse =
    "server data root must be a real directory without a reparse point";

// Permission bits of the path itself, including setuid, setgid and sticky; lstat reports a link's
// own mode, and a failed lstat leaves st zeroed, so the result is then 0.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// All cases run against one temporary directory; "real" starts at 0755, so the final check at 0700
// shows that the accepted case changed the mode.
TEST(PrepareOwnedDataDirectoryTest, RefusesWhatIsNotADedicatedRealDirectory) {
  TempDir dir;
  fs::create_directory(dir / "real");
  ::chmod((dir / "real").c_str(), 0755);
  fs::create_symlink(dir / "real", dir / "link");
  WriteAll(dir / "file", "x");
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // empty: accepted
  };
  // "/./" is refused like "/", so the root check holds for a spelling that only cleans to root; a
  // missing path yields the platform's open error text.
  const Case cases[] = {
      {"root", "/", std::string(kDedicated)},
      {"root spelled longer", "/./", std::string(kDedicated)},
      {"empty", "", std::string(kDedicated)},
      {"relative", "data/qor", std::string(kDedicated)},
      {"link to a directory", dir / "link", std::string(kReparse)},
      {"regular file", dir / "file", std::string(kReparse)},
      {"missing", dir / "missing", "open " + (dir / "missing") + ": no such file or directory"},
      {"real directory", dir / "real", ""},
  };
  // SCOPED_TRACE tags each failure with the case's name, because the loop runs every case in a
  // single test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prepareOwnedDataDirectory(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // Only the accepted case may change a mode: 0755 becomes 0700.
  EXPECT_EQ(FileMode(dir / "real"), 0700u);
  // The link's target was left as it was before.
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

// Even root is refused, with the platform's EPERM text, for a directory it does not own, and the
// mode stays 0755; the ownership check therefore comes before any change.
TEST(PrepareOwnedDataDirectoryTest, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  passwd* pw = ::getpwnam("postgres");
  ASSERT_NE(pw, nullptr);
  TempDir dir;
  fs::create_directory(dir / "theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), pw->pw_uid, pw->pw_gid), 0);
  ::chmod((dir / "theirs").c_str(), 0755);
  auto got = prepareOwnedDataDirectory(dir / "theirs");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "chmod " + (dir / "theirs") + ": operation not permitted");
  EXPECT_EQ(FileMode(dir / "theirs"), 0755u);
}

// Reads lines from fd until n arrived or the limit passed.
std::vector<std::string> ReadLines(int fd, size_t n, milliseconds limit) {
  // Raw bytes accumulate here, and the loop counts newlines. For example, with n = 2 it stops once
  // two full lines have arrived, even if more bytes came in the same read.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) < n) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The poll waits only for the time that is left, so the whole call never exceeds the limit; a
    // timeout, a poll error or an expired deadline ends the loop with what has arrived.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t r = ::read(fd, buf, sizeof buf);
    // End of file, which comes once every writer has closed its end, ends the read early.
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  std::vector<std::string> lines;
  std::istringstream in(got);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The helper is expected to print two lines: the pids of three children, then its cgroup leaf
// directory or an empty line. Being a subreaper lets this test waitpid those children once the
// helper is gone.
TEST(ContainProcessTreeTest, ChildrenDieWithTheirSupervisor) {
  // The orphans come to this process, which reaps each by its pid below.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int out[2];
  // Closing the parent's write end right after the spawn makes read return end of file once the
  // helper's copies close, instead of waiting out the limit.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  qor::proc::Spawner spawner;
  qor::proc::Command cmd;
  cmd.path = NATIVEHOST_CONTAIN_HELPER;
  cmd.stdout_fd = out[1];
  cmd.stderr_fd = 2;
  auto helper = spawner.Spawn(cmd);
  ::close(out[1]);
  ASSERT_TRUE(helper) << helper.error().Message();
  auto lines = ReadLines(out[0], 2, seconds(10));
  ::close(out[0]);
  ASSERT_EQ(lines.size(), 2u);
  std::istringstream pids(lines[0]);
  std::vector<pid_t> children;
  for (pid_t p; pids >> p;) children.push_back(p);
  ASSERT_EQ(children.size(), 3u);
  const std::string leaf = lines[1];
  if (!leaf.empty()) {
    // Where a cgroup leaf could be made, the children are in it.
    const std::string relative = leaf.substr(leaf.find("/qor-supervisor-"));
    for (pid_t p : children) {
      EXPECT_NE(ReadAll("/proc/" + std::to_string(p) + "/cgroup").find(relative),
                std::string::npos);
    }
  }

  // The children are not signalled directly: once the helper is killed and reaped, each child has
  // to end on its own within 2 seconds.
  ASSERT_TRUE((*helper)->SignalGroup(SIGKILL));
  ASSERT_TRUE((*helper)->Reap(seconds(5)));
  for (pid_t p : children) {
    EXPECT_TRUE(testing::EndsWithin(p, milliseconds(2000))) << "child " << p << " outlived";
    // Each by its pid; ignore a child some other reaper took first.
    ::waitpid(p, nullptr, WNOHANG);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (!leaf.empty()) {
    // The emptied leaf can go.
    EXPECT_EQ(::rmdir(leaf.c_str()), 0) << leaf;
    EXPECT_FALSE(fs::exists(leaf));
  }
}

// Both children run the same script, and ready.Wait(2) returns only after both have written the
// ready file, so both exist before either is signalled.
TEST(SignalChildTest, BreakReachesOnlyThatChildsGroup) {
  TempDir dir;
  qor::proc::Spawner spawner;
  testing::ReadySignal ready(dir / "ready");
  qor::proc::Command cmd;
  cmd.path = WriteScript(dir / "child", "echo >" + ready.path() + "\nexec /bin/sleep 1000\n");
  auto a = spawner.Spawn(cmd);
  auto b = spawner.Spawn(cmd);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(ready.Wait(2, seconds(10)));
  // With kBreak, break_signal is what gets sent; the script execs sleep, so SIGTERM ends the child
  // itself.
  ASSERT_TRUE(signalChild(**a, ChildSignal::kBreak, SIGTERM));
  auto ended = (*a)->WaitExit(seconds(10));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Text(), "signal: terminated");
  // A false result from WaitExit after 100 ms means b is still running: the break reached only a's
  // group.
  EXPECT_FALSE((*b)->WaitExit(milliseconds(100)));
  // kForce sends SIGKILL whatever break_signal says.
  ASSERT_TRUE(signalChild(**b, ChildSignal::kForce, SIGTERM));
  auto killed = (*b)->WaitExit(seconds(10));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->Text(), "signal: killed");
}

// The root is 0755 so that postgres can traverse it. The data and keys directories start at 0700,
// so postgres can read the password only through the copy configureDatabase makes. The output file
// is 0666 so that the fake initdb, running as postgres, can write to it.
TEST(ConfigureDatabaseTest, InitdbRunsAsTheDatabaseUserWithAPrivatePasswordCopy) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: only then do the database programs change user";
  passwd* pw = ::getpwnam("postgres");
  ASSERT_NE(pw, nullptr) << "the PostgreSQL package's user is missing";
  TempDir root(0755);
  const std::string data = root / "data";
  fs::create_directories(data + "/keys");
  ::chmod(data.c_str(), 0700);
  ::chmod((data + "/keys").c_str(), 0700);
  WriteAll(data + "/keys/postgres-password", "pw-secret");
  ::chmod((data + "/keys/postgres-password").c_str(), 0600);
  const std::string out = root / "out";
  // The fake initdb reports who it is and what it can read.
  const std::string fake = WriteScript(
      root / "initdb",
      "{ /usr/bin/id -u; /usr/bin/id -G; for a in \"$@\"; do echo \"arg:$a\"; done\n"
      "  f=${3#--pwfile=}; /bin/cat \"$f\"; echo; /usr/bin/stat -c '%U %a' \"$f\"; } >" +
          out + "\n");
  WriteAll(out, "");
  ::chmod(out.c_str(), 0666);

  qor::proc::Command cmd;
  cmd.path = fake;
  cmd.args = {"-D", data + "/database", "--pwfile=" + data + "/keys/postgres-password"};
  auto cleanup = configureDatabase(cmd);
  ASSERT_TRUE(cleanup) << cleanup.error().Message();
  ASSERT_TRUE(cmd.credentials);
  // The third argument has been rewritten to name the copy, which is what the fake initdb reads
  // after stripping "--pwfile=".
  const std::string copy = cmd.args[2].substr(std::string("--pwfile=").size());
  EXPECT_NE(copy, data + "/keys/postgres-password");
  qor::proc::Spawner spawner;
  auto child = spawner.Spawn(cmd);
  ASSERT_TRUE(child) << child.error().Message();
  auto status = (*child)->WaitExit(seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->Text();
  (*cleanup)();

  // getgrouplist sets count to the number of groups it stored, including the primary group it was
  // given.
  int count = 64;
  std::vector<gid_t> groups(count);
  ::getgrouplist("postgres", pw->pw_gid, groups.data(), &count);
  groups.resize(count);
  std::ostringstream want_groups;
  for (size_t i = 0; i < groups.size(); ++i) want_groups << (i ? " " : "") << groups[i];
  std::istringstream got(ReadAll(out));
  std::string uid, gids, arg0, arg1, arg2, password, owner;
  std::getline(got, uid);
  std::getline(got, gids);
  std::getline(got, arg0);
  std::getline(got, arg1);
  std::getline(got, arg2);
  std::getline(got, password);
  std::getline(got, owner);
  EXPECT_EQ(uid, std::to_string(pw->pw_uid));
  // Its own groups only; the order of `id -G` starts with the primary group.
  std::vector<std::string> got_groups, expected_groups;
  // uid is reused as a scratch word here, after its own check above.
  for (std::istringstream s(gids); s >> uid;) got_groups.push_back(uid);
  for (std::istringstream s(want_groups.str()); s >> uid;) expected_groups.push_back(uid);
  // Both lists are sorted because the order from id -G differs; the expected list is deduplicated
  // because getgrouplist can report the primary group twice.
  std::sort(got_groups.begin(), got_groups.end());
  std::sort(expected_groups.begin(), expected_groups.end());
  expected_groups.erase(std::unique(expected_groups.begin(), expected_groups.end()),
                        expected_groups.end());
  EXPECT_EQ(got_groups, expected_groups);
  EXPECT_EQ(arg2, "arg:--pwfile=" + copy);
  EXPECT_EQ(password, "pw-secret");
  EXPECT_EQ(owner, "postgres 600");
  // The clean-up removed the copy.
  EXPECT_FALSE(fs::exists(copy));

  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  EXPECT_EQ(st.st_gid, pw->pw_gid);
  // The data directory stays root's; only its group becomes postgres's, and 0710 lets postgres
  // traverse it without listing it.
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat((data + "/database").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The keys stay the supervisor's alone.
  ASSERT_EQ(::stat((data + "/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The existing cluster belongs to nobody (65534); the link inside it keeps root as owner from its
// creation. All of these, including the link itself, must come to postgres, while /etc/passwd, the
// link's target, stays root's.
TEST(ConfigureDatabaseTest, AClusterOfAnEarlierDatabaseUserIsHandedOverWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  passwd* pw = ::getpwnam("postgres");
  ASSERT_NE(pw, nullptr);
  TempDir root(0755);
  const std::string data = root / "data";
  fs::create_directories(data + "/database/base/1");
  WriteAll(data + "/database/PG_VERSION", "15");
  ::symlink("/etc/passwd", (data + "/database/link").c_str());
  // As an earlier script left it: everything another unprivileged user's.
  for (const char* p : {"/database", "/database/base", "/database/base/1", "/database/PG_VERSION"}) {
    ASSERT_EQ(::lchown((data + p).c_str(), 65534, 65534), 0);
  }
  qor::proc::Command cmd;
  cmd.path = "/bin/true";
  cmd.args = {"-D", data + "/database"};
  auto cleanup = configureDatabase(cmd);
  ASSERT_TRUE(cleanup) << cleanup.error().Message();
  for (const char* p : {"/database", "/database/base", "/database/base/1", "/database/PG_VERSION",
                        "/database/link"}) {
    SCOPED_TRACE(p);
    struct stat st {};
    // lstat reports the owner of the link itself rather than its target.
    ASSERT_EQ(::lstat((data + p).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
  }
  struct stat target {};
  ASSERT_EQ(::stat("/etc/passwd", &target), 0);
  EXPECT_EQ(target.st_uid, 0u);
}

// closed is root's and 0700, so postgres cannot pass through it to closed/data. The error names
// both the unreachable directory and the ancestor to open, and the database directory must not
// have been made.
TEST(ConfigureDatabaseTest, AnUnreachableDataDirectoryIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only then do the database programs change user";
  TempDir root(0755);
  const std::string closed = root / "closed";
  fs::create_directories(closed + "/data");
  ::chmod(closed.c_str(), 0700);
  qor::proc::Command cmd;
  cmd.path = "/bin/true";
  cmd.args = {"-D", closed + "/data/database"};
  auto got = configureDatabase(cmd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "restrict database process: the database user postgres cannot reach " + closed +
                "/data: let it traverse " + closed);
  EXPECT_FALSE(fs::exists(closed + "/data/database"));
}

TEST(ConfigureDatabaseTest, MissingUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only then is the database user looked up";
  qor::proc::Command cmd;
  cmd.path = "/bin/true";
  auto got = internal::ConfigureDatabaseAs(cmd, "qor-no-such-user");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "restrict database process: user: unknown user qor-no-such-user");
  // After the refusal, the command has no credentials set.
  EXPECT_FALSE(cmd.credentials);
}

}  // namespace
}  // namespace keelhouse::nativehost
