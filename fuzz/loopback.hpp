#pragma once
// One exchange with a server of ours on loopback: connect, send the bytes, half-close,
// read until the server closes or a short timeout passes. A server that closes with input
// still unread makes the kernel reset the connection, which may discard what it sent; such
// an exchange is marked reset and its reply proves nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace qor::fuzz {

struct Reply {
  std::string bytes;
  bool reset = false;
};

// With a non-empty `first`, it is sent alone and its answer's head read before `bytes` go,
// as a WebSocket client waits for the handshake's answer before sending frames.
inline Reply Exchange(int port, std::string_view bytes, std::string_view first = {}) {
  Reply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send_all = [&](std::string_view part) {
    for (std::size_t sent = 0; sent < part.size();) {
      ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  };
  auto receive = [&](bool until_head) {
    char buf[4096];
    while (!until_head || reply.bytes.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == ECONNRESET) reply.reset = true;
      if (n <= 0) return false;
      reply.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    bool open = first.empty() || (send_all(first) && receive(true));
    if (open && !send_all(bytes)) reply.reset = true;
    ::shutdown(fd, SHUT_WR);
    receive(false);
  }
  ::close(fd);
  return reply;
}

}  // namespace qor::fuzz
