#include "libs/net/reverse_proxy.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "libs/base/strcat.hpp"
#include "libs/net/internal/deadline.hpp"
#include "libs/net/internal/later.hpp"
#include "libs/net/internal/upgrade.hpp"
#include "libs/net/internal/wire.hpp"

namespace qor::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// The upstream side runs on an io_context's own executor type: no type-erased executor is
// copied, queried or tracked per operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using SteadyClock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, Executor>;
using Resolver = asio::ip::basic_resolver<tcp, Executor>;

constexpr std::size_t kInlineBodyBytes = 64 * 1024;  // replies up to this are answered whole
constexpr std::size_t kPieceBytes = 16 * 1024;       // a streamed body is passed on in these
constexpr std::size_t kReadBytes = 8 * 1024;
constexpr std::size_t kRoomFields = 8;  // reply fields made room for at first
constexpr std::size_t kMaxRoomFields = 64;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn on each non-empty entry of the comma-separated values of every `name` field until
// it returns true; whether one did.
template <class Fn>
bool AnyToken(const Headers& headers, std::string_view name, Fn&& fn) {
  for (const Headers::Field& f : headers.fields()) {
    if (!EqualsIgnoreCase(f.name, name)) continue;
    std::string_view value = f.value;
    while (true) {
      std::size_t comma = value.find(',');
      std::string_view entry = TrimBlanks(value.substr(0, comma));
      if (!entry.empty() && fn(entry)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool HasField(const Headers& headers, std::string_view name) {
  for (const Headers::Field& f : headers.fields()) {
    if (EqualsIgnoreCase(f.name, name)) return true;
  }
  return false;
}

// The Upgrade value when Connection carries the "upgrade" token, else empty. Points into
// `headers`.
std::string_view UpgradeType(const Headers& headers) {
  if (!AnyToken(headers, "Connection",
                [](std::string_view t) { return EqualsIgnoreCase(t, "upgrade"); })) {
    return {};
  }
  return TrimBlanks(headers.Get("Upgrade").value_or(""));
}

// The fixed hop-by-hop names (RemoveHopByHopHeaders also drops what Connection lists).
bool IsHopByHopName(std::string_view n) {
  switch (n.size()) {
    case 2:
      return EqualsIgnoreCase(n, "TE");
    case 7:
      return EqualsIgnoreCase(n, "Trailer") || EqualsIgnoreCase(n, "Upgrade");
    case 10:
      return EqualsIgnoreCase(n, "Connection") || EqualsIgnoreCase(n, "Keep-Alive");
    case 16:
      return EqualsIgnoreCase(n, "Proxy-Connection");
    case 17:
      return EqualsIgnoreCase(n, "Transfer-Encoding");
    case 18:
      return EqualsIgnoreCase(n, "Proxy-Authenticate");
    case 19:
      return EqualsIgnoreCase(n, "Proxy-Authorization");
    default:
      return false;
  }
}

struct HostPortView {
  std::string_view host;
  uint16_t port = 0;
};

std::optional<HostPortView> SplitHostPort(std::string_view text) {
  HostPortView hp;
  std::string_view port;
  if (text.starts_with('[')) {
    std::size_t end = text.find("]:");
    if (end == std::string_view::npos) return std::nullopt;
    hp.host = text.substr(1, end - 1);
    port = text.substr(end + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    hp.host = text.substr(0, colon);
    if (hp.host.find(':') != std::string_view::npos) return std::nullopt;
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

// The host part of a peer's "ip:port"; empty when it does not split.
std::string_view ClientHost(std::string_view remote_addr) {
  if (auto hp = SplitHostPort(remote_addr)) return hp->host;
  return {};
}

// Appends a and b joined with exactly one '/' between them; the result begins with '/'.
void AppendJoinSlash(std::string& out, std::string_view a, std::string_view b) {
  const bool a_slash = !a.empty() && a.back() == '/';
  const bool b_slash = !b.empty() && b.front() == '/';
  if (!a.empty() && a.front() != '/') out.push_back('/');
  out.append(a);
  if (a_slash && b_slash) {
    out.append(b.substr(1));
    return;
  }
  if (a.empty() && !b_slash) out.push_back('/');
  if (!a.empty() && !a_slash && !b_slash) out.push_back('/');
  out.append(b);
}

// The incoming target as the options map it: strip_prefix off, add_prefix on, query kept.
void AppendTarget(std::string& out, const ReverseProxyOptions& options, const Request& req) {
  std::string_view path = req.path;
  if (!options.strip_prefix.empty() && path.starts_with(options.strip_prefix)) {
    path.remove_prefix(options.strip_prefix.size());
  }
  AppendJoinSlash(out, options.add_prefix, path);
  if (!req.raw_query.empty()) {
    out.push_back('?');
    out.append(req.raw_query);
  }
}

// A line break inside a name or value would start a header of its own upstream: each
// becomes a space.
void CleanFrom(std::string& out, std::size_t from) {
  internal::SpaceOutLineBreaks(out.data() + from, out.size() - from);
}

void AppendClean(std::string& out, std::string_view s) {
  const std::size_t from = out.size();
  out.append(s);
  CleanFrom(out, from);
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t from = out.size();
  out.append(name);
  out.append(": ", 2);
  out.append(value);
  CleanFrom(out, from);
  out.append("\r\n", 2);
}

// How the request's fields become the upstream's: what replaces what.
struct FieldPlan {
  bool drop_hop_by_hop = false;  // the fields are the client's, not yet filtered
  std::string_view host;         // replaces Host when not empty
  std::string_view upgrade;      // when not empty: Connection: Upgrade and Upgrade: <it>
  std::string_view client;       // when not empty: appended to X-Forwarded-For
};

// Appends the header fields, Content-Length for `body_bytes` and the blank line. A replaced
// field keeps the place of its first occurrence (as Headers::Set does); a new one goes last.
void AppendFields(std::string& out, const Headers& headers, const FieldPlan& plan,
                  std::size_t body_bytes) {
  const bool listed = plan.drop_hop_by_hop && HasField(headers, "Connection");
  bool host_done = plan.host.empty();
  bool upgrade_done = plan.upgrade.empty();
  bool connection_done = upgrade_done;
  bool xff_done = plan.client.empty();
  bool had_length = false;
  const auto& fields = headers.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].name;
    if (plan.drop_hop_by_hop &&
        (IsHopByHopName(name) ||
         (listed && AnyToken(headers, "Connection",
                             [&](std::string_view t) { return EqualsIgnoreCase(t, name); })))) {
      continue;
    }
    if (EqualsIgnoreCase(name, "Content-Length")) {
      had_length = true;
      continue;
    }
    if (!plan.host.empty() && EqualsIgnoreCase(name, "Host")) {
      if (!host_done) AppendField(out, "Host", plan.host);
      host_done = true;
      continue;
    }
    if (!plan.upgrade.empty()) {
      if (EqualsIgnoreCase(name, "Connection")) {
        if (!connection_done) AppendField(out, "Connection", "Upgrade");
        connection_done = true;
        continue;
      }
      if (EqualsIgnoreCase(name, "Upgrade")) {
        if (!upgrade_done) AppendField(out, "Upgrade", plan.upgrade);
        upgrade_done = true;
        continue;
      }
    }
    if (!plan.client.empty() && EqualsIgnoreCase(name, "X-Forwarded-For")) {
      if (!xff_done) {
        out.append("X-Forwarded-For: ", 17);
        bool prior = false;  // what was appended so far is not empty
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (!EqualsIgnoreCase(fields[j].name, "X-Forwarded-For")) continue;
          if (prior) out.append(", ", 2);
          AppendClean(out, fields[j].value);
          prior = prior || !fields[j].value.empty();
        }
        if (prior) out.append(", ", 2);
        AppendClean(out, plan.client);
        out.append("\r\n", 2);
      }
      xff_done = true;
      continue;
    }
    AppendField(out, name, fields[i].value);
  }
  if (!host_done) AppendField(out, "Host", plan.host);
  if (!connection_done) AppendField(out, "Connection", "Upgrade");
  if (!upgrade_done) AppendField(out, "Upgrade", plan.upgrade);
  if (!xff_done) AppendField(out, "X-Forwarded-For", plan.client);
  if (body_bytes > 0 || had_length) StrAppend(out, "Content-Length: ", body_bytes, "\r\n");
  out.append("\r\n", 2);
}

// Reads a reply straight into the fields and body the answer is made of, leaving out the
// hop-by-hop fields (except on a 101, which passes its head on whole). The body stops taking
// bytes at `cap` (need_buffer), so a streamed body is passed on in pieces.
class ReplyParser final : public http::basic_parser<false> {
 public:
  ReplyParser(Headers& headers, std::string& body, std::uint32_t header_limit, bool head)
      : headers_(headers), body_(body) {
    this->header_limit(header_limit);
    this->body_limit(boost::none);
    this->eager(true);
    if (head) this->skip(true);
  }

  int status() const { return status_; }
  // A body of known length short enough to be answered whole.
  bool whole() const { return whole_; }
  void set_cap(std::size_t cap) { cap_ = cap; }
  // Removes the fields the reply's Connection named (hop-by-hop by its sender's word).
  void RemoveListed() {
    if (listed_.empty()) return;
    std::string_view rest = listed_;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view entry = TrimBlanks(rest.substr(0, comma));
      if (!entry.empty()) headers_.Remove(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}

  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    status_ = code;
  }

  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code&) override {
    if (header_done_) return;  // trailer fields of a chunked body are not passed on
    if (status_ != 101) {
      switch (name) {
        case http::field::connection:
        case http::field::proxy_connection:
          NoteListed(std::string_view(value.data(), value.size()));
          return;
        case http::field::keep_alive:
        case http::field::proxy_authenticate:
        case http::field::proxy_authorization:
        case http::field::te:
        case http::field::trailer:
        case http::field::transfer_encoding:
        case http::field::upgrade:
          return;
        default:
          break;
      }
    }
    headers_.Add(std::string_view(name_string.data(), name_string.size()),
                 std::string_view(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override {
    header_done_ = true;
    if (this->is_done()) return;
    auto length = this->content_length();
    whole_ = length && *length <= kInlineBodyBytes;
    cap_ = (whole_ || !length) ? kInlineBodyBytes : kPieceBytes;
    if (whole_) body_.reserve(static_cast<std::size_t>(*length));
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return Take(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 error_code& ec) override {
    return Take(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t Take(beast::string_view bytes, error_code& ec) {
    const std::size_t room = cap_ > body_.size() ? cap_ - body_.size() : 0;
    if (room == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(room, bytes.size());
    body_.append(bytes.data(), n);
    return n;
  }

  // Connection values naming more than close and keep-alive are kept for RemoveListed.
  void NoteListed(std::string_view value) {
    std::string_view rest = value;
    bool other = false;
    while (!other && !rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view entry = TrimBlanks(rest.substr(0, comma));
      other = !entry.empty() && !EqualsIgnoreCase(entry, "close") &&
              !EqualsIgnoreCase(entry, "keep-alive");
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!other) return;
    if (!listed_.empty()) listed_.push_back(',');
    listed_.append(value);
  }

  Headers& headers_;
  std::string& body_;
  std::string listed_;
  int status_ = 0;
  bool header_done_ = false;
  bool whole_ = false;
  std::size_t cap_ = kInlineBodyBytes;
};

// Memory for the handler of one pending operation at a time: a connection's reads and its
// writes each have their own, so they never reach malloc (Asio's per-thread cache is small
// and shared with the client side).
class OpMemory {
 public:
  void* Allocate(std::size_t size) {
    if (!used_ && size <= sizeof(storage_)) {
      used_ = true;
      return storage_;
    }
    return ::operator new(size);
  }
  void Deallocate(void* p) {
    if (p == storage_) {
      used_ = false;
      return;
    }
    ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[256];
  bool used_ = false;
};

template <class T>
class OpAllocator {
 public:
  using value_type = T;
  explicit OpAllocator(OpMemory& memory) : memory_(&memory) {}
  template <class U>
  OpAllocator(const OpAllocator<U>& other) : memory_(other.memory_) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory_->Allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) { memory_->Deallocate(p); }
  template <class U>
  bool operator==(const OpAllocator<U>& other) const {
    return memory_ == other.memory_;
  }

 private:
  template <class U>
  friend class OpAllocator;
  OpMemory* memory_;
};

struct Endpoint {
  asio::ip::address address;
  uint16_t port = 0;
  bool operator==(const Endpoint& o) const { return port == o.port && address == o.address; }
};

struct EndpointHash {
  std::size_t operator()(const Endpoint& e) const {
    std::size_t h = e.port;
    if (e.address.is_v4()) {
      h ^= std::hash<uint32_t>()(e.address.to_v4().to_uint()) << 1;
    } else {
      auto bytes = e.address.to_v6().to_bytes();
      h ^= std::hash<std::string_view>()(
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
           << 1;
    }
    return h;
  }
};

class Conn;

// Idle keep-alive connections, kept apart by upstream since the rewrite hook may send each
// request elsewhere. Blocking requests each drive a private event loop, so theirs are kept
// as bare descriptors and checked when taken. Connections of a network thread stay
// registered with its event loop with a read pending, which notices a close by the upstream
// while idle and, once the connection is taken, reads the next reply: reuse costs no system
// call of its own. Limits count both kinds. Thread-safe.
class IdlePool {
 public:
  IdlePool(std::size_t max_idle, std::size_t max_per_upstream)
      : max_idle_(max_idle), max_per_upstream_(max_per_upstream) {}

  ~IdlePool() {
    for (auto& [to, bucket] : buckets_) {
      for (int fd : bucket.fds) ::close(fd);
    }
  }

  // An idle connection of the event loop `loop` to `to`, or null.
  std::shared_ptr<Conn> TakeWatched(const Endpoint& to, const void* loop) {
    std::lock_guard lock(mu_);
    auto it = buckets_.find(to);
    if (it == buckets_.end()) return nullptr;
    Bucket& bucket = it->second;
    for (auto& [owner, list] : bucket.watched) {
      if (owner != loop) continue;
      while (!list.empty()) {
        std::shared_ptr<Conn> conn = list.back().second.lock();
        list.pop_back();
        --bucket.count;
        --total_;
        if (conn) return conn;
      }
      break;
    }
    return nullptr;
  }

  // Keeps `conn` (whose pending read owns it, so that it goes with its event loop and never
  // outlives it); false when that would pass a limit.
  bool PutWatched(const Endpoint& to, const void* loop, const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu_);
    Bucket* bucket = RoomLocked(to);
    if (bucket == nullptr) return false;
    for (auto& [owner, list] : bucket->watched) {
      if (owner == loop) {
        list.emplace_back(conn.get(), conn);
        ++bucket->count;
        ++total_;
        return true;
      }
    }
    bucket->watched.emplace_back();
    bucket->watched.back().first = loop;
    bucket->watched.back().second.emplace_back(conn.get(), conn);
    ++bucket->count;
    ++total_;
    return true;
  }

  // An idle connection that closed.
  void ForgetWatched(const Endpoint& to, const void* loop, const Conn* conn) {
    std::lock_guard lock(mu_);
    auto it = buckets_.find(to);
    if (it == buckets_.end()) return;
    for (auto& [owner, list] : it->second.watched) {
      if (owner != loop) continue;
      for (auto e = list.begin(); e != list.end(); ++e) {
        if (e->first == conn) {
          list.erase(e);
          --it->second.count;
          --total_;
          return;
        }
      }
    }
  }

  // A connection to `to` the peer has not closed (nor sent anything on), or -1.
  int Take(const Endpoint& to) {
    std::lock_guard lock(mu_);
    auto it = buckets_.find(to);
    if (it == buckets_.end()) return -1;
    std::vector<int>& fds = it->second.fds;
    while (!fds.empty()) {
      int fd = fds.back();
      fds.pop_back();
      --it->second.count;
      --total_;
      char b;
      ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fd;
      ::close(fd);
    }
    return -1;
  }

  void Put(const Endpoint& to, int fd) {
    std::lock_guard lock(mu_);
    Bucket* bucket = RoomLocked(to);
    if (bucket == nullptr) {
      ::close(fd);
      return;
    }
    bucket->fds.push_back(fd);
    ++bucket->count;
    ++total_;
  }

 private:
  using Watched = std::vector<std::pair<const Conn*, std::weak_ptr<Conn>>>;
  struct Bucket {
    std::size_t count = 0;  // fds and watched entries
    std::vector<int> fds;
    std::vector<std::pair<const void*, Watched>> watched;  // by event loop
  };

  // The bucket of `to` when one more idle connection stays within both limits, else null.
  // Callers hold mu_.
  Bucket* RoomLocked(const Endpoint& to) {
    if (total_ >= max_idle_ || max_per_upstream_ == 0) {
      // Entries of connections whose event loop went away first.
      PruneLocked();
      if (total_ >= max_idle_ || max_per_upstream_ == 0) return nullptr;
    }
    auto it = buckets_.find(to);
    if (it == buckets_.end()) {
      // A new upstream: drop those left without idle connections (runtimes come and go on
      // new ports).
      std::erase_if(buckets_, [](const auto& entry) { return entry.second.count == 0; });
      it = buckets_.try_emplace(to).first;
    }
    if (it->second.count >= max_per_upstream_) return nullptr;
    return &it->second;
  }

  void PruneLocked() {
    for (auto& [to, bucket] : buckets_) {
      for (auto& [owner, list] : bucket.watched) {
        const std::size_t before = list.size();
        std::erase_if(list, [](const auto& e) { return e.second.expired(); });
        bucket.count -= before - list.size();
        total_ -= before - list.size();
      }
    }
  }

  const std::size_t max_idle_;
  const std::size_t max_per_upstream_;
  std::mutex mu_;
  std::unordered_map<Endpoint, Bucket, EndpointHash> buckets_;  // guarded by mu_
  std::size_t total_ = 0;                                       // guarded by mu_
};

struct Proxy {
  Proxy(ReverseProxyOptions o, std::string host, uint16_t port)
      : options(std::move(o)),
        upstream_host(std::move(host)),
        upstream_port(port),
        pool(std::make_shared<IdlePool>(options.max_idle_connections,
                                        options.max_idle_per_upstream)) {
    error_code ec;
    auto ip = asio::ip::make_address(upstream_host, ec);
    if (!ec) upstream_literal = ip;
  }

  Response Fault(const Request& req, Error error) const {
    if (options.on_error) return options.on_error(req, error);
    Response r;
    r.status = 502;
    return r;
  }

  const ReverseProxyOptions options;
  const std::string upstream_host;
  const uint16_t upstream_port;
  std::optional<asio::ip::address> upstream_literal;  // upstream_host as an address
  const std::shared_ptr<IdlePool> pool;
};

// Where one request goes.
struct Route {
  std::string_view host;
  uint16_t port = 0;
  std::optional<asio::ip::address> literal;  // host as an address: no lookup, poolable
};

Route RouteOf(const Proxy& proxy, const ProxyRequest* out) {
  Route route{proxy.upstream_host, proxy.upstream_port, proxy.upstream_literal};
  if (out == nullptr) return route;
  route.port = out->port;
  if (out->host == proxy.upstream_host) return route;
  route.host = out->host;
  error_code ec;
  auto ip = asio::ip::make_address(out->host, ec);
  route.literal = ec ? std::nullopt : std::make_optional(ip);
  return route;
}

// The request as the rewrite hook sees it, with the defaults applied.
ProxyRequest DefaultProxyRequest(const Proxy& proxy, const Request& req) {
  ProxyRequest out;
  out.host = proxy.upstream_host;
  out.port = proxy.upstream_port;
  out.method = req.method;
  AppendTarget(out.target, proxy.options, req);
  out.headers = req.headers;
  out.upgrade = !UpgradeType(req.headers).empty();
  RemoveHopByHopHeaders(out.headers);
  if (!req.host.empty()) out.headers.Set("Host", req.host);
  return out;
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

// Registering for the client's cancellation costs more than most exchanges with a loopback
// upstream last, so on a network thread only the exchanges still waiting after a tick or two
// register (once the client left, a late registration runs at once). One per event loop,
// used on its thread only; it goes with the loop.
class CancelWatch final : public asio::execution_context::service {
 public:
  // Intrusive, so that an exchange joins and leaves without allocating.
  struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;
    uint64_t tick = 0;
    bool linked = false;
    virtual void Register() = 0;

   protected:
    ~Link() = default;
  };

  static inline asio::execution_context::id id;

  explicit CancelWatch(asio::io_context& io) : service(io), timer_(io.get_executor()) {}

  void Add(Link& link) {
    link.tick = tick_;
    link.prev = tail_;
    link.next = nullptr;
    (tail_ ? tail_->next : head_) = &link;
    tail_ = &link;
    link.linked = true;
    if (!armed_) Arm();
  }

  void Remove(Link& link) {
    if (!link.linked) return;
    (link.prev ? link.prev->next : head_) = link.next;
    (link.next ? link.next->prev : tail_) = link.prev;
    link.prev = link.next = nullptr;
    link.linked = false;
  }

 private:
  static constexpr auto kTick = std::chrono::milliseconds(20);

  void shutdown() override {
    timer_.cancel();
    while (head_ != nullptr) Remove(*head_);
  }

  void Arm() {
    armed_ = true;
    timer_.expires_after(kTick);
    timer_.async_wait([this](error_code ec) {
      if (ec) return;
      armed_ = false;
      ++tick_;
      // Those added before the previous tick have waited at least a whole one.
      while (head_ != nullptr && head_->tick + 1 < tick_) {
        Link& link = *head_;
        Remove(link);
        link.Register();
      }
      if (head_ != nullptr) Arm();
    });
  }

  Timer timer_;
  Link* head_ = nullptr;  // oldest first
  Link* tail_ = nullptr;
  uint64_t tick_ = 0;
  bool armed_ = false;
};

// The body of a reply answered on the network thread, as the server pulls it; it keeps the
// connection (and the last piece, once the connection went back to the pool) meanwhile.
struct BodyStream {
  explicit BodyStream(std::shared_ptr<Conn> c, uint64_t s) : conn(std::move(c)), serial(s) {}
  ~BodyStream();
  std::shared_ptr<Conn> conn;
  uint64_t serial;
  std::string last;
};

// One upstream connection and the exchange it carries, reused from request to request with
// its buffers and parser. A handler on the network thread drives it on the client
// connection's event loop (which runs one handler at a time, as the server's loops do) and
// answers through the later reply; on a worker it runs on a private event loop that the
// worker drives while it blocks.
class Conn final : public std::enable_shared_from_this<Conn>, private CancelWatch::Link {
 public:
  Conn(std::shared_ptr<const Proxy> proxy, asio::io_context& io,
       std::unique_ptr<asio::io_context> own = nullptr)
      : own_(std::move(own)),
        proxy_(std::move(proxy)),
        executor_(io.get_executor()),
        socket_(executor_),
        deadline_(executor_),
        buffer_(proxy_->options.max_response_header_bytes + kReadBytes) {
    buffer_.reserve(kReadBytes);
    if (!own_) watch_ = &asio::use_service<CancelWatch>(io);
  }

  // Still linked means the watch has not shut down yet.
  ~Conn() {
    if (watch_ != nullptr && linked) watch_->Remove(*this);
  }

  // Worker mode: a kept descriptor to use instead of connecting.
  void Adopt(int fd, const asio::ip::address& to) {
    error_code ec;
    socket_.assign(to.is_v6() ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) ::close(fd);
  }

  // Sends `req` (as the hook rewrote it when `out` is set) and answers through `reply`, or,
  // without one, into answer() for the worker driving the private loop.
  void Start(Request& req, std::shared_ptr<ProxyRequest> out, const Route& route,
             std::shared_ptr<internal::LaterReply> reply) {
    ++serial_;
    req_ = &req;
    out_ = std::move(out);
    reply_ = std::move(reply);
    route_ = route;
    upgrade_type_ = UpgradeType(req.headers);
    upgrade_ = out_ ? out_->upgrade : !upgrade_type_.empty();
    poolable_ = route_.literal.has_value() && !upgrade_;
    head_request_ = req.method == "HEAD";
    replayable_ = req.method == "GET" || head_request_ || req.method == "OPTIONS";
    connect_limit_ = proxy_->options.connect_timeout;
    if (auto remaining = req.ctx.Remaining()) {
      connect_limit_ = std::min(connect_limit_, *remaining);
    }
    if (connect_limit_ <= Nanos::zero()) connect_limit_ = Nanos(1);
    state_ = State::kBusy;
    phase_ = Phase::kConnect;
    answered_ = false;
    body_follows_ = false;
    failed_ = false;
    timed_out_ = false;
    got_reply_bytes_ = false;
    read_deferred_ = false;
    canceled_.store(false, std::memory_order_relaxed);
    FormatRequest();
    NextParser();
    if (watch_ != nullptr) {
      watch_->Add(*this);
    } else {
      Register();
    }
    if (socket_.is_open()) {
      reused_ = true;
      Send();
    } else {
      reused_ = false;
      Connect();
    }
  }

  bool answered() const { return answered_; }
  bool body_follows() const { return body_follows_; }
  Response TakeAnswer() { return std::move(answer_); }

  // Worker mode: runs the private loop until `done` holds or nothing is left to run.
  template <class Pred>
  void RunOwnUntil(Pred done) {
    own_->restart();
    while (!done()) {
      if (own_->run_one() == 0) break;
    }
  }

  // Worker mode, once the exchange is over for the worker: runs what is still queued on the
  // private loop (handlers of aborted operations, which hold the connection that holds the
  // loop), so that the connection can go.
  void Drain() {
    if (phase_ != Phase::kNone) EndExchange();
    Close();
    own_->restart();
    own_->poll();
  }

  // Worker mode: passes the body on piece by piece, blocking.
  void StreamTo(BodyWriter& writer) {
    for (;;) {
      if (canceled_.load()) return;  // the client went away
      bool got = false;
      bool ok = false;
      bool last = true;
      std::string_view piece;
      Pull(
          [&](bool o, std::string_view p, bool l) {
            got = true;
            ok = o;
            piece = p;
            last = l;
          },
          nullptr);
      RunOwnUntil([&] { return got; });
      if (!got) throw std::runtime_error("reverse proxy: upstream body did not finish");
      if (!piece.empty() && (!writer.Write(piece) || !writer.Flush())) return;
      if (!ok) {
        if (canceled_.load()) return;
        // The server aborts the reply on an escaped exception, so the client sees a cut
        // body rather than a complete-looking one.
        throw std::runtime_error(StrCat("reverse proxy: upstream body: ", failure_));
      }
      if (last) return;
    }
  }

  // The next piece of a streamed body for `deliver`; `stream` (network mode) takes the last
  // piece, since the connection may serve another request before that piece is written.
  void Pull(internal::PieceFn deliver, const std::shared_ptr<BodyStream>& stream) {
    if (stream && stream->serial != serial_) return deliver(false, {}, true);
    if (phase_ != Phase::kStream || failed_) return deliver(false, {}, true);
    piece_.clear();  // the previous piece has been written
    pull_ = std::move(deliver);
    stream_ = stream;
    Guard([&] {
      if (!body_.empty() || parser_->is_done()) return DeliverPiece();
      Parse();
    });
  }

  // The server let go of a streamed body (written, or given up).
  void EndBody(uint64_t serial) {
    if (serial != serial_ || phase_ != Phase::kStream) return;
    pull_ = nullptr;
    EndExchange();
    Close();
  }

 private:
  enum class State { kBusy, kIdle, kClosed };
  enum class Phase { kConnect, kHead, kBody, kStream, kNone };

  // --- the request head ---

  void FormatRequest() {
    const Request& req = *req_;
    const ReverseProxyOptions& options = proxy_->options;
    head_.clear();
    FieldPlan plan;
    if (options.forwarded_for == ForwardedFor::kAppend) plan.client = ClientHost(req.remote_addr);
    if (out_ == nullptr) {
      head_.append(req.method);
      head_.push_back(' ');
      AppendTarget(head_, options, req);
      head_.append(" HTTP/1.1\r\n");
      plan.drop_hop_by_hop = true;
      plan.host = req.host;
      plan.upgrade = upgrade_type_;
      AppendFields(head_, req.headers, plan, req.body.size());
      return;
    }
    AppendClean(head_, out_->method);
    head_.push_back(' ');
    AppendClean(head_, out_->target);
    head_.append(" HTTP/1.1\r\n");
    if (out_->upgrade) plan.upgrade = upgrade_type_;
    AppendFields(head_, out_->headers, plan, req.body.size());
  }

  // --- connecting and sending ---

  void Connect() {
    phase_ = Phase::kConnect;
    SetDeadline(connect_limit_);
    const uint64_t gen = gen_;
    if (route_.literal) {
      socket_.async_connect(tcp::endpoint(*route_.literal, route_.port),
                            [self = shared_from_this(), gen](error_code ec) {
                              if (gen != self->gen_) return;
                              self->Guard([&] { self->OnConnected(ec); });
                            });
      return;
    }
    resolver_.emplace(executor_);
    resolver_->async_resolve(
        route_.host, std::to_string(route_.port),
        [self = shared_from_this(), gen](error_code ec, tcp::resolver::results_type results) {
          if (gen != self->gen_) return;
          if (ec) return self->Guard([&] { self->Failed(ec); });
          asio::async_connect(self->socket_, results,
                              [self, gen](error_code ec, const tcp::endpoint&) {
                                if (gen != self->gen_) return;
                                self->Guard([&] { self->OnConnected(ec); });
                              });
        });
  }

  void OnConnected(error_code ec) {
    resolver_.reset();
    if (ec) return Failed(ec);
    Send();
  }

  void Send() {
    phase_ = Phase::kHead;
    SetDeadline(proxy_->options.response_header_timeout);
    write_pending_ = true;
    sent_ = 0;
    WriteMore();
  }

  // A request is short: one write_some sends it, without a composed operation around it.
  void WriteMore() {
    std::string_view head = head_;
    std::string_view body = req_->body;
    if (sent_ < head.size()) {
      head.remove_prefix(sent_);
    } else {
      body.remove_prefix(sent_ - head.size());
      head = {};
    }
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                    asio::buffer(body.data(), body.size())};
    socket_.async_write_some(
        buffers, asio::bind_allocator(OpAllocator<char>(write_memory_),
                                      [self = shared_from_this(), gen = gen_](error_code ec,
                                                                              std::size_t n) {
                                        if (gen != self->gen_) return;
                                        self->Guard([&] { self->OnWrote(ec, n); });
                                      }));
  }

  void OnWrote(error_code ec, std::size_t n) {
    sent_ += n;
    if (!ec && sent_ < head_.size() + req_->body.size()) return WriteMore();
    OnSent(ec);
  }

  void OnSent(error_code ec) {
    write_pending_ = false;
    if (ec) return Failed(ec);
    if (read_deferred_) {
      read_deferred_ = false;
      return OnReadResult(deferred_ec_);
    }
    if (!read_pending_) StartRead();
  }

  // --- reading ---

  void StartRead() {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return Failed(http::error::header_limit);
    const std::size_t want =
        std::min(room, std::max(kReadBytes, buffer_.capacity() - buffer_.size()));
    read_pending_ = true;
    socket_.async_read_some(
        buffer_.prepare(want),
        asio::bind_allocator(OpAllocator<char>(read_memory_),
                             [self = shared_from_this(), gen = gen_](error_code ec, std::size_t n) {
                               if (gen != self->gen_) return;
                               self->Guard([&] { self->OnRead(ec, n); });
                             }));
  }

  void OnRead(error_code ec, std::size_t n) {
    read_pending_ = false;
    buffer_.commit(n);
    if (state_ == State::kIdle) {
      // Closed by the upstream, or bytes nobody asked for: either ends it.
      proxy_->pool->ForgetWatched(Endpoint{*route_.literal, route_.port}, &executor_.context(),
                                  this);
      Close();
      return;
    }
    if (state_ != State::kBusy) return;
    if (n > 0) got_reply_bytes_ = true;
    // The reply is read only once the request is out (an early reply waits for it).
    if (write_pending_) {
      read_deferred_ = true;
      deferred_ec_ = ec;
      return;
    }
    OnReadResult(ec);
  }

  void OnReadResult(error_code ec) {
    if (!ec) return Parse();
    if (ec == asio::error::eof && parser_->got_some() && !parser_->is_done()) {
      // A body that ends with the connection (or a reply cut short).
      error_code eof_ec;
      parser_->put_eof(eof_ec);
      if (!eof_ec) return Parse();
      return Failed(eof_ec);
    }
    Failed(ec);
  }

  // Parses what is buffered, up to the end of the reply or a full body piece; false when
  // it failed (and said so).
  bool ParseBuffered() {
    for (;;) {
      if (parser_->is_done()) {
        const int status = parser_->status();
        if (status >= 100 && status < 200 && status != 101) {
          NextParser();  // an interim reply: the real one follows
          continue;
        }
        return true;
      }
      if (buffer_.size() == 0) return true;
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) return true;
      if (ec) {
        Failed(ec);
        return false;
      }
      if (used == 0 && !parser_->is_done()) return true;
    }
  }

  void Parse() {
    if (!ParseBuffered()) return;
    if (phase_ == Phase::kStream) {
      if (!pull_) return;  // the rest waits for the next pull
      if (!body_.empty() || parser_->is_done()) return DeliverPiece();
      return StartRead();
    }
    if (!parser_->is_header_done()) return StartRead();
    if (parser_->status() == 101) return Switched();
    if (parser_->is_done()) return Complete();
    if (parser_->whole()) {
      if (phase_ == Phase::kHead) {
        // The body gets a time limit of its own, as the head had.
        phase_ = Phase::kBody;
        SetDeadline(proxy_->options.response_header_timeout);
      }
      return StartRead();
    }
    AnswerHead();
  }

  // --- answering ---

  Response ReplyHead() {
    room_ = std::max(room_, std::min(headers_.fields().size(), kMaxRoomFields));
    Response res;
    res.status = parser_->status();
    parser_->RemoveListed();
    res.headers = std::move(headers_);
    if (proxy_->options.rewrite_response) {
      proxy_->options.rewrite_response(*req_, res.status, res.headers);
    }
    return res;
  }

  // The whole reply is in.
  void Complete() {
    Response res = ReplyHead();
    res.body = std::move(body_);
    auto reply = std::move(reply_);
    Finish();
    Deliver(std::move(reply), std::move(res), false);
  }

  // The head is in and the body follows, passed on as it arrives.
  void AnswerHead() {
    // A streamed body may take long: the client leaving must end it.
    if (watch_ != nullptr && linked) {
      watch_->Remove(*this);
      Register();
    }
    phase_ = Phase::kStream;
    ClearDeadline();
    parser_->set_cap(kPieceBytes);
    Response res = ReplyHead();
    req_ = nullptr;  // the server may let go of the request once it has the answer
    Deliver(std::move(reply_), std::move(res), true);
  }

  void Deliver(std::shared_ptr<internal::LaterReply> reply, Response res, bool body_follows) {
    answered_ = true;
    if (!reply) {
      answer_ = std::move(res);
      body_follows_ = body_follows;
      return;
    }
    if (!body_follows) return reply->Answer(std::move(res));
    auto stream = std::make_shared<BodyStream>(shared_from_this(), serial_);
    reply->Answer(std::move(res), [stream](internal::PieceFn deliver) {
      stream->conn->Pull(std::move(deliver), stream);
    });
  }

  void DeliverPiece() {
    piece_.swap(body_);
    body_.clear();
    const bool last = parser_->is_done();
    internal::PieceFn deliver = std::move(pull_);
    pull_ = nullptr;
    std::string_view view = piece_;
    if (last) {
      if (auto stream = stream_.lock()) {
        stream->last = std::move(piece_);
        view = stream->last;
      }
      stream_.reset();
      Finish();
    }
    deliver(true, view, last);
  }

  // A 101: the tunnel takes both connections once the server hands the client's over.
  void Switched() {
    Headers headers = std::move(headers_);
    if (!upgrade_ ||
        !EqualsIgnoreCase(TrimBlanks(headers.Get("Upgrade").value_or("")), upgrade_type_)) {
      return Fault(Error(ErrorKind::kUnavailable,
                         "reverse proxy: upstream switched to a protocol not asked for"));
    }
    if (proxy_->options.rewrite_response) proxy_->options.rewrite_response(*req_, 101, headers);
    std::string head_text = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const Headers::Field& f : headers.fields()) AppendField(head_text, f.name, f.value);
    head_text += "\r\n";
    // Frames the upstream sent right after its 101 were read with the head.
    auto early = buffer_.data();
    head_text.append(static_cast<const char*>(early.data()), early.size());
    buffer_.consume(buffer_.size());
    EndExchange();
    phase_ = Phase::kNone;
    state_ = State::kClosed;  // no longer ours once taken over

    Response res;
    res.status = 101;
    res.headers = std::move(headers);
    res.take_over = [self = shared_from_this(), head_text = std::move(head_text)](
                        std::unique_ptr<UpgradedConnection> conn) {
      if (self->canceled_.load()) return;  // the client left while the upstream answered
      error_code ec;
      auto protocol = self->socket_.local_endpoint(ec).protocol();
      if (ec) return;
      auto executor = conn->stream.get_executor();
      tcp::socket upstream(executor);
      upstream.assign(protocol, self->socket_.release(ec), ec);
      if (ec) return;
      std::string early_client(static_cast<const char*>(conn->buffer.data().data()),
                               conn->buffer.data().size());
      tcp::socket client = conn->stream.release_socket();
      auto tunnel = std::make_shared<Tunnel>(executor, std::move(client), std::move(upstream));
      tunnel->Start(head_text, std::move(early_client));
    };
    Deliver(std::move(reply_), std::move(res), false);
  }

  void Fault(Error error) {
    Close();
    Response res = proxy_->Fault(*req_, std::move(error));
    auto reply = std::move(reply_);
    EndExchange();
    Deliver(std::move(reply), std::move(res), false);
  }

  // Runs one step of the exchange. A hook that throws (or memory running out) would otherwise
  // escape into the event loop: the client gets a 500, as for a handler that throws.
  template <class Fn>
  void Guard(Fn&& fn) {
    try {
      fn();
    } catch (...) {
      Escaped();
    }
  }

  // The body broke off while it was being passed on: the client sees a cut reply.
  void BreakStream(std::string failure) {
    failure_ = std::move(failure);
    failed_ = true;
    Close();
    EndExchange();
    if (pull_) {
      internal::PieceFn deliver = std::move(pull_);
      pull_ = nullptr;
      deliver(false, {}, true);
    }
  }

  void Escaped() {
    if (phase_ == Phase::kStream) return BreakStream("exception");
    Close();
    if (answered_ || phase_ == Phase::kNone) return EndExchange();
    auto reply = std::move(reply_);
    EndExchange();
    Deliver(std::move(reply), Response::Error(500, "Internal Server Error"), false);
  }

  // What a failure means for the request: a timeout or the client leaving.
  error_code Outcome(error_code ec) const {
    if (timed_out_) return asio::error::timed_out;
    if (canceled_.load()) return asio::error::operation_aborted;
    return ec;
  }

  void Failed(error_code ec) {
    ec = Outcome(ec);
    if (phase_ == Phase::kStream) return BreakStream(ec.message());
    if (phase_ == Phase::kHead && reused_ && replayable_ && !got_reply_bytes_ && !timed_out_ &&
        !canceled_.load() &&
        (ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe)) {
      // The idle connection was closed under us before any reply: once more on a fresh one.
      Close();
      state_ = State::kBusy;
      reused_ = false;
      NextParser();
      return Connect();
    }
    if (phase_ == Phase::kConnect) {
      return Fault(Error(ErrorKind::kUnavailable,
                         StrCat("reverse proxy: connect ", route_.host, ":", route_.port, ": ",
                                ec.message())));
    }
    if (phase_ == Phase::kBody) {
      return Fault(
          Error(ErrorKind::kUnavailable, StrCat("reverse proxy: upstream body: ", ec.message())));
    }
    Fault(Error(ErrorKind::kUnavailable, StrCat("reverse proxy: upstream reply: ", ec.message())));
  }

  // --- ending an exchange ---

  // Drops what ties the connection to the request.
  void EndExchange() {
    if (watch_ != nullptr) watch_->Remove(*this);
    cancel_ = CancelRegistration();
    ClearDeadline();
    req_ = nullptr;
    out_.reset();
    phase_ = Phase::kNone;
  }

  // The reply ended cleanly: the connection goes back for the next request when the
  // upstream keeps it open, else it closes.
  void Finish() {
    const bool reusable = poolable_ && !canceled_.load() && parser_->keep_alive() &&
                          buffer_.size() == 0 && !write_pending_ && socket_.is_open();
    EndExchange();
    if (!reusable) return Close();
    const Endpoint to{*route_.literal, route_.port};
    if (own_) {
      error_code ec;
      int fd = socket_.release(ec);
      state_ = State::kClosed;
      if (!ec && fd >= 0) proxy_->pool->Put(to, fd);
      return;
    }
    if (!proxy_->pool->PutWatched(to, &executor_.context(), shared_from_this())) return Close();
    state_ = State::kIdle;
    StartRead();
  }

  void Close() {
    error_code ignored;
    socket_.close(ignored);
    if (resolver_) resolver_->cancel();
    ++gen_;  // what is still pending on the old socket no longer counts
    read_pending_ = false;
    write_pending_ = false;
    read_deferred_ = false;
    buffer_.consume(buffer_.size());
    state_ = State::kClosed;
  }

  void NextParser() {
    // The last reply's fields went with it: room for as many as replies here tend to have.
    headers_.Clear();
    headers_.Reserve(room_);
    body_.clear();
    parser_.emplace(headers_, body_,
                    static_cast<std::uint32_t>(proxy_->options.max_response_header_bytes),
                    head_request_);
  }

  // --- time limits: one timer per connection, moved only when a limit comes nearer ---

  void SetDeadline(Nanos limit) {
    if (limit <= Nanos::zero()) return ClearDeadline();
    deadline_.Set(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(limit),
                  *this);
  }

  void ClearDeadline() { deadline_.Set(SteadyClock::time_point::max(), *this); }

 public:
  // The limit of the step under way passed (LazyDeadline calls this).
  void DeadlinePassed() {
    Guard([&] {
      timed_out_ = true;
      Failed(asio::error::timed_out);
    });
  }

 private:

  // --- the client going away ---

  // Until the exchange ends, the client leaving ends it.
  void Register() override {
    if (req_ == nullptr) return;
    cancel_ = req_->ctx.OnCancel([this, serial = serial_] { OnCancelSignal(serial); });
  }

  // Any thread; the registration keeps *this alive while this runs.
  void OnCancelSignal(uint64_t serial) {
    canceled_.store(true);
    asio::post(executor_, [weak = weak_from_this(), serial] {
      auto self = weak.lock();
      if (!self || serial != self->serial_ || self->state_ != State::kBusy ||
          self->phase_ == Phase::kNone) {
        return;
      }
      self->Guard([&] { self->Failed(asio::error::operation_aborted); });
    });
  }

  std::unique_ptr<asio::io_context> own_;  // worker mode; first, so that it goes last
  const std::shared_ptr<const Proxy> proxy_;
  CancelWatch* watch_ = nullptr;  // network mode: the event loop's
  Executor executor_;
  Socket socket_;
  internal::LazyDeadline<Timer> deadline_;
  std::optional<Resolver> resolver_;
  beast::flat_buffer buffer_;  // what was read and not yet parsed
  std::string head_;           // the request head being sent
  Headers headers_;            // the reply's, as parsed
  std::size_t room_ = kRoomFields;  // fields that replies here tend to have
  std::string body_;           // reply body parsed and not yet passed on
  std::string piece_;          // the piece the server is writing
  std::optional<ReplyParser> parser_;
  OpMemory read_memory_;
  OpMemory write_memory_;

  State state_ = State::kClosed;
  Phase phase_ = Phase::kNone;
  uint64_t serial_ = 0;  // of the exchange
  uint64_t gen_ = 0;     // of the socket: handlers of an older one are ignored
  bool read_pending_ = false;
  bool write_pending_ = false;
  bool read_deferred_ = false;
  error_code deferred_ec_;
  std::size_t sent_ = 0;  // of the request

  // The exchange.
  Request* req_ = nullptr;  // until answered
  std::shared_ptr<ProxyRequest> out_;
  std::shared_ptr<internal::LaterReply> reply_;
  Route route_;
  std::string_view upgrade_type_;  // into req_->headers
  bool upgrade_ = false;
  bool poolable_ = false;
  bool reused_ = false;
  bool replayable_ = false;
  bool head_request_ = false;
  Nanos connect_limit_{};
  bool answered_ = false;
  bool body_follows_ = false;
  bool failed_ = false;
  bool timed_out_ = false;
  bool got_reply_bytes_ = false;
  std::string failure_;
  Response answer_;  // worker mode
  internal::PieceFn pull_;
  std::weak_ptr<BodyStream> stream_;
  std::atomic<bool> canceled_{false};
  CancelRegistration cancel_;  // last member: removed before the rest goes away
};

BodyStream::~BodyStream() { conn->EndBody(serial); }

// The event loop that runs `ex`, or null.
asio::io_context* LoopOf(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return &io->context();
  // The same with outstanding work tracked (Asio's bit 4).
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (auto* io = ex.target<Tracked>()) return &io->context();
  return nullptr;
}

// On the network thread, from the server's later call.
void StartOnLoop(const std::shared_ptr<const Proxy>& proxy, Request& req,
                 std::shared_ptr<ProxyRequest> out,
                 std::shared_ptr<internal::LaterReply> reply) {
  asio::io_context* io = LoopOf(reply->executor());
  if (io == nullptr) {
    reply->Answer(proxy->Fault(
        req, Error(ErrorKind::kInternal, "reverse proxy: the connection has no event loop")));
    return;
  }
  const Route route = RouteOf(*proxy, out.get());
  const bool upgrade = out ? out->upgrade : !UpgradeType(req.headers).empty();
  std::shared_ptr<Conn> conn;
  if (route.literal && !upgrade) {
    conn = proxy->pool->TakeWatched(Endpoint{*route.literal, route.port}, io);
  }
  if (!conn) conn = std::make_shared<Conn>(proxy, *io);
  conn->Start(req, std::move(out), route, std::move(reply));
}

// On a worker: drives the exchange on a private event loop, blocking.
Response ServeBlocking(const std::shared_ptr<const Proxy>& proxy, Request& req,
                       std::shared_ptr<ProxyRequest> out) {
  auto own = std::make_unique<asio::io_context>(1);
  asio::io_context& io = *own;
  auto conn = std::make_shared<Conn>(proxy, io, std::move(own));
  const Route route = RouteOf(*proxy, out.get());
  const bool upgrade = out ? out->upgrade : !UpgradeType(req.headers).empty();
  if (route.literal && !upgrade) {
    if (int fd = proxy->pool->Take(Endpoint{*route.literal, route.port}); fd >= 0) {
      conn->Adopt(fd, *route.literal);
    }
  }
  conn->Start(req, std::move(out), route, nullptr);
  conn->RunOwnUntil([&] { return conn->answered(); });
  if (!conn->answered()) throw std::runtime_error("reverse proxy: exchange did not finish");
  Response res = conn->TakeAnswer();
  if (conn->body_follows()) {
    struct Body {
      std::shared_ptr<Conn> conn;
      ~Body() { conn->Drain(); }
    };
    res.stream = [body = std::make_shared<Body>(conn)](BodyWriter& writer) {
      body->conn->StreamTo(writer);
    };
  } else if (!res.take_over) {
    conn->Drain();
  }
  return res;
}

Response Serve(const std::shared_ptr<const Proxy>& proxy, Request& req) {
  std::shared_ptr<ProxyRequest> out;
  if (proxy->options.rewrite_request) {
    out = std::make_shared<ProxyRequest>(DefaultProxyRequest(*proxy, req));
    Status s = proxy->options.rewrite_request(req, *out);
    if (!s) return proxy->Fault(req, Wrap(s.error(), "reverse proxy: rewrite request"));
  }
  // On the network thread the exchange runs on the client connection's event loop and the
  // server waits for it without a thread; elsewhere this thread drives it and blocks.
  if (internal::InlineExecutor() == nullptr) return ServeBlocking(proxy, req, std::move(out));
  Response r;
  r.later = [proxy, &req, out = std::move(out)](std::shared_ptr<internal::LaterReply> reply) {
    StartOnLoop(proxy, req, out, std::move(reply));
  };
  return r;
}

}  // namespace

void RemoveHopByHopHeaders(Headers& headers) {
  std::vector<std::string> listed;
  AnyToken(headers, "Connection", [&](std::string_view t) {
    listed.emplace_back(t);
    return false;
  });
  for (const std::string& name : listed) headers.Remove(name);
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
  std::string host(hp->host);
  const uint16_t port = hp->port;
  auto proxy = std::make_shared<const Proxy>(std::move(options), std::move(host), port);
  return Handler([proxy](Request& req) { return Serve(proxy, req); });
}

}  // namespace qor::net
