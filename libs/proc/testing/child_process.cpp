/*
 * Runs a test program with posix_spawn: stdin from /dev/null, stdout and stderr into pipes,
 * default signal handling, an empty mask, and a pidfd to learn of its exit. Pump does one poll
 * round over whichever pipes are open and the pidfd. It appends output to out_ or err_, closes a
 * pipe at end of file, and reaps once the pidfd is readable. WaitForLine and Wait repeat Pump
 * against a deadline; the destructor kills and reaps a child whose status is not yet known.
 */
#include "libs/proc/testing/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qor::proc::testing {

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& path,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env) {
  int out[2], err[2];
  // Both ends are close-on-exec; the dup2 file actions give the child fds 1 and 2 without that
  // flag, so only those copies survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's reads from stdin see end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with default signal handling and an empty mask, whatever ours is.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and default set above are not applied.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv[0] is path itself; const_cast is needed for posix_spawn's char* const[] parameters.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns an error number, 0 on success.
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // With the parent's write ends closed, the read ends reach end of file once the child and
  // whatever inherited its streams close them.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  // The pidfd may fail (below 0); Pump then cannot see the exit, and Wait falls back to a
  // non-blocking reap.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd, out[0], err[0]));
}

// The kill and blocking reap happen only while no status is known, so an already reaped pid is
// never signalled.
ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Reap(/*block=*/true);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void ChildProcess::Reap(bool block) {
  if (status_) return;
  int st = 0;
  // Returns 0 (still running, non-blocking) or -1 (error); both leave status_ unset.
  const pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (r != pid_) return;
  // A kill becomes 128 plus the signal number, so SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// False when no descriptor is left to watch, the deadline has passed, poll timed out, or poll
// failed other than by EINTR; EINTR counts as progress so callers retry.
bool ChildProcess::Pump(std::chrono::steady_clock::time_point deadline) {
  pollfd fds[3];
  int n = 0;
  int* owners[3];
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd >= 0) {
      fds[n] = {*fd, POLLIN, 0};
      owners[n++] = fd;
    }
  }
  // The pidfd is watched only until a status is known; once reaped it would stay readable and end
  // no wait.
  const bool watch_exit = !status_ && pidfd_ >= 0;
  if (watch_exit) fds[n++] = {pidfd_, POLLIN, 0};
  if (n == 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Truncated to whole milliseconds: under 1 ms left counts as passed.
  if (left.count() <= 0) return false;
  const int ready = ::poll(fds, n, static_cast<int>(left.count()));
  if (ready == 0) return false;
  if (ready < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    // A readable pidfd means the child has ended, so the blocking reap returns at once.
    if (fds[i].fd == pidfd_ && watch_exit) {
      Reap(/*block=*/true);
      continue;
    }
    char buf[4096];
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    // Up to 4096 bytes per ready pipe per round; 0 (end of file) or a failure other than EINTR
    // closes that pipe and marks it -1.
    if (got > 0) {
      (owners[i] == &out_fd_ ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return true;
}

// scanned_ persists across calls, so each complete line is offered to pred once; a trailing
// partial line waits for its newline.
std::optional<std::string> ChildProcess::WaitForLine(
    const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::size_t nl;
    while ((nl = out_.find('\n', scanned_)) != std::string::npos) {
      std::string line = out_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (pred(line)) return line;
    }
    // A closed stdout means no line can come any more, so it returns nullopt even before the
    // deadline.
    if (out_fd_ < 0 || !Pump(deadline)) return std::nullopt;
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Stops only when the status is known and both pipes are closed, so out_ and err_ are complete.
  while (!status_ || out_fd_ >= 0 || err_fd_ >= 0) {
    if (!Pump(deadline)) break;
  }
  // Without a pidfd Pump never reaps, so a last non-blocking try is made here.
  if (!status_ && pidfd_ < 0) Reap(/*block=*/false);
  return status_;
}

void ChildProcess::Signal(int sig) {
  // Skipped once a status is known, so a reaped pid that another process may have taken is not
  // signalled.
  if (!status_) ::kill(pid_, sig);
}

// Splits all of out_, ignoring scanned_; a trailing line without a newline is left out.
std::vector<std::string> ChildProcess::OutLines() const {
  std::vector<std::string> lines;
  std::size_t start = 0, nl;
  while ((nl = out_.find('\n', start)) != std::string::npos) {
    lines.push_back(out_.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Binding to port 0 (the zeroed sin_port) lets the kernel pick a free port; 0 is returned when
// bind or getsockname fails, and the port may be taken again once the socket closes.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace qor::proc::testing
