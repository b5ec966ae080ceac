#pragma once
// The HTTP/1.x server: Beast over Asio on a few network threads, handlers on a worker pool.
// Accepting and reading stay asynchronous on the network threads; handlers run on workers
// and may block (on the database, on a long poll), unless they are known never to block
// (ServerOptions::never_blocks), which run on the network thread. The thread that ran a
// handler also sends its plain (not streamed) response with one non-blocking write; whatever
// the socket does not take then, the network thread writes.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"

namespace qor::net {

// What happens to a request whose body goes over its limit. Either way the rest of the
// body is not read and the connection closes after the reply.
enum class OverLimit {
  kReply413,     // the server answers 413 itself; the handler is not called
  kCallHandler,  // the handler runs with Request::body_too_large set and chooses the answer
};

struct BodyLimit {
  std::size_t max_bytes = 32 << 20;
  OverLimit over = OverLimit::kReply413;
};

struct ServerOptions {
  // "host:port", "[v6]:port" or ":port" (every interface); port 0 picks a free port.
  std::string address = "127.0.0.1:0";
  int network_threads = 1;
  // Handlers run here; size it to what handlers block on (the database pool). Idle
  // threads sleep: handlers that never block belong on the network thread instead.
  int worker_threads = 16;
  // Request line and header fields together; over it the answer is 431 and the
  // connection closes.
  std::size_t max_header_bytes = 1 << 20;
  // Zero means no limit. read_header_timeout runs from the first byte of a request (from
  // accept for the first one) to the end of its header; read_timeout to the end of its
  // body; write_timeout from the end of the header to the end of the response (streams
  // included). There is no handler timeout: request deadlines are middleware.
  Nanos read_header_timeout{0};
  Nanos read_timeout{0};
  Nanos write_timeout{0};
  // How long a keep-alive connection may wait for its next request; zero falls back to
  // read_timeout, and both zero means forever.
  Nanos idle_timeout{0};
  // The body limit of every request, unless body_limit_for chooses one. body_limit_for
  // runs on a network thread once the header is read (Request::body still empty); it must
  // not block. Mux::BodyLimitFor is made for it.
  BodyLimit body_limit;
  std::function<BodyLimit(const Request&)> body_limit_for;
  // Cancel Request::ctx when the client closes its connection (or half-closes it) while
  // the handler or its stream runs. The socket is watched only once a handler has run for
  // one to two milliseconds (a close that came earlier is seen then); quicker requests pay
  // nothing for it. Best effort: a client that sent a pipelined request is not watched.
  // Either way the ctx is cancelled when the request is over and when shutdown
  // force-closes the connection. A connection whose client was seen to half-close still
  // gets the answer, and then closes.
  bool watch_disconnect = true;
  // Picks the requests whose handlers never block (no database, no blocking I/O, no
  // waiting on another thread): those run on the network thread itself, which spares the
  // hand-off to a worker and back, most of a small request's cost. Runs on a network thread
  // once the request is read; it must not block either. Mux::NeverBlocks is made for it.
  // A blocking handler picked here stalls every connection of its network thread.
  std::function<bool(const Request&)> never_blocks;
  // Reports what the server cannot answer to anyone: exceptions escaping a handler (the
  // client gets a plain 500), a stream or take-over function, accept failures. Called on any
  // thread, possibly concurrently.
  std::function<void(const Error&)> on_error;
};

// HTTPS on the listener: the certificate chain and private key (PEM files), read by
// EnableTls. TLS 1.2 or newer; ALPN offers "h2" (when http2) and "http/1.1", and a client
// that names neither gets HTTP/1.1. Over h2 each stream is one Request for the handler
// (version 20, host from ":authority"); a take_over response is refused there with 500,
// since upgrades need HTTP/1.1.
struct ServerTls {
  std::string cert_file;
  std::string key_file;
  bool http2 = true;
};

// One listener and its connections.
//
// Responses: the server sets Content-Length from the body (a handler's value is kept only
// for HEAD); HEAD, 1xx, 204 and 304 responses carry no body; a Date header is added when
// absent; Connection and Transfer-Encoding are the server's own; CR and LF in header values
// become spaces. A status outside 100..999 or an exception escaping the handler becomes a
// plain 500 (reported through on_error). Malformed requests get 400, a request header over
// the limit 431, an Expect other than 100-continue 417, each closing the connection. A streamed
// response (Response::stream) without Content-Length is sent chunked to HTTP/1.1 clients and
// delimited by closing the connection for HTTP/1.0. A response with take_over hands the
// connection away: take_over runs on a network thread and must not block (start
// asynchronous work on the stream's executor); the server writes nothing more and
// forgets the connection, also at shutdown.
//
// Thread safety: Start, Shutdown and the accessors may be called from any thread except
// the server's own network and worker threads.
class Server {
 public:
  // Binds and listens. Errors: kInvalidArgument for an address that does not parse,
  // kUnavailable when it cannot be bound (in use, no permission, unknown host).
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options, Handler handler);

  // Force-closes what is left and waits for running handlers to return.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address as "ip:port" ("[v6]:port" for IPv6).
  const std::string& address() const;
  int port() const;

  // Serves HTTPS instead of plain HTTP: reads the files now. Call before Start. Errors:
  // kInvalidArgument when a file cannot be read or the key does not match the certificate.
  Status EnableTls(const ServerTls& tls);

  // Starts the network and worker threads and begins accepting. Returns at once.
  void Start();

  // Graceful shutdown: stops accepting (new connections are refused), closes idle
  // keep-alive connections, lets in-flight requests finish (they answer with
  // Connection: close), and after `timeout` force-closes what is left. Blocks until every
  // connection is gone or the timeout passed. Errors: ErrDeadlineExceeded when
  // connections had to be force-closed. Taken-over connections are not touched.
  // Idempotent; a second call only waits again.
  Status Shutdown(Nanos timeout);

  // Blocks until ctx is cancelled or accepting has ended. Ok when ctx ended first or the
  // listener was closed by Shutdown (or the destructor); the error that stopped it when it
  // stopped on its own (the listening socket failed, or the accept loop itself did).
  // Passing errors of single accepts (descriptors running out) do not stop it.
  Status Wait(const Ctx& ctx);

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::net
