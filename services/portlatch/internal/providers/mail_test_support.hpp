#pragma once
// Loopback peers for the mail tests: a TCP server whose sessions a test scripts line by line
// (an IMAP server that sends what real servers never do, a CONNECT proxy), and a test CA
// with a server certificate made by openssl at test time.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/proc/testing/child_process.hpp"
#include "services/portlatch/internal/domain/contract.hpp"
#include "services/portlatch/internal/providers/mail_net.hpp"

namespace portlatch::providers::testing {

// A mail call on connection "conn-1" of workspace "ws-1" whose credential holds bundle.
inline domain::Invocation MailInvocation(std::string_view operation, std::string_view arguments,
                                         std::string_view config, std::string_view bundle) {
  domain::Invocation inv;
  inv.ID = "inv-1";
  inv.Principal.WorkspaceID = "ws-1";
  inv.Connection.ID = "conn-1";
  inv.Connection.WorkspaceID = "ws-1";
  inv.Connection.Capability = "outreach";
  inv.Connection.Provider = "imap_smtp";
  inv.Connection.Config = std::string(config);
  inv.Connection.Enabled = true;
  inv.Operation.Name = operation;
  inv.Arguments = arguments;
  EXPECT_TRUE(inv.Credential.UnmarshalJSON(
      qor::StrCat(R"({"kind":"api_token","secret":"qor_imap_v1.)", qor::crypto::Base64UrlRaw(bundle),
                  R"(","version":"v1"})")));
  return inv;
}

// One accepted connection, blocking with a 10-second bound on every wait.
class PeerSocket {
 public:
  explicit PeerSocket(int fd) : fd_(fd) {}
  ~PeerSocket() { ::close(fd_); }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A line through LF, or nullopt at the end or after 10 s.
  std::optional<std::string> ReadLine() {
    for (int round = 0; round < 1 << 16; ++round) {
      if (const std::size_t lf = buffer_.find('\n'); lf != buffer_.npos) {
        std::string line = buffer_.substr(0, lf + 1);
        buffer_.erase(0, lf + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
    return std::nullopt;
  }
  // Exactly n bytes, or nullopt.
  std::optional<std::string> ReadBytes(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  // The tag of the next command line ("q1 UID SEARCH ..." gives "q1"), or empty.
  std::string ReadTag(std::string* line = nullptr) {
    auto l = ReadLine();
    if (!l) return {};
    if (line) *line = *l;
    return l->substr(0, l->find(' '));
  }
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  int fd() const { return fd_; }

 private:
  bool fill() {
    pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, 10000) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

// Accepts connections on 127.0.0.1 and runs session for each, one thread per connection.
class LoopbackServer {
 public:
  using Session = std::function<void(PeerSocket&)>;
  explicit LoopbackServer(Session session) : session_(std::move(session)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen failed";
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : sessions_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string address() const { return qor::StrCat("127.0.0.1:", port_); }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    for (int n = 0; n < 64 && !stop_; ++n) {
      pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&pfd, 1, 20000) <= 0 || stop_) return;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted_;
      sessions_.emplace_back([this, client] {
        PeerSocket peer(client);
        session_(peer);
      });
    }
  }

  Session session_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
};

// A connect function that sends every address to one loopback port and records the address.
struct RedirectConnect {
  int port = 0;
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  qor::Result<MailConnPtr> operator()(const qor::Ctx& ctx, std::string_view address,
                                      qor::Nanos timeout) const {
    seen->emplace_back(address);
    return tcpMailConnect(ctx, qor::StrCat("127.0.0.1:", port), timeout);
  }
};

// A test CA and a certificate for host, written under dir by openssl.
struct TestCertificates {
  std::string caPEM;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

inline bool runOpenSSL(const std::vector<std::string>& args) {
  auto child = qor::proc::testing::ChildProcess::Start("/usr/bin/openssl", args,
                                                       {"PATH=/usr/bin:/bin"});
  if (!child) return false;
  auto status = child->Wait(std::chrono::seconds(60));
  if (status != 0) ADD_FAILURE() << "openssl failed: " << child->err();
  return status == 0;
}

inline std::optional<TestCertificates> MakeTestCertificates(const std::filesystem::path& dir,
                                                            std::string_view host) {
  TestCertificates c;
  c.caFile = (dir / "ca.pem").string();
  const std::string caKey = (dir / "ca.key").string();
  c.certFile = (dir / "server.pem").string();
  c.keyFile = (dir / "server.key").string();
  const std::string csr = (dir / "server.csr").string();
  const std::string ext = (dir / "server.ext").string();
  std::ofstream(ext) << "subjectAltName=DNS:" << host << "\n"
                     << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                     << "extendedKeyUsage=serverAuth\n";
  if (!runOpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", caKey, "-out", c.caFile, "-days", "2", "-subj",
                   "/CN=Mail Test CA"}) ||
      !runOpenSSL({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", c.keyFile, "-out", csr, "-subj", qor::StrCat("/CN=", host)}) ||
      !runOpenSSL({"x509", "-req", "-in", csr, "-CA", c.caFile, "-CAkey", caKey,
                   "-CAcreateserial", "-out", c.certFile, "-days", "2", "-extfile", ext})) {
    return std::nullopt;
  }
  std::ifstream in(c.caFile);
  std::stringstream s;
  s << in.rdbuf();
  c.caPEM = s.str();
  return c;
}

// A fresh directory for one test, under QOR_TEST_TMPDIR when set (and not systemTemp).
inline std::filesystem::path TestDirectory(std::string_view name, bool systemTemp = false) {
  const char* base = systemTemp ? nullptr : std::getenv("QOR_TEST_TMPDIR");
  std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
  std::string pattern = (root / qor::StrCat("mail-", name, "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

}  // namespace portlatch::providers::testing
