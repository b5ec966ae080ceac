#include "services/keelhouse/internal/egress/http_client.hpp"

#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/config/url.hpp"

namespace keelhouse::egress {
namespace {

using namespace std::chrono_literals;

// The bound is inclusive: 60 s is accepted and 60 s plus 1 ns is refused.
constexpr qor::Nanos kMaxTimeout = 60s;

std::unexpected<qor::Error> Invalid(std::string_view text) {
  return qor::Fail(qor::ErrorKind::kInvalidArgument, std::string(text));
}

// The proxy as "scheme://host:port", or nullopt when it breaks the rule.
std::optional<std::string> ProxyAddress(std::string_view text) {
  // A "?" or "#" always starts a query or fragment, also an empty one.
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  // Besides the scheme check, the URL is refused when it has an empty hostname, user information,
  // or a path other than "" or "/".
  auto u = config::ParseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname.empty() ||
      u->has_userinfo || (!u->path.empty() && u->path != "/")) {
    return std::nullopt;
  }
  std::string host = u->host;
  if (u->port.empty()) {
    if (host.ends_with(':')) host.pop_back();
    // The scheme's own port, as browsers and the platform clients assume for proxies.
    host = qor::StrCat(host, u->scheme == "https" ? ":443" : ":80");
  }
  return qor::StrCat(u->scheme, "://", host);
}

}  // namespace

qor::Result<std::unique_ptr<qor::net::Client>> NewHTTPClient(std::string_view proxy_url,
                                                             qor::Nanos timeout, ProxyRule rule) {
  // The timeout is checked first, so a bad timeout is reported even when the proxy is also bad.
  if (timeout <= qor::Nanos(0) || timeout > kMaxTimeout) {
    return Invalid("egress HTTP timeout is invalid");
  }
  const std::string_view proxy = qor::text::TrimSpace(proxy_url);
  if (rule == ProxyRule::kRequired && proxy.empty()) return Invalid("egress proxy URL is required");

  qor::net::ClientOptions options;
  options.connect_timeout = 5s;
  options.tcp_keepalive = 30s;
  options.tls_handshake_timeout = 8s;
  options.response_header_timeout = timeout;
  options.timeout = timeout;
  options.max_idle_connections = 100;
  options.max_idle_per_host = 2;
  options.idle_timeout = 90s;
  options.http2 = true;
  options.decompress = true;
  if (!proxy.empty()) {
    auto address = ProxyAddress(proxy);
    if (!address) return Invalid("egress proxy URL is invalid");
    options.proxy_url = std::move(*address);
  }
  auto client = qor::net::Client::Create(std::move(options));
  // A failure to create the client is also reported as an invalid proxy URL.
  if (!client) return Invalid("egress proxy URL is invalid");
  return std::move(*client);
}

}  // namespace keelhouse::egress
