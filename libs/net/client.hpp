#pragma once
// Outgoing HTTP client on libcurl. Redirects are never followed, the proxy is explicit (the
// process environment is never consulted), every phase of an exchange has its own timeout
// bounded by the caller's deadline, and the response body is held to a size rule.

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

namespace qor::net {

// One header field as sent or received.
struct HeaderField {
  std::string name;
  std::string value;

  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

// Header fields in wire order; names compare ignoring ASCII case.
using HeaderFields = std::vector<HeaderField>;

// First value of name, or nullopt.
std::optional<std::string_view> FindHeader(const HeaderFields& fields, std::string_view name);
// Every value of name, in order.
std::vector<std::string_view> FindHeaders(const HeaderFields& fields, std::string_view name);

// What happens to a response body longer than max_bytes.
enum class SizeRule {
  // Read max_bytes + 1 bytes to know, then fail with ErrResponseTooLarge.
  kFail,
  // Keep the first max_bytes, read and drop the rest so the connection can be reused, and
  // set ClientResponseHead::truncated.
  kDiscard,
  // Keep the first max_bytes and stop reading; the connection is closed, not reused.
  kCut,
};

struct ResponseLimit {
  int64_t max_bytes = 0;  // 0 or less: no limit
  SizeRule rule = SizeRule::kFail;
};

// An address used instead of resolving host:port (tests, and egress that checked the
// address itself). TLS still verifies the certificate against `host`.
struct PinnedAddress {
  std::string host;
  uint16_t port = 0;
  std::string address;  // IPv4 or IPv6 literal, without brackets
  // The port connected to at `address`; 0 means `port`. Lets a URL with the scheme's own port
  // reach a listener elsewhere while Host and the certificate check keep the URL's.
  uint16_t target_port = 0;
};

struct ClientOptions {
  // Each timeout is also bounded by the caller's Ctx deadline: the smallest wins.
  // Zero means no limit of its own.
  Nanos connect_timeout = std::chrono::seconds(5);         // TCP connect (per new connection)
  Nanos tls_handshake_timeout = std::chrono::seconds(10);  // from TCP connected to TLS ready
  Nanos response_header_timeout{0};  // from the end of the request to the final header
  Nanos timeout{0};                  // the whole exchange, reading the body included

  // "http://host:port" or "https://host:port"; empty means direct connections. Plain-HTTP
  // requests go to the proxy in absolute form, HTTPS through a CONNECT tunnel. No bypass.
  std::string proxy_url;

  // TLS 1.2 or newer, always verified. The system roots unless one of these is set.
  std::string ca_file;  // PEM file of trusted roots
  std::string ca_pem;   // PEM text of trusted roots

  // Connection reuse: idle connections kept in all and per scheme+host+port, and how long.
  int max_idle_connections = 100;
  int max_idle_per_host = 2;
  Nanos idle_timeout = std::chrono::seconds(90);
  Nanos tcp_keepalive = std::chrono::seconds(30);  // probe interval; zero: no keep-alive

  // HTTP/2 over TLS when the server offers it (ALPN); otherwise HTTP/1.1 only.
  bool http2 = false;
  // Ask for compressed responses and decode them. The decoded response loses its
  // Content-Encoding and Content-Length headers and has `decompressed` set. Off when the
  // request sets its own Accept-Encoding.
  bool decompress = false;

  std::vector<PinnedAddress> pinned;

  // Applied to every request that does not bring its own.
  ResponseLimit response_limit;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http or https, no user information
  // Sent exactly as given, in order; the client adds only Host and Content-Length (for a
  // body, and for POST, PUT and PATCH always). A field with an empty value is sent empty.
  HeaderFields headers;
  std::string body;
  // When set, sent instead of body, without a copy: large uploads send slices of one buffer.
  // The bytes belong to the caller and must stay unchanged until the call returns.
  std::optional<std::string_view> borrowed_body;
  std::optional<ResponseLimit> response_limit;  // overrides ClientOptions::response_limit

  // The bytes that go out: borrowed_body when set, else body.
  std::string_view Body() const { return borrowed_body ? *borrowed_body : std::string_view(body); }
};

struct ClientResponseHead {
  int status = 0;
  int http_version = 11;  // 10, 11 or 20
  HeaderFields headers;   // the final response's fields in arrival order
  // Set when the body was cut at the size limit (SizeRule::kDiscard or kCut), and when a
  // stream's reader stopped early.
  bool truncated = false;
  bool decompressed = false;
};

struct ClientResponse {
  ClientResponseHead head;
  std::string body;

  int status() const { return head.status; }
  std::optional<std::string_view> Header(std::string_view name) const {
    return FindHeader(head.headers, name);
  }
};

// Body over the limit with SizeRule::kFail.
extern const Sentinel ErrResponseTooLarge;
// Timeouts of the client's own settings (kind kDeadlineExceeded). When the caller's Ctx
// deadline is what ran out, the error is ErrDeadlineExceeded instead; the message names the
// phase either way.
extern const Sentinel ErrConnectTimeout;
extern const Sentinel ErrTlsHandshakeTimeout;
extern const Sentinel ErrResponseHeaderTimeout;
extern const Sentinel ErrClientTimeout;

// Built once and shared; every method is thread-safe. Calls block the calling thread (a
// worker, never a network thread) until the exchange ends. Idle connections are reused by
// later calls to the same scheme, host and port.
//
// Errors (messages carry the method and the URL without user information, query or
// fragment):
//   kDeadlineExceeded  a phase timed out (sentinels above, or ErrDeadlineExceeded)
//   kCanceled          the Ctx was cancelled (ErrCanceled); the transfer stops at once
//   kUnavailable       DNS, connect, TLS, proxy or a connection lost mid-exchange
//   kInvalidArgument   a URL or method the client refuses
//   kInternal          ErrResponseTooLarge, anything else
// A 3xx answer is a response like any other.
class Client {
 public:
  // Fails (kInvalidArgument) on a proxy URL that is not http or https with a host.
  static Result<std::unique_ptr<Client>> Create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole response with its body held to the size rule.
  Result<ClientResponse> Do(const Ctx& ctx, const ClientRequest& request);

  // Returns true to go on, false to stop the exchange (the connection is then closed).
  using HeadFn = std::function<bool(const ClientResponseHead&)>;
  using ChunkFn = std::function<bool(std::string_view)>;

  // The response as it arrives: on_head once with the final status and headers, before any
  // body, then on_chunk for each piece of body as it is read (never empty). Both run on the
  // calling thread. Returns the head (with `truncated` when cut or stopped early); an error
  // after on_head ran means the body ended abnormally.
  Result<ClientResponseHead> Stream(const Ctx& ctx, const ClientRequest& request,
                                    const HeadFn& on_head, const ChunkFn& on_chunk);

  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::net
