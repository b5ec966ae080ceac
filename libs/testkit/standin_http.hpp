#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 (port 0) for tests: it records every request as
// it arrived and answers by a script, including the misbehaviour clients must survive
// (late or missing headers, bodies in pieces, oversized bodies, connections cut mid-body).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"

namespace qor::testkit {

// A one-way signal a reply can wait on before sending its header or a body piece, so a
// test decides exactly when the next bytes go out. Opened at the latest by Stop.
// Thread-safe.
class StandinGate {
 public:
  void Open();
  bool opened() const;

 private:
  friend class StandinHttp;
  struct State;
  explicit StandinGate(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct StandinPiece {
  std::string bytes;
  Nanos pause{0};                   // waited before this piece is sent
  std::optional<StandinGate> gate;  // when set, waited for before this piece is sent
};

struct StandinReply {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  // Sent as given, in order. Content-Length is added for `body` unless present here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not empty, replaces `body`: sent piece by piece, as chunks unless `headers` holds a
  // Content-Length (then raw).
  std::vector<StandinPiece> pieces;
  Nanos header_delay{0};                         // waited before the status line
  std::optional<StandinGate> header_gate;        // when set, waited for before the status line
  bool hold = false;                             // never answer; keep the connection until Stop
  std::optional<size_t> close_after_body_bytes;  // announce `body` whole, send this much, close
  bool close = false;                            // close after this reply (sends Connection: close)

  static StandinReply Text(int status, std::string body);
  static StandinReply Redirect(int status, std::string location);
  // 200 with `bytes` bytes of 'x' and a Content-Length.
  static StandinReply Oversized(size_t bytes);
};

struct StandinRequest {
  std::string method;
  std::string target;                     // as sent: origin form, or absolute form through a proxy
  std::string version;                    // "HTTP/1.1"
  std::vector<std::string> header_lines;  // raw lines in arrival order, without CRLF
  std::vector<std::pair<std::string, std::string>> headers;  // the same, split and trimmed
  std::string body;    // decoded from Content-Length or chunked framing
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  SteadyTime arrived;  // when the header was complete

  // First value of name (ASCII case ignored), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

using StandinHandler = std::function<StandinReply(const StandinRequest&)>;

// A certificate and key (PEM) the stand-in serves HTTPS with.
struct StandinTls {
  std::string cert_pem;
  std::string key_pem;

  // A fresh self-signed P-256 certificate for 127.0.0.1, ::1 and localhost, valid for a
  // day; clients trust it by taking cert_pem as their CA.
  static Result<StandinTls> SelfSigned();
  // The same, also naming these DNS hosts (for clients that pin a public name to loopback).
  static Result<StandinTls> SelfSigned(const std::vector<std::string>& dns_names);
};

// Start, Stop and every accessor may be called from any thread. Each connection is served
// on its own thread; scripts run there and may block (they delay only their connection).
class StandinHttp {
 public:
  StandinHttp();
  ~StandinHttp();  // Stop()
  StandinHttp(const StandinHttp&) = delete;
  StandinHttp& operator=(const StandinHttp&) = delete;

  // Listens on 127.0.0.1 with a free port. Fails when already started or bind fails.
  Status Start();
  // The same, serving HTTPS (TLS 1.2 or newer, HTTP/1.1 only) with this certificate.
  Status StartTls(StandinTls tls);
  // Closes the listener and every connection (held ones too), opens every gate and waits
  // for the connection threads. Idempotent; returns within the time a script's own blocking
  // takes (delays and gates end at once).
  void Stop();

  // The script for each request; without one every request gets the default reply (200,
  // empty body, unless set).
  void SetHandler(StandinHandler handler);
  void SetDefaultReply(StandinReply reply);
  // Accept connections but never read from or write to them (a peer that stalls TLS or
  // never answers). Applies to connections accepted afterwards.
  void SetHoldConnections(bool hold);

  StandinGate MakeGate();

  std::string base_url() const;  // "http://127.0.0.1:<port>" ("https://..." with TLS)
  uint16_t port() const;

  std::vector<StandinRequest> requests() const;
  size_t request_count() const;
  int connection_count() const;  // accepted so far
  // Block until at least n requests (connections) arrived; false on timeout.
  bool WaitForRequests(size_t n, Nanos timeout) const;
  bool WaitForConnections(int n, Nanos timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::testkit
