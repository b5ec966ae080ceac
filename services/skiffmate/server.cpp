/*
 * Loopback proxy that forwards agent requests to portlatch with the workspace token attached.
 * ServeHTTP first requires a loopback peer and no query, then decodes the path and answers 404 or
 * 405 from the route table before dispatching to health, readiness or proxy. HandleProxy builds
 * the upstream request, and its streaming body relays the reply through a Redactor so the bearer
 * token is replaced before the caller sees it. TokenGate wraps the handler and demands the shared
 * sidecar token on every path except the two probes. The address and URL checks also serve Run's
 * start-up validation.
 */
#include "services/skiffmate/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/status.hpp"
#include "libs/text/text.hpp"
#include "services/skiffmate/redact.hpp"

namespace skiffmate {
namespace {

using qor::Error;
using qor::ErrorKind;
using qor::Fail;
using qor::StrCat;
using qor::net::Request;
using qor::net::Response;

constexpr std::size_t kReadyBodyBytes = 4096;
constexpr std::size_t kMaxActorContext = 4096;
constexpr auto kReadyTimeout = std::chrono::seconds(2);

// The only operations accepted after /runtime/managed-state/. Each takes POST only.
constexpr std::array<std::string_view, 7> kManagedStateOps = {
    "inspection", "watch", "snapshot", "observe", "authorize", "publish", "attachment"};
constexpr std::array<std::string_view, 4> kChannelKinds = {"slack", "discord", "telegram",
                                                           "whatsapp_green_api"};

struct KnownRoute {
  std::string_view path;
  std::vector<std::string_view> methods;
};

// Exact-path routes with their methods. AllowedMethods consults managed paths before this table
// and channel-status paths after it.
const std::vector<KnownRoute>& KnownMethods() {
  static const std::vector<KnownRoute> routes = {
      {"/healthz", {"GET"}},
      {"/readyz", {"GET"}},
      {"/mcp/workspace", {"POST"}},
      {"/mcp/dm", {"POST"}},
      {"/mcp/computers", {"POST"}},
      {"/runtime/actor-context/introspect", {"POST"}},
      {"/runtime/automations/authorization", {"POST"}},
      {"/runtime/agent-channels", {"GET"}},
      {"/mcp/commerce", {"GET", "POST", "DELETE"}},
      {"/mcp/files", {"GET", "POST", "DELETE"}},
      {"/mcp/social", {"GET", "POST", "DELETE"}},
      {"/mcp/ads", {"GET", "POST", "DELETE"}},
      {"/mcp/outreach", {"GET", "POST", "DELETE"}},
      {"/mcp/media", {"GET", "POST", "DELETE"}},
      {"/mcp/insights", {"GET", "POST", "DELETE"}},
  };
  return routes;
}

bool ValidInstallationId(std::string_view id) {
  // 3 to 128 characters from letters, digits, '_' and '-'. "ab" fails, "inst-01" passes.
  if (id.size() < 3 || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

bool ManagedPath(std::string_view path) {
  if (path == "/mcp/inspection/computers") return true;
  constexpr std::string_view kState = "/runtime/managed-state/";
  if (path.starts_with(kState)) {
    auto op = path.substr(kState.size());
    return std::find(kManagedStateOps.begin(), kManagedStateOps.end(), op) !=
           kManagedStateOps.end();
  }
  for (std::string_view prefix : {std::string_view("/mcp/installations/"),
                                  std::string_view("/mcp/inspection/installations/")}) {
    if (path.starts_with(prefix)) return ValidInstallationId(path.substr(prefix.size()));
  }
  return false;
}

bool ChannelStatusPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/runtime/agent-channels/";
  constexpr std::string_view kSuffix = "/status";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return false;
  // Prefix and suffix can overlap. "/runtime/agent-channels/status" is 30 bytes, but the two parts
  // need 31, so the path is rejected before substr.
  if (path.size() < kPrefix.size() + kSuffix.size()) return false;
  auto kind = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  return std::find(kChannelKinds.begin(), kChannelKinds.end(), kind) != kChannelKinds.end();
}

// Only these paths may carry the token upstream. Each exact route in KnownMethods except /healthz
// and /readyz matches one of these tests.
bool Forwardable(std::string_view path) {
  return path.starts_with("/mcp/") || path.starts_with("/runtime/agent-") ||
         path == "/runtime/actor-context/introspect" ||
         path == "/runtime/automations/authorization" || ManagedPath(path);
}

// The decoded request path; nullopt when an escape is malformed.
std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // A '%' needs two more characters after it, so "a%2" fails.
    if (i + 2 >= raw.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Decoding is single-pass with no plus-to-space: "%2541" becomes "%41", and "%2F" becomes '/',
    // which then takes part in route matching.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Splits "host:port" or "[host]:port" the way listeners and peers are written; the port
// may be empty but must be present.
std::optional<std::string> SplitHost(std::string_view address) {
  // "[::1]:8080" gives "::1". Anything after "]:" that contains a bracket or colon is rejected.
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= address.size() || address[close + 1] != ':') return std::nullopt;
    auto host = address.substr(1, close - 1);
    if (address.substr(close + 2).find_first_of("[]:") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(host);
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = address.substr(0, colon);
  if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

bool IsLoopbackIP(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// "content-type" -> "Content-Type", as header names are written on the wire.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // Uppercases the first letter and each letter after '-', and lowercases all others:
  // "mcp-session-id" becomes "Mcp-Session-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Allow-list for reply headers. Any header not named here and not starting with x-ratelimit- is
// dropped, matching case-insensitively.
bool SafeReplyHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kSafe = {
      "content-type",   "retry-after", "openai-processing-ms", "allow",          "mcp-session-id",
      "mcp-protocol-version", "last-event-id", "x-request-id", "x-qor-request-id"};
  std::string lower = qor::text::ToLowerAscii(name);
  if (lower.starts_with("x-ratelimit-")) return true;
  return std::find(kSafe.begin(), kSafe.end(), lower) != kSafe.end();
}

bool ValidActorContext(std::string_view v) {
  // Requires the qor_actor_ prefix, at most 4096 bytes, and only printable ASCII without space (33
  // to 126).
  if (!v.starts_with("qor_actor_") || v.size() > kMaxActorContext) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126;
  });
}

// A client without settings of its own, for callers that bring none.
std::shared_ptr<HTTPDoer> DefaultClient() {
  qor::net::ClientOptions opts;
  opts.connect_timeout = qor::Nanos{0};
  opts.tls_handshake_timeout = qor::Nanos{0};
  auto client = qor::net::Client::Create(opts);
  // A null client makes NewServer fail with kInternal.
  if (!client) return nullptr;
  return std::make_shared<ClientDoer>(std::move(*client));
}

}  // namespace

Result<std::string> ProjectedFileTokenSource::ReadToken(const Ctx&) {
  if (qor::text::TrimSpace(path_).empty()) {
    return Fail(ErrorKind::kUnavailable, "projected token file path is empty");
  }
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrorKind::kUnavailable, "projected token is unavailable");
  std::string data;
  char buf[8192];
  bool failed = false;
  // At most kMaxTokenBytes + 1 bytes are read. One byte past the limit tells an oversized file
  // from one exactly at the limit without reading the rest.
  while (data.size() <= static_cast<std::size_t>(kMaxTokenBytes)) {
    std::size_t want = std::min(sizeof buf, static_cast<std::size_t>(kMaxTokenBytes) + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // An interrupted read is retried. Any other read error fails the whole token.
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return Fail(ErrorKind::kUnavailable, "projected token is unreadable");
  if (data.size() > static_cast<std::size_t>(kMaxTokenBytes)) {
    return Fail(ErrorKind::kUnavailable, "projected token is too large");
  }
  // Surrounding whitespace is trimmed, so "qor_wl_e2e\n" yields "qor_wl_e2e". A file of only
  // whitespace counts as empty.
  auto token = qor::text::TrimSpace(data);
  if (token.empty()) return Fail(ErrorKind::kUnavailable, "projected token is empty");
  return std::string(token);
}

Status ValidateLoopbackListenAddress(std::string_view address) {
  auto host = SplitHost(address);
  if (!host) {
    return Fail(ErrorKind::kInvalidArgument,
                "sidecar listen address must include a loopback host and port");
  }
  // localhost is accepted by name, case-insensitively. Any other host must be a loopback IP
  // literal.
  if (qor::text::EqualFoldAscii(*host, "localhost")) return qor::Ok();
  if (IsLoopbackIP(StripBrackets(*host))) return qor::Ok();
  return Fail(ErrorKind::kInvalidArgument, "sidecar must listen on loopback");
}

bool IsInternalServiceHost(std::string_view host) {
  if (qor::text::EqualFoldAscii(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  // IP literals must be loopback. Names must be localhost or end in .svc or .svc.cluster.local
  // after dropping one trailing dot: "portlatch.ns.svc.cluster.local." passes, "example.com"
  // fails.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1 || inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return IsLoopbackIP(h);
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  h = qor::text::ToLowerAscii(h);
  return h.ends_with(".svc") || h.ends_with(".svc.cluster.local");
}

Result<Origin> ParseInternalServiceURL(std::string_view value, std::string_view label) {
  std::string_view v = qor::text::TrimSpace(value);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  const std::string invalid = StrCat("invalid ", label, " URL");
  auto parsed = boost::urls::parse_uri(v);
  if (!parsed) return Fail(ErrorKind::kInvalidArgument, invalid);
  const boost::urls::url_view& u = *parsed;
  std::string scheme = qor::text::ToLowerAscii(u.scheme());
  if (!u.has_authority() || u.encoded_host().empty() || (scheme != "http" && scheme != "https")) {
    return Fail(ErrorKind::kInvalidArgument, invalid);
  }
  if (u.has_userinfo() || u.has_query() || u.has_fragment() ||
      !(u.encoded_path().empty() || u.encoded_path() == "/")) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat(label, " URL must be an internal origin without credentials, path, "
                              "query, or fragment"));
  }
  if (!IsInternalServiceHost(StripBrackets(u.encoded_host()))) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat(label, " URL must use loopback or Kubernetes service DNS"));
  }
  return Origin{scheme, std::string(u.encoded_authority())};
}

// "[::1]:5432" passes. A remote address without a colon fails in SplitHost.
bool RequestCameFromLoopback(std::string_view remote_addr) {
  auto host = SplitHost(remote_addr);
  return host && IsLoopbackIP(StripBrackets(*host));
}

std::vector<std::string_view> AllowedMethods(std::string_view path) {
  // Managed paths are checked before the table and always allow POST only.
  if (ManagedPath(path)) return {"POST"};
  for (const KnownRoute& r : KnownMethods()) {
    if (r.path == path) return r.methods;
  }
  if (ChannelStatusPath(path)) return {"PUT"};
  return {};
}

// The body is an RFC 7807-style problem object whose type is kProblemTypeBase followed by code and
// whose title is the status text.
Response Problem(int status, std::string_view code, std::string_view detail) {
  Response res;
  res.status = status;
  res.headers.Set("Content-Type", "application/problem+json");
  res.headers.Set("Cache-Control", "no-store");
  qor::json::Writer w(res.body);
  w.BeginObject()
      .Key("code").String(code)
      .Key("detail").String(detail)
      .Key("status").Int(status)
      .Key("title").String(qor::net::StatusText(status))
      .Key("type").String(StrCat(kProblemTypeBase, code))
      .EndObject();
  res.body.push_back('\n');
  return res;
}

namespace {

Response WriteJSON(int status, std::string_view body) {
  Response res;
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.headers.Set("Cache-Control", "no-store");
  res.body = StrCat(body, "\n");
  return res;
}

Response PortlatchUnreachable(int status) {
  return Problem(status, "portlatch_unavailable", "The portlatch could not be reached.");
}

}  // namespace

Result<std::unique_ptr<Server>> Server::NewServer(ServerOptions options) {
  std::unique_ptr<Server> s(new Server());
  // A blank URL leaves connector_url_ unset. Readiness then skips the upstream probe, and proxied
  // requests get 503 portlatch_unavailable.
  if (!qor::text::TrimSpace(options.portlatch_url).empty()) {
    auto origin = ParseInternalServiceURL(options.portlatch_url, "portlatch");
    if (!origin) return qor::Fail(origin.error());
    s->connector_url_ = std::move(*origin);
  }
  if (!options.tokens) {
    return Fail(ErrorKind::kInvalidArgument, "projected token source is required");
  }
  s->tokens_ = std::move(options.tokens);
  s->client_ = options.http_client ? std::move(options.http_client) : DefaultClient();
  if (!s->client_) return Fail(ErrorKind::kInternal, "http client could not be built");
  if (options.logger) {
    s->logger_ = std::move(options.logger);
  } else {
    qor::log::LoggerOptions lo;
    // Without a logger given, log lines go to a sink that discards them.
    lo.sink = [](std::string_view) {};
    s->logger_ = std::make_shared<qor::log::Logger>(lo);
  }
  // A zero or negative max_request falls back to kDefaultMaxBody.
  s->max_body_ = options.max_request > 0 ? options.max_request : kDefaultMaxBody;
  return s;
}

void Server::LogFailure(std::string_view code) const { logger_->Error(code); }

Response Server::ServeHTTP(Request& req) const {
  // The order of checks decides the answer: loopback 403 comes before query 400, then path 404,
  // then method 405.
  if (!RequestCameFromLoopback(req.remote_addr)) {
    return Problem(403, "loopback_required", "The skiffmate is only available from loopback.");
  }
  if (!req.raw_query.empty()) {
    return Problem(400, "query_not_allowed",
                   "Query parameters are not accepted by this endpoint.");
  }
  auto path = DecodePath(req.path);
  // A malformed escape leaves no path and is answered like an unknown route, with 404.
  auto allowed = path ? AllowedMethods(*path) : std::vector<std::string_view>{};
  if (allowed.empty()) {
    return Problem(404, "not_found", "The requested endpoint does not exist.");
  }
  if (std::find(allowed.begin(), allowed.end(), req.method) == allowed.end()) {
    std::string allow;
    for (auto m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    Response res = Problem(405, "method_not_allowed",
                           "The HTTP method is not allowed for this endpoint.");
    // The Allow header lists the route's methods in table order, e.g. "GET, POST, DELETE".
    res.headers.Set("Allow", allow);
    return res;
  }
  if (*path == "/healthz") return HandleHealth();
  if (*path == "/readyz") return HandleReady(req);
  return HandleProxy(req);
}

Response Server::HandleHealth() const { return WriteJSON(200, R"({"status":"ok"})"); }

Response Server::HandleReady(Request& req) const {
  // The token file is read again on every readiness check, so a missing or emptied file turns
  // readiness off at once.
  if (!tokens_->ReadToken(req.ctx)) {
    return Problem(503, "projected_token_unavailable", "The workspace identity is not ready.");
  }
  if (connector_url_) {
    qor::net::ClientRequest probe;
    probe.url = StrCat(connector_url_->scheme, "://", connector_url_->authority, "/readyz");
    // Only the upstream status matters. The body is cut at 4096 bytes and discarded by the chunk
    // callback.
    probe.response_limit = qor::net::ResponseLimit{kReadyBodyBytes, qor::net::SizeRule::kCut};
    int status = 0;
    auto head = client_->Stream(
        req.ctx.WithTimeout(kReadyTimeout), probe,
        [&](const qor::net::ClientResponseHead& h) {
          status = h.status;
          return true;
        },
        [](std::string_view) { return true; });
    // Any 2xx status from upstream counts as ready. A transport error or any other status gives
    // 503.
    if (!head || status < 200 || status > 299) {
      return Problem(503, "portlatch_unavailable", "The portlatch is not ready.");
    }
  }
  return WriteJSON(200, R"({"status":"ready"})");
}

Response Server::HandleProxy(Request& req) const {
  // The token never leaves for a path outside the forwarding set.
  std::string path = *DecodePath(req.path);
  if (!Forwardable(path)) {
    return Problem(503, "route_unavailable", "The requested sidecar route is unavailable.");
  }
  if (!connector_url_) return PortlatchUnreachable(503);
  auto token = tokens_->ReadToken(req.ctx);
  if (!token) {
    LogFailure("projected_token_unavailable");
    return Problem(503, "projected_token_unavailable",
                   "The workspace identity is temporarily unavailable.");
  }
  // The token check comes first, so a missing token answers 503 even for an oversized body.
  if (req.body_too_large || req.body.size() > static_cast<std::size_t>(max_body_)) {
    return Problem(413, "request_too_large", "The request body exceeds the allowed size.");
  }

  qor::net::ClientRequest up;
  up.method = req.method;
  up.url = StrCat(connector_url_->scheme, "://", connector_url_->authority, path);
  up.body = std::move(req.body);
  // Only the headers copied below pass from the caller, so a caller's own Authorization header is
  // never forwarded.
  up.headers.push_back({"Authorization", StrCat("Bearer ", *token)});
  up.headers.push_back({"User-Agent", "QOR-Skiffmate/1"});
  // Copies one value of a header, when present, under its canonical name.
  auto copy_first = [&](std::string_view name) {
    if (auto v = req.headers.Get(name)) up.headers.push_back({CanonicalHeaderKey(name), std::string(*v)});
  };
  copy_first("Content-Type");
  copy_first("Accept");
  if (path.starts_with("/mcp/")) {
    copy_first("MCP-Protocol-Version");
    copy_first("MCP-Session-Id");
    copy_first("Last-Event-ID");
    // An empty actor header is ignored. An invalid one returns 400 before any upstream call.
    if (auto actor = req.headers.Get("X-QOR-Actor-Context"); actor && !actor->empty()) {
      if (!ValidActorContext(*actor)) {
        return Problem(400, "actor_context_invalid", "The agent actor context is invalid.");
      }
      up.headers.push_back({CanonicalHeaderKey("X-QOR-Actor-Context"), std::string(*actor)});
    }
  }

  Response res;
  // The stream runs after HandleProxy returns, so everything it needs is captured by value rather
  // than through req.
  Ctx ctx = req.ctx;
  std::string secret = std::move(*token);
  auto client = client_;
  auto logger = logger_;
  res.stream = [ctx, up = std::move(up), secret = std::move(secret), client,
                logger](qor::net::BodyWriter& w) {
    bool head_seen = false;
    bool writing = true;
    std::optional<Redactor> redactor;
    auto send = [&](const std::string& bytes) {
      // After a failed write, writing stays false and each later send returns false. Returned from
      // the chunk callback, that ends the upstream read.
      if (bytes.empty() || !writing) return writing;
      writing = w.Write(bytes) && w.Flush();
      return writing;
    };
    auto result = client->Stream(
        ctx, up,
        [&](const qor::net::ClientResponseHead& h) {
          head_seen = true;
          qor::net::Headers out;
          std::string_view content_type;
          for (const auto& f : h.headers) {
            if (SafeReplyHeader(f.name)) out.Add(CanonicalHeaderKey(f.name), f.value);
            if (content_type.empty() && qor::text::EqualFoldAscii(f.name, "Content-Type")) {
              content_type = f.value;
            }
          }
          out.Set("Cache-Control", "no-store");
          // Redaction changes the body length, for example a 6-byte token becomes the 10-byte
          // "[REDACTED]", so the upstream Content-Length cannot be relayed.
          out.Remove("Content-Length");
          // Event streams flush each complete frame at once. Other bodies hold back only a
          // possible token prefix.
          bool sse = qor::text::ToLowerAscii(content_type).starts_with("text/event-stream");
          redactor.emplace(secret, sse ? FrameFlush::kEventStream : FrameFlush::kNone);
          writing = w.SetHead(h.status, std::move(out)) && w.Flush();
          return writing;
        },
        [&](std::string_view chunk) { return send(redactor->Feed(chunk)); });
    // Without a head, nothing has been sent to the caller yet, so a 502 problem can still be
    // written in its place.
    if (!head_seen) {
      (void)result;
      logger->Error("portlatch_unavailable_transport_failed");
      Response p = PortlatchUnreachable(502);
      if (w.SetHead(p.status, std::move(p.headers))) w.Write(p.body);
      return;
    }
    // An upstream failure after the head ends the body like its normal end.
    send(redactor->Finish());
  };
  return res;
}

qor::net::Handler TokenGate(std::string token, qor::net::Handler next) {
  return [token = std::move(token), next = std::move(next)](Request& req) -> Response {
    auto path = DecodePath(req.path);
    // The probes skip the gate, so the healthcheck and readycheck commands work without the shared
    // token.
    if (path && (*path == "/healthz" || *path == "/readyz")) return next(req);
    auto got = req.headers.Get("X-QOR-Sidecar-Token");
    // The length check comes first. ConstantTimeEqual then compares only tokens of equal length.
    if (got && got->size() == token.size() && qor::crypto::ConstantTimeEqual(*got, token)) {
      return next(req);
    }
    return Response::Error(401, "unauthorized");
  };
}

}  // namespace skiffmate
