#pragma once
// The handler-facing view of HTTP: plain request and response values, no Beast or Asio
// types, so services compile fast and never see the network library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace qor::net {

// Header fields in arrival order; names compare ignoring ASCII case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // First value of name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  void Clear() { fields_.clear(); }
  // Room for n fields, so that adding them does not grow the list step by step.
  void Reserve(std::size_t n) { fields_.reserve(n); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  static constexpr std::size_t kInitialFields = 8;
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality. Inline because header names are compared on every
// request, and most comparisons end at the length.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace internal {

// Routes a Mux chose for a request before its handler ran (the body limit and the choice of
// thread need them), kept so that Mux::Serve does not route the same request again. Keyed by
// the method, host and path they were chosen for, so a middleware that rewrites those, or a
// Request reused for the next request, never meets a stale route. Only Mux reads or writes it.
// Entries name their Mux by address: a request kept past its Mux's life and then routed by
// another needs `route_memo = {}` first.
struct RouteMemo {
  struct Entry {
    const void* mux = nullptr;  // the Mux that chose the route; null when unused
    std::size_t id = 0;
    std::string_view pattern;  // points into that Mux
    std::vector<std::pair<std::string, std::string>> values;
  };
  // A longer method, host and path together are routed each time instead.
  static constexpr std::size_t kKeyBytes = 256;

  std::array<Entry, 2> entries;  // a mux and the one it hands the request on to
  bool keyed = false;
  std::uint16_t method_size = 0;
  std::uint16_t host_size = 0;
  std::uint16_t path_size = 0;
  std::array<unsigned char, kKeyBytes> key;  // method, host, path; read only once written
};

}  // namespace internal

class Request {
 public:
  std::string method;       // as sent, e.g. "GET"
  std::string target;       // request-target as sent, e.g. "/a%2Fb?x=1"
  std::string path;         // the target's path, still percent-encoded
  std::string raw_query;    // after '?', without it; empty when absent
  bool has_query = false;   // a '?' was present (even with nothing after it)
  unsigned version = 11;    // 10 or 11
  std::string host;         // Host header (or absolute-form authority)
  Headers headers;
  std::string body;
  // The body went over the limit chosen for this request (BodyLimit in server.hpp with
  // OverLimit::kCallHandler): `body` holds at most the limit's first bytes, and the
  // connection closes after the reply.
  bool body_too_large = false;
  std::string remote_addr;  // peer "ip:port" ("[v6]:port" for IPv6)
  std::string local_addr;   // listener "ip:port"

  // Set by the router: the matched pattern text and the decoded path values.
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> path_values;

  // Request-scoped context (deadline, cancellation when the client goes away, values).
  Ctx ctx = Ctx::Background();

  // Mux's record of the routing it already did for this request (Mux::BodyLimitFor and
  // Mux::NeverBlocks fill it, Mux::Serve takes it); not for handlers. Mutable because those
  // take a const request: one request must not be routed from two threads at once.
  mutable internal::RouteMemo route_memo;

  // A decoded path value by wildcard name; empty when absent.
  std::string_view PathValue(std::string_view name) const;
};

// Writes a streamed response body. Each call blocks the calling worker thread until the
// bytes are handed to the socket; false once the client is gone or the write failed.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual bool Write(std::string_view bytes) = 0;
  // Sends what was written so far at once (event streams need each frame delivered).
  virtual bool Flush() = 0;
  // Replaces the response's status and header fields; allowed only before the first Write
  // or Flush (false afterwards, or for a status outside 100-999). A relay uses it to answer
  // with the status it learns from its upstream while already streaming.
  virtual bool SetHead(int status, Headers headers) = 0;
};

struct UpgradedConnection;  // libs/net/internal/upgrade.hpp
namespace internal {
class LaterReply;  // libs/net/internal/later.hpp
}

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is produced by this function instead of `body`; without a
  // Content-Length header the body is sent chunked (HTTP/1.1) or until close (HTTP/1.0).
  std::function<void(BodyWriter&)> stream;
  // When set, the server writes nothing: it hands the raw connection (with any bytes
  // already read past the request) to this function and forgets it. WebSocket accept and
  // the reverse proxy's upgrade tunnel use it.
  std::function<void(std::unique_ptr<UpgradedConnection>)> take_over;
  // When set, the answer comes later: the server calls this on the network thread right
  // after a handler that runs there (ServerOptions::never_blocks) returned, and waits for
  // its answer without holding a thread. libs/net's own asynchronous handlers (the reverse
  // proxy) use it; elsewhere it is answered with 500.
  std::function<void(std::shared_ptr<internal::LaterReply>)> later;
  // Close the connection after this response even when keep-alive was possible.
  bool close = false;

  static Response Text(int status, std::string_view text);  // text/plain; charset=utf-8
  static Response Json(int status, std::string body);       // application/json
  // A plain-text error: `text` and a line break, text/plain; charset=utf-8, and
  // X-Content-Type-Options: nosniff.
  static Response Error(int status, std::string_view text);
};

using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Applies middleware so that the first in the list runs first (outermost).
Handler Chain(Handler inner, const std::vector<Middleware>& middleware);

}  // namespace qor::net
