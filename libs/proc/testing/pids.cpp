/*
 * ZombieChildren scans /proc for process directories and reads each one's stat line for its state
 * and parent. PidDecoy::ForkAt writes the pid before the wanted one to ns_last_pid so that the
 * next fork gets the wanted pid. It makes up to 20 attempts, killing and reaping any child that
 * landed elsewhere.
 */
#include "libs/proc/testing/pids.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qor::proc::testing {

std::vector<pid_t> ZombieChildren(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only all-digit directory names are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::unique_ptr<PidDecoy> PidDecoy::ForkAt(pid_t pid) {
  // ns_last_pid holds the last pid given out and the kernel hands out the next one, so for pid
  // 1234 the write is "1233".
  const std::string last = std::to_string(pid - 1);
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    // Opening or writing ns_last_pid fails without privilege, and null is returned at once.
    if (fd < 0) return nullptr;
    const bool steered = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    if (!steered) return nullptr;
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();
    }
    if (child < 0) return nullptr;
    // Also from here, so the group exists before anyone could signal it.
    ::setpgid(child, child);
    // Another process may fork between the write and this fork and take the pid; the wrong child
    // is killed and reaped before retrying.
    if (child == pid) return std::unique_ptr<PidDecoy>(new PidDecoy(child));
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return nullptr;
}

// Reaping retries on EINTR so the pid is not left as a zombie.
PidDecoy::~PidDecoy() {
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace qor::proc::testing
