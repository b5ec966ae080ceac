#pragma once
// The guarded network connections of the mail adapter: the host and address rules, the dialer
// that keeps mail connections on public addresses and the four mail ports (optionally through
// an HTTP CONNECT tunnel), TLS on any byte stream, and the byte-bounded stream wrappers.
// Everything here is blocking and belongs to one call's thread, except Close, which another
// thread may call to unblock a pending read or write.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/ip.hpp"

namespace portlatch::providers {

// The end of a byte stream between responses ("EOF").
extern const qor::Sentinel errMailEOF;
// The end of a byte stream in the middle of something ("unexpected EOF").
extern const qor::Sentinel errMailUnexpectedEOF;

// The ProviderError of the mail adapter: only the kind, attempts 1.
qor::Error imapFailure(std::string_view kind);

// One mail connection's byte stream.
class MailConn {
 public:
  virtual ~MailConn() = default;
  // At least one byte, or an error (errMailEOF at the end). An empty p gives 0.
  virtual qor::Result<std::size_t> Read(std::span<char> p) = 0;
  // All of data, or an error.
  virtual qor::Status Write(std::string_view data) = 0;
  // Reads and writes fail once the deadline passes; nullopt clears it.
  virtual void SetDeadline(std::optional<qor::SteadyTime> deadline) = 0;
  // Makes pending and later reads and writes fail. Idempotent; safe from any thread.
  virtual void Close() = 0;
};
using MailConnPtr = std::unique_ptr<MailConn>;

// TLS client settings of one connection.
struct MailTLSConfig {
  std::string ServerName;
  int MinVersion = 0;  // an OpenSSL protocol version number; raised to TLS 1.2 by the users
  std::string RootCAsPEM = {};  // empty: the system's trusted roots
};
inline constexpr int kTLS12Version = 0x0303;

// A TLS client connection on top of another connection (which it owns).
class MailTLSConn : public MailConn {
 public:
  // Whether the handshake finished with a verified certificate chain.
  virtual bool Verified() const = 0;
};

// Runs the client handshake on conn with certificate verification and host-name checking
// always on. While it runs, the end of ctx closes conn. The TLS error on failure.
qor::Result<std::unique_ptr<MailTLSConn>> tlsClientHandshake(const qor::Ctx& ctx, MailConnPtr conn,
                                                            const MailTLSConfig& config);

// A mail connection's host rule: a DNS name of at least two labels of ASCII letters, digits
// and inner hyphens, at most 253 bytes, no trailing dot; IP literals refused.
bool validIMAPHost(std::string_view host);
// Global unicast, not private, and inside none of the reserved prefixes; an IPv4-mapped
// address is judged as its IPv4 form.
bool publicIMAPAddress(const qor::net::IPAddress& address);

// The host's addresses, IPv4 and IPv6 both, in the order the resolver gives them.
using MailResolveFunc =
    std::function<qor::Result<std::vector<qor::net::IPAddress>>(const qor::Ctx&, std::string_view)>;
// The proxy URL that serves an HTTPS request to host:port, or empty for none.
using MailProxyFunc =
    std::function<qor::Result<std::string>(std::string_view host, std::string_view port)>;
// Opens a TCP connection to a numeric address ("1.2.3.4:993", "[::1]:993").
using MailConnectFunc =
    std::function<qor::Result<MailConnPtr>(const qor::Ctx&, std::string_view, qor::Nanos)>;

// The system resolver (getaddrinfo).
qor::Result<std::vector<qor::net::IPAddress>> systemMailResolve(const qor::Ctx& ctx,
                                                               std::string_view host);
// A TCP connection with the connect time-out, also bounded by ctx.
qor::Result<MailConnPtr> tcpMailConnect(const qor::Ctx& ctx, std::string_view address,
                                        qor::Nanos timeout);

// What dialPublicIMAP needs from its surroundings; connect defaults to tcpMailConnect.
struct MailDialer {
  MailResolveFunc Resolve;
  MailProxyFunc Proxy;
  MailConnectFunc Connect;
};

// Dials host:port after the host, port and address rules: ErrDenied for a refused network,
// host or port, a failed or empty resolution, any non-public address or a proxy lookup
// error; otherwise the connect error or the tunnel's errors. Always connects to the first
// resolved address.
qor::Result<MailConnPtr> dialPublicIMAP(const qor::Ctx& ctx, const MailDialer& dialer,
                                        std::string_view network, std::string_view address);
// A CONNECT tunnel to pinned through an http:// proxy. ErrDenied for another proxy URL form;
// ProviderError mail_proxy_failed (no connection, failed write) and mail_proxy_denied
// (unreadable answer, not 200).
qor::Result<MailConnPtr> dialMailProxy(const qor::Ctx& ctx, const MailConnectFunc& connect,
                                       std::string_view pinned, std::string_view proxy);

// Allows at most `remaining` bytes to be read; beyond them reads fail errMailUnexpectedEOF.
class imapBoundedConn final : public MailConn {
 public:
  imapBoundedConn(MailConnPtr conn, std::int64_t remaining)
      : conn_(std::move(conn)), remaining_(remaining) {}
  qor::Result<std::size_t> Read(std::span<char> p) override;
  qor::Status Write(std::string_view data) override { return conn_->Write(data); }
  void SetDeadline(std::optional<qor::SteadyTime> d) override { conn_->SetDeadline(d); }
  void Close() override { conn_->Close(); }

 private:
  MailConnPtr conn_;
  std::int64_t remaining_;
};

// Serves the given bytes first, then the connection's.
class mailBufferedConn final : public MailConn {
 public:
  mailBufferedConn(MailConnPtr conn, std::string buffered)
      : conn_(std::move(conn)), buffered_(std::move(buffered)) {}
  qor::Result<std::size_t> Read(std::span<char> p) override;
  qor::Status Write(std::string_view data) override { return conn_->Write(data); }
  void SetDeadline(std::optional<qor::SteadyTime> d) override { conn_->SetDeadline(d); }
  void Close() override { conn_->Close(); }

 private:
  MailConnPtr conn_;
  std::string buffered_;
  std::size_t offset_ = 0;
};

// Reads lines and exact byte counts from a connection through a fixed-size buffer.
class mailLineReader {
 public:
  mailLineReader(MailConn* conn, std::size_t bufferSize, std::int64_t limit = INT64_MAX)
      : conn_(conn), buffer_(bufferSize), limit_(limit) {}
  // Bytes up to and including LF. On an error the bytes read so far are in partial.
  qor::Result<std::string> ReadLine(std::size_t maxBytes, std::string* partial = nullptr);
  // Exactly p.size() bytes.
  qor::Status ReadFull(std::span<char> p);
  // Bytes read from the connection but not yet handed out.
  std::size_t Buffered() const { return end_ - start_; }
  // Hands out the buffered bytes.
  std::string TakeBuffered();

 private:
  qor::Status Fill();
  MailConn* conn_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::int64_t limit_;  // bytes that may still come from conn
};

// Forwards to a connection that others share (so that a cancellation can still close it).
class sharedMailConn final : public MailConn {
 public:
  explicit sharedMailConn(std::shared_ptr<MailConn> conn) : conn_(std::move(conn)) {}
  qor::Result<std::size_t> Read(std::span<char> p) override { return conn_->Read(p); }
  qor::Status Write(std::string_view data) override { return conn_->Write(data); }
  void SetDeadline(std::optional<qor::SteadyTime> d) override { conn_->SetDeadline(d); }
  void Close() override { conn_->Close(); }

 private:
  std::shared_ptr<MailConn> conn_;
};

// The dialled socket of one call: it gets ctx's deadline, the end of ctx closes it, and so
// does the end of this object. Share hands out connections that forward to it.
class mailCallSocket {
 public:
  mailCallSocket(const qor::Ctx& ctx, MailConnPtr conn) : socket_(std::move(conn)) {
    socket_->SetDeadline(ctx.Deadline());
    registration_ = ctx.OnCancel([socket = socket_] { socket->Close(); });
  }
  ~mailCallSocket() { socket_->Close(); }
  mailCallSocket(const mailCallSocket&) = delete;
  mailCallSocket& operator=(const mailCallSocket&) = delete;
  MailConnPtr Share() const { return std::make_unique<sharedMailConn>(socket_); }

 private:
  std::shared_ptr<MailConn> socket_;
  qor::CancelRegistration registration_;
};

// Closes conn when ctx is cancelled, for as long as the guard lives.
class mailCancelGuard {
 public:
  mailCancelGuard(const qor::Ctx& ctx, MailConn* conn)
      : registration_(ctx.OnCancel([conn] { conn->Close(); })) {}

 private:
  qor::CancelRegistration registration_;
};

}  // namespace portlatch::providers
