/*
 * Network plumbing for mail connections. tcpConn is a non-blocking socket whose reads and writes
 * poll against a settable deadline. tlsConn layers TLS over any MailConn by passing OpenSSL's
 * records through a BIO pair. dialPublicIMAP admits only well-formed host names on mail ports
 * whose resolved addresses are all public, pins the connection to the first address and can tunnel
 * through an HTTP CONNECT proxy. The buffered readers support line-oriented protocols, and
 * blocking setup steps run under a mailCancelGuard tied to the caller's context.
 */
#include "services/portlatch/internal/providers/mail_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"
#include "services/portlatch/internal/domain/errors.hpp"

namespace portlatch::providers {

// Sentinels matched with Is(): errMailEOF marks a clean end, errMailUnexpectedEOF an end while a
// line, record or fixed read was still pending; the readers below turn the first into the second
// in that case.
const qor::Sentinel errMailEOF{qor::ErrorKind::kUnavailable, "EOF"};
const qor::Sentinel errMailUnexpectedEOF{qor::ErrorKind::kUnavailable, "unexpected EOF"};

// Wraps a failure kind as a ProviderError counting a single attempt.
qor::Error imapFailure(std::string_view kind) {
  domain::ProviderError e;
  e.Kind = std::string(kind);
  e.Attempts = 1;
  return domain::MakeProviderError(std::move(e));
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using qor::StrCat;

qor::Error netError(std::string text) { return qor::Error(qor::ErrorKind::kUnavailable, text); }

// Milliseconds for poll until deadline; -1 without one, 0 once passed.
int pollTimeout(std::optional<qor::SteadyTime> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Capped at 2^30 ms so the count fits poll's int timeout.
  return static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

// Owns a non-blocking socket; every read and write first polls under the current deadline. Close
// may run from another thread, and its shutdown makes a blocked poll return.
class tcpConn final : public MailConn {
 public:
  explicit tcpConn(int fd) : fd_(fd) {}
  ~tcpConn() override { ::close(fd_); }

  qor::Result<std::size_t> Read(std::span<char> p) override {
    if (p.empty()) return 0;
    // The round cap bounds repeated EAGAIN or EINTR retries.
    for (int round = 0; round < 1 << 20; ++round) {
      if (closed_.load()) return qor::Fail(netError("use of closed connection"));
      // wait fails on timeout; an interrupted poll returns Ok and just leads to another recv
      // attempt.
      if (auto ready = wait(POLLIN); !ready) return qor::Fail(ready.error());
      const ssize_t n = ::recv(fd_, p.data(), p.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      // A zero-byte recv is the peer's end unless Close ran, in which case its shutdown caused it.
      if (n == 0) return qor::Fail(closed_.load() ? netError("use of closed connection")
                                                  : qor::Error(errMailEOF));
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return qor::Fail(netError(StrCat("read: ", std::strerror(errno))));
      }
    }
    return qor::Fail(netError("read made no progress"));
  }

  qor::Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return qor::Fail(netError("use of closed connection"));
      if (auto ready = wait(POLLOUT); !ready) return ready;
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; partial sends just advance the
      // view.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return qor::Fail(netError(StrCat("write: ", std::strerror(errno))));
      }
    }
    return qor::Ok();
  }

  // wait reads the deadline under mu_ before each poll, so a change applies to the next poll and
  // not to one already blocked.
  void SetDeadline(std::optional<qor::SteadyTime> deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }

  void Close() override {
    // The exchange makes Close idempotent. It uses shutdown rather than close, so the fd stays
    // valid for a concurrent call and is released only by the destructor.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  qor::Status wait(short events) {
    std::optional<qor::SteadyTime> deadline;
    {
      std::lock_guard lock(mu_);
      deadline = deadline_;
    }
    pollfd pfd{.fd = fd_, .events = events, .revents = 0};
    const int r = ::poll(&pfd, 1, pollTimeout(deadline));
    if (r == 0) return qor::Fail(netError("i/o timeout"));
    if (r < 0 && errno != EINTR) return qor::Fail(netError("poll failed"));
    return qor::Ok();
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<qor::SteadyTime> deadline_;  // guarded by mu_
};

// Splits "host:port" or "[v6]:port".
bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port) {
  // The last colon separates the port, so "[v6]:993" gives host "v6" once the brackets are
  // stripped; an unbracketed host that still holds a colon is refused.
  const std::size_t colon = address.rfind(':');
  if (colon == address.npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != host.npos) {
    return false;
  }
  return true;
}

// Any family other than AF_INET is read as IPv6; the resolver below passes only AF_INET and
// AF_INET6 entries.
qor::net::IPAddress fromSockaddr(const sockaddr* sa) {
  qor::net::IPAddress a;
  if (sa->sa_family == AF_INET) {
    a.v4 = true;
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
  }
  return a;
}

std::string formatIP(const qor::net::IPAddress& a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v4 ? AF_INET : AF_INET6, a.bytes.data(), text, sizeof text);
  return text;
}

// An IPv4-mapped IPv6 address as its IPv4 form.
qor::net::IPAddress unmap(const qor::net::IPAddress& a) {
  if (a.v4) return a;
  // The IPv4-mapped prefix, ten zero bytes then two 0xff bytes; the last four bytes hold the IPv4
  // address.
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMapped.begin(), kMapped.end(), a.bytes.begin())) return a;
  qor::net::IPAddress v4;
  v4.v4 = true;
  std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
  return v4;
}

// Parsed once, on first use, into a static list of special-purpose prefixes that publicIMAPAddress
// refuses.
const std::vector<qor::net::IPPrefix>& reservedPrefixes() {
  static const std::vector<qor::net::IPPrefix> prefixes = [] {
    std::vector<qor::net::IPPrefix> out;
    for (std::string_view text :
         {"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24",
          "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "64:ff9b::/96",
          "64:ff9b:1::/48", "100::/64", "2001::/32", "2001:2::/48", "2001:db8::/32",
          "2001:10::/28", "2001:20::/28", "2002::/16", "3fff::/20", "5f00::/16"}) {
      out.push_back(*qor::net::ParsePrefix(text));
    }
    return out;
  }();
  return prefixes;
}

// Plain ASCII ranges, independent of locale.
bool isLetterDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ---- TLS over any MailConn, through memory BIOs so that the bytes pass our wrappers.

struct sslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct sslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Appends the first queued OpenSSL error if there is one, then clears the queue so stale errors
// don't attach to a later failure.
qor::Error tlsError(std::string_view what) {
  std::string text = StrCat("tls: ", what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = StrCat(text, ": ", buf);
  }
  ERR_clear_error();
  return netError(text);
}

// SSL reads and writes its records through one end of a BIO pair. flush moves what it produced out
// to the wrapped MailConn, and fill moves bytes read from that connection in, so socket I/O,
// deadlines and closing all stay in the wrapped connection.
class tlsConn final : public MailTLSConn {
 public:
  tlsConn(MailConnPtr conn, std::unique_ptr<SSL_CTX, sslCtxDeleter> ctx,
          std::unique_ptr<SSL, sslDeleter> ssl, BIO* network)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), network_(network) {}
  ~tlsConn() override { BIO_free(network_); }

  qor::Status Handshake() {
    // Each round runs SSL_connect, sends anything it queued and, if it needs input, reads one
    // chunk; the cap stops a loop that never advances.
    for (int round = 0; round < 4096; ++round) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_.get());
      // Flushing before looking at r sends the last handshake flight or an alert whether the call
      // succeeded or failed.
      if (auto flushed = flush(); !flushed) return flushed;
      if (r == 1) return qor::Ok();
      if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) {
        // A failed verification is reported by its X509 reason rather than by OpenSSL's generic
        // handshake error.
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
          return qor::Fail(
              netError(StrCat("tls: certificate verify failed: ",
                              X509_verify_cert_error_string(verify))));
        }
        return qor::Fail(tlsError("handshake failed"));
      }
      if (auto filled = fill(); !filled) return filled;
    }
    return qor::Fail(netError("tls: handshake made no progress"));
  }

  // True only after a finished handshake with a peer certificate, a successful verify result and a
  // built chain.
  bool Verified() const override {
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    return SSL_is_init_finished(ssl_.get()) && peer != nullptr &&
           SSL_get_verify_result(ssl_.get()) == X509_V_OK &&
           SSL_get0_verified_chain(ssl_.get()) != nullptr;
  }

  qor::Result<std::size_t> Read(std::span<char> p) override {
    if (p.empty()) return 0;
    for (int round = 0; round < 1 << 20; ++round) {
      ERR_clear_error();
      const int n = SSL_read(ssl_.get(), p.data(), static_cast<int>(std::min<std::size_t>(
                                                      p.size(), 1 << 30)));
      if (n > 0) return static_cast<std::size_t>(n);
      const int err = SSL_get_error(ssl_.get(), n);
      // A close_notify from the peer is a clean end.
      if (err == SSL_ERROR_ZERO_RETURN) return qor::Fail(errMailEOF);
      // SSL_read may queue outgoing bytes, so they are sent before waiting for more input.
      if (auto flushed = flush(); !flushed) return qor::Fail(flushed.error());
      if (err != SSL_ERROR_WANT_READ) return qor::Fail(tlsError("read failed"));
      if (auto filled = fill(); !filled) {
        // A raw end while TLS still wants bytes means the stream stopped without close_notify.
        if (filled.error().Is(errMailEOF)) return qor::Fail(errMailUnexpectedEOF);
        return qor::Fail(filled.error());
      }
    }
    return qor::Fail(netError("tls: read made no progress"));
  }

  qor::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ERR_clear_error();
      const int n = SSL_write(ssl_.get(), data.data(),
                              static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) {
        // WANT_READ on a write means the engine needs peer data first, so bytes are exchanged and
        // the same piece is retried.
        if (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ) {
          return qor::Fail(tlsError("write failed"));
        }
        if (auto flushed = flush(); !flushed) return flushed;
        if (auto filled = fill(); !filled) return filled;
        continue;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    // The final flush sends the records written for the last piece.
    return flush();
  }

  void SetDeadline(std::optional<qor::SteadyTime> d) override { conn_->SetDeadline(d); }
  // The raw connection goes without a close alert.
  void Close() override { conn_->Close(); }

 private:
  qor::Status flush() {
    char buf[16384];
    for (;;) {
      const int n = BIO_read(network_, buf, sizeof buf);
      // BIO_read returns zero or less once the pair holds nothing more to send.
      if (n <= 0) return qor::Ok();
      if (auto w = conn_->Write(std::string_view(buf, static_cast<std::size_t>(n))); !w) return w;
    }
  }
  qor::Status fill() {
    char buf[16384];
    auto n = conn_->Read(buf);
    if (!n) return qor::Fail(n.error());
    // A short BIO_write counts as a failure rather than being retried.
    if (BIO_write(network_, buf, static_cast<int>(*n)) != static_cast<int>(*n)) {
      return qor::Fail(tlsError("buffer failed"));
    }
    return qor::Ok();
  }

  MailConnPtr conn_;
  std::unique_ptr<SSL_CTX, sslCtxDeleter> ctx_;
  std::unique_ptr<SSL, sslDeleter> ssl_;
  // Freed in the destructor; the inner end belongs to ssl_ through SSL_set_bio.
  BIO* network_;  // our end of the BIO pair
};

}  // namespace

qor::Result<std::unique_ptr<MailTLSConn>> tlsClientHandshake(const qor::Ctx& ctx, MailConnPtr conn,
                                                            const MailTLSConfig& config) {
  std::unique_ptr<SSL_CTX, sslCtxDeleter> sslCtx(SSL_CTX_new(TLS_client_method()));
  if (!sslCtx) return qor::Fail(tlsError("context"));
  // The floor is kTLS12Version whatever the config asks; a higher MinVersion is kept.
  SSL_CTX_set_min_proto_version(sslCtx.get(), std::max(config.MinVersion, kTLS12Version));
  // Peer verification is required, so a chain that fails to verify aborts the handshake.
  SSL_CTX_set_verify(sslCtx.get(), SSL_VERIFY_PEER, nullptr);
  // An empty RootCAsPEM uses the system store; otherwise only the certificates parsed from the PEM
  // are trusted, and input yielding none is refused.
  if (config.RootCAsPEM.empty()) {
    if (SSL_CTX_set_default_verify_paths(sslCtx.get()) != 1) return qor::Fail(tlsError("roots"));
  } else {
    BIO* pem = BIO_new_mem_buf(config.RootCAsPEM.data(), static_cast<int>(config.RootCAsPEM.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(sslCtx.get());
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr)) {
      added += X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(pem);
    // Clears the error left by the loop's final PEM read, which ends the loop by failing.
    ERR_clear_error();
    if (added == 0) return qor::Fail(netError("tls: no root certificate"));
  }
  std::unique_ptr<SSL, sslDeleter> ssl(SSL_new(sslCtx.get()));
  if (!ssl) return qor::Fail(tlsError("session"));
  // An empty name is refused. SSL_set1_host makes verification check the certificate against the
  // name, and the same name is sent as SNI.
  if (config.ServerName.empty() || SSL_set1_host(ssl.get(), config.ServerName.c_str()) != 1 ||
      SSL_set_tlsext_host_name(ssl.get(), config.ServerName.c_str()) != 1) {
    return qor::Fail(tlsError("server name"));
  }
  BIO* inner = nullptr;
  BIO* network = nullptr;
  // Two 64 KiB halves; SSL gets inner for both directions and tlsConn keeps network.
  if (BIO_new_bio_pair(&inner, 1 << 16, &network, 1 << 16) != 1) return qor::Fail(tlsError("bio"));
  SSL_set_bio(ssl.get(), inner, inner);
  auto out = std::make_unique<tlsConn>(std::move(conn), std::move(sslCtx), std::move(ssl), network);
  // The guard ties ctx to the new connection only while this function runs the handshake.
  mailCancelGuard guard(ctx, out.get());
  if (auto done = out->Handshake(); !done) return qor::Fail(done.error());
  return std::unique_ptr<MailTLSConn>(std::move(out));
}

// Accepts only dotted names of letter, digit and hyphen labels within the usual 253 and 63 byte
// limits. IP literals and a trailing dot are refused, so "imap.a.b" passes while "mail" and
// "mail.a." fail.
bool validIMAPHost(std::string_view host) {
  if (host.size() > 253 || host.find('.') == host.npos || host.ends_with('.')) return false;
  // Catches dotted-quad literals, which the label rules alone would accept.
  if (qor::net::ParseIP(host)) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == host.npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!isLetterDigit(c) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

bool publicIMAPAddress(const qor::net::IPAddress& address) {
  // Unmapping first makes an IPv4-mapped address meet the IPv4 rules. The address must then be
  // global unicast, non-private and outside every reserved prefix.
  const qor::net::IPAddress a = unmap(address);
  if (!qor::net::IsGlobalUnicast(a) || qor::net::IsPrivate(a)) return false;
  for (const qor::net::IPPrefix& prefix : reservedPrefixes()) {
    if (qor::net::Contains(prefix, a)) return false;
  }
  return true;
}

// Collects every IPv4 and IPv6 result in resolver order without consulting the context; an empty
// list is still a success.
qor::Result<std::vector<qor::net::IPAddress>> systemMailResolve(const qor::Ctx&,
                                                               std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
    return qor::Fail(netError("lookup failed"));
  }
  std::vector<qor::net::IPAddress> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) out.push_back(fromSockaddr(ai->ai_addr));
  }
  freeaddrinfo(found);
  return out;
}

// Connects to the first resolved address only, within timeout or ctx's deadline, whichever comes
// sooner.
qor::Result<MailConnPtr> tcpMailConnect(const qor::Ctx& ctx, std::string_view address,
                                        qor::Nanos timeout) {
  std::string_view host;
  std::string_view port;
  if (!splitHostPort(address, host, port)) return qor::Fail(netError("invalid address"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string hostText(host);
  const std::string portText(port);
  if (getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &found) != 0 || found == nullptr) {
    return qor::Fail(netError("lookup failed"));
  }
  // Non-blocking from the start so the pending connect can be bounded with poll.
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    return qor::Fail(netError("socket failed"));
  }
  // Wrapping the fd at once means it is closed on every return below.
  auto conn = std::make_unique<tcpConn>(fd);
  const int r = ::connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  // EINPROGRESS means the connect is pending and is finished by the poll below.
  if (r != 0 && errno != EINPROGRESS) return qor::Fail(netError("connect failed"));
  qor::SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  const qor::Ctx bounded = ctx.WithDeadline(deadline);
  // The guard ties conn to the bounded context for the rest of this function.
  mailCancelGuard guard(bounded, conn.get());
  if (r != 0) {
    pollfd pfd{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&pfd, 1, pollTimeout(deadline));
    int soError = 0;
    socklen_t len = sizeof soError;
    // Writability alone does not prove success; SO_ERROR holds the connect result.
    if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
      return qor::Fail(netError(ready == 0 ? "connect timeout" : "connect failed"));
    }
  }
  // A connect that completed after ctx ended is not handed out.
  if (ctx.Done()) return qor::Fail(*ctx.Err());
  const int one = 1;
  // Disables Nagle's delay for small interactive commands; the call's result is not checked.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return MailConnPtr(std::move(conn));
}

qor::Result<MailConnPtr> dialPublicIMAP(const qor::Ctx& ctx, const MailDialer& dialer,
                                        std::string_view network, std::string_view address) {
  std::string_view host;
  std::string_view port;
  // Only TCP to a valid host name on port 993, 143, 465 or 587 goes further; anything else is
  // ErrDenied with no lookup.
  if (network != "tcp" || !splitHostPort(address, host, port) || !validIMAPHost(host) ||
      (port != "993" && port != "143" && port != "465" && port != "587")) {
    return qor::Fail(domain::ErrDenied);
  }
  // Without a resolver nothing is dialed.
  if (!dialer.Resolve) return qor::Fail(domain::ErrDenied);
  auto addresses = dialer.Resolve(ctx, host);
  if (!addresses || addresses->empty()) return qor::Fail(domain::ErrDenied);
  // Every resolved address must be public, not just the one used, so a name mixing public and
  // internal addresses is refused.
  for (const qor::net::IPAddress& a : *addresses) {
    if (!publicIMAPAddress(a)) return qor::Fail(domain::ErrDenied);
  }
  const qor::net::IPAddress& first = addresses->front();
  const std::string ip = formatIP(first);
  // The dial targets the checked IP and never the name, so no second lookup can swap in another
  // address; IPv6 is bracketed to suit splitHostPort.
  const std::string pinned = first.v4 ? StrCat(ip, ":", port) : StrCat("[", ip, "]:", port);
  std::string proxy;
  if (dialer.Proxy) {
    auto chosen = dialer.Proxy(host, port);
    // A failing proxy choice denies the dial; an empty choice means a direct connection.
    if (!chosen) return qor::Fail(domain::ErrDenied);
    proxy = std::move(*chosen);
  }
  const MailConnectFunc connect = dialer.Connect ? dialer.Connect : MailConnectFunc(tcpMailConnect);
  if (!proxy.empty()) return dialMailProxy(ctx, connect, pinned, proxy);
  // Direct dials get a 10 s connect timeout.
  return connect(ctx, pinned, seconds(10));
}

qor::Result<MailConnPtr> dialMailProxy(const qor::Ctx& ctx, const MailConnectFunc& connect,
                                       std::string_view pinned, std::string_view proxy) {
  constexpr std::string_view kScheme = "http://";
  // A URL's scheme is the same in any letter case.
  if (!qor::text::EqualFoldAscii(proxy.substr(0, kScheme.size()), kScheme)) {
    return qor::Fail(domain::ErrDenied);
  }
  std::string_view rest = proxy.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == rest.npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find('@') != authority.npos ||
      (!tail.empty() && tail != "/")) {
    return qor::Fail(domain::ErrDenied);
  }
  std::string target(authority);
  // In a bracketed authority, empty brackets deny, a bare bracket gets ":80", and anything after
  // "]" must start a port.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == authority.npos || close == 1) return qor::Fail(domain::ErrDenied);
    if (close + 1 == authority.size()) {
      target = StrCat(authority, ":80");
    } else if (authority[close + 1] != ':') {
      return qor::Fail(domain::ErrDenied);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon == authority.npos) {
    target = StrCat(authority, ":80");
  } else if (colon == 0) {
    return qor::Fail(domain::ErrDenied);
  }
  // The proxy is reached through the same connect function as a direct dial, with its own 10 s
  // bound.
  auto conn = connect(ctx, target, seconds(10));
  if (!conn) return qor::Fail(imapFailure("mail_proxy_failed"));
  MailConnPtr socket = std::move(*conn);
  // The CONNECT exchange has 15 s, or less if ctx ends sooner; the deadline is cleared once the
  // tunnel is up.
  qor::SteadyTime deadline = std::chrono::steady_clock::now() + seconds(15);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  socket->SetDeadline(deadline);
  mailCancelGuard guard(ctx, socket.get());
  // Asks for a tunnel to the pinned IP and port, never the name, so the proxy cannot resolve it
  // differently.
  const std::string request = StrCat("CONNECT ", pinned, " HTTP/1.1\r\nHost: ", pinned,
                                     "\r\nUser-Agent: QOR-Mail/1\r\n\r\n");
  if (!socket->Write(request)) {
    socket->Close();
    return qor::Fail(imapFailure("mail_proxy_failed"));
  }
  // The reader bounds each line and, through limit_ in Fill, the total bytes taken from the proxy.
  mailLineReader reader(socket.get(), 4096, 65536);
  auto denied = [&] {
    socket->Close();
    return qor::Fail(imapFailure("mail_proxy_denied"));
  };
  auto status = reader.ReadLine(65536);
  if (!status) return denied();
  // "HTTP/1.1 200 Connection established"
  const std::string_view line = *status;
  // Requires "HTTP/1." then a space at index 8, "200" at 9 to 11 and a space or line end at 12; so
  // "HTTP/1.0 200 OK" passes and "HTTP/1.1 2000" fails.
  if (!line.starts_with("HTTP/1.") || line.size() < 13 || line[8] != ' ' ||
      line.substr(9, 3) != "200" || (line[12] != ' ' && line[12] != '\r' && line[12] != '\n')) {
    return denied();
  }
  // Headers are read and discarded up to the blank line; the count caps a proxy that never sends
  // one.
  for (int headers = 0;; ++headers) {
    auto header = reader.ReadLine(65536);
    if (!header || headers > 65536) return denied();
    if (*header == "\r\n" || *header == "\n") break;
  }
  // Bytes sent past the headers already belong to the tunnel, so they are replayed ahead of the
  // socket.
  std::string behind = reader.TakeBuffered();
  // The tunnel is returned with no deadline set.
  socket->SetDeadline(std::nullopt);
  return MailConnPtr(std::make_unique<mailBufferedConn>(std::move(socket), std::move(behind)));
}

// Caps total reads at remaining_, and once it is spent a further Read fails as unexpected EOF.
// With remaining_ 5 and a 16-byte span, at most 5 bytes are read.
qor::Result<std::size_t> imapBoundedConn::Read(std::span<char> p) {
  if (remaining_ < 1) return qor::Fail(errMailUnexpectedEOF);
  if (static_cast<std::int64_t>(p.size()) > remaining_) p = p.first(static_cast<std::size_t>(remaining_));
  auto n = conn_->Read(p);
  if (n) remaining_ -= static_cast<std::int64_t>(*n);
  return n;
}

// Drains the replayed bytes first, possibly over several calls, then reads the connection; the two
// never mix in one call.
qor::Result<std::size_t> mailBufferedConn::Read(std::span<char> p) {
  if (p.empty()) return 0;
  if (offset_ < buffered_.size()) {
    const std::size_t n = std::min(p.size(), buffered_.size() - offset_);
    std::memcpy(p.data(), buffered_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  return conn_->Read(p);
}

qor::Status mailLineReader::Fill() {
  // The window is reset when empty and compacted only when the tail is full, so most reads append
  // without moving data.
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buffer_.size() && start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // limit_ is the total left to read; at zero the reader reports a clean EOF even if the
  // connection holds more.
  if (limit_ <= 0) return qor::Fail(errMailEOF);
  std::span<char> room(buffer_.data() + end_, buffer_.size() - end_);
  // A read never pulls past limit_.
  if (static_cast<std::int64_t>(room.size()) > limit_) room = room.first(static_cast<std::size_t>(limit_));
  auto n = conn_->Read(room);
  if (!n) return qor::Fail(n.error());
  end_ += *n;
  limit_ -= static_cast<std::int64_t>(*n);
  return qor::Ok();
}

// Gathers bytes up to and including the next newline, refilling as needed. Length is checked after
// each append, so a line is rejected once it passes maxBytes even if its newline comes later, and
// on failure partial receives what was gathered.
qor::Result<std::string> mailLineReader::ReadLine(std::size_t maxBytes, std::string* partial) {
  std::string line;
  for (;;) {
    const char* begin = buffer_.data() + start_;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - begin) + 1 : end_ - start_;
    line.append(begin, take);
    start_ += take;
    if (line.size() > maxBytes) {
      if (partial) *partial = line;
      return qor::Fail(netError("line too long"));
    }
    if (lf) return line;
    if (auto filled = Fill(); !filled) {
      if (partial) *partial = line;
      // An end with bytes pending is unexpected EOF; an end with none stays EOF, so callers can
      // tell a clean close.
      if (!line.empty() && filled.error().Is(errMailEOF)) return qor::Fail(errMailUnexpectedEOF);
      return qor::Fail(filled.error());
    }
  }
}

// Fills p exactly, from buffered bytes first; any end before that becomes unexpected EOF.
qor::Status mailLineReader::ReadFull(std::span<char> p) {
  std::size_t done = 0;
  while (done < p.size()) {
    if (start_ == end_) {
      if (auto filled = Fill(); !filled) {
        return qor::Fail(filled.error().Is(errMailEOF) ? qor::Error(errMailUnexpectedEOF)
                                                       : filled.error());
      }
    }
    const std::size_t n = std::min(p.size() - done, end_ - start_);
    std::memcpy(p.data() + done, buffer_.data() + start_, n);
    start_ += n;
    done += n;
  }
  return qor::Ok();
}

// Hands out the unread bytes and empties the buffer, for a caller that then reads the connection
// directly.
std::string mailLineReader::TakeBuffered() {
  std::string out(buffer_.data() + start_, end_ - start_);
  start_ = end_ = 0;
  return out;
}

}  // namespace portlatch::providers
