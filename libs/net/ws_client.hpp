#pragma once
// WebSocket client: connects to ws://host:port/path and returns the same WebSocket session
// type the accept step produces (blocking Receive for tests and simple callers, handlers
// for relays). Plain ws:// only; no compression.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"
#include "libs/net/websocket.hpp"

namespace qor::net {

struct WsConnectOptions {
  // Added to the upgrade request (Origin, Authorization, X-Forwarded-For, ...).
  Headers headers;
  // Offered in Sec-WebSocket-Protocol, in this order; the server's choice is the session's
  // subprotocol().
  std::vector<std::string> subprotocols;
  // Limit on resolving, connecting and the handshake together; the ctx deadline, when
  // earlier, wins.
  Nanos handshake_timeout = std::chrono::seconds(10);
  WsSessionOptions session;
};

// The server's answer to the upgrade request; filled also when the handshake was refused.
struct WsHandshakeResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Owns the I/O thread of its sockets. Thread-safe. Sockets it made keep working until the
// client is destroyed, which drops every one still open; their handles stay valid (closed).
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and performs the opening handshake. Blocks the caller (never call it on a
  // socket's I/O strand). Errors: invalid argument for a malformed URL, unavailable when
  // the host cannot be reached or the server refuses the upgrade (response->status then
  // holds its status), deadline exceeded or canceled from ctx or the handshake timeout.
  Result<std::shared_ptr<WebSocket>> Connect(const Ctx& ctx, std::string_view url,
                                             const WsConnectOptions& options = {},
                                             WsHandshakeResponse* response = nullptr);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qor::net
