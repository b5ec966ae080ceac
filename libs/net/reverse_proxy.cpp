#include "libs/net/reverse_proxy.hpp"

// g++ 12 misreads Asio's recycling coroutine-frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "libs/base/strcat.hpp"
#include "libs/net/internal/later.hpp"
#include "libs/net/internal/upgrade.hpp"

namespace qor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> ListTokens(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (std::string_view value : headers.Values(name)) {
    while (true) {
      std::size_t comma = value.find(',');
      std::string_view entry = TrimBlanks(value.substr(0, comma));
      if (!entry.empty()) out.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The Upgrade value when Connection carries the "upgrade" token, else empty.
std::string UpgradeType(const Headers& headers) {
  for (const std::string& token : ListTokens(headers, "Connection")) {
    if (EqualsIgnoreCase(token, "upgrade")) {
      return std::string(TrimBlanks(headers.Get("Upgrade").value_or("")));
    }
  }
  return {};
}

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

std::optional<HostPort> SplitHostPort(std::string_view text) {
  HostPort hp;
  std::string_view port;
  if (text.starts_with('[')) {
    std::size_t end = text.find("]:");
    if (end == std::string_view::npos) return std::nullopt;
    hp.host = std::string(text.substr(1, end - 1));
    port = text.substr(end + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    hp.host = std::string(text.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return std::nullopt;
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  if (hp.host.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() ||
      value == 0 || value > 65535) {
    return std::nullopt;
  }
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

// Joins with exactly one '/' between the parts; the result begins with '/'.
std::string JoinSlash(std::string_view a, std::string_view b) {
  bool a_slash = !a.empty() && a.back() == '/';
  bool b_slash = !b.empty() && b.front() == '/';
  std::string out;
  if (a_slash && b_slash) {
    out = StrCat(a, b.substr(1));
  } else if (!a_slash && !b_slash) {
    out = StrCat(a, "/", b);
  } else {
    out = StrCat(a, b);
  }
  if (!out.starts_with('/')) out.insert(out.begin(), '/');
  return out;
}

// An idle connection kept on the event loop of the network thread that used it last.
struct IdleSocket {
  explicit IdleSocket(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool taken = false;  // used on the socket's event loop only
};

// Idle keep-alive connections, kept apart by upstream ("host:port") since the rewrite hook
// may send each request elsewhere. Blocking requests each drive a private event loop, so
// theirs are kept as bare descriptors and checked when taken. Requests on a network thread
// keep theirs registered with that thread's loop and watched, so a close by the upstream is
// noticed without a system call when the connection is reused. Thread-safe.
class IdlePool {
 public:
  IdlePool(std::size_t max_idle, std::size_t max_per_upstream)
      : max_idle_(max_idle), max_per_upstream_(max_per_upstream) {}

  // On the event loop of `ex`: an idle connection of that loop moved into `into`.
  bool TakeWatched(const std::string& upstream, const asio::any_io_executor& ex,
                   tcp::socket& into) {
    std::shared_ptr<IdleSocket> idle;
    {
      std::lock_guard lock(mu_);
      auto bucket = buckets_.find(upstream);
      if (bucket == buckets_.end()) return false;
      auto& list = bucket->second.watched[&asio::query(ex, asio::execution::context)];
      while (!idle && !list.empty()) {
        idle = list.back().lock();
        list.pop_back();
      }
    }
    if (!idle) return false;
    idle->taken = true;
    error_code ignored;
    idle->socket.cancel(ignored);
    into = std::move(idle->socket);
    return true;
  }

  // On the socket's event loop. The pending wait owns the connection, so it goes with its
  // event loop and never outlives it.
  void PutWatched(const std::string& upstream, tcp::socket socket) {
    const void* loop = &asio::query(socket.get_executor(), asio::execution::context);
    auto idle = std::make_shared<IdleSocket>(std::move(socket));
    {
      std::lock_guard lock(mu_);
      if (!RoomLocked(upstream)) return;
      buckets_[upstream].watched[loop].push_back(idle);
    }
    // Readable means the upstream closed it (or sent what nobody asked for): either ends it.
    idle->socket.async_wait(tcp::socket::wait_read, [idle](error_code ec) {
      if (idle->taken || ec == asio::error::operation_aborted) return;
      error_code ignored;
      idle->socket.close(ignored);
    });
  }

  ~IdlePool() {
    for (auto& [upstream, bucket] : buckets_) {
      for (int fd : bucket.fds) ::close(fd);
    }
  }
  // A connection to upstream the peer has not closed (nor sent anything on), or -1.
  int Take(const std::string& upstream) {
    std::lock_guard lock(mu_);
    auto bucket = buckets_.find(upstream);
    if (bucket == buckets_.end()) return -1;
    std::vector<int>& fds = bucket->second.fds;
    while (!fds.empty()) {
      int fd = fds.back();
      fds.pop_back();
      char b;
      ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fd;
      ::close(fd);
    }
    return -1;
  }
  void Put(const std::string& upstream, int fd) {
    std::lock_guard lock(mu_);
    if (!RoomLocked(upstream)) {
      ::close(fd);
      return;
    }
    buckets_[upstream].fds.push_back(fd);
  }

 private:
  struct Bucket {
    std::vector<int> fds;
    // By event loop.
    std::unordered_map<const void*, std::vector<std::weak_ptr<IdleSocket>>> watched;
  };

  // Whether one more idle connection to upstream stays within both limits; drops the
  // entries of connections that closed meanwhile, and upstreams left without any (runtimes
  // come and go on new ports). Callers hold mu_.
  bool RoomLocked(const std::string& upstream) {
    std::size_t total = 0;
    std::size_t here = 0;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      Bucket& bucket = it->second;
      std::size_t n = bucket.fds.size();
      for (auto& [loop, list] : bucket.watched) {
        std::erase_if(list, [](const std::weak_ptr<IdleSocket>& w) { return w.expired(); });
        n += list.size();
      }
      std::erase_if(bucket.watched, [](const auto& entry) { return entry.second.empty(); });
      total += n;
      if (it->first == upstream) here = n;
      it = n == 0 && it->first != upstream ? buckets_.erase(it) : std::next(it);
    }
    return total < max_idle_ && here < max_per_upstream_;
  }

  const std::size_t max_idle_;
  const std::size_t max_per_upstream_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // guarded by mu_
};

// The upstream connection of one request. A handler on a worker drives it with a private
// io_context on its own thread (then the body streamer does); a handler on the network
// thread drives it with the client connection's executor, without blocking.
struct Upstream {
  explicit Upstream(const asio::any_io_executor* client)
      : own(client ? std::nullopt : std::make_optional<asio::io_context>(1)),
        stream(client ? *client : asio::any_io_executor(own->get_executor())) {}

  std::shared_ptr<IdlePool> pool;  // where the connection goes back when the reply is done
  std::string pool_key;            // its upstream there
  std::optional<asio::io_context> own;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::atomic<bool> canceled{false};
  CancelRegistration cancel;  // last member: removed before the rest goes away

  tcp::socket& socket() { return stream.socket(); }

  // What a step's error means for the request: a timeout or the client leaving.
  error_code Outcome(error_code ec) const {
    if (ec == beast::error::timeout) return asio::error::timed_out;
    if (canceled && ec) return asio::error::operation_aborted;
    return ec;
  }

  void ExpireAfter(Nanos timeout) {
    if (timeout > Nanos::zero()) {
      stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    } else {
      stream.expires_never();
    }
  }

  // Blocking mode: runs the posted work to completion on the calling thread.
  void RunOwn() {
    own->restart();
    own->run();
  }
};

// Hands the connection back for the next request when the reply ended cleanly and the
// upstream keeps it open.
void Release(Upstream& up) {
  if (!up.pool || up.canceled || !up.parser || !up.parser->is_done() ||
      !up.parser->get().keep_alive() || up.buffer.size() != 0) {
    return;
  }
  if (!up.own) {
    up.pool->PutWatched(up.pool_key, std::move(up.socket()));
    return;
  }
  error_code ec;
  int fd = up.socket().release(ec);
  if (!ec && fd >= 0) up.pool->Put(up.pool_key, fd);
}

// Reads the next piece of the reply body into data[0, size); done(ec, bytes).
template <class Done>
void ReadPiece(Upstream& up, char* data, std::size_t size, Done done) {
  auto& body = up.parser->get().body();
  body.data = data;
  body.size = size;
  up.stream.expires_never();
  http::async_read_some(up.stream, up.buffer, *up.parser,
                        [&up, size, done = std::move(done)](error_code ec, std::size_t) mutable {
                          if (ec == http::error::need_buffer) ec = {};
                          done(ec, size - up.parser->get().body().size);
                        });
}

// Copies bytes both ways between the client and the upstream until either side closes.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(asio::any_io_executor executor, tcp::socket client, tcp::socket upstream)
      : strand_(asio::make_strand(executor)),
        client_(std::move(client)),
        upstream_(std::move(upstream)) {}

  void Start(std::string to_client, std::string to_upstream) {
    to_client_ = std::move(to_client);
    to_upstream_ = std::move(to_upstream);
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      asio::async_write(self->client_, asio::buffer(self->to_client_),
                        asio::bind_executor(self->strand_, [self](error_code ec, std::size_t) {
                          if (ec) return self->CloseBoth();
                          self->Pump(self->upstream_, self->client_, self->down_);
                        }));
      if (self->to_upstream_.empty()) {
        self->Pump(self->client_, self->upstream_, self->up_);
        return;
      }
      asio::async_write(self->upstream_, asio::buffer(self->to_upstream_),
                        asio::bind_executor(self->strand_, [self](error_code ec, std::size_t) {
                          if (ec) return self->CloseBoth();
                          self->Pump(self->client_, self->upstream_, self->up_);
                        }));
    });
  }

 private:
  using Buffer = std::array<char, 16 * 1024>;

  void Pump(tcp::socket& from, tcp::socket& to, Buffer& buf) {
    auto self = shared_from_this();
    from.async_read_some(
        asio::buffer(buf),
        asio::bind_executor(strand_, [self, &from, &to, &buf](error_code ec, std::size_t n) {
          if (ec) return self->CloseBoth();
          asio::async_write(to, asio::buffer(buf.data(), n),
                            asio::bind_executor(self->strand_,
                                                [self, &from, &to, &buf](error_code ec,
                                                                         std::size_t) {
                                                  if (ec) return self->CloseBoth();
                                                  self->Pump(from, to, buf);
                                                }));
        }));
  }

  void CloseBoth() {
    error_code ignored;
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    client_.close(ignored);
    upstream_.shutdown(tcp::socket::shutdown_both, ignored);
    upstream_.close(ignored);
  }

  asio::any_io_executor strand_;  // a strand, type-erased
  tcp::socket client_;
  tcp::socket upstream_;
  std::string to_client_;
  std::string to_upstream_;
  Buffer up_{};
  Buffer down_{};
};

constexpr std::uint64_t kInlineBodyBytes = 64 * 1024;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The reply head, and whether its body is still to be read from the upstream.
struct Forwarded {
  Response res;
  bool body_follows = false;
};

struct Proxy {
  ReverseProxyOptions options;
  HostPort upstream;
  std::shared_ptr<IdlePool> pool;

  Response Fault(const Request& req, Error error) const {
    if (options.on_error) return options.on_error(req, error);
    Response r;
    r.status = 502;
    return r;
  }
};

Headers FieldsOf(const http::response_parser<http::buffer_body>::value_type& msg) {
  Headers out;
  for (const auto& f : msg) {
    out.Add(std::string_view(f.name_string().data(), f.name_string().size()),
            std::string_view(f.value().data(), f.value().size()));
  }
  return out;
}

std::string ClientHost(std::string_view remote_addr) {
  if (auto hp = SplitHostPort(remote_addr)) return hp->host;
  return {};
}

void StreamBody(Upstream& up, BodyWriter& writer) {
  std::array<char, 16 * 1024> buf;
  while (!up.parser->is_done()) {
    if (up.canceled) return;  // the client went away
    error_code ec;
    std::size_t n = 0;
    ReadPiece(up, buf.data(), buf.size(), [&](error_code e, std::size_t got) {
      ec = e;
      n = got;
    });
    up.RunOwn();
    if (n > 0 && (!writer.Write(std::string_view(buf.data(), n)) || !writer.Flush())) return;
    if (ec) {
      if (up.canceled) return;
      // The server aborts the reply on an escaped exception, so the client sees a cut
      // body rather than a complete-looking one.
      throw std::runtime_error(StrCat("reverse proxy: upstream body: ", ec.message()));
    }
  }
  Release(up);
}

// The reply body for a server that waits for it on the network thread: piece by piece,
// each passed on as it arrives.
internal::BodyPull PullBody(std::shared_ptr<Upstream> up) {
  auto buf = std::make_shared<std::array<char, 16 * 1024>>();
  return [up = std::move(up), buf](internal::PieceFn deliver) {
    if (up->parser->is_done()) {
      Release(*up);
      deliver(true, {}, true);
      return;
    }
    ReadPiece(*up, buf->data(), buf->size(),
              [up, buf, deliver = std::move(deliver)](error_code ec, std::size_t n) {
                if (ec) return deliver(false, {}, true);
                const bool last = up->parser->is_done();
                if (last) Release(*up);
                deliver(true, std::string_view(buf->data(), n), last);
              });
  };
}

// Connects to the upstream within `limit` (lookup included).
asio::awaitable<error_code> Connect(Upstream& up, const ProxyRequest& out,
                                    const std::optional<asio::ip::address>& literal,
                                    Nanos limit) {
  if (up.canceled) co_return asio::error::operation_aborted;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  if (literal) {
    up.stream.expires_at(deadline);
    auto [ec] = co_await up.stream.async_connect(tcp::endpoint(*literal, out.port), kUse);
    up.stream.expires_never();
    co_return up.Outcome(ec);
  }
  tcp::resolver resolver(up.stream.get_executor());
  asio::steady_timer timer(up.stream.get_executor());
  timer.expires_at(deadline);
  bool timed_out = false;
  timer.async_wait([&timed_out, &resolver](error_code ec) {
    if (ec) return;
    timed_out = true;
    resolver.cancel();
  });
  auto [rec, results] =
      co_await resolver.async_resolve(out.host, std::to_string(out.port), kUse);
  timer.cancel();
  if (timed_out) co_return asio::error::timed_out;
  if (rec) co_return up.Outcome(rec);
  up.stream.expires_at(deadline);
  auto [ec, endpoint] = co_await up.stream.async_connect(results, kUse);
  up.stream.expires_never();
  co_return up.Outcome(ec);
}

// Sends the request and reads the reply head (interim 1xx replies other than 101 skipped).
asio::awaitable<error_code> SendAndReadHead(Upstream& up,
                                            http::request<http::string_body>& outgoing,
                                            bool head, const ReverseProxyOptions& options) {
  if (up.canceled) co_return asio::error::operation_aborted;
  up.ExpireAfter(options.response_header_timeout);
  auto [ec, sent] = co_await http::async_write(up.stream, outgoing, kUse);
  if (ec) co_return up.Outcome(ec);
  for (;;) {
    up.parser.emplace();
    up.parser->header_limit(static_cast<std::uint32_t>(options.max_response_header_bytes));
    up.parser->body_limit(boost::none);
    if (head) up.parser->skip(true);
    auto [hec, n] = co_await http::async_read_header(up.stream, up.buffer, *up.parser, kUse);
    if (hec) co_return up.Outcome(hec);
    int status = static_cast<int>(up.parser->get().result_int());
    if (status < 100 || status >= 200 || status == 101) break;
  }
  up.stream.expires_never();
  co_return error_code{};
}

// Reads a body of known small length whole into `body`.
asio::awaitable<error_code> ReadWhole(Upstream& up, std::string& body, Nanos timeout) {
  auto& sink = up.parser->get().body();
  sink.data = body.data();
  sink.size = body.size();
  up.ExpireAfter(timeout);
  auto [ec, n] = co_await http::async_read(up.stream, up.buffer, *up.parser, kUse);
  up.stream.expires_never();
  if (ec == http::error::need_buffer) ec = {};
  co_return up.Outcome(ec);
}

// The exchange with the upstream up to the reply head (and a small body). Arguments by
// reference: g++ 12 mishandles by-value arguments of co_await-ed calls; the caller keeps
// them alive.
asio::awaitable<Forwarded> Forward(const Proxy& proxy, const Request& req, ProxyRequest& out,
                                   const std::string& upgrade_type,
                                   const std::shared_ptr<Upstream>& up) {
  const ReverseProxyOptions& options = proxy.options;
  Nanos connect_limit = options.connect_timeout;
  if (auto remaining = req.ctx.Remaining()) connect_limit = std::min(connect_limit, *remaining);
  if (connect_limit <= Nanos::zero()) connect_limit = Nanos(1);
  // An address literal needs no lookup: the resolver's own thread would cost more than the
  // whole exchange with a loopback peer.
  std::optional<asio::ip::address> literal;
  {
    error_code ec;
    auto ip = asio::ip::make_address(out.host, ec);
    if (!ec) literal = ip;
  }
  // An upgrade keeps its connection for the tunnel; other requests to an address literal
  // reuse idle connections.
  const bool poolable = literal && !out.upgrade;
  const std::string pool_key = poolable ? StrCat(out.host, ":", out.port) : std::string();
  bool reused = false;
  if (poolable && !up->own) {
    reused = proxy.pool->TakeWatched(pool_key, up->stream.get_executor(), up->socket());
  } else if (poolable) {
    if (int fd = proxy.pool->Take(pool_key); fd >= 0) {
      error_code ec;
      up->socket().assign(literal->is_v6() ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) ::close(fd);
      reused = !ec;
    }
  }
  if (!reused) {
    error_code ec = co_await Connect(*up, out, literal, connect_limit);
    if (ec) {
      co_return Forwarded{proxy.Fault(req, Error(ErrorKind::kUnavailable,
                                                 StrCat("reverse proxy: connect ", out.host,
                                                        ":", out.port, ": ", ec.message())))};
    }
  }

  http::request<http::string_body> outgoing;
  outgoing.method_string(out.method);
  outgoing.target(out.target);
  outgoing.version(11);
  bool had_length = out.headers.Has("Content-Length");
  out.headers.Remove("Content-Length");
  for (const Headers::Field& f : out.headers.fields()) outgoing.insert(f.name, f.value);
  if (!req.body.empty() || had_length) {
    outgoing.set(http::field::content_length, std::to_string(req.body.size()));
    outgoing.body() = req.body;
  }

  const bool head = req.method == "HEAD";
  error_code ec = co_await SendAndReadHead(*up, outgoing, head, options);
  const bool replayable = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
  if (ec && reused && replayable && !up->canceled &&
      (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
       ec == asio::error::broken_pipe)) {
    // The idle connection was closed under us before any reply: once more on a fresh one.
    error_code ignored;
    up->socket().close(ignored);
    up->buffer.consume(up->buffer.size());
    ec = co_await Connect(*up, out, literal, connect_limit);
    if (ec) {
      co_return Forwarded{proxy.Fault(req, Error(ErrorKind::kUnavailable,
                                                 StrCat("reverse proxy: connect ", out.host,
                                                        ":", out.port, ": ", ec.message())))};
    }
    ec = co_await SendAndReadHead(*up, outgoing, head, options);
  }
  if (ec) {
    co_return Forwarded{proxy.Fault(
        req, Error(ErrorKind::kUnavailable, StrCat("reverse proxy: upstream reply: ", ec.message())))};
  }
  if (poolable) {
    up->pool = proxy.pool;
    up->pool_key = pool_key;
  }

  int status = static_cast<int>(up->parser->get().result_int());
  Headers headers = FieldsOf(up->parser->get());
  if (status == 101) {
    if (!out.upgrade ||
        !EqualsIgnoreCase(TrimBlanks(headers.Get("Upgrade").value_or("")), upgrade_type)) {
      co_return Forwarded{proxy.Fault(
          req, Error(ErrorKind::kUnavailable,
                     "reverse proxy: upstream switched to a protocol not asked for"))};
    }
    if (options.rewrite_response) options.rewrite_response(req, status, headers);
    std::string head_text = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const Headers::Field& f : headers.fields()) {
      StrAppend(head_text, f.name, ": ", f.value, "\r\n");
    }
    head_text += "\r\n";
    // Frames the upstream sent right after its 101 were read with the head.
    head_text += beast::buffers_to_string(up->buffer.data());
    up->buffer.consume(up->buffer.size());
    up->cancel = CancelRegistration();

    Forwarded f;
    f.res.status = 101;
    f.res.headers = headers;
    f.res.take_over = [up, head_text = std::move(head_text)](
                          std::unique_ptr<UpgradedConnection> conn) {
      error_code ec;
      if (up->canceled) return;  // the client left while the upstream answered
      auto protocol = up->socket().local_endpoint(ec).protocol();
      if (ec) return;
      auto executor = conn->stream.get_executor();
      tcp::socket upstream(executor);
      upstream.assign(protocol, up->socket().release(ec), ec);
      if (ec) return;
      std::string early = beast::buffers_to_string(conn->buffer.data());
      tcp::socket client = conn->stream.release_socket();
      auto tunnel =
          std::make_shared<Tunnel>(executor, std::move(client), std::move(upstream));
      tunnel->Start(head_text, std::move(early));
    };
    co_return f;
  }

  RemoveHopByHopHeaders(headers);
  if (options.rewrite_response) options.rewrite_response(req, status, headers);
  Forwarded f;
  f.res.status = status;
  f.res.headers = std::move(headers);
  if (up->parser->is_done()) {
    Release(*up);
    co_return f;
  }
  // A small body of declared length is read here, so the reply goes out whole and the
  // connection is free again at once.
  if (auto length = up->parser->content_length(); length && *length <= kInlineBodyBytes) {
    f.res.body.resize(static_cast<std::size_t>(*length));
    ec = co_await ReadWhole(*up, f.res.body, options.response_header_timeout);
    if (ec || !up->parser->is_done()) {
      co_return Forwarded{proxy.Fault(
          req, Error(ErrorKind::kUnavailable,
                     StrCat("reverse proxy: upstream body: ",
                            ec ? ec.message() : std::string("cut short"))))};
    }
    Release(*up);
    co_return f;
  }
  f.body_follows = true;
  co_return f;
}

// What one request needs until its reply head is in; the coroutine refers to it.
struct Call {
  std::shared_ptr<const Proxy> proxy;
  ProxyRequest out;
  std::string upgrade_type;
  std::shared_ptr<Upstream> up;
};

Response Serve(const std::shared_ptr<const Proxy>& proxy, Request& req) {
  const ReverseProxyOptions& options = proxy->options;
  auto call = std::make_shared<Call>();
  call->proxy = proxy;
  ProxyRequest& out = call->out;
  out.host = proxy->upstream.host;
  out.port = proxy->upstream.port;
  out.method = req.method;
  std::string_view path = req.path;
  if (!options.strip_prefix.empty() && path.starts_with(options.strip_prefix)) {
    path.remove_prefix(options.strip_prefix.size());
  }
  out.target = JoinSlash(options.add_prefix, path);
  if (!req.raw_query.empty()) out.target += StrCat("?", req.raw_query);
  out.headers = req.headers;
  call->upgrade_type = UpgradeType(req.headers);
  const std::string& upgrade_type = call->upgrade_type;
  out.upgrade = !upgrade_type.empty();
  RemoveHopByHopHeaders(out.headers);
  if (!req.host.empty()) out.headers.Set("Host", req.host);
  if (options.rewrite_request) {
    Status s = options.rewrite_request(req, out);
    if (!s) return proxy->Fault(req, Wrap(s.error(), "reverse proxy: rewrite request"));
  }
  if (out.upgrade && !upgrade_type.empty()) {
    out.headers.Set("Connection", "Upgrade");
    out.headers.Set("Upgrade", upgrade_type);
  }
  if (options.forwarded_for == ForwardedFor::kAppend) {
    std::string client = ClientHost(req.remote_addr);
    if (!client.empty()) {
      std::string prior;
      for (std::string_view v : out.headers.Values("X-Forwarded-For")) {
        if (!prior.empty()) prior += ", ";
        prior += v;
      }
      out.headers.Set("X-Forwarded-For", prior.empty() ? client : StrCat(prior, ", ", client));
    }
  }

  // On the network thread the exchange runs on the client connection's executor and the
  // server waits for it without a thread; elsewhere this thread drives it and blocks.
  const asio::any_io_executor* client = internal::InlineExecutor();
  call->up = std::make_shared<Upstream>(client);
  {
    std::weak_ptr<Upstream> weak = call->up;
    call->up->cancel = req.ctx.OnCancel([weak] {
      auto u = weak.lock();
      if (!u) return;
      u->canceled = true;
      asio::post(u->stream.get_executor(), [weak] {
        if (auto u2 = weak.lock()) {
          error_code ignored;
          u2->socket().close(ignored);
        }
      });
    });
  }

  if (client != nullptr) {
    Response r;
    r.later = [call, &req](std::shared_ptr<internal::LaterReply> reply) {
      asio::co_spawn(
          reply->executor(), Forward(*call->proxy, req, call->out, call->upgrade_type, call->up),
          [call, reply](std::exception_ptr e, Forwarded f) {
            if (e) {
              reply->Answer(Response::Error(500, "Internal Server Error"));
            } else if (f.body_follows) {
              reply->Answer(std::move(f.res), PullBody(call->up));
            } else {
              reply->Answer(std::move(f.res));
            }
          });
    };
    return r;
  }

  std::optional<Forwarded> f;
  std::exception_ptr failure;
  asio::co_spawn(*call->up->own, Forward(*proxy, req, call->out, upgrade_type, call->up),
                 [&](std::exception_ptr e, Forwarded got) {
                   failure = e;
                   f = std::move(got);
                 });
  call->up->RunOwn();
  if (failure) std::rethrow_exception(failure);
  if (!f) throw std::runtime_error("reverse proxy: exchange did not finish");
  if (f->body_follows) {
    f->res.stream = [up = call->up](BodyWriter& writer) { StreamBody(*up, writer); };
  }
  return std::move(f->res);
}

}  // namespace

void RemoveHopByHopHeaders(Headers& headers) {
  for (const std::string& listed : ListTokens(headers, "Connection")) headers.Remove(listed);
  static constexpr std::string_view kHopByHop[] = {
      "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
      "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};
  for (std::string_view name : kHopByHop) headers.Remove(name);
}

Result<Handler> NewReverseProxy(ReverseProxyOptions options) {
  auto hp = SplitHostPort(options.upstream);
  if (!hp) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("reverse proxy: upstream must be host:port, got \"", options.upstream,
                       "\""));
  }
  auto pool = std::make_shared<IdlePool>(options.max_idle_connections,
                                         options.max_idle_per_upstream);
  auto proxy = std::make_shared<const Proxy>(
      Proxy{std::move(options), std::move(*hp), std::move(pool)});
  return Handler([proxy](Request& req) { return Serve(proxy, req); });
}

}  // namespace qor::net
