// The server's HTTP/2 side: frames after the client preface, over TLS with ALPN "h2" on a
// loopback connection, into the nghttp2 session and its callbacks (headers, bodies, stream
// ends and resets, flow control, settings). Properties: the connection chooses h2; every byte
// the server writes back is HTTP/2 frames, the first its SETTINGS, each of a known type on a
// fitting stream; and the server ends the connection once the client has closed its side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/check.hpp"
#include "fuzz/scratch.hpp"
#include "libs/base/strcat.hpp"
#include "libs/net/http.hpp"
#include "libs/net/server.hpp"
#include "libs/testkit/standin_http.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::unique_ptr<qor::net::Server> server;
SSL_CTX* client_ctx = nullptr;

qor::net::Response Echo(qor::net::Request& req) {
  return qor::net::Response::Text(
      200, qor::StrCat(req.method, " ", req.path, " ", req.raw_query, " ", req.body.size()));
}

void SetTimeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{.tv_sec = static_cast<time_t>(t.count() / 1000),
             .tv_usec = static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

struct Exchange {
  bool connected = false;  // TCP and the TLS handshake went through
  bool h2 = false;
  bool closed = false;  // the server ended the connection
  std::string bytes;    // what the server wrote, decrypted
};

// Reads until the server closes, or until nothing comes for the socket's receive timeout.
// True when the server closed.
bool ReadAll(SSL* ssl, std::string& out) {
  char buf[16384];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN) return true;
    if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (err == SSL_ERROR_WANT_READ) return false;
    return true;  // reset or a broken record: the connection is gone
  }
}

Exchange Send(std::string_view frames) {
  Exchange ex;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return ex;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SetTimeout(fd, SO_SNDTIMEO, std::chrono::seconds(5));
  SetTimeout(fd, SO_RCVTIMEO, std::chrono::seconds(5));
  SSL* ssl = nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      (ssl = SSL_new(client_ctx)) != nullptr && SSL_set_fd(ssl, fd) == 1 &&
      SSL_connect(ssl) == 1) {
    ex.connected = true;
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    ex.h2 = std::string_view(reinterpret_cast<const char*>(proto), len) == "h2";
    const std::string out = qor::StrCat(kPreface, frames);
    if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0) {
      // Replies to complete requests come within moments; then the client closes its side.
      SetTimeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(20));
      ex.closed = ReadAll(ssl, ex.bytes);
      if (!ex.closed) {
        SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        SetTimeout(fd, SO_RCVTIMEO, std::chrono::seconds(10));
        ex.closed = ReadAll(ssl, ex.bytes);
      }
    } else {
      ex.closed = true;
    }
  }
  ERR_clear_error();
  if (ssl != nullptr) SSL_free(ssl);
  ::close(fd);
  return ex;
}

// Whole frames from the start; a last frame may be cut short where the server closed.
void CheckFrames(std::string_view b) {
  bool first = true;
  while (b.size() >= 9) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    const unsigned type = p[3];
    const std::uint32_t stream = ((std::uint32_t{p[5]} & 0x7f) << 24) |
                                 (std::uint32_t{p[6]} << 16) | (std::uint32_t{p[7]} << 8) | p[8];
    if (first) QOR_FUZZ_CHECK(type == 4 && stream == 0);
    first = false;
    QOR_FUZZ_CHECK(type <= 9);
    const bool connection_frame = type == 4 || type == 6 || type == 7;  // SETTINGS PING GOAWAY
    if (connection_frame) QOR_FUZZ_CHECK(stream == 0);
    if (type == 0 || type == 1 || type == 3) QOR_FUZZ_CHECK(stream != 0 && stream % 2 == 1);
    if (b.size() < 9 + length) return;
    b.remove_prefix(9 + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // OpenSSL writes with send() flags of its own: a server that closed first must not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  auto tls = qor::testkit::StandinTls::SelfSigned();
  if (!tls) std::abort();
  const std::string& dir = qor::fuzz::MakeScratchDir("fuzz-h2");
  std::ofstream(dir + "/cert.pem") << tls->cert_pem;
  std::ofstream(dir + "/key.pem") << tls->key_pem;
  qor::net::ServerOptions options;
  options.worker_threads = 2;
  options.max_header_bytes = 8192;
  options.body_limit.max_bytes = 4096;
  // Long enough for a handshake on a loaded machine; the client closes its side itself.
  options.read_header_timeout = std::chrono::seconds(5);
  options.idle_timeout = std::chrono::seconds(5);
  auto listening = qor::net::Server::Listen(std::move(options), Echo);
  if (!listening) std::abort();
  server = std::move(*listening);
  if (!server->EnableTls({dir + "/cert.pem", dir + "/key.pem", true})) std::abort();
  server->Start();
  // The network threads end before the leak check, so OpenSSL frees their per-thread state.
  std::atexit([] {
    (void)server->Shutdown(std::chrono::seconds(2));
    server.reset();
  });
  client_ctx = SSL_CTX_new(TLS_client_method());
  if (client_ctx == nullptr) std::abort();
  static const unsigned char kAlpn[] = "\x02h2";
  SSL_CTX_set_alpn_protos(client_ctx, kAlpn, 3);
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Exchange ex = Send(qor::fuzz::Bytes(data, size));
  // A handshake that failed before any input was sent says nothing about the input.
  if (!ex.connected) return 0;
  QOR_FUZZ_CHECK(ex.h2);
  QOR_FUZZ_CHECK(ex.closed);
  CheckFrames(ex.bytes);
  return 0;
}
