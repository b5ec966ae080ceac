#include "libs/proc/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "libs/base/strcat.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1U << 2)
#endif

namespace qor::proc {

// Pids this process started and has not reaped yet; the orphan reaper leaves them alone.
// The lock is held across fork and registration, and across each reaping pass, so a child
// that ends at once is never mistaken for an orphan.
struct Process::Registry {
  std::mutex mu;
  std::set<pid_t> known;  // guarded by mu
};

namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ExitStatus FromSiginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.code = -1;
    s.signal = info.si_status;
  }
  return s;
}

// Waits until fd is readable or timeout passes (nullopt: no limit). Retries interruptions.
bool PollReadable(int fd, std::optional<Nanos> timeout) {
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point{};
  for (;;) {
    int ms = -1;
    if (timeout) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Everything the child needs, prepared before fork so the child only makes system calls.
struct Prepared {
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Prepared Prepare(const Command& c) {
  Prepared p;
  p.argv.push_back(const_cast<char*>(c.path.c_str()));
  for (const auto& a : c.args) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  for (const auto& e : c.env) p.envp.push_back(const_cast<char*>(e.c_str()));
  p.envp.push_back(nullptr);
  return p;
}

[[noreturn]] void ChildFail(int errpipe) {
  int err = errno;
  ssize_t ignored = ::write(errpipe, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void RunChild(const Command& c, const Prepared& p, pid_t parent, int devnull,
                           int errpipe) {
  // Dispositions the parent set (ignored SIGPIPE, a blocked mask) would survive exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setpgid(0, 0) != 0) ChildFail(errpipe);
  if (c.cgroup_procs_fd >= 0) {
    ssize_t ignored = ::write(c.cgroup_procs_fd, "0", 1);
    (void)ignored;
  }
  if (::dup2(devnull, 0) < 0) ChildFail(errpipe);
  if (::dup2(c.stdout_fd >= 0 ? c.stdout_fd : devnull, 1) < 0) ChildFail(errpipe);
  if (::dup2(c.stderr_fd >= 0 ? c.stderr_fd : devnull, 2) < 0) ChildFail(errpipe);
  if (!c.dir.empty() && ::chdir(c.dir.c_str()) != 0) ChildFail(errpipe);
  if (c.credentials) {
    // Raw system calls: the child has one thread, and libc's wrappers would try to reach
    // the parent's others.
    const auto& cr = *c.credentials;
    if (::syscall(SYS_setgroups, cr.groups.size(), cr.groups.data()) != 0) ChildFail(errpipe);
    if (::syscall(SYS_setresgid, cr.gid, cr.gid, cr.gid) != 0) ChildFail(errpipe);
    if (::syscall(SYS_setresuid, cr.uid, cr.uid, cr.uid) != 0) ChildFail(errpipe);
  }
  // After the credential change, which clears the parent-death signal.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(errpipe);
  if (::getppid() != parent) ::_exit(127);
  // Nothing of the parent's beyond the three standard streams reaches the program.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(c.path.c_str(), p.argv.data(), p.envp.data());
  ChildFail(errpipe);
}

}  // namespace

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string ExitStatus::Text() const {
  if (signal == 0) return StrCat("exit status ", code);
  const char* name = ::strsignal(signal);
  return StrCat("signal: ", name ? Lower(name) : StrCat("signal ", signal));
}

Process::~Process() {
  {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      (void)SignalGroupLocked(SIGKILL);
      ReapLocked();
    }
  }
  ::close(pidfd_);
}

std::optional<ExitStatus> Process::PeekLocked() {
  if (status_) return status_;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  status_ = FromSiginfo(info);
  return status_;
}

std::optional<ExitStatus> Process::WaitExit(std::optional<Nanos> timeout) {
  {
    std::lock_guard lock(mu_);
    if (auto s = PeekLocked()) return s;
  }
  // The pidfd turns readable when the child ends; polling it does not reap.
  if (!PollReadable(pidfd_, timeout)) return std::nullopt;
  std::lock_guard lock(mu_);
  return PeekLocked();
}

int Process::SignalGroupLocked(int sig) {
  // Through the pidfd the kernel finds the group by this very process, never by a number;
  // kernels before 6.9 refuse the flag, and then the group id serves, which the unreaped
  // child keeps from being reused.
  if (::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, PIDFD_SIGNAL_PROCESS_GROUP) == 0) {
    return 0;
  }
  if (errno != EINVAL) return errno;
  return ::kill(-pid_, sig) == 0 ? 0 : errno;
}

Status Process::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return Fail(ErrorKind::kInvalidArgument, "process already reaped");
  if (int err = SignalGroupLocked(sig); err != 0) {
    return Fail(ErrorKind::kUnavailable, ErrnoText(err));
  }
  return Ok();
}

void Process::ReapLocked() {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_, &info, WEXITED);
  } while (r != 0 && errno == EINTR);
  if (r == 0 && !status_) status_ = FromSiginfo(info);
  reaped_ = true;
  std::lock_guard reg(registry_->mu);
  registry_->known.erase(pid_);
}

bool Process::Reap(Nanos timeout) {
  if (!WaitExit(timeout)) return false;
  std::lock_guard lock(mu_);
  if (!reaped_) ReapLocked();
  return true;
}

void Process::Release() {
  if (!WaitExit()) return;
  std::lock_guard lock(mu_);
  if (reaped_) return;
  // Whatever the child left in its group dies with it while the group id is still its own.
  (void)SignalGroupLocked(SIGKILL);
  ReapLocked();
}

Spawner::Spawner() : registry_(std::make_shared<Process::Registry>()) {
  thread_ = std::thread([this] { Loop(); });
}

Spawner::~Spawner() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Spawner::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (reap_orphans_) {
      cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_ || !tasks_.empty(); });
    } else {
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
    }
    if (stop_ && tasks_.empty()) return;
    if (tasks_.empty()) {
      lock.unlock();
      ReapOrphansNow();
      lock.lock();
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void Spawner::ReapOrphans() {
  {
    std::lock_guard lock(mu_);
    reap_orphans_ = true;
  }
  cv_.notify_all();
}

int Spawner::ReapOrphansNow() {
  const pid_t self = ::getpid();
  std::lock_guard reg(registry_->mu);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  int reaped = 0;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::ifstream in(StrCat("/proc/", e->d_name, "/stat"));
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != self || state != 'Z') continue;
    if (registry_->known.count(static_cast<pid_t>(pid)) != 0) continue;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0) {
      ++reaped;
    }
  }
  ::closedir(proc);
  return reaped;
}

Result<std::unique_ptr<Process>> Spawner::Spawn(const Command& command) {
  std::packaged_task<Result<std::unique_ptr<Process>>()> task(
      [&]() -> Result<std::unique_ptr<Process>> {
        auto fail = [&](int err) {
          return Fail(ErrorKind::kUnavailable,
                      StrCat("fork/exec ", command.path, ": ", ErrnoText(err)));
        };
        Prepared prepared = Prepare(command);
        int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull < 0) return fail(errno);
        int pipefd[2];
        if (::pipe2(pipefd, O_CLOEXEC) != 0) {
          int err = errno;
          ::close(devnull);
          return fail(err);
        }
        const pid_t parent = ::getpid();
        std::unique_lock reg(registry_->mu);
        pid_t pid = ::fork();
        if (pid == 0) RunChild(command, prepared, parent, devnull, pipefd[1]);
        int fork_err = errno;
        ::close(pipefd[1]);
        ::close(devnull);
        if (pid < 0) {
          ::close(pipefd[0]);
          return fail(fork_err);
        }
        int pidfd = PidfdOpen(pid);
        int pidfd_err = errno;
        registry_->known.insert(pid);
        reg.unlock();
        int child_err = 0;
        ssize_t n;
        do {
          n = ::read(pipefd[0], &child_err, sizeof child_err);
        } while (n < 0 && errno == EINTR);
        ::close(pipefd[0]);
        if (n == sizeof child_err || pidfd < 0) {
          // Exec failed, or the child cannot be watched: it must not run unobserved.
          if (pidfd >= 0) {
            ::close(pidfd);
          } else {
            ::kill(pid, SIGKILL);
          }
          int status = 0;
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          std::lock_guard again(registry_->mu);
          registry_->known.erase(pid);
          return fail(n == sizeof child_err ? child_err : pidfd_err);
        }
        return std::unique_ptr<Process>(new Process(pid, pidfd, registry_));
      });
  auto result = task.get_future();
  {
    std::lock_guard lock(mu_);
    if (stop_) {
      return Fail(ErrorKind::kUnavailable, StrCat("fork/exec ", command.path, ": spawner stopped"));
    }
    tasks_.push_back([&task] { task(); });
  }
  cv_.notify_all();
  return result.get();
}

}  // namespace qor::proc
