#pragma once
// Reverse proxy to an HTTP/1.1 upstream (a loopback peer): a Handler that forwards the
// request, streams the reply back, and tunnels protocol upgrades (WebSocket) byte for
// byte once the upstream answers 101. Hop-by-hop headers are dropped both ways.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "libs/base/clock.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"

namespace qor::net {

// The request as it will be sent upstream; the rewrite hook may change any of it.
struct ProxyRequest {
  std::string host;  // where to connect
  uint16_t port = 0;
  std::string method;
  std::string target;  // path and query, e.g. "/v1/x?a=1"
  Headers headers;     // includes Host (the client's, unless rewritten)
  bool upgrade = false;  // the client asked for a protocol upgrade; Connection and Upgrade
                         // are added back after the hook
};

enum class ForwardedFor {
  kAppend,     // append the client's address (host part of remote_addr) to X-Forwarded-For
  kUnchanged,  // leave X-Forwarded-For as the hook left it
};

struct ReverseProxyOptions {
  // "host:port" ("[::1]:port" for IPv6) of the upstream.
  std::string upstream;
  // The incoming path loses strip_prefix when it begins with it, then add_prefix is joined
  // in front with exactly one '/' between them; the result always begins with '/'.
  std::string strip_prefix;
  std::string add_prefix;
  ForwardedFor forwarded_for = ForwardedFor::kAppend;
  // Runs on the thread that runs the handler (it must not block when that is the network
  // thread) after the defaults are applied and hop-by-hop headers are gone. An error is
  // answered by on_error and nothing is sent upstream. A line break in a name or value it sets
  // is sent as a space.
  std::function<Status(const Request& in, ProxyRequest& out)> rewrite_request;
  // Edits the reply headers (also those of a 101) before they go to the client.
  std::function<void(const Request& in, int status, Headers& headers)> rewrite_response;
  // The reply when the upstream cannot be reached or sends no readable reply head (also
  // when rewrite_request failed). Default: 502 with an empty body.
  std::function<Response(const Request& in, const Error& error)> on_error;
  // Connecting (resolve and TCP connect; also bounded by the request's ctx deadline), and
  // sending the request plus reading the reply head (zero: no limit); a body answered whole
  // gets response_header_timeout again. Both also end when the request's ctx is cancelled
  // (the client went away); on the network thread that is noticed once the exchange has
  // lasted a few tens of milliseconds. A kept connection that the upstream closes before any
  // reply byte is tried once more on a fresh one for GET, HEAD and OPTIONS.
  Nanos connect_timeout = std::chrono::seconds(5);
  Nanos response_header_timeout = std::chrono::seconds(30);
  std::size_t max_response_header_bytes = 64 * 1024;
  // Idle keep-alive connections kept for reuse, in all and per upstream host:port (only
  // to address literals, and never after an upgrade).
  std::size_t max_idle_connections = 64;
  std::size_t max_idle_per_upstream = 64;
};

// Builds the proxy handler. Invalid argument when `upstream` is not host:port. The handler
// never blocks when it runs on the network thread (ServerOptions::never_blocks may pick
// it): the exchange then runs on the client connection's event loop and the reply, body
// included, comes later from there. On a worker it blocks that thread while it connects
// and reads the reply head, and the body is streamed through Response::stream. Either way
// each piece of the body is passed on as it arrives (no overall time limit), and an
// upgrade is tunnelled through Response::take_over until either side closes. Thread-safe:
// one handler serves any number of requests at once.
Result<Handler> NewReverseProxy(ReverseProxyOptions options);

// Removes the headers a proxy never forwards: Connection and every name it lists,
// Keep-Alive, Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, TE, Trailer,
// Transfer-Encoding, Upgrade.
void RemoveHopByHopHeaders(Headers& headers);

}  // namespace qor::net
