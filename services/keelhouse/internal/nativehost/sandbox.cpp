/*
 * Runs one agent program under bubblewrap after making its box private. EnterSandbox resolves the
 * box and the bundle to real absolute paths and refuses them when they overlap. It then strips
 * group and other bits from the box and from everything in it without following any link, checks
 * an optional port from HARROW_HTTP_PORT and the standard streams, builds the bubblewrap command
 * line with an environment whose XDG folders lie inside the box, spawns it, waits, and turns the
 * exit status into a result. sandboxRuntime builds the command that enters this mode; pathWithin
 * and allowOwnedRuntimeInbound are checks EnterSandbox relies on. Diagnostics writes timed stage
 * lines to stderr only when QOR_SANDBOX_DIAGNOSTICS is "true".
 */
#include "services/keelhouse/internal/nativehost/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/timefmt/timefmt.hpp"

// ProgramEnvironment copies the launcher's environment from here.
extern char** environ;

namespace keelhouse::nativehost {
namespace {

namespace fs = std::filesystem;

// An absolute path, so that no PATH search takes part.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr std::string_view kLinkInBox = "agent box may not contain links during sandbox setup";

// System call failures, as kUnavailable with the text "op path: errno text", for example "open /x:
// no such file or directory".
qor::Error SandboxPlatform(std::string_view op, std::string_view path, int err) {
  return qor::Error(qor::ErrorKind::kUnavailable,
                    qor::StrCat(op, " ", path, ": ", qor::proc::ErrnoText(err)));
}

// Refusals of bad input are kInvalidArgument with exactly the given text; the tests compare these
// lines whole.
std::unexpected<qor::Error> Refuse(std::string_view text) {
  return qor::Fail(qor::ErrorKind::kInvalidArgument, std::string(text));
}

// Owns one descriptor.
struct Fd {
  // -1 means the descriptor owns nothing. Deleting the copy operations prevents a second close;
  // ProtectBox swaps the value by hand after closing the old one.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

qor::Result<std::string> ResolvedAbsolute(const std::string& path) {
  // realpath resolves every link, "." and ".." and returns malloc'ed memory, freed below; a path
  // that does not exist fails with the platform's error.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return qor::Fail(SandboxPlatform("realpath", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Group and other bits go; a link is never changed nor followed.
qor::Status Restrict(int dir_fd, const char* name, const struct stat& st,
                     const std::string& path) {
  // When group and other bits are already clear, no chmod is made.
  if ((st.st_mode & 077) == 0) return qor::Ok();
  // 07700 keeps the owner and special bits and drops the rest: 0644 becomes 0600, and 0755 becomes
  // 0700.
  if (::fchmodat(dir_fd, name, st.st_mode & 07700, AT_SYMLINK_NOFOLLOW) != 0) {
    return qor::Fail(SandboxPlatform("chmod", path, errno));
  }
  return qor::Ok();
}

// Depth first, in lexical order, below an open directory.
qor::Status ProtectTree(int dir_fd, const std::string& path) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets a
  // duplicate while dir_fd stays open for the fstatat and openat calls below.
  int listing = ::dup(dir_fd);
  if (listing < 0) return qor::Fail(SandboxPlatform("open", path, errno));
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return qor::Fail(SandboxPlatform("open", path, errno));
  }
  ::rewinddir(dir);
  // The names are gathered and the stream is closed before any recursion, so a walk holds one open
  // directory per level, and the sorted order makes the walk repeatable.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = qor::StrCat(path, "/", name);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed by the runtime's last moments
      return qor::Fail(SandboxPlatform("lstat", child, errno));
    }
    // Links are neither changed nor followed, whatever they point to.
    if (S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) {
      if (auto s = Restrict(dir_fd, name.c_str(), st, child); !s) return s;
      continue;
    }
    // O_NOFOLLOW together with O_DIRECTORY opens only a real directory, so the recursion never
    // leaves the tree through a link.
    Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd < 0) {
      if (errno == ELOOP) continue;  // became a link since the look-up: still not followed
      return qor::Fail(SandboxPlatform("open", child, errno));
    }
    // The chmod goes through the opened descriptor, so the object changed is the one that was
    // opened; its mode comes from the earlier fstatat.
    if ((st.st_mode & 077) != 0 && ::fchmod(sub.fd, st.st_mode & 07700) != 0) {
      return qor::Fail(SandboxPlatform("chmod", child, errno));
    }
    // The first error anywhere below ends the whole walk.
    if (auto s = ProtectTree(sub.fd, child); !s) return s;
  }
  return qor::Ok();
}

// The box is reached component by component without following a link, so neither it nor an
// ancestor can be swapped for one between resolving and protecting it.
qor::Status ProtectBox(const std::string& box) {
  // The walk starts from "/" because box is absolute, and realpath has already removed any "." and
  // ".." components.
  Fd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return qor::Fail(SandboxPlatform("open", "/", errno));
  std::string walked;
  for (const auto& part : fs::path(box).relative_path()) {
    const std::string name = part.string();
    walked += "/" + name;
    int next = ::openat(at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      // A failed open is re-examined: a link gives the specific refusal, while any other failure
      // reports the platform error with the path walked so far, for example "open /srv" when the
      // walk fails at its first component.
      if (::fstatat(at.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Refuse(kLinkInBox);
      }
      return qor::Fail(SandboxPlatform("open", walked, err));
    }
    ::close(at.fd);
    at.fd = next;
  }
  struct stat st {};
  if (::fstat(at.fd, &st) != 0) return qor::Fail(SandboxPlatform("stat", box, errno));
  // A box owned by another user is refused with EPERM before any mode changes.
  if (st.st_uid != ::geteuid()) return qor::Fail(SandboxPlatform("chmod", box, EPERM));
  if ((st.st_mode & 077) != 0 && ::fchmod(at.fd, st.st_mode & 07700) != 0) {
    return qor::Fail(SandboxPlatform("chmod", box, errno));
  }
  return ProtectTree(at.fd, box);
}

// "QOR.Agent." and 40 hex digits of the box path's digest in lower case.
std::string ProfileName(const std::string& box) {
  // Lowercasing gives paths that differ only in letter case the same identity.
  std::string lower = box;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The first 20 bytes of the SHA-256 digest give the 40 hex digits.
  return "QOR.Agent." + qor::crypto::HexEncode(qor::crypto::Sha256(lower).substr(0, 20));
}

// A decimal integer with an optional sign, or nullopt.
std::optional<long long> ParseDecimal(std::string_view text) {
  // from_chars accepts a '-' but not a '+', so one leading '+' is dropped: "+8080" gives 8080,
  // while "80a" and "" give nullopt. A negative value gets through here and is refused by the
  // range check later.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

class Diagnostics {
 public:
  Diagnostics() {
    // Any value other than exactly "true" leaves the lines off.
    const char* v = std::getenv("QOR_SANDBOX_DIAGNOSTICS");
    enabled_ = v != nullptr && std::string_view(v) == "true";
  }
  void Stage(std::string_view stage) const {
    if (!enabled_) return;
    auto elapsed = std::chrono::round<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    const std::string line = qor::StrCat("QOR AppContainer ", stage, " after ",
                                         qor::timefmt::FormatDuration(elapsed), "\n");
    // The line goes straight to descriptor 2 and a failed write is ignored; the result is stored
    // only to use it.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }

 private:
  bool enabled_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The system directories read-only, each as the host has it (a merged /usr keeps its links).
void AddSystemDirectories(std::vector<std::string>& args) {
  // Each entry is copied as the host has it: a link becomes a link to the same target inside the
  // sandbox (a /bin pointing to usr/bin gives "--symlink usr/bin /bin"), a directory is bound
  // read-only, and a missing entry or any other file type is left out.
  for (const char* dir : {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat st {};
    if (::lstat(dir, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(dir, ec);
      if (!ec) args.insert(args.end(), {"--symlink", target.string(), dir});
    } else if (S_ISDIR(st.st_mode)) {
      args.insert(args.end(), {"--ro-bind", dir, dir});
    }
  }
}

// The launcher's own environment with the per-user folders inside the box.
std::vector<std::string> ProgramEnvironment(const std::string& box) {
  const std::pair<std::string, std::string> folders[] = {
      {"XDG_DATA_HOME", box + "/.local/share"},
      {"XDG_CONFIG_HOME", box + "/.config"},
      {"XDG_CACHE_HOME", box + "/.cache"},
  };
  std::vector<std::string> env;
  // environ can be null, and the loop then copies nothing.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : folders) {
      // Only an entry that starts with "NAME=" matches, so a variable whose name merely begins
      // with one of these names is kept; the three are appended afterwards with paths inside the
      // box.
      replaced = replaced || entry.starts_with(name + "=");
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : folders) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

bool pathWithin(const std::string& path, const std::string& parent) {
  // Equal paths give ".", so the result is true; "/a/b" under "/a" gives "b" (true); "/a" against
  // "/a/b" gives "..", and "/ab" against "/a" gives "../ab" (both false). The result is empty when
  // no relative form exists, for example for one relative and one absolute path.
  const fs::path rel = fs::path(path).lexically_relative(parent);
  if (rel.empty()) return false;
  const std::string text = rel.string();
  return text != ".." && !text.starts_with("../");
}

qor::Status allowOwnedRuntimeInbound(const std::string& interpreter, const std::string& identity,
                                     long long port) {
  // The port arrives as a long long, so a negative or too large value from ParseDecimal is refused
  // here.
  if (port < 1 || port > 65535 || identity.empty() || !fs::path(interpreter).is_absolute()) {
    return Refuse("invalid exact runtime inbound scope");
  }
  return qor::Ok();
}

qor::Result<qor::proc::Command> sandboxRuntime(const std::string& interpreter,
                                               const std::string& box, const std::string& bundle,
                                               const std::string& launcher) {
  qor::proc::Command cmd;
  cmd.path = launcher;
  if (cmd.path.empty()) {
    std::error_code ec;
    // An empty launcher means this program's own executable, found through the /proc/self/exe
    // link.
    cmd.path = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
      return qor::Fail(qor::ErrorKind::kUnavailable,
                       qor::StrCat("readlink /proc/self/exe: ", ec.message()));
    }
  }
  // This argument order is what EnterSandbox reads after "--internal-sandbox": box, bundle,
  // program, then the program's arguments.
  cmd.args = {"--internal-sandbox", box, bundle, interpreter, "-m", "qor_agent_runtime"};
  return cmd;
}

qor::Status EnterSandbox(std::span<const std::string> args) {
  // 1.
  if (args.size() < 3) return Refuse("sandbox requires box, bundle and executable");
  // 3.
  const Diagnostics diagnostics;
  // 4-5. Nothing is made before the box and the bundle are known to be apart.
  auto box = ResolvedAbsolute(args[0]);
  // The realpath error is returned as it is, without any prefix.
  if (!box) return qor::Fail(box.error());
  auto bundle = ResolvedAbsolute(args[1]);
  if (!bundle) return qor::Fail(bundle.error());
  // The paths are compared only after resolution, so a link cannot hide an overlap. Equality
  // counts as overlap, and this refusal comes before anything in the box is changed.
  if (pathWithin(*bundle, *box) || pathWithin(*box, *bundle)) {
    return Refuse("box and runtime bundle must be disjoint");
  }
  // 6. The profile name is the sandbox's identity.
  const std::string identity = ProfileName(*box);
  // 7-8.
  if (auto s = ProtectBox(*box); !s) return qor::Fail(s.error(), "protect agent box");
  diagnostics.Stage("box protected; granting bundle read access");
  // 10-11. The bundle is bound read-only below; nothing to grant.
  diagnostics.Stage("bundle read access granted");
  // 12.
  const std::string& program = args[2];
  // The port check runs only when the variable is set and not empty.
  if (const char* port_text = std::getenv("HARROW_HTTP_PORT");
      port_text != nullptr && *port_text != '\0') {
    auto port = ParseDecimal(port_text);
    if (!port) return Refuse("invalid private agent HTTP port");
    // program is args[2], so the interpreter must be absolute only when a port is given.
    if (auto s = allowOwnedRuntimeInbound(program, identity, *port); !s) return s;
  }
  // 14.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // F_GETFD fails on a closed descriptor; the spawned program writes to descriptors 1 and 2.
    if (::fcntl(fd, F_GETFD) < 0) return Refuse("sandbox requires valid standard streams");
  }
  // 15-17. The namespaces stand for the job: bubblewrap dies with the launcher (the spawner's
  // parent-death signal), and its PID namespace takes every process of the program with it.
  qor::proc::Command cmd;
  cmd.path = kBubblewrap;
  cmd.args = {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
              "--die-with-parent"};
  AddSystemDirectories(cmd.args);
  // bubblewrap applies these options in order, so the tmpfs on /tmp comes before the bundle and
  // box binds; a box or bundle under /tmp therefore stays visible. "--" ends bubblewrap's own
  // options.
  cmd.args.insert(cmd.args.end(), {"--tmpfs", "/tmp", "--proc", "/proc", "--dev", "/dev",
                                   "--ro-bind", *bundle, *bundle, "--bind", *box, *box,
                                   "--chdir", *box, "--"});
  cmd.args.insert(cmd.args.end(), args.begin() + 2, args.end());
  // The program gets this environment, including any HARROW_HTTP_PORT, with the XDG folders
  // pointing into the box.
  cmd.env = ProgramEnvironment(*box);
  cmd.stdout_fd = STDOUT_FILENO;
  cmd.stderr_fd = STDERR_FILENO;
  // 18-20.
  diagnostics.Stage("launching Python");
  qor::proc::Spawner spawner;
  auto process = spawner.Spawn(cmd);
  if (!process) return qor::Fail(process.error(), "launch restricted agent");
  diagnostics.Stage("Python resumed");
  // 21-22.
  const qor::proc::ExitStatus status = *(*process)->WaitExit();
  if (status.success()) return qor::Ok();
  // A signal is reported the way shells report one, 128 plus its number, so SIGKILL gives 137; an
  // exit code is reported as it is, so "exit 3" gives "restricted agent exited: 3".
  const int code = status.signal != 0 ? 128 + status.signal : status.code;
  return qor::Fail(qor::ErrorKind::kUnavailable, qor::StrCat("restricted agent exited: ", code));
}

}  // namespace keelhouse::nativehost
