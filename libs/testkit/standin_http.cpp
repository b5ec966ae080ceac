/*
 * A loopback HTTP/1.1 test server. Start binds an acceptor and runs AcceptLoop on its own thread,
 * which gives each accepted socket a Connection and a serving thread. Serve may first finish a TLS
 * handshake, then repeats ServeOne: parse a request head and body, record the request, get a
 * StandinReply from the handler or the default reply, and write it with optional delays, gates,
 * chunking or an early close. Impl's shared state sits behind one mutex and condition variable,
 * which request and connection waiters and Stop also use. Gate states carry their own lock, and
 * Stop opens every gate made by MakeGate before it joins the threads.
 */
#include "libs/testkit/standin_http.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "libs/base/strcat.hpp"

namespace qor::testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// ReadHead gives up once the buffer passes this size with no blank line, so it can overshoot by up
// to one 16 KiB read.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// ASCII-only and locale-independent: 'H' (72) becomes 'h' (104), and every other byte is returned
// as is.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Lengths must match exactly, so "Closed" never matches "close"; only ASCII letters fold.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs, the padding allowed around header names and values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns the first match in order, so later duplicates are visible only in header_lines; the view
// points into h and is valid only while h lives.
std::optional<std::string_view> Find(const std::vector<std::pair<std::string, std::string>>& h,
                                     std::string_view name) {
  for (const auto& [n, v] : h) {
    if (SameName(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Codes not listed fall back to "Status", e.g. 418 gives "HTTP/1.1 418 Status".
std::string_view Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Builds the digits by prepending; the do-while makes 0 give "0". Example: 300 gives 300%16=12
// 'c', then 18%16=2, then 1, so "12c".
std::string Hex(size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

}  // namespace

// Shared through shared_ptr between every gate handle and the server's gates list, so either side
// may outlive the other.
struct StandinGate::State {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // guarded by mu
};

void StandinGate::Open() {
  {
    std::lock_guard lock(state_->mu);
    // open is never reset, so a gate is one-shot; waiters are notified after the lock is released.
    state_->open = true;
  }
  state_->cv.notify_all();
}

bool StandinGate::opened() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

StandinReply StandinReply::Text(int status, std::string body) {
  StandinReply r;
  r.status = status;
  // Only Content-Type is set here; ServeOne adds Content-Length from the body when sending.
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

StandinReply StandinReply::Redirect(int status, std::string location) {
  StandinReply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

StandinReply StandinReply::Oversized(size_t bytes) {
  StandinReply r;
  // No headers and the default 200 status, so ServeOne announces Content-Length as the full size.
  r.body.assign(bytes, 'x');
  return r;
}

std::optional<std::string_view> StandinRequest::Header(std::string_view name) const {
  return Find(headers, name);
}

struct StandinHttp::Impl {
  // Owned by Impl::connections; entries are never erased and list nodes never move, so the raw
  // pointer the serving thread holds stays valid until Stop joins it. tls refers to socket, so it
  // must go before the socket closes.
  struct Connection {
    tcp::socket socket;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;  // set once the handshake is done
    int number = 0;
    bool closed = false;  // guarded by Impl::mu; the socket is closed under mu
    std::thread thread;
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  };

  // Only supplies the executor for blocking socket calls; it is never run.
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::ssl::context> tls;  // set by StartTls
  std::thread accept_thread;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;                      // requests, connections, stopping
  bool started = false;                                    // guarded by mu
  bool stopping = false;                                   // guarded by mu
  bool hold = false;                                       // guarded by mu
  StandinHandler handler;                                  // guarded by mu
  StandinReply default_reply;                              // guarded by mu
  std::vector<StandinRequest> requests;                    // guarded by mu
  std::list<std::unique_ptr<Connection>> connections;      // guarded by mu
  std::vector<std::shared_ptr<StandinGate::State>> gates;  // guarded by mu
  int accepted = 0;                                        // guarded by mu

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Waits d or until Stop; false when stopping.
  bool Pause(Nanos d) {
    std::unique_lock lock(mu);
    // A zero or negative d skips waiting but still reports whether Stop has begun.
    if (d > Nanos(0)) cv.wait_for(lock, d, [&] { return stopping; });
    return !stopping;
  }

  void WaitForStop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping; });
  }

  // Waits on the gate's own mutex, not mu, and then checks stopping, so a gate that Stop opened
  // makes the caller abandon the reply.
  bool WaitGate(const std::optional<StandinGate>& gate) {
    if (gate) {
      auto& s = *gate->state_;
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.open; });
    }
    return !Stopping();
  }

  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      // Stop's shutdown makes this accept fail; stopping is checked under mu before ec, so that
      // failure ends the loop while other errors simply retry.
      acceptor->accept(socket, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      auto conn = std::make_unique<Connection>(std::move(socket));
      // Numbering, registration and thread start happen under mu, so Stop either sees this
      // connection in the list or runs after the loop has exited.
      conn->number = ++accepted;
      Connection* c = conn.get();
      connections.push_back(std::move(conn));
      // hold is captured at accept time, so SetHoldConnections affects only connections accepted
      // later.
      bool hold_it = hold;
      c->thread = std::thread([this, c, hold_it] { Serve(*c, hold_it); });
      cv.notify_all();
    }
  }

  void Close(Connection& c) {
    std::lock_guard lock(mu);
    // The closed flag under mu makes Close idempotent and stops Stop from shutting down a
    // descriptor that has already been closed.
    if (c.closed) return;
    boost::system::error_code ec;
    // The TLS stream holds a reference to the socket, so it is destroyed first.
    c.tls.reset();
    c.socket.close(ec);
    c.closed = true;
  }

  // head and body in one gathered write, so a large body is not copied behind its head.
  bool Send(Connection& c, std::string_view head, std::string_view body = {}) {
    boost::system::error_code ec;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                    asio::buffer(body.data(), body.size())};
    // Once a handshake has succeeded, every write goes through the TLS stream.
    if (c.tls) {
      asio::write(*c.tls, buffers, ec);
    } else {
      asio::write(c.socket, buffers, ec);
    }
    return !ec;
  }

  // Appends to buf until it holds at least n bytes; false on EOF or error.
  bool ReadAtLeast(Connection& c, std::string& buf, size_t n) {
    // read_some may return more than is needed; the surplus stays in buf as the start of the next
    // chunk or pipelined request.
    char tmp[16 * 1024];
    while (buf.size() < n) {
      boost::system::error_code ec;
      size_t got = c.tls ? c.tls->read_some(asio::buffer(tmp), ec)
                         : c.socket.read_some(asio::buffer(tmp), ec);
      if (ec || got == 0) return false;
      buf.append(tmp, got);
    }
    return true;
  }

  // Reads up to and including "\r\n\r\n"; returns the head's length or 0.
  size_t ReadHead(Connection& c, std::string& buf) {
    size_t searched = 0;
    for (;;) {
      // Rescans from three bytes before the old end, so a terminator split across reads is found:
      // after 100 bytes ending "\r\n\r", the next "\n" is found from offset 97.
      size_t pos = buf.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
      if (pos != std::string::npos) return pos + 4;
      if (buf.size() > kMaxHeaderBytes) return 0;
      searched = buf.size();
      if (!ReadAtLeast(c, buf, buf.size() + 1)) return 0;
    }
  }

  // Decodes a chunked body starting at buf[0]; consumes it. False on malformed framing.
  bool ReadChunked(Connection& c, std::string& buf, std::string& body) {
    // Each loop reads one size line and parses its leading hex digits, stopping at the first other
    // byte. "1a;ext\r\n" gives 26, and a line with no digit is malformed.
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        if (!ReadAtLeast(c, buf, buf.size() + 1)) return false;
      }
      size_t size = 0;
      size_t i = 0;
      for (; i < eol; ++i) {
        char ch = Lower(buf[i]);
        if (ch >= '0' && ch <= '9') {
          size = size * 16 + static_cast<size_t>(ch - '0');
        } else if (ch >= 'a' && ch <= 'f') {
          size = size * 16 + static_cast<size_t>(ch - 'a' + 10);
        } else {
          break;
        }
      }
      if (i == 0) return false;
      buf.erase(0, eol + 2);
      if (size == 0) {
        // Trailer fields up to the empty line.
        for (;;) {
          while ((eol = buf.find("\r\n")) == std::string::npos) {
            if (!ReadAtLeast(c, buf, buf.size() + 1)) return false;
          }
          buf.erase(0, eol + 2);
          // An empty line (eol 0) ends the trailers and the message.
          if (eol == 0) return true;
        }
      }
      // Needs the data plus the two bytes after it; those two bytes are dropped, not appended.
      if (!ReadAtLeast(c, buf, size + 2)) return false;
      body.append(buf, 0, size);
      buf.erase(0, size + 2);
    }
  }

  void Serve(Connection& c, bool hold_it) {
    // Held connections are never read, written or handshaken; they stay open until Stop, then
    // close.
    if (hold_it) {
      WaitForStop();
      Close(c);
      return;
    }
    if (tls) {
      auto stream = std::make_unique<asio::ssl::stream<tcp::socket&>>(c.socket, *tls);
      boost::system::error_code ec;
      stream->handshake(asio::ssl::stream_base::server, ec);
      if (ec) {
        Close(c);
        return;
      }
      c.tls = std::move(stream);
    }
    std::string buf;
    try {
      // ServeOne returns true while the connection may carry another request; buf carries leftover
      // bytes between calls.
      while (ServeOne(c, buf)) {
      }
    } catch (...) {
      // A throwing script ends its connection.
    }
    Close(c);
  }

  bool ServeOne(Connection& c, std::string& buf) {
    size_t head_len = ReadHead(c, buf);
    if (head_len == 0) return false;
    StandinRequest req;
    req.arrived = std::chrono::steady_clock::now();
    req.connection = c.number;
    // The view excludes the final CRLFCRLF and points into buf, so it is used only before the
    // erase below.
    std::string_view head(buf.data(), head_len - 4);
    size_t eol = head.find("\r\n");
    std::string_view request_line = head.substr(0, eol);
    std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
    // Splits at the first and last space, so a target containing spaces is kept whole; one space
    // alone is rejected.
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = request_line.substr(sp2 + 1);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      req.header_lines.emplace_back(line);
      size_t colon = line.find(':');
      // Lines without a colon stay in header_lines but get no name/value pair.
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                               std::string(Trim(line.substr(colon + 1))));
    }
    buf.erase(0, head_len);

    auto expect = req.Header("Expect");
    // 100 Continue goes out before the body is read and before the handler sees the request.
    if (expect && SameName(*expect, "100-continue")) {
      if (!Send(c, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    auto te = req.Header("Transfer-Encoding");
    // Chunked wins over Content-Length, and any value containing "chunked", such as "gzip,
    // chunked", counts.
    if (te && te->find("chunked") != std::string_view::npos) {
      if (!ReadChunked(c, buf, req.body)) return false;
    } else if (auto cl = req.Header("Content-Length")) {
      size_t n = 0;
      for (char ch : *cl) {
        // Only digits are accepted; an empty value reads as a zero-length body.
        if (ch < '0' || ch > '9') return false;
        n = n * 10 + static_cast<size_t>(ch - '0');
      }
      if (!ReadAtLeast(c, buf, n)) return false;
      req.body = buf.substr(0, n);
      buf.erase(0, n);
    }

    StandinHandler script;
    StandinReply reply;
    {
      std::lock_guard lock(mu);
      // Recorded before the script runs, so WaitForRequests can return while the reply is still
      // pending.
      requests.push_back(req);
      script = handler;
      reply = default_reply;
    }
    cv.notify_all();
    // The script runs on copies and without mu, so it may block or call the server's setters; if
    // it throws, Serve ends the connection.
    if (script) reply = script(req);

    // No reply is sent; Serve closes the connection after Stop.
    if (reply.hold) {
      WaitForStop();
      return false;
    }
    if (!Pause(reply.header_delay) || !WaitGate(reply.header_gate)) return false;

    const bool head_only = req.method == "HEAD";
    const bool pieces = !reply.pieces.empty();
    // Pieces are framed as chunks unless the reply already carries a Content-Length, which is then
    // trusted as given.
    const bool chunked = pieces && !Find(reply.headers, "Content-Length");
    std::string out = StrCat("HTTP/1.1 ", reply.status, " ",
                             reply.reason.empty() ? Reason(reply.status) : reply.reason, "\r\n");
    for (const auto& [n, v] : reply.headers) StrAppend(out, n, ": ", v, "\r\n");
    // 1xx, 204 and 304 never get an automatic Content-Length or a body.
    const bool no_body_status =
        reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
    if (!pieces && !no_body_status && !Find(reply.headers, "Content-Length")) {
      StrAppend(out, "Content-Length: ", reply.body.size(), "\r\n");
    }
    // A HEAD reply keeps the other headers but omits Transfer-Encoding.
    if (chunked && !head_only) out += "Transfer-Encoding: chunked\r\n";
    // A client's "Connection: close", HTTP/1.0 or truncation also end the connection, but only
    // reply.close puts the header on the wire.
    const bool close = reply.close || SameName(req.Header("Connection").value_or(""), "close") ||
                       req.version == "HTTP/1.0" || reply.close_after_body_bytes.has_value();
    if (reply.close) out += "Connection: close\r\n";
    out += "\r\n";

    if (head_only || no_body_status) return Send(c, out) && !close;
    // With no pieces, a body of 1000 and a limit of 100 announces Content-Length: 1000, sends 100
    // bytes, then closes. Pieces are ignored here.
    if (reply.close_after_body_bytes) {
      size_t n = std::min(*reply.close_after_body_bytes, reply.body.size());
      Send(c, out, std::string_view(reply.body).substr(0, n));
      return false;
    }
    // Head and whole body go out in one gathered write.
    if (!pieces) return Send(c, out, reply.body) && !close;
    if (!Send(c, out)) return false;
    // Each piece waits for its pause and gate first; empty pieces send nothing, so they serve as
    // pure delays and never form a terminating zero chunk by mistake.
    for (const StandinPiece& p : reply.pieces) {
      if (!Pause(p.pause) || !WaitGate(p.gate)) return false;
      if (p.bytes.empty()) continue;
      // For example "hello" is framed as "5\r\nhello\r\n".
      std::string piece = chunked ? StrCat(Hex(p.bytes.size()), "\r\n", p.bytes, "\r\n") : p.bytes;
      if (!Send(c, piece)) return false;
    }
    if (chunked && !Send(c, "0\r\n\r\n")) return false;
    return !close;
  }
};

Result<StandinTls> StandinTls::SelfSigned() { return SelfSigned({}); }

Result<StandinTls> StandinTls::SelfSigned(const std::vector<std::string>& dns_names) {
  // The loopback names are always present; extra names are appended to this config string.
  std::string alt_names = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const std::string& name : dns_names) {
    // Commas, colons and whitespace would split or alter the subjectAltName list, so such names
    // are rejected.
    if (name.empty() || name.find_first_of(", :\r\n") != std::string::npos) {
      return Fail(ErrorKind::kInvalidArgument, "certificate host name");
    }
    alt_names += StrCat(",DNS:", name);
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  struct Free {
    EVP_PKEY* key;
    X509* cert;
    ~Free() {
      EVP_PKEY_free(key);
      X509_free(cert);
    }
  } free_all{key, cert};
  if (key == nullptr || cert == nullptr) return Fail(ErrorKind::kInternal, "key generation");
  // Version value 2 means X.509 v3. Validity runs from one hour before now to 24 hours after.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qor stand-in"), -1, -1, 0);
  // Issuer equals subject, so the certificate is self-signed; CA:TRUE and keyCertSign let clients
  // use it directly as their trust anchor.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> kExtensions[] = {
      {NID_subject_alt_name, alt_names.c_str()},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
  };
  for (const auto& [nid, value] : kExtensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) return Fail(ErrorKind::kInternal, "certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) {
    return Fail(ErrorKind::kInternal, "certificate signing");
  }
  // Writes through a memory BIO and returns an empty string when the write fails, which the check
  // below turns into an error.
  auto pem = [](auto write) -> std::string {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    if (write(bio) == 1) {
      char* data = nullptr;
      long len = BIO_get_mem_data(bio, &data);
      out.assign(data, static_cast<size_t>(len));
    }
    BIO_free(bio);
    return out;
  };
  StandinTls tls;
  tls.cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  tls.key_pem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (tls.cert_pem.empty() || tls.key_pem.empty()) {
    return Fail(ErrorKind::kInternal, "certificate encoding");
  }
  return tls;
}

StandinHttp::StandinHttp() : impl_(std::make_unique<Impl>()) {}

Status StandinHttp::StartTls(StandinTls tls) {
  // The context is built and checked before taking mu; Start later repeats the started check under
  // its own lock.
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  // Handshakes below TLS 1.2 are refused.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->use_certificate_chain(asio::buffer(tls.cert_pem), ec);
  if (!ec) ctx->use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem, ec);
  if (ec) return Fail(ErrorKind::kInvalidArgument, StrCat("stand-in TLS: ", ec.message()));
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started) return Fail(ErrorKind::kInternal, "stand-in already started");
    impl_->tls = std::move(ctx);
  }
  return Start();
}

StandinHttp::~StandinHttp() { Stop(); }

Status StandinHttp::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return Fail(ErrorKind::kInternal, "stand-in already started");
  boost::system::error_code ec;
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  // Port 0 lets the system choose a free port, read back just below.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(ErrorKind::kUnavailable, StrCat("stand-in listen: ", ec.message()));
  impl_->port = acceptor->local_endpoint(ec).port();
  impl_->acceptor = std::move(acceptor);
  impl_->started = true;
  // The thread holds a raw Impl pointer; the destructor's Stop joins it before Impl is destroyed.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
  return Ok();
}

void StandinHttp::Stop() {
  std::vector<std::shared_ptr<StandinGate::State>> gates;
  {
    std::lock_guard lock(impl_->mu);
    // Returns at once when never started or already stopping, which makes repeated calls and the
    // destructor harmless.
    if (!impl_->started || impl_->stopping) return;
    impl_->stopping = true;
    // Wakes the blocked accept; the descriptor stays valid until the thread is joined.
    ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
    for (auto& c : impl_->connections) {
      // Shutdown, not close, wakes blocked reads while keeping descriptors valid; each serving
      // thread closes its own socket.
      if (!c->closed) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
    }
    // Gates are copied under mu and opened outside it, because each gate has its own lock.
    gates = impl_->gates;
  }
  impl_->cv.notify_all();
  for (auto& g : gates) {
    {
      std::lock_guard lock(g->mu);
      g->open = true;
    }
    g->cv.notify_all();
  }
  // The accept thread is joined first; after it, the list no longer changes and is walked without
  // mu.
  impl_->accept_thread.join();
  // No connection is added after the accept thread ended.
  for (auto& c : impl_->connections) c->thread.join();
  boost::system::error_code ec;
  impl_->acceptor->close(ec);
}

void StandinHttp::SetHandler(StandinHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void StandinHttp::SetDefaultReply(StandinReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->default_reply = std::move(reply);
}

void StandinHttp::SetHoldConnections(bool hold) {
  std::lock_guard lock(impl_->mu);
  impl_->hold = hold;
}

StandinGate StandinHttp::MakeGate() {
  auto state = std::make_shared<StandinGate::State>();
  std::lock_guard lock(impl_->mu);
  // A gate made after Stop starts is already open, so nothing can wait on it forever.
  if (impl_->stopping) state->open = true;
  // Registered so Stop can open it; the list lasts as long as the server.
  impl_->gates.push_back(state);
  return StandinGate(state);
}

std::string StandinHttp::base_url() const {
  // Uses the IPv4 loopback literal the acceptor is bound to.
  return StrCat(impl_->tls ? "https" : "http", "://127.0.0.1:", static_cast<unsigned>(impl_->port));
}

uint16_t StandinHttp::port() const { return impl_->port; }

std::vector<StandinRequest> StandinHttp::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t StandinHttp::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

int StandinHttp::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

bool StandinHttp::WaitForRequests(size_t n, Nanos timeout) const {
  std::unique_lock lock(impl_->mu);
  // Woken by the notifications in ServeOne and AcceptLoop; the predicate covers spurious wakeups,
  // and its last value is the result.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

bool StandinHttp::WaitForConnections(int n, Nanos timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->accepted >= n; });
}

}  // namespace qor::testkit
