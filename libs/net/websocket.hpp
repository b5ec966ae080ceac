#pragma once
// WebSocket sessions (RFC 6455) over the HTTP server: the accept step used from a handler,
// the session object shared by server and client sockets, and the origin rule. No Asio or
// Beast types here; the session is a pimpl over a Beast stream. Compression is never
// negotiated.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"

namespace qor::net {

// Close status codes of RFC 6455 section 7.4; applications use 4000-4999 for their own.
inline constexpr uint16_t kWsNormalClosure = 1000;
inline constexpr uint16_t kWsGoingAway = 1001;
inline constexpr uint16_t kWsProtocolError = 1002;
inline constexpr uint16_t kWsUnsupportedData = 1003;
inline constexpr uint16_t kWsNoStatus = 1005;        // close frame without a code
inline constexpr uint16_t kWsAbnormalClosure = 1006;  // no close frame at all
inline constexpr uint16_t kWsInvalidPayload = 1007;
inline constexpr uint16_t kWsPolicyViolation = 1008;
inline constexpr uint16_t kWsMessageTooBig = 1009;
inline constexpr uint16_t kWsInternalError = 1011;
inline constexpr uint16_t kWsTryAgainLater = 1013;

// The reason sent with 1007 when a message in JSON mode does not decode.
inline constexpr std::string_view kWsJsonCloseReason = "failed to unmarshal JSON";

// Receive and Send report this once the session has ended (kind unavailable).
extern const Sentinel ErrWsClosed;

enum class WsMessageType { kText, kBinary };

struct WsMessage {
  WsMessageType type = WsMessageType::kText;
  std::string data;
};

// How a session ended: the close this side sent when it closed first (with its reason;
// the peer's echo is not reported, 1009 for an over-limit message, 1007 for malformed
// JSON); otherwise the peer's close code and reason (1005 for a close frame without a
// code); otherwise 1006 (the connection was dropped, a pong was missed, a write timed out).
struct WsCloseInfo {
  uint16_t code = kWsAbnormalClosure;
  std::string reason;
};

enum class WsReadMode {
  kAny,   // text and binary messages are delivered as they are
  kJson,  // every message, text or binary, must be one JSON value, else close 1007
};

// Settings of an open session, the same for accepted and client sockets.
struct WsSessionOptions {
  // Largest message read; a bigger one closes the session with 1009.
  std::size_t read_limit = 32768;
  WsReadMode read_mode = WsReadMode::kAny;
  // kJson only: a further check of a syntactically valid message (for example "an object
  // with a text member type"); false closes with 1007 kWsJsonCloseReason. Runs on the
  // session's I/O strand: must not block.
  std::function<bool(std::string_view message)> json_accept;
  // Each queued message must be handed to the socket within this time, else the
  // connection is dropped without a close frame.
  Nanos write_timeout = std::chrono::seconds(10);
  // Automatic liveness check: a ping every ping_interval (zero: never); a pong that does
  // not arrive within pong_wait drops the connection without a close frame.
  Nanos ping_interval = Nanos::zero();
  Nanos pong_wait = std::chrono::seconds(5);
  // Time allowed for the close handshake before the connection is dropped.
  Nanos close_timeout = std::chrono::seconds(5);
  // Messages Receive may hold before reading pauses (pull mode only).
  std::size_t receive_queue = 64;
};

// Callbacks of a session in push mode. They run on the session's I/O strand, one at a
// time and in order: they must not block (hand work to a worker) and must not call
// Receive or WaitClosed.
struct WsHandlers {
  std::function<void(WsMessage message)> on_message;
  // Runs once when the session has ended, after the last on_message.
  std::function<void(const WsCloseInfo& close)> on_close;
};

using WsSendDone = std::function<void(Status)>;

// An open WebSocket. Owned by shared_ptr; every method is thread-safe. The connection lives
// while a shared_ptr to it exists (or until it ends); destroying the last one drops it.
// Nothing is read until Start or the first Receive, so set the handlers before data flows.
// An accepted socket runs on its Server's network threads: release every handle before
// destroying that Server. A client socket's handle may outlive its WsClient (it is closed).
class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);  // made by AcceptWebSocket and WsClient
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // Starts reading in push mode: messages go to handlers.on_message. With no on_message
  // (pull mode) messages queue for Receive. Call at most once; Receive starts pull mode
  // by itself.
  void Start(WsHandlers handlers);

  // Queues a message; messages are written in the order queued. False when the session is
  // closing or ended (done then gets ErrWsClosed). done runs on the I/O strand with the
  // outcome of the write; a failed write also drops the connection.
  bool Send(std::string text, WsSendDone done = {});
  bool SendBinary(std::string data, WsSendDone done = {});
  // Send, then block until written. Never call on the I/O strand.
  Status SendAndWait(std::string text);

  // Queues a close frame after the messages already queued, then waits for the peer's
  // close (bounded by close_timeout). Later sends are refused. Idempotent.
  void Close(uint16_t code, std::string_view reason);
  // Drops the TCP connection at once, without a close frame. Idempotent.
  void Drop();
  // Sends a ping; done(true) when the pong arrives within pong_wait, else the connection
  // is dropped and done(false). Needs an active read (Start or Receive).
  void Ping(Nanos pong_wait, std::function<void(bool)> done = {});

  // Pull mode: the next message. Blocks until a message arrives, the session ends
  // (ErrWsClosed; see close_info) or ctx is done (its error). Never call on the I/O
  // strand or together with on_message.
  Result<WsMessage> Receive(const Ctx& ctx);
  Result<WsMessage> Receive(Nanos timeout);

  // How the session ended, or nullopt while open.
  std::optional<WsCloseInfo> close_info() const;
  // Blocks until the session has ended or the timeout passes.
  std::optional<WsCloseInfo> WaitClosed(Nanos timeout) const;

  // The peer "ip:port", the negotiated subprotocol (empty when none), and the upgrade
  // request's path (still percent-encoded), full target and header fields.
  const std::string& remote_addr() const;
  const std::string& subprotocol() const;
  const std::string& path() const;
  const std::string& target() const;
  const Headers& request_headers() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// True when a request with this Origin header value may open a socket on `host` (the
// request's Host): no Origin, or an Origin whose host[:port] equals host ignoring case,
// passes; otherwise some pattern must match, case-insensitively, the Origin's host[:port],
// or its "scheme://host[:port]" when the pattern contains "://". Patterns are globs: `*`
// any run of characters except '/', `?` one such character, `[a-z]` / `[^a-z]` classes,
// `\` escapes. An Origin that is not an absolute URL with a host fails.
bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host,
                   const std::vector<std::string>& patterns);

// The subprotocols a client offered in Sec-WebSocket-Protocol: every field split at commas,
// entries trimmed, empty entries skipped, in order.
std::vector<std::string> OfferedSubprotocols(const Headers& headers);

struct WsAcceptOptions {
  // Chooses the subprotocol echoed in Sec-WebSocket-Protocol: the first of `subprotocols`
  // (server preference order) that the client offered, ignoring ASCII case, echoed as the
  // client spelled it; none when no entry matches. When select_subprotocol is set it
  // decides instead (nullopt: none).
  std::vector<std::string> subprotocols;
  std::function<std::optional<std::string>(const std::vector<std::string>& offered)>
      select_subprotocol;
  // Origin rule (OriginAllowed) with these patterns; check_origin replaces it when set.
  std::vector<std::string> origin_patterns;
  std::function<bool(const Request&)> check_origin;
  // Added to the 101 response.
  Headers response_headers;
  // Refuse the socket: close the TCP connection without any reply or handshake.
  bool close_immediately = false;
  WsSessionOptions session;
};

// Validates a WebSocket upgrade request and returns the Response that completes it. A
// request that is no valid upgrade gets a plain-text reply (Response::Error): 405 (method not GET, with Allow),
// 426 (no "Upgrade: websocket" or no "upgrade" token in Connection, with "Upgrade:
// websocket"), 400 (HTTP/1.0, Sec-WebSocket-Version not 13 (with
// "Sec-WebSocket-Version: 13"), or a key that is not 16 bytes in base64). A refused origin
// gets 403. Otherwise the Response takes the connection over, writes the 101 and calls
// on_open with the open session (on its I/O strand; keep the shared_ptr). A connection
// that fails during the handshake never reaches on_open. Does not block.
Response AcceptWebSocket(const Request& req, WsAcceptOptions options,
                         std::function<void(std::shared_ptr<WebSocket>)> on_open);

}  // namespace qor::net
