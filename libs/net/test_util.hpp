#pragma once
// Test-only helpers shared by the WebSocket and reverse-proxy tests: a loopback server
// starter, a blocking raw TCP client with exact control of the bytes, and a mailbox for
// handing values between threads with a bounded wait.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/net/http.hpp"
#include "libs/net/server.hpp"

namespace qor::net::testing {

using namespace std::chrono_literals;

inline std::unique_ptr<Server> StartServer(Handler handler, ServerOptions options = {}) {
  options.worker_threads = 4;
  auto server = Server::Listen(std::move(options), std::move(handler));
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  if (!server) return nullptr;
  (*server)->Start();
  return std::move(*server);
}

// Values handed from server threads to the test; Take waits a bounded time.
template <class T>
class Mailbox {
 public:
  void Put(T value) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  std::optional<T> Take(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
};

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::vector<std::string> chunks;  // for chunked bodies, each chunk's data

  std::optional<std::string> Header(std::string_view name) const {
    auto v = headers.Get(name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }
};

// What Read does with a body that has neither a length nor chunked framing.
enum class UnframedBody {
  kEmpty,       // return at once with no body
  kUntilClose,  // read until the peer closes (HTTP/1.0 style)
};

// A blocking loopback client. Every read is bounded by a receive timeout so a broken peer
// fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(int port, UnframedBody unframed = UnframedBody::kEmpty)
      : unframed_(unframed) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads a response head, and its body when it has a Content-Length or is chunked (then
  // `chunks` receives each chunk as it is decoded). Nullopt when the connection ended or
  // stalled first.
  std::optional<RawResponse> Read(bool head_only = false,
                                  std::vector<std::string>* chunks = nullptr) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    RawResponse r;
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.Add(line.substr(0, colon), value);
      pos = next + 2;
    }
    if (head_only || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    if (auto te = r.headers.Get("Transfer-Encoding"); te && *te == "chunked") {
      for (;;) {
        std::size_t crlf;
        while ((crlf = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        std::size_t size = std::stoul(buf_.substr(0, crlf), nullptr, 16);
        while (buf_.size() < crlf + 2 + size + 2) {
          if (!Fill()) return std::nullopt;
        }
        std::string data = buf_.substr(crlf + 2, size);
        buf_.erase(0, crlf + 2 + size + 2);
        if (size == 0) break;
        if (chunks) chunks->push_back(data);
        r.chunks.push_back(data);
        r.body += data;
      }
    } else if (auto cl = r.headers.Get("Content-Length")) {
      std::size_t n = std::stoul(std::string(*cl));
      while (buf_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (unframed_ == UnframedBody::kUntilClose) {
      while (Fill()) {
      }
      r.body = std::exchange(buf_, std::string());
    }
    return r;
  }

  void Close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Sends nothing more; reading goes on.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads exactly n bytes (including any already buffered).
  std::optional<std::string> ReadBytes(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Reads until the bytes received (buffered ones included) contain needle; returns them
  // all and empties the buffer. Nullopt when the connection ended or stalled first.
  std::optional<std::string> ReadUntil(std::string_view needle) {
    while (buf_.find(needle) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    return std::exchange(buf_, std::string());
  }

  // True when the peer closed the connection without sending anything more.
  bool WaitClosed() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    buf_.push_back(c);
    return false;
  }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  UnframedBody unframed_;
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A TCP socket listening on a free loopback port, which goes to `port`.
inline int ListenOnLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts one connection on a loopback port, reads a request head from it (each read waits
// 5 s at most), then hands the connection to `serve` (-1 when none came) and closes it.
class OneShotUpstream {
 public:
  explicit OneShotUpstream(std::function<void(int conn)> serve) {
    fd_ = ListenOnLoopback(4, port_);
    thread_ = std::thread([this, serve = std::move(serve)] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return serve(-1);
      timeval tv{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string head;
      char tmp[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        head.append(tmp, static_cast<std::size_t>(n));
      }
      serve(conn);
      ::close(conn);
    });
  }
  ~OneShotUpstream() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes a pending accept
    thread_.join();
    ::close(fd_);
  }
  OneShotUpstream(const OneShotUpstream&) = delete;
  OneShotUpstream& operator=(const OneShotUpstream&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An upstream with exact control of the reply bytes: writes `reply` after the request head
// and closes.
class CannedUpstream {
 public:
  explicit CannedUpstream(std::string reply)
      : upstream_([reply = std::move(reply)](int conn) {
          if (conn < 0) return;
          ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
          ::shutdown(conn, SHUT_WR);
          char tmp[4096];
          while (::recv(conn, tmp, sizeof tmp, 0) > 0) {
          }
        }) {}

  std::string address() const { return upstream_.address(); }

 private:
  OneShotUpstream upstream_;
};

// A client frame (masked, as RFC 6455 requires of clients) with FIN set.
inline std::string ClientFrame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const uint8_t mask_bit = 0x80;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ key[i % 4]);
  return f;
}

inline std::string UpgradeRequest(std::string_view path, std::string_view extra = "") {
  return std::string("GET ") + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

}  // namespace qor::net::testing
