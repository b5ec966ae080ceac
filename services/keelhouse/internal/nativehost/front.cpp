#include "services/keelhouse/internal/nativehost/front.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>

#include "libs/base/strcat.hpp"
#include "libs/net/reverse_proxy.hpp"
#include "libs/net/server.hpp"
#include "services/keelhouse/internal/nativehost/media.hpp"
#include "services/keelhouse/internal/nativehost/oauth_helper.hpp"

namespace keelhouse::nativehost {
namespace {

using qor::net::Request;
using qor::net::Response;

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kMediaRefused = "Media access unavailable";
constexpr std::string_view kProductDocument =
    R"({"product":"QOR","client":"Use QOR Client to connect to this server"})";
constexpr std::array<std::string_view, 4> kMediaRoutes = {"/rtc", "/rtc/v1", "/rtc/validate",
                                                          "/rtc/v1/validate"};

// Large enough for the biggest body any target accepts (100 MiB uploads): the server holds a
// request body in memory before it is proxied, so "no limit" would let one client exhaust it.
constexpr std::size_t kMaxBodyBytes = std::size_t{128} << 20;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escaped path walked as decoded bytes: how many escaped bytes make up the first
// `decoded` bytes, or npos when the path decodes to fewer bytes than that.
std::size_t EscapedLength(std::string_view path, std::size_t decoded) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < decoded; ++n) {
    if (i >= path.size()) return std::string_view::npos;
    bool escape = path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 &&
                  HexValue(path[i + 2]) >= 0;
    i += escape ? 3 : 1;
  }
  return i;
}

// Percent-decodes a path; a malformed escape stays as it is (the server refuses those
// targets before any handler runs).
std::string DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 &&
        HexValue(path[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2])));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

// The host part of "ip:port" or "[v6]:port"; empty when it does not split.
std::string PeerHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || addr.substr(close + 1).rfind(':', 0) != 0) return {};
    return std::string(addr.substr(1, close - 1));
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.substr(0, colon).find(':') != std::string::npos) {
    return {};
  }
  return std::string(addr.substr(0, colon));
}

qor::Result<qor::net::Handler> ProxyTo(std::string_view name, std::string_view origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || url->scheme() != "http" || !url->has_port() || url->host().empty() ||
      !url->encoded_path().empty() || url->has_query() || url->has_fragment() ||
      url->has_userinfo()) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     qor::StrCat("front listener: invalid ", name, " origin"));
  }
  qor::net::ReverseProxyOptions options;
  options.upstream = qor::StrCat(std::string_view(url->encoded_host_and_port()));
  options.on_error = [target = std::string(name)](const Request& req, const qor::Error& error) {
    std::string line = qor::StrCat("front listener: ", target, " proxy: ", req.method, " ",
                                   req.path, ": ", error.Message(), "\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    Response res;
    res.status = 502;
    return res;
  };
  return qor::net::NewReverseProxy(std::move(options));
}

// Points the request at `path` (escaped form) and keeps its query.
void SetPath(Request& request, std::string path) {
  request.path = std::move(path);
  request.target = request.has_query ? qor::StrCat(request.path, "?", request.raw_query)
                                     : request.path;
}

}  // namespace

qor::Result<frontRouter> NewFrontRouter(const frontTargets& targets) {
  frontRouter router;
  struct Target {
    std::string_view name;
    const std::string& origin;
    qor::net::Handler& handler;
  };
  const Target list[] = {{"media", targets.media_origin, router.media},
                         {"documents", targets.documents_origin, router.documents},
                         {"tidewire", targets.tidewire_origin, router.tidewire},
                         {"api", targets.api_origin, router.api}};
  for (const Target& t : list) {
    auto proxy = ProxyTo(t.name, t.origin);
    if (!proxy) return qor::Fail(proxy.error());
    t.handler = std::move(*proxy);
  }
  router.tidewire_origin = targets.tidewire_origin;
  router.collaboration_secret = targets.collaboration_secret;
  return router;
}

Response routeFront(const frontRouter& router, Request& request) {
  Response reply;
  if (serveOAuthHelper(reply, request)) return reply;

  request.headers.Set(kClientIPHeader, PeerHost(request.remote_addr));

  const std::string decoded = DecodePath(request.path);
  std::string_view path = decoded;
  if (path.starts_with("/internal/")) return Response::Error(404, kNotFound);
  if (path.starts_with("/api/v1/local-auth/")) {
    bool allowed = request.method == "POST" || request.method == "OPTIONS" ||
                   (request.method == "GET" && path == "/api/v1/local-auth/account");
    if (!allowed) return Response::Error(404, kNotFound);
  }
  if (path.starts_with("/media/")) {
    std::string_view rest = path.substr(std::string_view("/media").size());
    bool known = false;
    for (std::string_view route : kMediaRoutes) known = known || rest == route;
    if (!known) return Response::Error(404, kNotFound);
    if (!authorizeMediaConnection(request.ctx, request, router.tidewire_origin,
                                  router.collaboration_secret)) {
      return Response::Error(403, kMediaRefused);
    }
    SetPath(request, std::string(rest));
    return router.media(request);
  }
  if (path.starts_with("/documents")) {
    std::size_t cut = EscapedLength(request.path, std::string_view("/documents").size());
    std::string rest = request.path.substr(cut);
    SetPath(request, rest.empty() ? std::string("/") : std::move(rest));
    return router.documents(request);
  }
  if (path.starts_with("/v1/")) return router.tidewire(request);
  if (path == "/") return Response::Json(200, std::string(kProductDocument));
  return router.api(request);
}

qor::Result<std::unique_ptr<frontListener>> frontListener::Bind(std::string_view listen,
                                                                 frontTLS tls) {
  std::unique_ptr<frontListener> front(new frontListener());
  front->tls_ = std::move(tls);
  qor::net::ServerOptions options;
  options.address = std::string(listen);
  // Everything but the media routes (which ask tidewire before forwarding) runs on the
  // network thread: the proxies then wait for their targets without a thread. HTTP/2
  // streams run on workers, and an event stream or long poll over h2 holds one for as long
  // as it lasts; upgraded connections do not.
  options.never_blocks = [](const Request& request) {
    return !DecodePath(request.path).starts_with("/media/");
  };
  options.worker_threads = 128;
  options.read_header_timeout = std::chrono::seconds(5);
  options.idle_timeout = std::chrono::seconds(120);
  options.body_limit.max_bytes = kMaxBodyBytes;
  options.on_error = [](const qor::Error& error) {
    std::string line = qor::StrCat("front listener: ", error.Message(), "\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  frontListener* self = front.get();
  auto server = qor::net::Server::Listen(
      std::move(options), [self](Request& request) { return routeFront(*self->router_, request); });
  if (!server) return qor::Fail(server.error());
  front->server_ = std::move(*server);
  return front;
}

frontListener::~frontListener() = default;

std::string frontListener::Address() const { return server_->address(); }

qor::Status frontListener::Serve(frontTargets targets) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return qor::Ok();
  }
  if (!tls_.cert_file.empty() || !tls_.key_file.empty()) {
    // Read when serving starts, so a bad file stops the installation with its error.
    qor::net::ServerTls tls{tls_.cert_file, tls_.key_file, /*http2=*/true};
    if (auto s = server_->EnableTls(tls); !s) return qor::Fail(s.error(), "front listener");
  }
  auto router = NewFrontRouter(targets);
  if (!router) return qor::Fail(router.error());
  router_ = std::make_shared<const frontRouter>(std::move(*router));
  {
    std::unique_lock lock(mu_);
    if (stopped_) return qor::Ok();
    server_->Start();
    stopped_cv_.wait(lock, [this] { return stopped_; });
  }
  return qor::Ok();
}

qor::Status frontListener::Shutdown(std::chrono::nanoseconds timeout) {
  qor::Status status = server_->Shutdown(timeout);
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  return status;
}

}  // namespace keelhouse::nativehost
