/*
 * Keeps the native service's descendants under this process and runs database commands as a
 * separate system user when started as root. containProcessTree makes the process a child
 * subreaper and, where cgroup v2 allows, creates a per-process leaf cgroup that killContainedTree
 * later ends through cgroup.kill; that state lives in one mutex-guarded ContainedTree.
 * configureDatabase sets a command's credentials and hands the -D directory and any --pwfile copy
 * to the database user. It returns a cleanup to run after the command. prepareOwnedDataDirectory
 * checks the server data root and restricts it to its owner.
 */
#include "services/keelhouse/internal/nativehost/process_linux.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/config/secret.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"

namespace keelhouse::nativehost {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDatabaseUser = "postgres";

// Formats platform errors as "op path: errno text", e.g. "open /x: no such file or directory",
// always of kind unavailable.
qor::Error Platform(std::string_view op, std::string_view path, int err) {
  return qor::Error(qor::ErrorKind::kUnavailable,
                    qor::StrCat(op, " ", path, ": ", qor::proc::ErrnoText(err)));
}

// Process-wide, like the containment it stands for: set once by containProcessTree on the
// main flow and never released.
struct ContainedTree {
  std::mutex mu;
  bool contained = false;    // guarded by mu
  std::string cgroup_dir;    // guarded by mu
  // Stays -1, and cgroup_dir stays empty, when no usable leaf could be made; containment still
  // counts as done.
  int cgroup_procs_fd = -1;  // guarded by mu
};

ContainedTree& Tree() {
  static ContainedTree tree;
  return tree;
}

// The directory of this process's cgroup v2 below the cgroup2 mount, or empty.
std::string OwnCgroupDir() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, own;
  while (std::getline(cg, line)) {
    // The cgroup v2 entry has hierarchy 0 and an empty controller list, e.g. "0::/user.slice/app"
    // gives "/user.slice/app".
    if (line.starts_with("0::")) own = line.substr(3);
  }
  if (own.empty()) return {};
  std::ifstream mi("/proc/self/mountinfo");
  while (std::getline(mi, line)) {
    auto sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    // Fields after the " - " separator start with the filesystem type; those before it hold id,
    // parent, device, root and mount point in that order.
    std::istringstream tail(line.substr(sep + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, sep));
    std::string id, parent, dev, root, mount;
    head >> id >> parent >> dev >> root >> mount;
    // With root "/" and mount "/sys/fs/cgroup", own "/a" maps to "/sys/fs/cgroup/a"; own "/" maps
    // to the mount itself, avoiding a trailing slash.
    if (root == "/") return own == "/" ? mount : mount + own;
    // A mount of a subtree: root "/a" with own "/a/b" gives the mount point plus "/b".
    if (own.starts_with(root)) return mount + own.substr(root.size());
  }
  return {};
}

void MakeCgroupLeaf(ContainedTree& tree) {
  std::string own = OwnCgroupDir();
  if (own.empty()) return;
  // The pid in the name keeps leaves of different supervisors apart; if mkdir fails, containment
  // goes on without a cgroup.
  std::string leaf = qor::StrCat(own, "/qor-supervisor-", ::getpid());
  if (::mkdir(leaf.c_str(), 0755) != 0) return;
  // Without cgroup.kill the leaf could not end the tree; leave the children where they are.
  int procs = ::open((leaf + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  // The cgroup.procs descriptor is kept open for containedCgroupProcs; a failed open or an
  // unwritable cgroup.kill removes the leaf again.
  if (procs < 0 || ::access((leaf + "/cgroup.kill").c_str(), W_OK) != 0) {
    if (procs >= 0) ::close(procs);
    ::rmdir(leaf.c_str());
    return;
  }
  tree.cgroup_dir = leaf;
  tree.cgroup_procs_fd = procs;
}

struct DatabaseUser {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

qor::Result<DatabaseUser> LookUpDatabaseUser(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int err = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  // getpwnam_r leaves found null both on error, with err set, and when the user does not exist,
  // with err 0.
  if (found == nullptr) {
    std::string cause = err != 0 ? qor::proc::ErrnoText(err) : qor::StrCat("unknown user ", name);
    return qor::Fail(qor::ErrorKind::kUnavailable,
                     qor::StrCat("restrict database process: user: ", cause));
  }
  DatabaseUser user{pw.pw_uid, pw.pw_gid, {}};
  int count = 64;
  std::vector<gid_t> groups(count);
  // When 64 entries are too few, getgrouplist returns -1 and sets count to the number needed, so
  // the buffer grows and the call repeats.
  if (::getgrouplist(name.c_str(), pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(count);
    ::getgrouplist(name.c_str(), pw.pw_gid, groups.data(), &count);
  }
  // Trims the buffer to the number of groups actually filled.
  groups.resize(count);
  user.groups = std::move(groups);
  return user;
}

// Opens a directory itself (never through a final symbolic link).
qor::Result<int> OpenDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return qor::Fail(Platform("open", path, errno));
  return fd;
}

// True when the user may search (traverse) a directory with this owner, group and mode.
bool MaySearch(const struct stat& st, const DatabaseUser& user) {
  // Permission classes are exclusive: an owning user gets only the owner bit, even where the group
  // or other bits would allow search.
  if (st.st_uid == user.uid) return (st.st_mode & S_IXUSR) != 0;
  bool member = st.st_gid == user.gid;
  // The primary group and the supplementary groups both make the user a member.
  for (gid_t g : user.groups) member = member || st.st_gid == g;
  return (st.st_mode & (member ? S_IXGRP : S_IXOTH)) != 0;
}

// The database user reaches the data directory only through its ancestors; initdb and
// postgres would otherwise fail with a message that names neither the user nor the path.
qor::Status CheckReachable(const std::string& data_dir, const DatabaseUser& user,
                           const std::string& name) {
  // Walks from the data directory's parent up to "/": for "/srv/q/data" it checks "/srv/q", "/srv"
  // and "/". The data directory itself is opened to the group later.
  for (fs::path p = fs::path(data_dir).parent_path();; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return qor::Fail(Platform("stat", p.string(), errno));
    if (!MaySearch(st, user)) {
      return qor::Fail(qor::ErrorKind::kUnavailable,
                       qor::StrCat("restrict database process: the database user ", name,
                                   " cannot reach ", data_dir, ": let it traverse ", p.string()));
    }
    // The parent_path of "/" is "/", which ends the walk.
    if (p == p.parent_path()) return qor::Ok();
  }
}

// A database directory that another user owns (one made by an earlier database user) is
// handed over whole, once; links inside are changed themselves, never followed.
qor::Status HandOverExistingCluster(const std::string& database_dir, const DatabaseUser& user) {
  struct stat st {};
  // Nothing to do when the directory is absent, not a real directory, or already owned by the
  // user.
  if (::lstat(database_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == user.uid) {
    return qor::Ok();
  }
  std::error_code ec;
  // The iterator does not follow directory links and does not yield the top directory itself;
  // HandOverDatabaseDirectory re-owns that one with fchown afterwards.
  fs::recursive_directory_iterator it(database_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // lchown changes a link itself rather than its target.
    if (::lchown(it->path().c_str(), user.uid, user.gid) != 0) {
      return qor::Fail(Platform("chown", it->path().string(), errno));
    }
  }
  if (ec) return qor::Fail(qor::ErrorKind::kUnavailable,
                           qor::StrCat("chown ", database_dir, ": ", ec.message()));
  return qor::Ok();
}

// The database directory goes to the database user, and the data directory lets that
// user's group through and nothing more.
qor::Status HandOverDatabaseDirectory(const std::string& database_dir, const DatabaseUser& user,
                                      const std::string& name) {
  const std::string data_dir = fs::path(database_dir).parent_path().string();
  if (auto st = CheckReachable(data_dir, user, name); !st) return st;
  if (auto st = HandOverExistingCluster(database_dir, user); !st) return st;
  auto data = OpenDirectory(data_dir);
  if (!data) return qor::Fail(data.error());
  qor::Status status = qor::Ok();
  // Owner unchanged (-1) and group set to the database user's group; 0710 lets that group only
  // traverse into the directory.
  if (::fchown(*data, static_cast<uid_t>(-1), user.gid) != 0 || ::fchmod(*data, 0710) != 0) {
    status = qor::Fail(Platform("chmod", data_dir, errno));
  }
  ::close(*data);
  if (!status) return status;
  // An existing directory is accepted and re-owned below.
  if (::mkdir(database_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return qor::Fail(Platform("mkdir", database_dir, errno));
  }
  auto db = OpenDirectory(database_dir);
  if (!db) return qor::Fail(db.error());
  if (::fchown(*db, user.uid, user.gid) != 0 || ::fchmod(*db, 0700) != 0) {
    status = qor::Fail(Platform("chown", database_dir, errno));
  }
  ::close(*db);
  return status;
}

// Copies the password file to one the database user owns, next to the database directory.
qor::Result<std::string> HandOverPasswordFile(const std::string& source, const std::string& dir,
                                              const DatabaseUser& user) {
  auto read = qor::config::ReadFile(source, std::nullopt);
  if (!read) return qor::Fail(read.error());
  std::string content = std::move(*read);
  // 12 random bytes give a 24-character hex suffix, and O_EXCL refuses a name that already exists.
  auto suffix = qor::crypto::RandomBytes(12);
  if (!suffix) return qor::Fail(suffix.error());
  std::string path = qor::StrCat(dir, "/.initdb-password-", qor::crypto::HexEncode(*suffix));
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return qor::Fail(Platform("open", path, errno));
  // Ownership moves before any content is written, and the file is created 0600 so only that owner
  // can read it.
  bool ok = ::fchown(out, user.uid, user.gid) == 0 &&
            ::write(out, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  int err = errno;
  // The in-memory copy of the password is zeroed whether or not the write worked.
  std::fill(content.begin(), content.end(), '\0');
  // A close error counts only when everything before it succeeded, so the first error is the one
  // reported.
  if (::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(path.c_str());
    return qor::Fail(Platform("write", path, err));
  }
  return path;
}

}  // namespace

qor::Status prepareOwnedDataDirectory(const std::string& path) {
  const std::string clean = fs::path(path).lexically_normal().string();
  // Rejects empty and relative paths and any that normalizes to the root alone, such as "/", "//"
  // or "/tmp/..".
  if (path.empty() || path.front() != '/' || clean.find_first_not_of('/') == std::string::npos) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "server data must use a dedicated absolute directory");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW gives ELOOP when the last component is a symbolic link, and O_DIRECTORY gives
    // ENOTDIR when it is not a directory.
    if (errno == ELOOP || errno == ENOTDIR) {
      return qor::Fail(qor::ErrorKind::kInvalidArgument,
                       "server data root must be a real directory without a reparse point");
    }
    return qor::Fail(Platform("open", path, errno));
  }
  struct stat st {};
  qor::Status status = qor::Ok();
  if (::fstat(fd, &st) != 0) {
    status = qor::Fail(Platform("stat", path, errno));
  } else if (!S_ISDIR(st.st_mode)) {
    status = qor::Fail(qor::ErrorKind::kInvalidArgument,
                       "server data root must be a real directory without a reparse point");
  } else if (st.st_uid != ::geteuid()) {
    status = qor::Fail(Platform("chmod", path, EPERM));
  } else if (::fchmod(fd, 0700) != 0) {
    status = qor::Fail(Platform("chmod", path, errno));
  }
  ::close(fd);
  return status;
}

qor::Status containProcessTree() {
  ContainedTree& tree = Tree();
  std::lock_guard lock(tree.mu);
  // Later calls return at once, so the subreaper and the cgroup leaf are set up a single time.
  if (tree.contained) return qor::Ok();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return qor::Fail(qor::ErrorKind::kUnavailable,
                     qor::StrCat("own native service descendants: ", qor::proc::ErrnoText(errno)));
  }
  // Failing to make a leaf is not an error; cgroup_dir then stays empty and killContainedTree
  // returns early.
  MakeCgroupLeaf(tree);
  childSpawner().ReapOrphans();
  tree.contained = true;
  return qor::Ok();
}

qor::proc::Spawner& childSpawner() {
  static qor::proc::Spawner spawner;
  return spawner;
}

int containedCgroupProcs() {
  std::lock_guard lock(Tree().mu);
  return Tree().cgroup_procs_fd;
}

std::string containedCgroupDir() {
  std::lock_guard lock(Tree().mu);
  return Tree().cgroup_dir;
}

void killContainedTree() {
  std::string dir = containedCgroupDir();
  if (dir.empty()) return;
  int fd = ::open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Writing "1" to cgroup.kill makes the kernel kill every process in that cgroup; a failed write
  // is ignored.
  ssize_t ignored = ::write(fd, "1", 1);
  (void)ignored;
  ::close(fd);
}

qor::Result<std::function<void()>> configureDatabase(qor::proc::Command& command) {
  return internal::ConfigureDatabaseAs(command, kDatabaseUser);
}

qor::Result<std::function<void()>> internal::ConfigureDatabaseAs(qor::proc::Command& command,
                                                                 const std::string& name) {
  std::function<void()> nothing = [] {};
  // Without root the command runs under its current credentials and the cleanup does nothing.
  if (::geteuid() != 0) return nothing;
  auto user = LookUpDatabaseUser(name);
  if (!user) return qor::Fail(user.error());
  command.credentials = qor::proc::Credentials{user->uid, user->gid, user->groups};
  std::string database_dir;
  for (size_t i = 0; i + 1 < command.args.size(); ++i) {
    // The last "-D" pair wins; a trailing "-D" with no value is skipped because of the loop bound.
    if (command.args[i] == "-D") database_dir = command.args[i + 1];
  }
  if (!database_dir.empty()) {
    if (auto s = HandOverDatabaseDirectory(database_dir, *user, name); !s) return qor::Fail(s.error());
  }
  // Only the first --pwfile= argument is rewritten, because the loop returns after it. E.g.
  // "--pwfile=/run/pw" with "-D /srv/q/data/db" becomes
  // "--pwfile=/srv/q/data/.initdb-password-<hex>".
  constexpr std::string_view kPwfile = "--pwfile=";
  for (auto& arg : command.args) {
    if (!arg.starts_with(kPwfile)) continue;
    if (database_dir.empty()) {
      return qor::Fail(qor::ErrorKind::kInvalidArgument,
                       "restrict database process: a password file needs a database directory");
    }
    auto copy = HandOverPasswordFile(arg.substr(kPwfile.size()),
                                     fs::path(database_dir).parent_path().string(), *user);
    if (!copy) return qor::Fail(copy.error());
    arg = qor::StrCat(kPwfile, *copy);
    std::string path = *copy;
    // The returned cleanup removes the copied password file when the caller runs it after the
    // command.
    return std::function<void()>([path] { ::unlink(path.c_str()); });
  }
  return nothing;
}

qor::Status signalChild(qor::proc::Process& child, ChildSignal signal, int break_signal) {
  // kForce sends SIGKILL to the child's process group; any other value sends break_signal.
  return child.SignalGroup(signal == ChildSignal::kForce ? SIGKILL : break_signal);
}

}  // namespace keelhouse::nativehost
