#include "libs/testkit/listener_fault.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "libs/base/strcat.hpp"

namespace qor::testkit {

Status BreakListener(pid_t pid, std::uint16_t port) {
  std::error_code ec;
  std::filesystem::directory_iterator fds(StrCat("/proc/", pid, "/fd"), ec);
  // An unreadable or missing /proc/<pid>/fd is reported as not found with the system's message.
  if (ec) return Fail(ErrorKind::kNotFound, StrCat("process ", pid, ": ", ec.message()));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return Fail(ErrorKind::kUnavailable, StrCat("pidfd_open: ", std::strerror(errno)));
  Status result = Fail(ErrorKind::kNotFound, StrCat("no listener on 127.0.0.1:", port));
  for (const auto& entry : fds) {
    // Only descriptors whose link names a socket are copied; others are skipped.
    if (!std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) continue;
    // Each entry's name is the descriptor number inside pid.
    const int target = std::stoi(entry.path().filename().string());
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) {
      // The first copy that fails ends the search, since later ones would fail for the same lack
      // of right.
      result = Fail(ErrorKind::kUnavailable, StrCat("pidfd_getfd: ", std::strerror(errno)));
      break;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    int listening = 0;
    socklen_t flag_len = sizeof listening;
    // SO_ACCEPTCONN is nonzero only on a listening socket, which tells it apart from connected
    // sockets on the same port.
    const bool match =
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
        local.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) == 0 && listening;
    if (match) {
      // The copy shares the socket: shutting it down here stops the program's listener.
      result = ::shutdown(fd, SHUT_RDWR) == 0
                   ? Ok()
                   : Fail(ErrorKind::kUnavailable, StrCat("shutdown: ", std::strerror(errno)));
    }
    ::close(fd);
    if (match) break;
  }
  ::close(pidfd);
  return result;
}

}  // namespace qor::testkit
